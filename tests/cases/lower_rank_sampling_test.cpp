// The sampling errors of a genetic matrix estimated at lower rank: a
// bivariate animal model whose REML maximum has the genetic matrix at
// rank one. Its information is that of the point the run stores, and its
// sampling covariances are those of the parameters at that rank (a factor
// of one column, the loadings l, G = l l') carried to the components by
// the delta method, J (J' AI J)^-1 J', at the matrix of that rank; the
// correlation of a matrix of rank one is +-1 whatever the loadings, so its
// sampling error is 0. The average information in the components,
// 1/2 (V_i P y)' P (V_j P y), is formed here densely from the records and
// the pedigree. The records in two units, 1 and 1e3 apart: the sampling
// errors of the components scale by the unit squared, those of the ratios
// not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "dense_nrm.h"
#include "lcg.h"
#include "reference_point.h"
#include "linalg/blas_lapack.h"
#include "reference/reference_files.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"
#include "text_files.h"
#include "within_classes.h"

namespace tarsil::testing {
namespace {

constexpr int kSires = 12, kDams = 24, kOffspring = 160;
constexpr double kMissing = -99;

// One record line: the animal, its sex, the two traits (kMissing where the
// second is not recorded).
struct Line {
  int animal = 0, sex = 1;
  double y[2] = {0.0, 0.0};
};

struct Case {
  std::vector<std::array<int, 3>> pedigree;  // animal, sire, dam; parents first
  std::vector<Line> lines;
};

// Half-sib and full-sib families of unrelated parents; the records drawn
// with a genetic matrix of rank one (loadings 0.8 and 0.7), a residual
// matrix of full rank and means by sex.
Case draw_case(unsigned seed) {
  Case c;
  Lcg rng{seed * 7919ULL + 11};
  std::vector<double> z;  // the standard genetic value of each animal
  for (int a = 1; a <= kSires + kDams; ++a) {
    c.pedigree.push_back({a, 0, 0});
    z.push_back(rng.normal());
  }
  for (int k = 0; k < kOffspring; ++k) {
    const int a = kSires + kDams + k + 1;
    const int s = 1 + static_cast<int>(rng.uniform() * kSires);
    const int d = kSires + 1 + static_cast<int>(rng.uniform() * kDams);
    c.pedigree.push_back({a, s, d});
    z.push_back(0.5 * (z[static_cast<std::size_t>(s - 1)] + z[static_cast<std::size_t>(d - 1)]) +
                std::sqrt(0.5) * rng.normal());
    Line l;
    l.animal = a;
    l.sex = rng.uniform() < 0.5 ? 1 : 2;
    const double e1 = 1.2 * rng.normal(), e2 = 0.3 * e1 + 1.0 * rng.normal();
    const double u = z.back();
    l.y[0] = std::round((10.0 + (l.sex == 2 ? 1.5 : 0.0) + 0.8 * u + e1) * 1e4) / 1e4;
    l.y[1] = rng.uniform() < 0.2 ? kMissing : std::round((20.0 - (l.sex == 2 ? 1.0 : 0.0) + 0.7 * u + e2) * 1e4) / 1e4;
    c.lines.push_back(l);
  }
  return c;
}

void write_case(const TempDir& dir, const Case& c, double unit) {
  std::ostringstream ped, dat, par;
  for (const auto& p : c.pedigree) ped << p[0] << " " << p[1] << " " << p[2] << "\n";
  dat.precision(17);
  for (const Line& l : c.lines) {
    dat << l.animal << " " << l.sex;
    for (const double y : l.y) dat << " " << (y == kMissing ? kMissing : y * unit);
    dat << "\n";
  }
  const double u2 = unit * unit;
  par.precision(17);
  par << "DATA d.dat\nanimal\nsex 2\ny1\ny2\nEND\nPEDS p.ped\nANALYSIS MUV 2\nMODEL EQ\nFIX sex\nRAN animal NRM\n"
      << "TRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR animal 2\n"
      << 0.5 * u2 << " " << 0.2 * u2 << "\n" << 0.5 * u2 << "\nVAR residual 2\n"
      << 1.5 * u2 << " " << 0.3 * u2 << "\n" << 1.0 * u2 << "\n";
  dir.write("p.ped", ped.str());
  dir.write("d.dat", dat.str());
  dir.write("m.par", par.str());
}

// A symmetric 2 x 2 matrix: (1,1), (1,2), (2,2).
using Sym2 = std::array<double, 3>;

// The dense bivariate model of the case in unit 1: the observations
// (animal by animal, the traits recorded), X (trait by sex) and A.
class DenseModel {
 public:
  explicit DenseModel(const Case& c) : a_(tabular_nrm(c.pedigree)), na_(static_cast<int>(c.pedigree.size())) {
    for (const Line& l : c.lines)
      for (int t = 0; t < 2; ++t)
        if (l.y[t] != kMissing) obs_.push_back({l.animal - 1, t, l.sex - 1, l.y[t]});
    n_ = static_cast<int>(obs_.size());
  }

  // The average information in the components c (R (1,1), (1,2), (2,2),
  // then G the same) at c: 1/2 (V_i P y)' P (V_j P y), V_i = dV/dc_i.
  std::array<std::array<double, 6>, 6> average_information(const std::array<double, 6>& c) const {
    const int n = n_;
    std::vector<double> v, x, y;
    equations(c, v, x, y);
    const std::vector<double> pm = projection(v, x);
    auto times_p = [&](const std::vector<double>& u) {
      std::vector<double> out(static_cast<std::size_t>(n), 0.0);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] += pm[static_cast<std::size_t>(j) * n + i] * u[static_cast<std::size_t>(j)];
      return out;
    };
    const std::vector<double> py = times_p(y);
    std::array<std::vector<double>, 6> w, pw;
    for (int k = 0; k < 6; ++k) {
      w[static_cast<std::size_t>(k)].assign(static_cast<std::size_t>(n), 0.0);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          w[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] +=
              part(k, obs_[static_cast<std::size_t>(i)], obs_[static_cast<std::size_t>(j)]) * py[static_cast<std::size_t>(j)];
      pw[static_cast<std::size_t>(k)] = times_p(w[static_cast<std::size_t>(k)]);
    }
    std::array<std::array<double, 6>, 6> ai{};
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 6; ++b)
        for (int i = 0; i < n; ++i)
          ai[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] +=
              0.5 * w[static_cast<std::size_t>(a)][static_cast<std::size_t>(i)] * pw[static_cast<std::size_t>(b)][static_cast<std::size_t>(i)];
    return ai;
  }

  // The breeding values of every animal (in the order of the pedigree) for
  // the two traits at the components c: (G x A) Z' P y.
  std::vector<std::array<double, 2>> blup(const std::array<double, 6>& c) const {
    const int n = n_;
    std::vector<double> v, x, y;
    equations(c, v, x, y);
    const std::vector<double> pm = projection(v, x);
    std::vector<double> py(static_cast<std::size_t>(n), 0.0);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) py[static_cast<std::size_t>(i)] += pm[static_cast<std::size_t>(j) * n + i] * y[static_cast<std::size_t>(j)];
    const double g[2][2] = {{c[3], c[4]}, {c[4], c[5]}};
    std::vector<std::array<double, 2>> u(static_cast<std::size_t>(na_), {0.0, 0.0});
    for (int a = 0; a < na_; ++a)
      for (int t = 0; t < 2; ++t)
        for (int j = 0; j < n; ++j) {
          const Obs& o = obs_[static_cast<std::size_t>(j)];
          u[static_cast<std::size_t>(a)][static_cast<std::size_t>(t)] +=
              g[t][o.trait] * a_[static_cast<std::size_t>(o.animal) * na_ + a] * py[static_cast<std::size_t>(j)];
        }
    return u;
  }

 private:
  struct Obs {
    int animal, trait, sex;
    double y;
  };

  // V at the components c, X (trait by sex) and y, by columns.
  void equations(const std::array<double, 6>& c, std::vector<double>& v, std::vector<double>& x, std::vector<double>& y) const {
    const int n = n_, p = 4;
    v.assign(static_cast<std::size_t>(n) * n, 0.0);
    x.assign(static_cast<std::size_t>(n) * p, 0.0);
    y.assign(static_cast<std::size_t>(n), 0.0);
    for (int j = 0; j < n; ++j) {
      const Obs& oj = obs_[static_cast<std::size_t>(j)];
      for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int k = 0; k < 6; ++k) s += c[static_cast<std::size_t>(k)] * part(k, obs_[static_cast<std::size_t>(i)], oj);
        v[static_cast<std::size_t>(j) * n + i] = s;
      }
      x[static_cast<std::size_t>(oj.trait * 2 + oj.sex) * n + j] = 1.0;
      y[static_cast<std::size_t>(j)] = oj.y;
    }
  }

  // V_k = dV/dc_k as the value of the component's place at a pair of
  // observations (c: R (1,1), (1,2), (2,2), then G the same).
  double part(int k, const Obs& oi, const Obs& oj) const {
    const int m = k / 3, place = k % 3;  // 0 residual, 1 genetic; (1,1), (1,2), (2,2)
    const int lo = std::min(oi.trait, oj.trait), hi = std::max(oi.trait, oj.trait);
    if (place != (lo == hi ? 2 * lo : 1)) return 0.0;
    if (m == 0) return oi.animal == oj.animal ? 1.0 : 0.0;
    return a_[static_cast<std::size_t>(oj.animal) * na_ + oi.animal];
  }

  // P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1, by columns.
  std::vector<double> projection(std::vector<double> v, const std::vector<double>& x) const {
    const int n = n_, p = 4;
    int info = 0, nn = n, pp = p;
    dpotrf_("L", &nn, v.data(), &nn, &info, 1);
    EXPECT_EQ(info, 0);
    dpotri_("L", &nn, v.data(), &nn, &info, 1);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < j; ++i) v[static_cast<std::size_t>(j) * n + i] = v[static_cast<std::size_t>(i) * n + j];
    std::vector<double> vx(static_cast<std::size_t>(n) * p, 0.0), xvx(static_cast<std::size_t>(p) * p, 0.0);
    for (int k = 0; k < p; ++k)
      for (int i = 0; i < n; ++i)
        for (int r = 0; r < n; ++r) vx[static_cast<std::size_t>(k) * n + i] += v[static_cast<std::size_t>(r) * n + i] * x[static_cast<std::size_t>(k) * n + r];
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b)
        for (int r = 0; r < n; ++r) xvx[static_cast<std::size_t>(b) * p + a] += x[static_cast<std::size_t>(a) * n + r] * vx[static_cast<std::size_t>(b) * n + r];
    dpotrf_("L", &pp, xvx.data(), &pp, &info, 1);
    EXPECT_EQ(info, 0);
    dpotri_("L", &pp, xvx.data(), &pp, &info, 1);
    auto xinv = [&](int a, int b) { return xvx[static_cast<std::size_t>(std::min(a, b)) * p + std::max(a, b)]; };
    std::vector<double> pm = v;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) s += vx[static_cast<std::size_t>(a) * n + i] * xinv(a, b) * vx[static_cast<std::size_t>(b) * n + j];
        pm[static_cast<std::size_t>(j) * n + i] -= s;
      }
    return pm;
  }

  std::vector<double> a_;
  int na_ = 0, n_ = 0;
  std::vector<Obs> obs_;
};

// The sampling covariances of the six components, the genetic matrix at
// rank one: J (J' AI J)^-1 J', J the derivatives of the components in the
// residual's components and the loadings l (G = l l').
// The derivatives of the six components in the parameters of the point at
// rank one: the residual's components and the loadings l (G = l l').
using Chart = std::array<std::array<double, 5>, 6>;
Chart chart_derivatives(const std::array<double, 2>& l) {
  Chart jac{};
  for (std::size_t k = 0; k < 3; ++k) jac[k][k] = 1.0;
  // dG/dl1 = (2 l1, l2, 0), dG/dl2 = (0, l1, 2 l2).
  jac[3][3] = 2.0 * l[0], jac[4][3] = l[1];
  jac[4][4] = l[0], jac[5][4] = 2.0 * l[1];
  return jac;
}

// The sampling covariances of those parameters, (J' AI J)^-1.
std::array<std::array<double, 5>, 5> chart_covariances(const std::array<std::array<double, 6>, 6>& ai,
                                                       const std::array<double, 2>& l) {
  const Chart jac = chart_derivatives(l);
  int n = 5, info = 0;
  std::vector<double> m(25, 0.0);
  for (std::size_t a = 0; a < 5; ++a)
    for (std::size_t b = 0; b < 5; ++b)
      for (std::size_t c = 0; c < 6; ++c)
        for (std::size_t e = 0; e < 6; ++e) m[b * 5 + a] += jac[c][a] * ai[c][e] * jac[e][b];
  dpotrf_("L", &n, m.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &n, m.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  std::array<std::array<double, 5>, 5> inv{};
  for (std::size_t a = 0; a < 5; ++a)
    for (std::size_t b = 0; b < 5; ++b) inv[a][b] = m[std::min(a, b) * 5 + std::max(a, b)];
  return inv;
}

// The sampling covariances of the six components, the genetic matrix at
// rank one: J (J' AI J)^-1 J'.
std::array<std::array<double, 6>, 6> sampling_covariances(const std::array<std::array<double, 6>, 6>& ai,
                                                          const std::array<double, 2>& l) {
  const Chart jac = chart_derivatives(l);
  const auto inv = chart_covariances(ai, l);
  std::array<std::array<double, 6>, 6> h{};
  for (std::size_t c = 0; c < 6; ++c)
    for (std::size_t e = 0; e < 6; ++e)
      for (std::size_t a = 0; a < 5; ++a)
        for (std::size_t b = 0; b < 5; ++b) h[c][e] += jac[c][a] * inv[a][b] * jac[e][b];
  return h;
}

// The point an estimation of the case stored, in unit 1: the six
// components as BestPoint gives them, and those of the genetic matrix of
// rank one the point stands for (its row at zero without variance given
// the other, which the summary names), with the loadings l of that matrix.
struct RankOnePoint {
  std::array<double, 6> stored{}, comp{};
  std::array<double, 2> l{};
};

RankOnePoint rank_one_point(const TempDir& dir, double unit, const reference::Estimates& e) {
  // BestPoint: log L, then the residual's and the genetic matrix's upper
  // triangles, in the unit of the records.
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  RankOnePoint p;
  EXPECT_GE(lines.size(), 3u);
  EXPECT_EQ(e.zero_rows.size(), 1u);
  if (lines.size() < 3 || e.zero_rows.size() != 1 || e.zero_rows[0].second.size() != 1) return p;
  for (int k = 0; k < 3; ++k) {
    p.stored[static_cast<std::size_t>(k)] = lines.at(1).at(static_cast<std::size_t>(k)) / (unit * unit);
    p.stored[static_cast<std::size_t>(k + 3)] = lines.at(2).at(static_cast<std::size_t>(k)) / (unit * unit);
  }
  p.comp = p.stored;
  const int big = e.zero_rows[0].second[0] == 2 ? 0 : 1;
  const double root = std::sqrt(p.comp[static_cast<std::size_t>(3 + 2 * big)]);
  p.l[static_cast<std::size_t>(big)] = root;
  p.l[static_cast<std::size_t>(1 - big)] = p.comp[4] / root;
  p.comp[3] = p.l[0] * p.l[0], p.comp[4] = p.l[0] * p.l[1], p.comp[5] = p.l[1] * p.l[1];
  return p;
}

TEST(LowerRankSampling, GeneticMatrixAtRankOneTakesTheSamplingErrorsOfThatRank) {
  OneThread one;
  const Case c = draw_case(3);
  const DenseModel dense(c);
  for (const double unit : {1.0, 1e3}) {
    SCOPED_TRACE(unit);
    TempDir dir;
    write_case(dir, c, unit);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    const std::string summary = dir.read("SumEstimates.out");
    ASSERT_NE(summary.find("*** Covariance matrix of \"animal\" estimated at rank 1 of its order 2"), std::string::npos)
        << "the case is not on the boundary\n"
        << summary.substr(0, 1500);
    const reference::Estimates e = reference::read_estimates(summary);
    ASSERT_TRUE(e.ok);
    ASSERT_EQ(e.zero_rows.size(), 1u);
    ASSERT_EQ(e.zero_rows[0].second.size(), 1u);
    const double u2 = unit * unit;
    const RankOnePoint point = rank_one_point(dir, unit, e);
    const std::array<double, 6>& comp = point.comp;
    const std::array<double, 2>& l = point.l;
    // The average information in the components (AvInfoCovs, in the
    // units of the records: over the unit to the fourth). Formed with the
    // row at zero at the pivot of 1e-8 the point keeps it at, it lies a few
    // parts in 1e8 from that of the matrix at rank one (formed at 1e-6 it
    // was a few parts in 1e6 away). An estimation that went on with the
    // random effects through the factors of their matrices once the row
    // reached zero writes there, as an analysis of principal components
    // does, the sampling covariances of the components (titled; the unit to
    // the fourth): those of the matrix at rank one.
    const auto ai = dense.average_information(comp);
    const auto h = sampling_covariances(ai, l);
    const reference::InfoMatrix im = reference::read_info_matrix(dir.read("AvInfoCovs"));
    ASSERT_TRUE(im.ok);
    const bool covariances = went_on_in_factor_form(dir.path());
    ASSERT_EQ(im.titled, covariances);
    const auto& want = covariances ? h : ai;
    const double scale = covariances ? 1.0 / (u2 * u2) : u2 * u2;
    const auto names = reference::read_list_of_covs(dir.read("ListofCovs"));
    const std::array<std::string, 6> wanted = {"COVS Z 1 1", "COVS Z 1 2", "COVS Z 2 2", "COVS A 1 1", "COVS A 1 2", "COVS A 2 2"};
    std::array<int, 6> number{};
    for (const auto& [k, name] : names)
      for (std::size_t w = 0; w < wanted.size(); ++w)
        if (name.rfind(wanted[w], 0) == 0) number[w] = k;
    double largest = 0.0;
    for (int a = 0; a < 6; ++a) largest = std::max(largest, want[static_cast<std::size_t>(a)][static_cast<std::size_t>(a)]);
    for (int a = 0; a < 6; ++a)
      for (int b = a; b < 6; ++b) {
        const auto it = im.at.find({std::min(number[static_cast<std::size_t>(a)], number[static_cast<std::size_t>(b)]),
                                    std::max(number[static_cast<std::size_t>(a)], number[static_cast<std::size_t>(b)])});
        ASSERT_NE(it, im.at.end()) << wanted[static_cast<std::size_t>(a)] << " with " << wanted[static_cast<std::size_t>(b)];
        EXPECT_NEAR(it->second * scale, want[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)], 2e-7 * largest)
            << wanted[static_cast<std::size_t>(a)] << " with " << wanted[static_cast<std::size_t>(b)];
      }

    // The summary: each component's sampling error (the unit squared), the
    // heritabilities' by the delta method, and the genetic correlation's 0.
    int seen = 0;
    for (const reference::MatrixBlock& b : e.blocks)
      for (const reference::ComponentLine& line : b.components) {
        if (line.matrix != 'Z' && line.matrix != 'A') continue;
        const int k = (line.matrix == 'A' ? 3 : 0) + (line.row == 1 ? line.col - 1 : 2);
        const auto ku = static_cast<std::size_t>(k);
        SCOPED_TRACE(wanted[ku]);
        ++seen;
        ASSERT_TRUE(line.se.ok);
        EXPECT_NEAR(line.se.value / u2, std::sqrt(h[ku][ku]), line.se.half_unit / u2 + 1e-6 * std::sqrt(h[ku][ku]));
        if (line.matrix != 'A') continue;
        ASSERT_TRUE(line.ratio_se.ok);
        if (line.row != line.col) {
          EXPECT_NEAR(std::abs(line.ratio.value), 1.0, line.ratio.half_unit);
          EXPECT_EQ(line.ratio_se.value, 0.0);
          continue;
        }
        // h2 = G_tt / (G_tt + R_tt).
        const std::size_t g = ku, rr = ku - 3;
        const double p = comp[g] + comp[rr];
        const double dg = comp[rr] / (p * p), dr = -comp[g] / (p * p);
        const double v = dg * dg * h[g][g] + 2.0 * dg * dr * h[g][rr] + dr * dr * h[rr][rr];
        EXPECT_NEAR(line.ratio_se.value, std::sqrt(v), line.ratio_se.half_unit + 1e-6);
      }
    EXPECT_EQ(seen, 6);
  }
}

// The point of an estimation of the case in a fresh folder (unit 1), at
// rank one, and the dense model of the case.
class AtRankOne : public ::testing::Test {
 protected:
  void SetUp() override {
    write_case(dir, c, 1.0);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    const std::string summary = dir.read("SumEstimates.out");
    ASSERT_NE(summary.find("*** Covariance matrix of \"animal\" estimated at rank 1 of its order 2"), std::string::npos)
        << "the case is not on the boundary";
    point = rank_one_point(dir, 1.0, reference::read_estimates(summary));
  }
  OneThread one;
  const Case c = draw_case(3);
  const DenseModel dense{c};
  TempDir dir;
  RankOnePoint point;
};

// The sampling runs at the point draw the genetic matrix at rank one: the
// column of its factor at zero is a constant of every draw, exactly 0, so
// that every drawn genetic correlation is +-1 to the rounding of the drawn
// elements, a few parts in 1e16 (the draws once held the column at the
// pivot of a row at zero, which took the correlations some 1e-8 below 1),
// from BestPoint as written and from an earlier version's file alike; on
// the parameter scale the loadings drawn have the mean of the point and the
// covariances of (J' AI J)^-1 at the point of rank one; and
// the variances from the information of the components are the sampling
// covariances of the matrix at that rank, as the summary gives them.
TEST_F(AtRankOne, DrawsOfTheMatrixStayAtThatRank) {
  const auto h = sampling_covariances(dense.average_information(point.comp), point.l);
  const auto sigma = chart_covariances(dense.average_information(point.comp), point.l);
  const reference::Estimates e = reference::read_estimates(dir.read("SumEstimates.out"));
  ASSERT_EQ(e.zero_rows.size(), 1u);
  const int big = e.zero_rows[0].second[0] == 2 ? 0 : 1;  // the row of the loading taken first
  // BestPoint as written and as an earlier version wrote it, the row at
  // zero at the pivot of a row at zero.
  const std::string best = dir.read("BestPoint");
  std::array<double, 4> held = {point.stored[3], point.stored[4], point.stored[4], point.stored[5]};
  rows_at_zero_at_their_pivot(2, [&](int i, int j) -> double& { return held[static_cast<std::size_t>(2 * i + j)]; },
                              bestpoint_units(best), {point.stored[0], point.stored[2]});
  ASSERT_GT(held[0] * held[3] - held[1] * held[1], 0.0);
  const std::string earlier = with_bestpoint_line(best, 2, {held[0], held[1], held[3]});
  for (const std::string* file : {&best, &earlier})
    for (const char* run : {"--sample500", "--samplecov500"}) {
      SCOPED_TRACE(run);
      SCOPED_TRACE(file == &best ? "as written" : "as an earlier version wrote it");
      dir.write("BestPoint", *file);
      const RunResult r = run_tarsil(dir.path(), {run, "--fixseeds", "--batch", "m.par"});
      ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
      // The components of a draw: the residual's (1,1), (1,2), (2,2), then
      // the genetic matrix's.
      const auto draws = numbers_by_line(dir.read("CovSamples_ALL.dat"));
      ASSERT_EQ(draws.size(), 500u);
      double least = 1.0;
      for (const auto& d : draws) {
        ASSERT_EQ(d.size(), 6u);
        least = std::min(least, std::abs(d[4]) / std::sqrt(d[3] * d[5]));
      }
      EXPECT_NEAR(least, 1.0, 1e-14);
      if (std::string(run) == "--sample500") {
        // The parameters drawn (every draw, accepted or not): the residual's
        // three, then the genetic factor's column in its pivot order (the
        // loading taken first, the other) and its column at zero, 0 in
        // every draw. The loadings have the mean of the point and the
        // covariances of (J' AI J)^-1 (their block, whatever the residual's
        // parameters), within five of their standard errors.
        const auto pars = numbers_by_line(dir.read("ParSamples.dat"));
        ASSERT_GE(pars.size(), 500u);
        const std::array<std::size_t, 2> at = {static_cast<std::size_t>(3 + big), static_cast<std::size_t>(4 - big)};
        std::array<double, 2> sum{};
        std::array<std::array<double, 2>, 2> cross{};
        for (const auto& d : pars) {
          ASSERT_EQ(d.size(), 6u);
          ASSERT_EQ(d[5], 0.0);
          const std::array<double, 2> x = {d[3] - point.l[static_cast<std::size_t>(big)],
                                           d[4] - point.l[static_cast<std::size_t>(1 - big)]};
          for (std::size_t a = 0; a < 2; ++a) {
            sum[a] += x[a];
            for (std::size_t b = 0; b < 2; ++b) cross[a][b] += x[a] * x[b];
          }
        }
        const double n = static_cast<double>(pars.size());
        for (std::size_t a = 0; a < 2; ++a) {
          const double saa = sigma[at[a]][at[a]];
          EXPECT_NEAR(sum[a] / n, 0.0, 5.0 * std::sqrt(saa / n)) << a;
          for (std::size_t b = 0; b < 2; ++b) {
            const double sab = sigma[at[a]][at[b]], sbb = sigma[at[b]][at[b]];
            EXPECT_NEAR(cross[a][b] / n, sab, 5.0 * std::sqrt((saa * sbb + sab * sab) / n)) << a << " " << b;
          }
        }
      }
      // The variances from the information (C) of SumSampleAI.out.
      const std::string summary = dir.read("SumSampleAI.out");
      std::istringstream in(summary.substr(summary.find("\"Covariance\" scale")));
      std::string line;
      std::getline(in, line);
      std::getline(in, line);
      for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(std::getline(in, line));
        std::istringstream w(line.substr(15));
        int number = 0;
        double a = 0, b = 0, var = 0;
        w >> number >> a >> b >> var;
        EXPECT_NEAR(var, h[static_cast<std::size_t>(k)][static_cast<std::size_t>(k)],
                    1e-6 * h[static_cast<std::size_t>(k)][static_cast<std::size_t>(k)])
            << line;
      }
    }
}

// The iterative solvers (those of --solvit, and those of the single step,
// here without genotyped animals) at two points of the case: the starting
// values of the parameter file (inside the boundary) and the point of rank
// one the estimation stored, whose genetic matrix has a row at zero (the
// equations of --solvit and of the single step carry the matrix through
// its factor, the row at zero a zero column, and keep the condition of the
// point inside). At its default
// criterion each solver stops by the one rule on the bound of the error of
// its solutions and ends at the breeding values of the dense solution at
// the point, to a ten thousandth of their root mean square. At the point
// of rank one the bound falls in steps whose stretches grow with the
// iterates: a rule that waited a fixed 100 iterates for it to halve gave
// up (status 4) on --s1step after 219 iterates and on --solvita after 112,
// where they reach the solution after some 400 and 900. Where the bound
// cannot reach its limit the run says so and ends with status 4, with the
// solutions of its last iterate: at 1e-18 the true residual of the single
// step's conjugate gradients, b - C x, which the rounding of the numbers
// holds at a bound of some 1.3e-15 (a restart from it gets no further),
// where the residual they carry falls on below it and on it alone they
// would say they converged (the criterion their lines name instead, 1e-16,
// they meet); and the change of the single step with the blocks of
// animals, which never meets 1e-20, so that the run would go to its limit
// of 50,000 iterates: it ends once the iterations stop coming nearer the
// solution, after some 600 (on its bound at 1e-18 too). While the single
// step kept the inverse at the pivot of the row at zero, these ends came
// at 1e-14 (a bound of some 1.5e-7) and 1e-13; at 1e-14 and 1e-13 it now
// converges, after some 20 and 50 iterates. The block
// preconditioner of --solvita at 1e-12 and the conjugate gradients of
// --solvit at 1e-14, which at the pivot of the row at zero stopped with
// status 4 (at 1e-10 and at the rounding of their true residual), now
// converge there, after some 40 and 20 iterates. At 1e-13
// the single step with the blocks of animals goes on from its true
// residual after iterate 69 with its search direction kept: begun again
// from it, its iterations diverged, to 0.44 of the root mean square of
// the solutions from them, and ended as if within their limit on a bound
// of 0 (one it could not form).
// In two units of the records: the solutions in the unit of the records.
TEST(LowerRankSampling, IterativeSolversEndAtTheDenseSolution) {
  OneThread one;
  const Case c = draw_case(3);
  const DenseModel dense(c);
  for (const double unit : {1.0, 1e3}) {
    SCOPED_TRACE(unit);
    TempDir dir;
    write_case(dir, c, unit);
    ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "m.par"})));
    const std::string summary = dir.read("SumEstimates.out");
    ASSERT_NE(summary.find("estimated at rank 1 of its order 2"), std::string::npos) << "the case is not on the boundary";
    const RankOnePoint point = rank_one_point(dir, unit, reference::read_estimates(summary));
    const std::array<double, 6> start = {1.5, 0.3, 1.0, 0.5, 0.2, 0.5};  // those of write_case, in unit 1
    for (const bool at_rank : {false, true}) {
      SCOPED_TRACE(at_rank ? "at the point of rank one" : "at the starting values");
      const std::vector<std::array<double, 2>> u = dense.blup(at_rank ? point.stored : start);
      double rms = 0.0;
      for (const auto& a : u) rms += (a[0] * a[0] + a[1] * a[1]) / (2.0 * static_cast<double>(u.size()));
      rms = std::sqrt(rms);
      // The largest difference of the breeding values from the dense ones.
      auto worst = [&](const TempDir& at) {
        const auto lines = reference::read_random_solutions(at.read("RnSoln_animal.dat"));
        EXPECT_EQ(lines.size(), 2 * u.size());
        double w = lines.empty() ? HUGE_VAL : 0.0;
        for (const auto& l : lines)
          w = std::max(w, std::abs(l.solution.value / unit -
                                   u[static_cast<std::size_t>(l.code - 1)][static_cast<std::size_t>(l.row - 1)]));
        return w;
      };
      for (const char* solver : {"--solvit", "--solvita", "--solvitgs", "--s1step", "--s1stepb"}) {
        SCOPED_TRACE(solver);
        std::vector<std::string> args = {solver, "--batch", "m.par"};
        if (at_rank) args.insert(args.begin() + 1, "-c");
        const RunResult r = run_tarsil(dir.path(), args);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Iterative solution converged after"), std::string::npos) << r.out;
        EXPECT_LE(worst(dir), 1e-4 * rms);
      }
      if (unit != 1.0 || !at_rank) continue;
      const struct {
        const char* solver;
        const char* words;
        bool solutions;  // the solutions of the last iterate are those of the dense equations
        // Where the rounding of the point decides which of two rules ends
        // the run first, the words of the other (nullptr: none).
        const char* other_words = nullptr;
      } short_ends[] = {
          {"--s1step18", "the rounding of the numbers keeps that residual from falling further", true},
          {"--s1stepb18", "stopped falling above its limit, 1e-16 (100 times the criterion):", true},
          {"--s1stepb20", "solutions before the relative change of the solutions,", true},
      };
      // The solvers of --solvit and of the single step take the point
      // through the factor of the genetic matrix, its row at zero a zero
      // column: no small pivot sets the condition of their equations, and
      // they meet criteria that the inverse at the pivot of the row at zero
      // kept beyond them (the single step's at 1e-14 and 1e-13). Gauss-Seidel's bound comes from its true residuals,
      // so that it meets even 1e-16 on these well-conditioned equations
      // (the limit of its bound 1e-14, 100 times the criterion; at 1e-17
      // that limit, 1e-15, is the rounding of the numbers itself: at the
      // maximum the bound stops falling at 1.5e-15, at a point 5e-6 below
      // it it was met, and the last digits of the estimated point decide).
      for (const char* solver : {"--solvita12", "--solvit14", "--solvitgs16", "--s1step14", "--s1stepb13", "--s1stepb14"}) {
        SCOPED_TRACE(solver);
        const RunResult r = run_tarsil(dir.path(), {solver, "-c", "--batch", "m.par"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Iterative solution converged after"), std::string::npos) << r.out;
        EXPECT_LE(worst(dir), 1e-4 * rms);
      }
      for (const auto& e : short_ends) {
        SCOPED_TRACE(e.solver);
        const RunResult r = run_tarsil(dir.path(), {e.solver, "-c", "--batch", "m.par"});
        EXPECT_EQ(r.status, unconverged_exit_status) << r.out;
        const std::string head = " *** Iterative solution did NOT converge: after ";
        const std::size_t at = r.out.find(head);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_LT(std::stoi(r.out.substr(at + head.size())), 5000) << r.out;
        EXPECT_TRUE(r.out.find(e.words) != std::string::npos ||
                    (e.other_words != nullptr && r.out.find(e.other_words) != std::string::npos))
            << r.out;
        EXPECT_EQ(r.out.find("Iterative solution converged"), std::string::npos) << r.out;
        if (e.solutions) {
          EXPECT_LE(worst(dir), 1e-4 * rms);
        }
        // The criterion that the lines name as the one the bound meets is
        // met by a run at it.
        const std::string named = "the bound meets the limit of a criterion of 1e-";
        const std::size_t k = r.out.find(named);
        if (k == std::string::npos) continue;
        const std::string option = std::string(e.solver, std::string(e.solver).find_last_not_of("0123456789") + 1) +
                                   std::to_string(std::stoi(r.out.substr(k + named.size())));
        SCOPED_TRACE(option);
        const RunResult named_run = run_tarsil(dir.path(), {option, "-c", "--batch", "m.par"});
        EXPECT_EQ(named_run.status, 0) << named_run.out;
        EXPECT_NE(named_run.out.find("Iterative solution converged after"), std::string::npos) << named_run.out;
        EXPECT_LE(worst(dir), 1e-4 * rms);
      }
    }
  }
}

// The summary shows the order of the rows of the genetic matrix in its
// factor, on which the row at zero depends: the row of the larger genetic
// variance in the square of its trait's unit (the standard deviation of
// its records within the classes of sex) first.
TEST_F(AtRankOne, SummaryShowsTheOrderOfTheRowsOfTheFactor) {
  std::array<std::vector<double>, 2> y;
  std::array<std::vector<std::vector<long>>, 2> sex{std::vector<std::vector<long>>(1), std::vector<std::vector<long>>(1)};
  for (const Line& l : c.lines)
    for (int t = 0; t < 2; ++t)
      if (l.y[t] != kMissing) {
        y[static_cast<std::size_t>(t)].push_back(l.y[t]);
        sex[static_cast<std::size_t>(t)][0].push_back(l.sex);
      }
  const double g1 = point.stored[3] / within_class_variance(y[0], sex[0]);
  const double g2 = point.stored[5] / within_class_variance(y[1], sex[1]);
  const std::string order = g1 >= g2 ? "1 2 (row 2" : "2 1 (row 1";
  EXPECT_NE(dir.read("SumEstimates.out").find("Rows in the order of its factor: " + order + " at zero: it has no variance"),
            std::string::npos)
      << dir.read("SumEstimates.out");
}


// --best --readai at the point of rank one takes the sampling errors from
// the information on the parameters at that rank (AvInfoParms), as an
// interior point takes them from AvInfoCovs: a file that is missing or
// does not fit stops the run as a refusal (status 1), naming the file, its
// line and what is wrong, and no summary is written; the file as the
// estimation wrote it gives the summary. In two units of the records.
TEST(LowerRankSampling, ReadaiRefusesAnInformationFileThatDoesNotFit) {
  OneThread one;
  const Case c = draw_case(3);
  for (const double unit : {1.0, 1e3}) {
    SCOPED_TRACE(unit);
    TempDir dir;
    write_case(dir, c, unit);
    ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "m.par"})));
    ASSERT_NE(dir.read("SumEstimates.out").find("estimated at rank 1 of its order 2"), std::string::npos)
        << "the case is not on the boundary";
    const std::string stored = dir.read("AvInfoParms");
    std::istringstream in(stored);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 22u);  // log L, the 21 elements of 6 parameters, the forms
    auto joined = [&](std::vector<std::string> v) {
      std::string t;
      for (const std::string& l : v) t += l + "\n";
      return t;
    };
    std::vector<std::string> other = lines, cut(lines.begin(), lines.begin() + 20), swapped = lines, word = lines;
    other[0] = " -1.5 6";
    swapped[2] = " 2 1" + swapped[2].substr(swapped[2].find(' ', 3));
    word[2] = " 1 2 abc";
    const struct {
      bool missing;
      std::string content, said;
    } damaged[] = {
        {true, "", "-> cannot find \"AvInfoParms\""},
        {false, "", "-> \"AvInfoParms\" is empty"},
        {false, joined(other), "-> line 1 of \"AvInfoParms\" gives log L = -1.5, the point of \"BestPoint\" has"},
        {false, joined(cut), "-> \"AvInfoParms\" ends after line 20, before element 5 6 of 6"},
        {false, joined(swapped), "-> line 3 of \"AvInfoParms\" holds element 2 1, expected 1 2"},
        {false, joined(word), "-> Error reading file \"AvInfoParms\", line 3, item 3: \"abc\" is not a number"},
    };
    for (const auto& d : damaged) {
      SCOPED_TRACE(d.said);
      if (d.missing)
        std::filesystem::remove(dir.path() / "AvInfoParms");
      else
        dir.write("AvInfoParms", d.content);
      const RunResult r = run_tarsil(dir.path(), {"--best", "--readai", "--batch", "m.par"});
      EXPECT_TRUE(stopped_with(r, " Approximation of sampling covariances failed\n " + d.said)) << r.out;
      EXPECT_TRUE(stopped_with(r, " ... run option --readai needs the file \"AvInfoParms\" that an estimation")) << r.out;
      EXPECT_FALSE(dir.exists("BestSoFar.out"));
    }
    dir.write("AvInfoParms", stored);
    const RunResult r = run_tarsil(dir.path(), {"--best", "--readai", "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_NE(dir.read("BestSoFar.out").find("COVS A 1 2"), std::string::npos);
  }
}


// --samplecov at the point of rank one draws in the parameters of that
// rank: the residual's components and the loadings l of the genetic matrix
// G = l l', whose sampling covariances are (J' AI J)^-1 (formed here from
// the dense information at the point of rank one), so that every drawn
// genetic matrix is semi-definite of exactly rank one: the variance of the
// row at zero given the other is 0 to the rounding of the drawn elements
// (some 1e-15 of the variance of the other row: products of two elements,
// each rounded once and written to 17 digits; the draws once held it at
// the pivot of a row at zero, 1e-8 of its trait's variance), its
// variances not below zero, and the summary says so truthfully, as it
// counts the residual matrices drawn that are not positive definite. The
// chart is linear in the draws: the means and covariances over the draws
// of the residual's components and of the loadings taken back from each
// drawn G are those of the point and of (J' AI J)^-1, within five of their
// own standard errors. From BestPoint as written (the row at zero 0) and
// as an earlier version wrote it (the row at zero at that pivot) alike: the
// draws of the two are the same to rounding. The factor of the sampling
// covariances of the components drops their true zero direction. In four
// units of the records:
// the draws in the unit of the records.
TEST(LowerRankSampling, CovarianceScaleDrawsTheMatrixAtItsRank) {
  OneThread one;
  const Case c = draw_case(3);
  const DenseModel dense(c);
  constexpr int kDraws = 4000;
  for (const double unit : {1.0, 1e3, 0.007, 37.0}) {
    SCOPED_TRACE(unit);
    TempDir dir;
    write_case(dir, c, unit);
    ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "m.par"})));
    const std::string estimates = dir.read("SumEstimates.out");
    ASSERT_NE(estimates.find("estimated at rank 1 of its order 2"), std::string::npos) << "the case is not on the boundary";
    const reference::Estimates e = reference::read_estimates(estimates);
    const RankOnePoint point = rank_one_point(dir, unit, e);
    const int big = e.zero_rows[0].second[0] == 2 ? 0 : 1;  // the row of the loading taken first
    const auto sigma = chart_covariances(dense.average_information(point.comp), point.l);
    const double u2 = unit * unit;
    // BestPoint as an earlier version wrote it: the row at zero (0 in
    // BestPoint) at the pivot of a row at zero, in the unit of the records.
    const std::string best = dir.read("BestPoint");
    std::array<double, 4> held = {point.stored[3] * u2, point.stored[4] * u2, point.stored[4] * u2, point.stored[5] * u2};
    rows_at_zero_at_their_pivot(2, [&](int i, int j) -> double& { return held[static_cast<std::size_t>(2 * i + j)]; },
                                bestpoint_units(best), {point.stored[0] * u2, point.stored[2] * u2});
    ASSERT_GT((held[0] * held[3] - held[1] * held[1]) / held[big == 0 ? 0 : 3], 1e-9 * u2);
    const std::string earlier = with_bestpoint_line(best, 2, {held[0], held[1], held[3]});
    std::vector<std::vector<double>> as_written;
    for (const std::string* file : {&best, &earlier}) {
      SCOPED_TRACE(file == &best ? "as written" : "as an earlier version wrote it");
      dir.write("BestPoint", *file);
      const RunResult r = run_tarsil(dir.path(), {"--samplecov" + std::to_string(kDraws), "--fixseeds", "--batch", "m.par"});
      ASSERT_TRUE(ended_normally(r)) << r.out;
      // The factor of the sampling covariances drops their one true zero
      // direction (G moves at rank one along two of its three components)
      // in every unit, and no other.
      EXPECT_NE(r.out.find(base::list_line("no. of valid pivots =", 5, "<", 6)), std::string::npos) << r.out;
      const auto draws = numbers_by_line(dir.read("CovSamples_ALL.dat"));
      ASSERT_EQ(draws.size(), static_cast<std::size_t>(kDraws));
      int residual_not_pd = 0;
      std::array<double, 5> centre = {point.comp[0], point.comp[1], point.comp[2], point.l[0], point.l[1]}, sum{};
      std::array<std::array<double, 5>, 5> cross{};
      for (std::size_t k = 0; k < draws.size(); ++k) {
        const auto& d = draws[k];
        ASSERT_EQ(d.size(), 6u);
        if (file == &earlier)
          for (std::size_t a = 0; a < 6; ++a) {
            const double trace = a < 3 ? d[0] + d[2] : d[3] + d[5];
            ASSERT_NEAR(d[a], as_written[k][a], 1e-12 * trace) << "draw " << k << " component " << a;
          }
        const double g11 = d[3] / u2, g12 = d[4] / u2, g22 = d[5] / u2;
        // At rank one: the variance of the row at zero given the other is
        // 0, in every draw.
        ASSERT_GE(std::min(g11, g22), 0.0);
        const double gbb = big == 0 ? g11 : g22;
        ASSERT_LE(std::abs(g11 * g22 - g12 * g12) / gbb, 1e-14 * (g11 + g22)) << "draw " << k;
        if (!(d[0] > 0.0 && d[0] * d[2] - d[1] * d[1] > 0.0)) ++residual_not_pd;
        std::array<double, 2> l{};
        l[static_cast<std::size_t>(big)] = std::sqrt(big == 0 ? g11 : g22);
        l[static_cast<std::size_t>(1 - big)] = g12 / l[static_cast<std::size_t>(big)];
        const std::array<double, 5> x = {d[0] / u2, d[1] / u2, d[2] / u2, l[0], l[1]};
        for (std::size_t a = 0; a < 5; ++a) {
          sum[a] += x[a] - centre[a];
          for (std::size_t b = 0; b < 5; ++b) cross[a][b] += (x[a] - centre[a]) * (x[b] - centre[b]);
        }
      }
      if (file == &best) as_written = draws;
      const double n = kDraws;
      for (std::size_t a = 0; a < 5; ++a) {
        SCOPED_TRACE(a);
        EXPECT_NEAR(sum[a] / n, 0.0, 5.0 * std::sqrt(sigma[a][a] / n));
        for (std::size_t b = 0; b < 5; ++b)
          EXPECT_NEAR(cross[a][b] / n, sigma[a][b], 5.0 * std::sqrt((sigma[a][a] * sigma[b][b] + sigma[a][b] * sigma[a][b]) / n))
              << b;
      }
      const std::string summary = dir.read("SumSampleAI.out");
      EXPECT_NE(summary.find(" No. of samples not positive semi-definite = 0 of " + std::to_string(kDraws) +
                             "  \"animal\", drawn from its factor at rank 1 of 2"),
                std::string::npos)
          << summary;
      EXPECT_NE(summary.find(" No. of samples not positive definite = " + std::to_string(residual_not_pd) + " of " +
                             std::to_string(kDraws) + "  \"residual\""),
                std::string::npos)
          << summary;
    }
  }
}


// --samplecov in the worked example of a genetic matrix of order 3 fitted
// at reduced rank 2 (PC): its AvInfoCovs holds the sampling covariances of
// the components themselves, in the units of the traits, which the run
// takes to standard units over the units of their two traits (it once took
// them as information, times the units: variances some u^4 too large). The
// variances from the information (C) are the squares of the sampling
// errors of SumEstimates.out; every drawn genetic matrix is semi-definite
// of rank 2 (drawn from its factor of two columns), as the summary says.
// --best --readai takes the information on the parameters at that rank
// (AvInfoParms), and refuses a damaged one as it does at a point with rows
// at zero. In two units of the records (as given, and times 1000).
TEST(LowerRankSampling, ReducedRankMatrixIsDrawnAtItsRank) {
  OneThread one;
  for (const double unit : {1.0, 1e3}) {
    SCOPED_TRACE(unit);
    TempDir dir;
    std::ostringstream dat;
    dat.precision(17);
    for (const auto& w : words_by_line(read_file(source_path("examples/reduced_rank/gen3.dat").string()))) {
      for (std::size_t k = 0; k < w.size(); ++k) dat << (k ? " " : "") << (k + 1 == w.size() ? std::stod(w[k]) * unit : std::stod(w[k]));
      dat << "\n";
    }
    dir.write("gen3.dat", dat.str());
    dir.write("gen3.ped", read_file(source_path("examples/reduced_rank/gen3.ped").string()));
    std::istringstream par(read_file(source_path("examples/reduced_rank/reduced_rank.par").string()));
    std::ostringstream scaled;
    scaled.precision(17);
    bool values = false;
    for (std::string line; std::getline(par, line);) {
      if (line.rfind("VAR ", 0) == 0) {
        values = true;
        scaled << line << "\n";
        continue;
      }
      std::istringstream w(line);
      std::vector<double> xs;
      bool numbers = values && !line.empty();
      for (std::string word; numbers && w >> word;) {
        try {
          std::size_t used = 0;
          xs.push_back(std::stod(word, &used));
          numbers = used == word.size();
        } catch (const std::exception&) {
          numbers = false;
        }
      }
      if (numbers && !xs.empty()) {
        for (const double x : xs) scaled << " " << x * unit * unit;
        scaled << "\n";
      } else {
        values = false;
        scaled << line << "\n";
      }
    }
    dir.write("m.par", scaled.str());
    ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "m.par"})));
    const reference::Estimates e = reference::read_estimates(dir.read("SumEstimates.out"));
    ASSERT_TRUE(e.ok);
    std::vector<const reference::ComponentLine*> lines;
    for (const reference::MatrixBlock& b : e.blocks)
      for (const reference::ComponentLine& line : b.components)
        if (line.matrix == 'Z' || line.matrix == 'A') lines.push_back(&line);
    ASSERT_EQ(lines.size(), 12u);
    {
      const std::string stored = dir.read("AvInfoParms");
      std::istringstream lines(stored);
      std::string damaged;
      int k = 0;
      for (std::string l; std::getline(lines, l);) damaged += (++k == 3 ? std::string(" 1 2 abc") : l) + "\n";
      dir.write("AvInfoParms", damaged);
      const RunResult refused = run_tarsil(dir.path(), {"--best", "--readai", "--batch", "m.par"});
      EXPECT_TRUE(stopped_with(refused, " Approximation of sampling covariances failed\n -> Error reading file \"AvInfoParms\", "
                                        "line 3, item 3: \"abc\" is not a number"))
          << refused.out;
      EXPECT_FALSE(dir.exists("BestSoFar.out"));
      dir.write("AvInfoParms", stored);
      EXPECT_TRUE(ended_normally(run_tarsil(dir.path(), {"--best", "--readai", "--batch", "m.par"})));
      EXPECT_TRUE(dir.exists("BestSoFar.out"));
    }
    const RunResult r = run_tarsil(dir.path(), {"--samplecov1000", "--fixseeds", "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    const std::string summary = dir.read("SumSampleAI.out");
    std::istringstream in(summary.substr(summary.find("\"Covariance\" scale")));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    for (const reference::ComponentLine* c : lines) {
      ASSERT_TRUE(std::getline(in, line));
      std::istringstream w(line.substr(15));
      int number = 0;
      double a = 0, b = 0, var = 0;
      w >> number >> a >> b >> var;
      ASSERT_TRUE(c->se.ok);
      const double se = c->se.value;
      EXPECT_NEAR(var, se * se, 2.0 * se * c->se.half_unit + 1e-6 * se * se) << line;
    }
    EXPECT_NE(summary.find(" No. of samples not positive semi-definite = 0 of 1000  \"animal\", drawn from its factor at rank 2 of 3"),
              std::string::npos)
        << summary;
    // Components 7-12: the genetic matrix, upper triangle by rows.
    for (const auto& d : numbers_by_line(dir.read("CovSamples_ALL.dat"))) {
      ASSERT_EQ(d.size(), 12u);
      const double g[3][3] = {{d[6], d[7], d[8]}, {d[7], d[9], d[10]}, {d[8], d[10], d[11]}};
      const double det = g[0][0] * (g[1][1] * g[2][2] - g[1][2] * g[1][2]) - g[0][1] * (g[0][1] * g[2][2] - g[1][2] * g[0][2]) +
                         g[0][2] * (g[0][1] * g[1][2] - g[1][1] * g[0][2]);
      ASSERT_LE(std::abs(det), 1e-10 * g[0][0] * g[1][1] * g[2][2]);
      for (int i = 0; i < 3; ++i) {
        ASSERT_GE(g[i][i], 0.0);
        for (int j = i + 1; j < 3; ++j) ASSERT_GE(g[i][i] * g[j][j] - g[i][j] * g[i][j], -1e-10 * g[i][i] * g[j][j]);
      }
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
