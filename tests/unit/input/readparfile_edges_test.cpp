// Edge cases of single lines of the parameter file, each in a small
// complete file.
#include <gtest/gtest.h>

#include <functional>

#include "parfile_fixture.h"
#include "state/datafile.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/pedigreelist.h"
#include "state/ssimulation.h"

namespace tarsil::testing {
namespace {

// Cuts trailing blanks only, so that text with or without padding compares equal to a plain
// literal; leading blanks and tabs stay. Text of blanks alone gives an empty string, because
// find_last_not_of then returns npos.
std::string rt(const std::string& s) {
  auto e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// A complete file around the given lines.
std::string file(const std::string& ana, const std::string& model, const std::string& vars,
                 const std::string& extra = "", const std::string& head = "DAT d.dat\ncol\nEND\n") {
  return ana + "\n" + head + "MOD\n" + model + "END\n" + vars + extra;
}
const std::string kBiv = "TR a 1\nTR b 2\n";
// A full matrix of order n is given as its upper triangle by rows, n(n+1)/2 values: here 2*3/2 =
// 3, with the covariance 0 in the middle.
const std::string kRes2 = "VAR residual 2\n1 0 1\n";

// One row of the table below. setup is for settings that must hold before the file is read, and
// does nothing unless a row gives it. check looks at the shared state objects as well as the
// result, so it has to run before another file is read.
struct Edge {
  const char* name;
  std::string par;
  std::function<void(const ReadResult&)> check;
  std::function<void()> setup = [] {};
};

TEST(ReadParfileEdges, StartingValueReportOfALongMatrixFitsTheBuffer) {
  std::string traits, values;
  for (int t = 1; t <= 18; ++t) traits += "TR y" + std::to_string(t) + " " + std::to_string(t) + "\n";
  // Order 35 calls for 35*36/2 = 630 values. The 629 good ones go 20 to a line, and as 629 = 31*20
  // + 9 the last line is left open after nine. The x joined on in the call below therefore becomes
  // value 630 on that same line.
  for (int v = 1; v <= 629; ++v) values += v % 20 == 0 ? "1\n" : "1 ";
  ReadResult r = read_par(file("ANA MUV 18", "RAN an\n" + traits, "VAR an 35\n" + values + "x\n"));
  EXPECT_REFUSAL(r, "running no. of component for which this occurred = 630");
  // The report has to break off with this text instead of listing all 629 values.
  EXPECT_NE(r.out.find(" ... (further values not shown)"), std::string::npos) << r.out;
}

TEST(ReadParfileEdges, Table) {
  std::vector<Edge> cases = {
      {"AnalysisTextKeepsCommentMark", file("ANA MUV 4 # four traits", "TR a 1\nTR b 2\nTR c 3\nTR d 4\n", "VAR res 4\n1 0 0 0 1 0 0 1 0 1\n"),
       [](const ReadResult&) {
         // The words after the mark are dropped but the mark itself is kept, so the text ends in
         // #.
         EXPECT_EQ(rt(model.analysis), "MUV 4 #");
         EXPECT_EQ(numbers.nq, 4);
         EXPECT_FALSE(options.principal);
       }},
      {"RRPCIsReducedRank", file("ANA RRPC", "RAN a(2,LEG)\nTR y\n", "VAR res HOM\n1\nVAR a 2 2\n1 0 1\n"),
       [](const ReadResult&) { EXPECT_TRUE(options.principal); }},
      {"UniTakesNothingAfterIt", file("ANA UNI 3", "TR y\n", "VAR res 1\n1\n"),
       [](const ReadResult& r) { EXPECT_REFUSAL(r, "\"3\" on the ANALYSIS line: a word it does not take"); }},
      {"TwelveTraitsAreNotPC", file("ANA MUV 12", "MU\n", "VAR res 12 IDE\n"),
       [](const ReadResult& r) {
         // The 12 on the ANA line sets the number of traits without any TR line. What was stored
         // before the refusal can still be checked after it.
         EXPECT_EQ(numbers.nq, 12);
         EXPECT_FALSE(options.principal);
         EXPECT_REFUSAL(r, "Not enough traits specified");  // no TR lines
       }},
      {"MixedCaseEqIsNotEqualModel", file("ANA MUV 2", kBiv + "FIX herd 2\n", kRes2, "", "DAT d.dat\nc\nEND\n") ,
       [](const ReadResult&) {
         EXPECT_FALSE(options.equal_model);
         // The 2 after herd is a trait list: the effect is fitted for trait 2 only, so trait 1 has
         // none.
         EXPECT_EQ(numbers.nfix(1), 0);
         EXPECT_EQ(numbers.nfix(2), 1);
       }},
      {"ModEqualAppliesToAllTraits", std::string("DAT d.dat\nc\nEND\nANA MUV 2\nMOD Equal\nFIX herd\n") + kBiv + "END\n" + kRes2,
       [](const ReadResult&) {
         // This row writes its file out in full, because file() puts nothing after MOD on that
         // line. It also has the DAT block ahead of the ANA line, the reverse of what file() does.
         EXPECT_TRUE(options.equal_model);
         EXPECT_EQ(numbers.nfix(1), 1);
       }},
      {"FixWithBracketIsCovariable", file("ANA UNI", "FIX age(2\nTR y\n", "VAR res 1\n1\n"),
       [](const ReadResult&) {
         // An opening bracket is enough to make a FIX item a covariable. The closing one is absent
         // here, and the name is kept as typed.
         EXPECT_EQ(numbers.ncov(1), 1);
         EXPECT_EQ(rt(model.covar(1, 1)), "age(2");
       }},
      {"RanWithTraitsOnlyIsIde", file("ANA MUV 2", "RAN animal 2 1\n" + kBiv, "VAR animal 2\n1 0 1\n" + kRes2),
       [](const ReadResult&) {
         // Only trait numbers follow the name, so the covariance type falls back to IDE.
         EXPECT_EQ(rt(model.covrand(1, 1)), "IDE");
         // The list 2 1 keeps the order given; if it were sorted, these two values would be
         // swapped.
         EXPECT_EQ(model.iqrun(2, 1), 1);
         EXPECT_EQ(model.iqrun(1, 1), 2);
       }},
      // The second trait would have no TRAIT line: refused at the second
      // line for the first.
      {"TwoTrLinesForOneTraitAreRefused", file("ANA MUV 2", "TR a 1\nTR b 1\n", kRes2),
       [](const ReadResult& r) {
         EXPECT_REFUSAL(r, "TRAIT line for trait 1 given twice");
         EXPECT_NE(r.out.find("give one TRAIT line for each of the 2 traits"), std::string::npos) << r.out;
       }},
      {"RenumberingAndPlainTraitLines", file("ANA MUV 2", "TR a \"3\"->1\nTR b 2\n", kRes2),
       [](const ReadResult&) {
         // The arrow maps number 3 in the data to trait 1, and iq_oldno leads the way back.
         EXPECT_EQ(datafile.iq_newno(3), 1);
         EXPECT_EQ(datafile.iq_oldno(1), 3);
         EXPECT_EQ(datafile.iq_newno(2), 2);
         // No line maps an old number 1, so its entry is -1, although 1 is in use as a new number.
         // Trait 2, given without an arrow, maps to itself.
         EXPECT_EQ(datafile.iq_newno(1), -1);
         EXPECT_EQ(rt(model.trait(1)), "a");
       }},
      {"ControlVariablesByCase", file("ANA RR", "RAN a(2,LEG)\nRRC age\nRRC AGE\nTR y\n", "VAR res HOM\n1\nVAR a 2\n1 0 1\n"),
       [](const ReadResult&) {
         // age and AGE are two different names; if case were ignored, the second line would not
         // add a control variable.
         EXPECT_EQ(numbers.mmeta, 2);
         EXPECT_EQ(numbers.nmeta(1), 2);
       }},
      {"ResidualOrderIsTheNumberOfTraits", file("ANA MUV 2", kBiv, "VAR residual 2\n1 0.5 2\n"),
       [](const ReadResult&) {
         // Index 0 is the residual; the random effects are counted from 1.
         EXPECT_EQ(model.kkfit(0), 2);
         // Values are stored in the order read: of 1 0.5 2, element 1 is the first variance, 2 the
         // covariance and 3 the second variance.
         EXPECT_DOUBLE_EQ(model.cov(3, 0), 2.0);
       }},
      {"ResidualOfAnotherOrder", file("ANA MUV 2", kBiv, "VAR residual 3\n1 0.5 2\n"),
       [](const ReadResult& r) {
         // The three values would fill a matrix of order 2, but the order on the VAR line must
         // itself agree with the number of traits.
         EXPECT_REFUSAL(r, "Order of the residual matrix: \"3\" on its VAR line, for 2 traits");
       }},
      {"NosIgnoredOutsidePooling", file("ANA MUV 2", "RAN an\n" + kBiv, "VAR an 2 NOS\n1 0.5 1\n" + kRes2),
       [](const ReadResult&) {
         // This row sets no run option, so NOS has no effect and the values on the line after it
         // are read as usual. The next row is the counterpart.
         EXPECT_FALSE(model.nostart(1));
         EXPECT_DOUBLE_EQ(model.cov(2, 1), 0.5);
       }},
      {"NosWithDiagnosticSwitch", file("ANA MUV 2", "RAN an\n" + kBiv, "VAR an 2 NOS\n" + kRes2),
       [](const ReadResult&) {
         EXPECT_TRUE(model.nostart(1));
         // The file gives no values for this matrix, so starting values are filled in: 0.02 for
         // the covariance and 1 for the second variance.
         EXPECT_DOUBLE_EQ(model.cov(2, 1), 0.02);
         EXPECT_DOUBLE_EQ(model.cov(3, 1), 1.0);
       },
       [] { options.quorl = true; }},
      {"OnlyTheFirstOptionCounts", file("ANA MUV 2", "RAN an\n" + kBiv, "VAR an 2 DIA NOS\n1 2\n" + kRes2),
       [](const ReadResult&) {
         EXPECT_TRUE(model.diagonal(1));
         EXPECT_FALSE(model.diagon1(1));
         // DIA comes first and so decides the layout: two values are enough for order 2, and
         // element 2 is the second variance, not the covariance as in a full matrix.
         EXPECT_DOUBLE_EQ(model.cov(2, 1), 2.0);
       }},
      {"FixDiagonalChosenVariances", file("ANA MUV 2", "RAN an\n" + kBiv, "VAR an 4 DIA\n1 2 3 4\n" + kRes2, "FIXVAR\nan 2 4\nEND\n"),
       [](const ReadResult&) {
         auto& f = fixparameters.fix_ivarno;
         // For the line "an 2 4" a fixed variance holds its running number among the fixed ones: 1
         // for variance 2 and 2 for variance 4. Element 0 holds their count, and a variance left
         // free holds 0.
         EXPECT_EQ(f(2, 1), 1);
         EXPECT_EQ(f(4, 1), 2);
         EXPECT_EQ(f(0, 1), 2);
         EXPECT_EQ(f(1, 1), 0);
       }},
      {"FixedIdentityMatrix", file("ANA MUV 2", "RAN an\n" + kBiv, "VAR an 2\n1 0 1\n" + kRes2, "FIXVAR\nan all\nEND\n"),
       [](const ReadResult& r) {
         // The VAR line does not say IDE; the identity is recognised from the values 1 0 1 of the
         // fixed matrix.
         EXPECT_TRUE(model.identity(1));
         EXPECT_NE(r.out.find("matrix found to be equal to identity"), std::string::npos);
       }},
      {"FixOutOfRangeVariance", file("ANA MUV 2", "RAN an\n" + kBiv, "VAR an 2 DIA\n1 2\n" + kRes2, "FIXVAR\nan 3\nEND\n"),
       [](const ReadResult& r) {
         // The matrix has order 2, so 3 is the first number above the range.
         EXPECT_REFUSAL(r, "No. of variance to be fixed must be 1 to the order");
       }},
      {"FixvarBeforeCovariances", "FIXVAR\nEND\n",
       [](const ReadResult& r) { EXPECT_NE(r.out.find("Move block to bottom of .par file"), std::string::npos); }},
      {"PedigreeColumnCodes", file("ANA UNI", "RAN a NRM\nTR y\n", "VAR a 1\n1\nVAR res 1\n1\n", "", "DAT d.dat\nc\nEND\nPED p.ped +SEX +INBR +GGRP5\n"),
       [](const ReadResult&) {
         // The optional columns are numbered from 4 on in the order of their codes, here +SEX and
         // then +INBR.
         EXPECT_EQ(pedigreelist.ivarsex, 4);
         EXPECT_EQ(pedigreelist.ivarinbr, 5);
         // The number of groups may follow +GGRP without a blank.
         EXPECT_EQ(geneticgroups.nggroups, 5);
         EXPECT_FALSE(options.principal);
       }},
      {"PedigreeSireMgdLate", "PED p.ped +INBR SIRE+MGD\n",
       [](const ReadResult& r) { EXPECT_NE(r.out.find("Give SIRE+MGD specification before +VAR"), std::string::npos); }},
      {"PedigreeSeparateFactorIsUnknownCode", "PED p.ped +SEX 0.5x\n",
       [](const ReadResult& r) { EXPECT_NE(r.out.find("Unknown code 0.5x"), std::string::npos); }},
      {"PedigreeGroupsMissing", "PED p.ped +GGRP\n",
       [](const ReadResult& r) { EXPECT_NE(r.out.find("Pedigree file: +GGRP but no. of groups missing"), std::string::npos); }},
      {"DataRecordTypeTooBig", "ANA MUV 2\nDAT d.dat\nTR43 x\nEND\n",
       [](const ReadResult& r) { EXPECT_NE(r.out.find("Trait no. too big"), std::string::npos); }},
      {"DataRecordTypeZero", "ANA MUV 2\nDAT d.dat\nTR0 x\nEND\n",
       [](const ReadResult& r) { EXPECT_NE(r.out.find("Trait no. must be at least 1"), std::string::npos); }},
      {"DataTrPrefixedNameInUnivariate", file("ANA UNI", "TR y\n", "VAR res 1\n1\n", "", "DAT d.dat\ntrait1\nTR123\nEND\n"),
       [](const ReadResult& r) {
         EXPECT_NE(r.out.find("Treated as column name rather than trait specifier"), std::string::npos);
         EXPECT_EQ(rt(datafile.colname(1, 1)), "trait1");
         // TR123 is split after two digits, into trait 12 and a column named 3, while trait1 above
         // stays whole as a column name.
         EXPECT_EQ(rt(datafile.colname(1, 12)), "3");
       }},
      {"DataGroupedLayout", file("ANA MUV 3", "TR a 1\nTR b 2\nTR c 3\n", "VAR res 3\n1 0 0 1 0 1\n", "",
                                 "DAT d.dat GRP\nTRN\nanimal\nTRN 1 2 +\n3\nNAMEX\nEND\n"),
       [](const ReadResult& r) {
         EXPECT_FALSE(r.stopped) << r.out;
         // Trait 3 gets animal from the bare TRN group and one more column from the second group,
         // where the + carries the list 1 2 on to the 3 on the next line.
         EXPECT_EQ(datafile.ndatcol(3), 2);
         EXPECT_EQ(rt(datafile.colname(2, 3)), "X3");
       }},
      {"DataGroupedTraitOmitted", "ANA MUV 3\nDAT d.dat GRP\nTRN 1 2\nanimal\nEND\n",
       [](const ReadResult& r) { EXPECT_NE(r.out.find("Grouped data : trait(s) omitted"), std::string::npos); }},
      {"SpecialOptionsOfTheSecondHalf", file("ANA MUV 3", "RAN an\nTR a 1\nTR b 2\nTR c 3\n", "VAR an 1\n1\nVAR res 3\n1 0 0 1 0 1\n",
                                             "SPECIAL\nGENGROUPS an 5 .5\nSAMPLEAI all TRUNCATE append cov\nINCORE all\nMETAFOU 1\nTHRESH\nEND\n"),
       [](const ReadResult& r) {
         EXPECT_FALSE(r.stopped) << r.out;
         EXPECT_DOUBLE_EQ(geneticgroups.ggscale, 1000.0);
         // Options on one line are taken in upper or lower case.
         EXPECT_TRUE(ssimulation.truncate && ssimulation.appendd);
         EXPECT_TRUE(options.raw_incore && options.gin_incore);
         EXPECT_EQ(pedigreelist.nmfou, 1);
         EXPECT_NE(r.out.find("no. of meta founders"), std::string::npos);
       }},
      {"ThresholdWithTraitItemInMultivariate", "ANA MUV 3\nSPECIAL\nTHRESH 2\nEND\n",
       [](const ReadResult& r) { EXPECT_NE(r.out.find("categorical multivariate"), std::string::npos); }},
      {"MoreMatricesThanRoom", file("ANA MUV 2", "RAN ra\nRAN rb\n" + kBiv, "VAR ra+rb 4\n1 0 0 0 1 0 0 1 0 1\nVAR ra 2\n1 0 1\nVAR rb 2\n1 0 1\n"),
       [](const ReadResult& r) { EXPECT_NE(r.out.find("Too many covariance matrices for random effects"), std::string::npos) << r.out; }},
      {"NoRandomEffectsButAMatrix", file("ANA UNI", "TR y\n", "VAR res 1\n1\nVAR a 1\n1\n"),
       [](const ReadResult& r) { EXPECT_NE(r.out.find("Cannot find name for covariance matrix"), std::string::npos) << r.out; }},
      {"RunOptionSettingsInTheReadersBlocksStay", file("ANA UNI", "TR y\n", "VAR res 1\n1\n"),
       [](const ReadResult&) {
         // The setup below stores both values before the read. The reader fills the same two
         // objects, so clearing them whole at its start would lose these settings.
         EXPECT_EQ(datafile.nr_only, 5);
         EXPECT_EQ(model.runopline, "RUNOP --nonly5");
       },
       [] {
         datafile.nr_only = 5;
         model.runopline = "RUNOP --nonly5";
       }},
      {"StartingValueReportListsTheValuesRead", file("ANA MUV 3", "RAN an\nTR a 1\nTR b 2\nTR c 3\n", "VAR an 4\n1 2 3 4 5 6 x\n"),
       [](const ReadResult& r) {
         // Order 4 needs 4*5/2 = 10 values; six are read and the x stands in place of the seventh.
         EXPECT_NE(r.out.find("running no. of component for which this occurred = 7"), std::string::npos) << r.out;
         EXPECT_NE(r.out.find("total no. of values to be read                   = 10"), std::string::npos);
         // Values are listed five to a line, so the sixth is alone on a second line.
         EXPECT_NE(r.out.find("values read for this effect so far\"\n 1 2 3 4 5\n 6\n"), std::string::npos) << r.out;
       }},
      {"SecondZeroOutBlock", file("ANA UNI", "TR y\n", "VAR res 1\n1\n", "ZER\nEND\nZER\nEND\n"),
       [](const ReadResult& r) {
         // A block without entries still counts as given. The 10 is the line where file() puts
         // extra, so it changes if the default head gets longer or shorter.
         EXPECT_REFUSAL(r, "ZEROOUT block given twice (first on line 10)");
       }},
  };
  for (const Edge& c : cases) {
    // All rows share one test, so this name is what tells which row a failure came from.
    SCOPED_TRACE(c.name);
    ReadResult r = read_par_with(c.par, {}, c.setup);
    c.check(r);
  }
}

}  // namespace
}  // namespace tarsil::testing
