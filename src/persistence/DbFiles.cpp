/*
 * Decides whether a path belongs to a SQLite database's set of files. It first compares bare file
 * names with the database's name plus each companion suffix. Failing that, it compares stat()
 * device and inode numbers, so links and other spellings of the folder match too.
 */
#include "persistence/DbFiles.h"

#include <sys/stat.h>

#include <filesystem>

namespace quorvex {

namespace {

// The empty suffix stands for the database file itself.
const char* const kCompanionSuffixes[] = {"", "-wal", "-shm", "-journal"};

std::string FileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The same st_dev and st_ino mean the same file; a path that stat() cannot read matches nothing.
bool SameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool IsDatabaseFileName(const std::string& name, const std::string& databaseName) {
  // Without this, an empty name would match a bare file named "-wal" or "-shm".
  if (databaseName.empty()) return false;
  for (const char* suffix : kCompanionSuffixes) {
    if (name == databaseName + suffix) return true;
  }
  return false;
}

bool IsDatabaseFile(const std::string& path, const std::string& databasePath) {
  if (IsDatabaseFileName(FileNameOf(path), FileNameOf(databasePath))) return true;
  struct stat target {};
  if (stat(path.c_str(), &target) != 0) return false;  // a new file is nobody's
  for (const char* suffix : kCompanionSuffixes) {
    if (SameFile(target, databasePath + suffix)) return true;
  }
  return false;
}

}  // namespace quorvex
