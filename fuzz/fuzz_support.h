// Shared pieces of the fuzz targets: each input runs on the one driver
// object put back into the state of a new one, and the values it picks lean
// towards the edges (0, negative, past the ends of the areas, 32-bit
// extremes) while staying cheap per input.
#ifndef RTUMASTER_FUZZ_SUPPORT_H
#define RTUMASTER_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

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

// The driver object kept for the whole run, put back into the state of a
// new one before each input (a new one per input would cost more than most
// inputs: page faults and clearing of its 280 KB image): empty lists, no
// frame pending, counters and plan options as built, no station blocks. The
// flat areas keep their bytes, on which no check relies. Set on `info`,
// which must outlive the input; with Checked every completion it reports
// goes through onCompletion.
inline Modbus_RTU_Master* makeDriver(ComInfo& info, Completions completions) {
    static Modbus_RTU_Master* driver = new Modbus_RTU_Master;
    DriverInternals d(*driver);
    d.readVarList.clear();
    d.readBlockList.clear();
    d.writeVarList.clear();
    d.onceReadVarList.clear();
    d.pendingFrameList.clear();
    d.currentVar = PlcVar();
    d.currentListKind = Modbus_RTU_Master::ListNone;
    d.writeTurns = d.onceReadTurns = d.readCycleCount = d.readBacksAtHead = 0;
    d.lastExceptionCode = -1;
    d.refusals.clear();
    d.planChoices = rtu::PlanChoices();
    d.framing = rtu::Framing::Rtu;
    d.headStamped = false;
    d.lastTransaction = 0;
    d.transactionsSent = 0;
    d.lateForHead = 0;
    d.lateReplies = 0;
    // Station blocks are found through the image's private index: a new image.
    if (!d.image.stationBlockList.isEmpty()) {
        d.image.~RegisterImage();
        new (&d.image) rtu::RegisterImage();
    }
    driver->setComInfo(&info);
    driver->setCallback(completions == Completions::Checked ? &onCompletion : nullptr);
    return driver;
}

inline int be16(const QByteArray& b, int at) {
    return uint8_t(b.at(at)) << 8 | uint8_t(b.at(at + 1));
}

// A plain frame is one the protocol allows: a station 0..247 (0 only for
// writes), a function the driver sends, a quantity within that function's
// limit, start + quantity within 65536, a byte count that matches; and it
// addresses what its record (the frame's var) asks for. Checked on the
// bytes alone, apart from the driver's own checks.
inline void checkPlainFrame(const ComFrame& frame) {
    const QByteArray& b = frame.bytes;
    FUZZ_CHECK(b.size() >= 8);
    const PlcVar& v = frame.var;
    const int station = uint8_t(b.at(0)), function = uint8_t(b.at(1));
    const int start = be16(b, 2);
    FUZZ_CHECK(station <= 247);
    FUZZ_CHECK(station == v.station);
    int quantity = 1;
    switch (function) {
        case 1:
        case 2:
            quantity = be16(b, 4);
            FUZZ_CHECK(quantity >= 1 && quantity <= 2000);
            FUZZ_CHECK(v.kind == function - 1);
            // An exact bit read counts bits, any other bit read bytes of 8 bits.
            FUZZ_CHECK(start == v.address &&
                       int64_t(quantity) == (rtu::isExactBitRead(v) ? 1 : 8) * int64_t(v.length));
            break;
        case 3:
        case 4:
            quantity = be16(b, 4);
            FUZZ_CHECK(quantity >= 1 && quantity <= 125);
            FUZZ_CHECK(v.kind >= 2 && v.kind <= 7 && (v.kind % 2 == 0) == (function == 4));
            FUZZ_CHECK(start == v.address);
            // The read step of a bit write asks for its one register.
            FUZZ_CHECK(quantity == v.length ||
                       (v.kind == KindHoldingRegBit && v.rmwStep == -1 && quantity == 1));
            break;
        case 5:
            FUZZ_CHECK(v.kind == KindCoil && start == v.address);
            FUZZ_CHECK((uint8_t(b.at(4)) == 0xFF || b.at(4) == 0) && b.at(5) == 0);
            break;
        case 6:
            FUZZ_CHECK(v.kind == KindHoldingRegBit
                           ? start == v.address / 16
                           : (v.kind == KindHoldingReg || v.kind == KindHoldingRegPair) &&
                                 start == v.address && v.length == 1);
            break;
        case 15:
        case 16: {
            quantity = be16(b, 4);
            const int limit = function == 15 ? 1968 : 123;
            const int count = function == 15 ? (quantity + 7) / 8 : 2 * quantity;
            FUZZ_CHECK(quantity >= 1 && quantity <= limit);
            FUZZ_CHECK(uint8_t(b.at(6)) == count && b.size() == 9 + count);
            // FC 16 may carry the write step of a register bit: its register.
            if (function == 16 && v.kind == KindHoldingRegBit)
                FUZZ_CHECK(start == v.address / 16 && quantity == 1);
            else
                FUZZ_CHECK(start == v.address && quantity == v.length);
            break;
        }
        default:
            FUZZ_CHECK(!"function the driver sends");
    }
    FUZZ_CHECK(function >= 5 || station != 0);  // nobody answers a read at the broadcast
    FUZZ_CHECK(start + quantity <= 65536);
}

// An encapsulated frame of kinds 0..7 carries its record's station, kind,
// address and length as they are, on items the wire can address.
inline void checkEncapsulatedFrame(const ComFrame& frame) {
    const QByteArray& b = frame.bytes;
    FUZZ_CHECK(b.size() >= 22);
    const PlcVar& v = frame.var;
    FUZZ_CHECK(uint8_t(b.at(4)) <= 247 && uint8_t(b.at(4)) == v.station);
    if (uint32_t(v.kind) > KindHoldingRegPair) return;
    const int64_t address = int64_t(int32_t(uint32_t(be16(b, 7)) << 16 | uint32_t(be16(b, 9))));
    FUZZ_CHECK(address == v.address && be16(b, 11) == (v.length & 0xFFFF));
    const bool bits = v.kind <= KindDiscreteInput;
    const bool registerBits = v.kind == KindHoldingRegBit || v.kind == KindInputRegBit;
    const bool read = frame.dataOffset != 0;  // a write's reply carries no data
    const int64_t perUnit = rtu::isExactBitRead(v) ? 1 : 8;
    const int64_t items =
        read ? (bits ? perUnit * int64_t(v.length) : v.length) : std::max(v.length, 1);
    const int64_t end = !read && registerBits ? 16 * 65536 : 65536;
    FUZZ_CHECK(address >= 0 && items >= 1 && address + items <= end);
    if (read) FUZZ_CHECK(items <= (bits ? 2000 : 125));
}

// The RTU frame a Modbus TCP frame carries: its unit and PDU with a CRC.
inline ComFrame rtuFrameOf(const ComFrame& tcp) {
    ComFrame rtuFrame = tcp;
    rtuFrame.bytes = tcp.bytes.mid(6);
    rtu::sealWithCrc(rtuFrame.bytes, rtuFrame.bytes.size());
    rtuFrame.sendLength = rtuFrame.bytes.size();
    if (rtuFrame.replyLength > 0) rtuFrame.replyLength -= 4;
    if (rtuFrame.dataOffset > 0) rtuFrame.dataOffset -= 6;
    return rtuFrame;
}

// A Modbus TCP frame: an MBAP header of protocol 0 whose length counts the
// rest, and behind it an RTU frame's unit and PDU that the protocol allows.
inline void checkTcpFrame(const ComFrame& frame) {
    FUZZ_CHECK(frame.sendLength == frame.bytes.size());
    const QByteArray& b = frame.bytes;
    FUZZ_CHECK(b.size() >= 12 && b.at(2) == 0 && b.at(3) == 0 && be16(b, 4) == b.size() - 6);
    checkPlainFrame(rtuFrameOf(frame));
}

// Every frame keeps the length it announces and is one the wire allows; a
// plain frame carries a CRC over all of its bytes.
inline void checkFrame(const ComFrame& frame, const ComInfo& info, bool tcp = false) {
    if (tcp) {
        checkTcpFrame(frame);
        return;
    }
    FUZZ_CHECK(frame.sendLength == frame.bytes.size());
    if (info.encapsulated) {
        checkEncapsulatedFrame(frame);
        return;
    }
    checkPlainFrame(frame);
    const int n = frame.bytes.size();
    const uint16_t crc = rtu::crc16Modbus(reinterpret_cast<const uint8_t*>(frame.bytes.constData()),
                                          uint16_t(n - 2));
    FUZZ_CHECK(uint8_t(frame.bytes.at(n - 2)) == (crc & 0xFF));
    FUZZ_CHECK(uint8_t(frame.bytes.at(n - 1)) == (crc >> 8));
}

// The frames of a request just encoded address the entry at the head of
// the list it came from: a read or a register write in parts that follow on
// from each other and cover the entry exactly, a coil write its one coil, a
// register bit its register.
inline void checkRequestFrames(Modbus_RTU_Master& driver, const ComInfo& info) {
    DriverInternals in(driver);
    const int at = in.framing == rtu::Framing::Tcp ? 6 : 0;  // where the RTU frame's fields start
    const bool write = in.currentListKind == Modbus_RTU_Master::ListWrite;
    const QList<PlcVar>& list = write ? in.writeVarList
                                : in.currentListKind == Modbus_RTU_Master::ListOnce
                                    ? in.onceReadVarList
                                    : in.readVarList;
    FUZZ_CHECK(!list.isEmpty());
    const PlcVar& entry = list.first();
    if (uint32_t(entry.kind) > KindHoldingRegPair) return;  // encapsulated, as it is
    const bool bits = !write && entry.kind <= KindDiscreteInput;
    const int64_t bitsPerUnit = rtu::isExactBitRead(entry) ? 1 : 8;
    // An encapsulated write of bits is one frame of the entry as it is; one of
    // registers may be cut into parts that each fit a frame. Several coils in
    // FC 15 frames are parts too.
    const bool fc15 = !in.pendingFrameList.isEmpty() &&
                      in.pendingFrameList.first().bytes.size() >= at + 2 &&
                      uint8_t(in.pendingFrameList.first().bytes.at(at + 1)) == 15;
    const bool parts = !write || (info.encapsulated ? entry.kind >= KindInputReg
                                                    : (entry.kind == KindHoldingReg ||
                                                       entry.kind == KindHoldingRegPair || fc15));
    int64_t next = entry.address;
    for (const ComFrame& f : in.pendingFrameList) {
        const PlcVar& v = f.var;
        FUZZ_CHECK(v.station == entry.station && v.kind == entry.kind);
        if (!parts) {
            const bool readStep =
                !info.encapsulated && entry.kind == KindHoldingRegBit && v.rmwStep == -1;
            FUZZ_CHECK(v.address == (readStep ? entry.address / 16 : entry.address));
            continue;
        }
        FUZZ_CHECK(v.address == next && v.length >= 1);
        next += bits ? bitsPerUnit * int64_t(v.length) : v.length;
    }
    if (parts)
        FUZZ_CHECK(next ==
                   entry.address + (bits ? bitsPerUnit * int64_t(entry.length) : entry.length));
}

// The next frame, checked; a request just encoded is checked whole against
// its entry.
inline ComFrame* nextCheckedFrame(Modbus_RTU_Master& driver, const ComInfo& info) {
    const bool fresh = DriverInternals(driver).pendingFrameList.isEmpty();
    ComFrame* frame = driver.nextFrame();
    if (!frame) return nullptr;
    DriverInternals d(driver);
    const bool tcp = d.framing == rtu::Framing::Tcp;
    if (fresh) {
        for (const ComFrame& f : d.pendingFrameList) checkFrame(f, info, tcp);
        checkRequestFrames(driver, info);
    } else {
        checkFrame(*frame, info, tcp);
    }
    // A Modbus TCP frame goes out with the transaction of its try.
    if (tcp) FUZZ_CHECK(rtu::transactionOf(frame->bytes) == d.lastTransaction);
    return frame;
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
        const int function = rtu::expectedFunctionOf(frame, rtu::framingOf(info));
        if (function >= 0) reply[1] = char(function);
    }
    if (!info.encapsulated && frame.var.direction == 1 && length == 8 && frame.bytes.size() >= 6)
        for (int i = 0; i < 6; ++i) reply[i] = frame.bytes.at(i);
    rtu::sealWithCrc(reply, length - 2);
    return reply;
}

// The same for a Modbus TCP frame: the good RTU reply behind an MBAP header
// of the frame's transaction.
inline QByteArray goodTcpReply(const ComFrame& frame, const ComInfo& info, FuzzedDataProvider& in) {
    const QByteArray rtuReply = goodReply(rtuFrameOf(frame), info, in);
    if (rtuReply.size() < 4) return QByteArray();
    const int pdu = rtuReply.size() - 2;
    QByteArray reply = frame.bytes.left(2);
    reply.append(char(0)).append(char(0)).append(char(pdu >> 8)).append(char(pdu & 0xFF));
    reply.append(rtuReply.left(pdu));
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
    ComFrame* frame = nextCheckedFrame(driver, info);
    if (!frame) return;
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
