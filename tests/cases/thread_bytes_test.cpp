// Four traits on a pedigree large enough that the factor has dense blocks
// of several hundred rows: the estimates, their information matrices, the
// residuals and the animals' solutions are the same bytes at one, three
// and sixteen threads of the program, and with the build of OpenBLAS that
// has threads of its own put first on the library path.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "mutant_lines.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

namespace fs = std::filesystem;

// A pedigree of generations of equal size: each animal after the first
// generation has a sire among the first tenth of the last generation and,
// mostly, a dam from it; four traits with genetic and residual
// correlations, a herd-year-season of about fifteen animals and a sex, a
// few values missing.
void write_case(const fs::path& dir, int animals) {
  constexpr int generations = 5;
  const int per = animals / generations;
  Lcg rng{20261229};
  // Lower Cholesky factors of the genetic and residual covariance matrices.
  const double lg[4][4] = {{1.6, 0, 0, 0}, {0.5, 1.4, 0, 0}, {0.3, 0.2, 1.2, 0}, {-0.2, 0.4, 0.1, 1.1}};
  const double le[4][4] = {{2.0, 0, 0, 0}, {0.6, 1.8, 0, 0}, {0.4, -0.3, 1.7, 0}, {0.2, 0.5, 0.3, 1.5}};
  std::vector<std::array<double, 4>> bv(static_cast<std::size_t>(per * generations) + 1);
  std::ostringstream ped, dat;
  for (int g = 0; g < generations; ++g)
    for (int i = 1; i <= per; ++i) {
      const int id = g * per + i;
      int sire = 0, dam = 0;
      std::array<double, 4> mendel{};
      for (double& z : mendel) z = rng.normal();
      std::array<double, 4> value{};
      for (int t = 0; t < 4; ++t)
        for (int u = 0; u <= t; ++u) value[static_cast<std::size_t>(t)] += lg[t][u] * mendel[static_cast<std::size_t>(u)];
      if (g > 0) {
        sire = (g - 1) * per + 1 + static_cast<int>(rng.uniform() * (per / 10));
        if (rng.uniform() < 0.9) dam = (g - 1) * per + per / 10 + 1 + static_cast<int>(rng.uniform() * (per - per / 10));
        for (int t = 0; t < 4; ++t) {
          const double parents = 0.5 * bv[static_cast<std::size_t>(sire)][static_cast<std::size_t>(t)] +
                                 (dam > 0 ? 0.5 * bv[static_cast<std::size_t>(dam)][static_cast<std::size_t>(t)] : 0.0);
          value[static_cast<std::size_t>(t)] = parents + (dam > 0 ? 0.7071 : 0.866) * value[static_cast<std::size_t>(t)];
        }
      }
      bv[static_cast<std::size_t>(id)] = value;
      ped << id << ' ' << sire << ' ' << dam << '\n';
      if (g == 0) continue;
      const int hys = 1 + static_cast<int>(rng.uniform() * (per * (generations - 1) / 15));
      const int sex = rng.uniform() < 0.5 ? 1 : 2;
      std::array<double, 4> e{};
      for (double& z : e) z = rng.normal();
      dat << id << ' ' << hys << ' ' << sex;
      for (int t = 0; t < 4; ++t) {
        double y = 10.0 + t + 0.01 * (hys % 37) + 0.5 * sex + value[static_cast<std::size_t>(t)];
        for (int u = 0; u <= t; ++u) y += le[t][u] * e[static_cast<std::size_t>(u)];
        char text[32];
        std::snprintf(text, sizeof text, " %.3f", y);
        dat << (rng.uniform() < 0.05 ? " -99" : text);
      }
      dat << '\n';
    }
  std::ofstream(dir / "f.ped") << ped.str();
  std::ofstream(dir / "f.dat") << dat.str();
  std::ostringstream par;
  par << "DATA f.dat\nanimal\nhys 100000\nsex 2\ny1\ny2\ny3\ny4\nEND\nPEDS f.ped\nANALYSIS MUV 4\n"
         "MODEL EQ\nFIX hys\nFIX sex\nRAN animal NRM\n";
  for (int t = 1; t <= 4; ++t) par << "TRAIT y" << t << ' ' << t << " -99\n";
  par << "END MODEL\nVAR animal 4\n3.0 0.5 0.5 0.5\n3.0 0.5 0.5\n3.0 0.5\n3.0\n"
         "VAR ERROR 4\n4.0 1.0 1.0 1.0\n4.0 1.0 1.0\n4.0 1.0\n4.0\n";
  std::ofstream(dir / "f.par") << par.str();
}

// The pruned pedigree file is written by the run itself at one thread and
// by a thread of its own beside the recoding at more.
const std::vector<std::string> compared = {"BestPoint", "AvInfoCovs", "AvInfoParms", "Residuals.dat",
                                           "RnSoln_animal.dat", "PrunedPedFile1.dat"};

struct ThreadRun {
  std::string label;
  std::vector<std::string> files;
};

ThreadRun run_at(const fs::path& source, const std::string& label, const std::vector<std::string>& environment) {
  const TempDir dir;
  for (const char* f : {"f.par", "f.dat", "f.ped"}) fs::copy_file(source / f, dir.path() / f);
  RunLimits limits;
  limits.environment = environment;
  const RunResult r = run_tarsil_under(dir.path(), {"--aireml2", "f.par"}, limits);
  EXPECT_TRUE(ended_unconverged(r)) << label << "\n" << r.out << r.err;
  ThreadRun run{label, {}};
  for (const std::string& f : compared) {
    EXPECT_TRUE(dir.exists(f)) << label << ": " << f;
    run.files.push_back(dir.exists(f) ? dir.read(f) : "");
  }
  return run;
}

TEST(ThreadCounts, FourTraitsGiveTheSameBytesAtAnyNumberOfThreadsWithEitherBuild) {
#ifdef TARSIL_CHECKED
  const int animals = 3000;  // the checks make the larger case too slow; the code is the same
#else
  const int animals = 15000;
#endif
  const TempDir source;
  write_case(source.path(), animals);
  struct Setting {
    std::string label;
    std::vector<std::string> environment;
  };
  std::vector<Setting> settings;
  for (const char* threads : {"1", "3", "16"})
    settings.push_back({std::string(threads) + " threads", {std::string("OMP_NUM_THREADS=") + threads}});
  const fs::path other = "/usr/lib/x86_64-linux-gnu/openblas-pthread";
  if (fs::exists(other / "libopenblas.so.0"))
    settings.push_back({"16 threads, the build with threads of its own",
                        {"OMP_NUM_THREADS=16", "LD_LIBRARY_PATH=" + other.string()}});
  std::vector<ThreadRun> runs(settings.size());
  four_at_a_time(settings.size(),
                 [&](std::size_t k) { runs[k] = run_at(source.path(), settings[k].label, settings[k].environment); });
  ASSERT_FALSE(runs[0].files[0].empty());
  for (std::size_t k = 1; k < runs.size(); ++k)
    for (std::size_t f = 0; f < compared.size(); ++f)
      EXPECT_TRUE(runs[k].files[f] == runs[0].files[f]) << compared[f] << ": " << runs[k].label << " against 1 thread";
}

}  // namespace
}  // namespace tarsil::testing
