// Frames as a slave puts them on the line, sealed with rtuhost's own CRC.
#ifndef RTUHOST_TESTS_FRAMES_H
#define RTUHOST_TESTS_FRAMES_H

#include <QtCore/QByteArray>
#include <initializer_list>

#include "framing.h"

inline QByteArray withCrc(std::initializer_list<int> bytes) {
    QByteArray b;
    for (int v : bytes) b.append(char(v));
    const uint16_t crc = modbusCrc(b, b.size());
    b.append(char(crc & 0xFF));
    b.append(char(crc >> 8));
    return b;
}

#endif
