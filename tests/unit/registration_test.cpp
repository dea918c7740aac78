// Queuing writes (coalescing, cap) and one-shot reads (splitting by the
// block maximum).
#include <climits>
#include <utility>
#include <vector>

#include "support.h"

using namespace rtutest;

namespace {

using Chunks = std::vector<std::pair<int, int>>;  // (address, length)

Chunks chunksOf(const QList<PlcVar>& list) {
    Chunks out;
    for (const PlcVar& v : list) out.emplace_back(v.address, v.length);
    return out;
}

PlcVar onceVar(int kind, const char* addressText, int length, int station = 1) {
    PlcVar v = makeVar(kind, 0, length, station);
    v.addressText = QString::fromLatin1(addressText);
    v.requesterId = 3;
    v.jobId = 4;
    return v;
}

class Registration : public DriverFixture {};

}  // namespace

TEST_F(Registration, WriteCoalescingLosesFirstOrLastValue) {
    EXPECT_EQ(driver->queueWrite(makeVar(5, 100, 1, 1, bytes({1, 0})), 0), 1);
    EXPECT_EQ(driver->queueWrite(makeVar(5, 100, 1, 1, bytes({2, 0})), 0), 2);
    EXPECT_EQ(driver->queueWrite(makeVar(5, 100, 1, 1, bytes({3, 0})), 0), 2);
    ASSERT_EQ(rtutest::internals(*driver).writeVarList.size(), 2);
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.at(0).data.toHex(),
              bytes({1, 0}).toHex());  // may be on the line
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.at(1).data.toHex(), bytes({3, 0}).toHex());
}

TEST_F(Registration, WriteMergesIntoHeadOrIntoOtherTarget) {
    driver->queueWrite(makeVar(5, 100, 1, 1), 0);
    driver->queueWrite(makeVar(5, 200, 1, 1), 0);
    // Only the head matches: appended.
    EXPECT_EQ(driver->queueWrite(makeVar(5, 100, 1, 1), 0), 3);
    // Differs from index 1 in one target field each: appended.
    EXPECT_EQ(driver->queueWrite(makeVar(5, 200, 1, 2), 0), 4);
    EXPECT_EQ(driver->queueWrite(makeVar(7, 200, 1, 1), 0), 5);
    EXPECT_EQ(driver->queueWrite(makeVar(5, 201, 1, 1), 0), 6);
    EXPECT_EQ(driver->queueWrite(makeVar(5, 200, 2, 1), 0), 7);
    // Same target, other texts and data: overwrites the whole entry.
    PlcVar newer = makeVar(5, 200, 1, 1, bytes({9, 9}));
    newer.name = QStringLiteral("newer");
    newer.requesterId = 6;
    EXPECT_EQ(driver->queueWrite(newer, 0), 7);
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.at(1).name.toStdString(),
              newer.name.toStdString());
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.at(1).requesterId, 6);
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.at(1).data.toHex(), newer.data.toHex());
}

TEST_F(Registration, WriteCapOrForceIgnored) {
    for (int i = 0; i < Modbus_RTU_Master::kMaxQueued; ++i)
        driver->queueWrite(makeVar(5, i, 1, 1), 0);
    ASSERT_EQ(rtutest::internals(*driver).writeVarList.size(), 1024);
    EXPECT_EQ(driver->queueWrite(makeVar(5, 5000, 1, 1), 0), 1024);  // dropped
    EXPECT_EQ(driver->queueWrite(makeVar(5, 5000, 1, 1), 2), 1024);  // only 1 forces
    // A match is still overwritten at the cap.
    EXPECT_EQ(driver->queueWrite(makeVar(5, 7, 1, 1, bytes({5, 0})), 0), 1024);
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.at(7).data.toHex(), bytes({5, 0}).toHex());
    // Force appends past the cap and beside an equal entry.
    EXPECT_EQ(driver->queueWrite(makeVar(5, 7, 1, 1), 1), 1025);
    EXPECT_EQ(driver->queueWrite(makeVar(5, 5000, 1, 1), 1), 1026);
}

TEST_F(Registration, OneShotSplitWrongChunksUnitsOrFields) {
    const struct {
        const char* fault;
        int maxPerRequest;
        PlcVar var;
        Chunks chunks;
    } cases[] = {
        {"registers by N", 10, onceVar(5, "100", 25), {{100, 10}, {110, 10}, {120, 5}}},
        {"exact multiple ends with N", 10, onceVar(4, "100", 20), {{100, 10}, {110, 10}}},
        {"bits in bytes, step 8N bits", 4, onceVar(0, "13", 40), {{8, 4}, {40, 2}}},
        {"register bit is one register", 10, onceVar(2, "100.5", 3), {{100, 1}}},
        {"register bits across registers", 10, onceVar(3, "1.10", 10), {{1, 2}}},
        {"N of 0 taken as 1", 0, onceVar(5, "100", 3), {{100, 1}, {101, 1}, {102, 1}}},
        {"negative N taken as 1", -4, onceVar(5, "100", 2), {{100, 1}, {101, 1}}},
        {"zero length queues nothing", 10, onceVar(5, "100", 0), {}},
        {"negative length queues nothing", 10, onceVar(5, "100", -5), {}},
        {"negative bit count queues nothing", 10, onceVar(0, "13", -20), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        rtutest::internals(*driver).onceReadVarList.clear();
        info.maxPerRequest = c.maxPerRequest;
        PlcVar v = c.var;
        v.rmwStep = -1;
        v.reserved52 = 7;
        const int size = driver->queueOnceRead(v, 0);
        EXPECT_EQ(size, rtutest::internals(*driver).onceReadVarList.size());
        EXPECT_EQ(chunksOf(rtutest::internals(*driver).onceReadVarList), c.chunks);
        for (const PlcVar& e : rtutest::internals(*driver).onceReadVarList) {
            EXPECT_EQ(e.kind, c.var.kind);
            EXPECT_EQ(e.station, 1);
            EXPECT_EQ(e.requesterId, 3);
            EXPECT_EQ(e.jobId, 4);
            EXPECT_EQ(e.rmwStep, 0);
            EXPECT_EQ(e.reserved52, 0);
        }
    }
}

TEST_F(Registration, OneShotRepeatQueuedTwiceOrOtherJobMerged) {
    const PlcVar original = onceVar(5, "100", 25);
    PlcVar first = original;
    EXPECT_EQ(driver->queueOnceRead(first, 0), 3);
    PlcVar again = original;
    EXPECT_EQ(driver->queueOnceRead(again, 0), 3);
    PlcVar otherJob = original;
    otherJob.jobId = 5;
    EXPECT_EQ(driver->queueOnceRead(otherJob, 0), 6);
}

TEST_F(Registration, OneShotForceIsParsedOrSplit) {
    PlcVar v = onceVar(3, "100", 25);  // would be refused unforced
    v.address = 77;
    EXPECT_EQ(driver->queueOnceRead(v, 1), 1);
    EXPECT_EQ(driver->queueOnceRead(v, 1), 2);
    EXPECT_EQ(chunksOf(rtutest::internals(*driver).onceReadVarList), (Chunks{{77, 25}, {77, 25}}));
}

TEST_F(Registration, OneShotInvalidAddressQueuedOrRecordChanged) {
    for (const auto& [kind, text] :
         {std::pair<int, const char*>{3, "100"}, {2, "-1.3"}, {5, "-4"}}) {
        SCOPED_TRACE(text);
        PlcVar v = onceVar(kind, text, 4, 7);
        v.address = 55;
        v.rmwStep = -1;
        v.reserved52 = 9;
        EXPECT_EQ(driver->queueOnceRead(v, 0), 0);
        EXPECT_TRUE(rtutest::internals(*driver).onceReadVarList.isEmpty());
        EXPECT_EQ(v.station, 7);
        EXPECT_EQ(v.address, 55);
        EXPECT_EQ(v.length, 4);
        EXPECT_EQ(v.rmwStep, -1);
        EXPECT_EQ(v.reserved52, 9);
    }
}

TEST_F(Registration, OneShotStationNotDefaultedOrOverwritten) {
    PlcVar flat = onceVar(5, "100", 1, 7);
    driver->queueOnceRead(flat, 0);
    info.perStation = 1;
    PlcVar own = onceVar(5, "200", 1, 7);
    driver->queueOnceRead(own, 0);
    ASSERT_EQ(rtutest::internals(*driver).onceReadVarList.size(), 2);
    EXPECT_EQ(rtutest::internals(*driver).onceReadVarList.at(0).station, 1);  // defaultStation
    EXPECT_EQ(rtutest::internals(*driver).onceReadVarList.at(1).station, 7);
}

TEST_F(Registration, OneShotCapIgnored) {
    info.maxPerRequest = 1;
    PlcVar v = onceVar(5, "0", 1030);
    EXPECT_EQ(driver->queueOnceRead(v, 0), 1024);
    EXPECT_EQ(rtutest::internals(*driver).onceReadVarList.last().address, 1023);
}

// Lengths are cut to 65536 items, so the chunk count stays bounded and no
// arithmetic overflows. (An address past 16 bits does not parse at all.)
TEST_F(Registration, OneShotHugeLengthOverflowsOrExplodes) {
    info.maxPerRequest = 1000;
    const struct {
        const char* fault;
        PlcVar var;
        int entries;
        std::pair<int, int> last;
    } cases[] = {
        // A block maximum of 1000 is as large as one frame allows: 125
        // registers, 250 bytes of bits.
        {"registers", onceVar(5, "100", INT_MAX), 525, {100 + 524 * 125, 36}},
        {"bits", onceVar(0, "0", INT_MAX), 33, {64000, 192}},
        {"register bits", onceVar(2, "0.0", INT_MAX), 33, {4000, 96}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        rtutest::internals(*driver).onceReadVarList.clear();
        PlcVar v = c.var;
        EXPECT_EQ(driver->queueOnceRead(v, 0), c.entries);
        ASSERT_EQ(rtutest::internals(*driver).onceReadVarList.size(), c.entries);
        const PlcVar& last = rtutest::internals(*driver).onceReadVarList.last();
        EXPECT_EQ(std::make_pair(last.address, last.length), c.last);
    }
}
