// The answer of an application server to a forwarded uplink, as the
// forwarding side reads it: its "result", "appdata" and "macdata".
#include <string>

#include "gateway/JSonIFace2x.h"
#include "gateway/JsonText.h"

namespace quorvex {

int CJSonIFace2x::SetHttpRxParse(const std::string& body, std::string& appdata,
                                 std::string& macdata) {
  if (!ParseServerJson(TextUpToNul(body), m_Root)) return kHttpNotJson;
  int result = kHttpNoResult;
  if (!m_Root.isObject()) return result;
  // Member names are unique, so looking each one up equals walking them all.
  std::string text;
  if (JsonMemberText(m_Root, "result", text)) result = JsonTextToInt(text);
  if (JsonMemberText(m_Root, "appdata", text)) appdata = text;
  if (JsonMemberText(m_Root, "macdata", text)) macdata = text;
  return result;
}

}  // namespace quorvex
