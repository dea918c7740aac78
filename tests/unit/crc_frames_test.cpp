// Request encoding: the CRC, Modbus RTU read and write frames and the
// encapsulated frames, byte for byte, with the reply bookkeeping they carry.
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

using namespace rtutest;

namespace {

std::string hexOf(const QByteArray& b) {
    return b.toHex(' ').toStdString();
}

uint16_t crcOf(const QByteArray& b) {
    return rtu::crc16Modbus(reinterpret_cast<const uint8_t*>(b.constData()), uint16_t(b.size()));
}

// The same bytes with the encapsulated check sum appended.
QByteArray withSum(QByteArray b) {
    int sum = 0;
    for (char c : b) sum += uint8_t(c);
    b.append(char(sum & 0xFF));
    return b;
}

PlcVar var(int kind, int address, int length, int station, QByteArray data = QByteArray()) {
    return makeVar(kind, address, length, station, data);
}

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

// A port record whose frame counters show whether a builder touched them.
ComInfo markedInfo() {
    ComInfo info;
    std::memset(&info, 0, sizeof info);
    info.framesExpected = 7;
    info.framesAnswered = 5;
    return info;
}

using Builder = void (*)(const PlcVar&, QList<ComFrame>&, ComInfo&);

}  // namespace

TEST(Crc16Modbus, WrongPolynomialInitOrByteOrder) {
    EXPECT_EQ(crcOf(QByteArray("123456789")), 0x4B37);
    const uint8_t none = 0;
    EXPECT_EQ(rtu::crc16Modbus(&none, 0), 0xFFFF);
    EXPECT_EQ(hexOf(withCrc(hex("010300000001"))), hexOf(hex("01 03 00 00 00 01 84 0A")));
}

TEST(ReadFrames, WrongFunctionCodeFieldWidthOrReplySize) {
    struct Case {
        const char* fault;
        PlcVar var;
        QByteArray bytes;
        int replyLength;
        int dataLength;
    };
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
        {"length 0 still builds", var(5, 0, 0, 1), withCrc(hex("01 03 00 00 00 00")), 5, 0},
        {"bit quantity is 16 bits, reply is not", var(0, 0, 8192, 1),
         withCrc(hex("01 01 00 00 00 00")), 8197, 8192},
        {"register quantity is 16 bits, reply is not", var(5, 0, 65537, 1),
         withCrc(hex("01 03 00 00 00 01")), 131079, 131074},
        {"address is its low 16 bits", var(5, 65546, 1, 1), withCrc(hex("01 03 00 0A 00 01")), 7,
         2},
        {"negative address in two's complement", var(5, -2, 1, 1),
         withCrc(hex("01 03 FF FE 00 01")), 7, 2},
        {"station is its low 8 bits", var(5, 0, 1, 300), withCrc(hex("2C 03 00 00 00 01")), 7, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        rtu::buildReadRequest(c.var, pending, info);
        ASSERT_EQ(pending.size(), 1);
        const ComFrame& f = pending.first();
        EXPECT_EQ(hexOf(f.bytes), hexOf(c.bytes));
        EXPECT_EQ(f.sendLength, 8);
        EXPECT_EQ(f.replyLength, c.replyLength);
        EXPECT_EQ(f.dataOffset, 3);
        EXPECT_EQ(f.dataLength, c.dataLength);
        EXPECT_EQ(info.framesExpected, 1);
        EXPECT_EQ(info.framesAnswered, 0);
    }
}

// Nobody answers a read at the broadcast address, whatever the wire byte comes from.
TEST(ReadFrames, BroadcastReadAppendsOrCountsSomething) {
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
    PlcVar v = var(5, 100, 2, 1, hex("01 00 02 00"));
    v.requesterId = 3;
    v.jobId = 4;
    v.direction = 1;
    v.framing = 1;
    v.origin = 2;
    v.result = 9;
    v.name = QStringLiteral("Tank level");
    v.addressText = QStringLiteral("100");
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
        expectSameVar(pending.first().var, v);
    }
}

TEST(WriteFrames, WrongBytesCountOrByteOrder) {
    QByteArray values256;
    QByteArray wire256;
    for (int k = 0; k < 128; ++k) {
        values256.append(char(2 * k)).append(char(2 * k + 1));
        wire256.append(char(2 * k + 1)).append(char(2 * k));
    }
    struct Case {
        const char* fault;
        PlcVar var;
        QByteArray bytes;
    };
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
        {"FC 16 length 0", var(5, 0x10, 0, 1), withCrc(hex("01 10 00 10 00 00 00"))},
        {"FC 16 of the most registers one frame carries", var(5, 0x10, 123, 1, values256),
         withCrc(hex("01 10 00 10 00 7B F6") + wire256.left(246))},
        {"FC 16 kind 7 of 122 registers", var(7, 0x10, 122, 1, QByteArray(244, '\x11')),
         withCrc(hex("01 10 00 10 00 7A F4") + QByteArray(244, '\x11'))},
        {"station cut to 8 bits", var(5, 0x10, 1, 257, hex("01 00")),
         withCrc(hex("01 06 00 10 00 01"))},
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
        {"FC 16 negative length carries no registers", var(5, 0x10, -1, 1, hex("01 00")),
         withCrc(hex("01 10 00 10 FF FF FE"))},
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
        EXPECT_EQ(f.replyLength, 8);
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
    for (int i = 0; i < 2 * 300; ++i) values.append(char(i * 7 + i / 256));
    const auto wire = [&](int firstRegister, int count) {
        QByteArray w;
        for (int r = firstRegister; r < firstRegister + count; ++r)
            w.append(values.at(2 * r + 1)).append(values.at(2 * r));
        return w;
    };
    // Pairs travel high register first; a pair is never cut by a frame end.
    const auto wirePairs = [&](int firstRegister, int count) {
        QByteArray w;
        for (int r = firstRegister; r + 1 < firstRegister + count; r += 2)
            for (int j = 3; j >= 0; --j) w.append(values.at(2 * r + j));
        if (count % 2) w.append(2, '\0');  // an odd last register carries no value
        return w;
    };
    const auto fc16 = [](int address, int count, const QByteArray& registers) {
        QByteArray b = hex("01 10");
        b.append(char(address >> 8)).append(char(address & 0xFF));
        b.append(char(count >> 8)).append(char(count & 0xFF)).append(char(2 * count));
        return withCrc(b + registers);
    };
    struct Case {
        const char* fault;
        PlcVar var;
        std::vector<QByteArray> frames;
    };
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
        {"addresses are cut to 16 bits",
         var(5, 65500, 124, 1, values),
         {fc16(65500, 123, wire(0, 123)), fc16(87, 1, wire(123, 1))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        QList<ComFrame> pending;
        ComInfo info = markedInfo();
        rtu::buildWriteRequest(c.var, pending, info);
        ASSERT_EQ(pending.size(), int(c.frames.size()));
        EXPECT_EQ(info.framesExpected, int(c.frames.size()));
        EXPECT_EQ(info.framesAnswered, 0);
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

TEST(WriteFrames, RegisterWriteRunsPastModbusMemory) {
    QList<ComFrame> pending;
    ComInfo info = markedInfo();
    rtu::buildWriteRequest(var(5, 0, 70000, 1, QByteArray(4, '\1')), pending, info);
    // No memory holds more than 65536 registers: 532 frames of 123 and one of 100.
    ASSERT_EQ(pending.size(), 533);
    EXPECT_EQ(info.framesExpected, 533);
    int total = 0;
    for (const ComFrame& f : pending) {
        ASSERT_EQ(f.bytes.size(), 9 + 2 * f.var.length);
        EXPECT_LE(f.var.length, 123);
        EXPECT_EQ(hexOf(f.bytes.right(2)),
                  hexOf(withCrc(f.bytes.left(f.bytes.size() - 2)).right(2)));
        total += f.var.length;
    }
    EXPECT_EQ(total, 65536);
    EXPECT_EQ(hexOf(pending.first().bytes.left(11)),
              hexOf(hex("01 10 00 00 00 7B F6 01 01 01 01")));
    EXPECT_EQ(hexOf(pending.last().bytes.left(7)), hexOf(hex("01 10 FF 9C 00 64 C8")));
}

// Slaves carry out a write to station 0 without answering: the frame
// expects no reply.
TEST(WriteFrames, BroadcastWriteExpectsNoReply) {
    const std::vector<PlcVar> writes = {var(0, 5, 1, 0, bytes({1})), var(5, 5, 1, 0, hex("34 12")),
                                        var(7, 5, 2, 256, hex("78 56 34 12")),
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
        EXPECT_EQ(info.framesExpected, pending.size());
    }
    // Encapsulated frames keep the gateway's reply.
    QList<ComFrame> pending;
    ComInfo info = markedInfo();
    rtu::buildEncapsulatedWriteRequest(var(5, 5, 1, 0, hex("34 12")), pending, info);
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending.first().replyLength, 8);
}

TEST(WriteFrames, UnwritableKindAppendsOrCountsSomething) {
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
    PlcVar v = var(3, 35, 1, 1, bytes({1}));
    v.direction = 1;
    v.name = QStringLiteral("Pump");
    QList<ComFrame> pending;
    ComInfo info = markedInfo();
    rtu::buildWriteRequest(v, pending, info);
    ASSERT_EQ(pending.size(), 2);
    EXPECT_EQ(info.framesExpected, 2);
    EXPECT_EQ(info.framesAnswered, 0);

    const ComFrame& read = pending.at(0);
    EXPECT_EQ(hexOf(read.bytes), hexOf(withCrc(hex("01 03 00 02 00 01"))));
    EXPECT_EQ(read.sendLength, 8);
    EXPECT_EQ(read.replyLength, 7);
    EXPECT_EQ(read.dataOffset, 3);
    EXPECT_EQ(read.dataLength, 2);
    PlcVar readVar = v;
    readVar.direction = 0;
    readVar.address = 2;
    readVar.rmwStep = -1;
    expectSameVar(read.var, readVar);

    const ComFrame& write = pending.at(1);
    EXPECT_EQ(hexOf(write.bytes), hexOf(withCrc(hex("01 06 00 02 30 30"))));
    EXPECT_EQ(write.sendLength, 8);
    EXPECT_EQ(write.replyLength, 8);
    EXPECT_EQ(write.dataOffset, 0);
    EXPECT_EQ(write.dataLength, 0);
    expectSameVar(write.var, v);
}

// The read step asks for one register, so its reply is one register long
// whatever length the write names.
TEST(WriteFrames, HoldingBitReadStepExpectsOtherThanOneRegister) {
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
    QList<ComFrame> pending;
    ComInfo info = markedInfo();
    rtu::buildWriteRequest(var(3, 35, 1, 0, bytes({1})), pending, info);
    EXPECT_TRUE(pending.isEmpty());
    rtu::buildWriteRequest(var(3, 35, 1, 512, bytes({1})), pending, info);
    EXPECT_TRUE(pending.isEmpty());
    EXPECT_EQ(info.framesExpected, 7);
    EXPECT_EQ(info.framesAnswered, 5);
}

TEST(EncapsulatedFrames, WrongHeaderLengthByteChecksumOrReplySize) {
    PlcVar read = var(5, 100, 10, 1);
    PlcVar wide = var(5, 0x12345678, 0x10002, 1);
    wide.requesterId = -1;
    wide.origin = 2;
    wide.rmwStep = -1;
    wide.reserved52 = 0x01020304;
    QByteArray data240;
    for (int i = 0; i < 240; ++i) data240.append(char(i + 7));
    PlcVar write240 = var(5, 100, 120, 1, data240);
    write240.direction = 1;
    PlcVar bitWrite = var(3, 35, 1, 0, bytes({1}));
    bitWrite.direction = 1;
    PlcVar write2 = var(5, 100, 1, 1, hex("34 12"));
    write2.direction = 1;

    struct Case {
        const char* fault;
        Builder build;
        PlcVar var;
        QByteArray bytes;  // empty: only the bookkeeping is checked
        int replyLength;
        int dataLength;
    };
    const std::vector<Case> cases = {
        {"read header and checksum", rtu::buildEncapsulatedReadRequest, read,
         hex("16 00 00 00 01 00 05 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 8A"), 25, 20},
        {"kind 1 reads bytes", rtu::buildEncapsulatedReadRequest, var(1, 100, 2, 1), {}, 7, 2},
        {"kind 0 reads bytes", rtu::buildEncapsulatedReadRequest, var(0, 100, 2, 1), {}, 7, 2},
        {"negative kind reads registers",
         rtu::buildEncapsulatedReadRequest,
         var(-1, 100, 2, 1),
         {},
         9,
         4},
        {"kind above 7 reads registers",
         rtu::buildEncapsulatedReadRequest,
         var(9, 100, 2, 1),
         {},
         9,
         4},
        {"fields cut to width, reply from full length", rtu::buildEncapsulatedReadRequest, wide,
         withSum(hex("16 FF 00 02 01 00 05 12 34 56 78 00 02 FF FF FF FF 01 02 03 04")), 131081,
         131076},
        {"write carries data in stored order", rtu::buildEncapsulatedWriteRequest, write2,
         hex("18 00 01 00 01 00 05 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 CA"), 8, 0},
        {"empty write", rtu::buildEncapsulatedWriteRequest, var(5, 100, 1, 1),
         withSum(hex("16 00 00 00 01 00 05 00 00 00 64 00 01 00 00 00 00 00 00 00 00")), 8, 0},
        {"length byte keeps low 8 bits", rtu::buildEncapsulatedWriteRequest, write240,
         withSum(hex("06 00 01 00 01 00 05 00 00 00 64 00 78 00 00 00 00 00 00 00 00") + data240),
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
        const bool write = c.build == rtu::buildEncapsulatedWriteRequest;
        EXPECT_EQ(f.sendLength, f.bytes.size());
        EXPECT_EQ(f.sendLength, 22 + (write ? c.var.data.size() : 0));
        EXPECT_EQ(f.replyLength, c.replyLength);
        EXPECT_EQ(f.dataOffset, write ? 0 : 3);
        EXPECT_EQ(f.dataLength, c.dataLength);
        EXPECT_EQ(info.framesExpected, 1);
        EXPECT_EQ(info.framesAnswered, 0);
    }
}
