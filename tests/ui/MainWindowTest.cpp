/*
 * Drives the main window through WindowFixture, and every test calls Open() before anything else.
 * Tests then act through button clicks, key presses, direct calls to OnStart and OnStop, or window
 * messages posted from other threads through SendFromServerThread or the bridge. Checks read
 * widget state, app.IsStarted() and the fixture's messages list, which collects the text of every
 * message box shown. Timed cases pump the Qt event loop with Pump or PumpUntil under a deadline
 * and measure with steady_clock, leaving some slack below the nominal delays.
 */
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include "WindowFixture.h"
#include "runtime/WindowLink.h"
#include "support/DeviceSim.h"
#include "support/GatewaySim.h"

namespace quorvex::ui::test {
namespace {

using MainWindowTest = WindowFixture;

// In each state exactly one of Start and Stop is enabled, and the gateway label is shown only
// while the server runs.
TEST_F(MainWindowTest, StartAndStopMoveTheButtonsAndTheServerPage) {
  Open();
  EXPECT_TRUE(window->Button(CQuorvexDlg::kStartId)->isEnabled());
  EXPECT_FALSE(window->Button(CQuorvexDlg::kStopId)->isEnabled());
  EXPECT_EQ(window->CurrentPage(), window->ServerPage());
  EXPECT_EQ(Page().StateLabel()->text(), "READY");
  EXPECT_TRUE(Page().GatewayLabel()->isHidden());

  QTest::mouseClick(window->Button(CQuorvexDlg::kStartId), Qt::LeftButton);
  ASSERT_TRUE(app.IsStarted());
  EXPECT_FALSE(window->Button(CQuorvexDlg::kStartId)->isEnabled());
  EXPECT_TRUE(window->Button(CQuorvexDlg::kStopId)->isEnabled());
  EXPECT_TRUE(Page().StateLabel()->text().startsWith("RUNNING : "));
  EXPECT_EQ(Page().GatewayLabel()->text(), "Gateway Searching ");
  EXPECT_FALSE(Page().GatewayLabel()->isHidden());
  EXPECT_EQ(window->ServerStateCaption()->text(), "Server Running");

  // Closing is refused while the server runs, by the caption button too.
  QTest::mouseClick(window->Button(CQuorvexDlg::kCloseId), Qt::LeftButton);
  // The caption button and close() each refuse once, and each refusal records the same text, so
  // two identical entries follow.
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(messages, (std::vector<std::string>{"The server is running.", "The server is running."}));

  QTest::mouseClick(window->Button(CQuorvexDlg::kStopId), Qt::LeftButton);
  EXPECT_FALSE(app.IsStarted());
  EXPECT_TRUE(window->Button(CQuorvexDlg::kStartId)->isEnabled());
  EXPECT_FALSE(window->Button(CQuorvexDlg::kStopId)->isEnabled());
  EXPECT_EQ(Page().StateLabel()->text(), "READY");
  EXPECT_TRUE(Page().GatewayLabel()->isHidden());
  // Stopping must also halt the gateway timer, not only hide its label, or the label would be
  // refreshed again.
  EXPECT_FALSE(Page().GatewayTimer().isActive());
  EXPECT_EQ(window->ServerStateCaption()->text(), "Server Stopped");
  // Once stopped, the same close() that was refused now succeeds.
  EXPECT_TRUE(window->close());
}

TEST_F(MainWindowTest, AFailedStartChangesNothing) {
  // A second run on the same port cannot bind, but Start itself succeeds
  // (the bind happens on the receive thread); a running server refuses.
  Open();
  window->OnStart();
  ASSERT_TRUE(app.IsStarted());
  const QString state = Page().StateLabel()->text();
  // A second OnStart while running must leave Start disabled and the state text exactly as the
  // first start left it.
  window->OnStart();
  EXPECT_FALSE(window->Button(CQuorvexDlg::kStartId)->isEnabled());
  EXPECT_EQ(Page().StateLabel()->text(), state);
}

TEST_F(MainWindowTest, StartWithAnUnusableDatabaseSaysWhyAndDoesNotServe) {
  Open();
  // With the database manager closed, OnStart fails its database check before anything is started.
  app.m_LoRaDbMgr.Close();  // as if the file could not be opened
  window->OnStart();
  EXPECT_FALSE(app.IsStarted());
  EXPECT_TRUE(window->Button(CQuorvexDlg::kStartId)->isEnabled());
  // Exactly one message is expected; on failure the full text is printed to show which check
  // spoke.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("cannot be used: it could not be opened"), std::string::npos) << messages[0];
}

TEST_F(MainWindowTest, AutoStartPressesStartAbout700MsAfterOpening) {
  // The flag is written to the settings file and then cleared in memory, so only the window's own
  // load of the file can turn autostart on.
  app.m_Settings.m_bAutoRestart = 1;
  app.SaveSettings();
  app.m_Settings.m_bAutoRestart = 0;  // the window loads the file
  const auto opened = std::chrono::steady_clock::now();
  Open();
  ASSERT_TRUE(PumpUntil([&] { return app.IsStarted(); }, 5000));
  const auto elapsed = std::chrono::steady_clock::now() - opened;
  // 650 ms leaves 50 ms of slack under the 700 ms delay.
  EXPECT_GE(elapsed, std::chrono::milliseconds(650));
  EXPECT_FALSE(window->Button(CQuorvexDlg::kStartId)->isEnabled());
}

TEST_F(MainWindowTest, TheFooterNamesTheDataDirectory) {
  Open();
  const QString data = QString::fromStdString(app.DataDir());
  EXPECT_EQ(window->DataDirLabel()->text(), "Data directory: " + data);
  // The label prefixes the path with "Data directory: ", while the tooltip holds the bare path.
  EXPECT_EQ(window->DataDirLabel()->toolTip(), data);
  EXPECT_TRUE(window->DataDirLabel()->isVisible());
}

TEST_F(MainWindowTest, WithoutAutoStartTheServerStaysStopped) {
  Open();
  // One second is past the 700 ms autostart delay, so a stray start would show here.
  Pump(1000);
  EXPECT_FALSE(app.IsStarted());
}

TEST_F(MainWindowTest, QuitMessageClosesAfter100MsEvenWhileRunning) {
  Open();
  window->OnStart();
  ASSERT_TRUE(app.IsStarted());
  const auto sent = std::chrono::steady_clock::now();
  SendFromServerThread(UM_QUIT);
  // Checked straight after sending: the quit takes effect only after its delay.
  EXPECT_TRUE(window->isVisible()) << "closes only after its 100 ms";
  ASSERT_TRUE(PumpUntil([&] { return !window->isVisible(); }, 5000));
  // 90 ms leaves 10 ms of slack under the 100 ms delay.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(90));
  // Unlike the close button in the first test, the quit message closes without a "server is
  // running" refusal.
  EXPECT_TRUE(messages.empty());
}

TEST_F(MainWindowTest, EnterAndEscapeNeverCloseAndCtrlEnterLaysOut) {
  Open();
  const int layouts = window->LayoutCount();
  // Each key goes both to the window and to the log list, since either could take the key first.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    QTest::keyClick(window.get(), key);
    QTest::keyClick(Page().LogList(), key);
  }
  Pump(20);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->LayoutCount(), layouts);
  // Moving Start out of place makes the Ctrl+Return relayout visible, because it must put the
  // button back at its laid-out geometry.
  window->Button(CQuorvexDlg::kStartId)->move(0, 0);  // misplaced
  QTest::keyClick(window.get(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(window->LayoutCount(), layouts + 1);
  EXPECT_EQ(window->Button(CQuorvexDlg::kStartId)->geometry(), QRect(1202, 83, 117, 26));
}

TEST_F(MainWindowTest, PageButtonsSwitchPagesAndLoRa11DoesNothing) {
  Open();
  QWidget* server = window->CurrentPage();
  QTest::mouseClick(window->Button(CQuorvexDlg::kServerId), Qt::LeftButton);
  // Pressing the button of the page already shown keeps that same page.
  EXPECT_EQ(window->CurrentPage(), server);
  QTest::mouseClick(window->Button(CQuorvexDlg::kLoRa11Id), Qt::LeftButton);
  EXPECT_EQ(window->CurrentPage(), server);
  EXPECT_FALSE(window->Button(CQuorvexDlg::kLoRa11Id)->isEnabled());
  QTest::mouseClick(window->Button(CQuorvexDlg::kLoRaId), Qt::LeftButton);
  EXPECT_EQ(window->CurrentPage(), window->LoRaPage());
  EXPECT_EQ(window->CurrentButtonId(), CQuorvexDlg::kLoRaId);
  EXPECT_TRUE(window->LoRaPage()->isVisible());
  EXPECT_FALSE(server->isVisible());
  // The LoRa page fills the page area at its fixed geometry.
  EXPECT_EQ(window->LoRaPage()->geometry(), QRect(15, 130, 1370, 708));
}

TEST_F(MainWindowTest, DraggingStartsInTheCaptionBandOnly) {
  Open();
  struct Case {
    int y;
    bool moves;
  };
  // y = 39 is the last row inside the caption band and y = 40 the first row outside it; y = 5 is
  // near the top.
  for (const Case c : {Case{39, true}, Case{40, false}, Case{5, true}}) {
    // Each case starts from (0, 0), so any drag shows as a moved position.
    window->move(0, 0);
    QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(600, c.y));
    QTest::mouseMove(window.get(), QPoint(650, c.y + 30));
    // This move event reports the left button as held in its buttons, which QTest::mouseMove alone
    // does not set here.
    QMouseEvent move(QEvent::MouseMove, QPointF(650, c.y + 30), window->mapToGlobal(QPointF(650, c.y + 30)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &move);
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, QPoint(650, c.y + 30));
    EXPECT_EQ(window->pos() != QPoint(0, 0), c.moves) << "press at y = " << c.y;
  }
}

TEST_F(MainWindowTest, FourRecordsDrainInOrderAndAFifthIsDropped) {
  Open();
  // The ring takes four records and refuses a fifth until it is drained.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(app.PostLogRecord(MakeRecord(CLog::Uplink, i)));
  EXPECT_FALSE(app.PostLogRecord(MakeRecord(CLog::Uplink, 5))) << "the ring holds four";
  SendFromServerThread(UM_NOTIFY);
  ASSERT_EQ(List().GetItemCount(), 4);
  // Column 12 carries the record's number, so rows 0 to 3 showing 1 to 4 proves posting order is
  // kept.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Cell(i, 12), QString::number(i + 1));
  CLog none;
  EXPECT_FALSE(app.TakeLogRecord(none)) << "the drain empties the ring";
}

TEST_F(MainWindowTest, NewGatewayRebuildsTheGatewayList) {
  Open();
  auto gateway = std::make_unique<CGateway>();
  gateway->ACTIVE = 1;
  SetField(gateway->ID, "AA555A0000000001");
  SetField(gateway->IP, "127.0.0.1");
  // The gateway is only stored in the manager; the list is rebuilt when UM_GATEWAYS arrives.
  ASSERT_EQ(app.m_LoRaGateMgr.InsertGateway(std::move(gateway)), DbStatus::Code::kOk);
  SendFromServerThread(UM_GATEWAYS);
  CCustomListCtrl& list = *window->LoRaPage()->GatewayList();
  ASSERT_EQ(list.GetItemCount(), 1);
  // An active gateway shows "  ON" with two leading spaces, and its row uses colour code 3.
  EXPECT_EQ(list.Model().Row(0).texts[0], "  ON");
  EXPECT_EQ(list.Model().Row(0).texts[1], "AA555A0000000001");
  EXPECT_EQ(list.Model().Row(0).colour, 3);
}

// The operator leaves a message box open: the radio threads' records still
// reach the list meanwhile, because the box's own event loop answers them.
TEST_F(MainWindowTest, ARecordIsShownWhileAModalMessageBoxIsOpen) {
  Open();
  // An empty hook replaces the fixture's recorder, so ShowMessage opens a real modal box and
  // blocks inside its loop.
  SetMessageHook({});  // a real, modal box
  std::atomic<bool> senderReturned{false};
  bool returnedWhileOpen = false;
  std::thread sender;
  // The timer fires inside the box's event loop, because ShowMessage below does not return until
  // the box closes.
  QTimer::singleShot(50, [&] {
    sender = std::thread([&] {
      app.PostLogRecord(MakeRecord(CLog::Uplink, 7));
      // senderReturned turns true only after SendWindowMessage returns, which needs the window
      // thread to answer it.
      bridge.SendWindowMessage(UM_NOTIFY);
      senderReturned = true;
    });
    // Inside the box's loop: wait for the sender, then close the box.
    PumpUntil([&] { return senderReturned.load(); }, 5000);
    // Both conditions must hold together: the sender got its answer while the modal box was still
    // the active one.
    returnedWhileOpen = senderReturned.load() && QApplication::activeModalWidget() != nullptr;
    if (QWidget* box = QApplication::activeModalWidget()) box->close();
  });
  ShowMessage(window.get(), QStringLiteral("The server is running."));
  // The sender is joined only after the box has closed and ShowMessage has returned.
  sender.join();
  EXPECT_TRUE(returnedWhileOpen);
  ASSERT_EQ(List().GetItemCount(), 1);
  EXPECT_EQ(Cell(0, 12), "7");
}

// Gateways keep sending while the operator stops, starts and finally closes:
// every radio thread that reports waits for the window thread, and the window
// thread waits for the radio threads in Stop. Neither may wait for the other
// at the same time (a hang here fails the test by its deadline).
TEST_F(MainWindowTest, StopStartAndQuitWhileUplinksArriveNeverHang) {
  Open();
  window->OnStart();
  ASSERT_TRUE(app.IsStarted());
  std::atomic<bool> stop{false};
  std::thread radio([&] {
    const quorvex::test::Key key{};
    // Zero keys and an address the server does not know, so each uplink yields only a debug
    // record.
    quorvex::test::DeviceSim stranger(0x01020304, key, key);  // unknown: a debug record per uplink
    uint64_t eui = 0xAA555A0000000100ull;
    uint16_t fcnt = 0;
    while (!stop.load()) {
      // A new gateway each round: a gateway-list rebuild besides the records.
      quorvex::test::GatewaySim gateway(port, ++eui);
      gateway.SendPullData();
      // Up to 20 uplinks per round with a rising frame counter, cut short as soon as stop is set.
      for (int i = 0; i < 20 && !stop.load(); ++i) gateway.SendRxpk({}, stranger.Uplink(++fcnt, false, 1, {1}));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 0; round < 3; ++round) {
    Pump(150);
    const auto before = std::chrono::steady_clock::now();
    window->OnStop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "Stop waited on the window";
    EXPECT_FALSE(app.IsStarted());
    // Stop's wait ended because the thread ended, not because it gave up on
    // a thread stuck waiting for this window.
    EXPECT_FALSE(app.m_LoRaUdpServer.HasReceiveThread());
    Pump(20);
    window->OnStart();
    ASSERT_TRUE(app.IsStarted());
  }
  Pump(150);
  EXPECT_GT(List().GetItemCount(), 0) << "records were shown meanwhile";
  EXPECT_GT(window->LoRaPage()->GatewayList()->GetItemCount(), 0);
  // Sent from its own thread so this thread stays free to pump the events that answer it.
  std::thread quit([&] { bridge.SendWindowMessage(UM_QUIT); });
  EXPECT_TRUE(PumpUntil([&] { return !window->isVisible(); }, 10000));
  quit.join();
  // The radio thread is stopped only after the window has closed, so uplinks keep arriving through
  // the quit.
  stop = true;
  radio.join();
}

}  // namespace
}  // namespace quorvex::ui::test
