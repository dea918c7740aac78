// The line to the slaves and its Modbus RTU timing: the silence before a
// request, the end of a reply, the drain after a damaged one and the
// turnaround delay after a broadcast. Line holds these rules once; a
// transport below it moves the bytes: SerialLine a serial port, TcpLine a
// TCP connection to a serial device server that passes the same RTU frames
// through (`tcp://HOST:PORT`).
//
// A reply ends when it is complete by its own count (the byte count of a
// read reply, the fixed size of a write echo or an exception reply; the
// expected length where the reply carries no count) and the line has then
// stayed quiet for the frame gap; bytes that follow at once make it
// garbled. Silence alone never cuts a reply while the response timeout plus
// the reply's own time on the line lasts, nor while bytes keep coming closer
// together than the silence floor. Only a reply of unknown length ends on
// silence, and then on no less than the floor: USB adapters deliver bytes in
// bursts up to their latency timer apart.
#ifndef RTUHOST_LINE_H
#define RTUHOST_LINE_H

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSet>
#include <csignal>
#include <memory>

#include "tagfile.h"

class Line {
public:
    // Complete: the reply is complete by its count and the line quiet after
    // it. Exception: an exception reply, likewise. Garbled: bytes followed a
    // complete reply at once. Silence: a reply of unknown length ended on
    // silence. Cut: part of a reply, then silence past its time. Timeout:
    // nothing at all. Lost: the connection dropped (a transport that can
    // connect again). Error: the line failed for good.
    enum class End {
        Complete,
        Exception,
        Garbled,
        Silence,
        Cut,
        Timeout,
        Interrupted,
        Lost,
        Error
    };
    struct Reply {
        QByteArray bytes;  // the reply, at most its own length
        QByteArray extra;  // bytes that came with it beyond that
        End end = End::Timeout;
        double waitedMs = 0;      // from handing the request over to the end of the reply
        double firstByteMs = -1;  // from the end of the request to the first byte, -1: none
        // Replies of earlier requests that the line told apart and discarded
        // (Modbus TCP: by their transaction), and their bytes.
        int late = 0;
        QByteArray lateBytes;
    };

    static constexpr int kDefaultSilenceFloorMs = 60;

    virtual ~Line() = default;

    // warning: set when a pseudo-terminal refused the line settings.
    virtual bool open(QString* error, QString* warning) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // A transport that may drop and come back (TCP): reconnect() after End::Lost.
    virtual bool canReconnect() const { return false; }
    virtual bool reconnect(QString* error) {
        *error = QStringLiteral("this line cannot reconnect");
        return false;
    }
    // "serial /dev/ttyUSB0" or "tcp 10.0.0.5:4001", for the trace.
    virtual QString describe() const = 0;
    // The frames name the request they answer (Modbus TCP): the line itself
    // tells late replies apart, so no guard time follows a timeout, and the
    // station and function sit behind the frame's header.
    virtual bool framesNameRequests() const { return false; }

    // Stops waits early when *flag becomes nonzero.
    void setInterruptFlag(const volatile std::sig_atomic_t* flag) { interrupt_ = flag; }
    bool interrupted() const { return interrupt_ != nullptr && *interrupt_ != 0; }
    // After a failed send or an End::Error / End::Lost: what failed, for the user.
    QString lastError() const { return lastError_; }
    // The last send or wait found the connection gone (TCP).
    bool lost() const { return lost_; }

    // Pulls whatever the line holds (from the system as well as the port's
    // buffer), then waits until the line has been quiet for 3.5 character
    // times (a paced line only), for at most maxMs; *busy (if given) tells
    // that it never went quiet. Returns what it read (stray bytes, discarded).
    QByteArray settle(int maxMs = 1000, bool* busy = nullptr);
    // Reads and discards until the line has been quiet for the silence floor
    // (at most about a second of continuous noise); returns what it read.
    QByteArray drain();
    // Waits ms milliseconds, collecting (and returning) whatever arrives;
    // firstAfterSendMs: when the first of it came, counted from the end of
    // the last request (-1: nothing came).
    QByteArray pause(int ms, double* firstAfterSendMs = nullptr);
    bool send(const QByteArray& frame);
    // Bytes that were there as soon as the last request had been handed
    // over: nothing can answer that fast, so they are no reply to it.
    QByteArray strayAtSend() const { return strayAtSend_; }
    // expectedLength -1: any length, the reply ends on silence.
    // station and function (-1: any) tell an exception reply and the
    // reply's own count. timeoutMs: the wait for the first byte. quietMs:
    // the silence a complete reply must be followed by, if longer than the
    // frame gap.
    virtual Reply receive(int expectedLength, int station, int function, int timeoutMs,
                          int quietMs = 0);

    double characterUs() const { return charUs_; }
    double frameGapUs() const { return gapUs_; }
    int silenceFloorMs() const { return silenceFloorMs_; }
    const PortSettings& settings() const { return settings_; }

protected:
    // paced: the host keeps the 3.5 character silence before each request
    // itself (a serial line; a device server paces its own line).
    Line(const PortSettings& settings, int silenceFloorMs, bool paced);

    enum class Wait { Ready, Quiet, Interrupted, Lost, Error };
    // The transport: wait up to waitUs for bytes, take what is there, hand
    // a frame over (true once it has left, or is on its way).
    virtual Wait waitForBytes(qint64 waitUs) = 0;
    virtual QByteArray readAvailable() = 0;
    // Moves what the system holds into the buffer readAvailable() takes
    // from, without waiting.
    virtual void fetchPending() {}
    virtual bool writeFrame(const QByteArray& frame) = 0;
    // Lets the rest of a reply whose length is known gather for waitUs
    // without waking for every byte; may return as soon as bytes are there.
    virtual Wait gatherFor(qint64 waitUs) { return waitForBytes(waitUs); }

    qint64 nowUs() const { return clock_.nsecsElapsed() / 1000; }
    void startedAfresh() { lastActivityUs_ = nowUs(); }
    void setLost(const QString& text) {
        lost_ = true;
        lastError_ = text;
    }
    void clearLost() { lost_ = false; }

    PortSettings settings_;
    QString lastError_;

private:
    QByteArray readAll(qint64* lastByteUs);
    // After a complete reply: true when the line stays quiet for the frame
    // gap after lastByteUs, else the bytes that came are added to `extra`.
    bool quietAfter(qint64 lastByteUs, qint64 quietUs, QByteArray* extra, Wait* failed);

    static constexpr int kExceptionLength = 5;  // station, function | 0x80, code, CRC
    static constexpr int kRefusedKept = 1024;

    int silenceFloorMs_;
    bool paced_;
    QElapsedTimer clock_;
    qint64 lastActivityUs_ = 0;  // end of the last byte sent or received
    qint64 sentUs_ = 0;          // when the last request was handed over
    qint64 requestEndUs_ = 0;    // when its last bit left (the serial time counted)
    double charUs_ = 0;
    double gapUs_ = 0;  // 3.5 character times, 1750 us above 19200 baud
    bool lost_ = false;
    QByteArray strayAtSend_;
    // Requests (station, function, first four data bytes) whose last answer
    // was an exception: their next reply may be one again.
    QSet<quint64> refused_;
    quint64 requestKey_ = 0;
    const volatile std::sig_atomic_t* interrupt_ = nullptr;
};

// "tcp://HOST:PORT" names a serial device server, "modbus-tcp://HOST[:PORT]"
// a Modbus TCP server or gateway (port 502 by default); anything else a
// serial device.
bool isTcpDevice(const QString& device);
bool isModbusTcpDevice(const QString& device);

// The line for settings.device. connectTimeoutMs: how long a TCP connect may take.
std::unique_ptr<Line> makeLine(const PortSettings& settings, int silenceFloorMs,
                               int connectTimeoutMs);

#endif
