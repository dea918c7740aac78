// The exchange loop against a slave whose memory has a hole: requests that
// touch holding registers 20..24 of the slave's station are answered with
// exception 2 (illegal data address). The standard plan loses every tag of
// the refused block on every scan; with splitRefused every tag that exists
// is read, and a tag inside the hole is asked for only every few scans.
#include <map>
#include <utility>

#include "planning/planning.h"
#include "testslave.h"

namespace {

struct Tag {
    int kind;
    const char* text;
    int length;
    bool exists;
};

const std::vector<Tag> kTags = {
    {5, "10", 2, true},  {5, "14", 1, true},   {5, "18", 2, true},
    {5, "22", 1, false},  // alone in the hole
    {5, "24", 1, false},  // in the hole, touching the next two
    {5, "25", 1, true},  {3, "26.4", 1, true}, {7, "30", 2, true},
    {0, "3", 5, true},   {4, "5", 1, true},
};

class RefusedBlocks : public rtutest::DriverFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        info.maxPerRequest = 64;
        info.retryLimit = 2;
        info.perStation = GetParam() ? 1 : 0;
        slave.writable = false;
        slave.stations[1].fillSequence(7, 8);
        for (const Tag& t : kTags)
            tags.append(rtutest::tagRecord(t.kind, 1, t.text, t.length, t.text));
    }

    // The slave, with holding registers 20..24 unmapped.
    QByteArray answer(const QByteArray& request) {
        const auto* b = reinterpret_cast<const uint8_t*>(request.constData());
        if (b[1] == 3) {
            const int start = b[2] << 8 | b[3], count = b[4] << 8 | b[5];
            if (start < 25 && start + count > 20)
                return rtutest::withCrc(rtutest::bytes({b[0], 0x83, 2}));
        }
        return slave.answer(request);
    }

    // Runs `exchanges` exchanges; counts the frames and results per block.
    void run(int exchanges) {
        for (int i = 0; i < exchanges; ++i) {
            ComFrame* f = driver->nextFrame();
            ASSERT_NE(f, nullptr);
            const std::pair<int, int> block(f->var.address, f->var.length);
            const bool holding = f->bytes.at(1) == 3;
            QByteArray reply = answer(f->bytes);
            const int result = driver->handleReply(&reply, reply.size())->result;
            if (holding) ++sent[block];
            if (result != ResultOk) failed[block].push_back(result);
            if (f == nullptr) break;
        }
    }

    bool tagMatchesSlave(const Tag& t) {
        QByteArray out;
        driver->getRegisterData(t.kind, QString::fromLatin1(t.text), 1, out, t.length);
        const int a = rtu::plcAddressToFlat(t.kind, QString::fromLatin1(t.text));
        return out == slave.hostBytes(1, t.kind, a, t.length);
    }

    rtutest::Slave slave;
    QList<HostVar> tags;
    std::map<std::pair<int, int>, int> sent;
    std::map<std::pair<int, int>, std::vector<int>> failed;
};

TEST_P(RefusedBlocks, StandardPlanKeepsTheTagsOfARefusedBlock) {
    driver->rebuildReadList(tags);
    run(40);
    for (const Tag& t : kTags) {
        SCOPED_TRACE(t.text);
        // The refused block holds every holding register tag; per station
        // only those of kind 5, the other kinds being blocks of their own.
        const bool lost = t.kind == 5 || (!GetParam() && (t.kind == 3 || t.kind == 7));
        EXPECT_EQ(tagMatchesSlave(t), !lost);
    }
    ASSERT_EQ(failed.size(), 1u);
    for (int code : failed.begin()->second) EXPECT_EQ(code, ResultBadLength);
}

TEST_P(RefusedBlocks, SplitPlanLosesATagThatExistsOrAsksTheHoleEveryScan) {
    PlanOptions o = rtutest::planOptions();
    o.mergeAreas = 1;
    o.splitRefused = 1;
    o.refusedEvery = 4;
    driver->setPlanOptions(&o);
    driver->rebuildReadList(tags);
    ASSERT_EQ(driver->readVarCount(), 3);  // coils, inputs, holdings 10..31
    run(30);
    for (const Tag& t : kTags) {
        SCOPED_TRACE(t.text);
        if (t.exists) EXPECT_TRUE(tagMatchesSlave(t));
    }
    // The tags in the hole are refused on each of their own reads, and are
    // read once in four passes of the list.
    sent.clear();
    failed.clear();
    run(400);
    for (const std::pair<int, int> hole : {std::make_pair(22, 1), std::make_pair(24, 1)}) {
        SCOPED_TRACE(hole.first);
        const std::vector<int>& codes = failed[hole];
        EXPECT_EQ(int(codes.size()), sent[hole]);
        for (int code : codes) EXPECT_EQ(code, ResultBadLength);
        EXPECT_NEAR(sent[hole], sent[std::make_pair(10, 2)] / 4.0, 1.0);
        EXPECT_GT(sent[hole], 0);
    }
    for (const auto& f : failed)
        EXPECT_TRUE(f.first.first == 22 || f.first.first == 24) << f.first.first;
    // The existing neighbours of the hole are read every pass.
    EXPECT_EQ(sent[std::make_pair(25, 1)], sent[std::make_pair(10, 2)]);
    EXPECT_EQ(sent[std::make_pair(26, 1)], sent[std::make_pair(10, 2)]);

    // A new plan starts from whole blocks again.
    driver->rebuildReadList(tags);
    EXPECT_EQ(driver->readVarCount(), 3);
    EXPECT_FALSE(rtutest::internals(*driver).refusals.anyRefused());
}

INSTANTIATE_TEST_SUITE_P(Loop, RefusedBlocks, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PerStation" : "Flat"; });

}  // namespace
