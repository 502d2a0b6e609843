// The solving modes in any unit of the records: the worked examples with
// their records multiplied by a factor and their starting values by its
// square, solved by each mode (the iterative solvers, the single step, the
// SNP-BLUP and the SNP analysis), against the same mode on the records as
// given. A unit is no part of the analysis: every run ends with the same
// exit status after the same iterates, with the same equations dropped and
// the same solutions set to zero, and every solution and standard error in
// its result files is that of unit 1 times the factor (within the six
// digits they are written with; the sum of squares of the solutions that
// the solvers report in their own terms within 1e-8), while counts, codes,
// inbreeding, accuracies and t-values stand as they are. A covariable
// takes a factor of its own too (the repeated records' age times the
// inverse square of the records' factor, 6e-12 to 1e6): its coefficient,
// in the unit of the trait over the covariable's, is that of unit 1 times
// the ratio of the two factors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The lines of a result file that hold numbers: `words` words, those at
// `scaled` in the units of the trait (six significant digits; `coarse`
// five), those at `same` without a unit.
struct Shape {
  std::size_t words;
  std::vector<std::size_t> scaled, same, coarse = {};
  // Coefficients of a covariable: in the unit of the trait over the
  // covariable's.
  std::vector<std::size_t> coefficients = {};
};
struct ResultFile {
  const char* name;
  std::vector<Shape> shapes;
};

struct Mode {
  const char* name;
  std::vector<std::string> options;
  const char* example;  // folder of examples/ ("" the top), or "tolp": the SNP analysis of the snp_blup data
  const char* par;
  const char* data;
  std::size_t trait_word;  // of a data line, from 0
  std::vector<ResultFile> files;
  // The word of a covariable that takes a factor of its own, the records'
  // to this power (none: past the line).
  std::size_t covariable_word = 99;
  double covariable_power = 0.0;
};

std::ostream& operator<<(std::ostream& o, const Mode& m) { return o << m.name; }

const ResultFile fixed_solutions{"FixSolutions.out",
                                 {// effect, name, code, level, solution, sum to zero, records, raw mean
                                  {8, {4, 5}, {0, 2, 3, 6}, {7}},
                                  // covariable, name, coefficient, solution
                                  {4, {3}, {0, 2}},
                                  // effect, name, mean of its solutions
                                  {3, {2}, {0}}}};

// The same where the covariable takes a factor of its own.
const ResultFile fixed_solutions_scaled_covariable{"FixSolutions.out",
                                                   {{8, {4, 5}, {0, 2, 3, 6}, {7}}, {4, {}, {0, 2}, {}, {3}}, {3, {2}, {0}}}};

const std::vector<Mode> modes = {
    {"solvit", {"--solvit12"}, "", "gryphon.par", "gryphon.dat", 4,
     {fixed_solutions, {"RnSoln_animal.dat", {{5, {3}, {0, 1, 2, 4}}}}}},
    {"solvita", {"--solvita12"}, "", "gryphon.par", "gryphon.dat", 4,
     {fixed_solutions, {"RnSoln_animal.dat", {{5, {3}, {0, 1, 2, 4}}}}}},
    {"solvitgs", {"--solvitgs12"}, "", "gryphon.par", "gryphon.dat", 4,
     {fixed_solutions, {"RnSoln_animal.dat", {{5, {3}, {0, 1, 2, 4}}}}}},
    {"solvit_covariable", {"--solvit12"}, "repeated", "repeated.par", "repeated.dat", 5,
     {fixed_solutions_scaled_covariable, {"RnSoln_animal.dat", {{5, {3}, {0, 1, 2, 4}}}},
      {"RnSoln_pe.dat", {{4, {3}, {0, 1, 2}}}}},
     4, -2.0},
    {"s1step", {"--s1step12"}, "single_step", "single_step.par", "single_step.dat", 4,
     {fixed_solutions, {"RnSoln_animal.dat", {{4, {3}, {0, 1, 2}}}}}},
    {"s1step_blocks", {"--s1stepb12"}, "single_step", "single_step.par", "single_step.dat", 4,
     {fixed_solutions, {"RnSoln_animal.dat", {{4, {3}, {0, 1, 2}}}}}},
    // Run number, code, marker, solution, standard error, accuracy.
    {"snp_blup", {"--snpb"}, "snp_blup", "snp_blup.par", "snp_blup.dat", 3,
     {fixed_solutions, {"RnSoln_snp.dat", {{6, {3, 4}, {0, 1, 2, 5}}}}}},
    // Estimate, standard error, t-value, name.
    {"snp_analysis", {"--tolp"}, "tolp", "m.par", "snp_blup.dat", 3, {{"QTLSolutions.dat", {{4, {0, 1}, {2}}}}}},
};

const double factors[] = {1e-3, 0.1, 37.0, 1e4, 4e5};

std::string real(double x) {
  std::ostringstream o;
  o.precision(17);
  o << x;
  return o.str();
}

bool is_number(const std::string& w, double& x) {
  try {
    std::size_t used = 0;
    x = std::stod(w, &used);
    return used == w.size();
  } catch (const std::exception&) {
    return false;
  }
}

// The data with the trait's word of every line times f (the missing-value
// code -99 kept); for the SNP analysis the column of the SNP covariable
// set to values that vary (the run replaces them by the allele counts).
std::string scaled_data(const Mode& m, const std::string& text, double f) {
  const bool tolp = std::string(m.example) == "tolp";
  std::string out;
  int line = 0;
  for (const auto& w : words_by_line(text)) {
    ++line;
    std::string l;
    for (std::size_t k = 0; k < w.size(); ++k) {
      std::string v = w[k];
      if (k == m.trait_word && v != "-99") v = real(std::stod(v) * f);
      if (k == m.covariable_word) v = real(std::stod(v) * std::pow(f, m.covariable_power));
      if (tolp && k == 1) v = std::to_string(1 + line % 5);
      l += (k == 0 ? "" : " ") + v;
    }
    out += l + "\n";
  }
  return out;
}

// The parameter file with every value after a VAR line times f^2, one
// value a line.
std::string scaled_parameters(const std::string& text, double f) {
  std::istringstream in(text);
  std::string out;
  bool values = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::vector<double> xs;
    bool numeric = true;
    for (std::string word; w >> word;) {
      double x = 0.0;
      if (!is_number(word, x)) numeric = false;
      xs.push_back(x);
    }
    if (values && numeric && !xs.empty()) {
      for (double x : xs) out += real(x * f * f) + "\n";
      continue;
    }
    values = line.rfind("VAR ", 0) == 0;
    out += line + "\n";
  }
  return out;
}

// The SNP analysis of the snp_blup data: each marker of genotypes.txt a
// QTL of one SNP covariable, beside sex and an animal effect.
void write_snp_analysis(const TempDir& dir) {
  std::vector<std::string> counts(12);
  for (const auto& w : words_by_line(read_file(source_path("examples/snp_blup/genotypes.txt"))))
    for (std::size_t k = 1; k < w.size() && k <= counts.size(); ++k) counts[k - 1] += w[k];
  std::string alleles;
  for (const std::string& c : counts) alleles += c + "\n";
  dir.write("QTLAllels.dat", alleles);
}
const char* snp_analysis_par =
    "DATA snp_blup.dat\nanimal 40\nsnp\nsex 2\ny\nEND\nANALYSIS UNI\nMODEL\nFIX sex\nCOV snp(1)\nRAN animal IDE\n"
    "TRAIT y\nEND MODEL\nVAR animal 1\n1.0\nVAR residual 1\n1.5\nSPECIAL\nQTLEFF snp(1)\nEND\n";

struct Outcome {
  int status = -1;
  std::vector<std::string> said;  // the iterates, the equations dropped and the solutions set to zero
  double solutions_ss = NAN;      // the solvers' own sum of squares of the solutions
  std::vector<std::vector<std::vector<double>>> values;  // per result file, its lines of numbers
};

Outcome solve(const Mode& m, double f) {
  TempDir dir;
  const std::string folder = std::string(m.example) == "tolp" ? "snp_blup" : m.example;
  const std::filesystem::path from = source_path("examples/" + folder);
  for (const auto& e : std::filesystem::directory_iterator(from))
    if (e.is_regular_file()) dir.write(e.path().filename().string(), read_file(e.path().string()));
  if (std::string(m.example) == "tolp") {
    write_snp_analysis(dir);
    dir.write(m.par, snp_analysis_par);
  }
  dir.write(m.data, scaled_data(m, dir.read(m.data), f));
  dir.write(m.par, scaled_parameters(dir.read(m.par), f));
  std::vector<std::string> args = m.options;
  args.insert(args.end(), {"--batch", m.par});
  const RunResult r = run_tarsil(dir.path(), args);
  Outcome o;
  o.status = r.status;
  std::istringstream screen(r.out);
  for (std::string line; std::getline(screen, line);) {
    for (const char* key : {"converged after", "did NOT converge", " of them zero", "a diagonal of zero", "zero diag"})
      if (line.find(key) != std::string::npos) o.said.push_back(line);
    if (line.find("Final SS(solutions)") != std::string::npos) {
      std::istringstream w(line);
      std::string last;
      for (std::string word; w >> word;) last = word;
      o.solutions_ss = std::stod(last);
    }
  }
  for (const ResultFile& file : m.files) {
    std::vector<std::vector<double>> lines;
    if (dir.exists(file.name))
      for (const auto& w : words_by_line(dir.read(file.name)))
        for (const Shape& s : file.shapes) {
          if (w.size() != s.words) continue;
          std::vector<double> v(w.size(), NAN);
          bool numbers = true;
          for (const auto* list : {&s.scaled, &s.same, &s.coarse, &s.coefficients})
            for (std::size_t k : *list) numbers = numbers && is_number(w[k], v[k]);
          if (numbers) {
            lines.push_back(v);
            break;
          }
        }
    o.values.push_back(lines);
  }
  return o;
}

class UnitLadder : public ::testing::TestWithParam<Mode> {};

TEST_P(UnitLadder, EveryUnitSolvesAsUnitOne) {
  const Mode& m = GetParam();
  const Outcome one = solve(m, 1.0);
  ASSERT_EQ(one.status, 0) << m.name;
  for (std::size_t i = 0; i < m.files.size(); ++i) ASSERT_FALSE(one.values[i].empty()) << m.files[i].name;
  for (const double f : factors) {
    SCOPED_TRACE("factor " + real(f));
    const Outcome got = solve(m, f);
    EXPECT_EQ(got.status, one.status);
    EXPECT_EQ(got.said, one.said);
    if (!std::isnan(one.solutions_ss)) {
      EXPECT_NEAR(got.solutions_ss, one.solutions_ss, 1e-8 * one.solutions_ss);
    }
    for (std::size_t i = 0; i < m.files.size(); ++i) {
      SCOPED_TRACE(m.files[i].name);
      ASSERT_EQ(got.values[i].size(), one.values[i].size());
      // The solutions reach their values within the stopping rule, relative
      // to the largest of them: values near 0 within 1e-7 of that.
      double largest = 0.0;
      for (const std::vector<double>& a : one.values[i])
        for (double x : a) largest = std::isfinite(x) ? std::max(largest, std::fabs(x)) : largest;
      for (std::size_t l = 0; l < one.values[i].size(); ++l) {
        const std::vector<double>& a = one.values[i][l];
        const std::vector<double>& b = got.values[i][l];
        ASSERT_EQ(b.size(), a.size()) << "line " << l + 1;
        const Shape* shape = nullptr;
        for (const Shape& s : m.files[i].shapes)
          if (s.words == a.size()) shape = &s;
        for (std::size_t k : shape->same) EXPECT_EQ(b[k], a[k]) << "line " << l + 1 << " word " << k + 1;
        for (const auto& [list, digits] : {std::pair{&shape->scaled, 2e-5}, std::pair{&shape->coarse, 2e-4}})
          for (std::size_t k : *list)
            EXPECT_NEAR(b[k], a[k] * f, digits * std::fabs(a[k] * f) + 1e-7 * largest * f)
                << "line " << l + 1 << " word " << k + 1;
        const double c = f / std::pow(f, m.covariable_power);
        for (std::size_t k : shape->coefficients)
          EXPECT_NEAR(b[k], a[k] * c, 2e-5 * std::fabs(a[k] * c)) << "line " << l + 1 << " word " << k + 1 << ", a coefficient";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UnitLadder, ::testing::ValuesIn(modes),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tarsil::testing
