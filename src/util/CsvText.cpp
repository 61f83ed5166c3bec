/*
 * Builds CSV cells that a spreadsheet will not run as formulas: CsvCell adds a leading quote when
 * StartsFormula sees a formula's first character and IsPlainNumber rejects the whole text, then
 * quotes the field when it holds a separator.
 */
#include "util/CsvText.h"

#include <cctype>

#include "util/ControlText.h"

namespace quorvex {

namespace {

// isdigit on a negative char is undefined, hence the cast.
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Skips digits from `at`; how many there were.
size_t SkipDigits(std::string_view text, size_t& at) {
  const size_t start = at;
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at - start;
}

bool StartsFormula(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsPlainNumber(std::string_view text) {
  size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  size_t digits = SkipDigits(text, at);
  if (at < text.size() && text[at] == '.') {
    ++at;
    digits += SkipDigits(text, at);
  }
  // "." or "-" have no digit and fail; "-7.5" has two and passes.
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    // "1e" or "2E+" fail: an exponent needs digits.
    if (SkipDigits(text, at) == 0) return false;
  }
  return at == text.size();
}

std::string CsvCell(std::string_view text) {
  // "=1+1" becomes "'=1+1"; "-97" stays as it is.
  std::string field = StartsFormula(text) && !IsPlainNumber(text) ? "'" : "";
  AppendEscapedControls(field, text);
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace quorvex
