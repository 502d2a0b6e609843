// PENALTY lines of the SPECIAL block: penalty forms, the matrices they act
// on, tuning factors (on the line, listed, ranges, file), LIMIT, EIGRA and
// SPLIT, and the refusals that matter.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "parfile_fixture.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/penpac.h"

namespace tarsil::testing {
namespace {

// A univariate animal model with the random effects animal and, when asked,
// mother; the SPECIAL block holds `special`.
std::string uni(const std::string& special, bool mother = true) {
  // The data file has the column mother in both forms; the argument decides whether it is also a
  // random effect with its own matrix. Matrices are numbered residual = 0, animal = 1, mother = 2.
  // The canonical forms CANEIG and KANEIG are refused for two random effects, so their cases pass
  // false.
  std::string p = "DATA d.dat\nanimal\nmother\nherd 10\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\n"
                  "RAN animal NRM\n";
  if (mother) p += "RAN mother\n";
  p += "TR y -99\nEND\nVAR animal 1\n1.0\n";
  if (mother) p += "VAR mother 1\n0.5\n";
  p += "VAR residual 1\n2.0\nSPECIAL\n" + special + "END\n";
  return p;
}

// A multivariate model of n traits with the random effect animal.
std::string muv(int n, const std::string& special) {
  const std::string nt = std::to_string(n);
  std::string p = "DATA d.dat\nanimal\nherd 10\n";
  for (int t = 1; t <= n; ++t) p.append("y").append(std::to_string(t)).append("\n");
  p.append("END\nPEDS p.ped\nANALYSIS MUV ").append(nt).append("\nMODEL\nFIX herd\nRAN animal NRM\n");
  for (int t = 1; t <= n; ++t) p.append("TR y").append(std::to_string(t)).append(" ").append(std::to_string(t)).append("\n");
  p.append("END\n");
  // Builds the upper triangle of an identity matrix row by row: n = 2 gives "1 0 1 " and n = 5
  // gives 15 values on one line. The same text serves for the animal and the residual matrix.
  std::string tri;
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) tri.append(i == j ? "1 " : "0 ");
  p.append("VAR animal ").append(nt).append("\n").append(tri).append("\nVAR residual ").append(nt).append("\n");
  p.append(tri).append("\nSPECIAL\n").append(special).append("END\n");
  return p;
}

// A random-regression model with `nran` random effects.
std::string rr(int nran, const std::string& special) {
  // The argument must lie between 1 and 3, because the loops index this array of three names. Two
  // effects are what the canonical forms accept for such a model, and three give the refusal.
  const char* names[] = {"id", "pe", "mat"};
  std::string p = "DATA d.dat\nid\npe 500\nmat 50\nherd 10\ndim 300\ny\nEND\nPEDS p.ped\nANALYSIS RR\nMODEL\n"
                  "FIX herd\nCOV dim(3,LEG)\n";
  // The first effect alone gets the relationship matrix NRM. Each effect has two regression
  // coefficients, matched by the 2 x 2 matrix "1 0 1" written for it further down.
  for (int k = 0; k < nran; ++k) p += std::string("RAN ") + names[k] + "(2,LEG)" + (k == 0 ? " NRM" : "") + "\n";
  p += "RRC dim\nTR y\nEND\n";
  for (int k = 0; k < nran; ++k) p += std::string("VAR ") + names[k] + " 2\n1 0 1\n";
  p += "VAR residual 1 HOM\n1.0\nSPECIAL\n" + special + "END\n";
  return p;
}

// Both blocks are globals, so factors and matrix lists from one case would otherwise be met by the
// next. EachReadOfTheFileStartsAfresh leaves this reset out to see whether the reader does it
// itself.
void fresh_penalties() {
  penalties = PenaltiesBlock{};
  penpac = PenpacBlock{};
}

// The files map gives names and contents of further files, as the tests of tuning-factor files use
// it. The function in more runs after the reset and is the place for run options such as verbose
// or continew.
ReadResult read_pen(const std::string& par, const std::map<std::string, std::string>& files = {},
                    std::function<void()> more = [] {}) {
  return read_par_with(par, files, [&] {
    fresh_penalties();
    more();
  });
}

// Collects places 1 to npenal. Place 0 of ptvec is left out on purpose: it holds the marker -111
// and not a factor.
std::vector<double> factors() {
  std::vector<double> v;
  for (int i = 1; i <= penalties.npenal; ++i) v.push_back(penalties.ptvec(i));
  return v;
}

// Lists the penalised matrices in the order the lines name them, with 0 for the residual. For
// "mother phenv residual" that is {2, 0}, not a sorted list.
std::vector<int> penalised() {
  std::vector<int> v;
  for (int i = 1; i <= penalties.nmatpen; ++i) v.push_back(penalties.jjrndpen(i));
  return v;
}

// Holds a complete parameter file, unlike the table of the genomic tests, because the cases differ
// in the model as well as in the SPECIAL block.
struct Accepted {
  std::string par;
  std::function<void()> check;
};

TEST(PenaltyLine, AcceptedLinesLeaveTheirState) {
  const std::vector<Accepted> cases = {
      {uni("PENALTY COVARM animal 0.5\n"),
       [] {
         EXPECT_EQ(penalties.penchoice, "COVARM");
         EXPECT_TRUE(penalties.no_canon);
         EXPECT_EQ(penalised(), std::vector<int>{1});
         // iirndpen is the reverse of jjrndpen: indexed by matrix, it gives the place in the list
         // of penalised ones, or 0 for a matrix without penalty. Here animal has place 1 and the
         // others 0; in the next case the residual has place 2 and mother place 1.
         EXPECT_EQ(penalties.iirndpen(1), 1);
         EXPECT_EQ(penalties.iirndpen(0), 0);
         EXPECT_EQ(penalties.iirndpen(2), 0);
         EXPECT_EQ(factors(), std::vector<double>{0.5});
         EXPECT_TRUE(penalties.singlepen);
         EXPECT_EQ(penalties.ptvec(0), -111.0);
         EXPECT_TRUE(penalties.read_pentarget);
         // With no EIGRANGE line the bounds lie one margin inside 0 and 1. An EIGRA line giving
         // exactly 0 and 1 is moved to the same margins further down.
         EXPECT_DOUBLE_EQ(penalties.ceig_min, numbers.caneig_margin);
         EXPECT_DOUBLE_EQ(penalties.ceig_max, 1 - numbers.caneig_margin);
       }},
      // Keywords anywhere, in any case and with any ending; names keep their case.
      {uni("penalty Correlations mother phenv residual Kldivergence 3\n0 0.5 1\n"),
       [] {
         // The form is kept as six upper-case letters, so Correlations becomes CORREL. PHENV and
         // KLDIV are taken out of the list of names wherever they stand, which is why that list
         // has just mother and residual.
         EXPECT_EQ(penalties.penchoice, "CORREL");
         EXPECT_EQ(penalised(), (std::vector<int>{2, 0}));
         EXPECT_EQ(penalties.iirndpen(0), 2);
         EXPECT_EQ(penalties.iirndpen(2), 1);
         // PHENV turns this flag off; in the first case, without the word, it is on. The test on
         // continuing a run finds the same two values for a continuation.
         EXPECT_FALSE(penalties.read_pentarget);
         EXPECT_FALSE(penalties.no_unpen);
         EXPECT_TRUE(penalties.kulleib);
         EXPECT_EQ(factors(), (std::vector<double>{0, 0.5, 1}));
         EXPECT_FALSE(penalties.singlepen);
       }},
      // Every matrix, the residual included, may be named.
      {uni("PENALTY COVAR animal mother residual 0.1\n"),
       [] { EXPECT_EQ(penalised(), (std::vector<int>{1, 2, 0})); }},
      // A count: the factors begin on the next line, across lines, "+" optional.
      {uni("PENALTY COVAR animal 3\n0 0.5 +\n1\n"),
       [] { EXPECT_EQ(factors(), (std::vector<double>{0, 0.5, 1})); }},
      // A decimal point in a note after the count leaves it a count.
      {uni("PENALTY CANEIG ORG 2 # was 2.5\n0 10 # plain REML first\n", false),
       [] { EXPECT_EQ(factors(), (std::vector<double>{0, 10})); }},
      {uni("PENALTY COVAR animal # the factors follow\n0.5\n"),
       [] { EXPECT_EQ(factors(), std::vector<double>{0.5}); }},
      // Ranges: repeated addition up to the first value not below `to`.
      {uni("PENALTY COVAR animal -1\n0 1 0.25\n"),
       [] { EXPECT_EQ(factors(), (std::vector<double>{0, 0.25, 0.5, 0.75, 1})); }},
      {uni("PENALTY COVAR animal -1\n0 1 0.3\n"),
       [] {
         // The steps give 0, 0.3, 0.6, 0.9 and 1.2: as 0.9 is still below 1 another value is
         // added, and the last factor passes the upper end. The sum is built by repeated addition,
         // so it is compared with a tolerance and not exactly.
         ASSERT_EQ(penalties.npenal, 5);
         EXPECT_NEAR(penalties.ptvec(5), 1.2, 1e-12);
       }},
      {uni("PENALTY COVAR animal -2\n0 1 0.5\n2 4 1\n"),
       [] { EXPECT_EQ(factors(), (std::vector<double>{0, 0.5, 1, 2, 3, 4})); }},
      {uni("PENALTY COVAR animal -1\n1 1 0.5\n"), [] { EXPECT_EQ(factors(), std::vector<double>{1}); }},
      // LIMIT before the form line: the first factor must be zero.
      {uni("PENALTY LIMIT5\nPENALTY COVAR animal 3\n0 0.5 1\n"),
       [] {
         // The number may be joined to the keyword, LIMIT5, or stand apart as in the later case.
         // The line alone already switches on options.penalize, before any form of penalty has
         // been named.
         EXPECT_TRUE(penalties.limitlogl);
         EXPECT_EQ(penalties.penliklim, 5.0);
         EXPECT_TRUE(options.penalize);
       }},
      // The largest factor the result files hold.
      {uni("PENALTY COVAR animal 2\n0 99999.999\n"),
       [] { EXPECT_EQ(factors(), (std::vector<double>{0, 99999.999})); }},
      // LIMIT after the factors: the same.
      {uni("PENALTY COVAR animal 3\n0 0.5 1\nPENALTY LIMIT 5\n"),
       [] {
         EXPECT_TRUE(penalties.limitlogl);
         EXPECT_EQ(penalties.penliklim, 5.0);
       }},
      {uni("PENALTY LIMITS 2.0\n"),
       [] {
         // This line is accepted without setting a limit: limitlogl is off and penliklim is 1000.
         // Penalised estimation is switched on all the same.
         EXPECT_FALSE(penalties.limitlogl);
         EXPECT_EQ(penalties.penliklim, 1000.0);
         EXPECT_TRUE(options.penalize);
       }},
      {uni("PENALTY EIGRANGE 0.9 0.1\n"),
       [] {
         // The bounds may come in either order: 0.9 and 0.1 are sorted so that the lower one ends
         // in lambda_low. The flag lrange_set tells that they came from a line and not from the
         // defaults.
         EXPECT_TRUE(penalties.lrange_set);
         EXPECT_EQ(penalties.lambda_low, 0.1);
         EXPECT_EQ(penalties.lambda_upp, 0.9);
       }},
      {uni("PENALTY EIGRA 0 1\n"),
       [] {
         EXPECT_EQ(penalties.lambda_low, numbers.caneig_margin);
         EXPECT_EQ(penalties.lambda_upp, 1 - numbers.caneig_margin);
       }},
      // Partial autocorrelations and correlations: one matrix a line.
      {uni("PENALTY PACOR PHENV animal 20\nPENALTY pacorr mother 2.0\n"),
       [] {
         // Both lines use the same form, which is why a second one is allowed. Each adds one
         // matrix, with xness and phentarg indexed by matrix number: 20 for animal, 2 for mother
         // and 0 for the residual that no line names. A value of 2 is also the smallest sample
         // size accepted, as 1.99 is refused.
         EXPECT_EQ(penalties.penchoice, "PACPAC");
         EXPECT_TRUE(penpac.pacpac);
         EXPECT_TRUE(penalties.no_canon);
         EXPECT_EQ(penalised(), (std::vector<int>{1, 2}));
         EXPECT_EQ(penpac.xness(1), 20.0);
         EXPECT_EQ(penpac.xness(2), 2.0);
         EXPECT_EQ(penpac.xness(0), 0.0);
         EXPECT_TRUE(penpac.phentarg(1));
         EXPECT_FALSE(penpac.phentarg(2));
         EXPECT_FALSE(penpac.make_target);  // the last line decides
         // The sample size takes the place of a list of factors in this form: ptune has the number
         // from the last line, 2.0, and ptvec is never allocated. A caller must therefore not read
         // ptvec after PACOR or KORREL lines.
         EXPECT_EQ(penalties.ptune, 2.0);
         EXPECT_FALSE(penalties.ptvec.allocated());
       }},
      {uni("PENALTY KORRE identity residual 10\n"),
       [] {
         EXPECT_EQ(penalties.penchoice, "KORREL");
         EXPECT_EQ(penalised(), std::vector<int>{0});
         // The residual is matrix 0, so its sample size goes to place 0, the same place that means
         // "not named" when it holds 0.
         EXPECT_EQ(penpac.xness(0), 10.0);
       }},
      // Canonical eigenvalues.
      {uni("PENALTY CANEIG\n0.25\n", false),
       [] {
         EXPECT_EQ(penalties.penchoice, "CANEIG");
         // With no scale on the line both the penalty and the parameters use LOGARITH. One word
         // such as BET sets the penalty, and a second one sets the parameters separately, which is
         // how BETA with LOG comes about below.
         EXPECT_EQ(penalties.pen_form, "LOGARITH");
         EXPECT_EQ(penalties.can_form, "LOGARITH");
         EXPECT_EQ(penalties.ptune, -1.0);
         EXPECT_EQ(factors(), std::vector<double>{0.25});
       }},
      {uni("PENALTY CANEIG 2\n0.1 0.2\n", false), [] { EXPECT_EQ(factors(), (std::vector<double>{0.1, 0.2})); }},
      {uni("PENALTY CANEIG LOGB\n0\n", false), [] { EXPECT_TRUE(penalties.bothlogs); }},
      {uni("PENALTY CANEIG LOG LOGISTIC 0.5\n", false), [] { EXPECT_EQ(penalties.can_form, "LOGARITH"); }},
      {uni("PENALTY CANEIG log TIC 0.5\n", false),
       [] {
         // The second word replaces the default LOGARITH for the parameters. In the case before,
         // LOGISTIC is matched by its beginning LOG and gives LOGARITH, so the logistic scale has
         // to be asked for with TIC.
         EXPECT_EQ(penalties.can_form, "LOGISTIC");
         EXPECT_FALSE(penalties.bothlogs);
       }},
      {uni("PENALTY CANEIG BET 0.5\n", false),
       [] {
         EXPECT_EQ(penalties.pen_form, "BETAORDS");
         EXPECT_EQ(penalties.can_form, "ORIGINAL");
       }},
      {uni("PENALTY CANEIG BET LOG 0.5\n", false), [] { EXPECT_EQ(penalties.can_form, "LOGARITH"); }},
      {uni("PENALTY CANEIG ORG NOCANON 0.3\n", false),
       [] {
         EXPECT_EQ(penalties.pen_form, "ORIGINAL");
         // The third choice for the parameters besides a scale: NOCANON also switches on no_canon,
         // the flag that the COVARM and PACOR forms set on their own.
         EXPECT_EQ(penalties.can_form, "NO-CANON");
         EXPECT_TRUE(penalties.no_canon);
         EXPECT_EQ(factors(), std::vector<double>{0.3});
       }},
      {uni("PENALTY KANEIG 50 LOG\n", false),
       [] {
         EXPECT_EQ(penalties.penchoice, "KANEIG");
         EXPECT_EQ(penalties.can_form, "LOGARITH");
         // For KANEIG the number is a sample size even without a decimal point, where CANEIG would
         // read 50 as a count and expect the factors on later lines. It is stored for the residual
         // and for animal, and once more as the single tuning factor.
         EXPECT_EQ(penpac.xness(0), 50.0);
         EXPECT_EQ(penpac.xness(1), 50.0);
         EXPECT_EQ(factors(), std::vector<double>{50.0});
         EXPECT_FALSE(penalties.no_canon);
       }},
      {uni("PENALTY KANEIG 20 ORG # the default\n", false),
       [] {
         EXPECT_EQ(penalties.can_form, "ORIGINAL");
         EXPECT_EQ(factors(), std::vector<double>{20.0});
       }},
      {rr(2, "PENALTY KANEIG 30\n"), [] { EXPECT_EQ(penalties.penchoice, "KANEIG"); }},
  };
  for (const auto& c : cases) {
    // The trace shows the file from SPECIAL on, the part in which most cases differ. Each text
    // must contain that word, since substr() throws when find() gives npos.
    SCOPED_TRACE(c.par.substr(c.par.find("SPECIAL")));
    ReadResult r = read_pen(c.par);
    // A stop ends the whole test at this case. The checks behind it read ptvec and the matrix
    // lists, which may not be filled after a stop.
    ASSERT_FALSE(r.stopped) << r.stop_text << "\n" << r.out;
    EXPECT_TRUE(options.penalize);
    c.check();
  }
}

struct Refused {
  std::string par;
  std::string message;
};

void expect_refused(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.par.substr(c.par.find("SPECIAL")));
    ReadResult r = read_pen(c.par);
    EXPECT_REFUSAL(r, c.message);
  }
}

TEST(PenaltyLine, RefusedLinesStopWithTheirMessage) {
  // A number without a decimal point is a count: 4 factors are due but "0 1" gives two, so END is
  // met in place of factor 3. Cutting the last 4 characters takes that END and its line end away,
  // and the stop is then the missing continuation line. A step of 0 never reaches its end and is
  // caught by the limit on the number of factors. The splits 0 5 and 6 -1 both sum to 5, so they
  // reach the check of each single number.
  const std::vector<Refused> cases = {
      {uni("PENALTY cov\n"), "SPECIAL: PENALTY - Line too short: trying to read penalty form"},
      {uni("PENALTY\n"), "SPECIAL: PENALTY - Line too short"},
      {uni("PENALTY COVXX animal\n"), "Choice of penalty: invalid option COVXX"},
      {uni("PENALTY COVARM\n"), "Error: No matrices to be penalized have been given!"},
      {uni("PENALTY COVARM PHENV KLDIV\n"), "Error: No matrices to be penalized have been given!"},
      // The names stand before the factor.
      {uni("PENALTY CORREL 0.5 animal\n"), "\"animal\" on the PENALTY line: a word it does not take"},
      {uni("PENALTY COVARM Animal 0.5\n"), "looking for \"Animal\""},
      {uni("PENALTY COVARM .5\n"), "Penalty: Failed to identify random matrix"},
      {uni("PENALTY COVARM animal mother residual animal 0.5\n"), "Too many random matrices to be penalized"},
      {uni("PENALTY COVAR animal -0.5\n"), "Penalty tuning factor must be positive!"},
      // A decimal point earlier on the line makes the number a count.
      {uni("PENALTY COVAR.1 animal 0.5\n"), "GET_NPEN_TUNE: error reading no. of tuning factors"},
      {uni("PENALTY CANEIG.X 0.5\n", false), "error reading no. of tuning factors"},
      {uni("PENALTY COVAR animal 2\n0.5 abc\n"), "Error: trying to read tuning factor 2"},
      {uni("PENALTY COVAR animal 3\n0 1 1\n"), "Tuning factors should be in ascending order 3 1 1"},
      {uni("PENALTY COVAR animal 2\n0 -1\n"), "Tuning factors must be positive 2 -1"},
      {uni("PENALTY LIMIT 5\nPENALTY COVAR animal 2\n0.5 1\n"), "First tuning factor must be zero"},
      // Factors too large for the results of penalised estimation, wherever
      // they are given.
      {uni("PENALTY COVAR animal 1.0e300\n"), "Penalty tuning factor too large: 1e+300 (line \"PENALTY COVAR animal"},
      {uni("PENALTY CANEIG ORG 2\n0 1.0e5\n", false), "Penalty tuning factor too large: 100000 (tuning factor no. 2)"},
      {uni("PENALTY CANEIG ORG 2\n0 1.0e5\n", false), "give smaller factors"},
      // Whatever the order of the lines.
      {uni("PENALTY COVAR animal 2\n0.5 1\nPENALTY LIMIT 5\n"), "First tuning factor must be zero"},
      {uni("PENALTY CANEIG 2\n2 8\nPENALTY LIMIT 5\n", false), "start the list of tuning factors with 0"},
      {uni("PENALTY COVAR animal -1\n0 1000 1\n"), "Tooo many tuning factors"},
      {uni("PENALTY COVAR animal -1\n0 1 0\n"), "Tooo many tuning factors"},
      {uni("PENALTY COVAR animal -1\n0 1\n"), "Error: trying to read *range* of tuning factors"},
      {uni("PENALTY COVAR animal -1\n1 0 0.5\n"), "Error: no tuning factors given"},
      {uni("PENALTY COVAR animal 4\n0 1\n"), "Error: trying to read tuning factor 3"},
      {uni("PENALTY COVAR animal 4\n0 1\n").substr(0, uni("PENALTY COVAR animal 4\n0 1\n").size() - 4),
       "Reading continuation line failed !"},
      {uni("PENALTY EIGRA 0.2 1.5\n"), "Invalid value for upper limit of cam eigenvalues 1.5"},
      {uni("PENALTY EIGRA -0.1 0.5\n"), "Invalid value for lower limit of can. eigenvalues -0.1"},
      {uni("PENALTY EIGRA 0.5\n"), "Penalty: failed to read range for order statistics"},
      // The range between the form's line and its factors.
      {muv(2, "PENALTY CANEIG BETA 2\nPENALTY EIGRANGE 0.2 0.6\n0 10\n"),
       "a PENALTY EIGRANGE\n     or LIMIT line stands before that line or after the lines of its tuning factors"},
      {muv(5, "PENALTY COVAR animal 0.5\nPENALTY SPLIT A 3 2\n"), "SPLIT - Type must be A, B or C"},
      {muv(5, "PENALTY COVAR animal 0.5\nPENALTY SPLITA 3 3\n"), "SPLIT - no.s traits do not sum to total"},
      {muv(5, "PENALTY COVAR animal 0.5\nPENALTY SPLITA 0 5\n"), "SPLIT - no. traits invalid"},
      {muv(5, "PENALTY COVAR animal 0.5\nPENALTY SPLITA 6 -1\n"), "SPLIT - no. traits invalid"},
      {muv(5, "PENALTY COVAR animal 0.5\nPENALTY SPLITA x\n"), "SPLIT - Failed to read no. traits"},
      // A split changes no penalty: refused before and after the form's line.
      {muv(5, "PENALTY SPLITA 3 2\n"), "SPLIT - a split of the traits into two groups is not carried out"},
      {muv(5, "PENALTY COVAR animal 0.5\nPENALTY SPLITb 3 2\n"), "SPLIT - a split of the traits into two groups is not carried out"},
      {muv(5, "PENALTY SPLITC 2 3\nPENALTY COVAR animal 0.5\n"), "SPLIT - a split of the traits into two groups is not carried out"},
      {uni("PENALTY PACOR PHENV\n"), "Read error for variable 2"},
      {uni("PENALTY KORRE\n"), "Read error for variable 2"},
      {uni("PENALTY PACOR animal\n"), "PENALTY PACORR: no effective sample size?"},
      {uni("PENALTY PACOR animal 1.99\n"), "Failed to read or invalid \"effective sample size\""},
      {uni("PENALTY PACOR animal abc\n"), "Failed to read or invalid \"effective sample size\""},
      {uni("PENALTY PACOR animal 5\nPENALTY PACOR mother 5\nPENALTY PACOR residual 5\nPENALTY PACOR animal 5\n"),
       "Too many random matrices to be penalized"},
      {uni("PENALTY CANEIG\n"), "for models with a single random effect!"},
      {uni("PENALTY KANEIG 10\n"), "for models with a single random effect!"},
      {rr(3, "PENALTY CANEIG 0.5\n"), "for RR models with two random effects!"},
      {uni("PENALTY KANEIG\n", false), "PENALTY KANEIG: no effective sample size?"},
      {uni("PENALTY KANEIG 1.5\n", false), "Failed to read or invalid \"effective sample size\""},
      {uni("PENALTY KANEIG many\n", false), "Failed to read or invalid \"effective sample size\""},
      {uni("PENALTY CANEIG XY 0.5\n", false), "form of penalty on can. eigenvalues not recognised: \"XY \""},
      {uni("PENALTY CANEIG LOG ABC 0.5\n", false), "Option: form of canon not recognised: \"ABC\""},
      {uni("PENALTY CANEIG ORG NOC FIVE\n", false), "GET_NPEN_TUNE: error reading no. of tuning factors"},
      {uni("PENALTY CANEIG ORG NOC 0.x\n", false), "Error reading penalty tuning factor/method"},
      {uni("PENALTY CANEIG 1x\n", false), "error reading no. of tuning factors"},
      // A factor written without its decimal point reads as a count.
      {uni("PENALTY CANEIG ORG 1e300\n", false), "give a single factor with its decimal point (e.g. 2.0 or 1.0e3)"},
      // One form a run; the same form twice brings a second list of factors.
      {uni("PENALTY COVAR animal 0.5\nPENALTY COVAR mother 0.5\n"), "all ptvec"},
      {uni("PENALTY PACOR animal 5\nPENALTY COVAR mother 0.5\n"), "only one form of penalty can be given"},
      {uni("PENALTY COVAR animal 0.5\nPENALTY KORRE mother 5\n"), "only one form of penalty can be given"},
      {uni("PENALTY KANEIG 5\nPENALTY PACOR animal 5\n", false), "only one form of penalty can be given"},
  };
  expect_refused(cases);
}

// A word that a PENALTY line, or a line of its tuning factors, does not
// take is refused, naming the word and what the line takes; the place of
// the line is named by the frame of every refusal of the reader.
TEST(PenaltyLine, WordsTheLinesDoNotTakeAreRefused) {
  // Beginnings of the help that follows the refused word, one for each group of forms. A case
  // compares one text, so a line whose word and help both matter stands twice in the table, as
  // "ORG 3 XYZ" does.
  const std::string caneig = "a PENALTY CANEIG line takes a scale (ORG, LOG or BETA)";
  const std::string kaneig = "a PENALTY KANEIG line takes the effective sample size (2 or more), which is its tuning factor";
  const std::string covar = "a PENALTY COVARIANCE or CORRELATION line takes the names of the matrices";
  const std::string pacor = "a PENALTY PACOR or KORREL line takes IDENT or PHENV, the name of one matrix";
  // Excess words are refused on the PENALTY line and on the lines of factors alike, where the 3
  // announced factors must be the end of the text. A comma parts words on the KANEIG line,
  // "10,LOG", but "0,10" in a list is not read as two factors.
  const std::vector<Refused> cases = {
      {uni("PENALTY CANEIG ORG 3 XYZ\n0 10 100\n", false), "\"XYZ\" on the PENALTY line: a word it does not take"},
      {uni("PENALTY CANEIG ORG 3 XYZ\n0 10 100\n", false), caneig},
      {uni("PENALTY CANEIG 0.5 LOG\n", false), "\"LOG\" on the PENALTY line"},
      {uni("PENALTY CANEIG BETA LOG 0.5 1.0\n", false), "\"1.0\" on the PENALTY line"},
      // A later word with a decimal point once made the count a factor.
      {uni("PENALTY CANEIG 4 0.5\n", false), "\"0.5\" on the PENALTY line"},
      {uni("PENALTY CANEIG ORG 3\n0 10 100 XYZ\n", false), "\"XYZ\" on the PENALTY line"},
      {uni("PENALTY CANEIG ORG 3\n0 10 100 XYZ\n", false),
       "the lines after the PENALTY line hold the 3 tuning factors it announced, and nothing after the last"},
      {uni("PENALTY CANEIG ORG 2\n0 10 +\n", false), "\"+\" on the PENALTY line"},
      {uni("PENALTY CANEIG ORG 2\n0,10\n", false), "Error: trying to read tuning factor 1"},
      {uni("PENALTY KANEIG 10 ORG 5.0\n", false), "\"5.0\" on the PENALTY line"},
      {uni("PENALTY KANEIG 10 ORG 1.0\n", false), kaneig},
      {uni("PENALTY KANEIG 10 FOO\n", false), "\"FOO\" on the PENALTY line"},
      {uni("PENALTY KANEIG 10 ORG 2\n0 10\n", false), "\"2\" on the PENALTY line"},
      {uni("PENALTY KANEIG 2.0 XY\n", false), "\"XY\" on the PENALTY line"},
      {uni("PENALTY KANEIG 10,LOG\n", false), "\"LOG\" on the PENALTY line"},
      {uni("PENALTY COVAR animal 3 7 8 9\n0 0.5 1\n"), "\"7\" on the PENALTY line"},
      {uni("PENALTY COVAR animal 5 x.y\n"), covar},
      {uni("PENALTY CORREL animal 0.5 KLDIV\n"), "\"KLDIV\" on the PENALTY line"},
      {uni("PENALTY PACOR animal 10 mother\n"), "\"mother\" on the PENALTY line"},
      {uni("PENALTY KORREL PHENV animal 10 20\n"), pacor},
      {uni("PENALTY COVAR animal -1\n0 1 0.25 XYZ\n"), "a range line of tuning factors holds three numbers"},
      {uni("PENALTY COVAR animal 0\nfactors.txt XYZ\n"), "holds the name of the tuning-factor file alone"},
      {uni("PENALTY LIMIT 5 XYZ\nPENALTY COVAR animal 2\n0 1\n"), "a PENALTY LIMIT line takes one number"},
      {uni("PENALTY EIGRANGE 0.1 0.9 0.5\n"), "\"0.5\" on the PENALTY line"},
      {muv(5, "PENALTY COVAR animal 0.5\nPENALTY SPLITA 3 2 1\n"), "\"1\" on the PENALTY line"},
  };
  expect_refused(cases);
}

TEST(PenaltyLine, PenaltyBeforeTheModelIsRefused) {
  // uni("") is cut just before its SPECIAL block, and the rest is put behind a SPECIAL block of
  // its own. The file thus has the usual model and matrices, but too late for the PENALTY line.
  ReadResult r = read_pen("SPECIAL\nPENALTY COVAR animal 0.5\nEND\n" + uni("").substr(0, uni("").find("SPECIAL")));
  EXPECT_REFUSAL(r, "give the model and its covariance matrices before");
}

TEST(PenaltyLine, MatrixListsCoverMatricesDeclaredAfterThePenaltyLine) {
  // The residual is penalised before the VAR line of mother is read: the
  // lists still have a place for every covariance matrix of the model.
  std::string p = uni("");
  p = p.substr(0, p.find("SPECIAL"));
  const std::string mother = "VAR mother 1\n0.5\n";
  // The matrix of mother is taken out of its usual place and added again behind the SPECIAL block.
  // The RAN line stays, so the model has two effects while just one VAR line for them has been
  // read when the penalty is met.
  p.erase(p.find(mother), mother.size());
  p += "SPECIAL\nPENALTY COVAR residual animal 0.5\nEND\n" + mother;
  ReadResult r = read_pen(p);
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(numbers.krand, 2);
  // A fatal check, since the next line reads place 2. A list sized by the matrices known at the
  // PENALTY line would end at 1, and the read would go past it.
  ASSERT_GE(penalties.iirndpen.ubound(), 2);
  EXPECT_EQ(penalties.iirndpen(2), 0);
  EXPECT_EQ(penalised(), (std::vector<int>{0, 1}));
}

TEST(PenaltyLine, EachReadOfTheFileStartsAfresh) {
  // Uses read_par and not read_pen, so nothing in the test clears the penalty blocks between the
  // three reads. The forms are chosen to leave something behind: a factor list and three matrices
  // first, then a KORREL form with no list, then a CANEIG form.
  ReadResult first = read_par(uni("PENALTY COVAR animal mother residual 0.5\n"));
  ASSERT_FALSE(first.stopped) << first.out;
  ReadResult second = read_par(uni("PENALTY KORRE animal 5\n", false));
  ASSERT_FALSE(second.stopped) << second.stop_text << "\n" << second.out;
  EXPECT_EQ(penalties.penchoice, "KORREL");
  EXPECT_EQ(penalised(), std::vector<int>{1});
  // The list allocated by the first read must be gone. Were it kept, the third read, which brings
  // factors again, would meet an allocated array as a second COVAR line does in the refusals.
  EXPECT_FALSE(penalties.ptvec.allocated());
  ReadResult third = read_par(uni("PENALTY CANEIG 0.5\n", false));
  ASSERT_FALSE(third.stopped) << third.stop_text << "\n" << third.out;
  EXPECT_FALSE(penpac.pacpac);
  EXPECT_EQ(factors(), std::vector<double>{0.5});
}

TEST(PenaltyLine, UnknownNameListsTheMatrices) {
  ReadResult r = read_pen(uni("PENALTY COVAR nobody 0.5\n"));
  // The residual comes first because the names are listed by matrix number from 0. The names stand
  // in quotes, each followed by a comma, including the last.
  EXPECT_REFUSAL(r, "names available :\n\"residual\", \"animal\", \"mother\",");
}

// A continuation run builds the target as the series does (and goes on
// with the target of BestPoint's penalised estimates where it holds them).
TEST(PenaltyLine, PhenotypicTargetAlsoWhenContinuing) {
  ReadResult r = read_pen(uni("PENALTY COVAR PHENV animal 0.5\n"), {}, [] { options.continew = true; });
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_FALSE(penalties.no_unpen);
  EXPECT_FALSE(penalties.read_pentarget);
}

TEST(PenaltyLine, LimitUnreadableIsIgnoredWithANote) {
  // The factors start at 0.5 on purpose. With a readable limit that list is refused because the
  // first factor must be zero, so its acceptance shows that the limit was dropped completely and
  // not just noted.
  ReadResult r = read_pen(uni("PENALTY LIMIT x\nPENALTY COVAR animal 2\n0.5 1\n"));
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_NE(r.out.find("Penalty: failed to read limit of change in log L\n  Ignored ..."), std::string::npos);
  EXPECT_FALSE(penalties.limitlogl);
}

TEST(PenaltyLine, SummaryInVerboseRunsOnly) {
  // The range gives the factors 0, 0.5 and 1, so the summary has three to print, and it starts at
  // 0 as the LIMIT line demands. The same file is read quietly and verbosely, which leaves the
  // option as the sole cause of the difference.
  const std::string par = uni("PENALTY LIMIT 2\nPENALTY COVAR animal mother -1\n0 1 0.5\n");
  ReadResult quiet = read_pen(par);
  ASSERT_FALSE(quiet.stopped) << quiet.out;
  EXPECT_EQ(quiet.out.find("Penalized estimation"), std::string::npos);

  ReadResult loud = read_pen(par, {}, [] { options.verbose = true; });
  ASSERT_FALSE(loud.stopped) << loud.out;
  EXPECT_NE(loud.out.find(" Penalized estimation: no. of tuning factors = 3\n     0.000     0.500     1.000\n"),
            std::string::npos)
      << loud.out;
  EXPECT_NE(loud.out.find(" Stop when change in log L exceeds:  value   =  2\n"), std::string::npos);
  EXPECT_NE(loud.out.find(" Choice of form of penalization              = COVARM\n"), std::string::npos);
  EXPECT_NE(loud.out.find(" No. of matrices to be penalized             =  2\n   1     animal\n   2     mother\n"),
            std::string::npos);

  ReadResult can = read_pen(uni("PENALTY CANEIG BET 0.5\n", false), {}, [] { options.verbose = true; });
  ASSERT_FALSE(can.stopped) << can.out;
  // A single factor gets a line of its own wording instead of a count followed by a list. BET sets
  // the scale of the penalty and leaves the parameters at ORIGINAL, and the summary shows both.
  EXPECT_NE(can.out.find(" Penalized estimation: single tuning factor  = 0.5\n"), std::string::npos) << can.out;
  EXPECT_NE(can.out.find(" Scale for penalty                           = BETAORDS\n"), std::string::npos);
  EXPECT_NE(can.out.find(" Parameterization                            = ORIGINAL\n"), std::string::npos);

  ReadResult pac = read_pen(uni("PENALTY KORRE animal 10\n"), {}, [] { options.verbose = true; });
  ASSERT_FALSE(pac.stopped) << pac.out;
  // The heading belongs to the list of tuning factors, and this form has none. Its absence is
  // therefore expected in a verbose run too, where the sample size of 10 is printed beside the
  // matrix instead.
  EXPECT_EQ(pac.out.find("Penalized estimation"), std::string::npos);
  EXPECT_NE(pac.out.find("Choice of form of penalization              = KORREL\n   1     animal"),
            std::string::npos);
  EXPECT_NE(pac.out.find("   1     animal             10.000  F\n"), std::string::npos) << pac.out;
}

TEST(TuningFactorFile, FactorsOneALine) {
  // A count of 0 means that the next line names a file. The content has an empty line, a comment
  // line and a factor with blanks around it; the first two are skipped, so five lines give three
  // factors.
  ReadResult r = read_pen(uni("PENALTY COVAR animal 0\nfactors.txt\n"),
                          {{"factors.txt", "0\n\n# stronger penalties\n1\n 2.5 \n"}});
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(filenames.ptunefile, "factors.txt");
  EXPECT_EQ(factors(), (std::vector<double>{0, 1, 2.5}));
  EXPECT_EQ(penalties.ptvec(0), -111.0);
}

TEST(TuningFactorFile, BadLinesStopNamingFileAndLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0\n1\nabc\n", "Error reading file \"PenTuneFactors\", line 3"},
      {"0\n0 1 2\n", "Error reading file \"PenTuneFactors\", line 2: one tuning factor a line is expected, 3"},
      {"", "Error: no tuning factors given"},
      {"0\n# next\n-1\n", "Error reading file \"PenTuneFactors\", line 3: tuning factor -1 is below 0; give"},
      {"0\n2\n\n2.0\n", "Error reading file \"PenTuneFactors\", line 4: tuning factor 2.0 is not above the factor 2 of line 2"},
      {"1e6\n", "Error reading file \"PenTuneFactors\", line 1: tuning factor 1e6 is too large"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    ReadResult r = read_pen(uni("PENALTY COVAR animal 0\nPenTuneFactors\n"), {{"PenTuneFactors", text}});
    EXPECT_REFUSAL(r, message);
  }
  // A limit on the change in log L with a file whose first factor is not 0.
  ReadResult limited = read_pen(uni("PENALTY LIMIT 5\nPENALTY COVAR animal 0\nPenTuneFactors\n"),
                                {{"PenTuneFactors", "\n0.5\n1\n"}});
  EXPECT_REFUSAL(limited, "the first factor stands on line 2 of \"PenTuneFactors\"");
  // No files are passed, so the name on the line has nothing behind it. The refusal must carry
  // that name, as the user needs it to find the mistake.
  ReadResult missing = read_pen(uni("PENALTY COVAR animal 0\nnofile\n"));
  EXPECT_REFUSAL(missing, "Error: Failed to open file \"nofile\"");
}

}  // namespace
}  // namespace tarsil::testing
