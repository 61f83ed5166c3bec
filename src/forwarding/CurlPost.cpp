#include "forwarding/CurlPost.h"

#include <strings.h>

#include <cerrno>
#include <exception>

#include "forwarding/HttpManager.h"
#include "forwarding/QuietTrace.h"
#include "platform/Tick.h"

namespace quorvex {

namespace {

// Request headers, in this order. "Expect:" only keeps libcurl from adding
// a header of its own; it sends nothing.
constexpr const char* kHeaders[] = {
    "Accept: */*",
    "Accept-Encoding: gzip, deflate, br",
    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0;* Windows NT)",
    "Content-type: application/json; charset=UTF-8",
    "Expect:",
};
// The encodings announced above; libcurl decodes the answer accordingly.
constexpr char kAcceptEncoding[] = "gzip, deflate, br";

// libcurl's write callback: the answer goes into the AnswerSink at `user`.
size_t WriteAnswer(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<AnswerSink*>(user);
  const std::size_t bytes = size * count;
  const std::size_t room = CHttpManager::kMaxAnswer - sink->text.size();
  if (bytes <= room) {
    sink->text.append(data, bytes);
    return bytes;
  }
  // Full: keep what fits and stop the transfer (a short count ends it).
  sink->text.append(data, room);
  sink->cut = true;
  return 0;
}

// libcurl's progress callback, for the ProgressWatch at `user`: non-zero
// aborts the exchange.
int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) noexcept {
  auto* watch = static_cast<ProgressWatch*>(user);
  if (watch->abort != nullptr && watch->abort->load() != 0) return 1;
  const uint64_t now = GetTickCount64();
  if (sent != watch->sent || received != watch->received) {
    watch->sent = sent;
    watch->received = received;
    watch->lastMoveMs = now;
  } else if (now - watch->lastMoveMs >= static_cast<uint64_t>(CHttpManager::kTimeoutMs)) {
    watch->stalled = true;
    return 1;
  }
  return 0;
}

// Builds the header list; null when memory runs out.
CurlList MakeHeaders() {
  CurlList list;
  for (const char* header : kHeaders) {
    curl_slist* longer = curl_slist_append(list.get(), header);
    if (longer == nullptr) return nullptr;
    (void)list.release();
    list.reset(longer);
  }
  return list;
}

Mutex g_CaFileMutex;
std::string g_CaFile GUARDED_BY(g_CaFileMutex);

}  // namespace

CURLcode CurlGlobal() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// ---- One post ------------------------------------------------------------------

CURLcode CPost::Prepare(CurlEasy handle, const std::string& url, const std::string& body,
                        const std::atomic<int>* abort) {
  m_Handle = std::move(handle);
  const CURLcode parsed = ParseUrl(url);
  if (parsed != CURLE_OK) return parsed;
  m_Headers = MakeHeaders();
  if (!m_Handle || !m_Headers) return CURLE_OUT_OF_MEMORY;
  curl_easy_reset(m_Handle.get());
  m_Sink.text.reserve(CHttpManager::kMaxAnswer);
  return SetOptions(body, abort);
}

CURLcode CPost::ParseUrl(const std::string& url) {
  // A NUL would silently shorten the URL libcurl sees.
  if (url.find('\0') != std::string::npos) return CURLE_URL_MALFORMAT;
  m_Url.reset(curl_url());
  if (!m_Url) return CURLE_OUT_OF_MEMORY;
  if (curl_url_set(m_Url.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return CURLE_URL_MALFORMAT;
  char* schemeText = nullptr;
  if (curl_url_get(m_Url.get(), CURLUPART_SCHEME, &schemeText, 0) != CURLUE_OK)
    return CURLE_URL_MALFORMAT;
  const CurlText scheme(schemeText);
  if (strcasecmp(scheme.get(), "http") != 0 && strcasecmp(scheme.get(), "https") != 0)
    return CURLE_UNSUPPORTED_PROTOCOL;
  return CURLE_OK;
}

CURLcode CPost::SetOptions(const std::string& body, const std::atomic<int>* abort) {
  CURL* const handle = m_Handle.get();
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_CURLU, m_Url.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string caFile = CHttpManager::TrustedCaFile();  // libcurl copies it
  if (!caFile.empty()) set(CURLOPT_CAINFO, caFile.c_str());
  set(CURLOPT_HTTPHEADER, m_Headers.get());
  set(CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
  set(CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  set(CURLOPT_POSTFIELDS, body.data());
  // Connecting (with the TLS handshake) and each stall while sending or
  // waiting for the answer give up after kTimeoutMs; a server that keeps
  // trickling is cut off at kTotalTimeoutMs.
  set(CURLOPT_CONNECTTIMEOUT_MS, CHttpManager::kTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, CHttpManager::kTotalTimeoutMs);
  m_Watch.abort = abort;
  m_Watch.lastMoveMs = GetTickCount64();
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&m_Watch));
  set(CURLOPT_WRITEFUNCTION, &WriteAnswer);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&m_Sink));
  return rc;
}

int CPost::Result(CURLcode rc, std::string& answer) {
  answer.clear();
  if (rc == CURLE_ABORTED_BY_CALLBACK && m_Watch.stalled) rc = CURLE_OPERATION_TIMEDOUT;
  // The transfer stopped because the answer reached its limit: complete.
  if (rc == CURLE_WRITE_ERROR && m_Sink.cut) rc = CURLE_OK;
  if (rc != CURLE_OK) return rc;
  long status = 0;
  if (curl_easy_getinfo(m_Handle.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0)
    return CURLE_WEIRD_SERVER_REPLY;
  if (status != 200) return static_cast<int>(status);
  answer = std::move(m_Sink.text);
  return 0;
}

bool CPost::Stalled(uint64_t nowMs) const {
  return nowMs - m_Watch.lastMoveMs >= static_cast<uint64_t>(CHttpManager::kTimeoutMs);
}

// ---- The post --------------------------------------------------------------------

int CHttpManager::HttpPost(const std::string& url, const std::string& body, std::string& answer,
                           const std::atomic<int>* abort) {
  answer.clear();
  try {
    if (CurlGlobal() != CURLE_OK) return CURLE_FAILED_INIT;
    CPost post;
    const CURLcode prepared = post.Prepare(CurlEasy(curl_easy_init()), url, body, abort);
    if (prepared != CURLE_OK) return prepared;
    return post.Result(curl_easy_perform(post.Handle()), answer);
  } catch (const std::exception& e) {
    answer.clear();
    TraceQuietly("CHttpManager::HttpPost Exception: ", e.what());
    return kPostException;
  } catch (...) {
    answer.clear();
    TraceQuietly("CHttpManager::HttpPost Exception: ", "unknown");
    return kPostException;
  }
}

void CHttpManager::SetTrustedCaFile(const std::string& path) {
  MutexLock lock(g_CaFileMutex);
  g_CaFile = path;
}

std::string CHttpManager::TrustedCaFile() {
  MutexLock lock(g_CaFileMutex);
  return g_CaFile;
}

bool CHttpManager::FailedOnThisHost(int result, long osErrno) {
  if (result != CURLE_COULDNT_CONNECT) return false;
  switch (osErrno) {
    case EMFILE:         // this process is out of descriptors
    case ENFILE:         // the system is
    case ENOBUFS:        // out of socket buffers
    case ENOMEM:
    case EADDRNOTAVAIL:  // out of local ports
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace quorvex
