/*
 * Reads and deletes packet-log rows through the shared connection, each function taking the
 * database's recursive lock around its own statements. ForEachLogRecord repeats ReadChunk, which
 * advances a copy of the selection's fromKey past each row so the next chunk resumes there.
 * LogKeyAtTime walks the rows newest first through a CLogDater to find the key for a time bound.
 * Both deletion loops repeat DeleteStep until a step removes nothing. The paced loop wraps each
 * step in its own write transaction, lets CStepPacer size the next step from how long the lock was
 * held, and waits briefly for other writers between steps.
 */
#include "records/LogQuery.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "persistence/DbManager.h"
#include "persistence/DbRows.h"
#include "persistence/DbSql.h"
#include "persistence/DbStatement.h"

namespace quorvex {

namespace {

using Guard = RecursiveLock;

// The one int64 of a query with at most one int64 parameter; -1 on failure.
int64_t QueryInt64(CDbManager& db, const char* sql, const int64_t* parameter) {
  Guard lock(db.Mutex());
  CDbStatement stmt;
  if (stmt.Prepare(db.Connection(), sql) != SQLITE_OK) return -1;
  if (parameter != nullptr) stmt.BindInt64(*parameter);
  // A query that returns no row also yields -1.
  if (stmt.Step() != SQLITE_ROW) return -1;
  return sqlite3_column_int64(stmt.Get(), 0);
}

using Clock = std::chrono::steady_clock;

void BindSelection(CDbStatement& stmt, const LogSelection& selection, int chunkRows) {
  sqlite3_stmt* s = stmt.Get();
  sqlite3_bind_int64(s, 1, selection.fromKey);
  sqlite3_bind_int64(s, 2, selection.toKey);
  sqlite3_bind_int(s, 3, selection.withDebug ? 0 : 1);
  // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on devEui staying
  // alive.
  sqlite3_bind_text(s, 4, selection.devEui.c_str(), static_cast<int>(selection.devEui.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(s, 5, chunkRows);
}

// One read transaction: at most `chunkRows` selected rows from
// selection.fromKey, which moves past the last row read. The rows read, -1
// when a statement failed.
int ReadChunk(CDbManager& db, LogSelection& selection, int chunkRows, const std::function<void(const CLog&)>& onRow) {
  Guard lock(db.Mutex());
  CDbStatement stmt;
  if (stmt.Prepare(db.Connection(), sql::kSelectLogRange) != SQLITE_OK) return -1;
  BindSelection(stmt, selection, chunkRows);
  int rows = 0;
  const int rc = StepRows(stmt, [&](sqlite3_stmt* s) {
    CLog record;
    ReadLogRow(s, record);
    // fromKey advances as each row is read, so the next chunk starts after the last row delivered.
    selection.fromKey = record.PKEY + 1;
    ++rows;
    onRow(record);
  });
  // Any end other than SQLITE_DONE counts as a failure, even after some rows have already gone to
  // onRow.
  return rc == SQLITE_DONE ? rows : -1;
}

int64_t DeleteStep(CDbManager& db, int64_t beforeKey, int stepRows) {
  Guard lock(db.Mutex());
  CDbStatement stmt;
  if (stmt.Prepare(db.Connection(), sql::kDeleteLogStepBefore) != SQLITE_OK) return -1;
  stmt.BindInt64(beforeKey);
  stmt.BindInt64(stepRows);
  if (stmt.Step() != SQLITE_DONE) return -1;
  // sqlite3_changes64 reports the rows changed by the connection's latest statement, which is this
  // DELETE because the lock is still held.
  return sqlite3_changes64(db.Connection());
}

// Runs one step of `rows` in a write transaction of its own; the rows
// deleted (-1 when a statement failed, the step then undone) and in `held`
// the time from taking the write lock to releasing it.
int64_t WriteLockedStep(CDbManager& db, int64_t beforeKey, int rows, CStepPacer::Micros& held) {
  Guard lock(db.Mutex());
  sqlite3* connection = db.Connection();
  // BEGIN IMMEDIATE takes the write lock at once, so the timing below starts with the lock already
  // held.
  if (sqlite3_exec(connection, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
  const auto start = Clock::now();
  const int64_t deleted = DeleteStep(db, beforeKey, rows);
  const bool kept = deleted >= 0 && sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  // A failed delete or a failed commit rolls back the whole step.
  if (!kept) sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
  // The hold time is measured whether or not the step was kept.
  held = std::chrono::duration_cast<CStepPacer::Micros>(Clock::now() - start);
  return kept ? deleted : -1;
}

// Waits until another connection has committed since the data version was
// `seen`, or `maxMs` has passed.
void YieldToOtherWriters(CDbManager& db, int64_t seen, int maxMs) {
  // Polls once per millisecond; a changed DataVersion is taken to mean another connection has
  // committed.
  const auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (db.DataVersion() != seen) return;
  }
}

}  // namespace

bool ForEachLogRecord(CDbManager& db, const LogSelection& selection,
                      const std::function<void(const CLog&)>& onRow, int chunkRows) {
  // A copy, because ReadChunk advances fromKey.
  LogSelection rest = selection;
  for (;;) {
    const int rows = ReadChunk(db, rest, chunkRows, onRow);
    if (rows < 0) return false;
    // A short chunk ends the read. A full chunk is followed by another read, so 2000 rows with
    // chunks of 1000 take three reads, the last returning none.
    if (rows < chunkRows) return true;
  }
}

int64_t LogKeyAfterLast(CDbManager& db) { return QueryInt64(db, sql::kSelectLogKeyAfterLast, nullptr); }

int64_t LogKeyAtTime(CDbManager& db, const std::string& bound, const LogDay& today) {
  // Read before the walk, so it is the answer when the newest row is already before the bound.
  const int64_t after = LogKeyAfterLast(db);
  if (after < 0) return -1;
  Guard lock(db.Mutex());
  CDbStatement stmt;
  if (stmt.Prepare(db.Connection(), sql::kSelectLogTimesNewestFirst) != SQLITE_OK) return -1;
  CLogDater dater(today);
  int64_t key = after;
  int rc = SQLITE_OK;
  while ((rc = stmt.Step()) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt.Get(), 1);
    // A NULL RXTIME is passed as empty text, which Next refuses, so that row is skipped.
    const auto stamp = dater.Next(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    if (!stamp) continue;
    // key holds the oldest row seen so far that is at or after the bound. Example: rows 7, 8, 9 at
    // 10:00, 11:00, 12:00 with bound 10:30: row 9 sets key 9, row 8 sets key 8, and row 7 is
    // earlier, so 8 is returned.
    if (*stamp < bound) return key;
    key = sqlite3_column_int64(stmt.Get(), 0);
  }
  // When every row is at or after the bound, key ends as the oldest row's key.
  return rc == SQLITE_DONE ? key : -1;
}

int64_t CountLogRowsBefore(CDbManager& db, int64_t beforeKey) {
  return QueryInt64(db, sql::kCountLogRowsBefore, &beforeKey);
}

int64_t DeleteLogRowsBefore(CDbManager& db, int64_t beforeKey, int stepRows, int pauseMs) {
  int64_t total = 0;
  for (;;) {
    const int64_t deleted = DeleteStep(db, beforeKey, stepRows);
    if (deleted < 0) return -1;
    // The pause below runs only after a step that deleted rows, and without the lock, since
    // DeleteStep releases it when it returns.
    if (deleted == 0) return total;
    total += deleted;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
}

}  // namespace quorvex

namespace quorvex {

int64_t DeleteLogRowsPaced(CDbManager& db, int64_t beforeKey, const LogDeletionPace& pace,
                           LogDeletionFigures& figures) {
  CStepPacer pacer(pace.limits, pace.firstRows);
  for (;;) {
    CStepPacer::Micros held{0};
    // The pacer chooses this step's row count and adjusts it through Record once the hold time is
    // known.
    const int64_t deleted = WriteLockedStep(db, beforeKey, pacer.Rows(), held);
    if (deleted < 0) return -1;
    // figures is added to, not reset, so the count returned includes whatever the caller passed
    // in.
    if (deleted == 0) return figures.rows;
    figures.rows += deleted;
    figures.holds.push_back(held);
    pacer.Record(held);
    // The version is sampled after this step's commit, so only a later commit ends the wait early.
    YieldToOtherWriters(db, db.DataVersion(), pace.yieldMaxMs);
  }
}

}  // namespace quorvex
