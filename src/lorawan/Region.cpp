/*
 * Answers every regional question from one constant table of regions. Each public function looks
 * up its RegionId with Find and returns the header's empty value ("?", nullopt, 0 or an empty
 * vector) when the id is not in kRegions. Functions taking a RadioPlan first pass it through
 * UsablePlanRegion, which reruns PlanProblem, so a plan CheckPlan refuses never yields a channel,
 * RX1 window, CFList or LinkADRReq block. Each Region entry points at its data-rate table, RX1
 * rows and power bands. A non-null FixedGrid selects the sub-band path; a null one selects the
 * dynamic path of default plus extra channels.
 */
#include "lorawan/Region.h"

#include <cctype>
#include <span>

#include "util/ByteOrder.h"

namespace quorvex {

namespace {

// ---- Table types --------------------------------------------------------

enum Direction : uint8_t { kUp = 1, kDown = 2, kBoth = kUp | kDown };
// kNone marks a DR slot the region leaves undefined; RateOf turns such a slot into null, so every
// lookup treats it as absent.
enum class Modulation : uint8_t { kNone, kLoRa, kFsk };

// One DR of a region, with its payload limits (M and N, no repeater).
struct DataRate {
  Modulation modulation = Modulation::kNone;  // kNone: RFU in this region
  int sf = 0;
  int bwKhz = 0;
  // A mask of kUp and kDown; DrOfDatr and RegionUplinkDr each test one bit of it, so a kBoth rate
  // counts in either direction.
  uint8_t directions = 0;
  // Sizes in bytes, returned unchanged by MaxMacPayload and MaxAppPayload.
  int maxMac = 0;
  int maxApp = 0;
};

constexpr DataRate LoRa(int sf, int bwKhz, uint8_t directions, int maxMac, int maxApp) {
  return {Modulation::kLoRa, sf, bwKhz, directions, maxMac, maxApp};
}
constexpr DataRate Fsk(uint8_t directions, int maxMac, int maxApp) {
  return {Modulation::kFsk, 0, 0, directions, maxMac, maxApp};
}
// Value-initialised, so its modulation is kNone; it fills the unused slots of each 16-entry table.
constexpr DataRate kRfu{};

using DataRates = std::array<DataRate, 16>;

// The RX1 DR for an uplink DR, one column per RX1DROffset; -1 past the
// region's offsets.
struct Rx1Row {
  // Rows are searched by this value, not by position, so a table may skip DRs (IN865 has no DR6
  // row), and Rx1Dr then finds nothing.
  int uplinkDr;
  // Indexed by RX1DROffset; PlanProblem keeps the offset within maxRx1Offset, which is at most 7,
  // before any lookup reaches this array.
  std::array<int8_t, 8> downlinkDr;
};

// The channel grid of a fixed plan: 64 uplink channels at 125 kHz, 8 at
// 500 kHz, and 8 downlink channels at 500 kHz.
struct FixedGrid {
  // The 125 kHz channel n is up125FirstHz + n * up125StepHz for n 0..63; the 500 kHz and downlink
  // blocks follow the same rule for n 0..7.
  uint32_t up125FirstHz;
  uint32_t up125StepHz;
  uint32_t up500FirstHz;
  uint32_t up500StepHz;
  uint32_t downFirstHz;
  uint32_t downStepHz;
};

// A downlink frequency range and the power allowed in it; both ends included.
struct PowerBand {
  uint32_t lowHz;
  uint32_t highHz;
  int dbm;
};

// A region's constants; kRegions initialises them positionally in this field order, so an
// initialiser in the wrong place shifts every later value.
struct Region {
  RegionId id;
  const char* name;
  const DataRates* dataRates;
  std::span<const Rx1Row> rx1;
  // The highest RX1DROffset PlanProblem accepts; where it is below 7, the RX1 columns past it hold
  // -1.
  int maxRx1Offset;
  const FixedGrid* grid;  // null for dynamic plans
  // Dynamic plans: the channels every device knows, and the band extra
  // channels must lie in (both ends included).
  std::span<const uint32_t> defaultChannels;
  uint32_t bandLowHz;
  uint32_t bandHighHz;
  // Returned as is by Rx2Default; its DR is an index into this region's own table.
  Channel rx2;
  int maxEirpDbm;  // the device's default maximum, TXPower index 0
  // UplinkPowerDbm and LinkAdrBlock refuse indexes above this; with max - 2 * index, EU868 index 7
  // gives 16 - 14 = 2 dBm.
  int maxTxPowerIndex;
  std::span<const PowerBand> downlinkPower;  // first match wins
  // Returned unchanged by AdrMinDr and AdrMaxDr; no other function here reads these two fields.
  int adrMinDr;
  int adrMaxDr;
};

// Five 3-byte frequencies fill 15 bytes, and the CFListType byte makes kCfListLength 16.
constexpr int kMaxExtraChannels = 5;
constexpr int kCfListLength = 16;
// CFList frequencies are stored divided by this, so 868.9 MHz goes out as 8689000.
constexpr uint32_t kCfListUnitHz = 100;

// ---- EU868: Regional Parameters 1.0.2rB, EU863-870 ----------------------
// Data rates, payload limits not repeater compatible.
constexpr DataRates kEu868Rates = {
    LoRa(12, 125, kBoth, 59, 51),  LoRa(11, 125, kBoth, 59, 51),  LoRa(10, 125, kBoth, 59, 51),
    LoRa(9, 125, kBoth, 123, 115), LoRa(8, 125, kBoth, 250, 242), LoRa(7, 125, kBoth, 250, 242),
    LoRa(7, 250, kBoth, 250, 242), Fsk(kBoth, 250, 242),          kRfu, kRfu, kRfu, kRfu, kRfu, kRfu,
    kRfu, kRfu};
// RX1 DR mapping, offsets 0..5.
constexpr Rx1Row kEu868Rx1[] = {
    {0, {0, 0, 0, 0, 0, 0, -1, -1}}, {1, {1, 0, 0, 0, 0, 0, -1, -1}}, {2, {2, 1, 0, 0, 0, 0, -1, -1}},
    {3, {3, 2, 1, 0, 0, 0, -1, -1}}, {4, {4, 3, 2, 1, 0, 0, -1, -1}}, {5, {5, 4, 3, 2, 1, 0, -1, -1}},
    {6, {6, 5, 4, 3, 2, 1, -1, -1}}, {7, {7, 6, 5, 4, 3, 2, -1, -1}}};
// Default channels come first in a dynamic plan's ChMask (bits 0..2 here), with the CFList's extra
// channels after them.
constexpr uint32_t kEu868Defaults[] = {868100000, 868300000, 868500000};
// 25 mW ERP in most of the band, 500 mW ERP in 869.4-869.65 MHz (the RX2
// channel); given as ERP, the lower and so safer reading of the limit.
constexpr PowerBand kEu868Power[] = {{869400000, 869650000, 27}, {863000000, 870000000, 14}};

// ---- US915: US902-928 -----------------------------------------------------
// Data rates, payload limits not repeater compatible, RX1 mapping with
// offsets 0..3.
constexpr DataRates kUs915Rates = {
    LoRa(10, 125, kUp, 19, 11),     LoRa(9, 125, kUp, 61, 53),       LoRa(8, 125, kUp, 133, 125),
    LoRa(7, 125, kUp, 250, 242),    LoRa(8, 500, kUp, 250, 242),     kRfu, kRfu, kRfu,
    LoRa(12, 500, kDown, 61, 53),   LoRa(11, 500, kDown, 137, 129),  LoRa(10, 500, kDown, 250, 242),
    LoRa(9, 500, kDown, 250, 242),  LoRa(8, 500, kDown, 250, 242),   LoRa(7, 500, kDown, 250, 242),
    kRfu, kRfu};
// Only the uplink DRs 0..4 have rows; the downlink DRs 8..13 they map to are all 500 kHz rates.
constexpr Rx1Row kUs915Rx1[] = {
    {0, {10, 9, 8, 8, -1, -1, -1, -1}},    {1, {11, 10, 9, 8, -1, -1, -1, -1}},
    {2, {12, 11, 10, 9, -1, -1, -1, -1}},  {3, {13, 12, 11, 10, -1, -1, -1, -1}},
    {4, {13, 13, 12, 11, -1, -1, -1, -1}}};
// Uplink channel n at 902.3 + 0.2n MHz, 500 kHz channel 64+n at 903.0 + 1.6n MHz, downlink channel
// n at 923.3 + 0.6n MHz.
constexpr FixedGrid kUs915Grid = {902300000, 200000, 903000000, 1600000, 923300000, 600000};
// Up to +30 dBm; the device table's maximum.
constexpr PowerBand kUs915Power[] = {{923000000, 928000000, 30}};

// ---- AU915: AU915-928 -----------------------------------------------------
// Data rates (DR0..5 at 125 kHz from SF12, DR6 SF8 at 500 kHz, DR8..13
// downlink), payload limits not repeater compatible, RX1 mapping with
// offsets 0..5 (one more uplink DR than US915, so two more columns).
constexpr DataRates kAu915Rates = {
    LoRa(12, 125, kUp, 59, 51),     LoRa(11, 125, kUp, 59, 51),      LoRa(10, 125, kUp, 59, 51),
    LoRa(9, 125, kUp, 123, 115),    LoRa(8, 125, kUp, 250, 242),     LoRa(7, 125, kUp, 250, 242),
    LoRa(8, 500, kUp, 250, 242),    kRfu,
    LoRa(12, 500, kDown, 61, 53),   LoRa(11, 500, kDown, 137, 129),  LoRa(10, 500, kDown, 250, 242),
    LoRa(9, 500, kDown, 250, 242),  LoRa(8, 500, kDown, 250, 242),   LoRa(7, 500, kDown, 250, 242),
    kRfu, kRfu};
constexpr Rx1Row kAu915Rx1[] = {
    {0, {8, 8, 8, 8, 8, 8, -1, -1}},       {1, {9, 8, 8, 8, 8, 8, -1, -1}},
    {2, {10, 9, 8, 8, 8, 8, -1, -1}},      {3, {11, 10, 9, 8, 8, 8, -1, -1}},
    {4, {12, 11, 10, 9, 8, 8, -1, -1}},    {5, {13, 12, 11, 10, 9, 8, -1, -1}},
    {6, {13, 13, 12, 11, 10, 9, -1, -1}}};
constexpr FixedGrid kAu915Grid = {915200000, 200000, 915900000, 1600000, 923300000, 600000};
constexpr PowerBand kAu915Power[] = {{915000000, 928000000, 30}};

// ---- AS923: AS923-925 (AS923-1) -------------------------------------------
// Data rates and payload limits (dwell time 0, not repeater compatible)
// are EU868's. RX1 with DownlinkDwellTime 0: MIN(5, MAX(0, DR - effective
// offset)), the effective offsets of RX1DROffset 0..7 being 0..5, -1, -2;
// written out.
constexpr const DataRates& kAs923Rates = kEu868Rates;
// Worked: DR5 at RX1DROffset 6 has effective offset -1, so MIN(5, MAX(0, 6)) = 5; DR2 at offset 7
// gives MIN(5, 4) = 4.
constexpr Rx1Row kAs923Rx1[] = {
    {0, {0, 0, 0, 0, 0, 0, 1, 2}}, {1, {1, 0, 0, 0, 0, 0, 2, 3}}, {2, {2, 1, 0, 0, 0, 0, 3, 4}},
    {3, {3, 2, 1, 0, 0, 0, 4, 5}}, {4, {4, 3, 2, 1, 0, 0, 5, 5}}, {5, {5, 4, 3, 2, 1, 0, 5, 5}},
    {6, {5, 5, 4, 3, 2, 1, 5, 5}}, {7, {5, 5, 5, 4, 3, 2, 5, 5}}};
constexpr uint32_t kAs923Defaults[] = {923200000, 923400000};
constexpr PowerBand kAs923Power[] = {{915000000, 928000000, 16}};

// ---- KR920: KR920-923 -----------------------------------------------------
// DR0..5 only; RX1 offsets 0..5.
constexpr DataRates kKr920Rates = {
    LoRa(12, 125, kBoth, 59, 51),  LoRa(11, 125, kBoth, 59, 51),  LoRa(10, 125, kBoth, 59, 51),
    LoRa(9, 125, kBoth, 123, 115), LoRa(8, 125, kBoth, 250, 242), LoRa(7, 125, kBoth, 250, 242),
    kRfu, kRfu, kRfu, kRfu, kRfu, kRfu, kRfu, kRfu, kRfu, kRfu};
constexpr Rx1Row kKr920Rx1[] = {
    {0, {0, 0, 0, 0, 0, 0, -1, -1}}, {1, {1, 0, 0, 0, 0, 0, -1, -1}}, {2, {2, 1, 0, 0, 0, 0, -1, -1}},
    {3, {3, 2, 1, 0, 0, 0, -1, -1}}, {4, {4, 3, 2, 1, 0, 0, -1, -1}}, {5, {5, 4, 3, 2, 1, 0, -1, -1}}};
constexpr uint32_t kKr920Defaults[] = {922100000, 922300000, 922500000};
// The gateway limit, 23 dBm EIRP, over the whole band.
constexpr PowerBand kKr920Power[] = {{920900000, 923300000, 23}};

// ---- IN865: IN865-867 -----------------------------------------------------
// DR0..5 LoRa, DR6 RFU, DR7 FSK. RX1 offsets 0..7; offsets 6 and 7 raise
// the rate. The DR7 row never lands on the undefined DR6 (DR7 at offset 1
// gives DR5), as RP002-1.0.x writes it: a device cannot listen at a rate
// the region does not define.
constexpr DataRates kIn865Rates = {
    LoRa(12, 125, kBoth, 59, 51),  LoRa(11, 125, kBoth, 59, 51),  LoRa(10, 125, kBoth, 59, 51),
    LoRa(9, 125, kBoth, 123, 115), LoRa(8, 125, kBoth, 250, 242), LoRa(7, 125, kBoth, 250, 242),
    kRfu,                          Fsk(kBoth, 250, 242),          kRfu, kRfu, kRfu, kRfu, kRfu, kRfu,
    kRfu, kRfu};
// With no DR6 row, Rx1Dr has no answer for DR6; RegionUplinkDr already refuses DR6 because its
// slot is RFU.
constexpr Rx1Row kIn865Rx1[] = {
    {0, {0, 0, 0, 0, 0, 0, 1, 2}}, {1, {1, 0, 0, 0, 0, 0, 2, 3}}, {2, {2, 1, 0, 0, 0, 0, 3, 4}},
    {3, {3, 2, 1, 0, 0, 0, 4, 5}}, {4, {4, 3, 2, 1, 0, 0, 5, 5}}, {5, {5, 4, 3, 2, 1, 0, 5, 7}},
    {7, {7, 5, 5, 4, 3, 2, 7, 7}}};
constexpr uint32_t kIn865Defaults[] = {865062500, 865402500, 865985000};
constexpr PowerBand kIn865Power[] = {{865000000, 867000000, 30}};

// ---- The regions ----------------------------------------------------------

constexpr Region kRegions[] = {
    {RegionId::kEU868, "EU868", &kEu868Rates, kEu868Rx1, 5, nullptr, kEu868Defaults, 863000000,
     870000000, {869525000, 0}, 16, 7, kEu868Power, 0, 5},
    {RegionId::kUS915, "US915", &kUs915Rates, kUs915Rx1, 3, &kUs915Grid, {}, 0, 0, {923300000, 8},
     30, 10, kUs915Power, 0, 3},
    {RegionId::kAU915, "AU915", &kAu915Rates, kAu915Rx1, 5, &kAu915Grid, {}, 0, 0, {923300000, 8},
     30, 10, kAu915Power, 0, 5},
    {RegionId::kAS923, "AS923", &kAs923Rates, kAs923Rx1, 7, nullptr, kAs923Defaults, 915000000,
     928000000, {923200000, 2}, 16, 7, kAs923Power, 0, 5},
    {RegionId::kKR920, "KR920", &kKr920Rates, kKr920Rx1, 5, nullptr, kKr920Defaults, 920900000,
     923300000, {921900000, 0}, 14, 7, kKr920Power, 0, 5},
    {RegionId::kIN865, "IN865", &kIn865Rates, kIn865Rx1, 7, nullptr, kIn865Defaults, 865000000,
     867000000, {866550000, 2}, 30, 10, kIn865Power, 0, 5},
};

// ---- Helpers --------------------------------------------------------------

const Region* Find(RegionId id) {
  // Linear search over the entries; null for an id not in kRegions, which every caller maps to its
  // empty result.
  for (const Region& region : kRegions) {
    if (region.id == id) return &region;
  }
  return nullptr;
}

const DataRate* RateOf(const Region& region, int dr) {
  // The bounds check comes before indexing, so a negative DR or one above 15 gives null instead of
  // reading outside the array.
  if (dr < 0 || dr >= static_cast<int>(region.dataRates->size())) return nullptr;
  const DataRate& rate = (*region.dataRates)[static_cast<size_t>(dr)];
  return rate.modulation == Modulation::kNone ? nullptr : &rate;
}

bool RegionUplinkDr(const Region& region, int dr) {
  const DataRate* rate = RateOf(region, dr);
  // A downlink-only rate such as US915 DR8 has kUp clear and is refused here.
  return rate != nullptr && (rate->directions & kUp) != 0;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Cast to unsigned char because std::toupper is undefined for negative values other than EOF.
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool Contains(std::span<const uint32_t> list, uint32_t value, size_t count) {
  // Only the first `count` entries are searched, which lets PlanProblem ask only about the extras
  // before index i.
  for (size_t i = 0; i < count && i < list.size(); ++i) {
    if (list[i] == value) return true;
  }
  return false;
}

// The first thing wrong with the plan for its region, or empty.
std::string PlanProblem(const Region& region, const RadioPlan& plan) {
  // Checks run in a fixed order and the first failure is returned, so an offset error hides any
  // sub-band or channel error.
  if (plan.rx1DrOffset < 0 || plan.rx1DrOffset > region.maxRx1Offset) {
    return "RX1 data rate offset " + std::to_string(plan.rx1DrOffset) + " is outside 0.." +
           std::to_string(region.maxRx1Offset);
  }
  if (region.grid != nullptr) {
    if (plan.subBand < 1 || plan.subBand > 8) {
      return "sub-band " + std::to_string(plan.subBand) + " is outside 1..8";
    }
    // Fixed plans return here, before any frequency check, so the extra-channel rules below apply
    // only to dynamic plans.
    if (!plan.extraChannelsHz.empty()) {
      return std::string("extra channels do not apply to ") + region.name +
             ", whose channels are fixed (choose a sub-band)";
    }
    return {};
  }
  // Checked before the loop, so six otherwise valid channels still fail here rather than on a
  // frequency.
  if (plan.extraChannelsHz.size() > kMaxExtraChannels) return "at most 5 extra channels";
  const std::string band = MhzText(region.bandLowHz) + "-" + MhzText(region.bandHighHz) + " MHz";
  for (size_t i = 0; i < plan.extraChannelsHz.size(); ++i) {
    const uint32_t hz = plan.extraChannelsHz[i];
    const std::string where = "CFList frequency " + MhzText(hz) + " MHz";
    if (hz < region.bandLowHz || hz > region.bandHighHz) {
      return where + " is outside the " + region.name + " band (" + band + ")";
    }
    // The CFList stores frequency / 100, so a remainder would be lost; 868100050 Hz is refused.
    if (hz % kCfListUnitHz != 0) return where + " is not a whole multiple of 100 Hz";
    // The second call searches earlier extras only (count i), so a repeated value is reported at
    // its second occurrence; a default channel listed as an extra is refused too.
    if (Contains(region.defaultChannels, hz, region.defaultChannels.size()) ||
        Contains(plan.extraChannelsHz, hz, i)) {
      return where + " is already a channel of the plan";
    }
  }
  return {};
}

// The region of a usable plan, else null.
const Region* UsablePlanRegion(const RadioPlan& plan) {
  const Region* region = Find(plan.region);
  // Reruns the full check on every call, so callers need not have called CheckPlan first.
  if (region == nullptr || !PlanProblem(*region, plan).empty()) return nullptr;
  return region;
}

// The uplink channel of a fixed grid at exactly `freqHz`.
std::optional<int> GridIndex(const FixedGrid& grid, uint32_t freqHz) {
  // Worked on US915: 903.9 MHz is 1.6 MHz above 902.3 MHz, 8 steps of 0.2 MHz, so it is channel 8.
  // 903.0 MHz is 0.7 MHz above, not a whole step, so it falls through to the 500 kHz block as
  // channel 64.
  if (freqHz >= grid.up125FirstHz && (freqHz - grid.up125FirstHz) % grid.up125StepHz == 0) {
    const uint32_t n = (freqHz - grid.up125FirstHz) / grid.up125StepHz;
    // A frequency on the step pattern but beyond the 64th channel falls through to the 500 kHz
    // block.
    if (n < 64) return static_cast<int>(n);
  }
  if (freqHz >= grid.up500FirstHz && (freqHz - grid.up500FirstHz) % grid.up500StepHz == 0) {
    const uint32_t n = (freqHz - grid.up500FirstHz) / grid.up500StepHz;
    if (n < 8) return 64 + static_cast<int>(n);
  }
  return std::nullopt;
}

bool InSubBand(int channel, int subBand) {
  // The 500 kHz channel 64+k belongs to sub-band k+1 (65 to sub-band 2); a 125 kHz channel c
  // belongs to sub-band c/8+1 (channels 8..15 to sub-band 2).
  if (channel >= 64) return channel - 64 == subBand - 1;
  return channel / 8 == subBand - 1;
}

bool DynamicPlanChannel(const Region& region, const RadioPlan& plan, uint32_t freqHz) {
  // Frequencies must match exactly; there is no tolerance.
  return Contains(region.defaultChannels, freqHz, region.defaultChannels.size()) ||
         Contains(plan.extraChannelsHz, freqHz, plan.extraChannelsHz.size());
}

std::optional<int> Rx1Dr(const Region& region, int uplinkDr, int offset) {
  for (const Rx1Row& row : region.rx1) {
    if (row.uplinkDr != uplinkDr) continue;
    // offset lies within 0..maxRx1Offset (at most 7) because every caller passes a plan that
    // PlanProblem accepted.
    const int dr = row.downlinkDr[static_cast<size_t>(offset)];
    // -1 marks an offset the region does not define for this uplink DR.
    if (dr < 0) return std::nullopt;
    return dr;
  }
  return std::nullopt;
}

uint8_t Redundancy(int chMaskCntl, int nbTrans) {
  // ChMaskCntl goes in bits 6..4 and NbTrans in bits 3..0, so Redundancy(7, 1) is 0x71.
  // LinkAdrBlock keeps nbTrans within 0..15, so it cannot reach the ChMaskCntl bits.
  return static_cast<uint8_t>((chMaskCntl << 4) | nbTrans);
}

}  // namespace

std::string MhzText(uint32_t hz) {
  // Worked: 865062500 gives integer part 865 and fraction 62500. The fraction is padded to six
  // digits as 062500, and trailing zeros are dropped to leave 0625, giving 865.0625.
  std::string text = std::to_string(hz / 1000000);
  uint32_t fraction = hz % 1000000;
  // Whole megahertz print without a point: 923000000 gives 923.
  if (fraction == 0) return text;
  std::string digits = std::to_string(fraction);
  digits.insert(0, 6 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}


// ---- Names ------------------------------------------------------------------

const char* RegionName(RegionId id) {
  const Region* region = Find(id);
  return region != nullptr ? region->name : "?";
}

std::optional<RegionId> RegionFromName(std::string_view name) {
  for (const Region& region : kRegions) {
    // Returns the first match in kRegions order.
    if (EqualsIgnoringCase(name, region.name)) return region.id;
  }
  return std::nullopt;
}

bool IsFixedPlan(RegionId id) {
  const Region* region = Find(id);
  return region != nullptr && region->grid != nullptr;
}

std::string CheckPlan(const RadioPlan& plan) {
  const Region* region = Find(plan.region);
  // An id outside the enumeration is refused here, before PlanProblem would need a region.
  if (region == nullptr) return "unknown region";
  return PlanProblem(*region, plan);
}

// ---- Data rates ---------------------------------------------------------------

std::optional<std::string> DatrOf(RegionId id, int dr) {
  const Region* region = Find(id);
  if (region == nullptr) return std::nullopt;
  const DataRate* rate = RateOf(*region, dr);
  if (rate == nullptr) return std::nullopt;
  // FSK has no SF or bandwidth, so its text is fixed.
  if (rate->modulation == Modulation::kFsk) return "FSK";
  return "SF" + std::to_string(rate->sf) + "BW" + std::to_string(rate->bwKhz);
}

std::optional<int> DrOfDatr(RegionId id, std::string_view datr, bool uplink) {
  const Region* region = Find(id);
  if (region == nullptr) return std::nullopt;
  // Filtering by direction before matching text matters because US915 and AU915 use one text for
  // both an uplink DR and a downlink DR.
  const uint8_t wanted = uplink ? kUp : kDown;
  for (int dr = 0; dr < static_cast<int>(region->dataRates->size()); ++dr) {
    const DataRate* rate = RateOf(*region, dr);
    if (rate == nullptr || (rate->directions & wanted) == 0) continue;
    // The packet forwarder may report FSK as its bit rate 50000; both this and "FSK" map to the
    // FSK DR.
    if (rate->modulation == Modulation::kFsk && datr == "50000") return dr;
    // DatrOf has a value here because rate is non-null for this id and dr. The loop counts upward,
    // so the lowest matching DR is returned.
    if (EqualsIgnoringCase(datr, *DatrOf(id, dr))) return dr;
  }
  return std::nullopt;
}

bool IsUplinkDr(RegionId id, int dr) {
  const Region* region = Find(id);
  return region != nullptr && RegionUplinkDr(*region, dr);
}

// ---- Channels -------------------------------------------------------------------

bool IsUplinkChannel(const RadioPlan& plan, uint32_t freqHz) {
  const Region* region = UsablePlanRegion(plan);
  if (region == nullptr) return false;
  // Dynamic plans accept only defaults and extras; fixed plans also need the grid channel to lie
  // in the plan's sub-band.
  if (region->grid == nullptr) return DynamicPlanChannel(*region, plan, freqHz);
  const std::optional<int> channel = GridIndex(*region->grid, freqHz);
  return channel && InSubBand(*channel, plan.subBand);
}

std::optional<int> UplinkChannelIndex(RegionId id, uint32_t freqHz) {
  const Region* region = Find(id);
  // Ignores any plan and sub-band: every grid channel 0..71 of the region is returned.
  if (region == nullptr || region->grid == nullptr) return std::nullopt;
  return GridIndex(*region->grid, freqHz);
}

// ---- Receive windows ---------------------------------------------------------------

std::optional<Channel> Rx1(const RadioPlan& plan, uint32_t uplinkFreqHz, int uplinkDr) {
  const Region* region = UsablePlanRegion(plan);
  // The uplink DR is checked first, so the RateOf call at the bandwidth check below never returns
  // null.
  if (region == nullptr || !RegionUplinkDr(*region, uplinkDr)) return std::nullopt;
  const std::optional<int> dr = Rx1Dr(*region, uplinkDr, plan.rx1DrOffset);
  if (!dr) return std::nullopt;
  if (region->grid == nullptr) {
    if (!DynamicPlanChannel(*region, plan, uplinkFreqHz)) return std::nullopt;
    // Dynamic plans answer on the uplink frequency itself; only the DR changes.
    return Channel{uplinkFreqHz, *dr};
  }
  const FixedGrid& grid = *region->grid;
  const std::optional<int> channel = GridIndex(grid, uplinkFreqHz);
  if (!channel || !InSubBand(*channel, plan.subBand)) return std::nullopt;
  // A 125 kHz rate on the 500 kHz channel (or the reverse) is no real uplink.
  const int channelBwKhz = *channel >= 64 ? 500 : 125;
  // Worked on US915: DR4 is SF8 at 500 kHz, so it is refused on channel 8 (125 kHz) and accepted
  // on channel 65.
  if (RateOf(*region, uplinkDr)->bwKhz != channelBwKhz) return std::nullopt;
  // Worked: channel 8 at DR0 with offset 0 gives 923.3 + 0.6 * (8 % 8) = 923.3 MHz at DR10;
  // channel 65 gives 923.3 + 0.6 * 1 = 923.9 MHz.
  return Channel{grid.downFirstHz + grid.downStepHz * static_cast<uint32_t>(*channel % 8), *dr};
}

Channel Rx2Default(RegionId id) {
  const Region* region = Find(id);
  return region != nullptr ? region->rx2 : Channel{};
}

uint8_t DlSettings(const RadioPlan& plan, int rx2Dr) {
  // Worked: offset 2 with RX2 DR8 gives (2 << 4) | 8 = 0x28; the masks keep bit 7 zero.
  return static_cast<uint8_t>(((plan.rx1DrOffset & 0x07) << 4) | (rx2Dr & 0x0F));
}

int JoinAcceptRxDelaySeconds() { return kJoinAcceptDelay1Seconds; }

std::vector<uint8_t> CfList(const RadioPlan& plan) {
  const Region* region = UsablePlanRegion(plan);
  // An empty vector means the join accept carries no CFList at all.
  if (region == nullptr || region->grid != nullptr || plan.extraChannelsHz.empty()) return {};
  std::vector<uint8_t> list(kCfListLength, 0);  // the last byte is CFListType 0
  for (size_t i = 0; i < plan.extraChannelsHz.size(); ++i) {
    // Extra i fills bytes 3i..3i+2, so five extras use bytes 0..14 and byte 15 stays the type
    // byte; unused slots stay zero.
    PutLe24(&list[3 * i], plan.extraChannelsHz[i] / kCfListUnitHz);
  }
  return list;
}

std::vector<std::array<uint8_t, 4>> LinkAdrBlock(const RadioPlan& plan, int dr, int txPowerIndex,
                                                 int nbTrans) {
  const Region* region = UsablePlanRegion(plan);
  if (region == nullptr || !RegionUplinkDr(*region, dr) || txPowerIndex < 0 ||
      txPowerIndex > region->maxTxPowerIndex || nbTrans < 0 || nbTrans > 15) {
    return {};
  }
  // DR goes in the high nibble and TXPower in the low one, so DR3 at index 2 gives 0x32.
  const uint8_t drTxPower = static_cast<uint8_t>((dr << 4) | txPowerIndex);
  if (region->grid == nullptr) {
    const size_t channels = region->defaultChannels.size() + plan.extraChannelsHz.size();
    // Bit k enables channel k, defaults first: EU868 with two extras has 5 channels and mask
    // 0x001F.
    const uint16_t mask = static_cast<uint16_t>((1u << channels) - 1);
    return {{drTxPower, static_cast<uint8_t>(mask & 0xFF), static_cast<uint8_t>(mask >> 8),
             Redundancy(0, nbTrans)}};
  }
  // Worked for sub-band 2: index is 1, so the wide payload's ChMask is 0x0002 (channel 65). The
  // narrow payload uses bank 0xFF00 under ChMaskCntl 0, enabling channels 8..15.
  const int index = plan.subBand - 1;
  // ChMaskCntl 7: every 125 kHz channel off; ChMask covers channels 64..71.
  const std::array<uint8_t, 4> wide = {drTxPower, static_cast<uint8_t>(1u << index), 0,
                                       Redundancy(7, nbTrans)};
  // ChMaskCntl 0..3: ChMask covers the 125 kHz channels 16*cntl..16*cntl+15.
  const uint16_t bank = (index % 2 == 0) ? 0x00FF : 0xFF00;
  const std::array<uint8_t, 4> narrow = {drTxPower, static_cast<uint8_t>(bank & 0xFF),
                                         static_cast<uint8_t>(bank >> 8),
                                         Redundancy(index / 2, nbTrans)};
  // The wide payload goes first: its ChMaskCntl 7 switches every 125 kHz channel off, and the
  // narrow payload after it switches the sub-band's eight back on. In the reverse order, the
  // ChMaskCntl 7 payload would turn those eight off again.
  return {wide, narrow};
}

// ---- Transmit power -------------------------------------------------------------

int DownlinkPowerDbm(RegionId id, uint32_t freqHz) {
  const Region* region = Find(id);
  if (region == nullptr) return 0;
  // Seeded with the first band, which every region in kRegions has, so the minimum below covers
  // all bands.
  int lowest = region->downlinkPower.front().dbm;
  for (const PowerBand& band : region->downlinkPower) {
    // First match wins: EU868 lists 869.4-869.65 MHz before the full band, so 869.525 MHz gets 27
    // dBm, not 14.
    if (freqHz >= band.lowHz && freqHz <= band.highHz) return band.dbm;
    if (band.dbm < lowest) lowest = band.dbm;
  }
  // Reached only when no band matched, after every band was visited; an EU868 frequency outside
  // 863-870 MHz gets 14.
  return lowest;
}

std::optional<int> UplinkPowerDbm(RegionId id, int txPowerIndex) {
  const Region* region = Find(id);
  if (region == nullptr || txPowerIndex < 0 || txPowerIndex > region->maxTxPowerIndex) {
    return std::nullopt;
  }
  // Two dB per index: US915 index 10 gives 30 - 20 = 10 dBm.
  return region->maxEirpDbm - 2 * txPowerIndex;
}

int MaxTxPowerIndex(RegionId id) {
  const Region* region = Find(id);
  return region != nullptr ? region->maxTxPowerIndex : 0;
}

// ---- Payload sizes ----------------------------------------------------------------

std::optional<int> MaxMacPayload(RegionId id, int dr) {
  const Region* region = Find(id);
  // An undefined DR gives nullopt; downlink-only DRs return their limits as well.
  const DataRate* rate = region != nullptr ? RateOf(*region, dr) : nullptr;
  if (rate == nullptr) return std::nullopt;
  return rate->maxMac;
}

std::optional<int> MaxAppPayload(RegionId id, int dr) {
  const Region* region = Find(id);
  const DataRate* rate = region != nullptr ? RateOf(*region, dr) : nullptr;
  if (rate == nullptr) return std::nullopt;
  return rate->maxApp;
}

// ---- ADR --------------------------------------------------------------------------

int AdrMinDr(RegionId id) {
  const Region* region = Find(id);
  return region != nullptr ? region->adrMinDr : 0;
}

int AdrMaxDr(RegionId id) {
  const Region* region = Find(id);
  return region != nullptr ? region->adrMaxDr : 0;
}

}  // namespace quorvex
