// Lines of the parameter file that would be read otherwise than written:
// items after a trait's missing-value code, a second option word on a VAR
// line, starting values beyond those a matrix takes, and lines that would
// do nothing. Each is refused, naming the line and what to give, or read
// as written where the words combine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "parfile_fixture.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/penalties.h"
#include "state/ssimulation.h"
#include "state/usrdefcovs.h"

namespace tarsil::testing {
namespace {

// A complete file: the analysis line, a data block of the columns given,
// the model block and the lines after it.
std::string file(const std::string& ana, const std::string& model, const std::string& after,
                 const std::string& columns = "animal\nherd 9\nage\ny1\ny2\n") {
  return "DATA d.dat\n" + columns + "END\n" + ana + "\nMODEL\n" + model + "END MODEL\n" + after;
}
const std::string kTwo = "TRAIT y1 1 -99\nTRAIT y2 2 -99\n";
const std::string kRes2 = "VAR residual 2\n1 0 1\n";

// Where a line of the file stands, as a message names it.
std::string place(const std::string& par, const std::string& line, const std::string& name = "tarsil.par") {
  std::size_t at = 0;
  int n = 1;
  for (std::size_t nl; (nl = par.find('\n', at)) != std::string::npos; at = nl + 1, ++n)
    if (par.compare(at, nl - at, line) == 0) return "(line " + std::to_string(n) + " of \"" + name + "\")";
  ADD_FAILURE() << "no line \"" << line << "\"";
  return {};
}

struct Case {
  const char* what;
  std::string par;
  std::vector<std::string> refused;           // each in the message; empty: read
  std::function<void()> check = [] {};        // after a read
  std::map<std::string, std::string> files = {};
  std::function<void()> setup = [] {};
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadResult r = read_par_with(c.par, c.files, c.setup);
    if (c.refused.empty()) {
      ASSERT_FALSE(r.stopped) << r.out;
      c.check();
      continue;
    }
    EXPECT_REFUSAL(r, c.refused.front());
    for (const std::string& s : c.refused) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  }
}

TEST(ReadAsWritten, TraitLineEndsWithItsMissingValueCode) {
  const std::string biv = "ANALYSIS MUV 2";
  const std::string code_after_code = file(biv, "TRAIT y1 1 -99\nTRAIT y2 2 0 -99\n", kRes2);
  run_cases({
      {"a second code", code_after_code,
       {"TRAIT line of \"y2\": \"-99\" after the missing-value code 0", place(code_after_code, "TRAIT y2 2 0 -99"),
        "its number and one missing-value code", "for example \"TRAIT y2 2 -99\""}},
      {"one trait, a word after the code", file("ANALYSIS UNI", "TRAIT y1 -99 g\n", "VAR residual 1\n1\n"),
       {"TRAIT line of \"y1\": \"g\" after the missing-value code -99", "for example \"TRAIT y1 -99\""}},
      {"one trait with its number, a word after the code", file("ANALYSIS UNI", "TRAIT y1 1 -99 kg\n", "VAR residual 1\n1\n"),
       {"\"kg\" after the missing-value code -99"}},
      {"renumbered trait", file(biv, "TRAIT y1 1 -99\nTRAIT y2 \"7\"->2 -9 -8\n", kRes2),
       {"TRAIT line of \"y2\": \"-8\" after the missing-value code -9"}},
      {"a note after the code", file(biv, "TRAIT y1 1 -99 # weight\nTRAIT y2 2 -9 #tarsus\n", kRes2),
       {},
       [] {
         EXPECT_EQ(datafile.missvalue(1), -99);
         EXPECT_EQ(datafile.missvalue(2), -9);
       }},
  });
}

// A form (DIA, DIAG1) and a source of starting values (IDE, NOS) are read
// together; IDE and NOS exclude each other; a word that is no option is
// refused. NOS takes effect in pooling runs and under -qj only.
TEST(ReadAsWritten, VarLineOptionsAreReadTogether) {
  const std::string biv = "ANALYSIS MUV 2";
  const std::string ran = "RAN animal\n" + kTwo;
  auto var = [&](const std::string& lines) { return file(biv, ran, lines + kRes2); };
  auto flags = [](bool dia, bool one, bool ide, bool nos) {
    return [=] {
      EXPECT_EQ(model.diagonal(1), dia);
      EXPECT_EQ(model.diagon1(1), one);
      EXPECT_EQ(model.identity(1), ide);
      EXPECT_EQ(model.nostart(1), nos);
    };
  };
  auto values = [](double a, double b) {
    return [=] {
      EXPECT_DOUBLE_EQ(model.cov(1, 1), a);
      EXPECT_DOUBLE_EQ(model.cov(2, 1), b);
    };
  };
  auto both = [](std::function<void()> f, std::function<void()> g) {
    return [=] {
      f();
      g();
    };
  };
  const auto quorl = [] { options.quorl = true; };
  run_cases({
      {"DIA DIAG1", var("VAR animal 2 DIA DIAG1\n1 1\n"), {}, both(flags(true, true, false, false), values(1, 1))},
      {"DIAG1 DIA", var("VAR animal 2 DIAG1 DIA\n2 2\n"), {}, both(flags(true, true, false, false), values(2, 2))},
      {"NOSTART DIAG1, values read", var("VAR animal 2 NOSTART DIAG1\n1 2\n"), {},
       both(flags(true, true, false, false), values(1, 2))},
      {"NOSTART DIAG1 under -qj, no values", var("VAR animal 2 NOSTART DIAG1\n"), {},
       both(flags(true, true, false, true), values(1, 1)), {}, quorl},
      {"NOS DIA under -qj, no values", var("VAR animal 2 DIA NOS\n"), {}, both(flags(true, false, false, true), values(1, 1)),
       {}, quorl},
      {"IDE DIA", var("VAR animal 2 IDE DIA\n"), {}, both(flags(true, false, true, false), values(1, 1))},
      {"DIA IDE", var("VAR animal 2 DIA IDE\n"), {}, both(flags(true, false, true, false), values(1, 1))},
      {"a note", var("VAR animal 2 DIA # no covariance\n3 4\n"), {}, both(flags(true, false, false, false), values(3, 4))},
      {"IDE NOS", var("VAR animal 2 IDE NOS\n"), {"IDE and NOS on the VAR line of \"animal\": give one of them"}},
      {"a word that is no option", var("VAR animal 2 DIA XYZ\n1 1\n"),
       {"Unknown option \"XYZ\" on the VAR line of \"animal\"", "DIA (diagonal), DIAG1",
        "for example \"VAR animal 2 DIA IDE\""}},
      {"a word that is no option first", var("VAR animal 2 FULL DIA\n1 1\n"), {"Unknown option \"FULL\""}},
      {"DIAG1 after DIA for residuals of two traits", file(biv, ran, "VAR animal 2\n1 0 1\nVAR residual 2 DIA DIAG1\n1 1\n"),
       {"DIAG1 (one variance) not available for residuals of 2 traits: give DIA instead"}},
  });
}

// A full matrix is given as its upper triangle by rows, a diagonal one as
// its variances: a value beyond them is refused, in the parameter file and
// in a file of starting values alike.
TEST(ReadAsWritten, StartingValuesBeyondTheMatrixAreRefused) {
  const std::string biv = "ANALYSIS MUV 2";
  const std::string ran = "RAN animal\n" + kTwo;
  const std::string rows = file(biv, ran, "VAR animal 2\n3.0 1.0 1.0 4.0\n" + kRes2);
  const std::string two_lines = file(biv, ran, "VAR animal 2\n3.0 1.0\n1.0 4.0\n" + kRes2);
  const std::string sta = file(biv, ran, "STA s.txt\nVAR animal 2\nVAR residual 2\n");
  const std::string rr = "DATA d.dat\nid\ndim\ny\nEND\nANALYSIS RR\nMODEL\nRAN animal(2,LEG)\nRRC dim\nTRAIT y\n"
                         "END MODEL\nVAR animal 2\n1 0 1\nVAR residual HOM\n1.0 2.0\n";
  run_cases({
      {"whole rows on one line", rows,
       {"Starting values of \"animal\": \"4.0\" after the last of its 3 values", place(rows, "3.0 1.0 1.0 4.0"),
        "a matrix is given as its upper triangle by rows: order 2 takes 3 values, (1,1) (1,2) (2,2)",
        "the 4 values given look like the whole matrix by rows"}},
      {"whole rows on two lines", two_lines,
       {"Starting values of \"animal\": \"4.0\" after the last of its 3 values", place(two_lines, "1.0 4.0")}},
      {"a diagonal matrix given in full", file(biv, ran, "VAR animal 2 DIA\n1 0 1\n" + kRes2),
       {"Starting values of \"animal\": \"1\" after the last of its 2 values",
        "a diagonal matrix (DIA, DIAG1) of order 2 takes its 2 variances, (1,1) (2,2)"}},
      {"a file of starting values", sta,
       {"Starting values of \"animal\": \"4.0\" after the last of its 3 values", "(line 2 of \"s.txt\")"},
       [] {},
       {{"s.txt", "# animal\n3.0 1.0 1.0 4.0\n1 0 1\n"}}},
      {"residual of a random regression", rr, {"Starting values of \"residual\": \"2.0\" after the last of its 1 value"}},
      {"continued and noted", file(biv, ran, "VAR animal 2\n3.0 1.0 +\n4.0 # genetic\n" + kRes2),
       {},
       [] {
         EXPECT_DOUBLE_EQ(model.cov(1, 1), 3.0);
         EXPECT_DOUBLE_EQ(model.cov(2, 1), 1.0);
         EXPECT_DOUBLE_EQ(model.cov(3, 1), 4.0);
       }},
  });
}

TEST(ReadAsWritten, LinesThatWouldDoNothingAreRefused) {
  const std::string uni = "ANALYSIS UNI";
  const std::string res1 = "VAR residual 1\n1\n";
  const std::string two_data = file(uni, "FIX herd\nTRAIT y1\n", res1) + "DATA e.dat\nanimal\nEND\n";
  const std::string zero_order = file(uni, "FIX herd\nCOV age(0)\nTRAIT y1\n", res1);
  const std::string ped = "PEDS p.ped\n";
  const std::string late_runop = "COMMENT x\n" + file(uni, "TRAIT y1\n", res1) + "RUNOP --batch\n";
  const std::string pseudo_dam =
      ped + file(uni, "RAN animal NRM\nTRAIT y1\n", "VAR animal 1\n1\n" + res1) + "PSEUDOFIX\ndam 12\nEND\n";
  run_cases({
      {"a second DATA block", two_data, {"DATA block given twice (first on line 1)", place(two_data, "DATA e.dat")}},
      {"ZEROOUT of no fixed effect", file(uni, "FIX herd\nTRAIT y1\n", res1) + "ZEROOUT\nyear 5\nEND\n",
       {"ZEROOUT: \"year\" is not a fixed effect of the model", "\"herd\""}},
      {"ZEROOUT of an effect of the other trait",
       file("ANALYSIS MUV 2", "FIX herd 1\n" + kTwo, "VAR residual 2\n1 0 1\n") + "ZEROOUT\nherd 5 2\nEND\n",
       {"ZEROOUT: \"herd\" is not a fixed effect of trait 2", "the model has no fixed effect for this trait"}},
      {"ZEROOUT of a fixed effect", file(uni, "FIX herd\nTRAIT y1\n", res1) + "ZEROOUT\nherd 5\nEND\n", {},
       [] { EXPECT_EQ(mmequations.naddzer, 1); }},
      {"PSEUDOFIX of no random effect", pseudo_dam,
       {"PSEUDOFIX names \"dam\", which is no random effect of the model",
        "... on " + place(pseudo_dam, "dam 12").substr(1, place(pseudo_dam, "dam 12").size() - 2),
        "covariance option NRM: \"animal\""}},
      {"PSEUDOFIX of an effect without relationships",
       ped + file(uni, "RAN animal NRM\nRAN pe\nTRAIT y1\n", "VAR animal 1\n1\nVAR pe 1\n1\n" + res1,
                  "animal\npe 9\ny1\n") +
           "PSEUDOFIX\npe 12\nEND\n",
       {"PSEUDOFIX names \"pe\"", "a random effect without relationships from the pedigree"}},
      {"COVZER before the model",
       "DATA d.dat\nage\ny1\nEND\nANALYSIS UNI\nSPECIAL\nCOVZER age(1) FIT\nEND\nMODEL\nCOV age(1)\nTRAIT y1\nEND\n" + res1,
       {"SPECIAL COVZER: give the MODEL block before it"}},
      {"COVZER of no covariable",
       file("ANALYSIS MUV 2", "COV age(1) 1\nCOV y1(1) 2\n" + kTwo, "VAR residual 2\n1 0 1\n") +
           "SPECIAL\nCOVZER herd(1) IGN\nEND\n",
       {"COVZER: \"herd(1)\" is not a covariable of the model", "\"age(1)\", \"y1(1)\""}},
      {"COVZER without covariables", file(uni, "FIX herd\nTRAIT y1\n", res1) + "SPECIAL\nCOVZER age(1) IGN\nEND\n",
       {"COVZER: \"age(1)\" is not a covariable", "the model has no covariable"}},
      {"a covariable of order 0 beside a fixed effect", zero_order,
       {"Covariable \"age(0)\" " + place(zero_order, "COV age(0)") + " fits only its term of order 0",
        "which the fixed effects or the mean of trait 1 fit already", "give age(n) for the orders 1 to n"}},
      {"the same on a FIX line, beside a mean", file(uni, "MEAN\nFIX age(0)\nTRAIT y1\n", res1),
       {"Covariable \"age(0)\""}},
      {"order 0 nested within a fixed effect", file(uni, "FIX herd\nCOV herd*age(0,LEG)\nTRAIT y1\n", res1),
       {"which the nesting fixed effect of trait 1 fit already"}},
      {"order 0 as the only term: the mean", file(uni, "COV age(0)\nTRAIT y1\n", res1), {}},
      {"order 0 within an extra effect", file(uni, "FIX age(1)\nEXTRA herd\nCOV herd*age(0)\nTRAIT y1\n", res1), {}},
      {"order 0 of a B-spline, and orders 0 to 2", file(uni, "FIX herd\nCOV age(0,BSPC)\nCOV age(-2)\nTRAIT y1\n", res1),
       {}},
      {"RUNOP later in the file", late_runop,
       {"RUNOP line that is not the first line of the file", place(late_runop, "RUNOP --batch"),
        "read only from the first line of the parameter file"}},
      {"RUN line first", "RUN --batch\n" + file(uni, "TRAIT y1\n", res1),
       {"Line beginning with \"RUN\" is not a RUNOP line"}},
      {"RUNOP after comments and blank lines", "# run options\n\nrunop --batch\n" + file(uni, "TRAIT y1\n", res1), {}},
  });
}

// The residual matrix goes by any name its VAR line may have.
TEST(ReadAsWritten, FixvarNamesTheResidualAsItsVarLineMay) {
  for (const char* name : {"ERROR", "residual", "Res", "errors"}) {
    SCOPED_TRACE(name);
    const ReadResult r = read_par(file("ANALYSIS UNI", "RAN animal\nTRAIT y1\n", "VAR animal 1\n1\nVAR ERROR 1\n1\n") +
                                  "FIXVAR\n" + name + " ALL\nEND\n");
    ASSERT_FALSE(r.stopped) << r.out;
    EXPECT_TRUE(fixparameters.fixedrand(0));
    EXPECT_FALSE(fixparameters.fixedrand(1));
    EXPECT_EQ(fixparameters.fix_ivarno(0, 0), -99);
  }
  const std::string bad = file("ANALYSIS UNI", "RAN animal\nTRAIT y1\n", "VAR animal 1\n1\nVAR ERROR 1\n1\n") +
                          "FIXVAR\nAnimal ALL\nEND\n";
  const ReadResult r = read_par(bad);
  EXPECT_REFUSAL(r, "FIXVAR: \"Animal\" is not the name of a covariance matrix");
  EXPECT_NE(r.out.find(place(bad, "Animal ALL")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a VAR line: \"animal\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a word beginning with ERR or RES"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// The number of the line of par that reads text, the first after line
// `after`.
std::int32_t line_no(const std::string& par, const std::string& text, std::int32_t after = 0) {
  std::int32_t n = 0;
  std::size_t at = 0;
  for (std::size_t nl; (nl = par.find('\n', at)) != std::string::npos; at = nl + 1)
    if (++n > after && par.compare(at, nl - at, text) == 0) return n;
  ADD_FAILURE() << "no line \"" << text << "\" after line " << after;
  return 0;
}

std::string eq(std::string par) { return par.replace(par.find("\nMODEL\n"), 7, "\nMODEL EQ\n"); }

// Two traits, one random effect with relationships, and the SPECIAL block
// of the penalty lines given.
std::string pen_caneig(const std::string& lines) {
  return "PEDS p.ped\n" +
         file("ANALYSIS MUV 2", "RAN animal NRM\n" + kTwo, "VAR animal 2\n1 0 1\n" + kRes2) + "SPECIAL\n" + lines + "END\n";
}

// Every word of a line is used or refused, with what the line takes.
TEST(ReadAsWritten, EveryWordIsUsedOrRefused) {
  const std::string uni = "ANALYSIS UNI", biv = "ANALYSIS MUV 2";
  const std::string res1 = "VAR residual 1\n1\n";
  const std::string fix_two = file(uni, "FIX herd 2\nTRAIT y1\n", res1);
  const std::string eq_two = "DATA d.dat\nherd 9\ny1\ny2\nEND\nANALYSIS MUV 2\nMODEL EQ\nFIX herd 2\n" + kTwo + "END\n" + kRes2;
  const std::string rr = "ANALYSIS RR", rr_model = "FIX herd\nRRC age\nTRAIT y1\n";
  run_cases({
      {"MODEL XYZ", "DATA d.dat\nherd 9\ny1\nEND\nANALYSIS UNI\nMODEL XYZ\nTRAIT y1\nEND\n" + res1,
       {"\"XYZ\" on the MODEL line: a word it does not take", "a MODEL line takes EQ (one model for all traits) or nothing"}},
      {"END MODEL XYZ", "DATA d.dat\nherd 9\ny1\nEND\nANALYSIS UNI\nMODEL\nTRAIT y1\nEND MODEL XYZ\n" + res1,
       {"\"XYZ\" on the END line: a word it does not take", "the block ends with a line END or END MODEL"}},
      {"ENDMODEL and a note", "DATA d.dat\nherd 9\ny1\nEND DATA\nANALYSIS UNI\nMODEL # one trait\nTRAIT y1\nENDMODEL # done\n" + res1,
       {}},
      // END is a keyword: only its first three letters count.
      {"ENDING MODEL", "DATA d.dat\nherd 9\ny1\nENDING\nANALYSIS UNI\nMODEL\nTRAIT y1\nENDING MODEL # done\n" + res1, {},
       [] { EXPECT_EQ(numbers.nq, 1); }},
      {"ENDMOD MODEL", "DATA d.dat\nherd 9\ny1\nEnding data\nANALYSIS UNI\nMODEL\nTRAIT y1\nENDMOD MODEL\n" + res1, {}},
      {"ENDING DATA closing the model", "DATA d.dat\nherd 9\ny1\nEND\nANALYSIS UNI\nMODEL\nTRAIT y1\nENDING DATA\n" + res1,
       {"\"DATA\" on the END line: a word it does not take", "the block ends with a line END or END MODEL"}},
      // A note may hold any text, a decimal point too.
      {"a note with a point after the missing-value code", file(uni, "TRAIT y1 -99 # weight, 0.5 kg\n", res1), {},
       [] { EXPECT_EQ(datafile.missvalue(1), -99); }},
      {"a note with a point and no missing-value code", file(biv, "TRAIT y1 1 # 0.5 kg\nTRAIT y2 2 -9 # 1.5\n", kRes2), {},
       [] {
         EXPECT_EQ(datafile.missvalue(1), -123456789);
         EXPECT_EQ(datafile.missvalue(2), -9);
       }},
      {"a point in the missing-value code", file(uni, "TRAIT y1 -99.5 # grams\n", res1),
       {"Decimal point in missing value code \"-99.5\" of trait \"y1\"",
        "the missing-value code is a whole number, compared exactly with the trait's values"}},
      {"ANALYSIS UNI XYZ", file("ANALYSIS UNI XYZ", "TRAIT y1\n", res1),
       {"\"XYZ\" on the ANALYSIS line: a word it does not take", "UNI (one trait) takes nothing after it"}},
      {"ANALYSIS MUV 2 XYZ", file("ANALYSIS MUV 2 XYZ", kTwo, kRes2), {"\"XYZ\" on the ANALYSIS line"}},
      {"ANALYSIS RR XYZ", file("ANALYSIS RR XYZ", "TRAIT y1\n", res1), {"\"XYZ\" on the ANALYSIS line"}},
      {"DATA d.dat XYZ", "DATA d.dat XYZ\nherd 9\ny1\nEND\n" + std::string("ANALYSIS UNI\nMODEL\nTRAIT y1\nEND\n") + res1,
       {"\"XYZ\" on the DATA line: a word it does not take", "GRP (grouped layout) or COR"}},
      {"a level count and a word", "DATA d.dat\nherd 9 XYZ\ny1\nEND\nANALYSIS UNI\nMODEL\nTRAIT y1\nEND\n" + res1,
       {"\"XYZ\" on the data column line: a word it does not take"}},
      {"PEDS p.ped XYZ", "PEDS p.ped XYZ\n" + file(uni, "TRAIT y1\n", res1), {"Unknown code XYZ", "the pedigree file's name"}},
      {"PEDS +GGRP 12 apart", "PEDS p.ped +GGRP 12\n" + file(uni, "RAN animal NRM\nTRAIT y1\n", "VAR animal 1\n1\n" + res1),
       {},
       [] { EXPECT_EQ(geneticgroups.nggroups, 12); }},
      {"RAN animal NRM XYZ", "PEDS p.ped\n" + file(uni, "RAN animal NRM XYZ\nTRAIT y1\n", "VAR animal 1\n1\n" + res1),
       {"\"XYZ\" on the RAN line: a word it does not take", "an analysis of one trait takes no trait numbers"}},
      {"FIX herd XYZ", file(uni, "FIX herd XYZ\nTRAIT y1\n", res1), {"\"XYZ\" on the FIX line: a word it does not take"}},
      {"FIX herd 2, one trait", fix_two,
       {"\"2\" on the FIX line: a word it does not take", place(fix_two, "FIX herd 2"),
        "an analysis of one trait takes no trait numbers on its model lines"}},
      {"FIX herd 1, one trait", file(uni, "FIX herd 1\nTRAIT y1\n", res1), {}, [] { EXPECT_EQ(numbers.nfix(1), 1); }},
      {"MODEL EQ, FIX herd 2", eq_two,
       {"\"2\" on the FIX line", place(eq_two, "FIX herd 2"), "under MODEL EQ every line of the model applies to every trait"}},
      {"MODEL EQ, every trait listed", eq(file(biv, "FIX herd 2 1\n" + kTwo, kRes2)), {},
       [] {
         EXPECT_EQ(numbers.nfix(1), 1);
         EXPECT_EQ(numbers.nfix(2), 1);
       }},
      {"a note after the trait numbers", file(biv, "FIX herd 1 # first trait only\nFIX age # all\n" + kTwo, kRes2), {},
       [] {
         EXPECT_EQ(numbers.nfix(1), 2);
         EXPECT_EQ(numbers.nfix(2), 1);
       }},
      {"COV age(1) IDE without a spline", file(uni, "COV age(1) IDE\nTRAIT y1\n", res1), {"\"IDE\" on the COV line"}},
      {"MEAN 1 without EQ", file(biv, "MEAN 1\n" + kTwo, kRes2),
       {"MEAN line: \"1\" stands in the place of a name, not of a trait number", "\"MEAN mu 1\" fits the mean for trait 1"}},
      {"MEAN mu 1 without EQ", file(biv, "MEAN mu 1\n" + kTwo, kRes2), {},
       [] {
         EXPECT_TRUE(model.mean(1));
         EXPECT_FALSE(model.mean(2));
       }},
      {"a switch of SPECIAL with a word", file(uni, "TRAIT y1\n", res1) + "SPECIAL\nREPEAT y1\nEND\n",
       {"\"y1\" on the SPECIAL line: a word it does not take", "the option REPEAT takes nothing after it"}},
      {"an unknown SPECIAL option", file(uni, "TRAIT y1\n", res1) + "SPECIAL\nFORCESE\nEND\n",
       {"SPECIAL: unknown option \"FORCESE\"", "the block ends with a line END"}},
      {"a note in SPECIAL", file(uni, "TRAIT y1\n", res1) + "SPECIAL\n  # switches\nREPEAT # some\nEND SPECIAL\n", {},
       [] { EXPECT_TRUE(options.repeatedtrue); }},
      {"END SPECIAL XYZ", file(uni, "TRAIT y1\n", res1) + "SPECIAL\nREPEAT\nEND SPECIAL XYZ\n", {"\"XYZ\" on the END line"}},
      {"ZEROOUT XYZ", file(uni, "FIX herd\nTRAIT y1\n", res1) + "ZEROOUT XYZ\nherd 5\nEND\n", {"\"XYZ\" on the ZEROOUT line"}},
      {"a ZEROOUT level and a word", file(uni, "FIX herd\nTRAIT y1\n", res1) + "ZEROOUT\nherd 5 1\nEND\n",
       {"\"1\" on the ZEROOUT line: a word it does not take"}},
      {"FIXVAR ALL and a word", file(uni, "RAN herd\nTRAIT y1\n", "VAR herd 1\n1\n" + res1) + "FIXVAR\nresidual ALL 1\nEND\n",
       {"\"1\" on the FIXVAR line: a word it does not take"}},
      {"VRA and a third number", file(uni, "TRAIT y1\n", res1) + "SE+\nVRA h2 1 2 3\nEND\n",
       {"\"3\" on the SE+ line", "a VRA line takes a name and two component numbers"}},
      {"COVZER and a word after IGN",
       file(uni, "COV age(1)\nTRAIT y1\n", res1) + "SPECIAL\nCOVZER age(1) IGN FIT\nEND\n",
       {"\"FIT\" on the SPECIAL line: a word it does not take", "a COVZER line takes the covariable and FIT or IGN"}},
      {"RPTCOV and a word after the time", file(uni, "TRAIT y1\n", res1) + "SPECIAL\nRPTCOV TSELECT age herd\nEND\n",
       {"\"herd\" on the SPECIAL line: a word it does not take", "TSELECT and the column of the time"}},
      {"RPTCOV and a word after the code", file(uni, "TRAIT y1\n", res1) + "SPECIAL\nRPTCOV ZEROALL age\nEND\n",
       {"\"age\" on the SPECIAL line: a word it does not take"}},
      {"METAFOUNDERS and a second number", file(uni, "TRAIT y1\n", res1) + "SPECIAL\nMETAFOUNDERS 0.4 2\nEND\n",
       {"\"2\" on the SPECIAL line: a word it does not take", "the gamma of one metafounder or the number"}},
      // The lines that open the SPECIAL and SE+ blocks take nothing.
      {"SPECIAL XYZ", file(uni, "TRAIT y1\n", res1) + "SPECIAL XYZ\nREPEAT\nEND\n",
       {"\"XYZ\" on the SPECIAL line: a word it does not take", "a SPECIAL line takes nothing: its options follow"}},
      {"SPECIAL and a note", file(uni, "TRAIT y1\n", res1) + "SPECIAL # switches\nREPEAT\nEND\n", {},
       [] { EXPECT_TRUE(options.repeatedtrue); }},
      {"SE+ XYZ", file(uni, "TRAIT y1\n", res1) + "SE+ XYZ\nVRA h2 1 2\nEND\n",
       {"\"XYZ\" on the SE+ line: a word it does not take", "a SE+ line takes nothing: its functions follow"}},
      // The word after HOM or HET and its classes is the control variable.
      {"HOM and a word that is no control variable", file(rr, rr_model, "VAR residual 1 HOM XYZ\n1\n"),
       {"\"XYZ\" on the VAR line of the residual: not a control variable of the model", "(an RRC line of the model): \"age\""}},
      {"HOM and its control variable", file(rr, rr_model, "VAR residual 1 HOM age\n1\n"), {},
       [] { EXPECT_EQ(base::trim_right(model.me_control), "age"); }},
      {"HOM and an option in the place of the control variable", file(rr, rr_model, "VAR residual 1 HOM DIA\n1\n"), {},
       [] {
         EXPECT_TRUE(model.diagonal(0));
         EXPECT_EQ(base::trim_right(model.me_control), "");
       }},
      {"HOM, its control variable and a word", file(rr, rr_model, "VAR residual 1 HOM age XYZ\n1\n"),
       {"Unknown option \"XYZ\" on the VAR line of \"residual\""}},
      {"HET and a word that is no control variable", file(rr, rr_model, "VAR residual HET 2 XYZ\n1 5 1\n6 9 1\n"),
       {"\"XYZ\" on the VAR line of the residual: not a control variable", "after VAR residual HET 2 give nothing"}},
      {"HET and its control variable", file(rr, rr_model, "VAR residual HET 2 age\n1 5 1\n6 9 2\n"), {},
       [] {
         EXPECT_EQ(model.rr_resteps, 2);
         EXPECT_EQ(model.me_range(2, 2), 9);
         EXPECT_DOUBLE_EQ(model.cov(2, 0), 2.0);
       }},
      // A column whose name begins with TR, before the ANALYSIS line.
      {"a TR column before ANALYSIS UNI", "DATA d.dat\nherd 9\ntraity\nEND\nANALYSIS UNI\nMODEL\nFIX herd\nTRAIT traity\nEND\n" + res1,
       {}, [] { EXPECT_EQ(base::trim_right(datafile.colname(2, 1)), "traity"); }},
      {"a TR column before ANALYSIS MUV 2", "DATA d.dat\nherd 9\ntraity\nEND\nANALYSIS MUV 2\nMODEL\nFIX herd\n" + kTwo + "END\n" + kRes2,
       {"No trait no. found !", "(line 3 of \"tarsil.par\")", "taken as a column only in UNI and RR analyses: rename the column"}},
      // The longer SPECIAL lines, read by their own readers.
      {"SAMPLEAI and a word that is no setting", file(uni, "TRAIT y1\n", res1) + "SPECIAL\nSAMPLEAI all TRUNCATE cov\nEND\n",
       {"\"cov\" on the SAMPLEAI line: a word it does not take", "then any of TRUNCATE, APPEND and COVARIANCES"}},
      {"SAMPLEAI with a note", file(uni, "TRAIT y1\n", res1) + "SPECIAL\nSAMPLEAI all append # keep\nEND\n", {},
       [] { EXPECT_TRUE(ssimulation.appendd); }},
      {"GENGROUPS and a word after the scale",
       file(uni, "RAN grp IDE\nTRAIT y1\n", "VAR grp 1\n1000\n" + res1) + "SPECIAL\nGENGROUPS grp 2 1000 x\nEND\n",
       {"\"x\" on the GENGROUPS line: a word it does not take", "the scale of their proportions"}},
      {"GENGROUPS and a word in place of the scale",
       file(uni, "RAN grp IDE\nTRAIT y1\n", "VAR grp 1\n1000\n" + res1) + "SPECIAL\nGENGROUPS grp 2 thousandths\nEND\n",
       {"\"thousandths\" on the GENGROUPS line: a word it does not take"}},
      {"PENALTY CANEIG and a word after the count", pen_caneig("PENALTY CANEIG ORG 3 XYZ\n0 10 100\n"),
       {"\"XYZ\" on the PENALTY line: a word it does not take", place(pen_caneig("PENALTY CANEIG ORG 3 XYZ\n0 10 100\n"), "PENALTY CANEIG ORG 3 XYZ"),
        "then last the tuning factor (with its decimal point) or the number of factors"}},
      {"a tuning-factor line and a word after the factors", pen_caneig("PENALTY CANEIG ORG 3\n0 10 100 XYZ\n"),
       {"\"XYZ\" on the PENALTY line: a word it does not take", place(pen_caneig("PENALTY CANEIG ORG 3\n0 10 100 XYZ\n"), "0 10 100 XYZ"),
        "hold the 3 tuning factors it announced, and nothing after the last"}},
      {"PENALTY KANEIG and a word after the scale", pen_caneig("PENALTY KANEIG 10 ORG 2\n0 10\n"),
       {"\"2\" on the PENALTY line: a word it does not take", place(pen_caneig("PENALTY KANEIG 10 ORG 2\n0 10\n"), "PENALTY KANEIG 10 ORG 2"),
        "which is its tuning factor"}},
      {"PENALTY CANEIG with notes", pen_caneig("PENALTY CANEIG ORG 3 # three factors\n0 10 100 # plain REML first\n"), {},
       [] { EXPECT_EQ(penalties.npenal, 3); }},
      {"GENGROUPS with a scale written .5",
       file(uni, "RAN grp IDE\nTRAIT y1\n", "VAR grp 1\n1000\n" + res1) + "SPECIAL\nGENGROUPS grp 2 .5\nEND\n", {},
       [] { EXPECT_DOUBLE_EQ(geneticgroups.ggscale, 0.5); }},
  });
}

// A line that would replace or repeat an earlier one is refused, naming
// both; lines that add keep their meaning.
TEST(ReadAsWritten, LinesGivenTwiceAreRefusedNamingBoth) {
  const std::string uni = "ANALYSIS UNI", biv = "ANALYSIS MUV 2";
  const std::string res1 = "VAR residual 1\n1\n";
  const std::string ped = "PEDS p.ped\n";
  struct Twice {
    const char* what;
    std::string par, subject, first, second;
  };
  const std::vector<Twice> twice_cases = {
      {"FIX", file(uni, "FIX herd\nFIX herd\nTRAIT y1\n", res1), "FIX herd given twice", "FIX herd", "FIX herd"},
      {"FIX for a trait of all", file(biv, "FIX herd 1\nFIX herd\n" + kTwo, kRes2), "FIX herd for trait 1 given twice", "FIX herd 1",
       "FIX herd"},
      {"COV", file(uni, "COV age(1)\nFIX age(1)\nTRAIT y1\n", res1), "covariable age(1) given twice", "COV age(1)", "FIX age(1)"},
      {"EXT", file(uni, "EXT herd\nEXT herd\nTRAIT y1\n", res1), "EXT herd given twice", "EXT herd", "EXT herd"},
      {"RAN NRM", ped + file(uni, "RAN animal NRM\nRAN animal NRM\nTRAIT y1\n", "VAR animal 1\n1\n" + res1), "RAN animal given twice",
       "RAN animal NRM", "RAN animal NRM"},
      {"RAN IDE", file(uni, "RAN herd IDE\nRAN herd\nTRAIT y1\n", "VAR herd 1\n1\n" + res1), "RAN herd given twice", "RAN herd IDE",
       "RAN herd"},
      {"RAN GIN", file(uni, "RAN animal GIN\nRAN animal GIN\nTRAIT y1\n", "VAR animal 1\n1\n" + res1), "RAN animal given twice",
       "RAN animal GIN", "RAN animal GIN"},
      {"RRC", "DATA d.dat\nid\ndim 300\ny\nEND\nANALYSIS RR\nMODEL\nRAN id(2,LEG)\nRRC dim\nRRC dim\nTRAIT y\nEND\n"
              "VAR id 2\n1 0 1\nVAR residual HOM\n1\n",
       "RRC dim given twice", "RRC dim", "RRC dim"},
      {"MEAN", file(uni, "MEAN\nMU\nTRAIT y1\n", res1), "MEAN given twice", "MEAN", "MU"},
      {"SUBJ", file(uni, "SUBJ animal\nSUBJ herd\nTRAIT y1\n", res1), "SUBJ line given twice", "SUBJ animal", "SUBJ herd"},
      {"data column", "DATA d.dat\nherd 9\ny1\nherd 4\nEND\nANALYSIS UNI\nMODEL\nFIX herd\nTRAIT y1\nEND\n" + res1,
       "Data column \"herd\" given twice", "herd 9", "herd 4"},
      {"COMMENT", "COMMENT one\nCOMMENT two\n" + file(uni, "TRAIT y1\n", res1), "COMMENT line given twice", "COMMENT one", "COMMENT two"},
      {"MRK", "MRK a.txt\nMRK b.txt\n" + file(uni, "TRAIT y1\n", res1), "MRK line given twice", "MRK a.txt", "MRK b.txt"},
      {"PEDS", "PEDS p.ped\nPEDS q.ped\n" + file(uni, "TRAIT y1\n", res1), "Pedigree file already given", "PEDS p.ped", "PEDS q.ped"},
      {"residual VAR", file(uni, "TRAIT y1\n", "VAR residual 1\n1\nVAR ERROR 1\n2\n"), "VAR line of the residual matrix given twice",
       "VAR residual 1", "VAR ERROR 1"},
      {"ZEROOUT level", file(uni, "FIX herd\nTRAIT y1\n", res1) + "ZEROOUT\nherd 5\nherd 5\nEND\n",
       "ZEROOUT level 5 of \"herd\" given twice", "herd 5", "herd 5"},
      {"FIXVAR matrix", file(uni, "RAN herd\nTRAIT y1\n", "VAR herd 1\n1\n" + res1) + "FIXVAR\nresidual ALL\nERROR ALL\nEND\n",
       "FIXVAR line of \"residual\" given twice", "residual ALL", "ERROR ALL"},
      {"FIXVAR block", file(uni, "RAN herd\nTRAIT y1\n", "VAR herd 1\n1\n" + res1) + "FIXVAR\nEND\nFIXVAR\nEND\n", "FIXVAR block given twice", "FIXVAR", "FIXVAR"},
      {"SE+ name", file(uni, "TRAIT y1\n", res1) + "SE+\nVRA h2 1 2\nEND\nSE+\nVRA h2 2 1\nEND\n",
       "SE+ function \"h2\" given twice", "VRA h2 1 2", "VRA h2 2 1"},
      {"SPECIAL option", file(uni, "TRAIT y1\n", res1) + "SPECIAL\nREPEAT\nREPEATED\nEND\n", "SPECIAL option REPEAT given twice",
       "REPEAT", "REPEATED"},
  };
  for (const Twice& c : twice_cases) {
    SCOPED_TRACE(c.what);
    const ReadResult r = read_par(c.par);
    const std::int32_t first = line_no(c.par, c.first), second = line_no(c.par, c.second, first);
    EXPECT_REFUSAL(r, c.subject);
    EXPECT_NE(r.out.find("(first on line " + std::to_string(first) + ")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(line " + std::to_string(second) + " of \"tarsil.par\")"), std::string::npos) << r.out;
  }
  // Lines that add: one effect for different traits, several SE+ blocks,
  // the same option for different effects.
  run_cases({
      {"one effect for two traits", file(biv, "FIX herd 1\nFIX herd 2\n" + kTwo, kRes2), {},
       [] {
         EXPECT_EQ(numbers.nfix(1), 1);
         EXPECT_EQ(numbers.nfix(2), 1);
       }},
      {"two SE+ blocks", file(uni, "RAN herd\nTRAIT y1\n", "VAR herd 1\n1\n" + res1) + "SE+\nVRA a 1 2\nEND\nSE+\nVRA b 2 1\nEND\n",
       {},
       [] { EXPECT_EQ(usrdefcovs.naddgps, 2); }},
  });
}

// A trait's own column as a term of its model, and a column both fixed and
// random, are refused at the end of the model block, naming the lines.
TEST(ReadAsWritten, TermsTheDataCannotEstimateAreRefused) {
  const std::string uni = "ANALYSIS UNI";
  const std::string res1 = "VAR residual 1\n1\n";
  const std::string own = file(uni, "FIX herd\nFIX y1\nTRAIT y1\n", res1);
  const std::string both = file(uni, "FIX herd\nRAN herd\nTRAIT y1\n", "VAR herd 1\n1\n" + res1);
  const std::string rr = "DATA d.dat\nid\ndim 300\ny\nEND\nANALYSIS RR\nMODEL\nRAN id(2,LEG)\nTRAIT y\nEND\n"
                         "VAR id 2\n1 0 1\nVAR residual HOM\n1\n";
  const std::string on_own = " on line " + std::to_string(line_no(own, "FIX y1")) + " of \"tarsil.par\"";
  const std::string on_both = " on line " + std::to_string(line_no(both, "FIX herd")) + " and RAN herd on line " +
                              std::to_string(line_no(both, "RAN herd")) + " of \"tarsil.par\"";
  run_cases({
      {"FIX of the trait", own,
       {"Trait \"y1\" in its own model: FIX y1" + on_own,
        "the trait's values as a fixed effect of the trait would explain themselves", "leave \"y1\" out of the model"}},
      {"the trait within an interaction", file(uni, "FIX herd*y1\nTRAIT y1\n", res1),
       {"Trait \"y1\" in its own model: FIX herd*y1"}},
      {"the trait as its covariable", file(uni, "COV y1(1)\nTRAIT y1\n", res1), {"Trait \"y1\" in its own model: COV y1(1)"}},
      {"another trait's column", file("ANALYSIS MUV 2", "COV y2(1) 1\nFIX herd\n" + kTwo, kRes2), {}},
      {"fixed and random", both,
       {"\"herd\" is both a fixed and a random effect", "FIX herd" + on_both,
        "fit the column as a fixed effect (FIX) or as a random one (RAN)"}},
      {"random regression without a control variable", rr,
       {"Random regression \"id(2,LEG)\" has no control variable", "RAN id(2,LEG) on line 8 of \"tarsil.par\"",
        "an RRC line"}},
  });
}

// The residual matrix has the order of the number of traits; a rank
// outside PC analyses is the order; values that the file does not give are
// missing, not left at zero.
TEST(ReadAsWritten, OrderAndRankOfVarLinesAreChecked) {
  const std::string uni = "ANALYSIS UNI", biv = "ANALYSIS MUV 2";
  const std::string ran = "RAN animal\n" + kTwo;
  auto res = [&](const std::string& line) { return file(uni, "TRAIT y1\n", line + "\n1\n"); };
  run_cases({
      {"VAR ERROR 0", res("VAR ERROR 0"), {"Order of the residual matrix: \"0\" on its VAR line, for 1 trait",
                                           "give \"VAR ERROR 1\", or no number"}},
      {"VAR ERROR 1e308", res("VAR ERROR 1e308"), {"Order of the residual matrix: \"1e308\""}},
      {"VAR ERROR -1", res("VAR ERROR -1"), {"Order of the residual matrix: \"-1\""}},
      {"VAR ERROR 1 1 1", res("VAR ERROR 1 1 1"), {"\"1\" on the VAR line of \"ERROR\": one number too many"}},
      {"VAR ERROR", res("VAR ERROR"), {}, [] { EXPECT_EQ(model.kkfit(0), 1); }},
      {"order 1 of two traits", file(biv, ran, "VAR animal 2\n1 0 1\nVAR residual 1\n1 0 1\n"),
       {"Order of the residual matrix: \"1\" on its VAR line, for 2 traits"}},
      {"order 3 of two traits", file(biv, ran, "VAR animal 2\n1 0 1\nVAR residual 3\n1 0 1\n"),
       {"Order of the residual matrix: \"3\" on its VAR line, for 2 traits"}},
      {"order and rank 2 of two traits", file(biv, ran, "VAR animal 2 2\n1 0 1\nVAR residual 2 2\n1 0 1\n"), {},
       [] { EXPECT_EQ(model.krfit(1), 2); }},
      {"a rank outside PC", file(biv, ran, "VAR animal 2 1\n1 0 1\n" + kRes2),
       {"Rank \"1\" of covariance matrix \"animal\" outside a PC analysis", "give the order alone, \"VAR animal 2\""}},
      {"a number after the rank in PC", file("ANALYSIS MUV PC 2", ran, "VAR animal 2 1 1\n1 0 1\n" + kRes2),
       {"\"1\" on the VAR line of \"animal\": one number too many"}},
      {"values missing at the end", file(uni, "TRAIT y1\n", "VAR residual 1\n"),
       {"Starting values of \"residual\" missing", "the file ends after its VAR line"}},
  });
}

// A number is read as written or refused: a comma joined to more text (a
// decimal comma, two values without a blank) and a slash are no part of
// it, and what followed them was dropped; a "+" ends its line, so that a
// sign standing apart from its number is refused; a note may end any line
// of values; a word that ends in column 90 is a word like any other.
TEST(ReadAsWritten, NumbersAndWordsAreReadAsWritten) {
  const std::string biv = "ANALYSIS MUV 2", uni = "ANALYSIS UNI";
  const std::string ran = "RAN animal\n" + kTwo;
  const std::string res1 = "VAR residual 1\n1\n";
  auto animal = [&](const std::string& lines) { return file(biv, ran, "VAR animal 2\n" + lines + "\n" + kRes2); };
  auto values = [](double a, double b, double c) {
    return [=] {
      EXPECT_DOUBLE_EQ(model.cov(1, 1), a);
      EXPECT_DOUBLE_EQ(model.cov(2, 1), b);
      EXPECT_DOUBLE_EQ(model.cov(3, 1), c);
    };
  };
  auto at90 = [](const std::string& first, const std::string& last) {
    std::string line = first;
    line.resize(90 - last.size(), ' ');
    return line + last;
  };
  const std::string long_note = "3.0 1.0 # genetic" + std::string(80, ' ') + "past column 90";
  const std::string comma = animal("3.0 1,5\n10.0"), slash = animal("3.0 1.5/2\n10.0");
  const std::string sign = animal("+ 3.0 1.0\n10.0"), sign_between = animal("3.0 + 1.0\n10.0");
  const std::string meta = file(uni, "TRAIT y1\n", res1) + "SPECIAL\nMETAFOUNDERS ";
  const std::string cut_name = file(uni, "TRAIT y1\n", res1);
  run_cases({
      {"a decimal comma in a starting value", comma,
       {"Starting value \"1,5\" of \"animal\" holds a comma, which is no part of a number", place(comma, "3.0 1,5"),
        "-> give value 2 of the 3 as a number with a decimal point (1.5, not 1,5 or 3/2)"}},
      {"a slash in a starting value", slash,
       {"Starting value \"1.5/2\" of \"animal\" holds a slash", place(slash, "3.0 1.5/2")}},
      {"a decimal comma in a missing-value code", file(uni, "TRAIT y1 -99,5\n", res1),
       {"Missing value code: not an integer \"-99,5\"", "\"-99,5\" holds a comma, which is no part of a number"}},
      {"a slash in a level count", file(uni, "TRAIT y1\n", res1, "animal\nherd 9/3\nage\ny1\n"),
       {"No. of levels of data column \"herd\": not an integer \"9/3\"", "\"9/3\" holds a slash"}},
      {"a comma in the number of traits", file("ANALYSIS MUV 2,5", kTwo, kRes2),
       {"Number of traits: not an integer \"2,5\"", "holds a comma"}},
      {"a comma in the number of genetic groups",
       file(uni, "RAN grp IDE\nTRAIT y1\n", "VAR grp 1\n1000\n" + res1) + "SPECIAL\nGENGROUPS grp 2,5\nEND\n",
       {"Reading no. of genetic groups: \"2,5\" is not a whole number", "holds a comma"}},
      {"trait numbers joined by a comma", file(biv, "FIX herd 1,2\n" + kTwo, kRes2),
       {"Trait no.: not an integer \"1,2\"", "and blanks between two values"}},
      {"a slash after the values of a VRA line", file(uni, "TRAIT y1\n", res1) + "SE+\nVRA h2 1,2/3\nEND\n",
       {"VRA line: two component numbers expected"}},
      {"two values joined by a comma in a record of values", file(uni, "FIX herd\nTRAIT y1\n", res1) + "ZEROOUT\nherd 5,1\nEND\n",
       {"\",1\" on the ZEROOUT line: a word it does not take"}},
      {"a comma and a blank between values", animal("3.0, 1.0,\n10.0"), {}, values(3.0, 1.0, 10.0)},
      {"a signed value with a decimal comma", animal("+3,0 1.0\n10.0"),
       {"Starting value \"+3,0\" of \"animal\" holds a comma"}},
      {"a sign standing alone", sign,
       {"\"3.0\" after the continuation mark \"+\": the mark ends its line", place(sign, "+ 3.0 1.0"),
        "a sign belongs to its number: give \"+3.0\""}},
      {"a sign between two values", sign_between,
       {"\"1.0\" after the continuation mark \"+\": the mark ends its line", place(sign_between, "3.0 + 1.0")}},
      {"a mark in a list of traits and a trait after it", file(biv, "FIX herd 1 + 2\n" + kTwo, kRes2),
       {"\"2\" after the continuation mark \"+\""}},
      {"a sign joined to its number, and a mark ending its line", animal("+3.0 1.0 +\n10.0"), {}, values(3.0, 1.0, 10.0)},
      {"a note after the first values", animal("3.0 1.0   # a note\n10.0"), {}, values(3.0, 1.0, 10.0)},
      {"a note past column 90 after the first values", animal(long_note + "\n10.0"), {}, values(3.0, 1.0, 10.0)},
      {"a value ending in column 90", animal(at90("3.0", "1.0") + "\n10.0"), {}, values(3.0, 1.0, 10.0)},
      {"an option ending in column 90", file(biv, ran, at90("VAR animal 2", "DIA") + "\n3 4\n" + kRes2), {},
       [] {
         EXPECT_TRUE(model.diagonal(1));
         EXPECT_DOUBLE_EQ(model.cov(2, 1), 4.0);
       }},
      {"a trait number with its sign", file(biv, "FIX herd +2\n" + kTwo, kRes2), {},
       [] {
         EXPECT_EQ(numbers.nfix(1), 0);
         EXPECT_EQ(numbers.nfix(2), 1);
       }},
      {"a trait number ending in column 90", file(biv, at90("FIX herd", "2") + "\n" + kTwo, kRes2), {},
       [] {
         EXPECT_EQ(numbers.nfix(1), 0);
         EXPECT_EQ(numbers.nfix(2), 1);
       }},
      {"a file name ending in column 90", at90("DATA", "d.dat") + cut_name.substr(cut_name.find('\n')), {},
       [] { EXPECT_EQ(filenames.datfile, "d.dat"); }},
      {"a file name cut at column 90 of an indented line",
       "  " + at90("DATA", "gryph") + "on.dat" + cut_name.substr(cut_name.find('\n')),
       {"Data file name reaches column 90, the end of a line, and is cut there"}},
      {"METAFOUNDERS 0", meta + "0\nEND\n", {"SPECIAL: METAFOUNDERS 0: 0 or below gives no metafounder",
                                              "give the gamma of one metafounder, above 0 and below 1"}},
      {"METAFOUNDERS -0.2", meta + "-0.2\nEND\n", {"SPECIAL: METAFOUNDERS -0.2: 0 or below gives no metafounder",
                                                    place(meta + "-0.2\nEND\n", "METAFOUNDERS -0.2")}},
      {"METAFOUNDERS -2", meta + "-2 # two\nEND\n", {"SPECIAL: METAFOUNDERS -2: 0 or below gives no metafounder"}},
      {"METAFOUNDERS 0.4", meta + "0.4\nEND\n", {},
       [] {
         EXPECT_EQ(pedigreelist.nmfou, 1);
         EXPECT_DOUBLE_EQ(pedigreelist.mf_gamma1, 0.4);
       }},
      {"METAFOUNDERS 3", meta + "3\nEND\n", {}, [] { EXPECT_EQ(pedigreelist.nmfou, 3); }},
  });
}

// The number of genetic groups is the number of columns of group
// proportions of every pedigree record: a number that no record can hold,
// or two numbers for one pedigree, are refused, naming the line.
TEST(ReadAsWritten, GroupCountsFitThePedigreeRecords) {
  const auto groups = [](const std::string& peds, const std::string& gengroups) {
    return file(peds + "\nANALYSIS UNI", "FIX herd\nRAN animal NRM\nRAN gg IDE\nTRAIT y1 -99\n",
                "VAR animal 1\n1.0\nVAR gg 1\n1.0E10\nVAR residual 1\n1.0\n" +
                    (gengroups.empty() ? std::string() : "SPECIAL\n" + gengroups + "\nEND\n"));
  };
  const std::string huge_peds = groups("PEDS p.ped +GGRP 2147483647", "");
  const std::string huge_special = groups("PEDS p.ped +GGRP 2", "GENGROUPS gg 536870913");
  const std::string two_counts = groups("PEDS p.ped +GGRP 2", "GENGROUPS gg 3");
  run_cases({
      {"a count beyond the values of a record on the PEDS line", huge_peds,
       {"PEDS: +GGRP 2147483647 genetic groups, beyond the 536870912 values of a record",
        place(huge_peds, "PEDS p.ped +GGRP 2147483647"), "each group is a column of every pedigree record"}},
      {"no group on the PEDS line", groups("PEDS p.ped +GGRP 0", ""), {"PEDS: +GGRP 0 genetic groups: no group"}},
      {"a count beyond the values of a record on the GENGROUPS line", huge_special,
       {"GENGROUPS: 536870913 genetic groups, beyond the 536870912 values of a record",
        place(huge_special, "GENGROUPS gg 536870913")}},
      {"two counts for one pedigree", two_counts,
       {"GENGROUPS: 3 genetic groups, and 2 on the PEDS line (line 8)", place(two_counts, "GENGROUPS gg 3"),
        "give the same number on both lines"}},
      {"the same count on both lines", groups("PEDS p.ped +GGRP 2", "GENGROUPS gg 2"), {},
       [] { EXPECT_EQ(geneticgroups.nggroups, 2); }},
  });
}

// A METAFOUNDERS value from 1 on is their number, read as written: a whole
// value in any form, at most the 65535 whose n (n + 1) / 2 values of the
// gamma matrix are a 4-byte count; a value with a fraction is refused
// (2.5 was rounded to 3 metafounders).
TEST(ReadAsWritten, ANumberOfMetafoundersIsWhole) {
  const std::string meta = file("ANALYSIS UNI", "TRAIT y1\n", "VAR residual 1\n1\n") + "SPECIAL\nMETAFOUNDERS ";
  const auto with = [&](const std::string& value) { return meta + value + "\nEND\n"; };
  const std::string whole = "give the number of metafounders as a whole number";
  const auto count = [](std::int32_t n) { return [n] { EXPECT_EQ(pedigreelist.nmfou, n); }; };
  run_cases({
      {"2.5", with("2.5"),
       {"SPECIAL: METAFOUNDERS: \"2.5\" is not a whole number", place(with("2.5"), "METAFOUNDERS 2.5"), whole,
        "or the gamma of one metafounder, above 0 and below 1"}},
      {"1.5", with("1.5 # one and a half"), {"SPECIAL: METAFOUNDERS: \"1.5\" is not a whole number", whole}},
      {"3.0001", with("3.0001"), {"SPECIAL: METAFOUNDERS: \"3.0001\" is not a whole number"}},
      {"3e9", with("3e9"), {"SPECIAL: METAFOUNDERS: \"3e9\" is too large", whole}},
      {"65536", with("65536"),
       {"SPECIAL: METAFOUNDERS 65536: more metafounders than their gamma matrix can hold",
        "the n (n + 1) / 2 values of the upper triangle of gamma are counted in four bytes: give at most 65535"}},
      {"1e6", with("1e6"), {"SPECIAL: METAFOUNDERS 1000000: more metafounders than their gamma matrix can hold"}},
      {"3.0", with("3.0"), {}, count(3)},
      {"2e1", with("2e1"), {}, count(20)},
      {"1", with("1"), {}, count(1)},
      {"65535", with("65535"), {}, count(65535)},
  });
}

}  // namespace
}  // namespace tarsil::testing
