// Iterative summation: what the steps of the run (itsumcov.cpp,
// itsum_start.cpp) share: the working matrices of the run and the start
// matrix of each covariance matrix.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/array.h"
#include "modes/itsum/itsumcov.h"

namespace tarsil::itsumcov_internal {

// The working state of the run (nq x nq matrices, leading dimension nq).
struct Work {
  std::int32_t nq = 0, krand = 0, nqnew = 0;
  double zero = 0, eigthr = 0;
  base::Mat<double> vk, vk1, rr0, rr1, hh, vv;
  base::Mat<std::int32_t> mm, mm_model;
  base::Mat<bool> mm0;
  base::Vec<double> eig, vmin, vmax;
  // The smallest and largest correlation of each pair of traits over the
  // subsets that estimate it (model numbering).
  base::Mat<double> rmin, rmax;
  base::Vec<std::int32_t> iqnew, jqnew;
  // Per covariance matrix and pair of model traits (upper triangle by rows):
  // the average input value and the pooled value.
  std::vector<std::vector<std::array<double, 2>>> rrsave;
};

// A value in a field of 16 (g16.6).
std::string g16(double x);
// The square of the unit of model trait t.
double unit2(std::int32_t t);

// The matrix the iterates of covariance matrix k start from, from the
// estimates of the subsets (parts), in w.vk1 (covariances) and w.rr1
// (correlations), with the positions of its traits (w.nqnew, w.iqnew,
// w.jqnew); the averages and their ranges on the screen and, when given,
// in the LaTeX file.
void get_startmatrix(Work& w, std::int32_t k, const std::vector<PartMatrix>& parts, std::ostream* tex);

}  // namespace tarsil::itsumcov_internal
