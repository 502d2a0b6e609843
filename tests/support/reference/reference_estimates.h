// What the checks of the estimation's summary and of the random-regression
// files share: the reference at the program's point with its sampling
// covariances, the traits of each row of a matrix, the phenotypic matrix,
// and the delta method for functions of the covariance matrices.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"

namespace tarsil::testing::reference {

// Eigenvalues in descending order and their vectors (columns).
struct Eigen {
  std::vector<double> values;
  Dense vectors;
};
Eigen eigen(const Dense& a);
// The eigenvalues of a symmetric matrix over its largest, descending.
std::vector<double> relative_eigenvalues(const Dense& m);

struct ModelAtPoint {
  explicit ModelAtPoint(Reference& r);
  // With the average information given (of the free components), the
  // sampling covariances from it at the point.
  ModelAtPoint(Reference& r, std::vector<std::vector<double>> information);
  Reference& ref;
  const Description& d;
  std::vector<Dense> point;  // residual classes, then the random effects' matrices
  // The point with each matrix estimated at lower rank at that rank (its
  // rows at zero without variance given the others): the functions of the
  // components are differentiated there.
  std::vector<Dense> at_rank;
  std::size_t nres;
  std::vector<Reference::Component> comps;  // the free components
  std::vector<std::vector<double>> h, ai;   // their sampling covariances, and the average information
  double smallest = 1;                      // the smallest eigenvalue of what was inverted, over its largest
  // The same in the parameters the program maximises in (a log-scale
  // diagonal at the limit for small pivots carries almost no information):
  // the program inverts there, so its rounding grows with that spread.
  double smallest_in_parameters = 1;
  // The matrices estimated at lower rank (model_at_point), by index into
  // point, with their rank: rank() stays the rank they are fitted at.
  std::map<int, int> lower_rank;
  std::map<std::tuple<int, int, int>, int> free_at;

  bool diagonal(int m) const;
  bool held(int m) const;
  int rank(int m) const;
  // The free component (m, r, c) as an index into comps, -1 when held or none.
  int free_index(int m, int r, int c) const;
  double sampling_variance(int m, int r, int c) const;
  // Of each row of matrix m: the effect of a pair it belongs to (0, 1) and its trait.
  std::vector<std::pair<int, int>> rows_of(int m) const;
  // Whether matrix m enters the phenotypic matrix (not that of explicit
  // genetic groups), and the phenotypic covariance matrix of the traits
  // (not random regressions).
  bool in_phenotype(int m) const;
  Dense phenotypic(const std::vector<Dense>& pt) const;
  // The matrix of the point that a letter of the summary names (Z the
  // residual, of a step; A, B, ... the random effects); -1 for T.
  int matrix_of(char letter, int step) const;
  // The relative agreement a number derived from the sampling covariances
  // can be asked for: 1e-6, more where what was inverted (by the
  // reference or, in its parameters, by the program) is ill-conditioned.
  double uncertainty() const;

  // The sampling variance of f(point) by the delta method: central
  // differences in every free component, at the point at its ranks (at
  // the point itself for a function that has no value there, such as a
  // correlation of a variance at zero).
  template <class F>
  double delta_variance(F f) const {
    std::vector<double> g(comps.size(), 0.0);
    std::vector<Dense> pt = std::isfinite(f(at_rank)) ? at_rank : point;
    for (std::size_t c = 0; c < comps.size(); ++c) {
      const auto& k = comps[c];
      Dense& m = pt[static_cast<std::size_t>(k.matrix)];
      double s = std::sqrt(std::abs(m(k.row, k.row) * m(k.col, k.col)));
      if (!(s > 0)) s = 1.0;
      const double step = 1e-4 * s, was = m(k.row, k.col);
      auto set = [&](double v) {
        m(k.row, k.col) = v;
        m(k.col, k.row) = v;
      };
      set(was + step);
      const double up = f(pt);
      set(was - step);
      const double down = f(pt);
      set(was);
      g[c] = (up - down) / (2.0 * step);
    }
    // (A component without sampling variance, such as an element of a
    // matrix at rank 0, is a constant of the point: its difference, which
    // may step out of the valid matrices, does not enter.)
    double v = 0.0;
    for (std::size_t a = 0; a < g.size(); ++a) {
      if (g[a] == 0.0 || h[a][a] == 0.0) continue;
      for (std::size_t b = 0; b < g.size(); ++b)
        if (h[b][b] != 0.0) v += g[a] * h[a][b] * g[b];
    }
    return v;
  }
};

// The reference at the program's point, with the information (and all
// that derives from it) of the model the point stands for: a matrix
// estimated at lower rank (Estimates::zero_rows) at that rank, its rows at
// zero without variance, and the sampling covariances those of the
// parameters at that rank.
ModelAtPoint model_at_point(Reference& ref, const Estimates& e);

// The name of a component as the summary gives it ("COVS A 1 2", a step
// of a random-regression residual after it).
inline std::string matrix_letter_name(char letter, int row, int col, int step) {
  std::string s = std::string("COVS ") + letter + " " + std::to_string(row) + " " + std::to_string(col);
  if (step > 0) s += " " + std::to_string(step);
  return s;
}

// The blocks of the covariance matrices of SumEstimates.out.
// with_se: the sampling errors are those of the point (an estimation that
// converged, and the file gives them).
void compare_matrix_blocks(const ModelAtPoint& x, const Estimates& e, bool with_se, Differences& diffs);

}  // namespace tarsil::testing::reference
