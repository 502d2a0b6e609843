// State block model: the model description read from the parameter file.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct ModelBlock {
  // The word after the analysis keyword (at most 15 characters); "XXX"
  // before the parameter file is read.
  std::string analysis = "XXX";
  std::int32_t anal_type = 0;      // 1 UNI, 2 MUV, 3 RR, 4 MRR, 5 SPE
  std::string bnalysis;            // "UNI", "MUV", "RR1", "MRR", "SPE"
  // The parameter file's comment line (at most 75 characters).
  std::string commentline;
  // The parameter file's RUNOP line (at most 90 characters), left-adjusted,
  // its keyword in capitals.
  std::string runopline;
  std::int32_t subset_type = 0;  // kind of subsets of traits for split analyses
  // Per trait (1..nq), created by the analysis line.
  base::Vec<std::string> trait{"trait"};
  base::Vec<bool> mean{"mean"};            // per trait: the means option is set
  base::Vec<bool> subject_set{"subject_set"};
  // Model terms: (position within the trait, trait).
  base::Mat<std::string> fixed{29, 42, "fixed"};
  base::Mat<std::string> covar{19, 42, "covar"};
  base::Mat<std::string> covcov{19, 42, "covcov"};
  base::Mat<std::string> covzer{19, 42, "covzer"};
  base::Mat<std::string> random{7, 42, "random"};
  base::Mat<std::string> covrand{7, 42, "covrand"};
  base::Mat<std::string> extra{9, 42, "extra"};
  base::Mat<std::string> rricontrol{4, 42, "rricontrol"};
  base::Vec<std::string> rrcontrol{4, "rrcontrol"};
  base::Vec<std::string> subjname{42, "subjname"};
  base::Mat<bool> varset{7, 42, "varset"};
  base::Mat<std::int32_t> iqrun{42, 7, "iqrun"};
  base::Mat<std::int32_t> jqrun{42, 7, "jqrun"};
  // Covariance matrices 0 (residual) .. numbers.mrand.
  base::Vec<std::string> krandom{"krandom"};
  base::Vec<std::int32_t> kkfit{"kkfit"};  // per random effect: order of fit
  base::Vec<std::int32_t> krfit{"krfit"};  // per random effect: principal components fitted
  base::Vec<bool> diagonal{"diagonal"}, diagon1{"diagon1"}, identity{"identity"},
      nostart{"nostart"};
  base::Mat<double> cov{"cov"};  // (element, matrix): upper triangle by rows
  // Residual of random-regression analyses.
  std::string rr_resvar = "HOM";
  std::int32_t rr_resteps = 1;
  std::string me_control;
  base::Mat<std::int32_t> me_range{"me_range"};
};
inline ModelBlock model;

}  // namespace tarsil
