// The checked step between a request record and the bytes on the wire.
#include <algorithm>
#include <cstring>

#include "encoding/encoding.h"

namespace rtu {
namespace {

inline bool isPairKind(int32_t kind) {
    return kind == KindInputRegPair || kind == KindHoldingRegPair;
}

// Value bytes that `data` does not cover go out as zero.
inline char dataByte(const QByteArray& data, int64_t i) {
    return i >= 0 && i < data.size() ? data.at(static_cast<int>(i)) : char(0);
}

int valueBytesOf(uint8_t function, int64_t quantity) {
    switch (function) {
        case kFcWriteSingleCoil:
        case kFcWriteSingleRegister:
            return 2;
        case kFcWriteMultipleCoils:
            return int((quantity + 7) / 8);
        case kFcWriteMultipleRegisters:
            return int(2 * quantity);
        default:
            return 0;
    }
}

bool appendPart(const PlcVar& var, int64_t station, uint8_t function, int64_t start,
                int64_t quantity, const QByteArray& values, std::vector<WirePart>& parts) {
    WirePart part;
    if (!WireRequest::make(station, function, start, quantity, values, part.request)) return false;
    part.var = var;
    parts.push_back(std::move(part));
    return true;
}

// FC 16 values of registers [first, first + count) of `var`: 16-bit values
// high byte first; a pair's high half in its first register.
QByteArray registerValues(const PlcVar& var, int64_t first, int64_t count) {
    QByteArray values(int(2 * count), '\0');
    char* v = values.data();
    const QByteArray& d = var.data;
    if (isPairKind(var.kind)) {
        // Only whole values that `data` covers are sent; the rest go out as zero.
        for (int64_t k = 0; k + 1 < count; k += 2) {
            const int64_t at = 2 * (first + k);
            if (d.size() < at + 4) break;
            for (int j = 0; j < 4; ++j) v[2 * k + j] = d.at(int(at + 3 - j));
        }
    } else {
        for (int64_t k = 0; k < count; ++k) {
            const int64_t at = 2 * (first + k);
            if (d.size() < at + 2) break;
            v[2 * k] = d.at(int(at + 1));
            v[2 * k + 1] = d.at(int(at));
        }
    }
    return values;
}

}  // namespace

uint8_t readFunctionOf(int32_t kind) {
    // Kinds 0..7: coils, discrete inputs, then input and holding registers in turn.
    static const uint8_t functions[8] = {kFcReadCoils,          kFcReadDiscreteInputs,
                                         kFcReadInputRegisters, kFcReadHoldingRegisters,
                                         kFcReadInputRegisters, kFcReadHoldingRegisters,
                                         kFcReadInputRegisters, kFcReadHoldingRegisters};
    return uint32_t(kind) <= KindHoldingRegPair ? functions[kind] : 0;
}

uint8_t writeFunctionOf(const PlcVar& var, const WriteFunctions& functions) {
    switch (var.kind) {
        case KindCoil:
            return functions.multipleCoils && var.length > 1 ? kFcWriteMultipleCoils
                                                             : kFcWriteSingleCoil;
        case KindHoldingRegBit:  // its write step; the read step is FC 3
            return functions.oneRegisterAsFc16(var) ? kFcWriteMultipleRegisters
                                                    : kFcWriteSingleRegister;
        case KindHoldingReg:
        case KindHoldingRegPair:
            return var.length == 1 && !functions.oneRegisterAsFc16(var) ? kFcWriteSingleRegister
                                                                        : kFcWriteMultipleRegisters;
        default:
            return 0;
    }
}

int32_t maxQuantityOf(uint8_t function) {
    switch (function) {
        case kFcReadCoils:
        case kFcReadDiscreteInputs:
            return kMaxReadBits;
        case kFcReadHoldingRegisters:
        case kFcReadInputRegisters:
            return kMaxReadRegisters;
        case kFcWriteSingleCoil:
        case kFcWriteSingleRegister:
            return 1;
        case kFcWriteMultipleCoils:
            return kMaxWriteCoils;
        case kFcWriteMultipleRegisters:
            return kMaxWriteRegisters;
        default:
            return 0;
    }
}

bool WireRequest::make(int64_t station, uint8_t function, int64_t start, int64_t quantity,
                       const QByteArray& values, WireRequest& out) {
    const int32_t limit = maxQuantityOf(function);
    if (limit == 0 || !stationOnWire(station)) return false;
    const bool read = function <= kFcReadInputRegisters;
    // Nobody answers a read at the broadcast address.
    if (read && station == kBroadcastStation) return false;
    if (start < 0 || quantity < 1 || quantity > limit || start + quantity > kWireItems)
        return false;
    if (values.size() != valueBytesOf(function, quantity)) return false;
    if (function == kFcWriteSingleCoil &&
        (values.at(1) != 0 || (uint8_t(values.at(0)) != 0 && uint8_t(values.at(0)) != kCoilOnHigh)))
        return false;
    out.station_ = uint8_t(station);
    out.function_ = function;
    out.start_ = uint16_t(start);
    out.quantity_ = uint16_t(quantity);
    out.values_ = values;
    return true;
}

int32_t WireRequest::replyDataBytes() const {
    switch (function_) {
        case kFcReadCoils:
        case kFcReadDiscreteInputs:
            return (quantity_ + 7) / 8;
        case kFcReadHoldingRegisters:
        case kFcReadInputRegisters:
            return 2 * quantity_;
        default:
            return 0;
    }
}

int WireRequest::bodyLength() const {
    if (isDevice()) return deviceBodyLength();
    const bool multiple =
        function_ == kFcWriteMultipleCoils || function_ == kFcWriteMultipleRegisters;
    return multiple ? 7 + values_.size() : 6;
}

void WireRequest::writeBody(char* f) const {
    if (isDevice()) {
        writeDeviceBody(f);
        return;
    }
    f[0] = char(station_);
    f[1] = char(function_);
    f[2] = char(start_ >> 8);
    f[3] = char(start_ & 0xFF);
    if (function_ == kFcWriteSingleCoil || function_ == kFcWriteSingleRegister) {
        f[4] = values_.at(0);
        f[5] = values_.at(1);
    } else {
        f[4] = char(quantity_ >> 8);
        f[5] = char(quantity_ & 0xFF);
    }
    if (function_ == kFcWriteMultipleCoils || function_ == kFcWriteMultipleRegisters) {
        f[6] = char(values_.size());
        std::copy(values_.constBegin(), values_.constEnd(), f + 7);
    }
}

QByteArray WireRequest::frame() const {
    const int body = bodyLength();
    QByteArray b(body + kCrcLength, '\0');  // room for the CRC: sealing does not reallocate
    writeBody(b.data());
    sealWithCrc(b, body);
    return b;
}

QByteArray WireRequest::tcpFrame(uint16_t transaction) const {
    const int body = bodyLength();  // unit and PDU: what the RTU frame holds before its CRC
    QByteArray b(kMbapLength - 1 + body, '\0');
    char* f = b.data();
    f[0] = char(transaction >> 8);
    f[1] = char(transaction & 0xFF);
    f[4] = char(body >> 8);
    f[5] = char(body & 0xFF);
    writeBody(f + kMbapLength - 1);
    return b;
}

bool itemsOnWire(int32_t kind, int64_t address, int64_t items) {
    if (uint32_t(kind) > KindHoldingRegPair || items < 1 || address < 0) return false;
    const int64_t end = kind == KindInputRegBit || kind == KindHoldingRegBit
                            ? kWireItems * kBitsPerRegister
                            : kWireItems;
    return address + items <= end;
}

bool readPartsOf(const PlcVar& var, std::vector<WirePart>& parts) {
    parts.clear();
    const int32_t kind = var.kind;
    if (uint32_t(kind) > KindHoldingRegPair || var.length < 1) return false;
    if (isExactBitRead(var)) {
        // `length` bits from the bit at `address`, 2000 a frame.
        if (var.address < 0 || itemsCovered(var).end() > kWireItems) return false;
        for (int64_t first = 0; first < var.length; first += kMaxReadBits) {
            PlcVar part = var;
            part.address = int32_t(var.address + first);
            part.length = int32_t(std::min<int64_t>(kMaxReadBits, var.length - first));
            if (!appendPart(part, var.station, readFunctionOf(kind), part.address, part.length,
                            QByteArray(), parts)) {
                parts.clear();
                return false;
            }
        }
        return true;
    }
    // Coils and discrete inputs are read in bytes of 8 bits, the others in registers.
    const bool bits = kind <= KindDiscreteInput;
    const int64_t itemsPerUnit = bits ? 8 : 1;
    const int64_t total = int64_t(var.length) * itemsPerUnit;
    if (var.address < 0 || int64_t(var.address) + total > kWireItems) return false;
    const uint8_t function = readFunctionOf(kind);
    const int64_t maxUnits = bits               ? kMaxReadBitBytes
                             : isPairKind(kind) ? kMaxReadPairRegisters
                                                : kMaxReadRegisters;
    for (int64_t first = 0; first < var.length; first += maxUnits) {
        PlcVar part = var;
        part.address = int32_t(var.address + first * itemsPerUnit);
        part.length = int32_t(std::min<int64_t>(maxUnits, var.length - first));
        if (!appendPart(part, var.station, function, part.address,
                        int64_t(part.length) * itemsPerUnit, QByteArray(), parts)) {
            parts.clear();
            return false;
        }
    }
    return true;
}

// FC 15 values of coils [first, first + count) of `var`: one bit per coil,
// the first coil in bit 0 of the first byte.
QByteArray coilValues(const PlcVar& var, int64_t first, int64_t count) {
    QByteArray values(int((count + 7) / 8), '\0');
    char* v = values.data();
    for (int64_t i = 0; i < count; ++i)
        if (dataByte(var.data, first + i) == 1)
            v[i / 8] = char(uint8_t(v[i / 8]) | (1u << (i % 8)));
    return values;
}

// The value of one register as FC 6 carries it (for a pair the low half), for
// FC 6 or for FC 16 of one register.
QByteArray oneRegisterValue(const PlcVar& var) {
    QByteArray value(2, '\0');
    value[0] = dataByte(var.data, 1);
    value[1] = dataByte(var.data, 0);
    return value;
}

bool writePartsOf(const PlcVar& var, std::vector<WirePart>& parts,
                  const WriteFunctions& functions) {
    parts.clear();
    bool ok = false;
    switch (var.kind) {
        case KindCoil: {
            if (writeFunctionOf(var, functions) == kFcWriteMultipleCoils) {
                // Several coils: FC 15 frames of at most 1968 coils, one request.
                if (var.address < 0 || int64_t(var.address) + var.length > kWireItems) break;
                ok = true;
                for (int64_t first = 0; ok && first < var.length; first += kMaxWriteCoils) {
                    PlcVar part = var;
                    part.address = int32_t(var.address + first);
                    part.length = int32_t(std::min<int64_t>(kMaxWriteCoils, var.length - first));
                    part.data =
                        var.data.mid(int(std::min<int64_t>(first, var.data.size())), part.length);
                    ok = appendPart(part, var.station, kFcWriteMultipleCoils, part.address,
                                    part.length, coilValues(var, first, part.length), parts);
                }
                break;
            }
            // One coil, whatever the length says.
            const bool on = !var.data.isEmpty() && var.data.at(0) == 1;
            QByteArray value(2, '\0');
            value[0] = on ? char(kCoilOnHigh) : char(0);
            ok = appendPart(var, var.station, kFcWriteSingleCoil, var.address, 1, value, parts);
            break;
        }
        case KindHoldingRegBit: {
            if (var.address < 0 || var.station == kBroadcastStation) break;  // cannot be read back
            const int32_t reg = var.address / kBitsPerRegister;
            PlcVar readStep = var;
            readStep.direction = kDirectionRead;
            readStep.address = reg;
            readStep.rmwStep = kRmwReadStep;
            PlcVar writeStep = var;
            writeStep.direction = kDirectionWrite;
            writeStep.rmwStep = 0;
            // The value bytes are filled in from the read step's reply.
            const QByteArray placeholder(2, char(kBitWritePlaceholder));
            const uint8_t write = writeFunctionOf(var, functions);
            ok = appendPart(readStep, var.station, kFcReadHoldingRegisters, reg, 1, QByteArray(),
                            parts) &&
                 appendPart(writeStep, var.station, write, reg, 1, placeholder, parts);
            break;
        }
        case KindHoldingReg:
        case KindHoldingRegPair: {
            if (var.length < 1 || var.address < 0 || int64_t(var.address) + var.length > kWireItems)
                break;
            if (var.length == 1) {
                // For a pair this is the low half of the value.
                ok = appendPart(var, var.station, writeFunctionOf(var, functions), var.address, 1,
                                oneRegisterValue(var), parts);
                break;
            }
            // Slaves refuse an FC 16 frame of more registers (exception 3):
            // one frame per `limit` registers, each with its part of the values.
            const int64_t limit =
                isPairKind(var.kind) ? kMaxWritePairRegisters : kMaxWriteRegisters;
            ok = true;
            for (int64_t first = 0; ok && first < var.length; first += limit) {
                PlcVar part = var;
                part.address = int32_t(var.address + first);
                part.length = int32_t(std::min<int64_t>(limit, var.length - first));
                part.data = var.data.mid(int(std::min<int64_t>(2 * first, var.data.size())),
                                         2 * part.length);
                ok = appendPart(part, var.station, kFcWriteMultipleRegisters, part.address,
                                part.length, registerValues(var, first, part.length), parts);
            }
            break;
        }
        default:
            break;
    }
    if (!ok) parts.clear();
    return ok;
}

uint16_t ReplyView::lastRegister() const {
    if (valueBytes < 2) return 0;
    const int32_t at = (valueBytes / 2 - 1) * 2;
    return uint16_t(values[at] << 8 | values[at + 1]);
}

ReplyView parseReply(const QByteArray& reply, int32_t length) {
    ReplyView v;
    if (length < kCrcLength || length > reply.size() || length > 0xFFFF + kCrcLength) return v;
    const auto* b = reinterpret_cast<const uint8_t*>(reply.constData());
    const uint16_t crc = crc16Modbus(b, static_cast<uint16_t>(length - kCrcLength));
    v.crcOk = b[length - 2] == (crc & 0xFF) && b[length - 1] == (crc >> 8);
    if (length < 4) return v;
    v.station = b[0];
    v.function = b[1];
    if (length == kExceptionReplyLength && (b[1] & kExceptionFlag)) {
        v.exceptionCode = b[2];
        return v;
    }
    if (length >= kReadReplyOverhead) {
        v.byteCount = b[2];
        v.values = b + kReadReplyDataOffset;
        v.valueBytes = length - kReadReplyOverhead;
    }
    return v;
}

int expectedFunctionOf(const ComFrame& head, Framing framing) {
    const PlcVar& var = head.var;
    if (var.direction == kDirectionRead) {
        const uint8_t f = readFunctionOf(var.kind);
        return f != 0 ? f : -1;
    }
    if (var.direction != kDirectionWrite) return -1;
    switch (framing) {
        case Framing::Rtu:
            return head.bytes.size() >= 2 ? uint8_t(head.bytes.at(1)) : -1;
        case Framing::Encapsulated: {
            const uint8_t f = writeFunctionOf(var);
            return f != 0 ? f : -1;
        }
        case Framing::Tcp:
            return head.bytes.size() > kMbapLength ? uint8_t(head.bytes.at(kMbapLength)) : -1;
    }
    return -1;
}

namespace {

// The checks of a reply in the RTU frame (a station byte, the PDU, a CRC),
// which the encapsulated framing's replies have too. `view` is the reply
// taken apart; the CRC is not computed again.
ReplyCheck::Status judgeRtuReply(const ReplyView& view, const uint8_t* bytes, int32_t length,
                                 const ComFrame& head, Framing framing) {
    if (!view.crcOk) return ReplyCheck::Bad;
    const PlcVar& var = head.var;
    // A read reply must come from the station asked, answer the function
    // sent and carry as many bytes as were asked for: a late reply to an
    // earlier request, or an exception reply, can have the size of this one
    // and a good CRC, and would store its data at this request's addresses.
    if (var.direction == kDirectionRead && length >= 4) {
        const int function = expectedFunctionOf(head, framing);
        if (view.station != int32_t(uint8_t(var.station))) return ReplyCheck::Bad;
        if (function >= 0 && view.function != function) return ReplyCheck::Bad;
        // One byte counts the data of a Modbus reply; only frames of kinds
        // outside 0..7 (encapsulated) can ask for more.
        if (head.dataLength <= 0xFF &&
            (view.byteCount != head.dataLength || view.valueBytes != head.dataLength))
            return ReplyCheck::Bad;
    }
    // A slave acknowledges a plain write with the first six bytes of the
    // request; anything else of that size (a late reply to another request)
    // does not say that this write was carried out. An encapsulated write's
    // reply is the gateway's own format.
    constexpr int echoed = kWriteEchoLength - kCrcLength;
    if (var.direction == kDirectionWrite && framing == Framing::Rtu) {
        if (length != kWriteEchoLength || head.bytes.size() < echoed ||
            std::memcmp(bytes, head.bytes.constData(), echoed) != 0)
            return ReplyCheck::Bad;
    }
    return var.direction == kDirectionRead || var.direction == kDirectionWrite ? ReplyCheck::Good
                                                                               : ReplyCheck::Bad;
}

ReplyCheck checkRtuReply(const QByteArray& reply, int32_t length, const ComFrame& head,
                         Framing framing) {
    ReplyCheck check;
    check.view = parseReply(reply, length);
    const ReplyView& view = check.view;
    // The slave's exception reply to this frame: 5 bytes with a good CRC,
    // from the station asked, the function sent with its top bit set.
    if (length == kExceptionReplyLength && view.crcOk && view.isException()) {
        const int function = expectedFunctionOf(head, framing);
        if (function >= 0 && view.station == int32_t(uint8_t(head.var.station)) &&
            view.function == int32_t(uint8_t(function | kExceptionFlag))) {
            check.status = ReplyCheck::Exception;
            check.exceptionCode = view.exceptionCode;
            return check;
        }
    }
    if (head.replyLength != length && head.replyLength != -1) {
        check.status = ReplyCheck::WrongLength;
        return check;
    }
    check.status = judgeRtuReply(view, reinterpret_cast<const uint8_t*>(reply.constData()), length,
                                 head, framing);
    return check;
}

}  // namespace

ReplyCheck checkReply(const QByteArray& reply, int32_t length, const ComFrame& head,
                      Framing framing) {
    ReplyCheck check;
    // A broadcast is carried out without a reply: whatever arrived is stray.
    if (head.replyLength == 0) {
        check.status = ReplyCheck::Good;
        return check;
    }
    if (length == 0) return check;  // Nothing
    switch (framing) {
        case Framing::Rtu:
        case Framing::Encapsulated:
            return checkRtuReply(reply, length, head, framing);
        case Framing::Tcp:
            return checkTcpReply(reply, length, head);
    }
    check.status = ReplyCheck::Bad;
    return check;
}

bool writtenItemsOf(const QByteArray& frame, PlcVar& written) {
    if (frame.size() < kRequestLength) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(frame.constData());
    const int32_t start = b[2] << 8 | b[3];
    written.station = b[0];
    written.address = start;
    switch (b[1]) {
        case kFcWriteSingleCoil:
            written.kind = KindCoil;
            written.length = 1;
            written.data = QByteArray(1, b[4] == kCoilOnHigh ? char(1) : char(0));
            return true;
        case kFcWriteSingleRegister:
            written.kind = KindHoldingReg;
            written.length = 1;
            written.data = QByteArray(1, char(b[5])) + QByteArray(1, char(b[4]));
            return true;
        case kFcWriteMultipleCoils:
        case kFcWriteMultipleRegisters: {
            const int32_t quantity = b[4] << 8 | b[5];
            const bool coils = b[1] == kFcWriteMultipleCoils;
            const int32_t bytes = coils ? (quantity + 7) / 8 : 2 * quantity;
            if (frame.size() < 7 + bytes + kCrcLength || b[6] != bytes) return false;
            written.kind = coils ? KindCoil : KindHoldingReg;
            written.length = quantity;
            written.data = QByteArray(coils ? quantity : bytes, '\0');
            char* d = written.data.data();
            for (int32_t i = 0; i < quantity; ++i) {
                if (coils) {
                    d[i] = char((b[7 + i / 8] >> (i % 8)) & 1);
                } else {
                    d[2 * i] = char(b[8 + 2 * i]);
                    d[2 * i + 1] = char(b[7 + 2 * i]);
                }
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace rtu
