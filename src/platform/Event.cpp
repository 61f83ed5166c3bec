#include "platform/Event.h"

#include <chrono>

namespace quorvex {

void CEvent::Set() {
  {
    MutexLock lock(m_Mutex);
    m_Signalled = true;
  }
  m_Cond.notify_all();
}

void CEvent::Reset() {
  MutexLock lock(m_Mutex);
  m_Signalled = false;
}

bool CEvent::IsSet() const {
  MutexLock lock(m_Mutex);
  return m_Signalled;
}

CEvent::WaitResult CEvent::Wait(uint32_t timeoutMs) {
  MutexLock lock(m_Mutex);
  // The predicate runs with the lock held (the wait retakes it first).
  const bool signalled = m_Cond.wait_for(lock.Native(), std::chrono::milliseconds(timeoutMs), [this] {
    m_Mutex.AssertHeld();
    return m_Signalled;
  });
  return signalled ? Signalled : Timeout;
}

}  // namespace quorvex
