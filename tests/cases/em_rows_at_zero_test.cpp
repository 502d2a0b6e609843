// EM and PX-EM rounds on a random effect's matrix of order 2 or more that
// can lower its rank, run in the equations of the inverses: their update
// T A T' keeps the column space of the factor T, so towards a row at zero
// of the maximum the row's pivot falls by about p^2 times the slope a round
// (as 1/n, each gain below the last), and from a start whose row is at
// zero it rises as slowly towards a maximum inside. Once the smallest
// pivot stands below a hundred times the limit for small pivots and has
// fallen at each of four rounds that each gained, in a fall that heads for
// a row at zero (its limit by Aitken's delta-squared below three quarters
// of the pivot), the rounds hand their point over to AI-REML, which takes
// the row at zero in the factor form, by the matrix that creeps; a pivot
// that falls so to a maximum inside well above the limit hands nothing
// over. Each case of the table ends with status 0 within 1e-6 of the
// dense reference's maximum over the semi-definite matrices, at its rank,
// on EM and PX-EM, in two units of the records (after a few rounds where
// it hands over); and every run from the point (a continuation by each
// maximiser, --best, --blup -c, --like1 -c) keeps it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "lower_rank_runs.h"
#include "reference/reference_estimates.h"
#include "reference/reference_files.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

// A case: the generator's features and seed, the column of the effect
// whose matrix is followed, the matrix its records are drawn at and the
// matrix its estimation starts from (empty: the generator's), the rows at
// zero of that matrix at the maximum, and the matrix the rounds hand over
// by (empty: none, the rounds going on to their criterion).
struct EmCase {
  const char* name;
  std::vector<Feature> features;
  unsigned seed;
  const char* column;
  Dense truth;
  Dense start;
  int zero_rows;
  const char* hands_over;
};

const EmCase kCases[] = {
    // One trait's genetic and permanent environmental regressions of order
    // 2, the residual one variance given whole: plain EM crept for 5000
    // rounds and ended 0.013 below the maximum, status 4. (The permanent
    // environmental matrix has its maximum inside at a pivot of 0.060, and
    // its pivot, falling below a hundred times the limit, handed the
    // rounds over by that matrix at round 10.)
    {"random regression of one trait at rank 1", {Feature::random_regression}, 5, "animal", of_loadings({{1.1, 0.4}}), {},
     1, "animal"},
    // The same with the genetic maximum inside: the permanent environmental
    // maximum is inside too, but at a pivot of 0.004, four times the limit,
    // towards which plain EM crept for 3589 rounds and met its criterion
    // 0.0025 below it; the rounds hand over by that matrix.
    {"random regression of one trait, a pivot near zero", {Feature::random_regression}, 5, "animal",
     of_loadings({{1.1, 0.4}, {0.0, 0.5}}), {}, 0, "pe"},
    // Three traits on lines of their own beside a litter effect, the
    // records as generated: the litter matrix's maximum is inside, its
    // pivot 0.097 (0.9 of its variance), towards which the pivot falls
    // geometrically from above; the rounds handed over at round 78, and
    // now go on to their criterion as before the hand-over.
    {"trait lines beside a litter effect, maximum inside", {Feature::trait_lines, Feature::litter}, 525, "litter", {}, {},
     0, ""},
    // Two traits, the genetic matrix at rank 1.
    {"two traits at rank 1", {Feature::two_traits}, 5, "animal", of_loadings({{0.9, -0.6}}), {}, 1, "animal"},
    // Two traits, the genetic matrix inside, the start at rank 1 (a row at
    // zero of the parameter file).
    {"start at rank 1, maximum inside", {Feature::two_traits}, 5, "animal", from_upper(2, {1.0, 0.3, 0.8}),
     of_loadings({{0.9, 0.6}}), 0, "animal"},
};

// The name of the matrix in the line of Iterates that says the rounds
// crept towards or out of a row at zero (empty: no such line).
std::string crept_matrix(const std::string& iterates) {
  const std::size_t at = iterates.find("*** (PX-) EM rounds creep ");
  if (at == std::string::npos) return "";
  const std::size_t from = iterates.find('"', at), to = iterates.find('"', from + 1);
  if (from == std::string::npos || to == std::string::npos) return "?";
  return iterates.substr(from + 1, to - from - 1);
}

// The number of EM rounds in Iterates (its lines of code EM or PX).
int em_rounds(const std::string& iterates) {
  int n = 0;
  std::istringstream in(iterates);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string code;
    int round = 0;
    if (words >> code >> round && (code == "EM" || code == "PX") && round > 0) ++n;
  }
  return n;
}

// The eigenvalues of a matrix not above 1e-9 of its largest.
int rows_at_zero(const Dense& g) {
  int n = 0;
  for (const double x : relative_eigenvalues(g)) n += x <= 1e-9 ? 1 : 0;
  return n;
}

GeneratedCase case_of(const EmCase& e) {
  GeneratedCase g = generate(e.features, e.seed);
  if (e.truth.rows == 0) return g;  // the records as generated
  Description& d = g.description;
  const std::size_t m = matrix_index(d, e.column);
  if (d.random_regression && d.ntraits == 1) {
    const std::size_t p = matrix_index(d, "pe");
    RandomTerm& ra = d.randoms[static_cast<std::size_t>(d.matrices[m - d.residual.size()].effects[0])];
    RandomTerm& rp = d.randoms[static_cast<std::size_t>(d.matrices[p - d.residual.size()].effects[0])];
    ra.rr_order = rp.rr_order = 2;
    rp.basis = ra.basis;
    d.matrices[m - d.residual.size()].value = from_upper(2, {1.0, 0.1, 0.5});
    d.matrices[p - d.residual.size()].value = from_upper(2, {1.0, 0.1, 0.5});
    g.truth[p] = from_upper(2, {0.8, 0.1, 0.4});
    for (double& x : g.truth[0].a) x *= 0.5;
  }
  g.truth[m] = e.truth;
  redraw(g, e.seed, 1.0);
  if (e.start.rows > 0) d.matrices[m - d.residual.size()].value = e.start;
  return g;
}

class EmRoundsTowardsRowAtZero : public ::testing::TestWithParam<std::tuple<EmCase, double>> {};

TEST_P(EmRoundsTowardsRowAtZero, HandOverToAiRemlAndEndAtTheDenseMaximum) {
  OneThread one;
  const EmCase& e = std::get<0>(GetParam());
  const double unit = std::get<1>(GetParam());
  const UnitCase c = unit_case(case_of(e), e.column, unit);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_EQ(c.zero_rows, e.zero_rows);
  TempDir dir;
  write_case(c.d, dir.path(), {});
  for (const char* road : {"--emalg", "--pxem"}) {
    SCOPED_TRACE(road);
    std::filesystem::remove(dir.path() / "BestPoint");
    const RunResult r = run_tarsil(dir.path(), {road, "--batch", "m"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "BestPoint")) << tail(r.out);
    // The rounds hand over where the pivot creeps, not thousands of rounds
    // on (they crept for 5000 rounds towards the row at zero, and for 2877
    // out of the start's), by the matrix that creeps; towards a maximum
    // inside they hand over by none.
    const std::string iterates = dir.read("Iterates");
    EXPECT_EQ(crept_matrix(iterates), e.hands_over) << tail(iterates);
    if (*e.hands_over) {
      EXPECT_LT(em_rounds(iterates), 100) << tail(r.out);
    }
    const std::string best = dir.read("BestPoint");
    std::vector<Dense> pt;
    const double at = dense_logl_of(c, best, &pt);
    const auto lines = numbers_by_line(best);
    ASSERT_FALSE(lines.empty()) << best;
    EXPECT_NEAR(lines[0][0], c.top, 1e-6) << best;
    EXPECT_NEAR(at, c.top, 1e-6) << best;
    ASSERT_GT(pt.size(), c.m);
    EXPECT_EQ(rows_at_zero(pt[c.m]), c.zero_rows) << best;
  }
  const std::string written = dir.read("BestPoint");
  each_run_from_point(dir, written, every_run_from_point(), "m", [&](const RunFromPoint& run, const RunResult& r) {
    EXPECT_EQ(r.status, 0) << tail(r.out);
    if (run.options[0] == "--like1") {
      EXPECT_NEAR(printed_logl(r), c.top, 1e-6) << tail(r.out);
    }
    const std::string now = dir.read("BestPoint");
    std::vector<Dense> pt;
    const double at = dense_logl_of(c, now, &pt);
    EXPECT_NEAR(at, c.top, 1e-6) << now;
    if (run.estimates) {
      ASSERT_GT(pt.size(), c.m);
      EXPECT_EQ(rows_at_zero(pt[c.m]), c.zero_rows) << now;
    }
  });
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<EmCase, double>>& info) {
  std::string n = std::get<0>(info.param).name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n + (std::get<1>(info.param) < 1.0 ? "_small_unit" : "_large_unit");
}

void PrintTo(const EmCase& e, std::ostream* os) { *os << e.name; }

INSTANTIATE_TEST_SUITE_P(Cases, EmRoundsTowardsRowAtZero,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(0.007, 37.0)), case_name);

}  // namespace
}  // namespace tarsil::testing
