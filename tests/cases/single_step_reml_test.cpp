// REML with a single-step animal effect ("HIN"): the relationship inverse
// is A^-1 plus the additions of "H22grm.bin" in the block of the genotyped
// animals, H^-1 = A^-1 + [0 0; 0 G^-1 - A22^-1], and the log determinant of
// H comes from "deth.dat". The log L of the program, with the additions
// read from the file at each assembly or held in memory, against the dense
// log L with H built here; the estimates from two starts at a maximum of
// the dense log L.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/records.h"
#include "dense_loglike.h"
#include "linalg/blas_lapack.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// 60 animals (identities 1..60, parents before offspring), every one with
// one record; animals 13, 17, 21, 24, 27, 30, 44 and 58 genotyped.
constexpr int n_anim = 60;
struct Animal {
  int sire, dam;
  bool genotyped;
};
std::vector<Animal> animals() {
  std::vector<Animal> a;
  for (int i = 1; i <= n_anim; ++i) {
    int s = 0, d = 0;
    if (i > 8) {
      s = 1 + 2 * ((i * 3) % ((i - 1) / 2));
      d = 2 + 2 * ((i * 5) % ((i - 2) / 2));
      if (s >= i) s = 1;
      if (d >= i) d = 2;
      if (s == d) d = 0;
    }
    const bool g = i == 13 || i == 17 || i == 21 || i == 24 || i == 27 || i == 30 || i == 44 || i == 58;
    a.push_back({s, d, g});
  }
  return a;
}

struct Model {
  Matrix h;          // H
  double logdet_h;   // log |H|
  std::vector<int> geno;  // genotyped animals (1-based)
  Matrix add;        // G^-1 - A22^-1 of the genotyped animals
  std::vector<int> herd;
  std::vector<double> y;
};

Model model() {
  const std::vector<Animal> p = animals();
  Matrix a = zeros(n_anim);
  for (int i = 0; i < n_anim; ++i) {
    const int s = p[static_cast<std::size_t>(i)].sire - 1, d = p[static_cast<std::size_t>(i)].dam - 1;
    for (int j = 0; j < i; ++j) a[i][j] = a[j][i] = (s >= 0 ? 0.5 * a[j][s] : 0.0) + (d >= 0 ? 0.5 * a[j][d] : 0.0);
    a[i][i] = 1.0 + (s >= 0 && d >= 0 ? 0.5 * a[s][d] : 0.0);
  }
  Model m;
  for (int i = 0; i < n_anim; ++i)
    if (p[static_cast<std::size_t>(i)].genotyped) m.geno.push_back(i);
  const int ng = static_cast<int>(m.geno.size());
  // G from 40 simulated markers (centred counts), blended with A22.
  const int nsnp = 40;
  std::vector<std::vector<double>> z(static_cast<std::size_t>(ng), std::vector<double>(nsnp));
  unsigned state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % 3;
  };
  for (int k = 0; k < nsnp; ++k) {
    double mean = 0.0;
    for (int g = 0; g < ng; ++g) mean += (z[g][k] = static_cast<double>(next()));
    mean /= ng;
    for (int g = 0; g < ng; ++g) z[g][k] -= mean;
  }
  Matrix g22 = zeros(ng), a22 = zeros(ng);
  for (int i = 0; i < ng; ++i)
    for (int j = 0; j < ng; ++j) {
      double s = 0.0;
      for (int k = 0; k < nsnp; ++k) s += z[i][k] * z[j][k];
      a22[i][j] = a[m.geno[i]][m.geno[j]];
      g22[i][j] = 0.8 * s / (0.5 * nsnp) + 0.2 * a22[i][j];
    }
  const Matrix gi = inverse(g22), a22i = inverse(a22);
  m.add = zeros(ng);
  for (int i = 0; i < ng; ++i)
    for (int j = 0; j < ng; ++j) m.add[i][j] = gi[i][j] - a22i[i][j];
  Matrix hinv = inverse(a);
  for (int i = 0; i < ng; ++i)
    for (int j = 0; j < ng; ++j) hinv[m.geno[i]][m.geno[j]] += m.add[i][j];
  double logdet_hinv = 0.0;
  m.h = inverse(hinv, &logdet_hinv);
  m.logdet_h = -logdet_hinv;
  // Records y = herd + u + e, u ~ N(0, 4 H) and e ~ N(0, 0.49), from
  // deterministic deviates (Box-Muller on a linear congruential stream).
  std::vector<double> dev;
  unsigned seed = 987654321u;
  auto uniform = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (static_cast<double>(seed >> 8) + 0.5) / 16777216.0;
  };
  for (int i = 0; i < 2 * n_anim; ++i) {
    const double r = std::sqrt(-2.0 * std::log(uniform())), t = 6.283185307179586 * uniform();
    dev.push_back(r * std::cos(t));
  }
  Matrix l = m.h;  // lower Cholesky factor of H
  for (int j = 0; j < n_anim; ++j) {
    for (int k = 0; k < j; ++k) l[j][j] -= l[j][k] * l[j][k];
    l[j][j] = std::sqrt(l[j][j]);
    for (int i = j + 1; i < n_anim; ++i) {
      for (int k = 0; k < j; ++k) l[i][j] -= l[i][k] * l[j][k];
      l[i][j] /= l[j][j];
    }
  }
  for (int i = 0; i < n_anim; ++i) {
    double u = 0.0;
    for (int k = 0; k <= i; ++k) u += l[i][k] * dev[static_cast<std::size_t>(k)];
    m.herd.push_back(1 + i % 3);
    m.y.push_back(10.0 + 0.5 * (i % 3) + 2.0 * u + 0.7 * dev[static_cast<std::size_t>(n_anim + i)]);
  }
  return m;
}

// The animals with a record (0-based); every animal by default.
std::vector<int> all_recorded() {
  std::vector<int> r;
  for (int i = 0; i < n_anim; ++i) r.push_back(i);
  return r;
}

// -2 log L = log|V| + log|X'V^-1 X| + y'Py, V = va Z H Z' + ve I, X the
// herds, Z the recorded animals.
double dense_minus2logl(const Model& m, double va, double ve, const std::vector<int>& rec = all_recorded()) {
  const int n = static_cast<int>(rec.size()), nx = 3, mm = nx + 1;
  std::vector<double> v(static_cast<std::size_t>(n) * n), xy(static_cast<std::size_t>(n) * mm, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      v[static_cast<std::size_t>(j) * n + i] = va * m.h[rec[i]][rec[j]] + (i == j ? ve : 0.0);
  for (int r = 0; r < n; ++r) {
    xy[static_cast<std::size_t>(m.herd[rec[r]] - 1) * n + r] = 1.0;
    xy[static_cast<std::size_t>(nx) * n + r] = m.y[rec[r]];
  }
  return reml_minus2logl(std::move(v), xy, n, nx);
}

// The files of the analysis: data of the recorded animals, pedigree with
// the animal types, the additions (lower triangle, by the running numbers of
// the whole pedigree), deth.dat with log |H| of every animal.
void write_files(const TempDir& dir, const Model& m, const std::string& special, double va, double ve,
                 const std::vector<int>& rec = all_recorded()) {
  std::ostringstream dat, ped;
  dat.precision(17);
  const std::vector<Animal> p = animals();
  for (int i : rec) dat << i + 1 << " " << m.herd[i] << " " << m.y[i] << "\n";
  for (int i = 0; i < n_anim; ++i)
    ped << i + 1 << " " << p[i].sire << " " << p[i].dam << " " << (p[i].genotyped ? 2 : 1) << "\n";
  const double logdet_h = m.logdet_h;
  dir.write("d.dat", dat.str());
  dir.write("p.ped", ped.str());
  {
    base::RecordWriter out((dir.path() / "H22grm.bin").string());
    const int ng = static_cast<int>(m.geno.size());
    for (int i = 0; i < ng; ++i)
      for (int j = 0; j <= i; ++j) {
        const std::int32_t a = m.geno[i] + 1, b = m.geno[j] + 1;
        out.write(a, b, m.add[i][j]);
      }
  }
  char det[64];
  std::snprintf(det, sizeof det, "%.17g\n", logdet_h);
  dir.write("deth.dat", det);
  std::ostringstream par;
  par.precision(17);
  par << "DATA d.dat\nanimal 100\nherd 3\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nRAN animal HIN\n"
         "TRAIT y -99\nEND MODEL\nVAR animal 1\n"
      << va << "\nVAR residual 1\n" << ve << "\nSPECIAL\nHINV DET\n" << special << "END\n";
  dir.write("m.par", par.str());
}

struct Start {
  double va, ve;
};
struct Storage {
  const char* name;
  const char* special;  // lines of the SPECIAL block
};
const Storage storages[] = {{"file", ""}, {"memory", "INCORE HIN\n"}};

TEST(SingleStepReml, LogLikelihoodWithTheAdditionsFromFileAndFromMemory) {
  const Model m = model();
  for (const Storage& s : storages)
    for (const Start& st : {Start{1.0, 2.0}, Start{2.5, 0.7}}) {
      SCOPED_TRACE(std::string(s.name) + " va " + std::to_string(st.va));
      TempDir dir;
      write_files(dir, m, s.special, st.va, st.ve);
      const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      EXPECT_NE(r.out.find("No. of genotyped animals     = "), std::string::npos) << r.out;
      const double want = -0.5 * dense_minus2logl(m, st.va, st.ve);
      EXPECT_NEAR(printed_logl(r), want, 1e-8 * std::abs(want)) << r.out;
    }
}

// Ancestors without records (the eight founders) and a young animal
// without records or offspring: the single-step effect is numbered on the
// whole pedigree, not on the animals of the data, and the pedigree is
// neither reduced nor pruned for it.
TEST(SingleStepReml, LogLikelihoodWithAnimalsWithoutRecords) {
  const Model m = model();
  const std::vector<Animal> p = animals();
  std::vector<bool> parent(n_anim, false);
  for (const Animal& a : p) {
    if (a.sire > 0) parent[a.sire - 1] = true;
    if (a.dam > 0) parent[a.dam - 1] = true;
  }
  int leaf = -1;
  for (int i = 30; i < n_anim - 1 && leaf < 0; ++i)
    if (!parent[i] && !p[i].genotyped) leaf = i;
  ASSERT_GE(leaf, 0);
  std::vector<int> rec;
  for (int i = 8; i < n_anim; ++i)
    if (i != leaf) rec.push_back(i);
  for (const Storage& s : storages) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    write_files(dir, m, s.special, 1.5, 1.0, rec);
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const double want = -0.5 * dense_minus2logl(m, 1.5, 1.0, rec);
    EXPECT_NEAR(printed_logl(r), want, 1e-8 * std::abs(want)) << r.out;
  }
}

// Every animal of 260 genotyped: H = G, and the triangle of the additions
// (33,930 elements) is larger than the estimate of the equation pattern
// from the equations alone, which used to stop the run with a full linked
// list. G = 0.9 A + 0.1 I; y = herd + u + e.
TEST(SingleStepReml, AllAnimalsGenotypedLogLikelihood) {
  const OneThread one;
  constexpr int n = 260;
  std::vector<int> sire(n, 0), dam(n, 0);
  for (int i = 20; i < n; ++i) {
    sire[i] = 1 + (i * 7) % 20;
    dam[i] = 21 + (i * 13) % (i - 20 > 0 ? i - 20 : 1);
    if (dam[i] > i) dam[i] = 0;
  }
  Matrix a = zeros(n);
  for (int i = 0; i < n; ++i) {
    const int s = sire[i] - 1, d = dam[i] - 1;
    for (int j = 0; j < i; ++j) a[i][j] = a[j][i] = (s >= 0 ? 0.5 * a[j][s] : 0.0) + (d >= 0 ? 0.5 * a[j][d] : 0.0);
    a[i][i] = 1.0 + (s >= 0 && d >= 0 ? 0.5 * a[s][d] : 0.0);
  }
  Matrix g = zeros(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) g[i][j] = 0.9 * a[i][j] + (i == j ? 0.1 : 0.0);
  double logdet_g = 0.0;
  const Matrix gi = inverse(g, &logdet_g), ai = inverse(a);
  std::vector<double> y(n);
  std::vector<int> herd(n);
  for (int i = 0; i < n; ++i) {
    herd[i] = 1 + i % 4;
    y[i] = 5.0 + 0.3 * herd[i] + 0.8 * std::sin(0.37 * i) + 0.5 * std::cos(1.3 * i * i);
  }
  const double va = 1.2, ve = 0.8;
  // -2 log L = log|V| + log|X'V^-1 X| + y'Py, V = va G + ve I.
  double want = 0.0;
  {
    const int mm = 5;
    std::vector<double> v(static_cast<std::size_t>(n) * n), xy(static_cast<std::size_t>(n) * mm, 0.0);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(j) * n + i] = va * g[i][j] + (i == j ? ve : 0.0);
    for (int r = 0; r < n; ++r) {
      xy[static_cast<std::size_t>(herd[r] - 1) * n + r] = 1.0;
      xy[static_cast<std::size_t>(4) * n + r] = y[r];
    }
    want = -0.5 * reml_minus2logl(std::move(v), xy, n, mm - 1);
  }
  TempDir dir;
  std::ostringstream dat, ped;
  dat.precision(17);
  for (int i = 0; i < n; ++i) {
    dat << i + 1 << " " << herd[i] << " " << y[i] << "\n";
    ped << i + 1 << " " << sire[i] << " " << dam[i] << " 2\n";
  }
  dir.write("d.dat", dat.str());
  dir.write("p.ped", ped.str());
  {
    base::RecordWriter out((dir.path() / "H22grm.bin").string());
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) out.write(std::int32_t{i + 1}, std::int32_t{j + 1}, gi[i][j] - ai[i][j]);
  }
  char det[64];
  std::snprintf(det, sizeof det, "%.17g\n", logdet_g);
  dir.write("deth.dat", det);
  std::ostringstream par;
  par.precision(17);
  par << "DATA d.dat\nanimal 300\nherd 4\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nRAN animal HIN\n"
         "TRAIT y -99\nEND MODEL\nVAR animal 1\n"
      << va << "\nVAR residual 1\n" << ve << "\nSPECIAL\nHINV DET\nEND\n";
  dir.write("m.par", par.str());
  const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_NEAR(printed_logl(r), want, 1e-8 * std::abs(want)) << r.out;
}

// From two starts and with the additions from the file and in memory, the
// run given by its options ends at one point, where the dense log L is the
// program's and greater than at every neighbouring point; the maxima agree
// within tol.
void estimates_at_the_dense_maximum(const std::vector<std::string>& options, double tol) {
  const Model m = model();
  std::vector<double> maxima;
  for (const Storage& s : storages)
    for (const Start& st : {Start{1.0, 2.0}, Start{2.5, 0.7}}) {
      SCOPED_TRACE(std::string(s.name) + " va " + std::to_string(st.va));
      TempDir dir;
      write_files(dir, m, s.special, st.va, st.ve);
      std::vector<std::string> args = options;
      args.push_back("m.par");
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_TRUE(ended_normally(r)) << r.out << dir.read("Iterates") << dir.read("BestPoint");
      std::istringstream in(dir.read("BestPoint"));
      double logl = 0.0, ve = 0.0, va = 0.0;
      int nparm = 0, neqns = 0;
      in >> logl >> nparm >> neqns;
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');  // the rest of line 1 names the data
      in >> ve >> va;
      ASSERT_EQ(nparm, 2);
      const double at = -0.5 * dense_minus2logl(m, va, ve);
      EXPECT_NEAR(logl, at, 1e-6 * std::abs(at));
      for (double f : {0.97, 1.03}) {
        EXPECT_LT(-0.5 * dense_minus2logl(m, f * va, ve), at);
        EXPECT_LT(-0.5 * dense_minus2logl(m, va, f * ve), at);
      }
      maxima.push_back(logl);
    }
  for (double x : maxima) EXPECT_NEAR(x, maxima.front(), tol);
}

TEST(SingleStepReml, EstimatesFromTwoStartsAtTheDenseMaximum) { estimates_at_the_dense_maximum({"--batch"}, 1e-3); }

// EM rounds with the single-step inverse (its additions in the traces and
// quadratic forms).
TEST(SingleStepReml, EmRoundsFromTwoStartsAtTheDenseMaximum) {
  estimates_at_the_dense_maximum({"--batch", "--emalg"}, 1e-4);
}

}  // namespace
}  // namespace tarsil::testing
