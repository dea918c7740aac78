// ReCreatReadVarList over a realistic tag set: every kind, addresses in
// clusters with gaps, the whole plan rebuilt on each call.
#include <string>

#include "support.h"

namespace bench {
namespace {

void plan(benchmark::State& state, int32_t perStation, int count) {
    configure(perStation, 0, 32);
    QList<HostVar> tags = realisticTags(count, perStation ? 32 : 1, 20240601u + uint32_t(count));
    for (auto _ : state) benchmark::DoNotOptimize(ReCreatReadVarList(&tags));
    state.counters["requests"] = double(AddListReadVar(nullptr));
    state.SetItemsProcessed(state.iterations() * count);
    drainAll();
}

}  // namespace

void registerPlannerBenchmarks() {
    for (int32_t perStation : {0, 1}) {
        for (int count : {1000, 10000, 100000}) {
            const std::string name = std::string("plan/") + (perStation ? "station32" : "flat") +
                                     "/tags:" + std::to_string(count);
            benchmark::RegisterBenchmark(name.c_str(), plan, perStation, count)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace bench
