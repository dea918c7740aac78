// One run of rtuhost: the exchange loop over the line, the accounting of
// scans, writes and one-shot reads, and what the person watching sees.
//
// A scan is one pass over the driver's planned cyclic read list: it is
// complete when as many cyclic requests have finished (accepted or given up;
// a given-up entry still moves to the end of the list) as the plan holds, or
// when the driver has nothing to send. The plan's size is what
// ReCreatReadVarList returns in per-station mode; in flat mode the host learns
// it on the first pass, as the number of cyclic requests finished before the
// first planned block comes round again. The driver's own scanComplete flag
// counts writes and one-shot reads too and stays set until a failure, so it
// is shown but not used to delimit scans.
//
// session.cpp holds the loop and its accounting, sessionview.cpp the table,
// the events and the --once summary, tracing.cpp the trace lines.
#ifndef RTUHOST_SESSION_H
#define RTUHOST_SESSION_H

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>
#include <csignal>

#include "backoff.h"
#include "csvlog.h"
#include "display.h"
#include "driverlib.h"
#include "gateway.h"
#include "line.h"
#include "options.h"
#include "pending.h"
#include "planoptions.h"
#include "replytiming.h"
#include "requests.h"
#include "tagfile.h"
#include "tracing.h"

enum ExitCode { ExitOk = 0, ExitFailedTags = 1, ExitUsage = 2, ExitPort = 3, ExitRecord = 4 };

// Set by SIGINT and SIGTERM (and by the end of a --once run): the loop stops.
extern volatile std::sig_atomic_t gStop;

// The port record's callbackContext: the completion callback checks it.
constexpr int32_t kCallbackContext = 0x5254;  // "RT": recognisable in a debugger

inline bool okResult(int code) {
    return code == ResultOk || code == ResultForeignOk;
}

class Session {
public:
    Session(const TagFile& file, const HostOptions& opt, DriverLib& drv, Line& line, ComInfo& info)
        : file_(file),
          tags_(file.tags),
          opt_(opt),
          drv_(drv),
          line_(line),
          info_(info),
          backoff_(opt.backoffMs, opt.backoffMaxMs),
          requestBackoff_(opt.backoffMs, opt.backoffMaxMs),
          timing_(file.port.responseTimeoutMs, opt.timeoutCeilingMs(file.port.responseTimeoutMs),
                  opt.guardMs),
          answers_(4 * opt.timeoutCeilingMs(file.port.responseTimeoutMs)) {}

    // Runs until a signal, --seconds or the end of a --once scan; the exit code.
    int run(const QList<WriteRequest>& writes, QList<ReadRequest>& reads);
    void setPlanTuner(PlanTuner* tuner) { tuner_ = tuner; }
    void setCsv(CsvLog* csv) { csv_ = csv; }
    void setGateway(HostGateway* gateway) { gateway_ = gateway; }
    const Stats& stats() const { return stats_; }
    double elapsedS() const { return double(clock_.nsecsElapsed()) / 1e9; }

private:
    // What the loop keeps of a frame: DataCom may free it.
    struct Request {
        QByteArray bytes;  // as it goes on the line
        int replyLength = 0;
        int dataLength = 0;
        PlcVar var;
        FrameClass cls = FrameClass::Cyclic;
        bool fresh = true;       // not a retry of the frame before
        int station = 0;         // as the frame addresses it
        int function = -1;       // the frame's function code, -1: encapsulated
        bool broadcast = false;  // replyLength 0: nobody answers
    };
    enum class Sent { Done, Interrupted, PortError };
    struct Exchange {
        StationBackoff::Decision decision = StationBackoff::Decision::Send;
        bool alone = false;         // the decision is the request's own back-off
        bool noConnection = false;  // not sent: the connection is down
        int timeoutMs = 0;
        // Not sent, the line busy or the station not found in step: taken
        // as nothing received.
        bool notSent = false;
        Line::Reply reply;
    };

    // The loop's steps (session.cpp).
    void start(QList<ReadRequest>& reads);
    void idle();
    Request takeRequest(const ComFrame& frame, bool fresh) const;
    bool beginRequest(const Request& r);
    Sent exchange(const Request& r, Exchange* x);
    void decide(const Request& r, Exchange* x);
    void guardAfterTimeout(const Request& r);
    enum class Step { InStep, NotInStep, Interrupted, PortError, Lost };
    Step bringInStep(const Request& r);
    Step bringInStepBySilence(const Request& r);
    // True when a wait of the line checks ended with the line itself (stopped,
    // lost or failed), with the step that makes.
    bool lineEnded(Line::End end, Step* step);
    void answerArrived(const QByteArray& frame, qint64 lateMs);
    bool lateFrames(const QByteArray& bytes, const char* where);
    bool settleLine();
    bool connectAgain();
    int nextConnectPeriod() const;
    void connectionLost();
    void backOff(const Request& r, const Exchange& x, int result);
    void account(const Request& r, const Exchange& x, const PlcVar& done);
    int finish();

    // Scans, tags, writes and one-shot reads (session.cpp).
    void prepareTags();
    void queueOnceReads(QList<ReadRequest>& reads);
    bool cyclicPassEnds(const Request& r);
    void indexTags();
    int groupKey(int kind, int station) const;
    void attribute(const PlcVar& v, int result, int exception, qint64 nowMs);
    void refreshValues();
    void completeScan();
    void noteFresh(bool quiet);
    int queueRegisterWrite(const Tag& t, const WriteRequest& w, int jobId);
    void queueWrites();
    void queueWrite(int i);
    void queueOnceRead(int i);
    void serviceGateway();
    void settled(const WriteRequest& w);
    void handleCompletions();
    void finishWrite(const PlcVar& v, int result, int exception);
    void reportWrite(const WriteRequest& w);
    void discardAfterGiveUp(const PlcVar& finished);
    void noteBackoff(int station, bool wasOffline);
    void noteRequestBackoff(const Request& r, bool wasBackedOff);
    bool planWithOptions() const { return tuner_ && tuner_->active() && drv_.setPlanOptions; }
    void replan();

    // What is shown (sessionview.cpp).
    QString header() const;
    void traceReply(const Request& r, const Exchange& x, const QString& note, int result);
    void updateOffline();
    QString offlineText() const;
    void addEvent(const QString& text, const QString& jsonLine);
    void noteModbusTcpReply(const QByteArray& reply);
    void redraw(bool force);
    void sleepMs(int ms);
    QString onceJson() const;
    void printOnce();
    void printQuick();
    QStringList onceFailures() const;
    bool readTag(int i) const { return !isBroadcastTag(tags_[i]); }
    bool failedTag(int i) const { return readTag(i) && !okResult(states_[i].result); }
    QString tagFailure(int i) const;
    void trace(const QString& text) {
        if (opt_.trace) traceLine(elapsedS(), text);
    }

    const TagFile& file_;
    const QList<Tag>& tags_;
    const HostOptions& opt_;
    DriverLib& drv_;
    Line& line_;
    ComInfo& info_;
    StationBackoff backoff_;
    StationBackoff requestBackoff_;  // single requests of stations that answer others
    ReplyTiming timing_;
    // For the back-off by request: when each station last answered, and
    // when each cyclic request went out fresh before its latest try.
    QMap<int, qint64> lastAnswerMs_;
    PendingAnswers answers_;
    QSet<int> floorDue_;  // stations whose next reply waits for the silence floor
    bool lineBusyNow_ = false;
    QMap<qint64, qint64> lastSentMs_;
    QMap<qint64, qint64> windowStartMs_;
    qint64 previousScanStartMs_ = 0;
    // A line that can connect again (TCP) while its connection is down.
    bool lineDown_ = false;
    qint64 nextConnectMs_ = 0;
    int connectPeriodMs_ = 0;      // 0: no try has failed since the last good exchange
    bool hadGoodExchange_ = true;  // since the connection came up

    QList<HostVar> hostVars_;  // must outlive every call that may read it
    QList<TagState> states_;
    // The read tags by area (and station), each group ordered by first item.
    struct TagSpan {
        qint64 lo, hi;  // items [lo, hi) in the units a read request counts
        int tag;
    };
    struct TagGroup {
        QVector<TagSpan> spans;
        qint64 longest = 0;
    };
    QHash<int, TagGroup> index_;
    Stats stats_;
    QElapsedTimer clock_;
    bool table_ = false;
    ScreenInfo screen_;
    qint64 lastDrawMs_ = -1;
    bool dirty_ = false;
    bool drainFirst_ = false;  // the line is not known to be quiet
    bool modbusTcpNoted_ = false;
    int lastResult_ = ResultOk;

    int planned_ = -1;  // cyclic entries in the plan, -1: not learned yet
    bool haveFirst_ = false;
    PlcVar first_;  // the first planned block seen, to recognise the next pass
    int cyclicDone_ = 0;
    qint64 exchangesAtScan_ = 0;
    qint64 framesAtScan_ = 0;
    qint64 scanStartMs_ = 0;

    // Writes and one-shot reads: queued, then drained once two fresh
    // requests in a row are cyclic (or idle); the scheduler always offers
    // the write and one-shot lists first after a cyclic turn.
    QList<WriteRequest> writes_;
    QList<ReadRequest>* reads_ = nullptr;
    bool writesQueued_ = false;
    bool extrasPending_ = false;
    int quietSteps_ = 0;
    qint64 quietStartScan_ = -1;
    qint64 drainedAfterScan_ = -1;  // scan index during which the lists were found empty
    bool printedOnce_ = false;
    int exitCode_ = ExitOk;
    PlanTuner* tuner_ = nullptr;
    CsvLog* csv_ = nullptr;
    HostGateway* gateway_ = nullptr;
    PassTracker passes_;  // scans of a plan with options
};

#endif
