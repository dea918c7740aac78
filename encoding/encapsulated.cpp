#include "encoding/encoding.h"

#include <utility>

namespace rtu {
namespace {

constexpr int kHeaderSize = 21;

void putBigEndian(char* b, uint32_t v, int width) {
    for (int i = 0; i < width; ++i) b[i] = static_cast<char>((v >> (8 * (width - 1 - i))) & 0xFF);
}

QByteArray header(const PlcVar& var) {
    QByteArray h(kHeaderSize, '\0');
    char* b = h.data();
    b[1] = static_cast<char>(var.requesterId & 0xFF);
    b[2] = static_cast<char>(var.direction & 0xFF);
    b[3] = static_cast<char>(var.origin & 0xFF);
    b[4] = static_cast<char>(var.station & 0xFF);
    putBigEndian(b + 5, uint32_t(var.kind), 2);
    putBigEndian(b + 7, uint32_t(var.address), 4);
    putBigEndian(b + 11, uint32_t(var.length), 2);
    putBigEndian(b + 13, uint32_t(var.rmwStep), 4);
    putBigEndian(b + 17, uint32_t(var.reserved52), 4);
    return h;
}

void appendChecksum(QByteArray& frame, int count) {
    const int sum =
        sum8(reinterpret_cast<const uint8_t*>(frame.constData()), static_cast<uint16_t>(count));
    frame.append(static_cast<char>(sum & 0xFF));
}

}  // namespace

void buildEncapsulatedReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    ComFrame frame;
    frame.bytes = header(var);
    frame.bytes[0] = 22;
    appendChecksum(frame.bytes, kHeaderSize);
    frame.sendLength = 22;
    // Only kinds 0 and 1 (taken unsigned) have byte-sized data.
    const bool bits = uint32_t(var.kind) <= KindDiscreteInput;
    frame.dataLength = bits ? var.length : wrap32(int64_t(var.length) * 2);
    frame.replyLength = wrap32(int64_t(frame.dataLength) + 5);
    frame.dataOffset = 3;
    frame.var = var;
    appendPendingFrame(pending, std::move(frame));
    info.framesAnswered = 0;
    info.framesExpected = 1;
}

void buildEncapsulatedWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info) {
    ComFrame frame;
    frame.bytes = header(var);
    frame.bytes.append(var.data);
    const int m = frame.bytes.size();
    frame.bytes[0] = static_cast<char>((m + 1) & 0xFF);
    appendChecksum(frame.bytes, m);
    frame.sendLength = m + 1;
    frame.replyLength = 8;
    frame.dataOffset = 0;
    frame.dataLength = 0;
    frame.var = var;
    appendPendingFrame(pending, std::move(frame));
    info.framesAnswered = 0;
    info.framesExpected = 1;
}

}  // namespace rtu
