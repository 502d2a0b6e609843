// Log gamma by rational minimax approximations on three intervals below 12
// and an asymptotic series above; digamma and trigamma by recurrence to a
// large argument and their asymptotic series; the gamma function by the
// power series of its reciprocal, recurrence and reflection.
#include "penalties/betagamma.h"

#include <cmath>
#include <iostream>
#include <limits>

#include "base/format.h"
#include "services/trzroutines.h"

namespace tarsil {

namespace betagamma {

// At or below this argument x adds nothing to 1 in double precision, so ln Gamma(1 + x) vanishes
// and -ln(x) alone is ln Gamma(x).
constexpr double eps = 2.22e-16;
constexpr double frtbig = 2.25e76;
constexpr double pnt68 = 0.6796875;
// d1 and d2 are the slopes of ln Gamma at 1 and 2, where the function itself is zero; d4 is its
// value at 4, ln 6. Each interval is expanded about one of these points, so the results near the
// zeros keep their relative accuracy.
constexpr double d1 = -0.5772156649015329;
constexpr double d2 = 0.42278433509846713;
constexpr double d4 = 1.791759469228055;
constexpr double sqrtpi = 0.9189385332046728;  // ln sqrt(2 pi)

constexpr double p1[8] = {4.945235359296727046734888e0, 2.018112620856775083915565e2,
                          2.290838373831346393026739e3, 1.131967205903380828685045e4,
                          2.855724635671635335736389e4, 3.848496228443793359990269e4,
                          2.637748787624195437963534e4, 7.225813979700288197698961e3};
constexpr double q1[8] = {6.748212550303777196073036e1, 1.113332393857199323513008e3,
                          7.738757056935398733233834e3, 2.763987074403340708898585e4,
                          5.499310206226157329794414e4, 6.161122180066002127833352e4,
                          3.635127591501940507276287e4, 8.785536302431013170870835e3};
constexpr double p2[8] = {4.974607845568932035012064e0, 5.424138599891070494101986e2,
                          1.550693864978364947665077e4, 1.847932904445632425417223e5,
                          1.088204769468828767498470e6, 3.338152967987029735917223e6,
                          5.106661678927352456275255e6, 3.074109054850539556250927e6};
constexpr double q2[8] = {1.830328399370592604055942e2, 7.765049321445005871323047e3,
                          1.331903827966074194402448e5, 1.136705821321969608938755e6,
                          5.267964117437946917577538e6, 1.346701454311101692290052e7,
                          1.782736530353274213975932e7, 9.533095591844353613395747e6};
constexpr double p4[8] = {1.474502166059939948905062e4, 2.426813369486704502836312e6,
                          1.214755574045093227939592e8, 2.663432449630976949898078e9,
                          2.940378956634553899906876e10, 1.702665737765398868392998e11,
                          4.926125793377430887588120e11, 5.606251856223951465078242e11};
constexpr double q4[8] = {2.690530175870899333379843e3, 6.393885654300092398984238e5,
                          4.135599930241388052042842e7, 1.120872109616147941376570e9,
                          1.488613728678813811542398e10, 1.016803586272438228077304e11,
                          3.417476345507377132798597e11, 4.463158187419713286462081e11};
// The asymptotic series in 1/y^2, highest power first except that c[6] is the starting value;
// c[5], taken last, is the leading 1/12.
constexpr double c[7] = {-1.910444077728e-03,          8.4171387781295e-04,
                         -5.952379913043012e-04,       7.93650793500350248e-04,
                         -2.777777777777681622553e-03, 8.333333333333333331554247e-02,
                         5.7083835261e-03};

// N / D of the rational approximation in t, N from 0 and D from d0.
double ratio(const double (&p)[8], const double (&q)[8], double t, double d0) {
  // Horner's scheme, so the tables run from the highest power down. D gets one degree more than N,
  // with d0 as its leading coefficient; the tables fit only the d0 they are called with, -1 for p4
  // and q4, else 1.
  double n = 0.0, d = d0;
  for (int i = 0; i < 8; ++i) {
    n = n * t + p[i];
    d = d * t + q[i];
  }
  return n / d;
}

// Coefficients of 1/Gamma(z) = sum c_k z^k, k = 1..26.
constexpr double g[26] = {1.0,
                          0.5772156649015329,
                          -0.6558780715202538,
                          -0.420026350340952e-1,
                          0.1665386113822915,
                          -0.421977345555443e-1,
                          -0.96219715278770e-2,
                          0.72189432466630e-2,
                          -0.11651675918591e-2,
                          -0.2152416741149e-3,
                          0.1280502823882e-3,
                          -0.201348547807e-4,
                          -0.12504934821e-5,
                          0.11330272320e-5,
                          -0.2056338417e-6,
                          0.61160950e-8,
                          0.50020075e-8,
                          -0.11812746e-8,
                          0.1043427e-9,
                          0.77823e-11,
                          -0.36968e-11,
                          0.51e-12,
                          -0.206e-13,
                          -0.54e-14,
                          0.14e-14,
                          0.1e-15};

}  // namespace betagamma

double ddlgama(double x) {
  using namespace betagamma;
  const double y = x;
  // Written as a negated range so that NaN, which fails both comparisons, also returns
  // ddlgama_xinf, as do zero, negative and too large arguments.
  if (!(y > 0.0 && y <= ddlgama_xbig)) return ddlgama_xinf;
  if (y <= eps) return -std::log(y);
  if (y <= 1.5) {
    double corr = 0.0, t = 0.0;
    if (y < pnt68) {
      // Small arguments are moved up by one through ln Gamma(y) = ln Gamma(y + 1) - ln(y); t is
      // then the distance of y + 1 from 1, which is y itself.
      corr = -std::log(y);
      t = y;
    } else {
      t = (y - 0.5) - 0.5;
    }
    if (y <= 0.5 || y >= pnt68) return corr + t * (d1 + t * ratio(p1, q1, t, 1.0));
    // Between 0.5 and pnt68 the shifted argument lies nearer 2, so the expansion about 2 serves: y
    // = 0.6 gives u = -0.4, and corr = 0.511 plus ln Gamma(1.6) = -0.113 makes 0.398.
    const double u = (y - 0.5) - 0.5;
    return corr + u * (d2 + u * ratio(p2, q2, u, 1.0));
  }
  if (y <= 4.0) {
    const double u = y - 2.0;
    return u * (d2 + u * ratio(p2, q2, u, 1.0));
  }
  if (y <= 12.0) {
    const double v = y - 4.0;
    return d4 + v * ratio(p4, q4, v, -1.0);
  }
  double s = 0.0;
  // Beyond frtbig the series is far below the rounding error of the leading terms, and s stays 0.
  if (y <= frtbig) {
    s = c[6];
    const double y2 = y * y;
    for (int i = 0; i < 6; ++i) s = s / y2 + c[i];
  }
  s /= y;
  const double l = std::log(y);
  return (s + sqrtpi - l / 2.0) + y * (l - 1.0);
}

// Arguments at or below zero return 0 as a plain value, without a message. Otherwise psi(x) =
// psi(x + 1) - 1/x raises the argument to at least 8.5, where the short series suffices: x = 1
// subtracts 1/1 to 1/8 and evaluates the series at 9.
double digamma(double x) {
  if (x <= 0.0) return 0.0;
  if (x <= 1e-5) return -0.5772156649015329 - 1.0 / x;
  double s = 0.0, z = x;
  while (z < 8.5) {
    s -= 1.0 / z;
    z += 1.0;
  }
  double r = 1.0 / z;
  s = s + std::log(z) - r / 2.0;
  r = r * r;
  return s - r * (1.0 / 12.0 - r * (1.0 / 120.0 - r / 252.0));
}

double trigamma(double x) {
  // The Bernoulli numbers B2 to B8, the coefficients of the asymptotic series.
  constexpr double b2 = 0.1666666667, b4 = -0.03333333333, b6 = 0.02380952381, b8 = -0.03333333333;
  if (x <= 0.0) return 0.0;
  // The part left out is about pi^2/6, negligible beside 1/x^2 of at least 1e8.
  if (x <= 1e-4) return 1.0 / (x * x);
  double s = 0.0, z = x;
  while (z < 5.0) {
    s += 1.0 / (z * z);
    z += 1.0;
  }
  const double y = 1.0 / (z * z);
  return (s + y / 2.0) + (1.0 + y * (b2 + y * (b4 + y * (b6 + y * b8)))) / z;
}

// Non-integers above 1 in size are reduced to their fractional part for the series, then rebuilt:
// 3.5 gives r = 2.5 * 1.5 * 0.5 = 1.875 and z = 0.5, hence 1.875 * 1.77245 = 3.3234.
void gamma(double x, double& ga) {
  constexpr double pi = 3.141592653589793;
  // Must precede the cast below, which is undefined for values that do not fit 32 bits.
  if (!std::isfinite(x) || std::fabs(x) >= 2147483648.0) {
    ga = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const auto ix = static_cast<std::int32_t>(x);
  if (x == static_cast<double>(ix)) {
    if (x > 0.0) {
      ga = 1.0;
      // Gamma(n) = (n - 1)!, so x = 5 gives 2 * 3 * 4 = 24.
      for (std::int32_t k = 2; k <= ix - 1; ++k) ga *= k;
    } else {
      // Zero and the negative integers are poles; a large finite number is returned for them.
      ga = 1e300;
    }
    return;
  }
  double z = x, r = 1.0;
  const bool big = std::fabs(x) > 1.0;
  if (big) {
    z = std::fabs(x);
    const auto m = static_cast<std::int32_t>(z);
    for (std::int32_t k = 1; k <= m; ++k) r *= z - k;
    z -= m;
  }
  double gr = betagamma::g[25];
  for (int k = 24; k >= 0; --k) gr = gr * z + betagamma::g[k];
  // z cannot be 0 here, since integers have already returned.
  ga = 1.0 / (gr * z);
  if (big) {
    ga *= r;
    // Reflection from Gamma(|x|): x = -1.5 has ga = 0.8862 and sin(pi x) = 1, giving 2.3633.
    if (x < 0.0) ga = -pi / (x * ga * std::sin(pi * x));
  }
}

// Works with the gamma values, not their logs: p = 2, q = 3 gives 1 * 2 / 24 = 1/12.
void beta(double p, double q, double& bt) {
  double gp = 0.0, gq = 0.0, gpq = 0.0;
  gamma(p, gp);
  gamma(q, gq);
  gamma(p + q, gpq);
  bt = (gp * gq) / gpq;
}

void mbeta(std::int32_t n, double p, double q) {
  double b = 0.0;
  beta(p, q, b);
  // The number of pairs among n, 6 for n = 4; the product is even, so the division is exact.
  const std::int32_t k = (n - 1) * n / 2;
  std::cout << base::list_line("p,q,B,log(B)", p, q, b, std::log(b), static_cast<double>(k) * std::log(b));
  const double rb = 1.0 / b;
  std::cout << base::list_line(rb, std::log(rb), static_cast<double>(n) * std::log(rb));
}

// Log density of the inverse Wishart distribution of dimension nq, from natural log determinants
// and the trace of psi times the inverse of sigma.
double get_logiwd(std::int32_t nq, double df, double logdet_sigma, double logdet_psi, double trace_psi_siginv) {
  constexpr double pi = 3.141592653589793, ln2 = 0.6931471805599453;
  // Keeps the gamma arguments below at 0.5 or more; a non-positive one would bring ddlgama_xinf
  // into the sum.
  if (df < static_cast<double>(nq)) {
    ScreenAndLog() << base::list_line("get_logiwd: DF < nq", df, nq);
    stoptarsil();
  }
  const double y1 = 0.5 * nq * (nq - 1.0);
  const double df1 = df + 1.0;
  double yy = 0.0;
  // With the pi term, the log of the multivariate gamma function at df/2: nq = 3, df = 5 sums ln
  // Gamma at 2.5, 2 and 1.5.
  for (std::int32_t j = 1; j <= nq; ++j) yy += ddlgama((df1 - j) * 0.5);
  return 0.5 * (df * logdet_psi - (df1 + nq) * logdet_sigma - trace_psi_siginv - df * nq * ln2 -
                y1 * std::log(pi)) -
         yy;
}

}  // namespace tarsil
