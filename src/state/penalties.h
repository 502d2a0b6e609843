// Penalised estimation: penalty choice and form, tuning factors, targets.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"
#include "base/arraynd.h"

namespace tarsil {

struct PenaltiesBlock {
  bool modifyrg = false;     // the genetic correlation matrix may be modified at the start
  bool force_check = false;  // a derivative-free search step is enforced
  bool singlepen = false;    // only a single tuning factor is used
  bool no_canon = false;     // the penalty is not applied to canonical eigenvalues
  double ptune = 0;          // tuning factor
  // The tuning factor whose bounds of the canonical eigenvalues an
  // evaluation without the penalty keeps (the unpenalised log L of a
  // factor's estimates, caneig_lower_margin); 0 otherwise.
  double bounds_of_factor = 0;
  std::string penchoice;     // kind of penalty (6 characters), e.g. "CANEIG", "PACPAC"
  // Defaults the parameter-file reader sets before the file is read.
  bool no_unpen = true, read_pentarget = true, kulleib = false;
  bool limitlogl = false, lrange_set = false, splitpen = false;
  double penliklim = 1000.0;

  // Read from the PENALTY lines of the SPECIAL block.
  std::string pen_form;   // scale of the penalty on canonical eigenvalues (8 characters)
  std::string can_form;   // parameterisation of the canonical eigenvalues (8 characters)
  // The parameterisation the PENALTY line gave (can_form at the first
  // canonical decomposition; empty before it), and whether the estimation
  // of the tuning factor in hand holds the eigenvalues as themselves in
  // its place (CANEIG LOG on the logarithms that met their margin:
  // estimation/get_estimates.cpp), which each conversion then takes.
  std::string can_form_given;
  bool eigenvalues_as_themselves = false;
  bool bothlogs = false;  // the LOG scale applies to both eigenvalue terms (LOGB)
  double lambda_low = 0, lambda_upp = 0;  // range of order statistics of canonical eigenvalues (EIGRA)
  double ceig_min = 0, ceig_max = 0;      // bounds of the canonical eigenvalues
  std::string split_type;                 // type of split of the traits: "A", "B" or "C" (SPLIT)
  std::int32_t npen1 = 0, npen2 = 0;      // traits in the first and second group of the split
  std::int32_t nmatpen = 0;               // number of covariance matrices penalised
  // (matrix 0..): position in the list of penalised matrices, 0 when not penalised.
  base::Vec<std::int32_t> iirndpen{"iirndpen"};
  // (position 1..): the covariance matrix penalised there, -1 when unused.
  base::Vec<std::int32_t> jjrndpen{"jjrndpen"};
  std::int32_t npenal = 0;                // number of tuning factors
  // Tuning factors in 1..npenal, ascending; element 0 holds -111.
  base::Vec<double> ptvec{"ptvec"};
  // (1..mfit): canonical eigenvalues of the current pair of matrices.
  base::Vec<double> caneig{"caneig"};
  // (mfit, mfit): column i the canonical vector w of caneig(i), w' (G + E) w
  // = 1 and w' G w = caneig(i), of the matrices held by their factors (the
  // penalty on canonical eigenvalues in the factor form; not otherwise).
  base::Mat<double> canvec{"canvec"};
  // (mfit, mfit, parameter 1..nparm): the derivative of a covariance matrix
  // (ddsig) and its inverse times that derivative (td00), for the penalty.
  base::ArrayND<double, 3> td00{"td00"}, ddsig{"ddsig"};

  // ---- Values and working arrays of the penalised likelihood
  std::int32_t ipenlty = 0;  // set by the defaults; not read
  double xlik00 = 0;         // maximum log L of the unpenalised analysis (tuning factor 0)
  double xlikup0 = 0;        // reference unpenalised log L of the LIMIT test
  // (mfit, mfit): the target of the penalty (a correlation matrix for "CORREL").
  base::Mat<double> pentarget{"pentarget"};
  double penpen = 0;    // penalty as the penalty function returned it, last evaluation
  double penscale = 0;  // scale of the "COVARM", "CORREL" and "CANEIG" penalties
  double ffwish = 0;    // weight of the log determinant of the "COVARM" and "CORREL" penalties
  // (mfit, mfit, first slot..krand), first slot -1 with penpac.make_target,
  // else 0: per penalised matrix its covariance matrix, the inverse of the
  // penalised matrix (of its correlation matrix for "CORREL"), its
  // correlation matrix, that inverse times the target, and the diagonal
  // matrix of its inverse standard deviations.
  base::ArrayND<double, 3> pensig{"pensig"}, pensiginv{"pensiginv"}, pencorr{"pencorr"}, penprod{"penprod"},
      penss{"penss"};
  // (mfit, mfit, parameter): derivatives of penss, for the "CORREL" penalty.
  base::ArrayND<double, 3> d1sinv{"d1sinv"};
};

inline PenaltiesBlock penalties;

}  // namespace tarsil
