/*
 * Stores driver values in the register image and finds the blocks kept per station.
 * writeVarToImage is the way in: under imageMutex it first limits the item count to the data
 * supplied, then writes either to the flat areas shared by all stations or to station blocks.
 * Blocks live in a list, and a hash from station, kind and address to list index finds them; both
 * must grow together. Bit and pair kinds are stored in the registers they belong to, so a value
 * written as one kind can be read as another.
 */
#include "image/image.h"

#include <QtCore/QMutexLocker>
#include <algorithm>
#include <cstring>

#include "planning/planning.h"

namespace rtu {

// Every field reaches every bit of the hash: stations share address ranges,
// and a hash that only shifted the station in would put the same register of
// every station into one bucket chain.
uint qHash(const RegisterImage::BlockKey& k, uint seed) {
    // The casts to uint32_t keep a negative address in the low half; sign extension would set all
    // the upper bits and wipe out the station.
    uint64_t x = (uint64_t(uint32_t(k.station)) << 32 | uint32_t(k.blockAddress)) ^
                 uint64_t(uint32_t(k.kind)) * 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    // Folds the upper half into the lower, since uint keeps only 32 bits of the mixed value.
    return uint(x ^ (x >> 32)) ^ seed;
}

uint qHash(const RegisterImage::BlockKey& k) {
    return qHash(k, 0);
}

namespace {

constexpr int64_t kBitCount = RegisterImage::kBitCount;
constexpr int64_t kRegisterBitCount = RegisterImage::kRegisterBitCount;

// Callers pass 64-bit sums, so an address near the 32-bit limit plus an offset fails this test
// instead of wrapping round to a valid index.
inline bool inRange(int64_t v, int64_t size) {
    return v >= 0 && v < size;
}

// Bits and registers outside an area are dropped, item by item.
void storeBit(uint8_t* area, int64_t n, bool on) {
    if (!inRange(n, kBitCount)) return;
    const uint8_t mask = uint8_t(1u << (n & 7));
    if (on)
        area[n >> 3] |= mask;
    else
        area[n >> 3] &= uint8_t(~mask);
}

// Uses the same bit layout as registerBitAt in the host reads; a change to one must be made in the
// other.
void storeRegisterBit(uint8_t* area, int64_t n, bool on) {
    if (!inRange(n, kRegisterBitCount)) return;
    // Bits 0..7 live in the low-order byte (first), 8..15 in the high-order byte.
    const int64_t byte = (n >> 4) * 2 + ((n & 15) >> 3);
    const uint8_t mask = uint8_t(1u << (n & 7));
    if (on)
        area[byte] |= mask;
    else
        area[byte] &= uint8_t(~mask);
}

void storeRegister(uint8_t* area, int64_t r, char low, char high) {
    if (!inRange(r, RegisterImage::kRegisterCount)) return;
    // Low byte first whatever the machine's own byte order: 0x1234 is stored as 0x34, 0x12.
    area[2 * r] = uint8_t(low);
    area[2 * r + 1] = uint8_t(high);
}

}  // namespace

uint8_t* RegisterImage::registerArea(int32_t kind) {
    // Anything that is not an input register kind gets the holding area, coils included, so the
    // result means something only for register, register bit and pair kinds.
    return isInputRegisterKind(kind) ? inputRegArea : holdingRegArea;
}

const uint8_t* RegisterImage::registerArea(int32_t kind) const {
    return isInputRegisterKind(kind) ? inputRegArea : holdingRegArea;
}

// Bits and pairs are filed under the plain register kind. This shared key lets a bit write change
// the very block that a register read looks up.
int32_t RegisterImage::registerBlockKind(int32_t kind) {
    return isInputRegisterKind(kind) ? KindInputReg : KindHoldingReg;
}

namespace {

// Zeroes an area unless it already is. The driver's image is static, so its
// areas start as untouched zero pages; reading them leaves them shared, where
// writing would make all 272 KB resident in every host.
void clearArea(uint8_t* area, size_t size) {
    const size_t words = size / sizeof(uint64_t);
    for (size_t i = 0; i < words; ++i) {
        uint64_t word;
        // Copying into a local word reads the bytes without relying on the area's alignment.
        std::memcpy(&word, area + i * sizeof word, sizeof word);
        // One nonzero word is enough to clear the whole area at once, and the scan ends there.
        if (word != 0) {
            std::memset(area, 0, size);
            return;
        }
    }
    // The remainder of fewer than eight bytes is not checked but simply zeroed; for a size
    // divisible by eight it is empty.
    std::memset(area + words * sizeof(uint64_t), 0, size - words * sizeof(uint64_t));
}

}  // namespace

RegisterImage::RegisterImage() {
    clearArea(coilArea, sizeof coilArea);
    clearArea(discreteArea, sizeof discreteArea);
    clearArea(inputRegArea, sizeof inputRegArea);
    clearArea(holdingRegArea, sizeof holdingRegArea);
}

// Returns an index into stationBlockList. A reference obtained with it should not be held across
// another call, because appending a block may move the list's items.
int RegisterImage::findOrCreateStationBlock(int32_t station, int32_t kind, int32_t blockAddress) {
    const BlockKey key{station, kind, blockAddress};
    const auto it = blockIndex.constFind(key);
    if (it != blockIndex.constEnd()) return it.value();
    StationBlock block;
    block.station = station;
    block.kind = kind;
    block.blockAddress = blockAddress;
    // A fresh block reads as zero for every kind. Writes later shrink it: a coil block to one
    // byte, a register block written whole to two.
    block.data = QByteArray(4, '\0');
    stationBlockList.append(block);
    const int index = stationBlockList.size() - 1;
    blockIndex.insert(key, index);
    return index;
}

// Never creates a block, so host reads can probe any address; -1 means there is none.
int RegisterImage::findStationBlock(int32_t station, int32_t kind, int32_t blockAddress) const {
    const auto it = blockIndex.constFind(BlockKey{station, kind, blockAddress});
    return it != blockIndex.constEnd() ? it.value() : -1;
}

void RegisterImage::writeVarToImage(const PlcVar& var, bool perStation) {
    // Held until return, so the areas, the block list and its index change as one step for others
    // that take imageMutex.
    QMutexLocker lock(&imageMutex);
    if (uint32_t(var.kind) > KindHoldingRegPair || var.length <= 0) return;
    const QByteArray& data = var.data;
    const int64_t size = data.size();
    const int64_t address = var.address;
    // Every rule below stores only items that `data` covers.
    const int64_t bits = std::min<int64_t>(var.length, size);
    const int64_t registers = std::min<int64_t>(var.length, size / 2);
    const int64_t pairs = std::min<int64_t>(var.length / 2, size / 4);

    if (!perStation) {
        switch (var.kind) {
            case KindCoil:
            case KindDiscreteInput: {
                uint8_t* area = bitArea(var.kind);
                // A bit is set only by the value 1; any other value clears it.
                for (int64_t i = 0; i < bits; ++i)
                    storeBit(area, address + i, data.at(int(i)) == 1);
                break;
            }
            case KindInputRegBit:
            case KindHoldingRegBit: {
                uint8_t* area = registerArea(var.kind);
                for (int64_t i = 0; i < bits; ++i)
                    storeRegisterBit(area, address + i, data.at(int(i)) == 1);
                break;
            }
            case KindInputReg:
            case KindHoldingReg: {
                uint8_t* area = registerArea(var.kind);
                for (int64_t j = 0; j < registers; ++j)
                    storeRegister(area, address + j, data.at(int(2 * j)), data.at(int(2 * j + 1)));
                break;
            }
            default: {  // pairs: the first register holds the high half
                uint8_t* area = registerArea(var.kind);
                for (int64_t k = 0; k < pairs; ++k) {
                    // The value 0x11223344 arrives as 44 33 22 11. The first register takes the
                    // last two bytes and becomes 0x1122, the second takes the first two and
                    // becomes 0x3344.
                    const int i = int(4 * k);
                    storeRegister(area, address + 2 * k, data.at(i + 2), data.at(i + 3));
                    storeRegister(area, address + 2 * k + 1, data.at(i), data.at(i + 1));
                }
                break;
            }
        }
        return;
    }

    // From here on an address is a key and not an array index, so the area bounds are not applied.
    const int32_t station = var.station;
    switch (var.kind) {
        case KindCoil:
        case KindDiscreteInput:
            for (int64_t i = 0; i < bits; ++i) {
                const int64_t n = address + i;
                StationBlock& b = stationBlockList[findOrCreateStationBlock(
                    station, var.kind, int32_t(floorToByte(n)))];
                // The old byte is needed as the base for the other coils in the block, so a block
                // without data is passed over.
                if (b.data.isEmpty()) continue;
                uint8_t byte = uint8_t(b.data.at(0));
                const uint8_t mask = uint8_t(1u << (n & 7));
                byte = data.at(int(i)) == 1 ? (byte | mask) : (byte & uint8_t(~mask));
                b.data = QByteArray(1, char(byte));
            }
            break;
        case KindInputRegBit:
        case KindHoldingRegBit: {
            const int32_t blockKind = registerBlockKind(var.kind);
            for (int64_t i = 0; i < bits; ++i) {
                const int64_t n = address + i;
                const int64_t bitInRegister = n % 16;
                // The remainder of a negative address is negative or zero. Bit -3 divides to block
                // 0, so without this check it would touch register 0; skipping here also avoids
                // creating a block.
                if (bitInRegister < 0) continue;
                StationBlock& b =
                    stationBlockList[findOrCreateStationBlock(station, blockKind, int32_t(n / 16))];
                const char value = data.at(int(i));
                // Here a value other than 0 or 1 leaves the bit as it was.
                if (b.data.size() < 2 || (value != 0 && value != 1)) continue;
                const int byteIndex = int(bitInRegister / 8);
                const uint8_t mask = uint8_t(1u << (bitInRegister % 8));
                uint8_t byte = uint8_t(b.data.at(byteIndex));
                byte = value == 1 ? (byte | mask) : (byte & uint8_t(~mask));
                // Only the byte holding the bit is replaced, so the register's other eight bits
                // keep their values.
                b.data[byteIndex] = char(byte);
            }
            break;
        }
        case KindInputReg:
        case KindHoldingReg:
            for (int64_t i = 0; i < registers; ++i) {
                StationBlock& b = stationBlockList[findOrCreateStationBlock(station, var.kind,
                                                                            int32_t(address + i))];
                // Replaces the whole content, leaving exactly two bytes; the limit on `registers`
                // guarantees that both exist in the data.
                b.data = data.mid(int(2 * i), 2);
            }
            break;
        default: {
            const int32_t blockKind = registerBlockKind(var.kind);
            for (int64_t k = 0; k < pairs; ++k) {
                const int64_t a = address + 2 * k;
                const int i = int(4 * k);
                // Same order as in the flat areas: the low half comes first in the data and
                // belongs to the higher address, a + 1.
                stationBlockList[findOrCreateStationBlock(station, blockKind, int32_t(a + 1))]
                    .data = data.mid(i, 2);
                stationBlockList[findOrCreateStationBlock(station, blockKind, int32_t(a))].data =
                    data.mid(i + 2, 2);
            }
            break;
        }
    }
}

}  // namespace rtu
