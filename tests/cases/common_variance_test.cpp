// A random effect of a two-trait analysis whose covariance matrix is
// diagonal with one common variance (VAR mother 2 DIAG1): the maternal
// effect of the gryphon data on birth weight and tarsus length, each trait
// with variance s2 and no covariance between them. The estimation (by
// average information, also when EM rounds are asked for) ends at the REML
// point of the dense model
//   V = A x G + s2 (Zm Zm' x I) + I x R
// formed here: its log L there is the dense one, and a Newton step of the
// dense log L (gradient and Hessian by central differences) from the
// estimates is negligible. Penalised towards a target, with the common
// variance before a full matrix, the run ends at the maximum of the dense
// penalised log L.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "dense_nrm.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

constexpr int kRecords = 350;  // the first lines of the gryphon data

struct Observation {
  int animal, mother, sex, trait;
  double y;
};

struct Gryphon {
  std::string ped, dat;
  int last_animal = 0;
  std::vector<Observation> obs;

  // Both traits' records times unit (1000: birth weight in grams).
  explicit Gryphon(double unit = 1.0) {
    std::istringstream in(read_file(source_path("examples/gryphon.dat")));
    std::ostringstream d;
    d.precision(12);
    std::string line;
    for (int k = 0; k < kRecords && std::getline(in, line); ++k) {
      std::istringstream l(line);
      int id, mother, year, sex;
      double bwt, tarsus;
      l >> id >> mother >> year >> sex >> bwt >> tarsus;
      if (bwt != -99) bwt *= unit;
      if (tarsus != -99) tarsus *= unit;
      d << id << " " << mother << " " << year << " " << sex << " " << bwt << " " << tarsus << "\n";
      last_animal = std::max(last_animal, id);
      if (bwt != -99) obs.push_back({id, mother, sex, 0, bwt});
      if (tarsus != -99) obs.push_back({id, mother, sex, 1, tarsus});
    }
    dat = d.str();
    // Parents precede their offspring: the pedigree up to the last animal
    // with a record holds every ancestor.
    std::istringstream p(read_file(source_path("examples/gryphon.ped")));
    std::ostringstream o;
    for (int id, s, m; p >> id >> s >> m && id <= last_animal;) o << id << " " << s << " " << m << "\n";
    ped = o.str();
  }
};

const char* const par_text =
    "DATA gryphon.dat\nanimal\nmother 1500\nbyear 34\nsex 2\nbwt\ntarsus\nEND\nPEDS gryphon.ped\n"
    "ANALYSIS MUV 2\nMODEL EQ\nFIX sex\nRAN animal NRM\nRAN mother IDE\nTRAIT bwt 1 -99\nTRAIT tarsus 2 -99\n"
    "END MODEL\nVAR animal 2\n3.0 1.0\n10.0\nVAR mother 2 DIAg1\n1.0 1.0\nVAR ERROR 2\n4.0 1.0\n15.0\n";

// theta: residual e11 e12 e22, animal g11 g12 g22, the common maternal
// variance, as BestPoint holds them.
using Theta = std::array<double, 7>;

struct DenseModel {
  const Gryphon& g;
  std::vector<double> a;
  int na = 0;
  std::vector<double> xy;
  int n = 0;

  explicit DenseModel(const Gryphon& data) : g(data) {
    a = tabular_nrm(read_pedigree(g.ped));
    na = g.last_animal;
    n = static_cast<int>(g.obs.size());
    // X: sex within trait; then y.
    xy.assign(static_cast<std::size_t>(n) * 5, 0.0);
    for (int i = 0; i < n; ++i) {
      const Observation& o = g.obs[static_cast<std::size_t>(i)];
      xy[static_cast<std::size_t>(o.trait * 2 + o.sex - 1) * n + i] = 1.0;
      xy[static_cast<std::size_t>(4) * n + i] = o.y;
    }
  }

  double minus2logl(const Theta& t) const {
    const double r[2][2] = {{t[0], t[1]}, {t[1], t[2]}}, gg[2][2] = {{t[3], t[4]}, {t[4], t[5]}};
    std::vector<double> v(static_cast<std::size_t>(n) * n);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const Observation &oi = g.obs[static_cast<std::size_t>(i)], &oj = g.obs[static_cast<std::size_t>(j)];
        double c = a[static_cast<std::size_t>((oj.animal - 1) * na + oi.animal - 1)] * gg[oi.trait][oj.trait];
        if (oi.mother == oj.mother && oi.trait == oj.trait) c += t[6];
        if (oi.animal == oj.animal) c += r[oi.trait][oj.trait];
        v[static_cast<std::size_t>(j) * n + i] = c;
      }
    return reml_minus2logl(std::move(v), xy, n, 4);
  }
};

// The point t ends at the maximum of f: the information is positive
// definite there, and the Newton step (H^-1 g, gradient and Hessian by
// central differences) gains nothing and moves each parameter by a small
// fraction of its sampling error.
template <class F>
void expect_maximum(const F& f, const Theta& t) {
  const double f0 = f(t);
  Matrix h = zeros(7);
  std::vector<double> grad(7);
  std::array<double, 7> step{};
  for (int k = 0; k < 7; ++k) step[static_cast<std::size_t>(k)] = 1e-3 * std::max(std::abs(t[static_cast<std::size_t>(k)]), 0.1);
  auto moved = [&](int k, double dk, int l, double dl) {
    Theta x = t;
    x[static_cast<std::size_t>(k)] += dk * step[static_cast<std::size_t>(k)];
    x[static_cast<std::size_t>(l)] += dl * step[static_cast<std::size_t>(l)];
    return f(x);
  };
  for (int k = 0; k < 7; ++k) {
    const double hk = step[static_cast<std::size_t>(k)];
    const double up = moved(k, 1, k, 0), down = moved(k, -1, k, 0);
    grad[static_cast<std::size_t>(k)] = (up - down) / (2 * hk);
    h[k][k] = -(up - 2 * f0 + down) / (hk * hk);
    for (int l = 0; l < k; ++l) {
      const double hl = step[static_cast<std::size_t>(l)];
      h[k][l] = h[l][k] =
          -(moved(k, 1, l, 1) - moved(k, 1, l, -1) - moved(k, -1, l, 1) + moved(k, -1, l, -1)) / (4 * hk * hl);
    }
  }
  const Matrix hi = inverse(h);
  double gain = 0.0;
  for (int k = 0; k < 7; ++k) {
    double d = 0.0;
    for (int l = 0; l < 7; ++l) d += hi[k][l] * grad[static_cast<std::size_t>(l)];
    gain += 0.5 * d * grad[static_cast<std::size_t>(k)];
    EXPECT_LT(std::abs(d), 0.02 * std::sqrt(hi[k][k])) << "parameter " << k + 1;
  }
  EXPECT_LT(gain, 1e-4);
}

// The parameter file with its starting values in the square of unit.
std::string par_in_unit(double unit) {
  if (unit == 1.0) return par_text;
  std::string par = par_text;
  const auto value = [&](double v) {
    std::ostringstream o;
    o << v * unit * unit;
    return o.str();
  };
  const std::string starts = "VAR animal 2\n3.0 1.0\n10.0\nVAR mother 2 DIAg1\n1.0 1.0\nVAR ERROR 2\n4.0 1.0\n15.0\n";
  par.replace(par.find(starts), starts.size(),
              "VAR animal 2\n" + value(3) + " " + value(1) + "\n" + value(10) + "\nVAR mother 2 DIAg1\n" + value(1) + " " +
                  value(1) + "\nVAR ERROR 2\n" + value(4) + " " + value(1) + "\n" + value(15) + "\n");
  return par;
}

void check_remlpoint(const Gryphon& g, const DenseModel& dense, std::vector<std::string> args, double unit = 1.0) {
  TempDir dir;
  dir.write("gryphon.dat", g.dat);
  dir.write("gryphon.ped", g.ped);
  dir.write("m.par", par_in_unit(unit));
  args.insert(args.end(), {"--batch", "m.par"});
  const RunResult r = run_tarsil(dir.path(), args);
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;

  // BestPoint: log L, then the matrices residual, animal, mother (one value).
  std::istringstream best(dir.read("BestPoint"));
  double logl = 0.0;
  int nparm = 0, neqns = 0;
  best >> logl >> nparm >> neqns;
  best.ignore(std::numeric_limits<std::streamsize>::max(), '\n');  // the rest of line 1 names the data
  EXPECT_EQ(nparm, 7);
  Theta t{};
  for (double& x : t) ASSERT_TRUE(static_cast<bool>(best >> x)) << dir.read("BestPoint");

  auto f = [&](const Theta& x) { return -0.5 * dense.minus2logl(x); };
  EXPECT_NEAR(logl, f(t), 1e-7 * std::abs(f(t)));
  expect_maximum(f, t);
}

// By the maximiser the run chooses, and when EM rounds are asked for
// (--emalg), which leave the common variance to the average-information
// iterates.
TEST(CommonVariance, EstimationEndsAtTheDenseRemlPoint) {
  const Gryphon g;
  OneThread one;
  const DenseModel dense(g);
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"--emalg"}}) {
    SCOPED_TRACE(options.empty() ? "default" : options[0]);
    check_remlpoint(g, dense, options);
  }
}

// Records of both traits a thousand times larger (birth weight in grams):
// the two traits take one shared unit, and the run ends at the REML point
// of the dense model of those records.
TEST(CommonVariance, RecordsInGramsEndAtTheDenseRemlPoint) {
  OneThread one;
  const Gryphon g(1e3);
  const DenseModel dense(g);
  check_remlpoint(g, dense, {}, 1e3);
}

// Penalised towards a target T (PenTargetMatrix) with the covariance
// penalty on both matrices, the common maternal variance placed first, so
// that the animal parameters follow it: the penalised log L is
//   log L - 1/2 x (f / 2) x sum over the matrices S of [tr(S^-1 T) + c log|S|],
// factor f, c = (f + 3) / f for matrices of order 2, and the run ends at
// its maximum.
TEST(CommonVariance, PenalisedEstimationEndsAtTheDensePenalisedMaximum) {
  const Gryphon g;
  OneThread one;
  const DenseModel dense(g);
  constexpr double factor = 5.0, t11 = 2.0, t12 = 0.5, t22 = 6.0;
  TempDir dir;
  dir.write("gryphon.dat", g.dat);
  dir.write("gryphon.ped", g.ped);
  std::string par = par_text;
  const std::string animal = "VAR animal 2\n3.0 1.0\n10.0\n", mother = "VAR mother 2 DIAg1\n1.0 1.0\n";
  par.erase(par.find(animal), animal.size());
  par.replace(par.find(mother), mother.size(), mother + animal);
  par.replace(par.find("RAN animal NRM\nRAN mother IDE\n"), 30, "RAN mother IDE\nRAN animal NRM\nSUBJ animal\n");
  dir.write("m.par", par + "SPECIAL\nPENALTY COVARM mother animal 5.0\nEND\n");
  dir.write("PenTargetMatrix", "2.0 0.5\n6.0\n");
  // Diagonal matrices are otherwise held on a log scale, which penalties
  // do not take.
  const RunResult r = run_tarsil(dir.path(), {"--nologd", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;

  // BestPoint: penalised log L, parameters, factor, ...; then the
  // residual, the common maternal variance and the animal matrix.
  std::istringstream best(dir.read("BestPoint"));
  std::string head;
  ASSERT_TRUE(static_cast<bool>(std::getline(best, head)));
  double logl = 0.0, tau = 0.0;
  int nparm = 0;
  std::istringstream(head) >> logl >> nparm >> tau;
  EXPECT_EQ(nparm, 7);
  EXPECT_EQ(tau, factor);
  Theta t{};
  for (int k : {0, 1, 2, 6, 3, 4, 5}) ASSERT_TRUE(static_cast<bool>(best >> t[static_cast<std::size_t>(k)])) << dir.read("BestPoint");

  auto penalty = [&](double s11, double s12, double s22) {
    const double det = s11 * s22 - s12 * s12;
    const double trace = (s22 * t11 - 2.0 * s12 * t12 + s11 * t22) / det;
    return trace + (factor + 3.0) / factor * std::log(det);
  };
  auto f = [&](const Theta& x) {
    const double pen = penalty(x[6], 0.0, x[6]) + penalty(x[3], x[4], x[5]);
    return -0.5 * (dense.minus2logl(x) + factor / 2.0 * pen);
  };
  EXPECT_NEAR(logl, f(t), 1e-7 * std::abs(f(t)));
  expect_maximum(f, t);
}

}  // namespace
}  // namespace tarsil::testing
