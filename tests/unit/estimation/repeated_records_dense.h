// The dense equations of the repeated records of the likelihood fixture:
// herd fixed, the animal with its relationship matrix, and the permanent
// environment carried by the residual covariances of each animal (PEQ).
#pragma once

#include <vector>

#include "average_info_dense.h"
#include "likelihood_fixture.h"
#include "state/residualvars.h"

namespace tarsil::testing {

inline void add_repeated_records(DenseAi& d, const std::vector<RepeatedRecord>& reps) {
  std::vector<double> ys;
  for (const RepeatedRecord& r : reps) ys.push_back(r.y);
  for (const RepeatedRecord& r : reps) {
    Reference::Record rec;
    rec.y = r.y - mean_of(ys);
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, r.herd), 1.0},
                  {mudmap.rn_start(1) + animal_level(1, r.id), 1.0}};
    d.record(rec, r.id, 1);
  }
  d.peq(residualvars.krndpeq);
  d.effect(1, mudmap.rn_start(1), relationship(pedigree(true), animal_ids(1)));
}

}  // namespace tarsil::testing
