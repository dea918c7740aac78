// The exchange loop as a host runs it through the loaded library's exports,
// against the in-process test slave: planned tags are read, queued writes
// reach the slave, a one-shot read calls back, and every value reads back.
// Each test loads the library afresh, so each starts with a new driver.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Tag = rtutest::HostTag;

// Every kind, unaligned bits, tags longer than one block (the block maximum
// is 10) and adjacent tags.
const std::vector<Tag> kTags = {
    {0, 1, "13", 20},   {0, 2, "3", 12},    {1, 1, "0", 9},   {1, 2, "70", 30}, {2, 1, "7.3", 20},
    {3, 1, "100.5", 3}, {3, 2, "40.0", 16}, {4, 1, "0", 25},  {4, 2, "20", 4},  {5, 1, "100", 3},
    {5, 2, "103", 12},  {6, 1, "30", 4},    {7, 1, "200", 2}, {7, 2, "202", 6},
};

std::vector<std::array<int32_t, 4>> completions;
void RTUMASTER_CALL recordCompletion(int32_t context, int32_t requesterId, int32_t jobId,
                                     int32_t status) {
    completions.push_back({context, requesterId, jobId, status});
}

class ExchangeTest : public rtutest::LibraryTest {
protected:
    void SetUp() override {
        loadDriver(10, 2, 2);
        if (HasFatalFailure()) return;
        info.callbackContext = 77;
        api.setComInfo(&info);
        completions.clear();
        api.registCallBackFuncIntf(&recordCompletion, 0);

        slave.stations.emplace(1, rtutest::SlaveMemory(1024));
        slave.stations.at(1).fillSeeded(1);
        if (perStation()) {
            slave.stations.emplace(2, rtutest::SlaveMemory(1024));
            slave.stations.at(2).fillSeeded(2);
        }
        QList<HostVar> hostVars;
        for (const Tag& t : kTags)
            hostVars.append(rtutest::tagRecord(t.kind, t.station, t.text, t.length, "tag"));
        api.reCreatReadVarList(&hostVars);
        planned = api.addListReadVar(nullptr);  // a null record only counts the cyclic list
        ASSERT_GT(planned, 4);
    }

    void TearDown() override {
        if (!library) return;
        unloadDriver();
        EXPECT_FALSE(rtutest::isLoaded(RTUMASTER_LIBRARY_PATH));
    }

    bool perStation() const { return GetParam(); }
    int station(const Tag& t) const { return perStation() ? t.station : 1; }

    // `frames` exchanges, every reply from the slave and accepted.
    void run(int frames) {
        for (int i = 0; i < frames; ++i) {
            ComFrame* f = api.comCommunication();
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(answer(*f)->result, ResultOk) << f->bytes.toHex().constData();
        }
    }

    QByteArray read(int kind, const char* text, int st, int count) {
        return readImage(kind, QString::fromLatin1(text), st, count);
    }

    QByteArray slaveBytes(int kind, const char* text, int st, int count) {
        QString t = QString::fromLatin1(text);
        return slave.hostBytes(st, kind, api.plcAddressChangeIntef(kind, &t), count);
    }

    void expectTagsMatchSlave() {
        for (const Tag& t : kTags) {
            const int st = station(t);
            EXPECT_EQ(read(t.kind, t.text, st, t.length).toHex(),
                      slaveBytes(t.kind, t.text, st, t.length).toHex())
                << "kind " << t.kind << " station " << st << " at " << t.text;
        }
    }

    int planned = 0;
};

TEST_P(ExchangeTest, PlannedReadsFillTheImage) {
    run(planned);
    expectTagsMatchSlave();

    // The next scan brings the slave's new values.
    slave.stations.at(1).fillSeeded(11);
    if (perStation()) slave.stations.at(2).fillSeeded(12);
    run(planned);
    expectTagsMatchSlave();
}

TEST_P(ExchangeTest, QueuedWritesReachTheSlaveAndReadBack) {
    run(planned);
    const int st = perStation() ? 2 : 1;
    struct Write {
        int kind;
        const char* text;
        int count;
        QByteArray values;  // host byte order
        int queued;         // write requests queued after this one
    };
    const Write writes[] = {
        {0, "4", 3, rtutest::hex("010001"), 3},   // one request per coil
        {3, "40.6", 2, rtutest::hex("0100"), 5},  // per bit: read, modify, write register 40
        {5, "105", 2, rtutest::hex("3412cdab"), 6},
        {7, "204", 2, rtutest::hex("78563412"), 7},
    };
    QString name = QString::fromLatin1("w");
    for (const Write& w : writes) {
        QString text = QString::fromLatin1(w.text);
        QByteArray values = w.values;
        EXPECT_EQ(api.setRegisterData(&name, w.kind, &text, st, &values, w.count, 0, 0), w.queued)
            << "kind " << w.kind;
    }
    // The seven write frames go out (among cyclic reads); then a full scan.
    int writeFrames = 0;
    for (int i = 0; i < 100 && writeFrames < 7; ++i) {
        ComFrame* f = api.comCommunication();
        ASSERT_NE(f, nullptr);
        const int function = f->bytes.size() > 1 ? uint8_t(f->bytes.at(1)) : 0;
        if (function == 5 || function == 6 || function == 16) ++writeFrames;
        ASSERT_EQ(answer(*f)->result, ResultOk);
    }
    EXPECT_EQ(writeFrames, 7);
    run(planned);
    for (const Write& w : writes) {
        EXPECT_EQ(slaveBytes(w.kind, w.text, st, w.count).toHex(), w.values.toHex())
            << "kind " << w.kind;
        EXPECT_EQ(read(w.kind, w.text, st, w.count).toHex(), w.values.toHex()) << "kind " << w.kind;
    }
    expectTagsMatchSlave();
}

TEST_P(ExchangeTest, OneShotReadsCallBack) {
    run(planned);
    PlcVar once;
    once.requesterId = 3;
    once.jobId = 8;
    once.kind = KindInputReg;
    once.addressText = QString::fromLatin1("500");
    once.address = 500;
    once.station = 1;
    once.length = 3;
    ASSERT_EQ(api.addListOnceReadVar(&once, 0), 1);
    run(1);  // the one-shot read goes before the cyclic ones
    EXPECT_EQ(completions, (std::vector<std::array<int32_t, 4>>{{77, 3, 8, 1}}));
    EXPECT_EQ(read(KindInputReg, "500", 1, 3).toHex(),
              slaveBytes(KindInputReg, "500", 1, 3).toHex());

    // Unanswered until given up: the callback says it failed.
    once.jobId = 9;
    ASSERT_EQ(api.addListOnceReadVar(&once, 0), 1);
    for (int i = 0; i <= info.retryLimit; ++i) {
        ASSERT_NE(api.comCommunication(), nullptr);
        api.dataCom(nullptr, 0);
    }
    EXPECT_EQ(completions, (std::vector<std::array<int32_t, 4>>{{77, 3, 8, 1}, {77, 3, 9, 2}}));
    run(planned);
    expectTagsMatchSlave();
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExchangeTest, ::testing::Values(false, true),
                         rtutest::layoutName);

}  // namespace
