// Birth weight of the gryphon data with the animal as an effect without
// relationships and one record an animal: V = (va + ve) I, so the data
// tell only the sum of the two variances, which the residual takes up. The
// estimates summary says so beside the parameters and the components it
// names, gives them no sampling errors, and the run ends with the status
// of a converged estimation (chapter 9 of the manual: 0). The sum is the
// REML variance of the fixed-effects model, SSE / (n - rank X), log L its
// maximum, and the average information of the two factor elements
// l = (sqrt ve, sqrt va) is 2 SSE / V^3 l l', V = ve + va: of rank 1, its
// eigenvalues 2 SSE / V^2 and 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "case_models.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "example_checks.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The lines of a text without their leading and trailing blanks.
std::vector<std::string> stripped_lines(const std::string& text) {
  std::vector<std::string> lines = trimmed_lines_of(text);
  for (std::string& l : lines) l.erase(0, l.find_first_not_of(' ') == std::string::npos ? l.size() : l.find_first_not_of(' '));
  return lines;
}

// The lines of the text from the one that begins with `from` to the next
// line that begins a section ("*****"), or the end, without their blanks
// at either end.
std::vector<std::string> section(const std::string& text, const std::string& from) {
  std::vector<std::string> lines;
  bool in = false;
  for (const std::string& l : stripped_lines(text)) {
    if (in && l.rfind("*****", 0) == 0) break;
    if (!in && l.rfind(from, 0) == 0) in = true;
    if (in) lines.push_back(l);
  }
  return lines;
}

// The numbers after the name on the first line that begins with it.
std::vector<double> numbers_after(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& l : lines) {
    const std::size_t at = l.find(name);
    if (at == std::string::npos) continue;
    std::istringstream in(l.substr(at + name.size()));
    std::vector<double> v;
    for (double x; in >> x;) v.push_back(x);
    return v;
  }
  ADD_FAILURE() << "no line with " << name;
  return {};
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

TEST(InseparableParameters, EstimatesSummarySaysSoBesideThemAndTheSumIsTheDenseEstimate) {
  TempDir dir;
  dir.write("gryphon.dat", read_file(source_path("examples/gryphon.dat")));
  dir.write("m.par", gryphon_ide_par);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
  // A converged estimation ends with status 0, whatever its parameters.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("AIREML has converged"), std::string::npos) << r.out;
  const std::string sum = dir.read("SumEstimates.out");

  // Every record of birth weight, with its sex and birth year.
  std::vector<double> y;
  std::vector<long> sex, year;
  for (const auto& w : numbers_by_line(dir.read("gryphon.dat"))) {
    if (w.size() < 6 || w[4] == -99.0) continue;
    y.push_back(w[4]);
    year.push_back(static_cast<long>(w[2]));
    sex.push_back(static_cast<long>(w[3]));
  }
  const int n = static_cast<int>(y.size());
  Design x(n);
  x.add_factor(sex);
  x.add_factor(year);
  // SSE = y'y - (Q'y)'(Q'y), Q an orthonormal basis of the columns of X.
  std::vector<std::vector<double>> cols;
  {
    const std::vector<double> xy = x.with_y(y);
    for (int c = 0; c < x.columns(); ++c)
      cols.emplace_back(xy.begin() + static_cast<long>(c) * n, xy.begin() + static_cast<long>(c + 1) * n);
  }
  double sse = 0.0;
  for (double v : y) sse += v * v;
  for (const auto& q : orthonormal_columns(cols)) {
    double d = 0.0;
    for (int i = 0; i < n; ++i) d += q[static_cast<std::size_t>(i)] * y[static_cast<std::size_t>(i)];
    sse -= d * d;
  }
  const double vhat = sse / (n - x.columns());
  std::vector<double> vi(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) vi[static_cast<std::size_t>(i) * n + i] = vhat;
  const double max_logl = dense_logl(vi, x, y);

  // The components and their sum: the dense estimate, log L its maximum
  // (within the stopping rule on the change in log L).
  const auto residual = section(sum, "***** Estimates of residual covariances");
  const auto animal = section(sum, "***** Estimates for RE  1");
  const auto phenotypic = section(sum, "***** Estimates of phenotypic covariances");
  const double ve = numbers_after(residual, "COVS Z 1 1").at(0), va = numbers_after(animal, "COVS A 1 1").at(0);
  const double vp = numbers_after(phenotypic, "COVS T 1 1").at(0);
  EXPECT_NEAR(ve + va, vhat, 0.01 * vhat);
  EXPECT_NEAR(vp, ve + va, 1e-5 * vp);
  EXPECT_NEAR(read_best_point(dir.read("BestPoint")).logl(), max_logl, 5e-4);

  // The information matrix of the parameters and what the summary says of
  // the parameters: no sampling errors, and the line that names them.
  const auto head = stripped_lines(sum);
  std::vector<double> eigenvalues;
  for (std::size_t i = 0; i + 1 < head.size(); ++i)
    if (head[i] == "Eigenvalues of AI matrix") {
      std::istringstream in(head[i + 1]);
      for (double v; in >> v;) eigenvalues.push_back(v);
    }
  ASSERT_EQ(eigenvalues.size(), 2u) << sum;
  const double top = std::max(eigenvalues[0], eigenvalues[1]), low = std::min(eigenvalues[0], eigenvalues[1]);
  EXPECT_NEAR(top, 2.0 * sse / (vp * vp), 1e-3 * top);
  EXPECT_LT(std::abs(low), 1e-8 * top);
  for (const char* p : {"CHOL Z 1 1", "CHOL A 1 1"}) {
    const std::vector<double> v = numbers_after(head, p);
    ASSERT_EQ(v.size(), 2u) << p << "\n" << sum;
    EXPECT_LT(v[1], 0.0) << p << ": a sampling error where the data give no information\n" << sum;
  }
  EXPECT_TRUE(holds(head, "-> the data cannot tell these parameters apart (a combination of them has no "
                          "information): CHOL Z 1 1, CHOL A 1 1"))
      << sum;
  // Beside the components, in the section of each.
  for (const auto* s : {&residual, &animal}) {
    EXPECT_LT(numbers_after(*s, s == &residual ? "COVS Z 1 1" : "COVS A 1 1").at(1), 0.0) << sum;
    EXPECT_TRUE(holds(*s, "-> the data cannot tell these parameters apart (a combination of them has no "
                          "information): COVS Z 1 1, COVS A 1 1"))
        << sum;
  }
  EXPECT_FALSE(holds(phenotypic, "-> the data cannot tell these parameters apart (a combination of them has no "
                                 "information): COVS Z 1 1, COVS A 1 1"))
      << sum;
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// Birth weight of the gryphon data with the animal's and the mother's
// genetic effects and an effect without relationships on the animal (one
// record each): that effect and the residual form one variance, which the
// data tell only as their sum, while they inform the animal and mother
// variances. Whatever the order of the equations, those two get their
// sampling errors, the inverse of the average information in the
// combinations the data inform (the dense reference at the program's
// point), and the other two none.
reference::Description gryphon_with_identity() {
  using namespace reference;
  Description d;
  d.title = "gryphon, animal, mother and an identity effect of the residual";
  d.columns = {{"animal", 0}, {"mother", 0}, {"byear", 34}, {"sex", 2}, {"bwt", 0}, {"tarsus", 0}, {"id", 0}};
  d.trait_columns = {"bwt"};
  d.missing = {-99};
  for (std::vector<double> w : numbers_by_line(read_file(source_path("examples/gryphon.dat")))) {
    w.push_back(w.at(0));
    d.lines.push_back({0, w});
  }
  for (const auto& w : numbers_by_line(read_file(source_path("examples/gryphon.ped"))))
    d.pedigree.emplace_back(static_cast<long>(w.at(0)), static_cast<long>(w.at(1)), static_cast<long>(w.at(2)));
  d.fixed = {{"sex", "", {}}, {"byear", "", {}}};
  d.randoms = {{"animal", Structure::nrm, {}}, {"mother", Structure::nrm, {}}, {"id", Structure::identity, {}}};
  auto one = [](double v) {
    Dense m(1, 1);
    m(0, 0) = v;
    return m;
  };
  d.matrices = {{{0}, one(2.0)}, {{1}, one(1.0)}, {{2}, one(1.0)}};
  d.residual = {{0, 0, one(2.0)}};
  return d;
}

TEST(InseparableParameters, InformedVariancesHaveTheirSamplingErrorsInEveryOrder) {
  using namespace reference;
  const Description d = gryphon_with_identity();
  for (const char* order : {"", "--mmd", "--amd"}) {
    SCOPED_TRACE(std::string("order ") + (*order ? order : "by default"));
    TempDir dir;
    write_case(d, dir.path());
    std::vector<std::string> words{"--batch", "m"};
    if (*order) words.insert(words.begin(), order);
    const RunResult r = run_tarsil(dir.path(), words);
    ASSERT_TRUE(ended_normally(r)) << r.out;
    const std::string sum = dir.read("SumEstimates.out");
    EXPECT_EQ(sum.find("is not positive definite"), std::string::npos) << sum;

    Reference ref(d);
    Differences diffs;
    take_zeroed_levels(ref, read_file(dir.path() / "FixSolutions.out"), diffs);
    double logl = 0.0;
    ASSERT_TRUE(take_best_point(ref, read_file(dir.path() / "BestPoint"), diffs, &logl)) << diffs.text();
    const auto h = ref.sampling_covariances().h;
    // Components: residual, animal, mother, id.
    const struct {
      const char* name;
      std::size_t component;
      const char* section;
    } informed[] = {{"COVS A 1 1", 1, "***** Estimates for RE  1"}, {"COVS B 1 1", 2, "***** Estimates for RE  2"}};
    for (const auto& p : informed) {
      const std::vector<double> v = numbers_after(section(sum, p.section), p.name);
      ASSERT_GE(v.size(), 2u) << p.name << "\n" << sum;
      EXPECT_NEAR(v[1], std::sqrt(h[p.component][p.component]), 1e-4 * v[1]) << p.name << "\n" << sum;
    }
    const std::pair<const char*, const char*> apart[] = {{"COVS Z 1 1", "***** Estimates of residual covariances"},
                                                         {"COVS C 1 1", "***** Estimates for RE  3"}};
    for (const auto& [name, in] : apart) {
      const std::vector<double> v = numbers_after(section(sum, in), name);
      ASSERT_GE(v.size(), 2u) << name << "\n" << sum;
      EXPECT_LT(v[1], 0.0) << name << ": a sampling error where the data give no information\n" << sum;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
