// CLogTrimmer: keeps the packet log (LOGTBL) within a number of rows that the
// operator chose. While debug records are on, a busy network writes a row per
// frame without end (86 million a day at 1,000 uplinks/s), so the oldest rows
// go, a small step at a time, on a thread of its own.
//
// A step deletes at most `stepRows` of the oldest rows by key range, and only
// rows whose key is at most the largest key less `keepRows`: keys are the row
// ids, one more than the largest for each insert, so the newest `keepRows`
// keys are never touched and at most `keepRows` rows remain once the trimmer
// has caught up. Each step holds the database lock only for one short DELETE;
// between steps the lock is free, so the frame thread waits at most one step.
// A step's rows are sized by CStepPacer to hold the lock about
// kStepTargetUs, whatever a row costs on the machine at the moment.
#pragma once
#include <atomic>
#include <cstdint>

#include "persistence/StepPacer.h"
#include "platform/PeriodicWorker.h"

namespace quorvex {

class CDbManager;

class CLogTrimmer {
 public:
  // Rows per step: 2,000 rows are some 40 to 80 pages of the file. With
  // trimming deleting about 5,000 rows a second under 5,000 uplinks/s, the
  // benchmark's PUSH_ACK p99 stayed within its run-to-run noise (1.4 and
  // 2.0 ms against 1.4 and 1.6 ms without trimming, on a shared 2-core machine).
  // It is the largest step; CStepPacer makes steps smaller while a step
  // takes longer than kStepTargetUs.
  static constexpr int kDefaultStepRows = 2000;
  static constexpr int kStepTargetUs = 4000;
  // How often a trimmer that has caught up looks again.
  static constexpr int kIdleCheckMs = 1000;
  // Pause between the steps of a backlog, in which the radio threads take
  // the lock.
  static constexpr int kStepPauseMs = 5;

  // One step on `db`: deletes at most `stepRows` (> 0) of the oldest rows
  // with keys at most MAX(PKEY) - `keepRows` (>= 0). Returns the rows deleted,
  // 0 when there is nothing to trim, -1 when a statement failed (with a
  // trace line). Takes the database lock itself, for this step only; with
  // `held`, the time from having the lock to the end of the DELETE.
  static int64_t TrimStep(CDbManager& db, int64_t keepRows, int stepRows, CStepPacer::Micros* held = nullptr);

  // Starts the thread, which trims until the log holds at most `keepRows`
  // (> 0) rows, in steps of at most `stepRows` (> 0), and then looks again
  // every kIdleCheckMs.
  CLogTrimmer(CDbManager& db, int64_t keepRows, int stepRows = kDefaultStepRows);
  // Stops the thread and waits for it (at most one step).
  ~CLogTrimmer();
  CLogTrimmer(const CLogTrimmer&) = delete;
  CLogTrimmer& operator=(const CLogTrimmer&) = delete;

  // Rows deleted since the start (for the tests and the trace).
  int64_t RowsDeleted();

 private:
  // One step of the thread; the wait before the next: a short pause while
  // rows go, kIdleCheckMs once caught up (or after a failure).
  int Step();

  CDbManager& m_Db;
  const int64_t m_KeepRows;
  CStepPacer m_Pacer;  // the thread's alone once it runs
  std::atomic<int64_t> m_RowsDeleted{0};
  CPeriodicWorker m_Worker;  // last: started once the rest is set
};

}  // namespace quorvex
