/*
 * Checks the text made from tags and their read states: the JSON of one value, the result and
 * failure texts, the paged terminal table and the CSV log. The tests build the states by hand, for
 * tables and logs as two parallel lists in which state i belongs to tag i, so no serial line takes
 * part. The table tests treat the output as a layout and look for the pieces that must survive
 * when space is short. The last test works on a real file in a temporary directory and reopens it
 * between steps.
 */
#include "display.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include "csvlog.h"

namespace {

// Format, scale and station keep their defaults here; a test that needs others sets them on the
// returned copy. The expected texts rely on the default format: a register of 0x002A must print as
// 42.
Tag holding(const QString& name, int length = 1) {
    Tag t;
    t.name = name;
    t.kind = 5;
    t.address = QStringLiteral("100");
    t.length = length;
    return t;
}

// The two zero bytes in the first state would decode to 0, so the null shows that the value is
// withheld when there was no good read, whatever the buffer holds.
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
    // A register is stored low byte first, so 2A 00 is 0x002A, which is 42.
    stale.bytes = QByteArray("\x2A\x00", 2);
    // The age runs from the last good read, not from the last attempt: 4500 - 1000 = 3500. The old
    // value is kept beside the failing result and marked stale.
    EXPECT_EQ(tagJson(t, stale, 4500),
              QStringLiteral("{\"value\":42,\"result\":71,\"ageMs\":3500,\"stale\":true,"
                             "\"exception\":{\"code\":2,\"name\":\"illegal data address\"}}"));

    // The copy still carries exception 2, yet the expected text has none: a result of 1 hides the
    // exception and the stale mark. The age of 1000 - 1000 must print as 0 and not as null.
    TagState fresh = stale;
    fresh.result = 1;
    fresh.offline = false;
    EXPECT_EQ(tagJson(t, fresh, 1000), QStringLiteral("{\"value\":42,\"result\":1,\"ageMs\":0}"));

    // Copied from the never-read state so that only the offline flag is new; the check on the
    // ending also fixes its place as the last key.
    TagState off = never;
    off.offline = true;
    EXPECT_TRUE(tagJson(t, off, 0).endsWith(QStringLiteral(",\"offline\":true}")));
}

// With an exception its name leads and the result number comes last; without one (code 0) the
// number leads.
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
    // Far too few rows for 40 tags, so the table has to be split into pages.
    info.rows = 15;
    info.columns = 60;
    info.events << QStringLiteral("an event");
    const QStringList lines = tableLines(tags, states, stats, info);
    // One terminal row is kept free: 15 rows allow at most 14 lines.
    EXPECT_LE(lines.size(), info.rows - 1);
    EXPECT_EQ(lines.first(), QStringLiteral("HEADER"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("scans 0"))) << lines[1].toStdString();
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("tags 1-"))) << lines.last().toStdString();
    for (const QString& l : lines) EXPECT_LE(l.size(), info.columns);
    // A never-read value shows as a dash, not as 0.
    EXPECT_TRUE(lines.filter(QStringLiteral("t0 ")).first().contains(QChar(0x2014)));

    // Now everything fits, so the page line must disappear and the event takes the last place.
    info.rows = 60;
    const QStringList all = tableLines(tags, states, stats, info);
    EXPECT_EQ(all.filter(QStringLiteral("page")).size(), 0);
    EXPECT_EQ(all.last(), QStringLiteral("an event"));
}

// Every tag is shown on some page, each once, and the pages turn with time.
TEST(Display, PagesShowEveryTagInTurn) {
    QList<Tag> tags;
    QList<TagState> states;
    for (int i = 0; i < 100; ++i) {
        tags << holding(QStringLiteral("tag%1").arg(i, 3, 10, QLatin1Char('0')));
        states << TagState();
    }
    Stats stats;
    ScreenInfo info;
    info.header = QStringLiteral("HEADER");
    info.rows = 20;
    info.pageMs = 1000;
    QMap<QString, int> seen;
    int pages = 0;
    // Each step moves the clock by one pageMs and so should turn one page. The bound of 20 steps
    // ends the loop even if the first page never comes round again.
    for (qint64 t = 0; t < 20000; t += 1000) {
        info.nowMs = t;
        const QStringList lines = tableLines(tags, states, stats, info);
        ASSERT_LE(lines.size(), info.rows - 1);
        EXPECT_EQ(lines.first(), QStringLiteral("HEADER"));
        EXPECT_TRUE(lines[1].startsWith(QStringLiteral("scans 0")));
        const QString where = lines.last();
        ASSERT_TRUE(where.contains(QStringLiteral(" of 100, page "))) << where.toStdString();
        // The first page has come round again. Stopping before the rows are counted keeps its tags
        // from being seen twice.
        if (where.contains(QStringLiteral("page 1 of")) && t > 0) break;
        ++pages;
        // The three digits and the space pick out tag rows and leave the closing "tags" line
        // alone. The names are padded to six characters (tag007), so the first six are the whole
        // name.
        for (const QString& l : lines.filter(QRegularExpression(QStringLiteral("^tag\\d{3} "))))
            ++seen[l.left(6)];
    }
    EXPECT_EQ(seen.size(), 100);
    for (auto it = seen.begin(); it != seen.end(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    // Of at most 19 lines, the header, the status and the page line take three. That leaves at
    // most 16 tags a page, and 100 / 16 rounds up to 7 pages.
    EXPECT_GE(pages, 7);
}

// At any width every line fits; name, value and result stay; a value is
// shown whole, as whole items and a mark, or as #s, never cut into another
// number.
TEST(Display, TheTableFitsTheTerminal) {
    QList<Tag> tags;
    QList<TagState> states;
    // Adds a tag and its state together, which keeps the two lists in step. An exception sets
    // lastOkMs to -1, so that tag counts as never read and must show a dash even though it has
    // bytes.
    auto add = [&](Tag t, const QList<quint16>& regs, int result, int exception = 0) {
        TagState st;
        st.station = 1;
        st.result = result;
        st.exception = exception;
        st.lastOkMs = exception ? -1 : 0;
        // Low byte first within each register: 1234 is 0x04D2 and is stored as D2 04.
        for (quint16 r : regs) st.bytes.append(char(r & 0xFF)).append(char(r >> 8));
        tags << t;
        states << st;
    };
    add(holding(QStringLiteral("temperature")), {1234}, 1);
    Tag big = holding(QStringLiteral("a_tag_with_a_name_longer_than_the_column"), 4);
    big.format = TagFormat::F64;
    add(big, {0xC0F8, 0x1CD6, 0xE9E1, 0xB08A}, 1);  // -98765.4321
    Tag neg = holding(QStringLiteral("neg"), 2);
    neg.format = TagFormat::S32;
    // The first register is the high word: 0xB669FD2E read as a signed 32-bit number is
    // -1234567890.
    add(neg, {0xB669, 0xFD2E}, 1);  // -1234567890
    add(holding(QStringLiteral("block"), 12),
        {11, 22, 33, 44, 55, 66, 77, 88, 99, 1000, 2000, 3000}, 1);
    add(holding(QStringLiteral("gone")), {0}, 71, 2);
    Stats stats;
    stats.scans = 12345;
    // The first map counts failures by result; the second counts how many of them carried each
    // exception code. Here all three did, which gives the "x3" looked for below.
    stats.failures[71] = 3;
    stats.failureExceptions[71][2] = 3;
    // The full text of each tag's value, in the order of the tags above. A new tag needs an entry
    // at the same index.
    const QStringList values = {
        QStringLiteral("1234"), QStringLiteral("-98765.4321"), QStringLiteral("-1234567890"),
        QStringLiteral("11 22 33 44 55 66 77 88 99 1000 2000 3000"), QString(QChar(0x2014))};
    for (int columns : {200, 120, 80, 60, 40, 32}) {
        for (int rows : {24, 10}) {
            ScreenInfo info;
            info.header = QStringLiteral(
                "rtuhost  /dev/ttyUSB0  19200 8E1  flat, station 1  rtu  "
                "N=32 retries=2");
            info.rows = rows;
            info.columns = columns;
            info.events << QStringLiteral("12:00:00.000  station 1 answers again");
            const QStringList lines = tableLines(tags, states, stats, info);
            const std::string where = std::to_string(columns) + "x" + std::to_string(rows);
            EXPECT_LE(lines.size(), rows - 1) << where;
            // QStringList::indexOf matches a regular expression against the whole line, hence the
            // trailing ".*".
            const int head = int(lines.indexOf(QRegularExpression(QStringLiteral("NAME .*"))));
            ASSERT_GE(head, 1) << where;
            // Offsets taken from the head line are used below to cut the cells out of the rows, so
            // this also fails when head and rows are out of line.
            const int valueAt = int(lines[head].indexOf(QStringLiteral("VALUE")));
            const int resultAt = int(lines[head].indexOf(QStringLiteral("RESULT")));
            ASSERT_GT(valueAt, 0) << where << " " << lines[head].toStdString();
            ASSERT_GT(resultAt, valueAt) << where << " " << lines[head].toStdString();
            for (const QString& l : lines) EXPECT_LE(l.size(), columns) << where << l.toStdString();
            // The value's cell ends where the next column's head starts.
            const int nextAt =
                int(lines[head].indexOf(QRegularExpression(QStringLiteral("\\S")), valueAt + 5));
            int shown = 0;
            for (int i = 0; i < tags.size(); ++i) {
                // A narrow name column cuts long names, so only the start is compared. The names
                // must therefore differ within their first five characters, or fewer at small
                // widths.
                const QString start = tags[i].name.left(std::min(5, valueAt - 2));
                const QStringList mine = lines.mid(head + 1).filter(
                    QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(start)));
                if (mine.isEmpty()) continue;  // on another page
                ++shown;
                const QString& row = mine.first();
                const QStringList items = values[i].split(QLatin1Char(' '));
                // The padding is trimmed off because the check below splits at spaces, and padding
                // would give empty items.
                const QString cell = row.mid(valueAt, nextAt - valueAt).trimmed();
                for (const QString& item : cell.split(QLatin1Char(' '))) {
                    // Without the test for emptiness a blank cell would pass, since 0 marks equal
                    // a size of 0. As written, a blank cell fails, and so does a cut number such
                    // as -1234 for -1234567890.
                    const bool hashes =
                        !item.isEmpty() && item.count(QLatin1Char('#')) == item.size();
                    EXPECT_TRUE(items.contains(item) || item == QString(QChar(0x2026)) || hashes)
                        << where << ": \"" << item.toStdString() << "\" in " << row.toStdString();
                }
                const QString result = row.mid(resultAt);
                // The result runs to the end of the line, so a good one must match exactly,
                // without trailing spaces. From 80 columns on the exception's name must be
                // readable; below that its beginning is enough.
                if (states[i].result == 1)
                    EXPECT_EQ(result, QStringLiteral("1 ok")) << where;
                else if (columns >= 80)
                    EXPECT_TRUE(
                        result.startsWith(QStringLiteral("exception 2 (illegal data address)")))
                        << where << " " << result.toStdString();
                else
                    EXPECT_TRUE(result.startsWith(QStringLiteral("exc"))) << where;
            }
            // 24 rows must hold all five tags on one page; with 10 rows one visible tag is enough.
            EXPECT_GE(shown, rows >= 24 ? int(tags.size()) : 1) << where;
            // The status is wrapped, not cut, where there is room for it.
            if (rows >= 24)
                EXPECT_TRUE(lines.join(QLatin1Char(' ')).contains(QStringLiteral("x3"))) << where;
        }
    }
}

// Result 71 is split by cause: of its 4 failures 3 carried exception 2, and the remaining 4 - 3 =
// 1 is listed as a plain bad length.
TEST(Display, StatisticsNameTheExceptionBehindAFailure) {
    Stats stats;
    stats.failures[71] = 4;
    stats.failureExceptions[71][2] = 3;
    stats.failures[41] = 1;
    const QString text = statsText(stats, 1.0);
    EXPECT_TRUE(text.contains(QStringLiteral(
        "failures: 41 no reply x1, exception 2 (illegal data address), result 71 x3, "
        "71 bad length x1")))
        << text.toStdString();
}

TEST(Csv, HeaderHasAColumnPerValueAndRowsLeaveUnreadValuesEmpty) {
    Tag one = holding(QStringLiteral("temp"));
    one.scale = 0.1;
    Tag three = holding(QStringLiteral("a,b"), 3);
    Tag pair = holding(QStringLiteral("flow"), 2);
    pair.format = TagFormat::F32;
    Tag hex = holding(QStringLiteral("st"));
    hex.format = TagFormat::Hex;
    Tag broadcast = holding(QStringLiteral("all"));
    // Station 0 is a broadcast, which gets no reply, so this tag must have no column and no field.
    broadcast.station = 0;
    const QList<Tag> tags{one, three, pair, hex, broadcast};
    // Three registers in the default format give three columns, while the F32 pair is one value
    // and gives one. The index goes inside the quotes that the comma in the name calls for.
    EXPECT_EQ(CsvLog::line(CsvLog::header(tags)),
              QStringLiteral("time,temp,\"a,b[0]\",\"a,b[1]\",\"a,b[2]\",flow,st\r\n"));

    QList<TagState> states;
    for (int i = 0; i < tags.size(); ++i) states << TagState();
    states[0].result = 1;
    states[0].lastOkMs = 10;
    states[0].bytes = QByteArray("\xEB\x00", 2);  // 235
    states[1].result = 41;                        // never read
    states[2].result = 1;
    states[2].lastOkMs = 10;
    states[2].bytes = QByteArray("\xC0\x3F\x00\x00", 4);  // 1.5: 0x3FC0, 0x0000
    states[3].result = 71;                                // read once, failing now
    states[3].lastOkMs = 5;
    states[3].bytes = QByteArray("\x01\x00", 2);
    // The unread tag still fills its three fields, or the later values would slide under the wrong
    // heads. Unlike the JSON, a row leaves a stale value out: the last field is empty although its
    // bytes are there. The first is 235 * 0.1.
    EXPECT_EQ(CsvLog::fields(tags, states),
              QStringList({QStringLiteral("23.5"), QString(), QString(), QString(),
                           QStringLiteral("1.5"), QString()}));
    states[3].result = 1;
    EXPECT_EQ(CsvLog::fields(tags, states).last(), QStringLiteral("0x0001"));
}

// A log is never overwritten by accident: the same tags append below its
// rows (a row cut short is ended first), others are refused and leave it as
// it was, unless overwriting is asked for.
TEST(Csv, AnExistingLogIsAppendedToOrRefused) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    const QList<Tag> tags{holding(QStringLiteral("a")), holding(QStringLiteral("b"))};
    QList<TagState> states{TagState(), TagState()};
    // Opens the file anew on each call, so it sees what has reached the file and not what a log
    // may still hold.
    auto contents = [&]() {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    };
    QString error;
    {
        // The inner block destroys the log before the file is changed from outside.
        CsvLog log;
        ASSERT_TRUE(log.open(path, tags, false, &error)) << error.toStdString();
        log.row(tags, states);
    }
    QFile cut(path);
    ASSERT_TRUE(cut.open(QIODevice::Append));
    cut.write("2027-01-01T00:00:00.000Z,1");  // a run killed in the middle of a row
    cut.close();
    {
        CsvLog log;
        ASSERT_TRUE(log.open(path, tags, false, &error)) << error.toStdString();
        log.row(tags, states);
    }
    const QList<QByteArray> lines = contents().split('\n');
    ASSERT_EQ(lines.size(), 5);  // header, row, cut row, row, and the empty rest
    // Rows end in CR LF; splitting at the LF leaves the CR on each line.
    EXPECT_EQ(lines[0], QByteArray("time,a,b\r"));
    EXPECT_EQ(lines[2], QByteArray("2027-01-01T00:00:00.000Z,1\r"));
    // Neither tag was ever read, so only the time and two empty fields are written.
    EXPECT_TRUE(lines[3].endsWith(",,\r"));

    const QByteArray before = contents();
    const QList<Tag> others{holding(QStringLiteral("a"))};
    // One list is shorter and one longer than the logged one, and both begin with the same tag.
    // Comparing only the start of the header would let them through.
    for (const QList<Tag>& different :
         {others, QList<Tag>{holding(QStringLiteral("a")), holding(QStringLiteral("b")),
                             holding(QStringLiteral("c"))}}) {
        CsvLog log;
        EXPECT_FALSE(log.open(path, different, false, &error));
        EXPECT_TRUE(error.contains(QStringLiteral("--csv-overwrite"))) << error.toStdString();
        EXPECT_FALSE(log.isOpen());
    }
    EXPECT_EQ(contents(), before);
    CsvLog log;
    ASSERT_TRUE(log.open(path, others, true, &error)) << error.toStdString();
    // The old rows are gone and the new header is in the file as soon as open returns, before any
    // row is written.
    EXPECT_EQ(contents(), QByteArray("time,a\r\n"));
}

}  // namespace
