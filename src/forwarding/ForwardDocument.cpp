// The document posted to an application server for each uplink, and the
// request that carries it: CHttpManager::ComposeRequest and its parts
// (the path with the device's identifiers, the time text).
#include <strings.h>

#include <cstdint>
#include <string>

#include "forwarding/HttpManager.h"
#include "gateway/Gateway.h"
#include "persistence/Application.h"
#include "persistence/Device.h"
#include "platform/Trace.h"
#include "util/Base64.h"
#include "util/FieldText.h"
#include "util/Format.h"
#include "util/WinUtils.h"

namespace quorvex {

namespace {

// The document posted for every uplink. The values of "freq", "lsnr" and
// "rssi" go in without quotes; "datr" is the uplink's own data rate as the
// gateway reported it (the application server has no other way to learn it).
constexpr char kBodyFormat[] =
    "{\t\r\n\"freq\": %s, \r\n\"modu\" : \"LORA\", \r\n\"datr\" : \"%s\", \r\n"
    "\"lsnr\" : %s, \r\n\"rssi\" : %s, \r\n\"fcnt\" : %lld, \r\n\"port\": %d, \r\n"
    "\"data\" : \"%s\", \r\n\"appeui\" : \"%s\", \r\n\"deveui\" : \"%s\", \r\n"
    "\"gweui\": \"%s\", \r\n\"time\" : \"%s\" \r\n}";

// ---- Texts ------------------------------------------------------------------

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// True for a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// A radio metadata text that goes into the document without quotes: the
// text itself when it is a JSON number, else null (an FSK packet has no
// "lsnr", and a gateway's text must not be able to break the document).
std::string NumberOrNull(std::string_view text) {
  return IsJsonNumber(text) ? std::string(text) : std::string("null");
}

// `text` as the inside of a JSON string: quote, backslash and control
// characters escaped, everything else as it is.
std::string JsonEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += Format("\\u%04X", byte);
    } else {
      out += c;
    }
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

// ---- Composition ---------------------------------------------------------------

std::string CHttpManager::FormatForwardTime(const std::tm& local, int millisecond) {
  return Format("%04d-%02d-%02dT%02d:%02d:%02d.%dZ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millisecond);
}

std::string CHttpManager::MakeForwardPath(std::string_view parm, std::string_view appeui,
                                          std::string_view deveui, std::string_view devaddr) {
  std::string path(parm);
  ReplaceAll(path, "appeui", appeui);
  ReplaceAll(path, "deveui", deveui);
  ReplaceAll(path, "devaddr", devaddr);
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

std::unique_ptr<HttpForwardRequest> CHttpManager::ComposeRequest(const CDevice& device,
                                                                 const std::tm& local,
                                                                 int millisecond) {
  if (device.m_UpPayloadLength == 0 || device.m_UpFPort == 0) return nullptr;
  const std::shared_ptr<const CApplication> app = device.m_Application;
  if (!app) return nullptr;
  std::string baseUrl = FieldText(app->APPURL);
  if (baseUrl.empty()) return nullptr;  // an application without a server

  if (!StartsWithNoCase(baseUrl, "http://") && !StartsWithNoCase(baseUrl, "https://")) {
    TraceLine("CHttpManager::ForwardUplink Refused, APPURL Not http(s): %s\r\n", baseUrl.c_str());
    return nullptr;
  }
  if (baseUrl.size() > kMaxBaseUrl) {
    TraceLine("CHttpManager::ForwardUplink Refused, APPURL Of %zu Characters\r\n", baseUrl.size());
    return nullptr;
  }
  if (device.m_UpPayloadLength < 0 ||
      static_cast<std::size_t>(device.m_UpPayloadLength) > sizeof device.m_UpPayload) {
    TraceLine("CHttpManager::ForwardUplink Refused, Payload Length %d\r\n",
              device.m_UpPayloadLength);
    return nullptr;
  }

  CBase64 base64;
  if (!base64.SetData(device.m_UpPayload, static_cast<uint32_t>(device.m_UpPayloadLength)) ||
      !base64.Encode()) {
    TraceLine("CHttpManager::ForwardUplink Refused, Payload Not Encoded\r\n");
    return nullptr;
  }
  const std::string data = base64.GetOutputText();
  const std::string appeui = CWinUtils::BytesToHex(app->APPEUI, '-', sizeof app->APPEUI);
  const std::string deveui = CWinUtils::BytesToHex(device.DEVEUI, '-', sizeof device.DEVEUI);
  const std::string devaddr = std::to_string(static_cast<uint32_t>(device.DEVADDR));
  const std::string time = FormatForwardTime(local, millisecond);

  std::string path = MakeForwardPath(FieldText(app->APPPARM), appeui, deveui, devaddr);
  if (path.size() > kMaxPath) {
    TraceLine("CHttpManager::ForwardUplink Refused, Path Of %zu Characters (At Most %zu)\r\n",
              path.size(), kMaxPath);
    return nullptr;
  }

  const std::string gweui = device.m_Gateway != nullptr ? FieldText(device.m_Gateway->ID) : "";
  std::string body = Format(kBodyFormat, NumberOrNull(FieldText(device.m_RxInfo.freq)).c_str(),
                            JsonEscape(FieldText(device.m_RxInfo.datr)).c_str(),
                            NumberOrNull(FieldText(device.m_RxInfo.lsnr)).c_str(),
                            NumberOrNull(FieldText(device.m_RxInfo.rssi)).c_str(), static_cast<long long>(device.RXSEQ),
                            device.m_UpFPort, data.c_str(), appeui.c_str(), deveui.c_str(),
                            JsonEscape(gweui).c_str(), time.c_str());
  if (body.size() > kMaxBody) {
    TraceLine("CHttpManager::ForwardUplink Refused, Body Of %zu Characters (At Most %zu)\r\n",
              body.size(), kMaxBody);
    return nullptr;
  }

  auto request = std::make_unique<HttpForwardRequest>();
  request->m_DevicePkey = device.PKEY;
  request->m_Port = device.m_UpFPort;
  request->m_BaseUrl = std::move(baseUrl);
  request->m_Path = std::move(path);
  request->m_Body = std::move(body);
  return request;
}

}  // namespace quorvex
