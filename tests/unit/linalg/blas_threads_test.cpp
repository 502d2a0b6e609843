// The threads of the BLAS: one in each thread of a parallel team and where
// the program holds itself to one thread, the program's number in the
// serial steps, with the build of OpenBLAS the machine loads; and, when
// the machine has the build with threads of its own beside it, the same
// and the factorisation, sweep and solve through the factor at several
// numbers of threads (against LAPACK, and alike for any number) again with
// that build loaded.
#include <gtest/gtest.h>
#include <omp.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "linalg/blas_lapack.h"
#include "run_tarsil.h"
#include "services/threads.h"

extern char** environ;

namespace tarsil {
namespace {

// Holds the program's number of threads at n while it lives.
class ProgramThreads {
 public:
  explicit ProgramThreads(int n) : saved_(omp_get_max_threads()) { set_program_threads(n); }
  ~ProgramThreads() { set_program_threads(saved_); }
  ProgramThreads(const ProgramThreads&) = delete;
  ProgramThreads& operator=(const ProgramThreads&) = delete;

 private:
  int saved_;
};

// The threads a BLAS call made here takes, as the loaded build decides: a
// build with threads of its own as many as it is set to, the OpenMP build
// one inside an active parallel region and OpenMP's maximum outside, a
// sequential build one; -1 for a BLAS that is not OpenBLAS.
int threads_of_a_call() {
  switch (blas_info().threading) {
    case BlasThreading::own_threads: return blas_library_threads();
    case BlasThreading::openmp: return omp_in_parallel() ? 1 : omp_get_max_threads();
    case BlasThreading::sequential: return 1;
    default: return -1;
  }
}

// The largest error of C = A B by the BLAS against the loops, relative to
// the largest element (A of m x k, B of k x n).
double product_error(int m, int n, int k, std::uint64_t seed) {
  testing::Lcg rng{seed};
  std::vector<double> a(static_cast<std::size_t>(m) * k), b(static_cast<std::size_t>(k) * n),
      c(static_cast<std::size_t>(m) * n, 0.0);
  for (double& v : a) v = rng.uniform() - 0.5;
  for (double& v : b) v = rng.uniform() - 0.5;
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "N", &m, &n, &k, &one, a.data(), &m, b.data(), &k, &zero, c.data(), &m, 1, 1);
  double err = 0, big = 0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      double s = 0;
      for (int p = 0; p < k; ++p) s += a[static_cast<std::size_t>(p) * m + i] * b[static_cast<std::size_t>(j) * k + p];
      err = std::max(err, std::abs(s - c[static_cast<std::size_t>(j) * m + i]));
      big = std::max(big, std::abs(s));
    }
  return err / big;
}

// Runs this test program again with the folder of another BLAS first on
// the library path and the environment the program gives itself, on the
// tests of filter; its output and exit status.
struct ChildRun {
  int status = -1;
  std::string out;
};
ChildRun run_again_with(const std::string& folder, const std::string& filter) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const testing::TempDir dir;
  const std::string log = (dir.path() / "child.txt").string();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("LD_LIBRARY_PATH=", 0) != 0 && entry.rfind("GTEST_", 0) != 0) env.push_back(entry);
  }
  env.push_back("LD_LIBRARY_PATH=" + folder);
  env.push_back("TARSIL_TEST_BLAS_BUILD=own threads");
  env.push_back("OPENBLAS_THREAD_TIMEOUT=4");
  std::vector<std::string> args = {exe, "--gtest_filter=" + filter};
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ChildRun r;
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = testing::read_file(log);
  return r;
}

// The loaded build: the line of the log names it and the threads; a call
// in the serial steps takes the program's number, one in a team (in the
// thread that leads it and in the tasks the others take), in a region held
// by BlasOneThread and under SoleThread takes one, and the products are
// right in every thread.
void check_loaded_build() {
  const BlasInfo& b = blas_info();
  const ProgramThreads four(4);
  const std::string line = blas_line();
  SCOPED_TRACE(line);
  EXPECT_EQ(line.rfind(" Threads: 4; BLAS: ", 0), 0u);
  switch (b.threading) {
    case BlasThreading::own_threads:
      EXPECT_NE(line.find(b.config + ", build with threads of its own (pthreads): 4 threads in serial steps, 1 in each "
                                     "thread of a parallel team"),
                std::string::npos);
      break;
    case BlasThreading::openmp:
      EXPECT_NE(line.find(b.config + ", OpenMP build: 4 threads in serial steps, 1 in each thread of a parallel team"),
                std::string::npos);
      break;
    case BlasThreading::sequential:
      EXPECT_NE(line.find(b.config + ", sequential build: 1 thread"), std::string::npos);
      break;
    default:
      EXPECT_NE(line.find("not OpenBLAS, its threads are not set by the program"), std::string::npos);
      EXPECT_EQ(blas_library_threads(), -1);
      return;
  }
  EXPECT_EQ(b.config.rfind("OpenBLAS", 0), 0u) << b.config;
  const int serial = b.threading == BlasThreading::sequential ? 1 : 4;
  EXPECT_EQ(threads_of_a_call(), serial);
  EXPECT_LT(product_error(150, 130, 120, 1), 1e-13);

  std::vector<int> in_team;
  std::vector<double> errors;
  run_with_team(4, [&] {
#pragma omp critical(blas_threads_test)
    in_team.push_back(threads_of_a_call());
    for (int t = 0; t < 16; ++t) {
#pragma omp task shared(in_team, errors)
      {
        const int threads = threads_of_a_call();
        const double e = product_error(70, 60, 50, 10 + static_cast<std::uint64_t>(t));
#pragma omp critical(blas_threads_test)
        {
          in_team.push_back(threads);
          errors.push_back(e);
        }
      }
    }
#pragma omp taskwait
  });
  EXPECT_EQ(in_team, std::vector<int>(17, 1));
  for (double e : errors) EXPECT_LT(e, 1e-13);
  EXPECT_EQ(threads_of_a_call(), serial);

  std::vector<int> held(4, 0);
  {
    const BlasOneThread blas;
#pragma omp parallel num_threads(4)
    held[static_cast<std::size_t>(omp_get_thread_num())] = threads_of_a_call();
  }
  EXPECT_EQ(held, std::vector<int>(4, 1));
  {
    const BlasOneThread not_held(false);
    EXPECT_EQ(threads_of_a_call(), serial);
  }
  int sole = 0;
  run_with_team(1, [&] {
    sole = threads_of_a_call();
    EXPECT_LT(product_error(90, 80, 70, 3), 1e-13);
  });
  EXPECT_EQ(sole, 1);
  EXPECT_EQ(threads_of_a_call(), serial);
  {
    const ProgramThreads two(2);
    EXPECT_EQ(threads_of_a_call(), serial == 1 ? 1 : 2);
  }
  EXPECT_EQ(threads_of_a_call(), serial);
}

// The loaded build, and the build with threads of its own when the machine
// has one (in its standard folder, or the folder TARSIL_BLAS_PTHREAD_DIR
// names): this test and the kernels' thread tests again with it loaded.
TEST(BlasThreads, OneInEachThreadOfATeamTheProgramsNumberOutsideInEveryBuildTheMachineHas) {
  const char* wanted = std::getenv("TARSIL_TEST_BLAS_BUILD");
  if (wanted != nullptr) {
    // The run again with the other build.
    ASSERT_EQ(blas_info().threading, BlasThreading::own_threads) << blas_info().config;
    check_loaded_build();
    return;
  }
  check_loaded_build();
  const char* given = std::getenv("TARSIL_BLAS_PTHREAD_DIR");
  const std::string folder = given != nullptr ? given : "/usr/lib/x86_64-linux-gnu/openblas-pthread";
  if (blas_info().threading == BlasThreading::own_threads) return;  // that build is the loaded one
  if (!std::filesystem::exists(std::filesystem::path(folder) / "libopenblas.so.0")) {
    std::cout << " No OpenBLAS built with threads of its own in " << folder
              << " (TARSIL_BLAS_PTHREAD_DIR names another folder): only the loaded build is checked\n";
    return;
  }
  const std::vector<std::string> tests = {
      ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + std::string(".") +
          ::testing::UnitTest::GetInstance()->current_test_info()->name(),
      "SparseFactor.EverySchemeGivesLapacksFactor",
      "SparseFactor.SupernodalResultDoesNotDependOnThreads",
      "SparseInverse.SupernodalInverseDoesNotDependOnThreads",
      "SparseInverse.DerivativesDoNotDependOnThreads",
      "NodesSolve.EveryRoadGivesTheDenseSolve"};
  std::string filter;
  for (const std::string& t : tests) filter += (filter.empty() ? "" : ":") + t;
  const ChildRun r = run_again_with(folder, filter);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] " + std::to_string(tests.size()) + " tests."), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarsil
