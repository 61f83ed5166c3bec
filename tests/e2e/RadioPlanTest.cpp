// A network with a radio plan, end to end: simulated gateways and devices
// over real loopback against the started server. A US915 device joins on
// sub-band 2 and hears its accept and replies on the 500 kHz downlink
// channels (where the simulated device's own table says it listens); an
// EU868 device's accept carries the plan's extra channels; a frame heard
// off the plan is not answered and is counted.
#include <gtest/gtest.h>

#include "e2e/E2eFixture.h"
#include "lorawan/PlanSetting.h"
#include "support/RegionOracle.h"

namespace quorvex {
namespace {

using e2e::DeviceSim;
using e2e::kAppEui;
using e2e::kAppKey;
using e2e::kDevEui;
using e2e::PfIdentifier;
using e2e::RxMeta;

class RadioPlanTest : public e2e::E2eFixture {
 protected:
  // An OTAA class A device of a new application, served under `plan`.
  void StartUnder(const RadioPlan& plan) {
    WritePlan(app.m_Settings, plan);
    apKey = AddApplication(false, 0, 0, appServer.Url());
    devKey = AddOtaaDevice(apKey);
    Start();
    ASSERT_TRUE(Pull(gateway));
  }
  static RxMeta Heard(uint32_t tmst, double mhz, const char* datr) {
    RxMeta meta = Meta(tmst, -50, 7.5, datr);
    meta.freq = mhz;
    return meta;
  }
};

TEST_F(RadioPlanTest, AUs915DeviceHearsItsAnswersOnTheDownlinkChannels) {
  StartUnder({RegionId::kUS915, 2, {}, 0});
  DeviceSim device(kAppEui, kDevEui, kAppKey);

  // Join on channel 8 (903.9 MHz, DR0): the accept in RX1, 5 s later.
  const auto expectAccept = test::Us915Rx1(903.9, "SF10BW125");
  ASSERT_TRUE(expectAccept.has_value());
  auto accept = SendAndAwaitReply(gateway, Heard(1000000, 903.9, "SF10BW125"), device.JoinRequest(0x0101));
  ASSERT_TRUE(accept.has_value());
  EXPECT_EQ(accept->txpk["freq"], expectAccept->freq);
  EXPECT_EQ(accept->txpk["datr"], expectAccept->datr);
  EXPECT_EQ(accept->txpk["tmst"], "6000000");
  EXPECT_EQ(accept->txpk["powe"], "30");
  ASSERT_TRUE(accept->phyPayload.has_value());
  ASSERT_TRUE(device.AcceptJoin(*accept->phyPayload));
  EXPECT_EQ(device.DlSettings(), 0x08);  // RX1DROffset 0, RX2 at DR8 (923.3 MHz SF12BW500)

  // A confirmed uplink on channel 12 (904.7 MHz, DR3) is acknowledged on
  // downlink channel 12 mod 8 = 4.
  const auto expectReply = test::Us915Rx1(904.7, "SF7BW125");
  ASSERT_TRUE(expectReply.has_value());
  auto reply = SendAndAwaitReply(gateway, Heard(20000000, 904.7, "SF7BW125"), device.Uplink(0, true, 1, {7}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->txpk["freq"], expectReply->freq);
  EXPECT_EQ(reply->txpk["datr"], expectReply->datr);
  auto downlink = device.Open(*reply->phyPayload);
  ASSERT_TRUE(downlink.has_value());
  EXPECT_TRUE(downlink->Ack());
  // The first reply of the session confines the device to sub-band 2: a
  // LinkADRReq with ChMaskCntl 7 enabling 500 kHz channel 65, then one with
  // ChMaskCntl 0 enabling channels 8-15, both at the uplink's DR3 and
  // TXPower 0, NbTrans 1.
  EXPECT_EQ(downlink->fopts, (std::vector<uint8_t>{0x03, 0x30, 0x02, 0x00, 0x71, 0x03, 0x30, 0x00, 0xFF, 0x01}));

  // Once: an unconfirmed uplink without data later needs no reply.
  EXPECT_FALSE(SendAndAwaitReply(gateway, Heard(25000000, 903.9, "SF10BW125"), device.Uplink(1, false, 1, {})));

  // Channel 0 belongs to sub-band 1: not answered, counted and traced.
  const uint64_t offPlan = app.m_Metrics.Refused(Refusal::kOffPlan);
  reply = SendAndAwaitReply(gateway, Heard(30000000, 902.3, "SF7BW125"), device.Uplink(2, true, 1, {8}));
  EXPECT_FALSE(reply.has_value());
  EXPECT_EQ(app.m_Metrics.Refused(Refusal::kOffPlan), offPlan + 1);
}

TEST_F(RadioPlanTest, AnEu868JoinAcceptCarriesThePlansChannels) {
  StartUnder({RegionId::kEU868, 0, {867100000, 867300000, 867500000, 867700000, 867900000}, 0});
  DeviceSim device(kAppEui, kDevEui, kAppKey);
  auto accept = SendAndAwaitReply(gateway, Heard(1000000, 868.1, "SF12BW125"), device.JoinRequest(0x0202));
  ASSERT_TRUE(accept.has_value());
  EXPECT_EQ(accept->txpk["freq"], "868.1");
  EXPECT_EQ(accept->txpk["datr"], "SF12BW125");
  EXPECT_EQ(accept->txpk["size"], "33");  // 17 bytes and the 16-byte CFList
  ASSERT_TRUE(accept->phyPayload.has_value());
  ASSERT_TRUE(device.AcceptJoin(*accept->phyPayload));

  // An uplink on one of the new channels is answered there.
  auto reply = SendAndAwaitReply(gateway, Heard(20000000, 867.5, "SF9BW125"), device.Uplink(0, true, 1, {1}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->txpk["freq"], "867.5");
  EXPECT_EQ(reply->txpk["datr"], "SF9BW125");
}

}  // namespace
}  // namespace quorvex
