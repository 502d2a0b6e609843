// EM rounds of REML estimation on small animal models, against the REML
// maximum found in the test by Newton steps on the dense log likelihood
// (V form of dense_likelihood.h, derivatives by central differences); and
// the kernels of a round against small worked cases.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "estimation/em/em_algorithm.h"
#include "estimation/maximisers/maximisers.h"
#include "likelihood_fixture.h"
#include "state/fixparameters.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/residualvars.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

namespace {

using Params = std::vector<double>;

// Newton steps on f (a -2 log L) from x, with the gradient and Hessian by
// central differences; returns the minimiser.
Params dense_minimum(const std::function<double(const Params&)>& f, Params x) {
  const std::size_t n = x.size();
  for (int it = 0; it < 12; ++it) {
    std::vector<double> h(n);
    for (std::size_t i = 0; i < n; ++i) h[i] = 1e-4 * std::max(0.05, std::abs(x[i]));
    const double f0 = f(x);
    std::vector<double> g(n);
    Dense hess(static_cast<int>(n));
    auto at = [&](std::size_t i, double di, std::size_t j, double dj) {
      Params y = x;
      y[i] += di;
      y[j] += dj;
      return f(y);
    };
    for (std::size_t i = 0; i < n; ++i) {
      const double fp = at(i, h[i], i, 0.0), fm = at(i, -h[i], i, 0.0);
      g[i] = (fp - fm) / (2 * h[i]);
      hess(static_cast<int>(i), static_cast<int>(i)) = (fp - 2 * f0 + fm) / (h[i] * h[i]);
      for (std::size_t j = 0; j < i; ++j) {
        const double v = (at(i, h[i], j, h[j]) - at(i, h[i], j, -h[j]) - at(i, -h[i], j, h[j]) +
                          at(i, -h[i], j, -h[j])) /
                         (4 * h[i] * h[j]);
        hess(static_cast<int>(i), static_cast<int>(j)) = hess(static_cast<int>(j), static_cast<int>(i)) = v;
      }
    }
    Dense hi = spd_inverse(hess);
    double step = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double d = 0.0;
      for (std::size_t j = 0; j < n; ++j) d += hi(static_cast<int>(i), static_cast<int>(j)) * g[j];
      x[i] -= d;
      step = std::max(step, std::abs(d) / (std::abs(x[i]) + 1e-3));
    }
    if (step < 1e-9) break;
  }
  return x;
}

// The upper triangle by rows of an order-q matrix as a full matrix.
Dense upper(int q, const double* v) {
  Dense m(q);
  int k = 0;
  for (int i = 0; i < q; ++i)
    for (int j = i; j < q; ++j) m(i, j) = m(j, i) = v[k++];
  return m;
}

// Animals 1..160: 40 founders, then 120 offspring of 10 sires and 30
// dams in two generations; records on the offspring, two traits with
// genetic (1.0, 0.5, 0.8) and residual (1.2, 0.3, 0.9) covariances, herd
// effects, some values missing.
std::vector<Animal> simulated_animals() {
  std::mt19937 gen(20261218);
  auto normal = [&] {
    const double u1 = (gen() + 1.0) / 4294967297.0, u2 = (gen() + 1.0) / 4294967297.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  std::vector<Animal> a;
  std::vector<std::array<double, 2>> bv(161);
  for (int i = 1; i <= 160; ++i) {
    Animal x{i, 0, 0, 10 + i % 4, 1 + i % 2, {-99, -99, -99}};
    if (i > 40) {
      x.sire = i <= 100 ? 1 + i % 10 : 41 + (i % 12);
      x.dam = i <= 100 ? 11 + i % 30 : 60 + (i % 25);
    }
    // Mendelian sampling with the genetic covariance matrix (Cholesky).
    const double z1 = normal(), z2 = normal();
    double g1 = 1.0 * z1, g2 = 0.5 * z1 + std::sqrt(0.8 - 0.25) * z2;
    if (x.sire > 0) {
      const double s = std::sqrt(0.5);
      g1 = 0.5 * (bv[x.sire][0] + bv[x.dam][0]) + s * g1;
      g2 = 0.5 * (bv[x.sire][1] + bv[x.dam][1]) + s * g2;
    }
    bv[i] = {g1, g2};
    if (i > 40) {
      const double e1 = std::sqrt(1.2) * normal();
      const double e2 = 0.3 / std::sqrt(1.2) * (e1 / std::sqrt(1.2)) * std::sqrt(1.2) +
                        std::sqrt(0.9 - 0.09 / 1.2) * normal();
      const double herd = 0.5 * (x.herd - 10);
      if (i % 9 != 4) x.y[0] = 10.0 + herd + g1 + e1;
      if (i % 7 != 2) x.y[1] = 5.0 - herd + g2 + e2;
    }
    a.push_back(x);
  }
  return a;
}

std::string sim_ped_text() {
  std::ostringstream s;
  for (const Animal& a : simulated_animals()) s << a.id << " " << a.sire << " " << a.dam << "\n";
  return s.str();
}

std::string sim_data_text() {
  std::ostringstream s;
  s.precision(17);
  for (const Animal& a : simulated_animals())
    if (a.id > 40)
      s << a.id << " " << a.dam << " " << a.herd << " " << a.sex << " " << a.y[0] << " " << a.y[1] << " " << a.y[2]
        << "\n";
  return s.str();
}

std::vector<PedLine> sim_pedigree() {
  std::vector<PedLine> p;
  for (const Animal& a : simulated_animals()) p.push_back({a.id, a.sire, a.dam});
  return p;
}

}  // namespace

class EmRounds : public Likelihood {
 protected:
  void SetUp() override {
    Likelihood::SetUp();
#ifdef _OPENMP
    omp_set_num_threads(1);  // small models: threads only cost on a loaded machine
#endif
  }
  // The starting evaluation as the driver makes it, then the EM phase:
  // rounds one at a time first (each may not lose log L), then on to
  // convergence. Returns the log L of the best point.
  static double run_em(int single_rounds, int most_rounds) {
    maximise.emconv_like = 1e-9;
    const Value start = evaluate(1);
    maximise.converged = false;
    maximise.cchanges.fill(0.0);
    std::int32_t iter = 0;
    double xlike = start.logl;
    for (int r = 0; r < single_rounds; ++r) {
      const Outcome out = capture([&] { em_algorithm(Maximiser::em, false, 1, iter, xlike, 0.0); });
      EXPECT_FALSE(out.stopped) << out.stop << out.out;
      EXPECT_GE(maximise.cchanges(3, 1), -1e-9) << "round " << iter << " lost log L";
      EXPECT_EQ(out.out.find("wrong step"), std::string::npos) << out.out;
      EXPECT_EQ(iter, r + 1);
      xlike = estimates.xbest;
      if (::testing::Test::HasFailure()) return xlike;
    }
    const Outcome out = capture([&] { em_algorithm(Maximiser::em, false, most_rounds, iter, xlike, 0.0); });
    EXPECT_FALSE(out.stopped) << out.stop << out.out;
    EXPECT_EQ(out.out.find("wrong step"), std::string::npos) << out.out;
    EXPECT_TRUE(maximise.converged) << "after " << iter << " rounds";
    // Whether the rounds converged, the driver's check by AI-REML says.
    EXPECT_NE(out.out.find("*** (PX-) EM rounds met their criterion"), std::string::npos);
    return estimates.xbest;
  }
};

// One trait: herd and sex fixed, the animal with its relationship matrix;
// unweighted, with residual weights (the residual variance of a record
// times its weight) and with design weights (its design times the weight,
// the observation on its own scale).
struct EmWeights {
  const char* name;
  const char* mode;  // of the WEIGHT line; "" unweighted
  friend std::ostream& operator<<(std::ostream& o, const EmWeights& c) { return o << c.name; }
};
class EmRoundsUni : public EmRounds, public ::testing::WithParamInterface<EmWeights> {};

TEST_P(EmRoundsUni, AnimalModelReachesTheRemlMaximum) {
  const std::string mode = GetParam().mode;
  const bool design = mode == "DESI";
  auto weight = [](int id) { return 0.4 + (id % 5) * 0.3; };
  std::string par = std::string(data_columns) +
                    "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
                    "VAR animal 1\n0.5\nVAR residual 1\n2.0\n";
  std::string dat = sim_data_text();
  if (!mode.empty()) {
    par.replace(par.find("y1\n"), 3, "wt\ny1\n");
    par += "SPECIAL\nWEIGHT wt " + mode + "\nEND\n";
    std::ostringstream s;
    s.precision(17);
    for (const Animal& a : simulated_animals())
      if (a.id > 40)
        s << a.id << " " << a.dam << " " << a.herd << " " << a.sex << " " << weight(a.id) << " " << a.y[0] << " "
          << a.y[1] << " " << a.y[2] << "\n";
    dat = s.str();
  }
  set_up(par, {{"d.dat", dat}, {"p.ped", sim_ped_text()}}, {"--emalg"});
  EXPECT_EQ(options.weighted, !mode.empty());
  ASSERT_EQ(estimates.nparm, 2);
  const double got = run_em(5, 3000);

  std::vector<double> ys;
  for (const Animal& a : simulated_animals())
    if (a.id > 40 && a.y[0] != -99) ys.push_back(a.y[0]);
  const Dense arel = relationship(sim_pedigree(), animal_ids(1));
  auto m2 = [&](const Params& p) {  // p: animal variance, residual variance
    DenseLikelihood d(mmequations.neqns);
    for (const Animal& a : simulated_animals()) {
      if (a.id <= 40 || a.y[0] == -99) continue;
      const double f = design ? weight(a.id) : 1.0;
      Dense r(1);
      r(0, 0) = mode == "RESI" ? p[1] * weight(a.id) : p[1];
      Reference::Record rec;
      rec.y = design ? a.y[0] : a.y[0] - mean_of(ys);
      rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), f},
                    {mudmap.fx_start(2, 1) + fixed_level(2, 1, a.sex), f},
                    {mudmap.rn_start(1) + animal_level(1, a.id), f}};
      if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), f});
      d.subject({rec}, r);
    }
    Dense g(1);
    g(0, 0) = p[0];
    d.random(mudmap.rn_start(1), g, arel);
    return d.v_form();
  };
  // Parameters: residual first, then the animal.
  const Params em = {estimates.parvec(2), estimates.parvec(1)};
  const Params best = dense_minimum(m2, em);
  const double want = -0.5 * m2(best);
  EXPECT_NEAR(got, want, 1e-6);
  EXPECT_LE(got, want + 1e-9);
  EXPECT_NEAR(-0.5 * m2(em), got, 1e-8);  // the program's log L of its own point
  EXPECT_NEAR(em[0], best[0], 2e-3 * best[0]);
  EXPECT_NEAR(em[1], best[1], 2e-3 * best[1]);
}

INSTANTIATE_TEST_SUITE_P(Weights, EmRoundsUni,
                         ::testing::Values(EmWeights{"Unweighted", ""}, EmWeights{"ResidualWeights", "RESI"},
                                           EmWeights{"DesignWeights", "DESI"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two traits with missing values (all traits of a record on one line):
// six covariance components, residual equations solved jointly. (A
// residual covariance that starts at zero is held there.)
TEST_F(EmRounds, TwoTraitAnimalModelReachesTheRemlMaximum) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS MUV 2\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
                          "TRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
                          "VAR animal 2\n0.5 0.1\n0.5\nVAR residual 2\n2.0 0.2\n1.5\n";
  set_up(par, {{"d.dat", sim_data_text()}, {"p.ped", sim_ped_text()}}, {"--emalg"});
  ASSERT_EQ(estimates.nparm, 6);
  ASSERT_GT(combinations.ncombi, 1);
  const double got = run_em(5, 5000);

  std::vector<double> ys[2];
  for (const Animal& a : simulated_animals())
    if (a.id > 40)
      for (int t = 0; t < 2; ++t)
        if (a.y[t] != -99) ys[t].push_back(a.y[t]);
  const Dense arel = relationship(sim_pedigree(), animal_ids(1));
  auto m2 = [&](const Params& p) {  // p: residual (3), then animal (3), upper triangles
    const Dense e = upper(2, p.data()), g = upper(2, p.data() + 3);
    DenseLikelihood d(mmequations.neqns);
    for (const Animal& a : simulated_animals()) {
      if (a.id <= 40) continue;
      add_animal_subject(d, a, 2, ys, e);
    }
    d.random(mudmap.rn_start(1), g, arel);
    return d.v_form();
  };
  Params em(6);
  for (int i = 0; i < 6; ++i) em[static_cast<std::size_t>(i)] = estimates.parvec(i + 1);
  const Params best = dense_minimum(m2, em);
  const double want = -0.5 * m2(best);
  EXPECT_NEAR(got, want, 1e-6);
  EXPECT_LE(got, want + 1e-9);
  EXPECT_NEAR(-0.5 * m2(em), got, 1e-8);
}

// The kernels on the worked cases of their description.
TEST_F(Likelihood, EmKernelsOnWorkedCases) {
  using namespace em_algorithm_internal;
  model.diagonal.allocate(0, 1);
  model.diagonal.fill(false);
  EmWork& w = emwork;
  w.quads.allocate(1, 3, 1, 1);
  base::Mat<double> uu(2, 2, "uu");
  uu(1, 1) = 1;
  uu(1, 2) = 2;
  uu(2, 1) = 3;
  uu(2, 2) = 4;
  struct Case {
    bool diagonal;
    int kind;  // 0: U U'; 1: element (1,2) = -0.5; 2: element (2,1) = -0.5; 3: element (2,2) = 3
    double want[3];
  };
  const Case cases[] = {{false, 0, {5, 11, 25}},   {true, 0, {5, 0, 25}},   {false, 1, {-2, -5, -12}},
                        {true, 1, {-2, 0, -12}},   {false, 2, {-2, -5, -12}}, {false, 3, {12, 24, 48}},
                        {true, 3, {12, 0, 48}}};
  for (const Case& c : cases) {
    model.diagonal(1) = c.diagonal;
    w.quads.fill(0.0);
    if (c.kind == 0) add1quads(1, 2, 2, uu);
    if (c.kind == 1) add2quads(1, 2, 1, 2, -0.5, uu);
    if (c.kind == 2) add2quads(1, 2, 2, 1, -0.5, uu);
    if (c.kind == 3) add2quads(1, 2, 2, 2, 3.0, uu);
    for (int p = 1; p <= 3; ++p) EXPECT_DOUBLE_EQ(w.quads(p, 1), c.want[p - 1]) << c.kind << c.diagonal << p;
  }
  w.quads.deallocate();

  // tr(A B) from the lower triangles: the upper triangle of A is not read.
  base::Mat<double> a(2, 2, "a"), b(2, 2, "b");
  a(1, 1) = 1, a(2, 1) = 2, a(2, 2) = 3, a(1, 2) = 1e300;
  b(1, 1) = 1, b(2, 1) = 2, b(2, 2) = 3, b(1, 2) = 7;
  EXPECT_DOUBLE_EQ(calc_symtrace(2, a, b), 18.0);
  b(2, 1) = 0.0;
  a(2, 1) = std::nan("");
  EXPECT_DOUBLE_EQ(calc_symtrace(2, a, b), 10.0);  // a zero of B hides a NaN of A

  // The residual equations T theta = q (T as a random regression's pass
  // leaves it), then with the second parameter held fixed at 1: its column
  // moves to the right-hand side, (10 - 2) / 4.
  options.randreg = true;
  fixparameters.fixcovparm.deallocate();  // nothing held from an earlier set-up
  residualvars.fixres.deallocate();
  estimates.nrparm = estimates.nrparm1 = estimates.nparm = 2;
  estimates.parvec.allocate(1, 2);
  w.trqr.allocate(1, 2, 1, 2);
  w.quadres.allocate(1, 2);
  w.trqr.fill(0.0);
  w.trqr(1, 1) = 4, w.trqr(2, 1) = 2, w.trqr(2, 2) = 3, w.trqr(1, 2) = 99;
  w.quadres(1) = 10, w.quadres(2) = 8;
  covarsres(2);
  EXPECT_DOUBLE_EQ(estimates.parvec(1), 1.75);
  EXPECT_DOUBLE_EQ(estimates.parvec(2), 1.5);
  fixparameters.fixcovparm.allocate(1, 2);
  fixparameters.fixcovparm(1) = false, fixparameters.fixcovparm(2) = true;
  estimates.parvec(2) = 1.0;
  covarsres(2);
  EXPECT_DOUBLE_EQ(estimates.parvec(1), 2.0);
  EXPECT_DOUBLE_EQ(estimates.parvec(2), 1.0);

  // A random effect with no levels to divide by is refused.
  model.krandom.allocate(1, 1);
  model.krandom(1) = "animal";
  w.traces.allocate(1, 1, 1, 1);
  w.quads.allocate(1, 1, 1, 1);
  std::int32_t kpar = 2;
  const Outcome none = capture([&] { covariances(1, 1, 0, kpar, false); });
  EXPECT_REFUSAL(none, "random effect 1 (animal) has no levels left");
  // One trait, 100 levels, traces 12.5 and quadratic form 37.5: 0.5.
  w.traces(1, 1) = 12.5, w.quads(1, 1) = 37.5;
  estimates.parvec.deallocate();
  estimates.parvec.allocate(1, 3);
  fixparameters.fixcovparm.deallocate();
  covariances(1, 1, 100, kpar, false);
  EXPECT_DOUBLE_EQ(estimates.parvec(3), 0.5);
  EXPECT_EQ(kpar, 3);
}

// On the default road the rounds' points stay within the limit for small
// pivots that the average-information iterates after them keep: a random
// effect's new matrix that takes a pivot below the limit in the order of
// rows in which the round's start keeps it (the largest remaining
// variance first, else the rows' own) has those pivots raised to the limit
// in that order, which changes only the variance of the later row, to its
// variance given the row before plus the limit. A start outside the limit
// in both orders, a new matrix within it and a plain EM run are left as
// they are; so is the residual matrix.
TEST_F(Likelihood, RoundsKeepTheLimitForSmallPivotsOnTheDefaultRoad) {
  using namespace em_algorithm_internal;
  const double limit = 1e-3;
  // Squares of the covariances of the cases (the variances 0.5 and 1).
  const double a_in = 0.4993, a_out = 0.49985, a_new = 0.4996;
  struct Case {
    const char* what;
    int road;
    bool diagonal;
    std::array<double, 3> start, after, want;  // (1,1), (1,2), (2,2); a diagonal matrix its variances
  };
  const Case cases[] = {
      // In the order (1, 2) of the largest variance first: 0.4905 - 0.49 < limit.
      {"below the limit in the order of the largest variance first", 6, false, {1.0, 0.5, 0.5}, {1.0, 0.7, 0.4905},
       {1.0, 0.7, 0.49 + limit}},
      // The start takes 0.5 - a_in in the order (2, 1), 1 - 2 a_in in the rows' own.
      {"the start within the limit in the rows' own order only", 6, false, {0.5, std::sqrt(a_in), 1.0},
       {0.5, std::sqrt(a_new), 1.0}, {0.5, std::sqrt(a_new), 2.0 * a_new + limit}},
      {"the start below the limit in both orders", 6, false, {0.5, std::sqrt(a_out), 1.0}, {0.5, std::sqrt(a_new), 1.0},
       {0.5, std::sqrt(a_new), 1.0}},
      {"the new matrix within the limit", 6, false, {1.0, 0.5, 0.5}, {1.0, 0.7, 0.5}, {1.0, 0.7, 0.5}},
      {"a plain EM run", 5, false, {1.0, 0.5, 0.5}, {1.0, 0.7, 0.4905}, {1.0, 0.7, 0.4905}},
      {"a diagonal matrix", 6, true, {1.0, 0.002, 0.0}, {1.1, 0.0004, 0.0}, {1.1, limit, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    maximise.search_type = c.road;
    numbers.psmall = limit;
    numbers.krand = 1;
    for (auto* v : {&model.krfit, &model.kkfit}) {
      v->allocate(0, 1);
      v->fill(2);
    }
    model.diagonal.allocate(0, 1);
    model.diagonal(0) = false;
    model.diagonal(1) = c.diagonal;
    estimates.para_form.allocate(0, 1);
    estimates.para_form.fill("Original");
    // The residual matrix (slots 1 to 3) with a pivot below the limit too.
    const int random = c.diagonal ? 2 : 3;
    estimates.nrparm = 3;
    estimates.nparm = 3 + random;
    base::Vec<double> start(1, estimates.nparm, "start");
    estimates.parvec.allocate(1, estimates.nparm);
    const std::array<double, 3> residual_start{1.0, 0.5, 0.5}, residual_after{1.0, 0.7, 0.4905};
    for (int i = 0; i < 3; ++i) {
      start(i + 1) = residual_start[static_cast<std::size_t>(i)];
      estimates.parvec(i + 1) = residual_after[static_cast<std::size_t>(i)];
    }
    for (int i = 0; i < random; ++i) {
      start(4 + i) = c.start[static_cast<std::size_t>(i)];
      estimates.parvec(4 + i) = c.after[static_cast<std::size_t>(i)];
    }
    emwork.at_bound = false;
    hold_pivots_at_limit(start);
    bool changed = false;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(estimates.parvec(i + 1), residual_after[static_cast<std::size_t>(i)]) << "residual " << i + 1;
    for (int i = 0; i < random; ++i) {
      const double want = c.want[static_cast<std::size_t>(i)];
      EXPECT_NEAR(estimates.parvec(4 + i), want, 1e-13) << "element " << i + 1;
      changed = changed || want != c.after[static_cast<std::size_t>(i)];
    }
    EXPECT_EQ(emwork.at_bound, changed);
  }
}

}  // namespace tarsil::testing
