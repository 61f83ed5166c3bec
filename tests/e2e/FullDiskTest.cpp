// The disk fills while uplinks arrive: an uplink whose frame could not be
// stored is neither posted to its application server nor counted, and the
// health check recovers on its own once the disk has room again.
#include <gtest/gtest.h>

#include <string>

#include "e2e/E2eFixture.h"
#include "runtime/Metrics.h"
#include "support/FullDiskVfs.h"

namespace quorvex {
namespace {

using e2e::DeviceSim;
using e2e::kAppSKey;
using e2e::kNwkSKey;

// The disk layer is made before the fixture opens the database.
struct DiskFirst {
  test::FullDiskVfs disk;
};

class FullDiskTest : public DiskFirst, public e2e::E2eFixture {};

TEST_F(FullDiskTest, OnlyStoredUplinksArePostedAndHealthRecoversByItself) {
  DeviceSim device(0x26011D02, kNwkSKey, kAppSKey);
  StartAbp(device);
  SendAndAwaitAck(gateway, Meta(1000000u), device.Uplink(1, false, 2, {0x01}));
  ASSERT_TRUE(test::WaitUntil([&] { return appServer.Posts() == 1u; }));

  disk.Fill(true);
  SendAndAwaitAck(gateway, Meta(2000000u), device.Uplink(2, false, 2, {0x02}));
  ASSERT_TRUE(test::WaitUntil([&] { return app.m_Metrics.m_PostsNotStored.load() == 1u; }));
  EXPECT_GT(disk.Refused(), 0);
  EXPECT_EQ(app.m_Metrics.m_Uplinks.load(), 1u) << "an uplink not on file was counted";
  const HealthReport full = CheckHealth(app);
  EXPECT_FALSE(full.healthy);
  EXPECT_NE(full.problems.find("the last commit failed"), std::string::npos) << full.problems;

  // Room again, and no traffic: the check itself finds out.
  disk.Fill(false);
  const HealthReport freed = CheckHealth(app);
  EXPECT_TRUE(freed.healthy) << freed.problems;

  SendAndAwaitAck(gateway, Meta(3000000u), device.Uplink(3, false, 2, {0x03}));
  ASSERT_TRUE(test::WaitUntil([&] { return appServer.Posts() == 2u; }));
  EXPECT_NE(appServer.Body(1).find("\"fcnt\" : 3,"), std::string::npos) << appServer.Body(1);
  EXPECT_EQ(app.m_Metrics.m_Uplinks.load(), 2u);
  EXPECT_EQ(app.m_Metrics.m_PostsNotStored.load(), 1u);
}

}  // namespace
}  // namespace quorvex
