#include <algorithm>
#include <utility>

#include "encoding/encoding.h"

namespace rtu {
namespace {

// Value bytes that `data` does not cover go out as zero.
inline char dataByte(const QByteArray& data, int64_t i) {
    return i < data.size() ? data.at(static_cast<int>(i)) : char(0);
}

// A longer write is cut to the largest memory before it is split into frames.
constexpr int64_t kMaxWriteTotal = kMaxRegisters;

inline bool broadcast(int32_t station) {
    return (station & 0xFF) == kBroadcastStation;
}

void putHeader(char* b, int32_t station, uint8_t functionCode, int32_t address) {
    b[0] = static_cast<char>(station & 0xFF);
    b[1] = static_cast<char>(functionCode);
    b[2] = static_cast<char>((address >> 8) & 0xFF);
    b[3] = static_cast<char>(address & 0xFF);
}

void appendWriteFrame(const PlcVar& var, QByteArray&& bytes, QList<ComFrame>& pending) {
    // Slaves carry out a broadcast without answering it.
    appendFrame(pending, std::move(bytes), broadcast(var.station) ? 0 : kWriteEchoLength, 0, 0,
                var);
}

void buildSingleRegister(const PlcVar& var, QList<ComFrame>& pending) {
    QByteArray bytes(kRequestLength, '\0');  // CRC included: sealing does not reallocate
    putHeader(bytes.data(), var.station, kFcWriteSingleRegister, var.address);
    bytes[4] = dataByte(var.data, 1);
    bytes[5] = dataByte(var.data, 0);
    sealWithCrc(bytes, 6);
    appendWriteFrame(var, std::move(bytes), pending);
}

// One FC 16 frame; `var.length` is at most what one frame may carry.
void buildMultipleRegisters(const PlcVar& var, QList<ComFrame>& pending) {
    const int32_t registers = std::clamp(var.length, 0, kMaxWriteRegisters);
    const int body = 7 + 2 * registers;
    QByteArray bytes(body + 2, '\0');
    char* b = bytes.data();
    putHeader(b, var.station, kFcWriteMultipleRegisters, var.address);
    b[4] = static_cast<char>((var.length >> 8) & 0xFF);
    b[5] = static_cast<char>(var.length & 0xFF);
    b[6] = static_cast<char>((uint32_t(var.length) * 2u) & 0xFF);
    if (var.kind == KindHoldingRegPair) {
        // 32-bit values most significant byte first: the first register of
        // a pair carries the high half.
        for (int32_t k = 0; k < registers / 2; ++k) {
            if (var.data.size() < 4 * k + 4) break;
            for (int j = 0; j < 4; ++j) b[7 + 4 * k + j] = var.data.at(4 * k + 3 - j);
        }
    } else {
        for (int32_t k = 0; k < registers; ++k) {
            if (var.data.size() < 2 * k + 2) break;
            b[7 + 2 * k] = var.data.at(2 * k + 1);
            b[8 + 2 * k] = var.data.at(2 * k);
        }
    }
    sealWithCrc(bytes, body);
    appendWriteFrame(var, std::move(bytes), pending);
}

}  // namespace

void buildWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    switch (var.kind) {
        case KindCoil:
            buildCoilWriteRequest(var, pending, info);
            break;
        case KindHoldingRegBit:
            buildRegisterBitWriteRequest(var, pending, info);
            break;
        case KindHoldingReg:
        case KindHoldingRegPair:
            buildRegisterWriteRequest(var, pending, info);
            break;
        default:
            break;
    }
}

void buildCoilWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    QByteArray bytes(kRequestLength, '\0');  // CRC included: sealing does not reallocate
    putHeader(bytes.data(), var.station, kFcWriteSingleCoil, var.address);
    bytes[4] = (!var.data.isEmpty() && var.data.at(0) == 1) ? char(kCoilOnHigh) : char(0x00);
    bytes[5] = 0;
    sealWithCrc(bytes, 6);
    appendWriteFrame(var, std::move(bytes), pending);
    startRequest(info, 1);
}

void buildRegisterWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    const int32_t limit =
        var.kind == KindHoldingRegPair ? kMaxWritePairRegisters : kMaxWriteRegisters;
    if (var.length <= limit) {
        if (var.length == 1)
            buildSingleRegister(var, pending);
        else
            buildMultipleRegisters(var, pending);
        startRequest(info, 1);
        return;
    }
    // Slaves refuse an FC 16 frame of more registers (exception 3): one
    // frame per `limit` registers, each carrying its part of the values.
    const int64_t total = std::min<int64_t>(var.length, kMaxWriteTotal);
    int32_t frames = 0;
    for (int64_t first = 0; first < total; first += limit, ++frames) {
        PlcVar part = var;
        part.address = wrap32(int64_t(var.address) + first);
        part.length = int32_t(std::min<int64_t>(limit, total - first));
        part.data =
            var.data.mid(int(std::min<int64_t>(2 * first, var.data.size())), 2 * part.length);
        buildMultipleRegisters(part, pending);
    }
    startRequest(info, frames);
}

void buildRegisterBitWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    if (broadcast(var.station)) return;  // a broadcast cannot be read back
    const int32_t reg = var.address / 16;

    QByteArray read(kRequestLength, '\0');
    putHeader(read.data(), var.station, kFcReadHoldingRegisters, reg);
    read[4] = 0x00;
    read[5] = 0x01;
    sealWithCrc(read, 6);
    PlcVar readVar = var;
    readVar.direction = kDirectionRead;
    readVar.address = reg;
    readVar.rmwStep = kRmwReadStep;
    // One register is asked for, whatever the write's length.
    appendFrame(pending, std::move(read), kReadReplyOverhead + 2, kReadReplyDataOffset, 2, readVar);

    // The value bytes are filled in from the read step's reply.
    QByteArray bytes(kRequestLength, '\0');  // CRC included: sealing does not reallocate
    putHeader(bytes.data(), var.station, kFcWriteSingleRegister, reg);
    bytes[4] = char(kBitWritePlaceholder);
    bytes[5] = char(kBitWritePlaceholder);
    sealWithCrc(bytes, 6);
    PlcVar writeVar = var;
    writeVar.direction = kDirectionWrite;
    writeVar.rmwStep = 0;
    appendWriteFrame(writeVar, std::move(bytes), pending);
    startRequest(info, 2);
}

void completeRegisterBitWrite(ComFrame& write, uint16_t registerValue) {
    if (write.bytes.size() < kRequestLength) return;
    uint16_t value = registerValue;
    const PlcVar& var = write.var;
    if (!var.data.isEmpty()) {
        const uint16_t mask = uint16_t(1u << (var.address & 15));
        if (var.data.at(0) == 1)
            value |= mask;
        else if (var.data.at(0) == 0)
            value &= uint16_t(~mask);
    }
    write.bytes[4] = char(value >> 8);
    write.bytes[5] = char(value & 0xFF);
    sealWithCrc(write.bytes, 6);
}

}  // namespace rtu
