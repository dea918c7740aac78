// The host's entry points. Each forwards to the library's one driver object;
// none lets an exception or a null pointer cross back into the host.
#include <cstddef>
#include <new>
#include <type_traits>

#include "core/driver.h"
#include "encoding/encoding.h"
#include "planning/planning.h"

namespace {

Modbus_RTU_Master theDriver;  // built when the library is loaded, destroyed at unload

// R comes from the first argument, so callers write int32_t(0) or a cast null pointer to fix the
// return type. The fallback is computed before f runs, and whatever f changed before it threw
// stays changed.
template <typename R, typename F>
R guarded(R nothing, F&& f) noexcept {
    try {
        return f();
    } catch (...) {  // std::bad_alloc from Qt containers is the only expected one
        return nothing;
    }
}

// Whether a host's record of `size` bytes holds the field at `offset`.
inline bool holds(int32_t size, size_t offset, size_t width) {
    // The sign test comes first because a negative size cast to size_t would turn huge and hold
    // everything. The whole field must fit: 4 bytes at offset 4 need a size of 8, and 7 is
    // refused.
    return size >= 0 && offset + width <= size_t(size);
}

// decltype of a reference parameter is a reference type, which offsetof cannot take, hence the
// remove_reference.
#define RTUMASTER_HOLDS(record, field)                                               \
    holds((record).size, offsetof(std::remove_reference_t<decltype(record)>, field), \
          sizeof((record).field))

// The host's device request as the checked wire request; fields beyond its
// size count as 0.
bool deviceWireRequest(const DeviceRequest& r, rtu::WireRequest& out) {
    const auto field = [&](bool held, int32_t value) { return held ? int64_t(value) : 0; };
    const int64_t function = field(RTUMASTER_HOLDS(r, function), r.function);
    // Checked before the narrowing to uint8_t, which would turn 0x12B into 0x2B and send another
    // function.
    if (function < 0 || function > 0xFF) return false;
    return rtu::WireRequest::makeDevice(field(RTUMASTER_HOLDS(r, station), r.station),
                                        uint8_t(function),
                                        field(RTUMASTER_HOLDS(r, readCode), r.readCode),
                                        field(RTUMASTER_HOLDS(r, objectId), r.objectId),
                                        RTUMASTER_HOLDS(r, data) ? r.data : QByteArray(), out);
}

// The host's own size, already in the record, decides which fields are written, so a host built
// with a shorter record keeps the memory behind it untouched.
void fillDeviceReply(const rtu::DeviceAnswer& a, DeviceReply& out) {
    if (RTUMASTER_HOLDS(out, result)) out.result = a.result;
    if (RTUMASTER_HOLDS(out, exceptionCode)) out.exceptionCode = a.exceptionCode;
    if (RTUMASTER_HOLDS(out, conformity)) out.conformity = a.conformity;
    if (RTUMASTER_HOLDS(out, moreFollows)) out.moreFollows = a.moreFollows;
    if (RTUMASTER_HOLDS(out, nextObjectId)) out.nextObjectId = a.nextObjectId;
    if (RTUMASTER_HOLDS(out, objectCount)) out.objectCount = a.objectCount;
    if (RTUMASTER_HOLDS(out, data)) out.data = a.data;
}

}  // namespace

extern "C" {

// The driver keeps this pointer, so the record must outlive its use. While none is set,
// ComCommunication returns null and ReCreatReadVarList returns 0.
RTUMASTER_EXPORT void RTUMASTER_CALL SetComInfo(ComInfo* info) {
    theDriver.setComInfo(info);
}

RTUMASTER_EXPORT void RTUMASTER_CALL RegistCallBackFuncIntf(CompletionCallback callback, int32_t) {
    theDriver.setCallback(callback);
}

RTUMASTER_EXPORT void RTUMASTER_CALL FlashLocalRegister(int32_t, int32_t, int32_t) {}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL QueryFinishFlag() {
    return Modbus_RTU_Master::finishFlag();
}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL AddListReadVar(PlcVar* var) {
    // A null record asks for the length of the cyclic list and adds nothing.
    if (!var) return guarded(int32_t(0), [] { return theDriver.readVarCount(); });
    return guarded(int32_t(0), [&] { return theDriver.addCyclicRead(*var); });
}

// Returns the queue's length, which does not prove the write was added: unless force is 1, it may
// replace a waiting write to the same target, or be left out of a full queue.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL AddListWriteVar(PlcVar* var, int32_t force) {
    if (!var) return 0;
    return guarded(int32_t(0), [&] { return theDriver.queueWrite(*var, force); });
}

// Unless force is 1, the host's record is rewritten: address and length end up as those of the
// last piece queued, so refill it before using it again.
RTUMASTER_EXPORT int32_t RTUMASTER_CALL AddListOnceReadVar(PlcVar* var, int32_t force) {
    if (!var) return 0;
    return guarded(int32_t(0), [&] { return theDriver.queueOnceRead(*var, force); });
}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL ReCreatReadVarList(QList<HostVar>* hostVars) {
    // A null list leaves the present plan alone, whereas an empty one clears it once a port record
    // is set; both return 0.
    if (!hostVars) return 0;
    return guarded(int32_t(0), [&] { return theDriver.rebuildReadList(*hostVars); });
}

// The frame stays the driver's and the host must not free it. Null does not always mean an idle
// line: an entry that could not be encoded is dropped with a null too, and the next call goes on
// to the entries behind it.
RTUMASTER_EXPORT ComFrame* RTUMASTER_CALL ComCommunication() {
    return guarded(static_cast<ComFrame*>(nullptr), [] { return theDriver.nextFrame(); });
}

RTUMASTER_EXPORT PlcVar* RTUMASTER_CALL DataCom(QByteArray* reply, int32_t count) {
    // currentRecord is evaluated before the reply is handled, so it is the record returned if
    // handling throws. A null reply is passed on to the driver.
    return guarded(theDriver.currentRecord(), [&] { return theDriver.handleReply(reply, count); });
}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL GetRegisterData(int32_t, int32_t kind, QString* addressText,
                                                        int32_t station, QByteArray* out,
                                                        int32_t count) {
    if (!addressText || !out) return 0;
    return guarded(int32_t(0), [&] {
        return theDriver.getRegisterData(kind, *addressText, station, *out, count);
    });
}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL SetRegisterData(QString* name, int32_t kind,
                                                        QString* addressText, int32_t station,
                                                        QByteArray* values, int32_t count,
                                                        int32_t requesterId, int32_t jobId) {
    if (!addressText || !values) return 0;
    // Stands in for a null name, which is allowed here, and is declared outside the lambda so that
    // the reference lasts for the whole call.
    const QString noName;
    return guarded(int32_t(0), [&] {
        return theDriver.setRegisterData(name ? *name : noName, kind, *addressText, station,
                                         *values, count, requesterId, jobId);
    });
}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL PLCAddressChangeIntef(int32_t kind, QString* addressText) {
    // Failure is -1 because 0 is a usable flat address.
    if (!addressText) return -1;
    return guarded(int32_t(-1), [&] { return rtu::plcAddressToFlat(kind, *addressText); });
}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL SetPlanOptions(const PlanOptions* options) {
    // Null goes through, as it means no options. Each call replaces the earlier choices as a
    // whole.
    return guarded(int32_t(0), [&] { return theDriver.setPlanOptions(options); });
}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL BuildDeviceRequest(const DeviceRequest* request,
                                                           QByteArray* frame) {
    // A size below 4 does not even cover the size field itself. This exit leaves the host's frame
    // as it was.
    if (!request || !frame || request->size < 4) return 0;
    return guarded(int32_t(0), [&] {
        rtu::WireRequest wire;
        if (!deviceWireRequest(*request, wire)) {
            // Emptied so that a frame from an earlier call is not sent in place of the refused
            // request.
            frame->clear();
            return int32_t(0);
        }
        *frame = wire.frame();
        return rtu::deviceReplyLength(wire);
    });
}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL ReadDeviceReply(const DeviceRequest* request,
                                                        const QByteArray* reply, int32_t count,
                                                        DeviceReply* answer) {
    if (!request || !answer || request->size < 4 || answer->size < 4) return 0;
    return guarded(int32_t(0), [&] {
        // The request is rebuilt to judge the reply against it, so the host must pass the same
        // record it built the frame from.
        rtu::WireRequest wire;
        if (!deviceWireRequest(*request, wire)) return int32_t(0);
        const QByteArray none;
        // A null reply is judged as an empty one with count 0, whatever count the host gave.
        const rtu::DeviceAnswer a =
            rtu::judgeDeviceReply(wire, reply ? *reply : none, reply ? count : 0);
        fillDeviceReply(a, *answer);
        // Returned as well as stored, so a host whose record is too short for the result field
        // still gets it.
        return a.result;
    });
}

}  // extern "C"
