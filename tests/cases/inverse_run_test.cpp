// The matrix-inversion mode: inverses of matrix files in full and sparse
// storage against dense inverses computed here with LAPACK, the hand cases
// of the generalised inverses, and the refusal of faulty matrix files.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using Elements = std::map<std::pair<int, int>, double>;

// The reference inverses in one thread: a threaded LAPACK on a busy machine
// can take seconds over a matrix of a few hundred rows.
struct OneThread {
  const int saved = omp_get_max_threads();
  OneThread() { omp_set_num_threads(1); }
  ~OneThread() { omp_set_num_threads(saved); }
};

// The lines "row column value" of an output file.
Elements read_elements(const std::string& text) {
  Elements e;
  for (const auto& w : words_by_line(text)) {
    if (w.size() != 3) continue;
    e[{std::stoi(w[0]), std::stoi(w[1])}] = std::stod(w[2]);
  }
  return e;
}

TEST(InverseRun, HandCasesInFullStorage) {
  struct Case {
    std::string option, matrix;
    Elements want;
    std::vector<std::string> screen;
  };
  const std::vector<Case> cases = {
      {"--inv", "1 1 2\n3 3 4\n", {{{1, 1}, 0.5}, {{3, 3}, 0.25}},
       {"    Inversion             = pivots on the largest diagonal element\n", " Row 2 of the inverse has a zero diagonal (1 such row so far)",
        "   Rank of matrix found     = 2", "   Log determinant          = 2.07944154167983"}},
      {"--invrev", "1 1 1\n1 2 2\n2 2 1\n", {{{1, 1}, -1.0 / 3}, {{1, 2}, 2.0 / 3}, {{2, 2}, -1.0 / 3}},
       {"    Inversion             = pivots on the diagonal in reverse order\n",
        " Matrix had negative pivots - determinant set to zero", "   Rank of matrix found     = 2"}},
      {"--invlap", "1 1 1\n2 2 1\n3 3 1\n", {{{1, 1}, 1}, {{2, 2}, 1}, {{3, 3}, 1}},
       {"    Matrix storage        = full\n", "    Inversion             = Cholesky factor in packed storage (LAPACK)\n"}},
      {"--inveig", "1 1 4\n2 1 2\n2 2 3\n", {{{1, 1}, 0.375}, {{1, 2}, -0.25}, {{2, 2}, 0.5}},
       {"    Inversion             = eigen-decomposition\n", "   Rank of matrix found     = 2",
        "   Log determinant          = 2.07944154167983"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("mat.dat", c.matrix);
    dir.write("mat.dat.inv", "an older inverse\n");
    const RunResult r = run_tarsil(dir.path(), {"--batch", c.option, "mat.dat"});
    ASSERT_TRUE(ended_normally(r)) << c.option << r.out;
    const Elements got = read_elements(dir.read("mat.dat.inv"));
    EXPECT_EQ(got.size(), c.want.size()) << c.option << dir.read("mat.dat.inv");
    for (const auto& [ij, x] : c.want) {
      ASSERT_TRUE(got.count(ij)) << c.option << " " << ij.first << " " << ij.second;
      EXPECT_NEAR(got.at(ij), x, 1e-12) << c.option;
    }
    for (const std::string& s : c.screen) EXPECT_NE(r.out.find(s), std::string::npos) << c.option << " " << s << r.out;
    EXPECT_TRUE(free_of_internal_words(r.out + r.err)) << c.option;
  }
}

// The eigen option on a matrix that is singular (eigenvalues 4, 2, 2, 0 of
// a circulant block) and indefinite (a last row of -0.3), with a floor of
// 0.25 on the eigenvalues: the matrix rebuilt with the floored eigenvalues
// (".new") and its inverse, against V diag(max(l, 0.25)) V' and
// V diag(1 / max(l, 0.25)) V' from a LAPACK eigen-decomposition here.
TEST(InverseRun, EigenvalueFloorOfASingularMatrix) {
  const int n = 5;
  const double floor = 0.25;
  std::vector<double> a(static_cast<std::size_t>(n * n), 0.0);
  auto at = [&](std::vector<double>& m, int i, int j) -> double& { return m[static_cast<std::size_t>(j * n + i)]; };
  auto el = [&](const std::vector<double>& m, int i, int j) { return m[static_cast<std::size_t>(j * n + i)]; };
  const double circulant[4] = {2.0, 1.0, 0.0, 1.0};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) at(a, i, j) = circulant[(j - i + 4) % 4];
  at(a, 4, 4) = -0.3;
  std::string file;
  char buf[96];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      if (el(a, i, j) != 0.0) {
        std::snprintf(buf, sizeof buf, "%d %d %.17g\n", i + 1, j + 1, el(a, i, j));
        file += buf;
      }
  std::vector<double> v = a, eig(n), work(200);
  int info = 0;
  const int lwork = 200;
  {
    const OneThread one;
    dsyev_("V", "L", &n, v.data(), &n, eig.data(), work.data(), &lwork, &info, 1, 1);
  }
  ASSERT_EQ(info, 0);
  auto rebuilt = [&](bool inverse) {
    std::vector<double> m(static_cast<std::size_t>(n * n), 0.0);
    for (int k = 0; k < n; ++k) {
      const double l = std::max(eig[static_cast<std::size_t>(k)], floor);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) at(m, i, j) += el(v, i, k) * el(v, j, k) * (inverse ? 1.0 / l : l);
    }
    return m;
  };
  TempDir dir;
  dir.write("s.dat", file);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--inveig0.25", "s.dat"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  // The rank and the log determinant take the eigenvalues at or above the
  // floor (4, 2, 2); the inverse has every eigenvalue, raised to the floor.
  EXPECT_NE(r.out.find("   Rank of matrix found     = 3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   Eigenvalues below 0.25 raised to it: the inverse is that of the matrix so modified"),
            std::string::npos)
      << r.out;
  const std::size_t p = r.out.find("   Log determinant          = ");
  ASSERT_NE(p, std::string::npos) << r.out;
  EXPECT_NEAR(std::stod(r.out.substr(p + 30)), std::log(16.0), 1e-10);
  for (const bool inverse : {false, true}) {
    SCOPED_TRACE(inverse ? "inverse" : "new matrix");
    const std::vector<double> want = rebuilt(inverse);
    const Elements got = read_elements(dir.read(inverse ? "s.dat.inv" : "s.dat.new"));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const double w = el(want, i, j);
        const auto it = got.find({std::min(i, j) + 1, std::max(i, j) + 1});
        const auto jt = got.find({std::max(i, j) + 1, std::min(i, j) + 1});
        const double x = it != got.end() ? it->second : jt != got.end() ? jt->second : 0.0;
        EXPECT_NEAR(x, w, 1e-10) << i + 1 << " " << j + 1;
      }
  }
}

// The lines "row column value" of a matrix of order n (the lower triangle,
// with the elements that are 0 left out).
std::string matrix_file(const std::vector<std::vector<double>>& a) {
  std::string file;
  char buf[96];
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j)
      if (a[i][j] != 0.0) {
        std::snprintf(buf, sizeof buf, "%zu %zu %.17g\n", i + 1, j + 1, a[i][j]);
        file += buf;
      }
  return file;
}

// Element (i, j), from 0, of a symmetric matrix written by triangles.
double element(const Elements& e, int i, int j) {
  const auto it = e.find({std::min(i, j) + 1, std::max(i, j) + 1});
  if (it != e.end()) return it->second;
  const auto jt = e.find({std::max(i, j) + 1, std::min(i, j) + 1});
  return jt != e.end() ? jt->second : 0.0;
}

// The log determinant the closing lines show, or NaN without that line.
double shown_logdet(const std::string& out) {
  const std::size_t p = out.find("   Log determinant          = ");
  return p == std::string::npos ? std::nan("") : std::stod(out.substr(p + 30));
}

// The matrix [[4, 2, 1], [2, 5, 2], [1, 2, 6]] (determinant 83, inverse
// adj / 83) in units far from its own: every element times c, or row i and
// column i times d(i) (rows 1e9 apart). Every option of the mode inverts it
// to D^-1 A^-1 D^-1 / c, with rank 3 and log determinant ln 83 + 3 ln c +
// 2 sum ln d(i), as it does the matrix as given. The eigen option is judged
// on the common factors: its eigenvalues of rows 1e9 apart span 1e20, past
// the floor that is a part of the largest.
TEST(InverseRun, AMatrixInAnyUnitsInvertsRight) {
  const double a[3][3] = {{4, 2, 1}, {2, 5, 2}, {1, 2, 6}};
  const double adj[3][3] = {{26, -10, -1}, {-10, 23, -6}, {-1, -6, 16}};
  struct Units {
    const char* name;
    double c;
    std::vector<double> d;
  };
  const std::vector<Units> units = {{"as given", 1, {1, 1, 1}},          {"times 1e6", 1e6, {1, 1, 1}},
                                    {"times 1e12", 1e12, {1, 1, 1}},     {"times 1e-9", 1e-9, {1, 1, 1}},
                                    {"times 1e-15", 1e-15, {1, 1, 1}},   {"times 3e20", 3e20, {1, 1, 1}},
                                    {"rows 1e9 apart", 1, {1e-4, 1, 3e5}}, {"rows 1e9 apart, small", 1e-9, {3e5, 1e-4, 1}}};
  for (const Units& u : units)
    for (const char* option : {"--invert", "--invrev", "--inveig", "--invlap", "--invspa"}) {
      const bool eig = std::string(option) == "--inveig";
      if (eig && u.d != std::vector<double>{1, 1, 1}) continue;
      SCOPED_TRACE(std::string(u.name) + " " + option);
      std::vector<std::vector<double>> m(3, std::vector<double>(3));
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = a[i][j] * u.c * u.d[i] * u.d[j];
      TempDir dir;
      dir.write("A.txt", matrix_file(m));
      const RunResult r = run_tarsil(dir.path(), {"--batch", option, "A.txt"});
      ASSERT_TRUE(ended_normally(r)) << r.out;
      const Elements got = read_elements(dir.read("A.txt.inv"));
      EXPECT_EQ(got.size(), 6u) << dir.read("A.txt.inv");
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          const double want = adj[i][j] / 83.0 / (u.c * u.d[i] * u.d[j]);
          const double size = std::sqrt(adj[i][i] * adj[j][j]) / 83.0 / (u.c * u.d[i] * u.d[j]);
          EXPECT_NEAR(element(got, i, j), want, 1e-12 * size) << i + 1 << " " << j + 1;
        }
      EXPECT_FALSE(dir.exists("A.txt.new"));
      if (std::string(option) == "--invlap" || std::string(option) == "--invspa") continue;
      EXPECT_NE(r.out.find("   Rank of matrix found     = 3\n"), std::string::npos) << r.out;
      const double logdet = std::log(83.0) + 3 * std::log(u.c) + 2 * (std::log(u.d[0]) + std::log(u.d[1]) + std::log(u.d[2]));
      if (std::string(option) != "--invrev") {  // (no log determinant of an indefinite sweep)
        EXPECT_NEAR(shown_logdet(r.out), logdet, 1e-10 * std::max(1.0, std::abs(logdet))) << r.out;
      }
    }
}

// A singular matrix (row 3 the sum of rows 1 and 2: rank 2) in units far
// from its own, an indefinite one that the reverse pivots invert (diagonal
// 4 and 0) and one they cannot (diagonal 0): the sweeps give a generalised
// inverse G with B G B = B and say rank 2, the eigen option says rank 2 and
// floors; LAPACK and sparse storage refuse the singular matrix, --invert
// the indefinite ones and --invrev the matrix of zero diagonal, none with
// an inverse written.
TEST(InverseRun, ASingularMatrixIsReportedWithItsTrueRank) {
  const std::vector<std::vector<double>> b = {{2, 1, 3}, {1, 1, 2}, {3, 2, 5}};
  for (const double c : {1.0, 0.1, 3e-7, 1e-9, 1e12}) {
    std::vector<std::vector<double>> m = b;
    for (auto& row : m)
      for (double& x : row) x *= c;
    for (const char* option : {"--invert", "--invrev", "--inveig", "--invlap", "--invspa"}) {
      SCOPED_TRACE(std::to_string(c) + " " + option);
      TempDir dir;
      dir.write("B.txt", matrix_file(m));
      const RunResult r = run_tarsil(dir.path(), {"--batch", option, "B.txt"});
      const std::string o = option;
      if (o == "--invlap" || o == "--invspa") {
        EXPECT_TRUE(stopped_with(r, o == "--invlap" ? "positive definite" : "matrix is not positive definite !!!"))
            << r.out;
        EXPECT_FALSE(dir.exists("B.txt.inv"));
        continue;
      }
      ASSERT_TRUE(ended_normally(r)) << r.out;
      EXPECT_NE(r.out.find("   Rank of matrix found     = 2\n"), std::string::npos) << r.out;
      if (o == "--inveig") {
        EXPECT_TRUE(dir.exists("B.txt.new"));
        continue;
      }
      EXPECT_NE(r.out.find("   The matrix is singular (rank 2 of 3)"), std::string::npos) << r.out;
      const Elements g = read_elements(dir.read("B.txt.inv"));
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          double bgb = 0.0;
          for (int k = 0; k < 3; ++k)
            for (int l = 0; l < 3; ++l) bgb += m[i][k] * element(g, k, l) * m[l][j];
          EXPECT_NEAR(bgb, m[i][j], 1e-10 * 5 * c) << i + 1 << " " << j + 1;
        }
    }
  }
  for (const double c : {1.0, 1e-9, 1e12})
    for (const char* option : {"--invert", "--invrev"}) {
      SCOPED_TRACE(std::to_string(c) + " " + option);
      TempDir dir;
      dir.write("C.txt", matrix_file({{4 * c, 2 * c}, {2 * c, 0}}));
      RunResult r = run_tarsil(dir.path(), {"--batch", option, "C.txt"});
      if (std::string(option) == "--invert") {
        EXPECT_TRUE(stopped_with(r, "the matrix of \"C.txt\" is indefinite")) << r.out;
        EXPECT_FALSE(dir.exists("C.txt.inv"));
        continue;
      }
      ASSERT_TRUE(ended_normally(r)) << r.out;
      EXPECT_NE(r.out.find("   Rank of matrix found     = 2\n"), std::string::npos) << r.out;
      const Elements g = read_elements(dir.read("C.txt.inv"));
      EXPECT_NEAR(element(g, 0, 0), 0.0, 1e-14 / c);
      EXPECT_NEAR(element(g, 0, 1), 0.5 / c, 1e-12 / c);
      EXPECT_NEAR(element(g, 1, 1), -1.0 / c, 1e-12 / c);
      dir.write("D.txt", matrix_file({{0, 3 * c}, {3 * c, 0}}));
      r = run_tarsil(dir.path(), {"--batch", option, "D.txt"});
      EXPECT_TRUE(stopped_with(r, "the matrix is indefinite, of a rank above the pivots found")) << r.out;
      EXPECT_FALSE(dir.exists("D.txt.inv"));
    }
}

// Indefinite matrices of full rank: [[1, 2], [2, 1]] (eigenvalues 3 and
// -1, determinant -3) and [[4, 2, 1], [2, -3, 0], [1, 0, 2]] (determinant
// -29). --invert, for positive (semi-)definite matrices, refuses them,
// naming the negative pivot in the units of the matrix (row 2 after the
// pivot on row 1: 1 - 2 * 2 / 1 = -3; in the second, -3 itself or -4 after
// row 1, as the rounding of the unit diagonals orders the ties), and writes
// no inverse and no log determinant, where it wrote the inverse with the
// log of the absolute determinant (ln 3, ln 29) as the log determinant;
// --invrev inverts them (against the adjugate over the determinant) and
// gives no log determinant.
TEST(InverseRun, AnIndefiniteMatrixIsRefusedByInvertAndInvertedByInvrev) {
  struct Case {
    std::vector<std::vector<double>> a, adj;
    double det;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{{1, 2}, {2, 1}}, {{1, -2}, {-2, 1}}, -3, "the pivot of row 2 is -3 (1 of its 2 pivots is negative)"},
      {{{4, 2, 1}, {2, -3, 0}, {1, 0, 2}}, {{-6, -4, 3}, {-4, 7, 2}, {3, 2, -16}}, -29, "(1 of its 3 pivots is negative)"},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.a.size());
    SCOPED_TRACE(n);
    TempDir dir;
    dir.write("M.txt", matrix_file(c.a));
    RunResult r = run_tarsil(dir.path(), {"--batch", "--invert", "M.txt"});
    EXPECT_TRUE(stopped_with(r, "INVERSE - the matrix of \"M.txt\" is indefinite: the pivot of row 2 is -")) << r.out;
    EXPECT_TRUE(stopped_with(r, c.refusal)) << r.out;
    EXPECT_TRUE(stopped_with(r, "give --invrev to invert it all the same")) << r.out;
    EXPECT_TRUE(std::isnan(shown_logdet(r.out))) << r.out;
    EXPECT_EQ(r.out.find("dqjxhf"), std::string::npos) << r.out;
    EXPECT_NE(read_file(dir.path() / "TARSIL.log").find(c.refusal), std::string::npos);
    EXPECT_FALSE(dir.exists("M.txt.inv"));
    r = run_tarsil(dir.path(), {"--batch", "--invrev", "M.txt"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_TRUE(std::isnan(shown_logdet(r.out))) << r.out;
    const Elements g = read_elements(dir.read("M.txt.inv"));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) EXPECT_NEAR(element(g, i, j), c.adj[i][j] / c.det, 1e-14) << i + 1 << " " << j + 1;
  }
}

// A sparse positive definite matrix of order n: a chain, a few long links
// and a dense row, so that the factor fills in.
std::vector<std::vector<double>> sparse_matrix(int n) {
  std::vector<std::vector<double>> a(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n), 0.0));
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto link = [&](int i, int j) {
    const double x = u(gen);
    a[i][j] = a[j][i] = x;
  };
  for (int i = 1; i < n; ++i) link(i, i - 1);
  for (int i = 0; i + 7 < n; i += 5) link(i, i + 7);
  for (int i = 2; i < n; i += 3) link(i, 0);
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += std::abs(a[i][j]);
    a[i][i] = s + 0.5 + 0.1 * i;
  }
  return a;
}

// An element given twice, or in both triangles with other values, is
// refused with the file and both lines, whichever storage inverts it.
TEST(InverseRun, ElementGivenTwiceIsRefused) {
  const struct {
    const char* what;
    const char* file;
    const char* said;
  } cases[] = {
      {"both triangles, other values", "1 1 4\n2 1 1\n2 2 3\n1 2 1.5\n3 3 2\n",
       "gives the elements 2 1 and 1 2 other values (lines 2 and 4)"},
      {"the same triangle twice", "1 1 4\n2 1 1\n2 2 3\n2 1 1\n3 3 2\n", "gives the element 2 1 twice (lines 2 and 4)"},
      {"a diagonal twice", "1 1 4\n2 2 3\n3 3 2\n2 2 3\n", "gives the element 2 2 twice (lines 2 and 4)"},
  };
  for (const auto& c : cases)
    for (const char* option : {"--invert", "--invspa", "--invlap"}) {
      SCOPED_TRACE(std::string(c.what) + " " + option);
      TempDir dir;
      dir.write("A.txt", c.file);
      const RunResult r = run_tarsil(dir.path(), {"--batch", option, "A.txt"});
      EXPECT_TRUE(stopped_with(r, std::string("the matrix file \"A.txt\" ") + c.said)) << r.out;
      EXPECT_FALSE(dir.exists("A.txt.inv"));
    }
}

TEST(InverseRun, SparseInverseInTheFactorsPattern) {
  const int n = 40;
  const auto a = sparse_matrix(n);
  // The file gives the lower triangle for some elements, the upper for
  // others, one element in both triangles (with equal values) and a
  // comment.
  std::string file = "# a matrix\n";
  int k = 0;
  char buf[96];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      if (a[i][j] == 0.0) continue;
      const bool upper = (k++ % 2) == 0;
      if (i == 5 && j == 4) {
        std::snprintf(buf, sizeof buf, "%d %d %.17g\n", upper ? i + 1 : j + 1, upper ? j + 1 : i + 1, a[i][j]);
        file += buf;
      }
      std::snprintf(buf, sizeof buf, "%d %d %.17g\n", upper ? j + 1 : i + 1, upper ? i + 1 : j + 1, a[i][j]);
      file += buf;
    }
  // Dense inverse by LAPACK.
  std::vector<double> z(static_cast<std::size_t>(n * n));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) z[static_cast<std::size_t>(j * n + i)] = a[i][j];
  int info = 0;
  const OneThread one;
  dpotrf_("L", &n, z.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  dpotri_("L", &n, z.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);

  for (const std::string& option : {std::string("--invspa"), std::string("--invspa --mmd")}) {
    TempDir dir;
    dir.write("A.txt", file);
    std::vector<std::string> args;
    args = {"--batch"};
    if (option.find("--mmd") != std::string::npos) args.push_back("--mmd");
    args.push_back("--invspa");
    args.push_back("A.txt");
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << option << r.out;
    const std::string text = dir.read("A.txt.inv");
    const Elements got = read_elements(text);
    // Every element of the matrix lies in the pattern, fill-in besides.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        if (a[i][j] != 0.0) {
          EXPECT_TRUE(got.count({i + 1, j + 1})) << option << " " << i + 1 << " " << j + 1;
        }
    std::size_t extra = 0;
    for (const auto& [ij, x] : got) {
      ASSERT_GE(ij.first, ij.second) << "lower triangle only";
      if (a[ij.first - 1][ij.second - 1] == 0.0) ++extra;
      EXPECT_NEAR(x, z[static_cast<std::size_t>((ij.second - 1) * n + ij.first - 1)], 1e-12) << ij.first << " " << ij.second;
    }
    EXPECT_GT(extra, 0u) << "a pattern with fill-in";
    // Rows in ascending order, the diagonal last in each.
    const auto lines = words_by_line(text);
    int last_row = 0, last_col = 0;
    for (const auto& w : lines) {
      const int i = std::stoi(w[0]), j = std::stoi(w[1]);
      EXPECT_TRUE(i > last_row || (i == last_row && j > last_col)) << i << " " << j;
      if (i > last_row) {
        EXPECT_EQ(last_col, last_row) << "the diagonal closes row " << last_row;
      }
      last_row = i;
      last_col = j;
    }
    EXPECT_NE(r.out.find("   No. of non-zero elements = " + std::to_string(got.size())), std::string::npos);
  }
}

// A random sparse pattern fills in heavily: its factor needs more
// subscripts than twice a list capacity of one element per record, which
// the symbolic factorisation gets all the same.
TEST(InverseRun, HeavyFillGetsItsRoom) {
  const int n = 400;
  std::vector<double> a(static_cast<std::size_t>(n * n), 0.0);
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 2; ++k) {
      const int j = pick(gen);
      if (j == i) continue;
      a[static_cast<std::size_t>(i * n + j)] = a[static_cast<std::size_t>(j * n + i)] = u(gen);
    }
  std::string file;
  char buf[96];
  int nrec = 0;
  for (int i = 0; i < n; ++i) {
    double s = 1.0;
    for (int j = 0; j < n; ++j) s += j == i ? 0.0 : std::abs(a[static_cast<std::size_t>(i * n + j)]);
    a[static_cast<std::size_t>(i * n + i)] = s;
    for (int j = 0; j <= i; ++j)
      if (a[static_cast<std::size_t>(i * n + j)] != 0.0) {
        std::snprintf(buf, sizeof buf, "%d %d %.17g\n", i + 1, j + 1, a[static_cast<std::size_t>(i * n + j)]);
        file += buf;
        ++nrec;
      }
  }
  std::vector<double> z = a;
  int info = 0;
  const OneThread one;
  dpotrf_("L", &n, z.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  dpotri_("L", &n, z.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  TempDir dir;
  dir.write("R.dat", file);
  const RunResult r =
      run_tarsil(dir.path(), {"--batch", "--choozhz" + std::to_string(nrec), "--invspa", "R.dat"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  // "    Sparse factor         = <elements> elements, <subscripts> subscripts, ..."
  const std::string factor = "    Sparse factor         = ";
  const auto p = r.out.find(factor);
  ASSERT_NE(p, std::string::npos) << r.out;
  const auto q = r.out.find(" elements, ", p);
  ASSERT_NE(q, std::string::npos) << r.out.substr(p, 80);
  EXPECT_GT(std::stol(r.out.substr(q + 11, 20)), 2L * nrec) << r.out.substr(p, 80);
  const Elements got = read_elements(dir.read("R.dat.inv"));
  EXPECT_GT(got.size(), static_cast<std::size_t>(nrec));
  for (const auto& [ij, x] : got)
    EXPECT_NEAR(x, z[static_cast<std::size_t>((ij.second - 1) * n + ij.first - 1)], 1e-12) << ij.first << " " << ij.second;
}

TEST(InverseRun, FaultyMatrixFilesAreRefused) {
  struct Case {
    std::string option, matrix, message;
  };
  const std::vector<Case> cases = {
      {"--inv", "1 1 2\n0 2 1\n", "Error reading file \"m.dat\", line 2, item 1"},
      {"--invspa", "1 1 2\n2 -1 1\n", "Error reading file \"m.dat\", line 2, item 2"},
      {"--inv", "1 1 2\n2 2\n", "Error reading file \"m.dat\", line 2"},
      {"--inv", "1 1 x\n", "Error reading file \"m.dat\", line 1, item 3"},
      {"--invspa", "", "holds no element"},
      {"--inv", "\n# nothing\n", "holds no element"},
      {"--invspa", "1 1 1\n2 2 1\n2 1 2\n", "matrix is not positive definite !!!"},
      {"--invspa", "1 1 1\n3 3 1\n", "matrix is not positive definite !!!"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("m.dat", c.matrix);
    const RunResult r = run_tarsil(dir.path(), {"--batch", c.option, "m.dat"});
    EXPECT_TRUE(stopped_with(r, c.message)) << c.option << " " << c.matrix << r.out;
    EXPECT_FALSE(dir.exists("m.dat.inv")) << c.matrix;
  }
  TempDir dir;
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--inv", "none.dat"});
  EXPECT_TRUE(stopped_with(r, "INVERSE - Failed to open input file: \"none.dat\""));
}

}  // namespace
}  // namespace tarsil::testing
