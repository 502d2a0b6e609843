// The pedigree steps of a run on the gryphon example: the parameter file
// read and mapped, then the reduction, the identity list and the pruning,
// checked against the pedigree itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "../unit/input/peds_fixture.h"
#include "case_models.h"
#include "dense_loglike.h"
#include "dense_nrm.h"
#include "lcg.h"
#include "row_matrix.h"
#include "input/mapping/model2mudmap.h"
#include "input/parfile/readparfile.h"
#include "state/parameters.h"

namespace tarsil::testing {
namespace {

class PedigreeCase : public PedsFixture {
 protected:
  void SetUp() override {
    PedsFixture::SetUp();
    options.batchrun = true;
    std::ifstream in(source_path("examples/gryphon.ped"));
    for (std::int32_t a, s, d; in >> a >> s >> d;) ped_[a] = {s, d};
  }
  // Reads the gryphon parameter file with the data given (records of
  // gryphon.dat) and runs the pedigree steps.
  void run(const std::string& data, bool prune = true) {
    std::ifstream par(source_path("examples/gryphon.par"));
    std::stringstream text;
    text << par.rdbuf();
    dir_.write("tarsil.par", text.str());
    dir_.write("gryphon.dat", data);
    std::ifstream ped(source_path("examples/gryphon.ped"));
    std::stringstream ptext;
    ptext << ped.rdbuf();
    dir_.write("gryphon.ped", ptext.str());
    output_of([&] {
      read_parfile();
      model2mudmap();
      reducepeds();
      pedigree_list();
      if (prune) secateurs();
    });
  }
  // The animals of the used data records (birth weight not missing).
  static std::vector<std::int32_t> used_animals(const std::string& data) {
    std::vector<std::int32_t> out;
    std::istringstream in(data);
    for (std::string line; std::getline(in, line);) {
      std::istringstream rec(line);
      double animal = 0, mother = 0, byear = 0, sex = 0, bwt = 0;
      rec >> animal >> mother >> byear >> sex >> bwt;
      if (bwt != -99) out.push_back(static_cast<std::int32_t>(animal));
    }
    return out;
  }
  // The animals of the used data records and all their ancestors.
  std::set<std::int32_t> with_ancestors(const std::string& data) {
    std::set<std::int32_t> out;
    std::function<void(std::int32_t)> add = [&](std::int32_t a) {
      if (a <= 0 || !out.insert(a).second) return;
      auto it = ped_.find(a);
      if (it == ped_.end()) return;
      add(it->second.first);
      add(it->second.second);
    };
    for (std::int32_t a : used_animals(data)) add(a);
    return out;
  }
  static std::string gryphon_records(std::size_t n) {
    std::ifstream in(source_path("examples/gryphon.dat"));
    std::string out, line;
    for (std::size_t i = 0; i < n && std::getline(in, line); ++i) out += line + "\n";
    return out;
  }
  std::map<std::int32_t, std::pair<std::int32_t, std::int32_t>> ped_;
};

TEST_F(PedigreeCase, SubsetOfTheDataReducesTheListToItsAncestors) {
  const std::string data = gryphon_records(60);
  run(data, false);
  EXPECT_EQ(filenames.pedfile, "ReducedPedFile.dat");
  const std::set<std::int32_t> want = with_ancestors(data);
  ASSERT_EQ(numbers.nanim, static_cast<std::int32_t>(want.size()));
  std::int32_t i = 0;
  for (std::int32_t id : want) {
    ++i;
    EXPECT_EQ(pedigreelist.idvec(i), id);
    const auto it = ped_.find(id);
    const std::int32_t s = pedigreelist.jdvec(i), d = pedigreelist.kdvec(i);
    EXPECT_EQ(s > 0 ? pedigreelist.idvec(s) : 0, it == ped_.end() ? 0 : it->second.first);
    EXPECT_EQ(d > 0 ? pedigreelist.idvec(d) : 0, it == ped_.end() ? 0 : it->second.second);
  }
  EXPECT_HAS(out_, "Found redundant animals in pedigree -- new file \"ReducedPedFile.dat\"");
  EXPECT_HAS(out_, " Total no. of IDs in pedigree file          =      1309\n");
}

TEST_F(PedigreeCase, WholeDataKeepsEveryInformativeAnimalWithItsParents) {
  const std::string data = gryphon_records(2000);
  run(data);
  const std::set<std::int32_t> linked = with_ancestors(data);
  const std::vector<std::int32_t> used = used_animals(data);
  const std::set<std::int32_t> recorded(used.begin(), used.end());
  EXPECT_EQ(numbers.nanim, static_cast<std::int32_t>(linked.size()));
  const std::int32_t n = pedigreelist.nannew(1);
  ASSERT_GT(n, 0);
  std::set<std::int32_t> kept;
  for (std::int32_t r = 1; r <= n; ++r) {
    const std::int32_t id = pedigreelist.idwec(r, 1);
    kept.insert(id);
    if (r > 1) {
      EXPECT_LT(pedigreelist.idwec(r - 1, 1), id);
    }
    // Parents are earlier rows holding the animal's own parents, or 0 when
    // pruned away.
    for (const std::int32_t p : {pedigreelist.jdwec(r, 1), pedigreelist.kdwec(r, 1)}) {
      EXPECT_LT(p, r);
      if (p > 0) {
        const auto& par = ped_.at(id);
        const std::int32_t pid = pedigreelist.idwec(p, 1);
        EXPECT_TRUE(pid == par.first || pid == par.second) << id;
      }
    }
  }
  for (std::int32_t id : recorded) EXPECT_TRUE(kept.count(id)) << id;
  // A removed animal has no records and at most one offspring.
  std::map<std::int32_t, int> offspring;
  for (const auto& [a, sd] : ped_) {
    if (!linked.count(a)) continue;
    if (sd.first > 0) ++offspring[sd.first];
    if (sd.second > 0) ++offspring[sd.second];
  }
  for (std::int32_t id : linked) {
    if (!kept.count(id)) {
      EXPECT_LE(offspring[id], 1) << id;
    }
  }
  const std::string sum = read("SumPedigree.out");
  char line[80];
  std::snprintf(line, sizeof line, " No. of levels with records                 =%10zu  100.0%%\n", recorded.size());
  EXPECT_HAS(sum, line);
  std::snprintf(line, sizeof line, " No. of animals after pruning               =%10d\n", n);
  EXPECT_HAS(sum, line);
}

// Runs of the built program: a pedigree that is accepted goes on past the
// pedigree steps; the faults of a pedigree stop the run with their message.

TEST(PedigreeRuns, AcceptedPedigreeIsReducedListedAndPruned) {
  TempDir dir;
  // 9 is linked to no animal of the data; 2 and 3 have no records and one
  // offspring each.
  RunResult r = run_herd_animal(dir, "# animal sire dam\n1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 3\n6 4 5\n9 0 0\n");
  // The run goes on past the relationship inverses.
  EXPECT_TRUE(ended_normally(r));
  EXPECT_NE(r.out.find(" Found redundant animals in pedigree -- new file \"ReducedPedFile.dat\""), std::string::npos) << r.out;
  const std::string sum = dir.read("SumPedigree.out");
  EXPECT_NE(sum.find(" No. of animal IDs in data file =           =         3\n"), std::string::npos) << sum;
  EXPECT_NE(sum.find(" No. of animal IDs in total     =           =         6\n"), std::string::npos) << sum;
  EXPECT_NE(sum.find(" No. of animals after pruning               =         4\n"), std::string::npos) << sum;
  EXPECT_NE(sum.find(" Random effect no.              =   1  \"animal\"  NRM\n"
                     " No. of levels                  =           4\n"),
            std::string::npos)
      << sum;
  EXPECT_NE(sum.find(" No. of elements in NRM inverse =           9\n"), std::string::npos) << sum;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "nrminvers1.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "inbreed.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "PrunedPedFile1.dat"));
  EXPECT_NE(dir.read("p.ped").find("9 0 0"), std::string::npos);
}

TEST(PedigreeRuns, FaultsOfThePedigreeStopTheRun) {
  struct Case {
    const char* ped;
    const char* message;
  };
  const Case cases[] = {
      {"1 0 0\n2 0 0\n4 1 2\n4 2 1\n5 1 2\n6 1 2\n", " Mismatch with previous parental IDs given           1           2"},
      {"1 0 0\n2 0 0\n4 7 2\n5 1 2\n6 1 2\n7 0 0\n", " Animal ID smaller than parent ID           4           7           2"},
      {"1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 2 3\n6 1 2\n", " ***** ERROR in pedigree : Parent occurs as both sire & dam           2"},
      {"1 0 0\n2 0 0\n4 1 2\n5 1 2\n6 1 x2\n", " Error reading *third* column in pedigree file"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    RunResult r = run_herd_animal(dir, c.ped);
    EXPECT_TRUE(stopped_with(r, c.message)) << c.ped;
    EXPECT_NE(dir.read("TARSIL.log").find(c.message), std::string::npos) << c.ped;
  }
}

// A sire and a dam effect on one pedigree share its relationship matrix:
// the pruning keeps every animal with records for either of them. Sires 3,
// 4, 5, 6 and 8, dams 9 to 16 (none of them with offspring in the
// pedigree), grandparents 1 and 2 with several offspring, and 7, the only
// parent of sire 8 and without records, which the pruning removes. The log
// L of a single evaluation equals -1/2 [log|V| + log|X'V^-1 X| + y'Py]
// formed densely here with
//   V = Zs A Zs' ss + Zd A Zd' sd + I se,
// A by the tabular method over the whole pedigree, with and without
// pruning.
TEST(PedigreeRuns, SireAndDamEffectsOnOnePedigreeKeepTheLevelsOfBoth) {
  const std::string ped = "1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 0 0\n6 0 0\n7 0 0\n8 7 0\n9 1 0\n10 3 2\n"
                          "11 0 0\n12 0 0\n13 0 0\n14 0 0\n15 0 0\n16 0 0\n";
  const int sires[5] = {3, 4, 5, 6, 8};
  struct Rec {
    int sire, dam, herd;
    double y;
  };
  std::vector<Rec> recs;
  Lcg r{20260311};
  std::ostringstream dat;
  dat.precision(12);
  for (int i = 0; i < 40; ++i)
    recs.push_back({sires[i % 5], 9 + (i * 3) % 8, 1 + i % 3, 10.0 + 0.4 * (i % 3) + r.normal()});
  // The data file in the order of the first column (the sire).
  std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.sire < b.sire; });
  for (const Rec& c : recs) dat << c.sire << " " << c.dam << " " << c.herd << " " << c.y << "\n";
  const std::string par =
      "DATA d.dat\nsire\ndam\nherd 3\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nRAN sire NRM\n"
      "RAN dam NRM\nTR y\nEND\nVAR sire 1\n0.6\nVAR dam 1\n0.35\nVAR residual 1\n1.5\n";

  // The dense log L.
  double want = 0.0;
  {
    OneThread one;
    const std::vector<double> a = tabular_nrm(read_pedigree(ped));
    const int na = 16, n = static_cast<int>(recs.size());
    auto A = [&](int i, int j) { return a[static_cast<std::size_t>((j - 1) * na + (i - 1))]; };
    std::vector<double> v(static_cast<std::size_t>(n) * n), xy(static_cast<std::size_t>(n) * 4, 0.0);
    for (int i = 0; i < n; ++i) {
      const Rec& ri = recs[static_cast<std::size_t>(i)];
      xy[static_cast<std::size_t>(ri.herd - 1) * n + i] = 1.0;
      xy[static_cast<std::size_t>(3) * n + i] = ri.y;
      for (int j = 0; j < n; ++j) {
        const Rec& rj = recs[static_cast<std::size_t>(j)];
        v[static_cast<std::size_t>(j) * n + i] =
            0.6 * A(ri.sire, rj.sire) + 0.35 * A(ri.dam, rj.dam) + (i == j ? 1.5 : 0.0);
      }
    }
    want = -0.5 * reml_minus2logl(std::move(v), xy, n, 3);
  }

  struct Case {
    bool prune;
    int kept;  // animals of the pedigree after the pruning
  };
  for (const Case& c : {Case{true, 15}, Case{false, 16}}) {
    SCOPED_TRACE(c.prune ? "pruned" : "--noprune");
    TempDir dir;
    dir.write("p.ped", ped);
    dir.write("d.dat", dat.str());
    dir.write("s.par", par);
    std::vector<std::string> args = {"--like1", "--batch"};
    if (!c.prune) args.push_back("--noprune");
    args.push_back("s.par");
    const RunResult run = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(run)) << run.out << run.err;
    EXPECT_NEAR(printed_logl(run), want, 1e-9 * std::abs(want));
    char line[80];
    std::snprintf(line, sizeof line, " No. of animals after pruning               =%10d\n", c.kept);
    EXPECT_HAS(dir.read("SumPedigree.out"), line);
  }
}

// A data file of more animals than an analysis by REML takes (1,999,999)
// is refused as soon as the data check has met one more, with the limit
// and what to do, before the pedigree is read and long before the check's
// identity table (six million) would fill.
TEST(PedigreeRuns, MoreAnimalsInTheDataThanTheAnalysisTakesAreRefusedAtOnce) {
  TempDir dir;
  const std::int32_t animals = 1999999 + 1;
  std::string data;
  data.reserve(static_cast<std::size_t>(animals) * 16);
  for (std::int32_t a = 1; a <= animals; ++a) data += std::to_string(a) + " 1 3.5\n";
  RunResult r = run_herd_animal(dir, "1 0 0\n2 0 0\n3 1 2\n", data);
  EXPECT_TRUE(stopped_with(r, "Too many animals for this analysis:"));
  EXPECT_NE(r.out.find(" Too many animals for this analysis:\n"
                       " ... more than 1999999 subjects (animals) of the data file\n"
                       " ... file \"d.dat\"\n"
                       " ... this analysis takes at most 1999999 animals in its pedigree; for more animals solve the\n"
                       "     equations iteratively (run option --solvit), or give files of fewer animals\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("HASH_IT"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ReducedPedFile.dat"));
}

}  // namespace
}  // namespace tarsil::testing
