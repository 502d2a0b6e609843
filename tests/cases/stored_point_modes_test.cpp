// The point an estimation stores, taken by the modes that start from it:
// a sire model of half-sib litters whose litter variance the estimation
// finds at zero (rank 0 of order 1), and the textbook calves with explicit
// genetic groups held at a huge variance (FIXVAR). The runs that read no
// records take the unit of each trait with the point: the one the
// estimation took from its records, formed here from the records by the
// rule of the manual. A row at zero stays a constant in every report and
// every draw, with the sampling covariances of the matrices at their rank
// (the dense reference's); a continuation leaves the point in BestPoint;
// the summary counts the parameters of the point at its rank, and the
// functions of the components whose denominator is a variance at zero are
// said not to be formed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "gauss_jordan.h"
#include "lcg.h"
#include "reference/reference_check.h"
#include "reference/reference_estimates.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"
#include "within_classes.h"

namespace tarsil::testing {
namespace {

using namespace reference;

constexpr int kSires = 40, kLitters = 5, kPerLitter = 3;

// 40 unrelated sires, each with 5 litters of 3 offspring of either sex; the
// sire variance 0.1, no litter variance, the residual 1.
Description sire_litter_case(std::uint64_t seed) {
  Description d;
  d.title = "half-sib litters of sires";
  d.columns = {{"id", 0}, {"sire", kSires}, {"litter", kSires * kLitters}, {"sex", 2}, {"y", 0}};
  d.trait_columns = {"y"};
  d.missing = {-99};
  d.pedigree_kind = PedigreeKind::sire;
  for (long s = 1; s <= kSires; ++s) d.pedigree.emplace_back(s, 0, 0);
  d.fixed = {FixedTerm{"sex", "", {}}};
  RandomTerm sire, litter;
  sire.column = "sire";
  sire.structure = Structure::nrm;
  litter.column = "litter";
  litter.structure = Structure::identity;
  d.randoms = {sire, litter};
  CovarianceMatrix g, l;
  g.effects = {0};
  g.value = from_upper(1, {0.1});
  l.effects = {1};
  l.value = from_upper(1, {0.1});
  d.matrices = {g, l};
  ResidualClass e;
  e.value = from_upper(1, {0.9});
  d.residual = {e};
  Lcg rng{seed};
  int record = 0, litters = 0;
  for (int s = 1; s <= kSires; ++s) {
    const double us = std::sqrt(0.1) * rng.normal();
    for (int k = 0; k < kLitters; ++k) {
      ++litters;
      for (int i = 0; i < kPerLitter; ++i) {
        const int sex = rng.uniform() < 0.5 ? 1 : 2;
        const double y = std::round((10.0 + (sex == 2 ? 0.5 : 0.0) + us + rng.normal()) * 1e4) / 1e4;
        d.lines.push_back({0, {1000.0 + ++record, double(s), double(litters), double(sex), y}});
      }
    }
  }
  return d;
}

// The unit of the trait: its standard deviation within the classes of its
// fixed effect, as the manual defines it.
double within_unit(const Description& d) {
  std::vector<double> y;
  std::vector<std::vector<long>> sex(1);
  for (const DataLine& l : d.lines) {
    y.push_back(d.value(l, "y"));
    sex[0].push_back(static_cast<long>(d.value(l, "sex")));
  }
  return std::sqrt(within_class_variance(y, sex));
}

// The unit a run that read no records says it took (its log).
double said_unit(const std::string& log) {
  // The line may be wrapped: its words are read as one text, the unit the
  // first of them that is a number after where it came from.
  const std::string text = as_one_line(log);
  const std::string key = "Unit of trait 1 (the analysis runs on the records over it): ";
  const std::size_t at = text.rfind(key);
  if (at == std::string::npos) return std::nan("");
  std::istringstream in(text.substr(at + key.size()));
  std::string word;
  while (in >> word) {
    std::size_t used = 0;
    try {
      const double v = std::stod(word, &used);
      if (used == word.size()) return v;
    } catch (const std::exception&) {
    }
  }
  return std::nan("");
}

// An estimation of the case in a fresh folder that ends with the litter
// variance at zero.
void estimate_at_rank_zero(const TempDir& dir, const Description& d) {
  write_case(d, dir.path());
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  ASSERT_NE(dir.read("SumEstimates.out").find("*** Covariance matrix of \"litter\" estimated at rank 0 of its order 1"),
            std::string::npos)
      << "the case is not on the boundary";
}

// The reference at the point of BestPoint with its sampling covariances at
// the rank of its matrices (the rows at zero the summary names).
struct AtPoint {
  Reference ref;
  ModelAtPoint x;
  AtPoint(const Description& d, const TempDir& dir)
      : ref(d), x([&]() -> ModelAtPoint {
          Differences diffs;
          take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
          double logl = 0.0;
          EXPECT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &logl)) << diffs.text();
          return model_at_point(ref, read_estimates(dir.read("SumEstimates.out")));
        }()) {}
};

// The 200 draws of a sampling run (--sample200, --samplecov200) with fixed
// seeds in dir, each a line of the components in the order of the
// estimation; none where the run does not end normally.
std::vector<std::vector<double>> draws_of(const TempDir& dir, const std::string& run, const std::string& par) {
  const RunResult r = run_tarsil(dir.path(), {run, "--fixseeds", "--batch", par});
  EXPECT_TRUE(ended_normally(r)) << r.out;
  if (!ended_normally(r)) return {};
  const auto draws = numbers_by_line(dir.read("CovSamples_ALL.dat"));
  EXPECT_EQ(draws.size(), 200u);
  return draws;
}

// One line of the covariance scale of SumSampleAI.out: the name, then the
// estimate (A), the mean (B), the variance from the information (C) and
// over the replicates (D), or the words of a constant.
struct SampledLine {
  std::string name;
  double a = 0, b = 0, c = 0, d = 0;
  bool constant = false;
};

std::vector<SampledLine> covariance_scale(const std::string& summary) {
  std::vector<SampledLine> out;
  std::istringstream in(summary.substr(summary.find("\"Covariance\" scale")));
  std::string line;
  std::getline(in, line);
  std::getline(in, line);  // the column heads
  while (std::getline(in, line) && line.rfind(" COVS", 0) == 0) {
    SampledLine s;
    s.name = line.substr(1, 14);
    s.name.erase(s.name.find_last_not_of(' ') + 1);
    std::istringstream w(line.substr(15));
    int number = 0;
    w >> number >> s.a >> s.b;
    s.constant = line.find("a constant") != std::string::npos || line.find("held at its value") != std::string::npos;
    if (!s.constant) w >> s.c >> s.d;
    out.push_back(s);
  }
  return out;
}

// --best takes the point as its estimation wrote it for each seed whose
// litter variance is at zero: in the unit of the estimation, the rows at
// zero reported at zero; and so does a file of an earlier version, which
// keeps no units, its row at zero giving the unit of the trait.
TEST(StoredPointModes, BestTakesTheUnitOfTheEstimationForEverySeed) {
  OneThread one;
  for (const std::uint64_t seed : {1, 3, 5}) {
    SCOPED_TRACE(seed);
    const Description d = sire_litter_case(seed);
    TempDir dir;
    estimate_at_rank_zero(dir, d);
    const double unit = within_unit(d);
    const std::string stored = dir.read("BestPoint");
    for (const bool older : {false, true}) {
      SCOPED_TRACE(older ? "a file without units" : "the file as written");
      if (older) {
        // An earlier version kept no units and stored the row at zero at
        // 1e-8 of its trait's variance (this file keeps it at 0): the litter
        // variance, on line 4.
        const std::size_t at = stored.find("  units");
        ASSERT_NE(at, std::string::npos) << stored;
        std::string text = stored.substr(0, at) + stored.substr(stored.find('\n'));
        std::size_t line4 = 0;
        for (int k = 0; k < 3; ++k) line4 = text.find('\n', line4) + 1;
        ASSERT_EQ(numbers_by_line(text.substr(line4)).at(0).at(0), 0.0) << text;
        std::ostringstream litter;
        litter.precision(17);
        litter << " " << 1e-8 * unit * unit << "\n";
        dir.write("BestPoint", text.substr(0, line4) + litter.str());
      }
      for (const bool readai : {false, true}) {
        std::vector<std::string> words{"--best", "--batch", "m"};
        if (readai) words.insert(words.begin(), "--readai");
        const RunResult r = run_tarsil(dir.path(), words);
        ASSERT_TRUE(ended_normally(r)) << r.out;
        EXPECT_NEAR(said_unit(dir.read("TARSIL.log")), unit, (older ? 1e-6 : 1e-12) * unit);
        const std::string best = dir.read("BestSoFar.out");
        EXPECT_NE(best.find("*** Covariance matrix of \"litter\" estimated at rank 0 of its order 1"), std::string::npos)
            << best;
      }
    }
  }
}

// The sampling runs at the point: the litter variance at zero is a
// constant of every draw, exactly 0 as BestPoint writes it (the draws are
// made at the exact rank of the point; they once held it at the pivot of a
// row at zero, 1e-8 of its trait's variance), and the variances from the
// information of the residual and the sire are those of the matrices at
// that rank.
TEST(StoredPointModes, SamplingKeepsTheRowAtZeroAndTakesTheSamplingCovariancesOfItsRank) {
  OneThread one;
  const Description d = sire_litter_case(1);
  TempDir dir;
  estimate_at_rank_zero(dir, d);
  const AtPoint at(d, dir);
  const std::string best = dir.read("BestPoint");
  const auto& matrices = read_best_point(best).matrices;
  ASSERT_EQ(matrices.at(2).at(0), 0.0) << best;
  for (const char* run : {"--sample200", "--samplecov200"}) {
    SCOPED_TRACE(run);
    // The components in the order of the estimation: residual, sire, litter.
    const auto draws = draws_of(dir, run, "m");
    ASSERT_FALSE(draws.empty());
    double off = 0.0;
    for (const auto& draw : draws) {
      ASSERT_EQ(draw.size(), 3u);
      off = std::max(off, std::abs(draw[2]));
    }
    EXPECT_EQ(off, 0.0);
    const std::vector<SampledLine> table = covariance_scale(dir.read("SumSampleAI.out"));
    ASSERT_EQ(table.size(), 3u);
    EXPECT_TRUE(table[2].constant) << table[2].name;
    for (int k = 0; k < 2; ++k) {
      const int m = k == 0 ? 0 : 1;
      const double want = at.x.sampling_variance(m, 0, 0);
      EXPECT_FALSE(table[static_cast<std::size_t>(k)].constant);
      EXPECT_NEAR(table[static_cast<std::size_t>(k)].c, want, 1e-6 * want) << table[static_cast<std::size_t>(k)].name;
      // 200 draws: the variance over them within five of its standard
      // errors, sqrt(2 / 199) of it.
      EXPECT_NEAR(table[static_cast<std::size_t>(k)].d, want, 5.0 * std::sqrt(2.0 / 199.0) * want);
    }
  }
}

// A continuation from the point leaves it in BestPoint whichever
// maximiser it takes: AI-REML holds the row at zero and starts at the
// stored log L; the maximisers that hold none (EM and PX-EM rounds, and
// any under a limit given with --pivot) raise it, say so, and end without
// convergence below the point, which the file keeps at the dense log L of
// its matrices.
TEST(StoredPointModes, ContinuationLeavesThePointInBestPoint) {
  OneThread one;
  const Description d = sire_litter_case(1);
  TempDir dir;
  estimate_at_rank_zero(dir, d);
  const std::string stored = dir.read("BestPoint");
  Reference ref(d);
  Differences diffs;
  double logl = 0.0;
  ASSERT_TRUE(take_best_point(ref, stored, diffs, &logl)) << diffs.text();
  const double dense = ref.logl();
  ASSERT_NEAR(logl, dense, 1e-6);
  for (const char* maximiser : {"", "--emalg20", "--pxem20", "--pivot1e-4"}) {
    SCOPED_TRACE(maximiser);
    dir.write("BestPoint", stored);
    std::vector<std::string> words{"-c", "--batch", "m"};
    if (*maximiser) words.insert(words.begin(), maximiser);
    const RunResult r = run_tarsil(dir.path(), words);
    EXPECT_EQ(r.out.find("the file was changed after it was written"), std::string::npos) << r.out;
    if (*maximiser) {
      EXPECT_TRUE(ended_unconverged(r)) << r.out;
      EXPECT_NE(r.out.find("\"BestPoint\" keeps a better point"), std::string::npos) << r.out;
      // AI-REML under the limit given meets its criteria below the point.
      if (std::string(maximiser) == "--pivot1e-4") {
        EXPECT_NE(r.out.find("the continuation ended below the point of \"BestPoint\" it started from"),
                  std::string::npos)
            << r.out;
        // The summary's note says the same, and lists none of the criteria
        // AI-REML met as unmet.
        const std::string summary = dir.read("SumEstimates.out");
        EXPECT_NE(summary.find("the continuation ended below the point of \"BestPoint\" it started from"),
                  std::string::npos)
            << summary;
        EXPECT_EQ(summary.find("Neither criterion was met"), std::string::npos) << summary;
        EXPECT_EQ(summary.find("Only the change in log L met its limit"), std::string::npos) << summary;
      }
    } else {
      EXPECT_TRUE(ended_normally(r)) << r.out;
    }
    Reference after(d);
    double kept = 0.0;
    ASSERT_TRUE(take_best_point(after, dir.read("BestPoint"), diffs, &kept)) << diffs.text();
    EXPECT_NEAR(kept, after.logl(), 1e-6);
    EXPECT_GE(after.logl(), dense - 1e-7);
  }
}

// The summary at the point: of the three parameters the litter's element
// of the factor is held at zero, so two are estimated, and the information
// criteria count those two (N records, X of rank 2); the table gives the
// element at zero no sampling error.
TEST(StoredPointModes, SummaryCountsTheParametersEstimatedAtTheRankOfThePoint) {
  OneThread one;
  const Description d = sire_litter_case(1);
  TempDir dir;
  estimate_at_rank_zero(dir, d);
  const Estimates e = read_estimates(dir.read("SumEstimates.out"));
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.parameters, 3);
  EXPECT_EQ(e.held_at_zero, 1);
  Reference ref(d);
  Differences diffs;
  double logl = 0.0;
  ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &logl)) << diffs.text();
  const double l = ref.logl(), n = static_cast<double>(d.lines.size()), p = 2.0;
  EXPECT_TRUE(agrees(e.aic, l - p)) << e.aic.value;
  EXPECT_TRUE(agrees(e.aicc, l - p - p * (p + 1) / (n - p - 1))) << e.aicc.value;
  EXPECT_TRUE(agrees(e.bic, l - 0.5 * p * std::log(n - 2.0))) << e.bic.value;
  ASSERT_EQ(e.table.size(), 3u);
  EXPECT_TRUE(e.table[2].at_zero);
  EXPECT_FALSE(e.table[2].se.ok);
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(e.table[static_cast<std::size_t>(k)].se.ok);
}

// SE+ functions at the point: a ratio and a correlation whose denominator
// is the litter variance at zero have no value and are said not formed in
// their place; a ratio of the sire variance to itself has the sampling
// error 0; the ratio of the sire to the residual variance its sampling
// error by the delta method from the dense reference at the point's rank.
TEST(StoredPointModes, FunctionsOfComponentsAtAVarianceAtZero) {
  OneThread one;
  const Description d = sire_litter_case(1);
  TempDir dir;
  write_case(d, dir.path());
  // The components: 1 the residual, 2 the sire, 3 the litter.
  dir.write("m.par", dir.read("m.par") + "SE+\nVRA inv 2 3\nCOR self 3 3 3\nVRA one 2 2\nVRA ratio 2 1\nEND\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const std::string summary = dir.read("SumEstimates.out");
  ASSERT_NE(summary.find("\"litter\" estimated at rank 0"), std::string::npos) << "the case is not on the boundary";
  const std::string block = summary.substr(summary.find("Variance ratios and correlations"));
  auto line_of = [&](const std::string& name) {
    std::istringstream in(block);
    for (std::string line; std::getline(in, line);) {
      std::istringstream w(line);
      int number = 0;
      std::string word;
      if (w >> number >> word && word == name) return line;
    }
    return std::string();
  };
  for (const char* name : {"inv", "self"})
    EXPECT_NE(line_of(name).find("not formed: component 3 in its denominator is a variance at zero (row 1 of \"litter\")"),
              std::string::npos)
        << name << "\n" << block;
  const AtPoint at(d, dir);
  const auto value_and_error = [&](const std::string& name) {
    std::istringstream w(line_of(name));
    int number = 0;
    std::string word, ratio, error;
    w >> number >> word >> ratio >> error;
    return std::make_pair(printed(ratio), printed(error));
  };
  const auto [one_value, one_error] = value_and_error("one");
  EXPECT_TRUE(agrees(one_value, 1.0));
  ASSERT_TRUE(one_error.ok) << block;
  EXPECT_EQ(one_error.value, 0.0);
  const auto [ratio, ratio_error] = value_and_error("ratio");
  const std::vector<Dense> pt = at.x.point;
  EXPECT_TRUE(agrees(ratio, pt[1](0, 0) / pt[0](0, 0))) << ratio.value;
  const double v = at.x.delta_variance([](const std::vector<Dense>& m) { return m[1](0, 0) / m[0](0, 0); });
  EXPECT_TRUE(agrees(ratio_error, std::sqrt(v), 1e-5)) << ratio_error.value << " for " << std::sqrt(v);
  EXPECT_EQ(block.find("Negative values for s.e."), std::string::npos) << block;
}

// The explicit genetic groups of the textbook calves, held at a variance
// of 1e10 (FIXVAR), estimated beside the calves' and the residual
// variance: the runs that read no records take the trait's unit from the
// records the estimation read, not from a phenotypic variance with the
// groups' in it. --best reports the point, and the sampling runs draw the
// estimated components (the variance of the calves over the draws as the
// inverse of the information of AvInfoCovs in the two components gives
// it), each draw holding the groups' variance at its value.
TEST(StoredPointModes, HeldGroupVarianceIsNoUnitOfTheTrait) {
  OneThread one;
  TempDir dir;
  for (const char* f : {"groups.dat", "groups.ped"})
    dir.write(f, read_file(source_path(std::string("examples/groups/") + f)));
  // The example's own starting values are too large for an estimation (it
  // solves at them with --blup): refused, without taking the groups' held
  // variance for a variance of the records.
  std::string par = read_file(source_path("examples/groups/groups.par"));
  dir.write("groups.par", par);
  const RunResult refused = run_tarsil(dir.path(), {"--batch", "groups.par"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("a starting variance of 5 times the raw variance of its trait or more is refused"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("a variance of 1e+10"), std::string::npos) << refused.out;
  // Starting values of the order of the records.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"\n20.0\n", "\n0.2\n"}, {"\n40.0\n", "\n0.4\n"}}) {
    const std::size_t at = par.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    par.replace(at, from.size(), to);
  }
  dir.write("groups.par", par);
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "groups.par"})));
  // The gains of the calves with records, within the classes of sex.
  std::vector<double> gain;
  std::vector<std::vector<long>> sex(1);
  for (const auto& line : numbers_by_line(dir.read("groups.dat"))) {
    gain.push_back(line.at(4));
    sex[0].push_back(static_cast<long>(line.at(1)));
  }
  const double unit = std::sqrt(within_class_variance(gain, sex));
  const RunResult best = run_tarsil(dir.path(), {"--best", "--batch", "groups.par"});
  ASSERT_TRUE(ended_normally(best)) << best.out;
  EXPECT_NEAR(said_unit(dir.read("TARSIL.log")), unit, 1e-12 * unit);
  // AvInfoCovs: the information in the residual's (1) and the calves' (2)
  // variances; the groups' (3) is held.
  const InfoMatrix im = read_info_matrix(dir.read("AvInfoCovs"));
  ASSERT_TRUE(im.ok);
  const auto inverse = gauss_jordan_inverse(2, [&](int i, int j) { return im.at.at({std::min(i, j), std::max(i, j)}); });
  const double want = inverse[1][1];
  for (const char* run : {"--samplecov200", "--sample200"}) {
    SCOPED_TRACE(run);
    const auto draws = draws_of(dir, run, "groups.par");
    ASSERT_FALSE(draws.empty());
    std::size_t held = 0;
    for (const auto& draw : draws) held += draw.at(2) == 1e10 ? 1 : 0;
    EXPECT_EQ(held, draws.size());
    if (std::string(run) != "--samplecov200") continue;
    const std::vector<SampledLine> table = covariance_scale(dir.read("SumSampleAI.out"));
    ASSERT_EQ(table.size(), 3u);
    EXPECT_NEAR(table[1].c, want, 1e-6 * want);
    EXPECT_NEAR(table[1].d, want, 5.0 * std::sqrt(2.0 / 199.0) * want);
  }
}

}  // namespace
}  // namespace tarsil::testing
