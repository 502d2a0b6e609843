// Inbreeding coefficients by Tier's algorithm: the generations of the
// ancestors traced, by a team of threads on large pedigrees.
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "relationships/nrminverse.h"
#include "relationships/nrminverse_internal.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/nnrminverse.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace tarsil {

using nrm_inverse_internal::free_line;

// ---- Tier's algorithm --------------------------------------------------------

namespace tirbo_internal {

// The working arrays of one tracing thread: the contributions l of the
// ancestors of the animal being traced, the mark of the last animal each
// ancestor was met for, the list of the ancestors met, and the queue of
// the ancestors' positions.
struct Place {
  std::int64_t position;
  std::int32_t animal;
};
struct Work {
  explicit Work(std::int32_t nan)
      : l(static_cast<std::size_t>(nan) + 1, 0.0), kin(static_cast<std::size_t>(nan) + 1, 0),
        kn(static_cast<std::size_t>(nan) + 1, 0) {
    queue.reserve(1024);
  }
  std::vector<double> l;
  std::vector<std::int32_t> kin, kn;
  std::vector<Place> queue;
};

// Traces animal ia: its Mendelian-sampling variance dd[ia] and its
// coefficient ff[ia] (one plus its inbreeding), from the known parents pd
// and the values of its ancestors. False when an ancestor's parents lie
// beyond the tree of maxgen generations (ff[ia] is then not set).
//
// The ancestors are traced by their positions in the animal's pedigree
// tree: position 1 the animal, 2p and 2p + 1 the sire and dam of the
// ancestor at p, each position adding its depth weight (weight(p)) to its
// ancestor. Only the known ancestors are queued, by position, so they are
// taken in ascending position (the children of ascending positions come in
// ascending order) as a sweep over all positions would take them, without
// visiting the positions of unknown ancestors.
struct Tracer {
  const std::int32_t* pd;  // parents of animal a: pd[2a], pd[2a + 1]
  std::int32_t maxgen;  // positions below 2^maxgen have a weight
  double* dd;
  double* ff;
  std::int64_t mglen;

  // The depth weight of position p (1 or more): 2^-k for the positions
  // 2^k .. 2^(k+1) - 1 of generation k of the tree, 0 beyond its maxgen
  // generations; the animal itself (position 1) always 1. Exact in a float.
  float weight(std::int64_t p) const {
    if (p == 1) return 1.0f;
    const int k = 63 - __builtin_clzll(static_cast<unsigned long long>(p));
    if (k >= maxgen) return 0.0f;
    return std::bit_cast<float>(static_cast<std::uint32_t>(127 - k) << 23);
  }
  bool trace(std::int32_t ia, Work& w) const {
    const std::int32_t is = pd[2 * ia], id = pd[2 * ia + 1];
    double* l = w.l.data();
    std::int32_t* kin = w.kin.data();
    std::int32_t* kn = w.kn.data();
    std::int32_t kk = 0;
    const double d = 1.0 - 0.25 * (ff[is] + ff[id]);
    dd[ia] = d;
    w.queue.clear();
    w.queue.push_back({1, ia});
    for (std::size_t head = 0; head < w.queue.size(); ++head) {
      const std::int64_t kc = w.queue[head].position;
      const std::int32_t ka = w.queue[head].animal;
      if (2 * kc + 1 > mglen) {
        for (std::int32_t i = 1; i <= kk; ++i) l[kn[i]] = 0.0;
        return false;
      }
      const std::int32_t ks = pd[2 * ka];
      if (ks > 0) w.queue.push_back({2 * kc, ks});
      const std::int32_t kd = pd[2 * ka + 1];
      if (kd > 0) w.queue.push_back({2 * kc + 1, kd});
      if (kin[ka] != ia) {
        kn[++kk] = ka;
        kin[ka] = ia;
      }
      l[ka] += static_cast<double>(weight(kc));
    }
    double q = 0.0;
    for (std::int32_t i = 1; i <= kk; ++i) {
      const std::int32_t k = kn[i];
      q += (l[k] * l[k]) * dd[k];
      l[k] = 0.0;
    }
    ff[ia] = q;
    return true;
  }
};

// Traces animals 1..nan generation by generation in a team of threads;
// false when an animal's ancestors reach beyond the tree (the caller then
// traces again in one pass, which stops with the message of the first such
// animal).
bool by_generations(const Tracer& t, std::int32_t nan, int team) {
  std::vector<std::int32_t> generation(static_cast<std::size_t>(nan) + 1, -1);
  std::int32_t last = 0;
  for (std::int32_t ia = 1; ia <= nan; ++ia) {
    const std::int32_t s = t.pd[2 * ia], d = t.pd[2 * ia + 1];
    const std::int32_t g = std::max(s > 0 ? generation[static_cast<std::size_t>(s)] : -1,
                                    d > 0 ? generation[static_cast<std::size_t>(d)] : -1) + 1;
    generation[static_cast<std::size_t>(ia)] = g;
    last = std::max(last, g);
  }
  // The animals of each generation in running order.
  std::vector<std::int32_t> start(static_cast<std::size_t>(last) + 2, 0);
  for (std::int32_t ia = 1; ia <= nan; ++ia) ++start[static_cast<std::size_t>(generation[static_cast<std::size_t>(ia)]) + 1];
  for (std::size_t g = 1; g < start.size(); ++g) start[g] += start[g - 1];
  std::vector<std::int32_t> order(static_cast<std::size_t>(nan));
  {
    std::vector<std::int32_t> put(start.begin(), start.end() - 1);
    for (std::int32_t ia = 1; ia <= nan; ++ia)
      order[static_cast<std::size_t>(put[static_cast<std::size_t>(generation[static_cast<std::size_t>(ia)])]++)] = ia;
  }
  std::vector<std::int32_t>().swap(generation);
  bool beyond = false;
  std::exception_ptr failure;
  // Every thread meets every worksharing loop, also one whose work arrays
  // could not be had: a failure only makes the threads skip their animals.
  auto fail = [&] {
    keep_first_failure(failure);
#pragma omp atomic write
    beyond = true;
  };
#pragma omp parallel num_threads(team)
  {
    std::unique_ptr<Work> w;
    try {
      w = std::make_unique<Work>(nan);
    } catch (...) {
      fail();
    }
    for (std::int32_t g = 0; g <= last; ++g) {
      const std::int32_t lo = start[static_cast<std::size_t>(g)], hi = start[static_cast<std::size_t>(g) + 1];
#pragma omp for schedule(dynamic, 512)
      for (std::int32_t k = lo; k < hi; ++k) {
        bool stop = false;
#pragma omp atomic read
        stop = beyond;
        if (stop || !w) continue;
        try {
          if (!t.trace(order[static_cast<std::size_t>(k)], *w)) {
#pragma omp atomic write
            beyond = true;
          }
        } catch (...) {
          fail();
        }
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  return !beyond;
}

// The last lines of a run whose arrays of the tracing, sized by the nan
// animals of the pedigree of the random effect, do not fit in memory.
std::string too_many_animals(const nrm_inverse::Context& ctx, std::int32_t nan) {
  const bool named =
      model.krandom.allocated() && ctx.irand >= model.krandom.lbound() && ctx.irand <= model.krandom.ubound();
  const std::string effect = named ? std::string(base::trim_right(model.krandom(ctx.irand))) : std::string();
  const std::string file(base::trim_right(filenames.pedfile));
  return "The inbreeding coefficients of the " + std::to_string(nan) + " animals" +
         (effect.empty() ? std::string() : " of random effect \"" + effect + "\"") +
         " do not fit in memory\n ... the animals are those of pedigree file \"" + file + "\"" +
         (filenames.pedfile_place.empty() ? std::string() : " (" + filenames.pedfile_place + ")") +
         " that the run keeps\n ... free memory on this machine, or run the analysis on one with more memory";
}

}  // namespace tirbo_internal

std::int32_t nrm_inverse::ancestor_generations(std::int32_t irunno, std::int32_t nan) {
  const PedigreelistBlock& pl = pedigreelist;
  const nrm_inverse_internal::InbreedingParents known(nan);
  std::vector<std::int32_t> depth(static_cast<std::size_t>(std::max(nan, 0)) + 1, -1);
  std::int32_t deepest = 0;
  for (std::int32_t ia = 1; ia <= nan; ++ia) {
    const std::int32_t s = known(pl.jdwec(ia, irunno)), d = known(pl.kdwec(ia, irunno));
    const std::int32_t g = std::max(depth[static_cast<std::size_t>(std::max(s, 0))],
                                    depth[static_cast<std::size_t>(std::max(d, 0))]) + 1;
    depth[static_cast<std::size_t>(ia)] = g;
    deepest = std::max(deepest, g);
  }
  return deepest;
}

std::int32_t nrm_inverse::tirbo_generations() { return std::clamp(nnrminverse.maxgen, 0, 30) - 2; }

void nrm_inverse::tirbo_stop(std::int32_t irunno, std::int32_t ia, std::int32_t is, std::int32_t id) {
  MessageBuffer& errl = errorlines.errl;
  // An unknown parent has no identity; it is shown as 0.
  auto identity = [&](std::int32_t i) -> std::int32_t { return i > 0 ? pedigreelist.idwec(i, irunno) : 0; };
  errl.put(1, "Error in Tier's algorithm to calculate inbreeding coefficients?");
  errl.set(2, free_line("  Animal ID =", identity(ia), "  Running no. =", ia));
  errl.set(3, free_line("  Sire   ID =", identity(is), "  Running no. =", is));
  errl.set(4, free_line("  Dam    ID =", identity(id), "  Running no. =", id));
  errl.put(5, "Does your pedigree have (too) many generations? ");
  errl.put(6, "Try: Run option --meuw or --quaas ");
  write_errlines(1, 6, true);
  throw ProgrammedStop("tirbo_stop");  // not reached
}

void nrm_inverse::inbreed_tirbo(Context& ctx, std::int32_t irunno, std::int32_t nan) {
  ctx.inbr_done = false;
  nrm_inverse_internal::check_pedigree(irunno, nan, false, "inbreed_tirbo");
  nrm_inverse_internal::check_inbreed(irunno, nan, "inbreed_tirbo");
  nrm_inverse_internal::check_nrmdiag(nan, "inbreed_tirbo");
  // maxgen is at most 30 (run options); below 1 no generation is traced.
  const std::int32_t maxgen = std::clamp(nnrminverse.maxgen, 0, 30);
  const std::int64_t mglen = (std::int64_t{1} << maxgen) + 24;
  nnrminverse.mglen = static_cast<std::int32_t>(mglen);

  // The arrays of the tracing (and a thread's work arrays) are sized by the
  // animals of the pedigree: a failed allocation says so in words.
  const auto said = [&] { return tirbo_internal::too_many_animals(ctx, nan); };
  base::Mat<std::int32_t> ped("the parents of the animals");
  base::Vec<double> ddd("the Mendelian-sampling variances"), fff("the inbreeding coefficients");
  allocate_or_say("alloc tirbo", said, [&] {
    ped.allocate(1, 2, 0, nan);
    ddd.allocate(0, nan);
    fff.allocate(0, nan);
  });

  const PedigreelistBlock& pl = pedigreelist;
  std::int32_t* pd = ped.data();     // ped(1, a) = pd[2a], ped(2, a) = pd[2a + 1]
  double* dd = ddd.data();
  double* ff = fff.data();
  const nrm_inverse_internal::InbreedingParents known(nan);
  for (std::int32_t ia = 1; ia <= nan; ++ia) {
    pd[2 * ia] = known(pl.jdwec(ia, irunno));
    pd[2 * ia + 1] = known(pl.kdwec(ia, irunno));
  }
  const tirbo_internal::Tracer tracer{pd, maxgen, dd, ff, mglen};

  // Animals of one generation (one more than the later-born of their
  // parents, 0 without known parents) depend only on earlier generations:
  // a large pedigree takes them generation by generation in a team of
  // threads, each animal traced by one thread exactly as in the single
  // pass below, so every coefficient is the same to the last bit.
  const int team = std::max(1, omp_get_max_threads());
  try {
    if (team >= 2 && nan >= nrm_inverse_internal::tirbo_team_min && !omp_in_parallel() &&
        tirbo_internal::by_generations(tracer, nan, team)) {
      if (!options.terse)
        for (std::int32_t ia = 25000; ia <= nan; ia += 25000)
          nrm_inverse_internal::progress_line("  Inbreeding: at animal", ia, nan);
    } else {
      // One pass in running order (also after a team found an animal whose
      // ancestors reach beyond maxgen generations: the pass stops there with
      // its message).
      tirbo_internal::Work w(nan);
      for (std::int32_t ia = 1; ia <= nan; ++ia) {
        if (!options.terse && ia % 25000 == 0) nrm_inverse_internal::progress_line("  Inbreeding: at animal", ia, nan);
        if (!tracer.trace(ia, w)) tirbo_stop(irunno, ia, pd[2 * ia], pd[2 * ia + 1]);
      }
    }
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(said());
  }
  for (std::int32_t i = 1; i <= nan; ++i) nnrminverse.nrmdiag(i) = ddd(i);
  for (std::int32_t i = 1; i <= nan; ++i) nnrminverse.inbreed(i, irunno) = fff(i) - 1.0;
  nnrminverse.inbrset(irunno) = true;
  ctx.inbr_done = true;
}

}  // namespace tarsil
