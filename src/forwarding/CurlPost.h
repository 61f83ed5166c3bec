// One HTTP(S) post over a libcurl easy handle: the handle and everything its
// options point to (the parsed URL, the header list, the answer collected so
// far, the watch on stalls and aborts). CHttpManager::HttpPost performs one
// on the calling thread; the post driver (PostDriver.h) carries many at once
// on a multi handle and reuses their handles.
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvex {

// libcurl's global state, set up once per process at the first call (the
// static's initialisation is thread-safe); CURLE_OK when it is usable. It is
// deliberately never torn down: a worker may still be ending while static
// objects are destroyed at process exit.
CURLcode CurlGlobal();

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlFreeDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlText = std::unique_ptr<char, CurlFreeDeleter>;

// Collects the answer up to CHttpManager::kMaxAnswer bytes. The text's room
// is reserved before the transfer, so appending never allocates (nothing
// may throw through libcurl).
struct AnswerSink {
  std::string text;
  bool cut = false;
};

// Watches the exchange: gives up when nothing has been sent or received for
// CHttpManager::kTimeoutMs, or when the owner asks to abort. libcurl calls
// it at least about once a second, also while nothing moves.
struct ProgressWatch {
  const std::atomic<int>* abort = nullptr;
  uint64_t lastMoveMs = 0;
  curl_off_t sent = 0;
  curl_off_t received = 0;
  bool stalled = false;
};

// One post's easy handle and everything its options point to. It must stay
// in place (not be moved) from Prepare until the exchange has ended, and the
// body given to Prepare must live as long.
class CPost {
 public:
  // Sets `handle` up (reset first: its options go, a handle's own
  // connections stay) to post `body` to `url`. CURLE_OK, or the result the
  // post has without an exchange (bad URL 3, not http(s) 1, no memory 27).
  CURLcode Prepare(CurlEasy handle, const std::string& url, const std::string& body,
                   const std::atomic<int>* abort);
  // What the ended exchange amounts to, as HttpPost reports it; `answer`
  // gets the answer when it is 0 and is left empty otherwise.
  int Result(CURLcode rc, std::string& answer);
  CURL* Handle() const { return m_Handle.get(); }
  // The handle, for a later post.
  CurlEasy ReleaseHandle() { return std::move(m_Handle); }
  // True when nothing has been sent or received for kTimeoutMs by `nowMs`.
  bool Stalled(uint64_t nowMs) const;

 private:
  CURLcode ParseUrl(const std::string& url);
  CURLcode SetOptions(const std::string& body, const std::atomic<int>* abort);

  CurlEasy m_Handle;
  CurlUrl m_Url;
  CurlList m_Headers;
  AnswerSink m_Sink;
  ProgressWatch m_Watch;
};

}  // namespace quorvex
