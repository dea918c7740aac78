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
    // Planned entries then carry a block number in `reserved52`.
    int32_t splitRefused;
    int32_t refusedEvery;  // scans between reads of a refused tag (0: 10)
};

// Called from inside DataCom or ComCommunication when a one-shot read
// finishes: status 1 done, 2 failed (also for a read that cannot be sent).
// Several calls come in the order the reads finished. The driver has released
// its locks by then, so the callback may call any export, e.g. queue the next
// read or a write. cdecl, like the exports.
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
static_assert(offsetof(ComInfo, maxPerRequest) == 16 && offsetof(ComInfo, defaultStation) == 24 &&
                  offsetof(ComInfo, retryLimit) == 28 && offsetof(ComInfo, retryCount) == 32 &&
                  offsetof(ComInfo, perStation) == 36 && offsetof(ComInfo, clearedOnSet1) == 40 &&
                  offsetof(ComInfo, framesExpected) == 44 &&
                  offsetof(ComInfo, framesAnswered) == 48 &&
                  offsetof(ComInfo, clearedOnSet2) == 52 && offsetof(ComInfo, encapsulated) == 56 &&
                  offsetof(ComInfo, localOrigin) == 60 && offsetof(ComInfo, writeMode) == 64 &&
                  offsetof(ComInfo, scanComplete) == 68 && offsetof(ComInfo, callbackContext) == 72,
              "ComInfo field offsets");
static_assert(offsetof(HostVar, kind) == 1 && offsetof(HostVar, station) == 2 &&
                  offsetof(HostVar, addressText) == 8 && offsetof(HostVar, name) == 12 &&
                  offsetof(HostVar, length) == 16,
              "HostVar field offsets");
static_assert(sizeof(PlanOptions) == 28 && offsetof(PlanOptions, refusedEvery) == 24,
              "PlanOptions layout");
#endif

extern "C" {
RTUMASTER_EXPORT void RTUMASTER_CALL SetComInfo(ComInfo* info);
RTUMASTER_EXPORT void RTUMASTER_CALL RegistCallBackFuncIntf(CompletionCallback callback,
                                                            int32_t unused);
RTUMASTER_EXPORT void RTUMASTER_CALL FlashLocalRegister(int32_t a, int32_t b, int32_t c);
RTUMASTER_EXPORT int32_t RTUMASTER_CALL QueryFinishFlag();
RTUMASTER_EXPORT int32_t RTUMASTER_CALL AddListReadVar(PlcVar* var);
RTUMASTER_EXPORT int32_t RTUMASTER_CALL AddListWriteVar(PlcVar* var, int32_t force);
RTUMASTER_EXPORT int32_t RTUMASTER_CALL AddListOnceReadVar(PlcVar* var, int32_t force);
RTUMASTER_EXPORT int32_t RTUMASTER_CALL ReCreatReadVarList(QList<HostVar>* hostVars);
RTUMASTER_EXPORT ComFrame* RTUMASTER_CALL ComCommunication();
RTUMASTER_EXPORT PlcVar* RTUMASTER_CALL DataCom(QByteArray* reply, int32_t count);
RTUMASTER_EXPORT int32_t RTUMASTER_CALL GetRegisterData(int32_t unused, int32_t kind,
                                                        QString* addressText, int32_t station,
                                                        QByteArray* out, int32_t count);
RTUMASTER_EXPORT int32_t RTUMASTER_CALL SetRegisterData(QString* name, int32_t kind,
                                                        QString* addressText, int32_t station,
                                                        QByteArray* values, int32_t count,
                                                        int32_t requesterId, int32_t jobId);
RTUMASTER_EXPORT int32_t RTUMASTER_CALL PLCAddressChangeIntef(int32_t kind, QString* addressText);
// Sets the read planner's options (null: none). Returns the number of bytes
// of the record the driver took, 0 for none; takes the list lock.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL SetPlanOptions(const PlanOptions* options);
}

// Function-pointer types of the exports, for hosts that resolve them at run
// time (QLibrary::resolve, dlsym, GetProcAddress).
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
}  // namespace rtumaster

#endif
