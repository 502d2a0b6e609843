// Pedigrees deeper than Tier's algorithm traces with the default
// generations (--maxgen24: ancestors 22 generations back): the run takes
// the algorithm of Meuwissen and Luo by itself, says so, and gives the
// inbreeding coefficients of the tabular relationship matrix; log L is
// that of the dense model.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "dense_nrm.h"
#include "lcg.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;

// Founders, then `generations` generations of six animals each, both
// parents from the generation before (so the pedigree is that deep),
// mated at random: a small closed line that grows inbred. Every animal has
// a record.
Description deep_line(int generations, unsigned seed) {
  Lcg rng{seed};
  auto pick = [&rng](int n) { return static_cast<int>(rng.uniform() * n); };
  Description d;
  d.title = "deep pedigree";
  d.columns = {{"animal", 0}, {"herd", 0}, {"y1", 0}};
  d.trait_columns = {"y1"};
  d.missing = {-99};
  long next = 1;
  std::vector<long> males, females;
  for (int i = 0; i < 6; ++i) {
    d.pedigree.push_back({next, 0, 0, i % 2 + 1});
    (i % 2 == 0 ? males : females).push_back(next++);
  }
  for (int g = 1; g <= generations; ++g) {
    std::vector<long> m, f;
    for (int i = 0; i < 6; ++i) {
      const long s = males[static_cast<std::size_t>(pick(static_cast<int>(males.size())))];
      const long dam = females[static_cast<std::size_t>(pick(static_cast<int>(females.size())))];
      d.pedigree.push_back({next, s, dam, i % 2 + 1});
      (i % 2 == 0 ? m : f).push_back(next++);
    }
    males = m;
    females = f;
  }
  for (const PedigreeLine& p : d.pedigree)
    d.lines.push_back({0, {static_cast<double>(p.id), static_cast<double>(1 + p.id % 4), 0.0}});
  d.fixed = {{"herd", "", {}}};
  d.randoms.push_back({"animal", Structure::nrm, {}, 0, Basis::one});
  CovarianceMatrix a;
  a.effects = {0};
  a.value = Dense(1, 1);
  a.value(0, 0) = 1.0;
  d.matrices.push_back(a);
  Dense r(1, 1);
  r(0, 0) = 2.0;
  d.residual = {{0, 0, r}};
  Reference draft(d);
  const std::vector<double> y = draft.draw(rng, 0.5);
  const auto& obs = draft.observations();
  for (std::size_t i = 0; i < obs.size(); ++i)
    d.lines[static_cast<std::size_t>(obs[i].line)].values[2] = std::round(1e4 * (10.0 + y[i])) / 1e4;
  return d;
}

// The inbreeding coefficients of PrunedPedFile1.dat by the animal's code.
std::map<long, double> written_inbreeding(const std::string& text) {
  std::map<long, double> f;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    long i = 0, s = 0, m = 0, id = 0, is = 0, im = 0;
    double x = 0.0;
    if (l >> i >> s >> m >> id >> is >> im >> x) f[id] = x;
  }
  return f;
}

TEST(DeepPedigrees, InbreedingOfTheTabularMethodAtAnyDepth) {
  OneThread one;
  // 22 generations back Tier's algorithm still traces whole.
  for (const int generations : {22, 23, 30, 60}) {
    SCOPED_TRACE(std::to_string(generations) + " generations");
    const Description d = deep_line(generations, 7 + static_cast<unsigned>(generations));
    std::string ped;
    for (const PedigreeLine& p : d.pedigree)
      ped += std::to_string(p.id) + " " + std::to_string(p.sire) + " " + std::to_string(p.dam) + "\n";
    const std::vector<double> a = tabular_nrm(read_pedigree(ped));
    const int n = static_cast<int>(d.pedigree.size());
    double largest = 0.0;
    for (int i = 0; i < n; ++i) largest = std::max(largest, a[static_cast<std::size_t>(i) * n + i] - 1.0);
    ASSERT_GT(largest, 0.5);  // deeply inbred

    TempDir dir;
    write_case(d, dir.path());
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "m"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    const std::string said = "generations back, more than Tier's algorithm traces";
    EXPECT_EQ(r.out.find(said) != std::string::npos, generations > 22) << r.out;
    EXPECT_EQ(dir.read("TARSIL.log").find(said) != std::string::npos, generations > 22);
    const std::map<long, double> f = written_inbreeding(dir.read("PrunedPedFile1.dat"));
    ASSERT_EQ(static_cast<int>(f.size()), n);
    int off = 0;
    for (int i = 0; i < n; ++i) {
      const double exact = a[static_cast<std::size_t>(i) * n + i] - 1.0;
      off += std::abs(f.at(i + 1) - exact) > 5.1e-7;
    }
    EXPECT_EQ(off, 0);
    Reference ref(d);
    EXPECT_NEAR(printed_logl(r), ref.logl(), 1e-7);
  }
}

}  // namespace
}  // namespace tarsil::testing
