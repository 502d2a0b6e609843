// Problem dimensions, their maxima and run-wide tolerances.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct NumbersBlock {
  // The largest 4-byte integer: the bound for counts and sizes held in
  // 4-byte integers, and a large sentinel value. Set at start-up.
  std::int32_t ibig = 0;

  // Run-wide tolerances (built-in values; run options change them).
  double zero = 1e-8;          // operational zero
  // Limits of their own, where one "small" value served once (each judged
  // in standard units): the eigenvalue a covariance matrix is repaired to
  // (the residual matrix of "Original" parameters, the damage control of a
  // trial point, the truncation of sampled matrices; the default limit of
  // the pooling, plpool.part_small);
  double eigen_floor = 1e-4;
  // the margin that keeps canonical eigenvalues within [margin, 1 - margin],
  // and the smallest distance of a BETAORDS eigenvalue from the ends of its
  // range (at the lower end, for penalties with a barrier at 0, the smaller
  // caneig_lower_margin, covariances/covparams.h);
  double caneig_margin = 1e-4;
  // the pivot to which PX-EM raises a smaller one of the factor of a matrix
  // it forms;
  double pxem_pivot = 1e-4;
  // the difference in log L by which AvInfoCovs and AvInfoParms may differ
  // from BestPoint. The run option --zero sets eigen_floor and pxem_pivot
  // with the operational zero; the margin and the match keep their values.
  double loglike_match = 1e-4;
  double psmall = 1e-3;        // smallest pivot accepted
  double xlsmall = 0;          // 0.5 ln(psmall), set with the run-option defaults
  bool psmall_given = false;   // psmall set by the run options (--pivot): the run keeps it
  double psmall_lowered_from = 0;  // the limit the run lowered psmall from (0: not lowered)
  double eigzer = 1e-6;        // operational zero for eigenvalues
  // The unit of each trait (1..nq): the standard deviation of its records
  // within the classes of its fixed effects, which the analysis divides
  // its records by (units/data_scale.h); set once.
  base::Vec<double> trait_scale{"trait_scale"};
  // The unit of each covariable (covariable within the trait, trait): the
  // standard deviation of its values for powers of their deviation from the
  // mean, which the analysis divides that deviation by; 1 for the other
  // kinds (units/data_scale.h); set once, with trait_scale.
  base::Mat<double> covariable_scale{"covariable_scale"};
  double fudge_factor = 1e-8;  // constant added to the diagonals of the equations on request
  std::int32_t isweet = 0;     // variant of the alternative set-up of the iterative solvers
  // Capacity of the equation store chosen by the user; -1: asked for at the
  // terminal when the store is set up.
  std::int32_t newczhz = 0;

  // Dimensions.
  std::int32_t krand = 0;  // number of random effects
  std::int32_t nq = 0;     // number of traits
  std::int32_t mfit = 0;   // largest order of any covariance matrix
  std::int32_t mobs = 0;   // largest number of records of one subject
  std::int32_t mobx = 0;   // the same, capped at 399 by the first data scan
  std::int32_t nsubject = 0;  // subjects in the data (runs of records of one individual)
  base::Vec<std::int32_t> mxobs{"mxobs"};  // per trait: largest number of records of one subject
  std::int32_t mreg = 0;  // covariable regression coefficients of a trait, at most
  std::int32_t meff = 0;     // equation slots of one record, at most (largest neff)
  std::int32_t maxnr = 0;    // equations of one subject, at most
  std::int32_t maxnrgg = 0;  // the same with the genetic-group equations
  // The model's counts, set by the parameter-file reader.
  std::int32_t mrand = 0;  // room for random-effect covariance matrices
  std::int32_t mmeta = 0;  // distinct random-regression control variables
  std::int32_t mcov = 0;   // covariables of the model as a whole
  std::int32_t nq_repeats = 0;
  std::int32_t nq_single = 0;
  // Largest per-trait counts of model terms, set by model mapping.
  std::int32_t mfix = 0;  // fixed effects
  std::int32_t mext = 0;  // extra effects
  std::int32_t lim1 = 0;    // covariable equations (equations 1..lim1), set by equation numbering
  std::int32_t nrankx = 0;  // rank of the fixed part of the model (least-squares pass)
  // Per trait (1..nq), created by the analysis line.
  base::Vec<std::int32_t> nrand{"nrand"}, nfix{"nfix"}, ncov{"ncov"}, next{"next"},
      neff{"neff"}, nfr{"nfr"}, n2fr{"n2fr"}, nsemip{"nsemip"}, nmeta{"nmeta"};
  base::Vec<std::int32_t> nfxx{"nfxx"};  // fixed effects with the overall mean (model mapping)
  // Animals in the identity list of the pedigree.
  std::int32_t nanim = 0;
  // Rows of the system being ordered and factorised: the full-rank rows,
  // and after the ordering one more for the right-hand side.
  std::int32_t nsrow = 0;
};

inline NumbersBlock numbers;

}  // namespace tarsil
