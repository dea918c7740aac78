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
//
// The exchange loop, as a host on a real line runs it:
// - replyLength 0 (a broadcast): send, wait the turnaround delay, hand back
//   nothing received;
// - otherwise send after 3.5 character times of silence and receive until the
//   reply is complete (its expected length, or the 5 bytes of an exception
//   reply), then hand it to DataCom; after a cut or damaged reply the line is
//   drained until it is quiet before the next request;
// - a station whose request was given up with nothing received is backed
//   off: its frames are answered "nothing received" without the line, except
//   for one probe request per back-off period.
#include <sys/ioctl.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "backoff.h"
#include "display.h"
#include "driverlib.h"
#include "framing.h"
#include "line.h"
#include "options.h"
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

// Runs inside DataCom: only note the event, the loop handles it afterwards.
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

struct WriteRequest {
    enum class State { Waiting, Queued, Done, Refused, LocalOnly, Discarded };
    int tag = -1;
    QString text;
    QByteArray bytes;
    int count = 0;
    State state = State::Waiting;
    int result = -1;    // the driver's result code once done
    int exception = 0;  // exception code of the slave's refusal
    QString why;        // for Discarded and Refused
};

struct ReadRequest {
    int tag = -1;
    int status = 0;  // 0: no report yet, 1 done, 2 failed
    bool discarded = false;
    QByteArray bytes;
};

bool okResult(int code) {
    return code == ResultOk || code == ResultForeignOk;
}

// The given-up codes that mean the last try received nothing.
bool silentGiveUp(int code) {
    return (code >= ResultNoReply && code <= ResultNoReply + 11) ||
           (code >= ResultForeignNoReply && code <= ResultForeignNoReply + 11);
}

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
    Session(const TagFile& file, const HostOptions& opt, DriverLib& drv, Line& line, ComInfo& info)
        : file_(file),
          tags_(file.tags),
          opt_(opt),
          drv_(drv),
          line_(line),
          info_(info),
          backoff_(opt.backoffMs, opt.backoffMaxMs) {}

    int run(const QList<WriteRequest>& writes, QList<ReadRequest>& reads);
    void setPlanTuner(PlanTuner* tuner) { tuner_ = tuner; }
    const Stats& stats() const { return stats_; }
    double elapsedS() const { return double(clock_.nsecsElapsed()) / 1e9; }

private:
    void prepareTags();
    void attribute(const PlcVar& v, int result, int exception);
    void refreshValues();
    void completeScan();
    void noteFresh(bool quiet);
    void queueWrites();
    void handleCompletions();
    void finishWrite(const PlcVar& v, int result, int exception);
    void discardAfterGiveUp(const PlcVar& finished, FrameClass cls);
    void noteBackoff(int station, bool wasOffline);
    void updateOffline();
    QString offlineText() const;
    void addEvent(const QString& text, const QString& jsonLine);
    void redraw(bool force);
    void sleepMs(int ms);
    QString onceJson() const;
    QStringList onceFailures() const;
    bool readTag(int i) const { return !isBroadcastTag(tags_[i]); }
    bool failedTag(int i) const { return readTag(i) && !okResult(states_[i].result); }
    QString tagFailure(int i) const;
    bool planWithOptions() const { return tuner_ && tuner_->active() && drv_.setPlanOptions; }
    void replan();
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

    QList<HostVar> hostVars_;  // must outlive every call that may read it
    QList<TagState> states_;
    Stats stats_;
    QElapsedTimer clock_;
    bool table_ = false;
    ScreenInfo screen_;
    qint64 lastDrawMs_ = -1;
    bool dirty_ = false;
    bool drainFirst_ = false;  // the line is not known to be quiet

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
        TagState st;
        st.station = file_.driver.perStation ? t.station : file_.driver.defaultStation;
        QString text = t.address;
        st.flatAddress = drv_.plcAddressChangeIntef(t.kind, &text);
        if (st.flatAddress < 0) {
            message(QStringLiteral("tag \"%1\": the driver refuses address \"%2\" for kind %3")
                        .arg(t.name, t.address, QLatin1String(kindName(t.kind))));
        }
        states_.append(st);
        // Nobody answers a read of station 0: broadcast tags are written only.
        if (isBroadcastTag(t)) continue;
        HostVar hv;
        hv.hostByte0 = 0xA5;
        hv.kind = uint8_t(t.kind);
        hv.station = uint8_t(t.station);
        std::memcpy(hv.hostBytes3, "tag!!", 5);
        hv.addressText = t.address;
        hv.name = t.name;
        hv.length = t.length;
        hostVars_.append(hv);
    }
}

// Marks the tags that lie in the block a finished read request covered.
void Session::attribute(const PlcVar& v, int result, int exception) {
    const bool ok = okResult(result);
    qint64 lo = v.address;
    qint64 hi = (v.kind == 0 || v.kind == 1) ? v.address + 8LL * v.length : v.address + v.length;
    for (int i = 0; i < tags_.size(); ++i) {
        const Tag& t = tags_[i];
        TagState& st = states_[i];
        if (!readTag(i) || st.flatAddress < 0 || areaOf(t.kind) != areaOf(v.kind)) continue;
        if (file_.driver.perStation && st.station != v.station) continue;
        qint64 tlo = st.flatAddress;
        qint64 thi = tlo + t.length;
        if (t.kind == 2 || t.kind == 3) {
            tlo = st.flatAddress >> 4;
            thi = ((st.flatAddress + t.length - 1) >> 4) + 1;
        }
        if (tlo < hi && lo < thi) {
            st.result = result;
            st.exception = ok ? 0 : exception;
            if (ok) {
                st.lastOkMs = clock_.elapsed();
                QString addr = t.address;
                drv_.getRegisterData(0, t.kind, &addr, st.station, &st.bytes, tagItemCount(t));
            }
            dirty_ = true;
        }
    }
}

// Values of tags read at least once; a tag that was never read keeps no bytes.
void Session::refreshValues() {
    for (int i = 0; i < tags_.size(); ++i) {
        if (!readTag(i) || !states_[i].everRead()) continue;
        QString addr = tags_[i].address;
        drv_.getRegisterData(0, tags_[i].kind, &addr, states_[i].station, &states_[i].bytes,
                             tagItemCount(tags_[i]));
    }
}

QString Session::tagFailure(int i) const {
    const TagState& st = states_[i];
    if (st.result < 0) return QStringLiteral("not read");
    QString why = resultText(st.result, st.exception);
    if (st.offline) why = QStringLiteral("station %1 offline, ").arg(st.station) + why;
    return why;
}

QStringList Session::onceFailures() const {
    QStringList failed;
    for (int i = 0; i < tags_.size(); ++i) {
        if (failedTag(i)) failed << QStringLiteral("%1 (%2)").arg(tags_[i].name, tagFailure(i));
    }
    for (const ReadRequest& r : *reads_) {
        if (r.status != 1) {
            failed << QStringLiteral("%1 (one-shot read %2)")
                          .arg(tags_[r.tag].name, r.discarded ? QStringLiteral("discarded")
                                                              : QStringLiteral("failed"));
        }
    }
    for (const WriteRequest& w : writes_) {
        const QString& name = tags_[w.tag].name;
        switch (w.state) {
            case WriteRequest::State::Done:
                if (!okResult(w.result)) {
                    failed << QStringLiteral("%1 (write: %2)")
                                  .arg(name, resultText(w.result, w.exception));
                }
                break;
            case WriteRequest::State::LocalOnly:
                break;
            case WriteRequest::State::Discarded:
                failed << QStringLiteral("%1 (write discarded: %2)").arg(name, w.why);
                break;
            case WriteRequest::State::Refused:
                failed << QStringLiteral("%1 (write refused: %2)").arg(name, w.why);
                break;
            default:
                failed << QStringLiteral("%1 (write not finished)").arg(name);
        }
    }
    failed.removeDuplicates();
    return failed;
}

QString writeResultJson(const WriteRequest& w) {
    switch (w.state) {
        case WriteRequest::State::Done: {
            QString s = QString::number(w.result);
            if (w.exception > 0) {
                s += QStringLiteral(",\"exception\":{\"code\":%1,\"name\":%2}")
                         .arg(w.exception)
                         .arg(jsonString(exceptionName(w.exception)));
            }
            return s;
        }
        case WriteRequest::State::LocalOnly:
            return QStringLiteral("1,\"localOnly\":true");
        case WriteRequest::State::Discarded:
            return QStringLiteral("\"discarded\",\"why\":%1").arg(jsonString(w.why));
        case WriteRequest::State::Refused:
            return QStringLiteral("\"refused\",\"why\":%1").arg(jsonString(w.why));
        default:
            return QStringLiteral("\"pending\"");
    }
}

QString Session::onceJson() const {
    QStringList values;
    QStringList failed;
    QStringList why;
    const qint64 now = clock_.elapsed();
    for (int i = 0; i < tags_.size(); ++i) {
        if (!readTag(i)) continue;
        values << jsonString(tags_[i].name) + QLatin1Char(':') +
                      (failedTag(i) ? QStringLiteral("null")
                                    : jsonValue(tags_[i], states_[i].bytes));
        if (failedTag(i)) {
            failed << jsonString(tags_[i].name);
            why << jsonString(tags_[i].name) + QLatin1Char(':') +
                       tagJson(tags_[i], states_[i], now);
        }
    }
    QString out = QStringLiteral("{\"tags\":{%1},\"failed\":[%2]")
                      .arg(values.join(QLatin1Char(',')), failed.join(QLatin1Char(',')));
    if (!why.isEmpty()) out += QStringLiteral(",\"why\":{%1}").arg(why.join(QLatin1Char(',')));
    const QList<int> offline = backoff_.offlineStations();
    if (!offline.isEmpty()) {
        QStringList s;
        for (int st : offline) s << QString::number(st);
        out += QStringLiteral(",\"offline\":[%1]").arg(s.join(QLatin1Char(',')));
    }
    if (!reads_->isEmpty()) {
        QStringList parts;
        for (const ReadRequest& r : *reads_) {
            const Tag& t = tags_[r.tag];
            parts << QStringLiteral("%1:{\"status\":%2,\"value\":%3%4}")
                         .arg(jsonString(t.name), QString::number(r.status),
                              r.status == 1 ? jsonValue(t, r.bytes) : QStringLiteral("null"),
                              r.discarded ? QStringLiteral(",\"discarded\":true") : QString());
        }
        out += QStringLiteral(",\"reads\":{%1}").arg(parts.join(QLatin1Char(',')));
    }
    if (!writes_.isEmpty()) {
        QStringList parts;
        for (const WriteRequest& w : writes_) {
            parts << QStringLiteral("%1:{\"value\":%2,\"result\":%3}")
                         .arg(jsonString(tags_[w.tag].name), jsonString(w.text),
                              writeResultJson(w));
        }
        out += QStringLiteral(",\"writes\":{%1}").arg(parts.join(QLatin1Char(',')));
    }
    return out + QLatin1Char('}');
}

void Session::addEvent(const QString& text, const QString& jsonLine) {
    if (table_) {
        screen_.events.append(QStringLiteral("%1  %2").arg(elapsedS(), 0, 'f', 3).arg(text));
        while (screen_.events.size() > 20) screen_.events.removeFirst();
        dirty_ = true;
    } else if (!opt_.once) {
        printOut(jsonLine);
    }
    trace(text);
}

void Session::updateOffline() {
    for (TagState& st : states_) {
        const bool off = backoff_.isOffline(st.station);
        if (off != st.offline) dirty_ = true;
        st.offline = off;
    }
}

QString Session::offlineText() const {
    QStringList parts;
    const qint64 now = clock_.elapsed();
    for (int s : backoff_.offlineStations()) {
        const qint64 next = backoff_.nextProbeMs(s);
        parts << QStringLiteral("%1 (probe %2)")
                     .arg(s)
                     .arg(next > now
                              ? QStringLiteral("in %1 s").arg((next - now) / 1000.0, 0, 'f', 1)
                              : QStringLiteral("due"));
    }
    return parts.isEmpty() ? QString()
                           : QStringLiteral("offline: station ") + parts.join(QStringLiteral(", "));
}

void Session::redraw(bool force) {
    if (!table_) return;
    const qint64 now = clock_.elapsed();
    // Ages and probe times move on even when nothing else changed.
    if (!dirty_ && !force && (lastDrawMs_ < 0 || now - lastDrawMs_ < 1000)) return;
    if (!force && lastDrawMs_ >= 0 && now - lastDrawMs_ < opt_.refreshMs) return;
    screen_.nowMs = now;
    screen_.elapsedS = elapsedS();
    screen_.offline = offlineText();
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) {
        screen_.rows = ws.ws_row;
        screen_.columns = ws.ws_col;
    }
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
        redraw(false);
    }
}

void Session::queueWrites() {
    for (WriteRequest& w : writes_) {
        const Tag& t = tags_[w.tag];
        QString name = t.name;
        QString addr = t.address;
        QByteArray bytes = w.bytes;
        const int r = drv_.setRegisterData(&name, t.kind, &addr, t.station, &bytes, w.count,
                                           kWriteRequester, w.tag);
        if (r == 0) {
            w.state = WriteRequest::State::Refused;
            w.why = QStringLiteral("SetRegisterData returned 0");
            addEvent(QStringLiteral("write %1=%2: refused by the driver").arg(name, w.text),
                     QStringLiteral("{\"write\":%1,\"value\":%2,\"queued\":false}")
                         .arg(jsonString(name), jsonString(w.text)));
            exitCode_ = ExitFailedTags;
        } else if (info_.writeMode != 2) {
            w.state = WriteRequest::State::LocalOnly;
            addEvent(QStringLiteral("write %1=%2: stored in the local image only (writeMode %3)")
                         .arg(name, w.text)
                         .arg(info_.writeMode),
                     QStringLiteral("{\"write\":%1,\"value\":%2,\"localOnly\":true}")
                         .arg(jsonString(name), jsonString(w.text)));
        } else {
            w.state = WriteRequest::State::Queued;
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
        for (ReadRequest& r : *reads_) {
            if (r.status == 0) {
                r.status = 2;
                r.discarded = true;
                addEvent(QStringLiteral("read %1: dropped without a report").arg(tags_[r.tag].name),
                         QStringLiteral("{\"read\":%1,\"status\":0}")
                             .arg(jsonString(tags_[r.tag].name)));
            }
        }
        for (WriteRequest& w : writes_) {
            if (w.state == WriteRequest::State::Queued) {
                w.state = WriteRequest::State::Discarded;
                w.why = QStringLiteral("left the driver's queue without a result");
                ++stats_.discarded;
                addEvent(QStringLiteral("write %1: %2").arg(tags_[w.tag].name, w.why),
                         QStringLiteral("{\"write\":%1,\"discarded\":true,\"why\":%2}")
                             .arg(jsonString(tags_[w.tag].name), jsonString(w.why)));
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

void Session::finishWrite(const PlcVar& v, int result, int exception) {
    const QString name = v.name;
    for (WriteRequest& w : writes_) {
        if (tags_[w.tag].name != name || w.state != WriteRequest::State::Queued) continue;
        w.state = WriteRequest::State::Done;
        w.result = result;
        w.exception = okResult(result) ? 0 : exception;
    }
    QString json = QStringLiteral("{\"write\":%1,\"result\":%2").arg(jsonString(name)).arg(result);
    if (!okResult(result) && exception > 0) {
        json += QStringLiteral(",\"exception\":{\"code\":%1,\"name\":%2}")
                    .arg(exception)
                    .arg(jsonString(exceptionName(exception)));
    }
    addEvent(QStringLiteral("write %1: %2")
                 .arg(name, resultText(result, okResult(result) ? 0 : exception)),
             json + QLatin1Char('}'));
}

// On a give-up the driver drops the waiting writes and one-shot reads of the
// station (of every station in the flat layout) without reporting them.
void Session::discardAfterGiveUp(const PlcVar& finished, FrameClass cls) {
    const bool perStation = file_.driver.perStation;
    const QString why = perStation ? QStringLiteral("station %1 gave up").arg(finished.station)
                                   : QStringLiteral("a request gave up");
    for (WriteRequest& w : writes_) {
        if (w.state != WriteRequest::State::Queued) continue;
        if (perStation && tags_[w.tag].station != finished.station) continue;
        if (cls == FrameClass::Write && tags_[w.tag].name == finished.name) continue;
        w.state = WriteRequest::State::Discarded;
        w.why = why;
        ++stats_.discarded;
        addEvent(QStringLiteral("write %1=%2: discarded by the driver (%3)")
                     .arg(tags_[w.tag].name, w.text, why),
                 QStringLiteral("{\"write\":%1,\"discarded\":true,\"why\":%2}")
                     .arg(jsonString(tags_[w.tag].name), jsonString(why)));
    }
    for (ReadRequest& r : *reads_) {
        if (r.status != 0) continue;
        if (perStation && tags_[r.tag].station != finished.station) continue;
        r.status = 2;
        r.discarded = true;
        ++stats_.discarded;
        addEvent(
            QStringLiteral("read %1: discarded by the driver (%2)").arg(tags_[r.tag].name, why),
            QStringLiteral("{\"read\":%1,\"status\":2,\"discarded\":true,\"why\":%2}")
                .arg(jsonString(tags_[r.tag].name), jsonString(why)));
    }
}

void Session::noteBackoff(int station, bool wasOffline) {
    const bool offline = backoff_.isOffline(station);
    if (offline == wasOffline) return;
    updateOffline();
    if (offline) {
        addEvent(QStringLiteral("station %1 offline: no reply; probing every %2 ms at first")
                     .arg(station)
                     .arg(backoff_.periodMs(station)),
                 QStringLiteral("{\"station\":%1,\"offline\":true}").arg(station));
    } else {
        addEvent(QStringLiteral("station %1 answers again").arg(station),
                 QStringLiteral("{\"station\":%1,\"offline\":false}").arg(station));
    }
}

void Session::completeScan() {
    const qint64 now = clock_.elapsed();
    ++stats_.scans;
    stats_.lastScanMs = double(now - scanStartMs_);
    stats_.totalScanMs += stats_.lastScanMs;
    stats_.driverScanFlag = info_.scanComplete;
    cyclicDone_ = 0;
    const bool lineUsed = stats_.exchanges > framesAtScan_;
    exchangesAtScan_ = stats_.exchanges + stats_.skipped;
    framesAtScan_ = stats_.exchanges;
    refreshValues();
    updateOffline();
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
        printOut(scanJson(tags_, states_, stats_, backoff_.offlineStations(), now, elapsedS()));
    }
    if (!writes_.isEmpty() && !writesQueued_) queueWrites();

    int waitMs = 0;
    if (opt_.scanIntervalMs > 0)
        waitMs = int(scanStartMs_ + opt_.scanIntervalMs - clock_.elapsed());
    // A scan that only met offline stations waits for the next probe
    // instead of spinning.
    const qint64 probe = backoff_.earliestProbeMs();
    if (!lineUsed && probe >= 0 && !opt_.once) {
        waitMs = std::max<int>(waitMs, int(std::min<qint64>(probe - clock_.elapsed(), 1000)));
        waitMs = std::max(waitMs, opt_.pollMs);
    }
    if (waitMs > 0) sleepMs(waitMs);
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
    // The table is there before the first reply, however long that takes.
    redraw(true);
    if (drv_.setPlanOptions) drv_.setPlanOptions(planWithOptions() ? tuner_->options() : nullptr);
    if (planWithOptions()) trace(QStringLiteral("plan options: %1").arg(tuner_->describe()));
    const int planned = drv_.reCreatReadVarList(&hostVars_);
    if (file_.driver.perStation && !planWithOptions()) planned_ = planned;
    trace(QStringLiteral("planned %1 tags: %2")
              .arg(hostVars_.size())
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
            if (stats_.scans == 0 || stats_.exchanges + stats_.skipped > exchangesAtScan_)
                completeScan();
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

        const bool rtu = !info_.encapsulated && request.size() >= 2;
        const int station = rtu ? quint8(request[0]) : fv.station;
        const int function = rtu ? quint8(request[1]) : -1;
        // replyLength 0: a broadcast, which nobody answers.
        const bool broadcast = replyLength == 0;
        const StationBackoff::Decision decision =
            broadcast || station == 0 ? StationBackoff::Decision::Send
                                      : backoff_.decide(station, !fresh, clock_.elapsed());
        const QString what = QStringLiteral("%1 %2 st%3 %4%5")
                                 .arg(QLatin1String(className(cls)))
                                 .arg(QLatin1String(kindName(fv.kind)))
                                 .arg(fv.station)
                                 .arg(blockText(fv))
                                 .arg(fresh ? QString() : QStringLiteral(" (again)"));

        Line::Reply reply;
        if (decision == StationBackoff::Decision::Skip) {
            ++stats_.skipped;
            reply.end = Line::End::Timeout;
        } else {
            if (drainFirst_) {
                const QByteArray drained = line_.drain();
                ++stats_.drains;
                drainFirst_ = false;
                trace(QStringLiteral("RX %1  %2drained until quiet for %3 ms")
                          .arg(drained.size(), 3)
                          .arg(drained.isEmpty() ? QString()
                                                 : hexBytes(drained) + QStringLiteral("  "))
                          .arg(line_.silenceFloorMs()));
            }
            const QByteArray stray = line_.settle();
            if (!stray.isEmpty()) {
                trace(QStringLiteral("RX %1  %2  stray bytes before the request, discarded")
                          .arg(stray.size(), 3)
                          .arg(hexBytes(stray)));
            }
            if (!line_.send(request)) {
                if (line_.interrupted()) break;
                message(line_.lastError());
                return ExitPort;
            }
            ++stats_.exchanges;
            trace(QStringLiteral("TX %1  %2  %3, reply %4%5")
                      .arg(request.size(), 3)
                      .arg(hexBytes(request))
                      .arg(what)
                      .arg(broadcast         ? QStringLiteral("none (broadcast)")
                           : replyLength < 0 ? QStringLiteral("any length")
                                             : QStringLiteral("%1 bytes").arg(replyLength))
                      .arg(decision == StationBackoff::Decision::Probe
                               ? QStringLiteral(", probe of offline station %1").arg(station)
                               : QString()));
            if (broadcast) {
                ++stats_.broadcasts;
                // Nobody answers; whatever comes meanwhile is noise.
                const QByteArray noise = line_.pause(opt_.turnaroundMs);
                if (line_.interrupted()) break;
                if (!noise.isEmpty()) {
                    drainFirst_ = true;
                    trace(QStringLiteral("RX %1  %2  after a broadcast, discarded")
                              .arg(noise.size(), 3)
                              .arg(hexBytes(noise)));
                }
            } else {
                reply = line_.receive(replyLength, station, function);
                if (reply.end == Line::End::Error) {
                    message(line_.lastError());
                    return ExitPort;
                }
                if (reply.end == Line::End::Interrupted) break;
            }
        }

        const bool wasOffline = backoff_.isOffline(station);
        if (cls == FrameClass::Cyclic && tuner_)
            tuner_->observe(request.size(), replyLength, dataLength, reply.bytes.size(),
                            reply.waitedMs);
        QByteArray handed = reply.bytes;
        PlcVar* v = drv_.dataCom(&handed, handed.size());
        const int result = v->result;
        lastResult = result;
        const bool ok = okResult(result);
        const int exception = reply.end == Line::End::Exception ? quint8(reply.bytes[2]) : 0;

        QString note;
        if (exception > 0) {
            ++stats_.exceptions[exception];
            note = exceptionText(exception);
        }
        const bool onLine = decision != StationBackoff::Decision::Skip && !broadcast;
        if (onLine && reply.bytes.isEmpty()) {
            ++stats_.noReply;
            note = QStringLiteral("no reply within %1 ms").arg(file_.port.responseTimeoutMs);
        }
        // The line may still carry the rest of something: drain it first.
        if (onLine && (!reply.extra.isEmpty() || reply.end == Line::End::Cut ||
                       (!reply.bytes.isEmpty() && !ok && exception == 0))) {
            drainFirst_ = true;
        }
        if (opt_.trace) {
            if (decision == StationBackoff::Decision::Skip) {
                trace(QStringLiteral("OFF %1  %2  %3, not sent: station %4 offline  result %5")
                          .arg(request.size(), 3)
                          .arg(hexBytes(request))
                          .arg(what)
                          .arg(station)
                          .arg(result));
            } else if (!broadcast) {
                const QString end =
                    reply.end == Line::End::Complete    ? QStringLiteral("complete")
                    : reply.end == Line::End::Exception ? QStringLiteral("exception reply")
                    : reply.end == Line::End::Silence   ? QStringLiteral("ended by silence")
                    : reply.end == Line::End::Cut ? QStringLiteral("cut: the rest did not come")
                                                  : QStringLiteral("timeout");
                trace(QStringLiteral("RX %1  %2%3%4(%5 ms, %6)  result %7")
                          .arg(reply.bytes.size(), 3)
                          .arg(reply.bytes.isEmpty() ? QString()
                                                     : hexBytes(reply.bytes) + QStringLiteral("  "))
                          .arg(reply.extra.isEmpty() ? QString()
                                                     : QStringLiteral("+%1 more: %2  ")
                                                           .arg(reply.extra.size())
                                                           .arg(hexBytes(reply.extra)))
                          .arg(note.isEmpty() ? QString() : note + QStringLiteral("  "))
                          .arg(reply.waitedMs, 0, 'f', 1)
                          .arg(end)
                          .arg(resultName(result)));
            } else {
                trace(QStringLiteral(
                          "RX   0  broadcast, nothing awaited (%1 ms turnaround)  result %2")
                          .arg(opt_.turnaroundMs)
                          .arg(resultName(result)));
            }
        }

        // Back-off: an answer ends it, a silent give-up starts or extends it.
        if (onLine && (ok || exception > 0)) backoff_.answered(station);
        const bool gaveUp = result != ResultRetry && !ok;
        if (gaveUp && !broadcast && station != 0) {
            backoff_.gaveUp(station, silentGiveUp(result), clock_.elapsed());
        }
        noteBackoff(station, wasOffline);

        if (result == ResultRetry) {
            if (onLine) ++stats_.retries;
        } else {
            if (!ok) ++stats_.failures[result];
            // A two-frame write reports 1 after its first frame too; only the
            // last frame finishes it.
            const bool finished = !ok || info_.framesAnswered >= info_.framesExpected;
            if (finished) {
                if (v->direction == 0) attribute(*v, result, exception);
                if (cls == FrameClass::Write && v->direction == 1)
                    finishWrite(*v, result, exception);
                if (cls == FrameClass::Cyclic) ++cyclicDone_;
            }
        }
        handleCompletions();
        // An exception reply purges nothing; every other give-up drops the
        // station's waiting writes and one-shot reads.
        if (gaveUp && exception == 0) discardAfterGiveUp(*v, cls);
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
        const QStringList failed = onceFailures();
        if (!failed.isEmpty()) {
            message(QStringLiteral("failed: %1").arg(failed.join(QStringLiteral(", "))));
            return ExitFailedTags;
        }
    }
    return exitCode_;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("rtuhost"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RTUHOST_VERSION));

    HostOptions o;
    QString error;
    switch (parseHostOptions(QCoreApplication::arguments(), &o, &error)) {
        case ParseOutcome::Done:
            return ExitOk;
        case ParseOutcome::Usage:
            message(error);
            return ExitUsage;
        case ParseOutcome::Run:
            break;
    }

    TagFile file;
    if (!loadTagFile(o.tagFile, &file, &error)) {
        message(error);
        return ExitUsage;
    }
    o.applyTo(&file);

    const auto tagIndex = [&file](const QString& name) {
        for (int i = 0; i < file.tags.size(); ++i) {
            if (file.tags[i].name == name) return i;
        }
        return -1;
    };
    QList<WriteRequest> writes;
    for (const QString& w : o.writes) {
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
    for (const QString& r : o.reads) {
        ReadRequest req;
        req.tag = tagIndex(r);
        if (req.tag < 0) {
            message(QStringLiteral("option --read: no tag \"%1\" in %2").arg(r, o.tagFile));
            return ExitUsage;
        }
        if (isBroadcastTag(file.tags[req.tag])) {
            message(QStringLiteral("option --read: tag \"%1\" is a broadcast (station 0), which "
                                   "nobody answers")
                        .arg(r));
            return ExitUsage;
        }
        reads.append(req);
    }
    for (const Tag& t : file.tags) {
        if (isBroadcastTag(t) && !file.driver.perStation) {
            message(QStringLiteral("tag \"%1\": station 0 (broadcast) needs driver.perStation or "
                                   "--per-station")
                        .arg(t.name));
            return ExitUsage;
        }
        if (!file.driver.perStation && t.station != file.driver.defaultStation) {
            message(
                QStringLiteral("tag \"%1\": station %2 is not used in flat mode, every tag goes "
                               "to station %3 (set driver.perStation or --per-station)")
                    .arg(t.name)
                    .arg(t.station)
                    .arg(file.driver.defaultStation));
        }
    }
    if (!writes.isEmpty() && file.driver.writeMode != 2) {
        message(QStringLiteral("writeMode is %1: --write values stay in the local image")
                    .arg(file.driver.writeMode));
    }

    // The driver: the one named, else the one beside rtuhost, else the
    // installed one in the library folder that belongs to rtuhost's bin/.
    DriverLib drv;
    if (o.driverPath.isEmpty()) {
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
            traceLine(0, QStringLiteral("driver %1 (QueryFinishFlag %2), %3 %4 baud, silence floor "
                                        "%5 ms, frame gap %6 us, turnaround %7 ms, back-off %8..%9 "
                                        "ms")
                             .arg(drv.fileName())
                             .arg(drv.queryFinishFlag())
                             .arg(file.port.device)
                             .arg(file.port.baud)
                             .arg(line.silenceFloorMs())
                             .arg(line.frameGapUs(), 0, 'f', 0)
                             .arg(o.turnaroundMs)
                             .arg(o.backoffMs)
                             .arg(o.backoffMaxMs));
        }
        rc = session.run(writes, reads);
        const bool interrupted = gStop != 0 && !o.once;
        line.close();
        if (!drv.unload(&error)) message(error);
        if (!o.once || o.trace || rc == ExitPort) {
            message(QStringLiteral("%1\n").arg(interrupted ? QStringLiteral("stopped (signal)")
                                                           : QStringLiteral("stopped")) +
                    statsText(session.stats(), session.elapsedS()));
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
