// The chunks of the passes taken by a team of threads.
#include "base/team_chunks.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

namespace tarsil::base {

namespace {
std::int64_t chunk_size = 16384;
}  // namespace

std::int64_t parallel_chunk_size() { return chunk_size; }
// A size below 1 becomes 1, so the divisions in parallel_chunks never meet a zero divisor.
void set_parallel_chunk_size(std::int64_t size) { chunk_size = std::max<std::int64_t>(size, 1); }

std::int64_t parallel_chunks(std::int64_t n) {
  if (n <= chunk_size) return 1;
  const std::int64_t most = 16 * static_cast<std::int64_t>(std::max(omp_get_max_threads(), 1));
  // Rounds up, so a last part chunk counts: at a chunk size of 16384, 40000 units give 56383 /
  // 16384 = 3 chunks.
  return std::min((n + chunk_size - 1) / chunk_size, most);
}

int parallel_team(std::int64_t chunks) {
  if (omp_in_parallel()) return 1;
  return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(chunks, omp_get_max_threads())));
}

std::int64_t chunks_per_round(int team, double chunk_bytes, double round_bytes) {
  const std::int64_t least = std::max(team, 1);
  const std::int64_t most = 4 * least;
  // Written as a negation so that a NaN estimate also takes this way out, as zero and negative
  // ones do.
  if (!(chunk_bytes > 0.0)) return most;
  const double fit = std::floor(round_bytes / chunk_bytes);
  // The comparison is made in double, before the cast, so a huge quotient never reaches the
  // integer conversion. For a team of 4, a fit of 6 stays 6, while 2 becomes 4 and 50 becomes 16.
  return fit >= static_cast<double>(most) ? most : std::max(least, static_cast<std::int64_t>(fit));
}

int team_by_work(const PassWork& work, double records_per_thread, double subjects_per_thread) {
  if (omp_in_parallel()) return 1;
  const bool small = work.elements > 0 && work.subjects > 0 &&
                     static_cast<double>(work.elements) < small_block_elements * static_cast<double>(work.subjects);
  const double units = static_cast<double>(small ? work.subjects : work.records);
  const double per_thread = small ? subjects_per_thread : records_per_thread;
  const int most = std::max(1, omp_get_max_threads());
  if (!(per_thread > 0.0)) return most;
  const double wanted = std::floor(units / per_thread);
  if (!(wanted >= 1.0)) return 1;
  // Part shares are dropped: 50000 records at 20000 per thread give 2 threads.
  return wanted >= most ? most : static_cast<int>(wanted);
}

}  // namespace tarsil::base
