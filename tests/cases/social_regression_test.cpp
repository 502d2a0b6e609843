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
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "dense_nrm.h"
#include "example_checks.h"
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

// REML estimation of social models with a dilution of 0.5: pens of four
// and three animals (and one alone), two records per animal at different
// times, direct and social regressions drawn from the pedigree. The
// estimates are the maximum of the REML log L formed densely here, each
// record's row of Zs holding every pen mate once, times (1 / (n - 1))^0.5:
// the log L equals the reported maximum at the estimates, and a Newton step
// on the dense log L (gradient and Hessian by central differences) would
// gain next to nothing. Both forms: a correlated pair of a direct and a
// social effect on a constant basis, and two uncorrelated regressions on
// Legendre polynomials of order 2, estimated by average information (the
// EM rounds with a dilution are checked round by round in the unit tests).
struct EstimationData {
  static constexpr int founders = 20, animals = 120;
  std::string ped, dat;
  std::vector<Record> records;
  std::vector<int> pen_of;  // by animal
  std::vector<std::vector<int>> mates;  // of each record
  std::vector<double> dil;              // of each record

  EstimationData() {
    Lcg r{20260427};
    const int na = founders + animals;
    std::ostringstream p, d;
    d.precision(12);
    // Direct and social regressions: K = L L', Mendelian sampling half of
    // it for animals of founder parents.
    const double ld[2][2] = {{0.9, 0.0}, {0.2, 0.6}}, ls[2][2] = {{0.7, 0.0}, {0.1, 0.45}};
    std::vector<std::array<double, 4>> u(static_cast<std::size_t>(na) + 1);
    auto draw = [&](int a, double scale, const std::array<double, 4>& mean) {
      const double z[4] = {r.normal(), r.normal(), r.normal(), r.normal()};
      for (int k = 0; k < 2; ++k) {
        u[a][k] = mean[k] + scale * (ld[k][0] * z[0] + ld[k][1] * z[1]);
        u[a][2 + k] = mean[2 + k] + scale * (ls[k][0] * z[2] + ls[k][1] * z[3]);
      }
    };
    for (int a = 1; a <= founders; ++a) {
      p << a << " 0 0\n";
      draw(a, 1.0, {0, 0, 0, 0});
    }
    pen_of.assign(static_cast<std::size_t>(na) + 1, 0);
    std::map<int, std::vector<int>> members;
    for (int a = founders + 1, pen = 1, left = 4; a <= na; ++a) {
      const int s = 1 + static_cast<int>(r.uniform() * 10), m = 11 + static_cast<int>(r.uniform() * 10);
      p << a << " " << s << " " << m << "\n";
      std::array<double, 4> mean{};
      for (int k = 0; k < 4; ++k) mean[k] = 0.5 * (u[s][k] + u[m][k]);
      draw(a, std::sqrt(0.5), mean);
      pen_of[a] = pen;
      members[pen].push_back(a);
      if (--left == 0 || a == na - 1) {
        ++pen;
        left = pen % 2 == 1 ? 4 : 3;
      }
    }
    for (int a = founders + 1; a <= na; ++a)
      for (int t = 0; t < 2; ++t) {
        const int time = kTimes[(a + 3 * t) % 6];
        const std::vector<double> phi = legendre(time);
        std::vector<int> m;
        for (int b : members[pen_of[a]])
          if (b != a) m.push_back(b);
        const double x = m.empty() ? 1.0 : std::sqrt(1.0 / static_cast<double>(m.size()));
        double y = 20.0 + 0.5 * t + phi[0] * u[a][0] + phi[1] * u[a][1] + r.normal();
        for (int b : m) y += x * (phi[0] * u[b][2] + phi[1] * u[b][3]);
        records.push_back({a, pen_of[a], t + 1, time, y});
        mates.push_back(m);
        dil.push_back(x);
        d << a << " " << a << " " << pen_of[a] << " " << t + 1 << " " << time << " " << y << "\n";
      }
    ped = p.str();
    dat = d.str();
  }
};

// The forms of the model: its parameter-file lines and the dense V at the
// parameters in the order of the best point (residual first).
struct EstimationForm {
  const char* name;
  const char* effects;  // the random-effect and covariance lines
  std::size_t nparm;
};

// The dense REML log L of both forms at theta.
class DenseSocialReml {
 public:
  explicit DenseSocialReml(const EstimationData& s) : s_(s), n_(static_cast<int>(s.records.size())) {
    const std::vector<double> a = tabular_nrm(read_pedigree(s.ped));
    const int na = EstimationData::founders + EstimationData::animals;
    auto A = [&](int i, int j) { return a[static_cast<std::size_t>((j - 1) * na + (i - 1))]; };
    const std::size_t nn = static_cast<std::size_t>(n_) * n_;
    add_.assign(nn, 0.0);
    ads_.assign(nn, 0.0);
    ass_.assign(nn, 0.0);
    for (int j = 0; j < n_; ++j)
      for (int i = 0; i < n_; ++i) {
        const std::size_t e = static_cast<std::size_t>(j) * n_ + i;
        const Record &ri = s.records[i], &rj = s.records[j];
        add_[e] = A(ri.animal, rj.animal);
        for (int l : s.mates[j]) ads_[e] += s.dil[j] * A(ri.animal, l);
        for (int k : s.mates[i])
          for (int l : s.mates[j]) ass_[e] += s.dil[i] * s.dil[j] * A(k, l);
      }
    xy_.assign(static_cast<std::size_t>(n_) * 3, 0.0);
    for (int i = 0; i < n_; ++i) {
      xy_[static_cast<std::size_t>(s.records[i].number - 1) * n_ + i] = 1.0;
      xy_[static_cast<std::size_t>(2) * n_ + i] = s.records[i].y;
    }
  }

  // The pair on a constant basis: residual, direct, covariance, social.
  double pair(const std::vector<double>& t) const {
    std::vector<double> v(add_.size());
    for (int j = 0; j < n_; ++j)
      for (int i = 0; i < n_; ++i) {
        const std::size_t e = static_cast<std::size_t>(j) * n_ + i, f = static_cast<std::size_t>(i) * n_ + j;
        v[e] = t[1] * add_[e] + t[2] * (ads_[e] + ads_[f]) + t[3] * ass_[e] + (i == j ? t[0] : 0.0);
      }
    return -0.5 * reml_minus2logl(std::move(v), xy_, n_, 2);
  }
  // Two regressions of order 2: residual, direct (1,1), (1,2), (2,2),
  // social (1,1), (1,2), (2,2).
  double regressions(const std::vector<double>& t) const {
    std::vector<double> v(add_.size());
    for (int j = 0; j < n_; ++j) {
      const std::vector<double> pj = legendre(s_.records[j].time);
      for (int i = 0; i < n_; ++i) {
        const std::vector<double> pi = legendre(s_.records[i].time);
        const std::size_t e = static_cast<std::size_t>(j) * n_ + i;
        const double b11 = pi[0] * pj[0], b12 = pi[0] * pj[1] + pi[1] * pj[0], b22 = pi[1] * pj[1];
        v[e] = (t[1] * b11 + t[2] * b12 + t[3] * b22) * add_[e] + (t[4] * b11 + t[5] * b12 + t[6] * b22) * ass_[e] +
               (i == j ? t[0] : 0.0);
      }
    }
    return -0.5 * reml_minus2logl(std::move(v), xy_, n_, 2);
  }

 private:
  const EstimationData& s_;
  int n_;
  std::vector<double> add_, ads_, ass_, xy_;
};

// What a Newton step from theta on f would gain: 1/2 g' (-H)^-1 g with the
// gradient and Hessian by central differences, steps h_k.
double newton_gain(const std::function<double(const std::vector<double>&)>& f, const std::vector<double>& theta,
                   const std::vector<double>& h) {
  const int p = static_cast<int>(theta.size());
  auto at = [&](int k, double dk, int l, double dl) {
    std::vector<double> t = theta;
    t[static_cast<std::size_t>(k)] += dk;
    t[static_cast<std::size_t>(l)] += dl;
    return f(t);
  };
  const double f0 = f(theta);
  std::vector<double> g(static_cast<std::size_t>(p)), negh(static_cast<std::size_t>(p) * p);
  for (int k = 0; k < p; ++k) {
    const double hk = h[static_cast<std::size_t>(k)];
    const double up = at(k, hk, k, 0.0), down = at(k, -hk, k, 0.0);
    g[static_cast<std::size_t>(k)] = (up - down) / (2.0 * hk);
    negh[static_cast<std::size_t>(k) * p + k] = -(up - 2.0 * f0 + down) / (hk * hk);
    for (int l = 0; l < k; ++l) {
      const double hl = h[static_cast<std::size_t>(l)];
      const double x = (at(k, hk, l, hl) - at(k, hk, l, -hl) - at(k, -hk, l, hl) + at(k, -hk, l, -hl)) / (4.0 * hk * hl);
      negh[static_cast<std::size_t>(l) * p + k] = negh[static_cast<std::size_t>(k) * p + l] = -x;
    }
  }
  std::vector<double> step = g;
  int info = 0, one = 1;
  dpotrf_("L", &p, negh.data(), &p, &info, 1);
  EXPECT_EQ(info, 0) << "the dense log L is not concave at the estimates";
  if (info != 0) return 1e30;
  dpotrs_("L", &p, &one, negh.data(), &p, step.data(), &p, &info, 1);
  double gain = 0.0;
  for (int k = 0; k < p; ++k) gain += 0.5 * g[static_cast<std::size_t>(k)] * step[static_cast<std::size_t>(k)];
  return gain;
}

TEST(SocialRandomRegression, EstimatesWithDilutionAreTheDenseRemlMaximum) {
  const EstimationData s;
  const DenseSocialReml dense(s);
  const EstimationForm forms[] = {
      {"pair on a constant basis",
       "RAN id(1,ONE) NRM\nRAN soc(1,ONE) NRM\nRRC t\nTR y\nEND\nVAR id+soc 2\n0.6 0.1\n0.3\n", 4},
      {"regressions of order 2",
       "RAN id(2,LEG) NRM\nRAN soc(2,LEG) NRM\nRRC t\nTR y\nEND\nVAR id 2\n0.6 0.1 0.3\nVAR soc 2\n0.3 0.05 0.2\n", 7},
  };
  for (const EstimationForm& form : forms) {
    SCOPED_TRACE(form.name);
    TempDir dir;
    dir.write("p.ped", s.ped);
    dir.write("d.dat", s.dat);
    dir.write("s.par", std::string("DATA d.dat\nid\nsoc\npen 40\ntp 3\nt 300\ny\nEND\nPEDS p.ped\nANALYSIS RR\n"
                                   "MODEL\nFIX tp\nEXT pen 1\n") +
                           form.effects + "VAR residual 1 HOM\n1.5\nSPECIAL\nSOCIAL soc pen 4 0.5\nEND\n");
    const RunResult r = run_tarsil(dir.path(), {"--batch", "s.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const BestPointFile best = read_best_point(dir.read("BestPoint"));
    ASSERT_EQ(best.values.size(), form.nparm) << dir.read("BestPoint");
    OneThread one;
    auto logl = [&](const std::vector<double>& t) { return form.nparm == 4 ? dense.pair(t) : dense.regressions(t); };
    EXPECT_NEAR(logl(best.values), best.logl(), 2e-5 + 1e-9 * std::abs(best.logl()));
    std::vector<double> h;
    for (double x : best.values) h.push_back(1e-3 * std::max(std::abs(x), 0.05));
    EXPECT_LT(newton_gain(logl, best.values, h), 1e-4);
  }
}

}  // namespace
}  // namespace tarsil::testing
