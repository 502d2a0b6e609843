// The covariable of the repeated-records example (age, in days) given in
// units far from its own: its values times c from 1e-8 to 1e8, as a
// straight line, a quadratic and a line within each sex. Every run gets
// the analysis of the values as written: exit status 0 and no dependency
// found among the fixed effects, the estimates of the values times 1, the
// coefficient of power p and its standard error over c^p, log L of the
// values times 1 less the sum over the coefficients of p ln c (the exact
// change of log|X'V^-1 X|), and SumModel.out the count, mean and standard
// deviation of the values as written (formed here from the data file).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "reference/reference_files.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using reference::agrees;
using reference::printed;

constexpr std::size_t age_column = 4;  // from 0

// The example's data with age times c.
std::string data_times(double c) {
  std::istringstream in(read_file(source_path("examples/repeated/repeated.dat")));
  std::ostringstream out;
  out.precision(17);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::vector<std::string> w;
    for (std::string x; l >> x;) w.push_back(x);
    if (w.size() > age_column) {
      std::ostringstream v;
      v.precision(17);
      v << std::stod(w[age_column]) * c;
      w[age_column] = v.str();
    }
    for (std::size_t i = 0; i < w.size(); ++i) out << (i ? " " : "") << w[i];
    out << '\n';
  }
  return out.str();
}

// The count, mean and standard deviation (divisor n - 1) of the ages of a
// data text.
struct Spread {
  double n = 0, mean = 0, sd = 0;
};
Spread spread_of_ages(const std::string& data) {
  std::vector<double> x;
  for (const auto& w : words_by_line(data))
    if (w.size() > age_column) x.push_back(std::stod(w[age_column]));
  Spread s;
  s.n = static_cast<double>(x.size());
  for (double v : x) s.mean += v / s.n;
  double ss = 0;
  for (double v : x) ss += (v - s.mean) * (v - s.mean);
  s.sd = std::sqrt(ss / (s.n - 1));
  return s;
}

struct CovariableRun {
  int status = -1;
  std::string out;
  reference::BestPoint best;
  // (nesting level, power) -> the coefficient's solution and standard error
  std::map<std::pair<std::string, int>, std::pair<reference::Printed, reference::Printed>> coefficients;
  std::vector<std::string> covariable_line;  // of SumModel.out
};

CovariableRun run_at(const std::string& term, double c) {
  TempDir dir;
  dir.write("repeated.ped", read_file(source_path("examples/repeated/repeated.ped")));
  dir.write("repeated.dat", data_times(c));
  std::string par = read_file(source_path("examples/repeated/repeated.par"));
  par.replace(par.find("COV age(1)"), 10, "COV " + term);
  dir.write("repeated.par", par + "SPECIAL\nFORCE-SE\nEND\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "repeated.par"});
  CovariableRun run;
  run.status = r.status;
  run.out = r.out;
  run.best = reference::read_best_point(dir.read("BestPoint"));
  for (const reference::FixedLine& f : reference::read_fixed_solutions(dir.read("FixSolutions.out")))
    if (f.effect == term) run.coefficients[{f.nest, std::stoi(f.code)}] = {f.solution, f.se};
  for (const auto& w : words_by_line(dir.read("SumModel.out")))
    if (w.size() == 7 && w[1] == "\"" + term + "\"") run.covariable_line = w;
  return run;
}

TEST(CovariableUnits, AnyUnitOfTheCovariableGivesTheAnalysisOfItsValues) {
  const std::vector<double> ladder = {1e-8, 1e-6, 1e-3, 1e3, 1e8};
  for (const std::string term : {"age(1)", "age(2)", "sex*age(1)"}) {
    SCOPED_TRACE(term);
    const CovariableRun base = run_at(term, 1.0);
    ASSERT_EQ(base.status, 0) << base.out;
    ASSERT_TRUE(base.best.ok);
    ASSERT_FALSE(base.coefficients.empty());
    for (const double c : ladder) {
      SCOPED_TRACE("age times " + std::to_string(c));
      const CovariableRun r = run_at(term, c);
      ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
      EXPECT_EQ(r.out.find("Least squares of the fixed effects: equation"), std::string::npos) << r.out;
      ASSERT_TRUE(r.best.ok);
      // log|X'V^-1 X| takes 2 p ln c from each coefficient of power p.
      double shift = 0;
      for (const auto& [key, value] : base.coefficients) shift -= key.second * std::log(c);
      EXPECT_NEAR(r.best.logl.value, base.best.logl.value + shift, 1e-5);
      ASSERT_EQ(r.best.matrices.size(), base.best.matrices.size());
      for (std::size_t m = 0; m < base.best.matrices.size(); ++m)
        for (std::size_t i = 0; i < base.best.matrices[m].size(); ++i)
          EXPECT_NEAR(r.best.matrices[m][i], base.best.matrices[m][i], 1e-6 * std::abs(base.best.matrices[m][i]))
              << "matrix " << m << ", value " << i;
      ASSERT_EQ(r.coefficients.size(), base.coefficients.size());
      for (const auto& [key, value] : base.coefficients) {
        const auto& got = r.coefficients.at(key);
        const double to = std::pow(c, key.second);
        EXPECT_TRUE(agrees(got.first, value.first.value / to, 2e-5))
            << "coefficient " << key.second << " " << key.first << ": " << got.first.value << " for "
            << value.first.value / to;
        EXPECT_TRUE(agrees(got.second, value.second.value / to, 2e-5))
            << "its standard error: " << got.second.value << " for " << value.second.value / to;
      }
      // The statistics of the values as written.
      const Spread s = spread_of_ages(data_times(c));
      ASSERT_EQ(r.covariable_line.size(), 7u);
      EXPECT_EQ(std::stod(r.covariable_line[2]), s.n);
      EXPECT_TRUE(agrees(printed(r.covariable_line[3]), s.mean, 1e-5)) << r.covariable_line[3] << " for " << s.mean;
      EXPECT_TRUE(agrees(printed(r.covariable_line[4]), s.sd, 1e-5)) << r.covariable_line[4] << " for " << s.sd;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
