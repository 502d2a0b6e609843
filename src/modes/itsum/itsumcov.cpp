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

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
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

// The working state of the run (nq x nq matrices, leading dimension nq).
struct Work {
  std::int32_t nq = 0, krand = 0, nqnew = 0;
  double zero = 0, eigthr = 0;
  base::Mat<double> vk, vk1, rr0, rr1, hh, vv;
  base::Mat<std::int32_t> mm, mm_model;
  base::Mat<bool> mm0;
  base::Vec<double> eig, vmin, vmax;
  // The smallest and largest correlation of each pair of traits over the
  // subsets that estimate it (model numbering).
  base::Mat<double> rmin, rmax;
  base::Vec<std::int32_t> iqnew, jqnew;
  // Per covariance matrix and pair of model traits (upper triangle by rows):
  // the average input value and the pooled value.
  std::vector<std::vector<std::array<double, 2>>> rrsave;
};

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

// The sums over the subsets cleared, and their ranges opened.
void clear_sums(Work& w) {
  w.vk.fill(0.0);
  w.rr0.fill(0.0);
  w.mm.fill(0);
  w.mm0.fill(false);
  w.vmax.fill(-1e14);
  w.vmin.fill(1e14);
  w.rmax.fill(-2.0);
  w.rmin.fill(2.0);
}

// The estimates of one subset (number `number`) added to the sums of the
// variances, covariances and correlations of its traits, and their ranges.
void add_subset(Work& w, const PartMatrix& p, std::int32_t number) {
  const std::int32_t nk = p.nk;
  std::int64_t ij = 0;
  for (std::int32_t i = 1; i <= nk; ++i) {
    ++ij;
    const double zz = p.tri[static_cast<std::size_t>(ij)];
    const std::int32_t t1 = p.traits[static_cast<std::size_t>(i)];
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
      ij = ihmssf(i, nk, nk);
    }
  }
  if (options.verbose) {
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
    for (std::int32_t t : expected) a += " " + std::to_string(t);
    for (std::int32_t t : have) b += " " + std::to_string(t);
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
  if (missing) {
    w.nqnew = 0;
    for (std::int32_t i = 1; i <= nq; ++i)
      if (w.mm(i, i) >= 1) {
        ++w.nqnew;
        w.iqnew(w.nqnew) = i;
        w.jqnew(i) = w.nqnew;
      }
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
  for (std::int32_t p = 1; p <= n; ++p)
    for (std::int32_t q = p; q <= n; ++q)
      if (w.mm0(q, p)) w.rr1(p, q) = w.rr1(q, p) = 0.0;
  tweak_matrix(w.rr1, 0.005, n, nq, neg, true);
  for (std::int32_t p = 1; p <= n; ++p)
    for (std::int32_t q = p; q <= n; ++q) {
      w.vk1(q, p) = w.rr1(q, p) * std::sqrt(w.vk(p, p) * w.vk(q, q));
      w.vk1(p, q) = w.vk1(q, p);
    }
}

void get_startmatrix(Work& w, std::int32_t k, const std::vector<PartMatrix>& parts, std::ostream* tex) {
  clear_sums(w);
  if (options.verbose) std::cout << base::list_line("Covariance matrix for " + std::string(base::trim_right(model.krandom(k))));
  for (std::size_t iset = 0; iset < parts.size(); ++iset) add_subset(w, parts[iset], static_cast<std::int32_t>(iset + 1));
  const bool missing = average_subsets(w, k, tex);
  refuse_other_traits(w, k);
  number_traits_with_estimates(w, missing);
  start_from_averages(w, k);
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
