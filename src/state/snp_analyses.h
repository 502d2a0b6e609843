// State block snp_analyses: sNP analyses (fields used so far).
#pragma once

#include <cstdint>
#include "base/array.h"

namespace tarsil {

struct SnpAnalysesBlock {
  std::int32_t nqtl = 0;  // number of SNP or QTL effects fitted as covariables
  // Per trait (1..42) and SNP effect (1..29): the covariable that carries it.
  base::Mat<std::int32_t> qtleff{"qtleff"};
  bool qtlname = false;   // a name line precedes the allele counts of each SNP
  bool tolpcovs = false;  // write the covariances of the SNP estimates
  // Equations of the SNP covariables left out of the full-rank numbering:
  // qtlskip(1..nskip); mskip of them in the ordering of an SNP run, whose
  // rows without and with them number nsrow1 and nsrow2.
  base::Vec<std::int32_t> qtlskip{"qtlskip"};
  std::int32_t nskip = 0;
  std::int32_t mskip = 0;
  std::int32_t nsrow1 = 0;
  std::int32_t nsrow2 = 0;

  // The SNP analysis run: layout of the allele-count file (false: one digit
  // per subject; true: reals in free format), the counts of the current QTL
  // (subjects by SNP covariables) and their column means, the QTLs read so
  // far, the total number of records, and the SNP rows of the equations
  // (rows 1..nsrow2, columns nsrow1+1..nsrow2).
  bool qtlreal = false;
  base::Mat<std::int32_t> iqtl{"iqtl"};
  base::Mat<double> rqtl{"rqtl"};
  base::Vec<double> qtlmean{"qtlmean"};
  std::int32_t mqtl = 0;
  std::int32_t mrec = 0;
  base::Mat<double> xdense{"xdense"};
};

inline SnpAnalysesBlock snp_analyses;

}  // namespace tarsil
