// The sizing of a long deletion's steps: shrink in proportion when a step
// held the database too long, grow by half when it took under half the
// target, and stay within the limits.
#include "persistence/StepPacer.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

using Micros = CStepPacer::Micros;

constexpr CStepPacer::Limits kLimits{10, 1000, Micros(4000)};

TEST(StepPacerTest, TheNextStepFollowsHowLongTheLastOneHeldTheDatabase) {
  const struct {
    const char* what;
    int rows;
    int64_t heldUs;
    int next;
  } cases[] = {
      {"twice the target: half the rows", 100, 8000, 50},
      {"ten times the target: a tenth", 500, 40000, 50},
      {"far over the target: no fewer than the least", 100, 400000, 10},
      {"within the target: unchanged", 100, 3000, 100},
      {"at the target: unchanged", 100, 4000, 100},
      {"just over half the target: unchanged", 100, 2001, 100},
      {"under half the target: half as many again", 100, 1000, 151},
      {"no time at all: half as many again", 100, 0, 151},
      {"quick near the top: no more than the most", 900, 100, 1000},
  };
  for (const auto& c : cases) {
    CStepPacer pacer(kLimits, c.rows);
    pacer.Record(Micros(c.heldUs));
    EXPECT_EQ(pacer.Rows(), c.next) << c.what;
  }
}

TEST(StepPacerTest, TheFirstStepStaysWithinTheLimits) {
  const struct {
    int first, rows;
  } cases[] = {{0, 10}, {-5, 10}, {10, 10}, {500, 500}, {1000, 1000}, {5000, 1000}};
  for (const auto& c : cases) EXPECT_EQ(CStepPacer(kLimits, c.first).Rows(), c.rows) << c.first;
}

// A machine that slows down (a compile starts, the cache goes cold) makes
// every row dearer: the steps follow it down to the target and back up.
TEST(StepPacerTest, StepsSettleAtTheTargetAsTheCostOfARowChanges) {
  CStepPacer pacer(kLimits, 1000);
  auto run = [&pacer](int64_t usPerRow, int steps) {
    for (int i = 0; i < steps; ++i) pacer.Record(Micros(usPerRow * pacer.Rows()));
  };
  run(40, 20);  // 40 us a row: 100 rows fill the target
  EXPECT_LE(pacer.Rows() * 40, 4000);
  EXPECT_GE(pacer.Rows() * 40, 2000);
  run(2, 20);  // 2 us a row: the most rows are well within it
  EXPECT_EQ(pacer.Rows(), 1000);
}

}  // namespace
}  // namespace quorvex
