// CPlanDlg: the modal form in which the operator sets the network's radio
// plan (region, sub-band, RX1 data rate offset, extra channels). It reads
// and changes nothing but its own copy: on OK the caller takes the plan from
// Settings() into the live options and saves them. The rules and their
// messages are those of `quorvex-admin options set` (records/PlanOptions).
#pragma once
#include "platform/Settings.h"
#include "records/PlanOptions.h"
#include "ui/dialogs/EditDialog.h"

class QComboBox;
class QLineEdit;

namespace quorvex::ui {

class CPlanDlg : public CEditDialog {
  Q_OBJECT
 public:
  // Shows the plan of `settings`.
  CPlanDlg(const CSettingsBlock& settings, QWidget* parent);

  // After OK: a block holding the accepted plan (its other options are
  // those the dialog was opened with).
  const CSettingsBlock& Settings() const { return m_Settings; }

  // The controls, for tests and screenshots.
  QComboBox* Region() const { return m_Region; }
  QLineEdit* SubBand() const { return m_SubBand; }
  QLineEdit* Rx1DrOffset() const { return m_Rx1DrOffset; }
  QLineEdit* Channels() const { return m_Channels; }

 protected:
  void OnSave() override;

 private:
  PlanForm ReadForm() const;

  CSettingsBlock m_Settings;
  QComboBox* m_Region = nullptr;
  QLineEdit* m_SubBand = nullptr;
  QLineEdit* m_Rx1DrOffset = nullptr;
  QLineEdit* m_Channels = nullptr;
};

}  // namespace quorvex::ui
