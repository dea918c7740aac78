#include <algorithm>
#include <cstring>

#include "encoding/encoding.h"
#include "image/image.h"

namespace rtu {

void RegisterImage::decodeBitsAt(const uint8_t* r, int64_t size, int64_t off, int64_t count,
                                 const PlcVar& v, bool perStation) {
    // Reply bit j is bit number address + j, whatever the address: the
    // request started at the first bit asked for.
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

void RegisterImage::decodeReplyIntoImage(const ReplyView& reply, const PlcVar& v, bool perStation) {
    const int64_t off = 0, len = reply.valueBytes;
    const uint8_t* r = reply.values;
    const int64_t size = reply.values ? reply.valueBytes : 0;
    const auto within = [&](int64_t i) { return i >= 0 && i < size; };
    if (uint32_t(v.kind) > KindHoldingRegPair || size <= 0) return;

    const bool bits = v.kind <= KindDiscreteInput;
    // Blocks are refreshed only as far as the reply can reach.
    const int64_t items = std::min<int64_t>(bits ? len : len / 2, size);

    // A read whose length counts bits, or one in bytes from a bit that starts
    // no group of eight: its bits land at the bits it asked for, not at the group.
    if (bits && (isExactBitRead(v) || (v.address & 7) != 0)) {
        decodeBitsAt(r, size, off, std::min<int64_t>(itemsCovered(v).count, 8 * len), v,
                     perStation);
        return;
    }
    if (bits) {
        uint8_t* area = bitArea(v.kind);
        const int64_t firstByte = int64_t(v.address / 8);
        if (!perStation && items > 0 && off >= 0 && off + items <= size && firstByte >= 0 &&
            firstByte + items <= kBitAreaSize) {
            // The usual case, every byte present and inside the area: one copy.
            std::memcpy(area + firstByte, r + off, size_t(items));
            return;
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
        return;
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
    } else {
        for (int64_t k = 0; k < items; ++k) {
            const int64_t reg = int64_t(v.address) + k;
            const bool present = within(off + 2 * k) && within(off + 2 * k + 1);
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
}

}  // namespace rtu
