// A random regression with a social effect, several records per animal in
// its pen at different times: the log L of a single evaluation against
// -2 log L formed densely here from
//   V = Zd (A x Kd) Zd' + Zs (A x Ks) Zs' + se I,
// where a record's row of Zs holds, for each other animal of its pen, once,
// the Legendre basis at the record's own time times the dilution factor
// (1 / (n - 1))^d of a pen of n animals. The largest pen size given on the
// SOCIAL line counts animals, not records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "dense_nrm.h"
#include "lcg.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

const int kTimes[6] = {10, 60, 110, 160, 210, 260};
const int kBase = 16;     // founders without records
const int kAnimals = 38;  // animals with records: kBase + 1 .. kBase + kAnimals

// Pens of 4 and 3 animals in turn.
std::vector<int> pen_sizes() {
  std::vector<int> s;
  for (int left = kAnimals, k = 0; left > 0; ++k) {
    const int n = std::min(left, k % 2 == 0 ? 4 : 3);
    s.push_back(n);
    left -= n;
  }
  return s;
}

struct Record {
  int animal, pen, number, time;
  double y;
};

struct SocialData {
  std::string ped, dat;
  std::vector<Record> records;
  std::vector<int> pen_of;  // by animal

  SocialData() {
    Lcg r{20261219};
    std::ostringstream p, d;
    d.precision(12);
    for (int i = 1; i <= kBase; ++i) p << i << " 0 0\n";
    pen_of.assign(kBase + kAnimals + 1, 0);
    int a = kBase;
    const std::vector<int> sizes = pen_sizes();
    for (std::size_t g = 0; g < sizes.size(); ++g)
      for (int k = 0; k < sizes[g]; ++k) {
        ++a;
        p << a << " " << 1 + static_cast<int>(r.uniform() * 6) << " " << 7 + static_cast<int>(r.uniform() * 9) << "\n";
        pen_of[static_cast<std::size_t>(a)] = static_cast<int>(g) + 1;
        // Two or three records at different times.
        const int n = 2 + a % 2;
        for (int t = 0; t < n; ++t) {
          const int time = kTimes[(a + 2 * t) % 6];
          const double y = 20.0 + 0.5 * t + 0.004 * time + 0.3 * (a % 5) + r.normal();
          records.push_back({a, static_cast<int>(g) + 1, t + 1, time, y});
          d << a << " " << a << " " << g + 1 << " " << t + 1 << " " << time << " " << y << "\n";
        }
      }
    ped = p.str();
    dat = d.str();
  }
};

std::string par_text(int largest, const std::string& dilution) {
  return "DATA d.dat\nid\nsoc\npen 20\ntp 3\nt 300\ny\nEND\nPEDS p.ped\nANALYSIS RR\nMODEL\nFIX tp\nEXT pen 1\n"
         "RAN id(2,LEG) NRM\nRAN soc(2,LEG) NRM\nRRC t\nTR y\nEND\nVAR id 2\n1.0 0.1 0.5\nVAR soc 2\n0.3 0.05 0.2\n"
         "VAR residual 1 HOM\n1.0\nSPECIAL\nSOCIAL soc pen " +
         std::to_string(largest) + (dilution.empty() ? "" : " " + dilution) + "\nEND\n";
}

std::vector<double> legendre(int time) {
  const double x = -1.0 + 2.0 * (time - 10) / 250.0;
  return {std::sqrt(0.5), std::sqrt(1.5) * x};
}

// -2 log L of the model, each pen mate's social regression once per record.
double dense_minus2logl(const SocialData& s, double d) {
  OneThread one;
  const std::vector<double> a = tabular_nrm(read_pedigree(s.ped));
  const int na = kBase + kAnimals;
  auto A = [&](int i, int j) { return a[static_cast<std::size_t>((j - 1) * na + (i - 1))]; };
  const double kd[2][2] = {{1.0, 0.1}, {0.1, 0.5}}, ks[2][2] = {{0.3, 0.05}, {0.05, 0.2}}, se = 1.0;
  std::map<int, std::vector<int>> members;
  for (int i = kBase + 1; i <= na; ++i) members[s.pen_of[static_cast<std::size_t>(i)]].push_back(i);
  const int n = static_cast<int>(s.records.size());
  std::vector<std::vector<int>> mates(static_cast<std::size_t>(n));
  std::vector<double> dil(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Record& r = s.records[static_cast<std::size_t>(i)];
    for (int m : members[r.pen])
      if (m != r.animal) mates[static_cast<std::size_t>(i)].push_back(m);
    dil[static_cast<std::size_t>(i)] = std::pow(1.0 / static_cast<double>(mates[static_cast<std::size_t>(i)].size()), d);
  }
  std::vector<double> v(static_cast<std::size_t>(n) * n), xy(static_cast<std::size_t>(n) * 4, 0.0);
  for (int i = 0; i < n; ++i) {
    const Record& ri = s.records[static_cast<std::size_t>(i)];
    const std::vector<double> pi = legendre(ri.time);
    xy[static_cast<std::size_t>(ri.number - 1) * n + i] = 1.0;
    xy[static_cast<std::size_t>(3) * n + i] = ri.y;
    for (int j = 0; j < n; ++j) {
      const Record& rj = s.records[static_cast<std::size_t>(j)];
      const std::vector<double> pj = legendre(rj.time);
      double amates = 0.0;
      for (int m : mates[static_cast<std::size_t>(i)])
        for (int l : mates[static_cast<std::size_t>(j)]) amates += A(m, l);
      amates *= dil[static_cast<std::size_t>(i)] * dil[static_cast<std::size_t>(j)];
      double c = i == j ? se : 0.0;
      for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l)
          c += pi[static_cast<std::size_t>(k)] * pj[static_cast<std::size_t>(l)] *
               (kd[k][l] * A(ri.animal, rj.animal) + ks[k][l] * amates);
      v[static_cast<std::size_t>(j) * n + i] = c;
    }
  }
  return reml_minus2logl(std::move(v), xy, n, 3);
}

struct DilutionCase {
  const char* dilution;  // the words after the largest pen size
  double d;              // the exponent of 1 / (n - 1)
};

TEST(SocialRandomRegression, EachMateOncePerRecordAtEveryDilution) {
  const SocialData s;
  for (const DilutionCase& c : {DilutionCase{"", 0.0}, DilutionCase{"0.5", 0.5}, DilutionCase{"1.0", 1.0}}) {
    SCOPED_TRACE(std::string("dilution \"") + c.dilution + "\"");
    TempDir dir;
    dir.write("p.ped", s.ped);
    dir.write("d.dat", s.dat);
    // The largest pen holds 4 animals and 12 records.
    dir.write("s.par", par_text(4, c.dilution));
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "s.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const double want = -0.5 * dense_minus2logl(s, c.d);
    EXPECT_NEAR(printed_logl(r), want, 1e-8 * std::abs(want));
  }
}

}  // namespace
}  // namespace tarsil::testing
