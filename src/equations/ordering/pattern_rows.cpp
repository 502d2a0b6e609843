// The pattern of the equations while it is built (pattern_rows.h).
//
// A merge sorts every batch of pairs by key, then joins the rows part by
// part (by a team when there are many pairs): a part's keys are a stretch
// of every batch, sorted into buckets by row, each bucket sorted and joined
// with the row's columns so far. Nothing depends on which thread joins which
// part.

#include "equations/ordering/pattern_rows.h"

#include <omp.h>

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/stops.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"

namespace tarsil {

namespace pattern_internal {

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// The need reported is twice the number of pairs, because full adjacency lists name each pair once
// in the row of either member.
[[noreturn]] void too_large(std::int64_t need) {
  errorlines.errl.put(1, "Pattern of the mixed model equations too large for 4-byte positions:");
  errorlines.errl.put(2, " the full adjacency lists need " + std::to_string(need) + " entries, more than " +
                             std::to_string(int32_max));
  write_errlines(1, 2, true);
  throw ProgrammedStop("pattern too large");  // not reached: write_errlines stops the run
}

}  // namespace pattern_internal

void PatternRows::start(std::int32_t nrows) {
  release();
  // A negative count is taken as no rows, so start_ has at least its leading 0.
  nrows_ = std::max(nrows, 0);
  start_.assign(static_cast<std::size_t>(nrows_) + 1, 0);
}

void PatternRows::release() {
  nrows_ = 0;
  // The single 0 keeps the rule of nrows + 1 entries for a pattern without rows. New vectors are
  // assigned, rather than the old ones cleared, so that the memory is given back.
  start_ = std::vector<std::int64_t>(1, 0);
  col_ = std::vector<std::int32_t>();
  held_ = std::vector<std::uint64_t>();
  batches_ = std::vector<std::vector<std::uint64_t>>();
}

// Both lists come by value, so the release cannot touch them. Nothing is checked here: start must
// hold at least its leading 0, as the number of rows is its size less one.
void PatternRows::assign(std::vector<std::int64_t> start, std::vector<std::int32_t> cols) {
  release();
  nrows_ = static_cast<std::int32_t>(start.size()) - 1;
  start_ = std::move(start);
  col_ = std::move(cols);
}

void PatternRows::add_row(std::int32_t r, std::span<const std::int32_t> cols) {
  if (r < 1) return;
  // Repeats are kept until the merge drops them. A column above r is turned round, so the larger
  // row always lands in the high half of the key.
  for (const std::int32_t c : cols)
    if (c >= 1 && c != r) held_.push_back(r > c ? pattern_key_of(r, c) : pattern_key_of(c, r));
}

// The batch is taken over without a look at its keys; the merge checks them against the rows.
void PatternRows::add_keys(std::vector<std::uint64_t>&& keys) {
  if (!keys.empty()) batches_.push_back(std::move(keys));
}

std::int32_t PatternRows::row_of(std::int64_t p) const {
  // The first start beyond p ends the row that holds p, and empty rows are passed over. With start
  // = 0, 0, 1, 3 position 0 gives index 2, thus row 2, and position 1 gives row 3.
  const auto it = std::upper_bound(start_.begin(), start_.end(), p);
  return static_cast<std::int32_t>(it - start_.begin());
}

void PatternRows::append_row(std::span<const std::int32_t> cols) {
  for (std::size_t k = 0; k < cols.size(); ++k)
    if (cols[k] < 1 || cols[k] > nrows_ || (k > 0 && cols[k] <= cols[k - 1]))
      internal_fault("pattern: the columns of a new last row are not ascending within the rows");
  // Tested before anything is changed, so that start_ and col_ still agree when the limit is hit.
  if (pairs() + static_cast<std::int64_t>(cols.size()) > pattern_internal::int32_max)
    pattern_internal::too_large(2 * (pairs() + static_cast<std::int64_t>(cols.size())));
  col_.insert(col_.end(), cols.begin(), cols.end());
  ++nrows_;
  start_.push_back(static_cast<std::int64_t>(col_.size()));
}

// Joins in new arrays and swaps them in at the end, since the threads read the old rows
// throughout. With nothing held the rows stay as they are.
std::int64_t PatternRows::merge() {
  if (!held_.empty()) {
    batches_.push_back(std::move(held_));
    held_ = std::vector<std::uint64_t>();
  }
  if (batches_.empty()) return pairs();
  const std::int32_t n = nrows_;
  std::int64_t total = 0;
  for (const std::vector<std::uint64_t>& b : batches_) total += static_cast<std::int64_t>(b.size());
  // The pairs already in the rows count as work too, as every merge copies them all.
  const int team = team_for_work(static_cast<double>(total + pairs()), static_cast<double>(pattern_merge_per_thread));
  // Every batch sorted by key (the keys of a row are then together, rows
  // ascending) and within the rows.
  bool bad = false;
#pragma omp parallel for num_threads(team) schedule(dynamic, 1) if (team > 1)
  for (std::size_t b = 0; b < batches_.size(); ++b) {
    std::vector<std::uint64_t>& v = batches_[b];
    // A batch that arrives in order costs one pass instead of a sort.
    if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
    for (const std::uint64_t key : v) {
      const auto r = static_cast<std::int64_t>(key >> 32), c = static_cast<std::int64_t>(key & 0xffffffffu);
      // The smallest valid pair is (2, 1), hence no row below 2. The parts rely on this test: a
      // key outside rows 1..n would belong to none of them and be lost silently.
      if (r < 2 || r > n || c < 1 || c >= r) {
#pragma omp atomic write
        bad = true;
        break;
      }
    }
  }
  // Raised only after the loop, because an exception must not leave a parallel region.
  if (bad) internal_fault("pattern: a pair outside the rows of the pattern");
  // The rows fall into parts, each joined by one thread: its keys are a
  // stretch of every batch, found by bisection.
  const std::int32_t nparts = team > 1 ? std::min<std::int32_t>(8 * team, std::max(n, 1)) : 1;
  struct Part {
    std::vector<std::int32_t> cols;  // the joined columns of the part's rows
    std::vector<std::int64_t> size;  // per row
  };
  std::vector<Part> part(static_cast<std::size_t>(nparts));
  auto first_row = [&](std::int32_t k) {
    // With 10 rows in 4 parts the first rows are 1, 3, 6 and 8, and k = 4 gives 11, the end of the
    // last part. The product is formed in 64 bits, as n * k can pass the 4-byte range.
    return static_cast<std::int32_t>(1 + static_cast<std::int64_t>(n) * k / nparts);
  };
#pragma omp parallel num_threads(team) if (team > 1)
  {
    std::vector<std::int64_t> count;
    std::vector<std::int32_t> bucket;
#pragma omp for schedule(dynamic, 1)
    for (std::int32_t k = 0; k < nparts; ++k) {
      const std::int32_t lo = first_row(k), hi = first_row(k + 1);  // rows lo..hi-1
      // Column 0 occurs in no pair, so these keys lie just before the first possible key of rows
      // lo and hi.
      const std::uint64_t klo = pattern_key_of(lo, 0), khi = pattern_key_of(hi, 0);
      count.assign(static_cast<std::size_t>(hi - lo) + 1, 0);
      for (const std::vector<std::uint64_t>& v : batches_) {
        auto a = std::lower_bound(v.begin(), v.end(), klo), z = std::lower_bound(a, v.end(), khi);
        // Counted one place up, so that the running sum below turns counts into bucket starts:
        // rows with 2, 0 and 3 keys give 0, 2, 0, 3 and then 0, 2, 2, 5.
        for (; a != z; ++a) ++count[static_cast<std::size_t>((*a >> 32) - lo) + 1];
      }
      for (std::size_t r = 1; r < count.size(); ++r) count[r] += count[r - 1];
      bucket.resize(static_cast<std::size_t>(count.back()));
      for (const std::vector<std::uint64_t>& v : batches_) {
        auto a = std::lower_bound(v.begin(), v.end(), klo), z = std::lower_bound(a, v.end(), khi);
        for (; a != z; ++a) {
          const auto r = static_cast<std::size_t>((*a >> 32) - lo);
          // Each key moves its row's start on by one, which leaves 2, 2, 5 in the example above.
          bucket[static_cast<std::size_t>(count[r]++)] = static_cast<std::int32_t>(*a & 0xffffffffu);
        }
      }
      // count[r] is now the end of row r's bucket.
      Part& out = part[static_cast<std::size_t>(k)];
      out.size.assign(static_cast<std::size_t>(hi - lo), 0);
      std::int64_t from = 0;
      for (std::int32_t r = lo; r < hi; ++r) {
        const auto rr = static_cast<std::size_t>(r - lo);
        std::int32_t* b0 = bucket.data() + from;
        std::int32_t* b1 = bucket.data() + count[rr];
        from = count[rr];
        std::sort(b0, b1);
        b1 = std::unique(b0, b1);
        const std::int32_t* a0 = col_.data() + start_[static_cast<std::size_t>(r) - 1];
        const std::int32_t* a1 = col_.data() + start_[static_cast<std::size_t>(r)];
        const std::size_t at = out.cols.size();
        // The union needs both lists ascending; it drops the new columns that the row has already,
        // as unique dropped the repeats among the new ones.
        std::set_union(a0, a1, b0, b1, std::back_inserter(out.cols));
        out.size[rr] = static_cast<std::int64_t>(out.cols.size() - at);
      }
    }
  }
  // The keys are freed before the joined arrays are allocated, to keep the peak of memory down.
  batches_ = std::vector<std::vector<std::uint64_t>>();
  // The parts end to end.
  std::vector<std::int64_t> at(static_cast<std::size_t>(nparts) + 1, 0);
  for (std::int32_t k = 0; k < nparts; ++k)
    at[static_cast<std::size_t>(k) + 1] = at[static_cast<std::size_t>(k)] + static_cast<std::int64_t>(part[static_cast<std::size_t>(k)].cols.size());
  if (at.back() > pattern_internal::int32_max) pattern_internal::too_large(2 * at.back());
  std::vector<std::int32_t> out(static_cast<std::size_t>(at.back()));
  std::vector<std::int64_t> start(static_cast<std::size_t>(n) + 1, 0);
#pragma omp parallel for num_threads(team) schedule(dynamic, 1) if (team > 1)
  for (std::int32_t k = 0; k < nparts; ++k) {
    const Part& p = part[static_cast<std::size_t>(k)];
    std::copy(p.cols.begin(), p.cols.end(), out.begin() + at[static_cast<std::size_t>(k)]);
    std::int64_t e = at[static_cast<std::size_t>(k)];
    const std::int32_t lo = first_row(k);
    for (std::size_t r = 0; r < p.size.size(); ++r) {
      e += p.size[r];
      // Entry lo + r is the end of row lo + r, and entry 0 stays 0. Each part writes only its own
      // stretch of both arrays, so the threads need no lock.
      start[static_cast<std::size_t>(lo) + r] = e;
    }
  }
  col_ = std::move(out);
  start_ = std::move(start);
  return pairs();
}

PatternRows& pattern_rows() {
  // One object for the whole program, made at the first call. Its methods take no lock, so threads
  // should form their own keys and hand them over one at a time.
  static PatternRows rows;
  return rows;
}

}  // namespace tarsil
