// The first scan of the data: subjects, statistics, level lists, the check
// of pedigree-based codes, zero covariables and covariables without
// variation, and the distinct covariable values.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "data_fixture.h"
#include "input/data/data_scan1st.h"
#include "state/covmeans.h"
#include "state/pedigreelist.h"
#include "state/weightedanal.h"

namespace tarsil::testing {
namespace {

class DataScan : public DataFixture {
 protected:
  void TearDown() override {
    pedigreelist = PedigreelistBlock{};
    covmeans = CovmeansBlock{};
    weightedanal = WeightedanalBlock{};
    DataFixture::TearDown();
  }

  // One trait per record (trait, animal, herd, value, age) with nq traits:
  // a fixed effect herd, the covariable age (zero is a value), and with
  // animal_effect a random effect animal with a relationship matrix whose
  // identity list is 10, 17, 20, 30, 40.
  static void model(std::int32_t nq, bool animal_effect) {
    trait_number_model(nq);
    numbers.mcov = 1;
    numbers.mfix = 1;
    levels.fx_maxlev = 10;
    for (std::int32_t q = 1; q <= nq; ++q) {
      numbers.nfix(q) = 1;
      mudmap.fx_dcolno(1, q) = 3;
      mudmap.fx_interact(1, q) = false;
      ::tarsil::model.fixed(1, q) = "herd";
    }
    if (!animal_effect) return;
    numbers.krand = 1;
    ::tarsil::model.nranno.allocate(7, nq);
    ::tarsil::model.nranno.fill(0);
    ::tarsil::model.kovrnd.assign(1, 1, "NRM");
    ::tarsil::model.krandom.assign(1, 1, "animal");
    for (std::int32_t q = 1; q <= nq; ++q) {
      numbers.nrand(q) = 1;
      mudmap.rn_dcolno(1, q) = 2;
      ::tarsil::model.covrand(1, q) = "NRM";
      ::tarsil::model.random(1, q) = "animal";
      ::tarsil::model.nranno(1, q) = 1;
    }
    pedigreelist.iranno.assign(1, 1, 1);
    pedigreelist.nannew.assign(1, 1, 5);
    pedigreelist.idwec.allocate(5, 1);
    const std::int32_t ids[] = {10, 17, 20, 30, 40};
    for (int i = 0; i < 5; ++i) pedigreelist.idwec(i + 1, 1) = ids[i];
  }

  std::string scan() {
    return stop_of([] { data_scan1st(); });
  }
};

TEST_F(DataScan, SubjectsAndRecordsPerSubject) {
  model(2, false);
  // Subject 17 with traits 1, 2, 1 and subject 20 with traits 2, 2.
  data_file("1 17 1 5 1\n2 17 1 6 2\n1 17 2 7 3\n2 20 1 8 4\n2 20 2 9 5\n");
  ASSERT_EQ(scan(), "");
  EXPECT_EQ(numbers.nsubject, 2);
  EXPECT_EQ(numbers.mobs, 3);
  EXPECT_EQ(numbers.mxobs(1), 2);
  EXPECT_EQ(numbers.mxobs(2), 2);
  EXPECT_EQ(numbers.mobx, 3);
  EXPECT_FALSE(options.countskip);
  // The count is for the record: in the log, not on the screen.
  EXPECT_HAS(read_file("TARSIL.log"), "No. of \"subjects\" in data 2");
  EXPECT_EQ(out_.find("No. of \"subjects\" in data"), std::string::npos) << out_;
  EXPECT_TRUE(datafile.units.empty());
}

TEST_F(DataScan, RecordsWithoutSubjectColumnAndEmptyData) {
  all_traits_model(3);
  for (std::int32_t q = 1; q <= 3; ++q) mudmap.subject(q) = -1;
  data_file("1 1 5 -99 6\n2 1 7 8 9\n3 1 1 2 -99\n");
  ASSERT_EQ(scan(), "");
  EXPECT_EQ(numbers.nsubject, 0);
  EXPECT_EQ(numbers.mobs, 3);
  EXPECT_EQ(means.nrec(1), 3);
  EXPECT_EQ(means.nrec(2), 2);  // the missing value is not counted
  EXPECT_EQ(means.nrecskip(2), 0);

  reset_blocks();
  all_traits_model(1);
  options.dat_incore = true;
  data_file("1 1 -99\n");
  EXPECT_FALSE(scan().empty());
  EXPECT_HAS(read_file("TARSIL.log"), "No. of \"subjects\" in data 0");
  EXPECT_HAS(out_, "Data storage in core set - but no. of subjects not determined");
}

TEST_F(DataScan, MeansDeviationsAndRanges) {
  model(1, false);
  data_file("1 1 1 1 10\n1 2 1 2 20\n1 3 1 3 40\n");
  ASSERT_EQ(scan(), "");
  EXPECT_EQ(means.nrec(1), 3);
  EXPECT_DOUBLE_EQ(means.tr_xbar(1), 2.0);
  EXPECT_DOUBLE_EQ(means.tr_sdev(1), 1.0);
  EXPECT_EQ(means.tr_min(1), 1.0);
  EXPECT_EQ(means.tr_max(1), 3.0);
  EXPECT_NEAR(means.cv_xbar(1, 1), 70.0 / 3, 1e-12);
  EXPECT_NEAR(means.cv_sdev(1, 1), std::sqrt(233.33333333333334), 1e-9);
  EXPECT_EQ(means.cv_min(1, 1), 10.0);
  EXPECT_EQ(means.cv_max(1, 1), 40.0);
}

// Equal values give a deviation of exactly 0, never a negative one, however
// the values round: the trait has no variation.
TEST_F(DataScan, EqualTraitValuesHaveNoVariation) {
  for (const char* v : {"0.1", "1.1", "123456.789"}) {
    reset_blocks();
    model(1, false);
    std::string text;
    for (int i = 1; i <= 3; ++i) text += "1 " + std::to_string(i) + " 1 " + v + " " + std::to_string(i) + "\n";
    data_file(text);
    EXPECT_FALSE(scan().empty()) << v;
    EXPECT_HAS(out_, "NO variation at all - no analysis!");
    options.daredevil = true;
    datafile.dheadset = false;
    ASSERT_EQ(scan(), "") << v;
    EXPECT_EQ(means.tr_sdev(1), 0.0) << v;
    EXPECT_EQ(out_.find("numerical problems"), std::string::npos);
  }
}

// The limits of the analysis follow each trait's scale: a standard
// deviation from 1e-4 to 1e7 gets a note in the log and nothing on the
// screen; beyond, the run stops and says so, why, and by how much to scale.
// Two records 0 and 2d have the standard deviation d sqrt(2).
TEST_F(DataScan, DeviationFarFromOneIsNotedOrStops) {
  struct Case {
    double d;
    const char* stop;  // "" = the run goes on
    const char* scale;
  };
  const Case cases[] = {{1e5, "", ""},
                        {1e-4, "", ""},
                        {7.1e-5, "", ""},
                        {2e8, "Trait with too large a standard deviation 1", "multiply them by 1e-08"},
                        {3e-5, "Trait with too small a standard deviation 1", "multiply them by 10000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    reset_blocks();
    model(1, false);
    options.batchrun = true;
    std::ostringstream text;
    text.precision(17);
    text << "1 1 1 0 1\n1 2 1 " << 2 * c.d << " 2\n";
    data_file(text.str());
    const std::string stop = scan();
    EXPECT_EQ(out_.find("Warning: trait with large/small"), std::string::npos) << out_;
    if (!*c.stop) {
      EXPECT_EQ(stop, "") << out_;
      EXPECT_EQ(out_.find("standard deviation"), std::string::npos) << out_;
      EXPECT_HAS(read_file("TARSIL.log"), "the analysis runs on its records over their unit");
      continue;
    }
    EXPECT_FALSE(stop.empty());
    EXPECT_HAS(out_, c.stop);
    EXPECT_HAS(out_, "the run stops here: the analysis takes traits whose standard deviation lies from 1e-4 to 1e7");
    EXPECT_HAS(out_, c.scale);
    EXPECT_EQ(out_.find("may lead to numerical problems"), std::string::npos) << out_;
  }
}

TEST_F(DataScan, LevelListsAreAscendingAndDistinct) {
  model(1, false);
  std::string text;
  int i = 0;
  for (int herd : {5, 3, 9, 3, 7, 1}) {
    ++i;
    const std::string n = std::to_string(i);
    text += "1 " + n + " " + std::to_string(herd) + " " + n + " 1" + n + "\n";
  }
  data_file(text);
  ASSERT_EQ(scan(), "");
  ASSERT_EQ(levels.fx_nlev(1, 1), 5);
  std::vector<std::int32_t> codes;
  for (std::int32_t k = 1; k <= 5; ++k) codes.push_back(levels.fx_codes(k, 1, 1));
  EXPECT_EQ(codes, (std::vector<std::int32_t>{1, 3, 5, 7, 9}));
  EXPECT_EQ(find_level(levels.fx_codes, 5, 1, 1, 7), 4);
  EXPECT_EQ(find_level(levels.fx_codes, 5, 1, 1, 4), 0);
}

TEST_F(DataScan, LevelCodesAreCheckedAndCapacityKept) {
  struct Case {
    const char* herd;
    std::int32_t maxlev;
    const char* expect;  // "" = passes
    const char* output;
  };
  const Case cases[] = {
      {"2.00005", 10, "", "2.00005 is the code 2"},
      {"2.0002", 10, "", "2.0002 is the code 2"},
      {"1.9999", 10, "", "1.9999 is the code 1"},
      {"-0.5", 10, "", "-0.5 is the code 0"},
      {"-1", 10, "data_err", " Invalid effect code : herd -1 -1"},
      {"3e9", 10, "data_err", "Invalid effect code : herd 3e+09"},
      {"4", 0, "too many levels", "levels in the parameter file (description of data) ???"},
  };
  for (const Case& c : cases) {
    reset_blocks();
    model(1, false);
    levels.fx_maxlev = c.maxlev;
    data_file(std::string("1 1 ") + c.herd + " 1 1\n1 2 5 2 2\n");
    EXPECT_EQ(scan().empty(), std::string(c.expect).empty()) << c.herd;
    EXPECT_HAS(out_, c.output);
  }
  reset_blocks();
  model(1, false);
  levels.fx_maxlev = 2;
  data_file("1 1 5 1 1\n1 2 6 2 2\n1 3 5 3 3\n1 4 7 4 4\n");
  EXPECT_FALSE(scan().empty());
  EXPECT_HAS(out_, "***** ERROR scanning data: too many levels ! *****");
  EXPECT_HAS(out_, "  Effect : \"herd\";  Code :  7");
  EXPECT_HAS(out_, "  Record no.  4");
  EXPECT_HAS(out_, "  Max.  no. of levels allowed :  2");
}

// A code with a fraction is cut to its whole part, said once for the
// column (its records, the first of them); two values that would become one
// code stop the scan at the record that makes them one, whichever comes
// first, naming both. Herd codes of records 1, 2, 3 (the third record's
// herd 7 another level).
TEST_F(DataScan, CodesWithAFractionAreCutSaidOnceAndNeverMerged) {
  struct Case {
    const char* herd1;
    const char* herd2;
    std::int32_t levels;  // 0: the scan stops
    const char* said;
  };
  const Case cases[] = {
      {"2.5", "2.5", 2, "Warning: 2 records of data file \"test.dat\" give \"herd\" a code with a fraction"},
      {"2.5", "3", 3, "the first on line 1: 2.5 is the code 2; give whole numbers to have the codes read as written"},
      {"1e-05", "2", 3, "Warning: 1 record of data file \"test.dat\" gives \"herd\" a code with a fraction"},
      {"1e-05", "2e-05", 0, "line 2: the codes 2e-05 (this record) and 1e-05 (line 1) of \"herd\" (a fixed effect)"},
      {"2.00001", "2", 0, "line 2: the codes 2 (this record) and 2.00001 (line 1) of \"herd\" (a fixed effect)"},
      {"2", "2.00001", 0, "line 2: the codes 2.00001 (this record) and 2 (other records) of \"herd\" (a fixed effect)"},
      {"0.0001", "0", 0, "... would be one level, 0: a code with a fraction is cut to its whole part"},
      {"7.5", "1", 0, "the codes 7 (this record) and 7.5 (line 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.herd1) + " " + c.herd2);
    reset_blocks();
    model(1, false);
    data_file(std::string("1 1 ") + c.herd1 + " 1 1\n1 2 " + c.herd2 + " 2 2\n1 3 7 3 3\n");
    const std::string stop = scan();
    EXPECT_HAS(out_, c.said);
    if (c.levels == 0) {
      EXPECT_FALSE(stop.empty());
      EXPECT_HAS(out_, "give each level of the column a whole number of its own");
      EXPECT_EQ(out_.find("Warning:"), std::string::npos) << out_;
      continue;
    }
    EXPECT_EQ(stop, "") << out_;
    EXPECT_EQ(levels.fx_nlev(1, 1), c.levels);
    // One warning for the column, however many records.
    const std::size_t first = out_.find("Warning:");
    ASSERT_NE(first, std::string::npos) << out_;
    EXPECT_EQ(out_.find("Warning:", first + 1), std::string::npos) << out_;
  }
}

// The same rules for the pairs of an interaction: a pair of codes is one
// level only where the same values give it.
TEST_F(DataScan, InteractionCodesWithAFractionAreNeverMerged) {
  struct Case {
    const char* pair1;
    const char* pair2;
    std::int32_t levels;  // 0: the scan stops
  };
  // Herd and age (columns 3 and 5) of two records.
  const Case cases[] = {{"2.5 1", "2.5 1", 1}, {"2.5 1", "2 2", 2}, {"2.5 1", "2 1", 0}, {"2 1", "2 1.5", 0}};
  const auto record = [](const char* pair, const char* y) {
    const std::string p(pair);
    const std::size_t blank = p.find(' ');
    return p.substr(0, blank) + " " + y + " " + p.substr(blank + 1);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pair1) + ", " + c.pair2);
    reset_blocks();
    model(1, false);
    mudmap.fx_interact(1, 1) = true;
    mudmap.fx_dcolno2(1, 1) = 5;
    ::tarsil::model.fixed(1, 1) = "herd*age";
    numbers.ncov(1) = 0;  // age is the second column of the interaction only
    data_file("1 1 " + record(c.pair1, "1") + "\n1 2 " + record(c.pair2, "2") + "\n");
    const std::string stop = scan();
    if (c.levels == 0) {
      EXPECT_FALSE(stop.empty());
      EXPECT_HAS(out_, "(an interaction)");
      EXPECT_HAS(out_, "would be one level");
      continue;
    }
    EXPECT_EQ(stop, "") << out_;
    EXPECT_EQ(levels.fx_nlev(1, 1), c.levels);
    EXPECT_HAS(out_, "a code with a fraction, cut to its whole part");
  }
}

TEST_F(DataScan, PedigreeCodesAreLookedUpInTheIdentityList) {
  struct Case {
    const char* animal;
    const char* message;  // "" = passes
  };
  const Case cases[] = {
      {"10", ""},
      {"40", ""},
      {"16.5", ""},  // an identity: nearest integer, 17
      {"18", "The code 18 of random effect \"animal\" is no animal of pedigree file \""},
      {"9", "The code 9 of random effect \"animal\" is no animal of pedigree file \""},
      {"41", "The code 41 of random effect \"animal\" is no animal of pedigree file \""},
      {"0", "invalid effect code : animal"},
      {"-3", "invalid effect code : animal"},
      {"3e9", "invalid effect code : animal"},
  };
  for (const Case& c : cases) {
    reset_blocks();
    model(1, true);
    mudmap.subject(1) = 3;
    data_file(std::string("1 30 1 5 1\n1 ") + c.animal + " 2 6 2\n");
    const std::string stop = scan();
    if (std::string(c.message).empty()) {
      EXPECT_EQ(stop, "") << c.animal;
      EXPECT_EQ(levels.rn_nlev(1, 1), 5);  // the animals of the identity list
    } else {
      EXPECT_FALSE(stop.empty()) << c.animal;
      EXPECT_HAS(out_, c.message);
      EXPECT_HAS(out_, "-- the problem is most likely at record =       2");
    }
  }
}

TEST_F(DataScan, ZeroCovariableNeedsItsOption) {
  model(1, false);
  ::tarsil::model.covzer(1, 1) = "";
  data_file("1 1 1 5 0\n1 2 1 6 3\n");
  EXPECT_FALSE(scan().empty());
  EXPECT_HAS(out_, "TARSIL encountered a value of zero for \"age\"");
  EXPECT_HAS(out_, "SPECIAL option COVZER in your .par file !");

  reset_blocks();
  all_traits_model(2);  // covariable 1 of trait 1 in column 2, "IGN"
  numbers.mcov = 1;
  numbers.ncov(1) = 1;
  mudmap.cv_dcolno(1, 1) = 2;
  ::tarsil::model.covar(1, 1) = "age";
  ::tarsil::model.covzer(1, 1) = "IGN";
  data_file("1 0 5 6\n2 3 7 8\n3 4 9 10\n");
  ASSERT_EQ(scan(), "");
  EXPECT_EQ(means.nrec(1), 2);  // the record with age 0 ends at its covariable
  EXPECT_EQ(means.nrec(2), 2);
  EXPECT_EQ(means.cv_nrec(1, 1), 2);
}

TEST_F(DataScan, CovariableWithoutVariationStopsUnlessDared) {
  model(1, false);
  data_file("1 1 1 5 4\n1 2 1 6 4\n");
  EXPECT_FALSE(scan().empty());
  EXPECT_HAS(out_, "No variation for covariable \"age\"");
  EXPECT_HAS(out_, "  -> need to omit this from model");
  reset_blocks();
  model(1, false);
  options.bluponly = true;
  data_file("1 1 1 5 4\n1 2 1 6 4\n");
  EXPECT_EQ(scan(), "");
  EXPECT_HAS(out_, "No variation for covariable \"age\"");
}

TEST_F(DataScan, SubsetEndsTheScanAfterTheLastAcceptedRecord) {
  model(1, false);
  options.nreconly = true;
  datafile.nr_only = 2;
  data_file("1 1 1 5 1\n1 2 1 -99 2\n1 2 1 6 3\n1 3 1 7 4\n");
  ASSERT_EQ(scan(), "");
  EXPECT_EQ(means.nrec(1), 2);
  EXPECT_EQ(means.nrecskip(1), 1);
  EXPECT_EQ(numbers.nsubject, 2);
}

TEST_F(DataScan, DistinctCovariableValuesWithTraitMeans) {
  model(1, false);
  data_file("1 1 1 10 3\n1 2 1 20 1\n1 3 1 30 2\n1 4 1 40 1\n1 5 1 60 3\n1 6 1 -99 2.5\n");
  ASSERT_EQ(scan(), "");
  ASSERT_EQ(covmeans.cv_nlev(1, 1), 3);
  EXPECT_EQ(covmeans.cv_codes(1, 1, 1), 1);
  EXPECT_EQ(covmeans.cv_codes(2, 1, 1), 2);
  EXPECT_EQ(covmeans.cv_codes(3, 1, 1), 3);
  EXPECT_EQ(covmeans.cv_nnc(1, 1, 1), 2);
  EXPECT_EQ(covmeans.cv_nnc(2, 1, 1), 1);
  EXPECT_EQ(covmeans.cv_nnc(3, 1, 1), 2);
  EXPECT_DOUBLE_EQ(covmeans.cv_cbar(1, 1, 1), 30.0);
  EXPECT_DOUBLE_EQ(covmeans.cv_cbar(2, 1, 1), 30.0);
  EXPECT_DOUBLE_EQ(covmeans.cv_cbar(3, 1, 1), 35.0);
}

TEST_F(DataScan, ReadsTheSameFromMemory) {
  model(2, true);
  data_file("1 17 1 5 1\n2 17 1 6 2\n1 20 2 7 3\n2 30 1 8 4\n2 30 2 9 5\n");
  ASSERT_EQ(scan(), "");
  const auto nrec1 = means.nrec(1), nrec2 = means.nrec(2);
  const auto nsub = numbers.nsubject;
  reset_blocks();
  pedigreelist = PedigreelistBlock{};
  model(2, true);
  data_file("1 17 1 5 1\n2 17 1 6 2\n1 20 2 7 3\n2 30 1 8 4\n2 30 2 9 5\n");
  output_of([] { read_rawdata(); });
  ASSERT_EQ(scan(), "");
  EXPECT_EQ(means.nrec(1), nrec1);
  EXPECT_EQ(means.nrec(2), nrec2);
  EXPECT_EQ(numbers.nsubject, nsub);
  EXPECT_EQ(levels.fx_nlev(1, 1), 2);
}

}  // namespace
}  // namespace tarsil::testing
