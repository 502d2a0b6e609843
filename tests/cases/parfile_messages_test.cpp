// Faults of the parameter file and of the model it gives, as a user of the
// example analysis meets them: each message names the file and the line,
// the option or the term, and says what to give instead. The numbers the
// messages and the results hold are checked against dense computations
// made here: the largest order of a polynomial the records allow, the log L
// of the bivariate example with its missing-value codes as written, and the
// log L of repeated records of two traits that do not covary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dense_loglike.h"
#include "dense_nrm.h"
#include "example_checks.h"
#include "lcg.h"
#include "linalg/blas_lapack.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

std::string example(const std::string& name) { return read_file(source_path("examples/" + name)); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// "line <n> of "<file>"" for the first line of text that is exactly line.
std::string place(const std::string& text, const std::string& line, const std::string& file = "m.par") {
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);)
    if (++n, l == line) return "line " + std::to_string(n) + " of \"" + file + "\"";
  ADD_FAILURE() << "no line \"" << line << "\"";
  return {};
}

// Two traits on the lines of the repeated-records example: y and a second
// trait from its numbers, missing now and then.
std::string two_trait_repeats() {
  std::string out;
  int line = 0;
  std::istringstream in(example("repeated/repeated.dat"));
  for (std::string l; std::getline(in, l);) {
    std::istringstream items(l);
    double v[6];
    for (double& x : v) items >> x;
    const double y2 = ++line % 5 == 0 ? -99.0 : 0.5 * v[5] + v[3];
    std::ostringstream s;
    s << l << " " << y2 << "\n";
    out += s.str();
  }
  return out;
}

const char* kTwoTraitRepeats = R"(DATA r2.dat
animal
pe 500
hys 200
sex 2
age
y
y2
END
PEDS repeated.ped
ANALYSIS MUV 2
MODEL EQ
FIX hys
RAN animal NRM
RAN pe PEQ
TRAIT y 1 -99
TRAIT y2 2 -99
END MODEL
VAR animal 2
2.0 0.5
1.0
VAR pe 2
1.0 0.3
1.0
VAR residual 2
3.0 0.5
2.0
)";

int most_records_of_an_animal() {
  std::map<long, int> n;
  int most = 0;
  for (const auto& r : numbers_by_line(example("repeated/repeated.dat")))
    if (r[5] != -99.0) most = std::max(most, ++n[std::lround(r[0])]);
  return most;
}

struct MessageCase {
  std::string what;
  std::string par;                                          // m.par (a folder when empty)
  std::vector<std::pair<std::string, std::string>> files;   // instead of the example's data and pedigree
  std::vector<std::string> args;                            // before m.par
  bool stops;
  std::vector<std::string> said;
  std::vector<std::string> not_said = {};
};

std::vector<MessageCase> message_cases() {
  const std::string par = example("gryphon.par");
  std::vector<MessageCase> c;

  // The missing-value code -99 of tarsus taken for a value: polynomials
  // of a point far from the rest, which cannot be evaluated at the
  // records beyond some order.
  c.push_back({"order of fit of a covariable too high", replaced(par, "FIX byear\n", "FIX byear\nCOV tarsus(20)\n"),
               {}, {"--like1"}, true,
               {"The order of fit of covariable \"tarsus(20)\" of trait 1 is too high: the largest its values allow is ",
                "(its values run from -99 to 39.66; orthogonal polynomials of their deviation from the mean beyond ",
                "... give tarsus(",
                "The polynomials of a covariable cannot be formed to the order of fit asked:"}});

  // (Columns 1-3 of a line are read in capitals.)
  for (const auto& [v, shown] : {std::pair{"nan", "NAN"}, {"inf", "INF"}, {"3.0x", "3.0x"}, {"1e999", "1E999"}}) {
    const std::string bad = replaced(par, "VAR animal 1\n3.0\n", "VAR animal 1\n" + std::string(v) + "\n");
    c.push_back({"starting value " + std::string(v), bad, {}, {}, true,
                 {"Starting value \"" + std::string(shown) + "\" of \"animal\" is not a finite number",
                  "(" + place(bad, v) + ")",
                  "-> give value 1 of the 1 as a finite number, for example 3.0"}});
  }
  const std::string missing = replaced(par, "VAR animal 1\n3.0\n", "VAR animal 1\n");
  c.push_back({"starting values missing", missing, {}, {}, true,
               {"Starting values of \"animal\" missing: the line after its VAR line is a \"VAR\" line",
                "(" + place(missing, "VAR ERROR 1") + ")"}});

  const std::string order = replaced(par, "VAR animal 1\n", "VAR animal -1\n");
  c.push_back({"order -1", order, {}, {}, true,
               {"Order of covariance matrix \"animal\": \"-1\" is not a whole number of 1 or more",
                "(" + place(order, "VAR animal -1") + ")", "for example \"VAR animal 1\""},
               {"Expect digit !"}});

  c.push_back({"FIXVAR of the residual by its VAR name", par + "FIXVAR\nERROR ALL\nEND\n", {}, {"--like1"}, false,
               {"Fixing covariances for residual"}, {"valid names"}});
  const std::string fixvar = par + "FIXVAR\nanimals ALL\nEND\n";
  c.push_back({"FIXVAR of no matrix", fixvar, {}, {}, true,
               {"FIXVAR: \"animals\" is not the name of a covariance matrix", "(" + place(fixvar, "animals ALL") + ")",
                "the name of a VAR line: \"animal\"", "a word beginning with ERR or RES"}});

  c.push_back({"parameter file that is a folder", "", {}, {}, true,
               {"\"m.par\" is a folder, not a file", "-> give the name of the parameter file"},
               {"Read error on the parameter file"}});

  c.push_back({"repeated records of two traits without RPTCOV", kTwoTraitRepeats,
               {{"r2.dat", two_trait_repeats()}, {"repeated.ped", example("repeated/repeated.ped")}}, {}, true,
               {"Trait 1 \"y\" has repeated records (up to " + std::to_string(most_records_of_an_animal()) +
                    " per individual): say in the SPECIAL block of \"m.par\"",
                "RPTCOV INDESCR", "RPTCOV ALIGNED", "RPTCOV TSELECT <column>", "RPTCOV ZEROALL",
                "via option RPTCOV -- but this has not been set!"}});

  std::string penalised = replaced(par, "mother\n", "mother 1000\n");
  penalised = replaced(penalised, "RAN animal NRM\n", "RAN animal NRM\nRAN mother IDE\n");
  penalised = replaced(penalised, "VAR ERROR 1\n", "VAR mother 1 DIAG1\n1.0\nVAR ERROR 1\n") +
              "SPECIAL\nPENALTY COVARM animal PHENV 5.0\nEND\n";
  c.push_back({"penalty on a model with a diagonal matrix held on the log scale", penalised, {}, {}, true,
               {"Penalized estimation (PENALTY line of the SPECIAL block of \"m.par\") of the diagonal covariance "
                "matrices \"mother\"",
                "... give run option --nologd (variances on their own scale), or full matrices for them"}});

  const std::string words = par + "SPECIAL\nPENALTY CANEIG ORG 3\n0 10 100 XYZ\nEND\n";
  c.push_back({"a word after the last tuning factor", words, {}, {}, true,
               {"\"XYZ\" on the PENALTY line: a word it does not take", "(" + place(words, "0 10 100 XYZ") + ")",
                "hold the 3 tuning factors it announced, and nothing after the last"}});
  const std::string kaneig = par + "SPECIAL\nPENALTY KANEIG 10 ORG 2\n0 10\nEND\n";
  c.push_back({"a list of factors after KANEIG", kaneig, {}, {}, true,
               {"\"2\" on the PENALTY line: a word it does not take", "(" + place(kaneig, "PENALTY KANEIG 10 ORG 2") + ")",
                "which is its tuning factor,"},
               {"unknown option"}});

  const std::string pseudo = par + "PSEUDOFIX\nanimal 99999\nEND\n";
  c.push_back({"PSEUDOFIX of an animal not in the pedigree", pseudo, {}, {"--like1"}, true,
               {"PSEUDOFIX: animal 99999 of random effect \"animal\" (" + place(pseudo, "animal 99999") +
                    ") is no animal of its relationship matrix",
                "it is not in the pedigree, or is linked to no record", "-> give the code of an animal of the pedigree"}});

  const std::string biv = replaced(example("bivariate/bivariate.par"), "TRAIT tarsus 2 -99", "TRAIT tarsus 2 0 -99");
  c.push_back({"TRAIT line with two codes", biv, {}, {"--like1"}, true,
               {"TRAIT line of \"tarsus\": \"-99\" after the missing-value code 0",
                "(" + place(biv, "TRAIT tarsus 2 0 -99") + ")", "for example \"TRAIT tarsus 2 -99\""}});
  // A step function of one class is refused for HOM (the testday example).
  {
    const std::string td = example("testday/testday.par");
    const std::string het = replaced(td, "VAR residual 1 HOM\n3.0", "VAR residual HET 1\n5 305 3.0");
    const std::vector<std::pair<std::string, std::string>> files = {{"testday.dat", example("testday/testday.dat")},
                                                                    {"testday.ped", example("testday/testday.ped")}};
    c.push_back({"HET of one class", het, files, {"--like1"}, true,
                 {"HET takes 2 or more classes; for one give HOM", "(" + place(het, "VAR residual HET 1") + ")",
                  "give \"VAR residual HOM\""}});
    const std::string hom = replaced(td, "VAR residual 1 HOM\n", "VAR residual 1 HOM XYZ\n");
    c.push_back({"HOM and a word", hom, files, {"--like1"}, true,
                 {"\"XYZ\" on the VAR line of the residual: not a control variable of the model",
                  "(" + place(hom, "VAR residual 1 HOM XYZ") + ")", "(an RRC line of the model): \"dim\""}});
  }
  // A marker variance above 0 and below the operational zero in an
  // SNP-BLUP at given variances (one of 0 is taken: the marker's effect is
  // 0).
  {
    const std::string snp = example("snp_blup/snp_blup.par");
    const std::string values = "0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1";
    const std::string zero = replaced(snp, values, "0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 1e-9");
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* f : {"snp_blup.dat", "genotypes.txt", "animal_USR12.baf"})
      files.emplace_back(f, example(std::string("snp_blup/") + f));
    c.push_back({"a marker variance below the operational zero", zero, files, {"--snpb"}, true,
                 {"VAR snp on " + place(zero, "VAR snp 12 DIA") + ": variance 12 of its 12 (12,12) is 1e-09",
                  "the variance of the effect of marker 12 of \"snp\"",
                  "-> give every marker a variance of 0 (its effect is then 0) or of at least the operational zero"}});
  }
  // A column whose name begins with TR, the DATA block before the ANALYSIS
  // line: a column of a one-trait analysis, refused in an analysis of two.
  {
    std::string uni = replaced(par, "\nbwt\n", "\ntrbwt\n");
    uni = replaced(uni, "TRAIT bwt -99", "TRAIT trbwt -99");
    c.push_back({"a TR column in one trait", uni, {}, {"--like1"}, false,
                 {"Warning: Column name starting with \"TR\" found", "Treated as column name rather than trait specifier"}});
    const std::string biv = replaced(example("bivariate/bivariate.par"), "\ntarsus\n", "\ntrtarsus\n");
    c.push_back({"a TR column in two traits", biv, {}, {"--like1"}, true,
                 {"No trait no. found !", "(" + place(biv, "trtarsus") + ")",
                  "taken as a column only in UNI and RR analyses: rename the column"}});
  }
  // Text past column 90 is not read: a word there is refused (the missing-
  // value code of a trait would be lost, and -99 analysed as a record);
  // a note may run on past it and leaves the analysis as it is (the log L
  // of the example), and the text of a COMMENT line is cut to its 75
  // characters with a word.
  {
    const std::string pad(88, ' ');
    const std::string code = replaced(par, "TRAIT bwt -99", "TRAIT bwt" + pad + "-99");
    c.push_back({"a missing-value code past column 90", code, {}, {"--like1"}, true,
                 {"line longer than 90 characters (" + place(code, "TRAIT bwt" + pad + "-99") + ")",
                  "Only columns 1 to 90 of a line are read"}});
    const std::string word = replaced(par, "FIX sex\n", pad + "  FIX sex\n");
    c.push_back({"a line wholly past column 90", word, {}, {"--like1"}, true,
                 {"line longer than 90 characters (" + place(word, pad + "  FIX sex") + ")"}});
    const std::string note = replaced(par, "FIX sex\n", "FIX sex # the sexes of the birds, 1 and 2: a note that runs on "
                                                         "past the ninetieth column\n");
    c.push_back({"a note past column 90", note, {}, {"--like1"}, false,
                 {"Single log L evaluation: -1117.56967"}, {"longer than 90"}});
    const std::string title(94, 't');
    const std::string comment = replaced(par, "COMMENT Gryphon birth weight: animal model, sex and birth year fixed",
                                         "COMMENT " + title);
    c.push_back({"a COMMENT of 94 characters", comment, {}, {"--like1"}, false,
                 {"The text of the COMMENT line (" + place(comment, "COMMENT " + title) +
                      ") has 94 characters: the result files show its first 75,",
                  "... \"" + title.substr(0, 75) + "\""}});
  }
  // Letters joined to a code of the PEDS line.
  for (const auto& [code, rest, what] : {std::tuple{"+INBRX", "X", "+INBR"}, {"+SEX2x", "x", "+SEX and its factor"}}) {
    const std::string peds = replaced(par, "PEDS gryphon.ped", "PEDS gryphon.ped " + std::string(code));
    c.push_back({std::string("PEDS ") + code, peds, {}, {"--like1"}, true,
                 {"\"" + std::string(code) + "\" on the PEDS line: \"" + rest + "\" after " + what + " is no part of it",
                  "(" + place(peds, "PEDS gryphon.ped " + std::string(code)) + ")"}});
  }
  // A word of an INCORE line that keeps nothing in memory.
  const std::string incore = par + "SPECIAL\nINCORE DAT XYZ\nEND\n";
  c.push_back({"INCORE and a word", incore, {}, {"--like1"}, true,
               {"\"XYZ\" on the SPECIAL line: a word it does not take", "(" + place(incore, "INCORE DAT XYZ") + ")",
                "an INCORE line takes one or more of DAT (recoded data)"}});
  // The same for a random regression and the range of its control variable
  // (the testday example).
  {
    const std::string td = example("testday/testday.par");
    const std::vector<std::pair<std::string, std::string>> files = {{"testday.dat", example("testday/testday.dat")},
                                                                    {"testday.ped", example("testday/testday.ped")}};
    for (const auto& [from, to, said] :
         {std::tuple{"RAN animal(2,LEG) NRM", "RAN animal(2,LEG,dim,x) NRM",
                     "Random effect \"animal(2,LEG,dim,x)\": \",x\" is no part of it"},
          {"RAN animal(2,LEG) NRM", "RAN animal(2,LEG)x NRM", "Random effect \"animal(2,LEG)x\": \"x\" is no part of it"},
          {"RRC dim", "RRC dim(5-305)x", "Control variable \"dim(5-305)x\": \"x\" is no part of it"}}) {
      const std::string bad = replaced(td, from, to);
      c.push_back({to, bad, files, {"--like1"}, true, {said, "(" + place(bad, to) + ")"}});
    }
  }
  // NOS outside a pooling run: the values are read, and the run says so.
  const std::string nos = replaced(par, "VAR animal 1\n", "VAR animal 1 NOS\n");
  c.push_back({"NOS outside a pooling run", nos, {}, {"--like1"}, false,
               {" NOS on the VAR line of \"animal\" (" + place(nos, "VAR animal 1 NOS") +
                    ") is for pooling runs: its values are read",
                "Single log L evaluation: -1117.56967"}});
  // Letters after the ")" of a covariable term would stand in its name.
  {
    const std::string cov = replaced(par, "FIX byear\n", "FIX byear\nCOV tarsus(1)x\n");
    c.push_back({"a word joined to a covariable term", cov, {}, {"--like1"}, true,
                 {"Covariable \"tarsus(1)x\": \"x\" is no part of it",
                  "(" + place(cov, "COV tarsus(1)x") + ")", "for example \"tarsus(2)\" or \"tarsus(3,LEG)\""}});
    const std::string third = replaced(par, "FIX byear\n", "FIX byear\nCOV tarsus(1,LEG,dim)\n");
    c.push_back({"a third part in a covariable term", third, {}, {"--like1"}, true,
                 {"Covariable \"tarsus(1,LEG,dim)\": \",dim\" is no part of it",
                  "(" + place(third, "COV tarsus(1,LEG,dim)") + ")"}});
  }
  // Each item of an SE+ sum is one component, whole; a sum has one or more,
  // and a note may end its line.
  for (const auto& [sum, item] : {std::pair{"SUM tot 1,2", "1,2"}, {"SUM tot 1 2(2.0)x", "2(2.0)x"}, {"SUM tot 1x 2", "1x"}}) {
    const std::string bad = par + "SE+\n" + sum + "\nEND\n";
    c.push_back({std::string("SE+ ") + sum, bad, {}, {"--like1"}, true,
                 {"Error reading component of additional SE sum: \"" + std::string(item) + "\"",
                  "(" + place(bad, sum) + ")", "for example \"SUM total 1 2 3(2.0)\""}});
  }
  const std::string empty_sum = par + "SE+\nSUM tot\nEND\n";
  c.push_back({"SE+ sum of nothing", empty_sum, {}, {"--like1"}, true,
               {"SE+ sum \"tot\" has no components", "(" + place(empty_sum, "SUM tot") + ")"}});
  c.push_back({"SE+ sum with a note", par + "SE+\nSUM tot 1 2(2.0) # the phenotypic variance\nEND\n", {}, {"--like1"},
               false, {"Single log L evaluation: -1117.56967"}, {"Error reading component"}});
  return c;
}

TEST(ParfileMessages, EachNamesWhereAndWhatToGive) {
  for (const MessageCase& c : message_cases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.files.empty()) {
      dir.write("gryphon.dat", example("gryphon.dat"));
      dir.write("gryphon.ped", example("gryphon.ped"));
    }
    for (const auto& [name, text] : c.files) dir.write(name, text);
    if (c.par.empty())
      std::filesystem::create_directory(dir.path() / "m.par");
    else
      dir.write("m.par", c.par);
    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("m.par");
    const RunResult r = run_tarsil(dir.path(), args);
    expect_says(r, c.stops, c.said, c.not_said);
  }
}

// The bivariate example with a note after the code of tarsus: -99 is the
// code, and log L at the starting values is that of the records without
// the values coded -99, formed densely.
TEST(ParfileMessages, TraitLineWithANoteKeepsItsCode) {
  OneThread one;
  TempDir dir;
  copy_example(dir, "bivariate");
  dir.write("bivariate.par", replaced(dir.read("bivariate.par"), "TRAIT tarsus 2 -99", "TRAIT tarsus 2 -99 # mm"));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--like1", "bivariate.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;

  struct Row {
    std::size_t rec;
    int trait, animal;
  };
  std::vector<Row> rows;
  std::vector<long> sex, byear;
  std::vector<double> y;
  const auto recs = numbers_by_line(dir.read("gryphon.dat"));
  for (std::size_t i = 0; i < recs.size(); ++i)
    for (int t = 0; t < 2; ++t) {
      const double v = recs[i][static_cast<std::size_t>(4 + t)];
      if (v == -99.0) continue;
      rows.push_back({i, t, static_cast<int>(std::lround(recs[i][0]))});
      sex.push_back(10 * std::lround(recs[i][3]) + t);
      byear.push_back(10 * std::lround(recs[i][2]) + t);
      y.push_back(v);
    }
  const int n = static_cast<int>(rows.size());
  Design x(n);
  x.add_factor(sex);
  x.add_factor(byear);
  const std::vector<double> a = tabular_nrm(read_pedigree(dir.read("gryphon.ped")));
  const auto na = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(a.size()))));
  const double g[2][2] = {{3.0, 1.0}, {1.0, 10.0}}, e[2][2] = {{4.0, 1.0}, {1.0, 12.0}};
  std::vector<double> v(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const Row &ri = rows[static_cast<std::size_t>(i)], &rj = rows[static_cast<std::size_t>(j)];
      v[static_cast<std::size_t>(j) * n + i] =
          g[ri.trait][rj.trait] * a[static_cast<std::size_t>(rj.animal - 1) * na + static_cast<std::size_t>(ri.animal - 1)] +
          (ri.rec == rj.rec ? e[ri.trait][rj.trait] : 0.0);
    }
  const double dense = dense_logl(std::move(v), x, y);
  EXPECT_NEAR(printed_logl(r), dense, 2e-5 + 1e-9 * std::abs(dense));
}

// Records of two traits on one line, repeated per animal, some values
// missing. Under RPTCOV ZEROALL records of different traits of an animal do
// not covary, so log L does not depend on the residual covariance (nor on
// that of the permanent environment): the residual covariance is held at
// zero and reported so, not estimated. Under RPTCOV TSELECT with a column
// that marks the line, the values of one line share the residual
// covariance as well as that of the permanent environment, the values of
// different lines only the latter.
TEST(ParfileMessages, RepeatedRecordsOfTwoTraitsOnOneLine) {
  OneThread one;
  Lcg rng{20261227};
  std::string ped, dat;
  for (int a = 1; a <= 40; ++a)
    ped += std::to_string(a) + (a <= 10 ? " 0 0\n" : " " + std::to_string(1 + a % 5) + " " + std::to_string(6 + (3 * a) % 5) + "\n");
  struct Line {
    int animal, herd;
    double y[2];
  };
  std::vector<Line> lines;
  for (int a = 11; a <= 40; ++a)
    for (int k = 0; k < 3; ++k) {
      Line l{a, 1 + (a + k) % 3, {10.0 + (1 + (a + k) % 3) + 2.0 * rng.normal(), 5.0 + 1.5 * rng.normal()}};
      const double u = rng.uniform();
      if (u < 0.25) l.y[1] = -99.0;
      else if (u < 0.35) l.y[0] = -99.0;
      lines.push_back(l);
      std::ostringstream s;
      s.precision(10);
      s << l.animal << " " << l.animal << " " << l.herd << " " << lines.size() << " " << l.y[0] << " " << l.y[1] << "\n";
      dat += s.str();
    }
  const std::string par = "DATA d.dat\nanimal\npe 40\nherd 3\nline 90\ny1\ny2\nEND\nPEDS p.ped\nANALYSIS MUV 2\n"
                          "MODEL EQ\nFIX herd\nRAN animal NRM\nRAN pe PEQ\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
                          "VAR animal 2\n2.0 0.5\n1.0\nVAR pe 2\n1.0 PCOV\n1.0\nVAR residual 2\n3.0 RCOV\n2.0\n"
                          "SPECIAL\nRPTCOV CHOICE\nEND\n";
  auto with = [&](const std::string& choice, double e12, double p12) {
    std::ostringstream e, p;
    e << e12;
    p << p12;
    return replaced(replaced(replaced(par, "RCOV", e.str()), "PCOV", p.str()), "CHOICE", choice);
  };

  // Dense: one row per value that is not missing; values of different
  // traits of one animal covary by `between` (same line or not).
  struct Row {
    std::size_t line;
    int trait;
  };
  std::vector<Row> rows;
  std::vector<long> herd;
  std::vector<double> y;
  for (std::size_t i = 0; i < lines.size(); ++i)
    for (int t = 0; t < 2; ++t)
      if (lines[i].y[t] != -99.0) {
        rows.push_back({i, t});
        herd.push_back(10 * lines[i].herd + t);
        y.push_back(lines[i].y[t]);
      }
  const int n = static_cast<int>(rows.size());
  Design x(n);
  x.add_factor(herd);
  const std::vector<double> a = tabular_nrm(read_pedigree(ped));
  const double g[2][2] = {{2.0, 0.5}, {0.5, 1.0}}, p[2] = {1.0, 1.0}, e[2] = {3.0, 2.0};
  auto dense = [&](const std::function<double(bool same_line)>& between) {
    std::vector<double> v(static_cast<std::size_t>(n) * n);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const Row &ri = rows[static_cast<std::size_t>(i)], &rj = rows[static_cast<std::size_t>(j)];
        const int ai = lines[ri.line].animal, aj = lines[rj.line].animal;
        double c = g[ri.trait][rj.trait] * a[static_cast<std::size_t>(aj - 1) * 40 + static_cast<std::size_t>(ai - 1)];
        if (ai == aj && ri.trait == rj.trait) c += p[ri.trait] + (ri.line == rj.line ? e[ri.trait] : 0.0);
        if (ai == aj && ri.trait != rj.trait) c += between(ri.line == rj.line);
        v[static_cast<std::size_t>(j) * n + i] = c;
      }
    return dense_logl(std::move(v), x, y);
  };
  auto like1 = [&](const std::string& text) {
    TempDir dir;
    dir.write("p.ped", ped);
    dir.write("d.dat", dat);
    dir.write("m.par", text);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--like1", "m.par"});
    EXPECT_TRUE(ended_normally(r)) << r.out;
    return printed_logl(r);
  };
  const double zero = dense([](bool) { return 0.0; });
  for (const auto& [e12, p12] : {std::pair{0.5, 0.3}, std::pair{-0.9, 0.8}}) {
    SCOPED_TRACE("covariances " + std::to_string(e12) + " " + std::to_string(p12));
    EXPECT_NEAR(like1(with("ZEROALL", e12, p12)), zero, 2e-5 + 1e-9 * std::abs(zero));
    const double timed = dense([&](bool same_line) { return p12 + (same_line ? e12 : 0.0); });
    EXPECT_NEAR(like1(with("TSELECT line", e12, p12)), timed, 2e-5 + 1e-9 * std::abs(timed));
  }

  TempDir dir;
  dir.write("p.ped", ped);
  dir.write("d.dat", dat);
  dir.write("m.par", with("ZEROALL", 0.5, 0.3));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r) || ended_unconverged(r)) << r.out;
  const std::string sum = dir.read("SumEstimates.out");
  EXPECT_NE(sum.find("Residual covariance of traits \"y1\" and \"y2\" held at zero: records of different traits do "
                     "not covary (SPECIAL RPTCOV ZEROALL)"),
            std::string::npos)
      << sum;
  EXPECT_EQ(sum.find("COVS Z 1 2"), std::string::npos) << sum;
  const BestPointFile best = read_best_point(dir.read("BestPoint"));
  ASSERT_GE(best.values.size(), 3u);
  EXPECT_EQ(best.values[1], 0.0);
}

}  // namespace
}  // namespace tarsil::testing
