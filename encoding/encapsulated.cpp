#include <algorithm>
#include <utility>

#include "encoding/encoding.h"

namespace rtu {
namespace {

constexpr int kHeaderSize = kEncapsulatedHeaderFields;

template <int Width>
void putBigEndian(uint8_t (&frame)[kHeaderSize], int at, uint32_t v) {
    static_assert(Width == 2 || Width == 4, "field width");
    for (int i = 0; i < Width; ++i) frame[at + i] = uint8_t(v >> (8 * (Width - 1 - i)));
}

QByteArray header(const PlcVar& var) {
    uint8_t b[kHeaderSize] = {};
    b[1] = uint8_t(var.requesterId);
    b[2] = uint8_t(var.direction);
    b[3] = uint8_t(var.origin);
    b[4] = uint8_t(var.station);
    putBigEndian<2>(b, 5, uint32_t(var.kind));
    putBigEndian<4>(b, 7, uint32_t(var.address));
    putBigEndian<2>(b, 11, uint32_t(var.length));
    putBigEndian<4>(b, 13, uint32_t(var.rmwStep));
    putBigEndian<4>(b, 17, uint32_t(var.reserved52));
    return QByteArray(reinterpret_cast<const char*>(b), kHeaderSize);
}

void appendChecksum(QByteArray& frame, int count) {
    const int sum =
        sum8(reinterpret_cast<const uint8_t*>(frame.constData()), static_cast<uint16_t>(count));
    frame.append(static_cast<char>(sum & 0xFF));
}

void appendEncapsulatedRead(const PlcVar& var, QList<ComFrame>& pending) {
    QByteArray bytes = header(var);
    bytes[0] = kEncapsulatedHeaderLength;
    appendChecksum(bytes, kHeaderSize);
    // Only kinds 0 and 1 (taken unsigned) have byte-sized data.
    const bool bits = uint32_t(var.kind) <= KindDiscreteInput;
    const int32_t dataLength = bits ? var.length : wrap32(int64_t(var.length) * 2);
    appendFrame(pending, std::move(bytes), wrap32(int64_t(dataLength) + kReadReplyOverhead),
                kReadReplyDataOffset, dataLength, var);
}

}  // namespace

// The gateway reads what a plain read would: a read of kinds 0..7 is checked
// and cut as the plain one is, one frame per part. Other kinds go out as they
// are, to a station the wire can address.
void buildEncapsulatedReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    if (uint32_t(var.kind) > KindHoldingRegPair) {
        if (!stationOnWire(var.station)) return;
        appendEncapsulatedRead(var, pending);
        startRequest(info, 1);
        return;
    }
    std::vector<WirePart> parts;
    if (!readPartsOf(var, parts)) return;
    for (const WirePart& part : parts) appendEncapsulatedRead(part.var, pending);
    startRequest(info, int32_t(parts.size()));
}

// One frame whatever the kind, to a station and items the wire can address.
void buildEncapsulatedWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    if (!stationOnWire(var.station)) return;
    if (uint32_t(var.kind) <= KindHoldingRegPair &&
        !itemsOnWire(var.kind, var.address, std::max(var.length, 1)))
        return;
    QByteArray bytes = header(var);
    bytes.append(var.data);
    const int m = bytes.size();
    bytes[0] = static_cast<char>((m + 1) & 0xFF);
    appendChecksum(bytes, m);
    appendFrame(pending, std::move(bytes), kEncapsulatedWriteReplyLength, 0, 0, var);
    startRequest(info, 1);
}

}  // namespace rtu
