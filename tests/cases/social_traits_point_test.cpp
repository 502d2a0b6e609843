// The joint matrix of a direct and a social effect in a random regression
// of two traits (ANALYSIS MRR 2, both traits on a line, one coefficient of
// each effect a trait): its order 4 holds the direct effect of trait 1 and
// trait 2, then the social effect of trait 1 and trait 2. Pens of four, the
// social effects of the three pen mates on every record; the records drawn
// with the direct effect of trait 2 and the social effects multiples of
// the direct effect of trait 1, so that the REML maximum over the
// semi-definite matrices (from the dense reference) holds rows at zero.
// The runs that take a point as they stand (--like1, --blup, --best and
// the iterative solvers, from the parameter file's values or BestPoint's)
// and the estimations by AI-REML and EM rounds carry the matrix by its
// factor, the simulation draws from that factor and sampling from the
// sampling covariances of an estimation; the other run modes are refused
// with the parameter file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <filesystem>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "dense_nrm.h"
#include "founders_and_offspring.h"
#include "lcg.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "sampling_covariances_file.h"
#include "stored_zero_rows.h"

namespace tarsil::testing {
namespace {

using reference::Dense;
using reference::Description;
using reference::Reference;

constexpr int kFounders = 12, kAnimals = 48, kPen = 4;

// The records of two traits in unit: trait 1 carries the direct effect a
// of its animal and 0.6 a of each pen mate, trait 2 0.5 a and 0.3 a, plus
// residuals of variance 1 and 2 (correlated 0.2).
// Each effect of order `order` on its basis (1: ONE; 2: LEG, on the two
// values of the control variable sex). A case of full rank (independent)
// draws the four rows apart on eight times the founders, animals and pens:
// trait 1 carries 1.5 a of its animal and 0.7 s of each pen mate, trait 2
// 1.5 b and 0.7 c, a, b, s and c independent breeding values (on 48
// animals, or 192 with effects half as large, the REML maximum kept a row
// at zero); times 1 draws them on 48 animals, whose REML maximum holds the
// residual matrix at rank 0.
Description two_trait_case(double unit, unsigned long seed, int order = 1, bool independent = false, int times = 8) {
  Description d;
  d.title = "direct and social effects of two traits";
  d.random_regression = true;
  d.ntraits = 2;
  d.traits_on_one_line = true;
  d.control = "sex";
  const int founders = independent ? times * kFounders : kFounders, animals = independent ? times * kAnimals : kAnimals;
  d.columns = {{"id", founders + animals}, {"soc", founders + animals}, {"pen", animals / kPen}, {"sex", 2},
               {"y1", 0}, {"y2", 0}};
  d.trait_columns = {"y1", "y2"};
  d.missing = {-999999, -999999};
  d.fixed = {{"sex", "", {}}};
  reference::RandomTerm direct;
  direct.column = "id";
  direct.structure = reference::Structure::nrm;
  direct.rr_order = order;
  direct.basis = order == 1 ? reference::Basis::one : reference::Basis::leg;
  reference::RandomTerm social = direct;
  social.column = "soc";
  d.randoms = {direct, social};
  d.social = {"soc", "pen", 0.0};
  Lcg r{seed};
  const std::vector<double> a = founders_and_offspring(d.pedigree, r, founders, animals);
  // The other three rows' values of the case of full rank, on the same
  // pedigree (drawn there only, so that the other cases keep their data).
  std::vector<std::vector<double>> b(independent ? 3 : 0, std::vector<double>(a.size(), 0.0));
  for (std::vector<double>& v : b)
    for (const reference::PedigreeLine& p : d.pedigree)
      v[static_cast<std::size_t>(p.id)] = (p.sire > 0 ? 0.5 * v[static_cast<std::size_t>(p.sire)] : 0.0) +
                                          (p.dam > 0 ? 0.5 * v[static_cast<std::size_t>(p.dam)] : 0.0) +
                                          (p.sire > 0 ? std::sqrt(0.5) : 1.0) * r.normal();
  for (int k = 0; k < animals; ++k) {
    const int pen = k / kPen + 1, id = founders + 1 + k, sex = 1 + k % 2;
    double mates = 0.0;
    for (int j = (pen - 1) * kPen; j < pen * kPen; ++j)
      if (j != k) mates += a[founders + 1 + j];
    const double e1 = r.normal(), e2 = 0.2 * std::sqrt(2.0) * e1 + std::sqrt(2.0 * (1.0 - 0.04)) * r.normal();
    double y1 = 10.0 + (sex == 2 ? 1.0 : 0.0) + a[id] + 0.6 * mates + e1;
    double y2 = 5.0 + 0.5 * a[id] + 0.3 * mates + e2;
    if (independent) {
      double s1 = 0.0, s2 = 0.0;
      for (int j = (pen - 1) * kPen; j < pen * kPen; ++j)
        if (j != k) {
          s1 += b[1][static_cast<std::size_t>(founders + 1 + j)];
          s2 += b[2][static_cast<std::size_t>(founders + 1 + j)];
        }
      y1 = 10.0 + (sex == 2 ? 1.0 : 0.0) + 1.5 * a[id] + 0.7 * s1 + e1;
      y2 = 5.0 + 1.5 * b[0][static_cast<std::size_t>(id)] + 0.7 * s2 + e2;
    }
    d.lines.push_back({0, {double(id), double(id), double(pen), double(sex), unit * y1, unit * y2}});
  }
  const double u2 = unit * unit;
  reference::CovarianceMatrix g;
  g.effects = {0, 1};
  g.value = reference::from_upper(4, {0.5 * u2, 0.1 * u2, 0.1 * u2, 0.05 * u2, 0.4 * u2, 0.05 * u2, 0.05 * u2, 0.2 * u2,
                                      0.02 * u2, 0.2 * u2});
  if (order != 1) {
    g.value = Dense(4 * order, 4 * order);
    for (int i = 0; i < 4 * order; ++i) g.value(i, i) = (0.5 - 0.05 * i) * u2;
  }
  d.matrices = {g};
  d.residual = {{1, 2, reference::from_upper(2, {1.5 * u2, 0.1 * u2, 1.5 * u2})}};
  return d;
}

// The upper triangle of m by rows, to 17 digits, a value a line (within
// the 90 columns of a line read).
std::string upper_text(const Dense& m) {
  std::ostringstream o;
  o.precision(17);
  for (int i = 0; i < m.rows; ++i)
    for (int j = i; j < m.rows; ++j) o << (i + j > 0 ? "\n" : "") << m(i, j);
  return o.str();
}

// The parameter file of d at the point p (the residual, then the joint
// matrix), its ANALYSIS line first, of the given number of pens.
std::string parameter_file(const std::vector<Dense>& p, int pens = kAnimals / kPen) {
  const int order = p[1].rows / 4;
  const std::string fit = order == 1 ? "(1,ONE)" : "(" + std::to_string(order) + ",LEG)";
  std::ostringstream f;
  f << "ANALYSIS MRR 2\nDATA d.dat\nid\nsoc\npen " << pens << "\nsex 2\ny1\ny2\nEND\nPEDS p.ped\n"
    << "MODEL EQ\nFIX sex\nEXT pen\nRAN id" << fit << " NRM\nRAN soc" << fit << " NRM\nRRC sex\nTRAIT y1 1 -999999\n"
    << "TRAIT y2 2 -999999\nEND\nVAR id+soc " << p[1].rows << "\n" << upper_text(p[1]) << "\nVAR residual 2 HOM\n"
    << upper_text(p[0])
    << "\nSPECIAL\nSOCIAL soc pen " << kPen << "\nEND\n";
  return f.str();
}

// The point of BestPoint's text: the residual, then the joint matrix.
std::vector<Dense> best_point(const std::string& text) {
  const reference::BestPoint b = reference::read_best_point(text);
  if (!b.ok || b.matrices.size() != 2 || b.matrices[0].size() != 3 || b.matrices[1].size() != 10) return {};
  return {reference::from_upper(2, b.matrices[0]), reference::from_upper(4, b.matrices[1])};
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The eigenvalues of the joint matrix below rel of its largest: its rows
// at zero (by Jacobi rotations, independent of the program's pivoted
// factorisation).
int null_dimension(const Dense& g, double rel) {
  const int n = g.rows;
  Dense a = g;
  for (int sweep = 0; sweep < 60; ++sweep)
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) {
        if (std::abs(a(p, q)) < 1e-300) continue;
        const double th = 0.5 * std::atan2(2.0 * a(p, q), a(q, q) - a(p, p));
        const double c = std::cos(th), s = std::sin(th);
        for (int k = 0; k < n; ++k) {
          const double kp = a(k, p), kq = a(k, q);
          a(k, p) = c * kp - s * kq;
          a(k, q) = s * kp + c * kq;
        }
        for (int k = 0; k < n; ++k) {
          const double pk = a(p, k), qk = a(q, k);
          a(p, k) = c * pk - s * qk;
          a(q, k) = s * pk + c * qk;
        }
      }
  double top = 0.0;
  for (int i = 0; i < n; ++i) top = std::max(top, a(i, i));
  int zeros = 0;
  for (int i = 0; i < n; ++i) zeros += a(i, i) < rel * top ? 1 : 0;
  return zeros;
}

struct UnitCase {
  double unit;
  const char* name;
};
const UnitCase kUnits[] = {{0.007, "records x 0.007"}, {37.0, "records x 37"}};

// The dense maximum over the semi-definite matrices of the case in unit
// holds rows at zero of the joint matrix, and log L falls into every
// direction that would raise its rank.
struct Maximum {
  Description d;
  std::vector<Dense> point;
  double logl;
};
Maximum dense_maximum(double unit) {
  Maximum m{two_trait_case(unit, 7ul), {}, 0.0};
  Reference ref(m.d);
  m.logl = ref.maximise_semidefinite();
  m.point = ref.point();
  return m;
}

// The dense maximum of the case of full rank in unit, at full rank (the
// dense Newton steps hold the matrices positive definite: its maximum
// inside the semi-definite matrices).
Maximum dense_maximum_inside(double unit) {
  Maximum m{two_trait_case(unit, 7ul, 1, true), {}, 0.0};
  Reference ref(m.d);
  m.logl = ref.maximise();
  m.point = ref.point();
  return m;
}

// --like1 and --blup at the dense maximum as the parameter file gives it
// (its rows at zero to 17 digits) and at the parameter file's start inside
// the semi-definite matrices: log L within 1e-9 of the dense log L at the
// point (the 16 printed digits and the rounding of the two factorisations
// of 300 equations, some 1e-12 of it), the solutions within 1e-6 of the
// dense ones; BestPoint (which --like1 writes) holds the rows at zero as
// zeros. (Before, the joint matrix of order 4 was refused as the order 2
// of one trait's coefficients, and with that order the run stopped with
// the bare words "sigam with mrr".)
TEST(SocialTraits, PointTakenAsItStandsHasTheDenseLogLAndSolutions) {
  for (const UnitCase& u : kUnits) {
    SCOPED_TRACE(u.name);
    OneThread one;
    const Maximum m = dense_maximum(u.unit);
    ASSERT_GE(null_dimension(m.point[1], 1e-8), 1) << upper_text(m.point[1]);
    Reference check(m.d);
    check.set_point(m.point);
    ASSERT_LT(check.slope_into_semidefinite(1e-6, true), 0.0);
    for (const bool at_maximum : {true, false}) {
      SCOPED_TRACE(at_maximum ? "at the dense maximum" : "at the start");
      Reference at(m.d);
      if (at_maximum) at.set_point(m.point);
      const std::vector<Dense> p = at.point();
      const double logl = at.logl();
      TempDir dir;
      dir.write("d.dat", reference::data_file(m.d));
      dir.write("p.ped", reference::pedigree_file(m.d));
      dir.write("m.par", parameter_file(p));
      const RunResult l = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
      ASSERT_EQ(l.status, 0) << tail(l.out);
      EXPECT_NEAR(printed_logl(l), logl, 1e-9 * std::abs(logl));
      const std::vector<Dense> b = best_point(dir.read("BestPoint"));
      ASSERT_EQ(b.size(), 2u) << dir.read("BestPoint");
      EXPECT_EQ(null_dimension(b[1], 1e-12), at_maximum ? null_dimension(p[1], 1e-8) : 0) << dir.read("BestPoint");
      const RunResult s = run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
      ASSERT_EQ(s.status, 0) << tail(s.out);
      reference::Differences diffs;
      reference::compare_solutions(at, dir.path(), diffs, 1e-6);
      EXPECT_TRUE(diffs.empty()) << diffs.text();
    }
  }
}

// The files of the case at the point p written in dir.
void write_case(const TempDir& dir, const Description& d, const std::vector<Dense>& p) {
  dir.write("d.dat", reference::data_file(d));
  dir.write("p.ped", reference::pedigree_file(d));
  dir.write("m.par", parameter_file(p, d.columns[2].levels));
}

// --like1 -c, --blup -c and --best from BestPoint at the dense maximum, as
// --like1 wrote it (its rows at zero as zeros) and as an earlier version's
// file with each row at zero at its pivot, 1e-8 of its trait's variance
// (stored_zero_rows.h): every run ends with status 0 and takes the rows at
// zero as zeros (they are below the limit for small pivots), --like1 -c
// with the dense log L of the singular matrix to 1e-9 of it (and BestPoint
// states it; from the file as written, BestPoint stays as it was), --blup
// -c with its dense solutions.
TEST(SocialTraits, RunsFromBestPointTakeTheRowsAtZeroAsZeros) {
  for (const UnitCase& u : kUnits) {
    SCOPED_TRACE(u.name);
    OneThread one;
    const Maximum m = dense_maximum(u.unit);
    TempDir dir;
    write_case(dir, m.d, m.point);
    const RunResult first = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
    ASSERT_EQ(first.status, 0) << tail(first.out);
    const std::string written = dir.read("BestPoint");
    const std::vector<Dense> p = best_point(written);
    ASSERT_EQ(p.size(), 2u) << written;
    const int rows_at_zero = null_dimension(p[1], 1e-12);
    ASSERT_GE(rows_at_zero, 1) << written;
    Reference at(m.d);
    at.set_point(p);
    const double logl = at.logl();
    // The earlier version's file: the rows at zero at their pivot.
    Dense g = p[1];
    const std::vector<double> units = bestpoint_units(written);
    ASSERT_EQ(units.size(), 2u) << written;
    const std::vector<double> row_unit = {units[0], units[1], units[0], units[1]};
    const std::vector<double> row_residual = {p[0](0, 0), p[0](1, 1), p[0](0, 0), p[0](1, 1)};
    rows_at_zero_at_their_pivot(4, [&](int i, int j) -> double& { return g(i, j); }, row_unit, row_residual);
    bool moved = false;
    for (int i = 0; i < 4; ++i) moved = moved || g(i, i) > p[1](i, i);
    ASSERT_TRUE(moved) << "no row of the file at its pivot\n" << written;
    const std::string earlier = with_bestpoint_line(written, 2, reference::upper_of(g));
    for (const std::string* file : {&written, &earlier}) {
      SCOPED_TRACE(file == &written ? "BestPoint as written" : "an earlier version's BestPoint");
      each_run_from_point(dir, *file, {{{"--like1", "-c"}, false}, {{"--blup", "-c"}, false}, {{"--best"}, false}}, "m.par",
                          [&](const RunFromPoint& run, const RunResult& r) {
                            if (run.options[0] == "--like1") {
                              EXPECT_NEAR(printed_logl(r), logl, 1e-9 * std::abs(logl));
                              // BestPoint states that log L to its ten digits,
                              // at the file's own matrices.
                              const std::string again = dir.read("BestPoint");
                              const reference::BestPoint b = reference::read_best_point(again);
                              ASSERT_TRUE(b.ok) << again;
                              const double digit = std::pow(10.0, std::floor(std::log10(std::abs(logl))) - 9.0);
                              EXPECT_NEAR(std::stod(again), logl, 0.5 * digit + 1e-9 * std::abs(logl)) << again;
                              if (file == &written) {
                                EXPECT_EQ(again, written);
                              }
                            } else if (run.options[0] == "--blup") {
                              reference::Differences diffs;
                              reference::compare_solutions(at, dir.path(), diffs, 1e-6);
                              EXPECT_TRUE(diffs.empty()) << diffs.text();
                            }
                          });
    }
  }
}

// Two Legendre coefficients of each effect and trait (a joint matrix of
// order 8: the direct effect's coefficients of trait 1, of trait 2, then
// the social effect's), at a point of rank 5 (G = L L', L of 8 x 5, three
// rows at zero) and at one inside (G + 0.1 u^2 I): --like1 gives the dense
// log L to 1e-9 of it and --blup and --solvit the dense solutions, in two
// units (the rows of every trait and coefficient in their place and unit).
TEST(SocialTraits, LegendreCoefficientsOfTwoTraitsTakeTheirRows) {
  for (const UnitCase& u : kUnits) {
    SCOPED_TRACE(u.name);
    OneThread one;
    const Description d = two_trait_case(u.unit, 7ul, 2);
    const double u2 = u.unit * u.unit;
    Lcg r{23ul};
    std::vector<double> l(8 * 5);
    for (double& x : l) x = 0.6 * r.normal();
    for (const bool inside : {false, true}) {
      SCOPED_TRACE(inside ? "inside" : "at rank 5");
      Reference at(d);
      std::vector<Dense> p = at.point();
      Dense g(8, 8);
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
          for (int c = 0; c < 5; ++c) g(i, j) += l[static_cast<std::size_t>(i * 5 + c)] * l[static_cast<std::size_t>(j * 5 + c)] * u2;
          if (inside && i == j) g(i, j) += 0.1 * u2;
        }
      p[1] = g;
      at.set_point(p);
      ASSERT_EQ(null_dimension(g, 1e-12), inside ? 0 : 3);
      const double logl = at.logl();
      TempDir dir;
      write_case(dir, d, p);
      const RunResult l1 = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
      ASSERT_EQ(l1.status, 0) << tail(l1.out);
      EXPECT_NEAR(printed_logl(l1), logl, 1e-9 * std::abs(logl));
      const RunResult b = run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
      ASSERT_EQ(b.status, 0) << tail(b.out);
      reference::Differences diffs;
      reference::compare_solutions(at, dir.path(), diffs, 1e-6);
      EXPECT_TRUE(diffs.empty()) << diffs.text();
      // The iterative solver lays the coefficients out so too (the files of
      // --blup removed first).
      for (const char* f : {"RnSoln_id+soc.dat", "FixSolutions.out"}) std::filesystem::remove(dir.path() / f);
      const RunResult s = run_tarsil(dir.path(), {"--solvit12", "--batch", "m.par"});
      ASSERT_EQ(s.status, 0) << tail(s.out);
      reference::Differences iterated;
      reference::compare_solutions(at, dir.path(), iterated, 1e-6, false);
      EXPECT_TRUE(iterated.empty()) << iterated.text();
    }
  }
}

// The estimations by AI-REML take the factor form from their start: every
// maximiser that ends in AI-REML iterates (the default road, AI-REML to a
// criterion of 1e-7, Powell's search and the simplex, given 5000 iterates
// for its 13 parameters: the 1000 of its default end honestly unconverged,
// status 4, 0.03 short) ends with status 0 at the dense maximum over the
// semi-definite matrices, the log L of BestPoint's matrices within 1e-6 of
// it (the criterion of the AI-REML iterates that end every road, 5e-4 in
// log L on the default one, leaves well under that at this quadratic end),
// with as many rows at zero; and a continuation (-c) from that BestPoint,
// as written and as an earlier version's file, ends there with status 0.
// (Before, the joint matrix of order 4 was refused as the order 2 of one
// trait's coefficients, and with that order every estimation stopped after
// the pedigree with the bare words "sigam with mrr".)
TEST(SocialTraits, EveryMaximiserEndingInAiRemlReachesTheDenseMaximum) {
  for (const UnitCase& u : kUnits) {
    SCOPED_TRACE(u.name);
    OneThread one;
    const Maximum m = dense_maximum(u.unit);
    const int rows_at_zero = null_dimension(m.point[1], 1e-8);
    ASSERT_GE(rows_at_zero, 1);
    Reference start(m.d);
    const std::vector<Dense> p0 = start.point();
    for (const std::vector<std::string>& road :
         {std::vector<std::string>{}, {"--aireml50,1e-7"}, {"--powell"}, {"--simplex5000"}}) {
      SCOPED_TRACE(road.empty() ? std::string("the default road") : road[0]);
      TempDir dir;
      write_case(dir, m.d, p0);
      std::vector<std::string> args = road;
      args.insert(args.end(), {"--batch", "m.par"});
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_EQ(r.status, 0) << tail(r.out);
      const std::string written = dir.read("BestPoint");
      const std::vector<Dense> p = best_point(written);
      ASSERT_EQ(p.size(), 2u) << written;
      Reference at(m.d);
      at.set_point(p);
      const double logl = at.logl();
      // (The dense maximum stops once a step gains less than 1e-6, some
      // 6e-8 short of the point here: within 1e-6 both ways.)
      EXPECT_NEAR(logl, m.logl, 1e-6) << std::setprecision(17) << logl << " " << m.logl << "\n" << written;
      EXPECT_EQ(null_dimension(p[1], 1e-12), rows_at_zero) << written;
      if (!road.empty() && road[0] != "--aireml50,1e-7") continue;
      // The continuations, from the file as written and as an earlier
      // version wrote it (the rows at zero at their pivot).
      Dense g = p[1];
      const std::vector<double> units = bestpoint_units(written);
      ASSERT_EQ(units.size(), 2u) << written;
      rows_at_zero_at_their_pivot(4, [&](int i, int j) -> double& { return g(i, j); },
                                  {units[0], units[1], units[0], units[1]},
                                  {p[0](0, 0), p[0](1, 1), p[0](0, 0), p[0](1, 1)});
      const std::string earlier = with_bestpoint_line(written, 2, reference::upper_of(g));
      for (const std::string* file : {&written, &earlier}) {
        SCOPED_TRACE(file == &written ? "-c from BestPoint as written" : "-c from an earlier version's BestPoint");
        each_run_from_point(dir, *file, {{{"-c"}, true}}, "m.par", [&](const RunFromPoint&, const RunResult&) {
          const std::vector<Dense> c = best_point(dir.read("BestPoint"));
          ASSERT_EQ(c.size(), 2u) << dir.read("BestPoint");
          Reference again(m.d);
          again.set_point(c);
          EXPECT_NEAR(again.logl(), m.logl, 1e-6) << dir.read("BestPoint");
          EXPECT_EQ(null_dimension(c[1], 1e-12), rows_at_zero) << dir.read("BestPoint");
        });
      }
    }
  }
}

// EM rounds asked for by a run option take the joint matrix by the columns
// of its factor (the equations hold w, u = T w: each round's new matrix is
// T S T', S the columns' sums of squares and products over the inverse of
// the relationships plus the traces of the inverse's blocks, by levels).
// From the parameter file's start, the rounds alone (--emalg, --pxem:
// correlated random effects take PX-EM rounds as plain EM rounds) and
// before AI-REML (--emai, --pxai) end with status 0 at the dense maximum
// over the semi-definite matrices, within 1e-6 of its log L (the dense
// maximum stops once a step gains less than 1e-6), with as many rows at
// zero, in two units: at the maximum with rows at zero (the rounds creep
// towards them and hand their best point over to AI-REML once the
// smallest pivot creeps near zero, where they went on to their limit of
// 5000 rounds before) and at one inside (the case of full rank; its
// dense maximum at full rank, of no row below 1e-8 of the largest
// eigenvalue, which the rounds meet by their criterion); and the runs
// from that BestPoint (-c, --best, --blup -c, --like1 -c) take it: -c
// stays at the maximum, --like1 -c gives the dense log L of the point to
// 1e-9 of it, --blup -c the dense solutions. (Before, these runs were
// refused with the parameter file.)
// One case of the rounds: a unit of the records, the maximum with rows at
// zero or inside, and the run option that asks for the rounds (each case
// its own test, so that the sixteen run side by side).
struct EmRoundsCase {
  UnitCase unit;
  bool inside;
  const char* road;
};

void PrintTo(const EmRoundsCase& c, std::ostream* os) {
  *os << c.unit.name << ", " << (c.inside ? "the maximum inside" : "the maximum with rows at zero") << ", " << c.road;
}

class SocialEmRoundsFromTheStart : public ::testing::TestWithParam<EmRoundsCase> {};

TEST_P(SocialEmRoundsFromTheStart, ReachTheDenseMaximumAndRunsTakeTheirPoint) {
  const EmRoundsCase& param = GetParam();
  const UnitCase& u = param.unit;
  const bool inside = param.inside;
  const char* road = param.road;
  SCOPED_TRACE(u.name);
  OneThread one;
  SCOPED_TRACE(inside ? "the maximum inside" : "the maximum with rows at zero");
  const Maximum m = inside ? dense_maximum_inside(u.unit) : dense_maximum(u.unit);
  const int rows_at_zero = null_dimension(m.point[1], 1e-8);
  ASSERT_EQ(rows_at_zero == 0, inside) << upper_text(m.point[1]);
  Reference start(m.d);
  const std::vector<Dense> p0 = start.point();
  SCOPED_TRACE(road);
  TempDir dir;
  write_case(dir, m.d, p0);
  const RunResult r = run_tarsil(dir.path(), {road, "--batch", "m.par"});
  ASSERT_EQ(r.status, 0) << tail(r.out);
  EXPECT_NE(r.out.find("EM round"), std::string::npos) << tail(r.out);
  if (!inside && (std::string(road) == "--emalg" || std::string(road) == "--pxem")) {
    EXPECT_NE(dir.read("Iterates").find("*** (PX-) EM rounds creep towards a row at zero"), std::string::npos)
        << tail(dir.read("Iterates"));
  }
  if (std::string(road).rfind("--px", 0) == 0) {
    EXPECT_NE(r.out.find("switching to plain EM instead"), std::string::npos) << tail(r.out);
  }
  const std::string written = dir.read("BestPoint");
  const std::vector<Dense> p = best_point(written);
  ASSERT_EQ(p.size(), 2u) << written;
  Reference at(m.d);
  at.set_point(p);
  const double logl = at.logl();
  EXPECT_NEAR(logl, m.logl, 1e-6) << std::setprecision(17) << logl << " " << m.logl << "\n" << written;
  EXPECT_EQ(null_dimension(p[1], 1e-12), rows_at_zero) << written;
  each_run_from_point(dir, written, {{{"-c"}, true}, {{"--best"}, false}, {{"--blup", "-c"}, false},
                                     {{"--like1", "-c"}, false}},
                      "m.par", [&](const RunFromPoint& run, const RunResult& rr) {
                        if (run.options[0] == "-c") {
                          const std::vector<Dense> c = best_point(dir.read("BestPoint"));
                          ASSERT_EQ(c.size(), 2u) << dir.read("BestPoint");
                          Reference again(m.d);
                          again.set_point(c);
                          EXPECT_NEAR(again.logl(), m.logl, 1e-6) << dir.read("BestPoint");
                          EXPECT_EQ(null_dimension(c[1], 1e-12), rows_at_zero) << dir.read("BestPoint");
                        } else if (run.options[0] == "--like1") {
                          EXPECT_NEAR(printed_logl(rr), logl, 1e-9 * std::abs(logl));
                        } else if (run.options[0] == "--blup") {
                          reference::Differences diffs;
                          reference::compare_solutions(at, dir.path(), diffs, 1e-6);
                          EXPECT_TRUE(diffs.empty()) << diffs.text();
                        }
                      });
}

std::vector<EmRoundsCase> em_rounds_cases() {
  std::vector<EmRoundsCase> cases;
  for (const UnitCase& u : kUnits)
    for (const bool inside : {false, true})
      for (const char* road : {"--emalg", "--pxem", "--emai", "--pxai"}) cases.push_back({u, inside, road});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SocialTraits, SocialEmRoundsFromTheStart, ::testing::ValuesIn(em_rounds_cases()),
                         [](const ::testing::TestParamInfo<EmRoundsCase>& info) {
                           std::string road = info.param.road + 2;
                           road[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(road[0])));
                           return std::string(info.param.unit.unit < 1.0 ? "RecordsTimes0_007" : "RecordsTimes37") +
                                  (info.param.inside ? "Inside" : "WithRowsAtZero") + road;
                         });

// BestPoint of the case at the dense maximum as --like1 writes it in dir,
// its residual matrix changed to pivots of 1.25e-5 of the square of trait
// 1's unit and `second` of trait 2's (the correlation 0.3 of the first
// pivot's root with the second's), its first line stating the dense log L
// of the changed point as if an estimation had written it; the log L.
struct ChangedPoint {
  std::string text;
  double logl = 0.0;
};
ChangedPoint residual_changed(const TempDir& dir, const Maximum& m, double second) {
  const RunResult first = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
  EXPECT_EQ(first.status, 0) << tail(first.out);
  const std::string written = dir.read("BestPoint");
  const std::vector<double> units = bestpoint_units(written);
  EXPECT_EQ(units.size(), 2u) << written;
  if (units.size() != 2u) return {};
  const double a = 1.25e-5 * units[0] * units[0], b = second * units[1] * units[1];
  const double c = 0.3 * std::sqrt(a * b);
  Dense r(2, 2);
  r(0, 0) = a;
  r(0, 1) = r(1, 0) = c;
  r(1, 1) = b + c * c / a;
  const std::string edited = with_bestpoint_line(written, 1, reference::upper_of(r));
  const std::vector<Dense> point = best_point(edited);
  EXPECT_EQ(point.size(), 2u) << edited;
  if (point.size() != 2u) return {};
  Reference at(m.d);
  at.set_point(point);
  ChangedPoint out;
  out.logl = at.logl();
  std::ostringstream header;
  header << std::setprecision(12) << out.logl << edited.substr(edited.find(' ', edited.find_first_not_of(' ')));
  out.text = header.str();
  return out;
}

// A continuation (-c) from BestPoint at the dense maximum whose residual
// matrix was changed to pivots of 1.25e-5 and 8e-6 of the square of each
// trait's unit: the first lowers the run's limit for small pivots to 1e-5
// (the lowest a run lowers it to by itself), the second lies below that.
// The run refuses the point with status 1, naming BestPoint's line and the
// limit that takes it as written, and --pivot1e-06 -c takes it: status 0,
// BestPoint's log L (its header) that of the dense reference at its
// matrices, and no lower than the dense log L of the changed point. (Before,
// the second pivot was judged against the limit of 1e-3 the read was
// called with and raised to it, below the limit stated: the run went on
// from another point than the file's, here to its limit of iterates with
// status 4 and BestPoint replaced; on other records the steps on the
// factors' columns met a probe without an inverse and the run stopped with
// "Internal error: derivatives_mmm ...", status 3.)
TEST(SocialTraits, ContinuationRefusesAResidualPivotBelowTheLoweredLimit) {
  for (const UnitCase& u : kUnits) {
    SCOPED_TRACE(u.name);
    OneThread one;
    const Maximum m = dense_maximum(u.unit);
    TempDir dir;
    write_case(dir, m.d, m.point);
    // Pivots 1.25e-5 u1^2 and 8e-6 u2^2.
    const ChangedPoint p = residual_changed(dir, m, 8e-6);
    ASSERT_FALSE(p.text.empty());
    const std::string& changed = p.text;
    const double logl = p.logl;

    dir.write("BestPoint", changed);
    const RunResult refused = run_tarsil(dir.path(), {"-c", "--batch", "m.par"});
    EXPECT_EQ(refused.status, 1) << tail(refused.out);
    EXPECT_EQ(refused.out.find("Internal error"), std::string::npos) << tail(refused.out);
    EXPECT_NE(refused.out.find("\"BestPoint\": pivot 2 of the residual covariance matrix (\"BestPoint\", line 2)"),
              std::string::npos)
        << tail(refused.out);
    EXPECT_NE(refused.out.find("give run option --pivot1e-06 or smaller"), std::string::npos) << tail(refused.out);
    EXPECT_EQ(dir.read("BestPoint"), changed) << "the refused point is kept";

    // (From a residual far below the maximum the continuation may end at
    // its limit of iterates, status 4, with the best point in BestPoint.)
    const RunResult taken = run_tarsil(dir.path(), {"-c", "--pivot1e-06", "--batch", "m.par"});
    ASSERT_TRUE(taken.status == 0 || taken.status == 4) << tail(taken.out);
    EXPECT_EQ(taken.out.find("Internal error"), std::string::npos) << tail(taken.out);
    const std::string after = dir.read("BestPoint");
    const std::vector<Dense> b = best_point(after);
    ASSERT_EQ(b.size(), 2u) << after;
    Reference end(m.d);
    end.set_point(b);
    const double reached = end.logl();
    EXPECT_NEAR(std::stod(after), reached, 1e-6 + 1e-9 * std::abs(reached)) << after;
    EXPECT_GE(reached, logl - 1e-6) << std::setprecision(17) << reached << " " << logl;
  }
}

// A continuation (-c) from BestPoint at the dense maximum whose residual
// pivots were changed to 1.25e-5 and 2e-5 of the square of each trait's
// unit: both lie above 1e-5, the limit the run lowers to for them, and the
// steps on the factors' columns go on under it. A probe of the columns at
// zero whose evaluation is refused gives no slopes, and the steps go on
// from the point: status 0 at the maximum (the residual at rank 0, the
// joint matrix at rank 3, residual_at_rank_zero_top, within the criterion
// below it), or status 4 said in words
// (the estimation ended without convergence), with BestPoint's log L (its
// header) that of the dense reference at its matrices and no lower than
// the dense log L of the changed point. (Before, the probe's refused
// evaluation left no equations, its slopes were taken all the same, and
// the run stopped with "Internal error: derivatives_mmm ...", status 3.)
// The REML maximum of the case of full rank drawn on 48 animals over the
// matrices at the ranks it takes: the residual at rank 0 (each recorded
// animal's direct effect takes the whole residual), the joint matrix at
// rank 3, by the dense steps from the point `from`.
double residual_at_rank_zero_top(const Description& d, const std::vector<Dense>& from) {
  Reference at_zero(d);
  at_zero.set_point(from);
  at_zero.set_fitted_rank(0, 0);
  at_zero.set_fitted_rank(1, 3);
  return at_zero.maximise(3000);
}

TEST(SocialTraits, ContinuationUnderTheLoweredLimitTakesNoSlopesFromARefusedProbe) {
  for (const UnitCase& u : kUnits) {
    SCOPED_TRACE(u.name);
    OneThread one;
    Maximum m{two_trait_case(u.unit, 7ul, 1, true, 1), {}, 0.0};
    Reference semidefinite(m.d);
    m.logl = semidefinite.maximise_semidefinite();
    m.point = semidefinite.point();
    TempDir dir;
    write_case(dir, m.d, m.point);
    const ChangedPoint p = residual_changed(dir, m, 2e-5);
    ASSERT_FALSE(p.text.empty());
    dir.write("BestPoint", p.text);
    const RunResult c = run_tarsil(dir.path(), {"-c", "--batch", "m.par"});
    EXPECT_TRUE(c.status == 0 || c.status == 4) << "status " << c.status << "\n" << tail(c.out);
    EXPECT_EQ(c.out.find("Internal error"), std::string::npos) << tail(c.out);
    EXPECT_EQ(c.err.find("Internal error"), std::string::npos) << c.err;
    if (c.status != 0 && c.status != 4) continue;
    if (c.status == 4) {
      EXPECT_NE(c.out.find("Estimation ended WITHOUT CONVERGENCE"), std::string::npos) << tail(c.out);
      EXPECT_NE(c.out.find("continue the estimation from it with run option -c"), std::string::npos) << tail(c.out);
    }
    const std::string after = dir.read("BestPoint");
    const std::vector<Dense> b = best_point(after);
    ASSERT_EQ(b.size(), 2u) << after;
    Reference end(m.d);
    end.set_point(b);
    const double reached = end.logl();
    EXPECT_NEAR(std::stod(after), reached, 1e-6 + 1e-9 * std::abs(reached)) << after;
    EXPECT_GE(reached, p.logl - 1e-6) << std::setprecision(17) << reached << " " << p.logl;
    // (The maximum lies at the residual of rank 0, above the dense steps'
    // maximum over the semi-definite matrices from the point, m.logl: the
    // estimation holds the residual's pivots at the lowest limit, within
    // the criterion on the change in log L, 5e-4, below it.)
    if (c.status == 0) {
      const double top = residual_at_rank_zero_top(m.d, m.point);
      EXPECT_GT(reached, top - 5e-4) << std::setprecision(17) << reached << " " << top << "\n" << after;
      EXPECT_LT(reached, top + 1e-6) << std::setprecision(17) << reached << " " << top;
    }
  }
}

// The case of full rank drawn on the animals of the others (48, in 12
// pens): its REML maximum over the semi-definite matrices, the residual's
// included, lies at a residual matrix of 0 (each recorded animal's direct
// effect takes the whole residual) with the joint matrix at rank 3: the
// dense maximum there (residual at rank 0, the joint matrix at rank 3)
// stands above every other combination of ranks the dense steps reach,
// the same in both units to 1e-8. The estimation holds the residual's
// pivots at the lowest limit for small pivots (1e-5 of the square of their
// trait's unit), which costs about 1e-4 in log L against pivots of 0, so
// that its maximum lies within the criterion on the change in log L
// (5e-4) below that one and never above it. AI-REML from the parameter
// file, AI-REML after EM or PX-EM rounds, plain EM and PX-EM rounds (the
// check by AI-REML after them judging the pivots held at the lowest limit
// by AI-REML's criterion, not by the rounds' finer 1e-6) and Powell's
// search end there with status 0, in two units, the joint matrix at rank 3
// (a row at zero in BestPoint); the simplex ends at its limit of iterates
// with status 4, said in words, and -c from its end by each maximiser
// ends at the maximum with status 0. -c from each other end's BestPoint
// ends there with status 0
// (the point read as the estimation held it: in the order of the largest
// variance first the residual's second pivot of the point stood at 8.3e-6
// of its trait's variance, below the lowest limit, and the continuation
// refused the file), and -c once more stays there with status 0, its
// note of the pivots held at the limit stating what they cost. Each
// BestPoint states the dense log L of its matrices. (Before, AI-REML and
// EM or PX-EM rounds ended with status 4 about 3.0 and 2.5 below it: the
// steps on the factor's columns, handed the point where an iterate of
// AI-REML rose by less than 1, found no rise along the step of the
// average information at any halving down to a thousandth, the
// residual's last pivot at its floor, and ended the estimation; Powell's
// search ended 0.008 below it the same way, and -c from the maximum the
// same way with status 4, its promise of 1.9 that of the pivots held at
// their floor, and -c from AI-REML's end refused its own BestPoint; a
// continuation that the steps on the factors' columns ended noted a cost
// of 0.0e+00; after plain EM and PX-EM rounds, 5000 of them, the check
// ended with status 4 at the maximum AI-REML ends at with status 0: it
// judged the cost of the residual's pivots held at the lowest limit,
// 9.9e-5, by the rounds' criterion, 1e-6; and -c by AI-REML from the
// simplex's end stopped 0.28 below the maximum with status 4: each step of
// the average information took the residual's first diagonal, on the log
// scale, to its floor and the other parameters the whole step that
// assumed it went further, and its iterates crept at a tenth of a step.)
TEST(SocialTraits, ResidualGoingSingularEndsAtTheMaximumWithinTheLimitForSmallPivots) {
  for (const UnitCase& u : kUnits) {
    SCOPED_TRACE(u.name);
    OneThread one;
    const Description d = two_trait_case(u.unit, 7ul, 1, true, 1);
    Reference semidefinite(d);
    const double with_residual = semidefinite.maximise_semidefinite();
    ASSERT_EQ(null_dimension(semidefinite.point()[1], 1e-8), 1) << upper_text(semidefinite.point()[1]);
    const double top = residual_at_rank_zero_top(d, semidefinite.point());
    ASSERT_GT(top, with_residual + 0.1);
    Reference start(d);
    const std::vector<Dense> p0 = start.point();
    // BestPoint's matrices in dir: the dense log L there, checked against
    // the file's own header.
    auto logl_of_file = [&](const TempDir& dir) {
      const std::string written = dir.read("BestPoint");
      const std::vector<Dense> p = best_point(written);
      EXPECT_EQ(p.size(), 2u) << written;
      if (p.size() != 2u) return -HUGE_VAL;
      Reference at(d);
      at.set_point(p);
      const double logl = at.logl();
      EXPECT_NEAR(std::stod(written), logl, 1e-6 + 1e-9 * std::abs(logl)) << written;
      EXPECT_EQ(null_dimension(p[1], 1e-12), 1) << written;
      return logl;
    };
    for (const char* road : {"AI-REML", "--emai", "--pxai", "--emalg", "--pxem", "--powell", "--simplex"}) {
      SCOPED_TRACE(road);
      const bool simplex = std::string(road) == "--simplex";
      TempDir dir;
      write_case(dir, d, p0);
      std::vector<std::string> args;
      if (road[0] == '-') args.push_back(road);
      args.insert(args.end(), {"--batch", "m.par"});
      const RunResult run = run_tarsil(dir.path(), args);
      if (simplex) {
        EXPECT_EQ(run.status, 4) << tail(run.out);
        EXPECT_NE(run.out.find("Estimation ended WITHOUT CONVERGENCE"), std::string::npos) << tail(run.out);
        EXPECT_NE(run.out.find("SIMPLEX: the iterate limit"), std::string::npos) << tail(run.out);
      } else {
        EXPECT_EQ(run.status, 0) << tail(run.out);
        const double logl = logl_of_file(dir);
        EXPECT_GT(logl, top - 5e-4) << std::setprecision(17) << logl << " " << top;
        EXPECT_LT(logl, top + 1e-6) << std::setprecision(17) << logl << " " << top;
      }
      // From the simplex's end (some 0.48 below the maximum, the joint
      // matrix at full rank), -c by each maximiser ends at the maximum
      // with status 0, the joint matrix at rank 3 (the simplex given 3000
      // iterates: from that end its default 1000 end at their limit again,
      // 0.017 below, with status 4; given more it meets its own criterion
      // and the check by AI-REML goes on to the maximum); the runs from the
      // point below go on from AI-REML's.
      if (simplex) {
        const std::string end = dir.read("BestPoint");
        ASSERT_EQ(best_point(end).size(), 2u) << end;
        for (const char* by : {"--emai", "--pxai", "--emalg", "--pxem", "--powell", "--simplex3000", "AI-REML"}) {
          SCOPED_TRACE(std::string("-c by ") + by + " from the simplex's end");
          dir.write("BestPoint", end);
          std::vector<std::string> c_args = {"-c"};
          if (by[0] == '-') c_args.push_back(by);
          c_args.insert(c_args.end(), {"--batch", "m.par"});
          const RunResult c = run_tarsil(dir.path(), c_args);
          EXPECT_EQ(c.status, 0) << tail(c.out);
          const double logl = logl_of_file(dir);
          EXPECT_GT(logl, top - 5e-4) << std::setprecision(17) << logl << " " << top;
          EXPECT_LT(logl, top + 1e-6) << std::setprecision(17) << logl << " " << top;
        }
      }
      for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again == 0 ? "-c" : "-c again");
        const RunResult c = run_tarsil(dir.path(), {"-c", "--batch", "m.par"});
        EXPECT_EQ(c.status, 0) << tail(c.out);
        const double logl = logl_of_file(dir);
        EXPECT_GT(logl, top - 5e-4) << std::setprecision(17) << logl << " " << top;
        EXPECT_LT(logl, top + 1e-6) << std::setprecision(17) << logl << " " << top;
        // The note of the held pivots states their cost: to first order
        // log L at pivots of 0, top, less log L at the pivots held, as
        // log L is linear in a pivot near 0 (half the slope in the factor's
        // diagonal times the diagonal); the end lies within its own
        // convergence of the maximum under the limit, so within 30 %.
        const std::string said = "Holding it there costs about ";
        const std::size_t at = c.out.find(said);
        ASSERT_NE(at, std::string::npos) << tail(c.out);
        const double cost = std::stod(c.out.substr(at + said.size()));
        EXPECT_NEAR(cost, top - logl, 0.3 * (top - logl)) << std::setprecision(17) << cost << " " << top - logl;
      }
    }
  }
}

// The iterative solvers (--solvit: the conjugate gradients preconditioned
// by over-relaxation; --solvita: by the diagonal blocks; --solvitgs:
// Gauss-Seidel) solve the equations of the factor of the joint matrix,
// u = T w, the rows at zero exactly 0: at the dense maximum over the
// semi-definite matrices as the parameter file gives it and from
// BestPoint as --like1 writes it (-c) and as an earlier version's file
// (each row at zero at its pivot, 1e-8 of its trait's variance, which the
// run takes as 0), at the parameter file's start and at the maximum of the
// case of full rank (both inside): status 0, converged, the fixed and
// random solutions within 1e-6 (relative to the larger of each and the
// root mean square of its kind) of the dense solutions at the point, in
// two units (the solvers write no residuals). (Before, the runs were refused with the parameter file.)
TEST(SocialTraits, IterativeSolversEndAtTheDenseSolutions) {
  for (const UnitCase& u : kUnits) {
    SCOPED_TRACE(u.name);
    OneThread one;
    const Maximum m = dense_maximum(u.unit);
    const Maximum inside = dense_maximum_inside(u.unit);
    ASSERT_GE(null_dimension(m.point[1], 1e-8), 1) << upper_text(m.point[1]);
    ASSERT_EQ(null_dimension(inside.point[1], 1e-8), 0) << upper_text(inside.point[1]);
    // Each solver's options, and whether it writes the residuals (the
    // dense solution does).
    const struct {
      std::vector<std::string> options;
      bool residuals;
    } solvers[] = {{{"--solvit12"}, false},           {{"--solvita12"}, false}, {{"--solvitgs14"}, false},
                   {{"--solvit12", "--donly"}, false}, {{"--solve"}, true}};
    const auto solve_each = [&](const TempDir& dir, Reference& at, const std::vector<std::string>& extra) {
      for (const auto& solver : solvers) {
        std::vector<std::string> args = solver.options;
        SCOPED_TRACE(args.back());
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--batch", "m.par"});
        for (const auto& f : std::filesystem::directory_iterator(dir.path()))
          if (f.path().filename().string().rfind("RnSoln_", 0) == 0 || f.path().filename() == "FixSolutions.out" ||
              f.path().filename() == "Residuals.dat")
            std::filesystem::remove(f.path());
        const RunResult r = run_tarsil(dir.path(), args);
        ASSERT_EQ(r.status, 0) << tail(r.out);
        if (!solver.residuals) {
          EXPECT_NE(r.out.find("Iterative solution converged after"), std::string::npos) << tail(r.out);
        }
        EXPECT_NE(r.out.find("the random effects enter the equations through the factors of their matrices"),
                  std::string::npos)
            << tail(r.out);
        reference::Differences diffs;
        reference::compare_solutions(at, dir.path(), diffs, 1e-6, solver.residuals);
        EXPECT_TRUE(diffs.empty()) << diffs.text();
      }
    };
    // The points as the parameter file gives them.
    const struct {
      const char* name;
      const Maximum* of;
      bool start;
    } points[] = {{"at the dense maximum", &m, false}, {"at the start", &m, true}, {"at the maximum inside", &inside, false}};
    for (const auto& p : points) {
      SCOPED_TRACE(p.name);
      Reference at(p.of->d);
      if (!p.start) at.set_point(p.of->point);
      TempDir dir;
      write_case(dir, p.of->d, at.point());
      solve_each(dir, at, {});
    }
    // From BestPoint at the dense maximum.
    TempDir dir;
    write_case(dir, m.d, m.point);
    const RunResult first = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
    ASSERT_EQ(first.status, 0) << tail(first.out);
    const std::string written = dir.read("BestPoint");
    const std::vector<Dense> p = best_point(written);
    ASSERT_EQ(p.size(), 2u) << written;
    Reference at(m.d);
    at.set_point(p);
    Dense g = p[1];
    const std::vector<double> units = bestpoint_units(written);
    ASSERT_EQ(units.size(), 2u) << written;
    rows_at_zero_at_their_pivot(4, [&](int i, int j) -> double& { return g(i, j); },
                                {units[0], units[1], units[0], units[1]},
                                {p[0](0, 0), p[0](1, 1), p[0](0, 0), p[0](1, 1)});
    const std::string earlier = with_bestpoint_line(written, 2, reference::upper_of(g));
    for (const std::string* file : {&written, &earlier}) {
      SCOPED_TRACE(file == &written ? "-c from BestPoint as written" : "-c from an earlier version's BestPoint");
      dir.write("BestPoint", *file);
      solve_each(dir, at, {"-c"});
      EXPECT_EQ(dir.read("BestPoint"), *file) << "the solvers leave BestPoint as it was";
    }
  }
}

// The case of d (its records one trait a line, as a simulation takes them:
// trait 1's record of each animal, then trait 2's) at the point p in dir.
void write_trait_lines_case(const TempDir& dir, const Description& d, const std::vector<Dense>& p) {
  Description lines = d;
  lines.traits_on_one_line = false;
  lines.lines.clear();
  for (const reference::DataLine& l : d.lines)
    for (int t = 1; t <= 2; ++t) lines.lines.push_back({t, l.values});
  dir.write("d.dat", reference::data_file(lines));
  dir.write("p.ped", reference::pedigree_file(d));
  std::ostringstream f;
  f << "ANALYSIS MRR 2\nDATA d.dat\n";
  for (int t = 1; t <= 2; ++t) f << "TR" << t << " trait\nid\nsoc\npen " << d.columns[2].levels << "\nsex 2\ny" << t << "\n";
  f << "END\nPEDS p.ped\nMODEL\nFIX sex 1 2\nEXT pen 1 2\nRAN id(1,ONE) NRM 1 2\nRAN soc(1,ONE) NRM 1 2\nRRC sex\n"
    << "TRAIT y1 1 -999999\nTRAIT y2 2 -999999\nEND\nVAR id+soc 4\n" << upper_text(p[1]) << "\nVAR residual 2 HOM\n"
    << upper_text(p[0]) << "\nSPECIAL\nSOCIAL soc pen " << kPen << "\nEND\n";
  dir.write("m.par", f.str());
}

// The simulation (--simul) draws the effects of the joint matrix as T w,
// T its factor as given, w standard normal, through the pedigree, and each
// record carries its animal's direct effect and the social effects of its
// three pen mates. From 300 replicates of the 48 animals with records (two
// records each, one a trait): the sample covariance S of each animal's four
// effects (the parts of its records: the direct effect of each trait and its
// own social effect of each trait) lies within five standard errors of its
// expectation, G times the mean of the diagonal of the relationships A among
// those animals: S_jk = sum u_ij u_ik / (N R) of N animals and R replicates,
// Var(S_jk) = (G_jj G_kk + G_jk^2) sum_il A_il^2 / (N^2 R) (the effects
// normal, u = (A^(1/2) x T) w). Every record is its trait's mean, its
// residual, its direct effect and the sum of its mates' social effects of
// its trait, to the printed digits. At a point with rows at zero, the
// social effect of trait 1 six tenths of the direct one and that of trait 2
// 0 (rank 2), the social effect of trait 2 is exactly 0 in every record and
// the social effect of trait 1 is 0.6 times the direct one to the rounding;
// in two units. (Before, the run was refused with the parameter file; a
// matrix below full rank is refused before the data, as it was, for every
// other random effect.)
TEST(SocialTraits, SimulationDrawsTheEffectsByTheFactor) {
  constexpr int kReplicates = 300;
  for (const UnitCase& u : kUnits) {
    SCOPED_TRACE(u.name);
    OneThread one;
    const Description d = two_trait_case(u.unit, 7ul);
    const double u2 = u.unit * u.unit;
    std::vector<Dense> full = Reference(d).point();
    std::vector<Dense> at_zero = full;
    {
      const double a = 0.5 * u2, b = 0.4 * u2, c = 0.1 * u2;
      at_zero[1] = reference::from_upper(4, {a, c, 0.6 * a, 0.0, b, 0.6 * c, 0.0, 0.36 * a, 0.0, 0.0});
    }
    ASSERT_EQ(null_dimension(full[1], 1e-12), 0);
    ASSERT_EQ(null_dimension(at_zero[1], 1e-12), 2);
    // The relationships among the animals with records.
    std::vector<std::array<int, 3>> ped;
    for (const reference::PedigreeLine& p : d.pedigree)
      ped.push_back({static_cast<int>(p.id), static_cast<int>(p.sire), static_cast<int>(p.dam)});
    const std::vector<double> nrm = tabular_nrm(ped);
    const int na = static_cast<int>(ped.size());
    double trace = 0.0, squares = 0.0;
    for (int i = kFounders; i < na; ++i) {
      trace += nrm[static_cast<std::size_t>(i * na + i)];
      for (int l = kFounders; l < na; ++l) squares += std::pow(nrm[static_cast<std::size_t>(l * na + i)], 2);
    }
    const double n = kAnimals;
    for (const bool rows_at_zero : {false, true}) {
      SCOPED_TRACE(rows_at_zero ? "at a point with rows at zero" : "at a point of full rank");
      const Dense& g = (rows_at_zero ? at_zero : full)[1];
      TempDir dir;
      write_trait_lines_case(dir, d, rows_at_zero ? at_zero : full);
      const RunResult r = run_tarsil(dir.path(), {"--simul" + std::to_string(kReplicates), "--fixseeds", "--batch", "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      Dense s(4, 4);
      int zeros = 0, multiples = 0, consistent = 0, records = 0;
      for (int rep = 1; rep <= kReplicates; ++rep) {
        char name[32];
        std::snprintf(name, sizeof name, "SimData%03d.dat", rep);
        std::istringstream in(dir.read(name));
        // Each line: trait, id, soc, pen, sex, record, residual, direct
        // part, own social part.
        struct Line {
          int trait, id, pen;
          double y, e, direct, social;
        };
        std::vector<Line> lines;
        for (std::string text; std::getline(in, text);) {
          std::istringstream f(text);
          Line l{};
          double soc = 0, sex = 0;
          ASSERT_TRUE(f >> l.trait >> l.id >> soc >> l.pen >> sex >> l.y >> l.e >> l.direct >> l.social) << text;
          lines.push_back(l);
        }
        ASSERT_EQ(lines.size(), 2u * kAnimals) << name;
        std::vector<std::array<double, 4>> effects(static_cast<std::size_t>(na + 1), std::array<double, 4>{});
        for (const Line& l : lines) {
          effects[static_cast<std::size_t>(l.id)][static_cast<std::size_t>(l.trait - 1)] = l.direct;
          effects[static_cast<std::size_t>(l.id)][static_cast<std::size_t>(l.trait + 1)] = l.social;
        }
        // The record less its residual, direct effect and mates' social
        // effects: the trait's mean, the same in every record of the trait.
        std::array<std::vector<double>, 2> mean;
        for (const Line& l : lines) {
          double mates = 0.0;
          for (const Line& m : lines)
            if (m.trait == l.trait && m.pen == l.pen && m.id != l.id) mates += m.social;
          mean[static_cast<std::size_t>(l.trait - 1)].push_back(l.y - l.e - l.direct - mates);
        }
        for (int t = 0; t < 2; ++t)
          for (const double m : mean[static_cast<std::size_t>(t)]) {
            ++records;
            if (std::abs(m - mean[static_cast<std::size_t>(t)][0]) <= 1e-9 * u.unit * 10.0) ++consistent;
          }
        for (int id = kFounders + 1; id <= na; ++id) {
          const std::array<double, 4>& v = effects[static_cast<std::size_t>(id)];
          for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) s(j, k) += v[static_cast<std::size_t>(j)] * v[static_cast<std::size_t>(k)];
          if (rows_at_zero) {
            if (v[3] == 0.0) ++zeros;
            if (std::abs(v[2] - 0.6 * v[0]) <= 1e-12 * std::sqrt(g(0, 0)) * 10.0) ++multiples;
          }
        }
      }
      EXPECT_EQ(consistent, records);
      if (rows_at_zero) {
        EXPECT_EQ(zeros, kAnimals * kReplicates);
        EXPECT_EQ(multiples, kAnimals * kReplicates);
      }
      for (int j = 0; j < 4; ++j)
        for (int k = j; k < 4; ++k) {
          const double mean_s = s(j, k) / (n * kReplicates), expected = g(j, k) * trace / n;
          const double sd = std::sqrt((g(j, j) * g(k, k) + g(j, k) * g(j, k)) * squares / (n * n * kReplicates));
          EXPECT_LE(std::abs(mean_s - expected), 5.0 * sd + 1e-12 * u2)
              << "element (" << j + 1 << "," << k + 1 << "): " << mean_s << " for " << expected << ", s.e. " << sd;
        }
    }
    // On both sides of the rounding of an exact zero (1e-13 of the matrix's
    // largest variance): the social variance of trait 2 at -1e-15 u^2 is a
    // row at zero, drawn as exactly 0; at -1e-9 u^2 the matrix is not
    // semi-definite and is refused before the data, naming its VAR line.
    for (const double pivot : {-1e-15, -1e-9}) {
      SCOPED_TRACE(pivot);
      std::vector<Dense> p = at_zero;
      p[1](3, 3) = pivot * u2;
      TempDir dir;
      write_trait_lines_case(dir, d, p);
      const RunResult r = run_tarsil(dir.path(), {"--simul", "--fixseeds", "--batch", "m.par"});
      if (pivot > -1e-12) {
        ASSERT_EQ(r.status, 0) << tail(r.out);
        std::istringstream in(dir.read("SimData001.dat"));
        // Each line: trait, id, soc, pen, sex, record, residual, direct part,
        // own social part; trait 2's social parts exactly 0, trait 1's not.
        int lines = 0, second = 0, zeros = 0;
        for (std::string text; std::getline(in, text); ++lines) {
          std::istringstream f(text);
          double v[9] = {};
          for (double& x : v) f >> x;
          if (v[0] == 2.0) ++second;
          if ((v[8] == 0.0) == (v[0] == 2.0)) ++zeros;
        }
        EXPECT_EQ(lines, 2 * kAnimals);
        EXPECT_EQ(second, kAnimals);
        EXPECT_EQ(zeros, lines);
        continue;
      }
      EXPECT_EQ(r.status, 1) << tail(r.out);
      EXPECT_NE(r.out.find("VAR id+soc on line 26 of \"m.par\": the covariance matrix is not positive semi-definite\n"
                           "  ... the simulation draws from it as given\n    pivot no. 4 is"),
                std::string::npos)
          << tail(r.out);
      EXPECT_NE(r.out.find("-> give a positive semi-definite matrix: each pivot above zero, or a row at zero\n"
                           "     an exact combination of the rows before it (its pivot 0)"),
                std::string::npos)
          << tail(r.out);
      EXPECT_EQ(r.out.find("Pedigree file"), std::string::npos) << "refused before the data";
    }
  }
}

// Sampling (--samplecov on the scale of the covariances, --sample on that
// of the parameters) from the files of an estimation in the factor form,
// in two units: at the maximum of the case of full rank (inside) and at the
// dense maximum with rows at zero. AvInfoCovs holds the sampling
// covariances of the 13 components (the residual's, then the joint
// matrix's), the inverse of the dense average information at BestPoint's
// point (at the rank of the point where it has rows at zero, the
// reference's matrix fitted at that rank), to 1e-6 of the root of the
// product of their variances. Inside, the 4000 draws on the covariance
// scale have the estimates as their mean within five standard errors
// (sqrt(v / N)) and those variances within five standard errors of a
// sample variance of normal draws (v sqrt(2 / (N - 1))); at the maximum
// with rows at zero every draw of the joint matrix, on either scale, keeps
// its rows at zero (its eigenvalues below 1e-10 of the largest as many as
// the point's), from BestPoint as written and from an earlier version's
// file (the rows at zero at their pivot, 1e-8 of the trait's variance),
// and the summary counts no draw off the semi-definite matrices. Beside residual classes of the control variable (HET) the runs
// are refused, as in every other random regression, status 1, nothing
// drawn. (Before, the runs were refused with the parameter file.)
TEST(SocialTraits, SamplingDrawsFromTheDenseSamplingCovariances) {
  constexpr int kDraws = 4000;
  for (const UnitCase& u : kUnits) {
    SCOPED_TRACE(u.name);
    OneThread one;
    for (const bool inside : {true, false}) {
      SCOPED_TRACE(inside ? "the maximum inside" : "the maximum with rows at zero");
      const Maximum m = inside ? dense_maximum_inside(u.unit) : dense_maximum(u.unit);
      const int rows_at_zero = null_dimension(m.point[1], 1e-8);
      ASSERT_EQ(rows_at_zero == 0, inside) << upper_text(m.point[1]);
      TempDir dir;
      write_case(dir, m.d, Reference(m.d).point());
      const RunResult e = run_tarsil(dir.path(), {"--batch", "m.par"});
      ASSERT_EQ(e.status, 0) << tail(e.out);
      const std::vector<Dense> p = best_point(dir.read("BestPoint"));
      ASSERT_EQ(p.size(), 2u) << dir.read("BestPoint");
      ASSERT_EQ(null_dimension(p[1], 1e-12), rows_at_zero) << dir.read("BestPoint");
      Reference at(m.d);
      at.set_point(p);
      if (!inside) at.set_fitted_rank(1, 4 - rows_at_zero);
      const auto dense = at.sampling_covariances();
      const SamplingCovariances file = sampling_covariances(dir.read("AvInfoCovs"));
      ASSERT_EQ(file.n, 13) << dir.read("AvInfoCovs");
      ASSERT_EQ(dense.h.size(), 13u);
      for (int i = 1; i <= 13; ++i)
        for (int j = i; j <= 13; ++j) {
          const double want = dense.h[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
          const double scale = std::sqrt(std::abs(dense.h[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(i - 1)] *
                                                  dense.h[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(j - 1)]));
          EXPECT_NEAR(file.at(i, j), want, 1e-6 * scale) << "(" << i << "," << j << ")";
        }
      // BestPoint as written and, at rows at zero, as an earlier version's
      // file (each row at zero at its pivot, 1e-8 of its trait's variance).
      const std::string written = dir.read("BestPoint");
      std::vector<std::string> files = {written};
      if (!inside) {
        Dense g = p[1];
        const std::vector<double> units = bestpoint_units(written);
        ASSERT_EQ(units.size(), 2u) << written;
        rows_at_zero_at_their_pivot(4, [&](int i, int j) -> double& { return g(i, j); },
                                    {units[0], units[1], units[0], units[1]},
                                    {p[0](0, 0), p[0](1, 1), p[0](0, 0), p[0](1, 1)});
        files.push_back(with_bestpoint_line(written, 2, reference::upper_of(g)));
      }
      for (const std::string& file : files) {
        for (const char* run : {"--samplecov", "--sample"}) {
          SCOPED_TRACE(run);
          SCOPED_TRACE(&file == &files[0] ? "BestPoint as written" : "an earlier version's BestPoint");
          dir.write("BestPoint", file);
          const RunResult r = run_tarsil(dir.path(), {run + std::to_string(kDraws), "--fixseeds", "--batch", "m.par"});
          ASSERT_EQ(r.status, 0) << tail(r.out);
          const auto draws = numbers_by_line(dir.read("CovSamples_ALL.dat"));
          ASSERT_EQ(draws.size(), static_cast<std::size_t>(kDraws));
          const std::string summary = dir.read("SumSampleAI.out");
          if (!inside) {
            int kept = 0;
            for (const auto& d : draws) {
              ASSERT_EQ(d.size(), 13u);
              const Dense g = reference::from_upper(4, std::vector<double>(d.begin() + 3, d.end()));
              if (null_dimension(g, 1e-10) == rows_at_zero) ++kept;
            }
            EXPECT_EQ(kept, kDraws);
            EXPECT_NE(summary.find("No. of samples not positive semi-definite = 0 of"), std::string::npos) << summary;
            continue;
          }
          if (std::string(run) != "--samplecov") continue;
          // The estimates: the residual's, then the joint matrix's.
          std::vector<double> estimate = reference::upper_of(p[0]);
          for (const double x : reference::upper_of(p[1])) estimate.push_back(x);
          for (int c = 0; c < 13; ++c) {
            double mean = 0.0, var = 0.0;
            for (const auto& d : draws) mean += d[static_cast<std::size_t>(c)] / kDraws;
            for (const auto& d : draws) var += std::pow(d[static_cast<std::size_t>(c)] - mean, 2) / (kDraws - 1);
            const double v = dense.h[static_cast<std::size_t>(c)][static_cast<std::size_t>(c)];
            EXPECT_NEAR(mean, estimate[static_cast<std::size_t>(c)], 5.0 * std::sqrt(v / kDraws)) << "component " << c + 1;
            EXPECT_NEAR(var, v, 5.0 * v * std::sqrt(2.0 / (kDraws - 1))) << "component " << c + 1;
          }
        }
      }
    }
  }
  // A residual matrix for each sex (HET 2): not sampled.
  const Description d = two_trait_case(1.0, 7ul);
  TempDir dir;
  write_case(dir, d, Reference(d).point());
  std::string par = dir.read("m.par");
  const std::size_t at = par.find("VAR residual 2 HOM\n"), end = par.find("SPECIAL\n");
  ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << par;
  std::istringstream values(par.substr(at + 19, end - at - 19));
  std::string classes = "VAR residual 2 HET 2\n";
  std::string line, upper;
  while (std::getline(values, line)) upper += " " + line;
  classes += "1 1" + upper + "\n2 2" + upper + "\n";
  dir.write("m.par", par.substr(0, at) + classes + par.substr(end));
  for (const char* run : {"--sample10", "--samplecov10"}) {
    SCOPED_TRACE(run);
    const RunResult r = run_tarsil(dir.path(), {run, "--fixseeds", "--batch", "m.par"});
    EXPECT_EQ(r.status, 1) << tail(r.out);
    EXPECT_NE(r.out.find(" --sample not implemented for random regression analyses\n"
                         " ... \"m.par\" is a random-regression analysis: sampling (--sample, --samplecov) takes none, "
                         "nothing is drawn\n ... (but the joint matrix of a direct and a social effect of several traits "
                         "beside one residual matrix)"),
              std::string::npos)
        << tail(r.out);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "CovSamples_ALL.dat"));
  }
}

// The check of the joint matrix before the data, in every unit of the
// records: the social effect of each trait 0.6 times its direct effect
// (rank 2), the social variance of trait 2 raised by x u^2, so that the
// pivot of its row after the direct rows is x u^2, a share x / (0.36 b + x)
// of its row's variance (b = 0.4 the direct variance of trait 2 over u^2).
// An exact zero (within 1e-13 of the matrix's largest variance, 0.5 u^2) is
// a row at zero: the run draws the social effect of trait 2 as 0.6 times
// the direct one, to the rounding; a pivot above it whose share is at least
// 1e-11 is drawn as given; one below zero is refused before the data,
// naming the VAR line. (Before, the pivot was judged in the units it was
// given in: 1e-9 u^2 refused in records x 1e-4 and x 0.007.)
TEST(SocialTraits, SimulationJudgesThePivotsOfTheJointMatrixInEveryUnit) {
  struct Pivot {
    double x;
    bool accepted, at_zero;
  };
  const Pivot pivots[] = {{0.0, true, true},    {-1e-15, true, true}, {1e-15, true, true},
                          {1e-9, true, false},  {1e-3, true, false},  {-1e-9, false, false}};
  for (const double unit : {1e-4, 0.007, 1.0, 37.0, 1e4}) {
    const Description d = two_trait_case(unit, 7ul);
    const double u2 = unit * unit, a = 0.5 * u2, b = 0.4 * u2, c = 0.1 * u2;
    std::vector<Dense> p = Reference(d).point();
    for (const Pivot& v : pivots) {
      std::ostringstream what;
      what << "records x " << unit << ", pivot " << v.x << " u^2";
      SCOPED_TRACE(what.str());
      p[1] = reference::from_upper(4, {a, c, 0.6 * a, 0.6 * c, b, 0.6 * c, 0.6 * b, 0.36 * a, 0.36 * c,
                                       0.36 * b + v.x * u2});
      TempDir dir;
      write_trait_lines_case(dir, d, p);
      const RunResult r = run_tarsil(dir.path(), {"--simul", "--fixseeds", "--batch", "m.par"});
      if (!v.accepted) {
        EXPECT_EQ(r.status, 1) << tail(r.out);
        EXPECT_NE(r.out.find("VAR id+soc on line 26 of \"m.par\": the covariance matrix is not positive semi-definite"),
                  std::string::npos)
            << tail(r.out);
        EXPECT_EQ(r.out.find("Pedigree file"), std::string::npos) << "refused before the data";
        continue;
      }
      EXPECT_EQ(r.status, 0) << tail(r.out);
      if (r.status != 0) continue;
      // Each line: trait, id, soc, pen, sex, record, residual, direct part,
      // own social part; trait 2's social part 0.6 times its direct part
      // at a row at zero, and apart from it by some sqrt(x) u (a
      // deviation of 1e-9 u^2 lies below the printed digits).
      std::istringstream in(dir.read("SimData001.dat"));
      int lines = 0, multiples = 0, drawn = 0;
      for (std::string text; std::getline(in, text);) {
        std::istringstream f(text);
        double x[9] = {};
        for (double& e : x) f >> e;
        if (x[0] != 2.0) continue;
        ++lines;
        if (x[7] != 0.0) ++drawn;
        if (std::abs(x[8] - 0.6 * x[7]) <= 1e-12 * std::sqrt(b) * 10.0) ++multiples;
      }
      EXPECT_EQ(lines, kAnimals);
      EXPECT_EQ(drawn, lines);
      if (v.at_zero) {
        EXPECT_EQ(multiples, lines);
      }
      if (v.x >= 1e-3) {
        EXPECT_LT(multiples, lines / 2);
      }
    }
  }
}

// --ampair lays each record's random effects at its own individual's
// equations, and a social effect acts at those of the record's group
// mates: beside a SOCIAL line the run is refused once the data are read,
// status 1, naming the social effect, the SOCIAL line and the solvers to
// give, writing no solution file; in one trait (the example of pens of
// four) and in two. (Before, the example ended with status 0 and
// solutions up to 1.6 from those of --solvit and --blup, whose root mean
// square is 0.82; the case of two traits was refused with the parameter
// file.)
TEST(SocialTraits, PairedRecodingIsRefusedBesideSocialEffects) {
  const struct {
    const char* name;
    bool example;
    const char* place;
  } cases[] = {{"one trait: the example", true, "line 33 of \"social.par\""}, {"two traits", false, "line 36 of \"m.par\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string par = "m.par";
    if (c.example) {
      par = "social.par";
      for (const char* f : {"social.par", "social.dat", "social.ped"})
        dir.write(f, read_file(source_path(std::string("examples/social/") + f)));
    } else {
      const Description d = two_trait_case(1.0, 7ul);
      write_case(dir, d, Reference(d).point());
    }
    const RunResult r = run_tarsil(dir.path(), {"--ampair", "--batch", par});
    EXPECT_EQ(r.status, 1) << tail(r.out);
    EXPECT_NE(r.out.find("\"SOLVIT\": run option --ampair solves each record's random effects at its own individual's equations,"),
              std::string::npos)
        << tail(r.out);
    EXPECT_NE(r.out.find(std::string("the social effect \"") + (c.example ? "social" : "soc") +
                         "\" (SPECIAL SOCIAL, " + c.place + ") acts at those of\n"),
              std::string::npos)
        << tail(r.out);
    EXPECT_NE(r.out.find("the group mates of each record: solve with --solvit (or --solvita, --solvitgs) instead"),
              std::string::npos)
        << tail(r.out);
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
      EXPECT_NE(f.path().filename().string().rfind("RnSoln_", 0), 0u) << f.path();
  }
}

// The other runs refuse the layout with the parameter file, before any
// data, with status 1: a line names the file, the VAR line of the joint
// matrix, the SOCIAL line and the runs that take it (the single step,
// the validation of penalised points, the summary of iterates and Gibbs
// sampling take no equations of the factor; the iterative solvers take it,
// IterativeSolversEndAtTheDenseSolutions, the simulation draws from the
// factor, SimulationDrawsTheEffectsByTheFactor, and sampling from the
// sampling covariances, SamplingDrawsFromTheDenseSamplingCovariances).
// (Before, such a run with the joint matrix at the order of one trait's
// coefficients stopped after the pedigree with the bare words "sigam with
// mrr".)
TEST(SocialTraits, OtherRunsAreRefusedNamingTheLines) {
  const Description d = two_trait_case(1.0, 7ul);
  TempDir dir;
  write_case(dir, d, Reference(d).point());
  const std::vector<std::vector<std::string>> runs = {{"--s1step"}, {"--valid"}, {"--itsum"}, {"--gibbs"}};
  for (const std::vector<std::string>& options : runs) {
    std::vector<std::string> args = options;
    SCOPED_TRACE(options[0]);
    args.insert(args.end(), {"--batch", "m.par"});
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_EQ(r.status, 1) << tail(r.out);
    EXPECT_NE(r.out.find("\"m.par\": a direct and social joint matrix in MRR is not taken by this run"),
              std::string::npos)
        << tail(r.out);
    EXPECT_NE(r.out.find("VAR id+soc on line 20 of \"m.par\""), std::string::npos) << tail(r.out);
    EXPECT_NE(r.out.find("the SOCIAL line (line 36)"), std::string::npos) << tail(r.out);
    EXPECT_NE(r.out.find("EM rounds, --like1, --blup, --best and the iterative solvers (--solvit, --solvita, --solvitgs, "
                         "--solve)\n    take, a simulation (--simul) draws from that factor and sampling (--sample, --samplecov) "
                         "from the\n    sampling covariances of its estimation; the other run modes take none"),
              std::string::npos)
        << tail(r.out);
    EXPECT_EQ(r.out.find("Pedigree file"), std::string::npos) << "refused before the data";
  }
}

}  // namespace
}  // namespace tarsil::testing
