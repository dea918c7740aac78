/*
 * Checks how received bytes are judged: whether a reply is whole, still arriving or an exception,
 * what length it gives itself, and whether it is a Modbus TCP frame instead. The tests are largely
 * tables of byte strings with a label that is printed on failure. An expected length or a function
 * of -1 means that it is not known. Frames are sealed by withCrc, and partial ones are cut from
 * whole ones.
 */
#include "framing.h"

#include <gtest/gtest.h>

#include "frames.h"

namespace {

TEST(Framing, CrcOfAKnownFrame) {
    // 01 03 00 00 00 0A -> C5 CD
    const QByteArray f = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});
    // The CRC 0xCDC5 goes out low byte first. Other frames here are sealed with the same function
    // that checks them, so an error in it could cancel out; these fixed bytes pin it. The cast is
    // needed where char is signed.
    EXPECT_EQ(uint8_t(f[6]), 0xC5);
    EXPECT_EQ(uint8_t(f[7]), 0xCD);
}

TEST(Framing, ReplyStates) {
    // An exception reply has five bytes: station, function with the top bit set (3 becomes 0x83),
    // code and CRC.
    const QByteArray exception = withCrc({0x01, 0x83, 0x02});
    QByteArray badCrc = exception;
    // Flips one bit of the last CRC byte; the length and the rest stay right, so only the CRC can
    // turn it down.
    badCrc[4] = char(badCrc[4] ^ 0x01);
    const QByteArray read = withCrc({0x01, 0x03, 0x02, 0x12, 0x34});
    const QByteArray echo = withCrc({0x01, 0x06, 0x00, 0x10, 0x12, 0x34});
    // The expected lengths follow from the request: a read of n registers gives 5 + 2n bytes, so 7
    // is one register and 13 is four. In the case that asks for more, the count 4 means 3 + 4 + 2
    // = 9 bytes and only 7 are there.
    struct Case {
        const char* what;
        QByteArray bytes;
        int expected, station, function;
        ReplyState want;
    } cases[] = {
        {"nothing yet", QByteArray(), 7, 1, 3, ReplyState::NeedMore},
        {"part of a reply", read.left(4), 7, 1, 3, ReplyState::NeedMore},
        {"a whole reply", read, 7, 1, 3, ReplyState::Complete},
        {"more than expected", read + "\x01", 7, 1, 3, ReplyState::Complete},
        {"exception reply", exception, 7, 1, 3, ReplyState::Exception},
        {"exception with bytes after it", exception + "\x00\x00", 25, 1, 3, ReplyState::Exception},
        {"exception with a bad CRC", badCrc, 7, 1, 3, ReplyState::NeedMore},
        {"exception from another station", exception, 7, 2, 3, ReplyState::NeedMore},
        {"exception to another function", exception, 7, 1, 4, ReplyState::NeedMore},
        {"exception, any function", exception, 7, 1, -1, ReplyState::Exception},
        {"unknown length, complete by its count", read, -1, 1, 3, ReplyState::Complete},
        {"a short read ends at its own count", read, 13, 1, 3, ReplyState::Complete},
        {"a count that asks for more", QByteArray("\x01\x03\x04", 3) + QByteArray(4, 0), 13, 1, 3,
         ReplyState::NeedMore},
        {"a write echo ends at 8 bytes", echo, 8, 1, 6, ReplyState::Complete},
        {"a write echo in part", echo.left(7), 8, 1, 6, ReplyState::NeedMore},
        {"another station: the expected length", read, 13, 2, 3, ReplyState::NeedMore},
        {"another station, unknown length", read, -1, 2, 3, ReplyState::NeedMore},
        {"no function known: the expected length", read, 13, 1, -1, ReplyState::NeedMore},
        {"unknown length, exception", exception, -1, 1, 3, ReplyState::Exception},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replyState(c.bytes, c.expected, c.station, c.function), c.want) << c.what;
    }
}

TEST(Framing, TheLengthAReplyGivesItself) {
    const QByteArray read = withCrc({0x01, 0x03, 0x04, 0, 1, 0, 2});
    // The byte count is the third byte, so two bytes tell nothing yet and give 0. With it, the
    // length is 3 + 4 + 2 = 9, whatever was expected.
    EXPECT_EQ(ownReplyLength(read.left(2), 13, 1, 3), 0);
    EXPECT_EQ(ownReplyLength(read.left(3), 13, 1, 3), 9);
    // Replies to the writes 15 and 16 have a fixed length of 8, even when no length was expected.
    EXPECT_EQ(ownReplyLength(withCrc({0x01, 0x0F, 0, 0, 0, 4}), 8, 1, 15), 8);
    EXPECT_EQ(ownReplyLength(withCrc({0x01, 0x10, 0, 0, 0, 4}), -1, 1, 16), 8);
    EXPECT_EQ(ownReplyLength(read, 13, 1, 0x17), 13);  // no count known for this function
}

// The device requests' replies end at their own counts too, so that a scan
// does not wait for the silence after each one.
TEST(Framing, DeviceRepliesEndAtTheirOwnCounts) {
    // The count 3 covers the bytes after it: 3 + 3 + 2 for the CRC makes 8.
    const QByteArray serverId = withCrc({0x05, 0x11, 0x03, 0xB4, 0xFF, 0x41});
    // Two objects: 00 "AB", 01 "C".
    const QByteArray id =
        withCrc({0x05, 0x2B, 0x0E, 0x01, 0x81, 0, 0, 2, 0, 2, 'A', 'B', 1, 1, 'C'});
    // The identification has 8 bytes up to its object count, then 2 + 2 for the first object, 2 +
    // 1 for the second and 2 for the CRC: 17. Each object's length must be in before the sum is
    // known, so 12 bytes give 0 and 14 are enough.
    struct Case {
        const char* what;
        QByteArray bytes;
        int function;
        int want;
    } cases[] = {
        {"server id, count not in yet", serverId.left(2), 0x11, 0},
        {"server id by its byte count", serverId.left(3), 0x11, 8},
        {"identification before its object count", id.left(7), 0x2B, 0},
        {"identification before the last object's length", id.left(12), 0x2B, 0},
        {"identification by its objects", id.left(14), 0x2B, 17},
        {"another MEI type: no length of its own", withCrc({0x05, 0x2B, 0x0D, 0}), 0x2B, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ownReplyLength(c.bytes, -1, 5, c.function), c.want) << c.what;
    EXPECT_EQ(replyState(id, -1, 5, 0x2B), ReplyState::Complete);
    // One CRC byte is missing: the length is known, but the reply is not yet whole.
    EXPECT_EQ(replyState(id.left(16), -1, 5, 0x2B), ReplyState::NeedMore);
}

TEST(Framing, ExceptionCodesAndNames) {
    // 0x90 is function 16 with the top bit set. Asked about function 6, the same frame gives 0,
    // which stands for no exception.
    EXPECT_EQ(exceptionCodeOf(withCrc({0x05, 0x90, 0x03}), 5, 16), 3);
    EXPECT_EQ(exceptionCodeOf(withCrc({0x05, 0x90, 0x03}), 5, 6), 0);
    // Exactly five bytes: a longer run is not an exception reply.
    EXPECT_EQ(exceptionCodeOf(withCrc({0x05, 0x90, 0x03}) + "x", 5, 16), 0);
    EXPECT_EQ(exceptionText(2), QStringLiteral("exception 2 (illegal data address)"));
    EXPECT_EQ(exceptionName(6), QStringLiteral("slave device busy"));
    EXPECT_EQ(exceptionName(99), QStringLiteral("unknown exception"));
}

// A Modbus TCP device's answer to RTU bytes carries its header; an RTU
// reply, even one whose bytes happen to look alike, does not count.
TEST(Framing, AModbusTcpFrameIsToldFromAnRtuReply) {
    // Adds no CRC, unlike withCrc, because a Modbus TCP frame has none.
    auto bytes = [](std::initializer_list<int> list) {
        QByteArray b;
        for (int v : list) b.append(char(v));
        return b;
    };
    // Bytes 3 and 4 are the protocol, which must be 0, and bytes 5 and 6 count what follows: 6 + 6
    // = 12 for the read's answer. The FC 16 echo is the hard case: it has zeros in the same
    // places, and its 8 bytes equal 6 + 2, so the length alone does not rule it out.
    const struct {
        QByteArray bytes;
        bool tcp;
        const char* what;
    } cases[] = {
        {bytes({0x01, 0x03, 0, 0, 0, 6, 0xC4, 0x0B, 0, 0, 0, 0}), true, "a read's answer"},
        {bytes({0x01, 0x03, 0, 0, 0, 3, 0xC4, 0x8B, 0x01}), true, "an exception"},
        {bytes({0x01, 0x03, 0, 0, 0, 6, 0xC4, 0x0B, 0, 0, 0}), false, "a byte short of its length"},
        {bytes({0x01, 0x03, 0, 1, 0, 6, 0xC4, 0x0B, 0, 0, 0, 0}), false, "protocol 1"},
        {bytes({0x01, 0x03, 0, 0, 0, 3, 0xC4}), false, "too short for a function"},
        {withCrc({0x01, 0x10, 0, 0, 0, 2}), false, "an FC 16 echo of address 0"},
        {withCrc({0x01, 0x03, 0x04, 0, 0, 0, 6, 0xC4}), false, "a read reply"},
        {withCrc({0x01, 0x83, 0x02}), false, "an exception reply"},
    };
    for (const auto& c : cases) EXPECT_EQ(looksLikeModbusTcp(c.bytes), c.tcp) << c.what;
}

}  // namespace
