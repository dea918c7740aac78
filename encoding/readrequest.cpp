#include <algorithm>
#include <utility>

#include "encoding/encoding.h"

namespace rtu {
namespace {

const uint8_t bitReadFunctionCodes[2] = {kFcReadCoils, kFcReadDiscreteInputs};
// Kinds 2..7: input, holding, input, holding, input, holding registers.
const uint8_t registerReadFunctionCodes[6] = {kFcReadInputRegisters, kFcReadHoldingRegisters,
                                              kFcReadInputRegisters, kFcReadHoldingRegisters,
                                              kFcReadInputRegisters, kFcReadHoldingRegisters};

void buildRead(const PlcVar& var, uint8_t functionCode, uint16_t quantity, int32_t dataBytes,
               QList<ComFrame>& pending, ComInfo& info) {
    // Nobody answers a read at the broadcast address.
    if ((var.station & 0xFF) == kBroadcastStation) return;
    QByteArray bytes(kRequestLength, '\0');  // room for the CRC: sealing does not reallocate
    char* b = bytes.data();
    b[0] = static_cast<char>(var.station & 0xFF);
    b[1] = static_cast<char>(functionCode);
    b[2] = static_cast<char>((var.address >> 8) & 0xFF);
    b[3] = static_cast<char>(var.address & 0xFF);
    b[4] = static_cast<char>(quantity >> 8);
    b[5] = static_cast<char>(quantity & 0xFF);
    sealWithCrc(bytes, 6);
    appendFrame(pending, std::move(bytes), wrap32(int64_t(dataBytes) + kReadReplyOverhead),
                kReadReplyDataOffset, dataBytes, var);
    startRequest(info, 1);
}

}  // namespace

void buildReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    if (var.kind == KindCoil || var.kind == KindDiscreteInput)
        buildBitReadRequest(var, pending, info);
    else if (var.kind >= KindInputRegBit && var.kind <= KindHoldingRegPair)
        buildRegisterReadRequest(var, pending, info);
}

void buildBitReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    if (isExactBitRead(var)) {
        // `length` bits from the bit at `address`, in ceil(length / 8) reply bytes.
        const int32_t bits = std::max(var.length, 0);
        buildRead(var, bitReadFunctionCodes[var.kind], static_cast<uint16_t>(bits),
                  wrap32((int64_t(bits) + 7) / 8), pending, info);
        return;
    }
    const uint16_t quantity = static_cast<uint16_t>(uint32_t(var.length) * 8u);
    buildRead(var, bitReadFunctionCodes[var.kind], quantity, var.length, pending, info);
}

void buildRegisterReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    const uint16_t quantity = static_cast<uint16_t>(var.length);
    buildRead(var, registerReadFunctionCodes[var.kind - 2], quantity,
              wrap32(int64_t(var.length) * 2), pending, info);
}

int replyFunctionCode(const PlcVar& var) {
    const int32_t kind = var.kind;
    if (var.direction == kDirectionRead) {
        if (kind == KindCoil || kind == KindDiscreteInput) return bitReadFunctionCodes[kind];
        if (kind >= KindInputRegBit && kind <= KindHoldingRegPair)
            return registerReadFunctionCodes[kind - 2];
        return -1;
    }
    switch (kind) {
        case KindCoil:
            return kFcWriteSingleCoil;
        case KindHoldingRegBit:
            return kFcWriteSingleRegister;
        case KindHoldingReg:
        case KindHoldingRegPair:
            return var.length == 1 ? kFcWriteSingleRegister : kFcWriteMultipleRegisters;
        default:
            return -1;
    }
}

}  // namespace rtu
