// The iterative-solution mode (--solvit): the solutions of each solver
// against a dense solve of the same mixed-model equations built here, the
// report of a solve that reaches its iterate limit, the element count left
// in MaxNonZeros and the growth of the row lists when that count is too
// small.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "case_models.h"
#include "dense_nrm.h"
#include "explicit_groups.h"
#include "lcg.h"
#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// A dense symmetric system C x = b of order n, solved through the
// eigenvalues of C (a generalised inverse: the equations of dependent
// fixed effects have no unique solution, the random effects do).
struct Dense {
  int n = 0;
  std::vector<double> c, b;
  explicit Dense(int order) : n(order), c(static_cast<std::size_t>(order * order), 0.0), b(static_cast<std::size_t>(order), 0.0) {}
  double& at(int i, int j) { return c[static_cast<std::size_t>(j * n + i)]; }
  // Adds v to (i, j) and (j, i).
  void add(int i, int j, double v) {
    at(i, j) += v;
    if (i != j) at(j, i) += v;
  }
  // The fixed-effect equations that depend on others (ridge on the first
  // nfixed equations, far below the precision compared) leave the random
  // effects' solutions unchanged.
  std::vector<double> solve(int nfixed = 0) const {
    std::vector<double> a = c, x = b;
    for (int i = 0; i < nfixed; ++i) a[static_cast<std::size_t>(i * n + i)] += 1e-9;
    int info = 0, one = 1;
    dpotrf_("L", &n, a.data(), &n, &info, 1);
    EXPECT_EQ(info, 0);
    dpotrs_("L", &n, &one, a.data(), &n, x.data(), &n, &info, 1);
    EXPECT_EQ(info, 0);
    return x;
  }
};

// The inverse of the numerator relationship matrix of a pedigree (animals
// 1..na, parents 0 when unknown, parents before offspring), densely.
std::vector<double> nrm_inverse(const std::vector<std::array<int, 3>>& ped) {
  const int na = static_cast<int>(ped.size());
  std::vector<double> a = tabular_nrm(ped);
  auto A = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(j * na + i)]; };
  int info = 0;
  dpotrf_("L", &na, a.data(), &na, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &na, a.data(), &na, &info, 1);
  EXPECT_EQ(info, 0);
  for (int j = 0; j < na; ++j)
    for (int i = 0; i < j; ++i) A(i, j) = A(j, i);
  return a;
}

// Solution lines of a random-effect file: identity -> solutions in file
// order (one per trait for a multivariate effect).
std::map<int, std::vector<double>> random_solutions(const std::string& text) {
  std::map<int, std::vector<double>> s;
  bool first = true;
  for (const auto& w : words_by_line(text)) {
    if (first) {
      first = false;
      continue;
    }
    if (w.size() >= 4) s[std::stoi(w[1])].push_back(std::stod(w[3]));
  }
  return s;
}

// ---- The animal model of the textbook example (sex, animal).

const char* calf_par =
    "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\nEND\n"
    "PEDS animal.ped\nANALYSIS UNI\nMODEL\nFIX sex\nRAN calf NRM\nTRAIT gain -99\nEND MODEL\n"
    "VAR calf 1\n20.0\nVAR residual 1\n40.0\n";

// Dense equations: sex 1, 2 (0, 1), animals 1..8 (2..9).
Dense calf_equations() {
  const auto ped = read_pedigree(read_file(source_path("tests/cases/mrode/animal.ped")));
  const int na = static_cast<int>(ped.size());
  Dense d(2 + na);
  for (const Calf& x : calves()) {
    const int cols[2] = {x.sex - 1, 2 + x.id - 1};
    for (int a = 0; a < 2; ++a) {
      d.b[static_cast<std::size_t>(cols[a])] += x.gain / 40.0;
      for (int b = 0; b <= a; ++b) d.add(cols[a], cols[b], 1.0 / 40.0);
    }
  }
  const auto ai = nrm_inverse(ped);
  for (int i = 0; i < na; ++i)
    for (int j = 0; j <= i; ++j) d.add(2 + i, 2 + j, ai[static_cast<std::size_t>(j * na + i)] / 20.0);
  return d;
}

RunResult run_calf(const TempDir& dir, const std::vector<std::string>& options) {
  dir.write("data.txt", read_file(source_path("tests/cases/mrode/data.txt")));
  dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
  dir.write("m.par", calf_par);
  std::vector<std::string> args = options;
  args.push_back("--batch");
  args.push_back("m.par");
  return run_tarsil(dir.path(), args);
}

double mean_gain() {
  double s = 0.0;
  for (const Calf& c : calves()) s += c.gain;
  return s / static_cast<double>(calves().size());
}

// The sex solutions of FixSolutions.out by level.
std::map<int, double> sex_solutions(const std::string& fixsol) {
  std::map<int, double> s;
  for (const auto& w : words_by_line(fixsol))
    if (w.size() >= 5 && w[0] == "1" && w[1] == "sex") s[std::stoi(w[3])] = std::stod(w[4]);
  return s;
}

TEST(IterativeSolution, EachSolverGivesTheDenseSolutionsOfTheAnimalModel) {
  const Dense d = calf_equations();
  const std::vector<double> x = d.solve();
  // Off-diagonal non-zeros of one triangle of the dense equations.
  long nnz = 0;
  for (int j = 0; j < d.n; ++j)
    for (int i = j + 1; i < d.n; ++i)
      if (std::abs(d.c[static_cast<std::size_t>(j * d.n + i)]) > 1e-12) ++nnz;
  struct Case {
    const char* option;
    const char* solver_line;
  };
  const Case cases[] = {{"--solvit12", "No. of PCG iterations"},
                        {"--solvita12", "No. of PCG iterations"},
                        {"--solvitgs12", "No. of Gauss-Seidel iterations"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    TempDir dir;
    const RunResult r = run_calf(dir, {c.option});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    // The solver's own line is one for the record (the log; the screen
    // under -v).
    EXPECT_NE(dir.read("TARSIL.log").find(c.solver_line), std::string::npos) << dir.read("TARSIL.log");
    EXPECT_NE(r.out.find("Iterative solution converged"), std::string::npos) << r.out;
    const auto sol = random_solutions(dir.read("RnSoln_calf.dat"));
    ASSERT_EQ(sol.size(), 8u) << dir.read("RnSoln_calf.dat");
    for (int i = 1; i <= 8; ++i) EXPECT_NEAR(sol.at(i).at(0), x[static_cast<std::size_t>(1 + i)], 2e-6) << "animal " << i;
    const auto sex = sex_solutions(dir.read("FixSolutions.out"));
    ASSERT_EQ(sex.size(), 2u) << dir.read("FixSolutions.out");
    for (int s = 1; s <= 2; ++s) EXPECT_NEAR(sex.at(s) + mean_gain(), x[static_cast<std::size_t>(s - 1)], 2e-5);
    const auto count = words_by_line(dir.read("MaxNonZeros"));
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(std::stol(count[0].at(0)), nnz);
  }
}

TEST(IterativeSolution, IterateLimitIsReportedAsNotConverged) {
  TempDir dir;
  const RunResult r = run_calf(dir, {"--solvit", "--solvmax2"});
  EXPECT_TRUE(ended_unconverged(r) || r.status == unconverged_exit_status) << r.status << r.out << r.err;
  EXPECT_EQ(r.status, unconverged_exit_status);
  EXPECT_NE(r.out.find("did NOT converge within 2 iterates"), std::string::npos) << r.out;
  EXPECT_TRUE(dir.exists("RnSoln_calf.dat"));
  // The log holds the report too.
  EXPECT_NE(dir.read("TARSIL.log").find("did NOT converge"), std::string::npos);
}

TEST(IterativeSolution, TooSmallMaxNonZerosGrowsTheListsAndIsRewritten) {
  TempDir dir;
  dir.write("MaxNonZeros", " 3\n");
  const RunResult r = run_calf(dir, {"--solvit12"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_NE(r.out.find("MaxNonZeros read ="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Row lists grown: capacity 3 too small"), std::string::npos) << r.out;
  const Dense d = calf_equations();
  const std::vector<double> x = d.solve();
  const auto sol = random_solutions(dir.read("RnSoln_calf.dat"));
  ASSERT_EQ(sol.size(), 8u);
  for (int i = 1; i <= 8; ++i) EXPECT_NEAR(sol.at(i).at(0), x[static_cast<std::size_t>(1 + i)], 2e-6);
  const long count = std::stol(words_by_line(dir.read("MaxNonZeros")).at(0).at(0));
  EXPECT_GT(count, 3);
  // The next run reads the exact count and needs no growth.
  const RunResult again = run_calf(dir, {"--solvit"});
  ASSERT_TRUE(ended_normally(again)) << again.out;
  EXPECT_EQ(again.out.find("Row lists grown"), std::string::npos) << again.out;
}

// A MaxNonZeros that holds no count of elements is not used, said in one
// line; the run solves as without the file and writes the count afresh.
TEST(IterativeSolution, DamagedMaxNonZerosIsNotUsedAndIsRewritten) {
  const Dense d = calf_equations();
  const std::vector<double> x = d.solve();
  for (const char* damaged : {"", "x\n", "0\n", "-5\n", "1e308\n", "3000000000\n"}) {
    SCOPED_TRACE(damaged);
    TempDir dir;
    dir.write("MaxNonZeros", damaged);
    const RunResult r = run_calf(dir, {"--solvit12"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NE(r.out.find("\"MaxNonZeros\" is not used ("), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("MaxNonZeros read ="), std::string::npos) << r.out;
    const auto sol = random_solutions(dir.read("RnSoln_calf.dat"));
    ASSERT_EQ(sol.size(), 8u);
    for (int i = 1; i <= 8; ++i) EXPECT_NEAR(sol.at(i).at(0), x[static_cast<std::size_t>(1 + i)], 2e-6);
    const auto count = words_by_line(dir.read("MaxNonZeros"));
    ASSERT_EQ(count.size(), 1u);
    EXPECT_GT(std::stol(count[0].at(0)), 0);
  }
}

TEST(IterativeSolution, RefusesWhatTheModeCannotSolve) {
  struct Case {
    std::vector<std::string> options;
    std::string special;
    const char* message;
  };
  const Case cases[] = {
      // Outlier statistics of random effects need the factor.
      {{"--solvit"}, "SPECIAL\nAOM-RAN\nEND\n", "AOM-RAN"},
      // A group level that is no animal of the pedigree.
      {{"--solvit"}, "PSEUDOFIX\ncalf 999\nEND\nSPECIAL\nGGROUP calf\n5.0\nEND\n",
       "PSEUDOFIX: animal 999 of random effect \"calf\" (line 20 of \"m.par\") is no animal of its relationship matrix"},
      // The matrix of GGROUP is among the traits of the effect (one here),
      // not among the groups: values beyond it are refused, on its line or
      // on the lines after it, and so is a word after the effect's name.
      {{"--solvit"}, "PSEUDOFIX\ncalf 1\ncalf 2\nEND\nSPECIAL\nGGROUP calf\n0.3 0 0 0.4 0 0.5\nEND\n",
       "GGROUP calf: \"0\" after the last of the 1 value of its matrix"},
      {{"--solvit"}, "PSEUDOFIX\ncalf 1\ncalf 2\nEND\nSPECIAL\nGGROUP calf\n0.3\n0.4\nEND\n",
       "GGROUP calf: a line of values after the 1 value of its matrix"},
      {{"--solvit"}, "PSEUDOFIX\ncalf 1\ncalf 2\nEND\nSPECIAL\nGGROUP calf\n0.3\n# a note\n\n0.4 0.5\nEND\n",
       "Current line : \"0.4 0.5\" (line 28 of \"m.par\")"},
      {{"--solvit"}, "PSEUDOFIX\ncalf 1\ncalf 2\nEND\nSPECIAL\nGGROUP calf 0.3\nEND\n", "GGROUP calf 0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    dir.write("data.txt", read_file(source_path("tests/cases/mrode/data.txt")));
    dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
    dir.write("m.par", std::string(calf_par) + c.special);
    std::vector<std::string> args = c.options;
    args.push_back("--batch");
    args.push_back("m.par");
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_TRUE(stopped_with(r, c.message)) << r.status << r.out << r.err;
    EXPECT_FALSE(dir.exists("RnSoln_calf.dat"));
  }
}

// ---- A factor-analytic pair (--sweet1): the common and the specific
// factor of each calf share one block of two equations per level, each
// with the relationship inverse at unit variance (the covariance matrices
// of the pair do not enter), both with coefficient 1 in the records.
TEST(IterativeSolution, FactorAnalyticPairOfEachSolver) {
  const auto ped = read_pedigree(read_file(source_path("tests/cases/mrode/animal.ped")));
  const int na = static_cast<int>(ped.size());
  Dense d(2 + 2 * na);
  for (const Calf& x : calves()) {
    const int cols[3] = {x.sex - 1, 2 + x.id - 1, 2 + na + x.id - 1};
    for (int a = 0; a < 3; ++a) {
      d.b[static_cast<std::size_t>(cols[a])] += x.gain / 40.0;
      for (int b = 0; b <= a; ++b) d.add(cols[a], cols[b], 1.0 / 40.0);
    }
  }
  const auto ai = nrm_inverse(ped);
  for (int f = 0; f < 2; ++f)
    for (int i = 0; i < na; ++i)
      for (int j = 0; j <= i; ++j) d.add(2 + f * na + i, 2 + f * na + j, ai[static_cast<std::size_t>(j * na + i)]);
  const std::vector<double> x = d.solve();
  // Data with a second animal column for the specific factor.
  std::string data;
  for (const Calf& c : calves())
    data += std::to_string(c.id) + " " + std::to_string(c.sex) + " " + std::to_string(c.sire) + " " +
            std::to_string(c.dam) + " " + std::to_string(c.gain) + " " + std::to_string(c.id) + "\n";
  for (const char* option : {"--solvit12", "--solvita12", "--solvitgs12"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    dir.write("data.txt", data);
    dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
    dir.write("m.par",
              "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\ncalfs\nEND\nPEDS animal.ped\nANALYSIS UNI\nMODEL\n"
              "FIX sex\nRAN calf NRM\nRAN calfs NRM\nTRAIT gain -99\nEND MODEL\nVAR calf 1\n20.0\nVAR calfs 1\n"
              "10.0\nVAR residual 1\n40.0\n");
    const RunResult r = run_tarsil(dir.path(), {option, "--sweet1", "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NE(r.out.find("Iterative solution converged"), std::string::npos) << r.out;
    for (int f = 0; f < 2; ++f) {
      std::map<int, double> sol;
      for (const auto& w : words_by_line(dir.read(f == 0 ? "RnSoln_calf.dat" : "RnSoln_calfs.dat")))
        if (w.size() >= 4 && w[0] != "Run") sol[std::stoi(w[1])] = std::stod(w[3]);
      ASSERT_EQ(static_cast<int>(sol.size()), na) << f;
      for (int i = 1; i <= na; ++i)
        EXPECT_NEAR(sol.at(i), x[static_cast<std::size_t>(2 + f * na + i - 1)], 2e-7) << "factor " << f << " animal " << i;
    }
  }
}

// ---- Models that --sweet1 does not solve: the correlated direct and
// maternal effects of the example, refused before the recoding; the same
// two effects uncorrelated, refused at the first record that gives them
// other levels. Each says what to give; no solution is written.
TEST(IterativeSolution, SweetRefusesPairsOfEffectsWithLevelsOfTheirOwn) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> edit;
    const char* said;
  };
  const Case cases[] = {
      {"correlated", [](const std::string& p) { return p; },
       " ... this model has a pair of correlated effects with levels of their own"},
      {"uncorrelated",
       [](const std::string& p) {
         std::string t = p;
         t.replace(t.find("VAR animal+mother 2\n2.0 0.0\n1.0\n"), 32, "VAR animal 1\n2.0\nVAR mother 1\n1.0\n");
         return t;
       },
       " ... the pair \"animal\" and \"mother\" of trait 1 \"bwt\": a record gives them other levels (codes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const char* f : {"gryphon.dat", "gryphon.ped"}) dir.write(f, read_file(source_path(std::string("examples/maternal/") + f)));
    dir.write("m.par", c.edit(read_file(source_path("examples/maternal/maternal.par"))));
    const RunResult r = run_tarsil(dir.path(), {"--sweet1", "--batch", "m.par"});
    EXPECT_TRUE(stopped_with(r, c.said));
    EXPECT_TRUE(stopped_with(r, "solve this model with --solvit, or leave out --sweet") ||
                stopped_with(r, "solve it with --solvit, or leave out --sweet"));
    EXPECT_EQ(r.out.find("equation slots"), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("RnSoln_animal.dat"));
  }
}

// ---- Two unknown-parent groups fitted explicitly (an "IDE" effect of a
// very large variance), against the printed solutions through estimable
// functions (sex and groups are confounded). The solvers run the check of
// dependent fixed levels as --blup does: the groups act as fixed effects,
// and group 2, which completes the combination the sexes absorb, is set to
// zero with the line --blup writes, its solution 0 marked ** as there; the
// others are the dense solution of the equations without it (group 1 at
// 1.76875, the difference of the groups), which every solver reaches at
// every criterion, 1e-14 too (their equations no longer hold the
// eigenvalue of 1e-10).
//
// With --nolsq the solvers solve the 12 equations as they stand, the
// combination of the groups decided by their variance alone. The conjugate
// gradients meet the bound of the error at 1e-12. At 1e-14 the residual
// that the conjugate gradients carry falls on below the true residual
// b - C x: they once said they converged on it; they go on now from the
// true one, and say what holds them (status 4): the rounding of the
// numbers, which holds the true residual of the scaled solver above its
// limit (a restart from it gets no further), and the bound of the
// diagonal preconditioner, which stops falling at some 30 times its
// limit. The combination of sex and groups that only the variance of 1e10
// decides moves Gauss-Seidel by some 1e-9 an iterate, shrinking by a
// factor of 1 - 1e-10: its error in the norm of the equations stays at
// 6.9e-6 of the solutions' (the dense solution of the 12 equations) from
// iterate 300 on, so at 1e-12 as at 1e-14 its bound stops falling above
// its limit (1.5e-5 after 860 iterates) and the run says so (status 4),
// where the bound from the changes of single iterates said it converged
// at 1e-12 after 420. At 1e-8 and 1e-10 the bound of its falls said it
// converged after 260 and 360 iterates with that error (limits 1e-6 and
// 1e-8), the groups at 0.7857 and -0.9830 where the dense solution of the
// equations has them at 0.8844 and -0.8844; the conjugate gradients on the
// equations of the error now find it above the limit and the iterations
// go on from their step. The estimable functions are right in every run;
// where the run says it converged, the groups and the animals are those of
// the dense solution (the data less their mean move only sex).
TEST(IterativeSolution, GeneticGroupsThroughEstimableFunctions) {
  const double q1[8] = {0.5, 0.5, 0.5, 0.25, 0.5, 0.5, 0.375, 0.5};
  const double book_u[8] = {-0.76706148, -0.92310585, -0.96296296, -1.26790750,
                            -1.09907877, -0.72776838, -1.33840948, -0.76790750};
  const double book_g2 = -1.76875353;
  const testing::ExplicitGroups groups;
  const std::vector<long double> dense = testing::dense_solution(groups.n, groups.c, groups.b);
  // The equations without group 2 (equation 3 from 0), its solution 0.
  const std::vector<long double> without_group2 = [&] {
    const int m = groups.n - 1;
    std::vector<double> c, b;
    for (int i = 0; i < groups.n; ++i) {
      if (i == 3) continue;
      b.push_back(groups.b[static_cast<std::size_t>(i)]);
      for (int j = 0; j < groups.n; ++j)
        if (j != 3) c.push_back(groups.c[static_cast<std::size_t>(i * groups.n + j)]);
    }
    std::vector<long double> x = testing::dense_solution(m, c, b);
    x.insert(x.begin() + 3, 0.0L);
    return x;
  }();
  const struct {
    const char* option;
    bool nolsq;       // the check of dependent levels skipped
    const char* end;  // nullptr: converged
  } cases[] = {{"--solvit12", false, nullptr},
               {"--solvit14", false, nullptr},
               {"--solvita14", false, nullptr},
               {"--solvitgs8", false, nullptr},
               {"--solvitgs12", false, nullptr},
               {"--solvitgs14", false, nullptr},
               {"--solvit12", true, nullptr},
               {"--solvita12", true, nullptr},
               {"--solvitgs8", true, nullptr},
               {"--solvitgs10", true, nullptr},
               {"--solvitgs12", true, "stopped falling above its limit"},
               {"--solvit14", true, "the rounding of the numbers keeps that residual from falling further"},
               {"--solvita14", true, "stopped falling above its limit"},
               {"--solvitgs14", true, "stopped falling above its limit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + (c.nolsq ? " --nolsq" : ""));
    TempDir dir;
    write_genetic_groups_example(dir);
    std::vector<std::string> args = {c.option, "--batch", "m.par"};
    if (c.nolsq) args.insert(args.begin(), "--nolsq");
    const RunResult r = run_tarsil(dir.path(), args);
    if (c.end != nullptr) {
      ASSERT_EQ(r.status, unconverged_exit_status) << r.out << r.err;
      EXPECT_NE(r.out.find("the bound on the relative error"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.end), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Iterative solution converged"), std::string::npos) << r.out;
    } else {
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      EXPECT_NE(r.out.find("Iterative solution converged"), std::string::npos) << r.out;
    }
    const char* zeroed = " -> set to zero as a level of a fixed effect: group 2;";
    EXPECT_EQ(r.out.find(zeroed) != std::string::npos, !c.nolsq) << r.out;
    const auto u = random_solutions(dir.read("RnSoln_calf.dat"));
    ASSERT_EQ(u.size(), 8u);
    std::vector<double> g;
    std::vector<bool> marked;
    {
      bool first = true;
      for (const auto& w : words_by_line(dir.read("RnSoln_gg.dat"))) {
        if (first) {
          first = false;
          continue;
        }
        if (w.size() >= 4) {
          g.push_back(std::stod(w[3]));
          marked.push_back(w.back() == "**");
        }
      }
    }
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(marked, (std::vector<bool>{false, !c.nolsq}));
    if (!c.nolsq) {
      EXPECT_EQ(g[1], 0.0);
    }
    EXPECT_NEAR(g[1] - g[0], book_g2, 2e-5);
    std::vector<double> ustar(8);
    for (int i = 0; i < 8; ++i) ustar[static_cast<std::size_t>(i)] = u.at(i + 1).at(0) + q1[i] * g[0] + (1.0 - q1[i]) * g[1];
    for (int i = 0; i < 8; ++i)
      EXPECT_NEAR(ustar[static_cast<std::size_t>(i)] - ustar[0], book_u[i] - book_u[0], 2e-5) << "animal " << i + 1;
    if (c.end == nullptr) {
      const std::vector<long double>& x = c.nolsq ? dense : without_group2;
      for (int k = 0; k < 2; ++k)
        EXPECT_NEAR(g[static_cast<std::size_t>(k)], static_cast<double>(x[2 + k]), 2e-5) << "group " << k + 1;
      for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(u.at(i + 1).at(0), static_cast<double>(x[4 + i]), 2e-5) << "animal " << i + 1;
    }
  }
}

// ---- Genetic groups with a covariance matrix of their own (SPECIAL
// GGROUP): groups 1 (sires) and 2 (dams) stand for the unknown parents and
// are levels of the animal effect treated as fixed; 12 has group 1 and an
// unknown dam. The dense equations hold the animal effect with the groups
// fitted through the proportions Q of each animal's genes from them,
// [A^-1, -A^-1 Q; -Q'A^-1, Q'A^-1 Q] / var(calf), A among the animals with
// group parents unknown, and the inverse group variance added to each
// group's diagonal. The direct solve with the groups fitted explicitly
// gives the same solutions.
const char* grouped_ped = "1 0 0\n2 0 0\n11 1 2\n12 1 0\n13 1 2\n14 11 2\n15 13 12\n16 11 12\n17 14 15\n18 14 16\n";
const char* grouped_data = "14 1 11 2 4.5\n15 2 13 12 2.9\n16 2 11 12 3.9\n17 1 14 15 3.5\n18 1 14 16 5.0\n";

// The pedigree above: levels in its order (the groups first), the animals
// renumbered with group parents unknown, Q, A among the animals and the
// relationship part of the equations over all levels.
struct GroupedPedigree {
  static constexpr int ng = 2;
  std::vector<std::array<int, 3>> ped = read_pedigree(grouped_ped);
  int n = static_cast<int>(ped.size()), na = n - ng;
  std::map<int, int> row;                     // identity -> level
  std::vector<std::array<int, 3>> animals;    // 1..na
  std::vector<std::array<double, 2>> q;       // per level
  std::vector<double> a, astar;               // na x na, n x n
  GroupedPedigree() : q(static_cast<std::size_t>(n), {0.0, 0.0}), astar(static_cast<std::size_t>(n * n), 0.0) {
    for (int i = 0; i < n; ++i) row[ped[static_cast<std::size_t>(i)][0]] = i;
    for (int i = ng; i < n; ++i) {
      std::array<int, 3> x = {i - ng + 1, 0, 0};
      for (std::size_t k = 1; k <= 2; ++k) {
        const int p = ped[static_cast<std::size_t>(i)][k];
        if (p == 0) continue;
        const int r = row.at(p);
        auto& qi = q[static_cast<std::size_t>(i)];
        if (r < ng) {
          qi[static_cast<std::size_t>(r)] += 0.5;
        } else {
          x[k] = r - ng + 1;
          for (std::size_t g = 0; g < ng; ++g) qi[g] += 0.5 * q[static_cast<std::size_t>(r)][g];
        }
      }
      animals.push_back(x);
    }
    a = tabular_nrm(animals);
    const std::vector<double> ai = nrm_inverse(animals);
    // [A^-1, -A^-1 Q; -Q'A^-1, Q'A^-1 Q]
    for (int i = 0; i < na; ++i)
      for (int j = 0; j < na; ++j) {
        const double v = ai[static_cast<std::size_t>(j * na + i)];
        at(ng + i, ng + j) += v;
        for (std::size_t g = 0; g < ng; ++g) {
          const double w = v * q[static_cast<std::size_t>(ng + j)][g];
          at(ng + i, static_cast<int>(g)) -= w;
          at(static_cast<int>(g), ng + i) -= w;
          for (std::size_t h = 0; h < ng; ++h) at(static_cast<int>(h), static_cast<int>(g)) += q[static_cast<std::size_t>(ng + i)][h] * w;
        }
      }
  }
  double& at(int i, int j) { return astar[static_cast<std::size_t>(j * n + i)]; }
  double inbreeding(int level) const {
    return level < ng ? 0.0 : a[static_cast<std::size_t>((level - ng) * na + level - ng)] - 1.0;
  }
};

TEST(IterativeSolution, GeneticGroupsWithTheirOwnVariance) {
  GroupedPedigree gp;
  const int n = gp.n, ng = gp.ng, na = gp.na;
  const auto& ped = gp.ped;
  const auto& row = gp.row;
  const auto& q = gp.q;
  const auto& a = gp.a;
  const auto records = words_by_line(grouped_data);
  auto dense = [&](double group_variance) {
    Dense d(2 + n);  // sex 1, 2; then the levels in pedigree order
    for (const auto& w : records) {
      const int cols[2] = {std::stoi(w[1]) - 1, 2 + row.at(std::stoi(w[0]))};
      for (int x = 0; x < 2; ++x) {
        d.b[static_cast<std::size_t>(cols[x])] += std::stod(w[4]) / 40.0;
        for (int y = 0; y <= x; ++y) d.add(cols[x], cols[y], 1.0 / 40.0);
      }
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) d.at(2 + i, 2 + j) += gp.at(i, j) / 20.0;
    for (int g = 0; g < ng; ++g) d.at(2 + g, 2 + g) += 1.0 / group_variance;
    return d.solve();
  };
  const std::vector<double> wide = dense(5.0), narrow = dense(0.01);
  // The two variances give different solutions.
  ASSERT_GT(std::abs(wide[2] - narrow[2]), 1e-3);
  double ybar = 0.0;
  for (const auto& w : records) ybar += std::stod(w[4]) / static_cast<double>(records.size());

  struct Case {
    const char* option;
    double group_variance;
  };
  const Case cases[] = {{"--solvit14", 5.0}, {"--solvit14", 0.01}, {"--solvita14", 5.0}, {"--solvitgs14", 0.01}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + std::to_string(c.group_variance));
    const std::vector<double>& x = c.group_variance == 5.0 ? wide : narrow;
    TempDir dir;
    dir.write("data.txt", grouped_data);
    dir.write("animal.ped", grouped_ped);
    std::ostringstream par;
    par << "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\nEND\nPEDS animal.ped\nANALYSIS UNI\nMODEL\nFIX sex\n"
           "RAN calf NRM\nTRAIT gain -99\nEND MODEL\nVAR calf 1\n20.0\nVAR residual 1\n40.0\n"
           "PSEUDOFIX\ncalf 1\ncalf 2\nEND\nSPECIAL\nGGROUP calf\n"
        << c.group_variance << "\nEND\n";
    dir.write("m.par", par.str());
    const RunResult r = run_tarsil(dir.path(), {c.option, "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NE(r.out.find("Iterative solution converged"), std::string::npos) << r.out;
    std::map<int, std::vector<std::string>> lines;
    for (const auto& w : words_by_line(dir.read("RnSoln_calf.dat")))
      if (w.size() >= 5 && w[0] != "Run") lines[std::stoi(w[1])] = w;
    ASSERT_EQ(static_cast<int>(lines.size()), n) << dir.read("RnSoln_calf.dat");
    for (const auto& [id, w] : lines) {
      const int i = row.at(id);
      const double want = x[static_cast<std::size_t>(2 + i)];
      EXPECT_NEAR(std::stod(w[3]), want, 2e-6 + 2e-6 * std::abs(want)) << "level " << id;
      // Inbreeding in per cent: none through the groups.
      EXPECT_NEAR(std::stod(w[4]), 100.0 * gp.inbreeding(i), 1e-3) << "level " << id;
    }
    const auto sex = sex_solutions(dir.read("FixSolutions.out"));
    ASSERT_EQ(sex.size(), 2u);
    for (int s = 1; s <= 2; ++s) EXPECT_NEAR(sex.at(s) + ybar, x[static_cast<std::size_t>(s - 1)], 2e-5);
    if (&c == &cases[0]) {
      // A second run takes the stored inverse over, groups marked, and
      // computes the same inbreeding again.
      const std::string first = dir.read("RnSoln_calf.dat");
      const RunResult again = run_tarsil(dir.path(), {c.option, "--batch", "m.par"});
      ASSERT_TRUE(ended_normally(again)) << again.out << again.err;
      EXPECT_NE(again.out.find("NRM inverse found"), std::string::npos) << again.out;
      EXPECT_EQ(dir.read("RnSoln_calf.dat"), first);
    }
  }
  EXPECT_NEAR(a[static_cast<std::size_t>(7 * na + 7)], 1.125, 1e-12);  // 18 of half sibs 14 and 16

  // The direct solve of the same model with the groups fitted explicitly,
  // as an effect of their own with the proportions in the pedigree file:
  // u + Q g and g are the solutions above; so too of the iterative
  // solution of pairs (--ampair), whose recoding gives the groups' effect,
  // without a data column, no equation of a level of its own.
  std::ostringstream explicit_ped;
  for (int i = ng; i < n; ++i) {
    const auto& p = ped[static_cast<std::size_t>(i)];
    explicit_ped << p[0];
    for (int k = 1; k <= 2; ++k) explicit_ped << " " << (p[static_cast<std::size_t>(k)] > ng ? p[static_cast<std::size_t>(k)] : 0);
    explicit_ped << " 1";
    for (int g = 0; g < ng; ++g) explicit_ped << " " << std::lround(10000.0 * q[static_cast<std::size_t>(i)][static_cast<std::size_t>(g)]);
    explicit_ped << "\n";
  }
  for (const char* option : {"--blup", "--ampair"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    dir.write("data.txt", grouped_data);
    dir.write("ped.txt", explicit_ped.str());
    dir.write("m.par",
              "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\nEND\nPEDS ped.txt +GGRP 2\nANALYSIS UNI\n"
              "MODEL\nFIX sex\nRAN calf NRM\nRAN gg IDE\nTRAIT gain -99\nEND MODEL\n"
              "VAR calf 1\n20.0\nVAR gg 1\n5.0\nVAR residual 1\n40.0\nSPECIAL\nGENGROUPS gg 2 10000\nEND\n");
    const RunResult r = run_tarsil(dir.path(), {option, "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const auto u = random_solutions(dir.read("RnSoln_calf.dat"));
    std::vector<double> g;
    for (const auto& w : words_by_line(dir.read("RnSoln_gg.dat")))
      if (w.size() >= 4 && w[0] != "Run") g.push_back(std::stod(w[3]));
    ASSERT_EQ(static_cast<int>(u.size()), na);
    ASSERT_EQ(static_cast<int>(g.size()), ng);
    for (int k = 0; k < ng; ++k) EXPECT_NEAR(g[static_cast<std::size_t>(k)], wide[static_cast<std::size_t>(2 + k)], 2e-6) << "group " << k + 1;
    for (int i = ng; i < n; ++i) {
      const int id = ped[static_cast<std::size_t>(i)][0];
      double ustar = u.at(id).at(0);
      for (int k = 0; k < ng; ++k) ustar += q[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] * g[static_cast<std::size_t>(k)];
      EXPECT_NEAR(ustar, wide[static_cast<std::size_t>(2 + i)], 4e-6) << "animal " << id;
    }
  }
}

// The same groups on two traits, both recorded: each group's block of two
// equations gets the inverse of the groups' covariance matrix, which
// couples the traits.
TEST(IterativeSolution, GeneticGroupsWithACovarianceMatrixOfTwoTraits) {
  GroupedPedigree gp;
  const int n = gp.n, ng = gp.ng;
  const char* data = "14 1 11 2 4.5 7.1\n15 2 13 12 2.9 3.3\n16 2 11 12 3.9 6.0\n17 1 14 15 3.5 2.2\n18 1 14 16 5.0 8.4\n";
  auto inverse = [](double a11, double a12, double a22) {
    const double det = a11 * a22 - a12 * a12;
    return std::array<std::array<double, 2>, 2>{{{a22 / det, -a12 / det}, {-a12 / det, a11 / det}}};
  };
  const auto gi = inverse(20, 5, 10), ri = inverse(40, 10, 30), ci = inverse(5, 1, 2);
  auto fx = [](int s, int t) { return 2 * (s - 1) + t; };          // sex s, trait t (0, 1)
  auto an = [](int level, int t) { return 4 + 2 * level + t; };  // level in pedigree order
  Dense d(4 + 2 * n);
  for (const auto& w : words_by_line(data)) {
    const int sex = std::stoi(w[1]), level = gp.row.at(std::stoi(w[0]));
    const double y[2] = {std::stod(w[4]), std::stod(w[5])};
    for (int t = 0; t < 2; ++t)
      for (int u = 0; u < 2; ++u) {
        const double r = ri[static_cast<std::size_t>(t)][static_cast<std::size_t>(u)];
        for (int ct : {fx(sex, t), an(level, t)}) {
          d.b[static_cast<std::size_t>(ct)] += r * y[u];
          for (int cu : {fx(sex, u), an(level, u)}) d.at(ct, cu) += r;
        }
      }
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int t = 0; t < 2; ++t)
        for (int u = 0; u < 2; ++u) d.at(an(i, t), an(j, u)) += gp.at(i, j) * gi[static_cast<std::size_t>(t)][static_cast<std::size_t>(u)];
  for (int g = 0; g < ng; ++g)
    for (int t = 0; t < 2; ++t)
      for (int u = 0; u < 2; ++u) d.at(an(g, t), an(g, u)) += ci[static_cast<std::size_t>(t)][static_cast<std::size_t>(u)];
  const std::vector<double> x = d.solve();

  // The matrix on one line, or over two with a note and an option after it.
  for (const auto& [option, matrix] : {std::pair{"--solvit14", "5.0 1.0 2.0\n"},
                                       std::pair{"--solvitgs14", "5.0 1.0\n 2.0\n# groups\nMECOVS0\n"}}) {
    SCOPED_TRACE(option);
    TempDir dir;
    dir.write("data.txt", data);
    dir.write("animal.ped", grouped_ped);
    dir.write("m.par",
              std::string("DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\nwt\nEND\nPEDS animal.ped\nANALYSIS MUV 2\nMODEL EQ\n"
                          "FIX sex\nRAN calf NRM\nTRAIT gain 1 -99\nTRAIT wt 2 -99\nEND MODEL\nVAR calf 2\n20 5\n 10\n"
                          "VAR residual 2\n40 10\n 30\nPSEUDOFIX\ncalf 1\ncalf 2\nEND\nSPECIAL\nGGROUP calf\n") +
                  matrix + "END\n");
    const RunResult r = run_tarsil(dir.path(), {option, "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const auto sol = random_solutions(dir.read("RnSoln_calf.dat"));
    ASSERT_EQ(static_cast<int>(sol.size()), n);
    for (const auto& [id, v] : sol) {
      ASSERT_EQ(v.size(), 2u) << "level " << id;
      for (int t = 0; t < 2; ++t) {
        const double want = x[static_cast<std::size_t>(an(gp.row.at(id), t))];
        EXPECT_NEAR(v[static_cast<std::size_t>(t)], want, 2e-6 + 2e-6 * std::abs(want)) << "level " << id << " trait " << t + 1;
      }
    }
    // The option after the matrix is read (and passed over, as the
    // analysis is no random regression).
    EXPECT_EQ(r.out.find("option only valid for MRR - ignored") != std::string::npos,
              std::string(matrix).find("MECOVS0") != std::string::npos);
  }
}

// ---- Three traits with missing records, two fixed effects (one set of
// dependent equations), a covariable and the animal effect.

struct Record {
  int trait, animal, hys, sex;
  double age, y;
};

// The dense factorisations of the references in one thread: a team on a
// busy machine makes them slower, not faster, at these orders.
struct OneThread {
  int before = omp_get_max_threads();
  OneThread() { omp_set_num_threads(1); }
  ~OneThread() { omp_set_num_threads(before); }
};

TEST(IterativeSolution, MultivariateWithMissingTraitsAndCovariable) {
  const OneThread one;
  const std::string ped_text = read_file(source_path("tests/cases/multitrait/gen3.ped"));
  const std::string dat_text = read_file(source_path("tests/cases/multitrait/gen3.dat"));
  const auto ped = read_pedigree(ped_text);
  const int na = static_cast<int>(ped.size());
  std::vector<Record> recs;
  {
    std::istringstream in(dat_text);
    for (Record x; in >> x.trait >> x.animal >> x.hys >> x.sex >> x.age >> x.y;) recs.push_back(x);
  }
  // The herd-year-season codes are not 1..24: their levels by code.
  std::map<int, int> hys_level;
  for (const Record& x : recs) hys_level[x.hys] = 0;
  {
    int l = 0;
    for (auto& [code, level] : hys_level) level = l++;
  }
  ASSERT_EQ(hys_level.size(), 24u);
  const double g[3][3] = {{3, 2.2, 0.7}, {2.2, 10, 1.3}, {0.7, 1.3, 1}};
  const double rr[3][3] = {{4, 1.8, 0.6}, {1.8, 20, 1.3}, {0.6, 1.3, 2}};
  // Equations: per trait t: hys 24, sex 2, age 1 (27 each), then animals
  // (3 per animal).
  const int nf = 27;
  auto fx = [&](int t, int k) { return (t - 1) * nf + k; };
  auto an = [&](int a, int t) { return 3 * nf + (a - 1) * 3 + (t - 1); };
  Dense d(3 * nf + 3 * na);
  // Records grouped by animal (consecutive lines).
  for (std::size_t i = 0; i < recs.size();) {
    std::size_t j = i;
    while (j < recs.size() && recs[j].animal == recs[i].animal) ++j;
    const int m = static_cast<int>(j - i);
    std::vector<double> rs(static_cast<std::size_t>(m * m));
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < m; ++b)
        rs[static_cast<std::size_t>(b * m + a)] = rr[recs[i + a].trait - 1][recs[i + b].trait - 1];
    int info = 0;
    dpotrf_("L", &m, rs.data(), &m, &info, 1);
    dpotri_("L", &m, rs.data(), &m, &info, 1);
    for (int b = 0; b < m; ++b)
      for (int a = 0; a < b; ++a) rs[static_cast<std::size_t>(b * m + a)] = rs[static_cast<std::size_t>(a * m + b)];
    // Design columns of each record.
    std::vector<std::vector<std::pair<int, double>>> z(static_cast<std::size_t>(m));
    for (int a = 0; a < m; ++a) {
      const Record& x = recs[i + a];
      z[static_cast<std::size_t>(a)] = {{fx(x.trait, hys_level.at(x.hys)), 1.0},
                                        {fx(x.trait, 24 + x.sex - 1), 1.0},
                                        {fx(x.trait, 26), x.age},
                                        {an(x.animal, x.trait), 1.0}};
    }
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < m; ++b) {
        const double w = rs[static_cast<std::size_t>(b * m + a)];
        for (const auto& [ca, va] : z[static_cast<std::size_t>(a)]) {
          d.b[static_cast<std::size_t>(ca)] += va * w * recs[i + b].y;
          for (const auto& [cb, vb] : z[static_cast<std::size_t>(b)]) d.at(ca, cb) += va * w * vb;
        }
      }
    i = j;
  }
  const auto ai = nrm_inverse(ped);
  std::vector<double> gi(9);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) gi[static_cast<std::size_t>(b * 3 + a)] = g[a][b];
  {
    int info = 0, three = 3;
    dpotrf_("L", &three, gi.data(), &three, &info, 1);
    dpotri_("L", &three, gi.data(), &three, &info, 1);
    for (int b = 0; b < 3; ++b)
      for (int a = 0; a < b; ++a) gi[static_cast<std::size_t>(b * 3 + a)] = gi[static_cast<std::size_t>(a * 3 + b)];
  }
  for (int i = 1; i <= na; ++i)
    for (int j = 1; j <= na; ++j) {
      const double v = ai[static_cast<std::size_t>((j - 1) * na + (i - 1))];
      if (v == 0.0) continue;
      for (int s = 1; s <= 3; ++s)
        for (int t = 1; t <= 3; ++t) d.at(an(i, s), an(j, t)) += v * gi[static_cast<std::size_t>((t - 1) * 3 + (s - 1))];
    }
  const std::vector<double> x = d.solve(3 * nf);
  double biggest = 0.0;
  for (int a = 1; a <= na; ++a)
    for (int t = 1; t <= 3; ++t) biggest = std::max(biggest, std::abs(x[static_cast<std::size_t>(an(a, t))]));

  for (const char* option : {"--solvit12", "--solvita12", "--solvitgs12"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    dir.write("gen3.ped", ped_text);
    dir.write("gen3.dat", dat_text);
    dir.write("gen3.par", read_file(source_path("tests/cases/multitrait/gen3.par")));
    const RunResult r = run_tarsil(dir.path(), {option, "--batch", "gen3.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const auto sol = random_solutions(dir.read("RnSoln_animal.dat"));
    ASSERT_EQ(static_cast<int>(sol.size()), na);
    double worst = 0.0;
    for (const auto& [a, v] : sol) {
      ASSERT_EQ(v.size(), 3u) << "animal " << a;
      for (int t = 1; t <= 3; ++t)
        worst = std::max(worst, std::abs(v[static_cast<std::size_t>(t - 1)] - x[static_cast<std::size_t>(an(a, t))]));
    }
    EXPECT_LT(worst, 1e-5 * biggest) << "largest solution " << biggest;
  }
}

// ---- Random regressions on days in milk (Legendre polynomials of order
// 2, the range of the data mapped to [-1, 1]) for the animal (relationship
// inverse) and its permanent environment (identity), a herd effect and a
// homogeneous residual: the equations of one record add phi phi' to the
// coefficient blocks of both effects.

// The inverse of a symmetric 2 x 2 matrix (a11, a12, a22).
std::array<double, 3> inverse2(double a11, double a12, double a22) {
  const double det = a11 * a22 - a12 * a12;
  return {a22 / det, -a12 / det, a11 / det};
}

TEST(IterativeSolution, RandomRegressionsOfAnimalAndPermanentEnvironment) {
  const int kDay[5] = {10, 70, 130, 190, 260};
  const int n = 40, nbase = 8, npe = n - nbase;
  Lcg r{4711};
  std::vector<std::array<int, 3>> ped;
  std::ostringstream ped_text, dat;
  dat.precision(10);
  struct Test {
    int animal, herd, day;
    double y;
  };
  std::vector<Test> recs;
  for (int i = 1; i <= n; ++i) {
    int s = 0, d = 0;
    if (i > nbase) {
      s = 1 + static_cast<int>(r.uniform() * 4);
      d = 5 + static_cast<int>(r.uniform() * (i - 5 > 20 ? 20 : i - 5));
    }
    ped.push_back({i, s, d});
    ped_text << i << " " << s << " " << d << "\n";
    if (i <= nbase) continue;
    const int herd = 1 + i % 3;
    for (int t = 0; t < 3; ++t) {
      const int day = kDay[(i + 2 * t) % 5];
      const double y = 20.0 + herd + 0.01 * day + 3.0 * (r.uniform() - 0.5) + 0.1 * (i % 7);
      recs.push_back({i, herd, day, y});
      dat << i << " " << herd << " " << day << " " << (i - nbase) << " " << y << "\n";
    }
  }
  const double sige = 2.0;
  const auto ka = inverse2(2.0, 0.3, 0.5), kp = inverse2(1.0, 0.1, 0.4);
  // Equations: herd 1..3 (0..2), animal i coefficient k (3 + 2(i-1) + k),
  // permanent environment j coefficient k (3 + 2n + 2(j-1) + k).
  auto an = [&](int i, int k) { return 3 + 2 * (i - 1) + k; };
  auto pe = [&](int j, int k) { return 3 + 2 * n + 2 * (j - 1) + k; };
  Dense d(3 + 2 * n + 2 * npe);
  for (const Test& x : recs) {
    const double u = -1.0 + 2.0 * (x.day - 10) / 250.0;
    const double phi[2] = {std::sqrt(0.5), std::sqrt(1.5) * u};
    std::vector<std::pair<int, double>> z = {{x.herd - 1, 1.0}};
    for (int k = 0; k < 2; ++k) {
      z.push_back({an(x.animal, k), phi[k]});
      z.push_back({pe(x.animal - nbase, k), phi[k]});
    }
    for (const auto& [ca, va] : z) {
      d.b[static_cast<std::size_t>(ca)] += va * x.y / sige;
      for (const auto& [cb, vb] : z) d.at(ca, cb) += va * vb / sige;
    }
  }
  const auto ai = nrm_inverse(ped);
  auto kinv = [](const std::array<double, 3>& k, int a, int b) { return a == b ? k[a == 0 ? 0 : 2] : k[1]; };
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
          d.at(an(i, a), an(j, b)) += ai[static_cast<std::size_t>((j - 1) * n + (i - 1))] * kinv(ka, a, b);
  for (int j = 1; j <= npe; ++j)
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) d.at(pe(j, a), pe(j, b)) += kinv(kp, a, b);
  const std::vector<double> x = d.solve();
  double biggest = 0.0;
  for (int i = 3; i < d.n; ++i) biggest = std::max(biggest, std::abs(x[static_cast<std::size_t>(i)]));

  for (const char* option : {"--solvit14", "--solvita14", "--solvitgs14"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    dir.write("td.ped", ped_text.str());
    dir.write("td.dat", dat.str());
    dir.write("td.par",
              "DATA td.dat\nanimal\nherd 3\ndim 300\npe " + std::to_string(npe) +
                  "\ny\nEND\nPEDS td.ped\nANALYSIS RR\nMODEL\nFIX herd\nRAN animal(2,LEG) NRM\n"
                  "RAN pe(2,LEG) IDE\nRRC dim\nTR y\nEND\nVAR animal 2\n2.0 0.3 0.5\nVAR pe 2\n1.0 0.1 0.4\n"
                  "VAR residual 1 HOM\n2.0\n");
    const RunResult run = run_tarsil(dir.path(), {option, "--batch", "td.par"});
    ASSERT_TRUE(ended_normally(run)) << run.out << run.err;
    EXPECT_NE(run.out.find("Iterative solution converged"), std::string::npos) << run.out;
    const auto a = random_solutions(dir.read("RnSoln_animal.dat"));
    const auto p = random_solutions(dir.read("RnSoln_pe.dat"));
    ASSERT_EQ(static_cast<int>(a.size()), n) << dir.read("RnSoln_animal.dat");
    ASSERT_EQ(static_cast<int>(p.size()), npe) << dir.read("RnSoln_pe.dat");
    double worst = 0.0;
    for (int i = 1; i <= n; ++i) {
      ASSERT_EQ(a.at(i).size(), 2u) << "animal " << i;
      for (int k = 0; k < 2; ++k)
        worst = std::max(worst, std::abs(a.at(i)[static_cast<std::size_t>(k)] - x[static_cast<std::size_t>(an(i, k))]));
    }
    for (int j = 1; j <= npe; ++j) {
      ASSERT_EQ(p.at(j).size(), 2u) << "pe " << j;
      for (int k = 0; k < 2; ++k)
        worst = std::max(worst, std::abs(p.at(j)[static_cast<std::size_t>(k)] - x[static_cast<std::size_t>(pe(j, k))]));
    }
    // The files hold six decimals.
    EXPECT_LT(worst, 2e-6 * biggest) << "largest solution " << biggest;
  }
}

// Herd-year-seasons crossed with sex: each sex level's row holds all 260
// herd-year-season columns, a row long enough for the value pass to find
// its elements through a look-up of their own instead of a search. The
// animal solutions (estimable, unlike the two dependent fixed effects)
// against a dense solve.
TEST(IterativeSolution, LongRowsOfCrossedFixedEffectsGiveTheDenseSolutions) {
  const OneThread one;
  const int nhys = 260, founders = 100, recorded = 2 * nhys, na = founders + recorded;
  Lcg rng{20261227};
  std::string ped_text, dat_text;
  std::vector<std::array<int, 3>> ped;
  for (int a = 1; a <= na; ++a) {
    const int sire = a > founders ? 1 + static_cast<int>(rng.uniform() * founders / 2) : 0;
    const int dam = a > founders ? founders / 2 + 1 + static_cast<int>(rng.uniform() * founders / 2) : 0;
    ped.push_back({a, sire, dam});
    ped_text += std::to_string(a) + " " + std::to_string(sire) + " " + std::to_string(dam) + "\n";
  }
  struct Rec {
    int animal, hys, sex;
    double y;
  };
  std::vector<Rec> recs;
  for (int k = 0; k < recorded; ++k) {
    const Rec r{founders + 1 + k, 1 + k / 2, 1 + k % 2, 10.0 + 3.0 * rng.normal()};
    recs.push_back(r);
    dat_text += std::to_string(r.animal) + " " + std::to_string(r.hys) + " " + std::to_string(r.sex) + " " +
                std::to_string(r.y) + "\n";
  }
  const double va = 2.0, ve = 5.0;
  const int nfix = nhys + 2;
  Dense d(nfix + na);
  for (const Rec& r : recs) {
    const int cols[3] = {r.hys - 1, nhys + r.sex - 1, nfix + r.animal - 1};
    for (int a = 0; a < 3; ++a) {
      d.b[static_cast<std::size_t>(cols[a])] += r.y / ve;
      for (int b = 0; b <= a; ++b) d.add(cols[a], cols[b], 1.0 / ve);
    }
  }
  const auto ai = nrm_inverse(ped);
  for (int i = 0; i < na; ++i)
    for (int j = 0; j <= i; ++j) d.add(nfix + i, nfix + j, ai[static_cast<std::size_t>(j * na + i)] / va);
  const std::vector<double> x = d.solve(nfix);
  TempDir dir;
  dir.write("h.ped", ped_text);
  dir.write("h.dat", dat_text);
  dir.write("h.par", "DATA h.dat\nanimal\nhys 260\nsex 2\ny\nEND\nPEDS h.ped\nANALYSIS UNI\nMODEL\nFIX hys\nFIX sex\n"
                     "RAN animal NRM\nTRAIT y\nEND MODEL\nVAR animal 1\n2.0\nVAR residual 1\n5.0\n");
  const RunResult r = run_tarsil(dir.path(), {"--solvit12", "--batch", "h.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_NE(r.out.find("Iterative solution converged"), std::string::npos) << r.out;
  const auto sol = random_solutions(dir.read("RnSoln_animal.dat"));
  ASSERT_EQ(sol.size(), static_cast<std::size_t>(na));
  for (int a = 1; a <= na; ++a)
    EXPECT_NEAR(sol.at(a).at(0), x[static_cast<std::size_t>(nfix + a - 1)], 1e-5) << "animal " << a;
}

}  // namespace
}  // namespace tarsil::testing
