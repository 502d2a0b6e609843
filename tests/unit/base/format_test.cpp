/*
 * Checks Format, which parses a Fortran format text once and then writes items through it as
 * records ended by newlines. Two tests compare its output with reference files from the source
 * tree; others hold their expected text in tables, with stop_text turning a stop into a string
 * that can be compared. The rest cover spans as items, random texts, the cache behind format_of
 * when threads share it, and list-directed lines. A disabled test measures speed against snprintf.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/stops.h"

using tarsil::ProgrammedStop;
using tarsil::base::FmtArg;
using tarsil::base::Format;
using tarsil::base::format_of;
using tarsil::base::list_directed;
using tarsil::base::list_line;

namespace {

// The build must define TARSIL_SOURCE_DIR as a string literal. With an absolute path there, the
// tests find their tables from whatever folder they are started in.
std::string data_path(const std::string& name) {
  return std::string(TARSIL_SOURCE_DIR) + "/tests/unit/base/data/fortran-format/" + name;
}

// A file that cannot be opened gives an empty string and no error, so both callers check the
// number of lines before they compare anything. Binary mode keeps the bytes as they are stored.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Empty lines inside the text are kept, because an empty record is a valid expected result:
// "a\n\nb" gives "a", "" and "b". A newline at the very end adds no empty line, and a last line
// without a newline still counts.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The text of the stop a call ends with ("" if it returns).
template <class F>
std::string stop_text(F&& f) {
  // Only a ProgrammedStop is turned into text. An exception of another type passes through and
  // fails the test that made the call.
  try {
    f();
  } catch (const ProgrammedStop& s) {
    return s.text();
  }
  return "";
}

}  // namespace

// One descriptor, one value: the field must match the reference exactly.
TEST(Format, ReferenceFields) {
  const auto lines = split_lines(read_file(data_path("cases.tsv")));
  ASSERT_GT(lines.size(), 600u) << "reference table not found";
  int checked = 0;
  // The first line of the table is skipped, so the 664 checks demanded at the end mean a file of
  // 665 lines. Adding a case to the table means raising that number too.
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    const auto t1 = line.find('\t');
    // A line holds format, value and bracketed field, parted by tabs. If there is no tab at all,
    // t1 + 1 wraps to 0 and this search fails as well, so the one assertion on t2 covers both
    // missing tabs.
    const auto t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    const std::string fmt = line.substr(0, t1);
    const std::string value = line.substr(t1 + 1, t2 - t1 - 1);
    std::string expected = line.substr(t2 + 1);
    // The brackets keep leading and trailing blanks of the field visible in the table. They are
    // cut off below and a newline is added, since Format ends the record with one.
    ASSERT_TRUE(expected.size() >= 2 && expected.front() == '[' && expected.back() == ']') << line;
    expected = expected.substr(1, expected.size() - 2) + "\n";
    const Format f(fmt);
    const bool integer = fmt[1] == 'I';
    const std::string got = integer ? f(std::stoll(value)) : f(std::strtod(value.c_str(), nullptr));
    EXPECT_EQ(got, expected) << fmt << " " << value;
    ++checked;
  }
  EXPECT_EQ(checked, 664);  // every line of the table
}

// Whole formats with several items, records and reversion.
TEST(Format, ReferenceRecords) {
  // The keys must equal the texts after #FORMAT in the reference file to the character, blanks and
  // case included. Where there are more items than descriptors the record count is tested too:
  // "(i4,(t7, 6g13.5))" gets nine items, so one integer and six reals fill the first record and
  // the last two reals go to a second, which starts again at the inner group.
  const std::map<std::string, std::vector<FmtArg>> items = {
      {"(10h ***Time: ,a,t36,2i12,16h Used since last,3f12.1)", {"Start", 123, 456, 12.34, 5.0, 99.96}},
      {"(i4,(t7, 6g13.5))", {3, 1.5, -2.25, 1234.5678, 0.000123, 99999.9, -0.5, 7.0, 0.001}},
      {"(1x,a,t45,1h=,i10)", {"No. of animals in pedigree", 1309}},
      {"(3i8,3i16,f10.6)", {1, 0, 0, 1001, 0, 0, 0.25}},
      {"(a6,2i16,\"  at row\",2i10)", {"cpu", 12345678, 98765, 10, 20}},
      {"(8(\"=\"),a,28(\"=\"),a10,10(\"=\"),a5,4(\"=\"))", {" end of file ", "03-03-2024", "09:05"}},
      {"(2x,\"SP\",sp,f8.2,i5,ss,f8.2,i5)", {1.5, 3, 1.5, 3}},
      {"(5(1x,f6.2))", {1.0, 2.0, 3.0}},
      {"(f6.2,/,i3)", {1.25, 7}},
      {"(a,tr3,a,tl2,a)", {"abc", "def", "XY"}},
      {"(l3,l1,1x,l2)", {true, false, true}},
      {"(2p,f10.3,1x,e12.4)", {1.2345, 1.2345}},
      {"(-1p,e12.4)", {1.2345}},
      {"(i3,:,\", next \",i3)", {5}},
      {"(2(i2,1x),\"|\")", {1, 2, 3, 4, 5}},
      {"(a)", {"plain text"}},
      {"(a3)", {"truncated"}},
      {"(a12)", {"padded"}},
      {"(i5.3,1x,i6.6)", {7, -42}},
      {"(es10.2e1)", {12345.0}},
  };
  const auto lines = split_lines(read_file(data_path("composite.txt")));
  ASSERT_FALSE(lines.empty()) << "reference records not found";
  std::map<std::string, std::string> expected;
  std::string current;
  for (const auto& line : lines) {
    // The marker with its blank is 8 characters long, hence substr(8). Lines that follow belong to
    // that format until the next marker.
    if (line.rfind("#FORMAT ", 0) == 0) {
      current = line.substr(8);
      // Indexing alone creates the entry, so a format without any record lines still counts in the
      // size comparison below.
      expected[current];
    } else {
      expected[current] += line + "\n";
    }
  }
  // Equal sizes together with the lookup of each format below prove that both sides hold the same
  // set, so neither a record set nor an item list can go untested.
  ASSERT_EQ(expected.size(), items.size());
  for (const auto& [fmt, records] : expected) {
    const auto it = items.find(fmt);
    ASSERT_NE(it, items.end()) << fmt;
    EXPECT_EQ(Format(fmt).write(std::span<const FmtArg>(it->second)), records) << fmt;
  }
}

// Behaviour beyond the reference tables.
TEST(Format, EditingRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The expected text holds the newlines as well, so a case also fixes the number of records:
  // "(/)" without items ends two of them and gives "\n\n".
  struct Case {
    std::string fmt;
    std::vector<FmtArg> items;
    std::string out;
  };
  const std::vector<Case> cases = {
      // descriptors are case-insensitive, blanks outside literals ignored
      {"( I 5 , F 8 . 3 ,' a b ' )", {12, 2.5}, "   12   2.500 a b \n"},
      {"(E1 2.4E 3)", {1.0}, " 0.1000E+001\n"},
      // quoted and Hollerith literals
      {"('it''s',\"say \"\"hi\"\"\",3h'x\")", {}, "it'ssay \"hi\"'x\"\n"},
      {"(a,i3,3x,1h\",a,1h\",2h  )", {"name", 12, "v"}, "name 12   \"v\"  \n"},
      // no items: literals up to the first data descriptor, one record
      {"(' head',i5,' tail')", {}, " head\n"},
      {"()", {}, "\n"},
      {"(/)", {}, "\n\n"},
      {"(1x,a,/)", {"x"}, " x\n\n"},
      {"(i2,2/,i2)", {1, 2}, " 1\n\n 2\n"},
      {"(i2/i2)", {1, 2}, " 1\n 2\n"},
      {"(i2,/)", {1, 2}, " 1\n\n 2\n\n"},
      {"(i2,:/)", {1}, " 1\n"},
      {"(i4,a)   ", {1, "x"}, "   1x\n"},
      // reversion to the start when there is no group, keeping scale and sign
      {"(sp,i3)", {1, 2}, " +1\n +2\n"},
      {"(i2,i3)", {1, 2, 3}, " 1  2\n 3\n"},
      // reversion to the last top-level group with its repeat count
      {"(i1,2(i2),(i3))", {1, 2, 3, 4, 5}, "1 2 3  4\n  5\n"},
      {"(i1,2(i2,(i3)))", {1, 2, 3, 4, 5, 6, 7}, "1 2  3 4  5\n 6  7\n"},
      // tabs: beyond the end pads, TL cannot go before the first column,
      // trailing X writes nothing
      {"(t5,a,tl10,a)", {"xy", "A"}, "A   xy\n"},
      {"(a,t2,a)", {"abcd", "Z"}, "aZcd\n"},
      {"(a,5x)", {"x"}, "x\n"},
      {"(a,5x,a)", {"x", "y"}, "x     y\n"},
      // P applies to every later F, E, D and G (E form) in the record, also after reversion
      {"(1pe10.2,f8.3)", {1.0, 1.0}, "  1.00E+00  10.000\n"},
      {"(-2p,f8.3)", {1234.5}, "  12.345\n"},
      {"(-3p,f8.1)", {1250.0, 1350.0}, "     1.2\n     1.4\n"},
      {"(-5p,f8.1)", {4999.0, 5001.0}, "     0.0\n     0.1\n"},
      {"(1p,g12.4)", {1.0, 1.0e9}, "   1.000    \n  1.0000E+09\n"},
      {"(3pe12.4)", {1.5}, "  150.00E-02\n"},
      {"(1p3e10.2)", {1.0, 2.0, 3.0}, "  1.00E+00  2.00E+00  3.00E+00\n"},
      // sign modes
      {"(sp,f6.2,e10.2,i3,s,i3,sp,es9.1,ss,i2)", {1.0, 1.0, 0, 5, 2.0, 7}, " +1.00 +0.10E+01 +0  5 +2.0E+00 7\n"},
      {"(sp,f4.1)", {1.0}, "+1.0\n"},
      {"(f3.1,f2.1,f3.1,sp,f3.1)", {0.5, 0.5, -0.5, 0.5}, "0.5.5-.5+.5\n"},
      {"(f2.1,e9.3)", {-0.5, -0.5}, "**-.500E+00\n"},
      // exponent forms
      {"(e12.4e1)", {1.0e10}, "************\n"},
      // a three-digit exponent keeps its letter: from the leading blank,
      // then the optional zero, else asterisks
      {"(e9.2)", {1.0e-300}, "0.10E-299\n"},
      {"(e9.2)", {1.0e-310}, "0.10E-309\n"},
      {"(e8.2)", {-1.0e-300}, "********\n"},
      {"(e9.2)", {-1.0e-300}, "-.10E-299\n"},
      {"(e13.6,d11.3)", {8.99874e-151, -2.5e200}, "0.899874E-150-0.250D+201\n"},
      {"(es11.3)", {1.5e-150}, " 1.500E-150\n"},
      {"(g13.6)", {8.99874e-151}, "0.899874E-150\n"},
      {"(1pe11.3)", {1.5e150}, " 1.500E+150\n"},
      {"(d10.3e3)", {5.0}, "0.500D+001\n"},
      {"(en10.2e3)", {0.001}, " 1.00E-003\n"},
      {"(en10.2)", {999.999}, "  1.00E+03\n"},
      {"(en11.2,en10.2)", {-0.0999999, -0.0999999}, "-100.00E-03**********\n"},
      {"(g12.3e3)", {1.5, 1.5e20}, "   1.50     \n  0.150E+021\n"},
      {"(g0.4)", {3.14159, 1.0e-5, 0.0}, "3.142\n0.1000E-4\n0.000\n"},
      {"(es9.2)", {0.0}, " 0.00E+00\n"},
      // G on other kinds of items
      {"(g5,g3,g4,g0,g0,g0)", {12, true, "ab", 34, false, "xyz"}, "   12  T  ab34Fxyz\n"},
      // integers under F, E, G and reals under I
      {"(f6.1,e10.3,i4,i4,i4)", {3, -7, 2.5, -2.5, 1.4999}, "   3.0-0.700E+01   3  -3   1\n"},
      {"(i3,i0)", {1.0e30, nan}, "****\n"},
      // non-finite reals
      {"(f10.3,f5.1,f3.1,e12.4,f2.1,g9.2,f4.0,f9.1,f8.1)", {nan, inf, -inf, -inf, nan, -inf, -inf, -inf, -inf},
       "       NaN  Inf***   -Infinity**-Infinity-Inf-Infinity    -Inf\n"},
      {"(sp,f9.1,f8.1,f0.1,g0)", {inf, inf, -inf, nan}, "+Infinity    +Inf-InfNaN\n"},
      {"(f0.1,1x,g0,1x,sp,g0.3,1x,f0.3)", {-inf, inf, inf, -inf}, "-Inf Inf +Inf -Inf\n"},
      // integers
      {"(i0,1x,i3.0,i3.0,1x,i0.3)", {-17, 0, 5, 4}, "-17      5 004\n"},
      {"(i19,i1)", {std::numeric_limits<long long>::min(), 0}, "*******************0\n"},
      {"(i21)", {std::numeric_limits<long long>::min()}, " -9223372036854775808\n"},
      {"(sp,i0,i3)", {0, 999}, "+0***\n"},
      // fields of text and logicals
      {"(a1,a,l1,l4)", {"", "", true, false}, " T   F\n"},
      // F0.d and G0 give the shortest field
      {"(f0.0,1x,f0.2,1x,f0.1)", {0.3, -2.0, 1.0e3}, "0. -2.00 1000.0\n"},
      // rounding is half to even on the exact binary value
      {"(f4.1,f4.1,f4.1,f5.2)", {0.25, 0.35, 0.45, 1.005}, " 0.2 0.3 0.5 1.00\n"},
      {"(f21.0,1x,f22.0)", {1.0e20, 1.0e20}, "********************* 100000000000000000000.\n"},
      // large widths and digit counts
      {"(f30.20)", {0.1}, "        0.10000000000000000555\n"},
      {"(es47.40)", {1.0 / 3.0}, " 3.3333333333333331482961625624739099293947E-01\n"},
  };
  for (const Case& c : cases) {
    // The items sit in a vector, so they go in as one span; the call operator used in other tests
    // takes them as separate arguments.
    EXPECT_EQ(Format(c.fmt).write(std::span<const FmtArg>(c.items)), c.out) << c.fmt;
  }
}

TEST(Format, SpansExpandIntoItems) {
  const std::vector<double> v = {1.5, 2.25, -3.0};
  const std::vector<std::int32_t> n = {7, 8};
  const std::vector<std::int64_t> big = {10000000000LL};
  const std::vector<double> none;
  const Format f("(a,3f6.2)");
  EXPECT_EQ(f("v", std::span<const double>(v)), "v  1.50  2.25 -3.00\n");
  // The empty span adds no item, so 9 follows 8 directly. The last item has eleven digits and
  // overflows its three columns, which gives asterisks and not a cut number.
  EXPECT_EQ(Format("(10i3)")(std::span<const std::int32_t>(n), std::span<const double>(none), 9,
                             std::span<const std::int64_t>(big)),
            "  7  8  9***\n");
  // Items that outlast the format start new records.
  EXPECT_EQ(Format("(i2,(2f6.1))")(1, std::span<const double>(v), std::span<const double>(v)),
            " 1   1.5   2.2\n  -3.0   1.5\n   2.2  -3.0\n");
  EXPECT_EQ(Format("(2i3)")(std::span<const double>(none)), "\n");
  std::ostringstream os;
  const FmtArg items[] = {4, 2.0};
  // This form of write puts the record on a stream; the text must be the same as the returned one.
  Format("(i2,f4.1)").write(os, items);
  EXPECT_EQ(os.str(), " 4 2.0\n");
  // Copies and moves keep the parsed layout.
  Format g = f;
  // The move leaves g without a value to rely on. The copy on the next line gives it the layout
  // back before it is called again.
  Format h = std::move(g);
  g = h;
  EXPECT_EQ(h("x", 1.0, 2.0, 3.0), g("x", 1.0, 2.0, 3.0));
  EXPECT_EQ(h.text(), "(a,3f6.2)");
  // Unsigned and size_t arguments must be accepted as integers without a cast at the call.
  EXPECT_EQ(Format("(2i3)")(std::size_t{5}, 6u), "  5  6\n");
}

// These formats all parse; the stop comes when an item meets a descriptor of the wrong kind. Items
// are counted from 1 over the whole call, and the texts are compared in full, so a change of
// wording has to be made here too.
TEST(Format, ItemsThatCannotBeWritten) {
  EXPECT_EQ(stop_text([] { Format("(i5)")("text"); }),
            "Format (i5): item 1 is a text and cannot be written with I");
  EXPECT_EQ(stop_text([] { Format("(i5,a)")(1, 2.0); }),
            "Format (i5,a): item 2 is a real and cannot be written with A");
  EXPECT_EQ(stop_text([] { Format("(l2)")(1); }), "Format (l2): item 1 is an integer and cannot be written with L");
  EXPECT_EQ(stop_text([] { Format("(f8.2)")(true); }),
            "Format (f8.2): item 1 is a logical and cannot be written with F");
  EXPECT_EQ(stop_text([] { Format("(1x,'a')")(5); }), "Format (1x,'a') has no data descriptor for item 1");
  // Item 1 is written with I5, then the format reverts to the group (1x). That group can never
  // take an item, so without a stop the writer would go round it forever.
  EXPECT_EQ(stop_text([] { Format("(i5,(1x))")(1, 2); }), "Format (i5,(1x)) has no data descriptor for item 2");
  // G without digits is valid for an integer, as the check after this one shows, so the parser
  // cannot refuse it. The fault appears only when a real arrives, although its text opens like
  // that of a parse error.
  EXPECT_EQ(stop_text([] { Format("(g10)")(1.0); }),
            "Invalid format (g10): G needs w.d for a real item (item 1)");
  EXPECT_EQ(Format("(g10)")(1), "         1\n");
}

TEST(Format, InvalidFormats) {
  // Each pair gives a format and a part of the fault that must be named. The last one opens and
  // closes 61 parentheses, so it is balanced and only its depth is at fault. The nest of 1000 x
  // 1000 x 1000 blanks is refused because no item would ever end it early.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "it must begin with '('"},
      {"i5", "it must begin with '('"},
      {"(i5", "missing closing parenthesis"},
      {"(i5))", "text after the closing parenthesis"},
      {"((i5)", "missing closing parenthesis"},
      {"(i5,q3)", "unknown descriptor 'q' at character 5"},
      {"(i5,b8)", "unknown descriptor 'B'"},
      {"(z4)", "unknown descriptor 'z'"},
      {"(i)", "I needs a width"},
      {"(i5.7)", "I minimum digits exceed the width"},
      {"(f8)", "F needs w.d"},
      {"(f8.)", "F needs digits after '.'"},
      {"(e12)", "E needs w.d"},
      {"(e0.4)", "E needs a positive width"},
      {"(es12.4e)", "ESw.dE needs an exponent width"},
      {"(e12.4e0)", "zero exponent width"},
      {"(l)", "L needs a width"},
      {"(a0)", "A needs a positive width"},
      {"(0i5)", "zero repeat count"},
      {"(i4,00(2h &,g14.6))", "zero repeat count"},
      {"(0x)", "zero count before X"},
      {"(0h)", "zero count before H"},
      {"(h)", "H needs a count"},
      {"(5hab)", "H text runs past the end"},
      {"('abc)", "quoted text not closed"},
      {"(t)", "T needs a position"},
      {"(t0)", "tab position 0"},
      {"(tl)", "TL needs a count"},
      {"(tr0)", "zero tab count"},
      {"(p)", "P needs a scale factor"},
      {"(-i5)", "a sign must be followed by a scale factor"},
      {"(-1x)", "a signed number must be a scale factor kP"},
      {"(3'ab')", "a number may not stand before a quoted text"},
      {"(2t5)", "a number may not stand before T"},
      {"(2:)", "a number may not stand before ':'"},
      {"(i5,)", "comma before ')'"},
      {"(,i5)", "misplaced comma"},
      {"(i5,,i5)", "misplaced comma"},
      {"(i5,())", "empty group"},
      {"(5)", "a number without a descriptor"},
      {"(i99999)", "width too large"},
      {"(f10.99999)", "digit count too large"},
      {"(999999999i5)", "repeat count too large"},
      {"(t99999)", "tab position too large"},
      {"(1000(1000(1000x)))", "a repeated group without data descriptors writes too much"},
      {"(" + std::string(60, '(') + "i5" + std::string(61, ')'), "groups nested too deeply"},
  };
  for (const auto& [text, fault] : cases) {
    // Constructing the format has to stop by itself, with no item written. If it returned, got
    // would be empty and both checks below would fail.
    const std::string got = stop_text([&] { Format f(text); });
    EXPECT_EQ(got.rfind("Invalid format " + text + ": ", 0), 0u) << text << " -> " << got;
    EXPECT_NE(got.find(fault), std::string::npos) << text << " -> " << got;
  }
  // A valid group with data may repeat as often as the items need.
  EXPECT_EQ(Format("(1000(1000(1000i1)))")(1, 2), "12\n");
}

// Random texts either parse or stop with "Invalid format"; whatever parses
// writes a few items without crashing.
TEST(Format, RandomTextsNeverCrash) {
  // A fixed seed gives the same texts in each run, so a failure can be repeated. Drawing with %
  // and not with a library distribution keeps them equal across standard libraries too. An added
  // or removed gen() call shifts everything drawn after it.
  std::mt19937 gen(20240303);
  const std::string alphabet = "()ifegdlaxhtpsnb.,0123456789'\"/:-+ IFEGX";
  const std::vector<std::string> pieces = {
      "i5",   "i0",  "i3.2", "f8.3", "f0.2", "e12.4", "e9.2e3", "es10.3", "en12.3", "d10.2", "g13.5", "g0",
      "g0.3", "l2",  "a",    "a3",   "2x",   "t10",   "tl3",    "tr2",    "/",      ":",     "'ab'",  "3hxyz",
      "sp",   "ss",  "s",    "1p",   "-2p",  "3p",    "bn",     "(",      ")",      ",",     "2(",    "3",
  };
  // Both signed zeros, the smallest subnormal (5e-324), infinity and NaN stand next to ordinary
  // values and three-digit exponents, so fields of unusual shape or width come up.
  const double values[] = {0.0, -0.0, 1.5, -123.456, 1e300, -1e-300, 5e-324,
                           std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  int parsed = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text = "(";
    // Even rounds string together up to 19 single characters and strain the parser's error paths.
    // Odd rounds join up to 9 whole pieces, with a comma between them about half the time, and so
    // come closer to valid formats that reach the writer.
    if (round % 2 == 0) {
      const int len = static_cast<int>(gen() % 20);
      for (int k = 0; k < len; ++k) text += alphabet[gen() % alphabet.size()];
    } else {
      const int len = static_cast<int>(gen() % 10);
      for (int k = 0; k < len; ++k) {
        if (k > 0 && gen() % 2) text += ",";
        text += pieces[gen() % pieces.size()];
      }
    }
    // About one text in four gets no closing parenthesis here, so the missing one is tested as
    // well.
    if (gen() % 4) text += ")";
    // The pointer lets the format be built inside the try block and used after it. A text that was
    // refused has gone on to the next round by then.
    std::unique_ptr<Format> f;
    try {
      f = std::make_unique<Format>(text);
    } catch (const ProgrammedStop& s) {
      // The handler would catch an InternalFault as well. The cast tells a fault inside the
      // library from a proper refusal of the text.
      ASSERT_EQ(dynamic_cast<const tarsil::InternalFault*>(&s), nullptr) << text << ": " << s.text();
      ASSERT_EQ(std::string(s.text()).rfind("Invalid format ", 0), 0u) << text;
      continue;
    }
    ++parsed;
    const double x = values[gen() % std::size(values)];
    const int kind = static_cast<int>(gen() % 4);
    try {
      // The four kinds pass three reals, two integers, a text with a logical, and nothing. Even
      // without items a record is ended, so the output must hold at least a newline.
      std::string out;
      if (kind == 0) out = (*f)(x, x, x);
      if (kind == 1) out = (*f)(static_cast<int>(gen()) - 1000000, 7);
      if (kind == 2) out = (*f)("text", true);
      if (kind == 3) out = (*f)();
      ASSERT_FALSE(out.empty()) << text;
      ASSERT_EQ(out.back(), '\n') << text;
    } catch (const ProgrammedStop& s) {
      // A mismatch of item and descriptor, never an internal fault.
      ASSERT_EQ(dynamic_cast<const tarsil::InternalFault*>(&s), nullptr) << text << ": " << s.text();
      // Both openings are allowed because some format faults show only with an item: "(g10)"
      // parses, then stops as an invalid format when it gets a real.
      ASSERT_TRUE(s.text().rfind("Format ", 0) == 0 || s.text().rfind("Invalid format ", 0) == 0)
          << text << ": " << s.text();
    }
  }
  // Without this floor the test would pass even if the parser refused every text.
  EXPECT_GT(parsed, 500);
}

TEST(Format, CachedFormats) {
  const Format& a = format_of("(i3,f6.2)");
  const Format& b = format_of("(i3,f6.2)");
  // Addresses are compared because equal output would not show that the second call reused the
  // first object.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a(1, 2.0), "  1  2.00\n");
  EXPECT_NE(stop_text([] { format_of("(i3,"); }).find("Invalid format (i3,"), std::string::npos);
  EXPECT_NE(stop_text([] { format_of("(i3,"); }).find("Invalid format (i3,"), std::string::npos);  // never cached
  std::vector<std::thread> threads;
  // The vector gets its full size before the threads start, and each thread writes only its own
  // element, so no lock is needed. Growing it from the threads would move elements under the
  // others.
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run;
    // results is captured by reference and outlives the joins.
    threads.emplace_back([t, &results] {
      std::string s;
      // The widths run from 2 to 6, so eight threads ask for the same five texts at once and may
      // meet while an entry is first being made.
      for (int k = 0; k < 200; ++k) s += format_of("(i" + std::to_string(2 + k % 5) + ")")(t);
      results[t] = s;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    std::string expected;
    // The expected text comes from a format built on the spot, outside the cache, so a damaged
    // entry cannot agree with itself.
    for (int k = 0; k < 200; ++k) expected += Format("(i" + std::to_string(2 + k % 5) + ")")(t);
    EXPECT_EQ(results[t], expected);
  }
}

TEST(Format, ListDirected) {
  const std::vector<double> v = {0.1, 2.0};
  const std::vector<std::int32_t> n = {-3};
  // A line opens with a blank even when there is nothing to write.
  EXPECT_EQ(list_line(), " \n");
  EXPECT_EQ(list_line(1, 0.1, 1.0e100, -2.5e-8, true, false, "name", 123456789012LL),
            " 1 0.1 1e+100 -2.5e-08 T F name 123456789012\n");
  // Reals take their shortest form, so 2.0 appears as 2 without a point, and a span adds one blank
  // before each element.
  EXPECT_EQ(list_line(std::span<const double>(v), std::span<const std::int32_t>(n)), " 0.1 2 -3\n");
  const double third = 1.0 / 3.0;
  const std::string s = list_line(third);
  // The shortest form must still lose nothing: reading it back, with the leading blank skipped by
  // strtod, has to give exactly the same double.
  EXPECT_EQ(std::strtod(s.c_str(), nullptr), third);
}

// Not a test: a measure of the speed of writing records (run with
// --gtest_also_run_disabled_tests in the release build).
TEST(Format, DISABLED_LinesPerSecond) {
  const Format f("(i8,3f12.4,2e14.6)");
  const int lines = 2000000;
  std::size_t total = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < lines; ++k) {
    const double x = k * 0.001234567;
    // Adding up the sizes and printing the total uses each result, so the work being timed cannot
    // be optimised away.
    total += f(k, x, -x * 3.7, x * x, x * 1.0e-7, -x * 1.0e5).size();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%d lines in %.3f s: %.0f lines/s (%zu bytes)\n", lines, secs, lines / secs, total);
  // For comparison: the same numbers printed by snprintf alone.
  total = 0;
  const auto t1 = std::chrono::steady_clock::now();
  for (int k = 0; k < lines; ++k) {
    const double x = k * 0.001234567;
    // A line takes 8 + 3*12 + 2*14 + 1 = 73 characters, since the numbers stay within their widths
    // up to the last k. More or wider fields need a larger buffer.
    char buf[128];
    // The widths match the Format above, but %E puts a nonzero digit before the point where
    // Fortran's E writes 0. The two loops can be compared in time and size, not in text.
    const int n = std::snprintf(buf, sizeof(buf), "%8d%12.4f%12.4f%12.4f%14.6E%14.6E\n", k, x, -x * 3.7, x * x,
                                x * 1.0e-7, -x * 1.0e5);
    total += std::string(buf, static_cast<std::size_t>(n)).size();
  }
  const double secs1 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  std::printf("snprintf alone: %.0f lines/s (%zu bytes)\n", lines / secs1, total);
}
