/*
 * Runs the step on its own thread, waiting between runs on a condition variable that Stop both
 * sets and signals.
 */
#include "platform/PeriodicWorker.h"

#include <chrono>
#include <utility>

#include "platform/Thread.h"

namespace quorvex {

CPeriodicWorker::CPeriodicWorker(const Options& options, Step step) : m_Step(std::move(step)) {
  m_Thread = std::thread([this, options] { Run(options); });
}

CPeriodicWorker::~CPeriodicWorker() { Stop(); }

void CPeriodicWorker::Stop() {
  {
    // Setting m_Stop under the lock keeps the worker from missing the wake-up between testing the
    // flag and starting to wait.
    MutexLock lock(m_Mutex);
    m_Stop = true;
  }
  m_Wake.notify_one();
  if (m_Thread.joinable()) m_Thread.join();
}

bool CPeriodicWorker::WaitStopped(int ms) {
  MutexLock lock(m_Mutex);
  return m_Wake.wait_for(lock.Native(), std::chrono::milliseconds(ms), [this] {
    m_Mutex.AssertHeld();  // the wait retakes the lock before asking
    return m_Stop;
  });
}

void CPeriodicWorker::Run(const Options& options) {
  NameThisThread(options.name);
  if (options.niceSteps > 0) LowerThisThreadPriority(options.niceSteps);
  // Each step's return value becomes the next wait.
  int waitMs = options.firstWaitMs;
  while (!WaitStopped(waitMs)) waitMs = m_Step();
}

}  // namespace quorvex
