// The H-inverse set-up run (--hinv): a model without a single-step effect
// ("HIN") is refused with what the set-up needs; a model with one gets
// H^-1 = A^-1 + [0 0; 0 G^-1 - A22^-1] over every animal of the pedigree,
// written as a user-supplied inverse, against A^-1 and H^-1 formed densely
// here; a later run that fits the written files (GIN) evaluates the REML
// log L of the dense model with H. An estimation and a BLUP at its point
// take the same additions, numbered over the whole pedigree.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/records.h"
#include "dense_loglike.h"
#include "dense_nrm.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// 14 animals with identities 101..114 (running numbers 1..14), parents
// before offspring; 105, 108, 109, 112 and 114 genotyped.
const std::vector<std::array<int, 3>> pedigree = {
    {1, 0, 0}, {2, 0, 0}, {3, 0, 0},  {4, 1, 2},   {5, 1, 3},    {6, 0, 2},   {7, 4, 5},
    {8, 4, 6}, {9, 7, 3}, {10, 7, 8}, {11, 9, 5}, {12, 11, 10}, {13, 9, 0}, {14, 13, 12}};
const std::vector<int> genotyped = {5, 8, 9, 12, 14};
constexpr int n_anim = 14;

struct Model {
  Matrix a, ainv, hinv, add;  // A, A^-1, H^-1; the additions of the genotyped animals
  double logdet_a = 0.0, logdet_h = 0.0;
};

// The relationships of ped (running numbers) with the genotyped animals
// geno (five of them, the rows of the marker counts below).
Model model(const std::vector<std::array<int, 3>>& ped, const std::vector<int>& geno) {
  Model m;
  const int na = static_cast<int>(ped.size());
  const std::vector<double> t = tabular_nrm(ped);
  m.a = zeros(na);
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < na; ++j) m.a[i][j] = t[static_cast<std::size_t>(j * na + i)];
  m.ainv = inverse(m.a, &m.logdet_a);
  const int ng = static_cast<int>(geno.size());
  // G: 0.7 of a marker relationship (12 markers, centred counts) and 0.3
  // of A22.
  const int nm[5][12] = {{0, 1, 2, 1, 0, 2, 1, 1, 0, 2, 1, 0}, {1, 1, 0, 2, 1, 1, 0, 2, 2, 1, 0, 1},
                         {2, 0, 1, 1, 1, 0, 2, 1, 1, 0, 2, 2}, {1, 2, 1, 0, 2, 1, 1, 0, 1, 1, 1, 2},
                         {0, 1, 1, 2, 2, 1, 0, 1, 2, 0, 1, 1}};
  std::vector<double> mean(12, 0.0);
  for (int k = 0; k < 12; ++k)
    for (int g = 0; g < ng; ++g) mean[static_cast<std::size_t>(k)] += nm[g][k] / static_cast<double>(ng);
  Matrix g22 = zeros(ng), a22 = zeros(ng);
  for (int i = 0; i < ng; ++i)
    for (int j = 0; j < ng; ++j) {
      double s = 0.0;
      for (int k = 0; k < 12; ++k)
        s += (nm[i][k] - mean[static_cast<std::size_t>(k)]) * (nm[j][k] - mean[static_cast<std::size_t>(k)]);
      a22[i][j] = m.a[geno[i] - 1][geno[j] - 1];
      g22[i][j] = 0.7 * s / 6.0 + 0.3 * a22[i][j];
    }
  const Matrix gi = inverse(g22), a22i = inverse(a22);
  m.add = zeros(ng);
  m.hinv = m.ainv;
  for (int i = 0; i < ng; ++i)
    for (int j = 0; j < ng; ++j) {
      m.add[i][j] = gi[i][j] - a22i[i][j];
      m.hinv[geno[i] - 1][geno[j] - 1] += m.add[i][j];
    }
  double logdet_hinv = 0.0;
  inverse(m.hinv, &logdet_hinv);
  m.logdet_h = -logdet_hinv;
  return m;
}
Model model() { return model(pedigree, genotyped); }

// Records: every animal but 101 and 102, herd 1 + id % 3.
double y_of(int i) { return 10.0 + 0.5 * (i % 3) + std::sin(1.7 * i) + 0.3 * std::cos(0.9 * i * i); }

std::string par(const char* option, const std::string& special) {
  return std::string("DATA d.dat\nanimal 200\nherd 3\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nRAN animal ") +
         option + "\nTRAIT y -99\nEND MODEL\nVAR animal 1\n1.5\nVAR residual 1\n0.8\n" +
         (special.empty() ? std::string() : "SPECIAL\n" + special + "END\n");
}

void write_files(const TempDir& dir, const Model& m, bool additions, bool deth) {
  std::ostringstream dat, ped;
  dat.precision(17);
  for (int i = 3; i <= n_anim; ++i) dat << 100 + i << " " << 1 + i % 3 << " " << y_of(i) << "\n";
  for (const auto& p : pedigree) {
    bool g = false;
    for (int x : genotyped) g = g || x == p[0];
    ped << 100 + p[0] << " " << (p[1] ? 100 + p[1] : 0) << " " << (p[2] ? 100 + p[2] : 0) << " " << (g ? 2 : 1)
        << "\n";
  }
  dir.write("d.dat", dat.str());
  dir.write("p.ped", ped.str());
  if (additions) {
    base::RecordWriter out((dir.path() / "H22grm.bin").string());
    const int ng = static_cast<int>(genotyped.size());
    for (int i = 0; i < ng; ++i)
      for (int j = 0; j <= i; ++j) out.write(std::int32_t{genotyped[i]}, std::int32_t{genotyped[j]}, m.add[i][j]);
  }
  if (deth) {
    char det[64];
    std::snprintf(det, sizeof det, "%.17g\n", m.logdet_h);
    dir.write("deth.dat", det);
  }
}

// The solutions of RnSoln_animal.dat by the animal's identity (after its
// head line).
std::map<int, double> animal_solutions(const std::string& text) {
  std::map<int, double> got;
  bool head = true;
  for (const auto& w : words_by_line(text)) {
    if (head || w.size() < 4) {
      head = false;
      continue;
    }
    got[std::stoi(w[1])] = std::stod(w[3]);
  }
  return got;
}

TEST(HinverseSetup, RefusedWithoutGenotypesWrittenWithThem) {
  const Model m = model();
  struct Case {
    const char* what;
    const char* option;     // run option
    bool hin;               // a single-step model (else the gryphon example)
    std::string special;    // SPECIAL lines of the single-step model
    bool additions, deth;   // files given
    const char* refusal;    // text of the refusal; none: the set-up is done
    double lambda;
    bool nan_addition = false;  // one addition of the file is no number
  };
  const std::vector<Case> cases = {
      {"a model without genotypes", "--hinv", false, "", false, false,
       "has no random effect with the covariance option \"HIN\"", 0.0},
      {"the same with a lambda", "--hinvl0.5", false, "", false, false,
       "a model without genotypes needs no H-inverse: run it without --hinv", 0.0},
      {"no additions", "--hinv", true, "", false, false, "H22grm.bin", 0.0},
      {"log |A| of the pedigree part", "--hinv", true, "", true, false, nullptr, 1.0},
      {"additions held in memory", "--hinv", true, "INCORE HIN\n", true, false, nullptr, 1.0},
      {"log |H| from deth.dat", "--hinvl0.5", true, "HINV DET\n", true, true, nullptr, 0.5},
      // Running numbers 9 and 8 (identities 109 and 108) are the third and
      // the second genotyped animal.
      {"an addition that is no number", "--hinv", true, "", true, false,
       "\"H22grm.bin\", record 5: the addition of animals 9 (identity 109) and 8 (identity 108)\n"
       "       is not a number (NaN), at element (3, 2) of the triangle of the genotyped animals",
       0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.hin) {
      write_files(dir, m, c.additions, c.deth);
      if (c.nan_addition) {
        base::RecordWriter out((dir.path() / "H22grm.bin").string());
        const int ng = static_cast<int>(genotyped.size());
        for (int i = 0; i < ng; ++i)
          for (int j = 0; j <= i; ++j)
            out.write(std::int32_t{genotyped[i]}, std::int32_t{genotyped[j]}, i == 2 && j == 1 ? std::nan("") : m.add[i][j]);
      }
      dir.write("m.par", par("HIN", c.special));
    } else {
      for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
        dir.write(f == std::string("gryphon.par") ? "m.par" : f,
                  read_file(source_path(std::string("examples/") + f)));
    }
    const RunResult r = run_tarsil(dir.path(), {c.option, "--batch", "m.par"});
    if (c.refusal != nullptr) {
      EXPECT_TRUE(stopped_with(r, c.refusal)) << r.status << r.out << r.err;
      EXPECT_FALSE(dir.exists("animal.gin"));
      continue;
    }
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_FALSE(dir.exists("Iterates"));
    // Line 1: log |H| (log |A| without deth.dat) and the lambda; then the
    // elements, column and row, one lower triangle.
    std::istringstream gin(dir.read("animal.gin"));
    std::string first;
    std::getline(gin, first);
    std::istringstream head(first);
    double logdet = 0.0, lambda = 0.0;
    head >> logdet >> lambda;
    EXPECT_NEAR(logdet, c.deth ? m.logdet_h : m.logdet_a, 1e-10);
    EXPECT_DOUBLE_EQ(lambda, c.lambda);
    Matrix got = zeros(n_anim);
    int lines = 0;
    for (int col, row; gin >> col >> row;) {
      double v = 0.0;
      gin >> v;
      ++lines;
      ASSERT_TRUE(col >= 1 && col <= row && row <= n_anim) << col << " " << row;
      EXPECT_EQ(got[row - 1][col - 1], 0.0) << "element " << row << " " << col << " given twice";
      got[row - 1][col - 1] = v;
    }
    int nonzero = 0;
    for (int i = 0; i < n_anim; ++i)
      for (int j = 0; j <= i; ++j) {
        EXPECT_NEAR(got[i][j], m.hinv[i][j], 1e-9) << "H-inverse " << i + 1 << " " << j + 1;
        nonzero += std::abs(m.hinv[i][j]) > 1e-12;
      }
    EXPECT_GE(lines, nonzero);
    // The codes: running number, identity, animal type.
    const auto codes = numbers_by_line(dir.read("animal.codes"));
    ASSERT_EQ(codes.size(), static_cast<std::size_t>(n_anim));
    for (int i = 0; i < n_anim; ++i) {
      bool g = false;
      for (int x : genotyped) g = g || x == i + 1;
      EXPECT_EQ(codes[static_cast<std::size_t>(i)], (std::vector<double>{i + 1.0, 101.0 + i, g ? 2.0 : 1.0}));
    }
    if (!c.deth) continue;
    // A later run fits the files as a user-supplied inverse: its log L is
    // that of the dense model y = herd + Z u + e, var(u) = 1.5 H, var(e) =
    // 0.8.
    dir.write("g.par", "DATA d.dat\nanimal 200\nherd 3\ny\nEND\nANALYSIS UNI\nMODEL\nFIX herd\nRAN animal GIN\n"
                       "TRAIT y -99\nEND MODEL\nVAR animal 1\n1.5\nVAR residual 1\n0.8\n");
    const RunResult g = run_tarsil(dir.path(), {"--like1", "--batch", "g.par"});
    ASSERT_TRUE(ended_normally(g)) << g.out << g.err;
    double logdet_hinv = 0.0;
    const Matrix h = inverse(m.hinv, &logdet_hinv);
    const int n = n_anim - 2, p = 3;
    std::vector<double> v(static_cast<std::size_t>(n * n)), xy(static_cast<std::size_t>(n * (p + 1)), 0.0);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(j * n + i)] = 1.5 * h[i + 2][j + 2] + (i == j ? 0.8 : 0.0);
    for (int rr = 0; rr < n; ++rr) {
      xy[static_cast<std::size_t>((rr + 3) % 3 * n + rr)] = 1.0;
      xy[static_cast<std::size_t>(p * n + rr)] = y_of(rr + 3);
    }
    const double want = -0.5 * reml_minus2logl(std::move(v), xy, n, p);
    EXPECT_NEAR(printed_logl(g), want, 1e-8 * std::abs(want)) << g.out;
  }
}

// A pedigree with an animal that nothing links to the data (identity 100,
// the first running number): the estimation, --blup at its point and the
// H-inverse set-up number the animals of the additions alike, over the
// whole pedigree, and the solutions of the BLUP at the estimated variances
// equal the dense equations with H-inverse.
TEST(HinverseSetup, EstimationAndBlupTakeTheSameAdditions) {
  std::vector<std::array<int, 3>> ped = {{1, 0, 0}};
  for (const auto& p : pedigree) ped.push_back({p[0] + 1, p[1] ? p[1] + 1 : 0, p[2] ? p[2] + 1 : 0});
  std::vector<int> geno;
  for (int g : genotyped) geno.push_back(g + 1);
  const Model m = model(ped, geno);
  const int n = static_cast<int>(ped.size());
  TempDir dir;
  // Records of animals 103..114 (running numbers 4..15), a herd each.
  auto y = [](int id) { return 10.0 + 0.5 * (id % 3) + std::sin(3.4 * id) + 0.6 * std::cos(0.9 * id * id + 2.0); };
  {
    std::ostringstream dat, pedf;
    dat.precision(17);
    for (int id = 103; id <= 114; ++id) dat << id << " " << 1 + id % 3 << " " << y(id) << "\n";
    for (int i = 0; i < n; ++i) {
      bool g = false;
      for (int x : geno) g = g || x == i + 1;
      pedf << 99 + ped[i][0] << " " << (ped[i][1] ? 99 + ped[i][1] : 0) << " " << (ped[i][2] ? 99 + ped[i][2] : 0)
           << " " << (g ? 2 : 1) << "\n";
    }
    dir.write("d.dat", dat.str());
    dir.write("p.ped", pedf.str());
    base::RecordWriter out((dir.path() / "H22grm.bin").string());
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j <= i; ++j) out.write(std::int32_t{geno[i]}, std::int32_t{geno[j]}, m.add[i][j]);
  }
  dir.write("m.par", par("HIN", ""));
  const RunResult e = run_tarsil(dir.path(), {"--batch", "m.par"});
  ASSERT_TRUE(ended_normally(e)) << e.out << e.err;
  // The point: log L, then the residual and the animal variance.
  const auto point = numbers_by_line(dir.read("BestPoint"));
  ASSERT_EQ(point.size(), 3u) << dir.read("BestPoint");
  const double ve = point[1][0], va = point[2][0];
  ASSERT_GT(ve, 0.01);
  ASSERT_GT(va, 0.01);
  const RunResult b = run_tarsil(dir.path(), {"--blup", "-c", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(b)) << b.out << b.err;
  // Dense equations: herds 1..3, animals 1..n.
  Matrix c = zeros(3 + n);
  std::vector<double> rhs(static_cast<std::size_t>(3 + n), 0.0);
  for (int id = 103; id <= 114; ++id) {
    const int cols[2] = {id % 3, 3 + id - 100};
    for (int x : cols) {
      rhs[static_cast<std::size_t>(x)] += y(id) / ve;
      for (int z : cols) c[x][z] += 1.0 / ve;
    }
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) c[3 + i][3 + j] += m.hinv[i][j] / va;
  const std::vector<double> want = solve(c, rhs);
  const std::map<int, double> got = animal_solutions(dir.read("RnSoln_animal.dat"));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n)) << dir.read("RnSoln_animal.dat");
  for (int i = 0; i < n; ++i) EXPECT_NEAR(got.at(100 + i), want[static_cast<std::size_t>(3 + i)], 2e-5) << "animal " << 100 + i;
  // The levels of the single-step effect are the animals of the pedigree:
  // its data column needs no number of levels.
  std::string bare = par("HIN", "");
  bare.replace(bare.find("animal 200\n"), 11, "animal\n");
  dir.write("m.par", bare);
  const std::string before = dir.read("RnSoln_animal.dat");
  const RunResult b2 = run_tarsil(dir.path(), {"--blup", "-c", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(b2)) << b2.out << b2.err;
  EXPECT_EQ(dir.read("RnSoln_animal.dat"), before);
}

// The iterative solution takes no single-step effect: it is refused before
// any set-up, naming the effect and the roads that take it. The road of
// the H-inverse written once (--hinv) and fitted as a user-supplied
// inverse gives the solutions of the dense equations with H-inverse.
TEST(HinverseSetup, IterativeSolutionRefusesTheEffectAndTakesItsWrittenInverse) {
  const Model m = model();
  TempDir dir;
  write_files(dir, m, true, false);
  dir.write("m.par", par("HIN", ""));
  const RunResult r = run_tarsil(dir.path(), {"--solvit", "--batch", "m.par"});
  EXPECT_TRUE(stopped_with(r, "random effect 1 \"animal\" has the covariance option \"HIN\", which the iterative "
                              "solution does not take"))
      << r.status << r.out << r.err;
  EXPECT_NE(r.out.find("solve with --blup instead"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("write H-inverse once with --hinv and fit the effect with \"GIN\": the files \"animal.gin\""),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(dir.exists("RnSoln_animal.dat"));
  // The dense equations take no single-step effect either: refused before
  // the data are read.
  const RunResult d = run_tarsil(dir.path(), {"--solvit", "--dense", "--batch", "m.par"});
  EXPECT_TRUE(stopped_with(d, "random effect 1 \"animal\" has the covariance option \"HIN\", which the dense "
                              "equations do not take"))
      << d.status << d.out << d.err;
  EXPECT_NE(d.out.find("(the equations of run option --dense or --solve)"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("solve with --blup without --dense"), std::string::npos) << d.out;
  EXPECT_EQ(d.out.find("DensePEDS"), std::string::npos) << d.out;
  EXPECT_EQ(d.out.find("No. of records"), std::string::npos) << d.out;
  EXPECT_FALSE(dir.exists("RnSoln_animal.dat"));

  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--hinv", "--batch", "m.par"})));
  dir.write("g.par", "DATA d.dat\nanimal 200\nherd 3\ny\nEND\nANALYSIS UNI\nMODEL\nFIX herd\nRAN animal GIN\n"
                     "TRAIT y -99\nEND MODEL\nVAR animal 1\n1.5\nVAR residual 1\n0.8\n");
  const RunResult s = run_tarsil(dir.path(), {"--solvit", "--batch", "g.par"});
  ASSERT_TRUE(ended_normally(s)) << s.out << s.err;
  // Dense equations at var(u) = 1.5 H, var(e) = 0.8: herds 1..3, animals
  // 1..14; records of animals 3..14.
  Matrix c = zeros(3 + n_anim);
  std::vector<double> rhs(static_cast<std::size_t>(3 + n_anim), 0.0);
  for (int i = 3; i <= n_anim; ++i) {
    const int cols[2] = {i % 3, 2 + i};
    for (int x : cols) {
      rhs[static_cast<std::size_t>(x)] += y_of(i) / 0.8;
      for (int z : cols) c[x][z] += 1.0 / 0.8;
    }
  }
  for (int i = 0; i < n_anim; ++i)
    for (int j = 0; j < n_anim; ++j) c[3 + i][3 + j] += m.hinv[i][j] / 1.5;
  const std::vector<double> want = solve(c, rhs);
  const std::map<int, double> got = animal_solutions(dir.read("RnSoln_animal.dat"));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n_anim)) << dir.read("RnSoln_animal.dat");
  for (int i = 1; i <= n_anim; ++i)
    EXPECT_NEAR(got.at(100 + i), want[static_cast<std::size_t>(2 + i)], 2e-5) << "animal " << 100 + i;
}

}  // namespace
}  // namespace tarsil::testing
