// Modbus TCP frames: the MBAP header and the PDU of the checked wire request.
#include <cstring>
#include <utility>

#include "encoding/encoding.h"

namespace rtu {
namespace {

// What the RTU frame holds before its CRC starts here in a Modbus TCP frame.
constexpr int kUnitAt = kMbapLength - 1;
constexpr int kFunctionAt = kMbapLength;

// An MBAP header whose length field counts exactly the bytes after it.
bool framed(const uint8_t* b, int32_t length) {
    return length >= kMbapLength + 1 && b[2] == 0 && b[3] == 0 &&
           (b[kMbapLengthField] << 8 | b[kMbapLengthField + 1]) == length - kUnitAt;
}

void appendTcpParts(const std::vector<WirePart>& parts, QList<ComFrame>& pending, ComInfo& info) {
    for (const WirePart& part : parts) {
        const WireRequest& r = part.request;
        if (r.isRead()) {
            const int32_t dataBytes = r.replyDataBytes();
            appendFrame(pending, r.tcpFrame(0), dataBytes + kTcpReadReplyOverhead,
                        kTcpReadReplyDataOffset, dataBytes, part.var);
        } else {
            appendFrame(pending, r.tcpFrame(0), r.broadcast() ? 0 : kTcpWriteEchoLength, 0, 0,
                        part.var);
        }
    }
    startRequest(info, int32_t(parts.size()));
}

}  // namespace

void buildTcpReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    std::vector<WirePart> parts;
    if (readPartsOf(var, parts)) appendTcpParts(parts, pending, info);
}

void buildTcpWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info,
                          const WriteFunctions& functions) {
    std::vector<WirePart> parts;
    if (writePartsOf(var, parts, functions)) appendTcpParts(parts, pending, info);
}

uint16_t transactionOf(const QByteArray& frame) {
    if (frame.size() < 2) return 0;
    return uint16_t(uint8_t(frame.at(0)) << 8 | uint8_t(frame.at(1)));
}

void stampTransaction(QByteArray& frame, uint16_t transaction) {
    if (frame.size() < 2) return;
    frame[0] = char(transaction >> 8);
    frame[1] = char(transaction & 0xFF);
}

void completeTcpRegisterBitWrite(ComFrame& write, uint16_t registerValue) {
    QByteArray& b = write.bytes;
    if (b.size() < kUnitAt + 6) return;
    const uint16_t value = bitWriteValue(write.var, registerValue);
    // FC 6 carries the value after the address, FC 16 of one register after
    // quantity and byte count.
    const int at =
        uint8_t(b.at(kUnitAt + 1)) == kFcWriteMultipleRegisters ? kUnitAt + 7 : kUnitAt + 4;
    if (b.size() < at + 2) return;
    b[at] = char(value >> 8);
    b[at + 1] = char(value & 0xFF);
}

bool writtenItemsOfTcp(const QByteArray& frame, PlcVar& written) {
    if (frame.size() < kUnitAt + 6) return false;
    // The RTU frame of the same request, its CRC left as zeros: only the
    // fields are read.
    QByteArray rtuFrame = frame.mid(kUnitAt);
    rtuFrame.append(QByteArray(kCrcLength, '\0'));
    return writtenItemsOf(rtuFrame, written);
}

int32_t tcpReplyTransaction(const QByteArray& reply, int32_t length) {
    if (length < kMbapLength + 1 || length > reply.size()) return -1;
    const auto* b = reinterpret_cast<const uint8_t*>(reply.constData());
    if (!framed(b, length)) return -1;
    return b[0] << 8 | b[1];
}

ReplyCheck checkTcpReply(const QByteArray& reply, int32_t length, const ComFrame& head) {
    ReplyCheck check;
    const uint8_t* b = length >= kMbapLength + 1 && length <= reply.size()
                           ? reinterpret_cast<const uint8_t*>(reply.constData())
                           : nullptr;
    const auto* h = reinterpret_cast<const uint8_t*>(head.bytes.constData());
    // The answer to this try of the head frame: the same transaction and
    // unit, protocol 0, its length field right.
    ReplyView& view = check.view;
    view.crcOk = b != nullptr && head.bytes.size() >= kFunctionAt + 1 && framed(b, length) &&
                 b[0] == h[0] && b[1] == h[1] && b[kUnitAt] == h[kUnitAt];
    if (view.crcOk) {
        view.station = b[kUnitAt];
        view.function = b[kFunctionAt];
    }
    if (length == kTcpExceptionReplyLength && view.crcOk &&
        b[kFunctionAt] == uint8_t(h[kFunctionAt] | kExceptionFlag)) {
        check.status = ReplyCheck::Exception;
        check.exceptionCode = view.exceptionCode = b[kFunctionAt + 1];
        return check;
    }
    if (head.replyLength != length && head.replyLength != -1) {
        check.status = ReplyCheck::WrongLength;
        return check;
    }
    check.status = ReplyCheck::Bad;
    if (!view.crcOk) return check;
    if (head.var.direction == kDirectionRead) {
        // The function sent, and as many bytes as were asked for.
        if (b[kFunctionAt] != h[kFunctionAt] || length < kTcpReadReplyOverhead ||
            b[kFunctionAt + 1] != head.dataLength ||
            length - kTcpReadReplyOverhead != head.dataLength)
            return check;
        view.byteCount = b[kFunctionAt + 1];
        view.values = b + kTcpReadReplyDataOffset;
        view.valueBytes = length - kTcpReadReplyOverhead;
        check.status = ReplyCheck::Good;
    } else if (head.var.direction == kDirectionWrite) {
        if (length != kTcpWriteEchoLength || head.bytes.size() < kTcpWriteEchoLength ||
            std::memcmp(b + kUnitAt, h + kUnitAt, kTcpWriteEchoLength - kUnitAt) != 0)
            return check;
        check.status = ReplyCheck::Good;
    }
    return check;
}

}  // namespace rtu
