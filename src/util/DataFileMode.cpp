#include "util/DataFileMode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace quorvex {

mode_t NewDataFileMode(const std::string& directory) {
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0) return 0600;
  const bool sharedGroup = info.st_gid != getegid() && (info.st_mode & S_IRGRP) != 0;
  return sharedGroup ? 0640 : 0600;
}

std::string FolderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

DataFileOutcome EnsureDataFile(const std::string& path) {
  const mode_t mode = NewDataFileMode(FolderOf(path));
  // O_EXCL fails on any existing name, a dangling link included, so that a
  // link planted under the name cannot make us create a file elsewhere.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno == EEXIST ? DataFileOutcome::kExisted : DataFileOutcome::kFailed;
  // The umask may have taken bits away; the mode is set as meant. Should
  // that fail, the umask can only have made the file narrower still.
  (void)fchmod(fd, mode);
  close(fd);
  return DataFileOutcome::kCreated;
}

}  // namespace quorvex
