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

// The work of a data pass that a run makes again and again (the passes
// over the subjects in every evaluation: the assembly, the residual passes
// of the first derivatives, the average-information pass): its records,
// its subjects and the elements of their blocks of equations (counted by
// the assembly's pass, 0 until it has run once).
struct PassWork {
  std::int64_t records = 0;
  std::int64_t subjects = 0;
  std::int64_t elements = 0;
};

// Elements per subject below which a pass is one of small blocks.
inline constexpr double small_block_elements = 32.0;

// The team of such a pass, chosen by its work alone, never by a clock, so
// that the same run takes the same teams on a quiet machine and on a
// loaded one: one thread per records_per_thread records, but where the
// subjects' blocks are small (fewer than small_block_elements elements a
// subject on average) one per subjects_per_thread subjects, since each
// subject then costs its reading and its round of the team more than its
// block (on 100,000 animals of one record each, passes of 18 ms on one
// thread, a team of two was slower than one thread, and a million animals
// gained a team); where the elements are not counted yet, by its records.
// At most the threads of the run, 1 inside a parallel region; a per-thread
// count of 0 takes every thread (the tests, for the roads of a team).
int team_by_work(const PassWork& work, double records_per_thread, double subjects_per_thread);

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
