// Recoding of subjects: code lookup, equation lists, trait combinations,
// one subject recoded, written and read back (files and memory), and the
// renumbering of the lists after an ordering.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/stops.h"
#include "equations/recoding/covarvec.h"
#include "equations/recoding/data_recode.h"
#include "equations/recoding/new_eqnnos.h"
#include "equations/recoding/recodedata.h"
#include "state/combinations.h"
#include "state/data_incore.h"
#include "state/datavecs.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/mudmap.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "reset_state.h"
#include "run_tarsil.h"
#include "scratch_dir.h"

namespace tarsil::testing {
namespace {

std::vector<std::int32_t> list_of(std::int32_t n) {
  std::vector<std::int32_t> v;
  for (std::int32_t k = 1; k <= n; ++k) v.push_back(datavecs.jvec(k));
  return v;
}

// Runs a test in a scratch folder (the stops write the log there).
class InTempDir {
 public:
  InTempDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~InTempDir() { std::filesystem::current_path(old_); }

 private:
  TempDir dir_;
  std::filesystem::path old_;
};

TEST(CodeLookup, PositionsInAscendingTables) {
  InTempDir here;
  options.datpreproc = false;
  struct Case {
    std::vector<std::int32_t> table;
    std::int32_t code, level;
  };
  const std::vector<Case> cases = {
      {{10, 20, 30}, 10, 1}, {{10, 20, 30}, 20, 2}, {{10, 20, 30}, 30, 3},
      {{10, 20, 30}, 5, 0},  {{10, 20, 30}, 15, 0}, {{10, 20, 30}, 25, 0},
      {{10, 20, 30}, 35, 0}, {{7}, 7, 1},           {{7}, 6, 0},
      {{7}, 8, 0},           {{}, 3, 0},            {{-4, 0, 9}, 0, 2},
      {{-4, 0, 9}, -4, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_code(c.code, static_cast<std::int32_t>(c.table.size()), c.table.data()), c.level)
        << "code " << c.code;
  // Pre-processed data: the code is the level number, 0 no level; a code
  // beyond the levels would give an equation of another effect.
  options.datpreproc = true;
  filenames.datfile = "d.dat";
  const std::int32_t two[] = {1, 2};
  EXPECT_EQ(find_code(2, 2, two), 2);
  EXPECT_EQ(find_code(0, 2, two), 0);
  for (const std::int32_t code : {3, -1})
    EXPECT_REFUSAL(capture([&] { find_code(code, 2, two); }),
                   " Run option \"--dpproc\": code " + std::to_string(code) +
                       " in data file \"d.dat\" is not a level number of its effect (1 to 2)\n");
  options.datpreproc = false;
  filenames.datfile.clear();
}

TEST(NestedCovariable, LevelOfTheNestingEffectAndTheOffsetOfItsBlock) {
  InTempDir here;
  options.datpreproc = false;
  numbers.nq = 1;
  mudmap.cv_nested.assign(2, 1, true);
  mudmap.cv_nested(2, 1) = false;
  mudmap.cv_nestcolno.assign(2, 1, 1);
  mudmap.cv_nesteffno.assign(2, 1, 1);
  mudmap.cv_start.assign(2, 1, 40);
  model.nreg.assign(2, 1, 2);
  model.nreg0.assign(2, 1, 0);
  levels.fx_nlev.assign(1, 1, 3);
  levels.fx_codes.allocate(3, 1, 1);
  levels.fx_codes(1, 1, 1) = 3, levels.fx_codes(2, 1, 1) = 8, levels.fx_codes(3, 1, 1) = 15;
  base::Vec<double> dvec(1, 1, "dvec");
  std::int32_t col = 0, eff = 0, level = 0;
  for (const auto& [x, l] : std::vector<std::pair<double, std::int32_t>>{{3, 1}, {8, 2}, {15, 3}}) {
    dvec(1) = x;
    get_nest_codes(dvec, 1, 1, 1, col, eff, level);
    EXPECT_EQ(level, l);
  }
  EXPECT_EQ(col, 1);
  EXPECT_EQ(eff, 1);
  EXPECT_EQ(get_mmcov(1, 1, 1, dvec), 46);  // level 3: start + 2 blocks of 3
  EXPECT_EQ(get_mmcov(2, 1, 1, dvec), 40);  // not nested
  model.fixed(1, 1) = "herd";
  for (double x : {1.0, 9.0, 20.0}) {
    dvec(1) = x;
    EXPECT_REFUSAL(capture([&] { get_nest_codes(dvec, 1, 1, 1, col, eff, level); }),
                   "Could not find code for fixed effect \"herd\"");
  }
  // Preprocessed data: the code is the level; one beyond the levels is refused.
  options.datpreproc = true;
  dvec(1) = 2;
  get_nest_codes(dvec, 1, 1, 1, col, eff, level);
  EXPECT_EQ(level, 2);
  dvec(1) = 4;
  EXPECT_REFUSAL(capture([&] { get_nest_codes(dvec, 1, 1, 1, col, eff, level); }),
                 "Run option \"--dpproc\": code 4 in data file");
  options.datpreproc = false;
}

TEST(EquationList, AscendingWithoutRepeatsAndGuarded) {
  InTempDir here;
  datavecs.jvec.assign(1, 4, 0);
  std::int32_t n = 0;
  for (std::int32_t x : {7, 3, 9, 3, 5}) add_code(x, n);
  EXPECT_EQ(list_of(n), (std::vector<std::int32_t>{3, 5, 7, 9}));
  add_code(9, n);  // full, but already present
  EXPECT_EQ(n, 4);
  EXPECT_REFUSAL(capture([&] { add_code(1, n); }), " RECODE DATA: vector \"jvec\" too small!\n ... current maximum = 4\n ... required        = 5\n");

  datavecs.jvec.assign(1, 5, 0);
  n = 0;
  for (std::int32_t x : {4, 8, 12}) add_code(x, n);
  add_code(1, n);  // smaller than every entry: all move up
  EXPECT_EQ(list_of(n), (std::vector<std::int32_t>{1, 4, 8, 12}));

  std::int32_t code = -9;
  new_code(code, n);
  EXPECT_EQ(code, -9);
  code = 1;
  new_code(code, n);
  EXPECT_EQ(code, 1);
  code = 12;
  new_code(code, n);
  EXPECT_EQ(code, 4);
  for (std::int32_t bad : {0, 2, 9, 13}) {
    code = bad;
    const std::string why = bad < 1 ? " Error NEW_CODE: Code < 1  0\n"
                                    : " icode " + std::to_string(bad) + "\n jvec 1 4 8 12\n error: code not found ! \n";
    EXPECT_REFUSAL(capture([&] { new_code(code, n); }), why);
  }
}

void fresh_combinations(std::int32_t nq, std::int32_t mxcombi) {
  numbers.nq = nq;
  combinations.ncombi = 0;
  combinations.xcombi.deallocate();
  combinations.xcombi.allocate(1, mxcombi);
  combinations.nqcombi.assign(nq, mxcombi, 0);
  combinations.nncombi.assign(1, mxcombi, 0);
  combinations.pairs.assign(nq, nq, 0);
}

TEST(TraitCombinations, NumberedByRecordCountsPerTrait) {
  InTempDir here;
  options.randreg = false;
  numbers.mobs = 9;
  fresh_combinations(3, 2999);
  base::Vec<std::int32_t> mark(1, 3, "mark");
  std::int32_t ic = 0;
  mark(1) = 1, mark(2) = 0, mark(3) = 2;
  combination_no(ic, 3, mark);
  EXPECT_EQ(ic, 1);
  EXPECT_EQ(combinations.xcombi(1), "102");
  mark(1) = 2, mark(2) = 0, mark(3) = 2;
  combination_no(ic, 3, mark);
  EXPECT_EQ(ic, 2);
  mark(1) = 1, mark(2) = 0, mark(3) = 2;
  combination_no(ic, 3, mark);
  EXPECT_EQ(ic, 1);
  EXPECT_EQ(combinations.nncombi(1), 2);
  EXPECT_EQ(combinations.nqcombi(3, 2), 2);
  // Pairs: (3, 1) counts subjects with both, (1, 3) the smaller counts.
  EXPECT_EQ(combinations.pairs(3, 1), 3);
  EXPECT_EQ(combinations.pairs(1, 3), 1 + 2 + 1);
  EXPECT_EQ(combinations.pairs(2, 1), 0);

  // Random regression: every subject combination 1, no subject counts.
  options.randreg = true;
  fresh_combinations(2, 2999);
  base::Vec<std::int32_t> m2(1, 2, "m2");
  m2(1) = 2, m2(2) = 3;
  combination_no(ic, 2, m2);
  EXPECT_EQ(ic, 1);
  EXPECT_EQ(combinations.nncombi(1), 0);
  EXPECT_EQ(combinations.pairs(2, 1), 1);
  EXPECT_EQ(combinations.pairs(1, 2), 2);
  options.randreg = false;

  numbers.mobs = 100000;
  EXPECT_REFUSAL(capture([&] { combination_no(ic, 2, m2); }),
                 ": an individual has 100000 records of one trait, more than 99999");
}

TEST(TraitCombinations, KeysStayDistinctForFortyTwoTraitsOfFiveDigits) {
  numbers.mobs = 99999;
  fresh_combinations(42, 2999);
  base::Vec<std::int32_t> mark(1, 42, "mark");
  mark.fill(0);
  mark(42) = 1;
  std::int32_t a = 0, b = 0;
  combination_no(a, 42, mark);
  mark(42) = 2;  // differs only in the last trait
  combination_no(b, 42, mark);
  EXPECT_NE(a, b);
  EXPECT_EQ(combinations.ncombi, 2);
}

// Two traits with their own models: 2 fixed effects, a mean and one random
// effect fitted for both traits (3 coefficients per level in the level
// block, trait 2 in place 2).
class RecodeSubject : public ::testing::Test {
 protected:
  // Every block from its start values (the recoding reads genetic groups,
  // weights and more that an earlier test may have left), and back to them.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    reset_all_state();
    numbers.nq = 2;
    numbers.mobs = 3;
    numbers.meff = 4;
    numbers.mreg = 0;
    numbers.mrand = 1;
    numbers.mfix = 2;
    numbers.krand = 1;
    numbers.nfix.assign(1, 2, 2);
    numbers.nrand.assign(1, 2, 1);
    numbers.neff.assign(1, 2, 4);
    model.mean.assign(1, 2, true);
    model.nranno.assign(1, 2, 1);
    model.mark_sigam.assign(1, 2, -1);
    model.iqrun(1, 1) = 1;
    model.iqrun(2, 1) = 2;
    model.krfit.assign(0, 1, 3);
    mmequations.neq_mean.allocate(1, 2);
    mmequations.neq_mean(1) = 50;
    mmequations.neq_mean(2) = 51;
    fx_start.allocate(2, 2);
    fx_start(1, 1) = 0, fx_start(2, 1) = 10, fx_start(1, 2) = 20, fx_start(2, 2) = 30;
    rn_start = {200};
    DatavecsBlock& d = datavecs;
    d.yvec.assign(1, 3, 0.0);
    d.ynq.assign(1, 3, 0);
    d.jvec.assign(1, 100, 0);
    d.ieqnr.assign(4, 3, -9);
    d.xcov.assign(0, 3, 0.0);
    d.icov.assign(0, 3, 0);
    d.iraand.assign(1, 3, 0);
    ifix.assign(2, 3, 0);
    mark.assign(1, 2, 0);
    fresh_combinations(2, 2999);
    numbers.nsubject = 0;
    numbers.maxnr = 0;
  }
  void TearDown() override {
    datavecs.writers.clear();
    datavecs.readers.clear();
    std::filesystem::current_path(old_);
    reset_all_state();
  }

  // Subject A: record 1 of trait 2 (levels 1, 2; animal 5), record 2 of
  // trait 1 (levels 3, 1; animal 5). Subject B: one record of trait 1.
  void subject_a() {
    datavecs.nobs = 2;
    datavecs.ynq(1) = 2, datavecs.yvec(1) = 1.5;
    datavecs.ynq(2) = 1, datavecs.yvec(2) = -0.25;
    ifix(1, 1) = 1, ifix(2, 1) = 2, datavecs.iraand(1, 1) = 5;
    ifix(1, 2) = 3, ifix(2, 2) = 1, datavecs.iraand(1, 2) = 5;
    mark(1) = 1, mark(2) = 1;
    recode(false, 2, mark, numbers.neff, model.krfit, ifix, 52, 53, numbers.maxnr, fx_start,
           rn_start.data());
  }
  void subject_b() {
    datavecs.nobs = 1;
    datavecs.ynq(1) = 1, datavecs.yvec(1) = 4.0;
    ifix(1, 1) = 2, ifix(2, 1) = 2, datavecs.iraand(1, 1) = 1;
    mark(1) = 1, mark(2) = 0;
    recode(false, 1, mark, numbers.neff, model.krfit, ifix, 52, 53, numbers.maxnr, fx_start,
           rn_start.data());
  }
  void check_a() {
    // Equations: trait 2 record 21, 32, 51, 200 + 12 + 2 = 214; trait 1
    // record 3, 11, 50, 213.
    EXPECT_EQ(datavecs.nr, 8);
    EXPECT_EQ(list_of(8), (std::vector<std::int32_t>{3, 11, 21, 32, 50, 51, 213, 214}));
    const std::vector<std::int32_t> r1 = {3, 4, 6, 8}, r2 = {1, 2, 5, 7};
    for (std::int32_t s = 1; s <= 4; ++s) {
      EXPECT_EQ(datavecs.ieqnr(s, 1), r1[s - 1]) << s;
      EXPECT_EQ(datavecs.ieqnr(s, 2), r2[s - 1]) << s;
    }
    EXPECT_EQ(datavecs.nobs, 2);
    EXPECT_EQ(datavecs.icombi, 1);
    EXPECT_EQ(datavecs.ynq(1), 2);
    EXPECT_DOUBLE_EQ(datavecs.yvec(2), -0.25);
    EXPECT_EQ(datavecs.iraand(1, 2), 5);
  }
  void check_b() {
    EXPECT_EQ(list_of(datavecs.nr), (std::vector<std::int32_t>{2, 12, 50, 201}));
    EXPECT_EQ(datavecs.kobs, 1);
    EXPECT_EQ(datavecs.icombi, 2);
    EXPECT_EQ(datavecs.ieqnr(4, 1), 4);
    EXPECT_EQ(datavecs.ieqnr(1, 2), 0);  // cleared, not carried over from A
  }
  // Writes both subjects, then reads them back through the one reader.
  void write_and_read(bool incore) {
    options.dat_incore = incore;
    if (incore) {
      numbers.nsubject = 2;  // the first scan's count sizes the store
      numbers.maxnr = 100;
      alloc_datincore();
      numbers.nsubject = 0;
      numbers.maxnr = 0;
    } else {
      open_recoded_output(52, filenames.recdatfil1);
      open_recoded_output(53, filenames.recdatfil2);
    }
    subject_a();
    EXPECT_EQ(datavecs.ieqnr(1, 1), 3);  // positions right after recoding
    subject_b();
    EXPECT_EQ(numbers.nsubject, 2);
    EXPECT_EQ(numbers.maxnr, 8);
    EXPECT_EQ(combinations.ncombi, 2);
    deall_recdata(52, 53);
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
    get_recdata(1, 52, 53);
    EXPECT_EQ(datavecs.kobs, 2);
    check_a();
    get_recdata(2, 52, 53);
    check_b();
    if (!incore) {
      EXPECT_REFUSAL(capture([&] { get_recdata(3, 52, 53); }), "Error reading file \"recoded1.bin\", record 7: end of file, no record left to skip");
    }
    deall_recdata(52, 53);
  }

  TempDir dir_;
  std::filesystem::path old_;
  base::Mat<std::int32_t> fx_start{"fx_start"};
  std::vector<std::int32_t> rn_start;
  base::Mat<std::int32_t> ifix{"ifix"};
  base::Vec<std::int32_t> mark{"mark"};
};

TEST_F(RecodeSubject, EquationNumbersPositionsAndCombination) {
  datavecs.writers.clear();
  options.dat_incore = true;
  numbers.nsubject = 1;
  numbers.maxnr = 100;
  alloc_datincore();
  numbers.nsubject = 0;
  subject_a();
  check_a();
  EXPECT_EQ(datavecs.ieqnr(1, 3), -9);
}

TEST_F(RecodeSubject, PrincipalComponentsFillTheWholeLevelBlock) {
  options.dat_incore = true;
  numbers.meff = 6;
  datavecs.ieqnr.assign(6, 3, -9);
  numbers.nsubject = 1;
  numbers.maxnr = 100;
  alloc_datincore();
  numbers.nsubject = 0;
  datavecs.nobs = 1;
  datavecs.ynq(1) = 2;
  ifix(1, 1) = 1, ifix(2, 1) = 1, datavecs.iraand(1, 1) = 5;
  mark(1) = 0, mark(2) = 1;
  recode(true, 1, mark, numbers.neff, model.krfit, ifix, 52, 53, numbers.maxnr, fx_start,
         rn_start.data());
  EXPECT_EQ(list_of(datavecs.nr), (std::vector<std::int32_t>{21, 31, 51, 213, 214, 215}));
}

// A PEQ effect (no equations) before a litter effect, both of order 2, in
// an analysis of principal components. The coefficient positions of a
// record give every effect as many slots as it has components there (the
// litter's start after the PEQ's two), but one slot each in the full-rank
// model of PX-EM: the litter's equations must stand in those slots.
TEST_F(RecodeSubject, APeqEffectKeepsThePlacesOfTheEffectsAfterIt) {
  numbers.mrand = 2;
  numbers.krand = 2;
  numbers.nrand.assign(1, 2, 2);
  model.nranno.assign(2, 2, 0);
  model.nranno(1, 2) = 1, model.nranno(2, 2) = 2;
  model.covrand(1, 2) = "PEQ";
  model.mark_sigam.assign(2, 2, -1);
  model.iqrun(2, 2) = 2;
  model.krfit.assign(0, 2, 2);
  rn_start = {200, 300};
  datavecs.ieqnr.assign(8, 3, -9);
  datavecs.iraand.assign(2, 3, 0);
  datavecs.ynq(1) = 2;
  ifix(1, 1) = 1, ifix(2, 1) = 1;
  datavecs.iraand(1, 1) = 5, datavecs.iraand(2, 1) = 1;
  options.principal = true;
  const auto slots = [&](bool components) {
    recode_equations(components, 1, model.krfit, ifix, numbers.maxnr, fx_start, rn_start.data());
    std::vector<std::int32_t> s;
    for (std::int32_t k = 1; k <= 8; ++k) s.push_back(datavecs.ieqnr(k, 1));
    return s;
  };
  // Herd 21, sex 31, mean 51; the litter's level 1: 301, 302 on its
  // components, 302 (trait 2) in the full-rank model.
  EXPECT_EQ(slots(true), (std::vector<std::int32_t>{1, 2, 3, -9, -9, 4, 5, -9}));
  EXPECT_EQ(list_of(datavecs.nr), (std::vector<std::int32_t>{21, 31, 51, 301, 302}));
  EXPECT_EQ(slots(false), (std::vector<std::int32_t>{1, 2, 3, -9, 4, -9, -9, -9}));
  EXPECT_EQ(list_of(datavecs.nr), (std::vector<std::int32_t>{21, 31, 51, 302}));
}

TEST_F(RecodeSubject, PairedEffectVariantsOfTheSolveOnlyModes) {
  options.dat_incore = true;
  numbers.nsubject = 1;
  numbers.maxnr = 100;
  numbers.meff = 6;
  numbers.mrand = 2;
  datavecs.ieqnr.assign(6, 3, -9);
  datavecs.iraand.assign(2, 3, 0);
  alloc_datincore();
  numbers.nsubject = 0;
  numbers.krand = 2;
  numbers.nfix.assign(1, 2, 0);
  model.mean.assign(1, 2, false);
  numbers.nrand.assign(1, 2, 2);
  model.nranno.assign(2, 2, 0);
  model.nranno(1, 2) = 1;  // effect 2 of trait 2: second of a joined pair on matrix 1
  model.nranno2.assign(2, 2, 0);
  model.nranno2(2, 2) = 1;
  model.mark_sigam.assign(2, 2, -1);
  model.mark_sigam(1, 2) = 1;
  model.mark_sigam(2, 2) = 2;
  model.add_sigam.assign(2, 2, 0);
  model.add_sigam(2, 2) = 1;
  model.krfit.assign(0, 2, 2);
  model.krfit(0) = 7;  // the residual's entry must not be taken
  model.iqrun(2, 2) = 2;
  rn_start = {100, 300};
  datavecs.nobs = 1;
  datavecs.ynq(1) = 2;
  datavecs.iraand(1, 1) = 3, datavecs.iraand(2, 1) = 1;
  mark(1) = 0, mark(2) = 1;
  options.sigam = true;
  options.ampaired = true;
  const auto run = [&](bool prince) {
    numbers.nsubject = 0;
    recode(prince, 1, mark, numbers.neff, model.krfit, ifix, 52, 53, numbers.maxnr, fx_start,
           rn_start.data());
    return list_of(datavecs.nr);
  };
  // Level start 104 for effect 1 (+ iqrun 2 = 106); the pair's second at
  // level 1 of matrix 1: 100 + offset 1 + iqrun 2 = 103.
  EXPECT_EQ(run(false), (std::vector<std::int32_t>{103, 106}));
  // With principal components both fill the level block of matrix 1, K = 2.
  EXPECT_EQ(run(true), (std::vector<std::int32_t>{101, 102, 105, 106}));
  // An effect without a level (the genetic groups' effect, no data
  // column): its slot names no equation, where before it named one of
  // the level before the effect's first (100 - 2 + 1 + 2 = 101, of
  // matrix 1's level 1; 99 and 100 of principal components). The other
  // effect keeps its equations, 106 (105 and 106).
  datavecs.iraand(2, 1) = 0;
  datavecs.ieqnr.fill(-9);
  EXPECT_EQ(run(false), (std::vector<std::int32_t>{106}));
  EXPECT_EQ(datavecs.ieqnr(2, 1), -9);
  datavecs.ieqnr.fill(-9);
  EXPECT_EQ(run(true), (std::vector<std::int32_t>{105, 106}));
  EXPECT_EQ(datavecs.ieqnr(3, 1), -9);
  EXPECT_EQ(datavecs.ieqnr(4, 1), -9);
  datavecs.iraand(2, 1) = 1;
  options.ampaired = false;
  options.sigam = false;

  // --sweet 1: effects 1 and 2 share one block per level of effect 1.
  model.nranno(2, 2) = 2;
  model.krfit(1) = 2;
  model.krfit(2) = 1;
  numbers.isweet = 1;
  options.sweetfa = true;
  model.random.assign(2, 2, "");
  model.trait.assign(1, 2, "");
  // The record gives the second effect another level: not a pair of one
  // individual.
  EXPECT_REFUSAL(capture([&] { run(false); }),
                 " ... the pair \"\" and \"\" of trait 2 \"\": a record gives them other levels (codes)");
  datavecs.iraand(2, 1) = 3;
  EXPECT_EQ(run(false), (std::vector<std::int32_t>{107, 108, 109}));
  numbers.isweet = 0;
}

// The models that --sweet<n> cannot solve are refused before the
// recoding, saying what to give: pairs of correlated effects with levels
// of their own, a trait with fewer effects than the pairs take, a pair
// whose first effect has no relationship matrix.
TEST_F(RecodeSubject, SweetPairsAreCheckedBeforeTheRecoding) {
  options.sweetfa = true;
  numbers.nq = 1;
  numbers.nrand.assign(1, 1, 2);
  model.nranno.assign(2, 1, 0);
  model.nranno(1, 1) = 1;
  model.nranno(2, 1) = 2;
  model.kovrnd.assign(1, 2, "NRM");
  model.random.assign(2, 1, "");
  model.random(1, 1) = "calf";
  model.random(2, 1) = "calfs";
  model.trait.assign(1, 1, "gain");
  struct Case {
    std::int32_t pairs;
    bool sigam;
    const char* first_option;
    const char* said;  // empty: accepted
  };
  const Case cases[] = {
      {1, false, "NRM", ""},
      {1, true, "NRM", " ... solve it with --solvit, or leave out --sweet"},
      {2, false, "NRM", " ... trait 1 \"gain\" has 2 random effects, fewer than 4\n"
                        "  ... give --sweet<n> with n at most 1, or solve with --solvit"},
      {1, false, "IDE", " ... the pair \"calf\" and \"calfs\" of trait 1 \"gain\": \"calf\" has the covariance option "
                        "\"IDE\", not NRM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    numbers.isweet = c.pairs;
    options.sigam = c.sigam;
    model.kovrnd(1) = c.first_option;
    const Outcome o = capture([] { check_sweet_pairs(); });
    if (*c.said == '\0') {
      EXPECT_FALSE(o.stopped) << o.out;
      continue;
    }
    EXPECT_REFUSAL(o, c.said);
    EXPECT_REFUSAL(o, "Run option \"--sweet" + std::to_string(c.pairs) + "\": the first " +
                          std::to_string(2 * c.pairs) + " random effects of each trait are solved as");
  }
  options.sigam = false;
  numbers.isweet = 0;
}

TEST_F(RecodeSubject, WrittenToFilesAndReadBack) {
  write_and_read(false);
  EXPECT_TRUE(std::filesystem::exists("recoded1.bin"));
  // Renumbering: the lists in the new order, in the same positions.
  orders.ieqnew.assign(1, 300, 0);
  for (std::int32_t e = 1; e <= 300; ++e) orders.ieqnew(e) = 301 - e;
  orders.ieqnew(11) = 0;  // left out of the system
  new_eqnnos();
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  get_recdata(1, 52, 53);
  EXPECT_EQ(list_of(8), (std::vector<std::int32_t>{298, 0, 280, 269, 251, 250, 88, 87}));
  EXPECT_EQ(datavecs.ieqnr(1, 1), 3);
  deall_recdata(52, 53);
}

TEST_F(RecodeSubject, KeptInMemoryAndReadBackTheSame) {
  write_and_read(true);
  orders.ieqnew.assign(1, 300, 0);
  for (std::int32_t e = 1; e <= 300; ++e) orders.ieqnew(e) = e + 1000;
  new_eqnnos();
  EXPECT_EQ(data_incore.cor_jvec.rows(), 8);
  EXPECT_EQ(data_incore.cor_jvec(8, 1), 1214);
  EXPECT_EQ(data_incore.cor1_jvec(8, 1), 214);
  options.dat_incore = false;
}

TEST(RepeatedRecords, EqualModelTimePairsCountOnlyTheSubjectsLines) {
  datarecode::Context c;
  numbers.nq = 3;
  c.jjtime.assign(2, 2, -1);
  c.iipairs.assign(3, 3, 0);
  // One data line holding three trait values: one row filled, nobs = 3.
  c.nrec = 1;
  c.jjtime(1, 1) = 4, c.jjtime(1, 2) = 1;
  datavecs.nobs = 3;
  datarecode::tselect_pairs(c);
  EXPECT_EQ(c.iipairs(1, 1), 0);
  EXPECT_EQ(c.jjtime(1, 1), -1);
  // Two lines of traits 1 and 2 at the same time.
  c.nrec = 2;
  c.jjtime(1, 1) = 5, c.jjtime(1, 2) = 1;
  c.jjtime(2, 1) = 5, c.jjtime(2, 2) = 2;
  datarecode::tselect_pairs(c);
  EXPECT_EQ(c.iipairs(1, 2), 1);
}

}  // namespace
}  // namespace tarsil::testing
