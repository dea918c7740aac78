// The response timeout and guard time by station: raised for late replies up
// to the ceiling, lowered after a run of prompt ones; the guard by what the
// station has been seen to need.
#include "replytiming.h"

#include <gtest/gtest.h>

namespace {

TEST(ReplyTiming, AStationNeverSeenLateWaitsTheConfiguredTimes) {
    ReplyTiming t(100, 800, -1);
    EXPECT_EQ(t.timeoutMs(1), 100);
    EXPECT_EQ(t.guardMs(1), 100);
    t.replied(1, 40);
    EXPECT_EQ(t.timeoutMs(1), 100);
    EXPECT_EQ(t.guardMs(1), 100);
}

TEST(ReplyTiming, ALateReplyRaisesTheTimeoutUpToTheCeiling) {
    ReplyTiming t(100, 800, -1);
    t.late(2, 300);
    EXPECT_EQ(t.timeoutMs(2), 375);
    t.late(2, 200);  // never lowered by a late reply
    EXPECT_EQ(t.timeoutMs(2), 375);
    t.late(2, 1000);
    EXPECT_EQ(t.timeoutMs(2), 800);
    // The guard covers what the station was seen to need beyond the ceiling.
    EXPECT_EQ(t.guardMs(2), 450);
    EXPECT_EQ(t.raises(), 2);
    EXPECT_EQ(t.raised().value(2), 800);
    EXPECT_EQ(t.timeoutMs(1), 100);  // other stations keep theirs
}

TEST(ReplyTiming, ARunOfPromptRepliesHalvesARaisedTimeout) {
    ReplyTiming t(100, 800, -1);
    t.late(1, 500);
    ASSERT_EQ(t.timeoutMs(1), 625);
    for (int i = 0; i < ReplyTiming::kPromptRun - 1; ++i) t.replied(1, 10);
    EXPECT_EQ(t.timeoutMs(1), 625);
    t.replied(1, 150);  // slower than the configured timeout: the run starts again
    for (int i = 0; i < ReplyTiming::kPromptRun - 1; ++i) t.replied(1, 10);
    EXPECT_EQ(t.timeoutMs(1), 625);
    t.replied(1, 10);
    EXPECT_EQ(t.timeoutMs(1), 312);
    for (int i = 0; i < 2 * ReplyTiming::kPromptRun; ++i) t.replied(1, 10);
    EXPECT_EQ(t.timeoutMs(1), 100);
    EXPECT_TRUE(t.raised().isEmpty());
    EXPECT_EQ(t.lowers(), 3);
}

TEST(ReplyTiming, ASetGuardIsKept) {
    ReplyTiming t(200, 1600, 0);
    t.late(1, 900);
    EXPECT_EQ(t.guardMs(1), 0);
    ReplyTiming u(200, 1600, 350);
    EXPECT_EQ(u.guardMs(7), 350);
}

}  // namespace
