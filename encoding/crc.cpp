#include <array>
#include <utility>

#include "encoding/encoding.h"

namespace rtu {
namespace {

// Tables of the reflected polynomial 0xA001 for sixteen bytes at a time:
// kCrcTables[0] is the byte-at-a-time table (the same result as shifting
// eight times per byte), kCrcTables[k][b] is byte b followed by k zero bytes.
// Replies of a full block read are ~250 bytes, and their check is the
// largest cost of an exchange.
constexpr size_t kSlice = 16;
using CrcTables = std::array<std::array<uint16_t, 256>, kSlice>;

constexpr CrcTables makeCrcTables() {
    CrcTables t{};
    for (size_t i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i);
        for (int b = 0; b < 8; ++b)
            r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0xA001) : (r >> 1);
        t[0][i] = r;
    }
    for (size_t k = 1; k < kSlice; ++k)
        for (size_t i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}
constexpr CrcTables kCrcTables = makeCrcTables();

}  // namespace

uint16_t crc16Modbus(const uint8_t* bytes, uint16_t count) {
    const auto& t = kCrcTables;
    uint32_t crc = 0xFFFF;
    uint32_t i = 0;
    for (; i + kSlice <= count; i += kSlice) {
        const uint8_t* b = bytes + i;
        crc = t[15][(crc ^ b[0]) & 0xFF] ^ t[14][(crc >> 8) ^ b[1]] ^ t[13][b[2]] ^ t[12][b[3]] ^
              t[11][b[4]] ^ t[10][b[5]] ^ t[9][b[6]] ^ t[8][b[7]] ^ t[7][b[8]] ^ t[6][b[9]] ^
              t[5][b[10]] ^ t[4][b[11]] ^ t[3][b[12]] ^ t[2][b[13]] ^ t[1][b[14]] ^ t[0][b[15]];
    }
    for (; i < count; ++i) crc = (crc >> 8) ^ t[0][(crc ^ bytes[i]) & 0xFF];
    return static_cast<uint16_t>(crc);
}

int sum8(const uint8_t* bytes, uint16_t count) {
    int sum = 0;
    for (uint16_t i = 0; i < count; ++i) sum += bytes[i];
    return sum;
}

void sealWithCrc(QByteArray& frame, int count) {
    const uint16_t crc = crc16Modbus(reinterpret_cast<const uint8_t*>(frame.constData()),
                                     static_cast<uint16_t>(count));
    frame.resize(count + 2);
    frame[count] = static_cast<char>(crc & 0xFF);
    frame[count + 1] = static_cast<char>(crc >> 8);
}

void appendPendingFrame(QList<ComFrame>& pending, const ComFrame& frame) {
    pending.append(frame);
}

void appendPendingFrame(QList<ComFrame>& pending, ComFrame&& frame) {
    pending.append(ComFrame());  // an empty frame copies without touching reference counts
    pending.last() = std::move(frame);
}

void appendFrame(QList<ComFrame>& pending, QByteArray&& bytes, int32_t replyLength,
                 int32_t dataOffset, int32_t dataLength, const PlcVar& var) {
    ComFrame frame;
    frame.sendLength = bytes.size();
    frame.bytes = std::move(bytes);
    frame.replyLength = replyLength;
    frame.dataOffset = dataOffset;
    frame.dataLength = dataLength;
    frame.var = var;
    appendPendingFrame(pending, std::move(frame));
}

}  // namespace rtu
