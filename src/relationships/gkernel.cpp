// The inverse of a Gaussian kernel of the distances between the levels of
// a random effect, K(i, j) = exp(-d^2(i, j) / b^2), in place of the squared
// distances in the dense in-memory store of user-supplied inverses.

#include <cmath>
#include <cstdint>
#include <string>

#include "base/array.h"
#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "base/whole_files.h"
#include "linalg/blas_lapack.h"
#include "linalg/dense_address.h"
#include "relationships/ginverse.h"
#include "relationships/nrm_dispatch.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/model.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"

namespace tarsil {

namespace make_gkernel_internal {

// Warnings about pairs of levels without a difference are written for the
// first few pairs only; the count follows.
constexpr std::int64_t identical_lines = 10;

// Drops the one line end that base::list_line may leave, so the text can be set as a line of the
// message buffer; an empty result is passed through unchanged.
template <class... A>
std::string free_line(const A&... a) {
  std::string s = base::list_line(a...);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The counterpart of free_line for a fixed layout: the same removal of one closing line end.
template <class... A>
std::string fmt(const char* layout, const A&... a) {
  std::string s = base::format_of(layout)(a...);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The record of a failed bandwidth for the quadratic approximation.
void write_quapp(double x) {
  // Opened to append, so records already in the file stay in front of this one.
  base::TextOutFile f(filenames.quapproxfile, base::TextOutFile::Mode::append);
  std::string name = geninverse.krndgk >= 1 ? model.krandom(geninverse.krndgk) : std::string();
  // The name takes exactly 20 characters, padded or cut; without a kernel effect (krndgk below 1)
  // it is all blanks.
  name.resize(20, ' ');
  f << base::list_line(x, -1e10, " ", name);
  f.commit();
}

// The last lines of a run whose kernel matrix of the n levels of random
// effect k does not fit in memory beside the distances.
std::string too_many_levels(std::int32_t k, std::int32_t n) {
  const std::string effect(base::trim_right(model.krandom(k)));
  return "The Gaussian kernel matrix (KERNEL) of the " + std::to_string(n) + " levels of random effect \"" + effect +
         "\" does not fit in memory\n ... the levels are the rows of \"" + ginverse_internal::gin_name(k, ".gin") +
         "\" and the codes of the data: n (n + 1) / 2 = " +
         std::to_string(std::int64_t{n} * (n + 1) / 2) +
         " elements\n ... free memory on this machine, or run the analysis on one with more memory";
}

}  // namespace make_gkernel_internal

// Column ig of ggincore is both input and output: it comes in with squared distances and leaves
// with the inverse kernel matrix in the same packed order. In between, the kernel is built,
// factored and inverted in a work array of its own, so the distances stay intact until the final
// copy.
void make_gkernel(std::int32_t, std::int32_t k, std::int32_t n, std::int32_t ig) {
  using namespace make_gkernel_internal;
  // Widened to 64 bits before multiplying, as the product can overflow 32 bits. The limit below
  // admits n = 65535 (2147450880 elements) and refuses n = 65536 (2147516416).
  const std::int64_t nn = std::int64_t{n} * (n + 1) / 2;
  if (n < 1 || nn > std::int64_t{2147483647}) {
    errorlines.errl.put(1, "The kernel matrix of random effect \"" + std::string(base::trim_right(model.krandom(k))) +
                               "\" has " + std::to_string(n) + " levels: too many for its storage");
    write_errlines(1, 1, true);
  }
  // The kernel takes a second matrix of the order of the distances: it is
  // checked against the memory before it is taken, and one that does not
  // fit says so in words.
  base::Vec<double> work("the Gaussian kernel matrix");
  allocate_or_say("alloc gkern", [&] { return too_many_levels(k, n); }, [&] { work.allocate(nn); });
  double* const kernel = work.data();
  // Element (i, j) in the rectangular full packed layout that dpftrf works on. ijdense counts from
  // 1, hence the - 1, and its layout must agree with the "N", "L" passed to the LAPACK calls
  // below.
  auto kat = [&](std::int64_t i, std::int64_t j) -> double& {
    return kernel[ijdense(i, j, n, "dpftrf") - 1];
  };
  const double b = geninverse.gkband(k);
  // Negative for any finite bandwidth other than 0: b = 2 gives c = -0.25, so a squared distance
  // of 4 becomes exp(-1), about 0.368.
  const double c = -1.0 / (b * b);
  double* dist = geninverse.ggincore.col(ig);
  // p walks the packed triangle in step with the loops: for n = 3 the pairs come as (1,1), (1,2),
  // (1,3), (2,2), (2,3), (3,3). Each pass must therefore advance it exactly once.
  std::int64_t p = 0, identical = 0, almost = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    double d = dist[p++];
    // A bad diagonal is only reported; the kernel takes 1 there whatever the distance held.
    if (std::isnan(d) || std::fabs(d) > numbers.zero) {
      errorlines.errl.set(1, free_line("GKERN: Invalid diagonal element", i, d));
      write_errlines(1, 1, false);
    }
    kat(i, i) = 1.0;
    for (std::int32_t j = i + 1; j <= n; ++j) {
      d = dist[p++];
      // Tested first because NaN fails both comparisons below and would end up in the branch for
      // positive distances.
      if (std::isnan(d)) {
        errorlines.errl.set(1, free_line("GKERN: Invalid element ?", i, j, d));
        errorlines.errl.put(2, "(the squared distance of this pair of levels is not a number)");
        write_errlines(1, 2, true);
      }
      if (d == 0.0) {
        ++identical;
        if (identical <= identical_lines) {
          errorlines.errl.set(1, free_line("GKERN: No difference for individuals", i, " and", j));
          write_errlines(1, 1, false);
        }
        kat(i, j) = 1.0;
      } else if (d < 0.0) {
        errorlines.errl.set(1, free_line("GKERN: Invalid element ?", i, j, d));
        write_errlines(1, 1, true);
      } else {
        // Judged on the squared distance itself, before the bandwidth scales it.
        if (d < 0.001) ++almost;
        const double t = c * d;
        // Written as a negated range so that a NaN exponent is refused too. With b = 2, a squared
        // distance of 100 gives -25 and passes, while 120 gives -30 and stops the run; a zero
        // bandwidth gives minus infinity and stops here as well.
        if (!(t >= -25.0 && t <= 25.0)) {
          errorlines.errl.set(1, fmt("(a)", "Invalid element in G-kernel matrix"));
          errorlines.errl.set(2, fmt("(a,2g16.7)", "  d-squared =", d, t));
          errorlines.errl.set(3, fmt("(a,2g16.7)", "  Bandwidth =", b, c));
          write_errlines(1, 3, true);
        }
        kat(i, j) = std::exp(t);
      }
    }
  }
  if (identical > 0) {
    errorlines.errl.set(1, fmt("(a,i6,a)", "Found ", identical, " identical pairs of individuals"));
    errorlines.errl.set(2, "This will result in a kernel matrix not of full rank");
    if (identical > identical_lines)
      errorlines.errl.set(3, free_line("(pairs after the first", identical_lines, "are not listed)"));
    write_errlines(1, identical > identical_lines ? 3 : 2, false);
  }
  if (almost > 0) {
    errorlines.errl.set(1, fmt("(a,i6,a)", "Found ", almost, " almost identical individuals"));
    errorlines.errl.set(2, "This will result in an ill-conditioned kernel matrix");
    write_errlines(1, 2, false);
  }
  int info = 0;
  // Replaces the kernel by its lower Cholesky factor L, in place; a nonzero info means there is no
  // complete factor to go on with.
  dpftrf_("N", "L", &n, kernel, &info, 1, 1);
  if (info != 0) {
    // Must come before lapack_rank, which ends the run.
    write_quapp(geninverse.gkband(k));
    lapack_rank(info, 7, "GKERNEL", 6, "DPFTRF", false);
    throw ProgrammedStop("GKERNEL DPFTRF");  // not reached: lapack_rank stops the run
  }
  double s = 0.0;
  bool said = false;
  for (std::int32_t i = 1; i <= n; ++i) {
    const double l = kat(i, i);
    // Pivots below the limit are left out of the sum, so the determinant then covers the remaining
    // ones only.
    if (l >= numbers.eigzer) {
      s += std::log(l);
      continue;
    }
    errorlines.errl.set(3, fmt("(a,g16.6)", "  -> small pivot =", l));
    if (!said) {
      errorlines.errl.set(1, fmt("(a)", "Problem calculating determinant of G-Kernel matrix"));
      errorlines.errl.set(2, fmt("(a)", "This may make some model comparisons unreliable"));
      write_errlines(1, 3, false);
      said = true;
    } else {
      // The two heading lines went out with the first small pivot; later ones add just their own
      // value.
      write_errlines(3, 3, false);
    }
  }
  // K = LL', so log|K| is twice the sum of the logs of L's diagonal: pivots 1 and 0.5 give 2(0 -
  // 0.693) = -1.386, the log of 0.25. It has to be taken before dpftri overwrites L with the
  // inverse.
  geninverse.detginv(k) = 2.0 * s;
  dpftri_("N", "L", &n, kernel, &info, 1, 1);
  if (info != 0) {
    lapack_rank(info, 7, "GKERNEL", 6, "DPFTRI", false);
    throw ProgrammedStop("GKERNEL DPFTRI");
  }
  // The lower triangle packed by columns is the order in which the distances were read, so the
  // inverse replaces them element for element.
  dtfttp_("N", "L", &n, kernel, dist, &info, 1, 1);
  if (info != 0)
    internal_fault("the inverse kernel matrix of \"" + std::string(base::trim_right(model.krandom(k))) +
                   "\" could not be copied into packed storage (LAPACK dtfttp, info " + std::to_string(info) + ")");
  work.deallocate();
  errorlines.errl.set(1, free_line("Constructed inverse kernel matrix for \"" +
                                   std::string(base::trim_right(model.krandom(k))) + "\""));
  errorlines.errl.set(2, free_line("Bandwidth parameter used               ", b));
  errorlines.errl.set(3, free_line("Log determinant calculated             ", geninverse.detginv(k)));
  write_errlines(1, 3, false);
  const std::string det_line = base::format_of("(1x,a,f12.3)")("Log determinant                =", geninverse.detginv(k));
  if (nnrminverse.sumped.is_open()) {
    nnrminverse.sumped << det_line << std::flush;
  } else {
    base::StagedPart sum(std::string(base::trim_right(filenames.sumpedfile)));
    sum << det_line;
    sum.close_part();
  }
}

}  // namespace tarsil
