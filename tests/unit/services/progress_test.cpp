// Progress lines of long phases: their form, the share they show, the
// interval between them, and the clock lines of a step that cannot count
// its work. The phases read a clock of the test's own, so what a test sees
// does not hang on how fast the machine is.
#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "base/stops.h"
#include "progress_lines.h"
#include "scratch_dir.h"
#include "services/progress.h"
#include "state/options.h"

namespace tarsil::testing {
namespace {

// A phase of 250 units at a zero interval: a line at every point, with the
// share floor(100 done / total) of the units finished and of the piece in
// hand; a phase not yet ended never shows 100 %. The clock stands still:
// every line says 0 s so far.
TEST(PhaseProgress, EveryPointShowsTheShareDoneAtAZeroInterval) {
  const ProgressInterval every(0);
  const TestClock still;
  struct Step {
    double finished, partial;
  };
  const std::vector<Step> steps = {{0, 0}, {37, 0}, {0, 26}, {100, 0}, {113, 0}, {0, 40}};
  const Outcome r = capture([&] {
    PhaseProgress p("factorisation", 250);
    for (const Step& s : steps) {
      if (s.finished > 0) p.add(s.finished);
      if (s.partial > 0) p.add_partial(s.partial);
      p.check();
    }
  });
  const std::vector<ProgressLine> lines = progress_lines(r.out);
  ASSERT_EQ(lines.size(), steps.size()) << r.out;
  double finished = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    finished += steps[i].finished;
    const double shown = std::floor(100.0 * (finished + steps[i].partial) / 250.0);
    EXPECT_EQ(lines[i].phase, "factorisation");
    EXPECT_EQ(lines[i].percent, std::min(99.0, shown)) << "step " << i;
    EXPECT_EQ(lines[i].seconds, 0);
  }
}

// At the usual interval (10 s) a phase that ends within it writes
// nothing (ten points 0.9 s apart), and neither does one started inside a
// parallel region or in a silent run.
TEST(PhaseProgress, ShortOrSilentPhasesWriteNothing) {
  {
    const TestClock ticking(0.9);
    const Outcome usual = capture([] {
      PhaseProgress p("factorisation", 10);
      for (int k = 0; k < 10; ++k) p.point(1);
    });
    EXPECT_TRUE(progress_lines(usual.out).empty()) << usual.out;
  }

  const ProgressInterval every(0);
  const Outcome inside = capture([] {
#pragma omp parallel num_threads(2)
    {
      PhaseProgress p("sparse inverse", 10);
      p.point(5);
    }
  });
  EXPECT_TRUE(progress_lines(inside.out).empty()) << inside.out;
  const bool was = options.silent;
  options.silent = true;
  const Outcome silent = capture([] {
    PhaseProgress p("sparse inverse", 10);
    p.point(5);
  });
  options.silent = was;
  EXPECT_TRUE(progress_lines(silent.out).empty()) << silent.out;
}

// A line comes at the first point at which the interval has passed since
// the start of the phase or since the last line, and says the whole
// seconds since the start: at an interval of 10 s and points 4 s apart, at
// the points of 12, 24 and 36 s (the third, sixth and ninth), at 5 s apart
// at every other point, at 10 s apart at every point, and at 0.5 s apart
// at none.
TEST(PhaseProgress, LinesComeWhenTheIntervalHasPassed) {
  const ProgressInterval ten(10);
  struct Case {
    double apart;
    std::vector<long> seconds;  // of the lines, in order
    std::vector<int> percents;
  };
  const Case cases[] = {{4, {12, 24, 36}, {30, 60, 90}}, {5, {10, 20, 30, 40, 50}, {20, 40, 60, 80, 99}},
                        {10, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, {10, 20, 30, 40, 50, 60, 70, 80, 90, 99}},
                        {0.5, {}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apart);
    const TestClock ticking(c.apart);
    // Ten points of 10 units each; the clock is read once at the start and
    // once at every point.
    const Outcome r = capture([] {
      PhaseProgress p("factorisation", 100);
      for (int k = 0; k < 10; ++k) p.point(10);
    });
    const std::vector<ProgressLine> lines = progress_lines(r.out);
    ASSERT_EQ(lines.size(), c.seconds.size()) << r.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].phase, "factorisation");
      EXPECT_EQ(lines[i].seconds, c.seconds[i]) << "line " << i;
      EXPECT_EQ(lines[i].percent, c.percents[i]) << "line " << i;
    }
  }
}

// Only the reporting thread reads the clock: the points of the other
// threads of a team add their work and write nothing; the reporting
// thread's next point shows it.
TEST(PhaseProgress, OnlyTheReportingThreadWrites) {
  const ProgressInterval every(0);
  int team = 0;
  const Outcome r = capture([&] {
    PhaseProgress p("backward differentiation of the factor", 100);
    int reporter = -1;
#pragma omp parallel num_threads(4)
    {
#pragma omp single
      {
        p.report_from_this_thread();
        reporter = omp_get_thread_num();
        team = omp_get_num_threads();
      }
      if (omp_get_thread_num() != reporter) p.point(25);
#pragma omp barrier
      if (omp_get_thread_num() == reporter) p.check();
    }
  });
  const std::vector<ProgressLine> lines = progress_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0].phase, "backward differentiation of the factor");
  // 25 units from each thread besides the reporting one.
  EXPECT_EQ(lines[0].percent, 25 * (team - 1));
}

// Standard output gathered while it lives, with a wait for the lines
// written so far (the lines of a second thread that the job waits for).
class WatchedOutput : public std::streambuf {
 public:
  WatchedOutput() : old_(std::cout.rdbuf(this)) {}
  ~WatchedOutput() override { std::cout.rdbuf(old_); }
  WatchedOutput(const WatchedOutput&) = delete;
  WatchedOutput& operator=(const WatchedOutput&) = delete;

  // Waits until n lines have been written: true, or false after two
  // minutes (only a fault keeps the lines away that long).
  bool wait_for_lines(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return seen_.wait_for(lock, std::chrono::minutes(2), [&] { return lines_ >= n; });
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(m_);
    return text_;
  }

 private:
  int overflow(int c) override {
    if (c != traits_type::eof()) {
      const char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      text_.append(s, static_cast<std::size_t>(n));
      for (std::streamsize k = 0; k < n; ++k) lines_ += s[k] == '\n';
    }
    seen_.notify_all();
    return n;
  }

  std::streambuf* old_;
  std::mutex m_;
  std::condition_variable seen_;
  std::string text_;
  std::size_t lines_ = 0;
};

// A step that cannot count its work: its clock lines come every interval
// while it runs (the step here runs until it has seen two; at a zero
// interval the first comes at once), each saying the whole seconds since
// the start, no more than the step took; a stop the step raises is raised
// again; a step that ends within the interval writes nothing.
TEST(PhaseProgress, ClockLinesWhileAStepRuns) {
  const ProgressInterval every(0);
  bool two = false;
  std::string out;
  const auto t0 = std::chrono::steady_clock::now();
  {
    WatchedOutput watched;
    with_time_lines("ordering (approximate minimum degree)", [&] { two = watched.wait_for_lines(2); });
    out = watched.text();
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(two) << out;
  const std::vector<ProgressLine> lines = progress_lines(out);
  ASSERT_GE(lines.size(), 2u) << out;
  long before = 0;
  for (const ProgressLine& l : lines) {
    EXPECT_EQ(l.phase, "ordering (approximate minimum degree)");
    EXPECT_EQ(l.percent, -1);
    EXPECT_GE(l.seconds, before);
    EXPECT_LE(static_cast<double>(l.seconds), took);
    before = l.seconds;
  }
  EXPECT_EQ(lines.front().seconds, 0);

  const Outcome stopped = capture([] {
    with_time_lines("ordering (approximate minimum degree)", [] { throw ProgrammedStop("stopped inside"); });
  });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.stop, "stopped inside");

  // An interval of a day: the empty step is over long before.
  const Outcome usual = capture([] {
    const ProgressInterval day(86400);
    with_time_lines("ordering (approximate minimum degree)", [] {});
  });
  EXPECT_TRUE(progress_lines(usual.out).empty()) << usual.out;
}

}  // namespace
}  // namespace tarsil::testing
