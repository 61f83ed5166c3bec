// Reading a desktop entry's Exec line back as a desktop does: the key
// file's string escapes first, then the quoted words and their escapes,
// then the "%%" field code. Test support for the autostart entry.
#pragma once
#include <string>
#include <vector>

namespace quorvex::test {

// The words of the Exec line of desktop entry `entry`; {"<...>"} naming the
// problem when the line is missing or a desktop would refuse it.
inline std::vector<std::string> ExecArguments(const std::string& entry) {
  const size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return {"<no Exec line>"};
  const std::string value = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  std::string line;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      line += value[i];
      continue;
    }
    const char next = value[++i];
    line += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
  }
  std::vector<std::string> words;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') continue;
    if (line[i] != '"') return {"<unquoted word>"};
    std::string word;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') {
        word += line[++i];
      } else if (line[i] == '`' || line[i] == '$' || line[i] == '%') {
        return {"<unescaped reserved character>"};
      } else {
        word += line[i];
      }
    }
    if (i == line.size()) return {"<unterminated quote>"};
    words.push_back(word);
  }
  return words;
}

}  // namespace quorvex::test
