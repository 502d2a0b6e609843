// The numbers of records and raw means of the levels in FixSolutions.out
// when they are gathered beside the ordering of the set-up (more than one
// thread) and when the writing gathers them itself: counted here from the
// data file's text. The counts gathered ahead are taken over only while
// the data file keeps its size and time: a data file rewritten in place
// with its time set back still gives the counts of the pass ahead (which
// shows that they were taken over), one with a new time gives its own.
#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../estimation/likelihood_fixture.h"
#include "output/write_fixsolns.h"
#include "run_tarsil.h"
#include "state/solutions.h"

namespace tarsil::testing {
namespace {

// One record per animal from 13 on: animal, dam, herd, sex and three trait
// columns, y1 missing (-99) for every seventh animal. Each value of y1 has
// five characters; shifted by one it keeps them.
std::string data_of(double shift) {
  std::string s;
  for (const Animal& a : animals(true)) {
    if (a.id < 13) continue;
    char y[16];
    if (a.id % 7 == 0)
      std::snprintf(y, sizeof y, "%s", "  -99");
    else
      std::snprintf(y, sizeof y, "%5.2f", 10.0 + (a.id * 37) % 70 + 0.25 * (a.id % 4) + shift);
    s += std::to_string(a.id) + " " + std::to_string(a.dam) + " " + std::to_string(a.herd) + " " +
         std::to_string(a.sex) + " " + y + " 0 0\n";
  }
  return s;
}

// Records and sum of y1 per effect (1 herd, 2 sex) and code.
std::map<std::pair<int, int>, std::pair<int, double>> cells_of(double shift) {
  std::map<std::pair<int, int>, std::pair<int, double>> cells;
  for (const Animal& a : animals(true)) {
    if (a.id < 13 || a.id % 7 == 0) continue;
    const double y = 10.0 + (a.id * 37) % 70 + 0.25 * (a.id % 4) + shift;
    for (const auto& [k, code] : {std::pair<int, int>{1, a.herd}, std::pair<int, int>{2, a.sex}}) {
      auto& c = cells[{k, code}];
      ++c.first;
      c.second += y;
    }
  }
  return cells;
}

TEST_F(Likelihood, FixedEffectCountsGatheredBesideTheOrderingOrAtTheWriting) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
                          "VAR animal 1\n2.0\nVAR residual 1\n3.0\n";
  struct Case {
    const char* what;
    int threads;
    bool terse;        // -t: no verbose lines of the set-up (--setup sets them)
    bool stored;       // a second set-up, which takes over the order stored by the first
    bool rewrite;      // the data file rewritten after the set-up, y1 shifted by one
    bool keep_time;    // ... and its time set back to the time it had
    double expected;   // the shift of the counted data
  };
  const Case cases[] = {
      {"two threads, the data file as it was", 2, true, false, false, false, 0.0},
      {"two threads, rewritten in place, same size and time", 2, true, false, true, true, 0.0},
      {"two threads, rewritten with a new time", 2, true, false, true, false, 1.0},
      {"one thread, rewritten in place, same size and time", 1, true, false, true, true, 1.0},
      // The progress lines of the pass over the data belong to the writing.
      {"two threads, verbose, rewritten in place, same size and time", 2, false, false, true, true, 1.0},
      // No ordering: nothing gathered ahead, and nothing of the first run kept.
      {"two threads, stored order, rewritten in place, same size and time", 2, true, true, true, true, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder: no stored order, so that the set-up orders.
    for (const auto& entry : std::filesystem::directory_iterator("."))
      std::filesystem::remove_all(entry.path());
    omp_set_num_threads(c.threads);
    const std::vector<std::string> extra = c.terse ? std::vector<std::string>{"-t"} : std::vector<std::string>{};
    set_up(par, {{"d.dat", data_of(0.0)}, {"p.ped", ped_text(true)}}, extra);
    if (c.stored) {
      ASSERT_TRUE(std::filesystem::exists("eqnsorder.bin"));
      set_up(par, {{"d.dat", data_of(0.0)}, {"p.ped", ped_text(true)}}, extra);
    }
    evaluate(-1);
    if (c.rewrite) {
      const auto time = std::filesystem::last_write_time("d.dat");
      std::ofstream("d.dat") << data_of(1.0);
      if (c.keep_time)
        std::filesystem::last_write_time("d.dat", time);
      else
        std::filesystem::last_write_time("d.dat", time + std::chrono::seconds(5));
    }
    solutions.solserrors = false;
    const Outcome o = capture([] { write_fixsolns(); });
    ASSERT_FALSE(o.stopped) << o.stop << o.out;

    const auto cells = cells_of(c.expected);
    int lines = 0;
    const std::string text = read_file("FixSolutions.out");
    for (const auto& w : words_by_line(text)) {
      if (w.size() < 8 || (w[1] != "herd" && w[1] != "sex")) continue;
      const int k = std::stoi(w[0]), code = std::stoi(w[2]);
      SCOPED_TRACE(w[1] + " " + w[2]);
      const auto& cell = cells.at({k, code});
      EXPECT_EQ(std::stoi(w[6]), cell.first);
      const double mean = cell.second / cell.first;
      EXPECT_NEAR(std::stod(w[7]), mean, 1e-4 * (1.0 + std::abs(mean)));
      ++lines;
    }
    EXPECT_EQ(lines, 3 + 2) << text;
  }
}

}  // namespace
}  // namespace tarsil::testing
