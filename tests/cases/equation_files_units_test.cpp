// The equation files of --mmeout for two traits in units 1e4 apart (the
// bivariate example, birth weight times 0.01 and tarsus length times 100,
// the starting values with them): MMECoeffMatrix.dat holds every element
// of the lower triangle of the mixed-model equations in the units of the
// traits, and MMEEqNos+Solns.dat their diagonal and right-hand sides, both
// against the equations built here from the records, the tabular
// relationships inverted by LAPACK and the matrices of the parameter file;
// its solutions are those of --blup at the same values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dense_nrm.h"
#include "linalg/blas_lapack.h"
#include "reference/reference_files.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using reference::agrees;
using reference::printed;

constexpr double unit[2] = {0.01, 100.0};  // of birth weight and tarsus length
const char* const trait_name[2] = {"bwt", "tarsus"};

// The example's data with each trait times its factor; -99 stays missing.
std::string scaled_data() {
  std::ostringstream out;
  out.precision(17);
  for (const auto& w : words_by_line(read_file(source_path("examples/bivariate/gryphon.dat")))) {
    for (std::size_t i = 0; i < w.size(); ++i) {
      out << (i ? " " : "");
      if ((i == 4 || i == 5) && w[i] != "-99")
        out << std::stod(w[i]) * unit[i - 4];
      else
        out << w[i];
    }
    out << "\n";
  }
  return out.str();
}

// A 2 x 2 matrix of the parameter file, element (i, j) times the factors.
std::array<double, 4> scaled(double a11, double a12, double a22) {
  return {a11 * unit[0] * unit[0], a12 * unit[0] * unit[1], a12 * unit[0] * unit[1], a22 * unit[1] * unit[1]};
}

std::string scaled_par(const std::array<double, 4>& g, const std::array<double, 4>& r) {
  std::string p = read_file(source_path("examples/bivariate/bivariate.par"));
  std::ostringstream vars;
  vars.precision(17);
  vars << "VAR animal 2\n" << g[0] << " " << g[1] << "\n" << g[3] << "\nVAR residual 2\n" << r[0] << " " << r[1] << "\n" << r[3] << "\n";
  return p.substr(0, p.find("VAR animal")) + vars.str();
}

// The inverse of a symmetric positive definite matrix (by columns).
std::vector<double> inverse(std::vector<double> a, int n) {
  int info = 0;
  dpotrf_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) a[static_cast<std::size_t>(j) * n + i] = a[static_cast<std::size_t>(i) * n + j];
  return a;
}

TEST(EquationFilesUnits, TwoTraitsInUnitsFarApartGiveTheEquationsInTheirUnits) {
  OneThread one;
  const std::array<double, 4> g = scaled(3.0, 1.0, 10.0), r = scaled(4.0, 1.0, 12.0);
  TempDir mme, blup;
  for (const TempDir* d : {&mme, &blup}) {
    d->write("gryphon.dat", scaled_data());
    d->write("gryphon.ped", read_file(source_path("examples/bivariate/gryphon.ped")));
    d->write("bivariate.par", scaled_par(g, r));
  }
  const RunResult a = run_tarsil(mme.path(), {"--mmeout", "--batch", "bivariate.par"});
  ASSERT_TRUE(ended_normally(a)) << a.out << a.err;
  const RunResult b = run_tarsil(blup.path(), {"--blup", "--batch", "bivariate.par"});
  ASSERT_TRUE(ended_normally(b)) << b.out << b.err;

  // The equations: (trait, effect, code) -> number, with the diagonal,
  // right-hand side and solution of each.
  struct Equation {
    int number = 0;
    reference::Printed diagonal, rhs, solution;
  };
  std::map<std::tuple<int, std::string, long>, Equation> eq;
  for (const auto& w : words_by_line(mme.read("MMEEqNos+Solns.dat"))) {
    if (w.size() != 8) continue;  // a line of an overall mean
    const int t = w[1] == trait_name[0] ? 0 : 1;
    eq[{t, w[2], std::stol(w[3])}] = {std::stoi(w[0]), printed(w[5]), printed(w[6]), printed(w[7])};
  }
  const auto number = [&](int t, const std::string& effect, long code) { return eq.at({t, effect, code}).number; };

  // The equations built here: the records' part with the residual inverse
  // of the traits each record holds, on the records less the trait means.
  std::map<std::pair<int, int>, double> c;  // (row, column), row >= column
  std::map<int, double> rhs;
  const auto add = [&](int i, int j, double v) { c[{std::max(i, j), std::min(i, j)}] += i == j ? v : v / 2; };
  const auto records = words_by_line(scaled_data());
  double mean[2] = {0, 0}, count[2] = {0, 0};
  for (const auto& w : records)
    for (int t = 0; t < 2; ++t)
      if (w[4 + t] != "-99") mean[t] += std::stod(w[4 + t]), count[t] += 1;
  for (int t = 0; t < 2; ++t) mean[t] /= count[t];
  for (const auto& w : records) {
    std::vector<int> present;
    for (int t = 0; t < 2; ++t)
      if (w[4 + t] != "-99") present.push_back(t);
    if (present.empty()) continue;
    std::vector<double> rp;
    for (int s : present)
      for (int t : present) rp.push_back(r[static_cast<std::size_t>(2 * s + t)]);
    const int np = static_cast<int>(present.size());
    const std::vector<double> ri = inverse(rp, np);
    for (int p = 0; p < np; ++p)
      for (int q = 0; q < np; ++q) {
        const int s = present[static_cast<std::size_t>(p)], t = present[static_cast<std::size_t>(q)];
        const double v = ri[static_cast<std::size_t>(q * np + p)];
        const std::array<int, 3> rows = {number(s, "sex", std::stol(w[3])), number(s, "byear", std::stol(w[2])),
                                         number(s, "animal", std::stol(w[0]))};
        const std::array<int, 3> cols = {number(t, "sex", std::stol(w[3])), number(t, "byear", std::stol(w[2])),
                                         number(t, "animal", std::stol(w[0]))};
        for (int i : rows) {
          rhs[i] += v * (std::stod(w[4 + t]) - mean[t]);
          for (int j : cols) add(i, j, v);
        }
      }
  }
  // The relationships' part: G^-1 times the inverse of the tabular A.
  const CodedRelationships rel = tabular_nrm_of_codes(read_file(source_path("examples/bivariate/gryphon.ped")));
  const int na = static_cast<int>(rel.ids.size());
  const std::vector<double> ai = inverse(rel.a, na);
  const std::vector<double> gi = inverse({g[0], g[1], g[2], g[3]}, 2);
  for (int j = 0; j < na; ++j)
    for (int i = j; i < na; ++i) {
      const double v = ai[static_cast<std::size_t>(j) * na + i];
      if (std::abs(v) < 1e-12) continue;
      for (int s = 0; s < 2; ++s)
        for (int t = 0; t < 2; ++t) {
          if (i == j && t < s) continue;
          const int e = number(s, "animal", rel.ids[static_cast<std::size_t>(i)]);
          const int f = number(t, "animal", rel.ids[static_cast<std::size_t>(j)]);
          c[{std::max(e, f), std::min(e, f)}] += gi[static_cast<std::size_t>(2 * t + s)] * v;
        }
    }
  // Equations set to zero (a dependent level of a fixed effect) are no
  // part of the system.
  std::map<int, bool> zeroed;
  for (const auto& [key, e] : eq) zeroed[e.number] = e.diagonal.value == 0.0 && e.solution.value == 0.0;

  std::map<std::pair<int, int>, double> got;
  for (const auto& w : words_by_line(mme.read("MMECoeffMatrix.dat"))) {
    ASSERT_EQ(w.size(), 3u);
    const int i = std::stoi(w[0]), j = std::stoi(w[1]);
    EXPECT_TRUE(got.emplace(std::make_pair(std::max(i, j), std::min(i, j)), std::stod(w[2])).second) << i << " " << j;
  }
  int wrong = 0;
  for (const auto& [at, want] : c) {
    if (zeroed[at.first] || zeroed[at.second] || std::abs(want) < 1e-13) continue;
    const auto e = got.find(at);
    if (e == got.end() || std::abs(e->second - want) > 1e-9 * std::abs(want) + 1e-13) {
      if (++wrong <= 10)
        ADD_FAILURE() << "element " << at.first << ", " << at.second << ": "
                      << (e == got.end() ? std::string("missing") : std::to_string(e->second)) << " for " << want;
    }
  }
  EXPECT_EQ(wrong, 0);
  for (const auto& [at, v] : got) EXPECT_TRUE(c.count(at)) << "element " << at.first << ", " << at.second << " = " << v;

  // The diagonal and right-hand side of each equation; its solution against
  // --blup's.
  std::map<std::pair<long, int>, double> animal;  // (code, trait) -> solution
  for (const reference::RandomLine& l : reference::read_random_solutions(blup.read("RnSoln_animal.dat")))
    animal[{l.code, l.row - 1}] = l.solution.value;
  std::map<std::tuple<int, std::string, long>, double> fixed;
  for (const reference::FixedLine& f : reference::read_fixed_solutions(blup.read("FixSolutions.out")))
    fixed[{f.trait - 1, f.effect, std::stol(f.code)}] = f.solution.value;
  int compared = 0;
  for (const auto& [key, e] : eq) {
    const auto& [t, effect, code] = key;
    const std::string what = std::string(trait_name[t]) + " " + effect + " " + std::to_string(code);
    if (zeroed[e.number]) continue;
    EXPECT_TRUE(agrees(e.diagonal, c[{e.number, e.number}])) << what << ": diagonal " << e.diagonal.value;
    EXPECT_TRUE(agrees(e.rhs, rhs[e.number], 1e-6)) << what << ": right-hand side " << e.rhs.value << " for " << rhs[e.number];
    const double want = effect == "animal" ? animal.at({code, t}) : fixed.at({t, effect, code});
    // Both solve to their own criteria: seven digits, and the --blup
    // file's six; solutions are of the order of the trait's unit.
    EXPECT_NEAR(e.solution.value, want, 2e-5 * std::abs(want) + 1e-4 * unit[t]) << what << ": solution";
    ++compared;
  }
  EXPECT_GT(compared, 2600);
}

}  // namespace
}  // namespace tarsil::testing
