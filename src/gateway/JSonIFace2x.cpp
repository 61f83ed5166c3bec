#include "gateway/JSonIFace2x.h"

#include "gateway/JsonText.h"
#include "gateway/TxpkDocument.h"

namespace quorvex {

// ---- Text forms: the server's JSON text rules (JsonText.h) ---------------------

std::string CJSonIFace2x::GetRealText(double value) { return JsonRealText(value); }

bool CJSonIFace2x::GetValueText(const Json::Value& value, std::string& text) {
  return JsonValueText(value, text);
}

int CJSonIFace2x::TextToInt(std::string_view text) { return JsonTextToInt(text); }

bool CJSonIFace2x::WriteStyled(const Json::Value& value, std::string& text) {
  return WriteStyledJson(value, text);
}

bool CJSonIFace2x::ParseJson(std::string_view text, Json::Value& root) { return ParseServerJson(text, root); }

}  // namespace quorvex
