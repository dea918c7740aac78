// The screens' access to the image: GetRegisterData and SetRegisterData with
// any kind, address text, station, count and value bytes, in both layouts
// and both write modes.
#include "fuzz_support.h"
#include "planning/planning.h"

namespace {

// Counts stay small enough for a fast input, apart from the edges: negative,
// one past the largest area, 32-bit extremes (all refused at once). A large
// count costs time only: a block per item and station, a queued request per
// bit, each checked against the queue.
int32_t pickCount(FuzzedDataProvider& in, const ComInfo& info) {
    const int32_t limit = info.writeMode == 2 ? 256 : info.perStation ? 2048 : 70000;
    const int32_t count = fuzz::pickInt(in, -2, 300);
    if (count <= rtu::kMaxHostItems && count > limit) return count % limit;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    ComInfo info = fuzz::pickComInfo(in);
    const auto driver = fuzz::makeDriver(info, fuzz::Completions::Unchecked);
    const bool perStation = info.perStation != 0;

    QByteArray out;
    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
        const int32_t kind = fuzz::pickInt(in, -1, 9);
        const QString text = fuzz::pickText(in);
        const int32_t station = fuzz::pickInt(in, 0, 3);
        const int32_t count = pickCount(in, info);
        if (in.ConsumeBool()) {
            const int32_t done = driver->getRegisterData(kind, text, station, out, count);
            if (done == 1) {
                const int64_t expected = uint32_t(kind) > KindHoldingRegPair ? 0
                                         : kind <= KindHoldingRegBit         ? count
                                                                             : 2 * int64_t(count);
                FUZZ_CHECK(out.size() == expected);
            } else if (count < 0 || count > rtu::kMaxHostItems) {
                FUZZ_CHECK(out.isEmpty());
            }
        } else {
            const QByteArray values = fuzz::pickBytes(in, 600);
            const QString name = fuzz::pickText(in);
            driver->setRegisterData(name, kind, text, station, values, count,
                                    in.ConsumeIntegral<int32_t>(), in.ConsumeIntegral<int32_t>());
            // A stored register reads back as written while nothing else ran.
            const int32_t a = rtu::plcAddressToFlat(kind, text);
            if (info.writeMode != 2 && !perStation &&
                (kind == KindInputReg || kind == KindHoldingReg) && a >= 0 && count > 0 &&
                int64_t(a) + count <= rtu::RegisterImage::kRegisterCount &&
                values.size() >= 2 * count) {
                FUZZ_CHECK(driver->getRegisterData(kind, text, station, out, count) == 1);
                FUZZ_CHECK(out == values.left(2 * count));
            }
        }
        // Queued writes stay bounded; drain some through the loop.
        if (DriverInternals(*driver).writeVarList.size() > 64)
            for (int i = 0; i < 8; ++i) fuzz::exchange(*driver, info, in);
    }
    return 0;
}
