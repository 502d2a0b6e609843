// The store of work blocks: the run's allocations by new of 64 KB up to
// 32 MB.
//
// The passes that a team of threads runs take and free many such blocks
// (the batches of the data passes, the factorisation's copies and fronts,
// the sweep's strips, tiles and partial sums). From the C library's pools,
// one per thread, what each thread frees stays in its own pool, where no
// other thread takes it: at 16 threads the test-day model held 60 - 90 MB
// more between the passes than at 4, for no time gained; and the blocks of
// 1 MB or more, mapped on their own so as not to stay there, were faulted
// in afresh at every pass. Here every thread takes its blocks from one
// store, in sizes of 64 KB times a power of two (a buddy system): a freed
// block joins its free buddy into a block twice as large, and a larger
// free block is split for a smaller request, so that what the store holds
// is what the run's blocks took at once, whatever the number of threads,
// and a block taken again is served from pages already in memory.
//
// The store maps its memory from the system in sections of 32 MB, aligned
// to their size, and keeps them to the end of the run. What it keeps in
// memory is bounded: the pages of a block beyond those asked for go back
// when it is taken, the pages of the largest free blocks go back past
// work_block_keep bytes, and those of every free block at
// give_back_free_work_blocks (before the peak of an iterate, and before
// each check of a large array against the memory limits). It is the run's
// allocator, as the C library's is: one for the process, behind operator
// new, and so the one piece of state of the program that is not passed
// along. The checked build leaves every allocation to the C library (whose
// checks see each one); the store's own calls are the same in both builds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarsil::base {

inline constexpr std::size_t work_block_least = std::size_t{64} << 10;  // the smallest block
inline constexpr int work_block_orders = 10;                             // 64 KB .. 32 MB
inline constexpr std::size_t work_block_most = work_block_least << (work_block_orders - 1);
// The store maps its memory in sections of this many bytes, aligned to
// their size.
inline constexpr std::size_t work_block_section = std::size_t{32} << 20;
// The free blocks kept in memory for the next requests: past this many
// bytes, the pages of the largest go back to the system until half of it
// is left (as the C library gives back the top of a pool).
inline constexpr std::size_t work_block_keep = std::size_t{128} << 20;

// A block of at least bytes (work_block_least <= bytes <= work_block_most),
// aligned to 64 KB, or nullptr where the system gives no more memory (or
// bytes lies outside those sizes).
void* take_work_block(std::size_t bytes) noexcept;
// Whether p lies in a section of the store.
bool is_work_block(const void* p) noexcept;
// Gives block p (from take_work_block) back to the store.
void give_work_block(void* p) noexcept;
// Returns the pages of the store's free blocks to the system (the first
// page of each, which holds the free list, stays); the bytes given back.
std::size_t give_back_free_work_blocks() noexcept;

// What the store holds: its sections, the bytes in blocks taken, the bytes
// of the free blocks, the sections free whole, and the bytes of the free
// blocks whose pages are in memory (at most work_block_keep after a block
// is given).
struct WorkBlockCounts {
  std::size_t sections = 0, taken = 0, free = 0, whole = 0, resident = 0;
};
WorkBlockCounts work_block_counts() noexcept;

}  // namespace tarsil::base
