// A slave that refuses a planned block on every other read of it, through
// the loaded library's exports, flat and per station: with splitRefused and
// rejoinSplit (every pass) the block is split, tried whole, merged back and
// split again without end. Every tag is read all along, and the driver's
// memory stays what it was after the first few hundred refusals.
#include <gtest/gtest.h>

#include <set>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "fixture.h"

namespace {

// Heap bytes in use (-1 where the C library does not say).
long long heapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 m = mallinfo2();
    return (long long)(m.uordblks + m.hblkhd);
#else
    return -1;
#endif
}

class FlappingBlock : public rtutest::LibraryTest {
protected:
    void SetUp() override {
        loadDriver(20, 0, 0);
        if (HasFatalFailure()) return;
        api.setComInfo(&info);
        slave.stations[1].fillSequence(5, 16);
        // The whole block (holding 10..19) is refused on every other read.
        slave.refuse = [this](const QByteArray& r) {
            const bool whole = r.at(1) == 3 && r.mid(2, 4) == QByteArray::fromHex("000a000a");
            if (!whole || wholeReads++ % 2 == 0) return 0;
            ++refused;
            return 2;
        };
    }
    // Exchanges until the slave has refused `refusals` more requests; false
    // when a request other than the whole block's failed.
    bool flap(int refusals) {
        const int until = refused + refusals;
        while (refused < until) {
            ComFrame* f = api.comCommunication();
            if (!f) return false;
            const int before = refused;
            const int32_t result = answer(*f)->result;
            if (result != ResultOk && refused == before) return false;
        }
        return true;
    }

    // Split when refused and tried whole again every pass.
    void setFlappingOptions(int exactBits) {
        PlanOptions o = rtutest::planOptions();
        o.splitRefused = 1;
        o.rejoinSplit = 1;
        o.rejoinEvery = 1;
        o.exactBits = exactBits;
        ASSERT_EQ(api.setPlanOptions(&o), int(sizeof o));
    }

    // The tags of the block: holding registers 10..11, 14..15 and 18..19.
    static QList<HostVar> blockTags() {
        QList<HostVar> tags;
        for (const char* text : {"10", "14", "18"})
            tags.append(rtutest::tagRecord(KindHoldingReg, 1, text, 2));
        return tags;
    }

    void expectBlockTagsMatchSlave() {
        for (int address : {10, 14, 18}) {
            const QByteArray out = readImage(KindHoldingReg, QString::number(address), 1, 2);
            EXPECT_EQ(out.toHex(), slave.hostBytes(1, KindHoldingReg, address, 2).toHex())
                << address;
        }
    }

    int wholeReads = 0;
    int refused = 0;
};

TEST_P(FlappingBlock, SplitAndRejoinAddNothingToTheDriversMemory) {
    ASSERT_NO_FATAL_FAILURE(setFlappingOptions(0));
    QList<HostVar> tags = blockTags();
    api.reCreatReadVarList(&tags);
    ASSERT_EQ(api.addListReadVar(nullptr), 1);

    ASSERT_TRUE(flap(300));
    const long long settled = heapInUse();
    ASSERT_TRUE(flap(3000));
    // Split and merged back every time: one whole read answered per refusal.
    EXPECT_GE(wholeReads, 2 * 3300);
    expectBlockTagsMatchSlave();
    if (settled < 0) GTEST_SKIP() << "the C library does not report its heap";
    EXPECT_LT(heapInUse() - settled, 4096);
}

// The RTU request a gateway frame of a holding-register read stands for (its
// header: station at 4, address at 7..10, length at 11..12); the gateway's
// reply is that request's RTU reply.
QByteArray rtuRequestOf(const QByteArray& gatewayFrame) {
    QByteArray r;
    r.append(gatewayFrame.at(4)).append(char(3));
    r.append(gatewayFrame.mid(9, 2)).append(gatewayFrame.mid(11, 2));
    return rtutest::withCrc(r);
}

// Which planned block an entry reads is the driver's own: neither a frame's
// record nor DataCom's nor the gateway's header (bytes 17..20) carries a
// block number, while the refused block is still split, tried whole and
// merged back. A bit block with exactBits carries ReadExactBits alone.
TEST_P(FlappingBlock, PlannedEntriesCarryNoBlockNumber) {
    for (const bool encapsulated : {false, true}) {
        SCOPED_TRACE(encapsulated ? "encapsulated" : "rtu");
        info.encapsulated = encapsulated ? 1 : 0;
        wholeReads = refused = 0;
        ASSERT_NO_FATAL_FAILURE(setFlappingOptions(1));
        QList<HostVar> tags = blockTags();
        if (!encapsulated) tags.append(rtutest::tagRecord(KindCoil, 1, "3", 5));
        api.reCreatReadVarList(&tags);

        std::set<int> pieces;  // holding reads of one tag alone
        int bitReads = 0;
        for (int exchange = 0; exchange < 200; ++exchange) {
            ComFrame* f = api.comCommunication();
            ASSERT_NE(f, nullptr);
            const PlcVar sent = f->var;
            const int32_t marks = sent.kind == KindCoil ? int32_t(ReadExactBits) : 0;
            EXPECT_EQ(sent.reserved52, marks) << sent.address;
            if (sent.kind == KindCoil) ++bitReads;
            if (sent.kind == KindHoldingReg && sent.length == 2) pieces.insert(sent.address);
            QByteArray request = f->bytes;
            if (encapsulated) {
                ASSERT_EQ(f->bytes.size(), 22);
                EXPECT_EQ(f->bytes.mid(17, 4).toHex(), QByteArray("00000000"));
                request = rtuRequestOf(f->bytes);
            }
            QByteArray reply = slave.answer(request);
            const PlcVar* record = api.dataCom(&reply, reply.size());
            EXPECT_EQ(record->reserved52, marks) << sent.address;
            if (HasFailure()) return;
        }
        EXPECT_EQ(pieces, (std::set<int>{10, 14, 18}));
        EXPECT_GE(refused, 20);
        EXPECT_GE(wholeReads, 2 * refused - 1);  // merged back after every split
        EXPECT_EQ(bitReads > 0, !encapsulated);
        expectBlockTagsMatchSlave();
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FlappingBlock, ::testing::Values(false, true),
                         rtutest::layoutName);

}  // namespace
