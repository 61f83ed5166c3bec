// The radio plan as operator options, the same for the admin tool, the
// window and the server's trace: the option names "region", "sub-band",
// "rx1-dr-offset" and "channels", their texts, and the rule that takes a
// typed value into the settings block. A change is checked as a whole plan
// (CheckPlan) before it is kept, so a block never holds a plan the tables
// refuse; a refused change leaves the block as it was.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "lorawan/PlanSetting.h"
#include "records/FormRules.h"

namespace quorvex {

// Whether `name` is one of the plan's option names.
bool IsPlanOption(const std::string& name);

// Sets plan option `name` from the operator's text `value`:
//  region         none, EU868, US915, AU915, AS923, KR920, IN865 (any case);
//                 none clears the whole plan
//  sub-band       1..8 (US915, AU915)
//  rx1-dr-offset  0..the region's highest
//  channels       none, or up to five frequencies in MHz separated by
//                 commas ("867.1,867.3"), sent in the join accept
// Refused, naming the option, for an unreadable value or a plan the region
// tables refuse (their message).
RuleResult SetPlanOption(CSettingsBlock& block, const std::string& name, const std::string& value);

// The plan's options as name/text pairs in the order above ("region none"
// when no plan is set; then only the region is listed).
std::vector<std::pair<std::string, std::string>> PlanOptionTexts(const CSettingsBlock& block);

// The plan as the window's form shows it: one text per option, named as
// the options are.
struct PlanForm {
  std::string region;       // "none" or a region's name
  std::string subBand;      // "1".."8"
  std::string rx1DrOffset;  // "0".."7"
  std::string channels;     // "none" or MHz separated by commas
};

// The form of the block's plan (the texts of PlanOptionTexts; a block
// without a region shows the defaults of the other options).
PlanForm PlanFormOf(const CSettingsBlock& block);

// Takes the whole form into the block, all or nothing: region none clears
// the plan; otherwise every field is read and the plan checked as a whole.
// A refusal names the option it is about (RuleResult::field) with the same
// message as SetPlanOption; the block is then unchanged.
RuleResult ApplyPlanForm(const PlanForm& form, CSettingsBlock& block);

// "US915 sub-band 2", "EU868 +3 channels", "KR920", or "none": one line for
// the window's server page and the trace.
std::string PlanSummary(const CSettingsBlock& block);

}  // namespace quorvex
