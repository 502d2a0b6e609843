// The work array shared by the supernodal factorisation and the backward
// differentiation of its factor, held from one evaluation of an estimation
// to the next.
//
// The two never run at once: the factorisation takes its work blocks (the
// subtrees' copies, the gathered blocks of the top region) from the array,
// and the backward sweep takes it whole as the adjoints of the factor
// (sparse.foff). Held from one iterate to the next, the array's pages stay
// with the run instead of being taken from the system afresh by every
// factorisation and every sweep (on a million animals the subtrees' copies
// and the adjoints took half of all page faults of a run). What of it stays
// resident between the evaluations is set by the caller of the sweep
// (Lend::give_back), from what the first sweep of an estimation did to the
// run's peak; between a factorisation and the sweep it holds no more than
// the adjoints (blocks_done); the whole array is freed by release() when
// the iterates end.
//
// The array promises no values to anyone: the factorisation writes every
// real of its blocks before it reads it, and the sweep is told that the
// seeds of the adjoints below the diagonal are zero, so that it writes
// every adjoint before it reads it (autodiff_2). Pages given back to the
// system (base::release_pages) may therefore come back with any values,
// whatever the kernel does with them.
//
// The array lives in sparse.work, so that a test that starts afresh resets
// it with the other state blocks. Owner: this file. Users:
// qjgsfct_right_nodes (take, blocks_done) and derivatives_mmm (Lend;
// release through release_adjoints).
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil::shared_work {

// At least count reals for the work blocks of a factorisation, their values
// undefined, where the array is held for the next evaluation (give_back);
// it grows afresh where it is shorter (its old values lost), a failure
// reported through trz_noalloc under tag (the run stops). nullptr where no
// array is held (the first iterate, a factorisation outside the iterates,
// the array freed after every sweep) or where it is lent to a sweep (no
// second array is taken beside it): the factorisation then takes blocks
// of its own. The count is noted either way (last_take).
double* take(std::int64_t count, const char* tag);

// Rounds a count of reals up to a whole cache line, for blocks cut from
// the array side by side (blocks of different threads never share a line).
inline std::int64_t line_reals(std::int64_t count) { return (count + 7) / 8 * 8; }

// The array lent to v (unallocated on entry) for the scope of the Lend, as
// reals 1..m, m >= count and m >= last_take(), their values undefined.
// Where the array is shorter than count it is freed and v allocated afresh
// (fresh()) with count reals, through the allocation report under name.
// The pages of a held array beyond the first count reals (what the
// factorisation took beyond the adjoints) go back to the system: the sweep
// holds no more than fresh adjoints.
//
// The array comes back by give_back(keep), v left unallocated (its values
// no longer needed), held for the next evaluation with its first keep reals
// resident (the pages beyond go back to the system); with keep 0 it is
// freed. A scope left without give_back (a stop thrown by the sweep or by
// the passes around it) frees v and the array, so that no evaluation that
// follows in the same process (the tests run many analyses in one) finds
// the array lent, nor takes a second one beside it. One lend at a time: a
// second, made while one is in force, is refused (an internal fault).
class Lend {
 public:
  Lend(base::Vec<double>& v, std::int64_t count, const char* name);
  ~Lend();
  Lend(const Lend&) = delete;
  Lend& operator=(const Lend&) = delete;

  bool fresh() const { return fresh_; }
  void give_back(std::int64_t keep);

 private:
  base::Vec<double>& v_;
  bool fresh_ = false;
  bool lent_ = true;
};

// The factorisation is done with its blocks: a held array keeps resident
// only what the sweep takes of it as its adjoints (as many reals as the
// factor has below its diagonal) and gives the pages beyond back to the
// system, as the sweep's Lend would, so that the passes between the
// factorisation and the sweep (the average information) are not run
// beside them. A factorisation that follows without a sweep between takes
// them again.
void blocks_done();

// Frees the array: called when the iterates of an estimation end.
void release();

// Reals of the array now (0 when none is held or it is lent), and whether
// it is held for the next evaluation.
std::int64_t size();
bool held();
// Reals of the last take of the factorisation, whether its array is held
// or was freed since (0 after release()).
std::int64_t last_take();

}  // namespace tarsil::shared_work
