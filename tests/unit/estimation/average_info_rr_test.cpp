// A random-regression run: the random-regression rows of the data passes
// are not built yet, and the run stops there as not yet available.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "likelihood_fixture.h"
#include "state/model.h"
#include "state/options.h"

namespace tarsil::testing {

namespace {

std::string rr_data() {
  std::ostringstream s;
  for (const Animal& a : animals(false))
    if (a.id >= 13)
      for (int t = 0; t < 3; ++t)
        s << a.id << " " << a.herd << " " << 10 + 20 * ((a.id + t) % 5) << " " << a.y[0] + 0.3 * t << "\n";
  return s.str();
}

const char* rr_par =
    "DATA d.dat\nanimal\nherd 3\ndim 300\ny\nEND\nPEDS p.ped\nANALYSIS RR\nMODEL\nFIX herd\n"
    "RAN animal(2,LEG) NRM\nRRC dim\nTR y\nEND\nVAR animal 2\n0.5 0.1 0.2\nVAR residual 1 HOM\n1.0\n";

}  // namespace

// The set-up of the equations already needs the random-regression rows of
// the records: the run stops there, with or without --super, before any of
// the average-information or derivative steps.
TEST_F(Likelihood, RandomRegressionRunStopsAtTheRowsOfItsRecords) {
  for (const bool super : {false, true}) {
    std::vector<std::string> extra;
    if (super) extra.push_back("--super");
    const Outcome run = run_setup(rr_par, {{"d.dat", rr_data()}, {"p.ped", ped_text(false)}}, extra);
    EXPECT_REFUSAL(run, "\"get_dvec_rreg\" is not yet available") << "--super " << super;
    EXPECT_TRUE(options.randreg);
  }
}

}  // namespace tarsil::testing
