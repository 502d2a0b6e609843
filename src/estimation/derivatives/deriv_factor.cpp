// The traces of the first derivatives for every parameter of the random
// effects whose covariance matrices sit in the design through their
// factors (random regressions, univariate and multivariate analyses),
// from one pass over the data.
//
// A record's coefficient on column b of its level's equations of effect r
// is z_b = sum_a phi(a) T(a, b) (T the factor; phi the record's basis
// values at the rows of its trait, or 1 at the trait's row outside a
// random regression), so the derivative of the augmented
// matrix for parameter k is dM_k = A_k + A_k' with
//   A_k(m_b, j) = sum over records of dz_b w~(j),  dz_b = sum_a phi(a) dT_k(a, b),
// w~ the record's residual-weighted row (right-hand side, covariables and
// the subject's equations) and m_b the equation of column b. Against the
// adjoints F of (log|C| + y'Py)/2 (the diagonal counted twice) its trace is
//   sum_{m, j} A_k(m, j) F(m, j) = sum_{a, b} dT_k(a, b) G(a, b),
//   G(a, b) = sum over records of phi(a) sum_j F(m_b, j) w~(j),
// the same for every parameter: one pass gathers G, each parameter takes
// the sum of its dT_k (randomvars.td0) times G.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/stops.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmm_data_rr.h"
#include "equations/assembly/mmmrows.h"
#include "equations/assembly/spline_factor_rows.h"
#include "equations/recoding/recodedata.h"
#include "estimation/derivatives/derivatives.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/derivs.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/phimat.h"
#include "state/randasfix.h"
#include "state/randomvars.h"
#include "state/socialeffects.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace tarsil::derivatives {

namespace {

// An effect whose adjoint G is gathered: its place in the gathered values
// and its order of fit (rows of T) and rank (columns of T).
struct FactorEffect {
  std::int32_t r = 0;
  std::size_t at = 0;
  std::int32_t nfit = 0, nrank = 0;
};

// The subject's partners: column m (a place of the subject's equations)
// holds F at (jvec(m), the equation of row j) for the rows j = 0 (right-hand
// side), 1..lim1 (covariables) and lim1 + 1..lim1 + nr (the subject's
// equations), taken from the store the first time a record asks for it.
// A pair the pattern has no place for holds NaN.
class SubjectPartners {
 public:
  // nr: the subject's equations (with explicit genetic groups those of
  // the groups appended to them, which a record's row takes).
  // noted: the places the build of the equations noted of the subject's
  // block (isubj's, in hand), where they hold (noted_places_of_subject):
  // read from them, not searched in the store's subscripts.
  void start(std::int32_t nr, std::int32_t isubj = 0, bool noted = false) {
    nr_ = nr;
    ld_ = static_cast<std::size_t>(numbers.lim1) + static_cast<std::size_t>(nr) + 1;
    values_.resize(ld_ * static_cast<std::size_t>(std::max(nr, 1)));
    have_.assign(static_cast<std::size_t>(nr) + 1, 0);
    by_notes_ = noted && noted_places_of_subject(isubj, true, places_);
    if (by_notes_) note_places();
  }
  std::int32_t equations() const { return nr_; }
  const double* column(std::int32_t m) {
    double* p = values_.data() + static_cast<std::size_t>(m - 1) * ld_;
    if (have_[static_cast<std::size_t>(m)]) return p;
    have_[static_cast<std::size_t>(m)] = 1;
    const SparseBlock& sp = sparse;
    const DatavecsBlock& d = datavecs;
    const std::int32_t lim1 = numbers.lim1, n = numbers.nsrow, cvm = mmequations.cv_minus;
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    const std::int32_t ii = d.jvec(m);
    if (ii < 1 || ii >= n) {  // not added to the store
      std::fill(p, p + ld_, 0.0);
      return p;
    }
    // The right-hand side's place is the last of the equation's column.
    const std::int64_t k1 = sp.ixvec1(ii), len = sp.ixvec1(ii + 1) - k1;
    p[0] = len > 0 && sp.ixsub(static_cast<std::int32_t>(sp.ixvec2(ii) + len - 1)) == n ? sp.foff(k1 + len - 1) : none;
    for (std::int32_t j = 1; j <= lim1; ++j) {
      const std::int32_t jj = orders.ieqnew(cvm + j);
      if (jj == 0) {
        p[j] = 0.0;  // a covariable without an equation takes nothing
        continue;
      }
      const std::int64_t kk =
          by_notes_ ? covariable_place_[static_cast<std::size_t>(m - 1) * lim1 + j - 1] : isplok(ii, jj);
      p[j] = kk > 0 ? sp.foff(kk) : none;
    }
    for (std::int32_t q = 1; q <= nr_; ++q) {
      const std::int32_t jq = d.jvec(q);
      double& v = p[lim1 + q];
      if (q == m) {
        v = 2.0 * sp.fdia(ii);  // the diagonal of a derivative is doubled
      } else if (jq < 1) {
        v = 0.0;
      } else {
        const std::int64_t kk = by_notes_ ? pair_place_[static_cast<std::size_t>(m - 1) * nrgg_ + q - 1] : isplok(ii, jq);
        v = kk > 0 ? sp.foff(kk) : none;
      }
    }
    return p;
  }

 private:
  // The noted places by the block's columns: covariable row j of column m
  // at (m - 1) lim1 + j - 1, the pair of columns m and q (either order) at
  // (m - 1) nrgg + q - 1 (0: no place).
  void note_places() {
    const DatavecsBlock& d = datavecs;
    const std::int32_t lim1 = numbers.lim1;
    nrgg_ = d.nrgg;
    const auto n = static_cast<std::size_t>(std::max(nrgg_, 1));
    covariable_place_.assign(n * static_cast<std::size_t>(std::max(lim1, 0)), 0);
    pair_place_.assign(n * n, 0);
    const std::int64_t* place = places_.place;
    for (std::int32_t i = 1; i <= nrgg_; ++i) {
      if (d.jvec(i) < 1) continue;
      for (std::int32_t j = 1; j <= lim1; ++j)
        covariable_place_[static_cast<std::size_t>(i - 1) * lim1 + j - 1] = *place++;
    }
    for (const std::uint64_t* c = places_.column; c != places_.last; ++c, ++place) {
      const auto qa = static_cast<std::size_t>(*c >> 32), pb = static_cast<std::size_t>(*c & 0xffffffffu);
      pair_place_[(qa - 1) * n + pb - 1] = pair_place_[(pb - 1) * n + qa - 1] = *place;
    }
  }
  std::int32_t nr_ = 0;
  std::size_t ld_ = 0;
  std::vector<double> values_;
  std::vector<char> have_;
  bool by_notes_ = false;
  std::int32_t nrgg_ = 0;
  StorePlaces places_;
  std::vector<std::int64_t> covariable_place_, pair_place_;
};

// The sums h(b) = sum_j F(m_b, j) w~(j) of record iobs (its row in
// sparse.row, sparse.lrow) over the columns b = 1..nrank of the effect at
// place jrand of trait iq's list; NaN where a pair of the record has no
// place in the factor, 0 for a column without an equation.
// block: the block of columns (a social effect has one for each group
// mate, one after the other).
void column_sums(std::int32_t jrand, std::int32_t iq, std::int32_t iobs, std::int32_t nrank, SubjectPartners& partners,
                 std::vector<double>& h, std::int32_t block = 1) {
  const DatavecsBlock& d = datavecs;
  const base::Vec<double>& row = sparse.row;
  const base::Vec<bool>& lrow = sparse.lrow;
  const std::int32_t last = numbers.lim1 + partners.equations();
  const std::int32_t k0 = ddvecs.kkst(jrand, iq) + (block - 1) * nrank;
  h.assign(static_cast<std::size_t>(std::max(nrank, 0)), 0.0);
  for (std::int32_t b = 1; b <= nrank; ++b) {
    const std::int32_t m = d.ieqnr(k0 + b, iobs);
    if (m < 1) continue;  // a position without an equation
    const double* f = partners.column(m);
    double x = 0.0;
    for (std::int32_t j = 0; j <= last; ++j)
      if (lrow(j) && row(j) != 0.0) x += row(j) * f[j];
    h[static_cast<std::size_t>(b - 1)] = x;
  }
}

// The weights of the current subject's records on its residual inverse,
// as the equations take them (scale_obs), the log determinant of the
// weights left as it was (the likelihood's own pass sums it). (Weighted
// data are read by one thread: recoded_by_threads.)
void weights_on_residual_inverse() {
  if (!options.weighted) return;
  const double detwts = weightedanal.detwts;
  scale_obs(0);
  weightedanal.detwts = detwts;
}

[[noreturn]] void outside_the_factor(std::int32_t isubj) {
  internal_fault("derivatives_mmm: the derivative block of subject " + std::to_string(isubj) +
                 " has an element outside the factor");
}

// The part of subject isubj in the gathered values g (zero on entry),
// formed as the derivative pass forms the subject. A record whose
// derivative would have an element outside the factor stops the run.
void subject_part(std::int32_t isubj, const std::vector<FactorEffect>& effects, SubjectPartners& partners, double* g,
                  bool noted) {
  const DatavecsBlock& d = datavecs;
  std::vector<double> h;
  get_recdata(isubj, 52, 53);
  if (model.anal_type == 1 || model.anal_type == 2) {
    // A record of trait iq has the coefficient T(a, b) on column b of its
    // level, a the trait's row of the matrix (a correlated pair's second
    // effect on the rows after the first's).
    get_dvec_muv(0, d.icombi);
    bool flag = false;
    get_rinv_muv(0, d.icombi, d.nobs, flag);
    weights_on_residual_inverse();
    partners.start(geneticgroups.gengroups ? d.nrgg : d.nr, isubj, noted);
    for (std::int32_t iobs = 1; iobs <= d.nobs; ++iobs) {
      const std::int32_t iq = d.ynq(iobs);
      bool rowed = false;
      for (const FactorEffect& e : effects) {
        for (const bool partner : {false, true}) {
          if (partner && !options.sigam) break;
          const std::int32_t jrand = partner ? model.kranno2(e.r, iq) : model.kranno(e.r, iq);
          if (jrand <= 0) continue;
          // (A record on a group's own level on the traits' scale takes
          // nothing through the factor: its slots of the factor's columns
          // are 0, the equations they name the group's.)
          if (traits_scale_group_level(model.nranno(jrand, iq), d.iraand(jrand, iobs))) continue;
          const std::int32_t a = derivprinc::hh_row(jrand, iq, partner);
          if (a < 1 || a > e.nfit)
            internal_fault("factor_traces: trait " + std::to_string(iq) +
                           " has no row of the factor of random effect " + std::to_string(e.r));
          if (!rowed) {
            get_row(iobs, iq, sparse.row, sparse.lrow);
            rowed = true;
          }
          column_sums(jrand, iq, iobs, e.nrank, partners, h);
          for (std::int32_t b = 1; b <= e.nrank; ++b) {
            const double x = h[static_cast<std::size_t>(b - 1)];
            if (std::isnan(x)) outside_the_factor(isubj);
            g[e.at + static_cast<std::size_t>(a - 1) + static_cast<std::size_t>(b - 1) * e.nfit] += x;
          }
        }
      }
    }
    return;
  }
  get_dvec_rreg(options.principal);
  std::int32_t status = 0;
  get_rinv_rreg(isubj, 0, 0, true, 0, status);
  weights_on_residual_inverse();
  partners.start(d.nr, isubj, noted);
  for (std::int32_t iobs = 1; iobs <= d.nobs; ++iobs) {
    const std::int32_t iq = numbers.nq >= 2 ? d.ynq(iobs) : 1;
    get_row_rreg(iobs, iq, sparse.row, sparse.lrow);
    for (const FactorEffect& e : effects) {
      const std::int32_t jmeta = model.kkmeta(e.r);
      const base::Mat<double>& phi = phimat.phi(jmeta);
      const base::Mat<bool>& llphi = phimat.llphi(jmeta);
      const std::int32_t level = d.imeta(phimat.kkphi(1, jmeta), iobs);
      // The columns of the effect at place jrand of the trait's list: n
      // basis values from row s + 1 of T (a social effect's, diluted by the
      // size of the record's group, in a block for each group mate).
      auto add = [&](std::int32_t jrand, std::int32_t n, std::int32_t s) {
        if (jrand <= 0 || n <= 0) return;
        if (traits_scale_group_level(model.nranno(jrand, iq), d.iraand(jrand, iobs))) return;
        std::int32_t blocks = 1;
        double f = 1.0;
        if (socialeffects.social.allocated() && socialeffects.social(jrand, iq)) {
          const std::int32_t nn = socialeffects.nmates(d.igroup(iobs), iq);
          if (nn <= 1) return;
          blocks = nn - 1;
          f = get_dilution(nn, iq);
        }
        for (std::int32_t block = 1; block <= blocks; ++block) {
          column_sums(jrand, iq, iobs, e.nrank, partners, h, block);
          for (std::int32_t b = 1; b <= e.nrank; ++b) {
            const double x = h[static_cast<std::size_t>(b - 1)];
            double* gb = g + e.at + static_cast<std::size_t>(b - 1) * static_cast<std::size_t>(e.nfit);
            for (std::int32_t k = 1; k <= n; ++k) {
              if (!llphi(level, k) || s + k > e.nfit) continue;
              const double v = phi(level, k) * f;
              if (v == 0.0) continue;
              if (std::isnan(x)) outside_the_factor(isubj);
              gb[s + k - 1] += v * x;
            }
          }
        }
      };
      const bool pair = model.ksigam.allocated() && model.ksigam(e.r) != 0;
      if (pair) {
        const std::int32_t jrand = model.kranno(e.r, iq);
        if (jrand > 0) add(jrand, model.kzfit(jrand, iq), model.add_sigam(jrand, iq));
        // The partner's columns whenever it is fitted for the trait.
        if (options.sigam) {
          const std::int32_t jrand2 = model.kranno2(e.r, iq);
          if (jrand2 > 0) add(jrand2, model.kzfit(jrand2, iq), model.add_sigam(jrand2, iq));
        }
      } else {
        std::int32_t s = 0;
        for (std::int32_t t = 1; t < iq; ++t) s += model.ksfit(e.r, t);
        add(model.kranno(e.r, iq), model.ksfit(e.r, iq), s);
      }
    }
  }
}

}  // namespace

bool factor_traces_apply() {
  // Under weights the traces serve social effects (whose derivative passes
  // parameter by parameter do not reach the maximum in the factor form),
  // with weights on the residuals alone (RESIDUAL: not on the design, nor
  // following the point); other weighted layouts keep those passes.
  const bool weights = options.weighted && !(options.socialint && weightedanal.weigh_type.substr(0, 6) == "covres");
  if (!options.principal || options.canrreg || options.dense_mme || !options.supernode2 || weights) return false;
  // (A penalised spline in the factor form enters through the covariables:
  // its parameters take the pass per parameter, mmm_princ_der1.)
  if (spline_factor_rows.active()) return false;
  if (model.anal_type == 3 || model.anal_type == 4) return true;
  // Explicit genetic groups take coefficients that hold the factor of
  // their matrix: where it is held at its values no derivative moves them
  // (their records' rows take the groups' equations), else the pass per
  // parameter forms their derivative rows; a residual held at the identity
  // forms its coefficients another way (setup_dvec).
  const bool groups = geneticgroups.gengroups && !derivatives::held_effect(geneticgroups.krndggrp);
  return (model.anal_type == 1 || model.anal_type == 2) && !groups && !dvecs::residual_fixed_identity();
}

void factor_traces() {
  // The effects walked and their parameters.
  std::vector<FactorEffect> effects;
  std::vector<std::pair<std::int32_t, std::int32_t>> parameters;  // (place in effects, parameter)
  std::size_t size = 0;
  walk_random_parameters([&](std::int32_t r, std::int32_t k) {
    if (effects.empty() || effects.back().r != r) {
      const FactorEffect e{r, size, model.kkfit(r), model.krfit(r)};
      size += static_cast<std::size_t>(std::max(e.nfit, 0)) * static_cast<std::size_t>(std::max(e.nrank, 0));
      effects.push_back(e);
    }
    parameters.emplace_back(static_cast<std::int32_t>(effects.size()) - 1, k);
  });
  if (parameters.empty()) return;

  // Every subject's part is formed on its own and added to the sum in the
  // order of the data: the same bits from one thread and from a team
  // (each thread forms the chunks it takes, a round of chunks at a time,
  // and the parts of the round are added when it ends).
  std::vector<double> sum(size, 0.0);
  auto add_part = [&](const double* part) {
    for (std::size_t i = 0; i < size; ++i) sum[i] += part[i];
  };
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  // The places of the subjects' blocks that the build noted, where they
  // hold: the adjoints read from them (the same values as searched).
  const bool noted = noted_places_hold();
  const int team = data_pass_team();
  if (team > 1 && numbers.nsrow >= 2 * team && subjects_formed_by_threads()) {
    const std::int32_t nchunks = recoded_chunks();
    const SubjectArrays main = subject_arrays();
    // Chunks per round: four per thread, so that chunks of unequal cost
    // even out, as far as their kept parts fit in 32 MB (one per thread
    // at least).
    const double chunk_bytes = 8.0 * static_cast<double>(size) * std::max(recoded_chunk_subjects, 1);
    const std::int32_t per_round =
        std::max(team, static_cast<std::int32_t>(std::min(4.0 * team, std::floor(32.0 * (1 << 20) / chunk_bytes))));
    std::vector<std::vector<double>> parts(static_cast<std::size_t>(per_round));
    std::exception_ptr failure;
    std::atomic<bool> stopped{false};
    const BlasOneThread blas;  // forming a subject may call the library
#pragma omp parallel num_threads(team)
    {
      std::optional<ChunkReader> reader;
      SubjectPartners partners;
      try {
        reader.emplace();
        subject_arrays_like(main);
      } catch (...) {
        keep_first_failure(failure);
        stopped = true;
      }
      for (std::int32_t r0 = 0; r0 < nchunks; r0 += per_round) {
        const std::int32_t rn = std::min(per_round, nchunks - r0);
#pragma omp for schedule(dynamic, 1)
        for (std::int32_t c = 0; c < rn; ++c) {
          if (stopped || !reader) continue;
          try {
            const auto [first, last] = reader->start(r0 + c);
            std::vector<double>& kept = parts[static_cast<std::size_t>(c)];
            kept.assign(static_cast<std::size_t>(std::max(last - first + 1, 0)) * size, 0.0);
            for (std::int32_t isubj = first; isubj <= last; ++isubj)
              subject_part(isubj, effects, partners, kept.data() + static_cast<std::size_t>(isubj - first) * size,
                           noted);
            reader->finish(r0 + c);
          } catch (...) {
            keep_first_failure(failure);
            stopped = true;
          }
        }
        // (the loop's barrier: every chunk of the round is formed)
#pragma omp single
        if (!stopped)
          for (std::int32_t c = 0; c < rn; ++c) {
            const std::vector<double>& kept = parts[static_cast<std::size_t>(c)];
            for (std::size_t p = 0; p < kept.size(); p += size) add_part(kept.data() + p);
          }
      }
    }
    if (failure) rethrow_team_stop(failure);
  } else {
    SubjectPartners partners;
    std::vector<double> part(size);
    for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
      std::fill(part.begin(), part.end(), 0.0);
      subject_part(isubj, effects, partners, part.data(), noted);
      add_part(part.data());
    }
  }

  for (const auto& [e, k] : parameters) {
    const FactorEffect& f = effects[static_cast<std::size_t>(e)];
    double s = 0.0;
    for (std::int32_t b = 1; b <= f.nrank; ++b) {
      const double* g = sum.data() + f.at + static_cast<std::size_t>(b - 1) * static_cast<std::size_t>(f.nfit);
      for (std::int32_t a = 1; a <= f.nfit; ++a) s += randomvars.td0(a, b, k) * g[a - 1];
    }
    derivs.devc(k) += s;
  }
}

}  // namespace tarsil::derivatives
