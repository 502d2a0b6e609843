// A random regression on quadratic B-splines of days in milk, with a
// linear B-spline covariable among the fixed effects: the program's log L
// against -2 log L = log|V| + log|X'V^-1 X| + y'Py with
// V = sum over animals of Z Phi K Phi' Z' (x) A + I sigma_e^2 built densely
// here (the bases from a Cox-de Boor recursion written here), and the
// estimates from two starts at one point where the dense log L is the
// program's, higher than at either start. Refusals of bases that cannot be built end the run with a
// message.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "basis_reference.h"
#include "dense_loglike.h"
#include "dense_nrm.h"
#include "lcg.h"
#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

const int kDays[7] = {8, 35, 61, 97, 130, 171, 205};

struct Record {
  int animal, herd, day, wt;
  double y;
};

struct Model {
  std::string ped, dat;
  std::vector<Record> records;
};

Model make_model() {
  Lcg r{2718281};
  Model m;
  std::ostringstream ped, dat;
  dat.precision(10);
  const int n = 100;
  for (int i = 1; i <= n; ++i) {
    const int s = i > 20 ? 1 + static_cast<int>(r.uniform() * 10) : 0;
    const int d = i > 20 ? 11 + static_cast<int>(r.uniform() * 10) : 0;
    ped << i << " " << s << " " << d << "\n";
    if (i <= 20) continue;
    const double a0 = 2.0 * r.normal(), a1 = 0.6 * a0 + 1.6 * r.normal(), a2 = 2.0 * r.normal();
    for (int t = 0; t < 4; ++t) {
      Record rec{i, 1 + i % 3, kDays[(i + 2 * t) % 7], 1 + (i + t) % 5, 0.0};
      const std::vector<double> phi = bspline_row(8, 205, 2, 3, rec.day);
      rec.y = 20.0 + rec.herd + 0.3 * rec.wt * rec.wt + phi[0] * a0 + phi[1] * a1 + phi[2] * a2 + r.normal();
      dat << rec.animal << " " << rec.herd << " " << rec.day << " " << rec.wt << " " << rec.y << "\n";
      m.records.push_back(rec);
    }
  }
  m.ped = ped.str();
  m.dat = dat.str();
  return m;
}

// K by rows of its upper triangle.
using Kmat = std::array<double, 6>;

std::string par_text(const Kmat& k, double ve, const std::string& animal_term = "animal(3,BSPQ)") {
  std::ostringstream p;
  p.precision(12);
  p << "DATA td.dat\nanimal\nherd 3\ndim 300\nwt 5\ny\nEND\nPEDS td.ped\nANALYSIS RR\nMODEL\nFIX herd\n"
       "COV wt(2,BSPL)\nRAN "
    << animal_term << " NRM\nRRC dim\nTR y\nEND\nVAR animal 3\n";
  for (std::size_t i = 0; i < k.size(); ++i) p << (i ? " " : "") << k[i];
  p << "\nVAR residual 1 HOM\n" << ve << "\n";
  return p.str();
}

// -2 log L of y = herd + wt spline (functions 2 and 3 of 3, linear) +
// animal regression on 3 quadratic B-splines of the day + e.
double dense_minus2logl(const Model& m, const Kmat& kv, double ve) {
  const std::vector<double> a = tabular_nrm(read_pedigree(m.ped));
  const int na = static_cast<int>(read_pedigree(m.ped).size());
  const int n = static_cast<int>(m.records.size());
  const double k[3][3] = {{kv[0], kv[1], kv[2]}, {kv[1], kv[3], kv[4]}, {kv[2], kv[4], kv[5]}};
  std::set<int> days, wts;
  for (const Record& r : m.records) days.insert(r.day), wts.insert(r.wt);
  std::vector<std::vector<double>> phi;
  const int p = 5, cols = p + 1;
  std::vector<double> xy(static_cast<std::size_t>(n) * cols, 0.0);
  for (int i = 0; i < n; ++i) {
    const Record& r = m.records[static_cast<std::size_t>(i)];
    phi.push_back(bspline_row(*days.begin(), *days.rbegin(), 2, 3, r.day));
    const std::vector<double> w = bspline_row(*wts.begin(), *wts.rbegin(), 1, 3, r.wt);
    xy[static_cast<std::size_t>(r.herd - 1) * n + i] = 1.0;
    xy[static_cast<std::size_t>(3) * n + i] = w[1];
    xy[static_cast<std::size_t>(4) * n + i] = w[2];
    xy[static_cast<std::size_t>(p) * n + i] = r.y;
  }
  std::vector<double> v(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const Record &ri = m.records[static_cast<std::size_t>(i)], &rj = m.records[static_cast<std::size_t>(j)];
      double g = 0.0;
      for (int s = 0; s < 3; ++s)
        for (int t = 0; t < 3; ++t) g += phi[static_cast<std::size_t>(i)][s] * k[s][t] * phi[static_cast<std::size_t>(j)][t];
      v[static_cast<std::size_t>(j) * n + i] =
          g * a[static_cast<std::size_t>((rj.animal - 1) * na + ri.animal - 1)] + (i == j ? ve : 0.0);
    }
  return reml_minus2logl(std::move(v), xy, n, p);
}

void write_files(TempDir& dir, const Model& m, const Kmat& k, double ve) {
  dir.write("td.ped", m.ped);
  dir.write("td.dat", m.dat);
  dir.write("td.par", par_text(k, ve));
}

TEST(BsplineRegression, LogLikelihoodAndBasisFileAgainstTheDenseModel) {
  const Model m = make_model();
  for (const Kmat& k : {Kmat{1.2, 0.4, 0.1, 0.9, 0.3, 0.7}, Kmat{0.5, -0.1, 0.2, 2.0, 0.6, 1.1}}) {
    TempDir dir;
    write_files(dir, m, k, 1.8);
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "td.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const double want = -0.5 * dense_minus2logl(m, k, 1.8);
    EXPECT_NEAR(printed_logl(r), want, 1e-8 * std::abs(want));
    // Knots of the days (8 to 205 by 197, degree 2) and of the covariable
    // (1 to 5 by 2, degree 1).
    EXPECT_NE(r.out.find(" RR bspknot  -386.000      -189.000       8.00000       205.000       402.000    "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" FX bspknot  -1.00000       1.00000       3.00000       5.00000       7.00000    "),
              std::string::npos);
    const auto lines = numbers_by_line(dir.read("dim_BSPQ3.baf"));
    ASSERT_EQ(lines.size(), 7u) << dir.read("dim_BSPQ3.baf");
    for (int l = 0; l < 7; ++l) {
      const std::vector<double> b = bspline_row(8, 205, 2, 3, kDays[l]);
      ASSERT_EQ(lines[static_cast<std::size_t>(l)].size(), 4u);
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(lines[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)], b[static_cast<std::size_t>(j)], 5e-7);
      EXPECT_EQ(lines[static_cast<std::size_t>(l)][3], kDays[l]);
    }
  }
}

// The B-spline covariable in units far apart (and one that makes its values
// fractions): the basis is taken at each value as it stands, its knots in
// the same unit, so log L is the dense one of the weights as generated.
// (Values found by their rounding to whole numbers once took every weight
// times 1e-8 for 0 and refused those beyond the 4-byte range.)
TEST(BsplineRegression, ACovariableInAnyUnit) {
  const Model m = make_model();
  const Kmat k{1.2, 0.4, 0.1, 0.9, 0.3, 0.7};
  const double want = -0.5 * dense_minus2logl(m, k, 1.8);
  for (const double unit : {1e-8, 0.37, 1e10}) {
    SCOPED_TRACE(unit);
    std::ostringstream dat;
    dat.precision(15);
    for (const Record& rec : m.records)
      dat << rec.animal << " " << rec.herd << " " << rec.day << " " << rec.wt * unit << " " << rec.y << "\n";
    TempDir dir;
    write_files(dir, m, k, 1.8);
    dir.write("td.dat", dat.str());
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "td.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out.substr(r.out.size() > 2500 ? r.out.size() - 2500 : 0);
    EXPECT_NEAR(printed_logl(r), want, 1e-8 * std::abs(want));
  }
}

// BestPoint: log L, then the residual variance and K by rows of its upper
// triangle.
struct Best {
  double logl = 0.0, ve = 0.0;
  Kmat k{};
};
Best best_point(const TempDir& dir) {
  std::istringstream in(dir.read("BestPoint"));
  Best b;
  int nparm = 0, neqns = 0;
  in >> b.logl >> nparm >> neqns;
  in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');  // the rest of line 1 names the data
  in >> b.ve;
  for (double& x : b.k) in >> x;
  EXPECT_EQ(nparm, 7);
  return b;
}

TEST(BsplineRegression, EstimatesFromTwoStartsAtTheDenseMaximum) {
  const Model m = make_model();
  std::vector<double> maxima;
  const struct {
    Kmat k;
    double ve;
  } starts[] = {{{1.2, 0.4, 0.1, 0.9, 0.3, 0.7}, 1.8}, {{6.0, 1.0, 0.0, 5.0, 0.0, 4.0}, 0.5}};
  for (const auto& st : starts) {
    SCOPED_TRACE(st.ve);
    TempDir dir;
    write_files(dir, m, st.k, st.ve);
    // From the first start the last pivot of the genetic factor, a quarter
    // of the trait's spread within classes, takes the log scale: AI-REML
    // then needs 15 iterates, beyond the default limit of 10 for seven
    // parameters (the same on any scale of the records).
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml30", "td.par"});
    ASSERT_TRUE(ended_normally(r)) << dir.read("Iterates") << r.out;
    const Best b = best_point(dir);
    const double at = -0.5 * dense_minus2logl(m, b.k, b.ve);
    EXPECT_NEAR(b.logl, at, 1e-6 * std::abs(at)) << dir.read("BestPoint");
    // Higher than at the start.
    EXPECT_GT(b.logl, -0.5 * dense_minus2logl(m, st.k, st.ve));
    maxima.push_back(b.logl);
  }
  ASSERT_EQ(maxima.size(), 2u);
  EXPECT_NEAR(maxima[0], maxima[1], 1e-3);
}

TEST(BsplineRegression, BasesThatCannotBeBuiltAreRefused) {
  const Model m = make_model();
  const std::string k3 = "VAR animal 3\n1.2 0.4 0.1 0.9 0.3 0.7", k2 = "VAR animal 2\n1.2 0.4 0.9";
  const struct {
    std::vector<std::pair<std::string, std::string>> edits;
    const char* to;
    const char* message;
  } cases[] = {{{{"animal(3,BSPQ)", "animal(2,BSPQ)"}, {k3, k2}}, "animal(2,BSPQ)",
                "B-splines of degree 2 need an order of fit of at least 3 (two knots or more), not 2"},
               {{{"COV wt(2,BSPL)", "COV wt(1,BSPC)"}}, "wt(1,BSPC)", "B-Splines: Invalid no. of knots"},
               {{{"animal(3,BSPQ)", "animal(3,USR)"}}, "animal(3,USR)", "Error opening file with user-defined basis function"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    TempDir dir;
    write_files(dir, m, {1.2, 0.4, 0.1, 0.9, 0.3, 0.7}, 1.8);
    std::string par = par_text({1.2, 0.4, 0.1, 0.9, 0.3, 0.7}, 1.8);
    for (const auto& [from, to] : c.edits) {
      ASSERT_NE(par.find(from), std::string::npos) << from;
      par.replace(par.find(from), from.size(), to);
    }
    dir.write("td.par", par);
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "td.par"});
    EXPECT_TRUE(stopped_with(r, c.message)) << r.out;
  }
}

// Two regressions on eigenvector bases of one control variable: the
// animal's on the covariance matrix given for it, the permanent
// environment's on the correlation matrix of its own (scaled back by the
// standard deviations). With diagonal K the signs of the eigenvectors do
// not matter, so log L is compared with the dense one from LAPACK's
// vectors; each effect writes its own basis file.
TEST(EigenvectorRegression, LogLikelihoodAgainstTheDenseModelAndOneFilePerEffect) {
  const Model m = make_model();
  const int nd = 7;
  double ca[7][7], cp[7][7];
  for (int i = 0; i < nd; ++i)
    for (int j = 0; j < nd; ++j) {
      const double di = kDays[i], dj = kDays[j];
      ca[i][j] = (1.0 + di / 100.0) * (1.0 + dj / 100.0) * std::exp(-std::abs(di - dj) / 150.0) + (i == j ? 0.2 : 0.0);
      cp[i][j] = (2.0 - di / 300.0) * (2.0 - dj / 300.0) * std::exp(-std::abs(di - dj) / 60.0);
    }
  std::ostringstream fa, fp;
  fa.precision(17);
  fp.precision(17);
  std::vector<double> full_a, corr_p;
  for (int i = 0; i < nd; ++i) {
    for (int j = i; j < nd; ++j) fa << ca[i][j] << (j + 1 < nd ? " " : "\n");
    for (int j = i; j < nd; ++j) fp << cp[i][j] << (j + 1 < nd ? ", " : "\n");
  }
  for (int j = 0; j < nd; ++j)
    for (int i = 0; i < nd; ++i) {
      full_a.push_back(ca[i][j]);
      corr_p.push_back(cp[i][j] / std::sqrt(cp[i][i] * cp[j][j]));
    }
  const auto va = lapack_eigenvectors(full_a, nd), vp = lapack_eigenvectors(corr_p, nd);
  const double ka[2] = {1.5, 0.6}, kp[2] = {0.8, 0.3}, ve = 1.1;

  TempDir dir;
  dir.write("td.ped", m.ped);
  // The data with a column for the permanent environment (the animal).
  std::ostringstream dat;
  dat.precision(10);
  for (const Record& rec : m.records)
    dat << rec.animal << " " << rec.herd << " " << rec.day << " " << rec.wt << " " << rec.animal << " " << rec.y << "\n";
  dir.write("td.dat", dat.str());
  dir.write("RRCovMatrix7animal.dat", fa.str());
  dir.write("RRCovMatrix7pe.dat", fp.str());
  std::string par = par_text({1.2, 0.4, 0.1, 0.9, 0.3, 0.7}, ve, "animal(2,EIG)");
  par.replace(par.find("VAR animal 3\n1.2 0.4 0.1 0.9 0.3 0.7"), 36, "VAR animal 2\n1.5 0 0.6\nVAR pe 2\n0.8 0 0.3");
  par.replace(par.find("RRC dim"), 7, "RAN pe(2,EIG2) IDE\nRRC dim");
  par.replace(par.find("wt 5\ny"), 6, "wt 5\npe 100\ny");
  dir.write("td.par", par);
  const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "td.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;

  // The dense model, with the basis values at the days in ascending order.
  const std::vector<double> a = tabular_nrm(read_pedigree(m.ped));
  const int na = static_cast<int>(read_pedigree(m.ped).size());
  const int n = static_cast<int>(m.records.size());
  auto day_index = [&](int day) {
    for (int l = 0; l < nd; ++l)
      if (kDays[l] == day) return l;
    return -1;
  };
  std::set<int> wts;
  for (const Record& rec : m.records) wts.insert(rec.wt);
  const int p = 5, cols = p + 1;
  std::vector<double> xy(static_cast<std::size_t>(n) * cols, 0.0), v(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) {
    const Record& rec = m.records[static_cast<std::size_t>(i)];
    const std::vector<double> w = bspline_row(*wts.begin(), *wts.rbegin(), 1, 3, rec.wt);
    xy[static_cast<std::size_t>(rec.herd - 1) * n + i] = 1.0;
    xy[static_cast<std::size_t>(3) * n + i] = w[1];
    xy[static_cast<std::size_t>(4) * n + i] = w[2];
    xy[static_cast<std::size_t>(p) * n + i] = rec.y;
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const Record &ri = m.records[static_cast<std::size_t>(i)], &rj = m.records[static_cast<std::size_t>(j)];
      const int li = day_index(ri.day), lj = day_index(rj.day);
      double g = 0.0, e = 0.0;
      for (int k = 0; k < 2; ++k) {
        g += ka[k] * va[static_cast<std::size_t>(k)][static_cast<std::size_t>(li)] *
             va[static_cast<std::size_t>(k)][static_cast<std::size_t>(lj)];
        e += kp[k] * std::sqrt(cp[li][li] * cp[lj][lj]) * vp[static_cast<std::size_t>(k)][static_cast<std::size_t>(li)] *
             vp[static_cast<std::size_t>(k)][static_cast<std::size_t>(lj)];
      }
      v[static_cast<std::size_t>(j) * n + i] = g * a[static_cast<std::size_t>((rj.animal - 1) * na + ri.animal - 1)] +
                                               (ri.animal == rj.animal ? e : 0.0) + (i == j ? ve : 0.0);
    }
  const double want = -0.5 * reml_minus2logl(std::move(v), xy, n, p);
  EXPECT_NEAR(printed_logl(r), want, 1e-7 * std::abs(want));

  // One file per effect, each with its own basis (up to sign).
  const auto file_a = numbers_by_line(dir.read("dim_EIG2.baf"));
  const auto file_p = numbers_by_line(dir.read("dim_EIG2_pe.baf"));
  ASSERT_EQ(file_a.size(), 7u);
  ASSERT_EQ(file_p.size(), 7u);
  for (int l = 0; l < nd; ++l)
    for (int k = 0; k < 2; ++k) {
      EXPECT_NEAR(std::abs(file_a[static_cast<std::size_t>(l)][static_cast<std::size_t>(k)]),
                  std::abs(va[static_cast<std::size_t>(k)][static_cast<std::size_t>(l)]), 2e-6);
      EXPECT_NEAR(std::abs(file_p[static_cast<std::size_t>(l)][static_cast<std::size_t>(k)]),
                  std::abs(std::sqrt(cp[l][l]) * vp[static_cast<std::size_t>(k)][static_cast<std::size_t>(l)]), 2e-6);
    }
}

}  // namespace
}  // namespace tarsil::testing
