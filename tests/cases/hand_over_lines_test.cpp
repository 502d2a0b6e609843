// What the screen says where an estimation reaches a row at zero and sets
// its equations up again in the factor form. Three traits on balanced sire
// data whose REML point has a closed form (E = W / (s (n - 1)), G = (B /
// (s - 1) - E) / n), built so that the sire matrix at the maximum has rank
// 2: the sire parts of trait 3 are half those of trait 1, and trait 2's
// variance given trait 1 is a thousandth of its residual variance, below
// the limit for small pivots. That pivot belongs to a matrix that can
// lower its rank: in the factor form its row stands free below the limit,
// so no limit is lowered at the set-up again, nor in a continuation from
// BestPoint or the --best run of its point (the summaries state the
// built-in limit and nothing lowered), and the pivot stands at its maximum,
// not at a limit. The file of the pattern the first set-up stored for the
// equations of the inverses is not said to be a misfit there, and a later
// run on other data says the stored pattern does not fit.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

constexpr int kSires = 40, kPerSire = 10, kTraits = 3;
using Mat3 = std::array<double, 9>;  // by rows

double& at(Mat3& m, int i, int j) { return m[static_cast<std::size_t>(3 * i + j)]; }
double at(const Mat3& m, int i, int j) { return m[static_cast<std::size_t>(3 * i + j)]; }

Mat3 product(const Mat3& a, const Mat3& b) {
  Mat3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) at(c, i, j) += at(a, i, k) * at(b, k, j);
  return c;
}

Mat3 transposed(const Mat3& a) {
  Mat3 t{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) at(t, i, j) = at(a, j, i);
  return t;
}

// The lower Cholesky factor of a positive definite a.
Mat3 lower_factor(const Mat3& a) {
  Mat3 l{};
  for (int j = 0; j < 3; ++j) {
    double d = at(a, j, j);
    for (int k = 0; k < j; ++k) d -= at(l, j, k) * at(l, j, k);
    at(l, j, j) = std::sqrt(d);
    for (int i = j + 1; i < 3; ++i) {
      double s = at(a, i, j);
      for (int k = 0; k < j; ++k) s -= at(l, i, k) * at(l, j, k);
      at(l, i, j) = s / at(l, j, j);
    }
  }
  return l;
}

Mat3 lower_inverse(const Mat3& l) {
  Mat3 x{};
  for (int i = 0; i < 3; ++i) {
    at(x, i, i) = 1.0 / at(l, i, i);
    for (int j = 0; j < i; ++j) {
      double s = 0.0;
      for (int k = j; k < i; ++k) s += at(l, i, k) * at(x, k, j);
      at(x, i, j) = -s / at(l, i, i);
    }
  }
  return x;
}

double determinant(const Mat3& a) {
  return at(a, 0, 0) * (at(a, 1, 1) * at(a, 2, 2) - at(a, 1, 2) * at(a, 2, 1)) -
         at(a, 0, 1) * (at(a, 1, 0) * at(a, 2, 2) - at(a, 1, 2) * at(a, 2, 0)) +
         at(a, 0, 2) * (at(a, 1, 0) * at(a, 2, 1) - at(a, 1, 1) * at(a, 2, 0));
}

// tr(x^-1 y) of a positive definite x, by its factor.
double trace_inverse(const Mat3& x, const Mat3& y) {
  const Mat3 li = lower_inverse(lower_factor(x));
  const Mat3 xi = product(transposed(li), li);
  double t = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t += at(xi, i, j) * at(y, j, i);
  return t;
}

struct SireData {
  std::vector<std::array<double, 3>> y;  // record k of sire k / kPerSire
  Mat3 w{}, b{};                         // sums of squares and products within and between sires
  Mat3 e{}, g{};                         // the REML point
};

// Residuals drawn and centred within sires, then correlated; the sire
// deviations drawn, centred and mapped so that n sum a a' = (s - 1)(E + n G)
// for the chosen G of rank 2 (as a <- F_target F0^-1 a).
SireData sire_data() {
  Lcg r{1};
  SireData d;
  std::vector<std::array<double, 3>> e(kSires * kPerSire), a(kSires);
  const Mat3 mix{1.0, 0.0, 0.0, 0.5, 0.8, 0.0, 0.1, 0.3, 0.9};
  for (int s = 0; s < kSires; ++s) {
    std::array<double, 3> m{};
    for (int j = 0; j < kPerSire; ++j)
      for (int t = 0; t < 3; ++t) m[t] += (e[s * kPerSire + j][t] = r.normal()) / kPerSire;
    for (int j = 0; j < kPerSire; ++j) {
      std::array<double, 3> u{};
      for (int t = 0; t < 3; ++t) u[t] = e[s * kPerSire + j][t] - m[t];
      for (int t = 0; t < 3; ++t) {
        double x = 0.0;
        for (int k = 0; k < 3; ++k) x += at(mix, t, k) * u[k];
        e[s * kPerSire + j][t] = x;
      }
    }
  }
  for (const auto& x : e)
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) at(d.w, p, q) += x[p] * x[q];
  for (int p = 0; p < 3; ++p)
    for (int q = 0; q < 3; ++q) at(d.e, p, q) = at(d.w, p, q) / (kSires * (kPerSire - 1));
  const double g11 = 0.3 * at(d.e, 0, 0), root = std::sqrt(g11);
  const Mat3 lg{root, 0.0, 0.0, 0.8 * root, std::sqrt(1e-3 * at(d.e, 1, 1)), 0.0, 0.5 * root, 0.0, 0.0};
  d.g = product(lg, transposed(lg));
  std::array<double, 3> c{};
  for (auto& x : a)
    for (int t = 0; t < 3; ++t) c[t] += (x[t] = r.normal()) / kSires;
  Mat3 a0{}, target{};
  for (auto& x : a) {
    for (int t = 0; t < 3; ++t) x[t] -= c[t];
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) at(a0, p, q) += x[p] * x[q];
  }
  for (int p = 0; p < 3; ++p)
    for (int q = 0; q < 3; ++q)
      at(target, p, q) = double(kSires - 1) / kPerSire * (at(d.e, p, q) + kPerSire * at(d.g, p, q));
  const Mat3 m = product(lower_factor(target), lower_inverse(lower_factor(a0)));
  for (int s = 0; s < kSires; ++s) {
    std::array<double, 3> sire{};
    for (int t = 0; t < 3; ++t)
      for (int k = 0; k < 3; ++k) sire[t] += at(m, t, k) * a[s][k];
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) at(d.b, p, q) += kPerSire * sire[p] * sire[q];
    for (int j = 0; j < kPerSire; ++j) {
      std::array<double, 3> y{};
      for (int t = 0; t < 3; ++t) y[t] = 10.0 * (t + 1) + sire[t] + e[s * kPerSire + j][t];
      d.y.push_back(y);
    }
  }
  return d;
}

// log L less a constant at the residual matrix e and the sire matrix g.
double logl_at(const SireData& d, const Mat3& e, const Mat3& g) {
  Mat3 l{};
  for (std::size_t k = 0; k < 9; ++k) l[k] = e[k] + kPerSire * g[k];
  return -0.5 * ((kSires - 1) * std::log(determinant(l)) + kSires * (kPerSire - 1) * std::log(determinant(e)) +
                 trace_inverse(l, d.b) + trace_inverse(e, d.w));
}

void write_case(const TempDir& dir, const SireData& d) {
  std::ostringstream dat;
  dat.precision(17);
  for (std::size_t k = 0; k < d.y.size(); ++k)
    dat << k + 1 << " " << k / kPerSire + 1 << " " << d.y[k][0] << " " << d.y[k][1] << " " << d.y[k][2] << "\n";
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par.precision(17);
  par << "DATA d.dat\nid\nsire " << kSires
      << "\ny1\ny2\ny3\nEND\nANALYSIS MUV 3\nMODEL EQ\nSUBJ id\nMU\nRAN sire IDE\n"
         "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\nVAR residual 3\n"
      << at(d.e, 0, 0) << " " << at(d.e, 0, 1) << " " << at(d.e, 0, 2) << "\n"
      << at(d.e, 1, 1) << " " << at(d.e, 1, 2) << "\n" << at(d.e, 2, 2) << "\nVAR sire 3\n"
      << 0.1 * at(d.e, 0, 0) << " 0 0\n" << 0.1 * at(d.e, 1, 1) << " 0\n" << 0.1 * at(d.e, 2, 2) << "\n";
  dir.write("m.par", par.str());
}

// The residual and sire matrices of BestPoint (upper triangles by rows).
bool best_point(const TempDir& dir, Mat3& e, Mat3& g) {
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  std::vector<double> c;
  for (std::size_t k = 1; k < lines.size(); ++k) c.insert(c.end(), lines[k].begin(), lines[k].end());
  if (c.size() != 12u) return false;
  for (Mat3* m : {&e, &g}) {
    const std::size_t o = m == &e ? 0 : 6;
    const double u[6] = {c[o], c[o + 1], c[o + 2], c[o + 3], c[o + 4], c[o + 5]};
    *m = {u[0], u[1], u[2], u[1], u[3], u[4], u[2], u[4], u[5]};
  }
  return true;
}

bool has(const RunResult& r, const std::string& text) { return r.out.find(text) != std::string::npos; }
std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

const char* const kLowered = "The limit for small pivots is lowered";
const char* const kFreeBelow = " The covariance matrix of \"sire\" has a pivot below the limit for small pivots:\n"
                               " the random effects enter the equations through the factors of their matrices\n";

// The number after "=" on the line of a summary that begins with key (nan
// where there is none).
double summary_value(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
    const std::size_t eq = line.find('=', at);
    if (eq != std::string::npos) return std::stod(line.substr(eq + 1));
  }
  return std::nan("");
}

// The pivot of the sire matrix's trait 2 given trait 1 (the row the data
// put at a thousandth of trait 2's residual variance).
double pivot_2_given_1(const Mat3& g) { return at(g, 1, 1) - at(g, 0, 1) * at(g, 0, 1) / at(g, 0, 0); }
const char* const kMisfit = "File \"adjacency.bin\" found - but no match for analysis";

TEST(HandOverLines, TheLinesOfTheSetUpAgainSayWhatHolds) {
  const SireData d = sire_data();
  ASSERT_LE(std::abs(determinant(d.g)), 1e-12 * at(d.g, 0, 0) * at(d.g, 1, 1) * at(d.g, 2, 2)) << "G is not of rank 2";
  const double max_logl = logl_at(d, d.e, d.g);
  TempDir dir;
  write_case(dir, d);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << tail(r.out);
  ASSERT_TRUE(has(r, "the equations are set up again with the random effects through the factors")) << tail(r.out);
  EXPECT_TRUE(has(r, kFreeBelow)) << r.out;
  EXPECT_FALSE(has(r, kLowered)) << r.out;
  EXPECT_FALSE(has(r, kMisfit)) << r.out;
  {
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 120u) << line;
  }
  // The pivot at the maximum is the one the data were built with, a
  // thousandth of trait 2's residual variance: below the built-in limit,
  // 1e-3 of its trait's variance (about e22 + g22), and far above the
  // threshold of a row at zero (3.2e-6 of it). Held at the limit it would
  // stand 1e-3 g22 above its maximum; free, it stands within a tenth of
  // that (log L is flat along it: the 1e-6 of log L the runs end within
  // moves it by some 6e-6 here).
  const double pivot = 1e-3 * at(d.e, 1, 1);
  const double off_pivot = 1e-4 * at(d.g, 1, 1);
  const double limit = 1e-3;
  auto summary_states_built_in_limit = [&](const char* file) {
    const std::string summary = dir.read(file);
    EXPECT_NEAR(summary_value(summary, "Limit: \"small\" pivots"), limit, 1e-12) << summary;
    EXPECT_TRUE(std::isnan(summary_value(summary, "... lowered from"))) << summary;
  };
  Mat3 e{}, g{};
  ASSERT_TRUE(best_point(dir, e, g)) << dir.read("BestPoint");
  EXPECT_NEAR(logl_at(d, e, g), max_logl, 1e-6);
  EXPECT_NEAR(pivot_2_given_1(g), pivot, off_pivot);
  summary_states_built_in_limit("SumEstimates.out");

  // A continuation from BestPoint, whose point holds the pivot below the
  // limit, and the --best report of that point: nothing lowered either.
  const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "m.par"});
  ASSERT_TRUE(ended_normally(c)) << tail(c.out);
  EXPECT_TRUE(has(c, kFreeBelow)) << c.out;
  EXPECT_FALSE(has(c, kLowered)) << c.out;
  EXPECT_FALSE(has(c, "the point this run reached")) << c.out;
  ASSERT_TRUE(best_point(dir, e, g)) << dir.read("BestPoint");
  EXPECT_NEAR(logl_at(d, e, g), max_logl, 1e-6);
  EXPECT_NEAR(pivot_2_given_1(g), pivot, off_pivot);
  summary_states_built_in_limit("SumEstimates.out");
  const RunResult b = run_tarsil(dir.path(), {"--batch", "--best", "m.par"});
  ASSERT_TRUE(ended_normally(b)) << tail(b.out);
  EXPECT_FALSE(has(b, kLowered)) << b.out;
  summary_states_built_in_limit("BestSoFar.out");

  // A later run on other records: the pattern stored for these does not
  // fit, and the run says so.
  TempDir other;
  SireData changed = d;
  changed.y[0][1] += 0.5;
  write_case(other, changed);
  for (const char* name : {"adjacency.bin", "eqnsorder.bin", "symbfact.bin"})
    if (dir.exists(name)) other.write(name, dir.read(name));
  const RunResult o = run_tarsil(other.path(), {"--batch", "--setup", "m.par"});
  ASSERT_TRUE(ended_normally(o)) << tail(o.out);
  EXPECT_TRUE(has(o, kMisfit)) << o.out;
}

}  // namespace
}  // namespace tarsil::testing
