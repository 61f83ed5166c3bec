// CDbManager's group commit: batches, their commits, the write-health probe
// and the savepoints of one step of a batch.
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "persistence/DbManager.h"
#include "persistence/DbStatement.h"
#include "platform/Trace.h"
#include "util/Format.h"

namespace quorvex {
namespace {

using Guard = RecursiveLock;

}  // namespace

void CDbManager::EndBatchEarly() {
  sqlite3* db = m_Db.get();
  m_BatchOpen = false;
  bool lost = db == nullptr || sqlite3_get_autocommit(db) != 0;  // rolled back by an error already
  if (!lost) {
    const int rc = Commit(db);
    lost = rc != SQLITE_OK;
    if (lost) {
      TraceLine("CDbManager::CommitBatch Error %d (%s), committing early\r\n", rc, sqlite3_errstr(rc));
      if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  m_EndedEarly[m_BatchOwner] = m_EndedEarly[m_BatchOwner] || lost;
}

bool CDbManager::BeginBatch() {
  Guard lock(m_Lock);
  sqlite3* db = Connection();  // another thread's batch is committed first
  if (db == nullptr) return false;
  if (sqlite3_get_autocommit(db) == 0) return true;
  const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  m_BatchOpen = rc == SQLITE_OK;
  m_BatchOwner = std::this_thread::get_id();
  if (rc != SQLITE_OK) TraceLine("CDbManager::BeginBatch Error %d (%s)\r\n", rc, sqlite3_errstr(rc));
  return m_BatchOpen;
}

bool CDbManager::CommitBatch() {
  Guard lock(m_Lock);
  const std::thread::id self = std::this_thread::get_id();
  if (const auto early = m_EndedEarly.find(self); early != m_EndedEarly.end()) {
    const bool lost = early->second;
    m_EndedEarly.erase(early);
    // This thread may have opened a new batch since; it is committed below.
    if (lost) {
      TraceLine("CDbManager::CommitBatch Error: the batch was lost when committed early\r\n");
      if (!(m_BatchOpen && m_BatchOwner == self)) return false;
      (void)CommitOwnBatch();
      return false;
    }
  }
  if (m_BatchOpen && m_BatchOwner != self) return true;  // another thread's batch: not ours to commit
  return CommitOwnBatch();
}

bool CDbManager::CommitOwnBatch() {
  sqlite3* db = m_Db.get();
  const bool opened = std::exchange(m_BatchOpen, false);
  if (db == nullptr || sqlite3_get_autocommit(db) != 0) {
    // An error such as a full disk may already have rolled the batch back.
    if (opened) TraceLine("CDbManager::CommitBatch Error: the batch was rolled back\r\n");
    return !opened;
  }
  const int rc = Commit(db);
  if (rc == SQLITE_OK) return true;
  TraceLine("CDbManager::CommitBatch Error %d (%s)\r\n", rc, sqlite3_errstr(rc));
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

int CDbManager::Commit(sqlite3* db) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  m_CommitLatency.Add(static_cast<uint64_t>(took.count()));
  m_LastCommitResult = rc;
  if (rc != SQLITE_OK) ++m_CommitFailures;
  return rc;
}

namespace {

int UserVersion(sqlite3* db) {
  CDbStatement read;
  if (read.Prepare(db, "PRAGMA user_version", false) != SQLITE_OK || read.Step() != SQLITE_ROW) return 0;
  return sqlite3_column_int(read.Get(), 0);
}

}  // namespace

std::string CDbManager::WriteProblem() {
  // The server's own statements hold the lock while they wait for another
  // program's; the check must not wait behind them for their busy timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
  while (!m_Lock.TryLock()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return Format("the database is busy: a write has waited more than %d ms", kProbeTimeoutMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RecursiveLock lock(m_Lock, AdoptLock{});
  sqlite3* db = m_Db.get();
  if (db == nullptr) return "the database is not open";
  // An open batch already holds the write lock: nothing to wait for (and
  // no commit of the check's own to try).
  const bool batchOpen = sqlite3_get_autocommit(db) == 0;
  if (const int last = m_LastCommitResult.load(); last != SQLITE_OK) {
    // A commit that failed (a full disk, say) tells of the past: the check
    // commits a write of its own, so that health comes back once the file
    // takes writes again, without waiting for traffic.
    if (batchOpen || ProbeCommit(db) != SQLITE_OK)
      return std::string("the last commit failed: ") + sqlite3_errstr(last);
    return {};
  }
  if (batchOpen) return {};
  const int rc = ProbeWriteLock(db);
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_BUSY) return "the database is locked by another program";
  return std::string("the database cannot be written: ") + sqlite3_errstr(rc);
}

int CDbManager::ProbeCommit(sqlite3* db) {
  sqlite3_busy_timeout(db, kProbeTimeoutMs);
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    // The file's user version written back unchanged: the first page is
    // written anew, which needs room in the log as any commit does.
    rc = sqlite3_exec(db, Format("PRAGMA user_version = %d", UserVersion(db)).c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc == SQLITE_OK) m_LastCommitResult = SQLITE_OK;
  return rc;
}

int CDbManager::ProbeWriteLock(sqlite3* db) {
  m_Busy.timeoutMs = kProbeTimeoutMs;
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  m_Busy.timeoutMs = kBusyTimeoutMs;
  return rc;
}

CDbManager::Savepoint::Savepoint(CDbManager& db) : m_Db(db.Connection()) {
  const int rc = m_Db != nullptr ? sqlite3_exec(m_Db, "SAVEPOINT step", nullptr, nullptr, nullptr) : SQLITE_MISUSE;
  m_Open = rc == SQLITE_OK;
  if (!m_Open) TraceLine("CDbManager::Savepoint Error %d (%s)\r\n", rc, sqlite3_errstr(rc));
}

CDbManager::Savepoint::~Savepoint() {
  if (!m_Open) return;
  // Fails harmlessly when an error has rolled the whole transaction back.
  sqlite3_exec(m_Db, "ROLLBACK TO step", nullptr, nullptr, nullptr);
  sqlite3_exec(m_Db, "RELEASE step", nullptr, nullptr, nullptr);
}

void CDbManager::Savepoint::Keep() {
  if (m_Open) sqlite3_exec(m_Db, "RELEASE step", nullptr, nullptr, nullptr);
  m_Open = false;
}

bool CDbManager::InBatch() {
  Guard lock(m_Lock);
  return m_Db != nullptr && sqlite3_get_autocommit(m_Db.get()) == 0;
}

}  // namespace quorvex
