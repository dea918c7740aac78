/*
 * Turns the state kept by the exchange loop into what a person or a calling program reads: the
 * live table, event lines, reply traces and the summary of a run. The per-tag results in states_,
 * the lists writes_ and reads_ and the back-off's offline stations are the shared sources. Events
 * go through addEvent, which picks one output by mode and marks the table dirty, and redraw later
 * decides whether the table is due. At the end of a pass, printOnce chooses between the plain
 * lines and one JSON object built from the same state. The summary methods dereference reads_, so
 * the loop must have set it first.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <QtCore/QDateTime>
#include <QtCore/QThread>
#include <algorithm>

#include "framing.h"
#include "session.h"

namespace {

// Gives the text that onceJson places right after "result":, so it starts with a bare value and
// may go on with further members of the same object. A discarded write thus yields
// "discarded","why":"..." without braces of its own.
QString writeResultJson(const WriteRequest& w) {
    switch (w.state) {
        case WriteRequest::State::Done: {
            QString s = QString::number(w.result);
            if (w.exception > 0) {
                // The code follows the number as a sibling member: a write with result R and
                // exception 2 gives R,"exception":{"code":2,"name":...}. Zero or a negative
                // exception adds nothing.
                s += QStringLiteral(",\"exception\":{\"code\":%1,\"name\":%2}")
                         .arg(w.exception)
                         .arg(jsonString(exceptionName(w.exception)));
            }
            // A reason left on a write that succeeded is not printed, so "why" beside a numeric
            // result marks a failure.
            if (!okResult(w.result) && !w.why.isEmpty())
                s += QStringLiteral(",\"why\":%1").arg(jsonString(w.why));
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

}  // namespace

// The port and driver summary at the top of the table.
QString Session::header() const {
    // A network line has no baud rate or character format of its own.
    const QString line = file_.port.device.contains(QLatin1String("://"))
                             ? file_.port.device
                             : QStringLiteral("%1  %2 %3%4%5")
                                   .arg(file_.port.device)
                                   .arg(file_.port.baud)
                                   .arg(file_.port.dataBits)
                                   .arg(QLatin1Char(file_.port.parity))
                                   .arg(file_.port.stopBits);
    // The default station is shown in flat mode alone, where it stands for the whole plan;
    // per-station tags carry their own station number.
    return QStringLiteral("rtuhost  %1  %2  %3  N=%4 retries=%5")
        .arg(line)
        .arg(file_.driver.perStation
                 ? QStringLiteral("per-station")
                 : QStringLiteral("flat, station %1").arg(file_.driver.defaultStation))
        .arg(file_.driver.encapsulated ? QStringLiteral("encapsulated") : QStringLiteral("rtu"))
        .arg(file_.driver.maxPerRequest)
        .arg(file_.driver.retryLimit);
}

// The trace line of what came back, and what DataCom made of it.
void Session::traceReply(const Request& r, const Exchange& x, const QString& note, int result) {
    // trace() tests the same option, but leaving here spares building the texts for each exchange
    // of an untraced run.
    if (!opt_.trace) return;
    // The reasons for not sending are tried from the most specific on. With notSent the caller's
    // note explains it, and a lost connection is named before the back-off of a single request or
    // of a station. A broadcast has no reply to show, so its line gives the turnaround wait
    // instead.
    if (x.decision == StationBackoff::Decision::Skip || x.notSent)
        trace(skippedTrace(r.bytes, requestText(r.var, r.cls, r.fresh),
                           x.notSent        ? note
                           : x.noConnection ? QStringLiteral("no connection")
                           : x.alone        ? QStringLiteral("request backed off")
                                            : QStringLiteral("station %1 offline").arg(r.station),
                           result));
    else if (!r.broadcast)
        trace(replyTrace(x.reply, note, result));
    else
        trace(broadcastReplyTrace(opt_.turnaroundMs, result));
}

// RTU frames sent over TCP to a device that speaks Modbus TCP come back with
// its header: said once, since every reply after it is the same.
void Session::noteModbusTcpReply(const QByteArray& reply) {
    // The test for the frame's shape comes last and the flag is set after it, so ordinary replies
    // do not use up the one notice.
    if (modbusTcpNoted_ || !file_.port.device.startsWith(QLatin1String("tcp://")) ||
        !looksLikeModbusTcp(reply))
        return;
    modbusTcpNoted_ = true;
    const QString text =
        QStringLiteral(
            "the reply from %1 looks like a Modbus TCP frame (%2): the device speaks "
            "Modbus TCP, not Modbus RTU over TCP")
            .arg(file_.port.device, hexBytes(reply.left(12)) +
                                        (reply.size() > 12 ? QStringLiteral(" ...") : QString()));
    addEvent(text, QStringLiteral("{\"line\":%1,\"modbusTcpReply\":true,\"why\":%2}")
                       .arg(jsonString(file_.port.device), jsonString(text)));
    // Said on stderr where no event is shown.
    if (opt_.once && !(opt_.quick && !opt_.json)) message(text);
}

// A negative result is the state before the first answer or failure. Otherwise the result's text
// is given, with the station named in front when it is offline, which is why printQuick does not
// add the station again in that case.
QString Session::tagFailure(int i) const {
    const TagState& st = states_[i];
    if (st.result < 0) return QStringLiteral("not read");
    QString why = resultText(st.result, st.exception);
    if (st.offline) why = QStringLiteral("station %1 offline, ").arg(st.station) + why;
    return why;
}

// Collects one line per failure in the order tags, one-shot reads, writes. Broadcast tags are
// passed over because failedTag asks readTag first, and a write that stayed local counts as a
// success.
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
                    failed << QStringLiteral("%1 (write %2: %3%4)")
                                  .arg(name, w.text, resultText(w.result, w.exception),
                                       w.why.isEmpty() ? QString() : QStringLiteral(", ") + w.why);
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
    // Two one-shot reads of one tag that fail alike, or two equal writes, give the same text
    // twice; it is reported once.
    failed.removeDuplicates();
    return failed;
}

QString Session::onceJson() const {
    QStringList values;
    QStringList failed;
    QStringList why;
    const qint64 now = clock_.elapsed();
    for (int i = 0; i < tags_.size(); ++i) {
        // Nobody answers a read of a broadcast tag, so it has no value and would otherwise stand
        // in the list as failed.
        if (!readTag(i)) continue;
        // A failed tag keeps its key with null, even if older bytes are still held, so a reader
        // finds the same keys in each run and does not take a stale value for a new one.
        values << jsonString(tags_[i].name) + QLatin1Char(':') +
                      (failedTag(i) ? QStringLiteral("null")
                                    : jsonValue(tags_[i], states_[i].bytes));
        if (failedTag(i)) {
            failed << jsonString(tags_[i].name);
            why << jsonString(tags_[i].name) + QLatin1Char(':') +
                       tagJson(tags_[i], states_[i], now);
        }
    }
    // Both lists go into one arg() call on purpose: that form replaces the markers in a single
    // pass, so a tag name containing "%2" is not taken for a marker. The closing brace is added at
    // the end, after the optional members.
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
            parts << QStringLiteral("{\"write\":%1,\"value\":%2,\"result\":%3}")
                         .arg(jsonString(tags_[w.tag].name), jsonString(w.text),
                              writeResultJson(w));
        }
        out += QStringLiteral(",\"writes\":[%1]").arg(parts.join(QLatin1Char(',')));
    }
    return out + QLatin1Char('}');
}

// Every event says when it happened: the clock on the wall (UTC in JSON)
// and the seconds since the start.
void Session::addEvent(const QString& text, const QString& jsonLine) {
    // One output gets the event: the table, stderr in the plain quick form, or a JSON line on
    // stdout. A --once run that ends in a summary object falls through the three, so that stdout
    // holds nothing but the object; the trace still gets the text.
    const QDateTime now = QDateTime::currentDateTime();
    if (table_) {
        // The list is cut from the front to the latest 20 events, so a long run does not let it
        // grow.
        screen_.events.append(
            QStringLiteral("%1  %2").arg(now.toString(QStringLiteral("HH:mm:ss.zzz")), text));
        while (screen_.events.size() > 20) screen_.events.removeFirst();
        dirty_ = true;
    } else if (opt_.quick && !opt_.json) {
        message(QStringLiteral("%1 %2").arg(now.toString(QStringLiteral("HH:mm:ss.zzz")), text));
    } else if (!opt_.once) {
        QString line = jsonLine;
        // The time members are put in right after the brace: {"line":1} becomes
        // {"time":"...","t":2.500,"line":1}. The inserted text ends in a comma, so jsonLine needs
        // at least one member of its own.
        if (line.startsWith(QLatin1Char('{')))
            line.insert(1, QStringLiteral("\"time\":\"%1\",\"t\":%2,")
                               .arg(now.toUTC().toString(Qt::ISODateWithMs))
                               .arg(elapsedS(), 0, 'f', 3));
        printOut(line);
    }
    trace(text);
}

// What a run prints once: the quick form's lines, else the summary object.
void Session::printOnce() {
    if (opt_.quick && !opt_.json)
        printQuick();
    else
        printOut(onceJson());
}

// A poll as mbpoll prints it: a line per station, then "[ADDR]: <tab>value"
// per value, ADDR counted as -r counts; a station that did not answer is
// said on stderr, as mbpoll does.
void Session::printQuick() {
    // Reached through printOnce after it has found opt_.quick set; nothing here tests it again.
    const QuickRead& q = *opt_.quick;
    QStringList lines;
    for (int i = 0; i < tags_.size(); ++i) {
        lines << QStringLiteral("-- Polling slave %1...%2")
                     .arg(states_[i].station)
                     .arg(opt_.once ? QString() : QStringLiteral(" (Ctrl-C to stop)"));
        if (failedTag(i) || !states_[i].everRead()) {
            // The lines gathered so far, with this station's heading, go to stdout before the
            // failure goes to stderr, so that the two appear in reading order on a terminal.
            printOut(lines.join(QLatin1Char('\n')));
            lines.clear();
            const QString why = tagFailure(i);  // names the station when it is offline
            message(states_[i].offline
                        ? why
                        : QStringLiteral("station %1: %2").arg(states_[i].station).arg(why));
            continue;
        }
        const QList<TagValue> values = decodeValues(tags_[i], states_[i].bytes);
        for (int k = 0; k < values.size(); ++k)
            lines << QStringLiteral("[%1]: \t%2").arg(q.label(k), values[k].text);
    }
    if (!lines.isEmpty()) printOut(lines.join(QLatin1Char('\n')));
}

// Copies the back-off's view into the tag states, which the table and tagFailure read. A change in
// either direction marks the table dirty; an unchanged flag does not cause a draw.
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
        // Probe times are on the same clock as now: a probe at 12500 ms seen at 10000 ms reads "in
        // 2.5 s", and one at or before now reads "due".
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
    // Two limits apply unless forced: an unchanged table is drawn about once a second, a changed
    // one no sooner than refreshMs after the last draw. Before the first draw lastDrawMs_ is
    // negative, so a change is shown at once.
    if (!force && lastDrawMs_ >= 0 && now - lastDrawMs_ < opt_.refreshMs) return;
    screen_.nowMs = now;
    screen_.elapsedS = elapsedS();
    screen_.offline = offlineText();
    screen_.pageMs = opt_.pageMs;
    winsize ws{};
    // The size is asked for at each draw, so a resized window is followed. When the call fails or
    // reports no rows, the size in screen_ stays as it was.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) {
        screen_.rows = ws.ws_row;
        screen_.columns = ws.ws_col;
    }
    stats_.driverScanFlag = info_.scanComplete;
    drawTable(tags_, states_, stats_, screen_);
    lastDrawMs_ = now;
    dirty_ = false;
}

// Waits in slices of at most 20 ms so that gStop is looked at and the table kept moving during a
// long pause; redraw's own limits keep the slices from drawing too often.
void Session::sleepMs(int ms) {
    QElapsedTimer t;
    t.start();
    while (!gStop && t.elapsed() < ms) {
        QThread::msleep(std::min<qint64>(20, ms - t.elapsed()));
        redraw(false);
    }
}
