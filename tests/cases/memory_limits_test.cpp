// Sizes that the parameter file gives and that would need more memory than
// any machine has: the run stops before it allocates what they size, with
// the status of a failed allocation (2) and a message that names the array
// or the store, the memory needed and available, and the line or the term
// of the parameter file that sized it; sizes at the limits of a 4-byte
// integer that the input refuses, as refusals naming the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The last line a run writes, without its line end.
std::string last_line(const std::string& text) {
  const std::vector<std::string> lines = trimmed_lines_of(text);
  for (auto l = lines.rbegin(); l != lines.rend(); ++l)
    if (!l->empty()) return *l;
  return {};
}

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
  // The last line says what could not be held, not the name of its arrays.
  EXPECT_EQ(last_line(r.err), "The first scan of data file \"d.dat\" cannot hold the codes of the fixed and random "
                              "effects in memory")
      << all;
}

std::string example_file(const std::string& example, const std::string& file) {
  return read_file(source_path("examples/" + example + "/" + file));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each case stops within a few seconds holding little memory (a run that
// filled the memory first would be killed by the system, or stopped here
// at the time limit).
TEST(MemoryLimits, SizesOfTheParameterFileBeyondTheMemoryStopBeforeTheyAreAllocated) {
  struct Case {
    const char* what;
    const char* example;
    std::vector<std::string> files;
    std::string par_name;
    std::string from, to;  // the change of the parameter file
    int status;
    std::vector<std::string> said;
  };
  const std::vector<std::string> repeated = {"repeated.dat", "repeated.ped"};
  const std::vector<std::string> testday = {"testday.dat", "testday.ped"};
  const std::vector<Case> cases = {
      // More products of its coefficients than the least-squares equations
      // hold, whatever the memory.
      {"a polynomial of order 1,000,000", "repeated", repeated, "repeated.par", "COV age(1)", "COV age(1000000)", 1,
       {"The 1000000 coefficients of COV age(1000000) on line 19 of \"repeated.par\" (trait 1) are in every record",
        "would hold 999999000000 of their products; they hold at most 2112345678",
        "give a lower order of fit: at most 45960 coefficients in all"}},
      {"a polynomial of an order of more coefficients than a model has equations", "repeated", repeated,
       "repeated.par", "COV age(1)", "COV age(2147483647)", 1,
       {"No. of regression coefficients in \"age(2147483647)\" too large :  2147483647",
        "... covariable age(2147483647) on line 19 of \"repeated.par\""}},
      {"a polynomial of the largest order with its intercept: a coefficient beyond the 4-byte count", "repeated",
       repeated, "repeated.par", "COV age(1)", "COV age(-2147483647)", 1,
       {"No. of regression coefficients in \"age(-2147483647)\" too large :  2147483648",
        "... covariable age(-2147483647) on line 19 of \"repeated.par\""}},
      {"three traits", "reduced_rank", {"gen3.dat", "gen3.ped"}, "reduced_rank.par", "COV age(1) 1 2 3",
       "COV age(1000000) 1 2 3", 1, {"COV age(1000000) on line 31 of \"reduced_rank.par\" (trait 1) are in every record"}},
      {"Legendre polynomials of order 7,000,000", "testday", testday, "testday.par", "COV dim(3,LEG)",
       "COV dim(7000000,LEG)", 1,
       {"The 7000000 coefficients of COV dim(7000000,LEG) on line 21 of \"testday.par\""}},
      // More genetic groups than a pedigree record has columns: refused at
      // its line, before the proportions of every animal are sized by it.
      {"2,000,000,000 genetic groups", "groups", {"groups.dat", "groups.ped"}, "groups.par",
       "GENGROUPS group 2 10000", "GENGROUPS group 2000000000 10000", 1,
       {"GENGROUPS: 2000000000 genetic groups, beyond the 536870912 values of a record",
        "(line 36 of \"groups.par\")"}},
      {"an order of fit of a random regression beyond its limit", "testday", testday, "testday.par",
       "RAN animal(2,LEG)", "RAN animal(2147483647,LEG)", 1, {"Order of fit of RR too large (max. 32767)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const std::string& f : c.files) dir.write(f, example_file(c.example, f));
    dir.write(c.par_name, replaced(example_file(c.example, c.par_name), c.from, c.to));
    RunLimits limits;
    limits.seconds = 120;
    const RunResult r = run_tarsil_under(dir.path(), {"--batch", c.par_name}, limits);
    const std::string all = r.out + r.err;
    ASSERT_FALSE(r.timed_out) << all;
    EXPECT_EQ(r.status, c.status) << all;
    EXPECT_TRUE(no_sanitizer_report(r));
    for (const std::string& text : c.said) EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
    EXPECT_FALSE(dir.exists("TARSIL.lock"));
  }
}

// The member lists of the social groups take room for the largest group
// the SOCIAL line gives in each of them: 2147483647 members in each of the
// 135 pens of the social example stops as a failed allocation in both
// builds, the last line in words that name the line and what to give (it
// was the lists' name, "all mates"), and leaves no lock or temporary file.
TEST(MemoryLimits, ASocialGroupBeyondTheMemoryIsSaidInWords) {
  TempDir dir;
  for (const char* f : {"social.dat", "social.ped"}) dir.write(f, example_file("social", f));
  dir.write("social.par", replaced(example_file("social", "social.par"), "SOCIAL social pen 4",
                                   "SOCIAL social pen 2147483647"));
  RunLimits limits;
  limits.seconds = 120;
  const RunResult r = run_tarsil_under(dir.path(), {"--batch", "social.par"}, limits);
  const std::string all = r.out + r.err;
  ASSERT_FALSE(r.timed_out) << all;
  EXPECT_EQ(r.status, 2) << all;
  EXPECT_TRUE(no_sanitizer_report(r));
  for (const char* text : {"Not enough memory for the member lists of the social groups: 1159641169380 bytes need",
                           "sized by line 33 of \"social.par\": the largest social group of 2147483647",
                           "The member lists of the 135 social groups of \"pen\" take room for 2147483647 members each"})
    EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
  EXPECT_EQ(last_line(r.err),
            " ... give the size of the largest social group of the data on the SOCIAL line (line 33 of \"social.par\")")
      << all;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = f.path().filename().string();
    EXPECT_TRUE(name != "TARSIL.lock" && name.find(".tmp") == std::string::npos) << name << " left behind";
  }
}

// A user's inverse that names a row at the limit of a 4-byte integer is
// refused, naming the file and the line, without memory sized by that row
// (under an address-space limit that the run's own needs fit, where the
// program cannot live with the checks of the checked build).
TEST(MemoryLimits, ARowOfAUserInverseAtTheLimitIsRefusedWithoutItsMemory) {
  TempDir dir;
  for (const char* f : {"single_step.par", "single_step.dat", "animal.codes", "genotypes.txt", "single_step.ped"})
    if (std::filesystem::exists(source_path(std::string("examples/single_step/") + f)))
      dir.write(f, example_file("single_step", f));
  dir.write("animal.gin", example_file("single_step", "animal.gin") + "2147483647 2147483647 1.0\n");
  RunLimits limits;
  limits.seconds = 120;
#ifndef TARSIL_CHECKED
  limits.address_space = std::uint64_t{2} << 30;
#endif
  const RunResult r = run_tarsil_under(dir.path(), {"--batch", "single_step.par"}, limits);
  const std::string all = r.out + r.err;
  EXPECT_TRUE(stopped_with(r, "\"animal.gin\" gives an element of row 2147483647, beyond the 300 rows of "
                              "\"animal.codes\""));
  EXPECT_NE(all.find("the largest row, 2147483647, is given at line 1772 of \"animal.gin\""), std::string::npos)
      << all;
}

}  // namespace
}  // namespace tarsil::testing
