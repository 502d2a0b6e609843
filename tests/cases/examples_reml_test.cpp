// The worked examples of examples/ that estimate covariance components,
// each run as the manual says. The key result of each is checked against
// the REML log likelihood formed densely here from the example's data and
// pedigree files with the covariance matrix V of the records the model
// implies: at the estimates it equals the maximum the program reports, and
// moving any parameter either way lowers it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstddef>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_nrm.h"
#include "environment.h"
#include "example_checks.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "summation_reference.h"

namespace tarsil::testing {
namespace {

using Rows = std::vector<std::vector<double>>;
using Sym = std::vector<std::vector<double>>;

// The numerator relationships of a pedigree file of animals 1..n in order:
// element (i, j) of animals i and j.
struct Relationships {
  explicit Relationships(const std::string& ped_text)
      : a(tabular_nrm(read_pedigree(ped_text))), n(static_cast<int>(std::lround(std::sqrt(a.size())))) {}
  double operator()(double i, double j) const {
    return a[static_cast<std::size_t>(std::lround(j) - 1) * static_cast<std::size_t>(n) +
             static_cast<std::size_t>(std::lround(i) - 1)];
  }
  std::vector<double> a;
  int n;
};

long as_long(double x) { return std::lround(x); }

// The covariance matrices held in theta as upper triangles by rows, of the
// given orders.
std::vector<Sym> matrices_of(const std::vector<double>& theta, const std::vector<int>& orders) {
  std::vector<Sym> m;
  std::size_t at = 0;
  for (int k : orders) m.push_back(take_matrix(theta, at, k));
  return m;
}

// Copies the example into dir with the lines given of its parameter file
// replaced by with.
void copy_example_replacing(const TempDir& dir, const std::string& name, const std::string& given,
                            const std::string& with) {
  copy_example(dir, name);
  std::string par = dir.read(name + ".par");
  const auto at = par.find(given);
  ASSERT_NE(at, std::string::npos) << par;
  par.replace(at, given.size(), with);
  dir.write(name + ".par", par);
}

// Runs the example, expecting a normal end, its screen and log in plain
// words and lines within the screen.
RunResult run_example(const TempDir& dir, const std::vector<std::string>& args) {
  RunResult r = run_tarsil(dir.path(), args);
  EXPECT_TRUE(ended_normally(r)) << r.out << r.err;
  expect_plain_screen_and_log(r, dir.path());
  return r;
}

// Copies the example into dir, runs it as the manual says and reads the
// best point it wrote.
BestPointFile estimate_example(const TempDir& dir, const std::string& name) {
  copy_example(dir, name);
  run_example(dir, {"--batch", name + ".par"});
  return read_best_point(dir.read("BestPoint"));
}

// -> log L of the records with covariance matrix V, element (i, j) of
// records i and j (from 0) given by cov(i, j), and the design x and the
// records y.
template <class F>
double logl_of(int n, F cov, const Design& x, const std::vector<double>& y) {
  std::vector<double> v(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(j) * n + i] = cov(i, j);
  return dense_logl(std::move(v), x, y);
}

TEST(WorkedExamples, RepeatedRecordsAnimalAndPermanentEnvironment) {
  OneThread one;
  TempDir dir;
  const BestPointFile best = estimate_example(dir, "repeated");
  ASSERT_EQ(best.values.size(), 3u);  // residual, animal, pe
  // animal pe hys sex age y
  const Rows recs = numbers_by_line(dir.read("repeated.dat"));
  const Relationships a(dir.read("repeated.ped"));
  const int n = static_cast<int>(recs.size());
  Design x(n);
  std::vector<long> hys, sex;
  std::vector<double> age, y;
  for (const auto& r : recs) {
    hys.push_back(as_long(r[2]));
    sex.push_back(as_long(r[3]));
    age.push_back(r[4]);
    y.push_back(r[5]);
  }
  x.add_factor(hys);
  x.add_factor(sex);
  x.add(age);
  auto logl_at = [&](const std::vector<double>& t) {
    return logl_of(
        n,
        [&](int i, int j) {
          return t[1] * a(recs[i][0], recs[j][0]) + (recs[i][1] == recs[j][1] ? t[2] : 0.0) + (i == j ? t[0] : 0.0);
        },
        x, y);
  };
  const auto m = matrices_of(best.values, {1, 1, 1});
  expect_maximum(logl_at, best.values, best.logl(), steps_for(m), {"residual", "animal", "pe"});
}

// The dense log L of the bivariate example (birth weight and tarsus of
// the example data, each trait with its own sex and birth-year effects and
// animal effect) at theta: the residual and the animal matrices, 2 x 2
// each, as upper triangles by rows.
std::function<double(const std::vector<double>&)> bivariate_logl(const TempDir& dir) {
  // One row per trait value that is not missing (-99): animal mother byear
  // sex bwt tarsus.
  struct Row {
    int rec, trait;
    double animal;
  };
  std::vector<Row> rows;
  std::vector<long> sex, byear;
  std::vector<double> y;
  const Rows recs = numbers_by_line(dir.read("gryphon.dat"));
  for (std::size_t r = 0; r < recs.size(); ++r)
    for (int t = 0; t < 2; ++t) {
      const double value = recs[r][static_cast<std::size_t>(4 + t)];
      if (value == -99.0) continue;
      rows.push_back({static_cast<int>(r), t, recs[r][0]});
      sex.push_back(100 * t + as_long(recs[r][3]));
      byear.push_back(10000 * t + as_long(recs[r][2]));
      y.push_back(value);
    }
  const int n = static_cast<int>(rows.size());
  Design x(n);
  x.add_factor(sex);
  x.add_factor(byear);
  const Relationships a(dir.read("gryphon.ped"));
  return [rows, x, y, a, n](const std::vector<double>& t) {
    const auto m = matrices_of(t, {2, 2});
    const Sym &res = m[0], &gen = m[1];
    return logl_of(
        n,
        [&](int i, int j) {
          const Row &ri = rows[static_cast<std::size_t>(i)], &rj = rows[static_cast<std::size_t>(j)];
          return gen[ri.trait][rj.trait] * a(ri.animal, rj.animal) + (ri.rec == rj.rec ? res[ri.trait][rj.trait] : 0.0);
        },
        x, y);
  };
}

TEST(WorkedExamples, BivariateWithMissingTraits) {
  OneThread one;
  TempDir dir;
  const BestPointFile best = estimate_example(dir, "bivariate");
  ASSERT_EQ(best.values.size(), 6u);  // residual, animal: 2 x 2 each
  expect_maximum(bivariate_logl(dir), best.values, best.logl(), steps_for(matrices_of(best.values, {2, 2})),
                 names_for({{"residual", 2}, {"animal", 2}}));
}

// The residual matrix of both traits held at the identity (VAR ... IDE
// without values, held by FIXVAR): every subject's records weigh alone and
// unweighted, the run estimates the animal matrix only, and the point is the
// maximum of the dense log L over it with the residual at I.
TEST(WorkedExamples, BivariateWithTheResidualHeldAtTheIdentity) {
  OneThread one;
  TempDir dir;
  copy_example_replacing(dir, "bivariate", "VAR residual 2\n4.0 1.0\n12.0\n",
                         "VAR residual 2 IDE\nFIXVAR\nresidual ALL\nEND\n");
  run_example(dir, {"--batch", "bivariate.par"});
  const BestPointFile best = read_best_point(dir.read("BestPoint"));
  ASSERT_EQ(best.values.size(), 6u);
  EXPECT_EQ(std::vector<double>(best.values.begin(), best.values.begin() + 3), (std::vector<double>{1.0, 0.0, 1.0}));
  std::vector<double> steps = steps_for(matrices_of(best.values, {2, 2}));
  std::fill(steps.begin(), steps.begin() + 3, 0.0);
  expect_maximum(bivariate_logl(dir), best.values, best.logl(), steps, names_for({{"residual", 2}, {"animal", 2}}));
}

// The residual held at the identity and the animal matrix diagonal: with
// its two variances (DIA) or with one variance common to both traits
// (DIAG1, one parameter that moves both diagonal elements). The point the
// run ends at is the maximum of the dense log L over the animal variances,
// the residual at I.
TEST(WorkedExamples, BivariateDiagonalAnimalWithTheResidualHeldAtTheIdentity) {
  struct Form {
    const char* var_lines;
    bool common;
  };
  for (const Form f : {Form{"VAR animal 2 DIA\n3.0 10.0\n", false}, Form{"VAR animal 2 DIAG1\n3.0 3.0\n", true}}) {
    SCOPED_TRACE(f.var_lines);
    OneThread one;
    TempDir dir;
    copy_example_replacing(dir, "bivariate", "VAR animal 2\n3.0 1.0\n10.0\nVAR residual 2\n4.0 1.0\n12.0\n",
                           std::string(f.var_lines) + "VAR residual 2 IDE\nFIXVAR\nresidual ALL\nEND\n");
    run_example(dir, {"--batch", "bivariate.par"});  // exits 0: converged
    const BestPointFile best = read_best_point(dir.read("BestPoint"));
    // The residual's three values, then the animal's variances.
    ASSERT_EQ(best.values.size(), f.common ? 4u : 5u);
    EXPECT_EQ(std::vector<double>(best.values.begin(), best.values.begin() + 3), (std::vector<double>{1.0, 0.0, 1.0}));
    const auto dense = bivariate_logl(dir);
    // Only the animal variances move: theta holds them alone.
    const bool common = f.common;
    auto logl_at = [&](const std::vector<double>& v) {
      const double v1 = v[0], v2 = common ? v[0] : v[1];
      return dense({1.0, 0.0, 1.0, v1, 0.0, v2});
    };
    const std::vector<double> theta(best.values.begin() + 3, best.values.end());
    std::vector<double> steps;
    for (double v : theta) steps.push_back(0.05 * v);
    expect_maximum(logl_at, theta, best.logl(), steps,
                   common ? std::vector<std::string>{"animal common variance"}
                          : std::vector<std::string>{"animal 1 1", "animal 2 2"});
  }
}

// EM-type rounds for a diagonal animal matrix with the residual held at
// the identity of the traits' units (in the standard units the analysis
// runs in, a diagonal matrix held at its values): each road ends at the
// maximum of the dense log L over the animal variances, to the accuracy
// its stopping rule gives.
TEST(WorkedExamples, BivariateDiagonalAnimalWithTheResidualAtTheIdentityByEmRounds) {
  for (const char* option : {"--emalg", "--pxem", "--pxai"}) {
    SCOPED_TRACE(option);
    OneThread one;
    TempDir dir;
    copy_example_replacing(dir, "bivariate", "VAR animal 2\n3.0 1.0\n10.0\nVAR residual 2\n4.0 1.0\n12.0\n",
                           "VAR animal 2 DIA\n3.0 10.0\nVAR residual 2 IDE\nFIXVAR\nresidual ALL\nEND\n");
    const RunResult r = run_tarsil(dir.path(), {option, "--batch", "bivariate.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const BestPointFile best = read_best_point(dir.read("BestPoint"));
    ASSERT_EQ(best.values.size(), 5u);
    EXPECT_EQ(std::vector<double>(best.values.begin(), best.values.begin() + 3), (std::vector<double>{1.0, 0.0, 1.0}));
    const auto dense = bivariate_logl(dir);
    EXPECT_NEAR(best.logl(), dense({1.0, 0.0, 1.0, best.values[3], 0.0, best.values[4]}), 1e-5);
    // The dense log L at the variances of the end point is within the EM
    // rounds' stopping rule of its maximum: a better point is not more
    // than 1e-4 above, whichever variance moves.
    for (const int k : {3, 4})
      for (const double f : {0.98, 1.02}) {
        std::vector<double> v(best.values.begin(), best.values.end());
        v[static_cast<std::size_t>(k)] *= f;
        EXPECT_LT(dense({1.0, 0.0, 1.0, v[3], 0.0, v[4]}), best.logl() + 1e-4) << "variance " << k - 2 << " times " << f;
      }
  }
}

// The dense log L of the maternal example (birth weight with sex and
// birth-year effects, direct and maternal genetic effects) at theta: the
// residual variance, then the joint matrix of the two effects as an upper
// triangle by rows.
std::function<double(const std::vector<double>&)> maternal_logl(const TempDir& dir) {
  Rows recs;
  for (const auto& r : numbers_by_line(dir.read("gryphon.dat")))
    if (r[4] != -99.0) recs.push_back(r);
  const int n = static_cast<int>(recs.size());
  Design x(n);
  std::vector<long> sex, byear;
  std::vector<double> y;
  for (const auto& r : recs) {
    byear.push_back(as_long(r[2]));
    sex.push_back(as_long(r[3]));
    y.push_back(r[4]);
  }
  x.add_factor(sex);
  x.add_factor(byear);
  const Relationships a(dir.read("gryphon.ped"));
  return [recs, n, x, y, a](const std::vector<double>& t) {
    return logl_of(
        n,
        [&](int i, int j) {
          const auto &ri = recs[static_cast<std::size_t>(i)], &rj = recs[static_cast<std::size_t>(j)];
          return t[1] * a(ri[0], rj[0]) + t[2] * (a(ri[0], rj[1]) + a(ri[1], rj[0])) + t[3] * a(ri[1], rj[1]) +
                 (i == j ? t[0] : 0.0);
        },
        x, y);
  };
}

TEST(WorkedExamples, DirectAndMaternalGeneticEffects) {
  OneThread one;
  TempDir dir;
  const BestPointFile best = estimate_example(dir, "maternal");
  ASSERT_EQ(best.values.size(), 4u);  // residual; direct, covariance, maternal
  expect_maximum(maternal_logl(dir), best.values, best.logl(), steps_for(matrices_of(best.values, {1, 2})),
                 names_for({{"residual", 1}, {"animal+mother", 2}}));
}

// The joint matrix of the direct and maternal effects held diagonal (DIA:
// two variances, DIAG1: one common variance). On the log scale of the
// variances (the default) the run stops with status 1, saying in a line
// that names the parameter file to give --nologd; with --nologd it ends at
// the maximum of the dense log L, the covariance at 0.
TEST(WorkedExamples, DiagonalJointMatrixOfDirectAndMaternalEffects) {
  struct Form {
    const char* var_lines;
    bool common;
  };
  for (const Form f : {Form{"VAR animal+mother 2 DIA\n2.0 1.0\n", false},
                       Form{"VAR animal+mother 2 DIAG1\n2.0 2.0\n", true}}) {
    SCOPED_TRACE(f.var_lines);
    OneThread one;
    TempDir dir;
    copy_example_replacing(dir, "maternal", "VAR animal+mother 2\n2.0 0.0\n1.0\n", f.var_lines);
    const RunResult refused = run_tarsil(dir.path(), {"--batch", "maternal.par"});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("\"maternal.par\": a diagonal matrix (DIA, DIAG1) on the log scale of its variances "
                               "is not available"),
              std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("give --nologd"), std::string::npos) << refused.out;

    run_example(dir, {"--nologd", "--batch", "maternal.par"});
    const BestPointFile best = read_best_point(dir.read("BestPoint"));
    ASSERT_EQ(best.values.size(), f.common ? 2u : 3u);  // residual; the variances
    const auto dense = maternal_logl(dir);
    const bool common = f.common;
    auto logl_at = [&](const std::vector<double>& t) {
      return dense({t[0], t[1], 0.0, common ? t[1] : t[2]});
    };
    std::vector<double> steps;
    for (double v : best.values) steps.push_back(0.05 * v);
    expect_maximum(logl_at, best.values, best.logl(), steps,
                   common ? std::vector<std::string>{"residual", "common variance"}
                          : std::vector<std::string>{"residual", "direct", "maternal"});
  }
}

TEST(WorkedExamples, RandomRegressionOnTestDays) {
  OneThread one;
  TempDir dir;
  const BestPointFile best = estimate_example(dir, "testday");
  ASSERT_EQ(best.values.size(), 7u);  // residual; animal 2 x 2; pe 2 x 2
  // animal pe hys sex dim y; dim taken to [-1, 1] by its range in the data.
  const Rows recs = numbers_by_line(dir.read("testday.dat"));
  const int n = static_cast<int>(recs.size());
  double lo = 1e30, hi = -1e30;
  for (const auto& r : recs) {
    lo = std::min(lo, r[4]);
    hi = std::max(hi, r[4]);
  }
  std::vector<std::vector<double>> phi;  // P0..P3 of each record
  std::vector<long> hys, sex;
  std::vector<double> y;
  for (const auto& r : recs) {
    const double u = -1.0 + 2.0 * (r[4] - lo) / (hi - lo);
    phi.push_back({legendre(0, u), legendre(1, u), legendre(2, u), legendre(3, u)});
    hys.push_back(as_long(r[2]));
    sex.push_back(as_long(r[3]));
    y.push_back(r[5]);
  }
  Design x(n);
  x.add_factor(hys);
  x.add_factor(sex);
  for (int k = 1; k <= 3; ++k) {  // the fixed curve dim(3,LEG): orders 1 to 3
    std::vector<double> c;
    for (const auto& p : phi) c.push_back(p[static_cast<std::size_t>(k)]);
    x.add(c);
  }
  const Relationships a(dir.read("testday.ped"));
  auto logl_at = [&](const std::vector<double>& t) {
    const auto m = matrices_of(t, {1, 2, 2});
    const Sym &ka = m[1], &kp = m[2];
    return logl_of(
        n,
        [&](int i, int j) {
          const auto &pi = phi[static_cast<std::size_t>(i)], &pj = phi[static_cast<std::size_t>(j)];
          double ga = 0.0, gp = 0.0;
          for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) {
              ga += pi[r] * ka[r][c] * pj[c];
              gp += pi[r] * kp[r][c] * pj[c];
            }
          return ga * a(recs[i][0], recs[j][0]) + (recs[i][1] == recs[j][1] ? gp : 0.0) + (i == j ? t[0] : 0.0);
        },
        x, y);
  };
  expect_maximum(logl_at, best.values, best.logl(), steps_for(matrices_of(best.values, {1, 2, 2})),
                 names_for({{"residual", 1}, {"animal", 2}, {"pe", 2}}));
}

// Records of traits given one per line (trait animal hys sex age value),
// the design of one model for the listed traits: hys, sex and a regression
// on age, each within the trait; rows in file order.
struct TraitLines {
  struct Row {
    int trait;  // 0-based position among the traits analysed
    double animal;
  };
  std::vector<Row> rows;
  std::vector<double> y;
  Design x{0};
};

TraitLines trait_lines(const std::string& data, const std::vector<int>& traits) {
  TraitLines d;
  std::vector<long> hys, sex;
  std::vector<std::vector<double>> age(traits.size());
  for (const auto& r : numbers_by_line(data)) {
    int pos = -1;
    for (std::size_t k = 0; k < traits.size(); ++k)
      if (as_long(r[0]) == traits[k]) pos = static_cast<int>(k);
    if (pos < 0) continue;
    d.rows.push_back({pos, r[1]});
    hys.push_back(1000 * pos + as_long(r[2]));
    sex.push_back(1000 * pos + as_long(r[3]));
    for (std::size_t k = 0; k < traits.size(); ++k) age[k].push_back(static_cast<int>(k) == pos ? r[4] : 0.0);
    d.y.push_back(r[5]);
  }
  d.x = Design(static_cast<int>(d.rows.size()));
  d.x.add_factor(hys);
  d.x.add_factor(sex);
  for (auto& c : age) d.x.add(c);
  return d;
}

// -> log L of a model with residual matrix res and genetic matrix gen over
// the traits of d (records of one animal share the residual covariances).
double trait_lines_logl(const TraitLines& d, const Relationships& a, const Sym& res, const Sym& gen) {
  const int n = static_cast<int>(d.rows.size());
  return logl_of(
      n,
      [&](int i, int j) {
        const auto &ri = d.rows[static_cast<std::size_t>(i)], &rj = d.rows[static_cast<std::size_t>(j)];
        return gen[ri.trait][rj.trait] * a(ri.animal, rj.animal) +
               (ri.animal == rj.animal ? res[ri.trait][rj.trait] : 0.0);
      },
      d.x, d.y);
}

TEST(WorkedExamples, GeneticMatrixAtReducedRank) {
  OneThread one;
  TempDir dir;
  const BestPointFile best = estimate_example(dir, "reduced_rank");
  ASSERT_EQ(best.values.size(), 12u);
  const auto m = matrices_of(best.values, {3, 3});
  // The genetic matrix has rank 2: G = L L' with L the two leading
  // eigenvectors scaled by the roots of their eigenvalues.
  Sym vec;
  const std::vector<double> ev = eigen(m[1], &vec);
  EXPECT_LT(std::abs(ev[0]), 1e-9 * ev[2]) << "the smallest eigenvalue of the genetic matrix";
  EXPECT_GT(ev[1], 1e-3 * ev[2]);
  std::vector<double> theta;  // residual triangle, then L by rows
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j) theta.push_back(m[0][i][j]);
  for (int i = 0; i < 3; ++i)
    for (int c = 1; c <= 2; ++c) theta.push_back(vec[i][c] * std::sqrt(ev[static_cast<std::size_t>(c)]));
  const TraitLines d = trait_lines(dir.read("gen3.dat"), {1, 2, 3});
  const Relationships a(dir.read("gen3.ped"));
  auto logl_at = [&](const std::vector<double>& t) {
    std::size_t at = 0;
    const Sym res = take_matrix(t, at, 3);
    Sym gen(3, std::vector<double>(3, 0.0));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int c = 0; c < 2; ++c) gen[i][j] += t[static_cast<std::size_t>(6 + 2 * i + c)] * t[static_cast<std::size_t>(6 + 2 * j + c)];
    return trait_lines_logl(d, a, res, gen);
  };
  std::vector<double> steps = steps_for({m[0]});
  std::vector<std::string> names = names_for({{"residual", 3}});
  for (int i = 0; i < 3; ++i)
    for (int c = 1; c <= 2; ++c) {
      steps.push_back(0.05 * std::sqrt(ev[static_cast<std::size_t>(c)]));
      names.push_back("factor " + std::to_string(i + 1) + "," + std::to_string(c));
    }
  expect_maximum(logl_at, theta, best.logl(), steps, names);
}

// The estimates of a reduced-rank analysis hold a singular matrix, which
// --blup -c solves in the equations of its principal components, as the
// estimation does: the run's closing lines point to FORCE-SE or --blup -c,
// and --blup -c ends with status 0 and the solutions on the scale of the
// traits with their standard errors (their values against the dense
// reference: lower_rank_points_test.cpp). At values given, a matrix that
// is not semi-definite is refused, naming the matrix, where its values
// stand and what to give; one above the fitted rank is solved at its
// leading factor, which the run says.
TEST(WorkedExamples, ReducedRankEstimatesAreSolvedByBlupAtTheBestPoint) {
  OneThread one;
  TempDir dir;
  copy_example(dir, "reduced_rank");
  const RunResult est = run_example(dir, {"--batch", "reduced_rank.par"});
  EXPECT_NE(est.out.find("FORCE-SE in the SPECIAL block, or run again with --blup -c (BLUP at the best point)."),
            std::string::npos)
      << est.out;
  const RunResult blup = run_tarsil(dir.path(), {"--blup", "-c", "--batch", "reduced_rank.par"});
  EXPECT_EQ(blup.status, 0) << blup.out << blup.err;
  EXPECT_NE(blup.out.find("(fitted at rank 2 of order 3): solved in the equations of its principal components"),
            std::string::npos)
      << blup.out;
  const std::string tr = dir.read("RnSoln_animal-tr.dat");
  EXPECT_NE(tr.substr(0, tr.find('\n')).find("St.Error"), std::string::npos) << tr.substr(0, 200);

  const std::string par = dir.read("reduced_rank.par");
  const std::string given = "VAR animal 3 2\n3.0 2.0 0.5\n10.0 1.5\n1.0\n";
  ASSERT_NE(par.find(given), std::string::npos);
  // The example's own values: a matrix of rank 3.
  const RunResult a = run_tarsil(dir.path(), {"--blup", "--batch", "reduced_rank.par"});
  EXPECT_EQ(a.status, 0) << a.out;
  EXPECT_NE(a.out.find(" ... rank 3, above its fitted rank 2: the equations take the first 2 columns of its pivoted"
                       " Cholesky factor\n"),
            std::string::npos)
      << a.out;
  std::string indefinite = par;
  indefinite.replace(indefinite.find(given), given.size(), "VAR animal 3 2\n3.0 2.0 0.5\n1.0 1.5\n1.0\n");
  dir.write("reduced_rank.par", indefinite);
  const RunResult b = run_tarsil(dir.path(), {"--blup", "--batch", "reduced_rank.par"});
  EXPECT_EQ(b.status, 1) << b.out << b.err;
  for (const char* line : {"... the covariance matrix of \"animal\" is not positive semi-definite",
                           "... it is fitted at rank 2 of order 3, its factor in the equations: give a semi-definite "
                           "matrix\n"})
    EXPECT_NE(b.out.find(line), std::string::npos) << line << "\n" << b.out;
}

TEST(WorkedExamples, SocialEffectsOfPenMates) {
  OneThread one;
  TempDir dir;
  const BestPointFile best = estimate_example(dir, "social");
  ASSERT_EQ(best.values.size(), 4u);  // residual; direct, covariance, social
  // animal social pen sex age y: a record carries its own direct effect
  // and the social effects of the others in its pen.
  const Rows recs = numbers_by_line(dir.read("social.dat"));
  const int n = static_cast<int>(recs.size());
  std::map<long, std::vector<double>> pens;
  for (const auto& r : recs) pens[as_long(r[2])].push_back(r[1]);
  const Relationships a(dir.read("social.ped"));
  // D(r, s) = a(own r, own s); C(r, s) = sum over the mates l of s of
  // a(own r, l); S(r, s) = sum over mates k of r and l of s of a(k, l).
  std::vector<double> dd(static_cast<std::size_t>(n) * n), cc(dd.size()), ss(dd.size());
  auto mates = [&](int r) {
    std::vector<double> m;
    for (double id : pens.at(as_long(recs[r][2])))
      if (id != recs[r][1]) m.push_back(id);
    return m;
  };
  for (int j = 0; j < n; ++j) {
    const auto mj = mates(j);
    for (int i = 0; i < n; ++i) {
      const auto mi = mates(i);
      const std::size_t e = static_cast<std::size_t>(j) * n + i;
      dd[e] = a(recs[i][0], recs[j][0]);
      for (double l : mj) cc[e] += a(recs[i][0], l);
      for (double k : mi)
        for (double l : mj) ss[e] += a(k, l);
    }
  }
  Design x(n);
  std::vector<long> sex;
  std::vector<double> y;
  for (const auto& r : recs) {
    sex.push_back(as_long(r[3]));
    y.push_back(r[5]);
  }
  x.add_factor(sex);
  auto logl_at = [&](const std::vector<double>& t) {
    return logl_of(
        n,
        [&](int i, int j) {
          const std::size_t e = static_cast<std::size_t>(j) * n + i, f = static_cast<std::size_t>(i) * n + j;
          return t[1] * dd[e] + t[2] * (cc[e] + cc[f]) + t[3] * ss[e] + (i == j ? t[0] : 0.0);
        },
        x, y);
  };
  expect_maximum(logl_at, best.values, best.logl(), steps_for(matrices_of(best.values, {1, 2})),
                 names_for({{"residual", 1}, {"animal+social", 2}}));

  // --best reports the stored point without reading the data: the social
  // effect is named, its groups (counted from the data) are not.
  run_example(dir, {"--best", "--batch", "social.par"});
  const std::string sum = dir.read("BestSoFar.out");
  EXPECT_NE(sum.find("\"Social\" genetic effect -- group: \"pen\""), std::string::npos) << sum;
  EXPECT_EQ(sum.find("No. of groups"), std::string::npos) << sum;
  const std::size_t at = sum.find("Maximum log L so far   =");
  ASSERT_NE(at, std::string::npos) << sum;
  EXPECT_NEAR(std::stod(sum.substr(at + 24, 20)), best.logl(), 1e-3);
}

// The penalised log L: log L less the tuning factor over twice the number
// of traits times the sum of squared deviations of the canonical
// eigenvalues (bounded to [1e-4, 1 - 1e-4]) from their mean.
double penalised(double logl, const Sym& res, const Sym& gen, double factor) {
  Sym p = gen;
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t j = 0; j < p.size(); ++j) p[i][j] += res[i][j];
  std::vector<double> lambda = relative_eigen(gen, p);
  double mean = 0.0;
  for (double& l : lambda) {
    l = std::min(std::max(l, 1e-4), 1.0 - 1e-4);
    mean += l / static_cast<double>(lambda.size());
  }
  double ss = 0.0;
  for (double l : lambda) ss += (l - mean) * (l - mean);
  return logl - factor / (2.0 * static_cast<double>(lambda.size())) * ss;
}

// The penalised example run with the run options given: at each tuning
// factor the maximum of the dense penalised log L, and the canonical
// eigenvalues drawn together as the factor grows.
void expect_penalised_estimates(const std::vector<std::string>& options) {
  OneThread one;
  TempDir dir;
  copy_example(dir, "penalised");
  std::vector<std::string> args = {"--batch"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("penalised.par");
  run_example(dir, args);
  const TraitLines d = trait_lines(dir.read("traits3.dat"), {1, 2, 3});
  const Relationships a(dir.read("traits3.ped"));
  for (const char* tau : {"10.000", "100.000"}) {
    SCOPED_TRACE(tau);
    const double factor = std::stod(tau);
    // Factor, penalised and unpenalised log L; residual and genetic
    // matrices.
    const BestPointFile best = read_best_point(dir.read(std::string("BestPoint.tau=") + tau));
    ASSERT_EQ(best.head.size(), 3u);
    ASSERT_EQ(best.values.size(), 12u);
    const auto m = matrices_of(best.values, {3, 3});
    EXPECT_NEAR(trait_lines_logl(d, a, m[0], m[1]), best.head[2], 2e-5 + 1e-9 * std::abs(best.head[2]));
    auto logl_at = [&](const std::vector<double>& t) {
      const auto mm = matrices_of(t, {3, 3});
      return penalised(trait_lines_logl(d, a, mm[0], mm[1]), mm[0], mm[1], factor);
    };
    // The penalised maximum: moving any component lowers it.
    expect_maximum(logl_at, best.values, best.head[1], steps_for(m), names_for({{"residual", 3}, {"animal", 3}}));
  }
  // The canonical eigenvalues drawn together as the factor grows.
  const Rows eig = numbers_by_line(dir.read("PenCanEigvalues.dat"));
  ASSERT_EQ(eig.size(), 3u);
  for (std::size_t i = 1; i < eig.size(); ++i) EXPECT_LT(eig[i][4] - eig[i][6], eig[i - 1][4] - eig[i - 1][6]);
}

TEST(WorkedExamples, PenalisedEstimatesOverTuningFactors) { expect_penalised_estimates({}); }

// The same with the derivatives from the sparse inverse: the unpenalised
// analysis at factor 0 begins with expanded EM rounds on that route.
TEST(WorkedExamples, PenalisedEstimatesWithDerivativesFromTheSparseInverse) {
  expect_penalised_estimates({"--derinv", "--dare"});
}

// The three traits of the penalised example without its penalty (one trait
// a line, records missing, a regression on age, the animal with its
// relationships) by AI-REML at 1, 3 and 16 threads: the estimates, the
// changes of log L, the average information and the solutions are the same
// bytes at every number of threads, and the log L reported is the dense one
// at the estimates.
TEST(WorkedExamples, ThreeTraitsSameBytesAtOneThreeAndSixteenThreads) {
  OneThread one;
  const std::vector<std::string> files = {"BestPoint", "AvInfoCovs", "FixSolutions.out", "RnSoln_animal.dat",
                                          "Residuals.dat"};
  std::map<std::string, std::string> first;
  for (const char* threads : {"1", "3", "16"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    const EnvironmentVariable omp("OMP_NUM_THREADS", threads);
    TempDir dir;
    copy_example(dir, "penalised");
    const std::string par = dir.read("penalised.par");
    const auto special = par.find("\nSPECIAL");
    ASSERT_NE(special, std::string::npos);
    dir.write("penalised.par", par.substr(0, special + 1));
    run_example(dir, {"--batch", "--aireml", "penalised.par"});
    std::map<std::string, std::string> got;
    for (const std::string& f : files) {
      // The closing line of a summary carries the date and time of the run.
      std::istringstream in(dir.read(f));
      for (std::string line; std::getline(in, line);)
        if (line.find("= end of file =") == std::string::npos) got[f] += line + "\n";
    }
    std::istringstream iterates(dir.read("Iterates"));
    for (std::string line; std::getline(iterates, line);)
      if (line.find("Last change in log L") != std::string::npos) got["Iterates"] += line + "\n";
    EXPECT_FALSE(got["Iterates"].empty());
    if (first.empty()) {
      const BestPointFile best = read_best_point(got["BestPoint"]);
      ASSERT_EQ(best.values.size(), 12u);
      const auto m = matrices_of(best.values, {3, 3});
      const double want = trait_lines_logl(trait_lines(dir.read("traits3.dat"), {1, 2, 3}),
                                           Relationships(dir.read("traits3.ped")), m[0], m[1]);
      EXPECT_NEAR(best.logl(), want, 2e-5 + 1e-9 * std::abs(want));
      first = got;
      continue;
    }
    for (const auto& [name, text] : got) {
      const std::string& want = first.at(name);
      const auto at = std::mismatch(text.begin(), text.end(), want.begin(), want.end()).first - text.begin();
      const std::size_t from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(at - 80, 0));
      EXPECT_TRUE(text == want) << name << " differs at byte " << at << ": \"" << text.substr(from, 160)
                                << "\"\n against one thread: \"" << want.substr(from, 160) << '"';
    }
  }
}

// The penalised log L of the order statistics of the canonical eigenvalues
// on [low, upp]: log L less the tuning factor over twice the number of
// traits times P = -sum_i [(i - 1) log u_i + (q - i) log(1 - u_i)], the
// eigenvalues (bounded to [1e-4, 1 - 1e-4]) ranked largest first, u_i the
// place of the i-th in the range (bounded the same way).
double penalised_order_statistics(double logl, const Sym& res, const Sym& gen, double factor, double low,
                                  double upp) {
  Sym p = gen;
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t j = 0; j < p.size(); ++j) p[i][j] += res[i][j];
  std::vector<double> lambda = relative_eigen(gen, p);  // ascending
  std::reverse(lambda.begin(), lambda.end());
  const double q = static_cast<double>(lambda.size()), s = 1e-4;
  double pen = 0.0;
  for (std::size_t k = 0; k < lambda.size(); ++k) {
    const double l = std::min(std::max(lambda[k], s), 1.0 - s);
    const double u = std::min(std::max((l - low) / (upp - low), s), 1.0 - s);
    const double i = static_cast<double>(k + 1);
    pen -= (i - 1.0) * std::log(u) + (q - i) * std::log(1.0 - u);
  }
  return logl - factor / (2.0 * q) * pen;
}

// The parameter file of the example with the given matrices as starting
// values (residual, genetic) and the given SPECIAL block.
std::string penalised_par(const TempDir& dir, const Sym& res, const Sym& gen, const std::string& special) {
  std::string par = dir.read("penalised.par");
  par.erase(par.find("VAR animal"));
  std::ostringstream s;
  s.precision(17);
  for (const auto& [name, m] : {std::pair<const char*, const Sym*>{"animal", &gen}, {"residual", &res}}) {
    s << "VAR " << name << " 3\n";
    for (int i = 0; i < 3; ++i) {
      for (int j = i; j < 3; ++j) s << (*m)[i][j] << " ";
      s << "\n";
    }
  }
  return par + s.str() + special;
}

// The estimates of a best point of factor `factor` of the three-trait
// penalised example (residual and animal matrices) are the maximum of the
// dense penalised log L of the order statistics on [low, upp], equal to
// the reported value (within near, when given): moving any component by a
// twentieth or a two-hundredth of its size lowers it.
void expect_order_statistics_maximum(const TraitLines& d, const Relationships& a, const BestPointFile& best,
                                     double factor, double low, double upp, double near = 0.0) {
  auto logl_at = [&](const std::vector<double>& t) {
    const auto mm = matrices_of(t, {3, 3});
    return penalised_order_statistics(trait_lines_logl(d, a, mm[0], mm[1]), mm[0], mm[1], factor, low, upp);
  };
  for (double fraction : {1.0, 0.1}) {
    std::vector<double> steps = steps_for(matrices_of(best.values, {3, 3}));
    for (double& x : steps) x *= fraction;
    expect_maximum(logl_at, best.values, best.head[1], steps, names_for({{"residual", 3}, {"animal", 3}}), near);
  }
}

// At a best point whose three canonical eigenvalues are one value v, the
// dense penalised log L over the matrices that keep them equal (G = v P,
// E = (1 - v) P, P = L L' with L from log l11, l21, log l22, l31, l32,
// log l33, then v): one Newton step from the point on central differences
// promises less than tol, and gains no more than that.
void expect_maximum_where_three_meet(const TraitLines& d, const Relationships& a, const BestPointFile& best,
                                     double factor, double low, double upp, double tol) {
  const auto m = matrices_of(best.values, {3, 3});
  Sym p = m[1];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) p[i][j] += m[0][i][j];
  const std::vector<double> lambda = relative_eigen(m[1], p);
  ASSERT_LT(lambda[2] - lambda[0], 1e-6) << "the eigenvalues do not meet";
  // The Cholesky factor of P.
  double l[3][3] = {};
  for (int j = 0; j < 3; ++j) {
    double dj = p[j][j];
    for (int k = 0; k < j; ++k) dj -= l[j][k] * l[j][k];
    l[j][j] = std::sqrt(dj);
    for (int i = j + 1; i < 3; ++i) {
      double x = p[i][j];
      for (int k = 0; k < j; ++k) x -= l[i][k] * l[j][k];
      l[i][j] = x / l[j][j];
    }
  }
  const std::vector<double> theta = {std::log(l[0][0]), l[1][0], std::log(l[1][1]), l[2][0], l[2][1],
                                     std::log(l[2][2]), (lambda[0] + lambda[1] + lambda[2]) / 3.0};
  auto f = [&](const std::vector<double>& t) {
    const double lm[3][3] = {{std::exp(t[0]), 0, 0}, {t[1], std::exp(t[2]), 0}, {t[3], t[4], std::exp(t[5])}};
    Sym e(3, std::vector<double>(3)), g = e;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double x = 0.0;
        for (int k = 0; k < 3; ++k) x += lm[i][k] * lm[j][k];
        g[i][j] = t[6] * x;
        e[i][j] = (1.0 - t[6]) * x;
      }
    return penalised_order_statistics(trait_lines_logl(d, a, e, g), e, g, factor, low, upp);
  };
  const int n = 7;
  const double h = 1e-4, here = f(theta);
  EXPECT_NEAR(here, best.head[1], 1e-6);
  const CentralDifferences cd = central_differences(f, theta, here, h);
  const std::vector<double>& grad = cd.gradient;
  const Matrix& hm = cd.curvature;
  const std::vector<double> step = solve(hm, grad);
  double promised = 0.0;
  for (int i = 0; i < n; ++i) promised += 0.5 * grad[static_cast<std::size_t>(i)] * step[static_cast<std::size_t>(i)];
  EXPECT_LT(promised, tol);
  std::vector<double> there = theta;
  for (int i = 0; i < n; ++i) there[static_cast<std::size_t>(i)] += step[static_cast<std::size_t>(i)];
  EXPECT_LT(f(there), here + tol);
}

// The order statistics of the canonical eigenvalues draw the eigenvalues
// together however they stand in the parameter vector (here two of them
// change places on the way): the estimates of each factor are the maximum
// of the dense penalised log L, with the eigenvalues ranked largest first
// and the range widened by 1e-4 at both ends; a single evaluation (--like1)
// at the estimates, with that factor alone, gives the penalised log L the
// estimation reports.
TEST(WorkedExamples, PenalisedOrderStatisticsOfCanonicalEigenvalues) {
  OneThread one;
  TempDir dir;
  copy_example(dir, "penalised");
  const std::string range = "PENALTY EIGRANGE 0.05 0.95\n";
  std::string par = dir.read("penalised.par");
  par.replace(par.find("PENALTY CANEIG ORG 3\n0 10 100\n"), 30, "PENALTY CANEIG BETAORDS 2\n2 8\n" + range);
  dir.write("penalised.par", par);
  run_example(dir, {"--batch", "penalised.par"});
  const double low = 0.05 - 1e-4, upp = 0.95 + 1e-4;
  const TraitLines d = trait_lines(dir.read("traits3.dat"), {1, 2, 3});
  const Relationships a(dir.read("traits3.ped"));
  for (const char* tau : {"2.000", "8.000"}) {
    SCOPED_TRACE(tau);
    const double factor = std::stod(tau);
    const BestPointFile best = read_best_point(dir.read(std::string("BestPoint.tau=") + tau));
    ASSERT_EQ(best.head.size(), 3u);
    ASSERT_EQ(best.values.size(), 12u);
    const auto m = matrices_of(best.values, {3, 3});
    expect_order_statistics_maximum(d, a, best, factor, low, upp);
    // The eigenvalues closer together than those of plain REML (0.517,
    // 0.454, 0.260).
    Sym p = m[1];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) p[i][j] += m[0][i][j];
    const std::vector<double> lambda = relative_eigen(m[1], p);
    EXPECT_LT(lambda[2] - lambda[0], 0.2);
    // At factor 8 the three meet at the maximum: on the way a step of the
    // two that met first reaches the third and ends where they meet.
    if (factor == 8.0) expect_maximum_where_three_meet(d, a, best, factor, low, upp, 2e-5);

    TempDir one_factor;
    for (const char* f : {"traits3.dat", "traits3.ped"}) one_factor.write(f, dir.read(f));
    one_factor.write("p.par", penalised_par(dir, m[0], m[1],
                                            "SPECIAL\nPENALTY CANEIG BETAORDS " + std::string(tau) + "\n" + range +
                                                "END\n"));
    const RunResult r = run_tarsil(one_factor.path(), {"--batch", "--like1", "p.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NEAR(printed_logl(r), best.head[1], 1e-6);
  }
}

// With the range taken from the plain REML estimates (a factor list that
// starts at 0), the penalty draws two and then all three eigenvalues to
// one value, where the ranked penalty has a kink and its gradient does not
// vanish: the run ends normally, converged where the eigenvalues meet
// (moved as one there), and each factor's estimates are the maximum of the
// dense penalised log L over the range of the run's REML estimates (their
// eigenvalues as its file gives them, to four decimals, which shifts the
// penalised log L by a near constant; they agree with those of a REML run
// of the model without the penalty to the precision of its criterion).
TEST(WorkedExamples, PenalisedOrderStatisticsOverTheRangeOfTheRemlEstimates) {
  OneThread one;
  TempDir reml;
  copy_example(reml, "penalised");
  std::string par = reml.read("penalised.par");
  par.erase(par.find("SPECIAL\nPENALTY"));
  reml.write("reml.par", par);
  run_example(reml, {"--batch", "reml.par"});
  const auto r0 = matrices_of(read_best_point(reml.read("BestPoint")).values, {3, 3});
  Sym p0 = r0[1];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) p0[i][j] += r0[0][i][j];
  const std::vector<double> lambda0 = relative_eigen(r0[1], p0);  // ascending

  TempDir dir;
  copy_example(dir, "penalised");
  par = dir.read("penalised.par");
  par.replace(par.find("PENALTY CANEIG ORG 3\n0 10 100\n"), 30, "PENALTY CANEIG BETAORDS 3\n0 2 8\n");
  dir.write("penalised.par", par);
  const RunResult r = run_example(dir, {"--batch", "penalised.par"});
  EXPECT_NE(r.out.find("Converged where canonical eigenvalues meet (largest first: 1 and 2 at "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Converged where canonical eigenvalues meet (largest first: 1 to 3 at "), std::string::npos)
      << r.out;
  // The run's REML eigenvalues (largest first), to the four decimals of
  // its file.
  const Rows eig = numbers_by_line(dir.read("PenCanEigvalues.dat"));
  ASSERT_EQ(eig.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(eig[0][4 + k], lambda0[2 - k], 1e-3);
  const double low = eig[0][6] - 1e-4, upp = eig[0][4] + 1e-4;
  const TraitLines d = trait_lines(dir.read("traits3.dat"), {1, 2, 3});
  const Relationships a(dir.read("traits3.ped"));
  for (const char* tau : {"2.000", "8.000"}) {
    SCOPED_TRACE(tau);
    const double factor = std::stod(tau);
    const BestPointFile best = read_best_point(dir.read(std::string("BestPoint.tau=") + tau));
    ASSERT_EQ(best.values.size(), 12u);
    expect_order_statistics_maximum(d, a, best, factor, low, upp, 1e-3);
  }
}

// An estimates file of a subset analysis: the traits' numbers and the
// matrices by name.
struct SubsetEstimates {
  std::vector<int> traits;
  std::map<std::string, Sym> matrix;
};

SubsetEstimates read_subset_estimates(const std::string& text) {
  SubsetEstimates e;
  const auto lines = words_by_line(text);
  EXPECT_GE(lines.size(), 2u);
  const int k = std::stoi(lines.at(0).at(0));
  for (const auto& w : lines.at(1)) e.traits.push_back(std::stoi(w));
  EXPECT_EQ(static_cast<int>(e.traits.size()), k);
  for (std::size_t l = 2; l < lines.size() && lines[l].size() == 3; l += static_cast<std::size_t>(k) + 1) {
    Sym m(static_cast<std::size_t>(k), std::vector<double>(static_cast<std::size_t>(k)));
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) m[i][j] = std::stod(lines.at(l + 1 + static_cast<std::size_t>(i)).at(static_cast<std::size_t>(j)));
    e.matrix[lines[l][2]] = m;
  }
  return e;
}

// The pooling objective of paternal half-sib families (sires of progeny
// each): for every part, over its traits, the within-sire and the
// between-sire mean squares E + 3/4 G and E + (3/4 + progeny/4) G under
// the pooled matrices against those of the part's estimates, each term
// log|V| + tr(V^-1 M) weighted by its degrees of freedom and the number of
// traits of the part.
double pooling_objective(const Sym& res, const Sym& gen, const std::vector<SubsetEstimates>& parts, int sires,
                         int progeny) {
  double s = 0.0;
  for (const SubsetEstimates& p : parts) {
    const std::size_t k = p.traits.size();
    const Sym &pe = p.matrix.at("residual"), &pg = p.matrix.at("animal");
    for (int kind = 0; kind < 2; ++kind) {
      const double df = kind == 0 ? (progeny - 1.0) * sires : sires - 1.0;
      const double fg = kind == 0 ? 0.75 : 0.75 + 0.25 * progeny;
      Sym v(k, std::vector<double>(k)), mm = v;
      for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) {
          v[i][j] = res[p.traits[i] - 1][p.traits[j] - 1] + fg * gen[p.traits[i] - 1][p.traits[j] - 1];
          mm[i][j] = pe[i][j] + fg * pg[i][j];
        }
      double logdet = 0.0;
      const Sym vi = inverse(v, &logdet);
      double tr = 0.0;
      for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) tr += vi[i][j] * mm[j][i];
      s += static_cast<double>(k) * df * (logdet + tr);
    }
  }
  return s;
}

TEST(WorkedExamples, SubsetsOfTraitsThenPooling) {
  OneThread one;
  TempDir dir;
  copy_example(dir, "subsets");
  run_example(dir, {"--subset2", "--batch", "subsets.par"});
  const Relationships a(dir.read("traits3.ped"));
  const std::vector<std::vector<int>> pairs = {{1, 2}, {1, 3}, {2, 3}};
  std::vector<SubsetEstimates> parts;
  for (const auto& p : pairs) {
    const std::string tag = "0" + std::to_string(p[0]) + "+0" + std::to_string(p[1]);
    SCOPED_TRACE(tag);
    ASSERT_NE(dir.read("run_bivar.sh").find("biv_" + tag + ".par"), std::string::npos);
    run_example(dir, {"--batch", "biv_" + tag + ".par"});
    // Each pair's estimates are a maximum of its own log L.
    const BestPointFile best = read_best_point(dir.read("BestPoint"));
    ASSERT_EQ(best.values.size(), 6u);
    const TraitLines d = trait_lines(dir.read("traits3.dat"), p);
    auto logl_at = [&](const std::vector<double>& t) {
      const auto m = matrices_of(t, {2, 2});
      return trait_lines_logl(d, a, m[0], m[1]);
    };
    expect_maximum(logl_at, best.values, best.logl(), steps_for(matrices_of(best.values, {2, 2})),
                   names_for({{"residual", 2}, {"animal", 2}}));
    parts.push_back(read_subset_estimates(
        dir.read("EstimSubSet" + std::to_string(p[0]) + "+" + std::to_string(p[1]) + ".dat")));
    EXPECT_EQ(parts.back().traits, p);
  }

  // Iterative summation: the pooled matrices are a fixed point of the
  // summation of the pairs' estimates, to its stopping rule: the iterates
  // stop where the mean square change of the 6 elements falls below 1e-8
  // in standard units (each element over the units of its two traits, the
  // square roots of the traits' phenotypic variances averaged over the
  // pairs), so that one more iterate moves no element by more than
  // sqrt(6e-8) there.
  run_example(dir, {"--itsum", "--batch", "subsets.par"});
  std::vector<double> unit(3, 0.0);
  {
    std::vector<int> count(3, 0);
    for (const auto& p : parts)
      for (std::size_t i = 0; i < p.traits.size(); ++i) {
        const int t = p.traits[i] - 1;
        unit[static_cast<std::size_t>(t)] += p.matrix.at("residual")[i][i] + p.matrix.at("animal")[i][i];
        ++count[static_cast<std::size_t>(t)];
      }
    for (int t = 0; t < 3; ++t) unit[static_cast<std::size_t>(t)] = std::sqrt(unit[static_cast<std::size_t>(t)] / count[static_cast<std::size_t>(t)]);
  }
  std::map<std::string, Sym> pooled;
  {
    const auto lines = words_by_line(dir.read("PDMatrix.dat"));
    for (std::size_t l = 0; l + 6 < lines.size() + 0 && !lines[l].empty() && lines[l][0] == "VAR"; l += 7) {
      std::vector<double> t;
      for (std::size_t k = 1; k <= 6; ++k) t.push_back(std::stod(lines[l + k].at(0)));
      std::size_t at = 0;
      pooled[lines[l][1]] = take_matrix(t, at, 3);
    }
  }
  ASSERT_EQ(pooled.size(), 2u) << dir.read("PDMatrix.dat");
  for (const std::string name : {"residual", "animal"}) {
    std::vector<std::pair<std::vector<int>, Sym>> given;
    for (const auto& p : parts) given.emplace_back(p.traits, p.matrix.at(name));
    const Sym next = summation_step(pooled.at(name), given);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(next[i][j], pooled.at(name)[i][j],
                    std::sqrt(6e-8) * unit[static_cast<std::size_t>(i)] * unit[static_cast<std::size_t>(j)])
            << name << i << j;
  }

  // The pooled best point starts the analysis of all three traits: taken as
  // the best point of a continuation run, log L is evaluated at its
  // matrices.
  {
    const BestPointFile pd = read_best_point(dir.read("PDBestPoint"));
    ASSERT_EQ(pd.values.size(), 12u);
    dir.write("BestPoint", dir.read("PDBestPoint"));
    run_example(dir, {"--like1", "-c", "--batch", "subsets.par"});
    const BestPointFile at = read_best_point(dir.read("BestPoint"));
    ASSERT_EQ(at.values.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR(at.values[i], pd.values[i], 1e-9 * std::abs(pd.values[i])) << i;
    const auto m = matrices_of(pd.values, {3, 3});
    const double want = trait_lines_logl(trait_lines(dir.read("traits3.dat"), {1, 2, 3}), a, m[0], m[1]);
    EXPECT_NEAR(at.logl(), want, 2e-5 + 1e-9 * std::abs(want));
  }

  // Pooling by maximum likelihood on half-sib families (10 sires of 4
  // progeny): the pooled matrices minimise the objective, whose half is
  // the log L reported.
  run_example(dir, {"--pool", "--batch", "pool.par"});
  const BestPointFile best = read_best_point(dir.read("PoolBestPoint"));
  ASSERT_EQ(best.values.size(), 12u);
  auto logl_at = [&](const std::vector<double>& t) {
    const auto m = matrices_of(t, {3, 3});
    return -0.5 * pooling_objective(m[0], m[1], parts, 10, 4);
  };
  expect_maximum(logl_at, best.values, best.logl(), steps_for(matrices_of(best.values, {3, 3})),
                 names_for({{"residual", 3}, {"animal", 3}}));
}

}  // namespace
}  // namespace tarsil::testing
