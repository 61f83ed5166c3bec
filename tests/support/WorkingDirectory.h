// Runs the rest of a scope in another working directory, for tests of what
// relative paths mean; the previous one comes back when it ends. Each test
// runs in a process of its own (CTest), so no other test sees the change.
#pragma once
#include <filesystem>

namespace quorvex::test {

class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir) : m_Previous(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(m_Previous, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path m_Previous;
};

}  // namespace quorvex::test
