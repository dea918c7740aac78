// Request encoding: the CRC, Modbus RTU read and write frames and the
// encapsulated frames, byte for byte, with the reply bookkeeping they carry.
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

using namespace rtutest;

namespace {

// Comparing frames as spaced hex text lets a failed EXPECT_EQ print both byte strings readably, so
// the differing byte can be found by eye.
std::string hexOf(const QByteArray& b) {
    return b.toHex(' ').toStdString();
}

// The length goes to the CRC as 16 bits, so this holds for arrays up to 65535 bytes; the longest
// one used here has 300.
uint16_t crcOf(const QByteArray& b) {
    return rtu::crc16Modbus(reinterpret_cast<const uint8_t*>(b.constData()), uint16_t(b.size()));
}

// The same bytes with the encapsulated check sum appended.
QByteArray withSum(QByteArray b) {
    int sum = 0;
    for (char c : b) sum += uint8_t(c);
    // Only the low byte of the sum is appended. The 21-byte read header of the encapsulated tests
    // adds up as 0x16 + 1 + 5 + 0x64 + 0x0A = 0x8A, which is its last byte on the wire.
    b.append(char(sum & 0xFF));
    return b;
}

// Unlike makeVar, the station has no default here, so each row of the tables below has to state
// it.
PlcVar var(int kind, int address, int length, int station, QByteArray data = QByteArray()) {
    return makeVar(kind, address, length, station, data);
}

// Compares field by field with EXPECT, so one run reports every field that differs. A field added
// to PlcVar needs its own line here, or a builder that drops it goes unnoticed.
void expectSameVar(const PlcVar& got, const PlcVar& want) {
    EXPECT_EQ(got.requesterId, want.requesterId);
    EXPECT_EQ(got.jobId, want.jobId);
    EXPECT_EQ(got.direction, want.direction);
    EXPECT_EQ(got.framing, want.framing);
    EXPECT_EQ(got.origin, want.origin);
    EXPECT_EQ(got.result, want.result);
    EXPECT_EQ(got.name.toStdString(), want.name.toStdString());
    EXPECT_EQ(got.addressText.toStdString(), want.addressText.toStdString());
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.address, want.address);
    EXPECT_EQ(got.station, want.station);
    EXPECT_EQ(got.length, want.length);
    EXPECT_EQ(got.rmwStep, want.rmwStep);
    EXPECT_EQ(got.reserved52, want.reserved52);
    EXPECT_EQ(hexOf(got.data), hexOf(want.data));
}

// The record with `n` data bytes 7, 8, 9, ...
PlcVar withData(PlcVar v, int n) {
    // The byte count is independent of v.length, so a case can pair a length with data that does
    // not fit it, such as 236 bytes for 117 registers, whose values take 234.
    v.data.clear();
    for (int i = 0; i < n; ++i) v.data.append(char(i + 7));
    return v;
}

// A port record whose frame counters show whether a builder touched them.
ComInfo markedInfo() {
    ComInfo info;
    std::memset(&info, 0, sizeof info);
    // A builder that queues frames sets these to the number of frames and to 0. No case here
    // builds 7 frames, so finding 7 and 5 afterwards shows that a refused request left the record
    // untouched.
    info.framesExpected = 7;
    info.framesAnswered = 5;
    return info;
}

using Builder = void (*)(const PlcVar&, QList<ComFrame>&, ComInfo&);

}  // namespace

// Test names in this group say what is broken when the test fails, not what is expected to hold.
TEST(Crc16Modbus, WrongPolynomialInitOrByteOrder) {
    // 0x4B37 is the published check value of CRC-16/MODBUS for these nine digits, so it is
    // independent of the driver's own tables.
    EXPECT_EQ(crcOf(QByteArray("123456789")), 0x4B37);
    const uint8_t none = 0;
    // With no input the CRC is still its initial value. The pointer refers to a real byte even
    // though the length is 0.
    EXPECT_EQ(rtu::crc16Modbus(&none, 0), 0xFFFF);
    // This checks the helper as well: the CRC 0x0A84 has to be appended as 84 0A, low byte first.
    // Most expected frames below are built with it.
    EXPECT_EQ(hexOf(withCrc(hex("010300000001"))), hexOf(hex("01 03 00 00 00 01 84 0A")));
}

// The table-driven CRC, many bytes a step, against the shift of one bit at a
// time, for every length up to past a full read reply and every start offset
// of a step.
TEST(Crc16Modbus, TablesAgreeWithBitwiseShiftAtEveryLength) {
    QByteArray bytes(300, '\0');
    // The product alone repeats every 256 bytes; the XOR with i >> 3 breaks that period. Byte 0 is
    // 13 while byte 256 is 13 ^ 32 = 45, so a step that reads from the wrong block changes the
    // result.
    for (int i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 167 + 13) ^ (i >> 3));
    // The upper bound is included, so the prefixes run from the empty one to all 300 bytes and
    // leave each possible remainder after the last full step.
    for (int n = 0; n <= bytes.size(); ++n) {
        uint16_t crc = 0xFFFF;
        for (int i = 0; i < n; ++i) {
            crc ^= uint8_t(bytes.at(i));
            // This is the reference calculation: bits leave at the low end, which is why the
            // polynomial 0x8005 appears in its bit-reversed form 0xA001.
            for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : crc >> 1;
        }
        // ASSERT stops at the first mismatch, so the length printed is the shortest one for which
        // the two calculations differ.
        ASSERT_EQ(crcOf(bytes.left(n)), crc) << n << " bytes";
    }
}

TEST(ReadFrames, WrongFunctionCodeFieldWidthOrReplySize) {
    struct Case {
        const char* fault;
        // For kinds 0 and 1 the record's length counts bytes of eight bits, for the others
        // registers. So var(0, 16, 2, 1) asks for 16 bits, quantity 00 10 on the wire. In a read
        // the address of kinds 2 and 3 is a register number.
        PlcVar var;
        QByteArray bytes;
        // A reply is station, function, byte count, data and two CRC bytes, so its length is the
        // data plus 5. The largest bit read returns 2000 / 8 = 250 data bytes and thus 255 in all.
        int replyLength;
        int dataLength;
    };
    // The limit rows also end exactly at the last item: 65536 - 2000 = 0xF830 and 65536 - 125 =
    // 0xFF83. An off-by-one in the range check would refuse them.
    const std::vector<Case> cases = {
        {"coils: 8 bits per length byte", var(0, 16, 2, 1), hex("01 01 00 10 00 10 3C 03"), 7, 2},
        {"pairs count registers, not values", var(6, 0, 2, 1), hex("01 04 00 00 00 02 71 CB"), 9,
         4},
        {"discrete inputs use FC 2", var(1, 0, 1, 1), withCrc(hex("01 02 00 00 00 08")), 6, 1},
        {"input register bits use FC 4", var(2, 0, 1, 1), withCrc(hex("01 04 00 00 00 01")), 7, 2},
        {"holding register bits use FC 3", var(3, 0, 1, 1), withCrc(hex("01 03 00 00 00 01")), 7,
         2},
        {"input registers use FC 4", var(4, 0, 1, 1), withCrc(hex("01 04 00 00 00 01")), 7, 2},
        {"holding pairs use FC 3", var(7, 0, 2, 1), withCrc(hex("01 03 00 00 00 02")), 9, 4},
        {"the most bits one read carries", var(0, 65536 - 2000, 250, 247),
         withCrc(hex("F7 01 F8 30 07 D0")), 255, 250},
        {"the most registers one read carries", var(5, 65536 - 125, 125, 1),
         withCrc(hex("01 03 FF 83 00 7D")), 255, 250},
        {"the last register", var(4, 65535, 1, 1), withCrc(hex("01 04 FF FF 00 01")), 7, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        rtu::buildReadRequest(c.var, pending, info);
        // ASSERT rather than EXPECT, because first() on an empty list is not allowed.
        ASSERT_EQ(pending.size(), 1);
        const ComFrame& f = pending.first();
        EXPECT_EQ(hexOf(f.bytes), hexOf(c.bytes));
        // A read request has the same size for every kind: station, function, two address bytes,
        // two quantity bytes and the CRC.
        EXPECT_EQ(f.sendLength, 8);
        EXPECT_EQ(f.replyLength, c.replyLength);
        // Data starts behind the station, function and byte count of the reply.
        EXPECT_EQ(f.dataOffset, 3);
        EXPECT_EQ(f.dataLength, c.dataLength);
        EXPECT_EQ(info.framesExpected, 1);
        EXPECT_EQ(info.framesAnswered, 0);
    }
}

// Nobody answers a read at the broadcast address, whatever the wire byte comes from.
TEST(ReadFrames, BroadcastReadAppendsOrCountsSomething) {
    // 256 and -256 have a zero low byte, so a builder that cut the station to its wire byte before
    // checking it would address station 0.
    for (int station : {0, 256, -256}) {
        SCOPED_TRACE(station);
        for (int kind : {0, 1, 2, 3, 4, 5, 6, 7}) {
            QList<ComFrame> pending;
            ComInfo info = markedInfo();
            rtu::buildReadRequest(var(kind, 0, 1, station), pending, info);
            EXPECT_TRUE(pending.isEmpty()) << kind;
            EXPECT_EQ(info.framesExpected, 7);
            EXPECT_EQ(info.framesAnswered, 5);
        }
    }
}

TEST(ReadFrames, UnknownKindAppendsOrCountsSomething) {
    // 8 and -1 are the nearest values outside the range 0 to 7. The encapsulated read builder
    // differs here: it accepts kind 9, as a later test shows.
    for (int kind : {8, -1, 100}) {
        SCOPED_TRACE(kind);
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        rtu::buildReadRequest(var(kind, 0, 1, 1), pending, info);
        EXPECT_TRUE(pending.isEmpty());
        EXPECT_EQ(info.framesExpected, 7);
        EXPECT_EQ(info.framesAnswered, 5);
    }
}

TEST(Frames, VarCopyLosesFieldsTextsOrData) {
    // One record has to suit all four builders. Kind 5 can be read and written, and two registers
    // with four data bytes fit a single frame, so each builder queues exactly one.
    PlcVar v = var(5, 100, 2, 1, hex("01 00 02 00"));
    v.requesterId = 3;
    v.jobId = 4;
    v.direction = 1;
    v.framing = 1;
    v.origin = 2;
    v.result = 9;
    v.name = QStringLiteral("Tank level");
    v.addressText = QStringLiteral("100");
    // Neither reading nor plain writing may alter this field; only the read step of a holding bit
    // write sets it, to -1.
    v.rmwStep = 6;
    v.reserved52 = 8;
    const struct {
        const char* builder;
        Builder build;
    } builders[] = {
        {"read", rtu::buildReadRequest},
        {"write", rtu::buildWriteRequest},
        {"encapsulated read", rtu::buildEncapsulatedReadRequest},
        {"encapsulated write", rtu::buildEncapsulatedWriteRequest},
    };
    for (const auto& b : builders) {
        SCOPED_TRACE(b.builder);
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        b.build(v, pending, info);
        ASSERT_EQ(pending.size(), 1);
        // The read builders are given direction 1 as well and have to copy it as it stands: which
        // builder is called decides the frame, not this field.
        expectSameVar(pending.first().var, v);
    }
}

TEST(WriteFrames, WrongBytesCountOrByteOrder) {
    QByteArray values256;
    QByteArray wire256;
    for (int k = 0; k < 128; ++k) {
        // Host data holds each register low byte first and the wire wants it high byte first, so
        // the pair 00 01 in values256 becomes 01 00 in wire256. Both hold 128 registers, five more
        // than one frame carries; the row that uses them checks that the surplus is ignored.
        values256.append(char(2 * k)).append(char(2 * k + 1));
        wire256.append(char(2 * k + 1)).append(char(2 * k));
    }
    struct Case {
        const char* fault;
        PlcVar var;
        QByteArray bytes;
    };
    // Length 1 selects FC 6 and a longer register write FC 16. They treat missing bytes
    // differently: FC 6 with the single byte 34 sends 00 34, while FC 16 sends a value it has only
    // in part as zero. So 01 00 02 for three registers gives 00 01 00 00 00 00. For kind 7 the
    // unit is a whole pair: a fifth byte 01 is dropped, and so are AA BB behind a complete pair
    // when the length is odd.
    const std::vector<Case> cases = {
        {"coil ON is FF 00", var(0, 0xAC, 1, 1, bytes({1})), withCrc(hex("01 05 00 AC FF 00"))},
        {"only 1 means ON", var(0, 0xAC, 1, 1, bytes({2})), withCrc(hex("01 05 00 AC 00 00"))},
        {"empty coil data is OFF", var(0, 0xAC, 1, 1), withCrc(hex("01 05 00 AC 00 00"))},
        {"coil length 5 still one FC 5", var(0, 0xAC, 5, 1, bytes({1, 0, 1, 0, 1})),
         withCrc(hex("01 05 00 AC FF 00"))},
        {"FC 6 sends high byte first", var(5, 0x0110, 1, 1, hex("34 12")),
         withCrc(hex("01 06 01 10 12 34"))},
        {"kind 7 length 1 sends the low half", var(7, 0x10, 1, 1, hex("78 56 34 12")),
         withCrc(hex("01 06 00 10 56 78"))},
        {"FC 16 kind 5", var(5, 0x10, 2, 1, hex("01 00 02 00")),
         withCrc(hex("01 10 00 10 00 02 04 00 01 00 02"))},
        {"FC 16 kind 7 high register first", var(7, 0x10, 2, 1, hex("78 56 34 12")),
         withCrc(hex("01 10 00 10 00 02 04 12 34 56 78"))},
        {"FC 16 of the most registers one frame carries", var(5, 0x10, 123, 1, values256),
         withCrc(hex("01 10 00 10 00 7B F6") + wire256.left(246))},
        {"FC 16 kind 7 of 122 registers", var(7, 0x10, 122, 1, QByteArray(244, '\x11')),
         withCrc(hex("01 10 00 10 00 7A F4") + QByteArray(244, '\x11'))},
        {"the last station", var(5, 0x10, 1, 247, hex("01 00")), withCrc(hex("F7 06 00 10 00 01"))},
        {"the last register", var(5, 65535, 1, 1, hex("01 00")), withCrc(hex("01 06 FF FF 00 01"))},
        {"the last coil", var(0, 65535, 1, 1, bytes({1})), withCrc(hex("01 05 FF FF FF 00"))},
        // Value bytes that data does not cover go out as zero.
        {"FC 6 without data", var(5, 0x10, 1, 1), withCrc(hex("01 06 00 10 00 00"))},
        {"FC 6 with one data byte", var(5, 0x10, 1, 1, hex("34")),
         withCrc(hex("01 06 00 10 00 34"))},
        {"FC 16 kind 5 short data", var(5, 0x10, 3, 1, hex("01 00 02")),
         withCrc(hex("01 10 00 10 00 03 06 00 01 00 00 00 00"))},
        {"FC 16 kind 7 odd last register", var(7, 0x10, 3, 1, hex("78 56 34 12 AA BB")),
         withCrc(hex("01 10 00 10 00 03 06 12 34 56 78 00 00"))},
        {"FC 16 kind 7 partial value", var(7, 0x10, 4, 1, hex("78 56 34 12 01")),
         withCrc(hex("01 10 00 10 00 04 08 12 34 56 78 00 00 00 00"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        rtu::buildWriteRequest(c.var, pending, info);
        ASSERT_EQ(pending.size(), 1);
        const ComFrame& f = pending.first();
        EXPECT_EQ(hexOf(f.bytes), hexOf(c.bytes));
        EXPECT_EQ(f.sendLength, c.bytes.size());
        // FC 5 and 6 are answered with an echo of the request, and FC 16 with its address and
        // quantity; each of these replies has 8 bytes.
        EXPECT_EQ(f.replyLength, 8);
        // A write reply brings no values to store, hence offset and length 0.
        EXPECT_EQ(f.dataOffset, 0);
        EXPECT_EQ(f.dataLength, 0);
        EXPECT_EQ(info.framesExpected, 1);
        EXPECT_EQ(info.framesAnswered, 0);
    }
}

// A longer write goes out as several FC 16 frames of one request: each
// frame's address, quantity and values follow on from the one before.
TEST(WriteFrames, LongRegisterWriteSplitWrongly) {
    QByteArray values;
    // Adding i / 256 keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256 is
    // 1. A later frame filled from the wrong place in the data therefore differs.
    for (int i = 0; i < 2 * 300; ++i) values.append(char(i * 7 + i / 256));
    // Here firstRegister counts from the start of the written values, not from the PLC address;
    // the second frame of a write at 100 is wire(123, ...) but goes to address 223.
    const auto wire = [&](int firstRegister, int count) {
        QByteArray w;
        for (int r = firstRegister; r < firstRegister + count; ++r)
            w.append(values.at(2 * r + 1)).append(values.at(2 * r));
        return w;
    };
    // Pairs travel high register first; a pair is never cut by a frame end.
    const auto wirePairs = [&](int firstRegister, int count) {
        QByteArray w;
        // The condition r + 1 keeps a lone last register out of the loop, so wirePairs(122, 1)
        // yields just the two zero bytes added below. Running j from 3 down to 0 reverses the four
        // bytes of a value: 78 56 34 12 becomes 12 34 56 78.
        for (int r = firstRegister; r + 1 < firstRegister + count; r += 2)
            for (int j = 3; j >= 0; --j) w.append(values.at(2 * r + j));
        if (count % 2) w.append(2, '\0');  // an odd last register carries no value
        return w;
    };
    const auto fc16 = [](int address, int count, const QByteArray& registers) {
        // Station 1 and function 16 are fixed, so every case in this test has to use station 1.
        QByteArray b = hex("01 10");
        b.append(char(address >> 8)).append(char(address & 0xFF));
        // The byte count is a single byte; the largest frame puts 2 * 123 = 246 in it.
        b.append(char(count >> 8)).append(char(count & 0xFF)).append(char(2 * count));
        return withCrc(b + registers);
    };
    struct Case {
        const char* fault;
        PlcVar var;
        std::vector<QByteArray> frames;
    };
    // A frame holds 123 registers, but only 122 when they form pairs, since 123 would cut one. So
    // 300 registers split into 123 + 123 + 54 at 100, 223 and 346, and 250 registers of kind 7
    // into 122 + 122 + 6. In the short data row 250 bytes cover 125 registers: the second frame
    // starts at register 123, carries two real values and then five zero ones.
    const std::vector<Case> cases = {
        {"124 registers",
         var(5, 100, 124, 1, values),
         {fc16(100, 123, wire(0, 123)), fc16(223, 1, wire(123, 1))}},
        {"300 registers",
         var(5, 100, 300, 1, values),
         {fc16(100, 123, wire(0, 123)), fc16(223, 123, wire(123, 123)),
          fc16(346, 54, wire(246, 54))}},
        {"kind 7, 123 registers",
         var(7, 100, 123, 1, values),
         {fc16(100, 122, wirePairs(0, 122)), fc16(222, 1, wirePairs(122, 1))}},
        {"kind 7, 250 registers",
         var(7, 100, 250, 1, values),
         {fc16(100, 122, wirePairs(0, 122)), fc16(222, 122, wirePairs(122, 122)),
          fc16(344, 6, wirePairs(244, 6))}},
        {"values short of the length go out as zero",
         var(5, 100, 130, 1, values.left(250)),
         {fc16(100, 123, wire(0, 123)), fc16(223, 7, wire(123, 2) + QByteArray(10, '\0'))}},
        {"up to the last register",
         var(5, 65536 - 124, 124, 1, values),
         {fc16(65536 - 124, 123, wire(0, 123)), fc16(65535, 1, wire(123, 1))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        rtu::buildWriteRequest(c.var, pending, info);
        ASSERT_EQ(pending.size(), int(c.frames.size()));
        EXPECT_EQ(info.framesExpected, int(c.frames.size()));
        EXPECT_EQ(info.framesAnswered, 0);
        // Follows the records through the list: each must start where the one before ended, and
        // the last must end where the request ends. A gap, an overlap or a lost tail breaks one of
        // the two checks.
        int32_t next = c.var.address;
        for (int i = 0; i < pending.size(); ++i) {
            const ComFrame& f = pending.at(i);
            EXPECT_EQ(hexOf(f.bytes), hexOf(c.frames[size_t(i)])) << "frame " << i;
            EXPECT_EQ(f.sendLength, f.bytes.size());
            EXPECT_EQ(f.replyLength, 8);
            EXPECT_EQ(f.var.address, next);
            next += f.var.length;
        }
        EXPECT_EQ(next, c.var.address + c.var.length);
    }
}

// Reads longer than one request may carry go out as several frames of one
// request, each within the protocol's limits and following on from the one
// before; a pair is never cut.
TEST(ReadFrames, LongReadSplitWrongly) {
    struct Case {
        const char* fault;
        PlcVar var;
        std::vector<std::pair<int, int>> parts;  // address and length of each frame's record
        std::vector<QByteArray> frames;
    };
    // Bit addresses advance by eight for each unit of length: 250 bytes from address 8 cover 2000
    // bits, so the next frame starts at 2008 (07 D8) and asks for the last 8 bits. Registers split
    // at 125, pairs at 124 because 125 is odd: 250 becomes 124 + 124 + 2.
    const std::vector<Case> cases = {
        {"bits: 2000 per frame",
         var(0, 8, 251, 1),
         {{8, 250}, {2008, 1}},
         {withCrc(hex("01 01 00 08 07 D0")), withCrc(hex("01 01 07 D8 00 08"))}},
        {"registers: 125 per frame",
         var(4, 100, 251, 1),
         {{100, 125}, {225, 125}, {350, 1}},
         {withCrc(hex("01 04 00 64 00 7D")), withCrc(hex("01 04 00 E1 00 7D")),
          withCrc(hex("01 04 01 5E 00 01"))}},
        {"pairs: 124 per frame",
         var(7, 0, 250, 1),
         {{0, 124}, {124, 124}, {248, 2}},
         {withCrc(hex("01 03 00 00 00 7C")), withCrc(hex("01 03 00 7C 00 7C")),
          withCrc(hex("01 03 00 F8 00 02"))}},
        {"up to the last register",
         var(3, 65536 - 126, 126, 1),
         {{65536 - 126, 125}, {65535, 1}},
         {withCrc(hex("01 03 FF 82 00 7D")), withCrc(hex("01 03 FF FF 00 01"))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        rtu::buildReadRequest(c.var, pending, info);
        ASSERT_EQ(pending.size(), int(c.frames.size()));
        EXPECT_EQ(info.framesExpected, int(c.frames.size()));
        EXPECT_EQ(info.framesAnswered, 0);
        for (int i = 0; i < pending.size(); ++i) {
            const ComFrame& f = pending.at(i);
            EXPECT_EQ(hexOf(f.bytes), hexOf(c.frames[size_t(i)])) << "frame " << i;
            // The record in each frame has to describe that frame's part, not the whole request,
            // so that a reply can be matched to its own addresses.
            EXPECT_EQ(std::make_pair(f.var.address, f.var.length), c.parts[size_t(i)]);
            // One data byte per unit of length for the bit kinds, two per register otherwise; the
            // reply adds its five framing bytes.
            const int dataBytes = c.var.kind <= 1 ? f.var.length : 2 * f.var.length;
            EXPECT_EQ(f.dataLength, dataBytes);
            EXPECT_EQ(f.replyLength, dataBytes + 5);
        }
    }
}

// A request the wire cannot carry as asked builds no frame and leaves the
// port record's counters alone: nothing is cut to its field's width.
TEST(Frames, RequestOffTheWireBuildsSomething) {
    // The base record is valid by itself, so each write case built from it is refused for the one
    // thing that case changes.
    PlcVar write = var(5, 100, 2, 1, hex("01 00 02 00"));
    write.direction = 1;
    // Only these four fields change. The data stays at four bytes whatever the length, so cases
    // that depend on the amount of data go through withData.
    const auto writeAt = [&](int kind, int address, int length, int station) {
        PlcVar w = write;
        w.kind = kind;
        w.address = address;
        w.length = length;
        w.station = station;
        return w;
    };
    struct Case {
        const char* what;
        Builder build;
        PlcVar var;
    };
    // Several values would look valid once cut to their field: address 65546 becomes 10, station
    // 257 becomes 1, a length of 65537 becomes 1, and 8193 bytes are 65544 bits, which become 8.
    // The bit read at 65528 fails by its end, 65528 + 16 > 65536. In a holding bit write the
    // address counts bits, so 65536 * 16 is the first bit behind the last register.
    const std::vector<Case> cases = {
        {"read of no register", rtu::buildReadRequest, var(5, 0, 0, 1)},
        {"read of a negative length", rtu::buildReadRequest, var(0, 0, -1, 1)},
        {"read past the last register", rtu::buildReadRequest, var(5, 65535, 2, 1)},
        {"read at an address past 16 bits", rtu::buildReadRequest, var(5, 65546, 1, 1)},
        {"read at a negative address", rtu::buildReadRequest, var(5, -2, 1, 1)},
        {"bit read past the last coil", rtu::buildReadRequest, var(0, 65528, 2, 1)},
        {"bit read of 8193 bytes", rtu::buildReadRequest, var(0, 0, 8193, 1)},
        {"register read of 65537", rtu::buildReadRequest, var(5, 0, 65537, 1)},
        {"read at station 248", rtu::buildReadRequest, var(5, 0, 1, 248)},
        {"read at station 300", rtu::buildReadRequest, var(5, 0, 1, 300)},
        {"read at a negative station", rtu::buildReadRequest, var(5, 0, 1, -1)},
        {"write at station 257", rtu::buildWriteRequest, writeAt(5, 0x10, 1, 257)},
        {"coil write past 16 bits", rtu::buildWriteRequest, writeAt(0, 65540, 1, 1)},
        {"coil write at a negative address", rtu::buildWriteRequest, writeAt(0, -1, 1, 1)},
        {"register write past 16 bits", rtu::buildWriteRequest, writeAt(5, 65536, 1, 1)},
        {"register write running past the last register", rtu::buildWriteRequest,
         writeAt(5, 65535, 2, 1)},
        {"FC 16 of no register", rtu::buildWriteRequest, writeAt(5, 0x10, 0, 1)},
        {"FC 16 of a negative length", rtu::buildWriteRequest, writeAt(5, 0x10, -1, 1)},
        {"write larger than memory", rtu::buildWriteRequest, writeAt(5, 0, 70000, 1)},
        {"pair write past the last register", rtu::buildWriteRequest, writeAt(7, 65535, 2, 1)},
        {"register bit past the last register", rtu::buildWriteRequest,
         writeAt(3, 65536 * 16, 1, 1)},
        {"register bit at a negative address", rtu::buildWriteRequest, writeAt(3, -5, 1, 1)},
        {"encapsulated read at station 300", rtu::buildEncapsulatedReadRequest, var(5, 0, 1, 300)},
        {"encapsulated read past the last register", rtu::buildEncapsulatedReadRequest,
         var(5, 0x12345678, 1, 1)},
        {"encapsulated read of no register", rtu::buildEncapsulatedReadRequest, var(4, 0, 0, 1)},
        {"encapsulated write at station 248", rtu::buildEncapsulatedWriteRequest,
         writeAt(5, 0, 1, 248)},
        {"encapsulated write past the last register", rtu::buildEncapsulatedWriteRequest,
         writeAt(5, 65535, 2, 1)},
        {"encapsulated register bit past the last register", rtu::buildEncapsulatedWriteRequest,
         writeAt(3, 65536 * 16, 1, 1)},
        {"encapsulated write of no register", rtu::buildEncapsulatedWriteRequest,
         writeAt(5, 0x10, 0, 1)},
        {"encapsulated write of a negative length", rtu::buildEncapsulatedWriteRequest,
         writeAt(7, 0x10, -5, 1)},
        {"encapsulated coil write of no coil", rtu::buildEncapsulatedWriteRequest,
         writeAt(0, 0x10, 0, 1)},
        {"encapsulated write longer than its length field", rtu::buildEncapsulatedWriteRequest,
         writeAt(5, 0, 65536, 1)},
        {"encapsulated register bits longer than the length field",
         rtu::buildEncapsulatedWriteRequest, writeAt(2, 0, 65536, 1)},
        {"encapsulated write at a negative station", rtu::buildEncapsulatedWriteRequest,
         writeAt(5, 0x10, 1, -1)},
        {"encapsulated read of a negative kind", rtu::buildEncapsulatedReadRequest,
         var(-1, 100, 2, 1)},
        {"encapsulated read of a kind past 16 bits", rtu::buildEncapsulatedReadRequest,
         var(0x10009, 100, 2, 1)},
        {"encapsulated read of another kind longer than its length field",
         rtu::buildEncapsulatedReadRequest, var(9, 0, 0x10002, 1)},
        {"encapsulated read of another kind of a negative length",
         rtu::buildEncapsulatedReadRequest, var(9, 0, -1, 1)},
        {"encapsulated write of a negative kind", rtu::buildEncapsulatedWriteRequest,
         writeAt(-3, 0x10, 1, 1)},
        {"encapsulated write of another kind longer than its length field",
         rtu::buildEncapsulatedWriteRequest, writeAt(9, 0x10, 65536, 1)},
        {"encapsulated write of another kind larger than a frame",
         rtu::buildEncapsulatedWriteRequest, withData(writeAt(9, 0, 117, 1), 234)},
        {"encapsulated coil write larger than a frame", rtu::buildEncapsulatedWriteRequest,
         withData(writeAt(0, 0, 1, 1), 234)},
        {"encapsulated register write whose data is not its length",
         rtu::buildEncapsulatedWriteRequest, withData(writeAt(5, 0, 117, 1), 236)},
        {"encapsulated split write past the last register", rtu::buildEncapsulatedWriteRequest,
         withData(writeAt(5, 65500, 120, 1), 240)},
        {"encapsulated split write at station 248", rtu::buildEncapsulatedWriteRequest,
         withData(writeAt(5, 0, 120, 248), 240)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        c.build(c.var, pending, info);
        // Refusal is all or nothing: a split write that would run past the last register, such as
        // 120 registers from 65500, may not leave its first frame queued.
        EXPECT_TRUE(pending.isEmpty());
        EXPECT_EQ(info.framesExpected, 7);
        EXPECT_EQ(info.framesAnswered, 5);
    }
}

// Slaves carry out a write to station 0 without answering: the frame
// expects no reply.
TEST(WriteFrames, BroadcastWriteExpectsNoReply) {
    // The four writes cover FC 5, FC 6, FC 16 and a write of 130 registers that is split, so the
    // rule is checked on each frame of a request and not just the first.
    const std::vector<PlcVar> writes = {var(0, 5, 1, 0, bytes({1})), var(5, 5, 1, 0, hex("34 12")),
                                        var(7, 5, 2, 0, hex("78 56 34 12")),
                                        var(5, 5, 130, 0, QByteArray(260, '\2'))};
    for (const PlcVar& w : writes) {
        SCOPED_TRACE(w.kind);
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        rtu::buildWriteRequest(w, pending, info);
        ASSERT_FALSE(pending.isEmpty());
        for (const ComFrame& f : pending) {
            EXPECT_EQ(f.bytes.at(0), '\0');
            EXPECT_EQ(f.replyLength, 0);
        }
        // Broadcast frames still count as expected, although their reply length is 0; code that
        // works with framesExpected has to allow for this.
        EXPECT_EQ(info.framesExpected, pending.size());
    }
    // Encapsulated frames keep the gateway's reply.
    QList<ComFrame> pending;
    // A new list and record, since those of the loop above are local to each pass.
    ComInfo info = markedInfo();
    rtu::buildEncapsulatedWriteRequest(var(5, 5, 1, 0, hex("34 12")), pending, info);
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending.first().replyLength, 8);
}

TEST(WriteFrames, UnwritableKindAppendsOrCountsSomething) {
    // Kinds 1, 2, 4 and 6 are input areas, which Modbus has no function to write; 8 and -1 are no
    // kinds at all. This refusal belongs to the plain write builder: the encapsulated one accepts
    // kind 4, as the split test below shows.
    for (int kind : {1, 2, 4, 6, 8, -1}) {
        SCOPED_TRACE(kind);
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        rtu::buildWriteRequest(var(kind, 0, 1, 1, hex("01 00")), pending, info);
        EXPECT_TRUE(pending.isEmpty());
        EXPECT_EQ(info.framesExpected, 7);
        EXPECT_EQ(info.framesAnswered, 5);
    }
}

TEST(WriteFrames, HoldingBitPairWrongStepsOrCount) {
    // For a holding bit write the address counts bits: 35 is register 35 / 16 = 2, bit 35 % 16 =
    // 3. Both frames therefore name register 00 02.
    PlcVar v = var(3, 35, 1, 1, bytes({1}));
    v.direction = 1;
    v.name = QStringLiteral("Pump");
    QList<ComFrame> pending;
    ComInfo info = markedInfo();
    rtu::buildWriteRequest(v, pending, info);
    ASSERT_EQ(pending.size(), 2);
    EXPECT_EQ(info.framesExpected, 2);
    EXPECT_EQ(info.framesAnswered, 0);

    // The read has to come first in the list, because FC 6 replaces a whole register and the other
    // 15 bits must be known to be kept.
    const ComFrame& read = pending.at(0);
    EXPECT_EQ(hexOf(read.bytes), hexOf(withCrc(hex("01 03 00 02 00 01"))));
    EXPECT_EQ(read.sendLength, 8);
    EXPECT_EQ(read.replyLength, 7);
    EXPECT_EQ(read.dataOffset, 3);
    EXPECT_EQ(read.dataLength, 2);
    // The read step's record differs from the request in three fields only: it is a read, its
    // address is the register number instead of the bit number, and rmwStep is -1 to tell it from
    // an ordinary read.
    PlcVar readVar = v;
    readVar.direction = 0;
    readVar.address = 2;
    readVar.rmwStep = -1;
    expectSameVar(read.var, readVar);

    const ComFrame& write = pending.at(1);
    // The value bytes are pinned as 30 30. The frame is built before the read step has been
    // answered, so they cannot hold the merged register yet.
    EXPECT_EQ(hexOf(write.bytes), hexOf(withCrc(hex("01 06 00 02 30 30"))));
    EXPECT_EQ(write.sendLength, 8);
    EXPECT_EQ(write.replyLength, 8);
    EXPECT_EQ(write.dataOffset, 0);
    EXPECT_EQ(write.dataLength, 0);
    // The write step keeps the bit address 35 and the data, from which the bit number and its new
    // value can still be obtained after the read.
    expectSameVar(write.var, v);
}

// The read step asks for one register, so its reply is one register long
// whatever length the write names.
TEST(WriteFrames, HoldingBitReadStepExpectsOtherThanOneRegister) {
    // Lengths 0, -2 and 70000 make other register writes fail, yet here both frames are still
    // built, since this path addresses one register whatever the length says.
    for (int length : {1, 4, 0, -2, 70000}) {
        SCOPED_TRACE(length);
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        PlcVar v = var(3, 35, length, 1, bytes({1}));
        v.direction = 1;
        rtu::buildWriteRequest(v, pending, info);
        ASSERT_EQ(pending.size(), 2);
        EXPECT_EQ(hexOf(pending.at(0).bytes), hexOf(withCrc(hex("01 03 00 02 00 01"))));
        EXPECT_EQ(pending.at(0).replyLength, 7);
        EXPECT_EQ(pending.at(0).dataLength, 2);
    }
}

TEST(WriteFrames, HoldingBitPairSentToBroadcast) {
    // The list and the record are shared by both calls, so the counter checks at the end cover the
    // two together.
    QList<ComFrame> pending;
    ComInfo info = markedInfo();
    rtu::buildWriteRequest(var(3, 35, 1, 0, bytes({1})), pending, info);
    EXPECT_TRUE(pending.isEmpty());
    // 512 has a zero low byte, like station 0. The pair is refused where other broadcast writes
    // are sent, because nobody would answer its read step.
    rtu::buildWriteRequest(var(3, 35, 1, 512, bytes({1})), pending, info);
    EXPECT_TRUE(pending.isEmpty());
    EXPECT_EQ(info.framesExpected, 7);
    EXPECT_EQ(info.framesAnswered, 5);
}

TEST(EncapsulatedFrames, WrongHeaderLengthByteChecksumOrReplySize) {
    PlcVar read = var(5, 100, 10, 1);
    // A kind outside 0..7 goes out as it is, its fields as wide as the header's.
    PlcVar wide = var(9, 0x12345678, 0xFFFF, 1);
    // Distinct values in the remaining header fields show the position and width of each:
    // requesterId -1 goes out as the single byte FF, rmwStep as four bytes FF and reserved52 as 01
    // 02 03 04.
    wide.requesterId = -1;
    wide.origin = 2;
    wide.rmwStep = -1;
    wide.reserved52 = 0x01020304;
    // 116 registers are the most one frame takes: 21 header bytes, 232 data bytes and the check
    // sum make 254 (FE). One more register would make 256, which the length byte cannot hold.
    PlcVar write116 = withData(var(5, 100, 116, 1), 232);
    write116.direction = 1;
    // Encapsulated, a holding bit needs no read step: one frame carries the bit address 35 (00 00
    // 00 23) and the data byte. That is why station 0 is accepted here but refused for the plain
    // pair.
    PlcVar bitWrite = var(3, 35, 1, 0, bytes({1}));
    bitWrite.direction = 1;
    PlcVar write2 = var(5, 100, 1, 1, hex("34 12"));
    write2.direction = 1;

    // The header these rows spell out is, by byte: 0 frame size, 1 requesterId, 2 direction, 3
    // origin, 4 station, 5 and 6 kind, 7 to 10 address, 11 and 12 length, 13 to 16 rmwStep, 17 to
    // 20 reserved52. Numbers go high byte first; the data and a one-byte sum follow.
    struct Case {
        const char* fault;
        Builder build;
        PlcVar var;
        QByteArray bytes;  // empty: only the bookkeeping is checked
        int replyLength;
        int dataLength;
    };
    // The reply size must not be worked out in 16 bits: 0xFFFF registers give 131070 data bytes
    // and a reply of 131075. In write2 the data stays in stored order, 34 12, where FC 6 would
    // send 12 34.
    const std::vector<Case> cases = {
        {"read header and checksum", rtu::buildEncapsulatedReadRequest, read,
         hex("16 00 00 00 01 00 05 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 8A"), 25, 20},
        {"kind 1 reads bytes", rtu::buildEncapsulatedReadRequest, var(1, 100, 2, 1), {}, 7, 2},
        {"kind 0 reads bytes", rtu::buildEncapsulatedReadRequest, var(0, 100, 2, 1), {}, 7, 2},
        {"kind above 7 reads registers",
         rtu::buildEncapsulatedReadRequest,
         var(9, 100, 2, 1),
         {},
         9,
         4},
        {"other kind's fields whole, reply from full length", rtu::buildEncapsulatedReadRequest,
         wide, withSum(hex("16 FF 00 02 01 00 09 12 34 56 78 FF FF FF FF FF FF 01 02 03 04")),
         131075, 131070},
        {"write carries data in stored order", rtu::buildEncapsulatedWriteRequest, write2,
         hex("18 00 01 00 01 00 05 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 CA"), 8, 0},
        {"empty write", rtu::buildEncapsulatedWriteRequest, var(5, 100, 1, 1),
         withSum(hex("16 00 00 00 01 00 05 00 00 00 64 00 01 00 00 00 00 00 00 00 00")), 8, 0},
        {"longest write in one frame", rtu::buildEncapsulatedWriteRequest, write116,
         withSum(hex("FE 00 01 00 01 00 05 00 00 00 64 00 74 00 00 00 00 00 00 00 00") +
                 write116.data),
         8, 0},
        {"holding bit at station 0 is one frame", rtu::buildEncapsulatedWriteRequest, bitWrite,
         withSum(hex("17 00 01 00 00 00 03 00 00 00 23 00 01 00 00 00 00 00 00 00 00 01")), 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        c.build(c.var, pending, info);
        ASSERT_EQ(pending.size(), 1);
        const ComFrame& f = pending.first();
        if (!c.bytes.isEmpty()) EXPECT_EQ(hexOf(f.bytes), hexOf(c.bytes));
        // The builder itself tells which expectations apply, so the rows need no separate read or
        // write flag.
        const bool write = c.build == rtu::buildEncapsulatedWriteRequest;
        EXPECT_EQ(f.sendLength, f.bytes.size());
        // 22 is the 21-byte header plus the check sum; only a write adds its data to that.
        EXPECT_EQ(f.sendLength, 22 + (write ? c.var.data.size() : 0));
        EXPECT_EQ(f.replyLength, c.replyLength);
        EXPECT_EQ(f.dataOffset, write ? 0 : 3);
        EXPECT_EQ(f.dataLength, c.dataLength);
        EXPECT_EQ(info.framesExpected, 1);
        EXPECT_EQ(info.framesAnswered, 0);
    }
}

// A register write longer than one frame carries goes out as several frames
// of one request, each within its length byte, each header naming its part,
// pairs never cut.
TEST(EncapsulatedFrames, LongWriteSplitsIntoFramesOfItsParts) {
    struct Case {
        int kind, address, length;
        std::vector<std::pair<int, int>> parts;  // address, length
    };
    // 116 is even, so registers and pairs split at the same place. 123 registers, which fit one FC
    // 16 frame, need two here: 116 + 7. The row at 65236 ends exactly at the last register, 65236
    // + 300 = 65536.
    const std::vector<Case> cases = {
        {5, 100, 117, {{100, 116}, {216, 1}}},
        {5, 0, 123, {{0, 116}, {116, 7}}},
        {5, 65236, 300, {{65236, 116}, {65352, 116}, {65468, 68}}},
        {7, 10, 122, {{10, 116}, {126, 6}}},
        {4, 0, 233, {{0, 116}, {116, 116}, {232, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The data is made exactly two bytes per register; a split write whose data does not match
        // its length is refused.
        PlcVar w = withData(var(c.kind, c.address, c.length, 3), 2 * c.length);
        w.direction = 1;
        w.requesterId = 4;
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        rtu::buildEncapsulatedWriteRequest(w, pending, info);
        ASSERT_EQ(pending.size(), int(c.parts.size()));
        EXPECT_EQ(info.framesExpected, pending.size());
        EXPECT_EQ(info.framesAnswered, 0);
        QByteArray carried;
        for (int k = 0; k < pending.size(); ++k) {
            SCOPED_TRACE(k);
            const ComFrame& f = pending.at(k);
            const auto* b = reinterpret_cast<const uint8_t*>(f.bytes.constData());
            const int address = c.parts[k].first, length = c.parts[k].second;
            // Checked before the length byte is compared: a size above 255 could not be
            // represented in b[0].
            ASSERT_LE(f.bytes.size(), 255);
            EXPECT_EQ(b[0], f.bytes.size());
            // Only bytes that vary with the case or the part are filled in below. The fixed ones
            // are requesterId 4, direction 1 and station 3; address bytes 7 and 8 stay zero
            // because these addresses fit 16 bits.
            QByteArray header = hex("00 04 01 00 03 00 00 00 00 00 00 00 00") + QByteArray(8, '\0');
            header[0] = char(f.bytes.size());
            header[6] = char(c.kind);
            header[9] = char(address >> 8);
            header[10] = char(address);
            header[11] = char(length >> 8);
            header[12] = char(length);
            EXPECT_EQ(hexOf(f.bytes.left(21)), hexOf(header));
            // Rebuilds the frame from all but its last byte, so the sum must cover this part's own
            // header and data.
            EXPECT_EQ(hexOf(f.bytes), hexOf(withSum(f.bytes.left(f.bytes.size() - 1))));
            const QByteArray data = f.bytes.mid(21, f.bytes.size() - 22);
            EXPECT_EQ(data.size(), 2 * length);
            EXPECT_EQ(f.var.address, address);
            EXPECT_EQ(f.var.length, length);
            // Each record holds just its own slice of the data, matching its address and length,
            // and not the whole request's.
            EXPECT_EQ(hexOf(f.var.data), hexOf(data));
            EXPECT_EQ(f.replyLength, 8);
            EXPECT_EQ(f.sendLength, f.bytes.size());
            carried += data;
        }
        // Joined in list order, the slices must give back the original data, which rules out lost,
        // repeated or reordered bytes between frames.
        EXPECT_EQ(hexOf(carried), hexOf(w.data));
    }
}
