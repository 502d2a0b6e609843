// A two-trait random regression (normalised Legendre polynomials of order 2
// of the day for the animal's additive genetic and permanent environmental
// effects, one residual matrix) whose second trait is 0.6 times the first
// plus noise: the genetic and the permanent environmental matrices want
// rank two, and AI-REML ends with variances held at the limit for small
// pivots. The limit (a thousandth of the variance within herds of the
// row's trait) bounds each pivot of a matrix's Cholesky factor, the
// variance of a row given the rows before it, in the units of the rows'
// traits. The REML log likelihood is
// formed densely here, V = Z_a (K_a x A) Z_a' + Z_p (K_p x I) Z_p' + R, and
// maximised here over the matrices whose pivots in the natural order of
// their rows are at least the limit, and over the smaller set of those
// whose eigenvalues are: the run ends at the first maximum, whichever way
// the rows are ordered along the way, and so not below the second. Runs
// continued from its best points start there, and no run leaves a lower
// best point in a folder that holds a better one.
// The runs give the built-in limit as a run option, which keeps it: with
// the limit built in, AI-REML goes on below it where holding a variance
// costs more log L than the criterion (held_pivot_cost_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_nrm.h"
#include "example_checks.h"
#include "linalg/blas_lapack.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "test_day_records.h"
#include "within_classes.h"

namespace tarsil::testing {
namespace {

using Sym = std::vector<std::vector<double>>;

const std::vector<int> kOrders = {2, 4, 4};  // residual, animal, pe

const char* const kParameterFile =
    "DATA td.dat\n"
    "TR1 trait\nTR1 animal\nTR1 pe 200\nTR1 herd 10\nTR1 day 300\nTR1 y1\n"
    "TR2 trait\nTR2 animal\nTR2 pe 200\nTR2 herd 10\nTR2 day 300\nTR2 y2\n"
    "END\nPEDS td.ped\nANALYSIS MRR 2\n"
    "MODEL\nFIX herd\nRAN animal(2,LEG) NRM\nRAN pe(2,LEG) IDE\nRRC day\nTR y1 1\nTR y2 2\nEND\n"
    "VAR residual 2 HOM\n3.0 1.0\n2.0\n"
    "VAR animal 4\n2.0 0.2 1.0 0.1\n0.5 0.1 0.2\n1.0 0.1\n0.3\n"
    "VAR pe 4\n1.5 0.1 0.8 0.05\n0.4 0.05 0.2\n0.8 0.05\n0.2\n";

// The starting values of the parameter file.
std::vector<Sym> starting_matrices() {
  const std::vector<double> v = {3.0, 1.0, 2.0, 2.0, 0.2, 1.0, 0.1, 0.5, 0.1, 0.2, 1.0, 0.1, 0.3,
                                 1.5, 0.1, 0.8, 0.05, 0.4, 0.05, 0.2, 0.8, 0.05, 0.2};
  std::vector<Sym> m;
  std::size_t at = 0;
  for (int q : kOrders) m.push_back(take_matrix(v, at, q));
  return m;
}

// One part of V: (F K F') o S, with loadings F (n x q by columns) and a
// structure S among the records (n x n by columns).
struct Part {
  int q;
  std::vector<double> f, s;
};

// log L at covariance matrices K (residual, animal, pe), and its first
// derivatives and average information with respect to their elements
// (upper triangles by rows, one matrix after the other).
struct Value {
  double logl = 0.0;
  std::vector<double> grad, ai;
};

class DenseRandomRegression {
 public:
  // Records "trait animal pe herd day y"; the days taken to [-1, 1] by
  // their range; herd within trait fixed.
  DenseRandomRegression(const std::string& dat, const std::string& ped) {
    const auto rows = numbers_by_line(dat);
    n_ = static_cast<int>(rows.size());
    double lo = 1e30, hi = -1e30;
    for (const auto& r : rows) lo = std::min(lo, r[4]), hi = std::max(hi, r[4]);
    const std::vector<double> a = tabular_nrm(read_pedigree(ped));
    const std::size_t na = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(a.size()))));
    Design x(n_);
    std::vector<long> herd;
    for (const auto& r : rows) herd.push_back(std::lround(1000 * r[0] + r[3]));
    x.add_factor(herd);
    p_ = x.columns();
    std::vector<double> y;
    for (const auto& r : rows) y.push_back(r[5]);
    xy_ = x.with_y(y);
    // The unit of each trait: its variance within herds. A row of a matrix
    // is its trait's (the coefficients of a trait's regressions too), and
    // the limit for small pivots is a thousandth of that variance.
    for (int t = 1; t <= 2; ++t) {
      std::vector<double> yt;
      std::vector<std::vector<long>> herds(1);
      for (const auto& r : rows)
        if (std::lround(r[0]) == t) yt.push_back(r[5]), herds[0].push_back(std::lround(r[3]));
      variance_[static_cast<std::size_t>(t - 1)] = within_class_variance(yt, herds);
    }
    const std::size_t nn = static_cast<std::size_t>(n_) * n_;
    Part res{2, std::vector<double>(2 * n_, 0.0), std::vector<double>(nn, 0.0)};
    Part gen{4, std::vector<double>(4 * n_, 0.0), std::vector<double>(nn, 0.0)};
    Part pe{4, std::vector<double>(4 * n_, 0.0), std::vector<double>(nn, 0.0)};
    for (int i = 0; i < n_; ++i) {
      const auto& r = rows[static_cast<std::size_t>(i)];
      const int t = static_cast<int>(r[0]) - 1;
      const double u = -1.0 + 2.0 * (r[4] - lo) / (hi - lo);
      res.f[static_cast<std::size_t>(t * n_ + i)] = 1.0;
      for (int c = 0; c < 2; ++c) {
        gen.f[static_cast<std::size_t>((2 * t + c) * n_ + i)] = legendre(c, u);
        pe.f[static_cast<std::size_t>((2 * t + c) * n_ + i)] = legendre(c, u);
      }
      for (int j = 0; j < n_; ++j) {
        const auto& s = rows[static_cast<std::size_t>(j)];
        const std::size_t ij = static_cast<std::size_t>(j) * n_ + i;
        gen.s[ij] = a[static_cast<std::size_t>(std::lround(s[1]) - 1) * na + static_cast<std::size_t>(std::lround(r[1]) - 1)];
        pe.s[ij] = r[2] == s[2] ? 1.0 : 0.0;
        res.s[ij] = r[1] == s[1] && r[4] == s[4] ? 1.0 : 0.0;  // one subject on one day
      }
    }
    parts_ = {res, gen, pe};
  }

  // False when V or X'V^-1 X is not positive definite.
  bool evaluate(const std::vector<Sym>& k, bool derivatives, Value& out) const {
    const int n = n_, p = p_;
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    std::vector<double> v(nn, 0.0);
    for (std::size_t m = 0; m < parts_.size(); ++m) {
      const Part& part = parts_[m];
      std::vector<double> fk(static_cast<std::size_t>(part.q) * n, 0.0);  // F K
      for (int b = 0; b < part.q; ++b)
        for (int a = 0; a < part.q; ++a)
          for (int i = 0; i < n; ++i) fk[static_cast<std::size_t>(b * n + i)] += part.f[static_cast<std::size_t>(a * n + i)] * k[m][a][b];
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
          const double s = part.s[static_cast<std::size_t>(j) * n + i];
          if (s == 0.0) continue;
          double t = 0.0;
          for (int b = 0; b < part.q; ++b) t += fk[static_cast<std::size_t>(b * n + i)] * part.f[static_cast<std::size_t>(b * n + j)];
          v[static_cast<std::size_t>(j) * n + i] += t * s;
        }
    }
    int info = 0;
    dpotrf_("L", &n, v.data(), &n, &info, 1);
    if (info != 0) return false;
    double logdet = 0.0;
    for (int i = 0; i < n; ++i) logdet += 2.0 * std::log(v[static_cast<std::size_t>(i) * n + i]);
    dpotri_("L", &n, v.data(), &n, &info, 1);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < j; ++i) v[static_cast<std::size_t>(j) * n + i] = v[static_cast<std::size_t>(i) * n + j];
    // P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1, from [X y].
    const double one = 1.0, zero = 0.0, minus = -1.0;
    std::vector<double> w(static_cast<std::size_t>(n) * p), c(static_cast<std::size_t>(p) * p), wc(w.size());
    dsymm_("L", "L", &n, &p, &one, v.data(), &n, xy_.data(), &n, &zero, w.data(), &n, 1, 1);
    dgemm_("T", "N", &p, &p, &n, &one, xy_.data(), &n, w.data(), &n, &zero, c.data(), &p, 1, 1);
    dpotrf_("L", &p, c.data(), &p, &info, 1);
    if (info != 0) return false;
    for (int i = 0; i < p; ++i) logdet += 2.0 * std::log(c[static_cast<std::size_t>(i) * p + i]);
    dpotri_("L", &p, c.data(), &p, &info, 1);
    for (int j = 0; j < p; ++j)
      for (int i = 0; i < j; ++i) c[static_cast<std::size_t>(j) * p + i] = c[static_cast<std::size_t>(i) * p + j];
    dgemm_("N", "N", &n, &p, &p, &one, w.data(), &n, c.data(), &p, &zero, wc.data(), &n, 1, 1);
    dgemm_("N", "T", &n, &n, &p, &minus, wc.data(), &n, w.data(), &n, &one, v.data(), &n, 1, 1);
    const double* y = xy_.data() + static_cast<std::size_t>(p) * n;
    std::vector<double> u(static_cast<std::size_t>(n), 0.0);  // P y
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) u[static_cast<std::size_t>(i)] += v[static_cast<std::size_t>(j) * n + i] * y[j];
    double ypy = 0.0;
    for (int i = 0; i < n; ++i) ypy += u[static_cast<std::size_t>(i)] * y[i];
    out.logl = -0.5 * (logdet + ypy);
    if (!derivatives) return true;
    // dV/dk_ab = (f_a f_b' + f_b f_a') o S (once for a = b): the first
    // derivative 1/2 [u' dV u - tr(P dV)], the average information
    // 1/2 (dV_ab u)' P (dV_cd u).
    out.grad.clear();
    std::vector<std::vector<double>> dvu;
    for (const Part& part : parts_) {
      const int q = part.q;
      std::vector<double> ps(static_cast<std::size_t>(q) * n, 0.0), su(ps.size(), 0.0);  // (P o S) f_b, S (f_b o u)
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
          const double s = part.s[static_cast<std::size_t>(j) * n + i];
          if (s == 0.0) continue;
          const double pij = v[static_cast<std::size_t>(j) * n + i] * s;
          for (int b = 0; b < q; ++b) {
            const double fb = part.f[static_cast<std::size_t>(b * n + j)];
            ps[static_cast<std::size_t>(b * n + i)] += pij * fb;
            su[static_cast<std::size_t>(b * n + i)] += s * fb * u[static_cast<std::size_t>(j)];
          }
        }
      for (int a = 0; a < q; ++a)
        for (int b = a; b < q; ++b) {
          std::vector<double> d(static_cast<std::size_t>(n));
          double tr = 0.0, quad = 0.0;
          for (int i = 0; i < n; ++i) {
            const std::size_t ia = static_cast<std::size_t>(a * n + i), ib = static_cast<std::size_t>(b * n + i);
            d[static_cast<std::size_t>(i)] = part.f[ia] * su[ib] + (a != b ? part.f[ib] * su[ia] : 0.0);
            tr += part.f[ia] * ps[ib];
            quad += u[static_cast<std::size_t>(i)] * d[static_cast<std::size_t>(i)];
          }
          out.grad.push_back(0.5 * (quad - (a != b ? 2.0 : 1.0) * tr));
          dvu.push_back(std::move(d));
        }
    }
    int ne = static_cast<int>(dvu.size());
    std::vector<double> dm(static_cast<std::size_t>(ne) * n), pd(dm.size());
    for (int e = 0; e < ne; ++e) std::copy(dvu[static_cast<std::size_t>(e)].begin(), dvu[static_cast<std::size_t>(e)].end(), dm.begin() + static_cast<std::ptrdiff_t>(e) * n);
    dsymm_("L", "L", &n, &ne, &one, v.data(), &n, dm.data(), &n, &zero, pd.data(), &n, 1, 1);
    out.ai.assign(static_cast<std::size_t>(ne) * ne, 0.0);
    dgemm_("T", "N", &ne, &ne, &n, &one, dm.data(), &n, pd.data(), &n, &zero, out.ai.data(), &ne, 1, 1);
    for (double& x : out.ai) x *= 0.5;
    return true;
  }

  // The limit for small pivots of the run, as a fraction of the variance of
  // a row's trait.
  double limit() const { return 1e-3; }
  // The variance within herds of the trait of row r of matrix m (0 the
  // residual, one row per trait; then the animal and pe matrices, two
  // coefficients per trait).
  double row_variance(std::size_t m, int r) const { return variance_[static_cast<std::size_t>(m == 0 ? r : r / 2)]; }
  // The matrix k of m in the units of its rows' traits.
  Sym in_units(std::size_t m, const Sym& k) const {
    Sym s = k;
    for (std::size_t a = 0; a < s.size(); ++a)
      for (std::size_t b = 0; b < s.size(); ++b)
        s[a][b] /= std::sqrt(row_variance(m, static_cast<int>(a)) * row_variance(m, static_cast<int>(b)));
    return s;
  }

 private:
  int n_ = 0, p_ = 0;
  std::array<double, 2> variance_{};
  std::vector<double> xy_;
  std::vector<Part> parts_;
};

// The sets maximised over: every pivot of the factor in the natural order of
// the rows at least the limit (K = L L', L_jj = sqrt(limit + t_j^2)), or
// every eigenvalue (K = limit I + L L'); the parameters t are the lower
// triangle of L by columns.
enum class Bound { pivots, eigenvalues };

// A matrix of order q from its parameters, with its first and second
// derivatives with respect to them (elements by upper triangle rows).
struct Mapped {
  Sym k;
  std::vector<std::vector<double>> d1;               // [parameter][element]
  std::vector<std::vector<std::vector<double>>> d2;  // [parameter][parameter][element]
};

int element(int a, int b, int q) {
  if (a > b) std::swap(a, b);
  return a * q - a * (a - 1) / 2 + (b - a);
}

Mapped map_parameters(const std::vector<double>& t, int q, Bound bound, double limit) {
  struct Entry {
    int i, j;
    double h1, h2;  // dL_ij/dt, d2L_ij/dt2
  };
  std::vector<Entry> e;
  Sym l(static_cast<std::size_t>(q), std::vector<double>(static_cast<std::size_t>(q), 0.0));
  for (int j = 0, at = 0; j < q; ++j)
    for (int i = j; i < q; ++i, ++at) {
      const double x = t[static_cast<std::size_t>(at)];
      if (i == j && bound == Bound::pivots) {
        const double h = std::sqrt(limit + x * x);
        l[i][j] = h;
        e.push_back({i, j, x / h, limit / (h * h * h)});
      } else {
        l[i][j] = x;
        e.push_back({i, j, 1.0, 0.0});
      }
    }
  const int np = static_cast<int>(e.size()), ne = q * (q + 1) / 2;
  Mapped m;
  m.k = Sym(static_cast<std::size_t>(q), std::vector<double>(static_cast<std::size_t>(q), 0.0));
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) {
      for (int c = 0; c < q; ++c) m.k[a][b] += l[a][c] * l[b][c];
      if (a == b && bound == Bound::eigenvalues) m.k[a][b] += limit;
    }
  m.d1.assign(static_cast<std::size_t>(np), std::vector<double>(static_cast<std::size_t>(ne), 0.0));
  m.d2.assign(static_cast<std::size_t>(np), m.d1);
  for (int x = 0; x < np; ++x) {
    const Entry& p = e[static_cast<std::size_t>(x)];
    // d (L L')_ab / dL_ij = [a = i] L_bj + [b = i] L_aj.
    std::vector<double> dl(static_cast<std::size_t>(ne), 0.0);
    for (int b = 0; b < q; ++b) dl[static_cast<std::size_t>(element(p.i, b, q))] += (b == p.i ? 2.0 : 1.0) * l[b][p.j];
    for (int el = 0; el < ne; ++el) {
      m.d1[x][el] = dl[static_cast<std::size_t>(el)] * p.h1;
      m.d2[x][x][el] += dl[static_cast<std::size_t>(el)] * p.h2;
    }
    for (int z = 0; z < np; ++z) {
      const Entry& r = e[static_cast<std::size_t>(z)];
      if (r.j != p.j) continue;  // d2 (L L')_ab / dL_ij dL_kj = [a,b = i,k] + [a,b = k,i]
      m.d2[x][z][static_cast<std::size_t>(element(p.i, r.i, q))] += (p.i == r.i ? 2.0 : 1.0) * p.h1 * r.h1;
    }
  }
  return m;
}

// Parameters of a point of the set near the matrix k: its eigenvalues
// raised to 1.05 times the limit, or its natural pivots to the limit and a
// bit.
std::vector<double> parameters_near(const Sym& k, Bound bound, double limit) {
  const int q = static_cast<int>(k.size());
  Sym a = k;
  if (bound == Bound::eigenvalues) {
    Sym vec;
    const std::vector<double> w = eigen(k, &vec);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) {
        a[i][j] = i == j ? -limit : 0.0;
        for (int c = 0; c < q; ++c) a[i][j] += vec[i][c] * vec[j][c] * std::max(w[static_cast<std::size_t>(c)], 1.05 * limit);
      }
  }
  Sym l(static_cast<std::size_t>(q), std::vector<double>(static_cast<std::size_t>(q), 0.0));
  std::vector<double> t;
  for (int j = 0; j < q; ++j) {
    double d = a[j][j];
    for (int c = 0; c < j; ++c) d -= l[j][c] * l[j][c];
    d = std::max(d, bound == Bound::pivots ? 1.01 * limit : 1e-6);
    l[j][j] = std::sqrt(d);
    for (int i = j + 1; i < q; ++i) {
      double s = a[i][j];
      for (int c = 0; c < j; ++c) s -= l[i][c] * l[j][c];
      l[i][j] = s / l[j][j];
    }
    for (int i = j; i < q; ++i) t.push_back(i == j && bound == Bound::pivots ? std::sqrt(d - limit) : l[i][j]);
  }
  return t;
}

struct Maximum {
  double logl = 0.0;
  double gradient = 0.0;  // largest first derivative of the parameters at the end
  std::vector<Sym> k;
};

// Newton steps on the parameters of the set (the average information
// carried to them with the second derivatives of the matrices), damped
// until log L rises, from the matrices given.
Maximum maximise(const DenseRandomRegression& model, const std::vector<Sym>& from, Bound bound) {
  std::vector<std::vector<double>> t;
  const double limit = model.limit();
  // The sets are those of the matrices in the units of their rows' traits:
  // the parameters map to D K D, D the roots of the rows' variances.
  for (std::size_t m = 0; m < from.size(); ++m) t.push_back(parameters_near(model.in_units(m, from[m]), bound, limit));
  auto to_traits = [&](std::size_t m, Mapped& mp) {
    const int q = kOrders[m];
    std::vector<double> d(static_cast<std::size_t>(q));
    for (int a = 0; a < q; ++a) d[static_cast<std::size_t>(a)] = std::sqrt(model.row_variance(m, a));
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) mp.k[a][b] *= d[static_cast<std::size_t>(a)] * d[static_cast<std::size_t>(b)];
    for (int a = 0; a < q; ++a)
      for (int b = a; b < q; ++b) {
        const double f = d[static_cast<std::size_t>(a)] * d[static_cast<std::size_t>(b)];
        const auto el = static_cast<std::size_t>(element(a, b, q));
        for (auto& row : mp.d1) row[el] *= f;
        for (auto& block : mp.d2)
          for (auto& row : block) row[el] *= f;
      }
  };
  auto at = [&](const std::vector<std::vector<double>>& theta, std::vector<Mapped>& maps, Value& v) {
    maps.clear();
    std::vector<Sym> k;
    for (std::size_t m = 0; m < theta.size(); ++m) {
      maps.push_back(map_parameters(theta[m], kOrders[m], bound, limit));
      to_traits(m, maps.back());
      k.push_back(maps.back().k);
    }
    return model.evaluate(k, true, v);
  };
  std::vector<Mapped> maps;
  Value v;
  EXPECT_TRUE(at(t, maps, v));
  int np = 0;
  std::vector<int> first;
  for (int q : kOrders) first.push_back(np), np += q * (q + 1) / 2;
  double damping = 1e-3;
  Maximum result;
  for (int iterate = 0; iterate < 100; ++iterate) {
    std::vector<double> g(static_cast<std::size_t>(np), 0.0), h(static_cast<std::size_t>(np) * np, 0.0);
    for (std::size_t m = 0; m < maps.size(); ++m) {
      const int o = first[m], nm = kOrders[m] * (kOrders[m] + 1) / 2;
      for (int x = 0; x < nm; ++x) {
        for (int e = 0; e < nm; ++e) g[static_cast<std::size_t>(o + x)] += maps[m].d1[x][e] * v.grad[static_cast<std::size_t>(o + e)];
        for (std::size_t m2 = 0; m2 < maps.size(); ++m2) {
          const int o2 = first[m2], nm2 = kOrders[m2] * (kOrders[m2] + 1) / 2;
          for (int z = 0; z < nm2; ++z) {
            double s = 0.0;
            for (int e = 0; e < nm; ++e)
              for (int f = 0; f < nm2; ++f)
                s += maps[m].d1[x][e] * v.ai[static_cast<std::size_t>(o + e) * np + o2 + f] * maps[m2].d1[z][f];
            if (m2 == m)
              for (int e = 0; e < nm; ++e) s -= maps[m].d2[x][z][e] * v.grad[static_cast<std::size_t>(o + e)];
            h[static_cast<std::size_t>(o + x) * np + o2 + z] = s;
          }
        }
      }
    }
    result.gradient = 0.0;
    for (double x : g) result.gradient = std::max(result.gradient, std::abs(x));
    if (result.gradient < 1e-5) break;
    bool better = false;
    for (int trial = 0; trial < 60 && !better; ++trial) {
      Matrix a = zeros(np);
      for (int i = 0; i < np; ++i)
        for (int j = 0; j < np; ++j)
          a[i][j] = 0.5 * (h[static_cast<std::size_t>(i) * np + j] + h[static_cast<std::size_t>(j) * np + i]) +
                    (i == j ? damping * (1.0 + std::abs(h[static_cast<std::size_t>(i) * np + i])) : 0.0);
      std::vector<double> w(static_cast<std::size_t>(np) * np);
      for (int j = 0; j < np; ++j)
        for (int i = 0; i < np; ++i) w[static_cast<std::size_t>(j) * np + i] = a[i][j];
      int info = 0;
      dpotrf_("L", &np, w.data(), &np, &info, 1);
      if (info != 0) {
        damping = std::max(4.0 * damping, 1e-3);
        continue;
      }
      const std::vector<double> step = solve(a, g);
      auto next = t;
      for (std::size_t m = 0; m < t.size(); ++m)
        for (std::size_t x = 0; x < t[m].size(); ++x) next[m][x] += step[static_cast<std::size_t>(first[m]) + x];
      std::vector<Mapped> maps2;
      Value v2;
      if (at(next, maps2, v2) && v2.logl > v.logl) {
        t = next, maps = maps2, v = v2;
        better = true;
        damping = std::max(damping / 5.0, 1e-10);
      } else {
        damping = std::max(4.0 * damping, 1e-3);
      }
    }
    if (!better) break;
  }
  result.logl = v.logl;
  for (const Mapped& m : maps) result.k.push_back(m.k);
  return result;
}

// An order of the rows of a matrix: order[a] is the row at place a.
using Order = std::vector<int>;

// The pivots of the factor of k with its rows in the order given.
std::vector<double> pivots_in(const Sym& k, const Order& order) {
  Sym a = k;
  std::vector<double> d;
  for (std::size_t step = 0; step < order.size(); ++step) {
    const int p = order[step];
    d.push_back(a[p][p]);
    for (std::size_t later = step + 1; later < order.size(); ++later)
      for (std::size_t other = step + 1; other < order.size(); ++other) {
        const int i = order[later], j = order[other];
        a[i][j] -= a[i][p] * a[p][j] / a[p][p];
      }
  }
  return d;
}

// Of all orders of the rows of k, the first whose smallest pivot is the
// largest.
Order best_order(const Sym& k) {
  Order order(k.size()), best;
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  double largest = -1e300;
  do {
    const std::vector<double> d = pivots_in(k, order);
    const double smallest = *std::min_element(d.begin(), d.end());
    if (smallest > largest) largest = smallest, best = order;
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

// The pivots of the factor of k with its rows in their natural order.
std::vector<double> natural_pivots(const Sym& k) {
  int q = static_cast<int>(k.size()), info = 0;
  std::vector<double> w(static_cast<std::size_t>(q) * q);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i) w[static_cast<std::size_t>(j) * q + i] = k[i][j];
  dpotrf_("L", &q, w.data(), &q, &info, 1);
  EXPECT_EQ(info, 0);
  std::vector<double> d;
  for (int i = 0; i < q; ++i) d.push_back(w[static_cast<std::size_t>(i) * q + i] * w[static_cast<std::size_t>(i) * q + i]);
  return d;
}

// A matrix near the maximum whose supernodal factorisation finds a block
// not positive definite (rounding beside the held pivots) is factorised by
// columns, and that matrix alone: the run's count of factorisations by
// columns is the count of the lines of the log that say so, and every
// other factorisation went by supernodes.
void expect_columns_only_after_failures(const std::string& out, const std::string& log) {
  std::size_t failures = 0;
  const std::string said = "The equations were factorised column by column: their factorisation by super-nodes met";
  for (std::size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++failures;
  const std::string key = "Factorisations by columns, after a supernodal block that was not positive definite:";
  const std::size_t at = out.find(key);
  if (failures == 0) {
    EXPECT_EQ(at, std::string::npos) << out;
    return;
  }
  ASSERT_NE(at, std::string::npos) << out;
  std::istringstream counts(out.substr(at + key.size()));
  std::size_t by_columns = 0, all = 0;
  std::string of;
  counts >> by_columns >> of >> all;
  EXPECT_EQ(by_columns, failures) << out;
  EXPECT_EQ(of, "of");
  EXPECT_GT(all, 4 * by_columns) << out;
}

TEST(VarianceHeldAtPivotLimit, RandomRegressionEndsAtTheMaximumUnderTheLimit) {
  OneThread one;
  TempDir dir;
  write_two_trait_test_days(dir, {777, 100, 0.3, 4, false}, {99, 0.6, 1.0, 0.15});
  dir.write("td.par", kParameterFile);
  const DenseRandomRegression model(dir.read("td.dat"), dir.read("td.ped"));
  const Maximum pivots = maximise(model, starting_matrices(), Bound::pivots);
  const Maximum eigenvalues = maximise(model, starting_matrices(), Bound::eigenvalues);
  EXPECT_LT(pivots.gradient, 1e-4);  // each a stationary point of its parameters
  EXPECT_LT(eigenvalues.gradient, 1e-4);
  // The maximum under the limit holds pivots there.
  int held = 0;
  for (std::size_t m = 0; m < pivots.k.size(); ++m)
    for (double d : natural_pivots(model.in_units(m, pivots.k[m]))) held += d < model.limit() * (1.0 + 1e-4);
  EXPECT_GE(held, 2);

  // As AI-REML runs by default (the factors keep the order of their rows
  // that the switch from PX-EM chose), and with the parameters rebuilt
  // from each better point in a new pivoting order.
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"--reconst"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--pivot0.001", "--batch", "td.par"});
    SCOPED_TRACE(options.empty() ? "default" : options[0]);
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_NE(r.out.find("*** AIREML has converged"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" *** Variance held at its lower bound: random effect \"animal\""), std::string::npos) << r.out;
    expect_columns_only_after_failures(r.out, dir.read("TARSIL.log"));
    const BestPointFile best = read_best_point(dir.read("BestPoint"));
    std::vector<Sym> k;
    std::size_t at = 0;
    for (int q : kOrders) k.push_back(take_matrix(best.values, at, q));
    Value v;
    ASSERT_TRUE(model.evaluate(k, false, v));
    EXPECT_NEAR(v.logl, best.logl(), 1e-5);
    for (std::size_t m = 0; m < k.size(); ++m) {
      const Sym u = model.in_units(m, k[m]);
      for (double d : pivots_in(u, best_order(u))) EXPECT_GE(d, model.limit() * (1.0 - 1e-6));
    }
    EXPECT_NEAR(best.logl(), pivots.logl, 1e-3);
    EXPECT_GE(best.logl(), eigenvalues.logl - 1e-3);
  }
}

// The covariance matrices of a best point of this model.
std::vector<Sym> matrices_of(const BestPointFile& best) {
  std::vector<Sym> k;
  std::size_t at = 0;
  for (int q : kOrders) k.push_back(take_matrix(best.values, at, q));
  return k;
}

// The number after the first "key" in text (nan when there is none).
double number_after(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  return at == std::string::npos ? std::nan("") : std::stod(text.substr(at + key.size()));
}

// Runs continued from a stored best point (-c), and runs from the starting
// values, in a folder whose BestPoint holds a point of this model and data.
// A continuation starts at the stored point, at the dense log L there (its
// variances held at the limit are pivots in an order of rows that the file
// does not keep), and ends at a point whose pivots are at least the limit
// in an order of its rows, not below the stored log L nor below the dense
// maxima under the limit. A run that ends below the stored point leaves the
// file as it was and says so; its results are those it has in an empty
// folder.
TEST(VarianceHeldAtPivotLimit, ContinuationsStartAtTheStoredPointAndNoRunLeavesALowerOne) {
  OneThread one;
  TempDir fixture;
  write_two_trait_test_days(fixture, {777, 100, 0.3, 4, false}, {99, 0.6, 1.0, 0.15});
  fixture.write("td.par", kParameterFile);
  const DenseRandomRegression model(fixture.read("td.dat"), fixture.read("td.ped"));
  auto folder = [&](const TempDir& dir, const std::string& best) {
    for (const char* f : {"td.dat", "td.ped", "td.par"}) dir.write(f, fixture.read(f));
    if (!best.empty()) dir.write("BestPoint", best);
  };
  const Maximum pivots = maximise(model, starting_matrices(), Bound::pivots);
  const Maximum eigenvalues = maximise(model, starting_matrices(), Bound::eigenvalues);
  auto dense_logl = [&](const BestPointFile& best) {
    Value v;
    EXPECT_TRUE(model.evaluate(matrices_of(best), false, v));
    return v.logl;
  };

  // The stored points: an estimation that ends with variances held at the
  // limit, and one stopped after two iterates, each from the starting values
  // in an empty folder.
  std::map<std::string, std::string> stored;
  std::map<std::string, double> fresh_logl;
  for (const auto& [name, option] : {std::pair<std::string, std::string>{"held", ""}, {"unconverged", "--aireml2"}}) {
    TempDir dir;
    folder(dir, "");
    std::vector<std::string> args{"--pivot0.001", "--batch", "td.par"};
    if (!option.empty()) args.insert(args.begin(), option);
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(option.empty() ? ended_normally(r) : ended_unconverged(r)) << r.out;
    stored[name] = dir.read("BestPoint");
    const BestPointFile best = read_best_point(stored[name]);
    EXPECT_NEAR(best.logl(), dense_logl(best), 1e-5) << name;
    fresh_logl[name] = best.logl();
  }
  ASSERT_NE(stored["held"].find(" data "), std::string::npos);

  struct Case {
    const char* what;
    const char* from;     // the stored point
    const char* option;   // "-c", or another option of a run from the starting values
    bool converges;
    const char* keep_as;  // the end point kept for a later case (none: nullptr)
  };
  const Case cases[] = {
      {"continued from a point with variances held at the limit", "held", "-c", true, nullptr},
      {"continued from an unconverged run", "unconverged", "-c", true, "higher"},
      {"two iterates from the starting values, below a stored point", "held", "--aireml2", false, nullptr},
      {"converged from the starting values, below a stored point", "higher", "", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(stored.count(c.from), 1u);
    const std::string before_text = stored[c.from];
    const BestPointFile before = read_best_point(before_text);
    TempDir dir;
    folder(dir, before_text);
    std::vector<std::string> args{"--pivot0.001", "--batch", "td.par"};
    if (*c.option != '\0') args.insert(args.begin(), c.option);
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(c.converges ? ended_normally(r) : ended_unconverged(r)) << r.out;
    const BestPointFile after = read_best_point(dir.read("BestPoint"));
    EXPECT_NEAR(after.logl(), dense_logl(after), 1e-5);
    EXPECT_GE(after.logl(), before.logl() - 1e-6);
    const bool continued = std::string(c.option) == "-c";
    if (continued) {
      // The first iterate is the stored point, unmoved.
      EXPECT_NEAR(number_after(r.out, "***AI iterate     0  log L ="), dense_logl(before), 1e-5) << r.out;
      EXPECT_EQ(r.out.find("Automatic fix"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("holds a better point"), std::string::npos) << r.out;
      // The end point: every pivot at least the limit in an order of its
      // rows, and not below the dense maxima under the limit.
      const std::vector<Sym> end = matrices_of(after);
      for (std::size_t m = 0; m < end.size(); ++m) {
        const Sym u = model.in_units(m, end[m]);
        for (double d : pivots_in(u, best_order(u))) EXPECT_GE(d, model.limit() * (1.0 - 1e-6));
      }
      EXPECT_GE(after.logl(), pivots.logl - 1e-3);
      EXPECT_GE(after.logl(), eigenvalues.logl - 1e-3);
    } else {
      // Kept, and said; the results are those of the same run in an empty
      // folder.
      ASSERT_LT(fresh_logl[c.option[0] == '\0' ? "held" : "unconverged"], before.logl() - 1e-3);
      EXPECT_EQ(dir.read("BestPoint"), before_text);
      EXPECT_NE(r.out.find("\"BestPoint\" holds a better point of this model and data, log L ="), std::string::npos)
          << r.out;
      const std::string summary = dir.read("SumEstimates.out");
      EXPECT_NE(summary.find("\"BestPoint\" keeps"), std::string::npos) << summary;
      EXPECT_NEAR(number_after(summary, " Maximum log L          ="),
                  fresh_logl[c.option[0] == '\0' ? "held" : "unconverged"], 5e-4)
          << summary;
    }
    if (c.keep_as != nullptr) stored[c.keep_as] = dir.read("BestPoint");
  }
}

// The log L of the last iterate or round that the run lists (nan when
// there is none).
double last_iterate_logl(const std::string& out) {
  std::istringstream in(out);
  double logl = std::nan("");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("***AI iterate", 0) == 0 || line.rfind("***EM round", 0) == 0 || line.rfind("***PX round", 0) == 0)
      logl = number_after(line, "log L =");
  return logl;
}

// AI-REML phases stopped short of the maximum (after six and after ten
// iterates, with variances at the limit), each followed by EM rounds from
// its best point and by AI-REML again. The rounds' points stay within the
// limit in the order of rows that AI-REML goes on in, so none of them is a
// best point outside it that a repair at the next phase leaves behind: the
// run ends at the point of its last iterate or round, within the limit in
// an order of its rows, near the dense maximum under the limit (within ten
// times the stopping rule on the change in log L: the iterates creep
// towards pivots on their way to the limit) and not below the maximum
// under the eigenvalues' limit.
TEST(VarianceHeldAtPivotLimit, EmRoundsBetweenAiPhasesKeepTheLimit) {
  OneThread one;
  TempDir fixture;
  write_two_trait_test_days(fixture, {777, 100, 0.3, 4, false}, {99, 0.6, 1.0, 0.15});
  fixture.write("td.par", kParameterFile);
  const DenseRandomRegression model(fixture.read("td.dat"), fixture.read("td.ped"));
  const Maximum pivots = maximise(model, starting_matrices(), Bound::pivots);
  const Maximum eigenvalues = maximise(model, starting_matrices(), Bound::eigenvalues);
  for (const char* option : {"--pxai3,6", "--pxai3,10"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    for (const char* f : {"td.dat", "td.ped", "td.par"}) dir.write(f, fixture.read(f));
    const RunResult r = run_tarsil(dir.path(), {option, "--pivot0.001", "--batch", "td.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    ASSERT_NE(r.out.find("***EM round"), std::string::npos) << r.out;  // rounds after an AI-REML phase
    const BestPointFile best = read_best_point(dir.read("BestPoint"));
    Value v;
    ASSERT_TRUE(model.evaluate(matrices_of(best), false, v));
    EXPECT_NEAR(v.logl, best.logl(), 1e-5);
    EXPECT_NEAR(last_iterate_logl(r.out), best.logl(), 2e-6) << r.out;
    const std::vector<Sym> end = matrices_of(best);
    for (std::size_t m = 0; m < end.size(); ++m) {
      const Sym u = model.in_units(m, end[m]);
      for (double d : pivots_in(u, best_order(u))) EXPECT_GE(d, model.limit() * (1.0 - 1e-6));
    }
    EXPECT_GE(best.logl(), pivots.logl - 5e-3);
    EXPECT_GE(best.logl(), eigenvalues.logl - 1e-3);
  }
}

// The parameters that a verbose run shows for each round and iterate
// ("Old = ... New = ...") are in the units of the records: the records of
// both traits times 37 (and the starting values times 37^2) take the path
// of the records as given, and every element of a covariance matrix (the
// parameters of the PX-EM rounds) shows 37^2 times its value there, every
// element of a factor (those of AI-REML, the residual's named COVS too)
// 37 times, every log-scale diagonal of a factor ln 37 more. The lines of
// a round or iterate come before its line in the list of iterates, and
// those of an accepted step after it.
TEST(VarianceHeldAtPivotLimit, VerboseParametersAreInTheUnitsOfTheRecords) {
  OneThread one;
  const double f = 37.0;
  struct Line {
    double old_value, new_value;
    bool logs;
    bool covariance = false;  // of an EM round
  };
  auto run = [&](double factor) {
    TempDir dir;
    write_two_trait_test_days(dir, {777, 100, 0.3, 4, false}, {99, 0.6, 1.0, 0.15});
    // Records "trait animal pe herd day y".
    std::istringstream in(dir.read("td.dat"));
    std::ostringstream dat;
    dat.precision(17);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      double w[6];
      for (double& x : w) words >> x;
      dat << w[0] << " " << w[1] << " " << w[2] << " " << w[3] << " " << w[4] << " " << w[5] * factor << "\n";
    }
    dir.write("td.dat", dat.str());
    std::istringstream par(kParameterFile);
    std::ostringstream scaled;
    scaled.precision(17);
    bool values = false;
    for (std::string line; std::getline(par, line);) {
      if (line.rfind("VAR", 0) == 0) {
        values = true;
        scaled << line << "\n";
        continue;
      }
      if (!values) {
        scaled << line << "\n";
        continue;
      }
      std::istringstream words(line);
      for (double x; words >> x;) scaled << x * factor * factor << " ";
      scaled << "\n";
    }
    dir.write("td.par", scaled.str());
    const RunResult r = run_tarsil(dir.path(), {"-v", "--pivot0.001", "--batch", "td.par"});
    EXPECT_TRUE(ended_normally(r)) << r.out;
    std::vector<Line> lines;
    std::size_t pending = 0;  // the first line not yet given to a round or an iterate
    bool round = false;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
      const bool em = line.rfind("***PX round", 0) == 0 || line.rfind("***EM round", 0) == 0;
      if (em || line.rfind("***AI iterate", 0) == 0) {
        round = em;
        for (; pending < lines.size(); ++pending) lines[pending].covariance = round;
        continue;
      }
      const std::size_t old_at = line.find("Old ="), new_at = line.find(" New =");
      if (old_at == std::string::npos || new_at == std::string::npos) continue;
      lines.push_back({std::stod(line.substr(old_at + 5)), std::stod(line.substr(new_at + 6)),
                       line.find(" log", new_at) != std::string::npos});
    }
    for (; pending < lines.size(); ++pending) lines[pending].covariance = round;
    return lines;
  };
  const std::vector<Line> given = run(1.0), scaled = run(f);
  ASSERT_FALSE(given.empty());
  ASSERT_EQ(scaled.size(), given.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    const Line& a = given[i];
    const Line& b = scaled[i];
    SCOPED_TRACE("parameter line " + std::to_string(i + 1));
    ASSERT_EQ(b.logs, a.logs);
    ASSERT_EQ(b.covariance, a.covariance);
    for (const auto& [x, y] : {std::pair{a.old_value, b.old_value}, std::pair{a.new_value, b.new_value}}) {
      if (a.logs) {
        EXPECT_NEAR(y, x + std::log(f), 1e-5);
      } else {
        const double unit = a.covariance ? f * f : f;
        EXPECT_NEAR(y, x * unit, 1e-5 * unit * (1.0 + std::abs(x)));
      }
    }
  }
}

// A much smaller limit for small pivots (1e-7) widens the set of matrices
// maximised over, so its maximum is not below the dense maximum under the
// limit 0.001. The steps towards pivots near zero are cut to a small part
// of the Newton step and gain little of what they promise: the run may end
// unconverged and say why, but never says converged below that maximum.
TEST(VarianceHeldAtPivotLimit, SmallPivotLimitNeverConvergesBelowTheMaximum) {
  OneThread one;
  TempDir dir;
  write_two_trait_test_days(dir, {777, 100, 0.3, 4, false}, {99, 0.6, 1.0, 0.15});
  dir.write("td.par", kParameterFile);
  const DenseRandomRegression model(dir.read("td.dat"), dir.read("td.ped"));
  const Maximum pivots = maximise(model, starting_matrices(), Bound::pivots);
  const RunResult r = run_tarsil(dir.path(), {"--pivot1e-7", "--batch", "td.par"});
  const BestPointFile best = read_best_point(dir.read("BestPoint"));
  Value v;
  ASSERT_TRUE(model.evaluate(matrices_of(best), false, v));
  EXPECT_NEAR(v.logl, best.logl(), 1e-5);
  if (ended_normally(r)) {
    EXPECT_GE(best.logl(), pivots.logl - 1e-3) << r.out;
  } else {
    ASSERT_TRUE(ended_unconverged(r)) << r.out;
    EXPECT_NE(r.out.find("AI-REML: "), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace tarsil::testing
