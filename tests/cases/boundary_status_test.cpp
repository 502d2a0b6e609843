// How runs end near and on the boundary of the semi-definite matrices:
// never with status 0 more than the criterion below the maximum, never
// with status 4 at it. Each case against a closed form or the dense
// reference's maximum over the semi-definite matrices, in two units of the
// records; and what a user reads of the end: the rise of log L a freed
// direction is said to give, a variance whose maximum is at zero kept
// there, and the point after the AI-REML check of EM and of the simplex.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lower_rank_runs.h"
#include "one_way.h"
#include "row_matrix.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

constexpr double kCriterion = 5e-4;  // the built-in criterion on the change in log L

// ---------------------------------------------------------------------------
// Two traits on every record of s sires with n records each, both means
// fixed: the REML point is E = W / (s (n - 1)), G = (B / (s - 1) - E) / n
// (W, B the sums of squares and products within and between sires) where
// that G is semi-definite, and
//   -2 log L = (s - 1) ln|L| + s (n - 1) ln|E| + 2 ln(s n) + tr(L^-1 B) + tr(E^-1 W),
// L = E + n G. The sire deviations are drawn and mapped so that G is a
// chosen matrix: variances 0.3 and 0.2 of the residual's, correlation r.

struct Sym2 {
  double a = 0.0, b = 0.0, c = 0.0;  // (1,1), (1,2), (2,2)
};
double det(const Sym2& m) { return m.a * m.c - m.b * m.b; }
Sym2 plus(const Sym2& x, const Sym2& y, double f) { return {x.a + f * y.a, x.b + f * y.b, x.c + f * y.c}; }
double trace_inverse(const Sym2& x, const Sym2& y) { return (x.c * y.a - 2.0 * x.b * y.b + x.a * y.c) / det(x); }
void factor(const Sym2& m, double& p, double& q, double& r) {
  p = std::sqrt(m.a);
  q = m.b / p;
  r = std::sqrt(m.c - q * q);
}

struct Sires {
  int s = 0, n = 0;
  std::vector<double> y1, y2;
  Sym2 w, b;
};

Sires sire_records(int s, int n, double r, double unit) {
  Lcg rng{20270105};
  Sires d;
  d.s = s, d.n = n;
  std::vector<double> e1(static_cast<std::size_t>(s * n)), e2(e1.size()), a1(static_cast<std::size_t>(s)), a2(a1.size());
  for (int i = 0; i < s; ++i) {
    double m1 = 0.0, m2 = 0.0;
    for (int j = 0; j < n; ++j) {
      const double u = rng.normal(), v = rng.normal();
      m1 += (e1[static_cast<std::size_t>(i * n + j)] = u) / n;
      m2 += (e2[static_cast<std::size_t>(i * n + j)] = 0.4 * u + 0.9 * v) / n;
    }
    for (int j = 0; j < n; ++j) e1[static_cast<std::size_t>(i * n + j)] -= m1, e2[static_cast<std::size_t>(i * n + j)] -= m2;
  }
  double c1 = 0.0, c2 = 0.0;
  for (int i = 0; i < s; ++i) c1 += (a1[static_cast<std::size_t>(i)] = rng.normal()) / s, c2 += (a2[static_cast<std::size_t>(i)] = rng.normal()) / s;
  Sym2 w, a0;
  for (std::size_t k = 0; k < e1.size(); ++k) w = plus(w, {e1[k] * e1[k], e1[k] * e2[k], e2[k] * e2[k]}, 1.0);
  for (std::size_t i = 0; i < a1.size(); ++i) {
    a1[i] -= c1, a2[i] -= c2;
    a0 = plus(a0, {a1[i] * a1[i], a1[i] * a2[i], a2[i] * a2[i]}, 1.0);
  }
  const Sym2 e = plus({}, w, 1.0 / (s * (n - 1)));
  const Sym2 g{0.3 * e.a, r * std::sqrt(0.3 * e.a * 0.2 * e.c), 0.2 * e.c};
  const Sym2 target = plus({}, plus(e, g, n), double(s - 1) / n);
  double tp, tq, tr, zp, zq, zr;
  factor(target, tp, tq, tr);
  factor(a0, zp, zq, zr);
  const double m11 = tp / zp, m21 = tq / zp - tr * zq / (zp * zr), m22 = tr / zr;
  for (int i = 0; i < s; ++i) {
    const double s1 = m11 * a1[static_cast<std::size_t>(i)], s2 = m21 * a1[static_cast<std::size_t>(i)] + m22 * a2[static_cast<std::size_t>(i)];
    for (int j = 0; j < n; ++j) {
      d.y1.push_back(unit * std::round(1e6 * (30.0 + 3.0 * (s1 + e1[static_cast<std::size_t>(i * n + j)]))) / 1e6);
      d.y2.push_back(unit * std::round(1e6 * (20.0 + 3.0 * (s2 + e2[static_cast<std::size_t>(i * n + j)]))) / 1e6);
    }
  }
  const double nn = s * n;
  double t1 = 0.0, t2 = 0.0;
  for (std::size_t k = 0; k < d.y1.size(); ++k) t1 += d.y1[k] / nn, t2 += d.y2[k] / nn;
  for (int i = 0; i < s; ++i) {
    double m1 = 0.0, m2 = 0.0;
    for (int j = 0; j < n; ++j) m1 += d.y1[static_cast<std::size_t>(i * n + j)] / n, m2 += d.y2[static_cast<std::size_t>(i * n + j)] / n;
    d.b = plus(d.b, {(m1 - t1) * (m1 - t1), (m1 - t1) * (m2 - t2), (m2 - t2) * (m2 - t2)}, n);
    for (int j = 0; j < n; ++j) {
      const double x1 = d.y1[static_cast<std::size_t>(i * n + j)] - m1, x2 = d.y2[static_cast<std::size_t>(i * n + j)] - m2;
      d.w = plus(d.w, {x1 * x1, x1 * x2, x2 * x2}, 1.0);
    }
  }
  return d;
}

double sire_logl(const Sires& d, const Sym2& e, const Sym2& g) {
  const Sym2 l = plus(e, g, d.n);
  if (!(det(l) > 0.0) || !(det(e) > 0.0)) return -1e300;
  return -0.5 * ((d.s - 1) * std::log(det(l)) + d.s * (d.n - 1) * std::log(det(e)) + 2.0 * std::log(double(d.s * d.n)) +
                 trace_inverse(l, d.b) + trace_inverse(e, d.w));
}

// A default run of the 300 sires with 40 records each at a genetic
// correlation of 0.997: status 0 within the criterion of the closed form's
// maximum, in units 1e-2 and 1e2, from three starts.
TEST(BoundaryStatus, SireModelAtACorrelationNearOne) {
  struct Start {
    double share, correlation;
  };
#ifdef TARSIL_CHECKED
  // The checked build, ten times slower: one start in each unit.
  const std::vector<std::pair<double, Start>> runs = {{1e-2, {0.1, 0.5}}, {1e2, {0.5, 0.99}}};
#else
  std::vector<std::pair<double, Start>> runs;
  for (const double unit : {1e-2, 1e2})
    for (const Start start : {Start{0.1, 0.5}, Start{0.01, 0.0}, Start{0.5, 0.99}}) runs.push_back({unit, start});
#endif
  for (const auto& [unit, start] : runs) {
    SCOPED_TRACE(::testing::Message() << "unit " << unit << " start " << start.share << " " << start.correlation);
    const Sires d = sire_records(300, 40, 0.997, unit);
    const Sym2 e = plus({}, d.w, 1.0 / (d.s * (d.n - 1)));
    const Sym2 top = plus(plus({}, d.b, 1.0 / ((d.s - 1) * d.n)), e, -1.0 / d.n);
    ASSERT_GT(det(top), 0.0) << "the closed form is no maximum inside";
    const double maximum = sire_logl(d, e, top);
    TempDir dir;
    std::ostringstream dat;
    dat.precision(17);
    for (std::size_t k = 0; k < d.y1.size(); ++k) dat << k + 1 << " " << k / static_cast<std::size_t>(d.n) + 1 << " " << d.y1[k] << " " << d.y2[k] << "\n";
    dir.write("d.dat", dat.str());
    std::ostringstream par;
    par.precision(17);
    par << "DATA d.dat\nid\nsire " << d.s << "\ny1\ny2\nEND\nANALYSIS MUV 2\nMODEL EQ\nSUBJ id\nMU\nRAN sire IDE\n"
        << "TRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR residual 2\n"
        << e.a << " " << e.b << "\n" << e.c << "\nVAR sire 2\n" << start.share * e.a << " "
        << start.share * start.correlation * std::sqrt(e.a * e.c) << "\n" << start.share * e.c << "\n";
    dir.write("m.par", par.str());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    const auto lines = numbers_by_line(dir.read("BestPoint"));
    std::vector<double> c;
    for (std::size_t k = 1; k < lines.size(); ++k) c.insert(c.end(), lines[k].begin(), lines[k].end());
    ASSERT_EQ(c.size(), 6u) << dir.read("BestPoint");
    const double at = sire_logl(d, {c[0], c[1], c[2]}, {c[3], c[4], c[5]});
    EXPECT_LE(at, maximum + 1e-6);
    EXPECT_GE(at, maximum - kCriterion) << "below the closed form's maximum by " << maximum - at << "; at " << c[0] << " " << c[1] << " " << c[2] << " / " << c[3] << " " << c[4] << " " << c[5] << "; the maximum at " << e.a << " " << e.b << " " << e.c << " / " << top.a << " " << top.b << " " << top.c;
  }
}

// ---------------------------------------------------------------------------
// Generated cases whose maximum lies on the boundary, each with its run
// options and their criterion on the change in log L.

struct Row {
  const char* what;
  std::function<GeneratedCase()> make;
  int rank;                                // of the genetic matrix at the dense maximum (0: its order)
  std::vector<std::string> options;
  double criterion;
  std::vector<std::vector<double>> units;  // factors of the traits' records (empty: as drawn)
  friend std::ostream& operator<<(std::ostream& o, const Row& r) { return o << r.what; }
};

GeneratedCase drawn_with(const std::vector<Feature>& features, unsigned seed, const std::vector<std::vector<double>>& loadings) {
  GeneratedCase g = generate(features, seed, 1.0);
  g.truth[matrix_index(g.description, "animal")] = of_loadings(loadings);
  redraw(g, seed, 1.0);
  return g;
}

const std::vector<Row>& table() {
  static const std::vector<Row> all = {
      {"six environments unstructured, maximum at rank 3", [] { return six_environments(2, 0); }, 3,
       {"--aireml200,1e-9"}, 1e-6, {{}, {1e2, 1e2, 1e2, 1e2, 1e2, 1e2}}},
      {"two-trait random regression at rank 2",
       [] { return drawn_with({Feature::mrr_one_line}, 4, {{0.9, 0.3, 0.6, 0.2}, {0.0, 0.5, 0.1, -0.4}}); }, 2,
       {"--aireml60,1e-9"}, 1e-6, {{}, {1e-2, 1e2}}},
      {"explicit groups at a genetic correlation of 1, traits 1e4 apart",
       [] { return drawn_with({Feature::two_traits, Feature::groups_explicit}, 3, {{0.9, 0.7}}); }, 1,
       {"--aireml60,1e-9"}, 1e-6, {{1.0, 1e4}, {1e-2, 1e2}}},
      {"explicit groups at a genetic correlation of 0.45, traits 1e4 apart",
       [] { return drawn_with({Feature::two_traits, Feature::groups_explicit}, 3, {{0.9, 0.3}, {0.0, 0.6}}); }, 2,
       {"--aireml60,1e-9"}, 1e-6, {{1.0, 1e4}, {1e-2, 1e2}}},
  };
  return all;
}

std::vector<Row> rows(const std::vector<std::string>& names) {
  std::vector<Row> out;
  for (const std::string& n : names)
    for (const Row& r : table())
      if (n == r.what) out.push_back(r);
  EXPECT_EQ(out.size(), names.size());
  return out;
}

// A maximiser's run options, how far below the maximum it may end (its
// criterion on the change in log L) and the row's unit it runs in (-1:
// each of them).
struct Road {
  std::vector<std::string> options;
  double criterion;
  int unit = -1;
};

// Status 0 within the criterion of the dense maximum, in the row's units,
// on each road.
void ends_at_the_maximum(const Row& row, const std::vector<Road>& roads) {
  OneThread one;
  const GeneratedCase g = row.make();
  const std::size_t a = matrix_index(g.description, "animal");
  std::vector<int> ranks(g.description.matrices.size(), 0);
  ranks[a - g.description.residual.size()] = row.rank;
  const RankedMaximum top = maximum_at_ranks(g.description, g.truth, ranks, 60);
  ASSERT_LT(top.slope, 0.0) << "log L rises into the semi-definite matrices from the dense point";
  ASSERT_EQ(rank_of(top.point[a]), row.rank);
  for (const Road& road : roads)
    for (std::size_t u = 0; u < row.units.size(); ++u) {
      if (road.unit >= 0 && static_cast<std::size_t>(road.unit) != u) continue;
      const std::vector<double>& factor = row.units[u];
      SCOPED_TRACE((factor.empty() ? std::string("records as drawn") : "records times " + std::to_string(factor.back())) +
                   (road.options.empty() ? std::string(", the default road") : ", " + road.options.front()));
      const Description d = in_units(g.description, factor);
      const double maximum = top.logl + logl_shift(g.description, factor);
      TempDir dir;
      const RunResult r = run_case(d, dir, road.options);
      EXPECT_EQ(r.status, 0) << tail(r.out);
      const Stored p = stored_point(d, dir.path());
      ASSERT_TRUE(p.ok) << dir.read("BestPoint");
      EXPECT_LE(p.logl, maximum + 1e-6) << "above the dense maximum by " << p.logl - maximum;
      EXPECT_GE(p.logl, maximum - road.criterion) << "below the dense maximum by " << maximum - p.logl;
    }
}

class EndsAtTheMaximum : public ::testing::TestWithParam<Row> {};

TEST_P(EndsAtTheMaximum, WithStatusZero) { ends_at_the_maximum(GetParam(), {{GetParam().options, GetParam().criterion}}); }

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return name_of(info.param.what); }

// Explicit groups at a correlation of 1 with traits 1e4 apart at a
// criterion of 1e-9: the active-set steps take the slopes of the matrix
// with its row at zero from log L; by central differences alone they were
// some 1e-4 off (the criterion on the gradient), and the run ended with
// "line search failed", status 4, at the maximum in one unit. Six
// environments unstructured at a criterion of 1e-9: once the genetic
// matrix has a row at zero the run goes on in the factor form, and ends
// with status 0 at the dense maximum (on the equations of the inverses it
// ended with status 4).
INSTANTIATE_TEST_SUITE_P(Rows, EndsAtTheMaximum,
                         ::testing::ValuesIn(rows({"six environments unstructured, maximum at rank 3",
                                                   "two-trait random regression at rank 2",
                                                   "explicit groups at a genetic correlation of 1, traits 1e4 apart"})),
                         row_name);

// Explicit genetic groups (a group variance of 1e6 held) beside traits 1e4
// apart, at a genetic correlation of 1: every maximiser ends with status 0
// within its criterion of the dense maximum (EM and PX-EM on their
// criterion 1e-4, Powell and the simplex on the built-in 5e-4; on
// AI-REML at 1e-9 it is a row of the table above), in both units (Powell's
// search in one, the simplex in the other); inside, at a correlation of
// 0.45, AI-REML at 1e-9 does.
TEST(EndsAtTheMaximumOnEveryRoad, ExplicitGroups) {
  const std::vector<Road> roads = {{{"--emalg5000,1e-4"}, 1e-4}, {{"--pxem5000,1e-4"}, 1e-4},
                                   {{"--powell"}, kCriterion, 0}, {{"--simplex"}, kCriterion, 1}};
#ifdef TARSIL_CHECKED
  // The checked build (ten times slower): EM and Powell's search on the
  // boundary.
  ends_at_the_maximum(rows({"explicit groups at a genetic correlation of 1, traits 1e4 apart"})[0], {roads[0], roads[2]});
#else
  {
    SCOPED_TRACE("on the boundary");
    ends_at_the_maximum(rows({"explicit groups at a genetic correlation of 1, traits 1e4 apart"})[0], roads);
  }
  SCOPED_TRACE("inside");
  ends_at_the_maximum(rows({"explicit groups at a genetic correlation of 0.45, traits 1e4 apart"})[0],
                      {{{"--aireml60,1e-9"}, 1e-6}});
#endif
}

// ---------------------------------------------------------------------------
// Balanced one-way data (20 sires, 10 records each, the mean fixed) whose
// REML sire variance is a chosen share t of the within-sire variance; log L
// in closed form:
//   -1/2 [(s - 1) ln l + s (n - 1) ln e + ln(s n) + SSB / l + SSW / e],
// l = e + n v.

constexpr int kSires = 20, kPerSire = 10;

// The largest rise of log L along the sire variance from v = 0 with the
// residual held at ve: a search of the closed form over v.
double rise_from_zero(const OneWay& d, double ve) {
  double lo = 0.0, hi = ve;
  while (logl_at(d, ve, 2.0 * hi) > logl_at(d, ve, hi)) hi *= 2.0;
  hi *= 2.0;
  for (int k = 0; k < 200; ++k) {
    const double m1 = lo + (hi - lo) / 3.0, m2 = hi - (hi - lo) / 3.0;
    if (logl_at(d, ve, m1) < logl_at(d, ve, m2))
      lo = m1;
    else
      hi = m2;
  }
  return logl_at(d, ve, 0.5 * (lo + hi)) - logl_at(d, ve, 0.0);
}

// The iterates of Iterates that state their log L ("log L = x"), the count
// of variances or rows at zero and the rise they promise ("promise y").
struct StatedIterate {
  double logl = 0.0, promise = -1.0;
  int at_zero = -1;
};
std::vector<StatedIterate> stated_iterates(const std::string& iterates) {
  static const std::regex logl(R"(log L = (-?[0-9.]+))"), zero(R"((\d+)\s+(variances?|rows?)\s+at\s+zero)"),
      promise(R"(promise ([0-9.eE+-]+))");
  std::vector<StatedIterate> out;
  std::istringstream in(iterates);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, logl)) continue;
    StatedIterate it;
    it.logl = std::stod(m[1].str());
    if (std::regex_search(line, m, zero)) it.at_zero = std::stoi(m[1].str());
    if (std::regex_search(line, m, promise)) it.promise = std::stod(m[1].str());
    out.push_back(it);
  }
  return out;
}

// The sire's covariance option of the balanced one-way cases below: IDE,
// and PEQ, which carries the sire (each sire's records the repeated
// records of one individual: the same model and log L) with the residual,
// a layout whose rows at zero the rounds of the boundary settle.
const char* const kSireOptions[] = {"IDE", "PEQ"};

void write_one_way_as(const TempDir& dir, const OneWay& d, const OneWayPoint& start, const std::string& option) {
  write_one_way(dir, d, start);
  std::string par = dir.read("m.par");
  const std::string ide = "RAN sire IDE";
  par.replace(par.find(ide), ide.size(), "RAN sire " + option);
  dir.write("m.par", par);
}

// A continuation from a BestPoint with the sire variance at zero (the
// residual at the closed form's) where the maximum lies inside: the rise
// stated for the iterate that frees the variance (its promise, or a
// screen's "log L rises by about x") is the rise of log L it makes (to the
// next iterate) and the rise along the variance in the closed form, within
// a third, and the run ends with status 0 at the maximum.
TEST(BoundaryStatus, StatedRiseOfAFreedDirectionIsTheRiseItMakes) {
  for (const char* option : kSireOptions)
  for (const double unit : {1e-4, 1e4}) {
    for (const double share : {1e-2, 5e-2}) {
      SCOPED_TRACE(::testing::Message() << option << " unit " << unit << " share " << share);
      const OneWay d = one_way(share, unit, {}, 20270106);
      const OneWayPoint top = reml_point(d);
      ASSERT_GT(top.vs, 0.0);
      TempDir dir;
      write_one_way_as(dir, d, top, option);
      std::ostringstream best;
      best.precision(17);
      best << "   -300.0   2\n " << top.ve << "\n 0.0\n";
      dir.write("BestPoint", best.str());
      const RunResult r = run_tarsil(dir.path(), {"--batch", "-c", "m.par"});
      EXPECT_EQ(r.status, 0) << tail(r.out);
      const OneWayPoint p = one_way_best_point(dir);
      EXPECT_NEAR(logl_at(d, p.ve, p.vs), logl_at(d, top.ve, top.vs), 1e-6);
      const double rise = rise_from_zero(d, top.ve);
      const std::vector<StatedIterate> its = stated_iterates(dir.read("Iterates"));
      for (std::size_t k = 0; k + 1 < its.size(); ++k)
        if (its[k].at_zero > 0 && its[k + 1].at_zero >= 0 && its[k + 1].at_zero < its[k].at_zero && its[k].promise >= 0.0) {
          const double made = its[k + 1].logl - its[k].logl;
          EXPECT_NEAR(its[k].promise / made, 1.0, 1.0 / 3.0) << "promised " << its[k].promise << ", made " << made;
          EXPECT_NEAR(its[k].promise / rise, 1.0, 1.0 / 3.0) << "promised " << its[k].promise << ", along the variance " << rise;
        }
      static const std::regex stated(R"(log L rises by about ([0-9.eE+-]+))");
      const std::string screen = as_one_line(r.out);
      for (auto it = std::sregex_iterator(screen.begin(), screen.end(), stated); it != std::sregex_iterator(); ++it) {
        const double said = std::stod((*it)[1].str());
        EXPECT_NEAR(said / rise, 1.0, 1.0 / 3.0) << "said " << said << ", the rise along the direction " << rise;
      }
    }
  }
}

// A continuation from a BestPoint with the sire variance at zero (the
// residual at the maximum at zero) where the maximum is at zero, or inside
// at 1e-9 of the residual variance, whose rise from zero lies far below any
// criterion though the slope out of zero is positive there: the variance
// stays at zero (BestPoint holds it at most at 1e-8 of the residual
// variance; where the maximum is at zero the summary says the matrix is
// estimated at rank 0), status 0 within 1e-6 of the maximum, at the
// built-in criterion and at 1e-9, in two units.
TEST(BoundaryStatus, VarianceWhoseRiseIsBelowTheCriterionStaysAtZero) {
  for (const char* option : kSireOptions)
  for (const double unit : {1e-4, 1e4})
    for (const double share : {-5e-3, 1e-9})
      for (const char* road : {"--aireml", "--aireml60,1e-9"}) {
      SCOPED_TRACE(::testing::Message() << option << " unit " << unit << " share " << share << " " << road);
      const OneWay d = one_way(share, unit, {}, 20270106);
      const OneWayPoint top = reml_point(d);
      const double maximum = logl_at(d, top.ve, top.vs);
      const double ve = (d.ssb + d.ssw) / (kSires * kPerSire - 1);  // the residual of the maximum at zero
      ASSERT_LT(maximum - logl_at(d, ve, 0.0), 0.1 * kCriterion);
      TempDir dir;
      write_one_way_as(dir, d, {ve, 0.2 * ve}, option);
      std::ostringstream best;
      best.precision(17);
      best << "   -300.0   2\n " << ve << "\n 0.0\n";
      dir.write("BestPoint", best.str());
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "-c", "m.par"});
      EXPECT_EQ(r.status, 0) << tail(r.out);
      const OneWayPoint p = one_way_best_point(dir);
      EXPECT_NEAR(logl_at(d, p.ve, p.vs), maximum, 1e-6);
      EXPECT_LE(p.vs, 1.01e-8 * p.ve) << dir.read("BestPoint");
      if (share < 0.0) {
        EXPECT_NE(dir.read("SumEstimates.out").find("estimated at rank 0 of its order 1"), std::string::npos)
            << dir.read("SumEstimates.out");
      }
    }
}

// A continuation from a BestPoint with the sire variance at zero where the
// maximum lies inside, so near zero that the rise of log L along the
// variance (some 1.2e-4 in the closed form) lies below the built-in
// criterion while the slope out of zero is clearly positive: a default
// run keeps the variance at zero (its rise, not its slope, frees it) and
// ends with status 0 within the criterion of the maximum, in two units.
// PEQ, whose rows at zero the rounds of the boundary settle (the steps of
// the active set under IDE go on to the maximum inside, which is as good).
TEST(BoundaryStatus, PositiveSlopeWhoseRiseIsBelowTheCriterionStaysAtZero) {
  for (const double unit : {1e-4, 1e4}) {
    SCOPED_TRACE(::testing::Message() << "PEQ unit " << unit);
    const OneWay d = one_way(5e-4, unit, {}, 20270106);
    const OneWayPoint top = reml_point(d);
    ASSERT_GT(top.vs, 0.0);
    const double maximum = logl_at(d, top.ve, top.vs);
    const double ve = (d.ssb + d.ssw) / (kSires * kPerSire - 1);  // the residual of the best point at zero
    const double rise = maximum - logl_at(d, ve, 0.0);
    ASSERT_GT(rise, 0.1 * kCriterion);
    ASSERT_LT(rise, 0.5 * kCriterion);
    TempDir dir;
    write_one_way_as(dir, d, {ve, 0.2 * ve}, "PEQ");
    std::ostringstream best;
    best.precision(17);
    best << "   -300.0   2\n " << ve << "\n 0.0\n";
    dir.write("BestPoint", best.str());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "-c", "m.par"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    const OneWayPoint p = one_way_best_point(dir);
    EXPECT_GE(logl_at(d, p.ve, p.vs), maximum - kCriterion);
    EXPECT_LE(p.vs, 1.01e-8 * p.ve) << dir.read("BestPoint") << dir.read("Iterates");
  }
}

// The end of EM and of the simplex on a criterion far looser than
// AI-REML's (0.1 in log L; the simplex's own criteria 0.1 and 10): the
// AI-REML check of their point ends at the maximum as AI-REML itself does,
// within a tenth of its criterion on the change in log L, in log L and in
// the variances (half the squared distance to the maximum in the metric of
// the information there, what log L loses), in two units.
TEST(BoundaryStatus, CheckAfterEmAndSimplexTakesTheCriterionOfAiReml) {
  for (const std::string& road : {std::string("--emalg5000,1e-1"), std::string("--simplex1000,1e-1"), std::string("--simplex1000,10")})
    for (const double unit : {1e-4, 1e4}) {
      SCOPED_TRACE(road + " unit " + std::to_string(unit));
      const OneWay d = one_way(0.3, unit, {}, 20270106);
      const OneWayPoint top = reml_point(d);
      TempDir dir;
      write_one_way(dir, d, {3.0 * top.ve, 0.01 * top.ve});
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      EXPECT_EQ(r.status, 0) << tail(r.out);
      const OneWayPoint p = one_way_best_point(dir);
      const double maximum = logl_at(d, top.ve, top.vs);
      EXPECT_GE(logl_at(d, p.ve, p.vs), maximum - 0.1 * kCriterion) << "below the maximum by " << maximum - logl_at(d, p.ve, p.vs);
      // The information at the maximum by central differences of the
      // closed form, in (ve, vs).
      const double he = 1e-4 * top.ve, hs = 1e-4 * top.ve;
      auto f = [&](double x, double y) { return logl_at(d, top.ve + x, top.vs + y); };
      const double iee = -(f(he, 0) - 2 * f(0, 0) + f(-he, 0)) / (he * he);
      const double iss = -(f(0, hs) - 2 * f(0, 0) + f(0, -hs)) / (hs * hs);
      const double ies = -(f(he, hs) - f(he, -hs) - f(-he, hs) + f(-he, -hs)) / (4 * he * hs);
      const double de = p.ve - top.ve, ds = p.vs - top.vs;
      EXPECT_LE(0.5 * (iee * de * de + 2 * ies * de * ds + iss * ds * ds), 0.1 * kCriterion)
          << "at " << p.ve << " " << p.vs << "; the maximum at " << top.ve << " " << top.vs;
    }
}

}  // namespace
}  // namespace tarsil::testing
