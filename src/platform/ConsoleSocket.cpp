/*
 * Finds, checks and prepares the folder that holds the trace console's Unix datagram socket, and
 * connects to that socket. The console side calls PrepareConsoleFolder, which takes the usual
 * folder or makes a mkdtemp fallback beside it. The server side walks ConsoleFolderCandidates,
 * builds each socket path with ConsoleSocketPath, checks it with IsOwnSocket, and connects through
 * ConsoleAddress and ConnectConsoleSocket. Every ownership check goes through lstat, so a symbolic
 * link is judged as itself and never as its target.
 */
#include "platform/ConsoleSocket.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace quorvex {
namespace {

// The entry at `path` itself, without following a symbolic link.
std::optional<struct stat> EntryAt(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // Avoids a doubled slash: JoinPath("/tmp/a/", "s") and JoinPath("/tmp/a", "s") both give
  // "/tmp/a/s".
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

}  // namespace

std::string ConsoleFolderFor(const char* runtimeDir, uid_t euid) {
  // A relative runtime folder would depend on the current directory of
  // whichever program asks, so the server and the console could disagree.
  if (runtimeDir != nullptr && runtimeDir[0] == '/') return JoinPath(runtimeDir, "quorvex");
  // With no usable runtime folder, euid 1000 gives "/tmp/quorvex-1000".
  return "/tmp/quorvex-" + std::to_string(euid);
}

std::string ConsoleFolder() { return ConsoleFolderFor(std::getenv("XDG_RUNTIME_DIR"), geteuid()); }

std::string ConsoleSocketPath(std::string_view folder, std::string_view name) { return JoinPath(folder, name); }

std::optional<sockaddr_un> ConsoleAddress(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must end with a NUL inside sun_path.
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

bool IsPrivateFolder(const std::string& folder) {
  const auto info = EntryAt(folder);
  // Mode 0700 passes, while 0750 or 0701 fails on the 077 mask.
  return info && S_ISDIR(info->st_mode) && info->st_uid == geteuid() && (info->st_mode & 077) == 0;
}

// A missing folder is not taken, because EntryAt gives no entry and the console can still make it.
bool IsFolderTaken(const std::string& folder) { return EntryAt(folder).has_value() && !IsPrivateFolder(folder); }

std::string FallbackFolderPattern(std::string_view folder) { return std::string(folder) + ".XXXXXX"; }

namespace {

constexpr std::size_t kRandomPartLength = 6;  // the X's of the mkdtemp pattern

// The private fallback folders of `folder` with their change times.
std::vector<std::pair<time_t, std::string>> FallbackFolders(const std::string& folder) {
  const std::filesystem::path usual(folder);
  const std::string prefix = usual.filename().string() + ".";
  std::string parent = usual.parent_path().string();
  if (parent.empty()) parent = ".";
  std::vector<std::pair<time_t, std::string>> found;
  DIR* dir = opendir(parent.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    // For the folder "/tmp/quorvex-1000" the prefix is "quorvex-1000." (13 characters), so only
    // 19-character names pass.
    if (name.size() != prefix.size() + kRandomPartLength || !name.starts_with(prefix)) continue;
    const std::string path = JoinPath(parent, name);
    const auto info = EntryAt(path);
    // A folder of this form made by another user fails the owner or mode check and is skipped.
    if (info && IsPrivateFolder(path)) found.emplace_back(info->st_mtime, path);
  }
  closedir(dir);
  return found;
}

}  // namespace

std::vector<std::string> ConsoleFolderCandidates(const std::string& folder) {
  if (IsPrivateFolder(folder)) return {folder};
  auto found = FallbackFolders(folder);
  // The console started last is the one most likely still running.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> folders;
  for (auto& entry : found) folders.push_back(std::move(entry.second));
  return folders;
}

ConsoleFolderChoice PrepareConsoleFolder(const std::string& folder) {
  ConsoleFolderChoice choice;
  // EEXIST only means something stands there, so IsPrivateFolder still decides whether it is
  // usable.
  if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
    if (IsPrivateFolder(folder)) {
      choice.folder = folder;
      return choice;
    }
    choice.problem = folder + " is not a private folder of this user (a directory, not a symbolic link, owned by uid " +
                     std::to_string(geteuid()) + " with no group or other permissions)";
  } else {
    choice.problem = "cannot make the folder " + folder + ": " + std::strerror(errno);
  }
  std::string pattern = FallbackFolderPattern(folder);
  // mkdtemp rewrites the X's in place, so on success `pattern` holds the new folder's name; on
  // failure choice.folder stays empty.
  if (mkdtemp(pattern.data()) == nullptr) {
    choice.problem += "; cannot make a folder " + FallbackFolderPattern(folder) + " either: " + std::strerror(errno);
    return choice;
  }
  choice.folder = pattern;
  choice.fallback = true;
  return choice;
}

bool IsOwnSocket(const std::string& path) {
  const auto info = EntryAt(path);
  return info && S_ISSOCK(info->st_mode) && info->st_uid == geteuid();
}

int ConnectConsoleSocket(const sockaddr_un& address) {
  // SOCK_CLOEXEC keeps the descriptor out of programs this process later executes.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Connect fails when nothing is bound at the path; the descriptor is closed so the caller only
  // ever sees -1.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace quorvex
