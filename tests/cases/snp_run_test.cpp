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
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linalg/blas_lapack.h"
#include "mutant_lines.h"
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
void write_files(const std::filesystem::path& dir, const Data& d, int nsnp, const std::string& qtleff,
                 const std::string& age_term = "") {
  std::ostringstream dat, ped;
  for (int i = 0; i < n_anim; ++i) {
    dat << i + 1 << " " << d.herd[i];
    if (!age_term.empty()) dat << " " << age(i);
    for (int k = 0; k < nsnp; ++k) dat << " " << 1 + (i * (k + 2)) % 5;  // values the run replaces
    dat << " " << d.y[i] << "\n";
    ped << i + 1 << " " << d.sire[i] << " " << d.dam[i] << "\n";
  }
  std::ofstream(dir / "d.dat") << dat.str();
  std::ofstream(dir / "p.ped") << ped.str();
  std::ostringstream par;
  par << "DATA d.dat\nanimal\nherd 3\n";
  if (!age_term.empty()) par << "age\n";
  for (int k = 1; k <= nsnp; ++k) par << "snp" << k << "\n";
  par << "y\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\n";
  for (int k = 1; k <= nsnp; ++k) par << "COV snp" << k << "(1)\n";
  if (!age_term.empty()) par << "COV " << age_term << "\n";
  par << "RAN animal NRM\nTRAIT y -99\nEND MODEL\nVAR animal 1\n" << va << "\nVAR residual 1\n" << ve
      << "\nSPECIAL\n" << qtleff << "END\n";
  std::ofstream(dir / "m.par") << par.str();
}

void write_files(const TempDir& dir, const Data& d, int nsnp, const std::string& qtleff,
                 const std::string& age_term = "") {
  write_files(dir.path(), d, nsnp, qtleff, age_term);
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
      EXPECT_TRUE(stopped_with(r, ", inside QTL no. " + std::to_string(lay.nqtl + 1))) << r.out << r.err;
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
    EXPECT_TRUE(stopped_with(r, ", inside QTL no. 2")) << r.out << r.err;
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

// A record whose trait is missing leaves the lines of the data file and the
// allele counts of the subjects apart: refused, naming the data file, the
// line and what to change.
TEST(SnpRun, RecordWithoutItsTraitIsRefusedWithItsLine) {
  const Data d = data();
  TempDir dir;
  write_files(dir, d, 1, "QTLEFF snp1(1)\n");
  std::string dat = dir.read("d.dat");
  std::size_t at = 0;
  for (int i = 1; i < 5; ++i) at = dat.find('\n', at) + 1;
  const std::size_t end = dat.find('\n', at);
  const std::size_t last = dat.rfind(' ', end);
  dat.replace(last + 1, end - last - 1, "-99");
  dir.write("d.dat", dat);
  dir.write("QTLAllels.dat", allele_line(counts(3, false), false));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--tolp", "m.par"});
  EXPECT_TRUE(stopped_with(r, "Sum of no.s of records /= no. of lines in data file"));
  EXPECT_TRUE(stopped_with(r, "data file \"d.dat\" has " + std::to_string(n_anim) + " lines, and its traits " +
                                  std::to_string(n_anim - 1) + " records to analyse"));
  EXPECT_TRUE(stopped_with(r, "data file \"d.dat\", line 5 holds none (its trait has the missing-value code"));
  EXPECT_TRUE(stopped_with(r, "remove such lines from \"d.dat\", or give the trait a value there"));
  EXPECT_FALSE(dir.exists("QTLSolutions.dat"));
}

// The counts of each QTL as a file of the layout holds them (digits, a
// blank for 0, with a name line before each QTL; or reals over as many
// lines as a column needs): qtls[q][k] is column k of QTL q.
std::vector<std::vector<std::vector<double>>> qtls_of(const std::string& text, bool real, bool names, int ncov) {
  std::vector<std::vector<double>> columns;
  if (real) {
    std::vector<double> all;
    std::istringstream in(text);
    for (double v; in >> v;) all.push_back(v);
    for (std::size_t i = 0; i + n_anim <= all.size(); i += n_anim)
      columns.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i), all.begin() + static_cast<std::ptrdiff_t>(i + n_anim));
  } else {
    const std::vector<std::string> lines = lines_of(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (names && i % static_cast<std::size_t>(ncov + 1) == 0) continue;
      std::vector<double> c;
      for (int a = 0; a < n_anim; ++a) c.push_back(lines[i][a] == ' ' ? 0.0 : lines[i][a] - '0');
      columns.push_back(c);
    }
  }
  std::vector<std::vector<std::vector<double>>> qtls;
  for (std::size_t i = 0; i + ncov <= columns.size(); i += static_cast<std::size_t>(ncov))
    qtls.emplace_back(columns.begin() + static_cast<std::ptrdiff_t>(i), columns.begin() + static_cast<std::ptrdiff_t>(i) + ncov);
  return qtls;
}

struct CountMutant {
  std::string kind;
  int line = 0;
  std::string text;     // the line as it stands
  std::string content;  // the mutated file
  bool refused = false; // a value that is no count, or a line that is not whole
};

// Each line deleted, given twice, cut to half its length and given a word
// at its end; a name line run past column 20; in a line of digits one digit replaced by 3, a letter and a
// blank; in a line of reals the first and the last count by 0, -1, a value
// beyond the range of counts, nan and a word.
std::vector<CountMutant> count_mutants(const std::string& text, bool real, bool names, int ncov) {
  const std::vector<std::string> lines = lines_of(text);
  std::vector<CountMutant> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool name_line = names && i % static_cast<std::size_t>(ncov + 1) == 0;
    auto add = [&](const std::string& kind, const std::vector<std::string>& m, bool refused) {
      out.push_back({kind, static_cast<int>(i + 1), lines[i], joined(m), refused});
    };
    add("delete", line_deleted(lines, i), !name_line);
    add("duplicate", line_repeated(lines, i), true);
    std::vector<std::string> m = lines;
    m[i] = lines[i].substr(0, lines[i].size() / 2);
    add("cut short", m, !name_line);
    m[i] = lines[i] + " XYZ";
    add("word", m, !name_line);
    if (name_line) {
      m[i] = lines[i] + std::string(20, ' ') + "x";
      add("name past column 20", m, true);
      continue;
    }
    if (!real) {
      for (const char by : {'3', 'x', ' '}) {
        m[i] = lines[i];
        m[i][4] = by;
        add(std::string("digit ") + by, m, by != ' ');
      }
      continue;
    }
    std::vector<std::string> words;
    std::istringstream in(lines[i]);
    for (std::string w; in >> w;) words.push_back(w);
    for (const std::size_t t : {std::size_t{0}, words.size() - 1})
      for (const char* by : {"0", "-1", "2.5e6", "1e308", "nan", "XYZ"}) {
        std::vector<std::string> w = words;
        w[t] = by;
        std::string l;
        for (const std::string& x : w) l += (l.empty() ? "" : " ") + x;
        m[i] = l;
        add(std::string("number ") + words[t] + "->" + by, m, std::string(by) != "0" && std::string(by) != "-1");
      }
  }
  return out;
}

// The QTLSolutions.dat of a run against the GLS fit of each QTL the file
// holds; empty when they agree.
std::string against_gls(const Data& d, const std::string& results,
                        const std::vector<std::vector<std::vector<double>>>& qtls) {
  const std::vector<std::string> lines = lines_of(results);
  const std::size_t ncov = qtls.empty() ? 1 : qtls.front().size();
  if (qtls.empty() || lines.size() != qtls.size() * ncov)
    return std::to_string(lines.size()) + " result lines for " + std::to_string(qtls.size()) + " QTLs";
  for (std::size_t q = 0; q < qtls.size(); ++q) {
    const Fit f = gls(d, qtls[q]);
    for (std::size_t k = 0; k < ncov; ++k) {
      const std::string& line = lines[q * ncov + k];
      const double se = std::sqrt(f.cinv[k][k]);
      for (const auto& [got, want] : {std::pair{number(line, 0), f.b[k]}, std::pair{number(line, 1), se}})
        if (!(std::abs(got - want) <= 2e-5 * std::max(1.0, std::abs(want))))
          return "QTL " + std::to_string(q + 1) + ": " + line;
    }
  }
  return "";
}

// Both allele files walked: the digits with a name line before each QTL,
// the reals of two SNP covariables with each column over two lines. The
// file as it stands gives each QTL's GLS fit; a mutant either stops, naming
// the file and the line, or gives the GLS fit of the counts it holds (a
// blank digit counts 0, a real count of 0 or -1 is that count, a column
// given twice is one QTL more); a count out of range, a value that is no
// number, a line cut short or one value too many is always refused.
TEST(SnpRun, EveryMutantOfTheAlleleFilesIsReadAsWrittenOrRefused) {
  const OneThread one;
  const Data d = data();
  struct Walk {
    bool real, names;
    int ncov;
  };
  for (const Walk& w : {Walk{false, true, 1}, Walk{true, false, 2}}) {
    const std::string file = w.real ? "QTLAllelsR.dat" : "QTLAllels.dat";
    SCOPED_TRACE(file);
    std::string text;
    for (int q = 1; q <= (w.real ? 2 : 3); ++q) {
      if (w.names) text += "snp_" + std::string(1, static_cast<char>('a' + q)) + "\n";
      for (int k = 0; k < w.ncov; ++k) {
        const std::string l = allele_line(counts(10 * q + k, w.real), w.real);
        if (!w.real) {
          text += l;
          continue;
        }
        std::istringstream in(l);
        std::string x;
        for (int a = 0; a < n_anim && in >> x; ++a) text += x + (a == n_anim / 2 - 1 || a == n_anim - 1 ? "\n" : " ");
      }
    }
    const std::string qtleff = w.ncov == 1 ? "QTLEFF snp1(1) NAMES\n" : "QTLEFF snp1(1)\nQTLEFF snp2(1)\n";
    TempDir scratch;
    auto run = [&](const std::filesystem::path& dir, const std::string& content) {
      std::filesystem::create_directories(dir);
      write_files(dir, d, w.ncov, qtleff);
      std::ofstream(dir / file) << content;
      RunLimits limits;
      limits.seconds = 60;
      return run_tarsil_under(dir, {"--batch", "--tolp", "m.par"}, limits);
    };
    const RunResult own = run(scratch.path() / "own", text);
    ASSERT_TRUE(ended_normally(own)) << own.out << own.err;
    EXPECT_EQ(against_gls(d, read_file(scratch.path() / "own" / "QTLSolutions.dat"), qtls_of(text, w.real, w.names, w.ncov)),
              "");
    const std::vector<CountMutant> mutants = count_mutants(text, w.real, w.names, w.ncov);
    std::vector<RunResult> done(mutants.size());
    std::vector<std::string> results(mutants.size());
    four_at_a_time(mutants.size(), [&](std::size_t i) {
      const std::filesystem::path dir = scratch.path() / ("mutant" + std::to_string(i));
      done[i] = run(dir, mutants[i].content);
      results[i] = read_file(dir / "QTLSolutions.dat");
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    const std::regex line_named(R"(\bline \d+)");
    for (std::size_t i = 0; i < mutants.size(); ++i) {
      const CountMutant& m = mutants[i];
      const RunResult& r = done[i];
      const std::string what = m.kind + " of line " + std::to_string(m.line) + " \"" + m.text.substr(0, 60) + "\"";
      ASSERT_TRUE(ended_as_the_program_may(r)) << what;
      if (r.status == 1) {
        const std::string both = r.out + r.err;
        EXPECT_NE(both.find("\"" + file + "\""), std::string::npos) << what << ": the file is not named\n" << tail_of(r);
        EXPECT_TRUE(std::regex_search(both, line_named)) << what << ": no line is named\n" << tail_of(r);
        continue;
      }
      EXPECT_EQ(r.status, 0) << what << "\n" << tail_of(r);
      EXPECT_FALSE(m.refused) << what << ": not refused";
      if (r.status == 0 && !m.refused) {
        EXPECT_EQ(against_gls(d, results[i], qtls_of(m.content, w.real, w.names, w.ncov)), "") << what;
      }
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
