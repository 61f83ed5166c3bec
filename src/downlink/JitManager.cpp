/*
 * Keeps the scheduler's queue of transmit requests and its thread loop. AddRequest works out each
 * request's forward and due ticks once and lowers the queue's next-event bounds, which TakeDue
 * later recomputes. SettleGroup releases the requests held behind a frame group's commit. Emptying
 * is lazy: DeleteAll only moves the epoch on, and the next method holding the lock purges older
 * requests. The thread wakes at least every kPollMs and runs one ServePass per wake.
 */
#include "downlink/JitManager.h"

#include <algorithm>
#include <climits>

#include "lorawan/LoRaFrame.h"
#include "platform/Thread.h"
#include "platform/Tick.h"
#include "platform/Trace.h"

namespace quorvex {

CJitManager::~CJitManager() { WaitForThreads(2000); }

void CJitManager::SetTxSent(TxSentCallback callback, void* owner) {
  RecursiveLock lock(m_Lock);
  m_TxSent = callback;
  m_TxSentOwner = owner;
}

void CJitManager::NotifyTxSent(JitRequest& request) {
  RecursiveLock lock(m_Lock);
  if (m_TxSent) m_TxSent(request, m_TxSentOwner);
}

void CJitManager::AddRequest(std::unique_ptr<JitRequest> request) {
  RecursiveLock lock(m_Lock);
  PurgeStale();
  // Stamped with the current epoch, so a later DeleteAll makes this request stale.
  request->m_Epoch = m_Epoch.load();
  const CDevice* device = request->m_Device.get();
  if (device == nullptr) {
    // Both ticks at INT64_MIN pull m_NextEventTick down, so the next TakeDue walks the queue and
    // removes this device-less request.
    request->m_ForwardTick = request->m_DueTick = INT64_MIN;  // dropped at the next pass
  } else {
    const int64_t window = device->RXTICK + request->m_Delay;
    // Join requests are not forwarded; data uplinks once, when their age
    // passes delay - kForwardLeadMs.
    request->m_ForwardTick = device->m_UpMType == MType::kJoinRequest ? INT64_MAX : window - kForwardLeadMs + 1;
    request->m_DueTick = window - kSendLeadMs;
  }
  m_NextEventTick = std::min({m_NextEventTick, request->m_ForwardTick, request->m_DueTick});
  m_NextDueTick = std::min(m_NextDueTick, request->m_DueTick);
  m_Requests.push_back(std::move(request));
}

void CJitManager::SettleGroup(uint64_t group, bool stored) {
  RecursiveLock lock(m_Lock);
  m_SettledGroup = std::max(m_SettledGroup, group);
  // TakeDue skipped this group's requests without adding their ticks to its bounds, so they must
  // be read again.
  m_NextEventTick = INT64_MIN;  // the group's requests were passed over until now
  if (stored) return;
  for (const std::unique_ptr<JitRequest>& request : m_Requests) {
    if (!request || request->m_Group != group || !request->m_Device) continue;
    request->m_Group = 0;
    // Join requests are never forwarded, and an uplink already handed on stays forwarded; only the
    // rest are withheld and counted.
    if (request->m_ForwardTick == INT64_MAX || request->m_Forwarded != 0) continue;
    request->m_ForwardTick = INT64_MAX;
    if (m_Services != nullptr) DropUnstoredPost(*request->m_Device);
  }
}

void CJitManager::DeleteAll() {
  m_Epoch.fetch_add(1);
  // When the scheduler holds the lock, the new epoch alone keeps the old requests from being sent.
  if (!m_Lock.TryLock()) return;
  RecursiveLock lock(m_Lock, AdoptLock{});
  PurgeStale();
}

size_t CJitManager::Count() {
  RecursiveLock lock(m_Lock);
  PurgeStale();
  return m_Requests.size();
}

CDevice* CJitManager::FindQueued(const CDeviceRow& device) {
  PurgeStale();
  for (auto& request : m_Requests)
    if (request && request->m_Device && request->m_Device->PKEY == device.PKEY) return request->m_Device.get();
  return nullptr;
}

void CJitManager::RemoveQueued(const CDeviceRow& device) {
  RecursiveLock lock(m_Lock);
  PurgeStale();
  for (auto it = m_Requests.begin(); it != m_Requests.end(); ++it) {
    if (*it && (*it)->m_Device && (*it)->m_Device->PKEY == device.PKEY) {
      // Only the first match is removed; erase invalidates the iterator, so the loop stops here.
      m_Requests.erase(it);
      return;
    }
  }
}

void CJitManager::PurgeStale() {
  const uint32_t epoch = m_Epoch.load();
  if (epoch == m_PurgedEpoch) return;
  m_PurgedEpoch = epoch;
  std::erase_if(m_Requests, [epoch](const std::unique_ptr<JitRequest>& r) { return r->m_Epoch != epoch; });
}

int CJitManager::RunThread(intptr_t, intptr_t) {
  NameThisThread("qv-scheduler");
  TraceLine("CJitManager::RunThread Start\r\n");
  const std::shared_ptr<CEvent> wake = ThisThreadWakeEvent();
  while (wake) {
    wake->Wait(kPollMs);
    wake->Reset();
    if (!ShouldRun()) break;
    ServePass(GetTickCount64());
  }
  {
    RecursiveLock lock(m_Lock);
    PurgeStale();
    // Only the current run may mark the manager idle; a loop of an earlier
    // run must not clear the flags of the run that replaced it.
    EndRun();
  }
  TraceLine("CJitManager::RunThread Stop\r\n");
  return 0;
}

}  // namespace quorvex
