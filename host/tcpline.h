// The line through a serial device server: the same RTU frames over a TCP
// connection (`tcp://HOST:PORT`). The server paces its own serial line, so
// the host keeps no character gaps; the response timeout and the reply
// rules are those of a serial line. A connection that drops is reported as
// lost, and reconnect() opens a new one.
#ifndef RTUHOST_TCPLINE_H
#define RTUHOST_TCPLINE_H

#include <QtNetwork/QTcpSocket>

#include "line.h"

class TcpLine : public Line {
public:
    TcpLine(const PortSettings& settings, int silenceFloorMs, int connectTimeoutMs);

    bool open(QString* error, QString* warning) override;
    void close() override;
    bool isOpen() const override { return socket_.state() == QAbstractSocket::ConnectedState; }
    bool canReconnect() const override { return true; }
    bool reconnect(QString* error) override;
    QString describe() const override;

    // Splits "tcp://HOST:PORT"; false when it does not parse.
    static bool parseAddress(const QString& device, QString* host, quint16* port);

protected:
    Wait waitForBytes(qint64 waitUs) override;
    QByteArray readAvailable() override { return socket_.readAll(); }
    void fetchPending() override {
        if (socket_.state() == QAbstractSocket::ConnectedState) socket_.waitForReadyRead(0);
    }
    bool writeFrame(const QByteArray& frame) override;

private:
    bool connectNow(QString* error);
    void noteLost(const char* operation);

    int connectTimeoutMs_;
    QString host_;
    quint16 port_ = 0;
    QTcpSocket socket_;
};

#endif
