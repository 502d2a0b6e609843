// The feature cases of the tables of runs from a point with rows at zero,
// their set-up and dense checks, and the fixture of those tables, for
// lower_rank_features_test.cpp, fixed_groups_beside_row_at_zero_test.cpp
// and fixed_groups_layouts_test.cpp.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "central_differences.h"
#include "lcg.h"
#include "lower_rank_runs.h"
#include "linalg/blas_lapack.h"
#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "sire_groups.h"
#include "stored_zero_rows.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;

using lower_rank::worst_random_solutions;
using lower_rank::worst_of_every_random_effect;

constexpr double kCriterion = 5e-4;  // the built-in criterion on the change in log L

struct FeatureCase {
  const char* name;
  std::vector<Feature> features;
  unsigned seed;
  int matrix;        // the matrix drawn at rank one (an index of the description's matrices)
  bool sampled;      // the sampling run takes the analysis
  // The refusal of the single-step solvers ("": they take the analysis).
  const char* single_step_refusal;
  // The runs that take the point as it stands, and the continuations from
  // it, carry the matrices in the equations by their factors (a layout
  // that keeps the inverses of the matrices holds them at the pivot of the
  // row at zero).
  bool factor_form;
  // The refusal of the iterative solvers ("": they take the analysis).
  const char* iterative_refusal = "";
  // The matrix of the explicit genetic groups estimated beside the others
  // (drawn at a variance of the groups of the order of the genetic one),
  // not held at a large value that makes the groups all but fixed.
  bool groups_estimated = false;
  // The groups' matrix (estimated) lies at rank one at the maximum too: the
  // dense reference carries the groups in V (no inverse of their matrix).
  bool groups_at_rank_one = false;
  // At the built-in criterion AI-REML (and EM and PX-EM through it) ends
  // within that criterion of the maximum, not within 1e-6 of it: the roads
  // from the start are taken at a tight criterion.
  bool tight_criterion = false;
  // The case built in the unit given by a builder of its own, in place of
  // case_at_rank_one's draw (nullptr: that draw).
  Description (*build)(double unit) = nullptr;
  // A change to the generated case before case_at_rank_one draws its
  // records (nullptr: none).
  void (*shape)(Description&) = nullptr;
  // The simplex road with the iterate limit a case of many parameters
  // needs (nullptr: the table's own, --simplex or --simplex3000).
  const char* simplex = nullptr;
};

inline void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }

const FeatureCase kCases[] = {
    {"ide", {Feature::two_traits, Feature::litter}, 2, 1, true, "", true},
    {"joint", {Feature::maternal}, 2, 0, true, "", true},
    {"random_regression", {Feature::random_regression}, 1, 0, false, "RR for s1step not implemented", true},
    {"explicit_groups", {Feature::two_traits, Feature::groups_explicit}, 1, 0, true, "", true},
    // A permanent environment carried with the residuals (PEQ) of two
    // traits beside the genetic matrix, both at rank one at the maximum.
    {"peq", {Feature::two_traits, Feature::pe_peq}, 2, 0, true, "which --s1step does not take", true,
     "\"SOLVIT\": random effect \"pe\" has the covariance option \"PEQ\", which the iterative solvers"},
};

// The leading principal component of the symmetric matrix m, a matrix of
// rank one.
Dense rank_one(const Dense& m) {
  int n = m.rows, info = 0, lwork = 64 * n + 64;
  std::vector<double> a = m.a, w(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  Dense l(n, n);
  const std::size_t k = static_cast<std::size_t>(n - 1);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) l(i, j) = w[k] * a[k * n + static_cast<std::size_t>(i)] * a[k * n + static_cast<std::size_t>(j)];
  return l;
}

double as_written(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.7g", v);
  return std::stod(b);
}

// The generated case of the features, its records drawn afresh with the
// case's matrix at rank one (the leading component of its generating
// value), in the unit given.
Description case_at_rank_one(const FeatureCase& fc, double unit) {
  if (fc.build) return fc.build(unit);
  const GeneratedCase g = generate(fc.features, fc.seed, unit);
  Description d = g.description;
  if (fc.shape) fc.shape(d);
  std::vector<Dense> truth = g.truth;
  Dense& m = truth[d.residual.size() + static_cast<std::size_t>(fc.matrix)];
  m = rank_one(m);
  if (fc.groups_estimated)
    for (std::size_t k = 0; k < d.matrices.size(); ++k) {
      CovarianceMatrix& x = d.matrices[k];
      if (d.randoms[static_cast<std::size_t>(x.effects[0])].structure != Structure::groups) continue;
      x.held = false;
      Dense v(x.order(), x.order());
      for (int i = 0; i < v.rows; ++i)
        for (int j = 0; j < v.rows; ++j) v(i, j) = unit * unit * (i == j ? 1.0 + 0.5 * i : 0.3);
      x.value = v;
      truth[d.residual.size() + k] = v;
    }
  Description draft = d;
  for (DataLine& l : draft.lines)
    for (int t = 1; t <= d.ntraits; ++t) {
      double& y = l.values[static_cast<std::size_t>(draft.column("y" + std::to_string(t)))];
      if (y != -99) y = 1.0;
    }
  Reference ref(draft);
  ref.set_point(truth);
  Lcg rng{fc.seed * 104729ULL + 5};
  const std::vector<double> y = ref.draw(rng, 0.8 * unit);
  const auto& obs = ref.observations();
  for (std::size_t i = 0; i < obs.size(); ++i)
    d.lines[static_cast<std::size_t>(obs[i].line)].values[static_cast<std::size_t>(d.column("y" + std::to_string(obs[i].trait)))] =
        as_written(unit * (10.0 * obs[i].trait) + y[i]);
  return d;
}

// Two traits beside explicit groups whose matrix is estimated, the
// residual diagonal (DIA), the records drawn at a genetic matrix of rank
// one and the groups' huge held variance (the generator's seed 5), in the
// unit given. Its maximum holds both the genetic and the groups' matrix
// at rank one, the groups' variances some 0.06 and 0.025 of the unit
// squared; the parameter file starts the groups' matrix at (1, 0.3; 0.3,
// 1.5) times the unit squared, some twenty to sixty times those.
inline Description groups_started_far_above(double unit) {
  GeneratedCase g = generate({Feature::two_traits, Feature::groups_explicit}, 5);
  Description& d = g.description;
  g.truth[lower_rank::matrix_index(d, "animal")] = lower_rank::of_loadings({{0.9, -0.6}});
  for (ResidualClass& r : d.residual) {
    r.diagonal = true;
    r.value(0, 1) = r.value(1, 0) = g.truth[0](0, 1) = g.truth[0](1, 0) = 0.0;
  }
  lower_rank::redraw(g, 5, 1.0);
  for (CovarianceMatrix& x : d.matrices)
    if (d.randoms[static_cast<std::size_t>(x.effects[0])].structure == Structure::groups) {
      x.held = false;
      x.value = from_upper(2, {1.0, 0.3, 1.5});
    }
  return lower_rank::in_units(d, {unit, unit});
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// A symmetric matrix of order 1 or 2 by its elements (1,1), (1,2), (2,2).
struct Sym2 {
  int order = 1;
  double a = 0, b = 0, c = 0;
  bool positive_definite() const { return a > 0.0 && (order == 1 || a * c - b * b > 0.0); }
};

// The eigenvalue at zero of a matrix at its rank (a rounding of 0 below
// it) is printed 0, not "-0.00".
void expect_no_negative_zero(const Estimates& e) {
  for (const MatrixBlock& b : e.blocks)
    for (const Printed& v : b.eigenvalues) EXPECT_FALSE(v.value == 0.0 && std::signbit(v.value)) << b.name;
}

class LowerRankFeatures : public ::testing::TestWithParam<std::tuple<FeatureCase, double>> {
 protected:
  void SetUp() override {
    fc = std::get<0>(GetParam());
    unit = std::get<1>(GetParam());
    d = case_at_rank_one(fc, unit);
    write_case(d, dir.path());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << tail(r.out);
    name = matrix_name(d, fc.matrix);
    pm = static_cast<int>(d.residual.size()) + fc.matrix;
    const std::string summary = dir.read("SumEstimates.out");
    ASSERT_NE(summary.find("*** Covariance matrix of \"" + name + "\" estimated at rank 1 of its order 2"), std::string::npos)
        << "the case is not on the boundary\n"
        << summary.substr(0, 2000);
    // The order of the rows in the factor: the row of the factor's column
    // first, the row at zero second (the line of that matrix's block of
    // estimates, where another matrix has rows at zero too).
    std::size_t block = summary.find("***** Estimates for RE");
    while (block != std::string::npos &&
           summary.substr(block, summary.find('\n', block) - block).find("\"" + name + "\"") == std::string::npos)
      block = summary.find("***** Estimates for RE", block + 1);
    const std::string key = "Rows in the order of its factor: ";
    const std::size_t at = summary.find(key, block == std::string::npos ? 0 : block);
    ASSERT_NE(at, std::string::npos);
    std::istringstream order(summary.substr(at + key.size()));
    order >> kept >> zero;
    --kept, --zero;
    ASSERT_EQ(kept + zero, 1);
    Reference ref(d);
    Differences diffs;
    zeroed = take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
    double logl = 0;
    ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &logl)) << diffs.text();
    point = ref.point();
  }

  // The dense model of the case at the point the estimation stored, or at
  // the starting values of the parameter file.
  Reference reference(bool at_point) const {
    Reference ref(d);
    ref.set_zero(zeroed);
    if (at_point) ref.set_point(point);
    return ref;
  }

  // The readai runs: damaged files refused, the file as written taken, and
  // the sampling errors of the summary those of the matrix at rank one.
  void check_readai();
  // The sampling errors of a summary those of the matrix at rank one at
  // the point given (J (J' AI J)^-1 J' of the dense reference there), the
  // correlation of the matrix at rank one without one.
  void check_sampling_errors(const Estimates& e, const std::vector<Dense>& at_point) const;
  // The sampling run on the covariance scale (--samplecov) or on the
  // parameter scale (--sample), from BestPoint as written or from stored
  // in its place.
  void check_samplecov(const std::string& option, const std::string& stored = {});
  // The iterative solvers at the starting values and at the point.
  void check_solvers();
  // --like1 -c and --blup -c at the point, from BestPoint as written or
  // from stored in its place (the same point as another file holds it).
  void check_point_as_given(const std::string& stored = {});
  // --best at the point: the eigenvalues of its matrices (from stored so).
  void check_best(const std::string& stored = {});
  // BestPoint as an earlier version wrote the point: the matrix at rank
  // one with its row at zero at the pivot of a row at zero, 1e-8 of its
  // trait's variance or 1e-6 of its residual variance where that is
  // smaller (stored_zero_rows.h).
  std::string earlier_version() const;
  // BestPoint in folder at states the dense log L of the matrices it holds,
  // to the digits it writes (and 5e-8 more: the line through the working
  // pivots that states it, and the dense model's pivot of a row at zero
  // rebuilt from the file's digits where the layout keeps the equations of
  // the inverses).
  void expect_best_point_states_its_logl(const TempDir& at) const {
    const std::string text = at.read("BestPoint");
    Reference ref(d);
    ref.set_zero(zeroed);
    Differences diffs;
    double stated = 0;
    ASSERT_TRUE(take_best_point(ref, text, diffs, &stated, fc.factor_form)) << diffs.text();
    EXPECT_NEAR(stated, ref.logl(), read_best_point(text).logl.half_unit + 5e-8) << text;
  }

  OneThread one;
  FeatureCase fc;
  double unit = 1;
  Description d;
  TempDir dir;
  std::string name;
  int pm = 0;              // the matrix at rank one, an index of the reference's point
  int kept = 0, zero = 0;  // its rows (from 0): the one of the factor's column, the one at zero
  std::vector<std::pair<int, std::string>> zeroed;  // levels of fixed effects set to zero
  std::vector<Dense> point;
};

inline void LowerRankFeatures::check_readai() {
  SCOPED_TRACE("--best --readai");
  std::vector<std::string> lines;
  {
    std::istringstream in(dir.read("AvInfoParms"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 4u);
  auto joined = [](const std::vector<std::string>& v) {
    std::string t;
    for (const std::string& l : v) t += l + "\n";
    return t;
  };
  std::vector<std::string> other = lines, word = lines;
  const std::size_t first = lines[0].find_first_not_of(' '), after = lines[0].find(' ', first);
  other[0] = " -1.5" + (after == std::string::npos ? std::string() : lines[0].substr(after));
  word[2] = " 1 2 abc";
  const struct {
    std::string content, said;
  } damaged[] = {
      {joined(other), "-> line 1 of \"AvInfoParms\" gives log L = -1.5, the point of \"BestPoint\" has"},
      {joined(word), "-> Error reading file \"AvInfoParms\", line 3, item 3: \"abc\" is not a number"},
  };
  const std::string stored = joined(lines);
  for (const auto& dm : damaged) {
    SCOPED_TRACE(dm.said);
    dir.write("AvInfoParms", dm.content);
    const RunResult r = run_tarsil(dir.path(), {"--best", "--readai", "--batch", "m.par"});
    EXPECT_TRUE(stopped_with(r, " Approximation of sampling covariances failed\n " + dm.said)) << tail(r.out);
    EXPECT_FALSE(dir.exists("BestSoFar.out"));
  }
  dir.write("AvInfoParms", stored);
  const RunResult r = run_tarsil(dir.path(), {"--best", "--readai", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << tail(r.out);
  check_sampling_errors(read_estimates(dir.read("BestSoFar.out")), point);
}

inline void LowerRankFeatures::check_sampling_errors(const Estimates& e, const std::vector<Dense>& at_point) const {
  Reference at_rank = reference(true);
  at_rank.set_point(at_point);
  at_rank.set_fitted_rank(pm, 1);
  // (Any other matrix of the point below its order, such as a PEQ matrix
  // at rank one beside it, at its rank too.)
  for (std::size_t m = d.residual.size(); m < at_point.size(); ++m) {
    const int r = lower_rank::rank_of(at_point[m]);
    if (r < at_point[m].rows) at_rank.set_fitted_rank(static_cast<int>(m), r);
  }
  const Reference::SamplingCovariances sc = at_rank.sampling_covariances();
  const auto& comps = at_rank.components();
  int seen = 0;
  for (const MatrixBlock& b : e.blocks)
    for (const ComponentLine& line : b.components) {
      if (line.matrix == 'T') continue;
      const int m = line.matrix == 'Z' ? std::max(line.step, 1) - 1 : static_cast<int>(d.residual.size()) + (line.matrix - 'A');
      std::size_t c = comps.size();
      for (std::size_t k = 0; k < comps.size(); ++k)
        if (comps[k].matrix == m && comps[k].row == line.row - 1 && comps[k].col == line.col - 1) c = k;
      if (c == comps.size()) continue;  // a matrix held at its values
      SCOPED_TRACE(std::string(1, line.matrix) + " " + std::to_string(line.row) + " " + std::to_string(line.col));
      ++seen;
      ASSERT_TRUE(line.se.ok);
      const double want = std::sqrt(sc.h[c][c]);
      EXPECT_NEAR(line.se.value, want, line.se.half_unit + 1e-6 * want);
      if (m == pm && line.row != line.col) {
        EXPECT_NEAR(std::abs(line.ratio.value), 1.0, line.ratio.half_unit);
        EXPECT_EQ(line.ratio_se.value, 0.0);
      }
    }
  EXPECT_EQ(seen, static_cast<int>(comps.size()));
}

inline void LowerRankFeatures::check_samplecov(const std::string& option, const std::string& stored) {
  SCOPED_TRACE(option);
  // On the parameter scale the matrices of full rank are drawn in the
  // parameters of their factors, whose components have the moments of
  // the chart to first order only: the coordinates of the matrix at rank
  // one alone are asked there, whose marginal moments do not depend on
  // the chart of the others.
  const bool parameter_scale = option == "--sample";
  constexpr int kDraws = 4000;
  const std::string written = dir.read("BestPoint");
  if (!stored.empty()) dir.write("BestPoint", stored);
  const RunResult r = run_tarsil(dir.path(), {option + std::to_string(kDraws), "--fixseeds", "--batch", "m.par"});
  dir.write("BestPoint", written);
  ASSERT_TRUE(ended_normally(r)) << tail(r.out);
  // Another matrix at rank one beside the one drawn at rank one (a PEQ
  // matrix): every matrix at rank one is drawn from its factor at that
  // rank, no draw of either not semi-definite. (The moments below take the
  // matrices other than the one at rank one in the chart of their
  // components.)
  std::vector<std::size_t> at_rank_one;
  for (std::size_t k = 0; k < d.matrices.size(); ++k)
    if (lower_rank::rank_of(point[d.residual.size() + k]) < point[d.residual.size() + k].rows) at_rank_one.push_back(k);
  if (at_rank_one.size() > 1) {
    const std::string summary = dir.read("SumSampleAI.out");
    for (const std::size_t k : at_rank_one)
      EXPECT_NE(summary.find(" No. of samples not positive semi-definite = 0 of " + std::to_string(kDraws) + "  \"" +
                             matrix_name(d, static_cast<int>(k)) + "\", drawn from its factor at rank 1 of 2"),
                std::string::npos)
          << summary;
    return;
  }
  // The columns of the draws: the components as ListofCovs numbers them
  // (the phenotypic ones aside), each an element of a matrix of the point.
  struct Place {
    int matrix, row, col;
  };
  std::vector<Place> places;
  for (const auto& [k, text] : read_list_of_covs(dir.read("ListofCovs"))) {
    std::istringstream in(text);
    std::string covs, letter;
    int row = 0, col = 0;
    in >> covs >> letter >> row >> col;
    if (letter == "T") continue;
    const int m = letter == "Z" ? 0 : static_cast<int>(d.residual.size()) + (letter[0] - 'A');
    places.push_back({m, row - 1, col - 1});
  }
  const auto draws = numbers_by_line(dir.read("CovSamples_ALL.dat"));
  ASSERT_EQ(draws.size(), static_cast<std::size_t>(kDraws));
  // The chart: the free components of the matrices of full rank, then the
  // factor of the matrix at rank one (l_kept, l_zero, G = l l').
  Reference ref = reference(true);
  const auto& comps = ref.components();
  std::vector<int> chart_comp;  // the component of each coordinate of full rank
  for (std::size_t c = 0; c < comps.size(); ++c)
    if (comps[c].matrix != pm) chart_comp.push_back(static_cast<int>(c));
  const std::size_t nf = chart_comp.size(), n = nf + 2;
  const Dense& g0 = point[static_cast<std::size_t>(pm)];
  const double lk = std::sqrt(g0(kept, kept)), lz = g0(kept, zero) / lk;
  std::vector<double> centre;
  for (const int c : chart_comp)
    centre.push_back(point[static_cast<std::size_t>(comps[static_cast<std::size_t>(c)].matrix)](
        comps[static_cast<std::size_t>(c)].row, comps[static_cast<std::size_t>(c)].col));
  centre.push_back(lk);
  centre.push_back(lz);
  // J: the derivatives of the components in the coordinates; Sigma =
  // (J' AI J)^-1.
  const auto ai = ref.average_information();
  std::vector<std::vector<double>> jac(comps.size(), std::vector<double>(n, 0.0));
  for (std::size_t k = 0; k < nf; ++k) jac[static_cast<std::size_t>(chart_comp[k])][k] = 1.0;
  for (std::size_t c = 0; c < comps.size(); ++c) {
    if (comps[c].matrix != pm) continue;
    const int a = comps[c].row, b = comps[c].col;
    auto l_of = [&](int row) { return row == kept ? lk : lz; };
    // d(l_a l_b) / d l_kept and / d l_zero.
    jac[c][nf] = (a == kept ? l_of(b) : 0.0) + (b == kept ? l_of(a) : 0.0);
    jac[c][nf + 1] = (a == zero ? l_of(b) : 0.0) + (b == zero ? l_of(a) : 0.0);
  }
  std::vector<double> m(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t a = 0; a < comps.size(); ++a)
        for (std::size_t b = 0; b < comps.size(); ++b) m[j * n + i] += jac[a][i] * ai[a][b] * jac[b][j];
  int nn = static_cast<int>(n), info = 0;
  dpotrf_("L", &nn, m.data(), &nn, &info, 1);
  ASSERT_EQ(info, 0);
  dpotri_("L", &nn, m.data(), &nn, &info, 1);
  auto sigma = [&](std::size_t i, std::size_t j) { return m[std::min(i, j) * n + std::max(i, j)]; };
  // Each draw: its coordinates, the test of the matrix at rank one, the
  // matrices of full rank not positive definite.
  std::map<int, int> not_pd;  // by matrix of the point
  std::vector<double> sum(n, 0.0), cross(n * n, 0.0);
  for (const auto& draw : draws) {
    ASSERT_EQ(draw.size(), places.size());
    std::map<int, Sym2> drawn;
    std::vector<double> x(n, 0.0);
    for (std::size_t k = 0; k < places.size(); ++k) {
      const Place& p = places[k];
      Sym2& s = drawn[p.matrix];
      s.order = point[static_cast<std::size_t>(p.matrix)].rows;
      (p.row == p.col ? (p.row == 0 ? s.a : s.c) : s.b) = draw[k];
      for (std::size_t f = 0; f < nf; ++f) {
        const auto& c = comps[static_cast<std::size_t>(chart_comp[f])];
        if (c.matrix == p.matrix && c.row == p.row && c.col == p.col) x[f] = draw[k];
      }
    }
    const Sym2& g = drawn[pm];
    const double gkk = kept == 0 ? g.a : g.c, gzz = zero == 0 ? g.a : g.c;
    ASSERT_GE(gkk, 0.0);
    ASSERT_GE(gzz, 0.0);
    // At its exact rank: the variance of the row at zero given the other
    // 0 to the rounding of the drawn elements (products of two elements,
    // each rounded once and written to 17 digits: some 1e-15 of the
    // variances), where the draws once held it at the pivot of a row at
    // zero.
    ASSERT_LE(std::abs(gzz - g.b * g.b / gkk), 1e-14 * (gkk + gzz));
    // The factor's column, of the sign nearer the point's.
    const double dk = std::sqrt(gkk), dz = g.b / dk, s = dk * lk + dz * lz >= 0.0 ? 1.0 : -1.0;
    x[nf] = s * dk, x[nf + 1] = s * dz;
    for (const auto& [mm, sym] : drawn)
      if (mm != pm && !sym.positive_definite()) ++not_pd[mm];
    for (std::size_t i = 0; i < n; ++i) {
      sum[i] += x[i] - centre[i];
      for (std::size_t j = 0; j < n; ++j) cross[j * n + i] += (x[i] - centre[i]) * (x[j] - centre[j]);
    }
  }
  const double nd = kDraws;
  for (std::size_t i = parameter_scale ? nf : 0; i < n; ++i) {
    SCOPED_TRACE("coordinate " + std::to_string(i));
    EXPECT_NEAR(sum[i] / nd, 0.0, 5.0 * std::sqrt(sigma(i, i) / nd));
    for (std::size_t j = parameter_scale ? nf : 0; j < n; ++j)
      EXPECT_NEAR(cross[j * n + i] / nd, sigma(i, j), 5.0 * std::sqrt((sigma(i, i) * sigma(j, j) + sigma(i, j) * sigma(i, j)) / nd))
          << j;
  }
  const std::string summary = dir.read("SumSampleAI.out");
  EXPECT_NE(summary.find(" No. of samples not positive semi-definite = 0 of " + std::to_string(kDraws) + "  \"" + name +
                         "\", drawn from its factor at rank 1 of 2"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find(" No. of samples not positive definite = " + std::to_string(not_pd[0]) + " of " +
                         std::to_string(kDraws) + "  \"residual\""),
            std::string::npos)
      << summary;
  for (std::size_t k = 0; k < d.matrices.size(); ++k) {
    const int mm = static_cast<int>(d.residual.size() + k);
    if (mm == pm || d.matrices[k].held) continue;
    EXPECT_NE(summary.find(" No. of samples not positive definite = " + std::to_string(not_pd[mm]) + " of " +
                           std::to_string(kDraws) + "  \"" + matrix_name(d, static_cast<int>(k)) + "\""),
              std::string::npos)
        << summary;
  }
}

inline void LowerRankFeatures::check_solvers() {
  std::vector<const char*> solvers = {"--solvit", "--solvita", "--solvitgs"};
  if (*fc.iterative_refusal) {
    for (const char* solver : solvers)
      EXPECT_TRUE(stopped_with(run_tarsil(dir.path(), {solver, "-c", "--batch", "m.par"}), fc.iterative_refusal)) << solver;
    return;
  }
  if (!*fc.single_step_refusal) solvers.insert(solvers.end(), {"--s1step", "--s1stepb"});
  // Groups of a held matrix of a huge variance act as fixed effects: the
  // solvers leave out those the fixed effects absorb, as --blup does, and
  // solve the equations without them.
  bool groups_held = false;
  for (const CovarianceMatrix& m : d.matrices)
    groups_held = groups_held || (m.held && d.randoms[static_cast<std::size_t>(m.effects[0])].structure == Structure::groups);
  for (const bool at_point : {false, true}) {
    SCOPED_TRACE(at_point ? "at the point of rank one" : "at the starting values");
    Reference at = reference(at_point);
    std::vector<std::pair<long, int>> absorbed;
    if (groups_held) {
      for (const auto& [group, row] : at.absorbed_groups()) absorbed.push_back({group, row});
      at.leave_out_groups(true);
    }
    at.solve();
    for (const char* solver : solvers) {
      SCOPED_TRACE(solver);
      for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        if (f.path().filename().string().rfind("RnSoln_", 0) == 0) std::filesystem::remove(f.path());
      std::vector<std::string> args = {solver, "--batch", "m.par"};
      if (at_point) args.insert(args.begin() + 1, "-c");
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_TRUE(ended_normally(r)) << tail(r.out);
      EXPECT_NE(r.out.find("Iterative solution converged after"), std::string::npos) << tail(r.out);
      // The random effects of every matrix estimated, file by file (a joint
      // matrix: the rows of the first effect, then those of the second).
      EXPECT_LE(worst_random_solutions(d, at, dir), 2e-4);
      if (groups_held) {
        // Every effect, the groups too, those left out 0 and marked **.
        std::vector<std::pair<long, int>> zeroed;
        EXPECT_LE(worst_of_every_random_effect(d, at, dir, &zeroed), 2e-4);
        EXPECT_EQ(zeroed, absorbed);
      }
    }
  }
}

// The log L of a single evaluation as the screen gives it (all its digits).
double single_evaluation(const std::string& out) {
  const std::string key = "Single log L evaluation:";
  const std::size_t at = out.find(key);
  return at == std::string::npos ? std::nan("") : std::stod(out.substr(at + key.size()));
}

// At the point the estimation stored, --like1 -c gives the dense log L of
// its matrices with the row at zero exactly at zero, and --blup -c the
// dense solutions there: no pivot of the row at zero stands in the
// equations, which carry the matrices by their factors (to 1e-12 of log L
// and within the printed digits of the solutions). Where the equations
// keep the inverses, the pivot of the row at zero (1e-8 of the trait's
// variance) and its condition leave some 1e-6 of log L and 1e-7 of the
// solutions' root mean square. Explicit groups that the fixed effects
// absorb are left out of the equations, log L taking their part in closed
// form: the solutions are those of the equations without them (those of
// the groups' variance without bound; the held variance of the groups,
// finite in the reference, moves the others by some 1e-8 of their root
// mean square). Groups of an estimated matrix are random effects: none is
// left out.
inline void LowerRankFeatures::check_point_as_given(const std::string& stored) {
  const std::string written = dir.read("BestPoint");
  Reference at(d);
  at.set_zero(zeroed);
  Differences diffs;
  double printed = 0;
  ASSERT_TRUE(take_best_point(at, written, diffs, &printed, true)) << diffs.text();
  const double want = at.logl();
  // (Groups of a held matrix, of a variance that makes them all but fixed;
  // those of an estimated matrix stand in the equations with their prior.)
  bool groups_held = false;
  for (const CovarianceMatrix& m : d.matrices)
    groups_held = groups_held || (m.held && d.randoms[static_cast<std::size_t>(m.effects[0])].structure == Structure::groups);
  if (groups_held) at.leave_out_groups(true);
  at.solve();
  if (!stored.empty()) dir.write("BestPoint", stored);
  const RunResult l = run_tarsil(dir.path(), {"--like1", "-c", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(l)) << tail(l.out);
  EXPECT_NEAR(single_evaluation(l.out), want, fc.factor_form ? 1e-9 : 2e-6) << tail(l.out);
  const RunResult b = run_tarsil(dir.path(), {"--blup", "-c", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(b)) << tail(b.out);
  EXPECT_LE(worst_random_solutions(d, at, dir), fc.factor_form ? 1e-9 : 1e-6);
  dir.write("BestPoint", written);
}

inline std::string LowerRankFeatures::earlier_version() const {
  const std::string written = dir.read("BestPoint");
  const BestPoint best = read_best_point(written);
  EXPECT_TRUE(best.ok) << written;
  const std::vector<double> units = bestpoint_units(written);
  if (!best.ok || units.empty() || units.size() > 2) {
    ADD_FAILURE() << "no units of one or two traits in\n" << written;
    return written;
  }
  // The trait of each row of the matrix at rank one (a joint matrix of one
  // trait: that trait in both rows), its unit and its residual variance.
  const std::vector<double>& r = best.matrices.at(0);
  const bool two = units.size() == 2;
  const std::vector<double> unit = two ? units : std::vector<double>{units[0], units[0]};
  const std::vector<double> residual = two ? std::vector<double>{r.at(0), r.at(2)} : std::vector<double>{r.at(0), r.at(0)};
  std::vector<double> g = best.matrices.at(static_cast<std::size_t>(pm));
  EXPECT_EQ(g.size(), 3u) << written;
  const double before = g.at(0) + g.at(2);
  rows_at_zero_at_their_pivot(2, [&](int i, int j) -> double& { return g[static_cast<std::size_t>(i + j)]; }, unit, residual);
  EXPECT_GT(g[0] + g[2], before) << "no row at zero raised to its pivot";
  std::istringstream lines(written);
  std::ostringstream out;
  out.precision(17);
  std::string line;
  for (int k = 0; std::getline(lines, line); ++k)
    if (k == pm + 1)
      out << " " << g[0] << " " << g[1] << " " << g[2] << "\n";
    else
      out << line << "\n";
  return out.str();
}

// --best states the matrices of BestPoint as written: the eigenvalues of
// each matrix (of the random effects, the residual) those of the dense
// matrices of the point, the row at zero exactly at zero (the matrix at
// rank one has an eigenvalue of 0, to the printed digits, not that of a
// pivot of 1e-8 of its trait's variance, 0.02 in unit 1e3).
inline void LowerRankFeatures::check_best(const std::string& stored) {
  SCOPED_TRACE("--best");
  const std::string written = dir.read("BestPoint");
  Reference at(d);
  Differences diffs;
  double printed = 0;
  ASSERT_TRUE(take_best_point(at, written, diffs, &printed, true)) << diffs.text();
  const std::vector<Dense> as_written = at.point();
  if (!stored.empty()) dir.write("BestPoint", stored);
  const RunResult r = run_tarsil(dir.path(), {"--best", "--batch", "m.par"});
  dir.write("BestPoint", written);
  ASSERT_TRUE(ended_normally(r)) << tail(r.out);
  const Estimates e = read_estimates(dir.read("BestSoFar.out"));
  int seen = 0;
  for (const MatrixBlock& b : e.blocks) {
    if (b.effect < 0 || b.eigenvalues.empty()) continue;
    const int m = b.effect == 0 ? 0 : static_cast<int>(d.residual.size()) + b.effect - 1;
    const Dense& g = as_written[static_cast<std::size_t>(m)];
    int n = g.rows, info = 0, lwork = 64 * n + 64;
    std::vector<double> a = g.a, w(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(lwork));
    dsyev_("N", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
    ASSERT_EQ(info, 0);
    ASSERT_EQ(b.eigenvalues.size(), w.size()) << b.name;
    for (std::size_t i = 0; i < w.size(); ++i) {
      SCOPED_TRACE(b.name + ", eigenvalue " + std::to_string(i + 1));
      EXPECT_NEAR(b.eigenvalues[i].value, w[w.size() - 1 - i], b.eigenvalues[i].half_unit + 1e-9 * w.back());
    }
    ++seen;
  }
  EXPECT_GE(seen, 1);
  expect_no_negative_zero(e);
}


// The elements L(1,1), L(2,1), L(2,2) of the factor of the matrix m of
// order 2 over the units u, its rows in the order of pivoting; and the
// matrix of such elements.
struct PivotedFactor {
  std::vector<double> u;
  bool swapped = false;  // the second row first
  std::vector<double> elements(const Dense& m) const {
    const int a = swapped ? 1 : 0, b = 1 - a;
    const double l11 = std::sqrt(m(a, a) / (u[a] * u[a]));
    const double l21 = m(b, a) / (u[a] * u[b]) / l11;
    return {l11, l21, std::sqrt(std::max(0.0, m(b, b) / (u[b] * u[b]) - l21 * l21))};
  }
  Dense matrix(const std::vector<double>& l) const {
    const int a = swapped ? 1 : 0, b = 1 - a;
    Dense m(2, 2);
    m(a, a) = l[0] * l[0] * u[a] * u[a];
    m(b, a) = m(a, b) = l[0] * l[1] * u[a] * u[b];
    m(b, b) = (l[1] * l[1] + l[2] * l[2]) * u[b] * u[b];
    return m;
  }
};

// The factor of a matrix of any order in the order of its pivots (rows,
// from 0), each row in its unit: its elements column by column on and
// below the diagonal (a pivot at zero a column of 0), and the matrix of
// such elements.
struct OrderedFactor {
  std::vector<double> u;
  std::vector<int> rows;
  std::vector<double> elements(const Dense& m) const {
    const int q = static_cast<int>(rows.size());
    Dense a(q, q);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) {
        const int r = rows[static_cast<std::size_t>(i)], c = rows[static_cast<std::size_t>(j)];
        a(i, j) = m(r, c) / (u[static_cast<std::size_t>(r)] * u[static_cast<std::size_t>(c)]);
      }
    Dense l(q, q);
    for (int k = 0; k < q; ++k) {
      double d = a(k, k);
      for (int j = 0; j < k; ++j) d -= l(k, j) * l(k, j);
      if (!(d > 1e-10 * a(k, k))) continue;
      l(k, k) = std::sqrt(d);
      for (int i = k + 1; i < q; ++i) {
        double v = a(i, k);
        for (int j = 0; j < k; ++j) v -= l(i, j) * l(k, j);
        l(i, k) = v / l(k, k);
      }
    }
    std::vector<double> e;
    for (int k = 0; k < q; ++k)
      for (int i = k; i < q; ++i) e.push_back(l(i, k));
    return e;
  }
  Dense lower(const std::vector<double>& e) const {
    const int q = static_cast<int>(rows.size());
    Dense l(q, q);
    std::size_t at = 0;
    for (int k = 0; k < q; ++k)
      for (int i = k; i < q; ++i) l(i, k) = e[at++];
    return l;
  }
  Dense matrix(const std::vector<double>& e) const {
    const int q = static_cast<int>(rows.size());
    const Dense l = lower(e);
    Dense m(q, q);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) {
        double v = 0;
        for (int k = 0; k < q; ++k) v += l(i, k) * l(j, k);
        const int r = rows[static_cast<std::size_t>(i)], c = rows[static_cast<std::size_t>(j)];
        m(r, c) = v * u[static_cast<std::size_t>(r)] * u[static_cast<std::size_t>(c)];
      }
    return m;
  }
};

// The rows of each factor of AvInfoParms in the order of its pivots (its
// lines "Cholesky <logs> <rows...>", from 1, the order padded with 0).
inline std::vector<std::vector<int>> factor_rows(const std::string& avinfo) {
  std::vector<std::vector<int>> all;
  std::istringstream in(avinfo);
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    std::string form, logs;
    if (!(f >> form >> logs) || form != "Cholesky") continue;
    std::vector<int> rows;
    for (int r = 0; f >> r && r > 0;) rows.push_back(r - 1);
    all.push_back(rows);
  }
  return all;
}

// The layouts of genetic groups given as pseudo-animals treated as fixed
// (PSEUDOFIX) in the tables.
// And the genetic matrix of two traits at rank one beside genetic groups
// given as pseudo-animals treated as fixed (PSEUDOFIX), whose estimations
// and continuations, as --like1 -c and --blup -c, take the point in the
// factor form with the groups on the traits' scale (the animals' effects
// through the factor of their matrix, the groups' effects of no prior):
// its continuations started at the working pivot of the row at zero, some
// 8.5e-6 below the log L of BestPoint in unit 1.
const FeatureCase kFixedGroups = {"fixed_groups", {Feature::two_traits, Feature::groups_fixed}, 1, 0, true, "", true};

// A random regression of one trait beside genetic groups given as
// pseudo-animals treated as fixed (PSEUDOFIX), the genetic regression's
// matrix at rank one at the maximum (log L falling out of it), in the
// units 0.007 and 37 of the records: the groups' effects stand on the
// traits' scale, a regression of their own on the animals' basis (each
// record taking its animal's proportions of the groups times its basis
// values), of no prior, the animals' coefficients through the factor of
// their matrix. Every maximiser ends at the dense maximum (AI-REML, EM and
// PX-EM at a tight criterion on the change in log L; at the built-in one
// within it) and every run from BestPoint keeps it, the row at zero
// exactly 0. (In the equations of
// the inverses, the row at zero held at the working pivot, BestPoint
// stated log L 1.3e-6 and 1.4e-6 below the maximum, and the matrices of
// AI-REML, EM and PX-EM ended 2.5e-7 and 1.2e-7 below it.)
const FeatureCase kRegressionFixedGroups = {"regression_fixed_groups",
                                            {Feature::random_regression, Feature::groups_fixed},
                                            1,
                                            0,
                                            false,
                                            "RR for s1step not implemented",
                                            true,
                                            "",
                                            false,
                                            false,
                                            true};

// A direct and a maternal genetic effect of two traits, each of its own
// matrix, sharing the relationship inverse and so the genetic groups given
// as pseudo-animals treated as fixed (PSEUDOFIX), in the units 0.007 and
// 37 of the records: the direct matrix at rank one at the maximum, and
// the maternal one. Both effects' groups stand on the traits' scale, each
// record taking its animal's proportions of the groups in the direct
// groups' equations and its dam's in the maternal ones. (The single-step
// solvers take one effect of relationships from the pedigree alone. With
// the direct matrix at rank one the form takes over from the first row at
// zero, 11 below the maximum, and at the built-in criterion AI-REML ends
// where its last step promises 3.1e-5, that far below it in unit 0.007:
// tight_criterion.)
constexpr const char* kTwoNrmEffects = "2 random effects have the covariance option \"NRM\"; ";
const FeatureCase kMaternalFixedGroups[] = {
    {"maternal_fixed_groups_direct",
     {Feature::two_traits, Feature::maternal, Feature::groups_fixed},
     2,
     0,
     true,
     kTwoNrmEffects,
     true,
     "",
     false,
     false,
     true},
    {"maternal_fixed_groups_maternal",
     {Feature::two_traits, Feature::maternal, Feature::groups_fixed},
     2,
     1,
     true,
     kTwoNrmEffects,
     true},
};

// A sire model of two traits (each sire through his sire, 1/2, and his
// maternal grandsire, 1/4) beside genetic groups given as pseudo-animals
// treated as fixed (PSEUDOFIX, the unknown sires of the founders), the
// sires' matrix at rank one at the maximum, in the units 0.007 and 37 of
// the records: the groups' effects stand on the traits' scale, each record
// taking its sire's proportions of the groups (half his sire's and a
// quarter of his grandsire's), the sires' effects through the factor of
// their matrix. (The single-step solvers take no sire model.)
const FeatureCase kSireFixedGroups = {"sire_fixed_groups",
                                      {Feature::two_traits, Feature::sire_model, Feature::groups_fixed},
                                      2,
                                      0,
                                      true,
                                      "",
                                      true};

// The sire model of kSireFixedGroups with maternal granddams (SIRE+MGD:
// with_granddams, sire_groups.h).
const FeatureCase kSireGranddamsFixedGroups = {"sire_granddams_fixed_groups",
                                               {Feature::two_traits, Feature::sire_model, Feature::groups_fixed},
                                               2,
                                               0,
                                               true,
                                               "",
                                               true,
                                               "",
                                               false,
                                               false,
                                               false,
                                               nullptr,
                                               with_granddams};

// A random regression of one trait in the sire model beside those groups:
// each group's regression on the sires' basis, the sires' coefficients
// through the factor of their matrix, at rank one at the maximum (at a
// tight criterion, as the random regression of an animal model).
const FeatureCase kSireRegressionFixedGroups = {"sire_regression_fixed_groups",
                                                {Feature::random_regression, Feature::sire_model, Feature::groups_fixed},
                                                1,
                                                0,
                                                false,
                                                "RR for s1step not implemented",
                                                true,
                                                "",
                                                false,
                                                false,
                                                true};

// The sire models' rows of the tables.
inline std::vector<FeatureCase> sire_fixed_groups_rows() {
  return {kSireFixedGroups, kSireGranddamsFixedGroups, kSireRegressionFixedGroups};
}

// A random regression of one trait on a direct and a maternal genetic
// effect, each of a matrix of its own, the direct one of order 2 and the
// maternal one of the order given (the dam's regression on the record's
// basis: its leading coefficients), beside genetic groups given as
// pseudo-animals treated as fixed (PSEUDOFIX) that both effects take from
// their shared relationship inverse, the records drawn again with the
// direct matrix at rank one (seed 4: its maximum lies there, the maternal
// matrix of full rank), in the unit given. A record of an animal of no
// known dam is left out (its maternal effect has no level).
template <int maternal_order>
Description regressions_of_direct_and_maternal_effects(double unit) {
  constexpr unsigned seed = 4;
  GeneratedCase g = generate({Feature::random_regression, Feature::groups_fixed}, seed);
  Description& d = g.description;
  std::map<long, long> dam;
  for (const PedigreeLine& p : d.pedigree) dam[p.id] = p.dam;
  d.columns.push_back({"mother", 0});
  const int animal = d.column("animal");
  std::vector<DataLine> kept;
  for (DataLine& l : d.lines) {
    const long m = dam[static_cast<long>(l.values[static_cast<std::size_t>(animal)])];
    if (m == 0) continue;
    l.values.push_back(static_cast<double>(m));
    kept.push_back(l);
  }
  d.lines = kept;
  RandomTerm mother = d.randoms[static_cast<std::size_t>(d.matrices[0].effects[0])];
  mother.column = "mother";
  mother.rr_order = maternal_order;
  d.randoms.push_back(mother);
  CovarianceMatrix maternal = d.matrices[0];
  maternal.effects = {static_cast<int>(d.randoms.size()) - 1};
  Dense m(maternal_order, maternal_order);
  for (int i = 0; i < maternal_order; ++i)
    for (int j = 0; j < maternal_order; ++j) m(i, j) = 0.5 * maternal.value(i, j);
  maternal.value = m;
  d.matrices.insert(d.matrices.begin() + 1, maternal);
  g.truth.insert(g.truth.begin() + static_cast<std::ptrdiff_t>(d.residual.size() + 1), m);
  g.truth[lower_rank::matrix_index(d, "animal")] = lower_rank::of_loadings({{1.0, 0.5}});
  // (The maternal groups take the dams' proportions, which the herds do
  // not absorb: the check of dependent fixed levels sets what they do.)
  d.zeroout.clear();
  lower_rank::redraw(g, seed, 1.0);
  return lower_rank::in_units(d, {unit});
}

// The direct regression of that case at rank one, beside a maternal
// regression of the same order and of a lower one: both effects' groups
// stand on the traits' scale, each a regression of its own effect's order
// on the basis, the direct groups' slots of a record its animal's
// proportions times the basis values and the maternal groups' its dam's.
// (The equations of the inverses held the row at zero at the working
// pivot: BestPoint stated log L 1.2e-6 and 1.7e-6 below the dense maximum
// in units 0.007 and 37, --like1 -c stood 3.5e-8 from the dense log L and
// the solutions of --blup -c 1e-7 of their root mean square from the dense
// ones. The single-step solvers take one effect of relationships from the
// pedigree alone.)
const FeatureCase kRegressionsFixedGroups[] = {
    {"regressions_fixed_groups", {Feature::random_regression, Feature::groups_fixed}, 4, 0, false, kTwoNrmEffects, true,
     "", false, false, true, regressions_of_direct_and_maternal_effects<2>},
    {"regressions_fixed_groups_maternal_order_1", {Feature::random_regression, Feature::groups_fixed}, 4, 0, false,
     kTwoNrmEffects, true, "", false, false, true, regressions_of_direct_and_maternal_effects<1>},
};

// A random regression of two traits (ANALYSIS MRR, the traits on one data
// line or on lines of their own) beside genetic groups given as
// pseudo-animals treated as fixed (PSEUDOFIX), the permanent
// environment's matrix of the two traits' constants at rank one at the
// maximum, the genetic regressions' matrix (order 4) of full rank: the
// groups stand on the traits' scale, each group's coefficients those of
// the genetic matrix's rows (each trait's regression on the animals'
// basis), a record's slots of the groups its animal's proportions times
// its basis values in its trait's coefficients.
const FeatureCase kTraitRegressionsFixedGroups[] = {
    {"trait_regressions_fixed_groups", {Feature::mrr_one_line, Feature::groups_fixed}, 4, 1, false,
     "RR for s1step not implemented", true, "", false, false, true, nullptr, nullptr, "--simplex8000"},
    {"trait_regressions_fixed_groups_trait_lines", {Feature::mrr_trait_lines, Feature::groups_fixed}, 2, 1, false,
     "RR for s1step not implemented", true, "", false, false, true, nullptr, nullptr, "--simplex8000"},
};

// The information AvInfoParms holds for n parameters, both triangles
// filled; its log L is that stated for the point of BestPoint.
inline void read_information_of_parameters(const std::string& avinfo, std::size_t n, double stated,
                                           std::vector<std::vector<double>>& info) {
  std::istringstream file(avinfo);
  double flike = 0;
  int nparm = 0;
  ASSERT_TRUE(static_cast<bool>(file >> flike >> nparm));
  ASSERT_EQ(nparm, static_cast<int>(n));
  EXPECT_NEAR(flike, stated, 5.0001e-7) << "AvInfoParms is not of the point of BestPoint";
  info.assign(n, std::vector<double>(n, 0.0));
  for (std::size_t e = 0; e < n * (n + 1) / 2; ++e) {
    int i = 0, j = 0;
    double v = 0;
    ASSERT_TRUE(static_cast<bool>(file >> i >> j >> v));
    ASSERT_TRUE(i >= 1 && j >= i && j <= static_cast<int>(n));
    info[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)] = v;
    info[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(i - 1)] = v;
  }
}

// The average information in the parameters of the factor form (info, n x n,
// upper triangle) against J' AI J of the dense reference (AI over its
// components, J their derivatives by the parameters), to 1e-8 of its
// largest element.
inline void expect_information_of_parameters(const std::vector<std::vector<double>>& info,
                                             const std::vector<std::vector<double>>& jac,
                                             const std::vector<std::vector<double>>& ai, std::size_t n) {
  double size = 0;
  std::vector<std::vector<double>> want(n, std::vector<double>(n, 0.0));
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t q = 0; q < n; ++q) {
      for (std::size_t c = 0; c < jac.size(); ++c)
        for (std::size_t e = 0; e < jac.size(); ++e) want[p][q] += jac[c][p] * ai[c][e] * jac[e][q];
      size = std::max(size, std::abs(want[p][q]));
    }
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t q = p; q < n; ++q) EXPECT_NEAR(info[p][q], want[p][q], 1e-8 * size) << p + 1 << " " << q + 1;
}


// The name of a case of the tables in the units 0.007 and 37.
inline std::string small_or_large_unit(const ::testing::TestParamInfo<LowerRankFeatures::ParamType>& p) {
  return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) < 1.0 ? "_unit0_007" : "_unit37");
}


}  // namespace
}  // namespace tarsil::testing
