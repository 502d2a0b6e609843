// Data file access: header lines, record layouts, skips, subset, errors,
// and the records held in memory.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/team_chunks.h"
#include "data_fixture.h"
#include "input/data/data_scan1st.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

class DataAccess : public DataFixture {};

TEST_F(DataAccess, HeaderLinesAreCountedOnceAndSkippedAtEveryOpening) {
  all_traits_model(1);
  data_file("# first header\n\n#second\n\n10 1 2.5\n  \n11 1 3.5 8e1 7\n");
  output_of([] { open_datfile(1); });
  EXPECT_TRUE(datafile.dheadset);
  EXPECT_TRUE(datafile.dataheader);
  EXPECT_EQ(datafile.nskip_drecs, 2);
  auto recs = all_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].v, (std::vector<double>{10, 1, 2.5}));
  EXPECT_EQ(recs[1].v, (std::vector<double>{11, 1, 3.5}));  // surplus ignored
  EXPECT_EQ(datafile.ndatrec, 2);

  rewind_datfile(1);
  EXPECT_EQ(datafile.ndatrec, 0);
  EXPECT_EQ(next().v, (std::vector<double>{10, 1, 2.5}));

  // A second opening (another unit) skips the same lines without counting.
  datafile.nskip_drecs = 3;  // would skip the first data line were it recounted
  data_file("# one\n#two\n#three\n20 1 1\n");
  open_datfile(3);
  EXPECT_EQ(datafile.nskip_drecs, 3);
  EXPECT_EQ(next(3).v, (std::vector<double>{20, 1, 1}));
  close_datfile(3);
  close_datfile(1);
  EXPECT_TRUE(datafile.units.empty());
}

TEST_F(DataAccess, VerboseNamesTheSkippedHeaderLinesAndShowsProgress) {
  all_traits_model(1);
  options.verbose = true;
  datafile.nd1print = 2;
  data_file("#h\n1 1 1\n2 1 2\n3 1 3\n4 1 4\n5 1 5\n");
  output_of([] {
    open_datfile(1);
    all_records();
  });
  EXPECT_HAS(out_, "\"test.dat\" : skipping first  1 lines\n");
  EXPECT_HAS(out_, "data: at  2\n");
  EXPECT_HAS(out_, "data: at  4\n");
  EXPECT_EQ(out_.find("data: at  5"), std::string::npos);
}

TEST_F(DataAccess, FilesWithoutDataStopWithTheErrorStop) {
  all_traits_model(1);
  for (const std::string text : {"", "\n\n", "# only a header\n\n#another\n"}) {
    datafile.dheadset = false;
    data_file(text);
    EXPECT_EQ(stop_of([] { open_datfile(1); }), "exit \"TARSIL\"") << text;
    EXPECT_HAS(out_, "holds no data records");
  }
}

TEST_F(DataAccess, MissingFileStopsWithItsName) {
  all_traits_model(1);
  filenames.datfile = "nosuch.dat";
  EXPECT_FALSE(stop_of([] { open_datfile(1); }).empty());
  EXPECT_HAS(out_, "Looking for data file : \"nosuch.dat\" ...");
  EXPECT_HAS(out_, "***** ERROR : cannot find data file *****");
  // Named by the parameter file: its DATA line is named.
  filenames.datfile_place = "line 3 of \"x.par\"";
  EXPECT_FALSE(stop_of([] { open_datfile(1); }).empty());
  EXPECT_HAS(out_, " ... it is named on the DATA line, line 3 of \"x.par\"\n");
  filenames.datfile_place.clear();
  std::filesystem::create_directory("adir");
  filenames.datfile = "adir";
  EXPECT_FALSE(stop_of([] { open_datfile(1); }).empty());
  EXPECT_HAS(out_, " Data file \"adir\" is a directory, not a regular file\n");
  EXPECT_EQ(out_.find("opening data file"), std::string::npos) << out_;
}

// Every record that cannot be read stops the run naming the file, the line
// and the item, with the count of records read so far.
TEST_F(DataAccess, UnreadableRecordsStopWithFileLineAndItem) {
  struct Case {
    const char* text;
    bool trait_layout;
    const char* message;
    int read_so_far;
  };
  const Case cases[] = {
      {" #not a header\n1 1 1\n", false, "line 1, item 1: \"#not\" is not a number", 0},
      {"1 1 1\n2 1 x\n", false, "line 2, item 3: \"x\" is not a number", 1},
      {"1 1 1\n2 1\n3 1 1\n", false, "line 2: too few values, 2 found where 3 are expected", 1},
      {"1 1 1\n2,,1\n", false, "line 2, item 2: empty, where a number was expected", 1},
      {"1 1 1\n2 1 3*1\n", false, "line 2, item 3: \"3*1\" is not a number", 1},
      {"1 1 1\n#late 1 1\n", false, "line 2, item 1: \"#late\" is not a number", 1},
      {"1 1 1\n2 1 1\n3 1\n", false, "line 3: too few values", 2},  // short last record
      {"1 7 1 5 0\n1.0 7 1 5 0\n", true, "line 2, item 1: \"1.0\" is not an integer", 1},
      {"1 7 1 5 0\n2 7 1 5\n", true, "line 2: too few values, 4 found where 5 are expected", 1},
  };
  for (const Case& c : cases) {
    reset_blocks();
    if (c.trait_layout)
      trait_number_model(2);
    else
      all_traits_model(1);
    data_file(c.text);
    EXPECT_FALSE(stop_of([] {
                   open_datfile(1);
                   all_records();
                 }).empty())
        << c.text;
    EXPECT_HAS(out_, "Error reading file \"test.dat\", " + std::string(c.message))
        << c.text;
    EXPECT_HAS(out_, "***** ERROR : reading data file *****");
    char counted[120];
    std::snprintf(counted, sizeof counted, "      No. of records read successfully so far =%8d\n"
                  "      -- the problem is most likely at record =%8d\n",
                  c.read_so_far, c.read_so_far + 1);
    EXPECT_HAS(out_, counted) << c.text;
  }
}

// Every form of a number reads as the free-format reader reads it, whether
// the line is split by the access layer or by the reader.
TEST_F(DataAccess, NumbersReadAsTheFreeFormatReaderReadsThem) {
  all_traits_model(1);
  const std::vector<std::string> items = {
      "12", "-7", "+3", "0", "-0", "5.", "-.5", ".25", "12.883", "0.1", "2.00005",
      "123456789012345", "1234567890123456", "0.1000000000000001", "99999999999999.9",
      "1.5D+02", "1e-3", "-2.5E4", "007", "3.14159265358979"};
  std::string text;
  for (const std::string& x : items) text += "1 2 " + x + "\n1,2 , " + x + "\n";
  data_file(text);
  open_datfile(1);
  for (const std::string& x : items) {
    for (int form = 0; form < 2; ++form) {
      Rec r = next();
      ASSERT_FALSE(r.end);
      const auto want = base::to_real(x);
      ASSERT_TRUE(want.has_value()) << x;
      EXPECT_EQ(r.v[2], *want) << x << (form ? " (commas)" : "");
      EXPECT_EQ(std::signbit(r.v[2]), std::signbit(*want)) << x;
    }
  }
  EXPECT_TRUE(next().end);
}

// A number of the plain form, 1 to 15 digits with the point anywhere (or
// none) and a sign in one of three.
std::string random_plain_number(std::mt19937_64& gen) {
  const int ndig = 1 + static_cast<int>(gen() % 15);
  std::string t;
  if (gen() % 3 == 0) t += (gen() % 2) ? '-' : '+';
  const int point = static_cast<int>(gen() % (ndig + 2)) - 1;  // -1: none
  for (int i = 0; i < ndig; ++i) {
    if (i == point) t += '.';
    t += static_cast<char>('0' + gen() % 10);
  }
  if (point == ndig) t += '.';
  return t;
}

// The shortcut for plain decimals gives std::from_chars' value bit for bit
// where it takes a text, and takes no text it cannot read exactly: more than
// 15 digits, exponents (E or D), a lone point or sign.
TEST(PlainDecimal, EqualsFromCharsBitForBitOrDeclines) {
  auto general = [](std::string t) {
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    for (char& c : t)
      if (c == 'd' || c == 'D') c = 'e';
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == t.data() + t.size()) << t;
    return v;
  };
  auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  struct Case {
    const char* text;
    bool fast;
  };
  const Case cases[] = {
      {"0", true}, {"-0", true}, {"+0.0", true}, {"12", true}, {"-7", true}, {"+3", true},
      {"5.", true}, {"-5.", true}, {".5", true}, {"-.5", true}, {"+.25", true}, {"007", true},
      {"0.1", true}, {"0.3", true}, {"12.883", true}, {"-99", true}, {"2.00005", true},
      {"123456789012345", true}, {"999999999999999", true}, {"0.00000000000001", true},
      {".000000000000001", true}, {"99999999999999.9", true}, {"3.14159265358979", true},
      {"-0.12345678901234", true}, {"-0.123456789012345", false},
      // 16 and 17 digits, exponents: the general conversion.
      {"1234567890123456", false}, {"0.1000000000000001", false}, {"12345678901234567", false},
      {"3.1415926535897932", false}, {"9007199254740993", false}, {"0.0000000000000001", false},
      {"1e-3", false}, {"-2.5E4", false}, {"1.5D+02", false}, {"1.5d2", false}, {"+1E0", false},
      {".5e1", false}, {"5.e1", false}};
  for (const Case& c : cases) {
    const std::string t = c.text;
    const char* e = t.data() + t.size();
    double x = 42;
    const char* end = datfile::plain_decimal(t.data(), e, x);
    const double want = general(t);
    if (c.fast) {
      ASSERT_EQ(end, e) << t;
      EXPECT_EQ(bits(x), bits(want)) << t;
    } else {
      EXPECT_NE(end, e) << t;
      if (end == nullptr) {
        EXPECT_EQ(x, 42) << t;
      }
    }
  }
  for (const char* bad : {"", "-", "+", ".", "-.", "+-1", "x1"}) {
    double x = 0;
    EXPECT_EQ(datfile::plain_decimal(bad, bad + std::strlen(bad), x), nullptr) << bad;
  }

  // Every number of up to 15 digits with the point anywhere: a sweep of
  // random digit strings against the general conversion.
  std::mt19937_64 gen(7);
  for (int k = 0; k < 200000; ++k) {
    const std::string t = random_plain_number(gen);
    const char* e = t.data() + t.size();
    double x = 0;
    ASSERT_EQ(datfile::plain_decimal(t.data(), e, x), e) << t;
    ASSERT_EQ(bits(x), bits(general(t))) << t;
  }
}

// The values of a line as an independent conversion gives them: the items
// between blanks and commas, each read by strtod (a D exponent as E).
std::vector<double> strtod_items(const std::string& line) {
  std::vector<double> out;
  std::string item;
  const auto flush = [&] {
    if (item.empty()) return;
    for (char& c : item)
      if (c == 'd' || c == 'D') c = 'e';
    char* end = nullptr;
    out.push_back(std::strtod(item.c_str(), &end));
    EXPECT_EQ(*end, '\0') << item;
    item.clear();
  };
  for (const char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == ',') {
      flush();
    } else {
      item += c;
    }
  }
  flush();
  return out;
}

std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

// Both roads of a record line read the same values, bit for bit, as an
// independent conversion does: the fast road (plain_items, for lines of
// plain numbers between blanks, in a copy for short lines and in place for
// long ones) and the general one (the free-format reader, for every other
// line); and getrec_dvec delivers them from the file and from the copy
// held in memory alike.
TEST_F(DataAccess, FastAndGeneralRoadsReadTheSameValues) {
  struct Case {
    std::string line;
    bool fast;  // a line of the plain form, which the fast road reads whole
  };
  std::string halves, digits_then_pad, exponent_after, many_digits;
  for (int i = 0; i < 400; ++i) halves += i % 3 ? " 0.5" : "\t-12.25";
  for (int i = 0; i < 600; ++i) digits_then_pad += " 7";
  for (int i = 0; i < 600; ++i) exponent_after += " 1";
  for (int i = 0; i < 100; ++i) many_digits += " 123456789.012345";
  const std::vector<Case> cases = {
      {"1 2 3 4", true},
      {"-1 +2 -0 0.", true},
      {"  12\t-7.25\t.5\t5.  ", true},
      {"1 2 -99 -99", true},  // missing codes: the record is skipped
      {"007 0.1000 99999999999999.9 123456789012345", true},
      {"-.5 +.25 0.00000000000001 -0.12345678901234", true},
      {"123456789 1234567890 12345678.9012345 -999999999999999", true},
      {"1 2 3 4 5 6 7 8", true},  // values after the last column
      {"1 2 3 4\r", true},
      {"1 2 3 4" + halves, true},  // a long line, read in place
      {"1 2 12345678901234 4" + digits_then_pad, true},
      {"5 6 7 8" + many_digits, true},
      {"1 2 1e3 -2.5E4", false},
      {"1 2 1.5D+02 3", false},
      {"1 2 1234567890123456 3", false},  // 16 digits
      {"1 2 0.1000000000000001 -3", false},
      {"1,2,3,4", false},
      {"1 2 3 4" + exponent_after + " 1e5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    const std::vector<double> want = strtod_items(c.line);
    ASSERT_GE(want.size(), 4u);
    // The general road.
    base::FreeReader general = base::FreeReader::from_text(c.line, "test.dat");
    ASSERT_TRUE(general.next_record());
    ASSERT_EQ(general.item_count(), static_cast<int>(want.size()));
    for (std::size_t k = 0; k < want.size(); ++k)
      ASSERT_EQ(bits_of(general.item_real(static_cast<int>(k) + 1)), bits_of(want[k])) << "item " << k + 1;
    // The fast road.
    std::vector<double> x(4, 42.0);
    const datfile::PlainItems p = datfile::plain_items(c.line, 4, x.data());
    EXPECT_EQ(p.whole, c.fast);
    if (c.fast) {
      EXPECT_EQ(p.items, static_cast<std::int32_t>(want.size()));
      EXPECT_EQ(p.plain, 4);
      for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(bits_of(x[k]), bits_of(want[k])) << "item " << k + 1;
    }
    // Records from the file and from the held copy.
    for (const bool held : {false, true}) {
      reset_blocks();
      all_traits_model(2);
      data_file("9 9 9 9\n" + c.line + "\n");
      if (held) hold_datfile_text();
      output_of([] { open_datfile(1); });
      next();
      Rec r;
      output_of([&] { r = next(); });
      ASSERT_FALSE(r.end);
      ASSERT_EQ(r.v.size(), 4u);
      for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(bits_of(r.v[k]), bits_of(want[k])) << "item " << k + 1;
      EXPECT_EQ(r.skip, want[2] == -99 && want[3] == -99);
      output_of([] { close_datfile(1); });
      if (held) release_datfile_text();
    }
  }

  // Lines of random plain numbers, short and long: the fast road reads them
  // whole, with the values strtod gives, and tells a plain trait number
  // (a sign and 1 to 9 digits) in item 1.
  std::mt19937_64 gen(11);
  for (int l = 0; l < 20000; ++l) {
    const int n = l % 50 == 0 ? 150 : 1 + static_cast<int>(gen() % 12);
    std::string line = gen() % 4 == 0 ? " " : "";
    std::string first;
    for (int k = 0; k < n; ++k) {
      const std::string t = random_plain_number(gen);
      if (k == 0) first = t;
      line += t + (gen() % 5 == 0 ? "\t" : " ");
      if (gen() % 7 == 0) line += ' ';
    }
    const std::vector<double> want = strtod_items(line);
    std::vector<double> x(want.size(), 0.0);
    const datfile::PlainItems p = datfile::plain_items(line, static_cast<std::int32_t>(want.size()), x.data());
    ASSERT_TRUE(p.whole) << line;
    ASSERT_EQ(p.items, n) << line;
    for (std::size_t k = 0; k < want.size(); ++k) ASSERT_EQ(bits_of(x[k]), bits_of(want[k])) << line;
    const std::size_t digits = first.find_first_not_of("+-");
    const bool trait = first.find('.') == std::string::npos && first.size() - digits <= 9;
    ASSERT_EQ(p.trait_number, trait) << line;
  }
}

// A text that is not a number, in a column or after the last, short line
// or long, is refused by both roads alike, naming the file, the line and
// the item.
TEST_F(DataAccess, NonNumbersAreRefusedOnBothRoadsNamingLineAndItem) {
  std::string pad;
  for (int i = 0; i < 600; ++i) pad += " 3";
  for (const std::string bad : {"NA", "4.5.6", "-", "+-3", "1..2", "4e", ".", "1x", "0x10", "nan", "inf", "--1"}) {
    struct Placed {
      std::string line;
      int item;
    };
    const std::vector<Placed> placed = {
        {"1 1 " + bad + " 4", 3},
        {"1 1 3 4 " + bad, 5},
        {"1 1 " + bad + pad, 3},
        {"1 1 3 4" + pad + " " + bad, 605},
    };
    for (const Placed& p : placed) {
      for (const bool held : {false, true}) {
        SCOPED_TRACE(bad + " at item " + std::to_string(p.item) + (held ? ", held" : ""));
        reset_blocks();
        all_traits_model(2);
        data_file("1 1 1 1\n" + p.line + "\n");
        if (held) hold_datfile_text();
        EXPECT_FALSE(stop_of([] {
                       open_datfile(1);
                       all_records();
                     }).empty());
        EXPECT_HAS(out_, "Error reading file \"test.dat\", line 2, item " + std::to_string(p.item) + ": \"" + bad +
                             "\" is not a number");
        EXPECT_HAS(out_, "      No. of records read successfully so far =       1\n");
        if (held) release_datfile_text();
      }
    }
  }
}

// A comma between two digits of a column, on a line whose other values are
// separated by blanks or tabs, is a decimal comma: the line is refused,
// naming it, the items and the columns they would fill. A line that
// separates all its values by commas is read so. The lines that hold values
// after the last column are said once, on the screen and in the log: how
// many, and the first of them.
TEST_F(DataAccess, DecimalCommasRefusedAndValuesAfterTheLastColumnSaid) {
  struct Case {
    const char* text;
    bool trait_layout;
    std::vector<std::string> refused;  // the stop's lines; none: read
    std::vector<std::string> said;     // lines on the screen; none: nothing said
    std::vector<double> first;         // the first record read
    bool renumbered = false;           // trait numbers other than 1 and 2 are not analysed
  };
  const std::string none;
  const std::vector<Case> cases = {
      {"1 1 11,927\n", false,
       {"Error reading file \"test.dat\", line 1, items 3 and 4: \"11,927\" is a number with a decimal comma",
        "***** ERROR : reading data file *****",
        "      ... a comma separates values, so column 3 (\"weight\") would take 11,\n"
        "      and 927 would lie after the last column, ignored: give numbers with a decimal point (11.927),\n"
        "      or separate every value of the line by a comma\n"},
       {},
       {}},
      {"1 1 2.5\n2\t1\t-3,25\n", false,
       {"line 2, items 3 and 4: \"-3,25\" is a number with a decimal comma",
        "No. of records read successfully so far =       1"},
       {},
       {}},
      {"1 1,5 3\n", false,
       {"line 1, items 2 and 3: \"1,5\" is a number with a decimal comma",
        "column 2 (\"herd\") would take 1,\n"
        "      and column 3 (\"weight\") 5: give numbers with a decimal point (1.5),"},
       {},
       {}},
      {"1 7 1 5,5 0\n", true,
       {"line 1, items 4 and 5: \"5,5\" is a number with a decimal comma",
        "column 4 (\"value\") would take 5,\n      and column 5 (\"age\") 5: give"},
       {},
       {}},
      // Commas between all values: separators, read so and said.
      {"1,1,11,927\n2,1,3\n", false, {},
       {" Data file \"test.dat\": 1 line holds values after the last column of its record, which are ignored\n",
        "  ... it is line 1, with 1 value after the last of the 3 columns of the DATA block\n",
        "  ... a comma stands between two digits on that line: a comma separates values, so a number written with a "
        "decimal comma (11,927) reads as two; give decimal points\n"},
       {1, 1, 11}},
      {"1, 1, 11,927\n", false, {}, {"1 line holds values after the last column", "a comma stands between two digits"},
       {1, 1, 11}},
      // After the last column a comma splits nothing that is read.
      {"1 1 2.5 3,5\n", false, {},
       {"  ... it is line 1, with 2 values after the last of the 3 columns of the DATA block\n",
        "a comma stands between two digits"},
       {1, 1, 2.5}},
      {"1 1 3,-25\n", false, {}, {"  ... it is line 1, with 1 value after the last of the 3 columns"}, {1, 1, 3}},
      {"1 1 2.5 7\n2 1 3.5\n3 1 4 8 9\n", false, {},
       {" Data file \"test.dat\": 2 lines hold values after the last column of their record, which are ignored\n",
        "  ... the first is line 1, with 1 value after the last of the 3 columns of the DATA block\n"},
       {1, 1, 2.5}},
      {"1 7 1 5 0\n2 8 1 6 0 4\n", true, {},
       {" Data file \"test.dat\": 1 line holds values after the last column of its record, which are ignored\n",
        "  ... it is line 2, with 1 value after the last of the 5 columns of the DATA block\n"},
       {1, 7, 1, 5, 0}},
      {"1 1 2.5\n2 1 3.5\n", false, {}, {}, {1, 1, 2.5}},
      // The rest of a line of a trait that is not analysed is not read.
      {"7 1 2 3 4 5 6 7\n1 7 1 5 0\n", true, {}, {}, {-1, 0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.text) + (held ? " (held)" : ""));
      reset_blocks();
      if (c.trait_layout) {
        trait_number_model(2);
        if (c.renumbered) {
          datafile.renumber_iq = true;
          datafile.iq_newno.fill(-1);
          datafile.iq_newno(1) = 1;
          datafile.iq_newno(2) = 2;
        }
        const char* names[] = {"trait", "animal", "herd", "value", "age"};
        for (int k = 0; k < 5; ++k) datafile.colname(k + 1, 1) = names[k];
      } else {
        all_traits_model(1);
        const char* names[] = {"animal", "herd", "weight"};
        for (int k = 0; k < 3; ++k) datafile.colname(k + 1, 1) = names[k];
      }
      data_file(c.text);
      if (held) hold_datfile_text();
      std::vector<Rec> recs;
      const std::string stop = stop_of([&] {
        open_datfile(1);
        recs = all_records();
        close_datfile(1);
      });
      if (held) release_datfile_text();
      EXPECT_EQ(stop.empty(), c.refused.empty()) << out_;
      for (const std::string& line : c.refused) EXPECT_HAS(out_, line);
      for (const std::string& line : c.said) EXPECT_HAS(out_, line);
      if (c.said.empty()) {
        EXPECT_EQ(out_.find("values after the last column of"), std::string::npos) << out_;
      }
      const bool hint = std::any_of(c.said.begin(), c.said.end(), [](const std::string& l) {
        return l.find("between two digits") != std::string::npos;
      });
      if (!hint) {
        EXPECT_EQ(out_.find("between two digits"), std::string::npos) << out_;
      }
      if (!c.first.empty()) {
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(recs[0].v, c.first);
      }
    }
  }
}

// The lines with values after the last column are said once in the run, at
// the end of the first pass that met one; a pass closed before the end of
// the data says how many of the lines it read hold them.
TEST_F(DataAccess, ValuesAfterTheLastColumnSaidOnceByTheFirstPassThatMetThem) {
  all_traits_model(1);
  data_file("1 1 2.5\n2 1 3.5 7\n3 1 4.5 8\n4 1 5.5 9\n");
  const std::string first = output_of([] {
    open_datfile(1);
    next();
    next();
    next();
    close_datfile(1);
  });
  EXPECT_HAS(first, " Data file \"test.dat\": 2 of the lines read hold values after the last column of their record");
  EXPECT_HAS(first, "  ... the first is line 2, with 1 value after the last of the 3 columns");
  const std::string later = output_of([] {
    open_datfile(1);
    all_records();
    rewind_datfile(1);
    all_records();
    close_datfile(1);
  });
  EXPECT_EQ(later.find("after the last column"), std::string::npos) << later;

  reset_blocks();
  all_traits_model(1);
  data_file("1 1 2.5\n2 1 3.5 7\n3 1 4.5 8\n4 1 5.5 9\n");
  const std::string whole = output_of([] {
    open_datfile(1);
    all_records();
  });
  EXPECT_HAS(whole, " Data file \"test.dat\": 3 lines hold values after the last column of their record");
  EXPECT_HAS(read_file("TARSIL.log"), "3 lines hold values after the last column of their record");
  close_datfile(1);
}

TEST_F(DataAccess, AllTraitsLayoutSkipsRecordsWithoutAnyTrait) {
  all_traits_model(3);
  means.nrecskip.assign(1, 3, 0);
  options.countskip = true;
  data_file("1 1 -99 -99 -99\n2 1 5 -99 6\n");
  open_datfile(1);
  Rec r1 = next();
  EXPECT_TRUE(r1.skip);
  EXPECT_EQ(r1.iq, 1);
  EXPECT_EQ(datafile.ndatrec, 1);
  EXPECT_EQ(datafile.ndatsub, 0);
  EXPECT_EQ(means.nrecskip(1), 1);
  Rec r2 = next();
  EXPECT_FALSE(r2.skip);
  EXPECT_EQ(datafile.ndatsub, 1);
  EXPECT_EQ(means.nrecskip(2), 0);
  Rec end = next();
  EXPECT_TRUE(end.end);
  EXPECT_EQ(datafile.ndatrec, 2);
}

TEST_F(DataAccess, ControlVariableRangeFiltersAllTraitRecords) {
  all_traits_model(1);
  options.limit_rrc = true;
  datafile.rrc_minval = 10;
  datafile.rrc_maxval = 20;
  mudmap.mm_dcolno(1, 1) = 2;  // the herd column stands in for the control variable
  data_file("1 9.5 1\n2 10 1\n3 20 1\n4 20.5 1\n");
  open_datfile(1);
  std::vector<bool> skips;
  for (const Rec& r : all_records()) skips.push_back(r.skip);
  EXPECT_EQ(skips, (std::vector<bool>{true, false, false, true}));
}

TEST_F(DataAccess, TraitNumberLayoutWithRenumbering) {
  trait_number_model(2);
  datafile.renumber_iq = true;
  datafile.iq_newno.fill(-1);
  datafile.iq_newno(5) = 2;
  datafile.iq_newno(3) = 1;
  means.nrecskip.assign(1, 2, 0);
  options.countskip = true;
  data_file("5 17 1 2.5 30\n7 1 2 3 4 5 6\n3 18 2 -99 31\n");
  open_datfile(1);
  Rec a = next();
  EXPECT_FALSE(a.skip);
  EXPECT_EQ(a.iq, 2);
  EXPECT_EQ(a.v, (std::vector<double>{2, 17, 1, 2.5, 30}));
  Rec b = next();
  EXPECT_TRUE(b.skip);
  EXPECT_EQ(b.iq, -1);
  EXPECT_EQ(b.v, (std::vector<double>{-1, 0, 0, 0, 0}));
  Rec c = next();
  EXPECT_TRUE(c.skip);  // missing value
  EXPECT_EQ(c.iq, 1);
  EXPECT_EQ(means.nrecskip(1), 1);
  EXPECT_EQ(means.nrecskip(2), 0);
  EXPECT_EQ(datafile.ndatrec, 3);
  EXPECT_EQ(datafile.ndatsub, 1);

  data_file("43 1 1 1 1\n");
  datafile.ndatrec = 0;
  open_datfile(1);
  EXPECT_FALSE(stop_of([] { next(); }).empty());
  EXPECT_HAS(out_, " invalid trait no. ?! 43");
  EXPECT_HAS(out_, "line 1, item 1");
  EXPECT_HAS(out_, "***** ERROR : reading data file *****");
}

TEST_F(DataAccess, TraitNumberOutsideTheTraitsStopsWithoutRenumbering) {
  for (const char* text : {"0 1 1 1 1\n", "3 1 1 1 1\n", "-1 1 1 1 1\n"}) {
    reset_blocks();
    trait_number_model(2);
    data_file(std::string("1 1 1 1 1\n") + text);
    EXPECT_FALSE(stop_of([] {
                   open_datfile(1);
                   all_records();
                 }).empty());
    EXPECT_HAS(out_, "Invalid trait no. found:");
    EXPECT_HAS(out_, "Records read successfully so far = 1");
    EXPECT_HAS(out_, "line 2, item 1");
  }
}

TEST_F(DataAccess, ZeroCovariableSkipsOnlyWhenMarkedIgnore) {
  trait_number_model(1);
  model.covzer(1, 1) = "IGN";
  data_file("1 1 1 5 0.0\n1 2 1 5 0.0001\n1 3 1 5 -0\n");
  open_datfile(1);
  auto recs = all_records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_TRUE(recs[0].skip);
  EXPECT_FALSE(recs[1].skip);
  EXPECT_TRUE(recs[2].skip);
  model.covzer(1, 1) = "FIT";
  rewind_datfile(1);
  for (const Rec& r : all_records()) EXPECT_FALSE(r.skip);
}

TEST_F(DataAccess, SubsetLimitDeliversExactlyTheFirstAcceptedRecords) {
  all_traits_model(1);
  options.nreconly = true;
  datafile.nr_only = 3;
  std::string text;
  for (int i = 1; i <= 10; ++i) text += std::to_string(i) + " 1 " + (i == 2 ? "-99" : "1") + "\n";
  data_file(text);
  open_datfile(1);
  std::vector<double> used;
  for (;;) {
    Rec r = next();
    if (r.end) break;
    if (r.skip) continue;
    used.push_back(r.v[0]);
    if (datafile.ndatsub == datafile.nr_only) break;
  }
  EXPECT_EQ(used, (std::vector<double>{1, 3, 4}));
  Rec beyond = next();
  EXPECT_TRUE(beyond.skip);  // a pass that reads on gets the rest skipped
  EXPECT_EQ(datafile.ndatsub, 4);
}

TEST_F(DataAccess, ReadingFromAnUnopenedUnitStops) {
  all_traits_model(1);
  EXPECT_INTERNAL_FAULT(outcome_of([] { next(7); }), "not open on unit 7");
  EXPECT_INTERNAL_FAULT(outcome_of([] { rewind_datfile(7); }), "not open on unit 7");
}

TEST_F(DataAccess, RecordsHeldInMemoryAreServedToEveryPass) {
  trait_number_model(2);
  datafile.renumber_iq = true;
  datafile.iq_newno.fill(-1);
  datafile.iq_newno(4) = 1;
  datafile.iq_newno(9) = 2;
  data_file("#h\n4 1 1 2.5 3\n9 1 1 -99 3\n9 2 1 7 3\n8 0 0\n4 3 1 1.5 4\n");
  output_of([] { read_rawdata(); });
  EXPECT_TRUE(options.raw_incore);
  EXPECT_TRUE(datafile.units.empty());
  EXPECT_HAS(out_, "Successfully read RAW data for in-core storage");
  EXPECT_HAS(out_, " No. of records in total                    =         5\n");
  EXPECT_HAS(out_, " No. of records in subset to be used        =         3\n");
  ASSERT_EQ(data_incore.rawdat.cols(), 3);

  for (int pass = 0; pass < 2; ++pass) {
    open_datfile(1);
    auto recs = all_records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].iq, 1);
    EXPECT_EQ(recs[1].iq, 2);
    EXPECT_EQ(recs[1].v, (std::vector<double>{2, 2, 1, 7, 3}));
    EXPECT_EQ(recs[2].iq, 1);
    for (const Rec& r : recs) EXPECT_FALSE(r.skip);
    EXPECT_EQ(datafile.ndatrec, 3);
    EXPECT_TRUE(next().end);
    EXPECT_EQ(datafile.ndatrec, 3);
  }
  rewind_datfile(1);
  EXPECT_EQ(next().v[1], 1);
}

TEST_F(DataAccess, MemoryStoreHonoursTheSubsetAndEmptyData) {
  all_traits_model(1);
  options.nreconly = true;
  datafile.nr_only = 5;
  std::string text;
  for (int i = 1; i <= 9; ++i) text += std::to_string(i) + " 1 " + (i == 3 ? "-99" : "1") + "\n";
  data_file(text);
  output_of([] { read_rawdata(); });
  EXPECT_EQ(data_incore.rawdat.cols(), 5);
  EXPECT_EQ(datafile.ndatrec, 6);
  EXPECT_EQ(data_incore.rawdat(1, 5), 6);

  reset_blocks();
  all_traits_model(1);
  data_file("1 1 -99\n2 1 -99\n");
  output_of([] { read_rawdata(); });
  EXPECT_EQ(data_incore.rawdat.cols(), 0);
  EXPECT_HAS(out_, "subset to be used        =         0\n");
  open_datfile(1);
  EXPECT_TRUE(next().end);
}

// The copy of the data file held in memory (hold_datfile_text, read whole
// and converted by a team of threads) gives every pass what the file gives:
// the same values, traits, skips, counters and lines, and for a record
// that cannot be read the same stop with the same messages, at any number
// of threads and any piece size.
TEST_F(DataAccess, HeldCopyGivesTheRecordsAndMessagesOfTheFile) {
  struct Case {
    std::string text;
    bool trait_layout;
  };
  std::string many;
  for (int i = 1; i <= 200; ++i)
    many += std::to_string(i) + (i % 7 == 0 ? ",2," : " 1 ") + (i % 5 == 0 ? "-99" : std::to_string(i * 0.25)) +
            (i % 9 == 0 ? "\r\n" : "\n") + (i % 13 == 0 ? "\n  \t\n" : "");
  const Case cases[] = {
      {"# head\n\n10 1 2.5\n  \n11 1 -99\n12,1,3\n13 1 1e3\n14 1 3.5 surplus x\n\t15\t2\t4.25\r\n16 1 .5", false},
      {"1 1 1\n2 1 1.5D+02\n3 1 -0.125\n4 1 +7.\n", false},
      {many, false},
      {"1 1 1\n2 1 x\n", false},
      {"1 1 1\n2 1\n3 1 1\n", false},
      {"1 1 1\n2,,1\n", false},
      {"1 1 1\n#late 1 1\n", false},
      // Text after the last column, behind values that are ignored.
      {"1 1 1\n2 1 1 7 NA\n", false},
      {"1 7 1 5 0\n2 8 1 6 0 4 note\n", true},
      {"1 7 1 5 0\n2 8 1 -99 0\n1 9 2 5.5 3\n+1 10 1 6 1\n2 11 1 2,0\n", true},
      {"1 7 1 5 0\n1.0 7 1 5 0\n", true},
      {"1 7 1 5 0\n3 7 1 5 0\n", true},
      {"1 7 1 5 0\n2 7 1 5\n", true},
  };
  struct Seen {
    std::vector<Rec> recs;
    std::vector<std::int64_t> counters;  // records, accepted, line after each record
    std::string stop, out;
  };
  auto pass = [&](const Case& c, bool held) {
    reset_blocks();
    if (c.trait_layout)
      trait_number_model(2);
    else
      all_traits_model(1);
    data_file(c.text);
    if (held) hold_datfile_text();
    Seen seen;
    // Two passes: the opening and a rewind.
    seen.stop = stop_of([&] {
      for (int round = 0; round < 2; ++round) {
        if (round == 0)
          open_datfile(1);
        else
          rewind_datfile(1);
        for (;;) {
          const Rec r = next();
          if (r.end) break;
          seen.recs.push_back(r);
          seen.counters.insert(seen.counters.end(), {datafile.ndatrec, datafile.ndatsub, datafile.ndatline});
        }
      }
      close_datfile(1);
    });
    seen.out = out_;
    if (held) {
      EXPECT_TRUE(datafile.units.empty()) << "a held copy serves every unit";
      release_datfile_text();
    }
    return seen;
  };
  const int threads = omp_get_max_threads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Seen want = pass(c, false);
    for (const int t : {1, 2, 5, 16})
      for (const std::int64_t piece : {std::int64_t{1}, std::int64_t{16384}}) {
        SCOPED_TRACE("threads " + std::to_string(t) + ", piece size " + std::to_string(piece));
        omp_set_num_threads(t);
        base::set_parallel_chunk_size(piece);
        const Seen got = pass(c, true);
        ASSERT_EQ(got.recs.size(), want.recs.size());
        for (std::size_t i = 0; i < want.recs.size(); ++i) {
          EXPECT_EQ(got.recs[i].v, want.recs[i].v) << i;
          EXPECT_EQ(got.recs[i].iq, want.recs[i].iq) << i;
          EXPECT_EQ(got.recs[i].skip, want.recs[i].skip) << i;
        }
        EXPECT_EQ(got.counters, want.counters);
        EXPECT_EQ(got.stop, want.stop);
        EXPECT_EQ(got.out, want.out);
      }
  }
  omp_set_num_threads(threads);
  base::set_parallel_chunk_size(16384);
  EXPECT_FALSE(pass(cases[0], false).recs.empty());
}

// A held copy follows the file: written anew meanwhile, it is read again
// at the next opening or rewind.
TEST_F(DataAccess, HeldCopyOfAFileWrittenAnewIsReadAgain) {
  all_traits_model(1);
  data_file("1 1 1\n2 1 2\n");
  hold_datfile_text();
  open_datfile(1);
  EXPECT_EQ(next().v, (std::vector<double>{1, 1, 1}));
  data_file("7 1 5\n8 1 6\n9 1 7\n");
  rewind_datfile(1);
  EXPECT_EQ(all_records().size(), 3u);
  open_datfile(2);
  EXPECT_EQ(next(2).v, (std::vector<double>{7, 1, 5}));
  close_datfile(2);
  close_datfile(1);
  release_datfile_text();
  EXPECT_TRUE(datafile.held_units.empty());
}

}  // namespace
}  // namespace tarsil::testing
