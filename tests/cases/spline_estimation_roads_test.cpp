// The roads of the estimation of a penalised spline's matrix that end
// elsewhere than the first AI-REML iterates: EM and PX-EM rounds that creep
// towards a row at zero of the two-trait spline of spline_two_traits.h, a
// continuation from rank one to a maximum at full rank, and the
// derivative-free searches of one trait's spline beside sire and dam
// effects under weights that follow their variances; each against the
// dense REML maximum, in two units of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "basis_reference.h"
#include "dense_loglike.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "spline_two_traits.h"
#include "stored_zero_rows.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace spline_cases;

// The number of EM rounds in Iterates (its lines of code EM or PX).
int em_rounds(const std::string& iterates) {
  int n = 0;
  std::istringstream in(iterates);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string code;
    int round = 0;
    if (words >> code >> round && (code == "EM" || code == "PX") && round > 0) ++n;
  }
  return n;
}

// EM and PX-EM rounds (the spline's rounds run in the equations of the
// inverses, PX-EM as plain EM beside a spline) towards the maximum at
// rank one: the update T A T' of the factor T keeps its column space, so
// the pivot of the row going to zero falls as 1/n a round, each gain
// below the last. Before, from the parameter file's values the rounds met
// their criterion after 1008 rounds 1.0e-3 below the maximum (the check by
// AI-REML went on to it); from a start of correlation 1 (the pivot of the
// row at zero raised to ten times the limit for small pivots, the loading
// then turning by a few hundredths a round) they ended at their limit of
// 5000 rounds 0.017 below it, status 4, in both units. Now the rounds hand
// their point over to AI-REML once that pivot, below a hundred times the
// limit, has fallen at each of four rounds that each gained: after 5 and
// 10 rounds, 0.21 and 1.6 below the maximum; AI-REML takes the row at zero
// in the factor form and ends at the maximum with status 0, the matrix at
// rank one. Every run from the point of the start of correlation 1 takes
// it.
TEST(SplineRowsAtZero, EmRoundsCreepingTowardsTheRowAtZeroHandOverToAiReml) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const double u2 = unit * unit;
    const double maximum =
        dense_logl(d, at_rank_one(dense_maximum(d, {0.8 * unit, 0.4 * unit, 2.0 * u2, 0.3 * u2, 2.0 * u2})));
    Point correlated;
    correlated.s = {u2, u2, u2};
    correlated.r = {2.0 * u2, 0.3 * u2, 2.0 * u2};
    for (const Point* start : std::array<const Point*, 2>{nullptr, &correlated})
      for (const char* road : {"--emalg", "--pxem"}) {
        SCOPED_TRACE(std::string(road) + (start == nullptr ? " from the parameter file's values" : " from correlation 1"));
        TempDir dir;
        write_case(dir, d, unit, start);
        const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
        ASSERT_EQ(r.status, 0) << tail(r.out);
        const std::string iterates = dir.read("Iterates");
        EXPECT_NE(iterates.find("*** (PX-) EM rounds creep towards a row at zero of the matrix of \"age\""),
                  std::string::npos)
            << iterates.substr(0, 3000);
        EXPECT_LE(em_rounds(iterates), 20) << iterates.substr(0, 3000);
        EXPECT_TRUE(went_on_in_factor_form(dir.path())) << tail(r.out);
        EXPECT_NE(as_one_line(r.out).find("\"age\" estimated at rank 1 of its order 2"), std::string::npos) << tail(r.out);
        const Stored s = stored_point(dir);
        ASSERT_TRUE(s.read) << dir.read("BestPoint");
        EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
        EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
        if (start == nullptr || std::string(road) != "--emalg") continue;
        const std::string written = dir.read("BestPoint");
        each_run_from_point(dir, written, every_run_from_point(), "m.par", [&](const RunFromPoint& run, const RunResult&) {
          const Stored c = stored_point(dir);
          ASSERT_TRUE(c.read) << dir.read("BestPoint");
          if (run.estimates) {
            EXPECT_NEAR(dense_logl(d, c.p), maximum, 1e-6) << dir.read("BestPoint");
          } else {
            EXPECT_EQ(dir.read("BestPoint"), written);
          }
        });
      }
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// One trait's spline beside random effects of sires (9) and dams (30),
// the records weighted by the sire and dam variances of the point (WEIGHT
// fs SD-M sire fd dam: record i's residual variance s_e (1 - (F_s s_s +
// F_d s_d) / (s_s + s_d + s_e)), F_s and F_d its columns fs and fd). The
// records of trait 1 of records(unit), a sire effect 0.8 sin(sire) added;
// the dams of record i (from 1) 1 + 7i mod 30, or 1 + (i^2 + i/3) mod 30,
// whose maximum holds the dams' variance at zero.
struct SireDamRecord {
  int herd = 0, age = 0, sire = 0, dam = 0;
  double fs = 0.0, fd = 0.0, y = 0.0;
};
std::vector<SireDamRecord> sire_dam_records(double unit, bool dam_at_zero) {
  const Records d = records(unit);
  std::vector<SireDamRecord> rs;
  for (int i = 1; i <= kRecords; ++i) {
    const auto u = static_cast<std::size_t>(i - 1);
    SireDamRecord r;
    r.herd = d.herd[u];
    r.age = d.age[u];
    r.sire = 1 + i % 9;
    r.dam = 1 + (dam_at_zero ? (i * i + i / 3) % 30 : (i * 7) % 30);
    r.fs = std::array<double, 3>{0.0, 0.125, 0.25}[static_cast<std::size_t>(i % 3)];
    r.fd = std::array<double, 3>{0.0, 0.0625, 0.25}[static_cast<std::size_t>((i / 3) % 3)];
    r.y = d.y1[u] + unit * 0.8 * std::sin(static_cast<double>(r.sire));
    rs.push_back(r);
  }
  return rs;
}

// The variances of the sires, the dams, the spline and the residual.
using SireDamPoint = std::array<double, 4>;

// Dense REML log L of those records (V = s_a B K B' + s_s Z_s Z_s' + s_d
// Z_d Z_d' + the weighted residual variances; X the herds and the
// penalty's null space), -inf off the semi-definite variances.
double sire_dam_logl(const std::vector<SireDamRecord>& rs, const SireDamPoint& v) {
  if (!(v[0] >= 0.0 && v[1] >= 0.0 && v[2] >= 0.0 && v[3] > 0.0)) return -1e300;
  std::vector<double> k;
  std::vector<std::vector<double>> null;
  structure(k, null);
  const int n = static_cast<int>(rs.size()), p = 5;
  std::vector<std::vector<double>> b;
  for (const SireDamRecord& r : rs) {
    const std::vector<double> all = bspline_row(1, 10, 2, kCoef + 1, r.age);
    b.emplace_back(all.begin() + 1, all.end());
  }
  std::vector<double> vm(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * (p + 1), 0.0);
  for (int i = 0; i < n; ++i) {
    const SireDamRecord& ri = rs[static_cast<std::size_t>(i)];
    const std::vector<double>& bi = b[static_cast<std::size_t>(i)];
    xy[static_cast<std::size_t>(ri.herd - 1) * n + i] = 1.0;
    for (std::size_t z = 0; z < 2; ++z) {
      double x = 0.0;
      for (std::size_t c = 0; c < kCoef; ++c) x += bi[c] * null[z][c];
      xy[static_cast<std::size_t>(3 + z) * n + i] = x;
    }
    xy[static_cast<std::size_t>(p) * n + i] = ri.y;
    for (int j = 0; j < n; ++j) {
      const SireDamRecord& rj = rs[static_cast<std::size_t>(j)];
      const std::vector<double>& bj = b[static_cast<std::size_t>(j)];
      double g = 0.0;
      for (std::size_t a = 0; a < kCoef; ++a)
        for (std::size_t c = 0; c < kCoef; ++c) g += bi[a] * k[c * kCoef + a] * bj[c];
      double e = v[2] * g + (ri.sire == rj.sire ? v[0] : 0.0) + (ri.dam == rj.dam ? v[1] : 0.0);
      if (i == j) e += v[3] * (1.0 - (ri.fs * v[0] + ri.fd * v[1]) / (v[0] + v[1] + v[3]));
      vm[static_cast<std::size_t>(j) * n + i] = e;
    }
  }
  return -0.5 * reml_minus2logl(std::move(vm), xy, n, p);
}

// The dense maximum by steps of Levenberg and Marquardt in the logarithms
// of the variances, the dams' held at 0 where dam_at_zero.
SireDamPoint sire_dam_maximum(const std::vector<SireDamRecord>& rs, double unit, bool dam_at_zero) {
  const double u2 = unit * unit;
  if (dam_at_zero) {
    const auto x = levenberg_marquardt_maximum(
        [&](const std::array<double, 3>& y) { return sire_dam_logl(rs, {std::exp(y[0]), 0.0, std::exp(y[1]), std::exp(y[2])}); },
        std::array<double, 3>{std::log(0.6 * u2), std::log(100.0 * u2), std::log(0.8 * u2)},
        [](std::size_t a) { return a; });
    return {std::exp(x[0]), 0.0, std::exp(x[1]), std::exp(x[2])};
  }
  const auto x = levenberg_marquardt_maximum(
      [&](const std::array<double, 4>& y) {
        return sire_dam_logl(rs, {std::exp(y[0]), std::exp(y[1]), std::exp(y[2]), std::exp(y[3])});
      },
      std::array<double, 4>{std::log(0.6 * u2), std::log(0.02 * u2), std::log(100.0 * u2), std::log(0.8 * u2)},
      [](std::size_t a) { return a; });
  return {std::exp(x[0]), std::exp(x[1]), std::exp(x[2]), std::exp(x[3])};
}

void write_sire_dam_case(const TempDir& dir, const std::vector<SireDamRecord>& rs, double unit) {
  std::ostringstream dat;
  dat.precision(17);
  for (std::size_t i = 0; i < rs.size(); ++i) {
    const SireDamRecord& r = rs[i];
    dat << i + 1 << " " << r.herd << " " << r.age << " " << r.sire << " " << r.dam << " " << r.fs << " " << r.fd << " "
        << r.y << "\n";
  }
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par.precision(17);
  const double u2 = unit * unit;
  par << "DATA d.dat\nid " << kRecords << "\nherd 3\nage\nsire 9\ndam 30\nfs\nfd\ny1\nEND\nANALYSIS UNI\nMODEL EQ\n"
      << "SUBJ id\nFIX herd\nRAN sire IDE\nRAN dam IDE\nCOV age(4,PSPQ) DD2\nTRAIT y1 1 -99\nEND MODEL\n"
      << "VAR sire 1\n" << 0.365 * u2 << "\nVAR dam 1\n" << 0.365 * u2 << "\nVAR age 1\n" << u2 << "\nVAR residual 1\n"
      << 2.0 * u2 << "\nSPECIAL\nWEIGHT fs SD-M sire fd dam\nEND\n";
  dir.write("m.par", par.str());
}

// BestPoint: log L, then the residual's, the sires', the dams' and the
// spline's variances.
struct SireDamStored {
  double logl = 0.0;
  SireDamPoint v{};
  bool read = false;
};
SireDamStored sire_dam_stored(const std::string& text) {
  SireDamStored s;
  const auto lines = numbers_by_line(text);
  if (lines.size() < 5) return s;
  for (std::size_t l = 0; l < 5; ++l)
    if (lines[l].empty()) return s;
  s.logl = lines[0][0];
  s.v = {lines[2][0], lines[3][0], lines[4][0], lines[1][0]};
  s.read = true;
  return s;
}

// Under these weights the average information does not take the
// dependence of the weights on the variances: AI-REML and EM are refused
// by a line naming the parameter file and the weighting (status not 0),
// and Powell's search and the simplex end by Newton steps on differences
// of log L from their best point, the variances they held at the limit
// for small pivots put at zero where log L rises there. Each reaches the
// dense maximum within 1e-6, inside (the dams' variance some 0.003 of the
// residual's) and with the dams' variance at zero (BestPoint writes it as
// 0), in two units, evaluating log L in the factor form: BestPoint states
// the log L of its own point (the point at the stored pivot of a row at
// zero had stood some 3e-7 below the maximum at 0). Before, their own ends stood 1.6e-6 and
// 2.2e-6 below the maximum inside, and with the dams' variance held at the
// limit 0.034 below the maximum at zero, with status 0. Every run from the
// point (Powell's and the simplex's continuations, --best, --blup -c,
// --like1 -c, which gives the dense log L of the point, the variance at
// zero at 0) takes it, from an earlier version's file that held the
// variance at the stored pivot too; so do the sampling runs, from the
// information the searches write.
TEST(SplineRowsAtZero, UnderSireAndDamWeightsTheSearchesReachTheMaximumInsideAndAtAVarianceAtZero) {
  OneThread one;
  for (const bool dam_at_zero : {false, true})
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE(std::string(dam_at_zero ? "the dams' variance at zero" : "inside") + ", records times " +
                   std::to_string(unit));
      const std::vector<SireDamRecord> rs = sire_dam_records(unit, dam_at_zero);
      const SireDamPoint top = sire_dam_maximum(rs, unit, dam_at_zero);
      const double maximum = sire_dam_logl(rs, top);
      // Where the dams' variance is at zero log L falls out of it; inside
      // it stands well off zero.
      SireDamPoint up = top;
      up[1] = 1e-3 * top[3];
      if (dam_at_zero) {
        ASSERT_LT(sire_dam_logl(rs, up), maximum);
      } else {
        ASSERT_GT(top[1], 1e-3 * top[3]);
      }
      TempDir dir;
      write_sire_dam_case(dir, rs, unit);
      for (const char* road : {"--aireml", "--emalg"}) {
        SCOPED_TRACE(road);
        const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
        EXPECT_NE(r.status, 0) << tail(r.out);
        EXPECT_NE(as_one_line(r.out + r.err).find("Parameter file \"m.par\", WEIGHT fs SD-M: the weights follow the variances "
                                                  "of the point"),
                  std::string::npos)
            << tail(r.out) << r.err;
      }
      std::string written;
      for (const char* road : {"--powell", "--simplex"}) {
        SCOPED_TRACE(road);
        std::filesystem::remove(dir.path() / "BestPoint");
        const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
        ASSERT_EQ(r.status, 0) << tail(r.out);
        EXPECT_NE(r.out.find("Newton steps on differences of log L"), std::string::npos) << tail(r.out);
        EXPECT_NE(r.out.find("Under the sire-dam weights the search evaluates log L with the random effects through the"),
                  std::string::npos)
            << tail(r.out);
        const SireDamStored s = sire_dam_stored(dir.read("BestPoint"));
        ASSERT_TRUE(s.read) << dir.read("BestPoint");
        EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
        EXPECT_NEAR(sire_dam_logl(rs, s.v), maximum, 1e-6) << dir.read("BestPoint");
        // The log L of its own point, stated to seven decimals (rounded by
        // 5e-8 at most).
        EXPECT_NEAR(s.logl, sire_dam_logl(rs, s.v), 1e-7) << dir.read("BestPoint");
        if (dam_at_zero) {
          EXPECT_EQ(s.v[1], 0.0) << dir.read("BestPoint");
        }
        if (written.empty()) written = dir.read("BestPoint");
      }
      // The information the search writes at its end (AvInfoParms): the
      // sampling runs draw from it, status 0, the dams' variance at zero a
      // constant of every draw; so they do after AI-REML on the records
      // without the weights, whose maximum holds it at zero too. (Beside
      // the spline the inverse of the information kept the rounding of its
      // eigenvectors, some 1e-21, in the row of the dams' element at zero:
      // its square stood above its limit of 0 in every draw, and --sample
      // stopped after 50 refused draws.)
      {
        TempDir plain;
        write_sire_dam_case(plain, rs, unit);
        std::string par = plain.read("m.par");
        par.erase(par.find("WEIGHT"), par.find("\n", par.find("WEIGHT")) - par.find("WEIGHT") + 1);
        plain.write("m.par", par);
        const RunResult ai = run_tarsil(plain.path(), {"--batch", "m.par"});
        ASSERT_EQ(ai.status, 0) << tail(ai.out);
        for (const TempDir* at : {&dir, &plain}) {
          SCOPED_TRACE(at == &dir ? "after the simplex under the weights" : "after AI-REML without the weights");
          const SireDamStored s = sire_dam_stored(at->read("BestPoint"));
          ASSERT_TRUE(s.read) << at->read("BestPoint");
          if (at == &plain && !dam_at_zero) continue;
          for (const char* run : {"--sample", "--samplecov"}) {
            SCOPED_TRACE(run);
            const RunResult d = run_tarsil(at->path(), {"--batch", run, "-c", "m.par"});
            ASSERT_EQ(d.status, 0) << tail(d.out);
            if (dam_at_zero) {
              ASSERT_EQ(s.v[1], 0.0) << at->read("BestPoint");
              EXPECT_NE(as_one_line(at->read("SumSampleAI.out"))
                            .find("COVS B 1 1 3 0.000000 0.000000 a constant at the rank of its matrix"),
                        std::string::npos)
                  << at->read("SumSampleAI.out");
            }
          }
        }
      }
      const SireDamStored at = sire_dam_stored(written);
      const std::vector<RunFromPoint> runs = {{{"--powell", "-c"}, true}, {{"--simplex", "-c"}, true},
                                              {{"--best"}, false},        {{"--blup", "-c"}, false},
                                              {{"--like1", "-c"}, false}};
      // BestPoint as written and, with the dams' variance at zero, as an
      // earlier version wrote it, at the stored pivot (1e-8 of the trait's
      // variance: the unit of line 1 squared), which the runs take at 0.
      std::vector<std::string> files{written};
      if (dam_at_zero) {
        const double u = bestpoint_units(written).at(0);
        files.push_back(with_bestpoint_line(written, 3, {1e-8 * u * u}));
      }
      for (const std::string& file : files) {
        SCOPED_TRACE(&file == &files.front() ? "BestPoint as written" : "an earlier version's file");
        each_run_from_point(dir, file, runs, "m.par", [&](const RunFromPoint& run, const RunResult& c) {
          if (run.options[0] == "--like1") {
            EXPECT_NEAR(printed_logl(c), sire_dam_logl(rs, at.v), 1e-8);
          }
          const SireDamStored s = sire_dam_stored(dir.read("BestPoint"));
          ASSERT_TRUE(s.read) << dir.read("BestPoint");
          if (run.estimates) {
            EXPECT_GE(s.logl, at.logl - 1e-9) << dir.read("BestPoint");
            EXPECT_NEAR(sire_dam_logl(rs, s.v), maximum, 1e-6) << dir.read("BestPoint");
            EXPECT_NEAR(s.logl, sire_dam_logl(rs, s.v), 1e-7) << dir.read("BestPoint");
            if (dam_at_zero) {
              EXPECT_EQ(s.v[1], 0.0) << dir.read("BestPoint");
            }
          } else {
            EXPECT_EQ(dir.read("BestPoint"), file);
          }
        });
      }
    }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// The records of records(unit) with trait 2 off the curve of trait 1 (2
// cos(0.9 age) in the records' unit added): the spline's matrix is of full
// rank at the maximum.
Records records_apart(double unit) {
  Records d = records(unit);
  for (std::size_t i = 0; i < d.y2.size(); ++i) d.y2[i] += unit * 2.0 * std::cos(0.9 * d.age[i]);
  return d;
}

// The point of the spline's factor (l11, l21, l22) and the residual.
Point at_full_rank(const std::array<double, 6>& x) {
  Point p;
  p.s = {x[0] * x[0], x[0] * x[1], x[1] * x[1] + x[2] * x[2]};
  p.r = {x[3], x[4], x[5]};
  return p;
}

// A continuation from a point at rank one (the first column of the
// spline's matrix at the maximum, the row of trait 2 given trait 1 at zero;
// BestPoint stating the dense log L there) whose maximum lies at full rank,
// by each maximiser, in two units. EM and PX-EM rounds take no step from a
// row at zero and go on at once by AI-REML, which frees the column; its
// pivot d stands some 130 times below the maximum's, where log L along d
// grows as a log d less b d, so that each Newton step of the steps on the
// factors' columns at most doubled it, each rise 0.3 to 0.6 of the last:
// AI-REML, EM and PX-EM ended at the limit of 10 iterates at rank 2 some
// 0.0087 below the maximum, status 4 (13 iterates in all would have
// reached it). A whole step that rises by more than its promise is now
// taken on twice, four times ... as far while log L rises: each ends at
// the dense maximum within 1e-6, status 0, at rank 2, in 7 iterates of
// the factors' columns.
TEST(SplineRowsAtZero, AContinuationFromRankOneReachesTheMaximumAtFullRank) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records_apart(unit);
    const double u2 = unit * unit;
    const std::array<double, 6> top = levenberg_marquardt_maximum(
        [&](const std::array<double, 6>& y) { return dense_logl(d, at_full_rank(y)); },
        std::array<double, 6>{0.8 * unit, 0.4 * unit, 0.4 * unit, 2.0 * u2, 0.3 * u2, 2.0 * u2},
        [](std::size_t a) -> std::size_t { return a < 3 ? 0 : 3; });
    const Point best = at_full_rank(top);
    const double maximum = dense_logl(d, best);
    // Well inside: the pivot of trait 2 given trait 1 a third of its
    // variance.
    ASSERT_GT(top[2] * top[2], 0.3 * best.s[2]);
    Point from = best;
    from.s[2] = best.s[1] * best.s[1] / best.s[0];
    const double below = dense_logl(d, from);
    ASSERT_LT(below, maximum - 10.0);
    TempDir dir;
    write_case(dir, d, unit);
    ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "m.par"}).status, 0);
    std::string file = dir.read("BestPoint");
    file = with_bestpoint_line(file, 1, {from.r[0], from.r[1], from.r[2]});
    file = with_bestpoint_line(file, 2, {from.s[0], from.s[1], from.s[2]});
    std::ostringstream logl;
    logl.precision(17);
    logl << "    " << below;
    file = logl.str() + file.substr(file.find(' ', file.find_first_not_of(' ')));
    for (const char* road : {"", "--emalg", "--pxem", "--powell", "--simplex"}) {
      SCOPED_TRACE(*road ? road : "AI-REML");
      dir.write("BestPoint", file);
      std::vector<std::string> args{"--batch", "-c", "m.par"};
      if (*road) args.insert(args.begin(), road);
      const RunResult r = run_tarsil(dir.path(), args);
      EXPECT_EQ(r.status, 0) << tail(r.out);
      const Stored s = stored_point(dir);
      ASSERT_TRUE(s.read) << dir.read("BestPoint");
      EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_GT(s.p.s[0] * s.p.s[2] - s.p.s[1] * s.p.s[1], 0.3 * s.p.s[0] * s.p.s[2]) << dir.read("BestPoint");
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
