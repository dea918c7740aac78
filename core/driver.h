// The driver object: every piece of state the driver keeps, and the
// operations behind the exports. The library holds one static instance; the
// tests make their own.
#ifndef RTUMASTER_DRIVER_H
#define RTUMASTER_DRIVER_H

#include <QtCore/QMutex>
#include <atomic>
#include <vector>

#include "image/image.h"
#include "planning/planning.h"
#include "rtumaster.h"

class Modbus_RTU_Master {
public:
    // Exported (both constructor entries) for hosts that construct one.
    RTUMASTER_EXPORT Modbus_RTU_Master();
    ~Modbus_RTU_Master();
    Modbus_RTU_Master(const Modbus_RTU_Master&) = delete;
    Modbus_RTU_Master& operator=(const Modbus_RTU_Master&) = delete;

    // Set-up.
    void setComInfo(ComInfo* info);
    void registCallBack(CompletionCallback cb) { callback = cb; }
    static int32_t queryFinishFlag() { return 1; }

    // Registration.
    int32_t addListReadVar(const PlcVar& var);  // takes listMutex
    int32_t readVarCount();                     // takes listMutex
    int32_t addListWriteVar(const PlcVar& var, int32_t force);
    int32_t addListOnceReadVar(PlcVar& var, int32_t force);
    // Replaces the cyclic list with merged block reads (see planning/planning.h).
    int32_t reCreatReadVarList(const QList<HostVar>& hostVars);
    // Options of the next plans; returns the bytes of the record taken.
    int32_t setPlanOptions(const PlanOptions* options);

    // The exchange loop (one thread).
    ComFrame* comCommunication();
    PlcVar* dataCom(const QByteArray* reply, int32_t count);

    // Screen access.
    int32_t getRegisterData(int32_t kind, const QString& addressText, int32_t station,
                            QByteArray& out, int32_t count);
    int32_t setRegisterData(const QString& name, int32_t kind, const QString& addressText,
                            int32_t station, const QByteArray& values, int32_t count,
                            int32_t requesterId, int32_t jobId);

    ComInfo* comInfo = nullptr;
    QList<PlcVar> readVarList;
    QList<PlcVar> writeVarList;
    QList<PlcVar> onceReadVarList;
    QList<ComFrame> pendingFrameList;
    CompletionCallback callback = nullptr;
    QMutex listMutex;
    PlcVar currentVar;
    int32_t currentListKind = ListNone;
    int32_t writeTurns = 0;
    int32_t onceReadTurns = 0;
    int32_t readCycleCount = 0;
    // Read by screen threads (SetRegisterData) while the exchange loop sets it.
    std::atomic<uint8_t> lastFailed{0};
    // Exception code of the last reply DataCom judged, -1 when that reply was
    // not an exception reply. Exchange thread only.
    int32_t lastExceptionCode = -1;
    rtu::RegisterImage image;      // areas, stationBlockList and imageMutex
    rtu::PlanChoices planChoices;  // under listMutex
    rtu::RefusalMemory refusals;   // of the current plan, under listMutex

    enum ListKind : int32_t { ListCyclic = 0, ListWrite = 1, ListOnce = 2, ListNone = 100 };
    static constexpr int kMaxTurns = 5;
    static constexpr int kMaxQueued = 1024;

private:
    // How DataCom judged the reply to the head frame.
    enum Failure { NoFailure, BadReply, NoReply, BadLength, Refused };
    struct Verdict {
        Failure failure = NoFailure;
        int32_t code = ResultOk;     // when accepted: 1 or 100
        int32_t exceptionCode = -1;  // the code of an exception reply
    };
    // A completion callback waiting for the driver to release its locks.
    struct Notification {
        int32_t requesterId, jobId, status;
    };

    bool isOwn(const PlcVar& var) const { return var.origin == comInfo->localOrigin; }
    bool perStation() const { return comInfo->perStation != 0; }
    void encodeHead(int32_t listKind);
    void dropUnencodable(int32_t listKind);
    bool cyclicHeadToRead();
    Verdict judgeReply(const QByteArray& bytes, int32_t n, const ComFrame& head, bool own);
    void finishRequest(int32_t code, bool own, const PlcVar& sent, bool purge,
                       int32_t exceptionCode);
    void purgeAfterGiveUp(int32_t reportedRequester, int32_t reportedJob, bool reported);
    void cyclicReadRefused(const PlcVar& block, int32_t exceptionCode);
    // Queues a callback (caller holds listMutex); runDeferredCallbacks calls
    // the queued ones in order once the caller has released its locks, so a
    // callback may call any export.
    void notify(int32_t requesterId, int32_t jobId, int32_t status);
    void runDeferredCallbacks();
    void removeOncePair(int32_t requesterId, int32_t jobId);

    std::vector<Notification> deferredNotifications;  // guarded by listMutex
};

#endif
