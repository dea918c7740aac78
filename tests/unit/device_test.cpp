// The device requests (diagnostics echo, report server id, read device
// identification): their frames byte for byte, the requests the wire does not
// carry, and what their replies are judged to say.
#include <string>
#include <vector>

#include "support.h"

using namespace rtutest;

namespace {

std::string hexOf(const QByteArray& b) {
    return b.toHex(' ').toStdString();
}

struct Ask {
    int64_t station;
    uint8_t function;
    int64_t code;
    int64_t objectId;
    QByteArray data;
};

rtu::WireRequest made(const Ask& a) {
    rtu::WireRequest w;
    EXPECT_TRUE(rtu::WireRequest::makeDevice(a.station, a.function, a.code, a.objectId, a.data, w));
    return w;
}

const Ask kEcho{5, 0x08, 0, 0, hex("12 34")};
const Ask kServerId{5, 0x11, 0, 0, {}};
const Ask kBasicId{5, 0x2B, 1, 0, {}};
const Ask kOneObject{5, 0x2B, 4, 2, {}};

// An identification reply of station 5: read code, conformity, more follows,
// next object, then the objects (count taken from `objects` unless given).
QByteArray idReply(int readCode, int conformity, int more, int next,
                   std::vector<std::string> objects, int count = -1) {
    QByteArray b = hex("05 2B 0E");
    b.append(char(readCode));
    b.append(char(conformity));
    b.append(char(more));
    b.append(char(next));
    b.append(char(count < 0 ? int(objects.size()) : count));
    int id = 0;
    for (const std::string& o : objects) {
        b.append(char(id++));
        b.append(char(o.size()));
        b.append(o.data(), int(o.size()));
    }
    return withCrc(b);
}

}  // namespace

TEST(DeviceFrames, FieldsInPlaceAndCheckSumSealed) {
    struct Case {
        const char* what;
        Ask ask;
        const char* bytes;  // without the CRC
        int replyLength;
    };
    const std::vector<Case> cases = {
        {"echo: sub-function 0, the data, reply as long as the request", kEcho, "05 08 00 00 12 34",
         8},
        {"echo of 125 words fills a 256-byte frame",
         {247, 0x08, 0, 0, QByteArray(250, '\x5A')},
         nullptr,
         256},
        {"report server id: no field, length from the reply's count", kServerId, "05 11", -1},
        {"identification, basic from object 0", kBasicId, "05 2B 0E 01 00", -1},
        {"identification, regular from object 3", {1, 0x2B, 2, 3, {}}, "01 2B 0E 02 03", -1},
        {"identification, one object 255", {9, 0x2B, 4, 255, {}}, "09 2B 0E 04 FF", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const rtu::WireRequest w = made(c.ask);
        const QByteArray frame = w.frame();
        if (c.bytes) EXPECT_EQ(hexOf(frame), hexOf(withCrc(hex(c.bytes))));
        EXPECT_EQ(hexOf(withCrc(frame.left(frame.size() - 2))), hexOf(frame));
        if (c.ask.function == 0x08) EXPECT_EQ(frame.size(), c.replyLength);
        EXPECT_EQ(rtu::deviceReplyLength(w), c.replyLength);
        EXPECT_TRUE(w.isDevice());
        EXPECT_FALSE(w.isRead());
    }
}

// The Modbus TCP frame carries the same PDU after its MBAP header.
TEST(DeviceFrames, TcpFrameCarriesTheSamePdu) {
    EXPECT_EQ(hexOf(made(kServerId).tcpFrame(7)), "00 07 00 00 00 02 05 11");
    EXPECT_EQ(hexOf(made(kBasicId).tcpFrame(0x0102)), "01 02 00 00 00 05 05 2b 0e 01 00");
    EXPECT_EQ(hexOf(made(kEcho).tcpFrame(1)), "00 01 00 00 00 06 05 08 00 00 12 34");
}

TEST(DeviceFrames, RequestsTheWireDoesNotCarryAreRefused) {
    const std::vector<std::pair<const char*, Ask>> cases = {
        {"broadcast", {0, 0x11, 0, 0, {}}},
        {"station 248", {248, 0x2B, 1, 0, {}}},
        {"station far out of range", {int64_t(1) << 40, 0x11, 0, 0, {}}},
        {"a read is not a device request", {1, 0x03, 0, 1, {}}},
        {"function 0x2C", {1, 0x2C, 1, 0, {}}},
        {"echo with another sub-function", {1, 0x08, 1, 0, hex("00 00")}},
        {"echo without data", {1, 0x08, 0, 0, {}}},
        {"echo of half a word", {1, 0x08, 0, 0, hex("12 34 56")}},
        {"echo one word too long", {1, 0x08, 0, 0, QByteArray(252, '\0')}},
        {"server id with data", {1, 0x11, 0, 0, hex("00")}},
        {"identification read code 0", {1, 0x2B, 0, 0, {}}},
        {"identification read code 5", {1, 0x2B, 5, 0, {}}},
        {"identification object 256", {1, 0x2B, 1, 256, {}}},
        {"identification object -1", {1, 0x2B, 4, -1, {}}},
        {"identification with data", {1, 0x2B, 1, 0, hex("00")}},
    };
    for (const auto& [what, a] : cases) {
        SCOPED_TRACE(what);
        rtu::WireRequest w;
        EXPECT_FALSE(
            rtu::WireRequest::makeDevice(a.station, a.function, a.code, a.objectId, a.data, w));
    }
    // The plain requests' maker takes none of them either.
    rtu::WireRequest w;
    for (uint8_t f : {uint8_t(0x08), uint8_t(0x11), uint8_t(0x2B)})
        EXPECT_FALSE(rtu::WireRequest::make(1, f, 0, 1, QByteArray(), w)) << int(f);
}

TEST(DeviceReplies, JudgedAgainstTheRequest) {
    const QByteArray echo = withCrc(hex("05 08 00 00 12 34"));
    const QByteArray serverId = withCrc(hex("05 11 05 B4 FF 4C 4D 42"));
    const QByteArray basic = idReply(1, 0x81, 0, 0, {"ACME", "X-1", "1.2"});
    QByteArray damaged = basic;
    damaged[8] = char(damaged[8] ^ 0x01);
    struct Case {
        const char* what;
        Ask ask;
        QByteArray reply;
        int result;
        int exceptionCode;
        const char* data;  // hex of DeviceAnswer::data, nullptr: empty
    };
    const std::vector<Case> cases = {
        {"echo as sent", kEcho, echo, 1, 0, "12 34"},
        {"echo with other data", kEcho, withCrc(hex("05 08 00 00 12 35")), 11, 0, nullptr},
        {"echo cut short", kEcho, withCrc(hex("05 08 00 00 12")), 71, 0, nullptr},
        {"echo of another station", kEcho, withCrc(hex("06 08 00 00 12 34")), 11, 0, nullptr},
        {"server id: the bytes after the count", kServerId, serverId, 1, 0, "b4 ff 4c 4d 42"},
        {"server id count one too many", kServerId, withCrc(hex("05 11 06 B4 FF 4C 4D 42")), 71, 0,
         nullptr},
        {"server id with no byte", kServerId, withCrc(hex("05 11 00")), 71, 0, nullptr},
        {"illegal function", kServerId, withCrc(hex("05 91 01")), 71, 1, nullptr},
        {"exception of another function", kServerId, withCrc(hex("05 83 01")), 11, 0, nullptr},
        {"exception one byte long", kBasicId, withCrc(hex("05 AB 02 00")), 71, 0, nullptr},
        {"identification: the objects as they came", kBasicId, basic, 1, 0,
         "00 04 41 43 4d 45 01 03 58 2d 31 02 03 31 2e 32"},
        {"identification with a damaged byte", kBasicId, damaged, 11, 0, nullptr},
        {"identification of another read code", kBasicId, idReply(2, 0x82, 0, 0, {"A"}), 11, 0,
         nullptr},
        {"identification of another MEI type", kBasicId, withCrc(hex("05 2B 0D 01 81 00 00 00")),
         11, 0, nullptr},
        {"more follows neither 0 nor FF", kBasicId, idReply(1, 0x81, 0x01, 1, {"A"}), 11, 0,
         nullptr},
        {"one object may not say more follows", kOneObject, idReply(4, 0x81, 0xFF, 3, {"A"}), 11, 0,
         nullptr},
        {"an object runs past the reply", kBasicId,
         withCrc(hex("05 2B 0E 01 81 00 00 01 00 05 41 42")), 71, 0, nullptr},
        {"one object fewer than counted", kBasicId, idReply(1, 0x81, 0, 0, {"A", "B"}, 3), 71, 0,
         nullptr},
        {"bytes beyond the counted objects", kBasicId, idReply(1, 0x81, 0, 0, {"A", "B"}, 1), 71, 0,
         nullptr},
        {"header cut", kBasicId, withCrc(hex("05 2B 0E 01 81")), 71, 0, nullptr},
        {"nothing received", kBasicId, QByteArray(), 41, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const rtu::DeviceAnswer a = rtu::judgeDeviceReply(made(c.ask), c.reply, c.reply.size());
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.exceptionCode, c.exceptionCode);
        EXPECT_EQ(hexOf(a.data), c.data ? std::string(c.data) : std::string());
    }
}

TEST(DeviceReplies, IdentificationHeaderGoesToItsFields) {
    const QByteArray reply = idReply(2, 0x82, 0xFF, 5, {"ACME", "X-1", "1.2", "u", "p"});
    const rtu::DeviceAnswer a =
        rtu::judgeDeviceReply(made({5, 0x2B, 2, 0, {}}), reply, reply.size());
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.conformity, 0x82);
    EXPECT_EQ(a.moreFollows, 0xFF);
    EXPECT_EQ(a.nextObjectId, 5);
    EXPECT_EQ(a.objectCount, 5);
}

TEST(DeviceReplies, LengthBeyondTheBytesReadsNothingOutside) {
    const QByteArray serverId = withCrc(hex("05 11 02 B4 FF"));
    for (int32_t length : {-1, 1, 3, int32_t(serverId.size()) + 1, 1 << 30}) {
        const rtu::DeviceAnswer a = rtu::judgeDeviceReply(made(kServerId), serverId, length);
        EXPECT_NE(a.result, 1) << length;
        EXPECT_TRUE(a.data.isEmpty()) << length;
    }
}
