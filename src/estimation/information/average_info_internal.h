// The working arrays of one call of average_info and its internal steps,
// shared between average_info.cpp (the driver, the record step and the
// absorption through the factor) and working_vars.cpp (the working
// variables of the random-effect parameters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/array.h"
#include "base/array3.h"

namespace tarsil::averinfo {

struct Work {
  // Working variables of the current subject: (record, parameter). This,
  // hh, xx and svec belong to the subject in hand: one per thread.
  static inline thread_local base::Mat<double> b{"B"};
  // Matrix of one residual parameter for the subject's records.
  static inline thread_local base::Mat<double> hh{"HH"};
  // Right-hand sides W'R^-1B of the working variables, kept parameter by
  // equation (parameter, ordered equation) so that the values of one
  // equation lie together: the record step adds a whole row of parameters
  // at once and the solve through the factor works on contiguous rows.
  base::Mat<double> brx{"brx"};
  // Working values of the random-effect parameters per ordered equation,
  // (parameter ngdstrt+1..ngderivs, equation 1..nsrow).
  base::Mat<double> bmat{"bmat"};
  static inline thread_local base::Vec<double> svec{"svec"};
  // Relationship-weighted residual sums (level, column, random effect).
  base::Arr3<double> zre{"ZRE"};
  base::Vec<double> nrmdiag{"NRMDIAG"};
  // R^-1 times the working variables of the record in hand, by parameter.
  static inline thread_local base::Vec<double> xx{"XX"};
  // Per random effect held as its factor at reduced rank with levels
  // treated as fixed (empty for the others): the part of those levels in
  // the components of each level, (level - 1) * rank + component.
  std::vector<std::vector<double>> group_part;
  // Per random effect of full rank with levels treated as fixed (empty for
  // the others): the part of those levels in the solutions of each level,
  // (level - 1) * order of fit + coefficient; of a level treated as fixed
  // its whole solution.
  std::vector<std::vector<double>> fixed_level_part;
  // Explicit genetic groups whose matrix is estimated (empty otherwise):
  // the records' R^-1 e summed over each group by their proportions,
  // (group - 1) * order of fit + row of the groups' matrix.
  std::vector<double> group_zre;
  // Penalised splines in the factor form (empty otherwise): by the
  // covariables' equations (q - cv_minus, 0..lim1), the records' basis
  // values times their R^-1 e summed (spline_zre), and for each set's
  // coefficient a of occurrence m the covariance structure of the
  // coefficients times those sums of occurrence m, (K z_m)(a), at the
  // equation of (m, a) (spline_kz).
  std::vector<double> spline_zre, spline_kz;
};

Work& work();

// Data passes over at least this many records run with a team of threads
// when the run has more than one (one thread per pass_records_per_thread
// records, mmmrows.h): every thread forms chunks of subjects, or, where
// only the calling thread can form them, it reads the subjects and forms
// their working variables while the others add the kept records to the
// right-hand sides and to B'R^-1B, each to its own part (same sums to the
// last bit as in one thread). Tests set it to 0.
inline std::int64_t parallel_pass_min = 20000;
// Records per batch of that pass (tests lower it to make many batches).
inline std::size_t pass_batch_records = 8192;
// Threads of that team at most: the adding is the small part of the pass,
// which a few threads keep up with; every further thread only has to be
// woken at each change of batches.
inline int pass_team_max = 4;
// Bins of consecutive equations per thread of those passes: the kept
// records' design positions go to the bin of their equation, and each
// adding thread takes a run of bins cut by the work they hold (tests set
// it to make bins of one or two equations).
inline int pass_bins_per_thread = 8;

// The room that the data pass by a team whose every thread forms subjects
// takes for its arrays: chunks of the subjects in two rounds of per_round
// chunks, one formed while the other is added, each chunk's batch taken at
// records records (np values of XX and of B each) and entries design
// positions, and each of the team's threads an array for putting a batch's
// positions in the order of their bins. bytes() is the sum.
struct PassRoom {
  std::size_t per_round = 0, batches = 0, records = 0, np = 0, entries = 0, team = 0;
  std::size_t bytes() const;
};
// That room for a team of team threads over records records in chunks
// chunks, np parameters and meff effects a record.
PassRoom pass_room(int team, std::int32_t chunks, double records, std::int32_t np, std::int32_t meff);

// Whether every parameter first..last is held fixed.
bool all_held(std::int32_t first, std::int32_t last);
// The random-effect working values per equation (models without random
// regression or reduced rank).
void set_bmat();
// The relationship-weighted residual sums per level (options.superai).
void get_zre();
// Work::group_part from the solutions of the point (options.superai).
void set_group_parts();
// Work::fixed_level_part from the solutions of the point (the roads that
// take the working variables from the solutions).
void set_fixed_level_parts();
// The solution of coefficient c of level l of random effect j less the part
// of the levels treated as fixed in it (Work::fixed_level_part).
double random_part(std::int32_t j, std::int32_t l, std::int32_t c, double solution);
// Whether random effect j has such a part (the others take their solutions
// as they stand).
bool has_fixed_level_part(std::int32_t j);
// Columns kparm+1 .. kparm+nnparm(j) of B for the current subject's records
// from random effect j; kparm advances by nnparm(j).
void b_matrix_muv(std::int32_t j, std::int32_t kfit, std::int32_t krf, std::int32_t& kparm);
// The same for random-regression analyses.
void b_matrix_rreg(std::int32_t j, std::int32_t kfit, std::int32_t krf, std::int32_t& kparm);
// The random-regression pieces of the working variables: the solutions of
// level v of random effect e (n coefficients per level) into svec(1..n);
// and add2b: for parameters p = s+1..s+q, with D_p the derivative product
// K^-1 dK/dtheta_p of effect e (randomvars.td through its flags, or
// randomvars.tdcc for the second effect of a canonical decomposition),
// b(r, p) += sum over the flagged positions k of l..m of pvec(k) w(k + a),
// w(c) = sum over i = 1..n of D_p(i, c) svec(i).
void get_solns(std::int32_t v, std::int32_t e, std::int32_t n, base::Vec<double>& svec);
void add2b(std::int32_t e, std::int32_t r, std::int32_t s, std::int32_t q, std::int32_t l, std::int32_t m,
           std::int32_t n, std::int32_t a, const base::Vec<bool>& llpvec, const base::Vec<double>& pvec,
           const base::Vec<double>& svec);
// The current subject's records added into zre in random-regression
// analyses: each record's residual weighted by the subject's residual
// inverse (ddvecs.zig, datavecs.yvec holding the residuals) and by the
// basis values at its control-variable level, at its level of each random
// effect. A correlated pair keeps its second effect's sums in the columns
// after the first effect's.
void zre_rreg_subject();
// Residuals divided by the records' weights.
void scale_resids();
// The record-by-record matrix in hh scaled by the square roots of the
// records' weights (both triangles, each its own).
void scale_resvar();
// The same matrix for weights scaled by variances of the point: element
// (j, i) times sqrt(f_i / f_j), f the records' residual factors.
void scale_resvar_point();
// Solves the right-hand sides through the factor and subtracts their
// cross-product from derivs.dypy2.
void b_chol_factor();

// True when the weighting type is the one given (blank-padded texts of six
// letters, compared without regard to case).
bool weigh_type_is(const char* type);

}  // namespace tarsil::averinfo
