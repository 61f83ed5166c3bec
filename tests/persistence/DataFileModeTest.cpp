// The modes of the files the programs make in the data directory: private to
// their user, group-readable only in a directory shared with another group,
// and never changed on a file that exists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "persistence/DbManager.h"
#include "platform/Settings.h"
#include "support/TempDir.h"
#include "util/DataFileMode.h"

namespace quorvex {
namespace {

constexpr gid_t kOtherGroup = 4343;

mode_t PermissionsOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

// Restores the umask the test found.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : m_Before(umask(mask)) {}
  ~ScopedUmask() { umask(m_Before); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t m_Before;
};

// The database with its -wal and -shm files (open, so they exist) and the
// settings file, made in `dir`; their modes.
std::vector<mode_t> ModesOfNewFiles(const std::string& dir) {
  CDbManager db;
  db.Open(dir);
  EXPECT_TRUE(db.IsOpen());
  CSettingsBlock settings;
  EXPECT_TRUE(settings.SaveSettings(dir + "/" + kSettingsFileName));
  const std::string file = dir + "/" + CDbManager::kFileName;
  return {PermissionsOf(file), PermissionsOf(file + "-wal"), PermissionsOf(file + "-shm"),
          PermissionsOf(dir + "/" + kSettingsFileName)};
}

TEST(DataFileModeTest, NewFilesArePrivateUnlessTheDirectoryIsSharedWithAnotherGroup) {
  const struct {
    const char* what;
    mode_t dirMode;
    bool otherGroup;  // the directory belongs to a group that is not ours
    mode_t files;
  } cases[] = {
      {"own group, open directory", 0755, false, 0600},
      {"own group, private directory", 0700, false, 0600},
      {"another group that may read the directory", 0750, true, 0640},
      {"another group that may only enter the directory", 0710, true, 0600},
      {"another group without access", 0700, true, 0600},
  };
  const ScopedUmask mask(0);  // the loosest: nothing is taken away
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    if (c.otherGroup && chown(dir.Path().c_str(), static_cast<uid_t>(-1), kOtherGroup) != 0) {
      ASSERT_NE(geteuid(), 0u) << "root can give a directory to any group";
      continue;  // a user can give a directory only to his own groups
    }
    ASSERT_EQ(chmod(dir.Path().c_str(), c.dirMode), 0);
    EXPECT_EQ(NewDataFileMode(dir.Path().string()), c.files);
    for (const mode_t mode : ModesOfNewFiles(dir.Path().string())) EXPECT_EQ(mode, c.files);
  }
}

// An operator who chose a mode for his files keeps it: the database is
// opened as it is, and a saved settings file keeps the mode of the one it
// replaces.
TEST(DataFileModeTest, FilesThatExistKeepTheirMode) {
  const ScopedUmask mask(077);
  test::TempDir dir;
  const std::string database = dir.File(CDbManager::kFileName);
  const std::string settings = dir.File(kSettingsFileName);
  for (const std::string& path : {database, settings}) {
    std::ofstream(path).flush();
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }
  CDbManager db;
  db.Open(dir.Path().string());
  ASSERT_TRUE(db.IsOpen());
  CSettingsBlock block;
  block.m_bAutoReg = 0;
  ASSERT_TRUE(block.SaveSettings(settings));
  EXPECT_EQ(PermissionsOf(database), 0644u);
  EXPECT_EQ(PermissionsOf(database + "-wal"), 0644u);  // SQLite gives its files the database's mode
  EXPECT_EQ(PermissionsOf(settings), 0644u);
}

// A name already taken is left alone, and a link under the name is not
// followed to make a file elsewhere.
TEST(DataFileModeTest, EnsureDataFileMakesOnlyAMissingFile) {
  test::TempDir dir;
  const std::string outside = dir.File("outside");
  const std::string link = dir.File("link");
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  EXPECT_EQ(EnsureDataFile(link), DataFileOutcome::kExisted);
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(EnsureDataFile(dir.File("new")), DataFileOutcome::kCreated);
  EXPECT_EQ(EnsureDataFile(dir.File("new")), DataFileOutcome::kExisted);
  EXPECT_EQ(EnsureDataFile(dir.File("missing/new")), DataFileOutcome::kFailed);
}

}  // namespace
}  // namespace quorvex
