/*
 * Runs the forwarding service around a CForwardQueue guarded by m_QueueLock. ForwardUplink
 * composes a request and AddRequest queues it, counting and tracing refusals, then wakes the
 * drivers. Each driver thread runs a CPostDriver that reaches the queue through TakeRequest,
 * RetryRequest, FinishRequest and HasReadyRequest. Complete counts each ended post and passes a
 * successful answer to QueueAnswerDownlink. StartWorkers gives every driver a fresh record tagged
 * with the run's generation, and the destructor sets m_Closing, stops the drivers and waits for
 * them.
 */
#include "forwarding/HttpManager.h"

#include <pthread.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <ctime>
#include <exception>
#include <mutex>

#include "forwarding/ApplicationAnswer.h"
#include "forwarding/PostDriver.h"
#include "forwarding/QuietTrace.h"
#include "forwarding/WakeSignal.h"
#include "platform/Thread.h"
#include "platform/Tick.h"
#include "platform/Trace.h"

namespace quorvex {

namespace {

// Destruction aborts the posts in flight; the drivers notice at once.
constexpr uint32_t kCloseWaitMs = 5000;

// Set at the start of each driver thread, so trace lines from Complete and RetryRequest name the
// driver; 0 on other threads.
thread_local int t_WorkerIndex = 0;

// Blocks SIGPIPE on the calling thread: a TLS write to a peer that has gone
// then fails with EPIPE instead of ending the process.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

CHttpManager::CHttpManager()
    : m_Queue(ForwardQueueLimits{kMaxQueued, kMaxQueuedPerServer, kMaxInFlightPerServer}) {}

CHttpManager::~CHttpManager() {
  // Set before stopping so that drivers abort their posts in flight rather than finish them,
  // letting the wait end within kCloseWaitMs.
  m_Closing = 1;
  StopWorkers();
  WaitForThreads(kCloseWaitMs);
}

void CHttpManager::Attach(CDLinkList* downlinks) { m_Downlinks.store(downlinks); }

int CHttpManager::StartWorkers(int count) {
  // Out-of-range counts are clamped: 0 becomes 1, 100 becomes 64.
  count = std::clamp(count, 1, kMaxWorkers);
  // The generation stored in each record lets a driver of an earlier run see that it is outdated
  // and stop taking requests.
  const uint32_t generation = BeginRun();
  m_WorkerCount = count;
  int started = 0;
  for (int i = 0; i < count; ++i) {
    auto info = std::make_shared<HttpWorkerInfo>();
    info->m_Index = i;
    info->m_Manager = this;
    info->m_Wake = std::make_shared<CWakeSignal>();
    info->m_Generation = generation;
    {
      // WakeWorkers reads m_Workers under m_Lock, so the slot is replaced under the same lock.
      RecursiveLock lock(m_Lock);
      m_Workers[i] = info;
    }
    RetireThread(std::move(m_WorkerThreads[i]));
    m_WorkerThreads[i] = CThread::Create([info] { return WorkerThread(info); });
    // A thread that failed to start is not counted, so the result may be below m_WorkerCount.
    if (m_WorkerThreads[i]) ++started;
  }
  return started;
}

void CHttpManager::StopWorkers() {
  // Drivers see m_Run 0 through Taking and stop taking requests; the wake cuts their wait short.
  m_Run = 0;
  WakeWorkers();
  // The lines about drops are throttled; the stop gives the final count.
  const uint64_t dropped = m_PostsDropped.load();
  if (dropped != 0) TraceLine("CHttpManager Stopping (%" PRIu64 " dropped so far)\r\n", dropped);
}

void CHttpManager::WakeWorkers() {
  RecursiveLock lock(m_Lock);
  const int count = m_WorkerCount.load();
  for (int i = 0; i < count; ++i)
    if (m_Workers[i]) m_Workers[i]->m_Wake->Notify();
}

void CHttpManager::ForwardUplink(const CDevice& device) {
  try {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    // Milliseconds come from the nanoseconds: tv_nsec 7,400,000 gives 7.
    auto request = ComposeRequest(device, local, static_cast<int>(now.tv_nsec / 1000000));
    if (request) AddRequest(std::move(request));
  } catch (const std::exception& e) {
    // Any exception drops the uplink but is counted, so the scheduler's thread never sees it.
    ++m_PostsDropped;
    TraceQuietly("CHttpManager::ForwardUplink Dropped: ", e.what());
  } catch (...) {
    ++m_PostsDropped;
    TraceQuietly("CHttpManager::ForwardUplink Dropped: ", "unknown exception");
  }
}

bool CHttpManager::AddRequest(std::unique_ptr<HttpForwardRequest> request) {
  if (!request) return false;
  CForwardQueue::AddResult result;
  {
    // Only the Add runs under m_QueueLock; waking and tracing happen after it is released.
    MutexLock lock(m_QueueLock);
    // Add moves the request out only when Added, so on a refusal it still holds the fields the
    // trace lines below read.
    result = m_Queue.Add(request);
  }
  if (result == CForwardQueue::AddResult::Added) {
    // An idle driver starts it at once instead of at its next poll.
    WakeWorkers();
    return true;
  }
  // Every refusal is counted, even when its trace line is throttled away.
  const uint64_t dropped = ++m_PostsDropped;
  if (!m_QueueFullTrace.Allow(GetTickCount64())) return false;
  if (result == CForwardQueue::AddResult::Full) {
    TraceLine("CHttpManager Queue Full (%zu), Uplink Of Device %d Dropped (%" PRIu64 " dropped so far)\r\n",
              kMaxQueued, request->m_DevicePkey, dropped);
  } else {
    TraceLine("CHttpManager Queue Full (%zu For %s), Uplink Of Device %d Dropped (%" PRIu64 " dropped so far)\r\n",
              kMaxQueuedPerServer, request->m_BaseUrl.c_str(), request->m_DevicePkey, dropped);
  }
  return false;
}

std::unique_ptr<HttpForwardRequest> CHttpManager::TakeRequest() {
  MutexLock lock(m_QueueLock);
  // Retried devices whose delay has passed are made ready here, so no separate timer is needed.
  m_Queue.Release(GetTickCount64());
  return m_Queue.Take();
}

void CHttpManager::RetryRequest(std::unique_ptr<HttpForwardRequest> request, int result, int elapsedMs) {
  // Read before the request is moved into the queue, for the trace line.
  const int32_t device = request->m_DevicePkey;
  {
    MutexLock lock(m_QueueLock);
    // Retry runs Finish itself, so FinishRequest must not be called for this post as well.
    m_Queue.Retry(std::move(request), GetTickCount64());
  }
  const uint64_t retried = ++m_PostsRetried;
  if (m_RetryTrace.Allow(GetTickCount64()))
    TraceLine("(THREAD=%d) HTTP SEND FAIL ERR=%d ON THIS HOST, TM=%d, UPLINK OF DEVICE %d TRIED AGAIN IN %" PRIu64
              " MS (%" PRIu64 " retried so far)\r\n",
              CurrentWorkerIndex(), result, elapsedMs, device, CForwardQueue::kRetryDelayMs, retried);
}

void CHttpManager::FinishRequest(int32_t device, const std::string& baseUrl) {
  MutexLock lock(m_QueueLock);
  m_Queue.Finish(device, baseUrl);
}

bool CHttpManager::HasReadyRequest() {
  MutexLock lock(m_QueueLock);
  m_Queue.Release(GetTickCount64());
  return m_Queue.HasReady();
}

HttpPostCounts CHttpManager::PostCounts() const {
  // Each counter is loaded on its own, so the three may come from slightly different moments.
  return {m_PostsSucceeded.load(), m_PostsFailed.load(), m_PostsDropped.load()};
}

size_t CHttpManager::Count() {
  MutexLock lock(m_QueueLock);
  // Requests waiting out a retry delay count here too.
  return m_Queue.Queued();
}

bool CHttpManager::WaitForThreads(uint32_t timeoutMs) {
  bool ended = CBaseThread::WaitForThreads(timeoutMs);
  for (auto& thread : m_WorkerThreads)
    if (thread) ended = thread->WaitFor(timeoutMs) && ended;
  return ended;
}

int CHttpManager::CurrentWorkerIndex() { return t_WorkerIndex; }

int CHttpManager::WorkerThread(std::shared_ptr<HttpWorkerInfo> info) {
  NameThisThread("qv-forward");
  // Blocked before this thread opens any connection.
  BlockSigpipe();
  // Posting waits on the network and may always wait a little longer: the
  // radio threads go first when the processor is short.
  LowerThisThreadPriority(kBackgroundNice);
  t_WorkerIndex = info->m_Index;
  try {
    // The driver lives on this thread's stack; exceptions escaping it are traced so the thread
    // still returns 0.
    CPostDriver driver(*info->m_Manager, *info);
    driver.Run();
  } catch (const std::exception& e) {
    TraceQuietly("CHttpManager Driver Ended: ", e.what());
  } catch (...) {
    TraceQuietly("CHttpManager Driver Ended: ", "unknown exception");
  }
  return 0;
}

void CHttpManager::Complete(const HttpForwardRequest& request, int result,
                            const std::string& answer, int elapsedMs) {
  const int index = CurrentWorkerIndex();
  // Non-zero covers statuses other than 200, libcurl errors and kPostException, all counted as
  // failed.
  if (result != 0) {
    ++m_PostsFailed;
    TraceLine("(THREAD=%d) HTTP SEND FAIL ERR=%d, TM=%d\r\n", index, result, elapsedMs);
    return;  // a failed post has no answer
  }
  ++m_PostsSucceeded;
  TraceLine("(THREAD=%d) HTTP SEND SUCCESS TIME=%d\r\n", index, elapsedMs);
  // m_Downlinks is loaded at each call, so an Attach made after the drivers started is seen.
  QueueAnswerDownlink(request, answer, m_Downlinks.load(), index);
}

}  // namespace quorvex
