// Maxima on the boundary of the semi-definite matrices: a variance whose
// REML estimate is zero (the thirty yields of six batches of a dyestuff
// published by Box and Tiao, whose batch means lie closer together than
// the yields within batches allow), a genetic matrix of three traits drawn
// at rank one (fitted at full rank, and at reduced rank 2), and a random
// regression of two traits whose genetic and
// permanent environmental matrices lie near lower rank, in units 1 and
// 1e4 apart. Each is judged by a closed form or by the dense reference's
// own maximum over the semi-definite matrices, and the point the run
// stores is one a user can give back to --like1, --blup and -c.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "lcg.h"
#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_estimates.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;

constexpr double kCriterion = 5e-4;  // the built-in criterion on the change in log L

// ---------------------------------------------------------------------------
// A single variance at zero.

const std::vector<double> kYields = {7.298, 3.846, 2.434, 9.566, 7.990, 5.220,  6.556, 0.608, 11.788, -0.892,
                                     0.110, 10.386, 13.434, 5.510, 8.166, 2.212, 4.852, 7.092, 9.288,  4.980,
                                     0.282, 9.014,  4.458,  9.446, 7.198, 1.722, 4.782, 8.106, 0.758,  3.758};
constexpr int kBatches = 6, kPerBatch = 5;

// The REML maximum at a batch variance of zero: V = s2 I with s2 the total
// sum of squares over N - 1, formed densely; s2 itself.
struct ZeroMaximum {
  double logl = 0.0, s2 = 0.0;
};

ZeroMaximum zero_maximum(double unit) {
  const int n = static_cast<int>(kYields.size());
  double mean = 0.0, ss = 0.0;
  for (double v : kYields) mean += v * unit / n;
  for (double v : kYields) ss += (v * unit - mean) * (v * unit - mean);
  ZeroMaximum z;
  z.s2 = ss / (n - 1);
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * 2, 1.0);
  for (int i = 0; i < n; ++i) {
    v[static_cast<std::size_t>(i) * n + i] = z.s2;
    xy[static_cast<std::size_t>(n) + i] = kYields[static_cast<std::size_t>(i)] * unit;
  }
  z.logl = -0.5 * reml_minus2logl(std::move(v), xy, n, 1);
  return z;
}

// The parameter file of the one-way model with the values given.
std::string yields_par(double batch, double residual) {
  std::ostringstream par;
  par.precision(17);
  par << "DATA d.dat\nid\nbatch " << kBatches << "\none 1\ny\nEND\nANALYSIS UNI\nMODEL\nFIX one\nRAN batch IDE\n"
      << "TRAIT y -99\nEND MODEL\nVAR batch 1\n" << batch << "\nVAR residual 1\n" << residual << "\n";
  return par.str();
}

void write_yields(const TempDir& dir, double unit) {
  std::ostringstream dat;
  dat.precision(17);
  for (std::size_t i = 0; i < kYields.size(); ++i) dat << i + 1 << " " << 1 + i / kPerBatch << " 1 " << kYields[i] * unit << "\n";
  dir.write("d.dat", dat.str());
  dir.write("m.par", yields_par(5.0 * unit * unit, 10.0 * unit * unit));
}

int ai_iterates(const TempDir& dir) {
  std::istringstream it(dir.read("Iterates"));
  int n = 0;
  for (std::string line; std::getline(it, line);) n += line.rfind("AI ", 0) == 0 ? 1 : 0;
  return n;
}

// BestPoint: log L, then the batch variance and the residual variance.
struct OneWayPoint {
  double logl = 0.0, batch = 0.0, residual = 0.0;
};

OneWayPoint one_way_point(const TempDir& dir) {
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  OneWayPoint p;
  if (lines.size() < 3) return p;
  p.logl = lines.at(0).at(0);
  // The residual's record comes first, then the batch's.
  p.residual = lines.at(1).at(0);
  p.batch = lines.at(2).at(0);
  return p;
}

TEST(BoundaryRank, ZeroVarianceIsEstimatedAtZeroInEveryUnit) {
  OneThread one;
  for (const char* road : {"--aireml", "--batch"}) {
    SCOPED_TRACE(road);
    int iterates_at_one = -1;
    for (const double unit : {1.0, 0.007, 37.0, 1e-3, 1e4}) {
      SCOPED_TRACE(unit);
      const ZeroMaximum z = zero_maximum(unit);
      TempDir dir;
      write_yields(dir, unit);
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      ASSERT_TRUE(ended_normally(r)) << r.out;
      const OneWayPoint p = one_way_point(dir);
      // The maximum over variances of zero and above, within the criterion,
      // at the residual of the closed form and the batch variance at zero:
      // BestPoint keeps the row at zero as an exact zero (log L that of the
      // pivot of a row at zero in the equations, 1e-8 of the trait's
      // variance within the classes of its fixed effects).
      EXPECT_LE(p.logl, z.logl + 1e-6);
      EXPECT_GE(p.logl, z.logl - kCriterion);
      EXPECT_NEAR(p.residual / z.s2, 1.0, 1e-5);
      EXPECT_EQ(p.batch, 0.0);
      const std::string summary = dir.read("SumEstimates.out");
      EXPECT_NE(summary.find("*** Covariance matrix of \"batch\" estimated at rank 0 of its order 1"), std::string::npos)
          << summary;
      // The same iterates in every unit.
      if (iterates_at_one < 0) iterates_at_one = ai_iterates(dir);
      EXPECT_EQ(ai_iterates(dir), iterates_at_one);
    }
  }
}

// The point stored at zero is a point a user gives back: -c goes on from
// it and its log L, --like1 evaluates it, and the values copied into the
// parameter file are taken as given by --like1 and --blup, with a line
// that says how far below the limit of an estimation the pivot lies (the
// BLUP of a batch at that variance, 0, is 0). A BestPoint whose
// first line counts other parameters than it holds is refused by --best
// as by -c, naming the file.
TEST(BoundaryRank, PointAtZeroIsAValueAUserCanGive) {
  OneThread one;
  TempDir dir;
  write_yields(dir, 1.0);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const OneWayPoint p = one_way_point(dir);
  const std::string best = dir.read("BestPoint");

  const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "m.par"});
  ASSERT_TRUE(ended_normally(c)) << c.out;
  EXPECT_EQ(c.out.find("the file was changed after it was written"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("Automatic fix"), std::string::npos) << c.out;
  EXPECT_GE(one_way_point(dir).logl, p.logl - 1e-7);
  dir.write("BestPoint", best);

  const RunResult l = run_tarsil(dir.path(), {"--batch", "--like1", "-c", "m.par"});
  ASSERT_TRUE(ended_normally(l)) << l.out;
  EXPECT_NEAR(numbers_by_line(dir.read("LogLikeOnly")).at(0).at(0), p.logl, 1e-7);

  // The values as BestPoint prints them, in the parameter file.
  dir.write("given.par", yields_par(p.batch, p.residual));
  const RunResult g = run_tarsil(dir.path(), {"--batch", "--like1", "given.par"});
  ASSERT_TRUE(ended_normally(g)) << g.out;
  EXPECT_NEAR(numbers_by_line(dir.read("LogLikeOnly")).at(0).at(0), p.logl, 1e-7);
  EXPECT_NE(as_one_line(g.out).find("below the limit for small pivots of an estimation (0.001): taken as given"),
            std::string::npos)
      << g.out;
  const RunResult b = run_tarsil(dir.path(), {"--batch", "--blup", "given.par"});
  ASSERT_TRUE(ended_normally(b)) << b.out;
  EXPECT_NE(b.out.find("taken as given"), std::string::npos) << b.out;
  // BLUP of batch g: n s_b / (s_e + n s_b) (mean_g - mean), at the batch
  // variance the run holds: BestPoint keeps the row at zero as 0, which a
  // run that takes the point as it stands takes as 0 (the batch effects
  // carried as s_b^(1/2) w, no pivot in the equations), so every BLUP is 0.
  // The lines: run number, code, trait, solution, ...
  EXPECT_EQ(p.batch, 0.0);
  const double batch_variance = 0.0;
  double mean = 0.0;
  for (double v : kYields) mean += v / static_cast<double>(kYields.size());
  const auto solutions = numbers_by_line(dir.read("RnSoln_batch.dat"));
  int checked = 0;
  for (const auto& line : solutions) {
    if (line.size() < 4) continue;
    const int code = static_cast<int>(line[1]);
    if (code < 1 || code > kBatches) continue;
    double batch_mean = 0.0;
    for (int k = 0; k < kPerBatch; ++k) batch_mean += kYields[static_cast<std::size_t>((code - 1) * kPerBatch + k)] / kPerBatch;
    const double shrink = kPerBatch * batch_variance / (p.residual + kPerBatch * batch_variance);
    EXPECT_NEAR(line[3], shrink * (batch_mean - mean), 1e-12) << code;
    ++checked;
  }
  EXPECT_EQ(checked, kBatches) << dir.read("RnSoln_batch.dat");

  // Line 1 counting 3 parameters where the file holds 2.
  std::string edited = best;
  const std::size_t at = edited.find(" 2 ");
  ASSERT_NE(at, std::string::npos) << edited;
  edited.replace(at, 3, " 3 ");
  for (const char* option : {"--best", "-c"}) {
    SCOPED_TRACE(option);
    dir.write("BestPoint", edited);
    const RunResult e = run_tarsil(dir.path(), {"--batch", option, "m.par"});
    EXPECT_NE(e.status, 0) << e.out;
    EXPECT_NE(e.out.find("File \"BestPoint\", line 1: Mismatch in no. of parameters!"), std::string::npos) << e.out;
    EXPECT_NE(e.out.find(std::string(option) + " needs the BestPoint of this analysis (of 2 parameters)"),
              std::string::npos)
        << e.out;
  }
}

// ---------------------------------------------------------------------------
// A genetic matrix of three traits at rank one.

// The index in the point (residual classes first) of the matrix of the
// effect named.
std::size_t matrix_index(const Description& d, const std::string& column) {
  for (std::size_t m = 0; m < d.matrices.size(); ++m)
    if (d.randoms[static_cast<std::size_t>(d.matrices[m].effects[0])].column == column) return d.residual.size() + m;
  return d.residual.size() + d.matrices.size();
}

// The generator's animal model of three traits, its records drawn again
// with a genetic matrix of rank one (loadings 0.9, 0.6, -0.45), the
// starting values its own.
GeneratedCase rank_one_case(unsigned seed) {
  GeneratedCase g = generate({Feature::three_traits}, seed);
  Description& d = g.description;
  const std::size_t a = matrix_index(d, "animal");
  const double loading[3] = {0.9, 0.6, -0.45};
  Dense genetic(3, 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) genetic(i, j) = loading[i] * loading[j];
  g.truth.at(a) = genetic;
  Description draft = d;
  for (DataLine& l : draft.lines)
    for (int t = 1; t <= 3; ++t) {
      double& y = l.values[static_cast<std::size_t>(draft.column("y" + std::to_string(t)))];
      if (y != -99) y = 1.0;
    }
  Reference ref(draft);
  ref.set_point(g.truth);
  Lcg rng{seed * 131ULL + 7};
  const std::vector<double> y = ref.draw(rng, 0.8);
  const auto& obs = ref.observations();
  for (std::size_t i = 0; i < obs.size(); ++i) {
    const double v = std::round((10.0 * obs[i].trait + y[i]) * 1e6) / 1e6;
    d.lines[static_cast<std::size_t>(obs[i].line)].values[static_cast<std::size_t>(d.column("y" + std::to_string(obs[i].trait)))] = v;
  }
  return g;
}

// Two draws (the maximum at rank one; in the first the pivots go to zero
// one after the other, each setting another row at zero, before the
// rank one stands).
class RankOne : public ::testing::TestWithParam<unsigned> {};

TEST_P(RankOne, GeneticMatrixIsTheSemiDefiniteMaximum) {
  OneThread one;
  const GeneratedCase g = rank_one_case(GetParam());
  TempDir dir;
  write_case(g.description, dir.path(), {});
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
  Reference ref(g.description);
  Differences diffs;
  const auto zero = take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
  double printed = 0.0;
  ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &printed)) << diffs.text();
  const double at_point = ref.logl();
  EXPECT_NEAR(printed, at_point, 1e-5);
  const std::size_t a = matrix_index(g.description, "animal");
  const Dense program = ref.point()[a];
  // The dense maximum over the semi-definite matrices, from the generating
  // values: at lower rank.
  Reference top(g.description);
  top.set_zero(zero);
  top.set_point(g.truth);
  const double maximum = top.maximise_semidefinite(60);
  const Dense best = top.point()[a];
  const std::vector<double> ev = relative_eigenvalues(best);
  ASSERT_LT(ev.back(), 1e-6) << "the case is not on the boundary";
  // (The reference stops where an iterate gains less than 1e-6.)
  EXPECT_LE(at_point, maximum + 1e-4);
  EXPECT_GE(at_point, maximum - kCriterion);
  // The program's genetic matrix is the reference's, of its rank.
  const std::vector<double> own = relative_eigenvalues(program);
  for (std::size_t k = 0; k < ev.size(); ++k)
    EXPECT_EQ(own[k] < 1e-6, ev[k] < 1e-6) << "eigenvalue " << k + 1 << ": " << own[k] << " against " << ev[k];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(program(i, j), best(i, j), 1e-2 * best(0, 0)) << i << " " << j;
  int rank = 0;
  for (double x : ev) rank += x >= 1e-6 ? 1 : 0;
  const std::string summary = dir.read("SumEstimates.out");
  EXPECT_NE(summary.find("*** Covariance matrix of \"animal\" estimated at rank " + std::to_string(rank) + " of its order 3"),
            std::string::npos)
      << summary.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Draws, RankOne, ::testing::Values(1u, 5u));

// ---------------------------------------------------------------------------
// The same matrix fitted at reduced rank: its factor of two columns stands
// in the design of the equations (PC), and its maximum lies at a lower
// rank still, with the second column of the factor 0.

// The records and the starting values in another unit.
Description in_unit(Description d, double unit) {
  for (DataLine& l : d.lines)
    for (int t = 1; t <= d.ntraits; ++t) {
      double& y = l.values[static_cast<std::size_t>(d.column("y" + std::to_string(t)))];
      if (y != -99) y *= unit;
    }
  for (CovarianceMatrix& m : d.matrices)
    for (double& x : m.value.a) x *= unit * unit;
  for (ResidualClass& c : d.residual)
    for (double& x : c.value.a) x *= unit * unit;
  return d;
}

// The default road reaches the dense maximum over the matrices of rank 2
// and below (at rank 1) within the criterion, in the records' unit and in
// a hundredth of it (its log L shifted by -(N - p) ln 100, N the
// observations and p the rank of X), saying at which rank.
TEST(BoundaryRank, ReducedRankMatrixAtALowerRankStill) {
  OneThread one;
  GeneratedCase g = rank_one_case(5);
  g.description.reduced_rank = true;
  g.description.matrices[0].rank = 2;
  Reference top(g.description);
  top.set_point(g.truth);
  const double maximum = top.maximise_semidefinite(60);
  ASSERT_LT(relative_eigenvalues(top.point()[g.description.residual.size()])[1], 1e-6) << "the maximum is not at rank 1";
  const double shift = -static_cast<double>(top.observations().size() - static_cast<std::size_t>(top.rank())) * std::log(100.0);
  for (const double unit : {1.0, 100.0}) {
    SCOPED_TRACE(unit);
    const Description d = in_unit(g.description, unit);
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    Reference ref(d);
    Differences diffs;
    take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
    double printed = 0.0;
    ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &printed)) << diffs.text();
    const double at_point = ref.logl();
    const double at_unit = maximum + (unit == 1.0 ? 0.0 : shift);
    EXPECT_LE(at_point, at_unit + 1e-6);
    EXPECT_GE(at_point, at_unit - kCriterion);
    EXPECT_NE(r.out.find("*** Covariance matrix of \"animal\" (fitted at rank 2) estimated at rank 1 of its order 3"),
              std::string::npos)
        << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
  }
}

// ---------------------------------------------------------------------------
// A random regression of two traits at lower rank, in units 1e4 apart.

// The trait (from 0) of each row of a covariance matrix: the traits of its
// effect in turn, each as many rows as the effect's order of fit.
std::vector<int> row_traits(const Description& d, const CovarianceMatrix& m) {
  std::vector<int> rows;
  for (const int e : m.effects) {
    const RandomTerm& r = d.randoms[static_cast<std::size_t>(e)];
    std::vector<int> traits = r.traits;
    if (traits.empty())
      for (int t = 1; t <= d.ntraits; ++t) traits.push_back(t);
    for (const int t : traits)
      for (int c = 0; c < std::max(1, r.rr_order); ++c) rows.push_back(t - 1);
  }
  return rows;
}

// The records of trait t times factors[t]; a point (residual classes, then
// the random effects' matrices) with its rows and columns times theirs
// (inverse: divided by them).
void rescale_records(Description& d, const std::vector<double>& factors) {
  for (DataLine& l : d.lines)
    for (int t = 0; t < d.ntraits; ++t) {
      double& y = l.values[static_cast<std::size_t>(d.column("y" + std::to_string(t + 1)))];
      if (y != -99) y *= factors[static_cast<std::size_t>(t)];
    }
}

std::vector<Dense> rescaled(const Description& d, std::vector<Dense> point, const std::vector<double>& factors,
                            bool inverse) {
  for (std::size_t k = 0; k < point.size(); ++k) {
    std::vector<int> traits;
    if (k < d.residual.size())
      for (int t = 0; t < d.ntraits; ++t) traits.push_back(t);
    else
      traits = row_traits(d, d.matrices[k - d.residual.size()]);
    Dense& m = point[k];
    for (int j = 0; j < m.cols; ++j)
      for (int i = 0; i < m.rows; ++i) {
        const double f = factors[static_cast<std::size_t>(traits[static_cast<std::size_t>(i)])] *
                         factors[static_cast<std::size_t>(traits[static_cast<std::size_t>(j)])];
        m(i, j) = inverse ? m(i, j) / f : m(i, j) * f;
      }
  }
  return point;
}

// The generated random regression of two traits on one data line
// (Legendre polynomials of order 2 for the animal and the permanent
// environment) whose maximum lies near lower rank: with the limit for
// small pivots lowered a thousandfold, the steps below the lowered limit
// once depended on the units (in units 1e4 apart the run took other
// iterates and stopped at a point 2e-3 of a matrix's largest element
// away). Estimated at lower rank the two runs take the same iterates to
// the same point, its rows at zero the same, and that point is the dense
// maximum at its rank with no direction into the semi-definite matrices
// that raises log L.
TEST(BoundaryRank, RandomRegressionAtLowerRankIsOneAnalysisInEveryUnit) {
  OneThread one;
  struct Run {
    int status = -1, iterates = 0;
    std::vector<Dense> point;  // in the units of the first run
    std::string notes;
  };
  const GeneratedCase base = generate({Feature::mrr_one_line}, 206);
  std::vector<Run> runs;
  for (const std::vector<double>& factors : {std::vector<double>{1.0, 1.0}, std::vector<double>{1e-2, 1e2}}) {
    Description d = base.description;
    rescale_records(d, factors);
    // The starting values in the units of the records.
    std::vector<Dense> start;
    for (const auto& c : d.residual) start.push_back(c.value);
    for (const auto& m : d.matrices) start.push_back(m.value);
    start = rescaled(d, start, factors, false);
    for (std::size_t c = 0; c < d.residual.size(); ++c) d.residual[c].value = start[c];
    for (std::size_t m = 0; m < d.matrices.size(); ++m) d.matrices[m].value = start[d.residual.size() + m];
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    Run run;
    run.status = r.status;
    run.iterates = ai_iterates(dir);
    Reference ref(d);
    Differences diffs;
    take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
    double printed = 0.0;
    EXPECT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &printed)) << diffs.text();
    run.point = rescaled(d, ref.point(), factors, true);
    const std::string summary = dir.read("SumEstimates.out");
    for (std::size_t at = summary.find(" estimated at rank "); at != std::string::npos; at = summary.find(" estimated at rank ", at + 1))
      run.notes += summary.substr(at, summary.find('\n', at) - at) + "\n";
    EXPECT_EQ(run.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    runs.push_back(run);
  }
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].status, runs[0].status);
  EXPECT_EQ(runs[1].iterates, runs[0].iterates);
  EXPECT_EQ(runs[1].notes, runs[0].notes);
  EXPECT_FALSE(runs[0].notes.empty()) << "no matrix at lower rank";
  // The same point: log L of the dense model at the two points (in the
  // units of the first) within the criterion, and each element within a
  // thousandth of its matrix's largest (log L is flat within the criterion
  // along the rows near zero, so the last digits of the stopping point
  // may differ).
  for (std::size_t k = 0; k < runs[0].point.size(); ++k) {
    const Dense& a = runs[0].point[k];
    const Dense& b = runs[1].point[k];
    double scale = 0.0;
    for (double x : a.a) scale = std::max(scale, std::abs(x));
    for (std::size_t e = 0; e < a.a.size(); ++e) EXPECT_NEAR(b.a[e], a.a[e], 1e-3 * scale) << "matrix " << k << " element " << e;
  }
  // Each point against the dense model: the maximum at the ranks of its
  // matrices (the reference's own steps from it gain less than the
  // criterion), and no rise into the semi-definite matrices from there.
  std::vector<double> at_points;
  for (const Run& run : runs) {
    Description d = base.description;
    const std::size_t nres = d.residual.size();
    for (std::size_t m = 0; m < d.matrices.size(); ++m) {
      const std::vector<double> ev = relative_eigenvalues(run.point[nres + m]);
      int rank = 0;
      for (double x : ev) rank += x >= 1e-6 ? 1 : 0;
      if (rank < d.matrices[m].order()) d.matrices[m].rank = rank;
    }
    Reference ref(d);
    ref.set_point(run.point);
    const double at_point = ref.logl();
    const double maximum = ref.maximise(40);
    EXPECT_LE(maximum - at_point, kCriterion);
    EXPECT_LE(ref.slope_into_semidefinite(1e-6), 1e-2);
    at_points.push_back(at_point);
  }
  EXPECT_NEAR(at_points[1], at_points[0], kCriterion);
}

}  // namespace
}  // namespace tarsil::testing
