// The exchange loop fed by the input: port settings, entries of any kind,
// length, address and station in all three lists, then frames answered with
// noise, nothing, wrong counts or the right answer (so that the input can
// reach the decoders and the multi-frame paths).
#include "fuzz_support.h"

namespace {

using fuzz::boundLength;
using fuzz::pickInt;

PlcVar pickVar(FuzzedDataProvider& in, const ComInfo& info) {
    PlcVar var;
    var.requesterId = in.ConsumeIntegralInRange<int32_t>(-1, 13);
    var.jobId = in.ConsumeIntegralInRange<int32_t>(-1, 3);
    var.direction = in.ConsumeIntegralInRange<int32_t>(0, 2) == 0 ? 0 : 1;
    var.framing = info.encapsulated;
    var.origin =
        in.ConsumeIntegralInRange<int>(0, 4) == 0 ? info.localOrigin + 1 : info.localOrigin;
    var.kind = pickInt(in, -1, 9);
    var.address = pickInt(in, -20, 70000);
    var.station = pickInt(in, 0, 3);
    var.length = boundLength(pickInt(in, -2, 130), info.maxPerRequest);
    var.rmwStep = in.ConsumeIntegralInRange<int>(0, 5) == 0 ? -1 : 0;
    var.addressText = in.ConsumeBool() ? QString::number(var.address) : fuzz::pickText(in);
    var.data = fuzz::pickBytes(in, 300);
    return var;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    ComInfo info = fuzz::pickComInfo(in);
    const auto driver = fuzz::makeDriver(info, fuzz::Completions::Checked);

    for (int step = 0; step < 96 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: {
                const PlcVar var = pickVar(in, info);
                driver->queueWrite(var, in.ConsumeIntegralInRange<int32_t>(0, 1));
                break;
            }
            case 1: {
                PlcVar var = pickVar(in, info);
                driver->queueOnceRead(var, in.ConsumeIntegralInRange<int>(0, 3) == 0 ? 1 : 0);
                break;
            }
            case 2:
                if (driver->readVarCount() < 256) driver->addCyclicRead(pickVar(in, info));
                break;
            case 3:
                fuzz::nextCheckedFrame(*driver, info);
                break;
            case 4: {  // a reply out of turn, or none
                const QByteArray reply = fuzz::pickBytes(in, 300);
                driver->handleReply(in.ConsumeBool() ? &reply : nullptr,
                                    fuzz::pickCount(in, reply.size()));
                break;
            }
            default:
                fuzz::exchange(*driver, info, in);
                break;
        }
    }
    return 0;
}
