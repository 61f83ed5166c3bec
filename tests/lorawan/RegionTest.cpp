// Regional parameters. Every expected value below is written out by hand
// from "LoRaWAN Regional Parameters v1.0.2rB" (channel grids, data-rate
// tables, RX1 mappings, RX2 defaults, payload limits, TXPower tables), never
// taken from the code under test.
#include "lorawan/Region.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lorawan/TestHex.h"

namespace quorvex {
namespace {

using test::Hex;

// Builds a RadioPlan from its parts. The defaults (sub-band 2, no extra channels, RX1 offset 0)
// let most cases name only the region. The dynamic-plan regions ignore the sub-band when checked:
// Acceptances passes an EU868 plan with sub-band 0.
RadioPlan Plan(RegionId region, int subBand = 2, std::vector<uint32_t> extras = {}, int offset = 0) {
  RadioPlan plan;
  plan.region = region;
  plan.subBand = subBand;
  plan.extraChannelsHz = std::move(extras);
  plan.rx1DrOffset = offset;
  return plan;
}

// Returns a copy of `plan` with only the RX1 data-rate offset changed. Taking the plan by value
// lets each RX1 case derive an offset variant from one shared base plan, and the base stays as it
// was.
RadioPlan WithOffset(RadioPlan plan, int offset) {
  plan.rx1DrOffset = offset;
  return plan;
}

// Five EU868 CFList channels, 200 kHz apart from 867.1 to 867.9 MHz. That is the most a CFList can
// carry, so the Refusals case that adds a sixth gets "at most 5 extra channels".
const std::vector<uint32_t> kEuExtras = {867100000, 867300000, 867500000, 867700000, 867900000};

// ---- Names -------------------------------------------------------------------

TEST(RegionNameTest, NamesAndParsing) {
  // Pairs each RegionId with the exact text that RegionName must return and RegionFromName must
  // read back to the same id.
  struct {
    RegionId id;
    const char* name;
  } regions[] = {{RegionId::kEU868, "EU868"}, {RegionId::kUS915, "US915"}, {RegionId::kAU915, "AU915"},
                 {RegionId::kAS923, "AS923"}, {RegionId::kKR920, "KR920"}, {RegionId::kIN865, "IN865"}};
  for (const auto& r : regions) {
    EXPECT_STREQ(RegionName(r.id), r.name);
    EXPECT_EQ(RegionFromName(r.name), r.id) << r.name;
  }
  // Parsing ignores letter case, as these two mixed-case spellings show. RegionName, checked
  // above, always gives the upper-case form.
  EXPECT_EQ(RegionFromName("eu868"), RegionId::kEU868);
  EXPECT_EQ(RegionFromName("Us915"), RegionId::kUS915);
  // An empty text, a trailing space, a bare prefix and names of regions the module does not define
  // must all give nullopt, never the closest match.
  for (const char* unknown : {"", "EU433", "EU868 ", "US", "CN470", "AS923-2"}) {
    EXPECT_EQ(RegionFromName(unknown), std::nullopt) << '"' << unknown << '"';
  }
}

TEST(RegionNameTest, UnknownIdIsHandled) {
  // 42 is none of the six enumerators. Every lookup below must fall back to a neutral answer ("?",
  // an error text, a zero channel, nullopt, false) for an id it does not know.
  const auto bad = static_cast<RegionId>(42);
  EXPECT_STREQ(RegionName(bad), "?");
  EXPECT_EQ(CheckPlan(Plan(bad)), "unknown region");
  EXPECT_EQ(Rx2Default(bad), (Channel{0, 0}));
  EXPECT_EQ(DatrOf(bad, 0), std::nullopt);
  EXPECT_FALSE(IsUplinkDr(bad, 0));
  EXPECT_EQ(Rx1(Plan(bad), 868100000, 0), std::nullopt);
}

// ---- CheckPlan -----------------------------------------------------------------

TEST(RegionCheckPlanTest, Refusals) {
  // Each case pairs a plan that breaks exactly one rule with the exact text CheckPlan must return.
  // Offset limits differ by region: 0..3 for US915, 0..5 for AU915, EU868 and KR920, 0..7 for
  // AS923 and IN865. Negative offsets are refused too.
  struct {
    RadioPlan plan;
    const char* message;
  } cases[] = {
      {Plan(RegionId::kUS915, 9), "sub-band 9 is outside 1..8"},
      {Plan(RegionId::kAU915, 0), "sub-band 0 is outside 1..8"},
      {Plan(RegionId::kUS915, 2, {}, 4), "RX1 data rate offset 4 is outside 0..3"},
      {Plan(RegionId::kAU915, 1, {}, 6), "RX1 data rate offset 6 is outside 0..5"},
      {Plan(RegionId::kEU868, 2, {}, 6), "RX1 data rate offset 6 is outside 0..5"},
      {Plan(RegionId::kKR920, 2, {}, -1), "RX1 data rate offset -1 is outside 0..5"},
      {Plan(RegionId::kAS923, 2, {}, 8), "RX1 data rate offset 8 is outside 0..7"},
      {Plan(RegionId::kIN865, 2, {}, 8), "RX1 data rate offset 8 is outside 0..7"},
      {Plan(RegionId::kEU868, 2, {870500000}),
       "CFList frequency 870.5 MHz is outside the EU868 band (863-870 MHz)"},
      {Plan(RegionId::kEU868, 2, {862900000}),
       "CFList frequency 862.9 MHz is outside the EU868 band (863-870 MHz)"},
      {Plan(RegionId::kKR920, 2, {920700000}),
       "CFList frequency 920.7 MHz is outside the KR920 band (920.9-923.3 MHz)"},
      {Plan(RegionId::kIN865, 2, {867062500}),
       "CFList frequency 867.0625 MHz is outside the IN865 band (865-867 MHz)"},
      {Plan(RegionId::kAS923, 2, {914900000}),
       "CFList frequency 914.9 MHz is outside the AS923 band (915-928 MHz)"},
      {Plan(RegionId::kEU868, 2, {867100000, 867300000, 867500000, 867700000, 867900000, 868800000}),
       "at most 5 extra channels"},
      {Plan(RegionId::kEU868, 2, {867100050}), "CFList frequency 867.10005 MHz is not a whole multiple of 100 Hz"},
      {Plan(RegionId::kEU868, 2, {868300000}), "CFList frequency 868.3 MHz is already a channel of the plan"},
      {Plan(RegionId::kKR920, 2, {922700000, 922700000}),
       "CFList frequency 922.7 MHz is already a channel of the plan"},
      {Plan(RegionId::kUS915, 2, {903900000}),
       "extra channels do not apply to US915, whose channels are fixed (choose a sub-band)"},
  };
  // CheckPlan returns one message for a refused plan. The region name is streamed so that a
  // failure shows which region's rule misfired.
  for (const auto& c : cases) {
    EXPECT_EQ(CheckPlan(c.plan), c.message) << RegionName(c.plan.region);
  }
}

// Every plan here must give an empty string. The extras lie inside each band and include KR920's
// two edges, 920.9 and 923.3 MHz, so band limits are inclusive. EU868's 862.9 MHz in Refusals
// shows that the limit is exact.
TEST(RegionCheckPlanTest, Acceptances) {
  // A default-constructed RadioPlan must itself pass, so whatever defaults RadioPlan has must form
  // a valid KR920 plan.
  const RadioPlan plans[] = {
      RadioPlan{},  // KR920 defaults
      Plan(RegionId::kUS915, 1),
      Plan(RegionId::kUS915, 8, {}, 3),
      Plan(RegionId::kAU915, 2),
      Plan(RegionId::kEU868, 2, kEuExtras, 5),
      Plan(RegionId::kEU868, 0),  // sub-band means nothing to dynamic plans
      Plan(RegionId::kAS923, 2, {922000000, 922200000}, 7),
      Plan(RegionId::kIN865, 2, {866185000}, 7),
      Plan(RegionId::kKR920, 2, {920900000, 923300000}),  // the band's edges
  };
  for (const auto& plan : plans) {
    EXPECT_EQ(CheckPlan(plan), "") << RegionName(plan.region);
  }
}

// ---- Data rates ------------------------------------------------------------------

TEST(RegionDataRateTest, TextsBothWays) {
  // kBoth is kUp | kDown, so each lookup direction is checked with one bit test against `dirs`.
  enum Dir { kUp = 1, kDown = 2, kBoth = 3 };
  struct {
    RegionId region;
    int dr;
    const char* datr;
    int dirs;
  } cases[] = {
      {RegionId::kEU868, 0, "SF12BW125", kBoth}, {RegionId::kEU868, 5, "SF7BW125", kBoth},
      {RegionId::kEU868, 6, "SF7BW250", kBoth},  {RegionId::kEU868, 7, "FSK", kBoth},
      {RegionId::kUS915, 0, "SF10BW125", kUp},   {RegionId::kUS915, 3, "SF7BW125", kUp},
      {RegionId::kUS915, 4, "SF8BW500", kUp},    {RegionId::kUS915, 8, "SF12BW500", kDown},
      {RegionId::kUS915, 10, "SF10BW500", kDown}, {RegionId::kUS915, 12, "SF8BW500", kDown},
      {RegionId::kUS915, 13, "SF7BW500", kDown}, {RegionId::kAU915, 0, "SF12BW125", kUp},
      {RegionId::kAU915, 5, "SF7BW125", kUp},    {RegionId::kAU915, 6, "SF8BW500", kUp},
      {RegionId::kAU915, 8, "SF12BW500", kDown}, {RegionId::kAU915, 12, "SF8BW500", kDown},
      {RegionId::kAS923, 2, "SF10BW125", kBoth}, {RegionId::kAS923, 6, "SF7BW250", kBoth},
      {RegionId::kAS923, 7, "FSK", kBoth},       {RegionId::kKR920, 0, "SF12BW125", kBoth},
      {RegionId::kKR920, 5, "SF7BW125", kBoth},  {RegionId::kIN865, 2, "SF10BW125", kBoth},
      {RegionId::kIN865, 7, "FSK", kBoth},
  };
  // For each rate, DatrOf must give the expected text, and DrOfDatr must map that text back to the
  // same DR in exactly the directions that `dirs` names.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(RegionName(c.region)) + " DR" + std::to_string(c.dr));
    EXPECT_EQ(DatrOf(c.region, c.dr), c.datr);
    // A rate of one direction only is not found in the other (the text may
    // name another DR there, see AmbiguousAndUnknownTexts).
    EXPECT_EQ(DrOfDatr(c.region, c.datr, true) == c.dr, (c.dirs & kUp) != 0);
    // For example, US915 DR4 "SF8BW500" is kUp only. The uplink lookup gives 4. The downlink
    // lookup gives 12, which is not 4, matching the clear kDown bit.
    EXPECT_EQ(DrOfDatr(c.region, c.datr, false) == c.dr, (c.dirs & kDown) != 0);
  }
}

TEST(RegionDataRateTest, AmbiguousAndUnknownTexts) {
  // `dr` is nullopt where DrOfDatr must refuse the text for that region and direction rather than
  // pick a rate.
  struct {
    RegionId region;
    const char* datr;
    bool uplink;
    std::optional<int> dr;
  } cases[] = {
      // One text, two DRs: the direction decides.
      {RegionId::kUS915, "SF8BW500", true, 4},
      {RegionId::kUS915, "SF8BW500", false, 12},
      {RegionId::kAU915, "SF8BW500", true, 6},
      {RegionId::kAU915, "SF8BW500", false, 12},
      // Texts that exist in one direction only.
      {RegionId::kUS915, "SF10BW500", true, std::nullopt},
      {RegionId::kUS915, "SF10BW125", false, std::nullopt},
      {RegionId::kUS915, "SF12BW125", true, std::nullopt},
      {RegionId::kAU915, "SF7BW500", true, std::nullopt},
      // Case, the forwarder's FSK number, rates the region lacks, junk.
      {RegionId::kUS915, "sf8bw500", true, 4},
      {RegionId::kEU868, "sf12bw125", false, 0},
      {RegionId::kEU868, "fsk", true, 7},
      {RegionId::kEU868, "50000", true, 7},
      {RegionId::kIN865, "50000", false, 7},
      {RegionId::kKR920, "FSK", true, std::nullopt},
      {RegionId::kKR920, "SF7BW250", true, std::nullopt},
      {RegionId::kEU868, "SF6BW125", true, std::nullopt},
      {RegionId::kEU868, "SF7BW125 ", true, std::nullopt},
      {RegionId::kEU868, "", true, std::nullopt},
  };
  // Each case stands alone. The message names the region, the quoted text (so trailing spaces
  // show) and the direction.
  for (const auto& c : cases) {
    EXPECT_EQ(DrOfDatr(c.region, c.datr, c.uplink), c.dr)
        << RegionName(c.region) << " \"" << c.datr << "\" " << (c.uplink ? "up" : "down");
  }
}

// DatrOf must refuse negative DRs, RFU gaps inside a table (US915 DR5 and DR7) and indices past a
// table's end (EU868 DR8, US915 DR14, AS923 DR16).
TEST(RegionDataRateTest, UndefinedRatesHaveNoText) {
  struct {
    RegionId region;
    int dr;
  } cases[] = {{RegionId::kEU868, 8},  {RegionId::kEU868, -1}, {RegionId::kUS915, 5}, {RegionId::kUS915, 7},
               {RegionId::kUS915, 14}, {RegionId::kAU915, 7},  {RegionId::kKR920, 6}, {RegionId::kIN865, 6},
               {RegionId::kAS923, 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(DatrOf(c.region, c.dr), std::nullopt) << RegionName(c.region) << " DR" << c.dr;
  }
}

// IsUplinkDr is true only for rates a device may send. US915 DR8 and DR13 are downlink-only, while
// US915 DR5 and AU915 DR7 fall between the uplink and downlink halves. IN865 has a hole at DR6,
// but DR7 (FSK) is an uplink rate again.
TEST(RegionDataRateTest, UplinkRates) {
  struct {
    RegionId region;
    int dr;
    bool uplink;
  } cases[] = {
      {RegionId::kEU868, 0, true},  {RegionId::kEU868, 7, true},  {RegionId::kEU868, 8, false},
      {RegionId::kUS915, 4, true},  {RegionId::kUS915, 5, false}, {RegionId::kUS915, 8, false},
      {RegionId::kUS915, 13, false}, {RegionId::kAU915, 6, true}, {RegionId::kAU915, 7, false},
      {RegionId::kAU915, 8, false}, {RegionId::kAS923, 7, true},  {RegionId::kKR920, 5, true},
      {RegionId::kKR920, 6, false}, {RegionId::kIN865, 5, true},  {RegionId::kIN865, 6, false},
      {RegionId::kIN865, 7, true},  {RegionId::kEU868, -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUplinkDr(c.region, c.dr), c.uplink) << RegionName(c.region) << " DR" << c.dr;
  }
}

// ---- Channels ----------------------------------------------------------------------

TEST(RegionChannelTest, FixedGridIndex) {
  // The US915 cases fit two grids. 125 kHz channel n sits at 902.3 + 0.2*n MHz for n from 0 to 63.
  // 500 kHz channel n sits at 903.0 + 1.6*(n-64) MHz for n from 64 to 71. For example, 914.2 MHz =
  // 903.0 + 1.6*7 is channel 71, and 915.8 MHz would be channel 72, past the grid. AU915 follows
  // the same shape, starting at 915.2 and 915.9 MHz.
  struct {
    RegionId region;
    uint32_t hz;
    std::optional<int> channel;
  } cases[] = {
      {RegionId::kUS915, 902300000, 0},   {RegionId::kUS915, 903900000, 8},
      {RegionId::kUS915, 914900000, 63},  {RegionId::kUS915, 903000000, 64},
      {RegionId::kUS915, 904600000, 65},  {RegionId::kUS915, 914200000, 71},
      {RegionId::kUS915, 902200000, std::nullopt}, {RegionId::kUS915, 902400000, std::nullopt},
      {RegionId::kUS915, 915100000, std::nullopt}, {RegionId::kUS915, 915800000, std::nullopt},
      {RegionId::kUS915, 923300000, std::nullopt},
      {RegionId::kAU915, 915200000, 0},   {RegionId::kAU915, 916600000, 7},
      {RegionId::kAU915, 927800000, 63},  {RegionId::kAU915, 915900000, 64},
      {RegionId::kAU915, 927100000, 71},  {RegionId::kAU915, 915000000, std::nullopt},
      {RegionId::kAU915, 928000000, std::nullopt},
      {RegionId::kEU868, 868100000, std::nullopt}, {RegionId::kKR920, 922100000, std::nullopt},
  };
  // Frequencies between grid points, below the first point or above the last map to nullopt.
  // Dynamic-plan regions have no fixed index, so EU868 and KR920 give nullopt even for their
  // default channels.
  for (const auto& c : cases) {
    EXPECT_EQ(UplinkChannelIndex(c.region, c.hz), c.channel) << RegionName(c.region) << ' ' << c.hz;
  }
}

// Sub-band n admits 125 kHz channels 8(n-1) to 8(n-1)+7 plus 500 kHz channel 63+n. For US915
// sub-band 2 that is 903.9 to 905.3 MHz plus 904.6 MHz (channel 65). Dynamic plans admit their
// default channels and any CFList extras.
TEST(RegionChannelTest, PlanChannels) {
  const RadioPlan us2 = Plan(RegionId::kUS915, 2);
  const RadioPlan au1 = Plan(RegionId::kAU915, 1);
  const RadioPlan euDefault = Plan(RegionId::kEU868);
  const RadioPlan euExtra = Plan(RegionId::kEU868, 2, kEuExtras);
  const RadioPlan in = Plan(RegionId::kIN865);
  struct {
    const char* label;
    const RadioPlan* plan;
    uint32_t hz;
    bool onPlan;
  } cases[] = {
      {"US sb2 first", &us2, 903900000, true},   {"US sb2 last", &us2, 905300000, true},
      {"US sb2 500k", &us2, 904600000, true},    {"US sb1", &us2, 903700000, false},
      {"US sb3", &us2, 905500000, false},        {"US sb1 500k", &us2, 903000000, false},
      {"US off grid", &us2, 903950000, false},   {"AU sb1 first", &au1, 915200000, true},
      {"AU sb1 last", &au1, 916600000, true},    {"AU sb1 500k", &au1, 915900000, true},
      {"AU sb2", &au1, 916800000, false},        {"EU default", &euDefault, 868500000, true},
      {"EU extra absent", &euDefault, 867100000, false}, {"EU extra", &euExtra, 867900000, true},
      {"EU RX2", &euExtra, 869525000, false},    {"IN default", &in, 865402500, true},
      {"IN near default", &in, 865402600, false},
  };
  // Matching is exact to the hertz: IN865's default 865.4025 MHz is admitted, and a frequency 100
  // Hz above it is not.
  for (const auto& c : cases) {
    EXPECT_EQ(IsUplinkChannel(*c.plan, c.hz), c.onPlan) << c.label;
  }
  // IsUplinkChannel admits no frequency for a plan that CheckPlan refuses (sub-band 9 here).
  EXPECT_FALSE(IsUplinkChannel(Plan(RegionId::kUS915, 9), 903900000)) << "refused plan";
}

// ---- RX1 -----------------------------------------------------------------------------

struct Rx1Case {
  // Shown in failure output through SCOPED_TRACE, so a failing case can be found among the many in
  // one test.
  const char* label;
  RadioPlan plan;
  uint32_t uplinkHz;
  // The uplink rate is given as text and resolved with DrOfDatr in the uplink direction. A text
  // the region lacks stops the case at the first assertion.
  const char* uplinkDatr;
  uint32_t rx1Hz;
  // The expected RX1 rate is text too, compared with DatrOf of the DR that Rx1 returns.
  const char* rx1Datr;
};

// Checks DrOfDatr, Rx1 and DatrOf together: text to uplink DR, then the RX1 channel, then the
// channel's DR back to text. A failed ASSERT returns only from this helper, so the remaining cases
// in the caller's loop still run.
void ExpectRx1(const Rx1Case& c) {
  SCOPED_TRACE(c.label);
  const std::optional<int> upDr = DrOfDatr(c.plan.region, c.uplinkDatr, true);
  ASSERT_TRUE(upDr.has_value()) << c.uplinkDatr;
  const std::optional<Channel> rx1 = Rx1(c.plan, c.uplinkHz, *upDr);
  ASSERT_TRUE(rx1.has_value());
  EXPECT_EQ(rx1->freqHz, c.rx1Hz);
  EXPECT_EQ(DatrOf(c.plan.region, rx1->dr), c.rx1Datr);
}

// The US915 RX1 frequency is 923.3 + 0.6*(ch mod 8) MHz, so channel 65 gives 923.9. At offset 0,
// DR0 to DR3 map to DR10 to DR13. DR4 maps to DR13 at both offset 0 and offset 1 and drops one DR
// per further step, so DR4 with offset 3 gives DR11 (SF9BW500).
TEST(RegionRx1Test, US915) {
  const RadioPlan sb2 = Plan(RegionId::kUS915, 2);
  const Rx1Case cases[] = {
      // Every uplink DR at offset 0; channel 8..15 -> 923.3 + 0.6 * (ch mod 8).
      {"ch8 DR0", sb2, 903900000, "SF10BW125", 923300000, "SF10BW500"},
      {"ch9 DR1", sb2, 904100000, "SF9BW125", 923900000, "SF9BW500"},
      {"ch10 DR2", sb2, 904300000, "SF8BW125", 924500000, "SF8BW500"},
      {"ch11 DR3", sb2, 904500000, "SF7BW125", 925100000, "SF7BW500"},
      {"ch12 DR0", sb2, 904700000, "SF10BW125", 925700000, "SF10BW500"},
      {"ch15 DR3", sb2, 905300000, "SF7BW125", 927500000, "SF7BW500"},
      {"ch65 DR4", sb2, 904600000, "SF8BW500", 923900000, "SF7BW500"},
      // Offsets.
      {"DR0 off1", WithOffset(sb2, 1), 903900000, "SF10BW125", 923300000, "SF11BW500"},
      {"DR0 off3", WithOffset(sb2, 3), 903900000, "SF10BW125", 923300000, "SF12BW500"},
      {"DR3 off2", WithOffset(sb2, 2), 904500000, "SF7BW125", 925100000, "SF9BW500"},
      {"DR4 off1", WithOffset(sb2, 1), 904600000, "SF8BW500", 923900000, "SF7BW500"},
      {"DR4 off3", WithOffset(sb2, 3), 904600000, "SF8BW500", 923900000, "SF9BW500"},
      // Sub-band 8: channels 56..63 and 71.
      {"sb8 ch63", Plan(RegionId::kUS915, 8), 914900000, "SF9BW125", 927500000, "SF9BW500"},
      {"sb8 ch71", Plan(RegionId::kUS915, 8), 914200000, "SF8BW500", 927500000, "SF7BW500"},
  };
  for (const auto& c : cases) ExpectRx1(c);
}

// AU915 uses the same 923.3 + 0.6*(ch mod 8) MHz rule, so channel 64 gives 923.3 and sub-band 2
// channel 9 gives 923.9. DR0 to DR5 map to DR8 to DR13, and each offset step lowers one DR, never
// below DR8. DR3 with offset 5 would come to DR6, so it gives DR8 (SF12BW500). DR6 stays at DR13
// for offsets 0 and 1 and reaches DR9 at offset 5.
TEST(RegionRx1Test, AU915) {
  const RadioPlan sb1 = Plan(RegionId::kAU915, 1);
  const Rx1Case cases[] = {
      {"ch0 DR0", sb1, 915200000, "SF12BW125", 923300000, "SF12BW500"},
      {"ch1 DR1", sb1, 915400000, "SF11BW125", 923900000, "SF11BW500"},
      {"ch2 DR2", sb1, 915600000, "SF10BW125", 924500000, "SF10BW500"},
      {"ch3 DR3", sb1, 915800000, "SF9BW125", 925100000, "SF9BW500"},
      {"ch4 DR4", sb1, 916000000, "SF8BW125", 925700000, "SF8BW500"},
      {"ch5 DR5", sb1, 916200000, "SF7BW125", 926300000, "SF7BW500"},
      {"ch7 DR5", sb1, 916600000, "SF7BW125", 927500000, "SF7BW500"},
      {"ch64 DR6", sb1, 915900000, "SF8BW500", 923300000, "SF7BW500"},
      {"DR5 off3", WithOffset(sb1, 3), 916200000, "SF7BW125", 926300000, "SF10BW500"},
      {"DR1 off2", WithOffset(sb1, 2), 915400000, "SF11BW125", 923900000, "SF12BW500"},
      {"DR6 off1", WithOffset(sb1, 1), 915900000, "SF8BW500", 923300000, "SF7BW500"},
      {"DR6 off3", WithOffset(sb1, 3), 915900000, "SF8BW500", 923300000, "SF9BW500"},
      {"DR5 off4", WithOffset(sb1, 4), 916200000, "SF7BW125", 926300000, "SF11BW500"},
      {"DR6 off5", WithOffset(sb1, 5), 915900000, "SF8BW500", 923300000, "SF11BW500"},
      {"DR3 off5", WithOffset(sb1, 5), 915800000, "SF9BW125", 925100000, "SF12BW500"},
      {"sb2 ch9", Plan(RegionId::kAU915, 2), 917000000, "SF9BW125", 923900000, "SF9BW500"},
  };
  for (const auto& c : cases) ExpectRx1(c);
}

// EU868 RX1 repeats the uplink frequency. Its DR is the uplink DR minus the offset, not below DR0.
// DR7 (FSK) with offset 2 gives DR5 (SF7BW125), and DR1 with offset 3 stops at DR0.
TEST(RegionRx1Test, EU868) {
  const RadioPlan eu = Plan(RegionId::kEU868, 2, kEuExtras);
  const Rx1Case cases[] = {
      {"DR0", eu, 868100000, "SF12BW125", 868100000, "SF12BW125"},
      {"DR1", eu, 868300000, "SF11BW125", 868300000, "SF11BW125"},
      {"DR2", eu, 868500000, "SF10BW125", 868500000, "SF10BW125"},
      {"DR3", eu, 867100000, "SF9BW125", 867100000, "SF9BW125"},
      {"DR4", eu, 867300000, "SF8BW125", 867300000, "SF8BW125"},
      {"DR5", eu, 867900000, "SF7BW125", 867900000, "SF7BW125"},
      {"DR6", eu, 868300000, "SF7BW250", 868300000, "SF7BW250"},
      {"DR7", eu, 868300000, "FSK", 868300000, "FSK"},
      {"DR3 off1", WithOffset(eu, 1), 868100000, "SF9BW125", 868100000, "SF10BW125"},
      {"DR5 off5", WithOffset(eu, 5), 868100000, "SF7BW125", 868100000, "SF12BW125"},
      {"DR1 off3", WithOffset(eu, 3), 868100000, "SF11BW125", 868100000, "SF12BW125"},
      {"DR7 off2", WithOffset(eu, 2), 868100000, "FSK", 868100000, "SF7BW125"},
      {"DR6 off5", WithOffset(eu, 5), 868100000, "SF7BW250", 868100000, "SF11BW125"},
  };
  for (const auto& c : cases) ExpectRx1(c);
}

// AS923 treats offsets 6 and 7 as raising the rate by one and two, and the result is capped at
// DR5. DR3 with offset 7 gives 3+2 = DR5. DR5 with offset 6 would give 6 and is held at 5. DR7
// with offset 4 gives DR3.
TEST(RegionRx1Test, AS923) {
  const RadioPlan as = Plan(RegionId::kAS923, 2, {922000000});
  const Rx1Case cases[] = {
      {"DR0", as, 923200000, "SF12BW125", 923200000, "SF12BW125"},
      {"DR1", as, 923400000, "SF11BW125", 923400000, "SF11BW125"},
      {"DR2", as, 923200000, "SF10BW125", 923200000, "SF10BW125"},
      {"DR3", as, 922000000, "SF9BW125", 922000000, "SF9BW125"},
      {"DR4", as, 923200000, "SF8BW125", 923200000, "SF8BW125"},
      {"DR5", as, 923200000, "SF7BW125", 923200000, "SF7BW125"},
      // RX1 never goes above DR5 (DownlinkDwellTime 0).
      {"DR6", as, 923200000, "SF7BW250", 923200000, "SF7BW125"},
      {"DR7", as, 923200000, "FSK", 923200000, "SF7BW125"},
      {"DR2 off5", WithOffset(as, 5), 923200000, "SF10BW125", 923200000, "SF12BW125"},
      {"DR4 off2", WithOffset(as, 2), 923200000, "SF8BW125", 923200000, "SF10BW125"},
      {"DR7 off4", WithOffset(as, 4), 923200000, "FSK", 923200000, "SF9BW125"},
      // Offsets 6 and 7 raise the rate by one and two.
      {"DR0 off6", WithOffset(as, 6), 923200000, "SF12BW125", 923200000, "SF11BW125"},
      {"DR0 off7", WithOffset(as, 7), 923200000, "SF12BW125", 923200000, "SF10BW125"},
      {"DR3 off7", WithOffset(as, 7), 923200000, "SF9BW125", 923200000, "SF7BW125"},
      {"DR5 off6", WithOffset(as, 6), 923200000, "SF7BW125", 923200000, "SF7BW125"},
  };
  for (const auto& c : cases) ExpectRx1(c);
}

// KR920 subtracts the offset with a floor of DR0 and repeats the uplink frequency, including the
// plan's extra 922.7 MHz channel. DR5 with offset 5 gives DR0 (SF12BW125).
TEST(RegionRx1Test, KR920) {
  const RadioPlan kr = Plan(RegionId::kKR920, 2, {922700000});
  const Rx1Case cases[] = {
      {"DR0", kr, 922100000, "SF12BW125", 922100000, "SF12BW125"},
      {"DR1", kr, 922300000, "SF11BW125", 922300000, "SF11BW125"},
      {"DR2", kr, 922500000, "SF10BW125", 922500000, "SF10BW125"},
      {"DR3", kr, 922700000, "SF9BW125", 922700000, "SF9BW125"},
      {"DR4", kr, 922100000, "SF8BW125", 922100000, "SF8BW125"},
      {"DR5", kr, 922100000, "SF7BW125", 922100000, "SF7BW125"},
      {"DR5 off2", WithOffset(kr, 2), 922100000, "SF7BW125", 922100000, "SF9BW125"},
      {"DR2 off4", WithOffset(kr, 4), 922100000, "SF10BW125", 922100000, "SF12BW125"},
      {"DR5 off5", WithOffset(kr, 5), 922100000, "SF7BW125", 922100000, "SF12BW125"},
  };
  for (const auto& c : cases) ExpectRx1(c);
}

// IN865 raises the rate like AS923 with offsets 6 and 7, and it can reach DR7 (FSK): DR5 with
// offset 7 gives DR7. DR6 is undefined here, though. Both DR4 with offset 7 and DR7 with offset 1
// would land on DR6, and both expect DR5 (SF7BW125).
TEST(RegionRx1Test, IN865) {
  const RadioPlan in = Plan(RegionId::kIN865, 2, {866185000});
  const Rx1Case cases[] = {
      {"DR0", in, 865062500, "SF12BW125", 865062500, "SF12BW125"},
      {"DR1", in, 865402500, "SF11BW125", 865402500, "SF11BW125"},
      {"DR2", in, 865985000, "SF10BW125", 865985000, "SF10BW125"},
      {"DR3", in, 866185000, "SF9BW125", 866185000, "SF9BW125"},
      {"DR4", in, 865062500, "SF8BW125", 865062500, "SF8BW125"},
      {"DR5", in, 865062500, "SF7BW125", 865062500, "SF7BW125"},
      {"DR7", in, 865062500, "FSK", 865062500, "FSK"},
      {"DR3 off2", WithOffset(in, 2), 865062500, "SF9BW125", 865062500, "SF11BW125"},
      {"DR7 off1", WithOffset(in, 1), 865062500, "FSK", 865062500, "SF7BW125"},
      {"DR7 off5", WithOffset(in, 5), 865062500, "FSK", 865062500, "SF10BW125"},
      {"DR0 off6", WithOffset(in, 6), 865062500, "SF12BW125", 865062500, "SF11BW125"},
      {"DR4 off6", WithOffset(in, 6), 865062500, "SF8BW125", 865062500, "SF7BW125"},
      {"DR5 off7", WithOffset(in, 7), 865062500, "SF7BW125", 865062500, "FSK"},
      {"DR4 off7", WithOffset(in, 7), 865062500, "SF8BW125", 865062500, "SF7BW125"},
  };
  for (const auto& c : cases) ExpectRx1(c);
}

// Rx1 returns nullopt whenever the plan does not admit the uplink. That covers a frequency outside
// the sub-band or channel list, a DR of the wrong bandwidth for the channel (DR0 on 500 kHz
// channel 65, DR4 on 125 kHz channel 8), downlink-only, RFU or undefined rates, and plans that
// CheckPlan refuses.
TEST(RegionRx1Test, OffPlanUplinksGetNoWindow) {
  struct {
    const char* label;
    RadioPlan plan;
    uint32_t hz;
    int dr;
  } cases[] = {
      {"US other sub-band", Plan(RegionId::kUS915, 2), 902300000, 0},
      {"US other 500k channel", Plan(RegionId::kUS915, 2), 903000000, 4},
      {"US off grid", Plan(RegionId::kUS915, 2), 903950000, 0},
      {"US 125k rate on 500k channel", Plan(RegionId::kUS915, 2), 904600000, 0},
      {"US 500k rate on 125k channel", Plan(RegionId::kUS915, 2), 903900000, 4},
      {"US downlink rate", Plan(RegionId::kUS915, 2), 903900000, 8},
      {"US RFU rate", Plan(RegionId::kUS915, 2), 903900000, 5},
      {"AU 125k rate on 500k channel", Plan(RegionId::kAU915, 1), 915900000, 5},
      {"AU other sub-band", Plan(RegionId::kAU915, 1), 916800000, 0},
      {"EU channel not in plan", Plan(RegionId::kEU868), 867100000, 0},
      {"EU RX2 frequency", Plan(RegionId::kEU868), 869525000, 0},
      {"EU RFU rate", Plan(RegionId::kEU868), 868100000, 8},
      {"KR undefined DR6", Plan(RegionId::kKR920), 922100000, 6},
      {"IN undefined DR6", Plan(RegionId::kIN865), 865062500, 6},
      {"refused plan", Plan(RegionId::kEU868, 2, {}, 6), 868100000, 0},
      {"refused sub-band", Plan(RegionId::kUS915, 0), 903900000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rx1(c.plan, c.hz, c.dr), std::nullopt) << c.label;
  }
}

// ---- RX2, DLSettings, delays -------------------------------------------------------------

TEST(RegionRx2Test, Defaults) {
  struct {
    RegionId region;
    uint32_t hz;
    const char* datr;
  } cases[] = {
      {RegionId::kEU868, 869525000, "SF12BW125"}, {RegionId::kUS915, 923300000, "SF12BW500"},
      {RegionId::kAU915, 923300000, "SF12BW500"}, {RegionId::kAS923, 923200000, "SF10BW125"},
      {RegionId::kKR920, 921900000, "SF12BW125"}, {RegionId::kIN865, 866550000, "SF10BW125"},
  };
  // The RX2 DR is checked through DatrOf, so the expectation reads as rate text rather than a
  // region-specific DR number.
  for (const auto& c : cases) {
    const Channel rx2 = Rx2Default(c.region);
    EXPECT_EQ(rx2.freqHz, c.hz) << RegionName(c.region);
    EXPECT_EQ(DatrOf(c.region, rx2.dr), c.datr) << RegionName(c.region);
  }
}

// The cases fit DlSettings = offset in bits 4 and up, RX2 DR in the low four bits. For example,
// offset 1 with RX2 DR3 gives 0x13, and offset 2 with DR13 gives 0x2D.
TEST(RegionDlSettingsTest, Bytes) {
  struct {
    RadioPlan plan;
    int rx2Dr;
    uint8_t byte;
  } cases[] = {
      {Plan(RegionId::kEU868), 0, 0x00},
      {Plan(RegionId::kEU868, 2, {}, 1), 3, 0x13},
      {Plan(RegionId::kKR920, 2, {}, 5), 0, 0x50},
      {Plan(RegionId::kUS915, 2, {}, 3), 8, 0x38},
      {Plan(RegionId::kAU915, 1, {}, 0), 8, 0x08},
      {Plan(RegionId::kAS923, 2, {}, 7), 2, 0x72},
      {Plan(RegionId::kIN865, 2, {}, 6), 2, 0x62},
      {Plan(RegionId::kUS915, 2, {}, 2), 13, 0x2D},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DlSettings(c.plan, c.rx2Dr), c.byte) << RegionName(c.plan.region);
  }
}

TEST(RegionDelayTest, JoinAcceptUsesJoinDelayNotReceiveDelay) {
  // Takes no region or plan, so the join-accept wait is the same in every region.
  EXPECT_EQ(JoinAcceptRxDelaySeconds(), 5);
}

// ---- CFList ------------------------------------------------------------------------------------

TEST(RegionCfListTest, Bytes) {
  struct {
    const char* label;
    RadioPlan plan;
    const char* hex;  // empty: no CFList
  } cases[] = {
      // 867.1 MHz = 8671000 * 100 Hz = 0x844F18, and so on in 200 kHz steps.
      {"EU five", Plan(RegionId::kEU868, 2, kEuExtras), "184F84 E85684 B85E84 886684 586E84 00"},
      {"KR two", Plan(RegionId::kKR920, 2, {922700000, 922900000}),
       "F8CA8C C8D28C 000000 000000 000000 00"},
      {"IN one", Plan(RegionId::kIN865, 2, {866185000}), "5A2B84 000000 000000 000000 000000 00"},
      {"AS one", Plan(RegionId::kAS923, 2, {922000000}), "A0AF8C 000000 000000 000000 000000 00"},
      {"EU none", Plan(RegionId::kEU868), ""},
      {"US fixed", Plan(RegionId::kUS915, 2), ""},
      {"AU fixed", Plan(RegionId::kAU915, 1), ""},
      {"refused", Plan(RegionId::kEU868, 2, {870500000}), ""},
  };
  // The cases fit one rule. A dynamic plan that CheckPlan accepts and that has at least one extra
  // channel yields 16 bytes: five 3-byte little-endian frequencies in 100 Hz units, zeros in
  // unused slots, and one final zero byte. Fixed plans, plans without extras and refused plans
  // yield an empty result.
  for (const auto& c : cases) {
    EXPECT_EQ(CfList(c.plan), Hex(c.hex)) << c.label;
  }
}

// ---- LinkADRReq -----------------------------------------------------------------------------------

using Payloads = std::vector<std::array<uint8_t, 4>>;

// Each payload reads DR<<4 | TxPower, a two-byte little-endian channel mask, then ChMaskCntl<<4 |
// NbTrans; 0x35 is DR3 at power 5. Sub-band n first gets ChMaskCntl 7 with bit n-1 set, enabling
// channel 63+n. It then gets ChMaskCntl (n-1)/2 with the low or high mask byte 0xFF. For US
// sub-band 3 that is ChMaskCntl 1 with mask 0x00FF, channels 16 to 23. With NbTrans 3 the last
// byte is 0x13.
TEST(RegionLinkAdrBlockTest, FixedPlansConfineToSubBand) {
  struct {
    const char* label;
    RadioPlan plan;
    int dr;
    int txPower;
    int nbTrans;
    Payloads payloads;
  } cases[] = {
      // ChMaskCntl 7 with the 500 kHz channel 65, then ChMaskCntl 0 with
      // channels 8..15 (mask 0xFF00).
      {"US sb2", Plan(RegionId::kUS915, 2), 3, 5, 1, {{0x35, 0x02, 0x00, 0x71}, {0x35, 0x00, 0xFF, 0x01}}},
      {"US sb1", Plan(RegionId::kUS915, 1), 0, 0, 1, {{0x00, 0x01, 0x00, 0x71}, {0x00, 0xFF, 0x00, 0x01}}},
      {"US sb3", Plan(RegionId::kUS915, 3), 2, 10, 3, {{0x2A, 0x04, 0x00, 0x73}, {0x2A, 0xFF, 0x00, 0x13}}},
      {"US sb8", Plan(RegionId::kUS915, 8), 4, 0, 0, {{0x40, 0x80, 0x00, 0x70}, {0x40, 0x00, 0xFF, 0x30}}},
      // ChMaskCntl 7 with channel 64, then ChMaskCntl 0 with channels 0..7.
      {"AU sb1", Plan(RegionId::kAU915, 1), 5, 0, 1, {{0x50, 0x01, 0x00, 0x71}, {0x50, 0xFF, 0x00, 0x01}}},
      {"AU sb6", Plan(RegionId::kAU915, 6), 6, 2, 2, {{0x62, 0x20, 0x00, 0x72}, {0x62, 0x00, 0xFF, 0x22}}},
  };
  for (const auto& c : cases) {
    // The order matters. ChMaskCntl 7 comes first, and the sub-band block second, and the vector
    // comparison checks that order. NbTrans 0 (US sb8) passes through unchanged as 0x70 and 0x30.
    EXPECT_EQ(LinkAdrBlock(c.plan, c.dr, c.txPower, c.nbTrans), c.payloads) << c.label;
  }
}

// Dynamic plans get one command with ChMaskCntl 0 and one mask bit per channel, default channels
// first, then extras. EU868 and IN865 with three defaults give 0x07, and EU868 with five extras
// gives 0xFF. KR920 with one extra and AS923 with two give 0x0F.
TEST(RegionLinkAdrBlockTest, DynamicPlansEnableDefaultsAndExtras) {
  struct {
    const char* label;
    RadioPlan plan;
    int dr;
    int txPower;
    int nbTrans;
    Payloads payloads;
  } cases[] = {
      {"EU defaults", Plan(RegionId::kEU868), 5, 1, 1, {{0x51, 0x07, 0x00, 0x01}}},
      {"EU five extras", Plan(RegionId::kEU868, 2, kEuExtras), 0, 7, 2, {{0x07, 0xFF, 0x00, 0x02}}},
      {"AS two extras", Plan(RegionId::kAS923, 2, {922000000, 922200000}), 2, 0, 1, {{0x20, 0x0F, 0x00, 0x01}}},
      {"KR one extra", Plan(RegionId::kKR920, 2, {922700000}), 4, 3, 1, {{0x43, 0x0F, 0x00, 0x01}}},
      {"IN defaults", Plan(RegionId::kIN865), 7, 10, 1, {{0x7A, 0x07, 0x00, 0x01}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinkAdrBlock(c.plan, c.dr, c.txPower, c.nbTrans), c.payloads) << c.label;
  }
}

// An empty vector means refusal. The cases are a DR that is not an uplink rate, a TxPower above
// the region's highest index (10 for US915, 7 for EU868) or below zero, an NbTrans of 16 that does
// not fit four bits, and a plan that CheckPlan refuses.
TEST(RegionLinkAdrBlockTest, Refusals) {
  struct {
    const char* label;
    RadioPlan plan;
    int dr;
    int txPower;
    int nbTrans;
  } cases[] = {
      {"US downlink DR", Plan(RegionId::kUS915, 2), 8, 0, 1},
      {"US RFU DR", Plan(RegionId::kUS915, 2), 5, 0, 1},
      {"US power 11", Plan(RegionId::kUS915, 2), 0, 11, 1},
      {"EU power 8", Plan(RegionId::kEU868), 0, 8, 1},
      {"negative power", Plan(RegionId::kEU868), 0, -1, 1},
      {"NbTrans 16", Plan(RegionId::kEU868), 0, 0, 16},
      {"KR DR6", Plan(RegionId::kKR920), 6, 0, 1},
      {"refused plan", Plan(RegionId::kUS915, 9), 0, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(LinkAdrBlock(c.plan, c.dr, c.txPower, c.nbTrans).empty()) << c.label;
  }
}

// ---- Power ------------------------------------------------------------------------------------------

TEST(RegionPowerTest, UplinkTxPowerTables) {
  // UplinkPowerDbm maps a TxPower index to dBm, and indices outside 0..MaxTxPowerIndex give
  // nullopt. The cases step 2 dB down from each region's maximum: EU868 16 - 2*7 = 2, US915 30 -
  // 2*5 = 20, KR920 14 - 2*7 = 0.
  struct {
    RegionId region;
    int index;
    std::optional<int> dbm;
  } cases[] = {
      {RegionId::kEU868, 0, 16},  {RegionId::kEU868, 1, 14}, {RegionId::kEU868, 7, 2},
      {RegionId::kEU868, 8, std::nullopt}, {RegionId::kUS915, 0, 30}, {RegionId::kUS915, 5, 20},
      {RegionId::kUS915, 10, 10}, {RegionId::kUS915, 11, std::nullopt}, {RegionId::kAU915, 10, 10},
      {RegionId::kAS923, 0, 16},  {RegionId::kAS923, 7, 2}, {RegionId::kKR920, 0, 14},
      {RegionId::kKR920, 7, 0},   {RegionId::kIN865, 0, 30}, {RegionId::kIN865, 10, 10},
      {RegionId::kIN865, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UplinkPowerDbm(c.region, c.index), c.dbm) << RegionName(c.region) << " index " << c.index;
  }
  EXPECT_EQ(MaxTxPowerIndex(RegionId::kEU868), 7);
  EXPECT_EQ(MaxTxPowerIndex(RegionId::kUS915), 10);
  EXPECT_EQ(MaxTxPowerIndex(RegionId::kKR920), 7);
}

// The downlink limit depends on the frequency as well as the region. For EU868, 869.525 MHz gets
// 27 dBm, and every other EU868 frequency here gets 14, including one far outside the band.
TEST(RegionPowerTest, DownlinkLimits) {
  struct {
    RegionId region;
    uint32_t hz;
    int dbm;
  } cases[] = {
      {RegionId::kEU868, 869525000, 27}, {RegionId::kEU868, 868100000, 14},
      {RegionId::kEU868, 869850000, 14}, {RegionId::kEU868, 433175000, 14},
      {RegionId::kUS915, 923300000, 30}, {RegionId::kAU915, 927500000, 30},
      {RegionId::kAS923, 923200000, 16}, {RegionId::kKR920, 921900000, 23},
      {RegionId::kIN865, 866550000, 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownlinkPowerDbm(c.region, c.hz), c.dbm) << RegionName(c.region) << ' ' << c.hz;
  }
}

// ---- Payload sizes and ADR ------------------------------------------------------------------------------

TEST(RegionPayloadTest, MaximumSizes) {
  // `m` is the MaxMacPayload expectation and `n` the MaxAppPayload one. In every defined row n = m
  // - 8, and both are nullopt for undefined DRs. US915 and AU915 DR8 and DR9 are downlink rates
  // with their own limits, 61 and 137.
  struct {
    RegionId region;
    int dr;
    std::optional<int> m;
    std::optional<int> n;
  } cases[] = {
      {RegionId::kEU868, 0, 59, 51},   {RegionId::kEU868, 2, 59, 51},   {RegionId::kEU868, 3, 123, 115},
      {RegionId::kEU868, 4, 250, 242}, {RegionId::kEU868, 7, 250, 242}, {RegionId::kEU868, 8, {}, {}},
      {RegionId::kUS915, 0, 19, 11},   {RegionId::kUS915, 1, 61, 53},   {RegionId::kUS915, 2, 133, 125},
      {RegionId::kUS915, 3, 250, 242}, {RegionId::kUS915, 4, 250, 242}, {RegionId::kUS915, 5, {}, {}},
      {RegionId::kUS915, 8, 61, 53},   {RegionId::kUS915, 9, 137, 129}, {RegionId::kUS915, 10, 250, 242},
      {RegionId::kUS915, 13, 250, 242}, {RegionId::kUS915, 14, {}, {}},
      {RegionId::kAU915, 0, 59, 51},   {RegionId::kAU915, 3, 123, 115}, {RegionId::kAU915, 6, 250, 242},
      {RegionId::kAU915, 7, {}, {}},   {RegionId::kAU915, 8, 61, 53},   {RegionId::kAU915, 9, 137, 129},
      {RegionId::kAS923, 2, 59, 51},   {RegionId::kAS923, 6, 250, 242},
      {RegionId::kKR920, 3, 123, 115}, {RegionId::kKR920, 5, 250, 242}, {RegionId::kKR920, 6, {}, {}},
      {RegionId::kIN865, 1, 59, 51},   {RegionId::kIN865, 6, {}, {}},   {RegionId::kIN865, 7, 250, 242},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaxMacPayload(c.region, c.dr), c.m) << RegionName(c.region) << " DR" << c.dr;
    EXPECT_EQ(MaxAppPayload(c.region, c.dr), c.n) << RegionName(c.region) << " DR" << c.dr;
  }
}

// The ADR range tops out at US915 DR3, its fastest 125 kHz uplink rate, and at DR5 in the other
// regions. The 250 kHz, 500 kHz and FSK uplink rates (EU868 DR6 and DR7, AU915 DR6) therefore lie
// above every ADR maximum.
TEST(RegionAdrTest, Ranges) {
  struct {
    RegionId region;
    int minDr;
    int maxDr;
  } cases[] = {{RegionId::kEU868, 0, 5}, {RegionId::kUS915, 0, 3}, {RegionId::kAU915, 0, 5},
               {RegionId::kAS923, 0, 5}, {RegionId::kKR920, 0, 5}, {RegionId::kIN865, 0, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(AdrMinDr(c.region), c.minDr) << RegionName(c.region);
    EXPECT_EQ(AdrMaxDr(c.region), c.maxDr) << RegionName(c.region);
  }
}

// US915 and AU915 are fixed plans, whose channels come from the sub-band and which take no CFList
// or extras. The other four are dynamic.
TEST(RegionPlanKindTest, FixedAndDynamic) {
  EXPECT_TRUE(IsFixedPlan(RegionId::kUS915));
  EXPECT_TRUE(IsFixedPlan(RegionId::kAU915));
  for (RegionId id : {RegionId::kEU868, RegionId::kAS923, RegionId::kKR920, RegionId::kIN865}) {
    EXPECT_FALSE(IsFixedPlan(id)) << RegionName(id);
  }
}

}  // namespace
}  // namespace quorvex
