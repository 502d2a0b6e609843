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
// mean for each trait.
double weighted_logl(const TwoTraitGroups& d, const std::vector<double>& v, const std::vector<double>& r) {
  const int traits = static_cast<int>(v.size()), n = traits * kRecords;
  std::vector<double> m(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * (traits + 1), 0.0);
  auto at = [&](int i, int j) -> double& { return m[static_cast<std::size_t>(j) * n + i]; };
  const std::vector<double>* y[2] = {traits == 2 ? &d.y1 : &d.y2, &d.y2};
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

std::string case_files(const TempDir& dir, const TwoTraitGroups& d, double unit, int traits) {
  std::ostringstream dat, par;
  dat.precision(17);
  par.precision(17);
  for (int i = 0; i < kRecords; ++i)
    dat << i + 1 << " " << 1 + i / kPerGroup << " 1 " << d.y1[static_cast<std::size_t>(i)] << " "
        << d.y2[static_cast<std::size_t>(i)] << " " << weight_of(i) << "\n";
  dir.write("d.dat", dat.str());
  const double u2 = unit * unit;
  par << "DATA d.dat\nid\ngrp " << kGroupsOfTwoTraits << "\none 1\ny1\ny2\nw\nEND\n";
  if (traits == 2)
    par << "ANALYSIS MUV 2\nMODEL EQ\nSUBJ id\nFIX one\nRAN grp IDE\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
        << "VAR grp 2 DIA\n" << u2 << "\n" << u2 << "\nVAR residual 2\n2 0.1\n3\n";
  else
    par << "ANALYSIS UNI\nMODEL\nSUBJ id\nFIX one\nRAN grp IDE\nTRAIT y2 -99\nEND MODEL\nVAR grp 1\n"
        << u2 << "\nVAR residual 1\n3\n";
  par << "SPECIAL\nWEIGHT w MACE grp\nEND\n";
  dir.write("m.par", par.str());
  return "m.par";
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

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

}  // namespace
}  // namespace tarsil::testing
