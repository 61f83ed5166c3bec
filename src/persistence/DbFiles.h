// The files SQLite keeps for one database: the file itself and, beside it,
// its write-ahead log ("-wal"), shared-memory index ("-shm") and rollback
// journal ("-journal").
//
// A process that holds the database open must never open one of them
// outside SQLite, not even to read a byte or guess its type: SQLite's locks
// are POSIX record locks, which belong to the process and are all released
// by the close of any descriptor of the file. Without them the next program
// to close the database believes it was the last user, checkpoints and
// deletes the -wal and -shm files under the running server. These checks
// look at names and stat() results only; they never open a file.
#pragma once
#include <string>

namespace quorvex {

// True when the bare file name `name` is the database file named
// `databaseName` (a bare name too) or one of its companions.
bool IsDatabaseFileName(const std::string& name, const std::string& databaseName);

// True when `path` names one of the files of the database at
// `databasePath`: by its file name (in any folder), or because it is the
// same file (a link to it, another spelling of its folder).
bool IsDatabaseFile(const std::string& path, const std::string& databasePath);

}  // namespace quorvex
