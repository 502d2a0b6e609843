// A diagonal matrix with a variance at zero beside another random effect:
// two traits on fifteen groups of six records, the groups' effects of a
// diagonal matrix (VAR grp 2 DIA) whose trait 2 variance lies at zero at
// the REML maximum (the group means of trait 2 drawn closer together than
// its records within groups allow), and crossed with them twelve blocks
// of a full matrix of two traits (VAR blk 2), every record in block
// 1 + i mod 12. AI-REML holds the variance at the limit for small pivots
// first; set to zero there, log L rises above the best point, from which
// the estimation goes on in the factor form. The dense REML log L of the
// two traits (V from the groups' variances, the blocks' matrix and the
// residual matrix, a mean for each trait) gives the maximum over the
// semi-definite matrices: trait 2's group variance at 0, the others by
// Newton steps on central differences. Every maximiser reaches it within
// 1e-6, in two units of the records; the estimation's files state the
// point itself (the variance 0 in BestPoint, in the estimates summary
// among the components, trait 2's group solutions 0, the rows of the
// variance in AvInfoParms 0), and every run from BestPoint keeps it, from
// the file as written and from an earlier version's file that holds the
// variance at 1e-8 of its trait's variance.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "central_differences.h"
#include "dense_loglike.h"
#include "lcg.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

constexpr int kGroups = 15, kPerGroup = 6, kRecords = kGroups * kPerGroup, kBlocks = 12;

int block_of(int i) { return i % kBlocks; }

struct Records {
  std::vector<double> y1, y2;  // group by group
};

// Trait 1: a group effect of variance 4 and a block effect; trait 2: each
// record less 0.8 of its group's mean deviation, plus a block effect
// correlated with trait 1's (times the unit).
Records records(double unit) {
  Lcg r{20270105};
  std::array<double, kBlocks> b1{}, b2{};
  for (int k = 0; k < kBlocks; ++k) {
    b1[static_cast<std::size_t>(k)] = 1.5 * r.normal();
    b2[static_cast<std::size_t>(k)] = 0.6 * b1[static_cast<std::size_t>(k)] + 1.2 * r.normal();
  }
  Records d;
  for (int g = 0; g < kGroups; ++g) {
    const double a = 2.0 * r.normal();
    std::array<double, kPerGroup> e{};
    double mean = 0.0;
    for (double& x : e) mean += (x = 2.0 * r.normal()) / kPerGroup;
    for (int k = 0; k < kPerGroup; ++k) {
      const auto b = static_cast<std::size_t>(block_of(g * kPerGroup + k));
      d.y1.push_back(unit * (10.0 + a + b1[b] + 1.5 * r.normal()));
      d.y2.push_back(unit * (20.0 + e[static_cast<std::size_t>(k)] - 0.8 * mean + b2[b]));
    }
  }
  return d;
}

// The parameters: the group variances v1, v2, the blocks' matrix b11, b12,
// b22 and the residual matrix r11, r12, r22.
using Point = std::array<double, 8>;

// Dense REML log L (-1/2 of -2 log L), -1e300 where a matrix is not
// semi-definite (the residual's not definite).
double dense_logl(const Records& d, const Point& p) {
  if (!(p[0] >= 0.0 && p[1] >= 0.0 && p[2] >= 0.0 && p[4] >= 0.0 && p[2] * p[4] >= p[3] * p[3] && p[5] > 0.0 &&
        p[5] * p[7] > p[6] * p[6]))
    return -1e300;
  const int n = 2 * kRecords;
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * 3, 0.0);
  auto at = [&](int i, int j) -> double& { return v[static_cast<std::size_t>(j) * n + i]; };
  for (int i = 0; i < kRecords; ++i) {
    for (int j = 0; j < kRecords; ++j) {
      if (i / kPerGroup == j / kPerGroup) {
        at(i, j) += p[0];
        at(kRecords + i, kRecords + j) += p[1];
      }
      if (block_of(i) == block_of(j)) {
        at(i, j) += p[2];
        at(i, kRecords + j) += p[3];
        at(kRecords + i, j) += p[3];
        at(kRecords + i, kRecords + j) += p[4];
      }
    }
    at(i, i) += p[5];
    at(kRecords + i, kRecords + i) += p[7];
    at(i, kRecords + i) += p[6];
    at(kRecords + i, i) += p[6];
    xy[static_cast<std::size_t>(i)] = 1.0;
    xy[static_cast<std::size_t>(n) + kRecords + i] = 1.0;
    xy[static_cast<std::size_t>(2 * n) + i] = d.y1[static_cast<std::size_t>(i)];
    xy[static_cast<std::size_t>(2 * n) + kRecords + i] = d.y2[static_cast<std::size_t>(i)];
  }
  return -0.5 * reml_minus2logl(std::move(v), xy, n, 2);
}

// The maximum with v2 at 0 (Newton steps on central differences in the
// others from unit^2 times G = (4, 0), B = (2, 0; 1), E = (2, 0.1; 3)),
// and its log L; log L falls out of v2
// = 0 (raised to 1e-3 of v1, by more than 1e-6), and the blocks' matrix
// there is definite.
void dense_maximum_at_zero(const Records& d, double unit, Point& top, double& maximum) {
  const double u2 = unit * unit;
  Point x{4.0 * u2, 0.0, 2.0 * u2, 0.0, 1.0 * u2, 2.0 * u2, 0.1 * u2, 3.0 * u2};
  const std::vector<std::size_t> free{0, 2, 3, 4, 5, 6, 7};
  const auto logl = [&](const Point& p) { return dense_logl(d, p); };
  top = newton_on_differences(logl, x, free, [&](const Point& y) {
    std::vector<double> h;
    for (const std::size_t a : free) h.push_back(1e-4 * (std::abs(y[a]) + 1e-3 * std::abs(y[5])));
    return h;
  });
  maximum = dense_logl(d, top);
  Point up = top;
  up[1] = 1e-3 * top[0];
  ASSERT_LT(dense_logl(d, up), maximum - 1e-6);
  ASSERT_GT(top[2] * top[4] - top[3] * top[3], 1e-3 * top[2] * top[4]);
}

// The case's files: starting values unit^2 times G = (1, 1), B = (1, 0.1;
// 1), E = (2, 0.1; 3); FORCE-SE for the solutions' errors.
void write_case(const TempDir& dir, const Records& d, double unit) {
  const double u2 = unit * unit;
  std::ostringstream dat;
  dat.precision(17);
  for (int i = 0; i < kRecords; ++i)
    dat << i + 1 << " " << 1 + i / kPerGroup << " " << 1 + block_of(i) << " 1 " << d.y1[static_cast<std::size_t>(i)]
        << " " << d.y2[static_cast<std::size_t>(i)] << "\n";
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par.precision(17);
  par << "DATA d.dat\nid\ngrp " << kGroups << "\nblk " << kBlocks << "\none 1\ny1\ny2\nEND\nANALYSIS MUV 2\n"
      << "MODEL EQ\nSUBJ id\nFIX one\nRAN grp IDE\nRAN blk IDE\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
      << "VAR grp 2 DIA\n" << u2 << "\n" << u2 << "\nVAR blk 2\n" << u2 << " " << 0.1 * u2 << "\n" << u2 << "\n"
      << "VAR residual 2\n" << 2.0 * u2 << " " << 0.1 * u2 << "\n" << 3.0 * u2 << "\nSPECIAL\nFORCE-SE\nEND\n";
  dir.write("m.par", par.str());
}

// The case for the dense reference's check of the result files at the
// program's point (the parameter file's model, its starting values).
reference::Description description(const Records& d, double unit) {
  using namespace reference;
  const double u2 = unit * unit;
  Description r;
  r.title = "groups beside blocks";
  r.ntraits = 2;
  r.columns = {{"id", 0}, {"grp", kGroups}, {"blk", kBlocks}, {"one", 1}, {"y1", 0}, {"y2", 0}};
  r.trait_columns = {"y1", "y2"};
  r.missing = {-99, -99};
  r.subject = "id";
  for (int i = 0; i < kRecords; ++i)
    r.lines.push_back({0, {double(i + 1), double(1 + i / kPerGroup), double(1 + block_of(i)), 1.0,
                           d.y1[static_cast<std::size_t>(i)], d.y2[static_cast<std::size_t>(i)]}});
  r.fixed = {{"one", "", {}}};
  r.randoms = {{"grp", Structure::identity, {}}, {"blk", Structure::identity, {}}};
  CovarianceMatrix g{{0}, from_upper(2, {u2, 0.0, u2})};
  g.diagonal = true;
  r.matrices = {g, {{1}, from_upper(2, {u2, 0.1 * u2, u2})}};
  r.residual = {{0, 0, from_upper(2, {2.0 * u2, 0.1 * u2, 3.0 * u2})}};
  r.unit = unit;
  return r;
}

// The files of the run in dir against the dense reference at its point:
// log L, the solutions, the summary's components and parameters with their
// sampling errors, AvInfoParms and AvInfoCovs against the reference's
// information (J' AI J in the parameters), and the point at the maximum
// over the semi-definite matrices.
void expect_files_at_reference(const Records& d, double unit, const TempDir& dir) {
  ReferenceCheck o;
  o.estimates = true;
  o.rows_as_written = true;
  const reference::Differences diffs = check_with_reference(description(d, unit), dir.path(), o);
  EXPECT_TRUE(diffs.empty()) << diffs.text();
}

struct Stored {
  double logl = 0.0;
  Point p{};
};

// BestPoint: log L, the residual matrix (upper triangle), the group
// variances, the blocks' matrix.
Stored stored_point(const TempDir& dir) {
  Stored s;
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  if (lines.size() < 4 || lines[1].size() < 3 || lines[2].size() < 2 || lines[3].size() < 3) return s;
  s.logl = lines[0][0];
  s.p = {lines[2][0], lines[2][1], lines[3][0], lines[3][1], lines[3][2], lines[1][0], lines[1][1], lines[1][2]};
  return s;
}

// The pivot at which earlier versions stored trait 2's variance at zero:
// 1e-8 of the variance of its records.
double stored_pivot(const Records& d) {
  double mean = 0.0, ss = 0.0;
  for (const double y : d.y2) mean += y / kRecords;
  for (const double y : d.y2) ss += (y - mean) * (y - mean);
  return 1e-8 * ss / (kRecords - 1);
}

// The rounding of a number printed to ten significant digits.
double printed_rounding(double x) { return 0.5 * std::pow(10.0, std::floor(std::log10(std::abs(x))) - 9.0); }

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The solutions of RnSoln_grp.dat of trait t (its lines: run number, code,
// trait, solution...).
std::vector<double> group_solutions(const TempDir& dir, int t) {
  std::vector<double> out;
  for (const auto& l : numbers_by_line(dir.read("RnSoln_grp.dat")))
    if (l.size() >= 4 && static_cast<int>(l[2]) == t) out.push_back(l[3]);
  return out;
}

// The number of the parameter of trait 2's group variance in the estimates
// summary's table ("CHOL A 2 2"), 0 where it is not there.
int variance_parameter(const std::string& summary) {
  for (const auto& w : words_by_line(summary))
    if (w.size() >= 5 && w[1] == "CHOL" && w[2] == "A" && w[3] == "2" && w[4] == "2") return std::stoi(w[0]);
  return 0;
}

// The files of an estimation or a continuation state its point: trait 2's
// group variance 0 in the summary's components, its group solutions 0,
// and its row and column of AvInfoParms 0 (a constant of the point).
void expect_files_of_the_point(const TempDir& dir) {
  const std::string summary = dir.read("SumEstimates.out");
  bool listed = false;
  for (const auto& w : words_by_line(summary))
    if (w.size() >= 7 && w[1] == "COVS" && w[2] == "A" && w[3] == "2" && w[4] == "2") {
      listed = true;
      EXPECT_EQ(std::stod(w[5]), 0.0) << summary;
    }
  EXPECT_TRUE(listed) << summary;
  const std::vector<double> u2 = group_solutions(dir, 2), u1 = group_solutions(dir, 1);
  EXPECT_EQ(u1.size(), static_cast<std::size_t>(kGroups));
  EXPECT_EQ(u2.size(), static_cast<std::size_t>(kGroups));
  for (const double u : u2) EXPECT_EQ(u, 0.0) << dir.read("RnSoln_grp.dat");
  const int p = variance_parameter(summary);
  ASSERT_GT(p, 0) << summary;
  int seen = 0;
  for (const auto& l : numbers_by_line(dir.read("AvInfoParms")))
    if (l.size() == 3 && (static_cast<int>(l[0]) == p || static_cast<int>(l[1]) == p)) {
      ++seen;
      EXPECT_EQ(l[2], 0.0) << "AvInfoParms " << l[0] << " " << l[1];
    }
  EXPECT_EQ(seen, 8);  // the 8 parameters
}

TEST(DiagonalBesideEffectRowsAtZero, EveryMaximiserAndEveryRunFromThePointAboveTheBest) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    Point top{};
    double maximum = 0.0;
    ASSERT_NO_FATAL_FAILURE(dense_maximum_at_zero(d, unit, top, maximum));
    for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex"}) {
      SCOPED_TRACE(road);
      TempDir dir;
      write_case(dir, d, unit);
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      const Stored s = stored_point(dir);
      EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
    }
    // AI-REML: the variance held at the limit, set to zero above the best
    // point, goes on in the factor form.
    TempDir dir;
    write_case(dir, d, unit);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const std::string said = as_one_line(r.out);
    EXPECT_NE(said.find("set to zero, AI-REML goes on at lower rank"), std::string::npos) << tail(r.out);
    EXPECT_NE(said.find("the equations are set up again with the random effects through the factors"),
              std::string::npos)
        << tail(r.out);
    const Stored first = stored_point(dir);
    EXPECT_EQ(first.p[1], 0.0) << dir.read("BestPoint");
    EXPECT_NEAR(first.logl, maximum, 1e-6);
    // The log L BestPoint states is that of its matrices as written, within
    // the rounding of its ten printed digits.
    EXPECT_NEAR(first.logl, dense_logl(d, first.p), printed_rounding(first.logl)) << dir.read("BestPoint");
    expect_files_of_the_point(dir);
    expect_files_at_reference(d, unit, dir);
    const std::string written = dir.read("BestPoint");
    const std::string earlier = with_bestpoint_line(written, 2, {first.p[0], stored_pivot(d)});
    for (const std::string& file : {written, earlier}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      each_run_from_point(dir, file, every_run_from_point(), "m.par", [&](const RunFromPoint& run, const RunResult& c) {
        if (run.options[0] == "--like1") {
          EXPECT_NEAR(printed_logl(c), maximum, 1e-6);
        }
        const Stored s = stored_point(dir);
        EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
        EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
        if (run.options[0] == "--blup") {
          for (const double u : group_solutions(dir, 2)) EXPECT_EQ(u, 0.0) << dir.read("RnSoln_grp.dat");
        }
        if (run.estimates && run.options[0] == "-c") {
          EXPECT_EQ(s.p[1], 0.0) << dir.read("BestPoint");
          EXPECT_NEAR(s.logl, dense_logl(d, s.p), printed_rounding(s.logl)) << dir.read("BestPoint");
          expect_files_of_the_point(dir);
          expect_files_at_reference(d, unit, dir);
        }
      });
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
