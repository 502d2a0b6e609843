// Powers of a covariable near dependence: 400 records of 40 sires in 8
// herds, FIX herd and COV age(n), ages 12 to 36 (whole days) with three
// of 300, or without them at order 20, in days and in days times 1e-8 and
// 1e8. The powers of the ages' deviation from their mean are nearly
// dependent there (the inflation of the variance of the highest power
// reaches 1e14 and more): formed as they stand, the equations of the
// powers carry that rounding into log L (0.26 off at order 6). Each run
// against the same model evaluated by Householder QR in long double of
// the whitened columns of the powers as the user gives them: log L at the
// run's point, the maximum of log L over the two variances from there,
// and the coefficients of the powers with their standard errors, the
// generalised least-squares solution and the root of the diagonal of
// (X'V^-1 X)^-1. An order beyond those (8 with the outliers, where the
// polynomials of the ages can no longer be evaluated at the records to
// the precision needed) is refused at once, naming the highest its values
// allow, which is one of those checked.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "reference/reference_files.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using reference::agrees;

constexpr int records = 400, sires = 40, herds = 8;

struct Records {
  std::vector<int> herd, sire;
  std::vector<double> age, y;
};

// Sorted by sire, ten records each.
Records herd_ages(bool outliers) {
  Lcg g{0x5eed};
  Records r;
  std::vector<double> sire_effect(sires + 1);
  for (double& s : sire_effect) s = 0.5 * g.normal();
  for (int i = 0; i < records; ++i) {
    const int s = 1 + i / (records / sires), h = 1 + (3 * i + s) % herds;
    double age = 12.0 + std::floor(25.0 * g.uniform());
    if (outliers && (i == 17 || i == 200 || i == 333)) age = 300.0;
    r.herd.push_back(h);
    r.sire.push_back(s);
    r.age.push_back(age);
    r.y.push_back(10.0 + 0.3 * h + 0.05 * age + sire_effect[static_cast<std::size_t>(s)] + g.normal());
  }
  return r;
}

// The model in the user's terms, X = [herds, (x - mean)^1 .. (x - mean)^n]
// with x the age times the unit, V = vs ZZ' + ve I, by Householder QR of
// W [X y] in long double, W the inverse root of V sire by sire (for a
// block of m records (I - (1 - r)/m 11') / sqrt(ve), r^2 = ve / (ve + m
// vs)): -2 log L, the GLS solutions of the powers and their standard errors.
struct QrModel {
  long double m2logl = 0;
  std::vector<long double> coefficient, error;
};

QrModel evaluate(const Records& r, double unit, int n, double vs, double ve, bool solutions = true) {
  const int p = herds + n, cols = p + 1;
  std::vector<double> x(records);
  long double mean = 0;
  for (int i = 0; i < records; ++i) mean += (x[static_cast<std::size_t>(i)] = r.age[static_cast<std::size_t>(i)] * unit);
  mean /= records;
  // Columns of [X y], then whitened block by block.
  std::vector<std::vector<long double>> a(static_cast<std::size_t>(cols), std::vector<long double>(records, 0.0L));
  for (int i = 0; i < records; ++i) {
    a[static_cast<std::size_t>(r.herd[static_cast<std::size_t>(i)] - 1)][static_cast<std::size_t>(i)] = 1.0L;
    long double d = 1.0L;
    for (int k = 1; k <= n; ++k) a[static_cast<std::size_t>(herds + k - 1)][static_cast<std::size_t>(i)] = (d *= x[static_cast<std::size_t>(i)] - mean);
    a[static_cast<std::size_t>(p)][static_cast<std::size_t>(i)] = r.y[static_cast<std::size_t>(i)];
  }
  QrModel out;
  for (int first = 0; first < records;) {
    int last = first;
    while (last < records && r.sire[static_cast<std::size_t>(last)] == r.sire[static_cast<std::size_t>(first)]) ++last;
    const long double m = last - first, rr = std::sqrt(ve / (ve + m * vs)), c = (1.0L - rr) / m;
    out.m2logl += m * std::log(static_cast<long double>(ve)) + std::log(1.0L + m * vs / ve);
    for (auto& col : a) {
      long double s = 0;
      for (int i = first; i < last; ++i) s += col[static_cast<std::size_t>(i)];
      for (int i = first; i < last; ++i) col[static_cast<std::size_t>(i)] = (col[static_cast<std::size_t>(i)] - c * s) / std::sqrt(static_cast<long double>(ve));
    }
    first = last;
  }
  // Householder QR, column by column; R's diagonal in rd, above it in a.
  std::vector<long double> rd(static_cast<std::size_t>(cols));
  for (int k = 0; k < cols; ++k) {
    auto& v = a[static_cast<std::size_t>(k)];
    long double norm = 0;
    for (int i = k; i < records; ++i) norm += v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(i)];
    norm = std::sqrt(norm);
    const long double alpha = v[static_cast<std::size_t>(k)] > 0 ? -norm : norm;
    rd[static_cast<std::size_t>(k)] = alpha;
    v[static_cast<std::size_t>(k)] -= alpha;
    long double vv = 0;
    for (int i = k; i < records; ++i) vv += v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(i)];
    for (int j = k + 1; j < cols && vv > 0; ++j) {
      auto& u = a[static_cast<std::size_t>(j)];
      long double s = 0;
      for (int i = k; i < records; ++i) s += v[static_cast<std::size_t>(i)] * u[static_cast<std::size_t>(i)];
      for (int i = k; i < records; ++i) u[static_cast<std::size_t>(i)] -= 2 * s / vv * v[static_cast<std::size_t>(i)];
    }
  }
  for (int k = 0; k < p; ++k) out.m2logl += 2 * std::log(std::fabs(rd[static_cast<std::size_t>(k)]));
  out.m2logl += rd[static_cast<std::size_t>(p)] * rd[static_cast<std::size_t>(p)];
  if (!solutions) return out;
  // R b = Q'y for the solutions; R^-1 for (X'V^-1 X)^-1 = R^-1 R^-T.
  const auto rij = [&](int i, int j) { return i == j ? rd[static_cast<std::size_t>(i)] : a[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)]; };
  std::vector<long double> b(static_cast<std::size_t>(p));
  for (int i = p - 1; i >= 0; --i) {
    long double s = rij(i, p);
    for (int j = i + 1; j < p; ++j) s -= rij(i, j) * b[static_cast<std::size_t>(j)];
    b[static_cast<std::size_t>(i)] = s / rij(i, i);
  }
  std::vector<std::vector<long double>> rinv(static_cast<std::size_t>(p), std::vector<long double>(static_cast<std::size_t>(p), 0.0L));
  for (int j = 0; j < p; ++j)
    for (int i = j; i >= 0; --i) {
      long double s = i == j ? 1.0L : 0.0L;
      for (int k = i + 1; k <= j; ++k) s -= rij(i, k) * rinv[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)];
      rinv[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = s / rij(i, i);
    }
  for (int k = herds; k < p; ++k) {
    long double v = 0;
    for (int j = 0; j < p; ++j) v += rinv[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] * rinv[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)];
    out.coefficient.push_back(b[static_cast<std::size_t>(k)]);
    out.error.push_back(std::sqrt(v));
  }
  return out;
}

// log L at its maximum over the two variances from (vs, ve): Newton steps
// in their logarithms on central differences, halved where log L falls.
double qr_maximum(const Records& r, double unit, int n, double vs, double ve) {
  const auto logl = [&](double a, double b) {
    return static_cast<double>(-0.5L * evaluate(r, unit, n, std::exp(a), std::exp(b), false).m2logl);
  };
  double a = std::log(vs), b = std::log(ve), best = logl(a, b);
  const double h = 1e-4;
  for (int it = 0; it < 20; ++it) {
    const double fa = (logl(a + h, b) - logl(a - h, b)) / (2 * h), fb = (logl(a, b + h) - logl(a, b - h)) / (2 * h);
    const double faa = (logl(a + h, b) - 2 * best + logl(a - h, b)) / (h * h);
    const double fbb = (logl(a, b + h) - 2 * best + logl(a, b - h)) / (h * h);
    const double fab = (logl(a + h, b + h) - logl(a + h, b - h) - logl(a - h, b + h) + logl(a - h, b - h)) / (4 * h * h);
    const double det = faa * fbb - fab * fab;
    double da = -(fbb * fa - fab * fb) / det, db = -(faa * fb - fab * fa) / det;
    if (!(det > 0) || !(faa < 0)) da = 0.1 * fa, db = 0.1 * fb;  // not concave here: up the gradient
    bool moved = false;
    for (double step = 1; step > 1e-6 && !moved; step /= 2) {
      const double l = logl(a + step * da, b + step * db);
      if (l > best) {
        a += step * da, b += step * db;
        moved = l - best > 1e-9;
        best = l;
      }
    }
    if (!moved) break;
  }
  return best;
}

struct Case {
  const char* name;
  bool outliers;
  int order;
  double unit;
  int refused_beyond = 0;  // the order the refusal names (0: not refused)
};

TEST(PowerBasis, PowersNearDependenceAgreeWithTheirQrEvaluation) {
  const Case cases[] = {
      {"outliers_order_5", true, 5, 1.0},
      {"outliers_order_6", true, 6, 1.0},      {"outliers_order_6_times_1e-8", true, 6, 1e-8},
      {"outliers_order_6_times_1e8", true, 6, 1e8}, {"outliers_order_7", true, 7, 1.0},
      {"order_20_times_1e-8", false, 20, 1e-8}, {"order_20", false, 20, 1.0},
      {"order_20_times_1e8", false, 20, 1e8},   {"outliers_order_8", true, 8, 1.0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Records r = herd_ages(c.outliers);
    TempDir dir;
    std::ostringstream data;
    data.precision(17);
    for (int i = 0; i < records; ++i)
      data << i + 1 << ' ' << r.herd[static_cast<std::size_t>(i)] << ' ' << r.sire[static_cast<std::size_t>(i)] << ' '
           << r.age[static_cast<std::size_t>(i)] * c.unit << ' ' << r.y[static_cast<std::size_t>(i)] << '\n';
    dir.write("d.dat", data.str());
    dir.write("p.par", "DATA d.dat\nid\nherd 8\nsire 40\nage\ny\nEND\nANALYSIS UNI\nMODEL\nFIX herd\nCOV age(" +
                           std::to_string(c.order) +
                           ")\nRAN sire IDE\nTRAIT y\nEND MODEL\nVAR sire 1\n0.2\nVAR residual 1\n1.0\nSPECIAL\nFORCE-SE\nEND\n");
    const RunResult run = run_tarsil(dir.path(), {"--batch", "p.par"});
    if (c.refused_beyond > 0) {
      EXPECT_TRUE(stopped_with(run, "The order of fit of covariable \"age(" + std::to_string(c.order) +
                                        ")\" of trait 1 is too high: the largest its values allow is " +
                                        std::to_string(c.refused_beyond)));
      continue;
    }
    if (!ended_normally(run)) {
      ADD_FAILURE() << run.out.substr(run.out.size() > 2500 ? run.out.size() - 2500 : 0);
      continue;
    }
    const reference::BestPoint best = reference::read_best_point(dir.read("BestPoint"));
    ASSERT_TRUE(best.ok && best.matrices.size() == 2u) << dir.read("BestPoint");
    const double ve = best.matrices[0][0], vs = best.matrices[1][0];
    const QrModel at = evaluate(r, c.unit, c.order, vs, ve);
    EXPECT_NEAR(best.logl.value, static_cast<double>(-0.5L * at.m2logl), 1e-5);
    EXPECT_LT(qr_maximum(r, c.unit, c.order, vs, ve) - best.logl.value, 5e-4);
    int seen = 0;
    for (const reference::FixedLine& f : reference::read_fixed_solutions(dir.read("FixSolutions.out"))) {
      if (f.effect != "age(" + std::to_string(c.order) + ")") continue;
      const std::size_t k = static_cast<std::size_t>(std::stoi(f.code) - 1);
      ASSERT_LT(k, at.coefficient.size());
      ++seen;
      EXPECT_FALSE(f.zero) << "power " << k + 1;
      EXPECT_TRUE(agrees(f.solution, static_cast<double>(at.coefficient[k]), 1e-4))
          << "power " << k + 1 << ": " << f.solution.value << " for " << static_cast<double>(at.coefficient[k]);
      EXPECT_TRUE(agrees(f.se, static_cast<double>(at.error[k]), 1e-4))
          << "its standard error: " << f.se.value << " for " << static_cast<double>(at.error[k]);
    }
    EXPECT_EQ(seen, c.order);
  }
}

}  // namespace
}  // namespace tarsil::testing
