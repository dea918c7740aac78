// The line on a serial port (or a pseudo-terminal standing in for one).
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

protected:
    Wait waitForBytes(qint64 waitUs) override;
    QByteArray readAvailable() override { return port_.readAll(); }
    bool writeFrame(const QByteArray& frame) override;

private:
    void setError(const char* operation);

    QSerialPort port_;
};

#endif
