// Radio arithmetic on the texts a gateway reports: the spreading factor of a
// datarate ("SF7BW125"), how much SNR headroom a frame had, which of two
// RSSI readings is stronger, and the gateway's microsecond timestamp plus a
// delay. Stateless; safe on any thread.
#pragma once
#include <cstdint>
#include <string>

namespace quorvex {

// The spreading factor of a datarate text as a number: "SF7BW125" and
// "sf12bw125" give 7 and 12; a text without "B" or without digits gives 0.
int GetSf(const std::string& datr);

// How many spreading-factor steps (0 to 3) the SNR allows, counting from
// `start` (12 minus the current spreading factor) while the SNR is strictly
// above each demodulation floor plus a 3 dB margin. SF7 (start 5) and any
// start outside 0..4 give 0.
int GetSnrMarginSteps(float snr, int start);

// 1 when the number in `a` is greater than the one in `b`, else 0; an empty
// `a` gives 0, else an empty `b` gives 1. Text that is not a number counts
// as 0. The comparison is traced (as "CWinUtils::IsHighFloat", the name
// operators' trace filters know it by).
int IsHighFloat(const std::string& a, const std::string& b);

// Adds `delay` microseconds to a gateway timestamp given as decimal text
// (an unsigned 32-bit counter, at most 10 digits). From 5 characters on, the
// delay is added in whole milliseconds to all but the last three digits,
// which stay as they are. The result is not wrapped at 2^32.
int64_t AddDelayToTmst(const std::string& tmst, uint32_t delay);

}  // namespace quorvex
