// The answers a station may still owe: which requests can take a waiting
// answer for their own, and which waiting request an arriving frame answers.
#include "pending.h"

#include <gtest/gtest.h>

#include "framing.h"

namespace {

const QByteArray kA("\x01\x03\x00\x00\x00\x0A", 6);  // 10 registers at 0: a reply of 25 bytes
const QByteArray kB("\x01\x03\x00\x64\x00\x0A", 6);  // 10 registers at 100: the same shape
const QByteArray kC("\x01\x03\x00\xC8\x00\x02", 6);  // 2 registers at 200: 9 bytes

TEST(PendingAnswers, OnlyAnotherRequestOfTheSameShapeWaitsForACheck) {
    PendingAnswers p(1000);
    p.add(1, kA, 3, 25, 0);
    struct Case {
        int station;
        QByteArray request;
        int function, length;
        bool check;
    } cases[] = {
        {1, kB, 3, 25, true},   // same shape, another question
        {1, kA, 3, 25, false},  // the same question has the same answer
        {1, kC, 3, 9, false},   // another shape: a late answer is refused for its shape
        {1, kB, 4, 25, false},  // another function
        {2, kB, 3, 25, false},  // another station
    };
    for (const Case& c : cases)
        EXPECT_EQ(p.needsCheck(c.station, c.request, c.function, c.length, 10), c.check)
            << c.station << " " << c.function << " " << c.length;
    // A request's answer waits until a check clears it; a check expires.
    EXPECT_TRUE(p.needsCheck(1, kB, 3, 25, 5000));
    p.add(1, QByteArray("\x01\x11", 2), PendingAnswers::kCheckFunction, -1, 5000);
    EXPECT_TRUE(p.needsCheck(1, kB, 3, 25, 6001));
    EXPECT_EQ(p.checksWaiting(1, PendingAnswers::kCheckFunction), 0);
}

TEST(PendingAnswers, AFrameAnswersTheOldestWaitingRequestOfItsShapeAndAllBefore) {
    PendingAnswers p(10000);
    p.checkAnswered(1, PendingAnswers::kEchoFunction, true);  // refuses the echo
    p.add(1, kC, 3, 9, 10);
    p.add(1, kA, 3, 25, 20);
    p.add(1, QByteArray("\x01\x11", 2), PendingAnswers::kCheckFunction, -1, 30);
    p.add(1, kB, 3, 25, 40);
    EXPECT_EQ(p.checksWaiting(1, PendingAnswers::kCheckFunction), 1);
    EXPECT_EQ(p.nextCheck(1), PendingAnswers::kOtherCheckFunction);
    EXPECT_EQ(p.frameArrived(1, 16, 8, 50), -1);  // answers nothing that waits
    EXPECT_EQ(p.frameArrived(1, 3, 25, 50), 20);  // A's: C's will never come
    EXPECT_EQ(p.oldestSentMs(1), 30);
    EXPECT_EQ(p.frameArrived(1, 17 | 0x80, 5, 50), 30);  // the check's, refused
    EXPECT_EQ(p.checksWaiting(1, PendingAnswers::kCheckFunction), 0);
    EXPECT_EQ(p.nextCheck(1), PendingAnswers::kCheckFunction);
    EXPECT_TRUE(p.needsCheck(1, kA, 3, 25, 50));        // B's answer still may come
    EXPECT_EQ(p.frameArrived(1, 3 | 0x80, 5, 50), 40);  // an exception fits any length
    EXPECT_FALSE(p.any(1));
}

TEST(PendingAnswers, AnEchoAnswersOnlyTheCheckWhoseNumberItCarries) {
    PendingAnswers p(1000);
    auto echo = [&](int sentMs) {
        const quint16 n = p.nextEchoNumber(1);
        QByteArray e("\x01\x08\x00\x00", 4);
        e.append(char(n >> 8)).append(char(n & 0xFF));
        p.add(1, e, PendingAnswers::kEchoFunction, -1, sentMs);
        return e;
    };
    const QByteArray first = echo(0), second = echo(10);
    EXPECT_NE(first, second);
    p.add(1, kA, 3, 25, 20);
    // Well past the expiry of both checks, an echo that answers neither...
    QByteArray other = first;
    other[5] = char(other[5] ^ 0x40);
    EXPECT_EQ(p.frameArrived(1, 8, 6, 15, other), -1);
    // ...and the second's, which leaves the first's behind it.
    EXPECT_EQ(p.frameArrived(1, 8, 6, 15, second), 10);
    EXPECT_EQ(p.checksWaiting(1, PendingAnswers::kEchoFunction), 0);
    EXPECT_EQ(p.oldestSentMs(1), 20);
    // Only checks that expire unanswered count against the echo.
    echo(30), echo(40), echo(50);
    EXPECT_EQ(p.nextCheck(1), PendingAnswers::kEchoFunction);
    p.needsCheck(1, kB, 3, 25, 1051);
    EXPECT_EQ(p.nextCheck(1), PendingAnswers::kCheckFunction);
}

TEST(PendingAnswers, TheCheckFollowsWhatTheStationAnswers) {
    using P = PendingAnswers;
    enum Event { EchoUnanswered, EchoRefused, EchoAnswered, OtherUnanswered, OtherAnswered };
    struct Case {
        QList<Event> events;
        int next;
    } cases[] = {
        {{}, P::kEchoFunction},
        {{EchoUnanswered, EchoUnanswered}, P::kEchoFunction},
        {{EchoUnanswered, EchoUnanswered, EchoAnswered, EchoUnanswered}, P::kEchoFunction},
        {{EchoUnanswered, EchoUnanswered, EchoUnanswered}, P::kCheckFunction},
        {{EchoRefused}, P::kCheckFunction},
        {{EchoRefused, OtherUnanswered, OtherUnanswered, OtherUnanswered}, P::kCheckFunction},
        {{EchoRefused, OtherUnanswered, OtherUnanswered, OtherUnanswered, OtherUnanswered},
         P::kSilence},
        // A late answer shows the station does answer.
        {{EchoRefused, OtherUnanswered, OtherUnanswered, OtherUnanswered, OtherUnanswered,
          OtherAnswered},
         P::kCheckFunction},
        {{EchoUnanswered, EchoUnanswered, EchoUnanswered, EchoAnswered}, P::kEchoFunction},
        // A station that once echoed is late, not deaf to it, however many expire.
        {{EchoAnswered, EchoUnanswered, EchoUnanswered, EchoUnanswered, EchoUnanswered},
         P::kEchoFunction},
    };
    for (const Case& c : cases) {
        P p(1000);
        for (Event e : c.events) {
            switch (e) {
                case EchoUnanswered:
                    p.checkUnanswered(1, P::kEchoFunction);
                    break;
                case EchoRefused:
                    p.checkAnswered(1, P::kEchoFunction, true);
                    break;
                case EchoAnswered:
                    p.checkAnswered(1, P::kEchoFunction, false);
                    break;
                case OtherUnanswered:
                    p.checkUnanswered(1, p.nextCheck(1));
                    break;
                case OtherAnswered:
                    p.checkAnswered(1, P::kOtherCheckFunction, false);
                    break;
            }
        }
        EXPECT_EQ(p.nextCheck(1), c.next) << c.events.size() << " events";
        EXPECT_EQ(p.nextCheck(2), P::kEchoFunction);  // per station
    }
}

TEST(PendingAnswers, AnAnswerOfAShapeNothingWaitsInEndsTheWait) {
    PendingAnswers p(10000);
    p.add(1, kA, 3, 25, 0);
    p.add(1, kC, 3, 9, 5);
    // A asked again and answered: what came before A is done, one A answer is still owed.
    p.answered(1, 3, 25, false, 10);
    EXPECT_EQ(p.oldestSentMs(1), 10);
    EXPECT_TRUE(p.needsCheck(1, kB, 3, 25, 10));
    // An answer of another shape: everything before it came or never will.
    p.answered(1, 3, 13, false, 20);
    EXPECT_FALSE(p.any(1));
}

TEST(ReplyFrames, WholeRepliesWithAGoodCrcAreFoundOneAfterAnother) {
    auto withCrc = [](QByteArray b) {
        const uint16_t crc = modbusCrc(b, b.size());
        return b.append(char(crc & 0xFF)).append(char(crc >> 8));
    };
    const QByteArray read = withCrc(QByteArray("\x01\x03\x04\x00\x01\x00\x02", 7));
    const QByteArray id = withCrc(QByteArray("\x01\x11\x02\x52\xFF", 5));
    const QByteArray echo = withCrc(QByteArray("\x01\x06\x00\x05\x00\x07", 6));
    const QByteArray refusal = withCrc(QByteArray("\x01\x83\x02", 3));
    const QByteArray check = withCrc(QByteArray("\x01\x08\x00\x00\x12\x34", 6));
    const QByteArray line = read + id + echo + refusal + check;
    int at = 0;
    QList<int> lengths;
    for (int n; (n = replyFrameAt(line, at)) > 0; at += n) lengths << n;
    EXPECT_EQ(lengths, (QList<int>{9, 7, 8, 5, 8}));
    EXPECT_EQ(at, line.size());
    QByteArray bad = read;
    bad[4] = char(bad[4] ^ 1);
    EXPECT_EQ(replyFrameAt(bad, 0), 0);
    EXPECT_EQ(replyFrameAt(read.left(8), 0), 0);  // not whole yet
}

}  // namespace
