// A two-trait single-step animal model whose genetic matrix has its REML
// maximum at rank 1: 48 animals, every sixth genotyped, each with a record
// of both traits and a herd per trait; the animal effects of trait 2 drawn
// as a multiple of those of trait 1. H-inverse = A-inverse + [0 0; 0
// G-inverse - A22-inverse] is formed here by the textbook formula
// (single_step_textbook.h), and the dense REML log L of V = K x H + R x I
// gives the maximum over the semi-definite matrices: K = l l' and R by
// Newton steps on central differences, log L falling out of rank 1.
//
// The estimation reads the additions G-inverse - A22-inverse ("HIN",
// H22grm.bin, read at each assembly or held in memory) with log |H|
// (deth.dat). Every maximiser reaches the
// maximum within 1e-6; BestPoint writes the row at zero as 0 and states
// the log L of its matrices as written; every run from it (a continuation
// by each maximiser, --best, --blup -c, --like1 -c) keeps that point, as a
// file of an earlier version does that holds the row at its pivot; and the
// single-step solve (--s1step, the whole H-inverse given as a user's
// inverse whose codes carry the animal types) takes it, from BestPoint or
// copied into the parameter file, with the row at zero 0 in its
// equations, converging at a tight criterion to the dense BLUP,
// K x H Z' P y. In two units of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/records.h"
#include "dense_loglike.h"
#include "lcg.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "single_step_textbook.h"
#include "stored_zero_rows.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

constexpr int kAnimals = 48, kRepeats = 2, kRecords = kAnimals * kRepeats, kHerds = 3;

std::vector<std::array<int, 3>> pedigree() {
  std::vector<std::array<int, 3>> p;
  for (int i = 1; i <= kAnimals; ++i) {
    int s = 0, d = 0;
    if (i > 8) {
      s = 1 + (7 * i) % (i - 1);
      d = 1 + (11 * i + 3) % (i - 1);
      if (d == s) d = 0;
      if (i % 9 == 0) s = 0;
    }
    p.push_back({i, s, d});
  }
  return p;
}

struct Case {
  std::vector<int> geno;  // genotyped animals (from 1)
  Matrix add;             // G-inverse less A22-inverse of the genotyped animals
  Matrix hinv, h;
  double logdet_h = 0.0;
  std::vector<int> herd;
  std::vector<double> y1, y2;  // record by record, kRepeats records of an animal in a row
};

Case make_case(double unit) {
  Case c;
  const Matrix a = nrm_of(pedigree());
  for (int i = 6; i <= kAnimals; i += 6) c.geno.push_back(i);
  c.add = h_additions(a, c.geno);
  c.hinv = h_inverse_of(a, c.geno);
  double logdet_hinv = 0.0;
  c.h = inverse(c.hinv, &logdet_hinv);
  c.logdet_h = -logdet_hinv;
  // u ~ N(0, H) through the Cholesky factor of H; trait 2's animal effects
  // 0.6 of trait 1's (K of rank 1), the residuals correlated.
  Matrix l = c.h;
  for (int j = 0; j < kAnimals; ++j) {
    for (int k = 0; k < j; ++k) l[j][j] -= l[j][k] * l[j][k];
    l[j][j] = std::sqrt(l[j][j]);
    for (int i = j + 1; i < kAnimals; ++i) {
      for (int k = 0; k < j; ++k) l[i][j] -= l[i][k] * l[j][k];
      l[i][j] /= l[j][j];
    }
    for (int k = j + 1; k < kAnimals; ++k) l[j][k] = 0.0;
  }
  Lcg r{20270104};
  std::vector<double> z(kAnimals);
  for (double& x : z) x = r.normal();
  for (int i = 0; i < kAnimals; ++i) {
    double u = 0.0;
    for (int k = 0; k <= i; ++k) u += l[i][k] * z[static_cast<std::size_t>(k)];
    for (int k = 0; k < kRepeats; ++k) {
      const int line = i * kRepeats + k;
      const double e1 = 1.2 * r.normal(), e2 = 0.4 * e1 + 0.9 * r.normal();
      c.herd.push_back(1 + line % kHerds);
      c.y1.push_back(unit * (10.0 + 0.5 * (line % kHerds) + u + e1));
      c.y2.push_back(unit * (20.0 - 0.3 * (line % kHerds) + 0.6 * u + e2));
    }
  }
  return c;
}

// A point: the animal matrix K and the residual matrix R (k11 k12 k22,
// r11 r12 r22).
struct Point {
  std::array<double, 3> k{}, r{};
};

// The animal of record q.
int animal_of(int q) { return q / kRepeats; }

// Dense REML log L (-1/2 of -2 log L) of V = K x Z H Z' + R x I, the herds
// of each trait fixed; -1e300 where R is not positive definite or K is not
// semi-definite.
double dense_logl(const Case& c, const Point& p) {
  const auto [k11, k12, k22] = p.k;
  const auto [r11, r12, r22] = p.r;
  if (!(r11 > 0.0 && r22 > 0.0 && r11 * r22 > r12 * r12 && k11 >= 0.0 && k22 >= 0.0 && k11 * k22 >= k12 * k12 * (1 - 1e-12)))
    return -1e300;
  const int n = 2 * kRecords, nx = 2 * kHerds;
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * (nx + 1), 0.0);
  const double kk[2][2] = {{k11, k12}, {k12, k22}}, rr[2][2] = {{r11, r12}, {r12, r22}};
  for (int t = 0; t < 2; ++t)
    for (int s = 0; s < 2; ++s)
      for (int q = 0; q < kRecords; ++q)
        for (int w = 0; w < kRecords; ++w)
          v[static_cast<std::size_t>(s * kRecords + w) * n + t * kRecords + q] =
              kk[t][s] * c.h[animal_of(q)][animal_of(w)] + (q == w ? rr[t][s] : 0.0);
  for (int q = 0; q < kRecords; ++q)
    for (int t = 0; t < 2; ++t) {
      const int row = t * kRecords + q;
      xy[static_cast<std::size_t>(t * kHerds + c.herd[static_cast<std::size_t>(q)] - 1) * n + row] = 1.0;
      xy[static_cast<std::size_t>(nx) * n + row] = (t == 0 ? c.y1 : c.y2)[static_cast<std::size_t>(q)];
    }
  return -0.5 * reml_minus2logl(std::move(v), xy, n, nx);
}

// The point of K = l l' and R.
Point of(const std::array<double, 5>& x) { return {{x[0] * x[0], x[0] * x[1], x[1] * x[1]}, {x[2], x[3], x[4]}}; }

// The maximum at rank 1: Newton steps on central differences in l and R
// from x, halved until log L rises.
Point dense_maximum(const Case& c, std::array<double, 5> x) {
  constexpr int n = 5;
  for (int it = 0; it < 60; ++it) {
    std::array<double, n> h{}, g{};
    std::array<std::array<double, n>, n> hess{};
    const double scale = std::abs(x[2]) + std::abs(x[4]);
    for (int a = 0; a < n; ++a) {
      const double size = a < 2 ? std::sqrt(scale) : scale;
      h[static_cast<std::size_t>(a)] = 1e-4 * (std::abs(x[static_cast<std::size_t>(a)]) + 1e-2 * size);
    }
    const double f0 = dense_logl(c, of(x));
    auto moved = [&](int a, double sa, int b, double sb) {
      std::array<double, n> y = x;
      y[static_cast<std::size_t>(a)] += sa * h[static_cast<std::size_t>(a)];
      y[static_cast<std::size_t>(b)] += sb * h[static_cast<std::size_t>(b)];
      return dense_logl(c, of(y));
    };
    for (int a = 0; a < n; ++a) {
      const auto ua = static_cast<std::size_t>(a);
      g[ua] = (moved(a, 1, a, 0) - moved(a, -1, a, 0)) / (2.0 * h[ua]);
      for (int b = 0; b < n; ++b) {
        const auto ub = static_cast<std::size_t>(b);
        hess[ua][ub] = a == b ? (moved(a, 1, a, 0) - 2.0 * f0 + moved(a, -1, a, 0)) / (h[ua] * h[ua])
                              : (moved(a, 1, b, 1) - moved(a, 1, b, -1) - moved(a, -1, b, 1) + moved(a, -1, b, -1)) /
                                    (4.0 * h[ua] * h[ub]);
      }
    }
    Matrix m = zeros(n);
    std::vector<double> rhs(n);
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = 0; b < n; ++b) m[a][b] = -hess[a][b];
      rhs[a] = g[a];
    }
    // The step -H^-1 g by Gauss-Jordan with row pivots (H need not be
    // definite far from the maximum; a step that does not rise is halved).
    std::vector<double> step = rhs;
    {
      Matrix w = m;
      std::vector<int> order(n);
      for (int a = 0; a < n; ++a) order[static_cast<std::size_t>(a)] = a;
      for (int col = 0; col < n; ++col) {
        int piv = col;
        for (int row = col + 1; row < n; ++row)
          if (std::abs(w[row][col]) > std::abs(w[piv][col])) piv = row;
        std::swap(w[col], w[piv]);
        std::swap(step[static_cast<std::size_t>(col)], step[static_cast<std::size_t>(piv)]);
        for (int row = 0; row < n; ++row)
          if (row != col) {
            const double f = w[row][col] / w[col][col];
            for (int k = col; k < n; ++k) w[row][k] -= f * w[col][k];
            step[static_cast<std::size_t>(row)] -= f * step[static_cast<std::size_t>(col)];
          }
      }
      for (int a = 0; a < n; ++a) step[static_cast<std::size_t>(a)] /= w[a][a];
    }
    double s = 1.0;
    std::array<double, n> next = x;
    for (int half = 0; half < 30; ++half, s *= 0.5) {
      for (std::size_t a = 0; a < n; ++a) next[a] = x[a] + s * step[a];
      if (dense_logl(c, of(next)) >= f0) break;
    }
    if (!(dense_logl(c, of(next)) > f0)) break;
    x = next;
  }
  return of(x);
}

// The dense BLUP of the animal effects at p: (K x H) Z' P y, P = V^-1 -
// V^-1 X (X' V^-1 X)^-1 X' V^-1 (animal i of trait t at t * kAnimals + i).
// K may be singular.
std::vector<double> dense_blup(const Case& c, const Point& p) {
  const int n = 2 * kRecords, na = 2 * kAnimals, nx = 2 * kHerds;
  Matrix v = zeros(n), khz = zeros(na, n), x = zeros(n, nx);
  const double kk[2][2] = {{p.k[0], p.k[1]}, {p.k[1], p.k[2]}}, rr[2][2] = {{p.r[0], p.r[1]}, {p.r[1], p.r[2]}};
  std::vector<double> y(n);
  for (int t = 0; t < 2; ++t)
    for (int q = 0; q < kRecords; ++q) {
      y[static_cast<std::size_t>(t * kRecords + q)] = (t == 0 ? c.y1 : c.y2)[static_cast<std::size_t>(q)];
      x[t * kRecords + q][t * kHerds + c.herd[static_cast<std::size_t>(q)] - 1] = 1.0;
      for (int s = 0; s < 2; ++s) {
        for (int w = 0; w < kRecords; ++w)
          v[t * kRecords + q][s * kRecords + w] = kk[t][s] * c.h[animal_of(q)][animal_of(w)] + (q == w ? rr[t][s] : 0.0);
        for (int i = 0; i < kAnimals; ++i) khz[s * kAnimals + i][t * kRecords + q] = kk[s][t] * c.h[i][animal_of(q)];
      }
    }
  const Matrix vi = inverse(v);
  Matrix xvx = zeros(nx), vix = zeros(n, nx);
  for (int i = 0; i < n; ++i)
    for (int a = 0; a < nx; ++a)
      for (int j = 0; j < n; ++j) vix[i][a] += vi[i][j] * x[j][a];
  for (int a = 0; a < nx; ++a)
    for (int b = 0; b < nx; ++b)
      for (int i = 0; i < n; ++i) xvx[a][b] += x[i][a] * vix[i][b];
  std::vector<double> xvy(nx, 0.0), viy(n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) viy[static_cast<std::size_t>(i)] += vi[i][j] * y[static_cast<std::size_t>(j)];
  for (int a = 0; a < nx; ++a)
    for (int i = 0; i < n; ++i) xvy[static_cast<std::size_t>(a)] += x[i][a] * viy[static_cast<std::size_t>(i)];
  const std::vector<double> b = solve(xvx, xvy);
  std::vector<double> py = viy;
  for (int i = 0; i < n; ++i)
    for (int a = 0; a < nx; ++a) py[static_cast<std::size_t>(i)] -= vix[i][a] * b[static_cast<std::size_t>(a)];
  std::vector<double> u(na, 0.0);
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < n; ++j) u[static_cast<std::size_t>(i)] += khz[i][j] * py[static_cast<std::size_t>(j)];
  return u;
}

// The VAR lines of point p, all its digits.
std::string var_lines(const Point& p) {
  std::ostringstream par;
  par.precision(17);
  par << "VAR animal 2\n" << p.k[0] << " " << p.k[1] << "\n" << p.k[2] << "\nVAR residual 2\n" << p.r[0] << " " << p.r[1]
      << "\n" << p.r[2] << "\n";
  return par.str();
}

std::string var_lines(double unit) {
  std::ostringstream par;
  par.precision(17);
  const double u2 = unit * unit;
  par << "VAR animal 2\n" << u2 << " " << 0.3 * u2 << "\n" << 0.5 * u2 << "\nVAR residual 2\n" << 1.5 * u2 << " "
      << 0.3 * u2 << "\n" << u2 << "\n";
  return par.str();
}

void write_records(const TempDir& dir, const Case& c) {
  std::ostringstream dat;
  dat.precision(17);
  for (int q = 0; q < kRecords; ++q)
    dat << q + 1 << " " << animal_of(q) + 1 << " " << c.herd[static_cast<std::size_t>(q)] << " "
        << c.y1[static_cast<std::size_t>(q)] << " " << c.y2[static_cast<std::size_t>(q)] << "\n";
  dir.write("d.dat", dat.str());
}

// The parameter file: the data, the lines between the data and the
// analysis (the pedigree), the animal effect's form and the VAR lines.
std::string parameter_file(const std::string& peds, const std::string& form, double unit) {
  return "DATA d.dat\nid\nanimal " + std::to_string(kAnimals) + "\nherd 3\ny1\ny2\nEND\n" + peds +
         "ANALYSIS MUV 2\nMODEL EQ\nSUBJ id\nFIX herd\nRAN animal " + form +
         "\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n" + var_lines(unit);
}

// The estimation's files: the pedigree with the animal types (2 for a
// genotyped animal), the additions (lower triangle, by the running numbers
// of the pedigree) and log |H|; special: further lines of the SPECIAL
// block.
void write_estimation(const TempDir& dir, const Case& c, double unit, const std::string& special = "") {
  write_records(dir, c);
  std::ostringstream ped;
  for (const auto& [i, s, d] : pedigree())
    ped << i << " " << s << " " << d << " " << (std::count(c.geno.begin(), c.geno.end(), i) ? 2 : 1) << "\n";
  dir.write("p.ped", ped.str());
  {
    base::RecordWriter out((dir.path() / "H22grm.bin").string());
    const int m = static_cast<int>(c.geno.size());
    for (int i = 0; i < m; ++i)
      for (int j = 0; j <= i; ++j)
        out.write(std::int32_t{c.geno[static_cast<std::size_t>(i)]}, std::int32_t{c.geno[static_cast<std::size_t>(j)]},
                  c.add[i][j]);
  }
  char det[64];
  std::snprintf(det, sizeof det, "%.17g\n", c.logdet_h);
  dir.write("deth.dat", det);
  dir.write("m.par", parameter_file("PEDS p.ped\n", "HIN", unit) + "SPECIAL\nHINV DET\n" + special + "END\n");
}

// The single-step solve's files: the whole H-inverse as a user's inverse
// (log |H| first, then the lower triangle), its codes with the animal
// types.
void write_single_step(const TempDir& dir, const Case& c, double unit) {
  write_records(dir, c);
  std::ostringstream gin, codes;
  gin.precision(17);
  gin << c.logdet_h << "\n";
  for (int i = 0; i < kAnimals; ++i) {
    codes << i + 1 << " " << i + 1 << " " << (std::count(c.geno.begin(), c.geno.end(), i + 1) ? 2 : 1) << "\n";
    for (int j = 0; j <= i; ++j)
      if (c.hinv[i][j] != 0.0) gin << j + 1 << " " << i + 1 << " " << c.hinv[i][j] << "\n";
  }
  dir.write("animal.gin", gin.str());
  dir.write("animal.codes", codes.str());
  dir.write("m.par", parameter_file("", "GIN", unit));
}

struct Stored {
  double logl = 0.0;
  Point p{};
};

// BestPoint: log L, then the residual matrix and the animal matrix (upper
// triangles).
Stored stored_point(const TempDir& dir) {
  Stored s;
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  if (lines.size() < 3 || lines[1].size() < 3 || lines[2].size() < 3) return s;
  s.logl = lines[0][0];
  s.p.r = {lines[1][0], lines[1][1], lines[1][2]};
  s.p.k = {lines[2][0], lines[2][1], lines[2][2]};
  return s;
}

// The row at zero of K given row 1: k22 - k12^2 / k11.
double second_pivot(const Point& p) { return p.k[2] - p.k[1] * p.k[1] / p.k[0]; }

// BestPoint as an earlier version wrote it: the row at zero of the animal
// matrix at the pivot of a row at zero in the equations (stored_zero_rows.h);
// empty where the file does not hold the point.
std::string earlier_version(const std::string& written) {
  const auto lines = numbers_by_line(written);
  const auto units = bestpoint_units(written);
  if (lines.size() < 3 || lines[1].size() < 3 || lines[2].size() < 3 || units.size() != 2) return "";
  double g[2][2] = {{lines[2][0], lines[2][1]}, {lines[2][1], lines[2][2]}};
  rows_at_zero_at_their_pivot(2, [&](int i, int j) -> double& { return g[i][j]; }, units, {lines[1][0], lines[1][2]});
  if (!(g[1][1] > lines[2][2])) return "";
  return with_bestpoint_line(written, 2, {g[0][0], g[0][1], g[1][1]});
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// Animal solutions by (animal, trait) of a random-effect solution file.
std::map<std::pair<int, int>, double> animal_solutions(const std::string& text) {
  std::map<std::pair<int, int>, double> s;
  bool first = true;
  for (const auto& w : words_by_line(text)) {
    if (first) {
      first = false;
      continue;
    }
    if (w.size() >= 4) s[{std::stoi(w[1]), std::stoi(w[2])}] = std::stod(w[3]);
  }
  return s;
}

// The solutions of a run from BestPoint of an earlier version against
// those of the same run from BestPoint as written (of the same point):
// the same printed numbers (the solutions of the same equations, to far
// below the six printed digits), up to 1e-9 of the largest.
void expect_same_solutions(const std::map<std::pair<int, int>, double>& sol,
                           const std::map<std::pair<int, int>, double>& written, double biggest) {
  ASSERT_EQ(sol.size(), written.size());
  int bad = 0;
  for (const auto& [at, v] : sol) {
    const auto w = written.find(at);
    ASSERT_NE(w, written.end()) << "animal " << at.first << " trait " << at.second;
    if (!(std::abs(v - w->second) <= 1e-9 * biggest) && ++bad <= 6)
      ADD_FAILURE() << "animal " << at.first << " trait " << at.second << ": " << v << ", from BestPoint as written "
                    << w->second;
  }
  EXPECT_EQ(bad, 0);
}

// The case in unit and its dense maximum, where log L falls out of rank 1.
struct AtTheMaximum {
  Case c;
  Point top;
  double maximum = 0.0;
};

void at_the_maximum(double unit, AtTheMaximum& m) {
  m.c = make_case(unit);
  const Case& c = m.c;
  m.top = dense_maximum(c, {unit, 0.6 * unit, 1.4 * unit * unit, 0.5 * unit * unit, 0.9 * unit * unit});
  const Point& top = m.top;
  m.maximum = dense_logl(c, top);
  // log L falls out of rank 1: along K + t v v', v orthogonal to the
  // column of K (a one-sided difference of a thousandth of k11).
  Point up = top;
  const double t = 1e-3 * top.k[0], norm = top.k[0] * top.k[0] + top.k[1] * top.k[1];
  up.k[0] += t * top.k[1] * top.k[1] / norm;
  up.k[1] -= t * top.k[0] * top.k[1] / norm;
  up.k[2] += t * top.k[0] * top.k[0] / norm;
  ASSERT_LT(dense_logl(c, up), m.maximum - 1e-6);
}

// Each unit of the records, and each of the walks (each maximiser, the
// runs from the estimation's point, the single-step solves), a test of
// its own: a unit of the records and a maximiser.
struct UnitAndRoad {
  double unit;
  const char* road;
};

void PrintTo(const UnitAndRoad& c, std::ostream* os) { *os << "records times " << c.unit << ", " << c.road; }

class SingleStepMaximiser : public ::testing::TestWithParam<UnitAndRoad> {};

TEST_P(SingleStepMaximiser, ReachesTheMaximum) {
  OneThread one;
  const double unit = GetParam().unit;
  const char* road = GetParam().road;
  AtTheMaximum at;
  ASSERT_NO_FATAL_FAILURE(at_the_maximum(unit, at));
  const Case& c = at.c;
  const double maximum = at.maximum;
  SCOPED_TRACE(road);
  TempDir dir;
  write_estimation(dir, c, unit);
  const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
  ASSERT_EQ(r.status, 0) << tail(r.out);
  const Stored s = stored_point(dir);
  EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
  EXPECT_NEAR(dense_logl(c, s.p), maximum, 1e-6) << dir.read("BestPoint");
}

std::vector<UnitAndRoad> every_unit_and_road() {
  std::vector<UnitAndRoad> cases;
  for (const double unit : {0.007, 37.0})
    for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex"}) cases.push_back({unit, road});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Units, SingleStepMaximiser, ::testing::ValuesIn(every_unit_and_road()),
                         [](const ::testing::TestParamInfo<UnitAndRoad>& info) {
                           std::string road = info.param.road + 2;
                           road[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(road[0])));
                           return std::string(info.param.unit < 1.0 ? "RecordsTimes0_007_" : "RecordsTimes37_") + road;
                         });

class SingleStepRowsAtZero : public ::testing::TestWithParam<double> {};

TEST_P(SingleStepRowsAtZero, EveryRunFromThePointKeepsTheRowAtZero) {
  OneThread one;
  const double unit = GetParam();
  AtTheMaximum at;
  ASSERT_NO_FATAL_FAILURE(at_the_maximum(unit, at));
  const Case& c = at.c;
  const double maximum = at.maximum;
  TempDir dir;
  write_estimation(dir, c, unit);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
  ASSERT_EQ(r.status, 0) << tail(r.out);
  const std::string written = dir.read("BestPoint");
  const Stored first = stored_point(dir);
  EXPECT_NEAR(first.logl, maximum, 1e-6);
  // The row at zero written as 0 (to the printed digits of k22), and the
  // log L BestPoint states that of its matrices as written.
  EXPECT_LE(std::abs(second_pivot(first.p)), 1e-6 * first.p.k[2]) << written;
  EXPECT_NEAR(first.logl, dense_logl(c, first.p), 1e-7) << written;
  // The additions held in memory (INCORE HIN): the set-up again in the
  // factor form takes them as the first set-up did, and so does a
  // continuation.
  {
    SCOPED_TRACE("the additions in memory");
    TempDir mem;
    write_estimation(mem, c, unit, "INCORE HIN\n");
    for (const char* run : {"--aireml", "-c"}) {
      SCOPED_TRACE(run);
      const RunResult m = run_tarsil(mem.path(), {run, "--batch", "m.par"});
      ASSERT_EQ(m.status, 0) << tail(m.out);
      const Stored s = stored_point(mem);
      EXPECT_NEAR(s.logl, maximum, 1e-6) << mem.read("BestPoint");
      EXPECT_LE(std::abs(second_pivot(s.p)), 1e-6 * s.p.k[2]) << mem.read("BestPoint");
      EXPECT_NEAR(s.logl, dense_logl(c, s.p), 1e-7) << mem.read("BestPoint");
    }
  }
  const std::string earlier = earlier_version(written);
  ASSERT_FALSE(earlier.empty()) << written;
  const std::vector<double> blup = dense_blup(c, first.p);
  double biggest = 0.0;
  for (const double u : blup) biggest = std::max(biggest, std::abs(u));
  // The solutions of --blup -c from BestPoint as written; from the file
  // of an earlier version, the same point, the same printed solutions
  // (its pivot taken as written moved them by some 1e-5 of their size).
  std::map<std::pair<int, int>, double> from_written;
  for (const std::string& file : {written, earlier}) {
    SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
    each_run_from_point(dir, file, every_run_from_point(), "m.par", [&](const RunFromPoint& run, const RunResult& m) {
      EXPECT_EQ(m.out.find("the file was changed after it was written"), std::string::npos) << tail(m.out);
      if (run.options[0] == "--like1") {
        EXPECT_NEAR(printed_logl(m), maximum, 1e-6);
      }
      const Stored s = stored_point(dir);
      EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(dense_logl(c, s.p), maximum, 1e-6) << dir.read("BestPoint");
      if (run.estimates && run.options[0] == "-c") {
        EXPECT_LE(std::abs(second_pivot(s.p)), 1e-6 * s.p.k[2]) << dir.read("BestPoint");
        EXPECT_NEAR(s.logl, dense_logl(c, s.p), 1e-7);
      }
      if (run.options[0] == "--blup") {
        const auto sol = animal_solutions(dir.read("RnSoln_animal.dat"));
        ASSERT_EQ(sol.size(), 2u * kAnimals);
        for (const auto& [at, v] : sol)
          EXPECT_NEAR(v, blup[static_cast<std::size_t>((at.second - 1) * kAnimals + at.first - 1)], 1e-6 * biggest)
              << "animal " << at.first << " trait " << at.second;
        if (file == written) from_written = sol;
        else
          expect_same_solutions(sol, from_written, biggest);
      }
    });
  }
}

TEST_P(SingleStepRowsAtZero, TheSingleStepSolveTakesThePoint) {
  OneThread one;
  const double unit = GetParam();
  AtTheMaximum at;
  ASSERT_NO_FATAL_FAILURE(at_the_maximum(unit, at));
  const Case& c = at.c;
  const double maximum = at.maximum;
  // The single-step solve from the point of the same estimation with the
  // whole H-inverse given (which reaches the same maximum): converged at
  // a criterion of 1e-12 under the SSOR and the block preconditioners,
  // at the dense BLUP.
  TempDir ss;
  write_single_step(ss, c, unit);
  const RunResult e = run_tarsil(ss.path(), {"--batch", "m.par"});
  ASSERT_EQ(e.status, 0) << tail(e.out);
  const std::string point = ss.read("BestPoint");
  const Stored given = stored_point(ss);
  EXPECT_NEAR(given.logl, maximum, 1e-6) << point;
  EXPECT_LE(std::abs(second_pivot(given.p)), 1e-6 * given.p.k[2]) << point;
  const std::vector<double> want = dense_blup(c, given.p);
  double biggest = 0.0;
  for (const double u : want) biggest = std::max(biggest, std::abs(u));
  // From BestPoint as written and as an earlier version wrote it, and
  // at the values of the point copied into the parameter file.
  const std::string as_given = ss.read("m.par");
  const std::string copied = as_given.substr(0, as_given.find("VAR animal")) + var_lines(given.p);
  std::map<std::string, std::map<std::pair<int, int>, double>> solved_from_written;
  for (const std::string& file : {point, earlier_version(point), std::string()}) {
    SCOPED_TRACE(file == point ? "BestPoint as written"
                 : file.empty() ? "the point in the parameter file"
                                : "BestPoint of an earlier version");
    for (const char* solver : {"--s1step12", "--s1stepb12", "--s2step12"}) {
      SCOPED_TRACE(solver);
      ss.write("BestPoint", file.empty() ? point : file);
      ss.write("m.par", file.empty() ? copied : as_given);
      std::filesystem::remove(ss.path() / "RnSoln_animal.dat");
      std::vector<std::string> args = {solver, "--batch", "m.par"};
      if (!file.empty()) args.insert(args.begin() + 1, "-c");
      const RunResult m = run_tarsil(ss.path(), args);
      ASSERT_EQ(m.status, 0) << tail(m.out);
      EXPECT_NE(m.out.find("Iterative solution converged"), std::string::npos) << tail(m.out);
      const auto sol = animal_solutions(ss.read("RnSoln_animal.dat"));
      ASSERT_EQ(sol.size(), 2u * kAnimals);
      for (const auto& [k, v] : sol)
        EXPECT_NEAR(v, want[static_cast<std::size_t>((k.second - 1) * kAnimals + k.first - 1)], 1e-6 * biggest)
            << "animal " << k.first << " trait " << k.second;
      if (file == point)
        solved_from_written[solver] = sol;
      else if (!file.empty())
        expect_same_solutions(sol, solved_from_written[solver], biggest);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Units, SingleStepRowsAtZero, ::testing::Values(0.007, 37.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return std::string(info.param < 1.0 ? "RecordsTimes0_007" : "RecordsTimes37");
                         });

}  // namespace
}  // namespace tarsil::testing
