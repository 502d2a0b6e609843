// Solutions of reduced-rank random effects taken back to the scale of the
// traits, and the prediction error covariances among the coefficients of
// each level, on a three-trait animal model assembled by the program.
// Both against the best linear unbiased prediction formed densely here in
// the form that needs no inverse of G (u = G Z' P y, PEV = G - G Z'PZ G),
// so that a genetic matrix of reduced rank is handled as it stands.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../estimation/likelihood_fixture.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "output/write_randsolns.h"
#include "run_tarsil.h"
#include "state/options.h"
#include "state/randomvars.h"

namespace tarsil::testing {
namespace {

constexpr int kTraits = 3;

std::string three_traits(int rank) {
  std::string par = std::string(data_columns) + (rank > 0 ? "ANALYSIS MUV PC 3\n" : "ANALYSIS MUV 3\n") +
                    "MODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
                    "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n";
  par += rank > 0 ? "VAR animal 3 " + std::to_string(rank) + "\n" : std::string("VAR animal 3\n");
  return par + "2.0 0.5 0.3\n1.5 0.2\n1.0\nVAR residual 3\n3.0 0.8 0.4\n2.5 0.6\n2.0\n";
}

const double kResidual[kTraits][kTraits] = {{3.0, 0.8, 0.4}, {0.8, 2.5, 0.6}, {0.4, 0.6, 2.0}};

// Best linear unbiased prediction of the animal effects of all 60 animals
// and traits, u(id, t) at (id - 1) * 3 + t - 1, with the matrix of their
// prediction error covariances; fixed part herd and sex within trait.
struct DenseBlup {
  std::vector<double> u;
  Dense pev;
};

// g: the genetic matrix of V; gp: that of the part predicted (g itself
// when not given).
DenseBlup dense_blup(const Dense& g, const Dense* gp = nullptr) {
  struct Rec {
    int id, t;
    double y;
    std::vector<int> x;  // columns of X with a 1
  };
  std::vector<Rec> recs;
  for (const Animal& a : animals(true)) {
    if (a.id < 13) continue;
    for (int t = 0; t < kTraits; ++t) {
      if (a.y[t] == -99) continue;
      Rec r{a.id, t, a.y[t], {t * 4 + (a.herd - 10)}};
      if (a.sex == 2) r.x.push_back(t * 4 + 3);
      recs.push_back(r);
    }
  }
  const int n = static_cast<int>(recs.size()), p = 4 * kTraits, q = 60 * kTraits;
  const Dense a = relationship(pedigree(true), [] {
    std::vector<int> ids;
    for (int i = 1; i <= 60; ++i) ids.push_back(i);
    return ids;
  }());
  auto gu = [&](int i, int j) { return g(i % kTraits, j % kTraits) * a(i / kTraits, j / kTraits); };
  auto col = [&](const Rec& r) { return (r.id - 1) * kTraits + r.t; };
  const Dense& gpart = gp ? *gp : g;
  auto gpu = [&](int i, int j) { return gpart(i % kTraits, j % kTraits) * a(i / kTraits, j / kTraits); };
  Dense v(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const Rec &ri = recs[static_cast<std::size_t>(i)], &rj = recs[static_cast<std::size_t>(j)];
      v(i, j) = gu(col(ri), col(rj)) + (ri.id == rj.id ? kResidual[ri.t][rj.t] : 0.0);
    }
  const Dense vi = spd_inverse(v);
  // P = V^-1 - V^-1 X (X'V^-1X)^-1 X'V^-1.
  std::vector<double> vx(static_cast<std::size_t>(n) * p, 0.0);  // V^-1 X
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int c : recs[static_cast<std::size_t>(j)].x) vx[static_cast<std::size_t>(c) * n + i] += vi(i, j);
  Dense xvx(p);
  for (int i = 0; i < n; ++i)
    for (int c : recs[static_cast<std::size_t>(i)].x)
      for (int d = 0; d < p; ++d) xvx(c, d) += vx[static_cast<std::size_t>(d) * n + i];
  const Dense xvxi = spd_inverse(xvx);
  Dense pm(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = vi(i, j);
      for (int c = 0; c < p; ++c)
        for (int d = 0; d < p; ++d)
          s -= vx[static_cast<std::size_t>(c) * n + i] * xvxi(c, d) * vx[static_cast<std::size_t>(d) * n + j];
      pm(i, j) = s;
    }
  // B = G Z' (q x n); u = B P y; PEV = G - B P B'.
  std::vector<double> b(static_cast<std::size_t>(q) * n);
  for (int k = 0; k < q; ++k)
    for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i) * q + k] = gpu(k, col(recs[static_cast<std::size_t>(i)]));
  std::vector<double> bp(static_cast<std::size_t>(q) * n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < q; ++k) bp[static_cast<std::size_t>(j) * q + k] += b[static_cast<std::size_t>(i) * q + k] * pm(i, j);
  DenseBlup out{std::vector<double>(static_cast<std::size_t>(q), 0.0), Dense(q)};
  for (int k = 0; k < q; ++k)
    for (int j = 0; j < n; ++j) out.u[static_cast<std::size_t>(k)] += bp[static_cast<std::size_t>(j) * q + k] * recs[static_cast<std::size_t>(j)].y;
  for (int k = 0; k < q; ++k)
    for (int l = 0; l < q; ++l) {
      double s = gpu(k, l);
      for (int j = 0; j < n; ++j) s -= bp[static_cast<std::size_t>(j) * q + k] * b[static_cast<std::size_t>(j) * q + l];
      out.pev(k, l) = s;
    }
  return out;
}

// The coefficient covariances of each level of a random-regression effect,
// shown here on a multivariate model flagged as one (the writer reads the
// flag only): the upper triangle of the level's block of the inverse.
// It comes before the reduced-rank tests: the recoding keeps the
// reduced-rank switch of its first model for the rest of the process.
TEST_F(Likelihood, CoefficientCovariancesEqualTheDenseInverse) {
  set_up(three_traits(0), {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  evaluate(-1);
  solutions.solserrors = false;
  options.force_solerrs = true;
  const Outcome o = capture([] {
    force_solerrors();
    options.randreg = true;
    write_randsolns();
    options.randreg = false;
  });
  options.randreg = false;
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  Dense g(kTraits);
  for (int i = 0; i < kTraits; ++i)
    for (int j = 0; j < kTraits; ++j) g(i, j) = model.cov(ihmssf(i + 1, j + 1, kTraits), 1);
  const DenseBlup want = dense_blup(g);
  const std::string text = read_file("RRCovars_animal.dat");
  const auto lines = words_by_line(text);
  ASSERT_EQ(static_cast<int>(lines.size()), levels.rn_nlev(1, 1));
  EXPECT_EQ(text.substr(0, text.find('\n')).size(), 15u + 9u + 6u * 16u);
  int bad = 0;
  for (const auto& w : lines) {
    ASSERT_EQ(w.size(), 8u);
    const int id = std::stoi(w[0]);
    EXPECT_EQ(std::stoi(w[1]), animal_level(1, id));
    int k = 2;
    for (int i = 0; i < kTraits; ++i)
      for (int j = i; j < kTraits; ++j) {
        const double x = std::stod(w[static_cast<std::size_t>(k++)]);
        const double d = want.pev((id - 1) * kTraits + i, (id - 1) * kTraits + j);
        if (std::abs(x - d) > 1e-6 * (1.0 + std::abs(d)) && ++bad <= 5) {
          ADD_FAILURE() << "animal " << id << " (" << i + 1 << "," << j + 1 << "): " << x << ", dense " << d;
        }
      }
  }
  EXPECT_EQ(bad, 0);

  // Without the whole inverse in the store (prediction error variances
  // from elsewhere) no such file is written.
  std::filesystem::remove("RRCovars_animal.dat");
  likelihoods.current.fill(0.0);
  const Outcome again = capture([] {
    options.randreg = true;
    write_randsolns();
    options.randreg = false;
  });
  options.randreg = false;
  ASSERT_FALSE(again.stopped) << again.stop;
  EXPECT_FALSE(std::filesystem::exists("RRCovars_animal.dat"));
}

class ReducedRank : public Likelihood, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    options.principal = false;
    options.randreg = false;
    Likelihood::TearDown();
  }
  // Set-up, solve at the starting values and invert for standard errors,
  // as the end of an estimation run leaves them; then the writer.
  static Outcome solve_and_write() {
    evaluate(-1);
    solutions.solserrors = false;
    options.force_solerrs = true;
    return capture([] {
      force_solerrors();
      write_randsolns();
    });
  }
};

TEST_P(ReducedRank, TraitScaleSolutionsAndErrorsEqualTheDenseBlup) {
  const int rank = GetParam();
  set_up(three_traits(rank), {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  ASSERT_TRUE(options.principal);
  ASSERT_EQ(model.krfit(1), rank);
  const Outcome o = solve_and_write();
  ASSERT_FALSE(o.stopped) << o.stop << o.out;

  // The genetic matrix at which the equations were built: L L', L the
  // factor the covariance inverses hold for a reduced-rank fit.
  Dense g(kTraits);
  for (int i = 0; i < kTraits; ++i)
    for (int j = 0; j < kTraits; ++j)
      for (int k = 1; k <= numbers.mfit; ++k) g(i, j) += randomvars.sigs(i + 1, k, 1) * randomvars.sigs(j + 1, k, 1);
  const DenseBlup want = dense_blup(g);

  const int nlev = levels.rn_nlev(1, 1);
  const auto pc = words_by_line(read_file("RnSoln_animal.dat"));
  ASSERT_EQ(static_cast<int>(pc.size()), 1 + nlev * rank);
  EXPECT_EQ(pc[0][0], "Run");
  const auto tr = words_by_line(read_file("RnSoln_animal-tr.dat"));
  ASSERT_EQ(static_cast<int>(tr.size()), 1 + nlev * kTraits);
  EXPECT_EQ(tr[0], pc[0]);  // the same heading
  int bad = 0;
  for (std::size_t k = 1; k < tr.size(); ++k) {
    const auto& w = tr[k];
    ASSERT_GE(w.size(), 7u);
    const int id = std::stoi(w[1]), t = std::stoi(w[2]);
    ASSERT_EQ(std::stoi(w[0]), animal_level(1, id));
    const int at = (id - 1) * kTraits + t - 1;
    const double u = want.u[static_cast<std::size_t>(at)], pev = want.pev(at, at);
    const double sol = std::stod(w[3]), se = std::stod(w[4]), acc = std::stod(w[5]);
    const double sigma2 = model.cov(ihmii(t, kTraits), 1), f = std::stod(w[6]) / 100.0;
    if (std::abs(sol - u) > 2e-5 * (1.0 + std::abs(u)) || std::abs(se * se - pev) > 2e-4 * (1.0 + pev) ||
        std::abs(acc - std::sqrt(std::max(0.0, 1.0 - se * se / ((1.0 + f) * sigma2)))) > 2e-3) {
      if (++bad <= 5) {
        ADD_FAILURE() << "animal " << id << " trait " << t << ": " << sol << " s.e. " << se << " acc. " << acc
                      << ", dense " << u << " s.e. " << std::sqrt(pev);
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(Ranks, ReducedRank, ::testing::Values(1, 2, 3));

// Without the inverse the trait-scale lines carry no prediction error
// variance (0) and no coefficient covariances are looked up.
TEST_F(Likelihood, TraitScaleErrorsNeedTheInverse) {
  set_up(three_traits(2), {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  evaluate(-1);
  solutions.solserrors = true;
  solutions.solerrs.allocate(1, numbers.nsrow);
  solutions.solerrs.fill(0.5);
  const Outcome o = capture([] { write_randsolns(); });
  options.principal = false;
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  const auto tr = words_by_line(read_file("RnSoln_animal-tr.dat"));
  ASSERT_GT(tr.size(), 1u);
  for (std::size_t k = 1; k < tr.size(); ++k) EXPECT_EQ(tr[k][4], "0.00000");
  const auto pc = words_by_line(read_file("RnSoln_animal.dat"));
  EXPECT_EQ(pc[1][4], "0.707107");  // the principal components keep theirs
}

// A factor-analytic structure: one common factor (Fanimal) and specific
// effects with a diagonal matrix (Sanimal) of the same animals. The joined
// file holds per animal and trait the total, its common and specific
// parts: the total against the dense prediction at L L' + D, the common
// part against the prediction of the factor's part alone.
TEST_F(Likelihood, FactorAnalyticPairJoinedOnTheTraitScale) {
  std::ostringstream dat;
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13)
      dat << a.id << " " << a.id << " " << a.herd << " " << a.sex << " " << a.y[0] << " " << a.y[1] << " " << a.y[2]
          << "\n";
  const std::string par =
      "DATA d.dat\nFanimal\nSanimal\nherd 3\nsex 2\ny1\ny2\ny3\nEND\nPEDS p.ped\nANALYSIS MUV PC 3\nMODEL EQ\n"
      "FIX herd\nFIX sex\nRAN Fanimal NRM\nRAN Sanimal NRM\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\n"
      "END MODEL\nVAR Fanimal 3 1\n2.0 0.5 0.3\n1.5 0.2\n1.0\nVAR Sanimal 3 3 DIA\n0.4 0.3 0.2\n"
      "VAR residual 3\n3.0 0.8 0.4\n2.5 0.6\n2.0\n";
  set_up(par, {{"d.dat", dat.str()}, {"p.ped", ped_text(true)}});
  ASSERT_TRUE(options.fa_model);
  evaluate(-1);
  const Outcome o = capture([] { write_randsolns(); });
  options.principal = false;
  options.fa_model = false;
  ASSERT_FALSE(o.stopped) << o.stop << o.out;

  Dense common(kTraits), total(kTraits);
  for (int i = 0; i < kTraits; ++i) {
    for (int j = 0; j < kTraits; ++j)
      for (int k = 1; k <= numbers.mfit; ++k)
        common(i, j) += randomvars.sigs(i + 1, k, 1) * randomvars.sigs(j + 1, k, 1);
    total = common;
  }
  for (int i = 0; i < kTraits; ++i) total(i, i) += model.cov(i + 1, 2);
  const DenseBlup want_total = dense_blup(total), want_common = dense_blup(total, &common);
  const auto lines = words_by_line(read_file("RnSoln_F+Sanimal-tr.dat"));
  ASSERT_EQ(static_cast<int>(lines.size()), levels.rn_nlev(2, 1) * kTraits);
  int bad = 0;
  for (const auto& w : lines) {
    ASSERT_EQ(w.size(), 8u);
    const int id = std::stoi(w[1]), t = std::stoi(w[2]);
    const int at = (id - 1) * kTraits + t - 1;
    const double tot = std::stod(w[3]), com = std::stod(w[4]), spec = std::stod(w[5]);
    const double u = want_total.u[static_cast<std::size_t>(at)], c = want_common.u[static_cast<std::size_t>(at)];
    if ((std::abs(tot - u) > 2e-5 * (1.0 + std::abs(u)) || std::abs(com - c) > 2e-5 * (1.0 + std::abs(c)) ||
         std::abs(com + spec - tot) > 2e-5 * (1.0 + std::abs(tot))) &&
        ++bad <= 5) {
      ADD_FAILURE() << "animal " << id << " trait " << t << ": " << tot << " = " << com << " + " << spec
                    << ", dense " << u << " = " << c << " + ...";
    }
    if (t > 1) {
      EXPECT_EQ(w[6], "0.00000");  // one factor: its solution on the line of trait 1 only
    }
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace tarsil::testing
