// The local register image: flat areas shared by all stations or blocks kept
// per station, reply validation and decoding into it, and the host's reads
// and writes of it.
#ifndef RTUMASTER_IMAGE_H
#define RTUMASTER_IMAGE_H

#include <QtCore/QHash>
#include <QtCore/QMutex>

#include "encoding/encoding.h"
#include "rtumaster.h"

namespace rtu {

struct StationBlock {
    int32_t station = 0;
    int32_t kind = 0;          // 0 coils, 1 discrete inputs, 4 input, 5 holding registers
    int32_t blockAddress = 0;  // first bit of an aligned group of 8, or a register number
    QByteArray data;
};

class RegisterImage {
public:
    // 65536 coils fill 8192 bytes; the bit areas keep the one byte more that
    // hosts' images have, so bit numbers up to 65543 (the group of eight
    // after the last coil) are stored and read back too.
    static constexpr int kBitAreaSize = 8193;
    static constexpr int kRegisterCount = 65536;
    // Bit numbers a bit area and a register area (16 per register) cover.
    static constexpr int64_t kBitCount = int64_t(8) * kBitAreaSize;
    static constexpr int64_t kRegisterBitCount = int64_t(16) * kRegisterCount;

    RegisterImage();

    // Stores a PlcVar's data bytes (bits one byte each, registers low byte
    // first, pairs least significant byte first). Takes imageMutex.
    void writeVarToImage(const PlcVar& var, bool perStation);

    // Index of the block with this key, created with four zero bytes when
    // missing. Caller holds imageMutex. Constant time on average.
    int findOrCreateStationBlock(int32_t station, int32_t kind, int32_t blockAddress);
    // The same lookup without creating: -1 when there is no such block.
    int findStationBlock(int32_t station, int32_t kind, int32_t blockAddress) const;

    // Stores the values of a checked read reply to the frame that asked for
    // the items of `var` (rtu::checkReply's view). Caller holds imageMutex.
    void decodeReplyIntoImage(const ReplyView& reply, const PlcVar& var, bool perStation);

    // Reads `count` items at flat address `a` in the host's byte order into
    // `out`, resized in place (left empty for a kind outside 0..7 or a count
    // below 1). Station blocks that do not exist read as zero and are not
    // created. Caller holds imageMutex.
    void readForHost(int32_t kind, int32_t a, int32_t station, int32_t count, bool perStation,
                     QByteArray& out);

    // The bit area of kind 0 (coils) or 1 (discrete inputs).
    uint8_t* bitArea(int32_t kind) { return kind == KindCoil ? coilArea : discreteArea; }
    const uint8_t* bitArea(int32_t kind) const {
        return kind == KindCoil ? coilArea : discreteArea;
    }
    // The register area of a register kind (or register-bit kind): input
    // registers for kinds 2, 4 and 6, holding registers otherwise.
    uint8_t* registerArea(int32_t kind);
    const uint8_t* registerArea(int32_t kind) const;
    // The station-block kind that holds a register kind's registers.
    static int32_t registerBlockKind(int32_t kind);

    QMutex imageMutex;

    // Raw areas, registers low byte first; bitArea and registerArea choose
    // the one of a kind.
    uint8_t coilArea[kBitAreaSize];
    uint8_t discreteArea[kBitAreaSize];
    uint8_t inputRegArea[2 * kRegisterCount];
    uint8_t holdingRegArea[2 * kRegisterCount];
    QList<StationBlock> stationBlockList;

private:
    struct BlockKey {
        int32_t station, kind, blockAddress;
        bool operator==(const BlockKey& o) const {
            return station == o.station && kind == o.kind && blockAddress == o.blockAddress;
        }
    };
    friend uint qHash(const BlockKey& k, uint seed);
    friend uint qHash(const BlockKey& k);  // the only one that Qt 4 calls
    QHash<BlockKey, int> blockIndex;

    // Stores `count` reply bits from byte `off` on at the bits from the
    // read's address on: a read whose length counts bits (ReadExactBits), or
    // one in bytes that starts inside a group of eight.
    void decodeBitsAt(const uint8_t* reply, int64_t size, int64_t off, int64_t count,
                      const PlcVar& v, bool perStation);
};

// The requests that a host write of `count` items at flat address `a` turns
// into in queued mode: one per bit for kinds 0 and 3 (with `coilsInOne`, one
// for all the coils of kind 0), chunks of at most `maxPerRequest` registers
// for kinds 5 and 7, nothing for other kinds or a count below 1. `proto`
// carries the fields common to every request.
QList<PlcVar> splitHostWrite(const PlcVar& proto, int32_t a, const QByteArray& values,
                             int32_t count, int32_t maxPerRequest, bool coilsInOne = false);

// Upper bound on items a host read or write may name: the largest area
// (65536 registers of 16 bits) counted in bits.
constexpr int32_t kMaxHostItems = int32_t(RegisterImage::kRegisterBitCount);

}  // namespace rtu

#endif
