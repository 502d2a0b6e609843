// The store of work blocks: blocks of 64 KB to 1 MB taken and given by
// many threads at once never overlap, keep what is written into them and
// are aligned to 64 KB; freed blocks join their buddies again, so that the
// whole sections come back; the pages of free blocks go back to the system
// while taken blocks keep their values; and, where the C library's checks
// are not in use, new takes its blocks of those sizes from the store.
#include "base/work_blocks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace tarsil::base {
namespace {

constexpr std::size_t page_bytes = 4096;

// A block and the pattern written on each of its pages (its first and last
// word).
struct Held {
  char* p = nullptr;
  std::size_t bytes = 0;
  std::uint64_t mark = 0;
};

void write_marks(const Held& h) {
  for (std::size_t at = 0; at < h.bytes; at += page_bytes) {
    const std::uint64_t v = h.mark + at;
    const std::size_t last = std::min(at + page_bytes, h.bytes) - sizeof v;
    std::memcpy(h.p + at, &v, sizeof v);
    std::memcpy(h.p + last, &v, sizeof v);
  }
}

bool marks_intact(const Held& h) {
  for (std::size_t at = 0; at < h.bytes; at += page_bytes) {
    const std::uint64_t want = h.mark + at;
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, h.p + at, sizeof a);
    std::memcpy(&b, h.p + std::min(at + page_bytes, h.bytes) - sizeof b, sizeof b);
    if (a != want || b != want) return false;
  }
  return true;
}

// Four threads take and give blocks of every size in random order, each
// checking its blocks' marks before it gives them; then every block of
// every thread is checked against every other for overlap.
TEST(WorkBlocks, ThreadsTakeAndGiveBlocksThatNeverOverlap) {
  const WorkBlockCounts before = work_block_counts();
  constexpr int threads = 4;
  std::vector<std::vector<Held>> kept(threads);
  std::vector<int> faults(threads, 0);
  {
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t)
      team.emplace_back([&, t] {
        std::mt19937_64 rng(1234 + static_cast<unsigned>(t));
        std::vector<Held>& mine = kept[static_cast<std::size_t>(t)];
        for (int step = 0; step < 3000; ++step) {
          if (!mine.empty() && (rng() % 5 < 2 || mine.size() > 24)) {
            const std::size_t k = rng() % mine.size();
            if (!marks_intact(mine[k])) ++faults[static_cast<std::size_t>(t)];
            give_work_block(mine[k].p);
            mine[k] = mine.back();
            mine.pop_back();
            continue;
          }
          // Sizes from the least to 1 MB, most of them not a power of two.
          const int order = static_cast<int>(rng() % 5);
          const std::size_t bytes = (work_block_least << order) - (rng() % 2 == 0 ? 0 : 8 * (rng() % 4096));
          Held h{static_cast<char*>(take_work_block(std::max(bytes, work_block_least))), std::max(bytes, work_block_least),
                 rng()};
          if (h.p == nullptr || reinterpret_cast<std::uintptr_t>(h.p) % work_block_least != 0 || !is_work_block(h.p)) {
            ++faults[static_cast<std::size_t>(t)];
            continue;
          }
          write_marks(h);
          mine.push_back(h);
        }
      });
    for (std::thread& th : team) th.join();
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(faults[static_cast<std::size_t>(t)], 0) << "thread " << t;
  std::vector<std::pair<char*, char*>> spans;
  for (const auto& mine : kept)
    for (const Held& h : mine) {
      EXPECT_TRUE(marks_intact(h));
      spans.emplace_back(h.p, h.p + h.bytes);
    }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << "block " << i;
  for (const auto& mine : kept)
    for (const Held& h : mine) give_work_block(h.p);
  const WorkBlockCounts after = work_block_counts();
  EXPECT_EQ(after.taken, before.taken);
  EXPECT_EQ(after.taken + after.free, after.sections * work_block_section);
  // Outside the store: sizes it does not serve, and memory of other kinds.
  EXPECT_EQ(take_work_block(work_block_least - 1), nullptr);
  EXPECT_EQ(take_work_block(work_block_most + 1), nullptr);
  const int on_stack = 0;
  EXPECT_FALSE(is_work_block(&on_stack));
}

// Blocks given back join with their buddies: every block of the largest
// size that the small blocks were cut from is free whole again once they
// are all given back, in an order that leaves no two buddies one after the
// other.
TEST(WorkBlocks, GivenBlocksJoinIntoWholeSections) {
  const WorkBlockCounts before = work_block_counts();
  std::vector<void*> small;
  for (int i = 0; i < 1024; ++i) small.push_back(take_work_block(work_block_least + static_cast<std::size_t>(i % 3) * 4096));
  ASSERT_EQ(std::count(small.begin(), small.end(), nullptr), 0);
  // Largest blocks were cut for them: of new sections, or free before.
  const WorkBlockCounts cut = work_block_counts();
  const auto added =
      static_cast<std::int64_t>((cut.sections - before.sections) * (work_block_section / work_block_most));
  EXPECT_GT(added + static_cast<std::int64_t>(before.whole) - static_cast<std::int64_t>(cut.whole), 0);
  for (std::size_t i = 0; i < small.size(); i += 2) give_work_block(small[i]);
  for (std::size_t i = 1; i < small.size(); i += 2) give_work_block(small[i]);
  const WorkBlockCounts after = work_block_counts();
  EXPECT_EQ(after.taken, before.taken);
  EXPECT_EQ(after.sections, cut.sections);
  EXPECT_EQ(static_cast<std::int64_t>(after.whole), static_cast<std::int64_t>(before.whole) + added);
}

// The pages of a free block go back to the system (all but its first,
// which holds the list of free blocks); a block taken keeps its values.
TEST(WorkBlocks, FreePagesGoBackAndTakenBlocksKeepTheirValues) {
  const std::size_t bytes = 16 * work_block_least;
  auto* kept = static_cast<char*>(take_work_block(bytes));
  auto* freed = static_cast<char*>(take_work_block(bytes));
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(freed, nullptr);
  std::memset(kept, 0x5a, bytes);
  std::memset(freed, 0x33, bytes);
  give_work_block(freed);
  EXPECT_GE(give_back_free_work_blocks(), bytes - page_bytes);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(bytes / page);
  ASSERT_EQ(mincore(freed, bytes, in.data()), 0);
  std::size_t resident = 0;
  for (std::size_t i = 1; i < in.size(); ++i) resident += in[i] & 1;
  // The block may have joined a buddy that was taken since by nothing;
  // either way none of its pages but the first stays.
  EXPECT_EQ(resident, 0u);
  EXPECT_EQ(std::count(kept, kept + bytes, static_cast<char>(0x5a)), static_cast<std::ptrdiff_t>(bytes));
  give_work_block(kept);
}

// Freed blocks stay in memory for the next requests only up to
// work_block_keep bytes: of 32 MB more than that written and given, no
// more than that many bytes of their pages are in memory afterwards. A
// block taken for much less than its size holds no pages beyond what was
// asked for.
TEST(WorkBlocks, WhatStaysInMemoryIsBounded) {
  constexpr std::size_t block = std::size_t{1} << 20;
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < work_block_keep / block + 32; ++i) {
    auto* p = static_cast<char*>(take_work_block(block));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, block);
    blocks.push_back(p);
  }
  for (char* p : blocks) give_work_block(p);
  EXPECT_LE(work_block_counts().resident, work_block_keep);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(block / page);
  std::size_t resident = 0;
  for (char* p : blocks) {
    ASSERT_EQ(mincore(p, block, in.data()), 0);
    for (unsigned char c : in) resident += c & 1;
  }
  EXPECT_LE(resident * page, work_block_keep + blocks.size() * page);
  // A block of 16 MB written whole and given; then one of 16 MB taken for
  // a little more than 8 MB holds nothing beyond what was asked for.
  auto* big = static_cast<char*>(take_work_block(16 * block));
  ASSERT_NE(big, nullptr);
  std::memset(big, 2, 16 * block);
  give_work_block(big);
  const std::size_t asked = 8 * block + page;
  auto* again = static_cast<char*>(take_work_block(asked));
  ASSERT_NE(again, nullptr);
  std::vector<unsigned char> in16(16 * block / page);
  ASSERT_EQ(mincore(again, 16 * block, in16.data()), 0);
  std::size_t beyond = 0;
  for (std::size_t i = asked / page; i < in16.size(); ++i) beyond += in16[i] & 1;
  EXPECT_EQ(beyond, 0u);
  give_work_block(again);
}

// Where the C library's checks are not in use, new takes blocks of the
// store's sizes from it, and smaller and larger ones from the library.
TEST(WorkBlocks, NewTakesItsBlocksOfTheseSizesFromTheStore) {
  const std::vector<double> middle(100000, 1.0), small(100, 1.0);
  const std::unique_ptr<char[]> large(new char[work_block_most + 1]);  // its pages never written
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_FALSE(is_work_block(middle.data()));
#else
  EXPECT_TRUE(is_work_block(middle.data()));
#endif
  EXPECT_FALSE(is_work_block(small.data()));
  EXPECT_FALSE(is_work_block(large.get()));
}

}  // namespace
}  // namespace tarsil::base
