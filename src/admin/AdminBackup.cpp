// The database commands: `backup FILE` writes a consistent copy of the
// database while the server runs, and `restore-counters` makes a restored
// copy safe to serve from by raising every device's downlink counter.
//
// The copy is SQLite's VACUUM INTO, read in one read transaction: it sees the
// file as it was when it began and never waits for the server's writes, nor
// starts over because of them (the sqlite3 shell's .backup restarts after
// every write of another connection, and under a steady load never ends).
// It is written beside the target under a temporary name, flushed to disk
// and then renamed, so that FILE is either absent or a whole copy.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "admin/AdminContext.h"
#include "admin/AdminTool.h"
#include "lorawan/FrameCounter.h"
#include "records/DbMaintenance.h"

namespace quorvex::admin {

namespace {

namespace fs = std::filesystem;

// Why `target` cannot take a copy, or empty when it can.
std::string TargetProblem(const fs::path& target, bool overwrite) {
  std::error_code error;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, error)) return "the folder '" + folder.string() + "' does not exist";
  if (fs::is_directory(target, error)) return "'" + target.string() + "' is a folder; name the copy's file";
  if (fs::exists(target, error) && !overwrite) {
    return "'" + target.string() + "' already exists; add --overwrite to replace it";
  }
  return {};
}

// A file of its own beside `target` for the copy to be written into
// (VACUUM INTO takes an empty file); empty when none can be made.
std::string MakeScratchFile(const fs::path& target, std::string& problem) {
  std::string pattern = target.string() + ".partial-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    problem = "cannot write in the folder of '" + target.string() + "': " + strerror(errno);
    return {};
  }
  close(fd);
  return pattern;
}

// fsync of a file or folder; false when it could not be opened or flushed.
bool Flush(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed;
}

// Moves the flushed copy to `target` (replacing it only with `overwrite`)
// and flushes the folder, so that the name survives a power loss too.
std::string Publish(const std::string& scratch, const fs::path& target, bool overwrite) {
  if (!Flush(scratch, O_RDONLY)) return "the copy could not be flushed to disk: " + std::string(strerror(errno));
  const unsigned flags = overwrite ? 0 : RENAME_NOREPLACE;
  if (renameat2(AT_FDCWD, scratch.c_str(), AT_FDCWD, target.c_str(), flags) != 0) {
    if (errno == EEXIST) return "'" + target.string() + "' already exists; add --overwrite to replace it";
    return "the copy could not be named '" + target.string() + "': " + strerror(errno);
  }
  Flush(target.has_parent_path() ? target.parent_path().string() : ".", O_RDONLY | O_DIRECTORY);
  return {};
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes the copy to `target` through a scratch file, which goes on failure.
std::string WriteCopy(CDbManager& db, const fs::path& target, bool overwrite) {
  std::string problem;
  const std::string scratch = MakeScratchFile(target, problem);
  if (scratch.empty()) return problem;
  problem = CopyDatabaseInto(db, scratch);
  if (problem.empty()) problem = Publish(scratch, target, overwrite);
  else problem = "the copy failed: " + problem;
  if (!problem.empty()) unlink(scratch.c_str());
  return problem;
}

int Backup(AdminContext& ctx) {
  if (const int status = ctx.CheckOptions({}); status != kExitDone) return status;
  const auto file = ctx.Word(1);
  if (!file || ctx.args.words.size() > 2) return ctx.Usage("backup needs one file name");
  const fs::path target(*file);
  const bool overwrite = ctx.args.switches.count("overwrite") != 0;
  if (const std::string problem = TargetProblem(target, overwrite); !problem.empty()) return ctx.Refuse(problem);
  const auto start = std::chrono::steady_clock::now();
  if (const std::string problem = WriteCopy(ctx.session->db, target, overwrite); !problem.empty()) {
    return ctx.Refuse(problem);
  }
  std::error_code error;
  Json::Value details(Json::objectValue);
  details["file"] = *file;
  details["bytes"] = static_cast<Json::UInt64>(fs::file_size(target, error));
  details["seconds"] = SecondsSince(start);
  return ctx.Done("copied the database to " + *file, details);
}

// The margin of restore-counters: a downlink counter may move ahead by less
// than a device's largest accepted gap, or the device refuses the frames.
constexpr int64_t kMaxMargin = kMaxFCntGap - 1;

bool ReadMargin(const AdminContext& ctx, int64_t& margin, std::string& problem) {
  const auto text = ctx.Value("margin");
  problem = "--margin: give the downlinks a device may have had since the copy, 1 to " + std::to_string(kMaxMargin);
  if (!text) return false;
  char* end = nullptr;
  errno = 0;
  margin = std::strtoll(text->c_str(), &end, 10);
  return errno == 0 && !text->empty() && *end == 0 && margin >= 1 && margin <= kMaxMargin;
}

int RestoreCounters(AdminContext& ctx) {
  if (const int status = ctx.CheckOptions({"margin"}); status != kExitDone) return status;
  if (ctx.args.words.size() > 1) return ctx.Usage("restore-counters takes no operand");
  int64_t margin = 0;
  std::string problem;
  if (!ReadMargin(ctx, margin, problem)) return ctx.Usage(problem);
  const int64_t devices = RaiseDownlinkCounters(ctx.session->db, margin);
  if (devices < 0) return ctx.Refuse("the database refused the change");
  Json::Value details(Json::objectValue);
  details["devices"] = static_cast<Json::Int64>(devices);
  details["margin"] = static_cast<Json::Int64>(margin);
  return ctx.Done("raised the downlink counter of " + std::to_string(devices) + " devices by " +
                      std::to_string(margin),
                  details);
}

}  // namespace

int RunBackupCommand(AdminContext& ctx) { return Backup(ctx); }

int RunRestoreCountersCommand(AdminContext& ctx) { return RestoreCounters(ctx); }

}  // namespace quorvex::admin
