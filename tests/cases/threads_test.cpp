// The first worked example (birth weight of the gryphon data) estimated at
// 1, 4 and 16 threads, with the build of OpenBLAS the machine loads and,
// when the machine has it, with the build with threads of its own: every
// run says in its log which BLAS, which build and how many threads it
// uses, and its estimates are a maximum of the REML log likelihood formed
// densely here, the same to 1e-9 whatever the threads and the build.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dense_nrm.h"
#include "environment.h"
#include "example_checks.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

TEST(Threads, EstimatesAlikeAtOneFourAndSixteenThreadsWithEveryBlasBuild) {
  // The dense work of this test in one thread (the runs take theirs from
  // OMP_NUM_THREADS).
  struct OneThread {
    const int saved = omp_get_max_threads();
    OneThread() { omp_set_num_threads(1); }
    ~OneThread() { omp_set_num_threads(saved); }
  } const one;
  // The dense log L of birth weight: sex and birth year fixed, the animal
  // with its relationships; records with a weight (not -99).
  const auto recs = numbers_by_line(read_file(source_path("examples/gryphon.dat")));
  const std::vector<double> a = tabular_nrm(read_pedigree(read_file(source_path("examples/gryphon.ped"))));
  const int na = static_cast<int>(std::lround(std::sqrt(static_cast<double>(a.size()))));
  std::vector<int> animal;
  std::vector<long> sex, byear;
  std::vector<double> y;
  for (const auto& r : recs)
    if (r.at(4) != -99) {
      animal.push_back(static_cast<int>(std::lround(r[0])) - 1);
      byear.push_back(std::lround(r[2]));
      sex.push_back(std::lround(r[3]));
      y.push_back(r[4]);
    }
  const int n = static_cast<int>(y.size());
  Design x(n);
  x.add_factor(sex);
  x.add_factor(byear);
  auto logl_at = [&](const std::vector<double>& t) {  // residual, animal variance
    std::vector<double> v(static_cast<std::size_t>(n) * n);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(j) * n + i] =
            t[1] * a[static_cast<std::size_t>(animal[j]) * na + animal[i]] + (i == j ? t[0] : 0.0);
    return dense_logl(std::move(v), x, y);
  };

  struct Build {
    std::string name;         // as the log line names it
    const char* library_path;  // null: the one the machine loads
  };
  std::vector<Build> builds = {{"", nullptr}};
  const char* given = std::getenv("TARSIL_BLAS_PTHREAD_DIR");
  const std::string folder = given != nullptr ? given : "/usr/lib/x86_64-linux-gnu/openblas-pthread";
  if (std::filesystem::exists(std::filesystem::path(folder) / "libopenblas.so.0"))
    builds.push_back({"build with threads of its own (pthreads)", folder.c_str()});
  else
    std::cout << " No OpenBLAS built with threads of its own in " << folder
              << " (TARSIL_BLAS_PTHREAD_DIR names another folder): only the loaded build is run\n";

  std::optional<double> first_logl;
  std::vector<double> first;
  for (const Build& b : builds)
    for (const char* threads : {"1", "4", "16"}) {
      SCOPED_TRACE((b.library_path ? b.name : std::string("the loaded build")) + ", " + threads + " threads");
      const EnvironmentVariable omp("OMP_NUM_THREADS", threads);
      const EnvironmentVariable path("LD_LIBRARY_PATH", b.library_path);
      TempDir dir;
      for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
        dir.write(f, read_file(source_path(std::string("examples/") + f)));
      const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      const std::string log = dir.read("TARSIL.log");
      const std::string head = std::string(" Threads: ") + threads + "; BLAS: OpenBLAS ";
      const auto at = log.find(head);
      ASSERT_NE(at, std::string::npos) << log;
      const std::string line = log.substr(at, log.find('\n', at) - at);
      EXPECT_NE(line.find(b.library_path ? b.name : std::string(", ")), std::string::npos) << line;
      EXPECT_NE(line.find(std::string(": ") + threads + " threads in serial steps, 1 in each thread of a parallel team"),
                std::string::npos)
          << line;
      const BestPointFile best = read_best_point(dir.read("BestPoint"));
      ASSERT_EQ(best.values.size(), 2u);
      const double at_estimates = logl_at(best.values);
      EXPECT_NEAR(at_estimates, best.logl(), 2e-5 + 1e-9 * std::abs(best.logl()));
      if (!first_logl) {
        first_logl = at_estimates;
        first = best.values;
        expect_maximum(logl_at, best.values, best.logl(), steps_for({{{best.values[0]}}, {{best.values[1]}}}),
                       {"residual", "animal"});
        continue;
      }
      EXPECT_NEAR(at_estimates, *first_logl, 1e-9 * std::abs(*first_logl));
      for (std::size_t k = 0; k < first.size(); ++k) EXPECT_NEAR(best.values[k], first[k], 1e-9 * std::abs(first[k]));
    }
}

}  // namespace
}  // namespace tarsil::testing
