// The identity of the analysis that the first line of BestPoint carries
// after its numbers: the records used, the key of the model (the data
// columns of its terms, their options, the traits and their missing
// codes, ...) and the key of the data (the values of the records used, the
// pedigree file, the files of general inverses). A change of a model line,
// of the records selected or of one line of the pedigree gives another
// identity; the same analysis with its data held in memory, with other
// starting values, other names of its columns or other run options gives
// the same one. A point of another model is not kept for, reported for or
// continued by another analysis of the same data.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "gryphon_dense.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The identity items of the first line of a best-point file: the records
// used, "model", its key, "data", its key.
std::vector<std::string> identity_of(const std::string& file) {
  std::istringstream in(file.substr(0, file.find('\n')));
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  if (w.size() < 5) return {};
  return std::vector<std::string>(w.end() - 5, w.end());
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const std::string herd_par = R"(DATA d.dat
animal
herd 10
x
u
bwt
END
PEDS p.ped
ANALYSIS UNI
MODEL
FIX herd
RAN animal NRM
TR bwt -99
END
VAR animal 1
1.0
VAR residual 1
1.0
)";
const std::string herd_ped = "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 3\n6 4 5\n7 4 3\n8 6 2\n";
// Record 5 has no birth weight: the analysis skips it.
const std::string herd_dat =
    "4 1 2.0 7 3.5\n5 2 3.0 1 4.0\n6 1 1.0 3 2.5\n7 2 4.0 2 3.0\n8 1 2.5 9 -99\n3 2 3.5 5 2.0\n1 1 1.5 4 3.2\n"
    "2 2 2.2 8 2.9\n";

TEST(BestPointIdentity, ChangesWithTheModelTheRecordsUsedAndThePedigree) {
  struct Case {
    const char* what;
    std::string par, dat, ped;
    std::vector<std::string> options;
    bool same_model, same_data;
    const char* records;
  };
  const std::string incore = "SPECIAL\nINCORE ALL\nEND\n";
  const Case cases[] = {
      {"the data, pedigree and inverse held in memory", herd_par + incore, herd_dat, herd_ped, {}, true, true, "7"},
      {"the records held in memory", herd_par + "SPECIAL\nINCORE RAW\nEND\n", herd_dat, herd_ped, {}, true, true, "7"},
      {"other starting values", replaced(herd_par, "VAR animal 1\n1.0", "VAR animal 1\n0.5"), herd_dat, herd_ped, {},
       true, true, "7"},
      {"another name of a column", replaced(herd_par, "\nu\n", "\nw\n"), herd_dat, herd_ped, {}, true, true, "7"},
      {"a value of the record the analysis skips", herd_par, replaced(herd_dat, "8 1 2.5 9 -99", "8 1 2.5 6 -99"),
       herd_ped, {}, true, true, "7"},
      {"the pedigree not pruned", herd_par, herd_dat, herd_ped, {"--noprune"}, true, true, "7"},
      {"a model line", replaced(herd_par, "FIX herd", "COV x(1)"), herd_dat, herd_ped, {}, false, true, "7"},
      {"another missing-value code", replaced(herd_par, "TR bwt -99", "TR bwt -98"), herd_dat, herd_ped, {}, false,
       false, "8"},
      {"the first five records only", herd_par, herd_dat, herd_ped, {"--nonly5"}, true, false, "5"},
      {"a birth weight", herd_par, replaced(herd_dat, "4 1 2.0 7 3.5", "4 1 2.0 7 3.6"), herd_ped, {}, true, false,
       "7"},
      {"one line of the pedigree", herd_par, herd_dat, replaced(herd_ped, "8 6 2", "8 6 3"), {}, true, false, "7"},
  };
  auto run = [](const std::string& par, const std::string& dat, const std::string& ped,
                const std::vector<std::string>& options) {
    TempDir dir;
    dir.write("m.par", par);
    dir.write("d.dat", dat);
    dir.write("p.ped", ped);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--like1", "--batch", "m.par"});
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_TRUE(ended_normally(r)) << r.out << r.err;
    return identity_of(dir.read("BestPoint"));
  };
  const std::vector<std::string> base = run(herd_par, herd_dat, herd_ped, {});
  ASSERT_EQ(base.size(), 5u);
  EXPECT_EQ(base[0], "7");
  EXPECT_EQ(base[1], "model");
  EXPECT_EQ(base[3], "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> id = run(c.par, c.dat, c.ped, c.options);
    ASSERT_EQ(id.size(), 5u);
    EXPECT_EQ(id[0], c.records);
    EXPECT_EQ(id[2] == base[2], c.same_model) << id[2];
    EXPECT_EQ(id[4] == base[4], c.same_data) << id[4];
  }
}

// -2 log L of bwt = birth year + mother code (linear and quadratic, about
// its mean) + animal + e on the example's files, formed densely.
double covariable_minus2logl(const std::string& ped_text, const std::string& dat_text, double va, double ve) {
  std::istringstream ped(ped_text);
  std::vector<std::array<int, 3>> p;
  std::map<int, int> at;
  for (int id, s, d; ped >> id >> s >> d;) {
    at[id] = static_cast<int>(p.size());
    p.push_back({id, s, d});
  }
  const int na = static_cast<int>(p.size());
  std::vector<double> a(static_cast<std::size_t>(na) * na, 0.0);
  auto A = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(j) * na + i]; };
  for (int i = 0; i < na; ++i) {
    const int s = p[static_cast<std::size_t>(i)][1] ? at.at(p[static_cast<std::size_t>(i)][1]) : -1;
    const int d = p[static_cast<std::size_t>(i)][2] ? at.at(p[static_cast<std::size_t>(i)][2]) : -1;
    for (int j = 0; j < i; ++j) A(i, j) = A(j, i) = (s >= 0 ? 0.5 * A(j, s) : 0.0) + (d >= 0 ? 0.5 * A(j, d) : 0.0);
    A(i, i) = 1.0 + (s >= 0 && d >= 0 ? 0.5 * A(s, d) : 0.0);
  }
  std::istringstream dat(dat_text);
  std::vector<int> animal, year;
  std::vector<double> mother, y;
  std::map<int, int> year_column;
  for (std::string line; std::getline(dat, line);) {
    std::istringstream l(line);
    std::vector<double> w;
    for (double x; l >> x;) w.push_back(x);
    if (w.size() < 6 || w[4] == -99) continue;
    animal.push_back(at.at(static_cast<int>(w[0])));
    mother.push_back(w[1]);
    year.push_back(static_cast<int>(w[2]));
    y.push_back(w[4]);
    year_column[static_cast<int>(w[2])] = 0;
  }
  const int n = static_cast<int>(y.size());
  double mean = 0.0;
  for (double m : mother) mean += m / n;
  int cols = 0;
  for (auto& [by, col] : year_column) col = cols++;
  const int p_cols = cols + 2;
  std::vector<double> xy(static_cast<std::size_t>(n) * (p_cols + 1), 0.0);
  for (int r = 0; r < n; ++r) {
    const std::size_t i = static_cast<std::size_t>(r);
    xy[static_cast<std::size_t>(year_column.at(year[i])) * n + r] = 1.0;
    const double dev = mother[i] - mean;
    xy[static_cast<std::size_t>(cols) * n + r] = dev;
    xy[static_cast<std::size_t>(cols + 1) * n + r] = dev * dev;
    xy[static_cast<std::size_t>(p_cols) * n + r] = y[i];
  }
  std::vector<double> v(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      v[static_cast<std::size_t>(j) * n + i] =
          va * A(animal[static_cast<std::size_t>(i)], animal[static_cast<std::size_t>(j)]) + (i == j ? ve : 0.0);
  return reml_minus2logl(std::move(v), xy, n, p_cols);
}

// The log L, var(e) and var(animal) of a best-point file.
std::array<double, 3> point_of(const std::string& file) {
  std::istringstream in(file);
  std::string first;
  std::getline(in, first);
  std::array<double, 3> b{std::stod(first), 0.0, 0.0};
  in >> b[1] >> b[2];
  return b;
}

// The example estimated, then the same data with FIX sex replaced by a
// regression on the mother's code (the same 2 parameters and number of
// equations, a lower log L): the second analysis stores its own point, as
// --best reports it; the first one's runs neither report it nor continue
// from it.
TEST(BestPointIdentity, PointOfAnotherModelOfTheSameData) {
  const OneThread one_thread;
  TempDir dir;
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  const std::string ped = dir.read("gryphon.ped"), dat = dir.read("gryphon.dat");
  dir.write("mother.par", replaced(dir.read("gryphon.par"), "FIX sex", "COV mother(2)"));
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "gryphon.par"})));
  const std::string estimated = dir.read("BestPoint");
  const std::array<double, 3> m = point_of(estimated);
  ASSERT_NEAR(m[0], -0.5 * gryphon_minus2logl(ped, dat, m[2], m[1]), 2e-6);

  // The other model at its starting values, below the stored log L: its
  // own point is stored.
  RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "mother.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const double start = -0.5 * covariable_minus2logl(ped, dat, 3.0, 4.0);
  ASSERT_LT(start, m[0]);
  EXPECT_NEAR(printed_logl(r), start, 1e-6 * std::abs(start));
  EXPECT_EQ(r.out.find("holds a better point"), std::string::npos) << r.out;
  const std::string other = dir.read("BestPoint");
  const std::array<double, 3> o = point_of(other);
  EXPECT_NEAR(o[0], start, 1e-6 * std::abs(start));
  EXPECT_NEAR(o[1], 4.0, 1e-12);
  EXPECT_NEAR(o[2], 3.0, 1e-12);
  EXPECT_EQ(identity_of(other)[4], identity_of(estimated)[4]);  // the same data
  EXPECT_NE(identity_of(other)[2], identity_of(estimated)[2]);  // another model

  // --best of the other model reports its point; that of the example
  // refuses it, and so does a continuation of the example.
  r = run_tarsil(dir.path(), {"--best", "--batch", "mother.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  char line[64];
  std::snprintf(line, sizeof line, " Maximum log L so far   =%18.3f", start);
  EXPECT_NE(dir.read("BestSoFar.out").find(line), std::string::npos) << dir.read("BestSoFar.out");
  for (const char* option : {"--best", "-c"}) {
    SCOPED_TRACE(option);
    r = run_tarsil(dir.path(), {option, "--batch", "gryphon.par"});
    EXPECT_TRUE(stopped_with(r, "File \"BestPoint\" holds a point of another model, not of this analysis"));
    EXPECT_NE(r.out.find(std::string(" ... ") + option + " needs the BestPoint of this analysis from a previous run"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(dir.read("BestPoint"), other);
  }
  // A single evaluation of the example replaces the point of the other
  // model, worse or not.
  r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const double example_start = -0.5 * gryphon_minus2logl(ped, dat, 3.0, 4.0);
  EXPECT_NEAR(point_of(dir.read("BestPoint"))[0], example_start, 1e-6 * std::abs(example_start));
  EXPECT_EQ(identity_of(dir.read("BestPoint")), identity_of(estimated));
}

}  // namespace
}  // namespace tarsil::testing
