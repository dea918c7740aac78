#include "encoding/encoding.h"

#include <array>

namespace rtu {
namespace {

// Byte-at-a-time table of the reflected polynomial 0xA001; the same result
// as shifting eight times per byte.
constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i);
        for (int b = 0; b < 8; ++b) r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0xA001) : (r >> 1);
        t[i] = r;
    }
    return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

}  // namespace

uint16_t crc16Modbus(const uint8_t* bytes, uint16_t count) {
    uint16_t crc = 0xFFFF;
    for (uint16_t i = 0; i < count; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ bytes[i]) & 0xFF];
    return crc;
}

int sum8(const uint8_t* bytes, uint16_t count) {
    int sum = 0;
    for (uint16_t i = 0; i < count; ++i) sum += bytes[i];
    return sum;
}

void sealWithCrc(QByteArray& frame, int count) {
    const uint16_t crc =
        crc16Modbus(reinterpret_cast<const uint8_t*>(frame.constData()), static_cast<uint16_t>(count));
    frame.resize(count + 2);
    frame[count] = static_cast<char>(crc & 0xFF);
    frame[count + 1] = static_cast<char>(crc >> 8);
}

void appendPendingFrame(QList<ComFrame>& pending, const ComFrame& frame) { pending.append(frame); }

}  // namespace rtu
