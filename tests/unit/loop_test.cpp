// The exchange loop as a host runs it, against a small in-process slave:
// after full scans of a planned tag list every tag reads the slave's values.
#include <vector>

#include "planning/planning.h"
#include "testslave.h"

namespace {

using Tag = rtutest::HostTag;

// Every kind, unaligned bit addresses, tags longer than one block (the block
// maximum is 10), overlapping and adjacent tags, and the last register.
const std::vector<Tag> kTags = {
    {0, 1, "13", 20},    {0, 1, "30", 3},   {0, 2, "13", 100},  {1, 1, "0", 9},
    {1, 2, "65530", 6},  {2, 1, "7.3", 20}, {2, 2, "40.15", 2}, {3, 1, "100.5", 1},
    {3, 2, "100.0", 40}, {4, 1, "0", 25},   {4, 1, "20", 4},    {4, 2, "65534", 2},
    {5, 1, "100", 3},    {5, 2, "100", 12}, {5, 1, "105", 10},  {6, 1, "30", 4},
    {6, 2, "31", 22},    {7, 1, "200", 2},  {7, 2, "65534", 2}, {7, 1, "202", 8},
};

class LoopTest : public rtutest::DriverFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        info.perStation = GetParam() ? 1 : 0;
        info.defaultStation = 1;
        slave.writable = false;  // only the planned reads go out
        slave.stations[1].fillSeeded(1);
        if (info.perStation) slave.stations[2].fillSeeded(2);
        QList<HostVar> hostVars;
        for (const Tag& t : kTags)
            hostVars.append(rtutest::tagRecord(t.kind, t.station, t.text, t.length, "tag"));
        driver->rebuildReadList(hostVars);
        ASSERT_GT(driver->readVarCount(), 4);
    }

    // One pass over the planned reads, every reply accepted.
    void scan() {
        const int planned = driver->readVarCount();
        for (int i = 0; i < planned; ++i) {
            ComFrame* f = driver->nextFrame();
            ASSERT_NE(f, nullptr);
            QByteArray reply = slave.answer(f->bytes);
            ASSERT_EQ(driver->handleReply(&reply, reply.size())->result, ResultOk)
                << f->bytes.toHex().constData();
        }
        EXPECT_TRUE(rtutest::internals(*driver).pendingFrameList.isEmpty());
    }

    void expectTagsMatchSlave() {
        for (const Tag& t : kTags) {
            const int station = info.perStation ? t.station : 1;
            QByteArray out;
            ASSERT_EQ(driver->getRegisterData(t.kind, QString::fromLatin1(t.text), station, out,
                                              t.length),
                      1);
            const int a = rtu::plcAddressToFlat(t.kind, QString::fromLatin1(t.text));
            EXPECT_EQ(out.toHex(), slave.hostBytes(station, t.kind, a, t.length).toHex())
                << "kind " << t.kind << " station " << station << " at " << t.text;
        }
    }

    rtutest::Slave slave;
};

TEST_P(LoopTest, TwoScansLeaveEveryTagWithTheSlavesValues) {
    scan();
    expectTagsMatchSlave();
    // New values must replace the old ones on the next pass.
    for (auto& s : slave.stations) s.second.fillSeeded(uint32_t(s.first + 10));
    scan();
    expectTagsMatchSlave();
    EXPECT_EQ(info.scanComplete, 1);
}

INSTANTIATE_TEST_SUITE_P(Loop, LoopTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PerStation" : "Flat"; });

}  // namespace
