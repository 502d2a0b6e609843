// Outlier statistics: P_rr of the residuals, the diagonal terms
// diag(G^-1 - G^-1 C^uu G^-1) of the random-effect levels, and the
// numerators G^-1 u, with quadratic forms in C^-1 through the current
// Cholesky factor of the coefficient matrix.

#include "solve/outliers.h"

#include <algorithm>
#include <new>
#include <cstdint>
#include <string>
#include <vector>

#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmm_data_rr.h"
#include "equations/recoding/recodedata.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/information/residuals.h"
#include "linalg/blas_lapack.h"
#include "relationships/ginverse.h"
#include "relationships/nrmstore.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/densemme.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/socialeffects.h"
#include "state/solutions.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace outliers_internal {

double mul_cholxvec(bool, std::int32_t n, std::int32_t i0, base::Vec<double>& qvec) {
  if (n < 1 || i0 < 1) return 0.0;
  if (options.dense_mme) {
    // Leading zeros of q give leading zeros of L^-1 q: solve the trailing
    // triangle from i0 only.
    if (i0 > n) return 0.0;
    std::vector<double> y(qvec.ptr(i0), qvec.ptr(i0) + (n - i0 + 1));
    const int m = n - i0 + 1;
    const int ld = static_cast<int>(densemme.zhzfull.rows());
    const int one = 1;
    dtrsv_("L", "N", "N", &m, densemme.zhzfull.ptr(i0, i0), &ld, y.data(), &one, 1, 1, 1);
    return ddot_(&m, y.data(), &one, y.data(), &one);
  }
  const SparseBlock& sp = sparse;
  const std::int64_t* ixvec1 = sp.ixvec1.data();
  const std::int32_t* ixvec2 = sp.ixvec2.data();
  const std::int32_t* ixsub = sp.ixsub.allocated() ? sp.ixsub.data() : nullptr;
  const double* xspars = sp.xspars.allocated() ? sp.xspars.data() : nullptr;
  double x = 0.0;
  for (std::int32_t i = i0; i <= n - 1; ++i) {
    const double t = qvec(i);
    if (t == 0.0) continue;
    const double y = t / sp.dia(i);
    x += y * y;
    const std::int64_t p0 = ixvec1[i - 1], p1 = ixvec1[i];
    const std::int32_t* rows = ixsub + (ixvec2[i - 1] - 1);
    for (std::int64_t p = p0; p < p1; ++p) {
      const std::int32_t row = rows[p - p0];
      if (row < n) qvec(row) -= xspars[p - 1] * y;
    }
  }
  return x;
}

// The relationship inverse of one random effect as full rows (both
// triangles), built from its store once per effect and kept while the
// same effect is asked for.
struct RelationRows {
  std::int32_t effect = 0;
  std::int32_t nlev = 0;
  std::vector<std::int64_t> start;  // row i: positions start[i-1]..start[i]-1
  std::vector<std::int32_t> col;
  std::vector<double> val;
  bool identity = false;  // "IDE"
  bool none = false;      // an option without a relationship inverse
};
RelationRows rel_rows;

std::string option3(std::int32_t r) { return (model.kovrnd(r) + "   ").substr(0, 3); }

// Every stored element (row, column, value) of the relationship inverse of
// random effect r; false for an option without one.
template <class F>
bool each_element(std::int32_t r, F&& f) {
  const std::string kov = option3(r);
  const std::int32_t nlev = levels.rn_nlev(r, 1);
  auto checked = [&](std::int32_t i, std::int32_t c, double v, const std::string& where) {
    if (i < 1 || c < 1 || i > nlev || c > nlev)
      throw ProgrammedStop("Error reading the relationship inverse of random effect \"" +
                           std::string(base::trim_right(model.krandom(r))) + "\" (" + where + "): levels " +
                           std::to_string(i) + ", " + std::to_string(c) + " outside 1.." + std::to_string(nlev));
    f(i, c, v);
  };
  if (kov == "NRM" || kov == "SEX") {
    const GeninverseBlock& gi = geninverse;
    if (gi.nrmcore.allocated() && gi.nrmcore(r)) {
      const std::int32_t m = nnrminverse.corcol.allocated() ? nnrminverse.corcol(r) : pedigreelist.iranno(r);
      const base::Mat<std::int32_t>& first = nnrminverse.cor_ifirst;
      for (std::int32_t i = 1; i <= nlev; ++i)
        for (std::int32_t p = first(i, m); p < first(i + 1, m); ++p)
          checked(i, nnrminverse.cor_ivcol(p, m), nnrminverse.cor_zhz(p, m), "in memory");
      return true;
    }
    std::int32_t k = -1;
    double detl = 0.0;
    base::RecordReader in = open_nrm44(r, k, nnrminverse.nnrm, detl, true);
    for (std::int64_t e = 0; e < nnrminverse.nnrm; ++e) {
      if (in.at_end())
        throw ProgrammedStop("Error reading file \"" + in.name() + "\": it ends after " + std::to_string(e) +
                             " of its " + std::to_string(nnrminverse.nnrm) + " elements");
      std::int32_t c = 0, i = 0;
      double v = 0.0;
      in.read(c, i, v);
      checked(i, c, v, "file \"" + in.name() + "\"");
    }
    return true;
  }
  if (kov == "GIN") {
    const GeninverseBlock& gi = geninverse;
    if (gi.gincore.allocated() && gi.gincore(r)) {
      const std::int32_t d = gi.ginno_den.allocated() ? gi.ginno_den(r) : 0;
      const std::int32_t s = gi.ginno_spa.allocated() ? gi.ginno_spa(r) : 0;
      if (d >= 1) {
        std::int64_t p = 0;
        for (std::int32_t c = 1; c <= nlev; ++c)
          for (std::int32_t i = c; i <= nlev; ++i) {
            const double v = gi.ggincore(++p, d);
            if (v != 0.0) f(i, c, v);
          }
      } else if (s >= 1) {
        for (std::int32_t i = 1; i <= nlev; ++i)
          for (std::int32_t p = gi.cor_jfirst(i, s); p < gi.cor_jfirst(i + 1, s); ++p)
            checked(i, gi.cor_jvcol(p, s), gi.cor_gzhz(p, s), "in memory");
      }
      return true;
    }
    each_gin_element(r, [&](std::int32_t c, std::int32_t i, double v) { checked(i, c, v, "its file"); });
    return true;
  }
  return false;
}

const RelationRows& relation_rows(std::int32_t r) {
  RelationRows& rr = rel_rows;
  if (rr.effect == r && rr.nlev == levels.rn_nlev(r, 1)) return rr;
  rr = RelationRows{};
  rr.effect = r;
  rr.nlev = levels.rn_nlev(r, 1);
  const std::string kov = option3(r);
  if (kov == "IDE") {
    rr.identity = true;
    return rr;
  }
  std::vector<std::int32_t> ri, ci;
  std::vector<double> vi;
  if (!each_element(r, [&](std::int32_t i, std::int32_t c, double v) {
        ri.push_back(i);
        ci.push_back(c);
        vi.push_back(v);
      })) {
    rr.none = true;
    return rr;
  }
  const std::size_t nl = static_cast<std::size_t>(std::max(rr.nlev, 0));
  std::vector<std::int64_t> count(nl + 1, 0);
  for (std::size_t e = 0; e < ri.size(); ++e) {
    ++count[static_cast<std::size_t>(ri[e])];
    if (ri[e] != ci[e]) ++count[static_cast<std::size_t>(ci[e])];
  }
  rr.start.assign(nl + 1, 0);
  for (std::size_t i = 1; i <= nl; ++i) rr.start[i] = rr.start[i - 1] + count[i];
  rr.col.resize(static_cast<std::size_t>(rr.start[nl]));
  rr.val.resize(static_cast<std::size_t>(rr.start[nl]));
  std::vector<std::int64_t> next(rr.start.begin(), rr.start.end() - 1);
  for (std::size_t e = 0; e < ri.size(); ++e) {
    auto put = [&](std::int32_t row, std::int32_t c) {
      const std::int64_t p = next[static_cast<std::size_t>(row - 1)]++;
      rr.col[static_cast<std::size_t>(p)] = c;
      rr.val[static_cast<std::size_t>(p)] = vi[e];
    };
    put(ri[e], ci[e]);
    if (ri[e] != ci[e]) put(ci[e], ri[e]);
  }
  return rr;
}

// The leading q x q block of the covariance inverse of random effect r as
// the equations hold it. Under principal components the equations are those
// of the components, whose covariance matrix is the identity (A^-1 x I);
// randomvars.sigs holds the loadings then, not an inverse.
base::Mat<double> cov_inverse(std::int32_t r, std::int32_t q) {
  base::Mat<double> s(std::max(q, 1), std::max(q, 1), "qq");
  s.fill(0.0);
  for (std::int32_t j = 1; j <= q; ++j)
    for (std::int32_t i = 1; i <= q; ++i) s(i, j) = options.principal ? (i == j ? 1.0 : 0.0) : randomvars.sigs(i, j, r);
  return s;
}

// The number of random-regression coefficients of random-effect slot j of
// trait q in record r, as the records' design vectors lay them out: the
// second effect of a correlated pair (a social effect beside the direct
// one) takes its matrix from the pair, and in the equations of the
// factors every effect of a matrix has a coefficient per column of its
// factor (for each group mate of a social effect).
std::int32_t rr_terms(std::int32_t j, std::int32_t q, std::int32_t r) {
  std::int32_t e = model.nranno(j, q);
  if (e == 0 && options.sigam) e = model.nranno2(j, q);
  std::int32_t nj = 0;
  if (e > 0) {
    if (options.principal)
      nj = model.krfit(e);
    else if (options.sigam && model.ksigam.allocated() && model.ksigam(e) != 0)
      nj = model.kzfit(j, q);
    else
      nj = model.ksfit(e, q);
  }
  if (socialeffects.social.allocated() && socialeffects.social(j, q))
    nj *= std::max(0, socialeffects.nmates(datavecs.igroup(r), q) - 1);
  return nj;
}

// The design row of each record of the current subject, as (row, value)
// pairs over the rows 1..msrow of the equations.
std::vector<std::vector<std::pair<std::int32_t, double>>> record_design_rows(std::int32_t msrow) {
  const DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  const std::int32_t m = d.nobs;
  std::vector<std::vector<std::pair<std::int32_t, double>>> w(static_cast<std::size_t>(std::max(m, 0)));
  for (std::int32_t r = 1; r <= m; ++r) {
    auto& wr = w[static_cast<std::size_t>(r - 1)];
    const std::int32_t q = numbers.nq > 1 ? d.ynq(r) : 1;
    auto term = [&](std::int32_t i) {
      const std::int32_t k = d.ieqnr(i, r);
      if (k < 1) return;
      const std::int32_t row = d.jvec(k);
      if (row < 1 || row > msrow) return;
      wr.emplace_back(row, dv.dd(i, r));
    };
    for (std::int32_t i = 1; i <= numbers.nfxx(q); ++i) term(i);
    if (options.randreg) {
      for (std::int32_t j = 1; j <= numbers.nrand(q); ++j) {
        const std::int32_t nj = rr_terms(j, q, r);
        for (std::int32_t i = dv.kkst(j, q) + 1; i <= dv.kkst(j, q) + nj; ++i) term(i);
      }
    } else {
      for (std::int32_t i = numbers.nfxx(q) + 1; i <= numbers.neff(q); ++i) term(i);
    }
    for (std::int32_t i = 1; i <= numbers.nfr(q); ++i) {
      const double x = d.xcov(i, r);
      if (x == 0.0) continue;
      const std::int32_t e = d.icov(i, r);
      const std::int32_t row = e >= 1 ? orders.ieqnew(e) : 0;
      if (row >= 1 && row <= msrow) wr.emplace_back(row, x);
    }
  }
  return w;
}

}  // namespace outliers_internal

void calc_pdiag(bool& full, base::Vec<double>& pdia) {
  using namespace outliers_internal;
  const DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  const std::int32_t m = d.nobs;
  if (m < 1) return;
  const std::int32_t n = numbers.nsrow;
  const std::int32_t msrow = options.dense_mme ? n : n - 1;
  const std::vector<std::vector<std::pair<std::int32_t, double>>> w = record_design_rows(msrow);
  base::Vec<double> qvec(1, std::max(n, 1), "qvec");
  qvec.fill(0.0);
  const bool diag = residualvars.zzdiag.allocated() && residualvars.zzdiag(d.icombi);
  for (std::int32_t r = 1; r <= m; ++r) {
    std::int32_t i0 = n + 1;
    auto add = [&](std::int32_t k, double z) {
      if (z == 0.0) return;
      for (const auto& [row, v] : w[static_cast<std::size_t>(k - 1)]) {
        qvec(row) += v * z;
        i0 = std::min(i0, row);
      }
    };
    if (diag) {
      add(r, dv.zig(r, r));
    } else {
      for (std::int32_t k = 1; k <= m; ++k) add(k, dv.zig(k, r));
    }
    while (i0 <= msrow && qvec(i0) == 0.0) ++i0;
    const double x = i0 <= msrow ? mul_cholxvec(full, n, i0, qvec) : 0.0;
    pdia(r) = dv.zig(r, r) - x;
    if (i0 <= n) std::fill(qvec.ptr(i0), qvec.ptr(i0) + (n - i0 + 1), 0.0);
  }
}

namespace {

// What the statistics of one level of random effect irand share: the
// position of its coefficient j of level lev in the equations (0 outside
// the system), G^-1 of the effect, A^-1(l, l) and the elements of row l of
// the relationship inverse.
struct LevelRows {
  std::int32_t n = 0, msrow = 0, start = 0, q = 0;
  base::Mat<double> qq;
  double tt = 0.0;
  std::vector<std::pair<std::int32_t, double>> row;
  std::int32_t position(std::int32_t lev, std::int32_t j) const {
    const std::int32_t e = start + (lev - 1) * q + j;
    const std::int32_t p = e >= 1 && e <= orders.ieqnew.ubound() ? orders.ieqnew(e) : 0;
    return p >= 1 && p <= msrow ? p : 0;
  }
};

LevelRows level_rows(std::int32_t irand, std::int32_t level, std::int32_t q) {
  using namespace outliers_internal;
  LevelRows x;
  x.n = numbers.nsrow;
  x.msrow = options.dense_mme ? x.n : x.n - 1;
  x.q = q;
  x.start = mudmap.rn_start(irand);
  x.qq = cov_inverse(irand, q);
  const RelationRows& rr = relation_rows(irand);
  if (rr.identity) {
    x.tt = 1.0;
    x.row.emplace_back(level, 1.0);
  } else if (!rr.none && level >= 1 && level <= rr.nlev) {
    for (std::int64_t p = rr.start[static_cast<std::size_t>(level - 1)]; p < rr.start[static_cast<std::size_t>(level)];
         ++p) {
      const std::int32_t c = rr.col[static_cast<std::size_t>(p)];
      const double v = rr.val[static_cast<std::size_t>(p)];
      if (c == level) x.tt = v;
      x.row.emplace_back(c, v);
    }
  }
  return x;
}

}  // namespace

void calc_tdiag(bool& full, std::int32_t irand, std::int32_t level, std::int32_t krfit, base::Vec<double>& tdia) {
  using namespace outliers_internal;
  const std::int32_t q = krfit;
  if (q < 1) return;
  const LevelRows x = level_rows(irand, level, q);
  const std::int32_t n = x.n, msrow = x.msrow;
  const base::Mat<double>& qq = x.qq;
  const double tt = x.tt;
  const auto& row = x.row;
  auto position = [&x](std::int32_t lev, std::int32_t j) { return x.position(lev, j); };
  base::Vec<double> qvec(1, std::max(n, 1), "qvec");
  qvec.fill(0.0);
  for (std::int32_t t = 1; t <= q; ++t) {
    tdia(t) = 0.0;
    // A level whose own equation is outside the system, or an empty
    // vector, has no statistic (0).
    if (position(level, t) == 0) continue;
    std::int32_t i0 = n + 1;
    for (const auto& [lev, v] : row)
      for (std::int32_t j = 1; j <= q; ++j) {
        const std::int32_t p = position(lev, j);
        const double g = v * qq(j, t);
        if (p == 0 || g == 0.0) continue;
        qvec(p) = g;
        i0 = std::min(i0, p);
      }
    if (i0 > msrow) continue;
    const double z = mul_cholxvec(full, n, i0, qvec);
    tdia(t) = tt * qq(t, t) - z;
    std::fill(qvec.ptr(i0), qvec.ptr(i0) + (n - i0 + 1), 0.0);
  }
}

void calc_tblock(bool& full, std::int32_t irand, std::int32_t level, std::int32_t krfit, base::Mat<double>& tblock) {
  using namespace outliers_internal;
  const std::int32_t q = krfit;
  if (q < 1) return;
  const LevelRows x = level_rows(irand, level, q);
  const std::int32_t n = x.n, msrow = x.msrow;
  const base::Mat<double>& qq = x.qq;
  const double tt = x.tt;
  const auto& row = x.row;
  auto position = [&x](std::int32_t lev, std::int32_t j) { return x.position(lev, j); };
  base::Vec<double> qvec(1, std::max(n, 1), "qvec");
  qvec.fill(0.0);
  // The column of G^-1 of coefficient c of the level added to qvec.
  auto add_column = [&](std::int32_t c, std::int32_t& i0) {
    for (const auto& [lev, v] : row)
      for (std::int32_t j = 1; j <= q; ++j) {
        const std::int32_t p = position(lev, j);
        const double g = v * qq(j, c);
        if (p == 0 || g == 0.0) continue;
        qvec(p) += g;
        i0 = std::min(i0, p);
      }
  };
  // q' C^-1 q for q the sum of the columns of coefficients s and t (s = t:
  // that column alone).
  auto quadratic = [&](std::int32_t s, std::int32_t t) {
    std::int32_t i0 = n + 1;
    add_column(s, i0);
    if (t != s) add_column(t, i0);
    if (i0 > msrow) {
      if (i0 <= n) std::fill(qvec.ptr(i0), qvec.ptr(i0) + (n - i0 + 1), 0.0);
      return 0.0;
    }
    const double z = mul_cholxvec(full, n, i0, qvec);
    std::fill(qvec.ptr(i0), qvec.ptr(i0) + (n - i0 + 1), 0.0);
    return z;
  };
  std::vector<double> z(static_cast<std::size_t>(q) + 1, 0.0);
  for (std::int32_t t = 1; t <= q; ++t) z[static_cast<std::size_t>(t)] = position(level, t) == 0 ? 0.0 : quadratic(t, t);
  for (std::int32_t t = 1; t <= q; ++t)
    for (std::int32_t s = 1; s <= t; ++s) {
      double x = 0.0;
      if (position(level, s) != 0 && position(level, t) != 0) {
        const double cross =
            s == t ? z[static_cast<std::size_t>(t)]
                   : 0.5 * (quadratic(s, t) - z[static_cast<std::size_t>(s)] - z[static_cast<std::size_t>(t)]);
        x = tt * qq(s, t) - cross;
      }
      tblock(s, t) = tblock(t, s) = x;
    }
}

void aom_numerator(std::int32_t irand) {
  using namespace outliers_internal;
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  const std::int32_t q = model.krfit(irand);
  if (nlev < 1 || q < 1) return;
  base::Mat<double>& uv = solutions.uv;
  base::Mat<double> vv;
  try {
    vv.assign(q, nlev, 0.0);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("alloc vv");
  }
  std::int32_t e = mudmap.rn_start(irand);
  for (std::int32_t l = 1; l <= nlev; ++l)
    for (std::int32_t i = 1; i <= q; ++i) {
      ++e;
      const std::int32_t p = orders.ieqnew(e);
      uv(i, l) = p >= 0 ? solutions.solsave(p) : 0.0;
    }
  rel_rows = RelationRows{};  // read the effect's store afresh; the levels' diagonals use it next
  const RelationRows& rr = relation_rows(irand);
  if (rr.identity) {
    for (std::int32_t l = 1; l <= nlev; ++l)
      for (std::int32_t k = 1; k <= q; ++k) vv(k, l) = uv(k, l);
  } else if (!rr.none) {
    for (std::int32_t l = 1; l <= nlev; ++l)
      for (std::int64_t p = rr.start[static_cast<std::size_t>(l - 1)]; p < rr.start[static_cast<std::size_t>(l)]; ++p) {
        const std::int32_t c = rr.col[static_cast<std::size_t>(p)];
        const double a = rr.val[static_cast<std::size_t>(p)];
        for (std::int32_t k = 1; k <= q; ++k) vv(k, l) += a * uv(k, c);
      }
  }
  const base::Mat<double> qq = cov_inverse(irand, q);
  for (std::int32_t l = 1; l <= nlev; ++l)
    for (std::int32_t i = 1; i <= q; ++i) {
      double s = 0.0;
      for (std::int32_t k = 1; k <= q; ++k) s += qq(k, i) * vv(k, l);
      uv(i, l) = s;
    }
}

bool outlier_terms_from_records() {
  const std::string kind = options.weighted ? weightedanal.weigh_type.substr(0, 6) : "";
  const bool design = kind == "design";
  const bool weights = !kind.empty() && kind != "covres" && !design && kind != "macewt" && kind != "sirdam";
  return options.principal && (!options.dense_mme || options.given_factor_form) && !weights;
}

void outlier_terms_by_records(bool& full, std::int32_t irand, base::Mat<double>& gu, base::Mat<double>& tii) {
  using namespace outliers_internal;
  const std::int32_t q = model.krfit(irand);
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  gu.assign(std::max(q, 1), std::max(nlev, 1), 0.0);
  tii.assign(std::max(q, 1), std::max(nlev, 1), 0.0);
  if (q < 1 || nlev < 1) return;
  const std::int32_t n = numbers.nsrow;
  // (The dense equations hold no row of y'R^-1y.)
  const std::int32_t msrow = options.dense_mme ? n : n - 1;
  // The term (level l, coefficient k), numbered (l - 1) q + k, of each
  // row of the equations (0: none of this effect's).
  std::vector<std::int32_t> term_of(static_cast<std::size_t>(n) + 1, 0);
  const std::int32_t start = mudmap.rn_start(irand);
  for (std::int32_t l = 1; l <= nlev; ++l)
    for (std::int32_t k = 1; k <= q; ++k) {
      const std::int32_t e = start + (l - 1) * q + k;
      const std::int32_t p = e >= 1 && e <= orders.ieqnew.ubound() ? orders.ieqnew(e) : 0;
      if (p >= 1 && p <= msrow) term_of[static_cast<std::size_t>(p)] = (l - 1) * q + k;
    }
  const std::size_t nterms = static_cast<std::size_t>(nlev) * static_cast<std::size_t>(q);
  // Per term: Z'R^-1 e and Z'R^-1 Z, and the count of the (row, value)
  // pairs of its column W'R^-1 Z of the equations, summed over the records
  // the term enters; the columns of a batch of terms, one pass each.
  std::vector<double> zre(nterms + 1, 0.0), zrz(nterms + 1, 0.0);
  std::vector<std::int64_t> pairs(nterms + 1, 0);
  std::vector<std::vector<std::pair<std::int32_t, double>>> wrz(nterms + 1);
  // The design of each coefficient itself, z in place of z T: the
  // derivative of the records' design by the factor, at the identity.
  base::Mat<double> eye(q, q, "outlier identity");
  eye.fill(0.0);
  for (std::int32_t k = 1; k <= q; ++k) eye(k, k) = 1.0;
  const base::Vec<double> kept = solutions.solns;
  for (std::int32_t i = solutions.solns.lbound(); i <= solutions.solns.ubound(); ++i)
    solutions.solns(i) = solutions.solsave(i);
  std::vector<std::vector<std::pair<std::size_t, double>>> terms;
  // Weights go on the records as the equations take them (scale_obs): on
  // the residuals (RESIDUAL, or MACE at the variances of the point of the
  // equations), R^-1 scaled and its log determinant, which the passes
  // leave as they found it; on the design, every coefficient of a record's
  // design row (W's) and the coefficient's own z times the record's weight,
  // the record taken raw.
  const bool design = options.weighted && weightedanal.weigh_type.substr(0, 6) == "design";
  const double detwts = weightedanal.detwts;
  // One pass over the subjects: with first, the sums and counts of every
  // term; else the columns of the terms in [t0, t1).
  const auto pass = [&](bool first, std::size_t t0, std::size_t t1) {
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
    for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
      get_recdata(isubj, 52, 53);
      const std::int32_t m = datavecs.nobs;
      if (m < 1) continue;
      if (options.randreg) {
        get_dvec_rreg(true);
        std::int32_t flag = 0;
        get_rinv_rreg(isubj, 0, 0, true, 0, flag);
      } else {
        get_dvec_muv(0, datavecs.icombi);
        bool no_contrib = false;
        get_rinv_muv(0, datavecs.icombi, m, no_contrib);
      }
      if (options.weighted) {
        scale_obs(0);
        weightedanal.detwts = detwts;
      }
      if (first) calc_residuals();
      const std::vector<std::vector<std::pair<std::int32_t, double>>> w = record_design_rows(msrow);
      terms.assign(static_cast<std::size_t>(m), {});
      // Slot i of record r holds z of the term of its equation.
      const auto take = [&](std::int32_t r, std::int32_t i, double z) {
        const std::int32_t k = datavecs.ieqnr(i, r);
        const std::int32_t row = k >= 1 ? datavecs.jvec(k) : 0;
        if (row < 1 || row > msrow || term_of[static_cast<std::size_t>(row)] == 0) return;
        if (design) z *= weightedanal.weight(r);
        terms[static_cast<std::size_t>(r - 1)].emplace_back(static_cast<std::size_t>(term_of[static_cast<std::size_t>(row)]), z);
      };
      if (options.randreg) {
        get_d1vec_rreg(irand, q, q, eye);
        const base::Mat<double>& d1 = ddvecs.d1vec;
        for (std::int32_t r = 1; r <= m; ++r)
          for (std::int32_t i = 1; i <= d1.rows(); ++i)
            if (d1(i, r) != 0.0) take(r, i, d1(i, r));
      } else {
        // A record of trait iq: 1 at the column of the factor that is the
        // effect's row of the matrix for that trait (the derivative of
        // its design by the factor at the identity).
        for (std::int32_t r = 1; r <= m; ++r) {
          const std::int32_t iq = numbers.nq > 1 ? datavecs.ynq(r) : 1;
          for (const bool partner : {false, true}) {
            if (partner && !options.sigam) break;
            const std::int32_t jrand = partner ? model.kranno2(irand, iq) : model.kranno(irand, iq);
            if (jrand <= 0) continue;
            const std::int32_t row = derivprinc::hh_row(jrand, iq, partner);
            if (row >= 1 && row <= q) take(r, ddvecs.kkst(jrand, iq) + row, 1.0);
          }
        }
      }
      const bool diag = options.randreg ? static_cast<bool>(residualvars.zigdiag)
                                        : residualvars.zzdiag.allocated() && residualvars.zzdiag(datavecs.icombi);
      for (std::int32_t r = 1; r <= m; ++r) {
        const auto& tr = terms[static_cast<std::size_t>(r - 1)];
        if (tr.empty()) continue;
        const std::int32_t k0 = diag ? r : 1, k1 = diag ? r : m;
        double re = 0.0;
        if (first)
          for (std::int32_t k = k0; k <= k1; ++k) re += ddvecs.zig(k, r) * datavecs.yvec(k);
        for (const auto& [t, z] : tr) {
          if (first) zre[t] += z * re;
          if (!first && (t < t0 || t >= t1)) continue;
          for (std::int32_t k = k0; k <= k1; ++k) {
            const double c = z * ddvecs.zig(k, r);
            if (c == 0.0) continue;
            const auto& wk = w[static_cast<std::size_t>(k - 1)];
            if (first) {
              for (const auto& [t2, z2] : terms[static_cast<std::size_t>(k - 1)])
                if (t2 == t) zrz[t] += c * z2;
              pairs[t] += static_cast<std::int64_t>(wk.size());
              continue;
            }
            for (const auto& [row, v] : wk)
              if (v != 0.0) wrz[t].emplace_back(row, c * v);
          }
        }
      }
    }
    deall_recdata(52, 53);
  };
  pass(true, 0, 0);
  // T = Z'R^-1 Z - (W'R^-1 Z)' C^-1 (W'R^-1 Z) and G^-1 u = Z'R^-1 e of
  // each term, the columns of as many terms at a time as hold
  // outlier_pairs_per_pass pairs (at least one term).
  base::Vec<double> qvec(1, std::max(n, 1), "qvec");
  qvec.fill(0.0);
  try {
    for (std::size_t t0 = 1; t0 <= nterms;) {
      std::size_t t1 = t0;
      std::int64_t held = 0;
      while (t1 <= nterms && (t1 == t0 || held + pairs[t1] <= outlier_pairs_per_pass)) held += pairs[t1++];
      pass(false, t0, t1);
      for (std::size_t t = t0; t < t1; ++t) {
        const std::int32_t l = static_cast<std::int32_t>((t - 1) / static_cast<std::size_t>(q)) + 1;
        const std::int32_t k = static_cast<std::int32_t>((t - 1) % static_cast<std::size_t>(q)) + 1;
        std::int32_t i0 = n + 1;
        for (const auto& [row, v] : wrz[t]) {
          qvec(row) += v;
          i0 = std::min(i0, row);
        }
        while (i0 <= msrow && qvec(i0) == 0.0) ++i0;
        const double z = i0 <= msrow ? mul_cholxvec(full, n, i0, qvec) : 0.0;
        if (i0 <= n) std::fill(qvec.ptr(i0), qvec.ptr(i0) + (n - i0 + 1), 0.0);
        gu(k, l) = zre[t];
        tii(k, l) = zrz[t] - z;
        std::vector<std::pair<std::int32_t, double>>().swap(wrz[t]);
      }
      t0 = t1;
    }
  } catch (const std::bad_alloc&) {
    throw ProgrammedStop("The outlier statistics of random effect \"" + std::string(base::trim_right(model.krandom(irand))) +
                         "\" take more memory than the run has: the columns of its levels in the equations, " +
                         std::to_string(outlier_pairs_per_pass) + " elements at a time");
  }
  solutions.solns = kept;
}

}  // namespace tarsil
