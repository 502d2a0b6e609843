// Analyses this version does not carry out end with a line that says so
// before the stop text, and a non-zero status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_tarsil.h"
#include "scratch_dir.h"

namespace tarsil::testing {
namespace {

// On every road: with sparse and with dense equations (which once ran an
// EM estimation in its place and ended normally).
TEST(UnsupportedAnalyses, GibbsSamplingIsSaidBeforeItsStop) {
  const std::vector<std::vector<std::string>> roads = {{"--gibbs"}, {"--gibbs", "--dense"}, {"--gibbz", "--dense"}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.size() > 1 ? road[0] + " " + road[1] : road[0]);
    TempDir dir;
    for (const char* f : {"gryphon.dat", "gryphon.ped", "gryphon.par"})
      dir.write(f, read_file(source_path(std::string("examples/") + f)));
    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), road.begin(), road.end());
    args.push_back("gryphon.par");
    const RunResult r = run_tarsil(dir.path(), args);
    const std::string what_to_do = " ... leave out the run option of Gibbs sampling (--gibbs, --gibbz) to estimate by REML\n";
    ASSERT_TRUE(stopped_with(r, what_to_do)) << r.out;
    const std::size_t line = r.out.find(" Gibbs sampling is not carried out by this version of TARSIL\n");
    ASSERT_NE(line, std::string::npos) << r.out;
    EXPECT_LT(line, r.out.find(what_to_do)) << r.out;
    EXPECT_TRUE(free_of_internal_words(r.out + r.err));
    EXPECT_FALSE(dir.exists("SumEstimates.out"));
    EXPECT_FALSE(dir.exists("BestPoint"));
  }
}

}  // namespace
}  // namespace tarsil::testing
