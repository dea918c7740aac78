// Which request ComCommunication hands out next: turns of the three lists,
// pending frames, encapsulated framing and entries that cannot be encoded.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "support.h"

namespace {

using rtutest::bytes;
using rtutest::hex;
using rtutest::makeVar;
using rtutest::withCrc;

// What a well-behaved slave sends back, in either framing of the request:
// writes echo the first six bytes, reads carry as many (zero) data bytes as
// the frame expects, from the station asked and for the function it implies.
QByteArray replyTo(const ComFrame& f) {
    if (f.var.direction == 1) return withCrc(f.bytes.left(6));
    const int function = rtu::expectedFunctionOf(f, rtu::Framing::Rtu);
    QByteArray r = bytes({uint8_t(f.var.station), function < 0 ? 0x03 : function, f.dataLength});
    r.append(QByteArray(f.dataLength, '\0'));
    return withCrc(r);
}

PlcVar writeVar(int kind, int address, int length, QByteArray data, int station = 1) {
    PlcVar v = makeVar(kind, address, length, station, std::move(data));
    v.direction = 1;
    return v;
}

PlcVar onceVar(int kind, int address, int length, int requesterId, int jobId) {
    PlcVar v = makeVar(kind, address, length);
    v.requesterId = requesterId;
    v.jobId = jobId;
    return v;
}

bool imageIsZero(const rtu::RegisterImage& im) {
    const auto zero = [](const uint8_t* b, size_t n) {
        return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
    };
    return zero(im.coilArea, sizeof im.coilArea) && zero(im.discreteArea, sizeof im.discreteArea) &&
           zero(im.inputRegArea, sizeof im.inputRegArea) &&
           zero(im.holdingRegArea, sizeof im.holdingRegArea) && im.stationBlockList.isEmpty();
}

std::vector<std::array<int32_t, 4>> completions;
void RTUMASTER_CALL recordCompletion(int32_t context, int32_t requesterId, int32_t jobId,
                                     int32_t status) {
    completions.push_back({context, requesterId, jobId, status});
}

using Turn = std::pair<int32_t, int32_t>;  // list kind, address of the request

class SchedulerTest : public rtutest::DriverFixture {
protected:
    // Sends the reply a good slave gives to `f`; returns the result code.
    int32_t answer(const ComFrame* f) {
        const QByteArray reply = replyTo(*f);
        return driver->handleReply(&reply, reply.size())->result;
    }

    // One single-frame request: schedule it, answer it, say where it came from.
    Turn serve() {
        const ComFrame* f = driver->nextFrame();
        if (!f) {
            ADD_FAILURE() << "no frame";
            return {-1, -1};
        }
        const Turn turn(rtutest::internals(*driver).currentListKind, f->var.address);
        EXPECT_EQ(answer(f), ResultOk);
        return turn;
    }

    QByteArray hostRead(int kind, const char* text, int count) {
        QByteArray out;
        driver->getRegisterData(kind, QString::fromLatin1(text), 1, out, count);
        return out;
    }
};

TEST_F(SchedulerTest, EmptyListsGiveNothingCompleteTheScanAndResetTurns) {
    rtutest::internals(*driver).writeTurns = 3;
    rtutest::internals(*driver).onceReadTurns = 5;
    info.scanComplete = 0;
    EXPECT_EQ(driver->nextFrame(), nullptr);
    EXPECT_EQ(info.scanComplete, 1);
    EXPECT_EQ(rtutest::internals(*driver).writeTurns, 0);
    EXPECT_EQ(rtutest::internals(*driver).onceReadTurns, 0);
    EXPECT_EQ(rtutest::internals(*driver).currentListKind, Modbus_RTU_Master::ListNone);
}

TEST_F(SchedulerTest, FiveWritesThenOneCyclicReadThenTheSixthWrite) {
    for (int i = 0; i < 6; ++i)
        driver->queueWrite(writeVar(KindHoldingReg, 10 + i, 1, bytes({i, 0})), 1);
    driver->addCyclicRead(makeVar(KindHoldingReg, 100, 2));

    std::vector<Turn> turns;
    for (int i = 0; i < 7; ++i) turns.push_back(serve());
    const std::vector<Turn> expected = {{1, 10}, {1, 11},  {1, 12}, {1, 13},
                                        {1, 14}, {0, 100}, {1, 15}};
    EXPECT_EQ(turns, expected);
    EXPECT_TRUE(rtutest::internals(*driver).writeVarList.isEmpty());
    EXPECT_EQ(driver->readVarCount(), 1);
    EXPECT_EQ(rtutest::internals(*driver).writeTurns, 1);
}

TEST_F(SchedulerTest, WriteAndOneShotTurnsRunOutIntoAnIdleCall) {
    for (int i = 0; i < 6; ++i) {
        driver->queueWrite(writeVar(KindHoldingReg, 10 + i, 1, bytes({i, 0})), 1);
        rtutest::internals(*driver).onceReadVarList.append(
            onceVar(KindHoldingReg, 200 + 10 * i, 10, 1, i));
    }
    std::vector<Turn> turns, expected;
    for (int i = 0; i < 10; ++i) turns.push_back(serve());
    for (int i = 0; i < 5; ++i) expected.push_back({1, 10 + i});
    for (int i = 0; i < 5; ++i) expected.push_back({2, 200 + 10 * i});
    EXPECT_EQ(turns, expected);

    info.scanComplete = 0;
    EXPECT_EQ(driver->nextFrame(), nullptr);
    EXPECT_EQ(info.scanComplete, 1);
    EXPECT_EQ(rtutest::internals(*driver).writeTurns, 0);
    EXPECT_EQ(rtutest::internals(*driver).onceReadTurns, 0);

    EXPECT_EQ(serve(), Turn(1, 15));
    EXPECT_EQ(serve(), Turn(2, 250));
    EXPECT_EQ(driver->nextFrame(), nullptr);
}

TEST_F(SchedulerTest, PendingFrameIsHandedOutAgainWithoutSchedulingAnything) {
    driver->queueWrite(writeVar(KindHoldingRegBit, 35, 1, bytes({1})), 1);
    driver->addCyclicRead(makeVar(KindHoldingReg, 100, 2));
    const ComFrame* first = driver->nextFrame();
    ASSERT_NE(first, nullptr);
    const QByteArray sent = first->bytes;
    const int32_t turns = rtutest::internals(*driver).writeTurns;

    // New work arriving meanwhile waits for the pending request.
    driver->queueWrite(writeVar(KindHoldingReg, 7, 1, bytes({1, 0})), 1);
    rtutest::internals(*driver).onceReadVarList.append(onceVar(KindHoldingReg, 0, 1, 1, 1));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(driver->nextFrame(), first);
        EXPECT_EQ(first->bytes, sent);
        EXPECT_EQ(rtutest::internals(*driver).writeTurns, turns);
        EXPECT_EQ(rtutest::internals(*driver).onceReadTurns, 0);
        EXPECT_EQ(rtutest::internals(*driver).currentListKind, Modbus_RTU_Master::ListWrite);
        EXPECT_EQ(rtutest::internals(*driver).pendingFrameList.size(), 2);
        EXPECT_EQ(info.framesExpected, 2);
        EXPECT_EQ(info.framesAnswered, 0);
    }

    // The read-modify-write's second frame is the same request, not a new turn.
    EXPECT_EQ(answer(first), ResultOk);
    const ComFrame* second = driver->nextFrame();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(uint8_t(second->bytes.at(1)), 0x06);
    EXPECT_EQ(driver->nextFrame(), second);
    EXPECT_EQ(rtutest::internals(*driver).writeTurns, turns);
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.size(), 2);
}

TEST_F(SchedulerTest, EncapsulatedFramingServesEveryListAndKind) {
    info.encapsulated = 1;
    driver->queueWrite(writeVar(KindHoldingReg, 10, 1, bytes({0x34, 0x12})), 1);
    driver->queueWrite(writeVar(KindHoldingRegBit, 35, 1, bytes({1}), 0), 1);
    driver->queueWrite(writeVar(KindInputReg, 7, 1, bytes({0x78, 0x56})), 1);
    rtutest::internals(*driver).onceReadVarList.append(onceVar(KindCoil, 8, 2, 2, 3));
    rtutest::internals(*driver).onceReadVarList.append(onceVar(9, 0, 1, 2, 4));
    driver->addCyclicRead(makeVar(KindHoldingRegPair, 100, 2));
    driver->addCyclicRead(makeVar(200, 0, 3));

    const std::vector<Turn> expected = {{1, KindHoldingReg},
                                        {1, KindHoldingRegBit},
                                        {1, KindInputReg},
                                        {2, KindCoil},
                                        {2, 9},
                                        {0, KindHoldingRegPair},
                                        {0, 200}};
    std::vector<Turn> turns;
    for (size_t i = 0; i < expected.size(); ++i) {
        const ComFrame* f = driver->nextFrame();
        ASSERT_NE(f, nullptr) << "request " << i;
        const QByteArray& b = f->bytes;
        const auto* u = reinterpret_cast<const uint8_t*>(b.constData());
        const bool isWrite =
            rtutest::internals(*driver).currentListKind == Modbus_RTU_Master::ListWrite;
        SCOPED_TRACE(b.toHex().constData());
        ASSERT_GE(b.size(), 22);
        EXPECT_EQ(f->sendLength, b.size());
        EXPECT_EQ(u[0], uint8_t(b.size()));
        int sum = 0;
        for (int k = 0; k + 1 < b.size(); ++k) sum += u[k];
        EXPECT_EQ(u[b.size() - 1], uint8_t(sum));
        EXPECT_EQ(u[2], isWrite ? 1 : 0);
        EXPECT_EQ(int(u[5] << 8 | u[6]), f->var.kind & 0xFFFF);
        if (isWrite) EXPECT_EQ(b.mid(21, b.size() - 22), f->var.data);
        EXPECT_EQ(rtutest::internals(*driver).pendingFrameList.size(), 1);
        EXPECT_EQ(info.framesExpected, 1);
        // A write reaches the image once the gateway confirmed it.
        if (i == 0) EXPECT_EQ(hostRead(KindHoldingReg, "10", 1), bytes({0, 0}));
        turns.push_back({rtutest::internals(*driver).currentListKind, f->var.kind});
        EXPECT_EQ(answer(f), ResultOk);
        if (i == 0) EXPECT_EQ(hostRead(KindHoldingReg, "10", 1), bytes({0x34, 0x12}));
    }
    EXPECT_EQ(turns, expected);
    EXPECT_EQ(hostRead(KindHoldingRegBit, "2.3", 1), bytes({1}));
    EXPECT_EQ(hostRead(KindInputReg, "7", 1), bytes({0x78, 0x56}));
}

TEST_F(SchedulerTest, UnencodableCyclicEntryMovesToTheEnd) {
    for (int badKind : {8, -1, 1000}) {
        SCOPED_TRACE(badKind);
        driver = std::make_unique<Modbus_RTU_Master>();
        driver->setComInfo(&info);
        rtutest::internals(*driver).readVarList = {
            makeVar(badKind, 0, 2), makeVar(KindHoldingReg, 10, 2), makeVar(KindInputReg, 20, 2)};
        rtutest::internals(*driver).writeTurns = 2;
        rtutest::internals(*driver).onceReadTurns = 3;
        const auto kinds = [&] {
            std::vector<int32_t> k;
            for (const PlcVar& v : rtutest::internals(*driver).readVarList) k.push_back(v.kind);
            return k;
        };
        const std::vector<int32_t> rotated = {KindHoldingReg, KindInputReg, badKind};

        EXPECT_EQ(driver->nextFrame(), nullptr);
        EXPECT_TRUE(rtutest::internals(*driver).pendingFrameList.isEmpty());
        EXPECT_EQ(kinds(), rotated);
        EXPECT_EQ(rtutest::internals(*driver).currentListKind, Modbus_RTU_Master::ListCyclic);
        EXPECT_EQ(rtutest::internals(*driver).writeTurns, 0);
        EXPECT_EQ(rtutest::internals(*driver).onceReadTurns, 0);

        EXPECT_EQ(serve(), Turn(0, 10));
        EXPECT_EQ(serve(), Turn(0, 20));
        EXPECT_EQ(driver->nextFrame(), nullptr);
        EXPECT_EQ(kinds(), rotated);
    }
}

TEST_F(SchedulerTest, UnencodableOneShotIsDroppedWithItsChunksAndReportedOnce) {
    completions.clear();
    info.callbackContext = 77;
    driver->setCallback(&recordCompletion);
    PlcVar foreign = onceVar(8, 0, 1, 5, 5);
    foreign.origin = 9;
    rtutest::internals(*driver).onceReadVarList = {onceVar(8, 0, 1, 3, 7),
                                                   onceVar(KindHoldingReg, 10, 1, 4, 1),
                                                   onceVar(KindHoldingReg, 20, 1, 3, 7), foreign};

    EXPECT_EQ(driver->nextFrame(), nullptr);
    ASSERT_EQ(rtutest::internals(*driver).onceReadVarList.size(), 2);
    EXPECT_EQ(rtutest::internals(*driver).onceReadVarList.at(0).address, 10);
    EXPECT_EQ(rtutest::internals(*driver).onceReadVarList.at(1).origin, 9);
    EXPECT_EQ(rtutest::internals(*driver).onceReadTurns, 1);
    EXPECT_EQ(rtutest::internals(*driver).currentListKind, Modbus_RTU_Master::ListOnce);
    using Completion = std::array<int32_t, 4>;
    EXPECT_EQ(completions, std::vector<Completion>({{77, 3, 7, 2}}));

    EXPECT_EQ(serve(), Turn(2, 10));
    EXPECT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions.back(), Completion({77, 4, 1, 1}));

    // A foreign entry leaves without a word to this host.
    EXPECT_EQ(driver->nextFrame(), nullptr);
    EXPECT_TRUE(rtutest::internals(*driver).onceReadVarList.isEmpty());
    EXPECT_EQ(completions.size(), 2u);
}

// Writes the plain builders make no frame for leave the list at once, after
// the write-through where one applies, and the write behind them goes out.
TEST_F(SchedulerTest, WriteWithoutFrameLeavesTheListAfterItsWriteThrough) {
    struct Case {
        int kind, station, address, length;
        QByteArray data;
        int readKind;
        const char* readText;
        int readCount;
        QByteArray image;  // empty: the image stays all zero
    };
    const Case cases[] = {
        // No slave confirms these: stored where the wire could address them.
        {KindDiscreteInput, 1, 5, 1, bytes({1}), KindDiscreteInput, "5", 1, bytes({1})},
        {KindInputRegBit, 1, 35, 1, bytes({1}), KindInputRegBit, "2.3", 1, bytes({1})},
        {KindInputReg, 1, 7, 1, bytes({0x34, 0x12}), KindInputReg, "7", 1, bytes({0x34, 0x12})},
        {KindInputRegPair, 1, 8, 2, hex("78563412"), KindInputRegPair, "8", 2, hex("78563412")},
        // Off the wire, or no frame for them at all: nothing stored.
        {KindInputReg, 300, 7, 1, bytes({0x34, 0x12}), 0, "", 0, {}},
        {KindInputReg, 1, 65535, 2, hex("34127856"), 0, "", 0, {}},
        {KindInputRegBit, 1, -1, 1, bytes({1}), 0, "", 0, {}},
        {KindHoldingRegBit, 0, 35, 1, bytes({1}), 0, "", 0, {}},
        {9, 1, 0, 1, bytes({1}), 0, "", 0, {}},
        {-3, 1, 0, 1, bytes({1}), 0, "", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " station " << c.station);
        driver = std::make_unique<Modbus_RTU_Master>();
        driver->setComInfo(&info);
        info.framesExpected = -7;
        rtutest::internals(*driver).writeVarList = {
            writeVar(c.kind, c.address, c.length, c.data, c.station),
            writeVar(KindHoldingReg, 100, 1, bytes({0x34, 0x12}))};

        EXPECT_EQ(driver->nextFrame(), nullptr);
        EXPECT_TRUE(rtutest::internals(*driver).pendingFrameList.isEmpty());
        ASSERT_EQ(rtutest::internals(*driver).writeVarList.size(), 1);
        EXPECT_EQ(rtutest::internals(*driver).writeVarList.first().address, 100);
        EXPECT_EQ(rtutest::internals(*driver).writeTurns, 1);
        EXPECT_EQ(rtutest::internals(*driver).currentListKind, Modbus_RTU_Master::ListWrite);
        EXPECT_EQ(info.framesExpected, -7);
        if (c.image.isEmpty())
            EXPECT_TRUE(imageIsZero(rtutest::internals(*driver).image));
        else
            EXPECT_EQ(hostRead(c.readKind, c.readText, c.readCount), c.image);

        const ComFrame* f = driver->nextFrame();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->bytes, withCrc(hex("010600641234")));
        EXPECT_EQ(rtutest::internals(*driver).writeTurns, 2);
    }
}

// The image holds what the slave holds: a write is stored when its echo
// comes, whatever the exchange before it did, and not before.
TEST_F(SchedulerTest, RegisterWriteReachesTheImageBeforeItsEchoOrNotAfterIt) {
    for (const bool failed : {false, true}) {
        SCOPED_TRACE(failed);
        driver = std::make_unique<Modbus_RTU_Master>();
        driver->setComInfo(&info);
        if (failed) {
            // A cyclic read given up first.
            info.retryLimit = 0;
            driver->addCyclicRead(makeVar(KindHoldingReg, 0, 1));
            ASSERT_NE(driver->nextFrame(), nullptr);
            ASSERT_EQ(driver->handleReply(nullptr, 0)->result, ResultNoReply);
        }
        driver->queueWrite(writeVar(KindHoldingReg, 100, 1, bytes({0x34, 0x12})), 1);
        const ComFrame* f = driver->nextFrame();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->bytes, withCrc(hex("010600641234")));
        EXPECT_EQ(hostRead(KindHoldingReg, "100", 1), bytes({0, 0}));
        EXPECT_EQ(answer(f), ResultOk);
        EXPECT_EQ(hostRead(KindHoldingReg, "100", 1), bytes({0x34, 0x12}));
    }
}

}  // namespace
