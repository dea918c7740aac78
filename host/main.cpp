// rtuhost: the reference host of the rtumaster driver. It loads the driver
// library at run time, owns the port record and the tag list, runs the
// exchange loop over a serial port with Modbus RTU line timing and shows the
// tags' values.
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
#include <unistd.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include "display.h"
#include "driverlib.h"
#include "line.h"
#include "planoptions.h"
#include "rtumaster.h"
#include "tagfile.h"

#ifndef RTUHOST_VERSION
#define RTUHOST_VERSION "0"
#endif

namespace {

enum ExitCode { ExitOk = 0, ExitFailedTags = 1, ExitUsage = 2, ExitPort = 3, ExitRecord = 4 };

volatile std::sig_atomic_t gStop = 0;

void onSignal(int) {
    gStop = 1;
}

const int32_t kCallbackContext = 0x5254;  // "RT": recognisable in a debugger
const int32_t kOnceReadRequester = 1;
const int32_t kWriteRequester = 2;

struct Completion {
    int32_t context, requesterId, jobId, status;
};
QList<Completion> gCompletions;

// Runs inside DataCom with the driver's list lock held: only note the event.
void RTUMASTER_CALL onCompletion(int32_t context, int32_t requesterId, int32_t jobId,
                                 int32_t status) {
    gCompletions.append({context, requesterId, jobId, status});
}

void message(const QString& text) {
    const QByteArray b = (QStringLiteral("rtuhost: ") + text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
}

void printOut(const QString& text) {
    const QByteArray b = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
    std::fflush(stdout);
}

// The host's record filled around the driver's fields with bytes it can
// recognise, so that it can tell at exit whether the driver kept off them.
struct HostBytes {
    uint8_t head[16];
    int32_t field20;
    uint8_t tail[52];
};

HostBytes hostBytesOf(const ComInfo& c) {
    HostBytes h;
    std::memcpy(h.head, c.hostHead, sizeof h.head);
    h.field20 = c.hostField20;
    std::memcpy(h.tail, c.hostTail, sizeof h.tail);
    return h;
}

void fillHostBytes(ComInfo* c) {
    std::memcpy(c->hostHead, "rtuhost:portrec", 16);
    c->hostField20 = 0x48535452;  // "RTSH"
    for (size_t i = 0; i < sizeof c->hostTail; ++i) c->hostTail[i] = uint8_t(0xC0 + i);
}

QString changedHostBytes(const HostBytes& before, const ComInfo& now) {
    QStringList offsets;
    for (size_t i = 0; i < sizeof before.head; ++i) {
        if (before.head[i] != now.hostHead[i]) offsets << QString::number(i);
    }
    if (before.field20 != now.hostField20) offsets << QStringLiteral("20..23");
    const size_t tailOffset = offsetof(ComInfo, hostTail);
    for (size_t i = 0; i < sizeof before.tail; ++i) {
        if (before.tail[i] != now.hostTail[i]) offsets << QString::number(tailOffset + i);
    }
    return offsets.join(QStringLiteral(", "));
}

struct Options {
    QString tagFile;
    QString driverPath;  // empty: default search
    int silenceFloorMs = 5;
    int pollMs = 10;
    int scanIntervalMs = 0;
    int refreshMs = 100;
    bool once = false;
    bool trace = false;
    bool json = false;
    double seconds = 0;
    QStringList writes;
    QStringList reads;
    bool planOnly = false;    // --plan
    bool designPlan = false;  // --design-plan
};

struct WriteRequest {
    int tag = -1;
    QString text;
    QByteArray bytes;
    int count = 0;
};

struct ReadRequest {
    int tag = -1;
    int status = 0;  // 0: no report yet (or dropped), 1 done, 2 failed
    QByteArray bytes;
};

enum class FrameClass { Cyclic, OneShot, Write };

FrameClass classify(const PlcVar& v) {
    if (v.direction == 1 || v.rmwStep == -1) return FrameClass::Write;  // read step of a bit write
    if (v.requesterId == 0 && v.jobId == -1) return FrameClass::Cyclic;
    return FrameClass::OneShot;
}

const char* className(FrameClass c) {
    switch (c) {
        case FrameClass::Cyclic:
            return "cyclic";
        case FrameClass::OneShot:
            return "one-shot";
        default:
            return "write";
    }
}

// A request's extent in the units the line sees.
QString blockText(const PlcVar& v) {
    if (v.direction == 1 && (v.kind == 2 || v.kind == 3)) {
        return QStringLiteral("bit %1.%2").arg(v.address / 16).arg(v.address % 16);
    }
    if (v.direction == 1 && v.kind == 0) return QStringLiteral("bit %1").arg(v.address);
    const bool bits = v.kind == 0 || v.kind == 1;
    const qint64 n = bits ? 8LL * v.length : v.length;
    return QStringLiteral("%1 %2-%3")
        .arg(bits ? QStringLiteral("bits") : QStringLiteral("regs"))
        .arg(v.address)
        .arg(v.address + n - 1);
}

int areaOf(int kind) {
    if (kind == 0 || kind == 1) return kind;
    return (kind % 2 == 0) ? 2 : 3;  // 2, 4, 6 input registers; 3, 5, 7 holding registers
}

class Session {
public:
    Session(const TagFile& file, const Options& opt, DriverLib& drv, Line& line, ComInfo& info)
        : file_(file), tags_(file.tags), opt_(opt), drv_(drv), line_(line), info_(info) {}

    int run(const QList<WriteRequest>& writes, QList<ReadRequest>& reads);
    void setPlanTuner(PlanTuner* tuner) { tuner_ = tuner; }
    const Stats& stats() const { return stats_; }
    double elapsedS() const { return double(clock_.nsecsElapsed()) / 1e9; }

private:
    void prepareTags();
    void attribute(const PlcVar& v, int result);
    void refreshValues();
    void completeScan();
    void noteFresh(bool quiet);
    void queueWrites();
    void handleCompletions();
    void addEvent(const QString& text, const QString& jsonLine);
    void redraw(bool force);
    void sleepMs(int ms);
    QString onceJson() const;
    bool failedTag(int i) const;
    bool planWithOptions() const { return tuner_ && tuner_->active() && drv_.setPlanOptions; }
    void replan();
    void trace(const QString& text) {
        if (opt_.trace) traceLine(elapsedS(), text);
    }

    const TagFile& file_;
    const QList<Tag>& tags_;
    const Options& opt_;
    DriverLib& drv_;
    Line& line_;
    ComInfo& info_;

    QList<HostVar> hostVars_;  // must outlive every call that may read it
    QList<TagState> states_;
    Stats stats_;
    QElapsedTimer clock_;
    bool table_ = false;
    ScreenInfo screen_;
    qint64 lastDrawMs_ = -1;
    bool dirty_ = false;

    int planned_ = -1;  // cyclic entries in the plan, -1: not learned yet
    bool haveFirst_ = false;
    PlcVar first_;  // the first planned block seen, to recognise the next pass
    int cyclicDone_ = 0;
    qint64 exchangesAtScan_ = 0;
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
    QMap<QString, int> writeResults_;
    bool printedOnce_ = false;
    int exitCode_ = ExitOk;
    PlanTuner* tuner_ = nullptr;
    PassTracker passes_;  // scans of a plan with options
};

// The first scan measured the line: plan again with its request cost.
void Session::replan() {
    drv_.setPlanOptions(tuner_->options());
    drv_.reCreatReadVarList(&hostVars_);
    passes_.reset();
    trace(QStringLiteral("planned again: %1").arg(tuner_->describe()));
}

void Session::prepareTags() {
    for (const Tag& t : tags_) {
        HostVar hv;
        hv.hostByte0 = 0xA5;
        hv.kind = uint8_t(t.kind);
        hv.station = uint8_t(t.station);
        std::memcpy(hv.hostBytes3, "tag!!", 5);
        hv.addressText = t.address;
        hv.name = t.name;
        hv.length = t.length;
        hostVars_.append(hv);

        TagState st;
        st.station = file_.driver.perStation ? t.station : file_.driver.defaultStation;
        QString text = t.address;
        st.flatAddress = drv_.plcAddressChangeIntef(t.kind, &text);
        if (st.flatAddress < 0) {
            message(QStringLiteral("tag \"%1\": the driver refuses address \"%2\" for kind %3")
                        .arg(t.name, t.address, QLatin1String(kindName(t.kind))));
        }
        states_.append(st);
    }
}

// Marks the tags that lie in the block a finished read request covered.
void Session::attribute(const PlcVar& v, int result) {
    const bool ok = result == ResultOk || result == ResultForeignOk;
    qint64 lo = v.address;
    qint64 hi = (v.kind == 0 || v.kind == 1) ? v.address + 8LL * v.length : v.address + v.length;
    for (int i = 0; i < tags_.size(); ++i) {
        const Tag& t = tags_[i];
        TagState& st = states_[i];
        if (st.flatAddress < 0 || areaOf(t.kind) != areaOf(v.kind)) continue;
        if (file_.driver.perStation && st.station != v.station) continue;
        qint64 tlo = st.flatAddress;
        qint64 thi = tlo + t.length;
        if (t.kind == 2 || t.kind == 3) {
            tlo = st.flatAddress >> 4;
            thi = ((st.flatAddress + t.length - 1) >> 4) + 1;
        }
        if (tlo < hi && lo < thi) {
            st.result = result;
            if (ok) st.lastOkMs = clock_.elapsed();
        }
    }
}

void Session::refreshValues() {
    for (int i = 0; i < tags_.size(); ++i) {
        QString addr = tags_[i].address;
        drv_.getRegisterData(0, tags_[i].kind, &addr, states_[i].station, &states_[i].bytes,
                             tagItemCount(tags_[i]));
    }
}

bool Session::failedTag(int i) const {
    return states_[i].result != ResultOk && states_[i].result != ResultForeignOk;
}

QString Session::onceJson() const {
    QStringList values;
    QStringList failed;
    for (int i = 0; i < tags_.size(); ++i) {
        values << jsonString(tags_[i].name) + QLatin1Char(':') +
                      (failedTag(i) ? QStringLiteral("null")
                                    : jsonValue(tags_[i], states_[i].bytes));
        if (failedTag(i)) failed << jsonString(tags_[i].name);
    }
    QString out = QStringLiteral("{\"tags\":{%1},\"failed\":[%2]")
                      .arg(values.join(QLatin1Char(',')), failed.join(QLatin1Char(',')));
    if (!reads_->isEmpty()) {
        QStringList parts;
        for (const ReadRequest& r : *reads_) {
            const Tag& t = tags_[r.tag];
            parts << QStringLiteral("%1:{\"status\":%2,\"value\":%3}")
                         .arg(jsonString(t.name), QString::number(r.status),
                              r.status == 1 ? jsonValue(t, r.bytes) : QStringLiteral("null"));
        }
        out += QStringLiteral(",\"reads\":{%1}").arg(parts.join(QLatin1Char(',')));
    }
    if (!writes_.isEmpty()) {
        QStringList parts;
        for (const WriteRequest& w : writes_) {
            const QString& name = tags_[w.tag].name;
            parts << QStringLiteral("%1:{\"value\":%2,\"result\":%3}")
                         .arg(jsonString(name), jsonString(w.text),
                              writeResults_.contains(name) ? QString::number(writeResults_[name])
                                                           : QStringLiteral("null"));
        }
        out += QStringLiteral(",\"writes\":{%1}").arg(parts.join(QLatin1Char(',')));
    }
    return out + QLatin1Char('}');
}

void Session::addEvent(const QString& text, const QString& jsonLine) {
    if (table_) {
        screen_.events.append(QStringLiteral("%1  %2").arg(elapsedS(), 0, 'f', 3).arg(text));
        while (screen_.events.size() > 6) screen_.events.removeFirst();
        dirty_ = true;
    } else if (!opt_.once) {
        printOut(jsonLine);
    }
    trace(text);
}

void Session::redraw(bool force) {
    if (!table_ || (!dirty_ && !force)) return;
    const qint64 now = clock_.elapsed();
    if (!force && lastDrawMs_ >= 0 && now - lastDrawMs_ < opt_.refreshMs) return;
    screen_.nowMs = now;
    screen_.elapsedS = elapsedS();
    stats_.driverScanFlag = info_.scanComplete;
    drawTable(tags_, states_, stats_, screen_);
    lastDrawMs_ = now;
    dirty_ = false;
}

void Session::sleepMs(int ms) {
    QElapsedTimer t;
    t.start();
    while (!gStop && t.elapsed() < ms) {
        QThread::msleep(std::min<qint64>(20, ms - t.elapsed()));
    }
}

void Session::queueWrites() {
    for (const WriteRequest& w : writes_) {
        const Tag& t = tags_[w.tag];
        QString name = t.name;
        QString addr = t.address;
        QByteArray bytes = w.bytes;
        const int r = drv_.setRegisterData(&name, t.kind, &addr, t.station, &bytes, w.count,
                                           kWriteRequester, w.tag);
        if (r == 0) {
            writeResults_[name] = -1;
            addEvent(QStringLiteral("write %1=%2: refused by the driver").arg(name, w.text),
                     QStringLiteral("{\"write\":%1,\"value\":%2,\"queued\":false}")
                         .arg(jsonString(name), jsonString(w.text)));
            exitCode_ = ExitFailedTags;
        } else if (info_.writeMode != 2) {
            writeResults_[name] = ResultOk;
            addEvent(QStringLiteral("write %1=%2: stored in the local image only (writeMode %3)")
                         .arg(name, w.text)
                         .arg(info_.writeMode),
                     QStringLiteral("{\"write\":%1,\"value\":%2,\"localOnly\":true}")
                         .arg(jsonString(name), jsonString(w.text)));
        } else {
            trace(QStringLiteral("queued write %1=%2 (%3 item%4)")
                      .arg(name, w.text)
                      .arg(w.count)
                      .arg(w.count == 1 ? QString() : QStringLiteral("s")));
        }
    }
    writesQueued_ = true;
    extrasPending_ = true;
    quietSteps_ = 0;
    drainedAfterScan_ = -1;
}

void Session::noteFresh(bool quiet) {
    if (!extrasPending_) return;
    if (!quiet) {
        quietSteps_ = 0;
        return;
    }
    if (quietSteps_++ == 0) quietStartScan_ = stats_.scans;
    if (quietSteps_ >= 2) {
        extrasPending_ = false;
        drainedAfterScan_ = quietStartScan_;
        for (const ReadRequest& r : *reads_) {
            if (r.status == 0) {
                addEvent(QStringLiteral("read %1: dropped without a report").arg(tags_[r.tag].name),
                         QStringLiteral("{\"read\":%1,\"status\":0}")
                             .arg(jsonString(tags_[r.tag].name)));
            }
        }
    }
}

void Session::handleCompletions() {
    while (!gCompletions.isEmpty()) {
        const Completion c = gCompletions.takeFirst();
        if (c.context != kCallbackContext || c.requesterId != kOnceReadRequester || c.jobId < 0 ||
            c.jobId >= reads_->size()) {
            addEvent(
                QStringLiteral("unexpected callback (context %1, requester %2, job %3, status %4)")
                    .arg(c.context)
                    .arg(c.requesterId)
                    .arg(c.jobId)
                    .arg(c.status),
                QStringLiteral("{\"callback\":[%1,%2,%3,%4]}")
                    .arg(c.context)
                    .arg(c.requesterId)
                    .arg(c.jobId)
                    .arg(c.status));
            continue;
        }
        ReadRequest& r = (*reads_)[c.jobId];
        const Tag& t = tags_[r.tag];
        r.status = c.status;
        QString addr = t.address;
        drv_.getRegisterData(0, t.kind, &addr, states_[r.tag].station, &r.bytes, tagItemCount(t));
        addEvent(QStringLiteral("read %1: status %2 (%3) value %4")
                     .arg(t.name)
                     .arg(c.status)
                     .arg(c.status == 1 ? QStringLiteral("done") : QStringLiteral("failed"))
                     .arg(c.status == 1 ? textValue(t, r.bytes) : QStringLiteral("-")),
                 QStringLiteral("{\"read\":%1,\"status\":%2,\"value\":%3}")
                     .arg(jsonString(t.name), QString::number(c.status),
                          c.status == 1 ? jsonValue(t, r.bytes) : QStringLiteral("null")));
    }
}

void Session::completeScan() {
    const qint64 now = clock_.elapsed();
    ++stats_.scans;
    stats_.lastScanMs = double(now - scanStartMs_);
    stats_.totalScanMs += stats_.lastScanMs;
    stats_.driverScanFlag = info_.scanComplete;
    cyclicDone_ = 0;
    exchangesAtScan_ = stats_.exchanges;
    refreshValues();
    if (stats_.scans == 1 && planWithOptions() && tuner_->retune()) replan();

    if (opt_.once) {
        const bool writesDone = writes_.isEmpty() || writesQueued_;
        const bool drained =
            !extrasPending_ && (drainedAfterScan_ < 0 || stats_.scans - 1 > drainedAfterScan_);
        if (writesDone && drained && !printedOnce_) {
            printOut(onceJson());
            printedOnce_ = true;
            gStop = 1;
        }
    } else if (table_) {
        dirty_ = true;
        redraw(false);
    } else {
        printOut(scanJson(tags_, states_, stats_, now, elapsedS()));
    }
    if (!writes_.isEmpty() && !writesQueued_) queueWrites();

    if (opt_.scanIntervalMs > 0) {
        const qint64 left = scanStartMs_ + opt_.scanIntervalMs - clock_.elapsed();
        if (left > 0) sleepMs(int(left));
    }
    scanStartMs_ = clock_.elapsed();
}

int Session::run(const QList<WriteRequest>& writes, QList<ReadRequest>& reads) {
    clock_.start();
    writes_ = writes;
    reads_ = &reads;
    table_ = !opt_.once && !opt_.json && isatty(STDOUT_FILENO);
    screen_.header =
        QStringLiteral("rtuhost  %1  %2 %3%4%5  %6  %7  N=%8 retries=%9")
            .arg(file_.port.device)
            .arg(file_.port.baud)
            .arg(file_.port.dataBits)
            .arg(QLatin1Char(file_.port.parity))
            .arg(file_.port.stopBits)
            .arg(file_.driver.perStation
                     ? QStringLiteral("per-station")
                     : QStringLiteral("flat, station %1").arg(file_.driver.defaultStation))
            .arg(file_.driver.encapsulated ? QStringLiteral("encapsulated") : QStringLiteral("rtu"))
            .arg(file_.driver.maxPerRequest)
            .arg(file_.driver.retryLimit);

    drv_.setComInfo(&info_);
    drv_.registCallBackFuncIntf(&onCompletion, 0);
    prepareTags();
    if (drv_.setPlanOptions) drv_.setPlanOptions(planWithOptions() ? tuner_->options() : nullptr);
    if (planWithOptions()) trace(QStringLiteral("plan options: %1").arg(tuner_->describe()));
    const int planned = drv_.reCreatReadVarList(&hostVars_);
    if (file_.driver.perStation && !planWithOptions()) planned_ = planned;
    trace(QStringLiteral("planned %1 tags: %2")
              .arg(tags_.size())
              .arg(file_.driver.perStation
                       ? QStringLiteral("%1 block requests").arg(planned)
                       : QStringLiteral("flat plan, size learned on the first pass")));

    for (int i = 0; i < reads.size(); ++i) {
        const Tag& t = tags_[reads[i].tag];
        PlcVar v;
        v.requesterId = kOnceReadRequester;
        v.jobId = i;
        v.framing = info_.encapsulated;
        v.origin = info_.localOrigin;
        v.name = t.name;
        v.addressText = t.address;
        v.kind = t.kind;
        v.station = t.station;
        v.length = t.length;
        if (drv_.addListOnceReadVar(&v, 0) == 0) {
            reads[i].status = 2;
            addEvent(QStringLiteral("read %1: refused by the driver").arg(t.name),
                     QStringLiteral("{\"read\":%1,\"status\":2,\"queued\":false}")
                         .arg(jsonString(t.name)));
        } else {
            extrasPending_ = true;
        }
    }

    int lastResult = ResultOk;
    scanStartMs_ = clock_.elapsed();
    while (!gStop) {
        if (opt_.seconds > 0 && elapsedS() >= opt_.seconds) break;
        redraw(false);
        ComFrame* f = drv_.comCommunication();
        if (f == nullptr) {
            // Nothing to send ends the scan; an idle driver makes no new ones.
            noteFresh(true);
            if (stats_.scans == 0 || stats_.exchanges > exchangesAtScan_) completeScan();
            sleepMs(opt_.pollMs);
            continue;
        }
        // Copy what is needed: DataCom may free the frame.
        const QByteArray request = f->sendLength > 0 && f->sendLength <= f->bytes.size()
                                       ? f->bytes.left(f->sendLength)
                                       : f->bytes;
        const int replyLength = f->replyLength;
        const int dataLength = f->dataLength;
        const PlcVar fv = f->var;
        const FrameClass cls = classify(fv);
        const bool fresh = lastResult != ResultRetry;

        if (fresh && cls == FrameClass::Cyclic && planWithOptions()) {
            if (passes_.comesAgain(fv)) {
                completeScan();
                if (gStop) break;
            }
        } else if (fresh && cls == FrameClass::Cyclic) {
            if (!haveFirst_) {
                first_ = fv;
                haveFirst_ = true;
            } else if (planned_ < 0 && cyclicDone_ > 0 && fv.kind == first_.kind &&
                       fv.station == first_.station && fv.address == first_.address &&
                       fv.length == first_.length) {
                planned_ = cyclicDone_;
                trace(QStringLiteral("plan holds %1 block request%2")
                          .arg(planned_)
                          .arg(planned_ == 1 ? QString() : QStringLiteral("s")));
                completeScan();
                if (gStop) break;
            }
        }
        if (fresh) noteFresh(cls == FrameClass::Cyclic);

        const QByteArray stray = line_.settle();
        if (!stray.isEmpty()) {
            trace(QStringLiteral("RX %1  %2  stray bytes before the request, discarded")
                      .arg(stray.size(), 3)
                      .arg(hexBytes(stray)));
        }
        QString error;
        if (!line_.send(request, &error)) {
            message(error);
            return ExitPort;
        }
        ++stats_.exchanges;
        trace(QStringLiteral("TX %1  %2  %3 %4 st%5 %6%7, reply %8")
                  .arg(request.size(), 3)
                  .arg(hexBytes(request))
                  .arg(QLatin1String(className(cls)))
                  .arg(QLatin1String(kindName(fv.kind)))
                  .arg(fv.station)
                  .arg(blockText(fv))
                  .arg(fresh ? QString() : QStringLiteral(" (again)"))
                  .arg(replyLength < 0 ? QStringLiteral("any length")
                                       : QStringLiteral("%1 bytes").arg(replyLength)));

        const int function = info_.encapsulated || request.size() < 2 ? -1 : quint8(request[1]);
        Line::Reply reply = line_.receive(replyLength, function);
        if (reply.end == Line::End::Error) {
            message(QStringLiteral("lost %1: %2").arg(file_.port.device, line_.reason()));
            return ExitPort;
        }
        if (reply.end == Line::End::Interrupted) break;

        if (cls == FrameClass::Cyclic && tuner_)
            tuner_->observe(request.size(), replyLength, dataLength, reply.bytes.size(),
                            reply.waitedMs);
        PlcVar* v = drv_.dataCom(&reply.bytes, reply.bytes.size());
        const int result = v->result;
        lastResult = result;

        QString note;
        if (function >= 0 && reply.bytes.size() >= 3 &&
            quint8(reply.bytes[1]) == quint8((function | 0x80) & 0xFF)) {
            const int code = quint8(reply.bytes[2]);
            ++stats_.exceptions[code];
            note = QStringLiteral("exception %1 %2").arg(code).arg(exceptionName(code));
        }
        if (reply.bytes.isEmpty()) {
            ++stats_.noReply;
            note = QStringLiteral("no reply within %1 ms").arg(file_.port.responseTimeoutMs);
        }
        if (opt_.trace) {
            trace(QStringLiteral("RX %1  %2%3(%4 ms, %5)  result %6")
                      .arg(reply.bytes.size(), 3)
                      .arg(reply.bytes.isEmpty() ? QString()
                                                 : hexBytes(reply.bytes) + QStringLiteral("  "))
                      .arg(note.isEmpty() ? QString() : note + QStringLiteral("  "))
                      .arg(reply.waitedMs, 0, 'f', 1)
                      .arg(reply.end == Line::End::Complete    ? QStringLiteral("complete")
                           : reply.end == Line::End::Exception ? QStringLiteral("exception reply")
                           : reply.end == Line::End::Silence   ? QStringLiteral("ended by silence")
                                                               : QStringLiteral("timeout"))
                      .arg(resultName(result)));
        }

        if (result == ResultRetry) {
            ++stats_.retries;
        } else {
            const bool ok = result == ResultOk || result == ResultForeignOk;
            if (!ok) ++stats_.failures[result];
            // A two-frame write reports 1 after its first frame too; only the
            // last frame finishes it.
            const bool finished = !ok || info_.framesAnswered >= info_.framesExpected;
            if (finished) {
                if (v->direction == 0) attribute(*v, result);
                if (cls == FrameClass::Write && v->direction == 1) {
                    const QString name = v->name;
                    if (!writeResults_.contains(name) || writeResults_[name] == ResultOk) {
                        writeResults_[name] = result;
                    }
                    addEvent(QStringLiteral("write %1: %2").arg(name, resultName(result)),
                             QStringLiteral("{\"write\":%1,\"result\":%2}")
                                 .arg(jsonString(name))
                                 .arg(result));
                }
                if (cls == FrameClass::Cyclic) ++cyclicDone_;
            }
        }
        handleCompletions();
        if (planned_ > 0 && cyclicDone_ >= planned_) completeScan();
    }

    if (table_) redraw(true);
    if (opt_.once && !printedOnce_) {
        refreshValues();
        printOut(onceJson());
        message(QStringLiteral("stopped before a full scan had completed"));
        return ExitFailedTags;
    }
    if (opt_.once) {
        QStringList failed;
        for (int i = 0; i < tags_.size(); ++i) {
            if (failedTag(i)) failed << tags_[i].name;
        }
        for (const ReadRequest& r : reads) {
            if (r.status != 1)
                failed << QStringLiteral("%1 (one-shot read)").arg(tags_[r.tag].name);
        }
        for (const WriteRequest& w : writes_) {
            const QString& name = tags_[w.tag].name;
            if (writeResults_.value(name, -1) != ResultOk)
                failed << QStringLiteral("%1 (write)").arg(name);
        }
        failed.removeDuplicates();
        if (!failed.isEmpty()) {
            message(QStringLiteral("failed: %1").arg(failed.join(QStringLiteral(", "))));
            return ExitFailedTags;
        }
    }
    return exitCode_;
}

std::optional<int> intOption(const QCommandLineParser& p, const QString& name, int lo, int hi,
                             QString* error) {
    if (!p.isSet(name)) return std::nullopt;
    bool ok = false;
    const int v = p.value(name).toInt(&ok);
    if (!ok || v < lo || v > hi) {
        *error = QStringLiteral("option --%1: expected an integer %2..%3, got \"%4\"")
                     .arg(name)
                     .arg(lo)
                     .arg(hi)
                     .arg(p.value(name));
        return std::nullopt;
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("rtuhost"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RTUHOST_VERSION));

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Reference host of the rtumaster Modbus RTU master driver. Loads the driver library,\n"
        "plans the tags of TAGFILE, polls them over a serial port and shows their values:\n"
        "a live table on a terminal, one JSON object per scan otherwise.\n"
        "Exit status: 0 ok, 1 --once with failed tags, 2 usage, tag file or driver error,\n"
        "3 serial port error, 4 the driver changed the host's bytes of the port record."));
    p.addHelpOption();
    p.addVersionOption();
    p.addPositionalArgument(
        QStringLiteral("tagfile"),
        QStringLiteral("JSON tag file (port, driver and tags; // comments allowed)."));
    const auto opt = [&p](const char* name, const char* help, const char* value = nullptr) {
        QCommandLineOption o(QString::fromLatin1(name), QString::fromLatin1(help));
        if (value) o.setValueName(QString::fromLatin1(value));
        p.addOption(o);
    };
    opt("driver", "Driver library to load (default: the one built beside rtuhost, else ../lib).",
        "path");
    opt("device", "Serial device (overrides port.device).", "dev");
    opt("baud", "Baud rate (overrides port.baud).", "n");
    opt("parity", "none, even or odd (overrides port.parity).", "p");
    opt("data-bits", "5..8 (overrides port.dataBits).", "n");
    opt("stop-bits", "1 or 2 (overrides port.stopBits).", "n");
    opt("timeout-ms", "Response timeout in ms (overrides port.responseTimeoutMs).", "ms");
    opt("max-per-request",
        "Block maximum N, registers per request (overrides driver.maxPerRequest).", "n");
    opt("retry-limit", "Retries before a request is given up (overrides driver.retryLimit).", "n");
    opt("station", "Default station (overrides driver.defaultStation).", "n");
    opt("per-station", "Memory and planning per station (sets driver.perStation).");
    opt("write-mode",
        "2: writes go to the slaves; else local image only (overrides driver.writeMode).", "n");
    opt("encapsulated", "Encapsulated request framing (sets driver.encapsulated).");
    opt("local-origin", "Origin value of the driver's own requests (overrides driver.localOrigin).",
        "n");
    opt("silence-ms", "Least silence in ms that ends a reply (default 5; a pty has no baud rate).",
        "ms");
    opt("poll-ms", "Pause in ms when the driver has nothing to send (default 10).", "ms");
    opt("scan-interval-ms", "Least time in ms from one scan's start to the next (default 0).",
        "ms");
    opt("refresh-ms", "Least time in ms between two redraws of the table (default 100).", "ms");
    opt("once",
        "One full scan, print {\"tags\":{...},\"failed\":[...]} and exit (1 if tags failed).");
    opt("trace", "Every frame sent and received on stderr, in hex with time, length and result.");
    opt("write", "Write a tag after the first scan (repeatable; comma-separated for arrays).",
        "name=value");
    opt("read", "Queue a one-shot read of a tag and report its completion (repeatable).", "name");
    opt("seconds", "Stop after this many seconds.", "s");
    opt("json", "One JSON object per scan even on a terminal.");
    opt("plan",
        "Print the planned block reads of both planners with their line cost in characters "
        "and exit (with --json: one JSON object).");
    opt("design-plan",
        "Plan with the driver's standard planner (sets plan.planner to \"design\").");

    if (!p.parse(QCoreApplication::arguments())) {
        message(p.errorText() + QStringLiteral(" (see --help)"));
        return ExitUsage;
    }
    if (p.isSet(QStringLiteral("help"))) p.showHelp(0);
    if (p.isSet(QStringLiteral("version"))) p.showVersion();
    if (p.positionalArguments().size() != 1) {
        message(QStringLiteral("expected one tag file argument (see --help)"));
        return ExitUsage;
    }

    Options o;
    o.tagFile = p.positionalArguments().first();
    TagFile file;
    QString error;
    if (!loadTagFile(o.tagFile, &file, &error)) {
        message(error);
        return ExitUsage;
    }

    // Command-line overrides, checked like the file's fields.
    const auto setInt = [&](const char* name, int lo, int hi, int* target) {
        const std::optional<int> v = intOption(p, QLatin1String(name), lo, hi, &error);
        if (v) *target = *v;
        return error.isEmpty();
    };
    int seconds = 0;
    if (!setInt("baud", 1, 4000000, &file.port.baud) ||
        !setInt("data-bits", 5, 8, &file.port.dataBits) ||
        !setInt("stop-bits", 1, 2, &file.port.stopBits) ||
        !setInt("timeout-ms", 1, 60000, &file.port.responseTimeoutMs) ||
        !setInt("max-per-request", 1, 125, &file.driver.maxPerRequest) ||
        !setInt("retry-limit", 0, 100, &file.driver.retryLimit) ||
        !setInt("station", 1, 247, &file.driver.defaultStation) ||
        !setInt("write-mode", 0, 255, &file.driver.writeMode) ||
        !setInt("local-origin", -2147483647, 2147483647, &file.driver.localOrigin) ||
        !setInt("silence-ms", 0, 10000, &o.silenceFloorMs) ||
        !setInt("poll-ms", 0, 10000, &o.pollMs) ||
        !setInt("scan-interval-ms", 0, 3600000, &o.scanIntervalMs) ||
        !setInt("refresh-ms", 0, 60000, &o.refreshMs) ||
        !setInt("seconds", 1, 31536000, &seconds)) {
        message(error);
        return ExitUsage;
    }
    o.seconds = seconds;
    if (p.isSet(QStringLiteral("device"))) file.port.device = p.value(QStringLiteral("device"));
    if (p.isSet(QStringLiteral("parity"))) {
        const QString v = p.value(QStringLiteral("parity"));
        if (v == QLatin1String("none")) {
            file.port.parity = 'N';
        } else if (v == QLatin1String("even")) {
            file.port.parity = 'E';
        } else if (v == QLatin1String("odd")) {
            file.port.parity = 'O';
        } else {
            message(
                QStringLiteral("option --parity: expected none, even or odd, got \"%1\"").arg(v));
            return ExitUsage;
        }
    }
    if (p.isSet(QStringLiteral("per-station"))) file.driver.perStation = true;
    if (p.isSet(QStringLiteral("encapsulated"))) file.driver.encapsulated = true;
    o.once = p.isSet(QStringLiteral("once"));
    o.trace = p.isSet(QStringLiteral("trace"));
    o.json = p.isSet(QStringLiteral("json"));
    o.planOnly = p.isSet(QStringLiteral("plan"));
    o.designPlan = p.isSet(QStringLiteral("design-plan"));
    if (o.designPlan) file.plan.optimal = false;

    const auto tagIndex = [&file](const QString& name) {
        for (int i = 0; i < file.tags.size(); ++i) {
            if (file.tags[i].name == name) return i;
        }
        return -1;
    };
    QList<WriteRequest> writes;
    for (const QString& w : p.values(QStringLiteral("write"))) {
        const int eq = w.indexOf(QLatin1Char('='));
        WriteRequest req;
        req.tag = eq > 0 ? tagIndex(w.left(eq)) : -1;
        if (eq <= 0) {
            message(QStringLiteral("option --write: expected NAME=VALUE, got \"%1\"").arg(w));
            return ExitUsage;
        }
        if (req.tag < 0) {
            message(
                QStringLiteral("option --write: no tag \"%1\" in %2").arg(w.left(eq), o.tagFile));
            return ExitUsage;
        }
        const Tag& t = file.tags[req.tag];
        if (!isWritableKind(t.kind)) {
            message(
                QStringLiteral("option --write: tag \"%1\" is of kind %2, which cannot be written "
                               "(writable: coil, holdingBit, holding, holdingPair)")
                    .arg(t.name, QLatin1String(kindName(t.kind))));
            return ExitUsage;
        }
        req.text = w.mid(eq + 1);
        if (!encodeValues(t, req.text, &req.bytes, &req.count, &error)) {
            message(QStringLiteral("option --write: ") + error);
            return ExitUsage;
        }
        writes.append(req);
    }
    QList<ReadRequest> reads;
    for (const QString& r : p.values(QStringLiteral("read"))) {
        ReadRequest req;
        req.tag = tagIndex(r);
        if (req.tag < 0) {
            message(QStringLiteral("option --read: no tag \"%1\" in %2").arg(r, o.tagFile));
            return ExitUsage;
        }
        reads.append(req);
    }
    if (!file.driver.perStation) {
        for (const Tag& t : file.tags) {
            if (t.station != file.driver.defaultStation) {
                message(QStringLiteral(
                            "tag \"%1\": station %2 is not used in flat mode, every tag goes "
                            "to station %3 (set driver.perStation or --per-station)")
                            .arg(t.name)
                            .arg(t.station)
                            .arg(file.driver.defaultStation));
            }
        }
    }
    if (!writes.isEmpty() && file.driver.writeMode != 2) {
        message(QStringLiteral("writeMode is %1: --write values stay in the local image")
                    .arg(file.driver.writeMode));
    }

    // The driver.
    DriverLib drv;
    if (p.isSet(QStringLiteral("driver"))) {
        o.driverPath = p.value(QStringLiteral("driver"));
    } else {
        const QStringList candidates = defaultDriverPaths(QCoreApplication::applicationDirPath());
        for (const QString& c : candidates) {
            if (QFileInfo::exists(c)) {
                o.driverPath = c;
                break;
            }
        }
        if (o.driverPath.isEmpty()) {
            message(QStringLiteral("no driver library found (looked for %1); use --driver PATH")
                        .arg(candidates.join(QStringLiteral(", "))));
            return ExitUsage;
        }
    }
    if (!drv.load(o.driverPath, &error)) {
        message(error);
        return ExitUsage;
    }
    if (o.planOnly) {
        const int status = printPlans(drv, file.tags, file.driver, file.port, file.plan, o.json);
        drv.unload(&error);
        return status;
    }
    if (file.plan.optimal && !drv.setPlanOptions)
        message(QStringLiteral("driver %1 has no plan options: the standard planner plans")
                    .arg(drv.fileName()));
    PlanTuner tuner(file.plan, file.port);

    Line line(file.port, o.silenceFloorMs);
    QString warning;
    if (!line.open(&error, &warning)) {
        message(error);
        drv.unload(&error);
        return ExitPort;
    }
    if (!warning.isEmpty()) message(warning);
    line.setInterruptFlag(&gStop);

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The port record lives here, beyond the library's unload.
    ComInfo info;
    std::memset(&info, 0, sizeof info);
    fillHostBytes(&info);
    info.maxPerRequest = file.driver.maxPerRequest;
    info.defaultStation = file.driver.defaultStation;
    info.retryLimit = file.driver.retryLimit;
    info.perStation = file.driver.perStation ? 1 : 0;
    info.encapsulated = file.driver.encapsulated ? 1 : 0;
    info.localOrigin = file.driver.localOrigin;
    info.writeMode = file.driver.writeMode;
    info.callbackContext = kCallbackContext;
    const HostBytes hostBytes = hostBytesOf(info);

    int rc = ExitOk;
    {
        Session session(file, o, drv, line, info);
        session.setPlanTuner(&tuner);
        if (o.trace) {
            traceLine(0, QStringLiteral("driver %1 (QueryFinishFlag %2), %3 %4 baud, reply silence "
                                        "%5 ms, frame gap %6 us")
                             .arg(drv.fileName())
                             .arg(drv.queryFinishFlag())
                             .arg(file.port.device)
                             .arg(file.port.baud)
                             .arg(line.replySilenceMs(), 0, 'f', 2)
                             .arg(line.frameGapUs(), 0, 'f', 0));
        }
        rc = session.run(writes, reads);
        line.close();
        if (!drv.unload(&error)) message(error);
        if (!o.once || o.trace || rc == ExitPort) {
            message(QStringLiteral("stopped\n") + statsText(session.stats(), session.elapsedS()));
        }
    }
    const QString changed = changedHostBytes(hostBytes, info);
    if (!changed.isEmpty()) {
        message(
            QStringLiteral("the driver changed the host's bytes of the port record at offsets %1")
                .arg(changed));
        return ExitRecord;
    }
    return rc;
}
