/*
 * Builds the radio-plan form over a private copy of the caller's settings block. The constructor
 * turns that copy into the rules' texts with PlanFormOf and fills one control per field. OnSave
 * collects the current texts with ReadForm and hands them, with the copy, to ApplyPlanForm, whose
 * answer Conclude shows.
 */
#include "ui/dialogs/PlanDlg.h"

#include <QComboBox>
#include <QLineEdit>

namespace quorvex::ui {

namespace {

// The region list: "none" first, then the regions as the tables name them.
const QStringList& RegionChoices() {
  // The order matters: the region's position in this list is the combo index that the constructor
  // selects.
  static const QStringList choices = {QStringLiteral("none"),  QStringLiteral("EU868"), QStringLiteral("US915"),
                                      QStringLiteral("AU915"), QStringLiteral("AS923"), QStringLiteral("KR920"),
                                      QStringLiteral("IN865")};
  return choices;
}

}  // namespace

CPlanDlg::CPlanDlg(const CSettingsBlock& settings, QWidget* parent)
    : CEditDialog(parent, QSize(380, 260), QStringLiteral("Radio Plan")) {
  // Copies the caller's block through its byte form, so anything the rules change lands only in
  // m_Settings.
  m_Settings.FromBytes(settings.ToBytes());
  const PlanForm form = PlanFormOf(m_Settings);
  AddLabel("Region :", {15, 31, 110, 18});
  AddLabel("Sub-band :", {15, 65, 110, 18});
  AddLabel("RX1 DR offset :", {15, 99, 110, 18});
  AddLabel("Channels (MHz) :", {15, 133, 110, 18});
  // A region missing from the list gives indexOf -1, which AddCombo treats as outside, so the
  // combo shows index 0, "none".
  m_Region = AddCombo({130, 28, 90, 23}, RegionChoices(),
                      static_cast<int>(RegionChoices().indexOf(QString::fromStdString(form.region))));
  // Digits only, with a maximum length of 1, so each of these two edits holds at most one digit
  // from 0 to 9.
  m_SubBand = AddEdit({130, 62, 40, 24}, EditKind::kDigits, 1);
  m_Rx1DrOffset = AddEdit({130, 96, 40, 24}, EditKind::kDigits, 1);
  m_Channels = AddEdit({130, 130, 230, 24}, EditKind::kPlain, 60);
  AddSave({140, 190, 99, 28});
  SetText(m_SubBand, form.subBand);
  SetText(m_Rx1DrOffset, form.rx1DrOffset);
  SetText(m_Channels, form.channels);
}

PlanForm CPlanDlg::ReadForm() const {
  PlanForm form;
  form.region = m_Region->currentText().toStdString();
  form.subBand = TextOf(m_SubBand);
  form.rx1DrOffset = TextOf(m_Rx1DrOffset);
  form.channels = TextOf(m_Channels);
  return form;
}

void CPlanDlg::OnSave() {
  // The keys must be the field names the plan rules report, so a refused field puts the focus on
  // its control.
  Conclude(ApplyPlanForm(ReadForm(), m_Settings), {{"region", m_Region},
                                                   {"sub-band", m_SubBand},
                                                   {"rx1-dr-offset", m_Rx1DrOffset},
                                                   {"channels", m_Channels}});
}

}  // namespace quorvex::ui
