// The test-day example with its permanent environment on an EIG2 basis
// whose maximum has that matrix at rank 1, in kilograms and in grams and
// from two starts: one analysis (the same log L of the records as given,
// the same ranks, the components converted by the unit), at the dense
// reference's maximum over the semi-definite matrices; with a criterion of
// 1e-9 on the change in log L at most 4 iterates after the rank last
// changes, and default runs converged within their limit.
//
// The covariance file among the 297 days in milk is built from the example
// itself: a first run of the example with the permanent environment at
// order 3 (pe(3,LEG)) has its maximum with that matrix at rank 2, K below
// (its estimate in BestPoint). The file is Phi (l1 u1 u1' + l1 n n') Phi',
// Phi the normalised Legendre polynomials of orders 0 to 2 of the days
// scaled to -1..1 by their range, u1 and l1 the leading eigenvector and
// eigenvalue of K, n the eigenvector K holds at zero: a matrix of rank 2
// whose EIG2 basis spans the leading component of the permanent
// environment and the direction in which it has no variance, so that the
// maximum in that basis has the permanent environment at rank 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "factor_pass_slopes.h"
#include "lower_rank_runs.h"
#include "row_matrix.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

constexpr double kCriterion = 5e-4;  // the built-in criterion on the change in log L

// The example's records: animal, pe, hys, sex, dim, y.
std::vector<std::vector<double>> testday_records() {
  std::vector<std::vector<double>> r;
  for (const auto& w : words_by_line(read_file(source_path("examples/testday/testday.dat")))) {
    std::vector<double> v;
    for (const auto& x : w) v.push_back(std::stod(x));
    if (v.size() == 6) r.push_back(v);
  }
  return r;
}

std::vector<double> days_of(const std::vector<std::vector<double>>& records) {
  std::set<double> d;
  for (const auto& v : records) d.insert(v[4]);
  return {d.begin(), d.end()};
}

// The covariances among the days (upper triangle by rows), in kg squared.
std::vector<double> level_covariances(const std::vector<double>& days) {
  const Dense k = from_upper(3, {1.2569603457540133, 0.32333447111771285, 0.06821432555826933, 1.065917950422358,
                                 -0.06103334250393956, 0.00998531709713832});
  const Eigen e = eigen(k);
  Dense m(3, 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      m(i, j) = e.values[0] * (e.vectors(i, 0) * e.vectors(j, 0) + e.vectors(i, 2) * e.vectors(j, 2));
  const double lo = days.front(), hi = days.back();
  std::vector<std::vector<double>> phi;
  for (const double x : days) {
    const double s = -1.0 + 2.0 * (x - lo) / (hi - lo);
    phi.push_back({legendre_normalised(0, s), legendre_normalised(1, s), legendre_normalised(2, s)});
  }
  std::vector<double> c;
  for (std::size_t i = 0; i < days.size(); ++i)
    for (std::size_t j = i; j < days.size(); ++j) {
      double v = 0.0;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) v += phi[i][static_cast<std::size_t>(a)] * m(a, b) * phi[j][static_cast<std::size_t>(b)];
      c.push_back(v);
    }
  return c;
}

// The EIG2 basis of covariances c: the two leading eigenvectors of their
// correlation matrix, each level's element times its standard deviation;
// by level, then function.
std::vector<std::vector<double>> eigen_basis(std::size_t n, const std::vector<double>& c) {
  Dense full(static_cast<int>(n), static_cast<int>(n));
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) full(int(i), int(j)) = full(int(j), int(i)) = c[k++];
  std::vector<double> sd(n);
  for (std::size_t i = 0; i < n; ++i) sd[i] = std::sqrt(full(int(i), int(i)));
  Dense r(static_cast<int>(n), static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) r(int(i), int(j)) = full(int(i), int(j)) / (sd[i] * sd[j]);
  const Eigen e = eigen(r);
  std::vector<std::vector<double>> phi(n, std::vector<double>(2));
  for (std::size_t l = 0; l < n; ++l)
    for (int f = 0; f < 2; ++f) phi[l][static_cast<std::size_t>(f)] = sd[l] * e.vectors(int(l), f);
  return phi;
}

// The case in the unit given (the records and the file's square roots in
// it), from the start of the permanent environment given (its
// coefficients are free of the unit); the basis in kilograms.
Description testday(double unit, const std::vector<double>& pe_start, const std::vector<std::vector<double>>& basis) {
  const std::vector<std::vector<double>> records = testday_records();
  Description d;
  d.random_regression = true;
  d.columns = {{"animal", 0}, {"pe", 0}, {"hys", 0}, {"sex", 0}, {"dim", 0}, {"y", 0}};
  d.trait_columns = {"y"};
  d.missing = {-999999};
  for (const auto& v : records) d.lines.push_back({0, {v[0], v[1], v[2], v[3], v[4], v[5] * unit}});
  for (const auto& w : words_by_line(read_file(source_path("examples/testday/testday.ped"))))
    if (w.size() >= 3) d.pedigree.emplace_back(std::stol(w[0]), std::stol(w[1]), std::stol(w[2]));
  d.fixed = {{"hys", "", {}}, {"sex", "", {}}};
  d.covariables = {{"dim", 3, Basis::leg, "", {}}};
  RandomTerm animal{"animal", Structure::nrm, {}, 2, Basis::leg};
  RandomTerm pe{"pe", Structure::identity, {}, 2, Basis::table};
  const std::vector<double> levels = days_of(records);
  // The basis carries the unit of the file.
  for (std::size_t l = 0; l < levels.size(); ++l) pe.table[levels[l]] = {basis[l][0] * unit, basis[l][1] * unit};
  d.randoms = {animal, pe};
  d.control = "dim";
  const double y2 = unit * unit;
  d.matrices = {{{0}, from_upper(2, {2.0 * y2, 0.2 * y2, 0.5 * y2})}, {{1}, from_upper(2, pe_start)}};
  ResidualClass e;
  e.value = from_upper(1, {3.0 * y2});
  d.residual = {e};
  d.unit = unit;
  return d;
}

// The run's folder: the records, the pedigree, the file in the unit given,
// and the parameter file of the example with pe(2,EIG2).
void write_testday(const TempDir& dir, const Description& d, double unit, const std::vector<double>& covariances) {
  std::ostringstream data;
  data.precision(17);
  for (const DataLine& l : d.lines) {
    for (std::size_t k = 0; k < l.values.size(); ++k) data << (k ? " " : "") << l.values[k];
    data << "\n";
  }
  dir.write("testday.dat", data.str());
  dir.write("testday.ped", read_file(source_path("examples/testday/testday.ped")));
  std::ostringstream file;
  file.precision(17);
  for (std::size_t k = 0; k < covariances.size(); ++k) file << covariances[k] * unit * unit << ((k + 1) % 8 == 0 ? "\n" : " ");
  file << "\n";
  dir.write("RRCovMatrix297pe.dat", file.str());
  const Dense& a = d.matrices[0].value;
  const Dense& p = d.matrices[1].value;
  std::ostringstream par;
  par.precision(17);
  par << "DATA testday.dat\nanimal\npe 300\nhys 100\nsex 2\ndim 301\ny\nEND\nPEDS testday.ped\nANALYSIS RR\nMODEL\n"
         "FIX hys\nFIX sex\nCOV dim(3,LEG)\nRAN animal(2,LEG) NRM\nRAN pe(2,EIG2) IDE\nRRC dim\nTR y\nEND\n"
      << "VAR animal 2\n" << a(0, 0) << " " << a(0, 1) << "\n" << a(1, 1) << "\nVAR pe 2\n" << p(0, 0) << " " << p(0, 1)
      << "\n" << p(1, 1) << "\nVAR residual 1 HOM\n" << d.residual[0].value(0, 0) << "\n";
  dir.write("testday.par", par.str());
}

struct Run {
  const char* name;
  double unit;
  std::vector<double> pe_start;
};
const Run kRuns[] = {{"kilograms, the example's start", 1.0, {1.5, 0.1, 0.4}},
                     {"kilograms, a start near zero", 1.0, {0.2, 0.0, 0.01}},
                     {"grams, the example's start", 1e3, {1.5, 0.1, 0.4}},
                     {"grams, a start near zero", 1e3, {0.2, 0.0, 0.01}}};

// The dense maximum in kilograms: the reference's own maximum with the
// permanent environment at rank 1 from the example's start, where no
// direction out of it raises log L; the basis's signs those of the run's
// basis file.
struct Top {
  std::vector<std::vector<double>> basis;
  RankedMaximum max;
  double shift_per_ln_unit = 0.0;  // log L in a unit u: that in kilograms plus this times ln u
};
const Top& top() {
  static const Top t = [] {
    Top t;
    const std::vector<double> days = days_of(testday_records());
    t.basis = eigen_basis(days.size(), level_covariances(days));
    const Description d = testday(1.0, {1.5, 0.1, 0.4}, t.basis);
    t.max = maximum_at_ranks(d, {d.residual[0].value, d.matrices[0].value, d.matrices[1].value}, {0, 1}, 60);
    t.shift_per_ln_unit = logl_shift(d, {std::exp(1.0)});
    return t;
  }();
  return t;
}

// The basis with the signs of the functions in the run's basis file.
std::vector<std::vector<double>> signed_as_run(std::vector<std::vector<double>> basis, const TempDir& dir) {
  const auto baf = words_by_line(dir.read("dim_EIG2.baf"));
  if (baf.size() != basis.size()) return basis;
  for (std::size_t f = 0; f < 2; ++f) {
    double dot = 0.0;
    for (std::size_t l = 0; l < basis.size(); ++l) dot += std::stod(baf[l][f]) * basis[l][f];
    if (dot < 0.0)
      for (auto& row : basis) row[f] = -row[f];
  }
  return basis;
}

// Each run against the dense maximum in its unit: status, log L, rank, and
// the components in kilograms.
void runs_against_the_maximum(const std::vector<std::string>& options, double below, bool iterates) {
  OneThread one;
  const Top& t = top();
  ASSERT_LT(t.max.slope, 0.0) << "log L rises out of rank 1 at the dense point";
  ASSERT_EQ(rank_of(t.max.point[2]), 1);
  for (const Run& run : kRuns) {
    SCOPED_TRACE(run.name);
    const Description d = testday(run.unit, run.pe_start, t.basis);
    TempDir dir;
    write_testday(dir, d, run.unit, level_covariances(days_of(testday_records())));
    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("testday.par");
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_EQ(r.status, 0) << tail(r.out);
    const Description signed_d = testday(run.unit, run.pe_start, signed_as_run(t.basis, dir));
    const Stored p = stored_point(signed_d, dir.path());
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    const double maximum = t.max.logl + t.shift_per_ln_unit * std::log(run.unit);
    EXPECT_LE(p.logl, maximum + 1e-6);
    EXPECT_GE(p.logl, maximum - below) << "below the dense maximum by " << maximum - p.logl;
    EXPECT_EQ(rank_of(p.point[2]), 1);
    // In kilograms: the residual and the animal's matrix over the square
    // of the unit, the coefficients of the basis as they stand.
    const Description kg = testday(1.0, run.pe_start, signed_as_run(t.basis, dir));
    Reference ref(kg);
    std::vector<Dense> point = p.point;
    for (int m = 0; m < 2; ++m)
      for (double& x : point[static_cast<std::size_t>(m)].a) x /= run.unit * run.unit;
    ref.set_point(point);
    EXPECT_NEAR(ref.logl(), p.logl - t.shift_per_ln_unit * std::log(run.unit), 1e-6);
    if (iterates) {
      const IteratesAfterChange it = iterates_after_rank_change(dir.read("Iterates"));
      EXPECT_LE(it.after, 4) << "iterates after the last change of rank, of " << it.total << ":\n" << dir.read("Iterates");
    }
  }
}

// Status 0 at the dense maximum within 1e-6 of log L and at most 4
// iterates after the rank last changes, in both units from both starts:
// the estimation goes on in the factor form once the permanent
// environment's row reaches zero (the fixed lactation curve, fitted as
// Legendre polynomials, no longer keeps the model on the road of the
// inverses, where the slopes out of the row at zero came from differences
// of log L and two of the runs ended with status 4).
TEST(EigenBasisBoundary, TightCriterionIsOneAnalysisAtTheMaximum) {
  runs_against_the_maximum({"--aireml60,1e-9"}, 1e-6, true);
}

// Default runs: status 0 within their limit, within the criterion of the
// dense maximum, in both units from both starts.
TEST(EigenBasisBoundary, DefaultRunsAreOneAnalysisAtTheMaximum) { runs_against_the_maximum({}, kCriterion, false); }

// At the dense maximum (the permanent environment at rank 1), in kilograms
// and in grams: the slope out of its row at zero from one derivative pass
// of the factor form, the pass the dense reference's, is that of the
// reference's differences of log L, and log L falls out of rank 1.
TEST(EigenBasisBoundary, SlopeOutOfRankOneFromOnePassOfTheFactorForm) {
  OneThread one;
  const Top& t = top();
  for (const double unit : {1.0, 1e3}) {
    SCOPED_TRACE(::testing::Message() << "records times " << unit);
    const Description d = testday(unit, {1.5, 0.1, 0.4}, t.basis);
    std::vector<Dense> point = t.max.point;
    for (int m = 0; m < 2; ++m)
      for (double& x : point[static_cast<std::size_t>(m)].a) x *= unit * unit;
    const PivotChart chart = factor_pass::chart_from(point[2]);
    ASSERT_EQ(chart.d[1], 0.0);
    const SlopesOutOfZeros s = factor_pass::checked_slopes(d, point, 2, chart);
    EXPECT_LT(s.slope, 0.0);
  }
}

}  // namespace
}  // namespace tarsil::testing
