// The single-step mode (--s1step, --s2step, --s5step): the solutions of
// the conjugate gradients, under every preconditioner, on the equations
// held as sparse rows plus the dense block of the genotyped animals equal
// a dense solve of the same equations built here, with H-inverse = A-inverse + [0 0; 0 G-inverse - A22-inverse]
// given as a user-supplied inverse whose codes carry the animal types.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/records.h"
#include "linalg/blas_lapack.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "single_step_textbook.h"

namespace tarsil::testing {
namespace {

// The records of five animals of the textbook pedigree (animal, sex, gain).
const double recs[5][3] = {{4, 1, 4.5}, {5, 2, 2.9}, {6, 2, 3.9}, {7, 1, 3.5}, {8, 1, 5.0}};

struct Fit {
  std::map<int, double> animal;  // animal -> solution
  double sex_difference = 0.0;   // sex 2 minus sex 1
};

// The dense mixed-model equations: sex 1, 2, animals 1..8; variances 20
// (animal) and 40 (residual).
struct Mme {
  Matrix c;
  std::vector<double> b;
};
Mme dense_mme(const Matrix& hinv) {
  Matrix c(10, std::vector<double>(10, 0.0));
  std::vector<double> b(10, 0.0);
  for (const auto& r : recs) {
    const int cols[2] = {static_cast<int>(r[1]) - 1, 2 + static_cast<int>(r[0]) - 1};
    for (int x : cols) {
      b[x] += r[2] / 40.0;
      for (int y : cols) c[x][y] += 1.0 / 40.0;
    }
  }
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) c[2 + i][2 + j] += hinv[i][j] / 20.0;
  return {c, b};
}

Fit dense_fit(const Matrix& hinv) {
  const Mme m = dense_mme(hinv);
  const std::vector<double> x = solve(m.c, m.b);
  Fit f;
  for (int i = 1; i <= 8; ++i) f.animal[i] = x[1 + i];
  f.sex_difference = x[1] - x[0];
  return f;
}

// The non-zero elements of the lower triangle, row by row: column, row,
// value.
struct Element {
  int col, row;
  double value;
};
std::vector<Element> elements(const Matrix& hinv) {
  std::vector<Element> e;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j <= i; ++j)
      if (hinv[i][j] != 0.0) e.push_back({j + 1, i + 1, hinv[i][j]});
  return e;
}

// The lines of a text inverse file, one per element.
std::vector<std::string> element_lines(const Matrix& hinv) {
  std::vector<std::string> lines;
  for (const Element& e : elements(hinv)) {
    std::ostringstream l;
    l.precision(17);
    l << e.col << " " << e.row << " " << e.value << "\n";
    lines.push_back(l.str());
  }
  return lines;
}

// The run with the inverse given as the text gin ("calf.gin"; none when
// empty, for a binary "calf.bin" written by the caller).
RunResult run_with(const TempDir& dir, const std::string& gin, const std::vector<int>& geno,
                   const std::vector<std::string>& options) {
  std::ostringstream codes, dat;
  for (int i = 0; i < 8; ++i) {
    bool g = false;
    for (int k : geno) g = g || k == i + 1;
    codes << i + 1 << " " << i + 1 << " " << (g ? 2 : 1) << "\n";
  }
  for (const auto& r : recs) dat << r[0] << " " << r[1] << " " << r[2] << "\n";
  if (!gin.empty()) dir.write("calf.gin", gin);
  dir.write("calf.codes", codes.str());
  dir.write("data.txt", dat.str());
  dir.write("m.par",
            "DATA data.txt\ncalf 8\nsex 2\ngain\nEND\nANALYSIS UNI\nMODEL\nFIX sex\nRAN calf GIN\n"
            "TRAIT gain -99\nEND MODEL\nVAR calf 1\n20.0\nVAR residual 1\n40.0\n");
  std::vector<std::string> args = options;
  args.push_back("--batch");
  args.push_back("m.par");
  return run_tarsil(dir.path(), args);
}

RunResult run(const TempDir& dir, const Matrix& hinv, const std::vector<int>& geno,
              const std::vector<std::string>& options) {
  std::string gin = "0.0\n";  // log determinant, not used by a solve
  for (const std::string& l : element_lines(hinv)) gin += l;
  return run_with(dir, gin, geno, options);
}

std::map<int, double> random_solutions(const std::string& text) {
  std::map<int, double> s;
  bool first = true;
  for (const auto& w : words_by_line(text)) {
    if (first) {
      first = false;
      continue;
    }
    if (w.size() >= 4) s[std::stoi(w[1])] = std::stod(w[3]);
  }
  return s;
}

std::map<int, double> sex_solutions(const std::string& fixsol) {
  std::map<int, double> s;
  for (const auto& w : words_by_line(fixsol))
    if (w.size() >= 5 && w[0] == "1" && w[1] == "sex") s[std::stoi(w[3])] = std::stod(w[4]);
  return s;
}

// The textbook model solved with genotyped set geno and run options
// option: the animal solutions and the sex difference of the dense solve;
// the screen and the log say the preconditioner and the equation of the
// sex set to zero in words, with no internal word of the solvers.
void expect_dense_solutions(const std::vector<int>& geno, const std::string& option) {
  const Matrix h = textbook_h_inverse(geno);
  const Fit want = dense_fit(h);
  TempDir dir;
  const RunResult r = run(dir, h, geno, {option});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_NE(r.out.find("Iterative solution converged"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("S1STEP: build MME - 3rd pass complete"), std::string::npos) << r.out;
  EXPECT_TRUE(free_of_internal_words(r.out));
  EXPECT_TRUE(free_of_internal_words(dir.read("TARSIL.log")));
  const auto sol = random_solutions(dir.read("RnSoln_calf.dat"));
  ASSERT_EQ(sol.size(), 8u) << dir.read("RnSoln_calf.dat");
  for (int i = 1; i <= 8; ++i) EXPECT_NEAR(sol.at(i), want.animal.at(i), 2e-6) << "animal " << i;
  const auto sex = sex_solutions(dir.read("FixSolutions.out"));
  ASSERT_EQ(sex.size(), 2u) << dir.read("FixSolutions.out");
  EXPECT_NEAR(sex.at(2) - sex.at(1), want.sex_difference, 2e-5);
}

TEST(SingleStepSolve, SsorSolutionsEqualTheDenseSolve) {
  // Genotyped animals spread over the pedigree (their equations are moved
  // into one block), none, and all.
  const std::vector<std::vector<int>> cases = {{2, 5, 7}, {}, {1, 2, 3, 4, 5, 6, 7, 8}, {8}};
  for (const auto& geno : cases) {
    SCOPED_TRACE(geno.size());
    expect_dense_solutions(geno, "--s1step12");
  }
}

// The other preconditioners: the diagonal (a, and the --s2step and
// --s5step forms), the blocks per effect with one block per genotyped
// animal (b) or the whole genotyped block (c), and the diagonal with the
// dense blocks factorised (d).
TEST(SingleStepSolve, DiagonalAndBlockPreconditionersGiveTheDenseSolutions) {
  const std::vector<int> some = {2, 5, 7}, all = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"--s1stepa12", some}, {"--s1stepb12", all}, {"--s1stepc12", some},
      {"--s1stepd12", {8}},  {"--s2step12", {}},   {"--s5step12", all}};
  for (const auto& [option, geno] : cases) {
    SCOPED_TRACE(option + " with " + std::to_string(geno.size()) + " genotyped");
    expect_dense_solutions(geno, option);
  }
}

// DENSE after the log determinant chooses how a copy in memory is
// stored; the iterative modes, which keep none, take the same inverse.
TEST(SingleStepSolve, DenseInverseFileGivesTheDenseSolutions) {
  const std::vector<int> geno = {2, 5, 7};
  const Matrix h = textbook_h_inverse(geno);
  const Fit want = dense_fit(h);
  std::string gin = "0.0 DENSE\n";
  for (const std::string& l : element_lines(h)) gin += l;
  for (const char* option : {"--s1step", "--s2step", "--solvit", "--blup"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    const RunResult r = run_with(dir, gin, geno, {option});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const auto sol = random_solutions(dir.read("RnSoln_calf.dat"));
    ASSERT_EQ(sol.size(), 8u) << dir.read("RnSoln_calf.dat");
    for (int i = 1; i <= 8; ++i) EXPECT_NEAR(sol.at(i), want.animal.at(i), 2e-5) << "animal " << i;
  }
}

TEST(SingleStepSolve, IterateLimitIsReportedAsNotConverged) {
  const std::vector<int> geno = {2, 5, 7};
  for (const char* option : {"--s1step", "--s1stepb", "--s2step"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    const RunResult r = run(dir, textbook_h_inverse(geno), geno, {option, "--solvmax2"});
    EXPECT_EQ(r.status, unconverged_exit_status) << r.out << r.err;
    EXPECT_NE(r.out.find("did NOT converge within 2 iterates"), std::string::npos) << r.out;
    EXPECT_TRUE(dir.exists("RnSoln_calf.dat"));
  }
}

// Three traits, 400 animals of which every seventh is genotyped, hys, sex
// and a covariable per trait: the animal solutions of every preconditioner
// equal the dense solve.
TEST(SingleStepSolve, ThreeTraitsWithCovariableEqualTheDenseSolve) {
  const OneThread one;
  const std::string ped_text = read_file(source_path("tests/cases/multitrait/gen3.ped"));
  const std::string dat_text = read_file(source_path("tests/cases/multitrait/gen3.dat"));
  std::vector<std::array<int, 3>> pd;
  {
    std::istringstream in(ped_text);
    for (int a, si, da; in >> a >> si >> da;) pd.push_back({a, si, da});
  }
  const int na = static_cast<int>(pd.size());
  Matrix a(na, std::vector<double>(na, 0.0));
  for (int i = 0; i < na; ++i) {
    ASSERT_EQ(pd[i][0], i + 1);
    const int si = pd[i][1] - 1, da = pd[i][2] - 1;
    for (int j = 0; j < i; ++j) a[i][j] = a[j][i] = 0.5 * ((si >= 0 ? a[j][si] : 0.0) + (da >= 0 ? a[j][da] : 0.0));
    a[i][i] = 1.0 + (si >= 0 && da >= 0 ? 0.5 * a[si][da] : 0.0);
  }
  std::vector<int> geno;
  for (int i = 3; i <= na; i += 7) geno.push_back(i);
  const int m = static_cast<int>(geno.size());
  Matrix h = inverse(a);
  {
    Matrix a22(m, std::vector<double>(m)), g(m, std::vector<double>(m));
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) {
        a22[i][j] = a[geno[i] - 1][geno[j] - 1];
        g[i][j] = 0.9 * a22[i][j] + (i == j ? 0.15 : 0.0);
      }
    const Matrix gi = inverse(g), ai = inverse(a22);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) h[geno[i] - 1][geno[j] - 1] += gi[i][j] - ai[i][j];
  }
  // Rounding noise of the dense inverse is not part of the inverse.
  for (auto& row : h)
    for (double& v : row)
      if (std::abs(v) < 1e-10) v = 0.0;

  struct Record {
    int trait, animal, hys, sex;
    double age, y;
  };
  std::vector<Record> recs;
  {
    std::istringstream in(dat_text);
    for (Record x; in >> x.trait >> x.animal >> x.hys >> x.sex >> x.age >> x.y;) recs.push_back(x);
  }
  std::map<int, int> hys_level;
  for (const Record& x : recs) hys_level[x.hys] = 0;
  {
    int l = 0;
    for (auto& [code, level] : hys_level) level = l++;
  }
  const double g0[3][3] = {{3, 2.2, 0.7}, {2.2, 10, 1.3}, {0.7, 1.3, 1}};
  const double r0[3][3] = {{4, 1.8, 0.6}, {1.8, 20, 1.3}, {0.6, 1.3, 2}};
  const int nf = 27;
  auto fx = [&](int t, int k) { return (t - 1) * nf + k; };
  auto an = [&](int an_, int t) { return 3 * nf + (an_ - 1) * 3 + (t - 1); };
  const int neq = 3 * nf + 3 * na;
  Matrix c(neq, std::vector<double>(neq, 0.0));
  std::vector<double> b(neq, 0.0);
  for (std::size_t i = 0; i < recs.size();) {
    std::size_t j = i;
    while (j < recs.size() && recs[j].animal == recs[i].animal) ++j;
    const int k = static_cast<int>(j - i);
    Matrix rs(k, std::vector<double>(k));
    for (int p = 0; p < k; ++p)
      for (int q = 0; q < k; ++q) rs[p][q] = r0[recs[i + p].trait - 1][recs[i + q].trait - 1];
    const Matrix ri = inverse(rs);
    std::vector<std::vector<std::pair<int, double>>> z(static_cast<std::size_t>(k));
    for (int p = 0; p < k; ++p) {
      const Record& x = recs[i + p];
      z[p] = {{fx(x.trait, hys_level.at(x.hys)), 1.0},
              {fx(x.trait, 24 + x.sex - 1), 1.0},
              {fx(x.trait, 26), x.age},
              {an(x.animal, x.trait), 1.0}};
    }
    for (int p = 0; p < k; ++p)
      for (int q = 0; q < k; ++q)
        for (const auto& [ca, va] : z[p]) {
          b[ca] += va * ri[p][q] * recs[i + q].y;
          for (const auto& [cb, vb] : z[q]) c[ca][cb] += va * ri[p][q] * vb;
        }
    i = j;
  }
  Matrix g0m(3, std::vector<double>(3));
  for (int p = 0; p < 3; ++p)
    for (int q = 0; q < 3; ++q) g0m[p][q] = g0[p][q];
  const Matrix g0i = inverse(g0m);
  for (int i = 1; i <= na; ++i)
    for (int j = 1; j <= na; ++j) {
      const double v = h[i - 1][j - 1];
      if (v == 0.0) continue;
      for (int p = 1; p <= 3; ++p)
        for (int q = 1; q <= 3; ++q) c[an(i, p)][an(j, q)] += v * g0i[p - 1][q - 1];
    }
  // Dependent fixed-effect equations: a tiny ridge leaves the animal
  // solutions as they are.
  for (int i = 0; i < 3 * nf; ++i) c[i][i] += 1e-9;
  const std::vector<double> x = solve(c, b);
  double biggest = 0.0;
  for (int i = 1; i <= na; ++i)
    for (int t = 1; t <= 3; ++t) biggest = std::max(biggest, std::abs(x[an(i, t)]));

  // Each preconditioner once (the diagonal forms differ only by name).
  for (const char* option : {"--s1step12", "--s1stepa12", "--s1stepb12", "--s1stepc12", "--s1stepd12"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    std::ostringstream gin, codes;
    gin.precision(17);
    gin << "0.0\n";
    for (int i = 0; i < na; ++i) {
      bool gt = false;
      for (int k : geno) gt = gt || k == i + 1;
      codes << i + 1 << " " << i + 1 << " " << (gt ? 2 : 1) << "\n";
      for (int j = 0; j <= i; ++j)
        if (h[i][j] != 0.0) gin << j + 1 << " " << i + 1 << " " << h[i][j] << "\n";
    }
    dir.write("animal.gin", gin.str());
    dir.write("animal.codes", codes.str());
    dir.write("gen3.dat", dat_text);
    std::string par = read_file(source_path("tests/cases/multitrait/gen3.par"));
    auto replace = [&](const std::string& from, const std::string& to) {
      for (std::size_t at = par.find(from); at != std::string::npos; at = par.find(from, at + to.size()))
        par.replace(at, from.size(), to);
    };
    replace("PEDS gen3.ped\n", "");
    replace("\nanimal\n", "\nanimal 400\n");
    replace("RAN animal NRM", "RAN animal GIN");
    dir.write("gen3.par", par);
    const RunResult r = run_tarsil(dir.path(), {option, "--batch", "gen3.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NE(r.out.find("No. of \"dense\" equations - genotyped animals       =                171"),
              std::string::npos)
        << r.out;
    std::map<int, std::vector<double>> sol;
    {
      bool first = true;
      for (const auto& w : words_by_line(dir.read("RnSoln_animal.dat"))) {
        if (first) {
          first = false;
          continue;
        }
        if (w.size() >= 4) sol[std::stoi(w[1])].push_back(std::stod(w[3]));
      }
    }
    ASSERT_EQ(static_cast<int>(sol.size()), na);
    double worst = 0.0;
    for (const auto& [an_, v] : sol) {
      ASSERT_EQ(v.size(), 3u) << "animal " << an_;
      for (int t = 1; t <= 3; ++t) worst = std::max(worst, std::abs(v[t - 1] - x[an(an_, t)]));
    }
    EXPECT_LT(worst, 1e-5 * biggest) << "largest solution " << biggest;
  }
}

// An inverse file whose first line (record) is no log determinant, or that
// gives an element twice, is refused: the first element would be taken
// for the log determinant and left out, a repeated one added to the first.
TEST(SingleStepSolve, InverseFileWithoutLogDeterminantOrWithARepeatedElementIsRefused) {
  const std::vector<int> geno = {2, 5, 7};
  const Matrix h = textbook_h_inverse(geno);
  const std::vector<std::string> el = element_lines(h);
  const std::vector<Element> e = elements(h);
  ASSERT_EQ(el[0].rfind("1 1 ", 0), 0u);
  std::string all;
  for (const std::string& l : el) all += l;
  const std::string n = std::to_string(el.size());
  // Line (record) 1 holds the log determinant, element k (from 0) is on
  // line k + 2.
  const std::string last = std::to_string(e.back().col) + " " + std::to_string(e.back().row);
  const struct {
    std::string what, gin;
    std::vector<int> records;  // binary: the elements, -1 for the log determinant
    std::string said;
  } cases[] = {
      {"text without log determinant", all, {}, " Error: line 1 of \"calf.gin\" holds three numbers, an element of the inverse"},
      {"text, first element again at the end", "0.0\n" + all + el[0], {},
       "gives the element 1 1 twice (lines 2 and " + std::to_string(el.size() + 2) + ")"},
      {"text, first element twice in a row", "0.0\n" + el[0] + all, {}, "gives the element 1 1 twice (lines 2 and 3)"},
      {"text, last element again after the first", "0.0\n" + el[0] + el.back() + all.substr(el[0].size()), {},
       "gives the element " + last + " twice (lines 3 and " + std::to_string(el.size() + 2) + ")"},
      {"binary without log determinant", "", {0, 1, 2}, " Error: record 1 of \"calf.bin\" holds an element of the inverse"},
      {"binary, first element again at the end", "", {-1, 0, 1, 2, 0},
       "gives the element 1 1 twice (records 2 and 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (!c.records.empty()) {
      base::RecordWriter out((dir.path() / "calf.bin").string());
      for (int k : c.records) {
        if (k < 0)
          out.write(0.0);
        else
          out.write(std::int32_t{e[static_cast<std::size_t>(k)].col}, std::int32_t{e[static_cast<std::size_t>(k)].row},
                    e[static_cast<std::size_t>(k)].value);
      }
    }
    const RunResult r = run_with(dir, c.gin, geno, {"--s1step"});
    EXPECT_TRUE(stopped_with(r, c.said)) << r.out;
    EXPECT_FALSE(dir.exists("RnSoln_calf.dat"));
  }
}

// An H-inverse that is not positive definite (the genotyped animals 2 and
// 5 coupled more strongly than any covariance allows): every road refuses
// it, the iterative ones by a failed factor of a block, a negative
// curvature of the conjugate gradients or Gauss-Seidel iterates that
// diverge.
TEST(SingleStepSolve, HInverseThatIsNotPositiveDefiniteIsRefusedOnEveryRoad) {
  const std::vector<int> geno = {2, 5, 7};
  Matrix h = textbook_h_inverse(geno);
  h[4][1] = h[1][4] = 3.0 * std::sqrt(h[1][1] * h[4][4]);
  {
    // The dense equations with it have no Cholesky factor.
    Mme m = dense_mme(h);
    std::vector<double> a;
    for (int j = 0; j < 10; ++j)
      for (int i = 0; i < 10; ++i) a.push_back(m.c[i][j]);
    int nn = 10, info = 0;
    dpotrf_("L", &nn, a.data(), &nn, &info, 1);
    ASSERT_GT(info, 0);
  }
  const std::string iterative = "the mixed model equations are not positive definite";
  const struct {
    const char* option;
    std::string said;
  } roads[] = {
      {"--s1step", "\"S1STEP\": " + iterative},
      {"--s1stepa", "\"S1STEP\": " + iterative},
      {"--s1stepb", "\"S1STEP\": " + iterative},
      {"--s2step", "\"S1STEP\": " + iterative},
      {"--s5step", "\"S1STEP\": " + iterative},
      {"--s1stepc", "of the coefficient matrix is not positive definite"},
      {"--s1stepd", "of the coefficient matrix is not positive definite"},
      {"--solvit", "\"SOLVIT\": " + iterative},
      {"--solvita", "\"SOLVIT\": " + iterative},
      {"--blup", " The mixed-model equations cannot be factorised at any covariance matrices: a relationship matrix given"
                 " is not valid"},
      {"--solvitgs", "\"SOLVIT\": " + iterative},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.option);
    TempDir dir;
    const RunResult r = run(dir, h, geno, {road.option});
    EXPECT_TRUE(stopped_with(r, road.said)) << r.out;
    EXPECT_FALSE(dir.exists("RnSoln_calf.dat")) << r.out;
  }
}

}  // namespace
}  // namespace tarsil::testing
