// The design vectors of a subject's records in random-regression analyses
// (basis functions at the record's level of each effect's control
// variable; in reduced-rank form multiplied into the loadings; diluted
// sets for the group mates of a social effect) and the residual-weighted
// row of each record; the position-only companions of both: the occupied
// positions of a record's row and the structural pattern of the design
// vectors.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "base/stops.h"
#include "base/text.h"
#include "equations/assembly/mmm_data_rr.h"
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/randasfix.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/socialeffects.h"
#include "state/sparse.h"

namespace tarsil {

namespace dvec_rreg {

// Record columns the previous subject wrote: one per thread, as the
// design vectors are.
thread_local std::int32_t dd_extent = 0;

bool pair_of(std::int32_t jrand) {
  return jrand >= 1 && model.ksigam.allocated() && jrand <= model.ksigam.ubound() && model.ksigam(jrand) != 0;
}

// The random effect (covariance matrix) of random term irand of trait iq.
std::int32_t effect_of(std::int32_t irand, std::int32_t iq) {
  std::int32_t jrand = model.nranno(irand, iq);
  if (jrand == 0 && options.sigam) jrand = model.nranno2(irand, iq);
  return jrand;
}

// Basis coefficients of random term irand of trait iq (one set per mate
// for a social term): the term's own order within a pair.
std::int32_t coefficients_of(std::int32_t irand, std::int32_t iq, std::int32_t jrand) {
  return pair_of(jrand) ? model.kzfit(irand, iq) : model.ksfit(jrand, iq);
}

bool social_term(std::int32_t irand, std::int32_t iq) {
  const auto& s = socialeffects.social;
  return s.allocated() && irand >= s.lbound(1) && irand <= s.ubound(1) && iq >= s.lbound(2) && iq <= s.ubound(2) &&
         s(irand, iq);
}

// Levels treated as fixed on the traits' scale beside the factor form
// (traits_scale_slots): after the columns of the factor, the slots
// of each group's coefficients take the group's proportion of the
// record's level times the basis values (each group's slots in the order
// of the groups, a group of no share in the level at 0), and a record on a
// group's own level takes nothing through the factor (its effect is the
// group's own, its share 1). The derivatives by the factor's elements
// leave the groups' slots at 0 (get_d1vec_rreg writes the factor's
// columns alone). With values false, the pattern alone (lldd).
void group_slots(std::int32_t irand, std::int32_t iq, std::int32_t jrand, std::int32_t iobs, std::int32_t kbegin,
                 bool values) {
  const std::int32_t ng = traits_scale_groups(jrand);
  if (ng < 1) return;
  const TraitsScaleShares& rf = traits_scale_shares(jrand);
  DdvecsBlock& dv = ddvecs;
  const DatavecsBlock& d = datavecs;
  const std::int32_t l = d.iraand(irand, iobs);
  if (l < 1) return;
  const std::int32_t kk = model.krfit(jrand), kkx = coefficients_of(irand, iq, jrand);
  const std::int32_t jmeta = model.kkmeta(jrand);
  const std::int32_t iage = d.imeta(model.irmeta(jmeta, iq), iobs);
  const base::Mat<double>& phi = phimat.phi(jmeta);
  const base::Mat<bool>& llphi = phimat.llphi(jmeta);
  if (rf.group_of_level(l) > 0)
    for (std::int32_t j = 1; j <= kk; ++j) {
      if (values) dv.dd(kbegin + j, iobs) = 0.0;
      dv.lldd(kbegin + j, iobs) = false;
    }
  // (A regression of several traits: each group's coefficients trait by
  // trait, as the rows of the effect's matrix; a record takes its trait's.)
  std::int32_t first = 0;
  if (!pair_of(jrand))
    for (std::int32_t t = 1; t < iq; ++t) first += model.ksfit(jrand, t);
  for (base::index_t s = rf.share_start(l); s < rf.share_start(l + 1); ++s) {
    const std::int32_t width = rf.width;
    const std::int32_t at = kbegin + kk + (rf.share_group(s) - 1) * width + first;
    for (std::int32_t k = 1; k <= std::min(kkx, width - first); ++k) {
      if (!llphi(iage, k)) continue;
      if (values) dv.dd(at + k, iobs) = rf.share_value(s) * phi(iage, k);
      dv.lldd(at + k, iobs) = true;
    }
  }
}

// Levels treated as fixed on the traits' scale beside the factor form, for
// a social term: after the places of the group mates (every place of the
// largest group, as the recoding lays them out), the slots of each group's
// coefficients take the sum over the record's mates of the group's
// proportion of the mate times the basis values, diluted by xx (a group of
// no share in any mate at 0). With values false, the pattern alone.
void social_group_slots(std::int32_t irand, std::int32_t iq, std::int32_t jrand, std::int32_t iobs, std::int32_t igr,
                        std::int32_t imate, double xx, bool values) {
  const std::int32_t ng = traits_scale_groups(jrand);
  if (ng < 1) return;
  const TraitsScaleShares& rf = traits_scale_shares(jrand);
  DdvecsBlock& dv = ddvecs;
  const DatavecsBlock& d = datavecs;
  const std::int32_t kkx = coefficients_of(irand, iq, jrand);
  const std::int32_t jmeta = model.kkmeta(jrand);
  const std::int32_t iage = d.imeta(model.irmeta(jmeta, iq), iobs);
  const base::Mat<double>& phi = phimat.phi(jmeta);
  const base::Mat<bool>& llphi = phimat.llphi(jmeta);
  const std::int32_t start = dv.kkst(irand, iq) + (socialeffects.mxmates - 1) * model.krfit(jrand);
  for (std::int32_t m = 1; m <= socialeffects.nmates(igr, iq); ++m) {
    const std::int32_t mate = socialeffects.idmates(m, igr, iq);
    if (mate == 0 || mate == imate) continue;
    for (base::index_t s = rf.share_start(mate); s < rf.share_start(mate + 1); ++s) {
      const std::int32_t at = start + (rf.share_group(s) - 1) * rf.width;
      for (std::int32_t k = 1; k <= std::min(kkx, rf.width); ++k) {
        if (!llphi(iage, k)) continue;
        if (values) dv.dd(at + k, iobs) += rf.share_value(s) * phi(iage, k) * xx;
        dv.lldd(at + k, iobs) = true;
      }
    }
  }
}

}  // namespace dvec_rreg

std::int32_t rr_block_size(std::int32_t irand, std::int32_t iq) {
  using namespace dvec_rreg;
  const std::int32_t jrand = effect_of(irand, iq);
  if (jrand < 1) return 0;
  // A social term: a block for each group mate.
  const std::int32_t mates = social_term(irand, iq) ? std::max(socialeffects.mxmates - 1, 0) : 1;
  if (options.principal) return mates * model.krfit(jrand) + traits_scale_slots(jrand);
  return mates * coefficients_of(irand, iq, jrand);
}

double get_dilution(std::int32_t nn, std::int32_t iq) {
  const SocialeffectsBlock& s = socialeffects;
  const double d = s.dilution;
  if (d == 0.0) return 1.0;
  const std::string mode = s.dilmode.substr(0, 4);
  auto raised = [&](double base) { return d < 1.0 ? std::pow(base, d) : base; };
  if (mode == "NTWO") return raised(1.0 / static_cast<double>(nn - 1));
  if (mode == "NBAR") return raised((s.sgrbar(iq) - 1.0) / static_cast<double>(nn - 1));
  if (mode == "NUSR") {
    double xx = -9.0;
    for (std::int32_t i = 1; i <= s.ndilusr; ++i) {
      const double g = s.dilfactor(1, i);
      const double r = g < 0 ? -std::floor(-g + 0.5) : std::floor(g + 0.5);
      if (r == static_cast<double>(nn)) {
        xx = s.dilfactor(2, i);
        break;
      }
    }
    // A pass by a team shows the line once, from the thread that ends it.
    if (xx < 0.0)
      stop_with_lines({" No usable dilution factor of the social effect for groups of " + std::to_string(nn) +
                       " members"});
    return xx;
  }
  stop_with_lines({" Dilution of the social effect: target \"" + s.dilmode + "\" is not one of NTWO, NBAR, NUSR"});
}

void get_dvec_rreg(bool principal) {
  using namespace dvec_rreg;
  DdvecsBlock& dv = ddvecs;
  const DatavecsBlock& d = datavecs;
  const std::int32_t nobs = d.nobs;
  const std::int64_t rows = dv.dd.rows();
  // Clear the columns this subject or the previous one used.
  const std::int32_t top = static_cast<std::int32_t>(std::min<std::int64_t>(std::max(dd_extent, nobs), dv.dd.cols()));
  for (std::int32_t i = 1; i <= top; ++i) {
    std::fill(dv.dd.ptr(1, i), dv.dd.ptr(1, i) + rows, 0.0);
    std::fill(dv.lldd.ptr(1, i), dv.lldd.ptr(1, i) + rows, false);
    std::fill(dv.l1dd.ptr(1, i), dv.l1dd.ptr(1, i) + rows, false);
  }
  dd_extent = nobs;
  std::int32_t iq = 1;
  for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
    if (numbers.nq > 1) iq = d.ynq(iobs);
    for (std::int32_t p = 1; p <= numbers.nfxx(iq); ++p) dv.dd(p, iobs) = 1.0;
    for (std::int32_t irand = 1; irand <= numbers.nrand(iq); ++irand) {
      if (base::same_text(model.covrand(irand, iq), "PEQ")) continue;
      std::int32_t kbegin = dv.kkst(irand, iq);
      const std::int32_t jrand = effect_of(irand, iq);
      if (jrand < 1) internal_fault("get_dvec_rreg: random term " + std::to_string(irand) + " of trait " +
                                    std::to_string(iq) + " has no covariance matrix");
      const std::int32_t kkx = coefficients_of(irand, iq, jrand);
      const std::int32_t jmeta = model.kkmeta(jrand);
      const std::int32_t iage = d.imeta(model.irmeta(jmeta, iq), iobs);
      const base::Mat<double>& phi = phimat.phi(jmeta);
      const base::Mat<bool>& llphi = phimat.llphi(jmeta);
      const std::int32_t last = kbegin + rr_block_size(irand, iq);
      if (last > rows)
        internal_fault("get_dvec_rreg: the block of random term " + std::to_string(irand) + " ends at " +
                       std::to_string(last) + ", beyond the " + std::to_string(rows) + " design positions");
      if (social_term(irand, iq)) {
        const std::int32_t igr = d.igroup(iobs);
        const std::int32_t nn = socialeffects.nmates(igr, iq);
        if (nn <= 1) continue;
        const double xx = get_dilution(nn, iq);
        const std::int32_t imate = d.iraand(socialeffects.ksocial(iq), iobs);
        // Each mate's coefficients: the basis values diluted, or, where the
        // equations carry the joint matrix by its factor T, those values
        // times the social effect's rows of T (every column present, as
        // for the pair's first effect).
        const std::int32_t width = principal ? model.krfit(jrand) : kkx;
        // (The social effect's rows of T: its rows of a joint pair's, or,
        // of a matrix of its own, those of the record's trait; a matrix of
        // its own has no offsets of a pair, add_sigam.)
        std::int32_t kk = 0;
        if (principal && pair_of(jrand)) {
          kk = model.add_sigam(irand, iq);
        } else if (principal) {
          for (std::int32_t t = 1; t < iq; ++t) kk += model.ksfit(jrand, t);
        }
        bool basis = false;
        for (std::int32_t k = 1; k <= kkx && !basis; ++k) basis = llphi(iage, k);
        for (std::int32_t m = 1; m <= nn; ++m) {
          if (socialeffects.idmates(m, igr, iq) == imate) continue;
          if (kbegin + width > last)
            throw ProgrammedStop("Social group " + std::to_string(igr) + " of trait " + std::to_string(iq) +
                                 " has more mates than its room: the individual is missing from its list");
          for (std::int32_t c = 1; c <= width; ++c) {
            ++kbegin;
            if (!principal) {
              dv.dd(kbegin, iobs) = phi(iage, c) * xx;
              continue;
            }
            double z = 0.0;
            for (std::int32_t k = 1; k <= kkx; ++k)
              if (llphi(iage, k)) z += phi(iage, k) * randomvars.sigs(k + kk, c, jrand);
            dv.dd(kbegin, iobs) = z * xx;
            dv.lldd(kbegin, iobs) = basis;
          }
        }
        if (principal) social_group_slots(irand, iq, jrand, iobs, igr, imate, xx, true);
      } else if (principal) {
        const bool pair = pair_of(jrand);
        std::int32_t kk = 0;
        if (pair) {
          kk = model.add_sigam(irand, iq);
        } else {
          for (std::int32_t t = 1; t < iq; ++t) kk += model.ksfit(jrand, t);
        }
        // Every component is present where a basis function is, also at
        // a loading of 0 now: the factor moves (and its derivatives differ
        // from 0) in places where it is 0 at these values, so the pattern
        // of the equations holds them all, as it does for the combinations
        // of a multivariate analysis.
        bool basis = false;
        for (std::int32_t k = 1; k <= kkx && !basis; ++k) basis = llphi(iage, k);
        for (std::int32_t j = 1; j <= model.krfit(jrand); ++j) {
          double xx = 0.0;
          for (std::int32_t k = 1; k <= kkx; ++k) {
            if (!llphi(iage, k)) continue;
            const double l = randomvars.sigs(k + kk, j, jrand);
            if (!pair && l == 0.0) continue;
            xx += phi(iage, k) * l;
          }
          dv.dd(kbegin + j, iobs) = xx;
          dv.lldd(kbegin + j, iobs) = basis;
        }
        group_slots(irand, iq, jrand, iobs, kbegin, true);
      } else {
        for (std::int32_t k = 1; k <= kkx; ++k) dv.dd(kbegin + k, iobs) = phi(iage, k);
      }
    }
  }
  for (std::int32_t i = 1; i <= top; ++i)
    for (std::int64_t p = 1; p <= rows; ++p) {
      const double v = dv.dd(p, i);
      dv.lldd(p, i) = dv.lldd(p, i) || !(v == 0.0);
      dv.l1dd(p, i) = v == 1.0;
    }
}

namespace dvec_rreg {

// Adds the design row of record i with weight z to r. In the pattern pass
// (Pattern) every term enters with its magnitude, and a coefficient present
// at 0 (a loading of the factor at 0 now) as 1, so that no sum cancels and
// every place a build can need is flagged.
template <bool Pattern>
void add_record_row(std::int32_t i, double z, double* r) {
  const DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  const std::int32_t lim1 = numbers.lim1;
  auto value = [](double x) {
    if constexpr (Pattern) return std::fabs(x);
    return x;
  };
  auto coefficient = [](double x) {
    if constexpr (Pattern) return x == 0.0 ? 1.0 : std::fabs(x);
    return x;
  };
  const std::int32_t w = numbers.nq > 1 ? d.ynq(i) : 1;
  z = value(z);
  r[0] += z * value(d.yvec(i));
  for (std::int32_t k = 1; k <= numbers.nfr(w); ++k) r[d.icov(k, i)] += z * value(d.xcov(k, i));
  for (std::int32_t l = 1; l <= numbers.nfxx(w); ++l) {
    const std::int32_t e = d.ieqnr(l, i);
    if (dv.lldd(l, i) && e > 0) r[lim1 + e] += z * coefficient(dv.dd(l, i));
  }
  for (std::int32_t k = 1; k <= numbers.nrand(w); ++k) {
    if (model.nranno(k, w) == 0 && residualvars.res_identity) {
      std::cout << " A correlated pair of random effects with the residual covariance held at the identity"
                   " is not available\n";
      throw ProgrammedStop("sigam res-iden");
    }
    const std::int32_t n = rr_block_size(k, w);
    for (std::int32_t l = dv.kkst(k, w) + 1; l <= dv.kkst(k, w) + n; ++l)
      if (dv.lldd(l, i)) r[lim1 + d.ieqnr(l, i)] += z * coefficient(dv.dd(l, i));
  }
}

template <bool Pattern>
void add_weighted_records(std::int32_t iobs, double* r) {
  const DdvecsBlock& dv = ddvecs;
  if (residualvars.res_identity) {
    add_record_row<Pattern>(iobs, 1.0, r);
  } else {
    for (std::int32_t j = 1; j <= datavecs.nobs; ++j)
      if (dv.llzig(j, iobs)) add_record_row<Pattern>(j, dv.zig(j, iobs), r);
  }
}

}  // namespace dvec_rreg

void get_row_rreg(std::int32_t iobs, std::int32_t /*iq*/, base::Vec<double>& row, base::Vec<bool>& lrow) {
  using namespace dvec_rreg;
  const std::int64_t top = std::int64_t{numbers.lim1} + numbers.maxnr;
  double* r = row.ptr(0);
  std::fill(r, r + top + 1, 0.0);
  if (sparse.llqhq_only)
    add_weighted_records<true>(iobs, r);
  else
    add_weighted_records<false>(iobs, r);
  bool* f = lrow.ptr(0);
  for (std::int64_t k = 0; k <= top; ++k) f[k] = !(r[k] == 0.0);
}

void get_lrow_rreg(bool one_record, std::int32_t p, base::Vec<bool>& lrow) {
  using namespace dvec_rreg;
  const DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  const std::int32_t lim1 = numbers.lim1;
  const std::int64_t top = std::int64_t{lim1} + numbers.maxnr;
  bool* f = lrow.ptr(0);
  std::fill(f, f + top + 1, false);
  auto mark = [&](std::int64_t j) {
    if (j >= 0 && j <= top) f[j] = true;
  };
  auto mark_record = [&](std::int32_t i) {
    const std::int32_t w = numbers.nq > 1 ? d.ynq(i) : 1;
    f[0] = true;
    for (std::int32_t k = 1; k <= numbers.nfr(w); ++k) mark(d.icov(k, i));
    for (std::int32_t l = 1; l <= numbers.nfxx(w); ++l) {
      const std::int32_t e = d.ieqnr(l, i);
      if (dv.lldd(l, i) && e > 0) mark(std::int64_t{lim1} + e);
    }
    for (std::int32_t k = 1; k <= numbers.nrand(w); ++k) {
      // A term without a covariance matrix (no pair under sigam) has no block.
      const std::int32_t n = rr_block_size(k, w);
      for (std::int32_t l = dv.kkst(k, w) + 1; l <= dv.kkst(k, w) + n; ++l)
        if (dv.lldd(l, i)) mark(std::int64_t{lim1} + d.ieqnr(l, i));
    }
  };
  if (one_record && numbers.nq == 1) {
    mark_record(p);
  } else {
    for (std::int32_t i = 1; i <= d.nobs; ++i)
      if (dv.llzig(i, p)) mark_record(i);
  }
}

void get_lldd_rreg(bool principal) {
  using namespace dvec_rreg;
  DdvecsBlock& dv = ddvecs;
  const DatavecsBlock& d = datavecs;
  const std::int32_t nobs = d.nobs;
  const std::int64_t rows = dv.lldd.rows();
  std::fill(dv.lldd.data(), dv.lldd.data() + dv.lldd.size(), false);
  // The columns of lldd that get_dvec_rreg must clear next.
  dd_extent = std::max(dd_extent, nobs);
  std::int32_t iq = 1;
  for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
    if (numbers.nq > 1) iq = d.ynq(iobs);
    for (std::int32_t p = 1; p <= std::min<std::int64_t>(numbers.nfxx(iq), rows); ++p) dv.lldd(p, iobs) = true;
    for (std::int32_t irand = 1; irand <= numbers.nrand(iq); ++irand) {
      if (base::same_text(model.covrand(irand, iq), "PEQ")) continue;
      const std::int32_t jrand = effect_of(irand, iq);
      if (jrand < 1) continue;
      const std::int32_t base_pos = dv.kkst(irand, iq);
      // Marks stay within the term's own block and the array.
      const std::int64_t last = std::min<std::int64_t>(std::int64_t{base_pos} + rr_block_size(irand, iq), rows);
      const std::int32_t kkx = coefficients_of(irand, iq, jrand);
      const std::int32_t jmeta = model.kkmeta(jrand);
      const std::int32_t iage = d.imeta(model.irmeta(jmeta, iq), iobs);
      const base::Mat<bool>& llphi = phimat.llphi(jmeta);
      if (social_term(irand, iq)) {
        // One set of basis flags per mate of the record's group, as the
        // design vectors place them.
        const std::int32_t nn = socialeffects.nmates(d.igroup(iobs), iq);
        std::int64_t pos = base_pos;
        if (principal) {
          // Every column of the factor, as the design vectors place them.
          bool basis = false;
          for (std::int32_t k = 1; k <= kkx && !basis; ++k) basis = llphi(iage, k);
          for (std::int32_t m = 1; m < nn; ++m)
            for (std::int32_t c = 1; c <= model.krfit(jrand); ++c)
              if (++pos <= last) dv.lldd(pos, iobs) = basis;
          social_group_slots(irand, iq, jrand, iobs, d.igroup(iobs), d.iraand(socialeffects.ksocial(iq), iobs), 0.0,
                             false);
          continue;
        }
        for (std::int32_t m = 1; m < nn; ++m)
          for (std::int32_t k = 1; k <= kkx; ++k)
            if (++pos <= last) dv.lldd(pos, iobs) = llphi(iage, k);
      } else if (principal) {
        std::int32_t kk = 0;
        if (pair_of(jrand)) {
          kk = model.add_sigam(irand, iq);
        } else {
          for (std::int32_t t = 1; t < iq; ++t) kk += model.ksfit(jrand, t);
        }
        for (std::int32_t j = 1; j <= model.krfit(jrand) && base_pos + j <= last; ++j) {
          bool llxx = false;
          for (std::int32_t k = 1; k <= kkx && !llxx; ++k)
            llxx = llphi(iage, k) && !(randomvars.sigs(kk + k, j, jrand) == 0.0);
          dv.lldd(base_pos + j, iobs) = llxx;
        }
        group_slots(irand, iq, jrand, iobs, base_pos, false);
      } else {
        for (std::int32_t k = 1; k <= kkx && base_pos + k <= last; ++k) dv.lldd(base_pos + k, iobs) = llphi(iage, k);
      }
    }
  }
}

}  // namespace tarsil
