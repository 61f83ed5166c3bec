// The radio plan as operator options: what each option takes, the whole
// plan checked before anything is kept, the texts `options show` lists, and
// the settings file that keeps the plan (a file written before the plan
// existed reads as no plan).
#include "records/PlanOptions.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace quorvex {
namespace {

using Texts = std::vector<std::pair<std::string, std::string>>;

TEST(PlanOptionsTest, EachChangeIsCheckedAsAWholePlan) {
  struct Step {
    const char* name;
    const char* value;
    const char* refusal;  // empty: accepted
  } steps[] = {
      {"sub-band", "3", ""},  // kept for a region chosen later
      {"sub-band", "9", "sub-band: enter a number 1..8"},
      {"region", "US916", "region: unknown region 'US916' (EU868, US915, AU915, AS923, KR920, IN865 or none)"},
      {"region", "us915", ""},
      {"rx1-dr-offset", "4", "rx1-dr-offset: RX1 data rate offset 4 is outside 0..3"},
      {"rx1-dr-offset", "3", ""},
      {"channels", "867.1", "channels: extra channels do not apply to US915, whose channels are fixed (choose a sub-band)"},
  };
  CSettingsBlock block;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.name) + " " + s.value);
    const RuleResult result = SetPlanOption(block, s.name, s.value);
    EXPECT_EQ(result.message, s.refusal);
    EXPECT_EQ(result.ok, s.refusal[0] == '\0');
    if (!result.ok) {
      EXPECT_EQ(result.field, s.name);
    }
  }
  EXPECT_EQ(PlanOptionTexts(block),
            (Texts{{"region", "US915"}, {"sub-band", "3"}, {"rx1-dr-offset", "3"}, {"channels", "none"}}));
  EXPECT_EQ(PlanSummary(block), "US915 sub-band 3");
  ASSERT_TRUE(ReadPlan(block).plan.has_value());
  EXPECT_EQ(ReadPlan(block).plan->subBand, 3);

  // To a dynamic plan: the channels follow, checked against its band.
  ASSERT_TRUE(SetPlanOption(block, "region", "EU868").ok);
  EXPECT_EQ(SetPlanOption(block, "channels", "867.1,870.5").message,
            "channels: CFList frequency 870.5 MHz is outside the EU868 band (863-870 MHz)");
  EXPECT_EQ(SetPlanOption(block, "channels", "867.1;867.3").field, "channels");
  EXPECT_FALSE(SetPlanOption(block, "channels", "867.1,867.3,867.5,867.7,867.9,868.8").ok);
  ASSERT_TRUE(SetPlanOption(block, "channels", "867.1,867.3,867.5").ok);
  EXPECT_EQ(PlanOptionTexts(block),
            (Texts{{"region", "EU868"}, {"sub-band", "3"}, {"rx1-dr-offset", "3"}, {"channels", "867.1,867.3,867.5"}}));
  EXPECT_EQ(PlanSummary(block), "EU868 +3 channels");

  // none clears the whole plan: the server answers as it always did.
  ASSERT_TRUE(SetPlanOption(block, "region", "none").ok);
  EXPECT_EQ(PlanOptionTexts(block), (Texts{{"region", "none"}}));
  EXPECT_FALSE(ReadPlan(block).plan.has_value());
  EXPECT_EQ(ReadPlan(block).problem, "");
}

TEST(PlanOptionsTest, TheSettingsFileKeepsThePlanAndAnOlderFileHasNone) {
  test::TempDir dir;
  const std::string path = dir.File(kSettingsFileName);
  CSettingsBlock older;  // the defaults: what every file written before holds
  ASSERT_TRUE(older.SaveSettings(path));
  CSettingsBlock block;
  ASSERT_TRUE(block.LoadSettings(path));
  EXPECT_FALSE(ReadPlan(block).plan.has_value());
  EXPECT_EQ(PlanSummary(block), "none");

  ASSERT_TRUE(SetPlanOption(block, "region", "AU915").ok);
  ASSERT_TRUE(SetPlanOption(block, "sub-band", "1").ok);
  ASSERT_TRUE(block.SaveSettings(path));
  CSettingsBlock reread;
  ASSERT_TRUE(reread.LoadSettings(path));
  EXPECT_EQ(PlanSummary(reread), "AU915 sub-band 1");
  EXPECT_EQ(reread.m_nAdrRxCount.Load(), kAdrRxCountDefault);  // the other options as they were

  // Words no editor would write (a file changed by hand) give no plan, and say why.
  reread.m_nRegion = 42;
  EXPECT_EQ(ReadPlan(reread).problem, "unknown region 42");
  reread.m_nRegion = 2;  // US915
  reread.m_nSubBand = 12;
  EXPECT_EQ(ReadPlan(reread).problem, "sub-band 12 is outside 1..8");
}

}  // namespace
}  // namespace quorvex
