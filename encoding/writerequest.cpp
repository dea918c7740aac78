#include <utility>

#include "encoding/encoding.h"

namespace rtu {
namespace {

// The frames of a write that the wire can carry, one per part, as one
// request. Slaves carry out a broadcast without answering it.
void buildWrite(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    std::vector<WirePart> parts;
    if (!writePartsOf(var, parts)) return;
    for (const WirePart& part : parts) {
        const WireRequest& r = part.request;
        if (r.isRead()) {
            const int32_t dataBytes = r.replyDataBytes();
            appendFrame(pending, r.frame(), dataBytes + kReadReplyOverhead, kReadReplyDataOffset,
                        dataBytes, part.var);
        } else {
            appendFrame(pending, r.frame(), r.broadcast() ? 0 : kWriteEchoLength, 0, 0, part.var);
        }
    }
    startRequest(info, int32_t(parts.size()));
}

}  // namespace

void buildWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    buildWrite(var, pending, info);
}

void buildCoilWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    if (var.kind == KindCoil) buildWrite(var, pending, info);
}

void buildRegisterWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    if (var.kind == KindHoldingReg || var.kind == KindHoldingRegPair)
        buildWrite(var, pending, info);
}

void buildRegisterBitWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    if (var.kind == KindHoldingRegBit) buildWrite(var, pending, info);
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
