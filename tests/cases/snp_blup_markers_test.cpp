// SNP-BLUP with panels of many markers (100 and 2,000 markers on 60
// genotyped animals with a record each, which take the equations of the
// records; tests/unit/modes/snp_blup_test.cpp makes 2,000 markers take
// either road): the marker effects, their standard errors and accuracies
// and the sex solutions against the closed form of the model through the
// covariance matrix of the records, V = vg Z Z' + ve I (60 x 60,
// tests/support/marker_model.h); the size of the equations is said before
// they are taken, and covers what the run holds on either road. Orders of
// fit beyond the addressing of the covariance matrices are refused with the
// parameter file's line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "marker_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

class ManyMarkers : public ::testing::TestWithParam<int> {};

TEST_P(ManyMarkers, MarkerEffectsAgainstTheClosedFormOfTheModel) {
  const int m = GetParam(), n = 60;
  const double vg = 0.01, ve = 1.0;
  TempDir dir;
  const MarkerData d = write_markers(dir.path(), m, n, vg, ve);
  const RunResult r = run_tarsil(dir.path(), {"--snpb", "--batch", "snp.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0) << r.err;
  // The size of the dense equations, before they are taken: the two sex
  // levels and a row per marker.
  EXPECT_NE(as_one_line(r.out).find("Dense mixed model equations: " + std::to_string(m + 2) + " equations, " + std::to_string(m) +
                       " of them the markers of the marker effect \"snp\" (RAN snp on line 10 of \"snp.par\")"),
            std::string::npos)
      << r.out.substr(0, 3000);

  // The marker matrix at its start as the parameter file gives it (the
  // analysis holds it over the square of the trait's unit): its extreme
  // eigenvalues are vg.
  {
    const std::string key = "is not listed): largest eigenvalue";
    const std::size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 3000);
    std::istringstream line(r.out.substr(at + key.size()));
    double largest = 0.0, smallest = 0.0;
    std::string word;
    line >> largest >> word >> smallest;
    EXPECT_NEAR(largest, vg, 1e-6 * vg);
    EXPECT_NEAR(smallest, vg, 1e-6 * vg);
  }

  const MarkerClosedForm c = marker_closed_form(d, vg, ve);
  const auto lines = words_by_line(dir.read("RnSoln_snp.dat"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(m) + 1);
  for (int k = 0; k < m; ++k) {
    const auto& w = lines[static_cast<std::size_t>(k) + 1];
    ASSERT_GE(w.size(), 6u) << "marker " << k + 1 << ": the number runs into the code or the solution";
    ASSERT_EQ(std::stoi(w[2]), k + 1);
    const double g = c.g[static_cast<std::size_t>(k)], pev = c.pev[static_cast<std::size_t>(k)];
    // Printed with 6 significant digits.
    EXPECT_NEAR(std::stod(w[3]), g, 5e-6 * std::abs(g) + 1e-9) << "marker " << k + 1;
    EXPECT_NEAR(std::stod(w[4]), std::sqrt(pev), 5e-6 * std::sqrt(pev)) << "marker " << k + 1;
    EXPECT_NEAR(std::stod(w[5]), std::sqrt(1.0 - pev / vg), 1e-3) << "marker " << k + 1;
  }
  int sexes = 0;
  for (const auto& w : words_by_line(dir.read("FixSolutions.out")))
    if (w.size() >= 5 && w[1] == "sex" && w[0] == "1" && (w[2] == "1" || w[2] == "2")) {
      const double b = c.beta[static_cast<std::size_t>(std::stoi(w[2]) - 1)];
      EXPECT_NEAR(std::stod(w[4]), b, 5e-6 * std::abs(b) + 1e-6) << "sex " << w[2];
      ++sexes;
    }
  EXPECT_EQ(sexes, 2);
}

// The 12 markers of the worked example are listed with their start, 0.1
// each, and so are the eigenvalues of the matrix.
TEST(ManyMarkers, TheStartOfTheExampleIsListedAsGiven) {
  TempDir dir;
  for (const char* f : {"snp_blup.par", "snp_blup.dat", "animal_USR12.baf"})
    dir.write(f, read_file(source_path(std::string("examples/snp_blup/") + f)));
  const RunResult r = run_tarsil(dir.path(), {"--snpb", "--batch", "snp_blup.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
  const std::size_t at = r.out.find("\nEigenvalues");
  ASSERT_NE(at, std::string::npos) << r.out.substr(0, 3000);
  std::istringstream line(r.out.substr(at + 12));
  for (int k = 1; k <= 12; ++k) {
    double v = 0.0;
    ASSERT_TRUE(static_cast<bool>(line >> v)) << k;
    EXPECT_NEAR(v, 0.1, 1e-6) << "eigenvalue " << k;
  }
  const std::size_t first = r.out.find("\n  1 ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NEAR(std::stod(r.out.substr(first + 5)), 0.1, 1e-6) << r.out.substr(first, 40);
}

INSTANTIATE_TEST_SUITE_P(Markers, ManyMarkers, ::testing::Values(100, 2000),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "_markers"; });

// What the run says it holds for its markers before it takes it covers
// what it holds, on either road: the peak of a run of 1,500 markers, less
// that of the same run with 12 markers (the program without the markers'
// stores), as the system measures it, lies above two thirds of the
// equations and the genotypes said and within them, the run's stores of
// one value per marker (parameters, their names, the memo of points: 4 KB a
// marker at most) and the buffers of the writers (2 MB); 800 records take
// the equations of the markers, 300 those of the records. The checked build's own checks take memory beside the
// arrays: the release build only.
#ifndef TARSIL_CHECKED
// Marker 4 of the worked example given a variance of 0: its effect is 0
// with no error (tests/unit/modes/snp_blup_test.cpp checks every number on
// both roads); where the run takes the dense equations in full storage,
// which divide by every marker's variance (the equations written out,
// --blupm), it is refused, naming the VAR line and the marker.
TEST(ManyMarkers, AMarkerVarianceOfZeroIsTakenAsWrittenOrRefused) {
  TempDir dir;
  for (const char* f : {"snp_blup.dat", "animal_USR12.baf"})
    dir.write(f, read_file(source_path(std::string("examples/snp_blup/") + f)));
  std::string par = read_file(source_path("examples/snp_blup/snp_blup.par"));
  const std::string given = "0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1\n";
  ASSERT_NE(par.find(given), std::string::npos);
  par.replace(par.find(given), given.size(), "0.1 0.1 0.1 0 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1\n");
  dir.write("snp_blup.par", par);
  const RunResult r = run_tarsil(dir.path(), {"--snpb", "--batch", "snp_blup.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
  const auto lines = words_by_line(dir.read("RnSoln_snp.dat"));
  ASSERT_EQ(lines.size(), 13u);
  for (std::size_t k = 1; k <= 12; ++k) {
    ASSERT_GE(lines[k].size(), 6u);
    if (k == 4) {
      EXPECT_EQ(std::stod(lines[k][3]), 0.0);
      EXPECT_EQ(std::stod(lines[k][4]), 0.0);
    } else {
      EXPECT_GT(std::stod(lines[k][4]), 0.01) << "marker " << k;
    }
  }
  // A variance of 0 the run takes as written asks nothing: without
  // --batch, standard input empty, the run neither says the smallest
  // eigenvalue is close to zero nor pauses, and ends with the same
  // solutions.
  const std::string solutions = dir.read("RnSoln_snp.dat");
  std::filesystem::remove(dir.path() / "RnSoln_snp.dat");
  const RunResult asked = run_tarsil(dir.path(), {"--snpb", "snp_blup.par"});
  ASSERT_TRUE(ended_normally(asked)) << asked.out.substr(asked.out.size() > 3000 ? asked.out.size() - 3000 : 0);
  for (const char* line : {"Smallest eigenvalue is close to zero", "Continue?", "Programmed \"pause\""})
    EXPECT_EQ(asked.out.find(line), std::string::npos) << line;
  EXPECT_EQ(dir.read("RnSoln_snp.dat"), solutions);
  std::filesystem::remove(dir.path() / "RnSoln_snp.dat");
  const RunResult full = run_tarsil(dir.path(), {"--snpb", "--blupm", "--batch", "snp_blup.par"});
  EXPECT_NE(full.status, 0);
  EXPECT_NE(as_one_line(full.out).find("VAR snp on line 26 of \"snp_blup.par\": the variance of the effect of marker 4 is 0"),
            std::string::npos)
      << full.out.substr(full.out.size() > 3000 ? full.out.size() - 3000 : 0);
  EXPECT_FALSE(dir.exists("RnSoln_snp.dat"));
}

// The peaks are the runs' own, however large the test program has grown
// before (here by 128 MB it holds while the runs go on).
TEST(ManyMarkers, TheMemoryTheRunSaysCoversWhatItHolds) {
  std::vector<char> held(128u << 20, 1);
  ASSERT_EQ(held[held.size() / 2], 1);
  struct Road {
    int animals;
    std::string said;  // the text before the size of the equations
  };
  for (const Road& road : {Road{800, "; in a triangle, "}, Road{300, "; solved by the equations of its 300 records, "}}) {
    SCOPED_TRACE(road.animals);
    long peak_kb[2] = {0, 0};
    double said = 0.0;
    const int counts[2] = {12, 1500};
    for (int c = 0; c < 2; ++c) {
      TempDir dir;
      write_markers(dir.path(), counts[c], road.animals, 0.01, 1.0);
      RunLimits limits;
      limits.environment = {"OMP_NUM_THREADS=1"};
      limits.own_peak = true;
      const RunResult r = run_tarsil_under(dir.path(), {"--snpb", "--batch", "snp.par"}, limits);
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      peak_kb[c] = r.peak_kb;
      // (A run of 12 markers holds far less than the test program does.)
      if (c == 0) EXPECT_LT(r.peak_kb, 128l << 10);
      if (c == 0) continue;
      const std::string out = as_one_line(r.out);
      const std::string head = "Dense mixed model equations: 1502 equations, 1500 of them the markers of the marker "
                               "effect \"snp\" (RAN snp on line 10 of \"snp.par\")" + road.said;
      const std::size_t at = out.find(head);
      ASSERT_NE(at, std::string::npos) << r.out;
      std::istringstream line(out.substr(at + head.size()));
      double equations = 0.0, genotypes = 0.0;
      std::string unit, words;
      line >> equations >> unit >> words >> words >> genotypes;
      ASSERT_EQ(unit, "MB") << out.substr(at, 300);
      said = (equations + genotypes) * 1048576.0;
    }
    const double grown = static_cast<double>(peak_kb[1] - peak_kb[0]) * 1024.0;
    EXPECT_LE(grown, said + 4096.0 * 1500 + 2.0 * 1048576.0) << grown << " " << said;
    EXPECT_GE(grown, 2.0 / 3.0 * said) << grown << " " << said;
  }
}
#endif

// Beyond the largest order of fit (a joint matrix of two effects of
// twice that order would pass the 4-byte positions of its upper triangle)
// the run stops at the RAN line, before any data are read, saying the
// limit that --limit lists.
TEST(ManyMarkers, AnOrderBeyondTheLimitIsRefusedAtItsLine) {
  TempDir dir;
  dir.write("snp.par", marker_parfile(12, 60, 0.1, 1.0));
  std::string par = dir.read("snp.par");
  par.replace(par.find("snp(12,USR)"), 11, "snp(32768,USR)");
  dir.write("snp.par", par);
  const RunResult r = run_tarsil(dir.path(), {"--snpb", "--batch", "snp.par"});
  EXPECT_TRUE(stopped_with(r, "Order of fit of RR too large (max. 32767)"));
  EXPECT_TRUE(stopped_with(r, "\"RAN snp(32768,USR) IDE\" (line 10 of \"snp.par\")"));
  EXPECT_TRUE(stopped_with(r, "give an order of fit of at most 32767 (a marker effect: at most 32767 markers)"));
  const RunResult limits = run_tarsil(dir.path(), {"--limit"});
  ASSERT_TRUE(ended_normally(limits));
  EXPECT_NE(limits.out.find(" Maximum order of fit of RR effects (x traits)       =       32767\n"), std::string::npos)
      << limits.out;
}

}  // namespace
}  // namespace tarsil::testing
