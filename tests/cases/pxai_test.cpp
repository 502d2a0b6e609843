// Four traits on generated data (20 covariance components): the default
// search takes parameter-expanded EM rounds first and then average-
// information REML, and ends where pure AI-REML ends.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"
#include "scratch_dir.h"

namespace tarsil::testing {
namespace {

struct Point {
  double logl = 0;
  std::vector<double> covs;  // residual then animal, upper triangles by rows
};

// The best point: the log likelihood at full precision from AvInfoCovs, the
// covariance components from BestPoint.
Point best_point(const TempDir& dir) {
  Point p;
  std::istringstream a(dir.read("AvInfoCovs"));
  a >> p.logl;
  std::istringstream b(dir.read("BestPoint"));
  double head = 0;
  int n = 0, m = 0;
  b >> head >> n >> m;
  b.ignore(std::numeric_limits<std::streamsize>::max(), '\n');  // the rest of line 1 names the data
  double v = 0;
  while (b >> v) p.covs.push_back(v);
  return p;
}

// Element (i, j) of the half-stored order-4 matrix that starts at from.
double element(const std::vector<double>& c, std::size_t from, int i, int j) {
  if (i > j) std::swap(i, j);
  return c[from + static_cast<std::size_t>((i - 1) * 4 - (i - 1) * i / 2 + j - 1)];
}

// The components agree within rel relative to their matrix's scale
// (sqrt of the two variances).
void expect_same_point(const Point& got, const Point& want, double rel) {
  ASSERT_EQ(got.covs.size(), 20u);
  ASSERT_EQ(want.covs.size(), 20u);
  for (std::size_t from : {std::size_t{0}, std::size_t{10}})
    for (int i = 1; i <= 4; ++i)
      for (int j = i; j <= 4; ++j) {
        const double scale = std::sqrt(element(want.covs, from, i, i) * element(want.covs, from, j, j));
        EXPECT_NEAR(element(got.covs, from, i, j), element(want.covs, from, i, j), rel * scale)
            << (from == 0 ? "residual " : "animal ") << i << "," << j;
      }
}

class PxThenAi : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"gen4.par", "gen4.dat", "gen4.ped"})
      for (TempDir* d : {&pxai_, &aireml_})
        d->write(f, read_file(source_path(std::string("tests/cases/pxai/") + f)));
  }
  TempDir pxai_, aireml_;
};

TEST_F(PxThenAi, DefaultSearchEndsAtThePureAiRemlPoint) {
  // The default road with a strict criterion on the change in log L, and
  // pure AI-REML with the same criterion.
  const RunResult px = run_tarsil(pxai_.path(), {"--batch", "--pxai3,40,1e-9", "gen4.par"});
  ASSERT_TRUE(ended_normally(px)) << px.out;
  const RunResult ai = run_tarsil(aireml_.path(), {"--batch", "--aireml40,1e-9", "gen4.par"});
  ASSERT_TRUE(ended_normally(ai)) << ai.out;
  // Three expanded rounds, each gaining, then AI-REML to convergence.
  for (int r = 1; r <= 3; ++r)
    EXPECT_NE(px.out.find("***PX round       " + std::to_string(r)), std::string::npos) << px.out;
  EXPECT_EQ(px.out.find("***EM round"), std::string::npos) << px.out;
  EXPECT_EQ(px.out.find("wrong step"), std::string::npos) << px.out;
  EXPECT_NE(px.out.find("***AI iterate     4"), std::string::npos) << px.out;
  EXPECT_NE(px.out.find("*** AIREML has converged"), std::string::npos) << px.out;
  EXPECT_NE(ai.out.find("*** AIREML has converged"), std::string::npos) << ai.out;
  const Point p = best_point(pxai_), a = best_point(aireml_);
  EXPECT_NEAR(p.logl, a.logl, 1e-6);
  expect_same_point(p, a, 1e-4);

  // The default run with no options takes the same road (with the
  // default, looser criteria) and ends near the same point. Its PX-EM
  // phase ends at its round limit and hands over to AI-REML: only the last
  // phase decides the end, and the run exits 0.
  TempDir plain;
  for (const char* f : {"gen4.par", "gen4.dat", "gen4.ped"})
    plain.write(f, read_file(source_path(std::string("tests/cases/pxai/") + f)));
  const RunResult d = run_tarsil(plain.path(), {"--batch", "gen4.par"});
  ASSERT_TRUE(ended_normally(d)) << d.out;
  EXPECT_NE(d.out.find("***PX round       3"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("*** AIREML has converged"), std::string::npos) << d.out;
  const Point q = best_point(plain);
  EXPECT_NEAR(q.logl, a.logl, 1e-4);
  expect_same_point(q, a, 2e-3);
}

}  // namespace
}  // namespace tarsil::testing
