// Run-wide services: messages, the log, stops and the normal end, timing,
// allocation and LAPACK reports, the frames of summary result files and
// the column scanners of parameter-file lines.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <iosfwd>
#include <new>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/stops.h"
#include "state/errorlines.h"
#include "state/options.h"

namespace tarsil {

// ---- Messages, log and stops -------------------------------------------

// Shows lines abs(first)..last of the message buffer: on the screen without
// trailing blanks (only when first is positive) and in the log in full
// width. With stop, ends the run through stoptarsil; otherwise closes the
// log and blanks the whole buffer. Line numbers beyond 125 are not shown.
void write_errlines(std::int32_t first, std::int32_t last, bool stop);

// A stop whose message lines were formed in a thread of a team: the thread
// that ends the team shows them (rethrow_team_stop), so that no two threads
// write the message buffer at once and only the stop the team raises (the
// first in the order of the data) is shown.
class StopWithLines : public ProgrammedStop {
 public:
  explicit StopWithLines(std::vector<std::string> lines)
      : ProgrammedStop("exit \"TARSIL\""), lines_(std::move(lines)) {}
  const std::vector<std::string>& lines() const noexcept { return lines_; }

 private:
  std::vector<std::string> lines_;
};
// Puts lines into the message buffer as they stand (from line 1), shows them
// and stops the run as write_errlines does; inside a parallel region throws
// them as a StopWithLines instead.
[[noreturn]] void stop_with_lines(const std::vector<std::string>& lines);
// Raises failure (not null) again in the calling thread, outside the team: a
// StopWithLines shows its lines and stops as stop_with_lines does.
[[noreturn]] void rethrow_team_stop(const std::exception_ptr& failure);

// A counter or note for the record rather than for the user at the screen:
// the line goes to the log in every run, and to the screen as well only in
// verbose runs (-v). A trailing newline of text is ignored.
void log_note(std::string_view text);

// A message for the user at the screen that the log keeps as well: text
// (one line or several, each ended by a newline) goes to the screen and to
// the log as it stands.
void screen_and_log(std::string_view text);

// The same, written as to a stream: what is put into the object goes to the
// screen and to the log when it goes out of scope (a temporary: at the end
// of the statement that writes it):
//   ScreenAndLog() << " Option \"POL\" redundant\n";
class ScreenAndLog : public std::ostringstream {
 public:
  ScreenAndLog() = default;
  ScreenAndLog(const ScreenAndLog&) = delete;
  ScreenAndLog& operator=(const ScreenAndLog&) = delete;
  ~ScreenAndLog() override;
};

// The copy of the screen in the log: from start_screen_log on, every line
// written to standard output or standard error goes to the log as well, in
// the same order and words. Lines written while the log is closed are held
// and go to the log when it opens next or when the screen is flushed; a
// run that writes nothing to the log (one that only prints a listing)
// leaves them out. Text that the log gets in its own form (the message
// buffer in full width, the closing lines, a line of both) is written to
// the screen under a base::ScreenOnly (base/screen_copy.h).
void start_screen_log();
// The end of the process, after its last line: what is held goes to the
// log when the run has begun it, or when the run ends with a non-zero
// status; then the screen is left without the copy.
void end_screen_log(int status);

// The programmed error stop: the stop line goes to the log when it is open,
// and the run ends with the stop text "exit "TARSIL"" (or "exit" in verbose
// mode, after the stop line on the screen). Never returns.
[[noreturn]] void stoptarsil();
// Every input file the program opens by name is a regular file
// (base/input_files.h): when path (trailing blanks ignored) names a
// directory, a device, a named pipe or a socket, the run stops with two
// lines on the screen and in the log, what ("Data file", "Input file")
// naming it:
//   Data file "/dev/zero" is a character device, not a regular file
//   ... input files are read from disk, some more than once: give a regular file
void require_regular_input(std::string_view path, std::string_view what = "Input file");

// The normal end: the timing line and the finished line to the log (and to
// Iterates when estimating), to the screen unless silent; exit status 0,
// or unconverged_status when the estimation ended without converging
// (maximise.unconverged).
[[noreturn]] void tarsildone();

// The normal end of a run that printed a listing (--help, --limit,
// --lemon): the timing and finished lines on the screen unless silent;
// to the log only when the run has written to it already, never to
// Iterates, so that such a run writes nothing into the folder.
[[noreturn]] void listing_done();

// The start of the run's files: puts the lines that begin the log (the
// date stamp of the start, the start line) and the removals of temporary
// files of killed runs on hold until the run first writes to the log or to
// Iterates (begin_run_files, which the log and Iterates call themselves).
void hold_log_start(std::string stamp);
void begin_run_files();

// Stop for a combination of features that is not available.
[[noreturn]] void trz_notyet();

// Warning about a combination of features that is not fully tested, on
// the screen and in the log: the feature and what the run does with it,
// followed by a pause:
//    *** TARSIL is work in progress !
//        Not fully tested: <feature>
//        <what the run does>
//        Proceed with CAUTION !
void trz_caution(std::string_view feature, std::string_view what_happens);

// Waits for Enter on standard input unless the run is a batch run; the end
// of standard input lets the run go on.
void trz_pause();

// Opens the log (the only unit these routines know, n = 99 or -99) for
// appending when it is not open; a positive n adds a date-and-time line.
void open_trzlog(std::int32_t n);

// The open log; opened without a stamp line when it is not open.
std::ostream& log_unit();
bool log_is_open();
void close_trzlog();

// A listing that runs append to (Iterates, AIiterates, EMrounds,
// Estimates, ...): opened at its end, written, and checked when it goes out
// of scope. Such a listing is not a result: one that cannot be written is
// said once on the screen and left out for the rest of the run:
//   *** File "Iterates" cannot be written (Permission denied): its lines of this run are left out
// The log (TARSIL.log) is treated alike by open_trzlog and close_trzlog.
// Iterates, written at every iterate, is extended in place, as the log is;
// a kill can cut its last line, which the next run ends first (the start of
// the run, end_cut_line). Every other listing gets its block whole: the
// older lines and the block go to a temporary file that replaces the
// listing when the block is complete.
class ListingFile : public std::ofstream {
 public:
  explicit ListingFile(const std::string& name);
  ListingFile(const ListingFile&) = delete;
  ListingFile& operator=(const ListingFile&) = delete;
  ~ListingFile() override;

 private:
  std::string name_;
  std::string target_;  // a whole block: the listing it replaces
  std::string temp_;    // a whole block: the temporary file; empty otherwise
};

// The listings that runs extend in place, line by line: the log and
// Iterates.
bool extended_in_place(const std::string& name);

// Says once per run and file that a listing or the log cannot be written
// (err: errno of the failure, 0 when not known).
void listing_not_written(const std::string& name, int err);

// Writes the date-and-time stamp line " Date dd-mm-yyyy  Time hh:mm:ss".
void time_stamp(std::ostream& unit);
// The 30 characters of the stamp line for the given date and time.
std::string time_stamp_text(int year, int month, int day, int hour, int minute, int second);

// ---- Timing ---------------------------------------------------------------

// Reads the clocks; mode 1 and 2 print a " ***Time: " line to the screen
// and, when unit is given, to that stream as well; mode 3 reads the date and
// time only; any other mode (0) reads silently. text: the first n
// characters are the label (none when n < 1).
void trztimes(std::int32_t mode, std::ostream* unit, std::int32_t n, std::string_view text);

// Processor seconds used by the process, and the system-clock count.
double processor_seconds();
std::int32_t system_clock_count();
std::int32_t system_clock_rate();

// The wall-clock reading formed from a day of the month and a time of day:
// day * 86400 + hour * 3600 + minutes * 60 + seconds + milliseconds / 1000.
double wall_clock_reading(int day, int hour, int minute, int second, int millisecond);

// ---- Allocation, addressing and LAPACK reports ----------------------------

// Status codes of the allocation reports besides 0 (success) and any other
// failure.
inline constexpr std::int32_t alloc_already_allocated = 151;
inline constexpr std::int32_t alloc_size_overflow = 179;

// Report on the allocation just attempted. Status 0: a confirmation line in
// details mode, then returns. Any other status: the size asked for, the
// extents, the code and a hint, with the report of what the array needed
// against the memory of the system (base/memory.h) when there is one; then
// the run ends as an OutOfMemory (status 2; alloc_already_allocated: an
// InternalFault). dims holds the ndim extents.
void trz_noalloc(std::int32_t ierr, std::string_view name, std::int32_t lname, std::int32_t ndim,
                 std::span<const std::int32_t> dims);

// Announces that a large array is about to be allocated.
void trz_tryalloc(std::string_view name, std::int32_t lname, std::int32_t ndim,
                  std::span<const std::int32_t> dims);

// Runs alloc and reports it: a failure goes to the allocation report with
// the array's name and extents (held to 4-byte integers, and left in
// errorlines.m1); with announce, details mode first announces it as a large
// array.
template <class F>
void reported_alloc(std::string_view name, std::initializer_list<std::int64_t> extents, F&& alloc,
                    bool announce = false) {
  std::vector<std::int32_t> dims;
  for (std::int64_t e : extents)
    dims.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(e, 0, 2147483647)));
  const auto lname = static_cast<std::int32_t>(name.size());
  const auto ndim = static_cast<std::int32_t>(dims.size());
  for (std::size_t k = 0; k < dims.size() && k < 3; ++k) errorlines.m1[k] = dims[k];
  if (announce && options.details) trz_tryalloc(name, lname, ndim, dims);
  std::int32_t status = 0;
  try {
    alloc();
  } catch (const ProgrammedStop&) {
    status = 1;
  }
  trz_noalloc(status, name, lname, ndim, dims);
}

// Runs alloc, which takes arrays of a size that the input sets (the animals
// of a pedigree, the levels of an effect). An allocation that fails there
// ends the run as a failed allocation (status 2) whose last lines are
// said(): after the report of what the array needed, what could not be
// held, the file and line (or the option) that sized it and what to give,
// in words, where the arrays' tag would stand. Any other stop of alloc is
// the internal fault of the tag.
template <class Said, class F>
void allocate_or_say(const char* tag, Said&& said, F&& alloc) {
  try {
    alloc();
  } catch (const OutOfMemory&) {
    throw OutOfMemory(said());
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(said());
  } catch (const InternalFault&) {
    throw;
  } catch (const ProgrammedStop&) {
    internal_fault(tag);
  }
}

// Reports that an array needs more elements than 4-byte addressing allows
// (nrows: order of the half-stored matrix, or below 1). Returns; the caller
// stops the run.
void i4limit(std::int32_t nrows, double needed);

// Reports a non-zero LAPACK error code. Without switch_scheme the run stops;
// with it the rest of the run uses the column-by-column routines
// (options.supernode cleared, options.switch2old set) and the call returns.
void lapack_rank(std::int32_t info, std::int32_t llabel, std::string_view label, std::int32_t lrout,
                 std::string_view rout, bool switch_scheme);
// A supernodal factorisation met a diagonal block that is not positive
// definite: options.switch2old set, the scheme in force kept, nothing
// written (the matrix is no fault of the run: the caller factorises it
// again column by column, factorise_mmm's by_columns, which tells the
// user what it finds). The next matrix goes by supernodes again.
void supernodal_block_failed();

// Keeps eigendec.eig and eigendec.vv sized to order n.
void alloc_eig(std::int32_t n);

// ---- Output file frames ---------------------------------------------------

// Heading block with the version date and the first ntitle characters of
// title.
void write_trzhead(std::ostream& iun, std::string_view title, std::int32_t ntitle);
// Block of input files (comment, analysis type, data, pedigree, parameter
// file).
void write_trzfiles(std::ostream& iun);
// Closing line with the date and time; closes the file.
void write_trzbottom(std::ofstream& iun);
// The closing line for the given date and time, without the newline.
std::string trzbottom_line(int year, int month, int day, int hour, int minute);
// Width of the frames: 78, 112 with options.wide_output, 146 with options.wider.
std::int32_t frame_width();
// The version date as dd-mm-yyyy.
std::string version_date();

// ---- Column scanners of parameter-file lines ------------------------------
// They read ppline.pline (columns 1..90) and return columns through their
// arguments; 91 means that no further item exists.

void end_char(std::int32_t i1, std::int32_t& iend);
void first_char(std::int32_t i1, std::int32_t& ifirst);
void last_char(std::int32_t i1, std::int32_t& i2);
void find_char(std::string_view ch, std::int32_t& ipos);
bool is_digit(std::string_view aa);
// Moves i1, i2 from the word at i2 (or the blanks there) to the next word:
// its first and last column, a word that ends in column 90 included; both
// 91 when the line holds no further word (and unchanged when i2 is above
// 90 already).
void next_var(std::int32_t& i1, std::int32_t& i2);
// The parameter-file error stop: "***** ERROR reading parameter file : "
// with the first length characters of message, the current line when
// errorlines.print_curline is set (with its number and file when it was
// read from one), the lines of hint (split at newlines, the first after
// " -> "), then the programmed error stop.
[[noreturn]] void rdpar_err(std::string_view message, std::int32_t length, std::string_view hint = {});
// Where the current parameter-file line stands, as
//   line 12 of "gryphon.par"
// (the starting-values file for its value lines); empty when no line of a
// file is current.
std::string current_line_place();
// Reads the next word as an integer, or stops through rdpar_err.
void next_digit(std::int32_t& i1, std::int32_t& i2, std::int32_t& ival);
void end_var(std::int32_t i1, std::int32_t& i2);
// The file name with a data-file ending (.dat, .bin, .gin) replaced by an
// HDF5 ending.
void dat2h5(std::string_view fin, std::string& fout);

}  // namespace tarsil
