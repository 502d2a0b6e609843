/*
 * Exercises Vec and Mat, arrays with bounds chosen by the caller, stored in one contiguous block
 * that Mat fills column by column. The tests write through the index operator and read back
 * through data(), ptr() or col(), so a wrong offset shows. Out-of-bounds access is tested only
 * when TARSIL_CHECKED is defined, while the failed allocation is tested in every build.
 */
#include "base/array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/stops.h"

using tarsil::base::Mat;
using tarsil::base::Vec;

TEST(Vec, BoundsAndStorage) {
  Vec<double> v(5, "v");
  EXPECT_EQ(v.lbound(), 1);
  EXPECT_EQ(v.ubound(), 5);
  for (int i = 1; i <= 5; ++i) v(i) = i;
  EXPECT_EQ(v.data()[0], 1.0);
  EXPECT_EQ(*v.ptr(5), 5.0);

  // Both bounds are inclusive: -1:2 holds 2 - (-1) + 1 = 4 elements, and index -1 is offset 0.
  Vec<int> w(-1, 2, "w");
  EXPECT_EQ(w.size(), 4);
  w(-1) = 7;
  EXPECT_EQ(w.data()[0], 7);
  EXPECT_EQ(w(0), 0);  // value-initialised

  Vec<bool> flags(3, "flags");
  flags(2) = true;
  EXPECT_FALSE(flags(1));
  EXPECT_TRUE(flags(2));

  Vec<double> copy = v;
  copy(1) = 99;
  EXPECT_EQ(v(1), 1.0);
  v.resize(7);
  EXPECT_EQ(v(5), 5.0);
  EXPECT_EQ(v(7), 0.0);

  Vec<double> empty(0, "empty");
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.allocated());
}

TEST(Mat, ColumnMajorWithLowerBounds) {
  Mat<double> a(3, 2, "a");
  a(1, 1) = 1;
  a(2, 1) = 2;
  a(3, 1) = 3;
  a(1, 2) = 4;
  // Element (1,2) lies at (1-1) + (2-1)*3 = 3, just after the first column.
  EXPECT_EQ(a.data()[3], 4.0);
  EXPECT_EQ(a.ld(), 3);
  EXPECT_EQ(a.col(2)[0], 4.0);

  Mat<int> b(0, 2, -1, 1, "b");
  EXPECT_EQ(b.rows(), 3);
  EXPECT_EQ(b.cols(), 3);
  b(0, -1) = 5;
  b(2, 1) = 6;
  EXPECT_EQ(b.data()[0], 5);
  // Offset (2-0) + (1-(-1))*3 = 8, the last of nine elements.
  EXPECT_EQ(b.data()[8], 6);
}

#ifdef TARSIL_CHECKED
TEST(Checked, ViolationNamesArrayIndexAndBounds) {
  Vec<double> v(0, 3, "weights");
  try {
    v(4) = 1;
    FAIL() << "no stop";
  } catch (const tarsil::InternalFault& s) {
    EXPECT_NE(s.text().find("weights(4)"), std::string::npos) << s.text();
    EXPECT_NE(s.text().find("0:3"), std::string::npos) << s.text();
    EXPECT_NE(s.status(), 0);
  }
  Mat<double> m(2, 2, "coeffs");
  try {
    (void)m(1, 3);
    FAIL() << "no stop";
  } catch (const tarsil::InternalFault& s) {
    EXPECT_NE(s.text().find("coeffs(1,3)"), std::string::npos) << s.text();
  }
  // Built from a name alone, the array has no bounds yet, so the access must report that and not
  // an index outside bounds.
  Vec<int> never("never");
  try {
    (void)never(1);
    FAIL() << "no stop";
  } catch (const tarsil::InternalFault& s) {
    EXPECT_EQ(s.text(), "Array not allocated: never");
  }
}
#endif

// An array beyond any memory stops the run as a failed allocation whose
// text says in words that the memory ran out and for what: the array, its
// elements and their bytes, then what to give (the text was the tag
// "alloc giant (1152921504606846976 elements)").
TEST(Vec, HugeAllocationStopsInWords) {
  Vec<double> v("giant");
  try {
    // 2^60 elements of 8 bytes are 2^63 bytes, one more than a signed 64-bit count can hold.
    v.allocate(1, static_cast<tarsil::base::index_t>(1) << 60);
    FAIL() << "no stop";
  } catch (const tarsil::OutOfMemory& s) {
    EXPECT_EQ(s.status(), tarsil::out_of_memory_status);
    EXPECT_EQ(s.text().rfind(" Not enough memory for the array \"giant\": 1152921504606846976 elements of 8 bytes need ",
                             0),
              0u)
        << s.text();
    EXPECT_NE(s.text().find("\n ... the system refused them"), std::string::npos) << s.text();
    EXPECT_EQ(s.text().find("alloc giant"), std::string::npos) << s.text();
  }
  (void)tarsil::base::take_memory_report();
}

// Numbers come zeroed whatever memory the allocation reuses, small or
// large; other element types are value-initialised.
TEST(Vec, FreshElementsAreZeroAfterReuse) {
  for (tarsil::base::index_t n : {tarsil::base::index_t{7}, tarsil::base::index_t{5} << 20}) {
    SCOPED_TRACE(n);
    for (int round = 0; round < 3; ++round) {
      Vec<double> v(n, "v");
      Mat<std::int64_t> m(n / 7, 7, "m");
      tarsil::base::index_t nonzero = 0;
      for (double x : v) nonzero += x != 0.0;
      for (std::int64_t x : m) nonzero += x != 0;
      EXPECT_EQ(nonzero, 0);
      // Filling with nonzero values before the arrays are destroyed leaves dirty memory that the
      // next round may be given.
      v.fill(-1.5);
      m.fill(-3);
      v.resize(n + 3);
      // Growing must keep the old last element and zero the added ones.
      EXPECT_EQ(v(n), -1.5);
      EXPECT_EQ(v(n + 3), 0.0);
    }
  }
  Vec<std::string> names(2, "names");
  names(1) = "first";
  EXPECT_EQ(names(1), "first");
  EXPECT_TRUE(names(2).empty());
  names.resize(3);
  EXPECT_EQ(names(1), "first");
  EXPECT_TRUE(names(3).empty());
}
