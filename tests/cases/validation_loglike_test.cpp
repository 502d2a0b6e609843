// The validation run (--valid) on the textbook animal model: each block of
// PenBestPoints.dat gives covariance matrices estimated elsewhere, and the
// line of ValidateLogLike.dat for the block holds the REML log likelihood
// of this data at those matrices, against -2 log L = log|V| + log|X'V^-1 X|
// + y'Py formed densely here from the pedigree (tabular A) and the records,
// followed by the block's own two log likelihoods.
#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "case_models.h"
#include "dense_loglike.h"
#include "dense_nrm.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// log L of gain = sex + calf + e at var(calf) = va, var(e) = ve.
double dense_logl(double va, double ve) {
  const std::vector<double> a = tabular_nrm(read_pedigree(read_file(source_path("tests/cases/mrode/animal.ped"))));
  const int na = 8;
  const std::vector<Calf> c = calves();
  const int n = static_cast<int>(c.size());
  std::vector<double> v(static_cast<std::size_t>(n) * n), xy(static_cast<std::size_t>(n) * 3, 0.0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i)
      v[static_cast<std::size_t>(j) * n + i] =
          va * a[static_cast<std::size_t>((c[j].id - 1) * na + c[i].id - 1)] + (i == j ? ve : 0.0);
    xy[static_cast<std::size_t>(c[j].sex - 1) * n + j] = 1.0;
    xy[static_cast<std::size_t>(2) * n + j] = c[j].gain;
  }
  return -0.5 * reml_minus2logl(std::move(v), xy, n, 2);
}

TEST(Validation, LogLikelihoodOfEachBlockAtItsMatrices) {
  struct Block {
    double tune, logl_pen, logl_unpen, ve, va;
  };
  // The residual record comes first in a block, as in BestPoint.
  const std::vector<Block> blocks = {{2.0, -10.125, -10.0625, 0.4, 0.2},
                                     {8.0, -11.5, -11.25, 0.2, 0.4},
                                     {32.0, -12.75, -12.375, 0.55, 0.05}};
  std::ostringstream file;
  file.precision(17);
  for (const Block& b : blocks)
    file << b.tune << " " << b.logl_pen << " " << b.logl_unpen << " 1.0 1 1\n" << b.ve << "\n" << b.va << "\n";
  TempDir dir;
  dir.write("data.txt", read_file(source_path("tests/cases/mrode/data.txt")));
  dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
  // Starting values of the order of the variance of the records.
  std::string par = textbook_par(false);
  par.replace(par.find("VAR calf 1\n20.0\nVAR residual 1\n40.0"), 36, "VAR calf 1\n0.2\nVAR residual 1\n0.4");
  dir.write("m.par", par);
  dir.write("PenBestPoints.dat", file.str());
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--valid", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  // Block number, tuning factor, log L here, penalised and unpenalised log L.
  const auto lines = numbers_by_line(dir.read("ValidateLogLike.dat"));
  ASSERT_EQ(lines.size(), blocks.size()) << dir.read("ValidateLogLike.dat");
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    SCOPED_TRACE(k);
    const Block& b = blocks[k];
    ASSERT_EQ(lines[k].size(), 5u);
    EXPECT_EQ(lines[k][0], static_cast<double>(k + 1));
    EXPECT_EQ(lines[k][1], b.tune);
    EXPECT_NEAR(lines[k][2], dense_logl(b.va, b.ve), 1e-4);
    EXPECT_NEAR(lines[k][3], b.logl_pen, 1e-4);
    EXPECT_NEAR(lines[k][4], b.logl_unpen, 1e-4);
  }
}

}  // namespace
}  // namespace tarsil::testing
