// The reply dispatcher: result codes, retries and give-up, the purge after a
// give-up, multi-frame requests and the completion callback.
#include <tuple>
#include <vector>

#include "support.h"

namespace {

using rtutest::bytes;
using rtutest::makeVar;
using rtutest::withCrc;

using Call = std::tuple<int, int, int, int>;  // context, requesterId, jobId, status
std::vector<Call> calls;

void RTUMASTER_CALL record(int32_t context, int32_t requesterId, int32_t jobId, int32_t status) {
    calls.emplace_back(context, requesterId, jobId, status);
}

constexpr int kContext = 77;
constexpr int kForeign = 5;  // an origin other than the port's localOrigin (0)

enum Fault { Silence, NullReply, BadCrc, WrongLength };

PlcVar readVar(int kind, int address, int length, int station = 1, int origin = 0) {
    PlcVar v = makeVar(kind, address, length, station);
    v.jobId = -1;
    v.origin = origin;
    return v;
}

PlcVar writeVar(int kind, int address, int length, int station, QByteArray data, int origin = 0) {
    PlcVar v = makeVar(kind, address, length, station, data);
    v.direction = 1;
    v.origin = origin;
    return v;
}

PlcVar onceVar(int requesterId, int jobId, int address, int station = 1, int origin = 0) {
    PlcVar v = readVar(5, address, 1, station, origin);
    v.requesterId = requesterId;
    v.jobId = jobId;
    return v;
}

// What a healthy slave answers to `f`: an echo for a write, data bytes
// 01, 12, 23, ... for a read.
QByteArray goodReply(const ComFrame& f) {
    if (f.var.direction == 1) return withCrc(f.bytes.left(6));
    QByteArray r = bytes({uint8_t(f.bytes[0]), uint8_t(f.bytes[1]), f.dataLength});
    for (int i = 0; i < f.dataLength; ++i) r.append(char(1 + 17 * i));
    return withCrc(r);
}

class DispatcherTest : public rtutest::DriverFixture {
protected:
    void SetUp() override {
        calls.clear();
        info.callbackContext = kContext;
        driver->setCallback(record);
    }

    ComFrame* next() {
        ComFrame* f = driver->nextFrame();
        EXPECT_NE(f, nullptr) << "nothing scheduled";
        return f;
    }
    int32_t answer(QByteArray reply) { return driver->handleReply(&reply, reply.size())->result; }
    // Schedules the next request and answers it as a healthy slave would.
    int32_t exchange() {
        ComFrame* f = next();
        return f ? answer(goodReply(*f)) : -1;
    }
    // Answers the frame already pending as a healthy slave would.
    int32_t answerPending() {
        if (rtutest::internals(*driver).pendingFrameList.isEmpty()) {
            ADD_FAILURE() << "no frame pending";
            return -1;
        }
        return answer(goodReply(rtutest::internals(*driver).pendingFrameList.first()));
    }
    int32_t fail(Fault fault) {
        if (rtutest::internals(*driver).pendingFrameList.isEmpty()) {
            ADD_FAILURE() << "no frame pending";
            return -1;
        }
        const ComFrame& f = rtutest::internals(*driver).pendingFrameList.first();
        QByteArray r = goodReply(f);
        switch (fault) {
            case Silence:
                return driver->handleReply(&r, 0)->result;
            case NullReply:
                return driver->handleReply(nullptr, 5)->result;
            case BadCrc:
                r[r.size() - 1] = char(r[r.size() - 1] ^ 0xFF);
                return answer(r);
            default:  // well formed, one byte too long
                return answer(withCrc(r.left(r.size() - 2) + bytes({0})));
        }
    }
    QByteArray holding(int reg, int count) {
        QByteArray out;
        driver->getRegisterData(KindHoldingReg, QString::number(reg), 1, out, count);
        return out;
    }
};

TEST_F(DispatcherTest, GoodCyclicReadIsStoredAndMovesEntryToEnd) {
    driver->addCyclicRead(readVar(5, 0, 2));
    driver->addCyclicRead(readVar(5, 10, 2));
    ASSERT_NE(next(), nullptr);
    QByteArray reply = withCrc(bytes({1, 3, 4, 0x12, 0x34, 0x56, 0x78}));
    PlcVar* result = driver->handleReply(&reply, reply.size());
    EXPECT_EQ(result, driver->currentRecord());
    EXPECT_EQ(result->result, ResultOk);
    EXPECT_EQ(result->address, 0);
    EXPECT_EQ(rtutest::internals(*driver).readVarList.first().address, 10);
    EXPECT_EQ(rtutest::internals(*driver).readVarList.last().address, 0);
    EXPECT_TRUE(rtutest::internals(*driver).pendingFrameList.isEmpty());
    EXPECT_EQ(holding(0, 2).toHex(), QByteArray("34127856"));
}

TEST_F(DispatcherTest, FailedFrameIsOfferedAgainUntilRetryLimit) {
    driver->addCyclicRead(readVar(5, 0, 2));
    ComFrame* f = next();
    const QByteArray sent = f->bytes;
    EXPECT_EQ(fail(Silence), ResultRetry);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_EQ(driver->nextFrame(), f);
    EXPECT_EQ(f->bytes, sent);
    EXPECT_EQ(fail(Silence), ResultRetry);
    EXPECT_EQ(info.retryCount, 2);
    EXPECT_EQ(fail(Silence), ResultNoReply);
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_TRUE(rtutest::internals(*driver).pendingFrameList.isEmpty());
    EXPECT_EQ(driver->readVarCount(), 1);  // cyclic reads survive a give-up
}

struct GiveUp {
    const char* name;
    bool foreign;
    int requesterId;
    Fault fault;
    int code;
};

class GiveUpCodeTest : public DispatcherTest, public ::testing::WithParamInterface<GiveUp> {};

TEST_P(GiveUpCodeTest, RetriesThenReportsCode) {
    const GiveUp& c = GetParam();
    PlcVar v = readVar(5, 0, 2, 1, c.foreign ? kForeign : 0);
    v.requesterId = c.requesterId;
    driver->addCyclicRead(v);
    ASSERT_NE(next(), nullptr);
    for (int i = 0; i < info.retryLimit; ++i) ASSERT_EQ(fail(c.fault), ResultRetry) << i;
    EXPECT_EQ(fail(c.fault), c.code);
    EXPECT_TRUE(rtutest::internals(*driver).pendingFrameList.isEmpty());
}

const GiveUp kGiveUps[] = {
    {"OwnNothing", false, 0, Silence, 41},
    {"OwnNothingRequester3", false, 3, Silence, 44},
    {"OwnNothingRequester11", false, 11, Silence, 52},
    {"OwnNothingRequester12", false, 12, Silence, 41},
    {"OwnNothingRequesterMinus1", false, -1, Silence, 41},
    {"OwnNullReply", false, 0, NullReply, 41},
    {"OwnBadCrc", false, 0, BadCrc, 11},
    {"OwnBadCrcRequester5", false, 5, BadCrc, 16},
    {"OwnWrongLength", false, 0, WrongLength, 71},
    {"OwnWrongLengthRequester2", false, 2, WrongLength, 73},
    {"ForeignNothing", true, 0, Silence, 141},
    {"ForeignNothingRequester12", true, 12, Silence, 141},
    {"ForeignBadCrcRequester3", true, 3, BadCrc, 114},
    {"ForeignWrongLengthRequester1", true, 1, WrongLength, 172},
    {"ForeignNullReplyRequester11", true, 11, NullReply, 152},
};

INSTANTIATE_TEST_SUITE_P(Dispatcher, GiveUpCodeTest, ::testing::ValuesIn(kGiveUps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, ForeignReplyAcceptedWithoutTouchingImage) {
    driver->addCyclicRead(readVar(5, 0, 2, 1, kForeign));
    EXPECT_EQ(exchange(), ResultForeignOk);
    EXPECT_EQ(holding(0, 2).toHex(), QByteArray("00000000"));
    EXPECT_TRUE(rtutest::internals(*driver).pendingFrameList.isEmpty());
    EXPECT_EQ(rtutest::internals(*driver).readCycleCount,
              0);  // foreign requests do not count towards a scan
}

TEST_F(DispatcherTest, ForeignOneShotReadFinishesWithoutCallback) {
    PlcVar v = onceVar(4, 9, 0, 1, kForeign);
    driver->queueOnceRead(v, 1);
    EXPECT_EQ(exchange(), ResultForeignOk);
    EXPECT_TRUE(rtutest::internals(*driver).onceReadVarList.isEmpty());
    EXPECT_TRUE(calls.empty());
}

TEST_F(DispatcherTest, AcceptedReplyResetsRetryCount) {
    driver->addCyclicRead(readVar(5, 0, 2));
    ASSERT_NE(next(), nullptr);
    EXPECT_EQ(fail(Silence), ResultRetry);
    EXPECT_EQ(fail(Silence), ResultRetry);
    ASSERT_EQ(answerPending(), ResultOk);
    EXPECT_EQ(info.retryCount, 0);
    ASSERT_NE(next(), nullptr);
    EXPECT_EQ(fail(BadCrc), ResultRetry);
    EXPECT_EQ(fail(BadCrc), ResultRetry);  // a stale count would give up here
    EXPECT_EQ(fail(BadCrc), ResultBadReply);
}

struct TwoFrame {
    const char* name;
    int origin;
    int firstCode, secondCode;
};

class TwoFrameWriteTest : public DispatcherTest, public ::testing::WithParamInterface<TwoFrame> {};

TEST_P(TwoFrameWriteTest, ReadStepLeavesRequestUnfinished) {
    const TwoFrame& c = GetParam();
    driver->queueWrite(writeVar(3, 1603, 1, 1, bytes({1}), c.origin), 0);
    ComFrame* read = next();
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->var.rmwStep, -1);
    EXPECT_EQ(answer(withCrc(bytes({1, 3, 2, 0x12, 0x34}))), c.firstCode);
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.size(), 1);
    ASSERT_EQ(rtutest::internals(*driver).pendingFrameList.size(), 1);
    EXPECT_EQ(rtutest::internals(*driver).pendingFrameList.first().bytes.toHex(),
              withCrc(bytes({1, 6, 0x00, 0x64, 0x12, 0x3C})).toHex());
    // A foreign slave's register completes the write but is not stored.
    const bool own = c.origin == 0;
    EXPECT_EQ(holding(100, 1).toHex(), QByteArray(own ? "3412" : "0000"));

    EXPECT_EQ(exchange(), c.secondCode);
    EXPECT_TRUE(rtutest::internals(*driver).writeVarList.isEmpty());
    EXPECT_TRUE(rtutest::internals(*driver).pendingFrameList.isEmpty());
    EXPECT_EQ(driver->currentRecord()->address, 1603);
    // The echoed write step is what the slave holds now.
    EXPECT_EQ(holding(100, 1).toHex(), QByteArray(own ? "3c12" : "0000"));
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, TwoFrameWriteTest,
                         ::testing::Values(TwoFrame{"Own", 0, ResultOk, ResultOk},
                                           TwoFrame{"Foreign", kForeign, ResultOk,
                                                    ResultForeignOk}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read record that carries the read-step mark is still a read, own or
// foreign: the frames of its later parts go out as they were built.
class ReadStepMarkTest : public DispatcherTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReadStepMarkTest, LeavesTheReadsLaterFramesAlone) {
    info.maxPerRequest = 10;
    PlcVar v = readVar(KindHoldingRegBit, 100 * 16, 25 * 16, 1, GetParam());
    v.rmwStep = -1;
    driver->addCyclicRead(v);
    ComFrame* f = next();
    ASSERT_NE(f, nullptr);
    const QList<ComFrame> built = rtutest::internals(*driver).pendingFrameList;
    ASSERT_GE(built.size(), 2);
    EXPECT_GE(answer(goodReply(*f)), ResultOk);
    const QList<ComFrame>& rest = rtutest::internals(*driver).pendingFrameList;
    ASSERT_EQ(rest.size(), built.size() - 1);
    for (int i = 0; i < rest.size(); ++i)
        EXPECT_EQ(rest[i].bytes.toHex(), built[i + 1].bytes.toHex()) << "frame " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(OwnAndForeign, ReadStepMarkTest, ::testing::Values(0, kForeign));

TEST_F(DispatcherTest, GiveUpOnReadStepDropsWriteStep) {
    info.retryLimit = 0;
    driver->queueWrite(writeVar(3, 1603, 1, 1, bytes({1})), 0);
    ASSERT_NE(next(), nullptr);
    EXPECT_EQ(fail(Silence), ResultNoReply);
    EXPECT_TRUE(rtutest::internals(*driver).pendingFrameList.isEmpty());
    EXPECT_TRUE(rtutest::internals(*driver).writeVarList.isEmpty());
    EXPECT_EQ(driver->currentRecord()->address, 1603);
}

TEST_F(DispatcherTest, ScanCompleteAfterMoreFinishesThanPlannedReads) {
    driver->addCyclicRead(readVar(5, 0, 1));
    driver->addCyclicRead(readVar(5, 10, 1));
    const auto state = [&] {
        return std::make_pair(rtutest::internals(*driver).readCycleCount, info.scanComplete);
    };
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_EQ(state(), std::make_pair(1, 0));
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_EQ(state(), std::make_pair(2, 0));
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_EQ(state(), std::make_pair(0, 1));
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_EQ(state(), std::make_pair(0, 1));  // no counting once complete
    ASSERT_NE(next(), nullptr);
    EXPECT_EQ(fail(Silence), ResultRetry);
    EXPECT_EQ(state(), std::make_pair(0, 0));
    EXPECT_EQ(answerPending(), ResultOk);
    EXPECT_EQ(state(), std::make_pair(1, 0));
}

// Writes and one-shot reads at stations 5 and 6 behind a write to station 5 that fails.
class PurgeTest : public DispatcherTest {
protected:
    void SetUp() override {
        DispatcherTest::SetUp();
        info.retryLimit = 0;
        driver->addCyclicRead(readVar(5, 0, 1, 5));
        driver->queueWrite(writeVar(5, 0, 1, 5, bytes({1, 0})), 1);
        driver->queueWrite(writeVar(5, 1, 1, 6, bytes({2, 0})), 1);
        driver->queueWrite(writeVar(5, 2, 1, 5, bytes({3, 0})), 1);
        // Pair (1, 1) has two entries and must still be reported once.
        for (PlcVar v : {onceVar(1, 1, 10, 5), onceVar(2, 2, 11, 6), onceVar(3, 3, 12, 5, kForeign),
                         onceVar(4, 4, 13, 5), onceVar(1, 1, 14, 5)})
            driver->queueOnceRead(v, 1);
        ComFrame* f = next();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->var.station, 5);
        ASSERT_EQ(f->var.address, 0);
    }
    std::vector<int> addresses(const QList<PlcVar>& list) {
        std::vector<int> out;
        for (const PlcVar& v : list) out.push_back(v.address);
        return out;
    }
};

TEST_F(PurgeTest, PerStationGiveUpDiscardsOnlyThatStation) {
    info.perStation = 1;
    EXPECT_EQ(fail(Silence), ResultNoReply);
    EXPECT_EQ(driver->currentRecord()->station, 5);
    EXPECT_EQ(addresses(rtutest::internals(*driver).writeVarList), std::vector<int>({1}));
    // First the read-backs of the lost write (register 0) and of the discarded
    // one of its station (register 2), which report to nobody.
    EXPECT_EQ(addresses(rtutest::internals(*driver).onceReadVarList), std::vector<int>({0, 2, 11}));
    EXPECT_EQ(rtutest::internals(*driver).readBacksAtHead, 2);
    EXPECT_EQ(driver->readVarCount(), 1);
    // Each own discarded read hears once, in list order; the foreign one never.
    EXPECT_EQ(calls, std::vector<Call>({{kContext, 1, 1, 2}, {kContext, 4, 4, 2}}));
}

TEST_F(PurgeTest, FlatGiveUpDiscardsAllWritesAndOneShotReads) {
    EXPECT_EQ(fail(Silence), ResultNoReply);
    EXPECT_TRUE(rtutest::internals(*driver).writeVarList.isEmpty());
    // Only the read-backs of the lost write and the discarded ones are left.
    EXPECT_EQ(addresses(rtutest::internals(*driver).onceReadVarList), std::vector<int>({0, 1, 2}));
    EXPECT_EQ(rtutest::internals(*driver).readBacksAtHead, 3);
    EXPECT_EQ(driver->readVarCount(), 1);
    EXPECT_EQ(calls,
              std::vector<Call>({{kContext, 1, 1, 2}, {kContext, 2, 2, 2}, {kContext, 4, 4, 2}}));
}

// A one-shot read of 25 registers with a block maximum of 10: three entries.
class SplitReadTest : public DispatcherTest {
protected:
    void SetUp() override {
        DispatcherTest::SetUp();
        PlcVar v = onceVar(4, 9, 0);
        v.addressText = QStringLiteral("0");
        v.length = 25;
        ASSERT_EQ(driver->queueOnceRead(v, 0), 3);
    }
};

TEST_F(SplitReadTest, ReportsOnceAfterLastChunk) {
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_EQ(calls, std::vector<Call>({{kContext, 4, 9, 1}}));
    EXPECT_TRUE(rtutest::internals(*driver).onceReadVarList.isEmpty());
}

TEST_F(SplitReadTest, FailedFirstChunkReportsOnceAndDropsTheRest) {
    info.retryLimit = 0;
    info.perStation = 1;  // the purge keeps other stations' entries
    // The same job's read of another station goes with it; another job stays.
    for (PlcVar v : {onceVar(4, 9, 60, 2), onceVar(7, 7, 50, 2)}) driver->queueOnceRead(v, 1);
    ASSERT_NE(next(), nullptr);
    EXPECT_EQ(fail(BadCrc), ResultBadReply + 4);
    EXPECT_EQ(calls, std::vector<Call>({{kContext, 4, 9, 2}}));
    ASSERT_EQ(rtutest::internals(*driver).onceReadVarList.size(), 1);
    EXPECT_EQ(rtutest::internals(*driver).onceReadVarList.first().requesterId, 7);
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_EQ(calls, std::vector<Call>({{kContext, 4, 9, 2}, {kContext, 7, 7, 1}}));
}

TEST_F(SplitReadTest, NoCallbackRegisteredIsNotCalled) {
    driver->setCallback(nullptr);
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_EQ(exchange(), ResultOk);
    EXPECT_EQ(exchange(), ResultOk);
    PlcVar v = onceVar(4, 10, 0);
    v.addressText = QStringLiteral("0");
    v.length = 2;
    driver->queueOnceRead(v, 0);
    info.retryLimit = 0;
    ASSERT_NE(next(), nullptr);
    EXPECT_EQ(fail(Silence), ResultNoReply + 4);
    EXPECT_TRUE(calls.empty());
}

TEST_F(DispatcherTest, NoPendingFrameChangesNothing) {
    driver->addCyclicRead(readVar(5, 0, 2));
    rtutest::internals(*driver).currentVar.address = 1234;
    rtutest::internals(*driver).currentVar.result = 55;
    info.retryCount = 1;
    QByteArray reply = withCrc(bytes({1, 3, 4, 1, 2, 3, 4}));
    PlcVar* result = driver->handleReply(&reply, reply.size());
    EXPECT_EQ(result, driver->currentRecord());
    EXPECT_EQ(result->result, ResultOk);
    EXPECT_EQ(result->address, 1234);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_EQ(driver->readVarCount(), 1);
    EXPECT_EQ(holding(0, 2).toHex(), QByteArray("00000000"));
    EXPECT_TRUE(calls.empty());
}

}  // namespace

namespace {

// A reply that arrives after its request was given up has a good CRC and may
// have the size the next request expects; its data must not land there.
TEST_F(DispatcherTest, LateReplyOfAnotherRequestIsRefusedAndLeavesTheImage) {
    driver->addCyclicRead(readVar(KindHoldingReg, 100, 2, 1));
    const ComFrame* f = next();
    ASSERT_NE(f, nullptr);
    const QByteArray good = goodReply(*f);
    const struct {
        const char* name;
        QByteArray reply;
    } lateReplies[] = {
        {"other station", withCrc(bytes({0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD}))},
        {"other function", withCrc(bytes({0x01, 0x04, 0x04, 0xAA, 0xBB, 0xCC, 0xDD}))},
    };
    for (const auto& late : lateReplies) {
        SCOPED_TRACE(late.name);
        ASSERT_EQ(late.reply.size(), good.size());
        EXPECT_EQ(answer(late.reply), ResultRetry);
        EXPECT_EQ(rtutest::internals(*driver).pendingFrameList.size(), 1);
    }
    QByteArray out;
    driver->getRegisterData(KindHoldingReg, QStringLiteral("100"), 1, out, 2);
    EXPECT_EQ(out, QByteArray(4, '\0'));
    EXPECT_EQ(answer(good), ResultOk);
    driver->getRegisterData(KindHoldingReg, QStringLiteral("100"), 1, out, 2);
    EXPECT_EQ(out, bytes({0x12, 0x01, 0x34, 0x23}));
}

}  // namespace

namespace {

// A reply is judged by the framing its request went out with: a host that
// switches to encapsulated framing while a plain write is on the line does
// not get another station's echo (or any frame with a good CRC) accepted.
TEST_F(DispatcherTest, FramingSwitchedWhileOnTheLineChangesTheJudgement) {
    driver->queueWrite(writeVar(5, 100, 1, 1, bytes({0x34, 0x12})), 0);
    ComFrame* f = next();
    ASSERT_NE(f, nullptr);
    const QByteArray echo = goodReply(*f);
    info.encapsulated = 1;
    EXPECT_EQ(answer(withCrc(bytes({2, 6, 0, 100, 0x12, 0x34}))), ResultRetry);
    EXPECT_EQ(holding(100, 1).toHex(), QByteArray("0000"));
    EXPECT_EQ(answer(echo), ResultOk);
    EXPECT_EQ(holding(100, 1).toHex(), QByteArray("3412"));

    // And the other way round: an encapsulated write's gateway reply is not an echo.
    driver->queueWrite(writeVar(5, 101, 1, 1, bytes({0x78, 0x56})), 0);
    f = next();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->sendLength, 24);
    info.encapsulated = 0;
    EXPECT_EQ(answer(withCrc(bytes({9, 9, 9, 9, 9, 9}))), ResultOk);
    EXPECT_EQ(holding(101, 1).toHex(), QByteArray("7856"));
}

// The image after a write holds what the slave holds: a write the slave
// refused, or one given up, is read back before anything else; the read
// reports to nobody and leaves the slave's value on the screen.
TEST_F(DispatcherTest, RefusedWriteLeavesItsValueOnTheScreen) {
    info.retryLimit = 0;
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "given up");
        driver->queueWrite(writeVar(5, 100, 2, 1, bytes({1, 0, 2, 0})), 0);
        ComFrame* f = next();
        ASSERT_NE(f, nullptr);
        if (refused)
            EXPECT_EQ(answer(withCrc(bytes({1, 0x90, 2}))), ResultBadLength);
        else
            EXPECT_EQ(fail(Silence), ResultNoReply);
        EXPECT_EQ(holding(100, 2).toHex(), QByteArray(refused ? "00000000" : "12013423"));
        f = next();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->bytes, withCrc(bytes({1, 3, 0, 100, 0, 2})));
        EXPECT_EQ(answer(goodReply(*f)), ResultOk);
        EXPECT_EQ(holding(100, 2).toHex(), QByteArray("12013423"));  // the slave's registers
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(rtutest::internals(*driver).readBacksAtHead, 0);
        EXPECT_EQ(driver->nextFrame(), nullptr);
    }
}

}  // namespace
