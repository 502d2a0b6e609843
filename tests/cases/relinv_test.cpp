// Runs of the built program through the relationship inverses: the stored
// inverse of one run is reused by the next, and a changed pedigree is not
// given the inverse of the old one. A run that reuses the inverse writes the
// pedigree summary of the run that built it, with the inbreeding figures of
// the tabular relationship matrix.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "case_models.h"
#include "dense_nrm.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

TEST(RelationshipInverseRuns, StoredInverseReusedOnlyForItsOwnPedigree) {
  TempDir dir;
  const std::string ped = "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 3\n6 4 5\n";
  RunResult first = run_herd_animal(dir, ped);
  EXPECT_TRUE(ended_normally(first));
  EXPECT_EQ(first.out.find("NRM inverse found for RE"), std::string::npos) << first.out;
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "nrminvers1.bin"));

  RunResult second = run_herd_animal(dir, ped);
  EXPECT_TRUE(ended_normally(second));
  EXPECT_NE(second.out.find("NRM inverse found for RE"), std::string::npos) << second.out;
  EXPECT_NE(dir.read("SumPedigree.out").find("Log determinant calculated     =      -1.269\n"), std::string::npos)
      << dir.read("SumPedigree.out");

  // Another dam of 5: 4 and 5 full sibs.
  RunResult third = run_herd_animal(dir, "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 2\n6 4 5\n");
  EXPECT_TRUE(ended_normally(third));
  EXPECT_EQ(third.out.find("NRM inverse found for RE"), std::string::npos) << third.out;
  EXPECT_NE(third.out.find("File with NRM-inverse found - but no match for analysis !"), std::string::npos)
      << third.out;
}

// The lines of a summary file but its closing one, which carries the date
// and time.
std::string without_closing_line(const std::string& text) {
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line.find("end of file") == std::string::npos) kept += line + "\n";
  return kept;
}

// The number after the "=" of the first line of text that begins with key;
// -1 when there is none.
double figure(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\n" + key);
  if (at == std::string::npos) return -1.0;
  const std::size_t eq = text.find('=', at);
  return eq == std::string::npos ? -1.0 : std::stod(text.substr(eq + 1));
}

TEST(RelationshipInverseRuns, ReusedInverseWritesTheSameSummary) {
  // Animals 5, 6 and 7 are inbred.
  const std::string ped = "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 5 2\n7 5 6\n";
  const std::string dat = "1 1 3.1\n2 2 2.4\n3 1 3.9\n4 2 2.2\n5 1 3.0\n6 2 2.8\n7 1 3.6\n";
  const std::vector<double> a = tabular_nrm(read_pedigree(ped));
  const int n = 7;
  int inbred = 0;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double f = a[static_cast<std::size_t>(i * n + i)] - 1.0;
    sum += f;
    if (f > 0.0) ++inbred;
  }
  ASSERT_EQ(inbred, 3);
  for (const char* option : {"", "--quaas", "--meuw"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    dir.write("m.par", herd_animal_par);
    dir.write("d.dat", dat);
    dir.write("p.ped", ped);
    std::vector<std::string> args{"--like1", "--batch", "m"};
    if (*option) args.insert(args.begin(), option);
    std::string summary[2];
    for (int run = 0; run < 2; ++run) {
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      EXPECT_EQ(r.out.find("NRM inverse found for RE") != std::string::npos, run == 1) << r.out;
      summary[run] = without_closing_line(dir.read("SumPedigree.out"));
      const std::string& s = summary[run];
      // One summary of the inbreeding, with the figures of the tabular
      // relationship matrix.
      const std::size_t first = s.find("Inbreeding coefficients for random effect   1 computed");
      ASSERT_NE(first, std::string::npos) << s;
      EXPECT_EQ(s.find("Inbreeding coefficients for random effect", first + 1), std::string::npos) << s;
      EXPECT_EQ(figure(s, "No. of inbred animals"), inbred) << s;
      EXPECT_NEAR(figure(s, "Average inbreeding coefficient"), 100.0 * sum / n, 5e-5) << s;
      EXPECT_NEAR(figure(s, "... amongst inbred animals"), 100.0 * sum / inbred, 5e-5) << s;
    }
    EXPECT_EQ(summary[1], summary[0]);
  }
}

}  // namespace
}  // namespace tarsil::testing
