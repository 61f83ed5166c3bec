// Which paths are the database's own files, that a process holding the
// database open must leave to SQLite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "persistence/DbFiles.h"
#include "support/TempDir.h"

namespace quorvex {
namespace {

// Checks IsDatabaseFileName and IsDatabaseFile. A name matches the database name itself or that
// name with -wal, -shm or -journal appended, and nothing else. A path also counts when it has such
// a name in any folder, whether or not the file exists, or when a symbolic or hard link makes it
// the database or its -wal file.
TEST(DbFilesTest, TheFileAndItsCompanionsAreKnownByName) {
  const struct {
    const char* name;
    bool database;
  } cases[] = {
      {"LoRaDB_V001.db", true},         {"LoRaDB_V001.db-wal", true},  {"LoRaDB_V001.db-shm", true},
      {"LoRaDB_V001.db-journal", true}, {"LoRaDB_V001.db.txt", false}, {"LoRaDB_V001.db-wal.txt", false},
      {"LoRaDB_V001", false},           {"other.db-wal", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDatabaseFileName(c.name, "LoRaDB_V001.db"), c.database) << c.name;
  // An empty database name matches nothing, not even a bare suffix.
  EXPECT_FALSE(IsDatabaseFileName("-wal", ""));
}

TEST(DbFilesTest, APathIsADatabaseFileByNameOrByIdentity) {
  test::TempDir dir;
  const std::string database = dir.File("LoRaDB_V001.db");
  // Both the database and its -wal file exist, so the links below point at real files.
  for (const char* suffix : {"", "-wal"}) std::ofstream(database + suffix) << "x";
  std::ofstream(dir.File("notes.txt")) << "x";
  ASSERT_EQ(symlink(database.c_str(), dir.File("link.txt").c_str()), 0);
  ASSERT_EQ(symlink((database + "-wal").c_str(), dir.File("wal-link.txt").c_str()), 0);
  // A hard link is a second name of the same file, so only its identity, not its name, can show it
  // is the database.
  ASSERT_EQ(link(database.c_str(), dir.File("hard.txt").c_str()), 0);
  const struct {
    std::string path;
    bool database;
  } cases[] = {
      {database, true},
      {dir.File("LoRaDB_V001.db-shm"), true},         // not there yet, but SQLite's
      {"/elsewhere/LoRaDB_V001.db-wal", true},         // the same name in another folder
      {dir.File("link.txt"), true},
      {dir.File("wal-link.txt"), true},
      {dir.File("hard.txt"), true},
      {dir.File("notes.txt"), false},
      {dir.File("new.txt"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDatabaseFile(c.path, database), c.database) << c.path;
}

}  // namespace
}  // namespace quorvex
