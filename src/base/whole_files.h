// Result files put in place whole, beyond the files that one writer writes
// at once (TextOutFile, RecordWriter::handover):
//
// - Staged files: a result file that several steps of a run write in turn
//   (SumPedigree.out: the pedigree list, the pruning and the relationship
//   inverses each add their part; PoolEstimates.out: the partial analyses
//   and every pooled estimation). Every part goes to one temporary file
//   (handover_temp_name of the file), which is put in place once, when the
//   step that completes the file calls finish_staged, or at the normal end
//   of the run for a file that no step completed. A run that stops removes
//   the temporary files (discard_staged), and an older file stays as it
//   was.
//
//     base::StagedPart out("SumPedigree.out", base::StagedStart::fresh);
//     out << head;
//     out.close_part();                      // checked; not yet in place
//     ...                                    // later steps add parts
//     base::finish_staged("SumPedigree.out"); // synced and renamed into place
//
// - Leftovers: the temporary files of the program's pattern
//   ("<name>.tmp<process id>") that a run killed before it could remove
//   them left in the working directory; a later run removes those of
//   processes that no longer run.
//
// - Cut lines: Iterates and the log are extended in place, line by line, so
//   a kill may cut their last line; a later run ends that line first, so
//   that its own lines start afresh.
#pragma once

#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace tarsil::base {

// ---- Files that several steps of a run write -------------------------------

// How a staged file starts: empty (the file is written afresh, replacing an
// older one), or with the bytes of the file that earlier runs left (the
// run's parts are added to them).
enum class StagedStart { fresh, extend };

// The temporary file that collects the parts of the file at name in this
// run, started when it is not yet (fresh: emptied even when started). A
// name that is a device or a pipe is written into directly and returned as
// it is. Stops when the file cannot be started:
//   Error opening file "SumPedigree.out" for writing: Permission denied
std::string staged_file(const std::string& name, StagedStart start);
// True when the file at name has parts of this run not yet in place.
bool is_staged(const std::string& name);
// Puts the staged file at name in place (synced, renamed); nothing when it
// is not staged. Stops on a failure, the temporary file removed.
void finish_staged(const std::string& name);
// Puts every staged file in place, in the order they were started: the
// normal end of a run.
void finish_all_staged();
// Removes the temporary files of every staged file: a run that stops.
void discard_staged();

// One part of a staged file: an std::ofstream that appends to the staged
// file's temporary file. Every failure stops the run naming the file:
//   Error writing file "SumPedigree.out": No space left on device
class StagedPart : public std::ofstream {
 public:
  explicit StagedPart(const std::string& name, StagedStart start = StagedStart::extend);
  StagedPart(const StagedPart&) = delete;
  StagedPart& operator=(const StagedPart&) = delete;

  // Flushes and closes the part, checked; the file stays staged.
  void close_part();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The check of a stream that writes a part of a staged file and is kept
// elsewhere (the pedigree summary while the relationship inverses are
// built): stops, naming the file, when a write on it has failed.
void check_staged_stream(std::ofstream& out, const std::string& name);

// ---- Temporary files that an earlier run left -------------------------------

// The process id that a file name of the program's temporary pattern
// carries ("<name>.tmp<digits>", a name before it, no leading zero), or 0
// when the file name is not of the pattern.
long temp_name_pid(std::string_view file_name);

// Whether the process pid may have written a file last changed at changed:
// it runs (a process that has ended but not been waited for does not
// count), and it started no later than the change (a process that started
// after it, under a recycled id, cannot have written the file). Where the
// system does not tell, it may.
bool process_may_have_written(long pid, std::time_t changed);

// Removes from the working directory the regular files of the temporary
// pattern whose process cannot be writing them any more; returns their
// names, sorted. The files of running processes (another run in the same
// folder) are left alone.
std::vector<std::string> remove_leftover_temps();

// ---- Listings extended in place -----------------------------------------

// When the regular file at path ends inside a line (its last byte is not a
// line end: a run was killed while it wrote that line), ends the line, so
// that what comes next starts a fresh line. True when it did. A missing
// file, one that is not a regular file, or one that cannot be written is
// left alone.
bool end_cut_line(const std::string& path);

}  // namespace tarsil::base
