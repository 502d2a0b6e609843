// An EM round of a model with an X-linked effect of the animal beside its
// autosomal effect: the new variances equal the EM update formed densely
// in the test (predictions G Z'Py and prediction-error covariances
// G - G Z'P Z G of each effect from V = Z1 A Z1' s1 + Z2 X Z2' s2 + I se,
// with A the autosomal and X the X-linked relationship matrix), round
// after round, and no round loses log L. The X-linked inverse, marked "NRM"
// once it is built, must not be read as the autosomal pedigree.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "dense_em.h"
#include "estimation/em/em_algorithm.h"
#include "estimation/maximisers/maximisers.h"
#include "likelihood_fixture.h"
#include "state/estimates.h"
#include "state/maximise.h"
#include "xlinked_dense.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

namespace {

using Theta = std::vector<double>;  // residual, autosomal, X-linked variance

struct DenseXModel {
  std::vector<int> herd, lev1, lev2;
  std::vector<double> y;
  Dense a1, a2, a1i, a2i;
  int n = 0;

  DenseXModel()
      : a1(relationship(pedigree(true), animal_ids(1))),
        a2(xlinked(pedigree(true), animal_ids(2))),
        a1i(spd_inverse(a1)),
        a2i(spd_inverse(a2)) {
    for (const Animal& a : animals(true)) {
      if (a.id < 13 || a.y[0] == -99) continue;
      herd.push_back(a.herd - 10);
      lev1.push_back(animal_level(1, a.id) - 1);
      lev2.push_back(animal_level(2, a.id) - 1);
      y.push_back(a.y[0]);
    }
    n = static_cast<int>(y.size());
  }

  Dense p_matrix(const Theta& th, double* m2 = nullptr) const {
    Dense v(n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        v(i, j) = th[1] * a1(lev1[static_cast<std::size_t>(i)], lev1[static_cast<std::size_t>(j)]) +
                  th[2] * a2(lev2[static_cast<std::size_t>(i)], lev2[static_cast<std::size_t>(j)]) + (i == j ? th[0] : 0.0);
    return herd_projection(v, herd, 3, y, m2);
  }

  // One EM round: each variance (u'A^-1 u + tr(A^-1 C)) / levels, the
  // residual variance the mean of e^2 + (R - R P R) over the records.
  Theta em_round(const Theta& th) const {
    const Dense pm = p_matrix(th);
    const std::vector<double> py = dense_times(pm, y);
    Theta out(3, 0.0);
    out[0] = em_residual_variance(pm, py, th[0]);
    for (int k = 1; k <= 2; ++k) {
      const Dense& a = k == 1 ? a1 : a2;
      const Dense& ai = k == 1 ? a1i : a2i;
      const std::vector<int>& lev = k == 1 ? lev1 : lev2;
      const int q = a.n;
      const double s = th[static_cast<std::size_t>(k)];
      // (Z G)(record, level).
      std::vector<double> zg(static_cast<std::size_t>(n) * q);
      for (int i = 0; i < n; ++i)
        for (int l = 0; l < q; ++l) zg[static_cast<std::size_t>(l) * n + i] = s * a(lev[static_cast<std::size_t>(i)], l);
      out[static_cast<std::size_t>(k)] = em_effect_variance(pm, py, zg, a, ai, s);
    }
    return out;
  }
};

// The stored inverses read from their files or held in memory.
class EmXLinked : public DenseEmRounds, public ::testing::WithParamInterface<bool> {};

TEST_P(EmXLinked, RoundsEqualTheDenseUpdates) {
  const bool incore = GetParam();
  std::ostringstream ped, dat;
  for (const PedLine& p : pedigree(true)) ped << p.id << " " << p.sire << " " << p.dam << " " << sex_of(p.id) << "\n";
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13) dat << a.id << " " << a.id << " " << a.herd << " " << a.y[0] << "\n";
  const std::string par = std::string("DATA d.dat\nanimal\nanimalx\nherd 3\ny1\nEND\nPEDS p.ped +SEX\n"
                          "ANALYSIS UNI\nMODEL\nSUBJ animal\nFIX herd\nRAN animal NRM\nRAN animalx SEX\n"
                          "TRAIT y1 -99\nEND MODEL\nVAR animal 1\n0.4\nVAR animalx 1\n0.3\nVAR residual 1\n0.5\n") +
                          std::string(incore ? "SPECIAL\nINCORE NRM\nEND\n" : "");
  set_up(par, {{"d.dat", dat.str()}, {"p.ped", ped.str()}}, {"--emalg"});
  ASSERT_EQ(estimates.nparm, 3);
  const DenseXModel dense;
  auto point = [] { return Theta{estimates.parvec(1), estimates.parvec(2), estimates.parvec(3)}; };
  const Theta start = point();
  ASSERT_NEAR(start[0], 0.5, 1e-12);
  ASSERT_NEAR(start[2], 0.3, 1e-12);

  maximise.emconv_like = 1e-11;
  double xlike = start_rounds(dense, start);
  std::int32_t iter = 0;
  // Rounds one at a time, each from the program's point of the last.
  Theta from = start;
  for (int round = 1; round <= 3; ++round) {
    const Outcome one = capture([&] { em_algorithm(Maximiser::em, false, 1, iter, xlike, 0.0); });
    ASSERT_FALSE(one.stopped) << one.stop << one.out;
    const Theta want = dense.em_round(from), got = point();
    expect_point(got, want, "round " + std::to_string(round) + ", ");
    double m2r = 0.0;
    dense.p_matrix(got, &m2r);
    EXPECT_NEAR(-0.5 * m2r, estimates.xbest, 1e-7) << "round " << round;
    EXPECT_GE(estimates.xbest, xlike - 1e-9) << "round " << round << " lost log L";
    xlike = estimates.xbest;
    from = got;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, EmXLinked, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "InMemory" : "FromFile"); });

}  // namespace

}  // namespace tarsil::testing
