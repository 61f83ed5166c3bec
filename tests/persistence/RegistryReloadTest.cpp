// The registries taking up what another program wrote into APPTBL and GATETBL,
// on a real file: records that stay are the same objects with the new fields,
// new rows are added, rows gone are dropped (applications) or retired
// (gateways, which queued replies may still point at). And the data version
// that tells the server another connection wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "gateway/GateManager.h"
#include "persistence/AppList.h"
#include "persistence/DbChangeWatcher.h"
#include "persistence/DbFixture.h"
#include "persistence/Log.h"
#include "support/RegistryPeek.h"
#include "support/Wait.h"

namespace quorvex {
namespace {

class RegistryReloadTest : public test::DbTest {
 protected:
  // Runs SQL on a separate connection that is opened and closed for each call, so the server's
  // connection sees the change as another program's commit.
  int Exec(const std::string& sql) { return test::RawDb(DbPath()).Exec(sql); }
  static std::string Url(const CApplication& a) { return a.APPURL; }
};

// After the reload, row 1 has a new URL, row 2 is gone, and row 4 is new with an all-zero APPEUI.
TEST_F(RegistryReloadTest, ApplicationsKeepTheirObjectsTakeNewFieldsAndFollowTheTable) {
  ASSERT_EQ(Exec("INSERT INTO APPTBL (PKEY, APPEUI, APPURL) VALUES (1, x'0000000000000001', 'http://a'), "
                 "(2, x'0000000000000002', 'http://b'), (3, x'0000000000000003', 'http://c')"),
            SQLITE_OK);
  CAppList list(db);
  ASSERT_EQ(list.LoadApplications(), DbStatus::Code::kOk);
  // The pointer is taken before the reload, so the checks below can show that the same object is
  // kept and updated in place.
  CApplication* first = list.FindApplication(1);
  ASSERT_EQ(Exec("UPDATE APPTBL SET APPURL='http://a2' WHERE PKEY=1; DELETE FROM APPTBL WHERE PKEY=2; "
                 "INSERT INTO APPTBL (PKEY, APPEUI, APPURL) VALUES (4, x'0000000000000000', 'http://d')"),
            SQLITE_OK);
  ASSERT_EQ(list.ReloadApplications(), DbStatus::Code::kOk);
  EXPECT_EQ(list.FindApplication(1), first);
  EXPECT_EQ(Url(*first), "http://a2");
  EXPECT_EQ(list.FindApplication(2), nullptr);
  ASSERT_EQ(Records(list).size(), 3u);
  // In APPEUI order, as a load gives them.
  EXPECT_EQ(Records(list)[0]->PKEY, 4);
  EXPECT_EQ(Records(list)[1]->PKEY, 1);
  EXPECT_EQ(Records(list)[2]->PKEY, 3);
}

TEST_F(RegistryReloadTest, AFailedApplicationReadLeavesTheListAsItWas) {
  ASSERT_EQ(Exec("INSERT INTO APPTBL (PKEY, APPEUI, APPURL) VALUES (1, x'0000000000000001', 'http://a')"), SQLITE_OK);
  CAppList list(db);
  ASSERT_EQ(list.LoadApplications(), DbStatus::Code::kOk);
  // Closing the connection makes the reload's read fail, and the list keeps its one record rather
  // than being emptied.
  db.Close();
  EXPECT_EQ(list.ReloadApplications(), DbStatus::Code::kFailed);
  EXPECT_EQ(Records(list).size(), 1u);
}

TEST_F(RegistryReloadTest, GatewaysKeepRunTimeStateRetireDeletedAndRenamedRecordsAndAddNewOnes) {
  ASSERT_EQ(Exec("INSERT INTO GATETBL (PKEY, ACTIVE, ID, IP) VALUES (1, 1, 'AA00000000000001', '10.0.0.1'), "
                 "(2, 1, 'AA00000000000002', ''), (3, 0, 'AA00000000000003', ''), (4, 1, 'AA00000000000004', '')"),
            SQLITE_OK);
  CGateManager gateways;
  gateways.Attach(&db, nullptr);
  ASSERT_EQ(gateways.LoadGateways(), DbStatus::Code::kOk);
  // The lock is held for the rest of the test. The raw pointers from FindGateway, and their
  // run-time fields, are read and written only under the registry's mutex.
  RecursiveLock lock(gateways.Mutex());
  CGateway* kept = gateways.FindGateway("AA00000000000001");
  CGateway* deleted = gateways.FindGateway("AA00000000000002");
  CGateway* switchedOn = gateways.FindGateway("AA00000000000003");
  CGateway* renamed = gateways.FindGateway("AA00000000000004");
  // m_PullSeen and m_PullAddr are not columns, so their values can only survive the reload if the
  // record object itself is kept.
  kept->m_PullSeen = 1;
  kept->m_PullAddr.sin_port = 4242;
  deleted->m_PullAddr.sin_port = 4343;
  // The other program deactivates gateway 1 and changes its IP, deletes 2, activates 3, renames 4
  // and adds 5.
  ASSERT_EQ(Exec("UPDATE GATETBL SET ACTIVE=0, IP='10.0.0.9' WHERE PKEY=1; DELETE FROM GATETBL WHERE PKEY=2; "
                 "UPDATE GATETBL SET ACTIVE=1 WHERE PKEY=3; UPDATE GATETBL SET ID='AA000000000000A4' WHERE PKEY=4; "
                 "INSERT INTO GATETBL (PKEY, ACTIVE, ID, IP) VALUES (5, 1, 'AA00000000000005', '')"),
            SQLITE_OK);
  ASSERT_EQ(gateways.ReloadGateways(), DbStatus::Code::kOk);

  EXPECT_EQ(gateways.FindGateway("AA00000000000001"), kept);
  EXPECT_EQ(kept->ACTIVE, 0);
  EXPECT_STREQ(kept->IP, "10.0.0.9");
  EXPECT_EQ(kept->m_PullSeen, 1);
  EXPECT_EQ(kept->m_PullAddr.sin_port, 4242);
  EXPECT_EQ(gateways.FindGateway("AA00000000000002"), nullptr);
  // The deleted gateway can no longer be found by ID, but its object is still in memory with its
  // port unchanged.
  EXPECT_EQ(deleted->m_PullAddr.sin_port, 4343);  // retired, still readable
  EXPECT_EQ(gateways.FindGateway("AA00000000000003"), switchedOn);
  EXPECT_EQ(switchedOn->ACTIVE, 1);
  EXPECT_EQ(gateways.FindGateway("AA00000000000004"), nullptr);
  CGateway* newName = gateways.FindGateway("AA000000000000A4");
  ASSERT_NE(newName, nullptr);
  // The rename retires the old object and creates a new one for the new ID with the same PKEY 4.
  // The count of 4 is gateways 1, 3, the new 4 and 5.
  EXPECT_NE(newName, renamed);
  EXPECT_STREQ(renamed->ID, "AA00000000000004");  // the retired record is left as it was
  EXPECT_EQ(newName->PKEY, 4);
  CGateway* added = gateways.FindGateway("AA00000000000005");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->ACTIVE, 1);
  EXPECT_EQ(gateways.Count(), 4u);
}

// Only commits from another connection move DataVersion. The server's own insert leaves it
// unchanged, one outside insert moves it, a second read without further commits returns the same
// value, and a closed database answers -1.
TEST_F(RegistryReloadTest, TheDataVersionMovesOnlyWithAnotherConnectionsCommits) {
  const int64_t start = db.DataVersion();
  ASSERT_GE(start, 0);
  CLog record;
  ASSERT_EQ(db.InsertLogRow(record), DbStatus::Code::kOk);
  EXPECT_EQ(db.DataVersion(), start);  // the server's own write
  ASSERT_EQ(Exec("INSERT INTO GATETBL (ACTIVE, ID, IP) VALUES (1, 'AA', '')"), SQLITE_OK);
  const int64_t afterOutside = db.DataVersion();
  EXPECT_NE(afterOutside, start);
  EXPECT_EQ(db.DataVersion(), afterOutside);  // until the next outside commit
  db.Close();
  EXPECT_EQ(db.DataVersion(), -1);
}

// The watcher is built on the server's connection with a callback. A single commit from another
// connection is enough for the callback to run at least once within WaitUntil's wait.
TEST_F(RegistryReloadTest, TheWatcherCallsBackAfterAnotherConnectionsCommit) {
  std::atomic<int> calls{0};
  CDbChangeWatcher watcher(db, [&calls] { ++calls; }, 20);
  ASSERT_EQ(Exec("INSERT INTO GATETBL (ACTIVE, ID, IP) VALUES (1, 'AA', '')"), SQLITE_OK);
  EXPECT_TRUE(test::WaitUntil([&] { return calls.load() >= 1; }));
}

}  // namespace
}  // namespace quorvex
