// Subset files of a model with a random effect fitted for some traits
// only: the covariance block of that effect in each pair file holds the
// elements of the effect's matrix for the pair's traits that it has, in
// the rows of the effect's own traits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// Three traits; "dam" fitted for traits 2 and 3 only (the subset run reads
// no data).
const char* const par_text =
    "ANALYSIS MUV 3\nDATA d.dat\n"
    "TR1 trait\nanimal 500\ndam 200\nherd 5\ny1\n"
    "TR2 trait\nanimal 500\ndam 200\nherd 5\ny2\n"
    "TR3 trait\nanimal 500\ndam 200\nherd 5\ny3\n"
    "END\nMODEL\nFIX herd 1 2 3\nRAN animal IDE 1 2 3\nRAN dam IDE 2 3\n"
    "SUBJ animal\nTRAIT y1 1\nTRAIT y2 2\nTRAIT y3 3\nEND MODEL\n"
    "VAR residual 3\n 11 12 13\n 22 23\n 33\n"
    "VAR animal 3\n 1.1 0.12 0.13\n 2.2 0.23\n 3.3\n"
    "VAR dam 2\n 4.0 0.5\n 6.0\n";

// The values of the block that follows the line of `head`.
std::vector<double> block(const std::string& text, const std::string& head, std::size_t count) {
  std::vector<double> v;
  const std::size_t at = text.find(head + "\n");
  if (at == std::string::npos) return v;
  const auto lines = numbers_by_line(text.substr(at + head.size() + 1));
  for (std::size_t k = 0; k < count && k < lines.size(); ++k)
    if (lines[k].size() == 1) v.push_back(lines[k][0]);
  return v;
}

TEST(SubsetLowerOrder, BlocksOfAnEffectOfSomeTraits) {
  TempDir dir;
  dir.write("p.par", par_text);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--subset", "p.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  struct Case {
    const char* file;
    const char* dam_head;  // empty: no block for dam
    std::vector<double> dam, residual, animal;
  };
  const std::vector<Case> cases = {
      {"biv_01+02.par", "VAR  dam                   1  1", {4.0}, {11, 12, 22}, {1.1, 0.12, 2.2}},
      {"biv_01+03.par", "VAR  dam                   1  1", {6.0}, {11, 13, 33}, {1.1, 0.13, 3.3}},
      {"biv_02+03.par", "VAR  dam                   2  2", {4.0, 0.5, 6.0}, {22, 23, 33}, {2.2, 0.23, 3.3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string f = dir.read(c.file);
    EXPECT_EQ(block(f, "VAR  residual              2  2", 3), c.residual) << f;
    EXPECT_EQ(block(f, "VAR  animal                2  2", 3), c.animal) << f;
    EXPECT_EQ(block(f, c.dam_head, c.dam.size()), c.dam) << f;
  }
  // Univariate files: trait 1 has no block for dam, traits 2 and 3 their
  // own variance.
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "--subset1", "p.par"})));
  EXPECT_EQ(dir.read("uni_01.par").find("VAR  dam"), std::string::npos) << dir.read("uni_01.par");
  EXPECT_EQ(block(dir.read("uni_02.par"), "VAR  dam                   1  1", 1), std::vector<double>{4.0});
  EXPECT_EQ(block(dir.read("uni_03.par"), "VAR  dam                   1  1", 1), std::vector<double>{6.0});
}

}  // namespace
}  // namespace tarsil::testing
