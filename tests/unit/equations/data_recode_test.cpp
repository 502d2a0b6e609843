// The recoding pass over a small data file: subjects, equation numbers,
// covariable values and trait combinations, read back through the reader
// from the recoded files and from memory.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../input/data_fixture.h"
#include "base/memory.h"
#include "base/team_chunks.h"
#include "equations/numbering/equation_nos.h"
#include "equations/recoding/data_recode.h"
#include "equations/recoding/recodedata.h"
#include "reset_state.h"
#include "state/combinations.h"
#include "state/covmeans.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/mudmap.h"
#include "state/socialeffects.h"

namespace tarsil::testing {
namespace {

class DataRecode : public DataFixture {
 protected:
  // The pass reads many blocks besides those of the data fixture (weights,
  // social groups, fixed parameters, ...): every block starts and ends at
  // its start values, whatever an earlier test of the process left.
  void SetUp() override {
    reset_all_state();
    DataFixture::SetUp();
  }
  void TearDown() override {
    datavecs.writers.clear();
    datavecs.readers.clear();
    reset_all_state();
    DataFixture::TearDown();
  }
  // One random effect ("IDE") in column ranimal, one fixed effect in column
  // cherd, codes as given; nq traits.
  static void effects(std::int32_t nq, std::int32_t ranimal, std::int32_t cherd,
                      const std::vector<std::int32_t>& herds,
                      const std::vector<std::int32_t>& animals) {
    numbers.krand = 1;
    numbers.mrand = 1;
    numbers.mfix = 1;
    numbers.nfr.assign(1, nq, 0);
    numbers.neff.assign(1, nq, 0);
    numbers.nfxx.assign(1, nq, 1);
    model.mean.assign(1, nq, false);
    model.nranno.assign(7, nq, 0);
    model.kranno.assign(1, nq, 1);
    model.krfit.assign(0, 1, nq);
    model.mark_sigam.assign(7, nq, -1);
    levels.fx_nlev.assign(1, nq, static_cast<std::int32_t>(herds.size()));
    levels.fx_codes.allocate(static_cast<std::int32_t>(herds.size()), 1, nq);
    levels.rn_nlev.assign(1, 1, static_cast<std::int32_t>(animals.size()));
    levels.rn_codes.allocate(static_cast<std::int32_t>(animals.size()), 1, 1);
    for (std::size_t i = 0; i < animals.size(); ++i)
      levels.rn_codes(static_cast<std::int32_t>(i) + 1, 1, 1) = animals[i];
    means.tr_xbar.assign(1, nq, 0.0);
    for (std::int32_t q = 1; q <= nq; ++q) {
      numbers.nfix(q) = 1;
      numbers.nrand(q) = 1;
      mudmap.fx_dcolno(1, q) = cherd;
      mudmap.fx_interact(1, q) = false;
      mudmap.rn_dcolno(1, q) = ranimal;
      model.nranno(1, q) = 1;
      model.covrand(1, q) = "IDE";
      model.iqrun(q, 1) = q;
      for (std::size_t i = 0; i < herds.size(); ++i)
        levels.fx_codes(static_cast<std::int32_t>(i) + 1, 1, q) = herds[i];
    }
    mudmap.fx_start.assign(1, nq, 0);
    mudmap.rn_start.assign(1, 1, 0);
    mmequations.neq_mean.assign(1, nq, 0);
  }
  static std::vector<std::int32_t> jlist() {
    std::vector<std::int32_t> v;
    for (std::int32_t k = 1; k <= datavecs.nr; ++k) v.push_back(datavecs.jvec(k));
    return v;
  }
  static std::vector<std::int32_t> slots(std::int32_t c, std::int32_t n) {
    std::vector<std::int32_t> v;
    for (std::int32_t s = 1; s <= n; ++s) v.push_back(datavecs.ieqnr(s, c));
    return v;
  }
};

TEST_F(DataRecode, OneTraitRepeatedRecordsWithAMean) {
  all_traits_model(1);  // columns: animal, herd, trait
  effects(1, 1, 2, {10, 20}, {101, 102, 103});
  numbers.mobs = 2;
  model.mean(1) = true;
  numbers.nfxx(1) = 2;
  mudmap.rn_start(1) = 2;  // herds 1..2, animals 3..5, mean 6
  mmequations.neq_mean(1) = 6;
  means.tr_xbar(1) = 6.0;
  options.ycenter = true;
  data_file("101 10 5.0\n101 20 7.0\n102 20 -99\n103 10 6.5\n");
  output_of([] { data_recode(); });
  EXPECT_HAS(out_, "No. of \"subjects\" in data        =");
  EXPECT_EQ(numbers.nsubject, 2);
  EXPECT_EQ(numbers.neff(1), 3);
  EXPECT_EQ(numbers.maxnr, 4);
  EXPECT_EQ(combinations.ncombi, 2);
  EXPECT_FALSE(datavecs.writers.count(52));  // closed at the end

  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  get_recdata(1, 52, 53);
  EXPECT_EQ(datavecs.nobs, 2);
  EXPECT_EQ(datavecs.kobs, 2);
  EXPECT_EQ(datavecs.icombi, 1);
  EXPECT_DOUBLE_EQ(datavecs.yvec(1), -1.0);
  EXPECT_DOUBLE_EQ(datavecs.yvec(2), 1.0);
  EXPECT_EQ(jlist(), (std::vector<std::int32_t>{1, 2, 3, 6}));
  EXPECT_EQ(slots(1, 3), (std::vector<std::int32_t>{1, 4, 3}));  // herd, mean, animal
  EXPECT_EQ(slots(2, 3), (std::vector<std::int32_t>{2, 4, 3}));
  EXPECT_EQ(datavecs.iraand(1, 1), 1);
  get_recdata(2, 52, 53);
  EXPECT_EQ(datavecs.icombi, 2);
  EXPECT_EQ(datavecs.kobs, 1);
  EXPECT_EQ(jlist(), (std::vector<std::int32_t>{1, 5, 6}));
  EXPECT_EQ(slots(1, 3), (std::vector<std::int32_t>{1, 3, 2}));
  EXPECT_DOUBLE_EQ(datavecs.yvec(1), 0.5);
  deall_recdata(52, 53);
}

// Two traits, one per record: (trait, animal, herd, value, covariable "age").
class DataRecodeTwoTraits : public DataRecode, public ::testing::WithParamInterface<bool> {};

TEST_P(DataRecodeTwoTraits, EquationsCovariablesAndCombinations) {
  trait_number_model(2);
  effects(2, 2, 3, {10, 20}, {101, 102});
  options.dat_incore = GetParam();
  numbers.mobs = 2;
  numbers.nsubject = 2;  // as the first scan counted
  model.krfit(1) = 2;    // the animal effect is fitted for both traits
  model.nreg.assign(19, 2, 1);
  model.nreg0.assign(19, 2, 1);
  mudmap.cv_type.assign(19, 2, std::string("POL"));
  mudmap.cv_nested.assign(19, 2, false);
  mudmap.cv_start.assign(19, 2, -1);
  mudmap.cv_start(1, 1) = 0;  // age of trait 1: equation 1, of trait 2: 2
  mudmap.cv_start(1, 2) = 1;
  means.cv_xbar.assign(19, 2, 0.0);
  means.cv_xbar(1, 1) = 3.5;
  means.cv_xbar(1, 2) = 2.0;
  numbers.nfr.fill(1);
  mudmap.fx_start(1, 1) = 2;  // herds of trait 1: 3, 4; of trait 2: 5, 6
  mudmap.fx_start(1, 2) = 4;
  mudmap.rn_start(1) = 6;  // animal blocks of 2: (7, 8), (9, 10)
  data_file("1 101 10 5.0 3\n2 101 10 8.0 4\n1 102 20 6.0 5\n");
  output_of([] { data_recode(); });
  EXPECT_EQ(numbers.nsubject, 2);
  EXPECT_EQ(numbers.mreg, 1);
  EXPECT_EQ(combinations.ncombi, 2);
  EXPECT_EQ(combinations.pairs(2, 1), 1);
  EXPECT_EQ(combinations.pairs(1, 2), 1);

  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  get_recdata(1, 52, 53);
  EXPECT_EQ(datavecs.nobs, 2);
  EXPECT_EQ(datavecs.ynq(1), 1);
  EXPECT_EQ(datavecs.ynq(2), 2);
  EXPECT_DOUBLE_EQ(datavecs.yvec(2), 8.0);
  EXPECT_EQ(jlist(), (std::vector<std::int32_t>{3, 5, 7, 8}));
  EXPECT_EQ(slots(1, 2), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(slots(2, 2), (std::vector<std::int32_t>{2, 4}));
  EXPECT_DOUBLE_EQ(datavecs.xcov(1, 1), -0.5);
  EXPECT_EQ(datavecs.icov(1, 1), 1);
  EXPECT_DOUBLE_EQ(datavecs.xcov(1, 2), 2.0);
  EXPECT_EQ(datavecs.icov(1, 2), 2);
  get_recdata(2, 52, 53);
  EXPECT_EQ(datavecs.icombi, 2);
  EXPECT_EQ(jlist(), (std::vector<std::int32_t>{4, 9}));
  EXPECT_DOUBLE_EQ(datavecs.xcov(1, 1), 1.5);
  deall_recdata(52, 53);
}

INSTANTIATE_TEST_SUITE_P(FilesAndMemory, DataRecodeTwoTraits, ::testing::Bool());

TEST_F(DataRecode, NestedCovariableCentredOnTheMeanOfItsLevel) {
  trait_number_model(1);  // trait, animal, herd, value, age
  effects(1, 2, 3, {10, 20}, {101, 102});
  numbers.mobs = 2;
  numbers.mcov = 1;
  numbers.nfr.fill(1);
  options.nestedcov = true;
  model.nreg.assign(19, 1, 1);
  model.nreg0.assign(19, 1, 1);
  mudmap.cv_type.assign(19, 1, std::string("POL"));
  mudmap.cv_nested.assign(19, 1, false);
  mudmap.cv_nested(1, 1) = true;  // age within herd
  mudmap.cv_nestcolno.assign(19, 1, 0);
  mudmap.cv_nestcolno(1, 1) = 3;
  mudmap.cv_nesteffno(1, 1) = 1;
  mudmap.cv_start.assign(19, 1, 0);  // age in herd 10: equation 1, in herd 20: 2
  mudmap.fx_start(1, 1) = 2;
  mudmap.rn_start(1) = 4;
  data_file("1 101 10 5.0 3\n1 101 20 7.0 5\n1 102 10 6.0 7\n1 102 20 -99 9\n");
  output_of([] { data_recode(); });
  EXPECT_EQ(covmeans.cnest_nrec(1, 1, 1), 2);
  EXPECT_DOUBLE_EQ(covmeans.cnest_xbar(1, 1, 1), 5.0);
  EXPECT_DOUBLE_EQ(covmeans.cnest_ybar(1, 1, 1), 5.5);
  EXPECT_DOUBLE_EQ(covmeans.cnest_xmin(1, 1, 1), 3.0);
  EXPECT_DOUBLE_EQ(covmeans.cnest_xmax(1, 1, 1), 7.0);
  EXPECT_EQ(covmeans.cnest_nrec(2, 1, 1), 1);
  EXPECT_DOUBLE_EQ(covmeans.cnest_xbar(2, 1, 1), 5.0);
  EXPECT_EQ(numbers.nsubject, 2);

  // The deviations from the level's mean over its standard deviation
  // there (ages 3 and 7 in herd 10: -2 and 2 over the root of 8); herd 20
  // has one age, whose deviation is 0 in any unit.
  EXPECT_DOUBLE_EQ(covmeans.cnest_unit(1, 1, 1), std::sqrt(8.0));
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  get_recdata(1, 52, 53);
  EXPECT_DOUBLE_EQ(datavecs.xcov(1, 1), -2.0 / std::sqrt(8.0));
  EXPECT_EQ(datavecs.icov(1, 1), 1);
  EXPECT_DOUBLE_EQ(datavecs.xcov(1, 2), 0.0);
  EXPECT_EQ(datavecs.icov(1, 2), 2);
  EXPECT_EQ(jlist(), (std::vector<std::int32_t>{3, 4, 5}));
  get_recdata(2, 52, 53);
  EXPECT_DOUBLE_EQ(datavecs.xcov(1, 1), 2.0 / std::sqrt(8.0));
  EXPECT_EQ(datavecs.icov(1, 1), 1);
  deall_recdata(52, 53);
}

// The means of the nested covariables hold a value of every level of the
// nesting effect, covariable and trait: levels that the memory cannot hold
// them for stop the run as a failed allocation before the data are read,
// with last lines that say in words what could not be held, what sized it
// and what to give (it was the tag "alloc cnest").
TEST_F(DataRecode, NestedCovariableMeansBeyondTheMemoryAreSaidInWords) {
  // 2^23 levels of 8 bytes: 64 MiB, an array that is checked.
  numbers.nq = 1;
  numbers.mcov = 1;
  numbers.ncov.assign(1, 1, 1);
  mudmap.cv_nested.assign(19, 1, true);
  mudmap.cv_nesteffno.assign(19, 1, 1);
  levels.fx_nlev.assign(29, 1, 0);
  levels.fx_nlev(1, 1) = 1 << 23;
  model.fixed(1, 1) = "hys";
  filenames.datfile = "test.dat";
  (void)base::take_memory_report();
  base::set_memory_available_for_tests(std::uint64_t{1} << 20);
  datarecode::Context c;
  std::string text;
  int status = 0;
  try {
    datarecode::get_cbar_nested(c);
  } catch (const OutOfMemory& s) {
    text = s.text();
    status = s.status();
  }
  base::set_memory_available_for_tests(std::nullopt);
  const std::string report = base::take_memory_report();
  EXPECT_EQ(status, out_of_memory_status);
  EXPECT_EQ(text, "The means of the nested covariables in the 8388608 levels of \"hys\" (1 covariable, 1 trait) do not fit in "
                  "memory\n"
                  " ... the levels are the codes of \"hys\" in data file \"test.dat\"\n"
                  " ... free memory on this machine, or run the analysis on one with more memory");
  EXPECT_NE(report.find(" Not enough memory for the array \""), std::string::npos) << report;
  EXPECT_NE(report.find("8388608 elements of 8 bytes"), std::string::npos) << report;
}

TEST_F(DataRecode, InteractionCodeTakesTheSecondFactorsValue) {
  all_traits_model(1);  // columns: animal, herd, trait; herd x animal's column 1 value
  effects(1, 1, 2, {10 * 3 + 2}, {2});
  numbers.mobs = 1;
  levels.fx_mult.allocate(29, 1);
  levels.fx_mult(1, 1) = 3;
  mudmap.fx_interact(1, 1) = true;
  mudmap.fx_dcolno2(1, 1) = 1;  // second factor in column 1, holding 2
  data_file("2 10 5.0\n");
  output_of([] { data_recode(); });
  EXPECT_EQ(numbers.nsubject, 1);  // found: 10 * 3 + 2, not 10 * 3 + 1
}

TEST_F(DataRecode, CodesTakeTheLevelsTheFirstScanGaveThem) {
  all_traits_model(1);  // animal, herd, trait
  effects(1, 1, 2, {10, 11}, {101});
  numbers.mobs = 1;
  mudmap.rn_start(1) = 2;
  // Herd 10.6: the scan took it as 10 (level 1), not 11.
  data_file("101 10.6 5.0\n");
  output_of([] { data_recode(); });
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  get_recdata(1, 52, 53);
  EXPECT_EQ(jlist(), (std::vector<std::int32_t>{1, 3}));
  deall_recdata(52, 53);
}

TEST_F(DataRecode, SocialGroupMatesListedAndEachRecordsGroupKept) {
  all_traits_model(1);  // animal, herd (the social group), trait
  effects(1, 1, 2, {10, 20}, {101, 102, 103});
  numbers.mobs = 1;
  mudmap.rn_start(1) = 2;
  options.socialint = true;
  options.verbose = true;
  socialeffects = SocialeffectsBlock{};
  socialeffects.ksocial.assign(1, 1, 1);
  socialeffects.lsocial.assign(1, 1, 1);
  socialeffects.mxsgsize = 2;
  model.ksfit.assign(1, 1, 1);
  data_file("101 10 5\n102 10 6\n103 20 7\n");
  output_of([] { data_recode(); });
  EXPECT_HAS(out_, "Maximum group size");
  EXPECT_EQ(socialeffects.nmates(1, 1), 2);
  EXPECT_EQ(socialeffects.nmates(2, 1), 1);
  EXPECT_EQ(socialeffects.idmates(1, 1, 1), 1);
  EXPECT_EQ(socialeffects.idmates(2, 1, 1), 2);
  EXPECT_EQ(socialeffects.idmates(1, 2, 1), 3);
  EXPECT_EQ(socialeffects.idmates(2, 2, 1), 0);
  EXPECT_EQ(socialeffects.mxmates, 2);
  EXPECT_EQ(socialeffects.nsgroups(1), 2);
  EXPECT_DOUBLE_EQ(socialeffects.sgrbar(1), 1.5);
  EXPECT_TRUE(socialeffects.social(1, 1));
  EXPECT_EQ(numbers.nsubject, 3);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  get_recdata(1, 52, 53);
  get_recdata(2, 52, 53);
  get_recdata(3, 52, 53);
  EXPECT_EQ(datavecs.igroup(1), 2);
  deall_recdata(52, 53);

  // One more record in a group than allowed stops the run.
  socialeffects = SocialeffectsBlock{};
  socialeffects.ksocial.assign(1, 1, 1);
  socialeffects.lsocial.assign(1, 1, 1);
  socialeffects.mxsgsize = 1;
  datavecs = DatavecsBlock{};
  EXPECT_NE(stop_of([] { data_recode(); }), "");
  EXPECT_HAS(out_, "Maximum size given for social group exceeded!");
  socialeffects = SocialeffectsBlock{};
}

// A pass that gives every coefficient of a random effect a slot of its own
// (principal components) leaves nothing to a later pass without them: two
// traits recorded on one line then take one animal slot per record.
TEST_F(DataRecode, SlotPerCoefficientIsDecidedForEachPass) {
  all_traits_model(1);  // animal, herd, trait
  effects(1, 1, 2, {10}, {101});
  numbers.mobs = 1;
  options.principal = true;
  model.krfit(1) = 2;
  mudmap.rn_start(1) = 1;  // herd 1, animal's coefficients 2, 3
  data_file("101 10 5.0\n");
  output_of([] { data_recode(); });
  EXPECT_EQ(numbers.meff, 3);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  get_recdata(1, 52, 53);
  EXPECT_EQ(jlist(), (std::vector<std::int32_t>{1, 2, 3}));
  deall_recdata(52, 53);

  datavecs.writers.clear();
  datavecs.readers.clear();
  reset_all_state();
  reset_blocks();
  all_traits_model(2);  // animal, herd, trait 1, trait 2
  effects(2, 1, 2, {10}, {101});
  numbers.mobs = 2;
  model.krfit(1) = 2;  // the animal effect is fitted for both traits
  mudmap.fx_start(1, 2) = 1;  // herd of trait 1: 1, of trait 2: 2
  mudmap.rn_start(1) = 2;     // the animal's traits 3, 4
  data_file("101 10 5.0 6.0\n");
  EXPECT_EQ(stop_of([] { data_recode(); }), "");
  EXPECT_EQ(numbers.meff, 2);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  get_recdata(1, 52, 53);
  EXPECT_EQ(datavecs.nobs, 2);
  EXPECT_EQ(jlist(), (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(slots(1, 2), (std::vector<std::int32_t>{1, 3}));  // herd, animal of trait 1
  EXPECT_EQ(slots(2, 2), (std::vector<std::int32_t>{2, 4}));
  deall_recdata(52, 53);
}

TEST_F(DataRecode, UnknownCodeStopsWithTheReport) {
  all_traits_model(1);
  effects(1, 1, 2, {10}, {101});
  numbers.mobs = 1;
  data_file("101 30 5.0\n");
  EXPECT_NE(stop_of([] { data_recode(); }), "");
  EXPECT_HAS(out_, "Could not find code for fixed effect");
  EXPECT_HAS(out_, "Code in data file =");
}

// Subjects recoded by teams of every size, block by block in pieces of one
// subject, give the recoded files, the key of the recoded data, the trait
// combinations (numbered in the order they are met), the longest list and
// the least-squares pass of one thread, byte for byte and bit for bit; and
// a code not found stops with the report of one thread.
TEST_F(DataRecode, SubjectsRecodedByATeamAreThoseOfOneThread) {
  // Two traits, one per record: (trait, animal, herd, value, age); 240
  // animals with up to three records, of one trait or both, the traits of
  // an animal in order.
  std::vector<std::int32_t> animals, herds{10, 20, 30, 40, 50};
  for (std::int32_t a = 1; a <= 240; ++a) animals.push_back(1000 + 3 * a);
  std::string text;
  std::uint64_t x = 99;
  const auto draw = [&](int below) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((x >> 33) % static_cast<std::uint64_t>(below));
  };
  for (const std::int32_t a : animals) {
    const int n1 = draw(3), n2 = a % 11 == 0 ? 0 : draw(3);
    for (int t = 1; t <= 2; ++t)
      for (int k = 0; k < (t == 1 ? n1 : n2) + (t == 2 && n1 == 0 && n2 == 0 ? 1 : 0); ++k)
        text += std::to_string(t) + " " + std::to_string(a) + " " + std::to_string(herds[static_cast<std::size_t>(draw(5))]) +
                " " + std::to_string(0.25 * draw(40)) + " " + std::to_string(0.1 * (1 + draw(90))) + "\n";
  }
  const auto set_up = [&](const std::string& data) {
    reset_all_state();
    reset_blocks();
    trait_number_model(2);
    effects(2, 2, 3, herds, animals);
    numbers.mobs = 6;
    numbers.zero = 1e-8;
    model.krfit(1) = 2;
    model.mean(1) = true;
    model.mean(2) = true;
    numbers.nfxx.fill(2);
    model.nreg.assign(19, 2, 1);
    model.nreg0.assign(19, 2, 1);
    mudmap.cv_type.assign(19, 2, std::string("POL"));
    mudmap.cv_nested.assign(19, 2, false);
    mudmap.cv_start.assign(19, 2, -1);
    mudmap.cv_start(1, 1) = 0;  // age: equations 1 and 2
    mudmap.cv_start(1, 2) = 1;
    means.cv_xbar.assign(19, 2, 0.0);
    means.cv_xbar(1, 1) = 4.5;
    means.cv_xbar(1, 2) = 5.0;
    numbers.nfr.fill(1);
    mudmap.fx_start(1, 1) = 2;  // herds: 3..7 and 8..12
    mudmap.fx_start(1, 2) = 7;
    mudmap.rn_start(1) = 12;    // animal blocks of 2: 13..492
    mmequations.neq_mean(1) = 493;
    mmequations.neq_mean(2) = 494;
    mmequations.neq_cov = 2;
    mmequations.neq_fix = 10;
    mmequations.mmfix = 10;
    mmequations.ieqzero.assign(1, 10, 0);
    // The age of trait 1 listed for zeroing: the pass shows the sum of its
    // squares, which takes the records in their order.
    mmequations.nzero = 1;
    mmequations.ieqzero(1) = 1;
    data_file(data);
  };
  struct Result {
    std::string recoded1, recoded2, stop, out;
    std::uint64_t key = 0;
    std::int32_t nsubject = 0, maxnr = 0, ncombi = 0, nrankx = 0;
    std::vector<std::string> keys;
    std::vector<std::int32_t> counts, zeroed;
  };
  const auto run = [&](const std::string& data, int t) {
    omp_set_num_threads(t);
    base::set_parallel_chunk_size(t == 1 ? 16384 : 1);
    recoded_chunk_subjects = 7;
    set_up(data);
    Result r;
    r.stop = stop_of([] {
      data_recode();
      options.details = true;
      lsq_fixed();
    });
    r.out = out_;
    r.recoded1 = dir_.read("recoded1.bin");
    r.recoded2 = dir_.read("recoded2.bin");
    r.key = datavecs.recoded_key;
    r.nsubject = numbers.nsubject;
    r.maxnr = numbers.maxnr;
    r.ncombi = combinations.ncombi;
    r.nrankx = numbers.nrankx;
    for (std::int32_t c = 1; c <= combinations.ncombi; ++c) {
      r.keys.push_back(combinations.xcombi(c));
      r.counts.push_back(combinations.nncombi(c));
      for (std::int32_t q = 1; q <= 2; ++q) r.counts.push_back(combinations.nqcombi(q, c));
    }
    for (const std::int32_t v : combinations.pairs) r.counts.push_back(v);
    for (std::int32_t k = 1; k <= mmequations.nzero; ++k) r.zeroed.push_back(mmequations.ieqzero(k));
    return r;
  };
  const int threads = omp_get_max_threads();
  const std::int32_t chunk = recoded_chunk_subjects;
  // The same data, and the same with a herd code not in the list at a line
  // far into the file.
  std::string spoilt = text;
  const std::size_t at = spoilt.find('\n', spoilt.size() * 2 / 3) + 1;
  spoilt.replace(spoilt.find(' ', spoilt.find(' ', at) + 1) + 1, 2, "77");
  for (const std::string* data : {&text, &spoilt}) {
    SCOPED_TRACE(data == &text ? "data" : "data with a herd code not in the list");
    const Result want = run(*data, 1);
    if (data == &text) {
      ASSERT_EQ(want.stop, "") << want.out;
      EXPECT_EQ(want.nsubject, 240);
      EXPECT_GE(want.ncombi, 5);
      EXPECT_GT(want.nrankx, 0);
      EXPECT_EQ(want.zeroed.size(), 3u) << "the age listed, one herd level of each trait beside the mean";
      EXPECT_HAS(want.out, "LSQ: zero out");
    } else {
      EXPECT_HAS(want.out, "Could not find code for fixed effect");
    }
    for (const int t : {2, 5, 16}) {
      SCOPED_TRACE("threads " + std::to_string(t));
      const Result got = run(*data, t);
      EXPECT_EQ(got.stop, want.stop);
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.recoded1, want.recoded1);
      EXPECT_EQ(got.recoded2, want.recoded2);
      EXPECT_EQ(got.key, want.key);
      EXPECT_EQ(got.nsubject, want.nsubject);
      EXPECT_EQ(got.maxnr, want.maxnr);
      EXPECT_EQ(got.ncombi, want.ncombi);
      EXPECT_EQ(got.keys, want.keys);
      EXPECT_EQ(got.counts, want.counts);
      EXPECT_EQ(got.nrankx, want.nrankx);
      EXPECT_EQ(got.zeroed, want.zeroed);
    }
  }
  omp_set_num_threads(threads);
  base::set_parallel_chunk_size(16384);
  recoded_chunk_subjects = chunk;
}

// A team whose threads find no room for the records they lay out in memory
// hands their subjects to one thread, which writes them as they come: the
// recoded files are those of one thread, the run says in a line that it
// fell back, and the report of the check that stopped the threads does not
// wait for the end of the run, where a later stop would show it as its own.
TEST_F(DataRecode, TeamShortOfMemoryFallsBackToOneThreadAndDropsItsReport) {
  std::vector<std::int32_t> animals, herds{10, 20, 30};
  for (std::int32_t a = 1; a <= 40; ++a) animals.push_back(500 + a);
  std::string text;
  for (std::int32_t a = 0; a < 40; ++a)  // each animal's records together
    for (std::int32_t k = 0; k <= a % 3; ++k)
      text += std::to_string(animals[static_cast<std::size_t>(a)]) + " " +
              std::to_string(herds[static_cast<std::size_t>((a + k) % 3)]) + " " + std::to_string(1.0 + 0.5 * ((a + k) % 9)) +
              "\n";
  const auto run = [&](int threads, std::optional<std::uint64_t> memory) {
    reset_all_state();
    reset_blocks();
    all_traits_model(1);
    effects(1, 1, 2, herds, animals);
    numbers.mobs = 3;
    data_file("# animal herd y\n" + text);
    omp_set_num_threads(threads);
    base::set_parallel_chunk_size(threads == 1 ? 16384 : 1);
    base::set_memory_available_for_tests(memory);
    const std::string stop = stop_of([] { data_recode(); });
    base::set_memory_available_for_tests(std::nullopt);
    EXPECT_EQ(stop, "") << out_;
    return std::pair{dir_.read("recoded1.bin") + dir_.read("recoded2.bin"), numbers.nsubject};
  };
  const int threads = omp_get_max_threads();
  const std::int32_t chunk = recoded_chunk_subjects;
  recoded_chunk_subjects = 7;
  (void)base::take_memory_report();
  const auto want = run(1, std::nullopt);
  EXPECT_EQ(want.second, 40);
  // Room for less than the first step of a thread's records in memory.
  const auto got = run(4, std::uint64_t{16} << 20);
  EXPECT_EQ(got, want);
  EXPECT_HAS(out_, " Recoding: too little memory for a team of threads; the subjects from data file \"test.dat\", "
                   "line 2 on are recoded in one thread");
  EXPECT_EQ(base::take_memory_report(), "");
  omp_set_num_threads(threads);
  base::set_parallel_chunk_size(16384);
  recoded_chunk_subjects = chunk;
}

// Levels of codes in code lists, by table or by search: close codes (by
// table), spread codes, few codes, a list that is not ascending (by
// search); codes in the list, between its codes and outside it. The level
// is the place of the code in the list, 0 when it is not there.
TEST(CodeLookup, GivesThePlaceOfTheCodeInItsList) {
  std::vector<std::vector<std::int32_t>> lists;
  for (std::int32_t step : {1, 3, 1000}) {
    std::vector<std::int32_t> v;
    for (std::int32_t k = 0; k < 300; ++k) v.push_back(-50 + k * step);
    lists.push_back(v);
  }
  lists.push_back({2, 4, 6, 8});
  std::vector<std::int32_t> mixed = lists[0];
  std::swap(mixed[10], mixed[11]);
  lists.push_back(mixed);
  datarecode::CodeLookup level_of;
  for (int round = 0; round < 2; ++round)  // tables built, then reused
    for (const auto& v : lists) {
      const std::int32_t n = static_cast<std::int32_t>(v.size());
      std::vector<std::int32_t> codes;
      for (std::int32_t x : v) codes.insert(codes.end(), {x - 1, x, x + 1});
      for (std::int32_t code = v.front() - 5; code <= v.back() + 5; code += (v.back() - v.front()) / 997 + 1)
        codes.push_back(code);
      for (std::int32_t code : codes) {
        std::int32_t expected = 0;
        for (std::int32_t i = 0; i < n; ++i)
          if (v[static_cast<std::size_t>(i)] == code) expected = i + 1;
        if (&v == &lists.back() && (code == v[10] || code == v[11])) continue;  // search of an unsorted list
        ASSERT_EQ(level_of(code, n, v.data()), expected) << "code " << code << " of " << n;
      }
    }
}

}  // namespace
}  // namespace tarsil::testing
