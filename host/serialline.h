// The line on a serial port (or a pseudo-terminal standing in for one).
// QSerialPort opens the port and sets the line up; the bytes then move
// through its descriptor directly, so a wait is one poll with a timeout in
// microseconds and a read takes what the kernel holds without QIODevice's
// buffer in between.
#ifndef RTUHOST_SERIALLINE_H
#define RTUHOST_SERIALLINE_H

#include <QtSerialPort/QSerialPort>

#include "line.h"

class SerialLine : public Line {
public:
    SerialLine(const PortSettings& settings, int silenceFloorMs);

    bool open(QString* error, QString* warning) override;
    void close() override;
    bool isOpen() const override { return port_.isOpen(); }
    QString describe() const override;
    bool canReconnect() const override { return true; }
    bool reconnect(QString* error) override;

protected:
    Wait waitForBytes(qint64 waitUs) override;
    QByteArray readAvailable() override;
    Wait gatherFor(qint64 waitUs) override;
    bool writeFrame(const QByteArray& frame) override;

private:
    // True when the device went away: the line is lost, not failed.
    bool setSystemError(const char* operation, int error);

    QSerialPort port_;
    int fd_ = -1;
    int readError_ = 0;  // errno of a failed read, reported by the next wait
};

#endif
