// Relationship-matrix numbering, pruning per relationship matrix and the
// pedigree structure report.
#include <gtest/gtest.h>

#include <omp.h>

#include <set>
#include <sstream>

#include "base/team_chunks.h"
#include "input/pedigree/secateurs.h"
#include "peds_fixture.h"

namespace tarsil::testing {
namespace {

// Checks pruning in two ways. Most tests write a small pedigree and data file, build the identity
// list, prune it, and compare the pruned rows, the captured output in out_ and the report
// SumPedigree.out. The others call the counting functions of the pruning namespace on vectors
// filled by hand, where index 0 is unused and parent 0 means unknown. Options, model and pedigree
// list are shared global blocks, so a test that goes through several set-ups resets them before
// each one.
class PedPrune : public PedsFixture {
 protected:
  // Identity list and pruning of the pedigree and data given.
  void run(const std::string& ped, const std::string& dat) {
    ped_file(ped);
    data_file(dat);
    // The list has to come first, since pruning works on the identities it holds. Both run in one
    // capture, so out_ can be searched for the lines of either.
    output_of([] {
      pedigree_list();
      secateurs();
    });
  }
};

TEST_F(PedPrune, MatrixNumbersFollowOptionsNamesAndSingleStepEffects) {
  // One set-up: poly and marker are effect positions counted from 1, negative for none, and want
  // has one matrix number per effect. An empty diagonal leaves the flags as the reset set them.
  struct Case {
    std::vector<std::pair<std::string, std::string>> effects;
    std::int32_t poly = -1, marker = -1;
    std::vector<bool> diagonal;
    std::vector<std::int32_t> want;
  };
  // Without single-step effects the NRM effects share matrix 1, and IDE and GIN get 0. With them,
  // different names get different matrices: a, b, p, m with p and m single-step give 1, 2, 3, 3.
  // The marker effect takes the number of the polygenic one, or the reverse if it comes first. A
  // SEX effect shares with an NRM effect of its name only when it follows it. Positions 9 and 8,
  // past the two effects, still separate xa and ya unless ya is flagged diagonal.
  const std::vector<Case> cases = {
      {{{"animal", "NRM"}, {"maternal", "NRM"}}, -1, -1, {}, {1, 1}},
      {{{"pe", "IDE"}, {"g", "GIN"}}, -1, -1, {}, {0, 0}},
      {{{"a", "NRM"}, {"a", "SEX"}, {"b", "NRM"}, {"p", "NRM"}, {"m", "NRM"}}, 4, 5, {}, {1, 1, 2, 3, 3}},
      {{{"xa", "NRM"}, {"ya", "NRM"}}, 9, 8, {false, true}, {1, 1}},
      {{{"xa", "NRM"}, {"ya", "NRM"}}, 9, 8, {false, false}, {1, 2}},
      {{{"a", "SEX"}, {"a", "NRM"}}, 9, 8, {}, {1, 2}},
      {{{"a", "NRM"}, {"p", "NRM"}, {"b", "NRM"}, {"m", "NRM"}}, 2, 4, {}, {1, 2, 3, 2}},
      {{{"a", "NRM"}, {"m", "NRM"}, {"b", "NRM"}, {"p", "NRM"}}, 4, 2, {}, {1, 2, 3, 2}},
      // A polygenic effect while no marker effect is named.
      {{{"a", "NRM"}, {"p", "NRM"}}, 2, -9, {}, {1, 2}},
  };
  for (const Case& c : cases) {
    // Needed for every case: numbering a second time without a reset is an internal fault, as the
    // last check of this test shows.
    reset_peds();
    animal_model(c.effects);
    singlestep.krndpoly = c.poly;
    singlestep.krndmark = c.marker;
    // The flags are addressed by effect number from 1, the vector from 0.
    for (std::size_t i = 0; i < c.diagonal.size(); ++i) model.diagonal(static_cast<std::int32_t>(i + 1)) = c.diagonal[i];
    output_of([] { set_iranno(); });
    std::vector<std::int32_t> got(pedigreelist.iranno.begin(), pedigreelist.iranno.end());
    EXPECT_EQ(got, c.want) << c.effects.size() << " effects, poly " << c.poly;
  }
  // Solve-only runs share matrix 1; the lines written.
  reset_peds();
  // A polygenic effect is set, so a and b would get 1 and 2 in a normal run; solve-only overrides
  // that.
  animal_model({{"a", "NRM"}, {"b", "NRM"}});
  singlestep.krndpoly = 2;
  options.solvitonly = true;
  options.verbose = true;
  output_of([] { set_iranno(); });
  EXPECT_EQ(out_, " no. of NRM matrices            0           1\n"
                  " Relationship matrix of each random effect (0: none):           1           1\n");
  EXPECT_INTERNAL_FAULT(outcome_of([] { set_iranno(); }), "all iranno");  // numbered once per run
}

TEST_F(PedPrune, ChainOfRecordlessFoundersIsPeeledOneGenerationPerRound) {
  animal_model();
  // The lines counting the animals removed per pass are checked below, so the verbose output is
  // wanted.
  options.verbose = true;
  // F (1) -> G (2) -> H (3, recorded); 4 without records and offspring.
  run("1 0 0\n2 1 0\n3 2 0\n4 3 0\n", "3 1 1.0\n");
  // Pass 1 removes 1 (no parents, one offspring) and 4 (no offspring). Only then is 2 without
  // parents, so it goes in pass 2. 3 is held by its record.
  EXPECT_HAS(out_, "    Pruning, pass   1:      1 animals with at most one offspring and no parents,      1 without offspring\n"
                   "    Pruning, pass   2:      1 animals with at most one offspring and no parents,      0 without offspring\n");
  EXPECT_EQ(out_.find("loop=   3"), std::string::npos);
  EXPECT_HAS(out_, " Pruned pedigree for random effect no.           1\n");
  // The sire of 3 was removed, so its parent code becomes 0 instead of pointing at a row that no
  // longer exists.
  EXPECT_EQ(pruned(), (std::vector<Trio>{{3, 0, 0}}));
  EXPECT_EQ(pedigreelist.nannew(1), 1);
  // The identity list is released once pruning is done; sire models, tested further down, keep it.
  EXPECT_FALSE(pedigreelist.idvec.allocated());
}

TEST_F(PedPrune, RenumberingMapsParentsToTheirNewRows) {
  animal_model();
  // 20 has no records, one offspring and no parents: removed; 30 keeps no
  // sire. 50 without records has a sire kept and one offspring: stays.
  run("10 0 0\n20 0 0\n30 20 0\n40 10 30\n50 40 0\n60 50 0\n", "10 1 1\n30 1 1\n40 1 1\n60 1 1\n");
  EXPECT_EQ(pruned(), (std::vector<Trio>{{10, 0, 0}, {30, 0, 0}, {40, 10, 30}, {50, 40, 0}, {60, 50, 0}}));
  // Parents are row numbers in the pruned pedigree. 40 moves from row 4 to row 3; its sire 10
  // stays in row 1 and its dam 30 moves from row 3 to row 2.
  EXPECT_EQ(pedigreelist.jdwec(3, 1), 1);
  EXPECT_EQ(pedigreelist.kdwec(3, 1), 2);
  // Rows beyond the pruned pedigree keep their old contents.
  EXPECT_EQ(pedigreelist.idwec(6, 1), 60);
}

TEST_F(PedPrune, RecordlessParentOfRemovedOffspringStays) {
  animal_model();
  // 1 has two offspring without records or progeny: both go, 1 stays since
  // offspring counts are those of the unpruned pedigree.
  run("1 0 0\n2 1 0\n3 1 0\n4 0 0\n", "4 1 1\n");
  // 4 has neither parents nor offspring and is kept by its record alone.
  EXPECT_EQ(pruned(), (std::vector<Trio>{{1, 0, 0}, {4, 0, 0}}));
}

TEST_F(PedPrune, NoPruningKeepsTheFullCopyAndStillReports) {
  for (int which = 0; which < 3; ++which) {
    reset_peds();
    // Clears the switch set in the round before, so that each round tests one switch by itself.
    options = OptionsBlock{};
    animal_model();
    options.noprune = which == 0;
    options.sigam = which == 1;
    options.bluponly = which == 2;
    run("1 0 0\n2 1 0\n3 2 0\n", "3 1 1.0\n");
    // With pruning on, 1 and then 2 would be peeled off this chain and a single animal would be
    // left.
    EXPECT_EQ(pedigreelist.nannew(1), 3) << which;
    EXPECT_EQ(out_.find("Pruning"), std::string::npos);
    EXPECT_HAS(read("SumPedigree.out"), " No. of animals after pruning               =         3\n");
  }
  // Sire models, solve-only and hinv-only runs: copies, no counts, no
  // section, the identity list kept.
  reset_peds();
  options = OptionsBlock{};
  animal_model();
  options.siremodel = true;
  run("1 0 0\n2 1 0\n3 2 0\n", "3 1 1.0\n");
  EXPECT_EQ(pedigreelist.nannew(1), 3);
  // No pruning takes place here, and unlike after a pruning run the list is still there
  // afterwards.
  EXPECT_TRUE(pedigreelist.idvec.allocated());
  EXPECT_EQ(read("SumPedigree.out").find("Pedigree Structure"), std::string::npos);
}

TEST_F(PedPrune, OneSectionPerMatrixUnderTheFirstEffectThatUsesIt) {
  // The two NRM effects share matrix 1 and the IDE effect has none, so only effect 1 heads a
  // section and effect 3 is not named.
  animal_model({{"animal", "NRM"}, {"pe", "IDE"}, {"maternal", "NRM"}});
  run("1 0 0\n2 1 0\n", "2 1 1\n");
  const std::string sum = read("SumPedigree.out");
  EXPECT_HAS(sum, "*****Pedigree Structure for random effect :    1  ****");
  EXPECT_EQ(sum.find("random effect :    3"), std::string::npos);
}

// The section of the structure report for Mrode's example 3.1 (animals 4
// to 8 with one record each): every line in its layout.
TEST_F(PedPrune, StructureReportOfASmallPedigree) {
  animal_model();
  // Nothing is pruned: 1, 2 and 3 have no records and no parents, but each has two offspring, one
  // more than the limit.
  run("1 0 0\n2 0 0\n3 0 0\n4 1 0\n5 3 2\n6 1 2\n7 4 5\n8 3 6\n",
      "4 1 4.5\n5 2 2.9\n6 2 3.9\n7 1 3.5\n8 1 5.0\n");
  const std::string sum = read("SumPedigree.out");
  // The comparison runs from this heading to the end of the report, so a line added anywhere after
  // it makes the test fail.
  const std::string section = sum.substr(sum.find("No. of animal IDs in total"));
  // The counts can be followed by hand. Sires are 1, 3 and 4, of which 4 has a record; dams are 2,
  // 5 and 6, of which 5 and 6 have one. Only 7 has a paternal grandsire, 1 through sire 4, while 7
  // and 8 both have maternal grandparents. Shares of animals with records refer to the 5 recorded
  // ones, those of offspring to all 8.
  const std::string want =
      "No. of animal IDs in total     =           =         8\n"
      "\n"
      "*****Pedigree Structure for random effect :    1  ****************************\n"
      " Original no. of animals                    =         8\n"
      " No. of animals after pruning               =         8\n"
      " ... proportion (%) remaining               =     100.0\n"
      "\n"
      " No. of levels w/out records                =         3\n"
      " No. of levels with records                 =         5  100.0%\n"
      "  ...  1 record(s)                          =         5  100.0%\n"
      "  \n"
      " No. of animals w/out offspring             =         2   25.0%\n"
      " No. of animals with offspring              =         6   75.0%\n"
      "  ... and records                           =         3   37.5%\n"
      "  \n"
      " No. of animals with unknown sire           =         3\n"
      " No. of animals with unknown dam            =         4\n"
      " No. of animals with both parents unknown   =         3\n"
      " No. of animals with records                =\n"
      "  ... and unknown sire                      =         0\n"
      "  ... and unknown dam                       =         1\n"
      "  ... and both parents unknown              =         0\n"
      " No. of sires                               =         3\n"
      "  ... with progeny in the data              =         3\n"
      "  ... with records & progeny in data        =         1\n"
      " No. of dams                                =         3\n"
      "  ... with progeny in the data              =         3\n"
      "  ... with records & progeny in data        =         2\n"
      "\n"
      " No. of animals with known/unpruned grand-parents\n"
      "  ... with paternal grandsire               =         1\n"
      "  ... with paternal granddam                =         0\n"
      "  ... with maternal grandsire               =         2\n"
      "  ... with maternal granddam                =         2\n";
  EXPECT_EQ(section, want);
}

TEST_F(PedPrune, RecordClassesBinsAndThresholds) {
  animal_model();
  options.randreg = true;
  // The order of fit k gives the thresholds k-1, k and k+1.
  model.kkfit(1) = 2;
  // Animal 2: 7 records; 3: 12; 4: 25; 5: 1; 1: none (sire of all).
  std::string dat;
  for (int i = 0; i < 7; ++i) dat += "2 1 1\n";
  for (int i = 0; i < 12; ++i) dat += "3 1 1\n";
  for (int i = 0; i < 25; ++i) dat += "4 1 1\n";
  dat += "5 1 1\n";
  // Animal 1 has no records and no parents but four offspring, so it is not pruned and the report
  // covers five animals.
  run("1 0 0\n2 1 0\n3 1 0\n4 1 0\n5 1 0\n", dat);
  const std::string sum = read("SumPedigree.out");
  EXPECT_HAS(sum, "  ...  1 record(s)                          =         1   25.0%\n");
  EXPECT_HAS(sum, "  ... 7-10 record(s)                        =         1   25.0%\n");
  EXPECT_HAS(sum, "  ... 11-20 record(s)                       =         1   25.0%\n");
  EXPECT_HAS(sum, "  ... >20 record(s)                         =         1   25.0%\n");
  // Thresholds 1, 2, 3 from the order of fit 2.
  EXPECT_HAS(sum, "   \n Minimum no. of records specified           =         1\n");
  // Animals 2, 3 and 4 reach three records: 3 of the 4 recorded animals, 75%.
  EXPECT_HAS(sum, " No. of animals with at least  3 records    =         3   75.0%\n");
  EXPECT_HAS(sum, " No. of parents which have  progeny which \n    have at least  2 records                =         1\n");
  // 5 has one record and its sire none, so it misses the threshold of 2 here. It is counted in the
  // next line through its sibs, giving 4 of 5 animals, 80%.
  EXPECT_HAS(sum, " No. of animals with at least  2 records\n    themselves or on a parent               =         3\n");
  // Animal 1 has no records and no parents: not counted.
  EXPECT_HAS(sum, "    themselves, on a parent or sib(s)       =         4   80.0%\n");
  EXPECT_HAS(sum, "    ... in the data                         =         4  100.0%\n");
}

TEST_F(PedPrune, ThresholdsOfRandomRegressionEffects) {
  animal_model({{"animal", "NRM"}, {"pe", "IDE"}});
  options.randreg = true;
  model.kkfit(1) = 3;
  model.kkfit(2) = 5;
  // With the second effect IDE, the thresholds run from one below the fit of 3 to one above the
  // fit of 5.
  EXPECT_EQ(pruning::set_kfit(), (std::vector<std::int32_t>{2, 3, 4, 5, 6}));
  model.kovrnd(2) = "NRM";
  model.kkfit(2) = 2;
  // With both effects NRM and fits of 3 and 2, the thresholds are those of fit 2 alone; the 4 that
  // fit 3 would bring is absent.
  EXPECT_EQ(pruning::set_kfit(), (std::vector<std::int32_t>{1, 2, 3}));
  options.randreg = false;
  EXPECT_TRUE(pruning::set_kfit().empty());
}

TEST_F(PedPrune, CountsOfParentsAndGrandparents) {
  pruning::PruneCounts w;
  // Sire 1 with ten progeny 2..11, all recorded; 1 without records.
  const std::int32_t n = 11;
  w.nnrec.assign(n + 1, 1);
  w.nnrec[1] = 0;
  std::vector<std::int32_t> sire(n + 1, 1), dam(n + 1, 0), mark(n + 1, 0);
  sire[0] = sire[1] = 0;
  // Distinct parents are counted, not progeny: ten animals share sire 1, so the answer is 1. The
  // two limits are the least number of records of the progeny and of the parent, and -1 sets no
  // limit. A parent limit of 1 rules out sire 1, which has no records.
  EXPECT_EQ(pruning::count_codes(n, -1, -1, sire, w), 1);
  EXPECT_EQ(pruning::count_codes(n, 1, -1, sire, w), 1);
  EXPECT_EQ(pruning::count_codes(n, 1, 1, sire, w), 0);
  EXPECT_EQ(pruning::count_codes(0, -1, -1, sire, w), 0);
  EXPECT_EQ(pruning::count_granps(n, sire, sire, w), 0);
  // An animal without records whose dam has a recorded progeny counts
  // through the dam's mark.
  w.nnrec.assign(4, 0);
  w.nnrec[3] = 2;
  std::vector<std::int32_t> s3{0, 0, 0, 0}, d3{0, 0, 1, 1}, m3{0, 1, 0, 0};
  // Animal 3 counts by its own 2 records and animal 2 through the mark of dam 1; animal 1 has
  // neither records nor parents. Asking for a record of the animal itself, as in the next check,
  // drops animal 2.
  EXPECT_EQ(pruning::count_all(3, 1, -1, 0, s3, d3, m3, w), 2);
  EXPECT_EQ(pruning::count_all(3, 1, 1, 0, s3, d3, m3, w), 1);
  // An animal that is its own grandparent stops the run.
  w.ids = {0, 101, 102};
  std::vector<std::int32_t> loop{0, 2, 1};
  EXPECT_FALSE(stop_of([&] { pruning::count_granps(2, loop, loop, w); }).empty());
  EXPECT_HAS(out_, " *** Error in pedigree\n     animal & grandparent identical         101\n");
  EXPECT_HAS(out_, "     ... animal no.            1\n     ... parent no.            2\n");
}

// The counts of the structure report taken by a team of threads (chunks
// of 16 animals) are those of direct counts over the animals, at one
// thread and at three; of two animals that are their own grandparents the
// first in order is named, as one pass names it.
TEST_F(PedPrune, CountsByATeamAreTheDirectCounts) {
  // Chunk size and thread count hold for the whole process and are put back at the end. The checks
  // in between are EXPECTs, which do not leave the test early and so cannot skip that.
  const std::int64_t saved_chunk = base::parallel_chunk_size();
  const int saved_threads = omp_get_max_threads();
  base::set_parallel_chunk_size(16);
  const std::int32_t n = 400;
  pruning::PruneCounts w;
  w.nnrec.assign(n + 1, 0);
  std::vector<std::int32_t> sire(n + 1, 0), dam(n + 1, 0), mark(n + 1, 0);
  std::uint32_t seed = 12345;
  // A fixed seed gives the same pedigree in every run. Unsigned arithmetic wraps without error,
  // and the shift drops the low bits, which repeat quickly in a generator of this kind.
  const auto next = [&seed](std::uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::int32_t>((seed >> 8) % m);
  };
  for (std::int32_t i = 1; i <= n; ++i) {
    // Records range from 0 to 2 and about half the animals have none, so the thresholds 1 and 2
    // both separate animals.
    w.nnrec[static_cast<std::size_t>(i)] = next(4) == 0 ? 0 : next(3);
    mark[static_cast<std::size_t>(i)] = next(3);
    // The first 20 are founders. Sires come from 1 to i/2 and dams from i/2+1 to at most i-1, so
    // the two parents of an animal differ. Both are numbered below it, hence no animal is its own
    // grandparent and the counts run without a stop.
    if (i > 20 && next(5) > 0) sire[static_cast<std::size_t>(i)] = 1 + next(static_cast<std::uint32_t>(i / 2));
    if (i > 20 && next(5) > 0) dam[static_cast<std::size_t>(i)] = i / 2 + 1 + next(static_cast<std::uint32_t>(i / 2 - 1));
  }
  const auto& r = w.nnrec;
  const auto direct_codes = [&](std::int32_t own, std::int32_t par, const std::vector<std::int32_t>& parent) {
    // The set keeps a parent once however many progeny it has, which a team must also achieve when
    // those progeny fall in different chunks.
    std::set<std::int32_t> parents;
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::int32_t p = parent[static_cast<std::size_t>(i)];
      if (r[static_cast<std::size_t>(i)] >= own && p >= 1 && r[static_cast<std::size_t>(p)] >= par) parents.insert(p);
    }
    return static_cast<std::int64_t>(parents.size());
  };
  // a gives the parent of the animal and b the parent of that parent, so the four pairs tested
  // below cover both grandparents on both sides.
  const auto direct_granps = [&](const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
    std::int64_t c = 0;
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::int32_t p = a[static_cast<std::size_t>(i)];
      c += p > 0 && b[static_cast<std::size_t>(p)] > 0;
    }
    return c;
  };
  const auto direct_all = [&](std::int32_t t, std::int32_t own) {
    std::int64_t c = 0;
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::size_t ii = static_cast<std::size_t>(i);
      const std::int32_t s = sire[ii], d = dam[ii];
      // A parent qualifies by its own records or by its mark. The test for a known parent comes
      // first, so entry 0 is not consulted.
      const bool on_parent = (s > 0 && (r[static_cast<std::size_t>(s)] >= t || mark[static_cast<std::size_t>(s)] > 0)) ||
                             (d > 0 && (r[static_cast<std::size_t>(d)] >= t || mark[static_cast<std::size_t>(d)] > 0));
      c += r[ii] >= own && (r[ii] >= t || on_parent);
    }
    return c;
  };
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    omp_set_num_threads(threads);
    for (const std::int32_t own : {-1, 1})
      for (const std::int32_t par : {-1, 1}) {
        EXPECT_EQ(pruning::count_codes(n, own, par, sire, w), direct_codes(own, par, sire));
        EXPECT_EQ(pruning::count_codes(n, own, par, dam, w), direct_codes(own, par, dam));
      }
    for (const auto* a : {&sire, &dam})
      for (const auto* b : {&sire, &dam}) EXPECT_EQ(pruning::count_granps(n, *a, *b, w), direct_granps(*a, *b));
    for (const std::int32_t t : {1, 2})
      for (const std::int32_t own : {-1, 1}) EXPECT_EQ(pruning::count_all(n, t, own, 0, sire, dam, mark, w), direct_all(t, own));
    // Animals 300 and 350 their own grandsires (through sires 340 and 360).
    std::vector<std::int32_t> looped = sire;
    // In chunks of 16 counted from animal 1, 300 and 350 lie in different ones, so another thread
    // may meet the later loop first. The message must still name 300.
    looped[300] = 340;
    looped[340] = 300;
    looped[350] = 360;
    looped[360] = 350;
    w.ids.assign(n + 1, 0);
    for (std::int32_t i = 1; i <= n; ++i) w.ids[static_cast<std::size_t>(i)] = 5000 + i;
    // The text of the round before would also match, so it is removed first.
    out_.clear();
    EXPECT_FALSE(stop_of([&] { pruning::count_granps(n, looped, looped, w); }).empty());
    EXPECT_HAS(out_, "     ... animal no.          300\n     ... parent no.          340\n");
  }
  omp_set_num_threads(saved_threads);
  base::set_parallel_chunk_size(saved_chunk);
}

TEST_F(PedPrune, DataIdentityMissingFromTheListStops) {
  animal_model();
  ped_file("1 0 0\n");
  data_file("1 1 1\n");
  output_of([] { pedigree_list(); });
  // The data file is replaced after the list was built, so identity 7 first turns up during
  // pruning.
  data_file("1 1 1\n7 1 1\n");
  EXPECT_FALSE(stop_of([] { secateurs(); }).empty());
  // The message is checked in two pieces, leaving out the effect name between them and the file
  // name at the end.
  EXPECT_HAS(out_, " The code 7 of random effect \"");
  EXPECT_HAS(out_, ", line 2, is no animal of pedigree file \"");
}

}  // namespace
}  // namespace tarsil::testing
