// The edges of what the wire addresses, through the loaded library's
// exports against the in-process test slave, flat and per station: a tag
// running past the last item plans nothing and takes none of its neighbours
// down, in either planner; a byte read of bits from an address inside a
// group of eight stores its bits where they are; an encapsulated request of
// no items builds no frame. Each case loads the library afresh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Tag = rtutest::PlannedTag;

// The test slave fails the test for a request past its memory.
class WireEdges : public rtutest::LibraryTest {
protected:
    void SetUp() override { load(); }

    void load() {
        loadDriver(20, 0, 2);
        if (HasFatalFailure()) return;
        api.setComInfo(&info);
        slave = rtutest::Slave();
        slave.stations[1].fillSequence(99, 16);
    }

    QByteArray image(int kind, int address, int count) {
        const QString t =
            kind == KindHoldingRegBit
                ? QString::number(address / 16) + QLatin1Char('.') + QString::number(address % 16)
                : QString::number(address);
        return readImage(kind, t, 1, count);
    }
};

// Tags at 65525 and 65534 beside one at 65530 that runs 4 items past 65535,
// for coils, holding registers and bits of holding registers: the standard
// planner and the options planner (least cost, refused blocks split, exact
// bits) read every good tag on the first pass, each exchange answered.
TEST_P(WireEdges, TagPastTheLastItemLeavesItsNeighboursRead) {
    struct Planner {
        const char* name;
        int requestCost, splitRefused, exactBits;
    };
    const Planner planners[] = {
        {"standard", 0, 0, 0},
        {"options", 27, 1, 0},
        {"options, exact bits", 27, 1, 1},
    };
    const std::vector<Tag> tags = {
        {0, "65525", 1}, {0, "65530", 10},  {0, "65534", 2},    {5, "65525", 1}, {5, "65530", 10},
        {5, "65534", 2}, {3, "65535.0", 1}, {3, "65535.8", 12}, {7, "65520", 2},
    };
    // The good tags, as kind, flat address, items.
    const struct {
        int kind, address, count;
    } good[] = {{0, 65525, 1}, {0, 65534, 2},      {5, 65525, 1},
                {5, 65534, 2}, {3, 65535 * 16, 1}, {7, 65520, 2}};
    for (const Planner& p : planners) {
        SCOPED_TRACE(p.name);
        unloadDriver();
        load();
        rtutest::SlaveMemory& m = slave.stations.at(1);
        m.coils[65525] = m.coils[65534] = m.coils[65535] = 1;
        m.holdings[65525] = 0xBEEF;
        m.holdings[65534] = 0x1234;
        m.holdings[65535] = 0x5601;  // bit 0 set
        m.holdings[65520] = 0xCAFE;
        m.holdings[65521] = 0xF00D;
        if (p.requestCost > 0) {
            PlanOptions o = rtutest::planOptions();
            o.requestCost = p.requestCost;
            o.splitRefused = p.splitRefused;
            o.exactBits = p.exactBits;
            ASSERT_EQ(api.setPlanOptions(&o), int(sizeof o));
        }
        const int entries = plan(tags);
        ASSERT_GT(entries, 0);
        for (int i = 0; i < entries; ++i) {
            int32_t result = -1;
            const std::string sent = exchange(&result);
            EXPECT_EQ(result, ResultOk) << sent;
        }
        for (const auto& g : good) {
            SCOPED_TRACE(testing::Message() << "kind " << g.kind << " at " << g.address);
            const QByteArray read = image(g.kind, g.address, g.count);
            EXPECT_EQ(read.toHex(), slave.hostBytes(1, g.kind, g.address, g.count).toHex());
            EXPECT_NE(read, QByteArray(read.size(), '\0'));
        }
    }
}

// A coil or discrete-input read the host adds itself, counting bytes of 8
// bits from an address inside a group of eight: the frame asks for the bits
// from there, and they land at those bits; the bits before the address,
// which nothing asked for, stay 0.
TEST_P(WireEdges, ByteReadFromInsideAGroupLandsAtItsBits) {
    const struct {
        int kind, address, length;  // length in bytes of 8 bits
        const char* request;
    } cases[] = {
        {0, 3, 1, "010100030008"},  {1, 3, 1, "010200030008"},     {0, 13, 2, "0101000d0010"},
        {0, 16, 1, "010100100008"}, {1, 65527, 1, "0102fff70008"}, {0, 250, 250, "010100fa07d0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " at " << c.address);
        unloadDriver();
        load();
        PlcVar var;
        var.kind = c.kind;
        var.address = c.address;
        var.length = c.length;
        var.station = 1;
        ASSERT_EQ(api.addListReadVar(&var), 1);
        int32_t result = -1;
        EXPECT_EQ(exchange(&result), c.request);
        EXPECT_EQ(result, ResultOk);
        const int bits = 8 * c.length;
        EXPECT_EQ(image(c.kind, c.address, bits).toHex(),
                  slave.hostBytes(1, c.kind, c.address, bits).toHex());
        const int before = c.address & 7;
        EXPECT_EQ(image(c.kind, c.address - before, before), QByteArray(before, '\0'));
    }
}

// Encapsulated writes and reads that ask for no item, or for more than the
// length field holds, build no frame: the write is dropped, the cyclic read
// moves on, and nothing reaches the image. A good write beside them goes out
// with its own length.
TEST_P(WireEdges, EncapsulatedRequestOfNoItemBuildsNoFrame) {
    info.encapsulated = 1;
    const struct {
        int kind, address, length;
    } writes[] = {{5, 20, 0}, {5, 20, -5},  {7, 20, 0},   {7, 20, -5},
                  {0, 20, 0}, {3, 320, -5}, {5, 0, 65536}};
    for (const auto& w : writes) {
        SCOPED_TRACE(testing::Message() << "kind " << w.kind << " length " << w.length);
        PlcVar var = rtutest::makeVar(w.kind, w.address, w.length, 1, QByteArray::fromHex("3412"));
        var.direction = 1;
        ASSERT_EQ(api.addListWriteVar(&var, 1), 1);
        EXPECT_EQ(api.comCommunication(), nullptr);
        EXPECT_EQ(api.comCommunication(), nullptr);  // dropped, not waiting
        const QByteArray stored = image(w.kind, w.address, 1);
        EXPECT_FALSE(stored.isEmpty());
        EXPECT_EQ(stored, QByteArray(stored.size(), '\0'));
        if (w.length > 0) continue;  // a long read goes out as several frames
        PlcVar read = var;
        read.direction = 0;
        read.data.clear();
        ASSERT_EQ(api.addListReadVar(&read), 1);
        EXPECT_EQ(api.comCommunication(), nullptr);
        QList<HostVar> none;
        api.reCreatReadVarList(&none);
    }
    PlcVar good = rtutest::makeVar(5, 20, 1, 1, QByteArray::fromHex("3412"));
    good.direction = 1;
    ASSERT_EQ(api.addListWriteVar(&good, 1), 1);
    ComFrame* f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bytes.mid(4, 9).toHex(), "010005000000140001");
}

// A register write longer than one encapsulated frame carries goes out as
// frames of its parts, each within its length byte and naming its part; the
// gateway carries each out as FC 16, and after the last reply the slave and
// the image hold every register.
TEST_P(WireEdges, LongEncapsulatedWriteGoesOutInFramesOfItsParts) {
    info.encapsulated = 1;
    PlcVar var;
    var.direction = 1;
    var.kind = KindHoldingReg;
    var.address = 100;
    var.length = 123;
    var.station = 1;
    for (int i = 0; i < 2 * var.length; ++i) var.data.append(char(0xA0 ^ i));
    ASSERT_EQ(api.addListWriteVar(&var, 1), 1);
    std::vector<std::pair<int, int>> parts;
    while (ComFrame* f = api.comCommunication()) {
        ASSERT_LT(parts.size(), 5u);
        const QByteArray& frame = f->bytes;
        const auto* b = reinterpret_cast<const uint8_t*>(frame.constData());
        ASSERT_GE(frame.size(), 22);
        ASSERT_LE(frame.size(), 255);
        EXPECT_EQ(b[0], frame.size());
        int sum = 0;
        for (int i = 0; i + 1 < frame.size(); ++i) sum += b[i];
        EXPECT_EQ(b[frame.size() - 1], sum & 0xFF);
        const int address = b[9] << 8 | b[10], length = b[11] << 8 | b[12];
        ASSERT_EQ(frame.size(), 22 + 2 * length);
        parts.emplace_back(address, length);
        // The gateway's FC 16; the data holds each register low byte first.
        QByteArray plain =
            rtutest::bytes({1, 16, uint8_t(address >> 8), uint8_t(address), uint8_t(length >> 8),
                            uint8_t(length), uint8_t(2 * length)});
        for (int k = 0; k < length; ++k)
            plain.append(frame.at(22 + 2 * k)).append(frame.at(21 + 2 * k));
        QByteArray echo = slave.answer(rtutest::withCrc(plain));
        ASSERT_EQ(echo.size(), 8);
        EXPECT_EQ(api.dataCom(&echo, echo.size())->result, ResultOk);
    }
    const std::vector<std::pair<int, int>> want = {{100, 116}, {216, 7}};
    EXPECT_EQ(parts, want);
    EXPECT_EQ(slave.hostBytes(1, KindHoldingReg, 100, 123).toHex(), var.data.toHex());
    EXPECT_EQ(image(KindHoldingReg, 100, 123).toHex(), var.data.toHex());
}

INSTANTIATE_TEST_SUITE_P(Layouts, WireEdges, ::testing::Values(false, true), rtutest::layoutName);

}  // namespace
