// One iterate of the simplex search on functions written out here, each
// chosen so that the iterate makes one kind of move: every point the
// search evaluates, in order, and the polytope it ends with (through its
// best vertex, the gain in log L and the variance of the vertex values),
// against the moves of the method worked out below in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "estimation/maximisers/maximisers.h"
#include "scratch_dir.h"
#include "state/fixparameters.h"
#include "state/maximise.h"

namespace tarsil::testing {
namespace {

using Point = std::vector<double>;  // the two free parameters
using Function = std::function<double(double, double)>;

Point mix(double a, const Point& p, double b, const Point& q) { return {a * p[0] + b * q[0], a * p[1] + b * q[1]}; }

// One iterate of the method from the start s with relative step h: the
// vertices s + h s1 e1 (vertex 1), s + h s2 e2 (vertex 2) and s (vertex 3);
// best and worst (ties to vertex 3, then the lower number), the second
// worst; the centroid c of the two that are not the worst, w the worst:
//   reflection          r = 2c - w
//   expansion           e = 3c - 2w          (r below the best; e kept when below r)
//   outside contraction 1.5c - 0.5w          (r between the second worst and the worst)
//   inside contraction  0.5c + 0.5w          (r not below the worst)
//   shrink              (v + best) / 2 for every other vertex v in turn,
//                       when the contraction is not below r (outside) or
//                       the worst (inside).
struct Round {
  std::string move;
  std::vector<Point> evaluated;  // in order
  std::vector<Point> vertex;     // the polytope after the iterate, vertices 1..3
  std::vector<double> value;
  double best_before = 0;
};

Round one_round(const Function& f, const Point& s, double h) {
  Round r;
  r.vertex = {{s[0] + h * s[0], s[1]}, {s[0], s[1] + h * s[1]}, s};
  r.evaluated = {s, r.vertex[0], r.vertex[1]};
  for (const Point& v : r.vertex) r.value.push_back(f(v[0], v[1]));
  int best = 2, worst = 2;
  for (int k = 0; k < 2; ++k) {
    if (r.value[k] < r.value[best])
      best = k;
    else if (r.value[k] > r.value[worst])
      worst = k;
  }
  int second = -1;
  for (int k = 0; k < 3; ++k)
    if (k != worst && (second < 0 ? r.value[k] > r.value[best] : r.value[k] > r.value[second])) second = k;
  EXPECT_GE(second, 0) << "the case makes an invalid polytope";
  r.best_before = r.value[best];
  Point c{0, 0};
  for (int k = 0; k < 3; ++k)
    if (k != worst) c = mix(1, c, 0.5, r.vertex[k]);
  const Point& w = r.vertex[worst];
  const Point refl = mix(2, c, -1, w);
  const double fr = f(refl[0], refl[1]);
  r.evaluated.push_back(refl);
  auto replace_worst = [&](const Point& p, double v) {
    r.vertex[worst] = p;
    r.value[worst] = v;
  };
  if (fr >= r.value[best] && fr <= r.value[second]) {
    r.move = "reflection";
    replace_worst(refl, fr);
  } else if (fr < r.value[best]) {
    const Point e = mix(3, c, -2, w);
    const double fe = f(e[0], e[1]);
    r.evaluated.push_back(e);
    r.move = fe < fr ? "expansion" : "reflection after an expansion";
    if (fe < fr)
      replace_worst(e, fe);
    else
      replace_worst(refl, fr);
  } else {
    const bool outside = fr < r.value[worst];
    const Point con = outside ? mix(1.5, c, -0.5, w) : mix(0.5, c, 0.5, w);
    const double fc = f(con[0], con[1]);
    r.evaluated.push_back(con);
    const std::string kind = outside ? "outside contraction" : "inside contraction";
    if (fc < (outside ? fr : r.value[worst])) {
      r.move = kind;
      replace_worst(con, fc);
    } else {
      r.move = "shrink after an " + kind;
      const Point b = r.vertex[best];
      for (int k = 0; k < 3; ++k) {
        if (k == best) continue;
        r.vertex[k] = mix(0.5, r.vertex[k], 0.5, b);
        r.value[k] = f(r.vertex[k][0], r.vertex[k][1]);
        r.evaluated.push_back(r.vertex[k]);
      }
    }
  }
  return r;
}

class SimplexRound : public ScratchDirTest {
 protected:
  void TearDown() override {
    simplex_internal::evaluation_hook = nullptr;
    ScratchDirTest::TearDown();
  }
};

// The start (1, 2) and a relative step of 0.5 give the vertices (1.5, 2),
// (1, 3) and (1, 2); each function makes the move named. With a third
// parameter held between the two, the search moves only the free ones.
TEST_F(SimplexRound, EachMoveAgainstTheMethodWorkedOut) {
  struct Case {
    const char* move;
    Function f;
  };
  const Case cases[] = {
      {"reflection", [](double x, double y) { return (x + 1) * (x + 1) + 2 * (y - 1) * (y - 1); }},
      {"expansion", [](double x, double y) { return (x + 1) * (x + 1) + 2 * (y + 1) * (y + 1); }},
      {"reflection after an expansion",
       [](double x, double y) { return (x + 1) * (x + 1) + 2 * (y - 0.25) * (y - 0.25); }},
      {"outside contraction", [](double x, double y) { return (x + 0.5) * (x + 0.5) + 2 * (y - 1.75) * (y - 1.75); }},
      {"inside contraction", [](double x, double y) { return (x + 1) * (x + 1) + 2 * (y - 1.75) * (y - 1.75); }},
      // A ring-shaped valley and a saddle: the contraction gains nothing.
      {"shrink after an outside contraction",
       [](double x, double y) {
         const double d = (x - 1) * (x - 1) + (y - 1.25) * (y - 1.25) - 1;
         return d * d;
       }},
      {"shrink after an inside contraction", [](double x, double y) { return (x - 1) * (y - 2.25); }},
  };
  const Point start{1, 2};
  const double held_value = 7;
  for (const Case& c : cases) {
    const Round want = one_round(c.f, start, 0.5);
    ASSERT_EQ(want.move, c.move);
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.move) + (held ? ", a parameter held" : ""));
      const int n = held ? 3 : 2;
      const int second = held ? 3 : 2;  // the place of the second free parameter
      maximise = MaximiseBlock{};
      maximise.simplx_step = 0.5;
      maximise.simplx_its = 5;
      maximise.simplx_conv = 1e300;  // ends after one iterate
      fixparameters = FixparametersBlock{};
      if (held) {
        fixparameters.fixcovparm.assign(1, 3, false);
        fixparameters.fixcovparm(2) = true;
      }
      std::vector<Point> seen;
      simplex_internal::evaluation_hook = [&](const base::Vec<double>& x) {
        if (held) {
          EXPECT_EQ(x(2), held_value);
        }
        seen.push_back({x(1), x(second)});
        return c.f(x(1), x(second));
      };
      base::Vec<double> x(n, "x");
      x(1) = start[0];
      x(second) = start[1];
      if (held) x(2) = held_value;
      double fmin = 0;
      const Outcome r = capture([&] { simplex(fmin, x, n); });
      ASSERT_FALSE(r.stopped) << r.stop << r.out;
      EXPECT_NE(r.out.find("Simplex: no. of iterates     = 1\n"), std::string::npos) << r.out;

      ASSERT_EQ(seen.size(), want.evaluated.size());
      for (std::size_t k = 0; k < seen.size(); ++k)
        for (int i = 0; i < 2; ++i) EXPECT_NEAR(seen[k][i], want.evaluated[k][i], 1e-14) << "point " << k;
      // The best vertex after the iterate (ties to vertex 3, then the
      // lower number), the gain in log L, the sample variance of the three
      // vertex values.
      int best = 2;
      for (int k = 0; k < 2; ++k)
        if (want.value[k] < want.value[best]) best = k;
      EXPECT_NEAR(fmin, want.value[best], 1e-13);
      EXPECT_NEAR(x(1), want.vertex[best][0], 1e-14);
      EXPECT_NEAR(x(second), want.vertex[best][1], 1e-14);
      if (held) {
        EXPECT_EQ(x(2), held_value);
      }
      EXPECT_NEAR(maximise.cchanges(3, 1), -0.5 * (want.value[best] - want.best_before), 1e-13);
      const double mean = (want.value[0] + want.value[1] + want.value[2]) / 3;
      double ss = 0;
      for (double v : want.value) ss += (v - mean) * (v - mean);
      EXPECT_NEAR(maximise.cchanges(3, 2), ss / 2, 1e-12 * std::max(1.0, ss));
      EXPECT_TRUE(maximise.converged);
    }
  }
}

// A polytope of many vertices moves by its dimension n: beyond 15 free
// parameters it expands by 1 + 2/n in place of 2. On f(x) = x1 + sum over
// j >= 2 of j x_j / 1000 from x = 1 with relative step 1/2, the start is
// the best vertex and vertex 1 (x1 = 3/2) the worst; the centroid c of the
// others has c1 = 1 and c_j = 1 + 1/(2n), the reflection 2c - w falls below
// the best (f linear, descending along -x1), and the expansion
// c + g (c - w) below it again: e1 = 1 - g/2, e_j = 1 + (1 + g)/(2n), the
// last point of the iterate.
TEST_F(SimplexRound, ManyParametersExpandByTheirDimension) {
  struct Case {
    int n;
    double expansion;
  };
  for (const Case& c : {Case{15, 2.0}, Case{16, 1.0 + 2.0 / 16}, Case{17, 1.0 + 2.0 / 17}}) {
    SCOPED_TRACE(std::to_string(c.n) + " free parameters");
    maximise = MaximiseBlock{};
    maximise.simplx_step = 0.5;
    maximise.simplx_its = 5;
    maximise.simplx_conv = 1e300;  // ends after one iterate
    maximise.aiconv_like = 5e-4;
    fixparameters = FixparametersBlock{};
    const auto f = [&](const base::Vec<double>& x) {
      double v = x(1);
      for (int j = 2; j <= c.n; ++j) v += j * x(j) / 1000.0;
      return v;
    };
    std::vector<std::vector<double>> seen;
    simplex_internal::evaluation_hook = [&](const base::Vec<double>& x) {
      seen.emplace_back();
      for (int j = 1; j <= c.n; ++j) seen.back().push_back(x(j));
      return f(x);
    };
    base::Vec<double> x(c.n, "x");
    for (int j = 1; j <= c.n; ++j) x(j) = 1.0;
    double fmin = 0;
    const Outcome r = capture([&] { simplex(fmin, x, c.n); });
    ASSERT_FALSE(r.stopped) << r.stop << r.out;
    // The start, its n vertices, the reflection and the expansion.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.n + 3));
    const std::vector<double>& e = seen.back();
    EXPECT_NEAR(e[0], 1.0 - c.expansion / 2, 1e-14);
    for (int j = 2; j <= c.n; ++j) EXPECT_NEAR(e[static_cast<std::size_t>(j - 1)], 1.0 + (1.0 + c.expansion) / (2 * c.n), 1e-14);
    EXPECT_NEAR(x(1), e[0], 1e-14);
    EXPECT_NEAR(fmin, f(x), 1e-14);
  }
}

// A start whose best vertex gains nothing stalls beyond 15 free
// parameters: from the minimum of sum (x_i - 1)^2, with no criterion on
// the vertex values to meet (0), its best vertex stays the start, and the
// start ends after 5n + 1 iterates as one that met its criterion (the
// first 5n + 1 best values, the last 5n after the first, gained 0 in
// log L, below AI-REML's criterion); up to 15 it goes on to its limit.
TEST_F(SimplexRound, AStartWhoseBestVertexGainsNothingStallsBeyondFifteenFreeParameters) {
  struct Case {
    int n;
    int iterates;  // made
    bool stalled;
  };
  for (const Case& c : {Case{15, 300, false}, Case{16, 81, true}, Case{17, 86, true}}) {
    SCOPED_TRACE(std::to_string(c.n) + " free parameters");
    maximise = MaximiseBlock{};
    maximise.simplx_step = 0.2;
    maximise.simplx_its = 300;
    maximise.simplx_conv = 0.0;
    maximise.aiconv_like = 5e-4;
    fixparameters = FixparametersBlock{};
    simplex_internal::evaluation_hook = [&](const base::Vec<double>& x) {
      double v = 0;
      for (int j = 1; j <= c.n; ++j) v += (x(j) - 1.0) * (x(j) - 1.0);
      return v;
    };
    base::Vec<double> x(c.n, "x");
    for (int j = 1; j <= c.n; ++j) x(j) = 1.0;
    double fmin = -1;
    std::int32_t made = 0;
    const Outcome r = capture([&] { made = simplex(fmin, x, c.n); });
    ASSERT_FALSE(r.stopped) << r.stop << r.out;
    EXPECT_EQ(made, c.iterates) << r.out;
    EXPECT_EQ(fmin, 0.0);
    for (int j = 1; j <= c.n; ++j) EXPECT_EQ(x(j), 1.0);
    EXPECT_EQ(maximise.converged, c.stalled);
    const std::string said = "Simplex: the best vertex gained less than 0.0005 in log L over the last " +
                             std::to_string(5 * c.n) + " iterates (" + std::to_string(c.n) +
                             " free parameters): the polytope has stalled\n";
    EXPECT_EQ(r.out.find(said) != std::string::npos, c.stalled) << r.out;
  }
}

}  // namespace
}  // namespace tarsil::testing
