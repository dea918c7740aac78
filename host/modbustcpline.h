// The line to a Modbus TCP server or gateway (`modbus-tcp://HOST[:PORT]`,
// port 502 by default): frames with an MBAP header (transaction, protocol,
// length, unit) and no CRC over one TCP connection. A reply ends when its
// header's length has arrived; no character gaps, pacing or guard time. A
// whole frame of another transaction than the request's is a late reply of
// an earlier request: it is discarded (counted in Reply::late) and the wait
// goes on, within the same response timeout. Bytes behind a reply stay for
// the next one. Connect timeouts, drops and reconnects are those of TcpLine.
#ifndef RTUHOST_MODBUSTCPLINE_H
#define RTUHOST_MODBUSTCPLINE_H

#include "tcpline.h"

class ModbusTcpLine : public TcpLine {
public:
    ModbusTcpLine(const PortSettings& settings, int silenceFloorMs, int connectTimeoutMs)
        : TcpLine(settings, silenceFloorMs, connectTimeoutMs) {}

    bool open(QString* error, QString* warning) override;
    bool reconnect(QString* error) override;
    QString describe() const override { return QStringLiteral("modbus-") + TcpLine::describe(); }
    bool framesNameRequests() const override { return true; }
    // expectedLength, station and function are not needed: the header says
    // how long a reply is and which request it answers.
    Reply receive(int expectedLength, int station, int function, int timeoutMs,
                  int quietMs = 0) override;

    // The whole frame at the start of `bytes`: its length (header included),
    // 0 while incomplete, -1 when the header is not one (protocol not 0, a
    // length below 2 or above 254).
    static int frameLength(const QByteArray& bytes);

protected:
    // What is buffered comes first: drains and the silence before a
    // request see it as the line's.
    QByteArray readAvailable() override;
    bool writeFrame(const QByteArray& frame) override;

private:
    QByteArray buffer_;       // received, not yet taken
    QByteArray transaction_;  // of the request in flight
    qint64 sentUs_ = 0;
};

#endif
