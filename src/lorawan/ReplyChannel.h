// Where a class A answer (a join accept, or the reply to a data uplink)
// leaves: under a radio plan, the region's RX1 channel and data rate for the
// uplink's frequency and data rate, at the region's power for that
// frequency. Without a plan the server answers as it always did: on the
// uplink's own frequency and data rate at kLegacyPowerDbm. Pure; the texts
// are the packet forwarder's ("902.3", "SF10BW125").
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lorawan/Region.h"

namespace quorvex {

// The power every answer went out at before radio plans existed.
inline constexpr int kLegacyPowerDbm = 20;

struct TxChannel {
  uint32_t freqHz = 0;
  std::string datr;
  int powerDbm = 0;
};

// An uplink's "freq" text in MHz as Hz (rounded to the nearest Hz); nullopt
// for text that is not a positive number below 4295 MHz.
std::optional<uint32_t> FreqHzOfText(std::string_view mhz);

// The RX1 channel of the answer to an uplink heard at `freqText`/`datrText`
// under `plan`. A join accept is answered with the region's RX1 data rate
// offset 0 (the device learns the plan's offset from the accept itself).
// nullopt when the uplink is not on the plan: its frequency is not one of
// the plan's uplink channels or its data rate not one of its uplink rates.
std::optional<TxChannel> Rx1Channel(const RadioPlan& plan, std::string_view freqText, std::string_view datrText,
                                    bool joinAccept);

// Why an uplink at `freqText`/`datrText` is not on `plan` ("902.3 MHz
// SF10BW125 is not an uplink channel of US915 sub-band 2"); empty when it is.
std::string OffPlanText(const RadioPlan& plan, std::string_view freqText, std::string_view datrText);

}  // namespace quorvex
