// The internal routines of the (parameter-expanded) EM phase of REML
// estimation (em_algorithm, declared in maximisers.h) and the work space
// they share for the length of one call. Declared here so that the tests
// can reach the steps of a round one by one.
#pragma once

#include <cstdint>
#include <vector>

#include "base/array.h"

namespace tarsil {

namespace em_algorithm_internal {

// Work space of one call of em_algorithm.
struct EmWork {
  // (mfit(mfit+1)/2, krand): per random effect the trace terms
  // tr(A^-1 C^ij) and the quadratic forms u_i' A^-1 u_j, pair (i, j) at
  // ihmssf(i, j, q) of the effect's own order q.
  base::Mat<double> traces{"traces"}, quads{"quads"};
  // (nrparm, nrparm): coefficients of the residual EM equations (lower
  // triangle); (nrparm): their right-hand sides.
  base::Mat<double> trqr{"trqr"};
  base::Vec<double> quadres{"quadres"};
  // (mobs, mobs): a subject's derivative block of the residual inverse.
  base::Mat<double> rrdr{"rrdr"};
  // (nparm): the parameter vector at the start of a round.
  base::Vec<double> parsave{"parsave"};
  bool pxjoint = false;  // one PX regression over all random effects
  bool nopx = false;     // plain EM only for the rest of the call
  std::int32_t npx = 0;  // coefficients of the PX regression
  // Set by the regression of a reduced-rank model in a round: the first
  // random effect whose new matrix had no factor of its rank (0: none).
  std::int32_t factor_failed = 0;
  // Set by the regression of a reduced-rank model in a round: the factor of
  // a new matrix lies at or beyond the bounds of the parameters (a pivot
  // raised to the tolerance, or a diagonal element below the smallest the
  // likelihood takes), so the point evaluated is not the EM point itself.
  bool at_bound = false;
  // Set in a round whose new covariances of a matrix held by its factor
  // have none: the round is rejected (and has said why).
  bool no_factor = false;
};

// Test seam: when set, called with each new covariance matrix of a
// reduced-rank effect (random effect, order, the matrix in its own order)
// before it is factorised.
using NewMatrixHook = void (*)(std::int32_t irand, std::int32_t q, base::Mat<double>& matrix);
inline NewMatrixHook new_matrix_hook = nullptr;

inline EmWork emwork;

// The log-scale flags of the diagonals of every covariance matrix.
std::vector<bool> log_scales();

// After a round whose new point the bounds of the parameters moved and that
// lost log L against xlpre: up to five halvings of the step from the
// round's start (emwork.parsave) toward that point, the first that does
// not lose log L kept (true); without one the round's start is restored
// (false). xlike: the log L of the point kept.
bool shorten_step(double xlpre, double& xlike);

// Whether random effect k (0: the residual) takes part in the rounds: not
// the effect carried by the residuals and not fixed as a whole.
bool takes_part(std::int32_t k);

// Position in the parameter vector before the covariance matrix of random
// effect k (the residual parameters first, then every other matrix in
// order, whether estimated or fixed).
std::int32_t parameter_start(std::int32_t k);

// The inverse step: solutions and the elements of C^-1 in place of the
// factor the last likelihood evaluation left; the solutions copied to
// solutions.solsave.
void inverse_step();

// Quadratic forms of the solutions of random effect irand into column
// irand of quads; kk: the relationship matrix used.
void quadratics(std::int32_t irand, std::int32_t& kk, std::int32_t nq, std::int32_t nlev);
// U U' (nq x nlev solutions) into column irand of quads.
void add1quads(std::int32_t irand, std::int32_t nq, std::int32_t nlev, const base::Mat<double>& uu);
// The share of element (ilev, jlev) = xval of a relationship inverse.
void add2quads(std::int32_t irand, std::int32_t nq, std::int32_t ilev, std::int32_t jlev, double xval,
               const base::Mat<double>& uu);

// Traces of C^-1 with the relationship inverse of random effect irand into
// column irand of traces.
void mmmtraces(std::int32_t irand, std::int32_t& kk, std::int32_t nq, std::int32_t nlev);
// The share of element (a, b) = v of the relationship inverse of effect k.
void add2traces(std::int32_t k, std::int32_t q, std::int32_t a, std::int32_t b, double v);
// The share of element (a, b) = v, a <= b, of the spline structure of
// B-spline set s (one triangle stored) for B-spline effect k.
void add2traces_cov(std::int32_t k, std::int32_t a, std::int32_t b, std::int32_t s, double v);

// New covariance matrix of random effect irand (order nfit, nlev levels)
// from traces and quads; kpar: the parameters before its matrix, advanced
// past it. In an expanded round (expanded, and not emwork.nopx) the matrix
// goes to the regression (pxempc.hh) instead.
void covariances(std::int32_t irand, std::int32_t nfit, std::int32_t nlev, std::int32_t& kpar, bool expanded);

// The residual pass: quadres (cleared by the caller) and trqr.
void residuals();
// New residual parameters 1..nrpar from trqr and quadres.
void covarsres(std::int32_t nrpar);
// trqr of univariate and multivariate analyses from the residual
// derivative blocks of every trait combination.
void trace_qr();

// Matrices whose parameters are elements of a Cholesky factor (the words
// a PEQ effect keeps under EM): before the steps of a round their slots of
// estimates.parvec receive the covariances in the order the steps write
// them (residual and PEQ parameters as their derivatives are numbered, a
// random effect's upper triangle by rows); after the steps the new
// covariances become the factor's elements again, in the pivot order and
// on the scale of the diagonals the parameters keep. False, with the
// message and emwork.no_factor, when a new matrix has no factor.
void to_covariance_scale();
bool to_factor_scale();

// The line of print_estimates for parameter k of a round, in the user's
// units: a slot of a matrix held by its factor holds a covariance while
// the steps run.
void print_round_estimate(std::int32_t k, double vold, double vnew);

// On the default road, where average-information iterates go on from the
// rounds' points in factors whose pivots have a limit: a random effect's
// new matrix held by its elements ("Original") whose start (start, the
// parameters the pass began from) keeps every pivot at or above
// numbers.psmall in the order of rows the conversion to factors takes
// (largest remaining variance first, else the rows' own), and which takes
// a pivot below it in that order, has those pivots raised to the limit
// there, as the conversion would, in place in estimates.parvec, and
// emwork.at_bound is set: the round's point stays within the limit, like
// the factors' floors of a round held by its factor. A start outside the
// limit in both orders, and a new matrix not positive definite, are left
// as they are.
void hold_pivots_at_limit(const base::Vec<double>& start);

// The pivots of the Cholesky factorisation of the symmetric matrix a
// (order q) with its rows in the order given (row numbers from 1), each
// taken as it stands or, with raise_to above 0, raised to raise_to where
// it lies below it; a becomes the product of the factor, L L'. An empty
// order is filled with the order that takes the largest remaining
// diagonal first, as the conversion to factors does.
std::vector<double> pivots_in_order(base::Mat<double>& a, std::vector<std::int32_t>& order, double raise_to);

// The order of rows in which the symmetric matrix a keeps every pivot at
// or above the limit: the one the conversion to factors takes afresh
// (largest remaining variance first), else the rows' own, which the
// conversion keeps where the fresh one would take a pivot below the
// limit, else the order its factor holds now (held, when given); empty
// where it keeps the limit in none.
std::vector<std::int32_t> order_within_limit(const base::Mat<double>& a, double limit,
                                             const std::vector<std::int32_t>& held = {});

// tr(A B) of two symmetric n x n matrices from their lower triangles.
double calc_symtrace(std::int32_t n, const base::Mat<double>& a, const base::Mat<double>& b);

}  // namespace em_algorithm_internal

}  // namespace tarsil
