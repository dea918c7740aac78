// The line on a serial port (or a pseudo-terminal standing in for one).
// The port is opened and set up with termios, as a lock file in the
// system's lock folder and exclusive use keep a second program off it; the
// bytes then move through the descriptor directly, so a wait is one poll
// with a timeout in microseconds and a read takes what the kernel holds.
#ifndef RTUHOST_SERIALLINE_H
#define RTUHOST_SERIALLINE_H

#include <termios.h>

#include <QtCore/QLockFile>
#include <memory>

#include "line.h"

class SerialLine : public Line {
public:
    SerialLine(const PortSettings& settings, int silenceFloorMs);
    ~SerialLine() override { close(); }

    bool open(QString* error, QString* warning) override;
    void close() override;
    bool isOpen() const override { return fd_ >= 0; }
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

    // The settings of the line; false with *error set when it refuses them.
    bool setUp(QString* error);

    std::unique_ptr<QLockFile> lock_;
    termios before_{};  // restored on close
    int fd_ = -1;
    int readError_ = 0;  // errno of a failed read, reported by the next wait
};

#endif
