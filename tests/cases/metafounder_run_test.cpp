// A run with metafounders (SPECIAL METAFOUNDERS) writes the relationship
// inverse with metafounders as a general-inverse pair, animal.gin and
// animal.codes, and ends. Here the relationship matrix is formed densely by
// its recursive rules: the block of the metafounders is Gamma, and every
// other animal i of sire s and dam d has A(i, j) = (A(s, j) + A(d, j)) / 2
// and A(i, i) = 1 + A(s, d) / 2. Line 1 of the file is its log determinant,
// the elements its inverse, the printed factor k = 1 + mean(diag Gamma)/2 -
// mean(Gamma); a later run that fits the pair (covariance option GIN) has
// the REML log L of the animal model with that matrix,
//   -2 log L = log|V| + log|X'V^-1 X| + y'Py,  V = va Z A Z' + ve I.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "dense_nrm.h"
#include "mutant_lines.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// Metafounders 1 and 2 (both 1 with one metafounder), base animals 11-15
// whose parents are metafounders, and three generations after them.
std::string pedigree(int metafounders) {
  const char* two = "1 0 0\n2 0 0\n11 1 1\n12 1 2\n13 2 2\n14 1 2\n15 2 2\n21 11 12\n22 11 13\n"
                    "23 14 15\n24 12 13\n31 21 23\n32 22 24\n33 21 24\n34 31 32\n";
  if (metafounders == 2) return two;
  std::string one;
  for (const auto& l : read_pedigree(two))
    if (l[0] != 2)
      one += std::to_string(l[0]) + " " + std::to_string(l[1] == 2 ? 1 : l[1]) + " " +
             std::to_string(l[2] == 2 ? 1 : l[2]) + "\n";
  return one;
}

// One record of every animal but the metafounders: animal, sex, y.
const char* records =
    "11 1 10.2\n12 2 11.9\n13 1 9.4\n14 2 12.6\n15 1 10.8\n21 2 13.1\n22 1 9.9\n23 2 12.2\n"
    "24 1 11.5\n31 2 12.9\n32 1 10.1\n33 2 13.4\n34 1 11.0\n";

std::string parameter_file(bool gin, const std::string& special) {
  // (An effect without a pedigree gives its number of levels.)
  return std::string("DATA data.txt\nanimal") + (gin ? " 20" : "") + "\nsex 2\ny\nEND\n" + (gin ? "" : "PEDS ped.txt\n") +
         "ANALYSIS UNI\nMODEL\nFIX sex\nRAN animal " + (gin ? "GIN" : "NRM") +
         "\nTRAIT y -99\nEND MODEL\nVAR animal 1\n1.5\nVAR residual 1\n2.0\n" + special;
}

// A with metafounders, by columns, the animals in the order of the
// pedigree lines (the metafounders first).
std::vector<double> relationships(const std::vector<std::array<int, 3>>& ped, const std::vector<std::vector<double>>& gamma) {
  const int n = static_cast<int>(ped.size()), nm = static_cast<int>(gamma.size());
  std::map<int, int> at;
  for (int i = 0; i < n; ++i) at[ped[static_cast<std::size_t>(i)][0]] = i;
  std::vector<double> a(static_cast<std::size_t>(n * n), 0.0);
  auto A = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(j * n + i)]; };
  for (int i = 0; i < nm; ++i)
    for (int j = 0; j < nm; ++j) A(i, j) = gamma[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  for (int i = nm; i < n; ++i) {
    const int s = at.at(ped[static_cast<std::size_t>(i)][1]), d = at.at(ped[static_cast<std::size_t>(i)][2]);
    for (int j = 0; j < i; ++j) A(i, j) = A(j, i) = 0.5 * (A(s, j) + A(d, j));
    A(i, i) = 1.0 + 0.5 * A(s, d);
  }
  return a;
}

TEST(Metafounders, InverseFileHoldsTheLogDeterminantOfItsMatrixAndAGinRunHasTheDenseLogL) {
  struct Case {
    const char* what;
    std::vector<std::vector<double>> gamma;
  };
  const Case cases[] = {{"one metafounder, gamma 0.4", {{0.4}}},
                        {"one metafounder, gamma 0.2", {{0.2}}},
                        {"two metafounders", {{0.4, 0.1}, {0.1, 0.3}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int nm = static_cast<int>(c.gamma.size());
    const std::string ped_text = pedigree(nm);
    const auto ped = read_pedigree(ped_text);
    const int n = static_cast<int>(ped.size());
    const std::vector<double> a = relationships(ped, c.gamma);
    std::vector<double> chol = a;
    const double logdet = chol_logdet(chol, n);
    std::vector<double> ainv = chol;
    int info = 0, order = n;
    dpotri_("L", &order, ainv.data(), &order, &info, 1);
    ASSERT_EQ(info, 0);
    double trace = 0.0, total = 0.0;
    for (int i = 0; i < nm; ++i)
      for (int j = 0; j < nm; ++j) {
        total += c.gamma[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
        if (i == j) trace += c.gamma[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)];
      }
    const double k = 1.0 + trace / (2.0 * nm) - total / (nm * nm);

    TempDir dir;
    dir.write("data.txt", records);
    dir.write("ped.txt", ped_text);
    std::ostringstream g;
    g.precision(17);
    g << c.gamma[0][0];
    if (nm == 2) dir.write("MFGamma.dat", "0.4 0.1\n0.3\n");
    dir.write("mf.par", parameter_file(false, "SPECIAL\nMETAFOUNDERS " + (nm == 1 ? g.str() : std::string("2")) + "\nEND\n"));
    const RunResult r = run_tarsil(dir.path(), {"--batch", "mf.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    // The run writes the pair and ends: no equations, no estimates.
    EXPECT_FALSE(dir.exists("SumEstimates.out"));
    const std::string key = "Correction factor, varu_related = varu_unrelated/k";
    const std::size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NEAR(std::stod(r.out.substr(at + key.size())), k, 1e-12);

    // Line 1: log|A|, METAF, the number of metafounders (and gamma).
    const auto lines = words_by_line(dir.read("animal.gin"));
    ASSERT_GE(lines.size(), 2u);
    ASSERT_GE(lines[0].size(), 3u);
    EXPECT_NEAR(std::stod(lines[0][0]), logdet, 1e-10);
    EXPECT_EQ(lines[0][1], "METAF");
    EXPECT_EQ(lines[0][2], std::to_string(nm));
    if (nm == 1) {
      ASSERT_EQ(lines[0].size(), 4u);
      EXPECT_EQ(std::stod(lines[0][3]), c.gamma[0][0]);
    }
    // The elements: the lower triangle of the inverse, numbered as the
    // codes file numbers the animals.
    std::map<int, int> row_of;  // identity -> position in the pedigree
    for (int i = 0; i < n; ++i) row_of[ped[static_cast<std::size_t>(i)][0]] = i;
    std::vector<int> position(static_cast<std::size_t>(n) + 1, -1);
    for (const auto& w : words_by_line(dir.read("animal.codes"))) {
      ASSERT_EQ(w.size(), 2u);
      position.at(static_cast<std::size_t>(std::stoi(w[0]))) = row_of.at(std::stoi(w[1]));
    }
    std::vector<double> given(static_cast<std::size_t>(n * n), 0.0);
    for (std::size_t l = 1; l < lines.size(); ++l) {
      ASSERT_EQ(lines[l].size(), 3u);
      const int col = position.at(static_cast<std::size_t>(std::stoi(lines[l][0])));
      const int row = position.at(static_cast<std::size_t>(std::stoi(lines[l][1])));
      given[static_cast<std::size_t>(std::min(row, col) * n + std::max(row, col))] = std::stod(lines[l][2]);
    }
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i)
        EXPECT_NEAR(given[static_cast<std::size_t>(j * n + i)], ainv[static_cast<std::size_t>(j * n + i)], 1e-10)
            << i << " " << j;

    // The pair fitted as a general inverse: the dense REML log L.
    std::vector<double> xy, v;
    std::vector<int> animal;
    std::vector<std::array<double, 2>> recs;  // sex, y
    for (const auto& w : words_by_line(records)) {
      animal.push_back(row_of.at(std::stoi(w[0])));
      recs.push_back({std::stod(w[1]), std::stod(w[2])});
    }
    const int nr = static_cast<int>(recs.size());
    xy.assign(static_cast<std::size_t>(3 * nr), 0.0);
    v.assign(static_cast<std::size_t>(nr * nr), 0.0);
    for (int i = 0; i < nr; ++i) {
      xy[static_cast<std::size_t>((recs[static_cast<std::size_t>(i)][0] == 1.0 ? 0 : 1) * nr + i)] = 1.0;
      xy[static_cast<std::size_t>(2 * nr + i)] = recs[static_cast<std::size_t>(i)][1];
      for (int j = 0; j < nr; ++j)
        v[static_cast<std::size_t>(j * nr + i)] =
            1.5 * a[static_cast<std::size_t>(animal[static_cast<std::size_t>(j)] * n + animal[static_cast<std::size_t>(i)])] +
            (i == j ? 2.0 : 0.0);
    }
    const double want = -0.5 * reml_minus2logl(v, xy, nr, 2);
    dir.write("gin.par", parameter_file(true, ""));
    const RunResult fit = run_tarsil(dir.path(), {"--like1", "--batch", "gin.par"});
    ASSERT_TRUE(ended_normally(fit)) << fit.out << fit.err;
    EXPECT_NEAR(printed_logl(fit), want, 2e-5);
  }
}


// The gamma matrix of two metafounders in MFGamma.dat, walked through the
// slips a user makes when editing it: each line deleted, given twice, cut
// short by its last value and given a word at its end, each number
// replaced by 0, -1, 1e308, nan, a word, 2 and 1.99. A file that is not the three
// elements of a positive definite gamma with diagonal elements above 0 and
// below 2 (where the Mendelian sampling variance of a founder, 1 -
// gamma(i,i)/2, stays positive) is refused with the file and a line; any
// other gives the log determinant of the relationship matrix of its gamma.
TEST(Metafounders, EveryMutantOfTheGammaFileIsRefusedWithItsLineOrGivesTheMatrixOfItsValues) {
  namespace fs = std::filesystem;
  const std::string ped_text = pedigree(2);
  const auto ped = read_pedigree(ped_text);
  const int n = static_cast<int>(ped.size());
  const std::string par = parameter_file(false, "SPECIAL\nMETAFOUNDERS 2\nEND\n");
  const std::vector<std::string> lines = lines_of("0.4 0.1\n0.3\n");
  struct Mutant {
    std::string kind, content;
  };
  std::vector<Mutant> mutants;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string at = " of line " + std::to_string(i + 1);
    mutants.push_back({"delete" + at, joined(line_deleted(lines, i))});
    mutants.push_back({"duplicate" + at, joined(line_repeated(lines, i))});
    std::vector<std::string> m = lines;
    const std::size_t cut = m[i].find_last_of(' ');
    m[i] = cut == std::string::npos ? "" : m[i].substr(0, cut);
    mutants.push_back({"cut" + at, joined(m)});
    m = lines;
    m[i] += " XYZ";
    mutants.push_back({"word" + at, joined(m)});
    // A diagonal of exactly 2 is the first value refused above, 1.99 the
    // last taken below.
    for (const auto& [kind, l] : numbers_replaced(lines[i], {"2.0", "1.99"})) {
      m = lines;
      m[i] = l;
      mutants.push_back({kind + at, joined(m)});
    }
  }
  TempDir scratch;
  std::vector<RunResult> done(mutants.size());
  std::vector<std::string> gins(mutants.size());
  four_at_a_time(mutants.size(), [&](std::size_t i) {
    const fs::path dir = scratch.path() / ("mutant" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "data.txt") << records;
    std::ofstream(dir / "ped.txt") << ped_text;
    std::ofstream(dir / "mf.par") << par;
    std::ofstream(dir / "MFGamma.dat") << mutants[i].content;
    done[i] = run_tarsil(dir, {"--batch", "mf.par"});
    gins[i] = read_file(dir / "animal.gin");
  });
  const std::regex line_named(R"(\bline \d+)");
  int refused = 0;
  for (std::size_t i = 0; i < mutants.size(); ++i) {
    const RunResult& r = done[i];
    const std::string& what = mutants[i].kind;
    const std::string both = r.out + r.err;
    ASSERT_TRUE(no_sanitizer_report(r)) << what;
    ASSERT_TRUE(r.status == 0 || r.status == 1) << what << ": exit status " << r.status << "\n" << both;
    // The file as read here: three numbers, a valid gamma.
    std::vector<double> g;
    bool valid = true;
    for (const auto& l : words_by_line(mutants[i].content))
      for (const std::string& w : l) {
        char* end = nullptr;
        const double v = std::strtod(w.c_str(), &end);
        valid = valid && *end == 0 && std::isfinite(v) && w != "nan";
        g.push_back(v);
      }
    valid = valid && g.size() == 3 && g[0] > 0 && g[0] < 2 && g[2] > 0 && g[2] < 2 && g[0] * g[2] - g[1] * g[1] > 0;
    if (!valid) {
      ++refused;
      EXPECT_EQ(r.status, 1) << what << ": not refused\n" << both;
      EXPECT_TRUE(both.find("\"MFGamma.dat\"") != std::string::npos && std::regex_search(both, line_named))
          << what << ": the refusal names not the file and a line\n" << both;
      continue;
    }
    ASSERT_EQ(r.status, 0) << what << "\n" << both;
    std::vector<double> a = relationships(ped, {{g[0], g[1]}, {g[1], g[2]}});
    const double logdet = chol_logdet(a, n);
    const auto gin = words_by_line(gins[i]);
    ASSERT_FALSE(gin.empty() || gin[0].empty()) << what;
    EXPECT_NEAR(std::stod(gin[0][0]), logdet, 1e-10) << what;
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, static_cast<int>(mutants.size()));
}

}  // namespace
}  // namespace tarsil::testing
