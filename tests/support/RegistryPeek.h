// The registries' own lists, for tests that arrange a record in place or
// compare record addresses. The server reaches them only through the
// registries' locking accessors; a test that peeks here runs its registry on
// one thread, or takes the registry's lock itself where another thread runs.
#pragma once
#include <memory>
#include <vector>

#include "gateway/GateManager.h"
#include "persistence/AppList.h"
#include "persistence/DLinkList.h"
#include "persistence/DeviceManager.h"

namespace quorvex {

struct RegistryPeek {
  static std::vector<std::unique_ptr<CGateway>>& Of(CGateManager& r) NO_THREAD_SAFETY_ANALYSIS {
    return r.m_Gateways;
  }
  static std::vector<std::unique_ptr<CApplication>>& Of(CAppList& r) NO_THREAD_SAFETY_ANALYSIS { return r.m_List; }
  static DLinkRecords& Of(CDLinkList& r) NO_THREAD_SAFETY_ANALYSIS { return r.m_List; }
  static std::vector<std::unique_ptr<CDevice>>& Of(CDeviceManager& r) NO_THREAD_SAFETY_ANALYSIS {
    return r.m_Devices;
  }
};

// The list `registry` keeps (gateways, applications, downlinks or devices).
template <typename Registry>
auto& Records(Registry& registry) {
  return RegistryPeek::Of(registry);
}

}  // namespace quorvex
