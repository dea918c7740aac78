#include <algorithm>
#include <utility>

#include "encoding/encoding.h"

namespace rtu {
namespace {

constexpr int kHeaderSize = kEncapsulatedHeaderFields;
// The header's kind and length fields.
constexpr int64_t kMaxHeaderField = 0xFFFF;
// A frame's size fits its length byte: header, data, sum.
constexpr int kMaxFrameSize = 0xFF;
constexpr int kMaxWriteData = kMaxFrameSize - kHeaderSize - 1;
// Registers of one frame of a split write: whole pairs, two bytes each.
constexpr int kMaxPartRegisters = kMaxWriteData / 4 * 2;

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

// The header holds the record's station, kind and length as they are.
bool headerFits(const PlcVar& var) {
    return stationOnWire(var.station) && var.kind >= 0 && var.kind <= kMaxHeaderField &&
           var.length >= 0 && var.length <= kMaxHeaderField;
}

// A register write of kinds 4..7 with two data bytes a register.
bool splittable(const PlcVar& var) {
    return var.kind >= KindInputReg && var.kind <= KindHoldingRegPair &&
           int64_t(var.data.size()) == 2 * int64_t(var.length);
}

}  // namespace

bool EncapsulatedRequest::make(const PlcVar& var, bool read, EncapsulatedRequest& out) {
    if (!headerFits(var)) return false;
    if (!read && var.data.size() > kMaxWriteData) return false;
    if (var.kind <= KindHoldingRegPair) {
        // Nobody answers a read at the broadcast address.
        if (read && var.station == kBroadcastStation) return false;
        if (!itemsOnWire(var.kind, var.address, var.length)) return false;
    }
    out.var_ = var;
    out.read_ = read;
    return true;
}

QByteArray EncapsulatedRequest::frame() const {
    QByteArray bytes = header(var_);
    if (isRead()) {
        bytes[0] = kEncapsulatedHeaderLength;
        appendChecksum(bytes, kHeaderSize);
        return bytes;
    }
    bytes.append(var_.data);
    const int m = bytes.size();
    bytes[0] = static_cast<char>(m + 1);  // make() keeps it within the length byte
    appendChecksum(bytes, m);
    return bytes;
}

int32_t EncapsulatedRequest::replyDataBytes() const {
    const bool bits = uint32_t(var_.kind) <= KindDiscreteInput;
    return bits ? var_.length : wrap32(int64_t(var_.length) * 2);
}

// The gateway reads what a plain read would: a read of kinds 0..7 is checked
// and cut as the plain one is, one frame per part. Other kinds go out as they
// are, to a station the wire can address.
void buildEncapsulatedReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    std::vector<EncapsulatedRequest> requests;
    EncapsulatedRequest request;
    if (uint32_t(var.kind) > KindHoldingRegPair) {
        if (!EncapsulatedRequest::make(var, true, request)) return;
        requests.push_back(request);
    } else {
        std::vector<WirePart> parts;
        if (!readPartsOf(var, parts)) return;
        for (const WirePart& part : parts) {
            if (!EncapsulatedRequest::make(part.var, true, request)) return;
            requests.push_back(request);
        }
    }
    for (const EncapsulatedRequest& r : requests) {
        const int32_t dataBytes = r.replyDataBytes();
        appendFrame(pending, r.frame(), wrap32(int64_t(dataBytes) + kReadReplyOverhead),
                    kReadReplyDataOffset, dataBytes, r.var());
    }
    startRequest(info, int32_t(requests.size()));
}

// One frame, or for a register write longer than a frame carries one frame
// per part in address order, each part whole pairs and its share of the data.
void buildEncapsulatedWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    std::vector<EncapsulatedRequest> requests;
    EncapsulatedRequest request;
    if (var.data.size() <= kMaxWriteData || !splittable(var)) {
        if (!EncapsulatedRequest::make(var, false, request)) return;
        requests.push_back(request);
    } else {
        if (!headerFits(var) || !itemsOnWire(var.kind, var.address, var.length)) return;
        for (int32_t first = 0; first < var.length; first += kMaxPartRegisters) {
            PlcVar part = var;
            part.address = wrap32(int64_t(var.address) + first);
            part.length = std::min(kMaxPartRegisters, var.length - first);
            part.data = var.data.mid(2 * first, 2 * part.length);
            if (!EncapsulatedRequest::make(part, false, request)) return;
            requests.push_back(request);
        }
    }
    for (const EncapsulatedRequest& r : requests)
        appendFrame(pending, r.frame(), kEncapsulatedWriteReplyLength, 0, 0, r.var());
    startRequest(info, int32_t(requests.size()));
}

}  // namespace rtu
