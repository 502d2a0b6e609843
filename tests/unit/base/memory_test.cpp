// Large arrays against the memory of the system: an array that the memory
// cannot hold, with the large arrays the run holds already, stops the run
// as a failed allocation (status 2) before anything is allocated, with a
// report that names the array, the memory needed and available, and the
// sizes the user set that it is sized by. The memory of the system is a
// figure of the test, so that nothing large is ever touched.
#include "base/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/stops.h"

namespace tarsil::base {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

class MemoryOfTheSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_size_origins();
    (void)take_memory_report();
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
    std::int64_t wanted;             // doubles of the array asked for
    std::vector<Origin> origins;
    bool refused;
    std::vector<std::string> report;  // texts of the report when refused
  };
  const std::int64_t m = static_cast<std::int64_t>(mib / 8);  // doubles in a MiB
  const std::vector<Case> cases = {
      {"small arrays are not counted", 1 * mib, {}, m / 2, {}, false, {}},
      {"a large array that fits", 200 * mib, {}, 128 * m, {}, false, {}},
      {"a large array beyond the memory", 100 * mib, {}, 160 * m, {}, true,
       {" Not enough memory for the array \"wanted\": 20971520 elements of 8 bytes need 0.16 GB",
        " ... the run holds 0.00 GB in other large arrays, and the system had 0.10 GB available",
        " ... free memory on this machine or run the analysis on one with more memory"}},
      {"held arrays count", 200 * mib, {64 * m, 64 * m}, 80 * m, {}, true,
       {"the run holds 0.12 GB in other large arrays"}},
      {"a held array given back no longer counts", 200 * mib, {}, 160 * m, {}, false, {}},
      {"the sizes the user set are named", 100 * mib, {}, 128 * m,
       {{64 * m, "run option \"--choozhz8388608\"", true}, {2000000, "line 7: 2000000 levels", true},
        {500000, "line 8: 500000 levels", false}},
       true, {" ... sized by run option \"--choozhz8388608\"\n ... give less", " ... sized by line 7: 2000000 levels"}},
      {"a size far below the array is not named", 100 * mib, {}, 65536 * m,
       {{1000000, "line 3: 1000000 levels", false}}, true, {"free memory on this machine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_memory_available_for_tests(c.available);
    clear_size_origins();
    for (const Origin& o : c.origins) note_size_origin(o.value, o.where, "give less");
    const std::uint64_t before = large_blocks_held();
    {
      std::vector<Vec<double>> held;
      for (std::int64_t n : c.held) held.emplace_back(n, "held");
      Vec<double> v("wanted");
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
    if (!inside) ASSERT_EQ(v(i), static_cast<double>(i)) << i;
  }
  // Nothing to give back: no whole page, a null block.
  release_pages(p + 10, 100);
  release_pages(nullptr, 1000000);
  for (index_t i = 11; i <= 110; ++i) ASSERT_EQ(v(i), static_cast<double>(i));
  for (index_t i = from; i < from + count; ++i) v(i) = -static_cast<double>(i);
  for (index_t i = from; i < from + count; ++i) ASSERT_EQ(v(i), -static_cast<double>(i));
}

}  // namespace
}  // namespace tarsil::base
