// Pedigree file access, the animal identity list and the record checks.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "peds_fixture.h"

namespace tarsil::testing {
namespace {

class PedList : public PedsFixture {};

TEST_F(PedList, HeaderLinesAreCountedOnceAndEveryOpeningStartsAtTheFirstRecord) {
  ped_file("\n# first\n\n#second\n7 0 0\n8 7 0\n");
  output_of([] { open_pedfile(1); });
  EXPECT_TRUE(pedigreelist.pheadset);
  EXPECT_EQ(pedigreelist.nskip_precs, 2);
  auto first_id = [] {
    base::FreeReader& in = pedfile_unit();
    EXPECT_TRUE(in.next_record());
    return in.item_int32(1);
  };
  EXPECT_EQ(first_id(), 7);
  EXPECT_EQ(first_id(), 8);
  rewind_pedfile(1);
  EXPECT_EQ(first_id(), 7);
  // Later openings skip without counting again.
  pedigreelist.nskip_precs = 3;
  output_of([] { open_pedfile(1); });
  EXPECT_EQ(first_id(), 8);
}

TEST_F(PedList, FilesWithoutRecordsStopWithTheErrorStop) {
  for (const char* text : {"", "# only a header\n\n"}) {
    pedigreelist.pheadset = false;
    ped_file(text);
    EXPECT_EQ(stop_of([] { open_pedfile(1); }), "exit \"TARSIL\"") << text;
  }
}

TEST_F(PedList, MissingFileStopsWithItsName) {
  filenames.pedfile = "nowhere.ped";
  EXPECT_FALSE(stop_of([] { open_pedfile(1); }).empty());
  EXPECT_HAS(out_, " Looking for pedigree file : \"nowhere.ped\" ...\n");
  EXPECT_HAS(out_, "  ... file doesn't seem to exist !\n");
}

// The check of the identity columns at the first opening: the record that
// fails, its diagnosis and where it stands.
TEST_F(PedList, CheckOfIdentityColumnsDiagnosesTheFirstBadValue) {
  struct Case {
    const char* file;
    std::vector<std::string> shown;  // lines expected on the screen
    const char* absent;              // a line that must not appear
  };
  const std::vector<Case> cases = {
      {"1 0 0\n3000000000 0 0\n",
       {" Error reading *first* column in pedigree file", "  ... no. of records read successfully =           1",
        "    ... last line read : \"3000000000 0 0\"", "  ... this appears to be due to an invalid ID         3000000000",
        "  ... remember: the biggest integer number allowed is  2147483647",
        " ... file \"test.ped\", line 2, item 1: \"3000000000\" is not a 4-byte integer"},
       "non-numerical"},
      {"12A 0 0\n",
       {"  ... this appears to be due to a non-numerical ID: \"12A\" holds a character that is not a digit, in column 3"},
       "invalid ID"},
      {"12.5 0 0\n", {" Error reading *first* column in pedigree file", " ... file \"test.ped\", line 1, item 1"}, "appears"},
      // The position is that of the first character of the item that is no
      // digit, counted on the line.
      {"5 x 0\n", {" Error reading *second* column in pedigree file", "\"x\" holds a character that is not a digit, in column 3",
                   " -> give animal, sire and dam as whole numbers from 1 to 2147483647 (0 for an unknown parent)"}, ""},
      {"20 -1x 0\n", {"\"-1x\" holds a character that is not a digit, in column 6", "item 2: \"-1x\" is not a 4-byte integer"}, ""},
      // Too few values: stops too, naming the missing item.
      {"5 0\n", {" Error reading *third* column in pedigree file", "item 3: missing, the line holds only 2 values"}, ""},
      // A "#" after blanks does not make a header line.
      {"  # 1 0 0\n", {" Error reading *first* column in pedigree file", "\"#\" holds a character that is not a digit, in column 3",
                      "  ... a line of column names before the records is a header line: begin it with \"#\""}, ""},
  };
  for (const Case& c : cases) {
    pedigreelist.pheadset = false;
    ped_file(c.file);
    EXPECT_FALSE(stop_of([] { open_pedfile(1); }).empty()) << c.file;
    for (const std::string& line : c.shown) EXPECT_HAS(out_, line);
    if (*c.absent) {
      EXPECT_EQ(out_.find(c.absent), std::string::npos) << out_;
    }
  }
  // Records after a blank line are not checked at the opening.
  pedigreelist.pheadset = false;
  ped_file("1 0 0\n\n2.5 0 0\n");
  EXPECT_EQ(stop_of([] { open_pedfile(1); }), "");
}

TEST_F(PedList, ListHoldsDataAndPedigreeIdentitiesWithParents) {
  animal_model();
  // Animal 99 of the data has no pedigree record; 10 has records twice.
  data_file("10 1 2.0\n10 1 3.0\n99 1 1.0\n3 1 1.5\n");
  ped_file("# animal sire dam\n1 0 0\n2 0 0\n3 1 2\n10 3 0\n");
  output_of([] { pedigree_list(); });
  EXPECT_EQ(numbers.nanim, 5);
  EXPECT_EQ(listed(), (std::vector<Trio>{{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {10, 3, 0}, {99, 0, 0}}));
  EXPECT_EQ(pedigreelist.idvec(0), 2147483647);
  const std::string sum = read("SumPedigree.out");
  EXPECT_HAS(sum, "Program TARSIL: Summary of Pedigree Information\n");
  EXPECT_HAS(sum, "\n No. of animal IDs in data file =           =         3\n");
  EXPECT_HAS(sum, "\n No. of animal IDs in total     =           =         5\n");
}

TEST_F(PedList, HinvOnlyReadsNoDataAndWritesNoDataCount) {
  animal_model();
  options.hinvonly = true;
  ped_file("1 0 0\n2 1 0\n");
  output_of([] { pedigree_list(); });
  EXPECT_EQ(listed(), (std::vector<Trio>{{1, 0, 0}, {2, 1, 0}}));
  EXPECT_EQ(read("SumPedigree.out").find("data file ="), std::string::npos);
}

TEST_F(PedList, InbreedingThenSexCodeAreReadAfterTheIdentities) {
  animal_model();
  options.hinvonly = true;
  pedigreelist.inbrpredef = true;
  pedigreelist.sexpredef = true;
  pedigreelist.ivarinbr = 4;
  pedigreelist.ivarsex = 5;
  ped_file("3 0 0 0 1\n4 0 0 0 2\n7 3 4 0.25 2\n");
  output_of([] { pedigree_list(); });
  EXPECT_EQ(pedigreelist.jnbreed(3), 0.25);
  EXPECT_EQ(pedigreelist.jsex(3), 2);
  EXPECT_EQ(pedigreelist.jsex(1), 1);

  // Out of range: the run stops naming the record and where it stands.
  reset_peds();
  pedigreelist.inbrpredef = true;
  pedigreelist.ivarinbr = 4;
  numbers.nanim = 0;
  ped_file("3 0 0 0\n7 3 0 1.5\n");
  EXPECT_FALSE(stop_of([] { pedigree_list(); }).empty());
  EXPECT_HAS(out_, " Invalid inbreeding coeff.           7           3           0\n");
  EXPECT_HAS(out_, " ... file \"test.ped\", line 2\n");
}

// Values that cannot be read stop the run with the file, the line and the
// item, in the first pass and in the second alike.
TEST_F(PedList, UnreadableRecordsStopWithFileLineAndItem) {
  animal_model();
  options.hinvonly = true;
  // The check at the opening ends at the blank line.
  ped_file("1 0 0\n\n2 1\n");
  EXPECT_FALSE(stop_of([] { pedigree_list(); }).empty());
  EXPECT_HAS(out_, " Read error encountered for pedigree file\n");
  EXPECT_HAS(out_, "  ... no. of records read so far =           1\n");
  EXPECT_HAS(out_, "\"test.ped\", line 3: too few values, 2 found where 3 are expected");

  // A sex code written as a real: the second pass stops instead of ending.
  reset_peds();
  pedigreelist.inbrpredef = true;
  pedigreelist.sexpredef = true;
  pedigreelist.ivarinbr = 4;
  pedigreelist.ivarsex = 5;
  ped_file("3 0 0 0 1\n4 0 0 0 1.0\n");
  const std::string stop = stop_of([] { pedigree_list(); });
  EXPECT_HAS(stop, "Error reading file \"test.ped\", line 2, item 5");
}

TEST_F(PedList, DataIdentitiesAreRoundedAndRangeChecked) {
  animal_model();
  ped_file("12 0 0\n13 12 0\n");
  data_file("12.5 1 1\n12.4 1 1\n");
  output_of([] { pedigree_list(); });
  EXPECT_EQ(listed(), (std::vector<Trio>{{12, 0, 0}, {13, 12, 0}}));
  const std::pair<const char*, const char*> refused[] = {
      {"0 1 1\n", " Error reading pedigrees : invalid animal ID           0\n"},
      {"-3 1 1\n", "data file \"test.dat\", line 1: -3 is not an identity (1 to 2147483647)"},
      {"3e10 1 1\n", "data file \"test.dat\", line 1: 3e+10 is outside the range of a 4-byte integer"},
  };
  for (const auto& [bad, message] : refused) {
    reset_peds();
    numbers.nanim = 0;
    data_file(bad);
    EXPECT_REFUSAL(outcome_of([] { pedigree_list(); }), message) << bad;
  }
  EXPECT_HAS(stop_of([] { pedigree_list(); }), "outside the range of a 4-byte integer");
}

// The record rules: the lines shown for each record that ends the run.
TEST_F(PedList, RecordChecksReportEveryFailedRule) {
  struct Case {
    std::vector<std::int32_t> rec;
    bool siremgd = false, selfing = false, siremodel = false, metafounder = false;
    std::vector<std::string> lines;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{1, 0, 0}, false, false, false, false, {}},
      {{0, 0, 0}, false, false, false, false,
       {" ***** ERROR(S) in pedigree file", " Invalid animal ID           0",
        " Animal and sire ID identical           0           0           0",
        " Animal and dam ID identical            0           0           0"}},
      {{5, 7, 0}, false, false, false, false, {" ***** ERROR(S) in pedigree file", " Animal ID smaller than parent ID           5           7           0"}},
      {{5, -1, 0}, false, false, false, false, {" ***** ERROR(S) in pedigree file", " Invalid sire ID            -1"}},
      {{5, 3, 3}, false, false, false, false, {" ***** ERROR(S) in pedigree file", " Sire and dam ID identical             5           3           3"}},
      {{5, 3, 3}, false, true, false, false, {}},
      {{5, 3, 3}, false, false, true, false, {}},
      {{5, 3, 3}, false, false, false, true, {}},
      // Unknown ancestors are not one animal: a founder, or an animal of
      // one known ancestor, passes.
      {{5, 0, 0, 0}, true, false, true, false, {}},
      {{5, 2, 0, 0}, true, false, true, false, {}},
      {{5, 0, 2, 0}, true, false, true, false, {}},
      {{5, 0, 0, 2}, true, false, true, false, {}},
      {{5, 2, 0, 2}, true, false, true, false,
       {" ***** ERROR(S) in pedigree file", " Sire and MGD ID identical           5           2           0           2"}},
      {{5, 0, 2, 2}, true, false, true, false,
       {" ***** ERROR(S) in pedigree file", " MGS and MGD ID identical           5           0           2           2"}},
      {{5, 2, 3, 0}, true, false, true, false, {}},
      {{5, 2, 3, 6}, true, false, true, false, {" ***** ERROR(S) in pedigree file", " Animal ID smaller than MGD ID           5           2           3           6"}},
  };
  for (const Case& c : cases) {
    options = OptionsBlock{};
    options.siremgd = c.siremgd;
    options.selfing = c.selfing;
    options.siremodel = c.siremodel;
    options.metafounder = c.metafounder;
    const std::string stop = stop_of([&] { pedlist::ped_check(c.rec); });
    EXPECT_EQ(stop.empty(), c.lines.empty()) << c.rec[0] << " " << c.rec[1] << " " << c.rec[2];
    std::string want;
    for (const std::string& l : c.lines) want += l + "\n";
    EXPECT_EQ(out_, want);
  }
}

TEST_F(PedList, ParentUsedAsSireAndAsDamIsRefusedUnlessAllowed) {
  animal_model();
  options.hinvonly = true;
  ped_file("3 0 0\n4 0 0\n5 2 3\n6 3 4\n");
  EXPECT_FALSE(stop_of([] { pedigree_list(); }).empty());
  EXPECT_HAS(out_, " ***** ERROR in pedigree : Parent occurs as both sire & dam           3\n");
  for (int allow = 0; allow < 3; ++allow) {
    reset_peds();
    numbers.nanim = 0;
    options.selfing = allow == 0;
    options.metafounder = allow == 1;
    options.siremodel = allow == 2;
    EXPECT_EQ(stop_of([] { pedigree_list(); }), "") << allow;
  }
}

// Without the reduction (here: sex codes or inbreeding given), an animal
// given twice with other parents, another sex code or another inbreeding
// coefficient stops the run, naming the record, the values given before
// and where the record stands; a record that repeats the earlier one
// passes and is noted (unless the reduction has noted it already).
TEST_F(PedList, AnimalGivenTwiceIsNotedWhenRepeatedAndRefusedWhenDifferent) {
  struct Case {
    const char* name;
    bool inbreeding;  // "+INBR" after the identities, else "+SEX"
    const char* ped;
    const char* message;  // the lines written; a stop unless a repeat
    bool stops;
    bool noted_before = false;  // the reduction has noted the repeats
  };
  const Case cases[] = {
      {"repeats", false, "3 0 0 1\n4 0 0 2\n5 3 4 1\n5 3 4 1\n6 3 4 2\n5 3 4 1\n",
       " Duplicate ID in pedigree file - record no.           4 IDs           5           3           4\n"
       " ... file \"test.ped\", line 4: repeats the earlier record of the animal\n"
       " Duplicate ID in pedigree file - record no.           6 IDs           5           3           4\n"
       " ... file \"test.ped\", line 6: repeats the earlier record of the animal\n",
       false},
      {"repeats noted by the reduction", false, "3 0 0 1\n4 0 0 2\n5 3 4 1\n5 3 4 1\n", "", false, true},
      {"other parents", false, "3 0 0 1\n4 0 0 2\n5 3 4 1\n6 3 4 2\n5 3 0 1\n",
       " Duplicate ID in pedigree file - record no.           5 IDs           5           3           0\n"
       " Mismatch with previous parental IDs given           3           4\n"
       " ... file \"test.ped\", line 5\n",
       true},
      {"other sex code", false, "3 0 0 1\n4 0 0 2\n5 3 4 1\n5 3 4 2\n",
       " Duplicate ID in pedigree file - record no.           4 IDs           5           3           4\n"
       " Mismatch with previous sex code given           1\n"
       " ... file \"test.ped\", line 4\n",
       true},
      {"other inbreeding", true, "3 0 0 0\n4 0 0 0\n5 3 4 0.125\n6 3 4 0\n5 3 4 0.25\n",
       " Duplicate ID in pedigree file - record no.           5 IDs           5           3           4\n"
       " Mismatch with previous inbreeding coeff. given 0.125\n"
       " ... file \"test.ped\", line 5\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_peds();
    animal_model();
    options.hinvonly = true;
    if (c.inbreeding) {
      pedigreelist.inbrpredef = true;
      pedigreelist.ivarinbr = 4;
    } else {
      pedigreelist.sexpredef = true;
      pedigreelist.ivarsex = 4;
    }
    pedigreelist.repeats_noted = c.noted_before;
    ped_file(c.ped);
    out_.clear();
    const std::string stop = stop_of([] { pedigree_list(); });
    EXPECT_EQ(stop.empty(), !c.stops) << stop;
    if (*c.message != '\0') {
      EXPECT_HAS(out_, c.message);
      // The log holds the same lines (padded with blanks).
      const std::string log = read("TARSIL.log");
      std::istringstream lines(c.message);
      for (std::string line; std::getline(lines, line);) EXPECT_HAS(log, line);
    } else {
      EXPECT_EQ(out_.find("Duplicate ID"), std::string::npos) << out_;
    }
    if (!c.stops) {
      EXPECT_EQ(listed()[2], (Trio{5, 3, 4}));
    }
  }
}

TEST_F(PedList, LookUpReportsTheNeighbourhoodOfAnAbsentIdentity) {
  pedigreelist.idvec.allocate(0, 3);
  pedigreelist.idvec(0) = 2147483647;
  pedigreelist.idvec(1) = 10;
  pedigreelist.idvec(2) = 20;
  pedigreelist.idvec(3) = 30;
  numbers.nanim = 3;
  std::int32_t pos = -1;
  find_anim(10, pos, true);
  EXPECT_EQ(pos, 1);
  find_anim(30, pos, true);
  EXPECT_EQ(pos, 3);
  find_anim(25, pos, false);
  EXPECT_EQ(pos, 0);
  struct Case {
    std::int32_t id;
    const char* line2;
  };
  for (const Case& c : {Case{25, " ... it would lie between the codes 20 and 30 of the list (3 animals, codes 10 to 30)"},
                        Case{15, " ... it would lie between the codes 10 and 20 of the list (3 animals, codes 10 to 30)"},
                        Case{5, " ... it lies outside the list (3 animals, codes 10 to 30)"},
                        Case{31, " ... it lies outside the list (3 animals, codes 10 to 30)"}}) {
    out_.clear();
    EXPECT_FALSE(stop_of([&] { find_anim(c.id, pos, true); }).empty());
    EXPECT_HAS(out_, " Animal code " + std::to_string(c.id) +
                         " is not in the list of the animals of the pedigree and the data\n" + c.line2 + "\n");
  }
}

TEST_F(PedList, CollectorSortsMergesAndEnforcesTheCapacity) {
  pedlist::IdentityCollector list(4);
  for (std::int32_t id : {10, 20, 30, 5, 25, 30, 5, 40}) {
    if (id == 40) {
      EXPECT_FALSE(stop_of([&] {
                     list.add_list(id);
                     list.settle();
                   }).empty());
    } else {
      list.add_list(id);
    }
  }
  EXPECT_HAS(out_, " **** Too many animals in pedigree - current max. is           4\n");
  pedlist::IdentityCollector ok(10);
  for (std::int32_t id : {10, 20, 30, 5, 25, 30, 5, 40}) ok.add_list(id);
  ok.store();
  EXPECT_EQ(numbers.nanim, 6);
  EXPECT_EQ(pedigreelist.idvec(1), 5);
  EXPECT_EQ(pedigreelist.idvec(6), 40);
  EXPECT_FALSE(stop_of([] { pedlist::IdentityCollector(10).add_list(0); }).empty());
  EXPECT_HAS(out_, " Error reading pedigrees : invalid animal ID           0\n");
}

// Identities close together (taken by marking) and spread far apart (taken
// by sorting), arriving ascending, in shuffled order and repeated, in
// several batches: the list is always their ascending distinct set.
TEST_F(PedList, CollectorGivesTheAscendingDistinctIdentities) {
  struct Case {
    const char* what;
    std::int32_t low, step, count;
  };
  for (const Case& c : {Case{"close", 1, 1, 3000}, Case{"gaps", 1000, 3, 3000}, Case{"spread", 7, 700001, 3000}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::int32_t> ids;
    for (std::int32_t k = 0; k < c.count; ++k) ids.push_back(c.low + k * c.step);
    std::vector<std::int32_t> arrivals(ids.begin(), ids.begin() + 500);  // ascending first
    std::uint32_t x = 99;
    for (int k = 0; k < 2 * c.count; ++k) {
      x = x * 1103515245u + 12345u;
      arrivals.push_back(ids[(x >> 8) % ids.size()]);
    }
    arrivals.insert(arrivals.end(), ids.rbegin(), ids.rend());
    pedlist::IdentityCollector list(1000000);
    for (std::size_t k = 0; k < arrivals.size(); ++k) {
      list.add_list(arrivals[k]);
      if (k % 1777 == 0) list.settle();
    }
    list.store();
    ASSERT_EQ(numbers.nanim, c.count);
    for (std::int32_t k = 1; k <= c.count; ++k) ASSERT_EQ(pedigreelist.idvec(k), ids[static_cast<std::size_t>(k - 1)]);
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

class PedListOther : public PedsFixture {};

TEST_F(PedListOther, GroupProportionsAreReadAndCheckedForPlausibility) {
  animal_model();
  options.hinvonly = true;
  options.batchrun = true;
  geneticgroups.gengroups = geneticgroups.ggrpeds = true;
  geneticgroups.nggroups = 2;
  ped_file("1 0 0 0 1000 0\n2 0 0 0 500 500\n3 1 2 0 750 250\n");
  output_of([] { pedigree_list(); });
  EXPECT_HAS(out_, " Expect to read genetic group proportions from pedigree file\n"
                   " ->  column no.s           5 to           6\n");
  EXPECT_EQ(geneticgroups.gprops_all(1, 3), 0.75);
  EXPECT_EQ(geneticgroups.maxngg1, 2);
  // A column of codes 1 and 2 read as proportions.
  reset_peds();
  geneticgroups.gengroups = geneticgroups.ggrpeds = true;
  geneticgroups.nggroups = 2;
  ped_file("1 0 0 0 1 0\n2 0 0 0 2 0\n");
  EXPECT_FALSE(stop_of([] { pedigree_list(); }).empty());
  EXPECT_HAS(out_, " Reading genetic group proportions from pedigree file - something wrong?\n"
                   " -> Proportions for 1st groups equal to 1/scale or 2/scale factor!!\n");
}

TEST_F(PedListOther, SummaryHeadWithoutPedigree) {
  output_of([] { ginit_list(); });
  const std::string sum = read("SumPedigree.out");
  EXPECT_HAS(sum, "Program TARSIL: Summary of Information about \"Relationship\" matrices\n");
  EXPECT_EQ(sum.find("No. of animal IDs"), std::string::npos);
}

TEST_F(PedListOther, PreprocessedPedigreeFillsTheFirstMatrix) {
  animal_model();
  options.pedpreproc = true;
  ped_file("#id s d F d\n101 0 0 0 1\n102 0 0 0 1\n103 1 2 0 0.5\n104 3 0 0 0.75\n");
  output_of([] { pedigree_list(); });
  EXPECT_EQ(numbers.nanim, 4);
  EXPECT_EQ(pedigreelist.nannew(1), 4);
  EXPECT_EQ(pedigreelist.idwec(3, 1), 103);
  EXPECT_EQ(pedigreelist.jdwec(4, 1), 3);
  EXPECT_EQ(nnrminverse.nrmdiag(4), 0.75);
  EXPECT_TRUE(nnrminverse.inbrset(1));
  EXPECT_HAS(out_, " pedigree file preprocessed test.ped\n");
  EXPECT_FALSE(std::filesystem::exists("SumPedigree.out"));
  // The pruning then does nothing.
  output_of([] { secateurs(); });
  EXPECT_EQ(pedigreelist.nannew(1), 4);

  // A record with four values, or a parent that is no earlier record,
  // stops the run where it stands.
  for (const char* bad : {"1 0 0 0 1\n2 0 0 0\n", "1 0 0 0 1\n2 2 0 0 1\n"}) {
    reset_peds();
    ped_file(bad);
    EXPECT_HAS(stop_of([] { pedigree_list(); }), "\"test.ped\", line 2");
    // The option is named as the cause first.
    EXPECT_HAS(out_, " Run option \"--ppproc\": pedigree file \"test.ped\" is read as a pre-processed one");
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

class PedGroupSums : public PedsFixture {};

// An animal's genetic-group values sum to half each known parent's sum,
// plus none or half the scale for each unknown parent (its group, or no
// group), give or take one per group; a parent without values passes.
TEST_F(PedGroupSums, SumIsWhatTheParentsGive) {
  geneticgroups.ggscale = 10000.0;
  geneticgroups.nggroups = 2;
  filenames.pedfile = "g.ped";
  const pedlist::GroupShare unknown{};
  const auto known = [](std::int32_t id, double sum) { return pedlist::GroupShare{id, true, sum}; };
  struct Case {
    double own;
    pedlist::GroupShare sire, dam;
    bool refused;
  };
  const Case cases[] = {
      {10000, unknown, unknown, false}, {5000, unknown, unknown, false}, {0, unknown, unknown, false},
      {7500, unknown, unknown, true},   {10000, known(1, 10000), unknown, false},
      {5000, known(1, 10000), unknown, false}, {7500, known(1, 10000), unknown, true},
      {7500, known(1, 10000), known(2, 5000), false}, {10000, known(1, 10000), known(2, 5000), true},
      {10001, known(1, 10000), known(2, 10000), false}, {10003, known(1, 10000), known(2, 10000), true},
      {3000, pedlist::GroupShare{1, false, 0}, known(2, 10000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.own) + " " + std::to_string(c.sire.sum) + " " + std::to_string(c.dam.sum));
    const auto outcome = outcome_of([&] { pedlist::check_group_sum(known(7, c.own), c.sire, c.dam, 12); });
    if (c.refused) {
      EXPECT_REFUSAL(outcome, " Pedigree file \"g.ped\", line 12: the genetic-group proportions of animal 7 sum to");
    } else {
      EXPECT_FALSE(outcome.stopped) << outcome.out;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
