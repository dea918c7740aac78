// The screens' access to the local image: GetRegisterData and SetRegisterData
// as a panel's screen thread calls them.
#include <algorithm>
#include <string>
#include <vector>

#include "support.h"

namespace bench {
namespace {

// The library takes the name by non-const pointer, so callers hand it a local copy.
const QString kName = QStringLiteral("screenTag");

// Reads the same registers again and again from the flat image. The status is checked on each
// call, the size of two bytes per register after the loop.
void getFlat(benchmark::State& state, int count) {
    configure(0, 0, 125);
    QString address = QStringLiteral("100");
    QByteArray out;
    int64_t failed = 0;
    const AllocationCounter allocs;
    for (auto _ : state) {
        failed += GetRegisterData(0, KindHoldingReg, &address, 1, &out, count) != 1;
        benchmark::DoNotOptimize(out.constData());
    }
    allocs.report(state);
    state.SetItemsProcessed(state.iterations() * count);
    if (failed != 0 || out.size() != 2 * count) state.SkipWithError("read went wrong");
}

// Blocks are made for registers 0..4095 of station 1, then of station 2, ...:
// block i is register i % 4096 of station 1 + i / 4096.
constexpr int kRegistersPerStation = 4096;
// Lives as long as the process, like the driver's block list it mirrors. The benchmark function
// may be entered several times for one size; later entries then find their blocks already made.
int64_t blocksMade = 0;

// Raises the number of blocks to `wanted`, one call per stretch within a station. From 1000 to
// 100000 it first stores registers 1000..4095 of station 1, then whole stations 2 to 24, and last
// 1696 registers of station 25. After a refused store, blocksMade still tells how far it got.
bool makeBlocks(int64_t wanted) {
    while (blocksMade < wanted) {
        const int station = 1 + int(blocksMade / kRegistersPerStation);
        const int first = int(blocksMade % kRegistersPerStation);
        const int count = int(std::min<int64_t>(wanted - blocksMade, kRegistersPerStation - first));
        QString address = QString::number(first);
        // getStation looks for this byte value to see that it read a block made here.
        QByteArray values(2 * count, '\x5A');
        QString name = kName;
        if (SetRegisterData(&name, KindHoldingReg, &address, station, &values, count, 0, 0) != 1)
            return false;
        blocksMade += count;
    }
    return true;
}

void getStation(benchmark::State& state, int blocks) {
    configure(1, 0, 32);
    // Blocks can be added here but not taken away, so a list that is already too long cannot be
    // measured as a shorter one.
    if (otherBlocksMade || blocksMade > blocks) {
        state.SkipWithError("needs a process whose block list holds only its own blocks");
        return;
    }
    if (!makeBlocks(blocks)) {
        state.SkipWithError("could not make the blocks");
        return;
    }
    // Eight existing blocks spread over the list, read in turn.
    struct Target {
        QString address;
        int station;
    };
    std::vector<Target> targets;
    for (int i = 0; i < 8; ++i) {
        // For 100000 blocks the step is 12500, and index 12500 is register 212 of station 4.
        // Multiplying before dividing keeps the spread for small lists: 10 blocks give 0, 1, 2, 3,
        // 5, 6, 7 and 8.
        const int64_t index = int64_t(i) * blocks / 8;
        targets.push_back(
            {QString::number(index % kRegistersPerStation), 1 + int(index / kRegistersPerStation)});
    }
    QByteArray out;
    int64_t wrong = 0;
    unsigned turn = 0;
    const AllocationCounter allocs;
    for (auto _ : state) {
        // The mask depends on there being exactly eight targets.
        Target& t = targets[turn++ & 7];
        GetRegisterData(0, KindHoldingReg, &t.address, t.station, &out, 1);
        wrong += out.size() != 2 || out.at(0) != '\x5A';
    }
    allocs.report(state);
    state.counters["blocks"] = double(blocks);
    if (wrong != 0) state.SkipWithError("read went wrong");
}

// Stores with write mode 0 and both last arguments 0, where the expected result is 1; setQueued
// expects the list's length instead.
void setLocal(benchmark::State& state, int count) {
    configure(0, 0, 125);
    QString name = kName;
    QString address = QStringLiteral("200");
    QByteArray values(2 * count, '\x11');
    int64_t failed = 0;
    const AllocationCounter allocs;
    for (auto _ : state)
        failed += SetRegisterData(&name, KindHoldingReg, &address, 1, &values, count, 0, 0) != 1;
    allocs.report(state);
    state.SetItemsProcessed(state.iterations() * count);
    if (failed != 0) state.SkipWithError("store refused");
}

// Queued writes of one target coalesce into one entry behind two others, so
// the write list keeps its size however long the loop runs.
void setQueued(benchmark::State& state, int count) {
    // Write mode 2 is set before the two other entries are stored. They lie far from registers
    // 300..424, the widest range written in the loop, so they remain entries of their own.
    configure(0, 2, 125);
    QString name = kName;
    QByteArray values(2 * count, '\x22');
    for (const char* other : {"5000", "6000"}) {
        QString address = QString::fromLatin1(other);
        SetRegisterData(&name, KindHoldingReg, &address, 1, &values, count, 0, 0);
    }
    QString address = QStringLiteral("300");
    int64_t wrong = 0;
    const AllocationCounter allocs;
    for (auto _ : state)
        wrong += SetRegisterData(&name, KindHoldingReg, &address, 1, &values, count, 1, 1) != 3;
    allocs.report(state);
    state.SetItemsProcessed(state.iterations() * count);
    if (wrong != 0) state.SkipWithError("write list did not keep three entries");
    // Answers the three queued writes so that they do not stay behind for whatever runs next.
    drainAll();
}

}  // namespace

void registerStationScreenBenchmarks() {
    // Ascending, so that each finds only blocks it may keep.
    for (int blocks : {10, 1000, 100000})
        benchmark::RegisterBenchmark(
            ("screen/get/station/blocks:" + std::to_string(blocks)).c_str(), getStation, blocks);
}

void registerScreenBenchmarks() {
    for (int count : {1, 125})
        benchmark::RegisterBenchmark(("screen/get/flat/registers:" + std::to_string(count)).c_str(),
                                     getFlat, count);
    for (int count : {1, 125})
        benchmark::RegisterBenchmark(
            ("screen/set/local/registers:" + std::to_string(count)).c_str(), setLocal, count);
    for (int count : {1, 125})
        benchmark::RegisterBenchmark(
            ("screen/set/queued/registers:" + std::to_string(count)).c_str(), setQueued, count);
}

}  // namespace bench
