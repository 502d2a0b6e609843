// Random-regression steps at the end of the first scan: measurement-error
// variance classes, the grouping of effects into basis-function matrices,
// and the distinct-value lists of covariables and B-spline covariables.
#include <gtest/gtest.h>

#include <cmath>

#include "data_fixture.h"
#include "input/data/data_scan1st.h"
#include "input/data/collect_covalues.h"
#include "randreg/phimatrix.h"
#include "state/covmeans.h"
#include "state/legpolynomials.h"
#include "state/phimat.h"
#include "state/ssplines.h"

namespace tarsil::testing {
namespace {

class DataRandreg : public DataFixture {
 protected:
  void TearDown() override {
    phimat = PhimatBlock{};
    ssplines = SsplinesBlock{};
    covmeans = CovmeansBlock{};
    legpolynomials = LegpolynomialsBlock{};
    DataFixture::TearDown();
  }
  // Control variable 1 with the given levels; no random regressions.
  static void control_levels(std::vector<std::int32_t> codes) {
    numbers.mmeta = 1;
    numbers.krand = 0;
    levels.mm_nlev.allocate(1, 1);
    levels.mm_nlev(1, 1) = static_cast<std::int32_t>(codes.size());
    levels.mm_codes.allocate(std::max<std::size_t>(codes.size(), 1), 1, 1);
    for (std::size_t i = 0; i < codes.size(); ++i)
      levels.mm_codes(static_cast<base::index_t>(i + 1), 1, 1) = codes[i];
    model.kkmeta.assign(0, 0, 1);
    model.mrrfit.assign(1, 1, 1);
  }
  std::string classes() {
    return stop_of([] { mm2ages(); });
  }
  std::vector<std::int32_t> runno() const {
    return std::vector<std::int32_t>(model.me_runno.begin(), model.me_runno.end());
  }
};

TEST_F(DataRandreg, HomogeneousAndStepFunctionClasses) {
  control_levels({5, 11, 20});
  model.rr_resvar = "HOM";
  ASSERT_EQ(classes(), "");
  EXPECT_EQ(runno(), (std::vector<std::int32_t>{1, 1, 1}));

  phimat = PhimatBlock{};
  model.rr_resvar = "HET";
  model.rr_resteps = 2;
  model.me_range.allocate(2, 2);
  model.me_range(1, 1) = 1;
  model.me_range(2, 1) = 10;
  model.me_range(1, 2) = 11;
  model.me_range(2, 2) = 20;
  ASSERT_EQ(classes(), "");
  EXPECT_EQ(runno(), (std::vector<std::int32_t>{1, 2, 2}));

  phimat = PhimatBlock{};
  model.me_range(1, 2) = 12;
  EXPECT_FALSE(classes().empty());
  EXPECT_HAS(out_, "(HET 2): no class holds the value 11 of");
  EXPECT_HAS(out_, " ... the classes hold the values 1 to 10, 12 to 20 of");
  EXPECT_HAS(out_, " -> give classes whose ranges hold every value of");

  // 70 codes outside every class: the first ten named, and their number.
  std::vector<std::int32_t> many;
  for (int c = 100; c < 170; ++c) many.push_back(c);
  control_levels(many);
  phimat = PhimatBlock{};
  EXPECT_FALSE(classes().empty());
  EXPECT_HAS(out_, "no class holds the values 100, 101, 102, 103, 104, 105, 106, 107, 108, 109,");
  EXPECT_HAS(out_, "    ... (70 values) of");
}

TEST_F(DataRandreg, ClassesReadFromTheClassFile) {
  struct Case {
    const char* file;
    const char* message;  // "" = read
  };
  const Case cases[] = {
      {"3 1\n5,1 extra\n9\n2\n", ""},
      {"3 1\n5 1\n", "   ... current level no. 3 9"},
      {"3 1\n6 1\n9 2\n", "   ... levels do not match 2 5 6"},
      {"3 1\n5 0\n9 2\n", "   ... running no. out of range 2 5 0 2"},
      {"3 1\n5 3\n9 2\n", "   ... running no. out of range 2 5 3 2"},
      {"3 1\n5 x\n9 2\n", "   ... current level no. 2 5"},
      // A decimal comma in a class, which the reader would split in two.
      {"3 1\n5 1,5\n9 2\n", "   ... the class of level 2 (code 5), \"1,5\", is no integer"},
  };
  for (const Case& c : cases) {
    phimat = PhimatBlock{};
    control_levels({3, 5, 9});
    model.rr_resvar = "IND";
    model.rr_resteps = 2;
    dir_.write("MEVariances", c.file);
    const std::string stop = classes();
    if (*c.message) {
      EXPECT_FALSE(stop.empty()) << c.file;
      EXPECT_HAS(out_, "Error reading running no.s for ME variances");
      EXPECT_HAS(out_, c.message);
    } else {
      EXPECT_EQ(stop, "") << c.file;
      EXPECT_EQ(runno(), (std::vector<std::int32_t>{1, 1, 2}));
    }
  }
  phimat = PhimatBlock{};
  filenames.me_varfile = "nosuchfile";
  EXPECT_FALSE(classes().empty());
  EXPECT_HAS(out_, "nosuchfile");
}

// The class file walked through the slips of editing it: each line
// deleted, given twice, cut short by its last value and given a word at
// its end, each number replaced by 0, -1, 1e308, nan and a word. A mutant
// that is read gives the classes of the file as it stands (a word after an
// entry and a line after the last are not read); every other is refused,
// naming the file and a line.
TEST_F(DataRandreg, EveryMutantOfTheClassFileIsRefusedWithItsLineOrGivesTheSameClasses) {
  const std::vector<std::string> lines = {"3 1", "5 1", "9 2"};
  std::vector<std::pair<std::string, std::vector<std::string>>> mutants;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string at = " of line " + std::to_string(i + 1);
    std::vector<std::string> m = lines;
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(i));
    mutants.emplace_back("delete" + at, m);
    m = lines;
    m.insert(m.begin() + static_cast<std::ptrdiff_t>(i), lines[i]);
    mutants.emplace_back("duplicate" + at, m);
    m = lines;
    m[i] = m[i].substr(0, m[i].find(' '));
    mutants.emplace_back("cut" + at, m);
    m = lines;
    m[i] += " XYZ";
    mutants.emplace_back("word" + at, m);
    for (int t = 0; t < 2; ++t)
      for (const char* by : {"0", "-1", "1e308", "nan", "XYZ"}) {
        m = lines;
        const std::size_t blank = lines[i].find(' ');
        m[i] = t == 0 ? by + lines[i].substr(blank) : lines[i].substr(0, blank + 1) + by;
        mutants.emplace_back("number " + std::to_string(t + 1) + "->" + by + at, m);
      }
  }
  int refused = 0;
  for (const auto& [what, m] : mutants) {
    phimat = PhimatBlock{};
    control_levels({3, 5, 9});
    model.rr_resvar = "IND";
    model.rr_resteps = 2;
    std::string text;
    for (const std::string& l : m) text += l + "\n";
    dir_.write("MEVariances", text);
    out_.clear();
    const std::string stop = classes();
    if (stop.empty()) {
      EXPECT_EQ(runno(), (std::vector<std::int32_t>{1, 1, 2})) << what;
      continue;
    }
    ++refused;
    EXPECT_HAS(out_, "Error reading running no.s for ME variances from \"MEVariances\", line ") << what;
    EXPECT_HAS(out_, "give one line per code of the control variable in the data, ascending") << what;
  }
  EXPECT_GT(refused, 0);
}

TEST_F(DataRandreg, EffectsShareMatricesByControlVariableBasisAndDegree) {
  control_levels({1, 2, 3, 4});
  numbers.krand = 5;
  model.kkmeta.assign(0, 5, 1);
  model.kkmeta(3) = 0;  // no random regression
  model.rrtype.assign(1, 5, phibasis::code_legendre);
  model.rrtype(4) = phibasis::code_identity;
  model.rrtype(5) = phibasis::code_constant;
  model.rrdegree.assign(1, 5, 0);
  model.mrrfit.assign(1, 1, 4);
  options.legendre = true;
  model.rr_resvar = "HOM";
  ASSERT_EQ(classes(), "");
  EXPECT_EQ(phimat.nphi, 3);
  EXPECT_EQ(model.kkmeta(1), 1);
  EXPECT_EQ(model.kkmeta(2), 1);
  EXPECT_EQ(model.kkmeta(3), 0);
  EXPECT_EQ(model.kkmeta(4), 2);
  EXPECT_EQ(model.kkmeta(5), 3);
  EXPECT_EQ(phimat.kkphi(4, 2), 4);
  EXPECT_EQ(phimat.phi(2)(3, 3), 1.0);
  EXPECT_FALSE(phimat.llphi(2)(3, 2));
  EXPECT_TRUE(phimat.llphi(3)(4, 4));
  EXPECT_NEAR(phimat.phi(1)(1, 1), std::sqrt(0.5), 1e-15);

  // A basis code outside the table (the mapping gives none) stops when its
  // matrix is reached.
  phimat = PhimatBlock{};
  model.kkmeta.assign(0, 5, 1);
  model.rrtype(2) = 6;
  EXPECT_INTERNAL_FAULT(outcome_of([] { mm2ages(); }), "error phi");
}

TEST_F(DataRandreg, CovariableValuesOfTheirOwnPass) {
  trait_number_model(1);
  numbers.mcov = 1;
  model.covzer(1, 1) = "IGN";
  data_file("1 1 1 10 3\n1 2 1 20 1\n1 3 1 30 2.5\n1 4 1 40 0\n1 5 1 60 -2.5\n");
  open_datfile(1);
  collect_covalues();
  close_datfile(1);
  ASSERT_EQ(covmeans.cv_nlev(1, 1), 3);  // -3, 1, 3; the zero is ignored
  EXPECT_EQ(covmeans.cv_codes(1, 1, 1), -3);
  EXPECT_EQ(covmeans.cv_codes(2, 1, 1), 1);
  EXPECT_EQ(covmeans.cv_codes(3, 1, 1), 3);
  EXPECT_EQ(covmeans.cv_nnc(3, 1, 1), 2);
  EXPECT_DOUBLE_EQ(covmeans.cv_cbar(3, 1, 1), 20.0);
  EXPECT_EQ(datafile.ndatsub, 4);
}

}  // namespace
}  // namespace tarsil::testing
