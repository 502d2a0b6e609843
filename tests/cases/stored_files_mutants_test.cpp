// The binary files a later run of the same analysis reads back (the
// relationship inverse, the equation order, the symbolic factorisation)
// and those it writes anew (inbreeding, adjacency), walked through the
// damage a file meets: emptied, cut to half, given bytes at its end, given
// twice, one byte changed at its start, its middle and its end. A rerun of
// the example in the folder (a single evaluation at the starting values)
// reads every mutant: it never ends otherwise than normally, log L is that
// of a dense computation of the model, and a file it reads back is named
// (reused, or not reused and rebuilt).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "gryphon_dense.h"
#include "mutant_lines.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

namespace fs = std::filesystem;

struct Mutant {
  std::string file, kind, content;
  bool read_back;
};

std::vector<Mutant> mutants_of(const std::string& file, const std::string& bytes, bool read_back) {
  std::vector<Mutant> out;
  auto add = [&](const std::string& kind, std::string content) {
    out.push_back({file, kind, std::move(content), read_back});
  };
  add("emptied", "");
  add("cut to half", bytes.substr(0, bytes.size() / 2));
  add("8 bytes appended", bytes + "12345678");
  add("given twice", bytes + bytes);
  for (const std::size_t at : {std::size_t{2}, std::size_t{6}, bytes.size() / 3, bytes.size() / 2, bytes.size() - 3}) {
    std::string b = bytes;
    b[at] = static_cast<char>(b[at] ^ 0x5a);
    add("byte " + std::to_string(at) + " changed", b);
  }
  return out;
}

TEST(StoredFilesMutants, EveryDamagedFileIsRebuiltOrReadAsWritten) {
  TempDir scratch;
  RunLimits limits;
  limits.seconds = 120;
  const fs::path base = scratch.path() / "first";
  fs::create_directories(base);
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    fs::copy_file(source_path(std::string("examples/") + f), base / f);
  const std::vector<std::string> args = {"--like1", "--batch", "gryphon.par"};
  ASSERT_EQ(run_tarsil_under(base, args, limits).status, 0);
  const double want = -0.5 * gryphon_minus2logl(read_file(base / "gryphon.ped"), read_file(base / "gryphon.dat"), 3.0,
                                                4.0);
  std::vector<Mutant> mutants;
  for (const auto& [file, read_back] : std::vector<std::pair<std::string, bool>>{{"nrminvers1.bin", true},
                                                                                {"eqnsorder.bin", true},
                                                                                {"symbfact.bin", true},
                                                                                {"inbreed.bin", false},
                                                                                {"adjacency.bin", false}}) {
    ASSERT_TRUE(fs::exists(base / file)) << file;
    for (Mutant& m : mutants_of(file, read_file(base / file), read_back)) mutants.push_back(std::move(m));
  }
  std::vector<RunResult> done(mutants.size());
  four_at_a_time(mutants.size(), [&](std::size_t i) {
    const fs::path dir = scratch.path() / ("mutant" + std::to_string(i));
    fs::create_directories(dir);
    for (const auto& f : fs::directory_iterator(base)) fs::copy_file(f.path(), dir / f.path().filename());
    std::ofstream(dir / mutants[i].file, std::ios::binary | std::ios::trunc) << mutants[i].content;
    done[i] = run_tarsil_under(dir, args, limits);
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  for (std::size_t i = 0; i < mutants.size(); ++i) {
    const Mutant& m = mutants[i];
    const RunResult& r = done[i];
    SCOPED_TRACE(m.file + " " + m.kind);
    ASSERT_TRUE(no_sanitizer_report(r));
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NEAR(printed_logl(r), want, 1e-6 * std::fabs(want));
    if (m.read_back) {
      EXPECT_NE(r.out.find(m.file), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
