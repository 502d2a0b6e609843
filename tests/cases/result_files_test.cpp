// Runs of the example analysis where result files cannot be written, stored
// files are damaged, the best-point file cannot be read, starting values are
// refused, or the pedigree file or its name is wrong: every one ends with a
// message naming what to change, and a non-zero status where the run cannot
// give its results.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

namespace fs = std::filesystem;

void copy_example(const TempDir& dir, const std::string& par_text = "") {
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  if (!par_text.empty()) dir.write("gryphon.par", par_text);
}

// The example's parameter file with one text replaced.
std::string example_par(const std::string& from, const std::string& to) {
  std::string par = read_file(source_path("examples/gryphon.par"));
  const std::size_t at = par.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) par.replace(at, from.size(), to);
  return par;
}

double single_logl(const RunResult& r) {
  const std::string key = " Single log L evaluation: ";
  const std::size_t at = r.out.find(key);
  if (at == std::string::npos) return 0.0;
  return std::stod(r.out.substr(at + key.size()));
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Flips bits of one byte of a file.
void flip_byte(const fs::path& p, std::int64_t at) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  char b = 0;
  f.read(&b, 1);
  b = static_cast<char>(b ^ 0x24);
  f.seekp(at);
  f.write(&b, 1);
}

// A result file on a full device: the run stops naming it, where it used to
// end with "has finished" and an empty file.
TEST(ResultFiles, WriteErrorOnAResultFileStopsTheRunNamingIt) {
  for (const char* name : {"SumEstimates.out", "Residuals.dat", "RnSoln_animal.dat", "BestPoint"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    copy_example(dir);
    fs::create_symlink("/dev/full", dir.path() / name);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
    EXPECT_TRUE(stopped_with(r, std::string("Error writing file \"") + name + "\": No space left on device"))
        << r.out << r.err;
    EXPECT_EQ(r.out.find("has finished"), std::string::npos);
  }
}

// A listing that cannot be written is said once and left out; the results
// are written all the same.
TEST(ResultFiles, ListingThatCannotBeWrittenIsSaidOnce) {
  TempDir dir;
  copy_example(dir);
  fs::create_symlink("/dev/full", dir.path() / "Iterates");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  EXPECT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_EQ(count_of(r.out, " *** File \"Iterates\" cannot be written (No space left on device): its lines of "
                            "this run are left out\n"),
            1u)
      << r.out;
  EXPECT_NE(read_file(dir.path() / "SumEstimates.out").find("end of file"), std::string::npos);
  EXPECT_FALSE(dir.exists("SumEstimates.out.tmp"));
}

// A byte changed in a stored relationship inverse (in an element's value,
// where every count and index still fits), ordering or symbolic factor:
// the next run says so in one line, builds the file again and gives the
// log L of a fresh run.
TEST(ResultFiles, DamagedStoredFileIsRebuiltWithOneLine) {
  TempDir fresh;
  copy_example(fresh);
  const RunResult first = run_tarsil(fresh.path(), {"--like1", "--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(first)) << first.out << first.err;
  const double want = single_logl(first);
  ASSERT_NE(want, 0.0) << first.out;

  struct Case {
    const char* file;
    const char* line;  // the start of the line that says so
  };
  const Case cases[] = {
      {"nrminvers1.bin",
       " File with NRM-inverse found - but no match for analysis ! (nrminvers1.bin: checksum does not match the "
       "records; rebuilt)"},
      {"eqnsorder.bin", " Error reading previous ordering (\"eqnsorder.bin\": "},
      {"symbfact.bin", " Stored symbolic factorisation \"symbfact.bin\" found - but "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    copy_example(dir);
    ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"})));
    const fs::path p = dir.path() / c.file;
    ASSERT_TRUE(fs::exists(p));
    if (std::string(c.file) == "nrminvers1.bin") {
      // Heading (28 bytes), count (12), diagonal (8 per animal), then the
      // first element: column, row, value.
      std::int32_t n = 0;
      std::ifstream in(p, std::ios::binary);
      in.seekg(4);
      in.read(reinterpret_cast<char*>(&n), 4);
      flip_byte(p, 36 + 20 + 8LL * n + 8 + 4 + 8 + 3);
    } else {
      flip_byte(p, static_cast<std::int64_t>(fs::file_size(p) / 2));
    }
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_EQ(count_of(as_one_line(r.out), as_one_line(c.line)), 1u) << r.out;
    EXPECT_NEAR(single_logl(r), want, 1e-9 * std::abs(want));
    // Built again: the next run takes it over without a word.
    const RunResult again = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
    EXPECT_EQ(again.out.find(c.line), std::string::npos) << again.out;
  }
}

// --best reports the best point of an earlier run: without a readable
// BestPoint it stops naming the file (and the line) instead of reporting
// the parameter file's starting values.
TEST(ResultFiles, BestWithoutReadableBestPointStops) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    const char* place;
  };
  const Case cases[] = {
      {"missing", nullptr, "File \"BestPoint\" cannot be opened: No such file or directory"},
      {"not a number", "  -1093.2   2   1102\n 4.0\n abc\n", "File \"BestPoint\", line 3: \"abc\" is not a number"},
      {"cut short", "  -1093.2   2   1102\n 4.0\n", "File \"BestPoint\", line 2: the file ends before all values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    copy_example(dir);
    if (c.content) dir.write("BestPoint", c.content);
    const RunResult r = run_tarsil(dir.path(), {"--best", "--batch", "gryphon.par"});
    EXPECT_TRUE(stopped_with(r, " ... --best needs BestPoint from previous run")) << r.out;
    EXPECT_NE(r.out.find(c.place), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Maximum log L so far"), std::string::npos);
  }

  // A continuation run whose BestPoint holds a matrix that is no
  // covariance matrix names the file.
  TempDir dir;
  copy_example(dir);
  dir.write("BestPoint", "  -1093.2   2   1102\n -4.0\n 2.5\n");
  const RunResult r = run_tarsil(dir.path(), {"-c", "--batch", "gryphon.par"});
  EXPECT_TRUE(stopped_with(r, "\"Invalid\" matrix of starting values: must be positive definite")) << r.out;
  EXPECT_NE(r.out.find("The starting values below were read from \"BestPoint\""), std::string::npos) << r.out;
}

// A continuation run starts from the BestPoint of an earlier run of the
// same analysis: without one, with one that cannot be read or with one of
// another number of parameters it stops instead of starting from the
// parameter file.
TEST(ResultFiles, ContinuationWithoutFittingBestPointStops) {
  const struct {
    const char* what;
    const char* content;  // nullptr: no file
    const char* said;
  } cases[] = {
      {"missing", nullptr,
       " File \"BestPoint\" cannot be opened: No such file or directory\n"
       "  ... -c needs BestPoint from previous run: run without -c to start from the parameter file\n"},
      {"not a number", "  -1093.2   2   1102\n 4.0\n abc\n", "File \"BestPoint\", line 3: \"abc\" is not a number"},
      {"cut short", "  -1093.2   2   1102\n 4.0\n", "the file ends before all values were read"},
      {"3 parameters", "  -1093.2   3   1102\n 4.0\n 2.5\n",
       " ... -c needs the BestPoint of this analysis (of 2 parameters) from a previous run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    copy_example(dir);
    if (c.content) dir.write("BestPoint", c.content);
    const RunResult r = run_tarsil(dir.path(), {"-c", "--batch", "gryphon.par"});
    EXPECT_TRUE(stopped_with(r, c.said)) << r.out;
    if (c.content && std::string(c.what) != "3 parameters") {
      EXPECT_TRUE(stopped_with(r, " ... -c needs BestPoint from previous run")) << r.out;
    }
    EXPECT_FALSE(dir.exists("Iterates")) << r.out;
  }
}

// A refused starting value ends a single evaluation too; a value that
// makes the equations meaningless is refused before any evaluation.
TEST(ResultFiles, RefusedStartingValuesEndTheSingleEvaluation) {
  struct Case {
    const char* start;
    const char* message;
  };
  const Case cases[] = {
      {"1e30", " Starting value for variance component is far beyond the scale of the trait"},
      {"40", " ... a starting variance of 5 times the raw variance of its trait or more is refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    TempDir dir;
    copy_example(dir, example_par("VAR ERROR 1\n4.0", std::string("VAR ERROR 1\n") + c.start));
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
    EXPECT_TRUE(stopped_with(r, c.message)) << r.out;
    EXPECT_EQ(r.out.find("Single log L evaluation"), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("LogLikeOnly"));
  }
}

// A limit for "small" pivots (a standard deviation) above the standard
// deviation of the trait would hold every variance beyond the data: it is
// refused saying what to give; one below it is taken.
TEST(ResultFiles, PivotLimitBeyondTheTraitIsRefused) {
  const struct {
    const char* option;
    bool refused;
  } cases[] = {{"--pivot1e300", true}, {"--pivot50", true}, {"--pivot0.01", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    TempDir dir;
    copy_example(dir);
    const RunResult r = run_tarsil(dir.path(), {c.option, "--like1", "--batch", "gryphon.par"});
    if (c.refused) {
      EXPECT_TRUE(stopped_with(r, "is above the standard deviation of every trait")) << r.out;
      EXPECT_TRUE(stopped_with(r, " ... give --pivot<v> with v well below the standard deviations of the traits")) << r.out;
      EXPECT_EQ(r.out.find("something has gone drastically wrong"), std::string::npos) << r.out;
    } else {
      EXPECT_TRUE(ended_normally(r)) << r.out;
    }
  }
}

// An empty pedigree file and a file name longer than its field are named.
TEST(ResultFiles, PedigreeFileMessagesSayWhatIsWrong) {
  {
    TempDir dir;
    copy_example(dir, example_par("PEDS gryphon.ped", "PEDS empty.ped"));
    dir.write("empty.ped", "# no records\n\n");
    const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
    EXPECT_TRUE(stopped_with(r, " Pedigree file : \"empty.ped\" holds no pedigree records\n")) << r.out;
  }
  const std::string long_name(100, 'p');
  struct Case {
    const char* from;
    const char* message;
  };
  const Case cases[] = {
      {"PEDS gryphon.ped", "Pedigree file name longer than 30 characters"},
      {"DATA gryphon.dat", "Data file name longer than 30 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    TempDir dir;
    copy_example(dir, example_par(c.from, std::string(c.from).substr(0, 5) + long_name));
    const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
    EXPECT_TRUE(stopped_with(r, c.message)) << r.out;
    EXPECT_EQ(r.out.find("missing"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace tarsil::testing
