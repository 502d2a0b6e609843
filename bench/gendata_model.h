// The model both data-pass benchmarks put into the state blocks by hand, for
// the generator's data file (animal hys sex age trait; one trait, the
// animal an "NRM" effect on the identity list 1..animals): what the
// parameter file, the model mapping and the pedigree steps would set.
#pragma once

#include <cstdint>

#include "state/datafile.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace bench {

inline void set_model(std::int32_t animals) {
  using namespace tarsil;
  numbers.ibig = 2147483647;
  numbers.nq = 1;
  numbers.krand = 1;
  numbers.mcov = 1;
  numbers.mfix = 2;
  numbers.mext = 0;
  numbers.mmeta = 0;
  options.equal_model = true;
  options.batchrun = true;
  datafile.iq_newno.fill(-1);
  datafile.iq_newno(1) = 1;
  datafile.ndatcol.fill(0);
  datafile.ndatcol(1) = 5;
  datafile.missvalue.fill(-99);
  datafile.nd1print = 50000;
  for (auto* v : {&numbers.nrand, &numbers.nfix, &numbers.ncov, &numbers.next, &numbers.nmeta})
    v->assign(1, 1, 0);
  numbers.nfix(1) = 2;
  numbers.ncov(1) = 1;
  numbers.nrand(1) = 1;
  mudmap.tr_dcolno.assign(1, 1, 5);
  mudmap.subject.assign(1, 1, 1);
  mudmap.peq_dcolno.assign(1, 1, 0);
  mudmap.fx_dcolno.allocate(29, 1);
  mudmap.fx_dcolno2.allocate(29, 1);
  mudmap.fx_interact.allocate(29, 1);
  mudmap.fx_interact.fill(false);
  mudmap.fx_dcolno(1, 1) = 2;
  mudmap.fx_dcolno(2, 1) = 3;
  mudmap.cv_dcolno.allocate(19, 1);
  mudmap.cv_dcolno(1, 1) = 4;
  mudmap.cv_nesteffno.allocate(19, 1);
  mudmap.rn_dcolno.allocate(7, 1);
  mudmap.rn_dcolno(1, 1) = 1;
  mudmap.mm_dcolno.allocate(4, 1);
  mudmap.ex_dcolno.allocate(9, 1);
  model.fixed(1, 1) = "hys";
  model.fixed(2, 1) = "sex";
  model.covar(1, 1) = "age";
  model.covzer(1, 1) = "FIT";
  model.random(1, 1) = "animal";
  model.covrand(1, 1) = "NRM";
  model.nranno.allocate(7, 1);
  model.nranno(1, 1) = 1;
  model.kovrnd.assign(1, 1, "NRM");
  model.krandom.assign(1, 1, "animal");
  levels.fx_maxlev = 1000000;
  pedigreelist.iranno.assign(1, 1, 1);
  pedigreelist.nannew.assign(1, 1, animals);
  pedigreelist.idwec.allocate(animals, 1);
  for (std::int32_t i = 1; i <= animals; ++i) pedigreelist.idwec(i, 1) = i;
}

}  // namespace bench
