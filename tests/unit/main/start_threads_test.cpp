// The threads of a run under an address-space limit ("ulimit -v"): the
// number the start chooses before the libraries start, and runs of the
// built program under limits that cannot hold the buffers of the threads
// asked for, each under a time limit (a run that hangs fails the test).
#include "main/start_threads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t stack = 8 * mib;

// The address space a run of k threads takes beyond what is mapped at the
// start: for each thread the buffer the library takes at its start and the
// one it takes for the thread's calls (128 MB and a page each), for each
// thread but the first a stack and a memory pool of 64 MB, 16 MB for the
// rest of the start, and two stacks and a memory pool for the threads the
// run starts beside its team.
std::uint64_t taken_by(std::uint64_t k) {
  const std::uint64_t buffer = 128 * mib + 4096;
  return 2 * k * buffer + (k - 1) * (stack + 64 * mib) + 16 * mib + (2 * stack + 64 * mib);
}

TEST(StartThreads, AsManyAsTheirBuffersTakeInHalfOfTheRoom) {
  struct Case {
    int wanted;
    std::uint64_t limit_mib, mapped_mib;
  };
  const std::vector<Case> cases = {
      {16, 0, 50},     {16, 976, 50},   {4, 390, 50},     {16, 2861, 50},
      {16, 16384, 50}, {2, 16384, 50},  {16, 5000, 3000}, {4, 300, 50},
      {1, 250, 50},    {8, 200, 50},    {16, 100000, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.wanted) + " threads under " + std::to_string(c.limit_mib) + " MiB, " +
                 std::to_string(c.mapped_mib) + " MiB mapped");
    const StartThreads s = threads_for_address_space(c.wanted, c.limit_mib * mib, c.mapped_mib * mib, stack);
    if (c.limit_mib == 0) {
      EXPECT_EQ(s.threads, c.wanted);
      continue;
    }
    const std::uint64_t left = c.limit_mib > c.mapped_mib ? (c.limit_mib - c.mapped_mib) * mib : 0;
    EXPECT_EQ(s.one_thread, taken_by(1));
    if (left < taken_by(1)) {
      EXPECT_EQ(s.threads, 0);  // not even one: the run stops
      continue;
    }
    ASSERT_GE(s.threads, 1);
    EXPECT_LE(s.threads, c.wanted);
    const auto k = static_cast<std::uint64_t>(s.threads);
    // k threads take at most half the room (one may take more, as long as
    // it fits); one more would take more than half, unless k are all that
    // were asked for.
    if (k > 1) {
      EXPECT_LE(taken_by(k), left / 2);
    }
    if (s.threads < c.wanted) {
      EXPECT_GT(taken_by(k + 1), left / 2);
    }
  }
}

TEST(StartThreads, TheThreadsAskedFor) {
  struct Case {
    std::vector<const char*> env;
    int processors, wanted;
  };
  const std::vector<Case> cases = {
      {{}, 16, 16},
      {{"OMP_NUM_THREADS=4"}, 16, 4},
      {{"HOME=/root", "OMP_NUM_THREADS=6,2"}, 16, 6},
      {{"OMP_NUM_THREADS="}, 12, 12},
      {{"OMP_NUM_THREADS_X=3"}, 8, 8},
      {{}, 0, 1},
  };
  for (const Case& c : cases) {
    std::vector<const char*> envp = c.env;
    envp.push_back(nullptr);
    EXPECT_EQ(wanted_threads(envp.data(), c.processors), c.wanted) << (c.env.empty() ? "(empty)" : c.env.back());
  }
}

TEST(StartThreads, GigabytesAsTheMessagesShowThem) {
  for (const auto& [bytes, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0.00 GB"}, {1000000ull * 1024, "0.95 GB"}, {3ull << 30, "3.00 GB"}, {(1ull << 30) / 1000 * 6, "0.01 GB"}, {(1ull << 30) / 1000 * 4, "0.00 GB"}}) {
    char out[32];
    EXPECT_EQ(std::string(out, put_gigabytes(out, bytes)), text);
  }
}

// The example under address-space limits that cannot hold the buffers of
// the threads asked for: the run takes the threads that fit and says so, or
// stops at once with the status of a failed allocation, naming the limit.
// In the checked build the sanitizer's own start refuses such a limit
// before the program starts: the run must end all the same.
TEST(StartThreads, RunsUnderAnAddressSpaceLimitEnd) {
  struct Case {
    const char* threads;
    unsigned long long limit_kb;
    int status;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"16", 1000000, 0, " The address-space limit (ulimit -v) of 0.95 GB holds the buffers of 1 thread of the BLAS, "
                         "not 16: the run takes 1"},
      {"4", 500000, 0, " The address-space limit (ulimit -v) of 0.48 GB holds the buffers of 1 thread of the BLAS, "
                       "not 4: the run takes 1"},
      {"4", 380000, 2, "Not enough memory to start: the address-space limit (ulimit -v) of 0.36 GB leaves "},
      {"16", 3000000, 0, " The address-space limit (ulimit -v) of 2.86 GB holds the buffers of 4 threads of the BLAS, "
                         "not 16: the run takes 4"},
      {"4", 200000, 2, "Not enough memory to start: the address-space limit (ulimit -v) of 0.19 GB leaves "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.threads) + " threads under " + std::to_string(c.limit_kb) + " kB");
    TempDir dir;
    for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
      std::filesystem::copy_file(source_path(std::string("examples/") + f), dir.path() / f);
    RunLimits limits;
    limits.address_space = c.limit_kb * 1024;
    limits.seconds = 60;
    limits.environment = {std::string("OMP_NUM_THREADS=") + c.threads};
    const RunResult r = run_tarsil_under(dir.path(), {"--batch", "gryphon.par"}, limits);
    ASSERT_FALSE(r.timed_out) << "the run did not end within " << limits.seconds << " s\n" << r.out << r.err;
#ifdef TARSIL_CHECKED
    EXPECT_NE(r.status, 0);
#else
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << c.said << "\n" << r.out << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(dir.exists("BestPoint"));
    }
#endif
  }
}

}  // namespace
}  // namespace tarsil::testing
