#include "forwarding/PostDriver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "forwarding/HttpManager.h"
#include "forwarding/QuietTrace.h"
#include "forwarding/WakeSignal.h"
#include "platform/Tick.h"

namespace quorvex {

namespace {

// A driver without a wake signal (no eventfd) looks for queued work this often.
constexpr int kPollMs = 25;
// A driver's longest wait without a wake-up: the posts' stall checks run
// at least this often.
constexpr int kStallCheckMs = 250;
// An idle driver's longest wait (it is woken when work comes).
constexpr int kIdleWaitMs = 1000;
// Finished easy handles a driver keeps for its next posts.
constexpr std::size_t kSpareHandles = 64;

}  // namespace

CPostDriver::CPostDriver(CHttpManager& manager, const HttpWorkerInfo& info)
    : m_Manager(manager), m_Info(info), m_Multi(CurlGlobal() == CURLE_OK ? curl_multi_init() : nullptr) {
  if (!m_Multi) return;
  // Idle connections kept for reuse: as many as may be in flight, so that
  // a burst does not close connections that the next burst needs again.
  curl_multi_setopt(m_Multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(CHttpManager::kMaxInFlightPerDriver));
  // One request per connection at a time: a device's next post waits for
  // the answer to its previous one anyway.
  curl_multi_setopt(m_Multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
}

CPostDriver::~CPostDriver() {
  for (auto& [handle, transfer] : m_Transfers) curl_multi_remove_handle(m_Multi.get(), handle);
}

bool CPostDriver::Taking() const {
  return m_Manager.m_Run.load() != 0 && m_Manager.m_RunGeneration.load() == m_Info.m_Generation &&
         m_Manager.m_Closing.load() == 0;
}

void CPostDriver::Run() {
  if (!m_Multi) {
    TraceQuietly("CHttpManager Driver: ", "no libcurl multi handle, nothing is posted");
    return;
  }
  while (m_Manager.m_Closing.load() == 0 && (Taking() || !m_Transfers.empty())) {
    // Nothing thrown while handling the posts may end the thread (or the
    // process): it is traced and the loop goes on.
    try {
      RunOnce();
    } catch (const std::exception& e) {
      TraceQuietly("CHttpManager Driver: ", e.what());
    } catch (...) {
      TraceQuietly("CHttpManager Driver: ", "unknown exception");
    }
  }
  AbortAll();
}

void CPostDriver::RunOnce() {
  if (Taking()) StartQueued();
  int running = 0;
  curl_multi_perform(m_Multi.get(), &running);
  CollectEnded();
  CheckStalls();
  // A post that ended may have let a device's next request start.
  if (!(Taking() && CanStartMore())) Wait();
}

bool CPostDriver::CanStartMore() {
  return m_Transfers.size() < static_cast<std::size_t>(CHttpManager::kMaxInFlightPerDriver) &&
         m_Manager.HasReadyRequest();
}

void CPostDriver::StartQueued() {
  while (m_Transfers.size() < static_cast<std::size_t>(CHttpManager::kMaxInFlightPerDriver)) {
    std::unique_ptr<HttpForwardRequest> request = m_Manager.TakeRequest();
    if (!request) return;
    Start(std::move(request));
  }
}

void CPostDriver::Start(std::unique_ptr<HttpForwardRequest> request) {
  const int32_t device = request->m_DevicePkey;
  const std::string baseUrl = request->m_BaseUrl;
  std::unique_ptr<Transfer> transfer;
  CURL* easy = nullptr;
  CURLcode rc = CURLE_OK;
  try {
    transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->startMs = GetTickCount32();
    const HttpForwardRequest& r = *transfer->request;
    rc = transfer->post.Prepare(SpareHandle(), r.m_BaseUrl + r.m_Path, r.m_Body, &m_Manager.m_Closing);
    easy = transfer->post.Handle();
    if (rc == CURLE_OK && curl_multi_add_handle(m_Multi.get(), easy) != CURLM_OK) rc = CURLE_OUT_OF_MEMORY;
    m_Transfers.emplace(easy, std::move(transfer));
  } catch (const std::exception& e) {
    if (transfer && easy != nullptr) curl_multi_remove_handle(m_Multi.get(), easy);
    ++m_Manager.m_PostsDropped;
    TraceQuietly("CHttpManager Driver, Request Dropped: ", e.what());
    m_Manager.FinishRequest(device, baseUrl);
    return;
  }
  // Refused before any exchange (bad URL, no memory): it ends at once.
  if (rc != CURLE_OK) End(easy, rc, std::string());
}

CurlEasy CPostDriver::SpareHandle() {
  if (m_Spare.empty()) return CurlEasy(curl_easy_init());
  CurlEasy handle = std::move(m_Spare.back());
  m_Spare.pop_back();
  return handle;
}

void CPostDriver::CollectEnded() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(m_Multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message goes with its handle's removal: copy what it says first.
    CURL* const handle = message->easy_handle;
    const CURLcode rc = message->data.result;
    const auto found = m_Transfers.find(handle);
    if (found == m_Transfers.end()) continue;
    std::string answer;
    const int result = found->second->post.Result(rc, answer);
    End(handle, result, answer);
  }
}

void CPostDriver::CheckStalls() {
  const uint64_t now = GetTickCount64();
  if (now - m_LastStallCheckMs < static_cast<uint64_t>(kStallCheckMs)) return;
  m_LastStallCheckMs = now;
  std::vector<CURL*> stalled;
  for (const auto& [handle, transfer] : m_Transfers)
    if (transfer->post.Stalled(now)) stalled.push_back(handle);
  for (CURL* handle : stalled) End(handle, CURLE_OPERATION_TIMEDOUT, std::string());
}

void CPostDriver::AbortAll() {
  std::vector<CURL*> all;
  for (const auto& [handle, transfer] : m_Transfers) all.push_back(handle);
  for (CURL* handle : all) End(handle, CURLE_ABORTED_BY_CALLBACK, std::string());
}

void CPostDriver::End(CURL* handle, int result, const std::string& answer) {
  const auto found = m_Transfers.find(handle);
  if (found == m_Transfers.end()) return;
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  m_Transfers.erase(found);
  if (handle != nullptr) curl_multi_remove_handle(m_Multi.get(), handle);
  const HttpForwardRequest& request = *transfer->request;
  const int elapsed = static_cast<int>(GetTickCount32() - transfer->startMs);
  if (handle != nullptr && result == CURLE_COULDNT_CONNECT &&
      CHttpManager::FailedOnThisHost(result, ConnectErrno(handle))) {
    m_Manager.RetryRequest(std::move(transfer->request), result, elapsed);
    if (m_Spare.size() < kSpareHandles) m_Spare.push_back(transfer->post.ReleaseHandle());
    return;
  }
  try {
    m_Manager.Complete(request, result, answer, elapsed);
  } catch (...) {
    TraceQuietly("CHttpManager Driver: ", "the end of a post was not handled");
  }
  // Only now may the device's next post start: after its answer was stored.
  m_Manager.FinishRequest(request.m_DevicePkey, request.m_BaseUrl);
  // A driver of an ended run starts nothing: the current ones take over.
  if (!Taking()) m_Manager.WakeWorkers();
  if (handle != nullptr && m_Spare.size() < kSpareHandles) m_Spare.push_back(transfer->post.ReleaseHandle());
}

long CPostDriver::ConnectErrno(CURL* handle) {
  long error = 0;
  if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &error) == CURLE_OK && error != 0) return error;
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    ::close(probe);
    return 0;
  }
  return errno;
}

void CPostDriver::Wait() {
  CWakeSignal& wake = *m_Info.m_Wake;
  curl_waitfd extra{};
  extra.fd = wake.Fd();
  extra.events = CURL_WAIT_POLLIN;
  const bool signalled = extra.fd >= 0;
  const int timeoutMs = !signalled ? kPollMs : m_Transfers.empty() ? kIdleWaitMs : kStallCheckMs;
  curl_multi_poll(m_Multi.get(), signalled ? &extra : nullptr, signalled ? 1 : 0, timeoutMs, nullptr);
  wake.Drain();
}

}  // namespace quorvex
