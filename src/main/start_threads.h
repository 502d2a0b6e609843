// The threads a run can start under an address-space limit ("ulimit -v").
//
// OpenBLAS takes a buffer of 128 MB of address space for each of its
// threads as it starts, before main, and another for each thread that
// calls it; under a limit that cannot hold them it retries for good. The
// runtimes take the number of threads from the environment at that start,
// so the entry point chooses it before any library starts
// (tarsil_main.cpp): as many threads as the user asks for (OMP_NUM_THREADS,
// else the processors the run may use), but no more than take, with their
// buffers, stacks and memory pools (services/threads.h), half the address
// space the limit leaves; at least one, when one fits at all.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/threads.h"

namespace tarsil {

namespace start_threads {

inline constexpr std::uint64_t mib = std::uint64_t{1} << 20;
// The rest of the libraries' start (about 3 MB), with room to spare, and
// what the threads that the run starts beside its team take: the reading
// thread of a pass and the thread that writes the time lines, each with a
// stack of 8 MB, and the memory pool the C library reserves for them (64
// MB). Without that room a run whose one thread just fits goes on until
// the BLAS asks for its second buffer, which it then retries for good.
inline constexpr std::uint64_t start_rest_bytes = 16 * mib + 2 * 8 * mib + (std::uint64_t{64} << 20);

// The value of the setting name ("NAME=") in envp, or null.
constexpr const char* setting(const char* const* envp, std::string_view name) {
  for (const char* const* e = envp; *e != nullptr; ++e) {
    const std::string_view text(*e);
    if (text.starts_with(name)) return *e + name.size();
  }
  return nullptr;
}

// The leading number of a thread setting ("4", "4,2" for nested levels);
// 0 when there is none.
constexpr int leading_count(const char* text) {
  if (text == nullptr) return 0;
  long n = 0;
  for (const char* c = text; *c >= '0' && *c <= '9'; ++c) {
    n = n * 10 + (*c - '0');
    if (n > 1000000) return 1000000;
  }
  return static_cast<int>(n);
}

}  // namespace start_threads

// What the start can take: threads (0 when even one does not fit), and
// the address space beyond what is mapped that one thread needs.
struct StartThreads {
  int threads = 0;
  std::uint64_t one_thread = 0;
};

// wanted threads under an address-space limit of limit bytes (0: none) when
// mapped bytes are mapped already; stack is the stack of a thread. One
// thread needs the two buffers of the BLAS and the rest of the start; each
// further one its buffers, stack and memory pool.
constexpr StartThreads threads_for_address_space(int wanted, std::uint64_t limit, std::uint64_t mapped,
                                                 std::uint64_t stack) {
  using namespace start_threads;
  StartThreads s;
  s.one_thread = 2 * blas_buffer_bytes + start_rest_bytes;
  s.threads = wanted < 1 ? 1 : wanted;
  if (limit == 0) return s;
  const std::uint64_t left = limit > mapped ? limit - mapped : 0;
  if (left < s.one_thread) {
    s.threads = 0;
    return s;
  }
  const std::uint64_t half = left / 2;
  const std::uint64_t fit =
      half < s.one_thread ? 1 : 1 + (half - s.one_thread) / (2 * blas_buffer_bytes + stack + thread_pool_bytes);
  if (fit < static_cast<std::uint64_t>(s.threads)) s.threads = static_cast<int>(fit);
  return s;
}

// The threads the user asks for: the leading number of OMP_NUM_THREADS, or
// processors when it is not set.
constexpr int wanted_threads(const char* const* envp, int processors) {
  const int given = start_threads::leading_count(start_threads::setting(envp, "OMP_NUM_THREADS="));
  return given > 0 ? given : (processors > 0 ? processors : 1);
}

// Bytes as "<x.xx> GB" into out (at least 24 characters); returns the end.
inline char* put_gigabytes(char* out, std::uint64_t bytes) {
  const auto hundredths =
      static_cast<std::uint64_t>((static_cast<unsigned __int128>(bytes) * 100 + (std::uint64_t{1} << 29)) >> 30);
  char* p = std::to_chars(out, out + 20, hundredths / 100).ptr;
  *p++ = '.';
  *p++ = static_cast<char>('0' + hundredths % 100 / 10);
  *p++ = static_cast<char>('0' + hundredths % 10);
  for (const char c : std::string_view(" GB")) *p++ = c;
  return p;
}

}  // namespace tarsil
