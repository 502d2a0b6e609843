// Approximate minimum degree: the adapter over the AMD library (whose
// arrays count from 0) and the removal of dense rows before it runs.

#include <suitesparse/amd.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "base/format.h"
#include "equations/ordering/eqnorders.h"

namespace tarsil {

namespace amd_adapter {

// Rows of more than amd_dense_bound(n, len) neighbours are set aside by the
// library and ordered last (see eqnorders.h). The library's own bound,
// 10 sqrt(n), takes only the rows that touch much of the model (a mean, the
// covariables of a fixed curve, a sex level). The rows of more than
// 0.3 sqrt(n) are set aside too when they are few, at most 4 sqrt(n): the
// sires of hundreds of progeny and large herd-year-seasons among animals of
// a few neighbours each, whose degrees the library would update at nearly
// every elimination next to them (on a million animals with 200 sires per
// generation 60 s against 2 s, for 9 % more operations in one dense block
// at the end; on the animal models measured these rows number 0.1 to 3.1
// sqrt(n)). Where they are many, the animals themselves have many equations
// (random regressions, several traits: 6 to 30 sqrt(n) rows on the models
// measured), and set aside they would form one dense block of up to 90
// times the operations of the rest of the factor; then only the rows of
// more than 20 times the average number of neighbours are set aside below
// the library's bound (figures in bench/README.md).
constexpr double library_factor = 10.0, hub_factor = 0.3, few_hubs_factor = 4.0, hub_over_average = 20.0;

// The library's arrays in one block of fresh memory that the system may
// back with huge pages (2 MB): the ordering reads and writes all over them
// (75 MB on a million equations), and with pages of 4 KB much of its time
// goes to finding the pages (on a million animals the ordering took 0.88 of
// its time in such a block, bench/README.md). The order does not depend on
// where the arrays lie. Empty when the system gives no such block, or one
// larger than amd_block_words.
class WorkBlock {
 public:
  explicit WorkBlock(std::int64_t words) {
    if (words > amd_block_words) return;
    const auto bytes = static_cast<std::size_t>(words) * sizeof(std::int32_t);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<std::int32_t*>(p);
    bytes_ = bytes;
    // Only a hint: the pages that are not huge work as well.
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
  }
  ~WorkBlock() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }
  WorkBlock(const WorkBlock&) = delete;
  WorkBlock& operator=(const WorkBlock&) = delete;
  std::int32_t* data() const { return data_; }

 private:
  std::int32_t* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// Runs the library's ordering on the 1-based graph (pe, iw, len) of n rows
// with iwlen positions in iw and the list of row n ending at pfree - 1,
// the rows of more than amd_dense_bound neighbours set aside; aggressive:
// the library's absorption of elements that lie within the new one though
// not adjacent to its pivot (off: the library's AMDBAR).
void order(std::int32_t n, std::int32_t* pe, std::int32_t* iw, std::int32_t* len, std::int32_t iwlen,
           std::int32_t& pfree, std::int32_t* nv, std::int32_t* next, std::int32_t* last, std::int32_t* head,
           std::int32_t* elen, std::int32_t* degree, std::int32_t& ncmpa, std::int32_t* w, bool aggressive) {
  ncmpa = 0;
  if (n < 1) return;
  double control[AMD_CONTROL];
  double info[AMD_INFO];
  amd_defaults(control);
  const std::int64_t used = std::int64_t{pfree} - 1;
  // The library takes as dense the rows of more than the whole part of
  // AMD_DENSE sqrt(n) neighbours: half a neighbour above the bound.
  control[AMD_DENSE] = (static_cast<double>(amd_dense_bound(n, len)) + 0.5) / std::sqrt(static_cast<double>(n));
  control[AMD_AGGRESSIVE] = aggressive ? 1.0 : 0.0;
  const std::int64_t un = n;
  WorkBlock block(std::int64_t{iwlen} + 9 * un);
  if (std::int32_t* b = block.data()) {
    // The graph copied in, 0-based; the outputs copied back.
    std::int32_t* bw = b;
    std::int32_t* bpe = bw + iwlen;
    std::int32_t *blen = bpe + un, *bnv = blen + un, *bnext = bnv + un, *blast = bnext + un, *bhead = blast + un,
                 *belen = bhead + un, *bdegree = belen + un, *bwk = bdegree + un;
    for (std::int64_t p = 0; p < used; ++p) bw[p] = iw[p] - 1;
    for (std::int64_t i = 0; i < un; ++i) bpe[i] = pe[i] - 1;
    std::copy(len, len + un, blen);
    amd_2(n, bpe, bw, blen, iwlen, pfree - 1, bnv, bnext, blast, bhead, belen, bdegree, bwk, control, info);
    std::copy(bnv, bnv + un, nv);
    std::copy(bnext, bnext + un, next);
    std::copy(blast, blast + un, last);
    std::copy(bhead, bhead + un, head);
    std::copy(bdegree, bdegree + un, degree);
    std::copy(bwk, bwk + un, w);
  } else {
    for (std::int32_t i = 0; i < n; ++i) pe[i] -= 1;
    for (std::int64_t p = 0; p < used; ++p) iw[p] -= 1;
    amd_2(n, pe, iw, len, iwlen, pfree - 1, nv, next, last, head, elen, degree, w, control, info);
  }
  ncmpa = static_cast<std::int32_t>(info[AMD_NCMPA]);
  for (std::int32_t k = 0; k < n; ++k) last[k] += 1;
  for (std::int32_t k = 0; k < n; ++k) elen[last[k] - 1] = k + 1;
}

}  // namespace amd_adapter

std::int32_t amd_dense_bound(std::int32_t n, const std::int32_t* len) {
  using namespace amd_adapter;
  if (n < 1) return 16;
  const double root = std::sqrt(static_cast<double>(n));
  const double hub_bound = std::max(16.0, hub_factor * root);
  std::int64_t entries = 0, hubs = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    entries += len[i];
    if (len[i] > hub_bound) ++hubs;
  }
  double bound = hub_bound;
  if (static_cast<double>(hubs) > few_hubs_factor * root) {
    const double average = static_cast<double>(entries) / n;
    bound = std::max(hub_bound, std::min(library_factor * root, hub_over_average * average));
  }
  return static_cast<std::int32_t>(std::min(bound, static_cast<double>(n)));
}

void amd(std::int32_t n, std::int32_t* pe, std::int32_t* iw, std::int32_t* len, std::int32_t iwlen,
         std::int32_t& pfree, std::int32_t* nv, std::int32_t* next, std::int32_t* last, std::int32_t* head,
         std::int32_t* elen, std::int32_t* degree, std::int32_t& ncmpa, std::int32_t* w) {
  amd_adapter::order(n, pe, iw, len, iwlen, pfree, nv, next, last, head, elen, degree, ncmpa, w, true);
}

void amdbar(std::int32_t n, std::int32_t* pe, std::int32_t* iw, std::int32_t* len, std::int32_t iwlen,
            std::int32_t& pfree, std::int32_t* nv, std::int32_t* next, std::int32_t* last, std::int32_t* head,
            std::int32_t* elen, std::int32_t* degree, std::int32_t& ncmpa, std::int32_t* w,
            std::int32_t /*iovflo*/) {
  amd_adapter::order(n, pe, iw, len, iwlen, pfree, nv, next, last, head, elen, degree, ncmpa, w, false);
}

void amdpre(std::int32_t variant, std::int32_t n, std::int32_t* pe, std::int32_t* iw, std::int32_t* len,
            std::int32_t iwlen, std::int32_t& pfree, std::int32_t* nv, std::int32_t* next, std::int32_t* last,
            std::int32_t* head, std::int32_t* elen, std::int32_t* degree, std::int32_t& ncmpa, std::int32_t* w,
            std::int32_t iovflo, std::int32_t* mapping) {
  // 1-based views.
  std::int32_t* PE = pe - 1;
  std::int32_t* IW = iw - 1;
  std::int32_t* LEN = len - 1;
  std::int32_t* NEXT = next - 1;
  std::int32_t* LAST = last - 1;
  std::int32_t* HEAD = head - 1;
  std::int32_t* ELEN = elen - 1;
  std::int32_t* MAP = mapping - 1;
  const float z = 0.8f;
  std::int32_t dense = static_cast<std::int32_t>(std::lround(z * static_cast<float>(n)));
  for (std::int32_t i = 1; i <= n; ++i) HEAD[i] = 0, NEXT[i] = 0;
  bool flag = false;
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t deg = LEN[i];
    if (deg > dense) {
      flag = true;
      NEXT[i] = HEAD[deg];
      HEAD[deg] = i;
      std::cout << base::list_line("dense", i, deg, n, dense);
    }
  }
  auto list_end = [&](std::int32_t node) { return node < n ? PE[node + 1] - 1 : pfree - 1; };
  std::int32_t nred = n;
  if (flag) {
    ++dense;
    std::int32_t lastnode = n, current = n;
    while (current >= dense) {
      const std::int32_t node = HEAD[current];
      if (node == 0) {
        --current;
        continue;
      }
      HEAD[current] = NEXT[node];
      const std::int32_t deg = LEN[node];
      if (deg < dense) continue;
      if (deg < current) {
        NEXT[node] = HEAD[deg];
        HEAD[deg] = node;
        continue;
      }
      LAST[lastnode--] = node;
      LEN[node] = 2 * n;
      for (std::int32_t p = PE[node]; p <= list_end(node); ++p) LEN[IW[p]] -= 1;
    }
    // Renumbering: remaining rows first, in order; selected rows last.
    std::int32_t number = 1, ntemp = n;
    for (std::int32_t i = 1; i <= n; ++i) {
      if (LEN[i] < dense) {
        ELEN[i] = number;
        MAP[number++] = i;
      } else {
        ELEN[i] = ntemp;
        MAP[ntemp--] = i;
      }
    }
    nred = ntemp;
    // The graph induced on the remaining rows, written over the input.
    std::int32_t l = 1, j = 1;
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::int32_t start = PE[i], stop = list_end(i);
      if (ELEN[i] > nred) continue;
      PE[j] = l;
      for (std::int32_t p = start; p <= stop; ++p)
        if (ELEN[IW[p]] <= nred) IW[l++] = ELEN[IW[p]];
      LEN[j] = l - PE[j];
      ++j;
    }
    pfree = l;
  }
  if (variant == 1) {
    amdbar(nred, pe, iw, len, iwlen, pfree, nv, next, last, head, elen, degree, ncmpa, w, iovflo);
  } else {
    // Variant 2, and any other value: the library's ordering with its own
    // treatment of dense rows, so that an order always results.
    amd(nred, pe, iw, len, iwlen, pfree, nv, next, last, head, elen, degree, ncmpa, w);
  }
  if (flag) {
    for (std::int32_t k = 1; k <= nred; ++k) LAST[k] = MAP[LAST[k]];
    for (std::int32_t k = 1; k <= n; ++k) ELEN[LAST[k]] = k;
  }
}

}  // namespace tarsil
