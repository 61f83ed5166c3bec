#include "gateway/GateManager.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <iterator>

#include "persistence/DbManager.h"
#include "persistence/Log.h"
#include "platform/Settings.h"
#include "platform/Trace.h"

namespace quorvex {
namespace {

// The index key of an ID: datagrams and operators may differ in case.
std::string IdKey(const char* id) {
  std::string key(id);
  for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return key;
}

constexpr char kSearchingText[] = "Gateway Searching ";
// The dots grow while the text is at most this long, then start again.
constexpr size_t kSearchingMaxLength = 50;

// What a table operation of a registry without a database answers: failed,
// with no SQLite code to report.
constexpr DbStatus kNoDatabase = DbStatus::Failed(0);

}  // namespace

void CGateManager::Attach(CDbManager* db, const COptionWord* autoReg) {
  RecursiveLock lock(m_Lock);
  m_Db = db;
  m_AutoReg = autoReg;
}

CGateway* CGateManager::FindGateway(const char* euiText) {
  RecursiveLock lock(m_Lock);
  RefreshIndex();
  const auto found = m_ById.find(IdKey(euiText));
  return found != m_ById.end() ? found->second : nullptr;
}

CGateway* CGateManager::FindGatewayByKey(int32_t pkey) {
  for (auto& record : m_Gateways)
    if (record->PKEY == pkey) return record.get();
  return nullptr;
}

std::vector<CGateway> CGateManager::Snapshot() {
  RecursiveLock lock(m_Lock);
  std::vector<CGateway> copies;
  copies.reserve(m_Gateways.size());
  for (const auto& record : m_Gateways) copies.push_back(*record);
  return copies;
}

bool CGateManager::CopyGateway(int32_t pkey, CGateway& out) {
  RecursiveLock lock(m_Lock);
  const CGateway* record = FindGatewayByKey(pkey);
  if (record == nullptr) return false;
  out = *record;
  return true;
}

DbStatus CGateManager::UpdateGatewayActive(const CGatewayRow& changed) {
  RecursiveLock lock(m_Lock);
  CGateway* record = FindGatewayByKey(changed.PKEY);
  if (record == nullptr) return DbStatus::Refused();
  record->ACTIVE = changed.ACTIVE;
  return UpdateGateway(record);
}

void CGateManager::RefreshIndex() {
  if (m_IndexedSize == m_Gateways.size()) return;
  m_ById.clear();
  // The first record in list order wins, as a walk of the list would find.
  for (auto& record : m_Gateways) m_ById.emplace(IdKey(record->ID), record.get());
  m_IndexedSize = m_Gateways.size();
}

CGateway* CGateManager::SetGatewayUpdate(const SocketAddress& sender, const char* euiText, int pull) {
  RecursiveLock lock(m_Lock);
  CGateway* gateway = FindGateway(euiText);
  if (gateway != nullptr) gateway->m_IsNew = 0;
  std::unique_ptr<CGateway> created;
  if (gateway == nullptr) {
    created = std::make_unique<CGateway>();
    gateway = created.get();
    gateway->m_IsNew = 1;
    gateway->ACTIVE = AutoRegisters() ? 1 : 0;
  }

  bool changed = false;
  const std::string ip = AddressText(sender);
  if (ip != gateway->IP) {
    SetField(gateway->IP, ip);
    changed = true;
  }
  if (strcmp(euiText, gateway->ID) != 0) {  // exact: a lower-case ID is rewritten
    SetField(gateway->ID, euiText);
    changed = true;
  }
  if (created) {
    InsertGateway(std::move(created));
    if (gateway->ACTIVE == 0) BoundInactive(gateway);
  } else if (changed) {
    UpdateGateway(gateway);
  }

  if (pull == 1) {
    // The protocol has no authentication: another host that claims a
    // gateway's EUI receives its downlinks. The operator can at least see it.
    if (gateway->m_PullSeen != 0 && gateway->m_PullAddr.sin_addr.s_addr != sender.sin_addr.s_addr)
      m_PeerTrace.Line(PeerCause::kGatewayMoved, std::string("Gateway ") + gateway->ID +
                                                     " now pulls from another host: " + ip + " (was " +
                                                     AddressText(gateway->m_PullAddr) + ")\r\n");
    gateway->m_PullSeen = 1;
    gateway->m_PullAddr = sender;
  } else {
    gateway->m_PushAddr = sender;
  }
  return gateway;
}

bool CGateManager::AutoRegisters() {
  if (m_AutoReg == nullptr || m_AutoReg->Load() != 1) return false;
  const auto active = std::count_if(m_Gateways.begin(), m_Gateways.end(),
                                    [](const std::unique_ptr<CGateway>& g) { return g->ACTIVE != 0; });
  if (static_cast<size_t>(active) < kMaxAutoRegActive) return true;
  m_AutoRegRefused.fetch_add(1, std::memory_order_relaxed);
  if (!m_AutoRegCapTraced) {
    m_AutoRegCapTraced = true;
    TraceLine("Auto Reg: %zu gateways are active, new gateways are registered inactive from now on "
              "(switch them on by hand)\r\n",
              kMaxAutoRegActive);
  }
  return false;
}

DbStatus CGateManager::LoadGateways() {
  RecursiveLock lock(m_Lock);
  if (m_Db == nullptr) return kNoDatabase;
  std::vector<CGatewayRow> rows;
  const DbStatus result = m_Db->LoadGatewayRows(rows);
  for (const CGatewayRow& row : rows) {
    auto gateway = std::make_unique<CGateway>();
    static_cast<CGatewayRow&>(*gateway) = row;
    if (gateway->ACTIVE == 0) m_Inactive.push_back(gateway.get());
    m_Gateways.push_back(std::move(gateway));
  }
  return result;
}

DbStatus CGateManager::InsertGateway(std::unique_ptr<CGateway> gateway) {
  RecursiveLock lock(m_Lock);
  if (!gateway) return DbStatus::Refused();
  // A failed insert keeps the record in memory with PKEY 0; the registry
  // goes on working from the list.
  const DbStatus result = m_Db ? m_Db->InsertGatewayRow(gateway.get()) : kNoDatabase;
  RefreshIndex();
  m_ById.emplace(IdKey(gateway->ID), gateway.get());
  if (gateway->ACTIVE == 0) m_Inactive.push_back(gateway.get());
  m_Gateways.push_back(std::move(gateway));
  m_IndexedSize = m_Gateways.size();
  return result;
}

DbStatus CGateManager::UpdateGateway(const CGateway* gateway) {
  RecursiveLock lock(m_Lock);
  if (m_Db == nullptr) return kNoDatabase;
  return m_Db->UpdateGatewayRow(gateway);
}

template <typename Predicate>
void CGateManager::Retire(Predicate gone) {
  auto retired = std::stable_partition(m_Gateways.begin(), m_Gateways.end(),
                                       [&gone](const std::unique_ptr<CGateway>& g) { return !gone(*g); });
  for (auto it = retired; it != m_Gateways.end(); ++it) Forget(it->get());
  std::move(retired, m_Gateways.end(), std::back_inserter(m_Retired));
  m_Gateways.erase(retired, m_Gateways.end());
  m_IndexedSize = SIZE_MAX;  // rebuilt at the next lookup
}

DbStatus CGateManager::DeleteGateway(int32_t pkey) {
  RecursiveLock lock(m_Lock);
  const DbStatus result = m_Db != nullptr ? m_Db->DeleteGatewayRow(pkey) : kNoDatabase;
  Retire([pkey](const CGateway& g) { return g.PKEY == pkey; });
  return result;
}

void CGateManager::TakeRow(CGateway& gateway, const CGatewayRow& row) {
  if (gateway.ACTIVE != row.ACTIVE) {
    gateway.ACTIVE = row.ACTIVE;
    if (gateway.ACTIVE == 0) m_Inactive.push_back(&gateway);  // an eviction candidate again
  }
  if (strcmp(gateway.IP, row.IP) != 0) memcpy(gateway.IP, row.IP, sizeof gateway.IP);
}

DbStatus CGateManager::ReloadGateways() {
  RecursiveLock lock(m_Lock);
  if (m_Db == nullptr) return kNoDatabase;
  std::vector<CGatewayRow> rows;
  const DbStatus result = m_Db->LoadGatewayRows(rows);
  if (!result.ok()) return result;
  std::unordered_map<int32_t, const CGatewayRow*> byKey;
  for (const CGatewayRow& row : rows) byKey.emplace(row.PKEY, &row);
  Retire([&byKey](const CGateway& g) {
    const auto row = byKey.find(g.PKEY);
    return row == byKey.end() || strcmp(row->second->ID, g.ID) != 0;
  });
  // In the table's order, as a load at start makes the list: where two
  // records share an ID (one registered from a datagram before the other
  // program added its row), the lookup finds the one a restart would find.
  std::unordered_map<int32_t, std::unique_ptr<CGateway>> listed;
  for (auto& gateway : m_Gateways) {
    if (listed.contains(gateway->PKEY)) {  // a second record with one key: retired, never freed
      Forget(gateway.get());
      m_Retired.push_back(std::move(gateway));
      continue;
    }
    listed.emplace(gateway->PKEY, std::move(gateway));
  }
  std::vector<std::unique_ptr<CGateway>> ordered;
  for (const CGatewayRow& row : rows) {
    auto found = listed.find(row.PKEY);
    if (found != listed.end()) {
      TakeRow(*found->second, row);
      ordered.push_back(std::move(found->second));
      continue;
    }
    auto gateway = std::make_unique<CGateway>();
    static_cast<CGatewayRow&>(*gateway) = row;
    if (gateway->ACTIVE == 0) m_Inactive.push_back(gateway.get());
    ordered.push_back(std::move(gateway));
  }
  m_Gateways = std::move(ordered);
  m_IndexedSize = SIZE_MAX;
  return result;
}

void CGateManager::Forget(const CGateway* gateway) {
  std::erase(m_Inactive, gateway);
}

void CGateManager::BoundInactive(CGateway* keep) {
  while (m_Inactive.size() > kMaxInactive) {
    CGateway* oldest = m_Inactive.front();
    m_Inactive.pop_front();
    if (oldest == keep || oldest->ACTIVE != 0) continue;  // switched on by the operator since
    m_PeerTrace.Line(PeerCause::kGatewayEvicted,
                     std::string("Gateway ") + oldest->ID +
                         " inactive and unconfirmed, removed to make room (more than " +
                         std::to_string(kMaxInactive) + " inactive)\r\n");
    if (m_Db != nullptr) m_Db->DeleteGatewayRow(oldest->PKEY);
    auto it = std::find_if(m_Gateways.begin(), m_Gateways.end(),
                           [oldest](const std::unique_ptr<CGateway>& g) { return g.get() == oldest; });
    if (it == m_Gateways.end()) continue;
    // A gateway that served in this run may still carry a queued reply of a
    // time it was active; one that never did is freed.
    const auto indexed = m_ById.find(IdKey(oldest->ID));
    if (indexed != m_ById.end() && indexed->second == oldest) m_ById.erase(indexed);
    if (oldest->m_Connected != 0) m_Retired.push_back(std::move(*it));
    m_Gateways.erase(it);
    m_IndexedSize = m_Gateways.size();
  }
}

bool CGateManager::HasGatewayId(const std::string& id, int32_t exceptPkey) {
  RecursiveLock lock(m_Lock);
  return std::any_of(m_Gateways.begin(), m_Gateways.end(), [&id, exceptPkey](const std::unique_ptr<CGateway>& g) {
    return g->PKEY != exceptPkey && strcasecmp(g->ID, id.c_str()) == 0;
  });
}

void CGateManager::ResetConnections() {
  RecursiveLock lock(m_Lock);
  for (auto& gateway : m_Gateways) {
    gateway->m_Connected = 0;
    gateway->m_LastPullTick = 0;
  }
}

size_t CGateManager::Count() {
  RecursiveLock lock(m_Lock);
  return m_Gateways.size();
}

int CGateManager::CountConnected(uint64_t nowTick) {
  RecursiveLock lock(m_Lock);
  int count = 0;
  for (const auto& gateway : m_Gateways) {
    if (gateway->m_Connected == 0) continue;
    // Another thread may record a pull between the caller's tick and the lock.
    const bool fresh =
        nowTick < gateway->m_LastPullTick || nowTick - gateway->m_LastPullTick < kConnectedWindowMs;
    if (fresh) ++count;
  }
  return count;
}

std::string NextGatewayStatusText(const std::string& current, int connected) {
  if (connected > 0) return "Gateway connected : " + std::to_string(connected);
  const bool searching = current.starts_with(kSearchingText);
  if (searching && current.size() <= kSearchingMaxLength) return current + " .";
  return kSearchingText;
}

int GatewayStatusPeriodMs(int connected) { return connected > 0 ? 1000 : 150; }

}  // namespace quorvex
