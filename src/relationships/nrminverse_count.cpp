// The row linked list of a relationship inverse: its allocation and the
// count of the elements of each pedigree-based inverse.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "base/array.h"
#include "base/stops.h"
#include "linalg/linkedlist.h"
#include "services/trzroutines.h"
#include "relationships/nrminverse.h"
#include "relationships/nrminverse_internal.h"
#include "state/linked_list.h"
#include "state/nnrminverse.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace tarsil {

namespace alloc_lnklst_internal {

template <class T>
void allocate(base::Vec<T>& v, std::int32_t count, const char* tag) {
  v.deallocate();
  std::int32_t status = 0;
  try {
    v.allocate(1, count);
  } catch (const ProgrammedStop&) {
    status = 1;
  }
  const std::int32_t dims[1] = {count};
  trz_noalloc(status, tag, static_cast<std::int32_t>(std::string_view(tag).size()), 1, dims);
}

}  // namespace alloc_lnklst_internal

void alloc_lnklst(std::int32_t n, std::int32_t c, bool keep_values) {
  using alloc_lnklst_internal::allocate;
  LinkedListBlock& ll = linked_list;
  const std::int32_t heads = n + 1 < 1 ? 0 : n + 1;
  const std::int32_t room = c < 1 ? 0 : c;
  allocate(ll.ifirst, heads, "IFIRST");
  allocate(ll.inext, room, "INEXT");
  allocate(ll.ivcol, room, "IVCOL");
  if (keep_values) {
    allocate(ll.zhz, room, "ZHZ");
    ll.zhz.fill(0.0);
  }
  ll.lmxcol = room;
  ll.lmx1st = heads;
  ll.ifirst.fill(0);
  ll.inext.fill(0);
  ll.nrczhz = 0;
}

void nnrm_count(std::string_view code, std::int32_t n, std::int32_t k, std::int32_t& capacity) {
  const bool xlinked = code == "SEX";
  nrm_inverse_internal::check_pedigree(k, n, xlinked, "nnrm_count");
  capacity = static_cast<std::int32_t>(std::min<std::int64_t>(25 * static_cast<std::int64_t>(std::max(n, 0)), 2112345678));
  alloc_lnklst(n, capacity, false);
  const PedigreelistBlock& pl = pedigreelist;
  const bool pedigree_based = code == "NRM" || code == "HIN" || xlinked;
  if (pedigree_based) {
    // The pattern, gathered per row: a parent's row collects one element per
    // mate, which inserting one by one would walk again for every mate.
    auto pattern = [&](auto&& put) {
      for (std::int32_t i = 1; i <= n; ++i) {
        const std::int32_t s = nrm_inverse_internal::parent(pl.jdwec(i, k));
        const std::int32_t d = nrm_inverse_internal::parent(pl.kdwec(i, k));
        if (xlinked) {
          if (pl.jwsex(i, k) == 2 && s > 0) {
            put(i, s);
            if (d > 0) {
              put(std::max(s, d), std::min(s, d));
              put(i, d);
            }
          } else if (d > 0) {
            put(i, d);
          }
        } else {
          const std::int32_t hi = std::max(s, d);
          const std::int32_t lo = std::min(s, d);
          if (hi > 0 && lo > 0) put(hi, lo);
          if (lo > 0) put(i, lo);
          if (hi > 0) put(i, hi);
        }
      }
    };
    RowContributions rows(n);
    pattern([&](std::int32_t r, std::int32_t) { rows.count(r); });
    rows.start_adding();
    pattern([&](std::int32_t r, std::int32_t c) { rows.add(r, c, 0.0); });
    rows.insert_all(false);
  }
  const std::int32_t count = linked_list.nrczhz + std::max(n, 0);
  nnrminverse.nnrm = count;
  linked_list.nrczhz = count;
  if (options.details) std::cout << nrm_inverse_internal::free_line("NRM-Count: ", std::string(code), " nanim, nnz", n, count) << '\n';
  linked_list.ifirst.deallocate();
  linked_list.inext.deallocate();
  linked_list.ivcol.deallocate();
}

}  // namespace tarsil
