#include "line.h"

#include <algorithm>
#include <cmath>

#include "framing.h"
#include "modbustcpline.h"
#include "serialline.h"
#include "tcpline.h"

Line::Line(const PortSettings& settings, int silenceFloorMs, bool paced)
    : settings_(settings), silenceFloorMs_(std::max(0, silenceFloorMs)), paced_(paced) {
    const int bits = 1 + settings.dataBits + (settings.parity == 'N' ? 0 : 1) + settings.stopBits;
    charUs_ = bits * 1e6 / settings.baud;
    gapUs_ = settings.baud > 19200 ? 1750.0 : 3.5 * charUs_;
    clock_.start();
}

bool isTcpDevice(const QString& device) {
    return device.startsWith(QLatin1String("tcp://"), Qt::CaseInsensitive);
}

bool isModbusTcpDevice(const QString& device) {
    return device.startsWith(QLatin1String("modbus-tcp://"), Qt::CaseInsensitive);
}

std::unique_ptr<Line> makeLine(const PortSettings& settings, int silenceFloorMs,
                               int connectTimeoutMs) {
    if (isModbusTcpDevice(settings.device))
        return std::make_unique<ModbusTcpLine>(settings, silenceFloorMs, connectTimeoutMs);
    if (isTcpDevice(settings.device))
        return std::make_unique<TcpLine>(settings, silenceFloorMs, connectTimeoutMs);
    return std::make_unique<SerialLine>(settings, silenceFloorMs);
}

QByteArray Line::readAll(qint64* lastByteUs) {
    const QByteArray got = readAvailable();
    if (!got.isEmpty()) {
        *lastByteUs = nowUs();
        lastActivityUs_ = *lastByteUs;
    }
    return got;
}

QByteArray Line::settle(int maxMs, bool* busy) {
    if (busy != nullptr) *busy = false;
    qint64 last = lastActivityUs_;
    fetchPending();
    QByteArray stray = readAll(&last);
    // A device server keeps the gaps of its own line: take what is there.
    if (!paced_) {
        for (int i = 0; i < 64; ++i) {
            fetchPending();
            const QByteArray more = readAll(&last);
            if (more.isEmpty()) break;
            stray += more;
        }
        return stray;
    }
    // The silence counts from the last byte on the line, usually kept
    // already while the reply before was checked for a clean end.
    qint64 endUs = -1;  // set by the first wait: usually there is none
    for (;;) {
        const qint64 now = nowUs();
        const qint64 leftUs = lastActivityUs_ + qint64(std::ceil(gapUs_)) - now;
        if (leftUs <= 0 || interrupted()) break;
        if (endUs < 0) endUs = now + qint64(std::max(0, maxMs)) * 1000;
        if (now >= endUs) {
            if (busy != nullptr) *busy = true;
            break;
        }
        const Wait w = waitForBytes(std::min(leftUs, endUs - now));
        if (w != Wait::Ready && w != Wait::Quiet) break;
        fetchPending();
        stray += readAll(&last);
    }
    return stray;
}

QByteArray Line::drain() {
    const qint64 startUs = nowUs();
    const qint64 quietUs = std::max<qint64>(qint64(silenceFloorMs_) * 1000, qint64(gapUs_));
    const qint64 capUs = std::max<qint64>(1000000, 4 * quietUs);
    qint64 last = std::max(lastActivityUs_, startUs);
    QByteArray got = readAll(&last);
    for (;;) {
        const qint64 now = nowUs();
        if (now - last >= quietUs || now - startUs >= capUs) break;
        const Wait w = waitForBytes(last + quietUs - now);
        if (w != Wait::Ready && w != Wait::Quiet) break;
        got += readAll(&last);
    }
    return got;
}

QByteArray Line::pause(int ms, double* firstAfterSendMs) {
    const qint64 endUs = nowUs() + qint64(ms) * 1000;
    qint64 last = lastActivityUs_;
    QByteArray got;
    if (firstAfterSendMs != nullptr) *firstAfterSendMs = -1;
    for (;;) {
        const QByteArray piece = readAll(&last);
        if (!piece.isEmpty() && got.isEmpty() && firstAfterSendMs != nullptr)
            *firstAfterSendMs = (last - requestEndUs_) / 1000.0;
        got += piece;
        const qint64 leftUs = endUs - nowUs();
        if (leftUs <= 0) break;
        const Wait w = waitForBytes(leftUs);
        if (w != Wait::Ready && w != Wait::Quiet) break;
    }
    return got;
}

bool Line::send(const QByteArray& frame) {
    strayAtSend_.clear();
    if (!writeFrame(frame)) return false;
    fetchPending();
    strayAtSend_ = readAvailable();
    // The UART (or the device server's) may still be shifting the frame
    // out; the reply's wait counts from its last bit.
    sentUs_ = nowUs();
    requestEndUs_ = sentUs_ + qint64(frame.size() * charUs_);
    lastActivityUs_ = paced_ ? requestEndUs_ : sentUs_;
    requestKey_ = 0;
    for (int i = 0; i < std::min<int>(frame.size(), 6); ++i)
        requestKey_ = requestKey_ << 8 | uint8_t(frame[i]);
    return true;
}

bool Line::quietAfter(qint64 lastByteUs, qint64 quietUs, QByteArray* extra, Wait* failed) {
    const qint64 gapUs = std::max(qint64(std::ceil(gapUs_)), quietUs);
    bool quiet = false;  // the last wait saw nothing arrive
    for (;;) {
        const qint64 leftUs = lastByteUs + gapUs - nowUs();
        if (leftUs <= 0) break;
        const Wait w = waitForBytes(leftUs);
        if (w == Wait::Interrupted || w == Wait::Lost || w == Wait::Error) {
            *failed = w;
            return false;
        }
        quiet = w == Wait::Quiet;
        if (w == Wait::Ready) {
            qint64 last = 0;
            *extra += readAll(&last);
            if (!extra->isEmpty()) return false;
        }
    }
    if (quiet) return true;
    qint64 last = 0;
    *extra += readAll(&last);
    return extra->isEmpty();
}

Line::Reply Line::receive(int expectedLength, int station, int function, int timeoutMs,
                          int quietMs) {
    Reply r;
    const qint64 startUs = requestEndUs_;
    const qint64 firstByteDeadline = startUs + qint64(timeoutMs) * 1000;
    // The whole reply is due within the response timeout plus its own time
    // on the line (for an unknown length: the longest Modbus frame).
    const qint64 replyUs = qint64((expectedLength > 0 ? expectedLength : 256) * charUs_);
    const qint64 replyDeadline = firstByteDeadline + replyUs;
    const qint64 floorUs = qint64(silenceFloorMs_) * 1000;
    const qint64 silenceUs = std::max<qint64>(qint64(std::ceil(gapUs_)), floorUs);
    qint64 lastByteUs = 0;
    Wait failed = Wait::Quiet;
    bool gathered = false;  // the last wait let bytes gather until the rest was due
    // Right after the request nothing of its reply can be there yet: wait first.
    bool waitFirst = true;
    for (;;) {
        const QByteArray got = waitFirst ? QByteArray() : readAll(&lastByteUs);
        waitFirst = false;
        if (!got.isEmpty() && r.bytes.isEmpty()) r.firstByteMs = (lastByteUs - startUs) / 1000.0;
        r.bytes += got;
        int length = 0;
        const ReplyState state = replyState(r.bytes, expectedLength, station, function, &length);
        if (state == ReplyState::NeedMore && !got.isEmpty()) gathered = false;
        if (state == ReplyState::Exception || state == ReplyState::Complete) {
            r.extra = r.bytes.mid(length);
            r.bytes.truncate(length);
            if (r.extra.isEmpty() &&
                quietAfter(lastByteUs, qint64(quietMs) * 1000, &r.extra, &failed)) {
                r.end = state == ReplyState::Exception ? End::Exception : End::Complete;
            } else {
                r.end = failed == Wait::Interrupted ? End::Interrupted
                        : failed == Wait::Lost      ? End::Lost
                        : failed == Wait::Error     ? End::Error
                                                    : End::Garbled;
            }
            break;
        }
        const qint64 now = nowUs();
        qint64 waitUs;
        if (r.bytes.isEmpty()) {
            waitUs = firstByteDeadline - now;
            if (waitUs <= 0) {
                r.end = End::Timeout;
                break;
            }
        } else if (expectedLength > 0) {
            // A pause inside a reply is no end of it: give up only when its
            // time is over and the line has been quiet for the floor.
            const qint64 quietAt = lastByteUs + floorUs;
            waitUs = std::max(replyDeadline, quietAt) - now;
            if (waitUs <= 0) {
                r.end = End::Cut;
                break;
            }
            // Its own length (or the one expected, until the count is in)
            // tells when the rest is due at the line's pace.
            if (!gathered) {
                const int own = ownReplyLength(r.bytes, expectedLength, station, function);
                int whole = own > 0 ? own : expectedLength;
                // Before its function code is in, a reply to a request refused
                // last time is gathered only as far as an exception reaches,
                // so that a refusal costs the line its 5 bytes, not the
                // whole reply that was asked for.
                if (r.bytes.size() < 2 && refused_.contains(requestKey_))
                    whole = std::min(whole, kExceptionLength);
                const int left = whole - r.bytes.size();
                const qint64 dueUs = lastByteUs + qint64(std::ceil(left * charUs_));
                gathered = true;
                if (left > 0 && dueUs > now) {
                    const Wait w = gatherFor(std::min(dueUs, now + waitUs) - now);
                    if (w == Wait::Interrupted) {
                        r.end = End::Interrupted;
                        break;
                    }
                    continue;
                }
            }
        } else {
            if (now - lastByteUs >= silenceUs) {
                r.end = End::Silence;
                break;
            }
            if (now >= replyDeadline + floorUs) {
                r.end = End::Cut;
                break;
            }
            waitUs = std::min(lastByteUs + silenceUs, replyDeadline + floorUs) - now;
        }
        const Wait w = waitForBytes(waitUs);
        if (w == Wait::Interrupted) {
            r.end = End::Interrupted;
            break;
        }
        if (w == Wait::Lost || w == Wait::Error) {
            r.bytes += readAvailable();
            r.end = w == Wait::Lost ? End::Lost : End::Error;
            break;
        }
    }
    if (r.end == End::Exception) {
        if (refused_.size() >= kRefusedKept) refused_.clear();
        refused_.insert(requestKey_);
    } else if (r.end == End::Complete) {
        refused_.remove(requestKey_);
    }
    r.waitedMs = (nowUs() - sentUs_) / 1000.0;
    return r;
}
