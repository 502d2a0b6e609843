// The sampling runs of an analysis with a PEQ permanent environmental
// effect, whose components and parameters the estimation numbers in an
// order of their own (the residual, the PEQ effect, then the other random
// effects): every row of SumSampleAI.out (in the file and on the screen)
// carries the name, the number and the estimate that SumEstimates.out
// gives the component or parameter, the sampling variance of that number
// in the inverse of the average-information matrix as the test inverts it,
// and every column of the sample files holds the draws of its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "example_checks.h"
#include "gauss_jordan.h"
#include "reference/reference_cases.h"
#include "reference/reference_files.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using reference::Feature;

// A component or parameter as SumEstimates.out numbers and names it.
struct Estimated {
  std::string name;  // "COVS A 1 1", "CHOL B 1 2", blanks single
  double value = 0, se = 0;
};

std::string single_blanks(const std::string& s) {
  std::istringstream in(s);
  std::string out, w;
  while (in >> w) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The lines "n COVS X i j value se ..." (prefix COVS) or "n CHOL X i j
// value se" (CHOL) of SumEstimates.out, by their numbers.
std::map<int, Estimated> estimated(const std::string& text, const std::string& prefix) {
  std::map<int, Estimated> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    int n = 0;
    std::string word, label, i, j;
    double value = 0, se = 0;
    if (!(w >> n >> word >> label >> i >> j >> value >> se) || word != prefix) continue;
    found.emplace(n, Estimated{word + " " + label + " " + i + " " + j, value, se});
  }
  return found;
}

// The inverse of the matrix of an average-information file (lines "i j
// value" after the first).
std::vector<std::vector<double>> inverse_information(const std::string& text) {
  std::map<std::pair<int, int>, double> a;
  int n = 0;
  const auto lines = numbers_by_line(text);
  for (std::size_t k = 1; k < lines.size(); ++k) {
    if (lines[k].size() != 3) break;
    const int i = static_cast<int>(lines[k][0]), j = static_cast<int>(lines[k][1]);
    a[{i, j}] = a[{j, i}] = lines[k][2];
    n = std::max(n, j);
  }
  return gauss_jordan_inverse(n, [&](int i, int j) { return a[{i, j}]; });
}

// A row of a table of SumSampleAI.out: its line, name and number, and the
// values A to D from their fixed columns.
struct Row {
  std::string line, name;
  int number = 0;
  double a = 0, b = 0, c = 0, d = 0;
};
std::vector<Row> table_after(const std::string& text, const std::string& title) {
  std::vector<Row> rows;
  const std::size_t at = text.find(title);
  if (at == std::string::npos) return rows;
  std::istringstream in(text.substr(at));
  std::string line;
  std::getline(in, line);  // the title
  std::getline(in, line);  // the column letters
  while (std::getline(in, line) && line.size() >= 84 && line.substr(1, 7) != "Average") {
    Row r;
    r.line = line;
    r.name = single_blanks(line.substr(1, 14));
    r.number = std::stoi(line.substr(15, 5));
    r.a = std::stod(line.substr(20, 16));
    r.b = std::stod(line.substr(36, 16));
    r.c = std::stod(line.substr(52, 16));
    r.d = std::stod(line.substr(68, 16));
    rows.push_back(r);
  }
  return rows;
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

// A number printed with 7 significant digits (G16.7) against its value.
bool as_printed(double printed, double value) { return std::abs(printed - value) <= 1e-6 * std::abs(value) + 1e-300; }

// Adds a SAMPLEAI line naming matrix to the SPECIAL block of the
// parameter file (a block of its own where it has none).
std::string with_sampleai(std::string par, const std::string& matrix) {
  const std::string line = "SAMPLEAI " + matrix + "\n";
  const std::size_t at = par.find("SPECIAL\n");
  if (at == std::string::npos) return par + "SPECIAL\n" + line + "END\n";
  return par.insert(at + 8, line);
}

struct PeqCase {
  const char* name;
  // Writes the analysis into the folder; returns the parameter file.
  std::string (*write)(const TempDir&);
  // The random effects by their VAR lines, sampled alone in turn.
  std::vector<std::string> effects;
  // The information on the parameters is written again at the best
  // point first (-c --aireml1), where the estimation ended on another
  // pivot order of the PEQ factor than the best point takes.
  bool refresh = false;
};

// One trait: the worked example of repeated records with its permanent
// environment as PEQ. The animal (VAR line 1) is component 3, the
// permanent environment (VAR line 2) component 2.
std::string repeated_records(const TempDir& dir) {
  copy_example(dir, "repeated");
  std::string par = read_file(dir.path() / "repeated.par");
  const std::string ide = "RAN pe IDE";
  par.replace(par.find(ide), ide.size(), "RAN pe PEQ");
  dir.write("repeated.par", par);
  return "repeated.par";
}

// Two traits, both with repeated records.
std::string two_traits(const TempDir& dir) {
  reference::write_case(reference::generate({Feature::two_traits, Feature::pe_peq}, 11).description, dir.path());
  return "m.par";
}

// Two traits, the second recorded once per individual: the PEQ effect has
// the components of the first trait's row only (2 of 3).
std::string second_trait_once(const TempDir& dir) {
  two_traits(dir);
  std::istringstream in(dir.read("d.dat"));
  std::ostringstream out;
  std::map<std::string, int> seen;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::vector<std::string> v;
    for (std::string x; w >> x;) v.push_back(x);
    if (seen[v.at(0)]++ > 0) v.back() = "-99";
    for (std::size_t i = 0; i < v.size(); ++i) out << (i ? " " : "") << v[i];
    out << "\n";
  }
  dir.write("d.dat", out.str());
  return "m.par";
}

class PeqSampling : public ::testing::TestWithParam<PeqCase> {};

TEST_P(PeqSampling, EveryRowAndColumnCarriesItsComponent) {
  const PeqCase& c = GetParam();
  TempDir dir;
  const std::string par = c.write(dir);
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", par})));
  if (c.refresh) {
    ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "-c", "--aireml1", par})));
  }
  const std::string summary = dir.read("SumEstimates.out");
  const std::map<int, Estimated> comps = estimated(summary, "COVS"), pars = estimated(summary, "CHOL");
  const auto comp_inv = inverse_information(dir.read("AvInfoCovs"));
  const auto par_inv = inverse_information(dir.read("AvInfoParms"));
  const int nsigs = static_cast<int>(comp_inv.size()), nparm = static_cast<int>(par_inv.size());
  const std::string par_text = dir.read(par);

  std::vector<std::string> chosen{""};
  chosen.insert(chosen.end(), c.effects.begin(), c.effects.end());
  for (const char* scale : {"--sample2000", "--samplecov2000"}) {
    for (std::size_t e = 0; e < chosen.size(); ++e) {
      const std::string& matrix = chosen[e];
      SCOPED_TRACE(std::string(scale) + (matrix.empty() ? " all matrices" : " SAMPLEAI " + matrix));
      dir.write(par, matrix.empty() ? par_text : with_sampleai(par_text, matrix));
      const RunResult r = run_tarsil(dir.path(), {"--batch", "--fixseeds", scale, par});
      ASSERT_TRUE(ended_normally(r)) << r.out;
      const std::string sam = dir.read("SumSampleAI.out");
      const bool parameters = std::string(scale) == "--sample2000";
      // The components (parameters) of the matrix chosen are those whose
      // names carry its letter (A, B, ... the random effects in the order
      // of their VAR lines); all of them without one.
      const char letter = e == 0 ? ' ' : static_cast<char>('A' + e - 1);
      auto taken = [&](const std::map<int, Estimated>& m, int n) {
        std::vector<int> numbers;
        for (const auto& [k, v] : m)
          if (k <= n && (letter == ' ' || v.name[5] == letter)) numbers.push_back(k);
        return numbers;
      };

      struct Table {
        const char* title;
        const std::map<int, Estimated>* estimates;
        const std::vector<std::vector<double>>* inverse;
        int count;
        std::string file;
      };
      std::vector<Table> tables{{"\"Covariance\" scale", &comps, &comp_inv, nsigs,
                                 matrix.empty() ? "CovSamples_ALL.dat" : "CovSamples_" + matrix + ".dat"}};
      if (parameters) tables.insert(tables.begin(), Table{"\"Parameter\" scale", &pars, &par_inv, nparm, "ParSamples.dat"});
      for (const Table& t : tables) {
        SCOPED_TRACE(t.title);
        const std::vector<int> numbers = taken(*t.estimates, t.count);
        const std::vector<Row> rows = table_after(sam, t.title);
        ASSERT_EQ(rows.size(), numbers.size()) << sam;
        // ParSamples.dat holds the draws refused as well.
        const auto draws = numbers_by_line(dir.read(t.file));
        if (parameters && t.file == "ParSamples.dat")
          ASSERT_GE(draws.size(), 2000u);
        else
          ASSERT_EQ(draws.size(), 2000u);
        for (std::size_t k = 0; k < rows.size(); ++k) {
          const Row& row = rows[k];
          const Estimated& want = t.estimates->at(numbers[k]);
          const double var = (*t.inverse)[numbers[k] - 1][numbers[k] - 1];
          SCOPED_TRACE(row.line);
          EXPECT_EQ(row.number, static_cast<int>(k) + 1);
          EXPECT_EQ(row.name, want.name);
          // Estimates and errors are printed with 6 significant digits.
          EXPECT_NEAR(row.a, want.value, 1e-5 * std::abs(want.value) + 1e-6);
          EXPECT_NEAR(row.c, var, 1e-6 * var);
          EXPECT_NEAR(std::sqrt(row.c), want.se, 1e-5 * want.se + 1e-6);
          EXPECT_NE(r.out.find(row.line), std::string::npos) << "not on the screen";
          const auto [mean, variance] = mean_and_variance(draws, k);
          if (parameters && t.file != "ParSamples.dat") {
            // Covariances made from the accepted parameter draws: the
            // column holds the mean and variance of its row.
            EXPECT_TRUE(as_printed(row.b, mean)) << mean;
            EXPECT_TRUE(as_printed(row.d, variance)) << variance;
          } else {
            // Normal draws about the estimate with the variance of its
            // number (every draw of the parameters, accepted or not).
            EXPECT_NEAR(mean, want.value, 4.5 * std::sqrt(var / 2000.0));
            EXPECT_NEAR(variance, var, 0.15 * var);
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PeqSampling,
                         ::testing::Values(PeqCase{"one_trait", repeated_records, {"animal", "pe"}},
                                           PeqCase{"two_traits", two_traits, {"animal", "pe"}},
                                           PeqCase{"second_trait_once", second_trait_once, {"animal", "pe"}, true}),
                         [](const ::testing::TestParamInfo<PeqCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tarsil::testing
