// The server's rules for JSON texts, shared by every JSON job of the gateway
// side (CJSonIFace2x): how JSON is parsed, how a value reads as text
// whatever its JSON type, how a number text becomes an int. No function here
// throws on bad input; a field that is an array or an object has no text.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <json/value.h>

namespace quorvex {

// Deepest nesting of arrays and objects that a parse accepts; deeper
// documents are refused as not JSON, so no input can exhaust the stack.
inline constexpr int kJsonMaxDepth = 64;

// `text` up to its first NUL: the texts of the server are zero-terminated.
std::string_view TextUpToNul(std::string_view text);

// The first `max` characters of `text` (all of it when shorter).
std::string CutText(std::string_view text, std::size_t max);

// The member `name` of `object` (which may be of any type), or null when
// `object` is no object or has no such member. Valid while `object` is.
const Json::Value* FindJsonMember(const Json::Value& object, std::string_view name);

// The text (JsonValueText) of member `name` of `object`: false, `text`
// unchanged, when it is missing or has no text (an array or an object).
bool JsonMemberText(const Json::Value& object, std::string_view name, std::string& text);

// The text of a JSON value: a string itself (ending at its first NUL, as
// all texts of the server do); an integer in decimal with "-" when
// negative; any other number as JsonRealText; "true"/"false"; "" for null.
// Arrays and objects have no text: false, `text` unchanged.
bool JsonValueText(const Json::Value& value, std::string& text);

// A real number as printf "%.10g" gives it, with a locale's "," turned
// into "." and ".0" appended when the text then has neither "." nor "e"
// (7.0 -> "7.0", 868.1 -> "868.1", 1e21 -> "1e+21", infinity -> "inf.0").
std::string JsonRealText(double value);

// Decimal text to int as the standard conversion reads it: leading white
// space, an optional sign, then the leading digits; 0 when there are none.
// Values beyond the int range saturate at INT_MIN/INT_MAX.
int JsonTextToInt(std::string_view text);

// Parses `text` as the server reads all JSON: comments allowed, any value
// as root, trailing text ignored, at most kJsonMaxDepth levels. False, with
// `root` null, when it is not JSON. Each thread keeps a reader of its own.
bool ParseServerJson(std::string_view text, Json::Value& root);

}  // namespace quorvex
