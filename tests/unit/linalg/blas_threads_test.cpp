// The threads of the BLAS: one in every call, the same bytes at any number
// of threads of the program, with the build of OpenBLAS the machine loads;
// and, when the machine has the build with threads of its own beside it,
// the same and the factorisation, sweep and solve through the factor at
// several numbers of threads (against LAPACK, and alike for any number)
// again with that build loaded.
#include <gtest/gtest.h>
#include <omp.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// The threads a BLAS call made here takes, where the program can read it:
// a build with threads of its own as many as it is set to; -1 for the
// other builds (the OpenMP build is held for each call by the routines of
// blas_lapack.h, which leave no trace outside the call).
int threads_of_a_call() {
  return blas_info().threading == BlasThreading::own_threads ? blas_library_threads() : -1;
}

// The results, as bytes, of calls that the library's threads would share
// (a product, a triangular solve, a factorisation, an inverse, a
// matrix-vector product, a long dot product and an eigen decomposition)
// on matrices of order 300, made in the serial steps.
std::vector<double> threaded_kinds_of_call() {
  constexpr int n = 300;
  testing::Lcg rng{7};
  std::vector<double> a(n * n), b(n * n), c(n * n), s(n * n, 0.0), out;
  for (double& v : a) v = rng.uniform() - 0.5;
  for (double& v : b) v = rng.uniform() - 0.5;
  for (double& v : c) v = rng.uniform() - 0.5;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double x = 0;
      for (int p = 0; p < n; ++p) x += a[p * n + i] * a[p * n + j];
      s[j * n + i] = x + (i == j ? n : 0.0);
    }
  const int nn = n, one = 1, big = n * n;
  const double plus = 1.0, minus = -1.0;
  int info = 0;
  dgemm_("N", "T", &nn, &nn, &nn, &minus, a.data(), &nn, b.data(), &nn, &plus, c.data(), &nn, 1, 1);
  std::vector<double> l = s;
  dpotrf_("L", &nn, l.data(), &nn, &info, 1);
  std::vector<double> x = b;
  dtrsm_("R", "L", "T", "N", &nn, &nn, &plus, l.data(), &nn, x.data(), &nn, 1, 1, 1, 1);
  std::vector<double> inv = l;
  dpotri_("L", &nn, inv.data(), &nn, &info, 1);
  std::vector<double> y(b.begin(), b.begin() + n);
  dgemv_("T", &nn, &nn, &plus, a.data(), &nn, c.data(), &one, &plus, y.data(), &one, 1);
  dsymv_("L", &nn, &plus, s.data(), &nn, b.data(), &one, &plus, y.data(), &one, 1);
  const double d = ddot_(&big, a.data(), &one, b.data(), &one);
  std::vector<double> e = s, w(n), work(1);
  int lwork = -1;
  dsyev_("V", "L", &nn, e.data(), &nn, w.data(), work.data(), &lwork, &info, 1, 1);
  lwork = static_cast<int>(work[0]);
  work.resize(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &nn, e.data(), &nn, w.data(), work.data(), &lwork, &info, 1, 1);
  for (const std::vector<double>* v : {&c, &l, &x, &inv, &y, &w, &e}) out.insert(out.end(), v->begin(), v->end());
  out.push_back(d);
  return out;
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

// The loaded build: the line of the log names it and its one thread a
// call; a build with threads of its own is set to one in the serial steps,
// in a team, under SoleThread and at any number of threads of the
// program; the products are right in every thread; and calls that the
// library's threads would share give the same bytes at 2, 4 and 16
// threads of the program as at one, OpenMP's number of threads unchanged by
// them.
void check_loaded_build() {
  const BlasInfo& b = blas_info();
  std::vector<double> at_one;
  {
    const ProgramThreads one(1);
    at_one = threaded_kinds_of_call();
  }
  const ProgramThreads four(4);
  const std::string line = blas_line();
  SCOPED_TRACE(line);
  EXPECT_EQ(line.rfind(" Threads: 4; BLAS: ", 0), 0u);
  switch (b.threading) {
    case BlasThreading::own_threads:
      EXPECT_NE(line.find(b.config + ", build with threads of its own (pthreads): 1 thread in every call"),
                std::string::npos);
      break;
    case BlasThreading::openmp:
      EXPECT_NE(line.find(b.config + ", OpenMP build: 1 thread in every call"), std::string::npos);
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
  const int serial = b.threading == BlasThreading::own_threads ? 1 : -1;
  EXPECT_EQ(threads_of_a_call(), serial);
  EXPECT_LT(product_error(150, 130, 120, 1), 1e-13);
  EXPECT_EQ(omp_get_max_threads(), 4);
  for (const int threads : {2, 4, 16}) {
    const ProgramThreads t(threads);
    const std::vector<double> now = threaded_kinds_of_call();
    EXPECT_EQ(omp_get_max_threads(), threads);
    ASSERT_EQ(now.size(), at_one.size());
    EXPECT_EQ(std::memcmp(now.data(), at_one.data(), now.size() * sizeof(double)), 0) << threads << " threads";
  }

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
  EXPECT_EQ(in_team, std::vector<int>(17, serial));
  for (double e : errors) EXPECT_LT(e, 1e-13);
  EXPECT_EQ(threads_of_a_call(), serial);
  int sole = 0;
  run_with_team(1, [&] {
    sole = threads_of_a_call();
    EXPECT_LT(product_error(90, 80, 70, 3), 1e-13);
  });
  EXPECT_EQ(sole, serial);
  EXPECT_EQ(omp_get_max_threads(), 4);
  {
    const ProgramThreads two(2);
    EXPECT_EQ(threads_of_a_call(), serial);
  }
  EXPECT_EQ(threads_of_a_call(), serial);
}

// The hold of each library call: OpenMP's number of threads is one for the
// call at any number of threads of the program, 2 among them, and the
// program's number again after it; inside a team nothing is changed.
TEST(BlasThreads, EachCallHoldsOpenMPToOneThreadAndGivesTheNumberBack) {
  for (const int threads : {1, 2, 3, 16}) {
    SCOPED_TRACE(threads);
    const ProgramThreads t(threads);
    {
      const library_call::OneThread one;
      EXPECT_EQ(omp_get_max_threads(), 1);
    }
    EXPECT_EQ(omp_get_max_threads(), threads);
  }
  const ProgramThreads two(2);
  int inside = 0;
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    {
      const int before = omp_get_max_threads();
      {
        const library_call::OneThread one;
        inside = omp_get_max_threads() == before ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(omp_get_max_threads(), 2);
}

// The loaded build, and the build with threads of its own when the machine
// has one (in its standard folder, or the folder TARSIL_BLAS_PTHREAD_DIR
// names): this test and the kernels' thread tests again with it loaded.
TEST(BlasThreads, OneThreadInEveryCallAndTheSameBytesAtAnyNumberOfThreadsInEveryBuildTheMachineHas) {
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
