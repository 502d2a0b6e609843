// A whole analysis with every pass of the set-up that a team of threads
// takes forced into many small pieces (the data file and the pedigree read
// whole, the reduction, the relationship inverse, the recoding, the
// least-squares pass): at 1, 2, 5 and 16 threads the run writes the same
// files, byte for byte, and ends at the same estimates and log L.
#include <gtest/gtest.h>
#include <omp.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/team_chunks.h"
#include "equations/recoding/recodedata.h"
#include "main/tarsil.h"
#include "relationships/nrminverse_internal.h"
#include "reset_state.h"
#include "run_tarsil.h"
#include "scratch_dir.h"

namespace tarsil::testing {
namespace {

// The files of a run folder, lines that carry the date or the time of the
// run left out; the log and the iterate listing (times of every iterate)
// are not compared.
std::map<std::string, std::string> files_of(const std::filesystem::path& dir) {
  static const std::regex dated(R"([0-9]{2}-[0-9]{2}-[0-9]{4}|[0-9]{2}:[0-9]{2})");
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == "TARSIL.log" || name == "Iterates") continue;
    const std::string text = read_file(e.path());
    const bool binary = name.ends_with(".bin");
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      if (binary || !std::regex_search(line, dated)) kept += line + "\n";
      at = end + 1;
    }
    files[name] = binary ? text : kept;
  }
  return files;
}

TEST(TeamSetup, FilesAndEstimatesAreThoseOfOneThread) {
  const int threads = omp_get_max_threads();
  const std::int32_t chunk = recoded_chunk_subjects, tier = nrm_inverse_internal::tirbo_team_min;
  std::map<std::string, std::string> first;
  for (const int t : {1, 2, 5, 16}) {
    SCOPED_TRACE("threads " + std::to_string(t));
    reset_all_state();
    omp_set_num_threads(t);
    base::set_parallel_chunk_size(t == 1 ? 16384 : 1);
    recoded_chunk_subjects = t == 1 ? 512 : 5;
    nrm_inverse_internal::tirbo_team_min = t == 1 ? 1 << 30 : 1;
    TempDir dir;
    for (const char* f : {"gen3.par", "gen3.dat", "gen3.ped"})
      dir.write(f, read_file(source_path(std::string("tests/cases/multitrait/") + f)));
    const InFolder in(dir.path());
    std::vector<std::string> args = {"tarsil", "--batch", "gen3.par"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    const Outcome run = capture([&] { tarsil_program(static_cast<int>(argv.size()), argv.data()); });
    ASSERT_TRUE(run.normal_end) << run.stop << run.out;
    EXPECT_NE(run.out.find("Found redundant animals in pedigree"), std::string::npos) << "the pedigree is reduced";
    const std::map<std::string, std::string> files = files_of(dir.path());
    EXPECT_TRUE(files.count("BestPoint"));
    EXPECT_TRUE(files.count("nrminvers1.bin"));
    EXPECT_TRUE(files.count("recoded1.bin"));
    if (t == 1) {
      first = files;
      continue;
    }
    for (const auto& [name, text] : first) {
      ASSERT_TRUE(files.count(name)) << name;
      EXPECT_TRUE(files.at(name) == text) << name << " differs";
    }
    EXPECT_EQ(files.size(), first.size());
  }
  omp_set_num_threads(threads);
  base::set_parallel_chunk_size(16384);
  recoded_chunk_subjects = chunk;
  nrm_inverse_internal::tirbo_team_min = tier;
}

}  // namespace
}  // namespace tarsil::testing
