// Modbus TCP frames: the MBAP header and the PDU of the checked wire request.
#include <utility>

#include "encoding/encoding.h"

namespace rtu {
namespace {

// What the RTU frame holds before its CRC starts here in a Modbus TCP frame.
constexpr int kUnitAt = kMbapLength - 1;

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

}  // namespace rtu
