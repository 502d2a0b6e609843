// Iterative summation: the matrix the iterates of a covariance matrix start
// from, the plain averages of the subset estimates, with the correlations
// shrunk towards zero where their average is not positive definite.
#include "modes/itsum/itsumcov_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "linalg/qjroutines.h"
#include "modes/itsum/itsumcov.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

namespace itsumcov_internal {

// The sums over the subsets cleared, and their ranges opened.
void clear_sums(Work& w) {
  w.vk.fill(0.0);
  w.rr0.fill(0.0);
  w.mm.fill(0);
  w.mm0.fill(false);
  // The ranges open inverted, minimum above maximum, so the first estimate sets both ends. A range
  // still inverted afterwards marks an element that no subset estimates, which report_pooled
  // recognises by lo > hi.
  w.vmax.fill(-1e14);
  w.vmin.fill(1e14);
  w.rmax.fill(-2.0);
  w.rmin.fill(2.0);
}

// The estimates of one subset (number `number`) added to the sums of the
// variances, covariances and correlations of its traits, and their ranges.
void add_subset(Work& w, const PartMatrix& p, std::int32_t number) {
  const std::int32_t nk = p.nk;
  // ij runs through the upper triangle of the part matrix, stored by rows from element 1: for nk =
  // 3 the order is 11, 12, 13, 22, 23, 33, with the variances at 1, 4 and 6.
  std::int64_t ij = 0;
  for (std::int32_t i = 1; i <= nk; ++i) {
    ++ij;
    const double zz = p.tri[static_cast<std::size_t>(ij)];
    const std::int32_t t1 = p.traits[static_cast<std::size_t>(i)];
    // A trait whose variance is not positive gives nothing from this subset, neither a variance
    // nor covariances, so no correlation is formed with a zero or negative variance.
    if (zz > 0) {
      w.vk(t1, t1) += zz;
      w.mm(t1, t1) += 1;
      w.rr0(t1, t1) += 1;
      w.vmin(t1) = std::min(w.vmin(t1), zz);
      w.vmax(t1) = std::max(w.vmax(t1), zz);
      for (std::int32_t j = i + 1; j <= nk; ++j) {
        ++ij;
        const std::int32_t t2 = p.traits[static_cast<std::size_t>(j)];
        const double zj = p.tri[static_cast<std::size_t>(ihmii(j, nk))];
        if (zj > 0) {
          const double c = p.tri[static_cast<std::size_t>(ij)];
          w.vk(t1, t2) += c;
          w.vk(t2, t1) += c;
          // A covariance of 3 with variances 4 and 9 gives 3 / 6 = 0.5. The correlations are
          // averaged themselves, not derived from the averaged covariances.
          const double r = c / std::sqrt(zz * zj);
          w.rr0(t1, t2) += r;
          w.rr0(t2, t1) += r;
          w.rmin(t1, t2) = w.rmin(t2, t1) = std::min(w.rmin(t1, t2), r);
          w.rmax(t1, t2) = w.rmax(t2, t1) = std::max(w.rmax(t1, t2), r);
          w.mm(t1, t2) += 1;
          w.mm(t2, t1) += 1;
        }
      }
    } else {
      // Moves to the last element of row i, so that the next ++ij lands on the next variance: with
      // nk = 3 and i = 1, ij becomes 3 and row 2 starts at 4.
      ij = ihmssf(i, nk, nk);
    }
  }
  if (options.verbose) {
    // The weight is printed here but not applied to the sums; it takes effect in iter_sumpart.
    std::string s =
        base::format_of("(a,i5,2x,a,g13.5,4x,a)")("Input: Analysis No.", number, "Weight", p.weight, "Traits");
    s.pop_back();
    for (std::int32_t i = 1; i <= nk; ++i) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%4d", p.traits[static_cast<std::size_t>(i)]);
      s += buf;
    }
    std::cout << s << '\n';
  }
}

// The sums made averages; the average variances and their ranges on the
// screen (and in the LaTeX file). Returns whether a trait has no estimate.
bool average_subsets(Work& w, std::int32_t k, std::ostream* tex) {
  const std::int32_t nq = w.nq;
  // Only the matrix k = 0 gets this mask; for the others clear_sums has left it false. It also
  // marks pairs that no subset estimates, whose sum is still 0. iter_sumpart sets the marked
  // elements to zero in each iterate.
  if (k == 0)
    for (std::int32_t i = 1; i <= nq; ++i)
      for (std::int32_t j = 1; j <= nq; ++j) w.mm0(i, j) = std::abs(w.vk(i, j)) <= numbers.zero;
  for (std::int32_t i = 1; i <= nq; ++i)
    for (std::int32_t j = 1; j <= nq; ++j)
      if (w.mm(i, j) > 1) {
        w.vk(i, j) /= w.mm(i, j);
        w.rr0(i, j) /= w.mm(i, j);
      }
  std::cout << '\n' << base::list_line("Average variances & ranges ");
  if (tex) *tex << "Average input variances and ranges: " << latex_text(base::trim_right(model.krandom(k))) << '\n';
  bool missing = false;
  for (std::int32_t i = 1; i <= nq; ++i) {
    const double u2 = unit2(i);
    std::cout << " " << base::pad(base::trim_right(model.trait(i)), 20) << base::format_of("(i4)")(w.mm(i, i)).substr(0, 4)
              << g16(w.vk(i, i) * u2) << g16(w.vmin(i) * u2) << g16(w.vmax(i) * u2) << '\n';
    if (tex)
      *tex << base::pad(latex_text(base::trim_right(model.trait(i))), 20) << "&"
           << base::format_of("(i4)")(w.mm(i, i)).substr(0, 4) << "&" << g16(w.vk(i, i) * u2) << "&"
           << g16(w.vmin(i) * u2) << "&" << g16(w.vmax(i) * u2) << " \\\\\n";
    if (w.mm(i, i) < 1) missing = true;
  }
  // Saved for summary_table before number_traits_with_estimates moves the counts to new positions;
  // the table looks them up by model trait.
  if (k == numbers.krand) w.mm_model = w.mm;
  return missing;
}

// The traits with estimates must be the traits of matrix k, checked
// before any renumbering: position t of the pooled matrix is then row t
// of matrix k.
void refuse_other_traits(const Work& w, std::int32_t k) {
  const std::int32_t nq = w.nq;
  std::vector<std::int32_t> expected;
  if (model.kkfit(k) == nq) {
    for (std::int32_t i = 1; i <= nq; ++i) expected.push_back(i);
  } else {
    for (std::int32_t i = 1; i <= model.nnq(k); ++i) expected.push_back(model.kqrun(i, k));
    // The traits found below are collected in ascending order and the two vectors compared element
    // by element, so the list from kqrun must be ascending too.
    std::sort(expected.begin(), expected.end());
  }
  std::vector<std::int32_t> have;
  for (std::int32_t i = 1; i <= nq; ++i)
    if (w.mm(i, i) >= 1) have.push_back(i);
  if (have != expected) {
    MessageBuffer& errl = errorlines.errl;
    errl.put(1, "\"ITSUMCOV\" - trying to assemble start matrix");
    errl.set(2, "mismatch in no. effects/info in subsets supplied");
    errl.set(3, base::format_of("(a,i3,2x,a)")("random effect :", k, base::pad(model.krandom(k), 20)));
    errl.set(4, base::format_of("(a,i3)")("order of fit :", model.kkfit(k)));
    errl.set(5, base::format_of("(a,i3)")("no. of effects from submatrices :", static_cast<std::int32_t>(have.size())));
    std::string a = "traits of the model for this matrix :", b = "traits with estimates in the subsets:";
    for (std::int32_t t : expected) a.append(" ").append(std::to_string(t));
    for (std::int32_t t : have) b.append(" ").append(std::to_string(t));
    errl.set(6, a);
    errl.set(7, b);
    write_errlines(1, 7, true);
  }
}

// The positions of the pooled matrix: the traits with estimates, renumbered
// in order where a trait has none.
void number_traits_with_estimates(Work& w, bool missing) {
  const std::int32_t nq = w.nq;
  w.iqnew.fill(0);
  w.jqnew.fill(0);
  // iqnew leads from position to model trait and jqnew back, with 0 for a trait without estimates.
  // For four traits with none for trait 2, iqnew is 1, 3, 4, 0 and jqnew is 1, 0, 2, 3.
  if (missing) {
    w.nqnew = 0;
    for (std::int32_t i = 1; i <= nq; ++i)
      if (w.mm(i, i) >= 1) {
        ++w.nqnew;
        w.iqnew(w.nqnew) = i;
        w.jqnew(i) = w.nqnew;
      }
    // Copies, because the fills below clear the matrices that the compacted values are written
    // back into. vmin, vmax, rmin and rmax stay indexed by model trait, which is how report_pooled
    // reads them.
    const base::Mat<double> vk = w.vk, rr0 = w.rr0;
    const base::Mat<std::int32_t> mm = w.mm;
    const base::Mat<bool> mm0 = w.mm0;
    w.vk.fill(0.0);
    w.rr0.fill(0.0);
    w.mm.fill(0);
    w.mm0.fill(false);
    for (std::int32_t t = 1; t <= w.nqnew; ++t)
      for (std::int32_t u = 1; u <= w.nqnew; ++u) {
        w.vk(t, u) = vk(w.iqnew(t), w.iqnew(u));
        w.rr0(t, u) = rr0(w.iqnew(t), w.iqnew(u));
        w.mm(t, u) = mm(w.iqnew(t), w.iqnew(u));
        w.mm0(t, u) = mm0(w.iqnew(t), w.iqnew(u));
      }
  } else {
    w.nqnew = nq;
    for (std::int32_t i = 1; i <= nq; ++i) w.iqnew(i) = w.jqnew(i) = i;
  }
}

// The average correlations, shrunk towards zero where they are not positive
// definite, and the covariances from them: the matrices the iterates start
// from (rr1, vk1).
void start_from_averages(Work& w, std::int32_t k) {
  const std::int32_t nq = w.nq;
  const std::int32_t n = w.nqnew;
  for (std::int32_t p = 1; p <= n; ++p)
    for (std::int32_t q = p + 1; q <= n; ++q)
      if (w.mm(p, p) > 0 && w.mm(q, q) > 0 && w.mm(q, p) <= 0)
        std::cout << base::format_of("(a,i3,a,i3,a)")("No estimate for covariance between traits", p, " and", q,
                                                      " available !")
                  << base::format_of("(3x,a)")("WARNING : treating covariance as zero");

  base::Vec<double> ww(static_cast<base::index_t>(n) * (n + 1) / 2, "WW");
  std::int64_t ij = 0;
  for (std::int32_t p = 1; p <= n; ++p)
    for (std::int32_t q = p; q <= n; ++q) ww(++ij) = w.rr0(p, q);
  double es = 0;
  std::int32_t neg = 0;
  eigem(ww, w.eig, w.zero, w.eigthr, es, nq, w.vv, n, neg);
  if (neg == 0) {
    w.rr1 = w.rr0;
    w.vk1 = w.vk;
    return;
  }
  const double ebar = es / n;
  double emin = w.eig(1);
  for (std::int32_t p = 1; p <= n; ++p) emin = std::min(emin, w.eig(p));
  // Solves ebar + bb * (emin - ebar) = 10 * eigthr. With ebar = 1, emin = -0.25 and a target near
  // 0, bb is about 0.8: an eigenvalue of 2 becomes 1.8 and a correlation of 0.9 becomes 0.72.
  const double bb = (10.0 * w.eigthr - ebar) / (emin - ebar);
  std::cout << "\n"
            << base::format_of("(1x,a,g16.6)")("Minimum eigenvalue           =", emin)
            << base::format_of("(1x,a,g16.6)")("Mean eigenvalue              =", ebar)
            << base::format_of("(1x,a,g16.6)")("Regression coeff. required   =", bb);
  {
    std::string factor = base::list_line(bb), smallest = base::list_line(emin), target = base::list_line(10.0 * w.eigthr);
    factor.pop_back();
    smallest.pop_back();
    target.pop_back();
    errorlines.errl.put(1, "ITSUM: the average correlations of \"" + std::string(base::trim_right(model.krandom(k))) +
                               "\" are not positive definite (smallest eigenvalue" + smallest + "):");
    errorlines.errl.put(2, "       the iterates start from them shrunk towards zero, each times" + factor +
                               " (smallest eigenvalue" + target + ")");
    write_errlines(1, 2, false);
  }
  w.rr1.fill(0.0);
  // rr1 serves first as the diagonal matrix of the changed eigenvalues; the two products below
  // turn it into vv * rr1 * vv', with hh holding the first product so that rr1 can be overwritten
  // by the second.
  for (std::int32_t p = 1; p <= n; ++p) w.rr1(p, p) = ebar + bb * (w.eig(p) - ebar);
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = 1; j <= n; ++j) {
      double s = 0;
      for (std::int32_t l = 1; l <= n; ++l) s += w.vv(i, l) * w.rr1(l, j);
      w.hh(i, j) = s;
    }
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = 1; j <= n; ++j) {
      double s = 0;
      for (std::int32_t l = 1; l <= n; ++l) s += w.hh(i, l) * w.vv(j, l);
      w.rr1(i, j) = s;
    }
  // Setting masked elements to zero can cost the matrix its positive definiteness again, so the
  // repair has to come after it.
  for (std::int32_t p = 1; p <= n; ++p)
    for (std::int32_t q = p; q <= n; ++q)
      if (w.mm0(q, p)) w.rr1(p, q) = w.rr1(q, p) = 0.0;
  // Where still needed, this raises the diagonal until the smallest eigenvalue is 0.005, then
  // rescales the diagonal to 1: for -0.02, 0.025 is added, and a correlation of 0.9 becomes 0.9 /
  // 1.025 = 0.878.
  tweak_matrix(w.rr1, 0.005, n, nq, neg, true);
  for (std::int32_t p = 1; p <= n; ++p)
    for (std::int32_t q = p; q <= n; ++q) {
      // With ones on the diagonal of rr1 the average variances come through unchanged. Variances 4
      // and 9 with a correlation of 0.5 give a covariance of 3.
      w.vk1(q, p) = w.rr1(q, p) * std::sqrt(w.vk(p, p) * w.vk(q, q));
      w.vk1(p, q) = w.vk1(q, p);
    }
}

// The order of the steps matters: the trait check needs counts by model trait, so it precedes the
// renumbering, and the start matrix needs nqnew and the compacted sums. The results stay in w:
// iter_sumpart takes nqnew, jqnew, mm0 and vk1, and replaces vk1 by the pooled matrix.
void get_startmatrix(Work& w, std::int32_t k, const std::vector<PartMatrix>& parts, std::ostream* tex) {
  clear_sums(w);
  if (options.verbose) std::cout << base::list_line("Covariance matrix for " + std::string(base::trim_right(model.krandom(k))));
  for (std::size_t iset = 0; iset < parts.size(); ++iset) add_subset(w, parts[iset], static_cast<std::int32_t>(iset + 1));
  const bool missing = average_subsets(w, k, tex);
  refuse_other_traits(w, k);
  number_traits_with_estimates(w, missing);
  start_from_averages(w, k);
}

}  // namespace itsumcov_internal

}  // namespace tarsil
