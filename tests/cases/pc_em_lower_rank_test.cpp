// EM and PX-EM rounds of a fit at reduced rank (PC) whose maximum lies one
// or two ranks below the fitted rank r. A matrix of rank r always has
// pivots at 0, so the rounds follow its r-th pivot (the smallest of its r
// kept columns, rows taken largest remaining variance first): where it
// falls through ten times the limit for small pivots, in four rounds of one
// row that each gained, in a fall that heads for zero, the rounds hand
// their point over to AI-REML, whose steps on the factors' columns take the
// column at zero. Before, the rounds crept: three traits at rank 2 (maximum
// at rank 1) met their criterion after 112 EM rounds 2.8e-3 below the
// maximum, six environments at rank 5 and 4 (maximum at rank 3) after some
// 3200 rounds (12-14 s a run) 5e-3 to 7e-3 below it. Each case ends with
// status 0 within 1e-6 of the dense maximum at its rank, where no
// direction into the semi-definite matrices raises log L, in two units of
// the records. A fit whose maximum is inside at rank r hands nothing over:
// the r-th pivot of its rounds falls as the kept columns turn towards the
// maximum's (three traits at rank 2: from 0.27 to 0.092 in eight rounds,
// as geometrically as a fall to zero) and rises again.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lower_rank_runs.h"
#include "row_matrix.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

struct PcEmCase {
  const char* name;
  std::function<GeneratedCase()> make;
  int rank;              // of the genetic matrix at the dense maximum
  bool hands_over;       // whether the rounds hand over by the genetic matrix
  int most_rounds;       // the EM rounds of a run that hands over, at most
};

const PcEmCase kCases[] = {
    {"three traits at PC rank 2, maximum at rank 1", [] { return three_traits_pc2(5); }, 1, true, 40},
    {"six environments at PC rank 5, maximum at rank 3", [] { return six_environments(2, 5); }, 3, true, 40},
    {"six environments at PC rank 4, maximum at rank 3", [] { return six_environments(2, 4); }, 3, true, 150},
    {"three traits at PC rank 2, maximum inside", [] { return three_traits_pc2(5, false); }, 2, false, 0},
};

// The name of the matrix in the line of Iterates that says the rounds
// crept towards a row at zero (empty: no such line).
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

class PcEmRoundsTowardsLowerRank : public ::testing::TestWithParam<std::tuple<PcEmCase, double>> {};

TEST_P(PcEmRoundsTowardsLowerRank, HandOverToAiRemlAndEndAtTheDenseMaximum) {
  OneThread one;
  const PcEmCase& e = std::get<0>(GetParam());
  const double unit = std::get<1>(GetParam());
  const GeneratedCase g = e.make();
  const std::size_t a = matrix_index(g.description, "animal");
  // The dense maximum at the case's rank from the generating values, in
  // the units of the records as drawn.
  const RankedMaximum top = maximum_at_ranks(g.description, g.truth, {e.rank}, 60);
  ASSERT_EQ(rank_of(top.point[a]), e.rank) << "the dense maximum is not at the rank the case is built for";
  ASSERT_LT(top.slope, 0.0) << "log L rises into the semi-definite matrices from the dense point";
  const std::vector<double> factor(static_cast<std::size_t>(g.description.ntraits), unit);
  const Description d = in_units(g.description, factor);
  const double maximum = top.logl + logl_shift(g.description, factor);
  TempDir dir;
  write_case(d, dir.path(), {});
  for (const char* road : {"--emalg", "--pxem"}) {
    SCOPED_TRACE(road);
    std::filesystem::remove(dir.path() / "BestPoint");
    std::filesystem::remove(dir.path() / "Iterates");
    const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    const std::string iterates = dir.read("Iterates");
    EXPECT_EQ(crept_matrix(iterates), e.hands_over ? "animal" : "") << tail(iterates);
    if (e.hands_over) {
      EXPECT_LE(em_rounds(iterates), e.most_rounds) << tail(iterates);
    }
    const Stored p = stored_point(d, dir.path());
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    EXPECT_NEAR(p.logl, maximum, 1e-6) << "below the dense maximum by " << maximum - p.logl;
    EXPECT_NEAR(p.printed, maximum, 1e-6) << dir.read("BestPoint");
    EXPECT_EQ(rank_of(back_from_units(g.description, p.point, factor)[a]), e.rank) << dir.read("BestPoint");
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<PcEmCase, double>>& info) {
  std::string n = std::get<0>(info.param).name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n + (std::get<1>(info.param) < 1.0 ? "_small_unit" : "_large_unit");
}

void PrintTo(const PcEmCase& e, std::ostream* os) { *os << e.name; }

INSTANTIATE_TEST_SUITE_P(Cases, PcEmRoundsTowardsLowerRank,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(0.007, 37.0)), case_name);

}  // namespace
}  // namespace tarsil::testing
