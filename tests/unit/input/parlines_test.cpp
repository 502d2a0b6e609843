// Symbol search, upper-casing and the parameter-file error stop.
#include "../main/in_run_dir.h"
#include "input/parfile/parlines.h"
#include "state/filenames.h"
#include "state/ppline.h"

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

// A line read from a file is named by its number there (the starting-values
// file for its value lines); what to give instead follows, a line for each
// part of the hint.
TEST_F(ParErr, LineOfItsFileAndHint) {
  filenames.parfile = "g.par";
  filenames.stvalfile = "start.txt";
  errorlines.print_curline = true;
  struct Case {
    std::string line;
    std::int32_t lineno;
    bool stvalfile;
    std::string hint, want;
  };
  const std::string longest(88, 'x');
  const Case cases[] = {
      {"DAT  mydata.dat", 12, false, "",
       " Current line : \"DAT  mydata.dat\" (line 12 of \"g.par\")\n"},
      {"1.0 0.5", 3, true, "give two values\nor one",
       " Current line : \"1.0 0.5\" (line 3 of \"start.txt\")\n -> give two values\n    or one\n"},
      {"abc", 0, false, "a hint", " Current line : \"abc\"\n -> a hint\n"},
      {longest, 7, false, "", " Current line : \"" + longest + "\"\n                (line 7 of \"g.par\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ppline.pline = c.line;
    ppline.lineno = c.lineno;
    ppline.lineno_in_stvalfile = c.stvalfile;
    const Outcome r = capture([&] { rdpar_err("Bad value", 9, c.hint); });
    EXPECT_EQ(r.stop, "exit \"TARSIL\"");
    EXPECT_EQ(r.out, " ***** ERROR reading parameter file : Bad value\n" + c.want);
  }
  ppline.lineno = 0;
  ppline.lineno_in_stvalfile = false;
}

}  // namespace
}  // namespace tarsil::testing
