// Iterative summation of part covariance matrices: the kernels of the run
// (the repair of a matrix that is not positive definite, the generalised
// inverse, and the iterates that pool the part matrices into one).
#include "modes/itsum/itsumcov.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/numbers.h"

namespace tarsil {

void tweak_matrix(base::Mat<double>& rr, double eigmin, std::int32_t n, std::int32_t ndim, std::int32_t& nneg,
                  bool corr) {
  const double t = 100.0 * numbers.zero;
  base::Vec<double> ww(static_cast<base::index_t>(n) * (n + 1) / 2, "ww"), eig(n, "eig");
  base::Mat<double> vv(n, n, "vv");
  std::int64_t ij = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) ww(++ij) = rr(j, i);
  double es = 0;
  eigem(ww, eig, numbers.zero, t, es, n, vv, n, nneg);
  if (options.details) {
    std::vector<base::FmtArg> items{base::FmtArg("Tweak: eigs ")};
    for (std::int32_t i = 1; i <= n; ++i) items.emplace_back(eig(i));
    std::cout << base::list_directed(items);
  }
  (void)ndim;
  if (nneg <= 0) return;
  const double xx = eigmin - eig(n);
  for (std::int32_t i = 1; i <= n; ++i) rr(i, i) += xx;
  if (!corr) return;
  std::vector<double> d(static_cast<std::size_t>(n) + 1);
  for (std::int32_t i = 1; i <= n; ++i) d[static_cast<std::size_t>(i)] = rr(i, i);
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      const double x = rr(j, i) / std::sqrt(d[static_cast<std::size_t>(i)] * d[static_cast<std::size_t>(j)]);
      rr(j, i) = x;
      rr(i, j) = x;
    }
}

void itsum_gen_inv(base::Mat<double>& vv, std::int32_t n) {
  if (n < 1) return;
  base::Vec<double> a(static_cast<base::index_t>(n) * (n + 1) / 2, "A");
  std::int64_t ij = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) a(++ij) = vv(j, i);
  double logdet = 0;
  std::int32_t rank = 0;
  dqjxhf(a, logdet, 1e-10, rank, n, false);
  ij = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      ++ij;
      vv(j, i) = a(ij);
      vv(i, j) = a(ij);
    }
}

namespace itsumcov_internal {

// The generalised inverse of the principal block of the symmetric matrix
// src (order N) on the positions pos (ascending), as a dense block
// indexed like pos. The same result as the inverse of src with every other
// row and column cleared: zero rows are never pivoted, and pivots are
// chosen among the block's rows in their order in src.
base::Mat<double> block_gen_inv(const base::Mat<double>& src, const std::vector<std::int32_t>& pos) {
  const auto m = static_cast<std::int32_t>(pos.size());
  base::Mat<double> b(std::max(m, 1), std::max(m, 1), "block");
  for (std::int32_t i = 1; i <= m; ++i)
    for (std::int32_t j = 1; j <= m; ++j)
      b(i, j) = src(pos[static_cast<std::size_t>(i - 1)], pos[static_cast<std::size_t>(j - 1)]);
  itsum_gen_inv(b, m);
  return b;
}

void progress_line(std::int32_t iter, double dd) {
  std::cout << base::format_of("(1x,a,i6,a,g16.6)")("Iterate no.", iter, "  SS deviations=", dd);
}

}  // namespace itsumcov_internal

bool iter_sumpart(std::int32_t nqnew, std::int32_t nq, const std::vector<PartMatrix>& parts, std::int32_t maxit,
                  const base::Vec<std::int32_t>& jqnew, double conv, base::Mat<double>& vk1,
                  const base::Mat<bool>& mm0, std::int32_t& iterations, RepairNote* repair) {
  using namespace itsumcov_internal;
  const std::int32_t n = nqnew;
  (void)nq;
  double wsum = 0;
  for (const PartMatrix& p : parts) wsum += p.weight;
  if (!(wsum > 0.0)) {
    std::string sum = base::list_line(wsum);
    sum.pop_back();
    errorlines.errl.put(1, "ITSUM: the weights of the subset analyses sum to" + sum);
    errorlines.errl.put(2, "       the weighted mean of the part matrices is not defined - check the weights in \"" +
                               std::string(base::trim_right(filenames.subsetfile)) + "\"");
    write_errlines(1, 2, true);
  }
  base::Mat<double> v(n, n, "V"), vkinv(n, n, "VKINV"), vknew(n, n, "VKNEW");
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = 1; j <= n; ++j) v(i, j) = vk1(i, j);
  // Positions of each record in the pooled matrix (ascending) with the
  // record's element of every pair of them.
  struct Placed {
    std::vector<std::int32_t> pos, rest;
    base::Mat<double> sig;
    double w = 0;
  };
  std::vector<Placed> placed;
  placed.reserve(parts.size());
  for (const PartMatrix& p : parts) {
    Placed pl;
    pl.w = p.weight;
    std::vector<std::int32_t> at(static_cast<std::size_t>(p.nk) + 1, 0);
    for (std::int32_t i = 1; i <= p.nk; ++i) {
      at[static_cast<std::size_t>(i)] = jqnew(p.traits[static_cast<std::size_t>(i)]);
      if (at[static_cast<std::size_t>(i)] >= 1) pl.pos.push_back(at[static_cast<std::size_t>(i)]);
    }
    std::sort(pl.pos.begin(), pl.pos.end());
    std::vector<std::int32_t> index(static_cast<std::size_t>(n) + 1, 0);
    for (std::size_t s = 0; s < pl.pos.size(); ++s) index[static_cast<std::size_t>(pl.pos[s])] = static_cast<std::int32_t>(s + 1);
    for (std::int32_t q = 1; q <= n; ++q)
      if (index[static_cast<std::size_t>(q)] == 0) pl.rest.push_back(q);
    const auto m = static_cast<std::int32_t>(pl.pos.size());
    pl.sig.allocate(std::max(m, 1), std::max(m, 1));
    pl.sig.fill(0.0);
    std::int64_t ij = 0;
    for (std::int32_t i = 1; i <= p.nk; ++i)
      for (std::int32_t j = i; j <= p.nk; ++j) {
        const double x = p.tri[static_cast<std::size_t>(++ij)];
        const std::int32_t a = at[static_cast<std::size_t>(i)], b = at[static_cast<std::size_t>(j)];
        if (a < 1 || b < 1) continue;
        const std::int32_t ia = index[static_cast<std::size_t>(a)], ib = index[static_cast<std::size_t>(b)];
        pl.sig(ia, ib) = x;
        pl.sig(ib, ia) = x;
      }
    placed.push_back(std::move(pl));
  }

  const double m_elems = static_cast<double>(n) * (n + 1) / 2;
  std::int32_t iter = 1;
  double dd = 0;
  bool converged = false;
  for (; iter <= maxit; ++iter) {
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = 1; j <= n; ++j) vkinv(i, j) = v(i, j);
    itsum_gen_inv(vkinv, n);
    vknew.fill(0.0);
    for (const Placed& pl : placed) {
      const auto m = static_cast<std::int32_t>(pl.pos.size());
      // First term: P S P' with P = V ginv(D), D the record's block of V:
      // V(:, s) G S G V(s, :), G the generalised inverse of V(s, s).
      if (m > 0) {
        const base::Mat<double> g = block_gen_inv(v, pl.pos);
        base::Mat<double> gs(m, m, "GS"), mid(m, m, "GSG"), vm(n, m, "VM");
        for (std::int32_t i = 1; i <= m; ++i)
          for (std::int32_t j = 1; j <= m; ++j) {
            double s = 0;
            for (std::int32_t l = 1; l <= m; ++l) s += g(i, l) * pl.sig(l, j);
            gs(i, j) = s;
          }
        for (std::int32_t i = 1; i <= m; ++i)
          for (std::int32_t j = 1; j <= m; ++j) {
            double s = 0;
            for (std::int32_t l = 1; l <= m; ++l) s += gs(i, l) * g(j, l);
            mid(i, j) = s;
          }
        for (std::int32_t r = 1; r <= n; ++r)
          for (std::int32_t j = 1; j <= m; ++j) {
            double s = 0;
            for (std::int32_t l = 1; l <= m; ++l) s += v(r, pl.pos[static_cast<std::size_t>(l - 1)]) * mid(l, j);
            vm(r, j) = s;
          }
        for (std::int32_t c = 1; c <= n; ++c)
          for (std::int32_t r = 1; r <= n; ++r) {
            double s = 0;
            for (std::int32_t l = 1; l <= m; ++l) s += vm(r, l) * v(c, pl.pos[static_cast<std::size_t>(l - 1)]);
            vknew(r, c) += pl.w * s;
          }
      }
      // Second term: the generalised inverse of ginv(V) restricted to the
      // positions the record does not hold.
      if (!pl.rest.empty()) {
        const base::Mat<double> h = block_gen_inv(vkinv, pl.rest);
        const auto mr = static_cast<std::int32_t>(pl.rest.size());
        for (std::int32_t i = 1; i <= mr; ++i)
          for (std::int32_t j = 1; j <= mr; ++j)
            vknew(pl.rest[static_cast<std::size_t>(i - 1)], pl.rest[static_cast<std::size_t>(j - 1)]) += pl.w * h(i, j);
      }
    }
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = 1; j <= n; ++j) {
        vknew(i, j) /= wsum;
        if (mm0(i, j)) vknew(i, j) = 0.0;
      }
    std::int32_t neg = 0;
    const double before = vknew(1, 1);
    tweak_matrix(vknew, 1e-4, n, n, neg, false);
    if (repair) {
      // The repair adds one amount to every variance, so that the smallest
      // eigenvalue becomes 1e-4.
      repair->last = neg > 0;
      if (neg > 0) {
        repair->shift = vknew(1, 1) - before;
        repair->smallest = 1e-4 - repair->shift;
        repair->at = iter;
        ++repair->iterates;
      }
    }
    dd = 0;
    for (std::int32_t p = 1; p <= n; ++p)
      for (std::int32_t q = p; q <= n; ++q) dd += (v(p, q) - vknew(p, q)) * (v(p, q) - vknew(p, q));
    if (options.verbose && iter % 50 == 0) progress_line(iter, dd);
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = 1; j <= n; ++j) v(i, j) = vknew(i, j);
    if (dd / m_elems < conv) {
      converged = true;
      break;
    }
  }
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = 1; j <= n; ++j) vk1(i, j) = v(i, j);
  if (options.verbose) std::cout << " Iterations complete\n";
  progress_line(iter, dd);
  iterations = iter;
  return converged;
}

}  // namespace tarsil
