// Pooling runs (--pool) whose random effect's matrix is singular at the
// maximum: parts cut from one genetic matrix of rank one, or of rank two
// with a trait without genetic variance, pool back to that matrix (its
// zeros written as 0, no warning of values outside the parts) in any
// units; parts that do not fit together end at the maximum of the pooling
// likelihood over the positive semi-definite matrices. The likelihood is
// formed here from the formula of the manual (section 10.11) for the
// paternal half-sib design of s = 10 families of n = 4:
//   S = sum_p sum_k w_pk [log|V_pk| + tr(V_pk^-1 M_pk)], w_pk = n_p d_k w_p,
// d = (n - 1) s within and s - 1 between families, V_within = E + 3/4 G
// and V_between = V_within + n/4 G, log L = -S/2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using Matrix = std::vector<std::vector<double>>;
using Traits = std::vector<int>;

const Matrix kE = {{6.0, 2.0, 1.0}, {2.0, 5.0, 1.5}, {1.0, 1.5, 4.0}};
const std::vector<Traits> kPairs = {{1, 2}, {1, 3}, {2, 3}};
constexpr double kFamilies = 10.0, kOffspring = 4.0;

Matrix outer(const std::vector<double>& g) {
  Matrix m(g.size(), std::vector<double>(g.size()));
  for (std::size_t i = 0; i < g.size(); ++i)
    for (std::size_t j = 0; j < g.size(); ++j) m[i][j] = g[i] * g[j];
  return m;
}

Matrix scaled(const Matrix& m, double c) {
  Matrix out = m;
  for (auto& row : out)
    for (double& v : row) v *= c;
  return out;
}

Matrix block(const Matrix& m, const Traits& t) {
  Matrix b(t.size(), std::vector<double>(t.size()));
  for (std::size_t i = 0; i < t.size(); ++i)
    for (std::size_t j = 0; j < t.size(); ++j) b[i][j] = m[t[i] - 1][t[j] - 1];
  return b;
}

Matrix sum(const Matrix& a, double ca, const Matrix& b, double cb) {
  Matrix m = a;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j) m[i][j] = ca * a[i][j] + cb * b[i][j];
  return m;
}

Matrix product(const Matrix& a, const Matrix& b) {
  Matrix m(a.size(), std::vector<double>(b[0].size(), 0.0));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b[0].size(); ++j)
      for (std::size_t l = 0; l < b.size(); ++l) m[i][j] += a[i][l] * b[l][j];
  return m;
}

// The inverse and log determinant of a positive definite matrix (Gauss-
// Jordan elimination without pivoting, the pivots its determinant).
Matrix inverse(const Matrix& a, double& logdet) {
  const std::size_t n = a.size();
  Matrix w = a, inv(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
  logdet = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double p = w[c][c];
    logdet += std::log(p);
    for (std::size_t j = 0; j < n; ++j) {
      w[c][j] /= p;
      inv[c][j] /= p;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = w[r][c];
      for (std::size_t j = 0; j < n; ++j) {
        w[r][j] -= f * w[c][j];
        inv[r][j] -= f * inv[c][j];
      }
    }
  }
  return inv;
}

// A part: its traits and its residual, genetic and (full sibs) common
// environment matrices.
struct Part {
  Traits traits;
  Matrix e, g, c;
};

std::vector<Part> pairs_of(const Matrix& e, const Matrix& g) {
  std::vector<Part> parts;
  for (const Traits& t : kPairs) parts.push_back({t, block(e, t), block(g, t), {}});
  return parts;
}

// The kinds of mean-square matrix: degrees of freedom and the
// coefficients of G and C in the expectation.
struct Kind {
  double df, g, c;
};
const std::vector<Kind> kKinds = {{(kOffspring - 1.0) * kFamilies, 0.75, 0.0},
                                  {kFamilies - 1.0, 0.75 + 0.25 * kOffspring, 0.0}};

double pooling_s(const std::vector<Part>& parts, const Matrix& e, const Matrix& g,
                 const std::vector<Kind>& kinds = kKinds, const Matrix& c = {}) {
  double s = 0.0;
  for (const Part& p : parts)
    for (const Kind& k : kinds) {
      Matrix v = sum(block(e, p.traits), 1.0, block(g, p.traits), k.g);
      Matrix m = sum(p.e, 1.0, p.g, k.g);
      if (!c.empty()) {
        v = sum(v, 1.0, block(c, p.traits), k.c);
        m = sum(m, 1.0, p.c, k.c);
      }
      double logdet = 0.0;
      const Matrix vm = product(inverse(v, logdet), m);
      double trace = 0.0;
      for (std::size_t i = 0; i < vm.size(); ++i) trace += vm[i][i];
      s += static_cast<double>(p.traits.size()) * k.df * (logdet + trace);
    }
  return s;
}

// The derivatives of S by the residual and by the genetic matrix (each
// element of a symmetric matrix counted once with its mirror):
// sum w_pk c (V^-1 - V^-1 M V^-1) over the part's traits, c = 1 for E and
// the coefficient of G.
void pooling_gradients(const std::vector<Part>& parts, const Matrix& e, const Matrix& g, Matrix& de, Matrix& dg) {
  de = Matrix(3, std::vector<double>(3, 0.0));
  dg = de;
  for (const Part& p : parts)
    for (const Kind& k : kKinds) {
      const Matrix v = sum(block(e, p.traits), 1.0, block(g, p.traits), k.g);
      const Matrix m = sum(p.e, 1.0, p.g, k.g);
      double logdet = 0.0;
      const Matrix vi = inverse(v, logdet);
      const Matrix d = sum(vi, 1.0, product(product(vi, m), vi), -1.0);
      const double w = static_cast<double>(p.traits.size()) * k.df;
      for (std::size_t i = 0; i < p.traits.size(); ++i)
        for (std::size_t j = 0; j < p.traits.size(); ++j) {
          de[p.traits[i] - 1][p.traits[j] - 1] += w * d[i][j];
          dg[p.traits[i] - 1][p.traits[j] - 1] += w * k.g * d[i][j];
        }
    }
}

double weight_sum(const std::vector<Part>& parts) {
  double s = 0.0;
  for (const Part& p : parts)
    for (const Kind& k : kKinds) s += static_cast<double>(p.traits.size()) * k.df;
  return s;
}

std::string number(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

// The single file of parts: traits, then the upper triangles of the
// residual, the genetic and (when held) the common environment matrix.
std::string single_file(const std::vector<Part>& parts) {
  std::string f;
  for (const Part& p : parts) {
    f += std::to_string(p.traits.size());
    for (int t : p.traits) f += " " + std::to_string(t);
    f += "\n";
    for (const Matrix* m : {&p.e, &p.g, &p.c}) {
      if (m->empty()) continue;
      for (std::size_t i = 0; i < p.traits.size(); ++i)
        for (std::size_t j = i; j < p.traits.size(); ++j) f += " " + number((*m)[i][j]);
      f += "\n";
    }
  }
  return f;
}

// The estimates file of a subset analysis of a pair, laid out as its
// writer does.
std::string estimates_file(const Part& p) {
  std::string f = "   2  y" + std::to_string(p.traits[0]) + "  y" + std::to_string(p.traits[1]) + "\n   " +
                  std::to_string(p.traits[0]) + "   " + std::to_string(p.traits[1]) + "\n";
  const char* names[2] = {"residual            ", "animal              "};
  for (int k = 0; k < 2; ++k) {
    const Matrix& m = k == 0 ? p.e : p.g;
    f += "   " + std::to_string(k) + "   2    " + names[k] + "\n";
    for (std::size_t i = 0; i < 2; ++i) f += " " + number(m[i][0]) + " " + number(m[i][1]) + "\n";
  }
  return f + " \n 100 100\n 100 60 100\n 300\n";
}

// The run of the parts (the POOL block's further lines pool_lines): a
// diagonal genetic matrix, or a level of the genetic effect treated as
// fixed, where asked.
void write_run(const TempDir& dir, const std::vector<Part>& parts, bool single, bool diagonal = false,
               bool pseudofix = false, const std::string& pool_lines = "") {
  const std::string head = std::string("ANALYSIS MUV 3\nVAR animal 3 ") + (diagonal ? "DIA NOS" : "NOSTART") +
                           "\nVAR residual 3 NOSTART\n" + (pseudofix ? "PSEUDOFIX\nanimal 2531\nEND\n" : "") +
                           "POOL\nMINPAR\nPSEUPED PHS " +
                           std::to_string(static_cast<int>(kFamilies)) + " " +
                           std::to_string(static_cast<int>(kOffspring)) + "\nDIRADD animal\n" + pool_lines;
  if (single) {
    dir.write("parts.dat", single_file(parts));
    dir.write("tarsil.par", head + "SINGLE parts.dat\nEND\n");
    return;
  }
  std::string list;
  for (const Part& p : parts) {
    const std::string name = "EstimSubSet" + std::to_string(p.traits[0]) + "+" + std::to_string(p.traits[1]) + ".dat";
    dir.write(name, estimates_file(p));
    list += name + "\n";
  }
  dir.write("SubSetsList", list);
  dir.write("tarsil.par", head + "END\n");
}

// PoolBestPoint: its log L, the words of the matrices (residual, then
// animal, upper triangles) and the matrices.
struct PooledPoint {
  double logl = 0.0;
  std::vector<std::string> words;
  Matrix e, g;
};

// (A diagonal genetic matrix is written as its three variances.)
PooledPoint pooled_point(const TempDir& dir) {
  PooledPoint pt;
  const auto lines = words_by_line(dir.read("PoolBestPoint"));
  if (lines.size() != 3 || lines[0].empty() || lines[1].size() != 6) return pt;
  const bool diagonal = lines[2].size() == 3;
  if (!diagonal && lines[2].size() != 6) return pt;
  pt.logl = std::stod(lines[0][0]);
  for (std::size_t l = 1; l < lines.size(); ++l)
    for (const std::string& w : lines[l]) pt.words.push_back(w);
  std::size_t at = 0;
  for (Matrix* m : {&pt.e, &pt.g}) {
    *m = Matrix(3, std::vector<double>(3, 0.0));
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) {
        if (m == &pt.g && diagonal && j > i) break;
        (*m)[i][j] = (*m)[j][i] = std::stod(pt.words[at++]);
      }
  }
  return pt;
}

// The block of the correlations with the variance ratios on the diagonal
// (or of the ratios of a diagonal matrix) of random effect "animal" in
// PoolEstimates.out, by rows of the lower triangle (a word that is no
// number read as NaN); empty where the file has none.
std::vector<std::vector<double>> pooled_correlations(const std::string& text) {
  std::vector<std::vector<double>> rows;
  const std::size_t block = text.find("Estimates for RE  1   \"animal\"");
  if (block == std::string::npos) return rows;
  std::size_t at = text.find("Matrix of correlations and variance ratios", block);
  if (at == std::string::npos) at = text.find("Variance ratios", block);
  if (at == std::string::npos) return rows;
  std::istringstream in(text.substr(text.find('\n', at) + 1));
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    int row = 0;
    if (!(w >> row) || row != static_cast<int>(rows.size()) + 1) break;
    std::vector<double> v;
    for (std::string word; w >> word;) {
      char* end = nullptr;
      const double x = std::strtod(word.c_str(), &end);
      v.push_back(end != nullptr && *end == '\0' && std::isfinite(x) ? x : std::nan(""));
    }
    rows.push_back(v);
  }
  return rows;
}

// Parts cut from one genetic matrix of rank one, and from one of rank two
// whose third trait has no genetic variance (its parts hold a row at zero
// written as 0), in two units of the records (every matrix times c^2), from
// one file of parts and from estimates files of subset analyses: the
// pooled matrices are the source (element by element within 1e-6 of it, a
// zero written as 0), log L that of the formula at the source, the
// matrix's rank said and no pooled value warned about. PoolEstimates.out
// gives the source's correlations and its ratios to the phenotypic
// variances (E + G), a correlation with a variance of 0 written as 0 (it
// has no value; it was NaN); the singular start from the averages of the
// parts is said as the pooling's road, not as a fault of the parameter
// file ("Automatic fix").
TEST(PoolingAtLowerRank, PartsOfOneSingularMatrixPoolBackToIt) {
  struct Case {
    const char* name;
    Matrix g;
    bool diagonal, pseudofix;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"RankOne", outer({1.0, 0.5, -0.8}), false, false, "Pooled matrix of \"animal\" at rank 1 of 3\n"},
      // (A level treated as fixed changes nothing in a pooling run.)
      {"RankOneBesideALevelTreatedAsFixed", outer({1.0, 0.5, -0.8}), false, true,
       "Pooled matrix of \"animal\" at rank 1 of 3\n"},
      {"RowAtZero", {{1.0, 0.3, 0.0}, {0.3, 0.25, 0.0}, {0.0, 0.0, 0.0}}, false, false,
       "Pooled matrix of \"animal\" at rank 2 of 3, rows at zero: 3\n"},
      // A diagonal matrix (DIA) with a variance at zero.
      {"DiagonalRowAtZero", {{1.0, 0.0, 0.0}, {0.0, 0.25, 0.0}, {0.0, 0.0, 0.0}}, true, false,
       "Pooled matrix of \"animal\" at rank 2 of 3, rows at zero: 3\n"},
  };
  for (const Case& c : cases)
    for (const double unit : {0.007, 37.0})
      for (const bool single : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + " unit " + number(unit) + (single ? " one file" : " estimates files"));
        const Matrix e = scaled(kE, unit * unit), g = scaled(c.g, unit * unit);
        const std::vector<Part> parts = pairs_of(e, g);
        TempDir dir;
        write_run(dir, parts, single, c.diagonal, c.pseudofix);
        const RunResult r = run_tarsil(dir.path(), {"--pool", "--batch", "tarsil.par"});
        ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("WARNING: pooled"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Missing estimate"), std::string::npos) << r.out;
        const PooledPoint pt = pooled_point(dir);
        ASSERT_EQ(pt.words.size(), c.diagonal ? 9u : 12u) << dir.read("PoolBestPoint");
        std::size_t at = 0;
        for (const Matrix* source : {&e, &g})
          for (int i = 0; i < 3; ++i)
            for (int j = i; j < 3; ++j) {
              if (source == &g && c.diagonal && j > i) break;
              const double want = (*source)[i][j];
              const std::string& word = pt.words[at++];
              if (want == 0.0) {
                EXPECT_EQ(word, "0") << at;
              } else {
                EXPECT_NEAR(std::stod(word), want, 1e-6 * std::fabs(want)) << at;
              }
            }
        // (Record 1 holds ten significant digits.)
        const double logl = -0.5 * pooling_s(parts, e, g);
        EXPECT_NEAR(pt.logl, logl, 1e-6 + 1e-9 * std::fabs(logl));
        EXPECT_EQ(r.out.find("Automatic fix"), std::string::npos) << r.out;
        if (!c.diagonal) {
          EXPECT_NE(r.out.find("The pooling's start from the parts' estimates of \"animal\" is "), std::string::npos)
              << r.out;
        }
        const std::string report = dir.read("PoolEstimates.out");
        EXPECT_EQ(report.find("NaN"), std::string::npos) << report;
        const std::vector<std::vector<double>> cor = pooled_correlations(report);
        ASSERT_EQ(cor.size(), 3u) << report;
        for (int i = 0; i < 3; ++i) {
          // (A diagonal matrix gives its ratios alone.)
          ASSERT_EQ(cor[i].size(), c.diagonal ? 1u : static_cast<std::size_t>(i + 1)) << report;
          for (int j = c.diagonal ? i : 0; j <= i; ++j) {
            const double vv = g[i][i] * g[j][j];
            const double want = j == i ? g[i][i] / (e[i][i] + g[i][i]) : vv > 0.0 ? g[i][j] / std::sqrt(vv) : 0.0;
            // (Four decimals.)
            EXPECT_NEAR(cor[i][c.diagonal ? 0 : j], want, 5e-5 + 1e-9) << i << j << "\n" << report;
          }
        }
      }
}

// Penalised estimations after an estimation at a lower rank: the
// estimation without penalty is the rank-one source (PoolBestPoint_unpen),
// and each penalised one, started inside the positive definite matrices
// again, ends normally with its best point written, of log L no higher
// than the unpenalised maximum by the formula.
TEST(PoolingAtLowerRank, PenalisedEstimationsFollowAnEstimationAtALowerRank) {
  const Matrix g = outer({1.0, 0.5, -0.8});
  const std::vector<Part> parts = pairs_of(kE, g);
  TempDir dir;
  write_run(dir, parts, true, false, false, "PENALTY CANEIG ORG -2\n0.5 2\n");
  const RunResult r = run_tarsil(dir.path(), {"--pool", "--batch", "tarsil.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_NE(r.out.find("Pooled matrix of \"animal\" at rank 1 of 3\n"), std::string::npos) << r.out;
  const double top = -0.5 * pooling_s(parts, kE, g);
  const auto unpen = words_by_line(dir.read("PoolBestPoint_unpen"));
  ASSERT_EQ(unpen.size(), 3u);
  ASSERT_EQ(unpen[2].size(), 6u);
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j, ++at) EXPECT_NEAR(std::stod(unpen[2][at]), g[i][j], 1e-6 * std::fabs(g[i][j]));
  EXPECT_NEAR(std::stod(unpen[0][0]), top, 1e-6 + 1e-9 * std::fabs(top));
  for (const char* name : {"PoolBestPoint_t0.500000", "PoolBestPoint_t2.00000"}) {
    SCOPED_TRACE(name);
    const auto lines = words_by_line(dir.read(name));
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(lines[1].size(), 6u);
    ASSERT_EQ(lines[2].size(), 6u);
    Matrix e1(3, std::vector<double>(3)), g1 = e1;
    std::size_t k = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j, ++k) {
        e1[i][j] = e1[j][i] = std::stod(lines[1][k]);
        g1[i][j] = g1[j][i] = std::stod(lines[2][k]);
      }
    EXPECT_LE(-0.5 * pooling_s(parts, e1, g1), top + 1e-9 * std::fabs(top));
  }
}

// The other side of the level at which a matrix is tried at a lower rank:
// parts of a positive definite genetic matrix whose last pivot is 0.4
// percent of the phenotypic variance of its trait (below the level of one
// percent) pool back to it at full rank (within the pooling's convergence,
// 2e-3 in the units of the first run), the small variance not set to 0.
TEST(PoolingAtLowerRank, PartsOfAMatrixWithASmallPivotStayAtFullRank) {
  const Matrix g = {{1.0, 0.3, 0.05}, {0.3, 0.25, 0.02}, {0.05, 0.02, 0.02}};
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE(unit);
    const double u2 = unit * unit;
    const Matrix e = scaled(kE, u2), gu = scaled(g, u2);
    TempDir dir;
    write_run(dir, pairs_of(e, gu), true);
    const RunResult r = run_tarsil(dir.path(), {"--pool", "--batch", "tarsil.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_EQ(r.out.find("Pooled matrix of"), std::string::npos) << r.out;
    const PooledPoint pt = pooled_point(dir);
    ASSERT_EQ(pt.words.size(), 12u) << dir.read("PoolBestPoint");
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) {
        EXPECT_NEAR(pt.e[i][j], e[i][j], 2e-3 * u2) << i << j;
        EXPECT_NEAR(pt.g[i][j], gu[i][j], 2e-3 * u2) << i << j;
      }
    EXPECT_GT(pt.g[2][2], 0.01 * u2);
  }
}

// Two singular matrices at once, under the full-sib design of s = 10
// sires of d = 3 dams of n = 4 offspring: a genetic matrix of rank one and
// a common environment matrix of rank one whose second trait has none
// (kinds within dams, d.f. (n - 1) d s, V = E + G/2; dams within sires,
// (d - 1) s, V + n (G/4 + C); sires, s - 1, that + n d G/4). Each pools
// back to its source, its zeros written as 0, at the log L of the formula.
TEST(PoolingAtLowerRank, TwoSingularMatricesOfAFullSibDesignPoolBack) {
  const double s = 10.0, d = 3.0, n = 4.0;
  const std::vector<Kind> kinds = {{(n - 1.0) * d * s, 0.5, 0.0},
                                   {(d - 1.0) * s, 0.5 + 0.25 * n, n},
                                   {s - 1.0, 0.5 + 0.25 * n + 0.25 * n * d, n}};
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE(unit);
    const double u2 = unit * unit;
    const Matrix e = scaled(kE, u2), g = scaled(outer({1.0, 0.5, -0.8}), u2), c = scaled(outer({0.6, 0.0, 0.3}), u2);
    std::vector<Part> parts;
    for (const Traits& t : kPairs) parts.push_back({t, block(e, t), block(g, t), block(c, t)});
    TempDir dir;
    dir.write("parts.dat", single_file(parts));
    dir.write("tarsil.par",
              "ANALYSIS MUV 3\nVAR animal 3 NOSTART\nVAR litter 3 NOSTART\nVAR residual 3 NOSTART\nPOOL\nMINPAR\n"
              "PSEUPED HFS 10 3 4\nDIRADD animal\nMATPE litter\nSINGLE parts.dat\nEND\n");
    const RunResult r = run_tarsil(dir.path(), {"--pool", "--batch", "tarsil.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NE(r.out.find("Pooled matrix of \"animal\" at rank 1 of 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Pooled matrix of \"litter\" at rank 1 of 3, rows at zero: 2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("WARNING: pooled"), std::string::npos) << r.out;
    const auto lines = words_by_line(dir.read("PoolBestPoint"));
    ASSERT_EQ(lines.size(), 4u) << dir.read("PoolBestPoint");
    for (std::size_t l = 1; l <= 3; ++l) {
      const Matrix& want = l == 1 ? e : l == 2 ? g : c;
      ASSERT_EQ(lines[l].size(), 6u);
      std::size_t at = 0;
      for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j, ++at) {
          if (want[i][j] == 0.0)
            EXPECT_EQ(lines[l][at], "0") << l << ":" << i << j;
          else
            EXPECT_NEAR(std::stod(lines[l][at]), want[i][j], 1e-6 * std::fabs(want[i][j])) << l << ":" << i << j;
        }
    }
    const double logl = -0.5 * pooling_s(parts, e, g, kinds, c);
    EXPECT_NEAR(std::stod(lines[0][0]), logl, 1e-6 + 1e-9 * std::fabs(logl));
  }
}

// Pairs whose genetic correlations do not fit together (0.9, 0.9 and
// -0.9): the maximum over the semi-definite genetic matrices is singular.
// The pooled point is that maximum by the conditions of a maximum over
// them, from the derivatives of the formula: D_E = 0 (the residual matrix
// inside), D_G G = 0 (no gain along the matrix's own directions) and D_G
// positive semi-definite (no gain from a further dimension; D_G is then
// of rank one, its trace its eigenvalue), each within 1e-6 of the sum of
// the weights; its log L is the formula's at the matrices written, and
// the same maximum in units 37 apart.
TEST(PoolingAtLowerRank, PartsThatDisagreeEndAtTheMaximumOverSemiDefiniteMatrices) {
  const Matrix g = {{4.0, 0.9 * std::sqrt(12.0), 0.9 * std::sqrt(10.0)},
                    {0.9 * std::sqrt(12.0), 3.0, -0.9 * std::sqrt(7.5)},
                    {0.9 * std::sqrt(10.0), -0.9 * std::sqrt(7.5), 2.5}};
  double first_logl = 0.0;
  for (const double unit : {1.0, 37.0}) {
    SCOPED_TRACE(unit);
    const std::vector<Part> parts = pairs_of(scaled(kE, unit * unit), scaled(g, unit * unit));
    TempDir dir;
    write_run(dir, parts, false);
    const RunResult r = run_tarsil(dir.path(), {"--pool", "--batch", "tarsil.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NE(r.out.find("Pooled matrix of \"animal\" at rank 2 of 3\n"), std::string::npos) << r.out;
    const PooledPoint pt = pooled_point(dir);
    ASSERT_EQ(pt.words.size(), 12u) << dir.read("PoolBestPoint");
    const double s = pooling_s(parts, pt.e, pt.g);
    EXPECT_NEAR(pt.logl, -0.5 * s, 1e-6 + 1e-9 * std::fabs(s));
    // The conditions in the units of the first run (the matrices scaled back).
    const Matrix e1 = scaled(pt.e, 1.0 / (unit * unit)), g1 = scaled(pt.g, 1.0 / (unit * unit));
    const std::vector<Part> parts1 = pairs_of(kE, g);
    Matrix de, dg;
    pooling_gradients(parts1, e1, g1, de, dg);
    const double tol = 1e-6 * weight_sum(parts1);
    const Matrix dgg = product(dg, g1);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(de[i][j], 0.0, tol) << i << j;
        EXPECT_NEAR(dgg[i][j], 0.0, tol) << i << j;
      }
    EXPECT_GE(dg[0][0] + dg[1][1] + dg[2][2], -tol);
    // log L differs between the units by the exact term of the units:
    // log|V| of a pair gains 2 log(unit^2), times the weights, halved.
    if (unit == 1.0) {
      first_logl = pt.logl;
    } else {
      const double term = 2.0 * weight_sum(parts1) * std::log(unit);
      EXPECT_NEAR(pt.logl, first_logl - term, 1e-5);
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
