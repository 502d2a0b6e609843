// Helpers for tests that run the built program or need a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "text_files.h"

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
  bool timed_out = false;  // killed at the time limit of run_tarsil_under
  // The name the system gave the process (/proc/<pid>/comm, as ps -C and
  // pgrep match it), read as it ended; run_tarsil_under only.
  std::string process_name;
  // The most the process held resident (the system's count, in kB, as it
  // ended); run_tarsil_under only.
  long peak_kb = 0;
};

// Runs the built tarsil with args in dir, feeding stdin_text on standard
// input (empty: end of input at once).
RunResult run_tarsil(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     const std::string& stdin_text = "");

// As run_tarsil (end of input at once), with no file that the program
// writes allowed to grow beyond max_file_bytes, as "ulimit -f" sets it in
// a shell (the signal of the limit left at its default, which ends the
// process unless the program ignores it): the program is to take a write
// past it as failed, "File too large", as on a file system full there.
RunResult run_tarsil_limited(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             long max_file_bytes);

// The limits a run of run_tarsil_under is started with (0: none).
struct RunLimits {
  long max_file_bytes = 0;                 // as run_tarsil_limited
  unsigned long long address_space = 0;    // bytes of address space (ulimit -v)
  int seconds = 0;                         // killed after this many seconds, with timed_out set
  std::vector<std::string> environment;    // "NAME=value" settings added to the run's environment
  // Standard output is a pipe of one page that the test closes after it
  // has read this many bytes, as "tarsil ... | head" does (-1: read to the
  // end). Whatever is written after that fails on a closed pipe.
  long screen_closed_after = -1;
  // The run is started from a small launcher, so that peak_kb is the
  // run's own (a process forked from the test program starts with its
  // pages, which the system counts in the peak); process_name is then the
  // launcher's.
  bool own_peak = false;
};
// As run_tarsil (end of input at once), under the limits.
RunResult run_tarsil_under(const std::filesystem::path& dir, const std::vector<std::string>& args,
                           const RunLimits& limits);

// How a run of the built program ended, for the assertions below. Each
// also fails when standard error holds a sanitizer report
// ("ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer") or the
// traceback of an internal fault of the checked build, so that a crash or
// fault after the checked output cannot pass for the expected end.
::testing::AssertionResult no_sanitizer_report(const RunResult& r);
// An error stop (status 1) whose standard output or standard error holds
// text.
::testing::AssertionResult stopped_with(const RunResult& r, const std::string& text);
// An error stop at the named step that is not built yet.
::testing::AssertionResult stopped_at_notyet(const RunResult& r, const std::string& routine);
// A normal end (status 0).
::testing::AssertionResult ended_normally(const RunResult& r);
// The exit status of a run whose estimation ended without converging, as
// the README documents it.
inline constexpr int unconverged_exit_status = 4;
// A normal end after an estimation that did not converge: every result
// written, status unconverged_exit_status, the note that says so
// (" *** Estimation ended WITHOUT CONVERGENCE") on standard output, and the
// closing line " "TARSIL" ended without convergence !" in place of
// " "TARSIL" has finished !".
::testing::AssertionResult ended_unconverged(const RunResult& r);
// The run stopped with the first text of said (stops) or ended normally,
// and its standard output holds every text of said and none of not_said.
void expect_says(const RunResult& r, bool stops, const std::vector<std::string>& said,
                 const std::vector<std::string>& not_said);

// What a user meets in plain words: text (a screen or a log) holds none of
// the program's internal words (a routine's name, an internal label or
// setting: "Routine \"", "eigzer", "imprssor", "pheadset", "GENMMD",
// "iranno", ...). A failure names the word and the line that holds it.
::testing::AssertionResult free_of_internal_words(const std::string& text);

// Every line of text (trailing blanks left out) within the 120 characters
// of the screen. A failure names the first line longer and its length.
::testing::AssertionResult lines_within_screen(const std::string& text);

// The screen of r and the log of the run in dir (where it wrote one) in
// plain words and lines within the screen.
void expect_plain_screen_and_log(const RunResult& r, const std::filesystem::path& dir);

// The message texts said, each on the screen (standard output or error) of
// r and in the log of the run in dir, which hold no internal word.
void expect_on_screen_and_in_log(const RunResult& r, const std::filesystem::path& dir,
                                 const std::vector<std::string>& said);

// The lines of a text (a last line without its line end counts), each
// without its trailing blanks and carriage return, as a screen and a log
// that pad their lines differently are compared.
inline std::vector<std::string> trimmed_lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type from = 0;
  while (from < text.size()) {
    std::string::size_type to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    std::string line = text.substr(from, to - from);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    lines.push_back(std::move(line));
    from = to + 1;
  }
  return lines;
}


// A path below the source tree (for fixtures such as tests/cases/<name>).
std::filesystem::path source_path(const std::string& relative);

}  // namespace tarsil::testing
