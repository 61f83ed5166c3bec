// The periodic worker's shell: steps run with the waits they ask for, and a
// stop ends the thread through a wake-up, whether the thread is waiting out
// a long period or running a step. No test measures time: a stop that slept
// out its hour would fail the patience below instead of passing slowly.
#include "platform/PeriodicWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Event.h"
#include "support/Wait.h"

namespace quorvex {
namespace {

constexpr int kHourMs = 3600 * 1000;

// Stops `worker` on a thread of its own; true when the stop returned within
// the patience (a stop that sleeps out the period does not).
bool StopsPromptly(CPeriodicWorker& worker) {
  CEvent stopped;
  std::thread stopper([&] {
    worker.Stop();
    stopped.Set();
  });
  const bool prompt = stopped.Wait(test::kPatienceMs) == CEvent::Signalled;
  stopper.join();  // after a failure this waits the period out; the test has failed already
  return prompt;
}

TEST(PeriodicWorkerTest, StopEndsTheThreadWhereverItIsAndNoStepFollows) {
  struct Case {
    const char* what;
    int firstWaitMs;
    int stepWaitMs;
    int stepsBeforeStop;  // steps awaited before stopping
  };
  const Case cases[] = {
      {"stopped in the first wait, before any step", kHourMs, kHourMs, 0},
      {"stopped in the wait after a step", 0, kHourMs, 1},
      {"stopped among steps that follow each other at once", 0, 0, 3},
      {"stopped among steps with short waits", 1, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> steps{0};
    CEvent enough;
    CPeriodicWorker worker({.name = "qv-test", .niceSteps = 0, .firstWaitMs = c.firstWaitMs}, [&] {
      if (++steps >= c.stepsBeforeStop) enough.Set();
      return c.stepWaitMs;
    });
    if (c.stepsBeforeStop > 0) {
      ASSERT_EQ(enough.Wait(test::kPatienceMs), CEvent::Signalled);
    }
    EXPECT_TRUE(StopsPromptly(worker));
    const int atStop = steps.load();
    if (c.stepWaitMs == kHourMs) {
      EXPECT_EQ(atStop, c.stepsBeforeStop);  // the wait was cut short, not slept out
    } else {
      EXPECT_GE(atStop, c.stepsBeforeStop);
    }
    worker.Stop();  // again: nothing happens
    EXPECT_EQ(steps.load(), atStop);
  }
}

TEST(PeriodicWorkerTest, AStepInProgressIsFinishedBeforeStopReturns) {
  CEvent inStep;
  CEvent release;
  std::atomic<int> finished{0};
  CPeriodicWorker worker({.name = "qv-test", .niceSteps = 0, .firstWaitMs = 0}, [&] {
    inStep.Set();
    release.Wait(test::kPatienceMs);
    ++finished;
    return kHourMs;
  });
  ASSERT_EQ(inStep.Wait(test::kPatienceMs), CEvent::Signalled);
  CEvent stopped;
  std::thread stopper([&] {
    worker.Stop();
    stopped.Set();
  });
  // Stop waits for the step, which waits for the release.
  EXPECT_FALSE(stopped.IsSet());
  release.Set();
  EXPECT_EQ(stopped.Wait(test::kPatienceMs), CEvent::Signalled);
  stopper.join();
  EXPECT_EQ(finished.load(), 1);
}

TEST(PeriodicWorkerTest, TheDestructorStopsAWorkerThatWaitsAnHour) {
  std::atomic<int> steps{0};
  CEvent destroyed;
  std::thread owner([&] {
    {
      CPeriodicWorker worker({.name = "qv-test", .niceSteps = 0, .firstWaitMs = kHourMs}, [&] {
        ++steps;
        return kHourMs;
      });
    }
    destroyed.Set();
  });
  EXPECT_EQ(destroyed.Wait(test::kPatienceMs), CEvent::Signalled);
  owner.join();
  EXPECT_EQ(steps.load(), 0);
}

}  // namespace
}  // namespace quorvex
