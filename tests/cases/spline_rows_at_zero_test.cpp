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
// variances beside the raw variances of the traits.) Every run takes the
// point in the factor form (equations/assembly/spline_factor_rows.h): the
// runs that take it as it stands (--like1 -c: log L that of the singular
// matrix within 1e-8; --blup -c: the solutions at rank one, --best), and
// the estimations, which go on in it from the first point with the row at
// zero they reach (AI-REML from the parameter file, and the roads that
// AI-REML ends), or from the start of a continuation by AI-REML. Before,
// the estimations kept the equations of the inverses of the matrices, the
// row at zero at its pivot. In the form the slopes of log L in the
// elements of the factors are those of the dense log L, and the average
// information is the dense model's, y'P V_a P V_b P y / 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "basis_reference.h"
#include "central_differences.h"
#include "debug_slopes.h"
#include "dense_loglike.h"
#include "lcg.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "spline_two_traits.h"
#include "stored_zero_rows.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace spline_cases;

// The spline's coefficients of each trait in FixSolutions.out (the lines
// of the covariable, trait 1's first: number, coefficient, solution...).
std::array<std::array<double, kCoef>, 2> spline_solutions(const std::string& text,
                                                          std::array<std::array<double, kCoef>, 2>* errors = nullptr) {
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
    double error = -1.0;
    if (errors != nullptr && (rest >> error))
      (*errors)[static_cast<std::size_t>(seen / kCoef)][static_cast<std::size_t>(coefficient - 1)] = error;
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

std::vector<double> dense_residuals(const Records& d, const Point& at);

// The residuals of Residuals.dat (a line per record and trait, in the
// order of the data) against those of the dense model, want, to the six
// digits of the file.
void expect_residuals(const std::string& text, const std::vector<double>& want) {
  std::vector<double> got;
  for (const auto& line : numbers_by_line(text))
    if (line.size() == 3) got.push_back(line[0]);
  ASSERT_EQ(got.size(), want.size()) << text;
  double size = 0.0;
  for (const double e : want) size = std::max(size, std::abs(e));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::size_t record = i / 2, trait = i % 2;
    EXPECT_NEAR(got[i], want[trait * kRecords + record], 1e-5 * size) << "record " << record + 1 << ", trait " << trait + 1;
  }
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
    EXPECT_TRUE(went_on_in_factor_form(dir.path())) << tail(r.out);
    const Stored first = stored_point(dir);
    ASSERT_TRUE(first.read) << dir.read("BestPoint");
    EXPECT_NEAR(first.logl, maximum, 1e-6) << dir.read("BestPoint");
    EXPECT_NEAR(dense_logl(d, first.p), maximum, 1e-6) << dir.read("BestPoint");
    // Its result files hold the spline's coefficients (not the solutions
    // of its equations in the factor form) and the residuals of the dense
    // model at its point.
    expect_residuals(dir.read("Residuals.dat"), dense_residuals(d, first.p));
    const auto estimated = spline_solutions(dir.read("FixSolutions.out"));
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
          // Those of the estimation that wrote the point, and its
          // residuals.
          double big = 0.0;
          for (const auto& t : estimated)
            for (const double x : t) big = std::max(big, std::abs(x));
          for (std::size_t t = 0; t < 2; ++t)
            for (std::size_t c = 0; c < kCoef; ++c) EXPECT_NEAR(b[t][c], estimated[t][c], 1e-5 * big) << t << " " << c;
          expect_residuals(dir.read("Residuals.dat"), dense_residuals(d, first.p));
        }
        const Stored s = stored_point(dir);
        ASSERT_TRUE(s.read) << dir.read("BestPoint");
        if (run.estimates) {
          // The estimation goes on in the factor form: from the start by
          // AI-REML, from the point the rounds of the others reach.
          EXPECT_NE(c.out.find("through the factors of their matrices"), std::string::npos) << tail(c.out);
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
// spline matrix and a hundredth of its size across it); each hands the
// first point with the row at zero it reaches over to the factor form
// (Iterates says so), and ends there at rank one.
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
      // Handed over to the factor form at the first point with the row at
      // zero, and ended there at rank one.
      EXPECT_TRUE(went_on_in_factor_form(dir.path())) << tail(r.out);
      EXPECT_NE(as_one_line(r.out).find("\"age\" estimated at rank 1 of its order 2"), std::string::npos) << tail(r.out);
      const Stored s = stored_point(dir);
      ASSERT_TRUE(s.read) << dir.read("BestPoint");
      EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
    }
  }
}

// A continuation by AI-REML from a point at rank one off the maximum (the
// spline's factor l taken to (1.05 l1, 0.95 l2), the residual that of the
// maximum; BestPoint stating the dense log L there) goes on in the factor
// form from its start, and reaches the maximum with status 0 (in the
// equations of the inverses the active-set steps along the loading of the
// row at zero covered some 0.3 of the way each: status 0 some 1e-3 below
// the maximum, or status 4 at their limit).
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
    EXPECT_NE(r.out.find("through the factors of their matrices"), std::string::npos) << tail(r.out);
    const Stored s = stored_point(dir);
    ASSERT_TRUE(s.read) << dir.read("BestPoint");
    EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
    EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
  }
}

// A 2 x 2 matrix m = (m11, m12, m22) by the elements (l11, l21, l22) of
// its factor with row first (0 or 1) first, the rows in units u (the
// matrix over u_i u_j): the parameters of a matrix in the factor form.
struct PivotedFactor {
  int first = 0;
  std::array<double, 2> u{1.0, 1.0};
  std::array<double, 3> elements(const std::array<double, 3>& m) const {
    const int a = first, b = 1 - a;
    const double maa = (a == 0 ? m[0] : m[2]) / (u[a] * u[a]), mbb = (b == 0 ? m[0] : m[2]) / (u[b] * u[b]);
    const double l11 = std::sqrt(maa), l21 = m[1] / (u[0] * u[1]) / l11;
    // (Rank one as written: the last pivot within the rounding of the file.)
    const double rest = mbb - l21 * l21;
    return {l11, l21, rest > 1e-12 * mbb ? std::sqrt(rest) : 0.0};
  }
  std::array<double, 3> matrix(const std::array<double, 3>& l) const {
    const int a = first, b = 1 - a;
    const double maa = l[0] * l[0] * u[a] * u[a], mab = l[0] * l[1] * u[a] * u[b];
    const double mbb = (l[1] * l[1] + l[2] * l[2]) * u[b] * u[b];
    return a == 0 ? std::array<double, 3>{maa, mab, mbb} : std::array<double, 3>{mbb, mab, maa};
  }
  // The derivatives of the matrix by each element at l.
  std::array<std::array<double, 3>, 3> derivatives(const std::array<double, 3>& l) const {
    const int a = first, b = 1 - a;
    const std::array<std::array<double, 3>, 3> in_order{{{2.0 * l[0] * u[a] * u[a], l[1] * u[a] * u[b], 0.0},
                                                          {0.0, l[0] * u[a] * u[b], 2.0 * l[1] * u[b] * u[b]},
                                                          {0.0, 0.0, 2.0 * l[2] * u[b] * u[b]}}};
    std::array<std::array<double, 3>, 3> d{};
    for (std::size_t k = 0; k < 3; ++k)
      d[k] = a == 0 ? in_order[k] : std::array<double, 3>{in_order[k][2], in_order[k][1], in_order[k][0]};
    return d;
  }
};

// The dense model at a point: the records' part of the spline, g0 = W B K
// B' W (W the design weights), the residual weights wr and the roots rr
// of each record's traits (residual_root at the point), V of a spline
// matrix and a residual matrix (each (m11, m12, m22)), and at the point
// P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1 and P y.
struct DenseProjection {
  int n = 2 * kRecords;
  Matrix g0, pm;
  std::vector<double> wr, py;
  std::vector<std::array<double, 2>> rr;
  // V^-1 X and (X'V^-1 X)^-1, and the coefficients' functions B of each
  // record (times its design weight) and the structure K.
  Matrix vix, xvxi, wb;
  std::vector<double> k;
  std::vector<std::vector<double>> null;
  // V at the point q, the roots of the records' traits taken at q (under
  // MACE weights they follow the point).
  Matrix v_at(const Point& q, Weights weighted) const {
    DenseProjection at = *this;
    for (int i = 0; i < kRecords; ++i)
      at.rr[static_cast<std::size_t>(i)] = {residual_root(i, 0, weighted, q.s, q.r), residual_root(i, 1, weighted, q.s, q.r)};
    return at.v(q.s, q.r);
  }
  Matrix v(const std::array<double, 3>& sm, const std::array<double, 3>& rm) const {
    Matrix m = zeros(n);
    for (int t = 0; t < 2; ++t)
      for (int u = 0; u < 2; ++u) {
        const auto e = static_cast<std::size_t>(t + u);
        for (int i = 0; i < kRecords; ++i) {
          for (int j = 0; j < kRecords; ++j) m[t * kRecords + i][u * kRecords + j] = sm[e] * g0[i][j];
          m[t * kRecords + i][u * kRecords + i] += wr[static_cast<std::size_t>(i)] * rr[static_cast<std::size_t>(i)][t] *
                                                   rr[static_cast<std::size_t>(i)][u] * rm[e];
        }
      }
    return m;
  }
  std::vector<double> times(const Matrix& m, const std::vector<double>& x) const {
    std::vector<double> r(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) r[i] += m[i][j] * x[j];
    return r;
  }
};

DenseProjection dense_projection(const Records& d, const Point& at, Weights weighted = Weights::none) {
  DenseProjection dp;
  for (int i = 0; i < kRecords; ++i) {
    dp.wr.push_back(residual_weight(i, weighted));
    dp.rr.push_back({residual_root(i, 0, weighted, at.s, at.r), residual_root(i, 1, weighted, at.s, at.r)});
  }
  std::vector<double> k;
  std::vector<std::vector<double>> null;
  structure(k, null);
  const int n = dp.n, p = 2 * (3 + 2);
  std::vector<std::vector<double>> b;
  for (int i = 0; i < kRecords; ++i) {
    const std::vector<double> all = bspline_row(1, 10, 2, kCoef + 1, d.age[static_cast<std::size_t>(i)]);
    b.emplace_back(all.begin() + 1, all.end());
  }
  dp.g0 = zeros(kRecords);
  Matrix x = zeros(n, p);
  std::vector<double> y(static_cast<std::size_t>(n));
  for (int i = 0; i < kRecords; ++i)
    for (int j = 0; j < kRecords; ++j)
      for (int a = 0; a < kCoef; ++a)
        for (int c = 0; c < kCoef; ++c)
          dp.g0[i][j] += design_weight(i, weighted) * b[i][a] * k[static_cast<std::size_t>(c * kCoef + a)] * b[j][c] *
                         design_weight(j, weighted);
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < kRecords; ++i) {
      const int row = t * kRecords + i;
      const auto ui = static_cast<std::size_t>(i);
      const double wi = design_weight(i, weighted);
      x[row][t * 5 + d.herd[ui] - 1] = wi;
      for (std::size_t z = 0; z < 2; ++z)
        for (int c = 0; c < kCoef; ++c) x[row][t * 5 + 3 + static_cast<int>(z)] += wi * b[ui][c] * null[z][c];
      y[row] = record_value(t == 0 ? d.y1 : d.y2, i, weighted);
    }
  const Matrix vi = inverse(dp.v(at.s, at.r));
  Matrix vix = zeros(n, p), xvx = zeros(p);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < p; ++c)
      for (int j = 0; j < n; ++j) vix[i][c] += vi[i][j] * x[j][c];
  for (int a = 0; a < p; ++a)
    for (int c = 0; c < p; ++c)
      for (int i = 0; i < n; ++i) xvx[a][c] += x[i][a] * vix[i][c];
  const Matrix xvxi = inverse(xvx);
  dp.vix = vix;
  dp.xvxi = xvxi;
  dp.k = k;
  dp.null = null;
  dp.wb = zeros(kRecords, kCoef);
  for (int i = 0; i < kRecords; ++i)
    for (int a = 0; a < kCoef; ++a) dp.wb[i][a] = design_weight(i, weighted) * b[i][a];
  dp.pm = vi;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int a = 0; a < p; ++a)
        for (int c = 0; c < p; ++c) dp.pm[i][j] -= vix[i][a] * xvxi[a][c] * vix[j][c];
  dp.py = dp.times(dp.pm, y);
  return dp;
}

// The residuals of the dense model at a point, (R (x) I) P y: trait 1's of
// the records in their order, then trait 2's.
std::vector<double> dense_residuals(const Records& d, const Point& at) {
  const DenseProjection dp = dense_projection(d, at);
  std::vector<double> e(static_cast<std::size_t>(dp.n));
  for (int i = 0; i < kRecords; ++i) {
    e[i] = at.r[0] * dp.py[i] + at.r[1] * dp.py[kRecords + i];
    e[kRecords + i] = at.r[1] * dp.py[i] + at.r[2] * dp.py[kRecords + i];
  }
  return e;
}

// The prediction error variances of the spline's coefficients of each
// trait at a point, b_t = N beta_t + u_t (beta_t the trait's fixed
// coefficients of the null space N, u_t random, Cov(u_t, u_s) = Sigma_ts
// K): with F = Cov(u, y) = G Z' and Q = (X'V^-1 X)^-1, Var(beta^ - beta) =
// Q, Var(u^ - u) = G - F P F', Cov(beta^ - beta, u^ - u) = -Q X'V^-1 F'.
std::array<std::array<double, kCoef>, 2> dense_coefficient_errors(const Records& d, const Point& at, Weights weighted) {
  const DenseProjection dp = dense_projection(d, at, weighted);
  const int n = dp.n;
  const std::array<double, 4> sm{at.s[0], at.s[1], at.s[1], at.s[2]};
  // F: row (t, a) of u, column (s, j) of the records.
  Matrix f = zeros(2 * kCoef, n);
  for (int t = 0; t < 2; ++t)
    for (int a = 0; a < kCoef; ++a)
      for (int u = 0; u < 2; ++u)
        for (int j = 0; j < kRecords; ++j) {
          double kb = 0.0;
          for (int c = 0; c < kCoef; ++c) kb += dp.k[static_cast<std::size_t>(c * kCoef + a)] * dp.wb[j][c];
          f[t * kCoef + a][u * kRecords + j] = sm[static_cast<std::size_t>(2 * t + u)] * kb;
        }
  std::array<std::array<double, kCoef>, 2> se{};
  for (int t = 0; t < 2; ++t)
    for (int a = 0; a < kCoef; ++a) {
      const std::vector<double>& fr = f[t * kCoef + a];
      const std::vector<double> pf = dp.times(dp.pm, fr);
      double fpf = 0.0;
      for (int i = 0; i < n; ++i) fpf += fr[i] * pf[i];
      const double g = sm[static_cast<std::size_t>(3 * t)] * dp.k[static_cast<std::size_t>(a * kCoef + a)];
      // n_a on the trait's two fixed coefficients of the null space.
      std::array<double, 2> na{dp.null[0][static_cast<std::size_t>(a)], dp.null[1][static_cast<std::size_t>(a)]};
      const int c0 = t * 5 + 3;
      double fixed = 0.0, cross = 0.0;
      for (int z = 0; z < 2; ++z) {
        for (int w = 0; w < 2; ++w) fixed += na[z] * dp.xvxi[c0 + z][c0 + w] * na[w];
        // (Q X'V^-1 F')(c0 + z, (t, a)).
        for (int c = 0; c < static_cast<int>(dp.xvxi.size()); ++c) {
          double xvf = 0.0;
          for (int i = 0; i < n; ++i) xvf += dp.vix[i][c] * fr[i];
          cross -= na[z] * dp.xvxi[c0 + z][c] * xvf;
        }
      }
      se[static_cast<std::size_t>(t)][static_cast<std::size_t>(a)] = std::sqrt(fixed + g - fpf + 2.0 * cross);
    }
  return se;
}

// V_a of the elements of factor pf (the spline's or the residual's) at the
// point at under weights that follow the point: central differences of V
// in each element (steps of 1e-6 of the largest element of the factor; V
// is smooth there, the error in h^2 some 1e-12 of V).
std::vector<Matrix> following_weights_derivatives(const DenseProjection& dp, const Point& at, const PivotedFactor& pf,
                                                 bool spline, Weights weighted) {
  std::vector<Matrix> vs;
  const std::array<double, 3> l = pf.elements(spline ? at.s : at.r);
  const double h = 1e-6 * std::max({std::abs(l[0]), std::abs(l[1]), std::abs(l[2])});
  for (std::size_t e = 0; e < 3; ++e) {
    std::array<Point, 2> q{at, at};
    for (std::size_t side = 0; side < 2; ++side) {
      std::array<double, 3> m = l;
      m[e] += side == 0 ? h : -h;
      (spline ? q[side].s : q[side].r) = pf.matrix(m);
    }
    Matrix va = dp.v_at(q[0], weighted);
    const Matrix vb = dp.v_at(q[1], weighted);
    for (int i = 0; i < dp.n; ++i)
      for (int j = 0; j < dp.n; ++j) va[i][j] = (va[i][j] - vb[i][j]) / (2.0 * h);
    vs.push_back(std::move(va));
  }
  return vs;
}

// The slopes of the dense REML log L in the elements of factor pf at the
// point at, (y'P V_a P y - tr(P V_a)) / 2, under weights that follow the
// point.
std::array<double, 3> dense_slopes(const Records& d, const Point& at, const PivotedFactor& pf, bool spline,
                                   Weights weighted) {
  const DenseProjection dp = dense_projection(d, at, weighted);
  std::array<double, 3> g{};
  const std::vector<Matrix> vs = following_weights_derivatives(dp, at, pf, spline, weighted);
  for (std::size_t e = 0; e < 3; ++e) {
    const std::vector<double> vpy = dp.times(vs[e], dp.py);
    double quad = 0.0, trace = 0.0;
    for (int i = 0; i < dp.n; ++i) {
      quad += dp.py[static_cast<std::size_t>(i)] * vpy[static_cast<std::size_t>(i)];
      for (int j = 0; j < dp.n; ++j) trace += dp.pm[i][j] * vs[e][j][i];
    }
    g[e] = 0.5 * (quad - trace);
  }
  return g;
}

// The dense average information y'P V_a P V_b P y / 2 at point p in the
// elements of the factors (the residual's three, then the spline's; V_a
// the derivative of V = Sigma_s (x) W B K B' W + R (x) diag(wr) by element
// a), the records weighted so.
Matrix dense_average_information(const Records& d, const Point& at, const PivotedFactor& res,
                                 const PivotedFactor& spl, Weights weighted = Weights::none) {
  const DenseProjection dp = dense_projection(d, at, weighted);
  const int n = dp.n;
  const auto& py = dp.py;
  const auto vmat = [&](const std::array<double, 3>& sm, const std::array<double, 3>& rm) { return dp.v(sm, rm); };
  const auto times = [&](const Matrix& m, const std::vector<double>& x) { return dp.times(m, x); };
  const Matrix& pm = dp.pm;
  std::vector<std::vector<double>> w, pw;
  const std::array<double, 3> none{};
  if (weighted == Weights::mace || weighted == Weights::mace_spline) {
    // The weights follow the point: V_a with the weights' part.
    for (const bool spline : {false, true})
      for (const Matrix& va : following_weights_derivatives(dp, at, spline ? spl : res, spline, weighted))
        w.push_back(times(va, py));
  } else {
    for (const auto& dm : res.derivatives(res.elements(at.r))) w.push_back(times(vmat(none, dm), py));
    for (const auto& dm : spl.derivatives(spl.elements(at.s))) w.push_back(times(vmat(dm, none), py));
  }
  for (const auto& v : w) pw.push_back(times(pm, v));
  Matrix ai = zeros(6);
  for (std::size_t a = 0; a < 6; ++a)
    for (std::size_t c = 0; c < 6; ++c)
      for (int i = 0; i < n; ++i) ai[a][c] += 0.5 * w[a][i] * pw[c][i];
  return ai;
}

// The row each matrix's factor takes first in AvInfoParms (its lines after
// the elements: the parameterisation, the log-diagonal flag and the row
// order), the residual's, then the spline's.
std::array<int, 2> rows_first(const std::string& text) {
  std::array<int, 2> first{-1, -1};
  std::istringstream in(text);
  std::size_t m = 0;
  for (std::string line; std::getline(in, line) && m < 2;) {
    std::istringstream words(line);
    std::string form, logs;
    int row = 0;
    if (words >> form >> logs >> row && form == "Cholesky") first[m++] = row - 1;
  }
  return first;
}

// In the factor form, at the maximum (where an estimation from the
// parameter file ends) and at a point of rank one off it (the spline's
// factor l taken to (1.05 l1, 0.95 l2): log L some 0.2 below the maximum),
// in two units of the records:
// - the slopes of log L in the elements of the factors (standard units),
//   those the first iterate of a continuation by AI-REML prints (-d), are
//   the central differences of the dense log L (steps of 4e-4, 2e-4 and
//   1e-4 of the leading element, each two taken together to cancel the
//   error in h^2 of either; the two so taken agree within 1e-6, where the
//   rounding of the dense log L, some 1e-11, moves the finest by 1e-7), to
//   the 5e-6 of their print;
// - the average information in those elements that AvInfoParms holds (in
//   the units of the traits) is the dense model's at the point of
//   BestPoint, to 1e-7 of the square root of the product of its diagonal
//   elements (the element of the spline's column at zero, and its row and
//   column, exactly 0).
// Unweighted, and with the records weighted on their residuals and on the
// design (the information's sums of the basis values times R^-1 e take
// the weight once: under design weights the values carry it); on the
// sparse and on the dense equations (--dense: the derivative of the
// covariables' block in the dense store, its diagonal once, which the
// quadratic part doubles).
// (Before, the information of a penalised spline was refused in the form,
// and its slopes left out the spline's design.)
TEST(SplineRowsAtZero, SlopesAndInformationInTheFactorForm) {
  OneThread one;
  for (const bool dense : {false, true})
  for (const Weights weighted : {Weights::none, Weights::residual, Weights::design, Weights::mace})
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE(std::string(dense ? "--dense, " : "") + weights_said(weighted) + ", records times " +
                 std::to_string(unit));
    // (The point from the estimation on the sparse equations, the same in
    // both: the continuation takes the equations given.)
    const auto with = [&](std::vector<std::string> args) {
      if (dense) args.insert(args.begin(), "--dense");
      return args;
    };
    const Records d = records(unit);
    TempDir dir;
    write_case_weighted(dir, d, unit, weighted);
    const RunResult first = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(first.status, 0) << tail(first.out);
    ASSERT_TRUE(went_on_in_factor_form(dir.path())) << tail(first.out);
    const std::string written = dir.read("BestPoint");
    const Stored top = stored_point(dir);
    ASSERT_TRUE(top.read) << written;
    const std::vector<double> units = bestpoint_units(written);
    ASSERT_EQ(units.size(), 2u) << written;
    // The point off the maximum, with its dense log L.
    Point off = top.p;
    const double l1 = 1.05 * std::sqrt(top.p.s[0]), l2 = 0.95 * top.p.s[1] / std::sqrt(top.p.s[0]);
    off.s = {l1 * l1, l1 * l2, l2 * l2};
    std::string file = with_bestpoint_line(written, 2, {off.s[0], off.s[1], off.s[2]});
    {
      std::ostringstream logl;
      logl.precision(17);
      logl << "    " << dense_logl(d, off, nullptr, weighted);
      file = logl.str() + file.substr(file.find(' ', file.find_first_not_of(' ')));
    }
    ASSERT_LT(dense_logl(d, off, nullptr, weighted), top.logl - 0.05);
    for (const bool at_maximum : {true, false}) {
      SCOPED_TRACE(at_maximum ? "at the maximum" : "off the maximum");
      const Point at = at_maximum ? top.p : off;
      dir.write("BestPoint", at_maximum ? written : file);
      // One iterate of a continuation: its slopes at the point of the file.
      const RunResult r = run_tarsil(dir.path(), with({"-d", "-c", "--aireml1", "--batch", "m.par"}));
      EXPECT_NE(r.out.find("through the factors of their matrices"), std::string::npos) << tail(r.out);
      std::string why;
      const std::vector<double> slope = first_iterate_slopes(r.out, 6, why);
      ASSERT_EQ(slope.size(), 6u) << why << "\n" << tail(r.out);
      // The program's pivot order at a point: the larger variance in
      // standard units first. (Under weights that follow the residual its
      // diagonal r_tt, of which a record's residual variance is r_tt^2 / w,
      // is in the trait's unit s_t: its rows' unit is sqrt(s_t).)
      const auto factor_of = [&](const std::array<double, 3>& m, bool spline) {
        PivotedFactor pf;
        pf.u = {units[0], units[1]};
        if (!spline && weighted == Weights::mace) pf.u = {std::sqrt(units[0]), std::sqrt(units[1])};
        pf.first = m[2] / (pf.u[1] * pf.u[1]) > m[0] / (pf.u[0] * pf.u[0]) ? 1 : 0;
        return pf;
      };
      for (const bool spline : {false, true}) {
        SCOPED_TRACE(spline ? "the spline's factor" : "the residual's factor");
        const PivotedFactor pf = factor_of(spline ? at.s : at.r, spline);
        const std::array<double, 3> x = pf.elements(spline ? at.s : at.r);
        const auto f = [&](const std::array<double, 3>& l) {
          Point q = at;
          (spline ? q.s : q.r) = pf.matrix(l);
          return dense_logl(d, q, nullptr, weighted);
        };
        if (weighted == Weights::mace || weighted == Weights::mace_spline) {
          // Weights that follow the point: log L is of higher order in
          // the elements there (the records' residual variances go with
          // the products of the elements of the factor whose variances
          // scale them), where the differences of log L do not settle to
          // 1e-6 on the records times 37; the slopes are those of the
          // REML formula, (y'P V_a P y - tr(P V_a)) / 2, V_a by central
          // differences of V (dense_slopes).
          const std::array<double, 3> want = dense_slopes(d, at, pf, spline, weighted);
          for (std::size_t k = 0; k < 3; ++k)
            EXPECT_NEAR(slope[(spline ? 3 : 0) + k], want[k], 5e-6 + 1e-6) << "element " << k + 1;
          continue;
        }
        std::array<std::vector<double>, 3> g;
        std::vector<std::vector<double>> hess;
        for (std::size_t e = 0; e < 3; ++e)
          central_differences(f, x, {0, 1, 2}, std::vector<double>(3, 4e-4 / static_cast<double>(1 << e) * x[0]), g[e],
                              hess);
        for (std::size_t k = 0; k < 3; ++k) {
          SCOPED_TRACE("element " + std::to_string(k + 1));
          const double coarse = g[1][k] + (g[1][k] - g[0][k]) / 3.0, fine = g[2][k] + (g[2][k] - g[1][k]) / 3.0;
          ASSERT_NEAR(coarse, fine, 1e-6) << "the dense differences are not settled";
          EXPECT_NEAR(slope[(spline ? 3 : 0) + k], fine, 5e-6 + 1e-6);
        }
      }
      // The information at the point the run ended at (the maximum, or
      // three iterates on from the point off it), in the order of rows
      // that AvInfoParms names.
      const std::string info = dir.read("AvInfoParms");
      const Stored end = stored_point(dir);
      ASSERT_TRUE(end.read) << dir.read("BestPoint");
      const auto lines = numbers_by_line(info);
      ASSERT_FALSE(lines.empty()) << info;
      ASSERT_EQ(lines[0].size(), 2u) << info;
      EXPECT_NEAR(lines[0][0], end.logl, 1e-6) << info;
      ASSERT_EQ(lines[0][1], 6.0) << info;
      const std::array<int, 2> order = rows_first(info);
      ASSERT_GE(order[0], 0) << info;
      ASSERT_GE(order[1], 0) << info;
      PivotedFactor res, spl;
      res.first = order[0];
      spl.first = order[1];
      ASSERT_EQ(spl.elements(end.p.s)[2], 0.0) << "the spline's matrix not at rank one\n" << dir.read("BestPoint");
      const Matrix want = dense_average_information(d, end.p, res, spl, weighted);
      std::map<std::pair<int, int>, double> got;
      for (std::size_t k = 1; k < lines.size(); ++k)
        if (lines[k].size() == 3) got[{static_cast<int>(lines[k][0]), static_cast<int>(lines[k][1])}] = lines[k][2];
      for (int a = 1; a <= 6; ++a)
        for (int b = a; b <= 6; ++b) {
          const auto it = got.find({a, b});
          ASSERT_NE(it, got.end()) << a << " " << b << "\n" << info;
          const double w = want[static_cast<std::size_t>(a - 1)][static_cast<std::size_t>(b - 1)];
          const double size = std::sqrt(want[static_cast<std::size_t>(a - 1)][static_cast<std::size_t>(a - 1)] *
                                        want[static_cast<std::size_t>(b - 1)][static_cast<std::size_t>(b - 1)]);
          EXPECT_NEAR(it->second, w, 1e-7 * size) << "element " << a << ", " << b << "\n" << info;
        }
    }
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// The runs of their own on the dense equations do not take a penalised
// spline (the iterative solution, --solve; the equation files, --blupm,
// which would hold those of the factor form): each is refused before the
// data are read, by a first line that names the parameter file and the
// line of the spline's covariable, then what to give; the run ends
// nonzero. (--dense estimating or solving takes it: the test on the dense
// equations below.)
TEST(SplineRowsAtZero, TheDenseEquationsRefuseAPenalisedSplineByItsLine) {
  OneThread one;
  const Records d = records(1.0);
  TempDir dir;
  write_case(dir, d, 1.0);
  // The line of the spline's covariable, counted in the file as written.
  std::istringstream par(dir.read("m.par"));
  int line = 0, cov = 0;
  for (std::string text; std::getline(par, text);)
    if (++line, text.rfind("COV age(4,PSPQ)", 0) == 0) cov = line;
  ASSERT_GT(cov, 0);
  const std::string place = "\"m.par\", line " + std::to_string(cov) + ": the covariable \"age(4,PSPQ)\" is a penalised spline";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--batch", "--dense", "--blupm", "m.par"}, {"--batch", "--solve", "m.par"}}) {
    const std::string option = args[args.size() - 2];
    SCOPED_TRACE(args[1] + " " + args[2]);
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_NE(r.status, 0) << tail(r.out);
    const auto at = r.out.find("ERROR");
    ASSERT_NE(at, std::string::npos) << tail(r.out);
    const std::string message = r.out.substr(at);
    EXPECT_NE(message.find(place), std::string::npos) << message;
    EXPECT_NE(message.find("dense equations"), std::string::npos) << message;
    EXPECT_NE(message.find("run option " + option), std::string::npos) << message;
    EXPECT_NE(message.find("leave out " + option), std::string::npos) << message;
    EXPECT_EQ(r.out.find("DensePEDS"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "recoded1.bin")) << "the data were read";
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// The spline beside a random effect of groups: both matrices at rank one,
// l (the spline's) and m (the groups'), and the residual matrix.
struct BesideGroups {
  Point p;
  std::array<double, 3> g{};
};
BesideGroups beside_groups_at_rank_one(const std::array<double, 7>& x) {
  BesideGroups b;
  b.p = at_rank_one({x[0], x[1], x[4], x[5], x[6]});
  b.g = {x[2] * x[2], x[2] * x[3], x[3] * x[3]};
  return b;
}
double dense_logl(const Records& d, const BesideGroups& b) { return dense_logl(d, b.p, &b.g); }

// Its maximum at rank one in both by the steps of dense_maximum, in
// (l, m, R), from a start in the records' unit.
std::array<double, 7> dense_maximum_beside_groups(const Records& d, double unit) {
  const double u2 = unit * unit;
  return levenberg_marquardt_maximum(
      [&](const std::array<double, 7>& y) { return dense_logl(d, beside_groups_at_rank_one(y)); },
      std::array<double, 7>{8.0 * unit, 6.0 * unit, 0.05 * unit, -0.15 * unit, 1.0 * u2, 0.3 * u2, 1.0 * u2},
      [](std::size_t a) -> std::size_t { return a < 2 ? 0 : a < 4 ? 2 : 4; });
}

// The records with their groups (d.dat) and the parameter file (m.par) of
// the spline beside a random effect of the groups, both matrices of two
// traits started off rank one.
void write_beside_groups(const TempDir& dir, const Records& d, double unit) {
  const double u2 = unit * unit;
  std::ostringstream dat;
  dat.precision(17);
  for (int i = 0; i < kRecords; ++i) {
    const auto u = static_cast<std::size_t>(i);
    dat << i + 1 << " " << d.herd[u] << " " << d.age[u] << " " << d.y1[u] << " " << d.y2[u] << " " << 1 + i / kPerGroup << "\n";
  }
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par.precision(17);
  par << "DATA d.dat\nid " << kRecords << "\nherd 3\nage\ny1\ny2\ngrp " << kGroups << "\nEND\nANALYSIS MUV 2\nMODEL EQ\n"
      << "SUBJ id\nFIX herd\nRAN grp IDE\nCOV age(4,PSPQ) DD2\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR grp 2\n"
      << 0.365 * u2 << " " << 0.0365 * u2 << "\n" << 0.365 * u2 << "\nVAR age 2\n" << u2 << " " << 0.2 * u2 << "\n" << u2
      << "\nVAR residual 2\n" << 2.0 * u2 << " " << 0.3 * u2 << "\n" << 2.0 * u2 << "\n";
  dir.write("m.par", par.str());
}

// BestPoint of the spline beside groups: log L, then R, the groups' matrix
// and the spline's.
struct BesideGroupsPoint {
  double logl = 0.0;
  BesideGroups at;
};
BesideGroupsPoint read_beside_groups(const std::string& best) {
  const auto lines = numbers_by_line(best);
  BesideGroupsPoint b;
  if (lines.size() < 4u || lines[0].empty() || lines[1].size() < 3u || lines[2].size() < 3u || lines[3].size() < 3u) {
    ADD_FAILURE() << "BestPoint not of four lines of the matrices\n" << best;
    return b;
  }
  b.logl = lines[0][0];
  b.at.p.r = {lines[1][0], lines[1][1], lines[1][2]};
  b.at.g = {lines[2][0], lines[2][1], lines[2][2]};
  b.at.p.s = {lines[3][0], lines[3][1], lines[3][2]};
  return b;
}

// The spline beside a random effect of groups (of five records): REML puts
// both matrices at rank one. AI-REML on the road of the inverses ended
// "converged" (status 0) with both rows held at the pivot of a row at
// zero, 0.03 below the maximum; its converged end goes on in the factor
// form, and the run ends at the dense maximum, by AI-REML and by Powell's
// search, in two units.
TEST(SplineRowsAtZero, BesideGroupsTheEndOfTheInversesGoesOnToTheMaximum) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const double u2 = unit * unit;
    const std::array<double, 7> top = dense_maximum_beside_groups(d, unit);
    const BesideGroups best = beside_groups_at_rank_one(top);
    const double maximum = dense_logl(d, best);
    // Both at rank one: log L falls out of each into the direction of its
    // row at zero.
    for (const double e : {1e-2, 1e-3}) {
      BesideGroups up = best;
      up.p.s = {best.p.s[0] + e * top[1] * top[1], best.p.s[1] - e * top[0] * top[1], best.p.s[2] + e * top[0] * top[0]};
      ASSERT_LT(dense_logl(d, up), maximum) << "the spline's, a step of " << e;
      up = best;
      up.g = {best.g[0] + e * top[3] * top[3], best.g[1] - e * top[2] * top[3], best.g[2] + e * top[2] * top[2]};
      ASSERT_LT(dense_logl(d, up), maximum) << "the groups', a step of " << e;
    }
    ASSERT_GT(best.g[0], 1e-6 * u2);  // the groups' row of trait 1 off zero
    TempDir dir;
    write_beside_groups(dir, d, unit);
    for (const std::string maximiser : {"", "--powell"}) {
      SCOPED_TRACE("maximiser [" + maximiser + "]");
      std::vector<std::string> args{"--batch"};
      if (!maximiser.empty()) args.push_back(maximiser);
      args.push_back("m.par");
      std::filesystem::remove(dir.path() / "BestPoint");
      const RunResult r = run_tarsil(dir.path(), args);
      EXPECT_EQ(r.status, 0) << tail(r.out);
      const BesideGroupsPoint end = read_beside_groups(dir.read("BestPoint"));
      const BesideGroups& got = end.at;
      EXPECT_NEAR(end.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(dense_logl(d, got), maximum, 1e-6) << dir.read("BestPoint");
      // Both rows at zero at exactly 0: each matrix singular in its digits.
      EXPECT_NEAR(got.g[0] * got.g[2] - got.g[1] * got.g[1], 0.0, 1e-9 * got.g[0] * got.g[2]) << dir.read("BestPoint");
      EXPECT_NEAR(got.p.s[0] * got.p.s[2] - got.p.s[1] * got.p.s[1], 0.0, 1e-9 * got.p.s[0] * got.p.s[2])
          << dir.read("BestPoint");
    }
  }
}

// A continuation by AI-REML from the maximum with the groups' matrix at 0
// (BestPoint's line of it at rank 0): the steps on the factors free the
// groups' columns one at a time to rank 2, then trait 1's column goes to
// zero ahead of the free one. Held in the factor's first pivot order, the
// steps ended "converged" (status 0) at rank one on a face that does not
// hold the maximum, 0.0198 below it in both units; the factor taken to the
// order with its column at zero last goes on to the dense maximum, with
// both matrices at rank one.
TEST(SplineRowsAtZero, BesideGroupsAContinuationFromTheGroupsAtZeroReachesTheMaximum) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const BesideGroups best = beside_groups_at_rank_one(dense_maximum_beside_groups(d, unit));
    const double maximum = dense_logl(d, best);
    TempDir dir;
    write_beside_groups(dir, d, unit);
    const RunResult first = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(first.status, 0) << tail(first.out);
    ASSERT_NEAR(read_beside_groups(dir.read("BestPoint")).logl, maximum, 1e-6) << dir.read("BestPoint");
    dir.write("BestPoint", with_bestpoint_line(dir.read("BestPoint"), 2, {0.0, 0.0, 0.0}));
    const RunResult r = run_tarsil(dir.path(), {"-c", "--batch", "m.par"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    const BesideGroupsPoint end = read_beside_groups(dir.read("BestPoint"));
    EXPECT_NEAR(end.logl, maximum, 1e-6) << dir.read("BestPoint");
    EXPECT_NEAR(dense_logl(d, end.at), maximum, 1e-6) << dir.read("BestPoint");
    const std::array<double, 3>& g = end.at.g;
    EXPECT_GT(g[0], 1e-6 * unit * unit) << dir.read("BestPoint");  // the groups' row of trait 1 off zero
    EXPECT_NEAR(g[0] * g[2] - g[1] * g[1], 0.0, 1e-9 * g[0] * g[2]) << dir.read("BestPoint");
    const std::array<double, 3>& sp = end.at.p.s;
    EXPECT_NEAR(sp[0] * sp[2] - sp[1] * sp[1], 0.0, 1e-9 * sp[0] * sp[2]) << dir.read("BestPoint");
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// Records weighted on their residuals and on the design (Weights): the
// maximum over the semi-definite matrices still holds the spline's matrix
// at rank one (log L of the dense model so weighted falls out of it into
// the direction of the row at zero). Each maximiser from the parameter
// file's values reaches it within 1e-6 and ends normally, at rank one, in
// the factor form; every run from the point the default road writes (a
// continuation by each maximiser, --best, --blup -c, --like1 -c), as
// written and as an earlier version's file with the row at its pivot,
// takes it: --like1 gives the dense log L of the singular matrix, --blup
// the coefficients of a matrix of rank one, the continuations end at the
// maximum; in two units of the records. (Before, weighted records kept the
// equations of the inverses, the row at zero at its pivot.)
// Standard errors of the coefficients (FixSolutions.out) against want, to
// the six digits of the file.
void expect_coefficient_errors(const std::array<std::array<double, kCoef>, 2>& got,
                               const std::array<std::array<double, kCoef>, 2>& want) {
  for (std::size_t t = 0; t < 2; ++t)
    for (std::size_t c = 0; c < kCoef; ++c)
      EXPECT_NEAR(got[t][c], want[t][c], 1e-5 * want[t][c]) << "trait " << t + 1 << ", coefficient " << c + 1;
}

// The walk of every maximiser and every run from the point of the case
// weighted so, on the equations that the options give (--dense or none),
// in each unit of the records given (two by default).
void every_maximiser_and_run_from_the_point(Weights weighted, const std::vector<std::string>& equations,
                                            const std::vector<double>& units = {0.007, 37.0}) {
  for (const double unit : units) {
    SCOPED_TRACE(weights_said(weighted) + ", records times " + std::to_string(unit));
    const Records d = records(unit);
    const std::array<double, 3> r0 = residual_start(weighted, unit);
    const std::array<double, 5> top = dense_maximum(d, {0.8 * unit, 0.4 * unit, r0[0], r0[1], r0[2]}, weighted);
    const Point best = at_rank_one(top);
    const auto logl = [&](const Point& p) { return dense_logl(d, p, nullptr, weighted); };
    const double maximum = logl(best);
    for (const double e : {1e-2, 1e-3, 1e-4}) {
      Point up = best;
      up.s = {best.s[0] + e * top[1] * top[1], best.s[1] - e * top[0] * top[1], best.s[2] + e * top[0] * top[0]};
      ASSERT_LT(logl(up), maximum) << "a step of " << e << " out of rank one climbs";
    }
    TempDir dir;
    write_case_weighted(dir, d, unit, weighted);
    std::string written;
    for (const char* road : {"", "--emalg", "--pxem", "--powell", "--simplex"}) {
      SCOPED_TRACE(*road ? road : "AI-REML");
      std::filesystem::remove(dir.path() / "BestPoint");
      std::vector<std::string> args = equations;
      args.insert(args.end(), {"--batch", "m.par"});
      if (*road) args.insert(args.begin(), road);
      const RunResult r = run_tarsil(dir.path(), args);
      EXPECT_EQ(r.status, 0) << tail(r.out);
      EXPECT_TRUE(went_on_in_factor_form(dir.path())) << tail(r.out);
      EXPECT_NE(as_one_line(r.out).find("\"age\" estimated at rank 1 of its order 2"), std::string::npos) << tail(r.out);
      const Stored s = stored_point(dir);
      ASSERT_TRUE(s.read) << dir.read("BestPoint");
      EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(logl(s.p), maximum, 1e-6) << dir.read("BestPoint");
      if (!*road && r.status == 0) written = dir.read("BestPoint");
      // The dense equations give the standard errors of the solutions at
      // the estimates: the spline's coefficients' too.
      if (!*road && !equations.empty()) {
        std::array<std::array<double, kCoef>, 2> errors{};
        spline_solutions(dir.read("FixSolutions.out"), &errors);
        expect_coefficient_errors(errors, dense_coefficient_errors(d, s.p, weighted));
      }
    }
    ASSERT_FALSE(written.empty());
    dir.write("BestPoint", written);
    const Stored at = stored_point(dir);
    ASSERT_TRUE(at.read) << written;
    std::array<double, 4> g{at.p.s[0], at.p.s[1], at.p.s[1], at.p.s[2]};
    rows_at_zero_at_their_pivot(
        2, [&](int i, int j) -> double& { return g[static_cast<std::size_t>(2 * j + i)]; }, bestpoint_units(written),
        {at.p.r[0], at.p.r[2]});
    ASSERT_NE(g[0] + g[3], at.p.s[0] + at.p.s[2]) << "no row of the spline's matrix at zero\n" << written;
    const std::string earlier = with_bestpoint_line(written, 2, {g[0], g[1], g[3]});
    std::vector<double> k;
    std::vector<std::vector<double>> null;
    structure(k, null);
    for (const std::string& file : {written, earlier}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      std::vector<RunFromPoint> runs = every_run_from_point();
      for (RunFromPoint& run : runs) run.options.insert(run.options.end(), equations.begin(), equations.end());
      each_run_from_point(dir, file, runs, "m.par", [&](const RunFromPoint& run, const RunResult& c) {
        if (run.options[0] == "--like1" || run.options[0] == "--blup") {
          EXPECT_NE(c.out.find("through the factors of their matrices"), std::string::npos) << tail(c.out);
        }
        if (run.options[0] == "--like1") {
          EXPECT_NEAR(printed_logl(c), logl(at.p), 1e-8);
        }
        if (run.options[0] == "--blup") {
          // The coefficients' parts in the range of the penalty l_t
          // times one vector, to the six digits of the file, and their
          // standard errors those of the dense model at the point.
          std::array<std::array<double, kCoef>, 2> errors{};
          const auto b = spline_solutions(dir.read("FixSolutions.out"), &errors);
          expect_coefficient_errors(errors, dense_coefficient_errors(d, at.p, weighted));
          const auto r1 = range_part(b[0], null), r2 = range_part(b[1], null);
          const double l1 = std::sqrt(at.p.s[0]), l2 = at.p.s[1] / l1;
          double size = 0.0;
          for (const double x : b[0]) size = std::max(size, std::abs(x) * std::abs(l2));
          for (const double x : b[1]) size = std::max(size, std::abs(x) * std::abs(l1));
          for (std::size_t c2 = 0; c2 < kCoef; ++c2) EXPECT_NEAR(r1[c2] * l2, r2[c2] * l1, 1e-5 * size) << c2;
        }
        const Stored s = stored_point(dir);
        ASSERT_TRUE(s.read) << dir.read("BestPoint");
        if (run.estimates) {
          EXPECT_NE(c.out.find("through the factors of their matrices"), std::string::npos) << tail(c.out);
          EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
          EXPECT_NEAR(logl(s.p), maximum, 1e-6) << dir.read("BestPoint");
        } else {
          EXPECT_EQ(dir.read("BestPoint"), file);
        }
      });
    }
  }
}

// Weights and a unit of the records: each its own test, so that the
// cases run side by side.
struct WeightsInUnit {
  Weights weighted;
  double unit;
};

void PrintTo(const WeightsInUnit& c, std::ostream* os) { *os << weights_said(c.weighted) << ", records times " << c.unit; }

std::vector<WeightsInUnit> in_two_units(std::initializer_list<Weights> weights) {
  std::vector<WeightsInUnit> cases;
  for (const Weights w : weights)
    for (const double unit : {0.007, 37.0}) cases.push_back({w, unit});
  return cases;
}

std::string weights_in_unit_name(const ::testing::TestParamInfo<WeightsInUnit>& info) {
  const Weights w = info.param.weighted;
  return std::string(w == Weights::none       ? "Unweighted"
                     : w == Weights::residual ? "ResidualWeights"
                     : w == Weights::design   ? "DesignWeights"
                                              : "OtherWeights") +
         (info.param.unit < 1.0 ? "_RecordsTimes0_007" : "_RecordsTimes37");
}

class SplineUnderWeights : public ::testing::TestWithParam<WeightsInUnit> {};

TEST_P(SplineUnderWeights, EveryMaximiserAndRunFromThePointTakeTheMaximum) {
  OneThread one;
  every_maximiser_and_run_from_the_point(GetParam().weighted, {}, {GetParam().unit});
}

INSTANTIATE_TEST_SUITE_P(SplineRowsAtZero, SplineUnderWeights,
                         ::testing::ValuesIn(in_two_units({Weights::residual, Weights::design})), weights_in_unit_name);

// Records weighted before the analysis (WEIGHT w: the record of trait t
// taken as w (y - mean of trait t's records)), which the estimation takes
// as unweighted records: the same walk to the maximum of the dense model
// of those values.
TEST(SplineRowsAtZero, WeightedBeforeTheAnalysisEveryMaximiserAndRunFromThePointTakeTheMaximum) {
  OneThread one;
  every_maximiser_and_run_from_the_point(Weights::prior, {});
}

// Weights that follow the residual variances of the point (WEIGHT w MACE
// residual), whose maximum holds the spline's matrix at rank one too
// (the residual, whose variances scale the weights, positive definite):
// the same walk of every maximiser and every run from the point, EM and
// PX-EM handing such weights to AI-REML, in the factor form from the
// first row at zero. (Before, the estimation kept the equations of the
// inverses, the row at zero at its pivot.)
TEST(SplineRowsAtZero, UnderWeightsThatFollowTheResidualEveryMaximiserAndRunFromThePointTakeTheMaximum) {
  OneThread one;
  every_maximiser_and_run_from_the_point(Weights::mace, {});
}

// Weights that follow the spline's own variances (WEIGHT w MACE age):
// every estimation (AI-REML, EM, Powell's search, the simplex) is refused
// before its first step by a line that names the parameter file and the
// WEIGHT line, and says what to give, exit status not 0; in two units.
// (Before, the weights read no variance and every run stopped at its
// first evaluation; with them read, AI-REML on the records times 0.007
// ended converged some 24 below the dense maximum, status 0.) The runs
// that take the point as it stands take it (the single evaluations
// above).
TEST(SplineRowsAtZero, EstimationsUnderWeightsThatFollowTheSplinesOwnVariancesAreRefusedByTheirLine) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    TempDir dir;
    write_case_weighted(dir, d, unit, Weights::mace_spline);
    for (const char* road : {"--aireml", "--emalg", "--powell", "--simplex"}) {
      SCOPED_TRACE(road);
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      EXPECT_NE(r.status, 0) << tail(r.out);
      EXPECT_NE(as_one_line(r.err).find("Parameter file \"m.par\", WEIGHT w MACE age: the weights follow the variances of "
                                        "the matrix of a penalised spline, which no estimation takes"),
                std::string::npos)
          << r.err << tail(r.out);
      EXPECT_FALSE(dir.exists("BestPoint")) << dir.read("BestPoint");
    }
  }
}

// Weights that follow the variances of the point, the residual's (WEIGHT
// w MACE residual) or the spline's own (WEIGHT w MACE age: the spline's
// matrix holds no random effect of the traits, its row of trait t is the
// trait's place among its traits): a single evaluation gives the dense
// log L of the model weighted so at the parameter file's values (full
// rank) and, --like1 -c, at the dense maximum of rank one written into
// BestPoint (the spline's variances there positive, so that the weights
// have their values), in two units. (Before, the weights of the spline's
// matrix read no variance of the trait, not a number, and the run
// stopped at its first evaluation.)
TEST(SplineRowsAtZero, WeightsThatFollowTheSplinesOrTheResidualsVariances) {
  OneThread one;
  for (const Weights weighted : {Weights::mace, Weights::mace_spline})
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE(weights_said(weighted) + ", records times " + std::to_string(unit));
      const Records d = records(unit);
      const std::array<double, 3> r0 = residual_start(weighted, unit);
      const auto logl = [&](const Point& p) { return dense_logl(d, p, nullptr, weighted); };
      TempDir dir;
      write_case_weighted(dir, d, unit, weighted);
      Point start;
      start.s = {unit * unit, 0.2 * unit * unit, unit * unit};
      start.r = r0;
      const RunResult r = run_tarsil(dir.path(), {"--batch", "--like1", "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      EXPECT_NEAR(printed_logl(r), logl(start), 1e-8) << tail(r.out);
      // The point of this model and data that the single evaluation
      // wrote (LogLikeOnly, as BestPoint holds one) to write the point into.
      const Point top = at_rank_one(dense_maximum(d, {0.8 * unit, 0.4 * unit, r0[0], r0[1], r0[2]}, weighted));
      ASSERT_GT(logl(top), logl(start));
      std::string file = with_bestpoint_line(dir.read("LogLikeOnly"), 1, {top.r[0], top.r[1], top.r[2]});
      file = with_bestpoint_line(file, 2, {top.s[0], top.s[1], top.s[2]});
      dir.write("BestPoint", file);
      const RunResult c = run_tarsil(dir.path(), {"--batch", "--like1", "-c", "m.par"});
      ASSERT_EQ(c.status, 0) << tail(c.out);
      EXPECT_NE(c.out.find("through the factors of their matrices"), std::string::npos) << tail(c.out);
      EXPECT_NEAR(printed_logl(c), logl(top), 1e-8) << tail(c.out);
    }
}

// The same on the dense equations (--dense), unweighted and under both
// weights: the spline's structure among its coefficients in the dense
// store, in the equations of the inverses and in the factor form, and the
// same maximum and points as on the sparse ones. (Before, --dense was
// refused beside a penalised spline.)
class SplineOnTheDenseEquations : public ::testing::TestWithParam<WeightsInUnit> {};

TEST_P(SplineOnTheDenseEquations, EveryMaximiserAndRunFromThePointTakeTheMaximum) {
  OneThread one;
  every_maximiser_and_run_from_the_point(GetParam().weighted, {"--dense"}, {GetParam().unit});
}

INSTANTIATE_TEST_SUITE_P(SplineRowsAtZero, SplineOnTheDenseEquations,
                         ::testing::ValuesIn(in_two_units({Weights::none, Weights::residual, Weights::design})),
                         weights_in_unit_name);

}  // namespace
}  // namespace tarsil::testing

