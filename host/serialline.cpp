#include "serialline.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <cerrno>
#include <cstring>

SerialLine::SerialLine(const PortSettings& settings, int silenceFloorMs)
    : Line(settings, silenceFloorMs, true) {}

QString SerialLine::describe() const {
    return QStringLiteral("serial %1").arg(settings_.device);
}

bool SerialLine::open(QString* error, QString* warning) {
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
            startedAfresh();
            return true;
        }
        *error = QStringLiteral("cannot set up %1 (%2): %3")
                     .arg(settings_.device, wanted, port_.errorString());
        port_.close();
        return false;
    }
    port_.clear();
    startedAfresh();
    return true;
}

void SerialLine::close() {
    if (port_.isOpen()) port_.close();
}

void SerialLine::setError(const char* operation) {
    QString text = QStringLiteral("%1 %2 failed: %3")
                       .arg(QLatin1String(operation), settings_.device, port_.errorString());
    // QSerialPort often says no more than "Unknown error" when the device vanished.
    text += port_.error() == QSerialPort::ResourceError
                ? QStringLiteral(" (the device was removed or its other end closed)")
                : QStringLiteral(" (did the device or its other end go away?)");
    lastError_ = text;
}

Line::Wait SerialLine::waitForBytes(qint64 waitUs) {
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

bool SerialLine::writeFrame(const QByteArray& frame) {
    const int budgetMs = 1000 + int(frame.size() * characterUs() / 1000);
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
    return true;
}
