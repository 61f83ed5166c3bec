/*
 * Fills the packet log ahead of a run, then runs quorvex-admin commands as separate processes at
 * set times on the load's clock and prints how each went. Schedule creates a heap-held AdminRun
 * and a thread that waits for its time and then fills that run in. Join, or failing that the
 * destructor, waits for every thread before any run is read, so an AdminRun's fields are only read
 * once its thread has ended.
 */
#include "AdminDuringLoad.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include "support/ServerProcess.h"

namespace quorvex::bench {

namespace {

// A clearing of a million rows beside a loaded server takes a while; a run
// that is still going after this long is killed and reported as such.
constexpr int kAdminTimeoutMs = 600000;

// Only trailing newlines and carriage returns go, so a --json line printed with its newline reads
// as one line in the report; inner newlines stay.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

bool FillLog(const std::string& dbPath, uint64_t rows, std::string& error) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE the file must already exist, so LOGTBL has to be made before this
  // is called.
  int rc = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    // The recursive CTE counts i from 1 up to rows, one row per i: DEVPKEY is 1 + i % 1000 (i =
    // 999 gives 1000, i = 1000 gives 1), spreading rows over keys 1 to 1000, and COUNT is i %
    // 65536. Being one statement, it commits as one transaction.
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
        ") INSERT INTO LOGTBL (DEVPKEY, TYPE, RXTIME, MACDATA, APPDATA, IP, DEVEUI, PORT, CONFIRMED, FREQ, RSSI, "
        "SNR, SF, COUNT) SELECT 1 + i % 1000, 4, '01 12:00:00 000', '40 01 00 00 26 00 01 00', "
        "'01 02 03 04 05 06 07 08', '127.0.0.1:40000', '0011223344556677', 1, 0, '868.100000', '-50', '9.5', "
        "'SF7BW125', i % 65536 FROM n";
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) error = "cannot fill the packet log of " + dbPath + ": " + sqlite3_errstr(rc);
  // Runs also when the open failed, because sqlite3_open_v2 can hand back a handle even then;
  // closing a null handle does nothing.
  sqlite3_close_v2(db);
  return rc == SQLITE_OK;
}

AdminDuringLoad::AdminDuringLoad(std::string adminBin, std::string dataDir, const PhaseClock& clock)
    : m_AdminBin(std::move(adminBin)), m_DataDir(std::move(dataDir)), m_Clock(clock) {}

AdminDuringLoad::~AdminDuringLoad() {
  for (std::thread& thread : m_Threads) {
    if (thread.joinable()) thread.join();
  }
}

void AdminDuringLoad::Schedule(const std::string& what, double atSeconds, std::vector<std::string> args) {
  // Each run sits behind its own pointer, so m_Runs can grow later without moving a run that a
  // running thread writes into.
  m_Runs.push_back(std::make_unique<AdminRun>());
  AdminRun& run = *m_Runs.back();
  run.what = what;
  // The common words go before the command's own, e.g. {"log", "clear", "--yes"} runs as
  // --data-dir DIR --json log clear --yes.
  args.insert(args.begin(), {"--data-dir", m_DataDir, "--json"});
  m_Threads.emplace_back([this, &run, atSeconds, args = std::move(args)] { RunAt(run, atSeconds, args); });
}

void AdminDuringLoad::RunAt(AdminRun& run, double atSeconds, const std::vector<std::string>& args) {
  while (m_Clock.NowSeconds() < atSeconds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  run.startSeconds = m_Clock.NowSeconds();
  run.exit = test::RunToEnd(m_AdminBin, args, m_DataDir, &run.out, &run.err, kAdminTimeoutMs);
  run.seconds = m_Clock.NowSeconds() - run.startSeconds;
  run.out = Trimmed(run.out);
  run.err = Trimmed(run.err);
}

const std::vector<AdminRun>& AdminDuringLoad::Join() {
  for (std::thread& thread : m_Threads) {
    if (thread.joinable()) thread.join();
  }
  // Cleared first so that calling Join twice gives each run once.
  m_Done.clear();
  for (const auto& run : m_Runs) m_Done.push_back(*run);
  return m_Done;
}

void PrintAdminRuns(const std::vector<AdminRun>& runs, double loadStart, double loadEnd) {
  if (runs.empty()) return;
  printf("\nquorvex-admin during the load (a process of its own on the same database)\n");
  for (const AdminRun& run : runs) {
    // Example: startSeconds 12.0, loadStart 10.0 and seconds 3.5 give 2.00 to 5.50 s; with loadEnd
    // 14.0 the load lasts 4.0 s, so this run is flagged as ending after it.
    const double start = run.startSeconds - loadStart, end = start + run.seconds;
    printf("  %-13s %.2f s, from %.2f to %.2f s into the %.1f s load%s; ", run.what.c_str(), run.seconds, start, end,
           loadEnd - loadStart, end > loadEnd - loadStart ? " (ENDED AFTER THE LOAD)" : "");
    if (!run.exit)
      printf("did not end within %d s (killed)\n", kAdminTimeoutMs / 1000);
    else
      printf("exit %d: %s%s%s\n", *run.exit, run.out.c_str(), run.err.empty() ? "" : " / stderr: ", run.err.c_str());
  }
}

}  // namespace quorvex::bench
