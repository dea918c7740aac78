// The serial line and its Modbus RTU timing: the silence before a request,
// the end of a reply, the drain after a damaged one and the turnaround delay
// after a broadcast.
//
// A reply whose length the request tells ends when that many bytes are in
// (or the 5 of an exception reply); silence alone never cuts it while the
// response timeout plus the reply's own time on the line lasts, nor while
// bytes keep coming closer together than the silence floor. Only a reply of
// unknown length ends on silence, and then on no less than the floor: USB
// adapters deliver bytes in bursts up to their latency timer apart.
#ifndef RTUHOST_LINE_H
#define RTUHOST_LINE_H

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtSerialPort/QSerialPort>
#include <csignal>

#include "tagfile.h"

class Line {
public:
    // Complete: the expected length arrived. Exception: an exception reply.
    // Silence: a reply of unknown length ended on silence. Cut: part of a
    // reply, then silence past its time. Timeout: nothing at all.
    enum class End { Complete, Exception, Silence, Cut, Timeout, Interrupted, Error };
    struct Reply {
        QByteArray bytes;  // the reply, at most the expected length
        QByteArray extra;  // bytes that came with it beyond the expected length
        End end = End::Timeout;
        double waitedMs = 0;  // from handing the request to the port to the end of the reply
    };

    static constexpr int kDefaultSilenceFloorMs = 60;

    // silenceFloorMs: the least silence that ends a reply of unknown length,
    // cuts a late one and drains the line.
    Line(const PortSettings& settings, int silenceFloorMs);

    // warning: set when a pseudo-terminal refused the line settings.
    bool open(QString* error, QString* warning);
    void close();
    bool isOpen() const { return port_.isOpen(); }

    // Stops waits early when *flag becomes nonzero.
    void setInterruptFlag(const volatile std::sig_atomic_t* flag) { interrupt_ = flag; }
    bool interrupted() const { return interrupt_ != nullptr && *interrupt_ != 0; }
    // After a failed send or an End::Error: what failed, for the user.
    QString lastError() const { return lastError_; }

    // Waits until the line has been quiet for 3.5 character times; returns
    // whatever arrived meanwhile (stray bytes, discarded).
    QByteArray settle();
    // Reads and discards until the line has been quiet for the silence floor
    // (at most about a second of continuous noise); returns what it read.
    QByteArray drain();
    // Waits ms milliseconds, collecting (and returning) whatever arrives.
    QByteArray pause(int ms);
    bool send(const QByteArray& frame);
    // expectedLength -1: any length, the reply ends on silence.
    // station and function (-1: any) tell an exception reply.
    Reply receive(int expectedLength, int station, int function);

    double characterUs() const { return charUs_; }
    double frameGapUs() const { return gapUs_; }
    int silenceFloorMs() const { return silenceFloorMs_; }

private:
    enum class Wait { Ready, Quiet, Interrupted, Error };
    Wait waitForBytes(qint64 waitUs);
    QByteArray readAll(qint64* lastByteUs);
    qint64 nowUs() const { return clock_.nsecsElapsed() / 1000; }
    void setError(const char* operation);

    PortSettings settings_;
    int silenceFloorMs_;
    QSerialPort port_;
    QElapsedTimer clock_;
    qint64 lastActivityUs_ = 0;  // end of the last byte sent or received
    qint64 sentUs_ = 0;          // when the last request was handed to the port
    double charUs_ = 0;
    double gapUs_ = 0;  // 3.5 character times, 1750 us above 19200 baud
    QString lastError_;
    const volatile std::sig_atomic_t* interrupt_ = nullptr;
};

#endif
