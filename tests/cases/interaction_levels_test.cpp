// A fixed effect that is the interaction of two columns: wool (2 levels
// declared) by tension (3 levels declared), with the codes of tension above
// the number of levels declared for wool. Every pair of codes is a level of
// its own: the REML estimate of the residual variance is the least-squares
// one of the six cells, RSS / (N - 6), and log L is that of the six cell
// indicators, formed densely here; FixSolutions.out shows the two codes of
// every cell, its records, and solutions that differ as the cell means do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_loglike.h"
#include "lcg.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

struct Record {
  int wool = 0, tension = 0;
  double y = 0.0;
};

// Unbalanced cells, so that no two cells have the same number of records.
std::vector<Record> records() {
  const int count[2][3] = {{9, 7, 8}, {6, 10, 5}};
  const double mean[2][3] = {{44.0, 24.0, 24.0}, {28.0, 29.0, 18.0}};
  Lcg r{73};
  std::vector<Record> d;
  for (int k = 0; k < 10; ++k)
    for (int w = 1; w <= 2; ++w)
      for (int t = 1; t <= 3; ++t)
        if (k < count[w - 1][t - 1]) d.push_back({w, t, mean[w - 1][t - 1] + 10.0 * r.normal()});
  return d;
}

// The records and the model of one fixed interaction, wool declared with
// fewer levels than tension has codes.
void write_case(const TempDir& dir, const std::vector<Record>& d) {
  std::ostringstream dat;
  dat.precision(17);
  for (const Record& r : d) dat << r.wool << ' ' << r.tension << ' ' << r.y << '\n';
  dir.write("w.dat", dat.str());
  dir.write("w.par",
            "DATA w.dat\nwool 2\ntension 3\nbreaks\nEND\nANALYSIS UNI\nMODEL\nFIX wool*tension\nTRAIT breaks\n"
            "END MODEL\nVAR residual 1\n100\n");
}

TEST(InteractionLevels, EveryPairOfCodesIsALevelOfItsOwn) {
  const std::vector<Record> d = records();
  const int n = static_cast<int>(d.size()), p = 6;
  TempDir dir;
  write_case(dir, d);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml40,1e-10", "w.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;

  // The cells by least squares.
  std::map<std::pair<int, int>, std::pair<int, double>> cell;  // records, sum
  for (const Record& x : d) {
    auto& c = cell[{x.wool, x.tension}];
    ++c.first;
    c.second += x.y;
  }
  ASSERT_EQ(cell.size(), 6u);
  double rss = 0.0;
  for (const Record& x : d) {
    const auto& c = cell[{x.wool, x.tension}];
    rss += std::pow(x.y - c.second / c.first, 2);
  }
  const double sigma2 = rss / (n - p);

  const auto best = numbers_by_line(dir.read("BestPoint"));
  ASSERT_EQ(best.size(), 2u);
  EXPECT_NEAR(best[1][0], sigma2, 1e-6 * sigma2);
  EXPECT_EQ(best[0].at(2), 6);  // equations: one per cell

  // log L at the estimate, from the cell indicators and V = sigma2 I.
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * (p + 1), 0.0);
  for (int i = 0; i < n; ++i) {
    v[static_cast<std::size_t>(i) * n + i] = sigma2;
    const int c = 3 * (d[i].wool - 1) + d[i].tension - 1;
    xy[static_cast<std::size_t>(c) * n + i] = 1.0;
    xy[static_cast<std::size_t>(p) * n + i] = d[i].y;
  }
  const double logl = -0.5 * reml_minus2logl(std::move(v), xy, n, p);
  EXPECT_NEAR(best[0][0], logl, 1e-7 * std::fabs(logl));

  // One line per cell in the order of the codes: the two codes, the level,
  // the solution, the sum-to-zero solution, the records and the raw mean.
  std::vector<std::vector<std::string>> rows;
  for (const auto& w : words_by_line(dir.read("FixSolutions.out")))
    if (w.size() == 8 && w[1] == "wool*tension") rows.push_back(w);
  ASSERT_EQ(rows.size(), 6u) << dir.read("FixSolutions.out");
  const double first_mean = cell[{1, 1}].second / cell[{1, 1}].first, first = std::stod(rows[0][4]);
  int level = 0;
  for (const auto& [key, c] : cell) {
    const auto& w = rows[static_cast<std::size_t>(level)];
    ++level;
    EXPECT_EQ(w[2], std::to_string(key.first) + "*" + std::to_string(key.second));
    EXPECT_EQ(std::stoi(w[3]), level);
    EXPECT_EQ(std::stoi(w[6]), c.first) << w[2];
    const double mean = c.second / c.first;
    EXPECT_NEAR(std::stod(w[7]), mean, 1e-4 * std::fabs(mean)) << w[2];
    EXPECT_NEAR(std::stod(w[4]) - first, mean - first_mean, 1e-5 * (1.0 + std::fabs(mean))) << w[2];
  }
}

// The equations written out (--mmeout) show the level of an interaction by
// the code of each column: one line per cell, in the order of the codes,
// with the diagonal (records / residual variance), the right-hand side and
// the solution of the cell-means model at the parameter file's variance,
// the records taken about their mean (the sum of deviations / residual
// variance, the cell mean less the mean).
TEST(InteractionLevels, WrittenEquationsShowTheCodesOfBothColumns) {
  const std::vector<Record> d = records();
  TempDir dir;
  write_case(dir, d);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--mmeout", "w.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  double ybar = 0.0;
  for (const Record& x : d) ybar += x.y / static_cast<double>(d.size());
  std::map<std::pair<int, int>, std::pair<int, double>> cell;  // records, sum of deviations
  for (const Record& x : d) {
    auto& c = cell[{x.wool, x.tension}];
    ++c.first;
    c.second += x.y - ybar;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& w : words_by_line(dir.read("MMEEqNos+Solns.dat")))
    if (w.size() == 8 && w[2] == "wool*tension") rows.push_back(w);
  ASSERT_EQ(rows.size(), cell.size()) << dir.read("MMEEqNos+Solns.dat");
  int level = 0;
  for (const auto& [key, c] : cell) {
    const auto& w = rows[static_cast<std::size_t>(level)];
    ++level;
    SCOPED_TRACE(w[3]);
    EXPECT_EQ(w[3], std::to_string(key.first) + "*" + std::to_string(key.second));
    EXPECT_EQ(std::stoi(w[4]), level);
    EXPECT_NEAR(std::stod(w[5]), c.first / 100.0, 1e-6 * c.first / 100.0);
    EXPECT_NEAR(std::stod(w[6]), c.second / 100.0, 1e-6 * std::fabs(c.second) / 100.0);
    const double deviation = c.second / c.first;
    EXPECT_NEAR(std::stod(w[7]), deviation, 1e-4 * (1.0 + std::fabs(deviation)));
  }
}

// Codes whose combined code would pass the 4-byte range are refused, naming
// the interaction and the data file.
TEST(InteractionLevels, CodesTooLargeToCombineAreRefused) {
  TempDir dir;
  dir.write("w.dat", "2000000 2000 1.5\n1 1 2.5\n2000000 1 3.0\n1 2000 2.0\n");
  dir.write("w.par",
            "DATA w.dat\nwool 2\ntension 3\nbreaks\nEND\nANALYSIS UNI\nMODEL\nFIX wool*tension\nTRAIT breaks\n"
            "END MODEL\nVAR residual 1\n1\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "w.par"});
  EXPECT_TRUE(stopped_with(r, " The codes of the interaction \"wool*tension\" are too large to combine:"));
  EXPECT_TRUE(stopped_with(r, "... in \"w.dat\", renumber the codes of either column from 1 up"));
}

// Codes at the limits of four bytes: a pair whose combined code (the first
// code times one more than the second column's largest code, plus the
// second) fits is a level of its own; one that passes 2147483647 is
// refused at the first record that makes the codes pass, naming the
// interaction, the data file and the line.
TEST(InteractionLevels, CodesAtTheLimitsOfFourBytes) {
  const struct Case {
    const char* name;
    std::string records;  // wool, tension, breaks; two records a cell
    const char* line;     // of the refusal, or nullptr for a run
  } cases[] = {
      {"second column 2147483647", "1 1 1.5\n1 2 2.5\n2 1 3.0\n2 2 2.0\n1 1 2.2\n1 2147483647 2.0\n2 2 3.1\n2 1 1.1\n",
       "data file \"w.dat\", line 6 is the first record whose codes make them pass"},
      {"second column 2147483647 after a first code 0", "0 1 1.5\n0 1 2.5\n0 2147483647 2.0\n0 2147483647 3.0\n",
       "data file \"w.dat\", line 3 is the first record whose codes make them pass"},
      {"first column 2147483646 times 3", "1 2 2.5\n1 2 3.5\n2147483646 1 2.0\n2147483646 1 3.0\n",
       "data file \"w.dat\", line 3 is the first record whose codes make them pass"},
      {"first column 2147483647 times 2", "2147483647 0 1.5\n2147483647 0 2.5\n1 1 2.0\n1 1 3.0\n",
       "data file \"w.dat\", line 3 is the first record whose codes make them pass"},
      {"second column 2147483646", "0 1 1.5\n0 1 2.5\n0 2147483646 2.0\n0 2147483646 3.5\n", nullptr},
      {"first column 2147483647", "2147483647 0 1.5\n2147483647 0 2.5\n1 0 2.0\n1 0 3.5\n", nullptr},
      {"first column 2147483646", "2147483646 0 1.5\n2147483646 0 2.5\n1 0 2.0\n1 0 3.5\n", nullptr},
      {"combined code 2147483647", "1073741823 1 1.5\n1073741823 1 2.5\n0 0 2.0\n0 0 3.5\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("w.dat", c.records);
    dir.write("w.par",
              "DATA w.dat\nwool 2\ntension 3\nbreaks\nEND\nANALYSIS UNI\nMODEL\nFIX wool*tension\nTRAIT breaks\n"
              "END MODEL\nVAR residual 1\n1\n");
    const RunResult r = run_tarsil(dir.path(), {"--batch", "w.par"});
    if (c.line != nullptr) {
      EXPECT_TRUE(stopped_with(r, " The codes of the interaction \"wool*tension\" are too large to combine:"));
      EXPECT_TRUE(stopped_with(r, c.line));
      EXPECT_FALSE(dir.exists("BestPoint"));
      continue;
    }
    ASSERT_TRUE(ended_normally(r)) << r.out;
    // Two cells of two records: each cell's label shows its two codes, and
    // the solutions differ as the cell means do.
    std::map<std::string, std::pair<int, double>> cell;  // "a*b": records, sum
    for (const auto& w : words_by_line(c.records)) {
      auto& x = cell[w[0] + "*" + w[1]];
      ++x.first;
      x.second += std::stod(w[2]);
    }
    std::map<std::string, double> solution;
    for (const auto& w : words_by_line(dir.read("FixSolutions.out")))
      if (w.size() >= 8 && w[1] == "wool*tension") solution[w[2]] = std::stod(w[4]);
    ASSERT_EQ(solution.size(), 2u) << dir.read("FixSolutions.out");
    const auto first = cell.begin(), second = std::next(first);
    ASSERT_TRUE(solution.count(first->first) && solution.count(second->first)) << dir.read("FixSolutions.out");
    const double mean_difference =
        second->second.second / second->second.first - first->second.second / first->second.first;
    EXPECT_NEAR(solution[second->first] - solution[first->first], mean_difference, 1e-5);
  }
}

}  // namespace
}  // namespace tarsil::testing
