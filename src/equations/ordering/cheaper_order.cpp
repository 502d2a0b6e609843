// The choice between the two orderings of the smaller models: both order
// the pattern, and the one whose factor needs less is kept.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "equations/ordering/eqnorders.h"
#include "equations/ordering/eqnorders_internal.h"
#include "services/trzroutines.h"
#include "state/linked_list.h"
#include "state/numbers.h"
#include "state/orders.h"

namespace tarsil {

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
      ordering_done(2, n, k.nofsub);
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

}  // namespace tarsil
