// State block means: counts, means, standard deviations and ranges of the
// traits, covariables and random-regression control variables, found by the
// first scan of the data, and the records skipped per trait.
//
// While the scan runs the _xbar fields hold running means and the _sdev
// fields running sums of squared deviations from them; the scan's final
// step turns the latter into standard deviations (divisor n - 1).
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct MeansBlock {
  // Traits (1..nq).
  base::Vec<std::int32_t> nrec{"nrec"};
  base::Vec<double> tr_xbar{"tr_xbar"}, tr_sdev{"tr_sdev"}, tr_min{"tr_min"}, tr_max{"tr_max"};
  // The standard deviation of each trait within the classes of the fixed
  // effect that leaves the least spread (that of all its records where that
  // is less or no fixed effect has a class of two records), for the units of
  // the estimation (units/data_scale.h).
  base::Vec<double> tr_within{"tr_within"};
  // The same about the trend that the trait's covariables fitted as
  // polynomials take up, where that is less (tr_within where the trait has
  // none): the size of the variance its random terms and residual share,
  // that starting values far below it are brought to, and the trait's unit
  // where it is less than tr_within.
  base::Vec<double> tr_about_trend{"tr_about_trend"};
  // Records that the data-file reader skipped in the first scan.
  base::Vec<std::int32_t> nrecskip{"nrecskip"};
  // Covariables (covariable within the trait, trait).
  base::Mat<std::int32_t> cv_nrec{"cv_nrec"};
  base::Mat<double> cv_xbar{"cv_xbar"}, cv_sdev{"cv_sdev"}, cv_min{"cv_min"}, cv_max{"cv_max"};
  // Control variables of random regression (number within the trait,
  // trait); only in random-regression analyses.
  base::Mat<std::int32_t> mm_nrec{"mm_nrec"};
  base::Mat<double> mm_xbar{"mm_xbar"}, mm_sdev{"mm_sdev"}, mm_min{"mm_min"}, mm_max{"mm_max"};
  // Every unit held at 1 (the records analysed as given): set by the tests
  // that run the set-up in-process and compare the numbers of the analysis
  // itself with a dense model in the units of the records.
  bool units_at_one = false;
};

inline MeansBlock means;

}  // namespace tarsil
