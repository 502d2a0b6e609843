// The chunks in which a team of threads takes a long pass over records,
// lines or rows whose results are merged in their order afterwards, so
// that they are the same at any number of threads: chunk k of P covers
// units [k n / P, (k + 1) n / P).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsil::base {

// The number of chunks of a pass over n units: 1 up to one chunk size
// (the pass then runs in the calling thread), else one chunk per chunk
// size, at most 16 per thread.
std::int64_t parallel_chunks(std::int64_t n);

// The threads for a pass of that many chunks: at most one per chunk.
int parallel_team(std::int64_t chunks);

// The chunk size (units). Tests set it small, so that small inputs take
// the roads of the team.
std::int64_t parallel_chunk_size();
void set_parallel_chunk_size(std::int64_t size);

// The chunks that a round of a pass by a team of team threads holds at once
// (the results of a round are kept until the round is merged): four for
// every thread, so that chunks of unequal cost even out, but no more than
// fit in round_bytes at chunk_bytes each (an estimate), and never fewer than
// one for every thread. The memory of a pass then does not grow with the
// number of threads beyond one chunk each.
std::int64_t chunks_per_round(int team, double chunk_bytes, double round_bytes = 64.0 * (1 << 20));

// The team of a pass that a run makes again and again (the data passes of
// every evaluation: the assembly, the average-information pass, the
// residuals of the first derivatives), chosen by what its calls took. A
// count of records says little of what a pass costs: four traits of
// 20,000 animals gave the residual pass a team that waited on its reading
// thread and took 1.6 times as long as one thread. So the first calls run
// on the team the work suggests (the first of them, which takes its
// arrays' pages afresh, is not counted); where the second kept at least
// busy_threads_for_team threads busy on average (processor over wall
// time), the team has shown it gains and is kept. Otherwise the next call
// runs in one thread, and the faster of the two calls decides for the
// calls after. A new suggestion or a new amount of work (another model,
// another number of threads) starts again. The passes give the same sums
// on any team, so the choice changes their time alone.
class TeamByTime {
 public:
  static constexpr double busy_threads_for_team = 2.0;
  // The team for the next call, given the team the pass's work (records,
  // say) suggests.
  int team(int suggested, std::int64_t work);
  // What the call just made on team threads took: wall and processor
  // seconds (the processor time of the whole process over the call).
  void took(int team, double wall, double processor);
  // Whether the choice is made, and the team chosen (0 while not made).
  int settled() const { return settled_; }

 private:
  int suggested_ = 0;
  std::int64_t work_ = -1;
  int settled_ = 0;
  bool warmed_ = false;       // the first call on the team is made
  bool alone_tried_ = false;  // the next call runs in one thread
  double team_wall_ = 0.0;
};

// Times one call of a pass for its TeamByTime: made before the pass with
// the team it runs on, told at its end unless the pass stopped.
class TimedTeamCall {
 public:
  TimedTeamCall(TeamByTime& chooser, int team);
  ~TimedTeamCall();
  TimedTeamCall(const TimedTeamCall&) = delete;
  TimedTeamCall& operator=(const TimedTeamCall&) = delete;

 private:
  TeamByTime& chooser_;
  int team_;
  int exceptions_;
  double wall0_, processor0_;
};

// Chunk k of P over n units begins here.
inline std::int64_t chunk_begin(std::int64_t k, std::int64_t chunks, std::int64_t n) { return k * n / chunks; }

// A text of n items (lines of a file) made chunk by chunk by a team of
// threads, append(i, text) adding item i (0-based) to a chunk's text, and
// handed to emit(text) chunk after chunk in the order of the items, a
// round of chunks at a time (so that the text in memory stays a bounded
// part of the whole).
template <class Append, class Emit>
void text_by_chunks(std::int64_t n, Append&& append, Emit&& emit) {
  const std::int64_t chunks = std::max<std::int64_t>(parallel_chunks(n), (n + (1 << 16) - 1) >> 16);
  const std::int64_t round = std::min<std::int64_t>(chunks, 64);
  std::vector<std::string> text(static_cast<std::size_t>(round));
  for (std::int64_t k0 = 0; k0 < chunks; k0 += round) {
    const std::int64_t k1 = std::min(chunks, k0 + round);
    const int team = parallel_team(k1 - k0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
    for (std::int64_t k = k0; k < k1; ++k) {
      std::string& t = text[static_cast<std::size_t>(k - k0)];
      t.clear();
      for (std::int64_t i = chunk_begin(k, chunks, n); i < chunk_begin(k + 1, chunks, n); ++i) append(i, t);
    }
    for (std::int64_t k = k0; k < k1; ++k) emit(text[static_cast<std::size_t>(k - k0)]);
  }
}

}  // namespace tarsil::base
