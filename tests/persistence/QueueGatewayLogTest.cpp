// The statements of the downlink queue, the gateway table and the packet
// log: what each returns, in which order, and what reaches which list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "persistence/DLinkList.h"
#include "persistence/DbFixture.h"
#include "support/RegistryPeek.h"

namespace quorvex {
namespace {

using test::DbTest;
using test::RawDb;

// Builds a downlink request for the given device key, channel and application payload text; the
// port (10), the confirmed flag (1) and the MAC text are the same in every request, so tests that
// read a row back can check them against fixed values.
std::unique_ptr<CDLink> MakeRequest(int32_t devPkey, int32_t channel, const char* app) {
  auto request = std::make_unique<CDLink>();
  request->DEVPKEY = devPkey;
  request->PORT = 10;
  request->CONFIRMED = 1;
  request->CHANNEL = channel;
  SetField(request->MAC, "03 07 00");
  SetField(request->APP, app);
  return request;
}

// Collects the PKEY of each record in list order, so one vector comparison checks both which
// requests a list holds and the order they came in.
std::vector<int32_t> Keys(const DLinkRecords& list) {
  std::vector<int32_t> keys;
  for (const auto& r : list) keys.push_back(r->PKEY);
  return keys;
}

// The keys are handed out in insert order, 1 to 4. The second argument of InsertDownlink decides
// whether the request also joins the queue's shown list: request 2 is written with false, so it is
// missing from Records but is still a stored row, which GetNextRx2Downlink finds and the raw read
// at the end still sees.
TEST_F(DbTest, DownlinkQueueServesRequestsOldestFirst) {
  CDLinkList queue(db);
  ASSERT_EQ(queue.InsertDownlink(MakeRequest(5, CDLink::kRx1, "01"), true), DbStatus::Code::kOk);   // 1
  ASSERT_EQ(queue.InsertDownlink(MakeRequest(6, CDLink::kRx2, "02"), false), DbStatus::Code::kOk);  // 2, not kept
  ASSERT_EQ(queue.InsertDownlink(MakeRequest(5, CDLink::kRx2, "03"), true), DbStatus::Code::kOk);   // 3
  ASSERT_EQ(queue.InsertDownlink(MakeRequest(5, CDLink::kRx1, "04"), true), DbStatus::Code::kOk);   // 4
  EXPECT_EQ(Keys(Records(queue)), (std::vector<int32_t>{1, 3, 4}));

  DLinkRecords pending;
  // With an output vector and true, only device 5's requests that are not yet sent are loaded. Key
  // 2 belongs to device 6, so the result is 1, 3, 4.
  ASSERT_EQ(queue.LoadDownlinks(5, true, &pending), DbStatus::Code::kOk);
  EXPECT_EQ(Keys(pending), (std::vector<int32_t>{1, 3, 4}));
  EXPECT_STREQ(pending[0]->MAC, "03 07 00");
  EXPECT_STREQ(pending[0]->APP, "01");
  EXPECT_EQ(pending[0]->PORT, 10);
  EXPECT_EQ(pending[0]->CONFIRMED, 1);

  // Sending marks a request done with its time; it is then no longer pending.
  ASSERT_EQ(queue.MarkDownlinkSent(pending[0].get()), DbStatus::Code::kOk);
  // 14 characters: five two-digit fields, plus two dots, a space and two dots between them (5 × 2
  // + 4 = 14).
  EXPECT_EQ(strlen(pending[0]->TIME), 14u);  // "%m.%d %H.%M.%S"
  ASSERT_EQ(queue.LoadDownlinks(5, true, &pending), DbStatus::Code::kOk);
  EXPECT_EQ(Keys(pending), (std::vector<int32_t>{3, 4}));
  // Without an output vector, the load replaces the shown list, and false takes sent requests as
  // well. Key 1 therefore comes back, with TXDONE set to 1.
  ASSERT_EQ(queue.LoadDownlinks(5, false), DbStatus::Code::kOk);  // all of them, into the shown list
  EXPECT_EQ(Keys(Records(queue)), (std::vector<int32_t>{1, 3, 4}));
  EXPECT_EQ(Records(queue)[0]->TXDONE, 1);

  // The oldest pending "RX 2" request of any device, until it is sent.
  DLinkRecords next;
  // The search covers every device and takes the oldest unsent request on the RX 2 channel. Keys 1
  // and 4 are RX 1, so it yields 2 (device 6), then 3 once 2 is marked sent, then nothing.
  ASSERT_EQ(queue.GetNextRx2Downlink(&next), DbStatus::Code::kOk);
  ASSERT_EQ(Keys(next), (std::vector<int32_t>{2}));
  ASSERT_EQ(queue.MarkDownlinkSent(next[0].get()), DbStatus::Code::kOk);
  ASSERT_EQ(queue.GetNextRx2Downlink(&next), DbStatus::Code::kOk);
  EXPECT_EQ(Keys(next), (std::vector<int32_t>{3}));
  ASSERT_EQ(queue.MarkDownlinkSent(next[0].get()), DbStatus::Code::kOk);
  ASSERT_EQ(queue.GetNextRx2Downlink(&next), DbStatus::Code::kOk);
  // An empty result with kOk means nothing is waiting. It is not a failure.
  EXPECT_TRUE(next.empty());

  ASSERT_EQ(queue.LoadDownlinks(99, false, &next), DbStatus::Code::kOk);  // a device without requests
  EXPECT_TRUE(next.empty());

  // Deleting by key removes the record from the list and the row from the table, leaving 1 and 3.
  // Deleting by device then removes 1 and 3, so only device 6's row, key 2, is left in the file.
  EXPECT_EQ(queue.DeleteDownlink(4), DbStatus::Code::kOk);
  EXPECT_EQ(Keys(Records(queue)), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(queue.DeleteDownlinksOfDevice(5), DbStatus::Code::kOk);
  EXPECT_TRUE(Records(queue).empty());
  RawDb raw(DbPath());
  EXPECT_EQ(raw.Column("SELECT PKEY FROM DLINKTBL"), (std::vector<std::string>{"2"}));
}

// A request that cannot be served is marked failed: it is no longer pending
// for any reader, and its TIME tells the operator when and why. Class C
// lookups can start past a key, to step over requests that wait.
TEST_F(DbTest, AFailedRequestIsNoLongerPendingAndSaysWhy) {
  CDLinkList queue(db);
  ASSERT_EQ(queue.InsertDownlink(MakeRequest(5, CDLink::kRx2, "01"), false), DbStatus::Code::kOk);  // 1
  ASSERT_EQ(queue.InsertDownlink(MakeRequest(6, CDLink::kRx2, "02"), false), DbStatus::Code::kOk);  // 2
  ASSERT_EQ(queue.InsertDownlink(MakeRequest(5, CDLink::kRx1, "03"), false), DbStatus::Code::kOk);  // 3

  DLinkRecords next;
  // The second argument starts the search past that key. From 1 the search skips request 1 and
  // yields 2. From 2 nothing is left, since request 3 is RX 1.
  ASSERT_EQ(queue.GetNextRx2Downlink(&next, 1), DbStatus::Code::kOk);
  EXPECT_EQ(Keys(next), (std::vector<int32_t>{2}));
  ASSERT_EQ(queue.GetNextRx2Downlink(&next, 2), DbStatus::Code::kOk);
  EXPECT_TRUE(next.empty());

  ASSERT_EQ(queue.GetNextRx2Downlink(&next), DbStatus::Code::kOk);
  ASSERT_EQ(Keys(next), (std::vector<int32_t>{1}));
  // Once marked failed, request 1 drops out of the RX 2 search, which moves on to 2. It also drops
  // out of device 5's pending load, which now holds only 3.
  ASSERT_EQ(queue.MarkDownlinkFailed(next[0].get(), "not joined"), DbStatus::Code::kOk);
  ASSERT_EQ(queue.GetNextRx2Downlink(&next), DbStatus::Code::kOk);
  EXPECT_EQ(Keys(next), (std::vector<int32_t>{2}));
  DLinkRecords pending;
  ASSERT_EQ(queue.LoadDownlinks(5, true, &pending), DbStatus::Code::kOk);
  EXPECT_EQ(Keys(pending), (std::vector<int32_t>{3}));

  // The full load lists keys 1 and 3 in that order, so element 0 is the failed request.
  ASSERT_EQ(queue.LoadDownlinks(5, false), DbStatus::Code::kOk);
  const CDLink& failed = *Records(queue)[0];
  EXPECT_EQ(failed.TXDONE, CDLink::kTxFailed);
  // The 14-character timestamp is followed by a space and the 10-character reason, 11 more
  // characters in all.
  EXPECT_EQ(strlen(failed.TIME), 14u + 11u) << failed.TIME;  // "%m.%d %H.%M.%S not joined"
  EXPECT_STREQ(failed.TIME + 14, " not joined");
  // A reason longer than the field is cut, never overrun.
  ASSERT_EQ(queue.MarkDownlinkFailed(Records(queue)[1].get(), std::string(100, 'x')), DbStatus::Code::kOk);
  EXPECT_EQ(strlen(Records(queue)[1]->TIME), sizeof Records(queue)[1]->TIME - 1);
}

// The raw row holds, in column order: key 1, device -4, port -1, confirmed -2, channel -3, two
// 200-character hex texts, NULL time and TXDONE -1. The load for device -4 still finds the row,
// but the record's DEVPKEY reads 0. Port, confirmed and channel keep their negative values, TXDONE
// reads 0, MAC is cut to 30 characters, APP to 90, and the NULL time reads as an empty string.
TEST_F(DbTest, DownlinkRowsKeepNegativePortConfirmedAndChannel) {
  RawDb raw(DbPath());
  const std::string longHex(200, 'A');
  ASSERT_EQ(raw.Exec("INSERT INTO DLINKTBL VALUES (1, -4, -1, -2, -3, '" + longHex + "', '" + longHex +
                     "', NULL, -1);"),
            SQLITE_OK);
  CDLinkList queue(db);
  ASSERT_EQ(queue.LoadDownlinks(-4, false), DbStatus::Code::kOk);
  ASSERT_EQ(Records(queue).size(), 1u);
  const CDLink& r = *Records(queue)[0];
  EXPECT_EQ(r.DEVPKEY, 0);
  EXPECT_EQ(r.PORT, -1);
  EXPECT_EQ(r.CONFIRMED, -2);
  EXPECT_EQ(r.CHANNEL, -3);
  EXPECT_EQ(std::string(r.MAC), longHex.substr(0, 30));
  EXPECT_EQ(std::string(r.APP), longHex.substr(0, 90));
  EXPECT_STREQ(r.TIME, "");
  EXPECT_EQ(r.TXDONE, 0);
}

TEST_F(DbTest, RefusedAndFailedDownlinkWrites) {
  CDLinkList queue(db);
  // A PKEY of 0 marks a request that has no stored row. The update and the sent mark refuse it
  // before any statement runs, and TIME is left unwritten.
  CDLink unsaved;  // PKEY 0
  EXPECT_EQ(queue.UpdateDownlink(&unsaved).SqliteCode(), 0);  // no statement ran
  EXPECT_EQ(queue.UpdateDownlink(&unsaved), DbStatus::Code::kRefused);
  EXPECT_EQ(queue.UpdateDownlink(nullptr), DbStatus::Code::kRefused);
  EXPECT_EQ(queue.MarkDownlinkSent(&unsaved), DbStatus::Code::kRefused);
  EXPECT_STREQ(unsaved.TIME, "");
  EXPECT_EQ(queue.InsertDownlink(nullptr, true), DbStatus::Code::kRefused);
  EXPECT_TRUE(Records(queue).empty());

  ASSERT_EQ(queue.InsertDownlink(MakeRequest(1, 0, "AA"), true), DbStatus::Code::kOk);
  RawDb raw(DbPath());
  // With the table gone, the insert fails but the request is still appended with PKEY 0. The
  // failed load leaves both records in place. The failed device delete still empties the list.
  ASSERT_EQ(raw.Exec("DROP TABLE DLINKTBL"), SQLITE_OK);
  EXPECT_EQ(queue.InsertDownlink(MakeRequest(1, 0, "BB"), true), DbStatus::Code::kFailed);
  EXPECT_EQ(Keys(Records(queue)), (std::vector<int32_t>{1, 0}));  // kept with PKEY 0
  EXPECT_EQ(queue.LoadDownlinks(1, false), DbStatus::Code::kFailed);
  EXPECT_EQ(Records(queue).size(), 2u);  // a failed load leaves the list
  EXPECT_EQ(queue.DeleteDownlinksOfDevice(1), DbStatus::Code::kFailed);
  EXPECT_TRUE(Records(queue).empty());  // emptied all the same
}

// Each insert writes the new key back into the row (1, then 2), and the status carries SQLite's
// SQLITE_DONE. The update rewrites the second ID in upper case and turns the gateway off. A
// default-constructed row and a null pointer are both refused without running a statement.
TEST_F(DbTest, GatewayRowsRoundTrip) {
  CGatewayRow first;
  first.ACTIVE = 1;
  SetField(first.ID, std::string("B827EBFFFE000001"));
  SetField(first.IP, std::string("192.0.2.10"));
  CGatewayRow second = first;
  SetField(second.ID, std::string("b827ebfffe000002"));
  const DbStatus inserted = db.InsertGatewayRow(&first);
  ASSERT_EQ(inserted, DbStatus::Code::kOk);
  EXPECT_EQ(inserted.SqliteCode(), SQLITE_DONE);
  ASSERT_EQ(db.InsertGatewayRow(&second), DbStatus::Code::kOk);
  EXPECT_EQ(first.PKEY, 1);
  EXPECT_EQ(second.PKEY, 2);

  second.ACTIVE = 0;
  SetField(second.ID, std::string("B827EBFFFE000002"));
  ASSERT_EQ(db.UpdateGatewayRow(&second), DbStatus::Code::kOk);
  CGatewayRow unsaved;
  EXPECT_EQ(db.UpdateGatewayRow(&unsaved), DbStatus::Code::kRefused);
  EXPECT_EQ(db.UpdateGatewayRow(nullptr), DbStatus::Code::kRefused);
  EXPECT_EQ(db.UpdateGatewayRow(&unsaved).SqliteCode(), 0);  // no statement ran
  EXPECT_EQ(db.InsertGatewayRow(nullptr), DbStatus::Code::kRefused);

  std::vector<CGatewayRow> rows;
  ASSERT_EQ(db.LoadGatewayRows(rows), DbStatus::Code::kOk);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].PKEY, 1);
  EXPECT_EQ(rows[0].ACTIVE, 1);
  EXPECT_STREQ(rows[0].ID, "B827EBFFFE000001");
  EXPECT_STREQ(rows[0].IP, "192.0.2.10");
  EXPECT_EQ(rows[1].ACTIVE, 0);
  EXPECT_STREQ(rows[1].ID, "B827EBFFFE000002");

  ASSERT_EQ(db.DeleteGatewayRow(1), DbStatus::Code::kOk);
  RawDb raw(DbPath());
  // After key 1 is deleted, a raw row with key 9 is added, holding ACTIVE -1, an 80-character ID
  // and a NULL IP. It reads back second, with ACTIVE 0, the ID cut to 50 characters and an empty
  // IP.
  ASSERT_EQ(raw.Exec("INSERT INTO GATETBL VALUES (9, -1, '" + std::string(80, 'F') + "', NULL)"), SQLITE_OK);
  rows.clear();
  ASSERT_EQ(db.LoadGatewayRows(rows), DbStatus::Code::kOk);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].ACTIVE, 0);
  EXPECT_EQ(std::string(rows[1].ID), std::string(50, 'F'));
  EXPECT_STREQ(rows[1].IP, "");
}

// The loop stores 250 uplink rows for device 7, with COUNT running from 1 to 250, then a Join row
// and a Debug row for device 8 at keys 251 and 252.
TEST_F(DbTest, LogPagesComeNewestFirstAHundredAtATime) {
  for (int i = 1; i <= 250; ++i) {
    CLog log;
    log.DEVPKEY = 7;
    log.TYPE = CLog::Uplink;
    log.COUNT = i;
    log.PORT = 2;
    SetField(log.APPDATA, "01 02");
    SetField(log.RXTIME, "2024.01.01 00.00.00");
    ASSERT_EQ(db.InsertLogRow(log), DbStatus::Code::kOk);
  }
  CLog other;
  other.DEVPKEY = 8;
  other.TYPE = CLog::Join;
  ASSERT_EQ(db.InsertLogRow(other), DbStatus::Code::kOk);
  other.TYPE = CLog::Debug;  // never listed
  ASSERT_EQ(db.InsertLogRow(other), DbStatus::Code::kOk);

  std::vector<CLog> rows;
  size_t offset = 0;
  // ReadLogRows appends to the vector, so the current size is the next offset. Offsets 0, 100, 200
  // and 250 yield 100, 100, 50 and 0 rows, newest first: COUNT 250 at key 250 comes first and
  // COUNT 1 comes last.
  for (size_t expected : {100u, 100u, 50u, 0u}) {
    const size_t before = rows.size();
    ASSERT_EQ(db.ReadLogRows(7, static_cast<int32_t>(offset), rows), DbStatus::Code::kOk);
    EXPECT_EQ(rows.size() - before, expected);
    offset = rows.size();
  }
  ASSERT_EQ(rows.size(), 250u);
  EXPECT_EQ(rows.front().COUNT, 250);
  EXPECT_EQ(rows.back().COUNT, 1);
  EXPECT_STREQ(rows.front().APPDATA, "01 02");
  EXPECT_EQ(rows.front().TYPE, uint32_t(CLog::Uplink));
  EXPECT_EQ(rows.front().PKEY, 250u);

  rows.clear();
  // Asked with device key 0, the read spans devices. The first row is device 8's Join at key 251,
  // because the newer Debug row is skipped, and the page is still capped at 100.
  ASSERT_EQ(db.ReadLogRows(0, 0, rows), DbStatus::Code::kOk);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front().TYPE, uint32_t(CLog::Join));

  // After every log row is deleted, the same read returns nothing and still reports kOk.
  ASSERT_EQ(db.DeleteAllLogRows(), DbStatus::Code::kOk);
  rows.clear();
  ASSERT_EQ(db.ReadLogRows(0, 0, rows), DbStatus::Code::kOk);
  EXPECT_TRUE(rows.empty());
}

TEST_F(DbTest, LogRowsFromElsewhereFitTheRecord) {
  RawDb raw(DbPath());
  // The raw row holds out-of-range values: device -3, a 400-character APPDATA, negative port,
  // confirmed and count, and a NULL SF. On reading, the negative numbers become 0, APPDATA is cut
  // to one character short of its field, and SF is empty.
  ASSERT_EQ(raw.Exec("INSERT INTO LOGTBL (DEVPKEY, TYPE, APPDATA, PORT, CONFIRMED, COUNT, SF) VALUES (-3, 4, '" +
                     std::string(400, 'D') + "', -1, -1, -5, NULL)"),
            SQLITE_OK);
  std::vector<CLog> rows;
  ASSERT_EQ(db.ReadLogRows(0, 0, rows), DbStatus::Code::kOk);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DEVPKEY, 0u);
  EXPECT_EQ(std::string(rows[0].APPDATA), std::string(sizeof rows[0].APPDATA - 1, 'D'));
  EXPECT_EQ(rows[0].PORT, 0);
  EXPECT_EQ(rows[0].CONFIRMED, 0);
  EXPECT_EQ(rows[0].COUNT, 0);
  EXPECT_STREQ(rows[0].SF, "");
}

}  // namespace
}  // namespace quorvex
