// The driver object: every piece of state the driver keeps, and the
// operations behind the exports (core/exports.cpp keeps the exports' own
// names and forwards to these). The library holds one static instance; the
// tests make their own.
#ifndef RTUMASTER_DRIVER_H
#define RTUMASTER_DRIVER_H

#include <QtCore/QMutex>
#include <atomic>
#include <vector>

#include "encoding/encoding.h"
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

    enum ListKind : int32_t { ListCyclic = 0, ListWrite = 1, ListOnce = 2, ListNone = 100 };
    // Statuses the completion callback hears for a one-shot read.
    enum CallbackStatus : int32_t { CallbackDone = 1, CallbackFailed = 2 };
    // ComInfo::writeMode that makes SetRegisterData queue writes (any other
    // value stores into the image only).
    static constexpr int32_t kWriteModeQueued = 2;
    // Consecutive turns of the write list and of the one-shot list before the
    // cyclic list has one.
    static constexpr int kMaxTurns = 5;
    // Entries the write and one-shot lists take without force.
    static constexpr int kMaxQueued = 1024;
    // Requester ids up to this are added to a failure code; others add 0.
    static constexpr int32_t kMaxReportedRequester = 11;
    // Modbus TCP: replies of this many earlier tries are known as late; at
    // most kMaxLatePerTry of them are discarded for one try, so a peer
    // repeating old replies cannot hold a request forever.
    static constexpr uint32_t kLateWindow = 1024;
    static constexpr int32_t kMaxLatePerTry = 16;

    // Set-up.
    void setComInfo(ComInfo* info);
    void setCallback(CompletionCallback cb) { callback = cb; }
    static int32_t finishFlag() { return 1; }

    // Registration.
    int32_t addCyclicRead(const PlcVar& var);  // appends to the cyclic list
    int32_t readVarCount();                    // entries of the cyclic list
    int32_t queueWrite(const PlcVar& var, int32_t force);
    int32_t queueOnceRead(PlcVar& var, int32_t force);
    // Replaces the cyclic list with merged block reads (see planning/planning.h).
    int32_t rebuildReadList(const QList<HostVar>& hostVars);
    // Options of the next plans; returns the bytes of the record taken.
    int32_t setPlanOptions(const PlanOptions* options);

    // The exchange loop (one thread).
    ComFrame* nextFrame();
    PlcVar* handleReply(const QByteArray* reply, int32_t count);
    // The record handleReply returns, valid for the driver's lifetime.
    PlcVar* currentRecord() { return &currentVar; }

    // Screen access.
    int32_t getRegisterData(int32_t kind, const QString& addressText, int32_t station,
                            QByteArray& out, int32_t count);
    int32_t setRegisterData(const QString& name, int32_t kind, const QString& addressText,
                            int32_t station, const QByteArray& values, int32_t count,
                            int32_t requesterId, int32_t jobId);

private:
    friend struct DriverInternals;

    // How a reply to the head frame is judged.
    enum Failure { NoFailure, BadReply, NoReply, BadLength, Refused };
    struct Verdict {
        Failure failure = NoFailure;
        int32_t exceptionCode = -1;  // the code of an exception reply
    };
    // The request on the line: the entry of the list it came from, whole, as
    // it was taken, the framing it went out with, and for a cyclic entry the
    // number of the planned block it reads (0: none). Its frames are
    // pendingFrameList, the next one to be answered at the head.
    struct InFlight {
        int32_t list = ListNone;
        PlcVar request;
        rtu::Framing framing = rtu::Framing::Rtu;
        int32_t block = 0;
    };
    // How a request ended: accepted with `code` (1 or 100), or given up or
    // refused with a failure code.
    struct Ending {
        int32_t code = ResultOk;
        bool givenUp = false;
        bool purge = false;             // discard what waits for the station
        bool writeUnconfirmed = false;  // a write frame of it went unconfirmed
        int32_t exceptionCode = -1;     // of the last reply
    };
    // A completion callback waiting for the driver to release its locks.
    struct Notification {
        int32_t requesterId, jobId, status;
    };

    // Marks the exchange thread busy for the length of a call.
    class ExchangeGuard {
    public:
        explicit ExchangeGuard(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
        ~ExchangeGuard() { flag_ = false; }
        ExchangeGuard(const ExchangeGuard&) = delete;
        ExchangeGuard& operator=(const ExchangeGuard&) = delete;

    private:
        std::atomic<bool>& flag_;
    };

    bool isOwn(const PlcVar& var) const { return var.origin == comInfo->localOrigin; }
    bool perStation() const { return comInfo->perStation != 0; }
    // The steps of an exchange. nextFrame: the list whose turn it is, its
    // head encoded into pendingFrameList and kept as the request in flight.
    void encodeHead(int32_t listKind);
    // The head frame as it goes on the line (stamped with its transaction).
    ComFrame* headToSend();
    // A transaction identifier of one of the last kLateWindow tries before
    // the one in flight.
    bool earlierTransaction(int32_t transaction) const;
    // A Modbus TCP reply of an earlier try of the request in flight: late,
    // whatever it holds, and no fault of this try.
    bool lateReply(const QByteArray& bytes, int32_t n, const ComFrame& head);
    void dropUnencodable(int32_t listKind);
    bool cyclicHeadToRead();
    // Brings readBlockList to readVarList's length: the entries it does not
    // reach read no planned block (caller holds listMutex).
    void alignReadBlocks();
    // The cyclic entry at the head, and its block number, to the end.
    void rotateCyclicHead();
    // handleReply: the reply checked once and judged; an accepted one taken
    // into the image (or into the write step behind a register bit's read
    // step); then the request either waits for its next frame, is tried
    // again, or ends.
    static Verdict judgeReply(const rtu::ReplyCheck& check);
    int32_t takeReply(const rtu::ReplyView& reply, bool own);
    void finishRequest(const Ending& end);
    void purgeAfterGiveUp(int32_t reportedRequester, int32_t reportedJob, bool reported);
    void cyclicReadRefused(const PlcVar& block, int32_t blockNumber, int32_t exceptionCode);
    // Queues a callback (caller holds listMutex); runDeferredCallbacks calls
    // the queued ones in order once the caller has released its locks, so a
    // callback may call any export.
    void notify(int32_t requesterId, int32_t jobId, int32_t status);
    void runDeferredCallbacks();
    void deliver(const std::vector<Notification>& due);  // caller holds no lock
    void removeOncePair(int32_t requesterId, int32_t jobId);
    // The image after a write: what a confirmed write frame put into the
    // slave (caller holds no lock).
    void storeConfirmedWrite(const ComFrame& frame);
    // A read of the items a refused or lost write touched, first of the
    // one-shot reads, reporting to nobody (caller holds listMutex).
    void queueReadBack(const PlcVar& write);
    // Takes the head of the one-shot list; true when it was a read-back.
    bool takeOnceHead(PlcVar& head);

    // The state. Two mutexes, never recursive; where both are held listMutex
    // is taken first.
    //
    // listMutex guards: readVarList, readBlockList, writeVarList, onceReadVarList,
    //   currentVar, inFlight.list, writeTurns, onceReadTurns,
    //   readCycleCount, readBacksAtHead, planChoices, refusals,
    //   deferredNotifications, and the port record's scanComplete.
    // image.imageMutex guards the image's areas and station blocks (see
    //   image/image.h).
    // The exchange thread (nextFrame, handleReply) alone uses, without a lock:
    //   pendingFrameList, inFlight, lastExceptionCode, the transaction
    //   state, inExchange, the port record's retry and frame counters.
    // comInfo and callback are set by setComInfo and setCallback, which a host
    //   calls before its loop starts or from a callback (on the exchange
    //   thread), and are read without a lock.
    ComInfo* comInfo = nullptr;
    CompletionCallback callback = nullptr;
    QMutex listMutex;
    QList<PlcVar> readVarList;
    // The refusal memory's block number of each cyclic entry, index for index
    // (0: a block it does not keep, such as a host's own entry); the driver's
    // own, never in a record a host sees.
    QList<int32_t> readBlockList;
    QList<PlcVar> writeVarList;
    QList<PlcVar> onceReadVarList;
    PlcVar currentVar;
    InFlight inFlight;
    int32_t writeTurns = 0;
    int32_t onceReadTurns = 0;
    int32_t readCycleCount = 0;
    // The first readBacksAtHead one-shot entries are the driver's read-backs
    // of failed writes (queueReadBack), which no callback hears of.
    int32_t readBacksAtHead = 0;
    rtu::PlanChoices planChoices;  // of the next plans
    rtu::RefusalMemory refusals;   // of the current plan
    std::vector<Notification> deferredNotifications;
    QList<ComFrame> pendingFrameList;
    // Exception code of the last reply handleReply judged, -1 when that
    // reply was not an exception reply.
    int32_t lastExceptionCode = -1;
    // Modbus TCP: the transaction identifier of the last try sent, whether
    // the head frame carries it, how many tries have gone out (up to the
    // window), the late replies discarded for the head and in all.
    uint16_t lastTransaction = 0;
    bool headStamped = false;
    uint32_t transactionsSent = 0;
    int32_t lateForHead = 0;
    int64_t lateReplies = 0;
    // Set while nextFrame or handleReply runs: a callback calling either
    // of them from inside does nothing.
    std::atomic<bool> inExchange{false};
    rtu::RegisterImage image;  // areas, stationBlockList and imageMutex
};

// Test seam: the unit tests and fuzz targets stage and observe, through
// this view, the state that no operation exposes (list contents, turn
// counters, the image's raw areas). The library never uses it.
struct DriverInternals {
    explicit DriverInternals(Modbus_RTU_Master& d)
        : comInfo(d.comInfo),
          readVarList(d.readVarList),
          readBlockList(d.readBlockList),
          writeVarList(d.writeVarList),
          onceReadVarList(d.onceReadVarList),
          pendingFrameList(d.pendingFrameList),
          listMutex(d.listMutex),
          currentVar(d.currentVar),
          currentListKind(d.inFlight.list),
          writeTurns(d.writeTurns),
          onceReadTurns(d.onceReadTurns),
          readCycleCount(d.readCycleCount),
          readBacksAtHead(d.readBacksAtHead),
          lastExceptionCode(d.lastExceptionCode),
          lateReplies(d.lateReplies),
          framing(d.inFlight.framing),
          headStamped(d.headStamped),
          lastTransaction(d.lastTransaction),
          transactionsSent(d.transactionsSent),
          lateForHead(d.lateForHead),
          image(d.image),
          planChoices(d.planChoices),
          refusals(d.refusals) {}
    ComInfo*& comInfo;
    QList<PlcVar>& readVarList;
    QList<int32_t>& readBlockList;  // shorter than readVarList: the rest 0
    QList<PlcVar>& writeVarList;
    QList<PlcVar>& onceReadVarList;
    QList<ComFrame>& pendingFrameList;
    QMutex& listMutex;
    PlcVar& currentVar;
    int32_t& currentListKind;  // the list of the request in flight
    int32_t& writeTurns;
    int32_t& onceReadTurns;
    int32_t& readCycleCount;
    int32_t& readBacksAtHead;
    int32_t& lastExceptionCode;
    int64_t& lateReplies;
    rtu::Framing& framing;  // of the request in flight
    bool& headStamped;
    uint16_t& lastTransaction;
    uint32_t& transactionsSent;
    int32_t& lateForHead;
    rtu::RegisterImage& image;
    rtu::PlanChoices& planChoices;
    rtu::RefusalMemory& refusals;
};

#endif
