/*
 * Moves application records between the APPTBL table and the in-memory list, with every operation
 * under the database manager's recursive lock. ReadApplications builds fresh records from the
 * table. LoadApplications appends those records, and ReloadApplications merges them so that
 * surviving rows keep their objects. Radio threads read through the copying lookups rather than
 * through pointers.
 */
#include "persistence/AppList.h"

#include <algorithm>
#include <cstring>

#include "persistence/DbRows.h"
#include "persistence/DbSql.h"

namespace quorvex {

using Guard = RecursiveLock;

DbStatus CAppList::ReadApplications(std::vector<std::unique_ptr<CApplication>>& read) {
  CDbStatement stmt;
  const int prepared = stmt.Prepare(m_DbMgr.Connection(), sql::kSelectApplications);
  if (prepared != SQLITE_OK) return DbStatus::Failed(prepared);
  const int rc = StepRows(stmt, [&read](sqlite3_stmt* s) {
    auto record = std::make_unique<CApplication>();
    ReadApplicationRow(s, *record);
    read.push_back(std::move(record));
  });
  // Any code other than SQLITE_DONE fails; records read before the failure stay in `read`, which
  // the callers then discard, so the list is left as it was.
  if (rc != SQLITE_DONE) return DbStatus::Failed(rc);
  return DbStatus::Ok(rc);
}

DbStatus CAppList::LoadApplications() {
  Guard lock(m_DbMgr.Mutex());
  std::vector<std::unique_ptr<CApplication>> read;
  const DbStatus result = ReadApplications(read);
  if (!result.ok()) return result;
  // Nothing is cleared first, so a second call appends every row again.
  for (auto& record : read) m_List.push_back(std::move(record));
  return result;
}

DbStatus CAppList::ReloadApplications() {
  Guard lock(m_DbMgr.Mutex());
  std::vector<std::unique_ptr<CApplication>> read;
  const DbStatus result = ReadApplications(read);
  if (!result.ok()) return result;
  // The objects of rows that are still there stay, so that a pointer taken
  // under this lock by the window keeps naming the same application.
  for (auto& fresh : read) {
    auto kept = std::find_if(m_List.begin(), m_List.end(), [&fresh](const std::unique_ptr<CApplication>& r) {
      // The null check skips slots that an earlier move in this loop has already emptied.
      return r && r->PKEY == fresh->PKEY;
    });
    if (kept == m_List.end()) continue;
    **kept = *fresh;
    // The row's fields are copied into the old object, which then takes the fresh record's slot,
    // and the fresh object is freed. For example, list {1,2} and rows {2,3} end as {old object 2,
    // refreshed; new 3}, and record 1 is freed by the move below.
    fresh = std::move(*kept);
  }
  m_List = std::move(read);
  return result;
}

DbStatus CAppList::InsertApplication(std::unique_ptr<CApplication> record) {
  Guard lock(m_DbMgr.Mutex());
  if (!record) return DbStatus::Refused();
  sqlite3* db = m_DbMgr.Connection();
  const CApplication& row = *record;
  const DbStatus result =
      ExecuteWrite(db, sql::kInsertApplication, [&row](CDbStatement& stmt) { BindApplicationRow(stmt, row); });
  // The key of the row just inserted on this connection (the largest key
  // of the table, unless another process inserted meanwhile).
  if (result.ok()) record->PKEY = static_cast<int32_t>(sqlite3_last_insert_rowid(db));
  m_List.push_back(std::move(record));
  return result;
}

DbStatus CAppList::UpdateApplication(const CApplication* record) {
  if (record == nullptr || record->PKEY == 0) return DbStatus::Refused();
  Guard lock(m_DbMgr.Mutex());
  return ExecuteWrite(
      m_DbMgr.Connection(), sql::kUpdateApplication,
      [record](CDbStatement& stmt) {
        BindApplicationRow(stmt, *record);
        stmt.BindInt(record->PKEY);
      });
}

DbStatus CAppList::DeleteApplication(int32_t pkey) {
  Guard lock(m_DbMgr.Mutex());
  const DbStatus result = ExecuteWithKey(m_DbMgr.Connection(), sql::kDeleteApplication, pkey);
  std::erase_if(m_List, [pkey](const std::unique_ptr<CApplication>& r) { return r->PKEY == pkey; });
  return result;
}

CApplication* CAppList::FindApplication(int32_t pkey) {
  // The lock is recursive, so ReplaceApplication and CopyApplication can call this while they
  // already hold it.
  Guard lock(m_DbMgr.Mutex());
  for (auto& record : m_List) {
    if (record->PKEY == pkey) return record.get();
  }
  return nullptr;
}

std::vector<CApplication> CAppList::Applications() {
  Guard lock(m_DbMgr.Mutex());
  std::vector<CApplication> copies;
  copies.reserve(m_List.size());
  for (const auto& record : m_List) copies.push_back(*record);
  return copies;
}

DbStatus CAppList::ReplaceApplication(const CApplication& changed) {
  Guard lock(m_DbMgr.Mutex());
  CApplication* record = FindApplication(changed.PKEY);
  if (record == nullptr) return DbStatus::Refused();
  *record = changed;
  return UpdateApplication(record);
}

bool CAppList::CopyApplication(int32_t pkey, CApplication& out) {
  Guard lock(m_DbMgr.Mutex());
  const CApplication* found = FindApplication(pkey);
  if (found == nullptr) return false;
  // The copy is made before the lock is released, so a delete on another thread cannot free the
  // record during the copy.
  out = *found;
  return true;
}

bool CAppList::CopyApplicationByEui(const uint8_t (&appEui)[8], CApplication& out) {
  Guard lock(m_DbMgr.Mutex());
  for (auto& record : m_List) {
    // All eight bytes must match, and the first record in list order wins.
    if (memcmp(record->APPEUI, appEui, sizeof appEui) == 0) {
      out = *record;
      return true;
    }
  }
  return false;
}

bool CAppList::HasApplicationEui(const uint8_t (&appEui)[8], int32_t exceptPkey) {
  Guard lock(m_DbMgr.Mutex());
  return std::any_of(m_List.begin(), m_List.end(), [&appEui, exceptPkey](const std::unique_ptr<CApplication>& r) {
    // For example, editing record 5 passes 5, so its own unchanged APPEUI is not reported as a
    // duplicate.
    return r->PKEY != exceptPkey && memcmp(r->APPEUI, appEui, sizeof appEui) == 0;
  });
}

}  // namespace quorvex
