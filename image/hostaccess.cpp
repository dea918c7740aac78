/*
 * Serves the host side of the register image: readForHost copies values out of it, and
 * splitHostWrite turns a host's write into driver requests without touching the image. Reads take
 * either the flat areas shared by all stations or the blocks kept per station, and return the same
 * byte layout from both. That layout is one byte per bit, two per register with the low byte
 * first, and pairs with the low half first, which is also how values to write are taken.
 */
#include <algorithm>

#include "image/image.h"
#include "planning/planning.h"

namespace rtu {
namespace {

constexpr int64_t kBitCount = RegisterImage::kBitCount;

// Reads past the end of an area (or before its start) read as zero.
inline uint8_t bitAt(const uint8_t* area, int64_t n) {
    // Eight bits share a byte, lowest number in the lowest bit: bit 10 is byte 1, bit 2. The range
    // check comes first, since shifting a negative number would index before the area.
    return (n >= 0 && n < kBitCount) ? uint8_t((area[n >> 3] >> (n & 7)) & 1) : uint8_t(0);
}
inline uint8_t registerBitAt(const uint8_t* area, int64_t n) {
    if (n < 0 || n >= RegisterImage::kRegisterBitCount) return 0;
    // Two bytes per register, low byte first: bit 1613 is bit 13 of register 100, found in byte
    // 100 * 2 + 1 = 201 at bit 5.
    return uint8_t((area[(n >> 4) * 2 + ((n & 15) >> 3)] >> (n & 7)) & 1);
}
inline void copyRegister(const uint8_t* area, int64_t r, char* out) {
    const bool in = r >= 0 && r < RegisterImage::kRegisterCount;
    out[0] = in ? char(area[2 * r]) : char(0);
    out[1] = in ? char(area[2 * r + 1]) : char(0);
}
// A missing block (null) and one with fewer than two bytes both read as a zero register.
inline void copyBlockRegister(const StationBlock* b, char* out) {
    const bool two = b && b->data.size() >= 2;
    out[0] = two ? b->data.at(0) : char(0);
    out[1] = two ? b->data.at(1) : char(0);
}

}  // namespace

void RegisterImage::readForHost(int32_t kind, int32_t a, int32_t station, int32_t count,
                                bool perStation, QByteArray& out) {
    // The unsigned cast turns a negative kind into a huge one, so a single comparison rejects both
    // ends of the range.
    if (uint32_t(kind) > KindHoldingRegPair || count <= 0) {
        out.clear();
        return;
    }
    // For register and pair kinds `count` is in registers, not in pairs. The zero fill covers what
    // the loops leave out: with a pair kind and count 3, one pair is copied and the last two bytes
    // stay zero.
    const bool bits = kind <= KindHoldingRegBit;
    out.resize(bits ? count : 2 * count);
    out.fill('\0');
    char* o = out.data();
    const uint8_t* regs = registerArea(kind);
    // In 64 bits, base + i cannot wrap for an address near the top of the 32-bit range; it just
    // falls outside the area and reads as zero.
    const int64_t base = a;

    if (!perStation) {
        switch (kind) {
            case KindCoil:
            case KindDiscreteInput: {
                const uint8_t* area = bitArea(kind);
                for (int32_t i = 0; i < count; ++i) o[i] = char(bitAt(area, base + i));
                break;
            }
            case KindInputRegBit:
            case KindHoldingRegBit:
                for (int32_t i = 0; i < count; ++i) o[i] = char(registerBitAt(regs, base + i));
                break;
            case KindInputReg:
            case KindHoldingReg:
                for (int32_t i = 0; i < count; ++i) copyRegister(regs, base + i, o + 2 * i);
                break;
            default:
                // Pairs come out least significant byte first: low register, then high.
                if (count == 1) {
                    // A single register cannot hold a pair, so this gives the low half, which sits
                    // at a + 1.
                    copyRegister(regs, base + 1, o);
                } else {
                    // With a = 100 and count = 4 the output takes registers 101, 100, 103 and 102
                    // in that order.
                    for (int32_t k = 0; k < count / 2; ++k) {
                        copyRegister(regs, base + 2 * k + 1, o + 4 * k);
                        copyRegister(regs, base + 2 * k, o + 4 * k + 2);
                    }
                }
                break;
        }
        return;
    }

    // A screen that pages through addresses must not grow the image: a
    // missing block reads as zero and stays missing.
    const auto block = [&](int32_t blockKind, int64_t blockAddress) -> const StationBlock* {
        const int i = findStationBlock(station, blockKind, int32_t(blockAddress));
        return i < 0 ? nullptr : &stationBlockList.at(i);
    };
    switch (kind) {
        case KindCoil:
        case KindDiscreteInput:
            for (int32_t i = 0; i < count; ++i) {
                const int64_t n = base + i;
                // The key must be formed exactly as writeVarToImage forms it, through floorToByte,
                // or stored coils would not be found.
                const StationBlock* b = block(kind, floorToByte(n));
                o[i] = (!b || b->data.isEmpty()) ? char(0)
                                                 : char((uint8_t(b->data.at(0)) >> (n & 7)) & 1);
            }
            break;
        case KindInputRegBit:
        case KindHoldingRegBit: {
            const int32_t blockKind = registerBlockKind(kind);
            for (int32_t i = 0; i < count; ++i) {
                const int64_t n = base + i;
                const StationBlock* b = block(blockKind, n / 16);
                const int64_t byteIndex = (n % 16) / 8;
                // Division truncates toward zero, so bit -3 would land in block 0 with byte index
                // 0; the test for a negative remainder is what makes it read as zero.
                const bool has = b && byteIndex >= 0 && byteIndex < b->data.size() && n % 16 >= 0;
                o[i] = has ? char((uint8_t(b->data.at(int(byteIndex))) >> ((n % 16) % 8)) & 1)
                           : char(0);
            }
            break;
        }
        case KindInputReg:
        case KindHoldingReg:
            for (int32_t i = 0; i < count; ++i) copyBlockRegister(block(kind, base + i), o + 2 * i);
            break;
        default: {
            const int32_t blockKind = registerBlockKind(kind);
            for (int32_t k = 0; k < count / 2; ++k) {
                copyBlockRegister(block(blockKind, base + 2 * k + 1), o + 4 * k);
                copyBlockRegister(block(blockKind, base + 2 * k), o + 4 * k + 2);
            }
            break;
        }
    }
}

// Each request is a copy of `proto` with its own address, length and data; all other fields carry
// over. Kinds outside the cases below, such as the input kinds, give an empty list, as does a
// count of zero or less.
QList<PlcVar> splitHostWrite(const PlcVar& proto, int32_t a, const QByteArray& values,
                             int32_t count, int32_t maxPerRequest, bool coilsInOne) {
    QList<PlcVar> requests;
    if (count <= 0) return requests;
    // Values shorter than `count` demands are filled up with zero bytes.
    const auto byteAt = [&](int64_t i) { return i < values.size() ? values.at(int(i)) : char(0); };
    switch (proto.kind) {
        case KindCoil:
            if (coilsInOne && count > 1) {
                // One request; the encoder cuts it into FC 15 frames.
                PlcVar v = proto;
                v.address = a;
                v.length = count;
                v.data = QByteArray(count, '\0');
                char* d = v.data.data();
                for (int32_t i = 0; i < count; ++i) d[i] = byteAt(i);
                requests.append(v);
                break;
            }
            [[fallthrough]];
        case KindHoldingRegBit:
            for (int32_t i = 0; i < count; ++i) {
                PlcVar v = proto;
                v.address = int32_t(int64_t(a) + i);
                v.length = 1;
                v.data = QByteArray(1, byteAt(i));
                requests.append(v);
            }
            break;
        case KindHoldingReg:
        case KindHoldingRegPair: {
            int32_t e = effectiveMaxPerRequest(maxPerRequest);
            // A 32-bit value must not be split across two requests.
            if (proto.kind == KindHoldingRegPair) e = std::max(2, e & ~1);
            forEachPiece(count, e, [&](int64_t offset, int64_t size) {
                PlcVar v = proto;
                v.address = int32_t(int64_t(a) + offset);
                v.length = int32_t(size);
                v.data = QByteArray(2 * v.length, '\0');
                char* d = v.data.data();
                // Offsets count registers while `values` holds bytes: a piece at offset 4 starts
                // at byte 8.
                for (int32_t i = 0; i < 2 * v.length; ++i) d[i] = byteAt(2 * offset + i);
                requests.append(v);
            });
            break;
        }
        default:
            break;
    }
    return requests;
}

}  // namespace rtu
