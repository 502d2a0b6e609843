// User-defined basis functions: the user basis files, the row lookup and the
// covariable values of a record built from them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/stops.h"
#include "equations/recoding/covarvec.h"
#include "randreg/usrfuncs.h"
#include "run_tarsil.h"
#include "scratch_dir.h"
#include "state/datavecs.h"
#include "state/model.h"
#include "state/means.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/usrfuncs.h"

namespace tarsil::testing {
namespace {

class UserBasis : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    options = OptionsBlock{};
    usrfuncs = UsrfuncsBlock{};
    // Two traits; covariable 1 "age" of type USR with 2 functions in trait
    // 1 and 3 in trait 2; covariable 2 "wt" a polynomial in both.
    numbers.nq = 2;
    numbers.ncov.assign(1, 2, 2);
    model.covar(1, 1) = "age(2,USR)";
    model.covar(1, 2) = "age(3,USR)";
    model.covar(2, 1) = "wt(1)";
    model.covar(2, 2) = "wt(1)";
    model.nreg.assign(19, 2, 1);
    model.nreg(1, 1) = 2;
    model.nreg(1, 2) = 3;
    model.nreg0.assign(19, 2, 1);
    mudmap.cv_type.assign(19, 2, std::string("POL"));
    mudmap.cv_type(1, 1) = "USR";
    mudmap.cv_type(1, 2) = "USR";
  }
  // The values of age at the records: 20, 30 and 40 in trait 1, 30 and 40
  // in trait 2, one record each.
  static std::vector<UsrRecordValues> values() {
    return {{1, 1, {{20.0, 1.0}, {30.0, 1.0}, {40.0, 1.0}}}, {1, 2, {{30.0, 1.0}, {40.0, 1.0}}}};
  }
  static void set_up() { setup_usrfuncs(values()); }
  void TearDown() override { std::filesystem::current_path(old_); }
  TempDir dir_;
  std::filesystem::path old_;
};

TEST_F(UserBasis, OneFileForTheNameWithTheLargestNumberOfFunctions) {
  // One line per value of age over both traits, the values separated by
  // blanks or commas: a value is on the same line in every trait.
  dir_.write("age_USR3.baf", "1 2 3\n4 5 6\n\n7,8,9\n");
  ::testing::internal::CaptureStdout();
  set_up();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(usrfuncs.nusrf, 1);
  EXPECT_EQ(usrfuncs.usrfno(1, 2), 1);
  EXPECT_EQ(usrfuncs.usrfreg(1), 3);
  EXPECT_DOUBLE_EQ(usrfuncs.usrfmat(1, 2, 1), 4.0);
  EXPECT_DOUBLE_EQ(usrfuncs.usrfmat(3, 2, 1), 6.0);
  EXPECT_DOUBLE_EQ(usrfuncs.usrfmat(3, 3, 1), 9.0);
  EXPECT_EQ(usrf_row(40.0, 1, 1), 3);
  EXPECT_EQ(usrf_row(40.0, 1, 2), 3);
  EXPECT_EQ(usrf_row(30.0, 1, 2), 2);
  EXPECT_REFUSAL(capture([] { usrf_row(35.0, 1, 1); }), "bspl code not found");
  // The unit of each function: the root of the mean of its squares over
  // the five records (value 20 once, 30 and 40 twice).
  EXPECT_DOUBLE_EQ(usrfuncs.unit(1, 1), std::sqrt((1.0 + 2 * 16.0 + 2 * 49.0) / 5));
  EXPECT_DOUBLE_EQ(usrfuncs.unit(2, 1), std::sqrt((4.0 + 2 * 25.0 + 2 * 64.0) / 5));

  // A record of trait 1 with age 30: functions 1 and 2 at row 2 over their
  // units, equations after the covariable's start; then wt as a centred
  // first power.
  numbers.mreg = 3;
  datavecs.xcov.assign(3, 1, 0.0);
  datavecs.icov.assign(3, 1, 0);
  mudmap.cv_dcolno.assign(19, 2, 0);
  mudmap.cv_dcolno(1, 1) = 1;
  mudmap.cv_dcolno(2, 1) = 2;
  mudmap.cv_nested.assign(19, 2, false);
  mudmap.cv_start.assign(19, 2, 0);
  mudmap.cv_start(2, 1) = 10;
  means.cv_xbar.assign(19, 2, 0.0);
  means.cv_xbar(2, 1) = 1.5;
  base::Vec<double> dvec(1, 2, "dvec");
  dvec(1) = 30.0, dvec(2) = 2.0;
  accum_covarvec(1, 1, 2, dvec);
  EXPECT_DOUBLE_EQ(datavecs.xcov(1, 1), 4.0 / usrfuncs.unit(1, 1));
  EXPECT_DOUBLE_EQ(datavecs.xcov(2, 1), 5.0 / usrfuncs.unit(2, 1));
  EXPECT_DOUBLE_EQ(datavecs.xcov(3, 1), 0.5);
  EXPECT_EQ(datavecs.icov(1, 1), 1);
  EXPECT_EQ(datavecs.icov(2, 1), 2);
  EXPECT_EQ(datavecs.icov(3, 1), 11);
}

TEST_F(UserBasis, MissingFileShortFileAndTypeMismatchStop) {
  EXPECT_REFUSAL(capture([] { set_up(); }),
                 "Error opening file with user-defined basis function\n ... check file : \"age_USR3.baf\"");

  dir_.write("age_USR3.baf", "1 2 3\n4 5 6\n7 x 9\n");
  EXPECT_REFUSAL(capture([] { set_up(); }), "... occurred at record no,");

  // Each mutant of a line of the file: deleted, given twice, cut short by
  // its last value, given a value or a word too many, a number replaced by
  // a word or nan. None is read across lines or past its end: each is
  // refused, naming the file, the line and what to give.
  const std::vector<std::string> lines = {"1 2 3", "4 5 6", "7 8 9"};
  for (std::size_t i = 0; i < lines.size(); ++i)
    for (int kind = 0; kind < 6; ++kind) {
      std::vector<std::string> m = lines;
      if (kind == 0) m.erase(m.begin() + static_cast<std::ptrdiff_t>(i));
      if (kind == 1) m.insert(m.begin() + static_cast<std::ptrdiff_t>(i), lines[i]);
      if (kind == 2) m[i] = m[i].substr(0, m[i].rfind(' '));
      if (kind == 3) m[i] += " 10";
      if (kind == 4) m[i] += " XYZ";
      if (kind == 5) m[i].replace(2, 1, "nan");
      std::string text;
      for (const std::string& l : m) text += l + "\n";
      SCOPED_TRACE(text);
      dir_.write("age_USR3.baf", text);
      const Outcome r = capture([] { set_up(); });
      EXPECT_REFUSAL(r, " Error reading user-defined basis function from \"age_USR3.baf\"");
      EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\bline \d+)"))) << r.out;
      EXPECT_TRUE(r.out.find("give 3 lines, one per value of the covariable in the data (ascending), each with the 3 "
                             "function values") != std::string::npos)
          << r.out;
    }

  mudmap.cv_type(2, 2) = "LEG";
  EXPECT_REFUSAL(capture([] { set_up(); }), "Error : mismatch in covariable type across traits");
}

}  // namespace
}  // namespace tarsil::testing
