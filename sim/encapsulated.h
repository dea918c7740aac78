// Encapsulated request frames: the master's request fields in fixed
// positions with an additive checksum instead of a Modbus RTU request. The
// slave carries each one out as the equivalent plain Modbus request and
// answers with that request's Modbus RTU reply.
#ifndef RTUSIM_ENCAPSULATED_H
#define RTUSIM_ENCAPSULATED_H

#include <modbus.h>

#include <QtCore/QByteArray>
#include <cstdint>

namespace rtusim {
namespace encapsulated {

// Bytes 0..20 (length, requesterId, direction, origin, station, kind,
// address, length, rmwStep, reserved; big-endian), then a write's value
// bytes, then the checksum.
constexpr int headerSize = 21;
constexpr int minFrameSize = headerSize + 1;

struct Request {
    uint8_t requesterId = 0;
    uint8_t direction = 0;  // 0 read, 1 write
    uint8_t origin = 0;
    uint8_t station = 0;
    uint16_t kind = 0;
    uint32_t address = 0;
    uint16_t length = 0;
    uint32_t rmwStep = 0;
    uint32_t reserved = 0;
    QByteArray data;  // value bytes of a write
};

// Low 8 bits of the sum of the bytes.
uint8_t sum8(const uint8_t* bytes, int count);

// Size of the complete, well-formed frame at the start of buffer (length
// byte = low 8 bits of the size, checksum right), or 0 when there is none.
int completeFrameLength(const QByteArray& buffer);

// Fields of a frame that completeFrameLength accepted.
Request parseFrame(const QByteArray& frame);

// The plain request (CRC included) for modbus_reply, or, when exceptionCode
// is set, a request whose station and function code the refusal carries.
struct PlainRequest {
    QByteArray frame;
    int exceptionCode = 0;
};

// memory is the addressed station's, read for a bit write into a holding register.
PlainRequest toPlainRequest(const Request& request, const modbus_mapping_t& memory);

}  // namespace encapsulated
}  // namespace rtusim

#endif
