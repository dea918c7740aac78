// The plan options for small devices through the loaded library's exports,
// against the in-process test slave: coil and discrete-input reads of exactly
// the tags' bits (planned, split when refused, one-shot) landing at their bit
// addresses; several coils written in one FC 15 request; one register written
// with FC 16; a split block merged back once the slave answers it whole.
// Each test loads the library afresh, so each starts with a new driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

using rtutest::hex;
using rtutest::withCrc;

using Bits = rtutest::PlannedTag;

class SmallDevices : public rtutest::LibraryTest {
protected:
    void SetUp() override { load(); }

    void load() {
        checkRequestCrc = true;
        loadDriver(10, 0, 2);
        if (HasFatalFailure()) return;
        api.setComInfo(&info);
        slave = rtutest::Slave();
        slave.stations.emplace(1, rtutest::SlaveMemory());
        slave.stations.at(1).fillSequence(12345, 16);
    }

    void setOptions(int exactBits, int splitRefused = 0, int rejoinEvery = 0, int coils = 0,
                    int fc16 = 0) {
        PlanOptions o = rtutest::planOptions();
        o.exactBits = exactBits;
        o.splitRefused = splitRefused;
        o.refusedEvery = 2;
        o.rejoinSplit = rejoinEvery > 0;
        o.rejoinEvery = rejoinEvery;
        o.multipleCoils = coils;
        o.singleRegisterFc16 = fc16;
        ASSERT_EQ(api.setPlanOptions(&o), int(sizeof o));
    }

    QByteArray image(int kind, const QString& text, int count) {
        return readImage(kind, text, 1, count);
    }
    QByteArray slaveBits(int kind, int address, int count) const {
        return slave.hostBytes(1, kind, address, count);
    }
};

// Each bit tag alone: the request the options planner makes with exactBits,
// the one AddListOnceReadVar makes, and the standard planner's whole bytes.
// After the reply the tag's bits read back as the slave holds them and the
// bits around them, which the request did not ask for, stay 0.
TEST_P(SmallDevices, BitTagsReadExactlyAndLandAtTheirAddresses) {
    const struct {
        Bits tag;
        const char* exact;     // the request's first six bytes
        const char* standard;  // the standard planner's
    } cases[] = {
        {{0, "8", 8}, "010100080008", "010100080008"},
        {{0, "3", 5}, "010100030005", "010100000008"},
        {{0, "6", 4}, "010100060004", "010100000010"},
        {{0, "13", 20}, "0101000d0014", "010100080020"},
        {{1, "1", 17}, "010200010011", "010200000018"},
        {{1, "70", 30}, "01020046001e", "010200400028"},
        {{0, "65535", 1}, "0101ffff0001", "0101fff80008"},
        {{1, "65535", 1}, "0102ffff0001", "0102fff80008"},
    };
    for (const auto& c : cases) {
        const int address = c.tag.text[0] ? std::stoi(c.tag.text) : 0;
        SCOPED_TRACE(testing::Message()
                     << "kind " << c.tag.kind << " at " << address << " length " << c.tag.length);
        unloadDriver();
        load();
        setOptions(1);
        ASSERT_EQ(plan({c.tag}), 1);
        int32_t result = -1;
        EXPECT_EQ(exchange(&result), std::string(c.exact));
        EXPECT_EQ(result, ResultOk);
        const QString text = QString::fromLatin1(c.tag.text);
        EXPECT_EQ(image(c.tag.kind, text, c.tag.length).toHex(),
                  slaveBits(c.tag.kind, address, c.tag.length).toHex());
        // 16 bits on either side were not asked for and are not stored.
        const int before = std::max(0, address - 16);
        EXPECT_EQ(image(c.tag.kind, QString::number(before), address - before),
                  QByteArray(address - before, '\0'));
        const int after = std::min(65536 - (address + c.tag.length), 16);
        if (after > 0)
            EXPECT_EQ(image(c.tag.kind, QString::number(address + c.tag.length), after),
                      QByteArray(after, '\0'));

        // A one-shot read asks for the same bits.
        PlcVar once;
        once.kind = c.tag.kind;
        once.addressText = text;
        once.length = c.tag.length;
        once.station = 1;
        once.requesterId = 3;
        once.jobId = 4;
        ASSERT_EQ(api.addListOnceReadVar(&once, 0), 1);
        EXPECT_EQ(exchange(&result), std::string(c.exact));
        EXPECT_EQ(result, ResultOk);

        // The standard planner keeps whole bytes from a multiple of 8.
        ASSERT_EQ(api.setPlanOptions(nullptr), 0);
        ASSERT_EQ(plan({c.tag}), 1);
        EXPECT_EQ(exchange(), std::string(c.standard));
    }
}

// Tags of one block: it spans from the first tag bit to the last, and a long
// tag is cut into pieces of 8 x N bits from its first bit.
TEST_P(SmallDevices, BitBlocksSpanFirstToLastTagBit) {
    setOptions(1);
    plan({{0, "3", 2}, {0, "9", 3}, {1, "5", 200}});
    std::vector<std::string> sent;
    for (int i = 0; i < 5; ++i) sent.push_back(exchange());
    EXPECT_EQ(sent, (std::vector<std::string>{"010100030009", "010200050050", "010200550050",
                                              "010200a50028", "010100030009"}));
    EXPECT_EQ(image(0, QStringLiteral("3"), 9).toHex(), slaveBits(0, 3, 9).toHex());
    EXPECT_EQ(image(1, QStringLiteral("5"), 200).toHex(), slaveBits(1, 5, 200).toHex());
}

// A device with 5 coils: any read past coil 4 is refused with exception 2.
// The block over every tag is refused, its runs are read, the run past the
// end is refused alone; coils 0..4 are in the image after the first scan.
TEST_P(SmallDevices, RefusedBitBlockSplitsDownToTheTagsOwnBits) {
    slave.refuse = [](const QByteArray& r) {
        const int start = uint8_t(r[2]) << 8 | uint8_t(r[3]);
        const int count = uint8_t(r[4]) << 8 | uint8_t(r[5]);
        return r[1] == 1 && start + count > 5 ? 2 : 0;
    };
    setOptions(1, 1);
    plan({{0, "0", 2}, {0, "3", 1}, {0, "4", 1}, {0, "6", 1}});
    std::vector<std::string> sent;
    std::vector<int32_t> results;
    for (int i = 0; i < 4; ++i) {
        int32_t r = -1;
        sent.push_back(exchange(&r));
        results.push_back(r);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"010100000007", "010100000002", "010100030002",
                                              "010100060001"}));
    EXPECT_EQ(results,
              (std::vector<int32_t>{ResultBadLength, ResultOk, ResultOk, ResultBadLength}));
    EXPECT_EQ(image(0, QStringLiteral("0"), 5).toHex(), slaveBits(0, 0, 5).toHex());
}

// FC 15 for several coils: SetRegisterData queues one request, sent as one
// frame (two past 1968 coils) whose echo is checked; one coil stays FC 5.
TEST_P(SmallDevices, SeveralCoilsWrittenInOneRequest) {
    setOptions(0, 0, 0, 1);
    QString text = QStringLiteral("10");
    QByteArray values = hex("01000101");
    EXPECT_EQ(api.setRegisterData(nullptr, 0, &text, 1, &values, 4, 0, 0), 1);
    int32_t result = -1;
    EXPECT_EQ(exchange(&result), "010f000a0004");
    EXPECT_EQ(result, ResultOk);
    EXPECT_EQ(slaveBits(0, 10, 4).toHex(), "01000101");

    QByteArray one = hex("01");
    EXPECT_EQ(api.setRegisterData(nullptr, 0, &text, 1, &one, 1, 0, 0), 1);
    EXPECT_EQ(exchange(), "0105000aff00");

    QByteArray many(2000, '\1');
    EXPECT_EQ(api.setRegisterData(nullptr, 0, &text, 1, &many, 2000, 0, 0), 1);
    EXPECT_EQ(exchange(&result), "010f000a07b0");
    EXPECT_EQ(result, ResultOk);
    EXPECT_EQ(info.framesExpected, 2);
    EXPECT_EQ(exchange(&result), "010f07ba0020");
    EXPECT_EQ(result, ResultOk);
    EXPECT_EQ(slaveBits(0, 10, 2000), many);

    // An echo that names another quantity does not confirm the write.
    QByteArray two = hex("0101");
    EXPECT_EQ(api.setRegisterData(nullptr, 0, &text, 1, &two, 2, 0, 0), 1);
    ComFrame* f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bytes.toHex(), withCrc(hex("010f000a00020103")).toHex());
    QByteArray wrong = withCrc(hex("010f000a0003"));
    EXPECT_EQ(api.dataCom(&wrong, wrong.size())->result, ResultBadReply);

    // Without the option every coil is its own FC 5 request.
    ASSERT_EQ(api.setPlanOptions(nullptr), 0);
    EXPECT_EQ(api.setRegisterData(nullptr, 0, &text, 1, &values, 4, 0, 0), 4);
}

// FC 16 for one register: for every one-register write, or only for those
// marked WriteAsFc16; the write step of a register bit too.
TEST_P(SmallDevices, OneRegisterWrittenWithFc16) {
    QString text = QStringLiteral("100");
    QByteArray value = hex("3412");
    setOptions(0, 0, 0, 0, 1);
    api.setRegisterData(nullptr, 5, &text, 1, &value, 1, 0, 0);
    ComFrame* f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bytes, withCrc(hex("011000640001021234")));
    EXPECT_EQ(answer(*f)->result, ResultOk);
    EXPECT_EQ(slave.stations.at(1).holdings[100], 0x1234);

    // A bit of register 7: read, then FC 16 with the bit set.
    slave.stations.at(1).holdings[7] = 0x1200;
    QString bit = QStringLiteral("7.3");
    QByteArray on = hex("01");
    api.setRegisterData(nullptr, 3, &bit, 1, &on, 1, 0, 0);
    EXPECT_EQ(exchange(), "010300070001");
    f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bytes, withCrc(hex("011000070001021208")));
    EXPECT_EQ(answer(*f)->result, ResultOk);

    // Marked writes only: an unmarked one goes as FC 6, a marked one as FC 16.
    setOptions(0, 0, 0, 0, 2);
    api.setRegisterData(nullptr, 5, &text, 1, &value, 1, 0, 0);
    EXPECT_EQ(exchange(), "010600641234");
    PlcVar marked = rtutest::makeVar(5, 101, 1, 1, hex("7856"));
    marked.direction = 1;
    marked.reserved52 = WriteAsFc16;
    api.addListWriteVar(&marked, 0);
    EXPECT_EQ(exchange(), "011000650001");
    EXPECT_EQ(slave.stations.at(1).holdings[101], 0x5678);
}

// A hole that the slave maps again: the split block is tried whole every
// rejoinEvery passes and, answered, merged back, so a pass is one request
// again and the tag behind the hole is read every pass.
TEST_P(SmallDevices, SplitBlockMergedBackWhenTheHoleCloses) {
    bool hole = true;
    slave.refuse = [&hole](const QByteArray& r) {
        const int start = uint8_t(r[2]) << 8 | uint8_t(r[3]);
        const int count = uint8_t(r[4]) << 8 | uint8_t(r[5]);
        return hole && r[1] == 3 && start <= 5 && start + count > 5 ? 2 : 0;
    };
    info.maxPerRequest = 20;
    api.setComInfo(&info);
    setOptions(1, 1, 4);
    QList<HostVar> hostVars;
    for (const char* text : {"0", "8"}) hostVars.append(rtutest::tagRecord(5, 1, text, 2));
    api.reCreatReadVarList(&hostVars);
    EXPECT_EQ(exchange(), "01030000000a");  // refused: split into 0..1 and 8..9
    std::vector<std::string> sent;
    for (int i = 0; i < 4; ++i) sent.push_back(exchange());
    EXPECT_EQ(sent, (std::vector<std::string>{"010300000002", "010300080002", "010300000002",
                                              "010300080002"}));
    hole = false;
    sent.clear();
    for (int i = 0; i < 9; ++i) sent.push_back(exchange());
    // Passes 2 and 3 as pieces, the fourth tries the whole block, which is
    // answered: from then on one request a pass.
    EXPECT_EQ(sent, (std::vector<std::string>{"010300000002", "010300080002", "010300000002",
                                              "010300080002", "01030000000a", "01030000000a",
                                              "01030000000a", "01030000000a", "01030000000a"}));
    slave.stations.at(1).holdings[9] = 0x4242;
    exchange();
    EXPECT_EQ(image(5, QStringLiteral("9"), 1).toHex(), "4242");
}

INSTANTIATE_TEST_SUITE_P(Layouts, SmallDevices, ::testing::Bool(), rtutest::layoutName);

}  // namespace
