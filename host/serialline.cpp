#include "serialline.h"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QtCore/QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Waits are cut into slices this long so that Ctrl-C is seen in long ones.
constexpr qint64 kSliceUs = 50000;

timespec toTimespec(qint64 us) {
    us = std::max<qint64>(0, us);
    return timespec{time_t(us / 1000000), long(us % 1000000) * 1000};
}

}  // namespace

SerialLine::SerialLine(const PortSettings& settings, int silenceFloorMs)
    : Line(settings, silenceFloorMs, true) {}

QString SerialLine::describe() const {
    return QStringLiteral("serial %1").arg(settings_.device);
}

bool SerialLine::open(QString* error, QString* warning) {
    // The frame gap is timed to the microsecond: the kernel may otherwise
    // let a timed wait run 50 us long.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    readError_ = 0;
    // QSerialPort takes a bare name for one in /dev; a file of that name in
    // the working directory (a pty link) is meant here.
    const QFileInfo local(settings_.device);
    port_.setPortName(local.exists() ? local.absoluteFilePath() : settings_.device);
    if (!port_.open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open %1: %2").arg(settings_.device, port_.errorString());
        return false;
    }
    fd_ = int(port_.handle());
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
        fd_ = -1;
        return false;
    }
    port_.clear();
    startedAfresh();
    return true;
}

void SerialLine::close() {
    if (port_.isOpen()) port_.close();
    fd_ = -1;
}

bool SerialLine::setSystemError(const char* operation, int error) {
    const bool gone = error == EIO || error == ENXIO || error == ENODEV || error == 0;
    QString text = QStringLiteral("%1 %2 failed: %3")
                       .arg(QLatin1String(operation), settings_.device,
                            error != 0 ? QString::fromLocal8Bit(std::strerror(error))
                                       : QStringLiteral("hang-up"));
    text += gone ? QStringLiteral(" (the device was removed or its other end closed)")
                 : QStringLiteral(" (did the device or its other end go away?)");
    // A device that went away (a USB adapter unplugged) is opened again
    // when it comes back.
    if (gone)
        setLost(text);
    else
        lastError_ = text;
    return gone;
}

bool SerialLine::reconnect(QString* error) {
    close();
    QString warning;
    if (!open(error, &warning)) return false;
    clearLost();
    return true;
}

Line::Wait SerialLine::waitForBytes(qint64 waitUs) {
    if (interrupted()) return Wait::Interrupted;
    if (fd_ < 0) {
        lastError_ =
            QStringLiteral("reading from %1 failed: the port is closed").arg(settings_.device);
        return Wait::Error;
    }
    if (readError_ != 0) {
        const int e = readError_;
        readError_ = 0;
        return setSystemError("reading from", e) ? Wait::Lost : Wait::Error;
    }
    pollfd p{fd_, POLLIN, 0};
    const timespec timeout = toTimespec(std::min(waitUs, kSliceUs));
    const int ready = ppoll(&p, 1, &timeout, nullptr);
    if (ready == 0) return Wait::Quiet;
    if (ready < 0) {
        // A signal that ends the program also wakes the wait: a stop, not a fault.
        if (errno == EINTR) return interrupted() ? Wait::Interrupted : Wait::Quiet;
        return setSystemError("reading from", errno) ? Wait::Lost : Wait::Error;
    }
    if (p.revents & POLLIN) return Wait::Ready;
    // A hang-up with nothing left to read: the other end is gone.
    return setSystemError("reading from", (p.revents & POLLNVAL) ? EBADF : 0) ? Wait::Lost
                                                                              : Wait::Error;
}

Line::Wait SerialLine::gatherFor(qint64 waitUs) {
    // Bytes due at the line's pace collect in the kernel meanwhile; waking
    // for each of them would find nothing to do.
    const qint64 endUs = nowUs() + waitUs;
    for (;;) {
        if (interrupted()) return Wait::Interrupted;
        const qint64 leftUs = endUs - nowUs();
        if (leftUs <= 0) return Wait::Quiet;
        const timespec t = toTimespec(std::min(leftUs, kSliceUs));
        if (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr) == EINTR && interrupted())
            return Wait::Interrupted;
    }
}

QByteArray SerialLine::readAvailable() {
    if (fd_ < 0) return QByteArray();
    // Larger than any Modbus frame; what is left stays for the next read.
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) return QByteArray(chunk, int(n));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) readError_ = errno;
        return QByteArray();
    }
}

bool SerialLine::writeFrame(const QByteArray& frame) {
    if (fd_ < 0) {
        lastError_ =
            QStringLiteral("writing to %1 failed: the port is closed").arg(settings_.device);
        return false;
    }
    const qint64 budgetUs = 1000000 + qint64(frame.size() * characterUs());
    qint64 startUs = -1;  // read only when the frame does not leave at once
    const char* at = frame.constData();
    qint64 left = frame.size();
    while (left > 0) {
        if (interrupted()) return false;
        const ssize_t n = ::write(fd_, at, size_t(left));
        if (n > 0) {
            at += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            setSystemError("writing to", errno);
            return false;
        }
        if (startUs < 0) startUs = nowUs();
        if (nowUs() - startUs > budgetUs) {
            lastError_ = QStringLiteral(
                             "writing to %1 failed: the frame did not leave within "
                             "%2 ms")
                             .arg(settings_.device)
                             .arg(budgetUs / 1000);
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        const timespec t = toTimespec(kSliceUs);
        ppoll(&p, 1, &t, nullptr);
    }
    return true;
}
