#include <utility>

#include "encoding/encoding.h"

namespace rtu {
namespace {

// The frames of a read that the wire can carry, one per part, as one request.
void buildRead(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    std::vector<WirePart> parts;
    if (!readPartsOf(var, parts)) return;
    for (const WirePart& part : parts) {
        const int32_t dataBytes = part.request.replyDataBytes();
        appendFrame(pending, part.request.frame(), dataBytes + kReadReplyOverhead,
                    kReadReplyDataOffset, dataBytes, part.var);
    }
    startRequest(info, int32_t(parts.size()));
}

}  // namespace

void buildReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    if (var.kind == KindCoil || var.kind == KindDiscreteInput)
        buildBitReadRequest(var, pending, info);
    else if (var.kind >= KindInputRegBit && var.kind <= KindHoldingRegPair)
        buildRegisterReadRequest(var, pending, info);
}

void buildBitReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    buildRead(var, pending, info);
}

void buildRegisterReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    buildRead(var, pending, info);
}

}  // namespace rtu
