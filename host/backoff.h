// Back-off from stations, or single requests, that stopped answering. A
// station whose request was given up with nothing received goes offline: its
// frames are then answered "nothing received" at once without touching the
// line, except for one probe request per back-off period. The period starts
// at initialMs, doubles with every probe that goes unanswered up to maxMs,
// and the first good reply ends the back-off. The same rules back off one
// request of a station that answers others; its key then names the request.
#ifndef RTUHOST_BACKOFF_H
#define RTUHOST_BACKOFF_H

#include <QtCore/QList>
#include <QtCore/QMap>

class StationBackoff {
public:
    // initialMs 0 turns the back-off off: every frame goes on the line.
    StationBackoff(int initialMs, int maxMs);

    enum class Decision { Send, Probe, Skip };
    // For a frame to `station`; `retry` is set when the frame goes out again
    // after a failed try. The retries of a probe are skipped.
    Decision decide(qint64 key, bool retry, qint64 nowMs);
    // A request to `station` was given up; `silent`: nothing was received.
    // Only a silent give-up takes a station offline; any failed probe
    // doubles the period.
    void gaveUp(qint64 key, bool silent, qint64 nowMs);
    // The station answered (a good reply or an exception reply).
    void answered(qint64 key);

    bool isOffline(qint64 key) const { return offline_.contains(key); }
    QList<int> offlineStations() const;
    QList<qint64> offlineKeys() const { return offline_.keys(); }
    qint64 nextProbeMs(qint64 key) const;  // -1 when online
    int periodMs(qint64 key) const;        // current period, 0 when online
    // The earliest probe of all offline stations, -1 when none is offline.
    qint64 earliestProbeMs() const;

private:
    struct State {
        int periodMs = 0;
        qint64 nextProbeMs = 0;
        bool probing = false;  // a probe of this station is on its way
    };
    int initialMs_;
    int maxMs_;
    QMap<qint64, State> offline_;
};

#endif
