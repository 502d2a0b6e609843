// Weights that follow a diagonal matrix of the groups or one of order 1
// (WEIGHT w MACE grp), on records whose groups hold no variance of trait 2
// beyond what its records within groups allow (the two-trait groups): a
// record's residual variance of trait t is r_tt v_t / w, so that along
// v_t -> v_t / 2, r_tt -> 2 r_tt (r12 -> r12 sqrt 2) the records' residual
// variances stand still and only the groups' part of trait 2 falls. The
// dense REML log L rises along that road from every point the searches
// reach: log L has no maximum the model holds, and no maximiser may end
// there with status 0; in two units of the records. The summary of a
// search names the Newton steps on differences of log L that checked its
// end, which confirm none, and warns that full convergence has not been
// achieved (it had named AI-REML, and the simplex's gave no warning).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "central_differences.h"
#include "dense_loglike.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"
#include "two_trait_groups.h"

namespace tarsil::testing {
namespace {

constexpr int kPerGroup = kPerGroupOfTwoTraits, kRecords = kGroupsOfTwoTraits * kPerGroupOfTwoTraits;

double weight_of(int i) { return i % 3 == 0 ? 0.5 : i % 3 == 1 ? 1.0 : 2.5; }

// The groups' variances v (one a trait), the residual's upper triangle r
// (of one element for one trait): the dense REML log L of the records, a
// mean for each trait; one trait is y2, or y1 where only is 1.
double weighted_logl(const TwoTraitGroups& d, const std::vector<double>& v, const std::vector<double>& r,
                     int only = 2) {
  const int traits = static_cast<int>(v.size()), n = traits * kRecords;
  std::vector<double> m(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * (traits + 1), 0.0);
  auto at = [&](int i, int j) -> double& { return m[static_cast<std::size_t>(j) * n + i]; };
  const std::vector<double>* y[2] = {traits == 2 || only == 1 ? &d.y1 : &d.y2, &d.y2};
  for (int t = 0; t < traits; ++t)
    for (int i = 0; i < kRecords; ++i) {
      const int a = t * kRecords + i;
      for (int j = 0; j < kRecords; ++j)
        if (i / kPerGroup == j / kPerGroup) at(a, t * kRecords + j) += v[static_cast<std::size_t>(t)];
      const double w = weight_of(i);
      at(a, a) += r[t == 0 ? 0 : 2] * v[static_cast<std::size_t>(t)] / w;
      if (traits == 2 && t == 0) {
        const double c = r[1] * std::sqrt(v[0] * v[1]) / w;
        at(i, kRecords + i) += c;
        at(kRecords + i, i) += c;
      }
      xy[static_cast<std::size_t>(t) * n + a] = 1.0;
      xy[static_cast<std::size_t>(traits) * n + a] = (*y[t])[static_cast<std::size_t>(i)];
    }
  return -0.5 * reml_minus2logl(std::move(m), xy, n, traits);
}

// The records and their parameter file: the groups' variances start at
// start times the unit squared, the residual (a ratio) at 3, or (2, 0.1;
// 3); one trait is y2, or y1 where only is 1.
std::string case_files(const TempDir& dir, const TwoTraitGroups& d, double unit, int traits, double start = 1.0,
                       int only = 2) {
  std::ostringstream dat, par;
  dat.precision(17);
  par.precision(17);
  for (int i = 0; i < kRecords; ++i)
    dat << i + 1 << " " << 1 + i / kPerGroup << " 1 " << d.y1[static_cast<std::size_t>(i)] << " "
        << d.y2[static_cast<std::size_t>(i)] << " " << weight_of(i) << "\n";
  dir.write("d.dat", dat.str());
  const double u2 = unit * unit * start;
  par << "DATA d.dat\nid\ngrp " << kGroupsOfTwoTraits << "\none 1\ny1\ny2\nw\nEND\n";
  if (traits == 2)
    par << "ANALYSIS MUV 2\nMODEL EQ\nSUBJ id\nFIX one\nRAN grp IDE\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
        << "VAR grp 2 DIA\n" << u2 << "\n" << u2 << "\nVAR residual 2\n2 0.1\n3\n";
  else
    par << "ANALYSIS UNI\nMODEL\nSUBJ id\nFIX one\nRAN grp IDE\nTRAIT y" << only << " -99\nEND MODEL\nVAR grp 1\n"
        << u2 << "\nVAR residual 1\n3\n";
  par << "SPECIAL\nWEIGHT w MACE grp\nEND\n";
  dir.write("m.par", par.str());
  return "m.par";
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// An unconverged end is said once, whichever checks found it.
void said_once(const RunResult& run) {
  std::size_t n = 0;
  for (std::size_t at = run.out.find("Estimation ended WITHOUT CONVERGENCE"); at != std::string::npos;
       at = run.out.find("Estimation ended WITHOUT CONVERGENCE", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << tail(run.out);
}

TEST(MaceWeightsWithoutMaximum, NoMaximiserEndsNormallyOnTheRoadOfTheGroupsVariance) {
  OneThread one;
  for (const int traits : {2, 1})
    for (const double unit : {0.007, 37.0})
      for (const char* road : {"--aireml", "--powell", "--simplex"}) {
        SCOPED_TRACE(std::to_string(traits) + " trait(s), " + road + ", records times " + std::to_string(unit));
        const TwoTraitGroups d = two_trait_groups(unit, 0.3);
        TempDir dir;
        const std::string par = case_files(dir, d, unit, traits);
        const RunResult r = run_tarsil(dir.path(), {"--batch", road, par});
        const auto lines = numbers_by_line(dir.read("BestPoint"));
        ASSERT_EQ(lines.size(), 3u) << tail(r.out);
        std::vector<double> res = lines[1], v = lines[2];
        if (traits == 1) res = {res[0], 0.0, res[0]};
        // The road from the end: the groups' variance of the last trait
        // halved, the residual's elements of it raised to hold the records'
        // residual variances.
        std::vector<double> v2 = v, r2 = res;
        v2.back() /= 2.0;
        r2[2] *= 2.0;
        if (traits == 1) r2[0] *= 2.0;
        r2[1] *= std::sqrt(2.0);
        const double here = weighted_logl(d, v, res), along = weighted_logl(d, v2, r2);
        ASSERT_GT(along, here + 1e-4);
        EXPECT_NE(r.status, 0) << "log L " << here << " rises to " << along << " along the road\n" << tail(r.out);
        said_once(r);
        if (std::string(road) == "--aireml") continue;
        // The summary names the steps on differences that checked the
        // search's end, which confirm none, and warns of it.
        const std::string summary = dir.read("SumEstimates.out");
        const std::string own = std::string(road) == "--powell" ? "Powell's search" : "the simplex search";
        EXPECT_NE(summary.find(" Maximiser of this point: " + own +
                               ", then Newton steps on differences of log L from its best point, which confirm no end\n"),
                  std::string::npos)
            << summary.substr(0, 800);
        EXPECT_NE(summary.find("Full convergence has not been achieved"), std::string::npos) << summary;
      }
}

// AI-REML's own end on one trait under MACE weights of the groups' matrix
// of order 1, from a start of the groups' variance at a tenth of the unit
// squared: the steps meet AI-REML's criteria on the road, where the dense
// log L still rises along it. No road that ends in AI-REML may end there
// with status 0: the default road, --aireml, and EM and PX-EM (which go
// over to AI-REML under these weights) end unconverged, status 4, saying
// that log L still rises along the road of such a variance and what to do,
// the dense log L of BestPoint's point that BestPoint states; and so do a
// continuation (-c) from that point and the check the words name, Powell's
// search from the point it reached (--powell -c: its Newton steps on
// differences confirmed the end there, the variance within a factor of 2
// of the limit for small pivots, where log L still rose towards it). On y1, whose groups hold a variance
// of their own, the same roads from the same start end with status 0
// within the criterion (5e-4) of the dense maximum, by Newton steps on
// central differences of the dense log L in the two variances, and so
// does Powell's search from there. In two units. (Before, AI-REML ended on
// the road with status 0, some 0.05 below where the dense log L still rose
// along it, and Powell's search from a later point of it with status 0.)
TEST(MaceWeightsWithoutMaximum, AiRemlEndsFromALowStartAreCheckedAlongTheRoad) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    const TwoTraitGroups d = two_trait_groups(unit, 0.3);
    const std::array<double, 2> top = newton_on_differences(
        [&](const std::array<double, 2>& x) { return weighted_logl(d, {std::exp(x[0])}, {std::exp(x[1])}, 1); },
        std::array<double, 2>{std::log(0.5 * unit * unit), std::log(3.0)}, {0, 1},
        [](const std::array<double, 2>&) { return std::vector<double>{1e-4, 1e-4}; });
    const double maximum = weighted_logl(d, {std::exp(top[0])}, {std::exp(top[1])}, 1);
    {
      // (The maximum is one: log L falls a step of 1e-2 off it along
      // either variance, and along the road.)
      for (const std::array<double, 2>& off : {std::array<double, 2>{1e-2, 0.0}, {-1e-2, 0.0}, {0.0, 1e-2},
                                              {0.0, -1e-2}, {-1e-2, 1e-2}, {1e-2, -1e-2}})
        ASSERT_LT(weighted_logl(d, {std::exp(top[0] + off[0])}, {std::exp(top[1] + off[1])}, 1), maximum - 1e-7);
    }
    for (const int only : {2, 1})
      for (const char* road : {"", "--aireml", "--emalg", "--pxem"}) {
        SCOPED_TRACE("y" + std::to_string(only) + ", road " + std::string(*road ? road : "(default)") +
                     ", records times " + std::to_string(unit));
        TempDir dir;
        const std::string par = case_files(dir, d, unit, 1, 0.1, only);
        std::vector<std::string> args{"--batch", par};
        if (*road) args.insert(args.begin() + 1, road);
        const RunResult r = run_tarsil(dir.path(), args);
        const auto stored = [&] {
          const auto lines = numbers_by_line(dir.read("BestPoint"));
          EXPECT_EQ(lines.size(), 3u) << dir.read("BestPoint");
          return lines.size() == 3u ? std::array<double, 3>{lines[0][0], lines[2][0], lines[1][0]}
                                    : std::array<double, 3>{0.0, 1.0, 1.0};
        };
        const std::array<double, 3> s = stored();
        const double here = weighted_logl(d, {s[1]}, {s[2]}, only);
        // (BestPoint states log L to its seventh decimal.)
        EXPECT_NEAR(s[0], here, 1e-6) << dir.read("BestPoint");
        if (only == 1) {
          ASSERT_EQ(r.status, 0) << tail(r.out);
          EXPECT_GT(here, maximum - 5e-4) << dir.read("BestPoint");
          EXPECT_LT(here, maximum + 1e-6) << dir.read("BestPoint");
          SCOPED_TRACE("--powell -c from its BestPoint");
          const RunResult p = run_tarsil(dir.path(), {"--batch", "--powell", "-c", par});
          ASSERT_EQ(p.status, 0) << tail(p.out);
          const std::array<double, 3> checked = stored();
          EXPECT_GT(weighted_logl(d, {checked[1]}, {checked[2]}, only), maximum - 5e-4) << dir.read("BestPoint");
          continue;
        }
        // The road from the end: v halved, r doubled.
        ASSERT_GT(weighted_logl(d, {s[1] / 2.0}, {2.0 * s[2]}, only), here + 1e-4) << dir.read("BestPoint");
        const auto unconverged_on_the_road = [](const RunResult& run) {
          EXPECT_EQ(run.status, 4) << tail(run.out);
          said_once(run);
          const std::string said = as_one_line(run.out);
          EXPECT_NE(said.find("AI-REML: log L still rises from its end"), std::string::npos) << tail(run.out);
          EXPECT_NE(said.find("along the road of a variance that the MACE weights follow: start such a variance at "
                              "the scale of its records' variance, or check the end with --powell -c"),
                    std::string::npos)
              << tail(run.out);
        };
        unconverged_on_the_road(r);
        {
          // The check the words name: Powell's search from that point
          // ends unconverged too, log L still rising along the road (or
          // the variance held at the limit for small pivots, which is no
          // maximum there).
          SCOPED_TRACE("--powell -c from its BestPoint");
          TempDir other;
          case_files(other, d, unit, 1, 0.1, only);
          other.write("BestPoint", dir.read("BestPoint"));
          const RunResult p = run_tarsil(other.path(), {"--batch", "--powell", "-c", par});
          EXPECT_EQ(p.status, 4) << tail(p.out);
          said_once(p);
          const std::string said = as_one_line(p.out);
          EXPECT_TRUE(said.find("POWELL: log L still rises from its end") != std::string::npos ||
                      said.find("a variance that the MACE weights follow is held at the limit for small pivots, no "
                                "maximum of log L") != std::string::npos)
              << tail(p.out);
          const auto lines = numbers_by_line(other.read("BestPoint"));
          ASSERT_EQ(lines.size(), 3u) << other.read("BestPoint");
          EXPECT_NEAR(lines[0][0], weighted_logl(d, {lines[2][0]}, {lines[1][0]}, only), 1e-6) << other.read("BestPoint");
        }
        SCOPED_TRACE("-c from its BestPoint");
        const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", par});
        unconverged_on_the_road(c);
        const std::array<double, 3> after = stored();
        EXPECT_NEAR(after[0], weighted_logl(d, {after[1]}, {after[2]}, only), 1e-6) << dir.read("BestPoint");
        EXPECT_GT(after[0], s[0]) << dir.read("BestPoint");
      }
  }
}

}  // namespace
}  // namespace tarsil::testing
