#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/stops.h"

namespace base = tarsil::base;

namespace {
std::string stop_text(auto&& f) {
  try {
    f();
  } catch (const tarsil::ProgrammedStop& e) {
    return e.text();
  }
  return "(no stop)";
}
}  // namespace

TEST(Text, TrimAndSameText) {
  EXPECT_EQ(base::trim_right("abc  \t\r\n"), "abc");
  EXPECT_EQ(base::trim_right("  a b "), "  a b");
  EXPECT_EQ(base::trim_right("   "), "");
  EXPECT_EQ(base::trim(" \t a b  "), "a b");

  EXPECT_TRUE(base::same_text("NRM", "NRM     "));
  EXPECT_TRUE(base::same_text("", "    "));
  EXPECT_FALSE(base::same_text(" NRM", "NRM"));  // leading blanks count
  EXPECT_FALSE(base::same_text("NRM", "NR"));
  EXPECT_FALSE(base::same_text("nrm", "NRM"));   // case counts
}

TEST(Text, CaseAndPadding) {
  EXPECT_EQ(base::upper("Cholesky_1 x"), "CHOLESKY_1 X");
  EXPECT_EQ(base::lower("DPOTRF-7"), "dpotrf-7");
  EXPECT_EQ(base::pad("ab", 5), "ab   ");
  EXPECT_EQ(base::pad("abcdef", 3), "abc");
  EXPECT_EQ(base::pad("", 2), "  ");
}

TEST(Text, FitsAndCheckFits) {
  EXPECT_TRUE(base::fits("abcd", 4));
  EXPECT_TRUE(base::fits("abcd    ", 4));  // trailing blanks may be cut
  EXPECT_FALSE(base::fits("abcde", 4));
  EXPECT_FALSE(base::fits(" abcd", 4));
  EXPECT_NO_THROW(base::check_fits("animal  ", 6, "Name of effect"));
  EXPECT_EQ(stop_text([] { base::check_fits("maternal_grandsire", 12, "Name of effect"); }),
            "Name of effect \"maternal_grandsire\" is longer than the 12 characters allowed");
}

TEST(Text, SafeFileComponents) {
  struct Case {
    const char* name;
    bool safe;
  };
  const Case cases[] = {
      {"animal", true},     {"dam_x.1", true},  {"a b", true},      {"", false},
      {".hidden", false},   {"..", false},      {"a/b", false},     {"../etc", false},
      {"a\\b", false},      {"/abs", false},    {"tab\there", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::is_safe_file_component(c.name), c.safe) << c.name;
  EXPECT_FALSE(base::is_safe_file_component(std::string_view("nul\0x", 5)));

  EXPECT_NO_THROW(base::check_safe_file_component("animal", "Effect"));
  EXPECT_EQ(stop_text([] { base::check_safe_file_component("../x", "Effect"); }),
            "Effect \"../x\" cannot be part of a file name: it may not be empty, hold \"/\" or "
            "\"\\\" or control characters, or begin with \".\"");
}

// A line longer than the width is broken at blanks into pieces within it,
// the further pieces indented three blanks beyond the line's own; put
// together again, the pieces hold every word of the line in order.
TEST(Text, WrapLineKeepsEveryWordWithinTheWidth) {
  struct Case {
    std::string line;
    std::size_t width;
    std::vector<std::string> pieces;
  };
  const std::string x30(30, 'x');
  const std::vector<Case> cases = {
      {"short enough   ", 20, {"short enough"}},
      {"", 20, {""}},
      {"one two three four five", 10, {"one two", "   three", "   four", "   five"}},
      {"  a bb ccc dddd eeeee", 12, {"  a bb ccc", "     dddd", "     eeeee"}},
      // A word longer than a piece is broken within it.
      {x30, 12, {std::string(12, 'x'), "   " + std::string(9, 'x'), "   " + std::string(9, 'x')}},
      {"ab " + x30, 12, {"ab", "   " + std::string(9, 'x'), "   " + std::string(9, 'x'), "   " + std::string(9, 'x'),
                         "   xxx"}},
      // A quoted text is not broken where a blank outside the quotes
      // leaves room for it, even one far before the width; where no such
      // blank is, it is broken within, and the quotes after it count again.
      {"give it as \"VAR pe 2\" then", 20, {"give it as", "   \"VAR pe 2\" then"}},
      {"x \"a b\" \"c d\" e", 12, {"x \"a b\"", "   \"c d\" e"}},
      {"\"one two three\" four", 10, {"\"one two", "   three\"", "   four"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " / " + std::to_string(c.width));
    EXPECT_EQ(base::wrap_line(c.line, c.width), c.pieces);
  }
  // A long message of numbered words: every piece within 120, and the
  // pieces, their indentation taken off, give the words in order.
  std::string message = " ... scale the records:";
  for (int i = 1; i <= 400; ++i) message += " w" + std::to_string(i) + (i % 37 == 0 ? "(1e+" + std::to_string(i) + ")" : "");
  const std::vector<std::string> pieces = base::wrap_line(message, 120);
  ASSERT_GT(pieces.size(), 10u);
  std::string joined;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    EXPECT_LE(pieces[k].size(), 120u) << k;
    EXPECT_EQ(pieces[k].substr(0, 4), k == 0 ? " ..." : "    ") << k;
    joined += (k == 0 ? pieces[k] : " " + pieces[k].substr(4));
  }
  EXPECT_EQ(joined, message);
}
