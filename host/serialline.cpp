#include "serialline.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "serialspeed.h"
#include "systemwait.h"

namespace {

struct Speed {
    int baud;
    speed_t code;
};

constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// A bare name is a device in /dev.
QString devicePath(const QString& name) {
    const QFileInfo local(name);
    // A file of that name in the working directory (a pty link) is meant.
    if (local.exists()) return local.absoluteFilePath();
    if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1String("./")) ||
        name.startsWith(QLatin1String("../")))
        return name;
    return QLatin1String("/dev/") + name;
}

// The lock file other serial programs look for: LCK..NAME in the first
// lock folder there is.
QString lockFilePath(const QString& path) {
    QString name = path.startsWith(QLatin1String("/dev/")) ? path.mid(5) : path;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.prepend(QLatin1String("/LCK.."));
    for (const char* dir : {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp",
                            "/tmp", "/var/tmp", "/var/lock/lockdev", "/run/lock"}) {
        const QString folder = QLatin1String(dir);
        const QFileInfo info(folder);
        if (info.isReadable() && (QFileInfo::exists(folder + name) || info.isWritable()))
            return folder + name;
    }
    return QString();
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
    close();
    const QString path = devicePath(settings_.device);
    const QString lockPath = lockFilePath(path);
    if (lockPath.isEmpty()) {
        *error = QStringLiteral("cannot open %1: no folder to keep its lock file in")
                     .arg(settings_.device);
        return false;
    }
    auto lock = std::make_unique<QLockFile>(lockPath);
    // A lock is stale only when its program is gone, however old it is.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        *error = lock->error() == QLockFile::LockFailedError
                     ? QStringLiteral("cannot open %1: another program has it (lock file %2)")
                           .arg(settings_.device, lockPath)
                     : QStringLiteral("cannot open %1: cannot make its lock file %2")
                           .arg(settings_.device, lockPath);
        return false;
    }
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || tcgetattr(fd, &before_) != 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(settings_.device, systemText(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    // No second program (but root) opens the port while it is ours.
    ioctl(fd, TIOCEXCL);
    fd_ = fd;
    lock_ = std::move(lock);
    QString refused;
    if (!setUp(&refused)) {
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
                               .arg(settings_.device, wanted, refused);
            }
            tcflush(fd_, TCIOFLUSH);
            startedAfresh();
            return true;
        }
        *error = QStringLiteral("cannot set up %1 (%2): %3").arg(settings_.device, wanted, refused);
        close();
        return false;
    }
    tcflush(fd_, TCIOFLUSH);
    startedAfresh();
    return true;
}

bool SerialLine::setUp(QString* error) {
    termios t = before_;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    switch (settings_.dataBits) {
        case 5:
            t.c_cflag |= CS5;
            break;
        case 6:
            t.c_cflag |= CS6;
            break;
        case 7:
            t.c_cflag |= CS7;
            break;
        default:
            t.c_cflag |= CS8;
            break;
    }
    if (settings_.parity == 'E') t.c_cflag |= PARENB;
    if (settings_.parity == 'O') t.c_cflag |= PARENB | PARODD;
    if (settings_.stopBits == 2) t.c_cflag |= CSTOPB;
    // Parity errors are left to the frame's CRC; no flow control.
    t.c_iflag &= ~(PARMRK | INPCK | IXON | IXOFF | IXANY);
    t.c_iflag |= IGNPAR;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const Speed* speed = std::find_if(std::begin(kSpeeds), std::end(kSpeeds),
                                      [this](const Speed& s) { return s.baud == settings_.baud; });
    if (speed != std::end(kSpeeds) &&
        (cfsetispeed(&t, speed->code) != 0 || cfsetospeed(&t, speed->code) != 0)) {
        *error = systemText(errno);
        return false;
    }
    if (tcsetattr(fd_, TCSANOW, &t) != 0) {
        *error = systemText(errno);
        return false;
    }
    if (speed == std::end(kSpeeds) &&
        (settings_.baud <= 0 || !setOtherSpeed(fd_, settings_.baud))) {
        *error = settings_.baud <= 0 ? QStringLiteral("no such baud rate") : systemText(errno);
        return false;
    }
    // A device may keep some settings of its own without saying so (a
    // pseudo-terminal keeps 8 data bits and no parity).
    termios now{};
    constexpr tcflag_t kFrame = CSIZE | PARENB | PARODD | CSTOPB;
    if (tcgetattr(fd_, &now) != 0) {
        *error = systemText(errno);
        return false;
    }
    if ((now.c_cflag & kFrame) != (t.c_cflag & kFrame)) {
        const tcflag_t size = now.c_cflag & CSIZE;
        const int bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
        const char parity = !(now.c_cflag & PARENB) ? 'N' : (now.c_cflag & PARODD) ? 'O' : 'E';
        *error = QStringLiteral("it keeps %1%2%3")
                     .arg(bits)
                     .arg(QLatin1Char(parity))
                     .arg((now.c_cflag & CSTOPB) ? 2 : 1);
        return false;
    }
    return true;
}

void SerialLine::close() {
    if (fd_ >= 0) {
        tcsetattr(fd_, TCSANOW, &before_);
        ioctl(fd_, TIOCNXCL);
        ::close(fd_);
    }
    fd_ = -1;
    lock_.reset();
}

bool SerialLine::setSystemError(const char* operation, int error) {
    const bool gone = error == EIO || error == ENXIO || error == ENODEV || error == 0;
    QString text = QStringLiteral("%1 %2 failed: %3")
                       .arg(QLatin1String(operation), settings_.device,
                            error != 0 ? systemText(error) : QStringLiteral("hang-up"));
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
    const timespec timeout = toTimespec(std::min(waitUs, kWaitSliceUs));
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
        const timespec t = toTimespec(std::min(leftUs, kWaitSliceUs));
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
        const timespec t = toTimespec(kWaitSliceUs);
        ppoll(&p, 1, &t, nullptr);
    }
    return true;
}
