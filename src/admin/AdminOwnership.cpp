// Files the tool leaves in the data directory when run as root (`sudo
// quorvex-admin ...`): the server runs as the directory's owner and could
// not write a settings file or database that root owns, so they are given
// to that owner.
#include <sys/stat.h>
#include <unistd.h>

#include "admin/AdminContext.h"

namespace quorvex::admin {

namespace {

// Gives `path` to `owner`'s user and group when it is a regular file root owns.
void GiveToOwner(const std::string& path, const struct stat& owner) {
  struct stat file {};
  if (lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != 0) return;
  // On failure the file stays root's; the server's own open then reports
  // what it cannot write.
  [[maybe_unused]] const int changed = lchown(path.c_str(), owner.st_uid, owner.st_gid);
}

}  // namespace

void GiveFilesToDirectoryOwner(const std::string& dataDir) {
  if (geteuid() != 0) return;
  struct stat dir {};
  if (stat(dataDir.c_str(), &dir) != 0 || dir.st_uid == 0) return;
  const std::string database = dataDir + "/" + CDbManager::kFileName;
  for (const std::string& path : {dataDir + "/" + kSettingsFileName, database, database + "-wal", database + "-shm"}) {
    GiveToOwner(path, dir);
  }
}

}  // namespace quorvex::admin
