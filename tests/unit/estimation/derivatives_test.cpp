// First derivatives of the log likelihood against central differences of
// the log likelihood itself: each covariance component is moved by +-h in
// the model's starting matrices, the parameter vector is formed again and
// log L evaluated; the derivative driver runs at the unmoved point. A
// table of models (univariate, three traits with missing values, repeated
// records with a permanent environment carried by the residuals, of one
// trait and of three with covariables, direct
// and maternal effects, a user-supplied inverse beside an identity (and
// with its matrix held at its values), an X-linked effect, a sire model,
// weighted analyses (also of a random regression), a diagonal matrix on
// the scale of its variances), each on the default route (backward
// differentiation, supernodal and column-wise) and on the sparse-inverse
// route; the residual parameters' traces from one pass over the subjects
// (the road of the steps on the factors' columns) against the central
// differences and the passes per parameter. The dense
// kernels are checked against dense products formed in the test. A
// reduced-rank model of direct and maternal effects is checked against a
// dense log L, its derivatives and its average-information matrix.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/text.h"
#include "covariances/covs2parvec.h"
#include "estimation/get_estimates.h"
#include "estimation/information/average_info.h"
#include "estimation/derivatives/derivatives.h"
#include "equations/assembly/mmmrows.h"
#include "equations/dense/dense_equations.h"
#include "equations/recoding/recodedata.h"
#include "likelihood_fixture.h"
#include "linalg/qjroutines.h"
#include "linalg/shared_work.h"
#include "state/densemme.h"
#include "state/fixparameters.h"
#include "state/mudmap.h"
#include "state/penalties.h"
#include "state/residualvars.h"
#include "state/sparse.h"

#ifdef _OPENMP
#include <omp.h>
#endif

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

// Three traits recorded one to three times per animal (some values
// missing), the permanent environment of the three carried by the
// residuals (PEQ, the records of a time in one block), a quadratic
// covariable and a covariable nested within herds: the residual
// parameters' blocks reach the covariables' right-hand sides and block,
// and places of the store that a trait's covariables do not have.
Case repeated_three_traits() {
  std::ostringstream dat;
  dat.precision(17);
  for (const Animal& a : animals(true)) {
    if (a.id < 13) continue;
    for (int r = 0; r < 1 + a.id % 3; ++r) {
      const double age = 1.0 + 0.37 * ((a.id * 3 + r) % 11), len = 0.5 + 0.11 * ((a.id + 5 * r) % 7);
      dat << a.id << " " << a.id << " " << a.herd << " " << age << " " << len << " " << r + 1;
      for (int t = 0; t < 3; ++t) {
        const bool missing = (a.id + 2 * r + t) % 5 == 0;
        const double y = a.y[t] + 0.4 * age - 0.2 * age * age * (t == 1) + 0.3 * len * (a.herd - 10) - 0.5 * r;
        dat << " " << (missing ? -99.0 : y);
      }
      dat << "\n";
    }
  }
  return {"RepeatedThreeTraitsWithCovariables",
          "DATA d.dat\nanimal\npe 100\nherd 3\nage\nlen\ntime 3\ny1\ny2\ny3\nEND\nPEDS p.ped\n"
          "ANALYSIS MUV 3\nMODEL EQ\nFIX herd\nCOV age(2)\nCOV herd*len(1)\nRAN animal NRM\nRAN pe PEQ\n"
          "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
          "VAR animal 3\n2.0 0.5 0.3\n1.5 0.2\n1.0\nVAR pe 3\n1.0 0.3 0.2\n0.8 0.1\n0.6\n"
          "VAR residual 3\n3.0 0.8 0.4\n2.5 0.6\n2.0\nSPECIAL\nRPTCOV TSELECT time\nEND\n",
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

// The same with the plant's matrix held at its values (FIXVAR): its
// parameters keep their places in the parameter vector, before those of
// the plot, and take no derivatives.
Case held_first_matrix() {
  Case c = user_inverse();
  c.name = "HeldMatrixBeforeAnother";
  c.par += "FIXVAR\nplant ALL\nEND\n";
  return c;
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

// Weighted analyses: residual, design and MACE weights (the last scaled
// by the animal variance of the point, whose derivative then has a part
// through the residual variances).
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

// Repeated records of two traits, their residuals paired by the time of
// recording (RPTCOV TSELECT), with a permanent environment (IDE) whose
// matrix is diagonal (DIA), estimated on the scale of its variances
// (--nologd): the animals recorded for the second trait only have no link
// between the two equations of their permanent environment in the
// pattern of the equations.
Case diagonal_identity() {
  std::ostringstream dat;
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13)
      for (int r = 0; r < 1 + a.id % 3; ++r) {
        const double y1 = a.y[0] == -99 ? -99 : a.y[0] + 0.3 * std::sin(a.id + 2.0 * r);
        const double y2 = (a.id + r) % 4 == 0 || a.y[1] == -99 ? -99 : a.y[1] + 0.2 * std::cos(a.id - 1.5 * r);
        dat << a.id << " " << a.id << " " << a.herd << " " << r + 1 << " " << y1 << " " << y2 << "\n";
      }
  return {"DiagonalMatrixOnTheVarianceScale",
          "DATA d.dat\nanimal\npe 100\nherd 3\ntime 3\ny1\ny2\nEND\nPEDS p.ped\nANALYSIS MUV 2\nMODEL EQ\n"
          "FIX herd\nRAN animal NRM\nRAN pe IDE\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
          "VAR animal 2\n2.0 0.5\n1.5\nVAR pe 2 DIA\n0.6 0.4\nVAR residual 2\n3.0 0.8\n2.5\n"
          "SPECIAL\nRPTCOV TSELECT time\nEND\n",
          {{"d.dat", dat.str()}, {"p.ped", ped_text(true)}},
          {"--nologd", "--good"}};
}

// A random regression on days in milk (Legendre polynomials of order 2)
// of the animal beside a permanent environment, three records per animal,
// each record's residual variance divided by its weight.
Case weighted_random_regression() {
  std::ostringstream dat;
  dat.precision(17);
  for (const Animal& a : animals(false))
    if (a.id >= 13 && a.y[0] != -99)  // -99: no record
      for (int t = 0; t < 3; ++t)
        dat << a.id << " " << a.id << " " << a.herd << " " << 10 + 20 * ((a.id + t) % 5) << " "
            << 0.5 + 0.25 * ((a.id + 2 * t) % 4) << " " << a.y[0] + 0.4 * t + 0.3 * std::sin(a.id + 2.0 * t) << "\n";
  return {"WeightedRandomRegression",
          "DATA d.dat\nanimal\npe 200\nherd 3\ndim 300\nw\ny\nEND\nPEDS p.ped\nANALYSIS RR\nMODEL\nFIX herd\n"
          "RAN animal(2,LEG) NRM\nRAN pe(1,ONE) IDE\nRRC dim\nTR y\nEND\nVAR animal 2\n1.2 0.2\n0.5\n"
          "VAR pe 1\n0.8\nVAR residual 1 HOM\n1.0\nSPECIAL\nWEIGHT w RESIDUAL\nEND\n",
          {{"d.dat", dat.str()}, {"p.ped", ped_text(false)}},
          {}};
}

// Random regressions on days in milk (Legendre polynomials of order 2) for
// the animal and its permanent environment, three records per animal, both
// matrices held as one canonical decomposition under its eigenvalue
// penalty: the parameters are shared by the two matrices.
Case canonical_random_regression(const std::string& name, const std::vector<std::string>& extra) {
  std::ostringstream dat;
  dat.precision(17);
  for (const Animal& a : animals(false))
    if (a.id >= 13 && a.y[0] != -99)  // -99: no record
      for (int t = 0; t < 3; ++t)
        dat << a.id << " " << a.id << " " << a.herd << " " << 10 + 20 * ((a.id + t) % 5) << " "
            << a.y[0] + 0.4 * t + 0.3 * std::sin(a.id + 2.0 * t) << "\n";
  return {name,
          "DATA d.dat\nanimal\npe 200\nherd 3\ndim 300\ny\nEND\nPEDS p.ped\nANALYSIS RR\nMODEL\nFIX herd\n"
          "RAN animal(2,LEG) NRM\nRAN pe(2,LEG)\nRRC dim\nTR y\nEND\nVAR animal 2\n1.2 0.2\n0.5\n"
          "VAR pe 2\n0.8 -0.1\n0.4\nVAR residual 1 HOM\n1.0\nSPECIAL\nPENALTY CANEIG 1.0\nEND\n",
          {{"d.dat", dat.str()}, {"p.ped", ped_text(false)}},
          extra,
          true};
}

std::vector<Case> cases() {
  std::vector<Case> base = {{"Univariate", uni_par(), animal_files(), {}},
                            {"ThreeTraitsMissing", muv_par(), animal_files(), {}},
                            repeated(),
                            repeated_three_traits(),
                            {"DirectMaternal", maternal_par(), animal_files(), {}},
                            user_inverse(),
                            held_first_matrix(),
                            x_linked(),
                            sire_model(),
                            weighted("ResidualWeights", "RESI"),
                            weighted("DesignWeights", "DESI"),
                            weighted("MaceWeights", "MACE animal"),
                            weighted_random_regression(),
                            diagonal_identity()};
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
  // The order statistics of the canonical eigenvalues, with the tuning
  // factor of their value.
  all.push_back({"CanonicalEigenvalueOrderStatistics",
                 muv_par() + "SPECIAL\nPENALTY CANEIG BET 8.0\nPENALTY EIGRANGE 0.05 0.95\nEND\n", animal_files(), {},
                 true});
  all.push_back(canonical_random_regression("CanonicalRandomRegressions", {}));
  all.push_back(canonical_random_regression("CanonicalRandomRegressionsSparseInverse", {"--derinv", "--dare"}));
  all.push_back({"CovariancePenalty", muv_par() + "SPECIAL\nPENALTY COVARM PHENV animal 0.5\nEND\n",
                 animal_files(), {}});
  // The Beta penalty on the partial autocorrelations (correlations) of one
  // matrix: towards 0 it depends on that matrix's parameters only; towards
  // the phenotypic matrix also, through the target, on those of the other.
  all.push_back({"PartialAutocorrelationPenalty", muv_par() + "SPECIAL\nPENALTY PACOR animal 10\nEND\n",
                 animal_files(), {}});
  all.push_back({"PartialAutocorrelationPenaltyTowardsPhenotype",
                 muv_par() + "SPECIAL\nPENALTY PACOR PHENV animal 10\nEND\n", animal_files(), {}});
  all.push_back({"CorrelationPenaltyOfTheResidualTowardsPhenotype",
                 muv_par() + "SPECIAL\nPENALTY KORRE PHENV residual 6\nEND\n", animal_files(), {}});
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

// The position of a component in its column of model.cov: a diagonal
// matrix holds its variances in the first positions.
int cov_position(const Component& c) {
  return model.diagonal(c.matrix) ? c.i : ihmssf(c.i, c.j, model.kkfit(c.matrix));
}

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
    double& x = model.cov(cov_position(c), c.matrix);
    const double keep = x;
    x = keep + dx;
    double m2 = 0, logl = 0;
    const Outcome out = capture([&] {
      covs2parvec(false, false, chosen_maximiser());
      likelihoods.lcall = 0;
      loglike(estimates.parvec, estimates.nparm, m2, logl, -2);
    });
    x = keep;
    EXPECT_FALSE(out.stopped) << out.stop << out.out;
    return logl;
  }
  // Parameter p belongs to a matrix held by its Cholesky factor
  // ("Variance"), whose derivatives are taken on the covariance scale.
  static bool on_covariance_scale(int p) {
    const int m = estimates.iparnos(1, p);
    return m >= 0 && base::same_text(estimates.para_form(m), "Variance");
  }
  // The central differences of log L at the point of the parameter file,
  // one for each covariance component in turn.
  static std::vector<double> central_differences(const std::vector<Component>& comp) {
    std::vector<double> fd(comp.size());
    for (std::size_t k = 0; k < comp.size(); ++k) {
      const double v = model.cov(cov_position(comp[k]), comp[k].matrix);
      const double h = 1e-4 * (std::abs(v) + 0.5);
      fd[k] = (moved_logl(comp[k], h) - moved_logl(comp[k], -h)) / (2.0 * h);
    }
    EXPECT_FALSE(capture([] { covs2parvec(false, false, Maximiser::aireml); }).stopped);
    return fd;
  }
};

TEST_P(Derivatives, EqualCentralDifferences) {
  const Case& c = GetParam();
  set_up(c.par, c.files, c.extra);
  // The estimation driver sets the tuning factor in force and makes the
  // target of the covariance penalty; here the target is a fixed matrix.
  // (The penalties on partial autocorrelations carry no list of factors.)
  if (options.penalize && penalties.ptvec.allocated()) penalties.ptune = penalties.ptvec(1);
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
    if (c.on_parameters && !on_covariance_scale(static_cast<int>(k) + 1)) {
      const int p = static_cast<int>(k) + 1;
      const double h = 1e-4 * (std::abs(estimates.parvec(p)) + 0.5);
      fd[k] = (moved_parameter(p, h) - moved_parameter(p, -h)) / (2.0 * h);
      continue;
    }
    if (c.on_parameters) {
      // A "Variance" matrix among parameters: its derivative is on the
      // covariance scale.
      const int p = static_cast<int>(k) + 1;
      comp[k] = {estimates.iparnos(1, p), estimates.iparnos(2, p), estimates.iparnos(3, p)};
    }
    const double v = model.cov(cov_position(comp[k]), comp[k].matrix);
    const double h = 1e-4 * (std::abs(v) + 0.5);
    fd[k] = (moved_logl(comp[k], h) - moved_logl(comp[k], -h)) / (2.0 * h);
    // Back to the parameters of the point itself.
    if (c.on_parameters) {
      EXPECT_FALSE(capture([] { covs2parvec(false, false, chosen_maximiser()); }).stopped);
    }
  }
  {
    const Outcome back = capture([] { covs2parvec(false, false, chosen_maximiser()); });
    ASSERT_FALSE(back.stopped) << back.stop;
  }
  evaluate(1);
  // In random-regression runs the information matrix comes first, as in an
  // iterate (the first derivatives alone: slopes_alone_test.cpp).
  if (options.randreg) {
    const Outcome ai = capture([] { average_info(1); });
    ASSERT_FALSE(ai.stopped) << ai.stop << ai.out;
  }
  const Outcome run = capture([] { derivatives_mmm(); });
  ASSERT_FALSE(run.stopped) << run.stop << run.out;

  double norm = 0.0;
  for (std::size_t k = 0; k < comp.size(); ++k) {
    const double got = derivs.devl1(static_cast<int>(k) + 1);
    norm += got * got;
    // A parameter held at its value has no derivative.
    if (fixparameters.fixcovparm.allocated() && fixparameters.fixcovparm(static_cast<int>(k) + 1)) continue;
    EXPECT_NEAR(got, fd[k], 2e-5 * (1.0 + std::abs(fd[k])))
        << "parameter " << k + 1 << " (matrix " << comp[k].matrix << ", " << comp[k].i << ", " << comp[k].j << ")";
  }
  EXPECT_NEAR(derivs.lnorm, std::sqrt(norm), 1e-12 * (1.0 + std::sqrt(norm)));
  // The residual parameters' traces from one pass over the subjects (the
  // road of the steps on the factors' columns), each subject's records
  // weighed against the adjoints at the places of its block, meet the
  // central differences and are those of a pass per parameter that adds
  // its blocks to the store and weighs the store whole (the same sums in
  // another order: to 1e-11 relative).
  if (estimates.nrderivs > 0) {
    const base::Vec<double> per_parameter = derivs.devl1;
    release_adjoints();
    evaluate(1);
    if (options.randreg) {
      const Outcome ai = capture([] { average_info(1); });
      ASSERT_FALSE(ai.stopped) << ai.stop << ai.out;
    }
    Outcome by;
    {
      const derivatives::ResidualTracesBySubject by_subject;
      by = capture([] { derivatives_mmm(); });
    }
    ASSERT_FALSE(by.stopped) << by.stop << by.out;
    for (int k = 1; k <= estimates.nparm; ++k)
      EXPECT_NEAR(derivs.devl1(k), per_parameter(k), 1e-11 * (1.0 + std::abs(per_parameter(k)))) << "parameter " << k;
    for (int k = 1; k <= estimates.nparm; ++k) {
      if (fixparameters.fixcovparm.allocated() && fixparameters.fixcovparm(k)) continue;
      const double want = fd[static_cast<std::size_t>(k - 1)];
      EXPECT_NEAR(derivs.devl1(k), want, 2e-5 * (1.0 + std::abs(want))) << "parameter " << k;
    }
  }
  // The store no longer holds the factor: the next evaluation builds again.
  for (int k = 1; k <= estimates.nparm; ++k) EXPECT_NE(likelihoods.current(k), estimates.parvec(k));
  EXPECT_FALSE(sparse.fdia.allocated());
  release_adjoints();
  EXPECT_FALSE(sparse.foff.allocated());

  // Evaluated and differentiated again by teams of 4 and 16 threads, the
  // data passes by whole teams in chunks of three subjects, every
  // relationship stream by a team and the traces by teams in short chunks,
  // the adjoints kept from one differentiation to the next (cleared before
  // each): log L and the derivatives as in one thread to 1e-9 relative.
  const base::Vec<double> first = derivs.devl1;
  const int before = omp_get_max_threads();
  const std::int64_t grain = parallel_assembly_min;
  const double elements = assembly_elements_per_thread;
  const std::int32_t per_chunk = recoded_chunk_subjects;
  const std::int64_t trace_per = derivatives::trace_positions_per_thread, rows_per = derivatives::rows_chunk_positions;
  omp_set_num_threads(1);
  const double one_logl = evaluate(1).logl;
  parallel_assembly_min = 0;
  assembly_elements_per_thread = 0;
  recoded_chunk_subjects = 3;
  derivatives::trace_positions_per_thread = 1;
  derivatives::rows_chunk_positions = 40;
  derivs.adjoints.rule = DerivsBlock::Rule::always;
  for (int threads : {4, 16}) {
    omp_set_num_threads(threads);
    const double logl = evaluate(1).logl;
    EXPECT_NEAR(logl, one_logl, 1e-9 * std::abs(one_logl)) << threads << " threads";
    if (options.randreg) {
      const Outcome ai = capture([] { average_info(1); });
      ASSERT_FALSE(ai.stopped) << ai.stop << ai.out;
    }
    const Outcome again = capture([] { derivatives_mmm(); });
    ASSERT_FALSE(again.stopped) << again.stop << again.out;
    for (int k = 1; k <= estimates.nparm; ++k)
      EXPECT_NEAR(derivs.devl1(k), first(k), 1e-9 * (1.0 + std::abs(first(k))))
          << threads << " threads, parameter " << k;
    // The adjoints are held for the next evaluation: on the supernodal
    // route in the work array shared with the factorisation.
    if (options.supernode2) {
      EXPECT_TRUE(options.supernode ? shared_work::held() : sparse.foff.allocated()) << threads << " threads";
    }
    // The residual parameters' traces by subject from a team that forms
    // the subjects in chunks of three, and from one thread (a data pass
    // too short for a team): the same bits.
    if (estimates.nrderivs > 0) {
      const derivatives::ResidualTracesBySubject by_subject;
      std::vector<base::Vec<double>> got;
      for (const std::int64_t least : {std::int64_t{1} << 40, std::int64_t{0}}) {
        evaluate(1);
        if (options.randreg) {
          const Outcome ai = capture([] { average_info(1); });
          ASSERT_FALSE(ai.stopped) << ai.stop << ai.out;
        }
        const double per_thread = pass_records_per_thread;
        parallel_assembly_min = least;
        if (least == 0) pass_records_per_thread = 0.0;  // a whole team for any pass
        const Outcome by = capture([] { derivatives_mmm(); });
        parallel_assembly_min = 0;
        pass_records_per_thread = per_thread;
        ASSERT_FALSE(by.stopped) << by.stop << by.out;
        got.push_back(derivs.devl1);
      }
      for (int k = 1; k <= estimates.nparm; ++k)
        EXPECT_EQ(got[1](k), got[0](k)) << threads << " threads, parameter " << k;
    }
  }
  derivs.adjoints.rule = DerivsBlock::Rule::by_peak;
  release_adjoints();
  EXPECT_FALSE(sparse.foff.allocated());
  EXPECT_EQ(shared_work::size(), 0);
  parallel_assembly_min = grain;
  assembly_elements_per_thread = elements;
  recoded_chunk_subjects = per_chunk;
  derivatives::trace_positions_per_thread = trace_per;
  derivatives::rows_chunk_positions = rows_per;
  omp_set_num_threads(before);
}

INSTANTIATE_TEST_SUITE_P(Models, Derivatives, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The dense equations (--dense) on the three-trait model with missing
// values: the residual quadratic parts come from a pass over the residuals
// (by a team of threads when the pass is long enough; the order lowered
// here, batches of a few subjects). One, two and four threads give the
// same derivatives to the last bit, and they equal central differences of
// log L.
class DenseDerivatives : public Derivatives {};

TEST_F(DenseDerivatives, ResidualPassByThreadsEqualsCentralDifferences) {
  reset_estimation_blocks();
  const Outcome setup = run_setup(muv_par(), animal_files(), {"--dense"});
  ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
  const Outcome prep = capture([] {
    setup4like();
    setupdense();
    alloc_resids();
  });
  ASSERT_FALSE(prep.stopped) << prep.stop << prep.out;
  ASSERT_TRUE(options.dense_mme);
  std::vector<Component> comp = components();
  ASSERT_EQ(static_cast<int>(comp.size()), estimates.nparm);
  std::vector<double> fd(comp.size());
  for (std::size_t k = 0; k < comp.size(); ++k) {
    const double v = model.cov(cov_position(comp[k]), comp[k].matrix);
    const double h = 1e-4 * (std::abs(v) + 0.5);
    fd[k] = (moved_logl(comp[k], h) - moved_logl(comp[k], -h)) / (2.0 * h);
  }
  {
    const Outcome back = capture([] { covs2parvec(false, false, chosen_maximiser()); });
    ASSERT_FALSE(back.stopped) << back.stop;
  }
  const std::int64_t order = der1ypy::parallel_pass_min;
  const std::size_t batch = der1ypy::pass_batch_subjects;
  const int adders = der1ypy::residual_pass_adders;
  ASSERT_GT(numbers.nsubject, 10);
  der1ypy::parallel_pass_min = numbers.nsubject - 1;
  der1ypy::pass_batch_subjects = 3;
  der1ypy::residual_pass_adders = 16;  // every thread of the team adds (the roads of several adders)
  // The whole derivatives with one and several threads (the dense inverse
  // by threaded LAPACK) against central differences.
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    evaluate(1);
    const Outcome run = capture([] { derivatives_mmm(); });
    ASSERT_FALSE(run.stopped) << run.stop << run.out;
    for (std::size_t k = 0; k < comp.size(); ++k)
      EXPECT_NEAR(derivs.devl1(static_cast<int>(k) + 1), fd[k], 2e-5 * (1.0 + std::abs(fd[k])))
          << threads << " threads, parameter " << k + 1;
  }
  // The quadratic parts alone at one point: the same to the last bit.
  omp_set_num_threads(1);
  evaluate(1);
  std::vector<std::vector<double>> got;
  for (int threads : {1, 2, 4}) {
    omp_set_num_threads(threads);
    derivs.devc.fill(0.0);
    const Outcome run = capture([] {
      der1_ypy();
      deall_recdata(52, 53);
    });
    ASSERT_FALSE(run.stopped) << run.stop << run.out;
    got.emplace_back();
    for (int p = 1; p <= estimates.nparm; ++p) got.back().push_back(derivs.devc(p));
  }
  der1ypy::parallel_pass_min = order;
  der1ypy::pass_batch_subjects = batch;
  der1ypy::residual_pass_adders = adders;
  for (std::size_t t = 1; t < got.size(); ++t)
    for (std::size_t k = 0; k < comp.size(); ++k) EXPECT_EQ(got[t][k], got[0][k]) << "team " << t << ", parameter " << k + 1;
  double big = 0;
  for (double v : got[0]) big = std::max(big, std::abs(v));
  EXPECT_GT(big, 0.0);
}

// Direct and maternal genetic effects of one trait in one 2 x 2 matrix
// fitted at rank one: a record of animal a with dam d has the design
// coefficient l1 (the factor's direct row) at a's equation and l2 (its
// maternal row) at d's. 300 animals, 20 founders, each later animal with a
// sire and a dam drawn among the earlier males and females, so that most
// dams have records of their own; herd and sex fixed.
struct MaternalRecord {
  int id, dam, herd, sex;
  double y;
};

struct MaternalHerd {
  std::vector<MaternalRecord> recs;
  std::vector<PedLine> ped;
  std::map<std::string, std::string> files;
};

MaternalHerd maternal_herd() {
  std::mt19937_64 rng(20261219);
  auto uniform = [&] { return (static_cast<double>(rng() >> 11) + 0.5) * 0x1.0p-53; };
  auto normal = [&] {
    const double u1 = uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  MaternalHerd h;
  std::vector<int> males, females;
  std::vector<double> direct(301), maternal(301);
  std::ostringstream ped, dat;
  dat.precision(17);
  for (int i = 1; i <= 300; ++i) {
    int sire = 0, dam = 0;
    if (i > 20) {
      sire = males[static_cast<std::size_t>(uniform() * static_cast<double>(males.size()))];
      dam = females[static_cast<std::size_t>(uniform() * static_cast<double>(females.size()))];
    }
    const double scale = i > 20 ? std::sqrt(0.5) : 1.0;
    direct[i] = (i > 20 ? 0.5 * (direct[sire] + direct[dam]) : 0.0) + scale * normal();
    maternal[i] = (i > 20 ? 0.5 * (maternal[sire] + maternal[dam]) : 0.0) + 0.7 * scale * normal();
    (i % 2 ? males : females).push_back(i);
    h.ped.push_back({i, sire, dam});
    ped << i << " " << sire << " " << dam << "\n";
    if (i <= 20) continue;
    const MaternalRecord r{i, dam, 10 + i % 3, 1 + i % 2,
                           5.0 + 0.4 * (i % 3) + 0.3 * (i % 2) + direct[i] + maternal[dam] + 1.3 * normal()};
    h.recs.push_back(r);
    dat << r.id << " " << r.dam << " " << r.herd << " " << r.sex << " " << r.y << "\n";
  }
  h.files = {{"d.dat", dat.str()}, {"p.ped", ped.str()}};
  return h;
}

// -2 log L = log|V| + log|X'V^-1 X| + y'Py with V = W A W' + r I, and the
// average-information matrix 1/2 b_p'P b_q, b_p = dV/dtheta_p Py, of the
// parameters (the residual variance and the two elements of the factor),
// densely. Only the placement of equations and parameters is taken from
// the program.
class DenseMaternal {
 public:
  explicit DenseMaternal(const MaternalHerd& h) : a_(relationship(h.ped, animal_ids(1))) {
    for (const MaternalRecord& r : h.recs) {
      own_.push_back(animal_level(1, r.id) - 1);
      dam_.push_back(animal_level(1, r.dam) - 1);
      y_.push_back(r.y);
      std::vector<int> f;
      const int herd = mudmap.fx_start(1, 1) + fixed_level(1, 1, r.herd);
      const int sex = mudmap.fx_start(2, 1) + fixed_level(2, 1, r.sex);
      for (int e : {herd, sex})
        if (orders.ieqnew(e) > 0) f.push_back(e);
      fixed_.push_back(f);
      for (int e : f) columns_.insert(e);
    }
  }

  double m2(const base::Vec<double>& theta) {
    compute(theta, false);
    return m2_;
  }
  // The matrix by rows of its upper triangle, in the order of the parameters.
  std::vector<double> ai(const base::Vec<double>& theta) {
    compute(theta, true);
    return ai_;
  }

 private:
  // Residual variance (place 0) and the factor's direct (1) and maternal
  // (2) element from the parameter vector; a diagonal element of the
  // factor kept on the log scale is the exponential of its parameter, and
  // scale is the derivative of each value with respect to its parameter.
  static std::array<double, 3> values(const base::Vec<double>& theta, std::array<int, 3>& place,
                                      std::array<double, 3>& scale) {
    std::array<double, 3> v{};
    for (int p = 1; p <= estimates.nparm; ++p) {
      const std::size_t k = estimates.iparnos(1, p) == 0 ? 0 : estimates.index(estimates.iparnos(3, p), 1);
      const bool logs = estimates.parlogs(p);
      place[k] = p;
      v[k] = logs ? std::exp(theta(p)) : theta(p);
      scale[k] = logs ? v[k] : 1.0;
    }
    return v;
  }

  void compute(const base::Vec<double>& theta, bool with_ai) {
    std::array<int, 3> place{};
    std::array<double, 3> scale{};
    const std::array<double, 3> v = values(theta, place, scale);
    const int n = static_cast<int>(y_.size()), na = a_.n, one = 1;
    auto at = [](std::vector<double>& x, int n_rows, int i, int j) -> double& {
      return x[static_cast<std::size_t>(j) * n_rows + i];
    };
    // W A (n x na), then V.
    std::vector<double> wa(static_cast<std::size_t>(n) * na);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < na; ++j) at(wa, n, i, j) = v[1] * a_(own_[i], j) + v[2] * a_(dam_[i], j);
    Dense vv(n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        vv(i, j) = v[1] * at(wa, n, i, own_[j]) + v[2] * at(wa, n, i, dam_[j]) + (i == j ? v[0] : 0.0);
    // [X y] and V^-1 [X y].
    const std::vector<int> cols(columns_.begin(), columns_.end());
    const int nx = static_cast<int>(cols.size()), m = nx + 1;
    std::vector<double> xy(static_cast<std::size_t>(n) * m, 0.0);
    for (int i = 0; i < n; ++i) {
      for (int e : fixed_[i])
        at(xy, n, i, static_cast<int>(std::find(cols.begin(), cols.end(), e) - cols.begin())) = 1.0;
      at(xy, n, i, nx) = y_[i];
    }
    Dense chol = vv;
    int info = 0;
    dpotrf_("L", &n, chol.v.data(), &n, &info, 1);
    ASSERT_EQ(info, 0);
    double log_det_v = 0.0;
    for (int i = 0; i < n; ++i) log_det_v += 2.0 * std::log(chol(i, i));
    std::vector<double> vxy = xy;
    dpotrs_("L", &n, &m, chol.v.data(), &n, vxy.data(), &n, &info, 1);
    Dense xvx(nx);
    std::vector<double> xvy(static_cast<std::size_t>(nx));
    for (int k = 0; k < nx; ++k) {
      for (int l = 0; l < nx; ++l) {
        double t = 0.0;
        for (int i = 0; i < n; ++i) t += at(xy, n, i, k) * at(vxy, n, i, l);
        xvx(k, l) = t;
      }
      double t = 0.0;
      for (int i = 0; i < n; ++i) t += at(xy, n, i, k) * at(vxy, n, i, nx);
      xvy[static_cast<std::size_t>(k)] = t;
    }
    Dense xchol = xvx;
    dpotrf_("L", &nx, xchol.v.data(), &nx, &info, 1);
    ASSERT_EQ(info, 0);
    double log_det_x = 0.0;
    for (int k = 0; k < nx; ++k) log_det_x += 2.0 * std::log(xchol(k, k));
    std::vector<double> b = xvy;
    dpotrs_("L", &nx, &one, xchol.v.data(), &nx, b.data(), &nx, &info, 1);
    // Py = V^-1 y - V^-1 X b.
    std::vector<double> py(static_cast<std::size_t>(n));
    double ypy = 0.0;
    for (int i = 0; i < n; ++i) {
      double t = at(vxy, n, i, nx);
      for (int k = 0; k < nx; ++k) t -= at(vxy, n, i, k) * b[static_cast<std::size_t>(k)];
      py[static_cast<std::size_t>(i)] = t;
      ypy += y_[i] * t;
    }
    m2_ = log_det_v + log_det_x + ypy;
    if (!with_ai) return;
    // P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1.
    Dense vi = vv;
    dpotrf_("L", &n, vi.v.data(), &n, &info, 1);
    dpotri_("L", &n, vi.v.data(), &n, &info, 1);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < j; ++i) vi(i, j) = vi(j, i);
    const Dense xi = spd_inverse(xvx);
    Dense pm = vi;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < nx; ++k)
          for (int l = 0; l < nx; ++l) pm(i, j) -= at(vxy, n, i, k) * xi(k, l) * at(vxy, n, j, l);
    // b_0 = Py; b_1, b_2 = D A W'Py + W A D'Py, D the design of the
    // factor's element (the animal's own or its dam's equation).
    std::vector<double> wpy(static_cast<std::size_t>(na), 0.0), own_py(wpy), dam_py(wpy);
    for (int i = 0; i < n; ++i) {
      wpy[static_cast<std::size_t>(own_[i])] += v[1] * py[static_cast<std::size_t>(i)];
      wpy[static_cast<std::size_t>(dam_[i])] += v[2] * py[static_cast<std::size_t>(i)];
      own_py[static_cast<std::size_t>(own_[i])] += py[static_cast<std::size_t>(i)];
      dam_py[static_cast<std::size_t>(dam_[i])] += py[static_cast<std::size_t>(i)];
    }
    auto times_a = [&](const std::vector<double>& x) {
      std::vector<double> out(static_cast<std::size_t>(na), 0.0);
      for (int j = 0; j < na; ++j)
        for (int i = 0; i < na; ++i) out[static_cast<std::size_t>(i)] += a_(i, j) * x[static_cast<std::size_t>(j)];
      return out;
    };
    const std::vector<double> awpy = times_a(wpy), aown = times_a(own_py), adam = times_a(dam_py);
    std::array<std::vector<double>, 3> bb;
    for (std::size_t k = 0; k < 3; ++k) bb[k].assign(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) {
      const std::size_t o = static_cast<std::size_t>(own_[i]), d = static_cast<std::size_t>(dam_[i]);
      const double w_own = v[1] * aown[o] + v[2] * aown[d], w_dam = v[1] * adam[o] + v[2] * adam[d];
      bb[0][static_cast<std::size_t>(i)] = py[static_cast<std::size_t>(i)];
      bb[1][static_cast<std::size_t>(i)] = awpy[o] + w_own;
      bb[2][static_cast<std::size_t>(i)] = awpy[d] + w_dam;
    }
    ai_.assign(6, 0.0);
    for (std::size_t k = 0; k < 3; ++k)
      for (std::size_t l = 0; l < 3; ++l) {
        const int p = place[k], q = place[l];
        if (p > q) continue;
        double t = 0.0;
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j)
            t += bb[k][static_cast<std::size_t>(i)] * pm(i, j) * bb[l][static_cast<std::size_t>(j)];
        ai_[static_cast<std::size_t>(ihmssf(p, q, 3) - 1)] = 0.5 * t * scale[k] * scale[l];
      }
  }

  Dense a_;
  std::vector<int> own_, dam_;
  std::vector<std::vector<int>> fixed_;
  std::set<int> columns_;
  std::vector<double> y_;
  double m2_ = 0.0;
  std::vector<double> ai_;
};

struct MaternalCase {
  std::string name, starts;
  std::vector<std::string> extra;
};

void PrintTo(const MaternalCase& c, std::ostream* os) { *os << c.name; }

class ReducedRankMaternal : public Likelihood, public ::testing::WithParamInterface<MaternalCase> {
 protected:
  // The dense matrices are small: one thread while they are formed.
  void SetUp() override {
    Likelihood::SetUp();
#ifdef _OPENMP
    threads_ = omp_get_max_threads();
    omp_set_num_threads(1);
#endif
  }
  void TearDown() override {
#ifdef _OPENMP
    omp_set_num_threads(threads_);
#endif
    options.principal = false;
    Likelihood::TearDown();
  }
  int threads_ = 1;
};

// log L against the dense log L, the first derivatives (both routes)
// against its central differences, and the average-information matrix
// against the dense one.
TEST_P(ReducedRankMaternal, AgreesWithDenseLikelihood) {
  const MaternalCase& c = GetParam();
  const MaternalHerd h = maternal_herd();
  set_up(std::string("DATA d.dat\nanimal\ndam\nherd 3\nsex 2\ny1\nEND\nPEDS p.ped\nANALYSIS MUV PC 1\nMODEL\n"
                     "FIX herd\nFIX sex\nRAN animal NRM\nRAN dam NRM\nTRAIT y1 -99\nEND MODEL\n") +
             c.starts,
         h.files, c.extra);
  ASSERT_TRUE(options.principal);
  ASSERT_EQ(model.kkfit(1), 2);
  ASSERT_EQ(model.krfit(1), 1);
  ASSERT_EQ(estimates.nparm, 3);
  DenseMaternal dense(h);

  const Value v = evaluate(1);
  EXPECT_NEAR(v.m2, dense.m2(estimates.parvec), 1e-9 * std::abs(v.m2));

  const std::vector<double> want = dense.ai(estimates.parvec);
  const Outcome o = capture([] { average_info(1); });
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  double big = 0.0;
  for (double x : want) big = std::max(big, std::abs(x));
  for (int p = 1; p <= 3; ++p)
    for (int q = p; q <= 3; ++q)
      EXPECT_NEAR(derivs.devl2(ihmssf(p, q, 3)), -want[static_cast<std::size_t>(ihmssf(p, q, 3) - 1)], 1e-9 * big)
          << "element " << p << ", " << q;

  std::vector<double> fd(3);
  for (int p = 1; p <= 3; ++p) {
    base::Vec<double> x = estimates.parvec;
    const double step = 1e-4 * (std::abs(x(p)) + 0.5);
    x(p) += step;
    const double up = dense.m2(x);
    x(p) -= 2.0 * step;
    fd[static_cast<std::size_t>(p - 1)] = -0.5 * (up - dense.m2(x)) / (2.0 * step);
  }
  evaluate(1);
  const Outcome run = capture([] { derivatives_mmm(); });
  ASSERT_FALSE(run.stopped) << run.stop << run.out;
  for (int p = 1; p <= 3; ++p) {
    const double f = fd[static_cast<std::size_t>(p - 1)];
    EXPECT_NEAR(derivs.devl1(p), f, 2e-5 * (1.0 + std::abs(f))) << "parameter " << p;
  }
}

std::vector<MaternalCase> maternal_cases() {
  // The direct variance the larger; the maternal one the larger with a
  // negative covariance (the factor's rows pivoted); small variances (the
  // factor's diagonal element on the log scale).
  const std::vector<MaternalCase> points = {
      {"DirectFirst", "VAR animal+dam 2 1\n1.2 0.3\n0.6\nVAR residual 1\n2.5\n", {"--dare"}},
      {"MaternalFirst", "VAR animal+dam 2 1\n0.5 -0.35\n0.9\nVAR residual 1\n1.8\n", {"--dare"}},
      {"LogDiagonal", "VAR animal+dam 2 1\n0.04 0.01\n0.02\nVAR residual 1\n1.8\n", {"--dare"}}};
  std::vector<MaternalCase> all;
  for (const MaternalCase& p : points) {
    all.push_back(p);
    MaternalCase inv = p;
    inv.name += "SparseInverse";
    inv.extra.push_back("--derinv");
    all.push_back(inv);
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Points, ReducedRankMaternal, ::testing::ValuesIn(maternal_cases()),
                         [](const auto& info) { return info.param.name; });

void expect_derivatives(const std::vector<Component>& comp, const std::vector<double>& fd, const std::string& when) {
  for (std::size_t k = 0; k < comp.size(); ++k)
    EXPECT_NEAR(derivs.devl1(static_cast<int>(k) + 1), fd[k], 2e-5 * (1.0 + std::abs(fd[k])))
        << when << ", parameter " << k + 1 << " (matrix " << comp[k].matrix << ", " << comp[k].i << ", " << comp[k].j
        << ")";
}

// The sparse-inverse route is held back unless the run asks to go on.
TEST_F(Derivatives, SparseInverseNeedsDare) {
  set_up(uni_par(), animal_files(), {"--derinv"});
  evaluate(1);
  const Outcome run = capture([] { derivatives_mmm(); });
  EXPECT_TRUE(is_refusal(run, "TARSIL is work in progress")) << run.stop << run.out;
}

// The unpenalised first analysis of a penalised run on the sparse-inverse
// route (--derinv): its expanded EM rounds keep the diagonal of the inverse
// as the prediction error variances, for which the set-up of a penalised
// run on this route reserves no room. One round, then the derivatives at
// the point it reached against central differences of log L.
TEST_F(Derivatives, SparseInverseAfterAnExpandedRound) {
  set_up(muv_par() + "SPECIAL\nPENALTY CANEIG ORG 2\n0 10\nEND\n", animal_files(), {"--derinv", "--dare"});
  // As the penalised run enters its analysis at factor 0.
  options.penalize = false;
  maximise.search_type = 6;
  estimates.parlogs.fill(false);
  options.canrreg = false;
  ASSERT_FALSE(capture([] {
                 covs2parvec(false, true, Maximiser::pxem);
                 bool invalid = false;
                 rinverse(estimates.parvec, estimates.nparm, 1, invalid);
               }).stopped);
  const double start = evaluate(1).logl;
  maximise.converged = false;
  maximise.cchanges.fill(0.0);
  std::int32_t iter = 0;
  double xlike = start;
  const Outcome round = capture([&] { em_algorithm(Maximiser::pxem, true, 1, iter, xlike, 0.0); });
  ASSERT_FALSE(round.stopped) << round.stop << round.out;
  EXPECT_GT(estimates.xbest, start);
  // On to the average-information iterates from the point reached, the
  // matrices of BestPoint (the phase has given up the data part it kept).
  EXPECT_FALSE(sparse.keep_data_part);
  double best = 0;
  ASSERT_FALSE(capture([&] { readbestpoint(11, estimates.covvec, best, false); }).stopped);
  EXPECT_DOUBLE_EQ(best, estimates.xbest);

  // Each covariance component moved in turn (the penalty on the original
  // scale keeps the matrices' own parameters).
  const std::vector<Component> comp = components();
  ASSERT_EQ(static_cast<int>(comp.size()), estimates.nparm);
  const std::vector<double> fd = central_differences(comp);
  evaluate(1);
  const Outcome run = capture([] { derivatives_mmm(); });
  ASSERT_FALSE(run.stopped) << run.stop << run.out;
  expect_derivatives(comp, fd, "after the round");
}


// Pages of an array locked for the scope of the object, as many as the
// limit of locked memory lets the process lock (its soft limit raised to
// the hard one meanwhile): the whole array where the limit allows, else
// its last pages (those the work array gives back to the system), else
// none, where the system lets no page be locked.
class LockedPages {
 public:
  LockedPages(void* array, std::size_t size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (::getrlimit(RLIMIT_MEMLOCK, &old_) == 0 && old_.rlim_cur < old_.rlim_max) {
      rlimit raised = old_;
      raised.rlim_cur = raised.rlim_max;
      raised_ = ::setrlimit(RLIMIT_MEMLOCK, &raised) == 0;
    }
    rlimit now{};
    const bool limited = ::getrlimit(RLIMIT_MEMLOCK, &now) == 0 && now.rlim_cur != RLIM_INFINITY;
    char* const first = static_cast<char*>(array);
    char* const end = first + size;
    // The whole array, then the most whole pages at its end that the limit
    // allows, halved until one is locked.
    std::vector<std::size_t> tries = {size};
    std::size_t pages = size / page;
    if (limited) pages = std::min<std::size_t>(pages, static_cast<std::size_t>(now.rlim_cur) / page);
    for (; pages >= 1; pages /= 2) tries.push_back(pages * page);
    for (const std::size_t want : tries) {
      if (limited && want > now.rlim_cur) continue;
      char* from = first;
      if (want < size) {
        from = end - want;
        from += (page - reinterpret_cast<std::uintptr_t>(from) % page) % page;
      }
      if (from >= end) continue;
      const std::size_t bytes = static_cast<std::size_t>(end - from);
      if (::mlock(from, bytes) == 0) {
        at_ = from;
        bytes_ = bytes;
        return;
      }
    }
  }
  ~LockedPages() {
    if (bytes_ > 0) ::munlock(at_, bytes_);
    if (raised_) ::setrlimit(RLIMIT_MEMLOCK, &old_);
  }
  LockedPages(const LockedPages&) = delete;
  LockedPages& operator=(const LockedPages&) = delete;
  std::size_t bytes() const { return bytes_; }

 private:
  void* at_ = nullptr;
  std::size_t bytes_ = 0;
  rlimit old_{};
  bool raised_ = false;
};

// The adjoints lent from the work array that the factorisation shares,
// where the pages the array gives back between the iterates keep their
// values: the system refuses to take locked pages back, and takes huge
// pages back only whole. Iterates at one point, the array given back with
// the factorisation's part resident and its pages locked after the first
// (as many as the limit of locked memory allows: on a machine that lets
// no page be locked, the pages go back as the system takes them): the
// derivatives of every iterate are the central differences of log L.
TEST_F(Derivatives, AdjointsLentFromTheWorkArrayWhateverItsPagesHold) {
  set_up(muv_par(), animal_files(), {});
  const std::vector<Component> comp = components();
  const std::vector<double> fd = central_differences(comp);
  derivs.adjoints.rule = DerivsBlock::Rule::never;
  std::optional<LockedPages> locked;
  for (int iterate = 1; iterate <= 3; ++iterate) {
    evaluate(1);
    const Outcome run = capture([] { derivatives_mmm(); });
    ASSERT_FALSE(run.stopped) << run.stop << run.out;
    expect_derivatives(comp, fd, "iterate " + std::to_string(iterate));
    ASSERT_TRUE(shared_work::held());
    // Part of the adjoints lies beyond what the factorisation takes: the
    // pages that go back to the system between the iterates.
    ASSERT_LT(shared_work::last_take(), sparse.maxlnz);
    if (iterate == 1) {
      double* const array = shared_work::take(shared_work::last_take(), "test");
      ASSERT_NE(array, nullptr);
      locked.emplace(array, static_cast<std::size_t>(shared_work::size()) * sizeof(double));
      RecordProperty("locked_bytes", std::to_string(locked->bytes()));
    }
  }
  locked.reset();
  release_adjoints();
}

// A stop between the lend of the work array and its return (here the
// check of the room for the threads' work beside adjoints held from the
// last iterate) gives the array back: no evaluation that follows in the
// process finds it lent, and the next iterate takes one array again.
TEST_F(Derivatives, AStopInTheSweepGivesTheWorkArrayBack) {
  set_up(muv_par(), animal_files(), {});
  const std::vector<Component> comp = components();
  const std::vector<double> fd = central_differences(comp);
  derivs.adjoints.rule = DerivsBlock::Rule::always;
  evaluate(1);
  ASSERT_FALSE(capture([] { derivatives_mmm(); }).stopped);
  ASSERT_TRUE(shared_work::held());
  const std::int64_t whole = shared_work::size();
  evaluate(1);
  base::set_memory_available_for_tests(0);
  const Outcome stopped = capture([] { derivatives_mmm(); });
  base::set_memory_available_for_tests(std::nullopt);
  ASSERT_TRUE(stopped.stopped);
  EXPECT_NE(stopped.stop.find("Not enough memory"), std::string::npos) << stopped.stop;
  EXPECT_FALSE(sparse.foff.allocated());
  EXPECT_FALSE(shared_work::held());
  EXPECT_EQ(shared_work::size(), 0);
  evaluate(1);
  const Outcome again = capture([] { derivatives_mmm(); });
  ASSERT_FALSE(again.stopped) << again.stop << again.out;
  expect_derivatives(comp, fd, "after the stop");
  EXPECT_TRUE(shared_work::held());
  EXPECT_EQ(shared_work::size(), whole);
  release_adjoints();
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

// The trace of the backward-differentiation route on a store of several
// chunks, zeros among the elements: every product summed once, against a
// sum in long double formed here, the same bits for 1, 4 and 16 threads;
// the trace that clears the store as it reads gives the same sum and leaves
// every element of the derivative zero, the partners as they were.
TEST(SparseTrace, ChunksGiveOneSumForAnyTeam) {
  const std::int32_t keep_nsrow = numbers.nsrow;
  const std::int64_t keep_maxlnz = sparse.maxlnz, keep_per = derivatives::trace_positions_per_thread;
  const std::int32_t n = 1000;
  const std::int64_t m = 3 * (std::int64_t{1} << 15) + 77;  // three whole chunks and a part
  numbers.nsrow = n;
  sparse.maxlnz = m;
  sparse.dia.assign(1, n, 0.0);
  sparse.fdia.assign(1, n, 0.0);
  sparse.xspars.assign(1, m, 0.0);
  sparse.foff.assign(1, m, 0.0);
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  long double want = 0.0L;
  for (std::int32_t i = 1; i <= n; ++i) {
    sparse.dia(i) = i % 7 == 0 ? 0.0 : u(gen);
    sparse.fdia(i) = u(gen);
    want += static_cast<long double>(sparse.dia(i)) * sparse.fdia(i);
  }
  for (std::int64_t p = 1; p <= m; ++p) {
    sparse.xspars(p) = p % 3 == 0 ? 0.0 : u(gen) * (1.0 + static_cast<double>(p % 11));
    sparse.foff(p) = u(gen);
    want += static_cast<long double>(sparse.xspars(p)) * sparse.foff(p);
  }
  derivatives::trace_positions_per_thread = 1000;
  const int keep_threads = omp_get_max_threads();
  std::vector<double> got;
  for (int threads : {1, 4, 16}) {
    omp_set_num_threads(threads);
    derivs.devc.assign(1, 2, 0.5);
    derivatives::Driver d;
    d.route = "audiff";
    d.xvec.allocate(1, n);
    d.fvec.allocate(1, n);
    derivatives::spar_trace(d, 2);
    EXPECT_EQ(derivs.devc(1), 0.5);
    got.push_back(derivs.devc(2) - 0.5);
  }
  const base::Vec<double> fd = sparse.fdia, fo = sparse.foff;
  for (int threads : {1, 16}) {
    omp_set_num_threads(threads);
    const base::Vec<double> dia = sparse.dia, x = sparse.xspars;
    derivs.devc.assign(1, 2, 0.5);
    derivatives::Driver d;
    d.route = "audiff";
    derivatives::spar_trace(d, 2, true);
    EXPECT_EQ(derivs.devc(2) - 0.5, got[0]) << threads << " threads";
    int left = 0;
    for (std::int32_t i = 1; i <= n; ++i) left += sparse.dia(i) != 0.0 || sparse.fdia(i) != fd(i);
    for (std::int64_t p = 1; p <= m; ++p) left += sparse.xspars(p) != 0.0 || sparse.foff(p) != fo(p);
    EXPECT_EQ(left, 0) << threads << " threads";
    sparse.dia = dia;
    sparse.xspars = x;
  }
  omp_set_num_threads(keep_threads);
  EXPECT_NEAR(got[0], static_cast<double>(want), 1e-12 * std::abs(static_cast<double>(want)) + 1e-12);
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(got[2], got[0]);

  derivatives::trace_positions_per_thread = keep_per;
  numbers.nsrow = keep_nsrow;
  sparse.maxlnz = keep_maxlnz;
  sparse.dia.deallocate();
  sparse.fdia.deallocate();
  sparse.xspars.deallocate();
  sparse.foff.deallocate();
  derivs = DerivsBlock{};
}

}  // namespace
}  // namespace tarsil::testing
