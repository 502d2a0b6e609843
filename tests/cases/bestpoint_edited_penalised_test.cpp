// The BestPoint of a penalised estimation changed by hand is not believed:
// a continuation evaluates its matrices, says which of the two log L of its
// first line (penalised, unpenalised) is not theirs, and replaces the file.
// The log L of the matrices are checked against the three-trait example's
// model formed densely and its penalty on the canonical eigenvalues.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "dense_nrm.h"
#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

constexpr double factor = 10.0;

// The lines of a file, and the file again from its lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

std::vector<double> values(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> v;
  for (std::string w; in >> w;) v.push_back(std::strtod(w.c_str(), nullptr));
  return v;
}

// A line of values with value i (0-based) replaced.
std::string replaced(const std::string& line, std::size_t i, double x) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", x);
  w.at(i) = text;
  std::string s;
  for (const std::string& t : w) s += " " + t;
  return s;
}

// The upper triangle by rows of a 3 x 3 matrix as a full matrix.
std::vector<double> full3(const std::vector<double>& half) {
  std::vector<double> m(9);
  int h = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j, ++h) m[static_cast<std::size_t>(j) * 3 + i] = m[static_cast<std::size_t>(i) * 3 + j] = half[static_cast<std::size_t>(h)];
  return m;
}

// -2 log L of the example (records trait, animal, hys, sex, age, y; hys,
// sex and age within trait) at residual and genetic matrices e and g, up
// to a constant: X is taken as an orthonormal basis of its columns.
double minus2logl(const std::string& dat, const std::string& ped, const std::vector<double>& e,
                  const std::vector<double>& g) {
  const CodedRelationships rel = tabular_nrm_of_codes(ped);
  const std::size_t na = rel.ids.size();
  std::vector<std::array<double, 6>> recs;
  std::istringstream in(dat);
  for (std::array<double, 6> r{}; in >> r[0] >> r[1] >> r[2] >> r[3] >> r[4] >> r[5];) recs.push_back(r);
  const int n = static_cast<int>(recs.size());
  std::map<std::pair<int, int>, std::size_t> col;
  std::vector<std::vector<double>> xcols;
  auto column = [&](int key1, int key2) -> std::vector<double>& {
    auto [it, fresh] = col.emplace(std::make_pair(key1, key2), xcols.size());
    if (fresh) xcols.emplace_back(static_cast<std::size_t>(n), 0.0);
    return xcols[it->second];
  };
  for (int r = 0; r < n; ++r) {
    const auto& w = recs[static_cast<std::size_t>(r)];
    const int t = static_cast<int>(w[0]);
    column(t, static_cast<int>(w[2]))[static_cast<std::size_t>(r)] = 1.0;
    column(10 + t, static_cast<int>(w[3]))[static_cast<std::size_t>(r)] = 1.0;
    column(20 + t, 0)[static_cast<std::size_t>(r)] = w[4];
  }
  // P is the same for X and an orthonormal basis of its columns.
  const std::vector<std::vector<double>> q = orthonormal_columns(xcols);
  const int p = static_cast<int>(q.size());
  const std::vector<double> ef = full3(e), gf = full3(g);
  std::vector<double> v(static_cast<std::size_t>(n) * n), xy(static_cast<std::size_t>(n) * (p + 1));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const auto& ri = recs[static_cast<std::size_t>(i)];
      const auto& rj = recs[static_cast<std::size_t>(j)];
      const std::size_t ti = static_cast<std::size_t>(ri[0]) - 1, tj = static_cast<std::size_t>(rj[0]) - 1;
      const std::size_t ai = static_cast<std::size_t>(rel.at.at(static_cast<int>(ri[1])));
      const std::size_t aj = static_cast<std::size_t>(rel.at.at(static_cast<int>(rj[1])));
      v[static_cast<std::size_t>(j) * n + i] = (ai == aj ? ef[tj * 3 + ti] : 0.0) + rel.a[aj * na + ai] * gf[tj * 3 + ti];
    }
  for (int k = 0; k < p; ++k)
    for (int r = 0; r < n; ++r) xy[static_cast<std::size_t>(k) * n + r] = q[static_cast<std::size_t>(k)][static_cast<std::size_t>(r)];
  for (int r = 0; r < n; ++r) xy[static_cast<std::size_t>(p) * n + r] = recs[static_cast<std::size_t>(r)][5];
  return reml_minus2logl(v, xy, n, p);
}

// The penalty of the factor on the canonical eigenvalues of g against
// g + e, on their own scale: f / (2 q) x sum (lambda - mean lambda)^2.
double penalty(const std::vector<double>& e, const std::vector<double>& g) {
  std::vector<double> a = full3(g), b(9);
  const std::vector<double> ef = full3(e);
  for (std::size_t i = 0; i < 9; ++i) b[i] = a[i] + ef[i];
  std::vector<double> w(3), work(64);
  const int itype = 1, n = 3, lwork = 64;
  int info = 0;
  dsygv_(&itype, "N", "U", &n, a.data(), &n, b.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  const double mean = (w[0] + w[1] + w[2]) / 3.0;
  double s = 0.0;
  for (double x : w) s += (x - mean) * (x - mean);
  return factor / 6.0 * s;
}

TEST(BestPointEdited, PenalisedPointChangedByHandIsEvaluatedAndReplaced) {
  TempDir dir;
  for (const char* f : {"traits3.dat", "traits3.ped"})
    dir.write(f, read_file(source_path(std::string("examples/penalised/") + f)));
  std::string par = read_file(source_path("examples/penalised/penalised.par"));
  dir.write("p.par", par.substr(0, par.find("SPECIAL")) + "SPECIAL\nPENALTY CANEIG ORG 1\n10\nEND\n");
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "p.par"})));
  const std::vector<std::string> estimated = lines_of(dir.read("BestPoint"));
  ASSERT_EQ(estimated.size(), 3u);
  const std::vector<double> head = values(estimated[0]), e0 = values(estimated[1]), g = values(estimated[2]);
  ASSERT_GE(head.size(), 6u);
  ASSERT_EQ(e0.size(), 6u);
  ASSERT_EQ(g.size(), 6u);
  const double pen0 = head[0], plain0 = head[4];
  const std::string dat = dir.read("traits3.dat"), ped = dir.read("traits3.ped");
  const double dense0 = -0.5 * minus2logl(dat, ped, e0, g);
  EXPECT_NEAR(pen0, plain0 - penalty(e0, g), 1e-5);

  // The first residual variance raised by half, the first line left as
  // written.
  std::vector<double> e1 = e0;
  e1[0] *= 1.5;
  const double plain1 = plain0 - dense0 - 0.5 * minus2logl(dat, ped, e1, g), pen1 = plain1 - penalty(e1, g);
  ASSERT_LT(pen1, pen0 - 1.0);
  struct Case {
    const char* what;
    std::vector<std::string> file;
    std::string said;      // the note, empty: none
    double stored, own;    // the log L it names
  };
  const std::vector<Case> cases = {
      {"residual changed", {estimated[0], replaced(estimated[1], 0, e1[0]), estimated[2]}, "penalised log L", pen0, pen1},
      {"unpenalised log L changed", {replaced(estimated[0], 4, plain0 + 0.25), estimated[1], estimated[2]},
       "unpenalised log L", plain0 + 0.25, plain0},
      {"as written", estimated, "", 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("BestPoint", joined(c.file));
    const RunResult r = run_tarsil(dir.path(), {"-c", "--like1", "--batch", "p.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const std::size_t at = r.out.find("Note: \"BestPoint\" gives its point ");
    if (c.said.empty()) {
      EXPECT_EQ(at, std::string::npos) << r.out;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << r.out;
    const auto value_after = [&](const std::string& key) {
      const std::size_t k = r.out.find(key, at);
      EXPECT_NE(k, std::string::npos) << key << "\n" << r.out.substr(at, 300);
      return k == std::string::npos ? 0.0 : std::stod(r.out.substr(k + key.size()));
    };
    EXPECT_NEAR(value_after("gives its point " + c.said + " = "), c.stored, 1e-5);
    EXPECT_NEAR(value_after("but its matrices have " + c.said + " = "), c.own, 1e-5);
    EXPECT_NE(r.out.find("the file was changed after it was written"), std::string::npos);
    // The file holds the matrices at their own log L.
    const std::vector<std::string> now = lines_of(dir.read("BestPoint"));
    ASSERT_EQ(now.size(), 3u);
    const std::vector<double> h = values(now[0]), e = values(now[1]);
    ASSERT_GE(h.size(), 5u);
    ASSERT_EQ(e.size(), 6u);
    const std::vector<double> want = values(c.file[1]);
    EXPECT_NEAR(e[0], want[0], 1e-9 * want[0]);
    const double plain = plain0 - dense0 - 0.5 * minus2logl(dat, ped, e, g);
    EXPECT_NEAR(h[4], plain, 1e-5);
    EXPECT_NEAR(h[0], plain - penalty(e, g), 1e-5);
  }
}

}  // namespace
}  // namespace tarsil::testing
