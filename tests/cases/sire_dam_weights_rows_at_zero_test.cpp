// Sire-dam weights (WEIGHT fs SD-M sire fd dam) at a maximum with the
// sire variance at zero: one trait on ninety records of fifteen sires (the
// records of trait 2 of the two-trait groups, whose group means stand
// closer together than the records within groups allow) and ten dams, the
// sire's and the dam's inbreeding 0 to 0.19 and 0 to 0.2. A record's
// residual variance is s2_e (1 - (F_s s2_s + F_d s2_d) / (s2_s + s2_d +
// s2_e)), which keeps a value at s2_s = 0: log L there is the limit of its
// values, and the maximum over s2_s >= 0 stands at 0 with log L falling
// out of it. The dense REML log L of the model gives that maximum (Newton
// steps on central differences in s2_d and s2_e at s2_s = 0). AI-REML and
// EM do not take the weights' dependence on the variances and refuse the
// model; Powell's search and the simplex hold the sire variance at the
// limit for small pivots, where no AI-REML can settle the boundary: their
// end puts it at exactly 0, where log L rises there, and Newton steps on
// differences of log L go on from that point to the maximum within 1e-6
// (BestPoint writes the variance as 0); so does a search under a limit
// given low enough (--pivot1e-9); in two units of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "central_differences.h"
#include "dense_solutions.h"
#include "dense_loglike.h"
#include "lcg.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "sampling_covariances_file.h"
#include "stored_zero_rows.h"
#include "text_files.h"
#include "two_trait_groups.h"

namespace tarsil::testing {
namespace {

constexpr int kSires = kGroupsOfTwoTraits, kPerSire = kPerGroupOfTwoTraits, kRecords = kSires * kPerSire, kDams = 10;

int dam_of(int i) { return (i + 1) % kDams; }  // 0-based; record ids from 1
double sire_inbreeding(int i) { return ((i + 1) % 4) * 0.0625; }
double dam_inbreeding(int i) { return ((i + 2) % 3) * 0.1; }

// The variances s2_s, s2_d, s2_e.
using Variances = std::array<double, 3>;

std::vector<double> records(double unit) { return two_trait_groups(unit, 0.3).y2; }

// Dense REML log L of the records (a mean fixed): V = s2_s Z_s Z_s' +
// s2_d Z_d Z_d' + the records' weighted residual variances; -1e300 off
// the admissible variances.
double sdm_logl(const std::vector<double>& y, const Variances& v) {
  if (!(v[0] >= 0.0 && v[1] >= 0.0 && v[2] > 0.0)) return -1e300;
  const int n = kRecords;
  std::vector<double> m(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * 2, 0.0);
  auto at = [&](int i, int j) -> double& { return m[static_cast<std::size_t>(j) * n + i]; };
  const double sum = v[0] + v[1] + v[2];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (i / kPerSire == j / kPerSire) at(i, j) += v[0];
      if (dam_of(i) == dam_of(j)) at(i, j) += v[1];
    }
    at(i, i) += v[2] * (1.0 - (sire_inbreeding(i) * v[0] + dam_inbreeding(i) * v[1]) / sum);
    xy[static_cast<std::size_t>(i)] = 1.0;
    xy[static_cast<std::size_t>(n) + i] = y[static_cast<std::size_t>(i)];
  }
  return -0.5 * reml_minus2logl(std::move(m), xy, n, 1);
}

// The maximum with s2_s = 0.
Variances sdm_maximum(const std::vector<double>& y, double unit) {
  const double u2 = unit * unit;
  const Variances start{0.0, 0.03 * u2, 0.9 * u2};
  const std::vector<std::size_t> free{1, 2};
  return newton_on_differences([&](const Variances& x) { return sdm_logl(y, x); }, start, free, [&](const Variances& x) {
    return std::vector<double>{1e-4 * std::max(x[1], 1e-3 * u2), 1e-4 * x[2]};
  });
}

std::string data_file(const std::vector<double>& y) {
  std::ostringstream dat;
  dat.precision(17);
  for (int i = 0; i < kRecords; ++i)
    dat << i + 1 << " " << 1 + i / kPerSire << " " << 1 + dam_of(i) << " 1 " << sire_inbreeding(i) << " "
        << dam_inbreeding(i) << " " << y[static_cast<std::size_t>(i)] << "\n";
  return dat.str();
}

// (sire: the sire variance's starting value over the unit squared.)
std::string parameter_file(double unit, double sire = 0.1) {
  std::ostringstream par;
  par.precision(17);
  const double u2 = unit * unit;
  par << "DATA d.dat\nid\nsire " << kSires << "\ndam " << kDams << "\none 1\nfs\nfd\ny\nEND\nANALYSIS UNI\nMODEL\n"
      << "SUBJ id\nFIX one\nRAN sire IDE\nRAN dam IDE\nTRAIT y -99\nEND MODEL\nVAR sire 1\n" << sire * u2
      << "\nVAR dam 1\n" << 0.1 * u2 << "\nVAR residual 1\n" << 0.7 * u2 << "\nSPECIAL\nWEIGHT fs SD-M sire fd dam\nEND\n";
  return par.str();
}

struct Stored {
  double logl = 0.0;
  Variances v{};
  bool ok = false;
};

// BestPoint: log L, then the residual variance, then the sire's and the
// dam's.
Stored stored_point(const TempDir& dir) {
  Stored s;
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  if (lines.size() < 4 || lines[0].empty() || lines[1].empty() || lines[2].empty() || lines[3].empty()) return s;
  s.logl = lines[0][0];
  s.v = {lines[2][0], lines[3][0], lines[1][0]};
  s.ok = true;
  return s;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

TEST(SireDamWeightsRowsAtZero, SearchesPutTheHeldSireVarianceAtZeroAndEndAtTheMaximum) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const std::vector<double> y = records(unit);
    const Variances top = sdm_maximum(y, unit);
    const double maximum = sdm_logl(y, top);
    // The maximum over s2_s >= 0 stands at 0: log L falls out of it (its
    // slope there, by a forward difference of a millionth of s2_e, below
    // 0), and the dam variance stands inside.
    {
      Variances out = top;
      out[0] = 1e-6 * top[2];
      ASSERT_LT((sdm_logl(y, out) - maximum) / out[0], 0.0);
      ASSERT_GT(top[1], 1e-3 * top[2]);
    }
    for (const char* road : {"--powell", "--simplex"}) {
      SCOPED_TRACE(road);
      TempDir dir;
      dir.write("d.dat", data_file(y));
      dir.write("m.par", parameter_file(unit));
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      EXPECT_NE(r.out.find("Newton steps on differences of log L went on from its best point"), std::string::npos) << tail(r.out);
      EXPECT_EQ(r.out.find("Holding it there costs"), std::string::npos) << tail(r.out);
      const Stored s = stored_point(dir);
      ASSERT_TRUE(s.ok) << dir.read("BestPoint");
      // (BestPoint states log L to its seventh decimal.)
      EXPECT_NEAR(s.logl, sdm_logl(y, s.v), 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_EQ(s.v[0], 0.0) << dir.read("BestPoint");
      // From that point: a continuation by Powell's search ends no lower,
      // a single evaluation and the solutions take the point as it stands.
      const std::string written = dir.read("BestPoint");
      const std::vector<RunFromPoint> runs{{{"--powell", "-c"}, true}, {{"--blup", "-c"}, false}, {{"--like1", "-c"}, false}};
      each_run_from_point(dir, written, runs, "m.par", [&](const RunFromPoint& run, const RunResult& c) {
        if (run.options[0] == "--like1") {
          EXPECT_NEAR(printed_logl(c), sdm_logl(y, s.v), 1e-6);
          return;
        }
        const Stored t = stored_point(dir);
        ASSERT_TRUE(t.ok) << dir.read("BestPoint");
        EXPECT_GE(t.logl, s.logl - 1e-7) << dir.read("BestPoint");
        EXPECT_LT(t.logl, maximum + 1e-6) << dir.read("BestPoint");
      });
    }
    // A limit low enough given with the run: the search ends at the
    // maximum.
    {
      TempDir dir;
      dir.write("d.dat", data_file(y));
      dir.write("m.par", parameter_file(unit));
      const RunResult r = run_tarsil(dir.path(), {"--batch", "--powell", "--pivot1e-9", "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      const Stored s = stored_point(dir);
      ASSERT_TRUE(s.ok) << dir.read("BestPoint");
      EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(sdm_logl(y, s.v), maximum, 1e-6) << dir.read("BestPoint");
    }
    // AI-REML, EM and PX-EM refuse the weights, naming the parameter file
    // and the WEIGHT line and the roads that take them.
    for (const char* road : {"--aireml", "--emalg", "--pxem"}) {
      SCOPED_TRACE(road);
      TempDir dir;
      dir.write("d.dat", data_file(y));
      dir.write("m.par", parameter_file(unit));
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      EXPECT_NE(r.status, 0);
      const std::string said = r.out + r.err;
      EXPECT_NE(said.find("Parameter file \"m.par\", WEIGHT fs SD-M"), std::string::npos) << tail(said);
      EXPECT_NE(said.find("AI-REML is not available for this weighting"), std::string::npos) << tail(said);
    }
  }
}


// The dense model of the records at the variances v: the sires' effects,
// then the dams', and each record's weighted residual variance.
DenseModel sdm_model(const std::vector<double>& y, const Variances& v, bool weighted = true) {
  DenseModel m;
  const int n = kRecords;
  m.y = y;
  m.x = {std::vector<double>(static_cast<std::size_t>(n), 1.0)};
  m.r = zeros(n);
  DenseModel::Random sire{zeros(n, kSires), zeros(kSires)}, dam{zeros(n, kDams), zeros(kDams)};
  const double sum = v[0] + v[1] + v[2];
  for (int i = 0; i < n; ++i) {
    sire.z[i][i / kPerSire] = 1.0;
    dam.z[i][dam_of(i)] = 1.0;
    m.r[i][i] = weighted ? v[2] * (1.0 - (sire_inbreeding(i) * v[0] + dam_inbreeding(i) * v[1]) / sum) : v[2];
  }
  for (int k = 0; k < kSires; ++k) sire.g[k][k] = v[0];
  for (int k = 0; k < kDams; ++k) dam.g[k][k] = v[1];
  m.random = {sire, dam};
  return m;
}

// The outlier statistics of the sires and dams (AOM-RAN, FORCE-SE) at a
// point with the sire variance at 0, as the parameter file gives it (the
// dense maximum under the weights), with the weights and without them:
// --blup and --like1 take the point in the factor form, the sires'
// solutions and errors exactly 0, and the files hold the dense model's
// BLUP of the dams with its errors, and Z'PZ and Z'Py of every sire and
// dam (what G^-1 - G^-1 C G^-1 and G^-1 u are at a row at zero too), the
// records' residual variances under the weights at that point; --like1
// gives the dense log L there; in two units. (Before, under the weights
// the layout kept the inverses of the matrices, the sire variance at its
// pivot: log L 3.5e-7 off, the sires' solutions some 1e-10 and their
// errors 1.2e-6; and in the factor form, with or without weights, the
// dams' errors stood at 0 and their accuracies at 1, the factor of the
// equations having replaced their inverse.)
TEST(SireDamWeightsRowsAtZero, OutlierStatisticsAtThePointWithTheSireVarianceAtZero) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const std::vector<double> y = records(unit);
    const Variances top = sdm_maximum(y, unit);
    for (const bool weighted : {true, false}) {
      SCOPED_TRACE(weighted ? "sire-dam weights" : "no weights");
      TempDir dir;
      dir.write("d.dat", data_file(y));
      std::ostringstream par;
      par.precision(17);
      par << "DATA d.dat\nid\nsire " << kSires << "\ndam " << kDams << "\none 1\nfs\nfd\ny\nEND\nANALYSIS UNI\nMODEL\n"
          << "SUBJ id\nFIX one\nRAN sire IDE\nRAN dam IDE\nTRAIT y -99\nEND MODEL\nVAR sire 1\n0\nVAR dam 1\n" << top[1]
          << "\nVAR residual 1\n" << top[2] << "\nSPECIAL\n" << (weighted ? "WEIGHT fs SD-M sire fd dam\n" : "")
          << "FORCE-SE\nAOM-RAN\nEND\n";
      dir.write("m.par", par.str());
      const DenseModel model = sdm_model(y, top, weighted);
      const DenseSolution x = solve_dense(model);
      {
        const RunResult r = run_tarsil(dir.path(), {"--batch", "--like1", "m.par"});
        ASSERT_EQ(r.status, 0) << tail(r.out);
        EXPECT_NE(r.out.find("the random effects enter the equations through the factors of their matrices"),
                  std::string::npos)
            << tail(r.out);
        if (weighted) {
          EXPECT_NEAR(printed_logl(r), sdm_logl(y, top), 1e-8);
        }
      }
      const RunResult r = run_tarsil(dir.path(), {"--batch", "--blup", "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      EXPECT_NE(r.out.find("the random effects enter the equations through the factors of their matrices"),
                std::string::npos)
          << tail(r.out);
      const auto level = [](int count) {
        return [count](long id, int tr) { return id >= 1 && id <= count && tr == 1 ? static_cast<int>(id - 1) : -1; };
      };
      for (const auto& [name, k, count, prior] :
           {std::tuple{"RnSoln_sire.dat", 0, kSires, top[0]}, std::tuple{"RnSoln_dam.dat", 1, kDams, top[1]}}) {
        SCOPED_TRACE(name);
        const std::string text = dir.read(name);
        const auto uk = static_cast<std::size_t>(k);
        EXPECT_EQ(expect_solution_lines(name, text, x.u[uk], x.pev[uk], level(count), [&](int) { return prior; }), count);
        // T_ii is the difference of two terms of the size of a level's
        // records' R^-1 (six or nine records), rounded by eps times the order
        // of the equations.
        double largest_ri = 0.0;
        for (int i = 0; i < kRecords; ++i) largest_ri = std::max(largest_ri, 1.0 / model.r[i][i]);
        const double eps = 2.220446049250313e-16, equations = 1.0 + kSires + kDams;
        expect_outlier_terms(name, text, x.zpy[uk], x.zpz[uk], level(count), 0,
                             [&](int) { return (equations + 4.0) * 2.0 * eps * 9.0 * largest_ri; });
      }
      for (const auto& line : solution_lines(dir.read("RnSoln_sire.dat"))) {
        EXPECT_EQ(line.second.sol, 0.0) << "sire " << line.first.first;
        EXPECT_EQ(line.second.se, 0.0) << "sire " << line.first.first;
      }
    }
  }
}

// The record sets of the searches in the factor form: the maximum with
// the sire variance at zero (the records above), with both at zero (those
// records less 0.8 of each dam's mean deviation too), with the dam
// variance at zero (the records of trait 1 of the groups: a sire effect of
// variance 4 times the unit squared, none of the dams), and inside (those
// records plus a dam effect of variance 2.25 times the unit squared).
enum class Set { sire_at_zero, both_at_zero, dam_at_zero, inside };

std::vector<double> records_of(Set set, double unit) {
  if (set == Set::sire_at_zero) return records(unit);
  if (set == Set::both_at_zero) {
    std::vector<double> y = records(unit);
    double mean = 0.0;
    for (const double v : y) mean += v / kRecords;
    std::array<double, kDams> sum{}, count{};
    for (int i = 0; i < kRecords; ++i) {
      const auto d = static_cast<std::size_t>(dam_of(i));
      sum[d] += y[static_cast<std::size_t>(i)] - mean;
      count[d] += 1.0;
    }
    for (int i = 0; i < kRecords; ++i) {
      const auto d = static_cast<std::size_t>(dam_of(i));
      y[static_cast<std::size_t>(i)] -= 0.8 * sum[d] / count[d];
    }
    return y;
  }
  std::vector<double> y = two_trait_groups(unit, 0.3).y1;
  if (set == Set::inside) {
    Lcg r{20270105};
    std::array<double, kDams> d{};
    for (double& x : d) x = 1.5 * r.normal();
    for (int i = 0; i < kRecords; ++i) y[static_cast<std::size_t>(i)] += unit * d[static_cast<std::size_t>(dam_of(i))];
  }
  return y;
}

// The places of the variances at zero in Variances (0 the sire's, 1 the
// dam's).
std::vector<std::size_t> zeros_of(Set set) {
  switch (set) {
    case Set::sire_at_zero:
      return {0};
    case Set::both_at_zero:
      return {0, 1};
    case Set::dam_at_zero:
      return {1};
    case Set::inside:
      break;
  }
  return {};
}

bool in(const std::vector<std::size_t>& places, std::size_t i) {
  return std::find(places.begin(), places.end(), i) != places.end();
}

// The dense maximum over the variances that are not at zero, by Newton
// steps on central differences from a start near it.
Variances dense_maximum(Set set, const std::vector<double>& y, double unit) {
  const double u2 = unit * unit;
  const std::vector<std::size_t> zeros = zeros_of(set);
  Variances start = set == Set::sire_at_zero   ? Variances{0.0, 0.03 * u2, 0.9 * u2}
                    : set == Set::both_at_zero ? Variances{0.0, 0.0, 0.9 * u2}
                    : set == Set::dam_at_zero  ? Variances{0.7 * u2, 0.0, 2.5 * u2}
                                               : Variances{0.7 * u2, 2.0 * u2, 2.5 * u2};
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < 3; ++i)
    if (!in(zeros, i)) free.push_back(i);
  return newton_on_differences([&](const Variances& x) { return sdm_logl(y, x); }, start, free, [&](const Variances& x) {
    std::vector<double> h;
    for (const std::size_t i : free) h.push_back(1e-4 * std::max(x[i], 1e-3 * u2));
    return h;
  });
}

struct FactorFormCase {
  const char* what;
  Set set;
  double unit;
};

void PrintTo(const FactorFormCase& c, std::ostream* os) { *os << c.what << ", records times " << c.unit; }

std::string factor_form_case_name(const ::testing::TestParamInfo<FactorFormCase>& info) {
  const Set s = info.param.set;
  return std::string(s == Set::sire_at_zero   ? "SireVarianceAtZero"
                     : s == Set::both_at_zero ? "BothVariancesAtZero"
                     : s == Set::dam_at_zero  ? "DamVarianceAtZero"
                                              : "Inside") +
         (info.param.unit < 1.0 ? "_RecordsTimes0_007" : "_RecordsTimes37");
}

constexpr const char* kSearchInFactors =
    "Under the sire-dam weights the search evaluates log L with the random effects through the";

// BestPoint of an estimation: its log L within 1e-6 of the dense maximum
// and within 1e-7 of the dense log L of the point it holds (it states log L
// to seven decimals, which round by 5e-8 at most; the stored pivot stood
// for a variance at zero, 3.4e-7 below it in both units, 7.8e-7 for two),
// the variances at zero exactly 0.
void expect_stored_maximum(const TempDir& dir, const std::vector<double>& y, double maximum,
                           const std::vector<std::size_t>& zeros) {
  const Stored s = stored_point(dir);
  ASSERT_TRUE(s.ok) << dir.read("BestPoint");
  EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
  EXPECT_NEAR(s.logl, sdm_logl(y, s.v), 1e-7) << dir.read("BestPoint");
  for (const std::size_t z : zeros) EXPECT_EQ(s.v[z], 0.0) << "variance " << z << "\n" << dir.read("BestPoint");
}

// Under sire-dam weights Powell's search and the simplex evaluate log L in
// the factor form from their start: the weights are those of the point's
// matrices, each variance the square of its factor, and keep their value
// at a sire or dam variance of exactly 0 (1 - F_d s2_d / (s2_d + s2_e) at
// s2_s = 0, s2_e > 0). Each ends at the dense maximum with status 0,
// BestPoint stating the log L of its own point and the variance at zero as
// 0; so do the runs from that point, as written and from an earlier
// version's file that held the variance at the stored pivot (1e-8 of the
// trait's variance), whose variance they take at 0: a continuation by
// either search, --best, --blup -c (the effect's solutions exactly 0) and
// --like1 -c (the dense log L at 0). So does each search from a start
// whose sire variance is 0 (the simplex had ended 0.009 below the maximum
// with the dam variance at zero, status 0, holding it at the limit for
// small pivots). Inside, a continuation from a point
// whose sire variance stands at 0 climbs out of it to the maximum (it had
// ended 5 below it, status 0, the variance held at 0). (Before, every
// evaluation of the searches held a variance at zero at the stored pivot:
// BestPoint stated the log L of that point, 3.4e-7 below the maximum, 7.8e-7
// with both variances at zero.)
class SireDamWeightsSearchInFactors : public ::testing::TestWithParam<FactorFormCase> {};

TEST_P(SireDamWeightsSearchInFactors, EverySearchAndEveryRunFromThePointAtTheDenseMaximum) {
  OneThread one;
  const FactorFormCase& c = GetParam();
  SCOPED_TRACE(c.what);
  const std::vector<double> y = records_of(c.set, c.unit);
  const std::vector<std::size_t> zeros = zeros_of(c.set);
  const Variances top = dense_maximum(c.set, y, c.unit);
  const double maximum = sdm_logl(y, top);
  // log L falls out of each variance at zero (by a forward difference of a
  // millionth of s2_e); the others stand inside.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("variance " + std::to_string(i));
    if (in(zeros, i)) {
      Variances out = top;
      out[i] = 1e-6 * top[2];
      ASSERT_LT(sdm_logl(y, out) - maximum, 0.0);
    } else {
      ASSERT_GT(top[i], 1e-3 * top[2]);
    }
  }
  for (const char* road : {"--powell", "--simplex"}) {
    SCOPED_TRACE(road);
    TempDir dir;
    dir.write("d.dat", data_file(y));
    // From a start whose sire variance is 0 too.
    {
      dir.write("m.par", parameter_file(c.unit, 0.0));
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      SCOPED_TRACE("from a sire variance of 0");
      expect_stored_maximum(dir, y, maximum, zeros);
    }
    dir.write("m.par", parameter_file(c.unit));
    const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    EXPECT_NE(r.out.find(kSearchInFactors), std::string::npos) << tail(r.out);
    expect_stored_maximum(dir, y, maximum, zeros);
    if (HasFatalFailure()) return;
    const std::string written = dir.read("BestPoint");
    const Stored s = stored_point(dir);
    std::vector<std::string> files{written};
    if (!zeros.empty()) {
      // An earlier version's file: the variances at the stored pivot, 1e-8
      // of the trait's variance (in the records' units, the unit line 1
      // keeps squared; 1e-6 of the residual variance is larger here).
      const double u = bestpoint_units(written).at(0);
      ASSERT_LT(1e-8 * u * u, 1e-6 * s.v[2]);
      std::string earlier = written;
      for (const std::size_t z : zeros) earlier = with_bestpoint_line(earlier, z == 0 ? 2 : 3, {1e-8 * u * u});
      files.push_back(earlier);
    } else {
      // The sire variance at 0, where log L rises out of it.
      files.push_back(with_bestpoint_line(written, 2, {0.0}));
    }
    for (std::size_t f = 0; f < files.size(); ++f) {
      SCOPED_TRACE(f == 0 ? "BestPoint as written" : !zeros.empty() ? "an earlier version's file" : "the sire variance at 0");
      const std::vector<RunFromPoint> runs{{{"--powell", "-c"}, true}, {{"--simplex", "-c"}, true}, {{"--best"}, false},
                                           {{"--blup", "-c"}, false}, {{"--like1", "-c"}, false}};
      each_run_from_point(dir, files[f], runs, "m.par", [&](const RunFromPoint& run, const RunResult& cr) {
        if (run.estimates) {
          EXPECT_NE(cr.out.find(kSearchInFactors), std::string::npos) << tail(cr.out);
          expect_stored_maximum(dir, y, maximum, zeros);
          return;
        }
        if (zeros.empty() && f > 0) return;  // a point off the maximum, taken as it stands
        if (run.options[0] == "--like1") {
          EXPECT_NEAR(printed_logl(cr), sdm_logl(y, s.v), 1e-8);
        } else if (run.options[0] == "--blup") {
          for (const std::size_t z : zeros)
            for (const auto& line : solution_lines(dir.read(z == 0 ? "RnSoln_sire.dat" : "RnSoln_dam.dat")))
              EXPECT_EQ(line.second.sol, 0.0) << "effect " << z << ", level " << line.first.first;
        }
      });
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SireDamWeightsRowsAtZero, SireDamWeightsSearchInFactors,
                         ::testing::Values(FactorFormCase{"the sire variance at zero", Set::sire_at_zero, 0.007},
                                           FactorFormCase{"the sire variance at zero", Set::sire_at_zero, 37.0},
                                           FactorFormCase{"both variances at zero", Set::both_at_zero, 0.007},
                                           FactorFormCase{"both variances at zero", Set::both_at_zero, 37.0},
                                           FactorFormCase{"the dam variance at zero", Set::dam_at_zero, 0.007},
                                           FactorFormCase{"the dam variance at zero", Set::dam_at_zero, 37.0},
                                           FactorFormCase{"inside", Set::inside, 0.007},
                                           FactorFormCase{"inside", Set::inside, 37.0}),
                         factor_form_case_name);

// The slopes g and the second derivatives h of the dense REML log L in the
// variances (s2_s, s2_d, s2_e), in closed form: with P = V^-1 - V^-1 X
// (X' V^-1 X)^-1 X' V^-1, V_i = dV/dv_i and V_ij its second derivatives
// (those of the weighted residual variances alone),
//   g_i  = -tr(P V_i)/2 + y'P V_i P y/2,
//   h_ij = -tr(P V_ij)/2 + tr(P V_i P V_j)/2 - y'P V_i P V_j P y + y'P V_ij P y/2
// (dP/dv_j = -P V_j P). A record's residual variance is s2_e - q, q = s2_e
// a / S, a = F_s s2_s + F_d s2_d, S = s2_s + s2_d + s2_e.
struct Curvature {
  std::array<double, 3> g{};
  std::array<std::array<double, 3>, 3> h{};
};

Curvature sdm_curvature(const std::vector<double>& y, const Variances& v) {
  const int n = kRecords;
  const double sum = v[0] + v[1] + v[2];
  Matrix vv = zeros(n);
  // The residual variance's first and second derivatives, record by record.
  std::vector<std::array<double, 3>> r1(static_cast<std::size_t>(n));
  std::vector<std::array<std::array<double, 3>, 3>> r2(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::array<double, 3> da{sire_inbreeding(i), dam_inbreeding(i), 0.0}, de{0.0, 0.0, 1.0};
    const double a = da[0] * v[0] + da[1] * v[1];
    for (int j = 0; j < n; ++j) {
      if (i / kPerSire == j / kPerSire) vv[i][j] += v[0];
      if (dam_of(i) == dam_of(j)) vv[i][j] += v[1];
    }
    vv[i][i] += v[2] - v[2] * a / sum;
    for (std::size_t k = 0; k < 3; ++k) {
      r1[static_cast<std::size_t>(i)][k] = de[k] - (de[k] * a / sum + v[2] * da[k] / sum - v[2] * a / (sum * sum));
      for (std::size_t l = 0; l < 3; ++l)
        r2[static_cast<std::size_t>(i)][k][l] =
            -(de[k] * da[l] / sum - de[k] * a / (sum * sum) + de[l] * da[k] / sum - v[2] * da[k] / (sum * sum) -
              de[l] * a / (sum * sum) - v[2] * da[l] / (sum * sum) + 2.0 * v[2] * a / (sum * sum * sum));
    }
  }
  const Matrix vi = inverse(vv);
  std::vector<double> vx(static_cast<std::size_t>(n), 0.0);
  double xvx = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) vx[static_cast<std::size_t>(i)] += vi[i][j];
    xvx += vx[static_cast<std::size_t>(i)];
  }
  Matrix pm = zeros(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) pm[i][j] = vi[i][j] - vx[static_cast<std::size_t>(i)] * vx[static_cast<std::size_t>(j)] / xvx;
  std::vector<double> py(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) py[static_cast<std::size_t>(i)] += pm[i][j] * y[static_cast<std::size_t>(j)];
  // V_k, and P V_k.
  std::array<Matrix, 3> dv{zeros(n), zeros(n), zeros(n)}, pdv{zeros(n), zeros(n), zeros(n)};
  for (std::size_t k = 0; k < 3; ++k) {
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        if (k == 0 && i / kPerSire == j / kPerSire) dv[k][i][j] = 1.0;
        if (k == 1 && dam_of(i) == dam_of(j)) dv[k][i][j] = 1.0;
      }
      dv[k][i][i] += r1[static_cast<std::size_t>(i)][k];
    }
    for (int i = 0; i < n; ++i)
      for (int l = 0; l < n; ++l)
        if (pm[i][l] != 0.0)
          for (int j = 0; j < n; ++j) pdv[k][i][j] += pm[i][l] * dv[k][l][j];
  }
  Curvature c;
  for (std::size_t k = 0; k < 3; ++k) {
    double tr = 0.0, quad = 0.0;
    for (int i = 0; i < n; ++i) {
      tr += pdv[k][i][i];
      for (int j = 0; j < n; ++j) quad += py[static_cast<std::size_t>(i)] * dv[k][i][j] * py[static_cast<std::size_t>(j)];
    }
    c.g[k] = -0.5 * tr + 0.5 * quad;
    for (std::size_t l = 0; l < 3; ++l) {
      double tr2 = 0.0, trpp = 0.0, quad2 = 0.0, quad3 = 0.0;
      std::vector<double> vpy(static_cast<std::size_t>(n), 0.0), pvpy(static_cast<std::size_t>(n), 0.0);
      for (int i = 0; i < n; ++i) {
        tr2 += pm[i][i] * r2[static_cast<std::size_t>(i)][k][l];
        quad2 += py[static_cast<std::size_t>(i)] * py[static_cast<std::size_t>(i)] * r2[static_cast<std::size_t>(i)][k][l];
        for (int j = 0; j < n; ++j) {
          trpp += pdv[k][i][j] * pdv[l][j][i];
          vpy[static_cast<std::size_t>(i)] += dv[l][i][j] * py[static_cast<std::size_t>(j)];
        }
      }
      // y'P V_k P V_l P y = (V_k P y)' P (V_l P y).
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) pvpy[static_cast<std::size_t>(i)] += pm[i][j] * vpy[static_cast<std::size_t>(j)];
      for (int i = 0; i < n; ++i) {
        double vk = 0.0;
        for (int j = 0; j < n; ++j) vk += dv[k][i][j] * py[static_cast<std::size_t>(j)];
        quad3 += vk * pvpy[static_cast<std::size_t>(i)];
      }
      c.h[k][l] = -0.5 * tr2 + 0.5 * trpp - quad3 + 0.5 * quad2;
    }
  }
  return c;
}

// The parameters of the searches, in the order of AvInfoParms: the factor
// elements of the residual, the sire's and the dam's matrix, the square
// roots of s2_e, s2_s and s2_d.
constexpr std::array<std::size_t, 3> kVarianceOfParameter{2, 0, 1};

// The reference of the files from the point v of BestPoint (in the
// records' units), the variances at zero (zeros) held there as constants:
// the information on the parameters L (v = L^2), -(4 L_p L_q h_pq + 2
// delta_pq g_p), its rows at zero 0; the sampling covariances of the
// variances C = J M J' (M the inverse of the information of the free
// parameters, J = dv/dL = 2L), and for each element of C the first-order
// bound of its change where every element (p, q) of the information moves
// by at most eps sqrt(I_pp I_qq): |dM| <= eps |M| s s' |M|, s_p = sqrt(I_pp).
struct Reference {
  std::array<std::array<double, 3>, 3> info{};      // by parameter
  std::array<std::array<double, 3>, 3> cov{}, err{};  // by variance (s, d, e)
};

Reference reference_information(const std::vector<double>& y, const Variances& v, const std::vector<std::size_t>& zeros,
                                double eps) {
  const Curvature c = sdm_curvature(y, v);
  Reference r;
  std::vector<std::size_t> free;
  for (std::size_t p = 0; p < 3; ++p) {
    const std::size_t a = kVarianceOfParameter[p];
    if (!in(zeros, a)) free.push_back(p);
  }
  for (const std::size_t p : free)
    for (const std::size_t q : free) {
      const std::size_t a = kVarianceOfParameter[p], b = kVarianceOfParameter[q];
      r.info[p][q] = -(4.0 * std::sqrt(v[a] * v[b]) * c.h[a][b] + (p == q ? 2.0 * c.g[a] : 0.0));
    }
  const std::size_t m = free.size();
  std::vector<std::vector<double>> block(m, std::vector<double>(m, 0.0)), inv(m, std::vector<double>(m, 0.0));
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = 0; b < m; ++b) block[a][b] = r.info[free[a]][free[b]];
  for (std::size_t b = 0; b < m; ++b) {
    std::vector<double> e(m, 0.0);
    e[b] = 1.0;
    const std::vector<double> col = gauss_jordan_solve(block, e);
    for (std::size_t a = 0; a < m; ++a) inv[a][b] = col[a];
  }
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = 0; b < m; ++b) {
      double bound = 0.0;
      for (std::size_t k = 0; k < m; ++k)
        for (std::size_t l = 0; l < m; ++l)
          bound += std::abs(inv[a][k]) * std::sqrt(block[k][k] * block[l][l]) * std::abs(inv[l][b]);
      const std::size_t va = kVarianceOfParameter[free[a]], vb = kVarianceOfParameter[free[b]];
      const double j = 4.0 * std::sqrt(v[va] * v[vb]);
      r.cov[va][vb] = j * inv[a][b];
      r.err[va][vb] = j * eps * bound;
    }
  return r;
}

// The information of AvInfoParms: log L and the number of parameters, the
// triangle "i j value", a blank line and one line per matrix.
struct InformationFile {
  double logl = 0.0;
  int n = 0;
  std::array<std::array<double, 3>, 3> info{};
  std::vector<std::vector<std::string>> forms;
};

InformationFile information_file(const std::string& text) {
  InformationFile f;
  const auto lines = words_by_line(text);
  if (lines.empty() || lines[0].size() != 2) return f;
  f.logl = std::stod(lines[0][0]);
  f.n = std::stoi(lines[0][1]);
  std::size_t k = 1;
  for (; k < lines.size() && lines[k].size() == 3; ++k) {
    const int i = std::stoi(lines[k][0]) - 1, j = std::stoi(lines[k][1]) - 1;
    if (i < 0 || j < i || j > 2) return InformationFile{};
    f.info[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = f.info[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] =
        std::stod(lines[k][2]);
  }
  for (++k; k < lines.size(); ++k) f.forms.push_back(lines[k]);
  return f;
}

// The index in Variances of the matrix a line names (Z the residual, A the
// sire, B the dam); 3 for the phenotypic variance (T).
std::size_t variance_of_matrix(const std::string& m) { return m == "Z" ? 2 : m == "A" ? 0 : m == "B" ? 1 : 3; }

// The sampling errors of SumEstimates.out ("n COVS M 1 1 estimate s.e.
// [vrat ratio s.e.]") against the reference: of each variance and of the
// phenotypic variance within the reference's bound plus the rounding of six
// digits, of each ratio to the phenotypic variance (delta method, the
// gradient (delta_ka - r_k) / P) within that bound plus 5e-4, its three
// decimals; the variances at zero with the sampling error 0, a constant of
// the point.
void expect_sampling_errors(const std::string& summary, const Variances& v, const Reference& r,
                            const std::vector<std::size_t>& zeros) {
  const double pv = v[0] + v[1] + v[2];
  double var_p = 0.0, err_p = 0.0;
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b) {
      var_p += r.cov[a][b];
      err_p += r.err[a][b];
    }
  int seen = 0;
  for (const auto& w : words_by_line(summary)) {
    if (w.size() < 7 || w[1] != "COVS" || w[3] != "1" || w[4] != "1") continue;
    const std::size_t k = variance_of_matrix(w[2]);
    SCOPED_TRACE("matrix " + w[2]);
    ++seen;
    const double se = std::stod(w[6]);
    if (k == 3) {
      EXPECT_NEAR(se, std::sqrt(var_p), 5e-6 * se + err_p / (2.0 * std::sqrt(var_p))) << summary;
      continue;
    }
    if (in(zeros, k)) {
      EXPECT_EQ(se, 0.0) << summary;
      continue;
    }
    EXPECT_NEAR(se, std::sqrt(r.cov[k][k]), 5e-6 * se + r.err[k][k] / (2.0 * std::sqrt(r.cov[k][k]))) << summary;
    ASSERT_EQ(w.size(), 10u) << summary;
    ASSERT_EQ(w[7], "vrat") << summary;
    const double ratio = v[k] / pv;
    EXPECT_NEAR(std::stod(w[8]), ratio, 5e-4) << summary;
    double var_r = 0.0, err_r = 0.0;
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = 0; b < 3; ++b) {
        const double ga = ((a == k ? 1.0 : 0.0) - ratio) / pv, gb = ((b == k ? 1.0 : 0.0) - ratio) / pv;
        var_r += ga * gb * r.cov[a][b];
        err_r += std::abs(ga * gb) * r.err[a][b];
      }
    // (The residual's ratio is 1 with no sampling variance where both
    // variances are at zero.)
    EXPECT_NEAR(std::stod(w[9]), std::sqrt(var_r), 5e-4 + (var_r > 0.0 ? err_r / (2.0 * std::sqrt(var_r)) : std::sqrt(err_r)))
        << summary;
  }
  EXPECT_EQ(seen, 4) << summary;
}

// The variances of the components from the information in the sampling
// summary (column C of "COVS M 1 1 n A B C D E", seven digits), a variance
// at zero a constant of the point.
void expect_sampling_summary(const std::string& summary, const Reference& r, const std::vector<std::size_t>& zeros) {
  int seen = 0;
  for (const auto& w : words_by_line(summary)) {
    if (w.size() < 8 || w[0] != "COVS" || w[2] != "1" || w[3] != "1") continue;
    const std::size_t k = variance_of_matrix(w[1]);
    SCOPED_TRACE("matrix " + w[1]);
    ++seen;
    if (in(zeros, k)) {
      EXPECT_NE(as_one_line(summary).find("COVS " + w[1] + " 1 1 " + w[4] + " 0.000000 0.000000 a constant at the rank of its matrix"),
                std::string::npos) << summary;
      continue;
    }
    const double c = std::stod(w[7]);
    EXPECT_NEAR(c, r.cov[k][k], 5e-7 * c + r.err[k][k]) << summary;
  }
  EXPECT_EQ(seen, 3) << summary;
}

// Under sire-dam weights the end of either search writes the information
// at the estimates as AI-REML writes its own: AvInfoParms, the negative of
// the second derivatives of log L by central differences in the search's
// parameters (the factor elements, the roots of the variances) at the best
// point, and, from it, the sampling covariances of the components in
// AvInfoCovs; the estimates summary gives the sampling errors of the
// variances, the ratios and the phenotypic variance. Each against the
// dense REML log L's curvature in closed form at the point of BestPoint
// (itself checked against central differences of the dense log L), inside
// and with a variance at zero (its row and column 0: a constant of the
// point, as a row at zero is for AI-REML; the others' with it held at 0),
// in two units. The program's differences step a thousandth of each
// factor element (standard units): their truncation is some (1e-3)^2/12 of
// the curvature, the rounding of log L (some 1e-12 of its hundreds) over
// the squared step some 4e-6 of it at the smallest element here, so each
// element of the information lies within eps = 1e-4 of sqrt(I_pp I_qq) of
// the reference, and the sampling covariances within the bound that moves
// them to first order; so does a continuation from the point by the
// other search (-c), at its own point. The runs that take the information
// take these files: --best --readai (the same sampling errors), --sample -c and
// --samplecov -c (the variances from the information of the summary),
// status 0. (Before, these runs were refused: no estimation under the
// weights wrote the files.)
TEST(SireDamWeightsRowsAtZero, TheInformationAtTheEstimatesIsTheCurvatureOfTheDenseLogL) {
  OneThread one;
  struct Case {
    Set set;
    double unit;
    const char* road;
  };
  const std::vector<Case> cases{{Set::inside, 0.007, "--powell"},       {Set::inside, 37.0, "--simplex"},
                                {Set::sire_at_zero, 0.007, "--simplex"}, {Set::sire_at_zero, 37.0, "--powell"},
                                {Set::dam_at_zero, 37.0, "--simplex"},   {Set::both_at_zero, 0.007, "--powell"}};
  constexpr double eps = 1e-4;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set == Set::inside         ? "inside"
                             : c.set == Set::sire_at_zero ? "the sire variance at zero"
                             : c.set == Set::dam_at_zero  ? "the dam variance at zero"
                                                          : "both variances at zero") +
                 ", records times " + std::to_string(c.unit) + ", " + c.road);
    const std::vector<double> y = records_of(c.set, c.unit);
    const std::vector<std::size_t> zeros = zeros_of(c.set);
    TempDir dir;
    dir.write("d.dat", data_file(y));
    dir.write("m.par", parameter_file(c.unit));
    // The estimation, then a continuation from its point by the other
    // search.
    const std::string other = std::string(c.road) == "--powell" ? "--simplex" : "--powell";
    for (const std::vector<std::string>& road : {std::vector<std::string>{c.road}, std::vector<std::string>{other, "-c"}}) {
      SCOPED_TRACE(road.size() == 1 ? "the estimation" : "a continuation by " + other);
      std::vector<std::string> args{"--batch"};
      args.insert(args.end(), road.begin(), road.end());
      args.emplace_back("m.par");
      const RunResult est = run_tarsil(dir.path(), args);
      ASSERT_EQ(est.status, 0) << tail(est.out);
      const Stored s = stored_point(dir);
      ASSERT_TRUE(s.ok) << dir.read("BestPoint");
      for (const std::size_t z : zeros) ASSERT_EQ(s.v[z], 0.0) << dir.read("BestPoint");
      // The closed form against central differences of the dense log L in the
      // free variances, a guard against a slip in its algebra (whose terms are
      // of the order of the curvature): steps of a hundredth of each variance,
      // whose truncation is some 1e-5 of the curvature and the rounding of
      // the dense log L (some 1e-12 of its hundreds) over the squared step
      // up to some 2e-5 of it at the smallest variance here.
      const Curvature cf = sdm_curvature(y, s.v);
      {
        std::vector<std::size_t> free;
        std::vector<double> steps;
        for (std::size_t a = 0; a < 3; ++a)
          if (!in(zeros, a)) {
            free.push_back(a);
            steps.push_back(1e-2 * s.v[a]);
          }
        std::vector<double> g;
        std::vector<std::vector<double>> h;
        central_differences([&](const Variances& x) { return sdm_logl(y, x); }, s.v, free, steps, g, h);
        for (std::size_t a = 0; a < free.size(); ++a)
          for (std::size_t b = 0; b < free.size(); ++b)
            ASSERT_NEAR(h[a][b], cf.h[free[a]][free[b]], 1e-3 * std::sqrt(std::abs(h[a][a] * h[b][b])))
                << "variances " << free[a] << " " << free[b];
      }
      const Reference r = reference_information(y, s.v, zeros, eps);
      ASSERT_TRUE(dir.exists("AvInfoParms")) << tail(est.out);
      const InformationFile f = information_file(dir.read("AvInfoParms"));
      ASSERT_EQ(f.n, 3) << dir.read("AvInfoParms");
      EXPECT_NEAR(f.logl, s.logl, 1e-6) << dir.read("AvInfoParms");
      ASSERT_EQ(f.forms.size(), 3u) << dir.read("AvInfoParms");
      for (const auto& form : f.forms) EXPECT_EQ(form, (std::vector<std::string>{"Cholesky", "F", "1"})) << dir.read("AvInfoParms");
      for (std::size_t p = 0; p < 3; ++p)
        for (std::size_t q = p; q < 3; ++q) {
          SCOPED_TRACE("element " + std::to_string(p + 1) + " " + std::to_string(q + 1));
          if (in(zeros, kVarianceOfParameter[p]) || in(zeros, kVarianceOfParameter[q])) {
            EXPECT_EQ(f.info[p][q], 0.0) << dir.read("AvInfoParms");
            continue;
          }
          EXPECT_NEAR(f.info[p][q], r.info[p][q], eps * std::sqrt(r.info[p][p] * r.info[q][q])) << dir.read("AvInfoParms");
        }
      // AvInfoCovs: the sampling covariances of the components (title "#").
      const SamplingCovariances sc = sampling_covariances(dir.read("AvInfoCovs"));
      ASSERT_EQ(sc.n, 3) << dir.read("AvInfoCovs");
      EXPECT_NEAR(sc.logl, s.logl, 1e-6);
      for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) {
          const std::size_t a = kVarianceOfParameter[static_cast<std::size_t>(i - 1)],
                            b = kVarianceOfParameter[static_cast<std::size_t>(j - 1)];
          EXPECT_NEAR(sc.at(i, j), r.cov[a][b], r.err[a][b] + 1e-12 * std::abs(r.cov[a][b]))
              << "components " << i << " " << j << "\n" << dir.read("AvInfoCovs");
        }
      expect_sampling_errors(dir.read("SumEstimates.out"), s.v, r, zeros);
      {
        SCOPED_TRACE("--best --readai");
        const RunResult b = run_tarsil(dir.path(), {"--batch", "--best", "--readai", "m.par"});
        ASSERT_EQ(b.status, 0) << tail(b.out);
        expect_sampling_errors(dir.read("SumEstimates.out"), s.v, r, zeros);
      }
      for (const char* run : {"--sample", "--samplecov1000"}) {
        SCOPED_TRACE(run);
        const RunResult d = run_tarsil(dir.path(), {"--batch", run, "-c", "m.par"});
        ASSERT_EQ(d.status, 0) << tail(d.out);
        expect_sampling_summary(dir.read("SumSampleAI.out"), r, zeros);
      }
    }
  }
}

// The estimates summary of a search under sire-dam weights names the
// Newton steps on differences of log L that checked its end, with the gain
// the screen gives for them, and calls the confirmed end converged, as the
// exit status 0 does: inside and with the sire variance at zero, both
// searches, in two units. (Before, it named AI-REML, which the weights
// refuse, as the check from the best point, and said "Full convergence has
// not been achieved" of every such end.)
TEST(SireDamWeightsRowsAtZero, TheSummaryNamesTheStepsOnDifferencesThatConfirmedTheEnd) {
  OneThread one;
  struct Case {
    Set set;
    double unit;
    const char* road;
    const char* own;
  };
  const std::vector<Case> cases{{Set::inside, 0.007, "--powell", "Powell's search"},
                                {Set::inside, 37.0, "--simplex", "the simplex search"},
                                {Set::sire_at_zero, 0.007, "--simplex", "the simplex search"},
                                {Set::sire_at_zero, 37.0, "--powell", "Powell's search"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set == Set::inside ? "inside" : "the sire variance at zero") + ", records times " +
                 std::to_string(c.unit) + ", " + c.road);
    TempDir dir;
    dir.write("d.dat", data_file(records_of(c.set, c.unit)));
    dir.write("m.par", parameter_file(c.unit));
    const RunResult r = run_tarsil(dir.path(), {"--batch", c.road, "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const std::string summary = dir.read("SumEstimates.out");
    std::string line;
    std::istringstream lines(summary);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind(" Maximiser of this point: ", 0) == 0) line = l;
    // The screen's gain of the steps: "... from its best point gain 1.9e-06"
    // or "... met its own criterion 3.37e-02 below the maximum".
    const std::string gain_key = "Newton steps on differences of log L from its best point gain ",
                      below_key = " met its own criterion ";
    const std::size_t at = r.out.find(gain_key), below = r.out.find(below_key);
    ASSERT_TRUE(at != std::string::npos || below != std::string::npos) << tail(r.out);
    if (at != std::string::npos) {
      std::istringstream w(r.out.substr(at + gain_key.size()));
      std::string gain;
      w >> gain;
      EXPECT_EQ(line, " Maximiser of this point: " + std::string(c.own) + "; " + gain_key + gain +
                          " in log L (criterion 0.0005)") << summary.substr(0, 800);
    } else {
      std::istringstream w(r.out.substr(below + below_key.size()));
      std::string gain;
      w >> gain;
      EXPECT_EQ(line, " Maximiser of this point: Newton steps on differences of log L, from the best point of " +
                          std::string(c.own) + ", " + gain + " higher in log L (criterion 0.0005)") << summary.substr(0, 800);
    }
    EXPECT_EQ(summary.find("Full convergence has not been achieved"), std::string::npos) << summary;
  }
}

// The runs that need the information at the estimates where no estimation
// wrote it (one that ended unconverged, was given --pivot, or of an
// earlier version), inside and with the sire variance at zero, in two
// units: sampling on either scale and --best --readai, with one of the
// files or both missing, are refused in words before any other work,
// naming the files, the weights and what to run (status not 0, no
// sampling summary); --best alone still reports the point. An estimation
// with --pivot removes the files of the estimation before it. (Before,
// sampling stopped with "Error opening file "AvInfoCovs"" and nothing said
// why or what to run.)
TEST(SireDamWeightsRowsAtZero, RunsThatNeedTheInformationAtTheEstimatesAreRefusedInWordsWhereNoEstimationWroteIt) {
  OneThread one;
  struct Case {
    Set set;
    double unit;
    const char* road;
  };
  const std::vector<Case> cases{{Set::inside, 0.007, "--powell"},      {Set::inside, 37.0, "--simplex"},
                                {Set::sire_at_zero, 0.007, "--simplex"}, {Set::sire_at_zero, 37.0, "--powell"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set == Set::inside ? "inside" : "the sire variance at zero") + ", records times " +
                 std::to_string(c.unit) + ", " + c.road);
    TempDir dir;
    dir.write("d.dat", data_file(records_of(c.set, c.unit)));
    dir.write("m.par", parameter_file(c.unit));
    const RunResult est = run_tarsil(dir.path(), {"--batch", c.road, "m.par"});
    ASSERT_EQ(est.status, 0) << tail(est.out);
    ASSERT_TRUE(dir.exists("AvInfoCovs"));
    ASSERT_TRUE(dir.exists("AvInfoParms"));
    const std::string covs = dir.read("AvInfoCovs"), pars = dir.read("AvInfoParms");
    for (const char* gone : {"AvInfoCovs", "AvInfoParms", "both"}) {
      SCOPED_TRACE(std::string(gone) + " missing");
      dir.write("AvInfoCovs", covs);
      dir.write("AvInfoParms", pars);
      if (std::string(gone) != "AvInfoParms") std::filesystem::remove(dir.path() / "AvInfoCovs");
      if (std::string(gone) != "AvInfoCovs") std::filesystem::remove(dir.path() / "AvInfoParms");
      const std::string missing = std::string(gone) == "both" ? "neither is there" : "\"" + std::string(gone) + "\" is missing";
      for (const auto& [options, run] : {std::pair{std::vector<std::string>{"--sample", "-c"}, "--sample"},
                                         std::pair{std::vector<std::string>{"--samplecov1000", "-c"}, "--samplecov"},
                                         std::pair{std::vector<std::string>{"--best", "--readai"}, "--readai"}}) {
        SCOPED_TRACE(run);
        std::vector<std::string> args{"--batch"};
        args.insert(args.end(), options.begin(), options.end());
        args.emplace_back("m.par");
        const RunResult r = run_tarsil(dir.path(), args);
        EXPECT_NE(r.status, 0) << tail(r.out);
        const std::string out = as_one_line(r.out);
        for (const std::string& said :
             {"Run option \"" + std::string(run) + "\" needs the information at the estimates, \"AvInfoCovs\" and "
                                                    "\"AvInfoParms\", which an estimation of \"m.par\" writes: " + missing,
              std::string("under sire-dam weights (WEIGHT ... SD-M) Powell's search and the simplex write them where "
                          "Newton steps on differences of log L confirm the end of the search"),
              "continue the estimation from the best point (--powell -c or --simplex -c), then run \"" + std::string(run) + "\" again"})
          EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << tail(r.out);
        EXPECT_EQ(r.out.find("Error opening file"), std::string::npos) << tail(r.out);
        EXPECT_FALSE(dir.exists("SumSampleAI.out"));
      }
    }
    const RunResult best = run_tarsil(dir.path(), {"--batch", "--best", "m.par"});
    EXPECT_EQ(best.status, 0) << tail(best.out);
    // An estimation given a limit for small pivots (outside the factor
    // form) writes neither file and takes away those of the estimation
    // before, which are of another point: the runs say so in words.
    {
      SCOPED_TRACE("after an estimation with --pivot1e-9");
      dir.write("AvInfoCovs", covs);
      dir.write("AvInfoParms", pars);
      const RunResult p = run_tarsil(dir.path(), {"--batch", c.road, "--pivot1e-9", "m.par"});
      ASSERT_EQ(p.status, 0) << tail(p.out);
      EXPECT_FALSE(dir.exists("AvInfoCovs"));
      EXPECT_FALSE(dir.exists("AvInfoParms"));
      const RunResult r = run_tarsil(dir.path(), {"--batch", "--sample", "-c", "m.par"});
      EXPECT_NE(r.status, 0) << tail(r.out);
      EXPECT_NE(as_one_line(r.out).find("Run option \"--sample\" needs the information at the estimates, \"AvInfoCovs\" and "
                                        "\"AvInfoParms\", which an estimation of \"m.par\" writes: neither is there"),
                std::string::npos)
          << tail(r.out);
    }
  }
}

// The weights' factor 1 - (F_s s2_s + F_d s2_d) / (s2_s + s2_d + s2_e)
// has a value wherever s2_e > 0, the sire and dam variances at 0 too; at
// s2_s = s2_d = s2_e = 0 it has none. Such a start is refused in words,
// naming the parameter file's line of the residual, by the searches and by
// a single evaluation alike (status not 0), in place of a search in the
// factor form from a point whose weights have no value.
TEST(SireDamWeightsRowsAtZero, AStartWhoseWeightsHaveNoValueIsRefusedInWords) {
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    TempDir dir;
    dir.write("d.dat", data_file(records(unit)));
    std::string par = parameter_file(unit, 0.0);
    for (const std::string var : {"VAR dam 1\n", "VAR residual 1\n"}) {
      const std::size_t at = par.find(var) + var.size();
      par.replace(at, par.find('\n', at) - at, "0");
    }
    dir.write("m.par", par);
    for (const auto& [road, said] : {std::pair{"--powell", "Residual variance of trait 1 y is held at 0"},
                                     std::pair{"--simplex", "Residual variance of trait 1 y is held at 0"},
                                     std::pair{"--like1", "pivot 1 of this matrix is 0"}}) {
      SCOPED_TRACE(road);
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      EXPECT_NE(r.status, 0) << tail(r.out);
      EXPECT_NE(r.out.find(said), std::string::npos) << tail(r.out);
      EXPECT_NE(r.out.find("VAR residual on line 22 of \"m.par\""), std::string::npos) << tail(r.out);
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
