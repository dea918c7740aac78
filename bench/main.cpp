// The benchmarks are registered here, in an order that matters: the
// per-station screen reads measure a driver whose block list holds exactly the
// blocks they made, and the library keeps one driver for the whole process.
#include "support.h"

int main(int argc, char** argv) {
    bench::registerStationScreenBenchmarks();
    bench::registerScreenBenchmarks();
    bench::registerExchangeBenchmarks();
    bench::registerPlannerBenchmarks();
    bench::registerRefusalBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
