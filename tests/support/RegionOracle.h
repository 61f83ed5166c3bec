// Where a device of the tests listens for RX1, written out by hand from the
// LoRaWAN Regional Parameters for the plans the end-to-end tests use, and
// kept apart from the server's own region tables so that it can tell them
// wrong. US902-928: uplink channel n is 902.3 MHz + 0.2 MHz x n (n < 64) or
// 903.0 MHz + 1.6 MHz x (n - 64); RX1 is 923.3 MHz + 0.6 MHz x (n mod 8), at
// DR10..13 for DR0..3 and DR13 for DR4 (RX1DROffset 0). EU863-870: RX1 on
// the uplink's channel at the uplink's rate (RX1DROffset 0).
#pragma once
#include <cmath>
#include <optional>
#include <string>

namespace quorvex::test {

struct Rx1Expectation {
  std::string freq;  // as the txpk's text: "923.3"
  std::string datr;
};

// The US915 uplink channel at `mhz`, or nothing off the grid.
inline std::optional<int> Us915Channel(double mhz) {
  const long khz = std::lround(mhz * 1000);
  if (khz >= 902300 && khz <= 914900 && (khz - 902300) % 200 == 0) return static_cast<int>((khz - 902300) / 200);
  if (khz >= 903000 && khz <= 914200 && (khz - 903000) % 1600 == 0) return 64 + static_cast<int>((khz - 903000) / 1600);
  return std::nullopt;
}

inline std::optional<Rx1Expectation> Us915Rx1(double mhz, const std::string& datr) {
  static const struct {
    const char* up;
    const char* down;
  } kRates[] = {{"SF10BW125", "SF10BW500"}, {"SF9BW125", "SF9BW500"}, {"SF8BW125", "SF8BW500"},
                {"SF7BW125", "SF7BW500"},   {"SF8BW500", "SF7BW500"}};
  const std::optional<int> channel = Us915Channel(mhz);
  if (!channel) return std::nullopt;
  for (const auto& rate : kRates) {
    if (datr != rate.up) continue;
    const int tenthsKhz = 9233 + 6 * (*channel % 8);  // in 100 kHz steps
    return Rx1Expectation{std::to_string(tenthsKhz / 10) + "." + std::to_string(tenthsKhz % 10), rate.down};
  }
  return std::nullopt;
}

}  // namespace quorvex::test
