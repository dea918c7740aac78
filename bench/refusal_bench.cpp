// A slave that refuses a planned block on every other read of it, the block
// planned with splitRefused and rejoinSplit every pass: one iteration is one
// whole try of the block and what follows it until the next (the block
// refused, its pieces read, the block tried whole and answered), after
// `history` such tries. Time per try and memory show whether the refusal
// memory grows with its history.
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include "support.h"

namespace bench {
namespace {

double residentMegabytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    const bool ok = std::fscanf(f, "%ld %ld", &pages, &resident) == 2;
    std::fclose(f);
    return ok ? double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

double heapBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd);
#else
    return 0;
#endif
}

// The slave: the whole block (holding 10..19) refused on every other read.
struct FlappingSlave {
    int64_t wholeReads = 0;
    int64_t refusals = 0;
    QByteArray answer(const ComFrame& frame) {
        const QByteArray& r = frame.bytes;
        const bool whole = r.size() >= 6 && r.at(1) == 3 && r.at(3) == 10 && r.at(5) == 10;
        if (whole && wholeReads++ % 2 == 1) {
            ++refusals;
            return exceptionReplyFor(frame, 2);
        }
        return replyFor(frame);
    }
    // Exchanges until `tries` more refusals, and the whole read after the
    // last of them, have gone by; false when the loop stalls.
    bool run(int64_t tries) {
        const int64_t until = refusals + tries;
        for (int64_t guard = 0; guard < 100 * tries + 100; ++guard) {
            if (refusals >= until && wholeReads % 2 == 1) return true;
            const ComFrame* frame = ComCommunication();
            if (!frame) return false;
            QByteArray reply = answer(*frame);
            DataCom(&reply, reply.size());
        }
        return false;
    }
};

void flapping(benchmark::State& state, int64_t history) {
    configure(0, 0, 20);
    PlanOptions o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.splitRefused = 1;
    o.rejoinSplit = 1;
    o.rejoinEvery = 1;
    SetPlanOptions(&o);
    QList<HostVar> tags;
    for (const char* text : {"10", "14", "18"})
        tags.append(hostVar(KindHoldingReg, 1, QString::fromLatin1(text), 2));
    ReCreatReadVarList(&tags);

    FlappingSlave slave;
    if (!slave.run(history + 1)) {
        state.SkipWithError("the block does not flap");
        return;
    }
    const double heapBefore = heapBytes();
    for (auto _ : state) {
        if (!slave.run(1)) {
            state.SkipWithError("the block does not flap");
            break;
        }
    }
    state.counters["heap_growth_B"] =
        benchmark::Counter(heapBytes() - heapBefore, benchmark::Counter::kAvgIterations);
    state.counters["rss_MB"] = residentMegabytes();
    SetPlanOptions(nullptr);
    drainAll();
}

}  // namespace

void registerRefusalBenchmarks() {
    for (int64_t history : {int64_t(0), int64_t(16000), int64_t(100000)}) {
        const std::string name = "refusals/flapping/history:" + std::to_string(history);
        // A fixed number of tries, so that each run measures near its history.
        benchmark::RegisterBenchmark(name.c_str(), flapping, history)
            ->Iterations(2000)
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace bench
