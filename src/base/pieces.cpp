// The pieces of the passes taken by a team of threads.
#include "base/pieces.h"

#include <omp.h>

#include <algorithm>

namespace tarsil::base {

namespace {
// At least 1 at all times, since parallel_pieces divides by it.
std::int64_t piece_size = 16384;
}  // namespace

std::int64_t parallel_piece_size() { return piece_size; }
void set_parallel_piece_size(std::int64_t size) { piece_size = std::max<std::int64_t>(size, 1); }

std::int64_t parallel_pieces(std::int64_t n) {
  // An n of zero or less also gives one piece.
  if (n <= piece_size) return 1;
  const std::int64_t most = 16 * static_cast<std::int64_t>(std::max(omp_get_max_threads(), 1));
  // Rounds up: at size 16384, n = 40000 gives 56383 / 16384 = 3.
  return std::min((n + piece_size - 1) / piece_size, most);
}

int parallel_team(std::int64_t pieces) {
  // Inside an active parallel region the answer is one thread, whatever the number of pieces.
  if (omp_in_parallel()) return 1;
  return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(pieces, omp_get_max_threads())));
}

}  // namespace tarsil::base
