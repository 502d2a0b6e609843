#include "covariances/given_rank.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/pivot_limit.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/qjroutines.h"
#include "relationships/nrm_dispatch.h"
#include "state/bestpoint_reads.h"
#include "state/combinations.h"
#include "state/ddvecs.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/penfiles.h"
#include "state/penpac.h"
#include "state/residualvars.h"
#include "state/weightedanal.h"

namespace tarsil {

SmallestPivot smallest_pivot(const base::Mat<double>& covs, std::int32_t k) {
  SmallestPivot smallest;
  if (!given_matrix_may_hold_zeros(k)) return smallest;
  const std::int32_t q = model.kkfit(k);
  const auto take = [&](double pivot, std::int32_t row) {
    if (pivot < smallest.pivot) smallest = {pivot, row};
  };
  if (model.diagonal(k)) {
    for (std::int32_t i = 1; i <= q; ++i) take(covs(i, k), i);
    return smallest;
  }
  base::Mat<double> a(q, q, "matrix of a given point");
  a.fill(0.0);
  for (std::int32_t j = 1; j <= q; ++j)
    for (std::int32_t i = j; i <= q; ++i) a(i, j) = covs(ihmssf(j, i, q), k);
  // Largest remaining variance first: the rows after a row at zero are at
  // zero too, so the factorisation stops at the first pivot not above 0.
  RowOrder order(q);
  pivoted_cholesky(lower_triangle(a), order, q, q, true, [&](std::int32_t, std::int32_t r, double pivot) -> std::optional<double> {
    take(pivot, r);
    if (!(pivot > 0.0)) return std::nullopt;
    return pivot;
  });
  return smallest;
}

namespace {

// CANEIG ORG (canonical decomposition not asked for) in a random
// regression of one trait or several with two random effects of one order
// (a genetic and a permanent environmental regression of each trait; the
// residual of several traits a matrix of theirs in each class): the
// canonical eigenvalues are those of the first matrix G1 against G1 + G2,
// G2 the second's, a smooth function of both where G1 + G2 is positive
// definite, 0 at a G1 of lower rank (1 at a G2 of lower rank).
bool caneig_of_two_regressions_asked() {
  const PenaltiesBlock& pe = penalties;
  if (!options.randreg || numbers.krand != 2 || !model.kkfit.allocated() || model.kkfit(1) != model.kkfit(2) ||
      !model.cov.allocated())
    return false;
  return base::same_text(pe.penchoice, "CANEIG") && base::same_text(pe.pen_form, "ORIGINAL") &&
         (base::same_text(pe.can_form, "LOGARITH") || base::same_text(pe.can_form, "ORIGINAL"));
}

// Whether G1 + G2 of the point covs (laid out as model.cov) is singular
// (its smallest pivot below the limit for small pivots): the two matrices
// have a direction at zero in common, where the canonical eigenvalues, and
// the penalty, have no value.
bool sum_of_two_regressions_singular(const base::Mat<double>& covs) {
  if (!given_matrix_may_hold_zeros(2)) return false;
  base::Mat<double> sum = covs;  // G1 + G2 in the place of G2
  for (std::int32_t i = sum.lbound(1); i <= sum.ubound(1); ++i) sum(i, 2) = covs(i, 1) + covs(i, 2);
  return smallest_pivot(sum, 2).pivot < numbers.psmall;
}

// A series of tuning factors that begins with the unpenalised estimation
// of factor 0 from the parameter file's values (not a continuation, nor a
// single penalised estimation): the penalty takes no value at its start.
bool series_begins_unpenalised() {
  const PenaltiesBlock& pe = penalties;
  return !pe.singlepen && !options.continew && pe.npenal >= 1 && pe.ptvec.allocated() && pe.ptvec.ubound() >= 1 &&
         pe.ptvec(1) == 0.0;
}

// Its starting values with G1 + G2 positive definite, the matrices are
// held by their factors from the start, whatever the rank of G2's (the
// permanent environment's matrix given singular, a row at zero in the form
// that the steps free where log L rises out of it). With G1 + G2 singular
// so too where the series begins with factor 0, whose estimation takes no
// penalty: its rows at zero are freed where log L rises out of them, and
// each penalised factor starts from a point whose sum is positive definite
// or is refused (refuse_penalised_start_of_singular_sum). A penalised
// estimation from a singular sum is refused before it starts.
bool caneig_of_two_regressions() {
  if (!caneig_of_two_regressions_asked()) return false;
  // (Taken at the start, the form holds for the run, wherever G2 goes.)
  if (given_point_in_factor_form()) return true;
  return !sum_of_two_regressions_singular(model.cov) || series_begins_unpenalised();
}

}  // namespace

// Penalised REML whose penalty the factor form takes by the factors'
// elements: the spread of the canonical eigenvalues of the one random
// effect's matrix against the residual's on their own scale (CANEIG ORG,
// canonical decomposition not asked for by its parameters), outside random
// regressions, whatever the maximiser (a derivative-free search ends in
// the penalised AI-REML road from its best point). The penalty then is a
// smooth function of the two matrices, the eigenvalues taken as they are
// (can1_penalise), 0 at a matrix of lower rank; the canonical
// decomposition holds every eigenvalue at least numbers.caneig_margin
// above 0. So is the Beta penalty on the correlations (KORREL) of that
// random effect's matrix of three traits or more (pac_penalise), towards 0
// or those of the phenotypic matrix (PHENV, whose target the residual's
// factor moves too): finite at a singular matrix whose correlations lie
// inside (-1, 1), so that its maximum can hold a row at zero (towards 0, of
// two traits a singular matrix has a correlation of 1 or -1, where it is
// infinite). So is KORREL PHENV of two traits: there r and t are limited
// to [-0.99, 0.99], so that the penalty is finite at a correlation of 1 or
// -1 and flat in r beyond the limits (a matrix of rank 1 holds r at its
// limit: its slopes in the factors' elements come from t alone). In a
// random regression: CANEIG ORG of two regressions (caneig_of_two_regressions).
// Not on the residual's matrix. Beside a
// residual matrix that holds an element at zero (a covariance that starts
// at 0, RPTCOV ZEROALL, two traits never recorded together) the form holds
// its parameter at zero as the inverses do (fixresvars; the steps on the
// factors' columns take the residual's elements beside the factors where
// no pivot order keeps it at zero by the factor); beside a diagonal
// residual (DIA) the steps take its variances beside the factors
// (diagonal_residual_beside_correlations).
bool penalty_carried_in_factor_form() {
  const PenaltiesBlock& pe = penalties;
  // (The estimation of tuning factor 0 runs with options.penalize off.)
  if (options.poolcovs) return false;
  if (options.randreg || numbers.krand != 1) return caneig_of_two_regressions();
  if (base::same_text(pe.penchoice, "KORREL"))
    return penpac.pacpac && pe.iirndpen.allocated() && pe.iirndpen(0) == 0 &&
           pe.iirndpen(1) != 0 && (model.kkfit(1) >= 3 || (model.kkfit(1) == 2 && penpac.make_target));
  if (penpac.pacpac) return false;
  return base::same_text(pe.penchoice, "CANEIG") && base::same_text(pe.pen_form, "ORIGINAL") &&
         (base::same_text(pe.can_form, "LOGARITH") || base::same_text(pe.can_form, "ORIGINAL"));
}

namespace {

// The penalty on correlations carried in the factor form beside a
// diagonal residual (DIA): the steps on the factors' columns take the
// residual's variances (each a diagonal of its factor, held positive at
// the limit for small pivots as every residual is) beside the factors.
bool diagonal_residual_beside_correlations() {
  return model.diagonal.allocated() && model.diagonal(0) && !options.randreg &&
         base::same_text(penalties.penchoice, "KORREL") && penalty_carried_in_factor_form();
}

// A residual given as a diagonal matrix (DIA) beside the factors: its
// variances are parameters beside them (each a diagonal of its factor,
// held positive at the limit for small pivots as every residual is), in
// an estimation without a penalty (traits recorded together or apart;
// beside a PEQ effect, whose matrix joins the residual's in a subject's
// records, and beside explicit genetic groups too; in a random regression
// of one trait, HOM: of several traits, or by classes, the residual is
// a whole matrix of each class, its covariances held at zero, fixresvars),
// and beside the penalty on correlations
// (diagonal_residual_beside_correlations). Not beside a penalty on
// canonical eigenvalues, whose decomposition takes the residual whole (the
// parameter file refuses it beside a diagonal one).
bool diagonal_residual_beside_factors() {
  if (options.penalize) return diagonal_residual_beside_correlations();
  return true;
}

// The joint matrix of a direct and a social effect in a random regression
// of several traits (the parameter file refuses another joint matrix
// there) in the runs social_matrix_of_traits_carried names.
bool joint_social_matrix_of_traits() {
  if (!options.sigam || !options.socialint || !options.randreg || numbers.nq < 2) return false;
  return social_matrix_of_traits_carried();
}

// A run that estimates, not one of a run mode of its own.
bool estimation_of_its_own() {
  return !(options.loglikeonly || options.bluponly || options.solvitonly || options.bestonly || options.aisample_only ||
           options.poolcovs || options.invertonly || options.quapponly || options.validateonly || options.imputeonly ||
           options.gibbsonly || options.nreconly || options.hinvonly || options.thrmodel);
}

// Whether the joint matrices of correlated pairs of random effects (VAR
// <a>+<b>) are of the kind the factor form carries: each effect of a pair
// fitted for every trait or some of them (the working values of the
// information take a record's rows of the pair's matrix from the effects
// its trait has, at their own rows of the matrix), in a random regression
// of one trait (a direct and a social effect among them); in a random
// regression of several traits the joint matrix of a direct and a social
// effect (each effect's coefficients of every trait), in the runs that
// take a point as it stands (joint_social_matrix_of_traits).
bool pairs_take_factor_form() {
  if (!options.sigam) return true;
  if (!model.ksigam.allocated() || !model.kranno.allocated() || !model.kranno2.allocated()) return false;
  if (options.randreg && numbers.nq > 1) return joint_social_matrix_of_traits();
  return true;
}

// Whether explicit genetic groups (GENGROUPS) are of the kind the factor
// form carries: their coefficients are their proportions times the factor
// of their matrix, held at its values or estimated (the derivatives by the
// elements of that factor are the proportions times its derivative, and
// the working values of the information go by the groups' sums of the
// records' R^-1 e); a random regression with them is refused with the
// parameter file (its records carry no group slots: the assembly, the
// residuals and the derivatives of that road form none).
bool groups_take_factor_form() {
  const GeneticgroupsBlock& gg = geneticgroups;
  if (!gg.gengroups) return true;
  if (options.randreg) return false;
  return gg.krndggrp >= 1 && gg.krndggrp <= numbers.krand;
}

// The estimation of a penalised spline's matrix in the factor form: by
// AI-REML (from the parameter file's values or as a continuation), or by
// a road that AI-REML ends (EM, PX-EM, Powell's search, the simplex), the
// form reached where the estimation hands a point with a row at zero over
// to it. Its derivatives by the factor's elements take the spline's rows
// of the records from the sparse equations (the derivative passes per
// parameter, mmm_princ_der1; the information's working values from the
// residual sums, b_matrix_muv), with the records' weights as the
// equations take them: on the residuals (the residual inverse scaled) or
// on the design (the basis values scaled), scale_obs; on the sparse or
// the dense equations; records weighted before the analysis are
// unweighted ones here (options.weighted unset); MACE weights of the
// residual's variances, whose part of the slopes goes through the elements
// of the residual's factor (weight_derivs.h), the residual positive
// definite wherever the spline's matrix goes; sire-dam weights in the
// searches that take them (Powell's, the simplex: they take no
// derivatives; sire_dam_search_in_factor_form), the weights on the
// residuals at the variances of the point. Not MACE weights of the
// spline's own variances (refused, take_given_point_at_its_rank).
bool spline_estimation_in_factor_form() {
  if (!options.estimate || !estimation_of_its_own()) return false;
  if (!options.weighted) return true;
  const std::string kind = weightedanal.weigh_type.substr(0, 6);
  return kind == "covres" || kind == "design" || (kind == "macewt" && weightedanal.imace == 0) ||
         (kind == "sirdam" && (maximise.search_type == 2 || maximise.search_type == 3));
}

// MACE weights of a penalised spline's matrix.
bool weights_of_a_splines_matrix() {
  if (!options.weighted || weightedanal.weigh_type.substr(0, 6) != "macewt") return false;
  const std::int32_t k = weightedanal.imace;
  return k >= 1 && model.semiprnd.allocated() && k <= model.semiprnd.ubound() && model.semiprnd(k) != 0;
}

// Semi-parametric effects (penalised splines) in the runs that take a
// point as it stands: a single evaluation, the solutions at the point and
// the report of its rank (equations/assembly/spline_factor_rows.h: a
// record of trait t takes T(t, m) times the part of the basis values in
// the range of the penalty on the coefficients' equations of occurrence m,
// its null space on those of its own, the structure block P (x) I), and in
// the estimations spline_estimation_in_factor_form names (their EM rounds
// run in the equations of the inverses: a point with a row at zero goes on
// by AI-REML alone). Not the layouts whose rows do not come from that
// design: random regressions, the outlier statistics, the iterative
// solvers and single-step runs. (Taken at the scan of the data, before the
// spline sets are set up.)
bool semipar_point_taken_in_factor_form() {
  if (!(options.loglikeonly || options.bluponly || options.bestonly || spline_estimation_in_factor_form())) return false;
  return !(options.randreg || options.aomres || options.aomran || options.solvitonly || options.s1step);
}

// Whether the records' pass of the outlier statistics of random effects at
// a row at zero takes the records' weights as the equations do: none, on
// the residuals, or on the design (a random regression's coefficients of
// the basis weighed too; its estimations take the factor form at their
// first row at zero, rows_at_zero_leave_the_inverses); MACE weights too
// (the pass takes them at the variances of the
// point of the equations, as they do), of the residual, of a matrix of
// order 1, or of a full matrix of order 2 or more: a row at zero of such a
// matrix whose traits' variances stay positive leaves the weights their
// values (a whole row at zero, a variance of 0, gives no weights:
// rows_at_zero_take_factor_form leaves such a point to the inverses). Not
// a diagonal matrix of order 2 or more, whose rows at zero are variances
// of 0. Sire-dam weights (of one trait) too, taken as the equations take
// them: their factor 1 - (F_s s2_s + F_d s2_d) / (s2_s + s2_d + s2_e)
// keeps its value at a sire or dam variance of 0.
bool outlier_weights_carried() {
  if (!options.weighted) return true;
  const std::string kind = weightedanal.weigh_type.substr(0, 6);
  if (kind == "covres" || kind == "design" || kind == "sirdam") return true;
  if (kind != "macewt") return false;
  const std::int32_t k = weightedanal.imace;
  if (k == 0) return true;
  if (k < 1 || k > numbers.krand) return false;
  return model.kkfit(k) < 2 || !(model.diagonal.allocated() && model.diagonal(k));
}

// The layouts whose random effects the factor form carries: joint matrices
// of pairs (a direct and a social effect among them), a random effect carried with the residuals (PEQ: its matrix
// enters the residual covariances of a subject's records, positive
// definite with a row of the PEQ matrix at zero, and its rows at zero are
// the zero columns of its factor, as a matrix fitted beside a PC fit has
// them), explicit genetic groups, but not a
// layout the reduced rank form refuses (other genetic groups,
// the outlier statistics of random effects under weights
// outlier_weights_carried leaves out, joint matrices of random regressions
// of several traits),
// nor one with a form of its own (factor analytic or
// penalised models, pseudo-fixed effects but in the runs
// fixed_levels_carried_in_factor_form names, semi-parametric effects but in
// the runs semipar_point_taken_in_factor_form names; but a penalty the form
// takes by the factors' elements, penalty_carried_in_factor_form).
bool layout_carries_factor_form() {
  if (options.principal && !options.principal_not_asked) return false;
  if (options.simulonly || options.setup_only) return false;
  if (!pairs_take_factor_form() || !groups_take_factor_form()) return false;
  // (The outlier statistics of random effects at a row at zero come from
  // the records' designs under their weights: outlier_terms_from_records,
  // solve/outliers.h.)
  if (options.aomran && !outlier_weights_carried()) return false;
  if (options.fa_model || (options.penalize && !penalty_carried_in_factor_form())) return false;
  if (!fixed_levels_carried_in_factor_form()) return false;
  if (options.semipar && !semipar_point_taken_in_factor_form()) return false;
  if (options.snpblup) return false;
  return numbers.krand >= 1;
}

// Whether the steps on the columns of the factors serve the layout
// (estimation/step_rules/factor_columns_layout.h): every matrix by its
// factor, a random effect's diagonal matrix by its variances (bounded in
// the steps' chart: one at zero is a zero column of its factor, whose
// slope out of zero the steps take from a pass off the point), none of one
// common variance, a diagonal residual's variances beside the factors but
// under a penalty other than that on correlations
// (diagonal_residual_beside_factors; a residual's classes of a random
// regression are parameters beside the factors), a PEQ matrix of order 2
// or more that can hold rows at zero (the steps carry it as a factor of
// full order; one whose layout has gaps, a trait never recorded twice,
// they do not take), no limit given with --pivot. Elsewhere a column at
// zero would have no slope out of it in the iterates of AI-REML.
bool factor_steps_serve_layout() {
  if (!pivots_may_go_to_zero()) return false;
  if (residualvars.peq_model &&
      (model.kkfit(residualvars.krndpeq) < 2 || !given_matrix_may_hold_zeros(residualvars.krndpeq)))
    return false;
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    if ((k == 0 && model.diagonal(k) && !diagonal_residual_beside_factors()) || common_variance(k)) return false;
  return true;
}

// Whether the estimation goes on from covs (a point of matrices that
// can hold rows at zero, in standard units) in the factor form: some
// matrix holds a row at zero, and every matrix with a pivot below the
// limit for small pivots is of order 2 or more and at zero there (exactly,
// or at the pivot of a row at zero of earlier versions' files; stored: covs
// read from BestPoint, whose such pivots are judged at its own residual).
// Whether MACE weights read a variance of a trait that is not above 0 in
// covs (a whole row of their matrix at zero): the weights have no value
// there, a record's residual variance would be 0, and log L has no limit
// that the point could stand for (along the row going to zero with the
// residual held it goes to minus infinity; the residual's element can
// rise against it without end).
bool weights_variance_at_zero(const base::Mat<double>& covs) {
  if (!options.weighted || weightedanal.weigh_type.substr(0, 6) != "macewt") return false;
  const std::int32_t k = weightedanal.imace;
  if (k < 1 || k > numbers.krand) return false;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) {
    const std::int32_t row = weight_trait_row(k, t, false);
    if (row < 1) continue;
    const double v = covs(model.diagonal(k) ? row : ihmii(row, model.kkfit(k)), k);
    if (!(v > 0.0)) return true;
  }
  return false;
}

bool rows_at_zero_take_factor_form(const base::Mat<double>& covs, bool stored = false) {
  if (!factor_steps_serve_layout()) return false;
  if (weights_variance_at_zero(covs)) return false;
  bool at_zero = false;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const SmallestPivot p = smallest_pivot(covs, k);
    if (!(p.pivot < numbers.psmall)) continue;
    if (model.kkfit(k) < 2) return false;
    at_zero = at_zero || exact_zero_pivot(p.pivot, k, p.row) ||
              (stored ? stored_pivot_at_zero(p.pivot, k, p.row, covs) : given_pivot_at_zero(p.pivot, k, p.row));
  }
  return at_zero;
}

// The form set: every random effect by the factor of its matrix, at its
// full order, each diagonal of the factors on its natural scale, where a
// row at zero is 0 (the iterates of an estimation hold it there exactly).
// said: the matrix whose pivot the note names (0: a penalised series
// taken in the form from its start; -1: the points of a validation run;
// -2: a joint direct-social matrix of several traits' regressions).
void take_factor_form(std::int32_t said) {
  options.given_factor_form = true;
  options.principal = true;
  options.principal_not_asked = true;
  // (The average information in this form takes its working values from
  // the residual sums: information_from_residual_sums, randomcovs.h.)
  auto& logs = estimates.logdiagonals;
  if (logs.allocated())
    for (auto m = logs.lbound(); m <= logs.ubound(); ++m) logs(m) = false;
  // (--best builds no equations: its report says the rank of the point.)
  if (said == 0)
    std::cout << " The penalty on "
              << (base::same_text(penalties.penchoice, "KORREL") ? "correlations" : "canonical eigenvalues")
              << " is taken by the elements of the factors of the matrices:\n"
              << " the random effects enter the equations through the factors of their matrices\n";
  else if (said == -2)
    std::cout << " The joint matrix of a direct and a social effect of several traits' regressions:\n"
              << " the random effects enter the equations through the factors of their matrices\n";
  else if (said == -3)
    std::cout << " Under the sire-dam weights the search evaluates log L with the random effects through the\n"
              << " factors of their matrices, a variance at zero exactly 0 in the equations and in the weights\n";
  else if (said < 0)
    std::cout << " The points of \"" << base::trim_right(penfiles.bendfile3) << "\" are evaluated as they stand, a row "
              << "at zero at 0:\n the random effects enter the equations through the factors of their matrices\n";
  else if (!options.bestonly)
    std::cout << " The covariance matrix of \"" << covariance_matrix_name(said) << "\" has a pivot below the limit for small "
              << "pivots:\n the random effects enter the equations through the factors of their matrices\n";
}

// An estimation under sire-dam weights (SD-M, one trait) by Powell's
// search or the simplex, which take no derivatives: it runs in the factor
// form from its start, from the parameter file's values or those of
// BestPoint, so that every evaluation of log L, those of the Newton steps
// on differences that end the search too, takes a variance at zero as
// exactly 0 in the equations and in the weights. The weights' factor
// 1 - (F_s s2_s + F_d s2_d) / (s2_s + s2_d + s2_e) is then that of the
// point's matrices (point_matrices: each variance the square of its
// factor), defined at s2_s = 0 or s2_d = 0 wherever s2_e > 0 (the
// residual's variance is held positive at the limit for small pivots);
// a sum that is not positive is refused in words where the weights are
// applied (buildmmm_weights.cpp). Beside a penalised spline too
// (spline_estimation_in_factor_form).
bool sire_dam_search_in_factor_form() {
  if (!options.weighted || weightedanal.weigh_type != "sirdam") return false;
  if (!options.estimate || !estimation_of_its_own() || options.penalize) return false;
  if (maximise.search_type != 2 && maximise.search_type != 3) return false;
  return layout_carries_factor_form() && factor_steps_serve_layout();
}

}  // namespace

bool factor_form_carries_layout() { return layout_carries_factor_form(); }

bool spline_estimation_carried_in_factor_form() {
  return options.semipar && spline_estimation_in_factor_form() && layout_carries_factor_form() &&
         factor_steps_serve_layout();
}

bool em_rounds_hand_over_rows_at_zero() {
  return !options.semipar && (!options.principal || em_rounds_on_factor_columns()) && layout_carries_factor_form() &&
         factor_steps_serve_layout();
}

bool social_matrix_of_traits_carried() {
  if (options.loglikeonly || options.bluponly || options.bestonly || options.solvitonly || options.simulonly ||
      options.aisample_only)
    return true;
  if (!options.estimate || !estimation_of_its_own() || options.setup_only) return false;
  // EM and PX-EM rounds (--emalg, --pxem, --emai, --pxai, --bad) take the
  // new matrices from the columns' solutions (em_rounds_on_factor_columns).
  return true;
}

bool simulation_draws_rows_at_zero(std::int32_t k) {
  if (!options.simulonly || !joint_social_matrix_of_traits()) return false;
  return model.ksigam.allocated() && k >= 1 && k <= model.ksigam.ubound() && model.ksigam(k) != 0;
}

bool em_rounds_on_factor_columns() {
  return options.given_factor_form && options.principal_not_asked && options.sigam && options.socialint &&
         options.randreg && numbers.nq > 1;
}

bool rows_at_zero_continue_in_factor_form() {
  if (!layout_carries_factor_form() || !factor_steps_serve_layout()) return false;
  bool at_zero = false;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (columns_at_zero(k) == 0) continue;
    if (model.kkfit(k) < 2) return false;
    at_zero = true;
  }
  return at_zero;
}

namespace {

// Whether the run continues from the point of BestPoint (covs, its rows at
// zero as the file holds them) by EM or PX-EM rounds (alone or before
// AI-REML, as a run option asked) where the factor form carries the layout
// and takes those rows: the rounds hold no row at zero (they raised it to
// the limit for small pivots and started below the file's point: 0.04 of
// log L below it beside a diagonal matrix, 0.12 in a growth curve, 24 in a
// growth curve weighted on the design, which then ended 4e-7 below it with
// status 0). The continuation then goes on at once with AI-REML from the point in
// that form, as rounds that reach their limit hand over to its check.
bool rounds_continue_by_ai_reml(const base::Mat<double>& covs) {
  if (!options.continew || !(options.emalgorithm || options.pxem) || !options.estimate || !estimation_of_its_own() ||
      options.penalize || numbers.psmall_given || !layout_carries_factor_form())
    return false;
  return rows_at_zero_take_factor_form(covs, true);
}

}  // namespace

bool continues_estimation_by_ai_reml() {
  if (!options.continew || !options.aireml || options.emalgorithm || options.pxem) return false;
  return estimation_of_its_own();
}

bool layout_takes_factor_form() {
  // (A run already in that form because a diagonal matrix is estimated on
  // the log scale of its variances, --like1, takes the point in it too.)
  if (!(options.loglikeonly || options.bluponly || options.solvitonly || options.s1step || options.bestonly ||
        options.validateonly || continues_estimation_by_ai_reml()))
    return false;
  return layout_carries_factor_form();
}

namespace {

// Whether covariable j of trait t is a penalised spline (B-splines with a
// covariance structure among their coefficients): the part of its trend
// in the penalty's null space is fitted as fixed, the rest as the random
// effect of the spline, whose matrix the estimation takes. Where the
// spline's is the only random effect, a row at zero of its matrix is
// reached where the trend is fitted (a two-trait spline whose maximum is
// at rank one reaches it from starts of the traits' raw variances, and
// every maximiser ends there), and the covariable does not keep the
// estimation from the factor form; beside other random effects it keeps
// the hand-over at the first row at zero away (a two-trait spline beside
// a random effect of groups reached the groups' matrix at rank 0 some 26
// below the maximum, and the steps on the factors' columns, freeing one
// column at a time, ended at their limit of 12 iterates some 0.07 below
// the maximum, status 4), but not that of the end of AI-REML on the road
// of the inverses (converged_end_takes_factor_form).
bool penalised_spline_covariable(std::int32_t j, std::int32_t t) {
  if (!options.semipar || !model.covcov.allocated() || !base::same_text(mudmap.cv_type(j, t), "BSP")) return false;
  const std::string s3 = (model.covcov(j, t) + "   ").substr(0, 3);
  return s3 == "DD1" || s3 == "DD2" || s3 == "CAN";
}

// Whether a penalised spline, the only random effect, lets the estimation
// hand the first point with a row at zero over to the factor form: so on
// unweighted records and on the dense equations; records weighted on the
// sparse equations keep the road of the inverses up to the end of
// AI-REML, as beside other random effects (a two-trait spline of 90
// records under residual weights whose maximum lies at full rank met a
// row at zero at log L -144.3, 35 below the maximum, and the steps on the
// factors' columns ended their 10 iterates 0.074 below it, status 4, where
// the inverses end converged, status 0), from which a row held at the
// pivot goes on in the form (converged_end_takes_factor_form).
bool spline_alone_takes_first_row_at_zero() {
  return numbers.krand == 1 && (!options.weighted || options.dense_mme);
}

// Whether a trait has a covariable whose trend the first scan leaves in the
// spread that starting values far below it are brought to: one fitted by
// B-splines or by functions of the user's, or the covariables of an SNP
// analysis (the scan fits the powers of the covariables fitted as
// polynomials, checkraw.h).
// (spline_only_beside: penalised splines beside other random effects
// count as not keeping it.)
bool covariables_beside_start_scale(bool spline_only_beside = false) {
  if (!numbers.ncov.allocated() || !mudmap.cv_type.allocated()) return false;
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    for (std::int32_t j = 1; j <= numbers.ncov(t); ++j) {
      const std::string& type = mudmap.cv_type(j, t);
      if (penalised_spline_covariable(j, t) && (spline_alone_takes_first_row_at_zero() || spline_only_beside)) continue;
      if (options.snipit || (type != "POL" && type != "LEG")) return true;
    }
  return false;
}

// The conditions of estimation_may_reach_factor_form but for the
// covariables whose trend the starting values are brought to, of which
// those other than penalised splines beside other random effects count
// (spline_only_beside) or all do.
bool may_reach_factor_form(bool spline_only_beside) {
  if (given_point_in_factor_form() || !options.estimate || !estimation_of_its_own()) return false;
  if (covariables_beside_start_scale(spline_only_beside)) return false;
  if (!layout_carries_factor_form() || !factor_steps_serve_layout()) return false;
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (model.kkfit(k) >= 2) return true;
  return false;
}

}  // namespace

bool estimation_may_reach_factor_form() {
  // (Not a model with a covariable whose trend the starting values are
  // brought to: the spread of the records within the classes of the fixed
  // effects then holds the trend, which may lie far above the variance the
  // random effects and the residual share, and starting values brought to
  // it lie as far above that. A row at zero reached from there is reached
  // far from the maximum, where the steps on the factors' columns take
  // every column to zero and free them one at a time: a growth curve of 14
  // seed lots with a trend given as functions of the user's, its start
  // taken 2253 times as large, ends the built-in 10 iterates 11.5 below its
  // maximum, which the road of the inverses reaches.)
  return may_reach_factor_form(false);
}

bool rows_at_zero_leave_the_inverses() {
  return options.aomran && options.randreg && options.weighted && weightedanal.weigh_type.substr(0, 6) == "design" &&
         estimation_may_reach_factor_form();
}

bool converged_end_may_take_factor_form() {
  return !may_reach_factor_form(false) && may_reach_factor_form(true);
}

bool converged_end_takes_factor_form(const base::Mat<double>& covs) {
  return converged_end_may_take_factor_form() && rows_at_zero_take_factor_form(covs);
}

bool reached_point_takes_factor_form(const base::Mat<double>& covs) {
  return estimation_may_reach_factor_form() && rows_at_zero_take_factor_form(covs);
}

void take_reached_point_at_its_rank(const base::Mat<double>& covs) {
  std::int32_t said = 1;
  for (std::int32_t k = numbers.krand; k >= 1; --k)
    if (smallest_pivot(covs, k).pivot < numbers.psmall) said = k;
  // The starting values as a continuation places those of BestPoint: the
  // store of the matrices emptied, then each matrix's record (the store has
  // columns beyond the last matrix where the traits fit more effects than
  // there are matrices, a joint matrix of a correlated pair counting as one).
  model.cov.fill(0.0);
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    for (std::int32_t e = 1; e <= bestpoint_record_size(k); ++e) model.cov(e, k) = covs(e, k);
  take_factor_form(said);
  // The starting values are a point of this estimation, as those a
  // continuation reads from BestPoint: its rows at zero stand there. The
  // messages about them name the point this run reached, not the file.
  bestpoint_reads.starting_values_read = true;
  bestpoint_reads.starting_values_reached = true;
  bestpoint_reads.record_lines.clear();
  // The parameter vector of the set-up before goes: the conversion of the
  // next one forms it afresh, in the factor form.
  auto& e = estimates;
  for (auto* v : {&e.parvec, &e.parbest, &e.covvec}) v->deallocate();
  e.parnames.deallocate();
  e.covnames.deallocate();
  e.index.deallocate();
  for (auto* v : {&e.notfixed, &e.parlogs, &e.at_zero, &e.below_limit}) v->deallocate();
  e.iparnos.deallocate();
  e.jparnos.deallocate();
  fixparameters.fixcovparm.deallocate();
  fixparameters.fixcovcomp.deallocate();
  // So do the records' design slots, whose count per record the form sets
  // (a slot per column of the factor).
  ddvecs.dd.deallocate();
  ddvecs.d1vec.deallocate();
  ddvecs.lldd.deallocate();
  ddvecs.l1dd.deallocate();
  ddvecs.d1_all.deallocate();
}

bool given_point_in_factor_form() { return options.given_factor_form && options.principal; }

void refuse_penalised_start_of_singular_sum(double factor) {
  // (An estimation, or the evaluation of the penalised log L at the point
  // of BestPoint, --like1 -c.)
  const bool evaluation = options.loglikeonly && options.continew;
  if (!options.penalize || !options.estimate || !(estimation_of_its_own() || evaluation) ||
      !caneig_of_two_regressions_asked())
    return;
  std::optional<base::Mat<double>> stored;
  if (factor < 0.0) {
    if (series_begins_unpenalised()) return;
    if (options.continew) {
      stored = stored_point_matrices();
      if (!stored) return;  // the reading of the point says what is wrong with it
    }
  }
  const base::Mat<double>& covs = stored ? *stored : model.cov;
  if (!sum_of_two_regressions_singular(covs)) return;
  const auto name = [&](std::int32_t k) {
    std::string text = "\"";
    text += base::trim_right(model.krandom(k));
    text += '"';
    const std::string place = stored || factor >= 0.0 ? std::string() : starting_values_place(k);
    if (!place.empty()) text += " (" + place + ")";
    return text;
  };
  const std::string pair = name(1) + " and " + name(2);
  const std::string what = " have a direction at zero in common: their sum is singular, where the canonical eigenvalues of "
                           "the first against the sum, and the penalty on them, have no value";
  std::string text;
  if (stored) {
    text = "\"" + std::string(base::trim_right(filenames.bestfile)) + "\", PENALTY CANEIG: the matrices of " + pair +
           " of its point" + what + "; " + (evaluation ? "evaluate" : "continue from") +
           " a point whose sum is positive definite, or run the series without -c from starting values whose sum is "
           "positive definite (or a list of tuning factors that begins with 0)";
  } else if (factor < 0.0) {
    text = "Parameter file \"" + std::string(base::trim_right(filenames.parfile)) +
           "\", PENALTY CANEIG: the starting values of " + pair + what +
           "; give starting values whose sum is positive definite (a small variance, in either matrix, for the rows at "
           "zero in both), or begin the list of tuning factors with 0";
  } else {
    std::ostringstream f;
    f << factor;
    text = "Penalised estimation: at the starting point of tuning factor " + f.str() +
           ", the estimates of the factor before, the matrices of " + pair + what +
           " (the estimation before found no rise of log L out of that direction: the records hold no variance of "
           "either there); fit the regressions at a lower order, or estimate without the penalty";
  }
  throw ProgrammedStop(text);
}

void take_given_point_at_its_rank() {
  options.given_factor_form = false;
  refuse_penalised_start_of_singular_sum(-1.0);
  // A penalised estimation whose penalty the factor form takes runs in it
  // from the start of its series (by AI-REML, which the penalised road
  // takes, or by a derivative-free search, which that road checks; the
  // estimation of tuning factor 0 too), from the parameter
  // file's values or those of BestPoint: a matrix at lower rank is then an
  // exact zero column of its factor wherever the series reaches one.
  if (options.penalize && options.estimate && estimation_of_its_own() && penalty_carried_in_factor_form() &&
      layout_carries_factor_form() && factor_steps_serve_layout() && model.kkfit(1) >= 2) {
    take_factor_form(0);
    return;
  }
  // The joint matrix of a direct and a social effect of several traits'
  // regressions: an estimation runs in the form from its start (the
  // equations of the inverses hold one trait's coefficients per pair).
  if (options.estimate && estimation_of_its_own() && joint_social_matrix_of_traits() && layout_carries_factor_form()) {
    take_factor_form(-2);
    return;
  }
  // An estimation under MACE weights of a penalised spline's own matrix is
  // refused: on a spline of two traits whose maximum lies at rank one
  // AI-REML ended converged some 24 below it (records times 0.007), and
  // Powell's search, its end left unchecked, 4e-3 below it with status 0.
  // The runs that take a point as it stands take it.
  if (options.estimate && estimation_of_its_own() && weights_of_a_splines_matrix()) {
    const WeightedanalBlock& w = weightedanal;
    throw ProgrammedStop("Parameter file \"" + std::string(base::trim_right(filenames.parfile)) + "\", WEIGHT " +
                         std::string(base::trim_right(w.weightname)) + " MACE " + std::string(base::trim_right(w.macevar)) +
                         ": the weights follow the variances of the matrix of a penalised spline, which no estimation "
                         "takes (its maximisers end off the maximum); give MACE weights of the residual or of a "
                         "random effect, or evaluate the point as it stands (--like1, --blup, --best)");
  }
  if (sire_dam_search_in_factor_form()) {
    take_factor_form(-3);
    return;
  }
  if (options.continew && (options.emalgorithm || options.pxem) && options.estimate && layout_carries_factor_form()) {
    const std::optional<base::Mat<double>> stored = stored_point_matrices();
    if (stored && rounds_continue_by_ai_reml(*stored)) {
      std::cout << " EM and PX-EM rounds take no step from the rows at zero of the point of \""
                << base::trim_right(filenames.bestfile) << "\":\n AI-REML goes on from that point at once\n";
      maximise.search_type = 1;
      options.emalgorithm = options.pxem = options.pxai = false;
      options.aireml = options.pxai_set = true;
    }
  }
  if (!layout_takes_factor_form()) return;
  // The validation run evaluates each point of PenBestPoints.dat as it
  // stands, read block by block once the equations are set up: any of them
  // may hold rows at zero (a penalised series stores them as exact zeros),
  // so the equations carry the form wherever a matrix can hold one (a point
  // inside the semi-definite matrices has the same log L in it).
  if (options.validateonly) {
    for (std::int32_t k = 1; k <= numbers.krand; ++k)
      if (given_matrix_may_hold_zeros(k)) {
        take_factor_form(-1);
        return;
      }
    return;
  }
  std::optional<base::Mat<double>> stored;
  if (options.continew) {
    stored = stored_point_matrices();
    if (!stored) return;  // the reading of the point says what is wrong with it
  }
  const base::Mat<double>& covs = stored ? *stored : model.cov;
  std::int32_t below = 0;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const SmallestPivot p = smallest_pivot(covs, k);
    // Not semi-definite: the conversion of the values refuses it.
    if (!(p.pivot >= 0.0 || exact_zero_pivot(p.pivot, k, p.row))) return;
    if (below == 0 && p.pivot < numbers.psmall) below = k;
  }
  // A continuation takes the form for matrices at lower rank (of order 2
  // or more) whose rows at zero stand at zero (as written, or at the pivot
  // of a row at zero of earlier versions' files); a single variance at
  // zero keeps the equations of the inverses, and so does a point whose
  // small pivots are all above zero (inside the semi-definite matrices,
  // where the steps of AI-REML go on as from any other point).
  if (below > 0 && continues_estimation_by_ai_reml() && !rows_at_zero_take_factor_form(covs, stored.has_value())) return;
  if (below > 0)
    take_factor_form(below);
  else if (joint_social_matrix_of_traits())  // inside the semi-definite matrices too
    take_factor_form(-2);
}

}  // namespace tarsil
