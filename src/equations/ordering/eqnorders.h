// Fill-reducing ordering of the mixed-model equations, the symbolic
// Cholesky factor in that order and its operation count, kept across runs
// in eqnsorder.bin and symbfact.bin.
#pragma once

#include <cstdint>
#include <functional>

#include "equations/ordering/adjacency.h"

namespace tarsil {

// Orders the equations and builds the symbolic Cholesky factor (set-up).
// When work_beside_ordering is set, eqnorders runs it on a thread of its own
// while the equations are ordered (one thread, leaving the rest of the team
// idle), waits for it before the order is used, and clears it: work that
// needs nothing of the order and catches its own faults. The work is
// dropped when a stored order is taken over.
void eqnorders();
inline std::function<void()> work_beside_ordering;

// The order of the equations an ordering found from the pattern of this
// run, as the digest of that pattern and a checksum of the order and its
// symbolic factor (which tells whether it is still the order in use).
struct OrderInHand {
  bool held = false;
  PatternDigest pattern;
  std::uint64_t order = 0;
  std::int32_t nofsub = 0;  // the subscript bound the files of the order hold
};
// As eqnorders, keeping what tells the order found (held false where it
// was not found from a pattern of this run: a stored order taken over, the
// SNP road).
OrderInHand eqnorders_kept();
// As eqnorders, for the same equations set up again in another form (the
// hand-over of an estimation to the factor form): where before is still
// the order in use and the pattern of the equations now is the one it was
// found for, that order and its symbolic factor are taken over (said in a
// line), not formed again; the files of the order are written under the
// key of the equations now.
void eqnorders_again(const OrderInHand& before);
// A new order and symbolic factor during estimation, when the pattern of
// the equations has grown.
void redo_eqnorders();

// Numbers the rows of the full-rank system (orders.jeq, numbers.nsrow).
void set_jeq();
// Lists the equations of the SNP covariables, SNP by SNP and trait by
// trait, in snp_analyses.qtlskip(1..nskip), each shown on the screen.
void list_snp_equations();
// Settles orders.order_type from the number of equations n unless a run
// option chose it (preselected).
void assign_order(std::int32_t n, bool& preselected);
// The pattern for the ordering (rows 1..nsrow, no right-hand side); a
// stored pattern that does not fit is said with say_misfit.
void adjacency1(std::int32_t mzhz, bool lprint, bool lfind, bool say_misfit = true);
// Appends the right-hand-side row and, unless match2, builds the pattern
// for the symbolic factorisation; mzhz may grow.
void adjacency2(std::int32_t& mzhz, bool lprint, bool match2, bool lfind, bool say_misfit = true);

// Computes a fill-reducing order of rows 1..numbers.nsrow from the full
// adjacency in linked_list, by the method of orders.order_type, into
// orders.ivperm / orders.invprm; destroys the adjacency. nofsub: the
// subscript bound of the minimum degree method, or the first free position
// of the approximate minimum degree method.
void find_order(std::int32_t& nofsub);

// The line that says the n rows were ordered by the method of type (1
// multiple minimum degree, 2 approximate minimum degree); with -v the
// subscript bound nofsub too.
void ordering_done(std::int32_t type, std::int32_t n, std::int32_t nofsub);

// Stores the current order unless stored_count is smaller than new_count.
void write_order(double stored_count, double new_count, std::int32_t nofsub);
// The symbolic factor file: written from the arrays in memory, and read
// back when its header fits (ok).
void write_symfac();
void read_symfac(std::int32_t expected_order, bool report, bool& ok);

namespace ggenmmd_internal {
// Test seam: when set, called at every elimination with the node and its
// degree index.
inline std::function<void(std::int32_t, std::int32_t)> elimination_hook;
}  // namespace ggenmmd_internal

// Liu's multiple minimum degree ordering of the graph kfirst/kvcol (1-based
// pointers to element 1): ivperm(k) the node at position k, invprm its
// inverse; kvcol is overwritten.
void ggenmmd(std::int32_t neqns, const std::int32_t* kfirst, std::int32_t* kvcol, std::int32_t* invprm,
             std::int32_t* ivperm, std::int32_t delta, std::int32_t maxint, std::int32_t& nofsub,
             std::int64_t mkvcol);
// The final numbering of the multiple minimum degree ordering.
void mmdnum(std::int32_t neqns, std::int32_t* perm, std::int32_t* invp, const std::int32_t* qsize);

// Approximate minimum degree through the AMD library, on 1-based arrays
// (pointers to element 1); LAST receives the order, ELEN its inverse. Both
// let the library set aside and order last the rows of more than
// amd_dense_bound(n, len) neighbours; amdbar orders without the
// library's aggressive absorption of elements.
void amd(std::int32_t n, std::int32_t* pe, std::int32_t* iw, std::int32_t* len, std::int32_t iwlen,
         std::int32_t& pfree, std::int32_t* nv, std::int32_t* next, std::int32_t* last, std::int32_t* head,
         std::int32_t* elen, std::int32_t* degree, std::int32_t& ncmpa, std::int32_t* w);
void amdbar(std::int32_t n, std::int32_t* pe, std::int32_t* iw, std::int32_t* len, std::int32_t iwlen,
            std::int32_t& pfree, std::int32_t* nv, std::int32_t* next, std::int32_t* last, std::int32_t* head,
            std::int32_t* elen, std::int32_t* degree, std::int32_t& ncmpa, std::int32_t* w, std::int32_t iovflo);
// The number of neighbours above which a row of a graph of n rows whose
// rows have len[0] .. len[n - 1] neighbours is set aside: max(16,
// 0.3 sqrt(n)) when at most 4 sqrt(n) rows lie above it, else the lower of
// the library's own bound 10 sqrt(n) and 20 times the average number of
// neighbours, but never below the first.
std::int32_t amd_dense_bound(std::int32_t n, const std::int32_t* len);
// The library orders in a block of memory of its own (the graph copied in,
// 0-based), which the system may back with huge pages, when it gives one of
// at most amd_block_words words; else in the arrays given. The order is the
// same either way (the tests lower the bound to order in place).
inline std::int64_t amd_block_words = std::int64_t{1} << 40;
// Rows of very high degree set aside and ordered last, the rest ordered by
// amdbar (variant 1) or amd (variant 2).
void amdpre(std::int32_t variant, std::int32_t n, std::int32_t* pe, std::int32_t* iw, std::int32_t* len,
            std::int32_t iwlen, std::int32_t& pfree, std::int32_t* nv, std::int32_t* next, std::int32_t* last,
            std::int32_t* head, std::int32_t* elen, std::int32_t* degree, std::int32_t& ncmpa, std::int32_t* w,
            std::int32_t iovflo, std::int32_t* mapping);

// Symbolic factorisation (compressed subscripts): xadj/adjncy the full
// adjacency, perm/invp the order; xlnz, xnzsub (n+1) and nzsub (maxsub on
// entry, the capacity) receive the structure. All pointers to element 1.
// The matrix entries of the columns in the new order are gathered first,
// by a team of threads when there are at least symbolic_columns_per_thread
// columns per thread (the tests lower it); the structure does not depend
// on the team.
// With grow given, a store too small for the subscripts is not an error:
// grow(needed, written) gives a store of at least needed subscripts that
// holds the first written ones of the old store (nzsub, and then the store
// grow gave last), and its capacity; the structure is the same as in a
// store large enough from the start.
struct SubscriptStore {
  std::int32_t* nzsub = nullptr;  // element 1
  std::int64_t capacity = 0;
};
using GrowSubscripts = std::function<SubscriptStore(std::int64_t needed, std::int64_t written)>;
inline std::int64_t symbolic_columns_per_thread = 50000;
void ssmbfct(std::int32_t neqns, const std::int32_t* xadj, const std::int32_t* adjncy, const std::int32_t* perm,
             const std::int32_t* invp, std::int64_t* xlnz, std::int64_t& maxlnz, std::int32_t* xnzsub,
             std::int32_t* nzsub, std::int32_t& maxsub, std::int32_t& flag, const GrowSubscripts& grow = {});
// Multiplications and divisions of the column Cholesky factorisation of a
// structure with column starts xlnz.
double opscount(std::int32_t neqns, const std::int64_t* xlnz);
// What a factor structure costs: its operation count, the work of the
// supernodal factorisation (operations, the entries the updates scatter and
// a fixed cost per supernode) and its number of supernodes. Pointers to
// element 1 of xlnz, xnzsub (n + 1) and nzsub.
struct FactorWork {
  double ops = 0, work = 0;
  std::int32_t supernodes = 0;
};
FactorWork factor_work(std::int32_t n, const std::int64_t* xlnz, const std::int32_t* xnzsub, const std::int32_t* nzsub);

// Reports the factor's size and the count ops (compared with
// reference_ops), appends it to OperationCounts.
void after_symbfact(std::int32_t n, double reference_ops, double& ops);

}  // namespace tarsil
