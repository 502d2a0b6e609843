// The dense road of the mixed-model equations (--dense, --solve) on the
// textbook examples at the variances the book assumes (also with the
// keyword MENDEL, which changes nothing): solutions against
// the printed values, standard errors against a LAPACK inverse of the
// equations formed here, the files of the coefficient matrix, its inverse
// and the equations (--blupm), and the outlier statistics of residuals and
// random effects against P = R^-1 - R^-1 W C^-1 W' R^-1 and G^-1 u formed
// here, on both the dense and the sparse road, also for an effect fitted by
// its principal components.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "case_models.h"
#include "dense_nrm.h"
#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// Column-major square matrix, 0-based.
struct Square {
  int n;
  std::vector<double> v;
  explicit Square(int order) : n(order), v(static_cast<std::size_t>(order * order), 0.0) {}
  double& operator()(int i, int j) { return v[static_cast<std::size_t>(j * n + i)]; }
  double operator()(int i, int j) const { return v[static_cast<std::size_t>(j * n + i)]; }
};

Square inverse(Square a) {
  int info = 0;
  dpotrf_("L", &a.n, a.v.data(), &a.n, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &a.n, a.v.data(), &a.n, &info, 1);
  EXPECT_EQ(info, 0);
  for (int i = 0; i < a.n; ++i)
    for (int j = i + 1; j < a.n; ++j) a(i, j) = a(j, i);
  return a;
}

// The animal model formed densely: equations sex 1, sex 2, animals 1..8;
// W the design of the records, C = W'W / 40 + diag(0, A^-1 / 20), its
// inverse, the right-hand sides of the observations (centred on their mean
// as the program takes them) and the solutions. With a factor f the gains
// are multiplied by f and the variances by f^2.
struct AnimalModel {
  double ve = 40.0, va = 20.0;
  int na = 0, n = 0;
  std::vector<Calf> data = calves();
  Square ainv{0}, c{0}, cinv{0};
  std::vector<double> rhs, sol;
  std::vector<std::array<int, 2>> w;  // per record its two equations
  explicit AnimalModel(double f = 1.0) {
    ve *= f * f;
    va *= f * f;
    for (Calf& x : data) x.gain *= f;
    const auto p = read_pedigree(read_file(source_path("tests/cases/mrode/animal.ped")));
    na = static_cast<int>(p.size());
    Square amat(na);
    amat.v = tabular_nrm(p);
    ainv = inverse(amat);
    n = 2 + na;
    c = Square(n);
    rhs.assign(static_cast<std::size_t>(n), 0.0);
    double mean = 0.0;
    for (const Calf& x : data) mean += x.gain / static_cast<double>(data.size());
    for (const Calf& x : data) {
      const std::array<int, 2> cols{x.sex - 1, 1 + x.id};
      w.push_back(cols);
      for (int a : cols) {
        rhs[static_cast<std::size_t>(a)] += (x.gain - mean) / ve;
        for (int b : cols) c(a, b) += 1.0 / ve;
      }
    }
    for (int i = 0; i < na; ++i)
      for (int j = 0; j < na; ++j) c(2 + i, 2 + j) += ainv(i, j) / va;
    cinv = inverse(c);
    sol.assign(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) sol[static_cast<std::size_t>(i)] += cinv(i, j) * rhs[static_cast<std::size_t>(j)];
  }
  // P_rr of record r (0-based) and (R^-1 e)_r.
  double prr(std::size_t r) const {
    double q = 0.0;
    for (int a : w[r])
      for (int b : w[r]) q += cinv(a, b);
    return 1.0 / ve - q / (ve * ve);
  }
  // The diagonal of the hat matrix W C^-1 W' R^-1 (fitted values from the
  // observations) at record r.
  double hat(std::size_t r) const {
    double q = 0.0;
    for (int a : w[r])
      for (int b : w[r]) q += cinv(a, b);
    return q / ve;
  }
  double rinv_e(std::size_t r) const {
    double mean = 0.0;
    for (const Calf& x : data) mean += x.gain / static_cast<double>(data.size());
    double fit = 0.0;
    for (int a : w[r]) fit += sol[static_cast<std::size_t>(a)];
    return (data[r].gain - mean - fit) / ve;
  }
  // (G^-1 u)_l and the diagonal of G^-1 - G^-1 C^uu G^-1 of animal l (0-based).
  double ginv_u(int l) const {
    double s = 0.0;
    for (int m = 0; m < na; ++m) s += ainv(l, m) / va * sol[static_cast<std::size_t>(2 + m)];
    return s;
  }
  double tdia(int l) const {
    double s = 0.0;
    for (int i = 0; i < na; ++i)
      for (int j = 0; j < na; ++j) s += ainv(l, i) / va * cinv(2 + i, 2 + j) * ainv(j, l) / va;
    return ainv(l, l) / va - s;
  }
};

RunResult run(const TempDir& dir, bool sire_model, std::vector<std::string> args, const std::string& special = "") {
  dir.write("data.txt", read_file(source_path("tests/cases/mrode/data.txt")));
  const char* ped = sire_model ? "sire.ped" : "animal.ped";
  dir.write(ped, read_file(source_path(std::string("tests/cases/mrode/") + ped)));
  dir.write("m.par", textbook_par(sire_model, special));
  args.push_back("--batch");
  args.push_back("m.par");
  return run_tarsil(dir.path(), args);
}

std::map<int, std::vector<std::string>> sex_lines(const std::string& fixsol) {
  std::map<int, std::vector<std::string>> s;
  for (const auto& w : words_by_line(fixsol))
    if (w.size() >= 6 && w[0] == "1" && w[1] == "sex") s[std::stoi(w[3])] = w;
  return s;
}

// The level lines of a random-effect file by original identity (the
// heading line left out).
std::map<int, std::vector<std::string>> random_lines(const std::string& text) {
  std::map<int, std::vector<std::string>> s;
  const auto lines = words_by_line(text);
  for (std::size_t k = 1; k < lines.size(); ++k)
    if (lines[k].size() >= 4) s[std::stoi(lines[k][1])] = lines[k];
  return s;
}

double mean_gain() {
  double s = 0.0;
  for (const Calf& c : calves()) s += c.gain / static_cast<double>(calves().size());
  return s;
}

TEST(DenseEquations, TextbookSolutionsAndStandardErrors) {
  const AnimalModel ref;
  const double xbar = mean_gain();
  const double animal_book[8] = {0.09844458, -0.01877010, -0.04108420, -0.00866312,
                                 -0.18573210, 0.17687209, -0.24945855, 0.18261469};
  // The keyword MENDEL leaves the model as it is: the dense road holds the
  // relationship blocks of the sparse one.
  struct Road {
    std::vector<std::string> args;
    std::string special;
  };
  for (const Road& road : {Road{{"--dense", "--blup"}, ""}, Road{{"--solve", "--dare"}, ""},
                           Road{{"--dense", "--blup"}, "MENDEL\n"}}) {
    SCOPED_TRACE(road.args[0] + " " + road.special);
    TempDir dir;
    const RunResult r = run(dir, false, road.args, road.special);
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_NE(r.out.find("End denseblup"), std::string::npos) << r.out;
    const auto sex = sex_lines(dir.read("FixSolutions.out"));
    ASSERT_EQ(sex.size(), 2u) << dir.read("FixSolutions.out");
    // The files print six significant digits.
    EXPECT_NEAR(std::stod(sex.at(1)[4]) + xbar, 4.35850233, 1e-5);
    EXPECT_NEAR(std::stod(sex.at(2)[4]) + xbar, 3.40443010, 1e-5);
    for (int s = 1; s <= 2; ++s)
      EXPECT_NEAR(std::stod(sex.at(s)[5]), std::sqrt(ref.cinv(s - 1, s - 1)), 1e-5);
    const auto calf = random_lines(dir.read("RnSoln_calf.dat"));
    ASSERT_EQ(calf.size(), 8u) << dir.read("RnSoln_calf.dat");
    for (int i = 1; i <= 8; ++i) {
      EXPECT_NEAR(std::stod(calf.at(i)[3]), animal_book[i - 1], 1e-6) << "animal " << i;
      EXPECT_NEAR(std::stod(calf.at(i)[4]), std::sqrt(ref.cinv(1 + i, 1 + i)), 1e-5) << "animal " << i;
    }
  }
  // The sire model: the book's solutions.
  TempDir dir;
  const RunResult r = run(dir, true, {"--dense", "--blup"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const auto sex = sex_lines(dir.read("FixSolutions.out"));
  ASSERT_EQ(sex.size(), 2u);
  EXPECT_NEAR(std::stod(sex.at(1)[4]) + xbar, 4.33567107, 1e-5);
  EXPECT_NEAR(std::stod(sex.at(2)[4]) + xbar, 3.38198579, 1e-5);
  const auto sire = random_lines(dir.read("RnSoln_sire.dat"));
  ASSERT_EQ(sire.size(), 3u);
  EXPECT_NEAR(std::stod(sire.at(1)[3]), 0.02200220, 1e-6);
  EXPECT_NEAR(std::stod(sire.at(3)[3]), 0.01402640, 1e-6);
  EXPECT_NEAR(std::stod(sire.at(4)[3]), -0.04304180, 1e-6);
}

// The sire model with maternal grandsire and granddam (SIRE+MGD): founder
// lines "s 0 0 0" are read (the unknown ancestors are not taken for one
// animal), and the solutions are those of the equations formed here, with
// the relationships of the sires built from their ancestors: each sire half
// its sire plus a quarter of its maternal grandsire and granddam plus its
// own term of variance 1 - 1/4 - 1/16 - 1/16 (founders 1).
TEST(DenseEquations, SireAndGranddamModelSolvesItsFounders) {
  // Sire 4: son of sire 1, its dam a daughter of sire 3 and of dam 2.
  const char* ped = "1 0 0 0\n2 0 0 0\n3 0 0 0\n4 1 3 2\n";
  const int na = 4;
  Square a(na);
  for (int i = 0; i < 3; ++i) a(i, i) = 1.0;
  const double c[3] = {0.5, 0.25, 0.25};  // coefficients of sires 1, 3 and 2 for sire 4
  const int anc[3] = {0, 2, 1};
  for (int j = 0; j < 3; ++j) {
    double v = 0.0;
    for (int k = 0; k < 3; ++k) v += c[k] * a(anc[k], j);
    a(3, j) = a(j, 3) = v;
  }
  a(3, 3) = 10.0 / 16.0;
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l) a(3, 3) += c[k] * c[l] * a(anc[k], anc[l]);
  const Square ainv = inverse(a);
  // Equations: sex 1, sex 2, sires 1..4; variances 5 (sire) and 55.
  const std::vector<Calf> data = calves();
  const int n = 2 + na;
  Square m(n);
  std::vector<double> rhs(static_cast<std::size_t>(n), 0.0);
  const double xbar = mean_gain();
  for (const Calf& x : data) {
    const int cols[2] = {x.sex - 1, 1 + x.sire};
    for (int p : cols) {
      rhs[static_cast<std::size_t>(p)] += (x.gain - xbar) / 55.0;
      for (int q : cols) m(p, q) += 1.0 / 55.0;
    }
  }
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < na; ++j) m(2 + i, 2 + j) += ainv(i, j) / 5.0;
  const Square minv = inverse(m);
  std::vector<double> sol(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) sol[static_cast<std::size_t>(i)] += minv(i, j) * rhs[static_cast<std::size_t>(j)];

  TempDir dir;
  dir.write("data.txt", read_file(source_path("tests/cases/mrode/data.txt")));
  dir.write("sire.ped", ped);
  std::string par = textbook_par(true);
  par.replace(par.find("PEDS sire.ped SIRE"), 18, "PEDS sire.ped SIRE+MGD");
  dir.write("m.par", par);
  const RunResult r = run_tarsil(dir.path(), {"--dense", "--blup", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const auto sex = sex_lines(dir.read("FixSolutions.out"));
  ASSERT_EQ(sex.size(), 2u);
  for (int s = 1; s <= 2; ++s) EXPECT_NEAR(std::stod(sex.at(s)[4]), sol[static_cast<std::size_t>(s - 1)], 1e-5);
  const auto sire = random_lines(dir.read("RnSoln_sire.dat"));
  for (int i = 1; i <= na; ++i) {
    ASSERT_TRUE(sire.count(i)) << dir.read("RnSoln_sire.dat");
    EXPECT_NEAR(std::stod(sire.at(i)[3]), sol[static_cast<std::size_t>(1 + i)], 1e-6) << "sire " << i;
    EXPECT_NEAR(std::stod(sire.at(i)[4]), std::sqrt(minv(1 + i, 1 + i)), 1e-5) << "sire " << i;
  }
}

// The position of each dense equation in the reference (sex 1, 2, animals)
// from the equation file, whose lines also carry diagonal, right-hand side
// and solution in their fixed columns.
TEST(DenseEquations, EquationFilesHoldTheMatrixItsInverseAndTheSolutions) {
  const AnimalModel ref;
  TempDir dir;
  const RunResult r = run(dir, false, {"--dense", "--blupm"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  EXPECT_NE(r.out.find("No. of equations in MME"), std::string::npos) << r.out;

  std::istringstream eq(dir.read("MMEEqNos+Solns.dat"));
  std::map<int, int> at;  // dense position -> reference index
  int lines = 0;
  for (std::string line; std::getline(eq, line);) {
    ++lines;
    ASSERT_EQ(line.size(), 108u) << line;
    const int pos = std::stoi(line.substr(0, 12));
    const std::string effect = line.substr(26, 12);
    const int code = std::stoi(line.substr(39, 14));
    const int k = effect.rfind("sex", 0) == 0 ? code - 1 : 1 + code;
    at[pos] = k;
    EXPECT_EQ(line.substr(14, 12), "gain        ");
    EXPECT_NEAR(std::stod(line.substr(60, 16)), ref.c(k, k), 1e-6 * ref.c(k, k)) << line;
    EXPECT_NEAR(std::stod(line.substr(76, 16)), ref.rhs[static_cast<std::size_t>(k)], 1e-7) << line;
    EXPECT_NEAR(std::stod(line.substr(92, 16)), ref.sol[static_cast<std::size_t>(k)], 1e-7) << line;
  }
  EXPECT_EQ(lines, ref.n);
  ASSERT_EQ(at.size(), static_cast<std::size_t>(ref.n));

  // Both matrix files: the non-zero elements of the lower triangle, column
  // by column, numbered by dense position.
  for (const char* name : {"MMECoeffMatrix.dat", "MMECoeffMatrix.dat.inv"}) {
    SCOPED_TRACE(name);
    const Square& m = std::string(name).ends_with(".inv") ? ref.cinv : ref.c;
    int count = 0, last_col = 0, last_row = 0;
    for (const auto& w : words_by_line(dir.read(name))) {
      ASSERT_EQ(w.size(), 3u);
      const int row = std::stoi(w[0]), col = std::stoi(w[1]);
      ASSERT_GE(row, col);
      EXPECT_TRUE(col > last_col || (col == last_col && row > last_row));
      last_col = col;
      last_row = row;
      const double want = m(at.at(row), at.at(col));
      EXPECT_NEAR(std::stod(w[2]), want, 1e-9 + 1e-8 * std::fabs(want)) << row << " " << col;
      ++count;
    }
    int nonzero = 0;
    for (int j = 0; j < ref.n; ++j)
      for (int i = j; i < ref.n; ++i)
        if (std::fabs(m(i, j)) > 1e-13) ++nonzero;
    EXPECT_EQ(count, nonzero);
  }
}

TEST(OutlierStatistics, ResidualsAndAnimalsOnBothRoads) {
  const AnimalModel ref;
  for (const bool dense : {true, false}) {
    SCOPED_TRACE(dense ? "dense" : "sparse");
    TempDir dir;
    std::vector<std::string> args{"--blup", "--dare"};
    if (dense) args.insert(args.begin(), "--dense");
    const RunResult r = run(dir, false, args, "AOM-RES\nAOM-RAN\n");
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    // Residuals.dat: residual, fitted value, observation, P_ii, (R^-1 e)_i,
    // AOMstat and Hat_ii, the leverage (the diagonal of the hat matrix),
    // per record, in data order.
    const auto res = words_by_line(dir.read("Residuals.dat"));
    ASSERT_EQ(res.size(), ref.data.size() + 1) << dir.read("Residuals.dat");
    for (std::size_t k = 0; k < ref.data.size(); ++k) {
      const auto& w = res[k + 1];
      ASSERT_EQ(w.size(), 7u) << dir.read("Residuals.dat");
      const double p = ref.prr(k), re = ref.rinv_e(k);
      // P_ii and (R^-1 e)_i print six significant digits, AOMstat four
      // decimals.
      EXPECT_NEAR(std::stod(w[3]), p, 1e-5 * p) << "record " << k + 1;
      EXPECT_NEAR(std::stod(w[4]), re, 1e-5 * std::fabs(re) + 1e-9) << "record " << k + 1;
      EXPECT_NEAR(std::stod(w[5]), re / std::sqrt(p), 6e-5) << "record " << k + 1;
      EXPECT_NEAR(std::stod(w[6]), ref.hat(k), 1e-5) << "record " << k + 1;
      EXPECT_GT(ref.hat(k), 0.0);
      EXPECT_LT(ref.hat(k), 1.0);
    }
    // RnSoln_calf.dat: the last three words of a level line are the
    // diagonal term, the numerator and the statistic. Animals without
    // records of their own (1 to 3) have G^-1 u = 0 and a diagonal term of
    // 0 (to rounding): their statistic is 0.
    const auto calf = random_lines(dir.read("RnSoln_calf.dat"));
    ASSERT_EQ(calf.size(), 8u) << dir.read("RnSoln_calf.dat");
    for (int i = 1; i <= 8; ++i) {
      const auto& w = calf.at(i);
      ASSERT_GE(w.size(), 3u);
      const double t = ref.tdia(i - 1), g = ref.ginv_u(i - 1);
      EXPECT_NEAR(std::stod(w[w.size() - 3]), t, 1e-5 * std::fabs(t) + 1e-9) << "animal " << i;
      EXPECT_NEAR(std::stod(w[w.size() - 2]), g, 1e-6) << "animal " << i;
      EXPECT_NEAR(std::stod(w[w.size() - 1]), t > 1e-8 ? g / std::sqrt(t) : 0.0, 1e-4) << "animal " << i;
    }
  }
}

// The same statistics for gains in other units (times 1e4, variances times
// 1e8): P_ii and the diagonal terms are then of the order of 1e-10, far
// below the operational zero, and the statistics are those of scale 1.
TEST(OutlierStatistics, ResidualsAndAnimalsOfGainsOnAnotherScale) {
  const double f = 1e4;
  const AnimalModel ref(f);
  for (const bool dense : {true, false}) {
    SCOPED_TRACE(dense ? "dense" : "sparse");
    TempDir dir;
    std::vector<std::string> args{"--blup", "--dare"};
    if (dense) args.insert(args.begin(), "--dense");
    dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
    std::string data;
    for (const Calf& x : ref.data)
      data += std::to_string(x.id) + " " + std::to_string(x.sex) + " " + std::to_string(x.sire) + " " +
              std::to_string(x.dam) + " " + std::to_string(x.gain) + "\n";
    dir.write("data.txt", data);
    std::string par = textbook_par(false, "AOM-RES\nAOM-RAN\n");
    const std::string vars = "VAR calf 1\n20.0\nVAR residual 1\n40.0\n";
    ASSERT_NE(par.find(vars), std::string::npos);
    par.replace(par.find(vars), vars.size(), "VAR calf 1\n2.0e9\nVAR residual 1\n4.0e9\n");
    dir.write("m.par", par);
    args.insert(args.end(), {"--batch", "m.par"});
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const auto res = words_by_line(dir.read("Residuals.dat"));
    ASSERT_EQ(res.size(), ref.data.size() + 1) << dir.read("Residuals.dat");
    for (std::size_t k = 0; k < ref.data.size(); ++k) {
      const auto& w = res[k + 1];
      ASSERT_EQ(w.size(), 7u) << dir.read("Residuals.dat");
      const double p = ref.prr(k), re = ref.rinv_e(k);
      EXPECT_NEAR(std::stod(w[3]), p, 1e-5 * p) << "record " << k + 1;
      EXPECT_NEAR(std::stod(w[5]), re / std::sqrt(p), 6e-5) << "record " << k + 1;
    }
    const auto calf = random_lines(dir.read("RnSoln_calf.dat"));
    ASSERT_EQ(calf.size(), 8u) << dir.read("RnSoln_calf.dat");
    for (int i = 4; i <= 8; ++i) {  // the animals with records
      const auto& w = calf.at(i);
      ASSERT_GE(w.size(), 3u);
      const double t = ref.tdia(i - 1), g = ref.ginv_u(i - 1);
      EXPECT_NEAR(std::stod(w[w.size() - 3]), t, 1e-5 * t) << "animal " << i;
      EXPECT_NEAR(std::stod(w[w.size() - 1]), g / std::sqrt(t), 1e-4) << "animal " << i;
    }
  }
}

// Two traits (gain and a second one made up here) with the animal effect
// fitted by its two principal components (ANALYSIS MUV PC): the equations
// hold the components, of design L(t, j) for trait t and component j
// (G = L L' = [20 10; 10 8], L lower triangular) and covariance A^-1 x I.
// Their diagonal terms lie in [0, A^-1(l, l)] and the numerators are
// A^-1 u, against C formed here, on both roads (run option --dare).
TEST(OutlierStatistics, ReducedRankAnimalsOnBothRoads) {
  const double weight[9] = {0, 0, 0, 0, 6.1, 5.0, 5.8, 5.2, 6.9};  // by calf
  const double l[2][2] = {{std::sqrt(20.0), 0.0}, {10.0 / std::sqrt(20.0), std::sqrt(3.0)}};
  const double r[2][2] = {{40.0, 5.0}, {5.0, 30.0}};
  const double det = r[0][0] * r[1][1] - r[0][1] * r[1][0];
  const double ri[2][2] = {{r[1][1] / det, -r[0][1] / det}, {-r[1][0] / det, r[0][0] / det}};
  const auto p = read_pedigree(read_file(source_path("tests/cases/mrode/animal.ped")));
  const int na = static_cast<int>(p.size()), n = 4 + 2 * na;
  Square amat(na);
  amat.v = tabular_nrm(p);
  const Square ainv = inverse(amat);
  // Equations: sex s within trait t at t * 2 + s - 1, component j of
  // animal a at 4 + (a - 1) * 2 + j.
  auto eq = [](int a, int j) { return 4 + (a - 1) * 2 + j; };
  Square c(n);
  std::vector<double> rhs(static_cast<std::size_t>(n), 0.0);
  std::ostringstream data;
  for (const Calf& x : calves()) {
    data << x.id << " " << x.sex << " " << x.gain << " " << weight[x.id] << "\n";
    const double y[2] = {x.gain, weight[x.id]};
    // The row of trait t: (equation, coefficient).
    auto row = [&](int t) {
      return std::array<std::pair<int, double>, 3>{
          {{t * 2 + x.sex - 1, 1.0}, {eq(x.id, 0), l[t][0]}, {eq(x.id, 1), l[t][1]}}};
    };
    for (int t = 0; t < 2; ++t)
      for (int s = 0; s < 2; ++s)
        for (const auto& [ei, ci] : row(t)) {
          rhs[static_cast<std::size_t>(ei)] += ci * ri[t][s] * y[s];
          for (const auto& [ej, cj] : row(s)) c(ei, ej) += ci * ri[t][s] * cj;
        }
  }
  for (int a = 1; a <= na; ++a)
    for (int b = 1; b <= na; ++b)
      for (int j = 0; j < 2; ++j) c(eq(a, j), eq(b, j)) += ainv(a - 1, b - 1);
  const Square cinv = inverse(c);
  std::vector<double> u(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) u[static_cast<std::size_t>(i)] += cinv(i, k) * rhs[static_cast<std::size_t>(k)];

  for (const bool dense : {true, false}) {
    SCOPED_TRACE(dense ? "dense" : "sparse");
    TempDir dir;
    dir.write("data.txt", data.str());
    dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
    dir.write("m.par",
              "DATA data.txt\ncalf\nsex 2\ngain\nweight\nEND\nPEDS animal.ped\nANALYSIS MUV PC 2\nMODEL EQ\n"
              "FIX sex\nRAN calf NRM\nTRAIT gain 1 -99\nTRAIT weight 2 -99\nEND MODEL\nVAR calf 2 2\n20.0 10.0\n8.0\n"
              "VAR residual 2\n40.0 5.0\n30.0\nSPECIAL\nAOM-RAN\nEND\n");
    std::vector<std::string> args{"--blup", "--dare", "--batch", "m.par"};
    if (dense) args.insert(args.begin(), "--dense");
    const RunResult run = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(run)) << run.out << run.err;
    // A line per animal and component: run number, identity, component,
    // ..., the diagonal term, the numerator and the statistic.
    std::map<std::pair<int, int>, std::vector<std::string>> lines;
    const auto all = words_by_line(dir.read("RnSoln_calf.dat"));
    for (std::size_t k = 1; k < all.size(); ++k)
      if (all[k].size() >= 6) lines[{std::stoi(all[k][1]), std::stoi(all[k][2])}] = all[k];
    ASSERT_EQ(lines.size(), 16u) << dir.read("RnSoln_calf.dat");
    for (int a = 1; a <= na; ++a)
      for (int j = 0; j < 2; ++j) {
        SCOPED_TRACE("animal " + std::to_string(a) + ", component " + std::to_string(j + 1));
        const auto& w = lines.at({a, j + 1});
        double t = ainv(a - 1, a - 1), g = 0.0;
        for (int b = 1; b <= na; ++b) {
          g += ainv(a - 1, b - 1) * u[static_cast<std::size_t>(eq(b, j))];
          for (int d = 1; d <= na; ++d) t -= ainv(a - 1, b - 1) * cinv(eq(b, j), eq(d, j)) * ainv(d - 1, a - 1);
        }
        EXPECT_GT(t, -1e-12);
        EXPECT_LE(t, ainv(a - 1, a - 1));
        EXPECT_NEAR(std::stod(w[w.size() - 3]), t, 1e-5 * std::fabs(t) + 1e-9);
        EXPECT_NEAR(std::stod(w[w.size() - 2]), g, 1e-6);
        EXPECT_NEAR(std::stod(w[w.size() - 1]), t > 1e-8 ? g / std::sqrt(t) : 0.0, 1e-4);
      }
  }
}

// Two traits, weaning weight besides the gain (missing for calf 6), with
// genetic and residual covariances: T_ii and the numerator (G^-1 u)_i of
// every animal and trait against G^-1 - G^-1 C^uu G^-1 and G^-1 u formed
// here, G = G0 (x) A, on both roads.
TEST(OutlierStatistics, AnimalsOfTwoTraitsOnBothRoads) {
  const std::map<int, double> wean = {{4, 1.8}, {5, 2.4}, {6, -99.0}, {7, 2.0}, {8, 2.9}};
  const double g0[2][2] = {{20.0, 6.0}, {6.0, 15.0}}, r0[2][2] = {{40.0, 10.0}, {10.0, 30.0}};
  const auto ped = read_pedigree(read_file(source_path("tests/cases/mrode/animal.ped")));
  const int na = static_cast<int>(ped.size()), n = 4 + 2 * na;
  Square amat(na);
  amat.v = tabular_nrm(ped);
  const Square ainv = inverse(amat);
  Square g0m(2), r0m(2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      g0m(i, j) = g0[i][j];
      r0m(i, j) = r0[i][j];
    }
  const Square g0inv = inverse(g0m);
  // Equations: sex 1, 2 of trait 1, then of trait 2, then animal by animal
  // its two traits. The observations less their trait means.
  auto animal_eq = [](int id, int t) { return 4 + 2 * (id - 1) + t; };
  Square c(n);
  std::vector<double> rhs(static_cast<std::size_t>(n), 0.0);
  std::string data;
  double mean[2] = {0.0, 0.0};
  int count[2] = {0, 0};
  for (const Calf& x : calves()) {
    const double y[2] = {x.gain, wean.at(x.id)};
    for (int t = 0; t < 2; ++t)
      if (y[t] != -99.0) {
        mean[t] += y[t];
        ++count[t];
      }
    data += std::to_string(x.id) + " " + std::to_string(x.sex) + " " + std::to_string(x.sire) + " " +
            std::to_string(x.dam) + " " + std::to_string(x.gain) + " " + std::to_string(y[1]) + "\n";
  }
  for (int t = 0; t < 2; ++t) mean[t] /= count[t];
  for (const Calf& x : calves()) {
    const double y[2] = {x.gain, wean.at(x.id)};
    std::vector<int> traits;
    for (int t = 0; t < 2; ++t)
      if (y[t] != -99.0) traits.push_back(t);
    const int m = static_cast<int>(traits.size());
    Square r(m);
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < m; ++b) r(a, b) = r0[traits[static_cast<std::size_t>(a)]][traits[static_cast<std::size_t>(b)]];
    const Square rinv = inverse(r);
    for (int a = 0; a < m; ++a) {
      const int ta = traits[static_cast<std::size_t>(a)];
      const int ea[2] = {2 * ta + x.sex - 1, animal_eq(x.id, ta)};
      for (int b = 0; b < m; ++b) {
        const int tb = traits[static_cast<std::size_t>(b)];
        const int eb[2] = {2 * tb + x.sex - 1, animal_eq(x.id, tb)};
        for (int i : ea) {
          rhs[static_cast<std::size_t>(i)] += rinv(a, b) * (y[tb] - mean[tb]);
          for (int j : eb) c(i, j) += rinv(a, b);
        }
      }
    }
  }
  auto ginv = [&](int a, int t, int b, int s) { return ainv(a - 1, b - 1) * g0inv(t, s); };
  for (int a = 1; a <= na; ++a)
    for (int b = 1; b <= na; ++b)
      for (int t = 0; t < 2; ++t)
        for (int s = 0; s < 2; ++s) c(animal_eq(a, t), animal_eq(b, s)) += ginv(a, t, b, s);
  const Square cinv = inverse(c);
  std::vector<double> sol(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) sol[static_cast<std::size_t>(i)] += cinv(i, j) * rhs[static_cast<std::size_t>(j)];

  for (const bool dense : {true, false}) {
    SCOPED_TRACE(dense ? "dense" : "sparse");
    TempDir dir;
    dir.write("data.txt", data);
    dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
    dir.write("m.par",
              "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\nwean\nEND\nPEDS animal.ped\nANALYSIS MUV 2\nMODEL EQ\n"
              "FIX sex\nRAN calf NRM\nTRAIT gain 1 -99\nTRAIT wean 2 -99\nEND MODEL\nVAR calf 2\n20.0 6.0\n15.0\n"
              "VAR residual 2\n40.0 10.0\n30.0\nSPECIAL\nAOM-RAN\nEND\n");
    std::vector<std::string> args{"--blup", "--dare", "--batch", "m.par"};
    if (dense) args.insert(args.begin(), "--dense");
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const std::string text = dir.read("RnSoln_calf.dat");
    // The level lines: run number, animal, trait, ..., then the diagonal
    // term, the numerator and the statistic.
    int seen = 0;
    const auto lines = words_by_line(text);
    for (std::size_t k = 1; k < lines.size(); ++k) {
      const auto& w = lines[k];
      ASSERT_GE(w.size(), 6u) << text;
      const int id = std::stoi(w[1]), t = std::stoi(w[2]) - 1;
      ASSERT_TRUE(t == 0 || t == 1) << text;
      ASSERT_TRUE(id >= 1 && id <= na) << text;
      SCOPED_TRACE("trait " + std::to_string(t + 1) + ", animal " + std::to_string(id));
      double num = 0.0, q = 0.0;
      for (int b = 1; b <= na; ++b)
        for (int s = 0; s < 2; ++s) num += ginv(id, t, b, s) * sol[static_cast<std::size_t>(animal_eq(b, s))];
      for (int a = 1; a <= na; ++a)
        for (int ta = 0; ta < 2; ++ta)
          for (int b = 1; b <= na; ++b)
            for (int tb = 0; tb < 2; ++tb)
              q += ginv(id, t, a, ta) * cinv(animal_eq(a, ta), animal_eq(b, tb)) * ginv(b, tb, id, t);
      const double tdia = ginv(id, t, id, t) - q;
      EXPECT_NEAR(std::stod(w[w.size() - 3]), tdia, 1e-5 * std::fabs(tdia) + 1e-9);
      EXPECT_NEAR(std::stod(w[w.size() - 2]), num, 1e-6);
      EXPECT_NEAR(std::stod(w[w.size() - 1]), tdia > 1e-8 ? num / std::sqrt(tdia) : 0.0, 1e-4);
      ++seen;
    }
    EXPECT_EQ(seen, 2 * na) << text;
  }
}

}  // namespace
}  // namespace tarsil::testing
