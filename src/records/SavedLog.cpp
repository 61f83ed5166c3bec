/*
 * Builds the saved-log text: a header framed by two rules, then one line per row with fixed-width
 * fields. FormatSavedLog makes two passes over the rows. The first widens SavedLogWidths over
 * every row, and only then is any line written, so all lines share the same APP and MAC field
 * edges. A caller streaming rows must likewise finish widening before the first line.
 * WriteSavedLog formats the whole text before it opens the file.
 */
#include "records/SavedLog.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/Trace.h"

namespace quorvex {
namespace {

constexpr char kIndent[] = "   ";
constexpr char kLineEnd[] = "\r\n";
constexpr size_t kRuleLength = 98;
constexpr size_t kAppColumn = 2;
constexpr size_t kMacColumn = 3;
constexpr size_t kMinWideWidth = 20;  // APP and MAC, before the margin
// With a minimum of 20 and this margin, a column whose longest text is 12 gets a field of 25, and
// one whose longest is 30 gets 35.
constexpr size_t kWideMargin = 5;
constexpr size_t kTypeWidth = 15;
constexpr size_t kOtherWidth = 20;

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// `text` left-aligned in a field of `width`, as "%-*s" would print it.
std::string Padded(const std::string& text, size_t width) {
  std::string field = text;
  // A text as long as the field or longer is kept whole, so it pushes the rest of its line to the
  // right instead of being cut.
  if (field.size() < width) field.append(width - field.size(), ' ');
  return field;
}

void AppendHeaderLine(std::string& out, const std::string& text) {
  out += kIndent;
  out += text;
  out += kLineEnd;
}

// The field width of a wide column whose longest text is `longest`.
size_t WideWidth(size_t longest) { return std::max(kMinWideWidth, longest) + kWideMargin; }

size_t TextSize(const std::vector<std::string>& row, size_t column) {
  // A row too short to have this column counts as 0, which never changes the max, so short rows
  // neither widen nor narrow the field.
  return column < row.size() ? row[column].size() : 0;
}

}  // namespace

std::string SavedLogTimeText(time_t when) {
  std::tm local{};
  // When localtime_r cannot convert `when`, the header's time line is left empty rather than the
  // save failing.
  if (localtime_r(&when, &local) == nullptr) return std::string();
  return FormatTraceTime(local);
}

std::string SavedLogHeader(const std::string& timeText) {
  const std::string rule(kRuleLength, '=');
  std::string out;
  AppendHeaderLine(out, rule);
  AppendHeaderLine(out, "LORAWAN NETWORK SERVER");
  AppendHeaderLine(out, timeText);
  AppendHeaderLine(out, kSavedLogPublisher);
  AppendHeaderLine(out, kSavedLogContact);
  AppendHeaderLine(out, rule);
  out += kLineEnd;
  return out;
}

void SavedLogWidths::Widen(const std::vector<std::string>& row) {
  app = std::max(app, TextSize(row, kAppColumn));
  mac = std::max(mac, TextSize(row, kMacColumn));
}

std::string SavedLogLine(const std::vector<std::string>& row, const SavedLogWidths& widths) {
  std::string out = kIndent;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i == 0) {
      // The added space keeps a type text of 15 or more characters apart from the next field;
      // shorter ones end up 15 wide either way.
      out += Padded(row[i] + " ", kTypeWidth);
    } else if (i == kAppColumn) {
      out += Padded(row[i], WideWidth(widths.app));
    } else if (i == kMacColumn) {
      out += Padded(row[i], WideWidth(widths.mac));
    } else {
      out += Padded(row[i], kOtherWidth);
    }
  }
  out += kLineEnd;
  return out;
}

std::string FormatSavedLog(const std::vector<std::vector<std::string>>& rows, const std::string& timeText) {
  SavedLogWidths widths;
  for (const auto& row : rows) widths.Widen(row);
  std::string out = SavedLogHeader(timeText);
  for (const auto& row : rows) out += SavedLogLine(row, widths);
  return out;
}

std::string WithSavedLogSuffix(const std::string& path) {
  const size_t nameStart = path.find_last_of('/') + 1;  // 0 when there is no folder
  const size_t dot = path.find_last_of('.');
  // For "logs/run.txt", nameStart is 5 and the dot is at 8, so the path is kept; for
  // "logs/.hidden" the dot sits at nameStart, so ".txt" is added; for "a.b/c" the dot lies in the
  // folder and ".txt" is added.
  const bool hasSuffix = dot != std::string::npos && dot > nameStart && dot + 1 < path.size();
  if (hasSuffix) return path;
  return path + (!path.empty() && path.back() == '.' ? "txt" : ".txt");
}

bool WriteSavedLog(const std::string& path, const std::vector<std::vector<std::string>>& rows, time_t now) {
  const std::string content = FormatSavedLog(rows, SavedLogTimeText(now));
  // Binary mode writes the CRLF line ends byte for byte.
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "wb"));
  if (!file) return false;
  const bool written = fwrite(content.data(), 1, content.size(), file.get()) == content.size();
  // Buffered data only reaches the file on close; a failed close is a lost write.
  return fclose(file.release()) == 0 && written;
}

}  // namespace quorvex
