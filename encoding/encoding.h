// Request encoding: Modbus RTU read and write requests, encapsulated frames
// and the two check sums. Every builder appends its frames to the pending
// queue it is given and records in the port record how many replies make up
// the request.
#ifndef RTUMASTER_ENCODING_H
#define RTUMASTER_ENCODING_H

#include <vector>

#include "encoding/modbus.h"
#include "rtumaster.h"

namespace rtu {

// One Modbus request as it goes on the wire. make() is the only way to get
// one, and it refuses whatever the protocol does not allow, so a frame
// built from a WireRequest never carries a field cut to its width.
class WireRequest {
public:
    // A request, or none when: the function is not one the driver sends; the
    // station is outside 1..247 (0, the broadcast, is allowed for writes);
    // start is outside 0..65535; quantity is outside 1..maxQuantityOf(function)
    // or start + quantity passes 65536; `values` (wire order) do not fit the
    // function: none for reads, FF 00 or 00 00 for FC 5, two bytes for FC 6,
    // one byte per 8 coils for FC 15, two per register for FC 16.
    static bool make(int64_t station, uint8_t function, int64_t start, int64_t quantity,
                     const QByteArray& values, WireRequest& out);
    // A device request, or none when: the station is outside 1..247 (nobody
    // answers a broadcast); the function is not FC 8, 17 or 43; FC 8 asks
    // for a sub-function other than 0 (return query data) or its `data` is
    // not 1..125 whole words; FC 43 asks for a read code outside 1..4 or a
    // first object outside 0..255; FC 17 or FC 43 carry data. `code` is FC
    // 8's sub-function or FC 43's read code (start()), `objectId` FC 43's
    // first object (quantity()), `data` FC 8's words to echo (values()).
    static bool makeDevice(int64_t station, uint8_t function, int64_t code, int64_t objectId,
                           const QByteArray& data, WireRequest& out);

    uint8_t station() const { return station_; }
    uint8_t function() const { return function_; }
    uint16_t start() const { return start_; }
    uint16_t quantity() const { return quantity_; }
    const QByteArray& values() const { return values_; }
    bool isRead() const { return function_ <= kFcReadInputRegisters; }
    bool broadcast() const { return station_ == kBroadcastStation; }
    bool isDevice() const {
        return function_ == kFcDiagnostics || function_ == kFcReportServerId ||
               function_ == kFcEncapsulatedInterface;
    }
    // Data bytes of the normal reply to a read (0 for a write).
    int32_t replyDataBytes() const;
    // The RTU frame, CRC included.
    QByteArray frame() const;
    // The Modbus TCP frame: the MBAP header with `transaction` and the
    // station as unit identifier, then the PDU.
    QByteArray tcpFrame(uint16_t transaction) const;

    WireRequest() = default;  // an empty request, for `out` arguments; make() fills it

private:
    // Station, function, fields and values: the RTU frame without its CRC.
    int bodyLength() const;
    void writeBody(char* to) const;
    // The same of a device request (device.cpp).
    int deviceBodyLength() const;
    void writeDeviceBody(char* to) const;

    uint8_t station_ = 0;
    uint8_t function_ = 0;
    uint16_t start_ = 0;
    uint16_t quantity_ = 0;
    QByteArray values_;
};

// The most items one request of `function` may carry (0: not sent).
int32_t maxQuantityOf(uint8_t function);

// Stations a request may address: 0 (broadcast, writes only) to 247.
constexpr int32_t kMaxStation = 247;
inline bool stationOnWire(int64_t station) {
    return station >= 0 && station <= kMaxStation;
}
// Whether `items` items of `kind` from flat address `address` lie inside
// what the wire can address: 65536 coils, discrete inputs or registers, and
// 16 x 65536 bits of registers for kinds 2 and 3. Fewer than one item lies
// nowhere. A pair kind counts registers.
bool itemsOnWire(int32_t kind, int64_t address, int64_t items);

// A request record as the frames it goes out as: the wire request of each
// frame and the part of the record that frame carries (its address and
// length in the record's units, its share of the values).
struct WirePart {
    WireRequest request;
    PlcVar var;
};
// A read of coils or discrete inputs whose length counts bits from the bit
// at its address (ReadExactBits), rather than bytes of 8 bits.
inline bool isExactBitRead(const PlcVar& var) {
    return (var.kind == KindCoil || var.kind == KindDiscreteInput) &&
           var.direction == kDirectionRead && (var.reserved52 & ReadExactBits) != 0;
}

// The items a request record covers, in its area's units. Coils and
// discrete inputs count bits: 8 for each unit of `length` in a plain read,
// `length` bits for an exact bit read and for a coil write (FC 5, or FC 15
// and its parts). A register-bit write (kinds 2 and 3 written) covers
// `length` bits from the bit at `address`, counted from register 0 of its
// area (16 a register). Everything else counts registers, the pair kinds
// included. A length below 1 covers nothing. Hosts use the same rule to
// tell which of their tags a finished request read or wrote.
struct ItemSpan {
    int64_t first = 0;
    int64_t count = 0;
    bool bits = false;  // counted in bits (of the register area for kinds 2 and 3)
    int64_t end() const { return first + count; }
};
inline ItemSpan itemsCovered(const PlcVar& var) {
    ItemSpan s;
    s.first = var.address;
    const int64_t length = var.length < 1 ? 0 : var.length;
    const bool written = var.direction != kDirectionRead;
    if (var.kind == KindCoil || var.kind == KindDiscreteInput) {
        s.bits = true;
        const bool exact = written || (var.reserved52 & ReadExactBits) != 0;
        s.count = exact ? length : 8 * length;
    } else if (written && (var.kind == KindInputRegBit || var.kind == KindHoldingRegBit)) {
        s.bits = true;
        s.count = length;
    } else {
        s.count = length;
    }
    return s;
}

// The host's choices of write functions (PlanOptions): several coils in FC 15
// frames of at most 1968 coils, one request; one register (also the write
// step of a register bit) as FC 16 always (1) or when the write is marked
// WriteAsFc16 (2). Without them: FC 5 per coil, FC 6 per register.
struct WriteFunctions {
    bool multipleCoils = false;
    int32_t singleRegisterFc16 = 0;
    bool oneRegisterAsFc16(const PlcVar& var) const {
        return singleRegisterFc16 == 1 ||
               (singleRegisterFc16 == 2 && (var.reserved52 & WriteAsFc16) != 0);
    }
};

// The function codes of the driver's requests, one table: the read of a kind
// (0 for a kind no read frame carries), and the write of a request record with
// the host's choices (0 for a kind no write frame carries). The builders take
// their functions from here, and the reply check what a reply must answer.
uint8_t readFunctionOf(int32_t kind);
uint8_t writeFunctionOf(const PlcVar& var, const WriteFunctions& functions = WriteFunctions());

// The parts of a read of `var` (kinds 0..7): reads longer than one request
// may carry are cut into several, 2000 bits or 125 registers each (124 for
// the pair kinds, so no pair is cut). An exact bit read asks for `length`
// bits from `address`. False, and no parts, for a read that
// asks for nothing (length below 1) or for what the wire cannot carry.
bool readPartsOf(const PlcVar& var, std::vector<WirePart>& parts);
// The parts of a plain write of `var`: FC 5 for a coil, FC 6 for one
// register, FC 16 frames of at most 123 registers (122 for pairs) for more;
// the holding-register bit write is its FC 3 read step and its FC 6 write
// step, whose value the read step's reply fills in. False, and no parts, for
// a kind no write frame carries, a register write of no register, or what
// the wire cannot carry. `functions` may choose FC 15 for several coils
// (frames of at most 1968) and FC 16 for one register.
bool writePartsOf(const PlcVar& var, std::vector<WirePart>& parts,
                  const WriteFunctions& functions = WriteFunctions());

// CRC-16/MODBUS (poly 0xA001 reflected, init 0xFFFF, no final xor); sent low byte first.
uint16_t crc16Modbus(const uint8_t* bytes, uint16_t count);
// Additive check sum of the encapsulated framing.
int sum8(const uint8_t* bytes, uint16_t count);

// Appends the CRC of the first `count` bytes of `frame` at `count`, low byte first.
void sealWithCrc(QByteArray& frame, int count);

void appendPendingFrame(QList<ComFrame>& pending, const ComFrame& frame);
// The same without copying the frame's bytes and record (no reference counting).
void appendPendingFrame(QList<ComFrame>& pending, ComFrame&& frame);

// The common tail of every builder: a frame of `bytes` (sent whole) for
// `var`, expecting `replyLength` bytes with `dataLength` data bytes from
// `dataOffset`, at the end of `pending`.
void appendFrame(QList<ComFrame>& pending, QByteArray&& bytes, int32_t replyLength,
                 int32_t dataOffset, int32_t dataLength, const PlcVar& var);
// A new request of `frames` frames goes out: none answered yet.
inline void startRequest(ComInfo& info, int32_t frames) {
    info.framesAnswered = 0;
    info.framesExpected = frames;
}

// How a request goes out, and so how its replies are taken apart and judged.
// The reply check dispatches on it; a framing of its own plugs in there and
// in the builders.
enum class Framing : int32_t { Rtu = 0, Encapsulated = 1, Tcp = 2 };
// The port's encapsulated framing takes precedence over the host's choice of
// Modbus TCP.
inline Framing framingOf(const ComInfo& info, bool modbusTcp = false) {
    return info.encapsulated != 0 ? Framing::Encapsulated : modbusTcp ? Framing::Tcp : Framing::Rtu;
}

// A reply as received, taken apart and judged against nothing: what the
// reply check compares with the request that went out, and the only place
// the image takes values from.
struct ReplyView {
    // At least 2 bytes, and the last two are their CRC. A Modbus TCP reply
    // has none: there, its header answers the frame's (transaction,
    // protocol 0, its length, unit).
    bool crcOk = false;
    int32_t station = -1;        // byte 0 (replies of 4 bytes or more); the unit
    int32_t function = -1;       // byte 1, the exception flag included
    int32_t exceptionCode = -1;  // byte 2 of a 5-byte exception reply
    int32_t byteCount = -1;      // byte 2 of any other reply
    // The bytes between the byte count and the CRC (a read reply's values).
    const uint8_t* values = nullptr;
    int32_t valueBytes = 0;
    bool isException() const { return exceptionCode >= 0; }
    // The bytes between the function code and the CRC, for the replies whose
    // byte 2 is no byte count (FC 8's sub-function, FC 43's MEI type).
    const uint8_t* fields() const { return values != nullptr ? values - 1 : nullptr; }
    int32_t fieldBytes() const { return values != nullptr ? valueBytes + 1 : 0; }
    // The value of the last whole register among `values` (0 when none).
    uint16_t lastRegister() const;
};
// One CRC pass. Never reads outside the first `length` bytes of `reply`, nor
// past its end.
ReplyView parseReply(const QByteArray& reply, int32_t length);

// The function a reply to `head` answers (without the exception flag): a
// read's by its kind, a plain write's as its frame sent it, an encapsulated
// write's that of its plain equivalent; -1 when there is none to check.
int expectedFunctionOf(const ComFrame& head, Framing framing);

// What the reply check makes of the `length` bytes that came for the frame
// at the head of the queue.
struct ReplyCheck {
    enum Status {
        Nothing,      // no byte came
        Exception,    // the slave's exception reply to this frame: exceptionCode
        WrongLength,  // not the length the frame expects
        Bad,          // a bad CRC, another station's or function's reply, no echo
        Good,         // this frame's answer: `view` holds its values
    };
    Status status = Nothing;
    int32_t exceptionCode = -1;
    ReplyView view;
};
// The one check of a reply, by the framing the frame went out with: the
// reply is taken apart once (one CRC pass), then judged. A broadcast frame
// (replyLength 0) is Good whatever came. Never reads outside `reply`.
ReplyCheck checkReply(const QByteArray& reply, int32_t length, const ComFrame& head,
                      Framing framing);

// The same request target: station, kind, address and length.
inline bool sameTarget(const PlcVar& a, const PlcVar& b) {
    return a.station == b.station && a.kind == b.kind && a.address == b.address &&
           a.length == b.length;
}

// A device request's reply judged against the request (makeDevice): result
// 1 for the reply the request asks for, 41 for nothing received, 71 for an
// exception reply (its code in exceptionCode) or a reply whose counts
// disagree with its length, 11 for anything else (check sum, station,
// function, an FC 8 reply that is not the echo, FC 43 fields that do not
// answer the request). `data` holds FC 8's echoed words, FC 17's bytes after
// the byte count (their layout is the device's), FC 43's objects as they came
// (id, length, value each), checked to fill the reply exactly.
struct DeviceAnswer {
    int32_t result = ResultNoReply;
    int32_t exceptionCode = 0;
    int32_t conformity = 0;  // FC 43 from here on
    int32_t moreFollows = 0;
    int32_t nextObjectId = 0;
    int32_t objectCount = 0;
    QByteArray data;
};
DeviceAnswer judgeDeviceReply(const WireRequest& request, const QByteArray& reply, int32_t length);
// The reply length a device request expects: the echo's for FC 8; -1 (its
// own counts tell) for FC 17 and FC 43.
int32_t deviceReplyLength(const WireRequest& request);

// What a plain write frame (FC 5, 6, 15, 16) put into the slave's memory,
// as a record for the image: coils (kind 0) or holding registers (kind 5)
// at the frame's station, address and values. False for any other frame.
bool writtenItemsOf(const QByteArray& frame, PlcVar& written);

// Modbus RTU reads (FC 1, 2, 3, 4). Kinds outside 0..7 append nothing, and
// so does a read at station 0: no slave answers a broadcast.
void buildReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);
void buildBitReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);
void buildRegisterReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);

// Modbus RTU writes (FC 5, 6, 16 and the FC 3 + FC 6 pair for a holding
// register bit). Kinds that cannot be written append nothing; the caller does
// the write-through into the image. A write of more registers than one FC 16
// frame may carry goes out as several FC 16 frames in address order, one
// request. A write to station 0 (broadcast) expects no reply: replyLength 0.
void buildWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);
// The same with the host's choice of write functions.
void buildWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info,
                       const WriteFunctions& functions);
void buildCoilWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);
void buildRegisterWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);
void buildRegisterBitWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);
// Completes the write step (FC 6, or FC 16 of one register) of a
// holding-register bit write from the value of the register its read step
// returned: the bit the step's var names is set (value byte 1) or cleared
// (0), any other value byte or none writes the register back unchanged; the
// frame is sealed anew.
void completeRegisterBitWrite(ComFrame& write, uint16_t registerValue);
// The register value that write step carries.
uint16_t bitWriteValue(const PlcVar& writeStep, uint16_t registerValue);

// Modbus TCP framing: the frames of the plain reads and writes, each the
// MBAP header and the PDU that the RTU frame carries between station and
// CRC, checked and cut as the plain ones are; a reply is expected as the
// MBAP header and the PDU of the RTU reply (a write to station 0, unit 0, a
// gateway's broadcast, expects none). The frames leave with transaction
// identifier 0; the exchange loop stamps each try with its own.
void buildTcpReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);
void buildTcpWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info,
                          const WriteFunctions& functions);
// The transaction identifier of a Modbus TCP frame (its first two bytes; 0
// for fewer), and the same written into one.
uint16_t transactionOf(const QByteArray& frame);
void stampTransaction(QByteArray& frame, uint16_t transaction);
// completeRegisterBitWrite for a Modbus TCP write step.
void completeTcpRegisterBitWrite(ComFrame& write, uint16_t registerValue);
// writtenItemsOf for a Modbus TCP frame.
bool writtenItemsOfTcp(const QByteArray& frame, PlcVar& written);
// The transaction identifier of a reply with an MBAP header (protocol 0, a
// length field that counts the bytes after it), -1 for anything else.
int32_t tcpReplyTransaction(const QByteArray& reply, int32_t length);
// checkReply for a Modbus TCP frame: the header answers this try of the
// frame; a read reply of the function sent with as many bytes as asked for,
// a write's reply its echo (unit, function, address, value or quantity).
ReplyCheck checkTcpReply(const QByteArray& reply, int32_t length, const ComFrame& head);

// One encapsulated frame: the record's fields in the gateway's header, a
// write's data bytes, the additive sum. make() is the only way to get one,
// and no field of its header is cut: it refuses, for every kind, a station
// outside 0..247, a kind or length outside the 16-bit fields (0..65535), a
// write frame larger than its length byte counts (255 bytes: 233 data
// bytes). For kinds 0..7 it also refuses what the plain framing refuses for
// the same items: a read at station 0, a length below 1 (the request asks
// for no item), items off the wire. A record of another kind names nothing
// on the wire and goes out as it is otherwise.
class EncapsulatedRequest {
public:
    // `read`: a read frame; otherwise a write frame, whatever the record's
    // direction says.
    static bool make(const PlcVar& var, bool read, EncapsulatedRequest& out);
    const PlcVar& var() const { return var_; }
    bool isRead() const { return read_; }
    // The frame, sum included; a write's bytes follow the header.
    QByteArray frame() const;
    // Data bytes of the reply to a read: one per byte of bits for kinds 0
    // and 1 (taken unsigned), two per register for every other kind.
    int32_t replyDataBytes() const;

    EncapsulatedRequest() = default;  // an empty request, for `out` arguments

private:
    PlcVar var_;
    bool read_ = true;
};

// Encapsulated framing: every kind is encoded. A read of kinds 0..7 is cut
// into frames as the plain read is (one request). A write is one frame; a
// register write of kinds 4..7 (two data bytes a register) too long for one
// is cut into frames of at most 116 registers in address order, one
// request, each frame's header naming its part; any other write too long
// for one frame builds none.
void buildEncapsulatedReadRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);
void buildEncapsulatedWriteRequest(const PlcVar& var, QList<ComFrame>& pending, ComInfo& info);

// Arithmetic of the frame bookkeeping in 32-bit two's complement, as the
// host sees it, without signed overflow in the driver.
inline int32_t wrap32(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

}  // namespace rtu

#endif
