// The read planner: ReCreatReadVarList with any host tag list and block
// maximum, then one scheduling pass over the plan with good and bad replies.
#include <algorithm>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    ComInfo info = fuzz::pickComInfo(in);
    const auto driver = fuzz::makeDriver(info, fuzz::Completions::Checked);

    for (int plan = 0; plan < 3 && in.remaining_bytes() > 0; ++plan) {
        QList<HostVar> tags;
        const int n = in.ConsumeIntegralInRange<int>(0, 24);
        for (int i = 0; i < n; ++i) {
            HostVar v;
            v.hostByte0 = in.ConsumeIntegral<uint8_t>();
            v.kind = in.ConsumeIntegralInRange<int>(0, 9) == 0
                         ? in.ConsumeIntegral<uint8_t>()
                         : in.ConsumeIntegralInRange<uint8_t>(0, 7);
            v.station = in.ConsumeIntegral<uint8_t>();
            v.addressText = fuzz::pickText(in);
            v.name = fuzz::pickText(in);
            v.length = fuzz::boundLength(fuzz::pickInt(in, -2, 300), info.maxPerRequest);
            tags.append(v);
        }
        // Plan options, or none (the standard planner).
        PlanOptions o{};
        o.size = in.ConsumeIntegralInRange<int>(0, 9) == 0 ? fuzz::pickInt(in, -4, 40)
                                                           : int32_t(sizeof o);
        o.mergeAreas = in.ConsumeBool();
        o.requestCost = fuzz::pickInt(in, -1, 200);
        o.registerCost = fuzz::pickInt(in, -1, 4);
        o.bitByteCost = fuzz::pickInt(in, -1, 4);
        o.splitRefused = in.ConsumeBool();
        o.refusedEvery = fuzz::pickInt(in, -1, 4);
        const bool withOptions = in.ConsumeBool();
        driver->setPlanOptions(withOptions ? &o : nullptr);

        const int32_t result = driver->rebuildReadList(tags);
        FUZZ_CHECK(info.perStation ? result == driver->readVarCount() : result == 0);
        const int32_t blockMax = std::max(1, info.maxPerRequest);
        for (const PlcVar& e : qAsConst(DriverInternals(*driver).readVarList)) {
            FUZZ_CHECK(uint32_t(e.kind) <= KindHoldingRegPair);
            FUZZ_CHECK(e.result == 0 && e.direction == 0 && e.jobId == -1);
            // No block is longer than one frame carries.
            FUZZ_CHECK(e.length >= 1 && e.length <= (e.kind <= KindDiscreteInput ? 250 : 125));
            // With options every block keeps the block maximum.
            if (!DriverInternals(*driver).planChoices.standard())
                FUZZ_CHECK(e.length >= 1 && e.length <= blockMax);
        }

        // One pass: an exchange for every planned entry, bounded.
        const int pass = std::min<int>(driver->readVarCount() + 2, 2048);
        for (int i = 0; i < pass && in.remaining_bytes() > 0; ++i)
            fuzz::exchange(*driver, info, in);
    }
    return 0;
}
