// Covariance structures of penalised-spline coefficients and their files.
#include "randreg/spline_covstruc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "services/errline_text.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/numbers.h"
#include "state/ssplines.h"

namespace tarsil {

namespace spline_covstruc {

namespace {

using errline_text::stop_with;
using errline_text::trimmed;
using errline_text::with_number;

// The eigenvalues (ascending) of the structure b (upper triangle by rows,
// order n) into w, with jobz "V" also its eigenvectors into a by columns;
// what names the call in an internal fault.
void structure_eigen(const char* jobz, const std::vector<double>& b, std::int32_t n, std::vector<double>& a,
                     std::vector<double>& w, const char* what) {
  // LAPACK overwrites its input, so the packed triangle is first spread into a full column-major
  // square. With jobz "V" that same square comes back holding the eigenvectors, e-th eigenvalue to
  // e-th column.
  a.assign(static_cast<std::size_t>(n) * n, 0.0);
  w.assign(static_cast<std::size_t>(n), 0.0);
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      const double v = b[static_cast<std::size_t>(ihmii(i, n) + (j - i) - 1)];
      a[static_cast<std::size_t>(j - 1) * n + (i - 1)] = v;
      a[static_cast<std::size_t>(i - 1) * n + (j - 1)] = v;
    }
  int nn = n, lwork = -1, info = 0;
  double wq = 0.0;
  // A call with lwork -1 computes no eigenvalues; it puts the best workspace size into wq for the
  // real call below. The two trailing ones are the lengths of the character arguments.
  dsyev_(jobz, "U", &nn, a.data(), &nn, w.data(), &wq, &lwork, &info, 1, 1);
  lwork = std::max(1, static_cast<int>(wq));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_(jobz, "U", &nn, a.data(), &nn, w.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) internal_fault(what);
}

}  // namespace

std::vector<double> structure_matrix(std::string_view opt, std::int32_t n) {
  std::vector<double> b(static_cast<std::size_t>(n > 0 ? n * (n + 1) / 2 : 0), 0.0);
  auto at = [&](std::int32_t i, std::int32_t j) -> double& {
    return b[static_cast<std::size_t>(ihmii(i, n) + (j - i) - 1)];
  };
  if (opt == "DD1") {
    // D1'D1 from the rows (-1, 1) of first differences: an inner coefficient is in two
    // differences, an end one in one. Order 3 gives the rows (1, -1, 0), (2, -1) and (1).
    for (std::int32_t i = 1; i <= n; ++i) at(i, i) = (i == 1 || i == n) ? 1.0 : 2.0;
    for (std::int32_t i = 1; i < n; ++i) at(i, i + 1) = -1.0;
  } else if (opt == "DD2") {
    // D2'D2 from the rows (1, -2, 1) of second differences.
    for (std::int32_t r = 1; r + 2 <= n; ++r) {
      // Each difference adds its outer product to a 3 x 3 block starting at r, and overlapping
      // blocks sum. For n = 4 the two blocks give the diagonal 1, 5, 5, 1 and the elements next to
      // it -2, -4, -2.
      const double d[3] = {1.0, -2.0, 1.0};
      for (std::int32_t a = 0; a < 3; ++a)
        for (std::int32_t c = a; c < 3; ++c) at(r + a, r + c) += d[a] * d[c];
    }
  } else if (opt == "CAN") {
    // Falls linearly with the distance between knots, to 1/n at the far corner: for n = 4 the
    // first row is 1, 0.75, 0.5, 0.25.
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = i; j <= n; ++j) at(i, j) = 1.0 - static_cast<double>(j - i) / static_cast<double>(n);
  }
  return b;
}

void covariance_rank(std::string_view opt, const std::vector<double>& b, std::int32_t n, std::int32_t& rank,
                     double& logdet) {
  rank = 0;
  logdet = 0.0;
  if (n < 1 || (opt != "DD1" && opt != "DD2" && opt != "CAN")) return;
  std::vector<double> a, w;
  structure_eigen("N", b, n, a, w, "spline structure eigenvalues");
  // The eigenvalues are ascending, so the last is the largest. The floor of 1 keeps the tolerance
  // from dropping below 1e-10 when they are small.
  const double tol = 1e-10 * std::max(std::abs(w.back()), 1.0);
  // The difference structures are precisions (the covariance is their
  // inverse on their range); the other is a covariance itself.
  const double sign = opt == "CAN" ? 1.0 : -1.0;
  // Null directions are left out of both results: a constant for DD1, a constant and a linear
  // trend for DD2. DD1 of order 3 has eigenvalues 0, 1 and 3, hence rank 2 and logdet -log 3.
  for (const double x : w)
    if (x > tol) {
      ++rank;
      logdet += sign * std::log(x);
    }
}

std::vector<double> range_projection(std::string_view opt, std::int32_t n) {
  std::vector<double> p(static_cast<std::size_t>(n > 0 ? n * n : 0), 0.0);
  for (std::int32_t i = 0; i < n; ++i) p[static_cast<std::size_t>(i) * n + i] = 1.0;
  if (n < 1 || (opt != "DD1" && opt != "DD2")) return p;
  const std::vector<double> b = structure_matrix(opt, n);
  std::vector<double> a, w;
  structure_eigen("V", b, n, a, w, "spline structure eigenvectors");
  const double tol = 1e-10 * std::max(std::abs(w.back()), 1.0);
  for (std::int32_t e = 0; e < n; ++e) {
    // The tolerance is the one of covariance_rank, so the directions removed here are those not
    // counted in the rank. The eigenvectors are orthonormal, so taking off u u' removes exactly
    // one direction; for DD1 of order 3 this leaves 2/3 on the diagonal and -1/3 elsewhere.
    if (w[static_cast<std::size_t>(e)] > tol) continue;
    const double* u = a.data() + static_cast<std::size_t>(e) * n;
    for (std::int32_t j = 0; j < n; ++j)
      for (std::int32_t i = 0; i < n; ++i) p[static_cast<std::size_t>(j) * n + i] -= u[i] * u[j];
  }
  return p;
}

}  // namespace spline_covstruc

std::string spline_file_name(std::int32_t k) {
  // The padding makes the code three characters even when it is shorter. Code DD1 and k = 3 give
  // "bsplcovarDD103.bin".
  const std::string code = (ssplines.bsplcov(k) + "   ").substr(0, 3);
  char num[8];
  std::snprintf(num, sizeof num, "%02d", k % 100);
  return "bsplcovar" + code + num + ".bin";
}

void bspline_covstruc(std::string_view opt, std::int32_t k, std::int32_t n) {
  using namespace spline_covstruc;
  const std::string code = trimmed(opt);
  const std::int32_t need = code == "DD1" ? 2 : code == "DD2" ? 3 : code == "CAN" ? 1 : 0;
  if (n < need) {
    errorlines.errl.put(1, "Need at least " + std::to_string(need) + " knots to fit " + code);
    errorlines.errl.put(2, with_number(" ... B-spline covariable", k) + with_number(" has random coefficients:", n));
    stop_with(2);
  }
  // File names hold k modulo 100, so covariable 101 would share its number with covariable 1.
  if (k < 1 || k > 99) {
    errorlines.errl.put(1, with_number("Too many B-spline covariables for the names of their structure files:", k));
    errorlines.errl.put(2, " ... at most 99 can be fitted as penalised splines");
    stop_with(2);
  }
  std::vector<double> bbvar = structure_matrix(code, n);  // zero for any other code
  if (!ssplines.bsplrank.allocated()) ssplines.bsplrank.assign(1, k, 0);
  else if (ssplines.bsplrank.ubound() < k) ssplines.bsplrank.resize(k);
  if (!ssplines.bspllogdet.allocated()) ssplines.bspllogdet.assign(1, k, 0.0);
  else if (ssplines.bspllogdet.ubound() < k) ssplines.bspllogdet.resize(k);
  // This must come before the inversion below, as the rank and log determinant of CAN are taken
  // from the covariance itself.
  covariance_rank(code, bbvar, n, ssplines.bsplrank(k), ssplines.bspllogdet(k));
  double detl = 0.0;
  if (code == "CAN") {
    base::Vec<double> a(static_cast<base::index_t>(bbvar.size()), "bbvar");
    for (std::size_t i = 0; i < bbvar.size(); ++i) a(static_cast<base::index_t>(i + 1)) = bbvar[i];
    std::int32_t rank = 0;
    dqjxhf(a, detl, numbers.zero, rank, n, false);
    for (std::size_t i = 0; i < bbvar.size(); ++i) bbvar[i] = a(static_cast<base::index_t>(i + 1));
  }
  base::RecordWriter out = base::RecordWriter::handover(spline_file_name(k));
  out.write(detl);
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      const double v = bbvar[static_cast<std::size_t>(ihmii(i, n) + (j - i) - 1)];
      // Zeros are left out, including the rounding residue that inverting CAN leaves in place of
      // exact zeros. DD1 of order 4 thus writes 7 of its 10 elements.
      if (std::abs(v) > 1e-12) out.write(i, j, v);
    }
  out.commit();
}

}  // namespace tarsil
