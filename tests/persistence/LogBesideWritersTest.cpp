// The packet log's long operations beside another connection that writes,
// as quorvex-admin runs them beside the server: a writer waiting for the
// file takes it in the first pause of the holder, an export reads in
// transactions short enough for the write-ahead log to be folded back while
// it runs, and a paced deletion deletes what it was asked in bounded steps
// whose cost is the rows they delete, not the log's size.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "persistence/DbFixture.h"
#include "persistence/DbManager.h"
#include "persistence/DbSql.h"
#include "records/LogQuery.h"

namespace quorvex {
namespace {

using std::chrono::milliseconds;

class LogBesideWritersTest : public test::DbTest {
 protected:
  void InsertRows(int rows) {
    test::RawDb raw(DbPath());
    ASSERT_EQ(raw.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(rows) + ") INSERT INTO LOGTBL (TYPE, RXTIME) SELECT 4, 'then' FROM n"),
              SQLITE_OK);
  }
};

// Another program holds the write lock for 260 ms, lets it go for 15 ms and
// takes it again. A batch that waited all along must get the lock in that
// pause: SQLite's own wait would look at 228 and 328 ms and miss it, and
// behind a clearing that pauses between its steps such misses pile up into
// replies that miss their receive windows.
TEST_F(LogBesideWritersTest, AWaitingBatchTakesTheLockInTheHoldersFirstPause) {
  test::RawDb holder(DbPath());
  ASSERT_EQ(holder.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  std::atomic<int> order{0};
  int batchAt = 0;
  std::thread waiter([&] {
    ASSERT_TRUE(db.BeginBatch());
    batchAt = ++order;
    std::this_thread::sleep_for(milliseconds(50));  // the holder's next BEGIN comes while this holds
    EXPECT_TRUE(db.CommitBatch());
  });
  std::this_thread::sleep_for(milliseconds(260));
  ASSERT_EQ(holder.Exec("COMMIT"), SQLITE_OK);
  std::this_thread::sleep_for(milliseconds(15));
  ASSERT_EQ(holder.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  const int holderAgainAt = ++order;
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(holder.Exec("COMMIT"), SQLITE_OK);
  waiter.join();
  EXPECT_EQ(batchAt, 1);
  EXPECT_EQ(holderAgainAt, 2);
}

// Rows committed by another connection after an export began can be folded
// back into the database file from the export's second chunk on: a single
// read transaction would keep the write-ahead log growing for as long as the
// export runs.
TEST_F(LogBesideWritersTest, AnExportLetsTheWriteAheadLogBeFoldedBackWhileItReads) {
  InsertRows(10);
  test::RawDb writer(DbPath());
  int seen = 0, logPages = -1, copiedPages = -2;
  const bool read = ForEachLogRecord(
      db, LogSelection{},
      [&](const CLog&) {
        ++seen;
        if (seen == 1) {
          EXPECT_EQ(writer.Exec("INSERT INTO LOGTBL (TYPE, RXTIME) VALUES (4, 'now')"), SQLITE_OK);
        }
        if (seen == 4) sqlite3_wal_checkpoint_v2(writer.Get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copiedPages);
      },
      3);
  EXPECT_TRUE(read);
  EXPECT_EQ(seen, 11);  // the chunks go on to the row added meanwhile
  EXPECT_GT(logPages, 0);
  EXPECT_EQ(copiedPages, logPages);
}

TEST_F(LogBesideWritersTest, ChunkedExportsReadEveryRowOnceInKeyOrder) {
  InsertRows(10);
  for (int chunk : {1, 3, 5, 10, 11, 1000}) {
    std::vector<uint32_t> keys;
    LogSelection selection;
    selection.fromKey = 2;
    selection.toKey = 10;
    EXPECT_TRUE(ForEachLogRecord(db, selection, [&](const CLog& r) { keys.push_back(r.PKEY); }, chunk));
    EXPECT_EQ(keys, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9})) << chunk;
  }
}

// A paced deletion deletes exactly the rows below its key, in steps of at
// most the largest size, each timed.
TEST_F(LogBesideWritersTest, APacedDeletionDeletesTheRowsBelowItsKeyInBoundedSteps) {
  InsertRows(5000);
  LogDeletionPace pace;
  pace.limits = {1, 700, CStepPacer::Micros(4000)};
  pace.firstRows = 100;
  pace.yieldMaxMs = 0;
  LogDeletionFigures figures;
  EXPECT_EQ(DeleteLogRowsPaced(db, 4001, pace, figures), 4000);
  EXPECT_EQ(figures.rows, 4000);
  EXPECT_GE(figures.holds.size(), 4000u / 700u + 1);
  test::RawDb raw(DbPath());
  EXPECT_EQ(raw.Scalar("SELECT MIN(PKEY) || '-' || MAX(PKEY) || ':' || COUNT(*) FROM LOGTBL"), "4001-5000:1000");
}


// The work of one deletion step on a log of `rows` rows (SQLite's virtual
// machine steps, which count the rows visited and do not depend on the
// machine's speed).
int64_t StepWork(test::RawDb& raw, const char* sql, int64_t first, int64_t second) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw.Get(), sql, -1, &stmt, nullptr), SQLITE_OK);
  sqlite3_bind_int64(stmt, 1, first);
  sqlite3_bind_int64(stmt, 2, second);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  EXPECT_EQ(sqlite3_changes(raw.Get()), 100);
  const int64_t work = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
  sqlite3_finalize(stmt);
  return work;
}

// A step of 100 rows costs the same on a log of 1,000 rows as on one of
// 60,000: a step that walked the backlog took 120 ms at 340,000 rows, the
// pacer then shrank the steps to a row each, and a clearing of a million
// rows beside the server did not finish in ten minutes.
TEST_F(LogBesideWritersTest, AStepCostsTheRowsItDeletesWhateverTheLogsSize) {
  const struct {
    const char* what;
    const char* sql;
    int64_t first;  // the clearing's key bound, or the trimmer's rows to keep
  } steps[] = {
      {"clearing every row", sql::kDeleteLogStepBefore, 1000000},
      {"trimming to ten rows", sql::kTrimLogStep, 10},
  };
  for (const auto& step : steps) {
    int64_t work[2] = {0, 0};
    for (int size : {0, 1}) {
      test::RawDb raw(DbPath());
      ASSERT_EQ(raw.Exec("DELETE FROM LOGTBL"), SQLITE_OK);
      InsertRows(size == 0 ? 1000 : 60000);
      ASSERT_EQ(raw.Exec("BEGIN"), SQLITE_OK);
      work[size] = StepWork(raw, step.sql, step.first, 100);
      ASSERT_EQ(raw.Exec("ROLLBACK"), SQLITE_OK);
    }
    EXPECT_LT(work[1], work[0] * 2) << step.what << ": " << work[0] << " against " << work[1];
  }
}

}  // namespace
}  // namespace quorvex
