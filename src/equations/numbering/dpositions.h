// Coefficient positions of a record and the per-record work arrays of the
// passes over the recoded data (state block ddvecs).
#pragma once

namespace tarsil {

// Sets numbers.meff; allocates, as far as they are not yet allocated,
// ddvecs.dd, d1vec, lldd, l1dd (slots x numbers.mobs), zig, llzig (mobs x
// mobs), rdrr (random regression) and kkst; clears ddvecs.l1dd in
// random-regression analyses; fills ddvecs.kkst, the number of slots of a
// record of each trait that precede each of its random effects (and, with
// genetic groups fitted as equations, its genetic-group slots). Arrays keep
// the extents of the first call. Every pass that builds equations from the
// recoded data calls it before it touches the block.
void dpositions();

}  // namespace tarsil
