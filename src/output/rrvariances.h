// Variances, ratios and correlations of random-regression effects along
// the control variable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>

#include "base/array.h"
#include "base/arraynd.h"
#include "output/covmat_report.h"

namespace tarsil {

// From the full covariance matrices in the units of the traits (user.sig,
// mfit x mfit x 0..krand, and the residual matrices of the steps) and the
// basis functions: the variances of the random-regression effects, the
// residual variances of the measurement-error classes, phenotypic
// variances, ratios and correlations per trait and value of the control
// variable, with sampling errors when options.serrors holds; written to
// RanRegVariances.dat, RanRegVarRatios.dat, RanRegCorrels.dat and
// RanRegCorrAll.dat (with options.rrcor_all).
void rrvariances(const UserCovariances& user);

// Approximate sampling covariance of the covariance function of effect
// irand (0: the residual, then at one level only) of trait iq between
// levels ilev1 and ilev2 with that of effect jrand of trait jq between
// jlev1 and jlev2, from derivs.hess2 and derivs.cov2vec. A residual
// function must be the first of its pair.
double approx_rrscovar(std::int32_t irand, std::int32_t jrand, std::int32_t ilev1, std::int32_t ilev2,
                       std::int32_t jlev1, std::int32_t jlev2, std::int32_t iq, std::int32_t jq);

// phi(a)' C phi(b) over the block (ro + 1.., co + 1..) of slab k of sig,
// basis set `set`, rows x cols coefficients.
double rrcovar(std::int32_t a, std::int32_t b, std::int32_t k, std::int32_t set, std::int32_t rows, std::int32_t cols,
               std::int32_t ro, std::int32_t co, const base::ArrayND<double, 3>& sig);

// The file of covariances and correlations between all levels of the
// control variable (RanRegCorrAll.dat): one block per call of rrqq, for the
// residual (irand 0), the random effects 1..krand in order and, with one
// control variable, last the phenotype (irand < 0), the sum of the earlier
// blocks, which are kept in an anonymous scratch file until then.
class RrAllLevels {
 public:
  explicit RrAllLevels(std::ostream& out);
  RrAllLevels(const RrAllLevels&) = delete;
  RrAllLevels& operator=(const RrAllLevels&) = delete;
  ~RrAllLevels();
  // The residual's block takes the matrices of the steps (residual_steps,
  // as residualvars.eevec lays them out).
  void rrqq(std::int32_t irand, const base::ArrayND<double, 3>& sig, const base::Mat<double>& residual_steps);

 private:
  std::ostream& out_;
  std::FILE* scratch_ = nullptr;
  std::int32_t records_ = 0;  // records in the scratch file
};

}  // namespace tarsil
