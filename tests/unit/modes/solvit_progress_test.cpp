// The iterative solution run in-process: the build of its equations (both
// passes over the data and the relationship inverse) shows how far it has
// come in the progress lines of the long phases.
#include <gtest/gtest.h>
#include <omp.h>

#include <fstream>
#include <string>
#include <vector>

#include "../equations/reset_state.h"
#include "main/tarsil.h"
#include "progress_lines.h"
#include "scratch_dir.h"

namespace tarsil::testing {
namespace {

// The phase counts the subjects of the data and the levels of the random
// effects, once in each pass: with a line at every point, the lines show
// the share after the data and after the relationship inverse of each
// pass (the last held below 100 %). The iterations then say each iterate,
// up to the one the solution converged at, and the criterion.
TEST_F(ScratchDirTest, TheBuildOfTheIterativeEquationsShowsItsProgress) {
  reset_all_state();
  const int saved_threads = omp_get_max_threads();
  omp_set_num_threads(1);
  std::ofstream("data.txt") << read_file(source_path("tests/cases/mrode/data.txt"));
  std::ofstream("animal.ped") << read_file(source_path("tests/cases/mrode/animal.ped"));
  std::ofstream("m.par") << "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\nEND\n"
                            "PEDS animal.ped\nANALYSIS UNI\nMODEL\nFIX sex\nRAN calf NRM\nTRAIT gain -99\nEND MODEL\n"
                            "VAR calf 1\n20.0\nVAR residual 1\n40.0\n";
  const double subjects = 5, levels = 8, total = 2 * (subjects + levels);
  std::vector<std::string> args = {"tarsil", "--solvit", "--batch", "m.par"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Outcome run;
  {
    const ProgressInterval at_every_point(0);
    run = capture([&] { tarsil_program(static_cast<int>(argv.size()), argv.data()); });
  }
  omp_set_num_threads(saved_threads);
  EXPECT_TRUE(run.normal_end) << run.stop << run.out;
  std::vector<ProgressLine> lines, iterates;
  for (const ProgressLine& l : progress_lines(run.out)) (l.phase == "iterative solution" ? iterates : lines).push_back(l);
  expect_growing_shares(lines, "build of the equations");
  const std::string converged = "Iterative solution converged after ";
  const std::size_t at = run.out.find(converged);
  ASSERT_NE(at, std::string::npos) << run.out;
  const int count = std::stoi(run.out.substr(at + converged.size()));
  ASSERT_EQ(static_cast<int>(iterates.size()), count) << run.out;
  for (int k = 1; k <= count; ++k) {
    const std::string& s = iterates[static_cast<std::size_t>(k - 1)].state;
    EXPECT_EQ(s.rfind("iterate " + std::to_string(k) + " of at most 50000, relative change of the solutions ", 0), 0u) << s;
    EXPECT_NE(s.find(" (criterion 1e-07)"), std::string::npos) << s;
  }
  std::vector<int> shares;
  for (const ProgressLine& l : lines) shares.push_back(l.percent);
  const std::vector<int> expected = {static_cast<int>(100 * subjects / total), 50,
                                     static_cast<int>(100 * (2 * subjects + levels) / total), 99};
  EXPECT_EQ(shares, expected) << run.out;
  reset_all_state();
}

}  // namespace
}  // namespace tarsil::testing
