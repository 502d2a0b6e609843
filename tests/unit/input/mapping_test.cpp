// Model mapping: whole parameter files read and mapped onto their data
// layouts, for each kind of model term and each analysis type, and the
// refusals with their messages.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mapping_fixture.h"
#include "state/datafile.h"
#include "input/mapping/model2mudmap.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/semiparam.h"
#include "state/singlestep.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace tarsil::testing {
namespace {

// ---- whole models ---------------------------------------------------------

const char* kUni = R"(DATA d.dat
animal
dam 400
herd 10
year 20
age
bwt
END
PEDS p.ped
ANALYSIS UNI
MODEL
FIX herd
FIX year*herd
COV age(-2)
RAN animal NRM
RAN dam
TR bwt
END
VAR animal 1
1.0
VAR dam 1
1.0
VAR residual 1
1.0
)";

// Expected column numbers are places in the DATA list of kUni, counted from 1: animal 1, dam 2,
// herd 3, year 4, age 5, bwt 6. Moving a line in that list shifts them all, so list and
// expectations change together.
TEST(ModelMapping, UnivariateAnimalModel) {
  MapResult r = map_par(kUni);
  // Fatal on purpose: the state blocks are globals, and after a stop the mapping has not filled
  // them, so the checks below would report on half-built state instead of on the stop itself.
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(numbers.mfix, 2);
  EXPECT_EQ(numbers.mcov, 1);
  EXPECT_EQ(numbers.mext, 0);
  EXPECT_EQ(numbers.mrand, 2);
  // Without an EXT line the table of extra effects is not allocated at all, so code reading it has
  // to look at mext or at the allocation first.
  EXPECT_FALSE(mudmap.ex_dcolno.allocated());
  EXPECT_EQ(mudmap.tr_dcolno(1), 6);
  EXPECT_EQ(mudmap.tr_trno(1), 1);
  EXPECT_EQ(mudmap.fx_dcolno(1, 1), 3);
  EXPECT_FALSE(mudmap.fx_interact(1, 1));
  EXPECT_EQ(mudmap.fx_dcolno2(1, 1), 0);
  // year*herd takes two columns: the first factor goes to fx_dcolno (year, 4) and the second to
  // fx_dcolno2 (herd, 3). For the plain effect herd above, the second column is 0.
  EXPECT_TRUE(mudmap.fx_interact(2, 1));
  EXPECT_EQ(mudmap.fx_dcolno(2, 1), 4);
  EXPECT_EQ(mudmap.fx_dcolno2(2, 1), 3);
  // The limit comes from the largest fixed effect. The interaction counts as the product of its
  // factors, 20 * 10 = 200, which outweighs the 10 levels of herd alone.
  EXPECT_EQ(levels.fx_maxlev, 215);  // 200 levels: nearest to 210, and 5 more
  // nfxx counts the fixed effects together with the mean, when one is fitted, while nfix leaves
  // the mean out.
  EXPECT_EQ(numbers.nfxx(1), numbers.nfix(1) + (model.mean(1) ? 1 : 0));
  EXPECT_EQ(mudmap.cv_dcolno(1, 1), 5);
  EXPECT_EQ(mudmap.cv_type(1, 1), "POL");
  EXPECT_FALSE(mudmap.cv_nested(1, 1));
  // age(-2) runs from order 0 to order 2, so nfr below comes to 2 - 0 + 1 = 3 regressions for this
  // one covariable.
  EXPECT_EQ(model.nreg0(1, 1), 0);
  EXPECT_EQ(model.nreg(1, 1), 2);
  EXPECT_EQ(numbers.nfr(1), 3);
  EXPECT_EQ(mudmap.rn_dcolno(1, 1), 1);
  EXPECT_EQ(mudmap.rn_dcolno(2, 1), 2);
  EXPECT_EQ(model.ngeneff(1), 1);
  // animal has no level count in DATA and is accepted without one, being NRM; the maximum
  // therefore rests on dam alone. The case RandomWithoutLevels shows that an effect without
  // relationships is refused when its count is missing.
  EXPECT_EQ(levels.rn_maxlev, 400);
  EXPECT_EQ(mudmap.subject(1), 1);  // the NRM effect gives the subject
  EXPECT_EQ(model.kranno(1, 1), 1);
  EXPECT_EQ(model.kranno(2, 1), 2);
  EXPECT_EQ(model.nranno(2, 1), 2);
  EXPECT_EQ(model.nnq(1), 1);
  EXPECT_EQ(rt(model.kovrnd(1)), "NRM");
  // RAN dam names no covariance option, which maps to IDE. rt drops trailing blanks before the
  // comparison.
  EXPECT_EQ(rt(model.kovrnd(2)), "IDE");
  EXPECT_EQ(mudmap.miss_iq(1, 1), 0);
  // -1 says that the effect belongs to no correlated pair; for the same reason kranno2, the table
  // for the second effects of pairs, stays unallocated at the end of this test.
  EXPECT_EQ(model.mark_sigam(1, 1), -1);
  EXPECT_EQ(model.kqrun(1, 0), 1);
  EXPECT_EQ(model.kqrun(1, 3), 1);  // the two columns after the matrices list all traits
  EXPECT_EQ(model.kqrun(1, 4), 1);
  EXPECT_FALSE(options.fa_model);
  EXPECT_FALSE(model.kranno2.allocated());
}

// The traits are unequal on purpose: "NRM 1 3" fits animal to traits 1 and 3 and leaves trait 2
// with pe alone. Hence the matrix of animal has order 2 and that of pe order 3. Matrix values are
// given as a triangle, row by row from the diagonal: 1 0 0 1 0 1 is the identity of order 3.
const char* kThreeTraits = R"(DATA d.dat
TR1 animal
TR1 pe 50
TR1 herd 10
TR1 y1
TR2 animal
TR2 pe 60
TR2 herd 12
TR2 y2
TR3 animal
TR3 pe 50
TR3 herd 10
TR3 y3
END
PEDS p.ped
ANALYSIS MUV 3
MODEL
FIX herd
RAN animal NRM 1 3
RAN pe IDE
TR y1 1
TR y2 2
TR y3 3
END
VAR animal 2
1 0 1
VAR pe 3
1 0 0 1 0 1
VAR residual 3
1 0 0 1 0 1
)";

// Checks the two numberings of random effects against each other: by covariance matrix over all
// traits, and by place within one trait. They differ as soon as a trait lacks an effect, which is
// what trait 2 provides.
TEST(ModelMapping, MultivariateNumberingOfRandomEffects) {
  MapResult r = map_par(kThreeTraits);
  ASSERT_FALSE(r.stopped) << r.out;
  for (int t = 1; t <= 3; ++t) EXPECT_EQ(mudmap.tr_trno(t), t);
  // The largest count over the traits decides: 12 levels plus 5 percent is 12.6, rounded to 13,
  // and 5 more give 18.
  EXPECT_EQ(levels.fx_maxlev, 18);  // 12 levels
  EXPECT_EQ(levels.rn_maxlev, 60);
  // kranno goes from matrix and trait to the effect's place within the trait, with 0 for not
  // fitted; nranno goes back from place to matrix. For trait 2, pe (matrix 2) is the first effect,
  // so kranno(2, 2) is 1, nranno(1, 2) is 2, and nranno(2, 2) is 0 as there is no second effect.
  const int kranno1[] = {1, 0, 1}, kranno2[] = {2, 1, 2}, nranno1[] = {1, 2, 1}, nranno2[] = {2, 0, 2};
  for (int t = 1; t <= 3; ++t) {
    EXPECT_EQ(model.kranno(1, t), kranno1[t - 1]);
    EXPECT_EQ(model.kranno(2, t), kranno2[t - 1]);
    EXPECT_EQ(model.nranno(1, t), nranno1[t - 1]);
    EXPECT_EQ(model.nranno(2, t), nranno2[t - 1]);
    EXPECT_EQ(model.kqrun(t, 0), t);
  }
  // nnq is the number of traits behind a matrix: two for animal, three for pe.
  EXPECT_EQ(model.nnq(1), 2);
  EXPECT_EQ(model.nnq(2), 3);
  // kqrun gives the trait behind a row of a matrix. The rows of animal are traits 1 and 3, so row
  // 2 leads to trait 3; for pe, row and trait agree.
  EXPECT_EQ(model.kqrun(1, 1), 1);
  EXPECT_EQ(model.kqrun(2, 1), 3);
  EXPECT_EQ(model.kqrun(3, 2), 3);
  EXPECT_EQ(mudmap.miss_iq(2, 2), -1);  // trait 2 has one random effect only
  EXPECT_EQ(mudmap.subject(1), 1);
  EXPECT_EQ(mudmap.subject(2), 2);  // its only effect, pe, gives the subject
  EXPECT_EQ(mudmap.subject(3), 1);
  // -99 marks a place with no effect. It has to stay apart from -9, which stands for the
  // genetic-groups effect that has no data column.
  EXPECT_EQ(mudmap.rn_dcolno(2, 2), -99);
}

// Without TR prefixes all three traits share one column list: animal 1, herd 2, grp 3, age 4,
// visit 5, then y1 to y3 in 6 to 8. The nesting factor grp stands on an EXT line and not on a FIX
// line, so the search for it has to go beyond the fixed effects.
const char* kEqualModel = R"(DATA d.dat
animal
herd 10
grp 4
age
visit 9
y1
y2
y3
END
PEDS p.ped
ANALYSIS MUV 3
MODEL EQ
FIX herd
COV grp*age(5,BSPC)
EXT grp
RAN animal NRM
TR y1 1
TR y2 2
TR y3 3
END
SPECIAL
RPTCOV tselect visit
END
VAR animal 3
1 0 0 1 0 1
VAR residual 3
1 0 0 1 0 1
)";

TEST(ModelMapping, EqualModelMapsTraitOneAndCopies) {
  MapResult r = map_par(kEqualModel);
  // read_ok is asserted before the stop, so that a refusal by the reader is not mistaken for one
  // by the mapping.
  ASSERT_TRUE(r.read_ok) << r.out;
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_NE(r.out.find("WARNING : You have chosen to fit a regression on a spline function"), std::string::npos);
  // The warning and its caution, which names the feature, are in the log too.
  EXPECT_NE(r.log.find("WARNING : You have chosen to fit a regression on a spline function"), std::string::npos);
  EXPECT_NE(r.log.find("Not fully tested: a spline regression on a nested covariable"), std::string::npos) << r.log;
  // The printed line holds the column of visit for each of the three traits (5) and then its
  // number of levels (9), the same values that peq_dcolno and tv_maxlev are checked for below.
  EXPECT_NE(r.out.find(" peqcolumn           5           5           5           9"), std::string::npos) << r.out;
  for (int t = 1; t <= 3; ++t) {
    // Trait 1 for each of them: there is a single data section, and the lookups for traits 2 and 3
    // have to go to it and not to sections of their own.
    EXPECT_EQ(mudmap.tr_trno(t), 1);
    EXPECT_EQ(mudmap.fx_dcolno(1, t), 2);
    EXPECT_EQ(numbers.nfxx(t), numbers.nfxx(1));
    EXPECT_EQ(mudmap.ex_dcolno(1, t), 3);
    EXPECT_EQ(mudmap.cv_dcolno(1, t), 4);
    EXPECT_TRUE(mudmap.cv_nested(1, t));
    EXPECT_EQ(mudmap.cv_nestcolno(1, t), 3);
    // The negative number tells code that reads it that grp is not among the fixed effects; a
    // positive one would be taken as an index into them.
    EXPECT_EQ(mudmap.cv_nesteffno(1, t), -1);
    // The option BSPC is split in two: the type keeps the first three letters and the degree
    // letter C becomes 3 in covdegree.
    EXPECT_EQ(mudmap.cv_type(1, t), "BSP");
    EXPECT_EQ(model.covdegree(1, t), 3);
    EXPECT_EQ(numbers.nfr(t), 5);
    EXPECT_EQ(mudmap.rn_dcolno(1, t), 1);
    EXPECT_EQ(mudmap.subject(t), 1);
    EXPECT_EQ(model.kranno(1, t), 1);
    EXPECT_EQ(model.nranno(1, t), 1);
    EXPECT_EQ(mudmap.miss_iq(1, t), 0);
    EXPECT_EQ(mudmap.peq_dcolno(t), 5);
  }
  // The trait columns are the one part of the map that may not be copied from trait 1: each trait
  // keeps its own.
  EXPECT_EQ(mudmap.tr_dcolno(1), 6);
  EXPECT_EQ(mudmap.tr_dcolno(2), 7);
  EXPECT_EQ(mudmap.tr_dcolno(3), 8);
  EXPECT_TRUE(options.nestedcov);
  EXPECT_EQ(levels.ex_maxlev, 4);
  EXPECT_EQ(levels.tv_maxlev, 9);
}

// The joint matrix has order 3 because dir is fitted to traits 1 and 2 and mat to trait 1 only: 2
// + 1 rows. The sections also differ in length, so y is column 4 for trait 1 and column 3 for
// trait 2.
const char* kPair = R"(DATA d.dat
TR1 dir
TR1 mat
TR1 herd 10
TR1 y1
TR2 dir
TR2 herd 12
TR2 y2
END
PEDS p.ped
ANALYSIS MUV 2
MODEL
FIX herd
RAN dir NRM
RAN mat NRM 1
TR y1 1
TR y2 2
END
VAR dir+mat 3
1 0 0 1 0 1
VAR residual 2
1 0 1
)";

// Follows a pair through the mapping: both effects share matrix 1, and each trait needs to know
// which of its effects are in the pair and where their rows begin.
TEST(ModelMapping, CorrelatedPairMapsBothEffects) {
  MapResult r = map_par(kPair);
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(model.ksigam(1), -1);
  // nnq counts the traits of the pair's first effect and nnq2 those of its second; their sum, 2 +
  // 1 = 3, is the order of the joint matrix.
  EXPECT_EQ(model.nnq(1), 2);
  EXPECT_EQ(model.nnq2(1), 1);
  // The rows of the joint matrix hold dir first, for traits 1 and 2, and then mat for trait 1, so
  // kqrun reads 1, 2, 1.
  EXPECT_EQ(model.kqrun(1, 1), 1);
  EXPECT_EQ(model.kqrun(2, 1), 2);
  EXPECT_EQ(model.kqrun(3, 1), 1);
  EXPECT_EQ(model.mark_sigam(1, 1), 1);
  EXPECT_EQ(model.mark_sigam(2, 1), 2);
  // add_sigam is the number of rows to skip before those of the effect: the rows of mat come after
  // the two of dir, while those of dir start at once, with 0.
  EXPECT_EQ(model.add_sigam(2, 1), 2);
  EXPECT_EQ(model.add_sigam(1, 2), 0);
  // For the second effect of a pair, kranno2 and nranno2 do what kranno and nranno do for the
  // first: mat is effect 2 of trait 1, and effect 2 leads back to matrix 1.
  EXPECT_EQ(model.kranno2(1, 1), 2);
  EXPECT_EQ(model.nranno2(2, 1), 1);
  EXPECT_EQ(rt(model.kovrnd(1)), "NRM");
  EXPECT_EQ(mudmap.subject(1), 1);
  EXPECT_EQ(mudmap.subject(2), 1);
  EXPECT_NE(r.out.find("Option for covariances between random effects had very little testing !!!"),
            std::string::npos);
  EXPECT_NE(r.out.find("TARSIL is work in progress"), std::string::npos);  // two traits: caution
  // The warning and the caution, which names the feature, reach the log.
  EXPECT_NE(r.log.find("Option for covariances between random effects had very little testing !!!"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("Not fully tested: a pair of correlated random effects (A+B) with more than one trait"),
            std::string::npos)
      << r.log;
}

// The two random effects differ in basis and order but share the control variable dim. The spline
// type is in lower case on purpose, so that the folding of options to upper case is covered too.
const char* kRandomRegression = R"(DATA d.dat
id
pe 500
herd 10
dim 300
y
END
PEDS p.ped
ANALYSIS RR
MODEL
FIX herd
COV dim(3,LEG)
RAN id(3,LEG) NRM
RAN pe(2,bspq)
RRC dim
TR y
END
VAR id 3
1 0 0 1 0 1
VAR pe 2
1 0 1
VAR residual 1 HOM
1.0
)";

// The codes in irtype are those that the test of check_rropt lists: 1 for LEG and 2 for BSP.
// spldegree is 2 for the letter q and stays 0 for an effect that is not a spline.
TEST(ModelMapping, RandomRegressionTerms) {
  MapResult r = map_par(kRandomRegression);
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_TRUE(options.legendre);
  EXPECT_EQ(mudmap.cv_type(1, 1), "LEG");
  EXPECT_EQ(mudmap.rn_dcolno(1, 1), 1);
  EXPECT_EQ(mudmap.rn_dcolno(2, 1), 2);
  EXPECT_EQ(model.kfitrnd(1, 1), 3);
  EXPECT_EQ(model.irtype(1, 1), 1);
  EXPECT_EQ(model.spldegree(1, 1), 0);
  EXPECT_EQ(model.kfitrnd(2, 1), 2);
  EXPECT_EQ(model.irtype(2, 1), 2);
  EXPECT_EQ(model.spldegree(2, 1), 2);
  EXPECT_EQ(model.irmeta(1, 1), 1);
  EXPECT_EQ(model.irmeta(2, 1), 1);
  EXPECT_EQ(model.jrmeta(1, 1), 2);  // the later effect on the same control variable
  // dim is found like any other data column, as number 4, and needs a level count; the case
  // ControlVariableWithoutLevels shows the refusal when there is none.
  EXPECT_EQ(mudmap.mm_dcolno(1, 1), 4);
  EXPECT_EQ(levels.mm_maxlev, 300);
  EXPECT_EQ(levels.rn_maxlev, 500);
  // Index 0 stands for the residuals. The VAR line of the residuals names no control variable, and
  // with a single RRC line they get number 1.
  EXPECT_EQ(model.kkmeta(0), 1);
  EXPECT_EQ(model.kkmeta(1), 1);
  EXPECT_EQ(model.ksfit(1, 1), 3);
  EXPECT_EQ(model.ksfit(2, 1), 2);
  EXPECT_EQ(model.rrtype(2), 2);
  EXPECT_EQ(model.rrdegree(2), 2);
  // The largest order of fit among the effects on control variable 1: of 3 for id and 2 for pe, it
  // is 3.
  EXPECT_EQ(model.mrrfit(1), 3);
  EXPECT_EQ(model.kqrun(1, 3), 0);  // not filled in random-regression analyses
}

// ---- refusals -------------------------------------------------------------

struct Refusal {
  // Becomes part of the test's name, so it has to be unique within the table and made of letters
  // and digits: gtest takes no blanks or punctuation there.
  const char* name;
  std::string par;
  std::vector<std::string> lines;  // lines expected on the screen, in order
  // Runs between the reader and the mapping. The default does nothing; a case that needs weights
  // sets them here, since map_par_with resets their block before the file is read.
  std::function<void()> tweak = [] {};
  std::string stop_text = "";  // the text of the stop, when it matters
};

// A univariate model on a layout with level counts; the model lines and
// covariance blocks are given per case.
std::string uni(const std::string& model_lines, const std::string& vars = "VAR animal 1\n1.0\n",
                const std::string& analysis = "UNI", const std::string& extra_columns = "") {
  // The column numbers that messages and checks rely on are animal 1, animal2 2, pe 3, herd 4,
  // year 5, sex 6, age 7, dim 8, time 9, big 10, big2 11. Extra columns go in after these and
  // before y, so that none of them moves. year and age have no level count, which the cases on
  // missing levels depend on.
  return "DATA d.dat\nanimal 1000\nanimal2 1000\npe 100\nherd 10\nyear\nsex 2\nage\ndim 300\ntime 300\nbig 100000\n"
         "big2 100000\n" +
         extra_columns + "y\nEND\nPEDS p.ped\nANALYSIS " + analysis + "\nMODEL\n" + model_lines +
         "TR y\nEND\n" + vars +
         (analysis == "RR" ? "VAR residual 1 HOM\n1.0\n" : "VAR residual 1\n1.0\n");
}

std::string without_peds(std::string s) {
  auto at = s.find("PEDS p.ped\n");
  // 11 is the length of the searched line with its newline, so no empty line is left behind. Text
  // without the line is returned unchanged.
  if (at != std::string::npos) s.erase(at, 11);
  return s;
}

// The first and last line of the framed message. Cases list them around their own lines where the
// frame is part of what is checked; a missing frame line in a case means that it is not checked
// there.
const std::string kHead = " ***** ERROR  mapping model to data file *****";
const std::string kTail = " Please check the parameter file - something is not quite right!";

// The number (from 1) of the first line of text that is exactly line.
int line_no(const std::string& text, const std::string& line) {
  std::size_t b = 0;
  for (int n = 1; b < text.size(); ++n) {
    const std::size_t e = text.find('\n', b);
    // Compares the whole stretch up to the newline, so a longer line that merely begins with the
    // wanted text does not count as a match.
    if (text.compare(b, e - b, line) == 0) return n;
    b = e + 1;
  }
  return -1;
}

std::vector<Refusal> refusals() {
  // A matrix of order 3 for cases that fit animal with order 3. A triangle of order n has n(n+1)/2
  // values, here 6.
  std::string rrvars = "VAR animal 3\n1 0 0 1 0 1\n";
  // Order 2 in the model against a matrix of order 3. The text is kept in a variable because the
  // expected message names the line of VAR animal, which line_no counts in this same text.
  const std::string rr_order = uni("RAN animal(2,LEG) NRM\nRRC dim\n", rrvars, "RR");
  // Two cases sit at the edge of 32-bit counts. big*big2 has 100000 * 100000 = 10000000000 levels,
  // so the product itself is too large. m1*m2 has 50000 * 42949 = 2147450000, still below
  // 2147483647, and is refused only because the margin of 5 percent and 5 no longer fits. Blanks
  // inside the expected lines count, as numbers are printed in fixed-width fields.
  return {
      {"NameNotInData", uni("FIX hrd\nRAN animal NRM\n"),
       {kHead, " Variable in MODEL not found in DATA : \"hrd\"", " Trait no.           1           1", kTail}},
      {"CaseMatters", uni("FIX Herd\nRAN animal NRM\n"),
       {" Variable in MODEL not found in DATA : \"Herd\""}},
      {"FixedWithoutLevels", uni("FIX year\nRAN animal NRM\n"),
       {kHead, " No max. no. of levels specified for \"year\"?", kTail}},
      {"InteractionWithoutLevels", uni("FIX herd*year\nRAN animal NRM\n"),
       {" No max. no. of levels specified for \"herd*year\" ?"}},
      {"InteractionEmptyFactor", uni("FIX herd*\nRAN animal NRM\n"),
       {" Variable in MODEL not found in DATA : \"\""}},
      {"InteractionBeyondFourBytes", uni("FIX big*big2\nRAN animal NRM\n"),
       {kHead, " No. of levels of interaction \"big*big2\" too large : 10000000000"}},
      {"MarginBeyondFourBytes",
       uni("FIX m1*m2\nRAN animal NRM\n", "VAR animal 1\n1.0\n", "UNI", "m1 50000\nm2 42949\n"),
       {kHead, " Max. no. of levels of fixed effects too large :  2147450000"}},
      {"CovariableNamedAsGeneticGroups",
       uni("COV gg(2)\nRAN animal NRM\nRAN gg\n", "VAR animal 1\n1.0\nVAR gg 1\n1.0\nSPECIAL\nGENGROUPS gg 4\nEND\n"),
       {kHead, " No data column for \"gg\" : it is the effect of the genetic groups", kTail}},
      {"RandomWithoutLevels", uni("RAN animal NRM\nRAN year\n", "VAR animal 1\n1.0\nVAR year 1\n1.0\n"),
       {" No max. no. of levels specified for \"year\" ?"}},
      {"ExtraWithoutLevels", uni("EXT year\nRAN animal NRM\n"),
       {" No max. no. of levels specified for \"year\" ?"}},
      {"NestingEffectNotInModel", uni("COV herd*age(2)\nRAN animal NRM\n"),
       {kHead, " Error : Cannot find FE for nested covariable ", "         Covariable   : herd*age(2)",
        "         Fixed effect : herd", "         Data column no. - covar.           7",
        "         Data column no. - f.eff.           4", kTail}},
      {"CovariableTypeTooShort", uni("COV age(3,LE)\nRAN animal NRM\n"),
       {" Error : Covariable type too short : \"LE\""}},
      {"CovariableTypeInvalid", uni("COV age(3,ABC)\nRAN animal NRM\n"),
       {" Error : Invalid type of covariable ABC"}},
      {"CovariableSplineWithoutDegree", uni("COV age(5,BSP)\nRAN animal NRM\n"),
       {" Invalid option for degree of spline \"X\" in \"age(5,BSP)\"",
        " -> the letter after BSP gives the degree of the B-spline: L (linear), Q (quadratic), C (cubic)",
        "    or 0 (step function), for example \"age(5,BSPC)\"", kTail}},
      {"CovariableSplineDigitDegree", uni("COV age(5,BSP3)\nRAN animal NRM\n"),
       {" Invalid option for degree of spline \"3\" in \"age(5,BSP3)\"",
        " -> the letter after BSP gives the degree of the B-spline: L (linear), Q (quadratic), C (cubic)",
        "    or 0 (step function), for example \"age(5,BSPC)\"", kTail}},
      {"CovariableUserBasisMinus", uni("COV age(-3,USR)\nRAN animal NRM\n"),
       {kHead, "  Minus sign for no. of regression coefficients invalid", "  for USR defined basis function !", kTail}},
      {"TwoRandomEffectsNoSubject", uni("RAN pe\nRAN animal NRM\n", "VAR pe 1\n1.0\nVAR animal 1\n1.0\n"),
       {kHead, " The model given does not allow TARSIL to determine the SUBJECT of recording",
        " Please add a SUBJ statement in MODEL part", kTail}},
      {"CovarianceMatrixTooLarge", uni("RAN animal NRM\n", "VAR animal 2\n1 0 1\n"),
       {kHead, " Mismatch: size of cov. matrix & model spec.s ", " Random effect: \"animal\"",
        " Dimension of covariance matrix given              2",
        " No. of traits this effect is fitted for           1", kTail}},
      {"PairOfOneEffectTwice", uni("RAN animal NRM\n", "VAR animal+animal 2\n1 0 1\n"),
       {kHead, " Correlated REs same ? animal+animal", kTail}},
      {"PairOrderMismatch", uni("RAN animal NRM\nRAN animal2 NRM\n", "VAR animal+animal2 1\n1\n"),
       {" Correlated random effects \"animal\" and \"animal2\": their joint VAR matrix \"animal+animal2\" has order 1",
        " ... but the two effects are fitted with 1 and 1 traits: give the joint matrix the order 2"}},
      {"PairWithIdentity", uni("RAN pe NRM\nRAN animal\nRAN animal2\n", "VAR pe 1\n1.0\nVAR animal+animal2 2\n1 0 1\n"),
       {" invalid cov option animal+animal2"}},
      {"PairOptionsDiffer", uni("RAN animal NRM\nRAN pe\n", "VAR animal+pe 2\n1 0 1\n"),
       {" covariance option 1st RE: NRM", " covariance option 2nd RE: IDE", kHead,
        " Invalid cov option 2 animal+pe"}},
      {"SecondSingleStepEffect",
       uni("RAN pe NRM\nRAN animal HIN\nRAN animal2 HIN\n",
           "VAR pe 1\n1.0\nVAR animal 1\n1.0\nVAR animal2 1\n1.0\n"),
       {" krndgin set to           2"}, [] {}, "exit \"TARSIL\""},
      {"PenalisedSplineWithoutStructure", uni("COV age(6,PSPC)\nRAN animal NRM\n"),
       {kHead, " Invalid covariance structure for penalised splines XXX", kTail}},
      {"SplineCovariableNotAvailable", uni("COV age(3,SPL)\nRAN animal NRM\n"),
       {" Covariable \"age(3,SPL)\": the type \"SPL\" is not available",
        " ... give B-splines (BSP with a degree letter, as BSPC) or penalised B-splines (PSP)"},
       [] {}, "exit \"TARSIL\""},
      {"RandomRegressionMissingBracket", uni("RAN animal(3,LEG NRM\nRRC dim\n", rrvars, "RR"),
       {" Missing \")\" in RR effect \"animal(3,LEG\""}},
      {"SireDamVarianceFromResidual", uni("RAN animal NRM\nRAN pe\n", "VAR animal 1\n1.0\nVAR pe 1\n1.0\n"),
       {" SD-Model - sire variance due to RE no.           0 residual", kHead,
        " could not find random effect for weight(s) residual pe"},
       [] {
         // The name residual is accepted for the sire variance and reported as effect number 0,
         // yet the run is expected to stop with this pair of names. The weight columns age and dim
         // exist, so the stop comes from the variances and not from the column lookup.
         weightedanal.useweights = true;
         weightedanal.weightname = "age";
         weightedanal.weightname2 = "dim";
         weightedanal.weigh_type = "sirdam";
         weightedanal.sirevar = "residual";
         weightedanal.damvar = "pe";
       }},
      {"RandomRegressionTypeTooShort", uni("RAN animal(3,LE) NRM\nRRC dim\n", rrvars, "RR"),
       {" RR type option too short \"animal(3,LE)\""}},
      {"RandomRegressionInvalidBasis", uni("RAN animal(3,XYZ) NRM\nRRC dim\n", rrvars, "RR"),
       {" Invalid option for RR basis function \"animal(3,XYZ)\""}},
      {"RandomRegressionSplineNoDegree", uni("RAN animal(3,BSP) NRM\nRRC dim\n", rrvars, "RR"),
       {" Invalid option for degree of spline \")\" in \"animal(3,BSP)\"",
        " -> the letter after BSP gives the degree of the B-spline: L (linear), Q (quadratic), C (cubic)",
        "    or 0 (step function), for example \"animal(3,BSPC)\"", kTail}},
      {"RandomRegressionNoControlMatch",
       uni("RAN animal(3,LEG,dim) NRM\nRAN pe(2,LEG) \nRRC dim\nRRC time\n", rrvars + "VAR pe 2\n1 0 1\n", "RR"),
       {"  No match for RR control variable found pe(2,LEG)           "}},
      {"RandomRegressionOrderSum", rr_order,
       {kHead, " Order of fit of random regression effect \"animal\" (covariance matrix 1) does not match its covariance matrix:",
        "    order of fit in the model 2",
        "    order of its covariance matrix 3 (VAR animal on line " + std::to_string(line_no(rr_order, "VAR animal 3")) +
            " of \"tarsil.par\")",
        " -> give the covariance matrix the order of the model (\"VAR animal 2\" with 3 values),",
        "    or fit the order of the covariance matrix in the model (order 3 on the RAN line of \"animal\")", kTail}},
      {"ControlVariableWithoutLevels", uni("RAN animal(3,LEG) NRM\nRRC year\n", rrvars, "RR"),
       {" No max. no. of levels specified for \"year\" ?"}},
      {"GeneticGroupAnimalMissing",
       without_peds(uni("SUB animal\nRAN animal\nRAN gg\n",
                        "VAR animal 1\n1.0\nVAR gg 1\n1.0\nSPECIAL\nGENGROUPS gg 4\nEND\n")),
       {" Parameter file \"tarsil.par\": no random effect for the genetic groups (GENGROUPS) to belong to",
        "  ... give the animal effect the covariance option GIN (a user-supplied inverse, as no pedigree is given)"}},
      {"MaceVarianceMissing", uni("RAN animal NRM\n"),
       {" wtcolumn           7", kHead, " could not find random effect for MACE weights dam"},
       [] {
         // The weight column age is found first and printed as column 7; the stop comes after
         // that, since no random effect of the model is called dam.
         weightedanal.useweights = true;
         weightedanal.weightname = "age";
         weightedanal.weigh_type = "macewt";
         weightedanal.macevar = "dam";
       }},
      {"WeightColumnMissing", uni("RAN animal NRM\n"),
       {" Variable in MODEL not found in DATA : \"wt\""},
       [] {
         // uni() has no column wt, so this stops in the column lookup, with the same message as an
         // unknown name in the MODEL block.
         weightedanal.useweights = true;
         weightedanal.weightname = "wt";
         weightedanal.weigh_type = "design";
       }},
      {"SubjectForTraitOneOnly", R"(DATA d.dat
TR1 animal
TR1 y1
TR2 animal
TR2 y2
END
PEDS p.ped
ANALYSIS MUV 2
MODEL
SUB animal 1
RAN animal NRM
TR y1 1
TR y2 2
END
VAR animal 2
1 0 1
VAR residual 2
1 0 1
)",
       {kHead, " error: subject must be set for all traits", "  no code \"\" for trait   2   2 ?", kTail}},
      {"ControlVariableOfResidualsMissing",
       uni("RAN animal(3,LEG,dim) NRM\nRRC dim\nRRC time\n", rrvars, "RR"),
       {kHead, " Control variable for ME var.s not found \"                    \"", kTail}},
      {"TimeIndicatorWithoutLevels", uni("RAN animal NRM\n", "VAR animal 1\n1.0\nSPECIAL\nRPTCOV tselect year\nEND\n"),
       {" No max. no. of levels specified for \"year\"?"}},
  };
}

class Refusals : public ::testing::TestWithParam<Refusal> {};

// Runs one entry of the table through reader and mapping. The reader has to accept the file, and
// the stop may not be an internal fault: a case that ends in a bound or allocation fault fails
// here even if its text were to match.
TEST_P(Refusals, StopWithTheirMessages) {
  const Refusal& c = GetParam();
  MapResult r = map_par_with(c.par, [] {}, c.tweak);
  ASSERT_TRUE(r.read_ok) << r.out;
  ASSERT_TRUE(r.stopped) << r.out;
  ASSERT_FALSE(r.internal_fault) << r.stop_text;
  // End of the last match. The search for the next line starts here, which is what enforces the
  // order of the expected lines.
  std::size_t at = 0;
  // Each expected line, in order, as a whole line; trailing blanks do not
  // count (framed messages are shown without them, names in full).
  for (const auto& expected : c.lines) {
    const std::string l = rt(expected);
    // A hit in the middle of a line is no match: the search moves on by one character and tries
    // again, until a hit fills a whole line or the text runs out and the assertion reports the
    // missing line with the full output.
    std::size_t p = at;
    for (;; p += 1) {
      p = r.out.find(l, p);
      ASSERT_NE(p, std::string::npos) << "missing: [" << l << "]\n" << r.out;
      bool starts_line = p == 0 || r.out[p - 1] == '\n';
      std::size_t end = r.out.find('\n', p + l.size());
      // True when nothing but blanks lies between the hit and the next newline, as the first
      // non-blank character is then the newline itself. Text at the very end with no newline after
      // it does not count.
      bool rest_blank = end != std::string::npos &&
                        r.out.find_first_not_of(' ', p + l.size()) == end;
      if (starts_line && rest_blank) break;
    }
    at = p + l.size();
  }
  if (!c.stop_text.empty()) {
    EXPECT_EQ(r.stop_text, c.stop_text);
  }
  if (c.lines.empty()) {
    EXPECT_EQ(r.out.find("ERROR  mapping"), std::string::npos) << r.out;
  }
}

// The generator makes each entry a test of its own, named after the case, so a single refusal can
// be picked with a filter.
INSTANTIATE_TEST_SUITE_P(ModelMapping, Refusals, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// ---- special random effects and options -----------------------------------

TEST(ModelMapping, GeneticGroupsPseudoFixedAndSingleStep) {
  // Three effects with special roles in one model: a relationship effect that is also
  // pseudo-fixed, a single-step effect (HIN), and genetic groups. gg is missing from DATA, which
  // is allowed because GENGROUPS names it.
  MapResult r = map_par(R"(DATA d.dat
animal
gin 900
herd 10
y
END
PEDS p.ped
ANALYSIS UNI
MODEL
FIX herd
RAN animal NRM
RAN gin HIN
RAN gg
TR y
END
VAR animal 1
1.0
VAR gin 1
1.0
VAR gg 1
1.0
VAR residual 1
1.0
PSEUDOFIX 1000
animal 2531
end
SPECIAL
GENGROUPS gg 1200
END
)");
  ASSERT_FALSE(r.stopped) << r.out;
  // -9 in place of a column number: the groups effect is not read from a data column. Code that
  // uses rn_dcolno as an index has to test for it first.
  EXPECT_EQ(mudmap.rn_dcolno(3, 1), -9);
  EXPECT_EQ(levels.rn_maxlev, 1200);  // the groups outnumber the levels of gin
  EXPECT_EQ(mudmap.subject(1), 1);
  // PSEUDOFIX names animal, so effect 1 alone is marked; the flag is kept per random effect and
  // not for the whole model.
  EXPECT_TRUE(randasfix.psfixrand(1));
  EXPECT_FALSE(randasfix.psfixrand(2));
  EXPECT_EQ(singlestep.krndgin, 2);
  EXPECT_NE(r.out.find(" krndgin set to           2\n"), std::string::npos);
  // The groups are attached to random effect 1, the NRM effect animal, and as there is a pedigree
  // their proportions are to be read from it. Without one, the case GeneticGroupAnimalMissing asks
  // for an effect with the option GIN.
  EXPECT_EQ(geneticgroups.gkrand, 1);
  EXPECT_TRUE(geneticgroups.ggrpeds);
  const std::string lines = " \"Animal\" effect corresponding to genetic groups\n set to \"animal\" NRM\n"
                            " Read genetic group proportions from pedigree file!\n";
  EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
  EXPECT_NE(r.log.find(" \"Animal\" effect corresponding to genetic groups"), std::string::npos);
}

// DATA does hold a column gg with 5 levels here. The name still stands for the groups effect,
// because GENGROUPS takes precedence over a data column of the same name.
TEST(ModelMapping, GeneticGroupsEffectNeverServesAsADataColumn) {
  // An extra effect named as the genetic-groups effect has no column and no
  // level count: refused instead of indexing the level table with -9. (A
  // fixed effect of that name is refused before, as fixed and random.)
  MapResult r = map_par(R"(DATA d.dat
animal
gg 5
y
END
PEDS p.ped
ANALYSIS UNI
MODEL
EXT gg
RAN animal NRM
RAN gg
TR y
END
VAR animal 1
1.0
VAR gg 1
1.0
VAR residual 1
1.0
SPECIAL
GENGROUPS gg 4
END
)");
  ASSERT_TRUE(r.read_ok) << r.out;
  EXPECT_REFUSAL(r, " No max. no. of levels specified for \"gg\" ?\n");
}

TEST(ModelMapping, FactorAnalyticPairAndPenalisedSpline) {
  // The verbose option has to be set through the setup argument: map_par_with resets the options
  // before calling it, so a value set ahead of the call would be lost.
  MapResult r = map_par_with(R"(DATA d.dat
Canimal
Sanimal
age
y
END
PEDS p.ped
ANALYSIS UNI
MODEL
COV age(6,pspq) DD2
RAN Canimal NRM
RAN Sanimal NRM
TR y
END
VAR Canimal 1
1.0
VAR Sanimal 1 DIAG1
1.0
VAR residual 1
1.0
)",
                             [] { options.verbose = true; }, [] {});
  ASSERT_TRUE(r.read_ok) << r.out;
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_TRUE(options.fa_model);
  EXPECT_NE(r.out.find(" Have identified FA model !\n   ... common factors:   Canimal"), std::string::npos)
      << r.out;
  EXPECT_TRUE(options.semipar);
  // A penalised spline is stored with the type BSP; what tells it from an ordinary B-spline is
  // semipar and the tables in semiparam. The q of pspq gives degree 2.
  EXPECT_EQ(mudmap.cv_type(1, 1), "BSP");
  EXPECT_EQ(model.covdegree(1, 1), 2);
  EXPECT_EQ(model.nreg(1, 1), 6);
  // Fatal, because the next line reads an element, which needs an allocated array.
  ASSERT_TRUE(semiparam.cv_miss_iq.allocated());
  // -1 since the file has no covariance matrix for the spline. With a matrix the value is 0, as in
  // CovarianceMatrixOfAPenalisedSpline.
  EXPECT_EQ(semiparam.cv_miss_iq(1, 1), -1);
}

TEST(ModelMapping, WeightAndSocialGroupColumns) {
  // Builds the tweak for one weight type. The names for both types are set each time, so the two
  // runs below differ in weigh_type alone.
  auto weights = [](const char* type) {
    return [type] {
      weightedanal.useweights = true;
      weightedanal.weightname = "fs";
      weightedanal.weigh_type = type;
      weightedanal.weightname2 = "fd";
      weightedanal.sirevar = "sire";
      weightedanal.damvar = "dam";
      weightedanal.macevar = "residual";
      options.socialint = true;
      options.details = true;
      // The leading blanks are deliberate: the group name has to find column 3, pen, in spite of
      // them.
      socialeffects.social_group = "  pen";
    };
  };
  // Neither effect has relationships and there is no pedigree, so the subject cannot be derived
  // from the effects; the SUB line supplies it and lets the mapping get as far as the weights.
  const std::string par = R"(DATA d.dat
sire 100
dam 100
pen
fs
fd
y
END
ANALYSIS UNI
MODEL
SUB sire
RAN sire
RAN dam
TR y
END
VAR sire 1
1.0
VAR dam 1
1.0
VAR residual 1
1.0
)";
  MapResult r = map_par_with(par, [] {}, weights("sirdam"));
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(mudmap.sg_dcolno(1), 3);
  EXPECT_EQ(weightedanal.wt_dcolno(1), 4);
  EXPECT_EQ(weightedanal.wt_dcolno2(1), 5);
  // Numbers of the random effects that supply the two variances, in the order of the model: sire
  // is 1 and dam is 2.
  EXPECT_EQ(weightedanal.iwtsir, 1);
  EXPECT_EQ(weightedanal.iwtdam, 2);
  for (const char* l : {" sgcolumn           3\n", " wtcolumn           4\n", " wtcolumn2           5\n",
                        " SD-Model - sire variance due to RE no.           1 sire                \n",
                        " subject codes in col.s           1\n"})
    EXPECT_NE(r.out.find(l), std::string::npos) << l << r.out;
  r = map_par_with(par, [] {}, weights("macewt"));
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(weightedanal.imace, 0);  // the residual matrix is valid
}

TEST(ModelMapping, ControlVariableOfResiduals) {
  std::string par = uni("RAN animal(3,LEG,dim) NRM\nRAN pe(2,POL,time)\nRRC dim\nRRC time\n",
                        "VAR animal 3\n1 0 0 1 0 1\nVAR pe 2\n1 0 1\n", "RR");
  // uni() writes the residual line without a control variable, and with two RRC lines that is
  // refused, as the case ControlVariableOfResidualsMissing shows. The 18 characters replaced are
  // exactly the old text.
  par.replace(par.find("VAR residual 1 HOM"), 18, "VAR residual 1 HOM time");
  MapResult r = map_par(par);
  ASSERT_TRUE(r.read_ok) << r.out;
  ASSERT_FALSE(r.stopped) << r.out;
  // The residuals, index 0, follow the second control variable because their VAR line names time.
  // Leaving this at 1 would tie them to dim.
  EXPECT_EQ(model.kkmeta(0), 2);
  EXPECT_EQ(model.irmeta(0, 1), 2);
  EXPECT_EQ(model.irmeta(2, 1), 2);
  EXPECT_EQ(model.jrmeta(2, 1), 2);
  EXPECT_EQ(model.kkmeta(2), 2);
  // Largest order of fit for each control variable: 3 from animal on dim and 2 from pe on time.
  // With a shared variable there would be one maximum over both.
  EXPECT_EQ(model.mrrfit(1), 3);
  EXPECT_EQ(model.mrrfit(2), 2);
  EXPECT_EQ(mudmap.mm_dcolno(1, 1), 8);
  EXPECT_EQ(mudmap.mm_dcolno(2, 1), 9);
}

TEST(ModelMapping, CovarianceMatrixOfAPenalisedSpline) {
  // The matrix of the spline's random coefficients is added to the model
  // as a reader of its covariance block would.
  MapResult r = map_par_with(
      uni("COV age(6,PSPC) DD1\nRAN animal NRM\n"), [] {},
      [] {
        // The element assigned below has to exist already: the tweak does not allocate, it only
        // writes into the room the reader left.
        ASSERT_GE(model.krandom.ubound(), 2);
        // Raising the count brings the added matrix into the mapping; the name age is what links
        // it to the covariable, and its order is 1.
        numbers.krand = 2;
        model.krandom(2) = "age";
        model.kkfit(2) = 1;
      });
  ASSERT_TRUE(r.read_ok) << r.out;
  ASSERT_FALSE(r.stopped) << r.out;
  // Matrix 2 belongs to no random effect of the trait, hence -1. The link runs through the
  // covariable instead: cv_nranno leads from covariable 1 to matrix 2, and semiprnd marks that
  // matrix as one of a spline.
  EXPECT_EQ(model.kranno(2, 1), -1);
  EXPECT_EQ(semiparam.cv_nranno(1, 1), 2);
  EXPECT_EQ(semiparam.cv_miss_iq(1, 1), 0);
  EXPECT_EQ(model.semiprnd(2), -1);
  EXPECT_EQ(model.semiprnd(1), 0);
  EXPECT_EQ(model.nnq(2), 1);
  EXPECT_EQ(rt(model.kovrnd(2)), "DD1");
  EXPECT_EQ(model.covdegree(1, 1), 3);
}

TEST(ModelMapping, CorrelatedRandomRegressions) {
  // The joint matrix needs one row for each coefficient of both effects: 3 + 2 = 5, which is 15
  // values.
  MapResult r = map_par(uni("RAN animal(3,LEG) NRM\nRAN animal2(2,LEG) NRM\nRRC dim\n",
                            "VAR animal+animal2 5\n1 0 0 0 0 1 0 0 0 1 0 0 1 0 1\n", "RR"));
  ASSERT_TRUE(r.read_ok) << r.out;
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(model.kzfit(1, 1), 3);
  EXPECT_EQ(model.kzfit(2, 1), 2);
  EXPECT_EQ(model.ksfit(1, 1), 3);
  // The rows of animal2 start after the three coefficients of animal. In a random regression the
  // offset counts coefficients, where CorrelatedPairMapsBothEffects counts traits.
  EXPECT_EQ(model.add_sigam(2, 1), 3);
  EXPECT_EQ(model.mark_sigam(2, 1), 2);
  EXPECT_EQ(model.mrrfit(1), 3);
  EXPECT_NE(r.out.find(" \"sigam\" with randreg or principal\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Proceed with CAUTION"), std::string::npos);

  // The same model with a joint matrix of order 4 (10 values). That is one short of 3 + 2, and the
  // refusal has to name the order that would fit.
  r = map_par(uni("RAN animal(3,LEG) NRM\nRAN animal2(2,LEG) NRM\nRRC dim\n",
                  "VAR animal+animal2 4\n1 0 0 0 1 0 0 1 0 1\n", "RR"));
  ASSERT_TRUE(r.read_ok) << r.out;
  EXPECT_REFUSAL(r, " ... but the two effects are fitted with 3 and 2 coefficients: give the joint matrix the order 5\n");
  EXPECT_NE(r.out.find(" ... RAN animal2 on line "), std::string::npos) << r.out;
}

TEST(ModelMapping, SireModelLeavesTheSubjectOpen) {
  // In an ordinary model the same VAR order would give animal as the subject, since it is NRM and
  // comes first. The word SIRE on the PEDS line is what keeps that rule from applying.
  std::string par = uni("RAN animal NRM\nRAN pe PEQ\n", "VAR animal 1\n1.0\nVAR pe 1\n1.0\n");
  par.replace(par.find("PEDS p.ped"), 10, "PEDS p.ped SIRE");
  MapResult r = map_par(par);
  ASSERT_TRUE(r.read_ok) << r.out;
  ASSERT_FALSE(r.stopped) << r.out;
  ASSERT_TRUE(options.siremodel);
  EXPECT_EQ(mudmap.subject(1), -1);
  const std::string lines =
      " sire model analysis - no \"subject\" set - temporary fix:\n"
      "  assuming new subject begins when trait no. decreases \n";
  std::size_t first = r.out.find(lines);
  ASSERT_NE(first, std::string::npos) << r.out;
  // Searching from one past the first hit finds a second copy of the text.
  EXPECT_NE(r.out.find(lines, first + 1), std::string::npos);  // once for each effect
  EXPECT_TRUE(residualvars.peq_model);
  // The option PEQ on the RAN line of pe both switches peq_model on and records which random
  // effect carries it.
  EXPECT_EQ(residualvars.krndpeq, 2);
}

// A trait without a SUBJ line takes its subject from the first of its
// random effects in the order of the VAR lines, when that effect is NRM or
// the trait's only random effect; otherwise the run stops, naming that
// effect and its VAR line and what to give. Columns of uni(): animal 1,
// pe 3, herd 4.
TEST(ModelMapping, SubjectOfRecordingFromTheFirstVarLine) {
  const std::string animal = "VAR animal 1\n1.0\n", pe = "VAR pe 1\n1.0\n", herd = "VAR herd 1\n1.0\n";
  const struct Case {
    const char* what;
    std::string model, vars;
    std::int32_t subject;            // 0: refused
    std::vector<std::string> said;  // the lines of the refusal
  } cases[] = {
      {"the NRM effect's VAR line first", "RAN animal NRM\nRAN pe\n", animal + pe, 1, {}},
      {"the NRM effect's VAR line first, its RAN line second", "RAN pe\nRAN animal NRM\n", animal + pe, 1, {}},
      {"the only random effect, without relationships", "RAN pe\n", pe, 3, {}},
      {"a SUBJ line", "SUBJ animal\nRAN animal NRM\nRAN pe\n", pe + animal, 1, {}},
      {"a SUBJ line naming the effect of the first VAR line", "SUBJ pe\nRAN animal NRM\nRAN pe\n", pe + animal, 3, {}},
      {"another effect's VAR line before the NRM effect's", "RAN animal NRM\nRAN pe\n", pe + animal, 0,
       {" The model given does not allow TARSIL to determine the SUBJECT of recording",
        " Please add a SUBJ statement in MODEL part",
        " ... trait \"y\" has 2 random effects, and the first of their VAR lines is that of \"pe\" (IDE)",
        "     VAR pe on line 22 of \"tarsil.par\"",
        " ... the subject is the column of that effect only when it is NRM or the trait's only random effect",
        " -> give \"SUBJ animal\" in the MODEL block, or the VAR line of \"animal\" (NRM) before that of \"pe\"", kTail}},
      {"two effects without relationships", "RAN pe\nRAN herd\n", herd + pe, 0,
       {" ... trait \"y\" has 2 random effects, and the first of their VAR lines is that of \"herd\" (IDE)",
        " -> give SUBJ and the column of the individual whose records belong together in the MODEL block"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string par = uni(c.model, c.vars);
    // Models with no NRM effect are run without the PEDS line, so that no pedigree is given that
    // the model has no use for.
    MapResult r = map_par(c.model.find("NRM") == std::string::npos ? without_peds(par) : par);
    ASSERT_TRUE(r.read_ok) << r.out;
    if (c.subject > 0) {
      ASSERT_FALSE(r.stopped) << r.out;
      EXPECT_EQ(mudmap.subject(1), c.subject);
      continue;
    }
    ASSERT_TRUE(r.stopped) << r.out;
    // As in the refusal table, the position moves past each match, so the lines have to come in
    // the given order; lines in between are allowed.
    std::size_t at = 0;
    for (const std::string& l : c.said) {
      const std::size_t p = r.out.find(l + "\n", at);
      ASSERT_NE(p, std::string::npos) << "missing, in order: [" << l << "]\n" << r.out;
      at = p + l.size();
    }
  }
}

// MODEL EQ lists the effects once, without traits. The matrix of animal must still have a row for
// both traits, so nnq is 2 and kqrun runs over traits 1 and 2, although the model was mapped from
// trait 1.
TEST(ModelMapping, EqualModelOrdinaryAnalysisCountsEveryTrait) {
  MapResult r = map_par(R"(DATA d.dat
animal
herd 10
y1
y2
END
PEDS p.ped
ANALYSIS MUV 2
MODEL EQ
FIX herd
RAN animal NRM
TR y1 1
TR y2 2
END
VAR animal 2
1 0 1
VAR residual 2
1 0 1
)");
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(model.nnq(1), 2);
  EXPECT_EQ(model.kqrun(1, 1), 1);
  EXPECT_EQ(model.kqrun(2, 1), 2);
  EXPECT_EQ(model.kranno(1, 2), 1);
  EXPECT_EQ(mudmap.subject(2), 1);
}

// ---- routines on their own ------------------------------------------------

using Stop = Outcome;

// For routines called directly, without map_par_with: gives them a fresh folder and an empty list
// of error lines, so text left by an earlier test cannot show up in this one's output.
template <class F>
Stop run_stop(F f) {
  TempDir dir;
  InFolder in(dir.path());
  errorlines.errl.clear();
  return capture(f);
}

TEST(ModelMappingRoutines, BasisOptionsAndSplineDegrees) {
  options = OptionsBlock{};
  options.batchrun = true;
  // A value that no option maps to, so a call that left code untouched would show.
  std::int32_t code = 99;
  const std::pair<const char*, int> table[] = {{"POL", 0}, {"LEG", 1}, {"BSP", 2}, {"EIG", 4},
                                               {"ONE", 8}, {"USR", 9}, {"IDE", -1}};
  for (const auto& [opt, want] : table) {
    mudmapping::check_rropt(opt, 1, code, "a(1,x)");
    EXPECT_EQ(code, want) << opt;
  }
  // Set as a side effect of the LEG entry in the loop; the options were reset at the top, so the
  // flag cannot stem from an earlier test.
  EXPECT_TRUE(options.legendre);
  // An order above 1 for ONE is reported and not refused: the code is still returned and the run
  // goes on.
  Stop s = run_stop([&] { mudmapping::check_rropt("ONE", 3, code, "a(3,ONE)"); });
  EXPECT_FALSE(s.stopped);
  EXPECT_EQ(code, 8);
  EXPECT_NE(s.out.find("          but order of fit given is > 1 =           3\n"), std::string::npos) << s.out;
  // This routine knows upper-case options only. Parameter files may use lower case, as bspq in
  // kRandomRegression does, so a caller has to fold the case first.
  s = run_stop([&] { mudmapping::check_rropt("pol", 1, code, "a(1,pol)"); });
  EXPECT_REFUSAL(s, " Invalid option for RR basis function \"a(1,pol)\"\n");

  const std::pair<char, int> degrees[] = {{'0', 0}, {'L', 1}, {'l', 1}, {'Q', 2},
                                          {'q', 2}, {'C', 3}, {'c', 3}};
  for (auto [c, want] : degrees) {
    // A copy, because spline_degree takes its argument by reference and changes a lower-case
    // letter to upper case.
    char cc = c;
    EXPECT_EQ(mudmapping::spline_degree(cc), want) << c;
    if (c == 'l') {
      EXPECT_EQ(cc, 'L');
    }
  }
  // Digits are not degrees, even where they look like one: 0 is the one digit accepted, for the
  // step function, and 1 and 2 have to be written L and Q.
  for (char bad : {'1', '2', 'X'}) {
    char cc = bad;
    EXPECT_REFUSAL(run_stop([&] { mudmapping::spline_degree(cc); }),
                   std::string(" Invalid option for degree of spline \"") + bad + "\"")
        << bad;
  }
}

TEST(ModelMappingRoutines, ColumnLookup) {
  datafile = DatafileBlock{};
  // colname is indexed by column and then by section, and ndatcol says how many columns of a
  // section are in use. herd stands in both sections at different places, which tells the section
  // found from the one merely asked for.
  datafile.ndatcol.fill(0);
  datafile.ndatcol(1) = 2;
  datafile.ndatcol(2) = 2;
  datafile.colname(1, 1) = "herd";
  datafile.colname(2, 1) = "gg";
  datafile.colname(1, 2) = "year";
  datafile.colname(2, 2) = "herd";
  geneticgroups = GeneticgroupsBlock{};
  std::int32_t icol = 0, itr = 0;
  // The two numbers after the name bound the sections searched. From 1 to 2, herd is found in
  // section 1; from 2 to 2 below, in section 2 at column 2, and trailing blanks in the name do not
  // matter.
  mudmapping::datposition("herd", 1, 2, icol, itr);
  EXPECT_EQ(icol, 1);
  EXPECT_EQ(itr, 1);  // the lowest section wins
  mudmapping::datposition("herd      ", 2, 2, icol, itr);
  EXPECT_EQ(icol, 2);
  EXPECT_EQ(itr, 2);
  mudmapping::datposition("gg", 1, 1, icol, itr);
  EXPECT_EQ(icol, 2);  // genetic groups off: an ordinary name
  // Switch and name are both needed for the special result. gg is still column 2 of section 1, but
  // the groups effect now comes first and gives -9.
  geneticgroups.gengroups = true;
  geneticgroups.rr_ggroups = "gg";
  mudmapping::datposition("gg", 1, 1, icol, itr);
  EXPECT_EQ(icol, -9);
  EXPECT_EQ(itr, 1);
  // year does exist, in section 2, but a search from 2 to 1 covers no section and ends in the
  // refusal, which prints both bounds.
  Stop s = run_stop([&] { mudmapping::datposition("year", 2, 1, icol, itr); });
  EXPECT_REFUSAL(s, " Variable in MODEL not found in DATA : \"year\"\n Trait no.           2           1\n");
  // Switched off again, since the block is a global and a later direct lookup of gg would
  // otherwise get -9.
  geneticgroups = GeneticgroupsBlock{};
}

TEST(ModelMappingRoutines, MarginOfTheFixedEffectLevelLimit) {
  // The limit is the count plus 5 percent, rounded, plus 5: 20 gives 21 + 5 = 26 and 100 gives 105
  // + 5 = 110. The halves are the delicate part: 10.5 goes up to 11 (16), but 31.5 and 52.5 go
  // down to 31 and 52 (36 and 57). Neither rounding halves up nor rounding them to even gives the
  // whole table, so a change of the arithmetic shows here.
  const std::pair<int, int> table[] = {{1, 6}, {10, 16}, {20, 26}, {30, 36}, {50, 57}, {100, 110}};
  for (auto [levels_given, want] : table) {
    MapResult r = map_par("DATA d.dat\nanimal\nherd " + std::to_string(levels_given) +
                          "\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nTR y\nEND\n"
                          "VAR animal 1\n1.0\nVAR residual 1\n1.0\n");
    ASSERT_FALSE(r.stopped) << r.out;
    EXPECT_EQ(levels.fx_maxlev, want) << levels_given;
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// Random mutations of the model lines of valid files: every mutated file is
// refused by the reader, refused by the mapping with a programmed stop, or
// mapped; none crashes or trips a sanitizer.
TEST(ModelMappingFuzz, MutatedModelsAreMappedOrRefused) {
  const std::string seeds[] = {kUni, kThreeTraits, kEqualModel, kPair, kRandomRegression};
  const char symbols[] = "()*,+ x0123456789-";
  // A fixed seed, so a failing round can be repeated exactly.
  std::mt19937 rng(20261217);
  int mapped = 0, refused = 0;
  // 240 rounds over five seeds change each valid file 48 times.
  for (int round = 0; round < 240; ++round) {
    std::string par = seeds[round % 5];
    // The changes stay between the MODEL line and the END of its block; 6 is the length of the
    // word and the character after it. For kEqualModel the EQ lies inside the range and may be
    // changed too.
    std::size_t from = par.find("MODEL"), to = par.find("\nEND", from);
    for (int m = 0; m < 3; ++m) {
      std::size_t at = from + 6 + rng() % (to - from - 6);
      // Newlines are neither replaced nor inserted, so the block keeps its lines and the damage
      // stays within single terms. A draw that lands on one is used up, and that round makes fewer
      // changes.
      if (par[at] == '\n') continue;
      switch (rng() % 3) {
        // sizeof counts the terminating null of the array; one less keeps it out of the draw.
        case 0: par[at] = symbols[rng() % (sizeof symbols - 1)]; break;
        case 1: par.insert(at, 1, symbols[rng() % (sizeof symbols - 1)]); break;
        default: par.erase(at, 1); break;
      }
    }
    MapResult r = map_par(par);
    // A bound, allocation or cannot-happen fault is a fault of the reader or
    // the mapping, not a refusal of the model.
    if (r.internal_fault) {
      // The mutated file is printed with the failure, and the loop goes on, so one run can show
      // several such inputs.
      ADD_FAILURE() << "internal fault: " << r.stop_text << "\n" << par;
      continue;
    }
    // A file that the reader already refuses enters neither count, as it never reached the
    // mapping.
    if (r.read_ok && !r.stopped) ++mapped;
    if (r.read_ok && r.stopped) ++refused;
  }
  // Guards the test itself: if no file were mapped, or none refused, the changes would be too
  // harsh or too mild to exercise both outcomes of the mapping.
  EXPECT_GT(mapped, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace tarsil::testing
