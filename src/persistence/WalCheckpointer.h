// CWalCheckpointer: folds the write-ahead log back into the database file on
// a thread of its own, for CDbManager.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/Mutex.h"

namespace quorvex {

// A checkpoint copies the write-ahead log back into the database file and
// flushes both to disk. Run by the committing thread (SQLite's default,
// every 1,000 pages) it would stall the radio threads for the flush, many
// times a second under load, since every commit adds the pages it changed.
// So a thread of its own, with a connection of its own, runs it when the log
// has grown by kCheckpointPages, and once commits have paused for a second
// (so the log does not stay long after a burst). A passive checkpoint never
// blocks the server's connection, which writes on meanwhile. Under steady
// load such a checkpoint never finds the log without new frames, and only a
// log copied whole is started afresh: so once the log holds
// kInlineCheckpointPages the committing thread checkpoints between its own
// transactions, which copies the few frames the background left and lets the
// next commit restart the log.
class CWalCheckpointer {
 public:
  // Starts the thread, which opens `path` with a connection of its own.
  explicit CWalCheckpointer(std::string path);
  // Stops the thread and closes its connection.
  ~CWalCheckpointer();
  CWalCheckpointer(const CWalCheckpointer&) = delete;
  CWalCheckpointer& operator=(const CWalCheckpointer&) = delete;

  // After a commit that left `pages` in the log.
  void OnCommit(int pages);

 private:
  void Run();

  const std::string m_Path;
  Mutex m_Mutex;
  std::condition_variable m_Wake;
  uint64_t m_Commits GUARDED_BY(m_Mutex) = 0;
  // Frames of the log that the last checkpoint had copied.
  int m_PagesCopied GUARDED_BY(m_Mutex) = 0;
  bool m_Kicked GUARDED_BY(m_Mutex) = false;
  bool m_Stop GUARDED_BY(m_Mutex) = false;
  std::thread m_Thread;
};

}  // namespace quorvex
