// Shared pieces of the fuzz targets: each input runs on a driver object of
// its own, and the values it picks lean towards the edges (0, negative, past
// the ends of the areas, 32-bit extremes) while staying cheap per input.
#ifndef RTUMASTER_FUZZ_SUPPORT_H
#define RTUMASTER_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "core/driver.h"
#include "encoding/encoding.h"

namespace fuzz {

// A broken invariant is a finding like a sanitizer report.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// Mostly a value in [lo, hi], sometimes an edge of int32 or of Modbus memory.
inline int32_t pickInt(FuzzedDataProvider& in, int32_t lo, int32_t hi) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
            return in.PickValueInArray<int32_t>({std::numeric_limits<int32_t>::min(), -65536, -17,
                                                 -1, 0, 1, 65535, 65536, 65537, 1048576, 1048577,
                                                 std::numeric_limits<int32_t>::max()});
        case 1:
            return in.ConsumeIntegral<int32_t>();
        default:
            return in.ConsumeIntegralInRange<int32_t>(lo, hi);
    }
}

// Any text, or one that parses: a number (maybe negative or huge), "reg.bit".
inline QString pickText(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return QString::fromUtf8(in.ConsumeRandomLengthString(24).c_str());
        case 1:
            return QString::number(pickInt(in, -20, 70000));
        case 2:
            return QString::number(pickInt(in, -5, 5000)) + QLatin1Char('.') +
                   QString::number(pickInt(in, -3, 20));
        default:
            return QString::number(in.ConsumeIntegralInRange<int>(0, 600));
    }
}

inline QByteArray pickBytes(FuzzedDataProvider& in, size_t max) {
    const std::string b = in.ConsumeRandomLengthString(max);
    return QByteArray(b.data(), int(b.size()));
}

// Keeps one registration from splitting into more than ~512 requests (a
// length of 65536 with a block maximum of 1 makes 65536, each checked
// against the queue), which only costs time.
inline int32_t boundLength(int32_t length, int32_t maxPerRequest) {
    const int64_t n = maxPerRequest < 1 ? 1 : maxPerRequest;
    if (length > 0 && int64_t(length) > 512 * n) return length % 512;
    return length;
}

// A port record with fuzzed settings and zeroed host bytes.
inline ComInfo pickComInfo(FuzzedDataProvider& in) {
    ComInfo info;
    std::memset(&info, 0, sizeof info);
    info.maxPerRequest = pickInt(in, -2, 130);
    info.defaultStation = pickInt(in, 0, 3);
    info.retryLimit = pickInt(in, -2, 3);
    info.perStation = in.ConsumeBool();
    info.encapsulated = in.ConsumeBool();
    info.localOrigin = in.ConsumeIntegralInRange<int32_t>(0, 2);
    info.writeMode = in.ConsumeBool() ? 2 : in.ConsumeIntegralInRange<int32_t>(-1, 3);
    info.callbackContext = 42;
    return info;
}

inline void RTUMASTER_CALL onCompletion(int32_t context, int32_t, int32_t, int32_t status) {
    FUZZ_CHECK(context == 42);
    FUZZ_CHECK(status == 1 || status == 2);
}

enum class Completions { Unchecked, Checked };

// A driver object of the input's own on `info`, which must outlive it;
// with Checked every completion it reports goes through onCompletion.
inline std::unique_ptr<Modbus_RTU_Master> makeDriver(ComInfo& info, Completions completions) {
    auto driver = std::make_unique<Modbus_RTU_Master>();
    driver->setComInfo(&info);
    if (completions == Completions::Checked) driver->setCallback(&onCompletion);
    return driver;
}

// Every frame keeps the length it announces; a plain frame carries a CRC
// over all of its bytes (only lengths a CRC can cover are checked).
inline void checkFrame(const ComFrame& frame, const ComInfo& info) {
    FUZZ_CHECK(frame.sendLength == frame.bytes.size());
    if (info.encapsulated || frame.bytes.size() < 4 || frame.bytes.size() > 65535) return;
    const int n = frame.bytes.size();
    const uint16_t crc = rtu::crc16Modbus(reinterpret_cast<const uint8_t*>(frame.bytes.constData()),
                                          uint16_t(n - 2));
    FUZZ_CHECK(uint8_t(frame.bytes.at(n - 2)) == (crc & 0xFF));
    FUZZ_CHECK(uint8_t(frame.bytes.at(n - 1)) == (crc >> 8));
}

// The answer a well-behaved slave gives to `frame`: its expected length,
// the station asked and the function answered, fuzzed data, a correct CRC;
// a plain write is echoed. Empty when the expected length is not one a
// reply can have.
inline QByteArray goodReply(const ComFrame& frame, const ComInfo& info, FuzzedDataProvider& in) {
    int32_t length = frame.replyLength;
    if (length == -1) length = in.ConsumeIntegralInRange<int32_t>(2, 64);
    if (length < 2 || length > (1 << 17) + 16) return QByteArray();
    QByteArray reply(length, '\0');
    const QByteArray data = pickBytes(in, size_t(length));
    std::memcpy(reply.data(), data.constData(), size_t(data.size()));
    if (length >= 4) {
        reply[0] = char(frame.var.station & 0xFF);
        const int function = rtu::replyFunctionCode(frame.var);
        if (function >= 0) reply[1] = char(function);
    }
    if (!info.encapsulated && frame.var.direction == 1 && length == 8 && frame.bytes.size() >= 6)
        for (int i = 0; i < 6; ++i) reply[i] = frame.bytes.at(i);
    rtu::sealWithCrc(reply, length - 2);
    return reply;
}

// A reply count as a host may pass it: right, off by some, zero, negative, huge.
inline int32_t pickCount(FuzzedDataProvider& in, int32_t size) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            return 0;
        case 1:
            return size + in.ConsumeIntegralInRange<int32_t>(-3, 3);
        case 2:
            return pickInt(in, -4, 300);
        default:
            return size;
    }
}

// One exchange, answered well or badly as the input says.
inline void exchange(Modbus_RTU_Master& driver, const ComInfo& info, FuzzedDataProvider& in) {
    ComFrame* frame = driver.nextFrame();
    if (!frame) return;
    checkFrame(*frame, info);
    QByteArray reply;
    int32_t count = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:  // nothing received
            break;
        case 1:  // noise
            reply = pickBytes(in, 300);
            count = pickCount(in, reply.size());
            break;
        default:
            reply = goodReply(*frame, info, in);
            count = reply.size();
            break;
    }
    const bool none = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const PlcVar* result = driver.handleReply(none ? nullptr : &reply, count);
    FUZZ_CHECK(result == driver.currentRecord());
}

}  // namespace fuzz

#endif
