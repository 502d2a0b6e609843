// The data order check and the census of repeated records.
#include <gtest/gtest.h>

#include "data_fixture.h"
#include "input/data/data_scan1st.h"
#include "state/hash_tables.h"
#include "state/residualvars.h"

namespace tarsil::testing {
namespace {

// Runs chkdata_sorted over small data files and judges it by its stop text, its printed output,
// the counts it leaves in numbers and the file RepeatedRecordCounts. A test lays out the state
// with model(), sets its options, writes the records with data_file() and then calls check(),
// which leaves the output in out_. The options must follow reset_blocks(), which wipes them. That
// function does not touch hash_tables or residualvars, so the fixture resets both around each
// test, and a test with several runs must itself clear hash_tables between them.
class DataOrder : public DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    hash_tables = HashTablesBlock{};
    residualvars = ResidualvarsBlock{};
  }
  void TearDown() override {
    hash_tables = HashTablesBlock{};
    residualvars = ResidualvarsBlock{};
    DataFixture::TearDown();
  }
  // One trait per record (trait, animal, herd, value, age), a permanent
  // environmental effect beside the animal effect.
  static void model(std::int32_t nq) {
    trait_number_model(nq);
    // Inside this class the plain name model means this function, so the state block of that name
    // needs its full qualification.
    numbers.krand = 2;
    ::tarsil::model.kovrnd.assign(1, 2, "NRM");
    ::tarsil::model.kovrnd(2) = "IDE";
    ::tarsil::model.trait.assign(1, nq, "");
    for (std::int32_t q = 1; q <= nq; ++q) ::tarsil::model.trait(q) = "y" + std::to_string(q);
    options.batchrun = true;
  }
  std::string check() {
    return stop_of([] { chkdata_sorted(); });
  }
};

TEST_F(DataOrder, SortedDataPass) {
  model(2);
  // Trait 1 is repeated and trait 2 is not; without this flag such data are refused for missing
  // residual covariances.
  residualvars.repeat_set = true;
  options.verbose = true;
  // Trait 1, 1, 2 for animal 5; animal 7 after a skipped record of animal 5.
  data_file("1 5 1 1 1\n1 5 1 2 1\n2 5 1 3 1\n2 5 1 -99 1\n1 7 1 4 1\n2 7 1 5 1\n");
  ASSERT_EQ(check(), "");
  EXPECT_HAS(out_, "Data file appears to be sorted correctly");
  EXPECT_HAS(out_, " No. of records in total                    =         6\n");
  EXPECT_HAS(out_, " No. of records in subset to be used        =         5\n");
  EXPECT_HAS(out_, " No. of animal IDs in data                  =         2\n");
  EXPECT_FALSE(hash_tables.hlist.allocated());
  EXPECT_TRUE(datafile.units.empty());
  // Animal 5 has two records of trait 1. Its second record of trait 2 is missing (-99) and does
  // not count, so that trait stays at 1.
  EXPECT_EQ(numbers.mxobs(1), 2);
  EXPECT_EQ(numbers.mxobs(2), 1);
}

// A subset of the records (--nonly) says, also without -v, how many
// records were read to find it and how many it holds; nothing else of the
// verbose summary.
TEST_F(DataOrder, SubsetCountsAreToldWithoutVerbose) {
  model(2);
  residualvars.repeat_set = true;
  options.nreconly = true;
  datafile.nr_only = 3;
  // The second record is passed over (its value missing): the third used
  // record is the fourth read.
  data_file("1 5 1 1 1\n1 5 1 -99 1\n2 5 1 3 1\n1 7 1 4 1\n2 7 1 5 1\n");
  ASSERT_EQ(check(), "");
  // The whole output is compared, so any further line fails the test. The total is 4, not 5,
  // because reading ends with the third used record.
  EXPECT_EQ(out_, " No. of records in total                    =         4\n"
                  " No. of records in subset to be used        =         3\n");
  // Neither without the subset.
  reset_blocks();
  hash_tables = HashTablesBlock{};
  model(2);
  residualvars.repeat_set = true;
  data_file("1 5 1 1 1\n1 5 1 -99 1\n2 5 1 3 1\n1 7 1 4 1\n2 7 1 5 1\n");
  ASSERT_EQ(check(), "");
  EXPECT_EQ(out_, "");
}

TEST_F(DataOrder, UnsortedDataAreRefused) {
  // The lines after the record and the individual: the trait numbers (two
  // traits only), what came before, and the rule.
  struct Case {
    std::int32_t nq;
    const char* text;
    const char* line1;
    std::vector<std::string> lines;
  };
  // In each case the third record breaks the order: animal 5 comes back after animal 6, or trait 1
  // follows trait 2 within animal 5.
  const Case cases[] = {
      {2, "1 5 1 1 1\n1 6 1 1 1\n1 5 1 2 1\n", "Non-consecutive records!",
       {"  ... trait no.                   1", "  ... earlier record no.          1",
        "*** The data file must be sorted according to individuals &",
        "*** trait number within individual! ***********************"}},
      {2, "1 5 1 1 1\n2 5 1 1 1\n1 5 1 2 1\n", "Trait no. within subject",
       {"  ... trait no.                   1", "  ... previous trait no.          2",
        "*** The data file must be sorted according to individuals &",
        "*** trait number within individual! ***********************"}},
      // One trait: no trait numbers.
      {1, "1 5 1 1 1\n1 6 1 1 1\n1 5 1 2 1\n", "Non-consecutive records!",
       {"  ... earlier record no.          1", "*** The data file must be sorted according to individuals:",
        "*** the records of an individual one after another! *******"}},
  };
  for (const Case& c : cases) {
    reset_blocks();
    hash_tables = HashTablesBlock{};
    model(c.nq);
    data_file(c.text);
    EXPECT_FALSE(check().empty()) << c.text;
    // Built as one string, so the lines must follow each other directly and in this order.
    std::string want = std::string("ERROR: Data file out of order? ") + c.line1 +
                       "\n  ... at record no.               3\n  ... individual ID               5\n";
    for (const std::string& l : c.lines) want += l + "\n";
    EXPECT_HAS(out_, want);
    // Compares two truths: the words must be absent with one trait and present with two.
    EXPECT_EQ(out_.find("trait no.") == std::string::npos, c.nq == 1) << out_;
    EXPECT_FALSE(hash_tables.hlist.allocated());
    EXPECT_TRUE(datafile.units.empty());
  }
  // Clones may come back.
  reset_blocks();
  hash_tables = HashTablesBlock{};
  model(1);
  // The same records as the last refused case. Both records of animal 5 still count towards its
  // maximum of 2, though another animal stands between them.
  options.clones = true;
  data_file("1 5 1 1 1\n1 6 1 1 1\n1 5 1 2 1\n");
  EXPECT_EQ(check(), "");
  EXPECT_EQ(numbers.mxobs(1), 2);
}

TEST_F(DataOrder, IdentitiesAreRoundedAndRangeChecked) {
  // 0.4 rounds to 0, which is as invalid as a given 0 or a negative number; 3e9 is beyond the
  // largest 32-bit integer, 2147483647.
  for (const char* id : {"0", "-4", "0.4", "3e9"}) {
    reset_blocks();
    hash_tables = HashTablesBlock{};
    model(1);
    data_file(std::string("1 5 1 1 1\n1 ") + id + " 1 1 1\n");
    EXPECT_FALSE(check().empty()) << id;
    EXPECT_HAS(out_, "Data file: Invalid animal ID encountered!");
    EXPECT_HAS(out_, "  ... at record no. 2");
  }
  reset_blocks();
  hash_tables = HashTablesBlock{};
  model(1);
  // The half in 12.5 rounds up and 13.4 rounds down, so the three records belong to one animal and
  // are in order.
  data_file("1 12.5 1 1 1\n1 13 1 1 1\n1 13.4 1 2 1\n");  // all identity 13
  EXPECT_EQ(check(), "");
  EXPECT_EQ(numbers.mxobs(1), 3);
}

TEST_F(DataOrder, CensusOfRepeatedRecords) {
  model(1);
  // Animals 1..4 with 2, 2, 1, 3 records: 75 % repeated.
  data_file("1 1 1 1 1\n1 1 1 1 1\n1 2 1 1 1\n1 2 1 1 1\n1 3 1 1 1\n1 4 1 1 1\n1 4 1 1 1\n1 4 1 1 1\n");
  ASSERT_EQ(check(), "");
  EXPECT_EQ(numbers.mxobs(1), 3);
  EXPECT_EQ(numbers.nq_repeats, 1);
  EXPECT_EQ(numbers.nq_single, 0);
  // The percentages are shares of the 4 animals, not of the 8 records: 2 animals with two records
  // give 50 %.
  EXPECT_EQ(dir_.read("RepeatedRecordCounts"),
            " Trait no.  1  \"y1\"       8  records\n"
            " Max. no. of records/individual   3\n"
            "      1 individuals with   1 record   25.00%\n"
            "      2 individuals with   2 records  50.00%\n"
            "      1 individuals with   3 records  25.00%\n"
            "      4 individuals in total \n"
            "\n");
}

TEST_F(DataOrder, CensusVerdicts) {
  struct Case {
    int single, repeated;  // individuals with one and with two records
    bool repeated_option;
    const char* message;  // "" none
    bool stops;
  };
  // The share is repeated / (single + repeated), for example 3 / (17 + 3) = 15 %. REPEATED lets 10
  // % pass but not 5 %. The cases only bracket the limits, they do not give their exact values.
  const Case cases[] = {
      {1, 1, false, "", false},                                                        // 50 %
      {11, 9, false, "", false},                                                       // 45 %
      {3, 2, false, "Data file: Low proportion of repeated records - trait  1    40.0%", false},
      {17, 3, false, "          No. of individuals with repeated records 3", false},  // 15 %
      {9, 1, false, "*** Proportion seems too low for valid analysis !", true},        // 10 %
      {9, 1, true, "          No. of individuals with a single record  9", false},  // 10 %, REPEATED
      {19, 1, true, " -> Ignoring SPECIAL option REPEATED", true},                     // 5 %
  };
  for (const Case& c : cases) {
    reset_blocks();
    hash_tables = HashTablesBlock{};
    model(1);
    options.repeatedtrue = c.repeated_option;
    std::string text;
    int id = 0;
    for (int i = 0; i < c.repeated; ++i) {
      ++id;
      // The two records of an animal stand together, so the order check has nothing to refuse and
      // only the share decides.
      text += "1 " + std::to_string(id) + " 1 1 1\n1 " + std::to_string(id) + " 1 1 1\n";
    }
    // Numbering goes on from the repeated animals, so no single animal shares an identity with one
    // of them.
    for (int i = 0; i < c.single; ++i) text += "1 " + std::to_string(++id) + " 1 1 1\n";
    data_file(text);
    EXPECT_EQ(!check().empty(), c.stops) << c.single << " " << c.repeated;
    if (*c.message)
      EXPECT_HAS(out_, c.message);
    else
      EXPECT_EQ(out_.find("proportion"), std::string::npos) << out_;
  }
}

TEST_F(DataOrder, RepeatedTraitsMustComeFirstAndNeedResidualCovariances) {
  model(2);
  // Trait 1 occurs once per animal while trait 2 is repeated for animal 1, so the repeated trait
  // comes second.
  data_file("1 1 1 1 1\n2 1 1 1 1\n2 1 1 1 1\n1 2 1 1 1\n2 2 1 1 1\n");
  EXPECT_FALSE(check().empty());
  EXPECT_HAS(out_, "Error: traits must be ordered so that traits with");
  // The census is written even though the run then stops.
  EXPECT_TRUE(dir_.exists("RepeatedRecordCounts"));

  reset_blocks();
  hash_tables = HashTablesBlock{};
  model(2);
  // Now trait 1 is the repeated one, so the order of traits is right and the missing covariances
  // are what stops the run.
  data_file("1 1 1 1 1\n1 1 1 1 1\n2 1 1 1 1\n1 2 1 1 1\n2 2 1 1 1\n");
  EXPECT_FALSE(check().empty());
  EXPECT_HAS(out_, "    via option RPTCOV -- but this has not been set!");
  residualvars.repeat_set = true;
  // This run keeps the model and data file of the one before, so the table and both counts are
  // cleared by hand.
  hash_tables = HashTablesBlock{};
  numbers.nq_single = numbers.nq_repeats = 0;
  EXPECT_EQ(check(), "");
  EXPECT_EQ(numbers.nq_repeats, 1);
  EXPECT_EQ(numbers.nq_single, 1);
}

TEST_F(DataOrder, ChecksThatAreNotMade) {
  model(2);
  // Animal 5 comes back after animal 6, so these records pass only where the order is not checked.
  data_file("1 5 1 1 1\n1 6 1 1 1\n1 5 1 1 1\n");
  options.datpreproc = true;
  EXPECT_EQ(check(), "");
  options.datpreproc = false;
  options.s1step = true;
  EXPECT_EQ(check(), "");
  EXPECT_HAS(out_, " skipping check for sorting of data");
  options.s1step = false;
  options.siremodel = true;
  // -1 marks a trait without a subject column. The records are still unsorted, so the message has
  // to show which check stopped the run.
  mudmap.subject(2) = -1;
  EXPECT_FALSE(check().empty());
  EXPECT_HAS(out_, "Sire model analysis - missing subject code");
}

}  // namespace
}  // namespace tarsil::testing
