// Helpers for tests that run the built program or need a scratch folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarsil::testing {

// A fresh empty directory under the system's temporary folder, removed
// when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes text to a file in the folder and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the built tarsil with args in dir, feeding stdin_text on standard
// input (empty: end of input at once).
RunResult run_tarsil(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     const std::string& stdin_text = "");

// The whole content of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// A path below the source tree (for fixtures such as tests/cases/<name>).
std::filesystem::path source_path(const std::string& relative);

}  // namespace tarsil::testing
