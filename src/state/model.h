// State block model: the model description read from the parameter file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/array.h"

namespace tarsil {

struct ModelBlock {
  std::string analysis = "XXX";    // analysis text as typed (15 characters)
  std::int32_t anal_type = 0;      // 1 UNI, 2 MUV, 3 RR, 4 MRR, 5 SPE
  std::string bnalysis;            // "UNI", "MUV", "RR1", "MRR", "SPE"
  std::string commentline;         // 75 characters
  // Per trait (1..nq), created by the analysis line.
  base::Vec<std::string> trait{"trait"};
  base::Vec<bool> mean{"mean"};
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
  base::Vec<std::int32_t> kkfit{"kkfit"}, krfit{"krfit"};
  base::Vec<bool> diagonal{"diagonal"}, diagon1{"diagon1"}, identity{"identity"},
      nostart{"nostart"};
  base::Mat<double> cov{"cov"};  // (element, matrix): upper triangle by rows
  // The values of cov as the parameter file gave them, in the units of the
  // traits, kept when the analysis takes cov to standard units: a matrix
  // held at its values is written as given.
  base::Mat<double> cov_given{"cov_given"};
  // Where the parameter file gave the starting values of each matrix, for
  // messages about them, e.g. VAR animal on line 21 of "gryphon.par"
  // (empty when they were not read from a file).
  base::Vec<std::string> cov_place{"cov_place"};
  // Where each name of the model was first given, for messages about it:
  // "FIX sex on line 16 of "gryphon.par"" (by the name without trailing blanks).
  // The MEAN line of trait q stands under mean_place_key(q) (a key no name
  // can take): "MEAN on line 14 of "gryphon.par"".
  std::map<std::string, std::string> given_at;
  // Residual of random-regression analyses.
  std::string rr_resvar = "HOM";
  std::int32_t rr_resteps = 1;
  // The residual of several traits given diagonal (DIA): the variances of
  // each class read, its covariances 0 and held at zero (fixresvars).
  bool rr_resdiag = false;
  std::string me_control;
  base::Mat<std::int32_t> me_range{"me_range"};
  // Set by the run options.
  std::string runopline;         // the parameter file's run-option line
  std::int32_t subset_type = 0;  // kind of subsets of traits for split analyses
  // Set by model mapping: covariables (covariable 1..mcov, trait).
  base::Mat<std::int32_t> nreg{"nreg"};          // highest order of the regression
  base::Mat<std::int32_t> nreg0{"nreg0"};        // lowest order: 1, or 0
  base::Mat<std::int32_t> covdegree{"covdegree"};  // degree of a B-spline basis
  // Random-effect terms (effect 1..mrand, trait).
  base::Mat<std::int32_t> kfitrnd{"kfitrnd"};      // order of fit of a random-regression term
  base::Mat<std::int32_t> irtype{"irtype"};        // basis code: POL 0, LEG 1, BSP 2, EIG 4, ONE 8, USR 9, IDE -1
  base::Mat<std::int32_t> spldegree{"spldegree"};  // spline degree (BSP) or EIG digit
  base::Vec<std::int32_t> ngeneff{"ngeneff"};      // per trait: effects with "NRM" or "SEX"
  base::Mat<std::int32_t> irmeta{"irmeta"};        // (0..mrand, trait): control variable; row 0: ME variances
  base::Mat<std::int32_t> jrmeta{"jrmeta"};        // (control variable, trait): the effect using it
  // Per covariance matrix of random regression.
  base::Vec<std::int32_t> kkmeta{"kkmeta"};        // (0..krand): control variable; 0: ME variances
  base::Vec<std::int32_t> rrtype{"rrtype"};        // (1..krand): basis code
  base::Vec<std::int32_t> rrdegree{"rrdegree"};    // (1..krand): degree option
  base::Vec<std::int32_t> mrrfit{"mrrfit"};        // (control variable): largest order of fit
  // (level of the measurement-error control variable): its class of
  // measurement-error variance; set at the end of the first data scan.
  base::Vec<std::int32_t> me_runno{"me_runno"};
  base::Mat<std::int32_t> ksfit{"ksfit"};          // (matrix, trait): order of fit; 0 not fitted
  base::Mat<std::int32_t> kzfit{"kzfit"};          // (effect, trait): order of fit within a pair
  // Numbering of random effects against the covariance matrices.
  base::Mat<std::int32_t> kranno{"kranno"};        // (matrix, trait): position of its effect; -j covariable j
  base::Mat<std::int32_t> nranno{"nranno"};        // (position, trait): matrix of the effect
  base::Vec<std::int32_t> nnq{"nnq"};              // (matrix): traits of its (first) effect
  base::Mat<std::int32_t> kqrun{"kqrun"};          // (1..2 nq, 0..krand+2): traits of each matrix
  base::Vec<std::string> kovrnd{"kovrnd"};         // (matrix): covariance option
  base::Vec<std::int32_t> ksigam{"ksigam"};        // (1..krand+2): -1 for a correlated pair
  base::Mat<std::int32_t> mark_sigam{"mark_sigam"};  // (position, trait): 1 first, 2 second, -1
  base::Vec<std::int32_t> semiprnd{"semiprnd"};    // (matrix): -1 for a penalised-spline covariable
  base::Vec<std::int32_t> semipno{"semipno"};      // (matrix): set by the B-spline set-up
  // Second effects of correlated pairs (only with options.sigam).
  base::Mat<std::int32_t> kranno2{"kranno2"};
  base::Mat<std::int32_t> nranno2{"nranno2"};
  base::Vec<std::int32_t> nnq2{"nnq2"};
  base::Mat<std::int32_t> add_sigam{"add_sigam"};
  // Checksum of the model as mapped onto the data (model_key); 0 before
  // the mapping, and in runs without one (pooling).
  std::uint64_t model_key = 0;
};
inline ModelBlock model;

inline std::string mean_place_key(std::int32_t q) { return " MEAN " + std::to_string(q); }

}  // namespace tarsil
