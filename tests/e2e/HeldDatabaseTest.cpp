// Another program holds the database's write lock while uplinks arrive: the
// gateway still gets its acknowledgements at once, the frames wait, and once
// the file is free they are stored and posted in the order they came, even
// though their posts all fall due in the same scheduler pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "e2e/E2eFixture.h"
#include "persistence/DbFixture.h"
#include "support/TraceCapture.h"
#include "support/Wait.h"

namespace quorvex {
namespace {

using e2e::DeviceSim;
using e2e::kAppSKey;
using e2e::kNwkSKey;
using test::PfIdentifier;

class HeldDatabaseTest : public e2e::E2eFixture {};

TEST_F(HeldDatabaseTest, UplinksAreAcknowledgedWhileTheFileIsHeldThenStoredAndPostedInOrder) {
  DeviceSim device(0x26011D01, kNwkSKey, kAppSKey);
  StartAbp(device);
  constexpr int kUplinks = 6;
  {
    test::RawDb other(dir.File(CDbManager::kFileName));
    ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), 0);
    for (int i = 0; i < kUplinks; ++i) {
      const uint16_t token = gateway.SendRxpk(Meta(1000000u + 100000u * i), device.Uplink(i, false, 2, {uint8_t(i)}));
      auto ack = gateway.WaitFor(PfIdentifier::PushAck, test::kPatienceMs);
      ASSERT_TRUE(ack && ack->token == token) << i;
    }
    // Held past the uplinks' forwarding points: their posts fall due together.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(appServer.Posts(), 0u);
    EXPECT_FALSE(app.WaitForFramesHandled(0)) << "the frames wait for the file";
    ASSERT_EQ(other.Exec("COMMIT"), 0);
  }
  ASSERT_TRUE(app.WaitForFramesHandled(test::kPatienceMs));
  ASSERT_TRUE(test::WaitUntil([&] { return appServer.Posts() == kUplinks; })) << appServer.Posts();
  for (int i = 0; i < kUplinks; ++i)
    EXPECT_NE(appServer.Body(i).find("\"fcnt\" : " + std::to_string(i) + ","), std::string::npos)
        << i << ": " << appServer.Body(i);
  test::RawDb raw(dir.File(CDbManager::kFileName));
  EXPECT_EQ(raw.Scalar("SELECT RXSEQ FROM DEVTBL WHERE PKEY=" + std::to_string(devKey)), std::to_string(kUplinks - 1));
}

// A stop while another program keeps the file: the frames waiting for it
// were acknowledged but cannot be stored; the stop drops them (counted and
// traced) once its drain wait runs out instead of waiting out the holder,
// which kept a service past systemd's stop timeout.
TEST_F(HeldDatabaseTest, AStopDoesNotWaitOutAProgramThatHoldsTheFile) {
  DeviceSim device(0x26011D02, kNwkSKey, kAppSKey);
  StartAbp(device);
  app.m_FrameDrainWaitMs = 300;
  test::TraceCapture trace;
  test::RawDb other(dir.File(CDbManager::kFileName));
  ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), 0);
  // More than the frame thread takes in one group, so that frames wait
  // behind the group it holds.
  constexpr int kUplinks = 3 * static_cast<int>(CFramePipeline::kMaxBurst);
  for (int i = 0; i < kUplinks; ++i) {
    gateway.SendRxpk(Meta(1000000u + 1000u * i), device.Uplink(i, false, 2, {uint8_t(i)}));
    ASSERT_TRUE(gateway.WaitFor(PfIdentifier::PushAck, test::kPatienceMs)) << i;
  }
  ASSERT_GT(app.FramesWaiting(), 0u);
  std::atomic<bool> stopped{false};
  bool ended = false;
  std::thread stopper([&] {
    app.StopServer();
    ended = app.WaitForServerThreads(2000);  // as the headless server waits before it exits
    stopped = true;
  });
  // The holder keeps the file far longer than the drain wait and the busy
  // timeout (5 s) together.
  const bool stoppedWhileHeld = test::WaitUntil([&] { return stopped.load(); }, 20000);
  ASSERT_EQ(other.Exec("COMMIT"), 0);
  stopper.join();
  EXPECT_TRUE(stoppedWhileHeld);
  EXPECT_TRUE(ended) << "the frame thread still waits for the file";
  EXPECT_GE(app.m_Metrics.m_FramesDropped.load(), 1u);
  EXPECT_TRUE(trace.Saw("acknowledged frames were not stored"));
  // The next run waits for the file again as before.
  ASSERT_EQ(app.StartServer(), 1);
  {
    test::RawDb again(dir.File(CDbManager::kFileName));
    ASSERT_EQ(again.Exec("BEGIN EXCLUSIVE"), 0);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      again.Exec("COMMIT");
    });
    EXPECT_TRUE(app.m_LoRaDbMgr.BeginBatch()) << "waits out a short hold again";
    EXPECT_TRUE(app.m_LoRaDbMgr.CommitBatch());
    release.join();
  }
}

}  // namespace
}  // namespace quorvex
