// The read planner with options: without any, exactly the standard plans; by
// memory area per station; the least-cost plan against brute force; the
// memory that splits refused blocks.
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "planning/planning.h"
#include "support.h"

using namespace rtutest;

namespace {

struct Tag {
    int kind;
    std::string address;
    int length;
    int station = 1;
};

QList<HostVar> hostList(const std::vector<Tag>& tags) {
    QList<HostVar> list;
    for (size_t i = 0; i < tags.size(); ++i)
        list.append(makeHostVar(tags[i].kind, tags[i].station,
                                QString::fromStdString(tags[i].address), tags[i].length, i));
    return list;
}

PlanOptions options(int mergeAreas, int requestCost, int splitRefused = 0, int refusedEvery = 0) {
    PlanOptions o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.mergeAreas = mergeAreas;
    o.requestCost = requestCost;
    o.splitRefused = splitRefused;
    o.refusedEvery = refusedEvery;
    return o;
}

void expectSameEntry(const PlcVar& a, const PlcVar& b) {
    EXPECT_EQ(a.requesterId, b.requesterId);
    EXPECT_EQ(a.jobId, b.jobId);
    EXPECT_EQ(a.direction, b.direction);
    EXPECT_EQ(a.framing, b.framing);
    EXPECT_EQ(a.origin, b.origin);
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.name.toStdString(), b.name.toStdString());
    EXPECT_EQ(a.addressText.toStdString(), b.addressText.toStdString());
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.station, b.station);
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.rmwStep, b.rmwStep);
    EXPECT_EQ(a.reserved52, b.reserved52);
    EXPECT_EQ(a.data.toHex().toStdString(), b.data.toHex().toStdString());
}

std::string addressText(int kind, int item, std::mt19937& rng) {
    if (kind == KindInputRegBit || kind == KindHoldingRegBit)
        return std::to_string(item) + "." + std::to_string(rng() % 16);
    return std::to_string(item);
}

// Random tags of every kind over `stations` stations, addresses in a few
// clusters so that gaps, overlaps and repeats all occur.
std::vector<Tag> randomTags(std::mt19937& rng, int count, int stations, int spread, int minLength,
                            int maxLength) {
    std::vector<Tag> tags;
    for (int i = 0; i < count; ++i) {
        Tag t;
        t.kind = int(rng() % 8);
        t.station = 1 + int(rng() % uint32_t(stations));
        const int item = int(rng() % 3) * 4 * spread + int(rng() % uint32_t(spread));
        t.address = addressText(t.kind, item, rng);
        t.length = minLength + int(rng() % uint32_t(maxLength - minLength + 1));
        if (t.kind >= KindInputRegPair && t.length > 1) t.length &= ~1;
        tags.push_back(t);
    }
    return tags;
}

class PlanOptionsTest : public DriverFixture {
protected:
    QList<PlcVar> plan(const std::vector<Tag>& tags, const PlanOptions* o) {
        driver->setPlanOptions(o);
        driver->rebuildReadList(hostList(tags));
        return rtutest::internals(*driver).readVarList;
    }
};

// Without options, with a null record, an all-zero one, or one whose size
// hides every option behind it, the plans are the standard planner's, field
// for field, in both layouts, whatever the tags.
TEST_F(PlanOptionsTest, NoOptionsChangeTheStandardPlans) {
    std::mt19937 rng(14);
    struct Padded {
        PlanOptions o;
        int32_t later[4];
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<Tag> tags =
            randomTags(rng, 1 + int(rng() % 40), 1 + int(rng() % 4), 1 + int(rng() % 60), -2, 40);
        if (round % 7 == 0) tags.push_back({5, "x", 3, 2});
        if (round % 11 == 0) tags.push_back({3, "12", 3, 2});
        if (round % 13 == 0) tags.push_back({9, "4", 1, 1});
        info.perStation = round % 2;
        info.maxPerRequest = std::vector<int>{0, 1, 3, 10, 125}[size_t(round % 5)];
        SCOPED_TRACE(testing::Message() << "round " << round);

        Modbus_RTU_Master reference;
        reference.setComInfo(&info);
        const int want = reference.rebuildReadList(hostList(tags));

        const PlanOptions zero = options(0, 0);
        PlanOptions shortRecord = options(1, 30, 1, 3);
        shortRecord.size = 4;  // a record that ends before its first option
        PlanOptions badSize = options(1, 30, 1, 3);
        badSize.size = -28;
        Padded larger;
        larger.o = options(0, 0);
        larger.o.size = sizeof larger;  // a later version's record
        std::fill(std::begin(larger.later), std::end(larger.later), 7);
        const PlanOptions* records[] = {nullptr, &zero, &shortRecord, &badSize, &larger.o};
        for (const PlanOptions* o : records) {
            driver->setPlanOptions(o);
            EXPECT_EQ(driver->rebuildReadList(hostList(tags)), want);
            const QList<PlcVar>& got = rtutest::internals(*driver).readVarList;
            ASSERT_EQ(got.size(), rtutest::internals(reference).readVarList.size());
            for (int i = 0; i < got.size(); ++i)
                expectSameEntry(got[i], rtutest::internals(reference).readVarList[i]);
        }
    }
}

TEST_F(PlanOptionsTest, RecordReadBeyondItsSizeOrUnclamped) {
    struct Padded {
        PlanOptions o;
        int32_t later[2];
    } buffer;
    static_assert(sizeof(PlanOptions) == 52, "the third version of the record");
    const struct {
        const char* fault;
        std::vector<int32_t> fields;  // from `size` on
        int32_t taken;
        bool merge;
        int64_t requestCost, registerCost, bitByteCost;
        bool split;
        int32_t every;
        // The second version's fields.
        bool exact = false, coils = false;
        int32_t fc16 = 0;
        bool rejoin = false;
        int32_t rejoinEvery = -1;  // -1: 10 x every
        bool tcp = false;          // the third version's field
    } cases[] = {
        {"null-like size", {0, 1, 50, 3, 3, 1, 5}, 0, false, 0, 2, 1, false, 10},
        {"size covers merge only", {8, 1, 50, 3, 3, 1, 5}, 8, true, 0, 2, 1, false, 10},
        {"size covers the costs", {20, 0, 50, 3, 4, 1, 5}, 20, false, 50, 3, 4, false, 10},
        {"whole first version", {28, 1, 50, 3, 4, 1, 5}, 28, true, 50, 3, 4, true, 5},
        {"size ends inside the second version's fields",
         {36, 1, 50, 3, 4, 1, 5, 1, 1, 1, 1, 9},
         36,
         true,
         50,
         3,
         4,
         true,
         5,
         true,
         true,
         0,
         false},
        {"whole second version",
         {48, 0, 0, 0, 0, 1, 3, 1, 1, 2, 1, 7},
         48,
         false,
         0,
         2,
         1,
         true,
         3,
         true,
         true,
         2,
         true,
         7},
        {"whole third version",
         {52, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         52,
         false,
         0,
         2,
         1,
         false,
         10,
         false,
         false,
         0,
         false,
         -1,
         true},
        {"larger later record",
         {56, 1, 50, 3, 4, 1, 5, 0, 0, 1, 1, 0, 9, 9},
         52,
         true,
         50,
         3,
         4,
         true,
         5,
         false,
         false,
         1,
         true,
         -1,
         true},
        {"rejoining without splitting, unknown FC 16 choice",
         {48, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 5},
         48,
         false,
         0,
         2,
         1,
         false,
         10,
         false,
         false,
         0,
         false,
         5},
        {"negative values are unset", {28, 0, -5, -1, -1, 1, -4}, 28, false, 0, 2, 1, true, 10},
        {"huge values are capped",
         {28, 0, INT_MAX, INT_MAX, INT_MAX, 0, INT_MAX},
         28,
         false,
         1 << 20,
         1 << 20,
         1 << 20,
         false,
         1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        std::memset(&buffer, 0x55, sizeof buffer);
        std::memcpy(&buffer, c.fields.data(), c.fields.size() * sizeof(int32_t));
        rtu::PlanChoices got;
        EXPECT_EQ(rtu::readPlanOptions(&buffer.o, got), c.taken);
        EXPECT_EQ(got.mergeAreas, c.merge);
        EXPECT_EQ(got.requestCost, c.requestCost);
        EXPECT_EQ(got.registerCost, c.registerCost);
        EXPECT_EQ(got.bitByteCost, c.bitByteCost);
        EXPECT_EQ(got.splitRefused, c.split);
        EXPECT_EQ(got.refusedEvery, c.every);
        EXPECT_EQ(got.exactBits, c.exact);
        EXPECT_EQ(got.multipleCoils, c.coils);
        EXPECT_EQ(got.singleRegisterFc16, c.fc16);
        EXPECT_EQ(got.rejoinSplit, c.rejoin);
        EXPECT_EQ(got.rejoinEvery, c.rejoinEvery < 0 ? 10 * c.every : c.rejoinEvery);
        EXPECT_EQ(got.modbusTcp, c.tcp);
    }
    rtu::PlanChoices none;
    EXPECT_EQ(rtu::readPlanOptions(nullptr, none), 0);
    EXPECT_TRUE(none.standard());
}

struct Block {
    int kind, station, address, length;
};

struct OptionCase {
    const char* fault;
    int maxPerRequest;
    int perStation;
    PlanOptions options;
    std::vector<Tag> tags;
    std::vector<Block> blocks;
};

TEST_F(PlanOptionsTest, BlocksOfOptionsWrong) {
    const std::vector<OptionCase> cases = {
        {"a register read as bit and as value once per station",
         10,
         1,
         options(1, 0),
         {{2, "100.3", 1, 1}, {4, "100", 1, 1}, {4, "100", 1, 2}},
         {{2, 1, 100, 1}, {4, 2, 100, 1}}},
        {"input kinds of a station share a block",
         10,
         1,
         options(1, 0),
         {{4, "10", 2, 1}, {6, "12", 2, 1}, {5, "10", 2, 1}, {7, "12", 2, 1}},
         {{4, 1, 10, 4}, {5, 1, 10, 4}}},
        {"without the option kinds stay apart",
         10,
         1,
         options(0, 20),
         {{4, "10", 2, 1}, {6, "12", 2, 1}},
         {{4, 1, 10, 2}, {6, 1, 12, 2}}},
        {"coils and discrete inputs stay apart",
         10,
         1,
         options(1, 0),
         {{0, "0", 8, 1}, {1, "8", 8, 1}},
         {{0, 1, 0, 1}, {1, 1, 8, 1}}},
        {"groups in the order their first tag appears",
         10,
         1,
         options(1, 0),
         {{5, "7", 1, 3}, {2, "1.0", 1, 1}, {3, "9.1", 1, 3}, {0, "3", 1, 1}},
         {{5, 3, 7, 3}, {2, 1, 1, 1}, {0, 1, 0, 1}}},
        {"merge without costs bridges every gap that fits",
         10,
         1,
         options(1, 0),
         {{5, "100", 2, 1}, {5, "108", 2, 1}, {5, "109", 2, 1}},
         {{5, 1, 100, 10}, {5, 1, 109, 2}}},
        // Cost 10 per request, 2 per register: a gap of g registers is
        // bridged when 2g is at most 10.
        {"gap of 5 bridged at cost 10",
         20,
         0,
         options(0, 10),
         {{5, "100", 2}, {5, "107", 2}},
         {{5, 1, 100, 9}}},
        {"gap of 6 not bridged at cost 10",
         20,
         0,
         options(0, 10),
         {{5, "100", 2}, {5, "108", 2}},
         {{5, 1, 100, 2}, {5, 1, 108, 2}}},
        // Greedy reads 0..9 and 10..17; the cheaper cut leaves the lone
        // register alone and joins the two that touch.
        {"the cut is placed where it saves most",
         10,
         0,
         options(0, 4),
         {{4, "0", 1}, {4, "8", 2}, {4, "10", 8}},
         {{4, 1, 0, 1}, {4, 1, 8, 10}}},
        {"bits counted in bytes, blocks on bytes",
         10,
         0,
         options(0, 3),
         {{0, "3", 2}, {0, "21", 2}, {0, "60", 1}},
         {{0, 1, 0, 3}, {0, 1, 56, 1}}},
        {"a bit block never exceeds N bytes",
         2,
         0,
         options(0, 1),
         {{0, "3", 16}},
         {{0, 1, 0, 2}, {0, 1, 16, 1}}},
        {"a tag that fits is never cut",
         12,
         0,
         options(0, 100),
         {{5, "0", 8}, {5, "8", 8}, {5, "16", 8}},
         {{5, 1, 0, 8}, {5, 1, 8, 8}, {5, 1, 16, 8}}},
        {"a long tag is cut from its start",
         10,
         0,
         options(0, 100),
         {{4, "5", 25}, {4, "30", 5}},
         {{4, 1, 5, 10}, {4, 1, 15, 10}, {4, 1, 25, 10}}},
        {"inside, repeated and zero-length tags add nothing",
         10,
         1,
         options(1, 5),
         {{5, "100", 6, 1},
          {7, "102", 2, 1},
          {3, "101.15", 1, 1},
          {5, "100", 6, 1},
          {5, "90", 0, 1}},
         {{5, 1, 100, 6}}},
        {"the flat plan keeps its four areas in order",
         10,
         0,
         options(1, 5),
         {{5, "50", 1, 2}, {4, "40", 1, 3}, {1, "16", 8, 2}, {0, "8", 8, 1}},
         {{0, 1, 8, 1}, {1, 1, 16, 1}, {4, 1, 40, 1}, {5, 1, 50, 1}}},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.fault);
        info.maxPerRequest = c.maxPerRequest;
        info.perStation = c.perStation;
        const QList<PlcVar> got = plan(c.tags, &c.options);
        ASSERT_EQ(got.size(), int(c.blocks.size()));
        for (int i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            const Block& want = c.blocks[size_t(i)];
            EXPECT_EQ(got[i].kind, want.kind);
            EXPECT_EQ(got[i].station, want.station);
            EXPECT_EQ(got[i].address, want.address);
            EXPECT_EQ(got[i].length, want.length);
            EXPECT_EQ(got[i].jobId, -1);
            EXPECT_EQ(got[i].reserved52, 0);  // no split memory asked for
        }
    }
}

// The extent of a tag in its group's unit, cut into block-maximum pieces.
struct Unit {
    int group;
    int64_t start, end;
};

// Each tag's pieces in its group's unit: bits with `exact`, else bytes of
// bits for coils and discrete inputs; registers for the rest.
std::vector<Unit> unitsOf(const std::vector<Tag>& tags, int n, bool perStation, bool merge,
                          std::map<std::pair<int, int>, int>& groups, bool exact = false) {
    std::vector<Unit> units;
    for (const Tag& t : tags) {
        int64_t a;
        if (t.kind == 2 || t.kind == 3) {
            const size_t dot = t.address.find('.');
            a = std::stoll(t.address.substr(0, dot)) * 16 + std::stoll(t.address.substr(dot + 1));
        } else {
            a = std::stoll(t.address);
        }
        int64_t s, e, limit = n;
        if (t.kind <= 1 && exact) {
            s = a;
            e = a + t.length;
            limit = 8 * n;
        } else if (t.kind <= 1) {
            s = a / 8;
            e = (a + t.length + 7) / 8;
        } else if (t.kind <= 3) {
            s = a / 16;
            e = (a + t.length + 15) / 16;
        } else {
            s = a;
            e = a + t.length;
        }
        const int area = t.kind <= 1 ? t.kind : (t.kind % 2 == 0 ? 2 : 3);
        const std::pair<int, int> key(perStation ? t.station : 1,
                                      perStation && !merge ? t.kind : area);
        const auto g = groups.emplace(key, int(groups.size())).first->second;
        for (int64_t p = s; p < e; p += limit)
            units.push_back({g, p, std::min<int64_t>(p + limit, e)});
    }
    return units;
}

// Cheapest partition of `pieces` into blocks of at most n units, by trying
// every partition. A block of s units costs request + unit x s, or with
// `bits` (s bits) request + unit x ceil(s / 8), what its reply bytes cost.
int64_t bruteForce(const std::vector<Unit>& pieces, int64_t n, int64_t request, int64_t unit,
                   bool bits = false) {
    const auto span = [&](int64_t s) { return unit * (bits ? (s + 7) / 8 : s); };
    int64_t best = INT64_MAX;
    std::vector<std::pair<int64_t, int64_t>> parts;
    std::function<void(size_t, int64_t)> place = [&](size_t i, int64_t cost) {
        if (cost >= best) return;
        if (i == pieces.size()) {
            best = cost;
            return;
        }
        const Unit& p = pieces[i];
        for (size_t k = 0; k < parts.size(); ++k) {  // deeper calls may grow `parts`
            const auto saved = parts[k];
            const int64_t s = std::min(saved.first, p.start), e = std::max(saved.second, p.end);
            if (e - s > n) continue;
            parts[k] = {s, e};
            place(i + 1, cost + span(e - s) - span(saved.second - saved.first));
            parts[k] = saved;
        }
        parts.emplace_back(p.start, p.end);
        place(i + 1, cost + request + span(p.end - p.start));
        parts.pop_back();
    };
    place(0, 0);
    return best;
}

// Many small random tag sets, coils and discrete inputs in bytes and in bits:
// the plan's cost equals the brute-force minimum, every block stays within
// the limits and every tag is read; the standard plan is never cheaper when
// its blocks keep the limits too (and, in bits, no bit tag is cut).
TEST_F(PlanOptionsTest, LeastCostPlanNotMinimalOrOutOfLimits) {
    int compared = 0, standardSkipped = 0;
    // The same tag sets with coils and discrete inputs in bytes and in bits.
    for (const bool exact : {false, true}) {
        std::mt19937 rng(1414);
        for (int round = 0; round < 2500; ++round) {
            const int n = 1 + int(rng() % 12);
            const bool perStation = rng() % 2;
            const bool merge = rng() % 2;
            const int request = 1 + int(rng() % 30);
            PlanOptions o = options(merge, request);
            o.exactBits = exact;
            o.registerCost = 1 + int(rng() % 3);
            o.bitByteCost = 1 + int(rng() % 2);
            const std::vector<Tag> tags =
                randomTags(rng, 1 + int(rng() % 8), 3, 2 + int(rng() % 20), 1, 20);
            info.maxPerRequest = n;
            info.perStation = perStation;
            SCOPED_TRACE(testing::Message()
                         << "round " << round << " N " << n << " perStation " << perStation
                         << " merge " << merge << " exact " << exact);

            std::map<std::pair<int, int>, int> groups;
            std::vector<Unit> units = unitsOf(tags, n, perStation, merge, groups, exact);
            std::vector<std::vector<Unit>> byGroup(groups.size());
            for (const Unit& u : units) {
                std::vector<Unit>& g = byGroup[size_t(u.group)];
                const bool repeat = std::any_of(g.begin(), g.end(), [&](const Unit& x) {
                    return x.start == u.start && x.end == u.end;
                });
                if (!repeat) g.push_back(u);
            }
            if (std::any_of(byGroup.begin(), byGroup.end(),
                            [](const std::vector<Unit>& g) { return g.size() > 9; }))
                continue;

            const QList<PlcVar> got = plan(tags, &o);
            rtu::PlanChoices choices;
            rtu::readPlanOptions(&o, choices);
            int64_t minimum = 0;
            for (const auto& entry : groups) {
                const bool bits = entry.first.second <= 1;
                minimum +=
                    bruteForce(byGroup[size_t(entry.second)], bits && exact ? 8 * n : n, request,
                               bits ? o.bitByteCost : o.registerCost, bits && exact);
            }
            ASSERT_EQ(rtu::planCost(got, choices), minimum);
            ++compared;

            // Limits, and every piece inside a block of its own group.
            std::vector<Unit> blocks;
            for (const PlcVar& e : got) {
                const bool bits = e.kind <= 1;
                EXPECT_GE(e.length, 1);
                EXPECT_LE(e.length, bits && exact ? 8 * n : n);
                EXPECT_EQ((e.reserved52 & ReadExactBits) != 0, bits && exact);
                if (bits && !exact) EXPECT_EQ(e.address % 8, 0);
                const int area = e.kind <= 1 ? e.kind : (e.kind % 2 == 0 ? 2 : 3);
                const auto key = std::make_pair(perStation ? e.station : 1,
                                                perStation && !merge ? e.kind : area);
                ASSERT_TRUE(groups.count(key));
                const int64_t s = bits && !exact ? e.address / 8 : e.address;
                blocks.push_back({groups[key], s, s + e.length});
            }
            for (const Unit& u : units) {
                EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(),
                                        [&](const Unit& b) {
                                            return b.group == u.group && b.start <= u.start &&
                                                   u.end <= b.end;
                                        }))
                    << "piece " << u.start << ".." << u.end << " of group " << u.group;
            }

            driver->setPlanOptions(nullptr);
            driver->rebuildReadList(hostList(tags));
            const QList<PlcVar>& standard = rtutest::internals(*driver).readVarList;
            if (std::any_of(standard.begin(), standard.end(),
                            [&](const PlcVar& e) { return e.length > n; })) {
                ++standardSkipped;  // an unaligned bit block of N + 1 bytes
                continue;
            }
            // A bit tag longer than 8 x N bits is cut from its first bit in
            // exact bits but from a multiple of 8 in bytes: the pieces
            // differ, and either cut may come out cheaper.
            if (exact && std::any_of(tags.begin(), tags.end(), [&](const Tag& t) {
                    return t.kind <= 1 && t.length > 8 * n;
                })) {
                ++standardSkipped;
                continue;
            }
            EXPECT_GE(rtu::planCost(standard, choices), minimum);
        }
    }
    EXPECT_GT(compared, 4000);
    EXPECT_LT(standardSkipped, compared / 4);
}

class RefusalTest : public PlanOptionsTest {
protected:
    // A cyclic entry with the block number the driver keeps beside it.
    struct Entry {
        PlcVar var;
        int32_t block;
    };
    using Entries = std::vector<Entry>;

    // One block over four tags: 10..11, 15, 16 and 30 (N = 30, no costs).
    void SetUp() override {
        info.maxPerRequest = 30;
        const PlanOptions o = options(0, 0, 1, 3);
        const QList<PlcVar> got =
            plan({{5, "10", 2}, {5, "15", 1}, {7, "16", 1}, {5, "30", 1}}, &o);
        ASSERT_EQ(got.size(), 1);
        ASSERT_EQ(rtutest::internals(*driver).readBlockList.size(), 1);
        block = Entry{got.first(), rtutest::internals(*driver).readBlockList.first()};
        ASSERT_EQ(block.var.address, 10);
        ASSERT_EQ(block.var.length, 21);
        ASSERT_NE(block.block, 0);
        EXPECT_EQ(block.var.reserved52, 0);  // the number stays the driver's
    }
    rtu::RefusalMemory& memory() { return rtutest::internals(*driver).refusals; }
    bool refuse(const Entry& e, Entries& out) {
        QList<PlcVar> vars;
        QList<int32_t> blocks;
        const bool split = memory().refuse(e.var, e.block, vars, blocks);
        EXPECT_EQ(vars.size(), blocks.size());
        for (int i = 0; i < vars.size() && i < blocks.size(); ++i) {
            EXPECT_EQ(vars[i].reserved52, 0);
            out.push_back(Entry{vars[i], blocks[i]});
        }
        return split;
    }
    bool wholeDue(const Entry& head, Entry& whole) {
        return memory().wholeDue(head.var, head.block, whole.var, whole.block);
    }
    bool settleWhole(const Entry& e, bool answered, Entries& list) {
        QList<PlcVar> vars;
        QList<int32_t> blocks;
        for (const Entry& x : list) {
            vars.append(x.var);
            blocks.append(x.block);
        }
        const bool settled = memory().settleWhole(e.var, e.block, answered, vars, blocks);
        EXPECT_EQ(vars.size(), blocks.size());
        list.clear();
        for (int i = 0; i < vars.size() && i < blocks.size(); ++i)
            list.push_back(Entry{vars[i], blocks[i]});
        return settled;
    }
    static std::vector<std::pair<int, int>> extents(const Entries& l) {
        std::vector<std::pair<int, int>> v;
        for (const Entry& e : l) v.emplace_back(e.var.address, e.var.length);
        return v;
    }
    Entry block;
};

TEST_F(RefusalTest, RefusedBlockNotSplitIntoItsTagsBlocks) {
    rtu::RefusalMemory& memory = this->memory();
    Entries runs;
    ASSERT_TRUE(refuse(block, runs));
    using V = std::vector<std::pair<int, int>>;
    EXPECT_EQ(extents(runs), (V{{10, 2}, {15, 2}, {30, 1}}));
    Entries again;
    EXPECT_FALSE(refuse(block, again));  // split once only
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(runs[1].var.kind, 5);
    EXPECT_EQ(runs[1].var.name.toStdString(), "tag1");
    EXPECT_EQ(runs[1].var.jobId, -1);

    // A refused run of touching tags becomes each tag's own block.
    Entries tags;
    ASSERT_TRUE(refuse(runs[1], tags));
    EXPECT_EQ(extents(tags), (V{{15, 1}, {16, 1}}));
    EXPECT_EQ(tags[1].var.kind, 7);
    EXPECT_EQ(tags[1].var.name.toStdString(), "tag2");

    // A tag's own block is kept and sits out two passes of every three.
    Entries none;
    EXPECT_FALSE(memory.anyRefused());
    EXPECT_FALSE(refuse(tags[1], none));
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(memory.isRefused(tags[1].var, tags[1].block));
    EXPECT_TRUE(memory.anyRefused());
    std::vector<bool> sat;
    for (int pass = 0; pass < 6; ++pass) sat.push_back(memory.sitsOut(tags[1].var, tags[1].block));
    EXPECT_EQ(sat, (std::vector<bool>{true, true, false, true, true, false}));
    EXPECT_FALSE(memory.sitsOut(tags[0].var, tags[0].block));
    // The entry without its number (as a host's copy of it) is none of its blocks.
    EXPECT_FALSE(memory.isRefused(tags[1].var, 0));

    // Answered again: read every pass.
    memory.answered(tags[1].var, tags[1].block);
    EXPECT_FALSE(memory.anyRefused());
    EXPECT_FALSE(memory.sitsOut(tags[1].var, tags[1].block));
    EXPECT_FALSE(memory.sitsOut(tags[1].var, tags[1].block));
}

// Split twice (the block into runs, a run into its tags, one tag refused):
// the block is due to be tried whole every rejoinEvery passes of its first
// piece; refused again it leaves the list, answered it takes the place of
// everything cut from it, the refused tag included.
TEST_F(RefusalTest, SplitBlockNotTriedWholeOrNotMergedBack) {
    rtu::RefusalMemory& memory = this->memory();
    memory.setRejoinEvery(2);
    Entries runs, tags, none;
    ASSERT_TRUE(refuse(block, runs));
    ASSERT_TRUE(refuse(runs[1], tags));
    ASSERT_FALSE(refuse(tags[1], none));
    Entries list{runs[0], tags[0], tags[1], runs[2]};
    EXPECT_TRUE(memory.watchesHead());

    // Pass 0 (the split's own) and pass 1 read the pieces; pass 2 tries the block.
    Entry whole{PlcVar(), 0};
    std::vector<bool> due;
    for (int pass = 0; pass < 3; ++pass) due.push_back(wholeDue(runs[0], whole));
    EXPECT_EQ(due, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(extents({whole}), extents({block}));
    EXPECT_EQ(whole.block, block.block);
    EXPECT_FALSE(wholeDue(runs[0], whole));  // tried: nothing more until it is settled
    EXPECT_FALSE(wholeDue(tags[1], whole));  // not the first piece of the block

    // Refused again: it leaves the list and the pieces go on.
    list.push_back(whole);
    EXPECT_TRUE(settleWhole(whole, false, list));
    EXPECT_EQ(extents(list), extents({runs[0], tags[0], tags[1], runs[2]}));
    EXPECT_FALSE(settleWhole(whole, true, list));  // no longer on trial

    // The run split into tags is tried whole from its own first piece.
    for (int pass = 0; pass < 2; ++pass) EXPECT_FALSE(wholeDue(tags[0], whole));
    EXPECT_TRUE(wholeDue(tags[0], whole));
    EXPECT_EQ(extents({whole}), extents({runs[1]}));
    list.push_back(whole);
    EXPECT_TRUE(settleWhole(whole, true, list));
    EXPECT_EQ(extents(list), extents({runs[0], runs[2], runs[1]}));
    EXPECT_FALSE(memory.anyRefused());
    EXPECT_FALSE(memory.isRefused(tags[1].var, tags[1].block));

    // The block again, answered: one entry reads it all, nothing is watched.
    for (int pass = 0; pass < 3 && !wholeDue(runs[0], whole); ++pass) {
    }
    EXPECT_EQ(extents({whole}), extents({block}));
    list.push_back(whole);
    EXPECT_TRUE(settleWhole(whole, true, list));
    EXPECT_EQ(extents(list), extents({block}));
    EXPECT_FALSE(memory.watchesHead());
    Entries again;
    EXPECT_TRUE(refuse(block, again));  // and it can be split again
    EXPECT_EQ(extents(again), extents(runs));
}

TEST_F(RefusalTest, ForeignOrStaleEntryTouched) {
    const Entry host{makeVar(5, 10, 21), 0};      // no planned block
    const Entry stranger{makeVar(5, 10, 21), 7};  // not one of the planner's numbers
    Entry moved = block;
    moved.var.address = 11;  // the number, but not the block
    Entries out;
    EXPECT_FALSE(refuse(host, out));
    EXPECT_FALSE(refuse(stranger, out));
    EXPECT_FALSE(refuse(moved, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(memory().anyRefused());

    // A new plan forgets the old blocks.
    driver->rebuildReadList(hostList({{5, "50", 1}}));
    EXPECT_FALSE(refuse(block, out));
    EXPECT_TRUE(out.empty());
}

TEST_F(RefusalTest, SchedulerSendsRefusedTagEveryPass) {
    Entries runs;
    ASSERT_TRUE(refuse(block, runs));
    Entries none;
    ASSERT_FALSE(refuse(runs[2], none));  // 30 refused, read every third pass
    DriverInternals in = rtutest::internals(*driver);
    in.readVarList.clear();
    in.readBlockList.clear();
    for (const Entry& e : runs) {
        in.readVarList.append(e.var);
        in.readBlockList.append(e.block);
    }
    info.retryLimit = 0;
    std::vector<int> sent;
    for (int i = 0; i < 7; ++i) {
        ComFrame* frame = driver->nextFrame();
        ASSERT_NE(frame, nullptr);
        sent.push_back(frame->var.address);
        driver->handleReply(nullptr, 0);  // given up at once: the entry rotates
    }
    // Passes: (10, 15), (10, 15), (10, 15, 30), ...
    EXPECT_EQ(sent, (std::vector<int>{10, 15, 10, 15, 10, 15, 30}));

    // Every entry sitting out: nothing to send this call.
    in.readVarList = {runs[2].var};
    in.readBlockList = {runs[2].block};
    EXPECT_EQ(driver->nextFrame(), nullptr);
    EXPECT_EQ(info.scanComplete, 1);
}

}  // namespace
