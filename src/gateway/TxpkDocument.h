// The "txpk" document of a downlink as it goes out in a PULL_RESP: the
// library's styled JSON layout, with real numbers in the server's own text
// form (JsonRealText). CJSonIFace2x composes the document (m_TxDoc) and
// writes it out with GetTxText.
#pragma once
#include <string>

#include <json/value.h>

namespace quorvex {

// Writes `value` in the library's styled layout: members one per line,
// "key" : value, indentation 3 spaces; arrays of scalars on one line
// ("[ a, b ]") while they fit a right margin of 74 characters, else one
// element per line; empty containers as "[]" and "{}"; strings escaped as
// the library escapes them; one "\n" at the end. Real numbers follow
// JsonRealText (non-finite ones as "1e+9999", "-1e+9999" and null, which
// keeps the document JSON). Returns false, `text` unchanged, when the value
// is nested deeper than kJsonMaxDepth.
bool WriteStyledJson(const Json::Value& value, std::string& text);

}  // namespace quorvex
