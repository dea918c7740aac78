// The host's entry points. Each forwards to the library's one driver object;
// none lets an exception or a null pointer cross back into the host.
#include <new>

#include "core/driver.h"
#include "planning/planning.h"

namespace {

Modbus_RTU_Master theDriver;  // built when the library is loaded, destroyed at unload

template <typename R, typename F>
R guarded(R nothing, F&& f) noexcept {
    try {
        return f();
    } catch (...) {  // std::bad_alloc from Qt containers is the only expected one
        return nothing;
    }
}

}  // namespace

extern "C" {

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
    if (!var) return guarded(int32_t(0), [] { return theDriver.readVarCount(); });
    return guarded(int32_t(0), [&] { return theDriver.addCyclicRead(*var); });
}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL AddListWriteVar(PlcVar* var, int32_t force) {
    if (!var) return 0;
    return guarded(int32_t(0), [&] { return theDriver.queueWrite(*var, force); });
}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL AddListOnceReadVar(PlcVar* var, int32_t force) {
    if (!var) return 0;
    return guarded(int32_t(0), [&] { return theDriver.queueOnceRead(*var, force); });
}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL ReCreatReadVarList(QList<HostVar>* hostVars) {
    if (!hostVars) return 0;
    return guarded(int32_t(0), [&] { return theDriver.rebuildReadList(*hostVars); });
}

RTUMASTER_EXPORT ComFrame* RTUMASTER_CALL ComCommunication() {
    return guarded(static_cast<ComFrame*>(nullptr), [] { return theDriver.nextFrame(); });
}

RTUMASTER_EXPORT PlcVar* RTUMASTER_CALL DataCom(QByteArray* reply, int32_t count) {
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
    const QString noName;
    return guarded(int32_t(0), [&] {
        return theDriver.setRegisterData(name ? *name : noName, kind, *addressText, station,
                                         *values, count, requesterId, jobId);
    });
}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL PLCAddressChangeIntef(int32_t kind, QString* addressText) {
    if (!addressText) return -1;
    return guarded(int32_t(-1), [&] { return rtu::plcAddressToFlat(kind, *addressText); });
}

RTUMASTER_EXPORT int32_t RTUMASTER_CALL SetPlanOptions(const PlanOptions* options) {
    return guarded(int32_t(0), [&] { return theDriver.setPlanOptions(options); });
}

}  // extern "C"
