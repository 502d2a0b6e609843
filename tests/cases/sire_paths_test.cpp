// The sire model where a sire's sire and maternal grandsire are related or
// the same: the relationships among the sires are built here by the
// recursion u_i = 1/2 u_s + 1/4 u_mgs (+ 1/4 u_mgd) + m_i, the coefficients
// merged where one ancestor stands on two paths (a sire mated to his own
// daughter: 3/4), m_i of the variance Henderson's rules give by the
// ancestors known (11/16 with sire and grandsire, 10/16 with the granddam
// as well), inbreeding taken as zero there. The log determinant, the
// solutions and their standard errors are those of the dense equations on
// that matrix; the accuracies divide by the sire's diagonal of it, and the
// inbreeding column is that diagonal less 1.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "linalg/blas_lapack.h"
#include "reference/reference_cases.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "sire_groups.h"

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

// Levels 1..7 by code; 5 and 6 are sons of sires out of their own
// daughters, 7 has a sire and a maternal grandsire who are related (sons
// of 3 and of 1, 3 a son of 1). The last column (maternal granddam) is
// read with SIRE+MGD only.
const char* sire_levels = "1 0 0 0\n2 0 0 0\n3 1 0 2\n4 1 2 0\n5 3 3 2\n6 4 4 0\n7 5 4 0\n";
const char* records =
    "1 1 1 4.5\n2 2 1 2.9\n3 1 2 3.9\n4 2 2 3.5\n5 1 3 5.0\n6 2 3 4.1\n7 1 4 3.2\n8 2 4 4.4\n"
    "9 1 5 6.1\n10 2 5 3.0\n11 1 6 2.7\n12 2 6 4.8\n13 1 5 5.5\n14 2 1 3.6\n15 1 7 4.9\n16 2 7 3.8\n";
constexpr double var_sire = 5.0, var_residual = 55.0;

Dense sire_relationships(const std::string& levels, bool granddam) {
  std::vector<std::vector<int>> ped;
  {
    std::istringstream in(levels);
    for (int a, s, g, d; in >> a >> s >> g >> d;) ped.push_back({s, g, granddam ? d : 0});
  }
  const int n = static_cast<int>(ped.size());
  Dense a(n);
  for (int i = 0; i < n; ++i) {
    std::map<int, double> c;
    const double coef[3] = {0.5, 0.25, 0.25};
    double d = 1.0;
    for (int k = 0; k < 3; ++k)
      if (const int p = ped[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)]; p > 0) {
        c[p - 1] += coef[k];
        d -= coef[k] * coef[k];
      }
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

// The log determinant of the relationship matrix in SumPedigree.out.
double logdet_of_run(const TempDir& dir) {
  for (const auto& w : words_by_line(dir.read("SumPedigree.out")))
    if (w.size() >= 5 && w[0] == "Log" && w[1] == "determinant") return std::stod(w.back());
  ADD_FAILURE() << "no log determinant: " << dir.read("SumPedigree.out");
  return 0.0;
}

std::string sire_pedigree(const std::string& levels, bool granddam) {
  std::string ped;
  std::istringstream lines(levels);
  for (std::string line; std::getline(lines, line);) ped += (granddam ? line : line.substr(0, line.rfind(' '))) + "\n";
  return ped;
}

std::string sire_parameters(bool granddam) {
  return std::string("DATA data.txt\nrec\nsex 2\nsire\ngain\nEND\nPEDS sire.ped ") + (granddam ? "SIRE+MGD" : "SIRE") +
         "\nANALYSIS UNI\nMODEL\nFIX sex\nRAN sire NRM\nTRAIT gain -99\nEND MODEL\n"
         "VAR sire 1\n5.0\nVAR residual 1\n55.0\n";
}

TEST(SireModel, SireThatIsAlsoTheMaternalGrandsireEntersThroughBothPaths) {
  for (bool granddam : {false, true}) {
    SCOPED_TRACE(granddam ? "SIRE+MGD" : "SIRE");
    const Dense a = sire_relationships(sire_levels, granddam);
    const int ns = a.n;
    // 5: 3/4 of sire 3, the son of a sire and his own daughter (inbred by
    // 1/4): 9/16 + 11/16. 7: his sire 5 (1/4 of 1.25) and grandsire 4 (1/16)
    // related by 3/16 (2 1/2 1/4 of it), and his own 11/16.
    if (!granddam) {
      EXPECT_NEAR(a(4, 2), 0.75, 1e-15);
      EXPECT_NEAR(a(4, 4), 1.25, 1e-15);
      EXPECT_NEAR(a(6, 6), 1.109375, 1e-15);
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
    dir.write("sire.ped", sire_pedigree(sire_levels, granddam));
    dir.write("m.par", sire_parameters(granddam));
    const RunResult r = run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    // The log determinant of the inverse is that of A, the sign aside.
    EXPECT_NEAR(logdet_of_run(dir), logdet_a, 1e-3);
    std::map<int, std::vector<std::string>> lines;
    const auto file = words_by_line(dir.read("RnSoln_sire.dat"));
    for (std::size_t k = 1; k < file.size(); ++k)
      if (file[k].size() >= 5) lines[std::stoi(file[k][1])] = file[k];
    ASSERT_EQ(static_cast<int>(lines.size()), ns) << dir.read("RnSoln_sire.dat");
    for (int i = 1; i <= ns; ++i) {
      EXPECT_NEAR(std::stod(lines.at(i)[3]), sol[static_cast<std::size_t>(1 + i)], 1e-6) << "sire " << i;
      EXPECT_NEAR(std::stod(lines.at(i)[4]), std::sqrt(cinv(1 + i, 1 + i)), 1e-5) << "sire " << i;
      // Accuracy against the prior variance of the sire, a_ii sigma^2, and
      // the inbreeding of the sire, a_ii - 1 (both printed to 3 decimals).
      ASSERT_GE(lines.at(i).size(), 7u) << "sire " << i;
      const double aii = a(i - 1, i - 1);
      EXPECT_NEAR(std::stod(lines.at(i)[5]), std::sqrt(1.0 - cinv(1 + i, 1 + i) / (aii * var_sire)), 6e-4)
          << "sire " << i;
      EXPECT_NEAR(std::stod(lines.at(i)[6]), 100.0 * (aii - 1.0), 6e-4) << "sire " << i;
    }
  }
}

// A stored sire-model inverse is taken over by a later run only for the
// same maternal granddams: one changed in the pedigree file makes the run
// build the inverse again. (No sire here is also a maternal grandsire.)
TEST(SireModel, StoredInverseFollowsTheGranddams) {
  TempDir dir;
  dir.write("data.txt", records);
  dir.write("m.par", sire_parameters(true));
  const std::string levels = "1 0 0 0\n2 0 0 0\n3 1 0 2\n4 1 2 0\n5 3 4 2\n6 4 3 0\n7 5 6 0\n";
  std::string changed = levels;
  changed.replace(changed.find("6 4 3 0"), 7, "6 4 3 2");
  for (const std::string& l : {levels, changed}) {
    dir.write("sire.ped", sire_pedigree(l, true));
    const RunResult r = run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_EQ(r.out.find("reused from an earlier run"), std::string::npos) << r.out;
    double logdet_a = 0.0;
    sire_relationships(l, true).inverse(logdet_a);
    EXPECT_NEAR(logdet_of_run(dir), logdet_a, 1e-3);
  }
}

// With maternal granddams (SIRE+MGD) every road of the derivatives takes
// the granddam's quarter: the estimation on the sparse and on the dense
// equations, with and without genetic groups treated as fixed (PSEUDOFIX),
// ends with status 0 at the dense reference's maximum, whose relationships
// and groups' proportions the reference builds from the pedigree itself.
// (The dense equations' slopes and the EM quadratics took the Mendelian
// deviations of the sire and the grandsire alone: here the estimation on
// the dense equations ended on a failed line search, status 4, and on
// another case it ended converged 0.017 below the maximum; the average
// information's working values beside the groups left out the granddam's
// share of them, status 4 after 10 iterates on the sparse equations too.)
TEST(SireModel, GranddamsEnterEveryRoadOfTheEstimation) {
  using namespace reference;
  OneThread one;
  for (const bool groups : {false, true})
    for (const bool dense : {false, true}) {
      SCOPED_TRACE(std::string(groups ? "groups treated as fixed" : "no groups") + (dense ? ", dense" : ", sparse"));
      std::vector<Feature> features = {Feature::two_traits, Feature::sire_model};
      if (groups) features.push_back(Feature::groups_fixed);
      Description d = generate(features, 2).description;
      with_granddams(d);
      TempDir dir;
      write_case(d, dir.path());
      ASSERT_NE(dir.read("m.par").find("SIRE+MGD"), std::string::npos);
      std::vector<std::string> words = {"--batch", "m.par"};
      if (dense) words.insert(words.begin(), "--dense");
      const RunResult r = run_tarsil(dir.path(), words);
      ASSERT_EQ(r.status, 0) << r.out;
      ReferenceCheck o;
      const Differences diffs = check_with_reference(d, dir.path(), o);
      EXPECT_TRUE(diffs.empty()) << diffs.text();
    }
}

}  // namespace
}  // namespace tarsil::testing
