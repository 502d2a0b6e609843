// A reduced-rank random regression of three traits whose animal effect is
// fitted to a different order for each trait (order 1 for trait 1, order 2
// for traits 2 and 3, Legendre polynomials of the day): log L at a rank-2
// coefficient matrix K = L L' against the dense model built here,
// V = Z (K x A) Z' + R, each record carrying the polynomials of its day in
// the coefficients of its own trait; A by the tabular method, every record
// of an animal on a day of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "dense_nrm.h"
#include "lcg.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

const int kDays[6] = {10, 60, 110, 160, 210, 260};
const int kFirst[3] = {0, 1, 3}, kOrder[3] = {1, 2, 2};  // coefficients of each trait in K
const double kL[5][2] = {{1.0, 0.0}, {0.6, 0.5}, {0.2, -0.3}, {0.7, 0.4}, {-0.1, 0.3}};
const double kRes[3] = {2.0, 2.5, 3.0};

struct Record {
  int trait, animal, herd, day;
  double y;
};

struct Data {
  std::string ped, dat;
  std::vector<Record> records;
};

Data make_data() {
  Lcg r{4242};
  Data d;
  std::ostringstream ped, dat;
  dat.precision(10);
  for (int i = 1; i <= 60; ++i) {
    const int s = i > 15 ? 1 + static_cast<int>(r.uniform() * 10) : 0;
    const int m = i > 15 ? 11 + static_cast<int>(r.uniform() * 5) : 0;
    ped << i << " " << s << " " << m << "\n";
    if (i <= 15) continue;
    for (int k = 0; k < 6; ++k) {
      Record rec{1 + k / 2, i, 1 + i % 3, kDays[(i + k) % 6], 0.0};
      rec.y = 10.0 + rec.herd + rec.trait + rec.day / 100.0 + 2.0 * r.normal();
      dat << rec.trait << " " << rec.animal << " " << rec.herd << " " << rec.day << " " << rec.y << "\n";
      d.records.push_back(rec);
    }
  }
  d.ped = ped.str();
  d.dat = dat.str();
  return d;
}

std::vector<double> legendre(int day) {
  const double x = -1.0 + 2.0 * (day - 10) / 250.0;
  return {std::sqrt(0.5), std::sqrt(1.5) * x};
}

double k_of(int a, int b) { return kL[a][0] * kL[b][0] + kL[a][1] * kL[b][1]; }

std::string par_text() {
  std::ostringstream p;
  p.precision(17);
  p << "ANALYSIS MRRPC 3\nDATA d.dat\n";
  for (int t = 1; t <= 3; ++t) p << "TR" << t << " trait\nanimal\nherd 3\ndim 300\ny" << t << "\n";
  p << "END\nPEDS p.ped\nMODEL\nFIX herd 1 2 3\nRAN animal(1,LEG) NRM 1\nRAN animal(2,LEG) NRM 2 3\nRRC dim\n"
       "TR y1 1\nTR y2 2\nTR y3 3\nEND\nVAR residual 3 HOM\n"
    << kRes[0] << " 0 0\n" << kRes[1] << " 0\n" << kRes[2] << "\nVAR animal 5 2\n";
  for (int a = 0; a < 5; ++a) {
    for (int b = a; b < 5; ++b) p << (b > a ? " " : "") << k_of(a, b);
    p << "\n";
  }
  return p.str();
}

double dense_logl(const Data& d) {
  const auto ped = read_pedigree(d.ped);
  const std::vector<double> a = tabular_nrm(ped);
  const int na = static_cast<int>(ped.size()), n = static_cast<int>(d.records.size()), p = 9;
  std::vector<double> v(static_cast<std::size_t>(n) * n), xy(static_cast<std::size_t>(n) * (p + 1), 0.0);
  for (int j = 0; j < n; ++j) {
    const Record& rj = d.records[static_cast<std::size_t>(j)];
    const std::vector<double> pj = legendre(rj.day);
    for (int i = 0; i < n; ++i) {
      const Record& ri = d.records[static_cast<std::size_t>(i)];
      const std::vector<double> pi = legendre(ri.day);
      double g = 0.0;
      for (int s = 0; s < kOrder[ri.trait - 1]; ++s)
        for (int t = 0; t < kOrder[rj.trait - 1]; ++t)
          g += pi[static_cast<std::size_t>(s)] * k_of(kFirst[ri.trait - 1] + s, kFirst[rj.trait - 1] + t) *
               pj[static_cast<std::size_t>(t)];
      v[static_cast<std::size_t>(j) * n + i] = g * a[static_cast<std::size_t>((rj.animal - 1) * na + ri.animal - 1)] +
                                               (i == j ? kRes[ri.trait - 1] : 0.0);
    }
    xy[static_cast<std::size_t>((rj.trait - 1) * 3 + rj.herd - 1) * n + j] = 1.0;
    xy[static_cast<std::size_t>(p) * n + j] = rj.y;
  }
  return -0.5 * reml_minus2logl(std::move(v), xy, n, p);
}

TEST(ReducedRankMultivariateRegression, LogLikelihoodWithOrdersThatDifferByTrait) {
  const Data d = make_data();
  TempDir dir;
  dir.write("p.ped", d.ped);
  dir.write("d.dat", d.dat);
  dir.write("m.par", par_text());
  const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const double want = dense_logl(d);
  EXPECT_NEAR(printed_logl(r), want, 1e-7 * std::abs(want));
}

}  // namespace
}  // namespace tarsil::testing
