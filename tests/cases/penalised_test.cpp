// Penalised REML over tuning factors on generated two-trait data (the first
// two traits of the four-trait data set), and validation of its estimates
// on the other half of the data; the unpenalised log L of a penalised
// estimate of the example against the dense log L.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "example_checks.h"
#include "gryphon_dense.h"
#include "linalg/blas_lapack.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "two_trait_halves.h"

namespace tarsil::testing {
namespace {

TEST(PenalisedEstimation, CanonicalEigenvaluesOverTuningFactors) {
  TempDir pen, plain, valid;
  set_up_half(pen, 0, "SPECIAL\nPENALTY CANEIG ORG 3\n0 2 8\nEND\n");
  const RunResult r = run_tarsil(pen.path(), {"--batch", "p"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  for (const char* f : {"PenEstimates.dat", "PenCanEigvalues.dat", "PenBestPoints.dat", "BestPoint.tau=2.000"})
    EXPECT_TRUE(pen.exists(f)) << f;

  // The same data without penalty: the estimates of factor 0.
  set_up_half(plain, 0, "");
  const RunResult u = run_tarsil(plain.path(), {"--batch", "p"});
  ASSERT_TRUE(ended_normally(u)) << u.out;
  std::istringstream b(plain.read("BestPoint"));
  double reml = 0.0;
  b >> reml;

  // factor number, factor, penalised and unpenalised log L, eigenvalues.
  const auto rows = numbers_by_line(pen.read("PenCanEigvalues.dat"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NEAR(rows[0][2], reml, 2e-3);
  EXPECT_NEAR(rows[0][3], reml, 2e-3);
  double spread_before = 2.0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(rows[i].size(), 6u);
    const double spread = rows[i][4] - rows[i][5];
    EXPECT_GT(spread, 0.0);
    EXPECT_LT(spread, spread_before);  // drawn together as the factor grows
    spread_before = spread;
    if (i > 0) {
      // The penalty costs unpenalised log L, and a larger factor more.
      EXPECT_LT(rows[i][3], rows[0][3] + 1e-4);
      EXPECT_LT(rows[i][2], rows[i][3] + 1e-9);
      EXPECT_LE(rows[i][3], rows[i - 1][3] + 1e-4);
    }
  }
  const std::string est = pen.read("PenEstimates.dat");
  EXPECT_NE(est.find("Penalty form           CANEIG"), std::string::npos) << est;
  EXPECT_NE(est.find("Tuning factor     =         8.0000000000"), std::string::npos) << est;

  // Validation on the other half of the data: one line per block, that of
  // factor 0 (plain REML) first.
  set_up_half(valid, 1, "");
  valid.write("PenBestPoints.dat", pen.read("PenBestPoints.dat"));
  const RunResult v = run_tarsil(valid.path(), {"--batch", "--valid", "p"});
  ASSERT_TRUE(ended_normally(v)) << v.out << v.err;
  const auto lines = numbers_by_line(valid.read("ValidateLogLike.dat"));
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(lines[i].size(), 5u);
    EXPECT_EQ(lines[i][0], static_cast<double>(i + 1));
    EXPECT_EQ(lines[i][1], rows[i][1]);
    EXPECT_LT(lines[i][2], 0.0);
    EXPECT_NEAR(lines[i][3], rows[i][2], 1e-3);
  }

  // A block written for a model of another size is refused.
  TempDir other;
  set_up_half(other, 1, "");
  other.write("PenBestPoints.dat", "2 -100 -99 0.5 6 3\n1 0 1 0 1 0\n1 0 0 1 0 1\n");
  const RunResult w = run_tarsil(other.path(), {"--batch", "--valid", "p"});
  EXPECT_TRUE(stopped_with(w, "written for another model")) << w.out;
  EXPECT_FALSE(other.exists("ValidateLogLike.dat"));
}


// The genetic variance of the example penalised towards the phenotypic
// variance with a large tuning factor: the unpenalised log L written for
// the factor is the dense REML log L at the penalised estimates, well above
// the penalised one; both files that carry it agree.
TEST(PenalisedEstimation, UnpenalisedLogLikelihoodOfThePenalisedEstimates) {
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped"}) dir.write(f, read_file(source_path(std::string("examples/") + f)));
  dir.write("gryphon.par", read_file(source_path("examples/gryphon.par")) +
                               "SPECIAL\nPENALTY COVARM animal PHENV 2\n0 50\nEND\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  // The block of factor 50 (after that of factor 0): factor, penalised and
  // unpenalised log L, ...; then the residual and the genetic variance.
  std::istringstream in(dir.read("PenBestPoints.dat"));
  std::string first;
  for (int skip = 0; skip < 3; ++skip) ASSERT_TRUE(std::getline(in, first)) << dir.read("PenBestPoints.dat");
  ASSERT_TRUE(std::getline(in, first)) << dir.read("PenBestPoints.dat");
  std::istringstream head(first);
  double tau = 0.0, pen = 0.0, unpen = 0.0, ve = 0.0, va = 0.0;
  head >> tau >> pen >> unpen;
  in >> ve >> va;
  ASSERT_EQ(tau, 50.0) << dir.read("PenBestPoints.dat");
  const double want = -0.5 * gryphon_minus2logl(dir.read("gryphon.ped"), dir.read("gryphon.dat"), va, ve);
  EXPECT_NEAR(unpen, want, 1e-6);
  EXPECT_GT(unpen - pen, 1.0);
  const std::string est = dir.read("PenEstimates.dat");
  const std::size_t at = est.rfind("Unpenalized log L =");
  ASSERT_NE(at, std::string::npos) << est;
  EXPECT_NEAR(std::stod(est.substr(at + 19)), want, 1e-6);
}

// A list of factors that begins with 0: plain REML is a factor like the
// others in every result file. Its best-point file, its block of
// PenBestPoints.dat and its summary in PenEstimates.dat hold the REML
// maximum, which the test finds densely (one Newton step on central
// differences of the dense log L from the estimates); validation on the
// same data gives that maximum for factor 0 and less for factor 50.
TEST(PenalisedEstimation, FactorZeroOfAListIsPlainRemlInEveryResultFile) {
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped"}) dir.write(f, read_file(source_path(std::string("examples/") + f)));
  dir.write("gryphon.par", read_file(source_path("examples/gryphon.par")) +
                               "SPECIAL\nPENALTY COVARM animal PHENV 2\n0 50\nEND\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  ASSERT_TRUE(dir.exists("BestPoint.tau=0.000"));
  // factor, log L twice; the residual and the genetic variance.
  const auto own = numbers_by_line(dir.read("BestPoint.tau=0.000"));
  ASSERT_EQ(own.size(), 3u) << dir.read("BestPoint.tau=0.000");
  ASSERT_EQ(own[0].size(), 3u);
  EXPECT_EQ(own[0][0], 0.0);
  EXPECT_EQ(own[0][1], own[0][2]);
  const double logl = own[0][1], ve = own[1].at(0), va = own[2].at(0);

  const GryphonDense dense(dir.read("gryphon.ped"), dir.read("gryphon.dat"));
  const auto at = [&](const std::vector<double>& t) { return -0.5 * dense.minus2logl(t[0], t[1]); };
  const std::vector<double> theta = {va, ve};
  const double here = at(theta);
  EXPECT_NEAR(logl, here, 1e-6);
  const CentralDifferences d = central_differences(at, theta, here, 1e-3);
  const std::vector<double> step = solve(d.curvature, d.gradient);
  const std::vector<double> top = {va + step[0], ve + step[1]};
  EXPECT_LT(at(top) - here, 1e-4);
  EXPECT_NEAR(va, top[0], 2e-3 * top[0]);
  EXPECT_NEAR(ve, top[1], 2e-3 * top[1]);

  // The blocks of factors 0 and 50, factor 0 that of its own file.
  const auto blocks = numbers_by_line(dir.read("PenBestPoints.dat"));
  ASSERT_EQ(blocks.size(), 6u) << dir.read("PenBestPoints.dat");
  EXPECT_EQ(blocks[0][0], 0.0);
  EXPECT_EQ(blocks[0][1], logl);
  EXPECT_EQ(blocks[0][2], logl);
  EXPECT_EQ(blocks[1], own[1]);
  EXPECT_EQ(blocks[2], own[2]);
  EXPECT_EQ(blocks[3][0], 50.0);
  const std::string est = dir.read("PenEstimates.dat");
  const std::size_t zero = est.find("Tuning factor     =         0.0000000000");
  ASSERT_NE(zero, std::string::npos) << est;
  EXPECT_LT(zero, est.find("Tuning factor     =        50.0000000000"));
  const std::size_t pen = est.find("Penalized log L   =", zero);
  ASSERT_NE(pen, std::string::npos);
  EXPECT_NEAR(std::stod(est.substr(pen + 19)), here, 2e-9 * std::fabs(here));

  const RunResult v = run_tarsil(dir.path(), {"--batch", "--valid", "gryphon.par"});
  ASSERT_TRUE(ended_normally(v)) << v.out << v.err;
  const auto lines = numbers_by_line(dir.read("ValidateLogLike.dat"));
  ASSERT_EQ(lines.size(), 2u) << dir.read("ValidateLogLike.dat");
  ASSERT_EQ(lines[0].size(), 5u);
  EXPECT_EQ(lines[0][1], 0.0);
  EXPECT_NEAR(lines[0][2], here, 1e-4);
  EXPECT_EQ(lines[1][1], 50.0);
  EXPECT_LT(lines[1][2], lines[0][2] - 0.5);
}

// A residual covariance that starts at 0 is held at zero, which the
// canonical decomposition of a penalty on canonical eigenvalues cannot do:
// each such form is refused before anything is estimated, whether or not
// its list of factors begins with plain REML, and so is a diagonal residual
// matrix (DIA), which holds every covariance at zero (its decomposition
// read the diagonal as a whole matrix, and the run ended by a signal). A
// covariance penalty holds the elements as plain REML does and runs.
TEST(PenalisedEstimation, ZeroStartingResidualCovarianceUnderCanonicalPenalties) {
  struct Residual {
    const char* from;
    const char* to;
    const char* refused;  // the first line of the refusal
    const char* give;     // what the refusal asks for
    const char* held;     // the line of the covariance penalty's run
  };
  const Residual forms[] = {
      {"VAR residual 2\n4.0 1.0\n", "VAR residual 2\n4.0 0.0\n",
       "Residual covariance of traits \"bwt\" and \"tarsus\" starts at 0", "Give it a non-zero starting value",
       "Residual covariance of traits \"bwt\" and \"tarsus\" held at zero"},
      {"VAR residual 2\n4.0 1.0\n12.0\n", "VAR residual 2 DIA\n4.0 12.0\n",
       "The residual matrix is diagonal (DIA), which holds its covariances at zero",
       "Give it whole, its upper triangle by rows", ""}};
  for (const Residual& form : forms) {
    SCOPED_TRACE(form.to);
    auto run_with = [&](const TempDir& dir, const std::string& penalty) {
      for (const char* f : {"gryphon.dat", "gryphon.ped"})
        dir.write(f, read_file(source_path(std::string("examples/") + f)));
      std::string par = read_file(source_path("examples/bivariate/bivariate.par"));
      const std::size_t at = par.find(form.from);
      EXPECT_NE(at, std::string::npos) << par;
      if (at != std::string::npos) par.replace(at, std::string(form.from).size(), form.to);
      dir.write("b.par", par + "SPECIAL\nPENALTY " + penalty + "\nEND\n");
      return run_tarsil(dir.path(), {"--batch", "b.par"});
    };
    for (const char* penalty : {"CANEIG ORG 5.0", "CANEIG BETA 2\n0 10", "KANEIG 8"}) {
      SCOPED_TRACE(penalty);
      TempDir dir;
      const RunResult r = run_with(dir, penalty);
      EXPECT_TRUE(stopped_with(r, form.refused)) << r.out;
      EXPECT_NE(r.out.find(form.give), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("VAR residual on line 27 of \"b.par\""), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("log L ="), std::string::npos) << r.out;
    }
    TempDir dir;
    const RunResult r = run_with(dir, "COVARM animal PHENV 5.0");
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NE(r.out.find(form.held), std::string::npos) << r.out;
  }
}

// The canonical eigenvalues of G against E + G (largest first) by LAPACK,
// from the upper triangles by rows of 2 x 2 matrices.
std::vector<double> canonical_eigenvalues(const std::vector<double>& e, const std::vector<double>& g) {
  std::vector<double> a = {g[0], g[1], g[1], g[2]};
  std::vector<double> b = {e[0] + g[0], e[1] + g[1], e[1] + g[1], e[2] + g[2]};
  std::vector<double> w(2), work(64);
  const int itype = 1, n = 2, lwork = 64;
  int info = 0;
  dsygv_(&itype, "N", "U", &n, a.data(), &n, b.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  return {w[1], w[0]};
}

// -sum [(i - 1) log u_i + (m - i) log(1 - u_i)], u_i the place of
// eigenvalue i (largest first) in [low, upp].
double order_statistics(const std::vector<double>& lam, double low, double upp) {
  const double s = 1e-4;
  const auto m = static_cast<double>(lam.size());
  double p = 0.0;
  for (std::size_t k = 0; k < lam.size(); ++k) {
    const double l = std::min(std::max(lam[k], s), 1.0 - s);
    const double u = std::min(std::max((l - low) / (upp - low), s), 1.0 - s);
    const double i = static_cast<double>(k + 1);
    p -= (i - 1.0) * std::log(u) + (m - i) * std::log(1.0 - u);
  }
  return p;
}

// The order statistics of the canonical eigenvalues need their range: a
// single factor without one is refused (no unpenalised estimation gives
// it). With a range the tuning factor weighs the penalty as it does the
// spread: penalised minus unpenalised log L at each factor's estimates is
// -1/2 x factor / 2 (the order of the matrices) x the penalty of the
// estimated matrices' eigenvalues, and the estimates of two factors differ.
TEST(PenalisedEstimation, OrderStatisticsOfCanonicalEigenvalues) {
  {
    TempDir dir;
    set_up_half(dir, 0, "SPECIAL\nPENALTY CANEIG BET 8.0\nEND\n");
    const RunResult r = run_tarsil(dir.path(), {"--batch", "p"});
    EXPECT_TRUE(stopped_with(r, "Penalty form \"BETAORDS\" but range not set!")) << r.out;
    EXPECT_TRUE(stopped_with(r, "PENALTY EIGRANGE <lower> <upper>")) << r.out;
    EXPECT_FALSE(dir.exists("BestPoint"));
  }
  TempDir dir;
  set_up_half(dir, 0, "SPECIAL\nPENALTY CANEIG BET 2\n4 16\nPENALTY EIGRANGE 0.05 0.95\nEND\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "p"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  // The range is widened by 1e-4 at both ends before the estimations.
  const double low = 0.05 - 1e-4, upp = 0.95 + 1e-4;
  const auto rows = numbers_by_line(dir.read("PenCanEigvalues.dat"));
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::vector<double>> estimates;
  for (std::size_t k = 0; k < 2; ++k) {
    const double tune = k == 0 ? 4.0 : 16.0;
    SCOPED_TRACE(tune);
    ASSERT_GE(rows[k].size(), 4u);
    EXPECT_EQ(rows[k][1], tune);
    // The factor's best point: the factor, the penalised and unpenalised
    // log L, then the residual and the genetic matrix.
    const auto best = numbers_by_line(dir.read(k == 0 ? "BestPoint.tau=4.000" : "BestPoint.tau=16.000"));
    ASSERT_EQ(best.size(), 3u);
    ASSERT_EQ(best[0].size(), 3u);
    ASSERT_EQ(best[1].size(), 3u);
    ASSERT_EQ(best[2].size(), 3u);
    EXPECT_EQ(best[0][0], tune);
    const double pen = order_statistics(canonical_eigenvalues(best[1], best[2]), low, upp);
    EXPECT_GT(pen, 0.1);
    EXPECT_NEAR(best[0][1] - best[0][2], -0.5 * tune / 2.0 * pen, 1e-6 * (1.0 + pen));
    std::vector<double> both = best[1];
    both.insert(both.end(), best[2].begin(), best[2].end());
    estimates.push_back(both);
  }
  double moved = 0.0;
  for (std::size_t i = 0; i < estimates[0].size(); ++i)
    moved = std::max(moved, std::fabs(estimates[0][i] - estimates[1][i]));
  EXPECT_GT(moved, 1e-3);
}

// Validation takes each block as the starting values of a run: a block
// whose matrix is not positive definite is refused, naming the block and
// its record, and no log L is written for it.
TEST(PenalisedEstimation, ValidationRefusesBlocksThatAreNoCovarianceMatrices) {
  struct Case {
    const char* name;
    std::string blocks, message;
  };
  const std::string good = "2 -100 -99 0.5 3 3\n5 2 25\n2 1 8\n";
  const std::vector<Case> cases = {
      {"residual indefinite", "2 -100 -99 0.5 3 3\n5 12 25\n2 1 8\n",
       "(record 1 of the block, line 2) is not positive definite"},
      {"genetic variance negative, second block", good + "4 -101 -99 0.5 3 3\n5 2 25\n-2 1 8\n",
       "(record 2 of the block, line 6) is not positive definite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    set_up_half(dir, 1, "");
    dir.write("PenBestPoints.dat", c.blocks);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--valid", "p"});
    EXPECT_TRUE(stopped_with(r, c.message)) << r.out;
    EXPECT_TRUE(stopped_with(r, "Validation run: Error reading cov. matrices from \"PenBestPoints.dat\"")) << r.out;
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// The iterates of each estimation that Iterates lists: a list per
// estimation (a line of iterate 0 starts one), of the maximiser word of
// each iterate after the start (AI, PX, EM).
std::vector<std::vector<std::string>> iterates_by_estimation(const std::string& listing) {
  std::vector<std::vector<std::string>> runs;
  for (const auto& w : words_by_line(listing)) {
    if (w.size() < 3 || (w[0] != "AI" && w[0] != "PX" && w[0] != "EM")) continue;
    if (w[1] == "0") {
      runs.emplace_back();
      continue;
    }
    if (runs.empty()) runs.emplace_back();
    runs.back().push_back(w[0]);
  }
  return runs;
}

// The example of penalised REML (12 covariance components, a list of
// tuning factors that begins with 0) with the limit of --aireml: every
// estimation, the unpenalised one included, makes AI-REML iterates only and
// no more than the limit, and the run, unconverged, says so in its status.
// A single factor makes as many as the limit allows, where without the
// limit it makes more.
TEST(PenalisedEstimation, IterateLimitOfTheRunOptionsHoldsForEveryFactor) {
  TempDir list;
  copy_example(list, "penalised");
  const RunResult r = run_tarsil(list.path(), {"--batch", "--aireml2", "penalised.par"});
  EXPECT_TRUE(ended_unconverged(r)) << r.out << r.err;
  const auto runs = iterates_by_estimation(list.read("Iterates"));
  ASSERT_EQ(runs.size(), 3u) << list.read("Iterates");
  for (const auto& run : runs) EXPECT_EQ(run, (std::vector<std::string>{"AI", "AI"})) << list.read("Iterates");
  for (const char* f : {"PenEstimates.dat", "BestPoint.tau=10.000", "BestPoint.tau=100.000"})
    EXPECT_TRUE(list.exists(f)) << f;

  for (const char* limit : {"--aireml3", ""}) {
    SCOPED_TRACE(limit);
    TempDir one;
    copy_example(one, "penalised");
    std::string par = one.read("penalised.par");
    par.replace(par.find("PENALTY CANEIG ORG 3\n0 10 100\n"), 30, "PENALTY CANEIG ORG 10.0\n");
    one.write("penalised.par", par);
    std::vector<std::string> args = {"--batch", "penalised.par"};
    if (*limit) args.insert(args.begin() + 1, limit);
    const RunResult s = run_tarsil(one.path(), args);
    const auto single = iterates_by_estimation(one.read("Iterates"));
    ASSERT_EQ(single.size(), 1u) << one.read("Iterates");
    if (*limit) {
      EXPECT_TRUE(ended_unconverged(s)) << s.out;
      EXPECT_EQ(single[0], (std::vector<std::string>{"AI", "AI", "AI"}));
      EXPECT_NE(s.out.find("the limit of 3 iterates"), std::string::npos) << s.out;
    } else {
      EXPECT_TRUE(ended_normally(s)) << s.out;
      EXPECT_GT(single[0].size(), 3u);
    }
  }
}

// An AI-REML iterate that takes its step whole evaluates one new point, the
// step's: the next iterate's derivative pass reuses the factor of that
// point. So at every tuning factor, the list's and a single one alike
// (penalised AI-REML once factorised the point again before each pass):
// the count of evaluations in Iterates rises by one from an iterate to the
// next where the step was taken whole (alpha 1).
TEST(PenalisedEstimation, EachIterateFactorisesOnlyThePointOfItsStep) {
  for (const char* penalty : {"PENALTY CANEIG ORG 3\n0 10 100\n", "PENALTY CANEIG ORG 10.0\n"}) {
    SCOPED_TRACE(penalty);
    TempDir dir;
    copy_example(dir, "penalised");
    std::string par = dir.read("penalised.par");
    par.replace(par.find("PENALTY CANEIG ORG 3\n0 10 100\n"), 30, penalty);
    dir.write("penalised.par", par);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "penalised.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const std::string listing = dir.read("Iterates");
    std::int32_t checked = 0, before = -1;
    for (const auto& w : words_by_line(listing)) {
      if (w.size() < 11 || w[0] != "AI") continue;
      const std::int32_t count = std::stoi(w[10]);
      if (w[1] != "0" && w[7] == "1.0000") {
        EXPECT_EQ(count, before + 1) << "iterate " << w[1] << "\n" << listing;
        ++checked;
      }
      before = count;
    }
    EXPECT_GE(checked, 3) << listing;
  }
}

}  // namespace
}  // namespace tarsil::testing
