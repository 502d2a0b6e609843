// A model of covariance matrices 0..krand for the tests of the conversion
// between covariance matrices and parameters: every block these routines
// read, at the values the run options and the parameter-file reader leave.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "state/combinations.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars.h"
#include "state/ssimulation.h"
#include "state/usrdefcovs.h"

namespace tarsil::testing {

inline bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Tests work on the global state blocks, so the calls have an order: SetUp clears the blocks,
// make_model sets sizes and matrices, and make_parameters then reads krand, mfit, kkfit and
// rr_resteps from them. set_cov needs the array that make_model allocates.
class CovModelTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    reset();
  }

  // Each block is replaced by a fresh one, so nothing a former test set or allocated carries over;
  // a test can also call this between cases, but must then build its model again.
  void reset() {
    options = OptionsBlock{};
    errorlines = ErrorlinesBlock{};
    options.batchrun = true;
    estimates = EstimatesBlock{};
    estimates.reorder = true;
    model = ModelBlock{};
    numbers = NumbersBlock{};
    // Half the log of psmall is the log of its square root; this has to follow the renewal of
    // numbers, which would wipe it.
    numbers.xlsmall = 0.5 * std::log(numbers.psmall);
    residualvars = ResidualvarsBlock{};
    combinations = CombinationsBlock{};
    fixparameters = FixparametersBlock{};
    penalties = PenaltiesBlock{};
    penalties.modifyrg = true;
    ssimulation = SsimulationBlock{};
    usrdefcovs = UsrdefcovsBlock{};
    filenames = FilenamesBlock{};
  }

  // Matrices 0..krand of the given orders (rank = order, full), nq traits
  // each with single records, room for steps residual steps.
  void make_model(std::vector<std::int32_t> orders, std::int32_t nq, std::int32_t steps = 1) {
    const std::int32_t krand = static_cast<std::int32_t>(orders.size()) - 1;
    numbers.krand = krand;
    numbers.nq = nq;
    model.anal_type = nq > 1 ? 2 : 1;
    model.rr_resteps = steps;
    model.kkfit.allocate(0, krand);
    model.krfit.allocate(0, krand);
    model.diagonal.assign(0, krand, false);
    model.diagon1.assign(0, krand, false);
    model.kovrnd.assign(0, krand, "NRM");
    // Starting at 1 keeps at least one row in the arrays sized by mfit, even if every order is 0.
    std::int32_t mfit = 1;
    for (std::int32_t i = 0; i <= krand; ++i) {
      model.kkfit(i) = model.krfit(i) = orders[static_cast<std::size_t>(i)];
      mfit = std::max(mfit, orders[static_cast<std::size_t>(i)]);
    }
    numbers.mfit = mfit;
    // Each column has room for the packed triangle of the largest order, once per residual step:
    // orders {2, 3} with 2 steps give 3 * 4 / 2 * 2 = 12 rows.
    model.cov.allocate(1, mfit * (mfit + 1) / 2 * steps, 0, krand);
    model.cov.fill(0.0);
    numbers.mxobs.assign(1, std::max(nq, 1), 1);
    estimates.para_form.assign(0, krand, "Cholesky");
    estimates.logdiagonals.assign(0, krand, false);
    estimates.change2logs.assign(0, krand, false);
    fixparameters.fixedrand.assign(0, krand, false);
    fixparameters.fix_ivarno.allocate(0, mfit, 0, krand);
  }

  // The parameter arrays for nparm parameters, as the set-up leaves them.
  void make_parameters(std::int32_t nparm) {
    const std::int32_t krand = numbers.krand;
    const std::int32_t steps = model.rr_resteps;
    estimates.nparm = nparm;
    estimates.parvec.assign(1, nparm, -999.0);
    estimates.parbest.assign(1, nparm, 0.0);
    estimates.parnames.assign(1, nparm, "");
    estimates.parlogs.assign(1, nparm, false);
    estimates.notfixed.assign(1, nparm, true);
    estimates.iparnos.allocate(4, nparm);
    fixparameters.fixcovparm.assign(1, nparm, false);
    fixparameters.fixcovcomp.assign(1, nparm, false);
    estimates.index.allocate(1, numbers.mfit * steps, 0, krand);
    estimates.index.fill(0);
    // Steps follow each other at the matrix's own order, not at mfit: order 2 with mfit 3 and 2
    // steps gives 1, 2, 1, 2, 0, 0.
    for (std::int32_t i = 0; i <= krand; ++i)
      for (std::int32_t s = 0; s < steps; ++s)
        for (std::int32_t t = 1; t <= model.kkfit(i); ++t)
          estimates.index(model.kkfit(i) * s + t, i) = t;
    // Subscripts are row, column, matrix (from 0) and step; -99 marks an element without a
    // parameter.
    estimates.jparnos.allocate({1, 1, 0, 1}, {numbers.mfit, numbers.mfit, krand, steps});
    estimates.jparnos.fill(-99);
  }

  // Values go in from packed position 1, and later positions keep what they held; v must not be
  // longer than a column of cov.
  void set_cov(std::int32_t irand, std::vector<double> v) {
    for (std::size_t h = 0; h < v.size(); ++h)
      model.cov(static_cast<std::int32_t>(h) + 1, irand) = v[h];
  }
};

}  // namespace tarsil::testing
