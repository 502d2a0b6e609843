// The alternative relationship inverse: the columns of the Cholesky factor
// of A generated animal by animal give the inbreeding coefficients, and the
// inverse is assembled by Henderson's rules in the same pass.
#include <cmath>
#include <iostream>
#include <vector>

#include "base/stops.h"
#include "base/text.h"
#include "linalg/linkedlist.h"
#include "relationships/nrm_dispatch.h"
#include "relationships/nrminverse_internal.h"
#include "state/filenames.h"
#include "state/linked_list.h"
#include "state/nnrminverse.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace tarsil {

namespace {

std::string pedigree_named() {
  const std::string name(base::trim_right(filenames.pedfile));
  return name.empty() ? std::string("The pedigree") : "Pedigree file \"" + name + "\"";
}

}  // namespace

// Works through the Cholesky factor L of A one column per animal and keeps just the current
// column, so memory grows with n but time with its square. Parents are numbered below their
// offspring, so u of both is complete at animal i's turn and its inverse terms can go into the row
// list in the same pass. The list and detl are added to and not cleared here: they have to start
// empty and at 0.
void animal_nrm_alt(std::int32_t k, std::int32_t irand, std::int32_t n) {
  using nrm_inverse_internal::free_line;
  using nrm_inverse_internal::parent;
  if (options.verbose) std::cout << free_line("Using alternative NRM/Inbreeding calculations (Quaas)") << "\n";
  nrm_inverse_internal::check_pedigree(k, n, false, "animal_nrm_alt");
  nrm_inverse_internal::check_inbreed(k, n, "animal_nrm_alt");
  nrm_inverse_internal::check_nrmdiag(n, "animal_nrm_alt");
  const PedigreelistBlock& pl = pedigreelist;
  const base::Vec<bool>& asfixed = randasfix.asfixed;
  const bool have_fixed = asfixed.allocated() && asfixed.lbound() <= 0 && asfixed.ubound() >= n;
  // u(j) gathers the squares of row j of L over the columns done so far and reaches A(j, j), 1
  // plus the inbreeding, at j's own turn; v is the current column, reused from animal to animal.
  std::vector<double> u(static_cast<std::size_t>(n) + 1, 0.0), v(static_cast<std::size_t>(n) + 1, 0.0);
  for (std::int32_t i = 1; i <= n; ++i) {
    if (have_fixed && asfixed(i)) {
      // No own term; a negative factor (groups with a covariance matrix of
      // their own) is marked by the stored diagonal alone, as a zero one.
      // The level's u stays 0: as a parent it counts as unknown.
      if (randasfix.psfixfact <= 0.0) {
        nnrminverse.nrmdiag(i) = -1.0;
        continue;
      }
      throw ProgrammedStop("Run option \"--quaas\" with parameter file \"" +
                           std::string(base::trim_right(filenames.parfile)) +
                           "\": its PSEUDOFIX block treats animal " + std::to_string(pl.idwec(i, k)) +
                           " as fixed with a factor above 0, which this set-up of the inverse does not take\n"
                           " ... run without \"--quaas\" (the default set-up takes it), or give the block a factor "
                           "of 0 or below");
    }
    const std::int32_t s = parent(pl.jdwec(i, k)), d = parent(pl.kdwec(i, k));
    double x = 0.0;
    if (s > 0) x += u[static_cast<std::size_t>(s)];
    if (d > 0) x += u[static_cast<std::size_t>(d)];
    double alpha = 1.0;
    // x sums the diagonals of A of the known parents. Two non-inbred parents give x = 2, delta =
    // 0.5 and alpha = 2; one gives delta = 0.75; with none the variance stays 1.
    if (x > 0.0) {
      const double delta = 1.0 - 0.25 * x;
      // Negated so that a NaN stops the run too, ahead of the square root and the logarithm.
      if (!(delta > 0.0))
        throw ProgrammedStop(pedigree_named() + ": animal " +
                             std::to_string(pl.idwec(i, k)) + " has a Mendelian-sampling variance of " +
                             std::to_string(delta) + ", not above 0: its parents' relationships to themselves add "
                             "up to 4 or more\n ... check the pedigree of its parents (no animal may be its own "
                             "ancestor), or run without \"--quaas\"");
      u[static_cast<std::size_t>(i)] += delta;
      alpha = 1.0 / delta;
      v[static_cast<std::size_t>(i)] = std::sqrt(delta);
      nnrminverse.detl += std::log(std::sqrt(delta));
    } else {
      v[static_cast<std::size_t>(i)] = 1.0;
      u[static_cast<std::size_t>(i)] += 1.0;
    }
    nnrminverse.nrmdiag(i) = alpha;
    // Column i below its diagonal: each element is half the sum of the parents' elements. A parent
    // numbered before i has 0 in this column while v still holds its value from an earlier one,
    // hence the tests against i.
    for (std::int32_t j = i + 1; j <= n; ++j) {
      const std::int32_t sj = parent(pl.jdwec(j, k)), dj = parent(pl.kdwec(j, k));
      double y = 0.0;
      if (sj >= i) y += v[static_cast<std::size_t>(sj)];
      if (dj >= i) y += v[static_cast<std::size_t>(dj)];
      if (y != 0.0) {
        y *= 0.5;
        u[static_cast<std::size_t>(j)] += y * y;
      }
      // Stored even when 0, to replace what the previous column left: later offspring of j read
      // it.
      v[static_cast<std::size_t>(j)] = y;
    }
    const std::int32_t p1 = std::min(s, d), p2 = std::max(s, d);
    // The steps below would add alpha/4 three times to the diagonal of a shared parent, where
    // selfing needs alpha.
    if (p1 == p2 && p1 > 0) {
      throw ProgrammedStop(pedigree_named() + ": animal " +
                           std::to_string(pl.idwec(i, k)) + " has one parent as sire and dam (" +
                           std::to_string(pl.idwec(p1, k)) +
                           "), which the set-up of the inverse by \"--quaas\" does not take\n"
                           " ... run without \"--quaas\" (give \"--self\" for selfing), or give the animal's "
                           "parents apart");
    }
    // cols and vals grow over the three calls, ascending as p1 < p2 < i: row p1 gets its diagonal,
    // row p2 the pair of parents and its diagonal, row i the parents and itself. With alpha = 2
    // the values are 0.5 among parents, -1 and 2. With one parent unknown p1 is 0 and its step
    // drops out.
    std::int32_t cols[3];
    double vals[3];
    std::int32_t m = 0;
    if (p1 > 0) {
      cols[m] = p1;
      vals[m++] = alpha / 4;
      lnkzhz(p1, m, std::span<const std::int32_t>(cols, m), std::span<const double>(vals, m), true);
    }
    if (p2 > 0) {
      cols[m] = p2;
      vals[m++] = alpha / 4;
      lnkzhz(p2, m, std::span<const std::int32_t>(cols, m), std::span<const double>(vals, m), true);
    }
    for (std::int32_t q = 0; q < m; ++q) vals[q] = -alpha / 2;
    cols[m] = i;
    vals[m++] = alpha;
    lnkzhz(i, m, std::span<const std::int32_t>(cols, m), std::span<const double>(vals, m), true);
    if (options.verbose && i % 1000 == 0)
      std::cout << free_line("Relationship inverse by Quaas's rules: at animal", i) << "\n";
  }
  // u of 1.25 gives a coefficient of 0.25; a fixed level never got its own term in u, so it is set
  // to 0 directly.
  for (std::int32_t i = 1; i <= n; ++i)
    nnrminverse.inbreed(i, k) = have_fixed && asfixed(i) ? 0.0 : u[static_cast<std::size_t>(i)] - 1.0;
  nnrminverse.inbrset(k) = true;
  inbr_summry(k, irand, n, false);
  // The loop summed log sqrt(delta), half of each animal's share of the log determinant.
  nnrminverse.detl *= 2.0;
  nnrminverse.nnrm = linked_list.nrczhz;
}

}  // namespace tarsil
