// The prediction error covariances among the regression coefficients of
// each level, RRCovars_<effect>.dat, after an estimation of a random
// regression whose genetic matrix is diagonal on the log scale of its
// variances (DIA, the default scale): its equations hold the coefficients
// on the factor L of each matrix, and the files hold the solutions L x and
// the upper triangle of L C L', on the scale of the coefficients as for
// any other random regression. One trait on a pedigree: Legendre
// polynomials of order 3 for the animal (DIA) and of order 2 for its
// permanent environment (a full matrix), with FORCE-SE, and with the
// outlier statistics of the random effects as well (AOM-RAN, whose factor
// replaces the inverse before the files are written); and the animal's
// matrix at reduced rank (ANALYSIS RR PC), whose file holds L C L' among the
// coefficients of the trait-scale solutions. Every number of the result
// files is checked against the dense reference at the estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;

// Twenty founders and 130 offspring, all but the first ten with four to
// six records on days 1..10 in five herds, drawn from the model at its
// matrices.
Description test_days() {
  Description d;
  d.title = "coefficient covariances";
  d.random_regression = true;
  d.columns = {{"animal", 0}, {"pe", 0}, {"herd", 0}, {"dim", 0}, {"y1", 0}};
  d.trait_columns = {"y1"};
  d.missing = {-99};
  Lcg r{20261230};
  for (long i = 1; i <= 20; ++i) d.pedigree.push_back({i, 0, 0});
  for (long i = 21; i <= 150; ++i) {
    const long s = 1 + static_cast<long>(r.uniform() * 6), dam = 7 + static_cast<long>(r.uniform() * (i - 8));
    d.pedigree.push_back({i, s, dam});
  }
  for (long i = 11; i <= 150; ++i) {
    const int nrec = 4 + static_cast<int>(r.uniform() * 3);
    std::set<int> days;
    while (static_cast<int>(days.size()) < nrec) days.insert(1 + static_cast<int>(r.uniform() * 10));
    const double herd = 1 + static_cast<int>(r.uniform() * 5);
    for (int day : days) d.lines.push_back({0, {static_cast<double>(i), static_cast<double>(i), herd, static_cast<double>(day), 0.0}});
  }
  d.fixed.push_back({"herd", "", {}});
  d.randoms.push_back({"animal", Structure::nrm, {}, 3, Basis::leg});
  d.randoms.push_back({"pe", Structure::identity, {}, 2, Basis::leg});
  d.control = "dim";
  CovarianceMatrix g;
  g.effects = {0};
  g.value = Dense(3, 3);
  g.value(0, 0) = 2.0;
  g.value(1, 1) = 0.8;
  g.value(2, 2) = 0.4;
  g.diagonal = true;
  CovarianceMatrix p;
  p.effects = {1};
  p.value = Dense(2, 2);
  p.value(0, 0) = 1.2;
  p.value(1, 1) = 0.5;
  p.value(0, 1) = p.value(1, 0) = 0.2;
  d.matrices = {g, p};
  Dense e(1, 1);
  e(0, 0) = 1.0;
  d.residual = {{0, 0, e}};
  // The records, about 20 and the herd's mean; the starting values away
  // from the matrices they are drawn at.
  Description draft = d;
  for (auto& l : draft.lines) l.values[4] = 1.0;
  Reference ref(draft);
  const std::vector<double> y = ref.draw(r, 1.0);
  for (std::size_t i = 0; i < y.size(); ++i)
    d.lines[static_cast<std::size_t>(ref.observations()[i].line)].values[4] = std::round(1000.0 * (20.0 + y[i])) / 1000.0;
  for (auto& m : d.matrices)
    for (double& x : m.value.a) x *= 0.7;
  d.residual[0].value(0, 0) = 1.4;
  return d;
}

// Checks RRCovars_<effect>.dat of random term `term` (order q): one record
// per level of the effect's solution file, its code, its level number and
// the upper triangle by rows of the reference's block, ten values a line.
void expect_covariance_records(const Reference& ref, int term, int q, const TempDir& dir, Differences& diffs) {
  const std::string name = ref.description().randoms[static_cast<std::size_t>(term)].column;
  const std::string file = "RRCovars_" + name + ".dat";
  if (!dir.exists(file)) {
    diffs.lines.push_back(file + ": not written");
    return;
  }
  const int per_record = q * (q + 1) / 2;
  std::vector<std::string> w;
  {
    std::istringstream in(dir.read(file));
    for (std::string x; in >> x;) w.push_back(x);
  }
  std::vector<long> in_solutions;
  for (const RandomLine& l : read_random_solutions(dir.read("RnSoln_" + name + ".dat")))
    if (l.row == 1) in_solutions.push_back(l.code);
  const std::size_t each = 2 + static_cast<std::size_t>(per_record);
  if (w.size() != each * in_solutions.size()) {
    diffs.lines.push_back(file + ": " + std::to_string(w.size()) + " numbers for " +
                          std::to_string(in_solutions.size()) + " levels of " + std::to_string(per_record) + " values");
    return;
  }
  int bad = 0;
  std::string first;
  for (std::size_t l = 0; l < in_solutions.size(); ++l) {
    const std::size_t at = l * each;
    const long code = std::stol(w[at]);
    const Dense want = ref.prediction_error_block(term, code);
    std::ostringstream where;
    where << "level " << l + 1 << " code " << code;
    if (code != in_solutions[l] || std::stol(w[at + 1]) != static_cast<long>(l + 1) || want.rows != q) {
      if (++bad <= 3) first += where.str() + ": code " + w[at] + " level " + w[at + 1] + "; ";
      continue;
    }
    std::size_t k = at + 2;
    for (int i = 0; i < q; ++i)
      for (int j = i; j < q; ++j, ++k) {
        // Eight significant digits; the dense solve to 1e-6 of the
        // elements' scale, the standard errors of the two coefficients.
        const Printed p = printed(w[k]);
        const double x = want(i, j), scale = std::sqrt(want(i, i) * want(j, j));
        if (!p.ok || std::abs(p.value - x) > 1e-6 * scale + p.half_unit * (1.0 + 1e-9)) {
          std::ostringstream what;
          what.precision(9);
          what << where.str() << " (" << i + 1 << "," << j + 1 << "): " << w[k] << " for " << x << "; ";
          if (++bad <= 3) first += what.str();
        }
      }
  }
  if (bad > 0) diffs.add(file, bad, static_cast<int>(in_solutions.size()) * per_record, first);
}

struct Case {
  const char* name;
  std::vector<std::string> special;  // lines of the SPECIAL block
  bool reduced = false;              // ANALYSIS RR PC: the animal's matrix at rank 2 of 3
};

// The reduced-rank form of the test days: the animal's matrix full (the
// draw's values with correlated coefficients) and fitted at rank 2, the
// permanent environment at full rank; the files hold L C L' on the scale of
// the coefficients of RnSoln_<effect>-tr.dat.
Description reduced_rank_days() {
  Description d = test_days();
  d.reduced_rank = true;
  CovarianceMatrix& g = d.matrices[0];
  g.diagonal = false;
  g.rank = 2;
  g.value(0, 1) = g.value(1, 0) = 0.35;
  g.value(1, 2) = g.value(2, 1) = 0.1;
  return d;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LogScaleCoefficientCovariances : public ::testing::TestWithParam<Case> {};

TEST_P(LogScaleCoefficientCovariances, FileHoldsTheDenseErrorCovariancesOfTheCoefficients) {
  OneThread one;
  const Description d = GetParam().reduced ? reduced_rank_days() : test_days();
  TempDir dir;
  write_case(d, dir.path(), GetParam().special);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  Reference ref(d);
  Differences diffs;
  double logl = 0.0;
  ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &logl)) << diffs.text();
  compare_solutions(ref, dir.path(), diffs);
  expect_covariance_records(ref, 0, 3, dir, diffs);
  expect_covariance_records(ref, 1, 2, dir, diffs);
  // On the log scale the solutions are those of the coefficients: no file
  // of the coefficients on the factor; at reduced rank that file holds them.
  EXPECT_EQ(dir.exists("RnSoln_animal-tr.dat"), GetParam().reduced);
  EXPECT_TRUE(diffs.empty()) << diffs.text();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LogScaleCoefficientCovariances,
    ::testing::Values(Case{"StandardErrors", {"FORCE-SE"}}, Case{"StandardErrorsAndOutlierStatistics", {"FORCE-SE", "AOM-RAN"}},
                      Case{"ReducedRank", {"FORCE-SE"}, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tarsil::testing
