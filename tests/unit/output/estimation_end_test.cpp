// The end of an estimation run on a small animal model assembled by the
// program: standard errors forced by inverting the coefficient matrix, the
// solution files, the residuals and the estimates summary, which keeps the
// residual sums of squares. Solutions, their standard errors
// (sqrt(diag(C^-1))) and residuals against the dense solve of the same
// equations; one trait, and three traits with missing values.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../estimation/likelihood_fixture.h"
#include "output/write_estimates.h"
#include "output/write_fixsolns.h"
#include "output/write_randsolns.h"
#include "estimation/maximisers/maximisers.h"
#include "run_tarsil.h"
#include "state/maximise.h"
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
  const Dense arel = relationship(pedigree(true), animal_ids(1));
  d.random(mudmap.rn_start(1), g, arel);
  const std::vector<double> sol = d.solutions();
  const std::vector<double> pev = d.inverse_diagonal();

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
    const double want_se = std::sqrt(pev[static_cast<std::size_t>(mudmap.rn_start(1) + level)]);
    EXPECT_NEAR(se, want_se, 1e-5 * want_se) << "level " << level;
    EXPECT_NEAR(f, arel(level - 1, level - 1) - 1.0, 1e-5) << "level " << level;
    EXPECT_NEAR(acc, std::sqrt(std::max(0.0, 1.0 - want_se * want_se / ((1.0 + f) * 2.0))), 2e-3);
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
      const double want_se = std::sqrt(pev[static_cast<std::size_t>(mudmap.fx_start(1, 1) + std::stoi(w[3]))]);
      EXPECT_NEAR(std::stod(w[5]), want_se, 1e-5 * want_se);
      ++herd_lines;
    }
  EXPECT_EQ(herd_lines, 3);
}

// An EM run ends at the new point of its last round, while the prediction
// error variances it holds are those of that round's start: the solution
// files show none of them, and FORCE-SE gives those of the final point,
// sqrt(diag(C^-1)) of the dense equations at the estimates.
TEST_F(Likelihood, EmRunShowsStandardErrorsOfTheFinalPointOrNone) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
                          "VAR animal 1\n2.0\nVAR residual 1\n3.0\n";
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "FORCE-SE" : "no FORCE-SE");
    set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}}, {"--emalg"});
    // Room for them, but none computed yet.
    EXPECT_FALSE(solutions.solserrors);
    maximise.emconv_like = 1e-3;
    maximise.converged = false;
    maximise.cchanges.fill(0.0);
    std::int32_t iter = 0;
    double xlike = evaluate(1).logl;
    const Outcome em = capture([&] { em_algorithm(Maximiser::em, false, 500, iter, xlike, 0.0); });
    ASSERT_FALSE(em.stopped) << em.stop << em.out;
    ASSERT_TRUE(maximise.converged) << em.out;
    ASSERT_GE(iter, 2);
    EXPECT_FALSE(solutions.solserrors);
    evaluate(1);  // the final point, as the end of the estimation evaluates it

    // The dense equations at the estimates (residual first, then the animal).
    DenseLikelihood d(mmequations.neqns);
    add_trait1_subjects(d, true, estimates.parvec(1));
    Dense g(1);
    g(0, 0) = estimates.parvec(2);
    d.random(mudmap.rn_start(1), g, relationship(pedigree(true), animal_ids(1)));
    const std::vector<double> sol = d.solutions();
    const std::vector<double> pev = d.inverse_diagonal();

    options.force_solerrs = force;
    const Outcome o = capture([] {
      force_solerrors();
      write_fixsolns();
      write_randsolns();
    });
    ASSERT_FALSE(o.stopped) << o.stop << o.out;
    EXPECT_EQ(solutions.solserrors, force);
    const auto lines = words_by_line(read_file("RnSoln_animal.dat"));
    ASSERT_EQ(static_cast<int>(lines.size()), 1 + levels.rn_nlev(1, 1));
    for (std::size_t k = 1; k < lines.size(); ++k) {
      const auto& w = lines[k];
      ASSERT_EQ(w.size(), force ? 7u : 5u) << read_file("RnSoln_animal.dat");
      const int eq = mudmap.rn_start(1) + std::stoi(w[0]);
      const double want = sol[static_cast<std::size_t>(eq)];
      EXPECT_NEAR(std::stod(w[3]), want, 1e-5 * (1.0 + std::abs(want)));
      if (force) {
        const double want_se = std::sqrt(pev[static_cast<std::size_t>(eq)]);
        EXPECT_NEAR(std::stod(w[4]), want_se, 1e-5 * want_se) << "level " << w[0];
      }
    }
    int herd_lines = 0;
    for (const auto& w : words_by_line(read_file("FixSolutions.out")))
      if (w.size() >= 6 && w[0] == "1" && w[1] == "herd") {
        const int eq = mudmap.fx_start(1, 1) + std::stoi(w[3]);
        const double want = sol[static_cast<std::size_t>(eq)];
        EXPECT_NEAR(std::stod(w[4]), want, 1e-5 * (1.0 + std::abs(want)));
        if (force) {
          const double want_se = std::sqrt(pev[static_cast<std::size_t>(eq)]);
          EXPECT_NEAR(std::stod(w[5]), want_se, 1e-5 * want_se);
        }
        ++herd_lines;
      }
    EXPECT_EQ(herd_lines, 3);
  }

}

// Three traits with missing values: each trait's fixed-effect solutions
// (also less their mean), standard errors, counts and raw means, each trait's breeding values, and
// the residuals of the records of every trait.
TEST_F(Likelihood, EndOfAThreeTraitRunWritesEachTraitsResults) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS MUV 3\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
                          "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
                          "VAR animal 3\n2.0 0.5 0.3\n1.5 0.2\n1.0\nVAR residual 3\n3.0 0.8 0.4\n2.5 0.6\n2.0\n";
  set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  evaluate(-1);

  std::vector<double> ys[3];
  for (const Animal& a : animals(true))
    if (a.id >= 13)
      for (int t = 0; t < 3; ++t)
        if (a.y[t] != -99) ys[t].push_back(a.y[t]);
  const Dense e = from_upper(3, {3.0, 0.8, 0.4, 2.5, 0.6, 2.0});
  DenseLikelihood d(mmequations.neqns);
  struct Rec {
    int trait;
    double y;
    std::vector<int> eqs;
  };
  std::vector<Rec> recs;  // subject by subject, trait by trait
  // Records, and the sum of the observations, per trait, effect and code.
  std::map<std::tuple<int, int, int>, std::pair<int, double>> cells;
  for (const Animal& a : animals(true)) {
    if (a.id < 13) continue;
    std::vector<Reference::Record> rs;
    std::vector<int> traits;
    for (int t = 0; t < 3; ++t) {
      if (a.y[t] == -99) continue;
      const int q = t + 1;
      const Reference::Record rec = trait_record(a, t, 3, ys);
      Rec x{q, a.y[t], {}};
      for (const auto& [eq, v] : rec.design) x.eqs.push_back(eq);
      recs.push_back(x);
      rs.push_back(rec);
      traits.push_back(t);
      for (const auto& [k, code] : {std::pair<int, int>{1, a.herd}, std::pair<int, int>{2, a.sex}}) {
        auto& c = cells[{q, k, code}];
        ++c.first;
        c.second += a.y[t];
      }
    }
    if (rs.empty()) continue;
    d.subject(rs, residual_of_traits(e, traits));
  }
  d.random(mudmap.rn_start(1), from_upper(3, {2.0, 0.5, 0.3, 1.5, 0.2, 1.0}),
           relationship(pedigree(true), animal_ids(1)));
  const std::vector<double> sol = d.solutions();
  const std::vector<double> pev = d.inverse_diagonal();

  solutions.solserrors = false;
  options.force_solerrs = true;
  const Outcome o = capture([] {
    force_solerrors();
    write_fixsolns();
    write_randsolns();
    write_residuals();
  });
  ASSERT_FALSE(o.stopped) << o.stop << o.out;

  // Fixed effects: the lines of each level under the heading of its trait.
  int trait = 0, lines = 0;
  for (const auto& w : words_by_line(read_file("FixSolutions.out"))) {
    if (w.size() >= 6 && w[0] == "Fixed" && w[3] == "trait" && w[4] == "no.") trait = std::stoi(w[5]);
    if (w.size() < 9 || (w[1] != "herd" && w[1] != "sex")) continue;
    ASSERT_GE(trait, 1);
    const int k = std::stoi(w[0]), code = std::stoi(w[2]), level = std::stoi(w[3]);
    SCOPED_TRACE("trait " + std::to_string(trait) + ", " + w[1] + " " + w[2]);
    EXPECT_EQ(fixed_level(k, trait, code), level);
    const int eq = mudmap.fx_start(k, trait) + level;
    const double want = sol[static_cast<std::size_t>(eq)];
    EXPECT_NEAR(std::stod(w[4]), want, 1e-5 * (1.0 + std::abs(want)));
    double mean = 0.0;  // the solutions less their mean over the levels
    for (int l = 1; l <= levels.fx_nlev(k, trait); ++l) mean += sol[static_cast<std::size_t>(mudmap.fx_start(k, trait) + l)];
    mean /= levels.fx_nlev(k, trait);
    EXPECT_NEAR(std::stod(w[6]), want - mean, 1e-5 * (1.0 + std::abs(want)));
    if (orders.ieqnew(eq) > 0) {
      const double want_se = std::sqrt(pev[static_cast<std::size_t>(eq)]);
      EXPECT_NEAR(std::stod(w[5]), want_se, 1e-5 * want_se);
    }
    const auto& c = cells.at({trait, k, code});
    EXPECT_EQ(std::stoi(w[7]), c.first);
    EXPECT_NEAR(std::stod(w[8]), c.second / c.first, 1e-4 * (1.0 + std::abs(c.second / c.first)));
    ++lines;
  }
  EXPECT_EQ(lines, 3 * (3 + 2));

  // Breeding values of every trait with their standard errors.
  const auto bv = words_by_line(read_file("RnSoln_animal.dat"));
  ASSERT_EQ(static_cast<int>(bv.size()), 1 + 3 * levels.rn_nlev(1, 1));
  for (std::size_t k = 1; k < bv.size(); ++k) {
    const auto& w = bv[k];
    ASSERT_GE(w.size(), 6u);
    const int level = std::stoi(w[0]), q = std::stoi(w[2]);
    const int eq = mudmap.rn_start(1) + 3 * (level - 1) + q;
    const double want = sol[static_cast<std::size_t>(eq)], want_se = std::sqrt(pev[static_cast<std::size_t>(eq)]);
    EXPECT_NEAR(std::stod(w[3]), want, 1e-5 * (1.0 + std::abs(want))) << "level " << level << " trait " << q;
    EXPECT_NEAR(std::stod(w[4]), want_se, 1e-5 * want_se) << "level " << level << " trait " << q;
  }

  // Residuals, fitted values and observations of every record.
  const auto res = words_by_line(read_file("Residuals.dat"));
  ASSERT_EQ(res.size(), recs.size() + 1);
  for (std::size_t k = 0; k < recs.size(); ++k) {
    double fit = mean_of(ys[recs[k].trait - 1]);
    for (int eq : recs[k].eqs) fit += sol[static_cast<std::size_t>(eq)];
    const double er = recs[k].y - fit;
    SCOPED_TRACE("record " + std::to_string(k + 1) + ", trait " + std::to_string(recs[k].trait));
    EXPECT_NEAR(std::stod(res[k + 1][0]), er, 1e-5 * (1.0 + std::abs(er)));
    EXPECT_NEAR(std::stod(res[k + 1][1]), fit, 1e-5 * (1.0 + std::abs(fit)));
    EXPECT_NEAR(std::stod(res[k + 1][2]), recs[k].y, 1e-4);
  }
}

}  // namespace
}  // namespace tarsil::testing
