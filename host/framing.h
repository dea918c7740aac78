// What the host itself reads from reply bytes: whether a reply is complete,
// whether it is an exception reply and which one. The driver judges replies;
// the host only needs to know when a reply has ended and what to call it.
#ifndef RTUHOST_FRAMING_H
#define RTUHOST_FRAMING_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <cstdint>

uint16_t modbusCrc(const QByteArray& bytes, int count);

// A Modbus exception reply: exactly 5 bytes from `station`, the request's
// function with its top bit set, the exception code and a good CRC.
// function -1: any function (framings whose requests carry no function code).
bool isExceptionReply(const QByteArray& bytes, int station, int function);
// The exception code of such a reply, 0 when the bytes are not one.
int exceptionCodeOf(const QByteArray& bytes, int station, int function);
QString exceptionName(int code);
// "exception 2 (illegal data address)"
QString exceptionText(int code);

enum class ReplyState { NeedMore, Complete, Exception };

// Judges the bytes received so far. expectedLength > 0: complete at that
// many bytes; an exception reply ends at its 5 bytes. expectedLength -1:
// only an exception reply is recognised, everything else ends on silence.
ReplyState replyState(const QByteArray& bytes, int expectedLength, int station, int function);

#endif
