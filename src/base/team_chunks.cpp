// The chunks of the passes taken by a team of threads.
#include "base/team_chunks.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>

namespace tarsil::base {

namespace {
std::int64_t chunk_size = 16384;
}  // namespace

std::int64_t parallel_chunk_size() { return chunk_size; }
void set_parallel_chunk_size(std::int64_t size) { chunk_size = std::max<std::int64_t>(size, 1); }

std::int64_t parallel_chunks(std::int64_t n) {
  if (n <= chunk_size) return 1;
  const std::int64_t most = 16 * static_cast<std::int64_t>(std::max(omp_get_max_threads(), 1));
  return std::min((n + chunk_size - 1) / chunk_size, most);
}

int parallel_team(std::int64_t chunks) {
  if (omp_in_parallel()) return 1;
  return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(chunks, omp_get_max_threads())));
}

std::int64_t chunks_per_round(int team, double chunk_bytes, double round_bytes) {
  const std::int64_t least = std::max(team, 1);
  const std::int64_t most = 4 * least;
  if (!(chunk_bytes > 0.0)) return most;
  const double fit = std::floor(round_bytes / chunk_bytes);
  return fit >= static_cast<double>(most) ? most : std::max(least, static_cast<std::int64_t>(fit));
}

int TeamByTime::team(int suggested, std::int64_t work) {
  if (suggested != suggested_ || work != work_) {
    suggested_ = suggested;
    work_ = work;
    settled_ = suggested <= 1 ? std::max(suggested, 1) : 0;
    warmed_ = false;
    alone_tried_ = false;
  }
  if (settled_ > 0) return settled_;
  return alone_tried_ ? 1 : suggested_;
}

void TeamByTime::took(int team, double wall, double processor) {
  if (settled_ > 0) return;
  if (!alone_tried_) {
    if (team != suggested_) return;
    if (!warmed_) {
      warmed_ = true;
      return;
    }
    if (!(wall > 0.0) || processor >= busy_threads_for_team * wall) {
      settled_ = suggested_;
      return;
    }
    team_wall_ = wall;
    alone_tried_ = true;
    return;
  }
  if (team != 1) return;
  settled_ = team_wall_ < wall ? suggested_ : 1;
}

namespace {

double process_seconds() {
  timespec t{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0.0;
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

TimedTeamCall::TimedTeamCall(TeamByTime& chooser, int team)
    : chooser_(chooser),
      team_(team),
      exceptions_(std::uncaught_exceptions()),
      wall0_(omp_get_wtime()),
      processor0_(process_seconds()) {}

TimedTeamCall::~TimedTeamCall() {
  if (std::uncaught_exceptions() > exceptions_) return;
  chooser_.took(team_, omp_get_wtime() - wall0_, process_seconds() - processor0_);
}

}  // namespace tarsil::base
