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
    // The line checks, whose answers (or refusals) no other request has.
    // First the diagnostics echo with a number of its own per check, so no
    // late answer of an earlier check passes for this one's. For a station
    // that refuses it or never answers it: report server id and read device
    // identification by turns (two, so that a check's lost answer does not
    // leave the next one to count it off). For a station that answers none
    // of them: silence (kSilence), the line quiet for the longest lateness.
    static constexpr int kEchoFunction = 8;
    static constexpr int kCheckFunction = 17;
    static constexpr int kOtherCheckFunction = 43;
    static constexpr int kSilence = 0;
    // Checks in a row left unanswered until they expired, after which a
    // station is taken not to answer the echo, and then neither of the
    // other two.
    static constexpr int kEchoTries = 3;
    static constexpr int kOtherTries = 4;
    static bool isCheck(int function) {
        return function == kEchoFunction || function == kCheckFunction ||
               function == kOtherCheckFunction;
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
    // its shape, which leaves with everything before it; an echo's answer is
    // the one check whose bytes it repeats (frame: the whole frame). Returns
    // when that request went out, -1: it answers nothing waiting.
    qint64 frameArrived(int station, int function, int length, qint64 nowMs,
                        const QByteArray& frame = QByteArray());
    // An answer taken for a request of this shape: without a waiting request
    // of its shape nothing before it is still to come.
    void answered(int station, int function, int replyLength, bool exception, qint64 sentMs);
    bool any(int station) const { return waiting_.contains(station); }
    int checksWaiting(int station, int function) const;
    // The check to send next (kSilence: none): the echo unless the station
    // refused it or left it unanswered kEchoTries times in a row; else the one
    // of the other two none of whose answers is still waited for, else the
    // one with fewer of them.
    int nextCheck(int station) const;
    // The number the next echo check of a station carries; the first drawn
    // at random, so that a host started again does not take the late echoes
    // of the one before for its own.
    quint16 nextEchoNumber(int station);
    // A check of this function answered (late too) or refused, or unanswered.
    void checkAnswered(int station, int function, bool exception);
    void checkUnanswered(int station, int function);
    // The latest answer of a request seen from a station, after its request.
    void noteLate(int station, qint64 ms);
    qint64 longestLateMs(int station) const { return checks_.value(station).longestLateMs; }
    qint64 oldestSentMs(int station) const;
    void clear(int station) { waiting_.remove(station); }

private:
    struct Entry {
        QByteArray request;
        int function = 0;
        int replyLength = 0;  // of a check: any
        qint64 sentMs = 0;
    };
    struct Checks {
        quint16 echoNumber = 0;
        bool numbered = false;
        bool echoRefused = false;
        bool echoed = false;      // once echoed, an unanswered echo is late, not refused
        int echoUnanswered = 0;   // in a row
        int otherUnanswered = 0;  // in a row
        qint64 longestLateMs = 0;
    };
    static bool sameShape(const Entry& e, int function, int length, bool exception);
    void expire(int station, qint64 nowMs);

    int expiryMs_;
    QMap<int, QList<Entry>> waiting_;
    QMap<int, Checks> checks_;
};

#endif
