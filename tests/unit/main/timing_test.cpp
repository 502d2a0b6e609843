// Timing lines and the start-up of a run.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/memory.h"
#include "in_run_dir.h"
#include "main/tarsil.h"
#include "processes.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace tarsil::testing {
namespace {

using Timing = InRunDir;

TEST(WallClock, ReadingIsCountedFromTheStartOfTheMonth) {
  EXPECT_EQ(wall_clock_reading(1, 0, 0, 0, 0), 86400.0);
  EXPECT_EQ(wall_clock_reading(17, 19, 43, 2, 250), 17 * 86400.0 + 19 * 3600 + 43 * 60 + 2.25);
}

TEST_F(Timing, ModeThreeReadsTheDateOnly) {
  trztimes(0, nullptr, 0, "");
  times.prev = -5.0;
  times.iprev = -7;
  times.wtim0 = 100.0;
  Outcome r = capture([] { trztimes(3, nullptr, 1, "x"); });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(times.prev, -5.0);
  EXPECT_EQ(times.iprev, -7);
  EXPECT_EQ(times.ddate.size(), 10u);
  EXPECT_TRUE(has_shape(times.ddate, "########  "));
  EXPECT_EQ(times.wtim,
            wall_clock_reading(times.tvals(3), times.tvals(5), times.tvals(6), times.tvals(7), times.tvals(8)) - 100.0);
}

TEST_F(Timing, SilentModeZeroUpdatesThePreviousReadings) {
  times.prev = -1.0;
  Outcome r = capture([] { trztimes(0, nullptr, 0, ""); });
  EXPECT_EQ(r.out, "");
  EXPECT_GE(times.prev, 0.0);
}

// A reading that shows no time since the one before (mode 0, mode 1) adds
// that time to the time outside the phases; a phase line (mode 2) does not.
TEST_F(Timing, TimeBeforeASilentReadingLiesOutsideThePhases) {
  trztimes(0, nullptr, 0, "");
  times.wtim0 = 0.0;  // the start reading taken
  times.unphased_proc = 0.0;
  times.prev -= 5.0;  // five processor seconds since the reading before
  Outcome r = capture([] { trztimes(2, nullptr, 5, "phase"); });
  EXPECT_EQ(times.unphased_proc, 0.0);
  times.prev -= 5.0;
  r = capture([] { trztimes(0, nullptr, 0, ""); });
  EXPECT_GE(times.unphased_proc, 5.0);
  EXPECT_LT(times.unphased_proc, 10.0);
  times.prev -= 3.0;
  r = capture([] { trztimes(1, nullptr, 5, "total"); });
  EXPECT_GE(times.unphased_proc, 8.0);
  EXPECT_LT(times.unphased_proc, 13.0);
}

TEST_F(Timing, ModeOneLineLayout) {
  std::ostringstream unit;
  Outcome r = capture([&] { trztimes(1, &unit, 16, "Start iterations  "); });
  const std::string line = split_lines(r.out).at(0);
  ASSERT_EQ(line.size(), 44u);
  EXPECT_EQ(line.substr(0, 29), " ***Time: Start iterations   ");
  EXPECT_TRUE(has_shape(line.substr(29), "????????????#.#"));
  const std::string on_unit = split_lines(unit.str()).at(0);
  ASSERT_EQ(on_unit.size(), 59u);
  EXPECT_EQ(on_unit.substr(0, 44), line);
}

TEST_F(Timing, ModeTwoLineLayout) {
  times.itstrt = system_clock_count();
  times.iprev = times.itstrt;
  Outcome r = capture([] { trztimes(2, nullptr, 25, "abcdefghijklmnopqrstuvwxy"); });
  const std::string line = split_lines(r.out).at(0);
  ASSERT_EQ(line.size(), 99u);
  EXPECT_EQ(line.substr(0, 35), " ***Time: abcdefghijklmnopqrstuvwxy");
  EXPECT_EQ(line.substr(59, 16), " Used since last");
  r = capture([] { trztimes(2, nullptr, 0, "ignored"); });
  EXPECT_EQ(split_lines(r.out).at(0).substr(0, 35), " ***Time: " + std::string(25, ' '));
}

// The start-up that the in-process runs share leaves the C library's
// allocator as the process had it (only the program's main sets it): in a
// child process whose blocks of 1 MB or more are mapped on their own, a
// block of 16 MB is still mapped on its own after the start-up, and the
// thresholds are no program's. Not built under the address sanitizer,
// whose allocator stands in for the C library's.
#ifndef __SANITIZE_ADDRESS__
TEST_F(Timing, StartUpLeavesTheAllocatorAsItFoundIt) {
  if (base::allocator_set_by_environment(environ)) GTEST_SKIP() << "the environment sets the allocator";
  const ChildSaid said = in_child([] {
    (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
    tarsil_startup();
    std::string text;
    if (base::allocator_trim_threshold() != 0) text += "the start-up fixed the thresholds\n";
    const std::size_t mapped = mallinfo2().hblks;
    auto* block = static_cast<char*>(std::malloc(std::size_t{16} << 20));
    if (block != nullptr) std::fill(block, block + (std::size_t{16} << 20), 'x');
    if (mallinfo2().hblks != mapped + 1) text += "a block of 16 MB came from a pool after the start-up\n";
    std::free(block);
    return text;
  });
  EXPECT_TRUE(said.ended);
  EXPECT_EQ(said.text, "");
}
#endif

TEST_F(Timing, StartUpSetsLimitsClocksAndTheLog) {
  numbers.ibig = 0;
  tarsil_startup();
  EXPECT_EQ(numbers.ibig, 2147483647);
  EXPECT_EQ(parameters.maxzhzits, 2147483637);
  EXPECT_EQ(times.rate, 1000);
  EXPECT_NE(times.wtim0, -999.0);
  EXPECT_EQ(times.itstrt, times.iprev);
  EXPECT_EQ(times.tt00(1), times.tt0(1));
  EXPECT_EQ(times.tt00(2), times.iprev);
  // The log begins with the first line the run writes to it: a run that
  // only prints a listing writes nothing.
  EXPECT_FALSE(log_is_open());
  EXPECT_FALSE(dir_.exists("TARSIL.log"));
  log_note("first line");
  auto log = log_lines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(has_shape(log[0], stamp_shape)) << log[0];
  EXPECT_EQ(log[1].substr(0, 19), " \"TARSIL\" started  ");
  EXPECT_EQ(std::stod(log[1].substr(19)), times.wtim0);
  EXPECT_EQ(log[2], "first line");
#if defined(__SSE__) || defined(__x86_64__)
  EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);  // flush-to-zero and denormals-are-zero
#endif
}

TEST(Underflow, ResultsThatUnderflowAreFlushedToZero) {
  flush_underflows_to_zero();
  volatile double tiny = 1.0e-300;
  volatile double product = tiny * 1.0e-10;
  EXPECT_EQ(product, 0.0);
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

using Notice = InRunDir;

TEST_F(Notice, SupernodalNoticeGoesToScreenAndLog) {
  Outcome r = capture([] { tarsil_super(); });
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.out,
            " TARSIL now uses \"supernodal\" sparse matrix calculations\n"
            "   -> This is usually faster but requires more memory!\n"
            "   -> It is also more prone to problems of rank deficiencies!\n"
            "   -> Use run option \"--old\" to invoke previous strategy\n"
            "      if you encounter \"rank problems\" with LAPACK routines\n"
            "\n");
  EXPECT_EQ(log_lines().size(), 6u);
}

}  // namespace
}  // namespace tarsil::testing
