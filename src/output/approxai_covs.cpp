// Approximate sampling covariances of the covariance components: the
// inverse of the average-information matrix on the scale of the
// components (from the matrix the estimation leaves, or read from
// AvInfoCovs with --readai), extended to the phenotypic covariances as
// linear functions of the components, and the position of every element of
// every covariance matrix among them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/format.h"
#include "base/freereader.h"
#include "base/stops.h"
#include "base/text.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "output/covmat_report.h"
#include "output/write_estimates.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"
#include "state/usrdefcovs.h"

namespace tarsil {

namespace approxai {

// Positions of the elements of matrices 0..krand in the covariance vector
// (the layout of model.cov and estimates.covvec), and of the phenotypic
// covariances behind the components.
void number_elements() {
  const std::int32_t mfit = std::max(numbers.mfit, 1);
  const std::int32_t krand = numbers.krand;
  derivs.cov2vec.allocate({1, 1, 0}, {mfit, mfit, krand + 1});
  derivs.cov2vec.fill(0);
  std::int32_t pos = 0;
  // The order of the components' names and of the information matrix: the
  // residual, the PEQ effect, then the other random effects.
  std::vector<std::int32_t> order{0};
  if (residualvars.peq_model && residualvars.krndpeq >= 1 && residualvars.krndpeq <= krand)
    order.push_back(residualvars.krndpeq);
  for (std::int32_t k = 1; k <= krand; ++k)
    if (order.size() < 2 || k != order[1]) order.push_back(k);
  for (std::int32_t k : order) {
    const std::int32_t n = model.kkfit(k);
    if (model.diagon1.allocated() && model.diagon1(k)) {
      ++pos;
      for (std::int32_t i = 1; i <= n; ++i) derivs.cov2vec(i, i, k) = pos;
      continue;
    }
    const std::int32_t steps = k == 0 ? std::max(model.rr_resteps, 1) : 1;
    for (std::int32_t s = 1; s <= steps; ++s)
      for (std::int32_t i = 1; i <= n; ++i)
        for (std::int32_t j = i; j <= n; ++j) {
          if (model.diagonal(k) && j != i) continue;
          // The PEQ matrix holds components only where a trait has
          // repeated records, as the count of the components says.
          if (k == residualvars.krndpeq && !(numbers.mxobs(i) > 1 || numbers.mxobs(j) > 1)) continue;
          ++pos;
          if (s > 1) continue;  // classes of a residual step function: not a matrix of its own here
          derivs.cov2vec(i, j, k) = derivs.cov2vec(j, i, k) = pos;
        }
  }
  if (model.anal_type <= 2) {
    for (std::int32_t t = 1; t <= numbers.nq; ++t)
      for (std::int32_t u = t; u <= numbers.nq; ++u)
        derivs.cov2vec(t, u, krand + 1) = derivs.cov2vec(u, t, krand + 1) = estimates.nsigs + ihmssf(t, u, mfit);
  }
}

// The average-information matrix of the components (order nsigs) into ai;
// false when it is not at hand on the scale of the components.
bool information_matrix(base::Mat<double>& ai) {
  const std::int32_t n = estimates.nsigs;
  ai.fill(0.0);
  if (options.readaipars) {
    const std::string name = "AvInfoCovs";
    if (!std::filesystem::exists(name)) {
      std::cout << " Approximation of sampling covariances failed\n -> cannot find \"" << name << "\"\n";
      return false;
    }
    base::FreeReader in(name);
    if (!in.next_record()) return false;  // the first line holds log L
    while (in.next_record()) {
      if (in.item_count() < 3) continue;
      const std::int32_t i = in.item_int32(1), j = in.item_int32(2);
      if (i < 1 || j < 1 || i > n || j > n) {
        std::cout << " Approximation of sampling covariances failed\n -> element " << i << " " << j
                  << " of \"" << name << "\" outside 1.." << n << "\n";
        return false;
      }
      ai(i, j) = ai(j, i) = in.item_real(3);
    }
    return true;
  }
  // The information matrix of the estimation is on the scale of the
  // parameters: usable here only where the parameters are the components.
  if (options.principal || estimates.nparm != n || !derivs.devl2.allocated()) return false;
  for (std::int32_t i = 1; i <= n; ++i)
    if (estimates.parlogs.allocated() && estimates.parlogs(i)) return false;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) ai(i, j) = ai(j, i) = -derivs.devl2(ihmssf(i, j, n));
  return true;
}

}  // namespace approxai

void approxai_covs() {
  const std::int32_t nsigs = estimates.nsigs;
  const std::int32_t nsigz = std::max(estimates.nsigz, nsigs);
  options.serrors = false;
  derivs.hess2.allocate(std::max(nsigz, 1), std::max(nsigz, 1));
  derivs.hess2.fill(0.0);
  if (nsigs < 1) return;
  base::Mat<double> ai(nsigs, nsigs, "ai");
  if (!approxai::information_matrix(ai)) return;
  // Components held at their values (fixed in the parameter file, or
  // residual covariances held at zero) have no row in the information
  // matrix: the inverse is that of the block of the others, and the held
  // components have sampling covariances of zero.
  std::vector<std::int32_t> free;
  for (std::int32_t i = 1; i <= nsigs; ++i) {
    bool zero_row = true;
    for (std::int32_t j = 1; j <= nsigs && zero_row; ++j) zero_row = ai(i, j) == 0.0;
    const bool held = fixparameters.fixcovparm.allocated() && estimates.nparm == nsigs &&
                      i <= fixparameters.fixcovparm.ubound() && fixparameters.fixcovparm(i);
    if (!zero_row && !held) free.push_back(i);
  }
  int n = static_cast<int>(free.size()), info = 0;
  if (n < 1) return;
  base::Mat<double> block(n, n, "ai free");
  for (int b = 1; b <= n; ++b)
    for (int a = 1; a <= n; ++a) block(a, b) = ai(free[static_cast<std::size_t>(a - 1)], free[static_cast<std::size_t>(b - 1)]);
  dpotrf_("U", &n, block.data(), &n, &info, 1);
  if (info == 0) dpotri_("U", &n, block.data(), &n, &info, 1);
  if (info != 0) {
    std::cout << " Approximation of sampling covariances failed\n -> average information matrix not positive definite\n";
    return;
  }
  for (int b = 1; b <= n; ++b)
    for (int a = 1; a <= b; ++a) {
      const std::int32_t i = free[static_cast<std::size_t>(a - 1)], j = free[static_cast<std::size_t>(b - 1)];
      derivs.hess2(i, j) = derivs.hess2(j, i) = block(a, b);
    }
  approxai::number_elements();

  // The phenotypic covariances as linear functions of the components: the
  // column of component c is the phenotypic matrix of the model in which
  // that component alone is 1.
  // The user's linear functions follow as rows of their own: the sum of
  // the rows (or unit vectors) of the positions they name.
  if (nsigz > nsigs) {
    const std::int32_t mfit = std::max(numbers.mfit, 1);
    const std::int32_t nderiv = nsigz - nsigs;
    base::Mat<double> lmat(nderiv, nsigs, "linfun");
    lmat.fill(0.0);
    if (model.anal_type <= 2) {
    const base::Vec<double> keep = estimates.covvec;
    CovArray sig("sig_unit");
    alloc_sig(sig);
    base::Mat<double> sigp(mfit, mfit, "sigp_unit");
    for (std::int32_t c = 1; c <= nsigs; ++c) {
      sig.fill(0.0);
      for (std::int32_t k = 0; k <= numbers.krand; ++k)
        for (std::int32_t j = 1; j <= mfit; ++j)
          for (std::int32_t i = 1; i <= mfit; ++i)
            if (derivs.cov2vec(i, j, k) == c) sig(i, j, k) = 1.0;
      bool phenvar = false;
      calc_phenvars(sig, phenvar, sigp);
      for (std::int32_t t = 1; t <= mfit; ++t)
        for (std::int32_t u = t; u <= mfit; ++u) {
          const std::int32_t r = ihmssf(t, u, mfit);
          if (r <= nderiv) lmat(r, c) = sigp(t, u);
        }
    }
    estimates.covvec = keep;
    }
    const std::int32_t first = nsigz - usrdefcovs.naddsigs;
    for (std::int32_t f = 1; f <= usrdefcovs.naddsigs; ++f) {
      const std::int32_t row = first + f - nsigs;
      for (std::int32_t k = 1; k <= usrdefcovs.icovadd(0, f); ++k) {
        const std::int32_t p = usrdefcovs.icovadd(k, f);
        if (p < 1 || p > nsigz)
          throw ProgrammedStop("Linear function \"" + std::string(base::trim_right(usrdefcovs.addcovname(f))) +
                               "\" names position " + std::to_string(p) + ", outside 1 to " +
                               std::to_string(nsigz));
        const double a = usrdefcovs.fcovadd(k, f);
        if (p <= nsigs)
          lmat(row, p) += a;
        else
          for (std::int32_t c = 1; c <= nsigs; ++c) lmat(row, c) += a * lmat(p - nsigs, c);
      }
    }
    // Rows and columns of the derived elements: L H and L H L'.
    for (std::int32_t r = 1; r <= nderiv; ++r)
      for (std::int32_t c = 1; c <= nsigs; ++c) {
        double s = 0.0;
        for (std::int32_t k = 1; k <= nsigs; ++k) s += lmat(r, k) * derivs.hess2(k, c);
        derivs.hess2(nsigs + r, c) = derivs.hess2(c, nsigs + r) = s;
      }
    for (std::int32_t r = 1; r <= nderiv; ++r)
      for (std::int32_t q = 1; q <= nderiv; ++q) {
        double s = 0.0;
        for (std::int32_t k = 1; k <= nsigs; ++k) s += derivs.hess2(nsigs + r, k) * lmat(q, k);
        derivs.hess2(nsigs + r, nsigs + q) = s;
      }
  }
  options.serrors = true;
}

}  // namespace tarsil
