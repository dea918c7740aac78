// What --trace shows of the exchange loop: each request in words, and the
// lines for what went out on the line and what came back.
#ifndef RTUHOST_TRACING_H
#define RTUHOST_TRACING_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "line.h"
#include "rtumaster.h"

// Which of the driver's lists a request came from, as the host sees it.
enum class FrameClass { Cyclic, OneShot, Write };
FrameClass classify(const PlcVar& v);
const char* className(FrameClass c);

// "cyclic holding st1 regs 100-109 (again)": the request in words.
QString requestText(const PlcVar& v, FrameClass cls, bool fresh);

// The trace lines of one exchange, without the time stamp.
QString drainedTrace(const QByteArray& drained, int silenceFloorMs);
QString strayTrace(const QByteArray& stray);
// probe: the request probes offline `station`.
QString sentTrace(const QByteArray& request, const QString& what, int replyLength, bool probe,
                  int station);
QString broadcastNoiseTrace(const QByteArray& noise);
// why: "station 3 offline", "request backed off", "no connection".
QString skippedTrace(const QByteArray& request, const QString& what, const QString& why,
                     int result);
// note: the exception or the missing reply, empty when there is nothing to say.
QString replyTrace(const Line::Reply& reply, const QString& note, int result);
QString broadcastReplyTrace(int turnaroundMs, int result);

#endif
