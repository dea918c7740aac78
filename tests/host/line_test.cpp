// The line on a pseudo-terminal pair: the test plays the slave on the master
// side and writes replies in pieces with pauses, the way USB serial adapters
// deliver them. Time bounds are generous: the machine may be busy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <chrono>
#include <thread>
#include <vector>

#include "frames.h"
#include "framing.h"
#include "serialline.h"

namespace {

// A reply of `registers` registers from station 1 to function 3.
QByteArray readReply(int registers) {
    QByteArray b;
    b.append(char(1)).append(char(3)).append(char(2 * registers));
    for (int i = 0; i < 2 * registers; ++i) b.append(char(i + 1));
    const uint16_t crc = modbusCrc(b, b.size());
    b.append(char(crc & 0xFF));
    b.append(char(crc >> 8));
    return b;
}

struct Piece {
    int pauseBeforeMs;
    QByteArray bytes;
};

class LineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "host_line_test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        int slave = -1;
        ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        device_ = QString::fromLocal8Bit(ttyname(slave));
        // Kept open, so that the test can read the settings a line gives
        // the port while the line holds it exclusively.
        slave_ = slave;
    }

    void TearDown() override {
        if (writer_.joinable()) writer_.join();
        close(slave_);
        close(master_);
    }

    std::unique_ptr<Line> open(int baud, int timeoutMs = 200, int floorMs = 60) {
        timeoutMs_ = timeoutMs;
        PortSettings s;
        s.device = device_;
        s.baud = baud;
        s.responseTimeoutMs = timeoutMs;
        auto line = std::make_unique<SerialLine>(s, floorMs);
        QString error, warning;
        EXPECT_TRUE(line->open(&error, &warning)) << error.toStdString();
        return line;
    }

    // Plays the slave: reads the request, then writes the pieces.
    void answer(std::vector<Piece> pieces) {
        writer_ = std::thread([this, pieces] {
            char buf[256];
            for (int i = 0; i < 200; ++i) {  // the request, or 2 s
                if (read(master_, buf, sizeof buf) > 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            for (const Piece& p : pieces) {
                std::this_thread::sleep_for(std::chrono::milliseconds(p.pauseBeforeMs));
                ASSERT_EQ(write(master_, p.bytes.constData(), size_t(p.bytes.size())),
                          p.bytes.size());
            }
        });
    }

    void sendRequest(Line& line) {
        ASSERT_TRUE(line.send(withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x04})));
    }

    Line::Reply receive(Line& line, int expectedLength) {
        return line.receive(expectedLength, 1, 3, timeoutMs_);
    }

    int timeoutMs_ = 200;
    int master_ = -1;
    int slave_ = -1;
    QString device_;
    std::thread writer_;
};

TEST_F(LineTest, PausesInsideAReplyDoNotCutIt) {
    // Pauses of up to 50 ms, in two or in many pieces, at a slow and a fast rate.
    const QByteArray reply = readReply(4);  // 13 bytes
    for (int baud : {9600, 115200}) {
        for (int pause : {8, 20, 50}) {
            for (bool many : {false, true}) {
                SCOPED_TRACE(testing::Message() << baud << " baud, " << pause << " ms pauses"
                                                << (many ? ", 3-byte pieces" : ", halves"));
                auto line = open(baud);
                std::vector<Piece> pieces;
                if (many) {
                    pieces.push_back({5, reply.left(3)});
                    for (int i = 3; i < reply.size(); i += 3)
                        pieces.push_back({pause, reply.mid(i, 3)});
                } else {
                    pieces = {{5, reply.left(6)}, {pause, reply.mid(6)}};
                }
                answer(pieces);
                sendRequest(*line);
                const Line::Reply r = receive(*line, reply.size());
                EXPECT_EQ(r.end, Line::End::Complete);
                EXPECT_EQ(r.bytes, reply);
                writer_.join();
            }
        }
    }
}

TEST_F(LineTest, AnExceptionReplyEndsAtItsFiveBytes) {
    auto line = open(19200, 1000);
    const QByteArray exception = withCrc({0x01, 0x83, 0x02});
    answer({{5, exception.left(2)}, {20, exception.mid(2)}});
    QElapsedTimer t;
    t.start();
    sendRequest(*line);
    const Line::Reply r = receive(*line, 13);
    EXPECT_EQ(r.end, Line::End::Exception);
    EXPECT_EQ(r.bytes, exception);
    EXPECT_LT(t.elapsed(), 800) << "waited for the timeout instead";
}

TEST_F(LineTest, ARequestRefusedBeforeIsNotWaitedOnForTheWholeReply) {
    // At 1200 baud the 105-byte reply asked for takes 0.96 s, the exception
    // 42 ms. The first refusal may cost the whole reply's time (its first
    // byte alone cannot tell); the same request refused again must not.
    auto line = open(1200, 1000);
    const QByteArray exception = withCrc({0x01, 0x83, 0x02});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first refusal" : "refused again");
        answer({{5, exception.left(1)}, {10, exception.mid(1)}});
        QElapsedTimer t;
        t.start();
        sendRequest(*line);
        const Line::Reply r = receive(*line, 105);
        EXPECT_EQ(r.end, Line::End::Exception);
        EXPECT_EQ(r.bytes, exception);
        if (round == 1) EXPECT_LT(t.elapsed(), 600) << "waited for the whole reply asked for";
        writer_.join();
    }
    // Answered again, the request is gathered whole as before.
    const QByteArray reply = readReply(4);
    answer({{5, reply.left(1)}, {10, reply.mid(1)}});
    sendRequest(*line);
    const Line::Reply r = receive(*line, reply.size());
    EXPECT_EQ(r.end, Line::End::Complete);
    EXPECT_EQ(r.bytes, reply);
}

TEST_F(LineTest, ACutReplyEndsAfterItsTime) {
    auto line = open(19200, 100, 60);
    const QByteArray reply = readReply(4);
    answer({{5, reply.left(6)}});
    sendRequest(*line);
    QElapsedTimer t;
    t.start();
    const Line::Reply r = receive(*line, reply.size());
    EXPECT_EQ(r.end, Line::End::Cut);
    EXPECT_EQ(r.bytes, reply.left(6));
    EXPECT_GE(t.elapsed(), 100);
    EXPECT_LT(t.elapsed(), 2000);
}

TEST_F(LineTest, DrainReadsUntilTheLineIsQuiet) {
    auto line = open(19200, 100, 60);
    // Noise with gaps shorter than the floor: all of it belongs to the drain.
    std::vector<Piece> noise;
    QByteArray all;
    for (int i = 0; i < 6; ++i) {
        noise.push_back({25, QByteArray(1, char(0x40 + i))});
        all += char(0x40 + i);
    }
    answer(noise);
    sendRequest(*line);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(line->drain(), all);
    EXPECT_GE(t.elapsed(), 6 * 25 + 60 - 20);
}

TEST_F(LineTest, BytesRightAfterAReplyMakeItGarbled) {
    auto line = open(19200);
    const QByteArray reply = readReply(1);
    answer({{5, reply + QByteArray("\x01\x02\x03", 3)}});
    sendRequest(*line);
    const Line::Reply r = receive(*line, reply.size());
    EXPECT_EQ(r.end, Line::End::Garbled);
    EXPECT_EQ(r.bytes, reply);
    EXPECT_EQ(r.extra + line->drain(), QByteArray("\x01\x02\x03", 3));
}

TEST_F(LineTest, AShortReplyEndsAtItsOwnCount) {
    // Two registers where four were asked: complete by its byte count, long
    // before the timeout.
    auto line = open(19200, 1000);
    const QByteArray reply = readReply(2);
    answer({{5, reply}});
    QElapsedTimer t;
    t.start();
    sendRequest(*line);
    const Line::Reply r = receive(*line, readReply(4).size());
    EXPECT_EQ(r.end, Line::End::Complete);
    EXPECT_EQ(r.bytes, reply);
    EXPECT_LT(t.elapsed(), 500) << "waited for the timeout instead";
}

TEST_F(LineTest, NothingAtAllIsATimeout) {
    auto line = open(19200, 150);
    answer({});
    QElapsedTimer t;
    t.start();
    sendRequest(*line);
    const Line::Reply r = receive(*line, 13);
    EXPECT_EQ(r.end, Line::End::Timeout);
    EXPECT_TRUE(r.bytes.isEmpty());
    EXPECT_GE(t.elapsed(), 140);
    EXPECT_LT(t.elapsed(), 1500);
}

TEST_F(LineTest, AReplyOfUnknownLengthEndsOnlyOnTheSilenceFloor) {
    auto line = open(115200, 200, 60);
    const QByteArray reply = readReply(4);
    // A 30 ms pause is shorter than the floor: one reply.
    answer({{5, reply.left(5)}, {30, reply.mid(5)}});
    sendRequest(*line);
    // No function known: nothing tells the reply's length.
    const Line::Reply r = line->receive(-1, 1, -1, 200);
    EXPECT_EQ(r.end, Line::End::Silence);
    EXPECT_EQ(r.bytes, reply);
}

TEST_F(LineTest, AStopFlagEndsAWaitAtOnce) {
    auto line = open(19200, 5000);
    volatile std::sig_atomic_t stop = 0;
    line->setInterruptFlag(&stop);
    answer({});
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = 1;
    });
    QElapsedTimer t;
    t.start();
    sendRequest(*line);
    const Line::Reply r = receive(*line, 13);
    stopper.join();
    EXPECT_EQ(r.end, Line::End::Interrupted);
    EXPECT_LT(t.elapsed(), 2000);
}

TEST_F(LineTest, APauseCollectsWhatArrives) {
    auto line = open(19200);
    answer({{5, QByteArray("\x55", 1)}});
    sendRequest(*line);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(line->pause(150), QByteArray("\x55", 1));
    EXPECT_GE(t.elapsed(), 140);
}

TEST_F(LineTest, ThePortIsSetUpAsAskedAndPutBackOnClose) {
    termios before{};
    ASSERT_EQ(tcgetattr(slave_, &before), 0);
    struct Case {
        int baud, dataBits;
        char parity;
        int stopBits;
        speed_t speed;  // 0: a rate without a constant
        bool refused;   // a pseudo-terminal keeps 8 data bits and no parity
    };
    const Case cases[] = {
        {9600, 8, 'N', 1, B9600, false},  {115200, 8, 'N', 2, B115200, false},
        {250000, 8, 'N', 1, 0, false},    {19200, 8, 'E', 1, B19200, true},
        {19200, 7, 'N', 1, B19200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " " << c.dataBits << c.parity << c.stopBits);
        PortSettings s;
        s.device = device_;
        s.baud = c.baud;
        s.dataBits = c.dataBits;
        s.parity = c.parity;
        s.stopBits = c.stopBits;
        SerialLine line(s, 60);
        QString error, warning;
        ASSERT_TRUE(line.open(&error, &warning)) << error.toStdString();
        EXPECT_EQ(warning.contains(QLatin1String("refuses")), c.refused) << warning.toStdString();
        if (c.refused) EXPECT_TRUE(warning.contains(QLatin1String("it keeps 8N1")));
        termios t{};
        ASSERT_EQ(tcgetattr(slave_, &t), 0);
        if (!c.refused) {
            EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
            EXPECT_EQ(t.c_cflag & PARENB, 0u);
            EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == 2);
        }
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
        // BOTHER, the kernel's mark of a rate given as a number, is CBAUDEX.
        EXPECT_EQ(cfgetospeed(&t), c.speed != 0 ? c.speed : speed_t(CBAUDEX));
        line.close();
        termios after{};
        ASSERT_EQ(tcgetattr(slave_, &after), 0);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    }
}

TEST_F(LineTest, APortInUseIsRefusedUntilItIsClosed) {
    auto first = open(19200);
    PortSettings s;
    s.device = device_;
    s.baud = 19200;
    SerialLine second(s, 60);
    QString error, warning;
    EXPECT_FALSE(second.open(&error, &warning));
    EXPECT_TRUE(error.contains(device_)) << error.toStdString();
    EXPECT_FALSE(second.isOpen());
    first->close();
    EXPECT_TRUE(second.open(&error, &warning)) << error.toStdString();
}

}  // namespace
