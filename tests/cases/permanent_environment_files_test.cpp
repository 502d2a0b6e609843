// The result files of repeated records of two traits on one line (one to
// three lines an animal, values missing) with a permanent environmental
// effect carried with the residuals (RAN pe PEQ) and direct and maternal
// genetic effects (one 4 x 4 matrix), under RPTCOV TSELECT (the temporary
// residual shared by the values of one line) and INDESCR (by every pair of
// values of two traits of the animal; recoded by a team of threads). The
// dense model fits the permanent environment as a random effect of its
// own:
// RnSoln_pe.dat holds its BLUP with standard errors and accuracies,
// Residuals.dat the observation less every fitted effect (the permanent
// environment included) and the fitted value, line by line in the order of
// the data file; the genetic and the fixed solutions are those of the same
// model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "dense_nrm.h"
#include "dense_solutions.h"
#include "example_checks.h"
#include "lcg.h"
#include "run_tarsil.h"
#include "stored_zero_rows.h"

namespace tarsil::testing {
namespace {

constexpr double missing = -99.0;

struct Line {
  int animal = 0, dam = 0, time = 0, herd = 0;
  double y[2] = {0.0, 0.0};
};

struct Records {
  std::string ped;
  std::vector<Line> lines;
};

// Six sires and twenty dams without records; their hundred offspring, and
// sixty more of the same sires out of the first fifty of those, each with
// one to three lines numbered by the time column.
Records records() {
  Records d;
  Lcg r{4021};
  std::ostringstream ped;
  std::map<int, double> bv, mat;
  for (int i = 1; i <= 26; ++i) {
    ped << i << " 0 0\n";
    bv[i] = r.normal();
    mat[i] = 0.7 * r.normal();
  }
  for (int id = 27; id <= 186; ++id) {
    const int s = 1 + id % 6, dam = id <= 126 ? 7 + (id * 7) % 20 : 27 + (id * 3) % 50;
    ped << id << ' ' << s << ' ' << dam << '\n';
    const double a = 0.5 * (bv[s] + bv[dam]) + 0.7 * r.normal();
    bv[id] = a;
    mat[id] = 0.5 * (mat[s] + mat[dam]) + 0.5 * r.normal();
    const double pe1 = 0.7 * r.normal(), pe2 = 0.6 * r.normal();
    const int lines = 1 + static_cast<int>(3 * r.uniform());
    for (int t = 1; t <= lines; ++t) {
      Line l;
      l.animal = id;
      l.dam = dam;
      l.time = t;
      l.herd = 1 + static_cast<int>(3 * r.uniform());
      l.y[0] = 10.0 + 0.5 * l.herd + a + mat[dam] + pe1 + 1.1 * r.normal();
      l.y[1] = 20.0 + l.herd + 0.6 * a + 0.5 * mat[dam] + pe2 + 1.2 * r.normal();
      const double u = r.uniform();
      if (u < 0.15) l.y[0] = missing;
      else if (u < 0.3) l.y[1] = missing;
      d.lines.push_back(l);
    }
  }
  d.ped = ped.str();
  return d;
}

std::string par_text(const std::string& pairing) {
  return R"(DATA pq.dat
animal
dam
pe 200
time 5
herd 5
y1
y2
END
PEDS pq.ped
ANALYSIS MUV 2
MODEL EQ
FIX herd
RAN animal NRM
RAN dam NRM
RAN pe PEQ
TRAIT y1 1 -99
TRAIT y2 2 -99
END MODEL
VAR animal+dam 4
1.0 0.3 0.1 0.0
1.0 0.0 0.1
0.4 0.1
0.3
VAR pe 2
0.5 0.1
0.4
VAR residual 2
1.5 0.3
1.7
SPECIAL
RPTCOV )" + pairing + R"(
FORCE-SE
END
)";
}

// The data file; pe_code gives the code of the column of pe of each line.
template <class PeCode>
std::string data_text(const Records& d, PeCode pe_code) {
  std::ostringstream dat;
  dat.precision(10);
  for (const Line& l : d.lines)
    dat << l.animal << ' ' << l.dam << ' ' << pe_code(l) << ' ' << l.time << ' ' << l.herd << ' ' << l.y[0] << ' '
        << l.y[1] << '\n';
  return dat.str();
}

struct Pairing {
  const char* name;
  const char* rptcov;
  int threads;
  // The second trait only on an animal's first line: it has no repeated
  // records, so no permanent effect of its own (its variance is the
  // residual's), only a covariance with that of the first trait.
  bool second_once = false;
};

class PermanentEnvironmentFiles : public ::testing::TestWithParam<Pairing> {};

TEST_P(PermanentEnvironmentFiles, SolutionsAndResidualsAreThoseOfTheDenseModel) {
  const Pairing& pairing = GetParam();
  const bool same_line = std::string(pairing.rptcov) != "INDESCR";
  Records d = records();
  if (pairing.second_once) {
    std::vector<Line> kept;
    for (Line l : d.lines) {
      if (l.time > 1) l.y[1] = missing;
      if (l.y[0] != missing || l.y[1] != missing) kept.push_back(l);
    }
    d.lines = kept;
  }
  TempDir dir;
  dir.write("pq.ped", d.ped);
  dir.write("pq.dat", data_text(d, [](const Line& l) { return l.animal; }));
  dir.write("pq.par", par_text(pairing.rptcov));
  RunLimits limits;
  limits.environment = {"OMP_NUM_THREADS=" + std::to_string(pairing.threads)};
  // Without repeated records of the second trait its permanent variance is
  // zero.
  std::vector<std::string> args{"--batch", "pq.par"};
  const RunResult run = run_tarsil_under(dir.path(), args, limits);
  ASSERT_TRUE(ended_normally(run)) << run.out;
  const BestPointFile best = read_best_point(dir.read("BestPoint"));
  std::size_t at = 0;
  const Matrix e = take_matrix(best.values, at, 2);
  Matrix g = take_matrix(best.values, at, 4);
  // A row at zero of the joint matrix (0 in BestPoint) at the pivot the
  // program holds it at: rows direct 1, 2, then maternal 1, 2; exactly 0
  // where the run went on with the random effects through the factors of
  // their matrices.
  const std::vector<double> units = bestpoint_units(dir.read("BestPoint"));
  ASSERT_EQ(units.size(), 2u);
  if (dir.read("Iterates").find("through the factors of their matrices") == std::string::npos)
    rows_at_zero_at_their_pivot(4, [&](int i, int j) -> double& { return g[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]; },
                                {units[0], units[1], units[0], units[1]}, {e[0][0], e[1][1], e[0][0], e[1][1]});
  Matrix spe = take_matrix(best.values, at, 2);
  ASSERT_EQ(at, best.values.size());
  if (pairing.second_once) spe[1][1] = 0.0;

  // The values in the order of the data file, traits in order within a line.
  const CodedRelationships rel = tabular_nrm_of_codes(d.ped);
  const int na = static_cast<int>(rel.ids.size());
  struct Rec {
    int line, t;
  };
  std::vector<Rec> recs;
  for (std::size_t i = 0; i < d.lines.size(); ++i)
    for (int t = 0; t < 2; ++t)
      if (d.lines[i].y[t] != missing) recs.push_back({static_cast<int>(i), t});
  const int n = static_cast<int>(recs.size());
  // The levels of pe: the animals with records, in the order of their codes.
  std::map<int, int> pe_level;
  for (const Line& l : d.lines) pe_level[l.animal] = 0;
  int np = 0;
  for (auto& [code, level] : pe_level) level = np++;
  Matrix a = zeros(na), ident = zeros(np);
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < na; ++j) a[i][j] = rel.a[static_cast<std::size_t>(j) * na + i];
  for (int l = 0; l < np; ++l) ident[l][l] = 1.0;
  DenseModel m;
  m.r = zeros(n);
  DenseModel::Random genetic{zeros(n, na * 4), kronecker_levels(g, a)};
  DenseModel::Random pe{zeros(n, np * 2), kronecker_levels(spe, ident)};
  for (int i = 0; i < n; ++i) {
    const Line& l = d.lines[static_cast<std::size_t>(recs[i].line)];
    const int t = recs[i].t;
    m.y.push_back(l.y[t]);
    // The temporary residual: of the values of one line (TSELECT), or of
    // any two values of different traits of the animal and of a value with
    // itself (INDESCR).
    for (int j = 0; j < n; ++j) {
      const Line& lj = d.lines[static_cast<std::size_t>(recs[j].line)];
      const bool shared = same_line ? recs[j].line == recs[i].line
                                    : lj.animal == l.animal && (recs[j].t != t || j == i);
      if (shared) m.r[i][j] = e[t][recs[j].t];
    }
    genetic.z[i][static_cast<std::size_t>(rel.at.at(l.animal)) * 4 + t] = 1.0;
    genetic.z[i][static_cast<std::size_t>(rel.at.at(l.dam)) * 4 + 2 + t] = 1.0;
    pe.z[i][static_cast<std::size_t>(pe_level.at(l.animal)) * 2 + t] = 1.0;
  }
  m.random = {genetic, pe};
  std::map<std::pair<int, int>, std::size_t> herd;  // (trait, herd) -> column
  for (int t = 0; t < 2; ++t)
    for (int h = 1; h <= 3; ++h) {
      herd[{t, h}] = m.x.size();
      std::vector<double> c(static_cast<std::size_t>(n), 0.0);
      for (int i = 0; i < n; ++i)
        if (recs[i].t == t && d.lines[static_cast<std::size_t>(recs[i].line)].herd == h) c[static_cast<std::size_t>(i)] = 1.0;
      m.x.push_back(c);
    }
  DenseSolution s = solve_dense(m);
  ASSERT_EQ(s.kept.size(), m.x.size());
  if (pairing.second_once) {
    // No permanent effect of the second trait: its records keep in their
    // residual what the covariance with the first trait's effect predicts.
    for (int l = 0; l < np; ++l) s.u[1][static_cast<std::size_t>(l) * 2 + 1] = s.pev[1][static_cast<std::size_t>(l) * 2 + 1] = 0.0;
    for (int i = 0; i < n; ++i) {
      double fit = 0.0;
      for (std::size_t c = 0; c < s.kept.size(); ++c) fit += m.x[static_cast<std::size_t>(s.kept[c])][static_cast<std::size_t>(i)] * s.b[c];
      for (std::size_t r = 0; r < m.random.size(); ++r)
        for (std::size_t k = 0; k < s.u[r].size(); ++k) fit += m.random[r].z[static_cast<std::size_t>(i)][k] * s.u[r][k];
      s.fitted[static_cast<std::size_t>(i)] = fit;
      s.residual[static_cast<std::size_t>(i)] = m.y[static_cast<std::size_t>(i)] - fit;
    }
  }

  const int pes = expect_solution_lines(
      "RnSoln_pe.dat", dir.read("RnSoln_pe.dat"), s.u[1], s.pev[1],
      [&](long id, int tr) { return pe_level.at(static_cast<int>(id)) * 2 + tr - 1; },
      [&](int k) { return spe[static_cast<std::size_t>(k % 2)][static_cast<std::size_t>(k % 2)]; });
  EXPECT_EQ(pes, np * 2);
  const int genetic_lines = expect_solution_lines(
      "RnSoln_animal+dam.dat", dir.read("RnSoln_animal+dam.dat"), s.u[0], s.pev[0],
      [&](long id, int tr) { return rel.at.at(static_cast<int>(id)) * 4 + tr - 1; },
      [&](int k) { return g[static_cast<std::size_t>(k % 4)][static_cast<std::size_t>(k % 4)] * a[k / 4][k / 4]; });
  EXPECT_EQ(genetic_lines, na * 4);
  expect_residual_lines(dir.read("Residuals.dat"), m.y, s);

  const FixedFile fix = fixed_solutions(dir.read("FixSolutions.out"));
  for (int t = 0; t < 2; ++t)
    for (int h = 2; h <= 3; ++h) {
      const double got = fix.level.at({t + 1, std::to_string(h)}) - fix.level.at({t + 1, "1"});
      const double want = s.b[herd.at({t, h})] - s.b[herd.at({t, 1})];
      EXPECT_NEAR(got, want, 5e-6 * (std::abs(fix.level.at({t + 1, "1"})) + std::abs(fix.level.at({t + 1, std::to_string(h)}))))
          << "trait " << t + 1 << " herd " << h;
    }
}

void PrintTo(const Pairing& p, std::ostream* os) { *os << p.name; }

INSTANTIATE_TEST_SUITE_P(Pairings, PermanentEnvironmentFiles,
                         ::testing::Values(Pairing{"TimeSelected", "TSELECT time", 1},
                                           Pairing{"EveryPairRecodedByATeam", "INDESCR", 4},
                                           Pairing{"SecondTraitOnceAnAnimal", "TSELECT time", 1, true}),
                         [](const ::testing::TestParamInfo<Pairing>& i) { return std::string(i.param.name); });

// The permanent environment carried with the residuals is each animal's
// own: a data file whose pe codes are not one per animal is refused before
// the estimation, naming the file (and the line).
TEST(PermanentEnvironmentCodes, OneCodePerIndividual) {
  const Records d = records();
  struct Fault {
    const char* name;
    std::function<long(const Line&)> pe_code;
    std::vector<std::string> said;
  };
  // The second line of the first animal with two.
  std::size_t k = 1;
  while (k < d.lines.size() && d.lines[k].animal != d.lines[k - 1].animal) ++k;
  ASSERT_LT(k, d.lines.size());
  const Line& second = d.lines[k];
  const std::vector<Fault> faults = {
      {"another code on an animal's second line",
       [&](const Line& l) { return &l == &second ? 999L : static_cast<long>(l.animal); },
       {"the records of one individual carry two codes of \"pe\", " + std::to_string(second.animal) + " and 999",
        "data file \"pq.dat\", line " + std::to_string(k + 1), "or fit \"pe\" with the option IDE"}},
      {"the dam's code", [](const Line& l) { return static_cast<long>(l.dam); },
       {"stands in the records of two individuals of data file \"pq.dat\"", "one code of its own in that column"}},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    dir.write("pq.ped", d.ped);
    dir.write("pq.dat", data_text(d, f.pe_code));
    dir.write("pq.par", par_text("TSELECT time"));
    const RunResult run = run_tarsil(dir.path(), {"--batch", "pq.par"});
    expect_says(run, true, f.said, {"AI iterate"});
    EXPECT_FALSE(dir.exists("BestPoint"));
  }
}

}  // namespace
}  // namespace tarsil::testing
