// A variance of 0 that MACE weights follow, refused in words.
#include "covariances/mace_variance_at_zero.h"

#include <string>

#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/pivot_limit.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/weightedanal.h"

namespace tarsil {

// Works by elimination: each early return accepts the value, and only a row that passes every test
// reaches the message and the stop.
void refuse_mace_variance_at_zero(std::int32_t irand, std::int32_t row, double x) {
  const WeightedanalBlock& w = weightedanal;
  // Only the first six characters of weigh_type count, so longer words that begin with macewt
  // qualify too.
  if (irand < 1 || !options.weighted || w.weigh_type.substr(0, 6) != "macewt" || w.imace != irand) return;
  if (!run_takes_point_as_it_stands() && !(options.aisample_only && starting_values_from_bestpoint())) return;
  // For a larger full matrix x is a pivot, not a variance: with variances 4 and 1 and covariance 2
  // the second pivot is 1 - 2*2/4 = 0, though the variance is still 1.
  const bool variance_is_pivot =
      (model.diagonal.allocated() && model.diagonal(irand)) || (model.diagon1.allocated() && model.diagon1(irand)) ||
      model.kkfit(irand) == 1;
  if (!variance_is_pivot) return;
  std::int32_t trait = 0;
  // Ends at the first trait whose weights use this row; trait stays 0 if none does, and the value
  // is then accepted.
  for (std::int32_t t = 1; t <= numbers.nq && trait == 0; ++t)
    if (weight_trait_row(irand, t, false) == row) trait = t;
  if (trait == 0) return;
  // Written as !(x > 0.0) so that a NaN counts as zero too. The stored pivot of a row at zero is a
  // small positive number, so it is read as zero only where the values come from BestPoint.
  const bool at_zero = !(x > 0.0) || exact_zero_pivot(x, irand, row) ||
                       (given_matrix_may_hold_zeros(irand) && starting_values_from_bestpoint() &&
                        given_pivot_at_zero(x, irand, row));
  if (!at_zero) return;
  const std::string name(base::trim_right(model.krandom(irand)));
  const std::string place = starting_values_place(irand);
  const std::string weight_line =
      "WEIGHT " + std::string(base::trim_right(w.weightname)) + " MACE " + std::string(base::trim_right(w.macevar));
  const std::string trait_name = model.trait.allocated() && trait >= model.trait.lbound() && trait <= model.trait.ubound()
                                     ? " \"" + std::string(base::trim_right(model.trait(trait))) + "\""
                                     : std::string();
  auto& e = errorlines.errl;
  e.put(1, (place.empty() ? "The covariance matrix of \"" + name + "\"" : place) + ": the variance of row " +
               std::to_string(row) + " (trait " + std::to_string(trait) + trait_name + ") is 0,");
  e.put(2, " ... and the MACE weights of \"" + std::string(base::trim_right(filenames.parfile)) + "\" (" + weight_line +
               ") follow it: a record's residual variance");
  e.put(3, " ... of the trait is the residual's times that variance over the record's weight, 0 there:");
  e.put(4, " ... the weights have no value at this point");
  e.put(5, " -> give that variance a value above 0 (under these weights the matrix of \"" + name +
               "\" holds no variance at zero)");
  // The range 1 to 5 must match the lines put above.
  write_errlines(1, 5, true);
  throw ProgrammedStop("MACE weights at a variance of 0");  // not reached: write_errlines stops
}

}  // namespace tarsil
