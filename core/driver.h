// The driver object: every piece of state the driver keeps, and the
// operations behind the exports. The library holds one static instance; the
// tests make their own.
#ifndef RTUMASTER_DRIVER_H
#define RTUMASTER_DRIVER_H

#include <QtCore/QMutex>
#include <atomic>

#include "core/rtumaster.h"
#include "image/image.h"
#include "planning/planning.h"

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
    int32_t addListReadVar(const PlcVar& var);  // no lock: the planner holds listMutex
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
    rtu::RegisterImage image;      // areas, stationBlockList and imageMutex
    rtu::PlanChoices planChoices;  // under listMutex
    rtu::RefusalMemory refusals;   // of the current plan, under listMutex

    enum ListKind : int32_t { ListCyclic = 0, ListWrite = 1, ListOnce = 2, ListNone = 100 };
    static constexpr int kMaxTurns = 5;
    static constexpr int kMaxQueued = 1024;

private:
    bool isOwn(const PlcVar& var) const { return var.origin == comInfo->localOrigin; }
    bool perStation() const { return comInfo->perStation != 0; }
    void encodeHead(int32_t listKind);
    void dropUnencodable(int32_t listKind);
    bool cyclicHeadToRead();
    void finishRequest(int32_t code, bool own);
    void purgeAfterGiveUp(int32_t reportedRequester, int32_t reportedJob, bool reported);
    void notify(int32_t requesterId, int32_t jobId, int32_t status);
    void removeOncePair(int32_t requesterId, int32_t jobId);
};

#endif
