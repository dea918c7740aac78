// What the benchmarks share: the one port record handed to the library,
// replies a slave would send, tag sets and an allocation counter.
#ifndef RTUMASTER_BENCH_SUPPORT_H
#define RTUMASTER_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <cstdint>

#include "rtumaster.h"

namespace bench {

// malloc-family calls made so far on this thread (alloc_hook.cpp); without
// the hook (sanitizer builds) nothing is counted.
bool allocationCountAvailable();
uint64_t allocationCount();

// Reports the allocations made between construction and report() as the
// counter "allocs", per iteration.
class AllocationCounter {
public:
    AllocationCounter() : start_(allocationCount()) {}
    void report(benchmark::State& state) const {
        if (!allocationCountAvailable()) return;
        state.counters["allocs"] = benchmark::Counter(double(allocationCount() - start_),
                                                      benchmark::Counter::kAvgIterations);
    }

private:
    uint64_t start_;
};

// Empties every request list (answering whatever is still queued), then sets
// the port record up and hands it to the library.
void configure(int32_t perStation, int32_t writeMode, int32_t maxPerRequest);
ComInfo& port();

// Answers queued requests with good replies until the driver has nothing to send.
void drainAll();

// The good reply of a slave to `frame` (a Modbus RTU read or write request).
QByteArray replyFor(const ComFrame& frame);

// A slave's exception reply with `code` to `frame`.
QByteArray exceptionReplyFor(const ComFrame& frame, int code);

HostVar hostVar(int kind, int station, const QString& address, int length);

// `count` tags of every kind in clusters of nearby addresses with gaps
// between them, over stations 1..`stations`; the same set for the same seed.
QList<HostVar> realisticTags(int count, int stations, uint32_t seed);

// Set once a benchmark other than the per-station screen ones has made
// station blocks: those need a driver whose block list they built alone.
extern bool otherBlocksMade;

void registerExchangeBenchmarks();
void registerPlannerBenchmarks();
void registerRefusalBenchmarks();
void registerScreenBenchmarks();
void registerStationScreenBenchmarks();

}  // namespace bench

#endif
