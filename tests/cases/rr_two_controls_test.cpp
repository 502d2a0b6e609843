// A random regression on age (intercept and slope, raw powers of age) of
// repeated measures of subjects of two sexes, with a second control
// variable, sex, for the residual classes (HET) or none (HOM): the variances
// of RanRegVariances.dat, the ratios of RanRegVarRatios.dat and the
// phenotypic correlations of RanRegCorrels.dat, line by line for every age
// and sex, against phi' K phi and the residual of the line's class worked
// out here from the estimates in BestPoint, their sampling errors against
// the inverse of the information matrix of AvInfoCovs. And the residual variance per
// sex of a plain repeated-records model written as a random regression of
// the constant basis on sex: its estimates are the dense REML maximum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "example_checks.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

constexpr int subjects = 30;
constexpr int ages[] = {8, 10, 12, 14};

// Deterministic deviates in -1..1.
double deviate(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
}

void write_model(TempDir& dir, bool het) {
  std::ostringstream dat;
  std::uint64_t st = 17;
  for (int s = 1; s <= subjects; ++s) {
    const int sex = 1 + s % 2;
    const double u0 = 3.0 * deviate(st), u1 = 0.3 * deviate(st);
    for (const int age : ages) {
      const double e = (sex == 1 ? 2.5 : 1.2) * deviate(st);
      dat << s << " " << sex << " " << age << " " << 20.0 + 0.6 * age + u0 + u1 * (age - 11) + e << "\n";
    }
  }
  dir.write("d.dat", dat.str());
  dir.write("o.par", std::string("DATA d.dat\nsubj 30\nsex 2\nage 14\ny\nEND\nANALYSIS RR\nMODEL\nFIX sex\n"
                                 "COV age(1)\nRAN subj(2,POL,age) IDE\nRRC age\nRRC sex\nTR y\nEND\n"
                                 "VAR subj 2\n4 0.1 0.05\n") +
                         (het ? "VAR residual HET 2 sex\n1 1 2.0\n2 2 1.0\n" : "VAR residual HOM age\n1.5\n") +
                         "SPECIAL\nRRCRPT0\nEND\n");
}

std::vector<double> numbers_after_first_line(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

double number(const std::string& w) { return std::stod(w); }

TEST(RandomRegressionTwoControlVariables, EveryLineHoldsTheVariancesOfItsAgeAndSex) {
  for (const bool het : {true, false}) {
    SCOPED_TRACE(het ? "HET residual on sex" : "HOM residual");
    TempDir dir;
    write_model(dir, het);
    const RunResult run = run_tarsil(dir.path(), {"--batch", "o.par"});
    ASSERT_TRUE(ended_normally(run)) << run.out;
    // BestPoint: the residual of each class, then k11 k12 k22 of subj.
    const std::vector<double> c = numbers_after_first_line(dir.read("BestPoint"));
    const std::size_t nres = het ? 2 : 1;
    ASSERT_EQ(c.size(), nres + 3);
    auto residual = [&](int sex) { return het ? c[static_cast<std::size_t>(sex - 1)] : c[0]; };
    auto covariance = [&](int a, int b) {
      return c[nres] + (a + b) * c[nres + 1] + static_cast<double>(a) * b * c[nres + 2];
    };
    auto phenotypic = [&](int age, int sex) { return covariance(age, age) + residual(sex); };

    // The inverse of the information matrix on the components.
    Matrix information = zeros(static_cast<int>(nres + 3));
    {
      const auto rows = numbers_by_line(dir.read("AvInfoCovs"));
      int elements = 0;
      for (std::size_t k = 1; k < rows.size(); ++k) {
        ASSERT_EQ(rows[k].size(), 3u) << dir.read("AvInfoCovs");
        const auto i = static_cast<std::size_t>(rows[k][0]) - 1, j = static_cast<std::size_t>(rows[k][1]) - 1;
        information[i][j] = information[j][i] = rows[k][2];
        ++elements;
      }
      ASSERT_EQ(elements, static_cast<int>((nres + 3) * (nres + 4) / 2)) << dir.read("AvInfoCovs");
    }
    const Matrix sampling = inverse(information);

    // Lines: age level, age, [sex level, sex,] then value and sampling
    // error of the residual, subj and the phenotype.
    const auto vars = words_by_line(dir.read("RanRegVariances.dat"));
    const std::size_t lead = het ? 4 : 2, lines = het ? 8 : 4;
    ASSERT_EQ(vars.size(), lines + 1) << dir.read("RanRegVariances.dat");
    const std::vector<std::string> head = het ? std::vector<std::string>{"Level", "age", "Level", "sex"}
                                              : std::vector<std::string>{"Level", "age"};
    for (std::size_t k = 0; k < lead; ++k) EXPECT_EQ(vars[0][k], head[k]);
    EXPECT_NE(dir.read("RanRegVariances.dat").find("Phenotypic+-se"), std::string::npos);
    std::vector<std::pair<int, int>> line_of;
    for (std::size_t i = 1; i <= lines; ++i) {
      const auto& w = vars[i];
      ASSERT_EQ(w.size(), lead + 6);
      const int age = static_cast<int>(number(w[1]));
      const int sex = het ? static_cast<int>(number(w[3])) : 1;
      EXPECT_EQ(age, ages[het ? (i - 1) / 2 : i - 1]);
      if (het) {
        EXPECT_EQ(sex, 2 - static_cast<int>(i % 2));
      }
      line_of.emplace_back(age, sex);
      EXPECT_NEAR(number(w[lead]), residual(sex), 1e-5 * residual(sex));
      EXPECT_NEAR(number(w[lead + 2]), covariance(age, age), 1e-5 * covariance(age, age));
      EXPECT_NEAR(number(w[lead + 4]), phenotypic(age, sex), 1e-5 * phenotypic(age, sex));
      // The sampling errors: d' H^-1 d for the gradient d of each variance
      // in the components, H the information matrix of AvInfoCovs (the
      // residual of each class, then k11 k12 k22). The phenotypic one
      // joins the residual of the line's sex with subj's at its age.
      const std::size_t nc = nres + 3;
      std::vector<double> dr(nc, 0.0), ds(nc, 0.0);
      dr[het ? static_cast<std::size_t>(sex - 1) : 0] = 1.0;
      ds[nres] = 1.0;
      ds[nres + 1] = 2.0 * age;
      ds[nres + 2] = static_cast<double>(age) * age;
      std::vector<double> dp(nc);
      for (std::size_t k = 0; k < nc; ++k) dp[k] = dr[k] + ds[k];
      const struct {
        const char* what;
        const std::vector<double>& d;
        std::size_t column;
      } errors[] = {{"residual", dr, lead + 1}, {"subj", ds, lead + 3}, {"phenotypic", dp, lead + 5}};
      for (const auto& e : errors) {
        double v = 0.0;
        for (std::size_t a = 0; a < nc; ++a)
          for (std::size_t b = 0; b < nc; ++b) v += e.d[a] * sampling[a][b] * e.d[b];
        EXPECT_NEAR(number(w[e.column]), std::sqrt(v), 2e-5 * std::sqrt(v)) << e.what << " at age " << age << " sex " << sex;
      }
    }

    const auto ratios = words_by_line(dir.read("RanRegVarRatios.dat"));
    ASSERT_EQ(ratios.size(), lines + 1) << dir.read("RanRegVarRatios.dat");
    for (std::size_t i = 1; i <= lines; ++i) {
      const auto [age, sex] = line_of[i - 1];
      ASSERT_EQ(ratios[i].size(), lead + 2);
      EXPECT_NEAR(number(ratios[i][lead]), covariance(age, age) / phenotypic(age, sex), 6e-4);
    }

    // Correlations for each line: subj and the phenotype against every
    // line; records at two lines share subj's covariance only.
    const auto cors = words_by_line(dir.read("RanRegCorrels.dat"));
    ASSERT_EQ(cors.size(), lines * (lines + 2)) << dir.read("RanRegCorrels.dat");
    for (std::size_t l = 0; l < lines; ++l) {
      const auto [la, ls] = line_of[l];
      const std::size_t top = l * (lines + 2);
      EXPECT_EQ(cors[top + 1].back(), "Phenotypic");
      for (std::size_t r = 0; r < lines; ++r) {
        const auto [ra, rs] = line_of[r];
        const auto& w = cors[top + 2 + r];
        ASSERT_EQ(w.size(), lead + 4);
        const double cu = covariance(la, ra) / std::sqrt(covariance(la, la) * covariance(ra, ra));
        const double cp = r == l ? 1.0 : covariance(la, ra) / std::sqrt(phenotypic(la, ls) * phenotypic(ra, rs));
        EXPECT_NEAR(number(w[lead]), cu, 6e-4) << "line " << l + 1 << " against " << r + 1;
        EXPECT_NEAR(number(w[lead + 2]), cp, 6e-4) << "line " << l + 1 << " against " << r + 1;
      }
    }
  }
}

TEST(RandomRegressionTwoControlVariables, ConstantBasisOnTheGroupGivesAResidualVariancePerGroup) {
  TempDir dir;
  write_model(dir, true);
  dir.write("g.par",
            "DATA d.dat\nsubj 30\nsex 2\nage 14\ny\nEND\nANALYSIS RR\nMODEL\nFIX sex\nCOV age(1)\n"
            "RAN subj(1,ONE) IDE\nRRC sex\nTR y\nEND\nVAR subj 1\n4\nVAR residual HET 2\n1 1 2.0\n2 2 1.0\n"
            "SPECIAL\nRRCRPT0\nEND\n");
  const RunResult run = run_tarsil(dir.path(), {"--batch", "g.par"});
  ASSERT_TRUE(ended_normally(run)) << run.out;
  const BestPointFile best = read_best_point(dir.read("BestPoint"));
  ASSERT_EQ(best.values.size(), 3u);  // residual of sex 1, of sex 2, subj
  // The records: subject, sex, age, y.
  std::vector<int> subj, sex;
  std::vector<double> age, y;
  std::istringstream in(dir.read("d.dat"));
  for (int s, x, a; in >> s >> x >> a;) {
    double v = 0.0;
    in >> v;
    subj.push_back(s);
    sex.push_back(x);
    age.push_back(a);
    y.push_back(v);
  }
  const int n = static_cast<int>(y.size());
  Design x(n);
  x.add_factor(std::vector<long>(sex.begin(), sex.end()));
  x.add(age);
  auto logl_at = [&](const std::vector<double>& t) {
    std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        v[static_cast<std::size_t>(j) * n + i] = (subj[i] == subj[j] ? t[2] : 0.0) + (i == j ? t[sex[i] - 1] : 0.0);
    return dense_logl(v, x, y);
  };
  const std::vector<double>& t = best.values;
  expect_maximum(logl_at, t, best.logl(), {0.05 * t[0], 0.05 * t[1], 0.05 * t[2]},
                 {"residual of sex 1", "residual of sex 2", "subj"});
}

}  // namespace
}  // namespace tarsil::testing
