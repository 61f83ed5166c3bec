/*
 * Runs the server page: it builds its labels, option boxes, buttons and log list at fixed places,
 * and keeps the boxes in step with the application's settings, saving them after every change. The
 * page runs three timers. One checks the debug mode's deadline each second. One is a single-shot
 * gateway status timer that restarts itself while the server runs. One rotates the banner. The
 * receive thread reports a failed bind only through the atomic m_BindFailedPort, which the status
 * timer turns into the NotServing signal on the window thread. An application-wide event filter
 * handles keys for this page's widgets.
 */
#include "ui/pages/RunnView.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPainter>
#include <chrono>

#include "gateway/GateManager.h"
#include "lorawan/PlanSetting.h"
#include "persistence/LogManager.h"
#include "platform/Tick.h"
#include "records/PlanOptions.h"
#include "runtime/Autostart.h"
#include "runtime/QuorvexApp.h"
#include "ui/dialogs/PlanDlg.h"
#include "ui/pages/PageRows.h"
#include "ui/skin/MessageBox.h"
#include "ui/skin/SkinColors.h"
#include "ui/skin/SkinFonts.h"
#include "util/WinUtils.h"

namespace quorvex::ui {

namespace {

// Only the first status turn after a start uses this delay; each later turn uses
// GatewayStatusPeriodMs of the connected count.
constexpr int kGatewayTimerFirstMs = 150;
constexpr int kBannerMs = 3000;
// How often the 24-hour deadline of the debug mode is looked at.
constexpr int kDebugCheckMs = 1000;

// Indexed by m_BannerIndex, which cycles with `% 4`, so the four entries must match that count.
const char* const kBanners[4] = {"banner1.png", "banner2.png", "banner3.png", "banner4.png"};

// gethostname gets one byte less than the buffer, so the zero-filled last byte always ends the
// string. On failure or an empty name the page shows "localhost".
QString HostText() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return QStringLiteral("localhost");
  return QString::fromLocal8Bit(name);
}


}  // namespace

CRunnView::CRunnView(CQuorvexApp& app, QWidget* parent) : CBaseDialog(parent), m_App(app) {
  m_AddressText = HostText();
  m_AutostartDir = QString::fromStdString(DefaultAutostartDir());
  CreateControls();
  LayoutControls();
  SetUpList();
  m_State->setText(QStringLiteral("READY"));
  m_AutoOffNote->setText(QStringLiteral("Automatic turn off after 24 hours"));
  m_GateStatus->hide();

  // A nonzero option word means on. The boxes must be set before ApplyDebugMode, which reads
  // m_ServerDebug's state rather than the setting.
  m_AutoRestart->setChecked(m_App.m_Settings.m_bAutoRestart != 0);
  m_ServerDebug->setChecked(m_App.m_Settings.m_bServerDebug != 0);
  m_DebugLogView->setChecked(m_App.m_Settings.m_bDebugLogView != 0);
  m_AutoScroll->setChecked(m_App.m_Settings.m_bAutoScroll != 0);
  ApplyDebugMode();  // also writes the options back

  m_DebugTimer.setInterval(kDebugCheckMs);
  connect(&m_DebugTimer, &QTimer::timeout, this, &CRunnView::CheckDebugDeadline);
  m_DebugTimer.start();
  m_GateTimer.setSingleShot(true);
  connect(&m_GateTimer, &QTimer::timeout, this, &CRunnView::UpdateGatewayStatus);
  m_BannerTimer.setInterval(kBannerMs);
  // Only the banner's rectangle is repainted on each turn.
  connect(&m_BannerTimer, &QTimer::timeout, this, [this] {
    m_BannerIndex = (m_BannerIndex + 1) % 4;
    update(m_BannerRect);
  });
  m_BannerTimer.start();
  // The filter is installed on the whole application so that keys sent to any child of the page
  // pass through eventFilter; OwnsWidget limits it to this page.
  qApp->installEventFilter(this);
  // Called on the receive thread; the server is stopped before the page goes.
  m_App.m_BindErrorObserver = [this](int, int port) { m_BindFailedPort = port > 0 ? port : -1; };
}

// The lambda captures this, so it is cleared here and no later bind report can reach a destroyed
// page.
CRunnView::~CRunnView() { m_App.m_BindErrorObserver = nullptr; }

void CRunnView::CreateControls() {
  // The one gateway port fills both %1 places, for RX and TX alike.
  m_Port = new QLabel(QStringLiteral("LoRa UDP PORT,  RX : %1  TX : %1").arg(m_App.m_GatewayPort), this);
  m_Port->setFont(CFontSet::Regular(12));
  // The plan is read from the settings at the program's start, as the
  // server reads it.
  m_Plan = new QLabel(
      QStringLiteral("Radio plan : %1").arg(QString::fromStdString(PlanSummary(m_App.m_Settings))), this);
  m_Plan->setFont(CFontSet::Regular(12));
  m_State = new QLabel(this);
  m_State->setFont(CFontSet::Bold(16));
  m_GateStatus = new QLabel(this);
  m_GateStatus->setFont(CFontSet::Regular(12));
  m_AutoOffNote = new QLabel(this);
  m_AutoOffNote->setFont(CFontSet::Regular(11));
  for (QLabel* label : {m_Port, m_Plan, m_State}) SetTextColour(label, skin::kGrey80);
  SetTextColour(m_GateStatus, skin::kRed);
  SetTextColour(m_AutoOffNote, skin::kGrey100);

  m_AutoRestart = new QCheckBox(QStringLiteral(" Auto-restart at boot"), this);
  m_ServerDebug = new QCheckBox(QStringLiteral(" Server Debug Mode"), this);
  m_DebugLogView = new QCheckBox(QStringLiteral(" Debug Log View"), this);
  m_AutoScroll = new QCheckBox(QStringLiteral(" Auto Scroll"), this);
  for (QCheckBox* box : {m_AutoRestart, m_ServerDebug, m_DebugLogView, m_AutoScroll}) {
    SetTextColour(box, skin::kGrey100);
    box->setFocusPolicy(Qt::NoFocus);
  }
  connect(m_AutoRestart, &QCheckBox::clicked, this, &CRunnView::OnAutoRestartClicked);
  // ApplyDebugMode reads the box itself, so it ignores the clicked flag.
  connect(m_ServerDebug, &QCheckBox::clicked, this, &CRunnView::ApplyDebugMode);
  connect(m_DebugLogView, &QCheckBox::clicked, this,
          [this](bool on) { SetOption(m_App.m_Settings.m_bDebugLogView, on); });
  connect(m_AutoScroll, &QCheckBox::clicked, this, [this](bool on) { SetOption(m_App.m_Settings.m_bAutoScroll, on); });

  m_GetLog = new CSkinButton(QStringLiteral("Get Log 0 From DB"), this);
  m_SaveLog = new CSkinButton(QStringLiteral("Save Log"), this);
  m_PlanButton = new CSkinButton(QStringLiteral("Plan"), this);
  m_LogClear = new CSkinButton(QStringLiteral("Log Clear"), this);
  m_DbClear = new CSkinButton(QStringLiteral("Database All Log Clear"), this);
  // Get Log and Database All Log Clear use the arrow-image face; the other three buttons use the
  // plain text face.
  auto imageFace = [this](QPainter& p, const DrawItem& item) {
    DrawImageButton(p, item, QColor(170, 230, 255), QColor(170, 230, 255), skin::kGrey80, "arrow.png");
  };
  auto textFace = [](QPainter& p, const DrawItem& item) {
    DrawTextButton(p, item, QColor(190, 250, 255), QColor(190, 250, 255), skin::kGrey80, 12);
  };
  m_GetLog->SetPainter(imageFace);
  m_DbClear->SetPainter(imageFace);
  m_SaveLog->SetPainter(textFace);
  m_PlanButton->SetPainter(textFace);
  m_LogClear->SetPainter(textFace);
  connect(m_GetLog, &QAbstractButton::clicked, this, &CRunnView::GetLogFromDb);
  connect(m_SaveLog, &QAbstractButton::clicked, this, &CRunnView::SaveLog);
  connect(m_PlanButton, &QAbstractButton::clicked, this, &CRunnView::EditRadioPlan);
  connect(m_LogClear, &QAbstractButton::clicked, this, &CRunnView::LogClear);
  connect(m_DbClear, &QAbstractButton::clicked, this, &CRunnView::DatabaseAllLogClear);

  m_List = new CCustomListCtrl(1003, this);
}

void CRunnView::EditRadioPlan() {
  CPlanDlg dialog(m_App.m_Settings, this);
  // A test's runner replaces the modal loop; otherwise only Accepted counts as saved.
  const bool saved = m_RunPlanDialog ? m_RunPlanDialog(dialog) : dialog.exec() == QDialog::Accepted;
  if (!saved) return;
  // A plan that reads from the dialog's settings becomes the live plan. If none reads, the plan is
  // cleared. Either way the settings are saved and the summary label is rebuilt.
  if (const std::optional<RadioPlan> plan = ReadPlan(dialog.Settings()).plan) {
    WritePlan(m_App.m_Settings, *plan);
  } else {
    ClearPlan(m_App.m_Settings);
  }
  m_App.SaveSettings();
  m_Plan->setText(QStringLiteral("Radio plan : %1").arg(QString::fromStdString(PlanSummary(m_App.m_Settings))));
}

void CRunnView::LayoutControls() {
  m_Port->setGeometry(29, 49, 263, 20);
  m_Plan->setGeometry(29, 69, 200, 20);
  m_PlanButton->setGeometry(232, 67, 52, 22);
  m_State->setGeometry(29, 91, 261, 20);
  m_GateStatus->setGeometry(29, 119, 224, 26);
  m_AutoRestart->setGeometry(41, 223, 228, 16);
  m_ServerDebug->setGeometry(41, 268, 141, 16);
  m_AutoOffNote->setGeometry(65, 291, 224, 26);
  m_GetLog->setGeometry(41, 317, 218, 28);
  m_SaveLog->setGeometry(41, 354, 105, 28);
  m_LogClear->setGeometry(153, 354, 105, 28);
  m_DebugLogView->setGeometry(56, 398, 141, 16);
  m_AutoScroll->setGeometry(56, 424, 141, 16);
  m_DbClear->setGeometry(41, 458, 218, 28);
  m_List->setGeometry(315, 10, 1045, 685);
}

void CRunnView::SetUpList() {
  m_List->m_crOddRow = skin::kOddRow;
  m_List->m_crSelBack = skin::kSelBack;
  m_List->m_bShowSelected = true;
  m_List->Header()->m_crBack = QColor(240, 240, 255);
  m_List->Header()->m_pFont = &CFontSet::Regular(11);
  m_List->SetMultiSelect(true);
  struct Col {
    const char* caption;
    Qt::Alignment align;
    int width;
  };
  // The captions and widths fix the column order that the log rows from MakeLiveLogRow and
  // ReadLogPage fill.
  static const Col columns[] = {{"Type", Qt::AlignHCenter, 60}, {"Time", Qt::AlignHCenter, 110},
                                {"APP", Qt::AlignLeft, 350},    {"MAC", Qt::AlignLeft, 170},
                                {"IP", Qt::AlignHCenter, 90},   {"DEVEUI", Qt::AlignHCenter, 120},
                                {"Port", Qt::AlignHCenter, 50}, {"CFM", Qt::AlignHCenter, 50},
                                {"Freq", Qt::AlignHCenter, 70}, {"Rssi", Qt::AlignHCenter, 60},
                                {"SNR", Qt::AlignHCenter, 60},  {"SF", Qt::AlignHCenter, 50},
                                {"Count", Qt::AlignHCenter, 50}};
  for (const Col& c : columns) m_List->InsertColumn(QString::fromLatin1(c.caption), c.align, c.width);
}

int64_t CRunnView::NowMs() const {
  // A test clock replaces the tick count when one is set.
  if (m_NowMs) return m_NowMs();
  return static_cast<int64_t>(GetTickCount64());
}

void CRunnView::ShowLogRecord(const CLog& record) {
  const CSettingsBlock& s = m_App.m_Settings;
  if (s.m_bServerDebug == 0) return;
  // The size check runs before the debug-view filter, so even a record that is then dropped can
  // clear the list. The limit is `>`: at 3000 rows the record is appended, giving 3001; the next
  // record clears the list (and the paged-in count) and becomes its only row.
  if (m_List->GetItemCount() > kMaxRows) LogClear();
  if (record.TYPE == CLog::Debug && s.m_bDebugLogView == 0) return;
  // The auto-scroll option decides whether the list follows each new row.
  m_List->AppendLiveRow(MakeListRow(MakeLiveLogRow(record)), s.m_bAutoScroll != 0);
}

void CRunnView::OnServerStarted() {
  const QString started = QString::fromStdString(CWinUtils::LocalTimeText("%Y-%m-%d  %H:%M", time(nullptr)));
  SetItemTextRedraw(m_State, QStringLiteral("RUNNING : ") + started);
  m_GateStatus->show();
  m_GateText = QStringLiteral("Gateway Searching ");
  SetItemTextRedraw(m_GateStatus, m_GateText);
  // The first turn of the single-shot timer comes after 150 ms; UpdateGatewayStatus schedules each
  // later turn.
  m_GateTimer.start(kGatewayTimerFirstMs);
}

void CRunnView::OnServerStopped() {
  // The receive thread may report a failed bind before Start has returned,
  // so the report is cleared here, when no receive thread runs.
  m_BindFailedPort = 0;
  SetItemTextRedraw(m_State, QStringLiteral("READY"));
  m_GateStatus->hide();
  m_GateTimer.stop();
}

void CRunnView::OnServerNotServing(int port) {
  // OnServerStopped runs first to stop the timer and clear the bind report; the state and status
  // line are then overwritten with the reason.
  OnServerStopped();
  SetItemTextRedraw(m_State, QStringLiteral("NOT SERVING"));
  m_GateStatus->show();
  SetItemTextRedraw(m_GateStatus, QStringLiteral("UDP port %1 could not be opened").arg(port));
}

void CRunnView::UpdateGatewayStatus() {
  // The timer is stopped first because tests call this method directly, and each path below
  // decides whether it runs again.
  m_GateTimer.stop();
  // The observer stores -1 when the reported port was not positive, so NotServing can carry -1. In
  // this branch the timer is not restarted, so the search ends.
  if (const int port = m_BindFailedPort.load(); port != 0) {
    emit NotServing(port);
    return;
  }
  const int connected = m_App.m_LoRaGateMgr.CountConnected(GetTickCount64());
  // The next text is derived from the previous one and the connected count, and the count also
  // picks the delay before the next turn.
  m_GateText = QString::fromStdString(NextGatewayStatusText(m_GateText.toStdString(), connected));
  m_GateTimer.start(GatewayStatusPeriodMs(connected));
  SetItemTextRedraw(m_GateStatus, m_GateText);
}

void CRunnView::GetLogFromDb() {
  std::vector<LogListRow> rows;
  // m_PagedIn, the number of records paged in so far, goes to ReadLogPage and grows by the number
  // it returns. For example, two reads returning 100 each leave the button at "Get Log 200 From
  // DB".
  const int added = m_App.m_LoRaLogMgr.ReadLogPage(rows, 0, m_PagedIn);
  for (const LogListRow& row : rows) m_List->AppendRow(MakeListRow(row));
  m_PagedIn += added;
  m_GetLog->setText(QStringLiteral("Get Log %1 From DB").arg(m_PagedIn));
}

void CRunnView::SaveLog() { SaveSelectedLogRows(this, *m_List, m_AskSavePath, m_App.m_LoRaDbMgr.m_FileName); }

void CRunnView::LogClear() {
  // Only the list and the paged-in count are reset; the stored log is untouched, so the next Get
  // Log starts from 0 again.
  m_PagedIn = 0;
  m_GetLog->setText(QStringLiteral("Get Log 0 From DB"));
  m_List->DeleteAllItems();
}

void CRunnView::DatabaseAllLogClear() {
  // Only a Yes answer goes on.
  if (!ShowMessage(this, QStringLiteral("Delete all logs in database ?"), MessageKind::YesNo)) return;
  // A failed deletion leaves its code in the log store and still clears the list.
  (void)m_App.m_LoRaLogMgr.DeleteAllLogs();
  LogClear();
}

void CRunnView::SetOption(COptionWord& option, bool on) {
  // Every change saves the whole settings block, not just this option.
  option = on ? 1 : 0;
  m_App.SaveSettings();
}

void CRunnView::ApplyDebugMode() {
  const bool on = m_ServerDebug->isChecked();
  m_App.m_Settings.m_bServerDebug = on ? 1 : 0;
  // The log controls work only in debug mode.
  for (QWidget* w : std::initializer_list<QWidget*>{m_GetLog, m_SaveLog, m_LogClear, m_DbClear, m_DebugLogView,
                                                    m_AutoScroll})
    w->setEnabled(on);
  if (on) {
    // The 24-hour deadline restarts each time the mode is applied on, including in the constructor
    // at program start. For example, a start at tick 1000 gives a deadline of 86401000.
    m_DebugDeadline = NowMs() + kDebugModeMs;
  } else {
    m_DebugDeadline = -1;
    // Turning debug off empties the list and leaves the paged-in count as it was.
    m_List->DeleteAllItems();
  }
  m_App.SaveSettings();
}

void CRunnView::CheckDebugDeadline() {
  // A deadline of -1 means the mode is off. Once the clock reaches the deadline, the box is
  // unchecked and ApplyDebugMode empties the list and saves the option as off.
  if (m_DebugDeadline < 0 || NowMs() < m_DebugDeadline) return;
  m_ServerDebug->setChecked(false);
  ApplyDebugMode();
}

std::vector<std::string> CRunnView::AutostartCommand() const {
  // After log-in the window must open this data directory and serve this
  // port, whatever the folder it is started from.
  const QString program = m_AutostartProgram.isEmpty() ? QCoreApplication::applicationFilePath() : m_AutostartProgram;
  // The data directory and port are passed explicitly, so the started program does not depend on
  // its working folder.
  return {program.toStdString(), "--data-dir", m_App.DataDir(), "--port", std::to_string(m_App.m_GatewayPort)};
}

void CRunnView::OnAutoRestartClicked() {
  const bool ticked = m_AutoRestart->isChecked();
  // Unticking writes an empty command.
  const std::vector<std::string> command = ticked ? AutostartCommand() : std::vector<std::string>{};
  if (m_AutostartDir.isEmpty() || !WriteAutostartEntry(m_AutostartDir.toStdString(), command)) {
    // On failure the box goes back to the saved setting, which changes only when the write
    // succeeds.
    m_AutoRestart->setChecked(m_App.m_Settings.m_bAutoRestart != 0);
    ShowMessage(this, QStringLiteral("Fail, The program must be run as administrator mode !"));
    return;
  }
  m_App.m_Settings.m_bAutoRestart = ticked ? 1 : 0;
  m_App.SaveSettings();
}

bool CRunnView::OwnsWidget(QObject* object) const {
  // Walks the parent chain from the widget; an object that is not a widget is never owned.
  for (auto* w = qobject_cast<QWidget*>(object); w != nullptr; w = w->parentWidget()) {
    if (w == this) return true;
  }
  return false;
}

bool CRunnView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || !isVisible() || !OwnsWidget(watched)) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      // Returning true consumes these keys before any widget of the page sees them.
      return true;
    case Qt::Key_Delete:
      // Delete and Ctrl+A act on the list but still pass the event on.
      LogClear();
      return false;
    case Qt::Key_A:
      if (key->modifiers() & Qt::ControlModifier) m_List->SelectAllRows();
      return false;
    default:
      return false;
  }
}

void CRunnView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), skin::kWhite);
  DrawPanel(p, QRect(QPoint(0, 0), QPoint(294, 704)), skin::kNearWhite);
  DrawPanel(p, QRect(QPoint(305, 0), QPoint(1369, 704)), skin::kNearWhite);
  p.drawImage(QRect(3, 15, 25, 23), GetSkinImage("arrow4.png"));
  p.setFont(CFontSet::Bold(14));
  p.setPen(skin::kGrey80);
  p.drawText(QRect(QPoint(25, 15), QPoint(324, 37)), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             QStringLiteral("Server information  [ %1 ]").arg(m_AddressText));
  DrawPanel(p, QRect(QPoint(15, 150), QPoint(279, 509)), skin::kWhite);
  p.setPen(skin::kGrey210);
  p.drawLine(40, 250, 254, 250);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  const QImage& banner = GetSkinImage(kBanners[m_BannerIndex]);
  // The banner is drawn only when its image loaded.
  if (!banner.isNull()) p.drawImage(m_BannerRect, banner);
}

}  // namespace quorvex::ui
