/*
 * Turns the packet forwarder's frequency and data-rate texts into the answer channel a radio plan
 * gives, or into a reason the uplink is off the plan. Both paths parse the frequency with
 * FreqHzOfText and the data rate with DrOfDatr, and stop at the first step that fails.
 */
#include "lorawan/ReplyChannel.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace quorvex {

namespace {

std::string PlanName(const RadioPlan& plan) {
  std::string name = RegionName(plan.region);
  // Only fixed plans add a sub-band, so a sub-band 2 plan reads as the region name followed by "
  // sub-band 2".
  if (IsFixedPlan(plan.region)) name += " sub-band " + std::to_string(plan.subBand);
  return name;
}

}  // namespace

std::optional<uint32_t> FreqHzOfText(std::string_view mhz) {
  const std::string text(mhz.substr(0, 32));
  // The filter admits no sign, exponent, space or letter, so strtod can only read a plain decimal;
  // "1.2.3" fails below because strtod stops at the second dot.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Zero is refused, and 4295 MHz or more would not fit in uint32_t as Hz; "902.3" gives
  // 902300000.
  if (errno != 0 || end != text.c_str() + text.size() || !(value > 0) || value >= 4295.0) return std::nullopt;
  return static_cast<uint32_t>(std::llround(value * 1e6));
}

std::optional<TxChannel> Rx1Channel(const RadioPlan& plan, std::string_view freqText, std::string_view datrText,
                                    bool joinAccept) {
  const std::optional<uint32_t> hz = FreqHzOfText(freqText);
  const std::optional<int> dr = DrOfDatr(plan.region, datrText, true);
  if (!hz || !dr) return std::nullopt;
  RadioPlan answered = plan;
  // The plan is copied, so the join accept's zero offset leaves the caller's plan untouched.
  if (joinAccept) answered.rx1DrOffset = 0;
  const std::optional<Channel> rx1 = Rx1(answered, *hz, *dr);
  if (!rx1) return std::nullopt;
  const std::optional<std::string> datr = DatrOf(plan.region, rx1->dr);
  if (!datr) return std::nullopt;
  return TxChannel{rx1->freqHz, *datr, DownlinkPowerDbm(plan.region, rx1->freqHz)};
}

std::string OffPlanText(const RadioPlan& plan, std::string_view freqText, std::string_view datrText) {
  const std::optional<uint32_t> hz = FreqHzOfText(freqText);
  const std::string heard = std::string(freqText) + " MHz " + std::string(datrText);
  // Checks run channel, then data rate, then their pairing; the text names the first failure and
  // quotes the frequency as heard, not as parsed.
  if (!hz || !IsUplinkChannel(plan, *hz)) return heard + " is not an uplink channel of " + PlanName(plan);
  const std::optional<int> dr = DrOfDatr(plan.region, datrText, true);
  if (!dr || !IsUplinkDr(plan.region, *dr)) return heard + " is not an uplink data rate of " + PlanName(plan);
  if (!Rx1(plan, *hz, *dr)) return heard + ": the data rate does not match the channel in " + PlanName(plan);
  return {};
}

}  // namespace quorvex
