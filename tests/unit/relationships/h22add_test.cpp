// The genotyped animals of a single-step run: their counts and numbering,
// the additions of "H22grm.bin" held in memory as one triangle, the log
// determinant of H from "deth.dat", and the records refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/records.h"
#include "relationships/h22add.h"
#include "scratch_dir.h"
#include "state/geninverse.h"
#include "state/hhinverse.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/singlestep.h"

namespace tarsil::testing {
namespace {

// One addition as "H22grm.bin" takes it: two 4-byte animal numbers, in either order, and an 8-byte
// value. The fields are written one by one, so a record holds 16 bytes whatever the layout of this
// struct.
struct Record {
  std::int32_t i, j;
  double v;
};

// Gives each test nine animals and two random effects, of which the second ("HIN") is the
// single-step one. Tests change the state blocks or write input files first and then run
// get_h22add() inside capture(), so that a programmed stop can be examined as an outcome.
class H22AddTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    singlestep = SinglestepBlock{};
    hhinverse = HhinverseBlock{};
    geninverse = GeninverseBlock{};
    numbers.krand = 2;
    model.kovrnd.assign(1, 2, "IDE");
    model.krandom.assign(1, 2, "pe");
    model.kovrnd(2) = "HIN";
    model.krandom(2) = "animal";
    // A value that no input file gives: an element still at -3.5 after the run was not
    // overwritten.
    geninverse.detginv.assign(1, 2, -3.5);
    // Nine animals, 3, 7 and 9 genotyped.
    singlestep.itvec.assign(1, 9, 1);
    for (int a : {3, 7, 9}) singlestep.itvec(a) = 2;
  }
  // The writer ends with this function, before the caller has the file read. Called without
  // records, it leaves a file that holds none.
  static void write_h22(const std::vector<Record>& records) {
    base::RecordWriter out("H22grm.bin");
    for (const Record& r : records) out.write(r.i, r.j, r.v);
  }
  // Takes the numbers 1..3 among the genotyped animals, not the animal numbers, in either order:
  // the larger goes first, as the row of the lower triangle.
  double h22(std::int32_t g1, std::int32_t g2) const {
    return singlestep.h22add(SinglestepBlock::h22_pos(std::max(g1, g2), std::min(g1, g2)));
  }
};

TEST_F(H22AddTest, GenotypedAnimalsNumberedAndTheAdditionsHeldAsOneTriangle) {
  singlestep.h22_incore = true;
  // Two records off the diagonal, one with the larger animal first and one with it last: (7, 9)
  // are the genotyped animals 2 and 3 and must land at (3, 2).
  write_h22({{9, 3, 0.25}, {3, 3, 1.5}, {7, 9, -0.5}, {9, 9, 2.0}});
  const Outcome r = capture([] { get_h22add(); });
  ASSERT_FALSE(r.stopped) << r.stop << r.out;
  EXPECT_NE(r.out.find("No. of non-genotyped animals = "), std::string::npos) << r.out;
  EXPECT_EQ(singlestep.nanim22, 3);
  EXPECT_EQ(singlestep.nanim11, 6);
  EXPECT_EQ(singlestep.nan_type1, 6);
  EXPECT_EQ(singlestep.nan_type2, 3);
  EXPECT_EQ(numbers.nanim, 9);
  const std::vector<std::int32_t> ieqkk = {0, 0, 1, 0, 0, 0, 2, 0, 3};
  for (int a = 1; a <= 9; ++a) EXPECT_EQ(singlestep.ieqkk(a), ieqkk[static_cast<std::size_t>(a - 1)]) << a;
  EXPECT_EQ(singlestep.jeqkk(1), 3);
  EXPECT_EQ(singlestep.jeqkk(2), 7);
  EXPECT_EQ(singlestep.jeqkk(3), 9);
  // Three genotyped animals need 3 * 4 / 2 = 6 places; the pairs without a record, (2, 1) and (2,
  // 2), must read as zero.
  ASSERT_EQ(singlestep.h22add.size(), 6);
  EXPECT_EQ(h22(3, 1), 0.25);  // the record (9, 3)
  EXPECT_EQ(h22(1, 1), 1.5);
  EXPECT_EQ(h22(3, 2), -0.5);
  EXPECT_EQ(h22(3, 3), 2.0);
  EXPECT_EQ(h22(2, 1), 0.0);
  EXPECT_EQ(h22(2, 2), 0.0);
  EXPECT_EQ(geninverse.detginv(2), -3.5);  // no "DET": the pedigree-based value stays
}

TEST_F(H22AddTest, LogDeterminantFromDethAndTheAdditionsCheckedButNotKeptWhenNotInMemory) {
  hhinverse.need_deth = true;
  write_h22({{9, 7, 0.5}});
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // run. Leading blanks and an empty line after the number are accepted.
  std::ofstream("deth.dat") << "  12.75\n\n";
  const Outcome r = capture([] { get_h22add(); });
  ASSERT_FALSE(r.stopped) << r.stop << r.out;
  EXPECT_EQ(geninverse.detginv(2), 12.75);
  EXPECT_EQ(geninverse.detginv(1), -3.5);
  EXPECT_FALSE(singlestep.h22add.allocated());
  EXPECT_EQ(singlestep.jeqkk(2), 7);
}

// No "H22grm.bin" is written here: without a "HIN" effect the routine must return before it
// numbers animals or looks for the file.
TEST_F(H22AddTest, NoSingleStepEffectDoesNothing) {
  model.kovrnd(2) = "NRM";
  const Outcome r = capture([] { get_h22add(); });
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.out.find("genotyped"), std::string::npos);
  EXPECT_FALSE(singlestep.ieqkk.allocated());
}

// Records without a place in the store, and files that cannot be read.
TEST_F(H22AddTest, RecordsAndFilesRefused) {
  struct Bad {
    const char* what;
    std::vector<Record> records;
    const char* message;
  };
  // Where record 2 is the bad one, a good record comes first, so the record number in the message
  // is tested too. The pair (9, 3) and (3, 9) is one place of the triangle, hence a duplicate.
  const Bad cases[] = {
      {"outside", {{3, 3, 1.0}, {10, 3, 1.0}}, "record 2: animals 10 and 3"},
      {"not genotyped", {{4, 3, 1.0}}, "animal 4 is not genotyped"},
      {"twice", {{9, 3, 1.0}, {3, 9, 2.0}}, "gives the pair of animals 9 and 3 more than once"},
      // Animals 3, 7 and 9 are the genotyped animals 1, 2 and 3.
      {"not a number", {{3, 3, 1.0}, {7, 9, std::nan("")}},
       "\"H22grm.bin\", record 2: the addition of animals 9 and 7\n       is not a number (NaN)"},
      {"infinite", {{9, 3, std::numeric_limits<double>::infinity()}},
       "record 1: the addition of animals 9 and 3\n       is +infinite"},
      {"minus infinite", {{7, 7, -std::numeric_limits<double>::infinity()}}, "animals 7 and 7\n       is -infinite"},
  };
  for (const Bad& b : cases) {
    for (const bool in_memory : {false, true}) {
      SCOPED_TRACE(std::string(b.what) + (in_memory ? ", held in memory" : ", read from the file"));
      // The whole block is reset because an earlier pass may have left numbering or a triangle in
      // it; the animal types and h22_incore must therefore be set after this line.
      singlestep = SinglestepBlock{};
      singlestep.itvec.assign(1, 9, 1);
      for (int a : {3, 7, 9}) singlestep.itvec(a) = 2;
      singlestep.h22_incore = in_memory;
      write_h22(b.records);
      EXPECT_REFUSAL(capture([] { get_h22add(); }), b.message);
    }
  }
  // The last pass of the loop left h22_incore true, so this runs with the triangle in memory.
  // Animals 7 and 9 are numbers 2 and 3, hence element (3, 2).
  write_h22({{7, 9, std::nan("")}});
  EXPECT_REFUSAL(capture([] { get_h22add(); }), "at element (3, 2) of the triangle of the genotyped animals");
  {
    SCOPED_TRACE("short record");
    base::RecordWriter out("H22grm.bin");
    out.write(std::int32_t{3}, std::int32_t{3}, 1.0);
    out.write(std::int32_t{9}, 0.5);
  }
  EXPECT_REFUSAL(capture([] { get_h22add(); }), "\"H22grm.bin\", record 2: the record holds 12 bytes");
  {
    SCOPED_TRACE("cut short");
    write_h22({{3, 3, 1.0}});
    // Appending keeps the whole record in front, so the refusal comes from the two stray bytes
    // after it.
    std::ofstream("H22grm.bin", std::ios::app | std::ios::binary) << "xx";
  }
  EXPECT_REFUSAL(capture([] { get_h22add(); }), "H22grm.bin");
  std::filesystem::remove("H22grm.bin");
  EXPECT_REFUSAL(capture([] { get_h22add(); }), "\"H22grm.bin\" with the single-step additions");
  singlestep.h22_incore = false;
  EXPECT_REFUSAL(capture([] { get_h22add(); }), "\"H22grm.bin\" with the single-step additions");
  write_h22({{4, 9, 1.0}});
  EXPECT_REFUSAL(capture([] { get_h22add(); }), "animal 4 is not genotyped");  // checked though not kept
  // No addition for the three genotyped animals.
  write_h22({});
  EXPECT_REFUSAL(capture([] { get_h22add(); }), "\"H22grm.bin\" holds no single-step addition for the 3 genotyped animals");
  // A valid addition is needed from here on, or the run would stop at the empty file before it
  // came to "deth.dat".
  write_h22({{3, 3, 1.0}});
  hhinverse.need_deth = true;
  EXPECT_REFUSAL(capture([] { get_h22add(); }), "\"deth.dat\" with the log determinant of H was not found");
  std::ofstream("deth.dat") << "\n";
  EXPECT_REFUSAL(capture([] { get_h22add(); }), "deth.dat");
  // The file holds one number: a word or a second number after it is
  // refused, not passed over.
  std::ofstream("deth.dat") << "  12.75 trailing text\n";
  EXPECT_REFUSAL(capture([] { get_h22add(); }), "\"deth.dat\", line 1: \"trailing\" after the log determinant of H (line 1)");
  std::ofstream("deth.dat") << "12.75\n\n13.5\n";
  EXPECT_REFUSAL(capture([] { get_h22add(); }), "\"deth.dat\", line 3: \"13.5\" after the log determinant of H (line 1)");
}

TEST_F(H22AddTest, LongerRecordsUseTheirFirstSixteenBytes) {
  singlestep.h22_incore = true;
  {
    base::RecordWriter out("H22grm.bin");
    // 4 + 4 + 8 + 4 = 20 bytes: the trailing 42 must neither be refused nor change the value
    // stored for animals 7 and 3, the genotyped numbers 2 and 1.
    out.write(std::int32_t{7}, std::int32_t{3}, 0.75, std::int32_t{42});
  }
  const Outcome r = capture([] { get_h22add(); });
  ASSERT_FALSE(r.stopped) << r.stop;
  EXPECT_EQ(h22(2, 1), 0.75);
}

// Calls count_genos() directly, so no input file is needed to reach the check of the types.
TEST_F(H22AddTest, AnimalTypeOtherThanOneOrTwoRefused) {
  singlestep.itvec(5) = 3;
  EXPECT_REFUSAL(capture([] { count_genos(); }), "animal 5 has the animal type 3");
}

}  // namespace
}  // namespace tarsil::testing
