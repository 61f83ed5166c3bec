// quorvex-admin's database commands on a real database file: `backup` while
// another connection keeps writing, its refusals, and `restore-counters`
// raising the downlink counters of a restored copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/AdminAnswer.h"
#include "admin/AdminTool.h"
#include "persistence/DbFixture.h"
#include "persistence/DbManager.h"
#include "support/TempDir.h"

namespace quorvex::test {
namespace {

using admin::kExitDone;
using admin::kExitRefused;
using admin::kExitUsage;
using ::testing::HasSubstr;

constexpr int kLogRows = 20000;

class AdminBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CDbManager db;
    db.Open(dir.Path().string());
    ASSERT_TRUE(db.IsOpen());
    RawDb raw(DbFile());
    ASSERT_EQ(raw.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(kLogRows) +
                       ") INSERT INTO LOGTBL (TYPE, RXTIME, APPDATA) SELECT 4, '02 11:30:00 000', "
                       "'01 02 03 04 05 06 07 08' FROM n"),
              SQLITE_OK);
  }

  std::string DbFile() const { return dir.File(CDbManager::kFileName); }

  Answer Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", dir.Path().string()});
    std::ostringstream out, err;
    Answer answer;
    answer.code = admin::RunAdmin(args, out, err);
    answer.out = out.str();
    answer.err = err.str();
    return answer;
  }

  TempDir dir;
  TempDir elsewhere;  // where the copies go
};

// The copy is taken while another connection commits row after row, as a
// server under load does: it finishes, and it is a whole database holding
// every row committed before it began (and nothing half written).
TEST_F(AdminBackupTest, BackupUnderConcurrentWritesFinishesWithAValidCopy) {
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    RawDb raw(DbFile());
    while (!stop) {
      if (raw.Exec("INSERT INTO LOGTBL (TYPE, RXTIME) VALUES (4, '02 11:30:01 000')") == SQLITE_OK) ++written;
    }
  });
  while (written < 50) std::this_thread::yield();
  const std::string copy = elsewhere.File("copy.db");
  const Answer answer = Run({"--json", "backup", copy});
  stop = true;
  writer.join();
  ASSERT_EQ(answer.code, kExitDone) << answer.err;
  const Json::Value result = ParseJson(answer.out);
  EXPECT_TRUE(result["ok"].asBool());
  EXPECT_EQ(result["file"].asString(), copy);
  EXPECT_EQ(result["bytes"].asUInt64(), std::filesystem::file_size(copy));

  for (const auto& entry : std::filesystem::directory_iterator(elsewhere.Path())) {
    EXPECT_EQ(entry.path().filename(), "copy.db") << "a scratch file was left behind";
  }
  RawDb restored(copy);
  EXPECT_EQ(restored.Scalar("PRAGMA integrity_check"), "ok");
  const int rows = std::stoi(restored.Scalar("SELECT COUNT(*) FROM LOGTBL"));
  EXPECT_GE(rows, kLogRows + 50);
  EXPECT_LE(rows, kLogRows + written);
  EXPECT_EQ(restored.Scalar("SELECT COUNT(*) FROM DEVTBL"), "0");  // the tables are all there
}

// A copy never replaces a file unless told, and a target that cannot be
// written is refused with its reason; nothing is left behind.
TEST_F(AdminBackupTest, BackupRefusesTargetsItCannotTake) {
  const std::string existing = elsewhere.File("existing.db");
  std::ofstream(existing) << "precious";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {"an existing file", {"backup", existing}, kExitRefused, "already exists; add --overwrite"},
      {"a missing folder", {"backup", elsewhere.File("no/such/folder/copy.db")}, kExitRefused, "does not exist"},
      {"a folder", {"backup", elsewhere.Path().string()}, kExitRefused, "is a folder"},
      {"no file", {"backup"}, kExitUsage, "backup needs one file name"},
      {"two files", {"backup", "a.db", "b.db"}, kExitUsage, "backup needs one file name"},
  };
  for (const Case& c : cases) {
    const Answer answer = Run(c.args);
    EXPECT_EQ(answer.code, c.code) << c.what;
    EXPECT_THAT(answer.err, HasSubstr(c.message)) << c.what;
  }
  std::ifstream in(existing);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "precious");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.Path()), {}), 1);
}

TEST_F(AdminBackupTest, OverwriteReplacesAnExistingFile) {
  const std::string existing = elsewhere.File("existing.db");
  std::ofstream(existing) << "old copy";
  const Answer answer = Run({"backup", existing, "--overwrite"});
  ASSERT_EQ(answer.code, kExitDone) << answer.err;
  EXPECT_EQ(answer.out, "copied the database to " + existing + "\n");
  RawDb restored(existing);
  EXPECT_EQ(restored.Scalar("SELECT COUNT(*) FROM LOGTBL"), std::to_string(kLogRows));
}

// Every device's downlink counter moves ahead by the margin; one that has
// sent nothing since its join counts from the margin, and none passes the
// 32-bit top.
TEST_F(AdminBackupTest, RestoreCountersRaisesEveryDownlinkCounter) {
  struct Device {
    int64_t txSeq;
    const char* raised;
  } devices[] = {{-1, "99"}, {0, "100"}, {41, "141"}, {4294967290, "4294967295"}};
  {
    RawDb raw(DbFile());
    for (const Device& d : devices) {
      ASSERT_EQ(raw.Exec("INSERT INTO DEVTBL (APKEY, TXSEQ, RXSEQ) VALUES (1, " + std::to_string(d.txSeq) + ", 7)"),
                SQLITE_OK);
    }
  }
  const Answer answer = Run({"--json", "restore-counters", "--margin", "100"});
  ASSERT_EQ(answer.code, kExitDone) << answer.err;
  const Json::Value result = ParseJson(answer.out);
  EXPECT_EQ(result["devices"].asInt(), 4);
  EXPECT_EQ(result["margin"].asInt(), 100);
  RawDb raw(DbFile());
  const auto txSeqs = raw.Column("SELECT TXSEQ FROM DEVTBL ORDER BY PKEY");
  ASSERT_EQ(txSeqs.size(), std::size(devices));
  for (size_t i = 0; i < txSeqs.size(); ++i) EXPECT_EQ(txSeqs[i], devices[i].raised) << devices[i].txSeq;
  EXPECT_EQ(raw.Column("SELECT DISTINCT RXSEQ FROM DEVTBL"), std::vector<std::string>{"7"});
}

// The margin must be given, and stay below the gap a device accepts.
TEST_F(AdminBackupTest, RestoreCountersRefusesAMarginOutOfRange) {
  {
    RawDb raw(DbFile());
    ASSERT_EQ(raw.Exec("INSERT INTO DEVTBL (APKEY, TXSEQ) VALUES (1, 5)"), SQLITE_OK);
  }
  const std::vector<std::vector<std::string>> cases = {
      {"restore-counters"},
      {"restore-counters", "--margin", "0"},
      {"restore-counters", "--margin", "16384"},
      {"restore-counters", "--margin", "12x"},
      {"restore-counters", "--margin", ""},
  };
  for (const auto& args : cases) {
    const Answer answer = Run(args);
    EXPECT_EQ(answer.code, kExitUsage) << args.size();
    EXPECT_THAT(answer.err, HasSubstr("--margin: give the downlinks")) << args.size();
  }
  RawDb raw(DbFile());
  EXPECT_EQ(raw.Scalar("SELECT TXSEQ FROM DEVTBL"), "5");
}

}  // namespace
}  // namespace quorvex::test
