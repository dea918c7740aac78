// The numbers of the wire, named once: Modbus function codes, quantity
// limits and exception codes, the encapsulated framing, and the values of
// the request record's fields that say how a request goes out. Reached
// through encoding/encoding.h.
#ifndef RTUMASTER_MODBUS_H
#define RTUMASTER_MODBUS_H

#include <cstdint>

namespace rtu {

// Function codes.
constexpr uint8_t kFcReadCoils = 0x01;
constexpr uint8_t kFcReadDiscreteInputs = 0x02;
constexpr uint8_t kFcReadHoldingRegisters = 0x03;
constexpr uint8_t kFcReadInputRegisters = 0x04;
constexpr uint8_t kFcWriteSingleCoil = 0x05;
constexpr uint8_t kFcWriteSingleRegister = 0x06;
constexpr uint8_t kFcWriteMultipleCoils = 0x0F;
constexpr uint8_t kFcWriteMultipleRegisters = 0x10;
// The device requests of commissioning: who is there and what it is.
constexpr uint8_t kFcDiagnostics = 0x08;
constexpr uint8_t kFcReportServerId = 0x11;
constexpr uint8_t kFcEncapsulatedInterface = 0x2B;
// FC 8 sub-function: the slave sends the request's data back.
constexpr uint16_t kDiagReturnQueryData = 0x0000;
// FC 43 MEI type: read device identification, with its read codes (basic,
// regular, extended objects from an object on; one object) and the
// moreFollows value that asks for another request.
constexpr uint8_t kMeiReadDeviceId = 0x0E;
constexpr uint8_t kDeviceIdBasic = 1;
constexpr uint8_t kDeviceIdOneObject = 4;
constexpr uint8_t kDeviceIdMoreFollows = 0xFF;
// The data an FC 8 echo carries: whole words that fit one RTU frame of 256
// bytes with station, function, sub-function and CRC.
constexpr int32_t kMaxEchoWords = 125;
// Set in the function code of an exception reply.
constexpr uint8_t kExceptionFlag = 0x80;

// Quantities one request may carry. A longer request goes out as several
// frames, and the planners plan no longer blocks than these.
constexpr int32_t kMaxReadBits = 2000;  // FC 1, FC 2
constexpr int32_t kMaxReadBitBytes = kMaxReadBits / 8;
constexpr int32_t kMaxReadRegisters = 125;   // FC 3, FC 4
constexpr int32_t kMaxWriteCoils = 1968;     // FC 15
constexpr int32_t kMaxWriteRegisters = 123;  // FC 16
// A 32-bit pair is never cut, so pair frames carry one register less.
constexpr int32_t kMaxReadPairRegisters = 124;
constexpr int32_t kMaxWritePairRegisters = 122;
// No Modbus memory holds more items: every address is 0..65535.
constexpr int64_t kMaxRegisters = 65536;
constexpr int64_t kWireItems = 65536;
constexpr int32_t kMaxWireAddress = 65535;
// Kinds 2 and 3 address the bits of registers as register x 16 + bit.
constexpr int32_t kBitsPerRegister = 16;

// Exception codes the driver tells apart.
constexpr int kExceptionIllegalDataAddress = 2;
constexpr int kExceptionAcknowledge = 5;  // accepted, the result comes later
constexpr int kExceptionBusy = 6;         // slave device busy

// The station a write goes to every slave at, unanswered.
constexpr int32_t kBroadcastStation = 0;
// FC 5 value of a coil switched on (0x0000 switches it off).
constexpr uint8_t kCoilOnHigh = 0xFF;

// Frame sizes: a request of station, function, address and quantity (or
// value); a read reply's bytes besides its data (station, function, byte
// count, CRC); a write's echo; an exception reply (station, function | 0x80,
// code, CRC).
constexpr int kCrcLength = 2;
constexpr int kRequestLength = 6 + kCrcLength;
constexpr int kReadReplyOverhead = 3 + kCrcLength;
constexpr int kReadReplyDataOffset = 3;
constexpr int kWriteEchoLength = 6 + kCrcLength;
constexpr int kExceptionReplyLength = 3 + kCrcLength;

// The write step of a holding-register bit write is queued with these value
// bytes; the read step's reply replaces them before it is sent.
constexpr uint8_t kBitWritePlaceholder = 0x30;

// Encapsulated framing: 21 header bytes (length, the request's fields) and a
// check sum byte; a read is exactly that long.
constexpr int kEncapsulatedHeaderFields = 21;
constexpr int kEncapsulatedHeaderLength = kEncapsulatedHeaderFields + 1;
// An encapsulated write is answered with a gateway reply of this length.
constexpr int kEncapsulatedWriteReplyLength = 8;

// Modbus TCP framing: the MBAP header (transaction identifier, protocol
// identifier 0, the length of what follows it, unit identifier) and the PDU,
// no check sum. The unit identifier is the request's station.
constexpr int kMbapLength = 7;
constexpr int kMbapLengthField = 4;                     // the length counts the unit and the PDU
constexpr int kTcpReadReplyOverhead = kMbapLength + 2;  // function, byte count
constexpr int kTcpReadReplyDataOffset = kMbapLength + 2;
constexpr int kTcpWriteEchoLength = kMbapLength + 5;
constexpr int kTcpExceptionReplyLength = kMbapLength + 2;

// PlcVar::direction.
constexpr int32_t kDirectionRead = 0;
constexpr int32_t kDirectionWrite = 1;
// PlcVar::rmwStep of the read step of a holding-register bit write (0 on
// every other request).
constexpr int32_t kRmwReadStep = -1;

}  // namespace rtu

#endif
