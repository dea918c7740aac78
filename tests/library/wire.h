// Reply bytes as a slave puts them on the line, for tests that reach the
// driver only through its exports (and so cannot borrow its CRC).
#ifndef RTUMASTER_TESTS_LIBRARY_WIRE_H
#define RTUMASTER_TESTS_LIBRARY_WIRE_H

#include <QtCore/QByteArray>
#include <cstdint>

namespace rtutest {

inline QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

// CRC-16/MODBUS, low byte first, as a slave seals its replies.
inline QByteArray withCrc(QByteArray b) {
    uint16_t crc = 0xFFFF;
    for (char c : b) {
        crc ^= uint8_t(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    b.append(char(crc & 0xFF));
    b.append(char(crc >> 8));
    return b;
}

}  // namespace rtutest

#endif
