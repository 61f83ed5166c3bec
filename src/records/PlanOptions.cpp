/*
 * Maps the four plan options between operator texts and the RadioPlan in a settings block.
 * SetPlanOption and ApplyPlanForm build a plan, read values into it with ApplyValue, and when a
 * region is set check the whole plan with CheckPlan before WritePlan. Every refusal returns before
 * the block is written. The text side (PlanFormOf, PlanOptionTexts, PlanSummary, ChannelsText)
 * reads the block through PlanWords and RegionWord. One option may be set while no region is
 * chosen; it is then only range-checked and stored with region 0.
 */
#include "records/PlanOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace quorvex {

namespace {

constexpr char kRegion[] = "region";
constexpr char kSubBand[] = "sub-band";
constexpr char kRx1DrOffset[] = "rx1-dr-offset";
constexpr char kChannels[] = "channels";

// A small decimal integer, digits only.
bool ReadSmallInt(const std::string& text, int& out) {
  // At most three digits keeps the value below 1000, so it cannot overflow; callers check the
  // actual range.
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// One frequency in MHz ("867.1"), to Hz rounded to the nearest Hz.
bool ReadMhz(const std::string& text, uint32_t& hz) {
  // Only digits and dots get past this filter, so strtod never sees signs, exponents, spaces or
  // hex. "8.6.1" passes the filter but fails the end check, because strtod stops at the second
  // dot.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const double mhz = std::strtod(text.c_str(), &end);
  // The 4294 MHz limit keeps the Hz value within uint32_t, whose maximum is 4294967295. Example:
  // "867.1" becomes 867100000.
  if (errno != 0 || end != text.c_str() + text.size() || mhz <= 0 || mhz >= 4294.0) return false;
  hz = static_cast<uint32_t>(std::llround(mhz * 1e6));
  return true;
}

bool ReadChannels(const std::string& text, std::vector<uint32_t>& out) {
  out.clear();
  // Only the exact text "none" gives an empty list; an empty text is refused by ReadMhz.
  if (text == "none") return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    uint32_t hz = 0;
    // For the last item comma is npos, and substr then takes the rest of the text. An empty item,
    // as in "867.1,,867.3" or after a trailing comma, is refused.
    if (!ReadMhz(text.substr(start, comma - start), hz)) return false;
    out.push_back(hz);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

RuleResult Refuse(const std::string& name, const std::string& message) {
  return RuleResult::Refuse(name + ": " + message, name);
}

RuleResult RefuseRegion(const std::string& value) {
  return Refuse(kRegion, "unknown region '" + value + "' (EU868, US915, AU915, AS923, KR920, IN865 or none)");
}

// The channels as the operator writes them: "867.1,867.3", or "none".
std::string ChannelsText(const RadioPlan& plan) {
  std::string channels;
  // Commas go only between items, never before the first.
  for (uint32_t hz : plan.extraChannelsHz) channels += (channels.empty() ? "" : ",") + MhzText(hz);
  return channels.empty() ? "none" : channels;
}

// The option a message of CheckPlan is about.
const char* FieldOfProblem(const std::string& problem) {
  // The option is chosen by how the message begins; any other message is taken to be about the
  // channels.
  if (problem.rfind("sub-band", 0) == 0) return kSubBand;
  if (problem.rfind("RX1", 0) == 0) return kRx1DrOffset;
  return kChannels;
}

// Takes `value` into `plan`; a refusal when it cannot be read.
RuleResult ApplyValue(RadioPlan& plan, const std::string& name, const std::string& value) {
  if (name == kSubBand) {
    // Only the number is read here; 1..8 is enforced by CheckPlan, or in SetPlanOption when no
    // region is set.
    if (!ReadSmallInt(value, plan.subBand)) return Refuse(name, "enter a number 1..8");
  } else if (name == kRx1DrOffset) {
    if (!ReadSmallInt(value, plan.rx1DrOffset)) return Refuse(name, "enter a number");
  } else if (name == kChannels) {
    // The count limit is checked after every frequency has been read. A refused list may leave
    // extraChannelsHz cleared or partly filled, but both callers pass a local plan.
    if (!ReadChannels(value, plan.extraChannelsHz) || plan.extraChannelsHz.size() > kSettingsExtraChannels)
      return Refuse(name, "enter none or up to 5 frequencies in MHz separated by commas (867.1,867.3)");
  }
  return RuleResult::Accept();
}

}  // namespace

bool IsPlanOption(const std::string& name) {
  return name == kRegion || name == kSubBand || name == kRx1DrOffset || name == kChannels;
}

RuleResult SetPlanOption(CSettingsBlock& block, const std::string& name, const std::string& value) {
  // Works on a copy of the stored plan, so a refusal leaves the block as it was.
  RadioPlan plan = PlanWords(block);
  std::optional<RegionId> region = RegionWord(block);
  if (name == kRegion) {
    if (value == "none") {
      // "none" clears the plan at once, and no other value is checked.
      ClearPlan(block);
      return RuleResult::Accept();
    }
    region = RegionFromName(value);
    if (!region) return RefuseRegion(value);
    plan.region = *region;
  } else if (const RuleResult read = ApplyValue(plan, name, value); !read.ok) {
    return read;
  }
  // region is the stored region unless this call has just set it.
  if (region) {
    if (const std::string problem = CheckPlan(plan); !problem.empty()) return Refuse(name, problem);
    WritePlan(block, plan);
    return RuleResult::Accept();
  }
  // No region yet: the value is kept for when one is chosen, within the
  // widest range any region allows.
  if (name == kSubBand && (plan.subBand < 1 || plan.subBand > 8)) return Refuse(name, "enter a number 1..8");
  // ReadSmallInt reads digits only, so the offset cannot be negative and only the upper bound is
  // checked.
  if (name == kRx1DrOffset && plan.rx1DrOffset > 7) return Refuse(name, "enter a number 0..7");
  WritePlan(block, plan);
  // Setting region 0 after WritePlan keeps the block without a region while the other option is
  // stored.
  block.m_nRegion = 0;
  return RuleResult::Accept();
}

PlanForm PlanFormOf(const CSettingsBlock& block) {
  const RadioPlan plan = PlanWords(block);
  const std::optional<RegionId> region = RegionWord(block);
  // Without a region the other texts still come from PlanWords, that is, from what the block
  // holds.
  return {region ? RegionName(*region) : "none", std::to_string(plan.subBand), std::to_string(plan.rx1DrOffset),
          ChannelsText(plan)};
}

RuleResult ApplyPlanForm(const PlanForm& form, CSettingsBlock& block) {
  if (form.region == "none") {
    ClearPlan(block);
    return RuleResult::Accept();
  }
  const std::optional<RegionId> region = RegionFromName(form.region);
  if (!region) return RefuseRegion(form.region);
  // A fresh plan, so only the form's values count and nothing stored in the block is merged in.
  RadioPlan plan;
  plan.region = *region;
  // The order of these pairs decides which refusal is returned when several fields are bad.
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{kSubBand, form.subBand},
                                    {kRx1DrOffset, form.rx1DrOffset},
                                    {kChannels, form.channels}}) {
    if (const RuleResult read = ApplyValue(plan, name, value); !read.ok) return read;
  }
  // The refusal names the option that FieldOfProblem derives from CheckPlan's message.
  if (const std::string problem = CheckPlan(plan); !problem.empty()) return Refuse(FieldOfProblem(problem), problem);
  WritePlan(block, plan);
  return RuleResult::Accept();
}

std::vector<std::pair<std::string, std::string>> PlanOptionTexts(const CSettingsBlock& block) {
  const std::optional<RegionId> region = RegionWord(block);
  // Without a region only the region pair is listed.
  if (!region) return {{kRegion, "none"}};
  const RadioPlan plan = PlanWords(block);
  return {{kRegion, RegionName(*region)},
          {kSubBand, std::to_string(plan.subBand)},
          {kRx1DrOffset, std::to_string(plan.rx1DrOffset)},
          {kChannels, ChannelsText(plan)}};
}

std::string PlanSummary(const CSettingsBlock& block) {
  const std::optional<RegionId> region = RegionWord(block);
  if (!region) return "none";
  const RadioPlan plan = PlanWords(block);
  std::string text = RegionName(*region);
  // Regions with a fixed plan show their sub-band and never a channel count.
  if (IsFixedPlan(*region)) return text + " sub-band " + std::to_string(plan.subBand);
  if (!plan.extraChannelsHz.empty()) text += " +" + std::to_string(plan.extraChannelsHz.size()) + " channels";
  return text;
}

}  // namespace quorvex
