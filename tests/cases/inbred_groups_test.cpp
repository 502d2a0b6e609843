// Genetic groups as unknown parents on an inbred pedigree, two traits: the
// groups are levels of the animal effect treated as fixed (PSEUDOFIX), on
// their own or with a covariance matrix of their own (SPECIAL GGROUP). The
// equations built here follow the groups-as-parents rule: every animal adds
// (1/d) v v' to the relationship part, v = 1 for itself and -1/2 for each
// parent (animal or group), d = 1 - (1 + F_s)/4 - (1 + F_d)/4 over the
// parents that are animals, F from the tabular relationship matrix among
// the animals with group parents unknown. Several animals have one group
// parent and one inbred parent, where the weight of the group must follow
// the other parent's inbreeding.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_nrm.h"
#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// Groups 1 and 2, then five generations of animals; 15 is the offspring of
// full sibs (F = 1/4), 16 and 18 have group 1 as sire and 15 as dam.
const char* inbred_ped =
    "1 0 0\n2 0 0\n11 1 2\n12 1 2\n13 11 12\n14 11 12\n15 13 14\n16 1 15\n17 16 14\n18 1 15\n19 16 18\n";
const char* inbred_data =
    "13 1 4.5 7.1\n14 2 2.9 3.3\n15 1 3.9 6.0\n16 2 3.5 2.2\n17 1 5.0 8.4\n18 2 4.1 5.0\n19 1 3.2 4.4\n";
constexpr int ng = 2, nt = 2;

struct Levels {
  std::vector<std::array<int, 3>> ped = read_pedigree(inbred_ped);
  int n = static_cast<int>(ped.size());
  std::map<int, int> row;  // identity -> level (0-based, pedigree order)
  std::vector<double> f;   // inbreeding per level
  std::vector<double> ainv;  // n x n, groups as parents
  Levels() : f(static_cast<std::size_t>(n), 0.0), ainv(static_cast<std::size_t>(n * n), 0.0) {
    for (int i = 0; i < n; ++i) row[ped[static_cast<std::size_t>(i)][0]] = i;
    // The animals alone, group parents unknown, numbered 1..n-ng.
    std::vector<std::array<int, 3>> animals;
    auto animal_no = [&](int id) { return id == 0 || row.at(id) < ng ? 0 : row.at(id) - ng + 1; };
    for (int i = ng; i < n; ++i) {
      const auto& p = ped[static_cast<std::size_t>(i)];
      animals.push_back({i - ng + 1, animal_no(p[1]), animal_no(p[2])});
    }
    const int na = n - ng;
    const std::vector<double> a = tabular_nrm(animals);
    for (int i = 0; i < na; ++i) f[static_cast<std::size_t>(ng + i)] = a[static_cast<std::size_t>(i * na + i)] - 1.0;
    for (int i = ng; i < n; ++i) {
      const auto& p = ped[static_cast<std::size_t>(i)];
      double d = 1.0;
      std::vector<std::pair<int, double>> v = {{i, 1.0}};
      for (int k = 1; k <= 2; ++k) {
        const int r = row.at(p[static_cast<std::size_t>(k)]);
        v.push_back({r, -0.5});
        if (r >= ng) d -= 0.25 * (1.0 + f[static_cast<std::size_t>(r)]);
      }
      for (const auto& [r, x] : v)
        for (const auto& [c, y] : v) ainv[static_cast<std::size_t>(c * n + r)] += x * y / d;
    }
  }
};

using M2 = std::array<std::array<double, nt>, nt>;
M2 inverse(double a11, double a12, double a22) {
  const double det = a11 * a22 - a12 * a12;
  return M2{{{a22 / det, -a12 / det}, {-a12 / det, a11 / det}}};
}

// The dense equations: sex (2) by trait, then the levels by trait. With
// groups fixed the sexes and the groups share one dependency: a small ridge
// on the sex equations picks one solution (the functions compared below do
// not depend on it).
std::vector<double> dense_solutions(const Levels& lv, const M2* group_inverse) {
  const int n = lv.n, order = 2 * nt + nt * n;
  auto fx = [](int s, int t) { return nt * (s - 1) + t; };
  auto an = [](int level, int t) { return 2 * nt + nt * level + t; };
  std::vector<double> c(static_cast<std::size_t>(order * order), 0.0), b(static_cast<std::size_t>(order), 0.0);
  auto at = [&](int i, int j) -> double& { return c[static_cast<std::size_t>(j * order + i)]; };
  const M2 gi = inverse(20, 5, 10), ri = inverse(40, 10, 30);
  for (const auto& w : words_by_line(inbred_data)) {
    const int sex = std::stoi(w[1]), level = lv.row.at(std::stoi(w[0]));
    const double y[nt] = {std::stod(w[2]), std::stod(w[3])};
    for (int t = 0; t < nt; ++t)
      for (int u = 0; u < nt; ++u) {
        const double r = ri[static_cast<std::size_t>(t)][static_cast<std::size_t>(u)];
        for (int ct : {fx(sex, t), an(level, t)}) {
          b[static_cast<std::size_t>(ct)] += r * y[u];
          for (int cu : {fx(sex, u), an(level, u)}) at(ct, cu) += r;
        }
      }
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int t = 0; t < nt; ++t)
        for (int u = 0; u < nt; ++u)
          at(an(i, t), an(j, u)) += lv.ainv[static_cast<std::size_t>(j * n + i)] * gi[static_cast<std::size_t>(t)][static_cast<std::size_t>(u)];
  if (group_inverse != nullptr) {
    for (int g = 0; g < ng; ++g)
      for (int t = 0; t < nt; ++t)
        for (int u = 0; u < nt; ++u) at(an(g, t), an(g, u)) += (*group_inverse)[static_cast<std::size_t>(t)][static_cast<std::size_t>(u)];
  } else {
    for (int e = 0; e < 2 * nt; ++e) at(e, e) += 1e-9;
  }
  int info = 0, one = 1;
  dpotrf_("L", &order, c.data(), &order, &info, 1);
  EXPECT_EQ(info, 0);
  dpotrs_("L", &order, &one, c.data(), &order, b.data(), &order, &info, 1);
  EXPECT_EQ(info, 0);
  return b;
}

TEST(InbredGeneticGroups, SolutionsFollowTheInbreedingOfTheKnownParent) {
  const Levels lv;
  // The pedigree has what the case is for: F = 1/4 for 15, whose offspring
  // 16 and 18 have a group as their other parent.
  EXPECT_DOUBLE_EQ(lv.f[static_cast<std::size_t>(lv.row.at(15))], 0.25);
  EXPECT_DOUBLE_EQ(lv.f[static_cast<std::size_t>(lv.row.at(17))], 0.1875);
  EXPECT_DOUBLE_EQ(lv.f[static_cast<std::size_t>(lv.row.at(19))], 0.15625);
  const M2 ci = inverse(5, 1, 2);
  struct Case {
    const char* special;
    const M2* group_inverse;
    std::vector<std::string> options;  // the alternative inverse computes the inbreeding with it
  };
  const char* ggroup = "SPECIAL\nGGROUP calf\n5.0 1.0 2.0\nEND\n";
  const Case cases[] = {{ggroup, &ci, {"--solvit14"}}, {"", nullptr, {"--solvit14"}}, {ggroup, &ci, {"--quaas", "--solvit14"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group_inverse ? "groups with a covariance matrix " : "groups fixed ") + c.options[0]);
    const std::vector<double> x = dense_solutions(lv, c.group_inverse);
    TempDir dir;
    dir.write("data.txt", inbred_data);
    dir.write("animal.ped", inbred_ped);
    dir.write("m.par",
              std::string("DATA data.txt\ncalf\nsex 2\ngain\nwt\nEND\nPEDS animal.ped\nANALYSIS MUV 2\nMODEL EQ\n"
                          "FIX sex\nRAN calf NRM\nTRAIT gain 1 -99\nTRAIT wt 2 -99\nEND MODEL\nVAR calf 2\n20 5\n 10\n"
                          "VAR residual 2\n40 10\n 30\nPSEUDOFIX\ncalf 1\ncalf 2\nEND\n") +
                  c.special);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--batch", "m.par"});
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    // Lines "trait identity running-number solution inbreeding% ...".
    std::map<int, std::vector<double>> sol;
    std::map<int, double> inbreeding;
    bool heading = true;
    for (const auto& w : words_by_line(dir.read("RnSoln_calf.dat"))) {
      if (heading) {
        heading = false;
        continue;
      }
      ASSERT_GE(w.size(), 5u);
      sol[std::stoi(w[1])].push_back(std::stod(w[3]));
      inbreeding[std::stoi(w[1])] = std::stod(w[4]);
    }
    ASSERT_EQ(static_cast<int>(sol.size()), lv.n);
    auto want = [&](int id, int t) { return x[static_cast<std::size_t>(2 * nt + nt * lv.row.at(id) + t)]; };
    for (const auto& [id, v] : sol) {
      ASSERT_EQ(v.size(), static_cast<std::size_t>(nt)) << "level " << id;
      EXPECT_NEAR(inbreeding.at(id), 100.0 * lv.f[static_cast<std::size_t>(lv.row.at(id))], 1e-3) << "level " << id;
      for (int t = 0; t < nt; ++t) {
        if (c.group_inverse != nullptr) {
          EXPECT_NEAR(v[static_cast<std::size_t>(t)], want(id, t), 2e-6 + 2e-6 * std::abs(want(id, t)))
              << "level " << id << " trait " << t + 1;
        } else {
          // Differences between levels, taken against group 1.
          const double d = want(id, t) - want(1, t);
          EXPECT_NEAR(v[static_cast<std::size_t>(t)] - sol.at(1)[static_cast<std::size_t>(t)], d, 1e-5 + 2e-6 * std::abs(d))
              << "level " << id << " trait " << t + 1;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
