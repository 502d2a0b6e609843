// State block nnrminverse: the numerator relationship inverse (fields used so far).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "base/array.h"

namespace tarsil {

struct NnrminverseBlock {
  std::int32_t maxgen = 24;  // generations of the inbreeding algorithm
  std::int32_t mglen = 0;    // size of the arrays of the inbreeding algorithm
  // Per animal of the relationship matrix being built: the Mendelian-
  // sampling variance after the inbreeding step, the diagonal record of
  // the inverse (1/d, -1 for a level treated as fixed) after the build.
  base::Vec<double> nrmdiag{"nrmdiag"};
  // inbreed(i, k): inbreeding coefficient of animal i of relationship
  // matrix k; inbrset(k): those of matrix k are known.
  base::Mat<double> inbreed{"inbreed"};
  base::Vec<bool> inbrset{"inbrset"};
  // Per random effect whose relationship matrix has a diagonal other than
  // 1 + F with F from inbreed(:, k) (an X-linked matrix, or one scaled for
  // dosage compensation of males): own_column(irand) > 0 is its column of
  // own_inbreed (the inbreeding coefficient of each animal in that matrix)
  // and of own_diag (the diagonal element of the matrix, the prior variance
  // of the animal's value in units of the effect's variance); 0 for the
  // other effects, whose diagonal is 1 + F.
  base::Vec<std::int32_t> own_column{"own_column"};
  base::Mat<double> own_inbreed{"own_inbreed"};
  base::Mat<double> own_diag{"own_diag"};
  // Natural log determinant of the relationship matrix (not its inverse).
  double detl = 0.0;
  // Number of stored elements of the inverse.
  std::int32_t nnrm = 0;

  // Per random effect: the stored-inverse file and the column of the
  // in-memory copy of its pedigree-based inverse. Both are keyed by the
  // relationship matrix and the kind of inverse (autosomal, X-linked,
  // pedigree part of H), so that two effects on one pruned pedigree but
  // with different kinds never share a file or a column.
  base::Vec<std::string> nrmname{"nrmname"};
  base::Vec<std::int32_t> corcol{"corcol"};
  // Per random effect: the checksum of what its pedigree-based inverse
  // depends on (nrm_checksum), taken while the inverses are set up; 0 for
  // other effects. Part of the key of the stored pattern of the equations.
  base::Vec<std::int64_t> nrmsum{"nrmsum"};
  // In-memory copy, one column per (matrix, kind): compressed rows of the
  // lower triangle (row pointers, columns, values) and the diagonal
  // records.
  base::Mat<std::int32_t> cor_ifirst{"cor_ifirst"};
  base::Mat<double> cor_nrmdia{"cor_nrmdia"};
  base::Mat<std::int32_t> cor_ivcol{"cor_ivcol"};
  base::Mat<double> cor_zhz{"cor_zhz"};
  // The pedigree summary file while the relationship inverses are built.
  std::ofstream sumped;
};

inline NnrminverseBlock nnrminverse;

}  // namespace tarsil
