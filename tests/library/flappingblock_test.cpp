// A slave that refuses a planned block on every other read of it, through
// the loaded library's exports, flat and per station: with splitRefused and
// rejoinSplit (every pass) the block is split, tried whole, merged back and
// split again without end. Every tag is read all along, and the driver's
// memory stays what it was after the first few hundred refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "loader.h"
#include "rtumaster.h"
#include "testslave.h"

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

class FlappingBlock : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string error;
        library = rtutest::openLibrary(RTUMASTER_LIBRARY_PATH, error);
        ASSERT_NE(library, nullptr) << error;
        std::string missing;
        ASSERT_TRUE(rtutest::resolveExports(library, api, missing)) << missing;
        info = ComInfo{};
        info.maxPerRequest = 20;
        info.defaultStation = 1;
        info.retryLimit = 0;
        info.perStation = GetParam() ? 1 : 0;
        api.setComInfo(&info);
        uint32_t x = 5;
        slave.stations[1].fill([&x] { return x = x * 1103515245u + 12345u, x >> 16; });
        // The whole block (holding 10..19) is refused on every other read.
        slave.refuse = [this](const QByteArray& r) {
            const bool whole = r.at(1) == 3 && r.mid(2, 4) == QByteArray::fromHex("000a000a");
            if (!whole || wholeReads++ % 2 == 0) return 0;
            ++refused;
            return 2;
        };
    }
    void TearDown() override {
        std::string error;
        if (library) EXPECT_TRUE(rtutest::closeLibrary(library, error)) << error;
    }

    // Exchanges until the slave has refused `refusals` more requests; false
    // when a request other than the whole block's failed.
    bool flap(int refusals) {
        const int until = refused + refusals;
        while (refused < until) {
            ComFrame* f = api.comCommunication();
            if (!f) return false;
            const int before = refused;
            QByteArray reply = slave.answer(f->bytes);
            const int32_t result = api.dataCom(&reply, reply.size())->result;
            if (result != ResultOk && refused == before) return false;
        }
        return true;
    }

    void* library = nullptr;
    rtumaster::Exports api;
    ComInfo info;
    rtutest::Slave slave;
    int wholeReads = 0;
    int refused = 0;
};

TEST_P(FlappingBlock, SplitAndRejoinAddNothingToTheDriversMemory) {
    PlanOptions o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.splitRefused = 1;
    o.rejoinSplit = 1;
    o.rejoinEvery = 1;
    ASSERT_EQ(api.setPlanOptions(&o), int(sizeof o));
    QList<HostVar> tags;
    for (const char* text : {"10", "14", "18"}) {
        HostVar hv;
        hv.kind = KindHoldingReg;
        hv.station = 1;
        hv.addressText = QString::fromLatin1(text);
        hv.length = 2;
        tags.append(hv);
    }
    api.reCreatReadVarList(&tags);
    ASSERT_EQ(api.addListReadVar(nullptr), 1);

    ASSERT_TRUE(flap(300));
    const long long settled = heapInUse();
    ASSERT_TRUE(flap(3000));
    // Split and merged back every time: one whole read answered per refusal.
    EXPECT_GE(wholeReads, 2 * 3300);
    for (int address : {10, 14, 18}) {
        QString text = QString::number(address);
        QByteArray out;
        EXPECT_EQ(api.getRegisterData(0, KindHoldingReg, &text, 1, &out, 2), 1);
        EXPECT_EQ(out.toHex(), slave.hostBytes(1, KindHoldingReg, address, 2).toHex()) << address;
    }
    if (settled < 0) GTEST_SKIP() << "the C library does not report its heap";
    EXPECT_LT(heapInUse() - settled, 4096);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FlappingBlock, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("PerStation") : std::string("Flat");
                         });

}  // namespace
