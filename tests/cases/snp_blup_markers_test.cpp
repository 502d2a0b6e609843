// SNP-BLUP with panels of many markers (100 and 2,000 markers on 60
// genotyped animals with a record each): the marker effects, their
// standard errors and accuracies and the sex solutions against the closed
// form of the model through the covariance matrix of the records,
// V = vg Z Z' + ve I (60 x 60, independent of the program's equations
// with one row per marker); the size of the dense equations is said
// before they are taken. Orders of fit beyond the addressing of the
// covariance matrices are refused with the parameter file's line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The parameter file of the marker effect snp of m markers (one common
// variance vg on the diagonal, ve the residual variance) on n animals.
std::string marker_parfile(int m, int n, double vg, double ve) {
  std::ostringstream p;
  p << "DATA snp.dat\nanimal " << n << "\nsnp 1\nsex 2\ny\nEND\nANALYSIS RR\nMODEL\nFIX sex\n"
    << "RAN snp(" << m << ",USR) IDE\nRRC animal\nSUBJ animal\nTR y\nEND\nVAR snp " << m << " DIA\n";
  for (int k = 0; k < m; ++k) p << vg << ((k + 1) % 15 == 0 || k + 1 == m ? "\n" : " ");
  p << "VAR residual 1 HOM\n" << ve << "\nSPECIAL\nMARKER snp " << m << "\nEND\n";
  return p.str();
}

struct MarkerData {
  Matrix z;                 // n x m centred counts, animals in ascending order
  std::vector<int> sex;     // 1 or 2
  std::vector<double> y;
};

// Counts drawn at m allele frequencies, centred by twice the frequency of
// each among the animals; records from marker effects of standard
// deviation 0.1, a sex effect and a residual of variance 1. Written as the
// genotype file animal_USR<m>.baf, the data file and the parameter file.
MarkerData write_markers(const TempDir& dir, int m, int n, double vg, double ve) {
  Lcg r{static_cast<std::uint64_t>(1000 + m)};
  std::vector<double> freq(static_cast<std::size_t>(m));
  for (double& f : freq) f = 0.1 + 0.8 * r.uniform();
  Matrix counts = zeros(n, m);
  for (int a = 0; a < n; ++a)
    for (int k = 0; k < m; ++k) counts[a][k] = (r.uniform() < freq[k]) + (r.uniform() < freq[k]);
  MarkerData d;
  d.z = zeros(n, m);
  std::ostringstream baf, dat;
  baf.precision(17);
  for (int k = 0; k < m; ++k) {
    double two_p = 0.0;
    for (int a = 0; a < n; ++a) two_p += counts[a][k] / n;
    for (int a = 0; a < n; ++a) d.z[a][k] = counts[a][k] - two_p;
  }
  std::vector<double> effect(static_cast<std::size_t>(m));
  for (double& g : effect) g = 0.1 * r.normal();
  for (int a = 0; a < n; ++a) {
    for (int k = 0; k < m; ++k) baf << (k ? " " : "") << d.z[a][k];
    baf << "\n";
    const int s = 1 + a % 2;
    double y = 20.0 + (s == 2 ? 1.0 : 0.0) + r.normal();
    for (int k = 0; k < m; ++k) y += d.z[a][k] * effect[k];
    d.sex.push_back(s);
    d.y.push_back(y);
    dat << 101 + a << " 1 " << s << " " << std::to_string(y) << "\n";
  }
  dir.write("animal_USR" + std::to_string(m) + ".baf", baf.str());
  dir.write("snp.dat", dat.str());
  dir.write("snp.par", marker_parfile(m, n, vg, ve));
  // The records as the program reads them (six decimals).
  for (double& y : d.y) y = std::stod(std::to_string(y));
  return d;
}

class ManyMarkers : public ::testing::TestWithParam<int> {};

TEST_P(ManyMarkers, MarkerEffectsAgainstTheClosedFormOfTheModel) {
  const int m = GetParam(), n = 60;
  const double vg = 0.01, ve = 1.0;
  TempDir dir;
  const MarkerData d = write_markers(dir, m, n, vg, ve);
  const RunResult r = run_tarsil(dir.path(), {"--snpb", "--batch", "snp.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0) << r.err;
  // The size of the dense equations, before they are taken: the two sex
  // levels and a row per marker.
  EXPECT_NE(as_one_line(r.out).find("Dense mixed model equations: " + std::to_string(m + 2) + " equations, " + std::to_string(m) +
                       " of them the markers of the marker effect \"snp\" (RAN snp on line 10 of \"snp.par\")"),
            std::string::npos)
      << r.out.substr(0, 3000);

  // The marker matrix at its start as the parameter file gives it (the
  // analysis holds it over the square of the trait's unit): its extreme
  // eigenvalues are vg.
  {
    const std::string key = "is not listed): largest eigenvalue";
    const std::size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 3000);
    std::istringstream line(r.out.substr(at + key.size()));
    double largest = 0.0, smallest = 0.0;
    std::string word;
    line >> largest >> word >> smallest;
    EXPECT_NEAR(largest, vg, 1e-6 * vg);
    EXPECT_NEAR(smallest, vg, 1e-6 * vg);
  }

  // V = vg Z Z' + ve I; the records about their mean, as the program
  // takes them; b = (X'V^-1 X)^-1 X'V^-1 y, g = vg Z'V^-1 (y - X b), and
  // the prediction error covariances vg I - vg^2 Z'P Z.
  double ybar = 0.0;
  for (double y : d.y) ybar += y / n;
  Matrix v = zeros(n);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += d.z[a][k] * d.z[b][k];
      v[a][b] = vg * s + (a == b ? ve : 0.0);
    }
  const Matrix vi = inverse(v);
  Matrix xvx = zeros(2);
  std::vector<double> xvy(2, 0.0);
  std::vector<std::vector<double>> vix(static_cast<std::size_t>(n), std::vector<double>(2, 0.0));
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) vix[a][d.sex[b] - 1] += vi[a][b];
  for (int a = 0; a < n; ++a)
    for (int c = 0; c < 2; ++c) {
      xvx[d.sex[a] - 1][c] += vix[a][c];
      xvy[c] += vix[a][c] * (d.y[a] - ybar);
    }
  const Matrix xvxi = inverse(xvx);
  std::vector<double> beta(2, 0.0);
  for (int c = 0; c < 2; ++c) beta[c] = xvxi[c][0] * xvy[0] + xvxi[c][1] * xvy[1];
  // P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1.
  Matrix p = vi;
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      for (int c = 0; c < 2; ++c)
        for (int e = 0; e < 2; ++e) p[a][b] -= vix[a][c] * xvxi[c][e] * vix[b][e];
  std::vector<double> py(static_cast<std::size_t>(n), 0.0);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) py[a] += p[a][b] * (d.y[b] - ybar);

  const auto lines = words_by_line(dir.read("RnSoln_snp.dat"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(m) + 1);
  std::vector<double> pz(static_cast<std::size_t>(n));
  for (int k = 0; k < m; ++k) {
    const auto& w = lines[static_cast<std::size_t>(k) + 1];
    ASSERT_GE(w.size(), 6u) << "marker " << k + 1 << ": the number runs into the code or the solution";
    ASSERT_EQ(std::stoi(w[2]), k + 1);
    double g = 0.0, zpz = 0.0;
    for (int a = 0; a < n; ++a) {
      g += vg * d.z[a][k] * py[a];
      pz[a] = 0.0;
      for (int b = 0; b < n; ++b) pz[a] += p[a][b] * d.z[b][k];
    }
    for (int a = 0; a < n; ++a) zpz += d.z[a][k] * pz[a];
    const double pev = vg - vg * vg * zpz;
    // Printed with 6 significant digits.
    EXPECT_NEAR(std::stod(w[3]), g, 5e-6 * std::abs(g) + 1e-9) << "marker " << k + 1;
    EXPECT_NEAR(std::stod(w[4]), std::sqrt(pev), 5e-6 * std::sqrt(pev)) << "marker " << k + 1;
    EXPECT_NEAR(std::stod(w[5]), std::sqrt(1.0 - pev / vg), 1e-3) << "marker " << k + 1;
  }
  int sexes = 0;
  for (const auto& w : words_by_line(dir.read("FixSolutions.out")))
    if (w.size() >= 5 && w[1] == "sex" && w[0] == "1" && (w[2] == "1" || w[2] == "2")) {
      const double b = beta[std::stoi(w[2]) - 1];
      EXPECT_NEAR(std::stod(w[4]), b, 5e-6 * std::abs(b) + 1e-6) << "sex " << w[2];
      ++sexes;
    }
  EXPECT_EQ(sexes, 2);
}

// The 12 markers of the worked example are listed with their start, 0.1
// each, and so are the eigenvalues of the matrix.
TEST(ManyMarkers, TheStartOfTheExampleIsListedAsGiven) {
  TempDir dir;
  for (const char* f : {"snp_blup.par", "snp_blup.dat", "animal_USR12.baf"})
    dir.write(f, read_file(source_path(std::string("examples/snp_blup/") + f)));
  const RunResult r = run_tarsil(dir.path(), {"--snpb", "--batch", "snp_blup.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
  const std::size_t at = r.out.find("\nEigenvalues");
  ASSERT_NE(at, std::string::npos) << r.out.substr(0, 3000);
  std::istringstream line(r.out.substr(at + 12));
  for (int k = 1; k <= 12; ++k) {
    double v = 0.0;
    ASSERT_TRUE(static_cast<bool>(line >> v)) << k;
    EXPECT_NEAR(v, 0.1, 1e-6) << "eigenvalue " << k;
  }
  const std::size_t first = r.out.find("\n  1 ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NEAR(std::stod(r.out.substr(first + 5)), 0.1, 1e-6) << r.out.substr(first, 40);
}

INSTANTIATE_TEST_SUITE_P(Markers, ManyMarkers, ::testing::Values(100, 2000),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "_markers"; });

// What the run says it holds for its markers, before it takes any of it,
// covers what it holds: the peak of the run of 2,500 markers on 60 animals,
// less that of the same run with 12 markers (the program without the
// markers' stores), as the system measures it, lies within the figure and
// above two thirds of it (the figure counts the whole store of the starting
// values, of which a diagonal matrix takes little). The checked build's
// own checks take memory beside the arrays: the release build only.
#ifndef TARSIL_CHECKED
TEST(ManyMarkers, TheMemoryTheRunSaysCoversWhatItHolds) {
  long peak_kb[2] = {0, 0};
  double said_gb = 0.0;
  const int counts[2] = {12, 2500};
  for (int c = 0; c < 2; ++c) {
    TempDir dir;
    write_markers(dir, counts[c], 60, 0.01, 1.0);
    RunLimits limits;
    limits.environment = {"OMP_NUM_THREADS=1"};
    const RunResult r = run_tarsil_under(dir.path(), {"--snpb", "--batch", "snp.par"}, limits);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    peak_kb[c] = r.peak_kb;
    if (c == 0) continue;
    const std::string out = as_one_line(r.out);
    const std::string head = "Marker effect \"snp\" of 2500 coefficients (RAN snp on line 10 of \"snp.par\"): the run "
                             "holds about ";
    const std::size_t at = out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    said_gb = std::stod(out.substr(at + head.size()));
  }
  const double grown = static_cast<double>(peak_kb[1] - peak_kb[0]) * 1024.0;
  const double said = said_gb * 1073741824.0;
  EXPECT_LE(grown, said) << grown << " " << said;
  EXPECT_GE(grown, 2.0 / 3.0 * said) << grown << " " << said;
}
#endif

// Beyond the largest order of fit (a joint matrix of two effects of
// twice that order would pass the 4-byte positions of its upper triangle)
// the run stops at the RAN line, before any data are read, saying the
// limit that --limit lists.
TEST(ManyMarkers, AnOrderBeyondTheLimitIsRefusedAtItsLine) {
  TempDir dir;
  dir.write("snp.par", marker_parfile(12, 60, 0.1, 1.0));
  std::string par = dir.read("snp.par");
  par.replace(par.find("snp(12,USR)"), 11, "snp(32768,USR)");
  dir.write("snp.par", par);
  const RunResult r = run_tarsil(dir.path(), {"--snpb", "--batch", "snp.par"});
  EXPECT_TRUE(stopped_with(r, "Order of fit of RR too large (max. 32767)"));
  EXPECT_TRUE(stopped_with(r, "\"RAN snp(32768,USR) IDE\" (line 10 of \"snp.par\")"));
  EXPECT_TRUE(stopped_with(r, "give an order of fit of at most 32767 (a marker effect: at most 32767 markers)"));
  const RunResult limits = run_tarsil(dir.path(), {"--limit"});
  ASSERT_TRUE(ended_normally(limits));
  EXPECT_NE(limits.out.find(" Maximum order of fit of RR effects (x traits)       =       32767\n"), std::string::npos)
      << limits.out;
}

}  // namespace
}  // namespace tarsil::testing
