// ReCreatReadVarList over a realistic tag set: every kind, addresses in
// clusters with gaps, the whole plan rebuilt on each call; with no options
// (the standard planner) and with every option on.
#include <string>

#include "support.h"

namespace bench {
namespace {

// What rtuhost sets for a 19200 baud line: merge by area, a request costing
// 8 + 5 bytes of frames, two gaps of 3.5 characters and a turnaround of 7,
// exact bits, FC 15, FC 16 for marked writes, split blocks tried whole again.
PlanOptions everyOption() {
    PlanOptions o{};
    o.size = sizeof o;
    o.mergeAreas = 1;
    o.requestCost = 27;
    o.splitRefused = 1;
    o.refusedEvery = 10;
    o.exactBits = 1;
    o.multipleCoils = 1;
    o.singleRegisterFc16 = 2;
    o.rejoinSplit = 1;
    return o;
}

void plan(benchmark::State& state, int32_t perStation, int count, bool options) {
    configure(perStation, 0, 32);
    const PlanOptions o = everyOption();
    SetPlanOptions(options ? &o : nullptr);
    QList<HostVar> tags = realisticTags(count, perStation ? 32 : 1, 20240601u + uint32_t(count));
    for (auto _ : state) benchmark::DoNotOptimize(ReCreatReadVarList(&tags));
    state.counters["requests"] = double(AddListReadVar(nullptr));
    state.SetItemsProcessed(state.iterations() * count);
    drainAll();
    SetPlanOptions(nullptr);
}

}  // namespace

void registerPlannerBenchmarks() {
    for (bool options : {false, true}) {
        for (int32_t perStation : {0, 1}) {
            for (int count : {1000, 10000, 100000}) {
                if (options && count != 100000) continue;
                const std::string name =
                    std::string("plan/") + (perStation ? "station32" : "flat") +
                    (options ? "/options" : "") + "/tags:" + std::to_string(count);
                benchmark::RegisterBenchmark(name.c_str(), plan, perStation, count, options)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

}  // namespace bench
