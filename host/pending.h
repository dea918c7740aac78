// What may still come from each station. Modbus RTU carries no transaction
// number, but a slave answers in order: a frame of some shape is the answer
// of the oldest request still waiting for one of that shape, and everything
// asked before that request has been answered or never will be. A request
// whose answer did not come in its time (timed out, cut, garbled, refused)
// waits here, and so does a line check that went unanswered; a check
// leaves after the expiry time too.
#ifndef RTUHOST_PENDING_H
#define RTUHOST_PENDING_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>

class PendingAnswers {
public:
    // The line checks: report server id, and read device identification,
    // whose answers (or refusals) no other request has. Two, so that a
    // check's lost answer does not leave the next one to count it off.
    static constexpr int kCheckFunction = 17;
    static constexpr int kOtherCheckFunction = 43;
    static bool isCheck(int function) {
        return function == kCheckFunction || function == kOtherCheckFunction;
    }

    explicit PendingAnswers(int expiryMs) : expiryMs_(expiryMs) {}

    // A request (its bytes, function and reply length) whose answer may still come.
    void add(int station, const QByteArray& request, int function, int replyLength, qint64 sentMs);
    // True when a request with this reply shape could take a waiting answer
    // of another request for its own (the same request asked again has the
    // same answer).
    bool needsCheck(int station, const QByteArray& request, int function, int replyLength,
                    qint64 nowMs);
    // A frame of this station: the answer of the oldest waiting request of
    // its shape, which leaves with everything before it. Returns when that
    // request went out, -1: it answers nothing waiting.
    qint64 frameArrived(int station, int function, int length, qint64 nowMs);
    // An answer taken for a request of this shape: without a waiting request
    // of its shape nothing before it is still to come.
    void answered(int station, int function, int replyLength, bool exception, qint64 sentMs);
    bool any(int station) const { return waiting_.contains(station); }
    int checksWaiting(int station, int function) const;
    // The check to send next: one none of whose answers is still waited for,
    // else the one with fewer of them.
    int nextCheck(int station) const;
    qint64 oldestSentMs(int station) const;
    void clear(int station) { waiting_.remove(station); }

private:
    struct Entry {
        QByteArray request;
        int function = 0;
        int replyLength = 0;  // of a check: any
        qint64 sentMs = 0;
    };
    static bool sameShape(const Entry& e, int function, int length, bool exception);
    void expire(int station, qint64 nowMs);

    int expiryMs_;
    QMap<int, QList<Entry>> waiting_;
};

#endif
