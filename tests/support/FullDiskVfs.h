// A disk that fills up on demand: while it lives, every SQLite connection
// the process opens goes through a file layer over the system's own whose
// writes fail with SQLITE_FULL ("database or disk is full") while Fill(true)
// holds, as a real full disk makes them fail. Make it before the
// connections it should cover; at most one at a time.
#pragma once
#include <sqlite3.h>

#include <atomic>

namespace quorvex::test {

class FullDiskVfs {
 public:
  FullDiskVfs();
  ~FullDiskVfs();
  FullDiskVfs(const FullDiskVfs&) = delete;
  FullDiskVfs& operator=(const FullDiskVfs&) = delete;

  void Fill(bool full) { s_Full = full; }
  // Writes refused since the disk was made.
  int Refused() const { return s_Refused; }

  static std::atomic<bool> s_Full;
  static std::atomic<int> s_Refused;

 private:
  sqlite3_vfs m_Vfs{};
};

}  // namespace quorvex::test
