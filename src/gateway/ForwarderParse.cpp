/*
 * Parses one packet-forwarder datagram. It checks the header length and version, reads the gateway
 * EUI from the header, and keeps the push or pull token. It then classifies a TX_ACK report, or
 * parses PUSH_DATA JSON into m_Root, with m_RootName set to the "stat" or "rxpk" member.
 * GetRxCount, GetRxValue, GetRxField and GetRadioMetadata all read through m_RootName, so they see
 * only what the latest SetUdpRxParse left. With no peer trace, every line goes to TraceLine at
 * once; with one, refusals go to it with their cause and reports wait in m_Report for TraceReport.
 */
#include "gateway/ForwarderParse.h"

#include <climits>
#include <cstddef>

#include "gateway/JSonIFace2x.h"
#include "gateway/JsonText.h"
#include "platform/Trace.h"

namespace quorvex {
namespace {

constexpr uint8_t kVersion2 = 2;
constexpr uint8_t kVersion31 = 31;

// The separator line of the reception traces: 66 "=" and a line break.
const char kRuleLine[] =
    "==================================================================\n";

}  // namespace

// ---- Upstream datagrams ---------------------------------------------------------

std::optional<RxParseResult> CJSonIFace2x::SetUdpRxParse(const std::string& sender,
                                                         const uint8_t* data, std::size_t length) {
  // Each parse starts from a cleared result, root name and report, so nothing from the previous
  // datagram carries over.
  m_Result = RxParseResult{};
  m_RootName.clear();
  m_Report.clear();
  // A null buffer counts as empty and is refused as short just below.
  if (data == nullptr) length = 0;

  if (length < kHeaderSize) {
    Refuse(PeerCause::kShortDatagram, sender + ", CJSonIFace::Parse Rx Size Error \n");
    return std::nullopt;
  }
  if (data[0] != kVersion2 && data[0] != kVersion31) {
    // Every refusal leaves a trace, so an operator can tell a misconfigured
    // forwarder from silence.
    Refuse(PeerCause::kBadVersion, sender + ", CJSonIFace::Parse Rx Version Error " + std::to_string(data[0]) + "\n");
    return std::nullopt;
  }

  // The JSON part: from byte 12 up to the first NUL, within the datagram.
  const std::string_view body =
      TextUpToNul(std::string_view(reinterpret_cast<const char*>(data) + kHeaderSize,
                               length - kHeaderSize));

  // Every message this server takes names its gateway (a TX_ACK too: only
  // an active gateway's acknowledgements count).
  m_GatewayEui = 0;
  // The EUI is big-endian: each byte shifts in at the low end, so header bytes 00 00 00 00 00 00
  // 01 02 give 0x0102.
  for (std::size_t i = 4; i < kHeaderSize; ++i) m_GatewayEui = (m_GatewayEui << 8) | data[i];

  // Byte 3 is the identifier; bytes 1 and 2, the token, are kept separately for push and pull. An
  // ack exactly as long as the header carries no JSON and counts as accepted.
  switch (data[3]) {
    case kIdPushData:
      m_PushToken[0] = data[1];
      m_PushToken[1] = data[2];
      break;
    case kIdPullData:
      m_PullToken[0] = data[1];
      m_PullToken[1] = data[2];
      break;
    case kIdTxAck:
      m_Result.kind = DatagramKind::kTxAck;
      if (length == kHeaderSize) {
        m_Result.txOk = 1;
      } else {
        ClassifyTxAck(sender, body);
      }
      return m_Result;
    default:
      Refuse(PeerCause::kUnknownIdentifier, "CJSonIFace::SetUdpRxParse Not Support IO\n");
      return std::nullopt;
  }

  // PULL_DATA carries no JSON and ends here; only PUSH_DATA reaches the JSON parse.
  if (data[3] == kIdPullData) {
    m_Result.kind = DatagramKind::kPullData;
    return m_Result;
  }

  if (!ParseServerJson(body, m_Root) || !m_Root.isObject()) {
    Refuse(PeerCause::kBadJson, sender + ", CJSonIFace::Parse Rx JSON Error\n");
    return std::nullopt;
  }

  // "stat" is tested first, so a datagram holding both members is classed as a status push.
  if (m_Root.isMember("stat")) {
    m_Result.kind = DatagramKind::kPushStatus;
    if (!FindRootName("stat")) return std::nullopt;
  } else if (m_Root.isMember("rxpk")) {
    // The reception trace shows the JSON with every frame's data masked.
    const std::string json = WithoutFrameData(body);
    Report("\n");
    Report(kRuleLine);
    Report(sender + ", Rx Packet Received\n");
    Report(json + "\n");
    m_Result.kind = DatagramKind::kPushRxpk;
    // A false here returns without a refusal line.
    if (!FindRootName("rxpk")) return std::nullopt;
  } else {
    // An object with neither member is still accepted as a status push, with no root name, so the
    // Rx accessors find nothing.
    m_Result.kind = DatagramKind::kPushStatus;
  }
  return m_Result;
}

// The report is read from "txpk_ack", or from the root object when that member is missing or not
// an object. Success needs an "error" that is absent, or a string that is empty or "NONE". A
// non-string error fails, and the whole body then becomes txError.
void CJSonIFace2x::ClassifyTxAck(const std::string& sender, std::string_view body) {
  // Current forwarders always send a report; "NONE" (or no error at all)
  // means the frame was accepted for transmission.
  Json::Value root;
  const bool isObject = ParseServerJson(body, root) && root.isObject();
  const Json::Value* ack = isObject ? FindJsonMember(root, "txpk_ack") : nullptr;
  if (ack == nullptr || !ack->isObject()) ack = isObject ? &root : nullptr;
  const Json::Value* error = ack != nullptr ? FindJsonMember(*ack, "error") : nullptr;
  const bool errorIsText = error == nullptr || error->isString();
  const std::string errorText = error != nullptr && error->isString() ? error->asString() : std::string();
  if (ack != nullptr && errorIsText && (errorText.empty() || errorText == "NONE")) {
    m_Result.txOk = 1;
    const Json::Value* warn = FindJsonMember(*ack, "warn");
    // Only a warning other than empty or "NONE" is kept and reported.
    if (warn != nullptr && warn->isString() && !warn->asString().empty() && warn->asString() != "NONE") {
      m_Result.txWarn = CutText(warn->asString(), kTxErrorMax);
      Report(sender + ", Tx Ack Warning " + m_Result.txWarn + "\n");
    }
    return;
  }
  const std::string json(body);
  Report("\n\n");
  Report(kRuleLine);
  Report(sender + ", Tx Ack Fail\n");
  Report("FAIL MSG >>>  " + json + " \n\n");
  m_Result.txOk = 0;
  m_Result.txError = CutText(ack != nullptr && errorIsText ? errorText : json, kTxErrorMax);
}

// With a peer trace, report lines wait in m_Report until TraceReport prints them in order.
void CJSonIFace2x::Report(std::string line) {
  if (m_PeerTrace == nullptr) {
    TraceLine("%s", line.c_str());
  } else {
    m_Report.push_back(std::move(line));
  }
}

void CJSonIFace2x::TraceReport() const {
  for (const std::string& line : m_Report) TraceLine("%s", line.c_str());
}

void CJSonIFace2x::Refuse(PeerCause cause, const std::string& line) {
  if (m_PeerTrace == nullptr) {
    TraceLine("%s", line.c_str());
  } else {
    m_PeerTrace->Line(cause, line);
  }
}

// Takes the first member name, in getMemberNames order, that contains `part` once cut at a NUL and
// to kRootNameMax. It is a substring match, not equality. With no match the name is cleared and
// the accessors see nothing.
bool CJSonIFace2x::FindRootName(std::string_view part) {
  if (!m_Root.isObject()) {
    m_RootName.clear();
    return false;
  }
  for (const std::string& name : m_Root.getMemberNames()) {
    m_RootName = CutText(TextUpToNul(name), kRootNameMax);
    if (m_RootName.find(part) != std::string::npos) return true;
  }
  m_RootName.clear();
  return false;
}

const Json::Value* CJSonIFace2x::FindRxValue() const {
  return FindJsonMember(m_Root, m_RootName);
}

int CJSonIFace2x::GetRxCount() const {
  const Json::Value* value = FindRxValue();
  if (value == nullptr || !value->isArray()) return 0;
  const Json::ArrayIndex size = value->size();
  // Array sizes above INT_MAX are clamped so the count stays a valid int.
  return size > static_cast<Json::ArrayIndex>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

const Json::Value& CJSonIFace2x::GetRxValue() const {
  const Json::Value* value = FindRxValue();
  return value != nullptr ? *value : Json::Value::nullSingleton();
}

// Only the array's first element is read. A non-array returns before `text` is cleared, so the
// caller's text stays as it was.
int CJSonIFace2x::GetRxField(const Json::Value& value, std::string_view name, std::string& text) {
  if (!value.isArray()) return 0;
  text.clear();
  if (value.empty()) return 0;
  const Json::Value& first = value[0];
  if (!first.isObject()) return 0;
  std::string full;
  if (!JsonMemberText(first, name, full)) return 0;
  text = CutText(full, kRxFieldMax);
  return 1;
}

RadioMetadata& CJSonIFace2x::GetRadioMetadata(RadioMetadata& meta) const {
  // Fields the first packet lacks stay cleared.
  meta.Clear();
  const Json::Value* value = FindRxValue();
  if (value == nullptr) return meta;
  std::string text;
  for (int i = 0; i < RadioMetadata::kFieldCount; ++i) {
    if (GetRxField(*value, RadioMetadata::FieldName(i), text) == 1) meta.SetField(i, text);
  }
  return meta;
}

namespace {

std::size_t SkipSpaces(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  return at;
}

// Where the string value of the member whose name ends at `at` starts (just
// after its opening quote); npos when the member has no string value.
std::size_t ValueStart(std::string_view json, std::size_t at) {
  at = SkipSpaces(json, at);
  // Whitespace is skipped around the colon, as JSON allows.
  if (at >= json.size() || json[at] != ':') return std::string_view::npos;
  at = SkipSpaces(json, at + 1);
  if (at >= json.size() || json[at] != '"') return std::string_view::npos;
  return at + 1;
}

}  // namespace

// At each quoted "data" name followed by a string value, copies up to and including the opening
// quote and puts the length in place of the value. For example, "data":"abcd" becomes "data":"<4
// characters>". A name without a string value is skipped, and the search goes on after it.
std::string WithoutFrameData(std::string_view json) {
  static constexpr std::string_view kName = "\"data\"";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = json.find(kName); at != std::string_view::npos; at = json.find(kName, at)) {
    at += kName.size();
    const std::size_t start = ValueStart(json, at);
    // Base64 holds no quote or backslash: the value ends at the next quote.
    const std::size_t end = start == std::string_view::npos ? start : json.find('"', start);
    if (end == std::string_view::npos) continue;
    out.append(json.substr(copied, start - copied));
    out += "<" + std::to_string(end - start) + " characters>";
    // Copying resumes at the closing quote, so that quote is kept with the next span.
    copied = at = end;
  }
  out.append(json.substr(copied));
  return out;
}

}  // namespace quorvex
