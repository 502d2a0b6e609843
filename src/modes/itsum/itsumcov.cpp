// The iterative-summation run: covariance matrices estimated in analyses of
// subsets of the traits, listed in SubSetsList, are combined into full
// positive-definite matrices of the model, one covariance matrix after the
// other (the residual first), and written to PDMatrix.dat and PDBestPoint.
//
// For each matrix a start matrix is built from the plain averages of the
// subset estimates (correlations shrunk towards zero when their average is
// not positive definite) and refined by iterative summation of the
// expanded part matrices, weighted by the weights of their files.
#include "modes/itsum/itsumcov.h"
#include "modes/itsum/itsumcov_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "units/data_scale.h"
#include "linalg/qjroutines.h"
#include "modes/itsum/estimates_file.h"
#include "modes/itsum/get_filenames.h"
#include "modes/itsumcovmat.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/itsum.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"

namespace tarsil {

std::string latex_text(std::string_view text) {
  std::string s;
  for (char c : text) {
    switch (c) {
      case '\\': s += "\\textbackslash{}"; break;
      case '~': s += "\\textasciitilde{}"; break;
      case '^': s += "\\textasciicircum{}"; break;
      case '_': case '%': case '&': case '#': case '$': case '{': case '}':
        s += '\\';
        s += c;
        break;
      default: s += c;
    }
  }
  return s;
}

namespace itsumcov_internal {

// One estimates file of a subset analysis, read once.
struct EstimatesFile {
  std::string name;
  double weight = 1.0;
  std::int32_t nk = 0;
  std::vector<std::int32_t> traits;  // 1..nk, model numbering
  struct Block {
    std::string name;
    std::vector<double> hh;  // nk x nk by rows, 0-based
  };
  std::vector<Block> blocks;
};

// Reads an estimates file (every line of it checked by
// read_subset_estimates) and maps the traits' codes to the traits of the
// model: the writer gives each trait's code in the data file, which the
// model maps to its traits when it renumbers them.
EstimatesFile read_estimates(const std::string& name, double weight) {
  const SubsetEstimatesFile s = read_subset_estimates(name, numbers.nq, "ITSUM");
  EstimatesFile f;
  f.name = name;
  f.weight = weight;
  f.nk = s.nk;
  f.traits.assign(static_cast<std::size_t>(f.nk) + 1, 0);
  auto refuse = [&](const std::string& cause) {
    std::cout << base::list_line("Error 2 reading from file \"" + name + "\" ");
    errorlines.errl.put(1, "ITSUM: estimates file \"" + name + "\", line " + std::to_string(s.codes_line) + ": " + cause);
    errorlines.errl.put(2, "       ... give the codes of traits of the model, each once");
    write_errlines(1, 2, true);
  };
  std::set<std::int32_t> seen;
  for (std::int32_t i = 1; i <= f.nk; ++i) {
    const std::int32_t code = s.codes[static_cast<std::size_t>(i)];
    std::int32_t t = code;
    if (datafile.renumber_iq) t = (code >= 0 && code <= 42) ? datafile.iq_newno(code) : -1;
    if (t < 1 || t > numbers.nq) refuse("trait code " + std::to_string(code) + " is not a trait of the model");
    if (!seen.insert(t).second) refuse("trait code " + std::to_string(code) + " is given twice");
    f.traits[static_cast<std::size_t>(i)] = t;
  }
  // Each block is pooled into the matrix of its name: a block of another
  // name would be passed over.
  for (const SubsetEstimatesFile::Block& b : s.blocks) {
    std::string names;
    bool known = false;
    for (std::int32_t k = 0; k <= numbers.krand; ++k) {
      const std::string m(base::trim_right(model.krandom(k)));
      known = known || m == b.name;
      names += (k == 0 ? " \"" : ", \"") + m + "\"";
    }
    if (!known) {
      std::cout << base::list_line("Error reading from file \"" + name + "\" ");
      errorlines.errl.put(1, "ITSUM: estimates file \"" + name + "\", line " + std::to_string(b.line) + ": block \"" +
                                 b.name + "\" names no covariance matrix of the model");
      errorlines.errl.put(2, "       ... the model's matrices are" + names + ": give the estimates of a subset of its traits");
      write_errlines(1, 2, true);
    }
    f.blocks.push_back({b.name, b.hh});
  }
  return f;
}


std::vector<PartMatrix> collect_estimates(const Work& w, const std::vector<EstimatesFile>& files, std::int32_t k) {
  std::vector<PartMatrix> parts;
  const std::string want(base::trim_right(model.krandom(k)));
  for (const EstimatesFile& f : files) {
    std::int32_t found = 0;
    for (const EstimatesFile::Block& b : f.blocks) {
      if (b.name != want) continue;
      ++found;
      PartMatrix p;
      p.nk = f.nk;
      p.traits = f.traits;
      p.weight = f.weight;
      p.tri.assign(1, 0.0);
      for (std::int32_t i = 0; i < f.nk; ++i)
        for (std::int32_t j = i; j < f.nk; ++j)
          p.tri.push_back(b.hh[static_cast<std::size_t>(i) * static_cast<std::size_t>(f.nk) + static_cast<std::size_t>(j)]);
      parts.push_back(std::move(p));
    }
    if (found != 1) {
      errorlines.errl.put(1, "ITSUM: estimates file \"" + f.name + "\" holds " +
                                 (found == 0 ? std::string("no block") : std::to_string(found) + " blocks") +
                                 " for covariance matrix \"" + want + "\"");
      errorlines.errl.put(2, "       each listed file must give that matrix exactly once, so that its weight applies");
      write_errlines(1, 2, true);
    }
  }
  itsum.nsubsets = static_cast<std::int32_t>(parts.size());
  return parts;
}

std::string g16(double x) { return base::format_of("(g16.6)")(x).substr(0, 16); }

// The square of the unit of model trait t.
double unit2(std::int32_t t) { return trait_unit(t) * trait_unit(t); }


// The run reads no records: the units of the traits are those of the
// subset estimates (the phenotypic variance of each trait, its variances
// averaged over the files that estimate them), and the estimates go into
// standard units, where the summation works; what the run writes and says
// is in the units of the traits.
void to_standard_units(const Work& w, std::vector<EstimatesFile>& files) {
  PartVariances variances(w.krand, w.nq);
  auto matrix_of = [](const std::string& name) {
    for (std::int32_t k = 0; k <= numbers.krand; ++k)
      if (std::string(base::trim_right(model.krandom(k))) == name) return k;
    return -1;
  };
  for (const EstimatesFile& f : files)
    for (const EstimatesFile::Block& b : f.blocks)
      for (std::int32_t i = 1; i <= f.nk; ++i) {
        const double v = b.hh[static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(f.nk + 1)];
        if (v > 0.0) variances.add(matrix_of(b.name), f.traits[static_cast<std::size_t>(i)], v);
      }
  variances.set_units("the mean phenotypic variance of the subset estimates (no records read)");
  for (EstimatesFile& f : files)
    for (EstimatesFile::Block& b : f.blocks)
      for (std::int32_t i = 1; i <= f.nk; ++i)
        for (std::int32_t j = 1; j <= f.nk; ++j)
          b.hh[static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(f.nk) + static_cast<std::size_t>(j - 1)] /=
              trait_unit(f.traits[static_cast<std::size_t>(i)]) * trait_unit(f.traits[static_cast<std::size_t>(j)]);
}

void write_pdmatrix(Work& w, std::int32_t k, std::ostream& pd, std::ostream& best) {
  const std::int32_t n = model.kkfit(k);
  auto& save = w.rrsave[static_cast<std::size_t>(k)];
  std::fill(save.begin(), save.end(), std::array<double, 2>{0.0, 0.0});
  pd << "VAR  " << base::pad(base::trim_right(model.krandom(k)), 20) << base::format_of("(2i4)")(n, model.krfit(k));
  // The pooled matrix is in standard units (repaired there); the files
  // hold it in the units of the traits (position p of the matrix is model
  // trait iqnew(p)).
  auto user = [&w](std::int32_t i, std::int32_t j) { return w.vk1(i, j) * trait_unit(w.iqnew(i)) * trait_unit(w.iqnew(j)); };
  if (model.diagonal(k)) {
    for (std::int32_t i = 1; i <= n; ++i) pd << base::list_line(user(i, i));
    std::vector<base::FmtArg> row;
    for (std::int32_t i = 1; i <= n; ++i) row.emplace_back(user(i, i));
    best << base::list_directed(row);
    return;
  }
  std::int32_t neg = 0;
  tweak_matrix(w.vk1, 1e-4, w.nqnew, w.nq, neg, false);
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      if (k >= 1 && i == j && itsum.itsum_diafact > 1.0) {
        pd << base::list_line(user(i, i) * itsum.itsum_diafact);
      } else {
        pd << base::list_line(user(j, i));
      }
      if (!options.quorl) continue;
      // Kept by the pair of model traits, whatever the order of the matrix.
      const std::int32_t a = w.iqnew(i), b = w.iqnew(j);
      const std::size_t ij = static_cast<std::size_t>(ihmssf(a, b, w.nq));
      if (i == j) {
        save[ij] = {w.vk(i, i) * unit2(a), user(i, i)};
      } else {
        const double prod = w.vk1(i, i) * w.vk1(j, j);
        save[ij] = {w.rr0(j, i), prod > 0 ? w.vk1(j, i) / std::sqrt(prod) : 0.0};
      }
    }
  for (std::int32_t i = 1; i <= n; ++i) {
    std::vector<base::FmtArg> row;
    for (std::int32_t j = i; j <= n; ++j) row.emplace_back(user(i, j));
    best << base::list_directed(row);
  }
}

// What the repair of the iterates did to pooled matrix k, and the pooled
// values that lie outside the range of the subset estimates of their
// element: a variance outside the range of its estimates (beyond the
// precision of the iterates), a correlation more than 0.05 outside the
// range of the subsets' correlations (a pooled correlation drifts a little
// from a single estimate as the variances pool). All on the screen and in
// the log, as warnings. (The output's own repair never acts on a matrix the
// iterates repaired.)
void report_pooled(const Work& w, std::int32_t k, const RepairNote& repair, std::int32_t iterations) {
  const std::string name = "\"" + std::string(base::trim_right(model.krandom(k))) + "\"";
  MessageBuffer& errl = errorlines.errl;
  std::int32_t n = 0;
  auto value = [](double x) {
    const std::string t = base::format_of("(g12.5)")(x);
    return std::string(base::trim(t));
  };
  if (repair.iterates > 0) {
    // The iterates are in standard units (each variance over the square of
    // its trait's unit), and so is the repair.
    errl.put(++n, "ITSUM: pooled matrix of " + name + " not positive definite in " + std::to_string(repair.iterates) +
                      " of " + std::to_string(std::min(iterations, 100000)) + " iterates:");
    errl.put(++n, "       each time its variances were raised by one amount, to make its smallest eigenvalue 0.0001,");
    errl.put(++n, "       in standard units (each element over the units of its two traits)");
    errl.put(++n, "       last repair, at iterate " + std::to_string(repair.at) + ": smallest eigenvalue " +
                      value(repair.smallest) + ", " + value(repair.shift) + " added to every variance" +
                      (repair.last ? "" : " (the final iterate needed none)"));
  }
  const std::int32_t q = w.nqnew;
  auto trait = [](std::int32_t t) { return std::string(base::trim_right(model.trait(t))); };
  for (std::int32_t a = 1; a <= q && n < MessageBuffer::nlines; ++a)
    for (std::int32_t b = a; b <= q && n < MessageBuffer::nlines; ++b) {
      const std::int32_t ta = w.iqnew(a), tb = w.iqnew(b);
      const bool var = a == b;
      const double lo = var ? w.vmin(ta) : w.rmin(ta, tb), hi = var ? w.vmax(ta) : w.rmax(ta, tb);
      if (lo > hi) continue;  // no subset estimates the element
      const double prod = w.vk1(a, a) * w.vk1(b, b);
      const double x = var ? w.vk1(a, a) : (prod > 0 ? w.vk1(b, a) / std::sqrt(prod) : 0.0);
      const double slack = var ? 1e-4 * std::max(std::fabs(lo), std::fabs(hi)) : 0.05;
      if (x >= lo - slack && x <= hi + slack) continue;
      const std::string element =
          var ? "var(" + trait(ta) + ")" : "corr(" + trait(ta) + "," + trait(tb) + ")";
      // Variances in the units of the trait.
      const double u2 = var ? unit2(ta) : 1.0;
      errl.put(++n, "WARNING: pooled " + element + " of " + name + " = " + value(x * u2) +
                        ": outside its subset estimates, " + value(lo * u2) + " to " + value(hi * u2));
    }
  if (n > 0) write_errlines(1, n, false);
}

void summary_table(const Work& w, std::ostream& tex) {
  const std::int32_t nq = w.nq;
  char count[16];
  std::snprintf(count, sizeof count, "%2d", std::min(2 * (w.krand + 1), 99));
  const std::string fmt1 = std::string("(i4,1h&,i4,1h&,i6,") + count + "(2h &,g14.6))";
  const std::string fmt2 = std::string("(i4,1h&,i4,1h&,i6,") + count + "(2h &,3x,f8.3,3x))";
  std::size_t ij = 0;
  for (std::int32_t i = 1; i <= nq; ++i)
    for (std::int32_t j = i; j <= nq; ++j) {
      ++ij;
      std::vector<base::FmtArg> items{base::FmtArg(i), base::FmtArg(j), base::FmtArg(w.mm_model(i, j))};
      for (std::int32_t m = 0; m <= w.krand; ++m) {
        items.emplace_back(w.rrsave[static_cast<std::size_t>(m)][ij][0]);
        items.emplace_back(w.rrsave[static_cast<std::size_t>(m)][ij][1]);
      }
      std::string s = base::format_of(i == j ? fmt1 : fmt2).write(items);
      while (!s.empty() && s.back() == '\n') s.pop_back();
      tex << s << "\\\\\n";
    }
}

}  // namespace itsumcov_internal

void itsumcovmat() {
  using namespace itsumcov_internal;
  const std::int32_t nq = numbers.nq, krand = numbers.krand;
  if (options.randreg || options.sigam || residualvars.peq_model) {
    errorlines.errl.put(1, std::string("ITSUM: iterative summation is not available for ") +
                               (options.randreg  ? "random regression models"
                                : options.sigam ? "correlated random effects"
                                                : "a PEQ random effect"));
    write_errlines(1, 1, true);
  }
  Work w;
  w.nq = nq;
  w.krand = krand;
  w.zero = numbers.zero;
  w.eigthr = 100.0 * numbers.zero;
  for (base::Mat<double>* m : {&w.vk, &w.vk1, &w.rr0, &w.rr1, &w.hh, &w.vv}) {
    m->allocate(nq, nq);
    m->fill(0.0);
  }
  w.mm.allocate(nq, nq);
  w.mm.fill(0);
  w.mm_model = w.mm;
  w.mm0.allocate(nq, nq);
  w.mm0.fill(false);
  w.eig.allocate(nq);
  w.vmin.allocate(nq);
  w.vmax.allocate(nq);
  w.rmin.allocate(nq, nq);
  w.rmax.allocate(nq, nq);
  w.iqnew.allocate(nq);
  w.jqnew.allocate(nq);
  const std::size_t h = static_cast<std::size_t>(nq) * static_cast<std::size_t>(nq + 1) / 2;
  w.rrsave.assign(static_cast<std::size_t>(krand) + 1, std::vector<std::array<double, 2>>(h + 1, {0.0, 0.0}));

  base::TextOutFile pd(std::string(base::trim_right(filenames.pdmatrixfile)));
  base::TextOutFile best(std::string(base::trim_right(filenames.pdbestfile)));
  // The head of the pooled best point as that of a best point: a log L
  // (none here, 0), the number of parameters of this model, so that a
  // continuation run of it takes the file, and the number of equations
  // (none set up here, 0).
  std::int32_t nparm = 0;
  set_nparms(nparm);
  best << base::format_of("(g20.10,i6,i16)")(0.0, nparm, 0);
  std::unique_ptr<base::TextOutFile> tex;
  if (options.quorl) tex = std::make_unique<base::TextOutFile>("itsum.tex");
  get_filenames();
  if (tex)
    for (std::int32_t i = 1; i <= itsum.nfiles; ++i)
      *tex << base::format_of("(i4,g13.5,3x,a)")(i, itsum.weights(i), latex_text(base::trim_right(itsum.fnames(i))));
  // Every estimates file is read once; its blocks serve every matrix.
  std::vector<EstimatesFile> files;
  files.reserve(static_cast<std::size_t>(itsum.nfiles));
  for (std::int32_t i = 1; i <= itsum.nfiles; ++i)
    files.push_back(read_estimates(std::string(base::trim_right(itsum.fnames(i))), itsum.weights(i)));
  to_standard_units(w, files);

  std::vector<std::string> unconverged;
  for (std::int32_t k = 0; k <= krand; ++k) {
    const std::vector<PartMatrix> parts = collect_estimates(w, files, k);
    get_startmatrix(w, k, parts, tex.get());
    std::int32_t iterations = 0;
    RepairNote repair;
    const bool ok = iter_sumpart(w.nqnew, nq, parts, 100000, w.jqnew, 1e-8, w.vk1, w.mm0, iterations, &repair);
    if (!ok) unconverged.emplace_back(base::trim_right(model.krandom(k)));
    write_pdmatrix(w, k, pd, best);
    report_pooled(w, k, repair, iterations);
  }
  if (itsum.itsum_diafact > 1.0)
    pd << base::format_of("(a,f8.4)")("# Random effects variances have been multiplied by ", itsum.itsum_diafact);
  pd.commit();
  best.commit();
  std::cout << "Output files = \"" << base::trim_right(filenames.pdmatrixfile) << "\" and  \""
            << base::trim_right(filenames.pdbestfile) << "\" \n";
  if (tex) {
    summary_table(w, *tex);
    tex->commit();
  }
  if (!unconverged.empty()) {
    // The matrices of the last iterates are written; the run says that they
    // are not converged and ends with the status of an unconverged run.
    std::string names;
    for (const std::string& s : unconverged) names += " \"" + s + "\"";
    errorlines.errl.put(1, "ITSUM: *** iterative summation NOT CONVERGED within 100000 iterates for" + names);
    errorlines.errl.put(2, "       the matrices written are those of the last iterate");
    write_errlines(1, 2, false);
    maximise.unconverged = true;
  }
  tarsildone();
}

}  // namespace tarsil
