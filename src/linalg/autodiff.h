// Backward (reverse-mode) differentiation of the Cholesky factorisation of
// the augmented mixed-model matrix M held in the sparse store (see ggsfct.h
// for the storage).
//
// On entry fdia(j) and foff(p) hold the derivatives of some function F
// with respect to the factor's elements L(j,j) and the element at position
// p of xspars; on return they hold the derivatives of F with respect to the
// elements of M at the same places, each element below the diagonal
// standing for both of its symmetric places. The factor is not changed,
// unless autodiff_2 is told that it is spent (below).
// With the seeds fdia(j) = 1/dia(j) (j < n), fdia(n) = dia(n) and foff = 0,
// F is (log det C + y'Py)/2: fdia(j) = (Z(j,j) + b(j)^2)/2 (j < n),
// fdia(n) = 1/2, Z(i,j) + b(i) b(j) below the diagonal and -b(j) in the
// right-hand-side row, with Z = C^-1 and b the solutions.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Through the column-wise factor of order nsrow. The last sparse.mmdense
// columns (when 1 or more) were factorised as one dense block; their
// factor is taken from sparse.ttt2 when it holds that block, else from the
// store, and sparse.ttt2 is released. work: at least nsrow - 1 reals of
// scratch (its contents are lost).
void autodiff_1(std::int32_t nsrow, std::int64_t maxlnz, const base::Vec<double>& dia,
                const base::Vec<double>& xspars, base::Vec<double>& fdia, base::Vec<double>& foff,
                base::Vec<double>& work, const base::Vec<std::int64_t>& ixvec1, const base::Vec<std::int32_t>& ixvec2,
                std::int32_t maxsub, const base::Vec<std::int32_t>& ixsub);

// Through the supernodal factor of order n over the partition in
// sparse.nnode / sparse.inode: supernode by supernode from the last, with
// dense kernels (and threads on the large supernodes and on the
// independent subtrees). A dense block held in sparse.ttt2 is released
// first; sparse.ttt2 and sparse.fff2 are not allocated on return.
// factor_spent tells that the factor is not needed after the sweep: the
// values of xspars may then be lost (the widest supernodes, worked as one
// block each, give the memory of their columns back once gathered, so that
// their block and the factor's store are not held at once); they must be
// written afresh before they are read again.
// How a sweep of a spent factor holds its memory (memory below):
//   by_size  the supernodes worked as one block give their columns' pages
//            back where those take more than 256 MB of the store, the
//            adjoints' pages then taken as the sweep writes them; below
//            that the pages would only be taken again by the next
//            iterate's factorisation, and the adjoints are taken whole
//            before the sweep. For a phase of many iterates.
//   least    every supernode worked as one block gives its columns back
//            as it gathers them, and the adjoints' pages are taken as the
//            sweep writes them and go with the iterate: the lowest peak a
//            sweep holds, for some thousands of pages taken again by each
//            iterate. For a phase of a few iterates that follows a road
//            whose own work left the pools and the BLAS library's buffers
//            fuller than a run's first sweep finds them (the AI-REML check
//            after EM, PX-EM, Powell or the simplex).
enum class SweepMemory { by_size, least };

// The seeds of the elements below the diagonal: those foff holds, or zero
// (the seeds of log det C + y'Py). With zero the sweep reads no value of
// foff before it writes it: foff may hold anything on entry (an array lent
// with old values in it, pages given back to the system whatever the
// kernel made of them), and every page of it is first touched by a write,
// as the sweep reaches its supernode (a page read first maps the zero page,
// and the write that follows costs a second fault and a flush of every
// thread's translation buffer).
enum class OffDiagonalSeeds { in_foff, zero };
// Returns true when the sweep took the pages of foff only as the factor's
// store gave its own back (a spent factor whose widest supernode gives its
// pages back): the caller then frees foff before the factor is built
// again, so that the two are never held whole at once.
bool autodiff_2(std::int32_t n, std::int64_t maxlnz, const base::Vec<double>& dia, const base::Vec<double>& xspars,
                base::Vec<double>& fdia, base::Vec<double>& foff, const base::Vec<std::int64_t>& ixvec1,
                const base::Vec<std::int32_t>& ixvec2, std::int32_t maxsub, const base::Vec<std::int32_t>& ixsub,
                bool factor_spent = false, OffDiagonalSeeds seeds = OffDiagonalSeeds::in_foff,
                SweepMemory memory = SweepMemory::by_size);

}  // namespace tarsil
