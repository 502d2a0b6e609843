// Reduction of the pedigree to the animals linked to the data.
#include <gtest/gtest.h>

#include "peds_fixture.h"

namespace tarsil::testing {
namespace {

class PedReduce : public PedsFixture {
 protected:
  std::string reduce() { return output_of([] { reducepeds(); }); }
  // A record of the reduced file.
  static std::string rec(std::initializer_list<std::int32_t> v) {
    std::string s;
    char buf[32];
    for (std::int32_t x : v) {
      std::snprintf(buf, sizeof buf, "%16d", x);
      s += buf;
    }
    return s + "\n";
  }
};

TEST_F(PedReduce, LinkedAnimalsAreWrittenInTheOrderTheyAreMet) {
  animal_model();
  // 5 and 6 and their ancestor 4 are unlinked; the file begins with
  // header lines.
  ped_file("# header\n1 0 0\n2 0 0\n3 1 2\n4 0 0\n5 4 0\n6 4 0\n7 3 0\n8 7 2\n");
  data_file("8 1 1\n99 1 1\n7 1 1\n");
  reduce();
  EXPECT_EQ(filenames.pedfile, "ReducedPedFile.dat");
  // The reduced file has no header lines and is not checked again.
  EXPECT_EQ(pedigreelist.nskip_precs, 0);
  EXPECT_TRUE(pedigreelist.pheadset);
  // Data animals first (8, 99, 7), then ancestors pass by pass: 3 and 2
  // in the first pass (records of 7 and 8), 1 in the second (record of 3).
  EXPECT_EQ(read("ReducedPedFile.dat"),
            rec({8, 7, 2}) + rec({99, 0, 0}) + rec({7, 3, 0}) + rec({3, 1, 2}) + rec({2, 0, 0}) + rec({1, 0, 0}));
  EXPECT_HAS(out_, " Found redundant animals in pedigree -- new file \"ReducedPedFile.dat\"\n");
  EXPECT_HAS(out_, " Total no. of IDs in pedigree file          =         8\n");
  EXPECT_HAS(out_, " ... no. of IDs \"linked\" to data            =         6\n");
  EXPECT_FALSE(hash_tables.hlist.allocated());

  // The identity list then reads the reduced file from its first line.
  numbers.nanim = 0;
  output_of([] { pedigree_list(); });
  EXPECT_EQ(listed(), (std::vector<Trio>{{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {7, 3, 0}, {8, 7, 2}, {99, 0, 0}}));
}

// Identities spread far apart, given in several records and as parents,
// are counted once each.
TEST_F(PedReduce, DistinctIdentitiesOfTheFileAreCountedWhereverTheyLie) {
  animal_model();
  ped_file("1000001 0 0\n2000002 0 0\n2100000000 1000001 2000002\n4000004 0 0\n5 4000004 0\n2000002 0 0\n");
  data_file("2100000000 1 1\n");
  reduce();
  EXPECT_HAS(out_, " Total no. of IDs in pedigree file          =         5\n");
  EXPECT_HAS(out_, " ... no. of IDs \"linked\" to data            =         3\n");
  EXPECT_EQ(read("ReducedPedFile.dat"), rec({2100000000, 1000001, 2000002}) + rec({1000001, 0, 0}) + rec({2000002, 0, 0}));
}

TEST_F(PedReduce, LinkingPassesFollowTheOrderOfTheFile) {
  animal_model();
  options.details = true;
  // A line of descent of five animals, only the youngest in the data.
  data_file("5 1 1\n");
  ped_file("1 0 0\n2 1 0\n3 2 0\n4 3 0\n5 4 0\n9 0 0\n");
  reduce();
  std::size_t passes = 0;
  for (std::size_t at = out_.find("ReducePeds"); at != std::string::npos; at = out_.find("ReducePeds", at + 1)) ++passes;
  EXPECT_EQ(passes, 5u);
  EXPECT_HAS(out_, " ReducePeds : no. of animals =           2           1\n");
  EXPECT_HAS(out_, " ReducePeds : no. of animals =           5           5\n");
  EXPECT_HAS(out_, " No. of IDs: Ped linked to data             =         5\n");
  EXPECT_EQ(read("ReducedPedFile.dat"), rec({5, 4, 0}) + rec({4, 3, 0}) + rec({3, 2, 0}) + rec({2, 1, 0}) + rec({1, 0, 0}));

  // Youngest first: one pass links everything, a second confirms it.
  reset_peds();
  filenames.pedfile = "test.ped";
  ped_file("5 4 0\n4 3 0\n3 2 0\n2 1 0\n1 0 0\n9 0 0\n");
  reduce();
  passes = 0;
  for (std::size_t at = out_.find("ReducePeds"); at != std::string::npos; at = out_.find("ReducePeds", at + 1)) ++passes;
  EXPECT_EQ(passes, 2u);
}

TEST_F(PedReduce, NothingIsWrittenWhenEveryAnimalIsLinked) {
  animal_model();
  ped_file("1 0 0\n2 1 0\n");
  data_file("2 1 1\n");
  reduce();
  EXPECT_EQ(filenames.pedfile, "test.ped");
  EXPECT_FALSE(std::filesystem::exists("ReducedPedFile.dat"));
  // Data-only identities count in the linked list too.
  ped_file("1 0 0\n2 1 0\n3 0 0\n");
  data_file("2 1 1\n50 1 1\n");
  reduce();
  EXPECT_EQ(filenames.pedfile, "test.ped");
}

TEST_F(PedReduce, FlagsThatLeaveThePedigreeAlone) {
  animal_model();
  ped_file("1 0 0\n2 1 0\n3 0 0\n");
  data_file("2 1 1\n");
  for (int which = 0; which < 7; ++which) {
    options = OptionsBlock{};
    options.pedigrees = true;
    pedigreelist = PedigreelistBlock{};
    pedigreelist.pheadset = true;
    switch (which) {
      case 0: options.bluponly = true; break;
      case 1: options.no_reduce_peds = true; break;
      case 2: options.s5step = true; break;
      case 3: options.pedpreproc = true; break;
      case 4: pedigreelist.sexpredef = true; break;
      case 5: pedigreelist.inbrpredef = true; break;
      case 6: options.siremodel = true; break;
    }
    reduce();
    EXPECT_FALSE(pedigreelist.pheadset) << which;
    EXPECT_FALSE(std::filesystem::exists("ReducedPedFile.dat")) << which;
  }
}

TEST_F(PedReduce, DuplicateAnimalsAreWarnedOrRefused) {
  animal_model();
  data_file("2 1 1\n");
  ped_file("1 0 0\n2 1 0\n2 1 0\n3 0 0\n");
  EXPECT_EQ(stop_of([] { reducepeds(); }), "");
  EXPECT_HAS(out_, " Duplicate ID in pedigree file - record no.           3 IDs           2           1           0\n");
  EXPECT_TRUE(pedigreelist.repeats_noted);  // the identity list does not note them again
  // The record that contradicts an earlier one is named with its line
  // (the header line counted).
  ped_file("# animal sire dam\n1 0 0\n2 1 0\n3 0 0\n2 3 0\n");
  EXPECT_FALSE(stop_of([] { reducepeds(); }).empty());
  EXPECT_HAS(out_, " Duplicate ID in pedigree file - record no.           4 IDs           2           3           0\n"
                   " Mismatch with previous parental IDs given           1           0\n"
                   " ... file \"test.ped\", line 5\n");
  EXPECT_FALSE(hash_tables.hlist.allocated());
}

TEST_F(PedReduce, BadRecordsAndIdentitiesStopTheRun) {
  animal_model();
  data_file("2 1 1\n");
  ped_file("1 0 0\n0 0 0\n");
  EXPECT_FALSE(stop_of([] { reducepeds(); }).empty());
  EXPECT_HAS(out_, " Invalid animal ID           0\n");
  // A record that cannot be read, after the checked part of the file.
  ped_file("1 0 0\n\n2 1 x\n");
  pedigreelist.pheadset = false;
  EXPECT_HAS(stop_of([] { reducepeds(); }), "line 3, item 3");
  // A negative identity in the data.
  ped_file("1 0 0\n2 1 0\n");
  data_file("-2 1 1\n");
  EXPECT_REFUSAL(outcome_of([] { reducepeds(); }), "\"test.dat\": -2 is not an identity (1 to 2147483647)");
  // 12.5 links 13, 12.4 links 12.
  ped_file("12 0 0\n13 0 0\n14 0 0\n");
  data_file("12.5 1 1\n");
  reduce();
  EXPECT_EQ(read("ReducedPedFile.dat"), rec({13, 0, 0}));
}

// Records passed over by the reader (missing trait) and those after the
// subset limit link nothing.
TEST_F(PedReduce, OnlyUsedRecordsLinkAnimals) {
  animal_model();
  ped_file("1 0 0\n2 0 0\n3 0 0\n4 0 0\n");
  data_file("2 1 -99\n3 1 1\n4 1 1\n");
  options.nreconly = true;
  datafile.nr_only = 1;
  reduce();
  EXPECT_EQ(read("ReducedPedFile.dat"), rec({3, 0, 0}));
}

// The user's pedigree file is never written over, even when it has the
// name of the reduced file.
TEST_F(PedReduce, PedigreeNamedLikeTheReducedFileIsKept) {
  animal_model();
  const std::string original = "1 0 0\n2 1 0\n3 0 0\n";
  ped_file(original, "ReducedPedFile.dat");
  data_file("2 1 1\n");
  reduce();
  EXPECT_EQ(read("ReducedPedFile.dat"), original);
  EXPECT_EQ(filenames.pedfile, "ReducedPedFile2.dat");
  EXPECT_EQ(read("ReducedPedFile2.dat"), rec({2, 1, 0}) + rec({1, 0, 0}));
  EXPECT_HAS(out_, "the reduced pedigree goes to \"ReducedPedFile2.dat\"");
}

// With nothing linked (no effect of option NRM or SEX) the pedigree stays.
TEST_F(PedReduce, NoLinkedAnimalKeepsThePedigree) {
  animal_model({{"pe", "IDE"}});
  ped_file("1 0 0\n2 1 0\n");
  data_file("2 1 1\n");
  reduce();
  EXPECT_EQ(filenames.pedfile, "test.ped");
  EXPECT_FALSE(std::filesystem::exists("ReducedPedFile.dat"));
}

TEST_F(PedReduce, GroupProportionsGoWithTheLinkedAnimals) {
  animal_model();
  geneticgroups.gengroups = true;
  geneticgroups.ggrpeds = true;
  geneticgroups.nggroups = 2;
  // Columns: animal, sire, dam, the column before the groups, two groups.
  ped_file("1 0 0 0 1000 0\n2 0 0 0 0 1000\n3 1 2 0 500 500\n4 0 0 0 250 750\n");
  data_file("3 1 1\n");
  reduce();
  EXPECT_EQ(pedigreelist.fmt2, "(4i16,  2i6)");
  EXPECT_EQ(read("ReducedPedFile.dat"), "               3               1               2               1   500   500\n"
                                        "               1               0               0               1  1000     0\n"
                                        "               2               0               0               1     0  1000\n");
  // The identity list reads the proportions of the reduced file.
  numbers.nanim = 0;
  options.batchrun = true;
  output_of([] { pedigree_list(); });
  EXPECT_EQ(geneticgroups.gprops_all(1, 3), 0.5);
  EXPECT_EQ(geneticgroups.gprops_all(2, 2), 1.0);

  // A linked animal without proportions stops the run.
  reset_peds();
  geneticgroups.gengroups = true;
  geneticgroups.nggroups = 2;
  filenames.pedfile = "test.ped";
  ped_file("1 0 0 -99 0\n3 1 0 500 500\n4 0 0 1 1\n");
  EXPECT_FALSE(stop_of([] { reducepeds(); }).empty());
  EXPECT_HAS(out_, " missing prop(GG) for ID           1\n");
  EXPECT_HAS(out_, " Routine REDUCEPEDS: Missing genetic group proportions\n");
  EXPECT_HAS(out_, " No. of animals missing =           1\n");

  // An animal given again with the same parents but other proportions
  // stops the run, naming the record and where it stands.
  reset_peds();
  geneticgroups.gengroups = true;
  geneticgroups.ggrpeds = true;
  geneticgroups.nggroups = 2;
  ped_file("1 0 0 0 1000 0\n2 0 0 0 0 1000\n3 1 2 0 500 500\n3 1 2 0 250 750\n4 0 0 0 250 750\n");
  EXPECT_FALSE(stop_of([] { reducepeds(); }).empty());
  EXPECT_HAS(out_, " Duplicate ID in pedigree file - record no.           4 IDs           3           1           2\n"
                   " Mismatch with previous genetic group proportions given\n"
                   " ... file \"test.ped\", line 4\n");
}

// The column the identity list reads after the identities (here the
// single-step animal type) goes with each animal into the reduced file.
TEST_F(PedReduce, AnimalTypeColumnGoesWithTheLinkedAnimals) {
  animal_model();
  singlestep.krndgin = 1;
  ped_file("1 0 0 2\n2 0 0 1\n3 1 2 2\n9 0 0 2\n");
  data_file("3 1 1\n");
  reduce();
  EXPECT_EQ(read("ReducedPedFile.dat"), rec({3, 1, 2, 2}) + rec({1, 0, 0, 2}) + rec({2, 0, 0, 1}));
  numbers.nanim = 0;
  output_of([] { pedigree_list(); });
  EXPECT_EQ(singlestep.itvec(1), 2);
  EXPECT_EQ(singlestep.itvec(2), 1);
  EXPECT_EQ(singlestep.itvec(3), 2);
}

TEST_F(PedReduce, WidthOfGroupFields) {
  animal_model();
  geneticgroups.gengroups = true;
  geneticgroups.nggroups = 4;
  data_file("2 1 1\n");
  struct Case {
    std::int32_t largest;
    const char* fmt;
  };
  for (const Case& c : {Case{999, "(3i16,  4i5)"}, Case{1000, "(3i16,  4i6)"}, Case{9999999, "(3i16,  4i9)"},
                        Case{10000000, ""}}) {
    reset_peds();
    geneticgroups.gengroups = true;
    geneticgroups.nggroups = 4;
    filenames.pedfile = "test.ped";
    // The proportions of the linked animals sum to the scale.
    geneticgroups.ggscale = c.largest;
    const std::string largest = std::to_string(c.largest);
    ped_file("1 0 0 " + largest + " 0 0 0\n2 1 0 0 " + largest + " 0 0\n3 0 0 1 1 1 1\n");
    const std::string stop = stop_of([] { reducepeds(); });
    if (*c.fmt) {
      EXPECT_EQ(stop, "");
      EXPECT_EQ(pedigreelist.fmt2, c.fmt);
    } else {
      EXPECT_EQ(stop, "format gengroups");
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
