// Subsets of an analysis whose records hold all traits on one line (MODEL
// EQ): the parameter files that --subset2 and --subset3 write keep that
// layout, run, and give the log L of the same subset written by hand and
// of a dense computation; their analyses hand their estimates on to the
// pooling as subsets of the traits of the whole analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "lcg.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

constexpr int kAnimals = 60, kGroups = 8, kTraits = 4;

struct Record {
  int animal, group, sex;
  double y[kTraits];
};

using Sym = std::vector<std::vector<double>>;
const Sym kG = {{1.0, 0.3, 0.2, 0.4}, {0.3, 2.0, 0.5, 0.1}, {0.2, 0.5, 1.5, 0.3}, {0.4, 0.1, 0.3, 3.0}};
const Sym kR = {{4.0, 1.0, 0.5, 0.8}, {1.0, 6.0, 1.2, 0.4}, {0.5, 1.2, 5.0, 0.9}, {0.8, 0.4, 0.9, 8.0}};

// Records of animals (the subject) in groups (a random effect), each of
// one sex, with four traits; every seventh value missing (-99).
std::vector<Record> records() {
  Lcg rng{2026};
  std::vector<Record> out;
  for (int a = 1; a <= kAnimals; ++a) {
    Record r{a, 1 + (a * 7) % kGroups, 1 + a % 2, {}};
    for (int t = 0; t < kTraits; ++t)
      // (Values of four decimals: the file holds them exactly as used here.)
      r.y[t] = (a * (t + 3)) % 7 == 0
                   ? -99.0
                   : std::round(1e4 * (10.0 * (t + 1) + r.sex + 0.3 * r.group + 2.0 * rng.normal())) / 1e4;
    out.push_back(r);
  }
  return out;
}

std::string data_file(const std::vector<Record>& recs) {
  std::ostringstream d;
  d.precision(12);
  for (const Record& r : recs) {
    d << r.animal << " " << r.group << " " << r.sex;
    for (double y : r.y) d << " " << y;
    d << "\n";
  }
  return d.str();
}

// The parameter file of the traits (numbers of the whole analysis, in
// the order given), one line per record, the matrices' values cut from
// kG and kR.
std::string par_file(const std::vector<int>& traits) {
  std::string p = "DATA d.dat\nanimal\ngrp 10\nsex 2\n";
  for (int t = 1; t <= kTraits; ++t) p += "y" + std::to_string(t) + "\n";
  p += "END\nANALYSIS MUV " + std::to_string(traits.size()) + "\nMODEL EQ\nFIX sex\nSUBJ animal\nRAN grp IDE\n";
  for (std::size_t i = 0; i < traits.size(); ++i)
    p += "TRAIT y" + std::to_string(traits[i]) + " " + std::to_string(i + 1) + " -99\n";
  p += "END MODEL\n";
  for (const auto& [name, m] : {std::pair<std::string, const Sym*>{"grp", &kG}, {"residual", &kR}}) {
    p += "VAR " + name + " " + std::to_string(traits.size()) + "\n";
    for (std::size_t i = 0; i < traits.size(); ++i) {
      for (std::size_t j = i; j < traits.size(); ++j) {
        std::ostringstream x;
        x << " " << (*m)[traits[i] - 1][traits[j] - 1];
        p += x.str();
      }
      p += "\n";
    }
  }
  return p;
}

// -2 log L of the traits at kG and kR, formed densely: the observed values
// of the traits, sex within trait, V = G(s,t) for records of one group
// plus R(s,t) for the values of one record.
double dense_minus2logl(const std::vector<Record>& recs, const std::vector<int>& traits) {
  struct Obs {
    int rec, trait, group, sex;
    double y;
  };
  std::vector<Obs> obs;
  for (std::size_t r = 0; r < recs.size(); ++r)
    for (int t : traits)
      if (recs[r].y[t - 1] != -99.0) obs.push_back({static_cast<int>(r), t, recs[r].group, recs[r].sex, recs[r].y[t - 1]});
  const int n = static_cast<int>(obs.size()), p = 2 * static_cast<int>(traits.size());
  std::vector<double> v(static_cast<std::size_t>(n) * n), xy(static_cast<std::size_t>(n) * (p + 1), 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const Obs &a = obs[static_cast<std::size_t>(i)], &b = obs[static_cast<std::size_t>(j)];
      double x = a.group == b.group ? kG[a.trait - 1][b.trait - 1] : 0.0;
      if (a.rec == b.rec) x += kR[a.trait - 1][b.trait - 1];
      v[static_cast<std::size_t>(j) * n + i] = x;
    }
  for (int i = 0; i < n; ++i) {
    const Obs& a = obs[static_cast<std::size_t>(i)];
    int pos = 0;
    while (traits[static_cast<std::size_t>(pos)] != a.trait) ++pos;
    xy[static_cast<std::size_t>(2 * pos + a.sex - 1) * n + i] = 1.0;
    xy[static_cast<std::size_t>(p) * n + i] = a.y;
  }
  return reml_minus2logl(std::move(v), xy, n, p);
}

TEST(SubsetOneLine, WrittenFilesRunAndGiveTheLogLOfTheSubsetWrittenByHand) {
  const std::vector<Record> recs = records();
  struct Case {
    std::string mode, typed, file;
    std::vector<int> traits;
  };
  const std::vector<Case> cases = {{"--subset2", "", "biv_02+04.par", {2, 4}},
                                   {"--subset2", "", "biv_01+03.par", {1, 3}},
                                   {"--subset3", "1 3 4\n", "subset_01+03+04.par", {1, 3, 4}},
                                   {"--subset3", "4 1 2\n", "subset_04+01+02.par", {4, 1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    dir.write("d.dat", data_file(recs));
    dir.write("all.par", par_file({1, 2, 3, 4}));
    const RunResult split = run_tarsil(dir.path(), {c.mode, "--batch", "all.par"}, c.typed);
    ASSERT_TRUE(ended_normally(split)) << split.out;
    const std::string written = dir.read(c.file);
    EXPECT_NE(written.find("MODEL EQ\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("TR1"), std::string::npos) << written;
    const RunResult run = run_tarsil(dir.path(), {"--like1", "--batch", c.file});
    ASSERT_TRUE(ended_normally(run)) << run.out;
    dir.write("hand.par", par_file(c.traits));
    const RunResult hand = run_tarsil(dir.path(), {"--like1", "--batch", "hand.par"});
    ASSERT_TRUE(ended_normally(hand)) << hand.out;
    const double want = -0.5 * dense_minus2logl(recs, c.traits);
    EXPECT_NEAR(printed_logl(hand), want, 1e-7 * std::abs(want));
    EXPECT_NEAR(printed_logl(run), printed_logl(hand), 1e-9 * std::abs(want));
  }
}

// The analysis of a written pair is a subset analysis of the whole one:
// it names its estimates file by the traits of the whole analysis, which
// the iterative summation of all pairs then pools.
TEST(SubsetOneLine, PairAnalysesHandTheirEstimatesToThePooling) {
  TempDir dir;
  dir.write("d.dat", data_file(records()));
  dir.write("all.par", par_file({1, 2, 3, 4}));
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--subset2", "--batch", "all.par"})));
  std::string list;
  for (int a = 1; a <= kTraits; ++a)
    for (int b = a + 1; b <= kTraits; ++b) {
      const std::string pair = "biv_0" + std::to_string(a) + "+0" + std::to_string(b) + ".par";
      const RunResult r = run_tarsil(dir.path(), {"--batch", pair});
      ASSERT_TRUE(r.status == 0 || r.status == unconverged_exit_status) << pair << "\n" << r.out;
      const std::string est = "EstimSubSet" + std::to_string(a) + "+" + std::to_string(b) + ".dat";
      list += est + "          1.0000     \n";
      const auto lines = words_by_line(dir.read(est));
      ASSERT_GE(lines.size(), 2u) << est;
      EXPECT_EQ(lines[1], (std::vector<std::string>{std::to_string(a), std::to_string(b)})) << est;
    }
  EXPECT_EQ(dir.read("SubSetsList"), list);
  const RunResult pooled = run_tarsil(dir.path(), {"--itsum", "--batch", "all.par"});
  ASSERT_TRUE(ended_normally(pooled)) << pooled.out;
  EXPECT_TRUE(dir.exists("PDMatrix.dat"));
}

}  // namespace
}  // namespace tarsil::testing
