// The inverse of a Gaussian kernel exp(-d^2 / b^2) of squared distances
// between levels, against LAPACK on the kernel formed here; identical
// levels, distances that are not numbers and a singular kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/stops.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "relationships/nrm_dispatch.h"
#include "run_tarsil.h"
#include "scratch_dir.h"
#include "services/trzroutines.h"
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {
namespace {

class Kernel : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    testing::ScratchDirTest::SetUp();
    options.terse = true;
    numbers = NumbersBlock{};
    filenames = FilenamesBlock{};
    geninverse = GeninverseBlock{};
    model = ModelBlock{};
    model.krandom.assign(1, 1, "site");
    geninverse.gkband.assign(1, 1, 1.5);
    geninverse.detginv.assign(1, 1, 0.0);
    geninverse.krndgk = 1;
    densemme.how_factor = "dpotrf";
  }
  // The squared distances of points on a line into column 1 of the store
  // (upper triangle by rows).
  void put_distances(const std::vector<double>& pos) {
    const int n = static_cast<int>(pos.size());
    geninverse.ggincore.assign(n * (n + 1) / 2, 1, 0.0);
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j) {
        const double d = pos[static_cast<std::size_t>(i - 1)] - pos[static_cast<std::size_t>(j - 1)];
        geninverse.ggincore(ihmssf(i, j, n), 1) = d * d;
      }
  }
};

TEST_F(Kernel, InverseAndLogDeterminantAgainstLapack) {
  const std::vector<double> pos = {0.0, 0.7, 1.1, 2.6, 3.0};
  const int n = static_cast<int>(pos.size());
  put_distances(pos);
  make_gkernel(9, 1, n, 1);
  EXPECT_EQ(densemme.how_factor, "dpotrf");
  const double b = 1.5;
  std::vector<double> k(static_cast<std::size_t>(n * n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double d = pos[static_cast<std::size_t>(i)] - pos[static_cast<std::size_t>(j)];
      k[static_cast<std::size_t>(j * n + i)] = std::exp(-d * d / (b * b));
    }
  int info = 0;
  dpotrf_("L", &n, k.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  double logdet = 0.0;
  for (int i = 0; i < n; ++i) logdet += 2.0 * std::log(k[static_cast<std::size_t>(i * n + i)]);
  dpotri_("L", &n, k.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  EXPECT_NEAR(geninverse.detginv(1), logdet, 1e-10);
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) {
      const double want = k[static_cast<std::size_t>((i - 1) * n + (j - 1))];
      EXPECT_NEAR(geninverse.ggincore(ihmssf(i, j, n), 1), want, 1e-9 * std::fabs(want) + 1e-12) << i << " " << j;
    }
}

TEST_F(Kernel, IdenticalPairsAreSummarisedAndASingularKernelIsRecorded) {
  // Twelve levels at one place: 66 pairs without a difference, a few of
  // them listed; the kernel is singular, the bandwidth goes to the points
  // of the quadratic approximation with -1e10, and the run stops.
  put_distances(std::vector<double>(12, 1.0));
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(make_gkernel(9, 1, 12, 1), ProgrammedStop);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Found     66 identical pairs of individuals"), std::string::npos) << out;
  std::size_t lines = 0;
  for (std::size_t p = out.find("No difference"); p != std::string::npos; p = out.find("No difference", p + 1)) ++lines;
  EXPECT_LE(lines, 10u);
  std::ifstream q("LogL4Quapprox.dat");
  double x = 0, y = 0;
  ASSERT_TRUE(q >> x >> y);
  EXPECT_EQ(x, 1.5);
  EXPECT_EQ(y, -1e10);
}

TEST_F(Kernel, DistanceThatIsNotANumberIsRefused) {
  put_distances({0.0, 1.0, 2.0});
  geninverse.ggincore(ihmssf(1, 3, 3), 1) = std::nan("");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(make_gkernel(9, 1, 3, 1), ProgrammedStop);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("GKERN: Invalid element ?"), std::string::npos) << out;
}

// The kernel takes a second matrix of the order of the distances. Where
// the memory cannot hold it beside them, the run stops as a failed
// allocation before it writes any of it, the last lines saying in words
// what could not be held, what sized it and what to give (it was the tag
// "alloc gkern", and the matrix was written whole before any check).
TEST_F(Kernel, AKernelBeyondTheMemoryIsSaidInWords) {
  const std::int32_t n = 4096;  // n (n + 1) / 2 elements of 8 bytes: 67,125,248 bytes, a checked array
  geninverse.ggincore.allocate(std::int64_t{n} * (n + 1) / 2, 1);
  (void)base::take_memory_report();
  base::set_memory_available_for_tests(std::uint64_t{1} << 20);
  std::string text, report;
  int status = 0;
  try {
    make_gkernel(9, 1, n, 1);
  } catch (const OutOfMemory& s) {
    text = s.text();
    status = s.status();
  }
  base::set_memory_available_for_tests(std::nullopt);
  report = base::take_memory_report();
  EXPECT_EQ(status, out_of_memory_status);
  EXPECT_EQ(text,
            "The Gaussian kernel matrix (KERNEL) of the 4096 levels of random effect \"site\" does not fit in memory\n"
            " ... the levels are the rows of \"site.gin\" and the codes of the data: n (n + 1) / 2 = 8390656 elements\n"
            " ... free memory on this machine, or run the analysis on one with more memory");
  EXPECT_NE(report.find(" Not enough memory for the array \"the Gaussian kernel matrix\": 8390656 elements of 8 bytes"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace tarsil
