#include "util/Utf8Text.h"

#include <cstdint>

namespace quorvex {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The number of continuation bytes a lead byte announces: 0 for ASCII, -1
// for a byte that cannot lead (a continuation byte, or C0/C1/F5..FF, which
// only ever begin an overlong or out-of-range sequence).
int ContinuationCount(uint8_t lead) {
  if (lead < 0x80) return 0;
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return -1;
}

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed sequence at `at`, or 0 when there is none.
size_t SequenceLength(std::string_view text, size_t at) {
  const auto lead = static_cast<uint8_t>(text[at]);
  const int more = ContinuationCount(lead);
  if (more < 0 || at + static_cast<size_t>(more) >= text.size()) return 0;
  uint32_t point = more == 0 ? lead : lead & (0x3F >> more);
  for (int i = 1; i <= more; ++i) {
    const auto byte = static_cast<uint8_t>(text[at + static_cast<size_t>(i)]);
    if (!IsContinuation(byte)) return 0;
    point = (point << 6) | (byte & 0x3F);
  }
  constexpr uint32_t kLowest[] = {0, 0x80, 0x800, 0x10000};
  const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
  if (point < kLowest[more] || surrogate || point > 0x10FFFF) return 0;
  return static_cast<size_t>(more) + 1;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = SequenceLength(text, at);
    out.append(length == 0 ? std::string_view(kReplacement) : text.substr(at, length));
    at += length == 0 ? 1 : length;
  }
  return out;
}

}  // namespace quorvex
