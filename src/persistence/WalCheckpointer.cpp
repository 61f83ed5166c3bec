#include "persistence/WalCheckpointer.h"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <utility>

#include "persistence/DbManager.h"
#include "platform/Thread.h"
#include "platform/Trace.h"

namespace quorvex {

CWalCheckpointer::CWalCheckpointer(std::string path) : m_Path(std::move(path)) {
  m_Thread = std::thread([this] { Run(); });
}

CWalCheckpointer::~CWalCheckpointer() {
  {
    MutexLock lock(m_Mutex);
    m_Stop = true;
  }
  m_Wake.notify_one();
  if (m_Thread.joinable()) m_Thread.join();
}

void CWalCheckpointer::OnCommit(int pages) {
  bool wake = false;
  {
    MutexLock lock(m_Mutex);
    ++m_Commits;
    if (pages < m_PagesCopied) m_PagesCopied = 0;  // the log started afresh
    // Counted from what the last checkpoint copied: under steady load the
    // log keeps its earlier frames until the committing thread restarts it.
    if (pages - m_PagesCopied >= CDbManager::kCheckpointPages && !m_Kicked) wake = m_Kicked = true;
  }
  if (wake) m_Wake.notify_one();
}

void CWalCheckpointer::Run() {
  NameThisThread("qv-checkpoint");
  LowerThisThreadPriority(kBackgroundNice);  // the committing threads go first
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(m_Path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
  if (rc != SQLITE_OK) {
    TraceLine("CDbManager Checkpointer Open Error %d\r\n", rc);
    return;  // the server's commits checkpoint by themselves past kInlineCheckpointPages
  }
  sqlite3_busy_timeout(db.get(), CDbManager::kBusyTimeoutMs);
  // A connection knows the file is in WAL mode only once it has read it;
  // before that a checkpoint does nothing.
  (void)sqlite3_exec(db.get(), "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  MutexLock lock(m_Mutex);
  uint64_t commitsSeen = m_Commits;
  bool logHoldsFrames = false;
  while (!m_Stop) {
    m_Wake.wait_for(lock.Native(), std::chrono::seconds(1), [this] {
      m_Mutex.AssertHeld();  // the wait retakes the lock before asking
      return m_Stop || m_Kicked;
    });
    if (m_Stop) break;
    const bool kicked = m_Kicked;
    const bool paused = m_Commits == commitsSeen;
    if (m_Commits != commitsSeen) logHoldsFrames = true;
    commitsSeen = m_Commits;
    if (!kicked && !(paused && logHoldsFrames)) continue;
    lock.Unlock();
    int logPages = 0, copied = 0;
    const int result =
        sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied);
    if (result != SQLITE_OK && result != SQLITE_BUSY) TraceLine("CDbManager Checkpoint Error %d\r\n", result);
    lock.Lock();
    m_Kicked = false;
    if (result == SQLITE_OK && copied > 0) m_PagesCopied = copied;
    // A log copied whole is started afresh by the next commit; one that a
    // reader kept from being copied whole is tried again at the next pause.
    logHoldsFrames = result != SQLITE_OK || copied < logPages;
  }
}

int CDbManager::OnWalCommit(void* self, sqlite3* db, const char* /*schema*/, int pages) {
  auto* manager = static_cast<CDbManager*>(self);
  if (pages >= kInlineCheckpointPages || !manager->m_Checkpointer) {
    if (pages >= kCheckpointPages) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else {
    manager->m_Checkpointer->OnCommit(pages);
  }
  return SQLITE_OK;
}

}  // namespace quorvex
