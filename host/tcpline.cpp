/*
 * Carries RTU frames over a non-blocking TCP socket. Opening and reconnecting share one path,
 * which resolves the host, tries its addresses under a common deadline and leaves the socket in
 * fd_. Receiving pairs waitForBytes with readAvailable: an end found while reading is parked in
 * closedWhy_, and the next wait or write turns it into a lost line. Losing the line closes the
 * socket, and a new connection clears closedWhy_ again. Waits are cut into slices so that an
 * interrupt is noticed.
 */
#include "tcpline.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtCore/QFile>
#include <algorithm>
#include <cerrno>

#include "systemwait.h"

// An address that does not parse leaves port_ at 0; the constructor reports nothing, and
// connectNow refuses to open on that value.
TcpLine::TcpLine(const PortSettings& settings, int silenceFloorMs, int connectTimeoutMs)
    : Line(settings, silenceFloorMs, false), connectTimeoutMs_(std::max(1, connectTimeoutMs)) {
    parseAddress(settings.device, &host_, &port_);
}

// The outputs are written only on success, so a failed parse leaves the caller's host and port as
// they were.
bool TcpLine::parseAddress(const QString& device, QString* host, quint16* port) {
    const bool modbusTcp = isModbusTcpDevice(device);
    if (!isTcpDevice(device) && !modbusTcp) return false;
    QString rest = device.mid(device.indexOf(QLatin1String("://")) + 3);
    // A Modbus TCP server listens on 502 unless told otherwise.
    if (modbusTcp && (rest.endsWith(QLatin1Char(']')) || !rest.contains(QLatin1Char(':')) ||
                      (!rest.startsWith(QLatin1Char('[')) && rest.count(QLatin1Char(':')) > 1)))
        rest += QStringLiteral(":502");
    // The last colon separates the port, so the colons of an IPv6 address stay with the host:
    // "[::1]:502" splits into "[::1]" and 502, and the brackets are then stripped to give "::1"
    // for the lookup.
    const int colon = rest.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) return false;
    QString h = rest.left(colon);
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'))) h = h.mid(1, h.size() - 2);
    bool ok = false;
    const uint p = rest.mid(colon + 1).toUInt(&ok);
    if (!ok || p == 0 || p > 65535 || h.isEmpty()) return false;
    *host = h;
    *port = quint16(p);
    return true;
}

QString TcpLine::describe() const {
    return QStringLiteral("tcp %1:%2").arg(host_).arg(port_);
}

// The descriptor belongs to the caller only on success; each failure after the socket exists
// closes it first. The deadline is absolute, so several calls can share one timeout.
int TcpLine::connectTo(const void* address, unsigned length, qint64 deadlineUs, QString* error) {
    const sockaddr* a = static_cast<const sockaddr*>(address);
    const int fd = ::socket(a->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = systemText(errno);
        return -1;
    }
    int rc = ::connect(fd, a, socklen_t(length));
    // In slices, so that Ctrl-C ends a long connect.
    while (rc != 0 && (errno == EINPROGRESS || errno == EINTR || errno == EALREADY)) {
        // An interrupt returns an empty error text, because connectNow words that case itself.
        if (interrupted()) {
            ::close(fd);
            *error = QString();
            return -1;
        }
        const qint64 leftUs = deadlineUs - nowUs();
        if (leftUs <= 0) {
            ::close(fd);
            *error = QStringLiteral("no connection within %1 ms").arg(connectTimeoutMs_);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        const timespec t = toTimespec(std::min(leftUs, kWaitSliceUs));
        if (ppoll(&p, 1, &t, nullptr) <= 0) {
            // The loop condition reads errno, which a timed-out or interrupted poll does not leave
            // at a dependable value. Setting it keeps the loop going, back to the interrupt and
            // deadline checks.
            errno = EINPROGRESS;
            continue;
        }
        // A writable socket means only that the attempt has ended; SO_ERROR tells how. Its value
        // goes into errno so that the loop stops on a refusal and the message below names the
        // cause.
        int soError = 0;
        socklen_t size = sizeof soError;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size);
        rc = soError == 0 ? 0 : -1;
        errno = soError;
    }
    if (rc != 0) {
        *error = systemText(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool TcpLine::connectNow(QString* error) {
    if (port_ == 0) {
        *error =
            QStringLiteral("cannot open %1: expected tcp://HOST:PORT or modbus-tcp://HOST[:PORT]")
                .arg(settings_.device);
        return false;
    }
    // A reconnect may arrive with the old socket still open, and the address loop below runs only
    // while fd_ is negative.
    close();
    // The clock starts before the name lookup, so time spent there is taken from what is left for
    // connecting.
    const qint64 deadlineUs = nowUs() + qint64(connectTimeoutMs_) * 1000;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int looked = getaddrinfo(QFile::encodeName(host_).constData(),
                                   QByteArray::number(port_).constData(), &hints, &found);
    QString why;
    if (looked != 0) why = QString::fromLocal8Bit(gai_strerror(looked));
    // Each of the host's addresses in turn, within the one timeout.
    for (const addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
        fd_ = connectTo(a->ai_addr, unsigned(a->ai_addrlen), deadlineUs, &why);
        // Stops trying further addresses once the user has interrupted or the time is used up;
        // otherwise `why` ends up with the reason of the last address tried.
        if (fd_ < 0 && (interrupted() || nowUs() >= deadlineUs)) break;
    }
    if (found != nullptr) freeaddrinfo(found);
    if (fd_ < 0) {
        *error = interrupted()
                     ? QStringLiteral("connecting to %1 was interrupted").arg(describe())
                     : QStringLiteral("cannot connect to %1: %2").arg(settings_.device, why);
        return false;
    }
    // One frame, one segment: no waiting for more bytes to fill it.
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A reason left from the previous connection would make the next read, wait or write treat the
    // new socket as closed.
    closedWhy_.clear();
    clearLost();
    startedAfresh();
    return true;
}

bool TcpLine::open(QString* error, QString*) {
    return connectNow(error);
}

bool TcpLine::reconnect(QString* error) {
    return connectNow(error);
}

void TcpLine::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Records the reason before closing. After this fd_ is -1, so later waits and writes fail at their
// first check until a reconnect.
void TcpLine::noteLost(const char* operation, const QString& why) {
    setLost(QStringLiteral("%1 %2 failed: %3 (the connection dropped)")
                .arg(QLatin1String(operation), settings_.device, why));
    close();
}

QByteArray TcpLine::readAvailable() {
    QByteArray got;
    if (fd_ < 0 || !closedWhy_.isEmpty()) return got;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            got.append(chunk, int(n));
            // A read that does not fill the chunk has emptied the socket for now, which saves a
            // further call. Exactly 4096 bytes may have more behind them, so the loop asks again.
            if (size_t(n) < sizeof chunk) return got;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // What came before the end is still the line's; the next wait reports it.
        if (n == 0)
            closedWhy_ = QStringLiteral("The remote host closed the connection");
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            closedWhy_ = systemText(errno);
        return got;
    }
}

Line::Wait TcpLine::waitForBytes(qint64 waitUs) {
    if (interrupted()) return Wait::Interrupted;
    if (fd_ < 0 || !closedWhy_.isEmpty()) {
        noteLost("reading from",
                 closedWhy_.isEmpty() ? QStringLiteral("not connected") : closedWhy_);
        return Wait::Lost;
    }
    pollfd p{fd_, POLLIN, 0};
    // At least 1 us, so a wait of zero or less still polls, and at most one slice. Quiet can
    // therefore come back before waitUs has passed.
    const timespec t = toTimespec(std::min(std::max<qint64>(waitUs, 1), kWaitSliceUs));
    const int ready = ppoll(&p, 1, &t, nullptr);
    if (ready == 0) return Wait::Quiet;
    if (ready < 0) {
        if (errno == EINTR) return interrupted() ? Wait::Interrupted : Wait::Quiet;
        noteLost("reading from", systemText(errno));
        return Wait::Lost;
    }
    // Bytes, or the end of the connection, which the next read finds.
    if (p.revents & POLLIN) return Wait::Ready;
    // The poll woke without readable data, so the socket is in error or hung up. SO_ERROR gives
    // the cause, and 0 is taken as a close by the other end.
    int soError = 0;
    socklen_t size = sizeof soError;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &size);
    noteLost("reading from", soError != 0
                                 ? systemText(soError)
                                 : QStringLiteral("The remote host closed the connection"));
    return Wait::Lost;
}

bool TcpLine::writeFrame(const QByteArray& frame) {
    if (fd_ < 0 || !closedWhy_.isEmpty()) {
        noteLost("writing to", closedWhy_.isEmpty() ? QStringLiteral("not connected") : closedWhy_);
        return false;
    }
    // One second for the whole frame, checked only when a send makes no progress.
    const qint64 endUs = nowUs() + 1000000;
    const char* at = frame.constData();
    qint64 left = frame.size();
    while (left > 0) {
        // An interrupted write returns false without marking the line lost, although part of the
        // frame may already have gone out.
        if (interrupted()) return false;
        // No SIGPIPE for a connection the other end has closed: a lost line.
        const ssize_t n = ::send(fd_, at, size_t(left), MSG_NOSIGNAL);
        if (n > 0) {
            at += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            noteLost("writing to", systemText(errno));
            return false;
        }
        if (nowUs() > endUs) {
            noteLost("writing to", QStringLiteral("the frame did not leave within 1000 ms"));
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        const timespec t = toTimespec(kWaitSliceUs);
        ppoll(&p, 1, &t, nullptr);
    }
    return true;
}
