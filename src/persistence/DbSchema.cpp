#include "persistence/DbSchema.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "persistence/DbManager.h"
#include "persistence/DbStatement.h"
#include "util/Format.h"

namespace quorvex {
namespace {

// The six tables as this server creates them in a file that lacks them (a
// file made by an earlier program gets the ones it lacks, such as NONCETBL).
// The declared types give the storage classes in which the program binds
// each column (INTEGER, BLOB without conversion, TEXT); PKEY is an integer
// primary key, the row id itself, so an insert gets one more than the
// largest key. Joins and uplinks look devices up by EUI and by address on
// every frame, hence the two indexes of DEVTBL.
constexpr TableDefinition kTables[] = {
    {"APPTBL",
     "CREATE TABLE IF NOT EXISTS APPTBL (PKEY INTEGER PRIMARY KEY, ACTIVATION INTEGER, CLASS INTEGER, "
     "ADR INTEGER, CHMASK INTEGER, APPEUI BLOB, RX2CHAN INTEGER, RX2SF INTEGER, RX2BW INTEGER, "
     "APPURL TEXT, APPPARM TEXT, MEMO TEXT);"},
    {"DEVTBL",
     "CREATE TABLE IF NOT EXISTS DEVTBL (PKEY INTEGER PRIMARY KEY, APKEY INTEGER, GPKEY INTEGER, "
     "JOINED INTEGER, DEVEUI BLOB, DEVADDR INTEGER, NETWORKID INTEGER, APPKEY BLOB, APPSKEY BLOB, "
     "NETSKEY BLOB, TXSEQ INTEGER, RXSEQ INTEGER, ADR INTEGER, ADRCNT INTEGER, ADRPWR INTEGER, "
     "PWRREQ INTEGER, ADRSF INTEGER, NBGATE INTEGER, RXTICK INTEGER, MEMO TEXT);"},
    {"DLINKTBL",
     "CREATE TABLE IF NOT EXISTS DLINKTBL (PKEY INTEGER PRIMARY KEY, DEVPKEY INTEGER, PORT INTEGER, "
     "CONFIRMED INTEGER, CHANNEL INTEGER, MAC TEXT, APP TEXT, TIME TEXT, TXDONE INTEGER);"},
    {"GATETBL",
     "CREATE TABLE IF NOT EXISTS GATETBL (PKEY INTEGER PRIMARY KEY, ACTIVE INTEGER, ID TEXT, IP TEXT);"},
    {"LOGTBL",
     "CREATE TABLE IF NOT EXISTS LOGTBL (PKEY INTEGER PRIMARY KEY, DEVPKEY INTEGER, TYPE INTEGER, "
     "RXTIME TEXT, MACDATA TEXT, APPDATA TEXT, IP TEXT, DEVEUI TEXT, PORT INTEGER, CONFIRMED INTEGER, "
     "FREQ TEXT, RSSI TEXT, SNR TEXT, SF TEXT, COUNT INTEGER);"},
    // The DevNonces of each device's accepted joins (CDeviceManager), oldest
    // first by key; a device uses each one once.
    {"NONCETBL",
     "CREATE TABLE IF NOT EXISTS NONCETBL (PKEY INTEGER PRIMARY KEY, DEVPKEY INTEGER, DEVNONCE INTEGER, "
     "UNIQUE (DEVPKEY, DEVNONCE));"},
};

// Joins and uplinks look devices up by EUI and by address on every frame,
// every reply looks for the device's pending downlinks, and the scheduler
// for a class C downlink every pass in which no reply is due. The indexes are
// added to a file that lacks them too (a file made by an earlier program);
// they change no data, and a file where one cannot be made (a column
// missing, a read-only file) is used without it.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS DEVTBL_DEVEUI ON DEVTBL (DEVEUI)",
    "CREATE INDEX IF NOT EXISTS DEVTBL_DEVADDR ON DEVTBL (DEVADDR)",
    "CREATE INDEX IF NOT EXISTS DLINKTBL_DEVPKEY ON DLINKTBL (DEVPKEY)",
    "CREATE INDEX IF NOT EXISTS DLINKTBL_PENDING ON DLINKTBL (TXDONE, CHANNEL)",
};

// 1 when the table exists, 0 when it does not, -1 when the query failed
// (`rc` holds its code).
int TableExists(sqlite3* db, const char* name, int& rc) {
  CDbStatement stmt;
  rc = stmt.Prepare(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE");
  if (rc != SQLITE_OK) return -1;
  sqlite3_bind_text(stmt.Get(), 1, name, -1, SQLITE_STATIC);
  rc = stmt.Step();
  if (rc == SQLITE_ROW) {
    rc = SQLITE_OK;
    return 1;
  }
  if (rc == SQLITE_DONE) {
    rc = SQLITE_OK;
    return 0;
  }
  return -1;
}

// The column names of `table` in `db`, as its schema declares them.
std::vector<std::string> ColumnsOf(sqlite3* db, const char* table) {
  std::vector<std::string> columns;
  CDbStatement stmt;
  if (stmt.Prepare(db, Format("PRAGMA table_info(%s)", table).c_str()) != SQLITE_OK) return columns;
  while (stmt.Step() == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt.Get(), 1));
    if (name != nullptr) columns.emplace_back(name);
  }
  return columns;
}

}  // namespace

std::span<const TableDefinition> ServerTables() { return kTables; }

std::string MissingColumns(sqlite3* db, const TableDefinition& table) {
  sqlite3* scratch = nullptr;
  if (sqlite3_open(":memory:", &scratch) != SQLITE_OK) {
    sqlite3_close(scratch);
    return {};
  }
  std::vector<std::string> wanted;
  if (sqlite3_exec(scratch, table.create, nullptr, nullptr, nullptr) == SQLITE_OK) wanted = ColumnsOf(scratch, table.name);
  sqlite3_close(scratch);
  const std::vector<std::string> held = ColumnsOf(db, table.name);
  if (held.empty()) return {};
  std::string missing;
  for (const std::string& column : wanted) {
    const bool found = std::any_of(held.begin(), held.end(), [&](const std::string& name) {
      return strcasecmp(name.c_str(), column.c_str()) == 0;
    });
    if (!found) missing += (missing.empty() ? "" : ", ") + column;
  }
  return missing;
}

// The tables are created here, beside their definitions; the connection is
// set up in DbManager.cpp.
int CDbManager::CreateMissingTables() {
  sqlite3* db = m_Db.get();
  bool missing = false;
  for (const TableDefinition& table : kTables) {
    int rc = SQLITE_OK;
    const int exists = TableExists(db, table.name, rc);
    if (exists < 0) return rc;
    if (exists == 0) missing = true;
  }
  if (!missing) return SQLITE_OK;

  // All missing tables in one transaction, so that a kill in the middle
  // leaves either none or all of them.
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  for (const TableDefinition& table : kTables) {
    int existsRc = SQLITE_OK;
    const int exists = TableExists(db, table.name, existsRc);
    if (exists < 0) {
      rc = existsRc;
      break;
    }
    if (exists == 1) continue;  // a table the file already holds is used as it is
    rc = sqlite3_exec(db, table.create, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) break;
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return rc;
}

void CreateMissingIndexes(sqlite3* db) {
  for (const char* index : kIndexes) (void)sqlite3_exec(db, index, nullptr, nullptr, nullptr);
}

}  // namespace quorvex
