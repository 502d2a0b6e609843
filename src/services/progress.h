// Progress lines of the long phases of a run (an ordering, a factorisation,
// a pass through the factor): on the screen, at most one line per interval
// (10 s), none for a phase that ends sooner:
//   " Progress of the factorisation: 37 % done, 12 s so far"
// A phase counts its work in its own units (the operations of its
// supernodes, the equations ordered) and reads the clock only at coarse
// points (a subtree, a supernode of the top region, a tile of a dense
// block, an elimination stage) and only in the one thread that reports,
// so that the lines cost nothing measurable.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tarsil {

class PhaseProgress {
 public:
  // A phase called name ("factorisation") of total units of work. The
  // calling thread reports. Inside a parallel region, or while another
  // phase reports, the object stays silent.
  PhaseProgress(std::string_view name, double total);
  ~PhaseProgress();
  PhaseProgress(const PhaseProgress&) = delete;
  PhaseProgress& operator=(const PhaseProgress&) = delete;

  // The calling thread reports from now on (the thread that walks a team's
  // schedule, which need not be thread 0).
  void report_from_this_thread();
  // Units finished (any thread); clears what add_partial gave.
  void add(double units);
  // Units done of the piece in hand (any thread): counted until the next
  // add, which counts the whole piece.
  void add_partial(double units);
  // A coarse point: in the reporting thread, a line when the interval has
  // passed since the start of the phase or the last line; nothing in any
  // other thread.
  void check();
  // add(units), then check().
  void point(double units) {
    add(units);
    check();
  }
  // add_partial(units), then check(): a point inside a piece.
  void partial_point(double units) {
    add_partial(units);
    check();
  }
  // A coarse point of a phase whose work is not known ahead (the iterates
  // of a solver): when a line is due, it says state() in place of the share
  // done, " Progress of the iterative solution: iterate 350, ...".
  void check(const std::function<std::string()>& state);

  // The phase that reports now, or nullptr: for the kernels deep inside a
  // phase (the tiles of a dense block), which report into it.
  static PhaseProgress* active();

 private:
  std::string name_;
  double total_ = 0;
  bool live_ = false;
  int reporter_ = 0, level_ = 0;
  std::atomic<double> done_{0}, partial_{0};
  std::chrono::steady_clock::time_point start_, next_;
};

// For a step that cannot count its work (a library routine): runs job in
// the calling thread while a second thread writes
//   " Progress of the <name>: running, 12 s so far"
// every interval until job ends. A stop raised by job is raised again.
void with_time_lines(std::string_view name, const std::function<void()>& job);

// Seconds between two progress lines (10); a test sets a short interval.
// At a zero interval a phase writes a line at every coarse point, and a
// step that cannot count its work writes its first line at once, before
// the step starts.
double progress_interval();
void set_progress_interval(double seconds);

// The clock that the phases read (PhaseProgress, and with_time_lines for
// whether a line is due and the seconds it shows; its second thread still
// wakes by the steady clock): the steady clock, or (in a test) a clock of
// the test's own, so that the lines it sees do not hang on how long the
// work takes. nullptr: the steady clock.
using ProgressClock = std::chrono::steady_clock::time_point (*)();
void set_progress_clock(ProgressClock clock);
ProgressClock progress_clock();

}  // namespace tarsil
