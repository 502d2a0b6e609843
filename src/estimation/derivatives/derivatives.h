// First derivatives of the REML log likelihood with respect to every
// covariance parameter, on the covariance scale and in the order of the
// parameter vector, once per average-information iterate.
//
// -2 log L = log|C| + y'Py + sum_c N_c log|R_c| + sum_r q_r log|G_r| (+ a
// penalty). For each parameter the derivative of the augmented coefficient
// matrix (right-hand sides included) is assembled in the store that held
// the equations and reduced against
//   - the adjoints of log|C| + y'Py from the backward differentiation of
//     the factor (the default: options.supernode2),
//   - the elements of C^-1 within the factor's pattern (run option
//     --derinv), the quadratic part then taken from the solutions, or
//   - the dense inverse of C (options.dense_mme), the quadratic part from
//     the residuals and the random-effect solutions (der1_ypy).
// The covariance-matrix terms (residual and random-effect log
// determinants) come from the traces that the covariance inverses left
// (residualvars.trres1, randomvars.trran1), the penalty's from the penalty
// evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/array.h"
#include "estimation/derivatives/derivatives_walk.h"  // walk_random_parameters
#include "estimation/information/residuals.h"        // calc_residuals
#include "linalg/autodiff.h"                          // SweepMemory

namespace tarsil {

// Fills derivs.devl1 with d log L / d theta_k (k = 1..nparm), derivs.devc
// with d(log|C| + y'Py)/d theta_k and derivs.lnorm with the Euclidean norm
// of devl1. Expects the factor of the current point in the store (loglike
// with derivative matrices, mode 1) and leaves the store without it (the
// default route clears it, the others leave derivative matrices):
// likelihoods.current is cleared so that the next evaluation builds and
// factorises again. memory: how the backward sweep of the factor holds its
// memory (linalg/autodiff.h; least for a phase of a few iterates).
void derivatives_mmm(SweepMemory memory = SweepMemory::by_size);

// Frees the adjoints of the factor (sparse.foff) where derivatives_mmm
// kept them from one iterate to the next (below), and lets the next
// estimation decide afresh: called when the iterates of an estimation end.
void release_adjoints();

// Adds the relationship part of dC/d theta_ipar of random effect ieff, its
// relationship inverse times d G^-1 / d theta = -G^-1 (dG/d theta) G^-1,
// into the store in use (sparse, or dense with options.dense_mme).
void mmm_peds_der1(std::int32_t ieff, std::int32_t ipar);

// d G^-1 / d theta_ipar of random effect ieff (order numbers.mfit) into zig,
// its non-zero elements flagged in llzig; false when it is all zero (the
// parameter does not move the effect's matrix).
bool covariance_inverse_derivative(std::int32_t ieff, std::int32_t ipar, base::Mat<double>& zig,
                                   base::Mat<bool>& llzig);

// The data part of dC/d theta_ipar for a reduced-rank (principal
// component) random effect irand (order nfit, rank nrank).
void mmm_princ_der1(std::int32_t ipar, std::int32_t irand, std::int32_t nfit, std::int32_t nrank);

namespace derivprinc {
// The row of the factor of a reduced-rank effect that belongs to the
// effect at place jrand of trait iq's list (the trait's row of the
// matrix), with the partner's rows after the first effect's for a
// correlated pair.
std::int32_t hh_row(std::int32_t jrand, std::int32_t iq, bool partner);
}  // namespace derivprinc

// The derivative design rows of every trait combination for the
// parameter whose derivative of the factor of reduced-rank effect irand is
// hh (nrows x ncols) into ddvecs.d1_all (allocated on first use).
void d1vec_combs_muv(std::int32_t irand, std::int32_t nrows, std::int32_t ncols, const base::Mat<double>& hh);

// The derivative design rows of the current subject's records in a
// random-regression analysis (ddvecs.d1vec, every other column cleared)
// for the parameter whose derivative of the factor of reduced-rank effect
// irand is hh (nrow x ncol: regression coefficients by components).
void get_d1vec_rreg(std::int32_t irand, std::int32_t nrow, std::int32_t ncol, const base::Mat<double>& hh);

// Adds record iobs's derivative coefficients of the effect at place jrand
// of trait iq's list (ddvecs.d1vec) times the record's residual-weighted
// row (sparse.row, sparse.lrow) into the subject block sparse.qhq; jrand
// 0 or below adds nothing.
void d1_row2qhq(std::int32_t irand, std::int32_t jrand, std::int32_t iq, std::int32_t iobs);

// The quadratic part d(y'Py)/d theta_k of every parameter added into
// derivs.devc (dense route): the residual part record block by record
// block, the random-effect part from the solutions.
void der1_ypy();

namespace der1ypy {
// Residual passes over at least this many records run with a team of
// threads when the run has more than one: the calling thread reads the
// subjects and forms their residuals and residual-inverse derivatives, the
// others add the quadratic forms, each to its own parameters (the same
// sums to the last bit as in one thread). Tests lower both.
inline std::int64_t parallel_pass_min = 20000;
inline std::size_t pass_batch_subjects = 4096;
// The adding threads of that team: one. The reading thread forms every
// subject's residual-inverse derivatives, as much work as the quadratic
// forms that the others add, so a second thread halves the pass at best,
// and further ones only wait at each change of batches (four traits of
// 20,000 animals on a team of 16 took 1.6 times one thread's time). Tests
// raise it, for the roads of several adders.
inline int residual_pass_adders = 1;
}  // namespace der1ypy

// Dense route, reduced-rank parameter k: derivs.devcc(k) := s'(dC)s -
// 2 s'(dr) from the derivative in the lower triangle of densemme.zhzfull
// (its diagonal held halved, doubled here in place) and sparse.xrhs.
void ypy_princ_der1(std::int32_t k);

namespace derivatives {

// The driver's work shared with its kernels.
struct Driver {
  std::string route;           // "audiff" or "invert" (sparse routes)
  base::Vec<double> xvec{"xvec"}, fvec{"fvec"};  // gather vectors, nsrow reals each
  double prev = 0;             // processor time of the previous progress reading
  std::int32_t k = 0;          // the parameter in hand
  SweepMemory memory = SweepMemory::by_size;  // the backward sweep's (linalg/autodiff.h)
};

// Sparse store: adds to derivs.devc(k) the sum over all stored elements of
// the derivative (sparse.dia, sparse.xspars) times their partners
// (sparse.fdia, sparse.foff): route "audiff" every element with weight 1;
// route "invert" tr(C^-1 dC), the right-hand-side row left out, the
// off-diagonals counted twice. Route "audiff" sums fixed chunks of the
// store, shared by a team of one thread per trace_positions_per_thread
// positions (the tests set it lower), and adds the chunks' sums in order:
// the same to the last bit for any number of threads. With clear (route
// "audiff"), every element of sparse.dia and sparse.xspars is zero
// afterwards.
inline std::int64_t trace_positions_per_thread = std::int64_t{1} << 20;
void spar_trace(Driver& d, std::int32_t k, bool clear = false);

// Route "audiff": the covariance parameters of a random effect whose
// relationship part goes through the block adders (identity, pedigree,
// user-supplied and single-step inverses) take their traces from one
// assembly with every coefficient 1, reduced by pairs of the effect's
// covariance rows over chunks of whole columns of at least this many
// positions (the tests set it lower); the trace of each parameter is the
// sum of its d G^-1 / d theta times those.
inline std::int64_t rows_chunk_positions = std::int64_t{1} << 15;

// Route "invert": the quadratic part of parameter k from the augmented
// derivative in the store and the solutions s: [s; -1]' dM [s; -1] =
// s'(dC)s - 2 s'(dr) + d(y'R^-1 y) = d(y'Py)/d theta_k.
double store_quadratic();

// The random-effect quadratic parts of every parameter added into
// derivs.devc: -tr(dG/d theta_p G^-1 U' A^-1 U G^-1) from the solutions U
// of each effect; reduced-rank effects take derivs.devcc (with_devcc) or
// nothing (their quadratic parts came from the store).
void random_quadratics(bool with_devcc);

// Route "audiff", random effects that sit in the design through the
// factors of their covariance matrices (options.principal: random
// regressions, univariate and multivariate analyses without genetic
// groups; no weights, no canonical pair): the traces of every
// parameter of those effects from one pass over the data (deriv_factor.cpp),
// in place of one assembly and one trace of the store per parameter.
bool factor_traces_apply();
// Adds to derivs.devc(k) of every random-effect parameter k the walk
// treats the sum of the adjoints (sparse.fdia, sparse.foff) times the
// derivative of the augmented matrix for k, as spar_trace would take it
// from the assembled derivative. The subjects are formed by a team of
// data_pass_team() threads where every thread can form them, each
// subject's part added to the sums in the order of the data: the same bits
// for any number of threads.
void factor_traces();

// Route "audiff", univariate and multivariate analyses without weights,
// while residual_traces_by_subject is set: the traces of every free
// residual parameter from one pass over the subjects, each subject's
// records weighed against the adjoints (sparse.fdia, sparse.foff) at the
// places of its block (deriv_residual_traces.cpp), in place of a data
// pass, a move of the right-hand sides and a trace of the whole store for
// each. The store itself is not touched. The same traces to rounding, in
// another order of the sums: the steps on the factors' columns, which take
// a slopes pass for each free parameter, set it for their passes
// (ResidualTracesBySubject); the other estimations keep the passes per
// parameter, on whose bits their tested iterates rest (near a boundary
// with rows held at their working pivot the information is so far from
// well conditioned that a change of the gradient in its 14th digit moves
// an AI-REML step in its 3rd).
inline bool residual_traces_by_subject = false;
bool residual_traces_apply();
void residual_traces();
// Sets residual_traces_by_subject while it lives.
class ResidualTracesBySubject {
 public:
  ResidualTracesBySubject() : before_(residual_traces_by_subject) { residual_traces_by_subject = true; }
  ~ResidualTracesBySubject() { residual_traces_by_subject = before_; }
  ResidualTracesBySubject(const ResidualTracesBySubject&) = delete;
  ResidualTracesBySubject& operator=(const ResidualTracesBySubject&) = delete;

 private:
  bool before_;
};

// Dense store: derivs.devc(d.k) := tr(C^-1 dC), the derivative in the
// lower triangle and diagonal of densemme.zhzfull, C^-1 in its strict upper
// triangle and in densemme.zhzdia.
void dense_trace(Driver& d);

// Adds the first derivatives of the penalty (scale of -2 log L) to
// derivs.devl1.
void add_pen4der1();

// Clears the residual-trace columns of the trait combinations whose
// residual inverses are formed subject by subject (all of them with
// carried time variables) and lets the data passes accumulate them.
void zero_trres1();

}  // namespace derivatives

}  // namespace tarsil
