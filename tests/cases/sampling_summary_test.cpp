// The summary of a sampling run (SumSampleAI.out) after the gryphon
// analysis: for every parameter and every covariance component its row
// holds the estimate of BestPoint (A), the mean of the draws (B), the
// sampling variance from the inverse of the average-information matrix
// (C), the variance of the draws (D) and 100 |D - C| / C (E); A and C
// against the files of the analysis inverted here, B and D against the
// means and variances (divisor N - 1) of the draws in ParSamples.dat and
// CovSamples_ALL.dat computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The inverse of the 2 x 2 matrix of an average-information file (lines
// "i j value" after the first).
std::vector<std::vector<double>> inverse_of_info(const std::string& text) {
  double a[2][2] = {{0, 0}, {0, 0}};
  const auto lines = numbers_by_line(text);
  for (std::size_t k = 1; k < lines.size() && lines[k].size() == 3; ++k) {
    const int i = static_cast<int>(lines[k][0]) - 1, j = static_cast<int>(lines[k][1]) - 1;
    a[i][j] = a[j][i] = lines[k][2];
  }
  const double det = a[0][0] * a[1][1] - a[0][1] * a[0][1];
  return {{a[1][1] / det, -a[0][1] / det}, {-a[0][1] / det, a[0][0] / det}};
}

// Mean and variance (divisor N - 1) of column c of the draws.
std::pair<double, double> mean_and_variance(const std::vector<std::vector<double>>& d, std::size_t c) {
  double m = 0.0;
  for (const auto& v : d) m += v.at(c);
  m /= static_cast<double>(d.size());
  double s = 0.0;
  for (const auto& v : d) s += (v.at(c) - m) * (v.at(c) - m);
  return {m, s / static_cast<double>(d.size() - 1)};
}

// The rows of the table that follows the line holding `title`: the row
// number and the values A..E, from their fixed columns.
struct Row {
  int number = 0;
  double a = 0, b = 0, c = 0, d = 0, e = 0;
};
std::vector<Row> table_after(const std::string& text, const std::string& title) {
  std::vector<Row> rows;
  const std::size_t at = text.find(title);
  if (at == std::string::npos) return rows;
  std::istringstream in(text.substr(at));
  std::string line;
  std::getline(in, line);  // the title
  std::getline(in, line);  // the column letters
  while (std::getline(in, line) && line.size() >= 93 && line.substr(1, 7) != "Average") {
    Row r;
    r.number = std::stoi(line.substr(15, 5));
    r.a = std::stod(line.substr(20, 16));
    r.b = std::stod(line.substr(36, 16));
    r.c = std::stod(line.substr(52, 16));
    r.d = std::stod(line.substr(68, 16));
    r.e = std::stod(line.substr(84, 9));
    rows.push_back(r);
  }
  return rows;
}

void expect_relative(double got, double want, const char* what) {
  EXPECT_NEAR(got, want, 1e-6 * std::fabs(want)) << what;
}

TEST(SamplingSummary, RowsHoldTheEstimatesTheInverseInformationAndTheMomentsOfTheDraws) {
  TempDir dir;
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "gryphon.par"})));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--fixseeds", "--sample3000", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const std::string summary = dir.read("SumSampleAI.out");

  // Residual and additive variances of BestPoint (its last two lines).
  const auto best = numbers_by_line(dir.read("BestPoint"));
  const double variance[2] = {best.at(1).at(0), best.at(2).at(0)};
  struct Scale {
    const char* title;
    const char* info_file;
    const char* draws_file;
    bool roots;  // the parameters of one by one matrices: square roots
  };
  for (const Scale& s : {Scale{"\"Parameter\" scale: Means & variances over replicates", "AvInfoParms", "ParSamples.dat", true},
                         Scale{"\"Covariance\" scale: Means & variances over replicates", "AvInfoCovs",
                               "CovSamples_ALL.dat", false}}) {
    SCOPED_TRACE(s.title);
    const auto h = inverse_of_info(dir.read(s.info_file));
    const auto draws = numbers_by_line(dir.read(s.draws_file));
    ASSERT_EQ(draws.size(), 3000u);
    const std::vector<Row> rows = table_after(summary, s.title);
    ASSERT_EQ(rows.size(), 2u) << summary;
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const auto [mean, var] = mean_and_variance(draws, i);
      const double c = h[i][i];
      EXPECT_EQ(rows[i].number, static_cast<int>(i + 1));
      expect_relative(rows[i].a, s.roots ? std::sqrt(variance[i]) : variance[i], "A");
      expect_relative(rows[i].b, mean, "B");
      expect_relative(rows[i].c, c, "C");
      expect_relative(rows[i].d, var, "D");
      EXPECT_NEAR(rows[i].e, 100.0 * std::fabs(var - c) / c, 0.051) << "E";
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
