// Where a class A answer leaves under a radio plan, from the uplink's
// packet-forwarder texts: the cases are written out by hand from the
// Regional Parameters (US915: RX1 at 923.3 MHz + 0.6 MHz x (channel mod 8)
// and DR0..4 -> DR10..13; the dynamic plans answer on the uplink's channel).
#include "lorawan/ReplyChannel.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

// Table-driven checks of Rx1Channel, which turns an uplink's frequency and data-rate texts under a
// RadioPlan into the frequency, rate and power of its RX1 answer, and of OffPlanText, which must
// be empty exactly when such a channel exists and otherwise gives the reason. FreqHzOfText, the
// parser of the MHz texts, has its own table. Us915 and Eu868 build the plans the cases share, the
// last argument being the RX1 data-rate offset.
RadioPlan Us915(int subBand, int offset = 0) { return {RegionId::kUS915, subBand, {}, offset}; }
// 867100000 is the one channel added to the plan, so 867.1 MHz is answered while 867.3 MHz is
// refused.
RadioPlan Eu868(int offset = 0) { return {RegionId::kEU868, 2, {867100000}, offset}; }

// Worked case: 904.7 MHz is channel 12, 12 mod 8 = 4, so 923.3 + 0.6 x 4 = 925.7 MHz; SF7BW125
// answers as SF7BW500, but offset 1 drops it one rate to SF8BW500, and a join accept ignores the
// offset.
TEST(ReplyChannelTest, Rx1ChannelOfAnUplink) {
  struct Case {
    const char* name;
    RadioPlan plan;
    // The uplink frequency in MHz as the packet forwarder writes it, parsed by the code under
    // test.
    const char* freq;
    const char* datr;
    bool joinAccept;
    uint32_t freqHz;  // 0: no answer
    const char* txDatr;
    int powerDbm;
  } cases[] = {
      {"US915 join on channel 8", Us915(2), "903.9", "SF10BW125", true, 923300000, "SF10BW500", 30},
      {"US915 reply on channel 12", Us915(2), "904.7", "SF7BW125", false, 925700000, "SF7BW500", 30},
      {"US915 channel 15, DR1", Us915(2), "905.3", "SF9BW125", false, 927500000, "SF9BW500", 30},
      {"US915 500 kHz channel 65, DR4", Us915(2), "904.6", "SF8BW500", false, 923900000, "SF7BW500", 30},
      {"US915 offset 1 on a reply", Us915(2, 1), "904.7", "SF7BW125", false, 925700000, "SF8BW500", 30},
      {"US915 offset 1 not on a join accept", Us915(2, 1), "904.7", "SF7BW125", true, 925700000, "SF7BW500", 30},
      {"US915 sub-band 1 channel 0", Us915(1), "902.3", "SF10BW125", true, 923300000, "SF10BW500", 30},
      {"US915 channel 0 off sub-band 2", Us915(2), "902.3", "SF10BW125", true, 0, "", 0},
      {"US915 a downlink rate heard", Us915(2), "903.9", "SF12BW500", false, 0, "", 0},
      {"EU868 default channel", Eu868(), "868.1", "SF12BW125", true, 868100000, "SF12BW125", 14},
      {"EU868 extra channel, offset 2", Eu868(2), "867.1", "SF9BW125", false, 867100000, "SF11BW125", 14},
      {"EU868 a channel not in the plan", Eu868(), "867.3", "SF7BW125", false, 0, "", 0},
      {"KR920 default channel", {RegionId::kKR920, 2, {}, 0}, "922.1", "SF7BW125", false, 922100000, "SF7BW125", 23},
      {"frequency text unreadable", Eu868(), "868,1", "SF7BW125", false, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TxChannel> channel = Rx1Channel(c.plan, c.freq, c.datr, c.joinAccept);
    // A refused uplink must also have a refusal text, so the two functions agree on which uplinks
    // are off the plan.
    if (c.freqHz == 0) {
      EXPECT_FALSE(channel.has_value());
      EXPECT_FALSE(OffPlanText(c.plan, c.freq, c.datr).empty());
      continue;
    }
    ASSERT_TRUE(channel.has_value());
    EXPECT_EQ(channel->freqHz, c.freqHz);
    EXPECT_EQ(channel->datr, c.txDatr);
    EXPECT_EQ(channel->powerDbm, c.powerDbm);
    // An answered uplink is on the plan, so it has no refusal text.
    EXPECT_EQ(OffPlanText(c.plan, c.freq, c.datr), "");
  }
}

// The text begins with the frequency and rate as heard and says whether the channel or the rate is
// wrong, naming the sub-band for US915.
TEST(ReplyChannelTest, OffPlanTextNamesWhatWasHeard) {
  EXPECT_EQ(OffPlanText(Us915(2), "902.3", "SF10BW125"), "902.3 MHz SF10BW125 is not an uplink channel of US915 sub-band 2");
  EXPECT_EQ(OffPlanText(Eu868(), "868.1", "SF6BW125"), "868.1 MHz SF6BW125 is not an uplink data rate of EU868");
}

// Texts are rounded to the nearest hertz (923.29999999 gives 923300000); empty, negative and
// suffixed texts are refused, as is 99999 MHz, whose hertz do not fit in 32 bits.
TEST(ReplyChannelTest, FrequencyTexts) {
  const struct {
    const char* text;
    std::optional<uint32_t> hz;
  } cases[] = {
      {"902.3", 902300000u}, {"866.55", 866550000u}, {"865.0625", 865062500u}, {"923.29999999", 923300000u},
      {"", std::nullopt},    {"-902.3", std::nullopt}, {"902.3MHz", std::nullopt}, {"99999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FreqHzOfText(c.text), c.hz) << c.text;
}

}  // namespace
}  // namespace quorvex
