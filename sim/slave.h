// The slave on the serial line: cuts requests out of the incoming bytes,
// lets libmodbus carry them out on the addressed station's memory and puts
// the replies on the line, with the configured timing and faults.
#ifndef RTUSIM_SLAVE_H
#define RTUSIM_SLAVE_H

#include <modbus.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <vector>

#include "faults.h"
#include "journal.h"
#include "options.h"
#include "stations.h"

namespace rtusim {

// Replies as libmodbus builds them, caught from a pipe instead of the line so
// that faults and pacing can act on them.
class ReplyBuilder {
public:
    ReplyBuilder();
    ~ReplyBuilder();
    ReplyBuilder(const ReplyBuilder&) = delete;
    ReplyBuilder& operator=(const ReplyBuilder&) = delete;

    // request is a whole RTU request, CRC included. Empty for a broadcast.
    QByteArray reply(const QByteArray& request, modbus_mapping_t* memory);
    QByteArray exception(const QByteArray& request, int code);

private:
    QByteArray collect();

    modbus_t* context_ = nullptr;
    int pipe_[2] = {-1, -1};
};

class Slave {
public:
    Slave(const Options& options, StationSet& stations);
    ~Slave();
    Slave(const Slave&) = delete;
    Slave& operator=(const Slave&) = delete;

    // Opens and sets up the device; error names it and the system's reason.
    bool open(QString* error);
    // The device served: --device, or the terminal end of the --pty pair.
    const QString& deviceName() const { return deviceName_; }
    // Serves requests until SIGINT or SIGTERM; returns the exit code.
    int run();

    const Counters& counters() const { return counters_; }
    uint64_t earlyRequests() const { return early_; }
    // The port --tcp listens on (the free one chosen for port 0).
    int tcpPort() const { return tcpPort_; }
    // To the --dump file, or to stdout without one.
    void writeDump();

private:
    int frameLengthAtStart() const;
    void dropAtSilence();
    void handleFrame(const QByteArray& frame);
    QByteArray serve(const QByteArray& frame, modbus_mapping_t* memory, int exceptionCode);
    // lateMs: held back that long; after: bytes sent right behind the reply.
    void answer(QByteArray reply, int lateMs = 0, const QByteArray& after = QByteArray());
    QByteArray shortened(const QByteArray& reply);
    bool sendPaced(const QByteArray& reply);
    bool openPty(QString* error);

    // Modbus TCP (tcp.cpp): clients of the listening socket, each with the
    // bytes of its next request.
    struct TcpClient {
        int fd;
        QByteArray buffer;
    };
    bool openTcp(QString* error);
    int runTcp();
    // Serves the whole requests in a client's buffer; false: close it.
    bool serveTcpClient(TcpClient& client);
    // An RTU reply as the Modbus TCP answer to the request in flight.
    QByteArray toTcpReply(const QByteArray& rtuReply) const;

    bool readLine();
    bool writeLine(const char* bytes, int count);
    // Waits until deadline while serving signals. Returns early when stopping
    // or, with watchLine, when the line has input; true when the line has input.
    bool waitUntil(Clock::time_point deadline, bool watchLine);
    // Returns at deadline itself, not when a timed wait happens to wake.
    bool waitPunctually(Clock::time_point deadline);
    void serveSignals();
    void log(const QString& text) const;

    const Options& options_;
    StationSet& stations_;
    FaultInjector faults_;
    ReplyBuilder replies_;
    Journal journal_;
    Counters counters_;
    uint64_t served_ = 0;
    uint64_t trailingSeen_ = 0;

    modbus_t* line_ = nullptr;
    int lineFd_ = -1;
    int ptyTerminalFd_ = -1;  // held open: the master end never hangs up between programs
    QString deviceName_;
    bool linked_ = false;  // the --pty link is ours to remove
    int outFd_ = -1;       // where replies go: the line, or the client asking
    int signalFd_ = -1;
    modbus_t* tcpContext_ = nullptr;
    int listenFd_ = -1;
    int tcpPort_ = -1;
    std::vector<TcpClient> clients_;
    QByteArray transaction_;  // the two bytes of the request in flight
    bool stop_ = false;
    bool lineLost_ = false;
    bool lineHungUp_ = false;
    QByteArray buffer_;
    Clock::time_point lastInput_;
    Clock::time_point inputStart_;    // first byte of what the buffer holds
    Clock::time_point requestStart_;  // first byte of the request being answered
    int requestBytes_ = 0;
    Clock::time_point replyEnd_;  // the last byte of the last reply left
    bool replied_ = false;
    uint64_t early_ = 0;  // requests that came too soon after a reply (--strict-gap)
};

}  // namespace rtusim

#endif
