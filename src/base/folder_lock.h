// The lock of a working folder: one run at a time.
//
// Two runs in one folder overwrite each other's intermediate and result
// files (the recoded data, the equations, BestPoint), so a run takes the
// lock of its working folder, the file folder_lock_name, before it writes
// any of them, and gives it back at every end. The file is put in place
// whole, in one step (written under a temporary name and linked to its
// name, which fails when the name exists), and holds the process id, the
// host, the time the run took it and the run's command. The run also
// holds a lock of the system on the file for as long as it runs, which
// the system gives back when the process ends however it ends: a lock
// file whose system lock can be taken belongs to a run that no longer
// runs (killed, or its machine went down) and is taken over. Where the
// file system has no such locks, a lock of this host whose process no
// longer runs is taken over.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace tarsil::base {

inline constexpr const char* folder_lock_name = "TARSIL.lock";

// What a lock file says of the run that took it; fields it does not hold
// stay empty (0 for the process).
struct LockHolder {
  long pid = 0;
  std::string host;
  std::string started;  // local time, "2025-03-01 14:02:11"
  std::string command;
  // "process 123 on host h, started 2025-03-01 14:02:11: tarsil x.par"
  std::string description() const;
};

// The lock of the working folder while the object lives.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  bool held() const { return fd_ >= 0; }
  // Gives the lock back now (the destructor does so otherwise).
  void release();

 private:
  friend struct FolderLockAttempt take_folder_lock(const std::string& command);
  int fd_ = -1;
  std::string path_;  // absolute, for the release after a change of folder
};

// The outcome of an attempt to take the lock of the working folder.
struct FolderLockAttempt {
  FolderLock lock;                    // held when taken
  std::optional<LockHolder> holder;   // the run that holds it, when it is not taken
  std::optional<LockHolder> stale;    // the run whose lock was taken over
  // Neither taken nor held by another run: the folder does not let the run
  // create the file (it cannot be written); the run goes on without it.
  bool unlockable = false;
  // The name of the lock is taken by something that is not a regular file
  // (a folder, a pipe, a device): what it is, as "a folder"; the run is
  // refused, since it could never hold the lock.
  std::string not_a_file;
};

// Takes the lock of the working folder for the run of the given command.
FolderLockAttempt take_folder_lock(const std::string& command);

// While the lock is held, the signals that end a run (SIGINT, SIGTERM,
// SIGHUP, unless the user set them otherwise) remove the temporary files in
// use and the lock, then end the process as the signal would have. The
// handler works in the main thread, which writes the staged files.
//
// For a handler of those signals (only calls a signal handler may make):
// passes the signal on to the main thread when another thread took it
// (true: the handler returns at once), and the end itself (the files, the
// lock, the signal raised again at its default, which ends the process as
// the handler returns).
bool pass_signal_to_main_thread(int signal_number);
void end_run_by_signal(int signal_number);
// Puts handler in the place of the lock's own handler of each such signal,
// or of the default where the run holds no lock (one that does more first,
// then ends with the two above); a user's own handler, or one ignored,
// stays.
void replace_ending_signal_handler(void (*handler)(int));

}  // namespace tarsil::base
