// Modbus RTU framing helpers shared by the plain and encapsulated paths.
#ifndef RTUSIM_FRAMES_H
#define RTUSIM_FRAMES_H

#include <QtCore/QByteArray>
#include <cstdint>

namespace rtusim {

// CRC-16/MODBUS (poly 0xA001 reflected, initial 0xFFFF).
uint16_t crc16Modbus(const uint8_t* bytes, int count);
// Appends the CRC of the whole array, low byte first.
void appendCrc(QByteArray& frame);
bool hasGoodCrc(const QByteArray& frame, int length);

// Length of the RTU request at the start of buffer, CRC included, judged from
// its function code (and byte count): 0 when not known yet (too few bytes) and
// -1 for a function code whose request length cannot be told in advance.
int rtuRequestLength(const QByteArray& buffer);

}  // namespace rtusim

#endif
