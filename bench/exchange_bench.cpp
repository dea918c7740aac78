// One exchange as the host's communication loop runs it: ComCommunication
// hands out the request of the one planned block read, DataCom takes the
// slave's good reply (computed once, before the loop) and decodes it.
#include <string>

#include "support.h"

namespace bench {
namespace {

// Times one request and reply per iteration, after a trial exchange has shown that the setup
// works. The early returns leave the plan in place, which is harmless because the next configure()
// drains it.
void exchange(benchmark::State& state, int32_t perStation, int kind, int items) {
    const bool bits = kind == KindCoil;
    // The limit is sized to hold the whole tag: 2000 coils give (2000 + 7) / 8 = 250, 125
    // registers give 125.
    configure(perStation, 0, bits ? (items + 7) / 8 : items);
    QList<HostVar> tags{
        hostVar(kind, 7, bits ? QStringLiteral("2000") : QStringLiteral("1000"), items)};
    ReCreatReadVarList(&tags);
    // Nothing resets this flag, so a per-station screen read that runs later in the process is
    // skipped with an error.
    if (perStation) otherBlocksMade = true;

    const ComFrame* first = ComCommunication();
    if (!first) {
        state.SkipWithError("no request planned");
        return;
    }
    // Kept as a copy, because the check after the loop needs the first request's bytes whatever
    // later calls do with the frame.
    const QByteArray request = first->bytes;
    QByteArray reply = replyFor(*first);
    if (DataCom(&reply, reply.size())->result != ResultOk) {
        state.SkipWithError("reply refused");
        return;
    }

    // Refusals are summed in the loop and judged after it, which keeps error handling out of the
    // timed part.
    int64_t refused = 0;
    const AllocationCounter allocs;
    for (auto _ : state) {
        ComFrame* frame = ComCommunication();
        PlcVar* done = DataCom(&reply, reply.size());
        benchmark::DoNotOptimize(frame);
        refused += done->result != ResultOk;
    }
    allocs.report(state);
    state.SetItemsProcessed(state.iterations() * items);
    // The plan holds one block, so one more request must equal the first byte for byte.
    const ComFrame* next = ComCommunication();
    if (refused != 0 || !next || next->bytes != request) state.SkipWithError("exchange went wrong");
    drainAll();
}

}  // namespace

void registerExchangeBenchmarks() {
    struct Case {
        const char* what;
        int kind, items;
    };
    const Case cases[] = {{"registers", KindHoldingReg, 1},
                          {"registers", KindHoldingReg, 10},
                          {"registers", KindHoldingReg, 125},
                          {"coils", KindCoil, 2000}};
    for (int32_t perStation : {0, 1}) {
        for (const Case& c : cases) {
            const std::string name = std::string("exchange/") + (perStation ? "station" : "flat") +
                                     "/" + c.what + ":" + std::to_string(c.items);
            benchmark::RegisterBenchmark(name.c_str(), exchange, perStation, c.kind, c.items);
        }
    }
}

}  // namespace bench
