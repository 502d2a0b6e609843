// Iterative summation of part covariance matrices: the kernels of the
// run, open to the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "base/array.h"

namespace tarsil {

// One estimate of a covariance matrix from one subset analysis: its traits
// (model numbering, traits[1..nk]), its matrix as the upper triangle by
// rows (tri[1..nk(nk+1)/2]) and the weight of the file it came from.
struct PartMatrix {
  std::int32_t nk = 0;
  std::vector<std::int32_t> traits;  // element 0 unused
  std::vector<double> tri;           // element 0 unused
  double weight = 1.0;
};

// Makes the leading n x n block of rr (leading dimension ndim; lower
// triangle read) safe as a covariance matrix: when an eigenvalue lies below
// 100 x numbers.zero, the diagonal is raised so that the smallest becomes
// eigmin; with corr the result is then scaled to unit diagonal. nneg: the
// number of eigenvalues below that threshold, of the matrix as passed.
void tweak_matrix(base::Mat<double>& rr, double eigmin, std::int32_t n, std::int32_t ndim, std::int32_t& nneg,
                  bool corr);

// Generalised inverse, in place, of the symmetric n x n matrix vv (lower
// triangle read, both triangles written): diagonal pivoting with tolerance
// 1e-10; rows not pivoted become zero.
void itsum_gen_inv(base::Mat<double>& vv, std::int32_t n);

// What the repair of the iterates (tweak_matrix) did to the pooled matrix:
// the number of iterates it raised the diagonal in, whether it did at the
// last iterate, and for the last iterate it did, which one, the smallest
// eigenvalue of the mean matrix and the amount added to every variance.
struct RepairNote {
  std::int32_t iterates = 0;
  bool last = false;
  double smallest = 0, shift = 0;  // of the last iterate repaired
  std::int32_t at = 0;             // that iterate
};

// Pools the part matrices into the matrix of order nqnew held in the
// leading block of vk1 (the start matrix on entry): iterates until the mean
// squared change of the upper triangle falls below conv, at most maxit
// times. jqnew(i): position of model trait i (0: none); mm0(p, q): element
// held at zero. The weights sum must be positive. Returns true when the
// iterates converged; iterations receives the number of iterates made
// (maxit + 1 when they did not converge); repair, when given, what the
// repair of the iterates did.
bool iter_sumpart(std::int32_t nqnew, std::int32_t nq, const std::vector<PartMatrix>& parts, std::int32_t maxit,
                  const base::Vec<std::int32_t>& jqnew, double conv, base::Mat<double>& vk1,
                  const base::Mat<bool>& mm0, std::int32_t& iterations, RepairNote* repair = nullptr);

// The text with the characters that LaTeX treats specially escaped.
std::string latex_text(std::string_view text);

}  // namespace tarsil
