/*
 * Implements the readers and refusal builders shared by the record forms. The parsers are strict:
 * they trim only surrounding spaces and tabs, reject signs or stray characters instead of stopping
 * at them, and leave their output untouched on failure. LeadingDigitsValue is the exception and
 * reads only a leading run of digits. The refusal builders format a message from a label and name
 * the form member it concerns.
 */
#include "records/FormRules.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <string_view>

#include "util/Utf8Text.h"
#include "util/WinUtils.h"

namespace quorvex {
namespace {

constexpr char kAdrCountRangeMessage[] = "ADR Count Range : 2 ~ 10";

// Only spaces and tabs are trimmed, so a surrounding line break makes the text fail to read.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// All-digit text as a value up to `limit`; false for no digits, another
// character or a value above the limit.
bool DigitsValue(std::string_view digits, uint64_t limit, uint64_t& value) {
  if (digits.empty()) return false;
  value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after every digit keeps the value at most limit*10+9, so it never overflows uint64:
    // "4294967296" is rejected at its last digit.
    if (value > limit) return false;
  }
  return true;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// 1 to 8 hex digits as a value; false for anything else.
bool HexValue(std::string_view digits, uint32_t& value) {
  // With at most 8 hex digits and a non-empty string, stoul always fits 32 bits and has nothing to
  // throw on.
  if (digits.empty() || digits.size() > 8 || !std::all_of(digits.begin(), digits.end(), IsHexDigit)) return false;
  value = static_cast<uint32_t>(std::stoul(std::string(digits), nullptr, 16));
  return true;
}

bool DecimalAddress(std::string_view digits, uint32_t& out) {
  uint64_t value = 0;
  if (!DigitsValue(digits, UINT32_MAX, value)) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// OR-ing 0x20 folds 'X' to 'x'; size > 2 requires at least one character after the prefix, so a
// bare "0x" falls through to the 8-character test and fails.
bool HasHexPrefix(std::string_view text) { return text.size() > 2 && text[0] == '0' && (text[1] | 0x20) == 'x'; }

// Only ASCII controls and DEL are caught; bytes of 0x80 and above pass on to the UTF-8 check.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

}  // namespace

RuleResult RuleResult::Refuse(std::string message, std::string field) {
  return RuleResult{false, std::move(message), std::move(field)};
}

bool ReadExactHex(const std::string& text, uint8_t* out, int length) {
  uint8_t bytes[CWinUtils::kHexWorkSize];
  // The length must leave room in the work buffer; a length of 0 or a negative one is refused
  // outright.
  if (length <= 0 || length >= CWinUtils::kHexWorkSize) return false;
  if (CWinUtils::ParseHexStrict(text, bytes, length) != length) return false;
  // The bytes are copied only after the count matched, which keeps `out` untouched on failure.
  std::copy(bytes, bytes + length, out);
  return true;
}

RuleResult RefuseHexField(const char* label, int bytes, const char* field) {
  // For example, 16 bytes gives "enter 32 hex digits (16 bytes)".
  return RuleResult::Refuse(std::string(label) + ": enter " + std::to_string(bytes * 2) + " hex digits (" +
                                std::to_string(bytes) + " bytes)",
                            field);
}

bool ReadDecimal32(const std::string& text, uint32_t& out) {
  std::string_view digits = Trimmed(text);
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  uint64_t value = 0;
  // A negative value may reach 2^31, so "-2147483648" is accepted.
  const uint64_t limit = negative ? uint64_t{1} << 31 : UINT32_MAX;
  if (!DigitsValue(digits, limit, value)) return false;
  // Subtracting from 0 wraps modulo 2^32: "-1" gives 4294967295, and "-0" gives 0.
  out = negative ? static_cast<uint32_t>(0 - value) : static_cast<uint32_t>(value);
  return true;
}

bool ReadDeviceAddress(const std::string& text, uint32_t& out) {
  const std::string_view typed = Trimmed(text);
  // Empty text satisfies all_of and reaches DigitsValue, which refuses it; all-digit text such as
  // "26011234" is always read as decimal.
  if (std::all_of(typed.begin(), typed.end(), IsDecimalDigit)) return DecimalAddress(typed, out);
  if (HasHexPrefix(typed)) return HexValue(typed.substr(2), out);
  // Reached only by text with a non-digit, so "26011BDA" reads as hex while "2601BDA" (7
  // characters) is refused.
  return typed.size() == 8 && HexValue(typed, out);
}

int32_t LeadingDigitsValue(const std::string& text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // The sum is kept in 64 bits and tested after every digit, so "99999999999" gives INT32_MAX
    // and "12ab" gives 12.
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

RuleResult RefuseLongText(const char* label, size_t maxBytes, const char* field) {
  return RuleResult::Refuse(std::string(label) + ": at most " + std::to_string(maxBytes) + " characters", field);
}

RuleResult CheckTypedText(const char* label, const std::string& text, const char* field) {
  // Control characters are tested first, so text with both faults gets the control-character
  // message.
  if (std::any_of(text.begin(), text.end(), IsControl)) {
    return RuleResult::Refuse(std::string(label) + ": control characters are not allowed", field);
  }
  if (!IsValidUtf8(text)) return RuleResult::Refuse(std::string(label) + ": enter UTF-8 text", field);
  return RuleResult::Accept();
}

bool IsChoice(int32_t index, std::span<const char* const> choices) {
  return index >= 0 && static_cast<size_t>(index) < choices.size();
}

RuleResult RefuseChoice(const char* label, std::span<const char* const> choices, const char* field) {
  std::string message = std::string(label) + ": choose ";
  for (size_t i = 0; i < choices.size(); ++i) {
    // The choices are joined as "A, B or C"; two choices give "OTAA or ABP" and one choice gives
    // just its name.
    if (i > 0) message += i + 1 < choices.size() ? ", " : " or ";
    message += choices[i];
  }
  return RuleResult::Refuse(std::move(message), field);
}

RuleResult RefuseLockedField(const char* label, const char* field) {
  return RuleResult::Refuse(std::string(label) + ": cannot be changed when editing", field);
}

RuleResult ReadAdrRxSetupCount(const std::string& text, int32_t& count) {
  uint32_t bits = 0;
  if (!ReadDecimal32(text, bits)) return RuleResult::Refuse(kAdrCountRangeMessage, "adrRxCount");
  // The 32 bits are reinterpreted as signed, so "-1" becomes -1 and falls to the range refusal
  // instead of passing as 4294967295.
  const auto value = static_cast<int32_t>(bits);
  if (value < kAdrRxCountMin || value > kAdrRxCountMax) return RuleResult::Refuse(kAdrCountRangeMessage, "adrRxCount");
  count = value;
  return RuleResult::Accept();
}

}  // namespace quorvex
