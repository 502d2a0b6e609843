// The solutions of a penalised estimation of a single tuning factor: its
// results are those of an estimation (BestPoint, SumEstimates.out), and
// with them the solutions at its point, FixSolutions.out, RnSoln_animal.dat
// and Residuals.dat, which no penalty enters. They are the dense
// reference's solutions at the point of BestPoint, and those --blup -c
// writes there, for penalties of each form that estimates one factor, in
// two units of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;

// The numbers of the lines of a solution file, the words that are no
// number left out (names, codes with letters).
std::vector<std::vector<double>> numbers_of(const std::string& text) {
  std::vector<std::vector<double>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::vector<double> v;
    for (std::string word; w >> word;) {
      char* end = nullptr;
      const double x = std::strtod(word.c_str(), &end);
      if (end != nullptr && *end == '\0' && end != word.c_str()) v.push_back(x);
    }
    lines.push_back(v);
  }
  return lines;
}

TEST(PenalisedSolutions, ASingleFactorWritesTheSolutionsAtItsPoint) {
  OneThread one;
  const std::vector<std::vector<std::string>> penalties = {
      {"PENALTY CANEIG ORG 5.0"},
      {"PENALTY COVARIANCE animal PHENV 5.0"},
      {"PENALTY KANEIG 8"},
  };
  for (const auto& penalty : penalties)
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE(penalty[0] + " unit " + std::to_string(unit));
      const GeneratedCase g = generate({Feature::two_traits}, 3, unit);
      const Description& d = g.description;
      TempDir dir;
      write_case(d, dir.path(), penalty);
      const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
      ASSERT_TRUE(ended_normally(r)) << r.out;
      for (const char* file : {"SumEstimates.out", "FixSolutions.out", "RnSoln_animal.dat", "Residuals.dat"})
        ASSERT_TRUE(dir.exists(file)) << file << " not written\n" << r.out;
      // Against the dense reference at the point of BestPoint.
      {
        Reference ref(d);
        Differences diffs;
        take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
        double logl = 0.0;
        ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &logl)) << diffs.text();
        compare_solutions(ref, dir.path(), diffs);
        EXPECT_TRUE(diffs.empty()) << diffs.text();
      }
      // Against --blup -c at the same point, in a copy of the folder: the
      // same solutions (--blup adds their standard errors).
      const std::filesystem::path copy = dir.path() / "blup";
      std::filesystem::create_directory(copy);
      for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.is_regular_file()) std::filesystem::copy_file(entry.path(), copy / entry.path().filename());
      ASSERT_TRUE(ended_normally(run_tarsil(copy, {"--batch", "--blup", "-c", "m"})));
      const std::vector<std::vector<double>> own = numbers_of(dir.read("FixSolutions.out")),
                                             blup = numbers_of(read_file(copy / "FixSolutions.out"));
      ASSERT_EQ(own.size(), blup.size());
      std::size_t compared = 0;
      double largest = 0.0;
      for (const auto& line : blup)
        for (double x : line) largest = std::max(largest, std::abs(x));
      for (std::size_t i = 0; i < own.size(); ++i) {
        // (The estimation writes no standard errors: the values it writes
        // are the first of --blup's, whose standard errors stand in their
        // own column where the layout gives them.)
        if (own[i].size() == blup[i].size()) {
          for (std::size_t k = 0; k < own[i].size(); ++k, ++compared)
            EXPECT_NEAR(own[i][k], blup[i][k], 1e-5 * std::max(std::abs(blup[i][k]), 1e-3 * largest)) << "line " << i + 1;
        }
      }
      EXPECT_GT(compared, 0u);
    }
}

}  // namespace
}  // namespace tarsil::testing
