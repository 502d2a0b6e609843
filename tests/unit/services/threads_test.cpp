// Teams sized by the work of a region: how many threads a region is given,
// and that a region given one thread opens no team inside, while a larger
// one runs its tasks in a team of that size.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <set>
#include <string>

#include "base/stops.h"
#include "services/threads.h"

namespace tarsil {
namespace {

// Holds OpenMP's maximum at threads while it lives.
class Threads {
 public:
  explicit Threads(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~Threads() { omp_set_num_threads(saved_); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

 private:
  int saved_;
};

// One thread per per_thread units of work, at least one, at most the
// maximum; no per-thread work: the whole team; inside a region: one.
TEST(TeamForWork, ThreadsByTheWorkOfTheRegion) {
  const Threads eight(8);
  struct Case {
    double work, per_thread;
    int team;
  };
  for (const Case& c : {Case{0, 1e9, 1}, Case{4e8, 1e9, 1}, Case{1e9, 1e9, 1}, Case{3.5e9, 1e9, 3},
                        Case{8e9, 1e9, 8}, Case{7e12, 1e9, 8}, Case{10, 0, 8}, Case{0, 0, 8}}) {
    SCOPED_TRACE(std::to_string(c.work) + " units, " + std::to_string(c.per_thread) + " per thread");
    EXPECT_EQ(team_for_work(c.work, c.per_thread), c.team);
  }
  int inside = 0;
#pragma omp parallel num_threads(2)
#pragma omp single
  inside = team_for_work(7e12, 1e9);
  EXPECT_EQ(inside, 1);
}

// A team of one: the body runs in the calling thread with OpenMP held to
// one thread, so that a parallel region inside it (as the BLAS opens) is
// of one thread, not a nested team; the maximum comes back afterwards.
// A team of four: the tasks the body opens run in four threads.
TEST(RunWithTeam, OneThreadOpensNoTeamInsideAndATeamRunsTheTasks) {
  const Threads four(4);
  int inner = 0, max_inside = 0;
  run_with_team(1, [&] {
    max_inside = omp_get_max_threads();
#pragma omp parallel
#pragma omp single
    inner = omp_get_num_threads();
  });
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(omp_get_max_threads(), 4);

  std::atomic<int> calls{0};
  int team = 0;
  std::set<int> ran_on;
  run_with_team(4, [&] {
    ++calls;
    team = omp_get_num_threads();
    // Tasks that wait a little, so that every thread of the team takes some.
    for (int t = 0; t < 64; ++t) {
#pragma omp task shared(ran_on)
      {
        const double until = omp_get_wtime() + 0.002;
        while (omp_get_wtime() < until) {
        }
#pragma omp critical
        ran_on.insert(omp_get_thread_num());
      }
    }
#pragma omp taskwait
  });
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(team, 4);
  EXPECT_GE(ran_on.size(), 2u);
  EXPECT_LE(ran_on.size(), 4u);
}

// A stop raised inside is raised again after the team (of either size)
// has ended, and the thread maximum is restored.
TEST(RunWithTeam, AStopInsideIsRaisedAgain) {
  const Threads four(4);
  for (int team : {1, 4}) {
    SCOPED_TRACE(std::to_string(team) + " threads");
    try {
      run_with_team(team, [] { throw ProgrammedStop("stopped inside"); });
      ADD_FAILURE() << "no stop";
    } catch (const ProgrammedStop& s) {
      EXPECT_EQ(s.text(), "stopped inside");
    }
    EXPECT_EQ(omp_get_max_threads(), 4);
  }
}

}  // namespace
}  // namespace tarsil
