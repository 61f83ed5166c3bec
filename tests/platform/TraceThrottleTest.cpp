#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/TraceThrottle.h"

namespace quorvex {
namespace {

TEST(TraceThrottleTest, LetsOneLineThroughPerGap) {
  // Ticks of successive calls with a 1000 ms gap, and whether each may write.
  const struct {
    uint64_t tick;
    bool allowed;
  } calls[] = {
      {5000, true},   // the first line always
      {5000, false},  {5999, false},  // within the gap of the last line
      {6000, true},   // a whole gap later
      {6500, false},  {7999, true},   // the gap counts from the last line let through, not from the last call
      {0, false},     // a tick that went backwards never opens the gap early
      {1000000, true},
  };
  CTraceThrottle throttle(1000);
  for (const auto& c : calls) EXPECT_EQ(throttle.Allow(c.tick), c.allowed) << "tick " << c.tick;
}

TEST(TraceThrottleTest, TheFirstLineIsWrittenEvenAtTickZero) {
  CTraceThrottle throttle(1000);
  EXPECT_TRUE(throttle.Allow(0));
  EXPECT_FALSE(throttle.Allow(0));
  EXPECT_FALSE(throttle.Allow(999));
}

TEST(TraceThrottleTest, ThreadsRacingForOneSlotGetOneLine) {
  CTraceThrottle throttle(1000);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (throttle.Allow(42)) ++allowed;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(allowed.load(), 1);
}

TEST(TraceThrottleTest, TheLineLetThroughCountsTheLinesHeldBackSinceTheLastOne) {
  const struct {
    uint64_t tick;
    bool allowed;
    uint64_t leftOut;  // when allowed
  } calls[] = {
      {5000, true, 0},                                   // the first: nothing held back yet
      {5001, false, 0}, {5500, false, 0}, {5999, false, 0},
      {6000, true, 3},                                   // the three above
      {7000, true, 0},                                   // none since: the count started again
      {7001, false, 0},
      {9000, true, 1},
  };
  CCountingThrottle throttle(1000);
  for (const auto& c : calls) {
    uint64_t leftOut = 12345;
    EXPECT_EQ(throttle.Allow(c.tick, leftOut), c.allowed) << "tick " << c.tick;
    if (c.allowed) EXPECT_EQ(leftOut, c.leftOut) << "tick " << c.tick;
  }
}

}  // namespace
}  // namespace quorvex
