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

// Bytes that read as a Modbus TCP frame: a header with protocol identifier 0
// and a length that counts exactly the bytes after it, and no good RTU check
// sum. What a Modbus TCP device answers when RTU frames reach it over TCP.
bool looksLikeModbusTcp(const QByteArray& bytes);

enum class ReplyState { NeedMore, Complete, Exception };

// The length a reply gives itself once its head is in: 5 + byte count for a
// read (functions 1 to 4) or a report server id (17), 8 for the echo of a
// write (5, 6, 15, 16), the objects' own lengths for a read device
// identification (43 / 14), else expectedLength; 0 while it cannot be told
// yet (or is not known at all).
// A reply of another station or function is taken at expectedLength.
int ownReplyLength(const QByteArray& bytes, int expectedLength, int station, int function);

// Judges the bytes received so far. A reply is complete at its own length
// (above), an exception reply at its 5 bytes; *length (if given) is then
// that length. With no length known (expectedLength -1 and no count) only an
// exception reply is recognised, everything else ends on silence.
ReplyState replyState(const QByteArray& bytes, int expectedLength, int station, int function,
                      int* length = nullptr);

// The length of the frame at `at` when it is a whole reply with a good CRC
// (an exception, a read or report-id reply by its count, a write echo), else 0.
int replyFrameAt(const QByteArray& bytes, int at);

#endif
