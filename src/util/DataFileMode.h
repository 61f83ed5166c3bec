// The permissions of the files the programs create in the data directory:
// the database (every device key is in it), its -wal and -shm files and the
// settings file. They are made readable by their owner alone, whatever the
// umask of the shell or service that started the program, so that another
// local user cannot copy the keys.
//
// The one exception is a data directory shared on purpose with a group: when
// the directory belongs to a group other than the program's own (effective)
// group and that group may read the directory, new files are group-readable
// too (0640), so that the group's members (a backup or monitoring user) can
// read what the directory already lets them list. Otherwise 0600.
//
// Files that exist keep the mode they have: an operator who chose one keeps it.
#pragma once
#include <sys/types.h>

#include <string>

namespace quorvex {

// The mode for a new file in `directory`, by the rule above: 0640 or 0600.
// 0600 when the directory cannot be examined.
mode_t NewDataFileMode(const std::string& directory);

// What EnsureDataFile found or did.
enum class DataFileOutcome {
  kCreated,  // made empty with NewDataFileMode of its folder
  kExisted,  // something already had the name; left as it was
  kFailed,   // could not be made (errno tells why)
};

// Creates `path` as an empty file with NewDataFileMode of its folder when
// nothing has the name yet, with exactly that mode whatever the umask. A
// symbolic link under the name is never followed to create its target.
DataFileOutcome EnsureDataFile(const std::string& path);

// The folder of `path` ("." for a bare name).
std::string FolderOf(const std::string& path);

}  // namespace quorvex
