// The single-step mode (--s1step) with explicit genetic groups and with a
// reduced-rank (principal-component) fit of two traits, end to end: the
// solutions of the conjugate gradients equal a dense solve of the same
// mixed-model equations built here, with H-inverse = A-inverse + [0 0; 0
// G-inverse - A22-inverse] given as a user-supplied inverse whose codes
// carry the animal types (and the group proportions).
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "linalg/blas_lapack.h"
#include "reference/reference_files.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "single_step_textbook.h"

namespace tarsil::testing {
namespace {

// The textbook pedigree of eight animals, five with records (animal, sex,
// gain, and a second trait made up for the two-trait case); animals 2, 5
// and 7 genotyped.
struct Record {
  int animal, sex;
  double gain, weight;
};
const Record recs[5] = {{4, 1, 4.5, 31.0}, {5, 2, 2.9, 24.5}, {6, 2, 3.9, 27.0}, {7, 1, 3.5, 33.5}, {8, 1, 5.0, 35.0}};
const std::vector<int> geno = {2, 5, 7};

// The inverse file (lower triangle by rows) and the codes: row, code, type
// and, with groups, the proportions of the groups over a scale of 10000.
void write_inverse(const TempDir& dir, const Matrix& hinv, const std::vector<std::vector<int>>& props) {
  std::ostringstream gin, codes;
  gin.precision(17);
  gin << "0.0\n";  // log determinant, not used by a solve
  for (int i = 0; i < 8; ++i) {
    bool g = false;
    for (int k : geno) g = g || k == i + 1;
    codes << i + 1 << " " << i + 1 << " " << (g ? 2 : 1);
    for (int p : props.empty() ? std::vector<int>{} : props[static_cast<std::size_t>(i)]) codes << " " << p;
    codes << "\n";
    for (int j = 0; j <= i; ++j)
      if (hinv[i][j] != 0.0) gin << j + 1 << " " << i + 1 << " " << hinv[i][j] << "\n";
  }
  dir.write("calf.gin", gin.str());
  dir.write("calf.codes", codes.str());
  std::ostringstream dat;
  dat.precision(17);
  for (const Record& r : recs) dat << r.animal << " " << r.sex << " " << r.gain << " " << r.weight << "\n";
  dir.write("data.txt", dat.str());
}

// Animal solutions by (animal, trait) from a random-effect solution file.
std::map<std::pair<int, int>, double> solutions(const std::string& text) {
  std::map<std::pair<int, int>, double> s;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::vector<std::string> w;
    for (std::string x; l >> x;) w.push_back(x);
    if (w.size() >= 4) s[{std::stoi(w[1]), std::stoi(w[2])}] = std::stod(w[3]);
  }
  return s;
}

// Group proportions of the eight animals (the unknown parents of animals
// 1..4 assigned to group 1 or 2) over a scale of 10000.
const std::vector<std::vector<int>> group_props = {{5000, 5000}, {5000, 5000}, {5000, 5000}, {2500, 7500},
                                                   {5000, 5000}, {5000, 5000}, {3750, 6250}, {5000, 5000}};

// Gain = sex + u + q'g + e: the groups an "IDE" effect with a finite
// variance (so that the equations have one solution although groups and
// sexes are confounded); variances 20 (animal), 2 (groups), 40 (residual).
// Of a huge variance (1e10) the groups act as fixed effects, as in --blup:
// the check of dependent fixed levels sets group 2, which completes the
// combination the sexes absorb, to zero (its line, its solution 0 marked
// **), and the others are the dense solve without its equation. Every
// preconditioner of the single step, beside the block of the genotyped
// animals: those of blocks (b, c, d) factorise the groups' block whole and
// take the identity at the row of zeros of the group left out (they had
// stopped there, "not positive definite").
TEST(SingleStepGroups, GeneticGroupSolutionsEqualTheDenseSolve) {
  const OneThread one;
  const Matrix hinv = textbook_h_inverse(geno);
  const double va = 20.0, ve = 40.0;
  for (const double vg : {2.0, 1e10}) {
    SCOPED_TRACE("groups' variance " + std::to_string(vg));
    const bool fixed = vg >= 1e4;  // the groups act as fixed effects
    // Unknowns: sex 1, 2 (0, 1), animals 1..8 (2..9), groups 1, 2 (10, 11);
    // with fixed groups, group 2 left out.
    const int n = fixed ? 11 : 12;
    Matrix c = zeros(n);
    std::vector<double> b(static_cast<std::size_t>(n), 0.0);
    for (const Record& r : recs) {
      std::vector<std::pair<int, double>> w = {{r.sex - 1, 1.0}, {1 + r.animal, 1.0}};
      for (int g = 0; g < n - 10; ++g)
        w.push_back({10 + g, group_props[static_cast<std::size_t>(r.animal - 1)][static_cast<std::size_t>(g)] / 10000.0});
      for (const auto& [x, vx] : w) {
        b[x] += vx * r.gain / ve;
        for (const auto& [y, vy] : w) c[x][y] += vx * vy / ve;
      }
    }
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) c[2 + i][2 + j] += hinv[i][j] / va;
    for (int g = 0; g < n - 10; ++g) c[10 + g][10 + g] += 1.0 / vg;
    std::vector<double> x = solve(c, b);
    if (fixed) x.push_back(0.0);

    for (const char* option : {"--s1step12", "--s1stepa12", "--s1stepb12", "--s1stepc12", "--s1stepd12", "--s2step12"}) {
      SCOPED_TRACE(option);
      TempDir dir;
      write_inverse(dir, hinv, group_props);
      std::ostringstream par;
      par << "DATA data.txt\ncalf 8\nsex 2\ngain\nweight\nEND\nANALYSIS UNI\nMODEL\nSUBJ calf\nFIX sex\nRAN calf GIN\n"
             "RAN gg IDE\nTRAIT gain -99\nEND MODEL\nVAR calf 1\n20.0\nVAR gg 1\n"
          << vg << "\nVAR residual 1\n40.0\nSPECIAL\nGENGROUPS gg 2 10000\nEND\n";
      dir.write("m.par", par.str());
      const RunResult r = run_tarsil(dir.path(), {option, "--batch", "m.par"});
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      EXPECT_NE(r.out.find("Iterative solution converged"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(" -> set to zero as a level of a fixed effect: group 2;") != std::string::npos, fixed) << r.out;
      const auto u = solutions(dir.read("RnSoln_calf.dat"));
      ASSERT_EQ(u.size(), 8u) << dir.read("RnSoln_calf.dat");
      for (int i = 1; i <= 8; ++i) EXPECT_NEAR(u.at({i, 1}), x[static_cast<std::size_t>(1 + i)], 2e-6) << "animal " << i;
      std::vector<double> g, half_unit;  // half a unit of the last digit printed
      std::vector<bool> marked;
      {
        std::istringstream in(dir.read("RnSoln_gg.dat"));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
          std::istringstream l(line);
          std::vector<std::string> w;
          for (std::string t; l >> t;) w.push_back(t);
          if (w.size() >= 4) {
            g.push_back(std::stod(w[3]));
            half_unit.push_back(reference::printed(w[3]).half_unit);
            marked.push_back(w.back() == "**");
          }
        }
      }
      ASSERT_EQ(g.size(), 2u) << dir.read("RnSoln_gg.dat");
      // (To the digits printed: the group of a fixed variance stands at 1.76.)
      for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(g[k], x[10 + k], 2e-6 + half_unit[k]) << "group " << k + 1;
      EXPECT_EQ(marked, (std::vector<bool>{false, fixed}));
    }
  }
}

// Two traits, the animal effect fitted at rank 1 of its covariance matrix
// K: u = l a with l the first column of the Cholesky factor of K, the
// factor whose leading columns a reduced-rank fit keeps, and a ~ N(0, H). The dense equations in a, with sex per
// trait and R the residual covariance matrix of a record.
TEST(SingleStepGroups, ReducedRankSolutionsEqualTheDenseSolve) {
  const OneThread one;
  const Matrix hinv = textbook_h_inverse(geno);
  const double k0[2][2] = {{3.0, 1.2}, {1.2, 1.0}}, r0[2][2] = {{4.0, 1.0}, {1.0, 6.0}};
  // The first column of the Cholesky factor of K (the trait of the larger
  // variance first).
  const std::vector<double> l = {std::sqrt(k0[0][0]), k0[1][0] / std::sqrt(k0[0][0])};
  Matrix rinv = inverse({{r0[0][0], r0[0][1]}, {r0[1][0], r0[1][1]}});
  // Unknowns: sex 1, 2 of trait 1 (0, 1), of trait 2 (2, 3), a of animals 1..8 (4..11).
  Matrix c = zeros(12);
  std::vector<double> b(12, 0.0);
  for (const Record& r : recs) {
    // Design of trait t: its sex and l_t a.
    const std::vector<std::vector<std::pair<int, double>>> z = {
        {{r.sex - 1, 1.0}, {3 + r.animal, l[0]}}, {{2 + r.sex - 1, 1.0}, {3 + r.animal, l[1]}}};
    const double y[2] = {r.gain, r.weight};
    for (int p = 0; p < 2; ++p)
      for (int q = 0; q < 2; ++q)
        for (const auto& [x1, v1] : z[static_cast<std::size_t>(p)]) {
          b[x1] += v1 * rinv[p][q] * y[q];
          for (const auto& [x2, v2] : z[static_cast<std::size_t>(q)]) c[x1][x2] += v1 * rinv[p][q] * v2;
        }
  }
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) c[4 + i][4 + j] += hinv[i][j];
  const std::vector<double> x = solve(c, b);

  TempDir dir;
  write_inverse(dir, hinv, {});
  dir.write("m.par",
            "DATA data.txt\ncalf 8\nsex 2\ngain\nweight\nEND\nANALYSIS MUV PC 2\nMODEL EQ\nFIX sex\nRAN calf GIN\n"
            "TRAIT gain 1 -99\nTRAIT weight 2 -99\nEND MODEL\nVAR calf 2 1\n3.0 1.2\n1.0\nVAR residual 2\n4.0 1.0\n6.0\n");
  const RunResult r = run_tarsil(dir.path(), {"--s1step12", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_NE(r.out.find("Iterative solution converged"), std::string::npos) << r.out;
  // The solution file holds the animals' solutions of the principal
  // component, a.
  const auto u = solutions(dir.read("RnSoln_calf.dat"));
  ASSERT_EQ(u.size(), 8u) << dir.read("RnSoln_calf.dat");
  double biggest = 0.0;
  for (int i = 1; i <= 8; ++i) {
    const double want = x[static_cast<std::size_t>(3 + i)];
    biggest = std::max(biggest, std::abs(want));
    EXPECT_NEAR(u.at({i, 1}), want, 2e-6) << "animal " << i << "\n" << dir.read("RnSoln_calf.dat");
  }
  EXPECT_GT(biggest, 0.01);
}

}  // namespace
}  // namespace tarsil::testing
