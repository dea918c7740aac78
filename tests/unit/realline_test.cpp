// The exchange loop against a slave that behaves like a real one: exception
// replies, write echoes, the Modbus write limit, broadcasts, callbacks that
// call the driver, a re-plan while a read is on the line.
#include <tuple>
#include <vector>

#include "testslave.h"

namespace {

using rtutest::bytes;
using rtutest::withCrc;

using Call = std::tuple<int, int, int>;  // requesterId, jobId, status

constexpr int kForeign = 5;  // an origin other than the port's localOrigin (0)

PlcVar writeOf(int kind, int address, int length, int station, QByteArray data) {
    PlcVar v = rtutest::makeVar(kind, address, length, station, std::move(data));
    v.direction = 1;
    return v;
}

PlcVar readOf(int kind, int address, int length, int station, int requesterId = 0, int jobId = -1) {
    PlcVar v = rtutest::makeVar(kind, address, length, station);
    v.requesterId = requesterId;
    v.jobId = jobId;
    return v;
}

class RealLine : public rtutest::DriverFixture {
protected:
    RealLine() {
        active = this;
        for (int s : {1, 2}) slave.stations.emplace(s, rtutest::SlaveMemory(1024));
        driver->setCallback(&RealLine::record);
    }
    ~RealLine() override { active = nullptr; }

    // Sends the pending (or next) frame to the slave and hands back its
    // answer; nothing when the slave stays silent.
    int32_t exchange() {
        ComFrame* f = driver->nextFrame();
        if (!f) {
            ADD_FAILURE() << "nothing to send";
            return -1;
        }
        sent.push_back(f->bytes);
        QByteArray reply = slave.answer(f->bytes);
        return driver->handleReply(&reply, reply.size())->result;
    }
    int32_t silence() {
        if (!driver->nextFrame()) return -1;
        return driver->handleReply(nullptr, 0)->result;
    }
    // Exchanges until the lists are empty (at most `limit` calls). With no
    // cyclic list a write list that has used its turns gets a call with
    // nothing to send.
    void drain(int limit = 2000) {
        while (limit-- > 0 && !(rtutest::internals(*driver).writeVarList.isEmpty() &&
                                rtutest::internals(*driver).onceReadVarList.isEmpty() &&
                                rtutest::internals(*driver).pendingFrameList.isEmpty())) {
            if (!driver->nextFrame()) continue;
            EXPECT_EQ(exchange(), ResultOk);
        }
    }

    void queueOnce(PlcVar v) { driver->queueOnceRead(v, 1); }

    static void RTUMASTER_CALL record(int32_t, int32_t requesterId, int32_t jobId, int32_t status) {
        active->calls.emplace_back(requesterId, jobId, status);
        if (active->inCallback) active->inCallback();
    }

    static RealLine* active;
    rtutest::Slave slave;
    std::vector<Call> calls;
    std::vector<QByteArray> sent;
    std::function<void()> inCallback;
};

RealLine* RealLine::active = nullptr;

// --- exception replies -----------------------------------------------------------

enum Target { Cyclic, OneShot, Write, BitReadStep, BitWriteStep };

struct Refusal {
    const char* name;
    Target target;
    int code;
    bool foreign;
    int requesterId;
    bool perStation;
};

class ExceptionReplyTest : public RealLine, public ::testing::WithParamInterface<Refusal> {};

// The request fails with the wrong-length code, at once or (busy and
// acknowledge) after the retries; nothing else queued is discarded, and a
// one-shot read hears of it once.
TEST_P(ExceptionReplyTest, FailsTheRequestAloneWithTheWrongLengthCode) {
    const Refusal& c = GetParam();
    info.perStation = c.perStation;
    const int origin = c.foreign ? kForeign : 0;
    PlcVar target;
    switch (c.target) {
        case Cyclic:
            target = readOf(KindHoldingReg, 10, 4, 1, c.requesterId);
            break;
        case OneShot:
            target = readOf(KindInputReg, 10, 4, 1, c.requesterId, 33);
            break;
        case Write:
            target = writeOf(KindHoldingReg, 10, 2, 1, bytes({1, 0, 2, 0}));
            target.requesterId = c.requesterId;
            break;
        default:
            target = writeOf(KindHoldingRegBit, 10 * 16 + 3, 1, 1, bytes({1}));
            target.requesterId = c.requesterId;
            break;
    }
    target.origin = origin;
    if (c.target == Cyclic)
        driver->addCyclicRead(target);
    else if (c.target == OneShot)
        driver->queueOnceRead(target, 1);
    else
        driver->queueWrite(target, 1);
    slave.stations.at(1).holdings[10] = 0x1200;
    const int refusedFunction = c.target == Cyclic        ? 3
                                : c.target == OneShot     ? 4
                                : c.target == Write       ? 16
                                : c.target == BitReadStep ? 3
                                                          : 6;
    slave.refuse = [&](const QByteArray& r) { return r.at(1) == refusedFunction ? c.code : 0; };
    if (c.target == BitWriteStep) ASSERT_EQ(exchange(), ResultOk);  // the read step
    ASSERT_NE(driver->nextFrame(), nullptr);

    // Behind the request, while it is on the line: writes and one-shot reads
    // of its station and of another one.
    driver->queueWrite(writeOf(KindHoldingReg, 20, 1, 1, bytes({7, 0})), 1);
    driver->queueWrite(writeOf(KindHoldingReg, 20, 1, 2, bytes({8, 0})), 1);
    queueOnce(readOf(KindHoldingReg, 30, 1, 1, 1, 1));
    queueOnce(readOf(KindHoldingReg, 30, 1, 2, 2, 2));
    const int writesBehind =
        rtutest::internals(*driver).writeVarList.size() - (c.target >= Write ? 1 : 0);
    const int readsBehind =
        rtutest::internals(*driver).onceReadVarList.size() - (c.target == OneShot ? 1 : 0);

    const bool busy = c.code == 5 || c.code == 6;
    for (int i = 0; busy && i < info.retryLimit; ++i) {
        ASSERT_EQ(exchange(), ResultRetry) << i;
        EXPECT_EQ(rtutest::internals(*driver).lastExceptionCode, c.code);
    }
    const int r = c.requesterId >= 0 && c.requesterId <= 11 ? c.requesterId : 0;
    EXPECT_EQ(exchange(), (c.foreign ? ResultForeignBadLength : ResultBadLength) + r);
    EXPECT_EQ(rtutest::internals(*driver).lastExceptionCode, c.code);
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_TRUE(rtutest::internals(*driver).pendingFrameList.isEmpty());
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.size(), writesBehind);
    // A refused write of the driver's own is read back first, so that the
    // image shows what the slave holds.
    const bool readBack = !c.foreign && (c.target == Write || c.target == BitWriteStep);
    EXPECT_EQ(rtutest::internals(*driver).onceReadVarList.size(), readsBehind + (readBack ? 1 : 0));
    EXPECT_EQ(rtutest::internals(*driver).readBacksAtHead, readBack ? 1 : 0);
    EXPECT_EQ(driver->readVarCount(), c.target == Cyclic ? 1 : 0);
    EXPECT_EQ(driver->currentRecord()->address, target.address);
    if (c.target == OneShot && !c.foreign)
        EXPECT_EQ(calls, std::vector<Call>({{c.requesterId, 33, 2}}));
    else
        EXPECT_TRUE(calls.empty());
    // A refused read step sends no write step: the register is as it was.
    EXPECT_EQ(slave.stations.at(1).holdings[10], 0x1200);

    // The slave is healthy again; everything that waited is carried out.
    slave.refuse = nullptr;
    drain();
    EXPECT_EQ(slave.stations.at(1).holdings[20], 7);
    EXPECT_EQ(slave.stations.at(2).holdings[20], 8);
}

const Refusal kRefusals[] = {
    {"CyclicIllegalAddress", Cyclic, 2, false, 0, false},
    {"CyclicIllegalFunction", Cyclic, 1, false, 4, true},
    {"CyclicForeign", Cyclic, 2, true, 3, false},
    {"OneShotIllegalValue", OneShot, 3, false, 5, false},
    {"OneShotRequester12", OneShot, 4, false, 12, true},
    {"OneShotForeign", OneShot, 2, true, 1, false},
    {"WriteIllegalValue", Write, 3, false, 2, false},
    {"WriteDeviceFailure", Write, 4, false, 0, true},
    {"WriteForeign", Write, 11, true, 11, false},
    {"BitWriteReadStepRefused", BitReadStep, 2, false, 0, false},
    {"BitWriteWriteStepRefused", BitWriteStep, 3, false, 1, true},
    {"CyclicBusy", Cyclic, 6, false, 0, false},
    {"OneShotBusy", OneShot, 6, false, 2, false},
    {"WriteBusyPerStation", Write, 6, false, 0, true},
    {"WriteAcknowledge", Write, 5, false, 7, false},
    {"BitWriteReadStepBusyForeign", BitReadStep, 6, true, 0, false},
};

INSTANTIATE_TEST_SUITE_P(RealLine, ExceptionReplyTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The last try decides: a give-up after silence purges, one after busy does not.
TEST_F(RealLine, LastTryDecidesWhetherAGiveUpPurges) {
    const QByteArray busy = withCrc(bytes({1, 0x83, 6}));
    for (bool busyLast : {false, true}) {
        SCOPED_TRACE(busyLast ? "busy last" : "silence last");
        queueOnce(readOf(KindHoldingReg, 0, 1, 1, 4, 4));
        ASSERT_NE(driver->nextFrame(), nullptr);
        driver->queueWrite(writeOf(KindHoldingReg, 20, 1, 1, bytes({7, 0})), 1);
        QByteArray r = busy;
        EXPECT_EQ(driver->handleReply(&r, r.size())->result, ResultRetry);
        EXPECT_EQ(driver->handleReply(nullptr, 0)->result, ResultRetry);
        if (busyLast)
            EXPECT_EQ(driver->handleReply(&r, r.size())->result, ResultBadLength + 4);
        else
            EXPECT_EQ(driver->handleReply(nullptr, 0)->result, ResultNoReply + 4);
        EXPECT_EQ(rtutest::internals(*driver).writeVarList.size(), busyLast ? 1 : 0);
        // A discarded write is read back, reporting to nobody.
        EXPECT_EQ(rtutest::internals(*driver).readBacksAtHead, busyLast ? 0 : 1);
        rtutest::internals(*driver).writeVarList.clear();
        rtutest::internals(*driver).onceReadVarList.clear();
        rtutest::internals(*driver).readBacksAtHead = 0;
    }
}

// --- write echoes --------------------------------------------------------------

// A late reply of the right size is not the acknowledgement of a write.
TEST_F(RealLine, WriteNeedsItsEcho) {
    driver->queueWrite(writeOf(KindHoldingReg, 100, 1, 1, bytes({0x34, 0x12})), 0);
    const ComFrame* f = driver->nextFrame();
    ASSERT_NE(f, nullptr);
    const QByteArray others[] = {
        withCrc(bytes({1, 6, 0, 100, 0x12, 0x35})),  // another value
        withCrc(bytes({1, 6, 0, 101, 0x12, 0x34})),  // another register
        withCrc(bytes({2, 6, 0, 100, 0x12, 0x34})),  // another station
        withCrc(bytes({1, 16, 0, 100, 0, 1})),       // another function
    };
    for (QByteArray late : {others[0], others[1]})
        EXPECT_EQ(driver->handleReply(&late, 8)->result, 0);
    QByteArray late = others[2];
    EXPECT_EQ(driver->handleReply(&late, 8)->result, ResultBadReply);
    EXPECT_TRUE(rtutest::internals(*driver).writeVarList.isEmpty());

    driver->queueWrite(writeOf(KindHoldingReg, 100, 1, 1, bytes({0x34, 0x12})), 0);
    ASSERT_NE(driver->nextFrame(), nullptr);
    late = others[3];
    EXPECT_EQ(driver->handleReply(&late, 8)->result, 0);
    EXPECT_EQ(exchange(), ResultOk);  // the echo
    EXPECT_EQ(slave.stations.at(1).holdings[100], 0x1234);
}

// --- the Modbus write limit -------------------------------------------------------

// With a block maximum of 125, long writes from SetRegisterData and
// AddListWriteVar reach the slave whole, in frames it accepts, in address
// order; a newer value of the same write still replaces a waiting one.
TEST_F(RealLine, LongWritesReachTheSlaveInFramesItAccepts) {
    info.maxPerRequest = 125;
    info.writeMode = 2;
    QByteArray values;
    for (int i = 0; i < 600; ++i) values.append(char(i * 13 + i / 7));
    ASSERT_GT(driver->setRegisterData(QString(), KindHoldingReg, QStringLiteral("100"), 1, values,
                                      300, 0, 0),
              0);
    ASSERT_GT(driver->setRegisterData(QString(), KindHoldingRegPair, QStringLiteral("500"), 1,
                                      values, 250, 0, 0),
              0);
    PlcVar direct = writeOf(KindHoldingReg, 0, 200, 2, values.left(400));
    driver->queueWrite(direct, 0);
    direct.data = values.mid(200, 400);
    const int queued = rtutest::internals(*driver).writeVarList.size();
    EXPECT_EQ(driver->queueWrite(direct, 0), queued);  // replaces the waiting one
    drain();
    EXPECT_EQ(slave.refusals, 0);

    int last = -1;
    for (const QByteArray& frame : sent) {
        if (frame.at(1) != 16) continue;
        const int address = uint8_t(frame.at(2)) << 8 | uint8_t(frame.at(3));
        const int quantity = uint8_t(frame.at(4)) << 8 | uint8_t(frame.at(5));
        EXPECT_LE(quantity, 123);
        if (frame.at(0) == 1 && address >= 500) EXPECT_EQ(quantity % 2, 0) << "a pair was cut";
        if (frame.at(0) == 1 && address > 100 && address < 400) EXPECT_GT(address, last);
        if (frame.at(0) == 1 && address < 400) last = address;
    }
    const rtutest::SlaveMemory& one = slave.stations.at(1);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(one.holdings[size_t(100 + i)],
                  uint8_t(values.at(2 * i + 1)) << 8 | uint8_t(values.at(2 * i)))
            << i;
    for (int k = 0; k < 125; ++k) {
        const uint32_t v = uint8_t(values.at(4 * k)) | uint8_t(values.at(4 * k + 1)) << 8 |
                           uint8_t(values.at(4 * k + 2)) << 16 |
                           uint32_t(uint8_t(values.at(4 * k + 3))) << 24;
        ASSERT_EQ(one.holdings[size_t(500 + 2 * k)], v >> 16) << k;
        ASSERT_EQ(one.holdings[size_t(501 + 2 * k)], v & 0xFFFF) << k;
    }
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(slave.stations.at(2).holdings[size_t(i)],
                  uint8_t(values.at(200 + 2 * i + 1)) << 8 | uint8_t(values.at(200 + 2 * i)))
            << i;
}

// --- broadcasts -----------------------------------------------------------------

// A write to station 0 is carried out by every slave and answered by none:
// the driver completes it whatever it is handed and moves on.
TEST_F(RealLine, BroadcastWriteCompletesWithoutAReply) {
    info.retryLimit = 0;
    driver->queueWrite(writeOf(KindHoldingReg, 5, 1, 0, bytes({0x34, 0x12})), 1);
    driver->queueWrite(writeOf(KindCoil, 6, 1, 0, bytes({1})), 1);
    driver->queueWrite(writeOf(KindHoldingReg, 200, 130, 0, QByteArray(260, '\x05')), 1);
    driver->queueWrite(writeOf(KindHoldingReg, 7, 1, 1, bytes({9, 0})), 1);
    const ComFrame* f = driver->nextFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->replyLength, 0);
    EXPECT_EQ(exchange(), ResultOk);  // the slave said nothing
    f = driver->nextFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->replyLength, 0);
    slave.answer(f->bytes);
    QByteArray stray = bytes({0x55, 0xAA, 0x01});
    EXPECT_EQ(driver->handleReply(&stray, stray.size())->result, ResultOk);
    EXPECT_EQ(exchange(), ResultOk);  // the first of two FC 16 frames
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.size(), 2);
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_EQ(driver->currentRecord()->length, 130);
    EXPECT_EQ(exchange(), ResultOk);  // the write to station 1 is still there
    EXPECT_TRUE(rtutest::internals(*driver).writeVarList.isEmpty());
    EXPECT_EQ(slave.broadcasts, 4);
    for (int s : {1, 2}) {
        EXPECT_EQ(slave.stations.at(s).holdings[5], 0x1234);
        EXPECT_EQ(slave.stations.at(s).coils[6], 1);
        EXPECT_EQ(slave.stations.at(s).holdings[329], 0x0505);
    }
    EXPECT_EQ(slave.stations.at(1).holdings[7], 9);
}

// Nobody answers a read at station 0: it goes out never, like a request that
// cannot be encoded.
TEST_F(RealLine, BroadcastReadIsNeverSent) {
    info.perStation = 1;
    driver->addCyclicRead(readOf(KindHoldingReg, 0, 2, 0));
    driver->addCyclicRead(readOf(KindHoldingReg, 0, 2, 1));
    queueOnce(readOf(KindHoldingReg, 0, 2, 0, 3, 9));
    EXPECT_EQ(driver->nextFrame(), nullptr);  // the one-shot read
    EXPECT_EQ(calls, std::vector<Call>({{3, 9, 2}}));
    EXPECT_TRUE(rtutest::internals(*driver).onceReadVarList.isEmpty());
    EXPECT_EQ(driver->nextFrame(), nullptr);  // the cyclic read of station 0 moves on
    EXPECT_EQ(rtutest::internals(*driver).readVarList.first().station, 1);
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().at(0), 1);
}

// --- callbacks ------------------------------------------------------------------

// The callback runs with no lock held, in the order the reads finished, and
// may queue the next one-shot read and a write, re-plan and read the image.
TEST_F(RealLine, CallbackRunsWithoutLocksAndMayCallTheDriver) {
    int nested = 0;
    inCallback = [&] {
        EXPECT_TRUE(rtutest::internals(*driver).listMutex.tryLock());
        rtutest::internals(*driver).listMutex.unlock();
        EXPECT_TRUE(rtutest::internals(*driver).image.imageMutex.tryLock());
        rtutest::internals(*driver).image.imageMutex.unlock();
        if (++nested > 3) return;
        PlcVar next = readOf(KindHoldingReg, 0, 1, 1, 7, 100 + nested);
        next.addressText = QStringLiteral("40");
        EXPECT_GT(driver->queueOnceRead(next, 0), 0);
        EXPECT_GT(
            driver->queueWrite(writeOf(KindHoldingReg, 50 + nested, 1, 1, bytes({nested, 0})), 0),
            0);
        QByteArray out;
        EXPECT_EQ(driver->getRegisterData(KindHoldingReg, QStringLiteral("40"), 1, out, 1), 1);
        HostVar tag;
        tag.kind = KindHoldingReg;
        tag.addressText = QStringLiteral("40");
        tag.length = 1;
        driver->rebuildReadList(QList<HostVar>() << tag);
        EXPECT_EQ(driver->readVarCount(), 1);
    };
    queueOnce(readOf(KindHoldingReg, 40, 1, 1, 7, 100));
    drain();
    EXPECT_EQ(calls, std::vector<Call>({{7, 100, 1}, {7, 101, 1}, {7, 102, 1}, {7, 103, 1}}));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(slave.stations.at(1).holdings[size_t(50 + i)], i);

    // Several reports of one call (a give-up that discards other reads)
    // keep their order, and so does a read that cannot be sent.
    calls.clear();
    nested = 10;
    info.retryLimit = 0;
    rtutest::internals(*driver).writeTurns = rtutest::internals(*driver).onceReadTurns = 0;
    for (int j : {1, 2, 3}) queueOnce(readOf(KindHoldingReg, j, 1, 1, 8, j));
    queueOnce(readOf(KindHoldingReg, 0, 1, 0, 9, 9));
    EXPECT_EQ(silence(), ResultNoReply + 8);
    EXPECT_EQ(calls, std::vector<Call>({{8, 1, 2}, {8, 2, 2}, {8, 3, 2}, {9, 9, 2}}));
}

// --- a re-plan while a cyclic read is on the line ---------------------------------

TEST_F(RealLine, ReplanDuringAReadReportsTheSentEntryAndKeepsTheNewPlan) {
    const auto plan = [&](std::initializer_list<const char*> addresses) {
        QList<HostVar> tags;
        for (const char* a : addresses) {
            HostVar t;
            t.kind = KindHoldingReg;
            t.addressText = QString::fromLatin1(a);
            t.length = 1;
            tags.append(t);
        }
        driver->rebuildReadList(tags);
    };
    const auto addresses = [&] {
        std::vector<int> out;
        for (const PlcVar& v : rtutest::internals(*driver).readVarList) out.push_back(v.address);
        return out;
    };
    slave.stations.at(1).holdings[100] = 0x1111;
    plan({"100", "200"});
    ASSERT_NE(driver->nextFrame(), nullptr);  // the read of 100
    plan({"300", "400"});
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_EQ(driver->currentRecord()->address, 100);
    EXPECT_EQ(addresses(), std::vector<int>({300, 400}));
    QByteArray out;
    driver->getRegisterData(KindHoldingReg, QStringLiteral("100"), 1, out, 1);
    EXPECT_EQ(out, bytes({0x11, 0x11}));

    // A re-plan to the same blocks: the entry sent is the head, and moves on.
    ASSERT_NE(driver->nextFrame(), nullptr);  // 300
    plan({"300", "400"});
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_EQ(addresses(), std::vector<int>({400, 300}));

    // The same after a give-up.
    info.retryLimit = 0;
    ASSERT_NE(driver->nextFrame(), nullptr);  // 400
    plan({"500"});
    EXPECT_EQ(silence(), ResultNoReply);
    EXPECT_EQ(driver->currentRecord()->address, 400);
    EXPECT_EQ(addresses(), std::vector<int>({500}));
}

}  // namespace
