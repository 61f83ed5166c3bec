/*
 * Holds the gateway's shared JSON helpers: parsing with a per-thread jsoncpp reader, reading a
 * scalar value as text, and turning decimal text into an int. JsonValueText chooses the text form
 * by the value's type: JsonRealText for reals, TextUpToNul for strings. JsonMemberText pairs it
 * with FindJsonMember. ParseServerJson clears root both before and after a failed parse, so
 * callers never see a partial tree.
 */
#include "gateway/JsonText.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <memory>

#include <json/reader.h>

namespace quorvex {

std::string_view TextUpToNul(std::string_view text) {
  const std::size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

std::string CutText(std::string_view text, std::size_t max) {
  return std::string(text.substr(0, max));
}

const Json::Value* FindJsonMember(const Json::Value& object, std::string_view name) {
  if (!object.isObject()) return nullptr;
  // The begin/end form matches names exactly, even those with an embedded NUL, and returns null
  // when there is no such member.
  return object.find(name.data(), name.data() + name.size());
}

bool JsonMemberText(const Json::Value& object, std::string_view name, std::string& text) {
  const Json::Value* member = FindJsonMember(object, name);
  return member != nullptr && JsonValueText(*member, text);
}

std::string JsonRealText(double value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.10g", value);
  // A negative result means formatting failed; it falls back to "0.0".
  if (n <= 0) return "0.0";
  // The length is clamped to what the buffer holds, because snprintf reports the untruncated
  // length.
  std::string text(buffer, static_cast<std::size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
  // A locale may write the decimal point as ","; the check below must see
  // the point, so fix it first.
  for (char& c : text)
    if (c == ',') c = '.';
  // For example, 7 formats as "7" and becomes "7.0", while "1e+21" already has an "e" and stays as
  // it is.
  if (text.find('.') == std::string::npos && text.find('e') == std::string::npos) text += ".0";
  return text;
}

bool JsonValueText(const Json::Value& value, std::string& text) {
  switch (value.type()) {
    case Json::nullValue: text.clear(); return true;
    case Json::intValue: text = std::to_string(value.asLargestInt()); return true;
    case Json::uintValue: text = std::to_string(value.asLargestUInt()); return true;
    case Json::realValue: text = JsonRealText(value.asDouble()); return true;
    case Json::booleanValue: text = value.asBool() ? "true" : "false"; return true;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // When the value yields no string storage, the text is empty but the call still succeeds.
      if (value.getString(&begin, &end))
        text = TextUpToNul(std::string_view(begin, static_cast<std::size_t>(end - begin)));
      else
        text.clear();
      return true;
    }
    case Json::arrayValue:
    case Json::objectValue: return false;
  }
  return false;
}

int JsonTextToInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // Both signs are consumed, but only "-" makes the value negative.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate towards the sign so INT_MIN itself is reachable.
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    value = value * 10 + (negative ? -digit : digit);
    // The bounds are checked after each digit, so the long long never overflows: "-2147483649"
    // reaches INT_MIN at its last digit and saturates.
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
  }
  return static_cast<int>(value);
}

namespace {

std::unique_ptr<Json::CharReader> MakeReader(int maxDepth) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["strictRoot"] = false;
  builder["collectComments"] = false;
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["allowSingleQuotes"] = false;
  builder["failIfExtra"] = false;
  builder["rejectDupKeys"] = false;
  builder["allowSpecialFloats"] = false;
  // Nesting beyond this depth makes the reader throw; ParseServerJson catches that.
  builder["stackLimit"] = maxDepth;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

}  // namespace

bool ParseServerJson(std::string_view text, Json::Value& root) {
  root = Json::Value();
  try {
    // One reader per thread, made once: setting a reader up costs as much
    // as parsing a datagram. A reader starts afresh at every parse.
    thread_local const std::unique_ptr<Json::CharReader> reader = MakeReader(kJsonMaxDepth);
    std::string errors;
    if (reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return true;
  } catch (const Json::Exception&) {
    // The reader throws when the nesting limit is passed: not JSON for us.
  }
  // Clears whatever a failed parse left behind.
  root = Json::Value();
  return false;
}

}  // namespace quorvex
