// The iterative-summation run over estimates files written in the layout
// of the subset analyses: weights follow the files, files of more than 30
// traits are read, and files that do not fit the model are refused before
// anything is pooled.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "example_checks.h"
#include "run_tarsil.h"
#include "summation_reference.h"

namespace tarsil::testing {
namespace {

using Matrix = std::vector<std::vector<double>>;

// A parameter file of nq traits (data columns only named; the run reads no
// data), residual and animal matrices of full order unless animal_traits
// lists the traits of the animal effect.
std::string model_par(int nq, const std::vector<int>& animal_traits = {}) {
  std::string p = "ANALYSIS MUV " + std::to_string(nq) + "\nDATA d.dat\n";
  for (int t = 1; t <= nq; ++t) p += "TR" + std::to_string(t) + " trait\nanimal 500\nherd 5\ny" + std::to_string(t) + "\n";
  p += "END\nMODEL";
  for (int t = 1; t <= nq; ++t) p += (t % 10 == 1 ? "\nFIX herd " : " ") + std::to_string(t);
  // The random effect's trait numbers, 10 to a line.
  std::vector<int> traits = animal_traits;
  if (traits.empty())
    for (int t = 1; t <= nq; ++t) traits.push_back(t);
  for (std::size_t i = 0; i < traits.size(); ++i) {
    if (i % 10 == 0) p += "\nRAN animal IDE";
    p += " " + std::to_string(traits[i]);
  }
  p += "\n";
  for (int t = 1; t <= nq; ++t) p += "TRAIT y" + std::to_string(t) + " " + std::to_string(t) + "\n";
  p += "END MODEL\n";
  const int na = animal_traits.empty() ? nq : static_cast<int>(animal_traits.size());
  for (const auto& [name, order] : {std::pair<std::string, int>{"residual", nq}, {"animal", na}}) {
    p += "VAR " + name + " " + std::to_string(order) + "\n";
    for (int i = 1; i <= order; ++i) {
      for (int j = i; j <= order; ++j) p += i == j ? " 1" : " 0";
      p += "\n";
    }
  }
  return p;
}

// An estimates file as a subset analysis writes it: traits (names 30 a
// line), their codes (30 a line), one block per named matrix, the counts.
std::string estimates_file(const std::vector<int>& codes, const std::vector<std::pair<std::string, Matrix>>& blocks) {
  const int nk = static_cast<int>(codes.size());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%4d", nk);
  std::string f = buf;
  for (int i = 0; i < nk; ++i) {
    if (i > 0 && i % 30 == 0) f += "\n";
    f += "  y" + std::to_string(codes[static_cast<std::size_t>(i)]);
  }
  f += "\n";
  for (int i = 0; i < nk; ++i) {
    std::snprintf(buf, sizeof buf, "%4d", codes[static_cast<std::size_t>(i)]);
    f += buf;
    if ((i + 1) % 30 == 0 || i + 1 == nk) f += "\n";
  }
  int k = 0;
  for (const auto& [name, m] : blocks) {
    std::snprintf(buf, sizeof buf, "%4d%4d    %-20s\n", k++, nk, name.c_str());
    f += buf;
    for (const auto& row : m) {
      for (double x : row) {
        std::snprintf(buf, sizeof buf, " %.17g", x);
        f += buf;
      }
      f += "\n";
    }
  }
  f += "  \n";
  for (int i = 0; i < nk; ++i) f += " 100";
  f += "\n";
  for (int i = 0; i < nk * (nk + 1) / 2; ++i) f += " 50";
  // The numbers of levels of the random effects (every block but the
  // first).
  f += "\n";
  for (std::size_t b = 1; b < blocks.size(); ++b) f += " 300";
  f += "\n";
  return f;
}

Matrix test_matrix(int n, double scale, double off) {
  Matrix m(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m[i][j] = i == j ? scale * (1.0 + i) : off * scale / ((1.0 + std::abs(i - j)) * (1.0 + std::abs(i - j)));
  return m;
}

// The values of each VAR block of PDMatrix.dat, in file order.
std::vector<std::vector<double>> pd_blocks(const std::string& text) {
  std::vector<std::vector<double>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VAR", 0) == 0) {
      out.emplace_back();
    } else if (!out.empty() && line.rfind("#", 0) != 0) {
      out.back().push_back(std::stod(line));
    }
  }
  return out;
}

TEST(ItsumRun, WeightsFollowTheirFiles) {
  // Every file holds all traits: the pooled matrix is the weighted mean.
  for (int nq : {3, 31}) {
    TempDir dir;
    dir.write("p.par", model_par(nq));
    std::vector<int> codes;
    for (int t = 1; t <= nq; ++t) codes.push_back(t);
    const Matrix r1 = test_matrix(nq, 1.0, 0.3), r2 = test_matrix(nq, 2.0, 0.2);
    const Matrix g1 = test_matrix(nq, 0.5, 0.4), g2 = test_matrix(nq, 0.8, 0.1);
    dir.write("EstimSubSetA.dat", estimates_file(codes, {{"residual", r1}, {"animal", g1}}));
    dir.write("EstimSubSetB.dat", estimates_file(codes, {{"residual", r2}, {"animal", g2}}));
    dir.write("SubSetsList", "EstimSubSetA.dat          1.0000     \n# a comment\n\nEstimSubSetB.dat 3\n");
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--itsum", "p.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    const auto blocks = pd_blocks(dir.read("PDMatrix.dat"));
    ASSERT_EQ(blocks.size(), 2u);
    for (int b = 0; b < 2; ++b) {
      const Matrix& m1 = b == 0 ? r1 : g1;
      const Matrix& m2 = b == 0 ? r2 : g2;
      ASSERT_EQ(blocks[b].size(), static_cast<std::size_t>(nq * (nq + 1) / 2));
      std::size_t p = 0;
      for (int i = 0; i < nq; ++i)
        for (int j = i; j < nq; ++j, ++p) {
          const double want = (m1[i][j] + 3.0 * m2[i][j]) / 4.0;
          EXPECT_NEAR(blocks[b][p], want, 1e-10 * std::abs(want) + 1e-12) << nq << " " << b << " " << i << " " << j;
        }
    }
    // The head as that of a best point: no log L, the parameters of the
    // model (two full matrices), no equations.
    const auto best = words_by_line(dir.read("PDBestPoint"));
    ASSERT_EQ(best[0].size(), 3u);
    EXPECT_EQ(std::stod(best[0][0]), 0.0);
    EXPECT_EQ(best[0][1], std::to_string(nq * (nq + 1)));
    EXPECT_EQ(best[0][2], "0");
    EXPECT_EQ(best.size(), static_cast<std::size_t>(1 + 2 * nq));
  }
}

TEST(ItsumRun, PairsOfOneMatrixGiveItBack) {
  TempDir dir;
  dir.write("p.par", model_par(4));
  const Matrix r = test_matrix(4, 1.5, 0.5), g = test_matrix(4, 0.7, 0.6);
  auto sub = [](const Matrix& m, int a, int b) {
    return Matrix{{m[a - 1][a - 1], m[a - 1][b - 1]}, {m[b - 1][a - 1], m[b - 1][b - 1]}};
  };
  std::string list;
  for (int a = 1; a <= 4; ++a)
    for (int b = a + 1; b <= 4; ++b) {
      const std::string name = "EstimSubSet" + std::to_string(b) + "+" + std::to_string(a) + ".dat";
      dir.write(name, estimates_file({b, a}, {{"residual", sub(r, b, a)}, {"animal", sub(g, b, a)}}));
      list += name + " " + std::to_string(a) + "\n";
    }
  dir.write("SubSetsList", list);
  const RunResult run = run_tarsil(dir.path(), {"--batch", "--itsum5", "p.par"});
  ASSERT_TRUE(ended_normally(run)) << run.out;
  const std::string pd = dir.read("PDMatrix.dat");
  const auto blocks = pd_blocks(pd);
  ASSERT_EQ(blocks.size(), 2u);
  std::size_t p = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = i; j < 4; ++j, ++p) {
      EXPECT_NEAR(blocks[0][p], r[i][j], 1e-3) << i << " " << j;
      // Random-effect variances multiplied by 1.05 in this file only.
      EXPECT_NEAR(blocks[1][p], g[i][j] * (i == j ? 1.05 : 1.0), 1e-3) << i << " " << j;
    }
  EXPECT_NE(pd.find("# Random effects variances have been multiplied by   1.0500"), std::string::npos) << pd;
}

TEST(ItsumRun, FilesThatDoNotFitAreRefused) {
  const Matrix r3 = test_matrix(3, 1.0, 0.3), r4 = test_matrix(4, 1.0, 0.3);
  struct Case {
    std::string what;
    std::vector<int> animal_traits;
    std::string file, list, message;
  };
  const std::string ok = estimates_file({1, 2, 3}, {{"residual", r3}, {"animal", r3}});
  Matrix neg = r3, indefinite = r3;
  neg[1][1] = -5.0;
  indefinite[0][1] = indefinite[1][0] = 3.0;
  const std::string long_name(61, 'e');
  // The file as a subset analysis writes it, with one slip: one triangle
  // of the residual matrix changed, a count that is no number, a word after
  // a row, a value beyond 1e150.
  Matrix skew = r3, huge = r3;
  skew[1][0] = 0.5;
  huge[2][2] = 1e308;
  auto changed = [&](const std::string& from, const std::string& to) {
    std::string f = ok;
    f.replace(f.find(from), from.size(), to);
    return f;
  };
  const std::vector<Case> cases = {
      {"triangles differ", {}, estimates_file({1, 2, 3}, {{"residual", skew}, {"animal", r3}}), "E.dat\n",
       "block \"residual\" (line 3) gives the covariance of traits 1 and 2 as 0.5 in row 2"},
      {"count not a number", {}, changed("\n 100 100 100\n", "\n 100 abc 100\n"), "E.dat\n",
       "\"abc\" among the numbers of records per trait is not a whole number of 0 or more"},
      {"count nan", {}, changed(" 50 50 50 50 50 50\n", " 50 50 nan 50 50 50\n"), "E.dat\n",
       "\"nan\" among the numbers of records per pair of traits is not a whole number of 0 or more"},
      {"word after a row", {}, changed("\n   1   3    animal", " XYZ\n   1   3    animal"), "E.dat\n",
       "\"XYZ\" after the 3 values of row 3 of block \"residual\""},
      {"value beyond 1e150", {}, estimates_file({1, 2, 3}, {{"residual", huge}, {"animal", r3}}), "E.dat\n",
       "\"1e+308\" in row 3 of block \"residual\" is too large"},
      {"no animal block", {}, estimates_file({1, 2, 3}, {{"residual", r3}}), "E.dat\n",
       "ITSUM: estimates file \"E.dat\" holds no block for covariance matrix \"animal\""},
      {"two residual blocks", {}, estimates_file({1, 2, 3}, {{"residual", r3}, {"residual", r3}, {"animal", r3}}), "E.dat\n",
       "ITSUM: estimates file \"E.dat\" holds 2 blocks for covariance matrix \"residual\""},
      {"more traits than the model", {}, estimates_file({1, 2, 3, 4}, {{"residual", r4}, {"animal", r4}}), "E.dat\n",
       "the subset analysis has 4 traits, the model 3"},
      {"code out of range", {}, estimates_file({1, 2, 7}, {{"residual", r3}, {"animal", r3}}), "E.dat\n",
       "trait code 7 is not a trait of the model"},
      {"weights sum to zero", {}, ok, "E.dat 0\nE.dat 0\n", "ITSUM: the weights of the subset analyses sum to 0"},
      {"negative weight", {}, ok, "E.dat -1\nE.dat 3\n",
       "line 1: the weight \"-1\" is not allowed: give a weight of 0 or more"},
      {"no file in the list", {}, ok, "# none\n", "names no file that exists"},
      // A file that is not there (letter case counts) would leave its
      // covariances to the other files.
      {"file not there", {}, ok, "E.dat\ne.dat 2\n", "line 2: the estimates file \"e.dat\" does not exist"},
      {"word after the weight", {}, ok, "E.dat 2 3\n", "line 1: \"3\" after the weight"},
      {"weight too large", {}, ok, "E.dat 1e308\n", "line 1: the weight \"1e308\" is not allowed"},
      {"negative variance", {}, estimates_file({1, 2, 3}, {{"residual", neg}, {"animal", r3}}), "E.dat\n",
       "block \"residual\" (line 3) gives trait 2 the variance -5"},
      {"not positive semi-definite", {}, estimates_file({1, 2, 3}, {{"residual", r3}, {"animal", indefinite}}),
       "E.dat\n", "block \"animal\" (line 7) is not positive semi-definite"},
      {"weight not a number", {}, ok, "E.dat one\n", "line 1: the weight \"one\" is not a number"},
      {"name too long", {}, ok, long_name + "\n", "line 1: the file name is longer than 60 characters"},
      // The animal effect of traits 2 and 3 only, but an estimate for trait 1.
      {"order of fit", {2, 3}, ok, "E.dat\n", "mismatch in no. effects/info in subsets supplied"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("p.par", model_par(3, c.animal_traits));
    dir.write("E.dat", c.file);
    dir.write(long_name, c.file);
    dir.write("SubSetsList", c.list);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--itsum", "p.par"});
    EXPECT_TRUE(stopped_with(r, c.message)) << c.what << "\n" << r.out;
    EXPECT_FALSE(dir.exists("PDMatrix.dat")) << c.what;
    EXPECT_FALSE(dir.exists("PDBestPoint")) << c.what;
  }
}

// The matrix m in standard units: element (i, j) over unit[i] unit[j].
Matrix standardised(Matrix m, const std::vector<double>& unit) {
  for (std::size_t i = 0; i < m.size(); ++i)
    for (std::size_t j = 0; j < m.size(); ++j) m[i][j] /= unit[i] * unit[j];
  return m;
}

// One iterate of the summation built here: the summation step, the
// elements held at zero cleared; then, when that mean has an eigenvalue
// below 1e-6 (100 x the operational zero) in standard units (each element
// over unit[i] unit[j]), every variance there raised by one amount so that
// the smallest becomes 1e-4, as the manual describes the repair.
Matrix summation_iterate(const Matrix& v, const std::vector<std::pair<std::vector<int>, Matrix>>& parts,
                         const std::vector<std::pair<int, int>>& held, const std::vector<double>& unit) {
  Matrix t = summation_step(v, parts);
  for (const auto& [i, j] : held) t[i - 1][j - 1] = t[j - 1][i - 1] = 0.0;
  const double smallest = eigen(standardised(t, unit))[0];
  if (smallest < 1e-6)
    for (std::size_t i = 0; i < t.size(); ++i) t[i][i] += (1e-4 - smallest) * unit[i] * unit[i];
  return t;
}

// Residual pairs that do not fit together: correlations 0, 0.9 and 0.9,
// each a valid 2 x 2 estimate, the 0 of traits 1 and 2 held at zero. The
// average correlations are not positive definite, and the run says how
// the start shrinks them (by the factor that takes the smallest eigenvalue
// of the dense decomposition to 1e-5); with the covariance held at zero
// the iterates are not positive definite either, and the run says how
// they are repaired. The run reads no records: the unit of each trait is
// the square root of its phenotypic variance in the estimates files,
// 1 + g_tt. The matrix written is a fixed point of the iterate built here,
// its smallest eigenvalue in standard units at 1e-4, and each variance
// outside the 1 of every pair is warned about.
TEST(ItsumRun, PooledMatrixThatIsNotPositiveDefiniteIsRepairedAndSaidSo) {
  TempDir dir;
  dir.write("p.par", model_par(3));
  const Matrix r = {{1.0, 0.0, 0.9}, {0.0, 1.0, 0.9}, {0.9, 0.9, 1.0}};
  const Matrix g = test_matrix(3, 1.5, 0.5);
  std::vector<double> unit;
  for (int t = 0; t < 3; ++t) unit.push_back(std::sqrt(r[t][t] + g[t][t]));
  auto sub = [](const Matrix& m, int a, int b) {
    return Matrix{{m[a - 1][a - 1], m[a - 1][b - 1]}, {m[b - 1][a - 1], m[b - 1][b - 1]}};
  };
  std::vector<std::pair<std::vector<int>, Matrix>> parts;
  std::string list;
  for (int a = 1; a <= 3; ++a)
    for (int b = a + 1; b <= 3; ++b) {
      const std::string name = "EstimSubSet" + std::to_string(a) + "+" + std::to_string(b) + ".dat";
      dir.write(name, estimates_file({a, b}, {{"residual", sub(r, a, b)}, {"animal", sub(g, a, b)}}));
      list += name + "\n";
      parts.push_back({{a, b}, sub(r, a, b)});
    }
  dir.write("SubSetsList", list);
  const RunResult run = run_tarsil(dir.path(), {"--batch", "--itsum", "p.par"});
  ASSERT_TRUE(ended_normally(run)) << run.out;
  auto number_after = [&](const std::string& text) {
    const std::size_t at = run.out.find(text);
    EXPECT_NE(at, std::string::npos) << text << "\n" << run.out;
    std::istringstream words(at == std::string::npos ? std::string("nan") : run.out.substr(at + text.size()));
    std::string w;
    words >> w;
    while (!w.empty() && (w.back() == ',' || w.back() == ')' || w.back() == ':')) w.pop_back();
    return std::stod(w);
  };
  // The start: the average correlations (here those of the pairs) shrunk
  // towards zero by (1e-5 - 1) / (smallest eigenvalue - 1).
  const double lowest = eigen(r)[0];
  EXPECT_NEAR(lowest, 1.0 - 0.9 * std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(number_after("ITSUM: the average correlations of \"residual\" are not positive definite (smallest "
                           "eigenvalue"),
              lowest, 1e-12);
  EXPECT_NEAR(number_after("the iterates start from them shrunk towards zero, each times"), (1e-5 - 1.0) / (lowest - 1.0),
              1e-12);
  EXPECT_EQ(run.out.find("average correlations of \"animal\""), std::string::npos) << run.out;
  // The iterates: repaired, the last of them too.
  EXPECT_NE(run.out.find("ITSUM: pooled matrix of \"residual\" not positive definite in "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("each time its variances were raised by one amount, to make its smallest eigenvalue 0.0001"),
            std::string::npos);
  EXPECT_EQ(run.out.find("pooled matrix of \"animal\" not positive definite"), std::string::npos) << run.out;
  const std::size_t repair_at = run.out.find("last repair, at iterate ");
  ASSERT_NE(repair_at, std::string::npos) << run.out;
  const std::string last = run.out.substr(repair_at);
  const std::string eig_text = "smallest eigenvalue ";
  const std::size_t eig_at = last.find(eig_text) + eig_text.size();
  const double smallest = std::stod(last.substr(eig_at));
  const double shift = std::stod(last.substr(last.find(", ", eig_at) + 2));
  EXPECT_NE(last.find(" added to every variance"), std::string::npos) << last;
  EXPECT_EQ(last.substr(0, last.find('\n')).find("(the final iterate needed none)"), std::string::npos) << last;

  const auto blocks = pd_blocks(dir.read("PDMatrix.dat"));
  ASSERT_EQ(blocks.size(), 2u);
  Matrix v(3, std::vector<double>(3));
  std::size_t p = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j, ++p) v[i][j] = v[j][i] = blocks[0][p];
  EXPECT_EQ(v[0][1], 0.0);
  // Its smallest eigenvalue at 1e-4; without the amount added, the mean of
  // the last iterate with the eigenvalue the run says.
  EXPECT_NEAR(eigen(standardised(v, unit))[0], 1e-4, 1e-10);
  Matrix mean = v;
  for (int i = 0; i < 3; ++i) mean[i][i] -= shift * unit[i] * unit[i];
  EXPECT_LT(smallest, 0.0);
  EXPECT_NEAR(eigen(standardised(mean, unit))[0], smallest, 1e-4 * std::abs(smallest) + 1e-5 * shift);
  // A fixed point of the iterate (to the convergence of the iterates).
  const Matrix next = summation_iterate(v, parts, {{1, 2}}, unit);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(next[i][j], v[i][j], 3e-4) << i << " " << j;
  // Variances away from the 1 of every pair, each warned about.
  for (int i = 0; i < 3; ++i) {
    EXPECT_GT(std::abs(v[i][i] - 1.0), 1e-3) << i;
    EXPECT_NE(run.out.find("WARNING: pooled var(y" + std::to_string(i + 1) + ") of \"residual\" = "), std::string::npos)
        << run.out;
  }
  EXPECT_NE(run.out.find(": outside its subset estimates, 1.0000 to 1.0000"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("of \"animal\" = "), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tarsil::testing
