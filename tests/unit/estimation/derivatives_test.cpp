// First derivatives of the log likelihood against central differences of
// the log likelihood itself: each covariance component is moved by +-h in
// the model's starting matrices, the parameter vector is formed again and
// log L evaluated; the derivative driver runs at the unmoved point. A
// table of models (univariate, three traits with missing values, repeated
// records with a permanent environment carried by the residuals, direct
// and maternal effects, a user-supplied inverse beside an identity, an
// X-linked effect, a sire model, weighted analyses), each on the default route (backward differentiation,
// supernodal and column-wise) and on the sparse-inverse route. The dense
// kernels are checked against dense products formed in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "covariances/covs2parvec.h"
#include "estimation/derivatives.h"
#include "likelihood_fixture.h"
#include "linalg/qjroutines.h"
#include "state/densemme.h"
#include "state/fixparameters.h"
#include "state/penalties.h"
#include "state/residualvars.h"
#include "state/sparse.h"

namespace tarsil::testing {
namespace {

struct Case {
  std::string name;
  std::string par;
  std::map<std::string, std::string> files;
  std::vector<std::string> extra;
  // The derivatives are those of the parameters themselves (canonical
  // decomposition), not of the covariance components.
  bool on_parameters = false;
};

std::string uni_par() {
  return std::string(data_columns) +
         "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
         "VAR animal 1\n2.0\nVAR residual 1\n3.0\n";
}

std::string muv_par() {
  return std::string(data_columns) +
         "ANALYSIS MUV 3\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
         "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
         "VAR animal 3\n2.0 0.5 0.3\n1.5 0.2\n1.0\nVAR residual 3\n3.0 0.8 0.4\n2.5 0.6\n2.0\n";
}

std::string maternal_par() {
  return std::string(data_columns) +
         "ANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nRAN dam NRM\nTRAIT y1 -99\nEND MODEL\n"
         "VAR animal+dam 2\n2.0 0.5\n1.0\nVAR residual 1\n3.0\n";
}

std::map<std::string, std::string> animal_files() {
  return {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}};
}

// Repeated records: one to three per animal, the animal repeated as the
// permanent environmental effect (PEQ).
Case repeated() {
  std::ostringstream dat;
  dat.precision(17);
  for (int i = 13; i <= 60; ++i)
    for (int r = 0; r < 1 + i % 3; ++r)
      dat << i << " " << i << " " << 10 + (i + r) % 3 << " "
          << 5.0 + 0.3 * ((i * r) % 7) + 0.05 * i - 0.4 * r + 0.3 * std::sin(i + r) << "\n";
  return {"RepeatedRecords",
          "DATA d.dat\nanimal\npe 100\nherd 3\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\n"
          "RAN pe PEQ\nTRAIT y -99\nEND MODEL\nVAR animal 1\n2.0\nVAR pe 1\n1.0\nVAR residual 1\n3.0\n",
          {{"d.dat", dat.str()}, {"p.ped", ped_text(true)}},
          {}};
}

// A plant effect with a user-supplied inverse (tridiagonal, diagonally
// dominant) beside a herd-by-sex effect with identity.
Case user_inverse() {
  std::ostringstream gin, codes, dat;
  gin << "1.5\n";
  for (int r = 1; r <= 6; ++r) {
    codes << r << " " << 100 + r << "\n";
    if (r > 1) gin << r - 1 << " " << r << " -0.5\n";
    gin << r << " " << r << " 2.0\n";
  }
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13)
      dat << a.id << " " << 101 + a.id % 6 << " " << a.herd << " " << 1 + (a.id / 3) % 8 << " " << a.y[0] << "\n";
  return {"UserInverse",
          "DATA d.dat\nanimal\nplant 6\nherd 3\nplot 8\ny\nEND\nANALYSIS UNI\nMODEL\nSUBJ animal\nFIX herd\n"
          "RAN plant GIN\nRAN plot IDE\nTRAIT y -99\nEND MODEL\nVAR plant 1\n0.8\nVAR plot 1\n0.6\n"
          "VAR residual 1\n3.0\n",
          {{"d.dat", dat.str()}, {"plant.gin", gin.str()}, {"plant.codes", codes.str()}},
          {}};
}

// An X-linked maternal effect beside the animal: the pedigree carries sex
// codes (1 male, 2 female), sires male and dams female.
Case x_linked() {
  std::set<int> sires, dams;
  for (const PedLine& p : pedigree(true)) {
    if (p.sire > 0) sires.insert(p.sire);
    if (p.dam > 0) dams.insert(p.dam);
  }
  std::ostringstream ped;
  for (const PedLine& p : pedigree(true))
    ped << p.id << " " << p.sire << " " << p.dam << " "
        << (sires.count(p.id) ? 1 : dams.count(p.id) ? 2 : 1 + p.id % 2) << "\n";
  return {"XLinked",
          std::string("DATA d.dat\nanimal\ndam\nherd 3\nsex 2\ny1\ny2\ny3\nEND\nPEDS p.ped +SEX\n") +
              "ANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nRAN dam SEX\nTRAIT y1 -99\nEND MODEL\n"
              "VAR animal 1\n2.0\nVAR dam 1\n0.7\nVAR residual 1\n3.0\n",
          {{"d.dat", data_text(true)}, {"p.ped", ped.str()}},
          {}};
}

// A sire model: sires related through their sires and maternal grandsires
// (SIRE pedigree: identity, sire, maternal grandsire).
Case sire_model() {
  std::ostringstream dat;
  dat.precision(17);
  for (const Animal& a : animals(false))
    if (a.id >= 13) dat << 1 + (a.id * 5) % 12 << " " << a.herd << " " << a.y[0] << "\n";
  return {"SireModel",
          "DATA d.dat\nsire\nherd 3\ny\nEND\nPEDS s.ped SIRE\nANALYSIS UNI\nMODEL\nFIX herd\nRAN sire NRM\n"
          "TRAIT y -99\nEND MODEL\nVAR sire 1\n0.5\nVAR residual 1\n3.0\n",
          {{"d.dat", dat.str()}, {"s.ped", "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 3\n6 2 0\n7 4 3\n8 5 1\n9 4 6\n10 7 5\n"
                                          "11 0 2\n12 9 8\n"}},
          {}};
}

// Weighted analyses: residual and design weights.
Case weighted(const std::string& name, const std::string& mode) {
  std::ostringstream dat;
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13) dat << a.id << " " << a.herd << " " << a.sex << " " << 0.4 + (a.id % 5) * 0.3 << " " << a.y[0] << "\n";
  return {name,
          "DATA d.dat\nanimal\nherd 3\nsex 2\nwt\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\n"
          "RAN animal NRM\nTRAIT y -99\nEND MODEL\nVAR animal 1\n2.0\nVAR residual 1\n3.0\nSPECIAL\nWEIGHT wt " +
              mode + "\nEND\n",
          {{"d.dat", dat.str()}, {"p.ped", ped_text(true)}},
          {}};
}

std::vector<Case> cases() {
  std::vector<Case> base = {{"Univariate", uni_par(), animal_files(), {}},
                            {"ThreeTraitsMissing", muv_par(), animal_files(), {}},
                            repeated(),
                            {"DirectMaternal", maternal_par(), animal_files(), {}},
                            user_inverse(),
                            x_linked(),
                            sire_model(),
                            weighted("ResidualWeights", "RESI"),
                            weighted("DesignWeights", "DESI")};
  std::vector<Case> all;
  for (const Case& c : base) {
    all.push_back(c);
    Case inv = c;
    inv.name += "SparseInverse";
    inv.extra.insert(inv.extra.end(), {"--derinv", "--dare"});
    all.push_back(inv);
  }
  // Penalised: the canonical decomposition with its eigenvalue penalty,
  // and the inverse-Wishart penalty towards the phenotypic matrix.
  all.push_back({"CanonicalEigenvaluePenalty", muv_par() + "SPECIAL\nPENALTY CANEIG 1.0\nEND\n", animal_files(), {},
                 true});
  all.push_back({"CanonicalEigenvaluePenaltySparseInverse", muv_par() + "SPECIAL\nPENALTY CANEIG 1.0\nEND\n",
                 animal_files(), {"--derinv", "--dare"}, true});
  all.push_back({"CovariancePenalty", muv_par() + "SPECIAL\nPENALTY COVARM PHENV animal 0.5\nEND\n",
                 animal_files(), {}});
  for (const char* which : {"Univariate", "ThreeTraitsMissing"}) {
    for (const Case& c : base)
      if (c.name == which) {
        Case col = c;
        col.name += "ColumnWise";
        col.extra.push_back("--old");
        all.push_back(col);
        col.name += "SparseInverse";
        col.extra.insert(col.extra.end(), {"--derinv", "--dare"});
        all.push_back(col);
      }
  }
  // Reduced rank: the genetic matrix of three traits fitted by its first
  // two principal components (the parameters are the factor's elements).
  std::string pc = muv_par();
  pc.replace(pc.find("ANALYSIS MUV 3"), 14, "ANALYSIS MUV PC 3");
  pc.replace(pc.find("VAR animal 3\n"), 13, "VAR animal 3 2\n");
  all.push_back({"ReducedRank", pc, animal_files(), {}, true});
  all.push_back({"ReducedRankSparseInverse", pc, animal_files(), {"--derinv", "--dare"}, true});
  return all;
}

// The component behind each parameter: (matrix, row, column) of the
// starting matrices (model.cov), in the order of the parameter vector: the
// residual matrix, the matrix carried by the residuals, then the random
// effects; each matrix by rows of its upper triangle.
struct Component {
  int matrix, i, j;
};

std::vector<Component> components() {
  std::vector<int> order = {0};
  if (residualvars.krndpeq >= 1) order.push_back(residualvars.krndpeq);
  for (int r = 1; r <= numbers.krand; ++r)
    if (r != residualvars.krndpeq) order.push_back(r);
  std::vector<Component> c;
  for (int m : order)
    for (int i = 1; i <= model.krfit(m); ++i)
      for (int j = i; j <= model.kkfit(m); ++j) {
        if (model.diagonal(m) && j > i) break;
        c.push_back({m, i, j});
      }
  return c;
}

class Derivatives : public Likelihood, public ::testing::WithParamInterface<Case> {
 protected:
  // The parameter-file reader only ever sets the reduced-rank switch; the
  // next model read in this process must not inherit it.
  void TearDown() override {
    options.principal = false;
    Likelihood::TearDown();
  }
  // log L with component c moved by dx.
  static double moved_logl(const Component& c, double dx) {
    double& x = model.cov(ihmssf(c.i, c.j, model.kkfit(c.matrix)), c.matrix);
    const double keep = x;
    x = keep + dx;
    double m2 = 0, logl = 0;
    const Outcome out = capture([&] {
      covs2parvec(false, false);
      likelihoods.lcall = 0;
      loglike(estimates.parvec, estimates.nparm, m2, logl, -2);
    });
    x = keep;
    EXPECT_FALSE(out.stopped) << out.stop << out.out;
    return logl;
  }
  // log L with parameter p moved by dx.
  static double moved_parameter(int p, double dx) {
    base::Vec<double> x = estimates.parvec;
    x(p) += dx;
    double m2 = 0, logl = 0;
    const Outcome out = capture([&] {
      likelihoods.lcall = 0;
      loglike(x, estimates.nparm, m2, logl, -2);
    });
    EXPECT_FALSE(out.stopped) << out.stop << out.out;
    return logl;
  }
};

TEST_P(Derivatives, EqualCentralDifferences) {
  const Case& c = GetParam();
  set_up(c.par, c.files, c.extra);
  // The estimation driver sets the tuning factor in force and makes the
  // target of the covariance penalty; here the target is a fixed matrix.
  if (options.penalize) penalties.ptune = penalties.ptvec(1);
  if (options.penalize && penalties.penchoice == "COVARM") {
    const int m = numbers.mfit;
    penalties.pentarget.allocate(1, m, 1, m);
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= m; ++j) penalties.pentarget(i, j) = i == j ? 4.0 - 0.5 * i : 0.6;
  }
  std::vector<Component> comp = components();
  if (c.on_parameters) comp.assign(static_cast<std::size_t>(estimates.nparm), Component{-1, 0, 0});
  ASSERT_EQ(static_cast<int>(comp.size()), estimates.nparm);

  std::vector<double> fd(comp.size());
  for (std::size_t k = 0; k < comp.size(); ++k) {
    if (c.on_parameters) {
      const int p = static_cast<int>(k) + 1;
      const double h = 1e-4 * (std::abs(estimates.parvec(p)) + 0.5);
      fd[k] = (moved_parameter(p, h) - moved_parameter(p, -h)) / (2.0 * h);
      continue;
    }
    const double v = model.cov(ihmssf(comp[k].i, comp[k].j, model.kkfit(comp[k].matrix)), comp[k].matrix);
    const double h = 1e-4 * (std::abs(v) + 0.5);
    fd[k] = (moved_logl(comp[k], h) - moved_logl(comp[k], -h)) / (2.0 * h);
  }
  {
    const Outcome back = capture([] { covs2parvec(false, false); });
    ASSERT_FALSE(back.stopped) << back.stop;
  }
  evaluate(1);
  const Outcome run = capture([] { derivatives_mmm(); });
  ASSERT_FALSE(run.stopped) << run.stop << run.out;

  double norm = 0.0;
  for (std::size_t k = 0; k < comp.size(); ++k) {
    const double got = derivs.devl1(static_cast<int>(k) + 1);
    EXPECT_NEAR(got, fd[k], 2e-5 * (1.0 + std::abs(fd[k])))
        << "parameter " << k + 1 << " (matrix " << comp[k].matrix << ", " << comp[k].i << ", " << comp[k].j << ")";
    norm += got * got;
  }
  EXPECT_NEAR(derivs.lnorm, std::sqrt(norm), 1e-12 * (1.0 + std::sqrt(norm)));
  // The store no longer holds the factor: the next evaluation builds again.
  for (int k = 1; k <= estimates.nparm; ++k) EXPECT_NE(likelihoods.current(k), estimates.parvec(k));
  EXPECT_FALSE(sparse.fdia.allocated());
  EXPECT_FALSE(sparse.foff.allocated());
}

INSTANTIATE_TEST_SUITE_P(Models, Derivatives, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The sparse-inverse route is held back unless the run asks to go on.
TEST_F(Derivatives, SparseInverseNeedsDare) {
  set_up(uni_par(), animal_files(), {"--derinv"});
  evaluate(1);
  const Outcome run = capture([] { derivatives_mmm(); });
  EXPECT_TRUE(is_refusal(run, "TARSIL is work in progress")) << run.stop << run.out;
}

// The dense kernels on a small dense system: C (order 5) positive
// definite, dC symmetric with zeros, s and dr given; the kernels against
// tr(C^-1 dC) and s'dC s - 2 s'dr formed here.
TEST(DenseKernels, TraceAndReducedRankQuadratic) {
  const int n = 5;
  double c[n][n], dc[n][n], ci[n][n];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      c[i][j] = (i == j ? 4.0 + i : 0.0) + (std::abs(i - j) == 1 ? 0.7 : 0.0) + (i + j == 4 && i != j ? 0.3 : 0.0);
      dc[i][j] = (i + j) % 3 == 0 ? 0.0 : 0.1 * (1 + i + j) * (i == j ? 2.0 : 1.0);
    }
  // C^-1 by Gauss-Jordan.
  double a[n][2 * n];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 2 * n; ++j) a[i][j] = j < n ? c[i][j] : (j - n == i ? 1.0 : 0.0);
  for (int p = 0; p < n; ++p) {
    const double d = a[p][p];
    for (int j = 0; j < 2 * n; ++j) a[p][j] /= d;
    for (int i = 0; i < n; ++i)
      if (i != p) {
        const double f = a[i][p];
        for (int j = 0; j < 2 * n; ++j) a[i][j] -= f * a[p][j];
      }
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) ci[i][j] = a[i][j + n];
  double trace = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) trace += ci[i][j] * dc[j][i];

  const std::int32_t keep_nsrow = numbers.nsrow;
  numbers.nsrow = n;
  derivs.devc.assign(1, 3, 7.0);
  derivs.devcc.assign(1, 3, 0.0);
  densemme.zhzfull.allocate(1, n, 1, n);
  densemme.zhzdia.allocate(1, n);
  for (int i = 1; i <= n; ++i) {
    densemme.zhzdia(i) = ci[i - 1][i - 1];
    for (int j = 1; j <= n; ++j) densemme.zhzfull(i, j) = j <= i ? dc[i - 1][j - 1] : ci[j - 1][i - 1];
  }
  derivatives::Driver d;
  d.xvec.allocate(1, n);
  d.fvec.allocate(1, n);
  d.k = 2;
  derivatives::dense_trace(d);
  EXPECT_NEAR(derivs.devc(2), trace, 1e-13);
  EXPECT_EQ(derivs.devc(1), 7.0);  // only the parameter in hand changes

  // The reduced-rank quadratic: the diagonal stands halved in the store.
  std::vector<double> s = {0.5, 0.0, -1.2, 2.0, 0.3}, dr = {0.1, 0.4, 0.0, -0.2, 0.6};
  solutions.solns.assign(0, n, 0.0);
  sparse.xrhs.assign(1, n, 0.0);
  for (int i = 1; i <= n; ++i) {
    solutions.solns(i) = s[i - 1];
    sparse.xrhs(i) = dr[i - 1];
    densemme.zhzfull(i, i) = 0.5 * dc[i - 1][i - 1];
  }
  double want = 0.0;
  for (int i = 0; i < n; ++i) {
    want -= 2.0 * s[i] * dr[i];
    for (int j = 0; j < n; ++j) want += s[i] * dc[i][j] * s[j];
  }
  ypy_princ_der1(3);
  EXPECT_NEAR(derivs.devcc(3), want, 1e-13);
  for (int i = 1; i <= n; ++i) EXPECT_EQ(densemme.zhzfull(i, i), dc[i - 1][i - 1]);

  numbers.nsrow = keep_nsrow;
  densemme = DensemmeBlock{};
  derivs = DerivsBlock{};
  solutions.solns.deallocate();
  sparse.xrhs.deallocate();
}

}  // namespace
}  // namespace tarsil::testing
