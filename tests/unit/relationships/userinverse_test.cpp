// User-supplied relationship inverses: the text and binary forms, their
// codes, the refusals, and the in-memory copies.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <utility>

#include "base/records.h"
#include "linalg/qjroutines.h"
#include "nrm_fixture.h"
#include "relationships/ginverse.h"
#include "state/geneticgroups.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/singlestep.h"

namespace tarsil::testing {
namespace {

// Checks how a user-supplied inverse for the random effect "plant" is read from disk, refused with
// a message, renumbered by codes and copied into memory. SetUp builds a one-effect model in the
// global state blocks, each test writes its input files, and check() runs check_ginverse on effect
// 1 with any stop caught in the outcome. Results come back partly through the arguments of that
// call and partly through the globals geninverse, levels and pedigreelist. SetUp runs once per
// test, so a test that loops over cases carries this state from one case to the next.
class UserInverseTest : public NrmTest {
 protected:
  void SetUp() override {
    NrmTest::SetUp();
    geninverse = GeninverseBlock{};
    levels = LevelsBlock{};
    geneticgroups = GeneticgroupsBlock{};
    options.batchrun = true;
    numbers.krand = 1;
    model.kovrnd.assign(1, 1, "GIN");
    model.krandom.assign(1, 1, "plant");
    // A limit small enough for a test to exceed: the refusal for too many levels uses row 11. The
    // first extent of rn_codes below has to agree with it.
    levels.rn_maxlev = 10;
    levels.rn_nlev.assign(1, 1, 4);
    levels.rn_codes.allocate(10, 1, 1);
    // The arrays held per random effect need their one element before the check runs, because it
    // stores its findings at index 1. InMemoryCopies repeats these three after it clears the
    // block.
    geninverse.detginv.assign(1, 1, 0.0);
    geninverse.nnginv.assign(1, 1, 0);
    geninverse.gincore.assign(1, 1, false);
    pedigreelist.nnmf.assign(1, 1, 0);
  }
  static void write(const std::string& fn, const std::string& text) { std::ofstream(fn) << text; }
  // The last three members are filled by check_ginverse. After a stop they may still hold these
  // defaults, so the tests look at the outcome before they read them.
  struct Result {
    Outcome outcome;
    std::int32_t nrow = 0;
    bool dense = false;
    double denseness = 0.0;
  };
  Result check() {
    Result r;
    r.outcome = capture([&] { check_ginverse(1, r.nrow, r.dense, r.denseness); });
    return r;
  }
};

// A 4 x 4 inverse given as its lower triangle by rows.
const char* gin_text =
    "-1.25  dense\n"
    "1 1 2.0\n"
    "1 2 -0.5\n"
    "2 2 1.5\n"
    "3,3,1.0\n"
    "2 4 -0.25\n"
    "4 4 1.0\n";

TEST_F(UserInverseTest, TextFormWithCodes) {
  // The text mixes separators on purpose: "3,3,1.0" must be read like the lines with blanks. An
  // element is column, row, value, so "1 2 -0.5" stands in column 1 of row 2.
  write("plant.gin", gin_text);
  write("plant.codes", "1 101\n2 105\n3 230\n4 231\n");
  Result r = check();
  ASSERT_FALSE(r.outcome.stopped) << r.outcome.stop << r.outcome.out;
  EXPECT_EQ(r.nrow, 4);
  EXPECT_TRUE(r.dense);
  EXPECT_TRUE(geninverse.gincore(1));
  EXPECT_DOUBLE_EQ(geninverse.detginv(1), -1.25);
  EXPECT_EQ(geninverse.nnginv(1), 6);
  // Percentage of the half-stored matrix that is given: 6 elements out of 4 * 5 / 2 = 10
  // positions.
  EXPECT_DOUBLE_EQ(r.denseness, 60.0);
  EXPECT_EQ(levels.rn_nlev(1, 1), 4);
  // The codes file is already in ascending order of code, so level i is row i here;
  // CodesInAnyOrderOfTheRows covers the other case.
  const std::int32_t want[] = {101, 105, 230, 231};
  for (std::int32_t i = 1; i <= 4; ++i) EXPECT_EQ(levels.rn_codes(i, 1, 1), want[i - 1]);
}

// An element given twice would be added up by the equations (and the later
// kept by a dense copy): refused with both lines, in order or not; a first
// line of three numbers is an element, not the log determinant.
TEST_F(UserInverseTest, RepeatedElementAndMissingLogDeterminantAreRefused) {
  // Written once for the whole test; only the inverse changes between the cases. The accepted
  // texts further down give all four diagonal elements so that their rows agree with these four
  // codes.
  write("plant.codes", "1 101\n2 105\n3 230\n4 231\n");
  const struct {
    const char* text;
    const char* said;
  } cases[] = {
      {"-1.25\n1 1 2.0\n2 2 1.5\n2 2 0.5\n", "\"plant.gin\" gives the element 2 2 twice (lines 3 and 4)"},
      {"-1.25\n1 1 2.0\n2 2 1.5\n1 2 -0.5\n1 1 2.0\n", "\"plant.gin\" gives the element 1 1 twice (lines 2 and 5)"},
      {"-1.25\n4 4 2.0\n1 2 -0.5\n2 4 0.1\n2,4,0.1\n", "\"plant.gin\" gives the element 2 4 twice (lines 4 and 5)"},
      {"1 1 2.0\n2 2 1.5\n", "line 1 of \"plant.gin\" holds three numbers, an element of the inverse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("plant.gin", c.text);
    EXPECT_REFUSAL(check().outcome, c.said);
  }
  // The log determinant with one more number (lambda) is no element; a
  // byte-order mark before it, and lines ended by CR LF, are taken.
  for (const char* text : {"-1.25 0.5\n1 1 2.0\n2 2 1.5\n3 3 1.0\n4 4 1.0\n",
                           "\xEF\xBB\xBF-1.25 0.5\r\n1 1 2.0\r\n2 2 1.5\r\n3 3 1.0\r\n4 4 1.0\r\n"}) {
    write("plant.gin", text);
    const Result r = check();
    ASSERT_FALSE(r.outcome.stopped) << r.outcome.stop << r.outcome.out;
    EXPECT_DOUBLE_EQ(geninverse.detginv(1), -1.25);
    // Four elements, not five: the 0.5 after the log determinant is not counted as one.
    EXPECT_EQ(geninverse.nnginv(1), 4);
  }
}

TEST_F(UserInverseTest, BinaryFormAndCodesTakenFromAPedigreeEffect) {
  {
    // The first record holds the log determinant alone, and each later one holds column, row and
    // value. The integers are written as std::int32_t to fix the width of the record. The elements
    // need not come by rows: 3 3 stands before 2 2.
    base::RecordWriter out("plant.bin");
    out.write(-2.5);
    out.write(std::int32_t{1}, std::int32_t{1}, 1.0);
    out.write(std::int32_t{1}, std::int32_t{3}, -0.5);
    out.write(std::int32_t{3}, std::int32_t{3}, 1.0);
    out.write(std::int32_t{2}, std::int32_t{2}, 1.0);
    out.commit();
  }
  // No codes file: those of an autosomal effect with as many animals.
  numbers.krand = 2;
  // Both effects are first set to "NRM" and the first is then overwritten, which leaves effect 2,
  // "sire", as the pedigree effect that can lend its codes.
  model.kovrnd.assign(1, 2, "NRM");
  model.kovrnd(1) = "GIN";
  model.krandom.assign(1, 2, "sire");
  model.krandom(1) = "plant";
  levels.rn_nlev.assign(2, 1, 3);
  levels.rn_codes.allocate(10, 2, 1);
  pedigreelist.iranno.assign(1, 2, 1);
  pedigreelist.nannew.assign(1, 1, 3);
  pedigreelist.idwec.allocate(1, 3, 1, 1);
  // Identities 7, 14 and 21 differ from the level numbers 1 to 3, so codes that were merely
  // counted up would fail the comparison below.
  for (std::int32_t i = 1; i <= 3; ++i) pedigreelist.idwec(i, 1) = 7 * i;
  Result r = check();
  ASSERT_FALSE(r.outcome.stopped) << r.outcome.stop;
  EXPECT_TRUE(geninverse.bin45);
  EXPECT_DOUBLE_EQ(geninverse.detginv(1), -2.5);
  EXPECT_EQ(geninverse.nnginv(1), 4);
  // The largest row in the file is 3, equal to the number of animals in the pedigree; this match
  // lets the codes be taken over.
  EXPECT_EQ(r.nrow, 3);
  for (std::int32_t i = 1; i <= 3; ++i) EXPECT_EQ(levels.rn_codes(i, 1, 1), 7 * i);
  EXPECT_NE(r.outcome.out.find("No. of levels match those for \"sire\""), std::string::npos) << r.outcome.out;
}

TEST_F(UserInverseTest, Refusals) {
  struct Case {
    const char* what;
    const char* gin;    // nullptr: no file
    const char* codes;  // nullptr: no file
    const char* expect;  // in the stop text or the output
  };
  const Case cases[] = {
      {"no file", nullptr, nullptr, "expected : \"plant.gin\" (text) or \"plant.bin\" (binary records)"},
      {"empty file", "", nullptr, "Generalised inverse file \"plant.gin\", line 1: the file is empty"},
      {"empty first line", "\n1 1 1.0\n", nullptr, "Generalised inverse file \"plant.gin\", line 1 is empty"},
      {"lines ended by CR alone", "0.0\r1 1 1.0\r", nullptr,
       "\"plant.gin\", line 1: the lines of the file end with a carriage return (CR) only"},
      {"upper triangle", "0.0\n1 1 1.0\n2 1 0.5\n2 2 1.0\n", nullptr, "Column no. > row no."},
      {"row zero", "0.0\n0 0 1.0\n", nullptr, "Invalid row no."},
      {"zero diagonal", "0.0\n1 1 0.0\n", nullptr, "Non-positive diagonal element?"},
      {"not a number", "0.0\n1 1 x\n", nullptr, "is not a number"},
      {"bad log determinant", "abc\n1 1 1.0\n", nullptr, "\"plant.gin\", line 1: \"abc\" is not a number"},
      {"element beyond the codes", "0.0\n1 1 1.0\n2 2 1.0\n3 3 1.0\n", "1 10\n2 20\n",
       "\"plant.gin\" gives an element of row 3, beyond the 2 rows of \"plant.codes\""},
      {"its line", "0.0\n1 1 1.0\n3 3 1.0\n2 2 1.0\n", "1 10\n2 20\n", "the largest row, 3, is given at line 3"},
      {"codes without an element", "0.0\n1 1 1.0\n", "1 10\n2 20\n", "No. of levels/codes disagree"},
      {"code row outside", "0.0\n1 1 1.0\n2 2 1.0\n", "1 10\n3 20\n", "row 3 is outside 1 to 2"},
      {"code row twice", "0.0\n1 1 1.0\n2 2 1.0\n", "1 10\n1 20\n", "line 2: row 1 is given twice (also on line 1)"},
      // A line given twice makes one line more than the inverse has rows:
      // the line is named with its first place, not counted.
      {"codes line given twice", "0.0\n1 1 1.0\n2 2 1.0\n", "1 10\n2 20\n2 20\n",
       "\"plant.codes\", line 3: row 2 is given twice (also on line 2)"},
      {"code given twice", "0.0\n1 1 1.0\n2 2 1.0\n", "1 10\n2 10\n", "code 10 is given twice"},
      {"codes line short", "0.0\n1 1 1.0\n2 2 1.0\n", "1 10\n2\n",
       "\"plant.codes\", line 2: 1 value where a row needs 2"},
      {"codes line long", "0.0\n1 1 1.0\n2 2 1.0\n", "1 10 1 4\n2 20\n",
       "\"plant.codes\", line 1: 4 values where a row needs 2"},
      {"animal type out of range", "0.0\n1 1 1.0\n2 2 1.0\n", "1 10 3\n2 20\n", "animal type 3 is not 1 or 2"},
      {"element without its value", "0.0\n1 1 1.0\n2 2\n", nullptr,
       "\"plant.gin\", line 3: 2 values where an element needs 3"},
      {"element with a value too many", "0.0\n1 1 1.0 7\n", nullptr,
       "\"plant.gin\", line 2: 4 values where an element needs 3"},
      {"a word not taken", "0.0 DENS\n1 1 1.0\n", nullptr, "line 1: \"DENS\" is not a word this line takes"},
      {"a word after the lambda", "0.0 1 DENSE x\n1 1 1.0\n", nullptr, "line 1: \"x\" is not a word this line takes"},
      {"upper triangle, its line", "0.0\n1 1 1.0\n2 1 0.5\n2 2 1.0\n", nullptr, "\"plant.gin\", line 3: give each element once"},
      {"column zero, its line", "0.0\n1 1 1.0\n0 2 0.5\n", nullptr, "\"plant.gin\", line 3: columns are numbered from 1"},
      {"too many levels", "0.0\n11 11 1.0\n", nullptr, "Max. no. of random effects levels is too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files of the previous case must go first, since a nullptr in the table means that the
    // file does not exist. A leftover codes file could bring about a different refusal.
    std::filesystem::remove("plant.gin");
    std::filesystem::remove("plant.codes");
    if (c.gin) write("plant.gin", c.gin);
    if (c.codes) write("plant.codes", c.codes);
    EXPECT_REFUSAL(check().outcome, c.expect);
  }
  // Single step needs the codes file.
  std::filesystem::remove("plant.codes");
  // A valid inverse of one row, so that the absent codes file is what stops the run once the
  // single-step option is on.
  write("plant.gin", "0.0\n1 1 1.0\n");
  options.s1step = true;
  EXPECT_REFUSAL(check().outcome, " \"Single step\" option selected - \"plant.codes\" file not found");
}

// The rows of the codes file in any order: the levels are the codes in
// ascending order, and every element read is handed on by levels.
TEST_F(UserInverseTest, CodesInAnyOrderOfTheRows) {
  // The first line also carries METAF with two numbers, the second of which is expected in
  // mf_gamma1.
  write("plant.gin", "-1.25 DENSE METAF 1 0.05\n1 1 2.0\n1 2 -0.5\n2 2 1.5\n3 3 1.0\n2 4 -0.25\n4 4 1.0\n");
  write("plant.codes", "1 231\n3 101\n2 230\n4 105\n");
  Result r = check();
  ASSERT_FALSE(r.outcome.stopped) << r.outcome.stop << r.outcome.out;
  EXPECT_TRUE(r.dense);
  EXPECT_DOUBLE_EQ(pedigreelist.mf_gamma1, 0.05);
  // Rows 3, 4, 2, 1 hold the codes 101, 105, 230, 231.
  const std::int32_t codes[] = {101, 105, 230, 231};
  for (std::int32_t i = 1; i <= 4; ++i) EXPECT_EQ(levels.rn_codes(i, 1, 1), codes[i - 1]);
  // Keyed by row, then column, both as levels. Rows 1 to 4 of the file become levels 4, 3, 1 and
  // 2, so the element in column 2 of row 4 (-0.25) arrives as row 3, column 2.
  std::map<std::pair<std::int32_t, std::int32_t>, double> got;
  each_gin_element(1, [&](std::int32_t c, std::int32_t w, double v) {
    // Renumbering can turn an element over: column 1, row 2 becomes levels 4 and 3. It must be
    // handed on with the smaller level as the column, or it would fall in the wrong triangle.
    EXPECT_LE(c, w);
    got[{w, c}] = v;
  });
  const std::map<std::pair<std::int32_t, std::int32_t>, double> want = {
      {{4, 4}, 2.0}, {{4, 3}, -0.5}, {{3, 3}, 1.5}, {{1, 1}, 1.0}, {{3, 2}, -0.25}, {{2, 2}, 1.0}};
  // Exact comparison is right here because the values are only passed on, with no arithmetic. It
  // also shows that no element is missing or added.
  EXPECT_EQ(got, want);
}

TEST_F(UserInverseTest, BinaryFormRefusals) {
  struct Case {
    const char* what;
    std::int32_t col, row;
    // True leaves the value out of the second element, so the record ends before the reader has
    // its third item.
    bool short_record;
    const char* expect;
  };
  const Case cases[] = {
      {"upper triangle", 2, 1, false, "Column no. > row no."},
      {"column zero", 0, 1, false, "Invalid column no."},
      {"record too short", 1, 1, true, "Reading file \"plant.bin\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The file is written anew for each case. Its log determinant and first element are valid,
      // so the refusal must come from the record after them.
      base::RecordWriter out("plant.bin");
      out.write(-2.5);
      out.write(std::int32_t{1}, std::int32_t{1}, 1.0);
      if (c.short_record)
        out.write(c.col, c.row);
      else
        out.write(c.col, c.row, 0.5);
      out.commit();
    }
    EXPECT_REFUSAL(check().outcome, c.expect);
  }
}

TEST_F(UserInverseTest, InMemoryCopies) {
  write("plant.gin", gin_text);
  write("plant.codes", "1 101\n2 105\n3 230\n4 231\n");
  options.gin_incore = true;
  // general_inverses writes its summary to this stream, which the test has to open itself. It
  // stays open over both runs, so the file read at the end holds the lines of the dense and the
  // sparse copy.
  nnrminverse.sumped.open("SumPedigree.out");
  Outcome o = capture([] { gen_inverses_internal::general_inverses(); });
  ASSERT_FALSE(o.stopped) << o.stop;
  // DENSE: a dense copy in half storage.
  ASSERT_EQ(geninverse.ginno_den(1), 1);
  // The full symmetric matrix, of which the loops compare the ten positions with j >= i. Four of
  // these, such as 1,3, have no line in the file and must be zero in the dense copy.
  const double want[4][4] = {{2.0, -0.5, 0, 0}, {-0.5, 1.5, 0, -0.25}, {0, 0, 1.0, 0}, {0, -0.25, 0, 1.0}};
  for (std::int32_t i = 1; i <= 4; ++i)
    for (std::int32_t j = i; j <= 4; ++j)
      EXPECT_DOUBLE_EQ(geninverse.ggincore(ihmssf(i, j, 4), 1), want[i - 1][j - 1]) << i << "," << j;

  // Without DENSE: a sparse copy in compressed rows.
  std::string sparse = gin_text;
  // Only the first line changes, so both runs store the same six elements and differ in the form
  // of storage alone.
  sparse.replace(0, std::string("-1.25  dense").size(), "-1.25");
  write("plant.gin", sparse);
  // Clears the dense copy and its index from the first run, so that the sparse copy is again
  // number 1.
  geninverse = GeninverseBlock{};
  geninverse.detginv.assign(1, 1, 0.0);
  geninverse.nnginv.assign(1, 1, 0);
  geninverse.gincore.assign(1, 1, false);
  o = capture([] { gen_inverses_internal::general_inverses(); });
  // Closing flushes the summary to disk; the text read back below could otherwise be incomplete.
  nnrminverse.sumped.close();
  ASSERT_FALSE(o.stopped) << o.stop;
  ASSERT_EQ(geninverse.ginno_spa(1), 1);
  // Start of each row in the lists of columns and values, counted from 1, with one entry past the
  // end. Row 4 starts at 5 and the last entry is 7, so it holds elements 5 and 6, in columns 2 and
  // 4.
  const std::int32_t first[] = {1, 2, 4, 5, 7};
  for (std::int32_t i = 1; i <= 5; ++i) EXPECT_EQ(geninverse.cor_jfirst(i, 1), first[i - 1]);
  const std::int32_t cols[] = {1, 1, 2, 3, 2, 4};
  const double vals[] = {2.0, -0.5, 1.5, 1.0, -0.25, 1.0};
  for (std::int32_t q = 1; q <= 6; ++q) {
    EXPECT_EQ(geninverse.cor_jvcol(q, 1), cols[q - 1]);
    EXPECT_DOUBLE_EQ(geninverse.cor_gzhz(q, 1), vals[q - 1]);
  }
  std::ifstream in("SumPedigree.out");
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(s.find(" Random effect no.              =   1  \"plant\"  GIN\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" Stored in-core as \"dense\"      =    60.0%\n"), std::string::npos) << s;
  // The share is again 6 of 10 positions, as for the dense copy: it describes the elements given,
  // not the form in which they are kept.
  EXPECT_NE(s.find(" Stored in-core as \"sparse\"     =    60.0%\n"), std::string::npos) << s;
}

}  // namespace
}  // namespace tarsil::testing
