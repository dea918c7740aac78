#include "backoff.h"

#include <gtest/gtest.h>

namespace {

using D = StationBackoff::Decision;

TEST(Backoff, OnlineStationsAlwaysSend) {
    StationBackoff b(1000, 30000);
    EXPECT_EQ(b.decide(3, false, 0), D::Send);
    EXPECT_EQ(b.decide(3, true, 0), D::Send);
    // A give-up with a reply (bad CRC, wrong length) is no reason to back off.
    b.gaveUp(3, false, 0);
    EXPECT_FALSE(b.isOffline(3));
    EXPECT_EQ(b.earliestProbeMs(), -1);
}

TEST(Backoff, PeriodDoublesUpToTheMaximumAndOneProbePerPeriod) {
    StationBackoff b(1000, 30000);
    qint64 now = 500;
    b.gaveUp(3, true, now);
    ASSERT_TRUE(b.isOffline(3));
    EXPECT_FALSE(b.isOffline(4));
    EXPECT_EQ(b.decide(4, false, now), D::Send);
    const int periods[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int period : periods) {
        EXPECT_EQ(b.periodMs(3), period);
        EXPECT_EQ(b.nextProbeMs(3), now + period);
        EXPECT_EQ(b.decide(3, false, now + period - 1), D::Skip);
        now += period;
        EXPECT_EQ(b.decide(3, false, now), D::Probe);
        // The probe's retries and other requests wait for its outcome.
        EXPECT_EQ(b.decide(3, true, now), D::Skip);
        EXPECT_EQ(b.decide(3, false, now + 100000), D::Skip);
        EXPECT_EQ(b.earliestProbeMs(), -1);
        b.gaveUp(3, true, now);
    }
}

TEST(Backoff, SkippedGiveUpsDoNotExtendAndAnAnswerEndsIt) {
    StationBackoff b(1000, 30000);
    b.gaveUp(7, true, 0);
    b.gaveUp(7, true, 10);  // a skipped request given up
    EXPECT_EQ(b.periodMs(7), 1000);
    EXPECT_EQ(b.nextProbeMs(7), 1000);
    EXPECT_EQ(b.decide(7, false, 1000), D::Probe);
    // A probe answered with garbage still failed: the period doubles.
    b.gaveUp(7, false, 1200);
    EXPECT_EQ(b.periodMs(7), 2000);
    EXPECT_EQ(b.decide(7, false, 3200), D::Probe);
    b.answered(7);
    EXPECT_FALSE(b.isOffline(7));
    EXPECT_EQ(b.decide(7, false, 3200), D::Send);
    b.gaveUp(7, true, 5000);
    EXPECT_EQ(b.periodMs(7), 1000);  // starts again from the first period
}

TEST(Backoff, SettablePeriodsAndOff) {
    StationBackoff b(250, 600);
    b.gaveUp(1, true, 0);
    EXPECT_EQ(b.decide(1, false, 250), D::Probe);
    b.gaveUp(1, true, 250);
    EXPECT_EQ(b.periodMs(1), 500);
    EXPECT_EQ(b.decide(1, false, 750), D::Probe);
    b.gaveUp(1, true, 750);
    EXPECT_EQ(b.periodMs(1), 600);
    EXPECT_EQ(b.offlineStations(), QList<int>{1});

    StationBackoff off(0, 30000);
    off.gaveUp(1, true, 0);
    EXPECT_FALSE(off.isOffline(1));
    EXPECT_EQ(off.decide(1, false, 0), D::Send);
}

}  // namespace
