#include "base/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/input_files.h"
#include "base/temp_registry.h"
#include "base/whole_files.h"

namespace tarsil::base {

namespace folder_lock {

// The path of the lock that this process holds, for the handlers of the
// signals that end a run (a plain array: a handler may read nothing else).
char held_path[4096];
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

// A signal that ends the run removes the temporary files in use and the
// lock first, then ends the process as the signal would have (the result
// files stay as they were: a file is put in place whole or not at all).
// The handler works in the program's main thread, which writes the
// staged files: taken by another thread, the signal is passed on to the
// main thread, so that the main thread cannot open a removed temporary
// file again (an opening for appending creates it) before the process ends.
extern "C" void remove_lock_and_end(int signal_number) {
  if (pass_signal_to_main_thread(signal_number)) return;
  end_run_by_signal(signal_number);
}

void catch_ending_signals() {
  for (const int s : ending_signals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;  // the user's own, or ignored
    struct sigaction now {};
    now.sa_handler = remove_lock_and_end;
    sigemptyset(&now.sa_mask);
    ::sigaction(s, &now, nullptr);
  }
}

void leave_ending_signals() {
  for (const int s : ending_signals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == remove_lock_and_end) ::signal(s, SIG_DFL);
  }
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "(unknown)";
  return name;
}

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The command as one line (a line end in an argument would end the field).
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

LockHolder parse(const std::string& text) {
  LockHolder h;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank), value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "process") {
      h.pid = std::atol(value.c_str());
    } else if (key == "host") {
      h.host = value;
    } else if (key == "started") {
      h.started = value;
    } else if (key == "command") {
      h.command = value;
    }
  }
  return h;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0 || text.size() > 65536) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

bool same_file(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file system has no locks of the system (the call's answer).
bool no_system_locks(int error) { return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS; }

}  // namespace folder_lock

using namespace folder_lock;

bool pass_signal_to_main_thread(int signal_number) {
  const pid_t process = ::getpid();
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == process) return false;
  ::syscall(SYS_tgkill, process, process, signal_number);
  return true;
}

void end_run_by_signal(int signal_number) {
  end_temp_files();
  if (held_path[0] != '\0') ::unlink(held_path);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void replace_ending_signal_handler(void (*handler)(int)) {
  for (const int s : ending_signals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) != 0 || (old.sa_handler != remove_lock_and_end && old.sa_handler != SIG_DFL))
      continue;
    struct sigaction now {};
    now.sa_handler = handler;
    sigemptyset(&now.sa_mask);
    ::sigaction(s, &now, nullptr);
  }
}

std::string LockHolder::description() const {
  std::string d = "process " + (pid > 0 ? std::to_string(pid) : std::string("(unknown)"));
  if (!host.empty()) d += " on host " + host;
  if (!started.empty()) d += ", started " + started;
  if (!command.empty()) d += ": " + command;
  return d;
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
  if (fd_ < 0) return;
  // The name is removed only while it still names this run's file, which
  // no other run replaces while the system lock on it is held.
  if (same_file(fd_, path_)) ::unlink(path_.c_str());
  if (path_ == held_path) {
    held_path[0] = '\0';
    leave_ending_signals();
  }
  ::close(fd_);
  fd_ = -1;
}

FolderLockAttempt take_folder_lock(const std::string& command) {
  FolderLockAttempt attempt;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::current_path(ec);
  const std::string path = (ec ? std::filesystem::path(folder_lock_name) : folder / folder_lock_name).string();
  const std::string temp = path + ".tmp" + std::to_string(::getpid());

  // This run's lock file, whole, under its temporary name, with the system
  // lock on it taken before anyone can see it.
  const std::string text = "process " + std::to_string(::getpid()) + "\nhost " + host_name() + "\nstarted " +
                           local_time_now() + "\ncommand " + one_line(command) + "\n";
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    attempt.unlockable = true;
    return attempt;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool system_locks = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!written) {
    ::close(fd);
    ::unlink(temp.c_str());
    attempt.unlockable = true;
    return attempt;
  }
  auto taken = [&](int held_fd) {
    attempt.lock.fd_ = held_fd;
    attempt.lock.path_ = path;
    if (path.size() < sizeof held_path) {
      std::memcpy(held_path, path.c_str(), path.size() + 1);
      catch_ending_signals();
    }
  };
  auto give_up = [&] {
    ::close(fd);
    ::unlink(temp.c_str());
  };

  // The name is made in one step: a link to the temporary file, which
  // fails when the name exists; where the file system has no links, the
  // name is created exclusively and the text written into it.
  bool links = true;
  int lock_fd = fd;
  auto make_name = [&]() -> int {
    if (links) {
      if (::link(temp.c_str(), path.c_str()) == 0) {
        ::unlink(temp.c_str());
        return 0;
      }
      if (errno == EEXIST || !(errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS)) return errno;
      links = false;
    }
    const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made < 0) return errno;
    if (::write(made, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ::close(made);
      ::unlink(path.c_str());
      return EIO;
    }
    (void)::flock(made, LOCK_EX | LOCK_NB);
    ::close(fd);
    ::unlink(temp.c_str());
    lock_fd = made;
    return 0;
  };

  for (int tries = 0; tries < 20; ++tries) {
    const int made = make_name();
    if (made == 0) {
      taken(lock_fd);
      return attempt;
    }
    if (made != EEXIST) break;
    // Another lock is in place: whose, and does its run still run? A name
    // that holds no file (a folder, a pipe) can be neither held nor taken
    // over: the run is refused rather than going on without a lock.
    if (std::string kind = not_a_regular_file(path); !kind.empty()) {
      give_up();
      attempt.not_a_file = std::move(kind);
      return attempt;
    }
    const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (other < 0) continue;  // given back meanwhile
    struct stat st {};
    ::fstat(other, &st);
    const LockHolder holder = parse(read_all(other));
    bool gone = false;
    if (::flock(other, LOCK_EX | LOCK_NB) == 0) {
      gone = true;
    } else if (!(errno == EWOULDBLOCK || errno == EAGAIN) && (!system_locks || no_system_locks(errno))) {
      // No system locks here: a lock of this host whose process has ended.
      gone = holder.host == host_name() && !process_may_have_written(holder.pid, st.st_mtime);
    }
    if (!gone) {
      ::close(other);
      give_up();
      attempt.holder = holder;
      return attempt;
    }
    // Taken over: the lock of the run that ended is replaced by this run's
    // in one step, while its system lock is held, so that no other run
    // takes it over too; a lock that changed meanwhile is looked at again.
    if (!same_file(other, path)) {
      ::close(other);
      continue;
    }
    const bool replaced = lock_fd == fd && ::rename(temp.c_str(), path.c_str()) == 0;
    ::close(other);
    if (!replaced) break;
    attempt.stale = holder;
    taken(fd);
    return attempt;
  }
  give_up();
  attempt.unlockable = true;
  return attempt;
}

}  // namespace tarsil::base
