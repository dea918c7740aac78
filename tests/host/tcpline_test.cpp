// The line through a serial device server, against a listening socket on
// the loopback: a name's addresses tried in turn, frames both ways, a
// connection the server closes reported lost and opened again.
#include "tcpline.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frames.h"

namespace {

// Listens on 127.0.0.1 only, on a free port.
class Server {
public:
    // Binds to port 0, left by the zeroed address, so the kernel picks a free port; getsockname
    // then reads back which one. Once listen has succeeded the kernel completes connections into
    // the backlog by itself, which lets a test open the line first and call take() afterwards on
    // the same thread.
    Server() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            ADD_FAILURE() << "no listening socket";
        port_ = ntohs(a.sin_port);
    }
    ~Server() { close(fd_); }
    quint16 port() const { return port_; }
    // Blocks until a connection is queued. The returned descriptor belongs to the caller, since
    // the destructor closes only the listening socket.
    int take() { return accept(fd_, nullptr, nullptr); }

private:
    int fd_ = -1;
    quint16 port_ = 0;
};

std::unique_ptr<TcpLine> lineTo(const QString& device) {
    PortSettings s;
    s.device = device;
    s.responseTimeoutMs = 500;
    return std::make_unique<TcpLine>(s, 60, 2000);
}

// A Modbus read of one holding register: station 1, function 3, start address 0, count 1.
QByteArray request() {
    return withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
}

// The matching answer: the same station and function, a byte count of 2, then the register value
// 0x1234.
QByteArray reply() {
    return withCrc({0x01, 0x03, 0x02, 0x12, 0x34});
}

TEST(TcpLineTest, ConnectsByAddressOrNameAndCarriesFrames) {
    // "localhost" may name ::1 first, where nothing listens: the next address is tried.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Server server;
        auto line =
            lineTo(QStringLiteral("tcp://%1:%2").arg(QLatin1String(host)).arg(server.port()));
        QString error, warning;
        ASSERT_TRUE(line->open(&error, &warning)) << error.toStdString();
        const int peer = server.take();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(line->send(request()));
        char got[64];
        // The whole frame is expected in one read, so a request sent in pieces would fail here.
        ASSERT_EQ(read(peer, got, sizeof got), request().size());
        EXPECT_EQ(QByteArray(got, int(request().size())), request());
        ASSERT_EQ(write(peer, reply().constData(), size_t(reply().size())), reply().size());
        // The arguments describe the reply awaited: its full length, then the 1 and 3 that the
        // frame starts with.
        const Line::Reply r = line->receive(reply().size(), 1, 3, 500);
        EXPECT_EQ(r.end, Line::End::Complete);
        EXPECT_EQ(r.bytes, reply());
        close(peer);
    }
}

TEST(TcpLineTest, AConnectionTheServerClosesIsLostAndOpensAgain) {
    Server server;
    auto line = lineTo(QStringLiteral("tcp://127.0.0.1:%1").arg(server.port()));
    QString error, warning;
    ASSERT_TRUE(line->open(&error, &warning)) << error.toStdString();
    // Accepts the connection and closes it at once, so the line finds out only when it next uses
    // the socket.
    close(server.take());
    line->send(request());  // may still leave: the kernel takes it before it learns
    // The result of the send is ignored above; the loss has to be reported here, whichever way the
    // send went.
    const Line::Reply r = line->receive(reply().size(), 1, 3, 500);
    EXPECT_EQ(r.end, Line::End::Lost);
    EXPECT_TRUE(line->lost());
    EXPECT_FALSE(line->isOpen());
    EXPECT_TRUE(line->lastError().contains(QLatin1String("(the connection dropped)")))
        << line->lastError().toStdString();
    ASSERT_TRUE(line->reconnect(&error)) << error.toStdString();
    EXPECT_FALSE(line->lost());
    // The first connection was already taken, so this accept returns the one that reconnect made.
    const int peer = server.take();
    ASSERT_TRUE(line->send(request()));
    ASSERT_EQ(write(peer, reply().constData(), size_t(reply().size())), reply().size());
    EXPECT_EQ(line->receive(reply().size(), 1, 3, 500).bytes, reply());
    close(peer);
}

TEST(TcpLineTest, NothingListeningIsAConnectError) {
    // The port number outlives the server: leaving the block closes the listening socket, so the
    // number is valid but nothing answers on it.
    quint16 port;
    {
        Server gone;
        port = gone.port();
    }
    const QString device = QStringLiteral("tcp://127.0.0.1:%1").arg(port);
    auto line = lineTo(device);
    QString error, warning;
    EXPECT_FALSE(line->open(&error, &warning));
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot connect to ") + device))
        << error.toStdString();
    EXPECT_FALSE(line->isOpen());
}

}  // namespace
