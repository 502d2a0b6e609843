// The information criteria of SumEstimates.out after an estimation, from
// their closed forms with the counts made here: N the records of all
// traits, p the parameters estimated, r the rank of the fixed-effects part
// (of every trait's design, formed densely and its rank found from the
// eigenvalues of X'X), L the maximum log L the summary reports:
//   -1/2 AIC  = L - p
//   -1/2 AICC = L - p - p (p + 1) / (N - p - 1)
//   -1/2 BIC  = L - p/2 ln(N - r), its penalty factor 1/2 ln(N - r).
// The model is small, so that N - p - 1 and N - r are small and a slip of
// one in a count shows in the printed decimals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

struct Animal {
  int id, sire, dam, herd, sex;
  double y1, y2;  // -99: missing
};

// 60 animals, 12 founders; y1 missing for every seventh animal, y2 for
// every fifth and for every animal of herd 3 (so the design of y2 has a
// herd without records).
std::vector<Animal> animals() {
  Lcg g{20240611};
  std::vector<Animal> a;
  std::vector<double> bv1(61, 0.0), bv2(61, 0.0);
  for (int i = 1; i <= 60; ++i) {
    Animal x{i, 0, 0, 1 + i % 3, 1 + (i / 2) % 2, 0, 0};
    if (i > 12) {
      x.sire = 1 + static_cast<int>(g.uniform() * 6);
      x.dam = 7 + static_cast<int>(g.uniform() * 6);
    }
    const double m1 = 0.5 * (bv1[x.sire] + bv1[x.dam]), m2 = 0.5 * (bv2[x.sire] + bv2[x.dam]);
    bv1[i] = m1 + (x.sire > 0 ? 0.7 : 1.0) * g.normal();
    bv2[i] = m2 + 0.5 * (bv1[i] - m1) + (x.sire > 0 ? 0.6 : 0.9) * g.normal();
    const double herd[] = {0.0, 0.0, 1.0, -1.0};
    x.y1 = 10.0 + herd[x.herd] + 0.5 * x.sex + bv1[i] + 1.4 * g.normal();
    x.y2 = 5.0 - herd[x.herd] + 0.3 * x.sex + bv2[i] + 1.2 * g.normal();
    if (i % 7 == 0) x.y1 = -99;
    if (i % 5 == 0 || x.herd == 3) x.y2 = -99;
    a.push_back(x);
  }
  return a;
}

// The rank of X (herd and sex classes) over the animals with a record of
// the trait: the eigenvalues of X'X above a relative tolerance.
int rank_of_design(const std::vector<Animal>& a, bool first_trait) {
  const int n = 3 + 2;
  std::vector<double> xtx(static_cast<std::size_t>(n * n), 0.0);
  for (const Animal& x : a) {
    if ((first_trait ? x.y1 : x.y2) == -99) continue;
    const int cols[] = {x.herd - 1, 3 + x.sex - 1};
    for (int u : cols)
      for (int v : cols) xtx[static_cast<std::size_t>(u * n + v)] += 1.0;
  }
  std::vector<double> w(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(10 * n));
  int nn = n, lwork = 10 * n, info = 0;
  dsyev_("N", "U", &nn, xtx.data(), &nn, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  const double top = *std::max_element(w.begin(), w.end());
  return static_cast<int>(std::count_if(w.begin(), w.end(), [&](double e) { return e > 1e-9 * top; }));
}

// The numbers after the '=' of the summary line that begins with label
// (and after the second '=' for the penalty factor).
std::vector<double> values_after(const std::string& text, const std::string& label) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(" " + label, 0) != 0) continue;
    std::vector<double> v;
    for (std::size_t at = line.find('='); at != std::string::npos; at = line.find('=', at + 1)) {
      std::istringstream rest(line.substr(at + 1));
      for (double x; rest >> x;) v.push_back(x);
    }
    return v;
  }
  ADD_FAILURE() << "no line \"" << label << "\" in\n" << text;
  return {};
}

TEST(InformationCriteria, ClosedFormsWithTheCountsOfTheData) {
  const std::vector<Animal> a = animals();
  std::ostringstream dat, ped;
  int n1 = 0, n2 = 0;
  for (const Animal& x : a) {
    ped << x.id << " " << x.sire << " " << x.dam << "\n";
    dat << x.id << " " << x.herd << " " << x.sex << " " << x.y1 << " " << x.y2 << "\n";
    n1 += x.y1 != -99;
    n2 += x.y2 != -99;
  }
  const int n = n1 + n2;
  const int r = rank_of_design(a, true) + rank_of_design(a, false);
  ASSERT_EQ(rank_of_design(a, false), 3);  // herd 3 has no record of y2
  const std::string par =
      "DATA d.dat\nanimal\nherd 3\nsex 2\ny1\ny2\nEND\nPEDS p.ped\nANALYSIS MUV 2\nMODEL EQ\nFIX herd\nFIX sex\n"
      "RAN animal NRM\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR animal 2\n1.0 0.3\n1.0\n"
      "VAR residual 2\n2.0 0.5\n2.0\n";
  // Every parameter estimated, and the residual matrix held at its start.
  const struct {
    const char* what;
    std::string extra;
    int p;
  } cases[] = {{"all estimated", "", 6}, {"residual held", "FIXVAR\nresidual ALL\nEND\n", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("d.dat", dat.str());
    dir.write("p.ped", ped.str());
    dir.write("m.par", par + c.extra);
    const RunResult run = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_TRUE(ended_normally(run)) << run.out << run.err;
    const std::string sum = dir.read("SumEstimates.out");
    const std::vector<double> records = values_after(sum, "No. of records");
    ASSERT_EQ(records.size(), 3u) << sum;
    EXPECT_EQ(records[0], n);
    EXPECT_EQ(records[1], n1);
    EXPECT_EQ(records[2], n2);
    const std::vector<double> logl = values_after(sum, "Maximum log L"), aic = values_after(sum, "-1/2 AIC & AICC"),
                              bic = values_after(sum, "-1/2 BIC");
    ASSERT_EQ(logl.size(), 1u) << sum;
    ASSERT_EQ(aic.size(), 2u) << sum;
    ASSERT_EQ(bic.size(), 2u) << sum;
    // Each printed value is rounded to 3 decimals, as is L.
    const double l = logl[0], p = c.p, tol = 1.1e-3;
    EXPECT_NEAR(aic[0], l - p, tol);
    EXPECT_NEAR(aic[1], l - p - p * (p + 1) / (n - p - 1), tol);
    EXPECT_NEAR(bic[0], l - 0.5 * p * std::log(n - r), tol);
    EXPECT_NEAR(bic[1], 0.5 * std::log(n - r), 6e-4);
  }
}

}  // namespace
}  // namespace tarsil::testing
