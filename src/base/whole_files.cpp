#include "base/whole_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/records.h"
#include "base/temp_registry.h"

namespace tarsil::base {

namespace whole_files {

// Creates the file at path empty (or empties it).
void start_empty(const std::string& path, const std::string& name) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) stop_opening(name, errno);
  ::close(fd);
}

// A staged file: its name as the writers give it, the file it ends up in
// (absolute, so that a change of the working directory does not mislead
// it) and the temporary file (empty for a device, written into directly).
struct Staged {
  std::string name;
  std::string target;
  std::string temp;
};

std::vector<Staged>& staged() {
  static std::vector<Staged> files;
  return files;
}

std::string absolute_of(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// The entry of the file at name, or none.
Staged* find_staged(const std::string& name) {
  std::string target;
  destination_of(name, target);
  const std::string key = absolute_of(target);
  for (Staged& s : staged())
    if (s.target == key) return &s;
  return nullptr;
}

}  // namespace whole_files

// ---- Files that several steps of a run write ----------------------------

std::string staged_file(const std::string& name, StagedStart start) {
  using namespace whole_files;
  std::string target;
  const Destination where = destination_of(name, target);
  if (where == Destination::folder) stop_opening(name, EISDIR);
  const std::string key = absolute_of(target);
  for (Staged& s : staged()) {
    if (s.target != key) continue;
    if (start == StagedStart::fresh && !s.temp.empty()) start_empty(s.temp, name);
    return s.temp.empty() ? s.target : s.temp;
  }
  Staged s{name, key, where == Destination::file ? handover_temp_name(key) : std::string()};
  if (!s.temp.empty()) {
    struct stat st;
    if (start == StagedStart::extend && ::stat(key.c_str(), &st) == 0) {
      if (const int err = copy_file_bytes(key, s.temp); err != 0) stop_writing(name, err);
    } else {
      start_empty(s.temp, name);
    }
  }
  staged().push_back(s);
  return s.temp.empty() ? s.target : s.temp;
}

bool is_staged(const std::string& name) { return whole_files::find_staged(name) != nullptr; }

void finish_staged(const std::string& name) {
  using namespace whole_files;
  Staged* s = find_staged(name);
  if (s == nullptr) return;
  const Staged done = *s;
  staged().erase(staged().begin() + (s - staged().data()));
  if (done.temp.empty()) return;
  if (const int err = put_file_in_place(done.temp, done.target); err != 0) stop_writing(done.name, err);
}

void finish_all_staged() {
  using namespace whole_files;
  while (!staged().empty()) {
    const Staged done = staged().front();
    staged().erase(staged().begin());
    if (done.temp.empty()) continue;
    if (const int err = put_file_in_place(done.temp, done.target); err != 0) {
      discard_staged();
      stop_writing(done.name, err);
    }
  }
}

void discard_staged() {
  for (const whole_files::Staged& s : whole_files::staged())
    if (!s.temp.empty()) remove_temp_file(s.temp);
  whole_files::staged().clear();
}

StagedPart::StagedPart(const std::string& name, StagedStart start) : name_(name) {
  const std::string path = staged_file(name, start);
  errno = 0;
  open(path, std::ios::out | std::ios::app);
  if (!is_open() || fail()) stop_opening(name_, errno);
}

void StagedPart::close_part() {
  if (int err = 0; !close_checked(*this, err)) {
    if (is_open()) close();
    stop_writing(name_, err);
  }
}

void check_staged_stream(std::ofstream& out, const std::string& name) {
  if (!out.fail()) return;
  const int err = errno;
  if (out.is_open()) out.close();
  stop_writing(name, err);
}

// ---- Temporary files that an earlier run left -----------------------------

long temp_name_pid(std::string_view file_name) {
  const std::size_t at = file_name.rfind(".tmp");
  if (at == std::string_view::npos || at == 0) return 0;
  const std::string_view digits = file_name.substr(at + 4);
  if (digits.empty() || digits.size() > 10 || digits.front() == '0') return 0;
  long pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid <= 2147483647L ? pid : 0;
}

namespace whole_files {

// The start of process pid in seconds since the epoch, from its clock
// ticks since boot and the boot time; -1 when the system does not tell.
// Whole seconds of boot time make it exact to about a second.
double process_start(long pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return -1;
  // "pid (command) state ppid ...": the start is field 22, the 20th after
  // the command, which may itself hold blanks and parentheses.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int k = 3; k <= 22 && fields >> field; ++k)
    if (k == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
  if (ticks == 0) return -1;
  std::ifstream system_stat("/proc/stat");
  long long boot = -1;
  while (std::getline(system_stat, line))
    if (line.rfind("btime ", 0) == 0) boot = std::atoll(line.c_str() + 6);
  const long rate = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || rate <= 0) return -1;
  return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(rate);
}

// The state letter of process pid ('Z' for one that has ended but not been
// waited for), or 0 when the system does not tell.
char process_state(long pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return 0;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

}  // namespace whole_files

bool process_may_have_written(long pid, std::time_t changed) {
  if (pid <= 0) return false;
  if (pid == static_cast<long>(::getpid())) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  if (whole_files::process_state(pid) == 'Z') return false;
  const double start = whole_files::process_start(pid);
  // Two seconds of slack for the whole seconds of the boot time and of the
  // change time.
  if (start >= 0 && start > static_cast<double>(changed) + 2.0) return false;
  return true;
}

std::vector<std::string> remove_leftover_temps() {
  std::vector<std::string> removed;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    const long pid = temp_name_pid(file);
    if (pid == 0) continue;
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (process_may_have_written(pid, st.st_mtime)) continue;
    if (::unlink(file.c_str()) == 0) removed.push_back(file);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

// ---- Listings extended in place ---------------------------------------------

bool end_cut_line(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ended = false;
  char last = '\n';
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    ended = ::write(fd, "\n", 1) == 1;
  ::close(fd);
  return ended;
}

}  // namespace tarsil::base
