// A parameter file whose level count makes the arrays of codes larger than
// the memory of any machine (2,000,000,000 levels of a fixed effect, for ten
// fixed effects of six traits: 504 GB): the run stops before it allocates
// them, with the status of a failed allocation (2) and a message that names
// the array, the memory needed and available, and the line of the
// parameter file that sized it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

TEST(MemoryLimits, LevelCountBeyondTheMemoryNamesItsLine) {
  TempDir dir;
  std::ostringstream par, dat;
  par << "DATA d.dat\nf1 2000000000\n";
  for (int k = 2; k <= 10; ++k) par << "f" << k << " 2\n";
  for (int t = 1; t <= 6; ++t) par << "y" << t << "\n";
  par << "END\nANALYSIS MUV 6\nMODEL EQ\n";
  for (int k = 1; k <= 10; ++k) par << "FIX f" << k << "\n";
  for (int t = 1; t <= 6; ++t) par << "TRAIT y" << t << " " << t << " -99\n";
  par << "END MODEL\nVAR residual 6\n";
  for (int i = 1; i <= 6; ++i) {
    for (int j = i; j <= 6; ++j) par << (i == j ? " 1.0" : " 0.1");
    par << "\n";
  }
  for (int r = 1; r <= 4; ++r) {
    for (int k = 1; k <= 10; ++k) dat << 1 + (r + k) % 2 << " ";
    for (int t = 1; t <= 6; ++t) dat << 1.0 + 0.1 * r * t << " ";
    dat << "\n";
  }
  dir.write("m.par", par.str());
  dir.write("d.dat", dat.str());
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
  const std::string all = r.out + r.err;
  EXPECT_EQ(r.status, 2) << all;
  EXPECT_TRUE(no_sanitizer_report(r));
  for (const char* text : {"Not enough memory for the array", "sized by parameter file \"m.par\", line 2: 2000000000 "
                                                              "levels of data column \"f1\"",
                           "give as its number of levels a bound near the number of its codes"})
    EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
}

}  // namespace
}  // namespace tarsil::testing
