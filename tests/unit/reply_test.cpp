// Reply validation and decoding of read replies into the image, including the
// read step of a holding-register bit write.
#include "image/image.h"
#include "support.h"

namespace {

using rtutest::bytes;
using rtutest::makeVar;
using rtutest::withCrc;

// The head frame of a holding-register read (or write) of station 1.
ComFrame headWith(int direction) {
    ComFrame f;
    f.var.direction = direction;
    f.var.station = 1;
    f.var.kind = KindHoldingReg;
    f.var.length = 1;
    f.dataLength = 2;  // one register asked for
    return f;
}

// The reply check with its length step out of the way, as the validation of
// a reply of the right length: 0 bad, 1 a good reply to a read, 2 to a write.
int validated(const QByteArray& reply, int length, ComFrame head, bool encapsulated = false) {
    head.replyLength = -1;
    const rtu::ReplyCheck check = rtu::checkReply(
        reply, length, head, encapsulated ? rtu::Framing::Encapsulated : rtu::Framing::Rtu);
    if (check.status != rtu::ReplyCheck::Good) return 0;
    return head.var.direction == 0 ? 1 : 2;
}

// The exception code the reply check finds, or -1.
int exceptionFound(const QByteArray& reply, int length, ComFrame head, bool encapsulated) {
    head.replyLength = -1;
    const rtu::ReplyCheck check = rtu::checkReply(
        reply, length, head, encapsulated ? rtu::Framing::Encapsulated : rtu::Framing::Rtu);
    return check.status == rtu::ReplyCheck::Exception ? check.exceptionCode : -1;
}

struct Validation {
    const char* name;
    QByteArray reply;
    int length;
    int direction;
    int expected;
};

class ValidateReplyTest : public ::testing::TestWithParam<Validation> {};

TEST_P(ValidateReplyTest, Verdict) {
    const Validation& c = GetParam();
    // A detached copy of exactly the reply's size, so a read past it shows under ASan.
    const QByteArray reply(c.reply.constData(), c.reply.size());
    EXPECT_EQ(validated(reply, c.length, headWith(c.direction)), c.expected);
}

QByteArray good() {
    return withCrc(bytes({0x01, 0x03, 0x02, 0x12, 0x34}));
}
QByteArray flipped(QByteArray b, int i) {
    b[i] = char(b[i] ^ 0x01);
    return b;
}

const Validation kValidations[] = {
    {"GoodReadReply", good(), 7, 0, 1},
    {"UnknownDirection", good(), 7, 2, 0},
    {"CrcLowByteChanged", flipped(good(), 5), 7, 0, 0},
    {"CrcHighByteChanged", flipped(good(), 6), 7, 0, 0},
    {"DataByteChanged", flipped(good(), 3), 7, 0, 0},
    {"LengthBeyondReply", good(), 8, 0, 0},
    // A read reply from another station, to another function, or an exception
    // reply of the same size is not this request's answer.
    {"ReadReplyFromOtherStation", withCrc(bytes({0x02, 0x03, 0x02, 0x12, 0x34})), 7, 0, 0},
    {"ReadReplyToOtherFunction", withCrc(bytes({0x01, 0x04, 0x02, 0x12, 0x34})), 7, 0, 0},
    {"ExceptionReplyOfReadSize", withCrc(bytes({0x01, 0x83, 0x02, 0x12, 0x34})), 7, 0, 0},
    // The byte count must be the bytes asked for, and the bytes that came.
    {"ByteCountOfTwoRegisters", withCrc(bytes({0x01, 0x03, 0x04, 0x12, 0x34})), 7, 0, 0},
    {"ByteCountFF", withCrc(bytes({0x01, 0x03, 0xFF, 0x12, 0x34})), 7, 0, 0},
    {"ByteCountZero", withCrc(bytes({0x01, 0x03, 0x00, 0x12, 0x34})), 7, 0, 0},
    // Only the reported length counts; trailing bytes are not part of the reply.
    {"TrailingBytesIgnored", good() + bytes({0xEE, 0xEE}), 7, 0, 1},
    // The CRC over no bytes is FF FF.
    {"LengthTwoEmptyCrc", bytes({0xFF, 0xFF}), 2, 0, 1},
    {"LengthTwoWrongCrc", bytes({0xFF, 0xFE}), 2, 0, 0},
    {"LengthOne", bytes({0xFF}), 1, 0, 0},
    {"LengthOneOfLongerReply", bytes({0xFF, 0xFF, 0xFF}), 1, 0, 0},
    {"LengthZero", QByteArray(), 0, 0, 0},
    {"LengthZeroOfNonEmptyReply", bytes({0xFF, 0xFF}), 0, 0, 0},
    {"NegativeLength", QByteArray(), -5, 0, 0},
    {"NegativeLengthOfNonEmptyReply", good(), -5, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Reply, ValidateReplyTest, ::testing::ValuesIn(kValidations),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain write is acknowledged by the echo of the request's first six bytes;
// an encapsulated write's reply is the gateway's, and only its CRC is checked.
TEST(WriteReply, AcceptedWithoutBeingTheEcho) {
    const auto headOf = [](const QByteArray& request) {
        ComFrame f;
        f.bytes = request;
        f.sendLength = request.size();
        f.replyLength = 8;
        f.var.direction = 1;
        f.var.station = 1;
        f.var.kind = KindHoldingReg;
        f.var.length = 1;
        return f;
    };
    const ComFrame fc6 = headOf(withCrc(bytes({0x01, 0x06, 0x00, 0x64, 0x12, 0x34})));
    const ComFrame fc5 = headOf(withCrc(bytes({0x01, 0x05, 0x00, 0xAC, 0xFF, 0x00})));
    const ComFrame fc16 =
        headOf(withCrc(bytes({0x01, 0x10, 0x00, 0x64, 0x00, 0x02, 0x04, 0, 1, 0, 2})));
    const struct {
        const char* name;
        const ComFrame& head;
        QByteArray reply;
        bool encapsulated;
        int expected;
    } cases[] = {
        {"FC 6 echo", fc6, fc6.bytes, false, 2},
        {"FC 5 echo", fc5, fc5.bytes, false, 2},
        {"FC 16 address and quantity", fc16, withCrc(fc16.bytes.left(6)), false, 2},
        {"other station", fc6, withCrc(bytes({0x02, 0x06, 0x00, 0x64, 0x12, 0x34})), false, 0},
        {"other function", fc6, withCrc(bytes({0x01, 0x10, 0x00, 0x64, 0x12, 0x34})), false, 0},
        {"other address", fc6, withCrc(bytes({0x01, 0x06, 0x00, 0x65, 0x12, 0x34})), false, 0},
        {"other value", fc6, withCrc(bytes({0x01, 0x06, 0x00, 0x64, 0x12, 0x35})), false, 0},
        {"coil echo of the other state", fc5, withCrc(bytes({0x01, 0x05, 0x00, 0xAC, 0, 0})), false,
         0},
        {"FC 16 other quantity", fc16, withCrc(bytes({0x01, 0x10, 0x00, 0x64, 0x00, 0x03})), false,
         0},
        {"late read reply of the same size", fc6,
         withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x64, 0x12})), false, 0},
        {"echo with a bad CRC", fc6, fc6.bytes.left(7) + bytes({0}), false, 0},
        {"echo cut short", fc6, fc6.bytes.left(7), false, 0},
        {"encapsulated: any good CRC", fc6, withCrc(bytes({0x09, 0x09, 0x09, 0x09, 0x09, 0x09})),
         true, 2},
        {"encapsulated: of another size", fc6, good(), true, 2},
        {"encapsulated: bad CRC", fc6, fc6.bytes.left(7) + bytes({0}), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray reply(c.reply.constData(), c.reply.size());
        EXPECT_EQ(validated(reply, reply.size(), c.head, c.encapsulated), c.expected);
    }
}

// An exception reply: five bytes with a good CRC, from the station asked,
// holding the function sent with its top bit set.
TEST(ExceptionReply, RecognisedWrongly) {
    ComFrame read;
    read.bytes = withCrc(bytes({0x07, 0x03, 0x00, 0x64, 0x00, 0x02}));
    read.var.station = 7;
    read.var.kind = KindHoldingReg;
    read.var.length = 2;
    ComFrame write = read;
    write.bytes = withCrc(bytes({0x07, 0x10, 0x00, 0x64, 0x00, 0x02, 0x04, 0, 1, 0, 2}));
    write.var.direction = 1;
    const struct {
        const char* name;
        const ComFrame& head;
        QByteArray reply;
        int length;
        bool encapsulated;
        int expected;
    } cases[] = {
        {"read refused", read, withCrc(bytes({0x07, 0x83, 0x02})), 5, false, 2},
        {"write refused", write, withCrc(bytes({0x07, 0x90, 0x03})), 5, false, 3},
        {"busy", read, withCrc(bytes({0x07, 0x83, 0x06})), 5, false, 6},
        {"code 0", read, withCrc(bytes({0x07, 0x83, 0x00})), 5, false, 0},
        {"code 255", read, withCrc(bytes({0x07, 0x83, 0xFF})), 5, false, 255},
        {"bad CRC", read, withCrc(bytes({0x07, 0x83, 0x02})).left(4) + bytes({0}), 5, false, -1},
        {"other station", read, withCrc(bytes({0x08, 0x83, 0x02})), 5, false, -1},
        {"other function", read, withCrc(bytes({0x07, 0x84, 0x02})), 5, false, -1},
        {"top bit not set", read, withCrc(bytes({0x07, 0x03, 0x02})), 5, false, -1},
        {"six bytes", read, withCrc(bytes({0x07, 0x83, 0x02, 0x00})), 6, false, -1},
        {"five of six bytes", read, withCrc(bytes({0x07, 0x83, 0x02})) + bytes({0}), 5, false, 2},
        {"length beyond the bytes", read, withCrc(bytes({0x07, 0x83})), 5, false, -1},
        {"nothing", read, QByteArray(), 5, false, -1},
        // Encapsulated: the function of the plain request the gateway makes.
        {"encapsulated read", read, withCrc(bytes({0x07, 0x83, 0x02})), 5, true, 2},
        {"encapsulated write", write, withCrc(bytes({0x07, 0x90, 0x02})), 5, true, 2},
        {"encapsulated other function", read, withCrc(bytes({0x07, 0x90, 0x02})), 5, true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray reply(c.reply.constData(), c.reply.size());
        EXPECT_EQ(exceptionFound(reply, c.length, c.head, c.encapsulated), c.expected);
    }
}

// --- decoding ------------------------------------------------------------------

class DecodeTest : public rtutest::DriverFixture {
protected:
    rtu::RegisterImage& image() { return rtutest::internals(*driver).image; }

    // Decodes a read reply carrying `data` for a read of `var`.
    void decode(const PlcVar& var, const QByteArray& data) {
        const QByteArray reply = withCrc(bytes({var.station, 3, data.size()}) + data);
        image().decodeReplyIntoImage(rtu::parseReply(reply, reply.size()), var,
                                     info.perStation != 0);
    }

    QByteArray blockData(int station, int kind, int address) {
        for (const rtu::StationBlock& b : image().stationBlockList)
            if (b.station == station && b.kind == kind && b.blockAddress == address) return b.data;
        ADD_FAILURE() << "no block " << station << "/" << kind << "/" << address;
        return QByteArray();
    }
};

TEST_F(DecodeTest, FlatRegistersTurnedToLowByteFirst) {
    decode(makeVar(4, 100, 2), bytes({0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(image().inputRegArea) + 198, 8).toHex(),
              QByteArray("0000341278560000"));
    EXPECT_EQ(image().holdingRegArea[200], 0);
}

TEST_F(DecodeTest, FlatCoilBytesCopiedWhole) {
    decode(makeVar(0, 16, 2), bytes({0xA5, 0x01}));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(image().coilArea) + 1, 4).toHex(),
              QByteArray("00a50100"));
    QByteArray bits;
    driver->getRegisterData(0, QStringLiteral("16"), 1, bits, 10);
    EXPECT_EQ(bits.toHex(), QByteArray("01000100000100010100"));  // 16, 18, 21, 23, 24 on
    EXPECT_EQ(image().discreteArea[2], 0);
}

TEST_F(DecodeTest, PerStationRegistersFillOneBlockEach) {
    info.perStation = 1;
    decode(makeVar(6, 10, 2, 3), bytes({0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(blockData(3, 4, 10).toHex(), QByteArray("3412"));
    EXPECT_EQ(blockData(3, 4, 11).toHex(), QByteArray("7856"));
    QByteArray out;
    EXPECT_EQ(driver->getRegisterData(6, QStringLiteral("10"), 3, out, 2), 1);
    EXPECT_EQ(out.toHex(), QByteArray("78563412"));
    EXPECT_EQ(image().inputRegArea[20], 0);  // the flat area is not used
}

TEST_F(DecodeTest, PerStationBitBytesFillOneBlockPerEightBits) {
    info.perStation = 1;
    decode(makeVar(1, 8, 2, 2), bytes({0x81, 0x7E}));
    ASSERT_EQ(image().stationBlockList.size(), 2);
    EXPECT_EQ(blockData(2, 1, 8).toHex(), QByteArray("81"));
    EXPECT_EQ(blockData(2, 1, 16).toHex(), QByteArray("7e"));
    EXPECT_EQ(image().discreteArea[1], 0);
}

// --- the read step of a holding-register bit write ------------------------------

struct Rmw {
    const char* name;
    bool perStation;
    int address;      // flat bit address of the write
    QByteArray data;  // the write's value byte(s)
    int writeValue;   // expected bytes 4 and 5 of the write step
};

class RmwTest : public DecodeTest, public ::testing::WithParamInterface<Rmw> {};

TEST_P(RmwTest, WriteStepCarriesChangedRegisterWithFreshCrc) {
    const Rmw& c = GetParam();
    info.perStation = c.perStation;
    const PlcVar write = makeVar(3, c.address, 1, 1, c.data);
    QList<ComFrame> pending;
    rtu::buildRegisterBitWriteRequest(write, pending, info);
    ASSERT_EQ(pending.size(), 2);
    const ComFrame before = pending.at(1);

    const QByteArray reply = withCrc(bytes({1, 3, 2, 0x12, 0x34}));
    const rtu::ReplyView view = rtu::parseReply(reply, reply.size());
    image().decodeReplyIntoImage(view, pending.at(0).var, c.perStation);
    const uint16_t value = view.lastRegister();
    EXPECT_EQ(value, 0x1234);
    rtu::completeRegisterBitWrite(pending[1], value);

    ASSERT_EQ(pending.size(), 2);
    const QByteArray expected =
        withCrc(bytes({1, 6, 0x00, 0x64, c.writeValue >> 8, c.writeValue & 0xFF}));
    EXPECT_EQ(pending.at(1).bytes.toHex(), expected.toHex());
    EXPECT_EQ(pending.at(1).sendLength, before.sendLength);
    EXPECT_EQ(pending.at(1).replyLength, before.replyLength);
    EXPECT_EQ(pending.at(1).var.address, before.var.address);
    // The register keeps the value the slave reported before the change.
    if (c.perStation)
        EXPECT_EQ(blockData(1, 5, 100).toHex(), QByteArray("3412"));
    else
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(image().holdingRegArea) + 200, 2).toHex(),
                  QByteArray("3412"));
}

const Rmw kRmws[] = {
    {"SetBit3", false, 1603, bytes({1}), 0x123C},
    {"ClearBit2", false, 1602, bytes({0}), 0x1230},
    {"SetBit15", false, 1615, bytes({1}), 0x9234},
    {"SetBitAlreadySetLeavesRegister", false, 1604, bytes({1}), 0x1234},
    {"OtherValueLeavesRegister", false, 1603, bytes({5}), 0x1234},
    {"EmptyDataLeavesRegister", false, 1603, QByteArray(), 0x1234},
    {"PerStationSetBit3", true, 1603, bytes({1}), 0x123C},
    {"PerStationClearBit2", true, 1602, bytes({0}), 0x1230},
};

INSTANTIATE_TEST_SUITE_P(Reply, RmwTest, ::testing::ValuesIn(kRmws),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecodeTest, ReadStepWithoutWriteStepOnlyStoresRegister) {
    const PlcVar write = makeVar(3, 1603, 1, 1, bytes({1}));
    QList<ComFrame> pending;
    rtu::buildRegisterBitWriteRequest(write, pending, info);
    pending.removeLast();
    const QByteArray reply = withCrc(bytes({1, 3, 2, 0x12, 0x34}));
    image().decodeReplyIntoImage(rtu::parseReply(reply, reply.size()), pending.at(0).var, false);
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(image().holdingRegArea[200], 0x34);
    EXPECT_EQ(image().holdingRegArea[201], 0x12);
}

// A plain holding-register read ahead of another frame must not rewrite it.
TEST_F(DecodeTest, PlainReadLeavesNextFrameAlone) {
    QList<ComFrame> pending;
    rtu::buildRegisterBitWriteRequest(makeVar(3, 1603, 1, 1, bytes({1})), pending, info);
    pending[0].var.rmwStep = 0;
    const QByteArray second = pending.at(1).bytes;
    const QByteArray reply = withCrc(bytes({1, 3, 2, 0x12, 0x34}));
    image().decodeReplyIntoImage(rtu::parseReply(reply, reply.size()), pending.at(0).var, false);
    EXPECT_EQ(pending.at(1).bytes.toHex(), second.toHex());
}

}  // namespace
