// The powers of a covariable as the equations carry them: orthogonal
// polynomials of its standardised values.
//
// The powers z, z^2, ..., z^n of a covariable's standardised deviation
// from its mean become dependent in the precision of the computer as the
// order grows, the sooner the more its values cluster (a few far from the
// rest): log L and the solutions of equations in the powers themselves
// carry the rounding of a matrix that is nearly singular. A covariable
// fitted as powers of order 2 or more takes instead the polynomials q_p0 ..
// q_n of z that are orthonormal over its records (state/power_bases.h):
// they span the same functions (q_k has degree k, and no constant where
// the term of order 0 is not fitted), so the model is the same, and their
// columns are as far from dependent as the values allow. The solutions are
// given back as the coefficients of the powers, beta of the polynomials
// becoming gamma_p = sum_k a(k, p) beta_k; log L takes the log of the
// coefficient a(k, k) of z^k in q_k for each equation (that of the
// triangular map from the powers to the polynomials).
//
// The records hold a polynomial of degree k independent of the lower ones
// only while they have more distinct values than k (less the constant
// where it is fitted); from the first order they do not hold on, every q_k
// is 0, and the least-squares pass sets those coefficients to zero as the
// dependent powers they stand for.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "state/power_bases.h"

namespace tarsil {

// Whether covariable j of trait t is carried through a basis: a polynomial
// of order 2 or more that is not an SNP covariable of an SNP analysis
// (whose values the SNP pass sets to powers of allele counts), with the
// units of the analysis not held at 1 (a test seam).
bool power_basis_wanted(std::int32_t j, std::int32_t t);

// The basis of covariable j of trait t; nullptr where it has none.
const PowerBasis* power_basis_of(std::int32_t j, std::int32_t t);

// The bases of a run, from the standardised values of the covariables'
// records (one pass over the data): the builder clears power_bases, takes
// every value with add(), and finish() forms the polynomials. The values
// are gathered by the range of each covariable's standardised values in
// 65536 classes (each value alone in its class unless the covariable has
// more distinct values than that), so the pass holds no record.
class PowerBasisBuilder {
 public:
  PowerBasisBuilder();
  bool empty() const { return wanted_.empty(); }
  bool wants(std::int32_t j, std::int32_t t) const;
  void add(std::int32_t j, std::int32_t t, double z);
  void finish();

  struct Classes {
    std::int32_t j = 0, t = 0;
    double low = 0.0, high = 0.0;
    std::vector<double> count, sum;
  };

 private:
  std::vector<Classes> wanted_;
};

// The basis of orders p0 .. n from points z with their weights (counts):
// the recurrence of the polynomials orthonormal over them and their
// coefficients in the powers.
PowerBasis orthonormal_polynomials(std::int32_t p0, std::int32_t n, std::span<const double> z,
                                   std::span<const double> weight);

// The values q_p0 .. q_n of the basis at z, in out (n - p0 + 1 values).
void basis_values(const PowerBasis& b, double z, std::span<double> out);

// The coefficients of the powers z^p0 .. z^n from those of the basis:
// gamma_p = sum_k a(k, p) beta_k (n - p0 + 1 values each).
std::vector<double> powers_of_basis(const PowerBasis& b, std::span<const double> beta);

// The covariance matrix of those coefficients, A' V A, from that of the
// basis' coefficients V (order n - p0 + 1, by columns).
std::vector<double> power_covariances(const PowerBasis& b, std::span<const double> v);

// The coefficient of z^k in q_k of covariable j of trait t (1 without a
// basis and for an order the records do not hold).
double basis_lead(std::int32_t j, std::int32_t t, std::int32_t k);

}  // namespace tarsil
