// Regional radio parameters for LoRaWAN 1.0.2 devices: the channels a device
// may send on, its data rates, where and how fast the server answers in RX1
// and RX2, the join accept's CFList, the LinkADRReq block that keeps a
// fixed-plan device on the operator's sub-band, transmit powers and payload
// limits. The values are those of the public "LoRaWAN Regional Parameters
// v1.0.2rB"; a value taken from a later RP002-1.0.x release because 1.0.2rB
// has it wrong says so where it is defined (Region.cpp).
//
// Pure functions over constant tables: no state, no I/O, safe on any thread.
// Every frequency is an integer number of Hz. A data rate is the region's DR
// index (0..15). A RegionId outside the enumeration is treated as unknown:
// optionals are empty, numbers are 0, vectors are empty.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

enum class RegionId { kEU868, kUS915, kAU915, kAS923, kKR920, kIN865 };

// "EU868", "US915", "AU915", "AS923", "KR920", "IN865"; "?" for an unknown id.
const char* RegionName(RegionId id);
// A frequency in MHz without trailing zeros, as operators write it: "870.5",
// "865.0625", "923.3".
std::string MhzText(uint32_t hz);
// The region named `name`, compared without regard to case; nullopt for any
// other text (no trimming, no aliases).
std::optional<RegionId> RegionFromName(std::string_view name);

// Whether the region has a fixed channel grid (US915, AU915: 64 + 8 uplink
// channels, sub-bands chosen by LinkADRReq) rather than a few default
// channels plus channels the server adds (all the others).
bool IsFixedPlan(RegionId id);

// The operator's plan.
struct RadioPlan {
  RegionId region = RegionId::kKR920;
  // Fixed plans only: 1..8. Sub-band n holds the 125 kHz channels
  // 8*(n-1)..8*n-1 and the 500 kHz channel 64+n-1. Ignored by dynamic plans.
  int subBand = 2;
  // Dynamic plans only: up to 5 channels beyond the region's defaults, sent
  // in the join accept's CFList in this order. Must be empty for fixed plans.
  std::vector<uint32_t> extraChannelsHz;
  // RX1DROffset: 0..5 (EU868, KR920, AU915), 0..3 (US915), 0..7 (AS923, IN865).
  int rx1DrOffset = 0;
};

// Empty when the plan can be used, else one operator message naming the first
// bad part, e.g. "sub-band 9 is outside 1..8", "CFList frequency 870.5 MHz is
// outside the EU868 band (863-870 MHz)", "RX1 data rate offset 6 is outside
// 0..5", "at most 5 extra channels". Extra channels must also be whole
// multiples of 100 Hz (the CFList's unit) and differ from the defaults and
// from each other.
std::string CheckPlan(const RadioPlan& plan);

struct Channel {
  uint32_t freqHz = 0;
  int dr = 0;  // data-rate index of the region
  bool operator==(const Channel&) const = default;
};

// ---- Data rates ---------------------------------------------------------
// The packet forwarder's text for a data rate: "SF10BW125", "SF8BW500"; the
// FSK rate (EU868, AS923 and IN865 DR7) is "FSK". nullopt for a DR the region
// does not define (RFU).
std::optional<std::string> DatrOf(RegionId id, int dr);
// The DR of a packet forwarder's data-rate text, case-insensitive, looked up
// among the uplink DRs (uplink = true) or the downlink DRs (uplink = false).
// This matters in US915/AU915, where one text can name two DRs: "SF8BW500" is
// DR4 (US915) / DR6 (AU915) up and DR12 down, "SF10BW500" is only a downlink
// DR (DR10) and "SF10BW125" only an uplink one (US915 DR0). "FSK" and the
// forwarder's numeric "50000" both give the FSK DR. nullopt when no DR of
// that direction has this text.
std::optional<int> DrOfDatr(RegionId id, std::string_view datr, bool uplink);
// A DR a device may use for uplinks (US915 DR0..4, AU915 DR0..6, EU868 and
// AS923 DR0..7, KR920 DR0..5, IN865 DR0..5 and DR7).
bool IsUplinkDr(RegionId id, int dr);

// ---- Channels -----------------------------------------------------------
// Whether `freqHz` is an uplink channel of the plan: for fixed plans one of
// the nine channels of the plan's sub-band, for dynamic plans one of the
// region's default channels or the plan's extra channels. False for a plan
// that CheckPlan refuses.
bool IsUplinkChannel(const RadioPlan& plan, uint32_t freqHz);
// Fixed plans only: the uplink channel (0..63 at 125 kHz, 64..71 at 500 kHz)
// whose centre is exactly `freqHz`; nullopt off the grid and in dynamic plans.
std::optional<int> UplinkChannelIndex(RegionId id, uint32_t freqHz);

// ---- Receive windows ----------------------------------------------------
// Where the device listens in RX1 after an uplink at `uplinkFreqHz` and
// `uplinkDr`, with the plan's RX1 data rate offset. US915 and AU915: the
// 500 kHz downlink channel 923.3 MHz + 0.6 MHz * (uplink channel mod 8);
// dynamic plans: the uplink's own frequency. The DR comes from the region's
// RX1 table (AS923 as with DownlinkDwellTime 0). nullopt when the plan is
// refused by CheckPlan, the frequency is not an uplink channel of the plan,
// the DR is not an uplink DR, or (fixed plans) the DR's bandwidth does not
// match the channel's (125 kHz channels vs the 500 kHz channel).
std::optional<Channel> Rx1(const RadioPlan& plan, uint32_t uplinkFreqHz, int uplinkDr);
// The default RX2 channel: EU868 869.525 MHz DR0, US915 923.3 MHz DR8,
// AU915 923.3 MHz DR8, AS923 923.2 MHz DR2, KR920 921.9 MHz DR0,
// IN865 866.55 MHz DR2. {0, 0} for an unknown id.
Channel Rx2Default(RegionId id);
// The join accept's DLSettings byte: bit 7 zero, RX1DROffset in bits 6..4,
// the RX2 DR in bits 3..0 (both masked to their fields).
uint8_t DlSettings(const RadioPlan& plan, int rx2Dr);

// RX1 opens this long after the end of a data uplink; RX2 one second later.
inline constexpr int kReceiveDelay1Seconds = 1;
// RX1 opens this long after the end of a join request; RX2 one second later.
inline constexpr int kJoinAcceptDelay1Seconds = 5;
// kJoinAcceptDelay1Seconds, for callers that take a function.
int JoinAcceptRxDelaySeconds();

// The join accept's CFList for a dynamic plan: 16 bytes, the plan's extra
// channels as 3-byte little-endian frequencies in units of 100 Hz (zeros for
// missing channels), then the CFListType byte 0. Empty for fixed plans (a
// 1.0.2 device there takes no CFList), for a plan without extra channels
// and for a plan that CheckPlan refuses.
std::vector<uint8_t> CfList(const RadioPlan& plan);

// The LinkADRReq payloads (4 bytes each, without the CID 0x03:
// DataRate_TXPower, ChMask least significant byte first, Redundancy) that
// put the device on the plan's channels, as one contiguous block to send in
// one frame. Every payload carries the same DR, TXPower and NbTrans (the
// device applies those of the last one and the channel masks of all).
//  - Fixed plans: ChMaskCntl 7 (all 125 kHz channels off, ChMask enabling
//    the sub-band's 500 kHz channel), then the ChMaskCntl 0..3 bank holding
//    the sub-band's eight 125 kHz channels.
//  - Dynamic plans: one payload, ChMaskCntl 0, ChMask enabling the default
//    channels and the plan's extra channels (in CFList order after them).
// Empty when the plan is refused by CheckPlan, `dr` is not an uplink DR,
// `txPowerIndex` is outside 0..MaxTxPowerIndex or `nbTrans` outside 0..15.
std::vector<std::array<uint8_t, 4>> LinkAdrBlock(const RadioPlan& plan, int dr, int txPowerIndex,
                                                 int nbTrans);

// ---- Transmit power -----------------------------------------------------
// The power (dBm) to ask the gateway for on a downlink at `freqHz`: the
// region's limit for that frequency. EU868 gives ERP (14 dBm, 27 dBm in
// 869.4-869.65 MHz), the others the EIRP limit (US915 30, AU915 30,
// AS923 16, KR920 23, IN865 30); a gateway with antenna gain must take its
// gain off. Outside the region's downlink bands the region's lowest limit.
// 0 for an unknown id.
int DownlinkPowerDbm(RegionId id, uint32_t freqHz);
// The device's EIRP (dBm) for a LinkADRReq TXPower index, assuming the
// device has the region's default maximum: max - 2 * index.
// nullopt outside 0..MaxTxPowerIndex.
std::optional<int> UplinkPowerDbm(RegionId id, int txPowerIndex);
// The highest defined TXPower index (US915, AU915, IN865 10; the others 7).
int MaxTxPowerIndex(RegionId id);

// ---- Payload sizes ------------------------------------------------------
// The largest MACPayload (M) and FRMPayload without FOpts (N) a frame at `dr`
// may carry, for devices that never go through a repeater; uplink and
// downlink DRs alike. nullopt for a DR the region does not define.
std::optional<int> MaxMacPayload(RegionId id, int dr);
std::optional<int> MaxAppPayload(RegionId id, int dr);

// ---- ADR ----------------------------------------------------------------
// The lowest and highest DR ADR may assign for uplinks: the 125 kHz LoRa
// rates (no FSK, no 250/500 kHz rates). US915 0..3, the others 0..5.
int AdrMinDr(RegionId id);
int AdrMaxDr(RegionId id);

}  // namespace quorvex
