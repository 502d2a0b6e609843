// A fixture for the penalty routines: every state block at its start, a
// fresh working directory, and helpers that set up the canonical
// parameterisation of a model by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../equations/reset_state.h"
#include "scratch_dir.h"
#include "state/estimates.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/penfiles.h"
#include "state/penpac.h"

namespace tarsil::testing {

class PenaltyRoutines : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    reset_all_state();
    penfiles = PenfilesBlock{};
    options.batchrun = true;
  }
  void TearDown() override {
    reset_all_state();
    penfiles = PenfilesBlock{};
    ScratchDirTest::TearDown();
  }

  // The canonical parameterisation of one random effect and the residual
  // with the eigenvalues lam in the scale form, after pre parameters of
  // other matrices; the transformation matrix is the identity.
  void canonical(const std::vector<double>& lam, const char* form, double nu, std::int32_t pre = 0) {
    const auto n = static_cast<std::int32_t>(lam.size());
    numbers.mfit = n;
    numbers.krand = 1;
    estimates.npreres = pre;
    estimates.nparm = pre + n + n * n;
    estimates.para_form.assign(0, 1, std::string("CanonDec"));
    penalties.can_form = form;
    penalties.ceig_min = numbers.caneig_margin;
    penalties.ceig_max = 1.0 - numbers.caneig_margin;
    penpac.xness.assign(1, 2, nu);
    penalties.caneig.assign(1, n, 0.0);
    const std::int32_t np = estimates.nparm;
    penpac.d1pen.assign(1, np, 0.0);
    penpac.d2pen.assign(1, np * (np + 1) / 2, 0.0);
    estimates.parvec.assign(1, np, 0.0);
    for (std::int32_t i = 1; i <= pre; ++i) estimates.parvec(i) = 0.3 * i;
    for (std::int32_t k = 1; k <= n; ++k) estimates.parvec(pre + k) = to_scale(lam[static_cast<std::size_t>(k - 1)]);
    for (std::int32_t k = 1; k <= n; ++k) estimates.parvec(pre + n + (k - 1) * n + k) = 1.0;
  }
  double to_scale(double l) const {
    const std::string& f = penalties.can_form;
    if (f.rfind("LOGARITH", 0) == 0) return std::log(l);
    if (f.rfind("LOGISTIC", 0) == 0) return std::log(l / (1.0 - l));
    return l;
  }
};

}  // namespace tarsil::testing
