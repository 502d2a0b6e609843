// A run of the program on a reference case and the comparison of every
// number of its result files with the reference at the program's point.
#pragma once

#include <string>
#include <vector>

#include "reference/reference_model.h"
#include "text_files.h"

namespace tarsil::testing::reference {

// What differs, one line for each kind of number, with its first cases.
struct Differences {
  std::vector<std::string> lines;
  void add(const std::string& what, int count, int of, const std::string& first);
  bool empty() const { return lines.empty(); }
  std::string text() const;
};

// The program's point read from BestPoint into the reference (residual
// classes first, then the VAR lines); false, with a line in diffs, when
// the file does not fit the description. A row at zero (written as an
// exact zero) stands at the pivot at which the estimation that wrote it
// held it in its equations, or, as_written, at zero, as the runs that take
// the point as it stands (--like1 -c, --blup -c) take it.
bool take_best_point(Reference& ref, const std::string& best_point, Differences& diffs, double* logl,
                     bool as_written = false);

// Compares the solution files in dir with the reference at its point:
// FixSolutions.out, RnSoln_<effect>.dat (and -tr for reduced rank),
// Residuals.dat; standard errors and accuracies where the files give
// them. relative: the agreement asked of the random effects' solutions;
// residuals false: a run that writes no Residuals.dat (the iterative
// solvers), whose residuals are not compared.
void compare_solutions(Reference& ref, const std::filesystem::path& dir, Differences& diffs, double relative = 1e-6,
                       bool residuals = true);

// Compares the summary of an estimation in dir with the reference at its
// point: SumEstimates.out (log L and the information criteria, the
// parameters of the maximisation with their sampling errors and the
// eigenvalues of the average information, the sums of squared residuals,
// every covariance matrix with its eigenvalues, correlations and variance
// ratios, the phenotypic matrix, every component with its sampling error
// and that of its ratio or correlation) and the average information of
// AvInfoCovs and AvInfoParms. The sampling covariances are the inverse of
// the reference's own average information at the point (carried through
// the factor of a matrix of reduced rank). An estimation that did not
// converge gives the information of the point its last iterate started
// from: with converged false, what derives from it is not compared.
void compare_estimates(Reference& ref, const std::filesystem::path& dir, bool converged, Differences& diffs);

// The program's point where its estimation holds variances at the limit
// for small pivots (the maximum under that limit, not the reference's
// maximum): how far log L rises from it in the parameters the program
// estimates (its factors in its order of pivots), the held pivots kept at
// the limit, by the reference's own Newton steps; and each held pivot
// whose rise from the limit alone raises log L by more than the stopping
// rule (5e-4), with that rise. The steps stop after max_iterates.
struct HeldPoint {
  bool held = false;
  double promised = 0;
  std::vector<std::string> inward;
};
HeldPoint held_point(Reference& ref, const std::filesystem::path& dir, int max_iterates = 40);

// Compares RanRegVariances.dat, RanRegVarRatios.dat and RanRegCorrels.dat
// of a random-regression estimation with the reference's variances,
// ratios and correlations along the control variable, with their sampling
// errors (those only of an estimation that converged).
void compare_random_regression(Reference& ref, const std::filesystem::path& dir, bool converged, Differences& diffs);

// Compares SumPedigree.out with the reference's relationships of the
// animals of the run's equations (the codes of RnSoln_<effect>.dat): the
// inbreeding coefficients (how many animals, their mean over all and over
// the inbred ones), the log determinant of the relationship matrix and
// the elements of its inverse.
void compare_pedigree(Reference& ref, const std::filesystem::path& dir, Differences& diffs);

// Compares SumModel.out with the data: the count, mean, standard
// deviation, minimum and maximum of each trait, of the weights, the
// individuals and records of each pair of traits, of each
// covariable (a nested one with the count and the means of each level of
// its nesting effect) and of the control variable, and the numbers of
// levels of the fixed effects and of the random effects whose levels the
// data (or a user's inverse) give.
void compare_model_summary(Reference& ref, const std::filesystem::path& dir, Differences& diffs);

// Compares Curve_<covariable>.dat (a trait's name after it with several
// traits) with the reference's solutions: at each whole value of the
// covariable (of each level of its nesting effect) the trait mean plus the
// regression, the number of records at that value when rounded and their
// raw mean.
void compare_covariable_curves(Reference& ref, const std::filesystem::path& dir, Differences& diffs);

// The levels of fixed effects that FixSolutions.out marks as set to zero,
// as set_zero takes them.
std::vector<std::pair<int, std::string>> zeroed_levels(const std::string& fix_solutions);

// The reference's rank of X comes from the ZEROOUT lines and its own
// elimination; the levels FixSolutions.out sets to zero are taken as its
// choice among the dependent columns only where that choice keeps the
// rank and leaves no dependent column (so that level by level the
// solutions compare). Otherwise a line in diffs says how the program's X
// differs and the reference keeps its own choice. Returns the levels the
// reference took (to set on further references of the same case).
std::vector<std::pair<int, std::string>> take_zeroed_levels(Reference& ref, const std::string& fix_solutions, Differences& diffs);

}  // namespace tarsil::testing::reference
