/*
 * A bounded hand-over queue between the receive thread, which calls Push, and one frame thread,
 * which runs Run. Push admits a frame through AdmitFrame and keeps a count of the frames waiting
 * for each gateway. Run repeatedly calls Take, handles each frame of the group it gets with
 * m_Handle, then calls m_AfterBurst. Take waits for a first frame, then briefly for a fuller
 * group. m_InHand and m_Idle let WaitUntilIdle see when both the queue and the current group are
 * done. After Stop, Take keeps giving out groups until the queue is empty, and the empty group
 * ends Run.
 */
#include "runtime/FramePipeline.h"

#include <chrono>
#include <utility>

#include "platform/Thread.h"

namespace quorvex {

bool AdmitFrame(std::size_t total, std::size_t own, std::size_t senders) {
  if (total >= CFramePipeline::kMaxWaiting) return false;
  if (total < CFramePipeline::kOpenToAll) return true;
  if (own == 0) return true;      // a newcomer
  if (senders <= 1) return false;  // a lone gateway: the rest is kept for others
  // With kMaxWaiting 20000 and kOpenToAll 15000: total 16000, three senders and own 5000 gives
  // 15000 <= 16000, so the frame is admitted. With own 6000 it gives 18000 > 16000, so it is
  // refused.
  return own * senders <= total;   // no more than the average of the gateways waiting
}

CFramePipeline::CFramePipeline(Handler handle, std::function<void()> afterBurst)
    : m_Handle(std::move(handle)), m_AfterBurst(std::move(afterBurst)) {}

CFramePipeline::~CFramePipeline() {
  Stop();
  if (m_Thread) m_Thread->WaitFor(UINT32_MAX);
}

bool CFramePipeline::Start() {
  // A thread from an earlier run that is still draining would share m_Waiting with the new one, so
  // Start refuses until it has ended.
  if (m_Thread && !m_Thread->HasEnded()) return false;
  {
    // The flags are set before the thread exists, so that its first Take does not see a stale
    // m_Stopping from an earlier Stop and end at once.
    MutexLock lock(m_Mutex);
    m_Stopping = false;
    m_Running = true;
  }
  m_Thread = CThread::Create([this] { return Run(); });
  if (m_Thread) return true;
  // Creation failed: clearing m_Running makes Push refuse frames that no thread would ever take.
  MutexLock lock(m_Mutex);
  m_Running = false;
  return false;
}

void CFramePipeline::Stop() {
  MutexLock lock(m_Mutex);
  m_Stopping = true;
  m_Wake.notify_all();
}

bool CFramePipeline::WaitForThread(uint32_t timeoutMs) const { return !m_Thread || m_Thread->WaitFor(timeoutMs); }

bool CFramePipeline::Running() const {
  MutexLock lock(m_Mutex);
  return m_Running && !m_Stopping;
}

bool CFramePipeline::Push(PendingFrame frame) {
  MutexLock lock(m_Mutex);
  if (!m_Running || m_Stopping) return false;
  const auto own = m_WaitingPerGateway.find(frame.gateway);
  const std::size_t ownCount = own == m_WaitingPerGateway.end() ? 0 : own->second;
  if (!AdmitFrame(m_Waiting.size(), ownCount, m_WaitingPerGateway.size())) return false;
  ++m_WaitingPerGateway[frame.gateway];
  m_Waiting.push_back(std::move(frame));
  // The thread wakes for the first frame, and again once a group is full.
  if (m_Waiting.size() == 1 || m_Waiting.size() == kMaxBurst) m_Wake.notify_one();
  return true;
}

std::size_t CFramePipeline::Abandon() {
  MutexLock lock(m_Mutex);
  const std::size_t dropped = m_Waiting.size();
  m_Waiting.clear();
  m_WaitingPerGateway.clear();
  return dropped;
}

bool CFramePipeline::WaitUntilIdle(uint32_t timeoutMs) {
  MutexLock lock(m_Mutex);
  return m_Idle.wait_for(lock.Native(), std::chrono::milliseconds(timeoutMs),
                         [this] { m_Mutex.AssertHeld(); return m_Waiting.empty() && m_InHand == 0; });
}

std::size_t CFramePipeline::Waiting() const {
  MutexLock lock(m_Mutex);
  return m_Waiting.size();
}

std::vector<PendingFrame> CFramePipeline::Take() {
  MutexLock lock(m_Mutex);
  // Run only comes back to Take after the previous group was handled and m_AfterBurst ran, so that
  // group is finished here and idle waiters may re-check.
  m_InHand = 0;
  m_Idle.notify_all();
  m_Wake.wait(lock.Native(), [this] { m_Mutex.AssertHeld(); return !m_Waiting.empty() || m_Stopping; });
  // While stopping, the predicate is already true, so a shutdown skips the gather delay.
  m_Wake.wait_for(lock.Native(), std::chrono::milliseconds(kGatherMs),
                  [this] { m_Mutex.AssertHeld(); return m_Waiting.size() >= kMaxBurst || m_Stopping; });
  std::vector<PendingFrame> group;
  while (!m_Waiting.empty() && group.size() < kMaxBurst) {
    group.push_back(std::move(m_Waiting.front()));
    m_Waiting.pop_front();
    ForgetOne(group.back().gateway);
  }
  // Without this, WaitUntilIdle could report idle while the frames just taken are still being
  // handled outside the lock.
  m_InHand = group.size();
  // Stopping with nothing left: the group is empty and the thread ends.
  if (group.empty()) m_Running = false;
  return group;
}

void CFramePipeline::ForgetOne(const CGateway* gateway) {
  const auto entry = m_WaitingPerGateway.find(gateway);
  // The entry is erased at zero, so the map's size stays the number of gateways with frames
  // waiting, which AdmitFrame takes as `senders`.
  if (entry != m_WaitingPerGateway.end() && --entry->second == 0) m_WaitingPerGateway.erase(entry);
}

int CFramePipeline::Run() {
  NameThisThread("qv-frames");
  for (;;) {
    std::vector<PendingFrame> group = Take();
    if (group.empty()) break;
    for (PendingFrame& frame : group) m_Handle(frame);
    m_AfterBurst();
  }
  // Nothing is in hand any more, so a WaitUntilIdle that is waiting wakes up and sees the final
  // state.
  MutexLock lock(m_Mutex);
  m_InHand = 0;
  m_Idle.notify_all();
  return 0;
}

}  // namespace quorvex
