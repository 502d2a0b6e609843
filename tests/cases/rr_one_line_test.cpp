// A random regression of two traits whose records hold both traits on one
// line (MODEL EQ), some of them with one trait missing, against the same
// records one trait value a line. The dense REML model built here is
// V = sum over the random effects of Phi (K x A) Phi' + R, R the residual
// matrix of the line's class of days between the traits of one line (HET)
// or one matrix for all lines (HOM). Log L at the starting values is the
// dense one in both layouts, and the estimates (BestPoint) are the same in
// both. With the constant basis (RAN animal(1,ONE), one line an animal)
// they are the maximum of the dense log L; with Legendre polynomials of
// order 2 (three lines an animal on different days, and a permanent
// environmental effect of the animal) the estimates from these few records
// lie at the edge of the parameter space, where moving an element alone
// leaves it, so only the two layouts are compared there.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "dense_nrm.h"
#include "example_checks.h"
#include "lcg.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

constexpr int kAnimals = 110, kFounders = 14;
constexpr int kDays[] = {10, 60, 110, 160, 210, 260};
constexpr double kMissing = -99.0;

struct Case {
  const char* name;
  int order;      // coefficients of the animal effect per trait: 1 (ONE) or 2 (LEG)
  bool het;       // residual classes of days 0-150 and 151-300, or one matrix
  int per_animal; // lines of each animal with records
  enum { like1, estimate, maximum } check;  // log L at the start; and the estimates; and their being the dense maximum
};

struct Line {
  int animal, herd, day;
  double y[2];
};

// The generating (and starting) values: residual matrices of the two
// classes, the animal coefficients (traits' blocks one after the other)
// and the permanent environment.
std::vector<std::vector<double>> residuals(bool het) {
  if (het) return {{3.0, 0.6, 4.0}, {4.5, 1.0, 5.0}};
  return {{3.5, 0.8, 4.5}};
}
std::vector<double> animal_matrix(int order) {
  if (order == 1) return {2.0, 0.8, 3.0};
  return {2.0, 0.3, 0.8, 0.1, 1.5, 0.1, 0.5, 3.0, 0.4, 2.0};
}
const std::vector<double> kPe = {1.5, 0.3, 2.0};

std::vector<std::vector<double>> full(const std::vector<double>& upper, int k) {
  std::size_t at = 0;
  return take_matrix(upper, at, k);
}

// Lower Cholesky factor of a small positive definite matrix.
std::vector<std::vector<double>> cholesky(std::vector<std::vector<double>> m) {
  const std::size_t k = m.size();
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t p = 0; p < j; ++p) m[j][j] -= m[j][p] * m[j][p];
    m[j][j] = std::sqrt(m[j][j]);
    for (std::size_t i = j + 1; i < k; ++i) {
      for (std::size_t p = 0; p < j; ++p) m[i][j] -= m[i][p] * m[j][p];
      m[i][j] /= m[j][j];
    }
    for (std::size_t i = 0; i < j; ++i) m[i][j] = 0.0;
  }
  return m;
}

std::vector<double> draw(Lcg& r, const std::vector<std::vector<double>>& l, double scale) {
  std::vector<double> z(l.size()), x(l.size(), 0.0);
  for (double& v : z) v = r.normal();
  for (std::size_t i = 0; i < l.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j) x[i] += scale * l[i][j] * z[j];
  return x;
}

struct Data {
  std::string ped;
  std::vector<std::array<int, 3>> pedigree;
  std::vector<Line> lines;
};

int residual_class(int day) { return day <= 150 ? 0 : 1; }

double day_scaled(int day, int lo, int hi) { return -1.0 + 2.0 * (day - lo) / static_cast<double>(hi - lo); }

std::vector<double> basis(int order, int day, int lo, int hi) {
  if (order == 1) return {1.0};
  const double x = day_scaled(day, lo, hi);
  return {legendre(0, x), legendre(1, x)};
}

// Records simulated from the model: breeding values down the pedigree
// (half of each parent's and a Mendelian part), a permanent environment
// per animal and residuals of the line's class.
Data make_data(const Case& c) {
  Lcg r{20260417};
  Data d;
  std::ostringstream ped;
  const int k = 2 * c.order;
  const auto lk = cholesky(full(animal_matrix(c.order), k));
  const auto lp = cholesky(full(kPe, 2));
  std::vector<std::vector<std::vector<double>>> lr;
  for (const auto& m : residuals(c.het)) lr.push_back(cholesky(full(m, 2)));
  std::vector<std::vector<double>> u(kAnimals + 1, std::vector<double>(static_cast<std::size_t>(k), 0.0));
  for (int i = 1; i <= kAnimals; ++i) {
    // Sires odd, dams even, both before the animal.
    const int s = i > kFounders ? 1 + 2 * static_cast<int>(r.uniform() * ((i > 40 ? 40 : kFounders) / 2)) : 0;
    const int m = i > kFounders ? 2 + 2 * static_cast<int>(r.uniform() * ((i - 2) / 2)) : 0;
    ped << i << " " << s << " " << m << "\n";
    d.pedigree.push_back({i, s, m});
    const double ms = std::sqrt(1.0 - 0.25 * ((s > 0) + (m > 0)));
    const std::vector<double> w = draw(r, lk, ms);
    for (int p = 0; p < k; ++p)
      u[static_cast<std::size_t>(i)][static_cast<std::size_t>(p)] =
          0.5 * ((s > 0 ? u[static_cast<std::size_t>(s)][static_cast<std::size_t>(p)] : 0.0) +
                 (m > 0 ? u[static_cast<std::size_t>(m)][static_cast<std::size_t>(p)] : 0.0)) +
          w[static_cast<std::size_t>(p)];
  }
  d.ped = ped.str();
  for (int i = kFounders + 1; i <= kAnimals; ++i) {
    const std::vector<double> pe = draw(r, lp, c.order == 1 ? 0.0 : 1.0);
    const int first = static_cast<int>(r.uniform() * 6);
    for (int l = 0; l < c.per_animal; ++l) {
      Line line{i, 1 + (i + l) % 3, kDays[(first + 6 / c.per_animal * l) % 6], {0.0, 0.0}};
      const std::vector<double> phi = basis(c.order, line.day, 10, 260);
      const std::vector<double> e = draw(r, lr[static_cast<std::size_t>(c.het ? residual_class(line.day) : 0)], 1.0);
      for (int t = 0; t < 2; ++t) {
        double g = 0.0;
        for (int p = 0; p < c.order; ++p)
          g += phi[static_cast<std::size_t>(p)] * u[static_cast<std::size_t>(i)][static_cast<std::size_t>(t * c.order + p)];
        line.y[t] = 10.0 * (t + 1) + line.herd + line.day / 100.0 + g + pe[static_cast<std::size_t>(t)] +
                    e[static_cast<std::size_t>(t)];
      }
      const double m = r.uniform();
      if (m < 0.15) line.y[0] = kMissing;
      else if (m < 0.3) line.y[1] = kMissing;
      d.lines.push_back(line);
    }
  }
  // A line without any trait value, which neither layout analyses.
  d.lines.insert(d.lines.begin() + 3, Line{d.lines[3].animal, 2, 300, {kMissing, kMissing}});
  return d;
}

std::string upper_text(const std::vector<double>& v) {
  std::ostringstream o;
  for (std::size_t i = 0; i < v.size(); ++i) o << (i ? " " : "") << v[i];
  return o.str();
}

// The parameter file of either layout.
std::string par_text(const Case& c, bool one_line) {
  std::ostringstream p;
  const std::string columns = "animal\npe 110\nherd 3\nday 300\n";
  p << "ANALYSIS MRR 2\n";
  if (one_line)
    p << "DATA eq.dat\n" << columns << "y1\ny2\nEND\n";
  else
    p << "DATA tr.dat\nTR1 trait\n" << columns << "y1\nTR2 trait\n" << columns << "y2\nEND\n";
  p << "PEDS p.ped\n" << (one_line ? "MODEL EQ\n" : "MODEL\n") << "FIX herd\n"
    << (c.order == 1 ? "RAN animal(1,ONE) NRM\n" : "RAN animal(2,LEG) NRM\nRAN pe(1,ONE) IDE\n") << "RRC day\n"
    << (one_line ? "TRAIT y1 1 -99\nTRAIT y2 2 -99\n" : "TRAIT y1 1\nTRAIT y2 2\n") << "END\n";
  const auto res = residuals(c.het);
  if (c.het)
    p << "VAR residual HET 2\n0 150 " << upper_text(res[0]) << "\n151 300 " << upper_text(res[1]) << "\n";
  else
    p << "VAR residual HOM\n" << upper_text(res[0]) << "\n";
  p << "VAR animal " << 2 * c.order << "\n" << upper_text(animal_matrix(c.order)) << "\n";
  if (c.order == 2) p << "VAR pe 2\n" << upper_text(kPe) << "\n";
  return p.str();
}

void write_files(const TempDir& dir, const Case& c, const Data& d) {
  std::ostringstream eq, tr;
  eq.precision(12);
  tr.precision(12);
  for (const Line& l : d.lines) {
    eq << l.animal << " " << l.animal << " " << l.herd << " " << l.day << " " << l.y[0] << " " << l.y[1] << "\n";
  }
  // Trait by trait within the animal, lines in their order.
  for (std::size_t a = 0; a < d.lines.size();) {
    std::size_t b = a;
    while (b < d.lines.size() && d.lines[b].animal == d.lines[a].animal) ++b;
    for (int t = 0; t < 2; ++t)
      for (std::size_t i = a; i < b; ++i)
        if (d.lines[i].y[t] != kMissing)
          tr << t + 1 << " " << d.lines[i].animal << " " << d.lines[i].animal << " " << d.lines[i].herd << " "
             << d.lines[i].day << " " << d.lines[i].y[t] << "\n";
    a = b;
  }
  dir.write("p.ped", d.ped);
  dir.write("eq.dat", eq.str());
  dir.write("tr.dat", tr.str());
  dir.write("eq.par", par_text(c, true));
  dir.write("tr.par", par_text(c, false));
}

// One recorded trait value.
struct Record {
  int trait, animal, herd, day, line;
  double y;
};

// The dense REML log L at the matrices of theta, laid out as BestPoint
// holds them: the residual matrix of each class, the animal matrix, the
// permanent environment.
double dense_logl(const Case& c, const Data& d, const std::vector<double>& theta) {
  std::vector<Record> recs;
  for (std::size_t l = 0; l < d.lines.size(); ++l)
    for (int t = 0; t < 2; ++t)
      if (d.lines[l].y[t] != kMissing)
        recs.push_back({t, d.lines[l].animal, d.lines[l].herd, d.lines[l].day, static_cast<int>(l), d.lines[l].y[t]});
  int lo = 1 << 30, hi = -lo;
  for (const Record& r : recs) lo = std::min(lo, r.day), hi = std::max(hi, r.day);
  std::size_t at = 0;
  std::vector<std::vector<std::vector<double>>> res;
  for (int k = 0; k < (c.het ? 2 : 1); ++k) res.push_back(take_matrix(theta, at, 2));
  const auto kk = take_matrix(theta, at, 2 * c.order);
  const auto pe = c.order == 2 ? take_matrix(theta, at, 2) : std::vector<std::vector<double>>{};
  EXPECT_EQ(at, theta.size());
  const std::vector<double> a = tabular_nrm(d.pedigree);
  const int n = static_cast<int>(recs.size());
  std::vector<double> v(static_cast<std::size_t>(n) * n), y(static_cast<std::size_t>(n));
  std::vector<long> fixed(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    const Record& rj = recs[static_cast<std::size_t>(j)];
    const std::vector<double> pj = basis(c.order, rj.day, lo, hi);
    for (int i = 0; i < n; ++i) {
      const Record& ri = recs[static_cast<std::size_t>(i)];
      const std::vector<double> pi = basis(c.order, ri.day, lo, hi);
      double g = 0.0;
      for (int s = 0; s < c.order; ++s)
        for (int t = 0; t < c.order; ++t)
          g += pi[static_cast<std::size_t>(s)] * kk[ri.trait * c.order + s][rj.trait * c.order + t] *
               pj[static_cast<std::size_t>(t)];
      double x = g * a[static_cast<std::size_t>((rj.animal - 1) * kAnimals + ri.animal - 1)];
      if (c.order == 2 && ri.animal == rj.animal) x += pe[ri.trait][rj.trait];
      if (ri.line == rj.line) x += res[static_cast<std::size_t>(c.het ? residual_class(ri.day) : 0)][ri.trait][rj.trait];
      v[static_cast<std::size_t>(j) * n + i] = x;
    }
    y[static_cast<std::size_t>(j)] = rj.y;
    fixed[static_cast<std::size_t>(j)] = 10L * rj.trait + rj.herd;
  }
  Design x(n);
  x.add_factor(fixed);
  return dense_logl(std::move(v), x, y);
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RandomRegressionOneLine : public ::testing::TestWithParam<Case> {};

TEST_P(RandomRegressionOneLine, SameAnalysisAsOneTraitALineAndTheDenseModel) {
  const Case& c = GetParam();
  const Data d = make_data(c);
  std::vector<double> start;
  for (const auto& m : residuals(c.het)) start.insert(start.end(), m.begin(), m.end());
  const std::vector<double> k = animal_matrix(c.order);
  start.insert(start.end(), k.begin(), k.end());
  if (c.order == 2) start.insert(start.end(), kPe.begin(), kPe.end());
  const double want = dense_logl(c, d, start);

  TempDir once;
  write_files(once, c, d);
  double logl[2] = {0.0, 0.0};
  for (int one_line = 0; one_line < 2; ++one_line) {
    SCOPED_TRACE(one_line ? "all traits on one line" : "one trait value a line");
    const RunResult r = run_tarsil(once.path(), {"--like1", "--batch", one_line ? "eq.par" : "tr.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    logl[one_line] = printed_logl(r);
    EXPECT_NEAR(logl[one_line], want, 1e-8 * std::abs(want));
  }
  EXPECT_NEAR(logl[1], logl[0], 1e-10 * std::abs(want));
  if (c.check == Case::like1) return;

  // An estimation at the edge of the parameter space may end unconverged;
  // both layouts end alike.
  BestPointFile best[2];
  int status[2] = {-1, -1};
  for (int one_line = 0; one_line < 2; ++one_line) {
    SCOPED_TRACE(one_line ? "all traits on one line" : "one trait value a line");
    TempDir dir;
    write_files(dir, c, d);
    const RunResult r = run_tarsil(dir.path(), {"--batch", one_line ? "eq.par" : "tr.par"});
    status[one_line] = r.status;
    if (c.check == Case::maximum) {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("AIREML has converged"), std::string::npos) << r.out;
    } else {
      ASSERT_TRUE(r.status == 0 || r.status == unconverged_exit_status) << r.out << r.err;
    }
    best[one_line] = read_best_point(dir.read("BestPoint"));
    ASSERT_EQ(best[one_line].values.size(), start.size()) << dir.read("BestPoint");
  }
  EXPECT_EQ(status[1], status[0]);
  EXPECT_NEAR(best[1].logl(), best[0].logl(), 1e-9 * std::abs(best[0].logl()));
  for (std::size_t i = 0; i < start.size(); ++i)
    EXPECT_NEAR(best[1].values[i], best[0].values[i], 1e-7 * (1.0 + std::abs(best[0].values[i]))) << "value " << i;
  if (c.check != Case::maximum) return;
  // The estimates are the maximum of the dense log L.
  std::vector<std::vector<std::vector<double>>> matrices;
  std::vector<std::pair<std::string, int>> named;
  std::size_t at = 0;
  for (int k2 = 0; k2 < (c.het ? 2 : 1); ++k2) {
    matrices.push_back(take_matrix(best[1].values, at, 2));
    named.emplace_back("residual " + std::to_string(k2 + 1), 2);
  }
  matrices.push_back(take_matrix(best[1].values, at, 2 * c.order));
  named.emplace_back("animal", 2 * c.order);
  if (c.order == 2) {
    matrices.push_back(take_matrix(best[1].values, at, 2));
    named.emplace_back("pe", 2);
  }
  expect_maximum([&](const std::vector<double>& t) { return dense_logl(c, d, t); }, best[1].values, best[1].logl(),
                 steps_for(matrices), names_for(named));
}

INSTANTIATE_TEST_SUITE_P(Layouts, RandomRegressionOneLine,
                         ::testing::Values(Case{"ConstantHet", 1, true, 1, Case::maximum},
                                           Case{"ConstantHom", 1, false, 1, Case::maximum},
                                           Case{"LegendreHet", 2, true, 3, Case::estimate},
                                           Case{"LegendreHom", 2, false, 3, Case::like1}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tarsil::testing

