/*
 * Draws random numbers from 32 streams of a generator that combines two multiplicative
 * congruential sequences, and shapes them into uniform, normal, exponential, gamma and chi-square
 * deviates. Each deviate comes down to ignlgi, which advances the current stream, so the number
 * and order of calls fix all later results. The state is one global block without a lock.
 * setup_randnos takes the seeds from a file or makes them with the clock's help, starts the
 * streams, and leaves a later pair in the file for the next run; deviates that should depend on
 * those seeds must be drawn after it.
 */
#include "services/randnos.h"

#include <array>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "base/input_files.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/options.h"
#include "state/ssimulation.h"

namespace tarsil {

namespace randnos {

constexpr std::int32_t numg = 32;

// The generator's constants and the seeds of every virtual generator.
struct Globe {
  std::int32_t modulus1 = 0, modulus2 = 0, multiplier1 = 0, multiplier2 = 0;
  std::int32_t genjump1 = 0, genjump2 = 0;
  // Element 0 is not used: streams count from 1. initseed is where a stream starts, blockseed a
  // copy of it made by initgn, and curseed the pair that ignlgi advances.
  std::array<std::int32_t, numg + 1> initseed1{}, initseed2{};
  std::array<std::int32_t, numg + 1> blockseed1{}, blockseed2{};
  std::array<std::int32_t, numg + 1> curseed1{}, curseed2{};
};

Globe globe;
bool qinit = false;  // constants stored
bool qqssd = false;  // seeds set
std::int32_t curntg = 1;

[[noreturn]] void fatal(const std::string& text) {
  std::cout.flush();
  throw ProgrammedStop(text);
}

}  // namespace randnos

using randnos::globe;

void reset_generator() {
  globe = randnos::Globe{};
  randnos::qinit = false;
  randnos::qqssd = false;
  randnos::curntg = 1;
}

void inrgcm() {
  globe.modulus1 = 2147483563;
  globe.modulus2 = 2147483399;
  globe.multiplier1 = 40014;
  globe.multiplier2 = 40692;
  globe.genjump1 = 2082007225;
  globe.genjump2 = 784306273;
  (void)qrgnsn(true);
}

bool qrgnin() { return randnos::qinit; }

bool qrgnsn(bool value) {
  randnos::qinit = value;
  return true;
}

void rgnqsd(bool& flag) { flag = randnos::qqssd; }

void setcgn(std::int32_t g) {
  if (g < 1 || g > randnos::numg) internal_fault("setcgn: generator number " + std::to_string(g));
  randnos::curntg = g;
}

void getcgn(std::int32_t& g) { g = randnos::curntg; }

std::int32_t mltmod(std::int32_t a, std::int32_t s, std::int32_t m) {
  // Splits a into digits to the base h, so that each product with s can be reduced within 32 bits,
  // and works from the highest digit down. For a = 2082007225 the digits are 1, 30769 and 26809,
  // since (32768 + 30769) * 32768 + 26809 = a.
  constexpr std::int32_t h = 32768;
  if (a <= 0 || a >= m || s <= 0 || s >= m) {
    std::cout << base::list_line(" A, M, S out of order in MLTMOD - ABORT!");
    std::cout << base::list_line(" A = ", a, " S = ", s, " M = ", m);
    std::cout << base::list_line(" MLTMOD requires: 0 < A < M; 0 < S < M");
    randnos::fatal(" A, M, S out of order in MLTMOD - ABORT!");
  }
  auto reduce = [m](std::int32_t& p) {
    while (p < 0) p += m;
  };
  std::int32_t a0 = 0, a1 = 0, k = 0, p = 0, q = 0, qh = 0, rh = 0;
  // p = p + ax s (mod m), without overflow.
  auto add_product = [&](std::int32_t ax) {
    // With q = m / ax and k = s / q, ax * s equals ax * (s - k * q) - k * (m - ax * q) modulo m,
    // and neither part overflows.
    q = m / ax;
    k = s / q;
    p = p - k * (m - ax * q);
    // Brought to 0 or below, because the next term can come close to m and a positive p could push
    // the sum past 32 bits.
    if (p > 0) p = p - m;
    p = p + ax * (s - k * q);
    reduce(p);
  };
  if (a < h) {
    a0 = a;
    p = 0;
  } else {
    a1 = a / h;
    a0 = a - h * a1;
    qh = m / h;
    rh = m - h * qh;
    if (a1 >= h) {
      // A top digit of 1 (a 32-bit a allows no more) contributes h * s here; the multiplication by
      // h further down then makes it h * h * s.
      a1 = a1 - h;
      k = s / qh;
      p = h * (s - k * qh) - k * rh;
      reduce(p);
    } else {
      p = 0;
    }
    if (a1 != 0) add_product(a1);
    k = p / qh;
    p = h * (p - k * qh) - k * rh;
    reduce(p);
  }
  if (a0 != 0) add_product(a0);
  return p;
}

void initgn(std::int32_t isdtyp) {
  if (isdtyp != -1) internal_fault("initgn: mode " + std::to_string(isdtyp));
  const std::int32_t g = randnos::curntg;
  globe.blockseed1[g] = globe.initseed1[g];
  globe.blockseed2[g] = globe.initseed2[g];
  globe.curseed1[g] = globe.blockseed1[g];
  globe.curseed2[g] = globe.blockseed2[g];
}

void setall(std::int32_t seed1, std::int32_t seed2) {
  randnos::qqssd = true;
  std::int32_t ocgn = 0;
  // Kept and put back at the end, since the loop moves the current stream through all 32, and
  // initgn works on the current one alone.
  getcgn(ocgn);
  if (!qrgnin()) inrgcm();
  globe.initseed1[1] = seed1;
  globe.initseed2[1] = seed2;
  setcgn(1);
  initgn(-1);
  for (std::int32_t g = 2; g <= randnos::numg; ++g) {
    // Each stream starts at the previous start times a fixed jump factor, modulo the modulus.
    // mltmod stops on a seed that is 0, negative or not below its modulus, so the seeds given must
    // be in range.
    globe.initseed1[g] = mltmod(globe.genjump1, globe.initseed1[g - 1], globe.modulus1);
    globe.initseed2[g] = mltmod(globe.genjump2, globe.initseed2[g - 1], globe.modulus2);
    setcgn(g);
    initgn(-1);
  }
  setcgn(ocgn);
}

std::int32_t ignlgi() {
  if (!qrgnin()) inrgcm();
  if (!randnos::qqssd) setall(1234567890, 123456789);
  const std::int32_t g = randnos::curntg;
  std::int32_t s1 = globe.curseed1[g];
  // 53668 and 12211 are the quotient and remainder of modulus1 by multiplier1 (40014 * 53668 +
  // 12211 = 2147483563), which keeps the product within 32 bits. The second sequence does the same
  // with 52774 and 3791. They are literals, so they must change together with the constants in
  // inrgcm.
  std::int32_t k = s1 / 53668;
  s1 = globe.multiplier1 * (s1 - k * 53668) - k * 12211;
  if (s1 < 0) s1 += globe.modulus1;
  std::int32_t s2 = globe.curseed2[g];
  k = s2 / 52774;
  s2 = globe.multiplier2 * (s2 - k * 52774) - k * 3791;
  if (s2 < 0) s2 += globe.modulus2;
  globe.curseed1[g] = s1;
  globe.curseed2[g] = s2;
  std::int32_t z = s1 - s2;
  // Wraps the difference into 1 to 2147483562: s1 = 5 and s2 = 5 give 0, hence 2147483562. Zero is
  // never returned.
  if (z < 1) z += globe.modulus1 - 1;
  return z;
}

// The factor as a float is 2^-31, and the largest draw, 2147483562, rounds to 2147483520, so the
// result lies above 0 and below 1. The logarithms and doubling loops below depend on these bounds.
float ranf() { return static_cast<float>(ignlgi()) * 4.656613E-10F; }

std::int32_t ignuin(std::int32_t low, std::int32_t high) {
  constexpr std::int32_t maxnum = 2147483561;
  auto report = [&](const char* first) {
    std::cout << base::list_line(first);
    std::cout << base::list_line(" LOW: ", low, " HIGH: ", high);
    std::cout << base::list_line(" Abort on Fatal ERROR");
    randnos::fatal(first);
  };
  if (low > high) report("LOW > HIGH in IGNUIN");
  const std::int64_t width = static_cast<std::int64_t>(high) - low;
  if (width > maxnum) report(" ( HIGH - LOW ) > 2,147,483,561 in IGNUIN");
  // A range of one value uses no draw, so the stream does not advance.
  if (low == high) return low;
  const auto n = static_cast<std::int32_t>(width + 1);
  const std::int32_t maxnow = (maxnum / n) * n;
  std::int32_t ign = 0;
  do {
    ign = ignlgi() - 1;
  } while (ign > maxnow);
  return low + (ign % n);
}

// ---- Normal deviates ----------------------------------------------------------

namespace randnos {

// Upper quantile of the standard normal distribution for 0 < p < 1: a
// rational first guess refined by Newton steps on erfc, to full double
// precision.
double normal_quantile(double p) {
  // The result has probability p below it: 0.5 gives 0 and a larger p a positive value. The
  // coefficients a and b serve the middle, c and d the two tails, where the variable is sqrt(-2
  // log) of the tail probability.
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                 -2.759285104469687e+02, 1.383577518672690e+02,
                                 -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                 -1.556989798598866e+02, 6.680131188771972e+01,
                                 -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                 -2.400758277161838e+00, -2.549732539343734e+00,
                                 4.374664141464968e+00, 2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                                 2.445134137142996e+00, 3.754408661907416e+00};
  double x = 0;
  if (p < 0.02425) {
    const double q = std::sqrt(-2 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  } else if (p > 1 - 0.02425) {
    const double q = std::sqrt(-2 * std::log(1 - p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  } else {
    const double q = p - 0.5;
    const double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
  }
  for (int it = 0; it < 3; ++it) {
    // The error of the distribution function at x, which the density there turns into a step.
    // Through erfc, small probabilities at negative x keep their digits.
    const double e = 0.5 * std::erfc(-x / std::sqrt(2.0)) - p;
    const double dens = std::exp(-0.5 * x * x) / std::sqrt(2 * M_PI);
    x -= e / dens;
  }
  return x;
}

// A value rounded to seven significant digits, as the tables are published.
float seven_digits(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.6e", v);
  return std::strtof(buf, nullptr);
}

// The tables of the normal generator: interval bounds a(1..32) of the
// half-normal, the centre constants t and h (1..31) and the tail steps d
// (1..31), each to seven significant digits.
struct NormalTables {
  std::array<float, 33> a{};
  std::array<float, 32> t{}, h{}, d{};
  NormalTables() {
    std::array<double, 33> ax{};
    // Each interval holds 1/32 of the half-normal; what lies beyond ax[32], the quantile of 1 -
    // 2^-6, is the tail.
    for (int i = 1; i <= 32; ++i) ax[i] = i == 1 ? 0.0 : normal_quantile(0.5 + (i - 1) / 64.0);
    for (int i = 1; i <= 32; ++i) a[i] = seven_digits(ax[i]);
    for (int i = 1; i <= 31; ++i) {
      const double ti = (ax[i + 1] * ax[i + 1] - ax[i] * ax[i]) / 2;
      t[i] = seven_digits(ti);
      h[i] = seven_digits((ax[i + 1] - ax[i]) / (1 - ti));
      // d[i] leads from the quantile of 1 - 2^-i to that of 1 - 2^-(i+1), so d[6] starts at a[32].
      // snorm reads no lower index.
      d[i] = i <= 5 ? 0.0F
                    : seven_digits(normal_quantile(1 - std::ldexp(1.0, -(i + 1))) -
                                   normal_quantile(1 - std::ldexp(1.0, -i)));
    }
  }
};

const NormalTables& tables() {
  static const NormalTables tab;
  return tab;
}

}  // namespace randnos

float snorm() {
  const randnos::NormalTables& tab = randnos::tables();
  const auto& a = tab.a;
  const auto& d = tab.d;
  const auto& t = tab.t;
  const auto& h = tab.h;
  float u = ranf();
  // One uniform gives the sign, the interval and the place in it: 0.7 sets s = 1 and leaves 0.4,
  // and 32 * 0.4 = 12.8 means interval 12 with ustar = 0.8.
  const int s = u > 0.5F ? 1 : 0;
  u = u + u - static_cast<float>(s);
  u = 32.0F * u;
  int i = static_cast<int>(u);
  // A deviate of exactly 0.5 leaves s at 0 and gives u = 32, beyond the last interval.
  if (i == 32) i = 31;
  float aa = 0, w = 0, tt = 0, ustar = 0;
  if (i != 0) {
    // Centre.
    ustar = u - static_cast<float>(i);
    aa = a[i];
    for (;;) {
      if (ustar > t[i]) {
        w = (ustar - t[i]) * h[i];
        break;
      }
      u = ranf();
      w = u * (a[i + 1] - aa);
      tt = (0.5F * w + aa) * w;
      bool done = false;
      // Follows a falling run of uniforms that begins at tt: if ustar breaks the fall, w is kept;
      // if u does, the outer loop tries again with a new ustar.
      for (;;) {
        if (ustar > tt) {
          done = true;
          break;
        }
        u = ranf();
        if (ustar >= u) {
          tt = u;
          ustar = ranf();
          continue;
        }
        ustar = ranf();
        break;
      }
      if (done) break;
    }
  } else {
    // Tail.
    i = 6;
    aa = a[32];
    u = u + u;
    // Each doubling that stays below 1 moves one step outwards, halving the probability: u = 0.3
    // becomes 0.6, adds d[6], and stops at 1.2 with i = 7. The smallest uniform, 2^-31, ends at i
    // = 30, inside the table.
    while (u < 1.0F) {
      aa = aa + d[i];
      i = i + 1;
      u = u + u;
    }
    u = u - 1.0F;
    for (;;) {
      w = u * d[i];
      tt = (0.5F * w + aa) * w;
      bool done = false;
      // The same kind of run accepts w with probability exp(-tt), the fall of the normal density
      // from aa to aa + w, with no exponential evaluated.
      for (;;) {
        ustar = ranf();
        if (ustar > tt) {
          done = true;
          break;
        }
        u = ranf();
        if (ustar >= u) {
          tt = u;
          continue;
        }
        u = ranf();
        break;
      }
      if (done) break;
    }
  }
  const float y = aa + w;
  return s == 1 ? -y : y;
}

// ---- Seeds and wrappers -----------------------------------------------------------

void setseeds(std::int32_t seed1, std::int32_t seed2) { setall(seed1, seed2); }
std::int32_t irandno(std::int32_t low, std::int32_t high) { return ignuin(low, high); }
std::int32_t irandlarge() { return ignlgi(); }
double uniform() { return static_cast<double>(ranf()); }
// Standard exponential deviate, 4-byte real, by the method of Ahrens and
// Dieter (1972) that needs no logarithm: the integer part comes from the
// doublings of one uniform deviate, the fraction from the least of a run of
// further deviates, whose length follows the distribution q(k) = sum over
// i <= k of (ln 2)^i / i!.
float sexpo() {
  static constexpr float q[] = {0.6931472F, 0.9333737F, 0.9888778F, 0.9984959F,
                                0.9998293F, 0.9999833F, 0.9999986F, 0.9999999F};
  float a = 0.0F;
  float u = ranf();
  // Every doubling that stays below 1 adds ln 2: 0.3 becomes 0.6, a becomes 0.693, 1.2 ends the
  // loop, and the remaining 0.2 makes the result 0.893. A deviate of 0 would never end it, but
  // ranf gives none.
  for (u += u; u < 1.0F; u += u) a += q[0];
  u -= 1.0F;
  if (u <= q[0]) return a + u;
  std::size_t i = 0;
  float umin = ranf();
  do {
    const float ustar = ranf();
    if (ustar < umin) umin = ustar;
    ++i;
  } while (i < 7 && u > q[i]);
  return a + umin * q[0];
}

// Standard gamma deviate of shape a > 0, 4-byte real: for a >= 1 the method
// of Ahrens and Dieter (1982) built on a normal deviate (its quick
// acceptance, then the exact test with the series of the log ratio, then
// the double-exponential rejection step); below 1 their method of 1974
// (rejection from a mixture of a power and an exponential density).
float sgamma(float a) {
  if (a >= 1.0F) {
    constexpr float q1 = 4.166669E-2F, q2 = 2.083148E-2F, q3 = 8.01191E-3F, q4 = 1.44121E-3F,
                    q5 = -7.388E-5F, q6 = 2.4511E-4F, q7 = 2.424E-4F;
    constexpr float a1 = 0.3333333F, a2 = -0.250003F, a3 = 0.2000062F, a4 = -0.1662921F,
                    a5 = 0.1423657F, a6 = -0.1367177F, a7 = 0.1233795F;
    constexpr float e1 = 1.0F, e2 = 0.4999897F, e3 = 0.166829F, e4 = 4.07753E-2F, e5 = 1.0293E-2F;
    constexpr float sqrt32 = 5.656854F;
    const float s2 = a - 0.5F;
    const float s = std::sqrt(s2);
    const float d = sqrt32 - 12.0F * s;
    // Quick acceptance: x = s + t/2 with t standard normal.
    float t = snorm();
    float x = s + 0.5F * t;
    if (t >= 0.0F) return x * x;
    float u = ranf();
    // d is negative for a >= 1 (a = 1 gives -2.83) and so is t here, so the test reads u >= t^3 /
    // d: with a = 1, t = -0.5 is accepted from about u = 0.044 up.
    if (d * u <= t * t * t) return x * x;
    const float r = 1.0F / a;
    const float q0 = ((((((q7 * r + q6) * r + q5) * r + q4) * r + q3) * r + q2) * r + q1) * r;
    float b = 0.0F, si = 0.0F, c = 0.0F;
    if (a <= 3.686F) {
      b = 0.463F + s + 0.178F * s2;
      si = 1.235F;
      c = 0.195F / s - 0.079F + 0.16F * s;
    } else if (a <= 13.022F) {
      b = 1.654F + 7.6E-3F * s2;
      si = 1.68F / s + 0.275F;
      c = 6.2E-2F / s + 2.4E-2F;
    } else {
      b = 1.77F;
      si = 0.75F;
      c = 0.1515F / s;
    }
    // The log of the ratio of the gamma density to the normal one at t.
    auto logratio = [&](float tt) {
      // 1 + v equals x / s, so the logarithm needs x > 0, which both uses below see to first. For
      // small v the series replaces terms that would nearly cancel.
      const float v = tt / (s + s);
      if (std::fabs(v) <= 0.25F)
        return q0 + 0.5F * tt * tt * ((((((a7 * v + a6) * v + a5) * v + a4) * v + a3) * v + a2) * v + a1) * v;
      return q0 - s * tt + 0.25F * tt * tt + (s2 + s2) * std::log(1.0F + v);
    };
    if (x > 0.0F && std::log(1.0F - u) <= logratio(t)) return x * x;
    // Double-exponential rejection.
    for (;;) {
      const float e = sexpo();
      u = ranf();
      u = u + u - 1.0F;
      t = b + (u < 0.0F ? -si * e : si * e);
      // For a >= 1, s is at least 0.7071, so this bound keeps x at 0.347 or more and logratio
      // takes the logarithm of a positive number.
      if (t < -0.7187449F) continue;
      const float q = logratio(t);
      if (q <= 0.0F) continue;
      const float w = q <= 0.5F ? ((((e5 * q + e4) * q + e3) * q + e2) * q + e1) * q : std::exp(q) - 1.0F;
      if (c * std::fabs(u) > w * std::exp(e - 0.5F * t * t)) continue;
      x = s + 0.5F * t;
      return x * x;
    }
  }
  // 0.3678794 is 1/e. p < 1 chooses the power part, with g up to 1 accepted with probability
  // exp(-g); otherwise g is 1 or more and accepted with probability g^(a - 1).
  const float b = 1.0F + 0.3678794F * a;
  for (;;) {
    const float p = b * ranf();
    if (p < 1.0F) {
      const float g = std::exp(std::log(p) / a);
      if (sexpo() >= g) return g;
    } else {
      const float g = -std::log((b - p) / a);
      if (sexpo() >= (1.0F - a) * std::log(g)) return g;
    }
  }
}

float genchi(float df) {
  // Written as a negation so that a NaN is stopped too.
  if (!(df > 0.0F)) {
    std::cout << base::list_line("DF <= 0 in GENCHI - ABORT");
    std::cout << base::list_line("Value of DF: ", df);
    randnos::fatal("DF <= 0 in GENCHI - ABORT");
  }
  return 2.0F * sgamma(df / 2.0F);
}

double stdnormal() { return static_cast<double>(snorm()); }

double chisquare(double df) { return static_cast<double>(genchi(static_cast<float>(df))); }

std::int32_t second_seed_in_range(std::int32_t seed2) {
  constexpr std::int32_t limit = 2147483398;  // largest second seed accepted
  // The generator returns values up to 2147483562, beyond what the second sequence takes:
  // 2147483400 becomes 2.
  return seed2 > limit ? seed2 - limit : seed2;
}

namespace setup_randnos_impl {

// The two seeds of the seed file, in free format (separated by blanks,
// commas or line ends). Empty when the file holds them; otherwise what is
// wrong, with its line.
std::string read_seed_file(const std::string& name, std::int32_t& s1, std::int32_t& s2, int& s2_line) {
  require_regular_input(name);
  base::TextInputFile in(name);
  if (!in) return "the file cannot be opened";
  std::int32_t v[2] = {0, 0};
  int nread = 0;
  int lineno = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineno;
    for (char& c : line)
      if (c == ',' || c == '\t' || c == '\r') c = ' ';
    std::istringstream items(line);
    for (std::string item; items >> item;) {
      const std::string place = "line " + std::to_string(lineno) + ": ";
      if (nread == 2) return place + "\"" + item + "\" after the two seeds";
      char* end = nullptr;
      errno = 0;
      const long long value = std::strtoll(item.c_str(), &end, 10);
      if (end == item.c_str() || *end != '\0' || errno != 0 || value < -2147483648LL || value > 2147483647LL)
        return place + "\"" + item + "\" is not a whole number of at most 10 digits";
      v[nread++] = static_cast<std::int32_t>(value);
      s2_line = lineno;
    }
  }
  if (nread < 2) return nread == 0 ? std::string("the file holds no seeds") : std::string("the file holds one seed, not two");
  // Set only when the whole file is accepted; a faulty file leaves the caller's values as they
  // were.
  s1 = v[0];
  s2 = v[1];
  return std::string();
}

// Seeds that the generator cannot start from stop the run, naming the file
// and the line (the fixed seeds of --fixseeds replace them, and are not
// checked here).
void check_seed_range(const std::string& name, std::int32_t s1, std::int32_t s2, int line) {
  constexpr std::int32_t max1 = 2147483562;  // the moduli less 1
  constexpr std::int32_t max2 = 2147483398;
  // setall passes the seeds to mltmod, which takes only values above 0 and below the modulus.
  if (s1 >= 1 && s1 <= max1 && s2 >= 1 && s2 <= max2) return;
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, base::list_line("\"" + name + "\", line " + std::to_string(line) + ": the seeds", s1, s2,
                              "are out of range for the random-number generator"));
  errl.set(2, base::list_line(" ... the first seed must be from 1 to " + std::to_string(max1) +
                              ", the second from 1 to " + std::to_string(max2)));
  errl.set(3, base::list_line(" ... remove \"" + name +
                              "\" (the seeds then come from the clock), give seeds in these ranges,"
                              " or give --fixseeds"));
  write_errlines(1, 3, true);
}

std::int32_t clock_milliseconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() %
                                   1000);
}

}  // namespace setup_randnos_impl

void setup_randnos() {
  const std::string name(base::trim_right(filenames.rnseedfile));
  if (!ssimulation.seeds_set) {
    bool have = false;
    if (std::filesystem::exists(name)) {
      int line = 1;
      const std::string wrong =
          setup_randnos_impl::read_seed_file(name, ssimulation.iseed1, ssimulation.iseed2, line);
      have = wrong.empty();
      if (!have) {
        MessageBuffer& errl = errorlines.errl;
        errl.set(1, base::list_line("Error reading random seeds from \"" + name + "\" "));
        errl.set(2, base::list_line(" ... " + wrong));
        errl.set(3, base::list_line(" ... switching to initialisation from clock "));
        write_errlines(1, 3, false);
      } else if (!options.fixseeds) {
        setup_randnos_impl::check_seed_range(name, ssimulation.iseed1, ssimulation.iseed2, line);
      }
    }
    if (!have) {
      const std::int32_t ms = setup_randnos_impl::clock_milliseconds();
      // The generator runs here before setseeds; if unseeded, it starts from the built-in seeds of
      // ignlgi, and the clock only settles how many pairs, at most 999, are drawn. The last pair
      // is kept. ms can be 0, hence the lower bound of 1.
      const std::int32_t k = irandno(1, std::max(1, ms));
      for (std::int32_t i = 1; i <= k; ++i) {
        ssimulation.iseed1 = irandlarge();
        ssimulation.iseed2 = irandlarge();
      }
      ssimulation.iseed2 = second_seed_in_range(ssimulation.iseed2);
    }
    ssimulation.seeds_set = true;
  }
  if (options.fixseeds) ssimulation.iseed1 = ssimulation.iseed2 = 123456;

  MessageBuffer& errl = errorlines.errl;
  errl.set(1, base::list_line(options.gibbsonly ? "Run to generate Gibbs samples"
                                                : "Run to generate simulated values only"));
  // The pair must be reported here, since the loop below overwrites it.
  errl.set(2, base::list_line("\"Seed\" values used for random no. generator =", ssimulation.iseed1,
                              ssimulation.iseed2));
  write_errlines(1, 2, false);

  setseeds(ssimulation.iseed1, ssimulation.iseed2);
  // The last of 1 to 999 pairs goes to the file for the next run, and the deviates of this run go
  // on from that point in the stream. The first value needs no correction, as ignlgi stays within
  // the range of the first seed.
  const std::int32_t k = irandno(1, 999);
  for (std::int32_t i = 1; i <= k; ++i) {
    ssimulation.iseed1 = irandlarge();
    ssimulation.iseed2 = irandlarge();
  }
  // The stored pair must be one that the next run's seeding accepts.
  ssimulation.iseed2 = second_seed_in_range(ssimulation.iseed2);

  // Written under a temporary name and put in place whole.
  base::TextOutFile out(name);
  // Written with fixed seeds too, so an existing seed file is replaced in that case as well.
  out << base::list_line(ssimulation.iseed1, ssimulation.iseed2);
  out.commit();
}

}  // namespace tarsil
