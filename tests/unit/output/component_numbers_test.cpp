// The numbering of the covariance components that the estimates summary
// shares with the names of the components and the sampling covariances:
// the residual, the effect carried by the residuals (PEQ), then the other
// random effects, whatever the order of the effects in the model. The
// best point read back, the positions of the sampling covariances and the
// names must all agree.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "../estimation/likelihood_fixture.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "output/write_estimates.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/letters.h"
#include "state/options.h"
#include "state/residualvars.h"

namespace tarsil::testing {
namespace {

TEST_F(Likelihood, ComponentsNumberedTheSameByEveryUser) {
  // Repeated records of one trait; the animal ahead of the permanent
  // environmental effect in the model.
  std::ostringstream dat;
  dat.precision(17);
  for (int i = 13; i <= 60; ++i)
    for (int r = 0; r < 1 + i % 3; ++r)
      dat << i << " " << i << " " << 10 + (i + r) % 3 << " " << 5.0 + 0.3 * ((i * r) % 7) + 0.05 * i - 0.4 * r << "\n";
  set_up("DATA d.dat\nanimal\npe 100\nherd 3\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\n"
         "RAN pe PEQ\nTRAIT y -99\nEND MODEL\nVAR animal 1\n2.0\nVAR pe 1\n1.0\nVAR residual 1\n3.0\n",
         {{"d.dat", dat.str()}, {"p.ped", ped_text(true)}});
  ASSERT_EQ(residualvars.krndpeq, 2);
  ASSERT_EQ(estimates.nsigs, 3);
  estimates.parbest = estimates.parvec;
  estimates.xbest = -123.5;
  double xlike = 0.0;
  const Outcome o = capture([&] {
    writebestpoint(0, 0);
    readbestpoint(11, estimates.covvec, xlike, false);
    // Sampling covariances from a stored information matrix with diagonal
    // elements 10, 20, 30 (every element of the upper triangle, as the
    // estimation writes it).
    std::ofstream ai("AvInfoCovs");
    ai << "-123.5\n1 1 10\n1 2 0\n1 3 0\n2 2 20\n2 3 0\n3 3 30\n";
    ai.close();
    options.readaipars = true;
    options.serrors = true;
    approxai_covs();
  });
  options.readaipars = false;
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  ASSERT_TRUE(options.serrors) << o.out;
  options.serrors = false;

  const char res = letters.aa(0), animal = letters.aa(1), pe = letters.aa(2);
  const struct {
    int position;
    int matrix;
    char letter;
    double value, sampling_variance;
  } want[] = {{1, 0, res, 3.0, 0.1}, {2, 2, pe, 1.0, 0.05}, {3, 1, animal, 2.0, 1.0 / 30.0}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.position);
    EXPECT_NEAR(estimates.covvec(w.position), w.value, 1e-9);
    EXPECT_EQ(derivs.cov2vec(1, 1, w.matrix), w.position);
    EXPECT_NEAR(derivs.hess2(w.position, w.position), w.sampling_variance, 1e-12);
    const std::string name(base::trim_right(estimates.covnames(w.position)));
    ASSERT_GT(name.size(), 5u);
    EXPECT_EQ(name[5], w.letter) << name;  // "COVS <letter> i j"
  }
}

}  // namespace
}  // namespace tarsil::testing
