// A penalised spline of two traits whose covariance matrix has a row at zero
// at the REML maximum: ninety records of three herds over ages 1..10, both
// traits following one curve with a bend in it (trait 2 at 0.6 of trait
// 1's), each with its herd effect, the spline of age (quadratic B-splines,
// the four coefficients after the first function, difference penalty of
// order 2: its null space fitted as fixed for each trait) of one 2 x 2
// matrix, and a residual matrix of two traits. The dense REML log L (V =
// Sigma_s (x) B K B' + R (x) I, K the pseudo-inverse of the penalty, X the
// herds and the null space of each trait) gives the maximum over the
// semi-definite matrices: Sigma_s = l l' of rank one (log L falls out of it
// towards the row at zero), l and R by steps of Levenberg and Marquardt on
// central differences. There the spline's variances, those of its
// coefficients, stand far above the raw variances of the traits.
//
// Each maximiser from the parameter file (AI-REML, EM, PX-EM, Powell's
// search, the simplex) reaches that maximum within 1e-6 and ends normally,
// and every run from its point (a continuation by each of them, --best,
// --blup -c, --like1 -c) takes the point and ends normally, at the maximum,
// as it does from a file of an earlier version that holds the row at zero
// at its pivot; in two units of the records. (A continuation or a single
// evaluation there was refused: its starting values were the spline's
// variances beside the raw variances of the traits.) The runs that take the
// point as it stands (--like1 -c, --blup -c, --best) take it in the factor
// form: log L that of the singular matrix within 1e-8, the solutions at
// rank one. The estimations keep the equations of the inverses of the
// matrices, the row at zero at its pivot: the searches without derivatives
// end by AI-REML, whose active-set steps take them to the maximum
// (Powell's continuation had ended with status 0 1.5e-6 below it, those
// steps short of it).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "basis_reference.h"
#include "central_differences.h"
#include "dense_loglike.h"
#include "lcg.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

constexpr int kRecords = 90, kCoef = 4;

struct Records {
  std::vector<int> herd, age;
  std::vector<double> y1, y2;
};

Records records(double unit) {
  Lcg r{20270104};
  Records d;
  for (int i = 1; i <= kRecords; ++i) {
    const int herd = 1 + i % 3, age = 1 + (i * 7) % 10;
    const double curve = 0.25 * (age - 5.5) * (age - 5.5) + 1.5 * std::sin(age);
    const double e1 = r.normal(), e2 = 0.4 * e1 + 0.9 * r.normal();
    d.herd.push_back(herd);
    d.age.push_back(age);
    d.y1.push_back(unit * (10.0 + herd + curve + e1));
    d.y2.push_back(unit * (20.0 - 0.5 * herd + 0.6 * curve + e2));
  }
  return d;
}

// The structure K of the coefficients (the pseudo-inverse of the penalty
// D'D of second differences) and the null space of the penalty, by LAPACK.
void structure(std::vector<double>& k, std::vector<std::vector<double>>& null) {
  const int n = kCoef;
  std::vector<double> a(static_cast<std::size_t>(n * n), 0.0);
  for (int row = 0; row + 2 < n; ++row) {
    std::array<double, kCoef> d{};
    d[static_cast<std::size_t>(row)] = 1.0, d[static_cast<std::size_t>(row + 1)] = -2.0, d[static_cast<std::size_t>(row + 2)] = 1.0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) a[static_cast<std::size_t>(j * n + i)] += d[static_cast<std::size_t>(i)] * d[static_cast<std::size_t>(j)];
  }
  std::vector<double> w(static_cast<std::size_t>(n));
  int nn = n, lwork = -1, info = 0;
  double q = 0;
  dsyev_("V", "U", &nn, a.data(), &nn, w.data(), &q, &lwork, &info, 1, 1);
  lwork = static_cast<int>(q);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "U", &nn, a.data(), &nn, w.data(), work.data(), &lwork, &info, 1, 1);
  ASSERT_EQ(info, 0);
  k.assign(static_cast<std::size_t>(n * n), 0.0);
  null.clear();
  for (int e = 0; e < n; ++e) {
    const double* v = &a[static_cast<std::size_t>(e * n)];
    if (w[static_cast<std::size_t>(e)] < 1e-9) {
      null.emplace_back(v, v + n);
      continue;
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) k[static_cast<std::size_t>(j * n + i)] += v[i] * v[j] / w[static_cast<std::size_t>(e)];
  }
  ASSERT_EQ(null.size(), 2u);
}

// The spline matrix (s11, s12, s22) and the residual matrix (r11, r12, r22).
struct Point {
  std::array<double, 3> s{}, r{};
};

// Dense REML log L (-1/2 of -2 log L), -inf where R is not positive
// definite or the spline matrix not semi-definite.
double dense_logl(const Records& d, const Point& at) {
  const auto& s = at.s;
  const auto& r = at.r;
  if (!(r[0] > 0.0 && r[2] > 0.0 && r[0] * r[2] > r[1] * r[1])) return -1e300;
  if (!(s[0] >= 0.0 && s[2] >= 0.0 && s[0] * s[2] - s[1] * s[1] >= -1e-12 * s[0] * s[2])) return -1e300;
  std::vector<double> k;
  std::vector<std::vector<double>> null;
  structure(k, null);
  const int n = 2 * kRecords, p = 2 * (3 + 2);
  std::vector<std::vector<double>> b;  // the coefficients' functions at each record's age
  for (int i = 0; i < kRecords; ++i) {
    const std::vector<double> all = bspline_row(1, 10, 2, kCoef + 1, d.age[static_cast<std::size_t>(i)]);
    b.emplace_back(all.begin() + 1, all.end());
  }
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * (p + 1), 0.0);
  const std::array<double, 4> sm{s[0], s[1], s[1], s[2]}, rm{r[0], r[1], r[1], r[2]};
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < kRecords; ++i) {
      const int row = t * kRecords + i;
      const auto ui = static_cast<std::size_t>(i);
      xy[static_cast<std::size_t>(t * 5 + d.herd[ui] - 1) * n + row] = 1.0;
      for (std::size_t z = 0; z < 2; ++z) {
        double x = 0.0;
        for (int c = 0; c < kCoef; ++c) x += b[ui][static_cast<std::size_t>(c)] * null[z][static_cast<std::size_t>(c)];
        xy[static_cast<std::size_t>(t * 5 + 3 + static_cast<int>(z)) * n + row] = x;
      }
      xy[static_cast<std::size_t>(p) * n + row] = t == 0 ? d.y1[ui] : d.y2[ui];
      for (int u = 0; u < 2; ++u)
        for (int j = 0; j < kRecords; ++j) {
          const auto uj = static_cast<std::size_t>(j);
          double g = 0.0;
          for (int a = 0; a < kCoef; ++a)
            for (int c = 0; c < kCoef; ++c)
              g += b[ui][static_cast<std::size_t>(a)] * k[static_cast<std::size_t>(c * kCoef + a)] * b[uj][static_cast<std::size_t>(c)];
          v[static_cast<std::size_t>(u * kRecords + j) * n + row] =
              sm[static_cast<std::size_t>(2 * t + u)] * g + (i == j ? rm[static_cast<std::size_t>(2 * t + u)] : 0.0);
        }
    }
  return -0.5 * reml_minus2logl(std::move(v), xy, n, p);
}

// The point of the spline's factor at rank one (l1, l2) and the residual.
Point at_rank_one(const std::array<double, 5>& x) {
  Point p;
  p.s = {x[0] * x[0], x[0] * x[1], x[1] * x[1]};
  p.r = {x[2], x[3], x[4]};
  return p;
}

// The maximum at rank one: steps of Levenberg and Marquardt on central
// differences in l and the residual matrix from start, (-H + lambda
// diag|H|) s = g with lambda raised until log L rises and lowered after
// each step that does, until no step of any lambda rises.
std::array<double, 5> dense_maximum(const Records& d, std::array<double, 5> x) {
  constexpr std::size_t m = 5;
  auto f = [&](const std::array<double, 5>& y) { return dense_logl(d, at_rank_one(y)); };
  double lambda = 1e-3;
  for (int it = 0; it < 400; ++it) {
    std::vector<double> h, g;
    for (std::size_t a = 0; a < m; ++a) h.push_back(1e-4 * std::max(std::abs(x[a]), 1e-3 * std::abs(x[a < 2 ? 0 : 2])));
    std::vector<std::vector<double>> neg;  // -H
    central_differences(f, x, {0, 1, 2, 3, 4}, h, g, neg);
    for (auto& row : neg)
      for (double& e : row) e = -e;
    const double f0 = f(x);
    bool rose = false;
    for (int tries = 0; tries < 60 && !rose; ++tries) {
      // (-H + lambda diag|H|) s = g.
      std::vector<std::vector<double>> sys = neg;
      for (std::size_t a = 0; a < m; ++a) sys[a][a] += lambda * std::abs(neg[a][a]);
      const std::vector<double> step = gauss_jordan_solve(sys, g);
      std::array<double, 5> next = x;
      for (std::size_t a = 0; a < m; ++a) next[a] += step[a];
      const double f1 = f(next);
      if (f1 > f0) {
        rose = true;
        x = next;
        lambda = std::max(lambda / 10.0, 1e-9);
        if (f1 - f0 < 1e-12) return x;
      } else {
        lambda *= 10.0;
      }
    }
    if (!rose) break;
  }
  return x;
}

// The parameter file's starting values: (s11, s12, s22) of the spline and
// (r11, r12, r22) of the residual, in the units of the records; empty:
// those of the order of the traits' raw variances.
void write_case(const TempDir& dir, const Records& d, double unit, const Point* start = nullptr) {
  std::ostringstream dat;
  dat.precision(17);
  for (int i = 0; i < kRecords; ++i) {
    const auto u = static_cast<std::size_t>(i);
    dat << i + 1 << " " << d.herd[u] << " " << d.age[u] << " " << d.y1[u] << " " << d.y2[u] << "\n";
  }
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par.precision(17);
  const double u2 = unit * unit;
  par << "DATA d.dat\nid " << kRecords << "\nherd 3\nage\ny1\ny2\nEND\nANALYSIS MUV 2\nMODEL EQ\nSUBJ id\nFIX herd\n"
      << "COV age(4,PSPQ) DD2\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR age 2\n";
  if (start == nullptr)
    par << u2 << " " << 0.2 * u2 << "\n" << u2 << "\nVAR residual 2\n" << 2.0 * u2 << " " << 0.3 * u2 << "\n" << 2.0 * u2
        << "\n";
  else
    par << start->s[0] << " " << start->s[1] << "\n" << start->s[2] << "\nVAR residual 2\n" << start->r[0] << " "
        << start->r[1] << "\n" << start->r[2] << "\n";
  dir.write("m.par", par.str());
}

struct Stored {
  double logl = 0.0;
  Point p{};
  bool read = false;
};

// BestPoint: log L, then the residual matrix (upper triangle), then the
// spline's.
Stored stored_point(const TempDir& dir) {
  Stored s;
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  if (lines.size() < 3 || lines[1].size() < 3 || lines[2].size() < 3) return s;
  s.logl = lines[0][0];
  s.p.r = {lines[1][0], lines[1][1], lines[1][2]};
  s.p.s = {lines[2][0], lines[2][1], lines[2][2]};
  s.read = true;
  return s;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The spline's coefficients of each trait in FixSolutions.out (the lines
// of the covariable, trait 1's first: number, coefficient, solution...).
std::array<std::array<double, kCoef>, 2> spline_solutions(const std::string& text) {
  std::array<std::array<double, kCoef>, 2> b{};
  std::istringstream in(text);
  std::string line;
  int seen = 0;
  while (std::getline(in, line) && seen < 2 * kCoef) {
    const std::size_t at = line.find("age(4,PSPQ)");
    if (at == std::string::npos) continue;
    std::istringstream rest(line.substr(at + 11));
    int coefficient = 0;
    double value = 0.0;
    if (!(rest >> coefficient >> value) || coefficient < 1 || coefficient > kCoef) continue;
    b[static_cast<std::size_t>(seen / kCoef)][static_cast<std::size_t>(coefficient - 1)] = value;
    ++seen;
  }
  EXPECT_EQ(seen, 2 * kCoef) << text;
  return b;
}

// The part of coefficients b in the range of the penalty: b less its
// projection onto the null space (orthonormal vectors null).
std::array<double, kCoef> range_part(const std::array<double, kCoef>& b, const std::vector<std::vector<double>>& null) {
  std::array<double, kCoef> r = b;
  for (const auto& v : null) {
    double p = 0.0;
    for (std::size_t c = 0; c < kCoef; ++c) p += v[c] * b[c];
    for (std::size_t c = 0; c < kCoef; ++c) r[c] -= p * v[c];
  }
  return r;
}

TEST(SplineRowsAtZero, EveryRunFromTheMaximumTakesThePoint) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const double u2 = unit * unit;
    const std::array<double, 5> top = dense_maximum(d, {0.8 * unit, 0.4 * unit, 2.0 * u2, 0.3 * u2, 2.0 * u2});
    const Point best = at_rank_one(top);
    const double maximum = dense_logl(d, best);
    // The maximum over the semi-definite matrices lies at rank one: log L
    // falls out of it into the direction of the row at zero.
    const double l1 = top[0], l2 = top[1];
    for (const double e : {1e-2, 1e-3, 1e-4}) {
      // e u u', u = (l2, -l1) orthogonal to l.
      Point up = best;
      up.s = {best.s[0] + e * l2 * l2, best.s[1] - e * l1 * l2, best.s[2] + e * l1 * l1};
      ASSERT_LT(dense_logl(d, up), maximum) << "a step of " << e << " out of rank one climbs";
    }
    // The spline's variances at the maximum stand far above the raw
    // variance of trait 1 (the coefficients' variance, not the records').
    double mean1 = 0.0, ss1 = 0.0;
    for (const double y : d.y1) mean1 += y / kRecords;
    for (const double y : d.y1) ss1 += (y - mean1) * (y - mean1);
    ASSERT_GT(best.s[0], 5.0 * ss1 / (kRecords - 1));
    // EM from the values of the parameter file reaches it.
    TempDir dir;
    write_case(dir, d, unit);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--emalg", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const Stored first = stored_point(dir);
    ASSERT_TRUE(first.read) << dir.read("BestPoint");
    EXPECT_NEAR(first.logl, maximum, 1e-6) << dir.read("BestPoint");
    EXPECT_NEAR(dense_logl(d, first.p), maximum, 1e-6) << dir.read("BestPoint");
    // The file as written, and as an earlier version wrote it: the row at
    // zero (the one after the larger variance in the units BestPoint keeps)
    // at its pivot, 1e-8 of the trait's variance, or 1e-6 of its residual
    // variance where that is smaller (stored_zero_rows.h).
    const std::string written = dir.read("BestPoint");
    std::array<double, 4> g{first.p.s[0], first.p.s[1], first.p.s[1], first.p.s[2]};
    rows_at_zero_at_their_pivot(
        2, [&](int i, int j) -> double& { return g[static_cast<std::size_t>(2 * j + i)]; }, bestpoint_units(written),
        {first.p.r[0], first.p.r[2]});
    ASSERT_NE(g[0] + g[3], first.p.s[0] + first.p.s[2]) << "no row of the spline's matrix at zero\n" << written;
    const std::string earlier = with_bestpoint_line(written, 2, {g[0], g[1], g[3]});
    const std::vector<RunFromPoint> runs = every_run_from_point();
    for (const std::string& file : {written, earlier}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      each_run_from_point(dir, file, runs, "m.par", [&](const RunFromPoint& run, const RunResult& c) {
        EXPECT_EQ(c.out.find("exceeds raw variance"), std::string::npos) << tail(c.out);
        // A single evaluation takes the point in the factor form, its row
        // at zero at 0 in the equations (at the pivot of a row at zero in
        // those of the inverses of the matrices, some 1e-9 of the spline's
        // variances, the condition of their inverse left a few 1e-6 of log
        // L: 2.2e-6 and 3.6e-6 in the two units).
        if (run.options[0] == "--like1") {
          EXPECT_NE(c.out.find("through the factors of their matrices"), std::string::npos) << tail(c.out);
          EXPECT_NEAR(printed_logl(c), dense_logl(d, first.p), 1e-8);
        }
        // The solutions at the point: the spline's matrix l l' of rank one
        // gives the coefficients' parts in the range of the penalty as l_t
        // times one vector (their null space is fitted as fixed for each
        // trait), to the six digits of the file.
        if (run.options[0] == "--blup") {
          EXPECT_NE(c.out.find("through the factors of their matrices"), std::string::npos) << tail(c.out);
          std::vector<double> k;
          std::vector<std::vector<double>> null;
          structure(k, null);
          const auto b = spline_solutions(dir.read("FixSolutions.out"));
          const auto r1 = range_part(b[0], null), r2 = range_part(b[1], null);
          const double l1 = std::sqrt(first.p.s[0]), l2 = first.p.s[1] / l1;
          double size = 0.0;
          for (const double x : b[0]) size = std::max(size, std::abs(x) * std::abs(l2));
          for (const double x : b[1]) size = std::max(size, std::abs(x) * std::abs(l1));
          for (std::size_t c = 0; c < kCoef; ++c) EXPECT_NEAR(r1[c] * l2, r2[c] * l1, 1e-5 * size) << c;
        }
        const Stored s = stored_point(dir);
        ASSERT_TRUE(s.read) << dir.read("BestPoint");
        if (run.estimates) {
          EXPECT_GE(s.logl, first.logl - 1e-6) << dir.read("BestPoint");
          EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
        } else {
          EXPECT_EQ(dir.read("BestPoint"), file);
        }
      });
    }
  }
}

// Each maximiser reaches the maximum at rank one and ends normally, from
// the parameter file's values (the spline's variances a hundredth of those
// at the maximum: the first Newton step of AI-REML, the default maximiser
// of so few parameters, ran through zero to a plateau of huge variances of
// opposite correlation, 11 below the maximum at the iterate limit), and
// AI-REML from a start near the maximum (full rank, 0.8 of the maximum's
// spline matrix and a hundredth of its size across it).
TEST(SplineRowsAtZero, EachMaximiserFromTheParameterFileReachesTheMaximum) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const double u2 = unit * unit;
    const std::array<double, 5> top = dense_maximum(d, {0.8 * unit, 0.4 * unit, 2.0 * u2, 0.3 * u2, 2.0 * u2});
    const Point best = at_rank_one(top);
    const double maximum = dense_logl(d, best);
    const double l1 = top[0], l2 = top[1], e = 1e-2 * (best.s[0] + best.s[2]) / (l1 * l1 + l2 * l2);
    Point near = best;
    near.s = {0.8 * best.s[0] + e * l2 * l2, 0.8 * best.s[1] - e * l1 * l2, 0.8 * best.s[2] + e * l1 * l1};
    struct Run {
      std::vector<std::string> options;
      const Point* start;  // null: the parameter file's values
    };
    const std::vector<Run> runs = {{{}, nullptr},           {{}, &near},
                                   {{"--emalg"}, nullptr},  {{"--pxem"}, nullptr},
                                   {{"--powell"}, nullptr}, {{"--simplex"}, nullptr}};
    for (const Run& run : runs) {
      std::string said = run.options.empty() ? "AI-REML" : run.options[0];
      SCOPED_TRACE(said + (run.start == nullptr ? " from the parameter file's values" : " from near the maximum"));
      TempDir dir;
      write_case(dir, d, unit, run.start);
      std::vector<std::string> args = run.options;
      args.insert(args.end(), {"--batch", "m.par"});
      const RunResult r = run_tarsil(dir.path(), args);
      EXPECT_EQ(r.status, 0) << tail(r.out);
      const Stored s = stored_point(dir);
      ASSERT_TRUE(s.read) << dir.read("BestPoint");
      EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
    }
  }
}

// A continuation by AI-REML from a point at rank one off the maximum (the
// spline's factor l taken to (1.05 l1, 0.95 l2), the residual that of the
// maximum; BestPoint stating the dense log L there) goes on by the
// active-set steps at once, and reaches the maximum with status 0 (their
// steps along the loading of the row at zero covered some 0.3 of the way
// each: status 0 some 1e-3 below the maximum, or status 4 at their limit).
TEST(SplineRowsAtZero, AContinuationAtRankOneReachesTheMaximum) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const double u2 = unit * unit;
    const std::array<double, 5> top = dense_maximum(d, {0.8 * unit, 0.4 * unit, 2.0 * u2, 0.3 * u2, 2.0 * u2});
    const double maximum = dense_logl(d, at_rank_one(top));
    std::array<double, 5> off = top;
    off[0] *= 1.05;
    off[1] *= 0.95;
    const Point from = at_rank_one(off);
    const double below = dense_logl(d, from);
    ASSERT_LT(below, maximum - 1e-3);
    TempDir dir;
    write_case(dir, d, unit);
    ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "--emalg", "m.par"}).status, 0);
    std::string file = dir.read("BestPoint");
    file = with_bestpoint_line(file, 1, {from.r[0], from.r[1], from.r[2]});
    file = with_bestpoint_line(file, 2, {from.s[0], from.s[1], from.s[2]});
    std::ostringstream logl;
    logl.precision(17);
    logl << "    " << below;
    file = logl.str() + file.substr(file.find(' ', file.find_first_not_of(' ')));
    dir.write("BestPoint", file);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "-c", "m.par"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    const Stored s = stored_point(dir);
    ASSERT_TRUE(s.read) << dir.read("BestPoint");
    EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
    EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
  }
}

}  // namespace
}  // namespace tarsil::testing
