// The first worked example (birth weight of the gryphon data) estimated at
// 1, 4 and 16 threads and at the default (a thread per processor), with
// the build of OpenBLAS the machine loads and, when the machine has it,
// with the build with threads of its own: every run says in its log which
// BLAS, which build and how many threads it uses, and its estimates are a
// maximum of the REML log likelihood formed densely here, and its result
// files the same bytes whatever the threads and the build, with the
// sparse equations and with the dense ones (--dense). And a
// two-trait analysis of 11,000 animals, whose factor is worked by a team
// from two threads on, gives the same bytes after one iterate at one
// thread as at two.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dense_nrm.h"
#include "environment.h"
#include "example_checks.h"
#include "lcg.h"
#include "linalg/nodes_solve.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

TEST(Threads, EstimatesAlikeAtOneFourSixteenAndTheDefaultThreadsWithEveryBlasBuild) {
  // The dense work of this test in one thread (the runs take theirs from
  // OMP_NUM_THREADS).
  struct OneThread {
    const int saved = omp_get_max_threads();
    OneThread() { omp_set_num_threads(1); }
    ~OneThread() { omp_set_num_threads(saved); }
  } const one;
  // The dense log L of birth weight: sex and birth year fixed, the animal
  // with its relationships; records with a weight (not -99).
  const auto recs = numbers_by_line(read_file(source_path("examples/gryphon.dat")));
  const std::vector<double> a = tabular_nrm(read_pedigree(read_file(source_path("examples/gryphon.ped"))));
  const int na = static_cast<int>(std::lround(std::sqrt(static_cast<double>(a.size()))));
  std::vector<int> animal;
  std::vector<long> sex, byear;
  std::vector<double> y;
  for (const auto& r : recs)
    if (r.at(4) != -99) {
      animal.push_back(static_cast<int>(std::lround(r[0])) - 1);
      byear.push_back(std::lround(r[2]));
      sex.push_back(std::lround(r[3]));
      y.push_back(r[4]);
    }
  const int n = static_cast<int>(y.size());
  Design x(n);
  x.add_factor(sex);
  x.add_factor(byear);
  auto logl_at = [&](const std::vector<double>& t) {  // residual, animal variance
    std::vector<double> v(static_cast<std::size_t>(n) * n);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(j) * n + i] =
            t[1] * a[static_cast<std::size_t>(animal[j]) * na + animal[i]] + (i == j ? t[0] : 0.0);
    return dense_logl(std::move(v), x, y);
  };

  struct Build {
    std::string name;         // as the log line names it
    const char* library_path;  // null: the one the machine loads
  };
  std::vector<Build> builds = {{"", nullptr}};
  const char* given = std::getenv("TARSIL_BLAS_PTHREAD_DIR");
  const std::string folder = given != nullptr ? given : "/usr/lib/x86_64-linux-gnu/openblas-pthread";
  if (std::filesystem::exists(std::filesystem::path(folder) / "libopenblas.so.0"))
    builds.push_back({"build with threads of its own (pthreads)", folder.c_str()});
  else
    std::cout << " No OpenBLAS built with threads of its own in " << folder
              << " (TARSIL_BLAS_PTHREAD_DIR names another folder): only the loaded build is run\n";

  // The sparse equations (the default) and the dense ones, whose LAPACK
  // routines take the threads in the serial steps.
  for (const bool dense : {false, true}) {
    std::optional<double> first_logl;
    std::vector<double> first;
    std::map<std::string, std::string> first_files;
    const std::string processors = std::to_string(omp_get_num_procs());
    for (const Build& b : builds)
      for (const char* given : {"1", "4", "16", static_cast<const char*>(nullptr)}) {
        const std::string threads = given != nullptr ? given : processors;
        SCOPED_TRACE((b.library_path ? b.name : std::string("the loaded build")) + ", " +
                     (given != nullptr ? threads : "the default of " + threads) + " threads" +
                     (dense ? ", dense equations" : ""));
        const EnvironmentVariable omp("OMP_NUM_THREADS", given);
        const EnvironmentVariable blas("OPENBLAS_NUM_THREADS", nullptr);
        const EnvironmentVariable path("LD_LIBRARY_PATH", b.library_path);
        TempDir dir;
        for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
          dir.write(f, read_file(source_path(std::string("examples/") + f)));
        std::vector<std::string> args = {"--batch", "gryphon.par"};
        if (dense) args.insert(args.begin(), "--dense");
        const RunResult r = run_tarsil(dir.path(), args);
        ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
        // The line as one (a long line is wrapped in the log as on the screen).
        const std::string log = as_one_line(dir.read("TARSIL.log"));
        const std::string head = std::string("Threads: ") + threads + "; BLAS: OpenBLAS ";
        const auto at = log.find(head);
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(at, log.find(" thread in every call", at) + 21 - at);
        EXPECT_NE(line.find(b.library_path ? b.name : std::string(", ")), std::string::npos) << line;
        EXPECT_NE(line.find(": 1 thread in every call"), std::string::npos) << line;
        const BestPointFile best = read_best_point(dir.read("BestPoint"));
        ASSERT_EQ(best.values.size(), 2u);
        const double at_estimates = logl_at(best.values);
        EXPECT_NEAR(at_estimates, best.logl(), 2e-5 + 1e-9 * std::abs(best.logl()));
        std::map<std::string, std::string> files;
        for (const char* f : {"BestPoint", "RnSoln_animal.dat", "Residuals.dat", "AvInfoCovs"})
          files[f] = dir.read(f);
        if (!first_logl) {
          first_logl = at_estimates;
          first = best.values;
          first_files = files;
          expect_maximum(logl_at, best.values, best.logl(), steps_for({{{best.values[0]}}, {{best.values[1]}}}),
                         {"residual", "animal"});
          continue;
        }
        for (const auto& [name, text] : files) EXPECT_EQ(text, first_files[name]) << name;
      }
  }
}

// Ten generations of 1,100 animals: the sires of a generation 100 males
// drawn from the three generations before, the dams from the females
// there, the herd that of the dam (of 400 at random for a founder); every
// animal after the founders with a record of two traits in the
// herd-year of its generation. The pedigree "t.ped", the data "t.dat" and
// the parameter file "t.par" (herd-year and sex fixed, the animal with its
// relationships).
void write_two_trait_herds(const TempDir& dir) {
  constexpr int generations = 10, per = 1100, sires = 100, herds = 400;
  Lcg g{1};
  const int n = generations * per;
  std::vector<double> a1(n + 1), a2(n + 1);
  std::vector<int> sex(n + 1), herd(n + 1), males;
  std::string ped, dat;
  char line[96];
  // An animal of the given sex from the three generations before gen.
  auto parent = [&](int gen, int want) {
    const int lo = std::max(0, gen - 3) * per + 1;
    for (;;) {
      const int j = lo + static_cast<int>(g.uniform() * (gen * per + 1 - lo));
      if (sex[j] == want) return j;
    }
  };
  for (int i = 1; i <= n; ++i) {
    const int gen = (i - 1) / per;
    if ((i - 1) % per == 0 && gen > 0) {
      males.clear();
      for (int k = 0; k < sires; ++k) males.push_back(parent(gen, 1));
    }
    sex[i] = g.uniform() < 0.5 ? 1 : 2;
    int s = 0, d = 0;
    if (gen > 0) {
      s = males[static_cast<std::size_t>(g.uniform() * sires)];
      d = parent(gen, 2);
    }
    herd[i] = d != 0 ? herd[d] : 1 + static_cast<int>(g.uniform() * herds);
    const double m1 = g.normal(), m2 = g.normal();
    a1[i] = 0.5 * (a1[s] + a1[d]) + 1.2 * m1;
    a2[i] = 0.5 * (a2[s] + a2[d]) + 0.6 * m1 + 1.0 * m2;
    std::snprintf(line, sizeof line, "%d %d %d\n", i, s, d);
    ped += line;
    if (gen > 0) {
      const double e1 = 2 * g.normal(), e2 = 1.5 * g.normal() + 0.5 * e1;
      std::snprintf(line, sizeof line, "%d %d %d %.3f %.3f\n", i, herd[i] + gen * herds, sex[i],
                    10 + a1[i] + e1 + (sex[i] == 1), 20 + a2[i] + e2);
      dat += line;
    }
  }
  dir.write("t.ped", ped);
  dir.write("t.dat", dat);
  dir.write("t.par", "DATA t.dat\nanimal\nhys " + std::to_string(herds * (generations + 1)) +
                         "\nsex 2\ny1\ny2\nEND\nPEDS t.ped\nANALYSIS MUV 2\nMODEL EQ\nFIX hys\nFIX sex\n"
                         "RAN animal NRM\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR animal 2\n2.0 0.5\n1.5\n"
                         "VAR ERROR 2\n4.0 1.0\n3.0\n");
}

// The equations of the analysis above (25,249) pass the order from which
// the solve goes by a team, the work of their factor gives a team of two
// from two threads on, and its widest supernode (911 columns) is
// factorised in tiles by that team; one thread has no team. After one
// iterate the point, the average information and the solutions are the
// same bytes (but for the time stamp that ends a result file: the two runs
// may fall in different minutes).
TEST(Threads, OneThreadGivesTheBytesOfTwoAfterAnIterate) {
  std::map<std::string, std::string> first;
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    const EnvironmentVariable omp("OMP_NUM_THREADS", threads);
    TempDir dir;
    write_two_trait_herds(dir);
    const RunResult r = run_tarsil(dir.path(), {"--aireml1", "--batch", "t.par"});
    ASSERT_TRUE(ended_unconverged(r)) << r.out << r.err;
    const auto at = r.out.find(" No. of rows =");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream sizes(r.out.substr(at));
    std::string word;
    std::vector<long> numbers;
    while (numbers.size() < 3 && sizes >> word)
      if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) numbers.push_back(std::stol(word));
    ASSERT_EQ(numbers.size(), 3u) << r.out.substr(at, 120);
    EXPECT_GE(numbers[0], nodes_solve::parallel_min) << "rows";
    EXPECT_GE(numbers[2], 512) << "the widest supernode in two tiles at least";
    std::map<std::string, std::string> got;
    for (const char* f : {"BestPoint", "AvInfoCovs", "AvInfoParms", "RnSoln_animal.dat", "FixSolutions.out",
                          "Residuals.dat"}) {
      std::istringstream in(dir.read(f));
      for (std::string line; std::getline(in, line);)
        if (line.find("= end of file =") == std::string::npos) got[f] += line + "\n";
    }
    if (first.empty()) {
      first = got;
      continue;
    }
    for (const auto& [name, text] : got) {
      EXPECT_FALSE(text.empty()) << name;
      EXPECT_TRUE(text == first.at(name)) << name << " differs from one thread";
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
