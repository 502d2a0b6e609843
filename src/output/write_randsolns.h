// Random-effect solutions, residuals and their standard errors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarsil {

// Standard errors of all solutions by inverting the coefficient matrix,
// when options.force_solerrs is set.
void force_solerrors();
// The coefficient matrix at estimates.parvec factorised and inverted in
// the store, its diagonal in solutions.solerrs; the inverse is then held
// (the first element of likelihoods.current is -999.99).
void invert_for_solerrors();

// The BLUP-only mode with sparse equations. Ends the run.
void get_ebvs();

// The solutions of the result files (solutions.solsave) in the factor form
// of penalised splines: their coefficients from the solutions of their
// equations (equations/assembly/spline_factor_rows.h), and where the files
// give standard errors those of the coefficients, through the elements of
// the inverse of the equations in the store where inverse_in_store, else
// none for them. Nothing outside that form, or once taken.
void spline_coefficients_for_results(bool inverse_in_store);

// The prediction error covariances of the coefficients of marker effect
// irand where the store of the equations does not hold them (the equations
// of the records of a marker-effects run): row(k) points at the elements
// (k, k..) of their block of the inverse of the coefficient matrix, in
// standard units, the coefficients of all levels numbered from 1 in order;
// valid until the next call; rows asked for in order.
struct MarkerCovariances {
  std::int32_t irand = 0;
  std::function<const double*(std::int32_t)> row;
};

// One solution file per random effect.
void write_randsolns(const MarkerCovariances& marker = {});

// The solution files of the iterative-solution mode when it solves the
// leading numbers.isweet pairs of random effects together.
void write_randsweet();

// Residuals.dat and the residual sums of squares. The sums also make
// SumEstimates.out, unless summary_follows: the estimates summary written
// next carries them (residual_sums) and replaces SumEstimates.out whole,
// so that an older complete summary stays until the new one is complete.
void write_residuals(bool summary_follows = false);
// The plain lines of a random effect's solution file are formed by a team
// when there are at least this many per thread (tests set 0).
inline double solution_lines_per_thread = 100000;
// Runs with at least this many subjects form the lines of Residuals.dat in
// a team of threads (when the run has more than one and every thread can
// read the subjects), chunk by chunk, the lines written in the order of
// the data. Tests lower it.
inline std::int64_t residual_lines_team_min = 20000;

// The parts of the random-effect writer that the tests reach.
namespace randsolns {

// The covariance option of the effect is "NRM" or "SEX".
bool pedigree_based(std::int32_t irand);

// The width of the column of the trait (or coefficient) in the solution
// file of effect irand: 3, and for an effect of more than 99 coefficients
// (a marker effect) one more than the digits of their number.
std::int32_t coefficient_width(std::int32_t irand);

// The column heading of the solution file of effect irand (121 characters,
// and as many more as its column of the trait is widened).
std::string heading_line(std::int32_t irand);

// Accuracy of a solution, always in [0, 1]: the square root of
// r = 1 - PEV / (sii sigma2), where sii sigma2 is the prior variance of the
// level's value (sii the diagonal element of the effect's relationship
// matrix: 1 + F for the numerator relationship matrix, 1/2 for a male and
// 1 + F for a female in the X-linked one, 1 without relationships); 0 when
// r is not positive (a PEV at or beyond the variance) or sii sigma2 is not
// positive, 1 when r is 1 or more (a negative PEV). The solution lines
// write 0 for a level treated as fixed (marked "fix") and for an effect
// with a user-supplied inverse other than a Gaussian kernel (whose
// diagonal is 1).
double accuracy_of(double pev, double sii, double sigma2);

// Level l (running number in relationship matrix iped) of the pedigree-based
// effect irand: its inbreeding coefficient ff in the effect's own
// relationship matrix (the X-linked one for an X-linked effect) and the
// diagonal element sii of that matrix. Where the coefficients are not known
// ff is 0 and sii 1.
void own_relationship(std::int32_t irand, std::int32_t iped, std::int32_t l, double& ff, double& sii);

// The relationship diagonals of the pedigree-based effect irand are known
// (own_relationship gives them): its own column (X-linked, dosage
// compensation, the sires of a sire model) or the inbreeding of an animal
// model.
bool relationships_known(std::int32_t irand);

// One line of a solution file (with its newline): running number, identity,
// coefficient, solution and, as available, standard error, accuracy,
// inbreeding ff in per cent with its mark, and the outlier terms; sii is the
// level's diagonal element of the relationship matrix that the accuracy
// divides by (see accuracy_of). iunit 11 is the trait-scale file of a
// reduced-rank model: sii is then the level's whole prior variance, its
// diagonal element times the variance of its trait in the matrix of the
// rank fitted.
std::string solution_line(std::int32_t iunit, std::int32_t irun, std::int32_t iorig, std::int32_t itr,
                          std::int32_t ieq, std::int32_t irand, double sol, double ff, double sii, double gu,
                          double tii, double aomstat, const std::string& stars);

// The same line through the general formatter (the solution files' layouts
// as format texts); solution_line writes its fields directly and uses this
// for values that are not finite.
std::string formatted_solution_line(std::int32_t iunit, std::int32_t irun, std::int32_t iorig, std::int32_t itr,
                                    std::int32_t ieq, std::int32_t irand, double sol, double ff, double sii,
                                    double gu, double tii, double aomstat, const std::string& stars);

// Makes sure the inbreeding coefficients are in nnrminverse.inbreed: when
// they were not computed in this run, reads them from the inbreeding file
// after checking that it belongs to this pedigree file and fits the run's
// arrays; a file that does not fit is ignored with a warning and changes
// nothing.
void get_inbreed();

}  // namespace randsolns

}  // namespace tarsil
