// quorvex-admin run beside the load, as an operator runs it beside a busy
// server: the packet log filled beforehand and cleared during the load
// (--clear-rows), a backup taken during it (--backup-at). Each command runs
// as a process of its own at its time, and the report shows how long it
// took and what it answered (its --json line).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Load.h"

namespace quorvex::bench {

// Adds `rows` rows to LOGTBL of the database file `dbPath`, shaped like the
// server's UP-LINK rows, in one transaction. False with `error` set.
bool FillLog(const std::string& dbPath, uint64_t rows, std::string& error);

// One command's run.
struct AdminRun {
  std::string what;            // "log clear", "backup"
  double startSeconds = 0;     // on the load's clock
  double seconds = 0;          // how long it ran
  std::optional<int> exit;     // none: it did not end in time (killed)
  std::string out, err;        // its output, trimmed
};

class AdminDuringLoad {
 public:
  // Commands run `adminBin` on `dataDir`; their output files go there too.
  // `clock` must outlive this.
  AdminDuringLoad(std::string adminBin, std::string dataDir, const PhaseClock& clock);
  // Waits for the commands still running.
  ~AdminDuringLoad();
  AdminDuringLoad(const AdminDuringLoad&) = delete;
  AdminDuringLoad& operator=(const AdminDuringLoad&) = delete;

  // Runs `args` (after --data-dir DIR --json) on a thread of its own once
  // `clock` reads `atSeconds`.
  void Schedule(const std::string& what, double atSeconds, std::vector<std::string> args);
  // Waits for every command and gives their runs, in the order scheduled.
  const std::vector<AdminRun>& Join();

 private:
  void RunAt(AdminRun& run, double atSeconds, const std::vector<std::string>& args);

  std::string m_AdminBin, m_DataDir;
  const PhaseClock& m_Clock;
  std::vector<std::unique_ptr<AdminRun>> m_Runs;  // stable addresses for the threads
  std::vector<std::thread> m_Threads;
  std::vector<AdminRun> m_Done;
};

// The report's section: each run, with its start and end against the load's
// window [loadStart, loadEnd] (seconds on the same clock).
void PrintAdminRuns(const std::vector<AdminRun>& runs, double loadStart, double loadEnd);

}  // namespace quorvex::bench
