#include "pending.h"

#include <QtCore/QRandomGenerator>
#include <algorithm>

bool PendingAnswers::sameShape(const Entry& e, int function, int length, bool exception) {
    if (e.function != function) return false;
    // An exception reply has one shape for every request of its function,
    // and a check's answer is told by its function alone.
    return exception || isCheck(e.function) || e.replyLength == length;
}

void PendingAnswers::expire(int station, qint64 nowMs) {
    auto it = waiting_.find(station);
    if (it == waiting_.end()) return;
    // Only checks expire: a request's lost answer costs a check, which
    // clears it; a check's lost answers would leave later checks counting
    // them off for good.
    for (int i = 0; i < it->size();) {
        if (isCheck(it->at(i).function) && nowMs - it->at(i).sentMs > expiryMs_) {
            // Long past any lateness: that check was never answered.
            checkUnanswered(station, it->at(i).function);
            it->removeAt(i);
        } else
            ++i;
    }
    if (it->isEmpty()) waiting_.erase(it);
}

void PendingAnswers::add(int station, const QByteArray& request, int function, int replyLength,
                         qint64 sentMs) {
    Entry e;
    e.request = request;
    e.function = function;
    e.replyLength = isCheck(function) ? -1 : replyLength;
    e.sentMs = sentMs;
    waiting_[station].append(e);
}

bool PendingAnswers::needsCheck(int station, const QByteArray& request, int function,
                                int replyLength, qint64 nowMs) {
    expire(station, nowMs);
    const auto it = waiting_.constFind(station);
    if (it == waiting_.constEnd()) return false;
    for (const Entry& e : *it) {
        if (sameShape(e, function, replyLength, false) && e.request != request) return true;
    }
    return false;
}

qint64 PendingAnswers::frameArrived(int station, int function, int length, qint64 nowMs,
                                    const QByteArray& frame) {
    expire(station, nowMs);
    auto it = waiting_.find(station);
    if (it == waiting_.end()) return -1;
    const bool exception = (function & 0x80) != 0;
    for (int i = 0; i < it->size(); ++i) {
        if (!sameShape(it->at(i), function & 0x7F, length, exception)) continue;
        // An echo answers only the check whose number it carries.
        if (it->at(i).function == kEchoFunction && !exception && it->at(i).request != frame)
            continue;
        const qint64 sent = it->at(i).sentMs;
        it->erase(it->begin(), it->begin() + i + 1);
        if (it->isEmpty()) waiting_.erase(it);
        return sent;
    }
    return -1;
}

void PendingAnswers::answered(int station, int function, int replyLength, bool exception,
                              qint64 sentMs) {
    auto it = waiting_.find(station);
    if (it == waiting_.end()) return;
    for (int i = 0; i < it->size(); ++i) {
        if (!sameShape(it->at(i), function, replyLength, exception)) continue;
        // The answer may be that request's: what came before it is done,
        // and one answer of this shape is still owed.
        it->erase(it->begin(), it->begin() + i);
        it->first().sentMs = sentMs;
        return;
    }
    waiting_.erase(it);
}

int PendingAnswers::checksWaiting(int station, int function) const {
    int n = 0;
    for (const Entry& e : waiting_.value(station)) n += e.function == function ? 1 : 0;
    return n;
}

int PendingAnswers::nextCheck(int station) const {
    const Checks c = checks_.value(station);
    if (!c.echoRefused && (c.echoed || c.echoUnanswered < kEchoTries)) return kEchoFunction;
    if (c.otherUnanswered >= kOtherTries) return kSilence;
    return checksWaiting(station, kCheckFunction) <= checksWaiting(station, kOtherCheckFunction)
               ? kCheckFunction
               : kOtherCheckFunction;
}

qint64 PendingAnswers::oldestSentMs(int station) const {
    const auto it = waiting_.constFind(station);
    return it == waiting_.constEnd() || it->isEmpty() ? -1 : it->first().sentMs;
}

void PendingAnswers::checkAnswered(int station, int function, bool exception) {
    Checks& c = checks_[station];
    if (function == kEchoFunction) {
        c.echoUnanswered = 0;
        c.echoRefused = c.echoRefused || exception;
        c.echoed = c.echoed || !exception;
    } else {
        c.otherUnanswered = 0;
    }
}

void PendingAnswers::checkUnanswered(int station, int function) {
    Checks& c = checks_[station];
    if (function == kEchoFunction)
        ++c.echoUnanswered;
    else
        ++c.otherUnanswered;
}

void PendingAnswers::noteLate(int station, qint64 ms) {
    Checks& c = checks_[station];
    c.longestLateMs = std::max(c.longestLateMs, ms);
}

quint16 PendingAnswers::nextEchoNumber(int station) {
    Checks& c = checks_[station];
    if (!c.numbered) c.echoNumber = quint16(QRandomGenerator::global()->generate());
    c.numbered = true;
    return ++c.echoNumber;
}
