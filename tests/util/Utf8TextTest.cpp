#include <gtest/gtest.h>

#include <string>

#include "util/Utf8Text.h"

namespace quorvex {
namespace {

// Each text, whether it is well-formed, and what it reads as with every
// stray byte replaced by U+FFFD.
TEST(Utf8TextTest, WellFormedTextStaysAndEveryStrayByteIsReplaced) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA1", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA1"},
      {"caf\xE9", false, "caf" + r},                     // Latin-1
      {"\xC3(", false, r + "("},                         // continuation missing
      {"end\xE2\x82", false, "end" + r + r},             // cut short
      {"\x80x", false, r + "x"},                         // stray continuation
      {"\xC0\xAF", false, r + r},                        // overlong '/'
      {"\xE0\x80\xAF", false, r + r + r},                // overlong, three bytes
      {"\xED\xA0\x80", false, r + r + r},                // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},        // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.repaired;
    EXPECT_EQ(ValidUtf8(c.text), c.repaired);
  }
}

}  // namespace
}  // namespace quorvex
