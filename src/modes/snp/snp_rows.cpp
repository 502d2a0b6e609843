// The rows of one QTL's SNP equations: the allele counts of the QTL, the
// pass over the recoded data that builds the rows, and the completion of
// the factor of the equations without SNPs by them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmmrows.h"
#include "equations/recoding/recodedata.h"
#include "modes/snp/snp_vimble.h"
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/snp_analyses.h"
#include "state/sparse.h"

namespace tarsil {

namespace snpvimble {

namespace {
// The allele-count file, open from setup to the end of the run.
std::unique_ptr<base::FreeReader> qtl_unit;
std::string line_format;

std::string file_name() {
  return std::string(base::trim_right(snp_analyses.qtlreal ? filenames.qtlfrqfile2 : filenames.qtlfrqfile));
}

[[noreturn]] void cut_short(std::int32_t k, const QtlLabel& label) {
  const std::int64_t last = qtl_unit ? qtl_unit->line_number() : 0;
  errorlines.errl.put(1, "***** ERROR : file \"" + file_name() + "\" ends after line " + std::to_string(last) +
                             ", inside QTL no. " + std::to_string(snp_analyses.mqtl + 1) + " \"" +
                             std::string(base::trim_right(label.name)) + "\"");
  errorlines.errl.put(2, "      after " + std::to_string(k - 1) + " of its " + std::to_string(snp_analyses.nqtl) +
                             " columns of allele counts: give one column per SNP covariable, " +
                             std::to_string(numbers.nsubject) + " counts each");
  write_errlines(1, 2, true);
  throw ProgrammedStop("cut short");  // not reached
}

// The largest magnitude of a real allele count: far beyond any count of
// alleles, and small enough that the powers and sums of the equations stay
// finite.
constexpr double max_real_count = 1.0e6;

// Column k of the current QTL in the real layout: the counts of the
// subjects in order, beginning on a new line and going on over as many
// lines as needed; the line of the last count holds nothing after it.
// False when the file ends before the first column of a QTL without a
// name line (no QTL left).
bool real_column(base::FreeReader& in, std::int32_t k, const QtlLabel& label) {
  SnpAnalysesBlock& s = snp_analyses;
  const std::int32_t ns = numbers.nsubject;
  const std::string qtl = "\"" + std::string(base::trim_right(label.name)) + "\"";
  std::int32_t i = 0;
  while (i < ns) {
    if (!in.next_record()) {
      if (i == 0 && k == 1 && !s.qtlname) return false;
      cut_short(k, label);
    }
    const std::int32_t items = in.item_count();
    if (i + items > ns)
      in.fail("holds " + std::to_string(items) + " values, " + std::to_string(i + items - ns) +
              " more than the " + std::to_string(ns) + " allele counts of column " + std::to_string(k) + " of " + qtl +
              (i > 0 ? " (" + std::to_string(i) + " counts on the lines before)" : std::string()) +
              ": give one count per subject, each column of counts beginning on a new line");
    for (std::int32_t t = 1; t <= items; ++t) {
      const double v = in.item_real(t);
      if (!(std::fabs(v) <= max_real_count))
        in.fail_item(t, "the allele count " + std::string(in.item_text(t)) + " of " + qtl +
                            " lies beyond -1000000..1000000: give the count of the subject");
      s.rqtl(++i, k) = v;
    }
  }
  return true;
}
}  // namespace

void setup_allelcounts() {
  SnpAnalysesBlock& s = snp_analyses;
  const std::string name = file_name();
  qtl_unit = std::make_unique<base::FreeReader>(name);
  if (options.verbose) std::cout << " File \"" << name << "\" found & opened\n";
  const std::int32_t ns = numbers.nsubject, nq = s.nqtl;
  auto alloc = [&](const char* what, auto&& body) {
    try {
      body();
    } catch (const ProgrammedStop&) {
      throw ProgrammedStop(what);
    }
  };
  if (s.qtlreal) {
    std::cout << " Reading SNP allele counts as space-separated REAL no.s\n"
              << " Skipping monomorphic check ...\n";
    alloc("alloc rqtl", [&] {
      s.qtlmean.deallocate();
      s.qtlmean.allocate(1, nq);
      s.rqtl.deallocate();
      s.rqtl.allocate(1, ns, 1, nq);
    });
    s.rqtl.fill(0.0);
  } else {
    line_format = "(" + std::to_string(ns) + "i1)";
    std::cout << " Reading SNP allele counts with format: " << line_format << "\n";
    alloc("alloc iqtl", [&] {
      s.qtlmean.deallocate();
      s.qtlmean.allocate(1, nq);
      s.iqtl.deallocate();
      s.iqtl.allocate(1, ns, 1, nq);
    });
    s.iqtl.fill(0);
  }
  s.qtlmean.fill(0.0);
}

void close_allelcounts() { qtl_unit.reset(); }

void get_allelcounts(std::int32_t n, std::int32_t& nread, QtlLabel& label) {
  SnpAnalysesBlock& s = snp_analyses;
  if (!qtl_unit) throw InternalFault("get_allelcounts: the allele-count file is not open");
  base::FreeReader& in = *qtl_unit;
  const std::int32_t ns = numbers.nsubject;
  nread = 0;
  if (s.qtlname) {
    std::string_view line;
    if (!in.read_line(line)) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The name is the first 20 characters: a longer one would be cut, and
    // two names might then read the same.
    if (line.find_first_not_of(" \t", 20) != std::string_view::npos) {
      errorlines.errl.put(1, "***** ERROR : file \"" + in.name() + "\", line " + std::to_string(in.line_number()) +
                                 ": the name of QTL no. " + std::to_string(s.mqtl + 1) + " runs past column 20");
      errorlines.errl.put(2, "      give a name of at most 20 characters, alone on its line (QTLEFF ... NAMES)");
      write_errlines(1, 2, true);
    }
    std::string name(line.substr(0, 20));
    name.resize(20, ' ');
    label.name = name;
  } else {
    label.name = base::pad("QTLeffect" + std::to_string(s.mqtl + 1), 20);
  }
  label.note.assign(14, ' ');
  if (s.qtlreal)
    s.rqtl.fill(0.0);
  else
    s.iqtl.fill(0);
  for (std::int32_t k = 1; k <= n; ++k) {
    if (s.qtlreal) {
      if (!real_column(in, k, label)) return;  // no QTL left
    } else {
      std::string_view line;
      if (!in.read_line(line)) {
        if (k == 1 && !s.qtlname) return;  // no QTL left
        cut_short(k, label);
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // One digit per subject: a shorter line would leave the last subjects
      // with counts of 0.
      if (line.size() < static_cast<std::size_t>(ns)) {
        errorlines.errl.put(1, "***** ERROR : file \"" + in.name() + "\", line " + std::to_string(in.line_number()) +
                                   " holds " + std::to_string(line.size()) + " allele counts for \"" +
                                   std::string(base::trim_right(label.name)) + "\"");
        errorlines.errl.put(2, "      expected one digit for each of the " + std::to_string(ns) +
                                   " subjects (blank for 0)");
        write_errlines(1, 2, true);
      }
      const std::size_t len = static_cast<std::size_t>(ns);
      // Past the last subject only blanks: a character there is a count
      // of no subject (a line of another SNP joined on, a subject too many).
      const std::size_t past = line.find_first_not_of(" \t", len);
      if (past != std::string_view::npos) {
        errorlines.errl.put(1, "***** ERROR : file \"" + in.name() + "\", line " + std::to_string(in.line_number()) +
                                   " holds \"" + std::string(1, line[past]) + "\" in column " +
                                   std::to_string(past + 1) + ", past the counts of the " + std::to_string(ns) +
                                   " subjects");
        errorlines.errl.put(2, "      give one digit for each subject and nothing after the last, for \"" +
                                   std::string(base::trim_right(label.name)) + "\"");
        write_errlines(1, 2, true);
      }
      for (std::size_t c = 0; c < len; ++c) {
        const char ch = line[c];
        if (ch == ' ') continue;
        if (ch < '0' || ch > '2') {
          errorlines.errl.put(1, "Error reading QTL frequencies for " + std::to_string(k) + " " +
                                     std::string(base::trim_right(label.name)));
          errorlines.errl.put(2, "... file \"" + in.name() + "\", line " + std::to_string(in.line_number()) +
                                     ", column " + std::to_string(c + 1) + ": \"" + std::string(1, ch) +
                                     "\" is no allele count: give 0, 1 or 2 (blank for 0)");
          write_errlines(1, 2, true);
        }
        s.iqtl(static_cast<std::int32_t>(c) + 1, k) = ch - '0';
      }
      if (options.details) {
        std::string digits;
        for (std::int32_t i = 1; i <= ns; ++i) digits += static_cast<char>('0' + s.iqtl(i, k));
        std::cout << digits << "\n";
      }
      const std::int32_t c0 = ns >= 1 ? s.iqtl(1, k) : 0;
      bool same = ns >= 1;
      for (std::int32_t i = 2; i <= ns && same; ++i) same = s.iqtl(i, k) == c0;
      if (same) {
        errorlines.errl.set(1, base::list_line("All allele counts are the same! ", s.mqtl, k, c0));
        write_errlines(1, 1, false);
        label.note = base::format_of("(a12,i2)")("all counts =", c0).substr(0, 14);
        label.note.resize(14, ' ');
      }
    }
    ++nread;
  }
  if (options.details) std::cout << base::list_line(s.mqtl, label.name);
}

}  // namespace snpvimble

namespace {
double count(std::int32_t isubj, std::int32_t k) {
  const SnpAnalysesBlock& s = snp_analyses;
  return s.qtlreal ? s.rqtl(isubj, k) : static_cast<double>(s.iqtl(isubj, k));
}
}  // namespace

namespace {

// The couplings of the current subject's equations with the SNP equations,
// added through at(irow, jrow) (jrow an SNP equation).
template <class At>
void couplings(At&& at) {
  SnpAnalysesBlock& s = snp_analyses;
  const std::int32_t lim1 = numbers.lim1, nsrow1 = s.nsrow1;
  for (std::int32_t i = 1; i <= datavecs.nrgg; ++i) {
    const std::int32_t irow = datavecs.jvec(i);
    if (irow <= 0) continue;
    for (std::int32_t j = 1; j <= lim1; ++j) {
      const double q = sparse.qhq(j, i);
      if (q == 0.0) continue;
      const std::int32_t jrow = orders.ieqnew(mmequations.cv_minus + j);
      if (jrow > nsrow1) at(irow, jrow) += sparse.qhq(s.qtlskip(j), i);
    }
  }
}

}  // namespace

void qhq2mmm_part() {
  couplings([](std::int32_t i, std::int32_t j) -> double& { return snp_analyses.xdense(i, j); });
}

namespace {

using snpvimble::BatchRows;
using snpvimble::QtlRows;

// The state of one QTL in and out of the state blocks: its counts, their
// means, the covariable block and the SNP right-hand sides.
void swap_qtl(QtlRows& q) {
  SnpAnalysesBlock& s = snp_analyses;
  if (s.qtlreal)
    s.rqtl.swap(q.rqtl);
  else
    s.iqtl.swap(q.iqtl);
  s.qtlmean.swap(q.qtlmean);
  sparse.xhx.swap(q.xhx);
  for (std::int32_t i = s.nsrow1 + 1; i <= s.nsrow2; ++i)
    std::swap(sparse.xrhs(i), q.rhs[static_cast<std::size_t>(i - s.nsrow1 - 1)]);
}

struct Swapped {
  QtlRows& q;
  explicit Swapped(QtlRows& x) : q(x) { swap_qtl(q); }
  ~Swapped() { swap_qtl(q); }
  Swapped(const Swapped&) = delete;
  Swapped& operator=(const Swapped&) = delete;
};

void qtl_means() {
  SnpAnalysesBlock& s = snp_analyses;
  const std::int32_t ns = numbers.nsubject;
  for (std::int32_t k = 1; k <= s.nqtl; ++k) {
    double sum = 0.0;
    if (s.qtlreal) {
      for (std::int32_t i = 1; i <= ns; ++i) sum += s.rqtl(i, k);
    } else {
      std::int64_t isum = 0;
      for (std::int32_t i = 1; i <= ns; ++i) isum += s.iqtl(i, k);
      sum = static_cast<double>(isum);
    }
    s.qtlmean(k) = ns > 0 ? sum / ns : 0.0;
  }
}

// The current subject's SNP covariables set to the current QTL's centred
// counts and its block built.
void subject_block(std::int32_t isubj) {
  SnpAnalysesBlock& s = snp_analyses;
  for (std::int32_t iobs = 1; iobs <= datavecs.kobs; ++iobs) {
    const std::int32_t iq = datavecs.ynq(iobs);
    for (std::int32_t k = 1; k <= s.nqtl; ++k) {
      const std::int32_t jqtl = s.qtleff(iq, k);
      std::int32_t m = 0;
      double zz = 0.0;
      for (std::int32_t jcov = 1; jcov <= numbers.ncov(iq); ++jcov) {
        if (jcov == jqtl) zz = count(isubj, k) - s.qtlmean(k);
        if (mudmap.cv_type(jcov, iq).substr(0, 3) != "POL") {
          ScreenAndLog() << " qtl covariable which is not polynomial\n";
          trz_notyet();
        }
        double xx = 1.0;
        if (model.nreg0(jcov, iq) == 0) ++m;
        const std::int32_t p = std::abs(model.nreg(jcov, iq));
        for (std::int32_t o = 1; o <= p; ++o) {
          ++m;
          if (jcov == jqtl) {
            xx *= zz;
            datavecs.xcov(m, iobs) = xx;
          }
        }
      }
    }
  }
  clear_qhq();
  for (std::int32_t r = 1; r <= datavecs.nobs; ++r) {
    const std::int32_t iq = datavecs.ynq(r);
    get_row(r, iq, sparse.row, sparse.lrow);
    row2qhq(r, iq, sparse.row, sparse.lrow);
  }
}

// The covariable block of the current QTL into its SNP rows, set through
// at(irow, jrow) (jrow an SNP equation).
template <class At>
void covariable_rows(At&& at) {
  SnpAnalysesBlock& s = snp_analyses;
  const std::int32_t lim1 = numbers.lim1;
  for (std::int32_t j = 0; j <= lim1; ++j) sparse.lrow(j) = false;
  for (std::int32_t i = 1; i <= s.mskip; ++i) sparse.lrow(s.qtlskip(i)) = true;
  for (std::int32_t i = 1; i <= s.mskip; ++i) {
    const std::int32_t irow = orders.ieqnew(mmequations.cv_minus + i);
    if (irow <= 0) continue;
    const std::int32_t i1 = s.qtlskip(i);
    at(irow, irow) = sparse.xhx(i1, i1);
    for (std::int32_t j = i + 1; j <= s.mskip; ++j) {
      const std::int32_t jrow = orders.ieqnew(mmequations.cv_minus + j);
      if (jrow > 0) at(jrow, irow) = sparse.xhx(i1, s.qtlskip(j));
    }
    for (std::int32_t j = 1; j <= lim1; ++j) {
      if (sparse.lrow(j)) continue;
      const std::int32_t jrow = orders.ieqnew(mmequations.cv_minus + j);
      if (jrow > 0) at(jrow, irow) = j < i1 ? sparse.xhx(j, i1) : sparse.xhx(i1, j);
    }
  }
}

}  // namespace

void build_mmm_parts(std::vector<QtlRows>& batch, BatchRows& rows) {
  SnpAnalysesBlock& s = snp_analyses;
  const std::int32_t n1 = s.nsrow1, n2 = s.nsrow2;
  const std::int64_t nn = std::max(n2 - n1, 0);
  rows.width = nn * static_cast<std::int64_t>(batch.size());
  try {
    rows.rows.assign(static_cast<std::size_t>(std::max(n2, 0) * rows.width), 0.0);
  } catch (const std::bad_alloc&) {
    throw ProgrammedStop("alloc xdense: no room for the SNP rows of " + std::to_string(batch.size()) + " QTLs");
  }
  for (QtlRows& q : batch) {
    // Each QTL starts from zero right-hand sides and covariable block,
    // shaped as the state blocks are.
    if (sparse.xhx.allocated()) {
      if (!q.xhx.allocated()) q.xhx = sparse.xhx;
      q.xhx.fill(0.0);
    }
    if (!q.qtlmean.allocated()) q.qtlmean = s.qtlmean;
    q.rhs.assign(static_cast<std::size_t>(nn), 0.0);
    const Swapped in(q);
    qtl_means();
  }
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  if (options.details) std::cout << base::list_line("start mmm_data_muv_part");
  dvec_combs_muv(options.principal);
  const std::int32_t ns = numbers.nsubject;
  const std::int64_t w = rows.width;
  double* r = rows.rows.data();
  for (std::int32_t isubj = 1; isubj <= ns; ++isubj) {
    get_recdata(isubj, 52, 53);
    bool no_contrib = false;
    get_rinv_muv(0, datavecs.icombi, datavecs.nobs, no_contrib);
    if (no_contrib) continue;
    get_dvec_muv(0, datavecs.icombi);
    if (options.weighted) scale_obs(0);
    for (std::size_t b = 0; b < batch.size(); ++b) {
      const Swapped in(batch[b]);
      subject_block(isubj);
      const std::int64_t off = static_cast<std::int64_t>(b) * nn - n1 - 1;
      couplings([&](std::int32_t i, std::int32_t j) -> double& { return r[(i - 1) * w + off + j]; });
    }
  }
  for (std::size_t b = 0; b < batch.size(); ++b) {
    const Swapped in(batch[b]);
    const std::int64_t off = static_cast<std::int64_t>(b) * nn - n1 - 1;
    covariable_rows([&](std::int32_t i, std::int32_t j) -> double& { return r[(i - 1) * w + off + j]; });
  }
  deall_recdata(52, 53);
}

void take_qtl_rows(const BatchRows& rows, std::size_t b) {
  SnpAnalysesBlock& s = snp_analyses;
  const std::int32_t n1 = s.nsrow1, n2 = s.nsrow2;
  const std::int64_t nn = n2 - n1, w = rows.width;
  for (std::int32_t j = n1 + 1; j <= n2; ++j) {
    const double* from = rows.rows.data() + static_cast<std::int64_t>(b) * nn + (j - n1 - 1);
    for (std::int32_t i = 1; i <= n2; ++i) s.xdense(i, j) = from[(i - 1) * w];
  }
}

void build_mmm_part() {
  SnpAnalysesBlock& s = snp_analyses;
  std::vector<QtlRows> one(1);
  QtlRows& q = one.front();
  if (s.qtlreal)
    q.rqtl = s.rqtl;
  else
    q.iqtl = s.iqtl;
  BatchRows rows;
  build_mmm_parts(one, rows);
  take_qtl_rows(rows, 0);
  for (std::int32_t i = s.nsrow1 + 1; i <= s.nsrow2; ++i)
    sparse.xrhs(i) = q.rhs[static_cast<std::size_t>(i - s.nsrow1 - 1)];
  if (sparse.xhx.allocated()) sparse.xhx.swap(q.xhx);
  s.qtlmean.swap(q.qtlmean);
}

void complete_cholfact_batch(BatchRows& rows) {
  const std::int32_t n1 = snp_analyses.nsrow1;
  const std::int64_t w = rows.width;
  if (w == 0 || n1 < 1) return;
  // One thread: the sweep is bound by memory, and a team sharing the
  // columns of every row (each member walking the whole factor) took twice
  // as long on 32 columns.
  double* y = rows.rows.data();
  std::vector<double> xx(static_cast<std::size_t>(w));
  double* m = xx.data();
  // Pivot icol: each column's value there divided by the pivot (a zero
  // stays as it is); then that multiple of the pivot's column is taken from
  // the rows below. A zero multiple takes nothing from a finite value (the
  // factor of a completed factorisation is finite), so the columns go
  // without a test.
  auto pivot = [&](std::int32_t icol, double d) {
    double* yi = y + (icol - 1) * w;
    bool any = false;
    for (std::int64_t c = 0; c < w; ++c) {
      double v = yi[c];
      if (v != 0.0) {
        v /= d;
        yi[c] = v;
        any = true;
      }
      m[c] = v;
    }
    return any;
  };
  auto update = [&](std::int32_t jrow, double l) {
    double* yj = y + (jrow - 1) * w;
    for (std::int64_t c = 0; c < w; ++c) yj[c] -= m[c] * l;
  };
  if (options.dense_mme) {
    const base::Mat<double>& l = densemme.zhzfull;
    for (std::int32_t icol = 1; icol <= n1; ++icol) {
      const double* col = &l(1, icol);
      if (!pivot(icol, col[icol - 1])) continue;
      for (std::int32_t jrow = icol + 1; jrow <= n1; ++jrow) update(jrow, col[jrow - 1]);
    }
    return;
  }
  const std::int64_t* ix1 = sparse.ixvec1.ptr(1);
  const std::int32_t* ix2 = sparse.ixvec2.ptr(1);
  const std::int32_t* sub = sparse.ixsub.ptr(1);
  const double* val = sparse.xspars.ptr(1);
  const double* dia = sparse.dia.ptr(1);
  for (std::int32_t icol = 1; icol <= n1; ++icol) {
    if (!pivot(icol, dia[icol - 1])) continue;
    std::int32_t ksub = ix2[icol - 1];
    for (std::int64_t j = ix1[icol - 1]; j < ix1[icol]; ++j) {
      const std::int32_t jrow = sub[ksub++ - 1];
      if (jrow <= n1) update(jrow, val[j - 1]);
    }
  }
}

void complete_cholfact() {
  SnpAnalysesBlock& s = snp_analyses;
  const std::int32_t n1 = s.nsrow1, n2 = s.nsrow2;
  BatchRows rows;
  rows.width = n2 - n1;
  rows.rows.assign(static_cast<std::size_t>(std::max(n2, 0) * std::max<std::int64_t>(rows.width, 0)), 0.0);
  for (std::int32_t j = n1 + 1; j <= n2; ++j)
    for (std::int32_t i = 1; i <= n2; ++i) rows.at(i, j - n1 - 1) = s.xdense(i, j);
  complete_cholfact_batch(rows);
  take_qtl_rows(rows, 0);
}

}  // namespace tarsil
