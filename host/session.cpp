#include "session.h"

#include <unistd.h>

#include <QtCore/QThread>
#include <algorithm>
#include <cstring>

#include "encoding/encoding.h"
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

// A cyclic request as the back-off by request knows it.
qint64 requestKey(const PlcVar& v) {
    return (qint64(v.station & 0xFF) << 56) | (qint64(v.kind & 0xFF) << 48) |
           (qint64(quint32(v.address) & 0xFFFFFF) << 24) | qint64(quint32(v.length) & 0xFFFFFF);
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
        if (gateway_) serviceGateway();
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
        // A garbled reply goes to the driver whole, at a length it refuses.
        if (x.reply.end == Line::End::Garbled) {
            reply += x.reply.extra;
            if (reply.size() == request.replyLength) reply.chop(1);
        }
        const PlcVar& done = *drv_.dataCom(&reply, reply.size());
        account(request, x, done);
    }
    return finish();
}

// Port record, callback and plan; the table is there before the first
// reply, however long that takes.
void Session::start(QList<ReadRequest>& reads) {
    table_ = !opt_.once && !opt_.json && !opt_.quick && isatty(STDOUT_FILENO);
    screen_.header = header();
    drv_.setComInfo(&info_);
    drv_.registCallBackFuncIntf(&onCompletion, 0);
    prepareTags();
    redraw(true);
    // A Modbus TCP line needs the options record for its framing even when
    // the standard planner plans.
    if (drv_.setPlanOptions) drv_.setPlanOptions(tuner_ ? tuner_->options() : nullptr);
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
    // A Modbus TCP frame's unit and function follow its 6 header bytes.
    const int at = line_.framesNameRequests() ? 6 : 0;
    const bool plain = !info_.encapsulated && r.bytes.size() >= at + 2;
    r.station = plain ? quint8(r.bytes[at]) : r.var.station;
    r.function = plain ? quint8(r.bytes[at + 1]) : -1;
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
// broadcast, the turnaround delay). After a timeout the line is kept for
// the guard time and what arrives in it is discarded as a late reply.
Session::Sent Session::exchange(const Request& r, Exchange* x) {
    if (lineDown_ && !connectAgain()) {
        x->decision = StationBackoff::Decision::Skip;
        x->noConnection = true;
        ++stats_.skippedNoConnection;
        return Sent::Done;
    }
    decide(r, x);
    if (x->decision == StationBackoff::Decision::Skip) {
        ++stats_.skipped;
        x->reply.end = Line::End::Timeout;
        return Sent::Done;
    }
    if (drainFirst_) {
        const QByteArray drained = line_.drain();
        ++stats_.drains;
        drainFirst_ = false;
        if (!lateFrames(drained, "drained") && opt_.trace)
            trace(drainedTrace(drained, line_.silenceFloorMs()));
    }
    if (!settleLine()) {
        x->notSent = true;
        x->reply.end = Line::End::Timeout;
        return Sent::Done;
    }
    if (!r.broadcast && r.station != 0 && r.function >= 0 &&
        answers_.needsCheck(r.station, r.bytes, r.function, r.replyLength, clock_.elapsed())) {
        switch (bringInStep(r)) {
            case Step::InStep:
                break;
            case Step::NotInStep:
                x->notSent = true;
                x->reply.end = Line::End::Timeout;
                return Sent::Done;
            case Step::Interrupted:
                return Sent::Interrupted;
            case Step::PortError:
                return Sent::PortError;
            case Step::Lost:
                connectionLost();
                x->noConnection = true;
                return Sent::Done;
        }
        if (!settleLine()) {
            x->notSent = true;
            x->reply.end = Line::End::Timeout;
            return Sent::Done;
        }
    }
    if (!line_.send(r.bytes)) {
        if (line_.interrupted()) return Sent::Interrupted;
        if (line_.lost()) {
            connectionLost();
            x->noConnection = true;
            return Sent::Done;
        }
        message(line_.lastError());
        return Sent::PortError;
    }
    ++stats_.exchanges;
    const qint64 sentMs = clock_.elapsed();
    if (!line_.strayAtSend().isEmpty()) {
        ++stats_.stray;
        trace(strayTrace(line_.strayAtSend()));
    }
    if (r.fresh && r.cls == FrameClass::Cyclic) {
        const qint64 key = requestKey(r.var);
        windowStartMs_[key] = lastSentMs_.value(key, 0);
        lastSentMs_[key] = sentMs;
    }
    // Trace text is built only when something traces.
    if (opt_.trace)
        trace(sentTrace(r.bytes, requestText(r.var, r.cls, r.fresh), r.replyLength,
                        x->decision == StationBackoff::Decision::Probe, r.station));
    if (r.broadcast) {
        ++stats_.broadcasts;
        // Nobody answers; whatever comes meanwhile is noise.
        const QByteArray noise = line_.pause(opt_.turnaroundMs);
        if (line_.interrupted()) return Sent::Interrupted;
        if (!noise.isEmpty()) {
            drainFirst_ = true;
            if (opt_.trace) trace(broadcastNoiseTrace(noise));
        }
        return Sent::Done;
    }
    x->timeoutMs = timing_.timeoutMs(r.station);
    // Right after a timeout the answer to the request that timed out may
    // come first and this one's right behind it: the first reply then counts
    // only when the line stays quiet for the silence floor after it.
    const int quietMs = floorDue_.remove(r.station) ? line_.silenceFloorMs() : 0;
    x->reply = line_.receive(r.replyLength, r.station, r.function, x->timeoutMs, quietMs);
    if (x->reply.late > 0) {
        // Told apart by their transaction: late, whenever they come.
        stats_.lateReplies += x->reply.late;
        trace(QStringLiteral("RX %1  %2  %3 late repl%4 of earlier requests (other transaction), "
                             "discarded")
                  .arg(x->reply.lateBytes.size(), 3)
                  .arg(hexBytes(x->reply.lateBytes))
                  .arg(x->reply.late)
                  .arg(x->reply.late == 1 ? QStringLiteral("y") : QStringLiteral("ies")));
    }
    // Their replies name their request: neither a guard time nor the
    // lateness of a reply after a timeout applies.
    const bool named = line_.framesNameRequests();
    switch (x->reply.end) {
        case Line::End::Error:
            message(line_.lastError());
            return Sent::PortError;
        case Line::End::Interrupted:
            return Sent::Interrupted;
        case Line::End::Lost:
            connectionLost();
            x->noConnection = true;
            x->reply = Line::Reply();
            return Sent::Done;
        case Line::End::Timeout:
            if (named) return Sent::Done;
            if (r.station != 0 && r.function >= 0) {
                answers_.add(r.station, r.bytes, r.function, r.replyLength, sentMs);
                floorDue_.insert(r.station);
            }
            guardAfterTimeout(r);
            if (line_.interrupted()) return Sent::Interrupted;
            return Sent::Done;
        case Line::End::Garbled:
        case Line::End::Cut:
            // Its own answer, or an earlier one, may still be on its way.
            if (x->reply.end == Line::End::Garbled) ++stats_.garbled;
            if (!named && r.station != 0 && r.function >= 0)
                answers_.add(r.station, r.bytes, r.function, r.replyLength, sentMs);
            return Sent::Done;
        case Line::End::Complete:
        case Line::End::Exception:
            timing_.replied(r.station, std::max(0.0, x->reply.firstByteMs));
            return Sent::Done;
        default:
            return Sent::Done;
    }
}

// The silence before a request, after pulling and discarding whatever the
// line holds. False: the line never went quiet; the request waits.
bool Session::settleLine() {
    const int limitMs = std::max(250, 2 * timing_.baseMs());
    bool busy = false;
    const QByteArray stray = line_.settle(limitMs, &busy);
    if (!stray.isEmpty()) {
        ++stats_.stray;
        if (!busy && !lateFrames(stray, "before the next request")) trace(strayTrace(stray));
    }
    if (busy) {
        ++stats_.lineBusy;
        trace(QStringLiteral("RX %1  line busy: no silence of 3.5 characters within %2 ms, "
                             "request not sent")
                  .arg(stray.size(), 3)
                  .arg(limitMs));
        if (!lineBusyNow_) {
            addEvent(QStringLiteral("line busy: bytes keep coming, no silence of 3.5 characters "
                                    "within %1 ms; requests wait")
                         .arg(limitMs),
                     QStringLiteral("{\"line\":\"busy\",\"limitMs\":%1}").arg(limitMs));
        }
        lineBusyNow_ = true;
        return false;
    }
    if (lineBusyNow_) {
        addEvent(QStringLiteral("line quiet again"), QStringLiteral("{\"line\":\"quiet\"}"));
        lineBusyNow_ = false;
    }
    return true;
}

// RTU carries no transaction number: while an earlier answer of the same
// shape may still come, a request of a station could take it for its own.
// So the station is first asked to report its id (function 17): no request
// of the driver has an answer of that function, so no late answer passes
// for the check's, nor the check's for a later request's. Answers come in
// order: once the check is answered, nothing asked before it is still to
// come. Answers of earlier checks that went unanswered come first and are
// counted off. Whatever else arrives meanwhile is a late answer, discarded.
Session::Step Session::bringInStep(const Request& r) {
    const int station = r.station;
    const int function = answers_.nextCheck(station);
    if (function == PendingAnswers::kSilence) return bringInStepBySilence(r);
    QByteArray probe;
    probe.append(char(station)).append(char(function));
    // Read device identification: the basic objects from the first.
    if (function == PendingAnswers::kOtherCheckFunction) probe.append("\x0E\x01\x00", 3);
    // Return query data, the check's own number as the data.
    if (function == PendingAnswers::kEchoFunction) {
        const quint16 number = answers_.nextEchoNumber(station);
        probe.append(char(0)).append(char(0)).append(char(number >> 8)).append(char(number & 0xFF));
    }
    const uint16_t crc = modbusCrc(probe, probe.size());
    probe.append(char(crc & 0xFF)).append(char(crc >> 8));
    if (!line_.send(probe)) {
        if (line_.interrupted()) return Step::Interrupted;
        if (line_.lost()) return Step::Lost;
        message(line_.lastError());
        return Step::PortError;
    }
    ++stats_.lineChecks;
    const qint64 checkMs = clock_.elapsed();
    const int earlier = answers_.checksWaiting(station, function);
    trace(QStringLiteral("TX %1  %2  line check of station %3 (%4)%5")
              .arg(probe.size(), 3)
              .arg(hexBytes(probe))
              .arg(station)
              .arg(function == PendingAnswers::kEchoFunction ? QStringLiteral("echo")
                   : function == PendingAnswers::kCheckFunction
                       ? QStringLiteral("report server id")
                       : QStringLiteral("read device identification"))
              .arg(earlier > 0 ? QStringLiteral(", %1 earlier still unanswered").arg(earlier)
                               : QString()));
    // Each wait counts from the end of the check.
    const int timeoutMs = timing_.timeoutMs(station);
    const qint64 endMs = checkMs + timeoutMs;
    bool found = false;
    for (;;) {
        if (clock_.elapsed() >= endMs) break;
        const Line::Reply p = line_.receive(-1, station, function, timeoutMs);
        Step ended = Step::InStep;
        if (lineEnded(p.end, &ended)) return ended;
        if (p.end == Line::End::Timeout) break;
        // Late answers may come right before the check's, in one piece.
        const QByteArray got = p.bytes + p.extra;
        int at = 0;
        for (int length; (length = replyFrameAt(got, at)) > 0; at += length) {
            const QByteArray frame = got.mid(at, length);
            const bool ours = quint8(frame[0]) == station && (quint8(frame[1]) & 0x7F) == function;
            const bool exception = (quint8(frame[1]) & 0x80) != 0;
            // An echo is this check's when it repeats it; other answers when
            // no earlier check of their function waits.
            const bool answer = ours && (function == PendingAnswers::kEchoFunction && !exception
                                             ? frame == probe
                                             : answers_.checksWaiting(station, function) == 0);
            if (answer && at + length == got.size()) {
                answers_.checkAnswered(station, function, exception);
                trace(QStringLiteral("RX %1  %2  line check answered: station %3 in step")
                          .arg(frame.size(), 3)
                          .arg(hexBytes(frame))
                          .arg(station));
                answers_.clear(station);
                floorDue_.remove(station);
                if (found) ++stats_.outOfStep;
                return Step::InStep;
            }
            found = true;
            // An earlier echo, too late to be told apart: still, the station echoes.
            if (ours && !exception && function == PendingAnswers::kEchoFunction)
                answers_.checkAnswered(station, function, false);
            if (!lateFrames(frame, "while checking the line"))
                trace(QStringLiteral("RX %1  %2  while checking the line, discarded")
                          .arg(frame.size(), 3)
                          .arg(hexBytes(frame)));
        }
        if (at < got.size()) {
            // Not whole frames: what is left of them goes too.
            found = true;
            const QByteArray rest = got.mid(at) + line_.drain();
            trace(QStringLiteral("RX %1  %2  while checking the line, discarded")
                      .arg(rest.size(), 3)
                      .arg(hexBytes(rest)));
        }
    }
    answers_.add(station, probe, function, -1, checkMs);
    if (found) ++stats_.outOfStep;
    trace(
        QStringLiteral("station %1: line check unanswered, the request is not sent").arg(station));
    return Step::NotInStep;
}

bool Session::lineEnded(Line::End end, Step* step) {
    if (end == Line::End::Interrupted) {
        *step = Step::Interrupted;
    } else if (end == Line::End::Lost) {
        *step = Step::Lost;
    } else if (end == Line::End::Error) {
        message(line_.lastError());
        *step = Step::PortError;
    } else {
        return false;
    }
    return true;
}

// A station that answers no line check: the line is drained and must stay
// quiet for the longest lateness the station has shown (at least the
// ceiling); what comes meanwhile is late and starts the wait again.
Session::Step Session::bringInStepBySilence(const Request& r) {
    const int station = r.station;
    const int quietMs = int(std::max<qint64>(timing_.ceilingMs(), answers_.longestLateMs(station)));
    const qint64 giveUpMs = clock_.elapsed() + 4 * qint64(quietMs);
    ++stats_.silenceChecks;
    trace(QStringLiteral("station %1 answers no line check: waiting for %2 ms of silence")
              .arg(station)
              .arg(quietMs));
    bool found = false;
    const QByteArray drained = line_.drain();
    if (!drained.isEmpty()) {
        found = true;
        if (!lateFrames(drained, "while waiting for silence"))
            trace(drainedTrace(drained, line_.silenceFloorMs()));
    }
    for (;;) {
        if (clock_.elapsed() + quietMs > giveUpMs) {
            if (found) ++stats_.outOfStep;
            trace(QStringLiteral("station %1: the line did not stay quiet, the request is not "
                                 "sent")
                      .arg(station));
            return Step::NotInStep;
        }
        const Line::Reply p = line_.receive(-1, station, r.function, quietMs);
        Step ended = Step::InStep;
        if (lineEnded(p.end, &ended)) return ended;
        if (p.end == Line::End::Timeout) break;
        found = true;
        const QByteArray got = p.bytes + p.extra + line_.drain();
        if (!lateFrames(got, "while waiting for silence"))
            trace(QStringLiteral("RX %1  %2  while waiting for silence, discarded")
                      .arg(got.size(), 3)
                      .arg(hexBytes(got)));
    }
    trace(QStringLiteral("station %1: quiet for %2 ms, in step").arg(station).arg(quietMs));
    answers_.clear(station);
    floorDue_.remove(station);
    if (found) ++stats_.outOfStep;
    return Step::InStep;
}

// What a late answer tells of its station: a check's that it answers that
// check; a request's how late it can be.
void Session::answerArrived(const QByteArray& frame, qint64 lateMs) {
    const int station = quint8(frame[0]);
    const int function = quint8(frame[1]) & 0x7F;
    if (PendingAnswers::isCheck(function))
        answers_.checkAnswered(station, function, (quint8(frame[1]) & 0x80) != 0);
    else
        answers_.noteLate(station, lateMs);
}

// Frames among bytes that came outside a reply's time which answer a
// request still waiting: late answers, discarded. Their lateness, counted
// from that request, tells what the station needs. False: none was one.
bool Session::lateFrames(const QByteArray& bytes, const char* where) {
    bool any = false;
    int at = 0;
    while (at < bytes.size()) {
        const int length = replyFrameAt(bytes, at);
        if (length == 0) break;
        const int station = quint8(bytes[at]);
        const qint64 now = clock_.elapsed();
        const qint64 sent = answers_.frameArrived(station, quint8(bytes[at + 1]), length, now,
                                                  bytes.mid(at, length));
        if (sent >= 0) {
            any = true;
            answerArrived(bytes.mid(at, length), now - sent);
            ++stats_.lateReplies;
            const int before = timing_.timeoutMs(station);
            const bool check = PendingAnswers::isCheck(quint8(bytes[at + 1]) & 0x7F);
            if (!check) timing_.late(station, double(now - sent));
            trace(
                QStringLiteral("RX %1  %2  late %3 %4 ms after the request (timeout %5 ms) %6, "
                               "discarded%7")
                    .arg(length, 3)
                    .arg(hexBytes(bytes.mid(at, length)))
                    .arg(check ? QStringLiteral("answer of a line check") : QStringLiteral("reply"))
                    .arg(now - sent)
                    .arg(before)
                    .arg(QLatin1String(where))
                    .arg(timing_.timeoutMs(station) > before
                             ? QStringLiteral("; station %1 timeout now %2 ms")
                                   .arg(station)
                                   .arg(timing_.timeoutMs(station))
                             : QString()));
        }
        at += length;
    }
    if (any && at < bytes.size()) {
        trace(QStringLiteral("RX %1  %2  %3, discarded")
                  .arg(bytes.size() - at, 3)
                  .arg(hexBytes(bytes.mid(at)))
                  .arg(QLatin1String(where)));
    }
    return any;
}

// The station's back-off decides first; a station that answers may still
// have one request backed off alone.
void Session::decide(const Request& r, Exchange* x) {
    if (r.broadcast || r.station == 0) {
        x->decision = StationBackoff::Decision::Send;
        return;
    }
    const qint64 now = clock_.elapsed();
    x->decision = backoff_.decide(r.station, !r.fresh, now);
    if (x->decision == StationBackoff::Decision::Send && r.cls == FrameClass::Cyclic &&
        requestBackoff_.isOffline(requestKey(r.var))) {
        x->decision = requestBackoff_.decide(requestKey(r.var), !r.fresh, now);
        x->alone = true;
    }
}

// Whatever the line still brings for the request that timed out is a late
// reply: it must not be taken for the next request's answer.
void Session::guardAfterTimeout(const Request& r) {
    const int guardMs = timing_.guardMs(r.station);
    if (guardMs <= 0) return;
    double firstMs = -1;
    QByteArray late = line_.pause(guardMs, &firstMs);
    if (late.isEmpty()) return;
    late += line_.drain();
    ++stats_.lateReplies;
    // What the late bytes answer no longer waits; their lateness counts
    // from the request they answer, which may be older than the last one.
    const qint64 arrivedMs = clock_.elapsed() - qint64(late.size() * line_.characterUs() / 1000);
    for (int at = 0, length; (length = replyFrameAt(late, at)) > 0; at += length) {
        const QByteArray frame = late.mid(at, length);
        const qint64 sent = answers_.frameArrived(quint8(late[at]), quint8(late[at + 1]), length,
                                                  clock_.elapsed(), frame);
        if (sent >= 0) answerArrived(frame, arrivedMs - sent);
        if (at == 0 && sent >= 0) firstMs = std::max(firstMs, double(arrivedMs - sent));
    }
    const int before = timing_.timeoutMs(r.station);
    timing_.late(r.station, firstMs);
    trace(QStringLiteral("RX %1  %2  late reply %3 ms after the request (timeout %4 ms, guard %5 "
                         "ms), discarded%6")
              .arg(late.size(), 3)
              .arg(hexBytes(late))
              .arg(firstMs, 0, 'f', 1)
              .arg(before)
              .arg(guardMs)
              .arg(timing_.timeoutMs(r.station) > before
                       ? QStringLiteral("; station %1 timeout now %2 ms")
                             .arg(r.station)
                             .arg(timing_.timeoutMs(r.station))
                       : QString()));
}

// A line that can connect again (TCP, or a serial port that went away) is
// tried at once after it dropped, then after a period that grows from the
// back-off's first one up to --reconnect-max-ms, so a line that is back is
// found soon. Only a good exchange starts the periods afresh: a server that
// accepts and drops at once backs off like one that refuses.
int Session::nextConnectPeriod() const {
    const int cap = std::max(1, opt_.reconnectMaxMs);
    const int first = std::min(cap, opt_.backoffMs > 0 ? opt_.backoffMs : 1000);
    return connectPeriodMs_ == 0 ? first : int(std::min<qint64>(qint64(connectPeriodMs_) * 2, cap));
}

bool Session::connectAgain() {
    const qint64 now = clock_.elapsed();
    if (now < nextConnectMs_) return false;
    QString error;
    if (line_.reconnect(&error)) {
        lineDown_ = false;
        ++stats_.reconnects;
        addEvent(
            QStringLiteral("connection to %1 back").arg(file_.port.device),
            QStringLiteral("{\"connection\":%1,\"up\":true}").arg(jsonString(file_.port.device)));
        // Whatever the line held before it dropped answers nothing now.
        answers_ = PendingAnswers(4 * opt_.timeoutCeilingMs(file_.port.responseTimeoutMs));
        return true;
    }
    ++stats_.connectFailures;
    connectPeriodMs_ = nextConnectPeriod();
    nextConnectMs_ = clock_.elapsed() + connectPeriodMs_;
    trace(
        QStringLiteral("reconnect failed: %1; next try in %2 ms").arg(error).arg(connectPeriodMs_));
    return false;
}

void Session::connectionLost() {
    lineDown_ = true;
    ++stats_.connectionsLost;
    // At once after a good exchange, else after the next period.
    const bool afresh = connectPeriodMs_ == 0 && hadGoodExchange_;
    if (!afresh) connectPeriodMs_ = nextConnectPeriod();
    nextConnectMs_ = clock_.elapsed() + (afresh ? 0 : connectPeriodMs_);
    hadGoodExchange_ = false;
    trace(QStringLiteral("connection lost; next try in %1 ms").arg(afresh ? 0 : connectPeriodMs_));
    addEvent(QStringLiteral("connection lost: %1; reconnecting").arg(line_.lastError()),
             QStringLiteral("{\"connection\":%1,\"up\":false,\"why\":%2}")
                 .arg(jsonString(file_.port.device), jsonString(line_.lastError())));
}

// What DataCom made of the exchange: line statistics, back-off, tags,
// writes, one-shot reads and the end of a scan.
void Session::account(const Request& r, const Exchange& x, const PlcVar& done) {
    const Line::Reply& reply = x.reply;
    const int station = r.station;
    const bool wasOffline = backoff_.isOffline(station);
    const bool wasAlone = requestBackoff_.isOffline(requestKey(r.var));
    const int result = done.result;
    // The planner learns the line's cost from good replies only.
    if (r.cls == FrameClass::Cyclic && tuner_ && okResult(result))
        tuner_->observe(r.bytes.size(), r.replyLength, r.dataLength, reply.bytes.size(),
                        reply.firstByteMs);
    lastResult_ = result;
    const bool ok = okResult(result);
    const int codeAt = line_.framesNameRequests() ? 8 : 2;
    const int exception = reply.end == Line::End::Exception && reply.bytes.size() > codeAt
                              ? quint8(reply.bytes[codeAt])
                              : 0;

    QString note;
    if (exception > 0) {
        ++stats_.exceptions[exception];
        note = exceptionText(exception);
    }
    const bool onLine = x.decision != StationBackoff::Decision::Skip && !r.broadcast &&
                        !x.noConnection && !x.notSent;
    if (onLine && reply.bytes.isEmpty()) {
        ++stats_.noReply;
        note = QStringLiteral("no reply within %1 ms").arg(x.timeoutMs);
    }
    if (x.noConnection) note = QStringLiteral("no connection");
    if (x.notSent)
        note = lineBusyNow_ ? QStringLiteral("not sent: line busy")
                            : QStringLiteral("not sent: station not in step");
    // The line may still carry the rest of something: drain it first. A
    // reply the driver refused may have answered another request.
    const bool refused = !reply.bytes.isEmpty() && !ok && exception == 0;
    if (onLine && (!reply.extra.isEmpty() || reply.end == Line::End::Cut ||
                   reply.end == Line::End::Garbled || refused)) {
        drainFirst_ = true;
    }
    const bool tracked = onLine && station != 0 && r.function >= 0 && !line_.framesNameRequests();
    const qint64 nowMs = clock_.elapsed();
    if (tracked && refused) answers_.add(station, r.bytes, r.function, r.replyLength, nowMs);
    if (tracked && (ok || exception > 0))
        answers_.answered(station, r.function, r.replyLength, exception > 0, nowMs);
    traceReply(r, x, note, result);
    if (onLine && !ok && exception == 0 && !reply.bytes.isEmpty())
        noteModbusTcpReply(reply.bytes + reply.extra);

    if (onLine && (ok || exception > 0)) {
        connectPeriodMs_ = 0;
        hadGoodExchange_ = true;
        backoff_.answered(station);
        lastAnswerMs_[station] = nowMs;
        if (r.cls == FrameClass::Cyclic) requestBackoff_.answered(requestKey(r.var));
    }
    const bool gaveUp = result != ResultRetry && !ok;
    if (gaveUp && !r.broadcast && station != 0 && !x.noConnection) backOff(r, x, result);
    noteBackoff(station, wasOffline);
    noteRequestBackoff(r, wasAlone);

    if (result == ResultRetry) {
        if (onLine) ++stats_.retries;
    } else {
        if (!ok) ++stats_.failures[result];
        if (!ok && exception > 0) ++stats_.failureExceptions[result][exception];
        // A two-frame write reports 1 after its first frame too; only the
        // last frame finishes it.
        const bool finished = !ok || info_.framesAnswered >= info_.framesExpected;
        if (finished) {
            if (done.direction == 0) attribute(done, result, exception, nowMs);
            if (r.cls == FrameClass::Write && done.direction == 1)
                finishWrite(done, result, exception);
            if (r.cls == FrameClass::Cyclic) ++cyclicDone_;
        }
    }
    handleCompletions();
    // An exception reply purges nothing; every other give-up drops the
    // station's waiting writes and one-shot reads.
    if (gaveUp && exception == 0) discardAfterGiveUp(done);
    if (planned_ > 0 && cyclicDone_ >= planned_) completeScan();
}

// A request given up with nothing received: its station goes offline only
// when nothing of it has answered since this request last went out; a
// station that answers others has this request backed off alone.
void Session::backOff(const Request& r, const Exchange& x, int result) {
    const qint64 now = clock_.elapsed();
    const bool silent = silentGiveUp(result);
    const qint64 key = requestKey(r.var);
    if (r.cls != FrameClass::Cyclic || backoff_.isOffline(r.station)) {
        backoff_.gaveUp(r.station, silent, now);
        return;
    }
    const bool answeredMeanwhile =
        lastAnswerMs_.value(r.station, -1) >= windowStartMs_.value(key, 0);
    if (x.alone || requestBackoff_.isOffline(key)) {
        requestBackoff_.gaveUp(key, silent, now);
        // A probe of the request that finds the whole station silent takes
        // the station offline.
        if (x.decision == StationBackoff::Decision::Probe && silent && !answeredMeanwhile)
            backoff_.gaveUp(r.station, true, now);
        return;
    }
    if (silent && answeredMeanwhile)
        requestBackoff_.gaveUp(key, true, now);
    else
        backoff_.gaveUp(r.station, silent, now);
}

int Session::finish() {
    if (table_) redraw(true);
    // Every write that came through the gateway gets a result.
    for (WriteRequest& w : writes_) {
        if (!gateway_ || w.gatewayId < 0 || w.state != WriteRequest::State::Queued) continue;
        w.state = WriteRequest::State::Discarded;
        WriteOutcome o;
        o.kind = WriteOutcome::Kind::Unknown;
        o.why = QStringLiteral(
            "rtuhost stopped before the write's result; it may have been "
            "carried out");
        gateway_->writeDone(w.gatewayId, o);
    }
    if (opt_.once && !printedOnce_) {
        refreshValues();
        printOnce();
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
    for (int i = 0; i < reads.size(); ++i) queueOnceRead(i);
}

void Session::queueOnceRead(int i) {
    ReadRequest& r = (*reads_)[i];
    const Tag& t = tags_[r.tag];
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
        r.status = 2;
        addEvent(
            QStringLiteral("read %1: refused by the driver").arg(t.name),
            QStringLiteral("{\"read\":%1,\"status\":2,\"queued\":false}").arg(jsonString(t.name)));
    } else {
        extrasPending_ = true;
        quietSteps_ = 0;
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
    indexTags();
}

// The tags of one area (and station, per station) by where they start, so
// that a finished read finds the tags it covers without walking them all.
void Session::indexTags() {
    index_.clear();
    for (int i = 0; i < tags_.size(); ++i) {
        const Tag& t = tags_[i];
        const TagState& st = states_[i];
        if (!readTag(i) || st.flatAddress < 0) continue;
        qint64 lo = st.flatAddress;
        qint64 hi = lo + t.length;
        if (t.kind == 2 || t.kind == 3) {
            lo = st.flatAddress >> 4;
            hi = ((st.flatAddress + t.length - 1) >> 4) + 1;
        }
        TagGroup& g = index_[groupKey(t.kind, st.station)];
        g.spans.append({lo, hi, i});
        g.longest = std::max(g.longest, hi - lo);
    }
    for (TagGroup& g : index_)
        std::sort(g.spans.begin(), g.spans.end(),
                  [](const TagSpan& a, const TagSpan& b) { return a.lo < b.lo; });
}

int Session::groupKey(int kind, int station) const {
    return areaOf(kind) * 256 + (file_.driver.perStation ? (station & 0xFF) : 0);
}

// Marks the tags that lie in the block a finished read request covered.
void Session::attribute(const PlcVar& v, int result, int exception, qint64 nowMs) {
    const auto group = index_.constFind(groupKey(v.kind, v.station));
    if (group == index_.constEnd()) return;
    const bool ok = okResult(result);
    const rtu::ItemSpan items = rtu::itemsCovered(v);
    const qint64 lo = items.first;
    const qint64 hi = items.end();
    const QVector<TagSpan>& spans = group->spans;
    // No tag that starts before lo - longest reaches into the block.
    auto it = std::lower_bound(spans.begin(), spans.end(), lo - group->longest + 1,
                               [](const TagSpan& s, qint64 at) { return s.lo < at; });
    for (; it != spans.end() && it->lo < hi; ++it) {
        if (it->hi <= lo) continue;
        const int i = it->tag;
        const Tag& t = tags_[i];
        TagState& st = states_[i];
        st.result = result;
        st.exception = ok ? 0 : exception;
        if (ok) {
            st.lastOkMs = nowMs;
            QString addr = t.address;
            drv_.getRegisterData(0, t.kind, &addr, st.station, &st.bytes, tagItemCount(t));
        }
        dirty_ = true;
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

// A register write (kinds 5 and 7) queued as the driver's own requests with
// each value whole in one request: pieces of at most the protocol's 123
// registers (122 for pairs) cut only between values, whatever maxPerRequest
// says, so no slave holds half of a new value. SetRegisterData would cut the
// run at every maxPerRequest registers. One register of a tag that asks for
// FC 16 is marked WriteAsFc16. Returns the write list's size, 0 when the
// driver took nothing (an address, items or station off the wire).
int Session::queueRegisterWrite(const Tag& t, const WriteRequest& w, int jobId) {
    QString addr = t.address;
    const int a = drv_.plcAddressChangeIntef(t.kind, &addr);
    const int station = info_.perStation ? t.station : info_.defaultStation;
    if (a < 0 || w.count < 1 || qint64(a) + w.count > 65536 || station < 0 || station > 247)
        return 0;
    const int per = std::max(1, registersPerValue(t));
    const int limit = t.kind == 7 ? 122 : 123;
    const int piece = std::max(per, limit / per * per);
    int queued = 0;
    for (int first = 0; first < w.count; first += piece) {
        PlcVar v;
        v.requesterId = kWriteRequester;
        v.jobId = jobId;
        v.direction = 1;
        v.framing = info_.encapsulated;
        v.origin = info_.localOrigin;
        v.name = t.name;
        v.addressText = t.address;
        v.kind = t.kind;
        v.address = a + first;
        v.station = station;
        v.length = std::min(piece, w.count - first);
        v.reserved52 = t.fc16 && v.length == 1 ? int32_t(WriteAsFc16) : 0;
        v.data = w.bytes.mid(2 * first, 2 * v.length);
        queued = drv_.addListWriteVar(&v, 0);
        if (queued == 0) return 0;
    }
    return queued;
}

void Session::queueWrites() {
    for (int i = 0; i < writes_.size(); ++i) queueWrite(i);
    writesQueued_ = true;
}

void Session::queueWrite(int i) {
    WriteRequest& w = writes_[i];
    const Tag& t = tags_[w.tag];
    QString name = t.name;
    QString addr = t.address;
    QByteArray bytes = w.bytes;
    const bool registers = (t.kind == 5 || t.kind == 7) && info_.writeMode == 2;
    const int r = registers ? queueRegisterWrite(t, w, i)
                            : drv_.setRegisterData(&name, t.kind, &addr, t.station, &bytes, w.count,
                                                   kWriteRequester, i);
    if (r == 0) {
        w.state = WriteRequest::State::Refused;
        w.why = QStringLiteral("SetRegisterData returned 0");
        addEvent(QStringLiteral("write %1=%2: refused by the driver").arg(name, w.text),
                 QStringLiteral("{\"write\":%1,\"value\":%2,\"queued\":false}")
                     .arg(jsonString(name), jsonString(w.text)));
        exitCode_ = ExitFailedTags;
        settled(w);
    } else if (info_.writeMode != 2) {
        w.state = WriteRequest::State::LocalOnly;
        addEvent(QStringLiteral("write %1=%2: stored in the local image only (writeMode %3)")
                     .arg(name, w.text)
                     .arg(info_.writeMode),
                 QStringLiteral("{\"write\":%1,\"value\":%2,\"localOnly\":true}")
                     .arg(jsonString(name), jsonString(w.text)));
        settled(w);
    } else {
        w.state = WriteRequest::State::Queued;
        trace(QStringLiteral("queued write %1=%2 (%3 item%4)")
                  .arg(name, w.text)
                  .arg(w.count)
                  .arg(w.count == 1 ? QString() : QStringLiteral("s")));
    }
    extrasPending_ = true;
    quietSteps_ = 0;
    drainedAfterScan_ = -1;
}

// Writes that came through the gateway go to the driver as --write's do,
// from the first scan's end on; a slot whose write is settled is used again,
// so that a long run's writes take no more memory than those under way.
void Session::serviceGateway() {
    for (const QString& e : gateway_->takeEvents())
        addEvent(e, QStringLiteral("{\"gateway\":%1}").arg(jsonString(e)));
    if (stats_.scans == 0) return;
    if (!writesQueued_) queueWrites();  // the command line's first
    for (const GatewayWrite& g : gateway_->takeWrites()) {
        WriteRequest w;
        w.tag = g.tag;
        w.text = g.text;
        w.bytes = g.bytes;
        w.count = g.count;
        w.gatewayId = g.id;
        // A discarded write may still be in the driver's queue (the loop only
        // saw it go quiet): its slot is used again only when there are many.
        const bool crowded = writes_.size() >= 1024;
        int slot = -1;
        for (int i = 0; i < writes_.size() && slot < 0; ++i) {
            const WriteRequest& old = writes_[i];
            const WriteRequest::State st = old.state;
            if (old.gatewayId >= 0 &&
                (st == WriteRequest::State::Done || st == WriteRequest::State::Refused ||
                 st == WriteRequest::State::LocalOnly ||
                 (crowded && st == WriteRequest::State::Discarded)))
                slot = i;
        }
        if (slot < 0) {
            slot = writes_.size();
            writes_.append(w);
        } else {
            writes_[slot] = w;
        }
        queueWrite(slot);
    }
}

// A gateway's write has its result: handed back, and a write that was
// carried out is read back at once.
void Session::settled(const WriteRequest& w) {
    if (!gateway_ || w.gatewayId < 0) return;
    WriteOutcome o;
    o.result = w.result;
    o.exception = w.exception;
    o.why = w.why;
    switch (w.state) {
        case WriteRequest::State::Done:
            o.kind = okResult(w.result) ? WriteOutcome::Kind::Ok
                     : w.exception > 0  ? WriteOutcome::Kind::Refused
                                        : WriteOutcome::Kind::GivenUp;
            break;
        case WriteRequest::State::Refused:
            o.kind = WriteOutcome::Kind::Refused;
            break;
        case WriteRequest::State::LocalOnly:
            o.kind = WriteOutcome::Kind::LocalOnly;
            break;
        default:
            o.kind = WriteOutcome::Kind::Discarded;
            break;
    }
    if (o.kind == WriteOutcome::Kind::GivenUp && o.why.isEmpty()) o.why = resultName(w.result);
    gateway_->writeDone(w.gatewayId, o);
    if (o.kind != WriteOutcome::Kind::Ok || !readTag(w.tag)) return;
    ReadRequest r;
    r.tag = w.tag;
    r.readBack = true;
    int slot = -1;
    for (int i = 0; i < reads_->size() && slot < 0; ++i) {
        if ((*reads_)[i].readBack && (*reads_)[i].status != 0) slot = i;
    }
    if (slot < 0) {
        slot = reads_->size();
        reads_->append(r);
    } else {
        (*reads_)[slot] = r;
    }
    queueOnceRead(slot);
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
        for (int i = 0; i < writes_.size(); ++i) {
            WriteRequest& w = writes_[i];
            if (w.state == WriteRequest::State::Queued) {
                w.state = WriteRequest::State::Discarded;
                bool later = false;
                for (int j = i + 1; j < writes_.size(); ++j)
                    later = later || writes_[j].tag == w.tag;
                w.why = w.itemsWritten > 0 ? QStringLiteral(
                                                 "only %1 of %2 items written; the rest left the "
                                                 "driver's queue without a result")
                                                 .arg(w.itemsWritten)
                                                 .arg(w.count)
                        : later ? QStringLiteral(
                                      "replaced in the driver's queue by a later write "
                                      "of the same tag")
                                : QStringLiteral("left the driver's queue without a result");
                ++stats_.discarded;
                addEvent(QStringLiteral("write %1: %2").arg(tags_[w.tag].name, w.why),
                         QStringLiteral("{\"write\":%1,\"discarded\":true,\"why\":%2}")
                             .arg(jsonString(tags_[w.tag].name), jsonString(w.why)));
                settled(w);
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
        if (r.readBack && gateway_) {
            if (c.status == 1) {
                TagState& st = states_[r.tag];
                st.bytes = r.bytes;
                st.lastOkMs = clock_.elapsed();
                st.result = ResultOk;
                st.exception = 0;
                dirty_ = true;
            }
            gateway_->publish(states_, backoff_.offlineStations(), stats_, clock_.elapsed(), r.tag);
        }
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

// One request of a write finished. A write of several requests (a bit
// each for coils, pieces of a long register run) is ok when all of them are;
// its first failure ends it and is its result.
void Session::finishWrite(const PlcVar& v, int result, int exception) {
    WriteRequest* w = nullptr;
    if (v.requesterId == kWriteRequester && v.jobId >= 0 && v.jobId < writes_.size())
        w = &writes_[v.jobId];
    if (w == nullptr || w->state != WriteRequest::State::Queued) {
        if (w == nullptr) {
            addEvent(QStringLiteral("write %1: a result (%2) for no write of this run")
                         .arg(v.name, resultName(result)),
                     QStringLiteral("{\"write\":%1,\"unexpected\":true,\"result\":%2}")
                         .arg(jsonString(v.name))
                         .arg(result));
        }
        return;  // the rest of a write that already failed
    }
    ++w->parts;
    if (!okResult(result)) {
        w->state = WriteRequest::State::Done;
        w->result = result;
        w->exception = exception;
        if (w->count > 1) {
            w->why = QStringLiteral("part %1 (%2 at %3) failed; %4 of %5 items written before")
                         .arg(w->parts)
                         .arg(QLatin1String(kindName(v.kind)))
                         .arg(v.address)
                         .arg(w->itemsWritten)
                         .arg(w->count);
        }
        reportWrite(*w);
        return;
    }
    w->itemsWritten += std::max(1, int(v.length));
    w->result = result;
    if (w->itemsWritten >= w->count) {
        w->state = WriteRequest::State::Done;
        reportWrite(*w);
    }
}

void Session::reportWrite(const WriteRequest& w) {
    const QString name = tags_[w.tag].name;
    const bool ok = okResult(w.result);
    QString json = QStringLiteral("{\"write\":%1,\"value\":%2,\"result\":%3")
                       .arg(jsonString(name), jsonString(w.text))
                       .arg(w.result);
    if (!ok && w.exception > 0) {
        json += QStringLiteral(",\"exception\":{\"code\":%1,\"name\":%2}")
                    .arg(w.exception)
                    .arg(jsonString(exceptionName(w.exception)));
    }
    if (!ok && !w.why.isEmpty()) json += QStringLiteral(",\"why\":%1").arg(jsonString(w.why));
    addEvent(QStringLiteral("write %1=%2: %3%4")
                 .arg(name, w.text, resultText(w.result, ok ? 0 : w.exception),
                      !ok && !w.why.isEmpty() ? QStringLiteral(" (%1)").arg(w.why) : QString()),
             json + QLatin1Char('}'));
    settled(w);
}

// On a give-up the driver drops the waiting writes and one-shot reads of the
// station (of every station in the flat layout) without reporting them.
void Session::discardAfterGiveUp(const PlcVar& finished) {
    const bool perStation = file_.driver.perStation;
    const QString why = perStation ? QStringLiteral("station %1 gave up").arg(finished.station)
                                   : QStringLiteral("a request gave up");
    // The write that gave up has its own result already (it is done).
    for (WriteRequest& w : writes_) {
        if (w.state != WriteRequest::State::Queued) continue;
        if (perStation && tags_[w.tag].station != finished.station) continue;
        w.state = WriteRequest::State::Discarded;
        w.why = w.itemsWritten > 0 ? QStringLiteral("%1 after %2 of %3 items were written")
                                         .arg(why)
                                         .arg(w.itemsWritten)
                                         .arg(w.count)
                                   : why;
        ++stats_.discarded;
        addEvent(QStringLiteral("write %1=%2: discarded by the driver (%3)")
                     .arg(tags_[w.tag].name, w.text, why),
                 QStringLiteral("{\"write\":%1,\"discarded\":true,\"why\":%2}")
                     .arg(jsonString(tags_[w.tag].name), jsonString(why)));
        settled(w);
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

void Session::noteRequestBackoff(const Request& r, bool wasBackedOff) {
    const qint64 key = requestKey(r.var);
    const bool alone = requestBackoff_.isOffline(key);
    if (alone == wasBackedOff) return;
    const QString what = requestText(r.var, r.cls, true);
    if (alone) {
        ++stats_.requestBackoffs;
        addEvent(QStringLiteral("%1: no reply while station %2 answers others; backed off alone, "
                                "probing every %3 ms at first")
                     .arg(what)
                     .arg(r.station)
                     .arg(requestBackoff_.periodMs(key)),
                 QStringLiteral("{\"request\":%1,\"station\":%2,\"backedOff\":true}")
                     .arg(jsonString(what))
                     .arg(r.station));
    } else {
        addEvent(QStringLiteral("%1: answers again").arg(what),
                 QStringLiteral("{\"request\":%1,\"station\":%2,\"backedOff\":false}")
                     .arg(jsonString(what))
                     .arg(r.station));
    }
}

void Session::completeScan() {
    const qint64 now = clock_.elapsed();
    ++stats_.scans;
    stats_.lastScanMs = double(now - scanStartMs_);
    stats_.totalScanMs += stats_.lastScanMs;
    stats_.driverScanFlag = info_.scanComplete;
    stats_.raisedTimeoutMs = timing_.raised();
    stats_.timeoutRaises = timing_.raises();
    stats_.timeoutLowers = timing_.lowers();
    previousScanStartMs_ = scanStartMs_;
    cyclicDone_ = 0;
    const bool lineUsed = stats_.exchanges > framesAtScan_;
    exchangesAtScan_ = stats_.exchanges + stats_.skipped;
    framesAtScan_ = stats_.exchanges;
    refreshValues();
    if (csv_) csv_->row(tags_, states_);
    updateOffline();
    if (stats_.scans == 1 && planWithOptions() && tuner_->retune()) replan();

    if (opt_.once) {
        const bool writesDone = writes_.isEmpty() || writesQueued_;
        const bool drained =
            !extrasPending_ && (drainedAfterScan_ < 0 || stats_.scans - 1 > drainedAfterScan_);
        if (writesDone && drained && !printedOnce_) {
            printOnce();
            printedOnce_ = true;
            gStop = 1;
        }
    } else if (table_) {
        dirty_ = true;
        redraw(false);
    } else if (opt_.quick) {
        printOnce();
    } else if (!gateway_ || opt_.json) {
        printOut(scanJson(tags_, states_, stats_, backoff_.offlineStations(), now, elapsedS()));
    }
    if (gateway_) gateway_->publish(states_, backoff_.offlineStations(), stats_, now, -1);
    if (!writes_.isEmpty() && !writesQueued_) queueWrites();

    int waitMs = 0;
    if (opt_.scanIntervalMs > 0)
        waitMs = int(scanStartMs_ + opt_.scanIntervalMs - clock_.elapsed());
    // A scan that only met offline stations waits for the next probe
    // instead of spinning.
    qint64 probe = backoff_.earliestProbeMs();
    const qint64 requestProbe = requestBackoff_.earliestProbeMs();
    if (requestProbe >= 0 && (probe < 0 || requestProbe < probe)) probe = requestProbe;
    if (lineDown_ && (probe < 0 || nextConnectMs_ < probe)) probe = nextConnectMs_;
    if (!lineUsed && probe >= 0 && !opt_.once) {
        waitMs = std::max<int>(waitMs, int(std::min<qint64>(probe - clock_.elapsed(), 1000)));
        waitMs = std::max(waitMs, opt_.pollMs);
    }
    if (waitMs > 0) sleepMs(waitMs);
    scanStartMs_ = clock_.elapsed();
}
