// CSaveLogDialog: the Save As dialog for the log lists' text files.
//
// The window process holds the database open, so nothing in it may open a
// database file behind SQLite's back (see persistence/DbFiles.h): a plain
// file dialog does, when its icon provider asks the MIME database for the
// type of a file whose name says nothing (the "-wal" and "-shm" files) and
// the database reads the file to find out. This dialog therefore never
// opens the files it lists:
//  - it is Qt's own widget dialog, never the desktop's (which may probe
//    files inside this process to show icons and previews);
//  - its icons and type names come from an entry's kind and name alone;
//  - the database files are not listed, and are refused when typed;
//  - it starts in the operator's documents folder, not the data directory.
#pragma once
#include <QFileDialog>
#include <QString>

namespace quorvex::ui {

class CSaveLogDialog : public QFileDialog {
  Q_OBJECT
 public:
  // `databasePath`: the open database, whose files stay out of reach.
  CSaveLogDialog(QWidget* parent, const QString& databasePath);

  // Runs the dialog modally: the file chosen (".txt" added when the
  // operator typed no suffix), or "" when cancelled.
  static QString Ask(QWidget* parent, const QString& databasePath);

  // Where the dialog opens: the documents folder, else the home folder.
  static QString StartFolder();

 public slots:
  // Refuses a database file with a message and stays open.
  void accept() override;

 private:
  QString m_DatabasePath;
};

}  // namespace quorvex::ui
