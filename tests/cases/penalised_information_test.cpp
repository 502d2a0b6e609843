// The sampling errors of a penalised estimation: the average information of
// the three-trait example under a penalty on canonical eigenvalues, against
// the dense average information of the covariance components at the
// estimates, and the sampling runs that draw from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "dense_nrm.h"
#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The example's files in dir, with the SPECIAL block given (empty: none);
// diagonal_residual: its residual matrix a diagonal one (DIA) of the same
// variances.
void set_up_example(const TempDir& dir, const std::string& special, bool diagonal_residual = false) {
  for (const char* f : {"traits3.dat", "traits3.ped"})
    dir.write(f, read_file(source_path(std::string("examples/penalised/") + f)));
  std::string par = read_file(source_path("examples/penalised/penalised.par"));
  par = par.substr(0, par.find("SPECIAL"));
  if (diagonal_residual) {
    const std::string full = "VAR residual 3\n4.0 1.8 0.6\n20.0 1.3\n2.0\n";
    const std::size_t at = par.find(full);
    EXPECT_NE(at, std::string::npos) << par;
    if (at != std::string::npos) par.replace(at, full.size(), "VAR residual 3 DIA\n4.0 20.0 2.0\n");
  }
  dir.write("p.par", par + special);
}

// The covariance components of BestPoint: residual, then animal, each the
// upper triangle by rows.
std::vector<double> best_point_components(const std::string& text) {
  std::istringstream in(text);
  std::string head;
  std::getline(in, head);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

// The half-stored matrix of AvInfoCovs (lines "i j value" after the log L),
// as a full matrix of order n by columns.
std::vector<double> read_info(const std::string& text, int n) {
  std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0);
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  int count = 0;
  for (int i, j; in >> i >> j;) {
    double v = 0.0;
    in >> v;
    EXPECT_TRUE(i >= 1 && j >= i && j <= n) << i << " " << j;
    if (i < 1 || j > n || j < i) continue;
    a[static_cast<std::size_t>(j - 1) * n + (i - 1)] = a[static_cast<std::size_t>(i - 1) * n + (j - 1)] = v;
    ++count;
  }
  EXPECT_EQ(count, n * (n + 1) / 2);
  return a;
}

// The average information of the REML log L with respect to the 12
// covariance components (residual, then genetic; upper triangles by rows),
// formed densely: 1/2 y'P V_c P V_d P y with V_c the derivative of V.
// Records: trait, animal, hys, sex, age, y; fixed effects hys, sex and age
// within trait.
std::vector<double> dense_information(const std::string& dat, const std::string& ped, const std::vector<double>& comp) {
  const CodedRelationships rel = tabular_nrm_of_codes(ped);
  const std::size_t na = rel.ids.size();
  std::vector<int> trait, animal;
  std::vector<double> y;
  std::vector<std::vector<double>> xcols;
  std::map<std::pair<int, int>, std::size_t> col;  // (trait, level code) of hys and sex
  std::istringstream in(dat);
  std::vector<std::array<double, 6>> recs;
  for (std::array<double, 6> r{}; in >> r[0] >> r[1] >> r[2] >> r[3] >> r[4] >> r[5];) recs.push_back(r);
  const int n = static_cast<int>(recs.size());
  auto column = [&](int key1, int key2) -> std::vector<double>& {
    auto [it, fresh] = col.emplace(std::make_pair(key1, key2), xcols.size());
    if (fresh) xcols.emplace_back(static_cast<std::size_t>(n), 0.0);
    return xcols[it->second];
  };
  for (int r = 0; r < n; ++r) {
    const auto& w = recs[static_cast<std::size_t>(r)];
    const int t = static_cast<int>(w[0]);
    trait.push_back(t);
    animal.push_back(rel.at.at(static_cast<int>(w[1])));
    y.push_back(w[5]);
    column(t, static_cast<int>(w[2]))[static_cast<std::size_t>(r)] = 1.0;         // hys
    column(10 + t, static_cast<int>(w[3]))[static_cast<std::size_t>(r)] = 1.0;    // sex
    column(20 + t, 0)[static_cast<std::size_t>(r)] = w[4];                         // age
  }
  // P is the same for X and an orthonormal basis of its columns.
  const std::vector<std::vector<double>> q = orthonormal_columns(xcols);
  const int p = static_cast<int>(q.size());
  auto ihalf = [](int i, int j) {  // 0-based place of (i, j) in a 3 x 3 upper triangle by rows
    if (i > j) std::swap(i, j);
    return i * 3 - i * (i - 1) / 2 + (j - i);
  };
  auto at = [n](std::vector<double>& m, int i, int j) -> double& { return m[static_cast<std::size_t>(j) * n + i]; };
  // dV/d component c (0..5 residual, 6..11 genetic) and V.
  std::vector<std::vector<double>> dv(12, std::vector<double>(static_cast<std::size_t>(n) * n, 0.0));
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const int ti = trait[static_cast<std::size_t>(i)] - 1, tj = trait[static_cast<std::size_t>(j)] - 1;
      const int h = ihalf(ti, tj);
      const double aij = rel.a[static_cast<std::size_t>(animal[static_cast<std::size_t>(j)]) * na +
                               static_cast<std::size_t>(animal[static_cast<std::size_t>(i)])];
      if (animal[static_cast<std::size_t>(i)] == animal[static_cast<std::size_t>(j)]) at(dv[static_cast<std::size_t>(h)], i, j) = 1.0;
      at(dv[static_cast<std::size_t>(6 + h)], i, j) = aij;
      at(v, i, j) = at(dv[static_cast<std::size_t>(h)], i, j) * comp[static_cast<std::size_t>(h)] +
                    aij * comp[static_cast<std::size_t>(6 + h)];
    }
  // V^-1 by Cholesky; P = V^-1 - V^-1 Q (Q'V^-1 Q)^-1 Q'V^-1.
  int nn = n, info = 0;
  dpotrf_("L", &nn, v.data(), &nn, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &nn, v.data(), &nn, &info, 1);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) at(v, i, j) = at(v, j, i);
  std::vector<double> vq(static_cast<std::size_t>(n) * p, 0.0), qvq(static_cast<std::size_t>(p) * p, 0.0);
  for (int k = 0; k < p; ++k)
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int r = 0; r < n; ++r) s += at(v, i, r) * q[static_cast<std::size_t>(k)][static_cast<std::size_t>(r)];
      vq[static_cast<std::size_t>(k) * n + i] = s;
    }
  for (int l = 0; l < p; ++l)
    for (int k = 0; k < p; ++k) {
      double s = 0.0;
      for (int r = 0; r < n; ++r) s += q[static_cast<std::size_t>(k)][static_cast<std::size_t>(r)] * vq[static_cast<std::size_t>(l) * n + r];
      qvq[static_cast<std::size_t>(l) * p + k] = s;
    }
  int pp = p;
  dpotrf_("L", &pp, qvq.data(), &pp, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &pp, qvq.data(), &pp, &info, 1);
  for (int l = 0; l < p; ++l)
    for (int k = 0; k < l; ++k) qvq[static_cast<std::size_t>(l) * p + k] = qvq[static_cast<std::size_t>(k) * p + l];
  // Py = V^-1 y - V^-1 Q (Q'V^-1 Q)^-1 Q'V^-1 y, and P applied to vectors.
  auto apply_p = [&](const std::vector<double>& x) {
    std::vector<double> vx(static_cast<std::size_t>(n), 0.0), qx(static_cast<std::size_t>(p), 0.0), cx(static_cast<std::size_t>(p), 0.0);
    for (int r = 0; r < n; ++r) {
      double s = 0.0;
      for (int c = 0; c < n; ++c) s += at(v, r, c) * x[static_cast<std::size_t>(c)];
      vx[static_cast<std::size_t>(r)] = s;
    }
    for (int k = 0; k < p; ++k)
      qx[static_cast<std::size_t>(k)] = std::inner_product(vq.begin() + static_cast<std::ptrdiff_t>(k) * n,
                                                           vq.begin() + static_cast<std::ptrdiff_t>(k + 1) * n, x.begin(), 0.0);
    for (int k = 0; k < p; ++k)
      for (int l = 0; l < p; ++l) cx[static_cast<std::size_t>(k)] += qvq[static_cast<std::size_t>(l) * p + k] * qx[static_cast<std::size_t>(l)];
    for (int k = 0; k < p; ++k)
      for (int r = 0; r < n; ++r) vx[static_cast<std::size_t>(r)] -= vq[static_cast<std::size_t>(k) * n + r] * cx[static_cast<std::size_t>(k)];
    return vx;
  };
  const std::vector<double> py = apply_p(y);
  std::vector<std::vector<double>> w(12);  // P V_c P y
  std::vector<std::vector<double>> u(12);  // V_c P y
  for (int c = 0; c < 12; ++c) {
    u[static_cast<std::size_t>(c)].assign(static_cast<std::size_t>(n), 0.0);
    for (int r = 0; r < n; ++r) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += at(dv[static_cast<std::size_t>(c)], r, k) * py[static_cast<std::size_t>(k)];
      u[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)] = s;
    }
    w[static_cast<std::size_t>(c)] = apply_p(u[static_cast<std::size_t>(c)]);
  }
  std::vector<double> ai(144, 0.0);
  for (int c = 0; c < 12; ++c)
    for (int d = 0; d < 12; ++d)
      ai[static_cast<std::size_t>(d) * 12 + c] =
          0.5 * std::inner_product(u[static_cast<std::size_t>(c)].begin(), u[static_cast<std::size_t>(c)].end(),
                                   w[static_cast<std::size_t>(d)].begin(), 0.0);
  return ai;
}

// The sampling variances (diagonal of the inverse) of a full matrix of
// order n.
std::vector<double> inverse_diagonal(std::vector<double> a, int n) {
  int nn = n, info = 0;
  dpotrf_("L", &nn, a.data(), &nn, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &nn, a.data(), &nn, &info, 1);
  std::vector<double> d;
  for (int i = 0; i < n; ++i) d.push_back(a[static_cast<std::size_t>(i) * n + i]);
  return d;
}

// Under a penalty on canonical eigenvalues the parameters are the canonical
// eigenvalues and transformation, yet AvInfoCovs holds the information of
// the covariance components: at a single tuning factor of 0 it equals the
// dense average information at the estimates, and the sampling errors of
// the summary are those of the unpenalised run. Sampling the covariances
// from it counts the draws that are no covariance matrices. The penalty on
// the eigenvalues on their own scale holds the matrices by their factors,
// whose elements the covariances form again: the parameter scale is drawn
// too. Under the canonical decomposition (the eigenvalues on the scale of
// their logarithms), whose parameters cannot be formed again from the
// covariances, the parameter scale is refused.
TEST(PenalisedInformation, CovarianceScaleOfACanonicalEstimation) {
  TempDir pen, plain;
  set_up_example(pen, "SPECIAL\nPENALTY CANEIG ORG 1\n0\nEND\n");
  const RunResult r = run_tarsil(pen.path(), {"--batch", "p.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const std::vector<double> comp = best_point_components(pen.read("BestPoint"));
  ASSERT_EQ(comp.size(), 12u);
  const std::vector<double> info = read_info(pen.read("AvInfoCovs"), 12);
  const std::vector<double> dense = dense_information(pen.read("traits3.dat"), pen.read("traits3.ped"), comp);
  for (int c = 0; c < 12; ++c)
    for (int d = c; d < 12; ++d) {
      SCOPED_TRACE(std::to_string(c + 1) + " " + std::to_string(d + 1));
      const double want = dense[static_cast<std::size_t>(d) * 12 + c];
      EXPECT_NEAR(info[static_cast<std::size_t>(d) * 12 + c], want,
                  1e-6 * std::sqrt(dense[static_cast<std::size_t>(c) * 13] * dense[static_cast<std::size_t>(d) * 13]));
    }

  // The sampling errors of the summary against those of plain REML (whose
  // maximum lies within the stopping rule of the penalised one).
  set_up_example(plain, "");
  const RunResult u = run_tarsil(plain.path(), {"--batch", "p.par"});
  ASSERT_TRUE(ended_normally(u)) << u.out;
  auto errors = [](const std::string& sum) {
    std::vector<double> se;
    std::istringstream in(sum);
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      int no = 0;
      std::string covs, z, ij1, ij2;
      double est = 0.0, s = 0.0;
      if (l >> no >> covs >> z >> ij1 >> ij2 >> est >> s && covs == "COVS" && (z == "Z" || z == "A")) se.push_back(s);
    }
    return se;
  };
  const std::vector<double> se_pen = errors(pen.read("SumEstimates.out")), se_plain = errors(plain.read("SumEstimates.out"));
  const std::vector<double> se_dense = inverse_diagonal(dense, 12);
  ASSERT_EQ(se_pen.size(), 12u) << pen.read("SumEstimates.out");
  ASSERT_EQ(se_plain.size(), 12u);
  for (std::size_t c = 0; c < 12; ++c) {
    SCOPED_TRACE(c + 1);
    EXPECT_NEAR(se_pen[c], std::sqrt(se_dense[c]), 1e-5 * std::sqrt(se_dense[c]));
    EXPECT_NEAR(se_pen[c], se_plain[c], 2e-3 * se_plain[c]);
  }

  // Draws of the covariances: the count of matrices not positive definite
  // is said per matrix.
  const RunResult s = run_tarsil(pen.path(), {"--batch", "--samplecov2000", "p.par"});
  ASSERT_TRUE(ended_normally(s)) << s.out;
  // The draws of CovSamples_ALL.dat (residual, then animal, per line)
  // counted by Cholesky.
  int not_pd[2] = {0, 0};
  {
    std::istringstream in(pen.read("CovSamples_ALL.dat"));
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      std::istringstream l(line);
      std::vector<double> x;
      for (double t; l >> t;) x.push_back(t);
      ASSERT_EQ(x.size(), 12u);
      for (int m = 0; m < 2; ++m) {
        std::vector<double> a(9);
        int h = 6 * m;
        for (int i = 0; i < 3; ++i)
          for (int j = i; j < 3; ++j) a[static_cast<std::size_t>(j) * 3 + i] = a[static_cast<std::size_t>(i) * 3 + j] = x[static_cast<std::size_t>(h++)];
        int three = 3, info = 0;
        dpotrf_("L", &three, a.data(), &three, &info, 1);
        if (info != 0) ++not_pd[m];
      }
    }
    EXPECT_EQ(lines, 2000);
  }
  EXPECT_GT(not_pd[1], 0);
  const char* names[2] = {"\"residual\"", "\"animal\""};
  for (int m = 0; m < 2; ++m)
    EXPECT_NE(s.out.find("No. of samples not positive definite = " + std::to_string(not_pd[m]) + " of 2000  " + names[m]),
              std::string::npos)
        << s.out;
  EXPECT_NE(pen.read("SumSampleAI.out").find("No. of samples not positive definite"), std::string::npos);
  const RunResult c = run_tarsil(pen.path(), {"--batch", "--sample2000", "p.par"});
  EXPECT_TRUE(ended_normally(c)) << c.out;
  TempDir canonical;
  set_up_example(canonical, "SPECIAL\nPENALTY CANEIG LOG 1\n0\nEND\n");
  ASSERT_TRUE(ended_normally(run_tarsil(canonical.path(), {"--batch", "p.par"})));
  const RunResult k = run_tarsil(canonical.path(), {"--batch", "--sample2000", "p.par"});
  EXPECT_TRUE(stopped_with(k, "give --samplecov")) << k.out;
}

// The canonical eigenvalues of G against E (the eigenvalues of (G + E)^-1 G,
// by LAPACK's generalised eigenproblem), of the 12 components (residual,
// then genetic; upper triangles by rows).
std::array<double, 3> canonical_eigenvalues(const std::vector<double>& comp) {
  std::array<double, 9> g{}, p{};
  int at = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j, ++at) {
      const double e = comp[static_cast<std::size_t>(at)], gij = comp[static_cast<std::size_t>(6 + at)];
      g[static_cast<std::size_t>(j * 3 + i)] = g[static_cast<std::size_t>(i * 3 + j)] = gij;
      p[static_cast<std::size_t>(j * 3 + i)] = p[static_cast<std::size_t>(i * 3 + j)] = gij + e;
    }
  std::array<double, 3> w{};
  std::array<double, 30> work{};
  int one = 1, n = 3, lwork = 30, info = 0;
  dsygv_(&one, "N", "L", &n, g.data(), &n, p.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  return w;
}

// Under the penalty on the spread of the canonical eigenvalues on their own
// scale the matrices are held by their factors: AvInfoCovs holds the
// information of the covariance components at a point of full rank, the
// dense average information of log L there and the penalty's curvature by
// the chain rule, factor x scale x sum_ij (delta_ij - 1/3) dlambda_i/dc
// dlambda_j/dd (scale 1/3), its slopes of the eigenvalues by central
// differences in the components.
TEST(PenalisedInformation, PenaltyOnTheFactorsCarriedToTheComponents) {
  TempDir pen;
  set_up_example(pen, "SPECIAL\nPENALTY CANEIG ORG 5.0\nEND\n");
  const RunResult r = run_tarsil(pen.path(), {"--batch", "p.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_NE(r.out.find("taken by the elements of the factors"), std::string::npos) << r.out;
  const std::vector<double> comp = best_point_components(pen.read("BestPoint"));
  ASSERT_EQ(comp.size(), 12u);
  const std::vector<double> info = read_info(pen.read("AvInfoCovs"), 12);
  const std::vector<double> dense = dense_information(pen.read("traits3.dat"), pen.read("traits3.ped"), comp);
  std::array<std::array<double, 3>, 12> slope{};
  for (int c = 0; c < 12; ++c) {
    const double h = 1e-5 * std::max(std::abs(comp[static_cast<std::size_t>(c)]), 1e-2 * comp[0]);
    std::vector<double> up = comp, down = comp;
    up[static_cast<std::size_t>(c)] += h;
    down[static_cast<std::size_t>(c)] -= h;
    const auto lu = canonical_eigenvalues(up), ld = canonical_eigenvalues(down);
    for (int i = 0; i < 3; ++i)
      slope[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] =
          (lu[static_cast<std::size_t>(i)] - ld[static_cast<std::size_t>(i)]) / (2.0 * h);
  }
  const double weight = 5.0 / 3.0;
  for (int c = 0; c < 12; ++c)
    for (int d = c; d < 12; ++d) {
      SCOPED_TRACE(std::to_string(c + 1) + " " + std::to_string(d + 1));
      const auto& a = slope[static_cast<std::size_t>(c)];
      const auto& b = slope[static_cast<std::size_t>(d)];
      const double curvature =
          weight * (a[0] * b[0] + a[1] * b[1] + a[2] * b[2] - (a[0] + a[1] + a[2]) * (b[0] + b[1] + b[2]) / 3.0);
      EXPECT_NEAR(info[static_cast<std::size_t>(d) * 12 + c], dense[static_cast<std::size_t>(d) * 12 + c] + curvature,
                  1e-6 * std::sqrt(dense[static_cast<std::size_t>(c) * 13] * dense[static_cast<std::size_t>(d) * 13]));
    }
}

// Under the penalty on the correlations of the genetic matrix of three
// traits (KORREL, effective sample size nu = 10), towards 0 and towards
// those of the phenotypic matrix (PHENV), the matrices are held by their
// factors too: AvInfoCovs at the example's interior maximum holds the
// information of the covariance components, the dense average information
// of log L and the curvature of the penalty on log L in the components,
// 1/2 d2 P (P on -2 log L: per pair of traits -a log(1 + r) - b log(1 - r)
// and constants, a = c(1 + t), b = c(1 - t), c = (nu - 2) / 2, t the
// target, 0 or the correlation of the sum of the two matrices, which moves
// with the residual's components too), P written out and its curvature by
// central differences. Beside a diagonal residual (DIA) the components are
// its three variances and the genetic ones: the information of the twelve
// components of the matrices at the point (the residual's covariances 0)
// on those nine (AvInfoCovs was not written, the screen saying the
// parameters were not the factors of one pair of matrices).
TEST(PenalisedInformation, CorrelationPenaltyOnTheFactorsCarriedToTheComponents) {
  for (const bool diagonal : {false, true})
    for (const bool phenv : {false, true}) {
      SCOPED_TRACE(std::string(phenv ? "towards the phenotypic matrix" : "towards 0") +
                   (diagonal ? ", beside a diagonal residual" : ""));
      TempDir pen;
      set_up_example(pen, std::string("SPECIAL\nPENALTY KORREL ") + (phenv ? "PHENV " : "") + "animal 10\nEND\n",
                     diagonal);
      const RunResult r = run_tarsil(pen.path(), {"--batch", "p.par"});
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      EXPECT_NE(r.out.find("The penalty on correlations is taken by the elements of the factors"), std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("not written"), std::string::npos) << r.out;
      // The components of BestPoint on the twelve places (a diagonal
      // residual's covariances 0), and the places AvInfoCovs holds.
      std::vector<double> comp = best_point_components(pen.read("BestPoint"));
      std::vector<int> kept(12);
      std::iota(kept.begin(), kept.end(), 0);
      if (diagonal) {
        ASSERT_EQ(comp.size(), 9u);
        comp.insert(comp.begin() + 1, {0.0, 0.0});
        comp.insert(comp.begin() + 4, 0.0);
        kept = {0, 3, 5, 6, 7, 8, 9, 10, 11};
      }
      ASSERT_EQ(comp.size(), 12u);
      const int nk = static_cast<int>(kept.size());
      const std::vector<double> info = read_info(pen.read("AvInfoCovs"), nk);
      const std::vector<double> dense = dense_information(pen.read("traits3.dat"), pen.read("traits3.ped"), comp);
      // P of the components x: the residual's (11, 12, 13, 22, 23, 33),
      // then the genetic ones.
      const double nu = 10.0, c = 0.5 * (nu - 2.0);
      const auto penalty = [&](const std::vector<double>& x) {
        const int first[3] = {0, 0, 3}, second[3] = {3, 5, 5}, cov[3] = {1, 2, 4};
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) {
          const auto correlation = [&](int off) {
            const auto v = [&](int place) {
              return x[static_cast<std::size_t>(6 + place)] + (off == 0 ? 0.0 : x[static_cast<std::size_t>(place)]);
            };
            return v(cov[k]) / std::sqrt(v(first[k]) * v(second[k]));
          };
          const double rho = correlation(0), t = phenv ? correlation(1) : 0.0;
          const double a = c * (1.0 + t), b = c * (1.0 - t);
          sum += -a * std::log(1.0 + rho) - b * std::log(1.0 - rho) + std::lgamma(a + 1.0) + std::lgamma(b + 1.0) -
                 std::lgamma(nu) + (nu - 1.0) * std::log(2.0);
        }
        return sum;
      };
      for (int ka = 0; ka < nk; ++ka)
        for (int kb = ka; kb < nk; ++kb) {
          const int a = kept[static_cast<std::size_t>(ka)], b = kept[static_cast<std::size_t>(kb)];
          SCOPED_TRACE(std::to_string(a + 1) + " " + std::to_string(b + 1));
          const double ha = 1e-4 * std::abs(comp[static_cast<std::size_t>(a)]) + 1e-4 * comp[6],
                       hb = 1e-4 * std::abs(comp[static_cast<std::size_t>(b)]) + 1e-4 * comp[6];
          const auto at = [&](double sa, double sb) {
            std::vector<double> x = comp;
            x[static_cast<std::size_t>(a)] += sa * ha;
            x[static_cast<std::size_t>(b)] += sb * hb;
            return penalty(x);
          };
          const double curvature = 0.5 * (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4.0 * ha * hb);
          EXPECT_NEAR(info[static_cast<std::size_t>(kb) * nk + ka], dense[static_cast<std::size_t>(b) * 12 + a] + curvature,
                      1e-6 * std::sqrt(dense[static_cast<std::size_t>(a) * 13] * dense[static_cast<std::size_t>(b) * 13]));
        }
    }
}

// The files written during the iterates hold the information of the point
// the accepted step left, carried to the components by that point's own
// Jacobian: a run stopped at 3 iterates without the final matrix (status
// 4) leaves the dense information at the point a run of 2 iterates ends at,
// under the log L of the best point.
TEST(PenalisedInformation, FileOfAnIterateBelongsToOnePoint) {
  TempDir two, three;
  const std::string special = "SPECIAL\nPENALTY CANEIG ORG 1\n0\nEND\n";
  set_up_example(two, special);
  set_up_example(three, special);
  const RunResult a = run_tarsil(two.path(), {"--batch", "--aireml2", "--nosolut", "p.par"});
  ASSERT_EQ(a.status, unconverged_exit_status) << a.out;
  const RunResult b = run_tarsil(three.path(), {"--batch", "--aireml3", "--nosolut", "p.par"});
  ASSERT_EQ(b.status, unconverged_exit_status) << b.out;
  const std::vector<double> comp = best_point_components(two.read("BestPoint"));
  ASSERT_EQ(comp.size(), 12u);
  const std::string file = three.read("AvInfoCovs");
  const std::vector<double> info = read_info(file, 12);
  const std::vector<double> dense = dense_information(two.read("traits3.dat"), two.read("traits3.ped"), comp);
  for (int c = 0; c < 12; ++c)
    for (int d = c; d < 12; ++d) {
      SCOPED_TRACE(std::to_string(c + 1) + " " + std::to_string(d + 1));
      EXPECT_NEAR(info[static_cast<std::size_t>(d) * 12 + c], dense[static_cast<std::size_t>(d) * 12 + c],
                  1e-6 * std::sqrt(dense[static_cast<std::size_t>(c) * 13] * dense[static_cast<std::size_t>(d) * 13]));
    }
  std::istringstream head(file), best(three.read("BestPoint"));
  double file_like = 0.0, best_like = 1.0;
  head >> file_like;
  best >> best_like;
  EXPECT_NEAR(file_like, best_like, 1e-6);
}

// The same for a random regression, whose canonical pair is that of the
// two random effects (the residual keeps its own parameters): at a single
// factor of 0 the sampling errors of the summary are those of plain REML.
TEST(PenalisedInformation, CovarianceScaleOfACanonicalRandomRegression) {
  auto run = [](const TempDir& dir, const std::string& special) {
    for (const char* f : {"testday.dat", "testday.ped", "testday.par"})
      dir.write(f, read_file(source_path(std::string("examples/testday/") + f)));
    dir.write("testday.par", dir.read("testday.par") + special);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "testday.par"});
    EXPECT_TRUE(ended_normally(r)) << r.out;
    std::vector<double> se;
    std::istringstream in(dir.read("SumEstimates.out"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      int no = 0;
      std::string covs, m, ij1, ij2;
      double est = 0.0, s = 0.0;
      if (l >> no >> covs >> m >> ij1 >> ij2 >> est >> s && covs == "COVS" && (m == "A" || m == "B")) se.push_back(s);
    }
    return se;
  };
  TempDir pen, plain;
  const std::vector<double> se_pen = run(pen, "SPECIAL\nPENALTY CANEIG ORG 1\n0\nEND\n"), se_plain = run(plain, "");
  ASSERT_EQ(se_pen.size(), 6u) << pen.read("SumEstimates.out");
  ASSERT_EQ(se_plain.size(), 6u);
  for (std::size_t c = 0; c < 6; ++c) EXPECT_NEAR(se_pen[c], se_plain[c], 5e-3 * se_plain[c]) << c;
}

// The Beta-type penalty on canonical eigenvalues lists them as the penalty
// on their spread does: PenCanEigvalues.dat gives the eigenvalues of the
// estimates, the roots of |G - lambda (G + E)| = 0 of BestPoint's
// matrices worked out here. An estimation stopped at its iterate limit is
// marked in PenEstimates.dat.
TEST(PenalisedInformation, BetaPenaltyListsItsCanonicalEigenvaluesAndMarksAnUnconvergedFactor) {
  TempDir dir;
  set_up_example(dir, "SPECIAL\nPENALTY KANEIG 8\nEND\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "p.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const auto rows = numbers_by_line(dir.read("PenCanEigvalues.dat"));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 7u) << dir.read("PenCanEigvalues.dat");
  const std::vector<double> comp = best_point_components(dir.read("BestPoint"));
  ASSERT_EQ(comp.size(), 12u);
  std::vector<double> g(9), p(9);
  int h = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j, ++h) {
      const double e = comp[static_cast<std::size_t>(h)], a = comp[static_cast<std::size_t>(6 + h)];
      g[static_cast<std::size_t>(j) * 3 + i] = g[static_cast<std::size_t>(i) * 3 + j] = a;
      p[static_cast<std::size_t>(j) * 3 + i] = p[static_cast<std::size_t>(i) * 3 + j] = a + e;
    }
  std::vector<double> w(3), work(64);
  const int itype = 1, n = 3, lwork = 64;
  int info = 0;
  dsygv_(&itype, "N", "U", &n, g.data(), &n, p.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  ASSERT_EQ(info, 0);
  std::vector<double> listed(rows[0].begin() + 4, rows[0].end());
  std::sort(listed.begin(), listed.end());
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(listed[static_cast<std::size_t>(k)], w[static_cast<std::size_t>(k)], 6e-5) << k;

  const RunResult u = run_tarsil(dir.path(), {"--batch", "--aireml2", "p.par"});
  EXPECT_EQ(u.status, unconverged_exit_status) << u.out;
  EXPECT_NE(dir.read("PenEstimates.dat").find(" *** Estimation ended WITHOUT CONVERGENCE"), std::string::npos)
      << dir.read("PenEstimates.dat");
}

}  // namespace
}  // namespace tarsil::testing
