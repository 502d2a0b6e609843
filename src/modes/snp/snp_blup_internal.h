// The pieces of the SNP-BLUP run (modes/snp/snp_blup.h) that its files
// share: the records as the equations take them, and the equations of the
// records.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tarsil::snpblup {

// The equations of the run: neq in all (numbers.nsrow), the markers' given
// by their equation numbers and the variance of each (standard units), the
// rest of the model (fixed effects, other random effects) before them.
struct Markers {
  std::int32_t neq = 0;
  std::vector<std::int32_t> equation;  // of each marker coefficient of each level
  std::vector<double> variance;        // of each, as equation
  // The first marker equation when the markers are the last equations in
  // their order (equation[t] = first + t), else 0.
  std::int32_t first_last = 0;
};

// Every record of the data as the equations take it, whitened by the
// residual: for a subject of records with residual inverse R^-1 = L L' and
// design A (records by equations, the records y), its columns L'[y A],
// which give A'R^-1A and A'R^-1y as the sums of their products. Each record
// goes into the column next(), of 1 + neq reals, zero on entry: element 0
// its record, element e its equation e (1..neq). A residual matrix that is
// not positive definite, or values that are not numbers, stop the run as
// the dense equations' build does.
void each_record(std::int32_t neq, const std::function<double*()>& next);

// The equations of the records (records road): nrec records, their
// columns in u (1 + neq rows each, leading dimension 1 + neq), the markers
// the last equations from m.first_last, the other equations' covariance
// inverse blocks already in densemme.zhzfull (order neq - markers, full
// storage). Leaves the solutions of every equation in solutions.solns
// (1..neq), the diagonal of the inverse of the coefficient matrix in
// solutions.solerrs, the inverse of the other equations' block in
// densemme.zhzfull; returns the prediction error covariances of the
// markers row by row: row(k) points at elements (k, k..) of their block
// of the inverse (standard units, markers numbered from 1 in their
// order), valid until the next call; rows asked for in order.
class RecordEquations {
 public:
  RecordEquations(const Markers& m, std::int64_t nrec, std::vector<double>& u);
  ~RecordEquations();
  RecordEquations(const RecordEquations&) = delete;
  RecordEquations& operator=(const RecordEquations&) = delete;
  // Solves; false (nothing solved) when the equations of the other effects
  // are not positive definite, with its LAPACK code in info.
  bool solve(int& info);
  const double* row(std::int32_t k);

 private:
  struct Work;
  Work* w_;
};

}  // namespace tarsil::snpblup
