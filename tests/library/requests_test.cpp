// Requests and the image, through the loaded library's exports: a request of
// several frames takes its turn as one, its record describes it whole, and
// the image holds only what a slave confirmed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

class RequestsTest : public rtutest::LibraryTest {
protected:
    void SetUp() override {
        loadDriver(125, 1, 2);
        if (HasFatalFailure()) return;
        info.localOrigin = 3;
        api.setComInfo(&info);
        slave.stations.emplace(1, rtutest::SlaveMemory());
        slave.stations.at(1).fillSequence(7, 8);
    }

    PlcVar entry(int kind, int address, int length, int direction = 0) {
        PlcVar v;
        v.direction = direction;
        v.origin = info.localOrigin;
        v.kind = kind;
        v.address = address;
        v.station = 1;
        v.length = length;
        v.addressText = QString::number(address);
        return v;
    }
    // One exchange answered by the slave; the address of the frame that
    // went out, -1 when there was none.
    int exchange() {
        ComFrame* f = api.comCommunication();
        if (!f) return -1;
        const QByteArray& sent = f->bytes;
        const int address = uint8_t(sent.at(2)) << 8 | uint8_t(sent.at(3));
        record = answer(*f);
        return address;
    }
    // One exchange that gets nothing back.
    int lost() {
        ComFrame* f = api.comCommunication();
        if (!f) return -1;
        record = api.dataCom(nullptr, 0);
        return record->result;
    }
    QByteArray screen(int kind, const char* text, int count) {
        return readImage(kind, QString::fromLatin1(text), 1, count);
    }
    QByteArray slaveHolds(int kind, const char* text, int count) {
        QString t = QString::fromLatin1(text);
        return slave.hostBytes(1, kind, api.plcAddressChangeIntef(kind, &t), count);
    }
    int queue(int kind, const char* text, const QByteArray& values, int count) {
        QString t = QString::fromLatin1(text);
        QString name = QStringLiteral("w");
        QByteArray v = values;
        return api.setRegisterData(&name, kind, &t, 1, &v, count, 0, 0);
    }

    const PlcVar* record = nullptr;
};

// A cyclic entry of three frames beside two of one: each frame in order,
// then the next entry; the record after its last frame is the whole entry.
TEST_P(RequestsTest, LongCyclicEntryTakesItsTurnAsOneRequest) {
    PlcVar longRead = entry(KindHoldingReg, 0, 300);
    PlcVar single = entry(KindHoldingReg, 1000, 1);
    PlcVar third = entry(KindInputReg, 2000, 2);
    ASSERT_EQ(api.addListReadVar(&longRead), 1);
    ASSERT_EQ(api.addListReadVar(&single), 2);
    ASSERT_EQ(api.addListReadVar(&third), 3);
    const std::vector<int> cycle = {0, 125, 250, 1000, 2000};
    std::vector<int> sent;
    for (int turn = 0; turn < 3; ++turn) {
        for (size_t i = 0; i < cycle.size(); ++i) {
            sent.push_back(exchange());
            ASSERT_EQ(record->result, ResultOk);
            if (i == 2) {
                // The whole request, not its last part.
                EXPECT_EQ(record->address, 0);
                EXPECT_EQ(record->length, 300);
                EXPECT_EQ(info.framesAnswered, 3);
                EXPECT_EQ(info.framesExpected, 3);
            }
            if (i == 3) EXPECT_EQ(record->address, 1000);
        }
    }
    std::vector<int> expected;
    for (int turn = 0; turn < 3; ++turn)
        expected.insert(expected.end(), cycle.begin(), cycle.end());
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(screen(KindHoldingReg, "0", 300).toHex(),
              slaveHolds(KindHoldingReg, "0", 300).toHex());
    EXPECT_EQ(screen(KindHoldingReg, "1000", 1).toHex(),
              slaveHolds(KindHoldingReg, "1000", 1).toHex());
}

// A write queued after a failed exchange shows only once the slave confirms
// it: refused, lost or never answered, the screen keeps the slave's value.
TEST_P(RequestsTest, RefusedOrLostWriteLeavesTheImageAsTheSlaveHolds) {
    enum Fate { Refused, SlaveGone, Confirmed };
    for (const Fate fate : {Refused, SlaveGone, Confirmed}) {
        SCOPED_TRACE(fate);
        PlcVar read = entry(KindHoldingReg, 20, 1);
        QList<HostVar> none;
        api.reCreatReadVarList(&none);
        ASSERT_EQ(api.addListReadVar(&read), 1);
        ASSERT_EQ(exchange(), 20);
        const QByteArray before = slaveHolds(KindHoldingReg, "20", 1);
        ASSERT_EQ(screen(KindHoldingReg, "20", 1), before);
        ASSERT_EQ(lost(), ResultRetry);  // the line fails once

        ASSERT_EQ(queue(KindHoldingReg, "20", rtutest::hex("7777"), 1), 1);
        EXPECT_EQ(screen(KindHoldingReg, "20", 1), before) << "before the write went out";
        ASSERT_EQ(exchange(), 20);  // the cyclic read's retry
        switch (fate) {
            case Refused:
                slave.refuse = [](const QByteArray&) { return 2; };
                EXPECT_EQ(exchange(), 20);
                EXPECT_EQ(record->result, ResultBadLength);
                EXPECT_EQ(record->direction, 1);
                EXPECT_EQ(screen(KindHoldingReg, "20", 1), before);
                // The read-back of the refused write is refused as well.
                EXPECT_EQ(exchange(), 20);
                EXPECT_EQ(record->result, ResultBadLength);
                EXPECT_EQ(record->direction, 0);
                slave.refuse = nullptr;
                break;
            case SlaveGone:
                EXPECT_EQ(lost(), ResultRetry);
                EXPECT_EQ(lost(), ResultNoReply);
                EXPECT_EQ(record->direction, 1);
                EXPECT_EQ(screen(KindHoldingReg, "20", 1), before);
                EXPECT_EQ(lost(), ResultRetry);  // the read-back
                EXPECT_EQ(lost(), ResultNoReply);
                break;
            case Confirmed:
                EXPECT_EQ(exchange(), 20);
                EXPECT_EQ(record->result, ResultOk);
                EXPECT_EQ(screen(KindHoldingReg, "20", 1), rtutest::hex("7777"));
                break;
        }
        EXPECT_EQ(screen(KindHoldingReg, "20", 1), slaveHolds(KindHoldingReg, "20", 1));
        slave.stations.at(1).holdings[20] = 0x1111 * (fate + 1);
    }
}

// A bit write after a failed exchange whose read step is given up: the
// screen never shows the bit the slave did not receive.
TEST_P(RequestsTest, BitWriteWithItsReadStepGivenUpLeavesTheScreen) {
    slave.stations.at(1).holdings[100] = 0x0000;
    PlcVar read = entry(KindHoldingReg, 100, 1);
    ASSERT_EQ(api.addListReadVar(&read), 1);
    ASSERT_EQ(exchange(), 100);
    ASSERT_EQ(lost(), ResultRetry);
    ASSERT_EQ(exchange(), 100);

    ASSERT_EQ(queue(KindHoldingRegBit, "100.3", rtutest::hex("01"), 1), 1);
    EXPECT_EQ(screen(KindHoldingRegBit, "100.3", 1), rtutest::hex("00"));
    ASSERT_EQ(lost(), ResultRetry);
    ASSERT_EQ(lost(), ResultNoReply);  // the read step, given up
    EXPECT_EQ(screen(KindHoldingRegBit, "100.3", 1), rtutest::hex("00"));
    for (int i = 0; i < 4; ++i) exchange();
    EXPECT_EQ(slave.stations.at(1).holdings[100], 0);
    EXPECT_EQ(screen(KindHoldingRegBit, "100.3", 1), rtutest::hex("00"));
}

// Writes of the read-only kinds go into the image at once for the driver's
// own requests only: a foreign request's data is never stored.
TEST_P(RequestsTest, ForeignWriteOfReadOnlyKindStaysOutOfTheImage) {
    const struct {
        int kind;
        const char* text;
        int address, length;
        QByteArray data, screenBytes;
    } cases[] = {
        {KindInputReg, "7", 7, 1, rtutest::hex("3412"), rtutest::hex("3412")},
        {KindDiscreteInput, "9", 9, 1, rtutest::hex("01"), rtutest::hex("01")},
        {KindInputRegBit, "5.2", 5 * 16 + 2, 1, rtutest::hex("01"), rtutest::hex("01")},
        {KindInputRegPair, "30", 30, 2, rtutest::hex("78563412"), rtutest::hex("78563412")},
    };
    for (const auto& c : cases) {
        for (const bool foreign : {true, false}) {
            SCOPED_TRACE(std::to_string(c.kind) + (foreign ? " foreign" : " own"));
            PlcVar w = entry(c.kind, c.address, c.length, 1);
            w.addressText = QString::fromLatin1(c.text);
            w.data = c.data;
            if (foreign) w.origin = info.localOrigin + 1;
            ASSERT_EQ(api.addListWriteVar(&w, 1), 1);
            // No frame carries it (the second call after five writes in a row).
            EXPECT_EQ(api.comCommunication(), nullptr);
            EXPECT_EQ(api.comCommunication(), nullptr);
            EXPECT_EQ(screen(c.kind, c.text, c.length),
                      foreign ? QByteArray(c.screenBytes.size(), '\0') : c.screenBytes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RequestsTest, ::testing::Values(false, true),
                         rtutest::layoutName);

}  // namespace
