// A residual given as a diagonal matrix (DIA), without a penalty, beside
// a random effect's matrix whose REML maximum over the semi-definite
// matrices (the residual diagonal) holds a row at zero, in the layouts
// where the residual meets more than the records' own covariances: a
// random regression (of one trait, the residual one variance for all
// records, HOM; of two traits, HOM DIA, HET 2 DIA and IND 2 DIA by a file
// of classes no range gives, each class's matrix
// with its covariance held at zero, and the residual given whole with its
// covariance 0, which holds it at zero too), a permanent environment carried with the residuals (PEQ,
// its matrix joining the residual's in a subject's records; it or the
// genetic matrix at the lower rank) and explicit genetic groups (their
// coefficients beside the animals', their matrix held). The dense
// reference's maximum, over every rank of each matrix with the residual's
// variances on their log scale, has the case's matrix below its order.
// Every maximiser (AI-REML, EM, PX-EM, Powell's search, the simplex) ends
// with status 0 within 1e-6 of it in the factor form, the rows at exactly
// 0 in BestPoint and in the equations (the log L BestPoint states is the
// dense one of the point it writes), and every run from that point (a
// continuation by each maximiser, --best, --blup -c, --like1 -c) keeps it,
// from BestPoint as written and from an earlier version's file that holds
// the rows at the pivot of a row at zero (1e-8 of its trait's variance);
// in two units of the records. A diagonal residual of a random regression
// of several traits or by classes (HOM, HET, IND) is read as its classes
// with their covariances at zero; one of a common variance of several
// traits (DIAG1) is refused with the parameter file. The same residuals of
// two traits given whole under SPECIAL MECOVS0, each class's variances
// alone its parameters, take the same road to the same maximum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "dense_loglike.h"
#include "lower_rank_runs.h"
#include "reference/reference_estimates.h"
#include "reference/reference_files.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"
#include "text_files.h"
#include "two_trait_regressions.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

// A layout: the generator's features and seed, the column of the effect
// whose matrix is drawn (and lies) below its order, and the run options of
// EM.
struct Layout {
  const char* name;
  std::vector<Feature> features;
  unsigned seed;
  const char* column;
  // (In a random regression of one trait EM's rounds creep to the row at
  // zero, whatever the residual; they hand their point over to AI-REML
  // once its pivot creeps, which goes on in the factor form.)
  const char* em = "--emalg";
  // The simplex, and its iterate limit where a case has many parameters.
  const char* simplex = "--simplex";
  // The case's own records and truth, where the generator has none.
  GeneratedCase (*build)(unsigned) = nullptr;
  // The residual given whole, its covariance 0, in place of DIA (the same
  // model: a covariance that starts at 0 is held at zero).
  bool whole = false;
  // The residual given whole under SPECIAL MECOVS0 in place of DIA (the
  // same model again: each class's variances alone are parameters).
  bool mecovs0 = false;
};

// Two traits' genetic regressions of order 2 (a matrix of order 4) drawn
// at rank 1 beside a permanent environment of each trait (order 1) and a
// diagonal residual; the maximum has the genetic matrix at rank 2.
GeneratedCase two_trait_regressions_case(unsigned seed) {
  GeneratedCase g = two_trait_regressions({from_upper(2, {0.3, 0.0, 0.4}), of_loadings({{1.1, 0.4, 0.7, 0.1}}),
                                           from_upper(4, {1.5, 0.2, 0.3, 0.0, 1.0, 0.0, 0.1, 1.5, 0.2, 1.0})},
                                          seed, 16, 64);
  Description& d = g.description;
  d.randoms[1].rr_order = 1;
  d.matrices[1].value = from_upper(2, {1.0, 0.1, 1.0});
  g.truth[2] = from_upper(2, {1.0, 0.2, 0.8});
  return g;
}

// The same by two classes of the residual (HET 2 DIA: dim 1 to 4 and 5 to
// 8), the second's variances larger.
GeneratedCase two_trait_regressions_by_classes(unsigned seed) {
  GeneratedCase g = two_trait_regressions_case(seed);
  Description& d = g.description;
  const Dense second = from_upper(2, {0.5, 0.0, 0.6});
  d.residual = {{1, 4, d.residual[0].value}, {5, 8, from_upper(2, {1.5, 0.0, 1.5})}};
  g.truth.insert(g.truth.begin() + 1, second);
  return g;
}

// The same by two classes of a file (IND 2 MEVariances DIA), the odd
// values of dim in the first and the even ones in the second: classes no
// range of dim gives.
GeneratedCase two_trait_regressions_by_a_file_of_classes(unsigned seed) {
  GeneratedCase g = two_trait_regressions_by_classes(seed);
  Description& d = g.description;
  for (const DataLine& l : d.lines) {
    const long dim = std::lround(d.value(l, d.control));
    d.residual_class_of[dim] = dim % 2 == 0 ? 1 : 0;
  }
  return g;
}

const Layout kLayouts[] = {
    // One trait's genetic and permanent environmental regressions of order
    // 2 on Legendre polynomials, the residual HOM DIA.
    {"random regression", {Feature::random_regression}, 5, "animal"},
    // Two traits, their permanent environment carried with the residuals:
    // its matrix at rank 1, or the genetic one beside it.
    {"PEQ", {Feature::two_traits, Feature::pe_peq}, 6, "pe"},
    {"genetic matrix beside PEQ", {Feature::two_traits, Feature::pe_peq}, 2, "animal"},
    // Two traits beside explicit groups (their matrix held).
    {"explicit groups", {Feature::two_traits, Feature::groups_explicit}, 5, "animal"},
    // Two traits' regressions, the residual HOM DIA of the two traits
    // (15 parameters: the simplex takes up to 5000 iterates).
    {"two-trait random regression", {}, 4, "animal", "--emalg", "--simplex5000", two_trait_regressions_case},
    // The same by classes, HET 2 DIA (17 parameters).
    {"two-trait random regression by classes", {}, 6, "animal", "--emalg", "--simplex5000",
     two_trait_regressions_by_classes},
    // By two classes of a file, IND 2 MEVariances DIA (17 parameters).
    {"two-trait random regression by a file of classes", {}, 5, "animal", "--emalg", "--simplex5000",
     two_trait_regressions_by_a_file_of_classes},
    // The first given whole, its covariance 0 (held by its starting value).
    {"two-trait random regression, its residual whole", {}, 4, "animal", "--emalg", "--simplex5000",
     two_trait_regressions_case, true},
    // The first and the one by classes under MECOVS0: each class's two
    // variances alone are its parameters.
    {"two-trait random regression under MECOVS0", {}, 4, "animal", "--emalg", "--simplex5000",
     two_trait_regressions_case, false, true},
    {"two-trait random regression by classes under MECOVS0", {}, 6, "animal", "--emalg", "--simplex5000",
     two_trait_regressions_by_classes, false, true},
};

// The case of a layout: its records drawn at the matrix of the column at
// rank 1 and a diagonal residual, its description with the residual DIA,
// in unit 1 of its records.
GeneratedCase layout_case(const Layout& l) {
  GeneratedCase g = l.build ? l.build(l.seed) : generate(l.features, l.seed);
  Description& d = g.description;
  const std::size_t m = matrix_index(d, l.column);
  if (l.build) {
    // (Its truth as the builder draws it.)
  } else if (d.random_regression && d.ntraits == 1) {
    const std::size_t p = matrix_index(d, "pe");
    RandomTerm& ra = d.randoms[static_cast<std::size_t>(d.matrices[m - d.residual.size()].effects[0])];
    RandomTerm& rp = d.randoms[static_cast<std::size_t>(d.matrices[p - d.residual.size()].effects[0])];
    ra.rr_order = rp.rr_order = 2;
    rp.basis = ra.basis;
    d.matrices[m - d.residual.size()].value = from_upper(2, {1.0, 0.1, 0.5});
    d.matrices[p - d.residual.size()].value = from_upper(2, {1.0, 0.1, 0.5});
    g.truth[m] = of_loadings({{1.1, 0.4}});
    g.truth[p] = from_upper(2, {0.8, 0.1, 0.4});
    for (double& x : g.truth[0].a) x *= 0.5;
  } else {
    g.truth[m] = of_loadings({{0.9, -0.6}});
  }
  d.mecovs0 = l.mecovs0;
  for (std::size_t c = 0; c < d.residual.size(); ++c) {
    ResidualClass& r = d.residual[c];
    r.diagonal = true;
    for (int i = 0; i < r.value.rows; ++i)
      for (int j = 0; j < r.value.rows; ++j)
        if (i != j) r.value(i, j) = g.truth[c](i, j) = 0.0;
  }
  redraw(g, l.seed, 1.0);
  return g;
}

// Beside a PEQ effect of a full matrix the records of a subject covary
// under a diagonal residual too (the PEQ matrix joins the residual's in
// them): the ordering of the equations took them as unlinked, every build
// met elements outside its pattern, and each run stopped before its first
// iterate ("Tried too many times to re-order equations", status 1). A
// single evaluation at the starting values states the dense log L there,
// in two units of the records.
TEST(DiagonalResidualBesidePeq, LinksTheRecordsOfASubjectInTheEquations) {
  OneThread one;
  const GeneratedCase g = layout_case(kLayouts[1]);
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Description d = in_units(g.description, {unit, unit});
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "m"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    Reference start(d);
    EXPECT_NEAR(printed_logl(r), start.logl(), 1e-6) << tail(r.out);
  }
}

// A random regression's residual given diagonal (DIA, DIAG1): of two
// traits its variances alone, on one line (HOM) or after the range of
// each class (HET); by classes of a file (IND) the variances of each class
// on a line; of one trait by classes the variance of each. Each is read as
// the residual whole with its covariances held at zero, and a single
// evaluation at the starting values states the dense log L of the
// diagonal residual there (all were refused with the parameter file; a
// two-trait one had stopped on the genetic matrix's starting values,
// "cannot be inverted", one by classes on its classes, "no class holds the
// values ..."), in two units of the records. The records of IND's classes
// are those of HET's ranges.
TEST(DiagonalResidualInRandomRegressions, OfSeveralTraitsOrByClassesIsReadAsTheResidualWithItsCovariancesAtZero) {
  OneThread one;
  struct Taken {
    const char* name;
    std::vector<Feature> features;
    const char* ind;  // the VAR line of IND in place of HET's, or none
  };
  const Taken cases[] = {
      {"two traits, HOM", {Feature::mrr_one_line}, nullptr},
      {"two traits, HET", {Feature::mrr_one_line, Feature::residual_classes}, nullptr},
      {"one trait, HET", {Feature::random_regression, Feature::residual_classes}, nullptr},
      {"two traits, IND", {Feature::mrr_one_line, Feature::residual_classes}, "VAR residual IND 2 MEVariances DIA"},
      {"one trait, IND", {Feature::random_regression, Feature::residual_classes},
       "VAR residual IND 2 MEVariances DIAG1"},
  };
  for (const Taken& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratedCase g = generate(c.features, 3);
    for (ResidualClass& r : g.description.residual) {
      r.diagonal = true;
      for (int i = 0; i < r.value.rows; ++i)
        for (int j = 0; j < r.value.rows; ++j)
          if (i != j) r.value(i, j) = 0.0;
    }
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE("records times " + std::to_string(unit));
      const Description d =
          in_units(g.description, std::vector<double>(static_cast<std::size_t>(g.description.ntraits), unit));
      TempDir dir;
      write_case(d, dir.path(), {});
      if (c.ind) {
        // Each class's line without its range, and the class of each value
        // of the control variable that occurs, ascending.
        std::string par = dir.read("m.par");
        const std::string het = "VAR residual HET 2 DIA\n";
        const std::size_t at = par.find(het);
        ASSERT_NE(at, std::string::npos) << par;
        std::istringstream rest(par.substr(at + het.size()));
        std::string out = par.substr(0, at) + c.ind + "\n", line;
        for (int k = 0; std::getline(rest, line); ++k) {
          if (k < 2) {
            std::istringstream items(line);
            std::string low, high, v;
            items >> low >> high;
            line.clear();
            while (items >> v) line += (line.empty() ? "" : " ") + v;
          }
          out += line + "\n";
        }
        dir.write("m.par", out);
        std::set<int> values;
        for (const DataLine& l : d.lines) values.insert(static_cast<int>(d.value(l, d.control)));
        std::string classes;
        for (const int v : values) {
          bool placed = false;
          for (std::size_t k = 0; k < d.residual.size(); ++k)
            if (v >= d.residual[k].low && v <= d.residual[k].high) {
              classes += std::to_string(v) + " " + std::to_string(k + 1) + "\n";
              placed = true;
            }
          ASSERT_TRUE(placed) << v;
        }
        dir.write("MEVariances", classes);
      }
      const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "m"});
      ASSERT_EQ(r.status, 0) << tail(r.out) << dir.read("m.par");
      Reference start(d);
      EXPECT_NEAR(printed_logl(r), start.logl(), 1e-6) << tail(r.out);
    }
  }
}

// What a random regression's diagonal residual of several traits does not
// take is refused, naming the residual's VAR line and what to give: one
// common variance of the traits (DIAG1), and a penalty on canonical
// eigenvalues, which estimates every element of the residual (it had been
// refused as a covariance that starts at 0); so is that penalty beside
// MECOVS0, the residual given whole (it had asked for a non-zero starting
// value of the covariance, which the option sets to zero).
TEST(DiagonalResidualInRandomRegressions, OfOneCommonVarianceOrBesideCanonicalEigenvaluesIsRefusedNamingItsLine) {
  struct Refused {
    const char* name;
    const char* line;  // the residual's VAR line
    std::vector<std::string> special;
    std::vector<const char*> said;
    bool mecovs0 = false;  // the residual given whole under MECOVS0
  };
  const Refused cases[] = {
      {"DIAG1", "VAR residual HOM DIAG1", {},
       {"DIAG1 (one variance) not available for residuals of 2 traits: give DIA instead",
        "\"VAR residual HOM DIAG1\""}},
      {"CANEIG", "VAR residual HOM DIA", {"PENALTY CANEIG ORG 1", "1.0"},
       {"The residual matrix is diagonal (DIA), which holds its covariances at zero,",
        "Give it whole, its upper triangle by rows (small covariances will do), VAR residual on line"}},
      {"CANEIG beside MECOVS0", "VAR residual HOM", {"PENALTY CANEIG ORG 1", "1.0"},
       {"SPECIAL MECOVS0 holds the residual covariances between the traits at zero,",
        "but a penalty on canonical eigenvalues estimates every element of the residual matrix",
        "Leave out the line MECOVS0 and give the residual matrix whole with non-zero covariances, VAR residual on line"},
       true},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    // (Two regressions of one order, which the penalty takes.)
    GeneratedCase g = two_trait_regressions({from_upper(2, {0.3, 0.0, 0.4}), of_loadings({{1.1, 0.4, 0.7, 0.1}}),
                                             from_upper(4, {1.5, 0.2, 0.3, 0.0, 1.0, 0.0, 0.1, 1.5, 0.2, 1.0})},
                                            1);
    g.description.residual[0].diagonal = true;
    g.description.residual[0].value(0, 1) = g.description.residual[0].value(1, 0) = 0.0;
    g.description.mecovs0 = c.mecovs0;
    TempDir dir;
    write_case(g.description, dir.path(), c.special);
    std::string par = dir.read("m.par");
    const std::string from = c.mecovs0 ? "VAR residual HOM\n" : "VAR residual HOM DIA\n";
    const std::size_t at = par.find(from);
    ASSERT_NE(at, std::string::npos) << par;
    par.replace(at, from.size(), std::string(c.line) + "\n");
    dir.write("m.par", par);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    EXPECT_EQ(r.status, 1) << tail(r.out);
    // (The refusal of the penalty goes to the screen's error stream.)
    const std::string screen = r.out + r.err;
    for (const char* said : c.said) EXPECT_NE(screen.find(said), std::string::npos) << said << "\n" << tail(screen);
  }
}

// The trait of each row of a matrix (from 0): its effects' traits in
// turn, each as many rows as the effect's order of fit.
std::vector<int> row_traits(const Description& d, const CovarianceMatrix& m) {
  std::vector<int> rows;
  for (const int e : m.effects) {
    const RandomTerm& r = d.randoms[static_cast<std::size_t>(e)];
    std::vector<int> traits = r.traits;
    if (traits.empty())
      for (int t = 1; t <= d.ntraits; ++t) traits.push_back(t);
    for (const int t : traits)
      for (int c = 0; c < std::max(1, r.rr_order); ++c) rows.push_back(t - 1);
  }
  return rows;
}

// The eigenvalues of a matrix not above 1e-9 of its largest: its rows at
// zero (those of a row at the pivot of a row at zero are near 1e-8).
int rows_at_zero(const Dense& g) {
  int n = 0;
  for (const double x : relative_eigenvalues(g)) n += x <= 1e-9 ? 1 : 0;
  return n;
}

// The case of a layout in a unit of its records and its dense maximum,
// which lies below the order of the followed matrix: no direction out of
// its rows at zero raises log L.
UnitCase unit_case(const GeneratedCase& g, const Layout& l, double unit) {
  UnitCase c = lower_rank::unit_case(g, l.column, unit);
  EXPECT_GE(c.zero_rows, 1) << "the maximum is not below the order of the matrix";
  Reference at(c.d);
  at.set_point(c.point);
  EXPECT_LT(at.slope_into_semidefinite(1e-6, true), 0.0);
  return c;
}

// BestPoint as an earlier version wrote it: the matrix below its order
// with its rows at zero at the pivot of a row at zero.
std::string earlier_version(const UnitCase& c, const std::string& written) {
  std::vector<Dense> pt;
  dense_logl_of(c, written, &pt);
  const std::vector<double> units = bestpoint_units(written);
  if (units.size() != static_cast<std::size_t>(c.d.ntraits) || pt.size() <= c.m) {
    ADD_FAILURE() << "no units or no matrix in\n" << written;
    return written;
  }
  Dense g = pt[c.m];
  const int q = g.rows;
  const std::vector<int> trait = row_traits(c.d, c.d.matrices[c.m - c.d.residual.size()]);
  std::vector<double> unit, residual;
  for (const int t : trait) {
    unit.push_back(units[static_cast<std::size_t>(t)]);
    residual.push_back(pt[0](t, t));
  }
  double before = 0.0, after = 0.0;
  for (int i = 0; i < q; ++i) before += g(i, i);
  rows_at_zero_at_their_pivot(q, [&](int i, int j) -> double& { return g(i, j); }, unit, residual);
  for (int i = 0; i < q; ++i) after += g(i, i);
  EXPECT_GT(after, before) << "no row at zero raised to its pivot";
  EXPECT_EQ(rows_at_zero(g), 0);
  return with_bestpoint_line(written, static_cast<int>(c.m) + 1 - static_cast<int>(c.d.residual.size()) + 1, upper_of(g));
}

// The sampling errors of SumEstimates.out those of the dense reference at
// the point (its rows at zero as written) at the rank of each matrix there:
// J (J' AI J)^-1 J' of the components, the residual's variances on their
// own.
void expect_sampling_errors_at_rank(const UnitCase& c, const std::vector<Dense>& pt, const std::string& summary) {
  Reference at(c.d);
  at.set_point(pt);
  for (std::size_t m = c.d.residual.size(); m < pt.size(); ++m) {
    if (c.d.matrices[m - c.d.residual.size()].held) continue;
    const int r = rank_of(pt[m]);
    if (r < pt[m].rows) at.set_fitted_rank(static_cast<int>(m), r);
  }
  const Reference::SamplingCovariances sc = at.sampling_covariances();
  const auto& comps = at.components();
  const Estimates e = read_estimates(summary);
  ASSERT_TRUE(e.ok) << summary.substr(0, 2000);
  std::size_t seen = 0;
  for (const MatrixBlock& b : e.blocks)
    for (const ComponentLine& line : b.components) {
      if (line.matrix == 'T') continue;
      // (A residual's class by the step of its line.)
      const int m = line.matrix == 'Z' ? std::max(line.step, 1) - 1
                                       : static_cast<int>(c.d.residual.size()) + (line.matrix - 'A');
      std::size_t k = comps.size();
      for (std::size_t i = 0; i < comps.size(); ++i)
        if (comps[i].matrix == m && comps[i].row == line.row - 1 && comps[i].col == line.col - 1) k = i;
      if (k == comps.size()) continue;  // a matrix held at its values
      SCOPED_TRACE(std::string(1, line.matrix) + " " + std::to_string(line.row) + " " + std::to_string(line.col));
      ++seen;
      ASSERT_TRUE(line.se.ok);
      const double want = std::sqrt(std::max(sc.h[k][k], 0.0));
      EXPECT_NEAR(line.se.value, want, line.se.half_unit + 1e-5 * want);
    }
  EXPECT_EQ(seen, comps.size()) << summary.substr(0, 3000);
}

// Under MECOVS0 the estimation by the default road (PX-EM rounds, AI-REML)
// takes the road of the same residual given diagonal (DIA): the same
// iterates to the same point, which the dense reference finds the maximum
// over the semi-definite matrices (no rise from it at the rank of its
// genetic matrix, 2 of 4, and no direction out of its rows at zero that
// raises log L); the active-set steps meet the first row at zero there
// before the factor form takes it. (They had not taken a residual of
// variances alone: the factor form took a pivot at the limit set to zero
// instead, and ended 8.7e-5 below the maximum, within its criterion.) The
// records of two traits' genetic and permanent environmental regressions
// of order 2, the second trait's residual variance the larger, in two
// units.
TEST(DiagonalResidualInRandomRegressions, UnderMecovs0TheDefaultRoadIsThatOfTheResidualGivenDiagonal) {
  OneThread one;
  const Dense gv = from_upper(4, {1.0, 0.1, 0.2, 0.0, 0.5, 0.0, 0.1, 1.0, 0.1, 0.5});
  GeneratedCase g = two_trait_regressions({from_upper(2, {0.3, 0.0, 0.8}), gv, gv}, 4, 16, 64);
  g.description.residual[0].diagonal = true;
  g.description.residual[0].value(0, 1) = g.description.residual[0].value(1, 0) = 0.0;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    UnitCase c;
    c.d = in_units(g.description, {unit, unit});
    std::vector<std::vector<double>> logls;
    std::vector<double> reached;
    for (const bool mecovs0 : {false, true}) {
      SCOPED_TRACE(mecovs0 ? "MECOVS0" : "DIA");
      Description d = c.d;
      d.mecovs0 = mecovs0;
      TempDir dir;
      write_case(d, dir.path(), {});
      const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      EXPECT_NE(r.out.find("*** Active set iterate 1"), std::string::npos) << tail(r.out);
      const std::string best = dir.read("BestPoint");
      std::vector<Dense> pt;
      const double at = dense_logl_of(c, best, &pt);
      EXPECT_NEAR(numbers_by_line(best)[0][0], at, 5.0001e-7) << best;
      reached.push_back(at);
      const std::size_t m = lower_rank::matrix_index(c.d, "animal");
      ASSERT_GT(pt.size(), m);
      EXPECT_EQ(rows_at_zero(pt[m]), 2) << best;
      Description at_rank = c.d;
      at_rank.matrices[m - c.d.residual.size()].rank = 2;
      Reference more(at_rank);
      more.set_point(pt);
      EXPECT_LT(more.maximise(100) - at, 1e-6) << best;
      Reference out(c.d);
      out.set_point(pt);
      EXPECT_LT(out.slope_into_semidefinite(1e-6, true), 0.0) << best;
      // log L of each iterate, the third word of each line of Iterates
      // that numbers one.
      std::vector<double> seen;
      for (const auto& w : words_by_line(dir.read("Iterates")))
        if (w.size() >= 3 && (w[0] == "PX" || w[0] == "AI" || w[0] == "EM")) seen.push_back(std::stod(w[2]));
      logls.push_back(seen);
    }
    EXPECT_NEAR(reached[1], reached[0], 1e-6);
    ASSERT_EQ(logls[0].size(), logls[1].size());
    for (std::size_t k = 0; k < logls[0].size(); ++k) EXPECT_NEAR(logls[1][k], logls[0][k], 1e-6) << "iterate " << k;
  }
}

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class DiagonalResidualLayouts : public ::testing::TestWithParam<std::tuple<Layout, double>> {};

TEST_P(DiagonalResidualLayouts, EveryMaximiserAndEveryRunFromThePointHoldTheRowsAtExactlyZero) {
  OneThread one;
  const Layout& l = std::get<0>(GetParam());
  const double unit = std::get<1>(GetParam());
  const UnitCase c = unit_case(layout_case(l), l, unit);
  ASSERT_FALSE(::testing::Test::HasFailure());
  TempDir dir;
  write_case(c.d, dir.path(), {});
  if (l.whole) {
    std::string par = dir.read("m.par");
    const std::string dia = "VAR residual HOM DIA\n";
    const std::size_t at = par.find(dia);
    ASSERT_NE(at, std::string::npos) << par;
    const std::size_t end = par.find('\n', at + dia.size());
    std::istringstream values(par.substr(at + dia.size(), end - at - dia.size()));
    std::string v1, v2;
    values >> v1 >> v2;
    par.replace(at, end - at, "VAR residual HOM\n" + v1 + " 0 " + v2);
    dir.write("m.par", par);
  }
  for (const char* road : {"", l.em, "--pxem", "--powell", l.simplex}) {
    SCOPED_TRACE(*road ? road : "default road");
    std::filesystem::remove(dir.path() / "BestPoint");
    std::vector<std::string> args{"--batch", "m"};
    if (*road) args.insert(args.begin(), road);
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_EQ(r.status, 0) << tail(r.out);
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "BestPoint")) << tail(r.out);
    // (The rows at zero are zero columns of the matrix's factor in the
    // equations.)
    EXPECT_TRUE(r.out.find("the random effects enter the equations through the factors of their matrices") != std::string::npos ||
                went_on_in_factor_form(dir.path()))
        << tail(r.out);
    const std::string best = dir.read("BestPoint");
    std::vector<Dense> pt;
    const double at = dense_logl_of(c, best, &pt);
    const auto lines = numbers_by_line(best);
    ASSERT_GE(lines.size(), 2u) << best;
    EXPECT_NEAR(lines[0][0], c.top, 1e-6) << best;
    EXPECT_NEAR(at, c.top, 1e-6) << best;
    // (BestPoint states log L to six decimals: within half a unit of the
    // last.)
    EXPECT_NEAR(lines[0][0], at, 5.0001e-7) << best;
    ASSERT_GT(pt.size(), c.m);
    EXPECT_EQ(rows_at_zero(pt[c.m]), c.zero_rows) << best;
    // The residual written by its variances; a random regression's of
    // several traits whole (its layout of classes), the covariances 0.
    const std::size_t q = static_cast<std::size_t>(c.d.ntraits);
    if (c.d.random_regression && q > 1) {
      ASSERT_EQ(lines[1].size(), q * (q + 1) / 2 * c.d.residual.size()) << best;
      for (std::size_t k = 0; k < lines[1].size(); ++k) {
        const std::size_t e = k % (q * (q + 1) / 2);
        std::size_t i = 0, first = 0;  // the row of element e of the upper triangle, and its first element
        while (e >= first + (q - i)) first += q - i++;
        if (e != first) {
          EXPECT_EQ(lines[1][k], 0.0) << best;
        }
      }
    } else {
      EXPECT_EQ(lines[1].size(), q) << best;
    }
    expect_sampling_errors_at_rank(c, pt, dir.read("SumEstimates.out"));
  }
  const std::string written = dir.read("BestPoint");
  const std::string earlier = earlier_version(c, written);
  for (const std::string& file : {written, earlier}) {
    SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
    each_run_from_point(dir, file, every_run_from_point(), "m", [&](const RunFromPoint& run, const RunResult& r) {
      for (const char* line : {"Continue setting this pivot", "Continue?", "Programmed \"pause\""})
        EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << tail(r.out);
      if (run.options[0] == "--like1") {
        EXPECT_NEAR(printed_logl(r), c.top, 1e-6) << tail(r.out);
      }
      const std::string now = dir.read("BestPoint");
      std::vector<Dense> pt;
      const double at = dense_logl_of(c, now, &pt);
      const auto lines = numbers_by_line(now);
      ASSERT_FALSE(lines.empty()) << now;
      EXPECT_NEAR(lines[0][0], c.top, 1e-6) << now;
      EXPECT_NEAR(at, c.top, 1e-6) << now;
      if (run.estimates) {
        ASSERT_GT(pt.size(), c.m);
        EXPECT_EQ(rows_at_zero(pt[c.m]), c.zero_rows) << now;
      }
    });
  }
}

// The simplex of two traits' genetic regressions at rank 2 beside a
// diagonal residual by two classes (HET 2 DIA: 17 free parameters), on
// three draws of the records in two units: with the classic moves its
// polytope ran flat, met the criterion of --simplex 0.7 below the maximum
// and crept on with small polytopes to its limit of 5000 iterates (status
// 4, two draws of three). It ends with status 0 within 1e-6 of the dense
// maximum, the genetic matrix's rows at exactly 0. The maximum: the dense
// search over the semi-definite matrices, taken on by Newton steps at its
// rank, where no direction out of the rows at zero raises log L.
// (One draw and unit a test, so that the six runs go on side by side.)
class SimplexOfSeventeenParameters : public ::testing::TestWithParam<std::tuple<unsigned, double>> {};

TEST_P(SimplexOfSeventeenParameters, ReachesTheMaximumOfEachDraw) {
  OneThread one;
  const auto [seed, unit] = GetParam();
  const Layout l{"by classes", {}, seed, "animal", "--emalg", "--simplex5000", two_trait_regressions_by_classes};
  const GeneratedCase g = layout_case(l);
  UnitCase c;
  c.d = in_units(g.description, {unit, unit});
  c.m = matrix_index(c.d, l.column);
  std::vector<Dense> start = g.truth;
  for (Dense& x : start)
    for (double& v : x.a) v *= unit * unit;
  const Maximum top = semidefinite_maximum(c.d, &start, 80);
  Description at_rank = c.d;
  at_rank.matrices[c.m - c.d.residual.size()].rank = rank_of(top.point[c.m]);
  Reference more(at_rank);
  more.set_point(top.point);
  c.top = more.maximise(400);
  c.zero_rows = top.point[c.m].rows - rank_of(top.point[c.m]);
  ASSERT_GE(c.zero_rows, 1) << "the maximum is not below the order of the matrix";
  ASSERT_GE(c.top, top.logl - 1e-9);
  Reference at(c.d);
  at.set_point(more.point());
  ASSERT_LT(at.slope_into_semidefinite(1e-6, true), 0.0);
  TempDir dir;
  write_case(c.d, dir.path(), {});
  const RunResult r = run_tarsil(dir.path(), {l.simplex, "--batch", "m"});
  EXPECT_EQ(r.status, 0) << tail(r.out);
  const std::string best = dir.read("BestPoint");
  std::vector<Dense> pt;
  const double logl = dense_logl_of(c, best, &pt);
  const auto lines = numbers_by_line(best);
  ASSERT_FALSE(lines.empty()) << best;
  EXPECT_NEAR(lines[0][0], c.top, 1e-6) << best;
  EXPECT_NEAR(logl, c.top, 1e-6) << best;
  ASSERT_GT(pt.size(), c.m);
  EXPECT_EQ(rows_at_zero(pt[c.m]), c.zero_rows) << best;

}

INSTANTIATE_TEST_SUITE_P(DiagonalResidualInRandomRegressions, SimplexOfSeventeenParameters,
                         ::testing::Combine(::testing::Values(4u, 5u, 7u), ::testing::Values(0.007, 37.0)),
                         [](const ::testing::TestParamInfo<std::tuple<unsigned, double>>& info) {
                           return "seed_" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) < 1.0 ? "_small_unit" : "_large_unit");
                         });

std::string layout_name(const ::testing::TestParamInfo<std::tuple<Layout, double>>& info) {
  std::string n = std::get<0>(info.param).name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n + (std::get<1>(info.param) < 1.0 ? "_small_unit" : "_large_unit");
}

INSTANTIATE_TEST_SUITE_P(Layouts, DiagonalResidualLayouts,
                         ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::Values(0.007, 37.0)), layout_name);

}  // namespace
}  // namespace tarsil::testing
