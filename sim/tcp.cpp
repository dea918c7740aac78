// rtusim on Modbus TCP: a listening socket from libmodbus's TCP backend,
// several clients, and each request served as the RTU request it carries.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frames.h"
#include "slave.h"

namespace rtusim {
namespace {

// Two bytes each of transaction, protocol and length, then the unit identifier. The length field
// counts the unit too, so a whole frame takes 6 + length bytes, not 7 + length.
constexpr int kMbapLength = 7;
// The longest Modbus PDU is 253 bytes; with the unit identifier 254.
constexpr int kMaxLengthField = 254;
constexpr int kMaxClients = 16;

}  // namespace

// The port is read back from the bound socket, so a configured port of 0 ends up in tcpPort_ as
// the one the system picked.
bool Slave::openTcp(QString* error) {
    const QByteArray host = options_.tcpHost.toLocal8Bit();
    const QByteArray port = QByteArray::number(options_.tcpPort);
    tcpContext_ = modbus_new_tcp_pi(host.constData(), port.constData());
    if (tcpContext_) listenFd_ = modbus_tcp_pi_listen(tcpContext_, kMaxClients);
    // One test covers both failures: without a context listenFd_ keeps its earlier value, which
    // must be negative.
    if (listenFd_ < 0) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(options_.tcpHost)
                     .arg(options_.tcpPort)
                     .arg(QString::fromLocal8Bit(modbus_strerror(errno)));
        return false;
    }
    // runTcp accepts until accept4 fails; on a blocking socket that loop would hang once the queue
    // is empty.
    fcntl(listenFd_, F_SETFL, fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    tcpPort_ = address.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return true;
}

// Serves everything from one thread: live values, then signals, client requests and new
// connections in each round. Returns 0 once stop_ is set and 1 when poll fails.
int Slave::runTcp() {
    using std::chrono::milliseconds;
    const Clock::time_point start = Clock::now();
    const auto livePeriod = milliseconds(options_.liveMs);
    Clock::time_point nextLive = start;
    uint32_t tick = 0;
    while (!stop_) {
        const Clock::time_point now = Clock::now();
        if (options_.live && now >= nextLive) {
            const auto uptime = std::chrono::duration_cast<milliseconds>(now - start);
            stations_.liveTick(tick++, uint32_t(uptime.count()));
            nextLive += livePeriod;
            // Missed steps are skipped, not caught up. With a period of 100 ms, nextLive at 300
            // and now at 750, the sum 400 is already past, so the next step is due at 850.
            if (nextLive <= now) nextLive = now + livePeriod;
        }
        // Rebuilt each round so that slot 2 + i belongs to clients_[i]; slots 0 and 1 are the
        // signal and listening descriptors.
        std::vector<pollfd> fds{{signalFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (const TcpClient& c : clients_) fds.push_back({c.fd, POLLIN, 0});
        const int waitMs =
            options_.live
                ? int(std::max<int64_t>(
                      0, std::chrono::duration_cast<milliseconds>(nextLive - now).count()))
                : 1000;
        const int ready = poll(fds.data(), fds.size(), waitMs);
        if (ready < 0 && errno != EINTR) return 1;
        // A timeout or an interrupted poll starts a new round, which tests stop_ and the live
        // deadline again.
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) serveSignals();
        if (stop_) break;
        // Clients first, in the order they came: a request is answered
        // before a new connection is taken.
        for (size_t i = clients_.size(); i-- > 0;) {
            const short events = fds[2 + i].revents;
            if (events == 0) continue;
            TcpClient& c = clients_[i];
            bool open = true;
            char chunk[1024];
            // Reads until the socket is empty. EAGAIN keeps the client open; end of stream (0) or
            // another error closes it.
            for (;;) {
                const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
                if (n > 0) {
                    c.buffer.append(chunk, int(n));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                break;
            }
            if (open) open = serveTcpClient(c);
            if (!open) {
                log(QStringLiteral("client %1 closed").arg(c.fd));
                ::close(c.fd);
                clients_.erase(clients_.begin() + long(i));
            }
            if (stop_) break;
        }
        // Must follow the client loop: a client accepted earlier would have no slot in fds.
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                // Surplus connections are accepted and closed, since leaving them queued would
                // make poll return at once every round.
                if (int(clients_.size()) >= kMaxClients) {
                    ::close(fd);
                    continue;
                }
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                clients_.push_back(TcpClient{fd, QByteArray()});
                log(QStringLiteral("client %1 connected").arg(fd));
            }
        }
    }
    return 0;
}

// Serves each complete frame in the buffer, so several requests in one read are answered in turn.
// False tells runTcp to close the client.
bool Slave::serveTcpClient(TcpClient& client) {
    QByteArray& b = client.buffer;
    while (b.size() >= kMbapLength && !stop_) {
        const int protocol = uint8_t(b[2]) << 8 | uint8_t(b[3]);
        const int length = uint8_t(b[4]) << 8 | uint8_t(b[5]);
        // A server closes a connection whose frames it cannot follow.
        if (protocol != 0 || length < 2 || length > kMaxLengthField) {
            ++counters_.badFrames;
            log(QStringLiteral("bad MBAP header %1")
                    .arg(QString::fromLatin1(b.left(7).toHex(' '))));
            return false;
        }
        // A partial frame stays buffered until more bytes arrive. A register read has length 6 and
        // needs 12 bytes.
        if (b.size() < 6 + length) break;
        // Stored before handleFrame because toTcpReply starts the reply with it.
        transaction_ = b.left(2);
        QByteArray request = b.mid(6, length);
        b.remove(0, 6 + length);
        // The unit identifier and PDU already form an RTU frame except for the CRC.
        appendCrc(request);
        outFd_ = client.fd;
        handleFrame(request);
    }
    return true;
}

QByteArray Slave::toTcpReply(const QByteArray& rtuReply) const {
    // Unit, function and the two CRC bytes are the least a reply can have.
    if (rtuReply.size() < 4) return QByteArray();
    // A reply the fault injector corrupted carries a bad CRC; TCP has none to
    // break, so it goes out with a protocol identifier of 1 instead.
    const bool corrupted = !hasGoodCrc(rtuReply, rtuReply.size());
    // Drops the CRC but keeps the unit. The 7-byte reply 01 03 02 00 2A plus CRC leaves 5 bytes,
    // sent with length 00 05 as 11 bytes in all.
    const QByteArray pdu = rtuReply.left(rtuReply.size() - 2);
    QByteArray out = transaction_;
    out.append(char(0)).append(corrupted ? char(1) : char(0));
    out.append(char(pdu.size() >> 8)).append(char(pdu.size() & 0xFF));
    out.append(pdu);
    return out;
}

}  // namespace rtusim
