/*
 * Keeps a map entry for a key only while that key is offline. A silent give-up inserts it,
 * decide() hands out one probe once its time has come, and the outcome comes back through
 * gaveUp(), which doubles the period, or answered(), which removes the entry.
 */
#include "backoff.h"

#include <algorithm>

StationBackoff::StationBackoff(int initialMs, int maxMs)
    : initialMs_(std::max(0, initialMs)), maxMs_(std::max(initialMs_, maxMs)) {}

StationBackoff::Decision StationBackoff::decide(qint64 key, bool retry, qint64 nowMs) {
    auto it = offline_.find(key);
    if (it == offline_.end()) return Decision::Send;
    if (retry || it->probing || nowMs < it->nextProbeMs) return Decision::Skip;
    // Stays set until gaveUp() or answered() is called for the key, so each probe's outcome has to
    // be reported, or decide() skips the key from then on.
    it->probing = true;
    return Decision::Probe;
}

void StationBackoff::gaveUp(qint64 key, bool silent, qint64 nowMs) {
    if (initialMs_ == 0) return;
    auto it = offline_.find(key);
    if (it == offline_.end()) {
        if (!silent) return;
        State s;
        s.periodMs = initialMs_;
        s.nextProbeMs = nowMs + initialMs_;
        offline_.insert(key, s);
        return;
    }
    // Give-ups of skipped requests change nothing; only a probe counts.
    if (!it->probing) return;
    it->probing = false;
    // Doubled in 64 bits, so a large period cannot overflow before the cap: 1000 with a maximum of
    // 5000 runs 1000, 2000, 4000, 5000.
    it->periodMs = int(std::min<qint64>(qint64(it->periodMs) * 2, maxMs_));
    it->nextProbeMs = nowMs + it->periodMs;
}

void StationBackoff::answered(qint64 key) {
    offline_.remove(key);
}

qint64 StationBackoff::nextProbeMs(qint64 key) const {
    auto it = offline_.find(key);
    return it == offline_.end() ? -1 : it->nextProbeMs;
}

int StationBackoff::periodMs(qint64 key) const {
    auto it = offline_.find(key);
    return it == offline_.end() ? 0 : it->periodMs;
}

qint64 StationBackoff::earliestProbeMs() const {
    qint64 best = -1;
    for (const State& s : offline_) {
        // A key whose probe is out has no next time yet, so -1 also comes back when all offline
        // keys are being probed.
        if (!s.probing && (best < 0 || s.nextProbeMs < best)) best = s.nextProbeMs;
    }
    return best;
}

QList<int> StationBackoff::offlineStations() const {
    QList<int> out;
    for (qint64 k : offline_.keys()) out.append(int(k));
    return out;
}
