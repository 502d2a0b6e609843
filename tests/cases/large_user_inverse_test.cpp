// A user-supplied inverse too large for a dense check (5000 levels): one
// that is not positive definite is refused naming the file and the level
// whose element makes it so, in estimation and in BLUP; one that is
// positive definite gives the log likelihood computed here in closed form.
//
// The inverse is the tridiagonal matrix T with 2 on the diagonal and -1
// beside it, positive definite with log|T| = log(n + 1); animal i has
// code 1000 + i and one record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "lcg.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

constexpr int n = 5000;
constexpr double var_animal = 0.3, var_residual = 0.7;

struct Records {
  std::vector<int> sex;
  std::vector<double> y;
};

Records records() {
  Records r;
  Lcg random{17};
  for (int i = 1; i <= n; ++i) {
    r.sex.push_back(1 + i % 2);
    r.y.push_back(random.normal() + (i % 2 == 1 ? 0.5 : 0.0));
  }
  return r;
}

// The inverse with the element (k, k + 1) set to coupling (-1 in T).
std::string inverse(int k = 0, double coupling = -1.0) {
  std::ostringstream o;
  o.precision(17);
  o << -std::log(n + 1.0) << "\n";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) o << i - 1 << " " << i << " " << (i - 1 == k ? coupling : -1.0) << "\n";
    o << i << " " << i << " 2\n";
  }
  return o.str();
}

RunResult run(const TempDir& dir, const std::string& gin, const std::string& option) {
  const Records r = records();
  std::ostringstream codes, data;
  data.precision(17);
  for (int i = 1; i <= n; ++i) {
    codes << i << " " << 1000 + i << "\n";
    data << 1000 + i << " " << r.sex[static_cast<std::size_t>(i - 1)] << " " << r.y[static_cast<std::size_t>(i - 1)]
         << "\n";
  }
  dir.write("calf.gin", gin);
  dir.write("calf.codes", codes.str());
  dir.write("data.txt", data.str());
  std::ostringstream par;
  par << "DATA data.txt\ncalf 6000\nsex 2\ngain\nEND\nANALYSIS UNI\nMODEL\nFIX sex\nRAN calf GIN\n"
      << "TRAIT gain -99\nEND MODEL\nVAR calf 1\n" << var_animal << "\nVAR residual 1\n" << var_residual << "\n";
  dir.write("m.par", par.str());
  return run_tarsil(dir.path(), {option, "--batch", "m.par"});
}

// -2 log L with V = T^-1 var_animal + I var_residual and X the two sexes:
// log|V| = n log var_residual + n log var_animal - log|T| + log|M| with the
// tridiagonal M = I / var_residual + T / var_animal, and V^-1 = (I - M^-1
// / var_residual) / var_residual; M by its LDL' factor.
double closed_form_minus2logl(const Records& r) {
  const double off = -1.0 / var_animal;
  std::vector<double> d(n), l(n, 0.0);
  d[0] = 1.0 / var_residual + 2.0 / var_animal;
  double log_m = std::log(d[0]);
  for (int i = 1; i < n; ++i) {
    l[static_cast<std::size_t>(i)] = off / d[static_cast<std::size_t>(i - 1)];
    d[static_cast<std::size_t>(i)] = 1.0 / var_residual + 2.0 / var_animal - l[static_cast<std::size_t>(i)] * off;
    log_m += std::log(d[static_cast<std::size_t>(i)]);
  }
  auto v_inverse = [&](const std::vector<double>& b) {
    std::vector<double> z(b.size());
    for (int i = 0; i < n; ++i) z[static_cast<std::size_t>(i)] = b[static_cast<std::size_t>(i)] / var_residual;
    for (int i = 1; i < n; ++i) z[static_cast<std::size_t>(i)] -= l[static_cast<std::size_t>(i)] * z[static_cast<std::size_t>(i - 1)];
    for (int i = 0; i < n; ++i) z[static_cast<std::size_t>(i)] /= d[static_cast<std::size_t>(i)];
    for (int i = n - 2; i >= 0; --i) z[static_cast<std::size_t>(i)] -= l[static_cast<std::size_t>(i + 1)] * z[static_cast<std::size_t>(i + 1)];
    std::vector<double> out(b.size());
    for (int i = 0; i < n; ++i)
      out[static_cast<std::size_t>(i)] = (b[static_cast<std::size_t>(i)] - z[static_cast<std::size_t>(i)]) / var_residual;
    return out;
  };
  std::vector<std::vector<double>> x(2, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(r.sex[static_cast<std::size_t>(i)] - 1)][static_cast<std::size_t>(i)] = 1.0;
  auto dot = [](const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
  };
  const std::vector<double> vy = v_inverse(r.y), vx0 = v_inverse(x[0]), vx1 = v_inverse(x[1]);
  const double a = dot(x[0], vx0), b = dot(x[0], vx1), c = dot(x[1], vx1);
  const double det = a * c - b * b, g0 = dot(x[0], vy), g1 = dot(x[1], vy);
  const double ypy = dot(r.y, vy) - (c * g0 * g0 - 2.0 * b * g0 * g1 + a * g1 * g1) / det;
  const double log_v = n * std::log(var_residual) + n * std::log(var_animal) - std::log(n + 1.0) + log_m;
  return log_v + std::log(det) + ypy;
}

TEST(LargeUserInverse, PositiveDefiniteInverseGivesTheClosedFormLogLikelihood) {
  TempDir dir;
  const RunResult r = run(dir, inverse(), "--like1");
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const double want = -0.5 * closed_form_minus2logl(records());
  EXPECT_NEAR(printed_logl(r), want, 1e-9 * std::abs(want));
}

// Animals 2345 and 2346 coupled more strongly than a covariance allows:
// the factor fails at whichever of the two comes later in its order.
TEST(LargeUserInverse, InverseNotPositiveDefiniteIsNamedWithTheLevel) {
  const std::string gin = inverse(2345, -3.0);
  for (const char* option : {"--batch", "--like1", "--blup"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    const RunResult r = run(dir, gin, option);
    EXPECT_FALSE(ended_normally(r)) << r.out;
    const std::string said = "The user inverse \"calf.gin\" of \"calf\" is not positive definite";
    const std::size_t at = r.out.find(said);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_TRUE(line.find("code 3345)") != std::string::npos || line.find("code 3346)") != std::string::npos) << line;
    EXPECT_EQ(r.out.find("drastically wrong"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("give starting values"), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("RnSoln_calf.dat"));
  }
}

}  // namespace
}  // namespace tarsil::testing
