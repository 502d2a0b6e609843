/*
 * Turns a half-stored covariance matrix into a factor and draws normal vectors from it.
 * qjvninitial is called once for a matrix and fills the factor and its mask of non-zero elements;
 * qjvnormal then takes both for each vector wanted. The rest prepares or checks relationship data:
 * get_inbreed fills the shared nnrminverse arrays from a file of an earlier step, and get_gindec
 * finds the GIN effect, reads its matrix and factorises it. Trouble is reported through the shared
 * errorlines buffer, and the run stops there.
 */
#include "modes/simulation/qjvnormal.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/pivot_limit.h"
#include "linalg/blas_lapack.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/qjroutines.h"
#include "relationships/ginverse.h"
#include "services/randnos.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/nnrminverse.h"
#include "state/pedigreelist.h"

namespace tarsil {

void qjvninitial(const base::Vec<double>& cov, base::Mat<double>& chol, double tol, base::Mat<bool>& llchol,
                 std::int32_t n, std::int32_t npiv, std::int32_t m, std::int32_t zeros_of) {
  // The factorisation overwrites its matrix, so it works on a copy; judge still needs the
  // untouched variances in cov.
  base::Vec<double> zig(std::max(n * (n + 1) / 2, 1), "zig");
  for (std::int32_t h = 1; h <= n * (n + 1) / 2; ++h) zig(h) = cov(h);
  // index(k) names the original row taken as pivot k. Elements keep their places in zig and are
  // reached through index, so both must be read together afterwards.
  base::Vec<std::int32_t> index(std::max(n, 1), "index");
  for (std::int32_t j = 1; j <= n; ++j) index(j) = j;
  auto elem = [&](std::int32_t a, std::int32_t b) -> double& { return zig(ihmssf(a, b, n)); };
  auto place = [&](std::int32_t k) -> std::int32_t& { return index(k); };
  // Each pivot is judged as a share of its row's variance (the share the
  // rows before it leave free), the same verdict in every unit.
  double largest = 0.0;
  for (std::int32_t j = 1; j <= n; ++j) largest = std::max(largest, cov(ihmii(j, n)));
  auto judge = [&](std::int32_t i, std::int32_t row, double best) -> std::optional<double> {
    // A row at zero: its column of the factor is 0, and so is its share of
    // every draw (the rows after it, largest first, are at zero too).
    if (zeros_of > 0 && exact_zero_pivot(best, zeros_of, row)) return 0.0;
    // The scale comes from the original diagonal, not from what earlier pivots have left of it in
    // zig.
    const double scale = simulation_row_scale(cov(ihmii(row, n)), largest);
    // Written as a negated >= so that a NaN pivot fails too; isfinite catches an infinite one.
    // With tol 0.001 and scale 4 the limit is 0.004: a pivot of 0.003 stops the run, 0.005 passes.
    if (!(best >= tol * scale) || !std::isfinite(best)) {
      MessageBuffer& errl = errorlines.errl;
      errl.set(1, base::list_line("***** The Cholesky factor of the covariance matrix to sample from has a negative or small pivot:"));
      errl.set(2, base::list_line("      No. of effects    =", n, npiv));
      errl.set(3, base::list_line("      Pivot no.         =", i, best));
      errl.set(4, base::list_line("      Share of its row's variance left free =", best / scale, "below", tol));
      write_errlines(1, 4, true);
    }
    return best;
  };
  pivoted_cholesky(elem, place, n, npiv, true, judge);
  auto at = [&](std::int32_t a, std::int32_t b) -> double& { return elem(index(a), index(b)); };
  // The copy below sets npiv rows, and in row i just the columns of pivots i to n. The rest must
  // be 0 for the products to be right.
  for (std::int32_t j = 1; j <= m; ++j)
    for (std::int32_t i = 1; i <= m; ++i) chol(i, j) = 0.0;
  // Undoes the pivoting for the columns. For variances 5 and 9 with covariance 6, row 2 is the
  // first pivot: chol(1,2) = 3, chol(1,1) = 2, chol(2,1) = 1 and chol(2,2) stays 0, which gives
  // back 4 + 1 = 5, 2 * 3 = 6 and 9.
  for (std::int32_t i = 1; i <= npiv; ++i)
    for (std::int32_t j = i; j <= n; ++j) chol(i, index(j)) = at(i, j);
  for (std::int32_t j = 1; j <= m; ++j)
    for (std::int32_t i = 1; i <= m; ++i) llchol(i, j) = chol(i, j) != 0.0;
}

void qjvnormal(const base::Mat<double>& chol, const base::Mat<bool>& llchol, base::Vec<double>& rrvec,
               std::int32_t n, std::int32_t ns, std::int32_t /*m*/) {
  // Up to 16 deviates stay on the stack, which spares an allocation in a routine called once for
  // each level. svec may point into svec_big, so that vector has to live as long as svec is used.
  double svec_small[16];
  base::Vec<double> svec_big;
  double* svec = svec_small;
  if (ns > 16) {
    svec_big.allocate(ns);
    svec = svec_big.data();
  }
  // The deviates are drawn before the mask is looked at, so a call takes ns of them whatever zeros
  // the factor has, and the random sequence does not depend on its pattern.
  for (std::int32_t j = 0; j < ns; ++j) svec[j] = static_cast<double>(snorm());
  for (std::int32_t i = 1; i <= n; ++i) {
    double s = 0.0;
    // Row j of the factor goes with deviate j. With rows (2, 3) and (1, 0) and deviates 1 and 2,
    // the vector is 2 + 2 = 4 and 3.
    for (std::int32_t j = 1; j <= ns; ++j)
      if (llchol(j, i)) s += chol(j, i) * svec[j - 1];
    rrvec(i) = s;
  }
}

namespace get_inbreed_impl {

// The caller's reason goes beside the file name in the third line. The throw leaves the function
// no way to return, as [[noreturn]] demands.
[[noreturn]] void fail(const std::string& why) {
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, base::list_line("Inbreeding coefficients not set/no success retrieving file"));
  errl.set(2, base::list_line("... delete any \"nrminvers*.bin\" files from previous runs ..."));
  errl.set(3, base::list_line("    (\"" + std::string(base::trim_right(filenames.inbrdfile)) + "\": " + why + ")"));
  write_errlines(1, 3, true);
  throw ProgrammedStop("get_inbreed");  // not reached
}

}  // namespace get_inbreed_impl

void get_inbreed() {
  using get_inbreed_impl::fail;
  const std::string fname(base::trim_right(filenames.inbrdfile));
  std::error_code ec;
  // The error_code form does not throw: a path that cannot be examined is also reported as
  // missing.
  if (!std::filesystem::exists(fname, ec)) fail("the file does not exist");
  auto& inb = nnrminverse.inbreed;
  // The run's own array sets the dimensions expected of the file; one not yet allocated counts as
  // 0 by 0.
  const std::int32_t rows = inb.allocated() ? static_cast<std::int32_t>(inb.rows()) : 0;
  const std::int32_t cols = inb.allocated() ? static_cast<std::int32_t>(inb.cols()) : 0;
  base::RecordReader in(fname);
  if (std::string why; !in.verify_checksum(why)) fail(why);
  const auto& counts_now = pedigreelist.nannew;
  const std::int32_t nrel = cols;
  std::int32_t n = 0, m = 0;
  base::Vec<std::int32_t> counts(std::max(nrel, 1), "nannew_file");
  // Two 4-byte integers and one count for each matrix: 16 bytes for 2 matrices. The length is
  // tested first because it shows whether counts has the right size for the read.
  if (in.try_next_record_length() != 8 + 4LL * nrel) fail("it was written for another number of relationship matrices");
  if (nrel > 0 ? !in.try_read(n, m, counts) : !in.try_read(n, m)) fail(in.problem());
  if (n != cols || m != rows) fail("its dimensions are not those of this run");
  // The order of the tests matters: counts_now is indexed after it is known to be allocated and to
  // reach k.
  for (std::int32_t k = 1; k <= nrel; ++k)
    if (!counts_now.allocated() || counts_now.ubound() < k || counts(k) != counts_now(k)) fail("its numbers of animals are not those of this run");
  std::string stored;
  if (in.try_next_record_length() != 30 || !in.try_read(base::text_field(stored, 30))) fail("no pedigree file name");
  if (base::trim_right(stored) != base::trim_right(filenames.pedfile))
    fail("it was written for the pedigree file \"" + std::string(base::trim_right(stored)) + "\"");
  // Starting the product with 8LL keeps it in 64 bits for large pedigrees. For 1000 animals and 2
  // matrices the record must have 16000 bytes.
  if (in.try_next_record_length() != 8LL * rows * cols || !in.try_read(inb)) fail("its coefficients cannot be read");
  // One file carries the coefficients of all the matrices, so each is marked as loaded and later
  // effects need not read it again.
  for (auto& f : nnrminverse.inbrset) f = true;
}

std::int32_t gin_effect() {
  std::int32_t count = 0, k = 0;
  // Only the first three characters are compared, so an option that starts with GIN and goes on
  // counts as well. k keeps the last match, which is the sole one once the count has been checked.
  for (std::int32_t i = 1; i <= numbers.krand; ++i)
    if (model.kovrnd(i).substr(0, 3) == "GIN") {
      ++count;
      k = i;
    }
  if (count == 0) return 0;
  MessageBuffer& errl = errorlines.errl;
  if (count > 1) {
    errl.set(1, base::list_line("No. of random effects with GIN option found =", count));
    errl.set(2, base::list_line("... > 1 not implemented for simulating data"));
    write_errlines(1, 2, true);
    throw ProgrammedStop("get_gindec");  // not reached
  }
  if (geninverse.gincore.allocated() && geninverse.gincore(k)) {
    errl.set(1, base::list_line("In-core storage for GIN matrix not implemented for simulation"));
    write_errlines(1, 1, true);
    throw ProgrammedStop("get_gindec");  // not reached
  }
  return k;
}

base::Mat<double> gin_cholesky(std::int32_t k) {
  const std::int32_t nn = levels.rn_nlev(k, 1);
  base::Mat<double> gg("GGSIM");
  reported_alloc("GGSIM", {nn, nn}, [&] { gg.allocate(1, nn, 1, nn); });
  // Pairs that the file does not list keep this 0.
  gg.fill(0.0);
  ginverse_internal::GinFile f(k);
  std::int32_t c = 0, r = 0;
  double v = 0.0;
  while (f.next(c, r, v)) {
    if (c < 1 || c > nn || r < 1 || r > nn) {
      MessageBuffer& errl = errorlines.errl;
      errl.set(1, base::list_line("Error reading file \"" + f.name() + "\", " + (f.binary() ? "record " : "line ") +
                                  std::to_string(f.entry_place()) + ":"));
      errl.set(2, base::list_line("... element (" + std::to_string(c) + "," + std::to_string(r) +
                                  ") lies outside the matrix of order " + std::to_string(nn)));
      write_errlines(1, 2, true);
      throw ProgrammedStop("get_gindec");  // not reached
    }
    gg(c, r) = v;
    gg(r, c) = v;
  }
  int n = nn, info = 0;
  // An empty matrix has no element (1,1) to point to, so the call is skipped and info stays 0. The
  // strict upper triangle is not touched and still holds the elements read.
  if (nn > 0) dpotrf_("L", &n, &gg(1, 1), &n, &info, 1);
  // A positive info is the order of the leading block that is not positive definite: 3 means that
  // rows 1 and 2 could be factorised and row 3 could not.
  if (info != 0) {
    // The file is named first: the matrix it gives must be positive
    // definite to draw effects from it.
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, base::list_line("Error reading file \"" + f.name() + "\": the matrix it gives (order " +
                                std::to_string(nn) + ") is not positive definite (rows 1 to " + std::to_string(info) +
                                "), so effects cannot be drawn from it"));
    errl.set(2, base::list_line("... give a positive definite matrix to simulate from"));
    write_errlines(1, 2, false);
    lapack_rank(info, 12, "GIN in SIMUL", 6, "DPOTRF", false);
  }
  return gg;
}

void get_gindec() {
  const std::int32_t k = gin_effect();
  if (k == 0) return;
  (void)gin_cholesky(k);
}

}  // namespace tarsil
