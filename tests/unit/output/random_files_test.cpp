// The random-effect solution files on a small state laid out by hand:
// levels fitted as fixed, the marker effect of a run without genotypes and
// its refusal when genotypes would have to be read, the factor-analytic
// pair without the loadings, and the paired files of the iterative solver.
// The outlier statistics of random effects reach their own routines, which
// come later.
#include <gtest/gtest.h>
#include <omp.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../estimation/likelihood_fixture.h"
#include "base/text.h"
#include "output/write_randsolns.h"
#include "run_tarsil.h"
#include "scratch_dir.h"
#include "state/estimates.h"
#include "state/levels.h"
#include "state/likelihoods.h"
#include "state/mems.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"
#include "state/singlestep.h"
#include "state/solutions.h"

namespace tarsil::testing {
namespace {

// Effect 1 "animal" (NRM, animals 101..104, inbreeding 0, 0.25, 0, 0.5),
// effect 2 "pe" (IDE, codes 7, 8, 9); equations 1..4 and 5..7 in a
// reversed order, equation 3 left out of the system; solution of ordered
// equation p is p / 4.
class RandomFiles : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    reset();
    numbers.krand = 2;
    numbers.mfit = 1;
    model.krandom.allocate(0, 2);
    model.krandom(1) = base::pad("animal", 20);
    model.krandom(2) = base::pad("pe", 20);
    model.kovrnd.allocate(0, 2);
    model.kovrnd(1) = "NRM";
    model.kovrnd(2) = "IDE";
    model.kkfit.allocate(0, 2);
    model.krfit.allocate(0, 2);
    model.diagonal.allocate(0, 2);
    model.diagonal.fill(false);
    for (int k = 0; k <= 2; ++k) model.kkfit(k) = model.krfit(k) = 1;
    model.cov.allocate(1, 1, 0, 2);
    model.cov(1, 0) = 3.0;
    model.cov(1, 1) = 2.0;
    model.cov(1, 2) = 1.0;
    mudmap.rn_start.allocate(1, 2);
    mudmap.rn_start(1) = 0;
    mudmap.rn_start(2) = 4;
    levels.rn_nlev.allocate(2, 1);
    levels.rn_nlev(1, 1) = 4;
    levels.rn_nlev(2, 1) = 3;
    levels.rn_codes.allocate(4, 2, 1);
    for (int l = 1; l <= 3; ++l) levels.rn_codes(l, 2, 1) = 6 + l;
    pedigreelist.iranno.allocate(1, 2);
    pedigreelist.iranno(1) = 1;
    pedigreelist.iranno(2) = 0;
    pedigreelist.nannew.allocate(1, 1);
    pedigreelist.nannew(1) = 4;
    pedigreelist.idwec.allocate(4, 1);
    nnrminverse.inbreed.allocate(4, 1);
    const double f[] = {0.0, 0.25, 0.0, 0.5};
    for (int i = 1; i <= 4; ++i) {
      pedigreelist.idwec(i, 1) = 100 + i;
      nnrminverse.inbreed(i, 1) = f[i - 1];
    }
    orders.ieqnew.allocate(1, 7);
    for (int e = 1; e <= 7; ++e) orders.ieqnew(e) = 8 - e;
    orders.ieqnew(3) = 0;
    solutions.solsave.allocate(0, 7);
    for (int p = 0; p <= 7; ++p) solutions.solsave(p) = p / 4.0;
    options.rnsol_head = true;
  }
  void TearDown() override {
    reset();
    ScratchDirTest::TearDown();
  }
  static void reset() {
    model = ModelBlock{};
    mudmap = MudmapBlock{};
    levels = LevelsBlock{};
    pedigreelist = PedigreelistBlock{};
    nnrminverse = NnrminverseBlock{};
    orders = OrdersBlock{};
    solutions = SolutionsBlock{};
    options = OptionsBlock{};
    randasfix = RandasfixBlock{};
    singlestep = SinglestepBlock{};
    mems = MemsBlock{};
    numbers.krand = 0;
    numbers.isweet = 0;
  }
};

// Levels fitted as fixed (PSEUDOFIX entries: effect name and code), with
// the first random effect allowed them and the second not.
void fit_as_fixed(const std::vector<std::pair<std::string, int>>& entries) {
  randasfix.psfixrand.allocate(1, 2);
  randasfix.psfixrand(1) = true;
  randasfix.psfixrand(2) = false;
  const auto n = static_cast<std::int32_t>(entries.size());
  randasfix.npsfix = n;
  randasfix.psfixname.allocate(1, n);
  randasfix.psfixcode.allocate(1, n);
  for (std::int32_t k = 1; k <= n; ++k) {
    randasfix.psfixname(k) = base::pad(entries[static_cast<std::size_t>(k - 1)].first, 20);
    randasfix.psfixcode(k) = entries[static_cast<std::size_t>(k - 1)].second;
  }
}

TEST_F(RandomFiles, LevelsFittedAsFixedAreMarked) {
  // Animal 102 of this effect; 999 is not in the pedigree; 104 belongs to
  // another effect; "Animal" differs in case.
  fit_as_fixed({{"animal", 102}, {"animal", 999}, {"other", 104}, {"Animal", 101}});
  const Outcome o = capture([] { write_randsolns(); });
  ASSERT_FALSE(o.stopped) << o.stop;
  const auto lines = words_by_line(read_file("RnSoln_animal.dat"));
  ASSERT_EQ(lines.size(), 5u);
  for (int l = 1; l <= 4; ++l) {
    const auto& w = lines[static_cast<std::size_t>(l)];
    EXPECT_EQ(w[1], std::to_string(100 + l));
    EXPECT_EQ(w.size() == 6u && w[5] == "fix", l == 2) << l;
  }
  EXPECT_FALSE(randasfix.asfixed.allocated());  // released after the effect
  // Summary lines: the absent equation 3 and the solution 0 of ordered
  // equation 0 count as zero solutions.
  EXPECT_NE(o.out.find("   1  animal                     4 equations,       1 of them zero"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("   2  pe                         3 equations,       0 of them zero"), std::string::npos) << o.out;

  // An effect with levels fitted as fixed but no relationship matrix.
  randasfix.psfixrand(2) = true;
  const Outcome bad = capture([] { write_randsolns(); });
  EXPECT_TRUE(bad.stopped);
  EXPECT_NE(bad.stop.find("Random effect \"pe\" has levels fitted as fixed but no relationship matrix"),
            std::string::npos)
      << bad.stop;
}

// The lines of the solution files formed by teams of 4 and 16 threads:
// the same files and zero counts as in one thread, with the solutions
// (p / 4 for ordered equation p), the inbreeding and the marks of levels
// fitted as fixed.
TEST_F(RandomFiles, LinesByTeamsAsInOneThread) {
  fit_as_fixed({{"animal", 103}});
  const int before = omp_get_max_threads();
  auto written = [] {
    const Outcome o = capture([] { write_randsolns(); });
    EXPECT_FALSE(o.stopped) << o.stop;
    return std::vector<std::string>{read_file("RnSoln_animal.dat"), read_file("RnSoln_pe.dat"), o.out};
  };
  omp_set_num_threads(1);
  const std::vector<std::string> one = written();
  const double per_thread = solution_lines_per_thread;
  solution_lines_per_thread = 0;
  for (int threads : {4, 16}) {
    omp_set_num_threads(threads);
    const std::vector<std::string> many = written();
    for (std::size_t f = 0; f < one.size(); ++f) EXPECT_EQ(many[f], one[f]) << threads << " threads, output " << f;
  }
  solution_lines_per_thread = per_thread;
  omp_set_num_threads(before);
  const auto lines = words_by_line(one[0]);
  ASSERT_EQ(lines.size(), 5u);
  const double want[] = {7 / 4.0, 6 / 4.0, 0.0, 4 / 4.0};
  const double inbreeding[] = {0.0, 25.0, 0.0, 50.0};
  for (int l = 1; l <= 4; ++l) {
    const auto& w = lines[static_cast<std::size_t>(l)];
    ASSERT_GE(w.size(), 5u);
    EXPECT_DOUBLE_EQ(std::stod(w[3]), want[l - 1]);
    EXPECT_DOUBLE_EQ(std::stod(w[4]), inbreeding[l - 1]);
    EXPECT_EQ(w.size() == 6u && w[5] == "fix", l == 3) << l;
  }
  EXPECT_NE(one[2].find("   1  animal                     4 equations,       1 of them zero"), std::string::npos) << one[2];
}

TEST_F(RandomFiles, MarkerEffectWithoutGenotypes) {
  singlestep.krndmark = 1;
  const Outcome o = capture([] { write_randsolns(); });
  ASSERT_FALSE(o.stopped) << o.stop;
  EXPECT_FALSE(std::filesystem::exists("RnSoln_MarkerEffects.dat"));
  const auto lines = words_by_line(read_file("RnSoln_animal.dat"));
  ASSERT_EQ(lines.size(), 5u);
  const double want[] = {7 / 4.0, 6 / 4.0, 0.0, 4 / 4.0};
  for (int l = 1; l <= 4; ++l) {
    const auto& w = lines[static_cast<std::size_t>(l)];
    ASSERT_EQ(w.size(), 6u);
    EXPECT_DOUBLE_EQ(std::stod(w[3]), want[l - 1]);
    EXPECT_EQ(w[5], "N");
  }

  // With genotyped animals the genotypes and the SNP equations would be
  // read, and nothing sets them up.
  singlestep.nanim22 = 2;
  mems.nsnp = 10;
  const Outcome g = capture([] { write_randsolns(); });
  EXPECT_TRUE(g.stopped);
  EXPECT_NE(g.stop.find("Marker-effect solutions need the genotype matrix and the SNP equations"), std::string::npos)
      << g.stop;
}

// A factor-analytic pair (Fanimal, Sanimal) outside a reduced-rank fit has
// no loadings kept; a pair whose numbers of levels differ gets no file.
TEST_F(RandomFiles, FactorAnalyticPairNeedsTheLoadings) {
  model.krandom(1) = base::pad("Fanimal", 20);
  model.krandom(2) = base::pad("Sanimal", 20);
  model.kovrnd(2) = "NRM";
  pedigreelist.iranno(2) = 1;
  model.diagonal(2) = true;
  options.fa_model = true;
  levels.rn_nlev(2, 1) = 4;
  mudmap.rn_start(2) = 3;  // levels 1..4 at equations 4..7
  const Outcome o = capture([] { write_randsolns(); });
  EXPECT_TRUE(o.stopped);
  EXPECT_NE(o.stop.find("need the loadings of the factors, which are kept only for reduced-rank (PC) fits"),
            std::string::npos)
      << o.stop;
  EXPECT_FALSE(std::filesystem::exists("RnSoln_F+Sanimal-tr.dat"));

  levels.rn_nlev(2, 1) = 3;
  const Outcome other = capture([] { write_randsolns(); });
  EXPECT_FALSE(other.stopped) << other.stop;
  EXPECT_FALSE(std::filesystem::exists("RnSoln_F+Sanimal-tr.dat"));
}

// The iterative solver's pairs: effect 2 written for the levels of effect
// 1 from one walk (level by level, effect 1's coefficients then effect
// 2's), effect 3 alone from its own start.
TEST_F(RandomFiles, PairedEffectsFromOneWalk) {
  numbers.krand = 3;
  numbers.isweet = 1;
  model.krandom.allocate(0, 3);
  model.krandom(1) = base::pad("animal", 20);
  model.krandom(2) = base::pad("maternal", 20);
  model.krandom(3) = base::pad("pe", 20);
  model.kovrnd.allocate(0, 3);
  model.kovrnd(1) = model.kovrnd(2) = "NRM";
  model.kovrnd(3) = "IDE";
  model.kkfit.allocate(0, 3);
  model.krfit.allocate(0, 3);
  model.diagonal.allocate(0, 3);
  model.diagonal.fill(false);
  for (int k = 0; k <= 3; ++k) model.kkfit(k) = model.krfit(k) = 1;
  model.krfit(2) = model.kkfit(2) = 2;
  mudmap.rn_start.allocate(1, 3);
  mudmap.rn_start(1) = 0;
  mudmap.rn_start(3) = 12;
  levels.rn_nlev.allocate(3, 1);
  levels.rn_nlev(1, 1) = 4;
  levels.rn_nlev(2, 1) = 4;
  levels.rn_nlev(3, 1) = 2;
  levels.rn_codes.allocate(4, 3, 1);
  levels.rn_codes(1, 3, 1) = 55;
  levels.rn_codes(2, 3, 1) = 66;
  orders.ieqnew.allocate(1, 14);
  for (int e = 1; e <= 14; ++e) orders.ieqnew(e) = e;
  solutions.solsave.allocate(0, 14);
  for (int p = 0; p <= 14; ++p) solutions.solsave(p) = p;
  solutions.solsave(5) = 0.0;
  const Outcome o = capture([] { write_randsweet(); });
  ASSERT_FALSE(o.stopped) << o.stop;
  const auto a = words_by_line(read_file("RnSoln_animal.dat"));
  const auto m = words_by_line(read_file("RnSoln_maternal.dat"));
  const auto pe = words_by_line(read_file("RnSoln_pe.dat"));
  ASSERT_EQ(a.size(), 4u);  // no heading in this mode
  ASSERT_EQ(m.size(), 8u);
  ASSERT_EQ(pe.size(), 2u);
  for (int l = 1; l <= 4; ++l) {
    const auto& w = a[static_cast<std::size_t>(l - 1)];
    EXPECT_EQ(w[1], std::to_string(100 + l));
    EXPECT_EQ(std::stod(w[3]), 3 * (l - 1) + 1);
    EXPECT_DOUBLE_EQ(std::stod(w[4]), 100.0 * nnrminverse.inbreed(l, 1));
    for (int k = 1; k <= 2; ++k) {
      const auto& v = m[static_cast<std::size_t>(2 * (l - 1) + k - 1)];
      EXPECT_EQ(v[1], std::to_string(100 + l));  // the codes of effect 1
      EXPECT_EQ(v[2], std::to_string(k));
      const int eq = 3 * (l - 1) + 1 + k;
      EXPECT_EQ(std::stod(v[3]), eq == 5 ? 0.0 : eq);
    }
  }
  EXPECT_EQ(pe[0][1], "55");
  EXPECT_EQ(std::stod(pe[1][3]), 14.0);
  EXPECT_NE(o.out.find("   2  maternal                   8 equations,       1 of them zero"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("   3  pe                         2 equations,       0 of them zero"), std::string::npos) << o.out;
}

// The outlier statistics of random effects: the equations are factorised
// again at the estimates, then the products G^-1 u are asked for.
TEST_F(Likelihood, OutlierStatisticsOfRandomEffectsCallTheirTerms) {
  set_up(std::string(data_columns) +
             "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
             "VAR animal 1\n2.0\nVAR residual 1\n3.0\n",
         {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  evaluate(-1);
  options.aomran = true;
  const Outcome o = capture([] { write_randsolns(); });
  options.aomran = false;
  // The statistics are formed (their values are checked against a dense
  // computation in the end-to-end tests of the outlier statistics).
  EXPECT_FALSE(o.stopped) << o.stop;
  for (std::int32_t i = likelihoods.current.lbound(); i <= likelihoods.current.ubound(); ++i)
    EXPECT_EQ(likelihoods.current(i), estimates.parvec(i));  // the factor of the estimates is held
  EXPECT_TRUE(std::filesystem::exists("RnSoln_animal.dat"));
}

// The outlier statistics of residuals: the factor at the estimates, the
// heading of their columns, then the diagonal of P asked for per subject.
TEST_F(Likelihood, OutlierStatisticsOfResidualsCallTheirTerms) {
  set_up(std::string(data_columns) +
             "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
             "VAR animal 1\n2.0\nVAR residual 1\n3.0\n",
         {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  evaluate(-1);
  likelihoods.current.fill(-999.99);  // as after an inversion: the factor must be made again
  options.aomres = true;
  const Outcome o = capture([] { write_residuals(); });
  options.aomres = false;
  EXPECT_FALSE(o.stopped) << o.stop;
  EXPECT_EQ(likelihoods.current(likelihoods.current.lbound()), estimates.parvec(estimates.parvec.lbound()));
  // The file is complete, with the columns of the statistics (their
  // values are checked against a dense computation in the end-to-end
  // tests of the outlier statistics).
  std::ifstream res("Residuals.dat");
  std::string heading;
  ASSERT_TRUE(std::getline(res, heading));
  EXPECT_NE(heading.find("P_ii"), std::string::npos) << heading;
  EXPECT_NE(heading.find("AOMstat"), std::string::npos) << heading;
}

}  // namespace
}  // namespace tarsil::testing
