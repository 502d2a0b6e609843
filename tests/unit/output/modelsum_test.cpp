// The model summary SumModel.out and its LaTeX tables model.tex, from a
// model set by hand in the state blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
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
    for (auto* v : {&means.tr_xbar, &means.tr_sdev, &means.tr_min, &means.tr_max}) v->assign(1, nq, 0.0);
    combinations.pairs.assign(nq, nq, 0);
    for (std::int32_t i = 1; i <= nq; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "t%d", i);
      model.trait(i).assign(name);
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
    means.tr_xbar(1) = 2.5, means.tr_sdev(1) = 0.05, means.tr_min(1) = -3.0, means.tr_max(1) = 1234567.0;
    means.tr_xbar(2) = 100.25, means.tr_sdev(2) = 12.0, means.tr_min(2) = 0.0, means.tr_max(2) = 250.5;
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
    for (auto* m : {&means.cv_xbar, &means.cv_sdev, &means.cv_min, &means.cv_max}) m->assign(1, 2, 0.0);
    means.cv_nrec(1, 1) = 100;
    means.cv_xbar(1, 1) = 30, means.cv_sdev(1, 1) = 5, means.cv_min(1, 1) = 20, means.cv_max(1, 1) = 40;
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
    for (auto* m : {&means.mm_xbar, &means.mm_sdev, &means.mm_min, &means.mm_max}) m->assign(1, 2, 0.0);
    means.mm_nrec(1, 1) = 100, means.mm_xbar(1, 1) = 150, means.mm_sdev(1, 1) = 50;
    means.mm_min(1, 1) = 5, means.mm_max(1, 1) = 305;
    means.mm_nrec(1, 2) = 80, means.mm_xbar(1, 2) = 160, means.mm_sdev(1, 2) = 40;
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


// One model for all traits: the trait table, the weights and the pair
// table cover both traits, the model terms are listed once for trait 1
// without trait headers; a covariable nested within an extra effect shows
// that effect's codes.
TEST_F(ModelSummary, SameModelForAllTraits) {
  two_trait_model();
  options.equal_model = true;
  options.weighted = false;
  options.socialint = false;
  mudmap.cv_nesteffno(1, 1) = -1;
  levels.ex_codes.allocate(6, 1, 2);
  levels.ex_codes(1, 1, 1) = 101, levels.ex_codes(3, 1, 1) = 12345678;
  write_modelsum();
  const auto got = body();
  const std::vector<std::string> want = {
      "",
      " Numbers of individuals/records for pairs of traits ",
      blanks(19) + "       1       2",
      "   1  \"wt\"" + blanks(9) + "     100      75",
      "   2  \"height\"" + blanks(5) + "      70      80",
      "",
      " Covariables",
      "   1  \"age\"" + blanks(8) + "     100" + blanks(2) + "  30.0000    " + "  5.00000    " + " " + "  20.0000    " +
          "  40.0000    ",
      "      1        101       40    25.0000         y-bar=  2.00000    ",
      "      3   12345678       60    33.3333         y-bar=  2.75000    ",
      "",
      " Control variable(s) in RR analysis",
      rr_header,
      "   1  \"dim\"" + blanks(8) + "     100" + blanks(2) + "  150.000    " + "  50.0000    " + " " + "  5.00000    " +
          "  305.000    ",
      "",
      " Fixed effects",
      " 1 \"wt\"" + blanks(16) + "nlev",
      "   1  \"herd\"" + blanks(7) + "       3",
      "   2  \"sex\"" + blanks(8) + "       2",
      "",
      " Random effects" + blanks(8) + "nlev",
      "   1  \"animal\"" + blanks(5) + "     500    NRM",
      "   2  \"litter\"" + blanks(5) + "      40    IDE",
      "",
      " Extra effects",
      " 1 \"wt\"" + blanks(16) + "nlev",
      "   1  \"pen\"" + blanks(8) + "       6",
  };
  ASSERT_EQ(got.size(), 6 + want.size());
  EXPECT_EQ(got[1], trait_header);
  EXPECT_EQ(got[5], " Same model for all traits");
  EXPECT_EQ(std::vector<std::string>(got.begin() + 6, got.end()), want);
}

// One trait: no pair table, no trait headers of covariables or control
// variables, the fixed effects under trait 1's header; sections of terms
// the model lacks are absent; a count too wide for its field is starred.
TEST_F(ModelSummary, OneTrait) {
  bare_traits(1);
  model.trait(1) = "bwt";
  means.nrec(1) = 123456789;
  means.nrecskip(1) = 230;
  numbers.mfix = 1;
  numbers.nfix(1) = 1;
  model.fixed(1, 1) = "sex";
  levels.fx_nlev.assign(1, 1, 2);
  write_modelsum();
  EXPECT_EQ(body(), (std::vector<std::string>{
                        " No. of traits" + blanks(10) + "=   1",
                        trait_header,
                        "   1  \"bwt\"" + blanks(8) + "********" + blanks(2) + "  0.00000    " + "  0.00000    " + " " +
                            "  0.00000    " + "  0.00000    ",
                        blanks(19) + "     230   records ignored ",
                        "",
                        " Fixed effects",
                        " 1 \"bwt\"" + blanks(15) + "nlev",
                        "   1  \"sex\"" + blanks(8) + "       2",
                    }));

  // Only part of the data read: no line of ignored records.
  options.nreconly = true;
  write_modelsum();
  EXPECT_EQ(body()[3], "");
}

// Wrapping after ten counts: continuation lines start at column 20, and a
// full last line is not followed by an empty one.
TEST_F(ModelSummary, PairTableWrapsAfterTenCounts) {
  auto counts = [](std::vector<std::int32_t> v) {
    std::string s;
    char field[16];
    for (auto n : v) {
      std::snprintf(field, sizeof field, "%8d", n);
      s += field;
    }
    return s;
  };
  for (std::int32_t nq : {10, 11, 20, 21}) {
    SCOPED_TRACE(nq);
    bare_traits(nq);
    write_modelsum();
    const auto got = body();
    std::vector<std::string> want = {"", " Numbers of individuals/records for pairs of traits "};
    auto add_wrapped = [&](std::string first, const std::vector<std::int32_t>& v) {
      for (std::size_t k = 0; k < v.size(); k += 10) {
        const std::vector<std::int32_t> part(v.begin() + static_cast<std::ptrdiff_t>(k),
                                             v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), k + 10)));
        want.push_back((k == 0 ? first : blanks(19)) + counts(part));
      }
    };
    std::vector<std::int32_t> columns;
    for (std::int32_t j = 1; j <= nq; ++j) columns.push_back(j);
    add_wrapped(blanks(19), columns);
    for (std::int32_t i = 1; i <= nq; ++i) {
      std::vector<std::int32_t> row;
      for (std::int32_t j = 1; j <= nq; ++j) row.push_back(i == j ? 10 * i : i > j ? 100 * i + j : 1000 * i + j);
      char head[32];
      std::snprintf(head, sizeof head, "%4d  \"t%d\"", i, i);
      std::string first = head;
      first.resize(19, ' ');
      add_wrapped(first, row);
    }
    ASSERT_EQ(got.size(), 2 + static_cast<std::size_t>(nq) + want.size());
    EXPECT_EQ(std::vector<std::string>(got.begin() + 2 + nq, got.end()), want);
  }
}

// A name that reaches column 20 loses its closing quote and its characters
// from there on to the count written at column 20; in the trait headers the
// column headings overwrite the end of a long name in the same way.
TEST_F(ModelSummary, LongNamesAreOverwrittenByTheNextColumn) {
  bare_traits(3);
  model.trait(1) = "abcdefghijk";           // 11: fits with its quote
  model.trait(2) = "abcdefghijkl";          // 12: loses the quote
  model.trait(3) = "abcdefghijklmnopqrst";  // 20: loses its end
  numbers.mfix = 1;
  numbers.nfix.assign(1, 3, 1);
  numbers.mcov = 1;
  numbers.ncov.assign(1, 3, 1);
  for (int t = 1; t <= 3; ++t) model.fixed(1, t) = model.covar(1, t) = model.trait(t);
  levels.fx_nlev.assign(1, 3, 4);
  means.cv_nrec.assign(1, 3, 7);
  for (auto* m : {&means.cv_xbar, &means.cv_sdev, &means.cv_min, &means.cv_max}) m->assign(1, 3, 0.0);
  mudmap.cv_nested.assign(1, 3, false);
  write_modelsum();
  const auto got = body();
  auto starting = [&](const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& l : got)
      if (l.rfind(prefix, 0) == 0) found.push_back(l);
    return found;
  };
  const std::string zeros = "  0.00000    " + std::string("  0.00000    ") + " " + "  0.00000    " + "  0.00000    ";
  // Trait table, pair rows, covariables and fixed effects of the three
  // traits: a 20-character name's closing quote lies beyond the count's
  // field and stays.
  EXPECT_EQ(starting("   1  \"abcdefghijk"), (std::vector<std::string>{
                                                "   1  \"abcdefghijk\"      10  " + zeros,
                                                "   1  \"abcdefghijk\"      10    1002    1003",
                                                "   1  \"abcdefghijk\"       7  " + zeros,
                                                "   1  \"abcdefghijkl       7  " + zeros,
                                                "   1  \"abcdefghijkl       7\" " + zeros,
                                                "   1  \"abcdefghijk\"       4",
                                                "   1  \"abcdefghijkl       4",
                                                "   1  \"abcdefghijkl       4\"",
                                            }));
  EXPECT_EQ(starting("   2  \"abcdefghijk"), (std::vector<std::string>{
                                                "   2  \"abcdefghijkl      20  " + zeros,
                                                "   2  \"abcdefghijkl     201      20    2003",
                                            }));
  EXPECT_EQ(starting("   3  \"abcdefghijk"), (std::vector<std::string>{
                                                "   3  \"abcdefghijkl      30\" " + zeros,
                                                "   3  \"abcdefghijkl     301     302      30",
                                            }));
  // Covariable and fixed-effect trait headers.
  EXPECT_EQ(starting(" 3\""), (std::vector<std::string>{" 3\"abcdefghijklmnopqrstnrec" + blanks(7) + "mean" + blanks(9) +
                                                      "sdev" + blanks(10) + "min." + blanks(9) + "max."}));
  EXPECT_EQ(starting(" 3 \"abcdefghijklmnopqrs"), (std::vector<std::string>{" 3 \"abcdefghijklmnopqrsnlev"}));
  model.trait(3) = "abcdefghijklmnopqrs";  // 19: loses only its quote
  write_modelsum();
  bool found = false;
  for (const auto& l : body()) found = found || l == " 3 \"abcdefghijklmnopqrsnlev";
  EXPECT_TRUE(found);
}

// With the measurement-error covariances of random-regression traits set
// to zero the table is printed as counted and then negated, also with one
// trait; model.tex shows the negated counts.
TEST_F(ModelSummary, PairTableNegatedAfterPrinting) {
  bare_traits(2);
  combinations.rrmecovs0 = true;
  options.texfile = true;
  write_modelsum();
  const auto got = body();
  ASSERT_GE(got.size(), 9u);
  EXPECT_EQ(got[7], "   1  \"t1\"" + blanks(9) + "      10    1002");
  EXPECT_EQ(got[8], "   2  \"t2\"" + blanks(9) + "     201      20");
  EXPECT_EQ(combinations.pairs(1, 1), -10);
  EXPECT_EQ(combinations.pairs(1, 2), -1002);
  EXPECT_EQ(combinations.pairs(2, 1), -201);
  EXPECT_EQ(combinations.pairs(2, 2), -20);
  const auto tex = lines_of(dir_.read("model.tex"));
  ASSERT_GE(tex.size(), 3u);
  EXPECT_EQ(tex[tex.size() - 3], "\\trr1&     -10&   -1002\\\\");
  EXPECT_EQ(tex[tex.size() - 2], "\\trr2&    -201&     -20\\\\");

  bare_traits(1);
  combinations.pairs(1, 1) = 5;
  write_modelsum();
  EXPECT_EQ(combinations.pairs(1, 1), -5);
}

TEST_F(ModelSummary, LatexTablesOfTwoTraits) {
  two_trait_model();
  options.texfile = true;
  options.details = true;
  const Outcome r = capture([] { write_modelsum(); });
  EXPECT_FALSE(r.stopped) << r.stop;
  EXPECT_EQ(r.out, " start model.tex\n end model.tex\n");
  EXPECT_EQ(dir_.read("model.tex"),
            "\\newcommand{\\trr1}{wt}\n"
            "\\newcommand{\\trr2}{height}\n"
            "\\begin{table}\n"
            "\\caption{Characteristics of the data structure}\n"
            "\\begin{tabular}{@{}l rrrrr@{} }\n"
            "\\toprule\n"
            "Trait & No. rec.s & Mean & S.Dev. & Min. & Max. \\\\ \n"
            "\\midrule\n"
            " \\trr1&     100&   2.50000    &  0.500000E-01&  -3.00000    &  0.123457E+07\\\\\n"
            " \\trr2&      80&   100.250    &   12.0000    &   0.00000    &   250.500    \\\\\n"
            "\\bottomrule\\end{tabular}\\end{table}\n"
            "\\begin{table}\n"
            "\\caption{No. of individuals with pairs of traits}\n"
            "\\begin{tabular}{@{}l rr@{} }\n"
            "\\toprule\n"
            "&\\trr1&\\trr2 \\\\\n"
            "\\midrule\n"
            "\\trr1&     100&      75\\\\\n"
            "\\trr2&      70&      80\\\\\n"
            "\\bottomrule\\end{tabular}\\end{table}\n");
}

// One trait: no pair table. Many traits: two-digit commands, repeat counts
// of two digits, and the column layout goes on in a second line
// from the 29th trait on.
TEST_F(ModelSummary, LatexTablesOfOneAndOfManyTraits) {
  options.texfile = true;
  bare_traits(1);
  write_modelsum();
  auto tex = lines_of(dir_.read("model.tex"));
  ASSERT_EQ(tex.size(), 9u);
  EXPECT_EQ(tex[0], "\\newcommand{\\trr1}{t1}");
  EXPECT_EQ(tex[7], " \\trr1&      10&   0.00000    &   0.00000    &   0.00000    &   0.00000    \\\\");
  EXPECT_EQ(tex[8], "\\bottomrule\\end{tabular}\\end{table}");

  for (std::int32_t nq : {28, 29}) {
    SCOPED_TRACE(nq);
    bare_traits(nq);
    write_modelsum();
    tex = lines_of(dir_.read("model.tex"));
    // After the commands, the table of traits and the pair table's first two lines.
    const std::size_t spec = 2 * static_cast<std::size_t>(nq) + 9;
    ASSERT_GT(tex.size(), spec + 4);
    EXPECT_EQ(tex[9], "\\newcommand{\\trr10}{t10}");
    EXPECT_EQ(tex[static_cast<std::size_t>(nq) + 6 + 9].substr(0, 8), " \\trr10&");
    std::string head;
    for (int i = 1; i <= nq; ++i) head += "&\\trr" + std::to_string(i);
    if (nq == 28) {
      EXPECT_EQ(tex[spec], "\\begin{tabular}{@{}l " + std::string(28, 'r') + "@{} }");
      EXPECT_EQ(tex[spec + 2], head + " \\\\");
    } else {
      EXPECT_EQ(tex[spec], "\\begin{tabular}{@{}l " + std::string(29, 'r'));
      EXPECT_EQ(tex[spec + 1], "@{} }");
      EXPECT_EQ(tex[spec + 3], head + " \\\\");
    }
    EXPECT_EQ(tex.back(), "\\bottomrule\\end{tabular}\\end{table}");
    const std::string& last_row = tex[tex.size() - 2];
    EXPECT_EQ(last_row.substr(0, 16), "\\trr" + std::to_string(nq) + "&    " + std::to_string(100 * nq + 1) + "&");
    EXPECT_EQ(last_row.size(), 4 + 2 + 9 * static_cast<std::size_t>(nq) + 2);
    EXPECT_EQ(last_row.substr(last_row.size() - 11), "&     " + std::to_string(10 * nq) + "\\\\");
  }
}

// Each run replaces SumModel.out and model.tex from their start; a run
// without LaTeX output leaves model.tex alone.
TEST_F(ModelSummary, FilesAreReplacedAndModelTexOnlyOnRequest) {
  { std::ofstream("SumModel.out") << std::string(5000, '~') << '\n'; }
  { std::ofstream("model.tex") << "old\n"; }
  bare_traits(1);
  write_modelsum();
  EXPECT_EQ(dir_.read("SumModel.out").find('~'), std::string::npos);
  EXPECT_EQ(dir_.read("model.tex"), "old\n");
  options.texfile = true;
  { std::ofstream("model.tex") << std::string(5000, '~') << '\n'; }
  write_modelsum();
  EXPECT_EQ(dir_.read("model.tex").find('~'), std::string::npos);

  filenames.summodfile = "Model2.out";
  write_modelsum();
  EXPECT_TRUE(dir_.exists("Model2.out"));
}

// A summary file that cannot be created stops the run with its name
// instead of leaving the run without its report.
TEST_F(ModelSummary, FileThatCannotBeCreatedStopsTheRun) {
  bare_traits(1);
  std::filesystem::create_directory("Taken.out");
  filenames.summodfile = "Taken.out";
  Outcome r = capture([] { write_modelsum(); });
  EXPECT_REFUSAL(r, "Cannot create the model summary \"Taken.out\"");

  filenames.summodfile = "SumModel.out";
  options.texfile = true;
  std::filesystem::create_directory("model.tex");
  r = capture([] { write_modelsum(); });
  EXPECT_REFUSAL(r, "Cannot create the LaTeX file \"model.tex\"");
  EXPECT_TRUE(dir_.exists("SumModel.out"));
}

}  // namespace
}  // namespace tarsil::testing
