// The unit of each trait, and the two boundaries where an analysis passes
// between the user's units and standard units.
//
// Each trait t has one unit s_t (numbers.trait_scale): the standard
// deviation of its records within the classes of its fixed effects (the
// first scan of the data, means.tr_within; that of all its records where
// the scan found none smaller), about the trend of its covariables fitted
// as polynomials where that is less (means.tr_about_trend: the spread the
// random effects and the residual share, which a steep growth curve leaves
// far below the spread within classes), continuous; 1 for a threshold
// model and for a trait without variation. The analysis runs on standard units: the
// records y_t / s_t, every element (i, j) of a covariance matrix over
// s_i s_j (s_i the unit of the trait of row i), so that every number in
// between is of order 1 and every limit of the program (the operational
// zeros, the limit for small pivots, the steps, the stopping rules) holds
// as it stands, in any unit of any trait. The way in: the starting
// values, fixed values and targets of the parameter file after the first
// data scan (enter_standard_units), the records as they are recoded, a
// stored point as it is read (BestPoint, the average-information files).
// The way out: every number a user reads, at the writer that writes it
// (matrices times s_i s_j, solutions and their standard errors times s_t,
// log L with its exact term).
//
// Each covariable fitted as powers of its deviation from the mean has a
// unit c of its own too, the standard deviation of its values: the
// analysis takes the powers of the deviation over c, and the coefficient
// of power p is in the user's terms s_t / c^p times that in standard units
// (coefficient_unit).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/array.h"

namespace tarsil {

// Sets numbers.trait_scale and numbers.covariable_scale from the standard
// deviations of the first data scan (means.tr_within, means.tr_about_trend,
// means.tr_sdev, means.cv_sdev); says the units in the log.
void set_data_scale();

// Sets numbers.trait_scale in a run that reads no records, from the
// variances of a stored point (the phenotypic variance of each trait: the
// sum of its variances over the covariance matrices, laid out as
// model.cov), and says in the log where they came from. A trait without a
// positive variance takes the unit 1.
void set_scale_from_point(const base::Mat<double>& covs, const std::string& origin);

// Sets numbers.trait_scale in a run that reads no records to the units
// given (one per trait, in their order), and says in the log where they
// came from.
void set_given_units(const std::vector<double>& units, const std::string& origin);

// The unit of trait t (1 .. nq); 1 where none is set.
double trait_unit(std::int32_t t);

// Whether every trait, covariable and basis of a random regression has the
// unit 1 and no covariable's powers are carried by orthogonal polynomials
// (nothing to convert).
bool units_all_one();

// The unit of covariable j of trait t (numbers.covariable_scale): for a
// covariable fitted as powers of its deviation from the mean, the standard
// deviation of its values, which the analysis divides that deviation by
// before it takes the powers, so that the columns of the fixed part are of
// order 1 in any unit of the covariable; 1 for the other kinds (Legendre
// polynomials and B-splines of the values scaled to their range, a user's
// functions, the SNP covariables of an SNP analysis) and where none is set.
double covariable_unit(std::int32_t j, std::int32_t t);

// The unit of coefficient p (model.nreg0 .. model.nreg: the power of the
// deviation, or the function) of covariable j of trait t: that of the trait
// over the covariable's to the power p.
double coefficient_unit(std::int32_t j, std::int32_t t, std::int32_t p);

// The trait of row r (1 .. order, in the matrix's own order) of covariance
// matrix k (0 the residual): the row's own trait in every kind of matrix (an
// effect fitted for some traits only, the direct and maternal rows of a
// joint matrix, the coefficients of a trait's random regression); 0 where
// the model gives the row no trait.
std::int32_t matrix_row_trait(std::int32_t k, std::int32_t r);

// Row r of joint matrix k of a random regression of several traits (that
// of a direct and a social effect): the first effect's coefficients of
// each trait in turn, then the second effect's (model.add_sigam). Its
// trait and its place (from 1) among its trait's coefficients of its
// effect; false where k is no such matrix or r no row of it.
struct JointRow {
  std::int32_t trait = 0, place = 0;
};
bool joint_row_of_traits(std::int32_t k, std::int32_t r, JointRow& row);

// The unit that the basis of covariance matrix k of a random regression
// carries (phimat.unit of its basis: that of the user's covariance file of
// an eigenvector basis of its correlations, EIG2); 1 for every other
// matrix. The analysis takes the basis over it, so that in the user's
// terms the matrix's coefficients are free of it.
double basis_unit(std::int32_t k);

// The unit of row r of covariance matrix k: that of its trait (1 where the
// row has none) over that of the matrix's basis and of the row's basis
// function (units/covariable_units.h: basis_function_unit); for the
// residual under MACE weights, residual_row_unit_under_weights.
double row_unit(std::int32_t k, std::int32_t r);

// The unit of the residual's row of trait t under MACE weights, 0 under
// any other weights or none. A record's residual variance of
// trait t is then R_tt s2_t / w (s2_t trait t's variance in the matrix the
// weights follow, w the record's weight), its covariance of traits t and u
// R_tu sqrt(s2_t s2_u) / w: R is no variance of the records. Where the
// weights follow the residual (s2_t = R_tt, so R_tt^2 / w is the variance)
// R_tt is in the trait's unit s_t, R_tu in sqrt(s_t s_u): row unit
// sqrt(s_t). In these units the analysis holds R of order 1 in any unit of
// the records, so that the limit for small pivots and every other limit
// judges it as it judges a variance. Where they follow a random effect's
// matrix R is a ratio, free of the records' unit: row unit 1 (held in the
// square of the trait's unit, R stood in standard units some 1 / s_t^2
// apart in two units of the same records, and the searches by log L
// alone, whose steps and ends are set in standard units, ended one
// converged and one not).
double residual_row_unit_under_weights(std::int32_t t);

// The two cases of the above: MACE weights that follow the residual (its
// rows in the root of their trait's unit), and MACE weights that follow a
// random effect's matrix (the residual a ratio of unit 1).
bool residual_rows_in_root_of_unit();
bool residual_is_a_ratio_under_weights();

// Trait t's variance v (in standard units) at row of the matrix that MACE
// weights follow, as a record's residual factor takes it: w over the value
// returned is the factor in standard units. Where the weights follow the
// residual, v times the product of the squared units of its row and of
// trait t's row over the trait's squared unit (times 1: R_tt^2 / w in
// standard units is R_tt / (w / R_tt) with R in the units of
// residual_row_unit_under_weights); where they follow a random effect's
// matrix, the same product with that matrix's row (v times 1 where its
// row is in the trait's unit: R of unit 1 times v in standard units is the
// residual variance in standard units).
double mace_variance_for_weights(double v, std::int32_t t, std::int32_t row);

// The number of values of matrix k as model.cov and BestPoint hold them:
// the upper triangle by rows; the diagonal of a diagonal matrix; one value
// of a diagonal matrix of one common variance; the residual matrices of
// the steps of a random regression one after the other.
std::int32_t stored_matrix_size(std::int32_t k);

// The unit of value e (1 .. stored_matrix_size(k)) of matrix k in that
// layout: the product of the units of its row and column.
double stored_value_unit(std::int32_t k, std::int32_t e);

// Puts the values of matrix k (in the layout above) into standard units
// (divided by their units) or back into the user's (multiplied).
void matrix_to_standard(std::span<double> values, std::int32_t k);
void matrix_to_user(std::span<double> values, std::int32_t k);

// The same for every matrix of a store laid out as model.cov (column k
// matrix k, from 0).
void matrices_to_standard(base::Mat<double>& covs);
void matrices_to_user(base::Mat<double>& covs);

// The starting values, fixed values and penalty targets that the parameter
// file gave in the traits' units, into standard units: called once, when
// the units are set.
void enter_standard_units();

// The unit of parameter p of the estimation in the user's terms: for an
// element of a factor, and of the canonical transformation T, the unit of
// its row; for an element of a matrix under "Original" the product of the
// units of its row and column; 1 for a log-scale diagonal element (which
// the units shift rather than scale: see parameter_to_user), a canonical
// eigenvalue and any other form. The information on the parameters in
// user units is that in standard units over the product of two of these.
double parameter_unit(std::int32_t p);

// The unit of the row of the factor that the diagonal or other element of
// parameter p ("Variance", "Cholesky") belongs to; 1 for any other form.
double parameter_row_unit(std::int32_t p);

// Parameter p of value x in standard units, in the user's: x times its
// unit, or a log-scale diagonal element plus the log of its row's unit.
double parameter_to_user(std::int32_t p, double x);
double parameter_to_standard(std::int32_t p, double x);

// The unit of covariance component k (as derivs.devl1 and the sampling
// covariances number them): the product of the units of the traits of its
// row and column for an element of a covariance matrix; 1 for a canonical
// eigenvalue (dimensionless), the unit of the row for an element of the
// canonical transformation.
double component_unit(std::int32_t k);

}  // namespace tarsil
