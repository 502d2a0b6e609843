// The model summary SumModel.out and its LaTeX tables model.tex, from a
// model set by hand in the state blocks.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "output/write_modelsum.h"
#include "scratch_dir.h"
#include "state/combinations.h"
#include "state/covmeans.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace tarsil::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Column headers of the statistics tables.
const std::string trait_header = blanks(22) + "nrec" + blanks(7) + "mean" + blanks(9) + "sdev" + blanks(10) +
                                 "min." + blanks(9) + "max.";
const std::string rr_header = blanks(22) + "nrec" + blanks(6) + "mean" + blanks(9) + "sdev" + blanks(9) + "min." +
                              blanks(9) + "max.";

class ModelSummary : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    numbers = NumbersBlock{};
    means = MeansBlock{};
    model = ModelBlock{};
    levels = LevelsBlock{};
    covmeans = CovmeansBlock{};
    mudmap = MudmapBlock{};
    combinations = CombinationsBlock{};
    weightedanal = WeightedanalBlock{};
    socialeffects = SocialeffectsBlock{};
    filenames = FilenamesBlock{};
    model.analysis = "MUV";
    filenames.datfile = "d.dat";
    filenames.parfile = "m.par";
  }

  // nq traits "t1", "t2", ... with 10 * i records each and nothing else;
  // pair counts as the recoding leaves them (100 i + j below the diagonal,
  // 1000 i + j above it).
  void bare_traits(std::int32_t nq) {
    numbers.nq = nq;
    model.trait.allocate(1, nq);
    means.nrec.assign(1, nq, 0);
    means.nrecskip.assign(1, nq, 0);
    for (auto* v : {&means.tr_xbar, &means.tr_var, &means.tr_min, &means.tr_max}) v->assign(1, nq, 0.0);
    combinations.pairs.assign(nq, nq, 0);
    for (std::int32_t i = 1; i <= nq; ++i) {
      model.trait(i) = "t" + std::to_string(i);
      means.nrec(i) = 10 * i;
      for (std::int32_t j = 1; j <= nq; ++j)
        if (i != j) combinations.pairs(i, j) = i > j ? 100 * i + j : 1000 * i + j;
    }
    for (auto* v : {&numbers.ncov, &numbers.nfix, &numbers.next, &numbers.nmeta}) v->assign(1, nq, 0);
  }

  // Two traits, "wt" and "height", with weights, a covariable of "wt"
  // nested within its first fixed effect (levels 5, 7 and 9, none recorded
  // at 7), a control variable per trait, fixed, random and extra effects,
  // the second random effect the social one.
  void two_trait_model() {
    bare_traits(2);
    model.trait(1) = "wt" + blanks(18);  // stored names are blank-padded
    model.trait(2) = "height";
    means.nrec(1) = 100, means.nrec(2) = 80;
    means.nrecskip(1) = 3;
    means.tr_xbar(1) = 2.5, means.tr_var(1) = 0.05, means.tr_min(1) = -3.0, means.tr_max(1) = 1234567.0;
    means.tr_xbar(2) = 100.25, means.tr_var(2) = 12.0, means.tr_min(2) = 0.0, means.tr_max(2) = 250.5;
    combinations.pairs(1, 2) = 75, combinations.pairs(2, 1) = 70;

    options.weighted = true;
    weightedanal.weightname = "wgt" + blanks(17);
    for (auto* v : {&weightedanal.wt_xbar, &weightedanal.wt_var, &weightedanal.wt_min, &weightedanal.wt_max})
      v->assign(1, 2, 1.0);
    weightedanal.wt_xbar(1) = 1.5, weightedanal.wt_var(1) = 0.25, weightedanal.wt_max(1) = 2.0;
    weightedanal.wt_var(2) = 0.0;

    numbers.mcov = 1;
    numbers.ncov(1) = 1;
    model.covar(1, 1) = "age";
    means.cv_nrec.assign(1, 2, 0);
    for (auto* m : {&means.cv_xbar, &means.cv_var, &means.cv_min, &means.cv_max}) m->assign(1, 2, 0.0);
    means.cv_nrec(1, 1) = 100;
    means.cv_xbar(1, 1) = 30, means.cv_var(1, 1) = 5, means.cv_min(1, 1) = 20, means.cv_max(1, 1) = 40;
    mudmap.cv_nested.assign(1, 2, false);
    mudmap.cv_nesteffno.assign(1, 2, 0);
    mudmap.cv_nested(1, 1) = true;
    mudmap.cv_nesteffno(1, 1) = 1;
    covmeans.cnest_nrec.allocate(3, 1, 2);
    covmeans.cnest_xbar.allocate(3, 1, 2);
    covmeans.cnest_ybar.allocate(3, 1, 2);
    covmeans.cnest_nrec(1, 1, 1) = 40, covmeans.cnest_nrec(3, 1, 1) = 60;
    covmeans.cnest_xbar(1, 1, 1) = 25, covmeans.cnest_xbar(3, 1, 1) = 100.0 / 3;
    covmeans.cnest_ybar(1, 1, 1) = 2, covmeans.cnest_ybar(3, 1, 1) = 2.75;

    options.randreg = true;
    numbers.nmeta(1) = numbers.nmeta(2) = 1;
    model.rricontrol(1, 1) = model.rricontrol(1, 2) = "dim";
    means.mm_nrec.assign(1, 2, 0);
    for (auto* m : {&means.mm_xbar, &means.mm_var, &means.mm_min, &means.mm_max}) m->assign(1, 2, 0.0);
    means.mm_nrec(1, 1) = 100, means.mm_xbar(1, 1) = 150, means.mm_var(1, 1) = 50;
    means.mm_min(1, 1) = 5, means.mm_max(1, 1) = 305;
    means.mm_nrec(1, 2) = 80, means.mm_xbar(1, 2) = 160, means.mm_var(1, 2) = 40;
    means.mm_min(1, 2) = 10, means.mm_max(1, 2) = 300;

    numbers.mfix = 2;
    numbers.nfix(1) = 2, numbers.nfix(2) = 1;
    model.fixed(1, 1) = "herd", model.fixed(2, 1) = "sex", model.fixed(1, 2) = "herd";
    levels.fx_nlev.assign(2, 2, 0);
    levels.fx_nlev(1, 1) = 3, levels.fx_nlev(2, 1) = 2, levels.fx_nlev(1, 2) = 10;
    levels.fx_codes.allocate(10, 2, 2);
    levels.fx_codes(1, 1, 1) = 5, levels.fx_codes(2, 1, 1) = 7, levels.fx_codes(3, 1, 1) = 9;

    numbers.krand = 2;
    model.krandom.assign(0, 2, std::string());
    model.krandom(1) = "animal", model.krandom(2) = "litter";
    model.kovrnd.assign(0, 2, std::string());
    model.kovrnd(1) = "NRM", model.kovrnd(2) = "IDE";
    levels.rn_nlev.assign(2, 1, 0);
    levels.rn_nlev(1, 1) = 500, levels.rn_nlev(2, 1) = 40;
    options.socialint = true;
    socialeffects.kksocial = 2;

    numbers.mext = 1;
    numbers.next(1) = 1;
    model.extra(1, 1) = "pen";
    levels.ex_nlev.assign(1, 2, 0);
    levels.ex_nlev(1, 1) = 6;
  }

  // The lines of SumModel.out between the list of input files and the
  // closing line; checks the frame on the way.
  std::vector<std::string> body() {
    const auto lines = lines_of(dir_.read("SumModel.out"));
    EXPECT_GE(lines.size(), 8u);
    if (lines.size() < 8) return {};
    EXPECT_EQ(lines[2], "        Program TARSIL: Summary of information from Set-up step");
    EXPECT_EQ(lines.back().substr(0, 21), "======== end of file ");
    std::size_t first = 0;
    while (first < lines.size() && lines[first].rfind(" No. of traits", 0) != 0) ++first;
    EXPECT_EQ(lines[first - 2], " Parameter file         :   \"m.par\"");
    return {lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end() - 1};
  }
};

TEST_F(ModelSummary, TwoTraitsEverySection) {
  two_trait_model();
  write_modelsum();
  const std::vector<std::string> want = {
      " No. of traits" + blanks(10) + "=   2",
      trait_header,
      "   1  \"wt\"" + blanks(9) + "     100" + blanks(2) + "  2.50000    " + " 0.500000E-01" + " " + " -3.00000    " +
          " 0.123457E+07",
      blanks(19) + "       3" + "   records ignored ",
      "   2  \"height\"" + blanks(5) + "      80" + blanks(2) + "  100.250    " + "  12.0000    " + " " +
          "  0.00000    " + "  250.500    ",
      " Weighted analysis: weight = \"wgt\"",
      "   1  \"wt\"" + blanks(9) + "     100" + blanks(2) + "  1.50000    " + " 0.250000    " + " " + "  1.00000    " +
          "  2.00000    ",
      "   2  \"height\"" + blanks(5) + "      80" + blanks(2) + "  1.00000    " + "  0.00000    " + " " +
          "  1.00000    " + "  1.00000    ",
      "",
      " Numbers of individuals/records for pairs of traits ",
      blanks(19) + "       1       2",
      "   1  \"wt\"" + blanks(9) + "     100      75",
      "   2  \"height\"" + blanks(5) + "      70      80",
      "",
      " Covariables",
      " 1\"wt\"" + blanks(17) + "nrec" + blanks(7) + "mean" + blanks(9) + "sdev" + blanks(10) + "min." + blanks(9) +
          "max.",
      "   1  \"age\"" + blanks(8) + "     100" + blanks(2) + "  30.0000    " + "  5.00000    " + " " + "  20.0000    " +
          "  40.0000    ",
      "      1          5       40    25.0000         y-bar=  2.00000    ",
      "      3          9       60    33.3333         y-bar=  2.75000    ",
      "",
      " Control variable(s) in RR analysis",
      " Trait no =    1",
      rr_header,
      "   1  \"dim\"" + blanks(8) + "     100" + blanks(2) + "  150.000    " + "  50.0000    " + " " + "  5.00000    " +
          "  305.000    ",
      " Trait no =    2",
      rr_header,
      "   1  \"dim\"" + blanks(8) + "      80" + blanks(2) + "  160.000    " + "  40.0000    " + " " + "  10.0000    " +
          "  300.000    ",
      "",
      " Fixed effects",
      " 1 \"wt\"" + blanks(16) + "nlev",
      "   1  \"herd\"" + blanks(7) + "       3",
      "   2  \"sex\"" + blanks(8) + "       2",
      " 2 \"height\"" + blanks(12) + "nlev",
      "   1  \"herd\"" + blanks(7) + "      10",
      "",
      " Random effects" + blanks(8) + "nlev",
      "   1  \"animal\"" + blanks(5) + "     500    NRM",
      "   2  \"litter\"" + blanks(5) + "      40    IDE    \"social\" effect",
      "",
      " Extra effects",
      " 1 \"wt\"" + blanks(16) + "nlev",
      "   1  \"pen\"" + blanks(8) + "       6",
  };
  EXPECT_EQ(body(), want);
  // The pair table keeps its new diagonal for the steps that follow.
  EXPECT_EQ(combinations.pairs(1, 1), 100);
  EXPECT_EQ(combinations.pairs(2, 2), 80);
  EXPECT_EQ(combinations.pairs(1, 2), 75);
  EXPECT_EQ(combinations.pairs(2, 1), 70);
  EXPECT_FALSE(dir_.exists("model.tex"));
}

}  // namespace
}  // namespace tarsil::testing
