// EM rounds with relationship structures read element by element from a
// file: a user-supplied inverse that is not held in memory (text or
// binary file) against the same model with the inverse in memory and the
// dense REML maximum; and the quadratic forms and traces of a B-spline
// effect, whose structure file holds one triangle, against u'Ku and
// tr(K C) formed densely in the test.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/records.h"
#include "dense_reml.h"
#include "estimation/em/em_algorithm.h"
#include "estimation/maximisers/maximisers.h"
#include "likelihood_fixture.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/maximise.h"
#include "state/options.h"
#include "state/ssplines.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

namespace {

// ---- A plant effect with a user-supplied inverse --------------------------

constexpr int kPlants = 10;

// The inverse relationship matrix among the plants: neighbours and plants
// three apart are linked (diagonally dominant, so positive definite).
Dense plant_inverse() {
  Dense k(kPlants);
  for (int i = 0; i < kPlants; ++i) {
    k(i, i) = 1.6 + 0.05 * i;
    if (i + 1 < kPlants) k(i, i + 1) = k(i + 1, i) = -0.5;
    if (i + 3 < kPlants) k(i, i + 3) = k(i + 3, i) = 0.2;
  }
  return k;
}

struct Plot {
  int id, plant, herd;
  double y[2];  // -99 missing
};

// 120 plots of the ten plants in three herds, two traits with correlated
// plant effects; some second-trait values missing.
std::vector<Plot> plots() {
  std::mt19937 gen(2027);
  auto normal = [&] {
    const double u1 = (gen() + 1.0) / 4294967297.0, u2 = (gen() + 1.0) / 4294967297.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  std::vector<double> u1(kPlants + 1), u2(kPlants + 1);
  for (int l = 1; l <= kPlants; ++l) {
    u1[static_cast<std::size_t>(l)] = 1.3 * std::sin(1.3 * l);
    u2[static_cast<std::size_t>(l)] = 0.6 * u1[static_cast<std::size_t>(l)] + 0.8 * std::cos(2.1 * l);
  }
  std::vector<Plot> p;
  for (int i = 1; i <= 120; ++i) {
    Plot x{i, 1 + (i * 7) % kPlants, 1 + i % 3, {-99, -99}};
    const double e1 = normal(), e2 = 0.3 * e1 + 0.9 * normal();
    x.y[0] = 10.0 + 0.8 * x.herd + u1[static_cast<std::size_t>(x.plant)] + e1;
    if (i % 6 != 1) x.y[1] = 4.0 - 0.5 * x.herd + u2[static_cast<std::size_t>(x.plant)] + e2;
    p.push_back(x);
  }
  return p;
}

enum class GinSource { text_file, binary_file, in_memory };

std::string gin_par(GinSource source) {
  return std::string("DATA d.dat\nplot\nplant 10\nherd 3\ny1\ny2\nEND\n") +
         "ANALYSIS MUV 2\nMODEL EQ\nSUBJ plot\nFIX herd\nRAN plant GIN\nTRAIT y1 1 -99\nTRAIT y2 2 -99\n"
         "END MODEL\nVAR plant 2\n0.3 0.0\n0.3\nVAR residual 2\n2.0 0.1\n1.5\n" +
         (source == GinSource::in_memory ? "SPECIAL\nINCORE GIN\nEND\n" : "");
}

// The data, the codes of the plants (level l has code 100 + l) and the
// inverse, one triangle by rows of the upper triangle: column <= row, each
// element once, a stored zero among them. The first line or record is
// the log determinant of the relationship matrix.
std::map<std::string, std::string> gin_files(GinSource source) {
  std::ostringstream dat, codes, gin;
  dat.precision(17);
  for (const Plot& x : plots()) dat << x.id << " " << 100 + x.plant << " " << x.herd << " " << x.y[0] << " " << x.y[1] << "\n";
  for (int l = 1; l <= kPlants; ++l) codes << l << " " << 100 + l << "\n";
  const Dense k = plant_inverse();
  const double logdet_a = -spd_logdet(k);
  std::map<std::string, std::string> files = {{"d.dat", dat.str()}, {"plant.codes", codes.str()}};
  if (source == GinSource::binary_file) {
    std::filesystem::remove("plant.gin");  // the text form is taken first
    base::RecordWriter out("plant.bin");
    out.write(logdet_a);
    for (int r = 0; r < kPlants; ++r)
      for (int c = 0; c <= r; ++c)
        if (k(r, c) != 0.0) out.write(std::int32_t{c + 1}, std::int32_t{r + 1}, k(r, c));
    out.commit();
    return files;
  }
  gin.precision(17);
  gin << logdet_a << "\n";
  for (int r = 0; r < kPlants; ++r)
    for (int c = 0; c <= r; ++c)
      if (k(r, c) != 0.0 || (r == 5 && c == 1)) gin << c + 1 << " " << r + 1 << " " << k(r, c) << "\n";
  files["plant.gin"] = gin.str();
  return files;
}

int plant_level(int code) {
  for (int l = 1; l <= levels.rn_nlev(1, 1); ++l)
    if (levels.rn_codes(l, 1, 1) == code) return l;
  ADD_FAILURE() << "plant " << code << " not found";
  return 0;
}

DenseReml dense_plant_model() {
  std::vector<double> ys[2];
  for (const Plot& x : plots())
    for (int t = 0; t < 2; ++t)
      if (x.y[t] != -99) ys[t].push_back(x.y[t]);
  std::vector<DenseReml::Subject> subjects;
  for (const Plot& x : plots()) {
    DenseReml::Subject s;
    for (int t = 0; t < 2; ++t) {
      if (x.y[t] == -99) continue;
      const int q = t + 1;
      Reference::Record rec;
      rec.y = x.y[t] - mean_of(ys[t]);
      rec.design = {{mudmap.fx_start(1, q) + fixed_level(1, q, x.herd), 1.0},
                    {mudmap.rn_start(1) + 2 * (plant_level(100 + x.plant) - 1) + q, 1.0}};
      if (model.mean(q)) rec.design.push_back({mmequations.neq_mean(q), 1.0});
      s.recs.push_back(rec);
      s.traits.push_back(q);
    }
    subjects.push_back(s);
  }
  // The relationship matrix in the program's level order.
  const Dense k = plant_inverse();
  Dense kl(kPlants);
  for (int i = 1; i <= kPlants; ++i)
    for (int j = 1; j <= kPlants; ++j) kl(plant_level(100 + i) - 1, plant_level(100 + j) - 1) = k(i - 1, j - 1);
  return DenseReml(subjects, {{1, mudmap.rn_start(1), 2, spd_inverse(kl)}});
}

}  // namespace

class GinFromFile : public Likelihood {
 protected:
  void SetUp() override {
    Likelihood::SetUp();
#ifdef _OPENMP
    omp_set_num_threads(1);  // small models: threads only cost on a loaded machine
#endif
  }

  // Five rounds one call each (none may lose log L), then rounds to
  // convergence; returns the parameters after the five rounds.
  static std::vector<double> run_em(bool px) {
    maximise.emconv_like = 1e-11;
    const Value start = evaluate(1);
    maximise.converged = false;
    maximise.cchanges.fill(0.0);
    std::int32_t iter = 0;
    double xlike = start.logl;
    for (int r = 0; r < 5; ++r) {
      Maximiser ended = Maximiser::em;
      const Outcome out = capture([&] { ended = em_algorithm(em_phase(px), false, 1, iter, xlike, 0.0); });
      EXPECT_FALSE(out.stopped) << out.stop << out.out;
      EXPECT_GE(maximise.cchanges(3, 1), 0.0) << "round " << iter << " lost log L";
      EXPECT_EQ(ended, em_phase(px)) << "expanded round " << iter << " rejected";
      xlike = estimates.xbest;
    }
    std::vector<double> early(static_cast<std::size_t>(estimates.nparm));
    for (int p = 1; p <= estimates.nparm; ++p) early[static_cast<std::size_t>(p - 1)] = estimates.parvec(p);
    const Outcome out = capture([&] { em_algorithm(em_phase(px), false, 5000, iter, xlike, 0.0); });
    EXPECT_FALSE(out.stopped) << out.stop << out.out;
    EXPECT_EQ(out.out.find("wrong step"), std::string::npos) << out.out;  // no round lost log L
    EXPECT_TRUE(maximise.converged) << "after " << iter << " rounds";
    return early;
  }
};

// The same model with its inverse read from a text file, from a binary
// file and held in memory: the plain rounds agree to rounding, and all
// reach the dense REML maximum, parameter-expanded rounds from the file too.
TEST_F(GinFromFile, RoundsAgreeWithTheInverseInMemoryAndReachTheRemlMaximum) {
  struct Run {
    GinSource source;
    const char* name;
    bool px;
    std::vector<double> early, best;
    double logl = 0;
  };
  std::vector<Run> runs = {{GinSource::in_memory, "in memory", false, {}, {}},
                           {GinSource::text_file, "text file", false, {}, {}},
                           {GinSource::binary_file, "binary file", false, {}, {}},
                           {GinSource::text_file, "text file, PX-EM", true, {}, {}}};
  for (Run& run : runs) {
    SCOPED_TRACE(run.name);
    set_up(gin_par(run.source), gin_files(run.source), {run.px ? "--pxem" : "--emalg"});
    ASSERT_EQ(estimates.nparm, 6);
    ASSERT_EQ(geninverse.gincore(1), run.source == GinSource::in_memory);
    const DenseReml dense = dense_plant_model();
    const std::vector<double> start = DenseReml::components_of(estimates.parvec);
    EXPECT_NEAR(dense.evaluate(start, false).m2, -2.0 * evaluate(-1).logl, 1e-8 * std::abs(evaluate(-1).m2));
    double m2max = 0;
    const std::vector<double> want = dense.maximise(start, m2max);

    run.early = run_em(run.px);
    run.best = DenseReml::components_of(estimates.parvec);
    run.logl = estimates.xbest;
    EXPECT_NEAR(run.logl, -0.5 * m2max, 1e-6);
    for (std::size_t m = 0; m < want.size(); ++m)
      EXPECT_NEAR(run.best[m], want[m], 2e-3 * std::max(std::abs(want[m]), 0.1)) << "component " << m + 1;
    if (run.px) continue;  // another path to the maximum
    for (std::size_t m = 0; m < want.size(); ++m) {
      EXPECT_NEAR(run.early[m], runs[0].early[m], 1e-10 * std::abs(runs[0].early[m])) << "component " << m + 1;
      EXPECT_NEAR(run.best[m], runs[0].best[m], 1e-6 * std::max(std::abs(runs[0].best[m]), 0.1));
    }
  }
}

// ---- B-spline effects ---------------------------------------------------

namespace {

constexpr int kEqs = 16;       // equations of the small system
constexpr int kCoef = 5;       // coefficients of the B-spline covariable
constexpr int kEntries = 2;    // the covariable in traits 1 and 2
const int kStart[kEntries] = {3, 10};  // equations before each entry's block

// The inverse covariance structure among the coefficients: second
// differences with a small ridge, a band of width two.
Dense spline_structure() {
  Dense k(kCoef);
  for (int r = 0; r + 2 < kCoef; ++r) {
    const double d[3] = {1.0, -2.0, 1.0};
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) k(r + a, r + b) += d[a] * d[b];
  }
  for (int a = 0; a < kCoef; ++a) k(a, a) += 0.1;
  return k;
}

// The structure file: the log determinant, then the upper triangle by rows,
// elements of magnitude up to 1e-12 left out; extra records appended.
// Returns the number of records.
int write_spline_file(const Dense& k, const std::vector<std::array<double, 3>>& extra = {}) {
  base::RecordWriter out("bsplcovarDD201.bin");
  out.write(spd_logdet(k));
  int records = 1;
  for (int a = 0; a < k.n; ++a)
    for (int b = a; b < k.n; ++b)
      if (std::abs(k(a, b)) > 1e-12) {
        out.write(std::int32_t{a + 1}, std::int32_t{b + 1}, k(a, b));
        ++records;
      }
  for (const auto& e : extra) {
    out.write(static_cast<std::int32_t>(e[0]), static_cast<std::int32_t>(e[1]), e[2]);
    ++records;
  }
  out.commit();
  return records;
}

}  // namespace

// One B-spline effect of two entries (one covariable in two traits, five
// coefficients each) in a system of 16 equations whose inverse is held in
// full, ordered by a permutation.
class SplineEffect : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    reset_all_state();
    using namespace em_algorithm_internal;
    numbers.krand = 1;
    numbers.nq = 2;
    numbers.mfit = kEntries;
    model.krandom.assign(1, 1, std::string("spline"));
    model.kovrnd.assign(1, 1, std::string("DD2"));
    model.semiprnd.assign(1, 1, -1);
    model.semipno.assign(1, 1, 1);
    model.diagonal.assign(1, 1, false);
    model.krfit.assign(1, 1, kEntries);
    model.nreg.allocate(1, 1, 1, 2);
    model.nreg.fill(kCoef - 1);
    model.nreg0.allocate(1, 1, 1, 2);
    model.nreg0.fill(0);
    ssplines.nbspl = 1;
    ssplines.bsplnn.assign(1, 1, kEntries);
    ssplines.bsplcov.assign(1, 1, std::string("DD2"));
    ssplines.bsplrank.assign(1, 1, kCoef - 2);  // second differences: the rank of D2'D2
    ssplines.bsplmap.allocate(kEntries, 2, 1);
    for (int m = 1; m <= kEntries; ++m) ssplines.bsplmap(m, 1, 1) = 1, ssplines.bsplmap(m, 2, 1) = m;
    mudmap.cv_start.allocate(1, 1, 1, 2);
    for (int m = 1; m <= kEntries; ++m) mudmap.cv_start(1, m) = kStart[m - 1];
    levels.rn_nlev.allocate(1, 1, 1, 1);
    levels.rn_nlev(1, 1) = 1;
    orders.ieqnew.allocate(0, kEqs);
    orders.ieqnew(0) = 0;
    for (int e = 1; e <= kEqs; ++e) orders.ieqnew(e) = (e * 7) % (kEqs + 1);

    // C^-1 of a positive definite matrix, in the ordered numbering, stored
    // in full in the factor's storage.
    Dense m(kEqs);
    std::mt19937 gen(99);
    for (int i = 0; i < kEqs; ++i)
      for (int j = 0; j <= i; ++j) m(i, j) = m(j, i) = (gen() % 1000) / 1000.0 - 0.5 + (i == j ? kEqs : 0.0);
    cinv_ = spd_inverse(m);
    numbers.nsrow = kEqs;
    options.dense_mme = false;
    sparse.dia.allocate(1, kEqs);
    sparse.ixvec1.allocate(1, kEqs + 1);
    sparse.ixvec2.allocate(1, kEqs + 1);
    sparse.xspars.allocate(1, kEqs * (kEqs - 1) / 2);
    sparse.ixsub.allocate(1, kEqs * (kEqs - 1) / 2);
    std::int32_t p = 1;
    for (int j = 1; j <= kEqs; ++j) {
      sparse.dia(j) = cinv_(j - 1, j - 1);
      sparse.ixvec1(j) = p;
      sparse.ixvec2(j) = p;
      for (int i = j + 1; i <= kEqs; ++i, ++p) {
        sparse.ixsub(p) = i;
        sparse.xspars(p) = cinv_(i - 1, j - 1);
      }
    }
    sparse.ixvec1(kEqs + 1) = p;
    sparse.ixvec2(kEqs + 1) = p;
    solutions.solns.allocate(0, kEqs);
    solutions.solns(0) = 0.0;
    for (int e = 1; e <= kEqs; ++e) solutions.solns(e) = std::sin(0.7 * e) + 0.1 * e;

    EmWork& w = emwork;
    w.traces.allocate(1, 3, 1, 1);
    w.quads.allocate(1, 3, 1, 1);
    w.traces.fill(0.0);
    w.quads.fill(0.0);
  }
  void TearDown() override {
    em_algorithm_internal::emwork = em_algorithm_internal::EmWork{};
    ScratchDirTest::TearDown();
  }

  // Position in the ordered system of coefficient a (from 1) of entry m
  // (from 1); 0 for an equation without a row.
  static int position(int m, int a) { return orders.ieqnew(kStart[m - 1] + a); }
  double cinv(int r, int c) const { return r == 0 || c == 0 ? 0.0 : cinv_(r - 1, c - 1); }

  // u_I' K u_J and tr(K C_IJ) for the pairs (1,1), (1,2), (2,2), densely.
  void expect_dense(const Dense& k) const {
    int ij = 0;
    for (int i = 1; i <= kEntries; ++i)
      for (int j = i; j <= kEntries; ++j) {
        ++ij;
        double quad = 0.0, trace = 0.0;
        for (int a = 1; a <= kCoef; ++a)
          for (int b = 1; b <= kCoef; ++b) {
            quad += solutions.solns(position(i, a)) * k(a - 1, b - 1) * solutions.solns(position(j, b));
            trace += k(a - 1, b - 1) * cinv(position(i, a), position(j, b));
          }
        EXPECT_NEAR(em_algorithm_internal::emwork.quads(ij, 1), quad, 1e-12 * (1 + std::abs(quad))) << ij;
        EXPECT_NEAR(em_algorithm_internal::emwork.traces(ij, 1), trace, 1e-12 * (1 + std::abs(trace))) << ij;
      }
  }

  static void run_both() {
    std::int32_t kk = -7;
    em_algorithm_internal::quadratics(1, kk, kEntries, 1);
    em_algorithm_internal::mmmtraces(1, kk, kEntries, 1);
    EXPECT_EQ(kk, -7);  // no relationship matrix number for a B-spline effect
  }

  Dense cinv_;
};

// The file holds one triangle: each off-diagonal element counts for both
// (a, b) and (b, a), each diagonal element once, in u'Ku and tr(K C) alike.
// A diagonal covariance matrix does not change the sums of such an effect;
// an equation without a row contributes nothing, marks the traces as
// approximate and, with details, is reported.
TEST_F(SplineEffect, QuadraticsAndTracesEqualTheDenseSums) {
  const Dense k = spline_structure();
  write_spline_file(k);
  struct Case {
    const char* what;
    bool diagonal, rowless;
  };
  for (const Case c : {Case{"full", false, false}, Case{"diagonal flag", true, false}, Case{"rowless", false, true}}) {
    SCOPED_TRACE(c.what);
    model.diagonal(1) = c.diagonal;
    if (c.rowless) orders.ieqnew(kStart[1] + 3) = 0;
    options.approx_px = false;
    options.details = true;
    em_algorithm_internal::emwork.traces.fill(0.0);
    em_algorithm_internal::emwork.quads.fill(0.0);
    const Outcome out = capture(run_both);
    ASSERT_FALSE(out.stopped) << out.stop;
    expect_dense(k);
    EXPECT_EQ(options.approx_px, c.rowless);
    EXPECT_EQ(out.out.find("add2trcv") != std::string::npos, c.rowless) << out.out;
  }
}

// The new covariance matrix of a B-spline effect divides by the number of
// its random coefficients, the rank of its structure (the null space of
// second differences is fixed): one level of five coefficients, rank 3.
TEST_F(SplineEffect, NewCovariancesDivideByTheRandomCoefficients) {
  using namespace em_algorithm_internal;
  write_spline_file(spline_structure());
  run_both();
  estimates.nparm = 4;
  estimates.parvec.assign(1, 4, 0.0);
  std::int32_t kpar = 1;
  covariances(1, kEntries, 1, kpar, false);
  EXPECT_EQ(kpar, 4);
  for (int ij = 1; ij <= 3; ++ij)
    EXPECT_DOUBLE_EQ(estimates.parvec(1 + ij), (emwork.traces(ij, 1) + emwork.quads(ij, 1)) / (kCoef - 2)) << ij;
}

// An element naming a coefficient the covariable does not have is refused,
// in both sums.
TEST_F(SplineEffect, ElementOutsideTheCoefficientsIsRefused) {
  const int records = write_spline_file(spline_structure(), {{2, 6, 0.5}});
  std::int32_t kk = 0;
  const std::string want = "Spline structure file \"bsplcovarDD201.bin\", record " + std::to_string(records) +
                           ": coefficients 2 and 6 lie outside 1..5";
  EXPECT_REFUSAL(capture([&] { em_algorithm_internal::quadratics(1, kk, kEntries, 1); }), want);
  EXPECT_REFUSAL(capture([&] { em_algorithm_internal::mmmtraces(1, kk, kEntries, 1); }), want);
}

}  // namespace tarsil::testing
