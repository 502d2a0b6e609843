// The SNP analysis run (--tolp): each QTL's estimates, standard errors and
// t-values against the generalised least-squares fit of its SNP columns
// added as covariables to dense mixed-model equations built here, for the
// allele counts as digits and as reals, one and two SNP covariables, a
// model with another covariable besides them; a monomorphic SNP, and
// allele files that are cut short, short of counts or empty.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "linalg/blas_lapack.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

constexpr int n_anim = 40;
constexpr double va = 1.5, ve = 2.0;

struct Data {
  std::vector<int> sire, dam, herd;
  std::vector<double> y;
};
Data data() {
  Data d;
  for (int i = 1; i <= n_anim; ++i) {
    int s = 0, m = 0;
    if (i > 10) {
      s = 1 + 2 * (i % 5);
      m = 2 + 2 * (i % 4);
    }
    d.sire.push_back(s);
    d.dam.push_back(m);
    d.herd.push_back(1 + i % 3);
    d.y.push_back(20.0 + 0.7 * ((i * 7) % 5) - 0.5 * (i % 3) + 0.04 * i + 0.3 * ((i * 3) % 4));
  }
  return d;
}

// A column of counts of one SNP: digits 0..2, or reals.
std::vector<double> counts(int seed, bool real) {
  std::vector<double> c;
  unsigned s = static_cast<unsigned>(seed) * 2654435761u + 1u;
  for (int i = 0; i < n_anim; ++i) {
    s = s * 1103515245u + 12345u;
    const double v = static_cast<double>((s >> 16) % 3);
    c.push_back(real ? v + 0.01 * ((s >> 8) % 37) : v);
  }
  return c;
}

// The age of animal i (0-based): a covariable of the model besides the
// SNPs in some cases.
double age(int i) { return 10.0 + (i * 13) % 7 + 0.1 * i; }

// The GLS fit of the SNP columns q, with the columns of other covariables
// of the model (none by default) beside them: estimates and the SNP block
// of the inverse of the coefficient matrix [X Q W Z]'R^-1[X Q W Z] +
// diag(0, 0, 0, A^-1/va).
struct Fit {
  std::vector<double> b;
  Matrix cinv;  // SNP block
};
Fit gls(const Data& d, const std::vector<std::vector<double>>& q, const std::vector<std::vector<double>>& other = {}) {
  const int nq = static_cast<int>(q.size()), nw = static_cast<int>(other.size()), nx = 3 + nq + nw,
            n = nx + n_anim;
  Matrix a = zeros(n_anim, n_anim);
  for (int i = 0; i < n_anim; ++i) {
    const int s = d.sire[i] - 1, m = d.dam[i] - 1;
    for (int j = 0; j < i; ++j) a[i][j] = a[j][i] = (s >= 0 ? 0.5 * a[j][s] : 0.0) + (m >= 0 ? 0.5 * a[j][m] : 0.0);
    a[i][i] = 1.0 + (s >= 0 && m >= 0 ? 0.5 * a[s][m] : 0.0);
  }
  const Matrix ainv = inverse(a);
  Matrix c = zeros(n, n);
  std::vector<double> r(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n_anim; ++i) {
    std::vector<double> w(static_cast<std::size_t>(n), 0.0);
    w[d.herd[i] - 1] = 1.0;
    for (int k = 0; k < nq; ++k) w[3 + k] = q[k][i];
    for (int k = 0; k < nw; ++k) w[3 + nq + k] = other[k][i];
    w[nx + i] = 1.0;
    for (int u = 0; u < n; ++u) {
      r[u] += w[u] * d.y[i] / ve;
      for (int v = 0; v < n; ++v) c[u][v] += w[u] * w[v] / ve;
    }
  }
  for (int i = 0; i < n_anim; ++i)
    for (int j = 0; j < n_anim; ++j) c[nx + i][nx + j] += ainv[i][j] / va;
  const Matrix ci = inverse(c);
  Fit f;
  f.cinv = zeros(nq, nq);
  for (int k = 0; k < nq; ++k) {
    double s = 0.0;
    for (int v = 0; v < n; ++v) s += ci[3 + k][v] * r[v];
    f.b.push_back(s);
    for (int l = 0; l < nq; ++l) f.cinv[k][l] = ci[3 + k][3 + l];
  }
  return f;
}

// The run's files: nsnp SNP covariables, the allele counts of the QTLs;
// age_term, when given, a covariable on the column age of the data (such
// as "age(2)"), fitted after the SNP covariables (which come first).
void write_files(const TempDir& dir, const Data& d, int nsnp, const std::string& qtleff,
                 const std::string& age_term = "") {
  std::ostringstream dat, ped;
  for (int i = 0; i < n_anim; ++i) {
    dat << i + 1 << " " << d.herd[i];
    if (!age_term.empty()) dat << " " << age(i);
    for (int k = 0; k < nsnp; ++k) dat << " " << 1 + (i * (k + 2)) % 5;  // values the run replaces
    dat << " " << d.y[i] << "\n";
    ped << i + 1 << " " << d.sire[i] << " " << d.dam[i] << "\n";
  }
  dir.write("d.dat", dat.str());
  dir.write("p.ped", ped.str());
  std::ostringstream par;
  par << "DATA d.dat\nanimal\nherd 3\n";
  if (!age_term.empty()) par << "age\n";
  for (int k = 1; k <= nsnp; ++k) par << "snp" << k << "\n";
  par << "y\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\n";
  for (int k = 1; k <= nsnp; ++k) par << "COV snp" << k << "(1)\n";
  if (!age_term.empty()) par << "COV " << age_term << "\n";
  par << "RAN animal NRM\nTRAIT y -99\nEND MODEL\nVAR animal 1\n" << va << "\nVAR residual 1\n" << ve
      << "\nSPECIAL\n" << qtleff << "END\n";
  dir.write("m.par", par.str());
}

std::string allele_line(const std::vector<double>& c, bool real) {
  std::ostringstream s;
  s.precision(17);
  for (double v : c) {
    if (real)
      s << v << " ";
    else
      s << static_cast<int>(v);
  }
  return s.str() + "\n";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Field k (0-based) of 16 columns of a result line.
std::string field(const std::string& line, int k) { return line.substr(static_cast<std::size_t>(16 * k), 16); }
double number(const std::string& line, int k) { return std::stod(field(line, k)); }

void expect_close(double got, double want) { EXPECT_NEAR(got, want, 2e-5 * std::max(1.0, std::abs(want))); }

TEST(SnpRun, EachSnpAgainstItsGeneralisedLeastSquaresFit) {
  const Data d = data();
  for (const bool real : {false, true}) {
    SCOPED_TRACE(real ? "reals" : "digits");
    TempDir dir;
    write_files(dir, d, 1, "QTLEFF snp1(1)\n");
    std::string alleles;
    std::vector<std::vector<double>> snps;
    for (int q = 1; q <= 4; ++q) {
      snps.push_back(counts(q, real));
      alleles += allele_line(snps.back(), real);
    }
    dir.write(real ? "QTLAllelsR.dat" : "QTLAllels.dat", alleles);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--tolp", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const std::vector<std::string> lines = lines_of(dir.read("QTLSolutions.dat"));
    ASSERT_EQ(lines.size(), snps.size()) << dir.read("QTLSolutions.dat");
    for (std::size_t q = 0; q < snps.size(); ++q) {
      SCOPED_TRACE(q);
      const Fit f = gls(d, {snps[q]});
      const double se = std::sqrt(f.cinv[0][0]);
      expect_close(number(lines[q], 0), f.b[0]);
      expect_close(number(lines[q], 1), se);
      expect_close(number(lines[q], 2), f.b[0] / se);
      EXPECT_EQ(lines[q].substr(48), "   QTLeffect" + std::to_string(q + 1) + "  " + std::string(14, ' '));
    }
    if (real) continue;
    // The covariances asked for: with one SNP equation, the variance of
    // each estimate, named as its line of QTLSolutions.dat.
    write_files(dir, d, 1, "QTLEFF snp1(1) COVOUT\n");
    std::filesystem::remove(dir.path() / "QTLSolutions.dat");
    const RunResult rc = run_tarsil(dir.path(), {"--batch", "--tolp", "m.par"});
    ASSERT_TRUE(ended_normally(rc)) << rc.out << rc.err;
    EXPECT_NE(rc.out.find("Output file for covariances: \"QTLCovariances.dat\""), std::string::npos);
    const std::vector<std::string> covs = lines_of(dir.read("QTLCovariances.dat"));
    ASSERT_EQ(covs.size(), snps.size()) << dir.read("QTLCovariances.dat");
    for (std::size_t q = 0; q < snps.size(); ++q) {
      expect_close(number(covs[q], 0), gls(d, {snps[q]}).cinv[0][0]);
      EXPECT_EQ(covs[q].substr(16), "   QTLeffect" + std::to_string(q + 1));
    }
    // A second run appends.
    ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "--tolp", "m.par"})));
    EXPECT_EQ(lines_of(dir.read("QTLSolutions.dat")).size(), 2 * snps.size());
  }
}

// A model with a covariable besides the SNPs (age, linear, or linear and
// quadratic), one and two SNP covariables per QTL: every SNP's estimate
// and standard error against the GLS fit with the age columns beside the
// SNP columns.
TEST(SnpRun, ModelWithAnotherCovariable) {
  const Data d = data();
  std::vector<double> age1, age2;
  for (int i = 0; i < n_anim; ++i) {
    age1.push_back(age(i));
    age2.push_back(age(i) * age(i));
  }
  const struct {
    const char* term;
    int nsnp;
  } cases[] = {{"age(1)", 1}, {"age(2)", 1}, {"age(2)", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term) + ", SNP covariables " + std::to_string(c.nsnp));
    TempDir dir;
    write_files(dir, d, c.nsnp, c.nsnp == 1 ? "QTLEFF snp1(1)\n" : "QTLEFF snp1(1)\nQTLEFF snp2(1)\n", c.term);
    std::vector<std::vector<double>> other{age1};
    if (std::string(c.term) == "age(2)") other.push_back(age2);
    std::string alleles;
    std::vector<Fit> fits;
    for (int q = 1; q <= 3; ++q) {
      std::vector<std::vector<double>> cols;
      for (int k = 0; k < c.nsnp; ++k) {
        cols.push_back(counts(30 + 10 * k + q, false));
        alleles += allele_line(cols.back(), false);
      }
      fits.push_back(gls(d, cols, other));
    }
    dir.write("QTLAllels.dat", alleles);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--tolp", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const std::vector<std::string> lines = lines_of(dir.read("QTLSolutions.dat"));
    ASSERT_EQ(lines.size(), fits.size() * static_cast<std::size_t>(c.nsnp)) << dir.read("QTLSolutions.dat");
    for (std::size_t q = 0; q < fits.size(); ++q)
      for (int k = 0; k < c.nsnp; ++k) {
        SCOPED_TRACE(q);
        const std::string& line = lines[q * static_cast<std::size_t>(c.nsnp) + static_cast<std::size_t>(k)];
        const double se = std::sqrt(fits[q].cinv[k][k]);
        expect_close(number(line, 0), fits[q].b[k]);
        expect_close(number(line, 1), se);
        expect_close(number(line, 2), fits[q].b[k] / se);
      }
  }
}

// Two SNP covariables per QTL, named QTLs, the covariances asked for.
TEST(SnpRun, TwoSnpCovariablesFittedTogetherWithTheirCovariances) {
  const Data d = data();
  TempDir dir;
  write_files(dir, d, 2, "QTLEFF snp1(1)\nQTLEFF snp2(1) NAMES COVOUT\n");
  std::string alleles;
  std::vector<Fit> fits;
  for (int q = 1; q <= 2; ++q) {
    const std::vector<double> a = counts(10 + q, false), b = counts(20 + q, false);
    alleles += "locus" + std::to_string(q) + "\n" + allele_line(a, false) + allele_line(b, false);
    fits.push_back(gls(d, {a, b}));
  }
  dir.write("QTLAllels.dat", alleles);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--tolp", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const std::vector<std::string> lines = lines_of(dir.read("QTLSolutions.dat"));
  const std::vector<std::string> covs = lines_of(dir.read("QTLCovariances.dat"));
  ASSERT_EQ(lines.size(), 4u) << dir.read("QTLSolutions.dat");
  ASSERT_EQ(covs.size(), 2u) << dir.read("QTLCovariances.dat");
  for (int q = 0; q < 2; ++q)
    for (int k = 0; k < 2; ++k) {
      const std::string& line = lines[static_cast<std::size_t>(2 * q + k)];
      const Fit& f = fits[static_cast<std::size_t>(q)];
      const double se = std::sqrt(f.cinv[k][k]);
      expect_close(number(line, 0), f.b[k]);
      expect_close(number(line, 1), se);
      expect_close(number(line, 2), f.b[k] / se);
      EXPECT_EQ(line.substr(48, 3 + 6 + 2), "   locus" + std::to_string(q + 1) + "-" + std::to_string(k + 1));
    }
  for (int q = 0; q < 2; ++q) {
    const Matrix& c = fits[static_cast<std::size_t>(q)].cinv;
    expect_close(number(covs[q], 0), c[0][0]);
    expect_close(number(covs[q], 1), c[0][1]);
    expect_close(number(covs[q], 2), c[1][1]);
  }
}

// Two identical SNP columns in one QTL: S is singular, one equation is
// marked as dropped and the other has the fit of the SNP alone.
TEST(SnpRun, IdenticalColumnsOneDropped) {
  const Data d = data();
  TempDir dir;
  write_files(dir, d, 2, "QTLEFF snp1(1)\nQTLEFF snp2(1)\n");
  const std::vector<double> a = counts(7, false);
  dir.write("QTLAllels.dat", allele_line(a, false) + allele_line(a, false));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--tolp", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const std::vector<std::string> lines = lines_of(dir.read("QTLSolutions.dat"));
  ASSERT_EQ(lines.size(), 2u);
  const int kept = field(lines[0], 0).find("dropped") != std::string::npos ? 1 : 0;
  for (int k = 0; k < 3; ++k)
    EXPECT_NE(field(lines[static_cast<std::size_t>(1 - kept)], k).find("dropped"), std::string::npos) << lines[0];
  const Fit f = gls(d, {a});
  const double se = std::sqrt(f.cinv[0][0]);
  expect_close(number(lines[static_cast<std::size_t>(kept)], 0), f.b[0]);
  expect_close(number(lines[static_cast<std::size_t>(kept)], 1), se);
  expect_close(number(lines[static_cast<std::size_t>(kept)], 2), f.b[0] / se);
}

// More QTLs than share one pass over the data (batches of up to 32 and a
// remainder), with one and with two SNP covariables: every QTL's fit as in
// a run of its own. The two-covariable file ends inside its last QTL: the
// QTLs before it are fitted and written, then the run stops.
TEST(SnpRun, ManyQtlsInSharedPassesAndARefusalAfterThem) {
  const OneThread one;
  const Data d = data();
  struct Layout {
    int ncov, nqtl;
    bool cut;
  };
  for (const Layout& lay : {Layout{1, 70, false}, Layout{2, 40, true}}) {
    SCOPED_TRACE(lay.ncov);
    TempDir dir;
    write_files(dir, d, lay.ncov, lay.ncov == 1 ? "QTLEFF snp1(1)\n" : "QTLEFF snp1(1)\nQTLEFF snp2(1)\n");
    std::string alleles;
    std::vector<Fit> fits;
    for (int q = 1; q <= lay.nqtl; ++q) {
      std::vector<std::vector<double>> cols;
      for (int k = 0; k < lay.ncov; ++k) {
        cols.push_back(counts(100 * k + q, false));
        alleles += allele_line(cols.back(), false);
      }
      fits.push_back(gls(d, cols));
    }
    if (lay.cut) alleles += allele_line(counts(999, false), false);
    dir.write("QTLAllels.dat", alleles);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--tolp", "m.par"});
    if (lay.cut)
      EXPECT_TRUE(stopped_with(r, "ends inside QTL no. " + std::to_string(lay.nqtl + 1))) << r.out << r.err;
    else
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const std::vector<std::string> lines = lines_of(dir.read("QTLSolutions.dat"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(lay.nqtl * lay.ncov));
    for (int q = 0; q < lay.nqtl; ++q)
      for (int k = 0; k < lay.ncov; ++k) {
        SCOPED_TRACE(q);
        const std::string& line = lines[static_cast<std::size_t>(lay.ncov * q + k)];
        const Fit& f = fits[static_cast<std::size_t>(q)];
        const double se = std::sqrt(f.cinv[k][k]);
        expect_close(number(line, 0), f.b[k]);
        expect_close(number(line, 1), se);
        expect_close(number(line, 2), f.b[k] / se);
      }
  }
}

// A SNP with the same count in every animal: a line of zeros and the
// warnings, and the next SNP fitted as usual. An allele file that ends
// inside a QTL is refused.
TEST(SnpRun, MonomorphicSnpAndAFileCutShort) {
  const Data d = data();
  {
    TempDir dir;
    write_files(dir, d, 1, "QTLEFF snp1(1)\n");
    const std::vector<double> good = counts(3, false);
    dir.write("QTLAllels.dat", std::string(n_anim, '1') + "\n" + allele_line(good, false));
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--tolp", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NE(r.out.find("All allele counts are the same!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Estimate(s) & s.e. set to 0.d0 for QTLeffect1"), std::string::npos) << r.out;
    const std::vector<std::string> lines = lines_of(dir.read("QTLSolutions.dat"));
    ASSERT_EQ(lines.size(), 2u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(number(lines[0], k), 0.0);
    EXPECT_EQ(lines[0].substr(48), "   QTLeffect1  all counts = 1");
    const Fit f = gls(d, {good});
    expect_close(number(lines[1], 0), f.b[0]);
  }
  {
    TempDir dir;
    write_files(dir, d, 2, "QTLEFF snp1(1)\nQTLEFF snp2(1)\n");
    dir.write("QTLAllels.dat", allele_line(counts(1, false), false) + allele_line(counts(2, false), false) +
                                   allele_line(counts(3, false), false));
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--tolp", "m.par"});
    EXPECT_TRUE(stopped_with(r, "ends inside QTL no. 2")) << r.out << r.err;
  }
}

// Input that would fit no SNP, or fit one with counts the file does not
// give: an allele line shorter than the number of animals (named with its
// line, after the SNPs before it are fitted), an allele file without a
// count, a parameter file without a QTLEFF line.
TEST(SnpRun, AlleleFilesAndModelsWithoutSnpCountsAreRefused) {
  const Data d = data();
  const std::vector<double> first = counts(3, false);
  const std::string good = allele_line(first, false);
  const std::string short_line = allele_line(counts(4, false), false).substr(0, n_anim - 1) + "\n";
  const struct {
    const char* what;
    const char* qtleff;
    std::string alleles;
    std::string said;
    bool first_fitted;
  } cases[] = {
      {"short line", "QTLEFF snp1(1)\n", good + short_line,
       "file \"QTLAllels.dat\", line 2 holds " + std::to_string(n_anim - 1) + " allele counts for \"QTLeffect2\"", true},
      {"empty file", "QTLEFF snp1(1)\n", "", "file \"QTLAllels.dat\" holds no allele counts", false},
      {"blank lines", "QTLEFF snp1(1)\n", "\n  \n", "file \"QTLAllels.dat\" holds no allele counts", false},
      {"no QTLEFF line", "", good, "Run option \"--tolp\": the parameter file names no SNP covariable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_files(dir, d, 1, c.qtleff);
    dir.write("QTLAllels.dat", c.alleles);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--tolp", "m.par"});
    EXPECT_TRUE(stopped_with(r, c.said)) << r.out << r.err;
    if (c.first_fitted) {
      const std::vector<std::string> lines = lines_of(dir.read("QTLSolutions.dat"));
      ASSERT_EQ(lines.size(), 1u);
      expect_close(number(lines[0], 0), gls(d, {first}).b[0]);
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
