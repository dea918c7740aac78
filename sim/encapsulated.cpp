/*
 * Finds an encapsulated frame at the start of a receive buffer, decodes it and turns it into an
 * equivalent plain Modbus request. The order is fixed: completeFrameLength gives the size,
 * parseFrame decodes exactly that many bytes, and toPlainRequest picks the read or write path.
 * Both paths end in a PlainRequest whose exceptionCode is 0 for a request to carry out and nonzero
 * for a refusal. No state is kept here; station memory is only read, to complete a bit write.
 */
#include "encapsulated.h"

#include <vector>

#include "frames.h"

namespace rtusim {
namespace encapsulated {
namespace {

// The values are those in the frame, and their order matters: readRequest treats everything up to
// KindDiscreteInput as bits and everything above KindHoldingRegPair as unknown.
enum Kind : uint16_t {
    KindCoil = 0,
    KindDiscreteInput = 1,
    KindInputRegBit = 2,
    KindHoldingRegBit = 3,
    KindInputReg = 4,
    KindHoldingReg = 5,
    KindInputRegPair = 6,
    KindHoldingRegPair = 7,
};

constexpr uint8_t fcReadCoils = 0x01;
constexpr uint8_t fcReadDiscreteInputs = 0x02;
constexpr uint8_t fcReadHoldingRegisters = 0x03;
constexpr uint8_t fcReadInputRegisters = 0x04;
constexpr uint8_t fcWriteSingleCoil = 0x05;
constexpr uint8_t fcWriteSingleRegister = 0x06;
constexpr uint8_t fcWriteMultipleRegisters = 0x10;

uint32_t bigEndian(const uint8_t* bytes, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | bytes[i];
    return value;
}

void append16(QByteArray& frame, uint16_t value) {
    frame.append(char(value >> 8));
    frame.append(char(value & 0xFF));
}

// The function code of the plain request for a kind; read-only kinds share
// the code of their writable twin, which a refusal then carries.
uint8_t readFunction(uint16_t kind) {
    switch (kind) {
        case KindCoil:
            return fcReadCoils;
        case KindDiscreteInput:
            return fcReadDiscreteInputs;
        case KindInputRegBit:
        case KindInputReg:
        case KindInputRegPair:
            return fcReadInputRegisters;
        // Unknown kinds land here too, so their refusal carries function 3.
        default:
            return fcReadHoldingRegisters;
    }
}

uint8_t writeFunction(uint16_t kind, int dataSize) {
    switch (kind) {
        case KindCoil:
        case KindDiscreteInput:
            return fcWriteSingleCoil;
        case KindInputRegBit:
        case KindHoldingRegBit:
            return fcWriteSingleRegister;
        default:
            // Must agree with registerValues, which yields exactly one value for 2 or 3 bytes. If
            // the two differed, a single-register body would go out under the multiple-write code,
            // or the reverse.
            return dataSize == 2 || dataSize == 3 ? fcWriteSingleRegister
                                                  : fcWriteMultipleRegisters;
    }
}

// The two zero words only give the frame the shape of a request; the station, the function and the
// nonzero code are what make the refusal.
PlainRequest refuse(uint8_t station, uint8_t function, int code) {
    QByteArray frame;
    frame.append(char(station));
    frame.append(char(function));
    append16(frame, 0);
    append16(frame, 0);
    appendCrc(frame);
    return PlainRequest{frame, code};
}

PlainRequest request(uint8_t station, uint8_t function, uint16_t first, uint16_t second) {
    QByteArray frame;
    frame.append(char(station));
    frame.append(char(function));
    append16(frame, first);
    append16(frame, second);
    appendCrc(frame);
    return PlainRequest{frame, 0};
}

PlainRequest readRequest(const Request& r) {
    const uint8_t function = readFunction(r.kind);
    if (r.kind > KindHoldingRegPair)
        return refuse(r.station, function, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    // Bit kinds count bytes of eight bits, the register kinds registers.
    const uint32_t quantity = r.kind <= KindDiscreteInput ? 8u * r.length : r.length;
    if (r.address > 0xFFFF)
        return refuse(r.station, function, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    // Only what 16 bits cannot hold is refused here: for coils, 8191 bytes become 65528 bits and
    // pass, while 8192 become 65536 and do not.
    if (quantity > 0xFFFF) return refuse(r.station, function, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    return request(r.station, function, uint16_t(r.address), uint16_t(quantity));
}

// Register values of a kind 5 or 7 write, in address order.
std::vector<uint16_t> registerValues(const Request& r) {
    const auto* data = reinterpret_cast<const uint8_t*>(r.data.constData());
    const int n = r.data.size();
    std::vector<uint16_t> values;
    if (r.kind == KindHoldingReg) {
        // Low byte first: 34 12 (hex) gives 0x1234. An odd last byte is ignored.
        for (int k = 0; k + 1 < n; k += 2) values.push_back(uint16_t(data[k + 1] << 8 | data[k]));
    } else if (n >= 4) {
        // Least significant byte first in the data; high word in the first register.
        for (int k = 0; k + 3 < n; k += 4) {
            // The bytes 78 56 34 12 (hex) give 0x1234, then 0x5678. One to three bytes left after
            // a group of four are ignored.
            values.push_back(uint16_t(data[k + 3] << 8 | data[k + 2]));
            values.push_back(uint16_t(data[k + 1] << 8 | data[k]));
        }
    } else if (n >= 2) {
        values.push_back(uint16_t(data[1] << 8 | data[0]));  // the low 16 bits alone
    }
    return values;
}

PlainRequest writeRequest(const Request& r, const modbus_mapping_t& memory) {
    const uint8_t function = writeFunction(r.kind, r.data.size());
    // -1 stands for a write without data. It equals neither 0 nor 1, so a register bit keeps its
    // value, while a coil is sent as off.
    const int firstByte = r.data.isEmpty() ? -1 : uint8_t(r.data.at(0));
    switch (r.kind) {
        case KindCoil:
            if (r.address > 0xFFFF)
                return refuse(r.station, function, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            return request(r.station, function, uint16_t(r.address), firstByte == 1 ? 0xFF00 : 0);
        case KindHoldingRegBit: {
            const uint32_t reg = r.address / 16;
            if (reg > 0xFFFF)
                return refuse(r.station, function, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            // Function 6 writes all 16 bits, so the other 15 are taken from the current register.
            // Address 35 means register 2, bit 3: a register holding 0x0010 is sent as 0x0018 to
            // set the bit.
            uint16_t value = memory.tab_registers[reg];
            const uint16_t mask = uint16_t(1u << (r.address % 16));
            if (firstByte == 1) value |= mask;
            if (firstByte == 0) value &= ~mask;
            return request(r.station, function, uint16_t(reg), value);
        }
        case KindHoldingReg:
        case KindHoldingRegPair: {
            if (r.address > 0xFFFF)
                return refuse(r.station, function, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            const std::vector<uint16_t> values = registerValues(r);
            if (values.size() == 1)
                return request(r.station, function, uint16_t(r.address), values[0]);
            // Empty means fewer than 2 data bytes. The upper limit also keeps the byte count
            // below, twice the number of values, within its single byte.
            if (values.empty() || values.size() > MODBUS_MAX_WRITE_REGISTERS)
                return refuse(r.station, function, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            QByteArray frame;
            frame.append(char(r.station));
            frame.append(char(function));
            append16(frame, uint16_t(r.address));
            append16(frame, uint16_t(values.size()));
            frame.append(char(2 * values.size()));
            for (uint16_t value : values) append16(frame, value);
            appendCrc(frame);
            return PlainRequest{frame, 0};
        }
        default:
            // Inputs are read-only; unknown kinds have no memory.
            return refuse(r.station, function, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
}

}  // namespace

uint8_t sum8(const uint8_t* bytes, int count) {
    unsigned sum = 0;
    for (int i = 0; i < count; ++i) sum += bytes[i];
    return uint8_t(sum);
}

int completeFrameLength(const QByteArray& buffer) {
    if (buffer.isEmpty()) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.constData());
    // The length byte holds only the low 8 bits of the size. The longest fit
    // wins, so a frame over 255 bytes is not cut where its checksum happens to match.
    int size = bytes[0];
    while (size + 256 <= buffer.size()) size += 256;
    // Sizes are tried from the longest down in steps of 256. With a first byte of 22 and 300 bytes
    // buffered, 278 is tried before 22. A first byte below 22 can only stand for a size of 256 or
    // more.
    for (; size >= minFrameSize && size <= buffer.size(); size -= 256) {
        if (sum8(bytes, size - 1) == bytes[size - 1]) return size;
    }
    // Covers a frame still incomplete as well as a wrong checksum; the caller cannot tell them
    // apart from the result.
    return 0;
}

Request parseFrame(const QByteArray& frame) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.constData());
    Request r;
    r.requesterId = bytes[1];
    r.direction = bytes[2];
    r.origin = bytes[3];
    r.station = bytes[4];
    r.kind = uint16_t(bigEndian(bytes + 5, 2));
    r.address = bigEndian(bytes + 7, 4);
    r.length = uint16_t(bigEndian(bytes + 11, 2));
    r.rmwStep = bigEndian(bytes + 13, 4);
    r.reserved = bigEndian(bytes + 17, 4);
    // The value bytes are whatever lies between header and checksum, so a 24-byte frame has 2.
    // Bytes of a following frame left in the array would be taken as data.
    r.data = frame.mid(headerSize, frame.size() - minFrameSize);
    return r;
}

PlainRequest toPlainRequest(const Request& request, const modbus_mapping_t& memory) {
    switch (request.direction) {
        case 0:
            return readRequest(request);
        case 1:
            return writeRequest(request, memory);
        default:
            // Any other direction is refused under the read function of its kind, since there is
            // no write to derive a code from.
            return refuse(request.station, readFunction(request.kind),
                          MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
}

}  // namespace encapsulated
}  // namespace rtusim
