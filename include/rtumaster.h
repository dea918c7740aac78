// Public interface of the rtumaster Modbus RTU master driver.
//
// A host loads the library, hands it its port record (ComInfo) and completion
// callback, plans its tag list with ReCreatReadVarList and then runs the
// exchange loop: ComCommunication gives the next request frame, the host
// sends it and hands the reply back to DataCom. Screens read and write the
// driver's local register image through GetRegisterData / SetRegisterData.
//
// The records below are shared in memory with the host. In a 32-bit x86 build
// their layout is fixed byte for byte (QByteArray and QString are one pointer);
// a 64-bit build keeps the same field order with natural alignment. They and
// the exports' arguments carry Qt's own string and byte-array data, so a host
// must use the same Qt major version as the driver.
//
// Every export is cdecl (RTUMASTER_CALL), and so is the completion callback:
// a host calls the exports and defines its callback with that convention,
// also on 32-bit Windows, whose own default for APIs is stdcall.
#ifndef RTUMASTER_H
#define RTUMASTER_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define RTUMASTER_CALL __cdecl
#if defined(RTUMASTER_BUILDING)
#define RTUMASTER_EXPORT __declspec(dllexport)
#else
#define RTUMASTER_EXPORT __declspec(dllimport)
#endif
#else
#if defined(__i386__)
#define RTUMASTER_CALL __attribute__((cdecl))
#else
#define RTUMASTER_CALL
#endif
#define RTUMASTER_EXPORT __attribute__((visibility("default")))
#endif

// Memory kinds of a variable.
enum PlcKind : int32_t {
    KindCoil = 0,            // coils, FC 1 / FC 5
    KindDiscreteInput = 1,   // discrete inputs, FC 2
    KindInputRegBit = 2,     // a bit of an input register, "reg.bit"
    KindHoldingRegBit = 3,   // a bit of a holding register, "reg.bit"
    KindInputReg = 4,        // 16-bit input registers, FC 4
    KindHoldingReg = 5,      // 16-bit holding registers, FC 3 / FC 6 / FC 16
    KindInputRegPair = 6,    // 32-bit values in input register pairs
    KindHoldingRegPair = 7,  // 32-bit values in holding register pairs
};

// Result codes left in PlcVar::result by DataCom. The failure codes carry
// r = requesterId (0..11, else 0) added to them. A failed request is tried
// again (result 0) up to ComInfo::retryLimit times, then given up with its
// failure code, and the writes and one-shot reads waiting for its station
// (for every station in the flat layout) are discarded. A Modbus exception
// reply (function | 0x80) gives ResultBadLength / ResultForeignBadLength at
// once and discards nothing; busy (6) and acknowledge (5) are tried again
// first, and their give-up discards nothing either. The exception code is
// byte 2 of the reply the host received.
enum ResultCode : int32_t {
    ResultRetry = 0,        // failed, the frame will be sent again
    ResultOk = 1,           // reply accepted
    ResultBadReply = 11,    // own request: validation failed
    ResultNoReply = 41,     // own request: nothing received
    ResultBadLength = 71,   // own request: wrong reply length
    ResultForeignOk = 100,  // foreign request accepted
    ResultForeignBadReply = 111,
    ResultForeignNoReply = 141,
    ResultForeignBadLength = 171,
};

// One variable or one block request (60 bytes in the 32-bit layout).
struct PlcVar {
    int32_t requesterId = 0;  // host's first id of a one-shot read
    int32_t jobId = 0;        // host's second id of a one-shot read
    int32_t direction = 0;    // 0 read, 1 write
    int32_t framing = 0;      // copy of ComInfo::encapsulated at creation
    int32_t origin = 0;       // copy of ComInfo::localOrigin at creation
    int32_t result = 0;       // ResultCode of the last exchange
    QString name;
    QString addressText;
    int32_t kind = 0;     // PlcKind
    int32_t address = 0;  // flat address in the kind's unit
    int32_t station = 0;  // Modbus slave address
    int32_t length = 0;   // extent in the kind's unit
    int32_t rmwStep = 0;  // -1 on the read step of a holding-register bit write
    int32_t reserved52 = 0;
    QByteArray data;  // value bytes, registers low byte first
};

// The host's port record. The driver keeps its address and touches only the
// named fields; the host* bytes are the host's own.
struct ComInfo {
    uint8_t hostHead[16];
    int32_t maxPerRequest;  // block maximum N (registers; 8 x N bits)
    int32_t hostField20;
    int32_t defaultStation;
    int32_t retryLimit;
    int32_t retryCount;
    int32_t perStation;     // nonzero: memory and planning per station
    int32_t clearedOnSet1;  // zeroed by SetComInfo
    int32_t framesExpected;
    int32_t framesAnswered;
    int32_t clearedOnSet2;  // zeroed by SetComInfo
    int32_t encapsulated;   // nonzero: encapsulated request framing
    int32_t localOrigin;
    int32_t writeMode;  // 2: SetRegisterData queues writes
    int32_t scanComplete;
    int32_t callbackContext;
    uint8_t hostTail[52];
};

// One encoded request waiting for the line (92 bytes in the 32-bit layout).
// A replyLength of 0 marks a broadcast (a write to station 0) that no slave
// answers: send it, wait the turnaround delay, and call DataCom reporting
// nothing received; it completes with result 1 (100 for a foreign request).
struct ComFrame {
    QByteArray bytes;         // the frame as sent, check bytes included
    int32_t sendLength = 0;   // bytes in `bytes`
    int32_t replyLength = 0;  // expected reply length, -1 = any, 0 = none
    int32_t dataOffset = 0;   // first data byte in the reply
    int32_t dataLength = 0;   // data bytes in the reply
    PlcVar var;               // copy of the request
    int32_t spare1 = 0;
    int32_t spare2 = 0;
    int32_t spare3 = 0;
};

// The host's tag record handed to ReCreatReadVarList.
struct HostVar {
    uint8_t hostByte0 = 0;
    uint8_t kind = 0;
    uint8_t station = 0;
    uint8_t hostBytes3[5] = {};
    QString addressText;
    QString name;
    int32_t length = 0;  // bits for kinds 0..3, registers for kinds 4..7
};

// Read planner options for SetPlanOptions. The record starts with its own
// size so that later versions can grow it: the driver reads only the first
// `size` bytes and takes every field beyond them as 0. An all-zero record
// (or none) keeps the standard planner, whose plans and frames it leaves
// untouched. Options take effect at the next ReCreatReadVarList.
struct PlanOptions {
    int32_t size;  // sizeof(PlanOptions) of the host's header
    // Nonzero: the per-station plan merges, per station, kinds 2, 4 and 6
    // (input registers) and kinds 3, 5 and 7 (holding registers), as the
    // flat plan does; coils and discrete inputs stay apart.
    int32_t mergeAreas;
    // Above 0: the line cost of one more request in character times (request
    // and reply overhead, the two frame gaps, the slave's turnaround). Each
    // group is then cut into the blocks of least total characters per scan
    // within the block maximum, instead of bridging every gap that fits.
    int32_t requestCost;
    int32_t registerCost;  // characters per register read (0: 2)
    int32_t bitByteCost;   // characters per 8 bits read (0: 1)
    // Nonzero: a planned block answered with exception 2 (illegal data
    // address) is replaced by the blocks of its own tags, planned without
    // bridging gaps; a tag whose own block is refused is read only once every
    // `refusedEvery` scans, and its refusals keep coming back from DataCom.
    // The driver keeps which block an entry reads to itself: a planned
    // entry's record and frame carry no block number.
    int32_t splitRefused;
    int32_t refusedEvery;  // scans between reads of a refused tag (0: 10)
    // The fields below came with the record's second version (48 bytes); a
    // host built against the first one (28 bytes) gets them as 0.
    //
    // Nonzero: reads of coils and discrete inputs that the options planner,
    // its split of refused blocks and AddListOnceReadVar make ask for exactly
    // the bits their tags cover, from the first tag bit, with the quantity in
    // bits. Such an entry carries ReadExactBits in `reserved52` and counts its
    // `length` in bits; its reply's bits land at their bit addresses. The
    // standard planner keeps its whole-byte blocks, and so does the
    // encapsulated framing.
    int32_t exactBits;
    // Nonzero: a coil write of more than one coil goes out as FC 15 frames of
    // at most 1968 coils (one request), and SetRegisterData in queued mode
    // queues one request for the coils it is given. One coil stays FC 5, and
    // the encapsulated framing keeps one coil a request.
    int32_t multipleCoils;
    // 1: every write of one holding register goes out as FC 16, for slaves
    // that refuse FC 6; 2: only the writes marked WriteAsFc16 in `reserved52`;
    // 0: FC 6.
    int32_t singleRegisterFc16;
    // Nonzero (with splitRefused): a block split because of exception 2 is
    // tried whole again every `rejoinEvery` passes of the cyclic list (0: 10 x
    // refusedEvery); when it is answered its pieces merge back into it and its
    // refused tags are read every pass again.
    int32_t rejoinSplit;
    int32_t rejoinEvery;
    // The field below came with the record's third version (52 bytes).
    //
    // Nonzero: requests go out as Modbus TCP frames, from the next request
    // encoded: the MBAP header (transaction identifier, protocol 0, length,
    // the station as unit identifier) and the PDU, no CRC. ComFrame's
    // replyLength and dataOffset count the reply's header. Each try carries
    // its own transaction identifier (bytes 0 and 1); a reply is the
    // answer only when its transaction, protocol, unit and function are the
    // request's. A reply of an earlier transaction handed to DataCom is
    // discarded as late: result 0, the same frame with the same transaction
    // goes out again, and no try is counted. The encapsulated framing, when
    // the port sets it, takes precedence.
    int32_t modbusTcp;
};

// Marks in PlcVar::reserved52, by the request's direction:
//   a read:  bit 30, ReadExactBits: a read of coils or discrete inputs whose
//            length counts bits (planned with PlanOptions::exactBits);
//   a write: bit 0, WriteAsFc16: a one-register write that goes out as FC 16
//            with PlanOptions::singleRegisterFc16 = 2.
// The driver's own requests set no other bit, planned reads included. A host
// sets a write's mark and hands a read's marks back as they are.
enum RequestMark : int32_t {
    ReadExactBits = 0x40000000,
    WriteAsFc16 = 0x1,
};

// A device request for BuildDeviceRequest and ReadDeviceReply: the requests
// that find out who is on the line and what it is. Like PlanOptions the
// record starts with its own size; the driver reads only the fields that lie
// within `size` and takes the others as 0 (or empty).
enum DeviceFunction : int32_t {
    DeviceEcho = 8,             // FC 8 sub-function 0: the slave sends `data` back
    DeviceReportServerId = 17,  // FC 17: the device's own bytes
    DeviceIdentification = 43,  // FC 43 / MEI 14: read device identification
};
// DeviceRequest::readCode of DeviceIdentification, and the objects of the
// basic (0..2) and regular (3..6) sets.
enum DeviceIdCode : int32_t {
    DeviceIdBasic = 1,      // objects 0..2 from objectId on
    DeviceIdRegular = 2,    // objects 0..6 (and what the device adds) from objectId on
    DeviceIdExtended = 3,   // objects from 0x80 on
    DeviceIdOneObject = 4,  // object objectId alone
};
enum DeviceObject : int32_t {
    DeviceObjectVendorName = 0,
    DeviceObjectProductCode = 1,
    DeviceObjectRevision = 2,  // MajorMinorRevision
    DeviceObjectVendorUrl = 3,
    DeviceObjectProductName = 4,
    DeviceObjectModelName = 5,
    DeviceObjectUserApplicationName = 6,
};

struct DeviceRequest {
    int32_t size = sizeof(DeviceRequest);  // sizeof(DeviceRequest) of the host's header
    int32_t station = 0;                   // 1..247
    int32_t function = 0;                  // DeviceFunction
    int32_t readCode = 0;  // DeviceIdentification: DeviceIdCode; DeviceEcho: sub-function, 0
    int32_t objectId = 0;  // DeviceIdentification: first object (a reply's nextObjectId goes on)
    QByteArray data;       // DeviceEcho: the words to echo, 2..250 bytes, an even number
};

// What ReadDeviceReply made of a reply. The driver writes only the fields
// that lie within `size`.
struct DeviceReply {
    int32_t size = sizeof(DeviceReply);  // sizeof(DeviceReply) of the host's header
    // ResultOk: the reply answers the request. ResultNoReply: nothing
    // received. ResultBadLength: an exception reply (exceptionCode; 1,
    // illegal function, from a device without the request) or counts that
    // disagree with the reply's length. ResultBadReply: check sum, station or
    // function wrong, an echo that differs, identification fields that do not
    // answer the request.
    int32_t result = 0;
    int32_t exceptionCode = 0;
    // DeviceIdentification: the conformity level (1 basic, 2 regular, 3
    // extended; 0x80 added when single objects can be read too), 0xFF in
    // moreFollows when the objects go on from nextObjectId in another
    // request, and how many objects came.
    int32_t conformity = 0;
    int32_t moreFollows = 0;
    int32_t nextObjectId = 0;
    int32_t objectCount = 0;
    // DeviceEcho: the echoed words. DeviceReportServerId: the bytes after the
    // byte count, laid out as the device chooses (commonly a server id, a
    // run indicator 0x00 off / 0xFF on, then text). DeviceIdentification: the
    // objects as they came, each its id, its length and that many bytes of
    // value (checked to fill the reply exactly).
    QByteArray data;
};

// Called from inside DataCom or ComCommunication when a one-shot read
// finishes: status 1 done, 2 failed (also for a read that cannot be sent).
// Several calls come in the order the reads finished. The driver has released
// its locks by then, so the callback may call any export, e.g. queue the next
// read or a write; ComCommunication and DataCom called from inside it do
// nothing (the exchange that runs the callback keeps its frame counters).
// cdecl, like the exports.
typedef void(RTUMASTER_CALL* CompletionCallback)(int32_t context, int32_t requesterId,
                                                 int32_t jobId, int32_t status);

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(PlcVar) == 60, "PlcVar layout");
static_assert(offsetof(PlcVar, requesterId) == 0 && offsetof(PlcVar, jobId) == 4 &&
                  offsetof(PlcVar, direction) == 8 && offsetof(PlcVar, framing) == 12 &&
                  offsetof(PlcVar, origin) == 16 && offsetof(PlcVar, result) == 20 &&
                  offsetof(PlcVar, name) == 24 && offsetof(PlcVar, addressText) == 28 &&
                  offsetof(PlcVar, kind) == 32 && offsetof(PlcVar, address) == 36 &&
                  offsetof(PlcVar, station) == 40 && offsetof(PlcVar, length) == 44 &&
                  offsetof(PlcVar, rmwStep) == 48 && offsetof(PlcVar, reserved52) == 52 &&
                  offsetof(PlcVar, data) == 56,
              "PlcVar field offsets");
static_assert(sizeof(ComFrame) == 92, "ComFrame layout");
static_assert(offsetof(ComFrame, bytes) == 0 && offsetof(ComFrame, sendLength) == 4 &&
                  offsetof(ComFrame, replyLength) == 8 && offsetof(ComFrame, dataOffset) == 12 &&
                  offsetof(ComFrame, dataLength) == 16 && offsetof(ComFrame, var) == 20 &&
                  offsetof(ComFrame, spare1) == 80 && offsetof(ComFrame, spare2) == 84 &&
                  offsetof(ComFrame, spare3) == 88,
              "ComFrame field offsets");
static_assert(sizeof(ComInfo) == 128, "ComInfo layout");
static_assert(offsetof(ComInfo, maxPerRequest) == 16 && offsetof(ComInfo, defaultStation) == 24 &&
                  offsetof(ComInfo, retryLimit) == 28 && offsetof(ComInfo, retryCount) == 32 &&
                  offsetof(ComInfo, perStation) == 36 && offsetof(ComInfo, clearedOnSet1) == 40 &&
                  offsetof(ComInfo, framesExpected) == 44 &&
                  offsetof(ComInfo, framesAnswered) == 48 &&
                  offsetof(ComInfo, clearedOnSet2) == 52 && offsetof(ComInfo, encapsulated) == 56 &&
                  offsetof(ComInfo, localOrigin) == 60 && offsetof(ComInfo, writeMode) == 64 &&
                  offsetof(ComInfo, scanComplete) == 68 && offsetof(ComInfo, callbackContext) == 72,
              "ComInfo field offsets");
static_assert(sizeof(HostVar) == 20, "HostVar layout");
static_assert(offsetof(HostVar, kind) == 1 && offsetof(HostVar, station) == 2 &&
                  offsetof(HostVar, addressText) == 8 && offsetof(HostVar, name) == 12 &&
                  offsetof(HostVar, length) == 16,
              "HostVar field offsets");
static_assert(sizeof(PlanOptions) == 52 && offsetof(PlanOptions, refusedEvery) == 24 &&
                  offsetof(PlanOptions, exactBits) == 28 &&
                  offsetof(PlanOptions, multipleCoils) == 32 &&
                  offsetof(PlanOptions, singleRegisterFc16) == 36 &&
                  offsetof(PlanOptions, rejoinSplit) == 40 &&
                  offsetof(PlanOptions, rejoinEvery) == 44 &&
                  offsetof(PlanOptions, modbusTcp) == 48,
              "PlanOptions layout");
static_assert(sizeof(DeviceRequest) == 24 && offsetof(DeviceRequest, data) == 20,
              "DeviceRequest layout");
static_assert(sizeof(DeviceReply) == 32 && offsetof(DeviceReply, data) == 28, "DeviceReply layout");
#endif

// The exports. Each one says what it reads and writes, what it returns
// (also when its arguments are careless: the "nothing done" results), which
// thread may call it and which of the driver's two locks it takes.
//
// Threads and locks. The driver starts no thread; every export runs on the
// host thread that calls it. ComCommunication and DataCom belong to one
// thread, the host's exchange loop: they share the pending frame and the
// port record's counters without a lock. The other exports may be called
// from any thread (screens) while the loop runs, except SetComInfo and
// RegistCallBackFuncIntf, which are set-up. ComCommunication and DataCom
// called from inside the completion callback do nothing and return their
// "nothing done" results. Two non-recursive mutexes guard
// the driver: the list lock (request lists, plan options, the record
// DataCom returns) and the image lock (the local register image); where
// both are held the list lock is taken first. No export holds a lock while
// it calls the completion callback.
//
// No export throws: when memory runs out an export returns its "nothing
// done" value (0; null for ComCommunication; -1 for PLCAddressChangeIntef;
// the last record for DataCom). The exports that use the port record
// (ComCommunication, DataCom, AddListOnceReadVar, ReCreatReadVarList,
// GetRegisterData, SetRegisterData) do nothing and return their "nothing
// done" value while no record is set.
//
// Frames on the wire. Every frame is one the host asked for and the
// protocol allows: a request whose station is outside 0..247 (a read at
// station 0 too), whose first address is outside 0..65535, whose address +
// quantity passes 65536, or that asks for no item (a read or a register
// write of length 0 or less; encapsulated, any write of length 0 or less or
// a length above 65535) builds no frame; no field is cut to its width.
// A read longer than one frame carries (2000 bits, 125 registers, 124 for
// the pair kinds) goes out as several frames of one request, a write of more
// than 123 registers (122 for pairs) as several FC 16 frames.
//
// The image after a write holds what the slave holds: no value reaches it
// before a slave confirms it. A write is stored as the slave confirms each
// of its frames (its echo; a broadcast once sent), with the values that
// frame carried; while it waits the image keeps the slave's last value. A
// write refused or given up leaves the image as it was and is followed by a
// read of the items it touched, first of the one-shot reads and reported to
// nobody. Writes of the read-only kinds, which no frame carries, are stored
// at once when they are the driver's own (origin localOrigin). A foreign
// request's data is never stored.
extern "C" {
// Keeps the address of the host's port record, which must stay valid until
// the library is unloaded or another record is set (null: none). Sets the
// record's clearedOnSet1 and clearedOnSet2 to 0 and touches no other field;
// the lists and the image are kept. No lock: call it before the exchange
// loop starts, or from the loop's thread while no other export runs.
RTUMASTER_EXPORT void RTUMASTER_CALL SetComInfo(ComInfo* info);
// Keeps the completion callback (null: one-shot reads finish unheard); the
// second argument is not used. The callback gets the port record's
// callbackContext. No lock: set it up before queuing one-shot reads.
RTUMASTER_EXPORT void RTUMASTER_CALL RegistCallBackFuncIntf(CompletionCallback callback,
                                                            int32_t unused);
// Does nothing; there for hosts that call it. Any thread, no lock.
RTUMASTER_EXPORT void RTUMASTER_CALL FlashLocalRegister(int32_t a, int32_t b, int32_t c);
// Returns 1. Any thread, no lock.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL QueryFinishFlag();
// Appends a copy of *var, as it is, to the cyclic read list and returns the
// list's new size; the next ReCreatReadVarList replaces the list. A read of
// kind 0 or 1 counts bytes of 8 bits from the bit at its address, which
// need not start a group of eight: its bits land at their own addresses. Null:
// appends nothing and returns the list's size. Any thread; the list lock.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL AddListReadVar(PlcVar* var);
// Queues a copy of *var (direction 1, kind, flat address, station, length
// and data filled by the host) on the write list and returns the list's
// size. With `force` 1, or fewer than two writes queued, it is appended;
// otherwise it replaces a queued write to the same station, kind, address
// and length (never the first, which may be on the line), else it is
// appended while fewer than 1024 are queued. ComCommunication drops a write
// that no frame carries: a read-only kind (stored into the image instead) or
// one off the wire (see "Frames on the wire"; nothing stored). Null: 0,
// nothing queued. Any thread; the list lock.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL AddListWriteVar(PlcVar* var, int32_t force);
// Queues a one-shot read and returns the one-shot list's size. With `force`
// 1 a copy of *var is appended as it is. Otherwise var->addressText is
// parsed for var->kind (PLCAddressChangeIntef) and the read is cut into
// pieces within the block maximum and one frame (bytes of 8 bits for kinds
// 0 and 1, at most 250, or with PlanOptions::exactBits bits from the first
// one, at most 2000, marked ReadExactBits; registers for the others, at most
// 125, 124 for pairs), each queued unless the same piece is queued for the
// same requesterId and jobId, up to 1024 entries; *var is written:
// rmwStep and reserved52 0, station the port's defaultStation unless
// perStation, address and length those of the last piece. The callback
// hears of the read once (status 1 or 2) when its origin is the port's
// localOrigin. Nothing queued, returning the list's size, for a length of 0
// or less. Nothing done, returning 0: null; without `force` also an address
// that does not parse (negative) or no port record. Any thread; the list
// lock.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL AddListOnceReadVar(PlcVar* var, int32_t force);
// Replaces the cyclic read list with the merged block reads of the host's
// tags (kind, station, addressText, length of each HostVar), planned with
// the port's maxPerRequest, defaultStation, perStation, encapsulated and
// localOrigin and the options of SetPlanOptions; no block is longer than one
// frame carries, whatever maxPerRequest says. Tags of length 0 or less,
// of kinds above 7, whose address does not parse or whose items run past
// what the wire addresses plan nothing, each on its own: the tags beside
// them are read. Forgets
// refused blocks; unless the host's list is empty, sets the port's
// scanComplete to 0 and starts a new scan. Returns 0 for a flat plan, the number of planned
// entries per station. Null or no port record: 0, nothing done. Any thread
// (the loop takes the new list with its next request); the list lock.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL ReCreatReadVarList(QList<HostVar>* hostVars);
// The frame to send next. While a frame is pending (not yet accepted or
// given up by DataCom) it is that frame again (a Modbus TCP frame with the
// next transaction identifier once a try of it failed). Otherwise the next request
// is encoded from the head of the write list, else of the one-shot list
// (each at most five turns in a row), else of the cyclic list, with the
// port's framing, setting its framesExpected and framesAnswered; a write
// reaches the image only as the slave confirms it (see "The image after a
// write"). Null when there is nothing to send (then scanComplete becomes 1),
// when an entry no frame can carry was dropped (a cyclic entry moves on, a
// one-shot read reports status 2, a write is dropped), without a port
// record, or when called from inside the completion callback. The frame is the driver's, valid
// until the next ComCommunication or DataCom. Exchange thread only; no lock on the pending path,
// else the list lock and, for the write-through, the image lock inside it.
RTUMASTER_EXPORT ComFrame* RTUMASTER_CALL ComCommunication();
// Hands back what arrived for the pending frame: the first `count` bytes of
// *reply (null or count 0: nothing received). Returns the driver's record of
// the request, never null, valid until the next DataCom; its `result` is a
// ResultCode: 1 (100) accepted, 0 to be sent again, else given up. The reply
// is judged by the framing its request went out with; a read reply must come
// from the station asked, answer the function sent and carry a byte count
// equal to the bytes asked for, a plain write's reply must be its echo. A
// good read reply of the driver's own is decoded into the image, a confirmed
// write stored (see "The image after a write"); the retry counter, framesAnswered,
// scanComplete and the lists move on, and a give-up discards the waiting
// writes and one-shot reads of the station (see ResultCode). Nothing
// pending: result 1, nothing else done. No port record: the record as it
// was. From inside the completion callback: nothing done, the record as it
// was. Exchange thread only; the list lock, and the image lock inside it
// while decoding; the completion callbacks run after both are released.
RTUMASTER_EXPORT PlcVar* RTUMASTER_CALL DataCom(QByteArray* reply, int32_t count);
// Reads `count` items at addressText (parsed for `kind`) from the local
// image, of `station` when the port is perStation, into *out: one byte (0
// or 1) per item for kinds 0 to 3, two per register for kinds 4 to 7 (low
// byte first; a pair's value least significant byte first). Items that no
// reply has filled, or past the end of an area, read 0; the image does not
// grow. Returns 1; also 1 with *out emptied for a count of 0 or a kind
// outside 0 to 7. Nothing done, returning 0: a null addressText or out, or
// no port record (*out untouched); a count below 0 or above 1048576 (*out
// emptied); an address that does not parse, items past what the wire
// addresses (65536 coils, discrete inputs or registers, 16 x 65536 register
// bits; a pair read of one register reads two), or per station a station
// outside 0..247 (*out 2 x count zero bytes).
// The first argument is not used. Any thread; the image lock.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL GetRegisterData(int32_t unused, int32_t kind,
                                                        QString* addressText, int32_t station,
                                                        QByteArray* out, int32_t count);
// Writes `count` items at addressText (parsed for `kind`) from *values, laid
// out as GetRegisterData gives them (a bit item is set when its byte is 1).
// With the port's writeMode other than 2 it stores them into the local
// image only, for any kind 0 to 7 (another kind stores nothing), skipping
// items past an area end or beyond *values, and returns 1. With writeMode 2 it queues writes for
// the slave (AddListWriteVar): one per bit for kinds 0 and 3 (one for all the coils of kind 0
// with PlanOptions::multipleCoils and the plain framing), pieces of at most maxPerRequest
// registers for kinds 5 and 7 (never splitting a pair), with `name`, requesterId and jobId, the
// port's framing and localOrigin, and returns the write list's size; 0 for a count of 0, a
// read-only kind or one outside 0 to 7; the image shows the values once the slave confirms
// them. `name` may be null. Nothing done, returning 0: a null addressText or
// values, no port record, a count below 0 or above 1048576, an address that does not parse, items
// or a station off the wire as for GetRegisterData (nothing stored or queued). Any thread; the
// list lock to queue and the image lock to store, one at a time.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL SetRegisterData(QString* name, int32_t kind,
                                                        QString* addressText, int32_t station,
                                                        QByteArray* values, int32_t count,
                                                        int32_t requesterId, int32_t jobId);
// The flat address of an address text, or -1 for a text that names nothing
// on the wire: kinds 2 and 3 take exactly "register.bit" (register 0..65535,
// bit 0..15) and give register x 16 + bit; every other kind takes a number
// 0..65535. Only the digits 0-9 make a number: a sign, a space, a letter, an
// empty text or part, a second "." are refused. A negative result means "no
// address" to every export. Null: -1. Reads nothing of the driver; any
// thread, no lock.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL PLCAddressChangeIntef(int32_t kind, QString* addressText);
// Sets the read planner's options for the next ReCreatReadVarList, the
// write functions (multipleCoils, singleRegisterFc16) for the next write
// encoded and the framing (modbusTcp) for the next request encoded. Reads no
// more than options->size bytes of the record and takes the fields beyond
// them as 0; returns the bytes taken (at most sizeof(PlanOptions)). Null, or
// a size below 4: no options (the standard planner and write functions, RTU
// frames), returns 0. Any thread; the list lock.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL SetPlanOptions(const PlanOptions* options);
// Encodes a device request into *frame (check bytes included) and returns
// the reply length to expect: the echo's length for DeviceEcho, -1 (any; the
// reply's own counts tell where it ends) for the other two. The host sends
// it on its line when no frame of the exchange loop is pending, e.g. before
// the loop starts or while ComCommunication has nothing to send. Returns 0
// with *frame emptied for a request the wire does not carry (a station
// outside 1..247, another function, an echo's sub-function other than 0 or
// data not 2..250 bytes of whole words, a read code outside 1..4 or an
// object outside 0..255, data with the other two). Nothing done, returning
// 0: a null request or frame, a size below 4. Touches nothing of the
// driver's; any thread, no lock.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL BuildDeviceRequest(const DeviceRequest* request,
                                                           QByteArray* frame);
// Judges the first `count` bytes of *reply (null or count 0: nothing
// received) as the answer to *request, fills *answer and returns its result
// (DeviceReply::result). Nothing done, returning 0: a null request or
// answer, a size below 4 in either, or a request BuildDeviceRequest builds no
// frame for. Touches nothing of the driver's; any thread, no lock.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL ReadDeviceReply(const DeviceRequest* request,
                                                        const QByteArray* reply, int32_t count,
                                                        DeviceReply* answer);
}

// Function-pointer types of the exports, for hosts that resolve them at run
// time (QLibrary::resolve, dlsym, GetProcAddress); rtumaster_exports.h
// resolves all of them by name.
namespace rtumaster {
using SetComInfoFn = void(RTUMASTER_CALL*)(ComInfo*);
using RegistCallBackFuncIntfFn = void(RTUMASTER_CALL*)(CompletionCallback, int32_t);
using FlashLocalRegisterFn = void(RTUMASTER_CALL*)(int32_t, int32_t, int32_t);
using QueryFinishFlagFn = int32_t(RTUMASTER_CALL*)();
using AddListReadVarFn = int32_t(RTUMASTER_CALL*)(PlcVar*);
using AddListWriteVarFn = int32_t(RTUMASTER_CALL*)(PlcVar*, int32_t);
using AddListOnceReadVarFn = int32_t(RTUMASTER_CALL*)(PlcVar*, int32_t);
using ReCreatReadVarListFn = int32_t(RTUMASTER_CALL*)(QList<HostVar>*);
using ComCommunicationFn = ComFrame*(RTUMASTER_CALL*)();
using DataComFn = PlcVar*(RTUMASTER_CALL*)(QByteArray*, int32_t);
using GetRegisterDataFn = int32_t(RTUMASTER_CALL*)(int32_t, int32_t, QString*, int32_t, QByteArray*,
                                                   int32_t);
using SetRegisterDataFn = int32_t(RTUMASTER_CALL*)(QString*, int32_t, QString*, int32_t,
                                                   QByteArray*, int32_t, int32_t, int32_t);
using PLCAddressChangeIntefFn = int32_t(RTUMASTER_CALL*)(int32_t, QString*);
using SetPlanOptionsFn = int32_t(RTUMASTER_CALL*)(const PlanOptions*);
using BuildDeviceRequestFn = int32_t(RTUMASTER_CALL*)(const DeviceRequest*, QByteArray*);
using ReadDeviceReplyFn = int32_t(RTUMASTER_CALL*)(const DeviceRequest*, const QByteArray*, int32_t,
                                                   DeviceReply*);
}  // namespace rtumaster

#endif
