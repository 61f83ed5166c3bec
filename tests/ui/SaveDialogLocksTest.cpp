// Save As while the window holds the database: SQLite's locks are POSIX
// record locks, dropped by the close of any descriptor of the file in this
// process. After a Save As dialog has listed the data folder (names, icons,
// types) the window must still hold its locks, and another program that
// comes and goes must still see it as a user of the file and leave the
// write-ahead log alone.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QAbstractProxyModel>
#include <QFileSystemModel>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "WindowFixture.h"
#include "persistence/DbFixture.h"
#include "platform/Settings.h"
#include "support/ServerProcess.h"
#include "ui/dialogs/SaveLogDialog.h"
#include "ui/pages/PageRows.h"

namespace quorvex::ui::test {
namespace {

// Whether /proc/locks lists a POSIX lock of this process on `path`'s inode.
bool ThisProcessLocks(const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, kind, advisory, mode, pid, device;
    words >> number >> kind;
    if (kind == "->") words >> kind;  // a waiting lock
    words >> advisory >> mode >> pid >> device;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    if (kind != "POSIX" || pid != std::to_string(getpid()) ||
        sscanf(device.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3)
      continue;
    if (inode == file.st_ino && major == major(file.st_dev) && minor == minor(file.st_dev)) return true;
  }
  return false;
}

class SaveDialogLocksTest : public WindowFixture {
 protected:
  std::string DbPath() { return dir.File(CDbManager::kFileName); }
  QString DataFolder() { return QString::fromStdString(dir.Path().string()); }

  // Walks `dialog` into the data folder as an operator would, every file
  // shown, and lets it gather everything it shows there: the listing, each
  // entry's icon and type. Returns the names it lists.
  std::vector<std::string> BrowseDataFolder(QFileDialog& dialog) {
    auto* model = dialog.findChild<QFileSystemModel*>();
    EXPECT_NE(model, nullptr);
    if (model == nullptr) return {};
    bool loaded = false;
    QObject::connect(model, &QFileSystemModel::directoryLoaded, &dialog,
                     [&](const QString& path) { loaded = loaded || path == DataFolder(); });
    dialog.setNameFilter(QStringLiteral("*"));  // as when the operator types "*" as the name
    dialog.setDirectory(DataFolder());
    EXPECT_TRUE(PumpUntil([&] { return loaded; }));
    const QModelIndex folder = model->index(DataFolder());
    for (int row = 0; row < model->rowCount(folder); ++row) {
      (void)model->data(model->index(row, 0, folder), Qt::DecorationRole);
      (void)model->type(model->index(row, 0, folder));
    }
    Pump(100);  // the views paint what they show
    // What the views show: the rows the dialog's filter lets through.
    const QAbstractItemModel* view = dialog.proxyModel() != nullptr ? static_cast<QAbstractItemModel*>(dialog.proxyModel()) : model;
    const QModelIndex shown = dialog.proxyModel() != nullptr ? dialog.proxyModel()->mapFromSource(folder) : folder;
    std::vector<std::string> names;
    for (int row = 0; row < view->rowCount(shown); ++row)
      names.push_back(view->index(row, 0, shown).data().toString().toStdString());
    return names;
  }

  // Another program opens the database, reads and closes it.
  void AnotherProgramComesAndGoes() {
    const quorvex::test::TempDir output;
    std::string out, err;
    const auto exit = quorvex::test::RunToEnd(QUORVEX_ADMIN_BIN, {"--data-dir", dir.Path().string(), "app", "list"},
                                              output.Path().string(), &out, &err);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, 0) << err;
  }

  void ExpectTheDatabaseStillHeld() {
    EXPECT_TRUE(ThisProcessLocks(DbPath())) << "the window lost its lock on the database file";
    EXPECT_TRUE(ThisProcessLocks(DbPath() + "-shm")) << "the window lost its lock on the shared-memory file";
    AnotherProgramComesAndGoes();
    EXPECT_TRUE(std::filesystem::exists(DbPath() + "-wal")) << "another program took the window for gone";
    EXPECT_TRUE(std::filesystem::exists(DbPath() + "-shm"));
  }
};

TEST_F(SaveDialogLocksTest, EachPagesSaveDialogLeavesTheDatabaseLocksInPlace) {
  Open();
  std::ofstream(dir.File("notes.txt")) << "the operator's own file";
  ASSERT_TRUE(ThisProcessLocks(DbPath())) << "the window holds the database from the start";
  struct Case {
    const char* page;
    std::function<CCustomListCtrl*()> list;
    std::function<void()> save;
  };
  const Case cases[] = {
      {"server", [&] { return Page().LogList(); }, [&] { Page().SaveLog(); }},
      {"LoRa", [&] { return window->LoRaPage()->LogList(); }, [&] { window->LoRaPage()->SaveLog(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    c.list()->AppendRow(MakeListRow({"UP-LINK", "10 12:00:00 001"}, 0));
    c.list()->selectRow(0);
    std::vector<std::string> listed;
    QString startedIn;
    QTimer::singleShot(0, window.get(), [&] {
      auto* dialog = window->findChild<CSaveLogDialog*>();
      ASSERT_NE(dialog, nullptr) << "no Save As dialog opened";
      startedIn = dialog->directory().absolutePath();
      listed = BrowseDataFolder(*dialog);
      dialog->reject();
    });
    c.save();
    EXPECT_NE(startedIn, DataFolder()) << "the dialog opened in the data folder";
    EXPECT_NE(std::find(listed.begin(), listed.end(), "notes.txt"), listed.end()) << "the folder was not listed";
    for (const std::string& name : listed) EXPECT_EQ(name.find(CDbManager::kFileName), std::string::npos) << name;
    ExpectTheDatabaseStillHeld();
  }
}

TEST_F(SaveDialogLocksTest, ADatabaseFileIsNeverChosenNorWritten) {
  Open();
  // Typed into the dialog: refused, the dialog stays open.
  {
    CSaveLogDialog dialog(window.get(), QString::fromStdString(DbPath()));
    dialog.setDirectory(DataFolder());
    dialog.selectFile(QString::fromLatin1(CDbManager::kFileName) + "-wal");
    dialog.show();
    dialog.accept();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "This is a file of the server's database; choose another name.");
  }
  // Answered by other means (a link named like a text file): not written.
  const std::string link = dir.File("shortcut.txt");
  ASSERT_EQ(symlink(DbPath().c_str(), link.c_str()), 0);
  const auto sizeBefore = std::filesystem::file_size(DbPath());
  Page().ShowLogRecord(MakeRecord(CLog::Uplink));
  Page().LogList()->SelectAllRows();
  for (const std::string& answer : {DbPath(), link}) {
    Page().SetSavePathAsker([&] { return QString::fromStdString(answer); });
    Page().SaveLog();
    EXPECT_EQ(messages.back(), "This is a file of the server's database; the log was not saved.") << answer;
  }
  EXPECT_EQ(std::filesystem::file_size(DbPath()), sizeBefore);
  std::string reason;
  EXPECT_TRUE(app.m_LoRaDbMgr.CheckUsable(reason)) << reason;
  ExpectTheDatabaseStillHeld();
}

}  // namespace
}  // namespace quorvex::ui::test
