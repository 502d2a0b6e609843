// The row linked list of a relationship inverse: its allocation and the
// count of the elements of each pedigree-based inverse.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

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

// A stop thrown by the allocation becomes status 1, so that trz_noalloc reports it with the
// array's tag and size.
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
  // With heads, links and the count at 0, nothing of an earlier inverse stays reachable.
  ll.ifirst.fill(0);
  ll.inext.fill(0);
  ll.nrczhz = 0;
}

void nnrm_count(std::string_view code, std::int32_t n, std::int32_t k, std::int32_t& capacity) {
  const bool xlinked = code == "SEX";
  nrm_inverse_internal::check_pedigree(k, n, xlinked, "nnrm_count");
  // Room for 25 elements per animal, multiplied in 64 bits because the product leaves the 32-bit
  // range near 85.9 million animals; the cap takes over from 84,493,828 animals on.
  capacity = static_cast<std::int32_t>(std::min<std::int64_t>(25 * static_cast<std::int64_t>(std::max(n, 0)), 2112345678));
  // The elements are counted row by row, with the progress lines and the
  // limit of a list of that capacity, without the list itself.
  LinkedListBlock& ll = linked_list;
  // These arrays are still released on return although lmxcol and lmx1st give sizes, so
  // alloc_lnklst has to run before elements are put into the list.
  ll.ifirst.deallocate();
  ll.inext.deallocate();
  ll.ivcol.deallocate();
  ll.lmxcol = capacity;
  ll.lmx1st = std::max(n + 1, 0);
  ll.nrczhz = 0;
  const PedigreelistBlock& pl = pedigreelist;
  const bool pedigree_based = code == "NRM" || code == "HIN" || xlinked;
  if (pedigree_based) {
    // The pattern: an animal's own row holds its parents; the row of the
    // later of two parents holds the earlier one (for the X-linked matrix,
    // of a female's parents).
    const std::size_t n1 = static_cast<std::size_t>(std::max(n, 0)) + 1;
    std::vector<std::int32_t> sire(n1, 0), dam(n1, 0);
    // Empty unless the matrix is X-linked, so it may be read only behind that test.
    std::vector<std::uint8_t> female(xlinked ? n1 : 0, 0);
    for (std::int32_t i = 1; i <= n; ++i) {
      sire[static_cast<std::size_t>(i)] = nrm_inverse_internal::parent(pl.jdwec(i, k));
      dam[static_cast<std::size_t>(i)] = nrm_inverse_internal::parent(pl.kdwec(i, k));
      if (xlinked) female[static_cast<std::size_t>(i)] = pl.jwsex(i, k) == 2;
    }
    // Puts, as (row, column), the off-diagonal elements that animal i causes. Animal 7 with sire 5
    // and dam 3 gives (5, 3), (7, 3) and (7, 5); X-linked, a female 7 gives the same three and a
    // male 7 only (7, 3).
    auto pattern = [&](std::int32_t i, auto&& put) {
      const std::size_t u = static_cast<std::size_t>(i);
      const std::int32_t s = sire[u], d = dam[u];
      if (xlinked) {
        // A male has no element with his sire; a female whose sire is unknown takes the same
        // branch as he does, with the dam alone.
        if (female[u] && s > 0) {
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
    };
    // Element (5, 3) lies in row 5 but arises from offspring 7, so row r needs the patterns of r
    // and of all its offspring.
    const nrm_inverse_internal::OffspringLists offspring(n, sire, dam);
    nrm_inverse_internal::RowBuilder rows(n);
    rows.build(
        [&](std::int32_t r, auto&& put) {
          // Elements of other rows are dropped here and found when those rows are built. Full sibs
          // put the same pair of parents again. The value is a filler, as only positions are
          // counted.
          const auto keep = [&](std::int32_t row, std::int32_t col) {
            if (row == r) put(col, 0.0);
          };
          pattern(r, keep);
          for (const std::int32_t o : offspring.of(r)) pattern(o, keep);
        },
        false);
    rows.account(capacity);
    ll.nrczhz = static_cast<std::int32_t>(rows.elements());
  }
  // Adds one diagonal element per animal, which the pattern leaves out; a code other than the
  // three handled above ends with n alone.
  const std::int32_t count = linked_list.nrczhz + std::max(n, 0);
  nnrminverse.nnrm = count;
  linked_list.nrczhz = count;
  if (options.details) std::cout << nrm_inverse_internal::free_line("NRM-Count: ", std::string(code), " nanim, nnz", n, count) << '\n';
}

}  // namespace tarsil
