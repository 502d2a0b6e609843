// Inbreeding coefficients and Mendelian-sampling variances: the algorithm
// of Meuwissen and Luo, its variant with metafounders, and X-linked
// inbreeding (Tier's algorithm is in nrminverse_tirbo.cpp).
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/array.h"
#include "base/format.h"
#include "base/freereader.h"
#include "base/stops.h"
#include "linalg/blas_lapack.h"
#include "services/trzroutines.h"
#include "relationships/nrminverse.h"
#include "relationships/nrminverse_internal.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/nnrminverse.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace tarsil {

using nrm_inverse_internal::free_line;
using nrm_inverse_internal::parent;

// ---- Meuwissen and Luo -----------------------------------------------------

namespace inbreed_meuwissen_internal {

// The ancestor walk of one animal ian: its ancestors are taken in
// decreasing running number, so that each one's contribution l(jan) is final
// when it is taken (all its descendants in ian's pedigree have passed their
// share to it). parents(jan, p, v) gives the known parents p of jan, the
// larger number first, with the values v to add to l(p), and returns their
// number; visit(jan) is called for
// each ancestor as it is taken and clears l(jan) itself or not.
//
// The pending ancestors are kept in a list in decreasing running number
// (point(j) the next one, 0 at the end), into which each parent is placed by
// a walk from the ancestor being taken. In a deep pedigree with many
// ancestors per animal these walks make the work per animal grow with the
// square of its number of ancestors; once the walks of one animal have made
// switch_steps steps, the pending ancestors go into a binary heap (a list in
// decreasing order already is one), which takes the same ancestors in the
// same order, so every sum is formed in the same order, at a cost that grows
// with their number times its logarithm. point is all zero between animals.
constexpr std::int64_t switch_steps = 4096;

// The rest of an ancestor walk from a heap, the pending ancestors being the
// list from jan on; point(j) = 1 marks the ancestors in the heap.
template <class Parents, class Visit>
inline void finish_from_heap(std::int32_t jan, double* l, std::int32_t* point, std::vector<std::int32_t>& heap,
                             Parents&& parents, Visit&& visit) {
  std::int32_t p[2];
  double v[2];
  heap.clear();
  for (std::int32_t j = jan; j > 0;) {
    const std::int32_t nj = point[j];
    heap.push_back(j);
    point[j] = 1;
    j = nj;
  }
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    jan = heap.back();
    heap.pop_back();
    const int np = parents(jan, p, v);
    for (int q = 0; q < np; ++q) {
      const std::int32_t a = p[q];
      l[a] += v[q];
      if (point[a] == 0) {
        point[a] = 1;
        heap.push_back(a);
        std::push_heap(heap.begin(), heap.end());
      }
    }
    visit(jan);
    point[jan] = 0;
  }
}

template <class Parents, class Visit>
inline void walk_ancestors(std::int32_t ian, double* l, std::int32_t* point, std::vector<std::int32_t>& heap,
                           Parents&& parents, Visit&& visit) {
  std::int64_t steps = 0;
  std::int32_t p[2];
  double v[2];
  l[ian] = 1.0;
  std::int32_t jan = ian;
  while (jan > 0) {
    const int np = parents(jan, p, v);
    std::int32_t kan = jan;
    for (int q = 0; q < np; ++q) {
      const std::int32_t a = p[q];
      std::int32_t next = point[kan];
      while (a < next) {
        kan = next;
        next = point[kan];
        ++steps;
      }
      l[a] += v[q];
      if (next != a) {
        point[a] = next;
        point[kan] = a;
      }
    }
    visit(jan);
    const std::int32_t next = point[jan];
    point[jan] = 0;
    jan = next;
    if (steps > switch_steps && jan > 0) break;
  }
  if (jan > 0) finish_from_heap(jan, l, point, heap, parents, visit);
}

// Parents of the autosomal walk: each takes half of l(jan).
struct AutosomalParents {
  const std::int32_t* ped1;  // larger parent number
  const std::int32_t* ped2;  // smaller parent number
  const double* l;
  int operator()(std::int32_t jan, std::int32_t* p, double* v) const {
    const std::int32_t ks = ped1[jan];
    if (ks <= 0) return 0;
    const double r = 0.5 * l[jan];
    p[0] = ks;
    v[0] = r;
    const std::int32_t kd = ped2[jan];
    if (kd <= 0) return 1;
    p[1] = kd;
    v[1] = r;
    return 2;
  }
};

// The walk of the autosomal algorithms written out for its two parents
// (ped1 the larger, ped2 the smaller number), as it runs for every animal.
template <class Visit>
inline void walk_autosomal(std::int32_t ian, const std::int32_t* ped1, const std::int32_t* ped2, double* l,
                           std::int32_t* point, std::vector<std::int32_t>& heap, Visit&& visit) {
  std::int64_t steps = 0;
  l[ian] = 1.0;
  std::int32_t jan = ian;
  while (jan > 0) {
    std::int32_t kan = jan;
    const double r = 0.5 * l[jan];
    const std::int32_t ks = ped1[jan];
    const std::int32_t kd = ped2[jan];
    // A parent's share into the list of the ancestors still to visit (in
    // decreasing running number), from place kan on.
    auto add_parent = [&](std::int32_t parent) {
      while (parent < point[kan]) {
        kan = point[kan];
        ++steps;
      }
      l[parent] += r;
      if (point[kan] != parent) {
        point[parent] = point[kan];
        point[kan] = parent;
      }
    };
    if (ks > 0) {
      add_parent(ks);
      if (kd > 0) add_parent(kd);
    }
    visit(jan);
    const std::int32_t next = point[jan];
    point[jan] = 0;
    jan = next;
    if (steps > switch_steps && jan > 0) {
      finish_from_heap(jan, l, point, heap, AutosomalParents{ped1, ped2, l}, visit);
      return;
    }
  }
}

}  // namespace inbreed_meuwissen_internal

void inbreed_meuwissen(std::int32_t k, std::int32_t n, bool& done) {
  nrm_inverse_internal::check_pedigree(k, n, false, "inbreed_meuwissen");
  nrm_inverse_internal::check_inbreed(k, n, "inbreed_meuwissen");
  nrm_inverse_internal::check_nrmdiag(n, "inbreed_meuwissen");
  base::Vec<std::int32_t> ped1(0, n, "PED"), ped2(0, n, "PED"), pending(0, n, "pending");
  base::Vec<double> fff(0, n, "FFF"), l(0, n, "L");
  nnrminverse.nrmdiag.fill(0.0);
  fff(0) = -1.0;
  if (n == 0) {
    nnrminverse.inbrset(k) = true;
    done = true;
    return;
  }
  const nrm_inverse_internal::InbreedingParents known(n);
  for (std::int32_t i = 1; i <= n; ++i) {
    ped1(i) = known(pedigreelist.jdwec(i, k));
    ped2(i) = known(pedigreelist.kdwec(i, k));
  }
  std::int32_t* p1 = ped1.data();
  std::int32_t* p2 = ped2.data();
  std::int32_t* pt = pending.data();
  double* ll = l.data();
  double* ff = fff.data();
  double* d = nnrminverse.nrmdiag.data() - 1;
  std::vector<std::int32_t> heap;
  for (std::int32_t ian = 1; ian <= n; ++ian) {
    const std::int32_t is = p1[ian];
    const std::int32_t id = p2[ian];
    p1[ian] = std::max(is, id);
    p2[ian] = std::min(is, id);
    d[ian] = 0.5 - 0.25 * (ff[is] + ff[id]);
    if (is == 0 || id == 0) {
      ff[ian] = 0.0;
      continue;
    }
    if (ian > 1 && p1[ian] == p1[ian - 1] && p2[ian] == p2[ian - 1]) {
      ff[ian] = ff[ian - 1];
      continue;
    }
    double fi = -1.0;
    inbreed_meuwissen_internal::walk_autosomal(ian, p1, p2, ll, pt, heap, [&](std::int32_t jan) {
      fi += (ll[jan] * ll[jan]) * d[jan];
      ll[jan] = 0.0;
    });
    ff[ian] = fi;
  }
  for (std::int32_t i = 1; i <= n; ++i) nnrminverse.inbreed(i, k) = fff(i);
  nnrminverse.inbrset(k) = true;
  done = true;
}

// ---- Metafounders ------------------------------------------------------------

namespace inbreed_mefo_internal {

[[noreturn]] void gamma_read_stop(std::int32_t nmf, const std::string& why, const std::string& give = "") {
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, free_line("Failed to read \"gamma\" values for metafounders", nmf));
  errl.put(2, why);
  if (!give.empty()) errl.put(3, "      " + give);
  write_errlines(1, give.empty() ? 2 : 3, true);
  throw ProgrammedStop("inbreed_mefo");  // not reached
}

// Writes one line per row of a square matrix: the word, the row number and
// the row.
void show_rows(const char* word, const base::Mat<double>& a) {
  const std::int32_t n = static_cast<std::int32_t>(a.rows());
  for (std::int32_t i = 1; i <= n; ++i) {
    nrm_inverse_internal::FreeRecord rec;
    rec << word << i;
    for (std::int32_t j = 1; j <= n; ++j) rec << a(i, j);
    std::cout << rec.line();
  }
}

}  // namespace inbreed_mefo_internal

void inbreed_mefo(std::int32_t k, std::int32_t n, bool& done) {
  nrm_inverse_internal::check_pedigree(k, n, false, "inbreed_mefo");
  nrm_inverse_internal::check_inbreed(k, n, "inbreed_mefo");
  nrm_inverse_internal::check_nrmdiag(n, "inbreed_mefo");
  PedigreelistBlock& pl = pedigreelist;
  base::Vec<std::int32_t> ped1(0, n, "PED"), ped2(0, n, "PED"), pending(0, n, "pending");
  base::Vec<double> fff(0, n, "FFF"), l(0, n, "L");
  nnrminverse.nrmdiag.fill(0.0);
  std::int32_t nmf = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    ped1(i) = pl.jdwec(i, k);
    ped2(i) = pl.kdwec(i, k);
    if (ped1(i) < 1 && ped2(i) < 1) ++nmf;
  }
  std::cout << free_line("no. of metafounders found =", nmf) << '\n';
  MessageBuffer& errl = errorlines.errl;
  if (nmf != pl.nmfou) {
    errl.set(1, free_line("No. of metafounders found differs from that given in *.par file", nmf, pl.nmfou));
    write_errlines(1, 1, true);
    throw ProgrammedStop("inbreed_mefo");  // not reached
  }
  pl.mfgamma.assign(nmf, nmf, 0.0);
  pl.lgamma.assign(nmf, nmf, 0.0);
  if (nmf == 1) {
    pl.mfgamma(1, 1) = pl.mf_gamma1;
    if (pl.mf_gamma1 > 0.0) pl.lgamma(1, 1) = std::sqrt(pl.mf_gamma1);
  } else if (nmf > 1) {
    std::cout << free_line("more than 1 metafounder") << '\n';
    const std::string& fn = filenames.gammafile;
    require_regular_input(fn);
    if (std::FILE* probe = std::fopen(fn.c_str(), "r")) {
      std::fclose(probe);
    } else {
      inbreed_mefo_internal::gamma_read_stop(nmf, "file \"" + fn + "\" cannot be opened: " + base::system_reason(errno));
    }
    // The line of each diagonal element, for the messages below.
    std::vector<std::int64_t> diagonal_line(static_cast<std::size_t>(nmf) + 1, 0);
    const std::string count =
        std::to_string(std::int64_t{nmf} * (nmf + 1) / 2) + " elements of the upper triangle of gamma by rows";
    try {
      base::FreeReader in(fn);
      for (std::int32_t i = 1; i <= nmf; ++i)
        for (std::int32_t j = i; j <= nmf; ++j) {
          const double g = in.read_real();
          pl.mfgamma(j, i) = g;
          if (i != j) continue;
          diagonal_line[static_cast<std::size_t>(i)] = in.line_number();
          // The Mendelian sampling variance of a founder of this base
          // population is 1 - gamma(i,i) / 2.
          if (!(g > 0.0 && g < 2.0))
            in.fail("gamma(" + std::to_string(i) + "," + std::to_string(i) + ") =" +
                    base::list_line(g).substr(0, base::list_line(g).size() - 1) + " is not above 0 and below 2");
        }
      if (!in.at_end()) {
        in.read_text();
        in.fail("a value too many");
      }
    } catch (const InternalFault&) {
      throw;  // a fault of the program, not of the file
    } catch (const ProgrammedStop& e) {
      inbreed_mefo_internal::gamma_read_stop(nmf, e.text(),
                                             "give the " + count + ", diagonal ones above 0 and below 2");
    }
    for (std::int32_t i = 1; i <= nmf; ++i)
      for (std::int32_t j = i + 1; j <= nmf; ++j) pl.mfgamma(i, j) = pl.mfgamma(j, i);
    inbreed_mefo_internal::show_rows("mfgam", pl.mfgamma);
    pl.lgamma = pl.mfgamma;
    pl.lgamma.set_name("lgamma");
    int order = nmf, info = 0;
    dpotrf_("L", &order, pl.lgamma.data(), &order, &info, 1);
    if (info != 0) {
      errl.put(1, "Error reading file \"" + fn + "\", line " +
                      std::to_string(diagonal_line[static_cast<std::size_t>(std::min(info, nmf))]) +
                      ": the gamma matrix of the metafounders is not positive definite");
      errl.put(2, "      (rows 1 to " + std::to_string(info) + "): give a positive definite matrix");
      write_errlines(1, 2, false);
      lapack_rank(info, 7, "MFGamma", 6, "DPOTRF", false);
    }
    for (std::int32_t j = 2; j <= nmf; ++j)
      for (std::int32_t i = 1; i < j; ++i) pl.lgamma(i, j) = 0.0;
    inbreed_mefo_internal::show_rows("lgam", pl.lgamma);
  }
  for (std::int32_t m = 1; m <= nmf; ++m) fff(m) = pl.mfgamma(m, m) - 1.0;

  std::int32_t* p1 = ped1.data();
  std::int32_t* p2 = ped2.data();
  std::int32_t* pt = pending.data();
  double* ll = l.data();
  double* ff = fff.data();
  double* d = nnrminverse.nrmdiag.data() - 1;
  const double* lam = nmf > 0 ? pl.lgamma.data() : nullptr;  // column-major, order nmf
  std::vector<std::int32_t> heap;
  for (std::int32_t i = nmf + 1; i <= n; ++i) {
    const std::int32_t is = p1[i];
    const std::int32_t id = p2[i];
    if (is < 1 || id < 1) {
      errl.put(1, "No missing sire/dam allowed with metafounder model");
      errl.set(2, free_line(" animal", i, pl.idwec(i, k), is, id));
      write_errlines(1, 2, true);
      throw ProgrammedStop("inbreed_mefo");  // not reached
    }
    p1[i] = std::max(is, id);
    p2[i] = std::min(is, id);
    d[i] = 0.5 - 0.25 * (ff[is] + ff[id]);
    double fi = -1.0;
    inbreed_meuwissen_internal::walk_autosomal(i, p1, p2, ll, pt, heap, [&](std::int32_t jan) {
      if (jan > nmf) {
        fi += (ll[jan] * ll[jan]) * d[jan];
        ll[jan] = 0.0;
      }
    });
    double quad = 0.0;
    for (std::int32_t c = 0; c < nmf; ++c) {
      double tc = 0.0;
      for (std::int32_t m = c; m < nmf; ++m) tc += ll[m + 1] * lam[m + static_cast<std::int64_t>(c) * nmf];
      quad += tc * tc;
    }
    ff[i] = fi + quad;
    for (std::int32_t m = 1; m <= nmf; ++m) ll[m] = 0.0;
  }
  for (std::int32_t i = 1; i <= n; ++i) nnrminverse.inbreed(i, k) = fff(i);
  nnrminverse.inbrset(k) = true;
  done = true;
}

// ---- X-linked inbreeding -------------------------------------------------------

void nrm_inverse::check_sexcode(std::int32_t ia, std::int32_t idad, std::int32_t imum, std::int32_t k) {
  const PedigreelistBlock& pl = pedigreelist;
  MessageBuffer& errl = errorlines.errl;
  auto report = [&](const char* who, std::int32_t p, const char* expected_text, std::int32_t expected) {
    errl.put(1, "XLINK: Pedigree/sex mismatch ??");
    errl.set(2, free_line("Animal no.", ia, "  ID =", pl.idwec(ia, k)));
    errl.set(3, free_line(who, p, " ID =", pl.idwec(p, k)));
    errl.set(4, free_line(" ... has sex code           ", pl.jwsex(p, k)));
    errl.set(5, free_line(expected_text, expected));
    write_errlines(1, 5, true);
    throw ProgrammedStop("check_sexcode");  // not reached
  };
  if (idad > 0 && pl.jwsex(idad, k) != 1) report("Sire no.  ", idad, " ... expected code for males", 1);
  if (imum > 0 && pl.jwsex(imum, k) != 2) report("Dam no.   ", imum, " ... expected code for females", 2);
}

// The diagonal of the X-linked relationship matrix S of every female follows
// from S = T D T', T the matrix of path coefficients (a female takes her
// sire with coefficient 1 and her dam with 1/2, a male his dam with 1/2):
// S(i, i) = sum over i and its ancestors j of T(i, j)^2 d_j. T(i, .) is
// traced through i's ancestors only, in decreasing running number, so the
// work per animal grows with its number of ancestors, not with the size of
// the pedigree. A male's diagonal is 1/2 whatever his ancestry.
void nrm_inverse::inbreed_xxlink(std::int32_t k, std::int32_t n) {
  nrm_inverse_internal::check_pedigree(k, n, true, "inbreed_xxlink");
  nrm_inverse_internal::check_inbreed(k, n, "inbreed_xxlink");
  const PedigreelistBlock& pl = pedigreelist;
  nrm_inverse_internal::check_sex_codes(k, n);
  base::Vec<double> u(0, n, "u"), d(0, n, "d"), l(0, n, "l");
  base::Vec<std::int32_t> sire(0, n, "sire"), dam(0, n, "dam"), female(0, n, "female"),
      pending(0, n, "pending");
  double* uu = u.data();
  double* dd = d.data();
  double* ll = l.data();
  std::int32_t* ps = sire.data();
  std::int32_t* pm = dam.data();
  std::int32_t* fem = female.data();
  std::int32_t* pt = pending.data();

  std::vector<std::int32_t> heap;
  // A female passes l(jan) whole to her sire and half to her dam, a male
  // half to his dam.
  auto parents = [&](std::int32_t jan, std::int32_t* p, double* v) {
    const double lj = ll[jan];
    const std::int32_t js = fem[jan] ? ps[jan] : 0;
    const std::int32_t jm = pm[jan];
    int np = 0;
    if (js > jm) {
      p[np] = js;
      v[np++] = lj;
      if (jm > 0) {
        p[np] = jm;
        v[np++] = 0.5 * lj;
      }
    } else if (jm > 0) {
      p[np] = jm;
      v[np++] = 0.5 * lj;
      if (js > 0) {
        p[np] = js;
        v[np++] = lj;
      }
    }
    return np;
  };

  for (std::int32_t a = 1; a <= n; ++a) {
    const std::int32_t s = parent(pl.jdwec(a, k));
    const std::int32_t m = parent(pl.kdwec(a, k));
    const bool is_female = pl.jwsex(a, k) == 2;
    check_sexcode(a, s, m, k);
    if (!options.terse && a % 10000 == 0) nrm_inverse_internal::progress_line("  X-inbr: at", a, n);
    ps[a] = s;
    pm[a] = m;
    fem[a] = is_female ? 1 : 0;
    double da;
    if (s > 0 && m > 0) {
      da = (2.0 - uu[m]) / 4.0;
    } else if (s == 0 && m == 0) {
      da = is_female ? 1.0 : 0.5;
    } else if (s > 0) {
      da = 0.5;
    } else {
      da = is_female ? (4.0 - uu[m]) / 4.0 : (2.0 - uu[m]) / 4.0;
    }
    dd[a] = da;
    if (!is_female) {
      uu[a] = 0.5;
      continue;
    }
    if (a > 1 && fem[a - 1] == 1 && ps[a - 1] == s && pm[a - 1] == m) {
      uu[a] = uu[a - 1];  // full sister numbered just before
      continue;
    }
    // Trace the path coefficients of a through its ancestors.
    double sum = 0.0;
    inbreed_meuwissen_internal::walk_ancestors(a, ll, pt, heap, parents, [&](std::int32_t jan) {
      sum += (ll[jan] * ll[jan]) * dd[jan];
      ll[jan] = 0.0;
    });
    uu[a] = sum;
  }
  // Every coefficient of the column is written, so that nothing of another
  // relationship matrix on the same pedigree is left in it.
  for (std::int32_t i = 1; i <= n; ++i) {
    const bool inbred_female = pl.jwsex(i, k) != 1 && u(i) > 1.0;
    nnrminverse.inbreed(i, k) = inbred_female ? u(i) - 1.0 : 0.0;
  }
  nnrminverse.inbrset(k) = true;
}

}  // namespace tarsil
