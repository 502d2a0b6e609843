#include "services/trzroutines.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/input_files.h"
#include "base/temp_registry.h"
#include "base/memory.h"
#include "base/records.h"
#include "base/screen_copy.h"
#include "base/whole_files.h"
#include "base/stops.h"
#include "base/text.h"
#include "state/eigendec.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/ppline.h"
#include "state/times.h"

namespace tarsil {

namespace trzroutines {

// The log, reached as unit 99. Open only for short spells.
std::ofstream& log_file() {
  static std::ofstream file;
  return file;
}

// The first n characters of s (none when n < 1, all when n exceeds its length).
std::string_view leading(std::string_view s, std::int32_t n) {
  if (n < 1) return {};
  return s.substr(0, std::min<std::size_t>(s.size(), static_cast<std::size_t>(n)));
}

// A real truncated toward zero, held within the range of a 64-bit integer.
long long truncated(double x) {
  if (std::isnan(x)) return 0;
  constexpr double lim = 9.0e18;
  return static_cast<long long>(std::clamp(x, -lim, lim));
}

std::tm local_now(int* millisecond) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  if (millisecond != nullptr) {
    *millisecond = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  }
  return tm;
}

// What the screen showed while the log was closed: it goes to the log,
// before anything else, when the log opens next (or when the screen is
// flushed). Never freed, since the screen is flushed once more as the
// process ends.
std::string& held_screen_text() {
  static auto* text = new std::string;
  return *text;
}

// Opens the log for appending when it is not open; a failure is said once.
void open_log_file() {
  std::ofstream& log = log_file();
  if (log.is_open()) return;
  log.clear();
  errno = 0;
  log.open(filenames.errlogfile, std::ios::out | std::ios::app);
  if (!log.is_open()) listing_not_written(filenames.errlogfile, errno);
}

// The held screen text into the open log.
void write_held_screen_text() {
  std::string& held = held_screen_text();
  std::ofstream& log = log_file();
  if (held.empty() || !log.is_open()) return;
  log << held;
  held.clear();
}

void pass_on_screen_text();

// The copy of the screen: straight into the log while it is open, held
// while it is closed (passed on when much is held, without a flush).
void copy_screen_text(std::string_view text) {
  std::ofstream& log = log_file();
  if (log.is_open()) {
    log << text;
    return;
  }
  std::string& held = held_screen_text();
  try {
    held.append(text);
  } catch (const std::bad_alloc&) {
    // Out of memory: the screen goes on without its copy.
  }
  constexpr std::size_t much = 1 << 16;
  if (held.size() >= much) pass_on_screen_text();
}

// After a flush of the screen: the held text goes to the log once the run
// has begun it (a run that only prints a listing writes nothing). When the
// log cannot be opened, the text is let go.
void pass_on_screen_text() {
  static bool busy = false;  // the opening may say that the log cannot be written
  if (busy || held_screen_text().empty() || log_file().is_open() || errorlines.log_start_pending) return;
  busy = true;
  open_log_file();
  write_held_screen_text();
  held_screen_text().clear();
  close_trzlog();
  busy = false;
}

// A screen that can no longer be written (a pipe whose reader has ended,
// "tarsil ... | head"): the run goes on, and the log says so where it
// happened.
void note_closed_screen(int stream, int error_number) {
  const std::string which = stream == 1 ? "standard output" : "standard error";
  const std::string what = error_number == EPIPE ? "was closed (its reader has ended)"
                                                 : std::string("could not be written (") + std::strerror(error_number) + ")";
  copy_screen_text(" The screen (" + which + ") " + what + ": the run goes on, and its lines go to \"" +
                   filenames.errlogfile + "\" alone\n");
}

void unknown_unit(std::int32_t n) {
  internal_fault("open_trzlog: unit " + std::to_string(n) + " is not the log unit 99");
}

constexpr int version_year = 2017;
constexpr int version_month = 7;
constexpr int version_day = 17;

}  // namespace trzroutines

using trzroutines::leading;
using base::trim_right;

// ---- Messages, log and stops -------------------------------------------

bool log_is_open() { return trzroutines::log_file().is_open(); }

void close_trzlog() {
  std::ofstream& log = trzroutines::log_file();
  if (!log.is_open()) return;
  errno = 0;
  if (!log.fail()) log.flush();
  const bool failed = log.fail();
  const int err = errno;
  log.close();
  if (failed || log.fail()) listing_not_written(filenames.errlogfile, failed ? err : errno);
}

void listing_not_written(const std::string& name, int err) {
  static std::set<std::string> told;
  const std::string file(trim_right(name));
  if (!told.insert(file).second) return;
  std::cout << " *** File \"" << file << "\" cannot be written";
  if (err != 0) std::cout << " (" << std::strerror(err) << ")";
  std::cout << ": its lines of this run are left out" << std::endl;
}

bool extended_in_place(const std::string& name) {
  const std::string_view file = trim_right(name);
  return file == "Iterates" || file == trim_right(filenames.errlogfile);
}

ListingFile::ListingFile(const std::string& name) : name_(trim_right(name)) {
  if (name_ == "Iterates") begin_run_files();
  errno = 0;
  std::string target;
  if (!extended_in_place(name_) && base::destination_of(name_, target) == base::Destination::file) {
    // The older lines first, then the block, into the file put in place.
    struct stat st;
    const std::string temp = base::handover_temp_name(target);
    if (::stat(target.c_str(), &st) == 0) {
      if (const int err = base::copy_file_bytes(target, temp); err != 0) {
        listing_not_written(name_, err);
        return;
      }
    }
    target_ = target;
    temp_ = temp;
    open(temp_, std::ios::out | std::ios::app);
  } else {
    open(name_, std::ios::out | std::ios::app);
  }
  if (!is_open()) {
    const int err = errno;
    if (!temp_.empty()) base::remove_temp_file(temp_);
    temp_.clear();
    listing_not_written(name_, err);
  }
}

ListingFile::~ListingFile() {
  if (!is_open()) return;
  errno = 0;
  if (!fail()) flush();
  const bool failed = fail();
  const int err = errno;
  close();
  if (failed || fail()) {
    if (!temp_.empty()) base::remove_temp_file(temp_);
    listing_not_written(name_, failed ? err : errno);
    return;
  }
  if (!temp_.empty())
    if (const int e = base::put_file_in_place(temp_, target_, false); e != 0) listing_not_written(name_, e);
}

std::ostream& log_unit() {
  if (!log_is_open()) open_trzlog(-99);
  return trzroutines::log_file();
}

void hold_log_start(std::string stamp) {
  errorlines.log_start_stamp = std::move(stamp);
  errorlines.log_start_pending = true;
}

void begin_run_files() {
  if (!errorlines.log_start_pending) return;
  errorlines.log_start_pending = false;
  // The log is extended in place: a line that a killed run left cut is
  // ended first, so that this run's lines start afresh. (Iterates and the
  // temporary files of killed runs are tidied once the run holds the lock
  // of its folder.)
  base::end_cut_line(filenames.errlogfile);
  const bool was_open = log_is_open();
  trzroutines::open_log_file();
  std::ostream& log = trzroutines::log_file();
  log << errorlines.log_start_stamp << '\n';
  log << base::list_line("\"TARSIL\" started ", times.wtim0);
  // What the screen showed before: the run's options, their echo.
  trzroutines::write_held_screen_text();
  if (!was_open) close_trzlog();
}

void open_trzlog(std::int32_t n) {
  if (n != 99 && n != -99) trzroutines::unknown_unit(n);
  std::ofstream& log = trzroutines::log_file();
  if (!log.is_open() && errorlines.log_start_pending) begin_run_files();
  trzroutines::open_log_file();
  trzroutines::write_held_screen_text();
  if (n > 0) time_stamp(log);
}

std::string time_stamp_text(int year, int month, int day, int hour, int minute, int second) {
  // Date, day (2 columns), month (2), year (4), time, hour, minutes and
  // seconds (2 each), right-aligned.
  char text[64];
  std::snprintf(text, sizeof text, "Date %2d-%2d-%4d  Time %2d:%2d:%2d", day % 100, month % 100, year % 10000,
                hour % 100, minute % 100, second % 100);
  std::string s(text);
  s.resize(30, ' ');
  for (std::size_t pos : {9, 26, 29}) {
    if (s[pos - 1] == ' ') s[pos - 1] = '0';
  }
  return s;
}

void time_stamp(std::ostream& unit) {
  const std::tm tm = trzroutines::local_now(nullptr);
  unit << ' '
       << time_stamp_text(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)
       << '\n';
}

void write_errlines(std::int32_t first, std::int32_t last, bool stop) {
  if (!log_is_open()) open_trzlog(stop ? 99 : -99);
  std::ostream& log = trzroutines::log_file();
  const std::int64_t from = std::max<std::int64_t>(1, std::abs(static_cast<std::int64_t>(first)));
  const std::int64_t to = std::min<std::int64_t>(last, MessageBuffer::nlines);
  const std::string place = stop && errorlines.print_curline ? current_line_place() : std::string();
  {
    // The log gets each line in full width; the screen's trimmed copy is
    // not copied again. A line longer than the width is wrapped, never cut.
    const base::ScreenOnly screen_only;
    constexpr auto width = static_cast<std::size_t>(MessageBuffer::width);
    for (std::int64_t i = from; i <= to; ++i) {
      const std::string& line = errorlines.errl(static_cast<std::int32_t>(i));
      if (line.size() <= width) {
        if (first > 0) std::cout << trim_right(line) << '\n';
        log << line << '\n';
      } else {
        for (const std::string& piece : base::wrap_line(line, width)) {
          if (first > 0) std::cout << piece << '\n';
          log << piece << std::string(width - piece.size(), ' ') << '\n';
        }
      }
      if (!place.empty() && line.find(place) != std::string::npos) errorlines.place_said = true;
    }
    if (first > 0) std::cout.flush();
  }
  if (stop) {
    errorlines.errl.clear();
    stoptarsil();
  }
  close_trzlog();
  errorlines.errl.clear();
}

void stop_with_lines(const std::vector<std::string>& lines) {
  if (omp_in_parallel()) throw StopWithLines(lines);
  std::int32_t last = 0;
  for (const std::string& l : lines) errorlines.errl.set(++last, l);
  write_errlines(1, last, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached: write_errlines stops
}

void rethrow_team_stop(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StopWithLines& s) {
    stop_with_lines(s.lines());
  }
}

namespace trzroutines {

// Lines of text to the log as the screen shows them: a line longer than
// its width wrapped at a blank (base::wrap_line).
void to_log_wrapped(std::ostream& log, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.size() <= base::screen_width) {
      log << line;
    } else {
      const std::vector<std::string> pieces = base::wrap_line(line, base::screen_width);
      for (std::size_t k = 0; k < pieces.size(); ++k) log << (k == 0 ? "" : "\n") << pieces[k];
    }
    if (end == std::string_view::npos) break;
    log << '\n';
    text.remove_prefix(end + 1);
  }
}

}  // namespace trzroutines

void log_note(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (options.verbose) {
    const base::ScreenOnly screen_only;
    std::cout << text << std::endl;
  }
  const bool was_open = log_is_open();
  std::ostream& log = log_unit();
  trzroutines::to_log_wrapped(log, text);
  log << '\n';
  if (!was_open) close_trzlog();
}

void screen_and_log(std::string_view text) {
  {
    const base::ScreenOnly screen_only;
    std::cout << text;
    std::cout.flush();
  }
  const bool was_open = log_is_open();
  std::ostream& log = log_unit();
  trzroutines::to_log_wrapped(log, text);
  if (!was_open) close_trzlog();
}

ScreenAndLog::~ScreenAndLog() { screen_and_log(view()); }

void start_screen_log() {
  base::start_screen_copy(trzroutines::copy_screen_text, trzroutines::pass_on_screen_text,
                          trzroutines::note_closed_screen);
}

void end_screen_log(int status) {
  std::cout.flush();
  std::cerr.flush();
  if (!trzroutines::held_screen_text().empty() && !log_is_open() &&
      (status != 0 || !errorlines.log_start_pending)) {
    open_trzlog(-99);
    trzroutines::held_screen_text().clear();
    close_trzlog();
  }
  base::stop_screen_copy();
  trzroutines::held_screen_text().clear();
}

void stoptarsil() {
  static constexpr std::string_view stop_line = " Programmed (error) stop for \"TARSIL\" encountered";
  // A stop while the parameter file is read names the line it stopped at,
  // where its message has not.
  if (errorlines.print_curline && !errorlines.place_said) {
    const std::string place = current_line_place();
    if (!place.empty()) {
      std::string_view text = trim_right(ppline.pline);
      const std::string said = " ... reading " + place + ": \"" + std::string(text.substr(0, 90)) + "\"";
      std::cout << said << '\n';  // to the log with the screen
    }
  }
  errorlines.place_said = false;
  if (log_is_open()) {
    trzroutines::log_file() << stop_line << '\n';
    close_trzlog();
  }
  if (options.verbose) {
    {
      const base::ScreenOnly screen_only;  // in the log above
      std::cout << stop_line << '\n';
    }
    std::cout.flush();
    throw ProgrammedStop("exit");
  }
  throw ProgrammedStop("exit \"TARSIL\"");
}

void require_regular_input(std::string_view path, std::string_view what) {
  const std::string name(trim_right(path));
  const std::string kind = base::not_a_regular_file(name);
  if (kind.empty()) return;
  // Written line by line, not through the message buffer, whose lines
  // would cut a long file name.
  const std::string lines = " " + std::string(what) + " \"" + name + "\" is " + kind +
                            ", not a regular file\n ... input files are read from disk, some more than once: give a "
                            "regular file\n";
  {
    const base::ScreenOnly screen_only;
    std::cout << lines;
    std::cout.flush();
  }
  log_unit() << lines;
  stoptarsil();
}

namespace trzroutines {

// The closing lines of a run: the timing line and the finished line. A
// listing run writes them to the log only when it has written to it before,
// and never to Iterates.
[[noreturn]] void finish_run(bool listing) {
  // The result files that several steps write and that no step completed
  // (a run mode that ends early) go in place before the run says it has
  // finished.
  base::finish_all_staged();
  // Matrices that the supernodal scheme gave up on, factorised by columns
  // each (the others by supernodes).
  if (!listing && likelihoods.column_retries > 0)
    screen_and_log(" Factorisations by columns, after a supernodal block that was not positive definite: " +
                   std::to_string(likelihoods.column_retries) + " of " + std::to_string(likelihoods.factorisations) +
                   "\n");
  trztimes(0, nullptr, 0, "");
  if (options.print_times && !listing) {
    // Every second of the run is in a phase line or in this one.
    static const base::Format f("(10h ***Time: ,a,t36,2i12,16h Used since last,2f12.1)");
    const double rate = times.rate > 0 ? times.rate : system_clock_rate();
    std::cout << f("outside the phases", truncated(times.prev),
                   truncated(static_cast<double>(static_cast<std::int64_t>(times.iprev) - times.itstrt) / rate),
                   times.unphased_proc, times.unphased_wall);
  }
  times.tt00(1) = times.prev - times.tt00(1);
  times.tt00(2) = times.rate > 0 ? (times.iprev - times.tt00(2)) / times.rate : 0.0;
  // The processor seconds of all threads, and the seconds that passed.
  static const base::Format timing("(1x,'Total time used (secs): CPU =',i12,'  Wall clock =',i12)");
  const std::string line = timing(truncated(times.tt00(1)), truncated(times.tt00(2)));
  // A run that exits with the status of an unconverged estimation does not
  // close as one that finished its work.
  const bool unconverged = maximise.unconverged && !listing;
  const std::string_view finished =
      unconverged ? "\"TARSIL\" ended without convergence !" : "\"TARSIL\" has finished !";

  if (!listing || !errorlines.log_start_pending) {
    open_trzlog(99);
    log_file() << line << ' ' << finished << '\n';
    close_trzlog();
  }
  if (options.estimate && !listing) {
    ListingFile iterates("Iterates");
    iterates << line;
  }
  if (!options.silent) {
    // The log has its own closing lines (above), without the date.
    {
      const base::ScreenOnly screen_only;
      std::cout << line << ' ' << finished << "  " << times.ddate << '\n';
    }
    std::cout.flush();
  }
  // Every output step is done; an estimation that did not converge (said
  // where it ended) makes the exit status that of an unconverged run.
  throw NormalEnd(unconverged ? unconverged_status : 0);
}

}  // namespace trzroutines

void tarsildone() { trzroutines::finish_run(false); }

void listing_done() { trzroutines::finish_run(true); }

void trz_notyet() {
  errorlines.errl.put(1, "*** TARSIL is work in progress !");
  errorlines.errl.put(2, "Unfortunately, the combination of features selected (model &");
  errorlines.errl.put(3, "run time options) for this run of TARSIL has not yet been   ");
  errorlines.errl.put(4, "fully tested or has not been implemented.");
  write_errlines(1, 4, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached: write_errlines stops
}

void trz_caution(std::string_view feature, std::string_view what_happens) {
  const std::string lines[] = {" *** TARSIL is work in progress !",
                               "     Not fully tested: " + std::string(feature),
                               "     " + std::string(what_happens), "     Proceed with CAUTION !"};
  std::string text;
  for (const std::string& l : lines) text += l + '\n';
  screen_and_log(text);
  trz_pause();
}

namespace {
// The buffer of the process's own standard input, taken at start-up: a
// pause reads from anything else (a stream put in its place) as given.
const std::streambuf* const own_stdin_buffer = std::cin.rdbuf();
}  // namespace

void trz_pause() {
  if (options.batchrun) return;
  std::cout << " *** Programmed \"pause\" ***" << std::endl;
  // Nobody to answer when standard input is not a terminal (a pipe or a
  // file): the run goes on instead of waiting or eating its input.
  if (std::cin.rdbuf() == own_stdin_buffer && isatty(STDIN_FILENO) == 0) return;
  std::string reply;
  std::getline(std::cin, reply);  // the end of input lets the run go on
}

// ---- Timing ---------------------------------------------------------------

double processor_seconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1.0e-6;
}

// Milliseconds since the first reading of the process, held in 4 bytes.
std::int32_t system_clock_count() {
  using namespace std::chrono;
  static const steady_clock::time_point origin = steady_clock::now();
  const long long ms = duration_cast<milliseconds>(steady_clock::now() - origin).count();
  return static_cast<std::int32_t>(ms % std::numeric_limits<std::int32_t>::max());
}

std::int32_t system_clock_rate() { return 1000; }

double wall_clock_reading(int day, int hour, int minute, int second, int millisecond) {
  return day * 86400.0 + hour * 3600.0 + minute * 60.0 + second + millisecond / 1000.0;
}

void trztimes(std::int32_t mode, std::ostream* unit, std::int32_t n, std::string_view text) {
  int ms = 0;
  const std::tm tm = trzroutines::local_now(&ms);
  char date[48];
  std::snprintf(date, sizeof date, "%04d%02d%02d  ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  times.ddate = date;
  times.tvals(1) = tm.tm_year + 1900;
  times.tvals(2) = tm.tm_mon + 1;
  times.tvals(3) = tm.tm_mday;
  times.tvals(4) = static_cast<std::int32_t>(tm.tm_gmtoff / 60);
  times.tvals(5) = tm.tm_hour;
  times.tvals(6) = tm.tm_min;
  times.tvals(7) = tm.tm_sec;
  times.tvals(8) = ms;
  const double w = wall_clock_reading(tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  times.wtim = times.wtim0 == -999.0 ? w : w - times.wtim0;
  if (mode == 3) return;

  const std::int32_t c = system_clock_count();
  const double p = processor_seconds();
  if (mode != 2 && times.wtim0 != -999.0) {
    // No time since the previous reading is shown: it lies outside the
    // phases (from the start reading on).
    const double rate = times.rate > 0 ? times.rate : system_clock_rate();
    times.unphased_proc += std::max(p - times.prev, 0.0);
    times.unphased_wall += std::max(static_cast<double>(static_cast<std::int64_t>(c) - times.iprev) / rate, 0.0);
  }
  const bool labelled = n >= 1;
  const std::string label(trim_right(leading(text, n)));
  // A line for the log gets there in its own form, with the wall-clock
  // seconds.
  std::optional<base::ScreenOnly> screen_only;
  if (unit == &trzroutines::log_file()) screen_only.emplace();
  if (mode == 1) {
    if (labelled) {
      static const base::Format f("(10h ***Time: ,a,t30,2f15.1)");
      std::cout << f(label, p);
      if (unit != nullptr) *unit << f(label, p, times.wtim);
    } else {
      static const base::Format f("(10h ***Time: ,t30,f15.1)");
      std::cout << f(p);
      if (unit != nullptr) *unit << f(p);
    }
  } else if (mode == 2) {
    const double rate = times.rate > 0 ? times.rate : system_clock_rate();
    const double since_prev = static_cast<double>(static_cast<std::int64_t>(c) - times.iprev) / rate;
    const double since_start = static_cast<double>(static_cast<std::int64_t>(c) - times.itstrt) / rate;
    const long long ip = trzroutines::truncated(p);
    const long long istart = trzroutines::truncated(since_start);
    if (labelled) {
      static const base::Format f("(10h ***Time: ,a,t36,2i12,16h Used since last,3f12.1)");
      std::cout << f(label, ip, istart, p - times.prev, since_prev);
      if (unit != nullptr) *unit << f(label, ip, istart, p - times.prev, since_prev, times.wtim);
    } else {
      static const base::Format f("(10h ***Time: ,t36,2i12,16h Used since last,2f12.1)");
      std::cout << f(ip, istart, p - times.prev, since_prev);
      if (unit != nullptr) *unit << f(ip, istart, p - times.prev, since_prev);
    }
  }
  times.prev = p;
  times.iprev = c;
}

// ---- Allocation, addressing and LAPACK reports ----------------------------

void trz_noalloc(std::int32_t ierr, std::string_view name, std::int32_t lname, std::int32_t ndim,
                 std::span<const std::int32_t> dims) {
  MessageBuffer& errl = errorlines.errl;
  if (ierr == 0) {
    if (options.details) {
      errl.set(1, " Success - allocated array  : \"" + std::string(leading(name, lname)) + "\"");
      write_errlines(1, 1, false);
    }
    return;
  }
  const std::size_t nd = std::min<std::size_t>(dims.size(), static_cast<std::size_t>(std::max(ndim, 0)));
  double size = 1.0;
  for (std::size_t i = 0; i < nd; ++i) size *= dims[i];
  const double gigabytes = 8.0 * size / 1073741824.0;

  static const base::Format size_line("(a,f14.0,a,f10.1,a)");
  static const base::Format value_line("(a,i12)");
  errl.set(1, "");
  errl.set(2, size_line("   ... size required        :", size, " elements ", gigabytes, "GB (R*8)"));
  errl.set(3, "");
  std::int32_t k = 3;
  if (ndim > 1) {
    // Room is kept for the error code and the hint.
    const std::size_t shown = std::min<std::size_t>(nd, MessageBuffer::nlines - 5);
    for (std::size_t i = 0; i < shown; ++i) {
      errl.set(++k, value_line("   ... individual dimensions:", dims[i]));
    }
  }
  errl.set(++k, value_line(" Error code is:              ", ierr));
  std::string_view hint = " Does your computer have enough RAM ??";
  if (ierr == alloc_already_allocated) hint = " Has this array been allocated before? ";
  if (ierr == alloc_size_overflow) hint = " Array size may exceed addressable memory? ";
  errl.set(++k, hint);
  // What the array needed against the memory of the system, and the sizes
  // the user set that it is sized by.
  const std::string report = base::take_memory_report();
  for (std::size_t b = 0; b < report.size() && k < MessageBuffer::nlines;) {
    const std::size_t e = std::min(report.find('\n', b), report.size());
    errl.set(++k, std::string_view(report).substr(b, e - b));
    b = e + 1;
  }
  // The report ends the run as a failed allocation (an array allocated
  // twice as an internal fault), not as a refusal of input.
  try {
    write_errlines(1, k, true);
  } catch (const InternalFault&) {
    throw;
  } catch (const ProgrammedStop& stop) {
    if (ierr == alloc_already_allocated) throw InternalFault(stop.text());
    throw OutOfMemory(stop.text());
  }
}

void trz_tryalloc(std::string_view name, std::int32_t lname, std::int32_t ndim,
                  std::span<const std::int32_t> dims) {
  MessageBuffer& errl = errorlines.errl;
  const std::size_t nd = std::min<std::size_t>(dims.size(), static_cast<std::size_t>(std::max(ndim, 0)));
  double size = 1.0;
  for (std::size_t i = 0; i < nd; ++i) size *= dims[i];
  static const base::Format size_line("(a,f14.0,a)");
  static const base::Format dims_line("(a,6i12)");
  errl.set(1, " Will try to allocate large array: \"" + std::string(leading(name, lname)) + "\" next");
  errl.set(2, size_line("   ... size required             :", size, " elements"));
  std::int32_t last = 2;
  if (ndim > 1) {
    errl.set(3, dims_line("   ... individual dimensions     :", dims.first(std::min<std::size_t>(nd, 6))));
    last = 3;
  }
  write_errlines(1, last, false);
}

void i4limit(std::int32_t nrows, double needed) {
  if (!log_is_open()) open_trzlog(-99);
  MessageBuffer& errl = errorlines.errl;
  errl.put(1, "Allocate vector: INTEGER*4 addressing limit exceeded");
  errl.set(2, base::list_line("... maximum feasible is 2^31 - 1          =", numbers.ibig));
  errl.set(3, base::list_line("... no. required                          =", needed));
  std::int32_t last = 3;
  if (nrows >= 1) {
    errl.set(4, base::list_line("... max no. of rows in half-stored matrix =", 65535));
    errl.set(5, base::list_line("... no. in current matrix                 =", nrows));
    last = 5;
  }
  write_errlines(1, last, false);
}

namespace {
// The matrix a caller's label stands for, in the words of the manual.
std::string matrix_named(std::string_view label) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"MFGamma", "gamma matrix of the metafounders (\"MFGamma.dat\")"},
      {"GKERNEL", "genomic relationship matrix"},
      {"TAKAHA", "block of the sparse equations (for their inverse)"},
      {"GGSFCT", "block of the sparse equations"},
      {"Dense Inverse", "dense mixed model equations (for their inverse)"},
      {"Dense BLUP", "dense mixed model equations"},
      {"FACTOR", "mixed model equations"},
      {"EMSTEP", "coefficient matrix of the EM step"},
      {"GIN in SIMUL", "relationship matrix of the GIN effect to simulate"},
      {"INVERT", "matrix to invert"},
      {"S1STEP", "block of the single-step equations"}};
  for (const auto& [key, name] : names)
    if (label == key) return std::string(name);
  return "matrix \"" + std::string(label) + "\"";
}

// The lines of lapack_rank: with switch_scheme the four of a scheme given
// up, else the two of a stop (which does not return). A positive code is
// the row at which the factor or its inverse could not go on.
void lapack_lines(std::int32_t info, std::string_view label, bool switch_scheme) {
  MessageBuffer& errl = errorlines.errl;
  const std::string what = matrix_named(label);
  errl.set(1, info > 0 ? "The " + what + " is not positive definite: no positive pivot in row " +
                             std::to_string(info)
                       : "The " + what + " could not be factorised (LAPACK error code " + std::to_string(info) + ")");
  errl.set(2, "... (coefficient) matrix must be positive definite");
  if (!switch_scheme) {
    write_errlines(1, 2, true);
    return;  // not reached
  }
  errl.set(3, "... switching to the factorisation column by column");
  errl.set(4, "... this matrix is factorised column by column, as run option --old would do");
  write_errlines(1, 4, false);
}
}  // namespace

// The matrix is named from the label in plain words; the routine is not named.
void lapack_rank(std::int32_t info, std::int32_t llabel, std::string_view label, std::int32_t /*lrout*/,
                 std::string_view /*rout*/, bool switch_scheme) {
  lapack_lines(info, trim_right(leading(label, llabel)), switch_scheme);
  if (!switch_scheme) return;  // not reached: the run has stopped
  options.switch2old = true;
  options.supernode = false;
}

void supernodal_block_failed() { options.switch2old = true; }

void alloc_eig(std::int32_t n) {
  if (eigendec.eig.allocated() && eigendec.eig.size() == n) return;
  eigendec.eig.deallocate();
  eigendec.vv.deallocate();
  const std::int32_t order = std::max(n, 0);
  try {
    eigendec.eig.allocate(order);
    eigendec.vv.allocate(order, order);
  } catch (const ProgrammedStop&) {
    eigendec.eig.deallocate();
    eigendec.vv.deallocate();
    internal_fault("alloc eig/vv");
  }
}

// ---- Output file frames ---------------------------------------------------

std::int32_t frame_width() {
  if (options.wider) return 146;
  if (options.wide_output) return 112;
  return 78;
}

std::string version_date() {
  std::string d = "00-00-0000";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%4d", trzroutines::version_year);
  d.replace(6, 4, buf);
  std::snprintf(buf, sizeof buf, "%d", trzroutines::version_month);
  d.replace(trzroutines::version_month >= 10 ? 3 : 4, trzroutines::version_month >= 10 ? 2 : 1, buf);
  std::snprintf(buf, sizeof buf, "%d", trzroutines::version_day);
  d.replace(trzroutines::version_day >= 10 ? 0 : 1, trzroutines::version_day >= 10 ? 2 : 1, buf);
  return d;
}

void write_trzhead(std::ostream& iun, std::string_view title, std::int32_t ntitle) {
  const std::size_t width = static_cast<std::size_t>(frame_width());
  std::string heading = std::string(7, '=') + " Version " + version_date() + " " + std::string(39, '=') + " **QJ** ";
  heading.append(width - heading.size(), '=');
  std::string shown(leading(title, ntitle));
  if (ntitle > 0) shown.resize(static_cast<std::size_t>(ntitle), ' ');
  iun << heading << "\n\n"
      << "        Program TARSIL: " << shown << '\n'
      << std::string(width, '=') << "\n\n";
}

void write_trzfiles(std::ostream& iun) {
  if (options.comment) {
    std::string comment = model.commentline.substr(0, 75);
    comment.resize(75, ' ');
    iun << ' ' << comment << "\n\n";
  }
  auto input_line = [&](std::string_view label, std::string_view value, std::string_view third) {
    std::string line(24, ' ');
    line.replace(1, std::min<std::size_t>(label.size(), 23), label.substr(0, 23));
    line += ":   \"";
    line.append(trim_right(value));
    line += '"';
    if (!third.empty()) {
      line += "   ";
      line.append(third);
    }
    iun << line << '\n';
  };
  input_line("Analysis type", model.analysis, "");
  input_line("Data file", filenames.datfile, "");
  if (options.pedigrees) input_line("Pedigree file", filenames.pedfile, options.siremodel ? "SIREMODEL" : "");
  input_line("Parameter file", filenames.parfile, "");
  iun << '\n';
}

std::string trzbottom_line(int year, int month, int day, int hour, int minute) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d", day % 100, month % 100, year % 10000);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d", hour % 100, minute % 100);
  std::string line =
      std::string(8, '=') + " end of file " + std::string(28, '=') + stamp + std::string(10, '=') + clock;
  line.append(static_cast<std::size_t>(frame_width()) - line.size(), '=');
  return line;
}

void write_trzbottom(std::ofstream& iun) {
  const std::tm tm = trzroutines::local_now(nullptr);
  iun << trzbottom_line(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min) << '\n';
  iun.close();
}

// ---- Column scanners of parameter-file lines ------------------------------

namespace trzroutines {

bool blank_at(std::int32_t c) {
  if (c < 1 || c > PplineBlock::width || static_cast<std::size_t>(c) > ppline.pline.size()) return true;
  return ppline.pline[static_cast<std::size_t>(c) - 1] == ' ';
}

char char_at(std::int32_t c) { return blank_at(c) ? ' ' : ppline.pline[static_cast<std::size_t>(c) - 1]; }

std::int32_t trimmed_length() {
  for (std::int32_t c = std::min<std::int32_t>(PplineBlock::width, static_cast<std::int32_t>(ppline.pline.size()));
       c >= 1; --c) {
    if (!blank_at(c)) return c;
  }
  return 0;
}

}  // namespace trzroutines

void end_char(std::int32_t i1, std::int32_t& iend) {
  const std::int32_t n = trzroutines::trimmed_length();
  iend = n;
  for (std::int32_t c = n; c >= std::max(i1, 1); --c) {
    if (trzroutines::char_at(c) == parameters.cmtsymbol) {
      iend = c;
      return;
    }
  }
}

void first_char(std::int32_t i1, std::int32_t& ifirst) {
  const std::int32_t n = trzroutines::trimmed_length();
  for (std::int32_t c = std::max(i1, 1); c <= n; ++c) {
    if (!trzroutines::blank_at(c)) {
      ifirst = c;
      return;
    }
  }
  ifirst = i1;
}

void last_char(std::int32_t i1, std::int32_t& i2) {
  const std::int32_t n = trzroutines::trimmed_length();
  if (i1 > n) {
    i2 = n;
    return;
  }
  for (std::int32_t c = i1; c <= n; ++c) {
    if (trzroutines::blank_at(c)) {
      i2 = c - 1;
      return;
    }
  }
  i2 = n;
}

void find_char(std::string_view ch, std::int32_t& ipos) {
  ipos = 0;
  const char wanted = ch.empty() ? ' ' : ch.front();
  const std::int32_t n = trzroutines::trimmed_length();
  for (std::int32_t c = 4; c <= n; ++c) {
    if (trzroutines::char_at(c) == wanted) {
      ipos = c;
      return;
    }
  }
}

bool is_digit(std::string_view aa) { return !aa.empty() && aa.front() >= '0' && aa.front() <= '9'; }

void next_var(std::int32_t& i1, std::int32_t& i2) {
  constexpr std::int32_t width = PplineBlock::width;
  constexpr std::int32_t past = width + 1;
  if (i2 > width) return;
  // Past the rest of the word at i2, then past the blanks.
  while (i2 <= width && !trzroutines::blank_at(i2)) ++i2;
  while (i2 <= width && trzroutines::blank_at(i2)) ++i2;
  if (i2 > width) {
    i1 = i2 = past;
    return;
  }
  // The word found, to its last column (column 90 at the most: a word that
  // ends there is a word like any other).
  i1 = i2;
  while (i2 < width && !trzroutines::blank_at(i2 + 1)) ++i2;
}

void next_digit(std::int32_t& i1, std::int32_t& i2, std::int32_t& ival) {
  next_var(i1, i2);
  if (i2 > PplineBlock::width) rdpar_err("Missing number !", 16);
  if (!is_digit(std::string(1, trzroutines::char_at(i1)))) rdpar_err("Expect digit !", 14);
  long long value = 0;
  for (std::int32_t c = i1; c <= i2; ++c) {
    const char ch = trzroutines::char_at(c);
    if (ch < '0' || ch > '9') rdpar_err("Something wrong parsing line !", 30);
    value = value * 10 + (ch - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) rdpar_err("Something wrong parsing line !", 30);
  }
  ival = static_cast<std::int32_t>(value);
}

void end_var(std::int32_t i1, std::int32_t& i2) {
  for (std::int32_t c = std::max(i1, 1); c <= PplineBlock::width; ++c) {
    if (trzroutines::blank_at(c)) {
      i2 = c;
      return;
    }
  }
  i2 = PplineBlock::width + 1;
}

void dat2h5(std::string_view fin, std::string& fout) {
  const std::string_view name = trim_right(fin);
  fout = std::string(name);
  if (name.size() < 4) return;
  const std::string_view ending = name.substr(name.size() - 4);
  if (ending == ".dat" || ending == ".bin") {
    fout.replace(fout.size() - 4, 4, ".h5");
  } else if (ending == ".gin") {
    fout.replace(fout.size() - 4, 4, "g.h5");
  }
}

std::string current_line_place() {
  if (ppline.lineno < 1) return {};
  const std::string& file = ppline.lineno_in_stvalfile ? filenames.stvalfile : filenames.parfile;
  return "line " + std::to_string(ppline.lineno) + " of \"" + std::string(trim_right(file)) + "\"";
}

void rdpar_err(std::string_view message, std::int32_t length, std::string_view hint) {
  const std::size_t shown = std::min<std::size_t>(message.size(), static_cast<std::size_t>(std::max(length, 0)));
  errorlines.errl.put(1, "***** ERROR reading parameter file : " + std::string(message.substr(0, shown)));
  std::int32_t last = 1;
  if (errorlines.print_curline) {
    std::string_view line = ppline.pline;
    const std::size_t end = line.find_last_not_of(' ');
    line = end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
    const std::string place = current_line_place();
    std::string text = "Current line : \"" + std::string(line) + "\"";
    last = 2;
    if (!place.empty() && text.size() + place.size() + 4 <= MessageBuffer::width) {
      text += " (" + place + ")";
    } else if (!place.empty()) {
      errorlines.errl.put(3, "               (" + place + ")");
      last = 3;
    }
    errorlines.errl.put(2, text);
  }
  for (std::size_t from = 0; from < hint.size() && last < MessageBuffer::nlines;) {
    std::size_t to = hint.find('\n', from);
    if (to == std::string_view::npos) to = hint.size();
    errorlines.errl.put(++last, (from == 0 ? "-> " : "   ") + std::string(hint.substr(from, to - from)));
    from = to + 1;
  }
  write_errlines(1, last, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached: write_errlines stops
}

}  // namespace tarsil
