// The network's radio plan as the settings block keeps it (region, sub-band,
// RX1 data rate offset, extra channels), turned into a RadioPlan for the
// region tables and back. A block without a region (every file written
// before the plan could be set) has no plan: the server then answers as it
// always did, on the uplink's own channel and data rate.
#pragma once
#include <optional>
#include <string>

#include "lorawan/Region.h"
#include "platform/Settings.h"

namespace quorvex {

// The sub-band of a fixed plan whose block says 0: channels 8-15 and 65,
// where most eight-channel US915 gateways listen.
inline constexpr int kDefaultSubBand = 2;

// What the block says about the plan.
struct PlanSetting {
  // The plan, when the block names a region and the plan passes CheckPlan.
  std::optional<RadioPlan> plan;
  // Why the block's plan is not used: empty when there is a plan or no
  // region at all, else CheckPlan's message (or the unknown region number).
  std::string problem;
};

// Reads the plan's words of `block` (each atomically; the window or a
// reload may change them meanwhile, and the result is checked whole).
PlanSetting ReadPlan(const CSettingsBlock& block);

// The block's plan words as a plan, unchecked, for an editor that changes
// one of them and checks the whole: the region as stored (nullopt for none
// or an unknown number), sub-band 0 read as kDefaultSubBand.
std::optional<RegionId> RegionWord(const CSettingsBlock& block);
RadioPlan PlanWords(const CSettingsBlock& block);

// Writes `plan` into the block's words (the extra channels beyond the
// block's room are dropped; CheckPlan refuses more anyway).
void WritePlan(CSettingsBlock& block, const RadioPlan& plan);

// Clears the plan: the block names no region, with every plan word 0.
void ClearPlan(CSettingsBlock& block);

}  // namespace quorvex
