#include "persistence/DbManager.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "persistence/DbRows.h"
#include "persistence/DbSchema.h"
#include "persistence/DbSql.h"
#include "persistence/DbStatement.h"
#include "persistence/WalCheckpointer.h"
#include "platform/Thread.h"
#include "platform/Trace.h"
#include "util/DataFileMode.h"
#include "util/Format.h"

namespace quorvex {
namespace {

using Guard = RecursiveLock;

// Decimal text to a 32-bit int: leading white space and one sign allowed,
// conversion stops at the first non-digit; out-of-range values saturate.
int32_t ParseInt32(const char* text) {
  const char* p = text;
  while (*p != 0 && isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    if (value > int64_t(INT32_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int OnMaxRow(void* user, int columns, char** values, char** /*names*/) {
  if (columns > 0 && values != nullptr && values[0] != nullptr) *static_cast<int32_t*>(user) = ParseInt32(values[0]);
  return 0;
}

}  // namespace

void CDbManager::ConnectionCloser::operator()(sqlite3* db) const {
  // Kept statements are finalised first, so the close completes at once;
  // close_v2 would still defer it safely otherwise.
  ForgetStatements(db);
  sqlite3_close_v2(db);
}

CDbManager::CDbManager() = default;

CDbManager::~CDbManager() { Close(); }

void CDbManager::Open(const std::string& location) {
  Guard lock(m_Lock);
  if (m_Opened == 1) return;
  std::error_code ec;
  if (!location.empty()) {
    m_FileName = std::filesystem::is_directory(location, ec)
                     ? (std::filesystem::path(location) / kFileName).string()
                     : location;
  }
  Open();
}

void CDbManager::Open() {
  Guard lock(m_Lock);
  if (m_Opened == 1) return;
  if (!m_Db) {
    // SQLite would create the file with the umask's mode (often 0644), and
    // its -wal and -shm files take the mode of the database file: made
    // first with the data directory's private mode, all three keep the keys
    // from other local users. An empty file is a new database to SQLite.
    if (m_FileName != ":memory:" && !m_FileName.empty()) (void)EnsureDataFile(m_FileName);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(m_FileName.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    m_Db.reset(raw);  // a failed open may still hand back a handle to close
    m_OpenCode = rc;
    m_ErrMsg.clear();
    if (rc != SQLITE_OK) {
      m_Db.reset();
    } else {
      m_OpenCode = SetUpConnection();
    }
  }
  m_Opened = 1;
}

void CDbManager::Close() {
  Guard lock(m_Lock);
  // Closing a connection would roll an open batch back, whoever's it is.
  if (m_BatchOpen && m_BatchOwner != std::this_thread::get_id()) {
    EndBatchEarly();
  } else {
    (void)CommitOwnBatch();
  }
  m_Checkpointer.reset();  // before the last connection folds the log back in
  m_Db.reset();
  m_ErrMsg.clear();
  m_Opened = 0;
  m_OpenCode = 0;
}

DbStatus CDbManager::OpenStatus() {
  Guard lock(m_Lock);
  return m_OpenCode == SQLITE_OK ? DbStatus::Ok() : DbStatus::Failed(m_OpenCode);
}

bool CDbManager::IsOpen() {
  Guard lock(m_Lock);
  return m_Db != nullptr;
}

bool CDbManager::CheckUsable(std::string& reason) {
  Guard lock(m_Lock);
  sqlite3* db = m_Db.get();
  auto refuse = [&reason](const std::string& why, int code) {
    reason = why + " (" + sqlite3_errstr(code) + ")";
    return false;
  };
  if (db == nullptr) return refuse("it could not be opened", m_OpenCode != 0 ? m_OpenCode : SQLITE_CANTOPEN);
  if (m_OpenCode != SQLITE_OK) return refuse("its tables could not be set up", m_OpenCode);
  int rc = sqlite3_exec(db, "SELECT COUNT(*) FROM APPTBL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return refuse("it cannot be read", rc);
  // Rows are read from whatever columns a table has, but every write names
  // all of them: a table without one would take no write at all.
  for (const TableDefinition& table : ServerTables()) {
    const std::string missing = MissingColumns(db, table);
    if (missing.empty()) continue;
    reason = Format("its table %s lacks the column(s) %s, which the server writes", table.name, missing.c_str());
    return false;
  }
  if (sqlite3_db_readonly(db, "main") != 0) return refuse("it is read-only", SQLITE_READONLY);
  if (sqlite3_get_autocommit(db) == 0) return true;  // a batch is open: writing works
  rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return refuse("it cannot be written", rc);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return true;
}

int CDbManager::SetUpConnection() {
  sqlite3* db = m_Db.get();
  int first = SQLITE_OK;
  auto note = [&first](int rc) {
    if (rc != SQLITE_OK && first == SQLITE_OK) first = rc;
  };

  // Another process (the operator's sqlite3 shell, quorvex-admin) may hold
  // the file for a moment: wait for it, but never for long, since radio
  // threads queue up behind the database lock meanwhile, and look often, so
  // that its first pause is taken.
  sqlite3_busy_handler(db, &CDbManager::OnBusy, &m_Busy);

  // Durability: write-ahead log with synchronous=NORMAL. A statement outside
  // a batch commits on its own, a batch (BeginBatch) commits its statements
  // together; a commit is an append to the -wal file, handed to the
  // operating system before it returns. So what has been committed survives
  // the process being killed at any moment (kill -9, a crash): the kernel
  // holds its bytes. A process killed in the middle of
  // a statement leaves WAL frames without a commit mark, which the next
  // opener discards, so the database file itself is never damaged. The WAL
  // is flushed to disk at every checkpoint; only a power loss or a kernel
  // crash can take back the statements since the last one, and even then
  // the file stays consistent. synchronous=FULL would flush at every
  // statement: about ten times fewer writes per second on the radio
  // threads' path (measured here: 2,600 against 31,000 commits a second),
  // which caps the uplinks a server can take well below what a network
  // sends. A rollback journal would block readers (such as the sqlite3
  // shell) during every write; with the WAL they read on while the server
  // writes. The -wal and -shm files beside the database are part of it
  // while the server runs; Close folds the log back into the database file.
  {
    CDbStatement stmt;
    int rc = stmt.Prepare(db, "PRAGMA journal_mode=WAL");
    if (rc == SQLITE_OK) {
      rc = stmt.Step();
      // The answer names the mode in force; a file system without shared
      // memory keeps the rollback journal, which FULL makes equally safe.
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    note(rc);
  }
  note(sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr));
  // Checkpoints leave the committing thread (see CWalCheckpointer); the
  // hook replaces SQLite's own automatic checkpoint.
  if (sqlite3_db_readonly(db, "main") == 0) {
    m_Checkpointer = std::make_unique<CWalCheckpointer>(m_FileName);
    sqlite3_wal_hook(db, &CDbManager::OnWalCommit, this);
  }
  note(CreateMissingTables());
  if (first == SQLITE_OK) CreateMissingIndexes(db);
  return first;
}

int32_t CDbManager::GetMaxValue(const std::string& table, const std::string& column, DbStatus* status) {
  Guard lock(m_Lock);
  char query[256] = {};
  snprintf(query, sizeof query, sql::kSelectMax, column.c_str(), table.c_str());
  int32_t result = 0;
  m_ErrMsg.clear();
  DbStatus ignored;
  DbStatus& outcome = status != nullptr ? *status : ignored;
  if (!m_Db) {
    outcome = DbStatus::Failed(SQLITE_MISUSE);
    return 0;
  }
  char* error = nullptr;
  const int rc = sqlite3_exec(Connection(), query, OnMaxRow, &result, &error);
  if (error != nullptr) {
    m_ErrMsg = error;
    sqlite3_free(error);
  }
  outcome = rc == SQLITE_OK ? DbStatus::Ok() : DbStatus::Failed(rc);
  return rc == SQLITE_OK ? result : 0;
}

int64_t CDbManager::QueryNumber(const char* sql) {
  Guard lock(m_Lock);
  CDbStatement stmt;
  if (stmt.Prepare(Connection(), sql) != SQLITE_OK || stmt.Step() != SQLITE_ROW) return 0;
  return sqlite3_column_int64(stmt.Get(), 0);
}

uint32_t CDbManager::GetLargestDeviceAddress() {
  return static_cast<uint32_t>(QueryNumber(sql::kSelectLargestDeviceAddress));
}

uint32_t CDbManager::GetFreeDeviceAddress() { return static_cast<uint32_t>(QueryNumber(sql::kSelectFreeDeviceAddress)); }

DbStatus CDbManager::LoadGatewayRows(std::vector<CGatewayRow>& rows) {
  Guard lock(m_Lock);
  CDbStatement stmt;
  const int prepared = stmt.Prepare(Connection(), sql::kSelectGateways);
  if (prepared != SQLITE_OK) return DbStatus::Failed(prepared);
  std::vector<CGatewayRow> read;
  const int rc = StepRows(stmt, [&read](sqlite3_stmt* s) {
    CGatewayRow row;
    ReadGatewayRow(s, row);
    read.push_back(row);
  });
  if (rc != SQLITE_DONE) return DbStatus::Failed(rc);
  rows.insert(rows.end(), read.begin(), read.end());
  return DbStatus::Ok(rc);
}

DbStatus CDbManager::InsertGatewayRow(CGatewayRow* row) {
  if (row == nullptr) return DbStatus::Refused();
  Guard lock(m_Lock);
  const DbStatus result =
      ExecuteWrite(Connection(), sql::kInsertGateway, [row](CDbStatement& stmt) { BindGatewayRow(stmt, *row); });
  // The key of the row just inserted on this connection: exact even when
  // another process inserts into the table at the same time.
  if (result.ok()) row->PKEY = static_cast<int32_t>(sqlite3_last_insert_rowid(Connection()));
  return result;
}

DbStatus CDbManager::UpdateGatewayRow(const CGatewayRow* row) {
  if (row == nullptr || row->PKEY == 0) return DbStatus::Refused();
  Guard lock(m_Lock);
  return ExecuteWrite(
      Connection(), sql::kUpdateGateway,
      [row](CDbStatement& stmt) {
        BindGatewayRow(stmt, *row);
        stmt.BindInt(row->PKEY);
      });
}

DbStatus CDbManager::DeleteGatewayRow(int32_t pkey) {
  Guard lock(m_Lock);
  return ExecuteWithKey(Connection(), sql::kDeleteGateway, pkey);
}

int64_t CDbManager::DataVersion() {
  Guard lock(m_Lock);
  CDbStatement stmt;
  if (stmt.Prepare(Connection(), sql::kSelectDataVersion) != SQLITE_OK || stmt.Step() != SQLITE_ROW) return -1;
  return sqlite3_column_int64(stmt.Get(), 0);
}

DbStatus CDbManager::InsertLogRow(const CLog& record) {
  Guard lock(m_Lock);
  return ExecuteWrite(Connection(), sql::kInsertLog, [&record](CDbStatement& stmt) { BindLogRow(stmt, record); });
}

DbStatus CDbManager::ReadLogRows(int32_t devPkey, int32_t offset, std::vector<CLog>& rows) {
  char query[256] = {};
  if (devPkey != 0) {
    snprintf(query, sizeof query, sql::kSelectLogPageOfDevice, devPkey, kLogPageSize, offset);
  } else {
    snprintf(query, sizeof query, sql::kSelectLogPage, kLogPageSize, offset);
  }
  Guard lock(m_Lock);
  CDbStatement stmt;
  const int prepared = stmt.Prepare(Connection(), query, false);  // text made per page
  if (prepared != SQLITE_OK) return DbStatus::Failed(prepared);
  std::vector<CLog> read;
  const int rc = StepRows(stmt, [&read](sqlite3_stmt* s) {
    CLog record;
    ReadLogRow(s, record);
    read.push_back(record);
  });
  if (rc != SQLITE_DONE) return DbStatus::Failed(rc);
  rows.insert(rows.end(), read.begin(), read.end());
  return DbStatus::Ok(rc);
}

DbStatus CDbManager::DeleteAllLogRows() {
  Guard lock(m_Lock);
  return ExecuteWrite(Connection(), sql::kDeleteAllLogs, nullptr);
}

sqlite3* CDbManager::Connection() {
  Guard lock(m_Lock);
  if (m_BatchOpen && m_BatchOwner != std::this_thread::get_id()) EndBatchEarly();
  return m_Db.get();
}

int CDbManager::OnBusy(void* wait, int count) {
  auto& busy = *static_cast<BusyWait*>(wait);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) busy.since = now;
  if (busy.abandoned.load() || now - busy.since >= std::chrono::milliseconds(busy.timeoutMs)) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(kBusyPollUs));
  return 1;
}

}  // namespace quorvex
