// The serial line and its Modbus RTU timing: the silence before a request,
// the end of a reply (expected length, exception reply, inter-frame silence
// or response timeout).
#ifndef RTUHOST_LINE_H
#define RTUHOST_LINE_H

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtSerialPort/QSerialPort>
#include <csignal>

#include "tagfile.h"

class Line {
public:
    enum class End { Complete, Exception, Silence, Timeout, Interrupted, Error };
    struct Reply {
        QByteArray bytes;
        End end = End::Timeout;
        double waitedMs = 0;  // from handing the request to the port to the end of the reply
    };

    // silenceFloorMs: the least silence that ends a reply; a pty has no baud
    // rate of its own, so the computed 3.5 character times are too short there.
    Line(const PortSettings& settings, int silenceFloorMs);

    // warning: set when a pseudo-terminal refused the line settings.
    bool open(QString* error, QString* warning);
    void close();
    bool isOpen() const { return port_.isOpen(); }
    QString reason() const;  // the port's last error, explained

    // Stops waits early when *flag becomes nonzero.
    void setInterruptFlag(const volatile std::sig_atomic_t* flag) { interrupt_ = flag; }

    // Waits until the line has been quiet for 3.5 character times; returns
    // whatever arrived meanwhile (stray bytes, discarded).
    QByteArray settle();
    bool send(const QByteArray& frame, QString* error);
    // expectedLength -1: any length, the reply ends on silence.
    // requestFunction: the request's function code, or -1 when the framing
    // has none (no exception replies are recognised then).
    Reply receive(int expectedLength, int requestFunction);

    double characterUs() const { return charUs_; }
    double frameGapUs() const { return gapUs_; }
    double replySilenceMs() const;

private:
    bool interrupted() const { return interrupt_ != nullptr && *interrupt_ != 0; }
    qint64 nowUs() const { return clock_.nsecsElapsed() / 1000; }

    PortSettings settings_;
    int silenceFloorMs_;
    QSerialPort port_;
    QElapsedTimer clock_;
    qint64 lastActivityUs_ = 0;  // end of the last byte sent or received
    qint64 sentUs_ = 0;          // when the last request was handed to the port
    double charUs_ = 0;
    double gapUs_ = 0;  // 3.5 character times, 1750 us above 19200 baud
    const volatile std::sig_atomic_t* interrupt_ = nullptr;
};

#endif
