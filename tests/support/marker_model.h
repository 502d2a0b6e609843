// A marker-effects model (SNP-BLUP, --snpb) for the tests: m markers on n
// genotyped animals with a record each (generated counts, centred by their
// mean), a sex effect, and the closed form of the model through the
// covariance matrix of the records, V = vg Z Z' + ve I (n x n), which shares
// nothing with the program's equations of either road (those of the
// markers, of the order of the markers, or those of the records).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "row_matrix.h"

namespace tarsil::testing {

// The parameter file of the marker effect snp of m markers (the variance
// of each on the diagonal, ve the residual variance) on n animals.
inline std::string marker_parfile(const std::vector<double>& variances, int n, double ve) {
  const int m = static_cast<int>(variances.size());
  std::ostringstream p;
  p << "DATA snp.dat\nanimal " << n << "\nsnp 1\nsex 2\ny\nEND\nANALYSIS RR\nMODEL\nFIX sex\n"
    << "RAN snp(" << m << ",USR) IDE\nRRC animal\nSUBJ animal\nTR y\nEND\nVAR snp " << m << " DIA\n";
  // Fifteen to a line, fewer where they would pass 80 columns (the
  // reader takes 90).
  std::size_t line = 0;
  for (int k = 0, on_line = 0; k < m; ++k) {
    std::ostringstream v;
    v << variances[static_cast<std::size_t>(k)];
    if (on_line > 0 && (on_line == 15 || line + 1 + v.str().size() > 80)) {
      p << "\n";
      line = 0;
      on_line = 0;
    }
    p << (on_line > 0 ? " " : "") << v.str();
    line += (on_line > 0 ? 1 : 0) + v.str().size();
    ++on_line;
  }
  p << "\n";
  p << "VAR residual 1 HOM\n" << ve << "\nSPECIAL\nMARKER snp " << m << "\nEND\n";
  return p.str();
}

// The same with one common variance vg.
inline std::string marker_parfile(int m, int n, double vg, double ve) {
  return marker_parfile(std::vector<double>(static_cast<std::size_t>(m), vg), n, ve);
}

struct MarkerData {
  Matrix z;              // n x m centred counts, animals in ascending order
  std::vector<int> sex;  // 1 or 2
  std::vector<double> y;
};

// Counts drawn at m allele frequencies, centred by twice the frequency of
// each among the animals; records from marker effects of standard
// deviation 0.1, a sex effect and a residual of variance 1. Written into
// dir as the genotype file animal_USR<m>.baf, the data file snp.dat and the
// parameter file snp.par.
inline MarkerData write_markers(const std::filesystem::path& dir, int m, int n, double vg, double ve) {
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
  std::ofstream(dir / ("animal_USR" + std::to_string(m) + ".baf")) << baf.str();
  std::ofstream(dir / "snp.dat") << dat.str();
  std::ofstream(dir / "snp.par") << marker_parfile(m, n, vg, ve);
  // The records as the program reads them (six decimals).
  for (double& y : d.y) y = std::stod(std::to_string(y));
  return d;
}

// The closed form of the model for the records about their mean, as the
// program takes them: V = Z D Z' + ve I (D the markers' variances, vg each
// or as given), b = (X'V^-1 X)^-1 X'V^-1 y, g = D Z'P y, the prediction
// error covariances of the markers D - D Z'P Z D, with P = V^-1 - V^-1 X
// (X'V^-1 X)^-1 X'V^-1, and the residuals y - X b - Z g. A marker of
// variance 0 has the effect 0 and no error.
struct MarkerClosedForm {
  double vg = 0.0, ybar = 0.0;
  std::vector<double> d;              // the variance of each marker
  std::vector<double> beta, beta_se;  // the two sex levels
  std::vector<double> g, pev;         // each marker
  std::vector<double> residual;       // each record
  Matrix pz;                          // P Z (n x m)
  const Matrix* z = nullptr;
  // The prediction error covariance of markers j and k (0-based).
  double pev_cov(int j, int k) const {
    double s = 0.0;
    for (std::size_t a = 0; a < pz.size(); ++a) s += (*z)[a][static_cast<std::size_t>(j)] * pz[a][static_cast<std::size_t>(k)];
    const double dj = this->d[static_cast<std::size_t>(j)], dk = this->d[static_cast<std::size_t>(k)];
    return (j == k ? dj : 0.0) - dj * dk * s;
  }
};

inline MarkerClosedForm marker_closed_form(const MarkerData& d, const std::vector<double>& variances, double ve) {
  const OneThread one;
  const int n = static_cast<int>(d.y.size()), m = n > 0 ? static_cast<int>(d.z[0].size()) : 0;
  MarkerClosedForm c;
  c.vg = variances.empty() ? 0.0 : variances.front();
  c.d = variances;
  c.z = &d.z;
  for (double y : d.y) c.ybar += y / n;
  Matrix v = zeros(n);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += variances[static_cast<std::size_t>(k)] * d.z[a][k] * d.z[b][k];
      v[a][b] = s + (a == b ? ve : 0.0);
    }
  const Matrix vi = inverse(v);
  Matrix xvx = zeros(2);
  std::vector<double> xvy(2, 0.0);
  Matrix vix = zeros(n, 2);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) vix[a][d.sex[b] - 1] += vi[a][b];
  for (int a = 0; a < n; ++a)
    for (int k = 0; k < 2; ++k) {
      xvx[d.sex[a] - 1][k] += vix[a][k];
      xvy[k] += vix[a][k] * (d.y[a] - c.ybar);
    }
  const Matrix xvxi = inverse(xvx);
  c.beta.assign(2, 0.0);
  for (int k = 0; k < 2; ++k) {
    c.beta[k] = xvxi[k][0] * xvy[0] + xvxi[k][1] * xvy[1];
    c.beta_se.push_back(std::sqrt(xvxi[k][k]));
  }
  Matrix p = vi;
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      for (int k = 0; k < 2; ++k)
        for (int e = 0; e < 2; ++e) p[a][b] -= vix[a][k] * xvxi[k][e] * vix[b][e];
  std::vector<double> py(static_cast<std::size_t>(n), 0.0);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) py[a] += p[a][b] * (d.y[b] - c.ybar);
  c.pz = zeros(n, m);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      const double pab = p[a][b];
      for (int k = 0; k < m; ++k) c.pz[a][k] += pab * d.z[b][k];
    }
  c.g.assign(static_cast<std::size_t>(m), 0.0);
  c.pev.assign(static_cast<std::size_t>(m), 0.0);
  for (int k = 0; k < m; ++k) {
    const double dk = variances[static_cast<std::size_t>(k)];
    double g = 0.0, zpz = 0.0;
    for (int a = 0; a < n; ++a) {
      g += dk * d.z[a][k] * py[a];
      zpz += d.z[a][k] * c.pz[a][k];
    }
    c.g[k] = g;
    c.pev[k] = dk - dk * dk * zpz;
  }
  for (int a = 0; a < n; ++a) {
    double fit = c.beta[d.sex[a] - 1];
    for (int k = 0; k < m; ++k) fit += d.z[a][k] * c.g[k];
    c.residual.push_back(d.y[a] - c.ybar - fit);
  }
  return c;
}

// The same with one common variance vg.
inline MarkerClosedForm marker_closed_form(const MarkerData& d, double vg, double ve) {
  const int m = d.z.empty() ? 0 : static_cast<int>(d.z[0].size());
  return marker_closed_form(d, std::vector<double>(static_cast<std::size_t>(m), vg), ve);
}

}  // namespace tarsil::testing
