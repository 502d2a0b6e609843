// Analyses this version does not carry out end with a line that says so
// before the stop text, and a non-zero status.
#include <gtest/gtest.h>

#include <string>

#include "run_tarsil.h"
#include "scratch_dir.h"

namespace tarsil::testing {
namespace {

TEST(UnsupportedAnalyses, GibbsSamplingIsSaidBeforeItsStop) {
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped", "gryphon.par"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--gibbs", "gryphon.par"});
  ASSERT_TRUE(stopped_with(r, "recompile gibbs")) << r.out;
  const std::size_t line = r.out.find(" Gibbs sampling is not carried out by this version of TARSIL\n");
  ASSERT_NE(line, std::string::npos) << r.out;
  EXPECT_LT(line, (r.out + r.err).find("recompile gibbs")) << r.out;
}

}  // namespace
}  // namespace tarsil::testing
