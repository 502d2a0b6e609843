// Sparse inverses of pedigree-based relationship matrices, written down from
// the pedigree by Henderson's rules: autosomal, with metafounders, X-linked.
//
// Every animal's contributions go through RowContributions: they are counted
// in a first pass, gathered in a second and inserted with one call per row,
// which sums them in the order of the animals as inserting them one by one
// would, without walking a row once for every contribution to it.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "base/array.h"
#include "base/team_chunks.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "linalg/linkedlist.h"
#include "linalg/blas_lapack.h"
#include "services/trzroutines.h"
#include "relationships/nrm_dispatch.h"
#include "relationships/nrminverse.h"
#include "relationships/nrminverse_internal.h"
#include "state/errorlines.h"
#include "state/hhinverse.h"
#include "state/linked_list.h"
#include "state/model.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace tarsil {

using nrm_inverse_internal::free_line;
using nrm_inverse_internal::parent;

namespace nrm_inverse_build {

// The list must be allocated for n rows with values and be empty.
void check_list(std::int32_t n, const char* routine) {
  const LinkedListBlock& ll = linked_list;
  if (!ll.ifirst.allocated() || ll.ifirst.ubound() < n || !ll.zhz.allocated() || ll.nrczhz != 0)
    internal_fault(std::string(routine) + ": the row linked list is not prepared");
}

void small_diagonal_stop(const char* what, double d, std::int32_t a, std::int32_t k) {
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, free_line(what, d));
  errl.put(2, "   this means that the NRM is (almost) singular");
  errl.set(3, free_line("Problem occurred for individual", a, pedigreelist.idwec(a, k)));
  write_errlines(1, 3, true);
  throw ProgrammedStop("small diagonal");  // not reached
}

// Dosage compensation of males: the inverse of G R G, G diagonal with gamma
// for males and 1 for the others; returns the number of males.
std::int32_t scale_for_dosage(std::int32_t k, std::int32_t n, double gamma) {
  const double gamma1 = 1.0 / gamma;
  const double gamma2 = gamma1 * gamma1;
  const PedigreelistBlock& pl = pedigreelist;
  LinkedListBlock& ll = linked_list;
  std::int32_t nn = 0;
  for (std::int32_t r = 1; r <= n; ++r) {
    const bool male_r = pl.jwsex(r, k) == 1;
    if (male_r) {
      ++nn;
      nnrminverse.nrmdiag(r) *= gamma2;
    }
    for (std::int32_t p = ll.ifirst(r); p > 0; p = ll.inext(p)) {
      const std::int32_t c = ll.ivcol(p);
      const bool male_c = pl.jwsex(c, k) == 1;
      if (male_r && male_c) {
        ll.zhz(p) *= gamma2;
      } else if (male_r || male_c) {
        ll.zhz(p) *= gamma1;
      }
    }
  }
  return nn;
}

// The inverse just built scaled for dosage compensation (scale_for_dosage),
// its log determinant with it; the screen names the inverse ("A", "S").
void scale_inverse_for_dosage(std::int32_t k, std::int32_t n, const char* which) {
  const double gamma = pedigreelist.dc_gamma;
  const std::int32_t nn = scale_for_dosage(k, n, gamma);
  nnrminverse.detl += 2.0 * nn * std::log(gamma);
  std::cout << free_line(std::string("Scaled ") + which + "-inverse - dosage comp. factor = ", gamma) << '\n';
}

// Dosage compensation needs the sex codes and a positive factor.
void check_dosage(std::int32_t k, std::int32_t n, const char* routine) {
  nrm_inverse_internal::check_pedigree(k, n, true, routine);
  if (!(pedigreelist.dc_gamma > 0.0)) {
    errorlines.errl.set(1, free_line("Dosage compensation factor for males must be positive - found",
                                     pedigreelist.dc_gamma));
    write_errlines(1, 1, true);
    throw ProgrammedStop(routine);  // not reached
  }
}

// The terms of animal a of weight w with two parents p < q, or with the
// parent q alone (p 0): w times the outer product of (1, -1/2, -1/2) over
// a, q and p, in the order in which they are inserted.
template <class Put>
inline void parent_terms(std::int32_t a, std::int32_t p, std::int32_t q, double w, Put&& put) {
  if (p >= 1) put(p, p, w / 4);
  if (p >= 1) put(q, p, w / 4);
  put(q, q, w / 4);
  if (p >= 1) put(a, p, -w / 2);
  put(a, q, -w / 2);
  put(a, a, w);
}

}  // namespace nrm_inverse_build

// ---- Autosomal inverse -------------------------------------------------------

namespace animal_nrm_internal {

// Contributions of animal a with diagonal value c and parents s, m (0
// unknown, both 0 for an animal treated as fixed), in the order in which
// they are inserted.
template <class Put>
inline void terms(std::int32_t a, double c, std::int32_t s, std::int32_t m, const bool* fixed, Put&& put) {
  if (s < 1 && m < 1) {
    if (c > 0.0) put(a, a, c);
    return;
  }
  if (s == m) {
    const std::int32_t p = s;
    const double v = fixed[p] ? 1.0 : c;
    put(p, p, v);
    put(a, p, -v);
    put(a, a, v);
    return;
  }
  const std::int32_t p = std::min(s, m);
  const std::int32_t q = std::max(s, m);
  // A parent treated as fixed (a genetic group) is an unknown parent in
  // c = 1/D, D = 1 - (1 + F)/4 for each parent that is an animal, and takes
  // the weight of a known parent: the animal's terms are c times the outer
  // product of (1, -1/2, -1/2), whatever the inbreeding of the other parent.
  nrm_inverse_build::parent_terms(a, p, q, c, put);
}

}  // namespace animal_nrm_internal

void nrm_inverse::animal_nrm(std::int32_t k, std::int32_t nanim) {
  using animal_nrm_internal::terms;
  nrm_inverse_internal::check_pedigree(k, nanim, false, "animal_nrm");
  nrm_inverse_internal::check_nrmdiag(nanim, "animal_nrm");
  nrm_inverse_build::check_list(nanim, "animal_nrm");
  if (pedigreelist.dose_ainv) nrm_inverse_build::check_dosage(k, nanim, "animal_nrm");
  const base::Vec<bool>& asfixed = randasfix.asfixed;
  if (!(asfixed.allocated() && asfixed.lbound() <= 0 && asfixed.ubound() >= nanim))
    internal_fault("animal_nrm: the levels treated as fixed are not set");
  const bool* fixed = asfixed.data() - asfixed.lbound();
  const PedigreelistBlock& pl = pedigreelist;
  static double no_animals = 0.0;
  double* diag = nanim > 0 ? nnrminverse.nrmdiag.data() - 1 : &no_animals;
  const double tiny = 100.0 * numbers.zero;
  const std::size_t n1 = static_cast<std::size_t>(std::max(nanim, 0)) + 1;

  // The diagonal values c = 1/d and the parents of every animal (none for
  // a level treated as fixed), animal after animal as the log determinant
  // and the checks take them; the logarithms by the team.
  std::vector<double> c(n1, 0.0), logs(n1, 0.0);
  std::vector<std::int32_t> sire(n1, 0), dam(n1, 0);
  {
    const std::int64_t pieces = base::parallel_chunks(nanim);
    const int team = base::parallel_team(pieces);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
    for (std::int64_t p = 0; p < pieces; ++p)
      for (std::int64_t a = base::chunk_begin(p, pieces, nanim) + 1; a <= base::chunk_begin(p + 1, pieces, nanim); ++a)
        if (!fixed[a] && diag[a] >= tiny) logs[static_cast<std::size_t>(a)] = std::log(diag[a]);
  }
  for (std::int32_t a = 1; a <= nanim; ++a) {
    if (!options.terse && a % 50000 == 0) nrm_inverse_internal::progress_line("  NRM : at", a, nanim);
    const std::size_t u = static_cast<std::size_t>(a);
    if (fixed[a]) {
      c[u] = randasfix.psfixfact;
      diag[a] = -1.0;
    } else {
      const double d = diag[a];
      if (d < tiny) nrm_inverse_build::small_diagonal_stop("NRM inverse: small diagonal found!", d, a, k);
      nnrminverse.detl += logs[u];
      c[u] = 1.0 / d;
      diag[a] = c[u];
      sire[u] = parent(pl.jdwec(a, k));
      dam[u] = parent(pl.kdwec(a, k));
    }
  }
  std::vector<double>().swap(logs);

  // Row by row, by the team: the contributions to a row come from its own
  // animal and then from its offspring (numbered above it), in the order
  // of the animals, and are summed per column in that order, as one
  // insertion of every animal's contributions after the other sums them.
  nrm_inverse_internal::OffspringLists offspring(nanim, sire, dam);
  nrm_inverse_internal::RowBuilder rows(nanim);
  rows.build([&](std::int32_t r, auto&& put) {
    const std::size_t u = static_cast<std::size_t>(r);
    terms(r, c[u], sire[u], dam[u], fixed, [&](std::int32_t row, std::int32_t col, double v) {
      if (row == r) put(col, v);
    });
    for (const std::int32_t o : offspring.of(r)) {
      const std::size_t w = static_cast<std::size_t>(o);
      terms(o, c[w], sire[w], dam[w], fixed, [&](std::int32_t row, std::int32_t col, double v) {
        if (row == r) put(col, v);
      });
    }
  });
  rows.insert(true);
  nnrminverse.nnrm = linked_list.nrczhz;
  if (pedigreelist.dose_ainv) nrm_inverse_build::scale_inverse_for_dosage(k, nanim, "A");
}

// ---- Inverse with metafounders ---------------------------------------------------

double nrm_inverse::metafounder_correction(double trace, double total, std::int32_t nmf) {
  // n squared in doubles: in 4 bytes it passed the largest integer from
  // 46,341 metafounders on.
  const double n = static_cast<double>(nmf);
  return trace / (2.0 * n) + 1.0 - total / (n * n);
}

void nrm_inverse::mefo_nrm(Context& ctx, std::int32_t irand, std::int32_t irunno, std::int32_t nan) {
  PedigreelistBlock& pl = pedigreelist;
  const std::int32_t nmf = pl.nmfou;
  nrm_inverse_internal::check_pedigree(irunno, nan, false, "mefo_nrm");
  nrm_inverse_internal::check_nrmdiag(nan, "mefo_nrm");
  nrm_inverse_build::check_list(nan, "mefo_nrm");
  if (nmf < 1 || nmf > nan || (nmf > 1 && !(pl.lgamma.allocated() && pl.lgamma.rows() == nmf &&
                                            pl.mfgamma.allocated() && pl.mfgamma.rows() == nmf)))
    internal_fault("mefo_nrm: the metafounders are not set up");
  RowContributions rows(nan);
  // The block of the metafounders: rows 1..nmf, entered first.
  // The log determinant is that of the whole matrix, the metafounders'
  // block included: log|Gamma| + the sum of log D over the other animals,
  // so that a run that fits the written inverse has the log L of the
  // relationships it holds.
  double kfac;
  base::Mat<double> ginv("gamma_inverse");
  if (nmf == 1) {
    const double gamma = pl.mf_gamma1;
    kfac = 1.0 - gamma / 2.0;
    ginv.assign(1, 1, gamma > 0.0 ? 1.0 / gamma : 0.0);
    if (gamma > 0.0) nnrminverse.detl += std::log(gamma);
  } else {
    double trace = 0.0, total = 0.0;
    for (std::int32_t i = 1; i <= nmf; ++i) {
      trace += pl.mfgamma(i, i);
      for (std::int32_t j = 1; j <= nmf; ++j) total += pl.mfgamma(i, j);
      nnrminverse.detl += 2.0 * std::log(pl.lgamma(i, i));  // from the Cholesky factor of Gamma
    }
    kfac = metafounder_correction(trace, total, nmf);
    int order = nmf, info = 0;
    dpotri_("L", &order, pl.lgamma.data(), &order, &info, 1);
    if (info != 0) lapack_rank(info, 7, "MFGamma", 6, "DPOTRI", false);
    ginv = pl.lgamma;
  }
  hhinverse.meta_scale = kfac;
  std::cout << free_line("Correction factor, varu_related = varu_unrelated/k", kfac) << '\n';

  const double* diag_in = nnrminverse.nrmdiag.data() - 1;
  auto each_term = [&](auto&& put, bool final_pass) {
    for (std::int32_t i = 1; i <= nmf; ++i)
      for (std::int32_t j = 1; j <= i; ++j) put(i, j, ginv(i, j));
    for (std::int32_t i = nmf + 1; i <= nan; ++i) {
      double d = diag_in[i];
      if (final_pass) {
        if (!options.terse && i % 50000 == 0) nrm_inverse_internal::progress_line("  NRM : at", i, nan);
        if (d < 100.0 * numbers.zero)
          nrm_inverse_build::small_diagonal_stop("NRM inverse: small diagonal found!", d, i, irunno);
        nnrminverse.detl += std::log(d);
        nnrminverse.nrmdiag(i) = 1.0 / d;
      }
      const double c = 1.0 / d;
      const std::int32_t s = parent(pl.jdwec(i, irunno));
      const std::int32_t t = parent(pl.kdwec(i, irunno));
      if (s >= 1 && s == t) {
        put(s, s, c);
        put(i, s, -c);
        put(i, i, c);
      } else if (s == 0 && t == 0) {
        put(i, i, c);
      } else {
        nrm_inverse_build::parent_terms(i, std::min(s, t), std::max(s, t), c, put);
      }
    }
  };
  each_term([&](std::int32_t r, std::int32_t, double) { rows.count(r); }, false);
  rows.start_adding();
  each_term([&](std::int32_t r, std::int32_t col, double v) { rows.add(r, col, v); }, true);
  rows.insert_all();
  nnrminverse.nnrm = linked_list.nrczhz;

  // The inverse and the codes as a general-inverse file pair.
  if (!(model.krandom.allocated() && irand >= model.krandom.lbound() && irand <= model.krandom.ubound()))
    internal_fault("mefo_nrm: no name for random effect " + std::to_string(irand));
  const std::string name(base::trim_right(model.krandom(irand)));
  // The pair lies in the working directory, whatever the name of the effect.
  base::check_safe_file_component(name, "Random effect");
  auto padded = [](std::string s) {
    if (s.size() < 30) s.resize(30, ' ');
    return s;
  };
  auto write_failed = [](const std::string& fn) {
    errorlines.errl.put(1, "Error writing file \"" + fn + "\"");
    write_errlines(1, 1, true);
    throw ProgrammedStop("mefo_nrm");  // not reached
  };
  // Each file is written under a temporary name and put in place whole;
  // a failure removes the temporary file.
  auto put_in_place = [&](base::TextOutFile& out, const std::string& fn) {
    try {
      out.commit();
    } catch (const ProgrammedStop&) {
      write_failed(fn);
    }
  };
  auto open_file = [&](const std::string& fn) -> std::unique_ptr<base::TextOutFile> {
    try {
      return std::make_unique<base::TextOutFile>(fn);
    } catch (const ProgrammedStop&) {
      write_failed(fn);
    }
    return nullptr;  // not reached: write_failed stops
  };
  {
    const std::string fn = name + ".gin";
    const std::unique_ptr<base::TextOutFile> file = open_file(fn);
    base::TextOutFile& out = *file;
    nrm_inverse_internal::FreeRecord first;
    first << nnrminverse.detl << "  METAF" << nmf;
    if (nmf == 1) first << pl.mf_gamma1;
    out << first.line();
    const LinkedListBlock& ll = linked_list;
    for (std::int32_t i = 1; i <= nan; ++i)
      for (std::int32_t p = ll.ifirst(i); p > 0; p = ll.inext(p))
        out << (nrm_inverse_internal::FreeRecord() << ll.ivcol(p) << i << ll.zhz(p)).line();
    put_in_place(out, fn);
    std::cout << padded(fn) << " written out\n";
  }
  {
    const std::string fn = name + ".codes";
    const std::unique_ptr<base::TextOutFile> file = open_file(fn);
    base::TextOutFile& out = *file;
    for (std::int32_t i = 1; i <= nan; ++i)
      out << (nrm_inverse_internal::FreeRecord() << i << pl.idwec(i, irunno)).line();
    put_in_place(out, fn);
    std::cout << padded(fn) << "  written out\n";
  }
  std::cout.flush();
  (void)ctx;
  if (!options.hinvonly) {
    close_sumped_early();
    tarsildone();
  }
}

// ---- X-linked inverse -----------------------------------------------------------

namespace animal_xlink_internal {

// Contributions of animal i with alpha = 1/d_i, in insertion order.
template <class Put>
inline void terms(std::int32_t i, double alpha, std::int32_t s, std::int32_t m, bool female, Put&& put) {
  put(i, i, alpha);
  if (female && s > 0) {
    put(s, s, alpha);
    put(i, s, -alpha);
    if (m > 0) put(std::max(s, m), std::min(s, m), alpha / 2);
  }
  if (m > 0) {
    put(m, m, alpha / 4);
    put(i, m, -alpha / 2);
  }
}

}  // namespace animal_xlink_internal

void nrm_inverse::animal_xlink(std::int32_t k, std::int32_t n) {
  using animal_xlink_internal::terms;
  nrm_inverse_internal::check_pedigree(k, n, true, "animal_xlink");
  nrm_inverse_internal::check_nrmdiag(n, "animal_xlink");
  nrm_inverse_internal::check_inbreed(k, n, "animal_xlink");
  nrm_inverse_build::check_list(n, "animal_xlink");
  if (pedigreelist.dosage) nrm_inverse_build::check_dosage(k, n, "animal_xlink");
  const base::Vec<bool>& asfixed = randasfix.asfixed;
  const bool have_fixed = asfixed.allocated() && asfixed.lbound() <= 0 && asfixed.ubound() >= n;
  const PedigreelistBlock& pl = pedigreelist;
  // The sex codes must be 1 or 2; the X-linked inbreeding has checked them.
  nrm_inverse_internal::check_sex_codes(k, n);
  nnrminverse.nrmdiag.fill(0.0);
  const double tiny = 100.0 * numbers.zero;
  // Mendelian-sampling variance of animal i.
  auto msv = [&](std::int32_t s, std::int32_t m, bool female) {
    if (m == 0) return s > 0 ? 0.5 : (female ? 1.0 : 0.5);
    const double fm = nnrminverse.inbreed(m, k);
    if (s == 0 && female) return (3.0 - fm) / 4.0;
    return (1.0 - fm) / 4.0;
  };

  RowContributions rows(n);
  for (std::int32_t i = 1; i <= n; ++i) {
    const bool female = pl.jwsex(i, k) == 2;
    const std::int32_t s = parent(pl.jdwec(i, k));
    const std::int32_t m = parent(pl.kdwec(i, k));
    if (have_fixed && asfixed(i)) break;  // the run stops there in the second pass
    terms(i, 1.0 / msv(s, m, female), s, m, female, [&](std::int32_t r, std::int32_t, double) { rows.count(r); });
  }
  rows.start_adding();
  for (std::int32_t i = 1; i <= n; ++i) {
    if (have_fixed && asfixed(i)) {
      ScreenAndLog() << free_line(" xlinked NRM inverse & PSEUDOFIX") << '\n';
      trz_notyet();
    }
    if (!options.terse && i % 20000 == 0) nrm_inverse_internal::progress_line("  X-NRM: at", i, n);
    const bool female = pl.jwsex(i, k) == 2;
    const std::int32_t s = parent(pl.jdwec(i, k));
    const std::int32_t m = parent(pl.kdwec(i, k));
    const double xx = msv(s, m, female);
    if (xx < tiny) nrm_inverse_build::small_diagonal_stop("XLINK inverse: small diagonal found!", xx, i, k);
    const double alpha = 1.0 / xx;
    nnrminverse.detl += std::log(xx);
    nnrminverse.nrmdiag(i) = alpha;
    if (female && s > 0 && s == m) {
      MessageBuffer& errl = errorlines.errl;
      errl.put(1, " sire & dam ID are identical ");
      errl.put(2, " not implemented for X-linked NRM inverse");
      write_errlines(1, 2, true);
    }
    terms(i, alpha, s, m, female, [&](std::int32_t r, std::int32_t col, double v) { rows.add(r, col, v); });
  }
  rows.insert_all();
  nnrminverse.nnrm = linked_list.nrczhz;
  if (pedigreelist.dosage) nrm_inverse_build::scale_inverse_for_dosage(k, n, "S");
}

}  // namespace tarsil
