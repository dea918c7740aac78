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
constexpr int64_t kMaxWriteTotalCoils = 65536;
// FC 16 of one register: header, quantity, byte count, two value bytes, CRC.
constexpr int kFc16OneRegisterLength = 7 + 2 + kCrcLength;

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

// One FC 15 frame of `var.length` coils (at most what one frame may carry),
// one data byte per coil, 1 meaning on.
void buildMultipleCoils(const PlcVar& var, QList<ComFrame>& pending) {
    const int32_t coils = std::clamp(var.length, 0, kMaxWriteCoils);
    const int32_t byteCount = (coils + 7) / 8;
    const int body = 7 + byteCount;
    QByteArray bytes(body + kCrcLength, '\0');
    char* b = bytes.data();
    putHeader(b, var.station, kFcWriteMultipleCoils, var.address);
    b[4] = static_cast<char>((coils >> 8) & 0xFF);
    b[5] = static_cast<char>(coils & 0xFF);
    b[6] = static_cast<char>(byteCount);
    for (int32_t i = 0; i < coils; ++i)
        if (dataByte(var.data, i) == 1)
            b[7 + i / 8] = char(uint8_t(b[7 + i / 8]) | (1u << (i % 8)));
    sealWithCrc(bytes, body);
    appendWriteFrame(var, std::move(bytes), pending);
}

// One FC 16 frame; `var.length` is at most what one frame may carry.
// `pairs`: the values are 32-bit pairs (kind 7), high half first.
void buildMultipleRegisters(const PlcVar& var, QList<ComFrame>& pending, bool pairs) {
    const int32_t registers = std::clamp(var.length, 0, kMaxWriteRegisters);
    const int body = 7 + 2 * registers;
    QByteArray bytes(body + 2, '\0');
    char* b = bytes.data();
    putHeader(b, var.station, kFcWriteMultipleRegisters, var.address);
    b[4] = static_cast<char>((var.length >> 8) & 0xFF);
    b[5] = static_cast<char>(var.length & 0xFF);
    b[6] = static_cast<char>((uint32_t(var.length) * 2u) & 0xFF);
    if (pairs) {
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

void buildWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info,
                       const WriteFunctions& functions) {
    switch (var.kind) {
        case KindCoil:
            buildCoilWriteRequest(var, pending, info, functions);
            break;
        case KindHoldingRegBit:
            buildRegisterBitWriteRequest(var, pending, info, functions);
            break;
        case KindHoldingReg:
        case KindHoldingRegPair:
            buildRegisterWriteRequest(var, pending, info, functions);
            break;
        default:
            break;
    }
}

void buildCoilWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info,
                           const WriteFunctions& functions) {
    if (functions.multipleCoils && var.length > 1) {
        // Frames of at most kMaxWriteCoils coils in address order, one request.
        const int64_t total = std::min<int64_t>(var.length, kMaxWriteTotalCoils);
        int32_t frames = 0;
        for (int64_t first = 0; first < total; first += kMaxWriteCoils, ++frames) {
            PlcVar part = var;
            part.address = wrap32(int64_t(var.address) + first);
            part.length = int32_t(std::min<int64_t>(kMaxWriteCoils, total - first));
            part.data = var.data.mid(int(std::min<int64_t>(first, var.data.size())), part.length);
            buildMultipleCoils(part, pending);
        }
        startRequest(info, frames);
        return;
    }
    QByteArray bytes(kRequestLength, '\0');  // CRC included: sealing does not reallocate
    putHeader(bytes.data(), var.station, kFcWriteSingleCoil, var.address);
    bytes[4] = (!var.data.isEmpty() && var.data.at(0) == 1) ? char(kCoilOnHigh) : char(0x00);
    bytes[5] = 0;
    sealWithCrc(bytes, 6);
    appendWriteFrame(var, std::move(bytes), pending);
    startRequest(info, 1);
}

void buildRegisterWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info,
                               const WriteFunctions& functions) {
    const int32_t limit =
        var.kind == KindHoldingRegPair ? kMaxWritePairRegisters : kMaxWriteRegisters;
    if (var.length <= limit) {
        if (var.length != 1)
            buildMultipleRegisters(var, pending, var.kind == KindHoldingRegPair);
        else if (functions.oneRegisterAsFc16(var))
            buildMultipleRegisters(var, pending, false);  // the value FC 6 would carry
        else
            buildSingleRegister(var, pending);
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
        buildMultipleRegisters(part, pending, var.kind == KindHoldingRegPair);
    }
    startRequest(info, frames);
}

void buildRegisterBitWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info,
                                  const WriteFunctions& functions) {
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
    PlcVar writeVar = var;
    writeVar.direction = kDirectionWrite;
    writeVar.rmwStep = 0;
    if (functions.oneRegisterAsFc16(var)) {
        // FC 16 of the one register, value bytes at 7 and 8.
        QByteArray bytes(kFc16OneRegisterLength, '\0');
        char* b = bytes.data();
        putHeader(b, var.station, kFcWriteMultipleRegisters, reg);
        b[5] = 1;
        b[6] = 2;
        b[7] = char(kBitWritePlaceholder);
        b[8] = char(kBitWritePlaceholder);
        sealWithCrc(bytes, kFc16OneRegisterLength - kCrcLength);
        appendWriteFrame(writeVar, std::move(bytes), pending);
    } else {
        QByteArray bytes(kRequestLength, '\0');  // CRC included: sealing does not reallocate
        putHeader(bytes.data(), var.station, kFcWriteSingleRegister, reg);
        bytes[4] = char(kBitWritePlaceholder);
        bytes[5] = char(kBitWritePlaceholder);
        sealWithCrc(bytes, 6);
        appendWriteFrame(writeVar, std::move(bytes), pending);
    }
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
    if (uint8_t(write.bytes.at(1)) == kFcWriteMultipleRegisters) {
        if (write.bytes.size() < kFc16OneRegisterLength) return;
        write.bytes[7] = char(value >> 8);
        write.bytes[8] = char(value & 0xFF);
        sealWithCrc(write.bytes, kFc16OneRegisterLength - kCrcLength);
        return;
    }
    write.bytes[4] = char(value >> 8);
    write.bytes[5] = char(value & 0xFF);
    sealWithCrc(write.bytes, 6);
}

}  // namespace rtu
