// EM and parameter-expanded EM rounds of a reduced-rank model: three
// traits, the genetic matrix fitted by its leading two principal
// components. Each round may not lose log L, and the program's log L at
// each new point equals the dense log L computed here from the records
// (the genetic matrix L L' of rank two).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "covariances/covparams.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/em/em_algorithm.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/em/pxem/pxem.h"
#include "estimation/em/pxem/pxem_setup.h"
#include "covariances/covs2parvec.h"
#include "likelihood_fixture.h"
#include "linalg/blas_lapack.h"
#include "state/densemme.h"
#include "state/maximise.h"
#include "state/means.h"
#include "state/options.h"
#include "state/px_lnklst.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

namespace {

// A data set: the animals in the data file, the pedigree, and both files.
struct Herd {
  std::vector<Animal> recorded;
  std::vector<PedLine> ped;
  std::map<std::string, std::string> files;
};

std::string data_of(const std::vector<Animal>& recorded) {
  std::ostringstream s;
  s.precision(17);
  for (const Animal& a : recorded)
    s << a.id << " " << a.dam << " " << a.herd << " " << a.sex << " " << a.y[0] << " " << a.y[1] << " " << a.y[2]
      << "\n";
  return s.str();
}

// The likelihood fixture's animals (records without genetic structure).
Herd fixture_herd() {
  Herd h;
  for (const Animal& a : animals(true))
    if (a.id >= 13) h.recorded.push_back(a);
  h.ped = pedigree(true);
  h.files = {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}};
  return h;
}

// Animals 1..n (the first 16 founders, then each with a sire and a dam
// drawn among the earlier males and females) with breeding values of
// covariance matrix G = L L' of rank two (eigenvalues near 1.1 and 0.5),
// correlated residuals, herd and sex effects and about one record in
// eight missing. The draws come from a fixed Mersenne twister turned into
// normal deviates here, so the data are the same with every library.
// With dams, each dam adds an environment of variance 0.25 per trait
// (drawn from a generator of its own, the rest of the data unchanged).
Herd generated_herd(int n, bool dams = false) {
  std::mt19937_64 rng(20261218);
  auto uniform = [&] { return (static_cast<double>(rng() >> 11) + 0.5) * 0x1.0p-53; };
  auto normal = [&] { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); };
  const double l[3][2] = {{0.8, 0.0}, {0.5, 0.5}, {-0.3, 0.6}};
  const double c[3][3] = {{0.8, 0.0, 0.0}, {0.25, 0.7, 0.0}, {0.1, 0.2, 0.75}};
  Herd h;
  std::vector<std::array<double, 2>> bv(static_cast<std::size_t>(n) + 1);
  std::vector<int> males, females;
  for (int i = 1; i <= n; ++i) {
    Animal a{i, 0, 0, 10 + static_cast<int>(uniform() * 3), 1 + (i % 2), {0, 0, 0}};
    double scale = 1.0;
    if (i > 16) {
      a.sire = males[static_cast<std::size_t>(uniform() * static_cast<double>(males.size()))];
      a.dam = females[static_cast<std::size_t>(uniform() * static_cast<double>(females.size()))];
      scale = std::sqrt(0.5);
    }
    for (int k = 0; k < 2; ++k) {
      const double parents = a.sire ? 0.5 * (bv[static_cast<std::size_t>(a.sire)][static_cast<std::size_t>(k)] +
                                             bv[static_cast<std::size_t>(a.dam)][static_cast<std::size_t>(k)])
                                    : 0.0;
      bv[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] = parents + scale * normal();
    }
    (a.sex == 1 ? males : females).push_back(i);
    h.ped.push_back({a.id, a.sire, a.dam});
    if (i <= 16) continue;
    const double e[3] = {normal(), normal(), normal()};
    for (int t = 0; t < 3; ++t) {
      double y = 5.0 + 0.4 * (a.herd - 10) + 0.3 * a.sex;
      for (int k = 0; k < 2; ++k) y += l[t][k] * bv[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)];
      for (int k = 0; k <= t; ++k) y += c[t][k] * e[k];
      if (dams) {
        std::mt19937_64 own(static_cast<std::uint64_t>(7919 * a.dam + t));
        const double u1 = (static_cast<double>(own() >> 11) + 0.5) * 0x1.0p-53;
        const double u2 = (static_cast<double>(own() >> 11) + 0.5) * 0x1.0p-53;
        y += 0.5 * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
      }
      a.y[t] = uniform() < 0.125 ? -99 : y;
    }
    if (a.y[0] == -99 && a.y[1] == -99 && a.y[2] == -99) a.y[0] = 5.0;
    h.recorded.push_back(a);
  }
  std::ostringstream p;
  for (const PedLine& x : h.ped) p << x.id << " " << x.sire << " " << x.dam << "\n";
  h.files = {{"d.dat", data_of(h.recorded)}, {"p.ped", p.str()}};
  return h;
}

std::string pc_par(const char* starts =
                       "VAR animal 3 2\n0.2 0.05 0.03\n0.15 0.02\n0.1\nVAR residual 3\n0.3 0.08 0.04\n0.25 0.06\n0.2\n") {
  return std::string(data_columns) +
         "ANALYSIS MUV PC 3\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
         "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n" + starts;
}

// Matrix irand (0: residual) of the parameter vector p as a 3 x 3 matrix;
// a factor is multiplied out.
Dense matrix_of(base::Vec<double> p, int irand, std::int32_t& ipar) {
  base::Mat<double> vv(1, 3, 1, 3, "vv");
  bool bad = false;
  estimates.mestep = 1;
  parvec2covs(p, irand, ipar, 3, vv, bad);
  EXPECT_FALSE(bad);
  const bool factor = !base::same_text(estimates.para_form(irand), "Original");
  Dense m(3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      double s = 0.0;
      if (factor)
        for (int k = 1; k <= 3; ++k) s += vv(i, k) * vv(j, k);
      else
        s = vv(i, j);
      m(i - 1, j - 1) = s;
    }
  return m;
}

// The level of a code of a random effect without relationships.
int code_level(int k, int code) {
  for (int l = 1; l <= levels.rn_nlev(k, 1); ++l)
    if (levels.rn_codes(l, k, 1) == code) return l;
  ADD_FAILURE() << "code " << code << " of random effect " << k << " not found";
  return 0;
}

// A factor L (3 x rank, L L' = m) of a 3 x 3 matrix from its leading
// eigenvalues; the others must vanish.
std::array<std::array<double, 3>, 3> factor_of(const Dense& m, int rank) {
  std::vector<double> a(9), w(3), work(64);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[static_cast<std::size_t>(i + 3 * j)] = m(i, j);
  const int n = 3, lwork = 64;
  int info = 0;
  dsyev_("V", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  for (int k = 0; k < 3 - rank; ++k)
    EXPECT_LT(std::abs(w[static_cast<std::size_t>(k)]), 1e-8 * w[2]) << "matrix not of rank " << rank;
  std::array<std::array<double, 3>, 3> l{};
  for (int t = 0; t < 3; ++t)
    for (int k = 0; k < rank; ++k) {
      const std::size_t c = static_cast<std::size_t>(k + 3 - rank);
      l[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)] =
          a[static_cast<std::size_t>(t) + 3 * c] * std::sqrt(std::max(w[c], 0.0));
    }
  return l;
}

// -2 log L of the parameter vector p, densely: the animal effect as two
// components per level with design coefficients L (3 x 2, L L' = G); with
// a second random effect, the dam's environment, as three components per
// dam in the same way.
double dense_m2(const base::Vec<double>& p, const std::vector<Animal>& recorded, const std::vector<PedLine>& ped) {
  std::int32_t ipar = 0;
  const Dense r = matrix_of(p, 0, ipar);
  const auto l = factor_of(matrix_of(p, 1, ipar), 2);
  const bool dams = numbers.krand >= 2;
  const auto ld = dams ? factor_of(matrix_of(p, 2, ipar), 3) : std::array<std::array<double, 3>, 3>{};
  DenseLikelihood d(mmequations.neqns);
  for (const Animal& an : recorded) {
    std::vector<Reference::Record> recs;
    std::vector<int> traits;
    for (int t = 0; t < 3; ++t) {
      if (an.y[t] == -99) continue;
      const int q = t + 1;
      const std::size_t tt = static_cast<std::size_t>(t);
      Reference::Record rec;
      rec.y = options.ycenter ? an.y[t] - means.tr_xbar(q) : an.y[t];
      rec.design = {{mudmap.fx_start(1, q) + fixed_level(1, q, an.herd), 1.0},
                    {mudmap.fx_start(2, q) + fixed_level(2, q, an.sex), 1.0}};
      for (int k = 0; k < 2; ++k)
        rec.design.push_back({mudmap.rn_start(1) + 2 * (animal_level(1, an.id) - 1) + k + 1,
                              l[tt][static_cast<std::size_t>(k)]});
      if (dams)
        for (int k = 0; k < 3; ++k)
          rec.design.push_back({mudmap.rn_start(2) + 3 * (code_level(2, an.dam) - 1) + k + 1,
                                ld[tt][static_cast<std::size_t>(k)]});
      recs.push_back(rec);
      traits.push_back(t);
    }
    if (recs.empty()) continue;
    Dense rs(static_cast<int>(traits.size()));
    for (std::size_t i = 0; i < traits.size(); ++i)
      for (std::size_t j = 0; j < traits.size(); ++j)
        rs(static_cast<int>(i), static_cast<int>(j)) = r(traits[i], traits[j]);
    d.subject(recs, rs);
  }
  Dense id(2);
  id(0, 0) = id(1, 1) = 1.0;
  d.random(mudmap.rn_start(1), id, relationship(ped, animal_ids(1)));
  if (dams) {
    Dense id3(3), levels_id(levels.rn_nlev(2, 1));
    for (int i = 0; i < 3; ++i) id3(i, i) = 1.0;
    for (int i = 0; i < levels_id.n; ++i) levels_id(i, i) = 1.0;
    d.random(mudmap.rn_start(2), id3, levels_id);
  }
  return d.v_form();
}

}  // namespace

class PxemPc : public OneThreadLikelihood {
 protected:
  void TearDown() override {
    herd = Herd{};
    options.principal = false;
    options.dense_mme = false;
    px_lnklst = PxLnklstBlock{};
    densemme.zhzfull.deallocate();
    densemme.zhzdia.deallocate();
    OneThreadLikelihood::TearDown();
  }
  static inline Herd herd;
  static double dense(const base::Vec<double>& p) { return dense_m2(p, herd.recorded, herd.ped); }
  static void model_up(const std::vector<std::string>& extra, const Herd& h = fixture_herd(),
                       const std::string& par = pc_par()) {
    herd = h;
    set_up(par, herd.files, extra);
    ASSERT_TRUE(options.principal);
    ASSERT_EQ(model.krfit(1), 2);
    const Outcome s = capture([] {
      pxem_setup();
      alloc_resids();
    });
    ASSERT_FALSE(s.stopped) << s.stop << s.out;
  }
  // Single rounds, one call each: none loses log L, and the log L of each
  // new point is the dense one. Then rounds to convergence. Returns log L
  // after each single round.
  static std::vector<double> rounds(bool px, int single, int most) {
    maximise.emconv_like = 1e-10;
    options.reconstruct = false;
    const Value start = evaluate(1);
    EXPECT_NEAR(dense(estimates.parvec), start.m2, 1e-8 * std::abs(start.m2));
    maximise.converged = false;
    maximise.cchanges.fill(0.0);
    std::int32_t iter = 0;
    double xlike = start.logl, last = start.logl;
    std::vector<double> got;
    for (int r = 0; r < single; ++r) {
      Maximiser ended = Maximiser::em;
      const Outcome out = capture([&] { ended = em_algorithm(em_phase(px), false, 1, iter, xlike, 0.0); });
      EXPECT_FALSE(out.stopped) << out.stop << out.out;
      EXPECT_EQ(out.out.find("rejected"), std::string::npos) << out.out;
      EXPECT_EQ(ended, em_phase(px)) << "expanded round " << iter << " rejected";
      const Value v = evaluate(-1);
      EXPECT_GE(v.logl, last - 1e-9) << "round " << iter << " lost log L";
      EXPECT_NEAR(dense(estimates.parvec), v.m2, 1e-8 * std::abs(v.m2)) << "round " << iter;
      last = xlike = v.logl;
      got.push_back(xlike);
      if (::testing::Test::HasFailure()) return got;
    }
    if (most > 0) {
      const Outcome out = capture([&] { em_algorithm(em_phase(px), false, most, iter, xlike, 0.0); });
      EXPECT_FALSE(out.stopped) << out.stop << out.out;
      EXPECT_EQ(out.out.find("wrong step"), std::string::npos) << out.out;
    }
    return got;
  }
};

// Plain EM and PX-EM rounds, from the starting values: every round gains
// log L and lands on a point whose log L is the dense one.
TEST_F(PxemPc, PlainAndExpandedRoundsGainAndMatchTheDenseLikelihood) {
  for (const bool px : {false, true}) {
    SCOPED_TRACE(px ? "PX-EM" : "EM");
    model_up({px ? "--pxem" : "--emalg"});
    const std::vector<double> got = rounds(px, 5, 0);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_GT(got.back(), got.front());
  }
}

// The eigenvalues of a 3 x 3 symmetric matrix, ascending.
std::vector<double> eigenvalues(const Dense& m) {
  std::vector<double> a(9), w(3), work(64);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[static_cast<std::size_t>(i + 3 * j)] = m(i, j);
  const int n = 3, lwork = 64;
  int info = 0;
  dsyev_("N", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  return w;
}

// Central differences of the dense -2 log L along every parameter at p.
std::vector<double> dense_slopes(const std::function<double(const base::Vec<double>&)>& m2, const base::Vec<double>& p) {
  std::vector<double> g;
  for (std::int32_t k = 1; k <= estimates.nparm; ++k) {
    const double step = 1e-4 * std::max(0.1, std::abs(p(k)));
    base::Vec<double> up = p, down = p;
    up(k) += step;
    down(k) -= step;
    g.push_back((m2(up) - m2(down)) / (2 * step));
  }
  return g;
}

// Generated records of a rank-two genetic matrix: AI-REML converges; plain
// EM and PX-EM rounds never lose log L and reach its log L and its
// covariance matrices (closer than its own criterion: the rounds end where
// the dense log L has no slope along any parameter).
TEST_F(PxemPc, RoundsReachTheRemlPointOfAiReml) {
  const Herd h = generated_herd(150);
  const std::string par =
      pc_par("VAR animal 3 2\n0.6 0.2 0.0\n0.5 0.1\n0.5\nVAR residual 3\n0.7 0.15 0.05\n0.6 0.1\n0.6\n");
  model_up({"--aireml"}, h, par);
  options.verbose = false;
  double ai_logl = 0;
  Dense ai_g(3), ai_r(3);
  {
    const Outcome out = ai_reml_from_here(20, 1e-7, 1e-8);
    ASSERT_FALSE(out.stopped) << out.stop << out.out;
    ASSERT_TRUE(maximise.converged) << out.out;
    ai_logl = evaluate(-1).logl;
    std::int32_t ipar = 0;
    ai_r = matrix_of(estimates.parvec, 0, ipar);
    ai_g = matrix_of(estimates.parvec, 1, ipar);
  }
  const std::vector<double> ev = eigenvalues(ai_g);
  EXPECT_GT(ev[1], 0.1 * ev[2]) << "second component not clearly away from zero";

  for (const bool px : {false, true}) {
    SCOPED_TRACE(px ? "PX-EM" : "EM");
    model_up({px ? "--pxem" : "--emalg"}, h, par);
    options.verbose = false;
    options.reconstruct = false;
    maximise.emconv_like = 1e-8;
    maximise.converged = false;
    maximise.cchanges.fill(0.0);
    std::int32_t iter = 0;
    double xlike = evaluate(1).logl;
    const Outcome out = capture([&] { em_algorithm(em_phase(px), false, 400, iter, xlike, 0.0); });
    ASSERT_FALSE(out.stopped) << out.stop << out.out;
    EXPECT_TRUE(maximise.converged);
    // The gain of every round, from its progress line.
    std::istringstream lines(out.out);
    std::string line;
    int rounds = 0;
    while (std::getline(lines, line)) {
      const auto at = line.find("D =");
      if (line.find(px ? "***PX round" : "***EM round") == std::string::npos || at == std::string::npos) continue;
      ++rounds;
      EXPECT_GE(std::stod(line.substr(at + 3)), 0.0) << line;
    }
    EXPECT_EQ(rounds, iter + 1);  // with the line of the start
    const double last = evaluate(-1).logl;
    EXPECT_NEAR(last, ai_logl, 1e-6);
    std::int32_t ipar = 0;
    const Dense r = matrix_of(estimates.parvec, 0, ipar), g = matrix_of(estimates.parvec, 1, ipar);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(g(i, j), ai_g(i, j), 1e-4) << "genetic " << i << "," << j;
        EXPECT_NEAR(r(i, j), ai_r(i, j), 1e-4) << "residual " << i << "," << j;
      }
    if (px) continue;
    // The dense log L at the point reached: the program's, with no slope.
    EXPECT_NEAR(dense(estimates.parvec), -2 * last, 1e-9);
    for (const double s : dense_slopes(dense, estimates.parvec)) EXPECT_NEAR(s, 0.0, 5e-3);
  }
}

// The minimum of a function m2 (-2 log L) of the parameters near p: Newton
// steps on its central-difference gradient and curvature (the curvature
// shifted until it is positive definite), each step halved while m2 rises,
// until the gradient vanishes after a step on a curvature that was
// positive definite as it stood, or no step along the descent direction
// lowers m2 at all: the point is then its minimum to the rounding of m2
// (where the differences' own error in the gradient, some 1e-4 here, keeps
// it from vanishing).
base::Vec<double> dense_minimum(const std::function<double(const base::Vec<double>&)>& m2, base::Vec<double> p,
                                double& at) {
  const int n = estimates.nparm;
  const auto un = static_cast<std::size_t>(n);
  at = m2(p);
  bool curved = false;
  for (int it = 0; it < 30; ++it) {
    std::vector<double> h(un), g(un), c(un * un), up(un), down(un);
    auto moved = [&](int k, double dk, int j, double dj) {
      base::Vec<double> x = p;
      x(k + 1) += dk;
      if (j >= 0) x(j + 1) += dj;
      return m2(x);
    };
    double gnorm = 0;
    for (std::size_t k = 0; k < un; ++k) {
      h[k] = 1e-3 * std::max(0.1, std::abs(p(static_cast<std::int32_t>(k) + 1)));
      up[k] = moved(static_cast<int>(k), h[k], -1, 0);
      down[k] = moved(static_cast<int>(k), -h[k], -1, 0);
      g[k] = (up[k] - down[k]) / (2 * h[k]);
      gnorm += g[k] * g[k];
    }
    if (curved && std::sqrt(gnorm) < 1e-5) return p;
    for (int k = 0; k < n; ++k) {
      const auto uk = static_cast<std::size_t>(k);
      const double hk = h[uk];
      c[uk * (un + 1)] = (up[uk] - 2 * at + down[uk]) / (hk * hk);
      for (int j = 0; j < k; ++j) {
        const double hj = h[static_cast<std::size_t>(j)];
        const double x = (moved(k, hk, j, hj) - moved(k, hk, j, -hj) - moved(k, -hk, j, hj) + moved(k, -hk, j, -hj)) /
                         (4 * hk * hj);
        c[uk * un + static_cast<std::size_t>(j)] = c[static_cast<std::size_t>(j) * un + uk] = x;
      }
    }
    std::vector<double> step(g), f;
    int info = 1, one = 1;
    for (double shift = 0; info != 0; shift = shift == 0 ? 1e-6 : 10 * shift) {
      f = c;
      for (std::size_t k = 0; k < un; ++k) f[k * (un + 1)] += shift;
      dpotrf_("L", &n, f.data(), &n, &info, 1);
      curved = info == 0 && shift == 0;
    }
    dpotrs_("L", &n, &one, f.data(), &n, step.data(), &n, &info, 1);
    bool moved_on = false;
    for (double a = 1.0; a > 1e-4 && !moved_on; a *= 0.5) {
      base::Vec<double> x = p;
      for (std::size_t k = 0; k < un; ++k) x(static_cast<std::int32_t>(k) + 1) -= a * step[k];
      const double v = m2(x);
      if (v <= at) {
        p = x;
        at = v;
        moved_on = true;
      }
    }
    if (!moved_on) return p;
  }
  ADD_FAILURE() << "dense minimisation did not converge";
  return p;
}

// Starting factors with loadings of exactly 0 (the starting matrices are
// factored with pivoting: the first start gives a zero loading of trait 3
// on the first component and of trait 2 on the second, the second a zero
// loading of trait 1 on the first): the pattern of the equations holds the
// places the loadings can fill, so the first derivatives there are those
// of the dense log L (also with respect to the loadings at 0), and
// AI-REML, with its own derivatives and average information, moves them
// and reaches, from both starts, the maximum of the dense log L (found by
// Newton steps on the dense log L from the point of the first start).
TEST_F(PxemPc, ZeroStartingLoadingsReachTheDenseRemlMaximum) {
  const Herd h = generated_herd(150);
  const char* starts[] = {"VAR animal 3 2\n0.6 0.2 0.0\n0.5 0.0\n0.5\nVAR residual 3\n0.7 0.15 0.05\n0.6 0.1\n0.6\n",
                          "VAR animal 3 2\n0.5 0.0 0.1\n0.6 0.2\n0.5\nVAR residual 3\n0.7 0.15 0.05\n0.6 0.1\n0.6\n",
                          "VAR animal 3 2\n0.6 0.0 0.2\n0.3 0.0\n0.5\nVAR residual 3\n0.7 0.15 0.05\n0.6 0.1\n0.6\n"};
  const std::size_t nzero[] = {2, 1, 2};
  struct Fit {
    double logl;
    Dense g, r;
  };
  std::vector<Fit> fits;
  double best_m2 = 0;
  Dense best_g(3), best_r(3);
  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE(starts[s]);
    model_up({"--aireml"}, h, pc_par(starts[s]));
    options.verbose = false;
    const base::Vec<double> p0 = estimates.parvec;
    std::vector<std::int32_t> zeros;
    for (std::int32_t k = estimates.nrparm + 1; k <= estimates.nparm; ++k)
      if (p0(k) == 0.0) zeros.push_back(k);
    ASSERT_EQ(zeros.size(), nzero[s]);
    // First derivatives at the start.
    const Value v0 = evaluate(1);
    EXPECT_NEAR(dense(p0), v0.m2, 1e-8 * std::abs(v0.m2));
    const Outcome der = capture([] { derivatives_mmm(); });
    ASSERT_FALSE(der.stopped) << der.stop << der.out;
    const std::vector<double> slopes = dense_slopes(dense, p0);
    for (std::int32_t k = 1; k <= estimates.nparm; ++k) {
      const double want = -0.5 * slopes[static_cast<std::size_t>(k - 1)];
      EXPECT_NEAR(derivs.devl1(k), want, 1e-5 * (1.0 + std::abs(want))) << "parameter " << k;
    }
    for (const std::int32_t k : zeros) EXPECT_GT(std::abs(derivs.devl1(k)), 1.0) << "loading at 0, parameter " << k;
    // AI-REML to convergence.
    const Outcome out = ai_reml_from_here(30, 1e-7, 1e-8);
    ASSERT_FALSE(out.stopped) << out.stop << out.out;
    ASSERT_TRUE(maximise.converged) << out.out;
    EXPECT_EQ(out.out.find("build redo"), std::string::npos) << out.out;
    for (const std::int32_t k : zeros) EXPECT_GT(std::abs(estimates.parvec(k)), 0.01) << "parameter " << k;
    std::int32_t ipar = 0;
    const Dense r = matrix_of(estimates.parvec, 0, ipar), g = matrix_of(estimates.parvec, 1, ipar);
    fits.push_back({evaluate(-1).logl, g, r});
    if (s > 0) continue;
    const base::Vec<double> best = dense_minimum(dense, estimates.parvec, best_m2);
    ipar = 0;
    best_r = matrix_of(best, 0, ipar);
    best_g = matrix_of(best, 1, ipar);
  }
  // Each element within 1e-4 of its size, a covariance of the size of the
  // geometric mean of its variances.
  auto size = [](const Dense& m, int i, int j) { return std::sqrt(std::abs(m(i, i) * m(j, j))); };
  for (const Fit& f : fits) {
    EXPECT_NEAR(f.logl, -0.5 * best_m2, 1e-6);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(f.g(i, j), best_g(i, j), 1e-4 * size(best_g, i, j)) << "genetic " << i << "," << j;
        EXPECT_NEAR(f.r(i, j), best_r(i, j), 1e-4 * size(best_r, i, j)) << "residual " << i << "," << j;
      }
  }
}

// The gains of the rounds from their progress lines (the line of the start
// first).
std::vector<double> gains(const std::string& out) {
  std::vector<double> d;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find("D =");
    if ((line.find("***EM round") == std::string::npos && line.find("***PX round") == std::string::npos) ||
        at == std::string::npos)
      continue;
    d.push_back(std::stod(line.substr(at + 3)));
  }
  return d;
}

// On the likelihood fixture's records the genetic matrix is driven to the
// bounds of its parameters (diagonals of the factor at the smallest value
// the likelihood takes); the EM point then lies beyond them and the point
// evaluated is moved onto them. Such a step that loses log L is shortened;
// when no shorter step gains, the rounds end at the best point, unconverged
// and saying why, without the loss of log L or the abort of a wrong step.
// (Under a limit given with --pivot: without one the rounds hand their
// point over to AI-REML once the last pivot of the genetic matrix's kept
// columns creeps towards zero, before they reach the bounds.)
TEST_F(PxemPc, StepsBeyondTheBoundsAreShortenedAndNeverLoseLogL) {
  model_up({"--emalg"});
  struct GivenLimit {
    bool was = numbers.psmall_given;
    GivenLimit() { numbers.psmall_given = true; }
    ~GivenLimit() { numbers.psmall_given = was; }
  } given_limit;
  // The bounds of a pivot of 1e-3 in every row: the limit of records of
  // standard deviation 1, which also order the pivots of the factors.
  numbers.trait_scale.fill(1.0);
  const Outcome redone = capture([] { covs2parvec(false, false, Maximiser::em); });
  ASSERT_FALSE(redone.stopped) << redone.stop << redone.out;
  options.reconstruct = false;
  maximise.emconv_like = 1e-12;
  maximise.converged = false;
  maximise.cchanges.fill(0.0);
  std::int32_t iter = 0;
  double xlike = evaluate(1).logl;
  const Outcome out = capture([&] { em_algorithm(Maximiser::em, false, 150, iter, xlike, 0.0); });
  ASSERT_FALSE(out.stopped) << out.stop << out.out;
  EXPECT_EQ(out.out.find("wrong step"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("lies beyond the bounds of the parameters and loses log L - step shortened by"),
            std::string::npos);
  EXPECT_NE(out.out.find("... also with shorter steps - the rounds end at the best point"), std::string::npos);
  EXPECT_FALSE(maximise.converged);
  EXPECT_LT(iter, 150);
  const std::vector<double> d = gains(out.out);
  ASSERT_EQ(static_cast<std::int32_t>(d.size()), iter + 1);
  for (const double g : d) EXPECT_GE(g, 0.0);
  EXPECT_EQ(d.back(), 0.0);  // the last round kept its start
  // The point kept is the best one, and its log L the dense one.
  const Value v = evaluate(-1);
  EXPECT_NEAR(v.logl, estimates.xbest, 1e-9);
  EXPECT_NEAR(dense(estimates.parvec), v.m2, 1e-8 * std::abs(v.m2));
  EXPECT_TRUE(estimates.logdiagonals(1));
  EXPECT_NEAR(estimates.parvec(estimates.nrparm + 1), numbers.xlsmall, 1e-12);
}

namespace {
int matrices_seen = 0;
// Spoils the first new matrix: a negative first pivot (the row the
// factor's order takes first) leaves it without a factor.
void spoil_first(std::int32_t irand, std::int32_t, base::Mat<double>& m) {
  const std::int32_t r = estimates.index(1, irand);
  if (++matrices_seen == 1) m(r, r) = -1.0;
}
}  // namespace

// A new matrix without a factor of its rank: the round is rejected with its
// message and the point of its start kept. A plain round ends the rounds
// unconverged; an expanded one is redone as a plain round, which gains.
TEST_F(PxemPc, NewMatrixWithoutFactorRejectsTheRound) {
  for (const bool px : {false, true}) {
    SCOPED_TRACE(px ? "PX-EM" : "EM");
    model_up({px ? "--pxem" : "--emalg"});
    options.reconstruct = false;
    maximise.emconv_like = 1e-12;
    maximise.converged = false;
    maximise.cchanges.fill(0.0);
    const Value start = evaluate(1);
    const base::Vec<double> before = estimates.parvec;
    std::int32_t iter = 0;
    double xlike = start.logl;
    matrices_seen = 0;
    em_algorithm_internal::new_matrix_hook = spoil_first;
    Maximiser ended = em_phase(px);
    const Outcome out = capture([&] { ended = em_algorithm(em_phase(px), false, 1, iter, xlike, 0.0); });
    em_algorithm_internal::new_matrix_hook = nullptr;
    ASSERT_FALSE(out.stopped) << out.stop << out.out;
    EXPECT_NE(out.out.find("(PX-)EM round: the new covariance matrix of random effect 1 (animal)"), std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("... has no factor of its rank - the round is rejected"), std::string::npos);
    EXPECT_EQ(out.out.find("wrong step"), std::string::npos) << out.out;
    const Value v = evaluate(-1);
    EXPECT_NEAR(dense(estimates.parvec), v.m2, 1e-8 * std::abs(v.m2));
    if (!px) {
      EXPECT_EQ(matrices_seen, 1);
      EXPECT_FALSE(maximise.converged);
      EXPECT_NE(out.out.find("*** (PX-) EM has not converged !"), std::string::npos);
      for (std::int32_t k = 1; k <= estimates.nparm; ++k) EXPECT_EQ(estimates.parvec(k), before(k)) << k;
      EXPECT_EQ(v.logl, start.logl);
    } else {
      EXPECT_EQ(matrices_seen, 2);  // the plain round that followed
      EXPECT_EQ(ended, Maximiser::em);  // the expansion dropped for the rest of the phase
      EXPECT_GT(v.logl, start.logl);
    }
  }
}

// A second random effect, the dam's environment, with the covariance matrix
// of one of the two effects held fixed as a whole (the run options allow
// only plain EM rounds then). The joint regression takes the fixed
// effect's present factor (of full rank for the dam, of rank two for the
// animal) as known: its parameters stay, every round gains, and each point
// has the dense log L. With the dam's matrix fixed the rounds are run to
// convergence: the dense log L has no slope along the free parameters.
TEST_F(PxemPc, MatrixHeldFixedInTheJointRegression) {
  const Herd h = generated_herd(150, true);
  struct Case {
    const char* fixed;
    std::int32_t first, count;  // its parameters after the residual ones
    std::int32_t rounds;        // at most; 0: to convergence
  };
  for (const Case c : {Case{"dam", 6, 6, 0}, Case{"animal", 1, 5, 15}}) {
    SCOPED_TRACE(c.fixed);
    const std::string par = std::string("DATA d.dat\nanimal\ndam 150\nherd 3\nsex 2\ny1\ny2\ny3\nEND\nPEDS p.ped\n") +
                            "ANALYSIS MUV PC 3\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\nRAN dam IDE\n"
                            "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
                            "VAR animal 3 2\n0.6 0.2 0.0\n0.5 0.1\n0.5\nVAR dam 3 3\n0.2 0.02 0.0\n0.2 0.01\n0.2\n"
                            "VAR residual 3\n0.6 0.15 0.05\n0.5 0.1\n0.5\nFIXVAR\n" +
                            c.fixed + " all\nEND\n";
    model_up({"--emalg"}, h, par);
    ASSERT_EQ(numbers.krand, 2);
    options.verbose = false;
    options.reconstruct = false;
    maximise.emconv_like = 1e-8;
    maximise.converged = false;
    maximise.cchanges.fill(0.0);
    std::int32_t iter = 0;
    double xlike = evaluate(1).logl;
    const base::Vec<double> start = estimates.parvec;
    const Outcome out =
        capture([&] { em_algorithm(Maximiser::em, false, c.rounds > 0 ? c.rounds : 400, iter, xlike, 0.0); });
    ASSERT_FALSE(out.stopped) << out.stop << out.out;
    const std::vector<double> d = gains(out.out);
    for (const double g : d) EXPECT_GE(g, 0.0);
    EXPECT_GT(d.back(), 0.0);
    auto is_fixed = [&](std::int32_t k) {
      return k > estimates.nrparm + c.first - 1 && k <= estimates.nrparm + c.first - 1 + c.count;
    };
    for (std::int32_t k = 1; k <= estimates.nparm; ++k) {
      if (is_fixed(k)) {
        EXPECT_EQ(estimates.parvec(k), start(k)) << k;
      }
    }
    const Value v = evaluate(-1);
    EXPECT_NEAR(dense(estimates.parvec), v.m2, 1e-8 * std::abs(v.m2));
    if (c.rounds > 0) continue;
    EXPECT_TRUE(maximise.converged);
    const std::vector<double> slopes = dense_slopes(dense, estimates.parvec);
    for (std::int32_t k = 1; k <= estimates.nparm; ++k) {
      if (!is_fixed(k)) {
        EXPECT_NEAR(slopes[static_cast<std::size_t>(k - 1)], 0.0, 5e-3) << k;
      }
    }
  }
}

}  // namespace tarsil::testing
