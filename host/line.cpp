#include "line.h"

#include <QtCore/QFileInfo>
#include <QtCore/QThread>
#include <algorithm>
#include <cmath>

Line::Line(const PortSettings& settings, int silenceFloorMs)
    : settings_(settings), silenceFloorMs_(std::max(0, silenceFloorMs)) {
    const int bits = 1 + settings.dataBits + (settings.parity == 'N' ? 0 : 1) + settings.stopBits;
    charUs_ = bits * 1e6 / settings.baud;
    gapUs_ = settings.baud > 19200 ? 1750.0 : 3.5 * charUs_;
    clock_.start();
}

double Line::replySilenceMs() const {
    return std::max<double>(gapUs_ / 1000.0, silenceFloorMs_);
}

bool Line::open(QString* error, QString* warning) {
    port_.setPortName(settings_.device);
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

QString Line::reason() const {
    // QSerialPort leaves "Unknown error" when the device vanished under it.
    switch (port_.error()) {
        case QSerialPort::ResourceError:
            return QStringLiteral("%1 (the device was removed or its other end closed)")
                .arg(port_.errorString());
        case QSerialPort::WriteError:
        case QSerialPort::ReadError:
            return QStringLiteral("%1 (%2 failed; did the device or its other end go away?)")
                .arg(port_.errorString(), port_.error() == QSerialPort::ReadError
                                              ? QStringLiteral("reading")
                                              : QStringLiteral("writing"));
        default:
            return port_.errorString();
    }
}

void Line::close() {
    if (port_.isOpen()) port_.close();
}

QByteArray Line::settle() {
    QByteArray stray = port_.readAll();
    if (!stray.isEmpty()) lastActivityUs_ = nowUs();
    for (;;) {
        const qint64 leftUs = lastActivityUs_ + qint64(std::ceil(gapUs_)) - nowUs();
        if (leftUs <= 0 || interrupted()) break;
        // Sub-millisecond gaps are slept; longer ones watch for bytes that
        // would restart the silence.
        if (leftUs < 1000) {
            QThread::usleep(static_cast<unsigned long>(leftUs));
        } else if (port_.waitForReadyRead(int(leftUs / 1000))) {
            stray += port_.readAll();
            lastActivityUs_ = nowUs();
        }
    }
    return stray;
}

bool Line::send(const QByteArray& frame, QString* error) {
    const int budgetMs = 1000 + int(frame.size() * charUs_ / 1000);
    if (port_.write(frame) != frame.size() ||
        (port_.bytesToWrite() > 0 && !port_.waitForBytesWritten(budgetMs))) {
        *error = QStringLiteral("cannot write to %1: %2").arg(settings_.device, reason());
        return false;
    }
    // The UART may still be shifting the frame out; count from its last bit.
    sentUs_ = nowUs();
    lastActivityUs_ = sentUs_ + qint64(frame.size() * charUs_);
    return true;
}

Line::Reply Line::receive(int expectedLength, int requestFunction) {
    Reply r;
    const qint64 startUs = lastActivityUs_;
    const qint64 firstByteDeadline = startUs + qint64(settings_.responseTimeoutMs) * 1000;
    // A reply that keeps streaming is cut off after the timeout plus room for
    // the longest Modbus frame.
    const qint64 hardDeadline =
        firstByteDeadline + qint64(256 * charUs_) + qint64(replySilenceMs() * 1000);
    const qint64 silenceUs = qint64(std::ceil(replySilenceMs() * 1000));
    qint64 lastByteUs = 0;
    for (;;) {
        const QByteArray got = port_.readAll();
        if (!got.isEmpty()) {
            r.bytes += got;
            lastByteUs = nowUs();
        }
        const int n = r.bytes.size();
        if (expectedLength > 0 && n >= expectedLength) {
            r.end = End::Complete;
            break;
        }
        if (requestFunction >= 0 && n >= 5 &&
            quint8(r.bytes[1]) == quint8((requestFunction | 0x80) & 0xFF)) {
            r.end = End::Exception;
            break;
        }
        if (interrupted()) {
            r.end = End::Interrupted;
            break;
        }
        const qint64 now = nowUs();
        qint64 waitUs;
        if (n == 0) {
            waitUs = firstByteDeadline - now;
            if (waitUs <= 0) {
                r.end = End::Timeout;
                break;
            }
        } else {
            waitUs = std::min(lastByteUs + silenceUs, hardDeadline) - now;
            if (waitUs <= 0) {
                r.end = now >= hardDeadline ? End::Timeout : End::Silence;
                break;
            }
        }
        // Short slices keep Ctrl-C responsive during long timeouts.
        const int waitMs = int(std::min<qint64>((waitUs + 999) / 1000, 100));
        if (!port_.waitForReadyRead(waitMs) && port_.error() != QSerialPort::NoError &&
            port_.error() != QSerialPort::TimeoutError) {
            r.bytes += port_.readAll();
            r.end = End::Error;
            break;
        }
    }
    const qint64 end = nowUs();
    // A reply proves the request is out, even sooner than its estimated end.
    if (!r.bytes.isEmpty()) lastActivityUs_ = lastByteUs;
    r.waitedMs = (end - sentUs_) / 1000.0;
    return r;
}
