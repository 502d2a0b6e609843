// The ordering of the mixed-model equations: full-rank numbering, the
// saved order of earlier runs, a new fill-reducing order and the symbolic
// factor of the augmented matrix (right-hand side last). The choice of the
// cheaper order is in cheaper_order.cpp, the files eqnsorder.bin and
// symbfact.bin in order_files.cpp.
//
// Both files carry the key of the inputs of the pattern (pattern_key) and
// are taken over only by a run of the same key. Both always describe the
// same order: symbfact.bin is written only when the order it describes is
// the one eqnsorder.bin holds, and a stored symbolic factor is taken over
// only when its permutation and equation maps are those of the accepted
// order.

#include "equations/ordering/eqnorders.h"
#include "equations/ordering/eqnorders_internal.h"


#include <algorithm>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/checksum.h"
#include "base/format.h"
#include "base/memory.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/ordering/adjacency.h"
#include "linalg/linkedlist.h"
#include "services/progress.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/px_lnklst.h"
#include "state/residualvars.h"
#include "state/snp_analyses.h"
#include "state/sparse.h"

namespace tarsil {

namespace orderings {

// Under --times, a timing line after each step of the ordering.
void phase_done(std::string_view step) {
  if (options.print_times) trztimes(2, nullptr, static_cast<std::int32_t>(step.size()), step);
}

std::string name_of(const std::string& field) { return std::string(base::trim_right(field)); }

std::int64_t record_length(base::RecordReader& in) { return in.try_next_record_length(); }

bool file_exists(const std::string& name) { return std::filesystem::exists(name); }

std::int32_t krfit_of(std::int32_t k) {
  const base::Vec<std::int32_t>& v = model.krfit;
  return v.allocated() && k >= v.lbound() && k <= v.ubound() ? v(k) : 0;
}

bool is_permutation_pair(const base::Vec<std::int32_t>& perm, const base::Vec<std::int32_t>& inv, std::int32_t n) {
  if (perm.size() < n || inv.size() < n) return false;
  for (std::int32_t k = 1; k <= n; ++k) {
    const std::int32_t r = perm(k);
    if (r < 1 || r > n || inv(r) != k) return false;
  }
  return true;
}

void write_line(const std::string& text) { std::cout << " " << text << "\n"; }

// The subscript store for the symbolic factorisation starts with room for
// one subscript per entry of the pattern and one per row (the factor of
// the large models takes fewer: the columns of a supernode share theirs)
// and grows as the factorisation needs, so that the memory check sees what
// the run needs, not a bound (twice the capacity of the coefficient matrix
// took 28 times the subscripts of the two-million-animal model).
void size_subscripts(std::int32_t /*mzhz4*/) {
  const std::int32_t n = numbers.nsrow;
  const LinkedListBlock& ll = linked_list;
  const std::int64_t pattern =
      n >= 0 && ll.ifirst.allocated() && ll.ifirst.ubound() >= std::int64_t{n} + 1 ? ll.ifirst(n + 1) - 1 : 0;
  sparse.maxsub =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(pattern + n + 1, 1, std::int64_t{subscript_limit}));
  sparse.maxlnz = ll.ivcol.allocated() ? ll.ivcol.size() : 0;
}

// sparse.ixsub(1..count) (its values left as they are allocated), named by
// what sized it in a report; a failure stops the run with the report of
// the allocation named name.
void allocate_subscripts(base::Vec<std::int32_t>& v, std::int64_t count, const char* name, const std::string& what) {
  const std::int32_t dims[1] = {static_cast<std::int32_t>(std::min<std::int64_t>(count, int32_max))};
  std::int32_t status = 0;
  try {
    v.deallocate();
    const base::SizedBy by(what);
    v.allocate(1, count);
  } catch (const ProgrammedStop&) {
    status = 1;
  }
  trz_noalloc(status, name, static_cast<std::int32_t>(std::char_traits<char>::length(name)), 1, dims);
}

void allocate_ixsub(const char* name) {
  allocate_subscripts(sparse.ixsub, sparse.maxsub, name,
                      std::string(std::strcmp(name, "IXSUB2") == 0 ? "the subscripts of the stored symbolic factor"
                                                                  : "the entries of the pattern of the equations"));
}

void size_column_pointers(std::int32_t n, const char* tag) {
  const std::int64_t places = std::int64_t{n} + 1;
  auto fits = [&](const auto& v) { return v.allocated() && v.lbound() == 1 && v.size() >= places; };
  if (fits(sparse.ixvec1) && fits(sparse.ixvec2)) return;
  allocate_tagged(sparse.ixvec1, places, tag);
  allocate_tagged(sparse.ixvec2, places, tag);
}

// More room for the subscripts of the symbolic factorisation: by half again
// (at least to needed), keeping the first written ones.
SubscriptStore grow_ixsub(std::int64_t needed, std::int64_t written) {
  const std::int64_t have = sparse.ixsub.allocated() ? sparse.ixsub.size() : 0;
  const std::int64_t capacity =
      std::min<std::int64_t>(subscript_limit, std::max<std::int64_t>(needed, have + have / 2 + 1024));
  base::Vec<std::int32_t> more(sparse.ixsub.name());
  allocate_subscripts(more, capacity, "IXSUB",
                      "the subscripts the symbolic factorisation has found (" + std::to_string(needed) + " so far)");
  std::copy_n(sparse.ixsub.data(), std::min(written, have), more.data());
  sparse.ixsub.swap(more);
  sparse.maxsub = static_cast<std::int32_t>(capacity);
  return {sparse.ixsub.data(), capacity};
}

// The symbolic factorisation of the pattern in linked_list in the order of
// orders.ivperm, into the structure of sparse; releases the pattern.
void symbolic(bool details) {
  const std::int32_t n = numbers.nsrow;
  std::int32_t ierror = 0;
  if (details) std::cout << base::list_line("SMBFCT start", n, static_cast<long long>(sparse.maxlnz), sparse.maxsub);
  ssmbfct(n, linked_list.ifirst.data(), linked_list.ivcol.data(), orders.ivperm.data(), orders.invprm.data(),
          sparse.ixvec1.data(), sparse.maxlnz, sparse.ixvec2.data(), sparse.ixsub.data(), sparse.maxsub, ierror,
          grow_ixsub);
  if (details) std::cout << base::list_line("SMBFCT end", n, static_cast<long long>(sparse.maxlnz), sparse.maxsub, ierror);
  linked_list.ivcol.deallocate();
}

// orders.ieqnew / orders.ieqold from orders.jeq and orders.invprm.
void equation_maps() {
  orders.ieqnew.fill(0);
  orders.ieqold.fill(0);
  for (std::int32_t i = 1; i <= mmequations.neqns; ++i) {
    const std::int32_t k = orders.jeq(i);
    if (k > 0) {
      orders.ieqnew(i) = orders.invprm(k);
      orders.ieqold(orders.invprm(k)) = i;
    }
  }
}

// The maps of a stored symbolic factor agree with the accepted order.
bool maps_agree(const base::Vec<std::int32_t>& ivperm_expected) {
  const std::int32_t n = numbers.nsrow;
  for (std::int32_t k = 1; k <= n; ++k)
    if (orders.ivperm(k) != ivperm_expected(k)) return false;
  for (std::int32_t i = 1; i <= mmequations.neqns; ++i) {
    const std::int32_t k = orders.jeq(i);
    const std::int32_t want = k > 0 ? orders.invprm(k) : 0;
    if (orders.ieqnew(i) != want) return false;
    if (want > 0 && orders.ieqold(want) != i) return false;
  }
  return true;
}

// The subscript store cut to its exact length: through the file when the
// order is the stored one, else in memory.
void store_and_trim(bool write_file) {
  // The file holds the arrays as they are in memory; the subscript store,
  // sized for the worst case, is then cut to the subscripts used.
  if (write_file) write_symfac();
  if (sparse.ixsub.ubound() != sparse.maxsub) sparse.ixsub.resize(std::max(sparse.maxsub, 0));
}

// The SNP road of the first ordering.
void snp_road(Driver& drv, std::int32_t mzhz4) {
  SnpAnalysesBlock& snp = snp_analyses;
  allocate_tagged(snp.qtlskip, mmequations.neqns, "alloc qtl");
  list_snp_equations();
  // The SNP equations must be the first equations, all in the full-rank part.
  for (std::int32_t i = 1; i <= snp.nskip; ++i) {
    const std::int32_t e = snp.qtlskip(i);
    for (std::int32_t z = 1; z <= mmequations.nzero; ++z)
      if (mmequations.ieqzero(z) == e)
        throw ProgrammedStop("SNP analysis: the equation " + std::to_string(e) +
                             " of an SNP covariable has been set to zero; the SNP equations must all be estimable");
    if (e != i)
      throw ProgrammedStop("SNP analysis: the equations of the SNP covariables are not the first equations (equation " +
                           std::to_string(e) + ")");
  }
  set_jeq();
  adjacency1(mzhz4, options.verbose, false);
  std::int32_t dummy = 0;
  find_order(dummy);
  drv.nofsub = 0;
  const std::int32_t nsave = numbers.nsrow;
  snp.mskip = snp.nskip;
  snp.nskip = 0;
  set_jeq();
  const std::int32_t n = numbers.nsrow;
  const std::int32_t mskip = snp.mskip;
  for (std::int32_t r = nsave; r >= 1; --r) orders.invprm(r + mskip) = orders.invprm(r);
  for (std::int32_t i = 1; i <= mskip; ++i) orders.invprm(i) = nsave + i;
  orders.ivperm.fill(0);
  for (std::int32_t r = 1; r <= n; ++r) orders.ivperm(orders.invprm(r)) = r;
  snp.nskip = 0;
  adjacency1(mzhz4, options.verbose, false);
  snp.nsrow1 = nsave;
  snp.nsrow2 = n;
}

}  // namespace orderings


void list_snp_equations() {
  SnpAnalysesBlock& snp = snp_analyses;
  snp.nskip = 0;
  for (std::int32_t iq = 1; iq <= snp.nqtl; ++iq)
    for (std::int32_t j = 1; j <= numbers.nq; ++j) {
      const std::int32_t k = snp.qtleff(j, iq);
      std::int32_t e = mudmap.cv_start(k, j);
      for (std::int32_t o = model.nreg0(k, j); o <= model.nreg(k, j); ++o) {
        ++e;
        ++snp.nskip;
        snp.qtlskip(snp.nskip) = e;
        std::cout << base::list_line("QTLSKIP", snp.nskip, "eq no", e);
      }
    }
}

void set_jeq() {
  const std::int32_t neqns = mmequations.neqns;
  if (!orders.jeq.allocated() || orders.jeq.size() < neqns) orderings::allocate_tagged(orders.jeq, std::max(neqns, 1), "alloc jeq");
  orders.jeq.fill(0);
  std::vector<char> skip(static_cast<std::size_t>(neqns) + 1, 0);
  for (std::int32_t k = 1; k <= mmequations.nzero; ++k) {
    const std::int32_t e = mmequations.ieqzero(k);
    if (e >= 1 && e <= neqns) skip[static_cast<std::size_t>(e)] = 1;
  }
  for (std::int32_t k = 1; k <= snp_analyses.nskip; ++k) {
    const std::int32_t e = snp_analyses.qtlskip(k);
    if (e >= 1 && e <= neqns) skip[static_cast<std::size_t>(e)] = 1;
  }
  std::int32_t n = 0;
  for (std::int32_t e = 1; e <= neqns; ++e)
    if (!skip[static_cast<std::size_t>(e)]) orders.jeq(e) = ++n;
  numbers.nsrow = n;
  if (options.verbose) std::cout << base::list_line("No. of equations in full rank submatrix =", n);
}

void assign_order(std::int32_t n, bool& preselected) {
  preselected = false;
  if (orders.order_type == 0) {
    orders.order_type = n < 25000 ? 1 : 2;
  } else {
    preselected = true;
  }
}

void adjacency1(std::int32_t mzhz, bool lprint, bool lfind, bool say_misfit) {
  bool true_res = true, true_ran = false;
  const bool peq = residualvars.peq_model;
  if (options.principal || options.pxem) {
    true_res = options.randreg || peq || options.fa_model || options.carry_tvar;
    true_ran = options.fa_model;
  } else {
    true_res = true;
    true_ran = options.randreg || peq || options.carry_tvar;
  }
  adjacency(mmequations.neqns, mzhz, true_res, true_ran, false, lprint, lfind, say_misfit);
  if (options.details) std::cout << base::list_line("End ADJACENCY", linked_list.nrczhz);
}

void adjacency2(std::int32_t& mzhz, bool lprint, bool match2, bool lfind, bool say_misfit) {
  for (std::int32_t k = 1; k <= mmequations.nomit; ++k) {
    numbers.nsrow += 1;
    orders.ivperm(numbers.nsrow) = numbers.nsrow;
    orders.invprm(numbers.nsrow) = numbers.nsrow;
  }
  if (match2) return;
  const std::int64_t want = 2 * (std::int64_t{numbers.nsrow} + linked_list.nrczhz);
  if (mzhz < want) {
    // The pattern takes the room it needs whatever the capacity; the
    // capacity, which sizes the subscript store, grows to the pattern.
    mzhz = static_cast<std::int32_t>(std::min<std::int64_t>(
        std::max(std::int64_t{mzhz} + 2 * std::int64_t{numbers.nsrow}, want), orderings::subscript_limit));
    if (linked_list.ivcol.allocated() && linked_list.ivcol.ubound() < mzhz) linked_list.ivcol.deallocate();
  }
  adjacency(mmequations.neqns, mzhz, true, true, true, lprint, lfind, say_misfit);
}

void ordering_done(std::int32_t type, std::int32_t n, std::int32_t nofsub) {
  std::string text = std::string(" Equations ordered by ") +
                     (type == 1 ? "multiple minimum degree" : "approximate minimum degree") + " (" + std::to_string(n) +
                     " rows";
  if (options.verbose) text += ", subscript bound " + std::to_string(nofsub);
  errorlines.errl.set(1, text + ")");
  write_errlines(1, 1, false);
}

void find_order(std::int32_t& nofsub) {
  LinkedListBlock& ll = linked_list;
  const std::int32_t n = numbers.nsrow;
  nofsub = 0;
  const std::int64_t mkvcol = ll.ivcol.allocated() ? ll.ivcol.size() : 0;
  if (n < 1) return;
  if (orders.order_type == 1) {
    ggenmmd(n, ll.ifirst.data(), ll.ivcol.data(), orders.invprm.data(), orders.ivperm.data(), 0, numbers.ibig, nofsub,
            mkvcol);
    ordering_done(1, n, nofsub);
    return;
  }
  std::vector<std::int32_t> len, iwork, jwork, kwork, lwork;
  try {
    len.resize(static_cast<std::size_t>(n));
    iwork.resize(static_cast<std::size_t>(n));
    jwork.resize(static_cast<std::size_t>(n));
    kwork.resize(static_cast<std::size_t>(n));
    lwork.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    throw ProgrammedStop("all iwork");
  }
  nofsub = ll.ifirst(n + 1);
  for (std::int32_t i = 1; i <= n; ++i) len[static_cast<std::size_t>(i - 1)] = ll.ifirst(i + 1) - ll.ifirst(i);
  if (orders.ieqnew.size() < n) orderings::allocate_tagged(orders.ieqnew, n, "all iwork");
  const auto iwlen = static_cast<std::int32_t>(std::min(mkvcol, orderings::int32_max));
  std::int32_t nn = 0;
  // The library does not say how far it has come: a long ordering shows
  // the time it has taken.
  if (orders.iamdopt != 0) {
    std::vector<std::int32_t> mwork;
    try {
      mwork.resize(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      throw ProgrammedStop("alloc lwork");
    }
    with_time_lines("ordering (approximate minimum degree)", [&] {
      amdpre(orders.iamdopt, n, ll.ifirst.data(), ll.ivcol.data(), len.data(), iwlen, nofsub, orders.ieqnew.data(),
             iwork.data(), orders.ivperm.data(), lwork.data(), orders.invprm.data(), jwork.data(), nn, kwork.data(),
             numbers.ibig, mwork.data());
    });
  } else {
    with_time_lines("ordering (approximate minimum degree)", [&] {
      amd(n, ll.ifirst.data(), ll.ivcol.data(), len.data(), iwlen, nofsub, orders.ieqnew.data(), iwork.data(),
          orders.ivperm.data(), lwork.data(), orders.invprm.data(), jwork.data(), nn, kwork.data());
    });
  }
  ordering_done(2, n, nofsub);
}

// ---- The driver -------------------------------------------------------------------

namespace orderings {

// The arrays of the order: the first elements of the rows of the pattern,
// the permutations of the rows and the maps of the equations.
void allocate_order_arrays(std::int32_t n, std::int32_t neqns) {
  try {
    linked_list.ifirst.deallocate();
    linked_list.ifirst.allocate(1, std::int64_t{n} + 2);
    orders.invprm.deallocate();
    orders.invprm.allocate(1, std::int64_t{n} + 1);
    orders.ivperm.deallocate();
    orders.ivperm.allocate(1, std::int64_t{n} + 1);
    orders.ieqnew.deallocate();
    orders.ieqnew.allocate(1, std::max(neqns, 1));
    orders.ieqold.deallocate();
    orders.ieqold.allocate(1, std::max(neqns, 1));
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("alloc ifirst");
  }
}

// The stored order of n rows, accepted (in invprm and ivperm), with its
// symbolic factorisation where that is stored too and fits it. Returns
// whether the factorisation was read.
bool stored_factor(std::int32_t n) {
  bool match2 = false;
  base::Vec<std::int32_t> expected(orders.ivperm);
  const base::Vec<std::int32_t> inv(orders.invprm);
  read_symfac(n + 1, options.verbose, match2);
  if (match2) {
    // The stored factor must be that of the accepted order.
    numbers.nsrow = n + 1;
    if (!maps_agree(expected)) match2 = false;
    numbers.nsrow = n;
    if (!match2) write_line("Stored symbolic factorisation does not fit the stored order - computed again");
  }
  if (!match2) {
    orders.ivperm = expected;
    orders.invprm = inv;
    sparse.ixsub.deallocate();
  }
  return match2;
}

// The order in use and its symbolic factor, copied as a set-up again of
// the same equations starts (the set-up replaces them), with what it was
// found for.
struct OrderBefore {
  PatternDigest pattern;
  std::int32_t nofsub = 0, order_type = 0;
  base::Vec<std::int32_t> invprm, ivperm, ixvec2, ixsub;
  base::Vec<std::int64_t> ixvec1;
  std::int64_t maxlnz = 0;
  std::int32_t maxsub = 0;
};

// A checksum of the order in use and of its symbolic factor.
std::uint64_t order_checksum() {
  base::Checksum sum;
  const auto add = [&](const auto& v) {
    sum.add(static_cast<std::int64_t>(v.allocated() ? v.size() : -1));
    if (v.allocated()) sum.add(std::span(v.data(), static_cast<std::size_t>(v.size())));
  };
  add(orders.invprm);
  add(orders.ivperm);
  add(sparse.ixvec1);
  add(sparse.ixvec2);
  add(sparse.ixsub);
  sum.add(sparse.maxlnz);
  sum.add(sparse.maxsub);
  sum.add(orders.order_type);
  return sum.value();
}

// A new order: the pattern of the equations, then the ordering, with the
// work handed to run beside it in a thread of its own. Where the pattern
// is the one the order before was found for (a set-up again of the same
// equations), nothing is ordered and taken says so. found: the digest of
// the pattern, where the caller keeps it.
void new_order(Driver& drv, std::int32_t& mzhz4, const OrderBefore* before, bool& taken,
               std::optional<PatternDigest>* found) {
  adjacency1(mzhz4, options.verbose, true, !drv.again);
  phase_done("adjacency for ordering");
  taken = false;
  if (before || found) {
    const std::optional<PatternDigest> digest = kept_pattern_digest();
    if (found) *found = digest;
    if (before && digest && *digest == before->pattern && before->invprm.size() == std::int64_t{numbers.nsrow} + 1) {
      taken = true;
      return;
    }
  }
  {
    std::jthread beside;
    // The work beside opens no team of its own.
    if (work_beside_ordering)
      beside = std::jthread([work = std::exchange(work_beside_ordering, nullptr)] {
        const SoleThread one;
        work();
      });
    if (!drv.preselected && orders.order_type == 1)
      cheaper_order(drv.nofsub);
    else
      find_order(drv.nofsub);
  }
  phase_done("ordering");
}

// The order before and its symbolic factor taken over for a pattern that
// is the one it was found for: the right-hand-side row appended as for a
// stored factor, the count of operations said and the files of the order
// written under this run's key.
void take_order_before(std::int32_t& mzhz4, OrderBefore& before) {
  // The full lists of the pattern, which the ordering would have used up.
  linked_list.ivcol.deallocate();
  orders.invprm.swap(before.invprm);
  orders.ivperm.swap(before.ivperm);
  orders.order_type = before.order_type;
  adjacency2(mzhz4, options.verbose, true, true);
  sparse.ixvec1.swap(before.ixvec1);
  sparse.ixvec2.swap(before.ixvec2);
  sparse.ixsub.swap(before.ixsub);
  sparse.maxlnz = before.maxlnz;
  sparse.maxsub = before.maxsub;
  write_line("Equations in the order of the set-up before (" + std::to_string(numbers.nsrow - 1) +
             " rows): the pattern of their non-zeros is the same");
  double nnops = 0.0;
  after_symbfact(numbers.nsrow, no_count, nnops);
  write_order(nnops, nnops, before.nofsub);
  equation_maps();
  store_and_trim(true);
  phase_done("order stored");
}

// The pattern in the order found, its symbolic factorisation and its count
// of operations, until an order is accepted: a stored order that needs
// fewer operations than the new one is taken instead (once). match2: the
// stored factorisation was read (nothing to form); current_is_stored: the
// order in hand is the one in the file of the order.
void factorise_until_accepted(Driver& drv, std::int32_t& mzhz4, bool match2, bool& current_is_stored) {
  bool reloaded = false;
  for (;;) {
    adjacency2(mzhz4, options.verbose, match2, true, !drv.again);
    phase_done("adjacency in order");
    if (match2) break;
    size_subscripts(mzhz4);
    size_column_pointers(numbers.nsrow, "alloc ixvec1/2");
    if (!(sparse.ixsub.allocated() && sparse.ixsub.ubound() >= sparse.maxsub)) allocate_ixsub("IXSUB");
    // The symbolic factorisation reads only the subscripts it has written,
    // so the store is not cleared.
    sparse.ixvec1.fill(0);
    sparse.ixvec2.fill(0);
    symbolic(options.details);
    phase_done("symbolic factorisation");
    double nnops = 0.0;
    after_symbfact(numbers.nsrow, drv.oldops, nnops);
    phase_done("factor structure");

    if (drv.oldops < nnops) {
      if (current_is_stored) {
        // The stored order was factorised and needs more than its stored
        // count (the pattern changed within the same dimensions): it is
        // accepted as it is, and its file gets the true count.
        write_order(nnops, nnops, drv.nofsub);
        break;
      }
      if (!drv.stored_loaded || reloaded) {
        // No stored order that could be taken instead: the new one stays.
        break;
      }
      static const base::Format f("(2(a,f15.0))");
      std::cout << "Previous ordering better - using that !\n";
      std::cout << f("No. of operations : old =", drv.oldops, "  new =", nnops);
      bool again = false;
      previous_order(drv, again, false, numbers.nsrow);
      if (!drv.stored_loaded) {
        throw ProgrammedStop("The stored equation order in \"" + name_of(filenames.ordersfile) +
                             "\" could not be read again");
      }
      if (drv.preselected) {
        std::cout << "\"Bad\" ordering scheme has been pre-selected !\n";
        std::cout << " Continue ? (using previously best order)\n";
        trz_pause();
      }
      reloaded = true;
      current_is_stored = true;
      numbers.nsrow -= 1;
      continue;
    }
    if (drv.oldops > nnops) {
      write_order(drv.oldops, nnops, drv.nofsub);
      drv.oldops = nnops;
      current_is_stored = true;
    }
    break;
  }
}

}  // namespace orderings

namespace {

// The ordering of the set-up (eqnorders and its two forms): before, the
// order in use where a set-up again may take it over; kept, where the
// caller keeps what tells the order found; again, a set-up again in the
// run.
void order_equations(orderings::OrderBefore* before, OrderInHand* kept, bool again = false) {
  using namespace orderings;
  Driver drv;
  drv.again = again;
  forget_kept_pattern();
  snp_analyses.nskip = 0;
  set_jeq();
  // The key of this run's inputs; a re-ordering during estimation keeps it,
  // so that the order it stores serves the next run of the same analysis.
  orders.pattern_key = pattern_key();
  orders.pattern_key_wider = wider_pattern_key();
  const std::int32_t n = numbers.nsrow;
  const std::int32_t neqns = mmequations.neqns;
  set_mzhz(px_lnklst.mzhz);
  std::int32_t mzhz4 = px_lnklst.mzhz;
  allocate_order_arrays(n, neqns);

  assign_order(neqns, drv.preselected);
  drv.oldops = no_count;
  bool match = false;
  // (A set-up again says nothing of the files of the set-up before: they
  // were stored for other equations.)
  previous_order(drv, match, !again, n + 1);
  if (options.snipit) match = false;
  mmequations.nomit = 1;

  bool match2 = false;
  bool current_is_stored = false;  // the order in invprm / ivperm is the one in eqnsorder.bin
  bool taken = false;              // the order before taken over
  std::optional<PatternDigest> found;
  if (match) {
    current_is_stored = true;
    match2 = stored_factor(n);
  } else if (options.snipit) {
    snp_road(drv, mzhz4);
  } else {
    new_order(drv, mzhz4, before, taken, kept ? &found : nullptr);
  }
  if (taken) {
    take_order_before(mzhz4, *before);
  } else {
    factorise_until_accepted(drv, mzhz4, match2, current_is_stored);
    if (!match2) {
      equation_maps();
      store_and_trim(current_is_stored);
      phase_done("order stored");
    }
  }
  if (kept) {
    *kept = OrderInHand{};
    if (found) *kept = OrderInHand{true, *found, order_checksum(), drv.nofsub};
  }
  work_beside_ordering = nullptr;
  linked_list.ifirst.deallocate();
  forget_kept_pattern();
  // The equations have their order now, however it was found (a pattern
  // pass, a stored pattern, a stored order and factor): the group
  // equations that get_recdata appends to a subject's list take it too.
  geneticgroups.ggadjac = true;
  if (options.verbose) std::cout << " Ordering of the equations done\n";
}

}  // namespace

void eqnorders() { order_equations(nullptr, nullptr); }

OrderInHand eqnorders_kept() {
  OrderInHand kept;
  order_equations(nullptr, &kept);
  return kept;
}

void eqnorders_again(const OrderInHand& before) {
  using namespace orderings;
  // Only the order still in use (no ordering again during the estimation
  // since it was found) is taken over.
  if (!before.held || order_checksum() != before.order) {
    order_equations(nullptr, nullptr, true);
    return;
  }
  OrderBefore copy;
  copy.pattern = before.pattern;
  copy.nofsub = before.nofsub;
  copy.order_type = orders.order_type;
  copy.invprm = orders.invprm;
  copy.ivperm = orders.ivperm;
  copy.ixvec1 = sparse.ixvec1;
  copy.ixvec2 = sparse.ixvec2;
  copy.ixsub = sparse.ixsub;
  copy.maxlnz = sparse.maxlnz;
  copy.maxsub = sparse.maxsub;
  order_equations(&copy, nullptr, true);
}

void redo_eqnorders() {
  using namespace orderings;
  if (options.verbose) std::cout << " Ordering the equations again\n";
  sparse.ixsub.deallocate();
  const double kkops = no_count;
  options.redoeqns = true;
  try {
    linked_list.ifirst.deallocate();
    linked_list.ifirst.allocate(1, std::int64_t{numbers.nsrow} + 1);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("alloc ifirst 2");
  }
  set_mzhz(px_lnklst.mzhz);
  std::int32_t mzhz4 = px_lnklst.mzhz;
  numbers.nsrow -= mmequations.nomit;
  adjacency1(mzhz4, options.verbose, false);
  std::int32_t nofsub = 0;
  find_order(nofsub);
  adjacency2(mzhz4, options.verbose, false, true);
  size_subscripts(mzhz4);
  // The subscript store is not cleared: as in eqnorders, the symbolic
  // factorisation reads only what it has written.
  allocate_ixsub("IXSUB");
  sparse.ixvec1.fill(0);
  sparse.ixvec2.fill(0);
  symbolic(false);
  double nnops = 0.0;
  after_symbfact(numbers.nsrow, kkops, nnops);
  write_order(kkops, nnops, nofsub);
  equation_maps();
  store_and_trim(!(kkops < nnops));
  linked_list.ifirst.deallocate();
  forget_kept_pattern();
  if (options.verbose) std::cout << " Ordering of the equations done\n";
}

}  // namespace tarsil
