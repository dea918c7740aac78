#include "tcpline.h"

#include <QtCore/QElapsedTimer>
#include <algorithm>

TcpLine::TcpLine(const PortSettings& settings, int silenceFloorMs, int connectTimeoutMs)
    : Line(settings, silenceFloorMs, false), connectTimeoutMs_(std::max(1, connectTimeoutMs)) {
    parseAddress(settings.device, &host_, &port_);
}

bool TcpLine::parseAddress(const QString& device, QString* host, quint16* port) {
    const bool modbusTcp = isModbusTcpDevice(device);
    if (!isTcpDevice(device) && !modbusTcp) return false;
    QString rest = device.mid(device.indexOf(QLatin1String("://")) + 3);
    // A Modbus TCP server listens on 502 unless told otherwise.
    if (modbusTcp && (rest.endsWith(QLatin1Char(']')) || !rest.contains(QLatin1Char(':')) ||
                      (!rest.startsWith(QLatin1Char('[')) && rest.count(QLatin1Char(':')) > 1)))
        rest += QStringLiteral(":502");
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

bool TcpLine::connectNow(QString* error) {
    if (port_ == 0) {
        *error =
            QStringLiteral("cannot open %1: expected tcp://HOST:PORT or modbus-tcp://HOST[:PORT]")
                .arg(settings_.device);
        return false;
    }
    socket_.abort();
    socket_.connectToHost(host_, port_);
    QElapsedTimer t;
    t.start();
    // In slices, so that Ctrl-C ends a long connect.
    while (socket_.state() != QAbstractSocket::ConnectedState) {
        if (interrupted()) {
            *error = QStringLiteral("connecting to %1 was interrupted").arg(describe());
            socket_.abort();
            return false;
        }
        const int left = int(connectTimeoutMs_ - t.elapsed());
        if (left <= 0 || socket_.state() == QAbstractSocket::UnconnectedState) break;
        socket_.waitForConnected(std::min(left, 50));
    }
    if (socket_.state() != QAbstractSocket::ConnectedState) {
        const bool timedOut = socket_.state() != QAbstractSocket::UnconnectedState;
        *error =
            QStringLiteral("cannot connect to %1: %2")
                .arg(settings_.device,
                     timedOut ? QStringLiteral("no connection within %1 ms").arg(connectTimeoutMs_)
                              : socket_.errorString());
        socket_.abort();
        return false;
    }
    // One frame, one segment: no waiting for more bytes to fill it.
    socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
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
    socket_.abort();
}

void TcpLine::noteLost(const char* operation) {
    setLost(QStringLiteral("%1 %2 failed: %3 (the connection dropped)")
                .arg(QLatin1String(operation), settings_.device, socket_.errorString()));
    socket_.abort();
}

Line::Wait TcpLine::waitForBytes(qint64 waitUs) {
    if (interrupted()) return Wait::Interrupted;
    if (socket_.bytesAvailable() > 0) return Wait::Ready;
    if (socket_.state() != QAbstractSocket::ConnectedState) {
        noteLost("reading from");
        return Wait::Lost;
    }
    const int waitMs = int(std::max<qint64>(1, std::min<qint64>((waitUs + 999) / 1000, 50)));
    if (socket_.waitForReadyRead(waitMs)) return Wait::Ready;
    if (interrupted()) return Wait::Interrupted;
    if (socket_.bytesAvailable() > 0) return Wait::Ready;
    if (socket_.state() != QAbstractSocket::ConnectedState ||
        socket_.error() == QAbstractSocket::RemoteHostClosedError) {
        noteLost("reading from");
        return Wait::Lost;
    }
    return Wait::Quiet;
}

bool TcpLine::writeFrame(const QByteArray& frame) {
    if (socket_.state() != QAbstractSocket::ConnectedState) {
        noteLost("writing to");
        return false;
    }
    if (socket_.write(frame) != frame.size()) {
        noteLost("writing to");
        return false;
    }
    QElapsedTimer t;
    t.start();
    while (socket_.bytesToWrite() > 0) {
        if (interrupted()) return false;
        if (!socket_.waitForBytesWritten(50)) {
            if (interrupted()) return false;
            if (socket_.state() != QAbstractSocket::ConnectedState) {
                noteLost("writing to");
                return false;
            }
            if (t.elapsed() > 1000) {
                noteLost("writing to");
                return false;
            }
        }
    }
    return true;
}
