// Genetic groups as pseudo-animals treated as fixed (PSEUDOFIX) in place of
// the unknown parents of an inbred pedigree, one trait and three traits
// with missing records: log L against the dense REML of the model with the
// groups fixed (group_parents.h), and the first derivatives against central
// differences of the program's own log L and of the dense one, at the
// starting values and after three AI-REML iterates; on the store of the
// equations and on the dense equations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "average_info_dense.h"
#include "units/data_scale.h"
#include "equations/dense/dense_equations.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/information/average_info.h"
#include "linalg/qjroutines.h"
#include "state/derivs.h"
#include "group_parents.h"
#include "likelihood_fixture.h"
#include "state/estimates.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"

namespace tarsil::testing {
namespace {

struct Road {
  const char* name;
  int nt;
  std::vector<std::string> options;
};

void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

const char* starts(int nt) {
  return nt == 1 ? "VAR animal 1\n2.0\nVAR residual 1\n2.0\n"
                 : "VAR animal 3\n1.5 0.3 0.1\n1.2 0.2\n0.8\nVAR residual 3\n1.5 0.3 0.1\n1.5 0.2\n1.0\n";
}

class GroupParents : public OneThreadLikelihood, public ::testing::WithParamInterface<Road> {
 protected:
  // The covariance elements (R, then G, upper triangles by rows) of the
  // program's parameters theta (1-based).
  static std::vector<double> covariances(const std::vector<double>& theta, int nt) {
    std::vector<double> c;
    for (int k : {0, 1}) {
      const Dense s = DenseAi::sigma(theta, k, nt);
      for (int i = 0; i < nt; ++i)
        for (int j = i; j < nt; ++j) c.push_back(s(i, j));
    }
    return c;
  }

  static void expect_dense_agreement(const group_parents::DenseGroupsReml& dense, int nt) {
    const int np = estimates.nparm;
    ASSERT_EQ(np, nt * (nt + 1));
    std::vector<double> theta(static_cast<std::size_t>(np) + 1, 0.0);
    for (int p = 1; p <= np; ++p) theta[static_cast<std::size_t>(p)] = estimates.parvec(p);
    const Value v = evaluate(1);
    const double want = -0.5 * dense.m2(covariances(theta, nt));
    EXPECT_NEAR(v.logl, want, 1e-9 * std::abs(want));
    // Central differences of both log L in the program's parameters.
    std::vector<double> fd(static_cast<std::size_t>(np) + 1), dense_fd(static_cast<std::size_t>(np) + 1);
    for (int p = 1; p <= np; ++p) {
      const double h = 1e-4 * (std::abs(estimates.parvec(p)) + 0.5);
      ASSERT_FALSE(estimates.parlogs(p) && estimates.parvec(p) - h < numbers.xlsmall) << "parameter " << p;
      fd[static_cast<std::size_t>(p)] = (moved_parameter(p, h) - moved_parameter(p, -h)) / (2.0 * h);
      std::vector<double> up = theta, down = theta;
      up[static_cast<std::size_t>(p)] += h;
      down[static_cast<std::size_t>(p)] -= h;
      dense_fd[static_cast<std::size_t>(p)] =
          (-0.5 * dense.m2(covariances(up, nt)) + 0.5 * dense.m2(covariances(down, nt))) / (2.0 * h);
    }
    evaluate(1);
    const Outcome run = capture([] { derivatives_mmm(); });
    ASSERT_FALSE(run.stopped) << run.stop << run.out;
    for (int p = 1; p <= np; ++p) {
      const double f = fd[static_cast<std::size_t>(p)], g = dense_fd[static_cast<std::size_t>(p)];
      EXPECT_NEAR(f, g, 1e-5 * (1.0 + std::abs(g))) << "log L of the program and the dense one, parameter " << p;
      EXPECT_NEAR(derivs.devl1(p), f, 2e-5 * (1.0 + std::abs(f))) << "parameter " << p;
    }
  }
};

TEST_P(GroupParents, DerivativesAreThoseOfLogL) {
  const Road& road = GetParam();
  const group_parents::Data data = group_parents::make_data();
  const std::map<std::string, std::string> files = {{"data.txt", data.dat}, {"animal.ped", data.ped}};
  const std::string par = group_parents::parameter_file(road.nt, starts(road.nt));
  if (std::find(road.options.begin(), road.options.end(), "--dense") == road.options.end()) {
    set_up(par, files, road.options);
  } else {
    // The dense equations take their own set-up in place of the store.
    reset_estimation_blocks();
    const Outcome setup = run_setup(par, files, road.options);
    ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
    const Outcome prep = capture([] {
      setup4like();
      setupdense();
      alloc_resids();
    });
    ASSERT_FALSE(prep.stopped) << prep.stop << prep.out;
    ASSERT_TRUE(options.dense_mme);
  }
  ASSERT_EQ(pseudo_fixed_levels(1), group_parents::ngroups);
  const group_parents::DenseGroupsReml dense(data, road.nt);
  {
    SCOPED_TRACE("at the start");
    expect_dense_agreement(dense, road.nt);
  }
  if (HasFatalFailure()) return;
  const std::vector<double> start(estimates.parvec.begin(), estimates.parvec.end());
  const Outcome steps = ai_reml_from_here(3, 1e-12, 1e-12);
  ASSERT_FALSE(steps.stopped) << steps.stop << steps.out;
  double moved = 0.0;
  for (int p = 1; p <= estimates.nparm; ++p)
    moved = std::max(moved, std::abs(estimates.parvec(p) - start[static_cast<std::size_t>(p - 1)]));
  ASSERT_GT(moved, 1e-3);
  SCOPED_TRACE("after three iterates");
  expect_dense_agreement(dense, road.nt);
}

INSTANTIATE_TEST_SUITE_P(Roads, GroupParents,
                         ::testing::Values(Road{"OneTrait", 1, {}}, Road{"ThreeTraitsWithMissingRecords", 3, {}},
                                           Road{"OneTraitDenseEquations", 1, {"--dense"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The average information at points where the genetic matrix is nearly
// singular (a tiny variance; a last pivot of 1/50 of the standard
// deviation of its trait), against the dense 1/2 B'PB of the model (B =
// dV P y) in the covariance components. The animals' solutions are
// u + Q g; K^-1 Q g lies in the columns of the groups, which P sweeps
// out, but outweighs K^-1 u there by orders of magnitude, and working
// variables taken from the whole solutions left the information to the
// rounding of that cancellation: of the one trait (at a variance of 1e-6)
// the genetic variance's information came out as -2164 for 170, of the
// three traits elements were off by up to 1e-8 of the largest. From the
// random part alone they agree to 4e-11 of it; the bound is 1e-9. A
// variance of 1e-6 is now below the eigenvalue zero of the trait's scale:
// the case starts at 1e-5, where the whole solutions still fail.
struct NearSingular {
  const char* name;
  int nt;
  const char* starts;
};

void PrintTo(const NearSingular& c, std::ostream* os) { *os << c.name; }

class GroupParentsInformation : public OneThreadLikelihood, public ::testing::WithParamInterface<NearSingular> {};

TEST_P(GroupParentsInformation, EqualsTheDenseInformationNearASingularGeneticMatrix) {
  const NearSingular& c = GetParam();
  const group_parents::Data data = group_parents::make_data();
  set_up(group_parents::parameter_file(c.nt, c.starts), {{"data.txt", data.dat}, {"animal.ped", data.ped}});
  ASSERT_EQ(pseudo_fixed_levels(1), group_parents::ngroups);
  const int np = estimates.nparm;
  ASSERT_EQ(np, c.nt * (c.nt + 1));
  std::vector<double> theta(static_cast<std::size_t>(np) + 1, 0.0);
  for (int p = 1; p <= np; ++p) theta[static_cast<std::size_t>(p)] = estimates.parvec(p);
  std::vector<double> cov;
  for (int k : {0, 1}) {
    const Dense s = DenseAi::sigma(theta, k, c.nt);
    for (int i = 0; i < c.nt; ++i)
      for (int j = i; j < c.nt; ++j) cov.push_back(s(i, j));
  }
  std::vector<double> grad, ai;
  group_parents::DenseGroupsReml(data, c.nt).derivatives(cov, grad, ai);
  double big = 0.0;
  for (double x : ai) big = std::max(big, std::abs(x));
  evaluate(1);
  const Outcome run = capture([] { average_info(1); });
  ASSERT_FALSE(run.stopped) << run.stop << run.out;
  for (int a = 1; a <= np; ++a)
    for (int b = a; b <= np; ++b)
      EXPECT_NEAR(-derivs.devl2(ihmssf(a, b, np)), ai[static_cast<std::size_t>(b - 1) * np + (a - 1)], 1e-9 * big)
          << "components " << a << " " << b;
}

INSTANTIATE_TEST_SUITE_P(
    Points, GroupParentsInformation,
    ::testing::Values(NearSingular{"OneTraitTinyVariance", 1, "VAR animal 1\n1e-5\nVAR residual 1\n2.0\n"},
                      // G = L L', L of rows (1.2), (0.5, 0.9), (0.3, 0.4, 0.01).
                      NearSingular{"ThreeTraitsSmallPivot", 3,
                                   "VAR animal 3\n1.44 0.6 0.36\n1.06 0.51\n0.2501\n"
                                   "VAR residual 3\n1.5 0.3 0.1\n1.5 0.2\n1.0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarsil::testing
