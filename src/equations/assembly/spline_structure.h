// The file of the inverse covariance structure among the coefficients of a
// B-spline set, bsplcovar<code><nn>.bin: a first record holding the log
// determinant of the structure, then one record per element [coefficient
// a (4 bytes), coefficient b (4 bytes), value (8 bytes)], a <= b, one
// triangle with its diagonal, each element once.
#pragma once

#include <cstdint>
#include <string>

#include "base/records.h"
#include "randreg/spline_covstruc.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/randasfix.h"
#include "state/ssplines.h"

namespace tarsil {

// Whether random effect irand holds the coefficients of a B-spline
// covariable (its levels are those coefficients, its structure in the file
// of its set).
inline bool is_spline_effect(std::int32_t irand) {
  return model.semiprnd.allocated() && irand >= model.semiprnd.lbound() && irand <= model.semiprnd.ubound() &&
         model.semiprnd(irand) != 0;
}

// The number of variances of random effect irand that enter log|G| (its
// levels less those treated as fixed; for a penalised spline its levels
// times the rank of the structure of its coefficients).
inline std::int32_t logdet_levels(std::int32_t irand) {
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  if (!is_spline_effect(irand)) return nlev - pseudo_fixed_levels(irand);
  return nlev * ssplines.bsplrank(model.semipno(irand));
}

// The part of log|G| of a penalised spline that does not depend on its
// variance: its levels times the log of the product of the non-zero
// eigenvalues of its coefficients' covariance structure.
inline double spline_logdet(std::int32_t irand) {
  return levels.rn_nlev(irand, 1) * ssplines.bspllogdet(model.semipno(irand));
}

// Reads the structure of B-spline set k: its log determinant into detl,
// then every element (a, b, value) in file order to add(a, b, value, in),
// up to the end of the file or the first record that is not an element.
// Returns the number of elements.
template <class Add>
std::int64_t each_spline_element(std::int32_t k, double& detl, Add&& add) {
  base::RecordReader in(spline_file_name(k));
  in.read(detl);
  std::int64_t n = 0;
  while (!in.at_end()) {
    if (in.next_record_length() != 16) break;
    std::int32_t a = 0, b = 0;
    double v = 0.0;
    in.read(a, b, v);
    add(a, b, v, in);
    ++n;
  }
  return n;
}

}  // namespace tarsil
