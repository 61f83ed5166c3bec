/*
 * Table-driven checks of text helpers for radio metadata: comparing two numeric texts, adding a
 * delay to a timestamp text, reading the spreading factor out of a datarate text, and counting SNR
 * margin steps above a floor. Each test runs every row of a local array through EXPECT_EQ and
 * streams the row's inputs, so a failure names its row.
 */
#include "lorawan/DataRate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "util/WinUtils.h"

namespace quorvex {
namespace {

// ---- IsHighFloat -----------------------------------------------------------

TEST(IsHighFloatTest, Table) {
  // A row expects 1 only when a is strictly above b ("2" vs "2" gives 0); "1e2" is read with its
  // exponent and beats 99.9, and "abc" ranks between -1 and 1.
  struct {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"-7.5", "", 1}, {"", "3", 0}, {"", "", 0},       {"2", "2", 0},     {"10", "9.5", 1},
      {"9.5", "10", 0}, {"-7.5", "-12.25", 1}, {"abc", "1", 0}, {"abc", "-1", 1}, {"1e2", "99.9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHighFloat(c.a, c.b), c.result) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

// ---- AddDelayToTmst --------------------------------------------------------

TEST(AddDelayToTmstTest, Table) {
  // The delay is cut to whole thousands before it is added: 1000999 + 1500 gives 1001999, and
  // 12345 + 999 stays 12345.
  struct {
    const char* tmst;
    uint32_t delay;
    int64_t result;
  } cases[] = {
      {"3512348000", 1000000, 3513348000},
      {"1234", 5000000, 5001234},
      {"4294000000", 5000000, 4299000000},   // not wrapped at 2^32
      {"4294967295", 1000000, 4295967295},
      {"1000999", 1500, 1001999},            // whole milliseconds only; the tail stays
      {"99999", 1000, 100999},               // the head carries into a new digit
      {"12345", 999, 12345},
      {"0", 0, 0},
      {"1234", 4000000000u, 4000001234},     // no 32-bit overflow for short texts
      {"", 1000, 1000},
      {"123456789012345678901234567890", 5000000, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddDelayToTmst(c.tmst, c.delay), c.result) << c.tmst << " + " << c.delay;
  }
}

// ---- Datarate and SNR ------------------------------------------------------

TEST(DatarateTest, SpreadingFactorFromDatarateText) {
  // GetSf is 0 when the digits are missing or, as with "SFX", not a number; "SF9" without BW
  // yields no text at all.
  struct {
    const char* datr;
    const char* text;
    int sf;
  } cases[] = {
      {"SF7BW125", "7", 7},   {"sf12bw125", "12", 12}, {"SF10BW500", "10", 10}, {"Sf9bW250", "9", 9},
      {"BW125", "", 0},       {"", "", 0},             {"SF9", "", 0},          {"FSK", "", 0},
      {"SFXBW125", "X", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CWinUtils::GetSfText(c.datr), c.text) << c.datr;
    EXPECT_EQ(GetSf(c.datr), c.sf) << c.datr;
  }
}

TEST(SnrMarginTest, StepsFromTheFloorTable) {
  // Traced: from start 0 the threshold is -17 dB, so -16.9 gives one step; the count is capped at
  // 3 and at 5 minus the start, so 2 from 3 and 1 from 4.
  struct {
    float snr;
    int start;
    int steps;
  } cases[] = {
      {-17.0f, 0, 0},  // not strictly above -20 + 3
      {-16.9f, 0, 1},  {-14.4f, 0, 2}, {-5.0f, 0, 3},   {30.0f, 0, 3},  // capped at 3
      {-6.9f, 4, 1},   {-7.0f, 4, 0},  {30.0f, 4, 1},   // index 5 is never tested
      {30.0f, 3, 2},   {-9.4f, 3, 1},  {10.0f, 5, 0},   {10.0f, 6, 0},
      {30.0f, -1, 0},  // a spreading factor above 12 has no floor
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetSnrMarginSteps(c.snr, c.start), c.steps) << c.snr << " dB from " << c.start;
  }
}

}  // namespace
}  // namespace quorvex
