// What a user of the example analysis meets on the screen: faulty
// parameter files and data named by file, line or option with what to give
// instead, tabs taken as blanks, counters kept for the log, the header of
// the iterate lines, and what a continuation run says it found and reused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"
#include "within_classes.h"

namespace tarsil::testing {
namespace {

std::string example(const char* name) { return read_file(source_path(std::string("examples/") + name)); }

// The example's parameter file with the first occurrence of from replaced.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The number (from 1) of the first line of text that is exactly line.
int line_of(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);) {
    ++n;
    if (l == line) return n;
  }
  ADD_FAILURE() << "no line \"" << line << "\"";
  return -1;
}

std::string place(const std::string& par, const std::string& line, const std::string& file = "m.par") {
  return "line " + std::to_string(line_of(par, line)) + " of \"" + file + "\"";
}

// The univariate random regression of birth weight on the birth year, an
// animal effect with the given term.
std::string regression_par(const std::string& term, int order) {
  std::string values;
  for (int i = 1; i <= order; ++i) {
    for (int j = i; j <= order; ++j) values += i == j ? "3.0 " : "0 ";
    values += "\n";
  }
  return "DATA gryphon.dat\nanimal\nmother\nbyear 34\nsex 2\nbwt\ntarsus\nEND\nPEDS gryphon.ped\n"
         "ANALYSIS RR\nMODEL\nFIX sex\nRAN " + term + " NRM\nRRC byear\nTRAIT bwt -99\nEND MODEL\n"
         "VAR animal " + std::to_string(order) + "\n" + values + "VAR ERROR 1 HOM\n4.0\n";
}

// The variance of birth weight in the example's data within the classes
// of its fixed effects, sex and birth year.
double bwt_within_classes() { return within_class_variance_of(example("gryphon.dat"), 4, {3, 2}, "-99"); }

std::string four_digits(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", x);
  return text;
}

struct MessageCase {
  const char* what;
  std::string par;                                                  // m.par
  std::vector<std::pair<std::string, std::string>> files;           // besides the example's data and pedigree
  std::vector<std::string> args;                                    // before m.par
  bool stops;                                                       // else the set-up ends normally
  std::vector<std::string> said;                                    // each on the screen
  std::vector<std::string> not_said;
  std::vector<std::string> in_order = {};                           // said in this order, where given
};

std::vector<MessageCase> message_cases() {
  const std::string par = example("gryphon.par");
  std::vector<MessageCase> c;

  const std::string no_end = replaced(par, "tarsus\nEND\n", "tarsus\n");
  c.push_back({"data block without END", no_end, {}, {}, true,
               {"No. of levels of data column \"PEDS\": not an integer \"gryphon.ped\"",
                "(" + place(no_end, "PEDS gryphon.ped") + ")",
                "is the line END that closes the", "Give a line END after the last data column"},
               {}});

  const std::string no_end_model = replaced(par, "END MODEL\n", "");
  c.push_back({"model block without END MODEL", no_end_model, {}, {}, true,
               {"Invalid code \"VAR\" in model specification", "(" + place(no_end_model, "VAR animal 1") + ")",
                "is the line END MODEL", "Give a line END MODEL after the last line of the model"},
               {}});

  const std::string twice = replaced(par, "TRAIT bwt -99\n", "TRAIT bwt -99\nTRAIT bwt -99\n");
  const int first_trait = line_of(twice, "TRAIT bwt -99");
  c.push_back({"TRAIT line twice", twice, {}, {}, true,
               {"TRAIT line for trait 1 given twice (first on line " + std::to_string(first_trait) + ")",
                "(line " + std::to_string(first_trait + 1) + " of \"m.par\")",
                "a univariate analysis has one trait: give one TRAIT line"},
               {"Not enough traits specified"}});

  const std::string muv = replaced(par, "ANALYSIS UNI", "ANALYSIS MUV 2");
  c.push_back({"two traits, one TRAIT line without its number", muv, {}, {}, true,
               {"Invalid trait no. -99 on the TRAIT line of \"bwt\"", "(" + place(muv, "TRAIT bwt -99") + ")",
                "its number (1 to 2)", "for example \"TRAIT bwt 1 -99\""},
               {"Invalid trait no. ?"}});

  const std::string levels = replaced(par, "byear 34", "byear 99999999999");
  c.push_back({"level count beyond 4 bytes", levels, {}, {}, true,
               {"No. of levels of data column \"byear\": 99999999999 is too large",
                "(" + place(levels, "byear 99999999999") + ")", "at most 2147483647"},
               {"not an integer"}});

  // The limit for small pivots, a thousandth of the variance of birth
  // weight within the classes of sex and birth year, and the automatic fix,
  // a hundredth of it, as the messages give them.
  const double within = bwt_within_classes();
  const std::string limit = four_digits(1e-3 * within), fix = four_digits(1e-2 * within);

  // Starting variances of the animal effect that are no variances: the
  // matrix and the line of its values are named.
  for (const char* v : {"0", "-3", "1e-300"}) {
    const std::string bad = replaced(par, "VAR animal 1\n3.0\n", std::string("VAR animal 1\n") + v + "\n");
    const bool negative = v[0] == '-';
    const bool zero = std::string(v) == "0";
    // The file and the line come first, before the factorisation's own
    // lines, with what is wrong.
    const std::string named = "The starting values of VAR animal on " + place(bad, "VAR animal 1") +
                              (negative || zero ? " are not a valid covariance matrix:" : " are not safely positive definite:");
    std::vector<std::string> said = {named, "Random effect no. = 1 \"animal\"",
                                     "Starting values   : VAR animal on " + place(bad, "VAR animal 1")};
    if (negative) {
      said.push_back("-> give a positive definite matrix of starting values: variances above 0");
    } else {
      said.push_back(zero ? "\"Invalid\" matrix of starting values: must be positive definite"
                          : "Matrix of starting values not safely positive definite: a pivot is below the limit " + limit +
                                " (run option --pivot)");
      said.push_back("Automatic fix: setting this pivot to " + fix + " ...");
      said.push_back(zero ? "Starting covariance matrix of \"animal\" was not positive definite and has been modified to"
                          : "Starting covariance matrix of \"animal\" had a pivot below the limit " + limit);
    }
    c.push_back({v, bad, {}, {"--setup"}, negative, said,
                 {"should really have been identified", "Continue setting this pivot", "0.01d0"},
                 {named, "      The Cholesky factor of the matrix has a negative or small pivot:"}});
  }

  const std::string small_residual = replaced(par, "VAR ERROR 1\n4.0\n", "VAR ERROR 1\n3e-6\n");
  // A positive variance below the smallest pivot: the elements of the EM
  // forms take it as it stands, the factor of AI-REML raises it.
  c.push_back({"small starting residual variance", small_residual, {}, {}, false,
               {"Random effect no. = 0 \"residual\"",
                "Starting residual covariance matrix had a pivot below the limit " + limit + " (run option --pivot)",
                "give larger variances or a smaller limit"},
               {"was not positive definite"}});

  // A birth weight of 1e308 among the records.
  std::string data = example("gryphon.dat");
  const std::string record = "230 18 970 2 ";
  const std::size_t at = data.find(record);
  data.replace(at + record.size(), data.find(' ', at + record.size()) - at - record.size(), "1e308");
  c.push_back({"trait value 1e308", replaced(par, "DATA gryphon.dat", "DATA big.dat"), {{"big.dat", data}}, {}, true,
               {"Trait with too large a standard deviation 1 \"bwt\" in data file \"big.dat\"",
                "the run stops here",
                "to 1e+308", "correct a record whose value of this trait is out of range"},
               {}});

  const std::string rr = regression_par("animal(50,LEG)", 3);
  c.push_back({"random regression of order 50 with a matrix of order 3", rr, {}, {}, true,
               {"Order of fit of random regression effect \"animal\"", "order of fit in the model 50",
                "order of its covariance matrix 3 (VAR animal on " + place(rr, "VAR animal 3") + ")",
                "(\"VAR animal 50\" with " + std::to_string(50 * 51 / 2) + " values)"},
               {"Miss-match"}});

  c.push_back({"B-spline without its degree", regression_par("animal(2,BSP)", 2), {}, {}, true,
               {"Invalid option for degree of spline \")\" in \"animal(2,BSP)\"",
                "L (linear), Q (quadratic), C (cubic)", "for example \"animal(2,BSPC)\""},
               {}});

  const std::string sta = replaced(par, "PEDS gryphon.ped\n", "PEDS gryphon.ped\nSTA start.txt\n");
  c.push_back({"starting-values file missing", sta, {}, {}, true,
               {"Can not open starting values file !", "\"start.txt\" but failed: No such file or directory",
                "correct the name on the STA line (" + place(sta, "STA start.txt") + ")"},
               {}});
  // A starting variance the inverse of the matrix cannot take (at or below
  // a millionth of the trait's variance within classes) is below the limit
  // for small pivots: it takes the fix of a starting value, a hundredth of
  // that variance, and says so, naming its VAR line.
  const std::string tiny = replaced(par, "VAR animal 1\n3.0\n", "VAR animal 1\n1e-6\n");
  c.push_back({"starting variance below the eigenvalue zero of the trait's scale", tiny, {}, {}, false,
               {"Matrix of starting values not safely positive definite: a pivot is below the limit " +
                    four_digits(1e-3 * bwt_within_classes()),
                "Starting values   : VAR animal on " + place(tiny, "VAR animal 1"),
                "Automatic fix: setting this pivot to " + four_digits(1e-2 * bwt_within_classes())},
               {"Invalid covariance matrix for RE"}});

  // The equation of the fixed effects set to zero for their rank (the
  // first level of the second effect, birth year, whose smallest code the
  // data give) has no diagonal left in the iterative solution: named as the
  // effect and level it is.
  int first_year = 1 << 30;
  for (const auto& w : words_by_line(example("gryphon.dat")))
    if (w.size() > 2) first_year = std::min(first_year, std::stoi(w[2]));
  c.push_back({"--solvit with an equation set to zero", par, {}, {"--solvit"}, false,
               {" 1 equation has a diagonal of zero (at most 1e-06 in the units of the solvers): its solution is set to 0",
                " ... it is level 1 (code " + std::to_string(first_year) + ") of the fixed effect \"byear\" of trait \"bwt\""},
               {"first:"}});

  return c;
}

TEST(UserMessages, FaultsOfTheParameterFileAndTheDataSayWhereAndWhatToGive) {
  for (const MessageCase& c : message_cases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("gryphon.dat", example("gryphon.dat"));
    dir.write("gryphon.ped", example("gryphon.ped"));
    dir.write("m.par", c.par);
    for (const auto& [name, text] : c.files) dir.write(name, text);
    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("m.par");
    const RunResult r = run_tarsil(dir.path(), args);
    expect_says(r, c.stops, c.said, c.not_said);
    expect_on_screen_and_in_log(r, dir.path(), c.said);
    std::size_t from = 0;
    for (const std::string& s : c.in_order) {
      const std::size_t at = r.out.find(s, from);
      EXPECT_NE(at, std::string::npos) << "\"" << s << "\" not in its place\n" << r.out;
      if (at != std::string::npos) from = at + s.size();
    }
  }
}

// The limit of a small pivot is that of its own row: in the bivariate
// example (birth weight and tarsus length, whose standard deviations within
// the classes of sex and birth year lie about 2.4 and 5.2) an animal matrix
// whose tarsus row is almost a multiple of the birth-weight row leaves the
// variance of one row given the other far below its limit, a thousandth of
// the variance of that row's trait within classes. BLUP at these values
// takes them as given and says how far below the limit of an estimation
// the pivot lies: the pivot over the variance of its own row's trait (which
// row it is follows from the pivot itself), not over the other row's.
TEST(UserMessages, LimitOfASmallPivotIsThatOfItsOwnRow) {
  const std::string data = example("bivariate/gryphon.dat");
  const double var_bwt = within_class_variance_of(data, 4, {3, 2}, "-99");
  const double var_tarsus = within_class_variance_of(data, 5, {3, 2}, "-99");
  ASSERT_GT(var_tarsus, 2.0 * var_bwt);  // the rows' limits lie apart
  TempDir dir;
  dir.write("gryphon.dat", data);
  dir.write("gryphon.ped", example("bivariate/gryphon.ped"));
  const double cov = 5.476404;
  dir.write("m.par", replaced(example("bivariate/bivariate.par"), "VAR animal 2\n3.0 1.0\n10.0\n",
                              "VAR animal 2\n3.0 5.476404\n10.0\n"));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--blup", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  // "Pivot 2 of the covariance matrix of "animal" is <share> times its
  // trait's variance, below the limit for small pivots of an estimation
  // (0.001): taken as given"
  const std::string head = "Pivot 2 of the covariance matrix of \"animal\" is ";
  const std::string out = as_one_line(r.out);
  const std::size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::istringstream line(out.substr(at + head.size(), out.find(" given", at) + 6 - at - head.size()));
  double share = 0.0;
  std::string rest;
  ASSERT_TRUE(line >> share && std::getline(line, rest)) << out.substr(at, 200);
  EXPECT_EQ(rest, " times its trait's variance, below the limit for small pivots of an estimation (0.001): taken as given");
  // The variance of tarsus given birth weight, or of birth weight given
  // tarsus, over the variance of its own trait (four digits shown).
  const double tarsus_given_bwt = 10.0 - cov * cov / 3.0, bwt_given_tarsus = 3.0 - cov * cov / 10.0;
  const double own_tarsus = tarsus_given_bwt / var_tarsus, own_bwt = bwt_given_tarsus / var_bwt;
  const bool tarsus_row = std::abs(share - own_tarsus) < 1e-3 * own_tarsus;
  EXPECT_TRUE(tarsus_row || std::abs(share - own_bwt) < 1e-3 * own_bwt) << share;
  const double other = (tarsus_row ? tarsus_given_bwt / var_bwt : bwt_given_tarsus / var_tarsus);
  EXPECT_GT(std::abs(share - other), 0.1 * other) << share;
  EXPECT_EQ(r.out.find("Continue setting this pivot"), std::string::npos) << r.out;
}

// The bivariate example with a weight column (weights 1, 2.5, 0.5 in turn)
// and a residual matrix whose correlation is 1 - 1e-7, under MACE weights
// of the matrix named, written into dir; returns the residual's values.
struct NearlySingularResidual {
  double r11 = 4.0, r22 = 12.0, r12 = std::sqrt(4.0 * 12.0) * (1.0 - 1e-7);
  double given_first() const { return r11 - r12 * r12 / r22; }
  double given_second() const { return r22 - r12 * r12 / r11; }
};

std::string weighted_bivariate_data() {
  std::string data;
  std::istringstream in(example("bivariate/gryphon.dat"));
  const char* weights[] = {"1.0", "2.5", "0.5"};
  int i = 0;
  for (std::string l; std::getline(in, l); ++i) data += l + " " + weights[i % 3] + "\n";
  return data;
}

void write_weighted_bivariate(const TempDir& dir, const std::string& data, const NearlySingularResidual& r,
                              const std::string& weights_follow) {
  std::ostringstream values;
  values.precision(17);
  values << "VAR residual 2\n" << r.r11 << " " << r.r12 << "\n" << r.r22 << "\nSPECIAL\nWEIGHT w MACE "
         << weights_follow << "\nEND\n";
  const std::string par = replaced(replaced(example("bivariate/bivariate.par"), "tarsus\nEND\n", "tarsus\nw\nEND\n"),
                                   "VAR residual 2\n4.0 1.0\n12.0\n", values.str());
  dir.write("gryphon.dat", data);
  dir.write("gryphon.ped", example("bivariate/gryphon.ped"));
  dir.write("m.par", par);
}

// The share and the rest of the line of BLUP's "Pivot 2 of the residual
// covariance matrix is ... given".
void read_residual_pivot_line(const std::string& screen, double& share, std::string& rest) {
  const std::string head = "Pivot 2 of the residual covariance matrix is ";
  const std::string out = as_one_line(screen);
  const std::size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos) << screen;
  std::istringstream line(out.substr(at + head.size(), out.find(" given", at) + 6 - at - head.size()));
  ASSERT_TRUE(line >> share && std::getline(line, rest)) << out.substr(at, 300);
}

// Under MACE weights of the residual a record's residual variance of
// trait t is R_tt^2 / w: R_tt is in the trait's unit (the standard
// deviation of the trait within the classes of its fixed effects), not in
// its square, and so is the limit of each of its rows and a pivot stated
// as a share. The bivariate example with a weight column and a residual
// matrix whose correlation is 1 - 1e-7: the variance of one row given the
// other is about 2e-7 times the row's own element, far below its limit.
// BLUP takes the matrix as given and says how far below (the pivot over
// its own row's trait's unit, which row it is following from the pivot
// itself); the set-up of an estimation raises the pivot to the limit of
// its row, a thousandth of that unit.
TEST(UserMessages, PivotOfTheResidualUnderItsOwnMaceWeightsIsInItsTraitsUnit) {
  const std::string data = weighted_bivariate_data();
  const double sd_bwt = std::sqrt(within_class_variance_of(data, 4, {3, 2}, "-99"));
  const double sd_tarsus = std::sqrt(within_class_variance_of(data, 5, {3, 2}, "-99"));
  ASSERT_GT(sd_tarsus, 1.5 * sd_bwt);  // the rows' limits lie apart
  const NearlySingularResidual res;
  TempDir dir;
  write_weighted_bivariate(dir, data, res, "residual");
  {
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--blup", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    double share = 0.0;
    std::string rest;
    ASSERT_NO_FATAL_FAILURE(read_residual_pivot_line(r.out, share, rest));
    EXPECT_EQ(rest, " times its trait's unit (under MACE weights of the residual its rows are in the root of that "
                    "unit), below the limit for small pivots of an estimation (0.001): taken as given");
    const double own_bwt = res.given_first() / sd_bwt, own_tarsus = res.given_second() / sd_tarsus;
    EXPECT_TRUE(std::abs(share - own_bwt) < 1e-3 * own_bwt || std::abs(share - own_tarsus) < 1e-3 * own_tarsus)
        << share << " against " << own_bwt << " or " << own_tarsus;
  }
  {
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--setup", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    // The limit of the row whose pivot is small: a thousandth of its
    // trait's unit, in the residual's own units.
    EXPECT_TRUE(r.out.find("a pivot is below the limit " + four_digits(1e-3 * sd_bwt)) != std::string::npos ||
                r.out.find("a pivot is below the limit " + four_digits(1e-3 * sd_tarsus)) != std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" Starting residual covariance matrix had a pivot below the limit of its row, 0.001 times its "
                         "trait's unit\n    (run option --pivot; under MACE weights of the residual its rows are in "
                         "the root of that unit)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("square of its trait's unit"), std::string::npos) << r.out;
  }
}

// Under MACE weights of a random effect's matrix the residual is a ratio,
// free of the records' unit: its pivots are stated on the ratio's own
// scale, neither in the root of the trait's unit nor in its square.
TEST(UserMessages, PivotOfTheResidualUnderWeightsOfAnEffectIsOnTheRatiosScale) {
  const NearlySingularResidual res;
  TempDir dir;
  write_weighted_bivariate(dir, weighted_bivariate_data(), res, "animal");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--blup", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  double share = 0.0;
  std::string rest;
  ASSERT_NO_FATAL_FAILURE(read_residual_pivot_line(r.out, share, rest));
  EXPECT_EQ(rest, " times the ratio's own scale (under MACE weights of a random effect's matrix the residual is a "
                  "ratio, free of the records' unit), below the limit for small pivots of an estimation (0.001): "
                  "taken as given");
  // The conditional variance of the row as given, the ratio unscaled.
  const double own_bwt = res.given_first(), own_tarsus = res.given_second();
  EXPECT_TRUE(std::abs(share - own_bwt) < 1e-3 * own_bwt || std::abs(share - own_tarsus) < 1e-3 * own_tarsus)
      << share << " against " << own_bwt << " or " << own_tarsus;
  EXPECT_EQ(as_one_line(r.out).find("root of"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("square of its trait's unit"), std::string::npos) << r.out;
}

TEST(UserMessages, ParameterFileThatCannotBeOpenedGivesTheSystemsReason) {
  TempDir dir;
  const RunResult r = run_tarsil(dir.path(), {"--batch", "missing.par"});
  EXPECT_TRUE(stopped_with(r, "\"missing.par\" but failed: No such file or directory")) << r.out;
}

// Items separated by tabs, lines indented by them: the same analysis.
TEST(UserMessages, TabsInTheParameterFileAreBlanks) {
  const std::string par = example("gryphon.par");
  std::string tabbed;
  std::istringstream in(par);
  for (std::string line; std::getline(in, line);) {
    std::replace(line.begin(), line.end(), ' ', '\t');
    if (!line.empty() && line[0] != '#') line.insert(0, "\t");
    tabbed += line + "\n";
  }
  ASSERT_NE(tabbed.find("DATA\tgryphon.dat"), std::string::npos);
  std::vector<std::string> best;
  for (const std::string& text : {par, tabbed}) {
    TempDir dir;
    dir.write("gryphon.dat", example("gryphon.dat"));
    dir.write("gryphon.ped", example("gryphon.ped"));
    dir.write("gryphon.par", text);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_EQ(r.out.find("missing"), std::string::npos) << r.out;
    best.push_back(dir.read("BestPoint"));
  }
  EXPECT_FALSE(best[0].empty());
  EXPECT_EQ(best[0], best[1]);
}

// The number of records with a birth weight (one per animal): the
// subjects of the analysis.
int recorded_animals() {
  std::istringstream in(example("gryphon.dat"));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream items(line);
    std::string animal, mother, year, sex, bwt;
    if (items >> animal >> mother >> year >> sex >> bwt && bwt != "-99") ++n;
  }
  return n;
}

bool has_line_starting(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(UserMessages, CountersGoToTheLogAndToTheScreenOnlyInVerboseRuns) {
  const int subjects = recorded_animals();
  const std::string counters[] = {" Relationship matrix of each random effect (0: none):", " Most records of one subject:",
                                  " Bound on the equations of one subject:",
                                  " No. of \"subjects\" in data " + std::to_string(subjects)};
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "default");
    TempDir dir;
    for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"}) dir.write(f, example(f));
    // (A set-up run, --setup, is a verbose run.)
    std::vector<std::string> args = {"--batch", "gryphon.par"};
    if (verbose) args.insert(args.begin(), "-v");
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out;
    const std::string log = dir.read("TARSIL.log");
    for (const std::string& line : counters) {
      EXPECT_TRUE(has_line_starting(log, line)) << line << "\n" << log;
      EXPECT_EQ(has_line_starting(r.out, line), verbose) << line << "\n" << r.out;
    }
    // The count of subjects once on the screen, in the lines of the recoding.
    EXPECT_EQ(count_of(r.out, "No. of \"subjects\" in data        = " + std::to_string(subjects)), 1u) << r.out;
  }
}

TEST(UserMessages, IterateLinesHaveAHeaderAndAContinuationSaysWhatItReused) {
  TempDir dir;
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"}) dir.write(f, example(f));
  const RunResult first = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(first)) << first.out;
  // One header above the first iterate line, naming the columns.
  const std::size_t header = first.out.find("log L          change log L  par. change          CPU s   wall s\n");
  ASSERT_NE(header, std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("***AI iterate     0", header), first.out.find('\n', header) + 1) << first.out;
  EXPECT_EQ(count_of(first.out, "change log L"), 1u) << first.out;
  EXPECT_EQ(count_of(dir.read("Iterates"), "change log L"), 0u);

  // The continuation run is an AI-REML run from the start: the order of
  // the first run, made for its PX-EM iterates, serves it as it stands, as
  // a plain rerun reuses it; the relationship inverse is reused.
  const RunResult cont = run_tarsil(dir.path(), {"--batch", "-c", "gryphon.par"});
  ASSERT_TRUE(ended_normally(cont)) << cont.out;
  EXPECT_EQ(cont.out.find("Error reading previous ordering"), std::string::npos) << cont.out;
  EXPECT_EQ(cont.out.find("made for other equations"), std::string::npos) << cont.out;
  EXPECT_NE(cont.out.find(" Previous equation ordering found"), std::string::npos) << cont.out;
  EXPECT_NE(cont.out.find("NRM inverse found for RE 1 \"animal\" in \"nrminvers1.bin\" (relationship matrix 1): reused"),
            std::string::npos)
      << cont.out;
  // Counts that fit their fields: no asterisks on the screen.
  EXPECT_EQ(cont.out.find("******"), std::string::npos) << cont.out;
  // The next continuation takes the order the last one stored.
  const RunResult again = run_tarsil(dir.path(), {"--batch", "-c", "gryphon.par"});
  ASSERT_TRUE(ended_normally(again)) << again.out;
  EXPECT_NE(again.out.find("Previous equation ordering found : Order type ="), std::string::npos) << again.out;
}

}  // namespace
}  // namespace tarsil::testing
