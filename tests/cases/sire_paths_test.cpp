// The sire model where a sire's sire is also his maternal grandsire: the
// sire enters through both paths (1/2 + 1/4). The relationships among the
// sires are built here by the recursion with inbreeding taken as zero, each
// sire the sum of its ancestors times their coefficients (merged where one
// ancestor stands on two paths) plus its own term of variance 1 less the
// squares of the coefficients; the log determinant, the solutions and their
// standard errors are those of the dense equations on that matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

struct Dense {
  int n;
  std::vector<double> v;
  explicit Dense(int order) : n(order), v(static_cast<std::size_t>(order * order), 0.0) {}
  double& operator()(int i, int j) { return v[static_cast<std::size_t>(j * n + i)]; }
  double operator()(int i, int j) const { return v[static_cast<std::size_t>(j * n + i)]; }
  // The inverse of a positive definite matrix, and its log determinant.
  Dense inverse(double& logdet) const {
    Dense a = *this;
    int info = 0, order = n;
    dpotrf_("L", &order, a.v.data(), &order, &info, 1);
    EXPECT_EQ(info, 0);
    logdet = 0.0;
    for (int i = 0; i < n; ++i) logdet += 2.0 * std::log(a(i, i));
    dpotri_("L", &order, a.v.data(), &order, &info, 1);
    EXPECT_EQ(info, 0);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < j; ++i) a(i, j) = a(j, i);
    return a;
  }
};

// Levels 1..6 by code; 5 and 6 are sons of sires out of their own
// daughters. The last column (maternal granddam) is read with SIRE+MGD only.
const char* sire_levels = "1 0 0 0\n2 0 0 0\n3 1 0 2\n4 1 2 0\n5 3 3 2\n6 4 4 0\n";
const char* records =
    "1 1 1 4.5\n2 2 1 2.9\n3 1 2 3.9\n4 2 2 3.5\n5 1 3 5.0\n6 2 3 4.1\n7 1 4 3.2\n8 2 4 4.4\n"
    "9 1 5 6.1\n10 2 5 3.0\n11 1 6 2.7\n12 2 6 4.8\n13 1 5 5.5\n14 2 1 3.6\n";
constexpr double var_sire = 5.0, var_residual = 55.0;

Dense sire_relationships(bool granddam) {
  std::vector<std::vector<int>> ped;
  {
    std::istringstream in(sire_levels);
    for (int a, s, g, d; in >> a >> s >> g >> d;) ped.push_back({s, g, granddam ? d : 0});
  }
  const int n = static_cast<int>(ped.size());
  Dense a(n);
  for (int i = 0; i < n; ++i) {
    std::map<int, double> c;
    const double coef[3] = {0.5, 0.25, 0.25};
    for (int k = 0; k < 3; ++k)
      if (ped[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] > 0)
        c[ped[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] - 1] += coef[k];
    double d = 1.0;
    for (auto [p, w] : c) d -= w * w;
    for (int j = 0; j < i; ++j) {
      double x = 0.0;
      for (auto [p, w] : c) x += w * a(p, j);
      a(i, j) = a(j, i) = x;
    }
    a(i, i) = d;
    for (auto [p, w] : c)
      for (auto [q, x] : c) a(i, i) += w * x * a(p, q);
  }
  return a;
}

TEST(SireModel, SireThatIsAlsoTheMaternalGrandsireEntersThroughBothPaths) {
  for (bool granddam : {false, true}) {
    SCOPED_TRACE(granddam ? "SIRE+MGD" : "SIRE");
    const Dense a = sire_relationships(granddam);
    const int ns = a.n;
    // 5: 3/4 of sire 3 (whose own ancestors are unrelated to the granddam
    // only without SIRE+MGD); with inbreeding taken as zero it then has
    // variance 1, as every level whose ancestors are unrelated.
    if (!granddam) {
      EXPECT_NEAR(a(4, 2), 0.75, 1e-15);
      EXPECT_NEAR(a(4, 4), 1.0, 1e-15);
    }
    double logdet_a = 0.0;
    const Dense ainv = a.inverse(logdet_a);

    // Equations: sex 1, 2, then the sires; the trait taken about its mean
    // as the program takes it (the sires' solutions do not depend on it).
    const int n = 2 + ns;
    Dense c(n);
    std::vector<double> rhs(static_cast<std::size_t>(n), 0.0);
    std::istringstream in(records);
    std::vector<std::vector<double>> recs;
    for (double id, sex, sire, y; in >> id >> sex >> sire >> y;) recs.push_back({sex, sire, y});
    double mean = 0.0;
    for (const auto& r : recs) mean += r[2] / static_cast<double>(recs.size());
    for (const auto& r : recs) {
      const int cols[2] = {static_cast<int>(r[0]) - 1, 1 + static_cast<int>(r[1])};
      for (int p : cols) {
        rhs[static_cast<std::size_t>(p)] += (r[2] - mean) / var_residual;
        for (int q : cols) c(p, q) += 1.0 / var_residual;
      }
    }
    for (int i = 0; i < ns; ++i)
      for (int j = 0; j < ns; ++j) c(2 + i, 2 + j) += ainv.v[static_cast<std::size_t>(j * ns + i)] / var_sire;
    double unused = 0.0;
    Dense cinv = c.inverse(unused);
    std::vector<double> sol(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) sol[static_cast<std::size_t>(i)] += cinv(i, j) * rhs[static_cast<std::size_t>(j)];

    TempDir dir;
    dir.write("data.txt", records);
    std::string ped;
    {
      std::istringstream lines(sire_levels);
      for (std::string line; std::getline(lines, line);)
        ped += (granddam ? line : line.substr(0, line.rfind(' '))) + "\n";
    }
    dir.write("sire.ped", ped);
    dir.write("m.par", std::string("DATA data.txt\nrec\nsex 2\nsire\ngain\nEND\nPEDS sire.ped ") +
                           (granddam ? "SIRE+MGD" : "SIRE") +
                           "\nANALYSIS UNI\nMODEL\nFIX sex\nRAN sire NRM\nTRAIT gain -99\nEND MODEL\n"
                           "VAR sire 1\n5.0\nVAR residual 1\n55.0\n");
    const RunResult r = run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    // The log determinant of the inverse is that of A, the sign aside.
    bool seen = false;
    for (const auto& w : words_by_line(dir.read("SumPedigree.out")))
      if (w.size() >= 5 && w[0] == "Log" && w[1] == "determinant") {
        EXPECT_NEAR(std::stod(w.back()), logdet_a, 1e-3);
        seen = true;
      }
    EXPECT_TRUE(seen) << dir.read("SumPedigree.out");
    std::map<int, std::vector<std::string>> lines;
    const auto file = words_by_line(dir.read("RnSoln_sire.dat"));
    for (std::size_t k = 1; k < file.size(); ++k)
      if (file[k].size() >= 5) lines[std::stoi(file[k][1])] = file[k];
    ASSERT_EQ(static_cast<int>(lines.size()), ns) << dir.read("RnSoln_sire.dat");
    for (int i = 1; i <= ns; ++i) {
      EXPECT_NEAR(std::stod(lines.at(i)[3]), sol[static_cast<std::size_t>(1 + i)], 1e-6) << "sire " << i;
      EXPECT_NEAR(std::stod(lines.at(i)[4]), std::sqrt(cinv(1 + i, 1 + i)), 1e-5) << "sire " << i;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
