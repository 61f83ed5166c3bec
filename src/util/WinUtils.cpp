/*
 * Converts between hex text, bytes and Base64, and derives the module path, a spreading-factor
 * text and local time text. HexToBytes is lenient, dropping separators and every "0x" before
 * reading digits, while ParseHexStrict rejects any group that is not whole bytes of hex. Both read
 * digits through HexValue, which knows only uppercase, so each uppercases first.
 */
#include "util/WinUtils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

#include "util/Base64.h"

namespace quorvex {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void EraseAll(std::string& text, const char* what) {
  const std::size_t n = std::strlen(what);
  // The search resumes where the erase happened, so adjacent occurrences are removed too.
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.erase(pos, n);
  }
}

std::string ToUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool IsHexSeparator(char c) { return c == ' ' || c == '-' || c == ':' || c == '\t' || c == ','; }

// Appends the digits of one separated group, without its "0x" prefix; false
// when the group is not whole bytes of hex.
bool AppendGroupDigits(std::string_view group, std::string& digits) {
  // The prefix counts only at a group's start; an "0x" inside a group fails the hex check.
  if (group.size() >= 2 && group[0] == '0' && (group[1] == 'x' || group[1] == 'X')) group.remove_prefix(2);
  // "ABC" (odd) and a bare "0x" (empty after the prefix) are both rejected.
  if (group.empty() || group.size() % 2 != 0) return false;
  for (char c : group) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  digits.append(group);
  return true;
}

// The digits of every group of `text` in order; false when a group is bad.
bool StrictHexDigits(std::string_view text, std::string& digits) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of separators are skipped; empty text yields no digits and still succeeds.
    if (IsHexSeparator(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && !IsHexSeparator(text[end])) ++end;
    if (!AppendGroupDigits(text.substr(pos, end - pos), digits)) return false;
    pos = end;
  }
  return true;
}

}  // namespace

int CWinUtils::HexToBytes(const std::string& text, uint8_t* dst, int length, bool reverse) {
  // length must stay below kHexWorkSize because the walk may write work[length].
  if (dst == nullptr || length < 0 || length >= kHexWorkSize) return 0;

  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '-' && c != ':' && c != '\t' && c != ',') digits.push_back(c);
  }
  // The erase runs after separators are gone, so "0x" anywhere in the joined digits is removed.
  EraseAll(digits, "0x");
  EraseAll(digits, "0X");
  digits = ToUpper(std::move(digits));

  std::memset(dst, 0, static_cast<std::size_t>(length));
  std::array<uint8_t, kHexWorkSize> work{};

  // Every write lands at index i/2 <= length < kHexWorkSize: the walk stops at
  // the first digit beyond the requested length.
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const int value = HexValue(digits[i]);
    if (value < 0) return 0;
    uint8_t& slot = work[i / 2];
    // Two digits fill one slot: "A5" gives 0x0A, then 0xA5.
    slot = static_cast<uint8_t>((slot << 4) | value);
    consumed = i + 1;
    if (i / 2 >= static_cast<std::size_t>(length)) break;
  }
  // An odd trailing digit is not counted: "ABC" gives n = 1.
  const int n = static_cast<int>(consumed / 2);

  if (!reverse) {
    // The whole requested length is copied, so bytes past n come from the zeroed work array.
    std::memcpy(dst, work.data(), static_cast<std::size_t>(length));
  } else {
    // "010203" reversed gives 03 02 01; dst past n stays zero from the memset.
    for (int k = 0; k < n; ++k) dst[k] = work[static_cast<std::size_t>(n - 1 - k)];
  }
  return n;
}

int CWinUtils::ParseHexStrict(const std::string& text, uint8_t* dst, int capacity) {
  // A null dst is accepted only with capacity 0, which succeeds only when the text holds no
  // digits.
  if (capacity < 0 || (dst == nullptr && capacity > 0)) return -1;
  std::string digits;
  if (!StrictHexDigits(text, digits)) return -1;
  const std::size_t count = digits.size() / 2;
  // Too many bytes fail before anything is written, leaving dst untouched.
  if (count > static_cast<std::size_t>(capacity)) return -1;
  digits = ToUpper(std::move(digits));
  for (std::size_t k = 0; k < count; ++k) {
    dst[k] = static_cast<uint8_t>((HexValue(digits[2 * k]) << 4) | HexValue(digits[2 * k + 1]));
  }
  return static_cast<int>(count);
}

std::string CWinUtils::BytesToHex(const uint8_t* bytes, char separator, int count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  if (bytes == nullptr || count <= 0) return text;
  text.reserve(static_cast<std::size_t>(count) * 3);
  for (int i = 0; i < count; ++i) {
    // {0x0A, 0xFF} with ':' gives "0A:FF"; separator 0 gives "0AFF".
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
    if (separator != 0 && i + 1 < count) text.push_back(separator);
  }
  return text;
}

int CWinUtils::EncodeBase64InPlace(uint8_t* buffer, int count, std::size_t capacity) {
  if (buffer == nullptr || count < 0) return -1;
  // 5 bytes need (7 / 3) * 4 = 8 characters, and with the NUL a capacity of 9.
  const std::size_t textLength = (static_cast<std::size_t>(count) + 2) / 3 * 4;
  if (textLength + 1 > capacity) return -1;
  if (count == 0) {
    buffer[0] = 0;
    return 0;
  }
  CBase64 codec;
  if (!codec.SetData(buffer, static_cast<uint32_t>(count)) || !codec.Encode()) return -1;
  // The text overwrites the input bytes in the same buffer.
  std::memcpy(buffer, codec.GetOutput(), codec.GetOutputLength() + 1u);  // with its NUL
  return static_cast<int>(codec.GetOutputLength());
}

std::string CWinUtils::GetSfText(const std::string& datr) {
  const std::string upper = ToUpper(datr);
  // "SF7BW125" has its last 'B' at 3, so "SF7" is kept and stripped to "7"; no 'B' gives an empty
  // text.
  const std::size_t b = upper.rfind('B');
  std::string sf;
  if (b == std::string::npos) return sf;
  for (char c : upper.substr(0, b)) {
    if (c != 'S' && c != 'F') sf.push_back(c);
  }
  return sf;
}

std::string CWinUtils::GetModulePath(const std::string& name) {
  std::error_code error;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", error).string();
  // When the link cannot be read, the name comes back unchanged.
  if (error || exe.empty()) return name;
  const std::size_t slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : exe.substr(0, slash);
  // An executable at "/opt/q/bin/tool" with "Images" gives "/opt/q/bin/Images"; an empty name
  // gives the folder.
  return name.empty() ? dir : dir + "/" + name;
}

std::string CWinUtils::GetImagesPath() { return GetModulePath("Images"); }

std::string CWinUtils::LocalTimeText(const char* format, time_t when) {
  std::tm local{};
  // A null format or a failed conversion gives an empty text.
  if (format == nullptr || localtime_r(&when, &local) == nullptr) return std::string();
  char text[128];
  return std::string(text, std::strftime(text, sizeof text, format, &local));  // 0 when it does not fit
}

}  // namespace quorvex
