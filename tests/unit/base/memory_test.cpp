// Large arrays against the memory limits of the run: an array that would
// take the run, with what it holds already, past the memory of the system,
// the limit of one of its control groups or its address-space limit stops
// the run as a failed allocation (status 2) before anything is allocated,
// with a report that names the array, the memory needed, the limit that
// refuses it, and the sizes the user set that it is sized by. The memory of
// the system is a figure of the test or a fake tree of the system's files
// in a scratch folder; the address-space limit is set in a child process.
#include "base/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/array.h"
#include "base/records.h"
#include "base/stops.h"
#include "processes.h"

namespace tarsil::base {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

class MemoryOfTheSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_size_origins();
    (void)take_memory_report();
    // What earlier tests freed goes back first: the limits are read against
    // what the run holds, and pages given back during a test would widen
    // the room by their size.
    give_back_free_memory();
  }
  void TearDown() override {
    set_memory_available_for_tests(std::nullopt);
    clear_size_origins();
    (void)take_memory_report();
  }
};

TEST_F(MemoryOfTheSystem, LargeArraysAgainstTheMemoryAvailable) {
  struct Origin {
    std::int64_t value;
    const char* where;
    bool named;
  };
  struct Case {
    const char* what;
    std::uint64_t available;
    std::vector<std::int64_t> held;  // doubles of the arrays allocated first
    bool written;                    // whether they are written (or left as zero pages)
    std::int64_t wanted;             // doubles of the array asked for
    std::vector<Origin> origins;
    bool refused;
    std::vector<std::string> report;  // texts of the report when refused
    const char* sized_by = nullptr;   // what the run worked out that sizes the array, if it says
    std::int64_t sized_value = 0;     // the value it took from a size the user set
    std::uint64_t beside = 0;         // room the array must leave beside it
  };
  const std::int64_t m = static_cast<std::int64_t>(mib / 8);  // doubles in a MiB
  const std::vector<Case> cases = {
      {"small arrays are not counted", 1 * mib, {}, false, m / 2, {}, false, {}},
      {"a large array that fits", 200 * mib, {}, false, 128 * m, {}, false, {}},
      {"a large array beyond the memory", 100 * mib, {}, false, 160 * m, {}, true,
       {" Not enough memory for the array \"wanted\": 20971520 elements of 8 bytes need 0.16 GB",
        ", and the system had 0.10 GB available",
        " ... free memory on this machine or run the analysis on one with more memory"}},
      {"arrays written count", 200 * mib, {64 * m, 64 * m}, true, 80 * m, {}, true, {"the system had 0.0"}},
      {"arrays sized beyond their use, never written, do not", 200 * mib, {128 * m, 128 * m}, false, 80 * m, {},
       false, {}},
      {"a held array given back no longer counts", 200 * mib, {}, false, 160 * m, {}, false, {}},
      {"the sizes the user set are named", 100 * mib, {}, false, 128 * m,
       {{64 * m, "run option \"--choozhz8388608\"", true}, {2000000, "line 7: 2000000 levels", true},
        {500000, "line 8: 500000 levels", false}},
       true, {" ... sized by run option \"--choozhz8388608\"\n ... give less", " ... sized by line 7: 2000000 levels"}},
      {"a size far below the array is not named", 100 * mib, {}, false, 65536 * m,
       {{1000000, "line 3: 1000000 levels", false}}, true, {"free memory on this machine"}},
      // An array sized by what the run worked out names that, not a size
      // the user set that merely comes near it, or the one it was taken from.
      {"what the run worked out is named", 100 * mib, {}, false, 128 * m,
       {{2000000, "line 7: 2000000 levels", false}}, true,
       {" ... sized by the factor (16777216 elements)\n ... free memory on this machine"},
       "the factor (16777216 elements)"},
      {"the size the user set that it was taken from is named", 100 * mib, {}, false, 128 * m,
       {{2000000, "line 7: 2000000 levels", false}, {64 * m, "run option \"--choozhz8388608\"", true}}, true,
       {" ... sized by run option \"--choozhz8388608\"\n ... give less"}, "twice the capacity", 64 * m},
      {"an array that fits leaves the room asked beside it", 100 * mib, {}, false, 64 * m, {}, true,
       {"need 0.06 GB\n ... and 0.04 GB beside it for the work of the threads\n"}, nullptr, 0, 40 * mib},
      {"an array that fits with the room beside it", 100 * mib, {}, false, 64 * m, {}, false, {}, nullptr, 0, 30 * mib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_memory_available_for_tests(c.available);
    clear_size_origins();
    for (const Origin& o : c.origins) note_size_origin(o.value, o.where, "give less");
    const std::uint64_t before = large_blocks_held();
    {
      std::vector<Vec<double>> held;
      for (std::int64_t n : c.held) {
        held.emplace_back(n, "held");
        if (c.written) std::fill(held.back().data(), held.back().data() + n, 1.0);
      }
      Vec<double> v("wanted");
      std::optional<SizedBy> by;
      if (c.sized_by != nullptr) by.emplace(c.sized_by, c.sized_value);
      std::optional<RoomBeside> beside;
      if (c.beside > 0) beside.emplace(c.beside, "the work of the threads");
      try {
        v.allocate(c.wanted);
        EXPECT_FALSE(c.refused);
        EXPECT_EQ(v.size(), c.wanted);
      } catch (const OutOfMemory& stop) {
        EXPECT_TRUE(c.refused) << stop.text();
        EXPECT_EQ(stop.status(), out_of_memory_status);
        EXPECT_FALSE(v.allocated());
        const std::string report = take_memory_report();
        EXPECT_EQ(report, stop.text());
        for (const std::string& t : c.report) EXPECT_NE(report.find(t), std::string::npos) << t << "\n" << report;
        for (const Origin& o : c.origins)
          EXPECT_EQ(report.find(o.where) != std::string::npos, o.named) << o.where << "\n" << report;
      }
    }
    // Every array given back: its bytes are no longer held.
    EXPECT_EQ(large_blocks_held(), before);
  }
}

// The tags that callers raise in place of the allocator's stop keep the
// status of a failed allocation, and an internal fault raised elsewhere
// keeps its own.
TEST_F(MemoryOfTheSystem, StopsRaisedWhileAFailedAllocationIsHandled) {
  set_memory_available_for_tests(10 * mib);
  auto tagged = [](auto&& raise) {
    try {
      Vec<double> v(static_cast<index_t>(16 * mib), "too large");
    } catch (const ProgrammedStop&) {
      raise();
    }
  };
  try {
    tagged([] { throw ProgrammedStop("alloc too large"); });
    FAIL() << "no stop";
  } catch (const ProgrammedStop& s) {
    EXPECT_EQ(s.status(), out_of_memory_status) << s.text();
  }
  try {
    tagged([] { internal_fault("alloc dvec-fx/rn"); });
    FAIL() << "no stop";
  } catch (const InternalFault& s) {
    EXPECT_EQ(s.status(), out_of_memory_status) << s.text();
  }
  EXPECT_EQ(ProgrammedStop("a refusal").status(), refusal_status);
  EXPECT_EQ(InternalFault("a fault").status(), internal_fault_status);
}

// A range of a block given back: the values around it keep theirs (also
// those sharing a page with it), its whole pages hold no memory until they
// are written again, and the block is then usable as before.
TEST(ReleasePages, WholePagesGoBackAndTheValuesAroundThemStay) {
  const auto page = static_cast<index_t>(sysconf(_SC_PAGESIZE));
  const index_t n = 300000, from = 1001, count = 249000;
  Vec<double> v(n, "pages");
  for (index_t i = 1; i <= n; ++i) v(i) = static_cast<double>(i);
  double* const p = v.data();
  // The whole pages within the range, as the system counts them.
  const auto first = (reinterpret_cast<std::uintptr_t>(p + from - 1) + page - 1) / page * page;
  const auto last = reinterpret_cast<std::uintptr_t>(p + from - 1 + count) / page * page;
  ASSERT_GT(last, first + 10 * page);
  auto resident = [&] {
    std::vector<unsigned char> in((last - first) / page);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(first), last - first, in.data()), 0);
    index_t pages = 0;
    for (unsigned char c : in) pages += c & 1;
    return pages;
  };
  EXPECT_EQ(resident(), static_cast<index_t>((last - first) / page));
  release_pages(p + from - 1, count);
  EXPECT_EQ(resident(), 0);
  for (index_t i = 1; i <= n; ++i) {
    const bool inside = i >= from && i < from + count;
    if (!inside) {
      ASSERT_EQ(v(i), static_cast<double>(i)) << i;
    }
  }
  // Nothing to give back: no whole page, a null block.
  release_pages(p + 10, 100);
  release_pages(nullptr, 1000000);
  for (index_t i = 11; i <= 110; ++i) ASSERT_EQ(v(i), static_cast<double>(i));
  for (index_t i = from; i < from + count; ++i) v(i) = -static_cast<double>(i);
  for (index_t i = from; i < from + count; ++i) ASSERT_EQ(v(i), -static_cast<double>(i));
}

// The files of the system in a fake tree below the test's working folder:
// the run's own memory (statm), the memory available, the run's control
// groups and their files.
class FakeSystem {
 public:
  FakeSystem() : root_(std::filesystem::current_path() / "fake") {
    put("proc/meminfo", "MemTotal:       25165824 kB\nMemAvailable:   20971520 kB\n");  // 20 GiB
    // 100 MiB resident, 10 MiB of it pages of mapped files, of 1 GiB mapped.
    const long page = ::sysconf(_SC_PAGESIZE);
    put("proc/self/statm", std::to_string((1024 * mib) / page) + " " + std::to_string((100 * mib) / page) + " " +
                               std::to_string((10 * mib) / page) + " 100 0 30000 0\n");
    set_memory_root_for_tests(root_.string());
  }
  ~FakeSystem() { set_memory_root_for_tests(std::nullopt); }
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;
  void put(const std::string& path, const std::string& text) const {
    const std::filesystem::path p = root_ / path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

 private:
  std::filesystem::path root_;
};

// The report of the check of an array of the given MiB, or empty when it
// passes (nothing is allocated: the check alone, given back at once).
std::string report_of(std::int64_t wanted_mib) {
  try {
    release_large_block(hold_large_block(wanted_mib * static_cast<std::int64_t>(mib / 8), 8, "wanted"));
  } catch (const OutOfMemory& stop) {
    EXPECT_EQ(stop.status(), out_of_memory_status);
    return take_memory_report();
  }
  return {};
}

// Each limit of the tree is found, from the run's own group up to the root
// of both hierarchies, and the one that leaves the least room refuses the
// array and is named. The run holds 90 MiB of its own (the resident pages
// less those of mapped files); a group's room is its limit less what the
// others in it hold (its usage less its file cache and the run's pages).
TEST_F(MemoryOfTheSystem, EveryLimitUpToTheRootOfTheControlGroups) {
  struct File {
    const char* path;
    const char* text;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    std::uint64_t room_mib;              // the room of the run
    std::int64_t fits_mib, refused_mib;  // an array that fits and one that does not
    std::vector<std::string> report;
  };
  const char* no_v1_limit = "9223372036854771712\n";
  const std::vector<Case> cases = {
      {"no group: the system's memory", {{"proc/self/cgroup", "0::/\n"}}, 20480, 20000, 20600,
       {" ... the run holds 0.09 GB, and the system had 20.00 GB available",
        " ... free memory on this machine or run the analysis on one with more memory"}},
      {"the run's own group (unified hierarchy)",
       {{"proc/self/cgroup", "0::/job/step\n"},
        {"sys/fs/cgroup/job/step/memory.max", "1073741824\n"},
        {"sys/fs/cgroup/job/step/memory.current", "419430400\n"},  // 400 MiB: 90 the run's, 200 cache, 110 others
        {"sys/fs/cgroup/job/step/memory.stat", "anon 314572800\nfile 209715200\n"}},
       824, 800, 840,
       {" ... the run holds 0.09 GB, and the limit of the control group \"/job/step\" of 1.00 GB leaves 0.80 GB",
        " ... give the run a larger memory limit"}},
      {"a group above the run's own, the tighter one",
       {{"proc/self/cgroup", "0::/job/step\n"},
        {"sys/fs/cgroup/job/memory.max", "681574400\n"},  // 650 MiB
        {"sys/fs/cgroup/job/memory.current", "94371840\n"},
        {"sys/fs/cgroup/job/step/memory.max", "max\n"},
        {"sys/fs/cgroup/job/step/memory.current", "94371840\n"}},
       560, 550, 570, {"the limit of the control group \"/job\" of 0.63 GB leaves 0.55 GB"}},
      {"the root of a group namespace",
       {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/memory.max", "536870912\n"}}, 422, 400, 430,
       {"the limit of the control group \"/\" of 0.50 GB leaves 0.41 GB"}},
      {"the memory controller of the older hierarchy, a group above the run's",
       {{"proc/self/cgroup", "9:pids:/\n4:memory:/batch/job7\n1:cpu,cpuacct:/\n0::/\n"},
        {"sys/fs/cgroup/memory/batch/memory.limit_in_bytes", "2147483648\n"},
        {"sys/fs/cgroup/memory/batch/memory.usage_in_bytes", "1174405120\n"},  // 1120 MiB: 1000 of others
        {"sys/fs/cgroup/memory/batch/memory.stat", "cache 0\ntotal_cache 31457280\n"},
        {"sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes", no_v1_limit},
        {"sys/fs/cgroup/memory/batch/job7/memory.usage_in_bytes", "94371840\n"}},
       958, 950, 970, {"the limit of the control group \"/batch\" of 2.00 GB leaves 0.94 GB"}},
      {"the older hierarchy's memory and swap limit, tighter where others are in swap",
       {{"proc/self/cgroup", "4:memory:/job\n0::/\n"},
        {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "209715200\n"},  // 200 MiB: 110 of others
        {"sys/fs/cgroup/memory/job/memory.stat", "total_cache 0\n"},
        {"sys/fs/cgroup/memory/job/memory.memsw.limit_in_bytes", "1153433600\n"},  // 1100 MiB
        {"sys/fs/cgroup/memory/job/memory.memsw.usage_in_bytes", "629145600\n"}},  // 600 MiB: 510 of others
       500, 490, 510,
       {" ... the run holds 0.09 GB, and the memory and swap limit of the control group \"/job\" of 1.07 GB "
        "leaves 0.49 GB"}},
      {"both hierarchies: the smaller room is named",
       {{"proc/self/cgroup", "4:memory:/a\n0::/b\n"},
        {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/b/memory.max", "734003200\n"}},  // 700 MiB
       610, 600, 620, {"the limit of the control group \"/b\" of 0.68 GB leaves 0.60 GB"}},
      {"a group's limit above the memory of the system",
       {{"proc/self/cgroup", "0::/big\n"}, {"sys/fs/cgroup/big/memory.max", "107374182400\n"}}, 20480, 20000, 20600,
       {"the system had 20.00 GB available"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("fake");
    FakeSystem system;
    for (const File& f : c.files) system.put(f.path, f.text);
    // The tree is read at the first large array and kept: a new tree is
    // read again for each case (set_memory_root_for_tests).
    EXPECT_EQ(report_of(c.fits_mib), "");
    const std::string report = report_of(c.refused_mib);
    ASSERT_FALSE(report.empty());
    for (const std::string& t : c.report) EXPECT_NE(report.find(t), std::string::npos) << t << "\n" << report;
    EXPECT_EQ(memory_room().bytes, c.room_mib * mib);
  }
}

// An array sized for the worst case (a capacity the run fills as far as it
// needs) is not counted whole: it passes where the room left would refuse
// an array of that size, and is refused only when it is larger than all the
// memory the run may hold.
TEST_F(MemoryOfTheSystem, ArraysSizedForTheWorstCaseCountAsTheyAreWritten) {
  FakeSystem system;
  system.put("proc/self/cgroup", "0::/job\n");
  system.put("sys/fs/cgroup/job/memory.max", "1073741824\n");  // 1 GiB, 934 MiB of room beside the run's 90
  EXPECT_NE(report_of(950), "");
  {
    const SizedForTheWorstCase bound;
    EXPECT_EQ(report_of(950), "");
    const std::string report = report_of(1100);
    for (const char* t : {" Not enough memory for the array \"wanted\"", " ... the array is sized for the worst case, "
                          "and even so it is larger than the limit of the control group \"/job\" of 1.00 GB"})
      EXPECT_NE(report.find(t), std::string::npos) << t << "\n" << report;
  }
  EXPECT_NE(report_of(950), "");
}

// Memory taken in pieces that no array check sees whole: a need beyond the
// room is refused before it is taken, naming what takes it; a store filled
// piece by piece is checked once for each 64 MB it grows, before it writes
// them; records laid out in memory are such a store.
TEST_F(MemoryOfTheSystem, StoresFilledPieceByPieceAreCheckedBeforeTheyGrow) {
  set_memory_available_for_tests(100 * mib);
  EXPECT_NO_THROW(check_memory_for(90 * mib, "the test's pieces"));
  try {
    check_memory_for(110 * mib, "the test's pieces");
    ADD_FAILURE() << "110 MiB passed in 100";
  } catch (const OutOfMemory& stop) {
    EXPECT_NE(stop.text().find(" Not enough memory for the test's pieces: 115343360 bytes need 0.11 GB"),
              std::string::npos)
        << stop.text();
    EXPECT_EQ(stop.status(), out_of_memory_status);
  }
  (void)take_memory_report();
  // 64 MB checked at the first byte, 64 MB more when the store passes them.
  GrowthCheck store("the test's store");
  EXPECT_NO_THROW(store.reach(1));
  EXPECT_NO_THROW(store.reach(64 * mib));
  set_memory_available_for_tests(40 * mib);
  EXPECT_THROW(store.reach(64 * mib + 1), OutOfMemory);
  (void)take_memory_report();
  GrowthCheck small("a small store");
  EXPECT_THROW(small.reach(1), OutOfMemory);
  (void)take_memory_report();
  // Records in memory: refused at the first record under 40 MiB of room,
  // taken under 1 GiB.
  {
    RecordWriter w = RecordWriter::in_memory("recoded block 1");
    try {
      w.write(std::int32_t{7}, 2.5);
      ADD_FAILURE() << "the records were laid out beyond the room";
    } catch (const OutOfMemory& stop) {
      EXPECT_NE(stop.text().find("Not enough memory for the records of \"recoded block 1\" laid out in memory"),
                std::string::npos)
          << stop.text();
    }
    (void)take_memory_report();
  }
  set_memory_available_for_tests(std::uint64_t{1} << 30);
  RecordWriter w = RecordWriter::in_memory("recoded block 1");
  EXPECT_NO_THROW(w.write(std::int32_t{7}, 2.5));
  EXPECT_EQ(w.memory_bytes().size(), 4u + 12u + 4u);
}

// The address-space limit, set in a child process: an array beyond what
// the limit leaves is refused before it is allocated, naming the limit; one
// within it is allocated, unless the address space kept for the threads
// leaves no room for it.
TEST_F(MemoryOfTheSystem, TheAddressSpaceLimitRefusesAndIsNamed) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string said;
    int code = 0;
    std::uint64_t size = 0;
    if (std::ifstream("/proc/self/statm") >> size) {
      const std::uint64_t mapped = size * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
      struct rlimit r {};
      r.rlim_cur = r.rlim_max = mapped + 512 * mib;
      if (::setrlimit(RLIMIT_AS, &r) != 0) code = 10;
    } else {
      code = 11;
    }
    if (code == 0) {
      try {
        Vec<double> fits(static_cast<index_t>(128 * mib / 8), "fits");
        fits(1) = 1.0;
      } catch (const ProgrammedStop& s) {
        said = s.text();
        code = 12;
      }
    }
    if (code == 0) {
      try {
        Vec<double> beyond(static_cast<index_t>(1024 * mib / 8), "beyond");
        code = 13;
      } catch (const OutOfMemory& s) {
        said = s.text();
      } catch (const ProgrammedStop& s) {
        said = s.text();
        code = 14;
      }
    }
    if (code == 0) {
      set_address_space_reserve(448 * mib);
      try {
        Vec<double> kept_out(static_cast<index_t>(128 * mib / 8), "kept out");
        code = 15;
      } catch (const OutOfMemory& s) {
        said += "\n" + s.text();
      }
      set_address_space_reserve(0);
    }
    (void)!::write(pipe_ends[1], said.data(), said.size());
    ::_exit(code);
  }
  ::close(pipe_ends[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  for (const char* t : {" Not enough memory for the array \"beyond\"", "of its address space, and the address-space "
                        "limit (ulimit -v) of ", " ... raise or lift the address-space limit (ulimit -v)",
                        " Not enough memory for the array \"kept out\"", "and keeps 0.44 GB for the buffers of its threads"})
    EXPECT_NE(said.find(t), std::string::npos) << t << "\n" << said;
}

// The allocator's settings of the user's environment are kept: the
// program sets its own only where the environment names none.
TEST(Allocator, SettingsOfTheEnvironmentAreKept) {
  struct Case {
    std::vector<const char*> env;
    bool set;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"PATH=/bin", "OMP_NUM_THREADS=4", "MALLOC=x"}, false},
      {{"GLIBC_TUNABLES=glibc.rtld.optional_static_tls=512"}, false},
      {{"GLIBC_TUNABLES=glibc.malloc.arena_max=4"}, true},
      {{"GLIBC_TUNABLES=glibc.rtld.nns=2:glibc.malloc.hugetlb=1"}, true},
      {{"HOME=/root", "MALLOC_ARENA_MAX=1"}, true},
      {{"MALLOC_MMAP_THRESHOLD_=4194304"}, true},
      {{"MALLOC_TRIM_THRESHOLD_=0"}, true},
      {{"MALLOC_TOP_PAD_=0"}, true},
      {{"XMALLOC_ARENA_MAX=1"}, false},
  };
  for (const Case& c : cases) {
    std::vector<const char*> env = c.env;
    env.push_back(nullptr);
    EXPECT_EQ(allocator_set_by_environment(env.data()), c.set) << (c.env.empty() ? "(none)" : c.env.back());
  }
}


// The allocator as a run sets it (in a child process, so that the tests
// after it keep the library's own): blocks below allocator_own_block_bytes
// come from the pools and larger ones are mapped on their own; a free top
// of 20 MB stays with its pool, but goes back to the system when it is
// freed within a PoolTopsGoBack, also within a scope nested in it and
// after that scope's end, and stays again after the outer scope.
//
// Not built under the address sanitizer, whose allocator stands in for the
// C library's.
#ifndef __SANITIZE_ADDRESS__
TEST(Allocator, PoolTopsGoBackWithinTheScopeOnly) {
  if (allocator_set_by_environment(environ)) GTEST_SKIP() << "the environment sets the allocator";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const ProcessAllocator process;
    (void)malloc_trim(0);  // the parent's free top goes: the tops below are the test's own
    // (Through a volatile pointer, so that the compiler keeps every block
    // and its writes.)
    static char* volatile block = nullptr;
    auto touched = [](std::size_t bytes) {
      block = static_cast<char*>(std::malloc(bytes));
      if (block != nullptr) std::fill(block, block + bytes, 'x');
      return block;
    };
    int code = 0;
    const std::size_t mapped = mallinfo2().hblks;
    char* pooled = touched(std::size_t{16} << 20);
    if (mallinfo2().hblks != mapped) code = 1;
    char* large = touched(std::size_t{40} << 20);
    if (code == 0 && mallinfo2().hblks != mapped + 1) code = 2;
    std::free(large);
    std::free(pooled);
    const auto top = [] { return mallinfo2().keepcost; };
    const auto stays = [&] { std::free(touched(std::size_t{20} << 20)); return top() >= (std::size_t{20} << 20); };
    if (code == 0 && !stays()) code = 3;
    {
      const PoolTopsGoBack back;
      if (code == 0 && stays()) code = 4;
      { const PoolTopsGoBack nested; }
      if (code == 0 && stays()) code = 5;
    }
    if (code == 0 && !stays()) code = 6;
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const char* what[] = {"",
                        "a block of 16 MB was mapped on its own",
                        "a block of 40 MB came from a pool",
                        "a free top of 20 MB went back before the scope",
                        "the free top stayed with the pool within the scope",
                        "the free top stayed with the pool after a nested scope's end",
                        "the free top went back after the scope"};
  EXPECT_EQ(WEXITSTATUS(status), 0) << what[std::min(WEXITSTATUS(status), 6)];
}

// The thresholds that the scopes leave in force, step by step (in a child
// process): the program's scope sets them and gives the library's own back
// at its end, a scope within it sets nothing, and each PoolTopsGoBack
// restores what it found, so that they nest; outside the program's scope
// none of them sets anything.
TEST(Allocator, EveryScopeRestoresWhatItFound) {
  if (allocator_set_by_environment(environ)) GTEST_SKIP() << "the environment sets the allocator";
  const testing::ChildSaid said = testing::in_child([] {
    std::string text;
    const auto expect = [&](const char* where, int threshold) {
      if (allocator_trim_threshold() != threshold)
        text += std::string(where) + ": " + std::to_string(allocator_trim_threshold()) + " for " +
                std::to_string(threshold) + "\n";
    };
    expect("before the program's scope", 0);
    {
      const PoolTopsGoBack outside;
      expect("a scope outside the program's", 0);
    }
    {
      const ProcessAllocator process;
      if (!process.set()) text += "the program's scope set nothing\n";
      expect("within the program's scope", allocator_top_bytes);
      {
        const ProcessAllocator again;
        if (again.set()) text += "a second program's scope set the allocator again\n";
      }
      expect("after a second program's scope", allocator_top_bytes);
      {
        const PoolTopsGoBack back;
        expect("within a scope", allocator_scope_top_bytes);
        {
          const PoolTopsGoBack nested;
          expect("within a nested scope", allocator_scope_top_bytes);
        }
        expect("after the nested scope", allocator_scope_top_bytes);
      }
      expect("after the scope", allocator_top_bytes);
    }
    expect("after the program's scope", 0);
    return text;
  });
  EXPECT_TRUE(said.ended);
  EXPECT_EQ(said.text, "");
}

// The free top of a pool other than the first stays resident through
// give_back_free_memory (the library trims the top of its first pool
// only), and goes back to the system when a thread of that pool gives its
// own pool's top back within a PoolTopsGoBack, as each thread of the
// sweep's team does before the sweep takes its widest square; without
// that scope it stays. In a child process with the allocator as a run sets
// it: a second thread (the first to take a block there, so that it is
// given a pool of its own) writes and frees a block of 24 MB, which the
// resident memory of the process keeps; in blocks of many megabytes, so
// that no page size matters.
TEST(Allocator, AThreadGivesBackItsPoolsTop) {
  if (allocator_set_by_environment(environ)) GTEST_SKIP() << "the environment sets the allocator";
  const testing::ChildSaid said = testing::in_child([] {
    const ProcessAllocator process;
    (void)malloc_trim(0);
    const auto resident_mb = [] {
      std::ifstream in("/proc/self/status");
      for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
      return -1.0;
    };
    std::string text;
    std::thread second([&] {
      const double before = resident_mb();
      if (before < 0.0) {
        text = "the system gives no account of the resident memory";
        return;
      }
      const auto check = [&](const char* when, double low, double high) {
        const double rise = resident_mb() - before;
        if (text.empty() && (rise < low || rise > high))
          text = std::string(when) + ": the resident memory rose by " + std::to_string(rise) + " MB";
      };
      static char* volatile block = nullptr;
      const std::size_t bytes = std::size_t{24} << 20;
      block = static_cast<char*>(std::malloc(bytes));
      if (block == nullptr) {
        text = "no block of 24 MB";
        return;
      }
      std::fill(block, block + bytes, 'x');
      std::free(block);
      check("freed", 22.0, 26.0);
      give_back_free_memory();
      check("after the pools' free memory went back", 22.0, 26.0);
      give_back_own_pool_top();
      check("the thread's give-back outside the scope", 22.0, 26.0);
      {
        const PoolTopsGoBack tops;
        give_back_own_pool_top();
      }
      check("the thread's give-back within the scope", -2.0, 2.0);
    });
    second.join();
    return text;
  });
  EXPECT_TRUE(said.ended);
  EXPECT_EQ(said.text, "");
}
#endif

}  // namespace
}  // namespace tarsil::base
