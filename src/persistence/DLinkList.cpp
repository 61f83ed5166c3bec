/*
 * Keeps the downlink requests in their database table and mirrors some of them in m_List. Reads
 * prepare a SELECT and step it through ReplaceWithRows, which swaps the rows in only once the
 * statement reaches its end. Writes bind a record's columns and run through ExecuteWrite or
 * ExecuteWithKey. The list changes under the same recursive database lock as the statement that
 * changed it, which also lets MarkDownlink call UpdateDownlink.
 */
#include "persistence/DLinkList.h"

#include <cstdio>
#include <ctime>

#include "persistence/DbRows.h"
#include "persistence/DbSql.h"

namespace quorvex {

using Guard = RecursiveLock;

DbStatus CDLinkList::ReplaceWithRows(CDbStatement& stmt, DLinkRecords& target) {
  DLinkRecords read;
  // Rows go into a local vector first, so a step that fails part-way leaves the target exactly as
  // it was.
  const int rc = StepRows(stmt, [&read](sqlite3_stmt* s) {
    auto record = std::make_unique<CDLink>();
    ReadDownlinkRow(s, *record);
    read.push_back(std::move(record));
  });
  if (rc != SQLITE_DONE) return DbStatus::Failed(rc);
  // Move-assignment frees the records the target held before.
  target = std::move(read);
  return DbStatus::Ok(rc);
}

DbStatus CDLinkList::LoadDownlinks(int32_t devPkey, bool pendingOnly, DLinkRecords* target) {
  Guard lock(m_DbMgr.Mutex());
  CDbStatement stmt;
  const int prepared = stmt.Prepare(m_DbMgr.Connection(),
                                    pendingOnly ? sql::kSelectPendingDownlinksOfDevice : sql::kSelectDownlinksOfDevice);
  if (prepared != SQLITE_OK) return DbStatus::Failed(prepared);
  stmt.BindInt(devPkey);
  // The pending query takes a second parameter, the TXDONE value 0 that marks a request as
  // pending.
  if (pendingOnly) stmt.BindInt(0);
  return ReplaceWithRows(stmt, target != nullptr ? *target : m_List);
}

DbStatus CDLinkList::GetNextRx2Downlink(DLinkRecords* target, int32_t afterPkey) {
  Guard lock(m_DbMgr.Mutex());
  CDbStatement stmt;
  const int prepared = stmt.Prepare(m_DbMgr.Connection(), sql::kSelectNextRx2Downlink);
  if (prepared != SQLITE_OK) return DbStatus::Failed(prepared);
  stmt.BindInt(afterPkey);
  return ReplaceWithRows(stmt, target != nullptr ? *target : m_List);
}

DbStatus CDLinkList::InsertDownlink(std::unique_ptr<CDLink> record, bool keep) {
  Guard lock(m_DbMgr.Mutex());
  if (!record) return DbStatus::Refused();
  sqlite3* db = m_DbMgr.Connection();
  const CDLink& row = *record;
  const DbStatus result =
      ExecuteWrite(db, sql::kInsertDownlink, [&row](CDbStatement& stmt) { BindDownlinkRow(stmt, row); });
  // The rowid is read while the lock is still held, so it is the key of this insert and not of
  // another statement on this connection.
  if (result.ok()) record->PKEY = static_cast<int32_t>(sqlite3_last_insert_rowid(db));
  if (keep) m_List.push_back(std::move(record));
  return result;
}

DbStatus CDLinkList::UpdateDownlink(const CDLink* record) {
  // Checked before the lock is taken, so a refused record costs no locking.
  if (record == nullptr || record->PKEY == 0) return DbStatus::Refused();
  Guard lock(m_DbMgr.Mutex());
  return ExecuteWrite(
      m_DbMgr.Connection(), sql::kUpdateDownlink,
      [record](CDbStatement& stmt) {
        BindDownlinkRow(stmt, *record);
        // The key is bound after all the row's columns, as the statement's last parameter.
        stmt.BindInt(record->PKEY);
      });
}

DbStatus CDLinkList::MarkDownlink(CDLink* record, int32_t state, const std::string& suffix) {
  if (record == nullptr || record->PKEY == 0) return DbStatus::Refused();
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // The stamp buffer is as large as TIME, so it can never hold more than TIME can take; if
  // strftime does not fit, the stamp is left empty.
  char stamp[sizeof record->TIME] = {};
  if (strftime(stamp, sizeof stamp, "%m.%d %H.%M.%S", &local) == 0) stamp[0] = 0;
  // snprintf cuts the result to fit TIME and always ends it with a NUL. The 14-character stamp
  // comes first, then the suffix.
  std::snprintf(record->TIME, sizeof record->TIME, "%s%s", stamp, suffix.c_str());
  record->TXDONE = state;
  return UpdateDownlink(record);
}

DbStatus CDLinkList::MarkDownlinkSent(CDLink* record) { return MarkDownlink(record, CDLink::kTxSent, ""); }

DbStatus CDLinkList::MarkDownlinkFailed(CDLink* record, const std::string& reason) {
  // The leading space keeps the reason apart from the stamp.
  return MarkDownlink(record, CDLink::kTxFailed, " " + reason);
}

std::vector<CDLink> CDLinkList::Listed() {
  Guard lock(m_DbMgr.Mutex());
  std::vector<CDLink> copies;
  copies.reserve(m_List.size());
  // Callers get copies, so they can read the records after the lock is released.
  for (const auto& record : m_List) copies.push_back(*record);
  return copies;
}

DbStatus CDLinkList::DeleteDownlink(int32_t pkey) {
  Guard lock(m_DbMgr.Mutex());
  const DbStatus result = ExecuteWithKey(m_DbMgr.Connection(), sql::kDeleteDownlink, pkey);
  // Runs whatever the delete returned, freeing every matching record.
  std::erase_if(m_List, [pkey](const std::unique_ptr<CDLink>& r) { return r->PKEY == pkey; });
  return result;
}

DbStatus CDLinkList::DeleteDownlinksOfDevice(int32_t devPkey) {
  Guard lock(m_DbMgr.Mutex());
  const DbStatus result = ExecuteWithKey(m_DbMgr.Connection(), sql::kDeleteDownlinksOfDevice, devPkey);
  m_List.clear();
  return result;
}

DbStatus CDLinkList::DeleteDownlinksOfApplication(int32_t apKey) {
  Guard lock(m_DbMgr.Mutex());
  const DbStatus result = ExecuteWithKey(m_DbMgr.Connection(), sql::kDeleteDownlinksOfApplication, apKey);
  m_List.clear();
  return result;
}

}  // namespace quorvex
