// Column scanners of parameter-file lines.
#include "in_run_dir.h"

namespace tarsil::testing {
namespace {

using Scanners = InRunDir;

TEST_F(Scanners, AllBlankLine) {
  ppline.pline = std::string(90, ' ');
  std::int32_t k = -1;
  first_char(1, k);
  EXPECT_EQ(k, 1);
  last_char(1, k);
  EXPECT_EQ(k, 0);
  end_char(1, k);
  EXPECT_EQ(k, 0);
  find_char("#", k);
  EXPECT_EQ(k, 0);
  std::int32_t i1 = 5, i2 = 5;
  next_var(i1, i2);
  EXPECT_EQ(i1, 91);
  EXPECT_EQ(i2, 91);
}

TEST_F(Scanners, ColumnsOfWordsCommentsAndMarks) {
  ppline.pline = "  ABC de # x # y";
  std::int32_t k = 0;
  first_char(1, k);
  EXPECT_EQ(k, 3);
  last_char(3, k);
  EXPECT_EQ(k, 5);
  last_char(6, k);  // a blank in the starting column
  EXPECT_EQ(k, 5);
  last_char(16, k);  // runs to the end of the text
  EXPECT_EQ(k, 16);
  last_char(40, k);
  EXPECT_EQ(k, 16);
  end_char(1, k);  // the right-most comment symbol
  EXPECT_EQ(k, 14);
  end_char(15, k);
  EXPECT_EQ(k, 16);
  find_char("d", k);
  EXPECT_EQ(k, 7);
  find_char("A", k);  // only in the keyword columns
  EXPECT_EQ(k, 0);
  end_var(3, k);
  EXPECT_EQ(k, 6);
  ppline.pline = std::string(80, ' ') + "abcdefghij";
  end_var(81, k);
  EXPECT_EQ(k, 91);
  EXPECT_TRUE(is_digit("7x"));
  EXPECT_FALSE(is_digit("-7"));
  EXPECT_FALSE(is_digit(""));
}

TEST_F(Scanners, NextVarMovesFromWordToWord) {
  ppline.pline = "ABC one  two";
  std::int32_t i1 = 1, i2 = 3;  // on the last character of a word
  next_var(i1, i2);
  EXPECT_EQ(i1, 5);
  EXPECT_EQ(i2, 7);
  i2 = 8;  // on a blank
  next_var(i1, i2);
  EXPECT_EQ(i1, 10);
  EXPECT_EQ(i2, 12);
  next_var(i1, i2);
  EXPECT_EQ(i2, 91);
  const std::int32_t before = i1;
  next_var(i1, i2);  // nothing moves once the line is exhausted
  EXPECT_EQ(i1, before);
  EXPECT_EQ(i2, 91);

  // A word ending in column 90 is a word like any other; the line is
  // exhausted after it.
  ppline.pline = "A" + std::string(84, ' ') + "last5";
  i1 = 1;
  i2 = 1;
  next_var(i1, i2);
  EXPECT_EQ(i1, 86);
  EXPECT_EQ(i2, 90);
  next_var(i1, i2);
  EXPECT_EQ(i1, 91);
  EXPECT_EQ(i2, 91);
  ppline.pline = std::string(89, 'x') + "y";  // from inside a word that fills the line
  i1 = 1;
  i2 = 1;
  next_var(i1, i2);
  EXPECT_EQ(i1, 91);
  EXPECT_EQ(i2, 91);
}

TEST_F(Scanners, NextDigitReadsIntegersOrStops) {
  ppline.pline = "ABC 12 34";
  std::int32_t i1 = 1, i2 = 3, value = -1;
  next_digit(i1, i2, value);
  EXPECT_EQ(i1, 5);
  EXPECT_EQ(i2, 6);
  EXPECT_EQ(value, 12);
  next_digit(i1, i2, value);
  EXPECT_EQ(i1, 8);
  EXPECT_EQ(i2, 9);
  EXPECT_EQ(value, 34);

  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"ABC 12 34", "Missing number !"},
      {"ABC 12 34 -5", "Expect digit !"},
      {"ABC 12 34 +5", "Expect digit !"},
      {"ABC 12 34 12x", "Something wrong parsing line !"},
      {"ABC 12 34 99999999999", "Something wrong parsing line !"},
  };
  for (const auto& c : cases) {
    ppline.pline = c.line;
    i1 = 8;
    i2 = 9;
    value = -1;
    Outcome r = capture([&] { next_digit(i1, i2, value); });
    EXPECT_EQ(r.stop, "exit \"TARSIL\"") << c.line;
    EXPECT_EQ(r.out, std::string(" ***** ERROR reading parameter file : ") + c.message + "\n") << c.line;
    EXPECT_EQ(value, -1);
  }
}

TEST(Dat2h5, DataEndingsBecomeHdf5Endings) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"run.dat", "run.h5"}, {"run.bin", "run.h5"}, {"run.gin", "rung.h5"},
               {"run.DAT", "run.DAT"}, {"run.txt", "run.txt"}, {"run.dat   ", "run.h5"}};
  for (const auto& c : cases) {
    std::string out;
    dat2h5(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace tarsil::testing
