// The screens' access to the image: GetRegisterData and SetRegisterData.
#include <vector>

#include "support.h"

namespace {

using rtutest::bytes;

// Calls the driver's two host entry points through get and set, and looks straight into its image
// and write list to see what they did. setHolding and holding bypass the driver and touch the flat
// holding area, so a fault in one entry point cannot hide a fault in the other. Tests choose the
// path through info: perStation switches from the flat areas to station blocks, and writeMode 2
// queues requests instead of storing.
class HostAccessTest : public rtutest::DriverFixture {
protected:
    // Registers lie low byte first: value 0x1234 in register 100 puts 0x34 in byte 200 and 0x12 in
    // byte 201. The register number is not range checked.
    void setHolding(int reg, uint16_t value) {
        rtutest::internals(*driver).image.holdingRegArea[2 * reg] = uint8_t(value & 0xFF);
        rtutest::internals(*driver).image.holdingRegArea[2 * reg + 1] = uint8_t(value >> 8);
    }
    // Copies raw bytes of the flat area, so station blocks do not show here. The caller must keep
    // reg + count inside the area.
    QByteArray holding(int reg, int count) {
        return QByteArray(
            reinterpret_cast<const char*>(rtutest::internals(*driver).image.holdingRegArea) +
                2 * reg,
            2 * count);
    }
    // get(...) returns the result; the bytes are left in `out`.
    int32_t get(int kind, const char* text, int count, int station = 1) {
        // The old content makes a call that leaves the output untouched fail, even where the
        // expected result is an empty array.
        out = QByteArray("stale");
        return driver->getRegisterData(kind, QString::fromLatin1(text), station, out, count);
    }
    // Requester 3 and job 8 are fixed here, and QueuedWriteTest expects to find them in each
    // queued record.
    int32_t set(int kind, const char* text, const QByteArray& values, int count, int station = 1) {
        return driver->setRegisterData(QStringLiteral("tag"), kind, QString::fromLatin1(text),
                                       station, values, count, 3, 8);
    }
    QByteArray out;
};

// --- reading -------------------------------------------------------------------

struct FlatRead {
    const char* name;
    int kind;
    const char* text;
    // Counted in bits for kinds 0 to 3 and in single registers for the others, pairs included, so
    // one 32-bit value has count 2.
    int count;
    int result;
    // On success a bit gives one byte and a register two. A refused address still gives 2 x count
    // zero bytes, even for bit kinds, while a refused count gives an empty array.
    QByteArray expected;
};

class FlatReadTest : public HostAccessTest, public ::testing::WithParamInterface<FlatRead> {};

// The rows share one image, so a new value here must not fall into a range that an existing row
// expects to be zero.
TEST_P(FlatReadTest, Output) {
    const FlatRead& c = GetParam();
    setHolding(100, 0x1234);
    setHolding(101, 0x5678);
    setHolding(200, 0x1234);
    setHolding(201, 0x5678);
    // Coil n is bit n % 8 of byte n / 8, so byte 1 starts at coil 8 and 0x14 sets its bits 2 and
    // 4.
    rtutest::internals(*driver).image.coilArea[1] = 0x14;         // coils 10 and 12
    // Register 3 has its high byte at 2 * 3 + 1 = 7. With the next line this puts two adjacent set
    // bits on either side of a register boundary, which the read from "3.15" has to cross.
    rtutest::internals(*driver).image.inputRegArea[7] = 0x80;     // input register 3, bit 15
    rtutest::internals(*driver).image.inputRegArea[8] = 0x01;     // input register 4, bit 0
    // The area reaches past the wire's last address, 65535: byte 8192 bit 7 is 8192 * 8 + 7 =
    // 65543. Reads are therefore limited by the wire's range, not by the size of the area.
    rtutest::internals(*driver).image.discreteArea[8192] = 0x80;  // the last discrete input, 65543
    EXPECT_EQ(get(c.kind, c.text, c.count), c.result);
    EXPECT_EQ(out.toHex(), c.expected.toHex());
}

// Kind 7 returns the second register of a pair first: 0x1234 and 0x5678 in registers 200 and 201
// come out as 78 56 34 12. A pair read at 65535 is refused even with count 1, because its partner
// would be register 65536.
const FlatRead kFlatReads[] = {
    {"HoldingRegistersLowByteFirst", 5, "100", 2, 1, bytes({0x34, 0x12, 0x78, 0x56})},
    {"PairLeastSignificantByteFirst", 7, "200", 2, 1, bytes({0x78, 0x56, 0x34, 0x12})},
    {"PairCountOneIsSecondRegister", 7, "200", 1, 1, bytes({0x78, 0x56})},
    {"PairOddCountLeavesLastRegisterZero", 7, "200", 3, 1, bytes({0x78, 0x56, 0x34, 0x12, 0, 0})},
    {"InputAreaForKindSix", 6, "200", 2, 1, bytes({0, 0, 0, 0})},
    {"CoilsOneBytePerBit", 0, "10", 3, 1, bytes({1, 0, 1})},
    {"RegisterBitsAcrossRegisters", 2, "3.15", 2, 1, bytes({1, 1})},
    {"HoldingBitsFromHoldingArea", 3, "100.2", 3, 1, bytes({1, 0, 1})},
    {"LastRegisterReadsZero", 5, "65535", 1, 1, bytes({0, 0})},
    // Items past what the wire addresses are refused like a text that does not parse.
    {"BitReadPastTheWireRefused", 1, "65535", 2, 0, QByteArray(4, '\0')},
    {"RegisterReadPastTheWireRefused", 5, "65535", 2, 0, QByteArray(4, '\0')},
    {"PairReadPastTheWireRefused", 7, "65535", 1, 0, QByteArray(2, '\0')},
    {"RegisterBitReadPastTheWireRefused", 3, "65535.15", 2, 0, QByteArray(4, '\0')},
    // No separator: no address, but still 2 x count zero bytes.
    {"RegisterBitWithoutSeparator", 3, "100", 2, 0, QByteArray(4, '\0')},
    {"NegativeRegisterBitAddress", 3, "-1.3", 1, 0, QByteArray(2, '\0')},
    {"NegativeRegisterAddress", 5, "-4", 2, 0, QByteArray(4, '\0')},
    {"KindOutsideRangeIsEmpty", 9, "100", 2, 1, QByteArray()},
    {"ZeroCountIsEmpty", 5, "100", 0, 1, QByteArray()},
    {"NegativeCountRefused", 5, "100", -1, 0, QByteArray()},
    {"CountAboveLimitRefused", 5, "100", rtu::kMaxHostItems + 1, 0, QByteArray()},
};

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(HostAccess, FlatReadTest, ::testing::ValuesIn(kFlatReads),
                         [](const auto& info) { return std::string(info.param.name); });

// Every item the wire addresses can be read at once, and not one more.
TEST_F(HostAccessTest, LargestCountIsServed) {
    EXPECT_EQ(get(3, "0.0", rtu::kMaxHostItems), 1);
    EXPECT_EQ(out.size(), rtu::kMaxHostItems);
    EXPECT_EQ(get(0, "0", 65536), 1);
    EXPECT_EQ(out.size(), 65536);
    EXPECT_EQ(get(5, "0", 65536), 1);
    EXPECT_EQ(out.size(), 2 * 65536);
    EXPECT_EQ(get(5, "0", 65537), 0);
    // The count alone is acceptable, as the read from 0 showed, but starting at 1 the last coil
    // would be 65536. Start and count are checked together.
    EXPECT_EQ(get(0, "1", 65536), 0);
}

// A screen paging through addresses that no reply or store has touched reads
// zeros and leaves the image as it was; stores still create their blocks.
TEST_F(HostAccessTest, PerStationReadOfMissingBlocksGrowsTheImage) {
    info.perStation = 1;
    setHolding(5, 0xFFFF);  // the flat area is not consulted
    const struct {
        int kind;
        const char* text;
        int count;
    } reads[] = {{0, "3", 100},   {1, "0", 64},    {2, "5.3", 40},   {3, "0.0", 16},
                 {4, "5", 10000}, {5, "0", 65536}, {6, "100", 2000}, {7, "7", 1}};
    // Repeated passes would also catch a block created by an earlier read of the same addresses.
    for (int page = 0; page < 3; ++page)
        for (const auto& r : reads) {
            SCOPED_TRACE(r.kind);
            EXPECT_EQ(get(r.kind, r.text, r.count, 9), 1);
            EXPECT_EQ(out, QByteArray(r.kind <= 3 ? r.count : 2 * r.count, '\0'));
        }
    EXPECT_TRUE(rtutest::internals(*driver).image.stationBlockList.isEmpty());

    ASSERT_EQ(set(4, "5", bytes({0x34, 0x12}), 1, 9), 1);
    EXPECT_EQ(rtutest::internals(*driver).image.stationBlockList.size(), 1);
    // Registers 4 to 6 straddle the stored one. Its neighbours must read as zero, and the read
    // must not add a second block.
    EXPECT_EQ(get(4, "4", 3, 9), 1);
    EXPECT_EQ(out.toHex(), QByteArray("000034120000"));
    EXPECT_EQ(rtutest::internals(*driver).image.stationBlockList.size(), 1);
}

TEST_F(HostAccessTest, PerStationReadsItsOwnStation) {
    info.perStation = 1;
    // The pair order applies to stores too: register 10 receives 0x1234 and register 11 receives
    // 0x5678. The bit reads below depend on that order.
    ASSERT_EQ(set(7, "10", bytes({0x78, 0x56, 0x34, 0x12}), 2, 3), 1);
    ASSERT_EQ(set(0, "13", bytes({1}), 1, 3), 1);
    EXPECT_EQ(get(7, "10", 2, 3), 1);
    EXPECT_EQ(out.toHex(), QByteArray("78563412"));
    EXPECT_EQ(get(3, "10.0", 2, 3), 1);  // bits 0 and 1 of register 10 (0x1234)
    EXPECT_EQ(out.toHex(), QByteArray("0000"));
    EXPECT_EQ(get(3, "11.3", 2, 3), 1);  // bits 3 and 4 of register 11 (0x5678)
    EXPECT_EQ(out.toHex(), QByteArray("0101"));
    EXPECT_EQ(get(0, "12", 3, 3), 1);
    EXPECT_EQ(out.toHex(), QByteArray("000100"));
    // Same address, other station: the values stored for station 3 must not show through.
    EXPECT_EQ(get(7, "10", 2, 4), 1);
    EXPECT_EQ(out.toHex(), QByteArray("00000000"));
}

// --- writing, local mode ------------------------------------------------------

TEST_F(HostAccessTest, LocalModeStoresReadOnlyKindInImage) {
    // Queued mode refuses kind 4, but local mode stores it: register 7 occupies bytes 14 and 15.
    EXPECT_EQ(set(4, "7", bytes({0x34, 0x12}), 1), 1);
    EXPECT_EQ(rtutest::internals(*driver).image.inputRegArea[14], 0x34);
    EXPECT_EQ(rtutest::internals(*driver).image.inputRegArea[15], 0x12);
    EXPECT_TRUE(rtutest::internals(*driver).writeVarList.isEmpty());
}

TEST_F(HostAccessTest, LocalModeAcceptsZeroAndLargestCount) {
    EXPECT_EQ(set(5, "0", QByteArray(), 0), 1);
    // Two bytes for 65536 registers are enough, since values missing from the input are stored as
    // zero.
    EXPECT_EQ(set(5, "0", bytes({1, 2}), 65536), 1);
    // Refused as a whole because the last register would be 65536. Register 1 staying zero below
    // shows that no part was stored.
    EXPECT_EQ(set(5, "1", bytes({3, 4}), 65536), 0);
    EXPECT_EQ(holding(0, 2).toHex(), QByteArray("01020000"));
}

TEST_F(HostAccessTest, BadCountOrAddressStoresNothing) {
    for (int mode : {0, 2}) {
        info.writeMode = mode;
        EXPECT_EQ(set(5, "0", bytes({1, 2}), -1), 0);
        EXPECT_EQ(set(5, "0", bytes({1, 2}), rtu::kMaxHostItems + 1), 0);
        // A register bit needs the form register.bit, so "100" gives no address.
        EXPECT_EQ(set(3, "100", bytes({1}), 1), 0);
        EXPECT_EQ(set(5, "-2", bytes({1, 2}), 1), 0);
    }
    EXPECT_EQ(holding(0, 1).toHex(), QByteArray("0000"));
    EXPECT_TRUE(rtutest::internals(*driver).writeVarList.isEmpty());
}

// --- writing, queued mode ------------------------------------------------------

struct Queued {
    const char* name;
    int kind;
    const char* text;
    QByteArray values;
    int count;
    // Limits registers per request, while bits go out one per request regardless. Values below 1
    // act as 1. For pairs it is rounded down to an even number but not below 2: 5 gives 4, 3 gives
    // 2, 1 gives 2.
    int maxPerRequest;
    // For register bits the address is register * 16 + bit, so "100.5" becomes 1605.
    std::vector<std::pair<int, int>> requests;  // address, length
    std::vector<QByteArray> data;
};

class QueuedWriteTest : public HostAccessTest, public ::testing::WithParamInterface<Queued> {};

TEST_P(QueuedWriteTest, SplitsIntoRequests) {
    const Queued& c = GetParam();
    info.writeMode = 2;
    info.maxPerRequest = c.maxPerRequest;
    // A value unlike the usual 0, so the origin check below proves that it was taken from info.
    info.localOrigin = 6;
    info.encapsulated = 0;
    const int32_t result = set(c.kind, c.text, c.values, c.count);
    const QList<PlcVar>& list = rtutest::internals(*driver).writeVarList;
    // The return value is the length of the write list after the call, which equals the number of
    // new requests here because the list starts empty.
    EXPECT_EQ(result, list.size());
    // Must stop the test on a mismatch, since the loop indexes the row's vectors by list position.
    ASSERT_EQ(list.size(), int(c.requests.size()));
    for (int i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        const PlcVar& v = list.at(i);
        EXPECT_EQ(std::make_pair(v.address, v.length), c.requests[i]);
        EXPECT_EQ(v.data.toHex(), c.data[i].toHex());
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.direction, 1);
        EXPECT_EQ(v.station, info.defaultStation);
        EXPECT_EQ(v.origin, 6);
        EXPECT_EQ(std::make_pair(v.requesterId, v.jobId), std::make_pair(3, 8));
        // A later chunk keeps the text of the whole write, so its own start is found in address
        // alone.
        EXPECT_EQ(v.addressText, QString::fromLatin1(c.text));
        EXPECT_EQ(v.name, QStringLiteral("tag"));
    }
    // While the line works the image is filled when a request is encoded.
    EXPECT_EQ(holding(0, 8).toHex(), QByteArray(32, '0'));
}

// Each byte equals its offset, which makes a wrong split easy to read. These arrays must stay
// above kQueued, which copies them during initialization in file order.
const QByteArray kTen = bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
const QByteArray kTwelve = bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});

// clang-format off
const Queued kQueued[] = {
    {"RegistersChunkedByMaximum", 5, "0", kTen, 5, 2, {{0, 2}, {2, 2}, {4, 1}},
     {bytes({0, 1, 2, 3}), bytes({4, 5, 6, 7}), bytes({8, 9})}},
    {"RegisterValuesPastInputAreZero", 5, "0", bytes({1, 2, 3}), 2, 10, {{0, 2}},
     {bytes({1, 2, 3, 0})}},
    {"CoilsOneRequestPerBit", 0, "20", bytes({1}), 3, 10, {{20, 1}, {21, 1}, {22, 1}},
     {bytes({1}), bytes({0}), bytes({0})}},
    {"HoldingBitsOneRequestPerBit", 3, "100.5", bytes({1, 0}), 2, 10, {{1605, 1}, {1606, 1}},
     {bytes({1}), bytes({0})}},
    // An odd maximum would split a 32-bit value across two requests.
    {"PairsChunkedEvenForOddMaximum", 7, "0", kTwelve, 6, 3, {{0, 2}, {2, 2}, {4, 2}},
     {bytes({0, 1, 2, 3}), bytes({4, 5, 6, 7}), bytes({8, 9, 10, 11})}},
    {"PairsChunkedByEvenMaximum", 7, "0", kTwelve, 6, 5, {{0, 4}, {4, 2}},
     {bytes({0, 1, 2, 3, 4, 5, 6, 7}), bytes({8, 9, 10, 11})}},
    {"PairsMaximumOneIsTwo", 7, "0", bytes({0, 1, 2, 3}), 2, 1, {{0, 2}}, {bytes({0, 1, 2, 3})}},
    {"RegistersMaximumZeroIsOne", 5, "0", bytes({1, 2, 3, 4}), 2, 0, {{0, 1}, {1, 1}},
     {bytes({1, 2}), bytes({3, 4})}},
    {"RegistersNegativeMaximumIsOne", 5, "0", bytes({1, 2}), 1, -4, {{0, 1}}, {bytes({1, 2})}},
    {"ReadOnlyInputRegisters", 4, "0", bytes({1, 2}), 1, 10, {}, {}},
    {"ReadOnlyDiscreteInputs", 1, "0", bytes({1}), 1, 10, {}, {}},
    {"ReadOnlyInputBits", 2, "0.1", bytes({1}), 1, 10, {}, {}},
    {"ReadOnlyInputPairs", 6, "0", bytes({1, 2, 3, 4}), 2, 10, {}, {}},
    {"KindOutsideRange", 8, "0", bytes({1, 2}), 1, 10, {}, {}},
    {"ZeroCount", 5, "0", bytes({1, 2}), 0, 10, {}, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(HostAccess, QueuedWriteTest, ::testing::ValuesIn(kQueued),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostAccessTest, QueuedWriteUsesStationArgumentPerStation) {
    info.writeMode = 2;
    info.perStation = 1;
    set(5, "0", bytes({1, 2}), 1, 9);
    ASSERT_EQ(rtutest::internals(*driver).writeVarList.size(), 1);
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.first().station, 9);
}

// A queued value reaches the image only with the slave's echo, however the
// exchanges before it went.
TEST_F(HostAccessTest, QueuedWriteLeavesTheImageAsItWas) {
    info.writeMode = 2;
    driver->addCyclicRead(rtutest::makeVar(KindHoldingReg, 0, 1));
    ASSERT_NE(driver->nextFrame(), nullptr);
    // A null reply of length 0 stands for silence. It needs the pending frame from nextFrame,
    // because without one handleReply reports ResultOk.
    ASSERT_NE(driver->handleReply(nullptr, 0)->result, ResultOk);  // the line fails
    EXPECT_EQ(set(5, "2", bytes({0x34, 0x12, 0x78, 0x56}), 2), 1);
    // One bit adds one request, yet 2 is returned: the request queued just before is counted as
    // well.
    EXPECT_EQ(set(3, "4.0", bytes({1}), 1), 2);
    EXPECT_EQ(holding(2, 3).toHex(), QByteArray("000000000000"));
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.size(), 2);

    // A station the wire cannot address: nothing queued, nothing stored.
    info.defaultStation = 300;
    // The station argument is a valid 1 here, so the refusal shows that flat mode takes the
    // station from defaultStation.
    EXPECT_EQ(set(5, "10", bytes({0x34, 0x12}), 1), 0);
    info.defaultStation = 1;
    info.perStation = 1;
    // Serial Modbus stations end at 247, so 248 is the first one refused. The default is valid
    // again, which leaves the argument as the cause.
    EXPECT_EQ(set(5, "10", bytes({0x34, 0x12}), 1, 248), 0);
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.size(), 2);
    EXPECT_TRUE(rtutest::internals(*driver).image.stationBlockList.isEmpty());
    info.perStation = 0;
    EXPECT_EQ(holding(10, 1).toHex(), QByteArray("0000"));
}

}  // namespace
