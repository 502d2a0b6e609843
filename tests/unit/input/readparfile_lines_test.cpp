// The line reader of the parameter file and the item scanners.
#include <gtest/gtest.h>

#include <sstream>

#include "base/stops.h"
#include "parfile_fixture.h"
#include "input/parfile/parlines.h"
#include "input/parfile/readparfile.h"
#include "state/errorlines.h"
#include "state/options.h"
#include "state/ppline.h"

namespace tarsil {
namespace {

struct Lines {
  explicit Lines(const std::string& text) : in(text) {
    ppline.source = &in;
    ppline.nline = 0;
    ppline.parfile_lines = ppline.lineno = 0;
    options = OptionsBlock{};
  }
  ~Lines() { ppline.source = nullptr; }
  std::string next() {
    std::int32_t status = 0;
    get_pline(status);
    if (status != 0) return "<eof>";
    auto e = ppline.pline.find_last_not_of(' ');
    return ppline.pline.substr(0, e + 1);
  }
  std::istringstream in;
};

TEST(ParameterFileLines, CommentsBlankLinesAndLeftAdjusting) {
  Lines l("# comment\n\n   \n   # not a comment\n  dat mydata.dat\ndata.dat\n");
  ppline.capital = true;
  EXPECT_EQ(l.next(), "# Not a comment");  // columns 1-3 upper-cased
  EXPECT_EQ(ppline.lineno, 4);  // as an editor counts: comments and blank lines too
  EXPECT_EQ(l.next(), "DAT mydata.dat");
  EXPECT_EQ(ppline.lineno, 5);
  EXPECT_EQ(l.next(), "DATa.dat");
  EXPECT_EQ(ppline.lineno, 6);
  EXPECT_EQ(l.next(), "<eof>");
  EXPECT_TRUE(ppline.skip);
  EXPECT_EQ(ppline.nline, 3);
  EXPECT_EQ(ppline.pline.substr(0, 8), "DATa.dat");  // last line stays
}

TEST(ParameterFileLines, LongLinesAreCutAt90AndTabsAreBlanks) {
  // Only a note that begins within the 90 columns runs on past them (text
  // past them is refused: ReadParfile.LinesLongerThanNinetyColumns).
  std::string longline = std::string(87, 'x') + " #y" + std::string(20, 'w');
  // A tab separates items as a blank does, also before the first item; a
  // line of tabs is a blank line.
  Lines l(longline + "\n\t\n\tDAT\tmy.dat\t\tCOR\n\t \t\n");
  ppline.capital = false;
  ppline.blockmode = false;
  EXPECT_EQ(l.next(), std::string(87, 'x') + " #y");
  EXPECT_EQ(l.next(), "DAT my.dat  COR");
  EXPECT_EQ(ppline.lineno, 3);
  EXPECT_EQ(l.next(), "<eof>");
}

TEST(ParameterFileLines, EndLinesInBlockMode) {
  Lines l("end\nEnd\neNd\nanimal 100\nendogenous 3\nend\n");
  ppline.capital = false;
  ppline.blockmode = true;
  EXPECT_EQ(l.next(), "END");
  EXPECT_EQ(l.next(), "END");
  EXPECT_EQ(l.next(), "END");
  EXPECT_EQ(l.next(), "animal 100");
  EXPECT_EQ(l.next(), "ENDogenous 3");
  ppline.blockmode = false;
  EXPECT_EQ(l.next(), "end");
}

TEST(ParameterFileLines, NextvarReadsAndReports) {
  testing::TempDir dir;
  testing::InFolder in(dir.path());
  options = OptionsBlock{};
  errorlines.print_curline = true;
  ppline.pline = "HINV CEN center 1x";
  ppline.pline.resize(90, ' ');
  std::int32_t i1 = 1, i2 = 8, iv = 0;
  double rv = 0;
  std::string text(6, '#');
  get_nextvar("CH", i1, i2, iv, rv, text, 4, true, "centering", 9);
  EXPECT_EQ(text, "CENT##");
  EXPECT_REFUSAL(testing::capture([&] { get_nextvar("I4", i1, i2, iv, rv, text, 0, false, "number", 6); }),
                 "Error reading *.par file: value for \"number\"");
  EXPECT_REFUSAL(testing::capture([&] { get_nextvar("R8", i1, i2, iv, rv, text, 0, false, "number", 6); }),
                 "no value for \"number\" - line too short");
}

}  // namespace
}  // namespace tarsil
