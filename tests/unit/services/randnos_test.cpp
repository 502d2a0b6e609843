// The random-number generator and the run's seeds. Every expected value is
// worked by hand (64-bit arithmetic in the test) from the two recurrences
// x(k+1) = 40014 x(k) mod 2147483563 and y(k+1) = 40692 y(k) mod 2147483399.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "scratch_dir.h"
#include "services/randnos.h"
#include "state/ssimulation.h"

namespace tarsil {
namespace {

using testing::capture;

// The combined generator written directly with 64-bit products.
struct HandGenerator {
  std::int64_t x, y;
  std::int32_t next() {
    x = 40014 * x % 2147483563;
    y = 40692 * y % 2147483399;
    std::int64_t z = x - y;
    if (z < 1) z += 2147483562;
    return static_cast<std::int32_t>(z);
  }
};

std::int64_t powmod(std::int64_t a, std::int64_t e, std::int64_t m) {
  std::int64_t r = 1;
  a %= m;
  while (e > 0) {
    if (e & 1) r = static_cast<std::int64_t>((__int128)r * a % m);
    a = static_cast<std::int64_t>((__int128)a * a % m);
    e >>= 1;
  }
  return r;
}

class Generator : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    reset_generator();
    ssimulation = SsimulationBlock{};
  }
  void TearDown() override {
    reset_generator();
    ssimulation = SsimulationBlock{};
    ScratchDirTest::TearDown();
  }
};

TEST_F(Generator, IntegersFollowTheRecurrences) {
  setall(123456, 123456);
  EXPECT_EQ(ignlgi(), 2063780066);
  EXPECT_EQ(ignlgi(), 619801102);
  EXPECT_EQ(ignlgi(), 1642801026);

  // The same from the hand recurrences, further along, for both default and
  // given seeds (a second setall restarts the stream).
  for (auto [s1, s2] : {std::pair{123456, 123456}, std::pair{1234567890, 123456789},
                        std::pair{2147483562, 2147483398}, std::pair{1, 1}}) {
    setall(s1, s2);
    HandGenerator hand{s1, s2};
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(ignlgi(), hand.next()) << s1 << " " << s2 << " at " << k;
  }

  // Without any seeding the stream is that of 1234567890, 123456789.
  reset_generator();
  EXPECT_EQ(ignlgi(), 695163044);
  EXPECT_EQ(ignlgi(), 696626468);
  EXPECT_EQ(ignlgi(), 1059541850);
}

TEST_F(Generator, ModularProductIsExact) {
  // Against 128-bit products, across the ranges of a and s, both moduli.
  const std::int32_t moduli[] = {2147483563, 2147483399};
  const std::int32_t as[] = {1, 2, 40014, 40692, 32767, 32768, 32769, 1073741824, 2082007225,
                             784306273, 2147483398};
  const std::int32_t ss[] = {1, 7, 53668, 65535, 123456789, 2147483397};
  for (std::int32_t m : moduli)
    for (std::int32_t a : as)
      for (std::int32_t s : ss)
        EXPECT_EQ(mltmod(a, s, m), static_cast<std::int32_t>((__int128)a * s % m)) << a << " " << s << " " << m;
  // The jump between virtual generators is a^(2^50).
  EXPECT_EQ(powmod(40014, std::int64_t{1} << 50, 2147483563), 2082007225);
  EXPECT_EQ(powmod(40692, std::int64_t{1} << 50, 2147483399), 784306273);
}

TEST_F(Generator, UniformAndNormalDeviates) {
  setall(123456, 123456);
  const float u[] = {ranf(), ranf(), ranf()};
  EXPECT_FLOAT_EQ(u[0], 0.9610225F);
  EXPECT_FLOAT_EQ(u[1], 0.2886174F);
  EXPECT_FLOAT_EQ(u[2], 0.7649888F);
  // ranf is the integer times 2^-31 in single precision.
  EXPECT_EQ(u[0], static_cast<float>(2063780066) * std::ldexp(1.0F, -31));

  setall(123456, 123456);
  EXPECT_NEAR(snorm(), -1.585132, 5e-7);
  EXPECT_NEAR(snorm(), 0.7478774, 5e-7);
  EXPECT_NEAR(snorm(), -0.6724555, 5e-7);
  // Each of those three took exactly one uniform: the fourth integer follows.
  HandGenerator hand{123456, 123456};
  for (int k = 0; k < 3; ++k) hand.next();
  EXPECT_EQ(ignlgi(), hand.next());

  // Hand value of the first deviate: u = 0.9610225 folds to interval 29,
  // which is accepted at once: y = a(29) + (u* - t(29)) h(29).
  {
    const double a29 = 1.534121, t29 = 0.2276241, a30 = 1.675940;
    const double uu = 32 * (2 * 0.9610225 - 1);
    const double ustar = uu - 29;
    const double h29 = (a30 - a29) / (1 - t29);
    EXPECT_NEAR(-(a29 + (ustar - t29) * h29), -1.585132, 2e-6);
  }

  // Moments of many deviates, and uniforms never at 0 or 1.
  setall(98765, 4321);
  const int n = 200000;
  double s1 = 0, s2 = 0, s4 = 0;
  int tail = 0;
  for (int k = 0; k < n; ++k) {
    const double z = snorm();
    s1 += z;
    s2 += z * z;
    s4 += z * z * z * z;
    if (std::abs(z) > 2.153875) ++tail;
  }
  EXPECT_NEAR(s1 / n, 0.0, 4 * std::sqrt(1.0 / n));
  EXPECT_NEAR(s2 / n, 1.0, 4 * std::sqrt(2.0 / n));
  EXPECT_NEAR(s4 / n, 3.0, 4 * std::sqrt(96.0 / n));
  // P(|z| > a(32)) = 1/32.
  EXPECT_NEAR(static_cast<double>(tail) / n, 1.0 / 32, 4 * std::sqrt(1.0 / 32 / n));
  for (int k = 0; k < 100000; ++k) {
    const float v = ranf();
    ASSERT_GT(v, 0.0F);
    ASSERT_LT(v, 1.0F);
  }
}

TEST_F(Generator, BoundedIntegers) {
  setall(123456, 123456);
  EXPECT_EQ(ignuin(5, 5), 5);
  EXPECT_EQ(irandno(7, 7), 7);
  EXPECT_EQ(ignlgi(), 2063780066);  // no draw was made

  // low + ((v - 1) mod n), redrawing above (2147483561 div n) n.
  setall(123456, 123456);
  HandGenerator hand{123456, 123456};
  for (int k = 1; k <= 200; ++k) {
    const std::int32_t n = 1 + k * 7919;
    const std::int32_t maxnow = (2147483561 / n) * n;
    std::int32_t v = 0;
    do v = hand.next() - 1;
    while (v > maxnow);
    ASSERT_EQ(ignuin(-3, -3 + n - 1), -3 + v % n);
  }

  auto r = capture([] { (void)ignuin(1, 0); });
  EXPECT_REFUSAL(r, "LOW > HIGH in IGNUIN");
  EXPECT_NE(r.out.find(" Abort on Fatal ERROR"), std::string::npos);
  r = capture([] { (void)ignuin(-2147483647, 1); });
  EXPECT_REFUSAL(r, "( HIGH - LOW ) > 2,147,483,561 in IGNUIN");
}

TEST_F(Generator, SeedsOutOfRangeStop) {
  for (auto [s1, s2] : {std::pair{0, 1}, std::pair{1, 2147483399}, std::pair{2147483563, 5}, std::pair{-4, 9}}) {
    auto r = capture([&] { setall(s1, s2); });
    EXPECT_REFUSAL(r, " A, M, S out of order in MLTMOD - ABORT!");
    EXPECT_NE(r.out.find("MLTMOD requires: 0 < A < M; 0 < S < M"), std::string::npos);
  }
  EXPECT_EQ(second_seed_in_range(2147483398), 2147483398);
  EXPECT_EQ(second_seed_in_range(2147483399), 1);
  EXPECT_EQ(second_seed_in_range(2147483562), 164);
}

std::string file_text(const std::string& name) {
  std::ifstream in(name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

// Seeds reported, the generator's state after the call, and the stored pair.
struct SeedRun {
  testing::Outcome outcome;
  std::int32_t next = 0;
  std::int32_t stored1 = 0, stored2 = 0;
};

SeedRun run_setup() {
  SeedRun r;
  r.outcome = capture([] { setup_randnos(); });
  if (!r.outcome.stopped) {
    r.next = ignlgi();
    std::istringstream in(file_text("RandomSeeds"));
    in >> r.stored1 >> r.stored2;
  }
  return r;
}

TEST_F(Generator, SeedsFromTheSeedFile) {
  for (const char* text : {"12345 67890\n", "12345,67890", "12345\n67890\n", " 12345 67890 \n\n"}) {
    reset_generator();
    ssimulation = SsimulationBlock{};
    write_file("RandomSeeds", text);
    const SeedRun r = run_setup();
    ASSERT_FALSE(r.outcome.stopped) << r.outcome.stop;
    EXPECT_NE(r.outcome.out.find("Run to generate simulated values only"), std::string::npos);
    EXPECT_NE(r.outcome.out.find("\"Seed\" values used for random no. generator = 12345 67890"),
              std::string::npos)
        << r.outcome.out;
    // Seeded with the pair, advanced by one draw of k and k pairs: the stored
    // pair is the last pair drawn, and the next draw follows it.
    HandGenerator hand{12345, 67890};
    const std::int32_t v = hand.next() - 1;
    const std::int32_t k = 1 + v % 999;
    ASSERT_LE(v, (2147483561 / 999) * 999);
    std::int32_t p1 = 0, p2 = 0;
    for (int i = 0; i < k; ++i) {
      p1 = hand.next();
      p2 = hand.next();
    }
    EXPECT_EQ(r.stored1, p1);
    EXPECT_EQ(r.stored2, second_seed_in_range(p2));
    EXPECT_EQ(r.next, hand.next());
    EXPECT_EQ(ssimulation.iseed1, r.stored1);
    EXPECT_TRUE(ssimulation.seeds_set);
  }
  // A second call in the same run does not read the file again.
  write_file("RandomSeeds", "5 5\n");
  const std::int32_t before1 = ssimulation.iseed1, before2 = ssimulation.iseed2;
  const SeedRun again = run_setup();
  EXPECT_NE(again.outcome.out.find(base::list_line("\"Seed\" values used for random no. generator =", before1, before2)
                                       .substr(1, 60)),
            std::string::npos);
}

TEST_F(Generator, BadOrMissingSeedFileSeedsFromTheClock) {
  const struct {
    const char* text;  // nullptr: no seed file
    const char* why;   // the line that says what is wrong with it
  } cases[] = {
      {"", "the file holds no seeds"},
      {"42\n", "the file holds one seed, not two"},
      {"seed one\n", "line 1: \"seed\" is not a whole number"},
      {"1.5 2\n", "line 1: \"1.5\" is not a whole number"},
      {"12345 1e308\n", "line 1: \"1e308\" is not a whole number"},
      // Nothing after the two seeds is passed over.
      {" 12345 67890 777\n", "line 1: \"777\" after the two seeds"},
      {"12345 67890\n12345 67890\n", "line 2: \"12345\" after the two seeds"},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    const char* text = c.text;
    SCOPED_TRACE(text ? text : "(no file)");
    reset_generator();
    ssimulation = SsimulationBlock{};
    std::filesystem::remove("RandomSeeds");
    if (text) write_file("RandomSeeds", text);
    const SeedRun r = run_setup();
    ASSERT_FALSE(r.outcome.stopped) << r.outcome.stop;
    const bool said = r.outcome.out.find(" Error reading random seeds from \"RandomSeeds\"\n") != std::string::npos;
    EXPECT_EQ(said, text != nullptr) << r.outcome.out;
    if (said) {
      EXPECT_NE(r.outcome.out.find(std::string(" ... ") + c.why), std::string::npos) << r.outcome.out;
      EXPECT_NE(r.outcome.out.find(" ... switching to initialisation from clock\n"), std::string::npos);
      // The warning is in the log too.
      EXPECT_NE(file_text("TARSIL.log").find(std::string(" ... ") + c.why), std::string::npos);
    }
    EXPECT_GE(r.stored1, 1);
    EXPECT_GE(r.stored2, 1);
    EXPECT_LE(r.stored2, 2147483398);
    // The clock's seeds are a pair of the default stream, after the draw
    // of the number of steps (none when the clock's milliseconds are 0 or
    // 1: the steps are then drawn from 1 .. 1, which takes no number), so
    // any two neighbours of the stream's first two thousand numbers.
    const std::string key = "generator =";
    const auto at = r.outcome.out.find(key);
    ASSERT_NE(at, std::string::npos);
    std::istringstream rep(r.outcome.out.substr(at + key.size()));
    std::int32_t rep1 = 0, rep2 = 0;
    rep >> rep1 >> rep2;
    HandGenerator hand{1234567890, 123456789};
    bool found = false;
    for (std::int32_t i = 0, a = hand.next(); i < 2000 && !found; ++i) {
      const std::int32_t b = hand.next();
      found = a == rep1 && second_seed_in_range(b) == rep2;
      a = b;
    }
    EXPECT_TRUE(found) << rep1 << " " << rep2;
  }
}

TEST_F(Generator, FixedSeedsGiveTheSameStream) {
  write_file("RandomSeeds", "12345 67890\n");
  options.fixseeds = true;
  const SeedRun first = run_setup();
  EXPECT_NE(first.outcome.out.find("generator = 123456 123456"), std::string::npos) << first.outcome.out;
  reset_generator();
  ssimulation = SsimulationBlock{};
  const SeedRun second = run_setup();
  EXPECT_EQ(first.next, second.next);
  EXPECT_EQ(first.stored1, second.stored1);
  EXPECT_EQ(first.stored2, second.stored2);

  // The reported seeds, put into the seed file, reproduce a run.
  options.fixseeds = false;
  reset_generator();
  ssimulation = SsimulationBlock{};
  write_file("RandomSeeds", "2147483562 2147483398\n");
  const SeedRun a = run_setup();
  reset_generator();
  ssimulation = SsimulationBlock{};
  write_file("RandomSeeds", "2147483562 2147483398\n");
  const SeedRun b = run_setup();
  EXPECT_EQ(a.next, b.next);

  // Seeds the generator cannot start from stop the run, naming the file,
  // the line and the remedies; --fixseeds replaces them.
  for (const char* text : {"-5 -7\n", "0 0\n", "0 5\n", "5\n\n2147483399\n", "2147483563 1\n"}) {
    SCOPED_TRACE(text);
    for (const bool fixed : {false, true}) {
      reset_generator();
      ssimulation = SsimulationBlock{};
      options.fixseeds = fixed;
      write_file("RandomSeeds", text);
      const SeedRun bad = run_setup();
      if (fixed) {
        EXPECT_FALSE(bad.outcome.stopped) << bad.outcome.stop;
        continue;
      }
      EXPECT_REFUSAL(bad.outcome, std::string(" \"RandomSeeds\", line ") + (text[0] == '5' ? "3" : "1") + ": the seeds");
      EXPECT_REFUSAL(bad.outcome, "are out of range for the random-number generator");
      EXPECT_REFUSAL(bad.outcome, " ... the first seed must be from 1 to 2147483562, the second from 1 to 2147483398");
      EXPECT_REFUSAL(bad.outcome, " ... remove \"RandomSeeds\" (the seeds then come from the clock), give seeds in"
                                  " these ranges, or give --fixseeds");
      EXPECT_EQ(bad.outcome.out.find("MLTMOD"), std::string::npos);
    }
  }
  options.fixseeds = false;
}

// Chi-square deviates: the quick acceptance of the normal-based method
// worked from the stream by hand, the refusal of df <= 0, and, for shapes
// in each range of the method's constants and below 1, the mean, the
// variance and the probability below df against the distribution's own
// values.
TEST_F(Generator, ChiSquareDeviates) {
  // df = 200: shape 100, s = sqrt(99.5), d = 5.656854 - 12 s.
  setall(123456, 123456);
  const float t = snorm(), u = ranf();
  const float s = std::sqrt(99.5F), d = 5.656854F - 12.0F * s;
  ASSERT_LT(t, 0.0F);
  ASSERT_LE(d * u, t * t * t);  // accepted on the first uniform deviate
  const float x = s + 0.5F * t;
  setall(123456, 123456);
  EXPECT_FLOAT_EQ(genchi(200.0F), 2.0F * x * x);
  setall(123456, 123456);
  (void)snorm();
  (void)ranf();
  const std::int32_t after = ignlgi();
  setall(123456, 123456);
  EXPECT_EQ(chisquare(200.0), static_cast<double>(2.0F * x * x));
  EXPECT_EQ(ignlgi(), after);  // one normal and one uniform deviate used

  for (const float bad : {0.0F, -1.5F}) {
    auto r = capture([&] { (void)genchi(bad); });
    EXPECT_REFUSAL(r, "DF <= 0 in GENCHI - ABORT");
    EXPECT_NE(r.out.find("Value of DF: "), std::string::npos);
  }
  auto r = capture([] { (void)chisquare(1e-50); });  // narrows to 0
  EXPECT_REFUSAL(r, "DF <= 0 in GENCHI - ABORT");

  // P(X <= x) of the chi-square distribution with integer df.
  auto cdf = [](int df, double x) {
    const double h = x / 2;
    double p = 0;
    if (df % 2 == 0) {
      double term = 1;
      for (int k = 0; k < df / 2; ++k) {
        p += term;
        term *= h / (k + 1);
      }
      return 1 - std::exp(-h) * p;
    }
    for (int k = 1; k <= (df - 1) / 2; ++k) p += std::pow(h, k - 0.5) / std::tgamma(k + 0.5);
    return std::erf(std::sqrt(h)) - std::exp(-h) * p;
  };
  setall(987654, 123123);
  const int n = 20000;
  for (const int df : {1, 2, 5, 10, 40}) {
    double sum = 0, sq = 0;
    int below = 0;
    for (int i = 0; i < n; ++i) {
      const double v = chisquare(df);
      ASSERT_GT(v, 0.0);
      sum += v;
      sq += v * v;
      below += v <= df;
    }
    const double mean = sum / n, var = (sq - n * mean * mean) / (n - 1);
    EXPECT_NEAR(mean, df, 4 * std::sqrt(2.0 * df / n)) << df;
    // sd of the sample variance: sqrt((mu4 - sigma^4) / n), mu4 = 12 df (df + 4)
    EXPECT_NEAR(var, 2.0 * df, 4 * std::sqrt((12.0 * df * (df + 4) - 4.0 * df * df) / n)) << df;
    const double p = cdf(df, df);
    EXPECT_NEAR(static_cast<double>(below) / n, p, 4 * std::sqrt(p * (1 - p) / n)) << df;
  }
  // A shape below 1 besides: df = 0.6, mean 0.6 and variance 1.2.
  double sum = 0, sq = 0;
  for (int i = 0; i < n; ++i) {
    const double v = chisquare(0.6);
    sum += v;
    sq += v * v;
  }
  const double mean = sum / n, var = (sq - n * mean * mean) / (n - 1);
  EXPECT_NEAR(mean, 0.6, 4 * std::sqrt(1.2 / n));
  EXPECT_NEAR(var, 1.2, 4 * std::sqrt((12.0 * 0.6 * 4.6 - 4 * 0.36) / n));
}

// Exponential deviates: the fraction from a single deviate, worked by hand,
// and the first two moments over many draws.
TEST_F(Generator, ExponentialDeviates) {
  setall(123456, 123456);
  const float u = ranf();  // 0.9610225: one doubling, fraction 0.922045 > ln 2
  float umin = ranf();
  const float u2 = 2 * u - 1;
  const float q[] = {0.6931472F, 0.9333737F, 0.9888778F, 0.9984959F, 0.9998293F, 0.9999833F, 0.9999986F, 0.9999999F};
  std::size_t k = 0;
  do {
    umin = std::min(umin, ranf());
    ++k;
  } while (k < 7 && u2 > q[k]);
  setall(123456, 123456);
  EXPECT_FLOAT_EQ(sexpo(), umin * q[0]);
  setall(31, 41);
  const int n = 20000;
  double sum = 0, sq = 0;
  for (int i = 0; i < n; ++i) {
    const double v = sexpo();
    sum += v;
    sq += v * v;
  }
  const double mean = sum / n, var = (sq - n * mean * mean) / (n - 1);
  EXPECT_NEAR(mean, 1.0, 4 * std::sqrt(1.0 / n));
  EXPECT_NEAR(var, 1.0, 4 * std::sqrt(8.0 / n));
}

}  // namespace
}  // namespace tarsil
