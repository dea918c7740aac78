#include "line.h"

#include <QtCore/QFileInfo>
#include <QtCore/QThread>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "framing.h"

Line::Line(const PortSettings& settings, int silenceFloorMs)
    : settings_(settings), silenceFloorMs_(std::max(0, silenceFloorMs)) {
    const int bits = 1 + settings.dataBits + (settings.parity == 'N' ? 0 : 1) + settings.stopBits;
    charUs_ = bits * 1e6 / settings.baud;
    gapUs_ = settings.baud > 19200 ? 1750.0 : 3.5 * charUs_;
    clock_.start();
}

bool Line::open(QString* error, QString* warning) {
    // QSerialPort takes a bare name for one in /dev; a file of that name in
    // the working directory (a pty link) is meant here.
    const QFileInfo local(settings_.device);
    port_.setPortName(local.exists() ? local.absoluteFilePath() : settings_.device);
    if (!port_.open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open %1: %2").arg(settings_.device, port_.errorString());
        return false;
    }
    const QSerialPort::Parity parity = settings_.parity == 'E'   ? QSerialPort::EvenParity
                                       : settings_.parity == 'O' ? QSerialPort::OddParity
                                                                 : QSerialPort::NoParity;
    if (!port_.setBaudRate(settings_.baud) ||
        !port_.setDataBits(static_cast<QSerialPort::DataBits>(settings_.dataBits)) ||
        !port_.setParity(parity) ||
        !port_.setStopBits(settings_.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop) ||
        !port_.setFlowControl(QSerialPort::NoFlowControl)) {
        const QString wanted = QStringLiteral("%1 baud %2%3%4")
                                   .arg(settings_.baud)
                                   .arg(settings_.dataBits)
                                   .arg(QLatin1Char(settings_.parity))
                                   .arg(settings_.stopBits);
        // A pseudo-terminal has no line to set up, and some kernels refuse
        // parts of it (even parity); its timing comes from the settings alone.
        if (QFileInfo(settings_.device)
                .canonicalFilePath()
                .startsWith(QLatin1String("/dev/pts/"))) {
            if (warning != nullptr) {
                *warning = QStringLiteral("%1 is a pseudo-terminal that refuses %2 (%3); going on")
                               .arg(settings_.device, wanted, port_.errorString());
            }
            port_.clearError();
            port_.clear();
            lastActivityUs_ = nowUs();
            return true;
        }
        *error = QStringLiteral("cannot set up %1 (%2): %3")
                     .arg(settings_.device, wanted, port_.errorString());
        port_.close();
        return false;
    }
    port_.clear();
    lastActivityUs_ = nowUs();
    return true;
}

void Line::close() {
    if (port_.isOpen()) port_.close();
}

void Line::setError(const char* operation) {
    QString text = QStringLiteral("%1 %2 failed: %3")
                       .arg(QLatin1String(operation), settings_.device, port_.errorString());
    // QSerialPort often says no more than "Unknown error" when the device vanished.
    text += port_.error() == QSerialPort::ResourceError
                ? QStringLiteral(" (the device was removed or its other end closed)")
                : QStringLiteral(" (did the device or its other end go away?)");
    lastError_ = text;
}

Line::Wait Line::waitForBytes(qint64 waitUs) {
    if (interrupted()) return Wait::Interrupted;
    // Short slices keep Ctrl-C responsive during long waits.
    const int waitMs = int(std::max<qint64>(1, std::min<qint64>((waitUs + 999) / 1000, 50)));
    if (port_.waitForReadyRead(waitMs)) return Wait::Ready;
    const QSerialPort::SerialPortError e = port_.error();
    if (e == QSerialPort::NoError || e == QSerialPort::TimeoutError) return Wait::Quiet;
    // A signal that ends the program also wakes the wait, and the port then
    // reports the interrupted call as a failure: that is a stop, not a fault.
    if (interrupted()) return Wait::Interrupted;
    if (port_.errorString() == QString::fromLocal8Bit(std::strerror(EINTR))) {
        port_.clearError();
        return Wait::Quiet;
    }
    setError("reading from");
    return Wait::Error;
}

QByteArray Line::readAll(qint64* lastByteUs) {
    const QByteArray got = port_.readAll();
    if (!got.isEmpty()) {
        *lastByteUs = nowUs();
        lastActivityUs_ = *lastByteUs;
    }
    return got;
}

QByteArray Line::settle() {
    qint64 last = lastActivityUs_;
    QByteArray stray = readAll(&last);
    for (;;) {
        const qint64 leftUs = lastActivityUs_ + qint64(std::ceil(gapUs_)) - nowUs();
        if (leftUs <= 0 || interrupted()) break;
        // Sub-millisecond gaps are slept; longer ones watch for bytes that
        // would restart the silence.
        if (leftUs < 1000) {
            QThread::usleep(static_cast<unsigned long>(leftUs));
        } else {
            const Wait w = waitForBytes(leftUs);
            if (w == Wait::Interrupted || w == Wait::Error) break;
            stray += readAll(&last);
        }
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
        if (w == Wait::Interrupted || w == Wait::Error) break;
        got += readAll(&last);
    }
    return got;
}

QByteArray Line::pause(int ms) {
    const qint64 endUs = nowUs() + qint64(ms) * 1000;
    qint64 last = lastActivityUs_;
    QByteArray got;
    for (;;) {
        got += readAll(&last);
        const qint64 leftUs = endUs - nowUs();
        if (leftUs <= 0) break;
        const Wait w = waitForBytes(leftUs);
        if (w == Wait::Interrupted || w == Wait::Error) break;
    }
    return got;
}

bool Line::send(const QByteArray& frame) {
    const int budgetMs = 1000 + int(frame.size() * charUs_ / 1000);
    if (port_.write(frame) != frame.size()) {
        setError("writing to");
        return false;
    }
    QElapsedTimer t;
    t.start();
    while (port_.bytesToWrite() > 0) {
        if (interrupted()) return false;
        if (!port_.waitForBytesWritten(50)) {
            const QSerialPort::SerialPortError e = port_.error();
            if (interrupted()) return false;
            if (e != QSerialPort::NoError && e != QSerialPort::TimeoutError &&
                port_.errorString() != QString::fromLocal8Bit(std::strerror(EINTR))) {
                setError("writing to");
                return false;
            }
            port_.clearError();
            if (t.elapsed() > budgetMs) {
                lastError_ = QStringLiteral(
                                 "writing to %1 failed: the frame did not leave within "
                                 "%2 ms")
                                 .arg(settings_.device)
                                 .arg(budgetMs);
                return false;
            }
        }
    }
    // The UART may still be shifting the frame out; count from its last bit.
    sentUs_ = nowUs();
    lastActivityUs_ = sentUs_ + qint64(frame.size() * charUs_);
    return true;
}

Line::Reply Line::receive(int expectedLength, int station, int function) {
    Reply r;
    const qint64 startUs = lastActivityUs_;
    const qint64 firstByteDeadline = startUs + qint64(settings_.responseTimeoutMs) * 1000;
    // The whole reply is due within the response timeout plus its own time
    // on the line (for an unknown length: the longest Modbus frame).
    const qint64 replyUs = qint64((expectedLength > 0 ? expectedLength : 256) * charUs_);
    const qint64 replyDeadline = firstByteDeadline + replyUs;
    const qint64 floorUs = qint64(silenceFloorMs_) * 1000;
    const qint64 silenceUs = std::max<qint64>(qint64(std::ceil(gapUs_)), floorUs);
    qint64 lastByteUs = 0;
    for (;;) {
        r.bytes += readAll(&lastByteUs);
        const ReplyState state = replyState(r.bytes, expectedLength, station, function);
        if (state == ReplyState::Exception) {
            r.extra = r.bytes.mid(5);
            r.bytes.truncate(5);
            r.end = End::Exception;
            break;
        }
        if (state == ReplyState::Complete) {
            r.extra = r.bytes.mid(expectedLength);
            r.bytes.truncate(expectedLength);
            r.end = End::Complete;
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
        if (w == Wait::Error) {
            r.bytes += port_.readAll();
            r.end = End::Error;
            break;
        }
    }
    r.waitedMs = (nowUs() - sentUs_) / 1000.0;
    return r;
}
