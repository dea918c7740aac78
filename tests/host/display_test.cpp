#include "display.h"

#include <gtest/gtest.h>

namespace {

Tag holding(const QString& name, int length = 1) {
    Tag t;
    t.name = name;
    t.kind = 5;
    t.address = QStringLiteral("100");
    t.length = length;
    return t;
}

TEST(Display, ValuesNeverReadAreAbsentAndFailedOnesStale) {
    const Tag t = holding(QStringLiteral("temp"));
    TagState never;
    never.result = 41;
    never.bytes = QByteArray(2, '\0');  // what GetRegisterData gives before any reply
    EXPECT_EQ(tagJson(t, never, 5000),
              QStringLiteral("{\"value\":null,\"result\":41,\"ageMs\":null}"));

    TagState stale;
    stale.result = 71;
    stale.exception = 2;
    stale.lastOkMs = 1000;
    stale.bytes = QByteArray("\x2A\x00", 2);
    EXPECT_EQ(tagJson(t, stale, 4500),
              QStringLiteral("{\"value\":42,\"result\":71,\"ageMs\":3500,\"stale\":true,"
                             "\"exception\":{\"code\":2,\"name\":\"illegal data address\"}}"));

    TagState fresh = stale;
    fresh.result = 1;
    fresh.offline = false;
    EXPECT_EQ(tagJson(t, fresh, 1000), QStringLiteral("{\"value\":42,\"result\":1,\"ageMs\":0}"));

    TagState off = never;
    off.offline = true;
    EXPECT_TRUE(tagJson(t, off, 0).endsWith(QStringLiteral(",\"offline\":true}")));
}

TEST(Display, ResultsNameTheirException) {
    EXPECT_EQ(resultText(73, 2), QStringLiteral("exception 2 (illegal data address), result 73"));
    EXPECT_EQ(resultText(41, 0), QStringLiteral("41 no reply"));
    EXPECT_EQ(resultName(44), QStringLiteral("44 no reply (requester 3)"));
}

TEST(Display, HeaderAndStatusStayWhenTheTagsDoNotFit) {
    QList<Tag> tags;
    QList<TagState> states;
    for (int i = 0; i < 40; ++i) {
        tags << holding(QStringLiteral("t%1").arg(i));
        states << TagState();
    }
    Stats stats;
    ScreenInfo info;
    info.header = QStringLiteral("HEADER");
    info.rows = 15;
    info.columns = 60;
    info.events << QStringLiteral("an event");
    const QStringList lines = tableLines(tags, states, stats, info);
    EXPECT_LE(lines.size(), info.rows - 1);
    EXPECT_EQ(lines.first(), QStringLiteral("HEADER"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("scans 0"))) << lines[1].toStdString();
    EXPECT_TRUE(lines.last().contains(QStringLiteral("more tags"))) << lines.last().toStdString();
    for (const QString& l : lines) EXPECT_LE(l.size(), info.columns);
    // A never-read value shows as a dash, not as 0.
    EXPECT_TRUE(lines.filter(QStringLiteral("t0 ")).first().contains(QChar(0x2014)));

    info.rows = 60;
    const QStringList all = tableLines(tags, states, stats, info);
    EXPECT_EQ(all.filter(QStringLiteral("more tags")).size(), 0);
    EXPECT_EQ(all.last(), QStringLiteral("an event"));
}

}  // namespace
