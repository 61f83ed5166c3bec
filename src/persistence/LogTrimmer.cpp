/*
 * Runs log trimming as a paced background loop. Each worker Step calls TrimStep with the pacer's
 * current row count. TrimStep takes the database lock and times one DELETE, and that time is fed
 * back to the pacer to size the next step.
 */
#include "persistence/LogTrimmer.h"

#include <sqlite3.h>

#include <chrono>

#include "persistence/DbManager.h"
#include "persistence/DbSql.h"
#include "persistence/DbStatement.h"
#include "platform/Thread.h"
#include "platform/Trace.h"

namespace quorvex {

namespace {

// The step's DELETE.
int64_t DeleteOldest(CDbManager& db, int64_t keepRows, int stepRows) REQUIRES(db.Mutex()) {
  CDbStatement stmt;
  int rc = stmt.Prepare(db.Connection(), sql::kTrimLogStep);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(stmt.Get(), 1, keepRows);
    sqlite3_bind_int64(stmt.Get(), 2, stepRows);
    rc = stmt.Step();
  }
  if (rc != SQLITE_DONE) {
    TraceLine("CLogTrimmer Delete Error %d\r\n", rc);
    return -1;
  }
  // With the lock still held, this counts the rows changed by the DELETE just stepped.
  return sqlite3_changes64(db.Connection());
}

}  // namespace

int64_t CLogTrimmer::TrimStep(CDbManager& db, int64_t keepRows, int stepRows, CStepPacer::Micros* held) {
  RecursiveLock lock(db.Mutex());
  // Timing starts after the lock is taken, so time spent waiting for the lock never shrinks the
  // next step.
  const auto start = std::chrono::steady_clock::now();
  const int64_t deleted = DeleteOldest(db, keepRows, stepRows);
  if (held != nullptr) *held = std::chrono::duration_cast<CStepPacer::Micros>(std::chrono::steady_clock::now() - start);
  return deleted;
}

CLogTrimmer::CLogTrimmer(CDbManager& db, int64_t keepRows, int stepRows)
    : m_Db(db),
      m_KeepRows(keepRows),
      m_Pacer({1, stepRows, CStepPacer::Micros(kStepTargetUs)}, stepRows),
      // The radio threads go first.
      m_Worker({.name = "qv-logtrim", .niceSteps = kBackgroundNice, .firstWaitMs = 0}, [this] { return Step(); }) {}

CLogTrimmer::~CLogTrimmer() { m_Worker.Stop(); }

int64_t CLogTrimmer::RowsDeleted() { return m_RowsDeleted.load(); }

int CLogTrimmer::Step() {
  CStepPacer::Micros held{0};
  const int64_t deleted = TrimStep(m_Db, m_KeepRows, m_Pacer.Rows(), &held);
  // Only steps that deleted rows are recorded, so the quick time of an empty or failed step cannot
  // grow the step size.
  if (deleted > 0) {
    m_Pacer.Record(held);
    m_RowsDeleted += deleted;
  }
  // Rows went, so more may wait; none means caught up (or a failure, which
  // is not retried at once).
  return deleted > 0 ? kStepPauseMs : kIdleCheckMs;
}

}  // namespace quorvex
