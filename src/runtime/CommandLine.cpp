/*
 * Parses and normalizes the option values shared by the server programs. Each parser returns false
 * and leaves its outputs untouched when the text is rejected, writing them only after every check
 * has passed. Directories are made absolute once, so a later change of working directory cannot
 * change which folder is meant.
 */
#include "runtime/CommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "util/WinUtils.h"

namespace quorvex {

bool ParsePort(const char* text, int& port) {
  if (text == nullptr || *text == 0) return false;
  errno = 0;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  // *end rejects trailing text such as "80x" and errno catches overflow of long, but strtol still
  // lets a leading blank or '+' through, which is why the digit-only wrapper exists.
  if (errno != 0 || *end != 0 || value < 1 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

namespace {

// ParsePort, for digits only (strtol would also take a sign and blanks).
bool ParsePortDigits(const std::string& text, int& port) {
  if (text.find_first_not_of("0123456789") != std::string::npos) return false;
  return ParsePort(text.c_str(), port);
}

}  // namespace

bool ParseListenAddress(const char* text, std::string& host, int& port) {
  if (text == nullptr) return false;
  const std::string given = text;
  const std::size_t colon = given.rfind(':');
  if (colon == std::string::npos) {
    if (!ParsePortDigits(given, port)) return false;
    host = kDefaultMetricsHost;
    return true;
  }
  std::string name = given.substr(0, colon);
  // "[::1]:9100" splits at its last colon into "[::1]" and "9100", and stripping the brackets
  // gives host "::1", port 9100.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets, or the port is ambiguous
  }
  // Fails for ":9100", for "[]:9100" (empty once stripped), and for names holding blanks or stray
  // brackets.
  if (name.empty() || name.find_first_of(" \t[]") != std::string::npos) return false;
  if (!ParsePortDigits(given.substr(colon + 1), port)) return false;
  host = name;
  return true;
}

std::string AbsoluteDir(const std::string& dir) {
  if (dir.empty()) return dir;
  std::error_code error;
  std::filesystem::path path = std::filesystem::canonical(dir, error);
  // canonical fails for a path that does not exist; the fallback then only makes it absolute and
  // drops "." and ".." steps lexically, leaving symbolic links unresolved.
  if (error) path = std::filesystem::absolute(dir, error).lexically_normal();
  if (error) return dir;
  // A trailing slash can survive here ("/data/" stays "/data/"); the loop below strips it but
  // stops at a lone "/".
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

namespace {

std::string DefaultDataDir() {
#ifdef QUORVEX_DEFAULT_DATA_DIR
  return QUORVEX_DEFAULT_DATA_DIR;
#else
  return CWinUtils::GetModulePath();
#endif
}

}  // namespace

std::string DataDirOrDefault(const std::string& given) {
  return AbsoluteDir(given.empty() ? DefaultDataDir() : given);
}

bool ParseLogKeep(const char* text, int64_t& rows) {
  // Checking the first character rejects " 5", "+5" and "-0", all of which strtoll would otherwise
  // accept.
  if (text == nullptr || *text < '0' || *text > '9') return false;  // no sign, no space
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text, &end, 10);
  if (errno != 0 || *end != 0 || value < 0 || value > kMaxLogKeepRows) return false;
  rows = value;
  return true;
}

}  // namespace quorvex
