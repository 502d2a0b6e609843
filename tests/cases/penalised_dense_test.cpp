// Penalised estimation and validation on dense equations: the analysis of
// the sparse equations, factor by factor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

void set_up(const TempDir& dir) {
  for (const char* f : {"traits3.dat", "traits3.ped"})
    dir.write(f, read_file(source_path(std::string("examples/penalised/") + f)));
  std::string par = read_file(source_path("examples/penalised/penalised.par"));
  dir.write("p.par", par.substr(0, par.find("SPECIAL")) + "SPECIAL\nPENALTY CANEIG ORG 2\n0 10\nEND\n");
}

// The example over the factors 0 and 10 with and without --dense: the same
// log L and canonical eigenvalues per factor, both converged, the same
// points kept per factor; validation of those points (factor 0 among them)
// on dense equations gives the log L of the sparse ones.
TEST(PenalisedDense, DenseEquationsGiveTheAnalysisOfTheSparseOnes) {
  TempDir sparse, dense;
  set_up(sparse);
  set_up(dense);
  const RunResult s = run_tarsil(sparse.path(), {"--batch", "p.par"});
  ASSERT_TRUE(ended_normally(s)) << s.out;
  const RunResult d = run_tarsil(dense.path(), {"--batch", "--dense", "p.par"});
  ASSERT_TRUE(ended_normally(d)) << d.out;
  const auto rows_s = numbers_by_line(sparse.read("PenCanEigvalues.dat"));
  const auto rows_d = numbers_by_line(dense.read("PenCanEigvalues.dat"));
  ASSERT_EQ(rows_s.size(), 2u);
  ASSERT_EQ(rows_d.size(), rows_s.size()) << dense.read("PenCanEigvalues.dat");
  for (std::size_t i = 0; i < rows_s.size(); ++i) {
    ASSERT_EQ(rows_d[i].size(), rows_s[i].size());
    for (std::size_t j = 0; j < rows_s[i].size(); ++j) EXPECT_NEAR(rows_d[i][j], rows_s[i][j], 2e-3) << i << " " << j;
  }
  ASSERT_TRUE(dense.exists("BestPoint.tau=10.000"));
  const auto pt_s = numbers_by_line(sparse.read("BestPoint.tau=10.000"));
  const auto pt_d = numbers_by_line(dense.read("BestPoint.tau=10.000"));
  ASSERT_EQ(pt_d.size(), pt_s.size());
  for (std::size_t i = 0; i < pt_s.size(); ++i)
    for (std::size_t j = 0; j < std::min(pt_s[i].size(), pt_d[i].size()); ++j)
      EXPECT_NEAR(pt_d[i][j], pt_s[i][j], 2e-3 * std::max(1.0, std::fabs(pt_s[i][j]))) << i << " " << j;

  // Validation of the sparse run's points.
  const RunResult v = run_tarsil(sparse.path(), {"--batch", "--valid", "p.par"});
  ASSERT_TRUE(ended_normally(v)) << v.out;
  dense.write("PenBestPoints.dat", sparse.read("PenBestPoints.dat"));
  const RunResult w = run_tarsil(dense.path(), {"--batch", "--valid", "--dense", "p.par"});
  ASSERT_TRUE(ended_normally(w)) << w.out;
  const auto val_s = numbers_by_line(sparse.read("ValidateLogLike.dat"));
  const auto val_d = numbers_by_line(dense.read("ValidateLogLike.dat"));
  // One line per factor, 0 (plain REML) and 10.
  ASSERT_EQ(val_s.size(), 2u);
  ASSERT_EQ(val_d.size(), 2u) << dense.read("ValidateLogLike.dat");
  for (std::size_t i = 0; i < val_s.size(); ++i) {
    ASSERT_EQ(val_d[i].size(), val_s[i].size());
    for (std::size_t j = 0; j < val_s[i].size(); ++j)
      EXPECT_NEAR(val_d[i][j], val_s[i][j], 1e-6 * std::max(1.0, std::fabs(val_s[i][j]))) << i << " " << j;
  }
}

}  // namespace
}  // namespace tarsil::testing
