/*
 * Checks free-format reading from the smallest piece up: single tokens turned into numbers, values
 * read across line ends, records read line by line, files on disk, and the first bytes of a file
 * as three text readers see them. Failures are compared by the message they carry: stop_text turns
 * a thrown stop into a string, so one comparison shows both that the call stopped and what it
 * said. Value reads, record reads and whole-line reads move one shared position in the input, so
 * the order of calls inside a test is part of what it checks. Input comes from memory through
 * from_text, or from files below a scratch folder.
 */
#include "base/freereader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/input_files.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text_lines.h"
#include "run_tarsil.h"

namespace base = tarsil::base;
using base::FreeReader;
using Comments = FreeReader::Comments;

namespace {

// Runs f and hands back the text of the stop it throws. Exceptions of other types are not caught
// here, so they leave the test body and gtest reports them as a failure.
std::string stop_text(auto&& f) {
  try {
    f();
  } catch (const tarsil::ProgrammedStop& e) {
    return e.text();
  }
  // This text matches none of the expected messages, whole or in part, so a call that returns
  // normally shows up as a mismatch.
  return "(no stop)";
}

}  // namespace

// The accepted forms are decimal numbers with an optional sign, a point at either end and an
// exponent marked by E or D in either case. Words such as nan and inf, and hexadecimal, are
// refused although the C library's strtod takes them.
TEST(FreeReaderNumbers, RealFormats) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // Underflow and overflow differ: 1e-400 is accepted as 0, while 1e999 is refused. An exponent
  // needs both its letter and its digits, so "1.0+3", "1e" and "1e+" are refused.
  const Case cases[] = {
      {"1", true, 1.0},          {"-2.5", true, -2.5},       {".5", true, 0.5},
      {"-.5", true, -0.5},       {"5.", true, 5.0},          {"1e3", true, 1000.0},
      {"1E-3", true, 1e-3},      {"1.5D+02", true, 150.0},   {"1.5d-2", true, 0.015},
      {"2D3", true, 2000.0},     {"+3", true, 3.0},          {"+.25e+1", true, 2.5},
      {"007", true, 7.0},        {"-0", true, -0.0},         {"1e-400", true, 0.0},
      {"1.2x", false, 0},        {"", false, 0},             {"nan", false, 0},
      {"NaN", false, 0},         {"inf", false, 0},          {"-inf", false, 0},
      {"Infinity", false, 0},    {"0x10", false, 0},         {"1e", false, 0},
      {"1d", false, 0},          {".", false, 0},            {"-", false, 0},
      {"+-1", false, 0},         {"--1", false, 0},          {"1.2.3", false, 0},
      {"1e999", false, 0},       {"1D999", false, 0},        {"e5", false, 0},
      {"D5", false, 0},          {"1,5", false, 0},          {"1e3.5", false, 0},
      {"1.0+3", false, 0},       {"1 5", false, 0},          {"1e+", false, 0},
  };
  for (const auto& c : cases) {
    auto v = base::to_real(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << '"' << c.text << '"';
    // The value is looked at only when there is one: a token refused by mistake is already
    // reported by the line above, and reading the empty optional would be undefined.
    if (c.ok && v) {
      EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
      // -0.0 compares equal to 0.0, so the sign of "-0" has to be checked on its own.
      EXPECT_EQ(std::signbit(*v), std::signbit(c.value)) << c.text;
    }
  }
  // Full precision, and D the same as E.
  EXPECT_EQ(*base::to_real("0.1"), 0.1);
  // EXPECT_EQ asks for the exact double here, where EXPECT_DOUBLE_EQ in the loop would let a
  // difference of 4 units in the last place pass.
  EXPECT_EQ(*base::to_real("3.14159265358979312D0"), 3.14159265358979312);
  // The smallest positive subnormal must survive; a parser that flushed subnormals to zero or
  // refused them as underflow would fail here.
  EXPECT_EQ(*base::to_real("4.9406564584124654D-324"), std::numeric_limits<double>::denorm_min());
}

TEST(FreeReaderNumbers, IntegerFormats) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  // Both ends of the range are covered: -2147483648 fits, 2147483648 is one too many. A whole
  // value in real form ("12.0", "1e3") is still no integer, and a leading blank is not skipped, so
  // callers must pass a bare token.
  const Case cases32[] = {
      {"0", true, 0},           {"12", true, 12},         {"-7", true, -7},
      {"+3", true, 3},          {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483648LL},
      {"2147483648", false, 0}, {"12.0", false, 0},       {"1e3", false, 0},
      {"12x", false, 0},        {"", false, 0},           {"+-3", false, 0},
      {"-", false, 0},          {" 1", false, 0},
  };
  for (const auto& c : cases32) {
    auto v = base::to_int32(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << '"' << c.text << '"';
    if (c.ok && v) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
  EXPECT_EQ(*base::to_int64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  // One more than the 4-byte maximum, the value refused in the table above, fits here.
  EXPECT_EQ(*base::to_int64("2147483648"), 2147483648LL);
  EXPECT_FALSE(base::to_int64("9223372036854775808"));
}

TEST(FreeReaderNumbers, RealToInt32) {
  struct Case {
    double x;
    std::int32_t n;
  };
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3, where rounding to even would give
  // 2 and -2. The range applies to the rounded value, so 2147483647.4 is taken as 2147483647
  // although it lies above the largest 4-byte integer.
  const Case cases[] = {{2.5, 3},       {-2.5, -3},        {2.4999, 2},         {-0.4, 0},
                        {1e9, 1000000000}, {2147483647.4, 2147483647}, {-2147483648.4, -2147483647 - 1}};
  for (const auto& c : cases) EXPECT_EQ(base::real_to_int32(c.x, "code"), c.n) << c.x;

  // The second argument becomes the start of the message, so the caller decides what the user sees
  // named.
  EXPECT_EQ(stop_text([] { base::real_to_int32(3e10, "Identity of animal"); }),
            "Identity of animal: 3e+10 is outside the range of a 4-byte integer");
  // The nearest half beyond the range: it would round to 2147483648, which does not fit.
  EXPECT_EQ(stop_text([] { base::real_to_int32(2147483647.5, "code"); }),
            "code: 2147483647.5 is outside the range of a 4-byte integer");
  // NaN and the infinities get a message of their own; NaN would slip through a plain range test,
  // since every ordered comparison with it is false.
  EXPECT_EQ(stop_text([] { base::real_to_int32(std::nan(""), "code"); }),
            "code: nan is not a finite number");
  EXPECT_EQ(stop_text([] { base::real_to_int32(-INFINITY, "code"); }),
            "code: -inf is not a finite number");
}

TEST(FreeReaderValues, AcrossLinesAndSeparators) {
  auto in = FreeReader::from_text(
      "  3\t 1.5D+00,2.5 ,\n"
      "\r\n"
      "-4e-1 , name\r\n"
      "   \n"
      "7 8 9\n"
      "10",
      "BestPoint");
  EXPECT_EQ(in.read_int32(), 3);
  std::vector<double> v(3);
  in.read_reals(v);
  EXPECT_EQ(v, (std::vector<double>{1.5, 2.5, -0.4}));
  // Blank lines count, so the number matches what an editor shows.
  EXPECT_EQ(in.line_number(), 3);
  EXPECT_EQ(in.read_text(), "name");
  in.read_int32();  // 7
  in.skip_line();   // drops 8 9
  EXPECT_EQ(in.read_int64(), 10);
  EXPECT_EQ(in.line_number(), 6);
  EXPECT_TRUE(in.at_end());
  // The start value is one that the input does not hold, so the check below shows that a failed
  // try leaves its argument alone.
  double x = -1;
  EXPECT_FALSE(in.try_read_real(x));
  EXPECT_EQ(x, -1);
  // At the same position where try_read_real returns false, read_real stops: the end of the input
  // is an answer for the first and an error for the second.
  EXPECT_EQ(stop_text([&] { in.read_real(); }),
            "Error reading file \"BestPoint\": end of file after line 6, where another value "
            "was expected");

  // Empty input has no last line to name, so the message takes another form than the one above.
  auto empty = FreeReader::from_text("", "BestPoint");
  EXPECT_TRUE(empty.at_end());
  EXPECT_EQ(stop_text([&] { empty.read_int32(); }),
            "Error reading file \"BestPoint\": the file is empty, where a value was expected");
}

TEST(FreeReaderValues, VecAndTryReads) {
  auto in = FreeReader::from_text("1 2 3\n4\n5.5 6.5\n", "m");
  base::Vec<std::int32_t> iv(0, 5, "iv");
  // Takes four values over two lines and fills the array from its first index, here 0; the fifth
  // element keeps its 0.
  in.read_int32s(iv, 4);
  EXPECT_EQ(iv(0), 1);
  EXPECT_EQ(iv(3), 4);
  EXPECT_EQ(iv(4), 0);
  base::Vec<double> dv(3, "dv");
  // The size is checked before anything is read: the loop below still finds both 5.5 and 6.5.
  EXPECT_EQ(stop_text([&] { in.read_reals(dv, 4); }),
            "FreeReader::read_reals: 4 values asked for array dv of 3 elements");
  std::vector<double> got;
  for (double x; in.try_read_real(x);) got.push_back(x);
  EXPECT_EQ(got, (std::vector<double>{5.5, 6.5}));

  // A bad value is never taken for the end of the file.
  auto bad = FreeReader::from_text("1 2\nthree\n", "m");
  std::int32_t n;
  EXPECT_TRUE(bad.try_read_int32(n));
  EXPECT_TRUE(bad.try_read_int32(n));
  // Returning false here would end a loop over try_read_int32 quietly, with the rest of the data
  // lost.
  EXPECT_EQ(stop_text([&] { bad.try_read_int32(n); }),
            "Error reading file \"m\", line 2, item 1: \"three\" is not a number");
}

TEST(FreeReaderValues, ErrorMessagesNameLineAndItem) {
  struct Case {
    const char* text;
    int what;  // 0 real, 1 int32, 2 int64
    const char* message;
  };
  const Case cases[] = {
      {"1 2\n3 1.2x", 0, "Error reading file \"f\", line 2, item 2: \"1.2x\" is not a number"},
      {"1 2\n3 12.0", 1, "Error reading file \"f\", line 2, item 2: \"12.0\" is not an integer"},
      {"1 2\n3 abc", 1, "Error reading file \"f\", line 2, item 2: \"abc\" is not a number"},
      {"1 2\n3 3000000000", 1,
       "Error reading file \"f\", line 2, item 2: \"3000000000\" is outside the range of a "
       "4-byte integer"},
      {"1 2\n3 99999999999999999999", 2,
       "Error reading file \"f\", line 2, item 2: \"99999999999999999999\" is outside the range "
       "of an 8-byte integer"},
      {"1 2\n3 1e999", 0,
       "Error reading file \"f\", line 2, item 2: \"1e999\" is outside the range of an 8-byte "
       "real"},
      {"1 2\n3,,4", 0, "Error reading file \"f\", line 2, item 2: empty, where a number was expected"},
      {"1 2\n3 nan", 0, "Error reading file \"f\", line 2, item 2: \"nan\" is not a number"},
  };
  for (const auto& c : cases) {
    auto in = FreeReader::from_text(c.text, "f");
    EXPECT_EQ(stop_text([&] {
                // Three reads succeed and the fourth meets the bad item; its stop leaves the loop.
                for (int i = 0; i < 4; ++i) {
                  if (c.what == 0) in.read_real();
                  if (c.what == 1) in.read_int32();
                  if (c.what == 2) in.read_int64();
                }
              }),
              c.message);
  }
}

TEST(FreeReaderRecords, ItemsCommentsAndBlankLines) {
  auto in = FreeReader::from_text(
      "# animal trait1 trait2\n"
      "\n"
      "1 10.5 ,2e1\r\n"
      "  # not at the start either\n"
      "2,3.25,,4,\n"
      ",5\n"
      "3 1.5D+01 7   \n",
      "gryphon.dat");
  ASSERT_TRUE(in.next_record(Comments::skipped));
  EXPECT_EQ(in.line_number(), 3);
  ASSERT_EQ(in.item_count(), 3);
  EXPECT_EQ(in.item_int32(1), 1);
  EXPECT_EQ(in.item_real(2), 10.5);
  EXPECT_EQ(in.item_real(3), 20.0);
  // The text of the line comes without its CR LF.
  EXPECT_EQ(in.line(), "1 10.5 ,2e1");

  ASSERT_TRUE(in.next_record(Comments::skipped));
  EXPECT_EQ(in.line_number(), 5);
  ASSERT_EQ(in.item_count(), 4);  // 2 | 3.25 | (empty) | 4, the last comma ends the line
  EXPECT_EQ(in.item_text(3), "");
  EXPECT_EQ(in.item_int64(4), 4);

  ASSERT_TRUE(in.next_record(Comments::skipped));
  ASSERT_EQ(in.item_count(), 2);  // (empty) | 5
  // A comma at the start of a line makes an empty first item, while one at the end adds nothing.
  EXPECT_EQ(in.item_text(1), "");

  ASSERT_TRUE(in.next_record(Comments::skipped));
  EXPECT_EQ(in.item_real_to_int32(2), 15);
  EXPECT_FALSE(in.next_record(Comments::skipped));
  // Asking again after the end gives the same answer.
  EXPECT_FALSE(in.next_record(Comments::skipped));

  // Comments kept: the heading is a record like any other.
  auto kept = FreeReader::from_text("# id y\n1 2\n", "gryphon.dat");
  // Called without an argument, next_record keeps comment lines.
  ASSERT_TRUE(kept.next_record());
  EXPECT_EQ(kept.item_text(1), "#");
  EXPECT_EQ(stop_text([&] { kept.item_int32(1); }),
            "Error reading file \"gryphon.dat\", line 1, item 1: \"#\" is not a number");
}

TEST(FreeReaderRecords, ErrorMessages) {
  auto in = FreeReader::from_text("1 2 3\n4 5 1.2x 7\n8 2.5 9e99\n", "gryphon.dat");
  ASSERT_TRUE(in.next_record());
  // Checks the count of the current record without reading its items, so a short line is reported
  // as a whole.
  EXPECT_EQ(stop_text([&] { in.require_items(4); }),
            "Error reading file \"gryphon.dat\", line 1: too few values, 3 found where 4 are "
            "expected");
  EXPECT_EQ(stop_text([&] { in.item_real(5); }),
            "Error reading file \"gryphon.dat\", line 1, item 5: missing, the line holds only 3 "
            "values");
  ASSERT_TRUE(in.next_record());
  // Four items are present, so this passes although the third is malformed; an item is converted
  // only when it is asked for.
  in.require_items(4);
  EXPECT_EQ(stop_text([&] { in.item_real(3); }),
            "Error reading file \"gryphon.dat\", line 2, item 3: \"1.2x\" is not a number");
  ASSERT_TRUE(in.next_record());
  EXPECT_EQ(stop_text([&] { in.item_int32(2); }),
            "Error reading file \"gryphon.dat\", line 3, item 2: \"2.5\" is not an integer");
  // The same item that item_int32 has just refused is accepted here and rounded, 2.5 to 3; a
  // failed access leaves the record usable.
  EXPECT_EQ(in.item_real_to_int32(2), 3);
  EXPECT_EQ(stop_text([&] { in.item_real_to_int32(3); }),
            "Error reading file \"gryphon.dat\", line 3, item 3: \"9e99\" is outside the range "
            "of a 4-byte integer");
  // fail_item and fail let the caller reject data for reasons of its own: its text is put behind
  // the file and line, and behind the item for the first.
  EXPECT_EQ(stop_text([&] { in.fail_item(1, "sire identity exceeds the animal's"); }),
            "Error reading file \"gryphon.dat\", line 3, item 1: sire identity exceeds the "
            "animal's");
  EXPECT_EQ(stop_text([&] { in.fail("records are not sorted"); }),
            "Error reading file \"gryphon.dat\", line 3: records are not sorted");

  // Odd bytes are shown harmlessly, long items cut.
  auto odd = FreeReader::from_text(std::string("1 a\x01z ") + std::string(100, '9') + "x\n", "d");
  ASSERT_TRUE(odd.next_record());
  // The control byte 0x01 appears as "?", so the message cannot upset a terminal.
  EXPECT_EQ(stop_text([&] { odd.item_real(2); }),
            "Error reading file \"d\", line 1, item 2: \"a?z\" is not a number");
  // The item is 101 characters long; its first 60 are shown, followed by three dots.
  EXPECT_EQ(stop_text([&] { odd.item_real(3); }),
            "Error reading file \"d\", line 1, item 3: \"" + std::string(60, '9') +
                "...\" is not a number");
}

TEST(FreeReaderRecords, MixedWithValuesAndLines) {
  auto in = FreeReader::from_text("heading line\n2 3\n1.5 2.5\n3.5\n# c\n\n9 9\n", "m");
  std::string_view line;
  ASSERT_TRUE(in.read_line(line));
  EXPECT_EQ(line, "heading line");
  EXPECT_EQ(in.read_int32(), 2);
  ASSERT_TRUE(in.next_record());  // drops the rest of "2 3"
  EXPECT_EQ(in.item_real(2), 2.5);
  // The items of a record count as taken even if they were never asked for: 1.5 is not read again.
  EXPECT_EQ(in.read_real(), 3.5);  // values go on with the next line
  EXPECT_FALSE(in.at_end());       // looks ahead without losing the line
  ASSERT_TRUE(in.read_line(line));
  EXPECT_EQ(line, "# c");
  ASSERT_TRUE(in.read_line(line));
  EXPECT_EQ(line, "");
  EXPECT_FALSE(in.at_end());
  ASSERT_TRUE(in.next_record());
  EXPECT_EQ(in.line_number(), 7);
  EXPECT_EQ(in.item_count(), 2);
  // The record just fetched is the last line, and its two unread items do not count as input left.
  EXPECT_TRUE(in.at_end());
  EXPECT_FALSE(in.read_line(line));
}

TEST(FreeReaderFile, LargeFileAcrossBufferRefills) {
  tarsil::testing::TempDir dir;
  // Lines of varying length cross the reader's buffer boundaries many
  // times; one line is longer than the buffer itself; no final line end.
  std::string text;
  const int n = 150000;
  double expected = 0;
  for (int i = 1; i <= n; ++i) {
    // The blanks vary from 0 to 12, so buffer boundaries can fall at different places within a
    // line.
    text += std::to_string(i) + " " + std::to_string(i % 97) + ".25 " + std::string(i % 13, ' ') +
            "-1\n";
    // The terms are multiples of 0.25 and the sum stays small enough for a double to hold it
    // exactly, so no rounding blurs the comparison.
    expected += i % 97 + 0.25;
    // A line of 3145728 blanks after record 70000: it yields no record but counts as a line.
    if (i == 70000) text += std::string(3 << 20, ' ') + "\n";
  }
  text += "0 0 0";
  auto path = dir.write("big.dat", text);
  FreeReader in(path.string());
  double sum = 0;
  std::int64_t records = 0;
  while (in.next_record()) {
    ++records;
    in.require_items(3);
    if (records <= n) {
      // ASSERT ends the test at the first wrong record; EXPECT could print a failure for every one
      // of the 150000 that follow.
      ASSERT_EQ(in.item_int32(1), records);
    }
    sum += in.item_real(2);
    // The last line, "0 0 0", has no line end; its 0 in place of -1 shows that it was read as
    // itself.
    ASSERT_EQ(in.item_int32(3), records <= n ? -1 : 0);
  }
  EXPECT_EQ(records, n + 1);
  // The n numbered records, the blank line and the last line make n + 2, one more than the
  // records.
  EXPECT_EQ(in.line_number(), n + 2);
  EXPECT_DOUBLE_EQ(sum, expected);

  FreeReader values(path.string());
  std::int64_t count = 0;
  for (double x; values.try_read_real(x);) ++count;
  // Read value by value, the same file gives three values for each of its n + 1 records, 450003 in
  // all.
  EXPECT_EQ(count, 3 * (n + 1));
}

TEST(FreeReaderFile, OpenFailureNamesTheFile) {
  tarsil::testing::TempDir dir;
  const std::string path = (dir.path() / "missing.dat").string();
  // The message ends with the system's own text for a file that does not exist.
  EXPECT_EQ(stop_text([&] { FreeReader in(path); }),
            "Error opening file \"" + path + "\" for reading: No such file or directory");
}

// Only regular files are read (a link to one is followed): a named pipe, a
// device and a folder are refused by name before anything is opened, so
// that nothing waits for a writer or reads without end; the binary reader
// refuses them alike.
TEST(FreeReaderFiles, OnlyRegularFilesAreRead) {
  tarsil::testing::TempDir dir;
  const std::string fifo = (dir.path() / "data.fifo").string();
  // Nobody writes to this pipe, so a reader that opened it in the ordinary way before checking its
  // kind would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir.write("data.dat", "1 2\n").string();
  const std::string link = (dir.path() / "link.dat").string();
  std::filesystem::create_symlink(file, link);
  const std::string zero_link = (dir.path() / "zero.dat").string();
  // The link itself is an ordinary directory entry; it has to be judged by the device it leads to.
  std::filesystem::create_symlink("/dev/zero", zero_link);
  struct Case {
    std::string path, kind;  // kind empty: read
  };
  for (const Case& c : std::vector<Case>{{fifo, "a named pipe"},
                                         {"/dev/zero", "a character device"},
                                         {zero_link, "a character device"},
                                         {dir.path().string(), "a directory"},
                                         {file, ""},
                                         {link, ""}}) {
    SCOPED_TRACE(c.path);
    const std::string refusal =
        "Input file \"" + c.path + "\" is " + c.kind +
        ", not a regular file: give a regular file (input files are read from disk, some more than once)";
    if (c.kind.empty()) {
      FreeReader in(c.path);
      EXPECT_EQ(in.read_int32(), 1);
      // The file holds text, not binary records, so just the construction is checked and nothing
      // is read.
      EXPECT_NO_THROW(base::RecordReader binary(c.path));
    } else {
      EXPECT_EQ(stop_text([&] { FreeReader in(c.path); }), refusal);
      EXPECT_EQ(stop_text([&] { base::RecordReader binary(c.path); }), refusal);
    }
  }
}

// A line longer than the bound stops the reader before its buffer grows
// further, naming the file and the line; lines below it are read whole.
TEST(FreeReaderFiles, TheLengthOfALineIsBounded) {
  tarsil::testing::TempDir dir;
  const std::size_t bound = std::size_t{1} << 20;
  // Sets the bound for as long as it lives. The setting belongs to the class, not to one reader,
  // and a failed ASSERT returns from the test early; the destructor then still lifts the bound, so
  // later tests do not run under it.
  struct Bound {
    explicit Bound(std::size_t b) { FreeReader::set_line_bound_for_tests(b); }
    ~Bound() { FreeReader::set_line_bound_for_tests(std::nullopt); }
  };
  // Held in an optional so that the bound can be lifted partway through the test, before the scope
  // ends.
  std::optional<Bound> bounded(bound);
  // With "1 " before it, near makes a line of 1048478 characters, just under the bound of 1048576;
  // beyond makes one of 3145728.
  const std::string near(bound - 100, '7'), beyond(3 * bound, '8');
  const std::string path = dir.write("long.dat", "1 " + near + "\n" + beyond + "\n2\n").string();
  {
    FreeReader in(path);
    ASSERT_TRUE(in.next_record());
    EXPECT_EQ(in.item_count(), 2);
    EXPECT_EQ(in.item_text(2).size(), near.size());
    EXPECT_EQ(stop_text([&] { in.next_record(); }),
              "Error reading file \"" + path + "\", line 2: the line is longer than 1048576 characters, more than any "
              "line of data: give a text file whose lines end with line feeds");
  }
  // The same value by value.
  {
    FreeReader in(path);
    EXPECT_EQ(in.read_int32(), 1);
    (void)in.read_text();
    EXPECT_NE(stop_text([&] { (void)in.read_text(); }).find("\", line 2: the line is longer than 1048576 characters"),
              std::string::npos);
  }
  // With the bound lifted, a new reader takes the line refused above, and its single item comes
  // back in full length.
  bounded.reset();
  FreeReader in(path);
  ASSERT_TRUE(in.next_record());
  ASSERT_TRUE(in.next_record());
  EXPECT_EQ(in.item_text(1).size(), beyond.size());
}

// The byte-order mark at the start of a text file, the same for every
// reader of text: the value reader, the text read whole and the stream of
// lines. The mark of UTF-8 is no part of the text; the marks of UTF-16 and
// UTF-32 text are refused, naming the file and the mark.
namespace {

// The lines of the file at path as each reader gives them.
std::vector<std::string> free_reader_lines(const std::string& path) {
  base::FreeReader in(path);
  std::vector<std::string> lines;
  // Each view is copied into a string, so the result outlives the reader.
  for (std::string_view line; in.read_line(line);) lines.emplace_back(line);
  return lines;
}
std::vector<std::string> text_lines(const std::string& path) {
  const base::TextLines text(path);
  std::vector<std::string> lines;
  for (std::int64_t i = 0; i < text.size(); ++i) lines.emplace_back(text.line(i));
  return lines;
}
std::vector<std::string> stream_lines(const std::string& path) {
  base::TextInputFile in(path);
  // A stream that failed to open would yield no lines and look just like an empty file.
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(InputFiles, AByteOrderMarkIsTheSameForEveryReaderOfText) {
  const std::string utf8 = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;  // as written after the mark
    std::string refused;             // the mark named in the refusal; empty: read
  };
  // The literals with zero bytes carry an explicit length, as the first zero would otherwise end
  // the string. They are split where a digit follows an escape, since "\xFE1" or "\01" would be
  // read as one longer escape. The UTF-32 mark FF FE 00 00 begins with the whole UTF-16 mark FF
  // FE, so a reader must test for the longer one first.
  const std::vector<Case> cases = {
      {"UTF-8 mark", utf8 + "1 2.5\n-3\n", {"1 2.5", "-3"}, ""},
      {"UTF-8 mark before a comment line", utf8 + "# head\n7\n", {"# head", "7"}, ""},
      {"UTF-8 mark alone", utf8, {}, ""},
      {"no mark, shorter than a mark", "5\n", {"5"}, ""},
      {"no mark", "1 2\n", {"1 2"}, ""},
      {"UTF-16, little end first", std::string("\xFF\xFE" "1\0 \0" "2\0\n\0", 10), {}, "FF FE of UTF-16 text"},
      {"UTF-16, big end first", std::string("\xFE\xFF\0" "1\0\n", 6), {}, "FE FF of UTF-16 text"},
      {"UTF-32, little end first", std::string("\xFF\xFE\0\0" "1\0\0\0", 8), {}, "FF FE 00 00 of UTF-32 text"},
      {"UTF-32, big end first", std::string("\0\0\xFE\xFF\0\0\0" "1", 8), {}, "00 00 FE FF of UTF-32 text"},
  };
  tarsil::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.write("in.txt", c.bytes).string();
    if (!c.refused.empty()) {
      const std::string refusal = "Input file \"" + path + "\" begins with the byte-order mark " + c.refused;
      // rfind with position 0 can match only at the start, so this asks whether the message begins
      // with the refusal.
      EXPECT_EQ(stop_text([&] { free_reader_lines(path); }).rfind(refusal, 0), 0u);
      EXPECT_EQ(stop_text([&] { text_lines(path); }).rfind(refusal, 0), 0u);
      EXPECT_EQ(stop_text([&] { stream_lines(path); }).rfind(refusal, 0), 0u);
      EXPECT_NE(stop_text([&] { stream_lines(path); }).find("save it as plain text"), std::string::npos);
      // A refused file has no lines to compare.
      continue;
    }
    EXPECT_EQ(text_lines(path), c.lines);
    EXPECT_EQ(stream_lines(path), c.lines);
    EXPECT_EQ(free_reader_lines(path), c.lines);
    // The values, read as numbers.
    if (!c.lines.empty() && c.lines.front() == "1 2.5") {
      base::FreeReader in(path);
      // If the mark were left in the text, the first item would be the mark's bytes followed by 1,
      // which is no number.
      EXPECT_EQ(in.read_int32(), 1);
      EXPECT_EQ(in.read_real(), 2.5);
      EXPECT_EQ(in.read_int32(), -3);
      EXPECT_EQ(in.line_number(), 2);
    }
  }
  // Only the start of a file holds a mark: the same bytes on a later line
  // are text, and no number.
  const std::string later = dir.write("later.txt", "1\n" + utf8 + "2\n").string();
  base::FreeReader in(later);
  EXPECT_EQ(in.read_int32(), 1);
  EXPECT_NE(stop_text([&] { (void)in.read_int32(); }).find(", line 2, item 1:"), std::string::npos);
}

}  // namespace
