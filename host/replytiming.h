// How long rtuhost waits for each station: its response timeout, raised for
// a station that has been seen to answer late, and the guard time after a
// timeout, in which whatever still arrives is a late reply and is discarded.
//
// Timeout: a late reply (its first byte after the timeout, caught in the
// guard) raises the station's timeout to 1.25 times the lateness seen, up to
// the ceiling; so does a late frame found while checking that a station is
// in step, counted from the request it answers. A reply whose first byte comes
// within the configured timeout is prompt; after kPromptRun prompt replies in a row a raised
// timeout halves, never below the configured one.
//
// Guard, unless set: what the station has been seen to need beyond its
// present timeout (1.25 times the latest first byte seen, less the timeout),
// and no less than the configured timeout, so that a reply up to twice the
// timeout late is caught even from a station never seen late; at most the
// ceiling.
#ifndef RTUHOST_REPLYTIMING_H
#define RTUHOST_REPLYTIMING_H

#include <QtCore/QMap>
#include <QtCore/QString>

class ReplyTiming {
public:
    static constexpr int kPromptRun = 16;

    // baseMs: the configured response timeout; ceilingMs: the most a
    // station's timeout is raised to; guardMs -1: by what the station needs.
    ReplyTiming(int baseMs, int ceilingMs, int guardMs);

    int timeoutMs(int station) const;
    int guardMs(int station) const;
    int baseMs() const { return baseMs_; }
    int ceilingMs() const { return ceilingMs_; }

    // A reply whose first byte came firstByteMs after the request's end,
    // within the timeout.
    void replied(int station, double firstByteMs);
    // A late reply, caught in the guard after a timeout.
    void late(int station, double firstByteMs);

    // Stations whose timeout is raised now, with that timeout.
    QMap<int, int> raised() const;
    qint64 raises() const { return raises_; }
    qint64 lowers() const { return lowers_; }

private:
    struct State {
        int timeoutMs = 0;
        double needMs = 0;  // the latest first byte seen
        int prompt = 0;     // prompt replies in a row
    };
    State& state(int station);
    int baseMs_;
    int ceilingMs_;
    int guardMs_;
    QMap<int, State> stations_;
    qint64 raises_ = 0;
    qint64 lowers_ = 0;
};

#endif
