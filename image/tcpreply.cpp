// Modbus TCP replies judged against the frame they answer.
#include <cstring>

#include "encoding/encoding.h"
#include "image/image.h"

namespace rtu {
namespace {

constexpr int kUnitAt = kMbapLength - 1;
constexpr int kFunctionAt = kMbapLength;

// An MBAP header whose length field counts exactly the bytes after it.
bool framed(const uint8_t* b, int32_t length) {
    return length >= kMbapLength + 1 && b[2] == 0 && b[3] == 0 &&
           (b[kMbapLengthField] << 8 | b[kMbapLengthField + 1]) == length - kUnitAt;
}

// The reply's header is the answer to this try of the head frame: the same
// transaction and unit, protocol 0, its length field right.
bool answersHead(const uint8_t* b, int32_t length, const ComFrame& head) {
    if (head.bytes.size() < kFunctionAt + 1 || !framed(b, length)) return false;
    const auto* h = reinterpret_cast<const uint8_t*>(head.bytes.constData());
    return b[0] == h[0] && b[1] == h[1] && b[kUnitAt] == h[kUnitAt];
}

const uint8_t* bytesOf(const QByteArray& reply, int32_t length) {
    if (length < kMbapLength + 1 || length > reply.size()) return nullptr;
    return reinterpret_cast<const uint8_t*>(reply.constData());
}

}  // namespace

int32_t tcpReplyTransaction(const QByteArray& reply, int32_t length) {
    const uint8_t* b = bytesOf(reply, length);
    if (b == nullptr || !framed(b, length)) return -1;
    return b[0] << 8 | b[1];
}

int validateTcpReply(const QByteArray& reply, int32_t length, const ComFrame& head) {
    const uint8_t* b = bytesOf(reply, length);
    if (b == nullptr || !answersHead(b, length, head)) return ReplyBad;
    const auto* h = reinterpret_cast<const uint8_t*>(head.bytes.constData());
    if (head.var.direction == kDirectionRead) {
        // The function sent, and as many bytes as were asked for.
        if (b[kFunctionAt] != h[kFunctionAt] || length < kTcpReadReplyOverhead ||
            b[kFunctionAt + 1] != head.dataLength ||
            length - kTcpReadReplyOverhead != head.dataLength)
            return ReplyBad;
        return ReplyToRead;
    }
    if (head.var.direction == kDirectionWrite) {
        // The echo: unit, function, address and value or quantity.
        if (length != kTcpWriteEchoLength || head.bytes.size() < kTcpWriteEchoLength ||
            std::memcmp(b + kUnitAt, h + kUnitAt, kTcpWriteEchoLength - kUnitAt) != 0)
            return ReplyBad;
        return ReplyToWrite;
    }
    return ReplyBad;
}

int tcpExceptionCodeOf(const QByteArray& reply, int32_t length, const ComFrame& head) {
    if (length != kTcpExceptionReplyLength) return -1;
    const uint8_t* b = bytesOf(reply, length);
    if (b == nullptr || !answersHead(b, length, head)) return -1;
    const uint8_t function = uint8_t(head.bytes.at(kFunctionAt));
    if (b[kFunctionAt] != uint8_t(function | kExceptionFlag)) return -1;
    return b[kFunctionAt + 1];
}

uint16_t tcpLastRegister(const QByteArray& reply, int32_t length) {
    const uint8_t* b = bytesOf(reply, length);
    if (b == nullptr || length < kTcpReadReplyOverhead + 2) return 0;
    const int32_t values = length - kTcpReadReplyOverhead;
    const int32_t at = kTcpReadReplyDataOffset + (values / 2 - 1) * 2;
    return uint16_t(b[at] << 8 | b[at + 1]);
}

}  // namespace rtu
