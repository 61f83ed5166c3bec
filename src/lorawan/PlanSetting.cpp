/*
 * Converts between the radio-plan words of a CSettingsBlock and a RadioPlan. The region word holds
 * RegionId plus one, so 0 means no plan is set. ReadPlan range-checks it and runs CheckPlan,
 * returning either a plan or a problem text. WritePlan and ClearPlan store the words back.
 */
#include "lorawan/PlanSetting.h"

namespace quorvex {

namespace {

constexpr int kRegionCount = static_cast<int>(RegionId::kIN865) + 1;

}  // namespace

std::optional<RegionId> RegionWord(const CSettingsBlock& block) {
  const int32_t region = block.m_nRegion.Load();
  if (region < 1 || region > kRegionCount) return std::nullopt;
  // Example: stored word 1 gives the RegionId whose value is 0.
  return static_cast<RegionId>(region - 1);
}

RadioPlan PlanWords(const CSettingsBlock& block) {
  RadioPlan plan;
  // An absent or out-of-range word keeps RadioPlan's default region here; only ReadPlan rejects
  // such words.
  plan.region = RegionWord(block).value_or(plan.region);
  const int32_t subBand = block.m_nSubBand.Load();
  // A stored 0 stands for kDefaultSubBand.
  plan.subBand = subBand == 0 ? kDefaultSubBand : subBand;
  plan.rx1DrOffset = block.m_nRx1DrOffset.Load();
  for (const COptionWord& channel : block.m_nExtraChannelHz) {
    const int32_t hz = channel.Load();
    // Zero words are skipped, so the plan's list is packed even when the stored slots have gaps.
    if (hz != 0) plan.extraChannelsHz.push_back(static_cast<uint32_t>(hz));
  }
  return plan;
}

PlanSetting ReadPlan(const CSettingsBlock& block) {
  const int32_t region = block.m_nRegion.Load();
  // Region 0 yields a value-initialised PlanSetting: no plan and no problem text.
  if (region == 0) return {};
  if (region < 1 || region > kRegionCount) return {std::nullopt, "unknown region " + std::to_string(region)};
  RadioPlan plan = PlanWords(block);
  std::string problem = CheckPlan(plan);
  if (!problem.empty()) return {std::nullopt, std::move(problem)};
  return {std::move(plan), {}};
}

void WritePlan(CSettingsBlock& block, const RadioPlan& plan) {
  block.m_nRegion = static_cast<int32_t>(plan.region) + 1;
  block.m_nSubBand = plan.subBand;
  block.m_nRx1DrOffset = plan.rx1DrOffset;
  // Only the first kSettingsExtraChannels frequencies are stored; unused slots are written as 0,
  // which PlanWords skips.
  for (std::size_t i = 0; i < kSettingsExtraChannels; ++i)
    block.m_nExtraChannelHz[i] = i < plan.extraChannelsHz.size() ? static_cast<int32_t>(plan.extraChannelsHz[i]) : 0;
}

void ClearPlan(CSettingsBlock& block) {
  block.m_nRegion = 0;
  block.m_nSubBand = 0;
  block.m_nRx1DrOffset = 0;
  for (COptionWord& channel : block.m_nExtraChannelHz) channel = 0;
}

}  // namespace quorvex
