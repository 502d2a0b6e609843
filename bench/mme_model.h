// The augmented mixed-model matrix of an animal model on the generator's
// files, built directly for the factorisation benchmark: herd-year-season
// and sex fixed (the second sex level set to zero, so that the fixed part
// has full rank), the animal random with the inverse of the numerator
// relationship matrix, one to four traits with the generator's covariance
// matrices, missing trait values left out of each record's residual
// matrix. The right-hand sides form the last row and y'R^-1y its diagonal.
//
// Everything here is plain bench code: 0-based, std::vector storage; only
// the relationship inverse comes from the program's own routines.
#pragma once

#include <suitesparse/amd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/freereader.h"
#include "linalg/blas_lapack.h"
#include "relationships/nrminverse.h"
#include "state/linked_list.h"
#include "state/nnrminverse.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace bench {

// A symmetric matrix by its lower triangle, column by column, rows ascending
// within a column, the diagonal first.
struct LowerCsc {
  std::int32_t n = 0;
  std::vector<std::int64_t> colptr;  // n + 1
  std::vector<std::int32_t> row;
  std::vector<double> val;
  std::int64_t nnz() const { return colptr.empty() ? 0 : colptr.back(); }
};

struct Triplet {
  std::int32_t r, c;  // r >= c
  double v;
};

// Sums duplicates of a list of lower-triangle entries into a LowerCsc.
inline LowerCsc assemble(std::int32_t n, std::vector<Triplet>& t) {
  LowerCsc a;
  a.n = n;
  std::vector<std::int64_t> count(static_cast<std::size_t>(n) + 1, 0);
  for (const Triplet& e : t) ++count[static_cast<std::size_t>(e.c) + 1];
  for (std::int32_t j = 0; j < n; ++j) count[j + 1] += count[j];
  std::vector<std::int32_t> r(t.size());
  std::vector<double> v(t.size());
  {
    std::vector<std::int64_t> next(count.begin(), count.end() - 1);
    for (const Triplet& e : t) {
      const std::int64_t p = next[static_cast<std::size_t>(e.c)]++;
      r[p] = e.r;
      v[p] = e.v;
    }
  }
  std::vector<Triplet>().swap(t);
  a.colptr.assign(static_cast<std::size_t>(n) + 1, 0);
  std::vector<std::pair<std::int32_t, double>> col;
  for (std::int32_t j = 0; j < n; ++j) {
    col.clear();
    for (std::int64_t p = count[j]; p < count[j + 1]; ++p) col.emplace_back(r[p], v[p]);
    std::sort(col.begin(), col.end(), [](auto& x, auto& y) { return x.first < y.first; });
    for (std::size_t k = 0; k < col.size(); ++k) {
      if (!a.row.empty() && static_cast<std::int64_t>(a.row.size()) > a.colptr[j] && a.row.back() == col[k].first)
        a.val.back() += col[k].second;
      else {
        a.row.push_back(col[k].first);
        a.val.push_back(col[k].second);
      }
    }
    a.colptr[j + 1] = static_cast<std::int64_t>(a.row.size());
  }
  return a;
}

inline void invert_small(std::vector<double>& m, int k) {  // column-major k x k SPD, in place
  int info = 0;
  dpotrf_("L", &k, m.data(), &k, &info, 1);
  if (info != 0) throw std::runtime_error("covariance matrix not positive definite");
  dpotri_("L", &k, m.data(), &k, &info, 1);
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < j; ++i) m[static_cast<std::size_t>(j) * k + i] = m[static_cast<std::size_t>(i) * k + j];
}

struct ModelInfo {
  std::int32_t animals = 0, records = 0, hys_levels = 0, traits = 0, equations = 0;
};

// Builds the augmented matrix (order equations + 1, right-hand-side row last)
// from PREFIX.ped and PREFIX.dat of the generator.
inline LowerCsc build_animal_model(const std::string& prefix, int traits, ModelInfo& info) {
  using namespace tarsil;
  const int T = traits;
  // Covariance matrices of the generator (genetic and residual).
  const double va[4] = {3, 10, 1, 25}, ve[4] = {4, 20, 2, 40};
  std::vector<double> ginv(static_cast<std::size_t>(T * T));
  for (int i = 0; i < T; ++i)
    for (int j = 0; j < T; ++j) {
      const double s = std::sqrt(va[i] * va[j]);
      ginv[static_cast<std::size_t>(j * T + i)] = i == j ? va[i] : 0.4 * s;
    }
  invert_small(ginv, T);

  // Pedigree.
  std::vector<std::int32_t> sire, dam;
  {
    base::FreeReader in(prefix + ".ped");
    while (in.next_record(base::FreeReader::Comments::skipped)) {
      in.require_items(3);
      sire.push_back(in.item_int32(2));
      dam.push_back(in.item_int32(3));
    }
  }
  const auto nanim = static_cast<std::int32_t>(sire.size());
  // Data.
  struct Rec {
    std::int32_t animal, hys, sex;
    double y[4];
    bool have[4];
  };
  std::vector<Rec> recs;
  std::unordered_map<std::int64_t, std::int32_t> hys_code;
  {
    base::FreeReader in(prefix + ".dat");
    while (in.next_record(base::FreeReader::Comments::skipped)) {
      in.require_items(4 + T);
      Rec r{};
      r.animal = in.item_int32(1);
      const std::int64_t h = in.item_int32(2);
      auto it = hys_code.find(h);
      if (it == hys_code.end()) it = hys_code.emplace(h, static_cast<std::int32_t>(hys_code.size())).first;
      r.hys = it->second;
      r.sex = in.item_int32(3);
      for (int t = 0; t < T; ++t) {
        const double y = in.item_real(5 + t);
        r.have[t] = y != -99.0;
        r.y[t] = y;
      }
      recs.push_back(r);
    }
  }
  const auto nhys = static_cast<std::int32_t>(hys_code.size());
  // Equations: hys (trait within level), sex level 1, animals.
  const std::int32_t e_sex = nhys * T, e_anim = e_sex + T;
  const std::int32_t neq = e_anim + nanim * T;
  const std::int32_t nrhs = neq;  // the right-hand-side row
  info = {nanim, static_cast<std::int32_t>(recs.size()), nhys, T, neq};

  std::vector<Triplet> t;
  t.reserve(recs.size() * static_cast<std::size_t>(6 * T * T + 3 * T) + static_cast<std::size_t>(nanim) * 4 * T * T);
  auto add = [&](std::int32_t i, std::int32_t j, double v) {
    if (i < j) std::swap(i, j);
    t.push_back({i, j, v});
  };
  double yry = 0;
  std::vector<double> rinv;
  for (const Rec& r : recs) {
    std::vector<int> obs;
    for (int k = 0; k < T; ++k)
      if (r.have[k]) obs.push_back(k);
    const int m = static_cast<int>(obs.size());
    if (m == 0) continue;
    rinv.assign(static_cast<std::size_t>(m * m), 0.0);
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < m; ++b)
        rinv[static_cast<std::size_t>(b * m + a)] =
            a == b ? ve[obs[a]] : 0.2 * std::sqrt(ve[obs[a]] * ve[obs[b]]);
    invert_small(rinv, m);
    std::vector<std::int32_t> eq;  // equations of the record per observed trait: up to 3 each
    for (int a = 0; a < m; ++a) {
      const int ta = obs[a];
      std::int32_t ea[3] = {r.hys * T + ta, r.sex == 1 ? e_sex + ta : -1, e_anim + (r.animal - 1) * T + ta};
      double ry = 0;
      for (int b = 0; b < m; ++b) ry += rinv[static_cast<std::size_t>(b * m + a)] * r.y[obs[b]];
      yry += ry * r.y[ta];
      for (std::int32_t e : ea)
        if (e >= 0) add(nrhs, e, ry);
      for (int b = 0; b <= a; ++b) {
        const int tb = obs[b];
        const double w = rinv[static_cast<std::size_t>(b * m + a)];
        std::int32_t eb[3] = {r.hys * T + tb, r.sex == 1 ? e_sex + tb : -1, e_anim + (r.animal - 1) * T + tb};
        for (std::int32_t x : ea)
          for (std::int32_t y : eb) {
            if (x < 0 || y < 0) continue;
            if (b == a && x < y) continue;  // the same trait: each unordered pair once
            add(x, y, w);
          }
      }
    }
  }
  add(nrhs, nrhs, yry);

  // Relationship inverse from the program's routines.
  PedigreelistBlock& pl = pedigreelist;
  pl.idwec.allocate(1, nanim, 1, 1);
  pl.jdwec.allocate(1, nanim, 1, 1);
  pl.kdwec.allocate(1, nanim, 1, 1);
  pl.jwsex.allocate(1, nanim, 1, 1);
  for (std::int32_t i = 1; i <= nanim; ++i) {
    pl.idwec(i, 1) = i;
    pl.jdwec(i, 1) = sire[static_cast<std::size_t>(i - 1)];
    pl.kdwec(i, 1) = dam[static_cast<std::size_t>(i - 1)];
    pl.jwsex(i, 1) = 0;
  }
  nnrminverse.inbreed.assign(nanim, 1, 0.0);
  nnrminverse.inbrset.assign(1, 1, false);
  nnrminverse.nrmdiag.assign(1, nanim, 0.0);
  randasfix.asfixed.assign(0, nanim, false);
  options.terse = true;
  linked_list.lnkint = 2147483647;
  bool done = false;
  inbreed_meuwissen(1, nanim, done);
  std::int32_t capacity = 0;
  nnrm_count("NRM", nanim, 1, capacity);
  alloc_lnklst(nanim, nnrminverse.nnrm, true);
  linked_list.lnktxt = "NRMInv";
  nnrminverse.detl = 0.0;
  nrm_inverse::animal_nrm(1, nanim);
  for (std::int32_t i = 1; i <= nanim; ++i) {
    for (std::int32_t k = linked_list.ifirst(i); k > 0; k = linked_list.inext(k)) {
      const std::int32_t j = linked_list.ivcol(k);
      const double v = linked_list.zhz(k);
      for (int t1 = 0; t1 < T; ++t1)
        for (int t2 = 0; t2 < T; ++t2) {
          const std::int32_t x = e_anim + (i - 1) * T + t1, y = e_anim + (j - 1) * T + t2;
          if (i == j && x < y) continue;
          add(x, y, v * ginv[static_cast<std::size_t>(t2 * T + t1)]);
        }
    }
  }
  linked_list = LinkedListBlock{};
  LowerCsc full = assemble(neq + 1, t);
  // Equations without any record (a level of a fixed effect that has no
  // value of a trait) are left out, as the program sets them to zero.
  std::vector<std::int32_t> keep(static_cast<std::size_t>(full.n), -1);
  std::int32_t kept = 0;
  for (std::int32_t j = 0; j < full.n; ++j) {
    const bool empty = full.colptr[j] == full.colptr[j + 1] || full.row[full.colptr[j]] != j || full.val[full.colptr[j]] == 0.0;
    if (!empty || j == full.n - 1) keep[static_cast<std::size_t>(j)] = kept++;
  }
  if (kept == full.n) return full;
  std::vector<Triplet> u;
  u.reserve(static_cast<std::size_t>(full.nnz()));
  for (std::int32_t j = 0; j < full.n; ++j)
    for (std::int64_t p = full.colptr[j]; p < full.colptr[j + 1]; ++p) {
      const std::int32_t r = keep[static_cast<std::size_t>(full.row[p])], c = keep[static_cast<std::size_t>(j)];
      if (r >= 0 && c >= 0) u.push_back({r, c, full.val[p]});
    }
  info.equations = kept - 1;
  return assemble(kept, u);
}

// AMD order of the coefficient matrix (all but the last row), the
// right-hand-side row kept last: perm[new] = old.
inline std::vector<std::int32_t> amd_with_rhs_last(const LowerCsc& a) {
  const std::int32_t n = a.n - 1;
  std::vector<std::int32_t> ap(static_cast<std::size_t>(n) + 1, 0), ai;
  ai.reserve(static_cast<std::size_t>(a.nnz()));
  for (std::int32_t j = 0; j < n; ++j) {
    for (std::int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p)
      if (a.row[p] < n) ai.push_back(a.row[p]);
    ap[j + 1] = static_cast<std::int32_t>(ai.size());
  }
  std::vector<std::int32_t> perm(static_cast<std::size_t>(n) + 1);
  double control[AMD_CONTROL], info[AMD_INFO];
  amd_defaults(control);
  const int status = amd_order(n, ap.data(), ai.data(), perm.data(), control, info);
  if (status < AMD_OK) throw std::runtime_error("amd_order failed");
  perm[n] = n;
  return perm;
}

// The matrix in a new order (perm[new] = old), lower triangle again.
inline LowerCsc permute(const LowerCsc& a, const std::vector<std::int32_t>& perm) {
  std::vector<std::int32_t> inv(perm.size());
  for (std::size_t k = 0; k < perm.size(); ++k) inv[static_cast<std::size_t>(perm[k])] = static_cast<std::int32_t>(k);
  std::vector<Triplet> t;
  t.reserve(static_cast<std::size_t>(a.nnz()));
  for (std::int32_t j = 0; j < a.n; ++j)
    for (std::int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p) {
      std::int32_t r = inv[static_cast<std::size_t>(a.row[p])], c = inv[static_cast<std::size_t>(j)];
      if (r < c) std::swap(r, c);
      t.push_back({r, c, a.val[p]});
    }
  return assemble(a.n, t);
}

// The structure of the Cholesky factor in the compressed-subscript form of
// the program (1-based): ixvec1 (n + 1), ixvec2 (n + 1), ixsub, built from
// an elimination over the column structures; a column whose structure is
// that of the previous column without its first row shares its subscripts.
struct FactorPattern {
  std::int32_t n = 0;
  std::vector<std::int64_t> ixvec1;  // [0] unused, 1..n+1
  std::vector<std::int32_t> ixvec2;  // [0] unused, 1..n+1
  std::vector<std::int32_t> ixsub;   // [0] unused
  std::int64_t maxlnz() const { return ixvec1[static_cast<std::size_t>(n) + 1] - 1; }
  double flops = 0;  // sum over columns of c_j^2 + ... (column counts c_j)
};

inline FactorPattern symbolic(const LowerCsc& b) {
  const std::int32_t n = b.n;
  FactorPattern f;
  f.n = n;
  f.ixvec1.assign(static_cast<std::size_t>(n) + 2, 0);
  f.ixvec2.assign(static_cast<std::size_t>(n) + 2, 0);
  f.ixsub.assign(1, 0);
  // struct(L_j) = rows of B_j below j, united with struct(L_c) \ {j} of the
  // children c of j; child lists by the first row of each column.
  std::vector<std::int32_t> head(static_cast<std::size_t>(n), -1), next(static_cast<std::size_t>(n), -1);
  std::vector<std::int32_t> mark(static_cast<std::size_t>(n), -1);
  std::vector<std::int64_t> start(static_cast<std::size_t>(n)), len(static_cast<std::size_t>(n));
  std::vector<std::int32_t> rows;
  std::int64_t pos = 1;
  std::int32_t prev_first = -1;
  std::int64_t prev_start = 0, prev_len = 0;
  for (std::int32_t j = 0; j < n; ++j) {
    rows.clear();
    mark[j] = j;
    for (std::int64_t p = b.colptr[j]; p < b.colptr[j + 1]; ++p) {
      const std::int32_t r = b.row[p];
      if (r > j && mark[r] != j) {
        mark[r] = j;
        rows.push_back(r);
      }
    }
    for (std::int32_t c = head[j]; c >= 0; c = next[c]) {
      for (std::int64_t q = start[c]; q < start[c] + len[c]; ++q) {
        const std::int32_t r = f.ixsub[static_cast<std::size_t>(q)] - 1;
        if (r > j && mark[r] != j) {
          mark[r] = j;
          rows.push_back(r);
        }
      }
    }
    std::sort(rows.begin(), rows.end());
    const auto m = static_cast<std::int64_t>(rows.size());
    f.flops += static_cast<double>(m) * static_cast<double>(m);
    f.ixvec1[static_cast<std::size_t>(j) + 1] = pos;
    pos += m;
    // shared subscripts: the previous column's list without its first row
    bool shared = prev_first == j && prev_len - 1 == m;
    for (std::int64_t q = 0; shared && q < m; ++q)
      shared = f.ixsub[static_cast<std::size_t>(prev_start + 1 + q)] - 1 == rows[static_cast<std::size_t>(q)];
    if (shared) {
      start[j] = prev_start + 1;
    } else {
      start[j] = static_cast<std::int64_t>(f.ixsub.size());
      for (std::int32_t r : rows) f.ixsub.push_back(r + 1);
    }
    len[j] = m;
    f.ixvec2[static_cast<std::size_t>(j) + 1] = static_cast<std::int32_t>(start[j]);
    prev_first = m > 0 ? rows[0] : -1;
    prev_start = start[j];
    prev_len = m;
    if (m > 0) {
      next[j] = head[rows[0]];
      head[rows[0]] = j;
    }
  }
  f.ixvec1[static_cast<std::size_t>(n) + 1] = pos;
  f.ixvec2[static_cast<std::size_t>(n) + 1] = static_cast<std::int32_t>(f.ixsub.size());
  return f;
}

}  // namespace bench
