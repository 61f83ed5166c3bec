// The registries' copying accessors, through which the window and the admin
// tool see the lists without taking a lock: a copy is taken whole under the
// registry's lock while another thread edits the list (ThreadSanitizer
// reports a copy taken without it), a copy is the caller's own, and the
// in-place edits answer Refused for a key no record has.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "gateway/GateManager.h"
#include "persistence/AppList.h"
#include "persistence/DLinkList.h"
#include "persistence/DbFixture.h"
#include "persistence/DeviceManager.h"
#include "persistence/Log.h"
#include "records/RecordStore.h"

namespace quorvex {
namespace {

using test::DbTest;
using test::RawDb;

// A record whose MEMO repeats its EUI's first byte: a copy torn between two
// records shows as a mismatch.
CApplication App(uint8_t tag) {
  CApplication app;
  app.ACTIVATION = 1;
  for (uint8_t& byte : app.APPEUI) byte = tag;
  SetField(app.MEMO, "app " + std::to_string(tag));
  return app;
}

CDeviceRow Device(int32_t apKey, uint8_t tag) {
  CDeviceRow device;
  device.APKEY = apKey;
  for (uint8_t& byte : device.DEVEUI) byte = tag;
  device.DEVADDR = tag;
  SetField(device.MEMO, "device " + std::to_string(tag));
  return device;
}

CGatewayRow Gateway(uint8_t tag) {
  CGatewayRow gateway;
  gateway.ACTIVE = 1;
  std::snprintf(gateway.ID, sizeof gateway.ID, "AA5500000000%04X", tag);
  return gateway;
}

class RegistryCopiesTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    gateways.Attach(&db, nullptr);
  }
  CAppList apps{db};
  CDeviceManager devices{db};
  CDLinkList downlinks{db};
  CGateManager gateways;
};

TEST_F(RegistryCopiesTest, CopiesAreWholeWhileAnotherThreadEditsTheLists) {
  CApplication owner;
  ASSERT_TRUE(StoreNewApplication(db, apps, App(1), owner).ok());
  std::atomic<bool> done{false};
  std::thread editor([&] {
    for (uint8_t tag = 2; tag < 60; ++tag) {
      CApplication app;
      CDeviceRow device;
      CGatewayRow gateway;
      CDLink downlink;
      downlink.DEVPKEY = 1;
      downlink.PORT = tag;
      (void)StoreNewApplication(db, apps, App(tag), app);
      (void)StoreNewDevice(db, devices, Device(owner.PKEY, tag), device);
      (void)StoreNewGateway(gateways, Gateway(tag), gateway);
      (void)StoreNewDownlink(db, downlinks, downlink, downlink);
      if (tag % 3 == 0) {
        (void)apps.DeleteApplication(app.PKEY);
        (void)devices.DeleteDevice(device.PKEY);
        (void)gateways.DeleteGateway(gateway.PKEY);
        (void)downlinks.DeleteDownlink(downlink.PKEY);
      }
    }
    done = true;
  });
  int rounds = 0;
  while (!done || rounds == 0) {
    ++rounds;
    for (const CApplication& app : apps.Applications())
      EXPECT_EQ(std::string(app.MEMO), "app " + std::to_string(app.APPEUI[7]));
    for (const CDeviceRow& device : devices.Listed())
      EXPECT_EQ(std::string(device.MEMO), "device " + std::to_string(device.DEVEUI[0]));
    for (const CGateway& gateway : gateways.Snapshot()) EXPECT_EQ(std::strlen(gateway.ID), 16u);
    for (const CDLink& downlink : downlinks.Listed()) EXPECT_GT(downlink.PORT, 1);
  }
  editor.join();
  // 58 added, 19 of them deleted again, beside the first application.
  EXPECT_EQ(apps.Applications().size(), 1u + 58u - 19u);
  EXPECT_EQ(devices.Listed().size(), 58u - 19u);
  EXPECT_EQ(gateways.Snapshot().size(), 58u - 19u);
  EXPECT_EQ(downlinks.Listed().size(), 58u - 19u);
}

TEST_F(RegistryCopiesTest, ACopyIsTheCallersOwn) {
  CApplication app;
  CGatewayRow gateway;
  ASSERT_TRUE(StoreNewApplication(db, apps, App(7), app).ok());
  ASSERT_TRUE(StoreNewGateway(gateways, Gateway(7), gateway).ok());
  std::vector<CApplication> copies = apps.Applications();
  SetField(copies[0].MEMO, "changed in the copy");
  CGateway copy;
  ASSERT_TRUE(gateways.CopyGateway(gateway.PKEY, copy));
  copy.ACTIVE = 0;
  EXPECT_EQ(std::string(apps.Applications()[0].MEMO), "app 7");
  EXPECT_EQ(gateways.Snapshot()[0].ACTIVE, 1);
  EXPECT_FALSE(gateways.CopyGateway(gateway.PKEY + 1, copy));
}

TEST_F(RegistryCopiesTest, InPlaceEditsOfAKeyNoRecordHasAreRefused) {
  CApplication app;
  CDeviceRow device;
  CGatewayRow gateway;
  ASSERT_TRUE(StoreNewApplication(db, apps, App(3), app).ok());
  ASSERT_TRUE(StoreNewDevice(db, devices, Device(app.PKEY, 3), device).ok());
  ASSERT_TRUE(StoreNewGateway(gateways, Gateway(3), gateway).ok());
  RawDb raw(DbPath());

  CApplication renamed = app;
  SetField(renamed.MEMO, "renamed");
  EXPECT_TRUE(apps.ReplaceApplication(renamed).ok());
  EXPECT_EQ(raw.Scalar("SELECT MEMO FROM APPTBL WHERE PKEY = " + std::to_string(app.PKEY)), "renamed");
  renamed.PKEY = app.PKEY + 100;
  EXPECT_EQ(apps.ReplaceApplication(renamed), DbStatus::Code::kRefused);

  CGatewayRow off = gateway;
  off.ACTIVE = 0;
  EXPECT_TRUE(gateways.UpdateGatewayActive(off).ok());
  EXPECT_EQ(raw.Scalar("SELECT ACTIVE FROM GATETBL WHERE PKEY = " + std::to_string(gateway.PKEY)), "0");
  off.PKEY = gateway.PKEY + 100;
  EXPECT_EQ(gateways.UpdateGatewayActive(off), DbStatus::Code::kRefused);

  // LoadListed reads the application's devices afresh, with the load's status.
  devices.ClearListed();
  DbStatus status;
  const std::vector<CDeviceRow> listed = devices.LoadListed(app.PKEY, status);
  EXPECT_TRUE(status.ok());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].PKEY, device.PKEY);
  EXPECT_TRUE(devices.LoadListed(app.PKEY + 100, status).empty());
}

}  // namespace
}  // namespace quorvex
