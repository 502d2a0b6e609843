// Inputs of the worked examples changed the way users change them: each is
// refused naming the file, the line and what to give, that reason the last
// thing the run prints, or runs with the meaning the manual gives it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "example_checks.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The text with the first occurrence of from replaced.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The text without its last line.
std::string without_last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  text.resize(text.rfind('\n') + 1);
  return text;
}

// The lines of text, the line ends left out.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The number (from 1) of the first line of text that is line.
int line_of(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == line) return static_cast<int>(i) + 1;
  ADD_FAILURE() << "no line \"" << line << "\"";
  return -1;
}

std::string place(const std::string& par, const std::string& line, const std::string& file) {
  return "line " + std::to_string(line_of(par, line)) + " of \"" + file + "\"";
}

// Value `column` (from 1) of data line `line` (from 1) negated.
std::string negated(const std::string& data, int line, int column) {
  std::vector<std::string> lines = lines_of(data);
  std::istringstream in(lines.at(static_cast<std::size_t>(line - 1)));
  std::vector<std::string> values;
  for (std::string v; in >> v;) values.push_back(v);
  values.at(static_cast<std::size_t>(column - 1)) = "-" + values.at(static_cast<std::size_t>(column - 1));
  std::string changed;
  for (const std::string& v : values) changed += (changed.empty() ? "" : " ") + v;
  lines[static_cast<std::size_t>(line - 1)] = changed;
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// The data with every value x of a column (from 1) replaced by f(x).
std::string with_column(const std::string& data, int column, const std::function<double(double)>& f) {
  std::string text;
  for (const std::string& line : lines_of(data)) {
    std::istringstream in(line);
    std::vector<std::string> values;
    for (std::string v; in >> v;) values.push_back(v);
    std::ostringstream x;
    x << f(std::stod(values.at(static_cast<std::size_t>(column - 1))));
    values[static_cast<std::size_t>(column - 1)] = x.str();
    std::string changed;
    for (const std::string& v : values) changed += (changed.empty() ? "" : " ") + v;
    text += changed + "\n";
  }
  return text;
}

std::string example_file(const std::string& folder, const std::string& name) {
  return read_file(source_path("examples/" + (folder.empty() ? name : folder + "/" + name)));
}

struct Input {
  const char* what;
  std::string folder;  // of examples/ ("" the gryphon example)
  std::string par;     // the parameter file as the run reads it (m.par)
  std::vector<std::pair<std::string, std::string>> files;  // files replaced or added
  std::vector<std::string> args;                           // before m.par ("" : m.par left out)
  int status;
  std::vector<std::string> said;  // each on the screen or in the stop text, in this order
  std::string last;               // in the last line of the screen (empty: not checked)
  std::vector<std::string> not_said = {};
};

std::vector<Input> inputs() {
  std::vector<Input> c;
  const std::string gryphon = example_file("", "gryphon.par");
  const std::string bivariate = example_file("bivariate", "bivariate.par");
  const std::string testday = example_file("testday", "testday.par");
  const std::string maternal = example_file("maternal", "maternal.par");
  const std::string groups = example_file("groups", "groups.par");
  const std::string repeated = example_file("repeated", "repeated.par");

  // Run options that ask for two runs: the one reached first dropped the
  // other without a word.
  for (const auto& [a, b, first, second] :
       {std::tuple{"--blup", "--simul2", "--blup", "--simul2"}, std::tuple{"--like1", "--simul2", "--like1", "--simul2"},
        std::tuple{"--setup", "--blup", "--blup", "--setup"}, std::tuple{"--setup", "--like1", "--like1", "--setup"}})
    c.push_back({"two runs", "", gryphon, {}, {a, b}, 1,
                 {std::string(" Run options \"") + first + "\" and \"" + second + "\" ask for two different runs"},
                 " ... give one of them: "});
  c.push_back({"two algorithms of the inbreeding", "", gryphon, {}, {"--quaas", "--meuw"}, 1,
               {" Run options \"--quaas\" and \"--meuw\" choose two different values"},
               " ... give one of them: Quaas's algorithm (\"--quaas\") or the Meuwissen-Luo algorithm (\"--meuw\")"});
  // Opposites and an option given twice: the later counts, said in a line.
  c.push_back({"opposites", "", gryphon, {}, {"--aireml", "--emalg", "-t", "-v", "--setup", "--setup"}, 0,
               {" Run option \"--emalg\" replaces \"--aireml\" given before it (command line)",
                " Run option \"-v\" replaces \"-t\" given before it (command line)",
                " Run option \"--setup\" replaces \"--setup\" given before it (command line)", " Set-up complete"},
               ""});

  // Options of an estimation alone change nothing in a run that estimates
  // nothing: each is said to be not used, and the run goes on.
  for (const auto& [run, option, does, runs] :
       {std::tuple{"--blup", "--aireml", "chooses the maximiser of an estimation", "the solutions at the given values"},
        std::tuple{"--like1", "--emalg20", "chooses the maximiser of an estimation", "a single likelihood evaluation"},
        std::tuple{"--setup", "--cycle", "sets the cycles of AI-REML iterates of an estimation", "the set-up steps alone"},
        std::tuple{"--blup", "-t", "leaves out the lines of the iterates of an estimation", "the solutions at the given values"},
        std::tuple{"--like1", "--force", "adds searches after an estimation has converged", "a single likelihood evaluation"}})
    c.push_back({"an option of an estimation alone", "", gryphon, {}, {option, run}, 0,
                 {std::string(" Run option \"") + option + "\" is not used: it " + does + ",",
                  std::string(" ... and \"") + run + "\" (" + runs + ") estimates nothing"},
                 ""});
  c.push_back({"a maximiser replaced, then not used", "", gryphon, {}, {"--aireml", "--pxem", "--like1"}, 0,
               {" Run option \"--pxem\" replaces \"--aireml\" given before it (command line)",
                " Run option \"--pxem\" is not used: it chooses the maximiser of an estimation,"},
               "", {"Run option \"--aireml\" is not used"}});

  // A parameter file whose lines end with a carriage return only.
  std::string cr = gryphon;
  for (char& ch : cr)
    if (ch == '\n') ch = '\r';
  // (The words of a RUNOP line of such a file are not taken as options.)
  for (const std::string& par : {cr, "RUNOP --setup\r" + cr})
    c.push_back({"CR line ends", "", par, {}, {}, 1,
                 {" Parameter file \"m.par\", line 1: the lines of the file end with a carriage return (CR) only"},
                 " ... give the file with line feeds (LF, or CR LF) at the ends of its lines",
                 {"Read from parameter file"}});

  // Negative codes: a fixed effect, an effect without relationships (IDE),
  // a control variable.
  c.push_back({"negative code of a fixed effect", "", gryphon,
               {{"gryphon.dat", negated(example_file("", "gryphon.dat"), 5, 4)}}, {}, 1,
               {"Invalid effect code : sex", " Data file \"gryphon.dat\", line 5: the code -2 of \"sex\" (a fixed effect) is below 0",
                "codes of fixed and extra effects"},
               " ... and of control variables from 0 to 2147483647"});
  c.push_back({"negative code of an IDE effect", "repeated", repeated,
               {{"repeated.dat", negated(example_file("repeated", "repeated.dat"), 1, 2)}}, {}, 1,
               {" Data file \"repeated.dat\", line 1: the code -51 of \"pe\" (a random effect) is below 1",
                " ... give codes of random effects as whole numbers from 1 to 2147483647"},
               " ... and of control variables from 0 to 2147483647"});
  c.push_back({"negative code of a control variable", "testday", testday,
               {{"testday.dat", negated(example_file("testday", "testday.dat"), 1, 5)}}, {}, 1,
               {" Data file \"testday.dat\", line 1: the code -25 of \"dim\" (a control variable) is below 0"},
               " ... and of control variables from 0 to 2147483647"});

  // The control variable in a small unit: refused at its first value (not
  // cut to 0 with a warning on every record), naming the data line and the
  // factor that makes its values whole.
  for (const auto& [f, value, factor, whole] : {std::tuple{1e-4, "0.0025", "10000", "25"},
                                                std::tuple{1e-8, "2.5e-07", "100000000", "25"}})
    c.push_back({"control variable in a small unit", "testday", testday,
                 {{"testday.dat", with_column(example_file("testday", "testday.dat"), 5, [f = f](double x) { return x * f; })}},
                 {}, 1,
                 {" Data file \"testday.dat\", line 1: the value " + std::string(value) +
                  " of the control variable \"dim\" is not whole"},
                 "times " + std::string(factor) + " (" + value + " is then " + whole + ")",
                 {"a code with a fraction, cut to its whole part"}});

  // Starting values beyond what a computation can square, in a multivariate
  // and a random-regression model.
  const std::string big_biv = replaced(bivariate, "3.0 1.0\n10.0", "1e308 1.0\n10.0");
  c.push_back({"1e308 in a bivariate model", "bivariate", big_biv, {}, {}, 1,
               {"Starting value \"1E308\" of \"animal\" is too large", "(" + place(big_biv, "1e308 1.0", "m.par") + ")"},
               " -> give value 1 of the 3 as a number of at most 1e150 in magnitude"});
  const std::string big_rr = replaced(testday, "2.0 0.2\n", "1e308 0.2\n");
  c.push_back({"1e308 in a random regression", "testday", big_rr, {}, {}, 1,
               {"Starting value \"1E308\" of \"animal\" is too large", "(" + place(big_rr, "1e308 0.2", "m.par") + ")"},
               " -> give value 1 of the 3 as a number of at most 1e150 in magnitude"});
  // Within that bound the value is refused as more than 5 times the raw
  // variance, the variance the coefficients give the trait through their
  // basis; under --dare the equations cannot be factorised at such a
  // start: the starting values by VAR block, then the reason with the VAR
  // line.
  const std::string huge_rr = replaced(testday, "2.0 0.2\n", "1e150 0.2\n");
  c.push_back({"1e150 in a random regression", "testday", huge_rr, {}, {}, 1,
               {"Starting values of the coefficients of \"animal\" for trait 1 \"y\" (parameter file, \"VAR animal\")",
                "(VAR animal on " + place(huge_rr, "VAR animal 2", "m.par")},
               "... this starting value was refused: give other starting values, as said above"});
  c.push_back({"1e150 in a random regression under --dare", "testday", huge_rr, {}, {"--dare"}, 1,
               {" The mixed-model equations could not be factorised at the starting values of \"m.par\" (its VAR blocks)",
                " Starting values, in the units of the traits:",
                "   VAR animal on " + place(huge_rr, "VAR animal 2", "m.par") + ":",
                "     row 1, columns 1 to 2: 1e+150 0.2",
                " The starting variance 1e+150 of \"animal\" (row 1) is far beyond the scale of its trait 1 \"y\"",
                "(VAR animal on " + place(huge_rr, "VAR animal 2", "m.par")},
               " ... give starting values of the order of the raw variances",
               {"drastically", "invalid_start", "CHOL", "GGSFCT", "DPOTRF"}});

  // Starting values cut short by the end of the file.
  const std::string no_residual = without_last_line(testday);
  c.push_back({"residual values of a random regression missing", "testday", no_residual, {}, {}, 1,
               {"read error ?", "(" + place(no_residual, "VAR residual 1 HOM", "m.par") + ")"},
               "-> the file ends after the VAR line of the residual: give its 1 value on the line after it"});
  const std::string one_of_three = replaced(bivariate, "VAR residual 2\n4.0 1.0\n12.0\n", "VAR residual 2\n4.0\n");
  c.push_back({"one residual value of three", "bivariate", one_of_three, {}, {}, 1,
               {"Reading continuation line failed !", "(" + place(one_of_three, "4.0", "m.par") + ")",
                "-> the file ends after 1 of the 3 starting values of \"residual\":"},
               "give all 3 after its VAR line (order 2: the upper triangle by rows)"});
  const std::string no_animal_values = replaced(gryphon, "VAR animal 1\n3.0\nVAR ERROR 1\n4.0\n",
                                                "VAR ERROR 1\n4.0\nVAR animal 1\n");
  c.push_back({"values of the last VAR line missing", "", no_animal_values, {}, {}, 1,
               {"Starting values of \"animal\" missing", "(" + place(no_animal_values, "VAR animal 1", "m.par") + ")"},
               "-> the file ends after its VAR line: give its 1 value on the lines after it"});

  // Lines whose numbers give no run.
  const std::string no_scale = replaced(groups, "GENGROUPS group 2 10000", "GENGROUPS group 2 0");
  c.push_back({"scale 0 of the genetic groups", "groups", no_scale, {}, {"--blup"}, 1,
               {"Reading ggroups scale factor: \"0\" is not a number above 0",
                "(" + place(no_scale, "GENGROUPS group 2 0", "m.par") + ")"},
               "\"GENGROUPS group 2 1000\" for thousandths, or leave it out (1000)"});
  // The groups named as the animal effect itself, which has relationships
  // and a data column: the groups are an effect of their own.
  const std::string groups_as_animal =
      replaced(replaced(replaced(groups, "RAN group IDE\n", ""), "VAR group 1\n1.0E10\n", ""),
               "FIXVAR\ngroup ALL\nEND\n", "");
  const std::string as_animal = replaced(groups_as_animal, "GENGROUPS group 2 10000", "GENGROUPS calf 2 10000");
  for (const char* mode : {"--blup", "--s1step"})
    c.push_back({"genetic groups named as the animal effect", "groups", as_animal, {}, {mode}, 1,
                 {"GENGROUPS names \"calf\", an effect with the covariance option NRM",
                  "the SPECIAL line GENGROUPS (line " + std::to_string(line_of(as_animal, "GENGROUPS calf 2 10000")) +
                      ") of \"m.par\" names \"calf\" as the effect of the genetic groups,",
                  "and RAN calf on " + place(as_animal, "RAN calf NRM", "m.par") + " gives it the option NRM:"},
                 "\"RAN group IDE\" with \"VAR group 1\" and \"GENGROUPS group 2\", and keep \"calf\" as the animal effect",
                 {"column -9"}});
  // What to give follows what the file holds: its effect of the groups
  // (IDE, no data column) named on the GENGROUPS line where it has one, and
  // where the name "group" is taken (here by a data column), a name of the
  // effect to give that the file does not use.
  const std::string beside_groups = replaced(groups, "GENGROUPS group 2 10000", "GENGROUPS calf 2 10000");
  c.push_back({"genetic groups named as the animal effect beside the groups' effect", "groups", beside_groups, {},
               {"--blup"}, 1,
               {"GENGROUPS names \"calf\", an effect with the covariance option NRM",
                "a VAR line and no data column, as RAN group on " + place(beside_groups, "RAN group IDE", "m.par") +
                    " is:"},
               "name it on the GENGROUPS line, \"GENGROUPS group 2\", and keep \"calf\" as the animal effect",
               {"\"RAN group IDE\" with", "column -9"}});
  const std::string group_a_column = replaced(replaced(as_animal, "sex 2\n", "group 2\n"), "FIX sex\n", "FIX group\n");
  c.push_back({"genetic groups named as the animal effect beside a data column named group", "groups",
               group_a_column, {}, {"--blup"}, 1,
               {"GENGROUPS names \"calf\", an effect with the covariance option NRM"},
               "\"RAN groups IDE\" with \"VAR groups 1\" and \"GENGROUPS groups 2\", and keep \"calf\" as the animal effect",
               {"\"RAN group IDE\" with", "column -9"}});
  for (const char* levels : {"-1", "0"}) {
    const std::string par = replaced(gryphon, "byear 34\n", std::string("byear ") + levels + "\n");
    c.push_back({"levels below 1", "", par, {}, {}, 1,
                 {std::string("No. of levels of data column \"byear\": ") + levels + " is below 1",
                  "(" + place(par, std::string("byear ") + levels, "m.par") + ")"},
                 "and nothing after the name of a trait or a covariable"});
  }
  for (const auto& [dropped, absent, there] :
       {std::tuple{"RAN mother NRM\n", "mother", "animal"}, std::tuple{"RAN animal NRM\n", "animal", "mother"}}) {
    const std::string par = replaced(maternal, dropped, "");
    c.push_back({"joint matrix without one of its RAN lines", "maternal", par, {}, {}, 1,
                 {std::string("VAR animal+mother: \"") + absent + "\" is no random effect of the model",
                  "(" + place(par, "VAR animal+mother 2", "m.par") + ")"},
                 std::string("give a RAN line of \"") + absent + "\", or a VAR line of \"" + there + "\" alone"});
  }
  // Runs that use the matrices as the file gives them check them before
  // any data are read: a simulation draws from every matrix, BLUP inverts
  // the residual matrix.
  const std::string simulation = example_file("simulation", "simulation.par");
  for (const auto& [from, to, var] : {std::tuple{"VAR animal 1\n3.0\n", "VAR animal 1\n0\n", "VAR animal 1"},
                                      std::tuple{"VAR ERROR 1\n4.0\n", "VAR ERROR 1\n-1\n", "VAR ERROR 1"}}) {
    const std::string par = replaced(simulation, from, to);
    c.push_back({"a simulation at a variance not above zero", "simulation", par, {}, {"--simul2"}, 1,
                 {std::string(var).substr(0, std::string(var).size() - 2) + " on " + place(par, var, "m.par") +
                      ": the covariance matrix is not positive definite",
                  " ... the simulation draws from it as given"},
                 " -> give a variance greater than zero", {"QJVNINITIAL", "Pedigree file"}});
  }
  const std::string beyond_one = replaced(maternal, "2.0 0.0\n", "2.0 2.0\n");
  c.push_back({"a simulation at a correlation beyond 1", "maternal", beyond_one, {}, {"--simul2"}, 1,
               {"VAR animal+mother on " + place(beyond_one, "VAR animal+mother 2", "m.par") +
                ": the covariance matrix is not positive definite"},
               " -> give a positive definite matrix: variances greater than zero, correlations between -1 and 1"});
  const std::string no_residual_blup = replaced(groups, "VAR residual 1\n40.0\n", "VAR residual 1\n0\n");
  c.push_back({"BLUP at a residual variance of zero", "groups", no_residual_blup, {}, {"--blup"}, 1,
               {"VAR residual on " + place(no_residual_blup, "VAR residual 1", "m.par") +
                    ": the covariance matrix is not positive definite",
                " ... BLUP inverts it as given"},
               " -> give a variance greater than zero", {"Invalid residual covariance matrix"}});
  // A marker of SNP-BLUP at a variance below zero, or above it and below
  // the operational zero: the VAR line, the marker and what to give, before
  // the test of the eigenvalues (a variance of 0 is taken: the marker's
  // effect is 0).
  const std::string snp = example_file("snp_blup", "snp_blup.par");
  const std::string markers = "0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 ";
  for (const std::string v : {"1e-09", "-1"}) {
    const std::string par = replaced(snp, markers + "0.1\n", markers + v + "\n");
    c.push_back({"a marker variance below the operational zero", "snp_blup", par, {}, {"--snpb"}, 1,
                 {"VAR snp on " + place(par, "VAR snp 12 DIA", "m.par") + ": variance 12 of its 12 (12,12) is " + v,
                  "... the variance of the effect of marker 12 of \"snp\" (SPECIAL MARKER)"},
                 "-> give every marker a variance of 0 (its effect is then 0) or of at least the operational zero 1e-08",
                 {"Smallest eigenvalue"}});
  }
  // Two columns swapped: the control variable reads the trait (whole
  // numbers here, as a control variable takes them), whose values repeat
  // within an individual.
  const std::string swapped = replaced(testday, "dim 301\ny\n", "y\ndim 301\n");
  const std::string whole_y = with_column(example_file("testday", "testday.dat"), 6, [](double y) { return std::round(y); });
  c.push_back({"records of one individual at one value of the control variable", "testday", swapped,
               {{"testday.dat", whole_y}}, {}, 1,
               {" Records of individual no. ", " for one trait share a value of the control variable \"dim\"",
                "    its data column is named on " + place(swapped, "dim 301", "m.par"),
                " -> give the column of a control variable whose values differ between the records of an individual",
                "Residual covariance matrix not of full rank !"},
               ""});
  const std::string se = gryphon + "SE+\nVRA h2 9 3\nEND\n";
  c.push_back({"SE+ function naming position 9 of 3", "", se, {}, {}, 1,
               {"SE+ function \"h2\" (" + place(se, "VRA h2 9 3", "m.par") + ") names component 9"},
               " ... give numbers of components from 1 to 3 as \"ListofCovs\" lists them"});

  // The reason of a refusal is the last thing the run prints.
  const std::string order20 = replaced(gryphon, "FIX byear\n", "FIX byear\nCOV tarsus(20)\n");
  c.push_back({"order of fit too high", "", order20, {}, {}, 1,
               {"The polynomials of a covariable cannot be formed to the order of fit asked:",
                " The order of fit of covariable \"tarsus(20)\" of trait 1 is too high",
                "(its values run from -99 to "},
               ") or less"});
  return c;
}

TEST(RefusalReasons, EachInputIsRefusedNamingTheFileTheLineAndWhatToGive) {
  for (const Input& c : inputs()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    copy_example(dir, c.folder.empty() ? "." : c.folder);
    dir.write("m.par", c.par);
    for (const auto& [name, text] : c.files) dir.write(name, text);
    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("m.par");
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(no_sanitizer_report(r));
    const std::string all = r.out + r.err;
    std::size_t from = 0;
    for (const std::string& s : c.said) {
      const std::size_t at = all.find(s, from);
      EXPECT_NE(at, std::string::npos) << "\"" << s << "\" in this order:\n" << all;
      if (at != std::string::npos) from = at;
    }
    for (const std::string& s : c.not_said) EXPECT_EQ(all.find(s), std::string::npos) << s << "\n" << all;
    if (!c.last.empty()) {
      // (A verbose run, --setup, shows the stop line after it.)
      std::vector<std::string> screen = lines_of(r.out);
      if (!screen.empty() && screen.back() == " Programmed (error) stop for \"TARSIL\" encountered") screen.pop_back();
      ASSERT_FALSE(screen.empty());
      EXPECT_NE(screen.back().find(c.last), std::string::npos) << "last line: " << screen.back() << "\n" << r.out;
    }
    // A refusal leaves no results and starts no estimation.
    if (c.status != 0) {
      EXPECT_FALSE(dir.exists("SumEstimates.out"));
      EXPECT_EQ(r.out.find("AI iterate     1"), std::string::npos) << r.out;
    }
  }
}

// --nonly<n> counts the records analysed: the data lines whose trait value
// is missing are read and passed over, and do not count.
TEST(RefusalReasons, RecordLimitCountsTheRecordsAnalysed) {
  TempDir dir;
  copy_example(dir, ".");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--setup", "--nonly500", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  // From the data file itself: the line of the 500th birth weight that is
  // not the missing-value code -99 (column 5).
  int lines = 0, used = 0;
  for (const std::string& line : lines_of(dir.read("gryphon.dat"))) {
    ++lines;
    std::istringstream in(line);
    std::vector<std::string> values;
    for (std::string v; in >> v;) values.push_back(v);
    if (values.at(4) != "-99" && ++used == 500) break;
  }
  ASSERT_EQ(used, 500);
  EXPECT_NE(r.out.find(" No. of records in total                    =       " + std::to_string(lines) + "\n"),
            std::string::npos)
      << lines << "\n" << r.out;
  EXPECT_NE(r.out.find(" No. of records in subset to be used        =       500\n"), std::string::npos) << r.out;
  const std::vector<std::vector<std::string>> model = words_by_line(dir.read("SumModel.out"));
  // The line of the trait: its number, name and records.
  bool counted = false;
  for (const auto& words : model)
    counted = counted || (words.size() >= 4 && words[0] == "1" && words[1] == "\"bwt\"" && words[2] == "500");
  EXPECT_TRUE(counted) << dir.read("SumModel.out");
}

// With --nonly<n> no pass reads past the line of the n-th record analysed:
// a line after it that is not a record leaves a whole estimation (the scans,
// the recoding, the counts of FixSolutions.out) untouched, where a run on all
// the records refuses that line.
TEST(RefusalReasons, RecordLimitReadsNoLineAfterTheSubset) {
  TempDir dir;
  copy_example(dir, ".");
  std::string text;
  int used = 0, line_no = 0, bad_line = 0;
  for (const std::string& line : lines_of(dir.read("gryphon.dat"))) {
    ++line_no;
    std::istringstream in(line);
    std::vector<std::string> values;
    for (std::string v; in >> v;) values.push_back(v);
    if (used == 500 && bad_line == 0) {
      bad_line = line_no;
      values.at(3) = "x";
    } else if (values.at(4) != "-99") {
      ++used;
    }
    for (std::size_t i = 0; i < values.size(); ++i) text += (i > 0 ? " " : "") + values[i];
    text += "\n";
  }
  ASSERT_GT(bad_line, 0);
  dir.write("gryphon.dat", text);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--nonly500", "gryphon.par"});
  EXPECT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_TRUE(dir.exists("FixSolutions.out"));
  const RunResult all = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  EXPECT_NE(all.status, 0);
  EXPECT_NE(all.out.find("\"gryphon.dat\", line " + std::to_string(bad_line)), std::string::npos) << all.out;
}

// A run that only prints a listing writes nothing into the folder; every
// run ends with the processor and wall-clock seconds, labelled as such.
TEST(RefusalReasons, ListingsWriteNothingAndTheTimeLineSaysWhatItCounts) {
  for (const char* listing : {"--help", "--limit"}) {
    SCOPED_TRACE(listing);
    TempDir dir;
    const RunResult r = run_tarsil(dir.path(), {listing});
    EXPECT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  TempDir dir;
  copy_example(dir, ".");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--setup", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const std::size_t at = r.out.find(" Total time used (secs): CPU =");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + 30 + 12, 14), "  Wall clock =") << r.out.substr(at);
}

}  // namespace
}  // namespace tarsil::testing
