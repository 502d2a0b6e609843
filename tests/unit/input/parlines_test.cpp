// Symbol search, upper-casing and the parameter-file error stop.
#include "../main/in_run_dir.h"
#include "input/parfile/parlines.h"

namespace tarsil::testing {
namespace {

struct SymCase {
  const char* text;
  std::int32_t nlen;
  char s1, s2, s3;
  std::int32_t p1, p2, p3;
};

TEST(FindSym, FirstSecondAndThirdSymbol) {
  const SymCase cases[] = {
      {"a*b", 20, '*', '+', '+', 2, 0, 0},
      {"a*b", 20, '+', '*', '*', 0, 0, 0},
      {"        ", 8, '*', '*', '*', 0, 0, 0},
      {"a*b", 0, '*', '*', '*', 0, 0, 0},
      {"a*b", -4, '*', '*', '*', 0, 0, 0},
      {"abc(x)", 3, '(', ')', ')', 0, 0, 0},    // beyond nlen is not searched
      {"abc(", 20, '(', ')', ')', 4, 0, 0},     // symbol is the last character
      {"a,b(c", 20, '(', ',', ',', 4, 0, 0},    // second only before the first
      {"a,b,c", 20, ',', ',', ',', 2, 4, 0},    // same symbol: next occurrence
      {"x(1,2)", 20, '(', ',', ')', 2, 4, 6},
      {"x(12)", 20, '(', ',', ')', 2, 0, 0},    // third not sought without second
      {"a b  ", 5, ' ', 'b', ' ', 2, 3, 0},     // trailing blanks are never found
      {"A*b", 20, 'a', '*', '*', 0, 0, 0},      // case counts
  };
  for (const SymCase& c : cases) {
    std::int32_t p1 = -1, p2 = -1, p3 = -1;
    findsym(c.text, c.nlen, c.s1, p1);
    EXPECT_EQ(p1, c.p1) << c.text;
    p1 = p2 = -1;
    find2sym(c.text, c.nlen, c.s1, c.s2, p1, p2);
    EXPECT_EQ(p1, c.p1) << c.text;
    EXPECT_EQ(p2, c.p2) << c.text;
    p1 = p2 = p3 = -1;
    find3sym(c.text, c.nlen, c.s1, c.s2, c.s3, p1, p2, p3);
    EXPECT_EQ(p1, c.p1) << c.text;
    EXPECT_EQ(p2, c.p2) << c.text;
    EXPECT_EQ(p3, c.p3) << c.text;
  }
}

TEST(Capitalise, OnlyTheLettersAmongTheFirstN) {
  std::string s = "a1b_c";
  capitalise(s, 3);
  EXPECT_EQ(s, "A1B_c");
  s = "runop line";
  capitalise(s, 0);
  EXPECT_EQ(s, "runop line");
  capitalise(s, 5);
  EXPECT_EQ(s, "RUNOP line");
  s = "ab";
  capitalise(s, 40);
  EXPECT_EQ(s, "AB");
  s = "\xe9z";
  capitalise(s, 2);
  EXPECT_EQ(s, "\xe9Z");
}

using ParErr = InRunDir;

TEST_F(ParErr, MessageWithAndWithoutTheCurrentLine) {
  ppline.pline = "DAT  mydata.dat   ";
  Outcome r = capture([] { rdpar_err("Missing number ! and more", 16); });
  EXPECT_EQ(r.stop, "exit \"TARSIL\"");
  EXPECT_EQ(r.out, " ***** ERROR reading parameter file : Missing number !\n");

  errorlines.print_curline = true;
  r = capture([] { rdpar_err("Expect digit !", 14); });
  EXPECT_EQ(r.out,
            " ***** ERROR reading parameter file : Expect digit !\n"
            " Current line : \"DAT  mydata.dat\"\n");
  auto log = log_lines();
  EXPECT_EQ(log.back(), " Programmed (error) stop for \"TARSIL\" encountered");
}

}  // namespace
}  // namespace tarsil::testing
