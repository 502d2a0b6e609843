// The temporary files of this process that are in use.
//
// A hand-over or result file is written under a temporary name
// ("<name>.tmp<process id>") and renamed into place whole. A signal that
// ends the run (SIGINT, SIGTERM, SIGHUP) would leave the temporary files
// of that moment behind; the handler of those signals (base/folder_lock)
// removes the files noted here first. The table is of fixed size and the
// removal touches nothing but it and unlink, so that a signal handler may
// call it. A file put in place or removed is no longer in use; a name
// that is noted again takes its entry again.
#pragma once

#include <string>

namespace tarsil::base {

// Notes that the file at path (a temporary name of this process) is in
// use; before the file is created. A name too long for the table, or one
// beyond its entries, is not noted (the next run in the folder removes such
// a file once this process has ended).
void note_temp_file(const std::string& path);

// The file at path is put in place or removed: no longer in use.
void temp_file_done(const std::string& path);

// Removes the file at path (a temporary file) and notes it done.
void remove_temp_file(const std::string& path);

// Removes every file in use: for the handler of a signal that ends the
// run (async-signal-safe).
void remove_temp_files_in_use() noexcept;

// The end of the process by a signal, for the handler of a signal that
// ends the run, in the main thread (async-signal-safe): a writer on a
// thread of its own may be creating its file as the signal comes. From
// now on no writer creates a temporary file (TempCreation); those that are
// creating one are waited for (a moment, at most a second), then every file
// in use is removed.
void end_temp_files() noexcept;

// Held by a writer from before it names its temporary file until it has
// created it (a local of the writer's constructor). A writer that starts
// after the end by a signal has begun (end_temp_files) waits there for the
// end of the process and creates nothing.
class TempCreation {
 public:
  TempCreation();
  ~TempCreation();
  TempCreation(const TempCreation&) = delete;
  TempCreation& operator=(const TempCreation&) = delete;
};

// The number of files in use (for the tests).
int temp_files_in_use();

}  // namespace tarsil::base
