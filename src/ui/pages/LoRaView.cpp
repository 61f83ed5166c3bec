/*
 * Builds and runs the LoRa page: five lists (applications, gateways, devices, downlinks, packet
 * log), their buttons and display-only device fields, all reading and writing the registries held
 * in m_Src. Choosing an application lists its devices; showing a device fills the fields, enables
 * the device buttons and lists its downlinks; the log is read page by page on demand. Changes made
 * outside the window come in through the database watcher, are queued to this thread and
 * re-applied with the current rows kept by primary key, but never while a modal dialog is open.
 * The gateway list is also polled by a timer and rebuilt only when its rows differ. m_nAppRow
 * records which application's devices are listed, and the enabled state of the device buttons is
 * what marks a device as shown.
 */
#include "ui/pages/LoRaView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <memory>

#include "gateway/GateManager.h"
#include "persistence/AppList.h"
#include "persistence/DLinkList.h"
#include "persistence/DbChangeWatcher.h"
#include "persistence/DbManager.h"
#include "persistence/DeviceManager.h"
#include "persistence/LogManager.h"
#include "platform/Settings.h"
#include "records/FormRules.h"
#include "records/RecordDeletion.h"
#include "records/RecordRows.h"
#include "records/RecordStore.h"
#include "ui/dialogs/ApplicationDlg.h"
#include "ui/dialogs/DeviceDlg.h"
#include "ui/dialogs/DownlinkDlg.h"
#include "ui/dialogs/GatewayDlg.h"
#include "ui/pages/PageRows.h"
#include "ui/skin/MessageBox.h"
#include "ui/skin/SkinColors.h"
#include "ui/skin/SkinFonts.h"

namespace quorvex::ui {

namespace {

// Records are drawn in grey 80; stored log rows in grey 150.
constexpr int kRecordColour = 3;

// From the ninth gateway row / the fifth downlink row on, the last column
// narrows to make room for the scroll bar.
constexpr int kNarrowIpFromRow = 8;
constexpr int kNarrowTimeFromRow = 4;

// OnListNotified dispatches on these ids; notifications from the downlink and log lists reach its
// default case and do nothing.
enum ListIds : int { kAppListId = 1003, kDeviceListId = 1004, kGatewayListId = 1008, kLogListId = 1011,
                     kDownlinkListId = 1025 };

// One list column: header caption, cell alignment and width in pixels, inserted in array order.
struct Column {
  const char* caption;
  Qt::Alignment align;
  int width;
};

// Colours of one list: header background, odd-row background and selected-row background.
struct ListLook {
  QColor header;
  QColor odd;
  QColor current;
};
const ListLook kBlueLook{QColor(240, 240, 255), QColor(255, 245, 255), QColor(200, 200, 255)};
const ListLook kGreyLook{QColor(230, 230, 230), QColor(240, 240, 240), QColor(200, 200, 200)};

template <size_t N>
CCustomListCtrl* MakeList(QWidget* parent, int id, const ListLook& look, const Column (&columns)[N]) {
  auto* list = new CCustomListCtrl(id, parent);
  list->m_crOddRow = look.odd;
  list->m_crSelBack = look.current;
  list->Header()->m_crBack = look.header;
  list->Header()->m_pFont = &CFontSet::Regular(11);
  list->SetMultiSelect(true);
  for (const Column& c : columns) list->InsertColumn(QString::fromLatin1(c.caption), c.align, c.width);
  return list;
}

// The primary key goes into the row's data, which CurrentKey, MakeCurrentByData and RowWithData
// read later to find the record again.
ListRow RecordRow(const std::vector<std::string>& texts, int32_t pkey) {
  return MakeListRow(texts, kRecordColour, pkey);
}

QString Text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// CreateButtons must run before EnableDeviceButtons(false), which walks m_DeviceButtons filled
// there. The application and gateway lists are filled from the registries as they stand when the
// page is built.
CLoRaView::CLoRaView(LoRaPageSources sources, QWidget* parent) : CBaseDialog(parent), m_Src(std::move(sources)) {
  CreateLists();
  CreateButtons();
  CreateDeviceFields();
  m_AutoReg->setChecked(m_Src.settings.m_bAutoReg != 0);
  m_AdrCount->setText(QString::number(m_Src.settings.m_nAdrRxCount.Load()));
  m_AdrSave->setEnabled(false);
  EnableDeviceButtons(false);
  ShowApplications();
  RebuildGatewayList();

  // The gateway poll runs apart from the file watcher; RefreshGatewayRows rebuilds the list only
  // when the snapshot differs from what is shown.
  m_GatewayRefresh.setInterval(kGatewayRefreshMs);
  connect(&m_GatewayRefresh, &QTimer::timeout, this, &CLoRaView::RefreshGatewayRows);
  m_GatewayRefresh.start();
  // The retry fires once, kModalRetryMs after ShowOutsideChanges found a modal dialog open, and
  // calls it again.
  m_ModalRetry.setSingleShot(true);
  m_ModalRetry.setInterval(kModalRetryMs);
  connect(&m_ModalRetry, &QTimer::timeout, this, &CLoRaView::ShowOutsideChanges);
  // The watcher's thread hands each change to this thread.
  m_Watcher = std::make_unique<CDbChangeWatcher>(
      m_Src.db, [this] { QMetaObject::invokeMethod(this, "OnFileChanged", Qt::QueuedConnection); });
}

// The watcher is reset in the destructor body, so it goes before any other member is destroyed
// while its callback, which captures this, still points at a whole object.
CLoRaView::~CLoRaView() { m_Watcher.reset(); }

void CLoRaView::CreateLists() {
  static const Column appColumns[] = {{"Act", Qt::AlignHCenter, 60}, {"Class", Qt::AlignHCenter, 50},
                                      {"APP-EUI", Qt::AlignHCenter, 158}};
  static const Column gatewayColumns[] = {{"Active", Qt::AlignHCenter, 45}, {"ID", Qt::AlignHCenter, 120},
                                          {"IP", Qt::AlignHCenter, 103}};
  static const Column deviceColumns[] = {{"DEV-EUI", Qt::AlignHCenter, 150}, {"Join", Qt::AlignHCenter, 74}};
  static const Column downlinkColumns[] = {{"Port", Qt::AlignHCenter, 40}, {"CFM", Qt::AlignHCenter, 40},
                                           {"CH", Qt::AlignHCenter, 45},   {"MAC", Qt::AlignLeft, 100},
                                           {"APP", Qt::AlignLeft, 110},    {"Time", Qt::AlignLeft, 105}};
  static const Column logColumns[] = {{"Type", Qt::AlignLeft, 65},     {"Time", Qt::AlignHCenter, 110},
                                      {"APP", Qt::AlignLeft, 250},     {"MAC", Qt::AlignLeft, 120},
                                      {"IP", Qt::AlignHCenter, 90},    {"Port", Qt::AlignHCenter, 50},
                                      {"CFM", Qt::AlignHCenter, 50},   {"Freq", Qt::AlignHCenter, 70},
                                      {"Rssi", Qt::AlignHCenter, 60},  {"SNR", Qt::AlignHCenter, 60},
                                      {"SF", Qt::AlignHCenter, 45},    {"FCnt-UP", Qt::AlignHCenter, 45}};
  m_Apps = MakeList(this, kAppListId, kBlueLook, appColumns);
  m_Gateways = MakeList(this, kGatewayListId, kGreyLook, gatewayColumns);
  m_Devices = MakeList(this, kDeviceListId, kBlueLook, deviceColumns);
  m_Downlinks = MakeList(this, kDownlinkListId, kGreyLook, downlinkColumns);
  m_Log = MakeList(this, kLogListId, kBlueLook, logColumns);
  m_Log->m_bShowSelected = true;
  m_Apps->setGeometry(12, 44, 272, 343);
  m_Gateways->setGeometry(12, 453, 272, 180);
  m_Devices->setGeometry(326, 41, 228, 652);
  m_Downlinks->setGeometry(896, 138, 444, 130);
  m_Log->setGeometry(560, 315, 792, 380);
  // All five lists report clicks through Notified, and OnListNotified tells them apart by list id.
  for (CCustomListCtrl* list : {m_Apps, m_Gateways, m_Devices, m_Downlinks, m_Log})
    connect(list, &CCustomListCtrl::Notified, this, &CLoRaView::OnListNotified);
}

// A null command gives a button with no click handler. The button is returned so callers can keep
// it, as m_AdrSave and m_DeviceButtons do.
CSkinButton* CLoRaView::AddButton(const char* text, QRect rect, void (CLoRaView::*command)()) {
  auto* button = new CSkinButton(QString::fromLatin1(text), this);
  button->SetPainter([](QPainter& p, const DrawItem& item) {
    DrawTextButton(p, item, skin::kWhite, QColor(240, 240, 255), skin::kGrey80, 11);
  });
  button->setGeometry(rect);
  if (command != nullptr) connect(button, &QAbstractButton::clicked, this, command);
  return button;
}

void CLoRaView::CreateButtons() {
  // Dialog units of the layout scaled to pixels: 1.5 across, 1.625 down.
  AddButton("Add", {149, 16, 44, 23}, &CLoRaView::AddApplication);
  AddButton("Edit", {194, 16, 44, 23}, &CLoRaView::EditApplication);
  AddButton("Delete", {239, 16, 44, 23}, &CLoRaView::DeleteApplication);
  AddButton("Add", {413, 16, 44, 23}, &CLoRaView::AddDevice);
  AddButton("Edit", {458, 16, 44, 23}, &CLoRaView::EditDevice);
  AddButton("Delete", {503, 16, 44, 23}, &CLoRaView::DeleteDevice);
  AddButton("Add", {194, 427, 44, 23}, &CLoRaView::AddGateway);
  AddButton("Delete", {239, 427, 44, 23}, &CLoRaView::DeleteGateway);
  m_AutoReg = new QCheckBox(QStringLiteral("Auto Reg"), this);
  m_AutoReg->setGeometry(116, 429, 74, 20);
  SetTextColour(m_AutoReg, skin::kGrey100);
  // Each click writes the setting and saves it at once; clicked, unlike toggled, is not emitted by
  // the setChecked call in the constructor, so building the page saves nothing.
  connect(m_AutoReg, &QCheckBox::clicked, this, [this](bool on) {
    m_Src.settings.m_bAutoReg = on ? 1 : 0;
    m_Src.saveSettings();
  });
  m_AdrCount = new QLineEdit(this);
  m_AdrCount->setGeometry(174, 661, 63, 23);
  m_AdrSave = AddButton("Save", {240, 661, 44, 23}, &CLoRaView::SaveAdrCount);
  // textEdited is not emitted by setText, so only a user edit enables Save; SaveAdrCount disables
  // it again after a valid save.
  connect(m_AdrCount, &QLineEdit::textEdited, this, [this] { m_AdrSave->setEnabled(true); });

  // Order matters: DeviceShown reads the enabled state of the first entry, the downlink Add
  // button, as the flag that a device is shown.
  m_DeviceButtons = {AddButton("Add", {1206, 114, 44, 23}, &CLoRaView::AddDownlink),
                     AddButton("Delete", {1251, 114, 44, 23}, &CLoRaView::DeleteDownlink),
                     AddButton("Reload", {1296, 114, 44, 23}, &CLoRaView::ShowDevice),
                     AddButton("Load", {1220, 291, 44, 23}, &CLoRaView::LoadLog),
                     AddButton("Save", {1263, 291, 44, 23}, &CLoRaView::SaveLog),
                     // No Delete: stored records are deleted on the server page.
                     AddButton("Clear", {1308, 291, 44, 23}, &CLoRaView::ClearLog)};
}

void CLoRaView::CreateDeviceFields() {
  auto label = [this](const char* text, QRect rect) {
    auto* l = new QLabel(QString::fromLatin1(text), this);
    l->setGeometry(rect);
    SetTextColour(l, skin::kGrey100);
    return l;
  };
  // Display only: the fields show the device; its dialog changes it.
  auto field = [this](QRect rect) {
    auto* edit = new QLineEdit(this);
    edit->setGeometry(rect);
    edit->setEnabled(false);
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Disabled, QPalette::Text, skin::kGrey100);
    palette.setColor(QPalette::Disabled, QPalette::Base, skin::kWhite);
    edit->setPalette(palette);
    return edit;
  };
  label("Address (Dec) :", {572, 65, 150, 18});
  m_Address = field({572, 85, 141, 23});
  label("NetworkID (Dec) :", {732, 65, 150, 18});
  m_NetworkId = field({731, 85, 141, 23});
  label("Application Key (Hex 16 Byte) :", {573, 120, 300, 18});
  m_AppKey = field({572, 138, 300, 23});
  label("Application Session Key (Hex 16 Byte) :", {573, 172, 300, 18});
  m_AppSKey = field({572, 192, 300, 23});
  label("Netwrok Session Key (Hex 16 Byte) :", {573, 226, 300, 18});
  m_NetSKey = field({572, 245, 300, 23});
  label("Memo :", {896, 65, 150, 18});
  m_Memo = field({896, 85, 444, 23});
  m_Memo->setMaxLength(50);
  label("Downlink packet list :", {896, 120, 200, 18});
  label("LoRa Rx/Tx Packet Log", {560, 294, 250, 18});
}

// ------------------------------------------------------------------ lists

void CLoRaView::ShowApplications() {
  // Appends without clearing: the constructor calls it on an empty list and ShowApplicationsAgain
  // clears the list first.
  for (const CApplication& app : m_Src.apps.Applications())
    m_Apps->AppendRow(RecordRow(ApplicationRowTexts(app), app.PKEY));
}

// Both the full rebuild and the change check in RefreshGatewayRows use these rows, so they compare
// the same texts and keys.
std::vector<ListRow> CLoRaView::GatewayRows() {
  std::vector<ListRow> rows;
  for (const CGateway& gateway : m_Src.gateways.Snapshot())
    rows.push_back(RecordRow(GatewayRowTexts(gateway), gateway.PKEY));
  return rows;
}

// The current gateway is kept by primary key across the rebuild; painting is held off so the list
// is not redrawn row by row.
void CLoRaView::RebuildGatewayList() {
  int32_t current = -1;
  const bool hadCurrent = CurrentKey(m_Gateways, current);
  m_Gateways->setUpdatesEnabled(false);
  m_Gateways->DeleteAllItems();
  for (const ListRow& row : GatewayRows()) AppendGatewayRow(row);
  if (hadCurrent) m_Gateways->MakeCurrentByData(current);
  m_Gateways->setUpdatesEnabled(true);
}

// Rows are compared in order by count, key and texts; any difference, a reorder included, rebuilds
// the whole list. Example: three rows shown and a snapshot of three whose second row has a changed
// Active text gives same = false and a rebuild.
void CLoRaView::RefreshGatewayRows() {
  const std::vector<ListRow> rows = GatewayRows();
  bool same = static_cast<int>(rows.size()) == m_Gateways->GetItemCount();
  for (size_t i = 0; same && i < rows.size(); ++i) {
    const ListRow& shown = m_Gateways->Model().Row(static_cast<int>(i));
    same = shown.data == rows[i].data && shown.texts == rows[i].texts;
  }
  if (!same) RebuildGatewayList();
}

// Runs on this thread, invoked through the queue by the watcher's callback.
void CLoRaView::OnFileChanged() {
  (void)m_Src.apps.ReloadApplications();  // a table that cannot be read keeps its records
  (void)m_Src.gateways.ReloadGateways();
  ShowOutsideChanges();
}

// While a modal dialog is open the lists are left alone and the single-shot retry is restarted,
// over and over until no modal is open. The Edit commands take the row index before opening their
// dialog and write back to that index, so rebuilding under the dialog could move the row they
// write.
void CLoRaView::ShowOutsideChanges() {
  if (QApplication::activeModalWidget() != nullptr) {
    m_ModalRetry.start();
    return;
  }
  ShowApplicationsAgain();
  ShowDevicesAgain();
  RebuildGatewayList();
  update();
}

// The key of the application whose devices are listed, taken from m_nAppRow rather than the
// current selection; -1 when no application's devices are listed or the row is out of range.
int32_t CLoRaView::ShownApplicationKey() const {
  if (m_nAppRow < 0 || m_nAppRow >= m_Apps->GetItemCount()) return -1;
  return static_cast<int32_t>(m_Apps->Model().Row(m_nAppRow).data);
}

// Both the selected row and the listed application are followed to their new rows by primary key,
// so a reload that adds or removes rows above them keeps the page on the same records.
void CLoRaView::ShowApplicationsAgain() {
  int32_t current = -1;
  const bool hadCurrent = CurrentKey(m_Apps, current);
  const int32_t shown = ShownApplicationKey();
  m_Apps->DeleteAllItems();
  ShowApplications();
  if (hadCurrent) m_Apps->MakeCurrentByData(current);
  m_nAppRow = shown >= 0 ? m_Apps->RowWithData(shown) : -1;
}

// With no listed application the device side is emptied. Otherwise the devices are reloaded and
// listed again; a current device that has gone is forgotten, and one that was shown gets its
// fields and downlinks refreshed.
void CLoRaView::ShowDevicesAgain() {
  const int32_t apKey = ShownApplicationKey();
  if (apKey < 0) {
    m_Devices->DeleteAllItems();
    ForgetCurrentDevice();
    return;
  }
  int32_t current = -1;
  const bool hadCurrent = CurrentKey(m_Devices, current);
  const bool wasShown = DeviceShown();
  (void)m_Src.devices.LoadDevices(apKey);
  ListDevicesOf(apKey);
  if (!hadCurrent) return;
  // A negative answer means the current device's key is no longer among the listed rows.
  if (m_Devices->MakeCurrentByData(current) < 0) {
    ForgetCurrentDevice();
  } else if (wasShown) {
    CDeviceRow device;
    if (CurrentDevice(device)) ShowDeviceFields(&device);
    (void)m_Src.downlinks.LoadDownlinks(current, false);
    ListDownlinksOf(current);
  }
}

// ShowDevice turns the buttons on; ForgetCurrentDevice, ChooseApplication and both delete commands
// turn them off.
bool CLoRaView::DeviceShown() const { return !m_DeviceButtons.empty() && m_DeviceButtons.front()->isEnabled(); }

// Widths follow the row just appended: the ninth gateway lands at index 8 and gives the IP column
// 85 pixels. A rebuild appends from index 0 again, so the width goes back to 103 once fewer than
// nine rows remain.
void CLoRaView::AppendGatewayRow(const ListRow& row) {
  const int at = m_Gateways->AppendRow(row);
  m_Gateways->SetColumnWidth(2, at >= kNarrowIpFromRow ? 85 : 103);
}

// The fifth downlink lands at index 4 and narrows the Time column to 90 pixels; fewer rows keep
// 105.
void CLoRaView::AppendDownlinkRow(const ListRow& row) {
  const int at = m_Downlinks->AppendRow(row);
  m_Downlinks->SetColumnWidth(5, at >= kNarrowTimeFromRow ? 90 : 105);
}

// A double-click first does what a single click does, so Edit acts on the application just chosen
// or the device just shown; gateways react only to double-clicks.
void CLoRaView::OnListNotified(int code, int listId) {
  const bool doubleClick = code == CCustomListCtrl::kDoubleClickCode;
  switch (listId) {
    case kAppListId:
      ChooseApplication();
      if (doubleClick) EditApplication();
      break;
    case kDeviceListId:
      ShowDevice();
      if (doubleClick) EditDevice();
      break;
    case kGatewayListId:
      if (doubleClick) EditGateway();
      break;
    default:
      break;
  }
}

// Returns false when no row is current or the current index is past the end; key is left as it was
// in that case.
bool CLoRaView::CurrentKey(const CCustomListCtrl* list, int32_t& key) {
  const int row = list->m_nCurSel;
  if (row < 0 || row >= list->GetItemCount()) return false;
  key = static_cast<int32_t>(list->Model().Row(row).data);
  return true;
}

bool CLoRaView::CurrentApplication(CApplication& out) {
  int32_t key = 0;
  return CurrentKey(m_Apps, key) && m_Src.apps.CopyApplication(key, out);
}

// The record comes from the device registry's Listed records, not the list row, so it fails when
// the registry no longer holds that key.
bool CLoRaView::CurrentDevice(CDeviceRow& out) {
  int32_t key = 0;
  if (!CurrentKey(m_Devices, key)) return false;
  for (const CDeviceRow& device : m_Src.devices.Listed()) {
    if (device.PKEY != key) continue;
    out = device;
    return true;
  }
  return false;
}

void CLoRaView::EnableDeviceButtons(bool on) {
  for (CSkinButton* button : m_DeviceButtons) button->setEnabled(on);
}

// Example: twelve rows give "Device 12", none gives "Device". It is drawn by paintEvent, which is
// why the commands call update() after changing the device list.
QString CLoRaView::DeviceTitle() const {
  const int rows = m_Devices->GetItemCount();
  return rows > 0 ? QStringLiteral("Device %1").arg(rows) : QStringLiteral("Device");
}

// ------------------------------------------------------------ applications

bool CLoRaView::Run(CEditDialog& dialog) {
  // When m_RunDialog is set it gives the answer and exec() is not called.
  if (m_RunDialog) return m_RunDialog(dialog);
  return dialog.exec() == QDialog::Accepted;
}

// Nothing is shown unless the deletion was refused.
void CLoRaView::TellRefusal(const DeleteResult& result) {
  if (result.Refused()) ShowMessage(this, Text(DeleteRefusedMessage(result)));
}

void CLoRaView::AddApplication() {
  CAppDlg dialog(m_Src.apps, m_Src.settings, this);
  if (!Run(dialog)) return;
  CApplication stored;
  (void)StoreNewApplication(m_Src.db, m_Src.apps, dialog.Record(), stored);  // listed whatever the answer
  m_Apps->AppendRow(RecordRow(ApplicationRowTexts(stored), stored.PKEY));
}

// The row is taken before the dialog and rewritten from the dialog's record whatever the store
// answers.
void CLoRaView::EditApplication() {
  CApplication app;
  if (!CurrentApplication(app)) return;
  const int row = m_Apps->m_nCurSel;
  CAppDlg dialog(m_Src.apps, app, this);
  if (!Run(dialog)) return;
  (void)StoreEditedApplication(m_Src.db, m_Src.apps, dialog.Record());
  m_Apps->Model().SetRow(row, RecordRow(ApplicationRowTexts(dialog.Record()), dialog.Record().PKEY));
}

// The row and the whole device side are cleared whether or not the cascade was refused, and the
// refusal is told only after the view is updated.
void CLoRaView::DeleteApplication() {
  int32_t key = 0;
  if (!CurrentKey(m_Apps, key)) return;
  const int row = m_Apps->m_nCurSel;
  if (!ShowMessage(this, QString::fromLatin1(kDeleteQuestion), MessageKind::YesNo)) return;
  const DeleteResult result =
      DeleteApplicationCascade(m_Src.db, m_Src.apps, m_Src.devices, m_Src.downlinks, key);
  m_Apps->DeleteItem(row);
  m_Devices->DeleteAllItems();
  m_Downlinks->DeleteAllItems();
  m_Log->DeleteAllItems();
  ShowDeviceFields(nullptr);
  EnableDeviceButtons(false);
  // The rows below moved up: no row's devices are shown any more.
  m_nAppRow = -1;
  update();
  TellRefusal(result);
}

// Choosing the row whose devices are already listed does nothing, so a click on it again does not
// reload; the device buttons stay off until a device is shown.
void CLoRaView::ChooseApplication() {
  int32_t key = 0;
  if (!CurrentKey(m_Apps, key)) return;
  const int row = m_Apps->m_nCurSel;
  if (row == m_nAppRow) return;
  m_Devices->setUpdatesEnabled(false);
  m_Devices->DeleteAllItems();
  m_Log->DeleteAllItems();
  (void)m_Src.devices.LoadDevices(key);
  ListDevicesOf(key);
  m_Devices->setUpdatesEnabled(true);
  m_nAppRow = row;
  EnableDeviceButtons(false);
  update();
}

// ----------------------------------------------------------------- devices

void CLoRaView::ShowDeviceFields(const CDeviceRow* device) {
  // A null device shows the empty texts of a default DeviceDetailTexts in every field.
  const DeviceDetailTexts details = device != nullptr ? DeviceDetailsOf(*device) : DeviceDetailTexts{};
  m_Address->setText(Text(details.address));
  m_NetworkId->setText(Text(details.networkId));
  m_AppKey->setText(Text(details.appKey));
  m_AppSKey->setText(Text(details.appSKey));
  m_NetSKey->setText(Text(details.netSKey));
  m_Memo->setText(Text(details.memo));
}

// Needs both a current application and a current device. The log is cleared because its rows
// belong to the device shown before.
void CLoRaView::ShowDevice() {
  CApplication app;
  CDeviceRow device;
  if (!CurrentApplication(app) || !CurrentDevice(device)) return;
  ShowDeviceFields(&device);
  EnableDeviceButtons(true);
  (void)m_Src.downlinks.LoadDownlinks(device.PKEY, false);
  m_Log->DeleteAllItems();
  ListDownlinksOf(device.PKEY);
}

// Only devices whose APKEY matches are listed, whatever else Listed holds.
void CLoRaView::ListDevicesOf(int32_t apKey) {
  m_Devices->DeleteAllItems();
  for (const CDeviceRow& device : m_Src.devices.Listed()) {
    if (device.APKEY == apKey) m_Devices->AppendRow(RecordRow(DeviceRowTexts(device), device.PKEY));
  }
}

void CLoRaView::ListDownlinksOf(int32_t deviceKey) {
  m_Downlinks->setUpdatesEnabled(false);
  m_Downlinks->DeleteAllItems();
  for (const CDLink& downlink : m_Src.downlinks.Listed()) {
    if (downlink.DEVPKEY == deviceKey) AppendDownlinkRow(RecordRow(DownlinkRowTexts(downlink), downlink.PKEY));
  }
  m_Downlinks->setUpdatesEnabled(true);
}

// The new device is appended at the end and nothing stays selected.
void CLoRaView::AddDevice() {
  CApplication app;
  if (!CurrentApplication(app)) return;
  CDevDlg dialog(app, m_Src.devices, m_Src.db, this);
  if (!Run(dialog)) return;
  CDeviceRow stored;
  (void)StoreNewDevice(m_Src.db, m_Src.devices, dialog.Record(), stored);
  m_Devices->AppendRow(RecordRow(DeviceRowTexts(stored), stored.PKEY));
  // No device is shown now, so none may stay current for Edit and Delete.
  ForgetCurrentDevice();
  update();
}

void CLoRaView::ForgetCurrentDevice() {
  m_Devices->clearSelection();
  m_Devices->m_nCurSel = -1;
  m_Downlinks->DeleteAllItems();
  m_Log->DeleteAllItems();
  ShowDeviceFields(nullptr);
  EnableDeviceButtons(false);
}

// After storing, the row is rewritten from the registry's copy and ShowDevice refreshes the fields
// and downlinks; if the device is no longer listed the row keeps its old texts.
void CLoRaView::EditDevice() {
  CApplication app;
  CDeviceRow device;
  if (!CurrentApplication(app) || !CurrentDevice(device)) return;
  const int row = m_Devices->m_nCurSel;
  CDevDlg dialog(app, m_Src.devices, device, this);
  if (!Run(dialog)) return;
  (void)StoreEditedDevice(m_Src.db, m_Src.devices, app, dialog.Record());
  CDeviceRow stored;
  if (CurrentDevice(stored)) m_Devices->Model().SetRow(row, RecordRow(DeviceRowTexts(stored), stored.PKEY));
  ShowDevice();
}

// The detail side is cleared before the row goes, and the row is removed even when the deletion
// was refused.
void CLoRaView::DeleteDevice() {
  int32_t key = 0;
  if (!CurrentKey(m_Devices, key)) return;
  const int row = m_Devices->m_nCurSel;
  if (!ShowMessage(this, QString::fromLatin1(kDeleteQuestion), MessageKind::YesNo)) return;
  const DeleteResult result = DeleteDeviceCascade(m_Src.db, m_Src.devices, m_Src.downlinks, key);
  m_Downlinks->DeleteAllItems();
  m_Log->DeleteAllItems();
  EnableDeviceButtons(false);
  ShowDeviceFields(nullptr);
  m_Devices->DeleteItem(row);
  update();
  TellRefusal(result);
}

// ---------------------------------------------------------------- gateways

void CLoRaView::AddGateway() {
  CGateDlg dialog(m_Src.gateways, this);
  if (!Run(dialog)) return;
  CGatewayRow stored;
  (void)StoreNewGateway(m_Src.gateways, dialog.Record(), stored);
  AppendGatewayRow(RecordRow(GatewayRowTexts(stored), stored.PKEY));
}

// The row is rewritten from the registry's copy after the store, not from the dialog; if the
// gateway is gone from the registry the row is left as it was.
void CLoRaView::EditGateway() {
  int32_t key = 0;
  if (!CurrentKey(m_Gateways, key)) return;
  const int row = m_Gateways->m_nCurSel;
  CGateway listed;
  if (!m_Src.gateways.CopyGateway(key, listed)) return;
  CGatewayRow gateway = listed;
  CGateDlg dialog(m_Src.gateways, gateway, this);
  if (!Run(dialog)) return;
  (void)StoreEditedGateway(m_Src.gateways, dialog.Record());
  if (m_Src.gateways.CopyGateway(key, listed))
    m_Gateways->Model().SetRow(row, RecordRow(GatewayRowTexts(listed), key));
}

void CLoRaView::DeleteGateway() {
  int32_t key = 0;
  if (!CurrentKey(m_Gateways, key)) return;
  const int row = m_Gateways->m_nCurSel;
  if (!ShowMessage(this, QString::fromLatin1(kDeleteQuestion), MessageKind::YesNo)) return;
  // The row is removed whatever the result; a refusal is only reported.
  const DeleteResult result = DeleteGatewayRecord(m_Src.gateways, key);
  m_Gateways->DeleteItem(row);
  TellRefusal(result);
}

// --------------------------------------------------------------- downlinks

void CLoRaView::AddDownlink() {
  // The dialog gets the application's CLASS; the device key is added here from the current device.
  CApplication app;
  CDeviceRow device;
  if (!CurrentApplication(app) || !CurrentDevice(device)) return;
  CDlinkDlg dialog(app.CLASS, this);
  if (!Run(dialog)) return;
  CDLink record = dialog.Record();
  record.DEVPKEY = device.PKEY;
  CDLink stored;
  (void)StoreNewDownlink(m_Src.db, m_Src.downlinks, record, stored);
  AppendDownlinkRow(RecordRow(DownlinkRowTexts(stored), stored.PKEY));
}

void CLoRaView::DeleteDownlink() {
  int32_t key = 0;
  if (!CurrentKey(m_Downlinks, key)) return;
  const int row = m_Downlinks->m_nCurSel;
  if (!ShowMessage(this, QString::fromLatin1(kDeleteQuestion), MessageKind::YesNo)) return;
  const DeleteResult result = DeleteDownlinkRecord(m_Src.db, m_Src.downlinks, key);
  m_Downlinks->DeleteItem(row);
  TellRefusal(result);
}

// -------------------------------------------------------------- packet log

void CLoRaView::LoadLog() {
  // Passes the number of rows already in the log as the third argument, so after ClearLog the next
  // Load passes zero again.
  int32_t key = 0;
  if (!CurrentKey(m_Devices, key)) return;
  std::vector<LogListRow> rows;
  (void)m_Src.logs.ReadLogPage(rows, key, m_Log->GetItemCount());
  for (const LogListRow& row : rows) m_Log->AppendRow(MakeListRow(row));
}

// Hands the log list, the save-path query and the database file name to SaveSelectedLogRows.
void CLoRaView::SaveLog() { SaveSelectedLogRows(this, *m_Log, m_AskSavePath, m_Src.db.m_FileName); }

void CLoRaView::ClearLog() { m_Log->DeleteAllItems(); }

// ----------------------------------------------------------------- options

void CLoRaView::SaveAdrCount() {
  // A value that fails ReadAdrRxSetupCount shows its message and changes nothing, leaving Save
  // enabled.
  int32_t count = 0;
  const RuleResult result = ReadAdrRxSetupCount(m_AdrCount->text().toStdString(), count);
  if (!result.ok) {
    ShowMessage(this, Text(result.message));
    return;
  }
  m_Src.settings.m_nAdrRxCount = count;
  m_Src.saveSettings();
  m_AdrSave->setEnabled(false);
}

// Return, Enter and Escape are accepted here and never reach CBaseDialog's handler; every other
// key does.
void CLoRaView::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      event->accept();
      return;
    default:
      CBaseDialog::keyPressEvent(event);
  }
}

// The whole page is repainted: four panels, then each title with the arrow image 22 pixels left of
// its text. The device title is read afresh from DeviceTitle on every paint.
void CLoRaView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), skin::kWhite);
  auto title = [&](int x, int y, int width, const QString& text, int size) {
    p.drawImage(QRect(x - 22, y, 25, 23), GetSkinImage("arrow4.png"));
    p.setFont(CFontSet::Bold(size));
    p.setPen(skin::kGrey80);
    p.drawText(QRect(x, y, width, 23), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
  };
  DrawPanel(p, QRect(QPoint(0, 0), QPoint(294, 399)), skin::kNearWhite);
  DrawPanel(p, QRect(QPoint(305, 0), QPoint(1369, 704)), skin::kNearWhite);
  DrawPanel(p, QRect(QPoint(0, 415), QPoint(294, 704)), skin::kNearWhite);
  DrawPanel(p, QRect(QPoint(558, 45), QPoint(1354, 284)), skin::kWhite);
  title(25, 15, 95, QStringLiteral("Application"), 14);
  title(332, 15, 190, DeviceTitle(), 14);
  title(25, 425, 95, QStringLiteral("Gateway"), 14);
  title(25, 660, 195, QStringLiteral("ADR RX Setup Count :"), 12);
}

}  // namespace quorvex::ui
