// The routines of the pooling run mode (penpooling): the design of the
// pseudo pedigree, the partial estimates, the pooling likelihood with its
// derivatives and penalty, the maximisers and the results. They share the
// state block plpool; the driver is penpooling (modes/penpooling.h).
//
// Notation: q = numbers.mfit (order of every pooled matrix), K =
// numbers.krand (matrices 0 the residual, 1..K the random effects), p a
// partial analysis 1..itsum.nfiles with plpool.itr(0, p) traits. Full
// matrices are column by column with an explicit leading dimension.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"
#include "base/arraynd.h"
#include "estimation/step_rules/free_parameters.h"

namespace tarsil {

// ---- Slices of the state arrays (first two extents square) --------------
inline double* slice3(base::ArrayND<double, 3>& a, base::index_t k) {
  const base::index_t n1 = a.ubound(1) - a.lbound(1) + 1, n2 = a.ubound(2) - a.lbound(2) + 1;
  return a.data() + n1 * n2 * (k - a.lbound(3));
}
inline double* slice4(base::ArrayND<double, 4>& a, base::index_t k, base::index_t t) {
  const base::index_t n1 = a.ubound(1) - a.lbound(1) + 1, n2 = a.ubound(2) - a.lbound(2) + 1;
  const base::index_t n3 = a.ubound(3) - a.lbound(3) + 1;
  return a.data() + n1 * n2 * ((k - a.lbound(3)) + n3 * (t - a.lbound(4)));
}

// ---- Set-up ---------------------------------------------------------------
// Everything of a pooling run before the first estimation: refusals,
// design, partial estimates, starting values, parameter vector, head of
// the results file and work arrays. Returns the free parameters (those not
// fixed, estimates.notfixed), the map the scoring steps take.
FreeParameters pool_setup();
// Chooses and completes the pseudo-pedigree design (plpool.ll first 1).
void pool_design_choice();
// Effect numbers and strata of the half-sib and full-sib designs.
void set_igenhfs();
// Coefficient columns and component list of the built-in family designs.
void pseudo_inbuilt();
// The members of a built-in design (sire, dam; 0 unknown; members first,
// then parents outside the family): false for an unknown design word.
bool inbuilt_pedigree(const std::string& design, std::int32_t& nmembers,
                      base::Vec<std::int32_t>& sire, base::Vec<std::int32_t>& dam);
// The partial estimates (one file or the list of estimates files).
void collect_part_ests();
// The run reads no records: sets the units of the traits from the partial
// estimates (the phenotypic variance of each trait, averaged over the
// parts), and takes the partial estimates (plpool.pcovs) into standard
// units, where the pooling works. What the run writes and says is in the
// units of the traits.
void parts_to_standard_units();
// The unit of row i of pooled matrix k (0..krand; krand + 1 the
// phenotypic matrix).
double pooled_row_unit(std::int32_t k, std::int32_t i);
// The leading qk x qk block of the pooled matrix m (leading dimension q,
// standard units) of matrix k in the units of the traits, as a q x q
// matrix (zero outside the block).
base::Mat<double> pooled_to_user(const double* m, std::int32_t k, std::int32_t qk);
// Warnings, on the screen and in the log, of every pooled variance (in
// plpool.sig) outside the range of the parts' estimates of it, and every
// pooled correlation more than 0.05 outside the range of theirs.
void warn_outside_parts();
// Starting matrices (averages of the partial estimates) into model.cov.
void average_covs();
// Start of PoolEstimates.out: heading and summary of the partial analyses.
void write_partinfo();
// The pseudo-pedigree section of PoolEstimates.out.
void write_pseudoped();
// The side-by-side table of all estimations (file left open: returned).
void side_by_side();

// ---- Likelihood -------------------------------------------------------------
// f = sum of w (log|V| + tr(V^-1 M)) (+ penalty), logl = -f/2; invalid point:
// f = 1e36. Keeps the best point in estimates.xbest / parbest.
void part_like(std::int32_t n, base::Vec<double>& x, double& f, double& logl);
// The leading q_p block of sig (ld q) for the traits of part p into ss
// (q x q, cleared first).
void pick_submat(std::int32_t p, const double* sig, base::Mat<double>& ss);
// Expected mean squares of the sire designs from g, e (and c), order m.
void get_phsmat(std::int32_t m, const base::Mat<double>& g, const base::Mat<double>& e,
                base::Mat<double>& v1, base::Mat<double>& v2);
void get_hfsmat(std::int32_t m, const base::Mat<double>& g, const base::Mat<double>& e,
                const base::Mat<double>& c, base::Mat<double>& v1, base::Mat<double>& v2,
                base::Mat<double>& v3);
// vvv += P_kk (x) g over the traits of order m (members outer).
void add_gg2vv(std::int32_t kk, std::int32_t m, const base::Mat<double>& g, base::Mat<double>& vvv);
// One likelihood term; with plpool.part_derivs vv returns V^-1, hh V^-1 M.
// invalid is set when V is not positive definite.
void add_likep(std::int32_t ipart, std::int32_t nq, double& fvalue, double df, base::Mat<double>& hh,
               base::Mat<double>& vv, bool& invalid);
// tr(A B) of a half-stored A of order nq and a symmetric B, from the
// diagonal and lower triangle of B (its upper triangle is not read).
double trace_ahb(std::int32_t nq, const base::Vec<double>& a, const base::Mat<double>& b);
// Penalty value into fvalue (ptune times the penalty).
void addpen_likep(double& fvalue);
// Penalty derivatives into derivs.der1 / der2.
void addpen_derivs();
// Second-derivative matrix term of matrix irand for a pair of parameters.
void get_der2sig(std::int32_t irand, std::int32_t iparm, std::int32_t jparm, std::int32_t q,
                 base::Mat<double>& vv);
// Derivatives of matrix irand with respect to its parameters into
// plpool.der1sig (iparm advanced); hh the factor.
void get_der1sig(std::int32_t irand, std::int32_t& iparm, std::int32_t nq, const base::Mat<double>& hh);

// ---- Maximisation -------------------------------------------------------------
void part_parvec2covs(base::Vec<double>& parvec, std::int32_t irand, std::int32_t& ij, std::int32_t n,
                      base::Mat<double>& hh, base::Mat<double>& chol, bool& invalid);
void part_covs2parvec(base::Vec<double>& parvec);
void constrain(base::Vec<double>& x);
// Up to nscore scoring steps of the free parameters free from parvec, each
// halved until f falls (a held parameter keeps its value); logl = -f/2.
void part_mscore(std::int32_t nscore, std::int32_t nparm, const FreeParameters& free, base::Vec<double>& parvec,
                 double& fvalue, double& logl);
void part_powell(double& fmin, base::Vec<double>& xvec, std::int32_t nparm, std::int32_t maxround);
void part_simplex(double& fmin, base::Vec<double>& xvec, std::int32_t n);
// After an estimation without penalty: each random effect's matrix with
// a pivot below a hundredth of the phenotypic variance is tried at a lower
// rank (part_rank.cpp); the point at the lower rank replaces the
// estimation's best point when it is at least as good and no further
// dimension would raise log L, and its matrices stay at that rank
// (plpool.lowered) until restore_full_ranks.
void lower_pooled_ranks();
// The matrices held at a lower rank back in the full parameterisation,
// inside the positive definite matrices (for the penalised estimations).
void restore_full_ranks();
// One pooled estimation, the scoring steps on the free parameters free
// (pool_setup); returns false when the round limit was reached.
bool get_partests(std::int32_t nscore, const FreeParameters& free);

// ---- Output -----------------------------------------------------------------
void part_writestims(std::int32_t itf);
double frobenius(const double* a, const double* b, std::int32_t q);

}  // namespace tarsil
