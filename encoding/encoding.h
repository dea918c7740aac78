// Request encoding: Modbus RTU read and write requests, encapsulated frames
// and the two check sums. Every builder appends its frames to the pending
// queue it is given and records in the port record how many replies make up
// the request.
#ifndef RTUMASTER_ENCODING_H
#define RTUMASTER_ENCODING_H

#include "encoding/modbus.h"
#include "rtumaster.h"

namespace rtu {

// CRC-16/MODBUS (poly 0xA001 reflected, init 0xFFFF, no final xor); sent low byte first.
uint16_t crc16Modbus(const uint8_t* bytes, uint16_t count);
// Additive check sum of the encapsulated framing.
int sum8(const uint8_t* bytes, uint16_t count);

// Appends the CRC of the first `count` bytes of `frame` at `count`, low byte first.
void sealWithCrc(QByteArray& frame, int count);

void appendPendingFrame(QList<ComFrame>& pending, const ComFrame& frame);
// The same without copying the frame's bytes and record (no reference counting).
void appendPendingFrame(QList<ComFrame>& pending, ComFrame&& frame);

// The common tail of every builder: a frame of `bytes` (sent whole) for
// `var`, expecting `replyLength` bytes with `dataLength` data bytes from
// `dataOffset`, at the end of `pending`.
void appendFrame(QList<ComFrame>& pending, QByteArray&& bytes, int32_t replyLength,
                 int32_t dataOffset, int32_t dataLength, const PlcVar& var);
// A new request of `frames` frames goes out: none answered yet.
inline void startRequest(ComInfo& info, int32_t frames) {
    info.framesAnswered = 0;
    info.framesExpected = frames;
}

// A read of coils or discrete inputs whose length counts bits from the bit
// at its address (ReadExactBits), rather than bytes of 8 bits.
inline bool isExactBitRead(const PlcVar& var) {
    return (var.kind == KindCoil || var.kind == KindDiscreteInput) &&
           var.direction == kDirectionRead && (var.reserved52 & ReadExactBits) != 0;
}

// Modbus RTU reads (FC 1, 2, 3, 4). Kinds outside 0..7 append nothing, and
// so does a read at station 0: no slave answers a broadcast.
void buildReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);
void buildBitReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);
void buildRegisterReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);

// Function code of a slave's normal reply to the request `var` describes,
// or -1 for a kind that has none.
int replyFunctionCode(const PlcVar& var);

// Modbus RTU writes (FC 5, 6, 16 and the FC 3 + FC 6 pair for a holding
// register bit). Kinds that cannot be written append nothing; the caller does
// the write-through into the image. A write of more registers than one FC 16
// frame may carry goes out as several FC 16 frames in address order, one
// request. A write to station 0 (broadcast) expects no reply: replyLength 0.
//
// The host's choices of write functions (PlanOptions): several coils in FC 15
// frames of at most 1968 coils, one request; one register (also the write
// step of a register bit) as FC 16 always (1) or when the write is marked
// WriteAsFc16 (2). Without them: FC 5 per coil, FC 6 per register.
struct WriteFunctions {
    bool multipleCoils = false;
    int32_t singleRegisterFc16 = 0;
    bool oneRegisterAsFc16(const PlcVar& var) const {
        return singleRegisterFc16 == 1 ||
               (singleRegisterFc16 == 2 && (var.reserved52 & WriteAsFc16) != 0);
    }
};
void buildWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info,
                       const WriteFunctions& functions);
inline void buildWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    buildWriteRequest(var, pending, info, WriteFunctions());
}
void buildCoilWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info,
                           const WriteFunctions& functions = WriteFunctions());
void buildRegisterWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info,
                               const WriteFunctions& functions = WriteFunctions());
void buildRegisterBitWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info,
                                  const WriteFunctions& functions = WriteFunctions());
// Completes the write step of a holding-register bit write from the value of
// the register its read step returned: the bit the step's var names is set
// (value byte 1) or cleared (0), any other value byte or none writes the
// register back unchanged; the frame is sealed anew.
void completeRegisterBitWrite(ComFrame& write, uint16_t registerValue);

// Encapsulated framing: every kind is encoded, one frame per request.
void buildEncapsulatedReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);
void buildEncapsulatedWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);

// Arithmetic of the frame bookkeeping in 32-bit two's complement, as the
// host sees it, without signed overflow in the driver.
inline int32_t wrap32(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

}  // namespace rtu

#endif
