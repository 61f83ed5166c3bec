#include "ui/dialogs/SaveLogDialog.h"

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QDir>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>
#include <QStandardPaths>
#include <QStyle>

#include "persistence/DbFiles.h"
#include "ui/skin/MessageBox.h"

namespace quorvex::ui {

namespace {

// Icons and type names from what stat() tells and the name, never from a
// file's contents (Qt's own provider may read them).
class CKindOnlyIconProvider : public QAbstractFileIconProvider {
 public:
  CKindOnlyIconProvider()
      : m_Folder(QApplication::style()->standardIcon(QStyle::SP_DirIcon)),
        m_File(QApplication::style()->standardIcon(QStyle::SP_FileIcon)) {}

  QIcon icon(IconType type) const override { return type == File ? m_File : m_Folder; }
  QIcon icon(const QFileInfo& info) const override { return info.isDir() ? m_Folder : m_File; }
  QString type(const QFileInfo& info) const override {
    if (info.isDir()) return QStringLiteral("Folder");
    const QString suffix = info.suffix();
    return suffix.isEmpty() ? QStringLiteral("File") : suffix.toUpper() + QStringLiteral(" File");
  }

 private:
  const QIcon m_Folder;
  const QIcon m_File;
};

// The file system model keeps a bare pointer to its provider and may use it
// until the model is gone, so one provider serves every dialog for the life
// of the process.
QAbstractFileIconProvider* KindOnlyIconProvider() {
  static auto* provider = new CKindOnlyIconProvider;
  return provider;
}

// Hides the database files wherever the operator looks.
class CHideDatabaseFiles : public QSortFilterProxyModel {
 public:
  CHideDatabaseFiles(const QString& databaseName, QObject* parent)
      : QSortFilterProxyModel(parent), m_DatabaseName(databaseName.toStdString()) {}

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    const QString name = sourceModel()->index(row, 0, parent).data(QFileSystemModel::FileNameRole).toString();
    return !IsDatabaseFileName(name.toStdString(), m_DatabaseName);
  }

 private:
  const std::string m_DatabaseName;
};

}  // namespace

CSaveLogDialog::CSaveLogDialog(QWidget* parent, const QString& databasePath)
    : QFileDialog(parent, QStringLiteral("Save As")), m_DatabasePath(databasePath) {
  // The options come first: they decide which dialog is built.
  setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontUseCustomDirectoryIcons);
  setIconProvider(KindOnlyIconProvider());
  setProxyModel(new CHideDatabaseFiles(QFileInfo(databasePath).fileName(), this));
  setAcceptMode(QFileDialog::AcceptSave);
  setFileMode(QFileDialog::AnyFile);
  setNameFilter(QStringLiteral("Log Text (*.txt)"));
  setDefaultSuffix(QStringLiteral("txt"));
  setDirectory(StartFolder());
}

QString CSaveLogDialog::StartFolder() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
  return QDir::homePath();
}

QString CSaveLogDialog::Ask(QWidget* parent, const QString& databasePath) {
  CSaveLogDialog dialog(parent, databasePath);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  return dialog.selectedFiles().constFirst();
}

void CSaveLogDialog::accept() {
  const QStringList chosen = selectedFiles();
  if (!chosen.isEmpty() && IsDatabaseFile(chosen.constFirst().toStdString(), m_DatabasePath.toStdString())) {
    ShowMessage(this, QStringLiteral("This is a file of the server's database; choose another name."));
    return;
  }
  QFileDialog::accept();
}

}  // namespace quorvex::ui
