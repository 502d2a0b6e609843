// The model summary of runs on the example data: SumModel.out follows the
// recoding, and the run goes on to the parameterisation of the starting
// values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

TEST(ModelSummaryRun, GryphonExample) {
  TempDir dir;
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  EXPECT_TRUE(ended_normally(r));
  ASSERT_TRUE(dir.exists("SumModel.out"));
  EXPECT_FALSE(dir.exists("model.tex"));
  const auto lines = lines_of(dir.read("SumModel.out"));
  ASSERT_GT(lines.size(), 5u);
  EXPECT_EQ(lines[2], "        Program TARSIL: Summary of information from Set-up step");
  // 854 of the 1084 records have a birth weight; the others are skipped.
  EXPECT_TRUE(has_line(lines, " No. of traits          =   1"));
  EXPECT_TRUE(has_line(lines, "   1  \"bwt\"             854    7.36514      2.68904      0.900000E-01  15.3500    "));
  EXPECT_TRUE(has_line(lines, "                        230   records ignored "));
  EXPECT_TRUE(has_line(lines, " 1 \"bwt\"               nlev"));
  EXPECT_TRUE(has_line(lines, "   1  \"sex\"               2"));
  EXPECT_TRUE(has_line(lines, "   2  \"byear\"            34"));
  EXPECT_FALSE(has_line(lines, " Numbers of individuals/records for pairs of traits "));
  EXPECT_EQ(lines.back().substr(0, 21), "======== end of file ");
}

// A weighted analysis lists the weights' statistics under the weight
// column's name. Records whose weight (tarsus length) is missing are left
// out of the data: a weight of -99 is refused. The run ends after the
// set-up, which writes the summary: the estimation of this weighted model
// does not converge (its line search fails at a trial point whose equations
// are not positive definite), which is not what this case is about.
TEST(ModelSummaryRun, GryphonWeightedByTarsus) {
  TempDir dir;
  dir.write("gryphon.ped", read_file(source_path("examples/gryphon.ped")));
  const auto data = lines_of(read_file(source_path("examples/gryphon.dat")));
  std::string kept;
  for (const auto& l : data) {
    if (l.empty()) continue;
    const bool bwt = l.find(" -99 ") == std::string::npos;  // fifth column
    const bool tarsus = l.size() < 4 || l.compare(l.size() - 4, 4, " -99") != 0;
    if (bwt && !tarsus) continue;
    kept += l + "\n";
  }
  dir.write("gryphon.dat", kept);
  dir.write("w.par", read_file(source_path("examples/gryphon.par")) + "SPECIAL\nWEIGHT tarsus DESIGN\nEND\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--setup", "w.par"});
  EXPECT_TRUE(ended_normally(r));
  const auto lines = lines_of(dir.read("SumModel.out"));
  std::size_t at = 0;
  while (at < lines.size() && lines[at] != " Weighted analysis: weight = \"tarsus\"") ++at;
  ASSERT_LT(at + 1, lines.size());
  EXPECT_EQ(lines[at - 1], "                        230   records ignored ");
  EXPECT_EQ(lines[at + 1].substr(0, 27), "   1  \"bwt\"             683");
}

// A weight that is missing (-99) is refused when the data are recoded,
// naming the data record.
TEST(ModelSummaryRun, GryphonWeightMissingIsRefused) {
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  dir.write("w.par", read_file(source_path("examples/gryphon.par")) + "SPECIAL\nWEIGHT tarsus DESIGN\nEND\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "w.par"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find(" ***** ERROR : weighted analysis (\"design\"): data record 5, trait 1\n"
                       "       the weight -99 is not a positive number"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace tarsil::testing
