// Fault injection of rtusim: lost, damaged, late and refused replies and
// silent periods, decided by a seeded generator so a test run repeats itself.
#ifndef RTUSIM_FAULTS_H
#define RTUSIM_FAULTS_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <chrono>
#include <cstdint>
#include <random>

namespace rtusim {

using Clock = std::chrono::steady_clock;

struct FaultSettings {
    double dropRate = 0.0;     // replies computed but never sent
    double corruptRate = 0.0;  // replies with one byte inverted (CRC fails)
    double delayRate = 0.0;    // replies held back by delayMs
    int delayMs = 0;
    double exceptionRate = 0.0;  // requests refused with exceptionCode
    int exceptionCode = 4;       // slave device failure
    int64_t silentAfter = -1;    // answer this many requests, then go silent
    int silentForMs = 0;         // length of a silent period (0 with silentAfter: for good)
    int silentEveryMs = 0;       // period of repeated silent windows
    uint64_t seed = 1;
};

// What happened on the line, printed at exit and included in the dump.
struct Counters {
    uint64_t requests = 0;    // good frames for a configured station
    uint64_t replies = 0;     // replies put on the line
    uint64_t broadcasts = 0;  // good frames for station 0
    uint64_t ignored = 0;     // good frames for a station that is not configured
    uint64_t badFrames = 0;   // bytes dropped: wrong CRC, checksum, length or a fragment
    uint64_t silenced = 0;    // requests not served during a silent period
    uint64_t exceptions = 0;  // injected exception replies (rate or station setting)
    uint64_t dropped = 0;
    uint64_t corrupted = 0;
    uint64_t delayed = 0;

    QString summary() const;
    QJsonObject toJson() const;
};

class FaultInjector {
public:
    explicit FaultInjector(const FaultSettings& settings);

    const FaultSettings& settings() const { return settings_; }

    // Whether a request arriving now goes unanswered. handledRequests is the
    // number of requests served so far (for silentAfter).
    bool isSilent(Clock::time_point now, uint64_t handledRequests);

    bool injectException() { return hit(settings_.exceptionRate); }
    bool dropReply() { return hit(settings_.dropRate); }
    bool delayReply() { return hit(settings_.delayRate); }
    // Inverts one byte of the reply when the corrupt rate hits.
    bool corruptReply(QByteArray& reply);

private:
    bool hit(double rate);

    FaultSettings settings_;
    std::mt19937_64 rng_;
    Clock::time_point start_;
    bool afterSilenceStarted_ = false;
    Clock::time_point afterSilenceStart_;
};

}  // namespace rtusim

#endif
