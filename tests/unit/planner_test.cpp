// The read planner: the host's tag list into merged block reads, flat and per
// station.
#include <climits>
#include <vector>

#include "support.h"

using namespace rtutest;

namespace {

struct Tag {
    int kind;
    const char* address;
    int length;
    int station = 9;  // the flat plan must ignore it
};

// A planned entry; `opener` is the index of the tag whose texts it carries.
struct Entry {
    int kind;
    int station;
    int address;
    int length;
    int opener;
};

struct PlanCase {
    const char* fault;
    int maxPerRequest;
    std::vector<Tag> tags;
    std::vector<Entry> entries;
};

QList<HostVar> hostList(const std::vector<Tag>& tags) {
    QList<HostVar> list;
    for (size_t i = 0; i < tags.size(); ++i)
        list.append(makeHostVar(tags[i].kind, tags[i].station, QString::fromLatin1(tags[i].address),
                                tags[i].length, i));
    return list;
}

class Planner : public DriverFixture {
protected:
    void expectPlans(const std::vector<PlanCase>& cases, bool perStation) {
        info.perStation = perStation ? 1 : 0;
        for (const PlanCase& c : cases) {
            SCOPED_TRACE(c.fault);
            info.maxPerRequest = c.maxPerRequest;
            const QList<HostVar> hosts = hostList(c.tags);
            const int result = driver->rebuildReadList(hosts);
            const QList<PlcVar>& got = rtutest::internals(*driver).readVarList;
            EXPECT_EQ(result, perStation ? got.size() : 0);
            ASSERT_EQ(got.size(), int(c.entries.size()));
            for (int i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(i);
                const Entry& want = c.entries[size_t(i)];
                EXPECT_EQ(got[i].kind, want.kind);
                EXPECT_EQ(got[i].station, want.station);
                EXPECT_EQ(got[i].address, want.address);
                EXPECT_EQ(got[i].length, want.length);
                EXPECT_EQ(got[i].name.toStdString(), hosts[want.opener].name.toStdString());
                EXPECT_EQ(got[i].addressText.toStdString(),
                          hosts[want.opener].addressText.toStdString());
            }
        }
    }
};

}  // namespace

TEST_F(Planner, FlatPlanSplitsMergesOrOrdersWrongly) {
    expectPlans(
        {
            {"single variable", 10, {{5, "100", 4}}, {{5, 1, 100, 4, 0}}},
            {"overlap keeps the opener", 10, {{5, "100", 4}, {7, "102", 2}}, {{5, 1, 100, 4, 0}}},
            {"growth", 10, {{5, "100", 4}, {5, "102", 6}}, {{5, 1, 100, 8, 0}}},
            {"gap bridged while the span is N",
             10,
             {{5, "100", 2}, {5, "108", 2}},
             {{5, 1, 100, 10, 0}}},
            {"gap beyond N",
             10,
             {{5, "100", 2}, {5, "109", 2}},
             {{5, 1, 100, 2, 0}, {5, 1, 109, 2, 1}}},
            {"block exactly at N",
             10,
             {{4, "0", 10}, {4, "10", 1}},
             {{4, 1, 0, 10, 0}, {4, 1, 10, 1, 1}}},
            {"long variable",
             10,
             {{4, "0", 25}},
             {{4, 1, 0, 10, 0}, {4, 1, 10, 10, 0}, {4, 1, 20, 5, 0}}},
            {"input kinds share an area", 10, {{4, "10", 2}, {6, "12", 2}}, {{4, 1, 10, 4, 0}}},
            {"register bits join the holding area",
             10,
             {{7, "14", 2}, {3, "10.14", 4}, {5, "12", 2}},
             {{3, 1, 10, 6, 1}}},
            {"coil bits in bytes", 10, {{0, "3", 5}, {0, "20", 4}}, {{0, 1, 0, 3, 0}}},
            {"opening bit chunk taken whole", 2, {{0, "3", 16}}, {{0, 1, 0, 3, 0}}},
            {"areas in order, each ascending",
             10,
             {{5, "50", 1},
              {4, "40", 1},
              {1, "16", 8},
              {0, "200", 8},
              {7, "20", 2},
              {2, "1.0", 1},
              {0, "8", 8}},
             {{0, 1, 8, 1, 6},
              {0, 1, 200, 1, 3},
              {1, 1, 16, 1, 2},
              {2, 1, 1, 1, 5},
              {4, 1, 40, 1, 1},
              {7, 1, 20, 2, 4},
              {5, 1, 50, 1, 0}}},
            {"equal addresses keep host order",
             10,
             {{5, "100", 2}, {7, "100", 4}},
             {{5, 1, 100, 4, 0}}},
            {"many equal addresses keep host order",
             10,
             std::vector<Tag>(20, {7, "100", 2}),
             {{7, 1, 100, 2, 0}}},
            {"kinds above 7 skipped", 10, {{9, "5", 2}, {5, "100", 1}}, {{5, 1, 100, 1, 1}}},
            {"invalid address skipped",
             10,
             {{3, "100", 1}, {2, "-1.3", 1}, {5, "7", 1}},
             {{5, 1, 7, 1, 2}}},
            {"N of 0 taken as 1",
             0,
             {{5, "100", 3}, {0, "0", 16}},
             {{0, 1, 0, 1, 1},
              {0, 1, 8, 1, 1},
              {5, 1, 100, 1, 0},
              {5, 1, 101, 1, 0},
              {5, 1, 102, 1, 0}}},
            {"negative N taken as 1", -3, {{5, "100", 2}}, {{5, 1, 100, 1, 0}, {5, 1, 101, 1, 0}}},
        },
        false);
}

TEST_F(Planner, PerStationPlanGroupsMergesOrOrdersWrongly) {
    expectPlans(
        {
            {"grouped by station, first seen first",
             10,
             {{5, "100", 2, 1}, {5, "100", 2, 2}, {5, "104", 2, 1}},
             {{5, 1, 100, 6, 0}, {5, 2, 100, 2, 1}}},
            {"coils in bytes", 10, {{0, "3", 20, 1}}, {{0, 1, 0, 3, 0}}},
            {"coil bytes limited to N", 2, {{0, "3", 20, 1}}, {{0, 1, 0, 2, 0}, {0, 1, 16, 1, 0}}},
            {"key kind*255+station shared",
             10,
             {{0, "0", 8, 255}, {1, "8", 8, 0}},
             {{0, 255, 0, 2, 0}}},
            // Kind 1 at station 255 and kind 2 at station 0 share key 510: the
            // kind that produced the key first picks the merge of the group.
            {"shared bit and register key, bit kind first",
             10,
             {{1, "0", 8, 255}, {2, "0.0", 16, 0}},
             {{2, 0, 0, 1, 1}}},
            {"shared bit and register key, register kind first",
             10,
             {{2, "0.0", 16, 0}, {1, "0", 8, 255}, {1, "16", 8, 255}},
             {{1, 255, 0, 1, 1}, {1, 255, 16, 1, 2}}},  // a bit merge would join them
            {"kinds are separate groups",
             10,
             {{4, "10", 2, 1}, {6, "12", 2, 1}},
             {{4, 1, 10, 2, 0}, {6, 1, 12, 2, 1}}},
            {"equal addresses newest first",
             10,
             {{5, "100", 2, 1}, {5, "100", 4, 1}},
             {{5, 1, 100, 4, 1}}},
            {"many equal addresses newest first",
             10,
             std::vector<Tag>(20, {7, "100", 2, 1}),
             {{7, 1, 100, 2, 19}}},
            {"zero length gives nothing", 10, {{5, "100", 0, 1}}, {}},
            {"kinds above 7 skipped", 10, {{9, "5", 2, 1}}, {}},
            {"N of 0 taken as 1", 0, {{5, "100", 2, 1}}, {{5, 1, 100, 1, 0}, {5, 1, 101, 1, 0}}},
        },
        true);
}

// A length of 0 or less names no item: nothing is planned for it in either
// plan, unaligned bit addresses included, and it leaves its neighbours' blocks
// as they would be without it.
TEST_F(Planner, LengthOfZeroOrLessPlansSomething) {
    const std::vector<Tag> empty = {
        {5, "100", 0, 1},   {5, "100", -3, 1},    {4, "7", INT_MIN, 1}, {7, "0", -1, 1},
        {0, "5", -3, 1},    {1, "13", 0, 1},      {2, "7.5", -3, 1},    {3, "10.14", 0, 1},
        {3, "10.1", -1, 1}, {0, "0", INT_MIN, 1},
    };
    for (bool perStation : {false, true}) {
        SCOPED_TRACE(perStation ? "per station" : "flat");
        for (const Tag& t : empty) {
            SCOPED_TRACE(t.address);
            info.perStation = perStation;
            driver->rebuildReadList(hostList({t}));
            EXPECT_TRUE(rtutest::internals(*driver).readVarList.isEmpty()) << "kind " << t.kind;
        }
        expectPlans({{"beside a real tag",
                      10,
                      {{5, "100", -3, 1}, {5, "200", 2, 1}, {5, "105", 0, 1}},
                      {{5, 1, 200, 2, 1}}}},
                    perStation);
    }
}

TEST_F(Planner, EmptyListKeepsOldPlanOrResetsScan) {
    driver->addCyclicRead(makeVar(5, 0, 1));
    rtutest::internals(*driver).readCycleCount = 7;
    info.scanComplete = 1;
    EXPECT_EQ(driver->rebuildReadList({}), 0);
    EXPECT_TRUE(rtutest::internals(*driver).readVarList.isEmpty());
    EXPECT_EQ(rtutest::internals(*driver).readCycleCount, 7);
    EXPECT_EQ(info.scanComplete, 1);
}

TEST_F(Planner, AllInvalidListPlansSomethingOrKeepsScan) {
    for (int perStation : {0, 1}) {
        SCOPED_TRACE(perStation);
        info.perStation = perStation;
        driver->addCyclicRead(makeVar(5, 0, 1));
        rtutest::internals(*driver).readCycleCount = 7;
        info.scanComplete = 1;
        EXPECT_EQ(driver->rebuildReadList(hostList({{3, "100", 1, 1}, {2, "-1.3", 1, 1}})), 0);
        EXPECT_TRUE(rtutest::internals(*driver).readVarList.isEmpty());
        EXPECT_EQ(rtutest::internals(*driver).readCycleCount, 0);
        EXPECT_EQ(info.scanComplete, 0);
    }
}

TEST_F(Planner, TemplateFieldsLeakOrMissing) {
    info.encapsulated = 1;
    info.localOrigin = 3;
    for (int perStation : {0, 1}) {
        SCOPED_TRACE(perStation);
        info.perStation = perStation;
        driver->rebuildReadList(hostList({{5, "100", 2, 1}, {0, "3", 20, 1}}));
        ASSERT_EQ(driver->readVarCount(), 2);
        for (const PlcVar& e : rtutest::internals(*driver).readVarList) {
            EXPECT_EQ(e.requesterId, 0);
            EXPECT_EQ(e.jobId, -1);
            EXPECT_EQ(e.direction, 0);
            EXPECT_EQ(e.framing, 1);
            EXPECT_EQ(e.origin, 3);
            EXPECT_EQ(e.result, 0);
            EXPECT_EQ(e.rmwStep, 0);
            EXPECT_EQ(e.reserved52, 0);
            EXPECT_TRUE(e.data.isEmpty());
        }
    }
}

// Lengths are cut to 65536 items before splitting.
TEST_F(Planner, HugeLengthOverflowsOrExplodes) {
    const struct {
        const char* fault;
        Tag tag;
        int entries;
        int lastAddress;
        int lastLength;
    } cases[] = {
        {"registers", {5, "0", INT_MAX, 1}, 6554, 65530, 6},
        {"bits", {0, "0", INT_MAX, 1}, 820, 65520, 2},
        {"register bits", {2, "0.0", INT_MAX, 1}, 410, 4090, 6},
    };
    for (int perStation : {0, 1}) {
        info.perStation = perStation;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.fault << " perStation " << perStation);
            driver->rebuildReadList(hostList({c.tag}));
            ASSERT_EQ(driver->readVarCount(), c.entries);
            EXPECT_EQ(rtutest::internals(*driver).readVarList.last().address, c.lastAddress);
            EXPECT_EQ(rtutest::internals(*driver).readVarList.last().length, c.lastLength);
        }
        // An address past the wire's 16 bits names nothing to plan.
        driver->rebuildReadList(hostList({{5, "2147483640", 100, 1}}));
        EXPECT_EQ(driver->readVarCount(), 0);
    }
}

TEST_F(Planner, PlannedHeadNotServedFirst) {
    driver->rebuildReadList(hostList({{5, "200", 2}, {5, "100", 4}}));
    ASSERT_EQ(driver->readVarCount(), 2);
    const PlcVar head = rtutest::internals(*driver).readVarList.first();
    ComFrame* frame = driver->nextFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->bytes.toHex(), withCrc(hex("01 03 00 64 00 04")).toHex());
    EXPECT_EQ(frame->var.address, head.address);
    EXPECT_EQ(frame->var.length, head.length);
    EXPECT_EQ(frame->var.kind, head.kind);
    EXPECT_EQ(frame->var.station, head.station);
    EXPECT_EQ(frame->var.name.toStdString(), head.name.toStdString());
    EXPECT_EQ(frame->var.addressText.toStdString(), head.addressText.toStdString());
    EXPECT_EQ(frame->var.jobId, head.jobId);
}

// A block maximum above what one frame carries plans blocks as large as the
// protocol allows: 250 bytes of bits, 125 registers, 124 where pairs are
// planned; an unaligned bit tag's first block ends on its byte boundary.
TEST_F(Planner, BlocksPastTheProtocolLimits) {
    const std::vector<PlanCase> flat = {
        {"registers",
         1000,
         {{5, "0", 300}},
         {{5, 1, 0, 125, 0}, {5, 1, 125, 125, 0}, {5, 1, 250, 50, 0}}},
        {"pairs in the area",
         1000,
         {{4, "0", 130}, {6, "200", 2}},
         {{4, 1, 0, 124, 0}, {4, 1, 124, 78, 0}}},
        {"bits",
         1000,
         {{0, "0", 4001}},
         {{0, 1, 0, 250, 0}, {0, 1, 2000, 250, 0}, {0, 1, 4000, 1, 0}}},
        {"unaligned bits", 1000, {{1, "4", 2000}}, {{1, 1, 0, 250, 0}, {1, 1, 2000, 1, 0}}},
    };
    expectPlans(flat, false);
    const std::vector<PlanCase> perStation = {
        {"registers", 200, {{3, "0.0", 2000, 2}}, {{3, 2, 0, 125, 0}}},
        {"pairs",
         1000,
         {{7, "0", 250, 3}},
         {{7, 3, 0, 124, 0}, {7, 3, 124, 124, 0}, {7, 3, 248, 2, 0}}},
        {"bits", 300, {{0, "8", 2008, 4}}, {{0, 4, 8, 250, 0}, {0, 4, 2008, 1, 0}}},
    };
    expectPlans(perStation, true);
    // With options too.
    PlanOptions o{};
    o.size = sizeof o;
    o.requestCost = 20;
    driver->setPlanOptions(&o);
    expectPlans(perStation, true);
    expectPlans({flat[0], flat[2]}, false);
}
