/*
 * Exercises the server page of the main window: the live log list and its option boxes, paging
 * stored logs from the database, saving rows to a file, the gateway status label, the autostart
 * entry, the radio plan label and the banner. Records are fed straight to Page().ShowLogRecord or
 * stored first through the log manager, and checks read cells by row and column and each row's
 * colour code. An option toggled by a click is checked both in app.m_Settings and in the settings
 * file re-read through SettingsOnFile. Setters such as SetClock, SetSavePathAsker,
 * SetAutostartDir, SetAutostartProgram and SetPlanDialogRunner replace the clock, the file prompt,
 * the autostart folder and program, and the plan dialog, so the tests run without an operator.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <csignal>
#include <fstream>
#include <sstream>

#include "WindowFixture.h"
#include "gateway/GateManager.h"
#include "platform/Settings.h"
#include "platform/Tick.h"
#include "records/PlanOptions.h"
#include "records/SavedLog.h"
#include "support/ExecLine.h"
#include "support/GatewaySim.h"
#include "support/RegistryPeek.h"
#include "support/ServerProcess.h"
#include "support/Wait.h"
#include "ui/dialogs/PlanDlg.h"

namespace quorvex::ui::test {
namespace {

using ServerPageTest = WindowFixture;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, so the find
// checks that use it then fail.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The options as the settings file holds them now.
std::unique_ptr<CSettingsBlock> SettingsOnFile(CQuorvexApp& app) {
  auto stored = std::make_unique<CSettingsBlock>();
  // A failed load fails the test, but the block is still returned so the caller's checks can run.
  EXPECT_TRUE(stored->LoadSettings(app.DataPath(kSettingsFileName)));
  return stored;
}

TEST_F(ServerPageTest, LiveRowsCarryTheirTextsAndColourCodesByType) {
  Open();
  // Feeds one record of each type from Debug to Downlink; the count check below shows these are
  // six types.
  for (uint32_t type = CLog::Debug; type <= CLog::Downlink; ++type) Page().ShowLogRecord(MakeRecord(type, 9));
  ASSERT_EQ(List().GetItemCount(), 6);
  // The colour codes per row follow the type order fed above.
  const int colours[] = {2, 0, 0, 1, 0, 1};
  for (int row = 0; row < 6; ++row) EXPECT_EQ(List().Model().Row(row).colour, colours[row]) << row;
  EXPECT_EQ(Cell(4, 0), "UP-LINK");
  EXPECT_EQ(Cell(4, 5), "0011223344556677");
  EXPECT_EQ(Cell(4, 7), "CFM");
  EXPECT_EQ(Cell(4, 11), "7");
  EXPECT_EQ(Cell(2, 2), "JOIN REQUEST");
}

TEST_F(ServerPageTest, DebugModeOffShowsNothingClearsAndIsSaved) {
  Open();
  Page().ShowLogRecord(MakeRecord(CLog::Uplink));
  ASSERT_EQ(List().GetItemCount(), 1);
  // The click lands at (5, 8), near the box's left edge, rather than at the default centre of the
  // widget.
  QTest::mouseClick(Page().ServerDebugBox(), Qt::LeftButton, {}, QPoint(5, 8));
  EXPECT_FALSE(Page().ServerDebugBox()->isChecked());
  EXPECT_EQ(List().GetItemCount(), 0);
  // Clearing also drops the selection, so the list reports no current row.
  EXPECT_EQ(List().m_nCurSel, -1);
  Page().ShowLogRecord(MakeRecord(CLog::Uplink));
  EXPECT_EQ(List().GetItemCount(), 0);
  // With debug mode off, the log controls are all disabled along with the list.
  for (QWidget* w : {static_cast<QWidget*>(Page().GetLogButton()), static_cast<QWidget*>(Page().SaveLogButton()),
                     static_cast<QWidget*>(Page().LogClearButton()), static_cast<QWidget*>(Page().DbClearButton()),
                     static_cast<QWidget*>(Page().DebugLogViewBox()), static_cast<QWidget*>(Page().AutoScrollBox())})
    EXPECT_FALSE(w->isEnabled());
  EXPECT_EQ(SettingsOnFile(app)->m_bServerDebug.Load(), 0);

  // A second click turns debug mode on again; the record shown next is listed, and 1 is stored.
  QTest::mouseClick(Page().ServerDebugBox(), Qt::LeftButton, {}, QPoint(5, 8));
  Page().ShowLogRecord(MakeRecord(CLog::Uplink));
  EXPECT_EQ(List().GetItemCount(), 1);
  EXPECT_EQ(SettingsOnFile(app)->m_bServerDebug.Load(), 1);
}

TEST_F(ServerPageTest, DebugLogViewOffHidesOnlyDebugRows) {
  Open();
  QTest::mouseClick(Page().DebugLogViewBox(), Qt::LeftButton, {}, QPoint(5, 8));
  EXPECT_EQ(SettingsOnFile(app)->m_bDebugLogView.Load(), 0);
  Page().ShowLogRecord(MakeRecord(CLog::Debug));
  Page().ShowLogRecord(MakeRecord(CLog::TxFail));
  // Only the debug row is hidden; the TX-FAIL record is still listed.
  ASSERT_EQ(List().GetItemCount(), 1);
  EXPECT_EQ(Cell(0, 0), "TX-FAIL");
}

TEST_F(ServerPageTest, DebugModeSwitchesItselfOffAfter24Hours) {
  // The test's clock starts at 1000, and the deadline counts from that value.
  int64_t now = 1000;
  Open();
  Page().SetClock([&] { return now; });
  // Switched on again under the test's clock: the 24 hours count from here.
  QTest::mouseClick(Page().ServerDebugBox(), Qt::LeftButton, {}, QPoint(5, 8));
  QTest::mouseClick(Page().ServerDebugBox(), Qt::LeftButton, {}, QPoint(5, 8));
  Page().ShowLogRecord(MakeRecord(CLog::Uplink));
  // One millisecond short of the limit, the box stays checked.
  now += CRunnView::kDebugModeMs - 1;
  Page().CheckDebugDeadline();
  EXPECT_TRUE(Page().ServerDebugBox()->isChecked());
  // Reaching exactly kDebugModeMs switches debug mode off in memory, in the file and in the list.
  now += 1;
  Page().CheckDebugDeadline();
  EXPECT_FALSE(Page().ServerDebugBox()->isChecked());
  EXPECT_EQ(app.m_Settings.m_bServerDebug.Load(), 0);
  EXPECT_EQ(SettingsOnFile(app)->m_bServerDebug.Load(), 0);
  EXPECT_EQ(List().GetItemCount(), 0);
}

TEST_F(ServerPageTest, GetLogPagesStoredRecordsAndLogClearStartsOver) {
  // 250 uplinks numbered 0 to 249, plus one debug record that paging never brings in.
  for (int i = 0; i < 250; ++i) ASSERT_EQ(app.m_LoRaLogMgr.InsertLog(MakeRecord(CLog::Uplink, i)), DbStatus::Code::kOk);
  ASSERT_EQ(app.m_LoRaLogMgr.InsertLog(MakeRecord(CLog::Debug)), DbStatus::Code::kOk);  // never paged in
  Open();
  // Each click adds up to 100 rows: 100, 200, then 250, and 250 again once the store is exhausted;
  // the button names the count.
  const int expected[] = {100, 200, 250, 250};
  for (int rows : expected) {
    QTest::mouseClick(Page().GetLogButton(), Qt::LeftButton);
    EXPECT_EQ(List().GetItemCount(), rows);
    EXPECT_EQ(Page().GetLogButton()->text(), QString("Get Log %1 From DB").arg(rows));
  }
  // Newest first, so row 0 shows record 249.
  EXPECT_EQ(Cell(0, 12), "249") << "newest first";
  EXPECT_EQ(List().Model().Row(0).colour, 0);
  QTest::mouseClick(Page().LogClearButton(), Qt::LeftButton);
  EXPECT_EQ(List().GetItemCount(), 0);
  // Clearing the list also resets the paging count to 0.
  EXPECT_EQ(Page().GetLogButton()->text(), "Get Log 0 From DB");
}

TEST_F(ServerPageTest, TheListIsEmptiedPast3000Rows) {
  Open();
  // Fills the list to kMaxRows, which the message below gives as 3000.
  for (int i = 0; i < CRunnView::kMaxRows; ++i) Page().ShowLogRecord(MakeRecord(CLog::Uplink, i));
  Page().ShowLogRecord(MakeRecord(CLog::Uplink, 3000));
  // At exactly the limit the next record is still added, giving 3001 rows.
  EXPECT_EQ(List().GetItemCount(), 3001) << "3000 rows: the next is simply added";
  // Past the limit the list is emptied and restarts with this record alone, and the paging count
  // returns to 0.
  Page().ShowLogRecord(MakeRecord(CLog::Downlink, 3001));
  ASSERT_EQ(List().GetItemCount(), 1);
  EXPECT_EQ(Cell(0, 0), "DN-LINK");
  EXPECT_EQ(Cell(0, 12), "3001");
  EXPECT_EQ(Page().GetLogButton()->text(), "Get Log 0 From DB");
}

TEST_F(ServerPageTest, DatabaseAllLogClearAsksFirst) {
  ASSERT_EQ(app.m_LoRaLogMgr.InsertLog(MakeRecord(CLog::Uplink)), DbStatus::Code::kOk);
  Open();
  QTest::mouseClick(Page().GetLogButton(), Qt::LeftButton);
  // With the answer no, both the list and the stored log are kept.
  answerYes = false;
  QTest::mouseClick(Page().DbClearButton(), Qt::LeftButton);
  EXPECT_EQ(messages.back(), "Delete all logs in database ?");
  EXPECT_EQ(List().GetItemCount(), 1);
  answerYes = true;
  QTest::mouseClick(Page().DbClearButton(), Qt::LeftButton);
  EXPECT_EQ(List().GetItemCount(), 0);
  std::vector<LogListRow> rows;
  // After a yes, reading a page from the database returns no rows.
  EXPECT_EQ(app.m_LoRaLogMgr.ReadLogPage(rows, 0, 0), 0);
}

TEST_F(ServerPageTest, CtrlASelectsEveryRowAndSaveLogWritesThemAll) {
  Open();
  QTest::mouseClick(Page().SaveLogButton(), Qt::LeftButton);
  // Saving with nothing selected only shows this message.
  EXPECT_EQ(messages, std::vector<std::string>{"Please select a log item to save !"});
  Page().ShowLogRecord(MakeRecord(CLog::Uplink, 1, "a much longer application payload text"));
  Page().ShowLogRecord(MakeRecord(CLog::Join, 2));
  Page().ShowLogRecord(MakeRecord(CLog::Debug, 3));
  QTest::keyClick(Page().LogList(), Qt::Key_A, Qt::ControlModifier);
  ASSERT_EQ(List().SelectedRows().size(), 3u);
  const std::string path = dir.File("saved.txt");
  // The asker supplies the path instead of a Save As dialog.
  Page().SetSavePathAsker([&] { return QString::fromStdString(path); });
  QTest::mouseClick(Page().SaveLogButton(), Qt::LeftButton);
  const std::string saved = ReadFile(path);
  // The header's time line is the moment of saving; the rest is fixed.
  const size_t timeLine = saved.find("\r\n", saved.find("LORAWAN NETWORK SERVER")) + 2;
  // The time text runs from three characters into that line up to its line end.
  const std::string timeText = saved.substr(timeLine + 3, saved.find("\r\n", timeLine) - timeLine - 3);
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < 3; ++r) {
    rows.emplace_back();
    for (const QString& t : List().Model().Row(r).texts) rows.back().push_back(t.toStdString());
  }
  // The whole file must equal FormatSavedLog of the same row texts with that time text.
  EXPECT_EQ(saved, FormatSavedLog(rows, timeText));
  EXPECT_NE(saved.find("   UP-LINK        10 12:00:00 001"), std::string::npos);
  // A file that cannot be created is skipped without a message.
  Page().SetSavePathAsker([&] { return QString::fromStdString(dir.File("no/such/dir/x.txt")); });
  QTest::mouseClick(Page().SaveLogButton(), Qt::LeftButton);
  // A path in a folder that does not exist writes nothing, and the message count stays at 1.
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(ServerPageTest, DeleteKeyClearsTheList) {
  Open();
  Page().ShowLogRecord(MakeRecord(CLog::Uplink));
  QTest::keyClick(Page().LogList(), Qt::Key_Delete);
  // Delete on the list clears every row, selected or not.
  EXPECT_EQ(List().GetItemCount(), 0);
}

TEST_F(ServerPageTest, GatewayStatusCountsFreshConnectedGateways) {
  Open();
  window->OnStart();
  // Pushes a gateway straight into the manager's records under its lock; age is in milliseconds
  // before GetTickCount64().
  auto add = [&](int connected, uint64_t age) {
    auto gateway = std::make_unique<CGateway>();
    gateway->ACTIVE = 1;
    gateway->m_Connected = connected;
    gateway->m_LastPullTick = GetTickCount64() - age;
    RecursiveLock lock(app.m_LoRaGateMgr.Mutex());
    Records(app.m_LoRaGateMgr).push_back(std::move(gateway));
  };
  Page().UpdateGatewayStatus();
  // With no gateway counted, each update adds a dot, and the label is refreshed every 150 ms.
  EXPECT_EQ(Page().GatewayLabel()->text(), "Gateway Searching  .");
  EXPECT_EQ(Page().GatewayTimer().interval(), 150);
  // Heard 120000 ms ago, this gateway is too old to count even though it is connected.
  add(1, 120000);  // heard two minutes ago: not counted
  add(0, 0);       // never acknowledged in this run
  Page().UpdateGatewayStatus();
  EXPECT_EQ(Page().GatewayLabel()->text(), "Gateway Searching  . .");
  add(1, 0);
  add(1, 1000);
  Page().UpdateGatewayStatus();
  // Only the two fresh, connected gateways count; once any is found the refresh slows to 1000 ms.
  EXPECT_EQ(Page().GatewayLabel()->text(), "Gateway connected : 2");
  EXPECT_EQ(Page().GatewayTimer().interval(), 1000);
}

TEST_F(ServerPageTest, APortThatCannotBeOpenedIsShownInsteadOfASearch) {
  // Another program holds the gateway port.
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Open();
  window->OnStart();
  // The failure is reported from the receive thread, so the label is polled for up to 5 s.
  EXPECT_TRUE(PumpUntil([&] { return Page().GatewayLabel()->text().contains("could not be opened"); }, 5000));
  EXPECT_EQ(Page().GatewayLabel()->text(), QString("UDP port %1 could not be opened").arg(port));
  // Nothing serves: the page, the caption and the buttons say so.
  EXPECT_EQ(Page().StateLabel()->text(), "NOT SERVING");
  EXPECT_FALSE(app.IsStarted());
  EXPECT_EQ(window->ServerStateCaption()->text(), "Server Stopped");
  EXPECT_TRUE(window->Button(CQuorvexDlg::kStartId)->isEnabled());
  EXPECT_FALSE(window->Button(CQuorvexDlg::kStopId)->isEnabled());
  // The failure shows on the page only; no message box is raised.
  EXPECT_TRUE(messages.empty());

  // Once the port is free, Start serves.
  close(holder);
  window->OnStart();
  EXPECT_TRUE(Page().StateLabel()->text().startsWith("RUNNING : "));
  Pump(300);
  // An explicit update after pumping shows the label back in searching state, not the earlier
  // failure.
  Page().UpdateGatewayStatus();
  EXPECT_TRUE(Page().GatewayLabel()->text().startsWith("Gateway Searching")) << Page().GatewayLabel()->text().toStdString();
  EXPECT_TRUE(app.IsStarted());
}

TEST_F(ServerPageTest, AutostartEntryFollowsTheBoxAndAFailureSetsItBack) {
  Open();
  // The autostart entry is written under the data directory's autostart folder.
  const std::string entry = dir.File("autostart") + "/Tavrolin.desktop";
  QTest::mouseClick(Page().AutoRestartBox(), Qt::LeftButton, {}, QPoint(5, 8));
  EXPECT_TRUE(Page().AutoRestartBox()->isChecked());
  EXPECT_EQ(app.m_Settings.m_bAutoRestart.Load(), 1);
  EXPECT_EQ(SettingsOnFile(app)->m_bAutoRestart.Load(), 1);
  // The entry's Exec line names this program's own path in double quotes.
  EXPECT_NE(ReadFile(entry).find("Exec=\"" + QCoreApplication::applicationFilePath().toStdString() + "\""),
            std::string::npos);
  QTest::mouseClick(Page().AutoRestartBox(), Qt::LeftButton, {}, QPoint(5, 8));
  EXPECT_EQ(app.m_Settings.m_bAutoRestart.Load(), 0);
  // Unchecking keeps the entry but marks it Hidden=true.
  EXPECT_NE(ReadFile(entry).find("Hidden=true"), std::string::npos);
  EXPECT_TRUE(messages.empty());

  // A folder that cannot be made (its parent is a file).
  std::ofstream(dir.File("plainfile")) << "x";
  // The autostart folder cannot be created because its parent is a plain file.
  Page().SetAutostartDir(QString::fromStdString(dir.File("plainfile") + "/autostart"));
  QTest::mouseClick(Page().AutoRestartBox(), Qt::LeftButton, {}, QPoint(5, 8));
  EXPECT_FALSE(Page().AutoRestartBox()->isChecked());
  EXPECT_EQ(app.m_Settings.m_bAutoRestart.Load(), 0);
  // The box and the option revert to off, and this message is shown.
  EXPECT_EQ(messages, std::vector<std::string>{"Fail, The program must be run as administrator mode !"});
}

TEST_F(ServerPageTest, TheAutostartEntryStartsAWindowOnThisDataAndPort) {
  Open();
  // The entry names the window binary instead of the test program, so the entry's command can be
  // run.
  Page().SetAutostartProgram(QStringLiteral(QUORVEX_WINDOW_BIN));
  QTest::mouseClick(Page().AutoRestartBox(), Qt::LeftButton, {}, QPoint(5, 8));
  // ExecArguments splits the entry's Exec line into the program and its arguments.
  const std::vector<std::string> command = quorvex::test::ExecArguments(ReadFile(dir.File("autostart") + "/Tavrolin.desktop"));
  ASSERT_FALSE(command.empty());
  ASSERT_EQ(command[0], QUORVEX_WINDOW_BIN) << command[0];

  // The next log-in: the window started by the entry opens this data
  // (whose options say to start the server) and serves this port.
  const quorvex::test::TempDir output;
  quorvex::test::ServerProcess started(command[0], {command.begin() + 1, command.end()}, output.Path().string());
  quorvex::test::GatewaySim gateway(port, 0xAA555A0000000001ull);
  // Served means a pull-data packet gets a PullAck with the same token within 200 ms; WaitUntil
  // retries until that holds.
  EXPECT_TRUE(quorvex::test::WaitUntil([&] {
    const uint16_t token = gateway.SendPullData();
    auto ack = gateway.WaitFor(quorvex::test::PfIdentifier::PullAck, 200);
    return ack && ack->token == token;
  })) << "no window served port " << port << "; stderr: " << started.Stderr();
  // The started window must exit within 10 s of SIGTERM.
  started.Signal(SIGTERM);
  EXPECT_TRUE(started.WaitExit(10000).has_value());
}

TEST_F(ServerPageTest, FirstStartWritesTheDefaultOptions) {
  Open();
  const auto stored = SettingsOnFile(app);
  // The first start writes defaults to the file: debug mode 1, autostart 0 and an ADR receive
  // count of 8.
  EXPECT_EQ(stored->m_bServerDebug.Load(), 1);
  EXPECT_EQ(stored->m_bAutoRestart.Load(), 0);
  EXPECT_EQ(stored->m_nAdrRxCount.Load(), 8);
  EXPECT_TRUE(Page().ServerDebugBox()->isChecked());
  EXPECT_TRUE(Page().AutoScrollBox()->isChecked());
}

TEST_F(ServerPageTest, ThePageNamesTheRadioPlanOfTheSettingsFile) {
  const struct {
    const char* region;
    const char* shown;
  } cases[] = {{nullptr, "Radio plan : none"}, {"US915", "Radio plan : US915 sub-band 2"}};
  for (const auto& c : cases) {
    CSettingsBlock block;
    if (c.region != nullptr) {
      ASSERT_TRUE(SetPlanOption(block, "region", c.region).ok);
    }
    ASSERT_TRUE(block.SaveSettings(app.DataPath(kSettingsFileName)));
    Open();
    EXPECT_EQ(Page().PlanLabel()->text().toStdString(), c.shown);
    // Resetting the window lets the next Open build a new window that reads the file written in
    // the next case.
    window.reset();
  }
}

// The Plan button: the form's accepted plan becomes the live options' and
// the settings file's, and the page names it.
TEST_F(ServerPageTest, ThePlanButtonSetsTheRadioPlan) {
  Open();
  // The operator picks AU915 on sub-band 1 and saves.
  Page().SetPlanDialogRunner([](CEditDialog& dialog) {
    auto& form = static_cast<CPlanDlg&>(dialog);
    form.Region()->setCurrentText(QStringLiteral("AU915"));
    form.SubBand()->setText(QStringLiteral("1"));
    QTest::mouseClick(form.SaveButton(), Qt::LeftButton);
    return form.result() == QDialog::Accepted;
  });
  QTest::mouseClick(Page().PlanButton(), Qt::LeftButton);
  EXPECT_EQ(Page().PlanLabel()->text().toStdString(), "Radio plan : AU915 sub-band 1");
  // The accepted plan reaches both the live options and the settings file.
  EXPECT_EQ(PlanSummary(app.m_Settings), "AU915 sub-band 1");
  EXPECT_EQ(PlanSummary(*SettingsOnFile(app)), "AU915 sub-band 1");
}

TEST_F(ServerPageTest, BannerTurnsEveryThreeSeconds) {
  Open();
  EXPECT_EQ(Page().BannerIndex(), 0);
  // The 8000 ms deadline leaves room for the three-second turn.
  ASSERT_TRUE(PumpUntil([&] { return Page().BannerIndex() == 1; }, 8000));
}

}  // namespace
}  // namespace quorvex::ui::test
