// Progress lines of long phases: their form, the share they show, the
// interval between them, and the clock lines of a step that cannot count
// its work.
#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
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
// hand; a phase not yet ended never shows 100 %.
TEST(PhaseProgress, EveryPointShowsTheShareDoneAtAZeroInterval) {
  const ProgressInterval every(0);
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

// At the usual interval a phase that ends within it writes nothing, and
// neither does one started inside a parallel region or in a silent run.
TEST(PhaseProgress, ShortOrSilentPhasesWriteNothing) {
  const Outcome usual = capture([] {
    PhaseProgress p("factorisation", 10);
    for (int k = 0; k < 10; ++k) p.point(1);
  });
  EXPECT_TRUE(progress_lines(usual.out).empty()) << usual.out;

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

// A step that cannot count its work: the clock lines come every interval
// while it runs, and a stop it raises is raised again.
TEST(PhaseProgress, ClockLinesWhileAStepRuns) {
  const ProgressInterval five_ms(0.005);
  const Outcome r = capture([] {
    with_time_lines("ordering (approximate minimum degree)",
                    [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); });
  });
  const std::vector<ProgressLine> lines = progress_lines(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  for (const ProgressLine& l : lines) {
    EXPECT_EQ(l.phase, "ordering (approximate minimum degree)");
    EXPECT_EQ(l.percent, -1);
    EXPECT_EQ(l.seconds, 0);
  }
  const Outcome stopped = capture([] {
    with_time_lines("ordering (approximate minimum degree)", [] { throw ProgrammedStop("stopped inside"); });
  });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.stop, "stopped inside");

  const Outcome usual = capture([] {
    const ProgressInterval ten(10);
    with_time_lines("ordering (approximate minimum degree)", [] {});
  });
  EXPECT_TRUE(progress_lines(usual.out).empty()) << usual.out;
}

}  // namespace
}  // namespace tarsil::testing
