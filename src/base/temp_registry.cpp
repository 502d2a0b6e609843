#include "base/temp_registry.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tarsil::base {

namespace temp_registry {

// An entry: never used, a name kept while its file is not in use, or a
// name whose file is in use. An entry keeps its name once written, so that
// a handler that reads an entry in use reads a whole name; only when every
// entry has been used is an idle one written anew.
enum State : int { unused = 0, idle = 1, in_use = 2 };

constexpr int entries = 256;
constexpr std::size_t name_bytes = 4096;

struct Entry {
  std::atomic<int> state{unused};
  char path[name_bytes] = {};
};

Entry table[entries];
std::mutex writers;  // the routines that change the table; the handler takes none
// Set by a signal that ends the process (end_temp_files).
std::atomic<bool> ending{false};
// The writers creating a temporary file (TempCreation), in every thread and
// in this one.
std::atomic<int> creating{0};
thread_local int creating_here = 0;

static_assert(std::atomic<int>::is_always_lock_free);

Entry* find(const std::string& path) {
  for (Entry& e : table)
    if (e.state.load(std::memory_order_relaxed) != unused && path == e.path) return &e;
  return nullptr;
}

}  // namespace temp_registry

using namespace temp_registry;

void note_temp_file(const std::string& path) {
  if (path.empty() || path.size() >= name_bytes) return;
  const std::lock_guard<std::mutex> hold(writers);
  if (Entry* e = find(path)) {
    e->state.store(in_use, std::memory_order_release);
    return;
  }
  Entry* free = nullptr;
  for (Entry& e : table)
    if (e.state.load(std::memory_order_relaxed) == unused) {
      free = &e;
      break;
    }
  if (free == nullptr)
    for (Entry& e : table)
      if (e.state.load(std::memory_order_relaxed) == idle) {
        free = &e;
        break;
      }
  if (free == nullptr) return;
  free->state.store(unused, std::memory_order_release);
  std::memcpy(free->path, path.c_str(), path.size() + 1);
  free->state.store(in_use, std::memory_order_release);
}

void temp_file_done(const std::string& path) {
  const std::lock_guard<std::mutex> hold(writers);
  if (Entry* e = find(path)) e->state.store(idle, std::memory_order_release);
}

void remove_temp_file(const std::string& path) {
  std::remove(path.c_str());
  temp_file_done(path);
}

void remove_temp_files_in_use() noexcept {
  for (Entry& e : table)
    if (e.state.load(std::memory_order_acquire) == in_use) ::unlink(e.path);
}

void end_temp_files() noexcept {
  // A writer counts itself in, then reads the flag: either it sees the
  // flag and creates nothing, or it is counted below and its file, once
  // created and noted, is removed with the others. The writer that this
  // signal interrupted, in this thread, goes no further.
  ending.store(true, std::memory_order_seq_cst);
  for (int wait = 0; wait < 10000 && creating.load(std::memory_order_seq_cst) > creating_here; ++wait) {
    const struct timespec moment = {0, 100000};
    ::nanosleep(&moment, nullptr);
  }
  remove_temp_files_in_use();
}

// Counted in every thread first and out of it last: a handler that
// interrupts this thread in between waits its second rather than pass over
// a writer of another thread.
TempCreation::TempCreation() {
  creating.fetch_add(1, std::memory_order_seq_cst);
  ++creating_here;
  if (!ending.load(std::memory_order_seq_cst)) return;
  --creating_here;
  creating.fetch_sub(1, std::memory_order_seq_cst);
  for (;;) ::pause();  // the signal's end of the process comes
}

TempCreation::~TempCreation() {
  --creating_here;
  creating.fetch_sub(1, std::memory_order_seq_cst);
}

int temp_files_in_use() {
  const std::lock_guard<std::mutex> hold(writers);
  int n = 0;
  for (const Entry& e : table) n += e.state.load(std::memory_order_relaxed) == in_use;
  return n;
}

}  // namespace tarsil::base
