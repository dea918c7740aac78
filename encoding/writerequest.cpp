/*
 * Turns a write record into request frames, and later fills the register value into a bit write's
 * frame. The public builders differ only in the kinds they let through; all share one builder,
 * which appends to the caller's list and then starts the request. A part may be a read that
 * fetches a register first; completeRegisterBitWrite then puts the merged value into the write
 * frame.
 */
#include <utility>

#include "encoding/encoding.h"

namespace rtu {
namespace {

// The frames of a write that the wire can carry, one per part, as one
// request. Slaves carry out a broadcast without answering it.
void buildWrite(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info,
                const WriteFunctions& functions = WriteFunctions()) {
    std::vector<WirePart> parts;
    // A refused write returns before the pending list or the port record is touched.
    if (!writePartsOf(var, parts, functions)) return;
    for (const WirePart& part : parts) {
        const WireRequest& r = part.request;
        if (r.isRead()) {
            const int32_t dataBytes = r.replyDataBytes();
            appendFrame(pending, r.frame(), dataBytes + kReadReplyOverhead, kReadReplyDataOffset,
                        dataBytes, part.var);
        } else {
            // Offset and data size 0: an echo holds no values to store.
            appendFrame(pending, r.frame(), r.broadcast() ? 0 : kWriteEchoLength, 0, 0, part.var);
        }
    }
    startRequest(info, int32_t(parts.size()));
}

}  // namespace

void buildWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    buildWrite(var, pending, info);
}

void buildWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info,
                       const WriteFunctions& functions) {
    buildWrite(var, pending, info, functions);
}

void buildCoilWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    // Any other kind adds no frame and starts no request.
    if (var.kind == KindCoil) buildWrite(var, pending, info);
}

void buildRegisterWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    if (var.kind == KindHoldingReg || var.kind == KindHoldingRegPair)
        buildWrite(var, pending, info);
}

void buildRegisterBitWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    if (var.kind == KindHoldingRegBit) buildWrite(var, pending, info);
}

uint16_t bitWriteValue(const PlcVar& var, uint16_t registerValue) {
    uint16_t value = registerValue;
    if (!var.data.isEmpty()) {
        // The low four address bits pick the bit: address 35 gives mask 0x0008, so setting it
        // turns 0x0100 into 0x0108. A first byte other than 0 or 1 leaves the value unchanged.
        const uint16_t mask = uint16_t(1u << (var.address & 15));
        if (var.data.at(0) == 1)
            value |= mask;
        else if (var.data.at(0) == 0)
            value &= uint16_t(~mask);
    }
    return value;
}

void completeRegisterBitWrite(ComFrame& write, uint16_t registerValue) {
    if (write.bytes.size() < kRequestLength) return;
    const uint16_t value = bitWriteValue(write.var, registerValue);
    if (uint8_t(write.bytes.at(1)) == kFcWriteMultipleRegisters) {
        // FC 16 of one register: its value follows quantity and byte count.
        constexpr int body = 7 + 2;
        // This form is longer than the minimum checked above, so bytes 7 and 8 need their own
        // check.
        if (write.bytes.size() < body + kCrcLength) return;
        write.bytes[7] = char(value >> 8);
        write.bytes[8] = char(value & 0xFF);
        sealWithCrc(write.bytes, body);
        return;
    }
    write.bytes[4] = char(value >> 8);
    write.bytes[5] = char(value & 0xFF);
    // The CRC covers the value bytes, so it must be computed again after they change.
    sealWithCrc(write.bytes, 6);
}

}  // namespace rtu
