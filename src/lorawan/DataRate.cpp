#include "lorawan/DataRate.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <limits>

#include "platform/Trace.h"
#include "util/WinUtils.h"

namespace quorvex {
namespace {

// Demodulation floor in dB, indexed by 12 minus the spreading factor (SF12..SF7).
constexpr std::array<double, 6> kSnrFloor = {-20.0, -17.5, -15.0, -12.5, -10.0, -7.5};
constexpr double kSnrMargin = 3.0;

// Leading decimal integer as the C library reads it (white space, sign,
// digits); 0 when there is none, saturated instead of overflowing.
int64_t LeadingInt64(const std::string& text) {
  return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// Timestamps are at most 10 digits; anything longer must still not overflow.
int64_t SaturatingAdd(int64_t value, uint32_t delay) {
  const int64_t limit = std::numeric_limits<int64_t>::max();
  return value > limit - static_cast<int64_t>(delay) ? limit : value + static_cast<int64_t>(delay);
}

}  // namespace

int GetSf(const std::string& datr) {
  const int64_t v = LeadingInt64(CWinUtils::GetSfText(datr));
  return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

int GetSnrMarginSteps(float snr, int start) {
  // A start below 0 would be a spreading factor above 12: no table entry.
  if (start < 0 || start >= 5) return 0;
  int steps = 0;
  for (int i = start; i <= 4; ++i) {
    if (!(snr > kSnrFloor[static_cast<std::size_t>(i)] + kSnrMargin)) break;
    ++steps;
  }
  return std::min(steps, 3);
}

int IsHighFloat(const std::string& a, const std::string& b) {
  if (a.empty()) return 0;
  if (b.empty()) return 1;
  const double x = std::strtod(a.c_str(), nullptr);
  const double y = std::strtod(b.c_str(), nullptr);
  const int result = x > y ? 1 : 0;
  TraceLine("CWinUtils::IsHighFloat %f  %f  %d \r\n", x, y, result);
  return result;
}

int64_t AddDelayToTmst(const std::string& tmst, uint32_t delay) {
  if (tmst.size() < 5) return SaturatingAdd(LeadingInt64(tmst), delay);
  // The counter's full range does not fit a signed 32-bit conversion, so the
  // milliseconds are added to the head and the microsecond digits kept.
  const std::string head = tmst.substr(0, tmst.size() - 3);
  const std::string tail = tmst.substr(tmst.size() - 3);
  const int64_t sum = SaturatingAdd(LeadingInt64(head), delay / 1000);
  return LeadingInt64(std::to_string(sum) + tail);
}

}  // namespace quorvex
