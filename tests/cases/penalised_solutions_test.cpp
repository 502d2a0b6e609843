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

// The solution files of an estimation in dir against the dense
// reference of d at the point of BestPoint, and against those --blup -c
// writes there in a copy of the folder.
void expect_solutions_at_bestpoint(const Description& d, const TempDir& dir) {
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
  const RunResult b = run_tarsil(copy, {"--batch", "--blup", "-c", "m"});
  ASSERT_TRUE(ended_normally(b)) << b.out;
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
      expect_solutions_at_bestpoint(d, dir);
    }
}

// A series of tuning factors writes the solutions at the estimates of the
// factor estimated last, the point BestPoint keeps (its first line gives
// the factor), as --blup -c gives them there: FixSolutions.out,
// RnSoln_animal.dat and Residuals.dat, against the dense reference at that
// point, and the closing lines say so; for a list that begins with 0 and
// one that does not, and for a list that PENALTY LIMIT stops before its
// end (at the first factor whose unpenalised log L lies more than the
// limit below that of factor 0), in two units. (Before, a series wrote no
// solution files.)
TEST(PenalisedSolutions, ASeriesWritesTheSolutionsAtTheFactorBestPointKeeps) {
  OneThread one;
  const struct {
    std::vector<std::string> penalty;
    const char* last;  // the factor estimated last, as BestPoint writes it
  } series[] = {
      {{"PENALTY CANEIG ORG 3", "0 2.0 20"}, "20.000"},
      {{"PENALTY CANEIG ORG 2", "1.0 10"}, "10.000"},
      {{"PENALTY CANEIG ORG 4", "0 0.5 1000 10000", "PENALTY LIMIT 0.0001"}, "1000.000"},
  };
  for (const auto& c : series)
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE(c.penalty[1] + " unit " + std::to_string(unit));
      const GeneratedCase g = generate({Feature::two_traits}, 3, unit);
      const Description& d = g.description;
      TempDir dir;
      write_case(d, dir.path(), c.penalty);
      const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
      ASSERT_TRUE(ended_normally(r)) << r.out;
      std::istringstream first(dir.read("BestPoint"));
      std::string logl, count, factor;
      first >> logl >> count >> factor;
      EXPECT_EQ(factor, c.last) << dir.read("BestPoint");
      if (c.penalty.size() > 2) {
        EXPECT_NE(r.out.find("Reached specified limit for change in log L"), std::string::npos) << r.out;
      }
      for (const char* file : {"FixSolutions.out", "RnSoln_animal.dat", "Residuals.dat"})
        ASSERT_TRUE(dir.exists(file)) << file << " not written\n" << r.out;
      EXPECT_NE(r.out.find(std::string(" Solutions at the estimates of tuning factor ") + c.last +
                           ", the point of \"BestPoint\" (as --blup -c gives them):"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("   random effects, breeding values  : \"RnSoln_animal.dat\""), std::string::npos) << r.out;
      expect_solutions_at_bestpoint(d, dir);
    }
}

}  // namespace
}  // namespace tarsil::testing
