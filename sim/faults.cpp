#include "faults.h"

namespace rtusim {

QString Counters::summary() const {
    return QStringLiteral(
               "requests %1, replies %2, broadcasts %3, ignored %4, bad frames %5, "
               "silenced %6, exceptions %7, dropped %8, corrupted %9, delayed %10")
        .arg(requests)
        .arg(replies)
        .arg(broadcasts)
        .arg(ignored)
        .arg(badFrames)
        .arg(silenced)
        .arg(exceptions)
        .arg(dropped)
        .arg(corrupted)
        .arg(delayed);
}

QJsonObject Counters::toJson() const {
    return QJsonObject{
        {QStringLiteral("requests"), double(requests)},
        {QStringLiteral("replies"), double(replies)},
        {QStringLiteral("broadcasts"), double(broadcasts)},
        {QStringLiteral("ignored"), double(ignored)},
        {QStringLiteral("badFrames"), double(badFrames)},
        {QStringLiteral("silenced"), double(silenced)},
        {QStringLiteral("exceptions"), double(exceptions)},
        {QStringLiteral("dropped"), double(dropped)},
        {QStringLiteral("corrupted"), double(corrupted)},
        {QStringLiteral("delayed"), double(delayed)},
    };
}

FaultInjector::FaultInjector(const FaultSettings& settings)
    : settings_(settings), rng_(settings.seed), start_(Clock::now()) {}

bool FaultInjector::isSilent(Clock::time_point now, uint64_t handledRequests) {
    using std::chrono::milliseconds;
    const auto silentFor = milliseconds(settings_.silentForMs);

    if (settings_.silentAfter >= 0) {
        if (!afterSilenceStarted_ && handledRequests >= uint64_t(settings_.silentAfter)) {
            afterSilenceStarted_ = true;
            afterSilenceStart_ = now;
        }
        if (afterSilenceStarted_ &&
            (settings_.silentForMs == 0 || now - afterSilenceStart_ < silentFor))
            return true;
    }
    const auto sinceStart = std::chrono::duration_cast<milliseconds>(now - start_);
    if (settings_.silentEveryMs > 0) {
        // Windows [k*P, k*P + T) for k >= 1: the slave starts out answering.
        const auto period = milliseconds(settings_.silentEveryMs);
        return sinceStart >= period && sinceStart % period < silentFor;
    }
    // A silent period on its own starts with the program: a slave that comes up late.
    return settings_.silentAfter < 0 && sinceStart < silentFor;
}

bool FaultInjector::corruptReply(QByteArray& reply) {
    if (reply.isEmpty() || !hit(settings_.corruptRate)) return false;
    // Any change of a single byte breaks a CRC-16.
    const int position = int(rng_() % uint64_t(reply.size()));
    reply[position] = char(~uint8_t(reply[position]));
    return true;
}

bool FaultInjector::hit(double rate) {
    if (rate <= 0.0) return false;  // leaves the sequence alone for unused faults
    // 53 random bits as a double in [0, 1), the same on every platform.
    const double roll = double(rng_() >> 11) * 0x1.0p-53;
    return roll < rate;
}

}  // namespace rtusim
