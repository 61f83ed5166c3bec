/*
 * Implements the device registry's table work. Each operation takes the database lock through
 * DbMutex, prepares a CDbStatement, binds parameters in the order the SQL text expects, and turns
 * SQLite's result into a DbStatus. Only loading, inserting, replacing, clearing and deleting touch
 * the m_Devices list; the narrow update methods write chosen columns and leave it alone. The three
 * lookups share ReadFirst, which builds a fresh CDevice owned by the caller. The lock is
 * recursive, so LoadListed, DeleteDevice and DeleteDevicesOfApplication can call other locking
 * methods while already holding it.
 */
#include "persistence/DeviceManager.h"

#include "persistence/DbRows.h"
#include "persistence/DbSql.h"

namespace quorvex {

using Guard = RecursiveLock;

// Rows are read into a local vector and moved into m_Devices only after StepRows reaches
// SQLITE_DONE. A step that fails partway frees the records read so far and leaves the earlier list
// in place.
DbStatus CDeviceManager::LoadDevices(int32_t apKey) {
  Guard lock(DbMutex());
  CDbStatement stmt;
  const int prepared = stmt.Prepare(Db(), sql::kSelectDevicesOfApplication);
  if (prepared != SQLITE_OK) return DbStatus::Failed(prepared);
  stmt.BindInt(apKey);
  std::vector<std::unique_ptr<CDevice>> read;
  const int rc = StepRows(stmt, [&read](sqlite3_stmt* s) {
    auto record = std::make_unique<CDevice>();
    ReadDeviceRow(s, *record);
    read.push_back(std::move(record));
  });
  if (rc != SQLITE_DONE) return DbStatus::Failed(rc);
  m_Devices = std::move(read);
  return DbStatus::Ok();
}

std::vector<CDeviceRow> CDeviceManager::Listed() {
  Guard lock(DbMutex());
  std::vector<CDeviceRow> copies;
  copies.reserve(m_Devices.size());
  // Each copy is sliced to CDeviceRow, so the frame working state is dropped. The copies stay
  // valid after the lock is released, even when later calls replace or free the listed records.
  for (const auto& device : m_Devices) copies.push_back(*device);
  return copies;
}

std::vector<CDeviceRow> CDeviceManager::LoadListed(int32_t apKey, DbStatus& status) {
  Guard lock(DbMutex());
  // Holding the lock across both calls means no other thread can change the list between the load
  // and the copy.
  status = LoadDevices(apKey);
  if (!status.ok()) return {};
  return Listed();
}

void CDeviceManager::ReplaceListed(const CDevice& stored) {
  Guard lock(DbMutex());
  // The whole CDevice is assigned, working fields included, to every listed record whose PKEY
  // matches.
  for (auto& record : m_Devices)
    if (record->PKEY == stored.PKEY) *record = stored;
}

void CDeviceManager::ClearListed() {
  Guard lock(DbMutex());
  m_Devices.clear();
}

DbStatus CDeviceManager::InsertDevice(std::unique_ptr<CDevice> record) {
  Guard lock(DbMutex());
  if (!record) return DbStatus::Refused();
  sqlite3* db = Db();
  const CDeviceRow& row = *record;
  const DbStatus result =
      ExecuteWrite(db, sql::kInsertDevice, [&row](CDbStatement& stmt) { BindDeviceRow(stmt, row); });
  // The key of the row just inserted on this connection (the largest key
  // of the table, unless another process inserted meanwhile).
  if (result.ok()) record->PKEY = static_cast<int32_t>(sqlite3_last_insert_rowid(db));
  // When the insert failed, PKEY keeps whatever the caller set (-1 for a fresh row), and the
  // record is still listed under that key.
  m_Devices.push_back(std::move(record));
  return result;
}

DbStatus CDeviceManager::UpdateDevice(const CDeviceRow* record) {
  if (record == nullptr || record->PKEY == 0) return DbStatus::Refused();
  Guard lock(DbMutex());
  return ExecuteWrite(
      Db(), sql::kUpdateDevice,
      [record](CDbStatement& stmt) {
        BindDeviceRow(stmt, *record);
        // Binding is positional: PKEY is bound after all the row's fields, so it takes the next
        // parameter number after them.
        stmt.BindInt(record->PKEY);
      });
}

DbStatus CDeviceManager::UpdateOperatorFields(const CDeviceRow* record, bool abp) {
  if (record == nullptr || record->PKEY == 0) return DbStatus::Refused();
  Guard lock(DbMutex());
  return ExecuteWrite(
      Db(), abp ? sql::kUpdateDeviceAbpFields : sql::kUpdateDeviceOtaaFields,
      [record, abp](CDbStatement& stmt) {
        if (abp) {
          stmt.BindBlob(record->APPSKEY, sizeof record->APPSKEY);
          stmt.BindBlob(record->NETSKEY, sizeof record->NETSKEY);
        } else {
          // The cast keeps the same 32 bits, so 0x80000001 is stored as -2147483647 and ReadBits
          // returns it unchanged.
          stmt.BindInt(static_cast<int32_t>(record->NETWORKID));
          stmt.BindBlob(record->APPKEY, sizeof record->APPKEY);
        }
        stmt.BindText(record->MEMO);
        stmt.BindInt(record->PKEY);
      });
}

DbStatus CDeviceManager::UpdateUplinkState(const CDeviceRow* record) {
  if (record == nullptr || record->PKEY == 0) return DbStatus::Refused();
  Guard lock(DbMutex());
  return ExecuteWrite(
      Db(), sql::kUpdateDeviceUplinkState,
      [record](CDbStatement& stmt) {
        stmt.BindInt(record->GPKEY);
        // Binding as a 64-bit value stores the whole counter range 0..0xFFFFFFFF and the -1 mark
        // without wrapping.
        stmt.BindInt64(record->RXSEQ);
        stmt.BindInt(record->ADR);
        stmt.BindInt(record->ADRCNT);
        stmt.BindInt(record->ADRSF);
        stmt.BindInt(record->NBGATE);
        stmt.BindInt64(record->RXTICK);
        stmt.BindInt(record->PKEY);
      });
}

DbStatus CDeviceManager::UpdateDownlinkState(const CDeviceRow* record) {
  if (record == nullptr || record->PKEY == 0) return DbStatus::Refused();
  Guard lock(DbMutex());
  return ExecuteWrite(
      Db(), sql::kUpdateDeviceDownlinkState,
      [record](CDbStatement& stmt) {
        stmt.BindInt64(record->TXSEQ);
        stmt.BindInt(record->ADR);
        stmt.BindInt(record->ADRPWR);
        stmt.BindInt(record->PWRREQ);
        stmt.BindInt(record->PKEY);
      });
}

bool CDeviceManager::SameDownlinkState(const CDeviceRow& a, const CDeviceRow& b) {
  // Compares exactly the four columns UpdateDownlinkState binds; PKEY and the uplink columns play
  // no part.
  return a.TXSEQ == b.TXSEQ && a.ADR == b.ADR && a.ADRPWR == b.ADRPWR && a.PWRREQ == b.PWRREQ;
}

DbStatus CDeviceManager::UpdateReception(const CDeviceRow* record) {
  if (record == nullptr || record->PKEY == 0) return DbStatus::Refused();
  Guard lock(DbMutex());
  return ExecuteWrite(
      Db(), sql::kUpdateDeviceReception,
      [record](CDbStatement& stmt) {
        stmt.BindInt(record->NBGATE);
        stmt.BindInt64(record->RXTICK);
        stmt.BindInt(record->PKEY);
      });
}

DbStatus CDeviceManager::RefreshDownlinkState(CDeviceRow* record) {
  if (record == nullptr) return DbStatus::Refused();
  Guard lock(DbMutex());
  CDbStatement stmt;
  const int prepared = stmt.Prepare(Db(), sql::kSelectDeviceDownlinkState);
  if (prepared != SQLITE_OK) return DbStatus::Failed(prepared);
  stmt.BindInt(record->PKEY);
  const int rc = stmt.Step();
  // SQLITE_DONE here means no row has the key, which gives NoRow. Because every read comes after
  // this return, the record is untouched on NoRow and on Failed.
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? DbStatus::NoRow(rc) : DbStatus::Failed(rc);
  // The counter as every row reader takes it; the states are read as stored.
  ReadCounter(stmt.Get(), "TXSEQ", record->TXSEQ);
  // These columns are taken by position 1 to 3, unlike TXSEQ, which is found by name. So they
  // depend on the select's column order, and sqlite3_column_int applies no negative rule.
  record->ADR = sqlite3_column_int(stmt.Get(), 1);
  record->ADRPWR = sqlite3_column_int(stmt.Get(), 2);
  record->PWRREQ = sqlite3_column_int(stmt.Get(), 3);
  return DbStatus::Ok(rc);
}

DbStatus CDeviceManager::FindDeviceRow(const CDeviceRow& device) {
  Guard lock(DbMutex());
  CDbStatement stmt;
  const int prepared = stmt.Prepare(Db(), sql::kSelectDeviceExists);
  if (prepared != SQLITE_OK) return DbStatus::Failed(prepared);
  stmt.BindInt(device.PKEY);
  // Both values must match one row, so a key reused by a new device with another EUI gives NoRow.
  stmt.BindBlob(device.DEVEUI, sizeof device.DEVEUI);
  const int rc = stmt.Step();
  if (rc == SQLITE_ROW) return DbStatus::Ok();
  return rc == SQLITE_DONE ? DbStatus::NoRow(rc) : DbStatus::Failed(rc);
}

std::unique_ptr<CDevice> CDeviceManager::ReadFirst(const char* sql, const std::function<void(CDbStatement&)>& bind,
                                                   DbStatus* status) {
  DbStatus ignored;
  // Aliasing a local status lets the body assign the outcome on every path, even when the caller
  // passed null.
  DbStatus& outcome = status != nullptr ? *status : ignored;
  Guard lock(DbMutex());
  CDbStatement stmt;
  const int prepared = stmt.Prepare(Db(), sql);
  if (prepared != SQLITE_OK) {
    outcome = DbStatus::Failed(prepared);
    return nullptr;
  }
  // A failed bind is not checked here: Step returns the kept bind error, which ends up as Failed.
  bind(stmt);
  const int rc = stmt.Step();
  if (rc != SQLITE_ROW) {
    outcome = rc == SQLITE_DONE ? DbStatus::NoRow(rc) : DbStatus::Failed(rc);
    return nullptr;
  }
  auto record = std::make_unique<CDevice>();
  ReadDeviceRow(stmt.Get(), *record);
  // Ok carries code 0 rather than SQLITE_ROW, unlike RefreshDownlinkState.
  outcome = DbStatus::Ok();
  return record;
}

std::unique_ptr<CDevice> CDeviceManager::GetDeviceByPkey(int32_t pkey, DbStatus* status) {
  return ReadFirst(sql::kSelectDeviceByPkey, [pkey](CDbStatement& stmt) { stmt.BindInt(pkey); }, status);
}

std::unique_ptr<CDevice> CDeviceManager::GetDeviceByEui(const uint8_t (&devEui)[8], DbStatus* status) {
  return ReadFirst(
      sql::kSelectDeviceByEui, [&devEui](CDbStatement& stmt) { stmt.BindBlob(devEui, sizeof devEui); }, status);
}

std::unique_ptr<CDevice> CDeviceManager::GetDeviceByAddr(uint32_t devAddr, DbStatus* status) {
  return ReadFirst(sql::kSelectDeviceByAddr,
                   [devAddr](CDbStatement& stmt) {
                     // The address is bound twice, as its unsigned value and as the same bits read
                     // signed. For example, 0xFC00ABCD binds 4227902413 and then -67064883.
                     stmt.BindInt64(devAddr);
                     stmt.BindInt(static_cast<int32_t>(devAddr));  // as files written before kept it
                   },
                   status);
}

DbStatus CDeviceManager::DeleteDevice(int32_t pkey) {
  Guard lock(DbMutex());
  // The row is deleted only when clearing its nonces succeeded. The list entry is erased whichever
  // way the statements went.
  DbStatus result = ClearDevNonces(pkey);
  if (result.ok()) result = ExecuteWithKey(Db(), sql::kDeleteDevice, pkey);
  std::erase_if(m_Devices, [pkey](const std::unique_ptr<CDevice>& r) { return r->PKEY == pkey; });
  return result;
}

DbStatus CDeviceManager::DeleteDevicesOfApplication(int32_t apKey) {
  Guard lock(DbMutex());
  DbStatus result = ExecuteWithKey(Db(), sql::kDeleteDevNoncesOfApplication, apKey);
  // The devices' rows are deleted only after every nonce of the application was deleted.
  if (result.ok()) result = ExecuteWithKey(Db(), sql::kDeleteDevicesOfApplication, apKey);
  std::erase_if(m_Devices, [apKey](const std::unique_ptr<CDevice>& r) { return r->APKEY == apKey; });
  return result;
}

DbStatus CDeviceManager::FindDevNonce(int32_t devPkey, uint16_t devNonce) {
  Guard lock(DbMutex());
  CDbStatement stmt;
  const int prepared = stmt.Prepare(Db(), sql::kSelectDevNonce);
  if (prepared != SQLITE_OK) return DbStatus::Failed(prepared);
  stmt.BindInt(devPkey);
  // The 16-bit nonce widens to int32 unchanged, so 0..65535 is bound as is.
  stmt.BindInt(devNonce);
  const int rc = stmt.Step();
  if (rc == SQLITE_ROW) return DbStatus::Ok();
  return rc == SQLITE_DONE ? DbStatus::NoRow(rc) : DbStatus::Failed(rc);
}

DbStatus CDeviceManager::RecordDevNonce(int32_t devPkey, uint16_t devNonce) {
  Guard lock(DbMutex());
  const DbStatus result = ExecuteWrite(
      Db(), sql::kInsertDevNonce,
      [devPkey, devNonce](CDbStatement& stmt) {
        stmt.BindInt(devPkey);
        stmt.BindInt(devNonce);
      });
  // Pruning runs only after the new nonce was filed. A failed insert returns its own status, and
  // the older nonces stay.
  if (!result.ok()) return result;
  return ExecuteWrite(
      Db(), sql::kPruneDevNonces,
      [devPkey](CDbStatement& stmt) {
        stmt.BindInt(devPkey);
        // The keep count is bound as a parameter, so the pruning statement uses the value of
        // kDevNoncesKept here.
        stmt.BindInt(kDevNoncesKept);
      });
}

DbStatus CDeviceManager::ClearDevNonces(int32_t devPkey) {
  Guard lock(DbMutex());
  // Takes the lock again even when DeleteDevice already holds it; the recursive mutex allows this.
  return ExecuteWithKey(Db(), sql::kDeleteDevNonces, devPkey);
}

}  // namespace quorvex
