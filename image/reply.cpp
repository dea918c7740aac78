#include "encoding/encoding.h"
#include "image/image.h"

#include <algorithm>

namespace rtu {

int validateReply(const QByteArray& reply, int32_t length, const ComFrame& head) {
    // A reported length below 2 leaves no room for a CRC.
    if (length < 2 || length > reply.size()) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply.constData());
    const uint16_t crc = crc16Modbus(bytes, static_cast<uint16_t>(length - 2));
    if (bytes[length - 2] != (crc & 0xFF) || bytes[length - 1] != (crc >> 8)) return 0;
    switch (head.var.direction) {
    case 0:
        return 1;
    case 1:
        return 2;
    default:
        return 0;
    }
}

void RegisterImage::decodeReplyIntoImage(const QByteArray& reply, QList<ComFrame>& pending,
                                         const PlcVar* writeHead, bool perStation) {
    if (pending.isEmpty()) return;
    const ComFrame& f = pending.first();
    const int64_t off = f.dataOffset, len = f.dataLength;
    const PlcVar& v = f.var;
    const auto* r = reinterpret_cast<const uint8_t*>(reply.constData());
    const int64_t size = reply.size();
    const auto within = [&](int64_t i) { return i >= 0 && i < size; };
    if (uint32_t(v.kind) > KindHoldingRegPair) return;

    const bool bits = v.kind <= KindDiscreteInput;
    // Blocks are refreshed only as far as the reply can reach.
    const int64_t items = std::min<int64_t>(bits ? len : len / 2, size);
    int64_t lastRegister = -1;

    if (bits) {
        for (int64_t i = 0; i < items; ++i) {
            if (perStation) {
                StationBlock& b = stationBlockList[findOrCreateStationBlock(
                    v.station, v.kind, int32_t(int64_t(v.address) + 8 * i))];
                b.data.clear();
                if (within(off + i)) b.data = QByteArray(1, char(r[off + i]));
            } else if (within(off + i)) {
                const int64_t byte = int64_t(v.address / 8) + i;
                if (byte >= 0 && byte < kBitAreaSize)
                    (v.kind == KindCoil ? coilArea : discreteArea)[byte] = r[off + i];
            }
        }
        return;
    }

    const bool input = v.kind == KindInputRegBit || v.kind == KindInputReg || v.kind == KindInputRegPair;
    for (int64_t k = 0; k < items; ++k) {
        const int64_t reg = int64_t(v.address) + k;
        const bool present = within(off + 2 * k) && within(off + 2 * k + 1);
        if (present) lastRegister = k;
        if (perStation) {
            StationBlock& b = stationBlockList[findOrCreateStationBlock(
                v.station, input ? KindInputReg : KindHoldingReg, int32_t(reg))];
            b.data.clear();
            if (present) {
                const char two[2] = {char(r[off + 2 * k + 1]), char(r[off + 2 * k])};
                b.data = QByteArray(two, 2);
            }
        } else if (present && reg >= 0 && reg < kRegisterCount) {
            uint8_t* area = input ? inputRegArea : holdingRegArea;
            area[2 * reg] = r[off + 2 * k + 1];
            area[2 * reg + 1] = r[off + 2 * k];
        }
    }

    // The read step of a holding-register bit write: put the changed
    // register value into the write step queued behind it.
    if (v.kind != KindHoldingRegBit || v.rmwStep != -1 || pending.size() < 2) return;
    ComFrame s = pending.at(1);
    if (s.bytes.size() < 8) return;
    uint16_t value = 0;
    if (lastRegister >= 0)
        value = uint16_t(r[off + 2 * lastRegister] << 8 | r[off + 2 * lastRegister + 1]);
    if (writeHead && !writeHead->data.isEmpty()) {
        const uint16_t mask = uint16_t(1u << (writeHead->address & 15));
        if (writeHead->data.at(0) == 1)
            value |= mask;
        else if (writeHead->data.at(0) == 0)
            value &= uint16_t(~mask);
    }
    s.bytes[4] = char(value >> 8);
    s.bytes[5] = char(value & 0xFF);
    sealWithCrc(s.bytes, 6);
    pending[1] = s;
}

}  // namespace rtu
