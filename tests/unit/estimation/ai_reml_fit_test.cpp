// The average-information REML driver on small models: each maximised to
// the REML maximum of a dense computation in the test, its end at the
// limit of iterates, and the runs that take no iterate.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "estimation/maximisers/ai_reml.h"
#include "estimation/step_rules/check_hmatrix.h"
#include "estimation/step_rules/convergence.h"
#include "estimation/maximisers/eztimates.h"
#include "estimation/get_estimates.h"
#include "estimation/maximisers/jacobians.h"
#include "estimation/maximisers/line_search.h"
#include "estimation/maximisers/maximisers.h"
#include "likelihood_fixture.h"
#include "linalg/qjroutines.h"
#include "estimation/maximisers/print_iterate.h"
#include "state/aireml_terms.h"
#include "state/combinations.h"
#include "state/fixparameters.h"
#include "state/linesearch.h"
#include "state/maximise.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/times.h"
#include "state/penalties.h"

namespace tarsil::testing {

// ---- Maximisation of small models --------------------------------------------

namespace {

const DenseReml* the_dense = nullptr;

// The derivative steps from the dense computation at the current point.
void dense_derivatives(std::int32_t, bool first) {
  const std::vector<double> s = DenseReml::components_of(estimates.parvec);
  const DenseReml::Result r = the_dense->evaluate(s);
  const int m = the_dense->components();
  int p = 0;
  for (int i = 0; i < m; ++i)
    for (int j = i; j < m; ++j) derivs.devl2(++p) = -r.ai[static_cast<std::size_t>(i) * m + j];
  if (!first) return;
  double norm = 0;
  for (int i = 0; i < m; ++i) {
    derivs.devl1(i + 1) = r.grad[static_cast<std::size_t>(i)];
    norm += r.grad[static_cast<std::size_t>(i)] * r.grad[static_cast<std::size_t>(i)];
  }
  derivs.lnorm = std::sqrt(norm);
}

struct FitCase {
  const char* name;
  std::string par;
};

// The fixture's animals with records that carry additive genetic values
// (half the parents' values plus a Mendelian term), maternal values and
// residuals, all from fixed sequences; the fixture's missing values kept.
std::vector<Animal> animals_with_signal() {
  std::vector<Animal> a = animals(true);
  std::map<int, std::array<double, 4>> g;  // three traits and a maternal value
  for (Animal& x : a) {
    std::array<double, 4> v{};
    for (int t = 0; t < 4; ++t) {
      const double mendel = 1.5 * std::sin(2.1 * x.id + 1.7 * t) + 0.8 * std::sin(5.3 * x.id * (t + 1));
      const double ps = x.sire ? g[x.sire][static_cast<std::size_t>(t)] : 0.0;
      const double pd = x.dam ? g[x.dam][static_cast<std::size_t>(t)] : 0.0;
      v[static_cast<std::size_t>(t)] = 0.5 * (ps + pd) + (t < 3 ? mendel + 0.6 * std::sin(2.1 * x.id) : mendel);
    }
    g[x.id] = v;
    for (int t = 0; t < 3; ++t) {
      if (x.y[t] == -99) continue;
      const double dam = x.dam ? g[x.dam][3] : 0.0;
      x.y[t] = 10.0 + 0.5 * x.sex + v[static_cast<std::size_t>(t)] + (t == 0 ? 0.7 * dam : 0.0) +
               1.1 * std::cos(3.7 * x.id * (t + 1) + t) + 0.5 * std::cos(1.9 * x.id);
    }
  }
  return a;
}

std::string signal_data() {
  std::ostringstream s;
  s.precision(17);
  for (const Animal& a : animals_with_signal())
    if (a.id >= 13)
      s << a.id << " " << a.dam << " " << a.herd << " " << a.sex << " " << a.y[0] << " " << a.y[1] << " " << a.y[2]
        << "\n";
  return s.str();
}

}  // namespace

class AiRemlFit : public Likelihood, public ::testing::WithParamInterface<FitCase> {
 protected:
  void TearDown() override {
    ai_reml_internal::derivative_steps = nullptr;
    the_dense = nullptr;
    Likelihood::TearDown();
  }

  // The records of the fixture's data for the model of the case.
  static DenseReml dense_model(const std::string& name) {
    std::vector<DenseReml::Subject> subjects;
    std::vector<DenseReml::Random> randoms;
    const bool multi = name == "Multivariate";
    const bool maternal = name == "DirectMaternal";
    const int ntraits = multi ? 3 : 1;
    std::vector<double> ys[3];
    const std::vector<Animal> data = animals_with_signal();
    for (const Animal& a : data)
      if (a.id >= 13)
        for (int t = 0; t < ntraits; ++t)
          if (a.y[t] != -99) ys[t].push_back(a.y[t]);
    const int k = maternal ? model.nranno(1, 1) : 1;
    const int q = multi ? 3 : maternal ? 2 : 1;
    for (const Animal& a : data) {
      if (a.id < 13) continue;
      DenseReml::Subject s;
      for (int t = 0; t < ntraits; ++t) {
        if (a.y[t] == -99) continue;
        const int tr = t + 1;
        Reference::Record rec;
        rec.y = a.y[t] - mean_of(ys[t]);
        rec.design = {{mudmap.fx_start(1, tr) + fixed_level(1, tr, a.herd), 1.0}};
        if (!maternal) rec.design.push_back({mudmap.fx_start(2, tr) + fixed_level(2, tr, a.sex), 1.0});
        if (maternal) {
          rec.design.push_back({mudmap.rn_start(k) + 2 * (animal_level(k, a.id) - 1) + 1, 1.0});
          rec.design.push_back({mudmap.rn_start(k) + 2 * (animal_level(k, a.dam) - 1) + 2, 1.0});
        } else {
          rec.design.push_back({mudmap.rn_start(1) + q * (animal_level(1, a.id) - 1) + tr, 1.0});
        }
        if (model.mean(tr)) rec.design.push_back({mmequations.neq_mean(tr), 1.0});
        s.recs.push_back(rec);
        s.traits.push_back(tr);
      }
      if (!s.recs.empty()) subjects.push_back(s);
    }
    randoms.push_back({k, mudmap.rn_start(k), q, relationship(pedigree(true), animal_ids(k))});
    return DenseReml(subjects, randoms);
  }
};

TEST_P(AiRemlFit, ConvergesToTheDenseMaximum) {
  const FitCase& c = GetParam();
  set_up(c.par, {{"d.dat", signal_data()}, {"p.ped", ped_text(true)}}, {"--aireml"});
  const DenseReml dense = dense_model(c.name);
  ASSERT_EQ(dense.components(), estimates.nparm);
  const std::vector<double> start = DenseReml::components_of(estimates.parvec);
  // The dense log likelihood agrees with the program's at the start.
  const Value v0 = evaluate(-1);
  EXPECT_NEAR(dense.evaluate(start, false).m2, v0.m2, 1e-8 * std::abs(v0.m2));
  double m2max = 0;
  const std::vector<double> want = dense.maximise(start, m2max);

  the_dense = &dense;
  ai_reml_internal::derivative_steps = dense_derivatives;
  maximise.search_type = 1;
  maximise.aireml_its = 30;
  maximise.aiconv_norm = 1e-7;
  maximise.aiconv_like = 1e-9;
  maximise.ncycle = 1;
  const Outcome out = capture([] { get_estimates(chosen_road()); });
  ASSERT_FALSE(out.stopped) << out.stop << out.out;
  EXPECT_TRUE(maximise.converged) << out.out;
  EXPECT_FALSE(maximise.unconverged) << out.out;
  EXPECT_EQ(out.out.find("WITHOUT CONVERGENCE"), std::string::npos) << out.out;
  EXPECT_TRUE(options.serrors);
  const std::vector<double> got = DenseReml::components_of(estimates.parvec);
  for (std::size_t m = 0; m < want.size(); ++m)
    EXPECT_NEAR(got[m], want[m], 1e-4 * std::max(std::abs(want[m]), 0.1)) << "component " << m + 1;
  EXPECT_NEAR(estimates.xbest, -0.5 * m2max, 1e-6);

  // The files: the iterate log ends converged, AvInfoCovs holds the dense
  // average information at the final point.
  std::ifstream it("Iterates");
  std::stringstream its;
  its << it.rdbuf();
  EXPECT_NE(its.str().find("*** AIREML has converged"), std::string::npos) << its.str();
  std::ifstream covs("AvInfoCovs");
  double flike = 0;
  covs >> flike;
  EXPECT_NEAR(flike, estimates.xbest, 1e-9);
  const DenseReml::Result at = dense.evaluate(got);
  const int m = dense.components();
  int i = 0, j = 0, lines = 0;
  double value = 0;
  while (covs >> i >> j >> value) {
    ++lines;
    const double w = at.ai[static_cast<std::size_t>(i - 1) * m + (j - 1)];
    EXPECT_NEAR(value, w, 1e-8 * (1 + std::abs(w))) << i << "," << j;
  }
  EXPECT_EQ(lines, m * (m + 1) / 2);
  std::ifstream parms("AvInfoParms");
  int np = 0;
  parms >> flike >> np;
  EXPECT_EQ(np, m);
  // The elements: the dense average information carried to the scale of
  // the parameters, J' AI J with J = dsigma/dtheta by central differences
  // (at the maximum the term of the second derivatives of sigma vanishes).
  Dense jac(m);  // jac(k, c): dsigma_c / dtheta_k
  for (int k = 1; k <= m; ++k) {
    base::Vec<double> up = estimates.parvec, dn = estimates.parvec;
    const double h = 1e-6 * (1.0 + std::abs(up(k)));
    up(k) += h;
    dn(k) -= h;
    const std::vector<double> su = DenseReml::components_of(up), sd = DenseReml::components_of(dn);
    for (int c = 0; c < m; ++c)
      jac(k - 1, c) = (su[static_cast<std::size_t>(c)] - sd[static_cast<std::size_t>(c)]) / (2.0 * h);
  }
  auto on_parameters = [&](int k, int l) {
    double s = 0.0;
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < m; ++b) s += jac(k, a) * at.ai[static_cast<std::size_t>(a) * m + b] * jac(l, b);
    return s;
  };
  // After the elements and a blank line, one record per covariance matrix:
  // its word, its log-scale flag and its row order.
  std::string line;
  std::getline(parms, line);  // the rest of the head line
  int records = 0, elements = 0;
  bool after_blank = false;
  while (std::getline(parms, line)) {
    if (line.find_first_not_of(' ') == std::string::npos) {
      after_blank = true;
    } else if (!after_blank) {
      std::istringstream w(line);
      ASSERT_TRUE(w >> i >> j >> value) << line;
      ++elements;
      const double want = on_parameters(i - 1, j - 1);
      EXPECT_NEAR(value, want, 1e-5 * (1.0 + std::abs(want))) << "AvInfoParms " << i << "," << j;
    } else if (after_blank) {
      EXPECT_EQ(line.substr(0, 8), "Variance") << line;
      EXPECT_TRUE(line[9] == 'F' || line[9] == 'T') << line;
      // The row order: a permutation of the matrix's rows, padded with
      // zeros to the order of the largest matrix.
      std::istringstream w(line.substr(10));
      std::vector<int> order;
      for (int r; w >> r;)
        if (r != 0) order.push_back(r);
      std::vector<int> sorted = order;
      std::sort(sorted.begin(), sorted.end());
      for (std::size_t r = 0; r < sorted.size(); ++r) EXPECT_EQ(sorted[r], static_cast<int>(r) + 1) << line;
      EXPECT_FALSE(order.empty()) << line;
      ++records;
    }
  }
  EXPECT_EQ(records, numbers.krand + 1);
  EXPECT_EQ(elements, m * (m + 1) / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Models, AiRemlFit,
    ::testing::Values(
        FitCase{"Univariate", std::string(data_columns) +
                                  "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
                                  "VAR animal 1\n2.0\nVAR residual 1\n3.0\n"},
        FitCase{"Multivariate", std::string(data_columns) +
                                    "ANALYSIS MUV 3\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
                                    "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
                                    "VAR animal 3\n0.2 0.05 0.03\n0.15 0.02\n0.1\n"
                                    "VAR residual 3\n0.3 0.08 0.04\n0.25 0.06\n0.2\n"},
        FitCase{"DirectMaternal", std::string(data_columns) +
                                      "ANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nRAN dam NRM\nTRAIT y1 -99\n"
                                      "END MODEL\nVAR animal+dam 2\n0.5 0.05\n0.2\nVAR residual 1\n1.0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// The dense derivative steps with the average-information matrix a
// hundredth of its value: every Newton step a hundred times too long, so
// that the line search cuts each step to a small fraction.
void dense_derivatives_long_steps(std::int32_t iterate, bool first) {
  dense_derivatives(iterate, first);
  const int m = the_dense->components();
  for (int p = 1; p <= m * (m + 1) / 2; ++p) derivs.devl2(p) *= 0.01;
}

}  // namespace

// The end of an AI-REML estimation that met no criterion: the driver marks
// the run unconverged and shows the note; the point reported is the best
// one, below the dense REML maximum.
class AiRemlEnd : public AiRemlFit {
 protected:
  // AI-REML on the univariate model with the given derivative steps and
  // limits; checks the note of the unconverged end with its second line
  // why, and that the best point reported lies below the dense maximum
  // with the dense log L there.
  // below_maximum: the point lies below the maximum by more than 1e-6;
  // otherwise within the criterion on the change of log L of it. rising:
  // the phase ended at its iterate limit after one iterate, and the note
  // gives that iterate's rise, the dense log L at the best point less that
  // at the start.
  void expect_unconverged_end(ai_reml_internal::DerivativeSteps steps, std::int32_t iterates, double norm_limit,
                              std::string why, bool below_maximum = true, bool rising = false) {
    set_up(std::string(data_columns) +
               "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
               "VAR animal 1\n2.0\nVAR residual 1\n3.0\n",
           {{"d.dat", signal_data()}, {"p.ped", ped_text(true)}}, {"--aireml"});
    const DenseReml dense = dense_model("Univariate");
    double m2max = 0;
    dense.maximise(DenseReml::components_of(estimates.parvec), m2max);
    the_dense = &dense;
    ai_reml_internal::derivative_steps = steps;
    maximise.search_type = 1;
    maximise.aireml_its = iterates;
    maximise.aiconv_norm = norm_limit;
    maximise.aiconv_like = 5e-4;
    maximise.ncycle = 1;
    const std::vector<double> start = DenseReml::components_of(estimates.parvec);
    const Outcome out = capture([] { get_estimates(chosen_road()); });
    ASSERT_FALSE(out.stopped) << out.stop << out.out;
    EXPECT_TRUE(maximise.unconverged) << out.out;
    const std::vector<double> got = DenseReml::components_of(estimates.parbest);
    if (rising) {
      char rise[32];
      std::snprintf(rise, sizeof rise, "%.3g", -0.5 * (dense.evaluate(got, false).m2 - dense.evaluate(start, false).m2));
      why += std::string(" with log L rising ") + rise + " an iterate";
    }
    EXPECT_NE(out.out.find(" *** Estimation ended WITHOUT CONVERGENCE\n     " + why + "\n"), std::string::npos)
        << out.out;
    EXPECT_NEAR(-0.5 * dense.evaluate(got, false).m2, estimates.xbest, 1e-8 * std::abs(estimates.xbest));
    if (below_maximum)
      EXPECT_LT(estimates.xbest, -0.5 * m2max - 1e-6);
    else
      EXPECT_LT(-0.5 * m2max - estimates.xbest, maximise.aiconv_like);
  }
};

TEST_F(AiRemlEnd, IterateLimit) {
  expect_unconverged_end(dense_derivatives, 1, 1e-4, "AI-REML: the limit of 1 iterates was reached", true, true);
}

// The change in log L falls below its limit while every step is cut below
// a tenth of the Newton step, the gradient criterion out of reach. The
// information, a hundredth of the true one, predicts a rise a hundred times
// too large, so the test on the change of log L waits until even that is
// below its limit: the end lies within the limit of the maximum, and is
// still said to be unconverged.
TEST_F(AiRemlEnd, FakeConvergence) {
  expect_unconverged_end(
      dense_derivatives_long_steps, 200, 1e-30,
      "AI-REML: the change in log L fell below its limit with step size scale factors below 0.1 throughout", false);
  std::ifstream it("Iterates");
  std::stringstream s;
  s << it.rdbuf();
  EXPECT_NE(s.str().find("Step size scale factors < 0.1 throughout - fake convergence?"), std::string::npos)
      << s.str();
}

// A start near the boundary of the parameter space (genetic correlation
// 0.999 between the first two traits): an early Newton step goes far out
// along a diagonal of the factor on the log scale, and its trial point
// gives equations that are not positive definite. The step is shortened
// until valid; the program's own derivatives and AI matrix then reach the
// dense REML maximum.
TEST_F(AiRemlFit, StartNearTheBoundaryReachesTheDenseMaximum) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS MUV 3\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
                          "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
                          "VAR animal 3\n2.0 2.998 0.03\n4.5 0.02\n0.1\n"
                          "VAR residual 3\n0.3 0.08 0.04\n0.25 0.06\n0.2\n";
  set_up(par, {{"d.dat", signal_data()}, {"p.ped", ped_text(true)}}, {"--aireml"});
  const DenseReml dense = dense_model("Multivariate");
  ASSERT_EQ(dense.components(), estimates.nparm);
  const std::vector<double> start = DenseReml::components_of(estimates.parvec);
  double m2max = 0;
  const std::vector<double> want = dense.maximise(start, m2max);
  maximise.search_type = 1;
  maximise.aireml_its = 40;
  maximise.aiconv_norm = 1e-7;
  maximise.aiconv_like = 1e-9;
  maximise.ncycle = 1;
  // Matrix, row and column of each component, as the dense model has them.
  std::vector<std::array<int, 3>> place;
  for (int p = 1; p <= estimates.nparm; ++p)
    place.push_back({estimates.iparnos(1, p), estimates.iparnos(2, p), estimates.iparnos(3, p)});
  const Outcome out = capture([] { get_estimates(chosen_road()); });
  ASSERT_FALSE(out.stopped) << out.stop << out.out;
  EXPECT_TRUE(maximise.converged) << out.out;
  EXPECT_NE(out.out.find("AI iterate     3"), std::string::npos) << out.out;
  // The matrices of the best point (half storage by rows in model.cov, the
  // traits in their order whatever the order of the factor's rows).
  for (std::size_t m = 0; m < want.size(); ++m) {
    const auto [k, r, c] = place[m];
    const int i = std::min(r, c), j = std::max(r, c), n = model.kkfit(k);
    const double got = model.cov((i - 1) * n - (i - 1) * (i - 2) / 2 + (j - i + 1), k);
    EXPECT_NEAR(got, want[m], 1e-4 * std::max(std::abs(want[m]), 0.1)) << "component " << m + 1;
  }
  EXPECT_NEAR(estimates.xbest, -0.5 * m2max, 1e-6);
}

// A phase of no iterates: the best point, and the lines of no convergence.
TEST_F(Likelihood, AiRemlWithoutIterates) {
  set_up(std::string(data_columns) +
             "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
             "VAR animal 1\n2.0\nVAR residual 1\n3.0\n",
         {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}}, {"--aireml"});
  maximise.ncycle = 1;
  const Value v = evaluate(-1);
  std::int32_t iter = 0;
  double xl = v.logl;
  const Outcome out = capture([&] { ai_reml(0, iter, xl); });
  ASSERT_FALSE(out.stopped) << out.stop;
  EXPECT_NE(out.out.find("*** AIREML : No convergence"), std::string::npos) << out.out;
  std::ifstream it("Iterates");
  std::stringstream s;
  s << it.rdbuf();
  EXPECT_NE(s.str().find("\nAI    0"), std::string::npos) << s.str();  // the line of iterate 0
  EXPECT_NE(s.str().find("AI: Max. no. of iterates reached - not converged!"), std::string::npos) << s.str();
  EXPECT_EQ(maximise.unconv_reason, "AI-REML: the limit of 0 iterates was reached");
  for (int p = 1; p <= estimates.nparm; ++p) EXPECT_EQ(estimates.parvec(p), estimates.parbest(p));
}

// The second derivative-free choice has no maximiser: refused.
TEST_F(Likelihood, PownewIsRefused) {
  set_up(std::string(data_columns) +
             "ANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
             "VAR animal 1\n2.0\nVAR residual 1\n3.0\n",
         {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  maximise.search_type = 4;
  const Outcome out = capture([] { get_estimates(chosen_road()); });
  EXPECT_TRUE(out.stopped);
  EXPECT_NE(out.stop.find("Search type 4 (run option --pownew) has no maximiser"), std::string::npos) << out.stop;
}

}  // namespace tarsil::testing
