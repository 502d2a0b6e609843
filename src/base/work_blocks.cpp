#include "base/work_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace tarsil::base {

namespace {

constexpr int section_shift = std::countr_zero(work_block_section);
constexpr std::size_t section_bytes = work_block_section;
static_assert(std::has_single_bit(work_block_section));
static_assert(section_bytes % work_block_most == 0);
constexpr std::size_t blocks_per_section = section_bytes / work_block_most;  // of the largest size
static_assert(std::has_single_bit(work_block_least));
constexpr int unit_shift = std::countr_zero(work_block_least);  // units of the smallest block
constexpr std::size_t units_per_section = section_bytes >> unit_shift;
constexpr std::size_t most_sections = 4096;  // 128 GB
constexpr std::size_t address_sections = std::size_t{1} << (47 - section_shift);

// The head of a block: its order, whether it is free, and (a free block)
// whether its pages have gone back to the system.
constexpr std::uint8_t head_bit = 0x40, free_bit = 0x80, back_bit = 0x20, order_mask = 0x0f;

struct FreeNode {
  FreeNode* prev;
  FreeNode* next;
};

struct Section {
  char* base = nullptr;
  std::uint8_t* heads = nullptr;  // one per unit (units_per_section)
};

// The store. Its state is what the C library's pools would keep, shared by
// every thread and held to the end of the run; the lock guards all of it
// (blocks of 64 KB and more are taken some thousands of times a run, and
// each take or give is a few list operations).
struct Store {
  std::mutex lock;
  // Section of each 32 MB of the address space (index + 1, 0: none),
  // mapped at the first block, read without the lock by is_work_block.
  std::atomic<std::uint16_t*> section_of{nullptr};
  Section* sections = nullptr;    // most_sections, mapped with the table
  std::uint8_t* heads = nullptr;  // the sections' heads, units_per_section each
  std::size_t nsections = 0;
  FreeNode* free_list[work_block_orders] = {};
  std::size_t taken = 0, free = 0;
  std::size_t resident = 0;  // bytes of the free blocks whose pages have not gone back
};

constinit Store store;

int order_of(std::size_t bytes) {
  int k = 0;
  while ((work_block_least << k) < bytes) ++k;
  return k;
}

void push(Store& s, int k, char* p) {
  auto* n = reinterpret_cast<FreeNode*>(p);
  n->prev = nullptr;
  n->next = s.free_list[k];
  if (n->next != nullptr) n->next->prev = n;
  s.free_list[k] = n;
}

void unlink(Store& s, int k, FreeNode* n) {
  if (n->prev != nullptr)
    n->prev->next = n->next;
  else
    s.free_list[k] = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
}

void* map_anonymous(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// A new section, aligned to its size, as one free block of the largest
// order; false where the system gives no more.
bool add_section(Store& s) {
  if (s.nsections == most_sections) return false;
  if (s.heads == nullptr) {
    auto* table = static_cast<std::uint16_t*>(map_anonymous(address_sections * sizeof(std::uint16_t)));
    auto* heads = static_cast<std::uint8_t*>(map_anonymous(most_sections * units_per_section));
    auto* sections = static_cast<Section*>(map_anonymous(most_sections * sizeof(Section)));
    if (table == nullptr || heads == nullptr || sections == nullptr) {
      if (table != nullptr) munmap(table, address_sections * sizeof(std::uint16_t));
      if (heads != nullptr) munmap(heads, most_sections * units_per_section);
      if (sections != nullptr) munmap(sections, most_sections * sizeof(Section));
      return false;
    }
    s.heads = heads;
    s.sections = sections;
    s.section_of.store(table, std::memory_order_release);
  }
  char* raw = static_cast<char*>(map_anonymous(2 * section_bytes));
  if (raw == nullptr) return false;
  const auto a = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (a + section_bytes - 1) & ~(section_bytes - 1);
  if (aligned > a) munmap(raw, aligned - a);
  munmap(reinterpret_cast<char*>(aligned) + section_bytes, a + section_bytes - aligned);
  char* base = reinterpret_cast<char*>(aligned);
  if ((aligned >> section_shift) >= address_sections) {
    munmap(base, section_bytes);
    return false;
  }
  Section& sec = s.sections[s.nsections];
  sec.base = base;
  sec.heads = s.heads + s.nsections * units_per_section;
  ++s.nsections;
  __atomic_store_n(s.section_of.load(std::memory_order_relaxed) + (aligned >> section_shift),
                   static_cast<std::uint16_t>(s.nsections), __ATOMIC_RELEASE);
  constexpr std::size_t units_per_block = work_block_most >> unit_shift;
  for (std::size_t i = blocks_per_section; i-- > 0;) {
    sec.heads[i * units_per_block] = static_cast<std::uint8_t>(head_bit | free_bit | back_bit | (work_block_orders - 1));
    push(s, work_block_orders - 1, base + i * work_block_most);
  }
  s.free += section_bytes;
  return true;
}

Section* section_of(const Store& s, const void* p) {
  const std::uint16_t* table = s.section_of.load(std::memory_order_acquire);
  if (table == nullptr) return nullptr;
  const std::uintptr_t i = reinterpret_cast<std::uintptr_t>(p) >> section_shift;
  if (i >= address_sections) return nullptr;
  const std::uint16_t id = __atomic_load_n(table + i, __ATOMIC_ACQUIRE);
  return id == 0 ? nullptr : &s.sections[id - 1];
}

// Returns the pages of free blocks still in memory to the system, the
// largest blocks first, until what stays in memory is at most keep bytes;
// the first page of each block (its place in the free list) stays. The
// bytes given back.
std::size_t give_back(Store& s, std::size_t keep) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t bytes = 0;
  for (int k = work_block_orders - 1; k >= 0 && s.resident > keep; --k)
    for (FreeNode* n = s.free_list[k]; n != nullptr && s.resident > keep; n = n->next) {
      Section& sec = *section_of(s, n);
      std::uint8_t& head = sec.heads[static_cast<std::size_t>(reinterpret_cast<char*>(n) - sec.base) >> unit_shift];
      if ((head & back_bit) != 0) continue;
      const std::size_t size = work_block_least << k;
      if (madvise(reinterpret_cast<char*>(n) + page, size - page, MADV_DONTNEED) == 0) bytes += size - page;
      head = static_cast<std::uint8_t>(head | back_bit);
      s.resident -= size;
    }
  return bytes;
}

// Takes a free block of order k (split from a larger one, or from a new
// section) under the lock: nullptr where the system gives no more;
// in_memory tells whether its pages had not gone back.
char* take_locked(Store& s, int k, bool& in_memory);

// Blocks taken for this many bytes less than their size give the pages
// beyond back (at 1 MB, the pages given back and faulted in again cost the
// test-day model a fifth more faults, for 15 MB less on a million animals).
constexpr std::size_t tail_given_back_from = std::size_t{4} << 20;

}  // namespace

void* take_work_block(std::size_t bytes) noexcept {
  if (bytes < work_block_least || bytes > work_block_most) return nullptr;
  Store& s = store;
  const int k = order_of(bytes);
  char* p = nullptr;
  bool in_memory = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    p = take_locked(s, k, in_memory);
  }
  // The pages of a block in memory beyond those asked for go back to the
  // system: taken again and again for less than its size, a block would
  // otherwise hold the pages of its largest use (the million-animal case
  // held 45 - 65 MB more).
  const std::size_t size = work_block_least << k;
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t used = (bytes + page - 1) / page * page;
  if (p != nullptr && in_memory && size - used >= tail_given_back_from) (void)madvise(p + used, size - used, MADV_DONTNEED);
  return p;
}

namespace {

char* take_locked(Store& s, int k, bool& in_memory) {
  int j = k;
  while (j < work_block_orders && s.free_list[j] == nullptr) ++j;
  if (j == work_block_orders) {
    if (!add_section(s)) return nullptr;
    j = work_block_orders - 1;
  }
  // The block most recently freed (its pages the likeliest in memory),
  // split down to the order asked: the upper halves stay free.
  char* p = reinterpret_cast<char*>(s.free_list[j]);
  unlink(s, j, s.free_list[j]);
  Section& sec = *section_of(s, p);
  const std::size_t u = static_cast<std::size_t>(p - sec.base) >> unit_shift;
  const auto back = static_cast<std::uint8_t>(sec.heads[u] & back_bit);
  while (j > k) {
    --j;
    const std::size_t half = std::size_t{1} << j;
    sec.heads[u + half] = static_cast<std::uint8_t>(head_bit | free_bit | back | j);
    push(s, j, p + (half << unit_shift));
  }
  sec.heads[u] = static_cast<std::uint8_t>(head_bit | k);
  const std::size_t size = work_block_least << k;
  s.taken += size;
  s.free -= size;
  if (back == 0) s.resident -= size;
  in_memory = back == 0;
  return p;
}

}  // namespace

bool is_work_block(const void* p) noexcept { return section_of(store, p) != nullptr; }

void give_work_block(void* p) noexcept {
  Store& s = store;
  std::lock_guard<std::mutex> guard(s.lock);
  Section& sec = *section_of(s, p);
  std::size_t u = static_cast<std::size_t>(static_cast<char*>(p) - sec.base) >> unit_shift;
  int k = sec.heads[u] & order_mask;
  const std::size_t size = work_block_least << k;
  s.taken -= size;
  s.free += size;
  s.resident += size;
  // Joined with its buddy while the buddy is free and whole; a block joined
  // with one whose pages went back counts whole as in memory.
  while (k < work_block_orders - 1) {
    const std::size_t b = u ^ (std::size_t{1} << k);
    const std::uint8_t h = sec.heads[b];
    if ((h & ~back_bit) != (head_bit | free_bit | k)) break;
    if ((h & back_bit) != 0) s.resident += work_block_least << k;
    unlink(s, k, reinterpret_cast<FreeNode*>(sec.base + (b << unit_shift)));
    sec.heads[std::max(u, b)] = 0;
    u = std::min(u, b);
    ++k;
  }
  sec.heads[u] = static_cast<std::uint8_t>(head_bit | free_bit | k);
  push(s, k, sec.base + (u << unit_shift));
  if (s.resident > work_block_keep) give_back(s, work_block_keep / 2);
}

std::size_t give_back_free_work_blocks() noexcept {
  Store& s = store;
  std::lock_guard<std::mutex> guard(s.lock);
  return give_back(s, 0);
}

WorkBlockCounts work_block_counts() noexcept {
  Store& s = store;
  std::lock_guard<std::mutex> guard(s.lock);
  std::size_t whole = 0;
  for (const FreeNode* n = s.free_list[work_block_orders - 1]; n != nullptr; n = n->next) ++whole;
  return {s.nsections, s.taken, s.free, whole, s.resident};
}

}  // namespace tarsil::base

// The run's allocations by new and delete: blocks of work_block_least up to
// work_block_most from the store, the others (and any the store cannot
// give: the system refuses a section) from the C library. The checked
// build leaves every allocation to the library, whose checks see each of
// them.
#if !defined(__SANITIZE_ADDRESS__)
namespace {

void* allocate(std::size_t n) noexcept {
  if (n >= tarsil::base::work_block_least && n <= tarsil::base::work_block_most)
    if (void* p = tarsil::base::take_work_block(n)) return p;
  return std::malloc(n == 0 ? 1 : n);
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (tarsil::base::is_work_block(p))
    tarsil::base::give_work_block(p);
  else
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The size is not trusted: a block is found by its address alone.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
#endif
