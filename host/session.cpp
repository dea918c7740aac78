#include "session.h"

#include <unistd.h>

#include <QtCore/QThread>
#include <algorithm>
#include <cstring>

#include "framing.h"

volatile std::sig_atomic_t gStop = 0;

namespace {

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

// The given-up codes that mean the last try received nothing.
bool silentGiveUp(int code) {
    return (code >= ResultNoReply && code <= ResultNoReply + 11) ||
           (code >= ResultForeignNoReply && code <= ResultForeignNoReply + 11);
}

int areaOf(int kind) {
    if (kind == 0 || kind == 1) return kind;
    return (kind % 2 == 0) ? 2 : 3;  // 2, 4, 6 input registers; 3, 5, 7 holding registers
}

}  // namespace

// The exchange loop as a host on a real line runs it: the next frame, sent
// and its reply received (or, for a backed-off station, answered "nothing
// received" without the line), handed to DataCom, and the result accounted.
int Session::run(const QList<WriteRequest>& writes, QList<ReadRequest>& reads) {
    clock_.start();
    writes_ = writes;
    reads_ = &reads;
    start(reads);
    while (!gStop) {
        if (opt_.seconds > 0 && elapsedS() >= opt_.seconds) break;
        redraw(false);
        const ComFrame* frame = drv_.comCommunication();
        if (frame == nullptr) {
            idle();
            continue;
        }
        const Request request = takeRequest(*frame, lastResult_ != ResultRetry);
        if (!beginRequest(request)) break;
        Exchange x;
        const Sent sent = exchange(request, &x);
        if (sent == Sent::PortError) return ExitPort;
        if (sent == Sent::Interrupted) break;
        QByteArray reply = x.reply.bytes;
        const PlcVar& done = *drv_.dataCom(&reply, reply.size());
        account(request, x, done);
    }
    return finish();
}

// Port record, callback and plan; the table is there before the first
// reply, however long that takes.
void Session::start(QList<ReadRequest>& reads) {
    table_ = !opt_.once && !opt_.json && isatty(STDOUT_FILENO);
    screen_.header = header();
    drv_.setComInfo(&info_);
    drv_.registCallBackFuncIntf(&onCompletion, 0);
    prepareTags();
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
    queueOnceReads(reads);
    scanStartMs_ = clock_.elapsed();
}

// Nothing to send ends the scan; an idle driver makes no new ones.
void Session::idle() {
    noteFresh(true);
    if (stats_.scans == 0 || stats_.exchanges + stats_.skipped > exchangesAtScan_) completeScan();
    sleepMs(opt_.pollMs);
}

Session::Request Session::takeRequest(const ComFrame& frame, bool fresh) const {
    Request r;
    r.bytes = frame.sendLength > 0 && frame.sendLength <= frame.bytes.size()
                  ? frame.bytes.left(frame.sendLength)
                  : frame.bytes;
    r.replyLength = frame.replyLength;
    r.dataLength = frame.dataLength;
    r.var = frame.var;
    r.cls = classify(r.var);
    r.fresh = fresh;
    const bool rtu = !info_.encapsulated && r.bytes.size() >= 2;
    r.station = rtu ? quint8(r.bytes[0]) : r.var.station;
    r.function = rtu ? quint8(r.bytes[1]) : -1;
    r.broadcast = r.replyLength == 0;
    return r;
}

// A fresh cyclic request may open the next scan. False: stop.
bool Session::beginRequest(const Request& r) {
    if (r.fresh && r.cls == FrameClass::Cyclic && cyclicPassEnds(r)) {
        completeScan();
        if (gStop) return false;
    }
    if (r.fresh) noteFresh(r.cls == FrameClass::Cyclic);
    return true;
}

// The request on the line: silence before it, then its reply (or, for a
// broadcast, the turnaround delay).
Session::Sent Session::exchange(const Request& r, Exchange* x) {
    x->decision = r.broadcast || r.station == 0
                      ? StationBackoff::Decision::Send
                      : backoff_.decide(r.station, !r.fresh, clock_.elapsed());
    x->what = requestText(r.var, r.cls, r.fresh);
    if (x->decision == StationBackoff::Decision::Skip) {
        ++stats_.skipped;
        x->reply.end = Line::End::Timeout;
        return Sent::Done;
    }
    if (drainFirst_) {
        const QByteArray drained = line_.drain();
        ++stats_.drains;
        drainFirst_ = false;
        trace(drainedTrace(drained, line_.silenceFloorMs()));
    }
    const QByteArray stray = line_.settle();
    if (!stray.isEmpty()) trace(strayTrace(stray));
    if (!line_.send(r.bytes)) {
        if (line_.interrupted()) return Sent::Interrupted;
        message(line_.lastError());
        return Sent::PortError;
    }
    ++stats_.exchanges;
    trace(sentTrace(r.bytes, x->what, r.replyLength, x->decision == StationBackoff::Decision::Probe,
                    r.station));
    if (r.broadcast) {
        ++stats_.broadcasts;
        // Nobody answers; whatever comes meanwhile is noise.
        const QByteArray noise = line_.pause(opt_.turnaroundMs);
        if (line_.interrupted()) return Sent::Interrupted;
        if (!noise.isEmpty()) {
            drainFirst_ = true;
            trace(broadcastNoiseTrace(noise));
        }
        return Sent::Done;
    }
    x->reply = line_.receive(r.replyLength, r.station, r.function);
    if (x->reply.end == Line::End::Error) {
        message(line_.lastError());
        return Sent::PortError;
    }
    if (x->reply.end == Line::End::Interrupted) return Sent::Interrupted;
    return Sent::Done;
}

// What DataCom made of the exchange: line statistics, back-off, tags,
// writes, one-shot reads and the end of a scan.
void Session::account(const Request& r, const Exchange& x, const PlcVar& done) {
    const Line::Reply& reply = x.reply;
    const int station = r.station;
    const bool wasOffline = backoff_.isOffline(station);
    if (r.cls == FrameClass::Cyclic && tuner_)
        tuner_->observe(r.bytes.size(), r.replyLength, r.dataLength, reply.bytes.size(),
                        reply.waitedMs);
    const int result = done.result;
    lastResult_ = result;
    const bool ok = okResult(result);
    const int exception = reply.end == Line::End::Exception ? quint8(reply.bytes[2]) : 0;

    QString note;
    if (exception > 0) {
        ++stats_.exceptions[exception];
        note = exceptionText(exception);
    }
    const bool onLine = x.decision != StationBackoff::Decision::Skip && !r.broadcast;
    if (onLine && reply.bytes.isEmpty()) {
        ++stats_.noReply;
        note = QStringLiteral("no reply within %1 ms").arg(file_.port.responseTimeoutMs);
    }
    // The line may still carry the rest of something: drain it first.
    if (onLine && (!reply.extra.isEmpty() || reply.end == Line::End::Cut ||
                   (!reply.bytes.isEmpty() && !ok && exception == 0))) {
        drainFirst_ = true;
    }
    traceReply(r, x, note, result);

    // Back-off: an answer ends it, a silent give-up starts or extends it.
    if (onLine && (ok || exception > 0)) backoff_.answered(station);
    const bool gaveUp = result != ResultRetry && !ok;
    if (gaveUp && !r.broadcast && station != 0) {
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
            if (done.direction == 0) attribute(done, result, exception);
            if (r.cls == FrameClass::Write && done.direction == 1)
                finishWrite(done, result, exception);
            if (r.cls == FrameClass::Cyclic) ++cyclicDone_;
        }
    }
    handleCompletions();
    // An exception reply purges nothing; every other give-up drops the
    // station's waiting writes and one-shot reads.
    if (gaveUp && exception == 0) discardAfterGiveUp(done, r.cls);
    if (planned_ > 0 && cyclicDone_ >= planned_) completeScan();
}

int Session::finish() {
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

// In flat mode the plan's size is learned on the first pass: the first
// planned block coming round again ends it.
bool Session::cyclicPassEnds(const Request& r) {
    const PlcVar& fv = r.var;
    if (planWithOptions()) return passes_.comesAgain(fv);
    if (!haveFirst_) {
        first_ = fv;
        haveFirst_ = true;
        return false;
    }
    if (planned_ < 0 && cyclicDone_ > 0 && fv.kind == first_.kind && fv.station == first_.station &&
        fv.address == first_.address && fv.length == first_.length) {
        planned_ = cyclicDone_;
        trace(QStringLiteral("plan holds %1 block request%2")
                  .arg(planned_)
                  .arg(planned_ == 1 ? QString() : QStringLiteral("s")));
        return true;
    }
    return false;
}

void Session::queueOnceReads(QList<ReadRequest>& reads) {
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
}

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

// A one-register write of a tag that asks for FC 16: queued as the driver's
// own request, marked WriteAsFc16, since SetRegisterData cannot mark it.
int Session::queueFc16Write(const Tag& t, const WriteRequest& w) {
    QString addr = t.address;
    const int a = drv_.plcAddressChangeIntef(t.kind, &addr);
    if (a < 0) return 0;
    PlcVar v;
    v.requesterId = kWriteRequester;
    v.jobId = w.tag;
    v.direction = 1;
    v.framing = info_.encapsulated;
    v.origin = info_.localOrigin;
    v.name = t.name;
    v.addressText = t.address;
    v.kind = t.kind;
    v.address = a;
    v.station = info_.perStation ? t.station : info_.defaultStation;
    v.length = 1;
    v.reserved52 = WriteAsFc16;
    v.data = w.bytes;
    return drv_.addListWriteVar(&v, 0);
}

void Session::queueWrites() {
    for (WriteRequest& w : writes_) {
        const Tag& t = tags_[w.tag];
        QString name = t.name;
        QString addr = t.address;
        QByteArray bytes = w.bytes;
        const int r = t.fc16 && w.count == 1 && info_.writeMode == 2
                          ? queueFc16Write(t, w)
                          : drv_.setRegisterData(&name, t.kind, &addr, t.station, &bytes, w.count,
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
