/*
 * Builds the rows that the pages' lists show from the engine's texts and saves a list's selected
 * rows to a text file the operator names. SaveSelectedLogRows checks the selection first, then
 * asks for a path, then refuses database files, and only then writes. SelectedTexts takes the
 * texts from the list's model at that point.
 */
#include "ui/pages/PageRows.h"

#include <ctime>

#include "persistence/DbFiles.h"
#include "records/SavedLog.h"
#include "ui/dialogs/SaveLogDialog.h"
#include "ui/skin/MessageBox.h"

namespace quorvex::ui {

namespace {

// Each selected row's texts are resized to the model's column count, so every saved row has one
// entry per column: short rows get empty strings and long rows are cut.
std::vector<std::vector<std::string>> SelectedTexts(CCustomListCtrl& list, const std::vector<int>& selected) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(selected.size());
  for (int r : selected) {
    std::vector<std::string> texts;
    for (const QString& t : list.Model().Row(r).texts) texts.push_back(t.toStdString());
    texts.resize(static_cast<size_t>(list.Model().columnCount()));
    rows.push_back(std::move(texts));
  }
  return rows;
}

}  // namespace

ListRow MakeListRow(const std::vector<std::string>& texts, int colour, qint64 data) {
  ListRow out;
  out.texts.reserve(texts.size());
  for (const std::string& text : texts) out.texts.push_back(QString::fromStdString(text));
  out.colour = colour;
  out.data = data;
  return out;
}

// A log row carries no record tag, so its data stays at the default 0.
ListRow MakeListRow(const LogListRow& row) { return MakeListRow(row.columns, row.colour); }

void SaveSelectedLogRows(QWidget* parent, CCustomListCtrl& list, const std::function<QString()>& askPath,
                         const std::string& databasePath) {
  // Live rows are flushed before the selection is read, so the row numbers and texts come from the
  // same model state.
  list.FlushLiveRows();
  const std::vector<int> selected = list.SelectedRows();
  if (selected.empty()) {
    ShowMessage(parent, QStringLiteral("Please select a log item to save !"));
    return;
  }
  // A test's asker, when set, replaces the file dialog.
  const QString answer = askPath ? askPath() : CSaveLogDialog::Ask(parent, QString::fromStdString(databasePath));
  if (answer.isEmpty()) return;
  // The suffix is added before the database check, so the check sees the same path that would be
  // written.
  const std::string path = WithSavedLogSuffix(answer.toStdString());
  if (IsDatabaseFile(path, databasePath)) {
    ShowMessage(parent, QStringLiteral("This is a file of the server's database; the log was not saved."));
    return;
  }
  (void)WriteSavedLog(path, SelectedTexts(list, selected), time(nullptr));
}

}  // namespace quorvex::ui
