// The ordering of the mixed-model equations: full-rank numbering, the
// saved order of earlier runs, a new fill-reducing order, the symbolic
// factor of the augmented matrix (right-hand side last) and the choice of
// the cheaper order; the files eqnsorder.bin and symbfact.bin.
//
// Both files carry the key of the inputs of the pattern (pattern_key) and
// are taken over only by a run of the same key. Both always describe the
// same order: symbfact.bin is written only when the order it describes is
// the one eqnsorder.bin holds, and a stored symbolic factor is taken over
// only when its permutation and equation maps are those of the accepted
// order.

#include "equations/ordering/eqnorders.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

constexpr double no_count = 999999999999999.0;
constexpr std::int32_t subscript_limit = 2112345678;
constexpr std::int32_t block_length = 100000;
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Working variables of one ordering, which the driver hands to the steps
// that share them (the saved order, the SNP road, the factorisation).
struct Driver {
  bool preselected = false;
  double oldops = no_count;
  std::int32_t nofsub = 0;
  std::int32_t stored_type = 0;
  std::int64_t stored_maxlnz = 0;
  bool stored_loaded = false;  // the stored order stands in invprm / ivperm
};

std::string name_of(const std::string& field) { return std::string(base::trim_right(field)); }

// Length of the next record, -2 when the file is damaged or cut short
// there (a stored file that does not fit is rebuilt, not a stop).
std::int64_t record_length(base::RecordReader& in) { return in.try_next_record_length(); }

bool file_exists(const std::string& name) { return std::filesystem::exists(name); }

// True when perm (1..n) is a permutation and inv its inverse.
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

void previous_order(Driver& drv, bool& match, bool report, std::int32_t expected_order);

void write_line(const std::string& text) { std::cout << " " << text << "\n"; }

// Allocates v(1..n) (fails: stop with tag).
template <class T>
void allocate_tagged(base::Vec<T>& v, std::int64_t n, const char* tag) {
  try {
    v.deallocate();
    v.allocate(1, n);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop(tag);
  }
}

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

// ---- Saved order ----------------------------------------------------------------

void previous_order(Driver& drv, bool& match, bool report, std::int32_t expected_order) {
  match = false;
  drv.stored_loaded = false;
  orders.invprm.fill(-1);
  const std::string name = name_of(filenames.ordersfile);
  if (!file_exists(name)) return;
  base::RecordReader in(name);
  // A file that cannot be read as an order is an error; one that reads
  // well but was made for other equations is not reused, and said so.
  auto fail = [&]() {
    drv.oldops = 1e36;
    if (report) write_line("Error reading previous ordering (\"" + name + "\": a record is damaged or cut short) - computed again");
  };
  auto other_equations = [&]() {
    drv.oldops = 1e36;
    if (report)
      write_line("Previous equation ordering \"" + name +
                 "\" found, but it was made for other equations (another model, data, pedigree or run options) - computed again");
  };
  std::string why;
  if (!in.verify_checksum(why)) {
    drv.oldops = 1e36;
    if (report) write_line("Error reading previous ordering (\"" + name + "\": " + why + ") - computed again");
    return;
  }
  std::int32_t neqns = 0, nfix = 0, nrnd = 0, ncov = 0;
  std::int64_t key = 0;
  if (orderings::record_length(in) != 24 || !in.try_read(neqns, nfix, nrnd, ncov, key)) return fail();
  if (neqns != mmequations.neqns || nfix != mmequations.neq_fix || ncov != mmequations.neq_cov ||
      !pattern_key_fits(key))
    return other_equations();
  const std::int64_t len2 = orderings::record_length(in);
  if (len2 < 24 || len2 % 4 != 0) return fail();
  std::vector<std::int32_t> rec2(static_cast<std::size_t>(len2 / 4));
  if (!in.try_read(rec2)) return fail();
  if (rec2[0] != numbers.nq || rec2[1] != expected_order || rec2[2] != numbers.nrankx || rec2[3] != numbers.lim1 ||
      rec2[4] != numbers.krand || rec2[5] != krfit_of(0))
    return other_equations();
  std::int32_t snofsub = 0, stype = 0;
  double ops = 0.0;
  const std::int64_t len3 = orderings::record_length(in);
  if (len3 == 20) {
    std::int32_t m4 = 0;
    if (!in.try_read(snofsub, m4, ops, stype)) return fail();
    drv.stored_maxlnz = m4;
  } else if (len3 == 24) {
    std::int64_t m8 = 0;
    if (!in.try_read(snofsub, m8, ops, stype)) return fail();
    drv.stored_maxlnz = m8;
  } else {
    return fail();
  }
  drv.oldops = ops;
  drv.stored_type = stype;
  const bool fits = !(drv.preselected && stype != orders.order_type);
  const std::int64_t bytes = 4LL * expected_order;
  if (orders.invprm.size() < expected_order || orders.ivperm.size() < expected_order) return fail();
  std::span<std::int32_t> inv(orders.invprm.data(), static_cast<std::size_t>(expected_order));
  std::span<std::int32_t> perm(orders.ivperm.data(), static_cast<std::size_t>(expected_order));
  if (orderings::record_length(in) != bytes || !in.try_read(inv)) return fail();
  if (orderings::record_length(in) != bytes || !in.try_read(perm)) return fail();
  if (!is_permutation_pair(orders.ivperm, orders.invprm, expected_order) || orders.ivperm(expected_order) != expected_order) {
    orders.invprm.fill(-1);
    return fail();
  }
  drv.stored_loaded = true;
  if (fits) {
    match = true;
    drv.nofsub = snofsub;
    if (report) {
      static const base::Format f("(1x,a,i2,2x,a,f20.0)");
      std::cout << f("Previous equation ordering found : Order type =", stype, "Operation count =", drv.oldops);
    }
  } else if (report) {
    write_line("Previous equation ordering found, but no match");
  }
}

}  // namespace orderings

// ---- The cheaper of the two methods -----------------------------------------------

// Work of the supernodal factorisation in a structure (xlnz, xnzsub, nzsub
// of n columns, pointers to element 1): per supernode of width w with b
// rows below, its operations and the entries its update scatters, with a
// fixed cost per supernode, the measure by which the factorisation shares
// its work among threads. Supernodes as the factorisation finds them:
// from the last column down, a column joins the supernode above it when
// it holds every row up to that supernode's last column.
FactorWork factor_work(std::int32_t n, const std::int64_t* xlnz, const std::int32_t* xnzsub, const std::int32_t* nzsub) {
  FactorWork f;
  f.ops = opscount(n, xlnz);
  auto count = [&](std::int32_t j) { return xlnz[j] - xlnz[j - 1]; };
  auto holds_rows_to = [&](std::int32_t i, std::int32_t last) {
    const std::int64_t need = last - i;
    return count(i) >= need && nzsub[xnzsub[i - 1] + need - 2] == last;
  };
  auto add = [&](std::int32_t first, std::int32_t last) {
    const double w = last - first + 1, b = static_cast<double>(count(last));
    f.work += w * w * w / 3 + b * w * w + b * b * w + 4 * b * b + 2000;
    ++f.supernodes;
  };
  std::int32_t last = n;
  for (std::int32_t i = n - 1; i >= 1; --i)
    if (!holds_rows_to(i, last)) {
      add(i + 1, last);
      last = i;
    }
  if (n >= 1) add(1, last);
  return f;
}

namespace orderings {

// One method's order of the rows and what its factor costs.
struct Candidate {
  std::int32_t type = 0;
  std::vector<std::int32_t> inv, perm;
  std::int32_t nofsub = 0;
  FactorWork cost;
};

const char* method_name(std::int32_t type) { return type == 1 ? "multiple minimum degree" : "approximate minimum degree"; }

// Operation counts that lie within this share of the lower one are as good
// as equal: the order of less work is kept. On 20,000 animals the order of
// the multiple minimum degree needs 0.9 % fewer operations than that of
// the approximate method, in 17,273 supernodes against 12,016, and the
// whole analysis takes 1.24 times as long in it (bench/README.md).
constexpr int same_count_percent = 2;
constexpr double same_count_share = same_count_percent / 100.0;

// The line of an ordering's start or end, as find_order writes it.
void ordering_line(const char* text, std::int32_t n, std::int32_t nofsub, bool end) {
  static const base::Format start("(1x,a,i9)");
  static const base::Format stop("(1x,a,i9,a,i14)");
  errorlines.errl.set(1, end ? stop(text, n, "  nofsub =", nofsub) : start(text, n));
  write_errlines(1, 1, false);
}

// The approximate minimum degree order of the pattern first / cols (the
// rows of linked_list copied, cols with all the room of its ivcol) into
// k, in arrays of its own and without a line: the order find_order gives,
// on a thread beside the multiple minimum degree.
void amd_apart(std::int32_t n, std::vector<std::int32_t> first, std::vector<std::int32_t> cols, Candidate& k) {
  std::vector<std::int32_t> len(static_cast<std::size_t>(n)), nv(static_cast<std::size_t>(n)),
      iwork(static_cast<std::size_t>(n)), jwork(static_cast<std::size_t>(n)), kwork(static_cast<std::size_t>(n)),
      lwork(static_cast<std::size_t>(n));
  k.inv.assign(static_cast<std::size_t>(n), 0);
  k.perm.assign(static_cast<std::size_t>(n), 0);
  for (std::int32_t i = 0; i < n; ++i) len[static_cast<std::size_t>(i)] = first[i + 1] - first[i];
  k.nofsub = first[static_cast<std::size_t>(n)];
  const auto iwlen = static_cast<std::int32_t>(std::min<std::int64_t>(static_cast<std::int64_t>(cols.size()), int32_max));
  std::int32_t nn = 0;
  amd(n, first.data(), cols.data(), len.data(), iwlen, k.nofsub, nv.data(), iwork.data(), k.perm.data(), lwork.data(),
      k.inv.data(), jwork.data(), nn, kwork.data());
}

// The default of the smaller models (below 25000 equations): both methods
// order the pattern in linked_list, and the one whose factor needs fewer
// operations is kept in orders.invprm / ivperm and orders.order_type; when
// the two counts lie within same_count_share of each other, the one whose
// factor takes less work (one may leave many more narrow supernodes for
// the same count). Each is costed on the symbolic factor of the pattern it
// ordered (without the right-hand side). When the memory for this is not
// there, the multiple minimum degree alone.
void cheaper_order(std::int32_t& nofsub) {
  LinkedListBlock& ll = linked_list;
  const std::int32_t n = numbers.nsrow;
  const auto used = static_cast<std::size_t>(std::max(ll.ifirst(n + 1) - 1, 0));
  std::vector<std::int32_t> first, neighbours;
  std::vector<std::int64_t> xlnz;
  std::vector<std::int32_t> xnzsub;
  // Subscripts of a column-wise factor: at most n (n - 1) / 2; the store
  // starts at one per entry of the pattern and row, and grows as the
  // symbolic factorisation needs.
  std::vector<std::int32_t> nzsub;
  const std::int64_t capacity =
      std::min<std::int64_t>(std::int64_t{n} * (n - 1) / 2 + 1, std::int64_t{subscript_limit});
  const GrowSubscripts grow = [&](std::int64_t needed, std::int64_t) -> SubscriptStore {
    const auto have = static_cast<std::int64_t>(nzsub.size());
    nzsub.resize(static_cast<std::size_t>(std::min(capacity, std::max(needed, have + have / 2 + 1024))));
    return {nzsub.data(), static_cast<std::int64_t>(nzsub.size())};
  };
  try {
    first.assign(ll.ifirst.data(), ll.ifirst.data() + n + 1);
    neighbours.assign(ll.ivcol.data(), ll.ivcol.data() + used);
    xlnz.resize(static_cast<std::size_t>(n) + 1);
    xnzsub.resize(static_cast<std::size_t>(n) + 1);
    nzsub.resize(static_cast<std::size_t>(std::min(capacity, static_cast<std::int64_t>(used) + n + 1)));
  } catch (const std::bad_alloc&) {
    find_order(nofsub);
    return;
  }
  auto restore = [&] {
    std::copy(first.begin(), first.end(), ll.ifirst.data());
    std::copy(neighbours.begin(), neighbours.end(), ll.ivcol.data());
  };
  Candidate c[2];
  // With a second thread the approximate minimum degree (the plain form,
  // which writes no lines as it goes) orders a copy of the pattern beside
  // the multiple minimum degree; its lines follow those of the other, as
  // when the two ran in turn.
  std::jthread beside;
  std::exception_ptr beside_failed;
  if (omp_get_max_threads() > 1 && orders.iamdopt == 0) {
    try {
      std::vector<std::int32_t> cols(static_cast<std::size_t>(ll.ivcol.size()));
      std::copy(neighbours.begin(), neighbours.end(), cols.begin());
      beside = std::jthread([&c, &beside_failed, n, first_copy = first, cols = std::move(cols)]() mutable {
        try {
          c[1].type = 2;
          amd_apart(n, std::move(first_copy), std::move(cols), c[1]);
        } catch (...) {
          beside_failed = std::current_exception();
        }
      });
    } catch (const std::bad_alloc&) {
      // The two methods in turn.
    }
  }
  for (int m = 0; m < 2; ++m) {
    Candidate& k = c[m];
    k.type = m + 1;
    orders.order_type = k.type;
    if (m > 0 && beside.joinable()) {
      beside.join();
      if (beside_failed) std::rethrow_exception(beside_failed);
      ordering_line("Start of \"AMD\": nrow=", n, 0, false);
      ordering_line("End of \"AMD\": nrow =", n, k.nofsub, true);
    } else {
      if (m > 0) restore();
      find_order(k.nofsub);
      k.inv.assign(orders.invprm.data(), orders.invprm.data() + n);
      k.perm.assign(orders.ivperm.data(), orders.ivperm.data() + n);
    }
    restore();
    std::int64_t maxlnz = 0;
    std::int32_t maxsub = static_cast<std::int32_t>(nzsub.size()), flag = 0;
    ssmbfct(n, first.data(), neighbours.data(), k.perm.data(), k.inv.data(), xlnz.data(), maxlnz, xnzsub.data(),
            nzsub.data(), maxsub, flag, grow);
    k.cost = factor_work(n, xlnz.data(), xnzsub.data(), nzsub.data());
  }
  // Fewer operations win; counts as good as equal go by the work, and on
  // equal work the multiple minimum degree, the method of these models
  // before.
  const double mmd_ops = c[0].cost.ops, amd_ops = c[1].cost.ops;
  const bool same_count = std::abs(mmd_ops - amd_ops) <= same_count_share * std::min(mmd_ops, amd_ops);
  const Candidate& best = (same_count ? c[1].cost.work < c[0].cost.work : amd_ops < mmd_ops) ? c[1] : c[0];
  std::copy(best.inv.begin(), best.inv.end(), orders.invprm.data());
  std::copy(best.perm.begin(), best.perm.end(), orders.ivperm.data());
  orders.order_type = best.type;
  nofsub = best.nofsub;
  static const base::Format g("(1x,a,2(es11.3),a,2(es11.3),a,2i9)");
  log_note(" Ordering: " + std::string(method_name(best.type)) + " kept, " +
           (same_count ? "the operations of the two methods tried within " + std::to_string(same_count_percent) +
                             " % of each other and less work in its supernodes"
                       : std::string("the fewer operations of the two methods tried")));
  log_note(g("... multiple / approximate minimum degree: work of the factorisation", c[0].cost.work, c[1].cost.work,
             ", operations", c[0].cost.ops, c[1].cost.ops, ", supernodes", c[0].cost.supernodes,
             c[1].cost.supernodes));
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

void write_order(double stored_count, double new_count, std::int32_t nofsub) {
  if (stored_count < new_count) {
    static const base::Format f("(2(a,f15.0))");
    std::cout << "Previous ordering better - orders file not overwritten\n";
    std::cout << f("No. of operations : old =", stored_count, "  new =", new_count);
    return;
  }
  const std::int32_t n = numbers.nsrow;
  base::RecordWriter out = base::RecordWriter::handover(orderings::name_of(filenames.ordersfile));
  out.write(mmequations.neqns, mmequations.neq_fix, mmequations.neq_rnd, mmequations.neq_cov, orders.pattern_key);
  std::vector<std::int32_t> rec2{numbers.nq, n, numbers.nrankx, numbers.lim1, numbers.krand};
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    rec2.push_back(orderings::krfit_of(k));
  out.write(rec2);
  // The factor's size in 4 bytes where it fits, else in 8.
  if (sparse.maxlnz <= orderings::int32_max)
    out.write(nofsub, static_cast<std::int32_t>(sparse.maxlnz), new_count, orders.order_type);
  else
    out.write(nofsub, sparse.maxlnz, new_count, orders.order_type);
  out.write(std::span<const std::int32_t>(orders.invprm.data(), static_cast<std::size_t>(n)));
  out.write(std::span<const std::int32_t>(orders.ivperm.data(), static_cast<std::size_t>(n)));
  out.commit();
}

void write_symfac() {
  const std::int32_t n = numbers.nsrow;
  const std::int32_t b = orderings::block_length;
  base::RecordWriter out = base::RecordWriter::handover(orderings::name_of(filenames.symfacfile));
  const bool wide = sparse.maxlnz >= orderings::int32_max;
  if (wide)
    out.write(mmequations.neqns, n, sparse.maxlnz, sparse.maxsub, b, orders.pattern_key);
  else
    out.write(mmequations.neqns, n, static_cast<std::int32_t>(sparse.maxlnz), sparse.maxsub, b, orders.pattern_key);
  out.write(orders.ieqnew);
  out.write(orders.ieqold);
  out.write(std::span<const std::int32_t>(orders.ivperm.data(), static_cast<std::size_t>(n)));
  if (wide) {
    out.write(std::span<const std::int64_t>(sparse.ixvec1.data(), static_cast<std::size_t>(n) + 1));
  } else {
    std::vector<std::int32_t> narrow(static_cast<std::size_t>(n) + 1);
    for (std::int32_t k = 0; k <= n; ++k) narrow[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(sparse.ixvec1.data()[k]);
    out.write(narrow);
  }
  out.write(std::span<const std::int32_t>(sparse.ixvec2.data(), static_cast<std::size_t>(n) + 1));
  for (std::int64_t lo = 1; lo <= sparse.maxsub; lo += b) {
    const std::int64_t hi = std::min<std::int64_t>(lo + b - 1, sparse.maxsub);
    out.write(std::span<const std::int32_t>(sparse.ixsub.data() + (lo - 1), static_cast<std::size_t>(hi - lo + 1)));
  }
  out.commit();
}

void read_symfac(std::int32_t expected_order, bool report, bool& ok) {
  ok = false;
  const std::string name = orderings::name_of(filenames.symfacfile);
  if (!orderings::file_exists(name)) return;
  base::RecordReader in(name);
  {
    std::string why;
    if (!in.verify_checksum(why)) {
      orderings::write_line("Stored symbolic factorisation \"" + name + "\" found - but " + why + ": computed again");
      return;
    }
  }
  const std::int32_t neqns = mmequations.neqns;
  const std::int32_t n = expected_order;
  std::int32_t sneqns = 0, sn = 0, smaxsub = 0, b = 0;
  std::int64_t smaxlnz = 0;
  std::int64_t key = 0;
  const std::int64_t len1 = orderings::record_length(in);
  if (len1 == 28) {
    std::int32_t m4 = 0;
    if (!in.try_read(sneqns, sn, m4, smaxsub, b, key)) return;
    smaxlnz = m4;
  } else if (len1 == 32) {
    if (!in.try_read(sneqns, sn, smaxlnz, smaxsub, b, key)) return;
  } else {
    return;
  }
  if (sneqns != neqns || sn != n || b < 1 || smaxsub < 0 || smaxlnz < 0 || n < 1 || !pattern_key_fits(key))
    return;
  if (orders.ieqnew.size() < neqns || orders.ieqold.size() < neqns || orders.ivperm.size() < n) return;
  std::span<std::int32_t> enew(orders.ieqnew.data(), static_cast<std::size_t>(neqns));
  std::span<std::int32_t> eold(orders.ieqold.data(), static_cast<std::size_t>(neqns));
  std::span<std::int32_t> perm(orders.ivperm.data(), static_cast<std::size_t>(n));
  if (orderings::record_length(in) != 4LL * neqns || !in.try_read(enew)) return;
  if (orderings::record_length(in) != 4LL * neqns || !in.try_read(eold)) return;
  if (orderings::record_length(in) != 4LL * n || !in.try_read(perm)) return;
  if (!sparse.ixvec1.allocated()) orderings::allocate_tagged(sparse.ixvec1, std::int64_t{n} + 1, "all ixvec1 symb");
  if (!sparse.ixvec2.allocated()) orderings::allocate_tagged(sparse.ixvec2, std::int64_t{n} + 1, "all ixvec2 symb");
  if (sparse.ixvec1.size() < std::int64_t{n} + 1 || sparse.ixvec2.size() < std::int64_t{n} + 1) return;
  const std::int64_t len5 = orderings::record_length(in);
  if (len5 == 8LL * (n + 1)) {
    if (!in.try_read(std::span<std::int64_t>(sparse.ixvec1.data(), static_cast<std::size_t>(n) + 1))) return;
  } else if (len5 == 4LL * (n + 1)) {
    std::vector<std::int32_t> narrow(static_cast<std::size_t>(n) + 1);
    if (!in.try_read(narrow)) return;
    for (std::int32_t k = 0; k <= n; ++k) sparse.ixvec1.data()[k] = narrow[static_cast<std::size_t>(k)];
  } else {
    return;
  }
  if (orderings::record_length(in) != 4LL * (n + 1) ||
      !in.try_read(std::span<std::int32_t>(sparse.ixvec2.data(), static_cast<std::size_t>(n) + 1)))
    return;
  sparse.maxsub = smaxsub;
  sparse.maxlnz = smaxlnz;
  // Every map, start and subscript must fit the arrays it addresses.
  bool sound = true;
  std::vector<char> seen(static_cast<std::size_t>(n) + 1, 0);
  for (std::int32_t k = 0; k < n && sound; ++k) {
    const std::int32_t r = perm[static_cast<std::size_t>(k)];
    if (r < 1 || r > n || seen[static_cast<std::size_t>(r)]) sound = false;
    else seen[static_cast<std::size_t>(r)] = 1;
  }
  for (std::int32_t i = 0; i < neqns && sound; ++i)
    if (enew[static_cast<std::size_t>(i)] < 0 || enew[static_cast<std::size_t>(i)] >= n ||
        eold[static_cast<std::size_t>(i)] < 0 || eold[static_cast<std::size_t>(i)] > neqns)
      sound = false;
  const std::int64_t* x1 = sparse.ixvec1.data();
  const std::int32_t* x2 = sparse.ixvec2.data();
  if (sound && x1[0] != 1) sound = false;
  for (std::int32_t k = 0; k < n && sound; ++k) {
    const std::int64_t c = x1[k + 1] - x1[k];
    if (c < 0 || c > n - 1 - k) sound = false;
    else if (c > 0 && (x2[k] < 1 || std::int64_t{x2[k]} + c - 1 > smaxsub)) sound = false;
  }
  if (sound && x1[n] - 1 != smaxlnz) sound = false;
  if (!sound) return;
  if (sparse.ixsub.allocated() && sparse.ixsub.ubound() != smaxsub) sparse.ixsub.deallocate();
  if (!sparse.ixsub.allocated()) orderings::allocate_ixsub("IXSUB2");
  for (std::int64_t lo = 1; lo <= smaxsub; lo += b) {
    const std::int64_t hi = std::min<std::int64_t>(lo + b - 1, smaxsub);
    std::span<std::int32_t> part(sparse.ixsub.data() + (lo - 1), static_cast<std::size_t>(hi - lo + 1));
    if (orderings::record_length(in) != 4 * (hi - lo + 1) || !in.try_read(part)) {
      sparse.ixsub.deallocate();
      return;
    }
  }
  // Subscripts of each column ascending, below the diagonal, within the matrix.
  for (std::int32_t k = 0; k < n && sound; ++k) {
    const std::int64_t c = x1[k + 1] - x1[k];
    std::int32_t last = k + 1;
    for (std::int64_t p = 0; p < c; ++p) {
      const std::int32_t s = sparse.ixsub.data()[x2[k] - 1 + p];
      if (s <= last || s > n) {
        sound = false;
        break;
      }
      last = s;
    }
  }
  if (!sound) {
    sparse.ixsub.deallocate();
    return;
  }
  ok = true;
  if (report) std::cout << " Read previous symbolic factorisation " << " info successfully \n";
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

void adjacency1(std::int32_t mzhz, bool lprint, bool lfind) {
  bool true_res = true, true_ran = false;
  const bool peq = residualvars.peq_model;
  if (options.principal || options.pxem) {
    true_res = options.randreg || peq || options.fa_model || options.carry_tvar;
    true_ran = options.fa_model;
  } else {
    true_res = true;
    true_ran = options.randreg || peq || options.carry_tvar;
  }
  adjacency(mmequations.neqns, mzhz, true_res, true_ran, false, lprint, lfind);
  if (options.details) std::cout << base::list_line("End ADJACENCY", linked_list.nrczhz);
}

void adjacency2(std::int32_t& mzhz, bool lprint, bool match2, bool lfind) {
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
  adjacency(mmequations.neqns, mzhz, true, true, true, lprint, lfind);
}

void find_order(std::int32_t& nofsub) {
  LinkedListBlock& ll = linked_list;
  const std::int32_t n = numbers.nsrow;
  nofsub = 0;
  const std::int64_t mkvcol = ll.ivcol.allocated() ? ll.ivcol.size() : 0;
  auto line = [&](const char* text, bool end) {
    static const base::Format start("(1x,a,i9)");
    static const base::Format stop("(1x,a,i9,a,i14)");
    errorlines.errl.set(1, end ? stop(text, n, "  nofsub =", nofsub) : start(text, n));
    write_errlines(1, 1, false);
  };
  if (n < 1) return;
  if (orders.order_type == 1) {
    line("Start of \"GENMMD\": nrow=", false);
    ggenmmd(n, ll.ifirst.data(), ll.ivcol.data(), orders.invprm.data(), orders.ivperm.data(), 0, numbers.ibig, nofsub,
            mkvcol);
    line("End of \"GENMMD\": nrow =", true);
    return;
  }
  line("Start of \"AMD\": nrow=", false);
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
  line("End of \"AMD\": nrow =", true);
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

// A new order: the pattern of the equations, then the ordering, with the
// work handed to run beside it in a thread of its own.
void new_order(Driver& drv, std::int32_t& mzhz4) {
  adjacency1(mzhz4, options.verbose, true);
  phase_done("adjacency for ordering");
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

// The pattern in the order found, its symbolic factorisation and its count
// of operations, until an order is accepted: a stored order that needs
// fewer operations than the new one is taken instead (once). match2: the
// stored factorisation was read (nothing to form); current_is_stored: the
// order in hand is the one in the file of the order.
void factorise_until_accepted(Driver& drv, std::int32_t& mzhz4, bool match2, bool& current_is_stored) {
  bool reloaded = false;
  for (;;) {
    adjacency2(mzhz4, options.verbose, match2, true);
    phase_done("adjacency in order");
    if (match2) break;
    size_subscripts(mzhz4);
    if (!sparse.ixvec1.allocated()) {
      try {
        sparse.ixvec1.allocate(1, std::int64_t{numbers.nsrow} + 1);
        sparse.ixvec2.allocate(1, std::int64_t{numbers.nsrow} + 1);
      } catch (const ProgrammedStop&) {
        throw ProgrammedStop("alloc ixvec1/2");
      }
    }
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

void eqnorders() {
  using namespace orderings;
  Driver drv;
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
  previous_order(drv, match, true, n + 1);
  if (options.snipit) match = false;
  mmequations.nomit = 1;

  bool match2 = false;
  bool current_is_stored = false;  // the order in invprm / ivperm is the one in eqnsorder.bin
  if (match) {
    current_is_stored = true;
    match2 = stored_factor(n);
  } else if (options.snipit) {
    snp_road(drv, mzhz4);
  } else {
    new_order(drv, mzhz4);
  }
  factorise_until_accepted(drv, mzhz4, match2, current_is_stored);

  if (!match2) {
    equation_maps();
    store_and_trim(current_is_stored);
    phase_done("order stored");
  }
  work_beside_ordering = nullptr;
  linked_list.ifirst.deallocate();
  forget_kept_pattern();
  // The equations have their order now, however it was found (a pattern
  // pass, a stored pattern, a stored order and factor): the group
  // equations that get_recdata appends to a subject's list take it too.
  geneticgroups.ggadjac = true;
  if (options.verbose) std::cout << " END \"eqnorders\" \n";
}

void redo_eqnorders() {
  using namespace orderings;
  if (options.verbose) std::cout << " BEGIN \"redo_eqnorders\" \n";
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
  if (options.verbose) std::cout << " END \"redo_eqnorders\" \n";
}

}  // namespace tarsil
