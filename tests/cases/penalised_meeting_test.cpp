// Penalised REML with the order statistics of the canonical eigenvalues
// where the penalty draws the eigenvalues onto one value: the penalised
// log L has a kink there, and its maximum lies on it. The test forms the
// penalised log L densely (V of the records, the canonical eigenvalues by
// LAPACK, the penalty in closed form) and finds that maximum itself by a
// Newton search over the few parameters of matrices whose canonical
// eigenvalues are equal (G = v P, E = (1 - v) P).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dense_nrm.h"
#include "example_checks.h"
#include "lcg.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using Sym = std::vector<std::vector<double>>;

// A pedigree of 140 animals (ten sires and ten dams, then two generations
// of 60) and two traits recorded on the 120 animals after the founders,
// drawn with genetic matrix G and residual matrix E, with a sex effect.
struct Generated {
  std::string ped, dat;
  std::vector<std::array<int, 3>> lines;
  std::vector<int> animal, sex;  // by record
  std::vector<double> y1, y2;
};

Generated generate() {
  Generated g;
  const double gl[2][2] = {{1.0, 0.0}, {0.45, 1.15}};  // Cholesky factor of G
  const double el[2][2] = {{1.5, 0.0}, {0.3, 1.6}};    // and of E
  Lcg rng{20261228};
  std::vector<std::array<double, 2>> u(141);
  std::ostringstream ped, dat;
  dat.precision(10);
  for (int i = 1; i <= 140; ++i) {
    int s = 0, d = 0;
    if (i > 20 && i <= 80) {
      s = 1 + i % 10;
      d = 11 + (3 * i) % 10;
    } else if (i > 80) {
      s = 21 + 2 * (i % 15);
      d = 22 + 2 * ((7 * i) % 15);
    }
    const double z1 = rng.normal(), z2 = rng.normal();
    const double w = s > 0 ? std::sqrt(0.5) : 1.0;
    for (int t = 0; t < 2; ++t) {
      const double mid = s > 0 ? 0.5 * (u[static_cast<std::size_t>(s)][t] + u[static_cast<std::size_t>(d)][t]) : 0.0;
      u[static_cast<std::size_t>(i)][t] = mid + w * (gl[t][0] * z1 + gl[t][1] * z2);
    }
    ped << i << " " << s << " " << d << "\n";
    g.lines.push_back({i, s, d});
    if (i <= 20) continue;
    const int sex = 1 + i % 2;
    const double e1 = rng.normal(), e2 = rng.normal();
    const double y1 = 10.0 + 0.5 * sex + u[static_cast<std::size_t>(i)][0] + el[0][0] * e1;
    const double y2 = 20.0 - 0.8 * sex + u[static_cast<std::size_t>(i)][1] + el[1][0] * e1 + el[1][1] * e2;
    dat << i << " " << sex << " " << y1 << " " << y2 << "\n";
    g.animal.push_back(i);
    g.sex.push_back(sex);
    g.y1.push_back(y1);
    g.y2.push_back(y2);
  }
  g.ped = ped.str();
  g.dat = dat.str();
  return g;
}

const char* const par_head = R"(ANALYSIS MUV 2
PEDS p.ped
DATA p.dat
animal
sex 2
y1
y2
END
MODEL EQ
FIX sex
RAN animal NRM
TRAIT y1 1 -99
TRAIT y2 2 -99
END MODEL
)";

// The dense REML log L of the generated records (by record, trait 1 then
// trait 2) under E and G, and the penalised log L of the order statistics
// of the canonical eigenvalues on [low, upp] with the given factor.
class DensePenalised {
 public:
  DensePenalised(const Generated& g, double factor, double low, double upp)
      : a_(tabular_nrm(g.lines)), n_(static_cast<int>(g.animal.size())), x_(2 * n_), factor_(factor), low_(low),
        upp_(upp), g_(g) {
    // Sex within trait.
    std::vector<long> level;
    for (int r = 0; r < 2 * n_; ++r) level.push_back(10 * (r / n_) + g.sex[static_cast<std::size_t>(r % n_)]);
    x_.add_factor(level);
    y_ = g.y1;
    y_.insert(y_.end(), g.y2.begin(), g.y2.end());
  }

  double logl(const Sym& e, const Sym& gen) const {
    const int m = 2 * n_, na = static_cast<int>(g_.lines.size());
    std::vector<double> v(static_cast<std::size_t>(m) * m);
    for (int j = 0; j < m; ++j)
      for (int i = 0; i < m; ++i) {
        const int ti = i / n_, tj = j / n_;
        const int ai = g_.animal[static_cast<std::size_t>(i % n_)] - 1, aj = g_.animal[static_cast<std::size_t>(j % n_)] - 1;
        v[static_cast<std::size_t>(j) * m + i] =
            gen[ti][tj] * a_[static_cast<std::size_t>(aj) * na + ai] + (ai == aj ? e[ti][tj] : 0.0);
      }
    return dense_logl(std::move(v), x_, y_);
  }

  // -sum_i [(i - 1) log u_i + (q - i) log(1 - u_i)], the eigenvalues
  // largest first, each and its place u in the range bounded to
  // [1e-4, 1 - 1e-4].
  double penalty(std::vector<double> lambda) const {
    std::sort(lambda.begin(), lambda.end(), [](double x, double y) { return x > y; });
    const double q = static_cast<double>(lambda.size()), s = 1e-4;
    double p = 0.0;
    for (std::size_t k = 0; k < lambda.size(); ++k) {
      const double l = std::min(std::max(lambda[k], s), 1.0 - s);
      const double u = std::min(std::max((l - low_) / (upp_ - low_), s), 1.0 - s);
      const double i = static_cast<double>(k + 1);
      p -= (i - 1.0) * std::log(u) + (q - i) * std::log(1.0 - u);
    }
    return p;
  }

  double penalised(const Sym& e, const Sym& gen) const {
    Sym p = gen;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) p[i][j] += e[i][j];
    return logl(e, gen) - factor_ / 4.0 * penalty(relative_eigen(gen, p));
  }

 private:
  std::vector<double> a_;
  int n_;
  Design x_;
  std::vector<double> y_;
  double factor_, low_, upp_;
  const Generated& g_;
};

// Matrices whose two canonical eigenvalues are both v: G = v P and
// E = (1 - v) P, P = L L' with L lower triangular from (log l11, l21,
// log l22), and v the fourth parameter.
void on_meeting(const std::vector<double>& th, Sym& e, Sym& gen) {
  const double l11 = std::exp(th[0]), l21 = th[1], l22 = std::exp(th[2]), v = th[3];
  const Sym p = {{l11 * l11, l11 * l21}, {l11 * l21, l21 * l21 + l22 * l22}};
  e = gen = p;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      gen[i][j] = v * p[i][j];
      e[i][j] = (1.0 - v) * p[i][j];
    }
}

// The run folder of the generated data with the given starting matrices
// (genetic, residual: upper triangles by rows) and factors of the order
// statistics on the range 0.05 to 0.95.
RunResult run_factors(const TempDir& dir, const Generated& g, const std::string& start, const std::string& factors) {
  dir.write("p.ped", g.ped);
  dir.write("p.dat", g.dat);
  dir.write("p.par", std::string(par_head) + start + "SPECIAL\nPENALTY CANEIG BETA 2\n" + factors + "\nPENALTY EIGRANGE 0.05 0.95\nEND\n");
  return run_tarsil(dir.path(), {"--batch", "p.par"});
}

const double low = 0.05 - 1e-4, upp = 0.95 + 1e-4;  // the range widened by 1e-4 at both ends

// A factor's best point: the residual and genetic matrices, with the
// penalised log L it reports equal to the dense one there.
struct FactorEstimates {
  Sym e, gen, p;
  std::vector<double> lambda;  // canonical eigenvalues, ascending
  BestPointFile best;
};

FactorEstimates read_factor(const TempDir& dir, const char* tau, const DensePenalised& dense) {
  FactorEstimates f;
  f.best = read_best_point(dir.read(std::string("BestPoint.tau=") + tau));
  EXPECT_EQ(f.best.head.size(), 3u);
  if (f.best.values.size() != 6u) {
    ADD_FAILURE() << "best point of " << tau << ": " << f.best.values.size() << " values";
    f.best.values.assign(6, 1.0);
    f.best.head.assign(3, 0.0);
  }
  std::size_t at = 0;
  f.e = take_matrix(f.best.values, at, 2);
  f.gen = take_matrix(f.best.values, at, 2);
  f.p = f.gen;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) f.p[i][j] += f.e[i][j];
  f.lambda = relative_eigen(f.gen, f.p);
  EXPECT_NEAR(dense.penalised(f.e, f.gen), f.best.head[1], 1e-6 * std::abs(f.best.head[1]));
  return f;
}

// The matrices agree with the test's own, element by element, within
// tol times the geometric mean of the variances of the two traits.
void expect_matrices(const FactorEstimates& f, const Sym& e, const Sym& gen, double tol) {
  for (int i = 0; i < 2; ++i)
    for (int j = i; j < 2; ++j) {
      const double scale = std::sqrt(f.p[i][i] * f.p[j][j]);
      EXPECT_NEAR(f.gen[i][j], gen[i][j], tol * scale) << "genetic " << i + 1 << "," << j + 1;
      EXPECT_NEAR(f.e[i][j], e[i][j], tol * scale) << "residual " << i + 1 << "," << j + 1;
    }
}

// Moving any element of either matrix by a twentieth or a two-hundredth
// of its size lowers the penalised log L.
void expect_coordinate_maximum(const FactorEstimates& f, const DensePenalised& dense) {
  auto full = [&](const std::vector<double>& t) {
    std::size_t k = 0;
    const Sym ee = take_matrix(t, k, 2), gg = take_matrix(t, k, 2);
    return dense.penalised(ee, gg);
  };
  for (double fraction : {1.0, 0.1}) {
    std::vector<double> steps = steps_for({f.e, f.gen});
    for (double& s : steps) s *= fraction;
    expect_maximum(full, f.best.values, f.best.head[1], steps, names_for({{"residual", 2}, {"animal", 2}}));
  }
}

// The test's own maximum over matrices with equal canonical eigenvalues,
// from the matrices the data were drawn with; e and gen receive its
// matrices.
double maximum_where_they_meet(const DensePenalised& dense, Sym& e, Sym& gen) {
  auto on_line = [&](const std::vector<double>& th) {
    Sym ee, gg;
    on_meeting(th, ee, gg);
    return dense.penalised(ee, gg);
  };
  const double p11 = 1.0 + 2.25, p12 = 0.45 + 0.45, p22 = 0.45 * 0.45 + 1.15 * 1.15 + 0.3 * 0.3 + 1.6 * 1.6;
  std::vector<double> theta = {0.5 * std::log(p11), p12 / std::sqrt(p11), 0.0, 0.3};
  theta[2] = 0.5 * std::log(p22 - theta[1] * theta[1]);
  const double maximum = newton_maximum(on_line, theta);
  on_meeting(theta, e, gen);
  return maximum;
}

// The estimates of a factor whose maximum lies where the eigenvalues meet:
// both equal, the test's maximum over such matrices, and no element moved
// (which parts them) gains.
void expect_met(const TempDir& dir, const Generated& g, const char* tau) {
  SCOPED_TRACE(tau);
  const DensePenalised dense(g, std::stod(tau), low, upp);
  const FactorEstimates f = read_factor(dir, tau, dense);
  EXPECT_NEAR(f.lambda[0], f.lambda[1], 1e-6);
  Sym e, gen;
  const double maximum = maximum_where_they_meet(dense, e, gen);
  EXPECT_NEAR(f.best.head[1], maximum, 1e-5);
  expect_matrices(f, e, gen, 2e-4);
  expect_coordinate_maximum(f, dense);
}

// Matrices from the factors of their Cholesky decompositions, the
// diagonals as logarithms: residual (l11, l21, l22), then genetic.
void from_factors(const std::vector<double>& th, Sym& e, Sym& gen) {
  for (int m = 0; m < 2; ++m) {
    const double l11 = std::exp(th[3 * m]), l21 = th[3 * m + 1], l22 = std::exp(th[3 * m + 2]);
    Sym& x = m == 0 ? e : gen;
    x = {{l11 * l11, l11 * l21}, {l11 * l21, l21 * l21 + l22 * l22}};
  }
}

std::vector<double> factors_of(const Sym& e, const Sym& gen) {
  std::vector<double> th;
  for (const Sym* x : {&e, &gen}) {
    const double l11 = std::sqrt((*x)[0][0]), l21 = (*x)[0][1] / l11;
    th.insert(th.end(), {std::log(l11), l21, 0.5 * std::log((*x)[1][1] - l21 * l21)});
  }
  return th;
}

// The estimates of a factor whose maximum has the eigenvalues apart: a
// Newton search of the test over all six elements, from the estimates
// (where the penalised log L is smooth), gains nothing and moves them
// little, and no element moved either way gains.
void expect_apart(const TempDir& dir, const Generated& g, const char* tau) {
  SCOPED_TRACE(tau);
  const DensePenalised dense(g, std::stod(tau), low, upp);
  const FactorEstimates f = read_factor(dir, tau, dense);
  ASSERT_GT(f.lambda[1] - f.lambda[0], 5e-3);
  std::vector<double> theta = factors_of(f.e, f.gen);
  const double maximum = newton_maximum(
      [&](const std::vector<double>& th) {
        Sym ee, gg;
        from_factors(th, ee, gg);
        return dense.penalised(ee, gg);
      },
      theta);
  // The iterates stop where the change in penalised log L falls below
  // 2.5e-5 (0.05 times the rule of plain REML, under a penalty on canonical
  // eigenvalues): the maximum lies within that of the estimates.
  EXPECT_NEAR(f.best.head[1], maximum, 2.5e-5);
  Sym e, gen;
  from_factors(theta, e, gen);
  expect_matrices(f, e, gen, 2e-3);
  expect_coordinate_maximum(f, dense);
}

// The tuning factors draw the two canonical eigenvalues (about 0.28 and,
// at its bound, 0 at the plain REML estimates) onto one value: the run
// ends normally, converged where they meet, and the estimates of each
// factor are the maximum there.
TEST(PenalisedEstimation, MaximumWhereTheCanonicalEigenvaluesMeet) {
  OneThread one;
  const Generated g = generate();
  TempDir dir;
  const RunResult r = run_factors(dir, g, "VAR animal 2\n 1.0 0.3\n 1.6\nVAR residual 2\n 2.2 0.5\n 2.8\n", "8 30");
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_NE(r.out.find("Converged where canonical eigenvalues meet (largest first: 1 and 2 at "), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("WITHOUT CONVERGENCE"), std::string::npos) << r.out;
  for (const char* tau : {"8.000", "30.000"}) expect_met(dir, g, tau);
}

// From the point where the eigenvalues meet at the maximum of factor 8
// (found by the test), a smaller factor has its maximum with them apart:
// the iterates stall at the start, where they meet, and the eigenvalues
// part. The estimates of factor 6 are the maximum of the dense penalised
// log L (a Newton search over all six elements from them gains nothing);
// those of factor 7, which start there, meet again at the maximum.
TEST(PenalisedEstimation, EigenvaluesThatMetPartWhereTheMaximumHasThemApart) {
  OneThread one;
  const Generated g = generate();
  Sym e8, g8;
  maximum_where_they_meet(DensePenalised(g, 8.0, low, upp), e8, g8);
  std::ostringstream start;
  start.precision(17);
  start << "VAR animal 2\n " << g8[0][0] << " " << g8[0][1] << "\n " << g8[1][1] << "\nVAR residual 2\n " << e8[0][0]
        << " " << e8[0][1] << "\n " << e8[1][1] << "\n";
  TempDir dir;
  const RunResult r = run_factors(dir, g, start.str(), "6 7");
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_EQ(r.out.find("WITHOUT CONVERGENCE"), std::string::npos) << r.out;

  expect_apart(dir, g, "6.000");
  expect_met(dir, g, "7.000");
}

}  // namespace
}  // namespace tarsil::testing
