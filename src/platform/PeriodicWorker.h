// CPeriodicWorker: a thread of its own that runs a step, waits, and runs it
// again, until its owner stops it: the shell of the background jobs that
// look at something every so often (the database's data version, the
// packet log's size). The step says how long to wait before the next one,
// so a job with a backlog can come back at once and an idle one rarely.
//
// Stop ends a wait at once, through a wake-up, instead of letting the thread
// sleep out its period; a step that is running is finished first. The step
// runs on the worker's thread without any lock of the worker held.
#pragma once
#include <condition_variable>
#include <functional>
#include <thread>

#include "platform/Mutex.h"

namespace quorvex {

class CPeriodicWorker {
 public:
  // One step of the job; returns how long (ms, >= 0) to wait before the next.
  using Step = std::function<int()>;

  // How the thread is set up before its first wait.
  struct Options {
    const char* name = "";  // the thread's name (at most 15 characters are kept)
    int niceSteps = 0;      // > 0: the thread's priority is lowered this much
    int firstWaitMs = 0;    // the wait before the first step
  };

  // Starts the thread at once: it names itself, lowers its priority when
  // asked, waits `options.firstWaitMs`, runs `step` and waits what it
  // returned, again and again until stopped. `step` and whatever it uses must
  // stay valid until Stop has returned; an owner that gives the step its own
  // members declares the worker after them (or calls Stop first thing in its
  // destructor).
  CPeriodicWorker(const Options& options, Step step);
  // Stops the thread and waits for it.
  ~CPeriodicWorker();
  CPeriodicWorker(const CPeriodicWorker&) = delete;
  CPeriodicWorker& operator=(const CPeriodicWorker&) = delete;

  // Ends the thread and returns once it has ended: a wait in progress ends
  // at once, a step in progress is finished first, and no step starts after
  // the call. Calling it again does nothing. Never call it from the step.
  void Stop();

 private:
  void Run(const Options& options);
  // Waits `ms` or until stopped; true when stopped.
  bool WaitStopped(int ms);

  const Step m_Step;
  Mutex m_Mutex;
  std::condition_variable m_Wake;
  bool m_Stop GUARDED_BY(m_Mutex) = false;
  std::thread m_Thread;  // last: started once the rest is set
};

}  // namespace quorvex
