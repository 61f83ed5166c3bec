// Clocks for CPeerTrace in tests. Tests that look at what one refusal
// writes give the server SteppingTick, so that no line of theirs is held
// back; tests of the throttling itself give ManualTick and move it.
#pragma once
#include <atomic>
#include <cstdint>

namespace quorvex::test {

// A second later at every reading: every peer-caused line is written.
inline uint64_t SteppingTick() {
  static std::atomic<uint64_t> tick{1'000'000};
  return tick.fetch_add(1000) + 1000;
}

// Stands still until a test moves it (ManualTickNow() = ...).
inline std::atomic<uint64_t>& ManualTickNow() {
  static std::atomic<uint64_t> tick{5'000'000};
  return tick;
}
inline uint64_t ManualTick() { return ManualTickNow().load(); }

}  // namespace quorvex::test
