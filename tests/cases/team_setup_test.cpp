// A whole analysis with every pass of the set-up that a team of threads
// takes forced into many small pieces (the data file and the pedigree read
// whole, the reduction, the relationship inverse, the recoding, the
// least-squares pass): at 1, 2, 5 and 16 threads the run writes the same
// files, byte for byte, and ends at the same estimates and log L. And the
// log L of two traits with records missing in turn, the subjects recoded
// in blocks by a team, against the dense log L.
#include <gtest/gtest.h>
#include <omp.h>

#include <filesystem>
#include <cmath>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/team_chunks.h"
#include "dense_loglike.h"
#include "equations/recoding/recodedata.h"
#include "lcg.h"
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

// 240 subjects in 4 herds and 20 groups, with the second trait, the first
// or neither missing in a pattern that runs across the blocks of the team,
// so that a block meets the combinations of traits in another order than
// the run and must map its own numbers onto the run's: log L at the values
// of the parameter file at 1, 2 and 5 threads, against the dense log L
// over the trait values recorded.
TEST(TeamSetup, CombinationsOfTraitsMergedFromTheBlocksOfATeam) {
  constexpr int n = 240;
  Lcg g{31};
  std::vector<int> herd(n), grp(n);
  std::vector<double> y[2];
  std::vector<std::pair<int, int>> obs;  // (subject, trait) of the values recorded
  std::string dat;
  for (int i = 0; i < n; ++i) {
    herd[i] = 1 + i % 4;
    grp[i] = 1 + (i * 7) % 20;
    const int pattern = (i * i + i / 5) % 5;  // 0..2: both, 3: the first only, 4: the second only
    dat += std::to_string(i + 1) + " " + std::to_string(herd[i]) + " " + std::to_string(grp[i]);
    for (int t = 0; t < 2; ++t) {
      // The value as written (six decimals).
      y[t].push_back(std::stod(std::to_string(3.0 * herd[i] + t + 0.3 * grp[i] + g.normal())));
      const bool seen = pattern != 4 - t;
      dat += seen ? " " + std::to_string(y[t][i]) : std::string(" -99");
      if (seen) obs.emplace_back(i, t);
    }
    dat += "\n";
  }
  // Dense: herd by trait fixed, groups by trait with covariances gv,
  // residual covariances r within a subject.
  const double gv[2][2] = {{1.0, 0.3}, {0.3, 0.8}}, r[2][2] = {{2.0, 0.5}, {0.5, 1.5}};
  const int m = static_cast<int>(obs.size()), p = 8;
  std::vector<double> v(static_cast<std::size_t>(m) * m), xy(static_cast<std::size_t>(m) * (p + 1), 0.0);
  for (int a = 0; a < m; ++a) {
    const auto [i, t] = obs[a];
    xy[static_cast<std::size_t>(t * 4 + herd[i] - 1) * m + a] = 1.0;
    xy[static_cast<std::size_t>(p) * m + a] = y[t][i];
    for (int b = 0; b < m; ++b) {
      const auto [j, s] = obs[b];
      v[static_cast<std::size_t>(b) * m + a] = (grp[i] == grp[j] ? gv[t][s] : 0.0) + (i == j ? r[t][s] : 0.0);
    }
  }
  const double want = -0.5 * reml_minus2logl(std::move(v), xy, m, p);
  const int threads = omp_get_max_threads();
  const std::int32_t chunk = recoded_chunk_subjects;
  for (const int t : {1, 2, 5}) {
    SCOPED_TRACE("threads " + std::to_string(t));
    reset_all_state();
    omp_set_num_threads(t);
    base::set_parallel_chunk_size(t == 1 ? 16384 : 1);
    recoded_chunk_subjects = t == 1 ? 512 : 5;
    TempDir dir;
    dir.write("d.dat", dat);
    dir.write("d.par",
              "DATA d.dat\nid\nherd 4\ngrp 20\ny1\ny2\nEND\nANALYSIS MUV 2\nMODEL EQ\nFIX herd\nRAN grp IDE\n"
              "SUBJ id\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR grp 2\n1.0 0.3\n0.8\nVAR ERROR 2\n2.0 0.5\n1.5\n");
    const InFolder in(dir.path());
    std::vector<std::string> args = {"tarsil", "--like1", "--batch", "d.par"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    const Outcome run = capture([&] { tarsil_program(static_cast<int>(argv.size()), argv.data()); });
    ASSERT_TRUE(run.normal_end) << run.stop << run.out;
    EXPECT_NE(run.out.find("No. of combinations of records   = 3\n"), std::string::npos) << run.out;
    const std::string key = " Single log L evaluation: ";
    const auto at = run.out.find(key);
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_NEAR(std::stod(run.out.substr(at + key.size())), want, 1e-9 * std::abs(want));
  }
  omp_set_num_threads(threads);
  base::set_parallel_chunk_size(16384);
  recoded_chunk_subjects = chunk;
}

}  // namespace
}  // namespace tarsil::testing
