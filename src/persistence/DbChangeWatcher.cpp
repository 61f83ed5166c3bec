#include "persistence/DbChangeWatcher.h"

#include <utility>

#include "persistence/DbManager.h"

namespace quorvex {

CDbChangeWatcher::CDbChangeWatcher(CDbManager& db, std::function<void()> onChange, int pollMs)
    : m_Db(db),
      m_OnChange(std::move(onChange)),
      m_PollMs(pollMs),
      m_Version(m_Db.DataVersion()),
      m_Worker({.name = "qv-dbwatch", .niceSteps = 0, .firstWaitMs = pollMs}, [this] { return Poll(); }) {}

CDbChangeWatcher::~CDbChangeWatcher() { m_Worker.Stop(); }

uint64_t CDbChangeWatcher::Changes() { return m_Changes.load(); }

int CDbChangeWatcher::Poll() {
  const int64_t version = m_Db.DataVersion();
  // An unreadable version (a closed file) is no change; the next good
  // reading after it is compared with the last good one.
  if (version < 0 || version == m_Version) return m_PollMs;
  m_Version = version;
  m_OnChange();
  ++m_Changes;
  return m_PollMs;
}

}  // namespace quorvex
