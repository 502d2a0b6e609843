// The end of an estimation run on a small animal model assembled by the
// program: standard errors forced by inverting the coefficient matrix, the
// solution files, the residuals and the estimates summary, which keeps the
// residual sums of squares. Solutions and residuals against the dense
// solve of the same equations.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../estimation/likelihood_fixture.h"
#include "output/write_estimates.h"
#include "output/write_fixsolns.h"
#include "output/write_randsolns.h"
#include "run_tarsil.h"
#include "state/options.h"

namespace tarsil::testing {
namespace {

TEST_F(Likelihood, EndOfAnEstimationRunWritesEveryResultFile) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
                          "VAR animal 1\n2.0\nVAR residual 1\n3.0\n";
  set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  evaluate(-1);

  // The dense equations of the same model.
  std::vector<double> ys;
  for (const Animal& a : animals(true))
    if (a.id >= 13 && a.y[0] != -99) ys.push_back(a.y[0]);
  DenseLikelihood d(mmequations.neqns);
  Dense r(1);
  r(0, 0) = 3.0;
  struct Rec {
    double y;
    std::vector<int> eqs;
  };
  std::vector<Rec> recs;
  for (const Animal& a : animals(true)) {
    if (a.id < 13 || a.y[0] == -99) continue;
    Reference::Record rec;
    rec.y = a.y[0] - mean_of(ys);
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0},
                  {mudmap.fx_start(2, 1) + fixed_level(2, 1, a.sex), 1.0},
                  {mudmap.rn_start(1) + animal_level(1, a.id), 1.0}};
    if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), 1.0});
    Rec x{a.y[0], {}};
    for (const auto& [e, v] : rec.design) x.eqs.push_back(e);
    recs.push_back(x);
    d.subject({rec}, r);
  }
  Dense g(1);
  g(0, 0) = 2.0;
  d.random(mudmap.rn_start(1), g, relationship(pedigree(true), animal_ids(1)));
  const std::vector<double> sol = d.solutions();

  // As the average-information road leaves it: no prediction error
  // variances, and FORCE-SE asks for them.
  solutions.solserrors = false;
  options.force_solerrs = true;
  const Outcome o = capture([] {
    force_solerrors();
    write_fixsolns();
    write_randsolns();
    write_residuals();
    write_estimates();
  });
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  EXPECT_NE(o.out.find("Forcing calculation of standard errors for solutions"), std::string::npos);
  EXPECT_TRUE(solutions.solserrors);

  // Breeding values with standard errors, accuracies and inbreeding.
  const auto lines = words_by_line(read_file("RnSoln_animal.dat"));
  ASSERT_EQ(static_cast<int>(lines.size()), 1 + levels.rn_nlev(1, 1));
  int inbred = 0;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const auto& w = lines[k];
    ASSERT_EQ(w.size(), 7u);
    const int level = std::stoi(w[0]);
    EXPECT_EQ(std::stoi(w[1]), pedigreelist.idwec(level, pedigreelist.iranno(1)));
    const double want = sol[static_cast<std::size_t>(mudmap.rn_start(1) + level)];
    EXPECT_NEAR(std::stod(w[3]), want, 1e-5 * (1.0 + std::abs(want)));
    const double se = std::stod(w[4]), acc = std::stod(w[5]), f = std::stod(w[6]) / 100.0;
    EXPECT_GT(se, 0.0);
    EXPECT_NEAR(acc, std::sqrt(std::max(0.0, 1.0 - se * se / ((1.0 + f) * 2.0))), 2e-3);
    if (f > 0.0) ++inbred;
  }
  EXPECT_GT(inbred, 0);

  // Residuals: observation less the fitted value of the dense solutions.
  const auto res = words_by_line(read_file("Residuals.dat"));
  ASSERT_EQ(res.size(), recs.size() + 1);
  double ss = 0.0;
  for (std::size_t k = 0; k < recs.size(); ++k) {
    double fit = mean_of(ys);
    for (int e : recs[k].eqs) fit += sol[static_cast<std::size_t>(e)];
    const double e = recs[k].y - fit;
    EXPECT_NEAR(std::stod(res[k + 1][0]), e, 1e-5 * (1.0 + std::abs(e)));
    EXPECT_NEAR(std::stod(res[k + 1][2]), recs[k].y, 1e-4);
    ss += e * e;
  }
  // The summary keeps the residual sums of squares that the residuals
  // writer put into the file it then replaced.
  const std::string sum = read_file("SumEstimates.out");
  bool found = false;
  for (const auto& w : words_by_line(sum))
    if (w.size() == 3 && w[0] == "SS" && w[1] == "residuals") {
      found = true;
      EXPECT_NEAR(std::stod(w[2]), ss, 1e-5 * ss);
    }
  EXPECT_TRUE(found) << sum;
  EXPECT_NE(sum.find(" Parameter estimates"), std::string::npos) << sum;
  EXPECT_NE(sum.find(" Convergence criteria for last 3 iterates"), std::string::npos);
  EXPECT_NE(sum.find("Estimates for RE  1   \"animal\""), std::string::npos);

  // Fixed effects: the level solutions of herd against the dense solve.
  int herd_lines = 0;
  for (const auto& w : words_by_line(read_file("FixSolutions.out")))
    if (w.size() >= 9 && w[0] == "1" && w[1] == "herd") {
      const double want = sol[static_cast<std::size_t>(mudmap.fx_start(1, 1) + std::stoi(w[3]))];
      EXPECT_NEAR(std::stod(w[4]), want, 1e-5 * (1.0 + std::abs(want)));
      ++herd_lines;
    }
  EXPECT_EQ(herd_lines, 3);
}

}  // namespace
}  // namespace tarsil::testing
