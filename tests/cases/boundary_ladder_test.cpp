// Maxima near and on the boundary of the semi-definite matrices whose REML
// point has a closed form: balanced one-way data (one_way.h), built so that
// the sire variance at the maximum is a chosen share t of the within-sire
// variance. The ladder of shares lies on both sides of
// the limit for small pivots (a thousandth of a trait's variance) and of
// every level below it, down to the boundary itself; each maximiser, in
// two units of the records and from two starts, is to end with status 0
// within 1e-6 of the maximum in log L. Penalised REML on the canonical
// eigenvalues of two traits whose REML maximum is singular ends at the
// penalised maximum of the closed form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/records.h"
#include "lcg.h"
#include "reference/reference_lapack.h"
#include "one_way.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

constexpr int kSires = 20, kPerSire = 10;
using Point = OneWayPoint;

RunResult run(const TempDir& dir, const OneWay& d, const Point& start, const std::vector<std::string>& options) {
  write_one_way(dir, d, start);
  std::vector<std::string> args = options;
  args.push_back("--batch");
  args.push_back("m.par");
  return run_tarsil(dir.path(), args);
}

const double kShares[] = {0.0, 1e-8, 1e-6, 1e-4, 5e-4, 7.5e-4, 9.9e-4, 1e-3, 2e-3, 1e-2};

// The rungs a run takes: every share in both units from both starts; the
// checked build (ten times slower) the shares on both sides of the limit
// for small pivots and the boundary itself, one start in each unit.
struct Rung {
  double unit, share;
  int start;
};
std::vector<Rung> rungs() {
  std::vector<Rung> all;
  for (const double unit : {1e-4, 1e4})
    for (const double t : kShares)
      for (int start = 0; start < 2; ++start) {
#ifdef TARSIL_CHECKED
        if ((t != 0.0 && t != 7.5e-4 && t != 2e-3) || start != (unit < 1.0 ? 0 : 1)) continue;
#endif
        all.push_back({unit, t, start});
      }
  return all;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

void ladder(const std::vector<std::string>& options) {
  for (const Rung& g : rungs()) {
    const OneWay d = one_way(g.share, g.unit);
    const Point top = reml_point(d);
    const double max_logl = logl_at(d, top.ve, top.vs);
    const double v = top.ve;
    const Point start = g.start == 0 ? Point{v, 0.5 * v} : Point{2.0 * v, 0.01 * v};
    SCOPED_TRACE(::testing::Message() << "unit " << g.unit << " share " << g.share << " start " << g.start);
    TempDir dir;
    const RunResult r = run(dir, d, start, options);
    EXPECT_TRUE(ended_normally(r)) << tail(r.out);
    if (!dir.exists("BestPoint")) continue;
    const Point p = one_way_best_point(dir);
    EXPECT_NEAR(logl_at(d, p.ve, p.vs), max_logl, 1e-6)
        << "at sire " << p.vs << " residual " << p.ve << "; the maximum at " << top.vs << " " << top.ve;
  }
}

// EM and PX-EM on their own criterion 1e-4 (at their default, 1e-6, EM
// takes some 1,600 rounds towards a variance of zero): the AI-REML check
// of their point takes it to the maximum.
TEST(BoundaryLadder, OneWayAiReml) { ladder({}); }
TEST(BoundaryLadder, OneWayEm) { ladder({"--emalg5000,1e-4"}); }
TEST(BoundaryLadder, OneWayPxEm) { ladder({"--pxem5000,1e-4"}); }
TEST(BoundaryLadder, OneWayPowell) { ladder({"--powell"}); }
TEST(BoundaryLadder, OneWaySimplex) { ladder({"--simplex"}); }

// Two traits recorded on every record, each with its mean: the REML point
// is E = W / (s (n - 1)), G = (B / (s - 1) - E) / n (W, B the matrices of
// sums of squares and products within and between sires) wherever that G
// is semi-definite, and
//   -2 log L = (s - 1) ln|L| + s (n - 1) ln|E| + 2 ln(s n) + tr(L^-1 B) + tr(E^-1 W),
// L = E + n G. The sire deviations are drawn and then mapped so that G is
// a chosen matrix whose conditional variance of trait 2 given trait 1 is a
// share t of the residual variance of trait 2, at a correlation near 1.
// The residual of trait 2 is 0.4 of trait 1's and a weight own of its own.
struct Sym2 {
  double a = 0.0, b = 0.0, c = 0.0;  // (1,1), (1,2), (2,2)
};
double det(const Sym2& m) { return m.a * m.c - m.b * m.b; }
Sym2 plus(const Sym2& x, const Sym2& y, double f) { return {x.a + f * y.a, x.b + f * y.b, x.c + f * y.c}; }
// tr(x^-1 y)
double trace_inverse(const Sym2& x, const Sym2& y) { return (x.c * y.a - 2.0 * x.b * y.b + x.a * y.c) / det(x); }

struct TwoWay {
  int sires = kSires, per_sire = kPerSire;
  std::vector<double> y1, y2;
  Sym2 w, b;
};

// The lower factor [[p, 0], [q, r]] of a positive definite m.
void factor(const Sym2& m, double& p, double& q, double& r) {
  p = std::sqrt(m.a);
  q = m.b / p;
  r = std::sqrt(m.c - q * q);
}

TwoWay two_way(double t, double unit, int kSires = tarsil::testing::kSires, int kPerSire = tarsil::testing::kPerSire,
               double own = 0.9) {
  Lcg r{20270104};
  std::vector<double> e1(kSires * kPerSire), e2(kSires * kPerSire), a1(kSires), a2(kSires);
  for (int i = 0; i < kSires; ++i) {
    double m1 = 0.0, m2 = 0.0;
    for (int j = 0; j < kPerSire; ++j) {
      const double u = r.normal(), v = r.normal();
      m1 += (e1[i * kPerSire + j] = u) / kPerSire;
      m2 += (e2[i * kPerSire + j] = 0.4 * u + own * v) / kPerSire;
    }
    for (int j = 0; j < kPerSire; ++j) e1[i * kPerSire + j] -= m1, e2[i * kPerSire + j] -= m2;
  }
  double c1 = 0.0, c2 = 0.0;
  for (int i = 0; i < kSires; ++i) c1 += (a1[i] = r.normal()) / kSires, c2 += (a2[i] = r.normal()) / kSires;
  Sym2 w, a0;
  for (int k = 0; k < kSires * kPerSire; ++k) w = plus(w, {e1[k] * e1[k], e1[k] * e2[k], e2[k] * e2[k]}, 1.0);
  for (int i = 0; i < kSires; ++i) {
    a1[i] -= c1, a2[i] -= c2;
    a0 = plus(a0, {a1[i] * a1[i], a1[i] * a2[i], a2[i] * a2[i]}, 1.0);
  }
  const Sym2 e = plus({}, w, 1.0 / (kSires * (kPerSire - 1)));
  // G: a variance of 0.3 e11 for trait 1, trait 2 on it with slope 0.8
  // and the chosen variance left.
  const double g11 = 0.3 * e.a, g12 = 0.8 * g11;
  const Sym2 g{g11, g12, g12 * g12 / g11 + t * e.c};
  // n sum a a' = (s - 1)(E + n G): a <- M a, M = F_target F0^-1.
  const Sym2 target = plus({}, plus(e, g, kPerSire), double(kSires - 1) / kPerSire);
  double tp, tq, tr, zp, zq, zr;
  factor(target, tp, tq, tr);
  factor(a0, zp, zq, zr);
  // F0^-1 = [[1/zp, 0], [-zq/(zp zr), 1/zr]]
  const double m11 = tp / zp, m21 = tq / zp - tr * zq / (zp * zr), m22 = tr / zr;
  TwoWay d;
  d.sires = kSires;
  d.per_sire = kPerSire;
  for (int i = 0; i < kSires; ++i) {
    const double s1 = m11 * a1[i], s2 = m21 * a1[i] + m22 * a2[i];
    for (int j = 0; j < kPerSire; ++j) {
      d.y1.push_back(unit * (30.0 + 3.0 * (s1 + e1[i * kPerSire + j])));
      d.y2.push_back(unit * (20.0 + 3.0 * (s2 + e2[i * kPerSire + j])));
    }
  }
  // The sums of the records as written.
  double t1 = 0.0, t2 = 0.0;
  const double nn = kSires * kPerSire;
  for (int k = 0; k < kSires * kPerSire; ++k) t1 += d.y1[k] / nn, t2 += d.y2[k] / nn;
  for (int i = 0; i < kSires; ++i) {
    double m1 = 0.0, m2 = 0.0;
    for (int j = 0; j < kPerSire; ++j) m1 += d.y1[i * kPerSire + j] / kPerSire, m2 += d.y2[i * kPerSire + j] / kPerSire;
    d.b = plus(d.b, {(m1 - t1) * (m1 - t1), (m1 - t1) * (m2 - t2), (m2 - t2) * (m2 - t2)}, kPerSire);
    for (int j = 0; j < kPerSire; ++j) {
      const double x1 = d.y1[i * kPerSire + j] - m1, x2 = d.y2[i * kPerSire + j] - m2;
      d.w = plus(d.w, {x1 * x1, x1 * x2, x2 * x2}, 1.0);
    }
  }
  return d;
}

double logl_at(const TwoWay& d, const Sym2& e, const Sym2& g) {
  const int kSires = d.sires, kPerSire = d.per_sire;
  const Sym2 l = plus(e, g, kPerSire);
  if (!(det(l) > 0.0) || !(det(e) > 0.0)) return -1e300;
  return -0.5 * ((kSires - 1) * std::log(det(l)) + kSires * (kPerSire - 1) * std::log(det(e)) +
                 2.0 * std::log(double(kSires * kPerSire)) + trace_inverse(l, d.b) + trace_inverse(e, d.w));
}

// The records of d (sires x per_sire, a record of both traits each) in
// d.dat, and the head of the parameter file that reads them, up to the
// "VAR residual 2" line.
std::string write_two_way_records(const TempDir& dir, const TwoWay& d, int sires, int per_sire) {
  std::ostringstream dat;
  dat.precision(17);
  for (int k = 0; k < sires * per_sire; ++k) dat << k + 1 << " " << k / per_sire + 1 << " " << d.y1[k] << " " << d.y2[k] << "\n";
  dir.write("d.dat", dat.str());
  return "DATA d.dat\nid\nsire " + std::to_string(sires) + "\ny1\ny2\nEND\nANALYSIS MUV 2\nMODEL EQ\nSUBJ id\nMU\nRAN sire IDE\n"
         "TRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR residual 2\n";
}

// m.par for the records written with head: the start at the residual e
// and a sire matrix of a tenth of its variances, uncorrelated.
void write_start_at_a_tenth(const TempDir& dir, const std::string& head, const Sym2& e) {
  std::ostringstream par;
  par.precision(17);
  par << head << e.a << " " << e.b << "\n" << e.c << "\nVAR sire 2\n" << 0.1 * e.a << " " << 0.0 << "\n" << 0.1 * e.c << "\n";
  dir.write("m.par", par.str());
}

// The residual and sire matrices of BestPoint (upper triangles by rows),
// and a check that their log L is within 1e-6 of the closed form's
// maximum at top; false where the file does not hold the two.
bool best_point_at(const TempDir& dir, const TwoWay& d, const Sym2& top, double max_logl, Sym2& pe, Sym2& pg) {
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  std::vector<double> c;
  for (std::size_t k = 1; k < lines.size(); ++k) c.insert(c.end(), lines[k].begin(), lines[k].end());
  EXPECT_EQ(c.size(), 6u) << dir.read("BestPoint");
  if (c.size() != 6u) return false;
  pe = {c[0], c[1], c[2]};
  pg = {c[3], c[4], c[5]};
  EXPECT_NEAR(logl_at(d, pe, pg), max_logl, 1e-6) << "sire " << pg.a << " " << pg.b << " " << pg.c
                                                   << "; the maximum at " << top.a << " " << top.b << " " << top.c;
  return true;
}

// Every rung given, run with the run options given: status 0, and log L of
// BestPoint's matrices within 1e-6 of the closed form.
void two_trait_ladder(const std::vector<Rung>& given, const std::vector<std::string>& options) {
  for (const Rung& g : given) {
    const TwoWay d = two_way(g.share, g.unit);
    const Sym2 e = plus({}, d.w, 1.0 / (kSires * (kPerSire - 1)));
    const Sym2 top = plus(plus({}, d.b, 1.0 / ((kSires - 1) * kPerSire)), e, -1.0 / kPerSire);
    ASSERT_GE(det(top), -1e-12 * top.a * top.c) << "the closed form is no maximum: G is not semi-definite";
    const double max_logl = logl_at(d, e, top);
    SCOPED_TRACE(::testing::Message() << "unit " << g.unit << " share " << g.share << " start " << g.start);
    TempDir dir;
    const std::string head = write_two_way_records(dir, d, kSires, kPerSire);
    // Starts: the residual and a sire matrix of a tenth of it, or twice
    // the residual with a sire matrix of a hundredth.
    const double f = g.start == 0 ? 1.0 : 2.0, h = g.start == 0 ? 0.1 : 0.01;
    std::ostringstream par;
    par.precision(17);
    par << head << f * e.a << " " << f * e.b << "\n" << f * e.c << "\nVAR sire 2\n"
        << h * e.a << " " << 0.0 << "\n" << h * e.c << "\n";
    dir.write("m.par", par.str());
    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("m.par");
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_TRUE(ended_normally(r)) << tail(r.out);
    if (!dir.exists("BestPoint")) continue;
    Sym2 pe, pg;
    ASSERT_TRUE(best_point_at(dir, d, top, max_logl, pe, pg));
  }
}

TEST(BoundaryLadder, TwoTraitsAiReml) { two_trait_ladder(rungs(), {}); }

// The other maximisers on the two traits at the boundary (share 0) and
// just inside it (1e-4, where the maximum lies 3.4e-6 of log L above the
// face), in both units from the first start (the checked build: one unit
// each): each ends through the AI-REML check, which once a row is at zero
// goes on with the equations set up again in the factor form.
TEST(BoundaryLadder, TwoTraitsEveryOtherMaximiser) {
  std::vector<Rung> few;
  for (const double unit : {1e-4, 1e4})
    for (const double t : {0.0, 1e-4}) {
#ifdef TARSIL_CHECKED
      if ((t == 0.0) != (unit < 1.0)) continue;
#endif
      few.push_back({unit, t, 0});
    }
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{"--emalg5000,1e-4"}, {"--pxem5000,1e-4"}, {"--powell"}, {"--simplex"}}) {
    SCOPED_TRACE(options[0]);
    two_trait_ladder(few, options);
  }
}

// The two traits at share 0 (the maximum at rank 1) on more levels than
// the active-set steps take slopes of log L from differences for (20,102
// equations): once a row goes to zero the equations are set up again in
// the factor form and AI-REML goes on there, in the same run, to the
// maximum of the closed form, the row at zero exactly 0 in BestPoint.
TEST(BoundaryLadder, ManyLevelsGoOnInTheFactorFormOnceARowIsAtZero) {
  constexpr int sires = 10050, per_sire = 2;
  for (const double unit : {1e-4, 1e4}) {
    SCOPED_TRACE(::testing::Message() << "unit " << unit);
    const TwoWay d = two_way(0.0, unit, sires, per_sire);
    const Sym2 e = plus({}, d.w, 1.0 / (sires * (per_sire - 1)));
    const Sym2 top = plus(plus({}, d.b, 1.0 / ((sires - 1) * per_sire)), e, -1.0 / per_sire);
    const double max_logl = logl_at(d, e, top);
    TempDir dir;
    const std::string head = write_two_way_records(dir, d, sires, per_sire);
    write_start_at_a_tenth(dir, head, e);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    EXPECT_TRUE(ended_normally(r)) << tail(r.out);
    EXPECT_NE(r.out.find("the equations are set up again with the random effects through the factors"), std::string::npos)
        << tail(r.out);
    ASSERT_TRUE(dir.exists("BestPoint")) << tail(r.out);
    Sym2 pe, pg;
    ASSERT_TRUE(best_point_at(dir, d, top, max_logl, pe, pg));
    // The row at zero as an exact zero: the conditional variance of the
    // sire matrix within the rounding of its printed digits.
    EXPECT_LE(std::abs(det(pg)), 1e-12 * pg.a * pg.c) << "sire " << pg.a << " " << pg.b << " " << pg.c;
    // ListofCovs keeps the components with the run's starting values (to
    // their eight digits), not the point the equations were set up again at.
    const std::vector<std::vector<std::string>> list = words_by_line(dir.read("ListofCovs"));
    const double given[] = {e.a, e.b, e.c, 0.1 * e.a, 0.0, 0.1 * e.c};
    ASSERT_GE(list.size(), 6u) << dir.read("ListofCovs");
    for (std::size_t k = 0; k < 6; ++k) {
      ASSERT_EQ(list[k].size(), 6u) << dir.read("ListofCovs");
      EXPECT_NEAR(std::stod(list[k][5]), given[k], 1e-7 * std::abs(given[k])) << dir.read("ListofCovs");
    }
  }
}

// The two traits at share 0 (the maximum at rank 1) with residuals nearly
// collinear (trait 2's own part of its residual a small weight w beside
// 0.4 of trait 1's, so its residual variance given trait 1 stands about a
// thousandth of its variance, near the limit for small pivots), from the
// start at a tenth with the residual variance of trait 2 1 % high, within
// 60 iterates and by default (and through the AI-REML check of Powell's
// method and of the simplex, at the first weight): the residual held at the limit sends the
// limit down, and the sire matrix, whose pivot goes to zero, then reaches
// it by the steps that bound it at zero and ends in the factor form at
// the maximum of the closed form with status 0, rather than creeping on
// the log scale.
TEST(BoundaryLadder, NearlyCollinearResidualsLeaveTheSireRowToReachZero) {
  const std::vector<std::vector<std::string>> roads = {{"--aireml60"}, {}, {"--powell"}, {"--simplex"}};
  for (const std::vector<std::string>& options : roads)
    for (const double w : {0.017, 0.015, 0.012})
      for (const double unit : {1e-4, 1e4}) {
        if (options.size() == 1 && options[0] != "--aireml60" && w != 0.017) continue;
#ifdef TARSIL_CHECKED
        if (w != (unit < 1.0 ? 0.015 : 0.017)) continue;
#endif
        SCOPED_TRACE(::testing::Message() << (options.empty() ? "AI-REML" : options[0]) << " weight " << w << " unit " << unit);
        const TwoWay d = two_way(0.0, unit, kSires, kPerSire, w);
        const Sym2 e = plus({}, d.w, 1.0 / (kSires * (kPerSire - 1)));
        const Sym2 top = plus(plus({}, d.b, 1.0 / ((kSires - 1) * kPerSire)), e, -1.0 / kPerSire);
        ASSERT_GE(det(top), -1e-12 * top.a * top.c) << "the closed form is no maximum: G is not semi-definite";
        const double max_logl = logl_at(d, e, top);
        TempDir dir;
        const std::string head = write_two_way_records(dir, d, kSires, kPerSire);
        write_start_at_a_tenth(dir, head, {e.a, e.b, 1.01 * e.c});
        std::vector<std::string> args = {"--batch"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("m.par");
        const RunResult r = run_tarsil(dir.path(), args);
        EXPECT_TRUE(ended_normally(r)) << tail(r.out);
        EXPECT_TRUE(dir.exists("BestPoint")) << tail(r.out);
        Sym2 pe, pg;
        if (!dir.exists("BestPoint") || !best_point_at(dir, d, top, max_logl, pe, pg)) continue;
        EXPECT_LE(std::abs(det(pg)), 1e-12 * pg.a * pg.c) << "sire " << pg.a << " " << pg.b << " " << pg.c;
      }
}

// The permutation records of eqnsorder.bin (the order of the rows and its
// inverse; the counts before them).
std::vector<std::int32_t> stored_order(const TempDir& dir) {
  base::RecordReader in((dir.path() / "eqnsorder.bin").string());
  std::vector<std::int32_t> perm;
  for (int r = 0; r < 3; ++r) in.skip();
  for (int r = 0; r < 2; ++r) {
    const std::int64_t bytes = in.try_next_record_length();
    std::vector<std::int32_t> v(static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0) / 4));
    if (!in.try_read(v)) return {};
    perm.insert(perm.end(), v.begin(), v.end());
  }
  return perm;
}

// The sire solutions of RnSoln_sire.dat against the BLUP of balanced data
// at the matrices E and G: n G (E + n G)^-1 (mean of the sire - mean of all).
void expect_sire_blups(const TempDir& dir, const TwoWay& d, const Sym2& e, const Sym2& g) {
  const int n = d.per_sire;
  const Sym2 l = plus(e, g, n);
  const double dl = det(l);
  double t1 = 0.0, t2 = 0.0;
  for (std::size_t k = 0; k < d.y1.size(); ++k) t1 += d.y1[k], t2 += d.y2[k];
  t1 /= static_cast<double>(d.y1.size()), t2 /= static_cast<double>(d.y2.size());
  // The lines after the heading: running number, sire, trait, solution, ...
  std::map<std::pair<int, int>, double> lines;
  std::istringstream text(dir.read("RnSoln_sire.dat"));
  std::string line;
  std::getline(text, line);
  while (std::getline(text, line)) {
    std::istringstream l(line);
    int run = 0, id = 0, tr = 0;
    double sol = 0.0;
    if (l >> run >> id >> tr >> sol) lines[{id, tr}] = sol;
  }
  ASSERT_EQ(lines.size(), 2u * static_cast<std::size_t>(d.sires));
  for (int i = 0; i < d.sires; ++i) {
    double m1 = 0.0, m2 = 0.0;
    for (int j = 0; j < n; ++j) m1 += d.y1[i * n + j] / n, m2 += d.y2[i * n + j] / n;
    // L^-1 (m - t), then n G times it.
    const double z1 = (l.c * (m1 - t1) - l.b * (m2 - t2)) / dl, z2 = (l.a * (m2 - t2) - l.b * (m1 - t1)) / dl;
    const double u[2] = {n * (g.a * z1 + g.b * z2), n * (g.b * z1 + g.c * z2)};
    for (int tr = 1; tr <= 2; ++tr) {
      const auto it = lines.find({i + 1, tr});
      ASSERT_NE(it, lines.end()) << "sire " << i + 1 << " trait " << tr;
      const double sd = std::sqrt(tr == 1 ? g.a : g.c);
      EXPECT_NEAR(it->second, u[tr - 1], 5e-6 * std::abs(u[tr - 1]) + 1e-6 * sd) << "sire " << i + 1 << " trait " << tr;
    }
  }
}

// Two traits recorded on every record, whose maximum has a sire matrix of
// rank 1: once the row goes to zero the equations are set up again in the
// factor form, whose non-zeros stand where they stood, so the set-up again
// takes over the order of the equations (and its symbolic factor). That
// order is the one a continuation from BestPoint forms afresh for the same
// equations, and both runs' sire solutions are the BLUP at BestPoint's
// matrices; the run ends at the closed form's maximum.
TEST(BoundaryLadder, TheSetUpAgainTakesTheOrderAFreshContinuationForms) {
  const TwoWay d = two_way(0.0, 1.0);
  const Sym2 e = plus({}, d.w, 1.0 / (kSires * (kPerSire - 1)));
  const Sym2 top = plus(plus({}, d.b, 1.0 / ((kSires - 1) * kPerSire)), e, -1.0 / kPerSire);
  const double max_logl = logl_at(d, e, top);
  TempDir dir;
  const std::string head = write_two_way_records(dir, d, kSires, kPerSire);
  write_start_at_a_tenth(dir, head, e);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << tail(r.out);
  EXPECT_NE(r.out.find("the equations are set up again with the random effects through the factors"), std::string::npos)
      << tail(r.out);
  EXPECT_NE(r.out.find("Equations in the order of the set-up before"), std::string::npos) << tail(r.out);
  Sym2 pe, pg;
  ASSERT_TRUE(best_point_at(dir, d, top, max_logl, pe, pg));
  expect_sire_blups(dir, d, pe, pg);

  TempDir fresh;
  for (const char* name : {"m.par", "d.dat", "BestPoint"}) fresh.write(name, dir.read(name));
  const RunResult c = run_tarsil(fresh.path(), {"--batch", "-c", "m.par"});
  ASSERT_TRUE(ended_normally(c)) << tail(c.out);
  EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"), std::string::npos)
      << tail(c.out);
  const std::vector<std::int32_t> handed = stored_order(dir), formed = stored_order(fresh);
  EXPECT_FALSE(formed.empty());
  EXPECT_EQ(handed, formed);
  expect_sire_blups(fresh, d, pe, pg);
}

// Two traits whose maximum has a sire matrix of rank 1, trait 2 missing
// on every record of sire 1: there the records of trait 1 meet one
// equation of the sire in the equations of the inverses but every column
// of its factor in the factor form, so the set-up again orders the
// equations afresh (taking the order before over, the run stops at an
// element outside the factor), as a continuation from BestPoint orders
// them.
TEST(BoundaryLadder, TheSetUpAgainOrdersEquationsOfOtherNonZerosAfresh) {
  TwoWay d = two_way(-0.05, 1.0);
  for (int k = 0; k < kPerSire; ++k) d.y2[static_cast<std::size_t>(k)] = -99.0;
  const Sym2 e = plus({}, d.w, 1.0 / (kSires * (kPerSire - 1)));
  TempDir dir;
  const std::string head = write_two_way_records(dir, d, kSires, kPerSire);
  write_start_at_a_tenth(dir, head, e);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << tail(r.out);
  ASSERT_NE(r.out.find("the equations are set up again with the random effects through the factors"), std::string::npos)
      << tail(r.out);
  EXPECT_EQ(r.out.find("Equations in the order of the set-up before"), std::string::npos) << tail(r.out);
  TempDir fresh;
  for (const char* name : {"m.par", "d.dat", "BestPoint"}) fresh.write(name, dir.read(name));
  const RunResult c = run_tarsil(fresh.path(), {"--batch", "-c", "m.par"});
  ASSERT_TRUE(ended_normally(c)) << tail(c.out);
  const std::vector<std::int32_t> handed = stored_order(dir), formed = stored_order(fresh);
  EXPECT_FALSE(formed.empty());
  EXPECT_EQ(handed, formed);
}

// Penalised REML on the two traits at share 0, where the REML maximum has
// a sire matrix of rank 1: a penalty of factor f on the spread of the
// canonical eigenvalues (those of P^-1 G, P = E + G) on their own scale,
//   log L - f / (2 q) sum_i (lambda_i - mean lambda)^2  (q = 2),
// draws the smaller one off zero. The penalised maximum comes from Newton
// steps on that closed form (derivatives by central differences in the
// elements of the Cholesky factors of E and G), from the REML point with
// a tenth of E added to G. On the scale of their logarithms (the default)
// the eigenvalues enter the same sum as log lambda_i.
double canonical_spread(const Sym2& e, const Sym2& g, bool logs) {
  // det(G - lambda P) = 0: a lambda^2 - b lambda + c = 0.
  const Sym2 p = plus(e, g, 1.0);
  const double a = det(p), b = p.a * g.c + p.c * g.a - 2.0 * p.b * g.b, c = det(g);
  const double root = std::sqrt(std::max(0.0, b * b - 4.0 * a * c));
  if (!logs) return root / a;  // lambda_1 - lambda_2
  const double l1 = (b + root) / (2.0 * a), l2 = (b - root) / (2.0 * a);
  return l2 > 0.0 ? std::log(l1 / l2) : 1e300;
}

double penalised_at(const TwoWay& d, const Sym2& e, const Sym2& g, double f, bool logs) {
  const double spread = canonical_spread(e, g, logs);
  return spread > 1e299 ? -1e300 : logl_at(d, e, g) - f / 4.0 * (0.5 * spread * spread);
}

// The six elements of the factors [[p, 0], [q, r]] of E, then of G.
Sym2 from_factor(const double* x) { return {x[0] * x[0], x[0] * x[1], x[1] * x[1] + x[2] * x[2]}; }

double penalised_maximum(const TwoWay& d, Sym2 e, Sym2 g, double f, bool logs, Sym2& e_top, Sym2& g_top) {
  double x[6];
  factor(e, x[0], x[1], x[2]);
  factor(g, x[3], x[4], x[5]);
  const auto value = [&](const double* y) { return penalised_at(d, from_factor(y), from_factor(y + 3), f, logs); };
  double now = value(x);
  for (int it = 0; it < 200; ++it) {
    double grad[6], hess[36], h[6];
    for (int k = 0; k < 6; ++k) h[k] = 1e-4 * std::max(std::abs(x[k]), 1e-3 * std::abs(x[0] + x[2]));
    const auto shifted = [&](int k, double dk, int l, double dl) {
      double y[6];
      std::copy(x, x + 6, y);
      y[k] += dk;
      y[l] += dl;
      return value(y);
    };
    for (int k = 0; k < 6; ++k) {
      const double up = shifted(k, h[k], k, 0.0), down = shifted(k, -h[k], k, 0.0);
      grad[k] = (up - down) / (2.0 * h[k]);
      hess[k * 6 + k] = (up - 2.0 * now + down) / (h[k] * h[k]);
      for (int l = 0; l < k; ++l)
        hess[k * 6 + l] = hess[l * 6 + k] = (shifted(k, h[k], l, h[l]) - shifted(k, h[k], l, -h[l]) - shifted(k, -h[k], l, h[l]) +
                                             shifted(k, -h[k], l, -h[l])) / (4.0 * h[k] * h[l]);
    }
    // The Newton step on -H (a ridge where it is not positive definite),
    // halved until the penalised log L rises.
    double step[6];
    for (double ridge = 0.0;; ridge = ridge == 0.0 ? 1e-8 : 10.0 * ridge) {
      double m[36];
      for (int k = 0; k < 36; ++k) m[k] = -hess[k];
      double scale = 0.0;
      for (int k = 0; k < 6; ++k) scale = std::max(scale, std::abs(m[k * 6 + k]));
      for (int k = 0; k < 6; ++k) m[k * 6 + k] += ridge * scale;
      std::copy(grad, grad + 6, step);
      int n = 6, one = 1, info = 0;
      dpotrf_("L", &n, m, &n, &info, 1);
      if (info != 0) continue;
      dpotrs_("L", &n, &one, m, &n, step, &n, &info, 1);
      break;
    }
    double gain = 0.0;
    for (int k = 0; k < 6; ++k) gain += 0.5 * grad[k] * step[k];
    if (gain < 1e-13) break;
    for (double t = 1.0; t > 1e-6; t *= 0.5) {
      double y[6];
      for (int k = 0; k < 6; ++k) y[k] = x[k] + t * step[k];
      const double v = value(y);
      if (v > now) {
        std::copy(y, y + 6, x);
        now = v;
        break;
      }
    }
  }
  e_top = from_factor(x);
  g_top = from_factor(x + 3);
  return now;
}

// A road: the scale of the eigenvalues (their logarithms, or their own),
// the run options and how far below the penalised maximum it may end.
struct PenaltyRoad {
  bool logs;
  std::vector<std::string> options;
  double tolerance;
  // The word after the scale: how the eigenvalues stand among the
  // parameters ("": the canonical decomposition; "NOC": not, the matrices
  // by their factors, a derivative-free search).
  std::string form = "";
};

// The two traits' records and parameter file, from the residual matrix e
// and a tenth of its variances for the sire, the penalty on canonical
// eigenvalues of the words given (the scale, then how they stand) at the
// factors 0 and 20.
void write_penalised_case(const TempDir& dir, const TwoWay& d, const Sym2& e, const std::string& words) {
  const std::string head = write_two_way_records(dir, d, kSires, kPerSire);
  std::ostringstream par;
  par.precision(17);
  par << head << e.a << " " << e.b << "\n" << e.c << "\nVAR sire 2\n"
      << 0.1 * e.a << " " << 0.0 << "\n" << 0.1 * e.c << "\nSPECIAL\nPENALTY CANEIG " << words << " 2\n0 20\nEND\n";
  dir.write("m.par", par.str());
}

void penalised_roads(const std::vector<PenaltyRoad>& roads) {
  const double f = 20.0;
  for (const double unit : {1e-4, 1e4})
    for (const PenaltyRoad& road : roads) {
      const bool logs = road.logs;
      const TwoWay d = two_way(0.0, unit);
      const Sym2 e = plus({}, d.w, 1.0 / (kSires * (kPerSire - 1)));
      const Sym2 top = plus(plus({}, d.b, 1.0 / ((kSires - 1) * kPerSire)), e, -1.0 / kPerSire);
      Sym2 pe, pg;
      const double max_pen = penalised_maximum(d, e, plus(top, e, 0.1), f, logs, pe, pg);
      // The penalty draws the smaller canonical eigenvalue off zero.
      ASSERT_GT(det(pg), 1e-3 * pg.a * pg.c) << "the penalised maximum is not inside";
      SCOPED_TRACE(::testing::Message() << (logs ? "LOG" : "ORG") << " " << road.form << " unit " << unit << " options "
                                        << (road.options.empty() ? "" : road.options[0]));
      TempDir dir;
      write_penalised_case(dir, d, e, std::string(logs ? "LOG" : "ORG") + (road.form.empty() ? "" : " " + road.form));
      std::vector<std::string> args = road.options;
      args.push_back("--batch");
      args.push_back("m.par");
      const RunResult r = run_tarsil(dir.path(), args);
      EXPECT_TRUE(ended_normally(r)) << tail(r.out);
      // Factor 0 of the list is plain REML, whose maximum (at a sire
      // matrix of rank 1) every road reaches.
      if (dir.exists("BestPoint.tau=0.000")) {
        const auto plain = numbers_by_line(dir.read("BestPoint.tau=0.000"));
        ASSERT_TRUE(plain.size() == 3u && plain[1].size() == 3u && plain[2].size() == 3u) << dir.read("BestPoint.tau=0.000");
        const Sym2 e0{plain[1][0], plain[1][1], plain[1][2]}, g0{plain[2][0], plain[2][1], plain[2][2]};
        EXPECT_NEAR(logl_at(d, e0, g0), logl_at(d, e, top), 1e-6) << "factor 0: sire " << g0.a << " " << g0.b << " " << g0.c;
      } else {
        ADD_FAILURE() << "no BestPoint.tau=0.000";
      }
      if (!dir.exists("BestPoint.tau=20.000")) continue;
      // The factor and both log L, the residual, then the sire matrix.
      const auto lines = numbers_by_line(dir.read("BestPoint.tau=20.000"));
      std::vector<double> c;
      for (std::size_t k = 1; k < lines.size(); ++k) c.insert(c.end(), lines[k].begin(), lines[k].end());
      ASSERT_EQ(c.size(), 6u) << dir.read("BestPoint.tau=20.000");
      const Sym2 re{c[0], c[1], c[2]}, rg{c[3], c[4], c[5]};
      // The penalty the run states at its point is the closed form's.
      ASSERT_EQ(lines[0].size(), 3u);
      const double spread = canonical_spread(re, rg, logs);
      EXPECT_NEAR(lines[0][1] - lines[0][2], -f / 8.0 * spread * spread, 2e-6);
      EXPECT_NEAR(penalised_at(d, re, rg, f, logs), max_pen, road.tolerance)
          << "sire " << rg.a << " " << rg.b << " " << rg.c << "; the penalised maximum at " << pg.a << " " << pg.b << " " << pg.c;
    }
}

// AI-REML at its criterion (5e-4 on the change in log L) and at 1e-9; the
// penalised road of Powell's search and of the simplex, whose searches
// stop on criteria of their own (Powell's on the logarithms of the
// eigenvalues 5.1e-4 below the maximum: its restarts gain 3.6e-5 and then
// nothing) and are ended by the penalised AI-REML iterates from their best
// point, within the criterion of a penalty on canonical eigenvalues
// (a twentieth of 5e-4).
TEST(BoundaryLadder, TwoTraitsPenalisedCanonicalEigenvalues) {
  const double criterion = 0.05 * 5e-4;
  penalised_roads({{false, {}, 5e-4},
                   {false, {"--aireml60,1e-9"}, 1e-6},
                   {false, {"--powell"}, criterion},
                   {false, {"--simplex"}, criterion},
                   {true, {}, 5e-4},
                   {true, {"--aireml60,1e-9"}, 1e-6},
                   {true, {"--powell"}, criterion},
                   {true, {"--simplex"}, criterion}});
}

// Without the canonical decomposition (NOC: the matrices by their factors,
// a derivative-free search; Powell's by default) the search starts from
// the REML point, whose second pivot of the sire matrix is at zero and is
// held at the limit for small pivots. Its own direction was flat towards
// zero: Powell's line search stepped only that way and the first polytope
// of the simplex stepped a logarithm below 0 down, so both ended with
// status 0 below the penalised maximum (1.6e-4 on the eigenvalues' own
// scale, 11.76 on their logarithms, where they shrank the sire matrix to
// both eigenvalues near 0.0013). No penalised AI-REML iterates take this
// penalty: Newton steps on differences of the penalised log L end the
// search (Powell's on the logarithms stopped 4.7e-5 below).
TEST(BoundaryLadder, TwoTraitsPenalisedWithoutTheCanonicalDecomposition) {
  const double criterion = 0.05 * 5e-4;
  penalised_roads({{false, {}, criterion, "NOC"},
                   {false, {"--simplex"}, criterion, "NOC"},
                   {true, {}, criterion, "NOC"},
                   {true, {"--simplex"}, criterion, "NOC"}});
}

// The order statistics of the eigenvalues held as their logarithms (BETA
// LOG): no penalised AI-REML iterates take that form, and Powell's search
// stops where the two eigenvalues meet, at the kink of the penalty, where
// the Newton steps on differences confirm no end: the run ends
// unconverged and says what to do (it ended with status 0, 4.7e-3 below
// the point of those steps).
TEST(BoundaryLadder, PenalisedSearchThatNoStepsConfirmEndsUnconverged) {
  for (const double unit : {1e-4, 1e4}) {
    SCOPED_TRACE(unit);
    const TwoWay d = two_way(0.0, unit);
    const Sym2 e = plus({}, d.w, 1.0 / (kSires * (kPerSire - 1)));
    TempDir dir;
    write_penalised_case(dir, d, e, "BET LOG");
    const RunResult r = run_tarsil(dir.path(), {"--powell", "--batch", "m.par"});
    EXPECT_TRUE(ended_unconverged(r)) << tail(r.out);
    for (const char* said : {"do not confirm the end of the search", "continue from the best point with run option -c"})
      EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << tail(r.out);
  }
}

}  // namespace
}  // namespace tarsil::testing
