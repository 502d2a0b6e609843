// The relationship-inverse driver end to end on small pedigrees: the stored
// inverse and its reuse, the in-memory copy, X-linked and autosomal effects
// on one pedigree, the summary lines and the inbreeding file.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "base/records.h"
#include "base/whole_files.h"
#include "nrm_fixture.h"
#include "relationships/gen_inverses.h"
#include "relationships/nrm_dispatch.h"
#include "relationships/nrmstore.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/linked_list.h"
#include "state/nnrminverse.h"
#include "state/randasfix.h"

namespace tarsil::testing {
namespace {

// A model of the given covariance codes, all on relationship matrix 1.
class DriverTest : public NrmTest {
 protected:
  void SetUp() override {
    NrmTest::SetUp();
    geninverse = GeninverseBlock{};
    levels = LevelsBlock{};
    options.pedigrees = true;
  }
  void set_model(const std::vector<std::string>& codes, const std::vector<Animal>& ped) {
    set_pedigree(ped);
    nnrminverse.inbreed.deallocate();
    nnrminverse.inbrset.deallocate();
    nnrminverse.nrmdiag.deallocate();
    randasfix.asfixed.deallocate();
    linked_list = LinkedListBlock{};
    const auto kr = static_cast<std::int32_t>(codes.size());
    numbers.krand = kr;
    model.kovrnd.allocate(1, kr);
    model.krandom.allocate(1, kr);
    pedigreelist.iranno.assign(1, kr, 1);
    levels.rn_nlev.assign(kr, 1, n_);
    for (std::int32_t i = 1; i <= kr; ++i) {
      model.kovrnd(i) = codes[static_cast<std::size_t>(i - 1)];
      model.krandom(i) = "animal" + std::to_string(i);
    }
    pedigreelist.sexpredef = true;
  }
  // Stored inverse of effect irand as a dense matrix, through open_nrm44.
  Dense stored(std::int32_t irand, double& detl) {
    std::int32_t k = 0, nnrm = 0;
    base::RecordReader in = open_nrm44(irand, k, nnrm, detl, true);
    EXPECT_EQ(k, 1);
    Dense a = zeros(n_);
    for (std::int32_t e = 0; e < nnrm; ++e) {
      std::int32_t c = 0, r = 0;
      double v = 0.0;
      in.read(c, r, v);
      a[r - 1][c - 1] = a[c - 1][r - 1] = v;
    }
    EXPECT_TRUE(in.at_end());
    return a;
  }
  // In-memory column of effect irand as a dense matrix.
  Dense incore(std::int32_t irand) {
    const std::int32_t col = nnrminverse.corcol(irand);
    Dense a = zeros(n_);
    for (std::int32_t i = 1; i <= n_; ++i)
      for (std::int32_t p = nnrminverse.cor_ifirst(i, col); p < nnrminverse.cor_ifirst(i + 1, col); ++p) {
        const std::int32_t c = nnrminverse.cor_ivcol(p, col);
        a[i - 1][c - 1] = a[c - 1][i - 1] = nnrminverse.cor_zhz(p, col);
      }
    return a;
  }
  // Runs the driver as a fresh run would (state of the first steps again).
  // With kept given, the pruned pedigree files are kept there, not written.
  Outcome run(const std::vector<std::string>& codes, const std::vector<Animal>& ped,
              KeptFiles* kept = nullptr) {
    set_model(codes, ped);
    return capture([kept] { gen_inverses(kept); });
  }
};

TEST_F(DriverTest, StoresTheInverseAndReusesItInTheNextRun) {
  const auto ped = inbred_pedigree();
  Outcome first = run({"NRM"}, ped);
  ASSERT_FALSE(first.stopped) << first.stop;
  ASSERT_TRUE(std::filesystem::exists("nrminvers1.bin"));
  double logdet = 0.0;
  const Dense want = dense_inverse(tabular_nrm(ped), logdet);
  double detl = 0.0;
  expect_matrix_near(stored(1, detl), want, 1e-10, "stored inverse");
  EXPECT_NEAR(detl, logdet, 1e-10);
  EXPECT_NEAR(geninverse.detginv(1), logdet, 1e-10);
  const Dense a = tabular_nrm(ped);
  for (std::int32_t i = 1; i <= n_; ++i) EXPECT_NEAR(nnrminverse.inbreed(i, 1), a[i - 1][i - 1] - 1.0, 1e-12);
  ASSERT_TRUE(std::filesystem::exists("inbreed.bin"));
  ASSERT_TRUE(std::filesystem::exists("PrunedPedFile1.dat"));
  const std::string summary = read_file("SumPedigree.out");
  EXPECT_NE(summary.find(" Random effect no.              =   1  \"animal1\"  NRM\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find(" No. of levels                  =          20\n"), std::string::npos) << summary;

  // The next run finds the file, says so, keeps its values and still knows
  // the inbreeding of the matrix.
  const auto stamp = std::filesystem::last_write_time("nrminvers1.bin");
  std::filesystem::remove("inbreed.bin");
  Outcome second = run({"NRM"}, ped);
  ASSERT_FALSE(second.stopped) << second.stop;
  EXPECT_NE(second.out.find("NRM inverse found for RE"), std::string::npos) << second.out;
  EXPECT_EQ(std::filesystem::last_write_time("nrminvers1.bin"), stamp);
  EXPECT_NEAR(geninverse.detginv(1), logdet, 1e-10);
  EXPECT_TRUE(nnrminverse.inbrset(1));
  for (std::int32_t i = 1; i <= n_; ++i) EXPECT_NEAR(nnrminverse.inbreed(i, 1), a[i - 1][i - 1] - 1.0, 1e-12);
  EXPECT_TRUE(std::filesystem::exists("inbreed.bin"));
}

// The pruned pedigree file, laid out by a team: a line per animal with its
// running number, its parents' running numbers, the identities and the
// inbreeding coefficient, the same at one thread and at two, and when the
// driver keeps it and the stored inverse to be written later (beside the
// recoding, on one thread); the inverse is the dense one.
TEST_F(DriverTest, PrunedPedigreeFileAtOneAndTwoThreadsAndKeptForLater) {
  const auto ped = inbred_pedigree();
  const Dense a = tabular_nrm(ped);
  double logdet = 0.0;
  const Dense want = dense_inverse(a, logdet);
  const int saved = omp_get_max_threads();
  std::string first;
  struct Case {
    int threads;
    bool kept;
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{2, true}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads" + (c.kept ? ", kept for later" : ""));
    std::filesystem::remove("nrminvers1.bin");
    std::filesystem::remove("PrunedPedFile1.dat");
    omp_set_num_threads(c.threads);
    KeptFiles kept;
    const Outcome r = run({"NRM"}, ped, c.kept ? &kept : nullptr);
    omp_set_num_threads(saved);
    ASSERT_FALSE(r.stopped) << r.stop;
    if (c.kept) {
      // Nothing written yet, the files kept in their order; written later
      // on one thread, the driver's state gone by then.
      EXPECT_FALSE(std::filesystem::exists("nrminvers1.bin"));
      EXPECT_FALSE(std::filesystem::exists("PrunedPedFile1.dat"));
      ASSERT_EQ(kept.files.size(), 2u);
      EXPECT_EQ(kept.files[0].name, "nrminvers1.bin");
      EXPECT_EQ(kept.files[1].name, "PrunedPedFile1.dat");
      EXPECT_EQ(kept.staged, std::vector<std::string>{"SumPedigree.out"});
      EXPECT_FALSE(linked_list.zhz.allocated());
      nnrminverse.inbreed.deallocate();
      pedigreelist.idwec.fill(0);
      pedigreelist.jdwec.fill(0);
      omp_set_num_threads(1);
      for (const KeptFile& f : kept.files) f.write();
      omp_set_num_threads(saved);
      for (const std::string& name : kept.staged) base::finish_staged(name);
    }
    double detl = 0.0;
    expect_matrix_near(stored(1, detl), want, 1e-10, "stored inverse");
    EXPECT_NEAR(detl, logdet, 1e-10);
    const std::string text = read_file("PrunedPedFile1.dat");
    const auto lines = words_by_line(text);
    ASSERT_EQ(lines.size(), ped.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const auto& w = lines[k];
      ASSERT_EQ(w.size(), 7u) << text;
      const Animal& x = ped[k];
      const int id = 1000 + 10 * (static_cast<int>(k) + 1);
      EXPECT_EQ(std::stoi(w[0]), static_cast<int>(k) + 1);
      EXPECT_EQ(std::stoi(w[1]), x.sire);
      EXPECT_EQ(std::stoi(w[2]), x.dam);
      EXPECT_EQ(std::stoi(w[3]), id);
      EXPECT_EQ(std::stoi(w[4]), x.sire > 0 ? 1000 + 10 * x.sire : 0);
      EXPECT_EQ(std::stoi(w[5]), x.dam > 0 ? 1000 + 10 * x.dam : 0);
      EXPECT_NEAR(std::stod(w[6]), a[k][k] - 1.0, 1e-6);
    }
    if (first.empty())
      first = text;
    else
      EXPECT_EQ(text, first);
  }
}

TEST_F(DriverTest, AFileThatDoesNotFitIsRebuiltNotReused) {
  const auto ped = inbred_pedigree();
  double logdet = 0.0;
  const Dense want = dense_inverse(tabular_nrm(ped), logdet);
  struct Case {
    const char* what;
    void (*spoil)();
  };
  const Case cases[] = {
      {"cut short", [] { std::filesystem::resize_file("nrminvers1.bin", std::filesystem::file_size("nrminvers1.bin") - 20); }},
      {"one element record lost",
       [] { std::filesystem::resize_file("nrminvers1.bin", std::filesystem::file_size("nrminvers1.bin") - 24); }},
      {"garbage", [] { std::ofstream("nrminvers1.bin", std::ios::trunc) << "not a stored inverse at all"; }},
      {"an element out of range", [] {
         std::fstream f("nrminvers1.bin", std::ios::in | std::ios::out | std::ios::binary);
         // Record 1 (28 + 8), record 2 (12 + 8), record 3 (160 + 8): the
         // column of the first element.
         f.seekp(36 + 20 + 168 + 4);
         const std::int32_t bad = 999;
         f.write(reinterpret_cast<const char*>(&bad), 4);
       }},
      {"one byte of an element's value changed", [] {
         std::fstream f("nrminvers1.bin", std::ios::in | std::ios::out | std::ios::binary);
         // The value of the first element record, a byte of its mantissa:
         // every count, index and order still fits.
         f.seekg(36 + 20 + 168 + 4 + 8 + 5);
         char b = 0;
         f.read(&b, 1);
         b = static_cast<char>(b ^ 0x04);
         f.seekp(36 + 20 + 168 + 4 + 8 + 5);
         f.write(&b, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(run({"NRM"}, ped).stopped);
    c.spoil();
    Outcome o = run({"NRM"}, ped);
    ASSERT_FALSE(o.stopped) << o.stop;
    EXPECT_NE(o.out.find("File with NRM-inverse found - but no match for analysis !"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("NRM inverse found for RE"), std::string::npos);
    if (std::string(c.what).find("value changed") != std::string::npos) {
      EXPECT_NE(o.out.find("nrminvers1.bin: checksum does not match the records; rebuilt"), std::string::npos) << o.out;
    }
    double detl = 0.0;
    expect_matrix_near(stored(1, detl), want, 1e-10, "rebuilt inverse");
  }

  // Another pedigree with the same animals, first and last identities: one
  // sire changed. The stored inverse of the first is not taken over.
  ASSERT_FALSE(run({"NRM"}, ped).stopped);
  auto other = ped;
  other[9].sire = 3;
  Outcome o = run({"NRM"}, other);
  ASSERT_FALSE(o.stopped) << o.stop;
  EXPECT_NE(o.out.find("but no match for analysis"), std::string::npos);
  const Dense want_other = dense_inverse(tabular_nrm(other), logdet);
  double detl = 0.0;
  expect_matrix_near(stored(1, detl), want_other, 1e-10, "inverse of the other pedigree");
  EXPECT_NEAR(geninverse.detginv(1), logdet, 1e-10);
}

TEST_F(DriverTest, XLinkedAndAutosomalEffectsOnOnePedigreeKeepTheirOwnInverses) {
  const auto ped = inbred_pedigree();
  double ldet_a = 0.0, ldet_s = 0.0;
  const Dense want_a = dense_inverse(tabular_nrm(ped), ldet_a);
  const Dense want_s = dense_inverse(tabular_xlinked(ped), ldet_s);
  for (bool in_core : {false, true}) {
    SCOPED_TRACE(in_core ? "in memory" : "files");
    for (int pass = 0; pass < 2; ++pass) {  // built, then reused
      options.nrm_incore = in_core;
      Outcome o = run({"SEX", "NRM", "NRM"}, ped);
      options.nrm_incore = in_core;
      ASSERT_FALSE(o.stopped) << o.stop;
      EXPECT_NE(nnrminverse.nrmname(1), nnrminverse.nrmname(2));
      EXPECT_EQ(nnrminverse.nrmname(2), nnrminverse.nrmname(3));
      EXPECT_EQ(model.kovrnd(1), "NRM");  // X-linked is "NRM" from here on
      EXPECT_NEAR(geninverse.detginv(1), ldet_s, 1e-10);
      EXPECT_NEAR(geninverse.detginv(2), ldet_a, 1e-10);
      EXPECT_NEAR(geninverse.detginv(3), ldet_a, 1e-10);
      double detl = 0.0;
      if (in_core) {
        EXPECT_NE(nnrminverse.corcol(1), nnrminverse.corcol(2));
        expect_matrix_near(incore(1), want_s, 1e-10, "X-linked");
        expect_matrix_near(incore(2), want_a, 1e-10, "autosomal");
      } else {
        expect_matrix_near(stored(1, detl), want_s, 1e-10, "X-linked");
        expect_matrix_near(stored(2, detl), want_a, 1e-10, "autosomal");
      }
      const std::string summary = read_file("SumPedigree.out");
      EXPECT_NE(summary.find("\"animal1\"  SEX"), std::string::npos);
    }
    for (const char* fn : {"nrminvers1.bin", "nrminvers1x.bin"}) std::filesystem::remove(fn);
  }
  // Whichever comes first, the inbreeding of the matrix is the autosomal one.
  const Dense a = tabular_nrm(ped);
  for (const auto& codes : {std::vector<std::string>{"NRM", "SEX"}, std::vector<std::string>{"SEX", "NRM"}}) {
    options.nrm_incore = false;
    ASSERT_FALSE(run(codes, ped).stopped);
    for (std::int32_t i = 1; i <= n_; ++i) EXPECT_NEAR(nnrminverse.inbreed(i, 1), a[i - 1][i - 1] - 1.0, 1e-12) << codes[0];
    // Each effect's diagonal records come from its own file.
    std::vector<double> dx(static_cast<std::size_t>(n_)), da(static_cast<std::size_t>(n_));
    const std::int32_t x = codes[0] == "SEX" ? 1 : 2;
    get_nrmdiag(x, n_, dx.data());
    get_nrmdiag(3 - x, n_, da.data());
    base::RecordReader in("nrminvers1x.bin");
    in.skip();
    in.skip();
    base::Vec<double> want(n_, "want");
    in.read(want);
    for (std::int32_t i = 1; i <= n_; ++i) EXPECT_EQ(dx[static_cast<std::size_t>(i - 1)], want(i)) << i;
    EXPECT_NE(dx, da);
  }
}

TEST_F(DriverTest, AStoredInverseIsLoadedIntoMemoryAndTheInbreedingFileWritten) {
  const auto ped = inbred_pedigree();
  double logdet = 0.0;
  const Dense want = dense_inverse(tabular_nrm(ped), logdet);
  ASSERT_FALSE(run({"NRM"}, ped).stopped);
  options.nrm_incore = true;
  Outcome o = run({"NRM", "NRM"}, ped);
  ASSERT_FALSE(o.stopped) << o.stop;
  EXPECT_NE(o.out.find("NRM inverse found for RE"), std::string::npos) << o.out;
  EXPECT_EQ(nnrminverse.corcol(1), nnrminverse.corcol(2));
  expect_matrix_near(incore(2), want, 1e-10, "loaded inverse");
  for (std::int32_t i = 1; i <= n_; ++i)
    EXPECT_NEAR(nnrminverse.cor_nrmdia(i, 1), 1.0 / (1.0 - 0.25 * ((ped[i - 1].sire ? 1 + nnrminverse.inbreed(ped[i - 1].sire, 1) : 0) +
                                                                  (ped[i - 1].dam ? 1 + nnrminverse.inbreed(ped[i - 1].dam, 1) : 0))),
                1e-12);
  EXPECT_NEAR(geninverse.detginv(2), logdet, 1e-10);
  const std::string summary = read_file("SumPedigree.out");
  EXPECT_NE(summary.find(" Stored in-core as \"sparse\"     ="), std::string::npos) << summary;

  // The inbreeding file: counts, the pedigree file's name, the table and the identities.
  base::RecordReader in("inbreed.bin");
  std::int32_t nrel = 0, nmax = 0, n1 = 0;
  in.read(nrel, nmax, n1);
  EXPECT_EQ(nrel, 1);
  EXPECT_EQ(nmax, n_);
  EXPECT_EQ(n1, n_);
  std::string pedfile;
  in.read(base::text_field(pedfile, 30));
  base::Vec<double> f(n_, "f");
  in.read(f);
  const Dense a = tabular_nrm(ped);
  for (std::int32_t i = 1; i <= n_; ++i) EXPECT_NEAR(f(i), a[i - 1][i - 1] - 1.0, 1e-12);
  std::int32_t u1 = 0, u2 = 0;
  in.read(u1, u2);
  EXPECT_EQ(u1, n_);
  EXPECT_EQ(u2, 1);
  base::Vec<std::int32_t> ids(n_, "ids");
  in.read(ids);
  EXPECT_EQ(ids(n_), 1000 + 10 * n_);
  EXPECT_TRUE(in.at_end());
}

TEST_F(DriverTest, AlternativeInverseComputesTheInbreedingAlongside) {
  struct Case {
    const char* what;
    std::vector<Animal> ped;
  };
  const Case cases[] = {
      {"inbred", inbred_pedigree()},
      {"founders only", {{0, 0, 1}, {0, 0, 2}, {0, 0, 2}}},
      {"two founders and their offspring", {{0, 0, 1}, {0, 0, 2}, {1, 2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove("nrminvers1.bin");
    std::filesystem::remove("SumPedigree.out");
    options.quaasnrm = true;
    options.verbose = false;
    Outcome o = run({"NRM"}, c.ped);
    ASSERT_FALSE(o.stopped) << o.stop;
    double logdet = 0.0;
    const Dense a = tabular_nrm(c.ped);
    const Dense want = dense_inverse(a, logdet);
    double detl = 0.0;
    expect_matrix_near(stored(1, detl), want, 1e-10, "alternative inverse");
    EXPECT_NEAR(detl, logdet, 1e-10);
    for (std::int32_t i = 1; i <= n_; ++i) EXPECT_NEAR(nnrminverse.inbreed(i, 1), a[i - 1][i - 1] - 1.0, 1e-12);
    // One summary, of the computed coefficients (none of the coefficients
    // before they are computed).
    const std::string summary = read_file("SumPedigree.out");
    const auto first = summary.find("Inbreeding coefficients for random effect   1 computed");
    ASSERT_NE(first, std::string::npos) << summary;
    EXPECT_EQ(summary.find("Inbreeding coefficients for random effect", first + 10), std::string::npos) << summary;
    std::int32_t inbred = 0;
    for (std::int32_t i = 1; i <= n_; ++i) inbred += a[i - 1][i - 1] > 1.0 ? 1 : 0;
    char count[64];
    std::snprintf(count, sizeof count, "No. of inbred animals           =%8d", inbred);
    EXPECT_NE(summary.find(count, first), std::string::npos) << summary;
  }
  // The same animal as sire and dam stops the run.
  Outcome o = run({"NRM"}, {{0, 0, 1}, {1, 1, 1}});
  EXPECT_NE(o.stop.find("animal 1020 has one parent as sire and dam (1010), which the set-up of the inverse by "
                       "\"--quaas\" does not take\n ... run without \"--quaas\""),
            std::string::npos)
      << o.stop;
}

TEST(NrmFileNames, EveryMatrixAndKindHasItsOwnName) {
  filenames = FilenamesBlock{};
  EXPECT_EQ(nrm_file_name(3, "NRM"), "nrminvers3.bin");
  EXPECT_EQ(nrm_file_name(10, "NRM"), "nrminvers10.bin");
  EXPECT_EQ(nrm_file_name(3, "SEX"), "nrminvers3x.bin");
  std::set<std::string> names;
  for (std::int32_t k = 1; k <= 120; ++k)
    for (const char* kind : {"NRM", "SEX", "HIN"}) EXPECT_TRUE(names.insert(nrm_file_name(k, kind)).second) << k << kind;
}

TEST_F(DriverTest, InbreedingSummaryLayout) {
  set_model({"NRM"}, inbred_pedigree());
  nnrminverse.inbreed.assign(4, 1, 0.0);
  nnrminverse.sumped.open("SumPedigree.out");
  inbr_summry(1, 2, 4, false);
  nnrminverse.inbreed(2, 1) = 0.25;
  nnrminverse.inbreed(3, 1) = 0.125;
  nnrminverse.inbreed(4, 1) = -1.0;  // a founder treated as fixed: lowers the average only
  options.verbose = true;
  Outcome o = capture([] { inbr_summry(1, 12, 4, true); });
  nnrminverse.sumped.close();
  const std::string first =
      "\nInbreeding coefficients for random effect   2 computed\n"
      "No. of inbred animals           =       0\n"
      "Average inbreeding coefficient  =  0.0000 (in %)\n";
  const std::string second =
      "\nInbreeding coefficients for random effect  12 predefined\n"
      "No. of inbred animals           =       2\n"
      "Average inbreeding coefficient  =-15.6250 (in %)\n"
      "... amongst inbred animals      = 18.7500 (in %)\n";
  EXPECT_EQ(read_file("SumPedigree.out"), first + second);
  EXPECT_EQ(o.out, second);
}

TEST_F(DriverTest, LevelsTreatedAsFixed) {
  set_model({"NRM", "NRM"}, inbred_pedigree());
  options.pseudofix = true;
  randasfix.npsfix = 2;
  randasfix.psfixname.assign(1, 2, "");
  randasfix.psfixcode.assign(1, 2, 0);
  randasfix.psfixname(1) = "animal1";
  randasfix.psfixcode(1) = 1030;  // running number 3
  randasfix.psfixname(2) = "animal2";
  randasfix.psfixcode(2) = 1040;  // another effect's level
  randasfix.psfixrand.assign(1, 2, true);
  randasfix.nnpsfix.assign(1, 2, 0);
  randasfix.psfixfact = 0.5;
  nnrminverse.sumped.open("SumPedigree.out");
  Outcome o = capture([&] { pseudo_fix(1, 9, n_, 1); });
  nnrminverse.sumped.close();
  ASSERT_FALSE(o.stopped) << o.stop;
  for (std::int32_t i = 0; i <= n_; ++i) EXPECT_EQ(randasfix.asfixed(i), i == 3) << i;
  EXPECT_EQ(randasfix.nnpsfix(1), 1);
  const std::string s = read_file("SumPedigree.out");
  EXPECT_NE(s.find(" Levels treated as \"fixed\" \n"), std::string::npos) << s;
  EXPECT_NE(s.find("   1  animal1                        1030      3           1030\n"), std::string::npos) << s;
  EXPECT_NE(o.out.find("Treat selected levels as fixed - random effect: \"animal1\""), std::string::npos) << o.out;
  // The flags of the last effect must be released before the next one.
  Outcome again = capture([&] { pseudo_fix(2, 9, n_, 1); });
  EXPECT_INTERNAL_FAULT(again, "alloc asfix");
}

// A level that is no animal of the relationship matrix would be treated as
// fixed nowhere: refused, naming the animal and the line that gave it.
TEST_F(DriverTest, LevelNotInThePedigreeIsRefused) {
  set_model({"NRM"}, inbred_pedigree());
  options.pseudofix = true;
  randasfix.npsfix = 2;
  randasfix.psfixname.assign(1, 2, "animal1");
  randasfix.psfixcode.assign(1, 2, 1030);
  randasfix.psfixcode(2) = 99;
  randasfix.psfixplace.assign(1, 2, "");
  randasfix.psfixplace(2) = "line 30 of \"x.par\"";
  randasfix.psfixrand.assign(1, 1, true);
  randasfix.nnpsfix.assign(1, 1, 0);
  nnrminverse.sumped.open("SumPedigree.out");
  Outcome o = capture([&] { pseudo_fix(1, 9, n_, 1); });
  nnrminverse.sumped.close();
  EXPECT_REFUSAL(o, "PSEUDOFIX: animal 99 of random effect \"animal1\" (line 30 of \"x.par\") is no animal of its");
  EXPECT_NE(o.out.find("give the code of an animal of the pedigree"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("animal 1030"), std::string::npos) << o.out;
}


// Two effects on one relationship matrix (an animal effect and a maternal
// effect) share its inverse, and with it the levels treated as fixed,
// whichever of them the PSEUDOFIX lines name: each effect counts them out
// of its levels, and the second one's lines are not passed over.
TEST_F(DriverTest, EffectsSharingAnInverseShareItsLevelsTreatedAsFixed) {
  for (const std::int32_t named : {1, 2}) {
    SCOPED_TRACE("named: animal" + std::to_string(named));
    std::filesystem::remove("nrminvers1.bin");
    set_model({"NRM", "NRM"}, inbred_pedigree());
    options.pseudofix = true;
    randasfix.npsfix = 1;
    randasfix.psfixname.assign(1, 1, "animal" + std::to_string(named));
    randasfix.psfixcode.assign(1, 1, 1010);  // running number 1, a parent of 3 and 4
    randasfix.psfixplace.assign(1, 1, "");
    randasfix.psfixrand.assign(1, 2, false);
    randasfix.psfixrand(named) = true;
    randasfix.nnpsfix.assign(1, 7, 0);
    const Outcome o = capture([] { gen_inverses(); });
    ASSERT_FALSE(o.stopped) << o.stop << o.out;
    EXPECT_EQ(nnrminverse.corcol(1), nnrminverse.corcol(2));
    for (const std::int32_t irand : {1, 2}) {
      EXPECT_EQ(pseudo_fixed_levels(irand), 1) << irand;
      std::vector<double> diag(static_cast<std::size_t>(n_));
      get_nrmdiag(irand, n_, diag.data());
      EXPECT_EQ(diag[0], -1.0) << irand;
      EXPECT_GT(diag[1], 0.0) << irand;
    }
    EXPECT_NE(o.out.find("... and so in random effect \"animal2\", which shares its relationship matrix"),
              std::string::npos)
        << o.out;
  }
}

}  // namespace
}  // namespace tarsil::testing
