// The line through a serial device server: the same RTU frames over a TCP
// connection (`tcp://HOST:PORT`). The server paces its own serial line, so
// the host keeps no character gaps; the response timeout and the reply
// rules are those of a serial line. A connection that drops is reported as
// lost, and reconnect() opens a new one. The connection is a plain socket:
// a wait is one poll with a timeout in microseconds.
#ifndef RTUHOST_TCPLINE_H
#define RTUHOST_TCPLINE_H

#include "line.h"

class TcpLine : public Line {
public:
    TcpLine(const PortSettings& settings, int silenceFloorMs, int connectTimeoutMs);
    ~TcpLine() override { close(); }

    bool open(QString* error, QString* warning) override;
    void close() override;
    bool isOpen() const override { return fd_ >= 0; }
    bool canReconnect() const override { return true; }
    bool reconnect(QString* error) override;
    QString describe() const override;

    // Splits "tcp://HOST:PORT"; false when it does not parse.
    static bool parseAddress(const QString& device, QString* host, quint16* port);

protected:
    Wait waitForBytes(qint64 waitUs) override;
    QByteArray readAvailable() override;
    bool writeFrame(const QByteArray& frame) override;

private:
    bool connectNow(QString* error);
    // One address of the host: the connected socket, or -1 with *error set.
    int connectTo(const void* address, unsigned length, qint64 deadlineUs, QString* error);
    void noteLost(const char* operation, const QString& why);

    int connectTimeoutMs_;
    QString host_;
    quint16 port_ = 0;
    int fd_ = -1;
    QString closedWhy_;  // set when a read found the connection gone
};

#endif
