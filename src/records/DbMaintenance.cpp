/*
 * Runs one-off statements and a transaction wrapper on the shared connection, each holding the
 * database's recursive lock for the whole call. The copy, the counter raise and the column write
 * each prepare one statement, step it once and report the outcome. RunAllOrNothing nests a
 * savepoint inside a batch, and the body's writes are kept only when Keep is called.
 */
#include "records/DbMaintenance.h"

#include <sqlite3.h>

#include "persistence/DbStatement.h"
#include "platform/Mutex.h"

namespace quorvex {

std::string CopyDatabaseInto(CDbManager& db, const std::string& path) {
  RecursiveLock lock(db.Mutex());
  CDbStatement stmt;
  int rc = stmt.Prepare(db.Connection(), "VACUUM INTO ?", false);
  if (rc == SQLITE_OK) {
    // SQLITE_TRANSIENT makes SQLite take its own copy of the path, so the binding does not depend
    // on the caller's string.
    sqlite3_bind_text(stmt.Get(), 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    rc = stmt.Step();
  }
  // VACUUM INTO returns no rows, so SQLITE_DONE is the only success, and the empty string means no
  // error.
  if (rc == SQLITE_DONE) return {};
  const char* message = db.Connection() != nullptr ? sqlite3_errmsg(db.Connection()) : nullptr;
  // When the connection offers no message, the generic text for the result code is returned
  // instead.
  return message != nullptr ? message : sqlite3_errstr(rc);
}

int64_t RaiseDownlinkCounters(CDbManager& db, int64_t margin) {
  RecursiveLock lock(db.Mutex());
  CDbStatement stmt;
  // MIN caps the sum at the 32-bit top: TXSEQ 4294967290 with margin 10 stores 4294967295, and a
  // TXSEQ of -1 with margin 10 stores 9.
  if (stmt.Prepare(db.Connection(), "UPDATE DEVTBL SET TXSEQ = MIN(TXSEQ + ?, 4294967295)") != SQLITE_OK) return -1;
  stmt.BindInt64(margin);
  if (stmt.Step() != SQLITE_DONE) return -1;
  // This is read while the lock is still held, so it counts the rows of this UPDATE and not of
  // another writer's statement.
  return sqlite3_changes64(db.Connection());
}

bool WriteDeviceColumns(CDbManager& db, const char* sql, int32_t pkey) {
  RecursiveLock lock(db.Mutex());
  CDbStatement stmt;
  if (stmt.Prepare(db.Connection(), sql) != SQLITE_OK) return false;
  stmt.BindInt(pkey);
  return stmt.Step() == SQLITE_DONE;
}

RuleResult RunAllOrNothing(CDbManager& db, bool keep, const std::string& commitRefusal,
                           const std::function<RuleResult()>& body) {
  RecursiveLock lock(db.Mutex());
  if (!db.BeginBatch()) return RuleResult::Refuse("the database could not open a transaction", "");
  RuleResult result;
  {
    // The savepoint's scope closes before CommitBatch, so the savepoint is settled before the
    // batch commits.
    CDbManager::Savepoint savepoint(db);
    if (!savepoint.Open()) result = RuleResult::Refuse("the database could not open a transaction", "");
    if (result.ok) result = body();
    if (result.ok && keep) savepoint.Keep();
  }
  // A commit failure replaces the result only when the body accepted; a refusal from the body is
  // returned as it is.
  if (!db.CommitBatch() && result.ok) return RuleResult::Refuse(commitRefusal, "");
  return result;
}

}  // namespace quorvex
