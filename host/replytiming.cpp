/*
 * Adapts the wait for each station to the replies it gives. replied() and late() update a state
 * kept per station, and timeoutMs() and guardMs() derive their answers from it. A station without
 * a state gets the configured timeout, and asking about it creates no entry.
 */
#include "replytiming.h"

#include <algorithm>
#include <cmath>

ReplyTiming::ReplyTiming(int baseMs, int ceilingMs, int guardMs)
    : baseMs_(std::max(1, baseMs)), ceilingMs_(std::max(baseMs_, ceilingMs)), guardMs_(guardMs) {}

int ReplyTiming::timeoutMs(int station) const {
    auto it = stations_.find(station);
    return it == stations_.end() ? baseMs_ : std::max(baseMs_, it->timeoutMs);
}

ReplyTiming::State& ReplyTiming::state(int station) {
    auto it = stations_.find(station);
    if (it == stations_.end()) {
        it = stations_.insert(station, State());
        it->timeoutMs = baseMs_;
    }
    return *it;
}

int ReplyTiming::guardMs(int station) const {
    if (guardMs_ >= 0) return guardMs_;
    auto it = stations_.find(station);
    const double need = it == stations_.end() ? 0 : it->needMs;
    // With a base of 100, a ceiling of 300 and a first byte at 400 ms, the timeout stops at 300
    // and the guard is 500 - 300 = 200.
    const int beyond = int(std::ceil(need * 1.25)) - timeoutMs(station);
    return std::min(ceilingMs_, std::max(baseMs_, beyond));
}

void ReplyTiming::replied(int station, double firstByteMs) {
    State& s = state(station);
    s.needMs = std::max(s.needMs, firstByteMs);
    // A reply slower than the configured timeout, even within a raised one, breaks the run, since
    // a halved timeout might miss the next.
    if (firstByteMs > baseMs_) {
        s.prompt = 0;
        return;
    }
    if (++s.prompt < kPromptRun || s.timeoutMs <= baseMs_) return;
    s.prompt = 0;
    s.timeoutMs = std::max(baseMs_, s.timeoutMs / 2);
    // What was needed then is forgotten with it.
    s.needMs = std::min(s.needMs, double(s.timeoutMs) / 1.25);
    ++lowers_;
}

void ReplyTiming::late(int station, double firstByteMs) {
    State& s = state(station);
    s.prompt = 0;
    s.needMs = std::max(s.needMs, firstByteMs);
    const int wanted = std::min(ceilingMs_, int(std::ceil(firstByteMs * 1.25)));
    if (wanted > s.timeoutMs) {
        s.timeoutMs = wanted;
        ++raises_;
    }
}

QMap<int, int> ReplyTiming::raised() const {
    QMap<int, int> out;
    for (auto it = stations_.begin(); it != stations_.end(); ++it) {
        if (it->timeoutMs > baseMs_) out.insert(it.key(), it->timeoutMs);
    }
    return out;
}
