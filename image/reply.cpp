#include <algorithm>
#include <cstring>

#include "encoding/encoding.h"
#include "image/image.h"

namespace rtu {

namespace {

bool crcMatches(const uint8_t* bytes, int32_t length) {
    const uint16_t crc = crc16Modbus(bytes, static_cast<uint16_t>(length - 2));
    return bytes[length - 2] == (crc & 0xFF) && bytes[length - 1] == (crc >> 8);
}

}  // namespace

int validateReply(const QByteArray& reply, int32_t length, const ComFrame& head,
                  bool encapsulated) {
    // A reported length below 2 leaves no room for a CRC.
    if (length < kCrcLength || length > reply.size()) return ReplyBad;
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply.constData());
    if (!crcMatches(bytes, length)) return ReplyBad;
    // A read reply must come from the station asked, answer the function
    // sent and carry as many bytes as were asked for: a late reply to an
    // earlier request, or an exception reply, can have the size of this one
    // and a good CRC, and would store its data at this request's addresses.
    if (head.var.direction == kDirectionRead && length >= 4) {
        const ReplyView view = parseReply(reply, length);
        const int function = replyFunctionCode(head.var);
        if (view.station != int32_t(uint8_t(head.var.station))) return ReplyBad;
        if (function >= 0 && view.function != function) return ReplyBad;
        // One byte counts the data of a Modbus reply; only frames of kinds
        // outside 0..7 (encapsulated) can ask for more.
        if (head.dataLength <= 0xFF &&
            (view.byteCount != head.dataLength || view.valueBytes != head.dataLength))
            return ReplyBad;
    }
    // A slave acknowledges a plain write with the first six bytes of the
    // request; anything else of that size (a late reply to another request)
    // does not say that this write was carried out. An encapsulated write's
    // reply is the gateway's own format.
    constexpr int echoed = kWriteEchoLength - kCrcLength;
    if (head.var.direction == kDirectionWrite && !encapsulated) {
        if (length != kWriteEchoLength || head.bytes.size() < echoed ||
            std::memcmp(bytes, head.bytes.constData(), echoed) != 0)
            return ReplyBad;
    }
    switch (head.var.direction) {
        case kDirectionRead:
            return ReplyToRead;
        case kDirectionWrite:
            return ReplyToWrite;
        default:
            return ReplyBad;
    }
}

int exceptionCodeOf(const QByteArray& reply, int32_t length, const ComFrame& head,
                    bool encapsulated) {
    if (length != kExceptionReplyLength) return -1;
    const ReplyView view = parseReply(reply, length);
    if (!view.crcOk || !view.isException()) return -1;
    const int function = encapsulated             ? replyFunctionCode(head.var)
                         : head.bytes.size() >= 2 ? uint8_t(head.bytes.at(1))
                                                  : -1;
    if (function < 0 || view.station != int32_t(uint8_t(head.var.station)) ||
        view.function != int32_t(uint8_t(function | kExceptionFlag)))
        return -1;
    return view.exceptionCode;
}

void RegisterImage::decodeExactBits(const uint8_t* r, int64_t size, int64_t off, int64_t len,
                                    const PlcVar& v, bool perStation) {
    // Reply bit j is bit number address + j, whatever the address: the
    // request started at the first bit asked for.
    const int64_t count = std::min<int64_t>(itemsCovered(v).count, 8 * len);
    uint8_t* area = bitArea(v.kind);
    int64_t group = -1;  // the station block of the last bit stored
    StationBlock* block = nullptr;
    for (int64_t j = 0; j < count; ++j) {
        const int64_t at = off + j / 8;
        if (at < 0 || at >= size) break;
        const bool on = (r[at] >> (j % 8)) & 1;
        const int64_t n = int64_t(v.address) + j;
        const uint8_t mask = uint8_t(1u << (n & 7));
        if (perStation) {
            if ((n & ~int64_t(7)) != group) {
                group = n & ~int64_t(7);
                block =
                    &stationBlockList[findOrCreateStationBlock(v.station, v.kind, int32_t(group))];
                if (block->data.isEmpty()) block->data = QByteArray(1, '\0');
            }
            char* d = block->data.data();
            d[0] = char(on ? (uint8_t(d[0]) | mask) : (uint8_t(d[0]) & uint8_t(~mask)));
        } else if (n >= 0 && n < kBitCount) {
            uint8_t& byte = area[n >> 3];
            byte = on ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
        }
    }
}

uint16_t RegisterImage::decodeReplyIntoImage(const QByteArray& reply, const ComFrame& f,
                                             bool perStation) {
    const int64_t off = f.dataOffset, len = f.dataLength;
    const PlcVar& v = f.var;
    const auto* r = reinterpret_cast<const uint8_t*>(reply.constData());
    const int64_t size = reply.size();
    const auto within = [&](int64_t i) { return i >= 0 && i < size; };
    if (uint32_t(v.kind) > KindHoldingRegPair) return 0;

    const bool bits = v.kind <= KindDiscreteInput;
    // Blocks are refreshed only as far as the reply can reach.
    const int64_t items = std::min<int64_t>(bits ? len : len / 2, size);
    int64_t lastRegister = -1;

    if (bits && isExactBitRead(v)) {
        decodeExactBits(r, size, off, len, v, perStation);
        return 0;
    }
    if (bits) {
        uint8_t* area = bitArea(v.kind);
        const int64_t firstByte = int64_t(v.address / 8);
        if (!perStation && items > 0 && off >= 0 && off + items <= size && firstByte >= 0 &&
            firstByte + items <= kBitAreaSize) {
            // The usual case, every byte present and inside the area: one copy.
            std::memcpy(area + firstByte, r + off, size_t(items));
            return 0;
        }
        for (int64_t i = 0; i < items; ++i) {
            if (perStation) {
                StationBlock& b = stationBlockList[findOrCreateStationBlock(
                    v.station, v.kind, int32_t(int64_t(v.address) + 8 * i))];
                if (within(off + i)) {
                    b.data.resize(1);  // in the block's own buffer where it has one
                    b.data.data()[0] = char(r[off + i]);
                } else {
                    b.data.clear();
                }
            } else if (within(off + i)) {
                const int64_t byte = firstByte + i;
                if (byte >= 0 && byte < kBitAreaSize) area[byte] = r[off + i];
            }
        }
        return 0;
    }

    uint8_t* area = registerArea(v.kind);
    if (!perStation && items > 0 && off >= 0 && off + 2 * items <= size && v.address >= 0 &&
        int64_t(v.address) + items <= kRegisterCount) {
        // The usual case, every register present and inside the area.
        uint8_t* to = area + 2 * int64_t(v.address);
        const uint8_t* from = r + off;
        for (int64_t k = 0; k < items; ++k) {
            to[2 * k] = from[2 * k + 1];
            to[2 * k + 1] = from[2 * k];
        }
        lastRegister = items - 1;
    } else {
        for (int64_t k = 0; k < items; ++k) {
            const int64_t reg = int64_t(v.address) + k;
            const bool present = within(off + 2 * k) && within(off + 2 * k + 1);
            if (present) lastRegister = k;
            if (perStation) {
                StationBlock& b = stationBlockList[findOrCreateStationBlock(
                    v.station, registerBlockKind(v.kind), int32_t(reg))];
                if (present) {
                    b.data.resize(2);  // in the block's own buffer where it has one
                    char* d = b.data.data();
                    d[0] = char(r[off + 2 * k + 1]);
                    d[1] = char(r[off + 2 * k]);
                } else {
                    b.data.clear();
                }
            } else if (present && reg >= 0 && reg < kRegisterCount) {
                area[2 * reg] = r[off + 2 * k + 1];
                area[2 * reg + 1] = r[off + 2 * k];
            }
        }
    }

    if (lastRegister < 0) return 0;
    return uint16_t(r[off + 2 * lastRegister] << 8 | r[off + 2 * lastRegister + 1]);
}

}  // namespace rtu
