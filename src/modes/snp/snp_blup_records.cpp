// The equations of the records of a SNP-BLUP run (modes/snp/snp_blup_internal.h).
//
// With the records whitened by the residual (R = I), the model is
// y = X b + Z g + e, var(g) = D (diagonal), X the design of the other
// effects (fixed, and random with covariance inverse G^-1 in their block).
// Absorbing the markers leaves X'V^-1X + G^-1 for b, V = Z D Z' + I of the
// order of the records, and gives back
//   g   = D Z'V^-1 (y - X b),
//   C22 = D - D Z'P Z D,   P = V^-1 - V^-1 X C11 X'V^-1,
//   C11 = (X'V^-1X + G^-1)^-1,
// C22 the markers' block of the inverse of the coefficient matrix, C11 the
// other equations' block: the very solutions and inverse of the equations
// of the markers. With V = L L', S = L^-1 Z D^1/2 and T = L^-1 X (the
// columns of the records solved against L at once), Z'V^-1Z = D^-1/2 S'S
// D^-1/2 and C22 = D^1/2 (I - S'S + M'C11 M) D^1/2, M = T'S.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/stops.h"
#include "input/parfile/marker_memory.h"
#include "linalg/blas_lapack.h"
#include "linalg/dense_blocks.h"
#include "linalg/nodes_sweep.h"
#include "linalg/tile_triangle.h"
#include "modes/snp/snp_blup_internal.h"
#include "services/threads.h"
#include "state/densemme.h"
#include "state/solutions.h"

namespace tarsil::snpblup {

struct RecordEquations::Work {
  const Markers& m;
  std::int64_t n, p, nm, ld;
  double* u;
  std::vector<double> root;   // of each marker's variance
  std::vector<double> v;      // V in tiles, then its factor L
  std::vector<double> mm, q;  // M (p x nm), C11 M
  std::vector<double> block;  // the rows of C22 in hand, column by column
  std::int64_t block_first = 0, block_rows = 0;
  Work(const Markers& markers, std::int64_t records, std::vector<double>& columns)
      : m(markers),
        n(records),
        p(markers.first_last - 1),
        nm(markers.neq - markers.first_last + 1),
        ld(1 + markers.neq),
        u(columns.data()) {}
  // Row k of the markers (0-based) of the records' columns: element r at
  // marker(k)[r * ld].
  double* marker(std::int64_t k) const { return u + 1 + p + k; }
};

RecordEquations::RecordEquations(const Markers& m, std::int64_t nrec, std::vector<double>& u)
    : w_(new Work(m, nrec, u)) {
  if (static_cast<std::int64_t>(u.size()) < (1 + m.neq) * nrec || m.first_last < 1)
    internal_fault("the equations of the records: the columns of the records do not fit");
}

RecordEquations::~RecordEquations() { delete w_; }

bool RecordEquations::solve(int& info) {
  Work& w = *w_;
  const std::int64_t n = w.n, p = w.p, nm = w.nm, ld = w.ld;
  info = 0;
  w.root.resize(static_cast<std::size_t>(nm));
  for (std::int64_t k = 0; k < nm; ++k) w.root[static_cast<std::size_t>(k)] = std::sqrt(w.m.variance[static_cast<std::size_t>(k)]);
  // The markers of each record times the roots of their variances: Z D^1/2.
  for (std::int64_t r = 0; r < n; ++r)
    for (std::int64_t k = 0; k < nm; ++k) w.marker(k)[r * ld] *= w.root[static_cast<std::size_t>(k)];
  // V = I + (Z D^1/2)(Z D^1/2)', its factor, and every row of the columns
  // (the records, the other effects, the markers) solved against it.
  w.v.assign(static_cast<std::size_t>(tile_triangle::size(n)), 0.0);
  for (std::int64_t r = 0; r < n; ++r) w.v[static_cast<std::size_t>(tile_triangle::position(r, r, n))] = 1.0;
  tile_triangle::rank_update(n, w.v.data(), static_cast<int>(nm), w.marker(0), ld, true);
  if (tile_triangle::factor(n, w.v.data()) != 0)
    throw ProgrammedStop("The covariance matrix of the records of the marker effects has no factor: its values are "
                         "not numbers");
  tile_triangle::right_solve(n, w.v.data(), ld, w.u, ld);
  w.v = std::vector<double>();  // its factor is done with
  // The records and the residuals: y, then y - T b.
  std::vector<double> y(static_cast<std::size_t>(n));
  for (std::int64_t r = 0; r < n; ++r) y[static_cast<std::size_t>(r)] = w.u[r * ld];
  const int in = static_cast<int>(n), ip = static_cast<int>(p), inm = static_cast<int>(nm), ild = static_cast<int>(ld);
  const int one_step = 1;
  const double one = 1.0, zero = 0.0, minus_one = -1.0;
  std::vector<double> b(static_cast<std::size_t>(std::max<std::int64_t>(p, 1)), 0.0);
  double* c11 = densemme.zhzfull.data();
  if (p > 0) {
    // T'T + G^-1 (the inverse blocks already in place) and T'y, solved;
    // then its inverse C11 in place of the factor.
    dsyrk_("L", "N", &ip, &in, &one, w.u + 1, &ild, &one, c11, &ip, 1, 1);
    dgemv_("N", &ip, &in, &one, w.u + 1, &ild, y.data(), &one_step, &zero, b.data(), &one_step, 1);
    info = dense_blocks::potrf_lower(ip, c11, ip, true);
    if (info != 0) return false;
    int status = 0;
    dpotrs_("L", &ip, &one_step, c11, &ip, b.data(), &ip, &status, 1);
    if (nodes_sweep::dense_inverse_of_factor(ip, c11, ip) != 0)
      internal_fault("the equations of the records: the factor of the other effects has no inverse");
    dgemv_("T", &ip, &in, &minus_one, w.u + 1, &ild, b.data(), &one_step, &one, y.data(), &one_step, 1);
  }
  // The markers' solutions D^1/2 S'(y - T b), and M = T'S with C11 M.
  std::vector<double> g(static_cast<std::size_t>(nm), 0.0);
  dgemv_("N", &inm, &in, &one, w.marker(0), &ild, y.data(), &one_step, &zero, g.data(), &one_step, 1);
  if (p > 0) {
    w.mm.assign(static_cast<std::size_t>(p * nm), 0.0);
    w.q.assign(w.mm.size(), 0.0);
    dgemm_("N", "T", &ip, &inm, &in, &one, w.u + 1, &ild, w.marker(0), &ild, &zero, w.mm.data(), &ip, 1, 1);
    dsymm_("L", "L", &ip, &inm, &one, c11, &ip, w.mm.data(), &ip, &zero, w.q.data(), &ip, 1, 1);
  }
  // The diagonal of C22: d_k (1 - |s_k|^2 + m_k'C11 m_k).
  std::vector<double> ss(static_cast<std::size_t>(nm), 0.0);
  for (std::int64_t r = 0; r < n; ++r) {
    const double* a = w.u + r * ld + 1 + p;
    for (std::int64_t k = 0; k < nm; ++k) ss[static_cast<std::size_t>(k)] += a[k] * a[k];
  }
  base::Vec<double>& s = solutions.solns;
  base::Vec<double>& err = solutions.solerrs;
  s(0) = 0.0;
  for (std::int64_t i = 1; i <= p; ++i) {
    s(i) = b[static_cast<std::size_t>(i - 1)];
    err(i) = densemme.zhzfull(i, i);
  }
  for (std::int64_t k = 0; k < nm; ++k) {
    double mq = 0.0;
    for (std::int64_t i = 0; i < p; ++i) mq += w.mm[static_cast<std::size_t>(k * p + i)] * w.q[static_cast<std::size_t>(k * p + i)];
    const double root = w.root[static_cast<std::size_t>(k)];
    s(p + 1 + k) = root * g[static_cast<std::size_t>(k)];
    err(p + 1 + k) = root * root * (1.0 - ss[static_cast<std::size_t>(k)] + mq);
  }
  return true;
}

const double* RecordEquations::row(std::int32_t k1) {
  Work& w = *w_;
  const std::int64_t k = k1 - 1, n = w.n, p = w.p, nm = w.nm;
  if (k < 0 || k >= nm) internal_fault("the equations of the records: no marker " + std::to_string(k1));
  if (w.block_rows == 0 || k < w.block_first || k >= w.block_first + w.block_rows) {
    // The rows k .. k + 255 at once: for each, its elements from k to the
    // last marker, -S'S + M'C11 M, then as C22.
    const std::int64_t k0 = k, rows = std::min<std::int64_t>(marker_covariance_rows, nm - k0), len = nm - k0;
    w.block.assign(static_cast<std::size_t>(len * rows), 0.0);
    const int in = static_cast<int>(n), ip = static_cast<int>(p), ild = static_cast<int>(w.ld), ilen = static_cast<int>(len),
              irows = static_cast<int>(rows);
    const double one = 1.0, minus_one = -1.0, zero = 0.0;
    // Pieces of a fixed number of elements, by the program's threads: the
    // same sums at any number of them.
    constexpr std::int64_t piece = 1024;
    const std::int64_t pieces = (len + piece - 1) / piece;
    auto part = [&](std::int64_t c) {
      const std::int64_t from = c * piece;
      const int count = static_cast<int>(std::min(piece, len - from));
      double* out = w.block.data() + from;
      dgemm_("N", "T", &count, &irows, &in, &minus_one, w.marker(k0 + from), &ild, w.marker(k0), &ild, &zero, out, &ilen,
             1, 1);
      if (p > 0)
        dgemm_("T", "N", &count, &irows, &ip, &one, w.mm.data() + (k0 + from) * p, &ip, w.q.data() + k0 * p, &ip, &one,
               out, &ilen, 1, 1);
    };
    const int team = team_for_work(static_cast<double>(len) * rows * static_cast<double>(n + p), 1e8);
    if (team < 2 || pieces < 2) {
      for (std::int64_t c = 0; c < pieces; ++c) part(c);
    } else {
      const BlasOneThread blas;
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
      for (std::int64_t c = 0; c < pieces; ++c) part(c);
    }
    for (std::int64_t j = 0; j < rows; ++j) {
      double* col = w.block.data() + j * len;
      const double rj = w.root[static_cast<std::size_t>(k0 + j)];
      for (std::int64_t i = j; i < len; ++i) col[i] = rj * w.root[static_cast<std::size_t>(k0 + i)] * ((i == j ? 1.0 : 0.0) + col[i]);
    }
    w.block_first = k0;
    w.block_rows = rows;
  }
  const std::int64_t j = k - w.block_first, len = nm - w.block_first;
  return w.block.data() + j * len + j;
}

}  // namespace tarsil::snpblup
