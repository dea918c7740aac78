#include "frames.h"

namespace rtusim {

uint16_t crc16Modbus(const uint8_t* bytes, int count) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

void appendCrc(QByteArray& frame) {
    const uint16_t crc =
        crc16Modbus(reinterpret_cast<const uint8_t*>(frame.constData()), frame.size());
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
}

bool hasGoodCrc(const QByteArray& frame, int length) {
    if (length < 4 || length > frame.size()) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.constData());
    const uint16_t crc = crc16Modbus(bytes, length - 2);
    return bytes[length - 2] == (crc & 0xFF) && bytes[length - 1] == (crc >> 8);
}

int rtuRequestLength(const QByteArray& buffer) {
    if (buffer.size() < 2) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.constData());
    switch (bytes[1]) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x05:
        case 0x06:
            return 8;  // station, function, address, quantity or value, CRC
        case 0x07:
        case 0x0B:
        case 0x0C:
        case 0x11:
            return 4;  // no data
        case 0x0F:
        case 0x10:  // write multiple: 7 header bytes, byte count at [6]
            return buffer.size() < 7 ? 0 : 9 + bytes[6];
        case 0x16:
            return 10;  // mask write register
        case 0x2B:      // read device identification: MEI type, read code, object
            return buffer.size() < 3 ? 0 : bytes[2] == 0x0E ? 7 : -1;
        case 0x17:  // read/write multiple: 11 header bytes, write byte count at [10]
            return buffer.size() < 11 ? 0 : 13 + bytes[10];
        default:
            return -1;
    }
}

}  // namespace rtusim
