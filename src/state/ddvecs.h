// State block ddvecs: the per-subject work arrays of every pass that builds
// equations from the recoded data.
//
// A record of trait iq enters the equations through its coefficient vector:
// slots 1..numbers.nfxx(iq) are its fixed effects, then each random effect i
// of the trait takes a consecutive stretch starting after slot kkst(i, iq),
// then (genetic groups fitted as equations) the record's genetic-group slots
// after kkst(nrand(iq) + 1, iq). The first index of dd, lldd, l1dd and d1vec
// is the slot, the second the record of the current subject.
//
// dpositions allocates dd, d1vec, lldd, l1dd, zig, llzig, rdrr and kkst once
// and never releases them; the per-combination patterns and rdnow are
// allocated by their own writers.
//
// The block is one per thread: the arrays of the subject in hand belong to
// the thread that forms it. Outside a pass by a team only the program's
// main thread uses it; in such a pass the other threads take the shapes of
// the main thread's subject arrays and copies of its kkst and patterns of
// the trait combinations (subject_arrays_like in buildmmm.h).
#pragma once

#include <cstdint>

#include "base/array.h"
#include "base/array3.h"

namespace tarsil {

struct DdvecsBlock {
  base::Mat<double> dd{"dd"};        // (slot, record): coefficient
  base::Mat<bool> lldd{"lldd"};      // (slot, record): coefficient is not zero
  base::Mat<bool> l1dd{"l1dd"};      // (slot, record): coefficient is exactly 1
  base::Mat<double> d1vec{"d1vec"};  // (slot, record): derivative for one parameter
  base::Mat<std::int32_t> kkst{"kkst"};  // (random effect, trait): slots before its first slot
  base::Mat<double> zig{"zig"};      // (record, record): residual inverse of the subject
  base::Mat<bool> llzig{"llzig"};    // (record, record): zig is not zero
  base::Mat<double> rdrr{"rdrr"};    // random regression: residual inverse x derivative
  base::Mat<double> rdnow{"rdnow"};  // the same product, multivariate analyses
  // Per combination of recorded traits (slot, record, combination), without
  // genetic-group slots.
  base::Arr3<double> dd_all{"dd_all"};
  base::Arr3<bool> lldd_all{"lldd_all"};
  base::Arr3<bool> l1dd_all{"l1dd_all"};
  base::Arr3<double> d1_all{"d1_all"};
  base::Arr3<bool> ld1vec{"ld1vec"};
  // Order of the leading block of zig and llzig that may hold non-zero
  // values (the rest is 0 and false): the next subject clears only that.
  std::int32_t zig_extent = 0;
  // A subject's residual matrix formed in the current pass was not
  // positive definite: the point of the parameters is invalid.
  std::int32_t rinv_invalid = 0;  // the subject (0: none)
};

inline thread_local DdvecsBlock ddvecs;

}  // namespace tarsil
