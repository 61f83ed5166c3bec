// The hand-over between the receive thread and the frame thread: frames are
// handled in the order they were queued, the queue is bounded, one gateway
// cannot take all of it, a stop still handles what was queued, and the idle
// wait sees a queued frame.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "gateway/Gateway.h"
#include "runtime/FramePipeline.h"
#include "support/Wait.h"

namespace quorvex {
namespace {

using test::kPatienceMs;

// Frame `n` of `gateway` (only its address is used, as the queue's key).
PendingFrame Numbered(uint32_t n, const CGateway* gateway = nullptr) {
  PendingFrame frame;
  frame.rxTick = n;
  frame.gateway = const_cast<CGateway*>(gateway);
  return frame;
}

// A handler that records the frames and can be held, to let frames pile up.
class Recorder {
 public:
  void Handle(PendingFrame& frame) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Released.wait(lock, [this] { return !m_Held; });
    m_Seen.push_back(frame.rxTick);
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Held = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Held = false;
    m_Released.notify_all();
  }
  std::vector<uint64_t> Seen() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Seen;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Released;
  bool m_Held = false;
  std::vector<uint64_t> m_Seen;
};

TEST(FramePipelineTest, FramesAreHandledInOrderWithAGroupEndAfterEachTake) {
  Recorder recorder;
  std::atomic<int> groups{0};
  CFramePipeline pipeline([&](PendingFrame& f) { recorder.Handle(f); }, [&] { ++groups; });
  EXPECT_FALSE(pipeline.Push(Numbered(0))) << "no thread yet: nothing may be queued for no one";
  ASSERT_TRUE(pipeline.Start());
  recorder.Hold();
  constexpr uint32_t kFrames = 1000;
  for (uint32_t i = 1; i <= kFrames; ++i) ASSERT_TRUE(pipeline.Push(Numbered(i)));
  recorder.Release();
  ASSERT_TRUE(pipeline.WaitUntilIdle(kPatienceMs));
  const std::vector<uint64_t> seen = recorder.Seen();
  ASSERT_EQ(seen.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(seen[i], i + 1u);
  // At most kMaxBurst frames share one group commit.
  EXPECT_GE(groups.load(), static_cast<int>(kFrames / CFramePipeline::kMaxBurst));
  EXPECT_EQ(pipeline.Waiting(), 0u);
}

TEST(FramePipelineTest, AFrameIsAdmittedWhileItsGatewayHoldsNoMoreThanItsShare) {
  constexpr std::size_t kMax = CFramePipeline::kMaxWaiting, kOpen = CFramePipeline::kOpenToAll;
  const struct {
    const char* what;
    std::size_t total, own, senders;
    bool admitted;
  } cases[] = {
      {"an empty queue", 0, 0, 0, true},
      {"below the open places, whoever holds them", kOpen - 1, kOpen - 1, 1, true},
      {"a lone gateway at the open places", kOpen, kOpen, 1, false},
      {"a newcomer beside it", kOpen, 0, 1, true},
      {"a newcomer in the last place", kMax - 1, 0, 1, true},
      {"a full queue, even for a newcomer", kMax, 0, 3, false},
      {"a lone gateway beyond them", kOpen + 10, kOpen + 10, 1, false},
      {"below the average of two", kOpen + 100, kOpen / 2, 2, true},
      {"above the average of two", kOpen + 100, kOpen, 2, false},
      {"four at the average", kOpen + 4, (kOpen + 4) / 4, 4, true},
  };
  for (const auto& c : cases) EXPECT_EQ(AdmitFrame(c.total, c.own, c.senders), c.admitted) << c.what;
}

// A gateway that floods while the frame thread is held takes the open places
// and no more; the frames of other gateways still get in after it, and they
// share what is left.
TEST(FramePipelineTest, AFloodingGatewayLeavesPlacesForTheOthers) {
  Recorder recorder;
  CFramePipeline pipeline([&](PendingFrame& f) { recorder.Handle(f); }, [] {});
  ASSERT_TRUE(pipeline.Start());
  recorder.Hold();
  const CGateway flooder, device, third;
  ASSERT_TRUE(pipeline.Push(Numbered(0, &flooder)));
  ASSERT_TRUE(test::WaitUntil([&] { return pipeline.Waiting() == 0; }));
  std::size_t flooded = 0;
  while (pipeline.Push(Numbered(1, &flooder))) ++flooded;
  EXPECT_EQ(flooded, CFramePipeline::kOpenToAll);
  EXPECT_FALSE(pipeline.Push(Numbered(1, &flooder))) << "still alone: no more";
  // Two gateways that keep sending share the rest, and the flooder, above
  // the average, gets none of it.
  std::size_t heard[2] = {0, 0};
  for (bool admitted = true; admitted;) {
    admitted = false;
    for (int g : {0, 1}) {
      if (pipeline.Push(Numbered(2, g == 0 ? &device : &third))) admitted = ++heard[g] > 0;
      EXPECT_FALSE(pipeline.Push(Numbered(1, &flooder)));
    }
  }
  EXPECT_EQ(heard[0] + heard[1], CFramePipeline::kMaxWaiting - CFramePipeline::kOpenToAll);
  EXPECT_EQ(heard[0], heard[1]);
  recorder.Release();
  ASSERT_TRUE(pipeline.WaitUntilIdle(kPatienceMs));
  EXPECT_TRUE(pipeline.Push(Numbered(4, &flooder))) << "once handled, the places are free again";
}

TEST(FramePipelineTest, AFullQueueRefusesAndAStopStillHandlesWhatWaits) {
  Recorder recorder;
  CFramePipeline pipeline([&](PendingFrame& f) { recorder.Handle(f); }, [] {});
  ASSERT_TRUE(pipeline.Start());
  recorder.Hold();
  ASSERT_TRUE(pipeline.Push(Numbered(0)));
  // The thread may have taken the first frame already; fill what is left.
  ASSERT_TRUE(test::WaitUntil([&] { return pipeline.Waiting() == 0; }));
  // Four gateways fill it, each in turn, none beyond its share.
  const CGateway gateways[4];
  for (size_t i = 1; i <= CFramePipeline::kMaxWaiting; ++i) {
    ASSERT_TRUE(pipeline.Push(Numbered(i, &gateways[i % 4]))) << i;
  }
  EXPECT_FALSE(pipeline.Push(Numbered(999999, &gateways[0]))) << "beyond the bound";
  EXPECT_FALSE(pipeline.WaitUntilIdle(10));
  pipeline.Stop();
  EXPECT_FALSE(pipeline.Push(Numbered(999998))) << "stopping: nothing new";
  recorder.Release();
  ASSERT_TRUE(pipeline.WaitForThread(kPatienceMs));
  EXPECT_EQ(recorder.Seen().size(), CFramePipeline::kMaxWaiting + 1);
  EXPECT_FALSE(pipeline.Running());
  // A new run starts with an empty queue.
  ASSERT_TRUE(pipeline.Start());
  ASSERT_TRUE(pipeline.Push(Numbered(7)));
  ASSERT_TRUE(pipeline.WaitUntilIdle(kPatienceMs));
  EXPECT_EQ(recorder.Seen().back(), 7u);
}

}  // namespace
}  // namespace quorvex
