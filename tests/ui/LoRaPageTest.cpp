// The LoRaWAN 1.0.2 page as the operator uses it, in the real window over a
// real temporary database: rows clicked with the mouse, dialogs filled and
// saved, questions answered, and what the page did checked in the lists, the
// registries and the file.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QTest>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "WindowFixture.h"
#include "gateway/Gateway.h"
#include "persistence/DLink.h"
#include "persistence/DbChangeWatcher.h"
#include "persistence/DbFixture.h"
#include "support/RegistryPeek.h"
#include "ui/dialogs/ApplicationDlg.h"
#include "ui/dialogs/DeviceDlg.h"
#include "ui/dialogs/DownlinkDlg.h"
#include "ui/dialogs/GatewayDlg.h"
#include "ui/skin/SkinButton.h"

namespace quorvex::ui::test {
namespace {

using quorvex::test::RawDb;

// Fixture that seeds two applications, their devices and their downlinks through the in-memory
// registries, then lets each test open the real window on the LoRa page and drive it with mouse
// clicks, injected dialog answers and direct file writes.
class LoRaPageTest : public WindowFixture {
 protected:
  // The seed runs before the window opens, so the page reads it at start: appA is class 0 with EUI
  // ending 0x0A and three devices ending 1, 2 and 3; appB is class 1 with EUI ending 0x0B and one
  // device ending 9.
  void SetUp() override {
    WindowFixture::SetUp();
    appA = AddApplication(0x0A, 0);
    appB = AddApplication(0x0B, 1);
    for (uint8_t i = 1; i <= 3; ++i) devicesOfA.push_back(AddDevice(appA, i));
    devicesOfB.push_back(AddDevice(appB, 9));
    // Four downlinks in all: two on A's first device, one on its second and one on B's device; the
    // tests count on the two for devicesOfA[0] and the one for devicesOfA[1].
    for (int32_t device : {devicesOfA[0], devicesOfA[0], devicesOfA[1], devicesOfB[0]}) AddDownlink(device);
  }
  // Opens the window on the LoRa page (the registries as at start).
  void OpenPage() {
    Open();
    window->ShowPage(CQuorvexDlg::kLoRaId);
    // A second connection to the same database file, opened after the window, used to check what
    // reached the file and to write rows the way another program would.
    rawDb = std::make_unique<RawDb>(dir.File(CDbManager::kFileName));
  }

  // Returns the key the registry gave the new record; the raw pointer is taken before the move
  // because the unique_ptr is empty afterwards, and the key is read through it once the insert has
  // run.
  int32_t AddApplication(uint8_t euiLast, int32_t deviceClass) {
    auto record = std::make_unique<CApplication>();
    record->CLASS = deviceClass;
    // Only the last EUI byte is set, so the applications differ only there and show as "00 00 00
    // 00 00 00 00 0A" and "... 0B".
    record->APPEUI[7] = euiLast;
    CApplication* kept = record.get();
    EXPECT_EQ(app.m_LoRaAppList.InsertApplication(std::move(record)), DbStatus::Code::kOk);
    return kept->PKEY;
  }
  // Every derived field is keyed on euiLast so a test can recognise the device by its details: the
  // device ending 2 gets address 0x26000002, an AppKey shown as "02 00 ... 00" and the memo
  // "device 2".
  int32_t AddDevice(int32_t apKey, uint8_t euiLast) {
    auto record = std::make_unique<CDevice>();
    record->APKEY = apKey;
    record->DEVEUI[7] = euiLast;
    record->DEVADDR = 0x26000000u + euiLast;
    record->APPKEY[0] = euiLast;
    snprintf(record->MEMO, sizeof record->MEMO, "device %d", euiLast);
    CDevice* kept = record.get();
    EXPECT_EQ(app.m_LoRaDevMgr.InsertDevice(std::move(record)), DbStatus::Code::kOk);
    return kept->PKEY;
  }
  void AddDownlink(int32_t device) {
    auto record = std::make_unique<CDLink>();
    record->DEVPKEY = device;
    // Port 3 is what the downlink row shows first, as " 3".
    record->PORT = 3;
    EXPECT_EQ(app.m_LoRaDlinkList.InsertDownlink(std::move(record), false), DbStatus::Code::kOk);
  }

  // Valid only after OpenPage has opened the window.
  CLoRaView& LoRa() { return *window->LoRaPage(); }
  // Clicks the centre of the row's first cell in the viewport; with twice the double click follows
  // a single click at the same point, so the row is already current when the double-click handler
  // runs.
  static void Click(CCustomListCtrl* list, int row, bool twice = false) {
    const QPoint at = list->visualRect(list->Model().index(row, 0)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    if (twice) QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
  }
  // Reads the row's texts from the model rather than from what is painted.
  static std::vector<std::string> Texts(CCustomListCtrl* list, int row) {
    std::vector<std::string> out;
    for (const QString& t : list->Model().Row(row).texts) out.push_back(t.toStdString());
    return out;
  }
  // The argument is a table name, optionally followed by a WHERE clause; the count comes back as
  // text, hence comparisons with "3" and not 3.
  std::string Count(const std::string& sql) { return rawDb->Scalar("SELECT COUNT(*) FROM " + sql); }
  // The row of application `key` in the list (-1 when none).
  static int RowOf(CCustomListCtrl* list, int32_t key) {
    // Matches the key against each row's data, so it finds rows in any list whose rows carry a
    // record key, the device list included, whatever order the list sorts them in.
    for (int r = 0; r < list->GetItemCount(); ++r)
      if (list->Model().Row(r).data == key) return r;
    return -1;
  }
  // Not the negation of DeviceButtonsDisabled: with some buttons on and some off, both return
  // false.
  bool DeviceButtonsEnabled() {
    const auto& buttons = LoRa().DeviceButtons();
    return std::all_of(buttons.begin(), buttons.end(), [](CSkinButton* b) { return b->isEnabled(); });
  }
  bool DeviceButtonsDisabled() {
    const auto& buttons = LoRa().DeviceButtons();
    return std::none_of(buttons.begin(), buttons.end(), [](CSkinButton* b) { return b->isEnabled(); });
  }
  // The dialog the page opens is filled by `fill` and saved; returns whether it closed with OK.
  template <typename Dialog, typename Fill>
  void AnswerDialogs(Fill fill) {
    // Replaces the page's dialog runner, so no modal loop is entered; mutable lets a fill keep
    // state from one dialog to the next, as the numbering gateway fill does.
    LoRa().SetDialogRunner([this, fill](CEditDialog& dialog) mutable {
      auto* typed = dynamic_cast<Dialog*>(&dialog);
      EXPECT_NE(typed, nullptr);
      // A dialog of the wrong type fails the test, is not filled or counted, and is reported to
      // the page as not accepted.
      if (typed == nullptr) return false;
      ++dialogsOpened;
      fill(*typed);
      QTest::mouseClick(dialog.SaveButton(), Qt::LeftButton);
      // The result is read after Save is clicked: if the dialog refuses what was filled in, it is
      // not Accepted and the page is told so.
      return dialog.result() == QDialog::Accepted;
    });
  }

  // Null until OpenPage runs.
  std::unique_ptr<RawDb> rawDb;
  int32_t appA = 0, appB = 0;
  std::vector<int32_t> devicesOfA, devicesOfB;
  // Counts the dialogs of the expected type that the runner filled.
  int dialogsOpened = 0;
};

// The device title carries the device count, "Device 3" for appA, and the device buttons stay off
// until a device row is current.
TEST_F(LoRaPageTest, ChoosingAnApplicationShowsItsDevicesOnceAndShowingADeviceFillsItsDetails) {
  OpenPage();
  ASSERT_EQ(LoRa().ApplicationList()->GetItemCount(), 2);
  EXPECT_EQ(Texts(LoRa().ApplicationList(), 0), (std::vector<std::string>{"   OTAA", "A", "00 00 00 00 00 00 00 0A"}));
  EXPECT_EQ(LoRa().DeviceTitle(), "Device");
  EXPECT_TRUE(DeviceButtonsDisabled());

  Click(LoRa().ApplicationList(), RowOf(LoRa().ApplicationList(), appA));
  EXPECT_EQ(LoRa().DeviceList()->GetItemCount(), 3);
  EXPECT_EQ(LoRa().DeviceTitle(), "Device 3");
  EXPECT_EQ(Texts(LoRa().DeviceList(), 0), (std::vector<std::string>{"  00 00 00 00 00 00 00 01", ""}));
  EXPECT_TRUE(DeviceButtonsDisabled());

  // Clicking the application already shown does not read its devices again.
  AddDevice(appA, 4);
  // The device added to the registry after the list was shown does not appear, because clicking
  // the application already shown reads nothing again.
  Click(LoRa().ApplicationList(), RowOf(LoRa().ApplicationList(), appA));
  EXPECT_EQ(LoRa().DeviceList()->GetItemCount(), 3);

  // Row 1 is the device whose EUI ends in 2, as its address 0x26000002 shows.
  Click(LoRa().DeviceList(), 1);
  EXPECT_EQ(LoRa().AddressField()->text(), QString::number(0x26000002));
  EXPECT_EQ(LoRa().AppKeyField()->text(), "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(LoRa().MemoField()->text(), "device 2");
  EXPECT_FALSE(LoRa().MemoField()->isEnabled());  // the fields only show
  EXPECT_TRUE(DeviceButtonsEnabled());
  ASSERT_EQ(LoRa().DownlinkList()->GetItemCount(), 1);
  // The only downlink of that device, the one with port 3 from SetUp.
  EXPECT_EQ(Texts(LoRa().DownlinkList(), 0), (std::vector<std::string>{" 3", "UCF", "RX 1", "", "", ""}));

  // Another application: its devices, and the device buttons off again.
  Click(LoRa().ApplicationList(), RowOf(LoRa().ApplicationList(), appB));
  EXPECT_EQ(LoRa().DeviceList()->GetItemCount(), 1);
  EXPECT_TRUE(DeviceButtonsDisabled());
}

TEST_F(LoRaPageTest, DoubleClicksEditWhatTheyClickedWithTheDevicesAlreadyShown) {
  OpenPage();
  int devicesWhenOpened = -1;
  // The runner returns false, so the application dialog saves nothing; it records how many devices
  // were listed when the dialog opened.
  LoRa().SetDialogRunner([&](CEditDialog& dialog) {
    devicesWhenOpened = LoRa().DeviceList()->GetItemCount();
    EXPECT_NE(dynamic_cast<CAppDlg*>(&dialog), nullptr);
    return false;
  });
  Click(LoRa().ApplicationList(), RowOf(LoRa().ApplicationList(), appA), true);
  // Three devices means the single click inside the double click had already shown appA's devices
  // before its dialog opened.
  EXPECT_EQ(devicesWhenOpened, 3);

  // A device: shown, then its dialog, which changes the memo.
  AnswerDialogs<CDevDlg>([](CDevDlg& dlg) { dlg.Memo()->setText("pump house"); });
  // A double click on device row 0 of appA, which is devicesOfA[0]; the new memo must reach both
  // the detail field and the file.
  Click(LoRa().DeviceList(), 0, true);
  EXPECT_EQ(dialogsOpened, 1);
  EXPECT_EQ(LoRa().MemoField()->text(), "pump house");
  EXPECT_EQ(rawDb->Scalar("SELECT MEMO FROM DEVTBL WHERE PKEY=" + std::to_string(devicesOfA[0])), "pump house");

  // A gateway: its dialog switches it off; the row and the file follow.
  auto gateway = std::make_unique<CGateway>();
  gateway->ACTIVE = 1;
  snprintf(gateway->ID, sizeof gateway->ID, "AA555A0000000001");
  ASSERT_EQ(app.m_LoRaGateMgr.InsertGateway(std::move(gateway)), DbStatus::Code::kOk);
  // The gateway is inserted after the page opened, so its list is rebuilt explicitly to show it.
  LoRa().RebuildGatewayList();
  // Index 1 of the Active combo gives ACTIVE 0, shown as "  OFF" in the row's first column.
  AnswerDialogs<CGateDlg>([](CGateDlg& dlg) { dlg.Active()->setCurrentIndex(1); });
  Click(LoRa().GatewayList(), 0, true);
  EXPECT_EQ(Texts(LoRa().GatewayList(), 0)[0], "  OFF");
  EXPECT_EQ(rawDb->Scalar("SELECT ACTIVE FROM GATETBL"), "0");
}

TEST_F(LoRaPageTest, AddedAndEditedRecordsAreStoredAndShown) {
  OpenPage();
  AnswerDialogs<CAppDlg>([](CAppDlg& dlg) {
    dlg.AppEui()->setText("70 B3 D5 7E D0 00 00 0C");
    dlg.Url()->setText("http://app.example");
  });
  // The new application sorts after the two seeded ones, so it lands in row 2.
  LoRa().AddApplication();
  ASSERT_EQ(LoRa().ApplicationList()->GetItemCount(), 3);
  EXPECT_EQ(Texts(LoRa().ApplicationList(), 2)[2], "70 B3 D5 7E D0 00 00 0C");
  EXPECT_EQ(Count("APPTBL"), "3");

  // Edit: the radio side's copy carries the new URL at once.
  Click(LoRa().ApplicationList(), 2);
  AnswerDialogs<CAppDlg>([](CAppDlg& dlg) { dlg.Url()->setText("http://moved.example"); });
  // EditApplication acts on the current row, which the click just made the new application; the
  // check reads the registry's copy by the key stored in row 2.
  LoRa().EditApplication();
  CApplication copy;
  ASSERT_TRUE(app.m_LoRaAppList.CopyApplication(static_cast<int32_t>(LoRa().ApplicationList()->Model().Row(2).data), copy));
  EXPECT_STREQ(copy.APPURL, "http://moved.example");

  // A device of it, offered the next free address.
  AnswerDialogs<CDevDlg>([](CDevDlg& dlg) {
    dlg.DevEui()->setText("00 11 22 33 44 55 66 77");
    dlg.NetworkId()->setText("1");
    dlg.AppKey()->setText("2B 7E 15 16 28 AE D2 A6 AB F7 15 88 09 CF 4F 3C");
  });
  // The device goes to the current application, the one just added, which had none before, so the
  // list and title show one device and no device is current.
  LoRa().AddDevice();
  ASSERT_EQ(LoRa().DeviceList()->GetItemCount(), 1);
  EXPECT_EQ(LoRa().DeviceTitle(), "Device 1");
  EXPECT_EQ(Count("DEVTBL WHERE hex(DEVEUI)='0011223344556677'"), "1");
  EXPECT_TRUE(DeviceButtonsDisabled());

  // A downlink for it; the fifth row narrows the Time column.
  Click(LoRa().DeviceList(), 0);
  AnswerDialogs<CDlinkDlg>([](CDlinkDlg& dlg) { dlg.AppData()->setText("CA FE"); });
  for (int i = 0; i < 5; ++i) {
    LoRa().AddDownlink();
    // The loop counter starts at 0, so i >= 4 is the fifth downlink added; from then on column 5
    // is 90 wide instead of 105.
    EXPECT_EQ(LoRa().DownlinkList()->columnWidth(5), i >= 4 ? 90 : 105) << "row " << i;
  }
  EXPECT_EQ(Texts(LoRa().DownlinkList(), 0)[4], "CA FE");
  EXPECT_EQ(Count("DLINKTBL WHERE APP='CA FE'"), "5");

  // Gateways: the ninth row narrows the IP column.
  AnswerDialogs<CGateDlg>([n = 0](CGateDlg& dlg) mutable {
    dlg.Id()->setText(QStringLiteral("AA555A00000000%1").arg(++n, 2, 10, QChar('0')));
  });
  for (int i = 0; i < 9; ++i) {
    LoRa().AddGateway();
    // As with downlinks, i >= 8 is the ninth gateway; column 2 goes from 103 to 85.
    EXPECT_EQ(LoRa().GatewayList()->columnWidth(2), i >= 8 ? 85 : 103) << "row " << i;
  }
  EXPECT_EQ(Count("GATETBL"), "9");
}

TEST_F(LoRaPageTest, AfterAddingADeviceNoEarlierDeviceIsCurrent) {
  OpenPage();
  Click(LoRa().ApplicationList(), RowOf(LoRa().ApplicationList(), appA));
  Click(LoRa().DeviceList(), 0);
  AnswerDialogs<CDevDlg>([](CDevDlg& dlg) {
    dlg.DevEui()->setText("00 11 22 33 44 55 66 77");
    dlg.NetworkId()->setText("1");
    dlg.AppKey()->setText("2B 7E 15 16 28 AE D2 A6 AB F7 15 88 09 CF 4F 3C");
  });
  // The device added goes to appA, which had three, so the list now shows four.
  LoRa().AddDevice();
  ASSERT_EQ(LoRa().DeviceList()->GetItemCount(), 4);
  EXPECT_TRUE(LoRa().DeviceList()->SelectedRows().empty()) << "the earlier device is still highlighted";
  EXPECT_EQ(LoRa().MemoField()->text(), "");
  EXPECT_EQ(LoRa().DownlinkList()->GetItemCount(), 0);
  // With no device current, Delete asks nothing and Edit opens no dialog: no message, the only
  // dialog counted is the one for the add, and devicesOfA[0] is still in the file.
  LoRa().DeleteDevice();
  LoRa().EditDevice();
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(dialogsOpened, 1);
  EXPECT_EQ(Count("DEVTBL WHERE PKEY=" + std::to_string(devicesOfA[0])), "1");
}

TEST_F(LoRaPageTest, WhatAnotherProgramCommitsAppearsWithTheSelectionKept) {
  auto gateway = std::make_unique<CGateway>();
  snprintf(gateway->ID, sizeof gateway->ID, "AA555A0000000005");
  // Inserted before the page opens, so the gateway list shows it from the start and row 0 can be
  // made current.
  ASSERT_EQ(app.m_LoRaGateMgr.InsertGateway(std::move(gateway)), DbStatus::Code::kOk);
  OpenPage();
  Click(LoRa().ApplicationList(), RowOf(LoRa().ApplicationList(), appA));
  Click(LoRa().DeviceList(), RowOf(LoRa().DeviceList(), devicesOfA[0]));
  Click(LoRa().GatewayList(), 0);
  // devicesOfA[0] is current, with its two seeded downlinks.
  ASSERT_EQ(LoRa().DownlinkList()->GetItemCount(), 2);

  // While a modal dialog is open the lists stay as the operator saw them.
  QDialog modal(window.get());
  modal.setModal(true);
  modal.show();
  // Each new row sorts before the current one of its list.
  const std::string a = std::to_string(appA), d = std::to_string(devicesOfA[0]);
  // The new application EUI ending 01 sorts before 0A, the new device EUI of zeros before the one
  // ending 01, and gateway ID ending 01 before ending 05, so every current row moves down one and
  // the checks below show the selection follows the key, not the row number.
  ASSERT_EQ(rawDb->Exec("INSERT INTO APPTBL (APPEUI, ACTIVATION, CLASS) VALUES (x'0000000000000001', 0, 0);"
                        "INSERT INTO DEVTBL (APKEY, DEVEUI, MEMO) VALUES (" + a + ", x'0000000000000000', 'new');"
                        "UPDATE DEVTBL SET MEMO='pump house' WHERE PKEY=" + d + ";"
                        "INSERT INTO DLINKTBL (DEVPKEY, PORT, CONFIRMED, CHANNEL, TXDONE) VALUES (" + d + ", 9, 0, 0, 0);"
                        "INSERT INTO GATETBL (ACTIVE, ID, IP) VALUES (1, 'AA555A0000000001', '')"),
            SQLITE_OK);
  // Two poll periods plus a margin, long enough for the watcher to notice the commit, yet nothing
  // may change while the modal dialog is up.
  Pump(2 * CDbChangeWatcher::kPollMs + 200);
  EXPECT_EQ(LoRa().ApplicationList()->GetItemCount(), 2);
  modal.reject();

  // Once the modal dialog closes, the refresh must arrive within five seconds.
  ASSERT_TRUE(PumpUntil([&] { return LoRa().ApplicationList()->GetItemCount() == 3; }, 5000));
  EXPECT_EQ(LoRa().DeviceList()->GetItemCount(), 4);
  EXPECT_EQ(LoRa().DownlinkList()->GetItemCount(), 3);
  // The memo updated by the other program shows in the detail field of the device still current.
  EXPECT_EQ(LoRa().MemoField()->text(), "pump house");
  EXPECT_EQ(LoRa().GatewayList()->GetItemCount(), 2);
  auto currentKey = [](CCustomListCtrl* list) {
    // Returns -1 when the list has no current row, else the record key of that row.
    return list->m_nCurSel < 0 ? -1 : list->Model().Row(list->m_nCurSel).data;
  };
  EXPECT_EQ(currentKey(LoRa().ApplicationList()), appA);
  EXPECT_EQ(currentKey(LoRa().DeviceList()), devicesOfA[0]);
  // Only the current row is highlighted after the refresh.
  EXPECT_EQ(LoRa().DeviceList()->SelectedRows(), std::vector<int>{LoRa().DeviceList()->m_nCurSel});
  EXPECT_EQ(Texts(LoRa().GatewayList(), LoRa().GatewayList()->m_nCurSel)[1], "AA555A0000000005");
  // The radio side has the new application too.
  EXPECT_EQ(Records(app.m_LoRaAppList).size(), 3u);

  // Commands act on the rows the operator sees: the application shown is
  // still shown (a click reads nothing again), Delete takes the current device.
  AddDevice(appA, 7);
  Click(LoRa().ApplicationList(), RowOf(LoRa().ApplicationList(), appA));
  EXPECT_EQ(LoRa().DeviceList()->GetItemCount(), 4);
  Click(LoRa().DeviceList(), RowOf(LoRa().DeviceList(), devicesOfA[0]));
  LoRa().DeleteDevice();
  // Delete removed devicesOfA[0], the device the operator clicked, and left the one inserted by
  // the other program.
  EXPECT_EQ(Count("DEVTBL WHERE PKEY=" + d), "0");
  EXPECT_EQ(Count("DEVTBL WHERE MEMO='new'"), "1");
}

TEST_F(LoRaPageTest, AGatewaysNewAddressReachesItsRow) {
  auto gateway = std::make_unique<CGateway>();
  snprintf(gateway->ID, sizeof gateway->ID, "AA555A0000000001");
  ASSERT_EQ(app.m_LoRaGateMgr.InsertGateway(std::move(gateway)), DbStatus::Code::kOk);
  OpenPage();
  Click(LoRa().GatewayList(), 0);
  {
    // As the receive thread records a gateway heard from a new address.
    RecursiveLock lock(app.m_LoRaGateMgr.Mutex());
    // The address is written straight into the registry's record under its lock; the file is not
    // touched, so the row must pick the change up from the registry, within five seconds.
    snprintf(Records(app.m_LoRaGateMgr).front()->IP, sizeof Records(app.m_LoRaGateMgr).front()->IP, "10.0.0.9");
  }
  ASSERT_TRUE(PumpUntil([&] { return Texts(LoRa().GatewayList(), 0)[2].find("10.0.0.9") != std::string::npos; }, 5000));
  // The only gateway stays current after its row is redrawn.
  EXPECT_EQ(LoRa().GatewayList()->m_nCurSel, 0);
}

TEST_F(LoRaPageTest, DeletionsAskFirstAndTakeTheirCascadeWithThem) {
  OpenPage();
  Click(LoRa().ApplicationList(), RowOf(LoRa().ApplicationList(), appA));
  Click(LoRa().DeviceList(), 0);

  // No changes nothing.
  answerYes = false;
  // With the answer No, the question is asked once and nothing leaves the file.
  LoRa().DeleteApplication();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Delete the selected item ?");
  EXPECT_EQ(Count("APPTBL"), "2");
  answerYes = true;

  // A downlink, then a device with its remaining downlink.
  Click(LoRa().DownlinkList(), 0);
  // The first downlink of devicesOfA[0] goes; one of its two remains.
  LoRa().DeleteDownlink();
  EXPECT_EQ(LoRa().DownlinkList()->GetItemCount(), 1);
  EXPECT_EQ(Count("DLINKTBL WHERE DEVPKEY=" + std::to_string(devicesOfA[0])), "1");
  // The current device is still devicesOfA[0]; its remaining downlink goes with it, the list drops
  // to two and no device is current afterwards.
  LoRa().DeleteDevice();
  EXPECT_EQ(LoRa().DeviceList()->GetItemCount(), 2);
  EXPECT_EQ(LoRa().DeviceTitle(), "Device 2");
  EXPECT_EQ(LoRa().DownlinkList()->GetItemCount(), 0);
  EXPECT_TRUE(DeviceButtonsDisabled());
  EXPECT_EQ(Count("DEVTBL WHERE PKEY=" + std::to_string(devicesOfA[0])), "0");
  EXPECT_EQ(Count("DLINKTBL WHERE DEVPKEY=" + std::to_string(devicesOfA[0])), "0");

  // The application: its devices and their downlinks go; B's stay.
  Click(LoRa().ApplicationList(), RowOf(LoRa().ApplicationList(), appA));
  // Deleting appA takes its remaining devices and their downlinks, such as the one of
  // devicesOfA[1], while B's single device and single downlink stay.
  LoRa().DeleteApplication();
  EXPECT_EQ(LoRa().ApplicationList()->GetItemCount(), 1);
  EXPECT_EQ(LoRa().DeviceList()->GetItemCount(), 0);
  EXPECT_EQ(Count("APPTBL"), "1");
  EXPECT_EQ(Count("DEVTBL WHERE APKEY=" + std::to_string(appA)), "0");
  EXPECT_EQ(Count("DLINKTBL WHERE DEVPKEY=" + std::to_string(devicesOfA[1])), "0");
  EXPECT_EQ(Count("DEVTBL"), "1");
  EXPECT_EQ(Count("DLINKTBL"), "1");
  // The application that moved up into the deleted row shows its devices.
  Click(LoRa().ApplicationList(), 0);
  EXPECT_EQ(LoRa().DeviceList()->GetItemCount(), 1);
  // The refused question, then one each for the downlink, the device and the application.
  EXPECT_EQ(messages.size(), 4u);  // one question per deletion, no refusal
}

TEST_F(LoRaPageTest, ARefusedDeletionLeavesTheListButTellsTheOperator) {
  auto gateway = std::make_unique<CGateway>();
  snprintf(gateway->ID, sizeof gateway->ID, "AA555A0000000001");
  ASSERT_EQ(app.m_LoRaGateMgr.InsertGateway(std::move(gateway)), DbStatus::Code::kOk);
  OpenPage();
  // Another program holds the file's write lock longer than the busy timeout allows.
  app.m_LoRaDbMgr.Close();
  Click(LoRa().GatewayList(), 0);
  LoRa().DeleteGateway();
  // The row leaves the list even though the file keeps the gateway; the second message, after the
  // question, tells the operator it will return.
  EXPECT_EQ(LoRa().GatewayList()->GetItemCount(), 0);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[1].find("it will be back at the next start"), std::string::npos) << messages[1];
  EXPECT_EQ(Count("GATETBL"), "1");
}

TEST_F(LoRaPageTest, TheAdrCountTakesTwoToTenAndAutoRegIsSavedAtOnce) {
  OpenPage();
  struct Case {
    const char* typed;
    bool accepted;
  };
  // 1 and 11 lie just outside the range, x is not a number, and 2 and 10 are the bounds, both
  // accepted.
  const Case cases[] = {{"1", false}, {"11", false}, {"x", false}, {"2", true}, {"10", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    messages.clear();
    // Taken per case, so after "2" is accepted the next cases compare against 2.
    const int32_t before = app.m_Settings.m_nAdrRxCount;
    LoRa().AdrCountEdit()->setFocus();
    // Selecting all first makes the typed text replace what the field held.
    LoRa().AdrCountEdit()->selectAll();
    QTest::keyClicks(LoRa().AdrCountEdit(), c.typed);
    // Typing is expected to enable the save button before it is clicked.
    ASSERT_TRUE(LoRa().AdrSaveButton()->isEnabled());
    QTest::mouseClick(LoRa().AdrSaveButton(), Qt::LeftButton);
    if (c.accepted) {
      EXPECT_TRUE(messages.empty());
      EXPECT_EQ(app.m_Settings.m_nAdrRxCount, atoi(c.typed));
      // After a save the button goes off again, and the value is read back from the settings file
      // as well as from memory.
      EXPECT_FALSE(LoRa().AdrSaveButton()->isEnabled());
      CSettingsBlock saved;
      ASSERT_TRUE(saved.LoadSettings(app.DataPath(kSettingsFileName)));
      EXPECT_EQ(saved.m_nAdrRxCount, atoi(c.typed));
    } else {
      EXPECT_EQ(messages, std::vector<std::string>{"ADR Count Range : 2 ~ 10"});
      EXPECT_EQ(app.m_Settings.m_nAdrRxCount, before);
      // A refused value leaves the setting as it was and the button on, so the operator can
      // correct it.
      EXPECT_TRUE(LoRa().AdrSaveButton()->isEnabled());
    }
  }

  ASSERT_TRUE(LoRa().AutoRegBox()->isChecked());
  // One click on the checked box stores the change in memory and in the file with no save button.
  QTest::mouseClick(LoRa().AutoRegBox(), Qt::LeftButton);
  EXPECT_EQ(app.m_Settings.m_bAutoReg, 0);
  CSettingsBlock saved;
  ASSERT_TRUE(saved.LoadSettings(app.DataPath(kSettingsFileName)));
  EXPECT_EQ(saved.m_bAutoReg, 0);
}

TEST_F(LoRaPageTest, LoadPagesInAHundredStoredRecordsAtATimeWithoutDebugRecords) {
  const int32_t device = devicesOfA[2];
  // 250 uplink and 250 debug records for the third device of appA; the first three uplinks carry
  // the app data "SHORT", the rest "0102".
  for (int i = 0; i < 250; ++i) {
    for (uint32_t type : {static_cast<uint32_t>(CLog::Uplink), static_cast<uint32_t>(CLog::Debug)}) {
      CLog record = MakeRecord(type, i, i < 3 ? "SHORT" : "0102");
      record.DEVPKEY = static_cast<uint32_t>(device);
      ASSERT_EQ(app.m_LoRaLogMgr.InsertLog(record), DbStatus::Code::kOk);
    }
  }
  OpenPage();
  Click(LoRa().ApplicationList(), RowOf(LoRa().ApplicationList(), appA));
  // Row 2 is devicesOfA[2], the device the records belong to.
  Click(LoRa().DeviceList(), 2);
  // Each load adds up to a hundred uplinks: 100, 200, then the last 50, and a fourth load adds
  // nothing.
  for (int expected : {100, 200, 250, 250}) {
    LoRa().LoadLog();
    EXPECT_EQ(LoRa().LogList()->GetItemCount(), expected);
  }
  for (int r = 0; r < 250; ++r) ASSERT_NE(Texts(LoRa().LogList(), r)[0], " DEBUG") << r;
  // Column 11 of row 0 holds 249, the last record inserted.
  EXPECT_EQ(Texts(LoRa().LogList(), 0)[11], "249");  // newest first

  // Save: nothing selected is refused; the selected rows go to the file.
  LoRa().SaveLog();
  EXPECT_EQ(messages.back(), "Please select a log item to save !");
  const std::string path = dir.File("saved.txt");
  LoRa().SetSavePathAsker([&] { return QString::fromStdString(path); });
  // Row 249 is the oldest record, inserted first with the app data "SHORT".
  LoRa().LogList()->selectRow(249);
  LoRa().SaveLog();
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const std::string text = file.readAll().toStdString();
  // Type padded to 15, Time to 20, APP ("SHORT", at most 20 characters) to 25.
  EXPECT_NE(text.find("   UP-LINK        10 12:00:00 001     SHORT                    0306"), std::string::npos)
      << text;

  LoRa().ClearLog();
  EXPECT_EQ(LoRa().LogList()->GetItemCount(), 0);
  // Clearing also leaves the log list with no current row.
  EXPECT_EQ(LoRa().LogList()->m_nCurSel, -1);
}

}  // namespace
}  // namespace quorvex::ui::test
