#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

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
