// Starting values far below the records are brought to the spread of the
// records about what the fixed effects fit, the trend of the covariables
// fitted as polynomials included: a steep trend over a covariable would
// otherwise take them far above the variance the random effects and the
// residual share.
//
// Twelve herds of eight records at ages 1 to 8; each herd's records are
// the herd's mean, a trend of 2 an age, and a deviation u a + r b with u
// and r drawn for each herd: a = (1, -1, -1, 1, -1, 1, 1, -1), which a sire
// of the records at ages 1, 4, 6 and 7 and one of the others carry, and b
// = (7, -13, -3, 9, 9, -3, -13, 7), the contrast of the fourth power of the
// age. Both are orthogonal within a herd to the mean, the age and its
// square, and to each other: about the herds' means and a linear trend the
// records spread by sum(8 u^2 + 616 r^2) over 96 - 12 - 1 degrees of
// freedom, about a quadratic one by the same over 96 - 12 - 2; within
// herds alone the trend adds some 24 to that.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

constexpr int kHerds = 12;
constexpr double kTrend = 2.0;

struct Herd {
  double u = 0.0, r = 0.0;
};

std::vector<Herd> herds() {
  Lcg g{20270103};
  std::vector<Herd> h(kHerds);
  for (Herd& x : h) {
    x.u = 1.5 * g.normal();
    x.r = 0.05 * g.normal();
  }
  return h;
}

std::string data_lines(const std::vector<Herd>& h) {
  const double a_pattern[8] = {1, -1, -1, 1, -1, 1, 1, -1}, b_pattern[8] = {7, -13, -3, 9, 9, -3, -13, 7};
  std::ostringstream out;
  out.precision(17);
  // (The records of each sire one after another.)
  for (int c = 0; c < kHerds; ++c)
    for (const int age : {1, 4, 6, 7, 2, 3, 5, 8}) {
      const int sire = 2 * c + (a_pattern[age - 1] > 0 ? 1 : 2);
      const double y = 3.0 * (c + 1) + kTrend * age + h[c].u * a_pattern[age - 1] + h[c].r * b_pattern[age - 1];
      out << c + 1 << " " << sire << " " << age << " " << y << "\n";
    }
  return out.str();
}

// The screen with the lines that the message width wrapped joined again.
std::string unwrapped(std::string s) {
  for (std::size_t at; (at = s.find("\n    ")) != std::string::npos;) s.replace(at, 5, " ");
  for (std::size_t at; (at = s.find("  ")) != std::string::npos;) s.erase(at, 1);
  return s;
}

// The numbers of the text from the line that holds head to the end of the
// line after it.
std::vector<double> numbers_from(const std::string& s, const std::string& head) {
  const std::size_t at = s.find(head);
  if (at == std::string::npos) return {};
  std::size_t end = s.find('\n', at);
  end = end == std::string::npos ? end : s.find('\n', end + 1);
  return numbers_in(s.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size()));
}

bool four_digits(double printed, double x) { return std::abs(printed - x) <= 6e-4 * std::abs(x); }

struct Case {
  const char* covariable;  // the COV line's term
  bool quadratic;          // the fit takes the square of the age too
};

TEST(StartScale, FarBelowAreTakenToTheSpreadAboutTheCovariablesTrend) {
  const std::vector<Herd> h = herds();
  double linear = 0.0, quadratic = 0.0;
  for (const Herd& x : h) {
    linear += 8.0 * x.u * x.u + 616.0 * x.r * x.r;
    quadratic += 8.0 * x.u * x.u + 616.0 * x.r * x.r;
  }
  linear /= 8.0 * kHerds - kHerds - 1.0;
  quadratic /= 8.0 * kHerds - kHerds - 2.0;
  // The starting values together: a thousandth of 1 + 1.
  const double start = 2e-3;
  const Case cases[] = {{"age(1)", false}, {"age(2)", true}, {"age(2,LEG)", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.covariable);
    TempDir dir;
    dir.write("d.dat", data_lines(h));
    dir.write("m.par", std::string("DATA d.dat\nherd 12\nsire 24\nage\ny\nEND\nANALYSIS UNI\nMODEL\nFIX herd\nCOV ") +
                           c.covariable + "\nRAN sire IDE\nTRAIT y\nEND MODEL\nVAR sire 1\n0.001\nVAR residual 1\n0.001\n");
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string screen = unwrapped(r.out);
    const std::string head = "The starting values give trait 1 \"y\" a variance of ";
    const std::vector<double> v = numbers_from(screen, head);
    ASSERT_GE(v.size(), 4u) << screen;
    const double w = c.quadratic ? quadratic : linear;
    // The variance of the start, its ratio to the spread, the spread and
    // the factor the values are taken times.
    EXPECT_TRUE(four_digits(v[0], start)) << v[0];
    EXPECT_TRUE(four_digits(v[1], start / w)) << v[1] << " for " << start / w;
    EXPECT_TRUE(four_digits(v[2], w)) << v[2] << " for " << w;
    EXPECT_TRUE(four_digits(v[3], w / start)) << v[3] << " for " << w / start;
    EXPECT_NE(screen.find("times that of its records within classes about the covariables' trend"), std::string::npos)
        << screen;
  }
}

}  // namespace
}  // namespace tarsil::testing
