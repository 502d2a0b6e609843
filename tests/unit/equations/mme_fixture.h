// Assembled mixed-model equations against a dense reference built in the
// test: small data sets are written to a scratch folder, the program's
// set-up runs in-process up to the ordering (--setup), the equations are
// built at the starting values, and the store is spread into a dense matrix
// in the numbering before ordering. The reference X'R^-1X, X'R^-1Z,
// Z'R^-1Z + G^-1 (x) A^-1, the right-hand sides and y'R^-1y are formed
// densely from the records the test wrote, with relationship matrices by
// the tabular method and inverses from LAPACK; only the placement of
// equations (starts of the effects, the order of level codes) is taken
// from the program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/stops.h"
#include "units/data_scale.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/buildmmm.h"
#include "linalg/blas_lapack.h"
#include "main/tarsil.h"
#include "reset_state.h"
#include "scratch_dir.h"
#include "state/estimates.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/sparse.h"

namespace tarsil::testing {

// A dense square matrix, 0-based, column by column.
struct Dense {
  int n = 0;
  std::vector<double> v;
  explicit Dense(int order = 0) : n(order), v(static_cast<std::size_t>(order) * order, 0.0) {}
  double& operator()(int i, int j) { return v[static_cast<std::size_t>(j) * n + i]; }
  double operator()(int i, int j) const { return v[static_cast<std::size_t>(j) * n + i]; }
};

// The inverse of a symmetric positive definite matrix (LAPACK).
inline Dense spd_inverse(Dense a) {
  const int n = a.n;
  if (n == 0) return a;
  int info = 0;
  const char lower = 'L';
  dpotrf_(&lower, &n, a.v.data(), &n, &info, 1);
  EXPECT_EQ(info, 0) << "reference matrix not positive definite";
  dpotri_(&lower, &n, a.v.data(), &n, &info, 1);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) a(i, j) = a(j, i);
  return a;
}

// A symmetric matrix from its upper triangle by rows.
inline Dense from_upper(int n, const std::vector<double>& upper) {
  Dense a(n);
  std::size_t k = 0;
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) a(i, j) = a(j, i) = upper[k++];
  return a;
}

// One pedigree line.
struct PedLine {
  int id, sire, dam;
};

// The numerator relationship matrix of the animals ids (tabular method
// over the whole pedigree, parents with smaller identities first).
inline Dense relationship(const std::vector<PedLine>& ped, const std::vector<int>& ids) {
  std::vector<PedLine> p = ped;
  std::sort(p.begin(), p.end(), [](const PedLine& a, const PedLine& b) { return a.id < b.id; });
  std::map<int, int> at;
  for (std::size_t i = 0; i < p.size(); ++i) at[p[i].id] = static_cast<int>(i);
  const int n = static_cast<int>(p.size());
  Dense a(n);
  auto parent = [&](int id) { return at.count(id) ? at[id] : -1; };
  for (int i = 0; i < n; ++i) {
    const int s = parent(p[static_cast<std::size_t>(i)].sire), d = parent(p[static_cast<std::size_t>(i)].dam);
    for (int j = 0; j < i; ++j) {
      double x = 0.0;
      if (s >= 0) x += 0.5 * a(j, s);
      if (d >= 0) x += 0.5 * a(j, d);
      a(i, j) = a(j, i) = x;
    }
    a(i, i) = 1.0 + ((s >= 0 && d >= 0) ? 0.5 * a(s, d) : 0.0);
  }
  Dense out(static_cast<int>(ids.size()));
  for (std::size_t i = 0; i < ids.size(); ++i)
    for (std::size_t j = 0; j < ids.size(); ++j)
      out(static_cast<int>(i), static_cast<int>(j)) = a(at.at(ids[i]), at.at(ids[j]));
  return out;
}

// The reference equations in the numbering before ordering: equations
// 1..neqns at 0..neqns-1, the right-hand sides at neqns.
class Reference {
 public:
  explicit Reference(int neqns) : neqns_(neqns), c_(neqns + 1) {}

  // One record of a subject: its equations with coefficients, its value.
  struct Record {
    std::vector<std::pair<int, double>> design;
    double y = 0.0;
  };
  // A subject's records with the inverse of their residual covariance matrix.
  void subject(const std::vector<Record>& recs, const Dense& rinv) {
    const int m = static_cast<int>(recs.size());
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < m; ++b) {
        const double w = rinv(a, b);
        if (w == 0.0) continue;
        for (auto [ea, xa] : recs[static_cast<std::size_t>(a)].design) {
          for (auto [eb, xb] : recs[static_cast<std::size_t>(b)].design) c_(ea - 1, eb - 1) += xa * w * xb;
          c_(ea - 1, neqns_) += xa * w * recs[static_cast<std::size_t>(b)].y;
        }
        yry_ += recs[static_cast<std::size_t>(a)].y * w * recs[static_cast<std::size_t>(b)].y;
      }
  }
  // G^-1 (x) A^-1 for a random effect whose level l, coefficient i is
  // equation start + (l - 1) q + i.
  void random(int start, const Dense& ginv, const Dense& ainv) {
    const int q = ginv.n;
    for (int l = 0; l < ainv.n; ++l)
      for (int m = 0; m < ainv.n; ++m)
        for (int i = 0; i < q; ++i)
          for (int j = 0; j < q; ++j) c_(start + l * q + i, start + m * q + j) += ainv(l, m) * ginv(i, j);
  }
  const Dense& matrix() const { return c_; }
  double yry() const { return yry_; }
  int neqns() const { return neqns_; }

 private:
  int neqns_;
  Dense c_;
  double yry_ = 0.0;
};

// The store of the factor spread into a dense matrix in the numbering
// before ordering (right-hand sides at neqns), with y'R^-1y.
struct Assembled {
  Dense c;
  double yry = 0.0;
};

inline Assembled spread_store() {
  const int neqns = mmequations.neqns;
  Assembled a{Dense(neqns + 1), sparse.dia(numbers.nsrow)};
  auto eq = [&](int pos) { return pos == numbers.nsrow ? neqns : orders.ieqold(pos) - 1; };
  for (int m = 1; m < numbers.nsrow; ++m) a.c(eq(m), eq(m)) = sparse.dia(m);
  for (int m = 1; m <= numbers.nsrow; ++m) {
    std::int32_t s = sparse.ixvec2(m);
    for (std::int64_t k = sparse.ixvec1(m); k < sparse.ixvec1(m + 1); ++k, ++s) {
      const int r = sparse.ixsub(s);
      const double x = sparse.xspars(k);
      if (x == 0.0) continue;
      a.c(eq(r), eq(m)) += x;
      a.c(eq(m), eq(r)) += x;
    }
  }
  return a;
}

// Every element among the equations kept by the ordering, the right-hand
// sides and y'R^-1y agree.
inline void expect_same(const Assembled& got, const Reference& want, double tol = 1e-9) {
  const int n = want.neqns();
  const Dense& c = want.matrix();
  std::vector<int> kept;
  for (int e = 1; e <= n; ++e)
    if (orders.ieqnew(e) > 0) kept.push_back(e - 1);
  kept.push_back(n);
  int bad = 0;
  for (int i : kept)
    for (int j : kept) {
      if (i == n && j == n) continue;
      const double w = (i == n) ? c(j, n) : c(i, j);
      const double g = got.c(i, j);
      if (std::abs(g - w) > tol * (1.0 + std::abs(w)) && ++bad <= 10)
        ADD_FAILURE() << "element (" << (i == n ? 0 : i + 1) << ", " << (j == n ? 0 : j + 1) << "): assembled " << g
                      << ", reference " << w << " (0 = right-hand side)";
    }
  EXPECT_EQ(bad, 0);
  EXPECT_NEAR(got.yry, want.yry(), tol * (1.0 + std::abs(want.yry())));
  // Nothing outside the kept equations.
  for (int e = 1; e <= n; ++e) {
    if (orders.ieqnew(e) > 0) continue;
    for (int j = 0; j <= n; ++j) EXPECT_EQ(got.c(e - 1, j), 0.0) << "equation " << e << " is not in the system";
  }
}

// Runs the program's set-up in-process on the parameter file par (written
// with the given files), to the normal end after the ordering.
inline Outcome run_setup(const std::string& par, const std::map<std::string, std::string>& files,
                         std::vector<std::string> extra = {}) {
  reset_all_state();
  options.batchrun = true;
  // The numbers of the analysis are compared with dense models in the
  // units of the records.
  means.units_at_one = true;
  std::ofstream("m.par") << par;
  for (const auto& [name, text] : files) std::ofstream(name) << text;
  std::vector<std::string> args = {"tarsil", "--batch", "--setup"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("m.par");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return capture([&] { tarsil_program(static_cast<int>(argv.size()), argv.data()); });
}

// The equations at the starting values: residual and random-effect
// inverses, then the build.
inline Outcome build_at_start(bool& redo) {
  bool rinvalid = false, ginvalid = false;
  Outcome r = capture([&] {
    rinverse(estimates.parvec, estimates.nparm, 0, rinvalid);
    std::int32_t currnd = 0;
    if (!rinvalid) g_inverse(estimates.parvec, estimates.nparm, 0, currnd, ginvalid);
    if (!rinvalid && !ginvalid) build_mmm(redo);
  });
  EXPECT_FALSE(rinvalid) << "residual covariances at the starting values: " << r.out;
  EXPECT_FALSE(ginvalid) << "random-effect covariances at the starting values: " << r.out;
  return r;
}

// The level (1..) of code among the sorted codes of fixed effect j of trait q.
inline int fixed_level(int j, int q, double code) {
  for (int l = 1; l <= levels.fx_nlev(j, q); ++l)
    if (levels.fx_codes(l, j, q) == static_cast<std::int32_t>(code)) return l;
  ADD_FAILURE() << "code " << code << " of fixed effect " << j << " trait " << q << " not found";
  return 0;
}

// The level of animal id in the identity list of random effect k.
inline int animal_level(int k, int id) {
  const std::int32_t col = pedigreelist.iranno(k);
  for (int l = 1; l <= levels.rn_nlev(k, 1); ++l)
    if (pedigreelist.idwec(l, col) == id) return l;
  ADD_FAILURE() << "animal " << id << " not found";
  return 0;
}

// The identities of the levels of random effect k.
inline std::vector<int> animal_ids(int k) {
  std::vector<int> ids;
  const std::int32_t col = pedigreelist.iranno(k);
  for (int l = 1; l <= levels.rn_nlev(k, 1); ++l) ids.push_back(pedigreelist.idwec(l, col));
  return ids;
}

}  // namespace tarsil::testing
