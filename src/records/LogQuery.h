// The packet log read and cleared as a whole, for the operator's export and
// clearing: rows streamed in the order they were stored, the key that a
// local time falls at (LogDates.h dates the rows), and deletion in short
// steps beside a running server.
//
// Every function takes the database lock itself. A long read holds it for
// the whole read in this process only; another process (the server) goes on
// writing while it reads, as the file is in WAL mode.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/LogDates.h"
#include "persistence/Log.h"
#include "persistence/StepPacer.h"

namespace quorvex {

class CDbManager;

// Which rows a read takes: keys in [fromKey, toKey), debug records or not,
// one device's rows (DEVEUI as stored: 16 upper-case hex digits) or all ("").
struct LogSelection {
  int64_t fromKey = 0;
  int64_t toKey = INT64_MAX;
  bool withDebug = false;
  std::string devEui;
};

// Rows read per read transaction of ForEachLogRecord. While a reader keeps
// its transaction, the write-ahead log cannot be folded back past what it
// sees and only grows; once it is large, the server's own commits run the
// checkpoint (CDbManager::kInlineCheckpointPages). Short transactions let
// the checkpointer keep up however long an export runs.
inline constexpr int kLogReadChunkRows = 1000;

// Calls `onRow` for each selected row in key order, one row in memory at a
// time, reading `chunkRows` (> 0) rows per read transaction. Rows that
// another connection deletes meanwhile (the server's trimming) may be
// missing from the later chunks; rows it adds past toKey never show. false
// when a statement failed.
bool ForEachLogRecord(CDbManager& db, const LogSelection& selection, const std::function<void(const CLog&)>& onRow,
                      int chunkRows = kLogReadChunkRows);

// One more than the largest key (1 for an empty log): the end of the rows
// stored so far. -1 when the query failed.
int64_t LogKeyAfterLast(CDbManager& db);

// The first key from which every row is at or after `bound` (a
// ReadLogTimeBound text), the rows being dated from `today`: the key of the
// oldest row of the newest run of rows at or after it, LogKeyAfterLast when
// the newest row is before it. Rows whose RXTIME cannot be read are passed
// over. -1 when a query failed.
int64_t LogKeyAtTime(CDbManager& db, const std::string& bound, const LogDay& today);

// The rows with keys below `beforeKey`; -1 when the query failed.
int64_t CountLogRowsBefore(CDbManager& db, int64_t beforeKey);

// Deletes the rows with keys below `beforeKey` in steps of at most
// `stepRows` of the oldest, pausing `pauseMs` between steps with the lock
// free. Returns the rows deleted, or -1 when a step failed (the steps before
// it stay done). For a connection beside a running server, use
// DeleteLogRowsPaced, whose steps are bounded in time, not rows.
int64_t DeleteLogRowsBefore(CDbManager& db, int64_t beforeKey, int stepRows, int pauseMs);

// How a deletion from another process paces itself beside a running server.
struct LogDeletionPace {
  // Rows per step, and how long one step may hold the file's write lock:
  // the longest a commit of the server waits for the deletion.
  CStepPacer::Limits limits{1, 5000, CStepPacer::Micros(4000)};
  int firstRows = 200;
  // After each step the deletion waits until another connection (the
  // server) has committed, so that a commit that was waiting for the lock
  // goes first, but no longer than this: an idle server commits nothing.
  int yieldMaxMs = 20;
};

// What a paced deletion did: for each step, how long it held the write lock.
struct LogDeletionFigures {
  int64_t rows = 0;
  std::vector<CStepPacer::Micros> holds;
};

// Deletes the rows with keys below `beforeKey`, the oldest first, each step
// in a write transaction of its own (BEGIN IMMEDIATE ... COMMIT) whose rows
// CStepPacer sizes after `pace`, yielding to other writers between steps.
// Returns the rows deleted (also in `figures`), or -1 when a step failed
// (the steps before it stay done).
int64_t DeleteLogRowsPaced(CDbManager& db, int64_t beforeKey, const LogDeletionPace& pace,
                           LogDeletionFigures& figures);

}  // namespace quorvex
