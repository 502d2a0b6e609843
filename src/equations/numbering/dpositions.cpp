// Coefficient positions of a record and the per-record work arrays.

#include "equations/numbering/dpositions.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/stops.h"
#include "covariances/given_rank.h"
#include "services/trzroutines.h"
#include "state/ddvecs.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/socialeffects.h"

namespace tarsil {

namespace dpos {

// Runs an allocation; a failure stops the run with the fixed text tag.
template <class F>
void allocate_or_stop(const char* tag, F&& alloc) {
  try {
    alloc();
  } catch (const ProgrammedStop&) {
    internal_fault(tag);
  }
}

// Number of slots that random effect i of trait iq takes in a record;
// none where nothing is written for the effect.
std::optional<std::int32_t> effect_width(std::int32_t i, std::int32_t iq) {
  std::int32_t j = model.nranno(i, iq);
  const bool is_social = socialeffects.social.allocated() && socialeffects.social(i, iq);
  if (options.principal && options.sigam && options.randreg) {
    // The columns of the joint matrix's factor, for each group mate of a
    // social effect.
    if (j == 0) j = model.nranno2(i, iq);
    // (Levels treated as fixed on the traits' scale: their groups' slots
    // after those, once.)
    return model.krfit(j) * (is_social ? socialeffects.mxmates - 1 : 1) + traits_scale_slots(j);
  }
  if (options.principal) {
    // (A social effect of a matrix of its own: the columns of its factor
    // for each group mate, as rr_block_size and get_nn count them.)
    if (j > 0) return model.krfit(j) * (is_social ? socialeffects.mxmates - 1 : 1) + traits_scale_slots(j);
    if (j == 0) {
      // The second effect of a pair, as the first: the columns of its
      // matrix's factor (a point taken as it stands in the factor form).
      if (!options.daredevil && !given_point_in_factor_form()) trz_notyet();
      const std::int32_t pair = model.nranno2(i, iq);
      return model.krfit(pair) + traits_scale_slots(pair);
    }
    return std::nullopt;
  }
  if (options.randreg) {
    const std::int32_t k =
        (options.sigam && j == 0) ? model.kzfit(i, iq) : model.ksfit(j, iq);
    return is_social ? k * (socialeffects.mxmates - 1) : k;
  }
  return 1;
}

}  // namespace dpos

void dpositions() {
  const std::int32_t nq = numbers.nq;
  const std::int32_t mobs = numbers.mobs;

  std::int32_t meff = 0;
  for (std::int32_t iq = 1; iq <= nq; ++iq) meff = std::max(meff, numbers.neff(iq));
  numbers.meff = meff;

  const bool groups = geneticgroups.gengroups;
  if (!ddvecs.dd.allocated()) {
    std::int64_t mm = meff;
    if (groups) mm += std::int64_t{model.krfit(geneticgroups.krndggrp)} * geneticgroups.nggroups;
    dpos::allocate_or_stop("alloc dd", [&] {
      ddvecs.dd.allocate(mm, mobs);
      ddvecs.d1vec.allocate(mm, mobs);
      ddvecs.lldd.allocate(mm, mobs);
      ddvecs.l1dd.allocate(mm, mobs);
    });
  }
  if (!ddvecs.zig.allocated()) {
    dpos::allocate_or_stop("alloc zig2", [&] {
      ddvecs.zig.allocate(mobs, mobs);
      ddvecs.llzig.allocate(mobs, mobs);
    });
  }
  if (options.randreg) {
    if (!ddvecs.rdrr.allocated())
      dpos::allocate_or_stop("alloc rdrr", [&] { ddvecs.rdrr.allocate(mobs, mobs); });
    ddvecs.l1dd.fill(false);
  }

  const std::int32_t mrand = numbers.mrand;
  if (mrand < 1) return;
  const std::int32_t ll = groups ? mrand + 1 : mrand;
  if (!ddvecs.kkst.allocated())
    dpos::allocate_or_stop("alloc kkst", [&] { ddvecs.kkst.allocate(ll, nq); });

  ddvecs.kkst.fill(0);
  for (std::int32_t iq = 1; iq <= nq; ++iq) ddvecs.kkst(1, iq) = numbers.nfxx(iq);
  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    const std::int32_t last = groups ? numbers.nrand(iq) : numbers.nrand(iq) - 1;
    for (std::int32_t i = 1; i <= last; ++i) {
      if (const auto w = dpos::effect_width(i, iq)) ddvecs.kkst(i + 1, iq) = ddvecs.kkst(i, iq) + *w;
    }
  }
}

}  // namespace tarsil
