// Output of the pooling run mode: the units of the partial estimates, the
// averaged starting matrices, the head of PoolEstimates.out and the block of
// pooled estimates of every estimation (the partial estimates are read in
// part_input.cpp).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "base/whole_files.h"
#include "covariances/covparams.h"
#include "units/data_scale.h"
#include "linalg/qjroutines.h"
#include "modes/itsum/estimates_file.h"
#include "modes/pooling/part_text.h"
#include "modes/pooling/pool_internal.h"
#include "output/covmat_report.h"
#include "services/trzroutines.h"
#include "state/eigendec.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/itsum.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace tarsil {

namespace part_output_internal {

// A batch run never counts as interactive, even at a terminal. Descriptor 0 is standard input, so
// input redirected from a file or pipe also skips the pause in write_partinfo.
bool interactive() { return !options.batchrun && isatty(0) != 0; }

}  // namespace part_output_internal

// The matrices are numbered 0 for the residual and 1 to krand for the random effects; krand + 1 is
// the phenotypic matrix. That last one has no units of its own and borrows those of the residual.
double pooled_row_unit(std::int32_t k, std::int32_t i) { return row_unit(k > numbers.krand ? 0 : k, i); }

base::Mat<double> pooled_to_user(const double* m, std::int32_t k, std::int32_t qk) {
  const std::int32_t q = numbers.mfit;
  base::Mat<double> u(q, q, "pooled matrix in the units of the traits");
  u.fill(0.0);
  for (std::int32_t j = 1; j <= qk; ++j)
    for (std::int32_t i = 1; i <= qk; ++i)
      u(i, j) = m[(i - 1) + q * (j - 1)] * pooled_row_unit(k, i) * pooled_row_unit(k, j);
  return u;
}

// Works in two passes: the positive variances of all parts are gathered first, since the units
// come from all of them together, and only then is each matrix divided. The row i of a part is a
// position in that part; plpool.itr(i, p) gives its trait number and plpool.itr(0, p) the number
// of traits.
void parts_to_standard_units() {
  const std::int32_t krand = numbers.krand;
  PartVariances variances(krand, numbers.nq);
  for (std::int32_t p = 1; p <= itsum.nfiles; ++p)
    for (std::int32_t k = 0; k <= krand; ++k)
      for (std::int32_t i = 1; i <= plpool.itr(0, p); ++i) {
        // Only estimated values: a part writes zeros for what it did not fit.
        const double v = plpool.pcovs(i, i, k, p);
        if (v > 0.0) variances.add(k, matrix_row_trait(k, plpool.itr(i, p)), v);
      }
  // The units must be set before the loop below asks row_unit for them. A 0 stays 0 after the
  // division, so the later tests for values that were not estimated still work.
  variances.set_units("the mean phenotypic variance of the partial estimates (no records read)");
  for (std::int32_t p = 1; p <= itsum.nfiles; ++p)
    for (std::int32_t k = 0; k <= krand; ++k)
      for (std::int32_t j = 1; j <= plpool.itr(0, p); ++j)
        for (std::int32_t i = 1; i <= plpool.itr(0, p); ++i)
          plpool.pcovs(i, j, k, p) /= row_unit(k, plpool.itr(i, p)) * row_unit(k, plpool.itr(j, p));
}

// Expects plpool.sig and plpool.pcovs in the same standard units. Variances are compared directly
// and covariances as correlations, so a pair is judged apart from the size of its variances. The
// number of warnings is capped by the lines of the message buffer.
void warn_outside_parts() {
  using namespace part_output_internal;
  const std::int32_t q = numbers.mfit;
  MessageBuffer& errl = errorlines.errl;
  std::int32_t n = 0;
  auto value = [](double x) {
    const std::string t = base::format_of("(g12.5)")(x);
    return std::string(base::trim(t));
  };
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    if (model.kkfit(k) != q) continue;  // (parts hold matrices of every trait)
    const std::string name = quoted(model.krandom(k));
    for (std::int32_t a = 1; a <= q; ++a)
      for (std::int32_t b = a; b <= q && n < MessageBuffer::nlines; ++b) {
        // The range of the parts' variances, or correlations, of the pair.
        double lo = 2e300, hi = -2e300;
        for (std::int32_t p = 1; p <= itsum.nfiles; ++p) {
          // Position 0 means that the part does not hold the trait, as positions count from 1.
          std::int32_t ia = 0, ib = 0;
          for (std::int32_t i = 1; i <= plpool.itr(0, p); ++i) {
            if (plpool.itr(i, p) == a) ia = i;
            if (plpool.itr(i, p) == b) ib = i;
          }
          if (ia == 0 || ib == 0) continue;
          const double va = plpool.pcovs(ia, ia, k, p), vb = plpool.pcovs(ib, ib, k, p);
          // A part without a positive variance for both traits gives no usable correlation and is
          // left out of the range; a variance that is not a number fails this test too.
          if (!(va > 0.0 && vb > 0.0)) continue;
          // The part may list the traits in either order, so ia can exceed ib and either triangle
          // of pcovs may be read; both must be filled.
          const double x = a == b ? va : plpool.pcovs(ia, ib, k, p) / std::sqrt(va * vb);
          lo = std::min(lo, x);
          hi = std::max(hi, x);
        }
        // The limits still stand at their starting values when no part contributed, so there is
        // nothing to compare with.
        if (lo > hi) continue;
        const double pa = plpool.sig(a, a, k), pb = plpool.sig(b, b, k);
        // A pooled variance of 0 would make the division fail; the correlation is then taken as 0.
        const double x = a == b ? pa : (pa * pb > 0.0 ? plpool.sig(a, b, k) / std::sqrt(pa * pb) : 0.0);
        // The tolerance is relative for a variance and absolute for a correlation. With parts from
        // 0.8 to 1.2 a pooled variance may reach 1.20012; with correlations from 0.30 to 0.50
        // anything from 0.25 to 0.55 passes.
        const double slack = a == b ? 1e-4 * std::max(std::fabs(lo), std::fabs(hi)) : 0.05;
        // Written as a test for being inside, so a value that is not a number falls through and is
        // reported.
        if (x >= lo - slack && x <= hi + slack) continue;
        const std::string ta = trimmed(model.trait(a)), tb = trimmed(model.trait(b));
        // Compared in standard units, said in the units of the trait.
        const double u2 = a == b ? row_unit(k, a) * row_unit(k, a) : 1.0;
        errl.put(++n, "WARNING: pooled " + (a == b ? "var(" + ta + ")" : "corr(" + ta + "," + tb + ")") + " of " + name +
                          " = " + value(x * u2) + ": outside its partial estimates, " + value(lo * u2) + " to " +
                          value(hi * u2));
      }
  }
  if (n > 0) write_errlines(1, n, false);
}

// Forms the starting matrices in three steps: an element by element mean over the parts, a repair
// of the correlations where the mean is not positive definite, and the packing into model.cov. The
// repair is needed because elements averaged over different sets of parts need not fit together as
// one covariance matrix.
void average_covs() {
  const std::int32_t q = numbers.mfit, krand = numbers.krand;
  base::ArrayND<std::int32_t, 3> nn("NN");
  base::ArrayND<double, 3> covbar("COVBAR");
  nn.allocate({1, 1, 0}, {q, q, krand});
  covbar.allocate({1, 1, 0}, {q, q, krand});
  nn.fill(0);
  covbar.fill(0.0);
  for (std::int32_t p = 1; p <= itsum.nfiles; ++p) {
    const std::int32_t n = plpool.itr(0, p);
    for (std::int32_t k = 0; k <= krand; ++k)
      for (std::int32_t i = 1; i <= n; ++i)
        for (std::int32_t j = i; j <= n; ++j) {
          const double v = plpool.pcovs(j, i, k, p);
          // Only estimated values: a part writes zeros for what it did not
          // fit, and these are no estimates (as the summary counts them).
          if (v == 0.0) continue;
          const std::int32_t a = plpool.itr(i, p), b = plpool.itr(j, p);
          // The traits of a part need not be in ascending order, so the larger number is made the
          // row. A part listing traits 5 and 2 adds to element (5, 2), as does one listing 2 and
          // 5.
          const std::int32_t lo = std::min(a, b), hi = std::max(a, b);
          ++nn(hi, lo, k);
          covbar(hi, lo, k) += v;
        }
  }
  // Sums of a single value are already the mean, and a count of 0 leaves 0. Values 0.8, 0 and 1.0
  // from three parts give 1.8 / 2 = 0.9, as the 0 was not counted.
  for (std::int32_t k = 0; k <= krand; ++k)
    for (std::int32_t j = 1; j <= q; ++j)
      for (std::int32_t i = 1; i <= q; ++i)
        if (nn(i, j, k) > 1) covbar(i, j, k) /= nn(i, j, k);
  alloc_eig(q);
  base::Vec<double> ww(q * (q + 1) / 2, "ww");
  base::Mat<double> hh(q, q, "hh"), hh2(q, q, "hh2");
  // The traits some part holds: a random effect's variance that every part
  // of its trait gives as 0 is an estimate at zero (a row at zero), the
  // start of its row.
  std::vector<bool> covered(static_cast<std::size_t>(q) + 1, false);
  for (std::int32_t p = 1; p <= itsum.nfiles; ++p)
    for (std::int32_t i = 1; i <= plpool.itr(0, p); ++i) covered[static_cast<std::size_t>(plpool.itr(i, p))] = true;
  // The residual, k = 0, never qualifies: a residual variance of 0 stops the run below, while a
  // random effect may start with a row of zeros if some part covers the trait.
  auto at_zero = [&](std::int32_t i, std::int32_t k) {
    return k >= 1 && covbar(i, i, k) == 0.0 && covered[static_cast<std::size_t>(i)];
  };
  for (std::int32_t k = 0; k <= krand; ++k) {
    const std::int32_t qk = model.kkfit(k);
    for (std::int32_t i = 1; i <= qk; ++i)
      if (!(covbar(i, i, k) > 0.0) && !at_zero(i, k))
        part_output_internal::stop_lines(
            {"Pooling: no partial analysis estimates the variance of trait " + std::to_string(i) + " for " +
                 (k == 0 ? std::string("the residual") : "RE " + part_output_internal::quoted(model.krandom(k))),
             "  ... no starting value can be formed (an average variance of 0)",
             "  ... check the partial estimates files and the traits they cover"});
    // The eigenvalues of the averaged matrix in the units of the traits,
    // for the head of the results.
    for (std::int32_t j = 1; j <= qk; ++j)
      for (std::int32_t i = j; i <= qk; ++i) hh(i, j) = covbar(i, j, k) * row_unit(k, i) * row_unit(k, j);
    full2half(hh, ww, q, qk);
    eigem_relative(ww, eigendec.eig, numbers.zero, numbers.eigzer, eigendec.es, q, eigendec.vv, qk, eigendec.ineg);
    if (options.details) {
      std::cout << " " << k;
      for (std::int32_t i = 1; i <= qk; ++i) std::cout << " " << eigendec.eig(i);
      std::cout << "\n";
    }
    // Slot 0 is only borrowed here: write_partinfo prints these values and then clears the array,
    // so it must run after this function and before the first estimation is written.
    for (std::int32_t i = 1; i <= qk; ++i) plpool.eigall(i, k, 0) = eigendec.eig(i);
  }
  // The second pass tests the matrices as correlations, so the floor does not depend on the size
  // of the variances. The lower triangle is packed by columns: for three traits 1, r21, r31, 1,
  // r32, 1.
  for (std::int32_t k = 0; k <= krand; ++k) {
    const std::int32_t qk = model.kkfit(k);
    std::int32_t e = 0;
    for (std::int32_t i = 1; i <= qk; ++i) {
      ww(++e) = 1.0;
      // A row at zero has no correlation, and dividing by its variance would give no number; 0
      // keeps it apart from the other rows.
      for (std::int32_t j = i + 1; j <= qk; ++j)
        ww(++e) = at_zero(i, k) || at_zero(j, k) ? 0.0 : covbar(j, i, k) / std::sqrt(covbar(i, i, k) * covbar(j, j, k));
    }
    eigem(ww, eigendec.eig, numbers.zero, numbers.eigzer, eigendec.es, q, eigendec.vv, qk, eigendec.ineg);
    // One percent above part_small, which is itself the limit used in floor_pooled_eigenvalues.
    const double floor = 1.01 * plpool.part_small;
    eigendec.es = floor;
    bool low = false;
    for (std::int32_t i = 1; i <= qk; ++i)
      if (eigendec.eig(i) < floor) low = true;
    if (low) {
      // The matrix is rebuilt from its eigenvectors and the raised eigenvalues. Clearing hh first
      // matters: it still holds a covariance matrix, and the zeros beyond qk cancel whatever the
      // columns of vv hold there.
      hh.fill(0.0);
      for (std::int32_t i = 1; i <= qk; ++i) hh(i, i) = std::max(floor, eigendec.eig(i));
      for (std::int32_t j = 1; j <= q; ++j)
        for (std::int32_t i = 1; i <= q; ++i) {
          double s = 0.0;
          for (std::int32_t l = 1; l <= q; ++l) s += eigendec.vv(i, l) * hh(l, j);
          hh2(i, j) = s;
        }
      for (std::int32_t j = 1; j <= q; ++j)
        for (std::int32_t i = 1; i <= q; ++i) {
          double s = 0.0;
          for (std::int32_t l = 1; l <= q; ++l) s += hh2(i, l) * eigendec.vv(j, l);
          hh(i, j) = s;
        }
      // Raising eigenvalues lifts the diagonal above 1, so the result is scaled back to
      // correlations. With r = 1.2 the eigenvalues are 2.2 and -0.2; a floor of 0.00101 gives a
      // diagonal of 1.100505 and 1.099495 beside it, hence r = 0.99908.
      for (std::int32_t i = 1; i <= qk; ++i)
        for (std::int32_t j = i + 1; j <= qk; ++j) {
          hh(j, i) = hh(j, i) / std::sqrt(hh(i, i) * hh(j, j));
          hh(i, j) = hh(j, i);
        }
      // Only the covariances are replaced; the averaged variances stay as they were, and a row at
      // zero remains zero because its variance multiplies the result.
      for (std::int32_t i = 1; i <= qk; ++i)
        for (std::int32_t j = i + 1; j <= qk; ++j)
          covbar(j, i, k) = hh(j, i) * std::sqrt(covbar(i, i, k) * covbar(j, j, k));
    }
    // A diagonal matrix holds just its qk variances in model.cov, any other its lower triangle by
    // columns, qk * (qk + 1) / 2 values. read_pooled_point counts its values by the same rule.
    if (model.diagonal(k)) {
      for (std::int32_t i = 1; i <= qk; ++i) model.cov(i, k) = covbar(i, i, k);
    } else {
      std::int32_t ij = 0;
      for (std::int32_t i = 1; i <= qk; ++i)
        for (std::int32_t j = i; j <= qk; ++j) model.cov(++ij, k) = covbar(j, i, k);
    }
  }
}

// Prints the eigenvalues that average_covs left in slot 0 of plpool.eigall, and gives means and
// ranges in the units of the traits although pcovs is held in standard units.
void write_partinfo() {
  using namespace part_output_internal;
  const std::string name = trimmed(filenames.partestfile);
  // Started afresh; the pooling run adds its parts to it and puts it in
  // place whole at its end.
  base::StagedPart out(name, base::StagedStart::fresh);
  write_trzhead(out, "Pooled estimates of covariance components", 41);
  out << base::format_of("(1x,a,t25,1h=,f13.8)")("Value for \"small\"", plpool.part_small);
  out << base::format_of("(1x,a,t25,1h=,f13.8)")("Convergence criterion", plpool.part_deltal) << "\n";
  out << base::format_of("(1x,a,t25,1h=,i7)")("No. of traits", numbers.nq);
  for (std::int32_t iq = 1; iq <= numbers.nq; ++iq) {
    // Names shorter than 20 characters are padded on the left, so they line up at their right end;
    // longer ones are written in full.
    std::string tn = trimmed(model.trait(iq));
    if (tn.size() < 20) tn = std::string(20 - tn.size(), ' ') + tn;
    out << base::format_of("(t26,i7,t35,a)")(iq, tn);
  }
  out << "\n" << base::format_of("(1x,a,t25,1h=,i7)")("No. of part analyses", itsum.nfiles);
  std::int32_t ntrmax = 0;
  std::size_t nfnmax = 0;
  for (std::int32_t k = 1; k <= itsum.nfiles; ++k) {
    ntrmax = std::max(ntrmax, plpool.itr(0, k));
    nfnmax = std::max(nfnmax, trimmed(itsum.fnames(k)).size());
  }
  // The column where the weights start, set by the longest file name and the largest number of
  // traits. With 4 traits and a name of 10 characters it is 10 + 12 + 44 = 66, so the text is
  // padded to 65 characters first.
  const std::size_t wcol = nfnmax + 3 * static_cast<std::size_t>(ntrmax) + 44;
  for (std::int32_t k = 1; k <= itsum.nfiles; ++k) {
    // The line is never shorter than the 3 * ntrmax + 39 characters cut from it below, so the file
    // names start in the same column for all parts.
    std::string line(std::max<std::size_t>(90, 3 * static_cast<std::size_t>(ntrmax) + 39), ' ');
    const std::string head = base::format_of("(i7,i4,a)")(k, plpool.itr(0, k), "->");
    // The head fills offsets 25 to 37, and trait m takes three characters from offset 35 + 3 * m:
    // the first from 38, directly after the arrow.
    line.replace(25, 13, head.substr(0, 13));
    for (std::int32_t m = 1; m <= plpool.itr(0, k); ++m)
      line.replace(static_cast<std::size_t>(35 + 3 * m), 3, base::format_of("(i3)")(plpool.itr(m, k)).substr(0, 3));
    std::string text = line.substr(0, 3 * static_cast<std::size_t>(ntrmax) + 39) + "  " + quoted(itsum.fnames(k));
    if (options.weighted) {
      if (text.size() < wcol - 1) text.resize(wcol - 1, ' ');
      text += base::format_of("(f12.4)")(itsum.weights(k)).substr(0, 12);
    }
    out << text << "\n";
  }
  std::int32_t ipar = 0;
  for (std::int32_t r = 0; r <= numbers.krand; ++r) {
    std::string b(78, '*');
    std::string title = r == 0 ? std::string(" Means & ranges for residual covariances  ")
                               : " Means & ranges for RE" + base::format_of("(i3)")(r).substr(0, 3) + "   " +
                                     quoted(model.krandom(r)) + "  ";
    title += " ";
    b.replace(5, title.size(), title);
    out << "\n" << b << "\n";
    const std::int32_t kf = model.kkfit(r);
    for (std::int32_t i = 1; i <= kf; ++i)
      for (std::int32_t j = i; j <= kf; ++j) {
        // The covariances of a diagonal matrix are no parameters. They are skipped before ipar is
        // counted up, which keeps the number in step with the names in estimates.covnames.
        if (model.diagonal(r) && j > i) continue;
        ++ipar;
        std::int32_t n = 0;
        double sum = 0.0, lo = 1e36, hi = -1e36;
        for (std::int32_t k = 1; k <= itsum.nfiles; ++k) {
          const std::int32_t nt = plpool.itr(0, k);
          for (std::int32_t p = 1; p <= nt; ++p)
            for (std::int32_t qq = p; qq <= nt; ++qq) {
              const std::int32_t a = plpool.itr(p, k), c = plpool.itr(qq, k);
              // Each pair of a part is visited once, in the order of that part, so both orders of
              // the traits have to be accepted.
              if (!((a == i && c == j) || (a == j && c == i))) continue;
              // In the units of the traits.
              const double x = plpool.pcovs(p, qq, r, k) * row_unit(r, i) * row_unit(r, j);
              // A 0 on a row at zero of the part (its variance 0) is an
              // estimate at zero; any other 0 is no estimate.
              const bool row_at_zero = plpool.pcovs(p, p, r, k) == 0.0 || plpool.pcovs(qq, qq, r, k) == 0.0;
              if (x == 0.0 && !row_at_zero) continue;
              ++n;
              sum += x;
              if (x < lo) lo = x;
              if (x > hi) hi = x;
            }
        }
        // A parameter beyond the end of the list of names gets a blank name instead of a read
        // outside the array.
        const std::string cname = ipar <= estimates.covnames.ubound() ? estimates.covnames(ipar) : std::string();
        // The formatted text ends with a line end; it is cut off so that the values follow on the
        // same line.
        const std::string first = base::format_of("(i4,2x,a,i6)")(ipar, base::pad(cname, 14).substr(0, 14), n);
        std::string lead = first.substr(0, first.size() - 1);
        // A range is printed only from two values on. A single value is its own mean, and a
        // residual element without any estimate is printed as 0; only a random effect without one
        // is marked as missing, here and on the terminal.
        if (n >= 2) {
          out << lead << base::format_of("(3g15.6)")(sum / n, lo, hi);
        } else if (n == 1 || r == 0) {
          out << lead << base::format_of("(g15.6)")(sum);
        } else {
          std::string l = lead + base::format_of("(g15.6,2x,a)")(sum, "Missing estimate???");
          out << l;
          std::cout << l;
          // The pause waits only for a user at a terminal.
          if (interactive()) trz_pause();
        }
      }
    out << " Eigenvalues of averaged covariance matrix\n";
    std::vector<double> ev;
    for (std::int32_t i = 1; i <= kf; ++i) ev.push_back(plpool.eigall(i, r, 0));
    if (!ev.empty()) out << base::format_of("(9g14.6)")(std::span<const double>(ev));
  }
  out.close_part();
  // The estimations store their own eigenvalues in this array, the first of them in slot 0 again,
  // so the averages must not remain in it.
  plpool.eigall.fill(0.0);
}

// Both matrices are symmetric, q by q and stored by columns. Only the diagonal and one triangle
// are read, and the triangle counts twice: differences of 1 and 2 on the diagonal and 2 beside it
// give sqrt(5 + 4 + 4) = 3.606.
double frobenius(const double* a, const double* b, std::int32_t q) {
  double f1 = 0.0, f2 = 0.0;
  for (std::int32_t i = 0; i < q; ++i) {
    const double c = a[i + q * i] - b[i + q * i];
    f1 += c * c;
    for (std::int32_t j = i + 1; j < q; ++j) {
      const double d = a[j + q * i] - b[j + q * i];
      f2 += d * d;
    }
  }
  return std::sqrt(f1 + f2 + f2);
}

namespace part_output_internal {

// The pooled best point as written (its log L and its matrices, in the
// units of the traits): a file that cannot be read fails this estimation,
// and the matrices of an earlier one are never published instead. The
// model's matrices take the point in standard units.
struct PooledPoint {
  double xx = 0.0;
  base::Mat<double> user_cov{"pooled point in the units of the traits"};
};

PooledPoint read_pooled_point(const std::string& bname, std::int32_t itf) {
  const std::int32_t krand = numbers.krand;
  LineSource src;
  PooledPoint pt;
  double& xx = pt.xx;
  base::Mat<double>& user_cov = pt.user_cov;
  std::string first;
  // Stays empty if the file cannot be loaded, its first line is missing or blank, or the first
  // word is not a number; all of these end in the same stop.
  std::optional<double> v;
  if (src.load(bname) && src.read_line(first)) {
    const std::vector<std::string> t = tokens(first);
    if (!t.empty()) v = base::to_real(t[0]);
  }
  if (!v)
    stop_lines({"Pooled estimation failed: best point file " + quoted(bname) + " cannot be read",
                "  ... no estimates are written for tuning factor " + std::to_string(itf == 0 ? 0.0 : penalties.ptvec(itf))});
  xx = *v;
  // The values are read into a copy, so model.cov is replaced only after every matrix has been
  // read in full.
  base::Mat<double> cov = model.cov;
  for (std::int32_t k = 0; k <= krand; ++k) {
    const std::int32_t qk = model.kkfit(k);
    // One value per trait for a diagonal matrix, otherwise a full triangle: 4 traits give 4 or 10
    // values.
    const std::size_t nv =
        model.diagonal(k) ? static_cast<std::size_t>(qk) : static_cast<std::size_t>(qk * (qk + 1) / 2);
    std::vector<double> vals;
    if (!src.read_reals(nv, vals))
      stop_lines({"Pooled estimation failed: best point file " + quoted(bname) + " cannot be read",
                  "  ... record of matrix " + std::to_string(k) + " incomplete or not numeric",
                  "  ... no estimates are written for tuning factor " + std::to_string(itf == 0 ? 0.0 : penalties.ptvec(itf))});
    for (std::size_t e = 0; e < nv; ++e) cov(static_cast<base::index_t>(e) + 1, k) = vals[e];
  }
  // The file is in the units of the traits; the pooling works in
  // standard units.
  user_cov = cov;
  // The conversion changes cov itself, so the copy in the units of the traits has to be taken
  // before it.
  matrices_to_standard(cov);
  model.cov = cov;
  return pt;
}

// The heading of the block of tuning factor itf; returns the name of the
// copy of the best point of the factor.
std::string factor_heading(base::StagedPart& out, std::int32_t itf, const std::string& bname) {
  std::string copy_name = bname;
  if (itf == 0) {
    out << base::format_of("(/1x,a,t25,1h=,i7)")("No. of parameters", estimates.nparm);
    copy_name += "_unpen";
  } else {
    out << "\n" << std::string(78, '=') << "\n";
    std::string line(78, '=');
    // The title is 16 characters and the number 12; the field is filled to the 37 characters it
    // replaces, which keeps the rule 78 wide.
    std::string field = " Tuning factor =" + base::format_of("(f12.5)")(penalties.ptvec(itf)).substr(0, 12);
    field.resize(37, ' ');
    line.replace(5, 37, field);
    out << line << "\n";
    // The blanks on both sides of the formatted number are removed, so that the file name contains
    // none: a factor of 0.5 ends in _t0.500000.
    std::string t = base::format_of("(g14.6)")(penalties.ptvec(itf));
    t = std::string(base::trim_right(t));
    t.erase(0, t.find_first_not_of(' '));
    copy_name += "_t" + t;
  }
  return copy_name;
}

// The copy of the best point of the factor.
void copy_best_point(const std::string& copy_name, const PooledPoint& pt, std::int32_t itf) {
  const std::int32_t krand = numbers.krand;
  const double xx = pt.xx;
  // Written from the values as they were read, in the units of the traits; model.cov is in
  // standard units by now and would not match the original file.
  const base::Mat<double>& user_cov = pt.user_cov;
  base::TextOutFile c(copy_name);
  c << base::list_line(xx, estimates.nparm, penalties.ptvec(itf));
  for (std::int32_t k = 0; k <= krand; ++k) {
    const std::int32_t qk = model.kkfit(k);
    const std::int32_t nv = model.diagonal(k) ? qk : qk * (qk + 1) / 2;
    std::vector<double> v;
    for (std::int32_t e = 1; e <= nv; ++e) v.push_back(user_cov(e, k));
    c << base::list_line(std::span<const double>(v));
  }
  c.commit();
}

// The eigenvalues of each pooled matrix raised to the floor of the parts
// (plpool.part_small) where one lies below it; a matrix held at a lower
// rank is written at its rank.
void floor_pooled_eigenvalues(std::int32_t q) {
  const std::int32_t krand = numbers.krand;
  base::Vec<double> www(q * (q + 1) / 2, "www");
  base::Mat<double> s(q, q, "s");
  for (std::int32_t k = 0; k <= krand; ++k) {
    if (plpool.is_lowered(k)) continue;
    const std::int32_t qk = model.kkfit(k);
    for (std::int32_t j = 1; j <= q; ++j)
      for (std::int32_t i = 1; i <= q; ++i) s(i, j) = plpool.sig(i, j, k);
    // Here the covariance matrix itself is tested, in standard units, not its correlations as in
    // average_covs.
    full2half(s, www, q, qk);
    eigem(www, eigendec.eig, numbers.zero, numbers.eigzer, eigendec.es, q, eigendec.vv, qk, eigendec.ineg);
    bool low = false;
    for (std::int32_t i = 1; i <= qk; ++i)
      if (eigendec.eig(i) < plpool.part_small) low = true;
    // The matrix is rebuilt only if an eigenvalue is too small, so the others keep their exact
    // values. With a floor of 0.0001, eigenvalues 1.5 and 0.00001 become 1.5 and 0.0001. Nothing
    // is scaled back, so the variances can rise a little.
    if (low)
      for (std::int32_t j = 1; j <= qk; ++j)
        for (std::int32_t i = 1; i <= qk; ++i) {
          double v = 0.0;
          for (std::int32_t l = 1; l <= qk; ++l)
            v += eigendec.vv(i, l) * std::max(eigendec.eig(l), plpool.part_small) * eigendec.vv(j, l);
          plpool.sig(i, j, k) = v;
        }
  }
}

// The block of each pooled matrix, in the units of the traits, with its
// distance from the unpenalised estimates and its eigenvalues kept.
void write_pooled_matrices(base::StagedPart& out, std::int32_t itf, const base::Mat<double>& sigp_user, bool phenvar,
                           std::vector<std::string>& qjsum, base::Mat<double>& txsum) {
  const std::int32_t q = numbers.mfit, krand = numbers.krand;
  base::Vec<double> www(q * (q + 1) / 2, "www");
  base::Mat<double> s(q, q, "s");
  for (std::int32_t k = 0; k <= krand; ++k) {
    std::string line(78, '*');
    if (k == 0) {
      std::string t = " Estimates of residual covariances  ";
      t.resize(37, ' ');
      line.replace(5, 37, t);
      out << "\n" << line << "\n";
    } else {
      const std::string t = " Estimates for RE" + base::format_of("(i3)")(k).substr(0, 3) + "   " +
                            quoted(model.krandom(k)) + "  ";
      line.replace(5, t.size(), t);
      // A long name of a random effect makes the heading longer than 78 characters: a title of 80
      // gives a line of 85, and nothing of it is cut.
      out << "\n" << line.substr(0, std::max<std::size_t>(78, 5 + t.size())) << "\n";
      out << base::format_of("(6x,a,3x,a)")("Covariance structure = ", model.kovrnd(k));
    }
    // The results in the units of the traits (the distances from the
    // unpenalised estimates too).
    const std::int32_t qk = model.kkfit(k);
    s = pooled_to_user(slice3(plpool.sig, k), k, qk);
    // Slot 0 of plpool.zig holds the matrices of the unpenalised estimation, so that one must have
    // been written before any with a tuning factor.
    if (itf >= 1) {
      const double d = frobenius(s.data(), pooled_to_user(slice4(plpool.zig, k, 0), k, qk).data(), q);
      out << base::format_of("(6x,a,g12.5)")("F-norm diff(unpenal) =", d);
      // Adds up the distances of the separate matrices, k = 0 to krand; this is a sum of norms,
      // not the norm over all matrices together. It builds on whatever fnorm(itf) holds at the
      // start.
      plpool.fnorm(itf) += d;
    }
    write_covmat(out, k, model.kkfit(k), model.krfit(k), s, sigp_user, phenvar, qjsum, txsum, approxai::Inseparable{});
    // The eigenvalues of the matrix as written (after the floor).
    full2half(s, www, q, qk);
    eigem_relative(www, eigendec.eig, numbers.zero, numbers.eigzer, eigendec.es, q, eigendec.vv, qk, eigendec.ineg);
    for (std::int32_t i = 1; i <= qk; ++i) plpool.eigall(i, k, itf) = eigendec.eig(i);
  }
}

// The block of the phenotypic covariances.
void write_phenotypic_block(base::StagedPart& out, std::int32_t itf, const base::Mat<double>& sigp_user,
                            std::vector<std::string>& qjsum, base::Mat<double>& txsum) {
  const std::int32_t q = numbers.mfit, krand = numbers.krand;
  std::string line(78, '*');
  const std::string t = " Estimates of phenotypic covariances  ";
  line.replace(5, t.size(), t);
  out << "\n" << line << "\n";
  // The comparison uses layer krand + 1 of plpool.zig, which part_writestims fills with the
  // phenotypic matrix. Its distance is kept in fnormp, apart from the sum in fnorm.
  if (itf >= 1) {
    const double d =
        frobenius(sigp_user.data(), pooled_to_user(slice4(plpool.zig, krand + 1, 0), krand + 1, q).data(), q);
    out << base::format_of("(6x,a,g12.5)")("F-norm diff(unpenal) =", d);
    plpool.fnormp(itf) = d;
  }
  write_covmat(out, krand + 1, numbers.nq, numbers.nq, sigp_user, sigp_user, false, qjsum, txsum,
               approxai::Inseparable{});
}

}  // namespace part_output_internal

// Called once for each estimation, with itf = 0 for the unpenalised one, which has to come first
// because later blocks are compared with it. The best point is read before the results file is
// opened, so an unreadable point adds nothing to that file.
void part_writestims(std::int32_t itf) {
  using namespace part_output_internal;
  const std::int32_t q = numbers.mfit, krand = numbers.krand;
  const std::string bname = trimmed(filenames.partbestfile);
  const PooledPoint pt = read_pooled_point(bname, itf);
  if (estimates.covvec.allocated()) estimates.covvec.fill(0.0);
  covvec2sig(plpool.sig);
  // The limit at 0 keeps a negative count from turning into a huge size; there is always at least
  // one line of 120 blanks.
  std::vector<std::string> qjsum(static_cast<std::size_t>(std::max(estimates.nsigz, 0)) + 1, std::string(120, ' '));
  base::Mat<double> txsum(1, 4, 0, krand + 1, "txsum");
  txsum.fill(0.0);
  // Opened without a fresh start, so the block is added to what write_partinfo and earlier
  // estimations have written.
  base::StagedPart out(trimmed(filenames.partestfile));
  const std::string copy_name = factor_heading(out, itf, bname);
  // Without penalties there is one estimation and its best point file is enough; with them each
  // factor gets a copy under its own name.
  if (penalties.npenal > 0) copy_best_point(copy_name, pt, itf);
  alloc_eig(q);
  // The floor comes before the matrices are kept in plpool.zig and before the phenotypic matrix is
  // formed, so the printed values, the distances and the sums all rest on the same matrices.
  floor_pooled_eigenvalues(q);
  for (std::int32_t k = 0; k <= krand; ++k)
    for (std::int32_t j = 1; j <= q; ++j)
      for (std::int32_t i = 1; i <= q; ++i) plpool.zig(i, j, k, itf) = plpool.sig(i, j, k);
  bool phenvar = false;
  base::Mat<double> sigp(q, q, "sigp");
  sigp.fill(0.0);
  // Without random effects the phenotypic matrix would only repeat the residual one; phenvar then
  // stays false, sigp stays 0 and no phenotypic block is written.
  if (krand > 0) calc_phenvars(plpool.sig, phenvar, sigp);
  if (phenvar)
    for (std::int32_t j = 1; j <= q; ++j)
      for (std::int32_t i = 1; i <= q; ++i) plpool.zig(i, j, krand + 1, itf) = sigp(i, j);
  const base::Mat<double> sigp_user = pooled_to_user(sigp.data(), krand + 1, q);
  write_pooled_matrices(out, itf, sigp_user, phenvar, qjsum, txsum);
  if (phenvar) write_phenotypic_block(out, itf, sigp_user, qjsum, txsum);
  // With penalties the file is not finished here, as blocks of further tuning factors can follow.
  if (penalties.npenal == 0) write_trzbottom(out);
  out.close_part();
}
}  // namespace tarsil
