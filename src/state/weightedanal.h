// State block weightedanal: weighted analyses.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct WeightedanalBlock {
  std::string weigh_type = "XXXXXX";  // kind of weighting (6 characters); "XXXXXX" = none chosen
  base::Vec<double> weight{"weight"}, weight2{"weight2"};  // per record of the subject
  bool useweights = false;            // records carry weights
  bool prescale = false;              // weights are applied to the records before the analysis
  bool scale2 = false;                // the per-record weighting applies its second scaling
  double detwts = 0;                  // sum of the log factors of the weights over one build
  // Names (20 characters) from the SPECIAL WEIGHT line.
  std::string weightname;   // data column of the weights (sire's inbreeding coefficient in "sirdam")
  std::string weightname2;  // "sirdam": data column of the dam's inbreeding coefficient
  std::string macevar;      // "macewt": covariance matrix whose variance scales the weights
  std::string sirevar, damvar;  // "sirdam": random effects of the sire and dam variances
  // Set by model mapping.
  base::Vec<std::int32_t> wt_dcolno{"wt_dcolno"};    // per trait: column of the weights
  base::Vec<std::int32_t> wt_dcolno2{"wt_dcolno2"};  // per trait: column of the dam's coefficient
  std::int32_t imace = -1;      // covariance matrix of the MACE weights (0 = residual)
  std::int32_t iwtsir = -1, iwtdam = -1;       // matrices of the sire and dam variances
  std::int32_t iisir_add = 0, iidam_add = 0;   // offsets of their diagonal elements
  // Per trait, from the first scan of the data: mean, standard deviation,
  // smallest and largest weight of the accepted trait values.
  base::Vec<double> wt_xbar{"wt_xbar"}, wt_var{"wt_var"}, wt_min{"wt_min"}, wt_max{"wt_max"};
  // "macewt", "sirdam": the covariance matrices (layout of model.cov) of the
  // point whose residual inverses were formed last; the weights take their
  // variances from it, so that log L is a function of its point alone.
  base::Mat<double> point_cov{"point_cov"};
  base::Vec<double> point_x{"point_x"};  // the parameter vector of that point
};

inline WeightedanalBlock weightedanal;

}  // namespace tarsil
