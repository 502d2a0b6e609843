// Reduction of the pedigree to the animals linked to the data.
#include <gtest/gtest.h>
#include <omp.h>

#include <map>

#include "base/team_chunks.h"
#include "lcg.h"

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
  ped_file("1000001 0 0\n2000002 0 0\n2100000000 1000001 2000002\n4000004 0 0\n5000005 4000004 0\n2000002 0 0\n");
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
  ped_file("# animal sire dam\n1 0 0\n3 1 0\n2 0 0\n3 2 0\n");
  EXPECT_FALSE(stop_of([] { reducepeds(); }).empty());
  EXPECT_HAS(out_, " Duplicate ID in pedigree file - record no.           4 IDs           3           2           0\n"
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
  EXPECT_REFUSAL(outcome_of([] { reducepeds(); }), "data file \"test.dat\", line 1: -2 is not an identity (1 to 2147483647)");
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

  // A linked animal without proportions (a parent without a line of its
  // own) stops the run.
  reset_peds();
  geneticgroups.gengroups = true;
  geneticgroups.nggroups = 2;
  filenames.pedfile = "test.ped";
  ped_file("3 1 0 500 500\n4 0 0 1 1\n");
  EXPECT_FALSE(stop_of([] { reducepeds(); }).empty());
  EXPECT_HAS(out_, " missing prop(GG) for ID           1\n");
  EXPECT_HAS(out_, " Missing genetic group proportions of animals linked to the data\n");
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

// The reduction of a pedigree listed in no particular order (offspring
// before and after their parents, animals given twice, parents coded -1,
// families linked to no record, animals only in the data), taken in
// pieces by teams of every size: the reduced file is the one the passes
// over the file give, pass after pass, as written out here record by
// record, and the identity list that reads it is the same at every size.
TEST_F(PedReduce, LinkingFollowsThePassesOverTheFileAtAnyNumberOfThreads) {
  Lcg g{20241228};
  const int n = 400;
  std::vector<std::array<std::int32_t, 3>> animals;  // identity, sire, dam: parents numbered below
  for (int a = 1; a <= n; ++a) {
    // Sires odd, dams even, each numbered below the animal.
    const auto pick = [&](int odd) -> std::int32_t {
      if (a < 20 || g.uniform() < 0.2) return g.uniform() < 0.5 ? 0 : -1;
      // Mostly among the ten before it: many generations.
      const std::int32_t p = a - 2 - static_cast<std::int32_t>(g.uniform() * std::min(a - 2, 10));
      return p % 2 == odd ? p : p - 1 > 0 ? p - 1 : 0;
    };
    const std::int32_t s = pick(1), d = pick(0);
    animals.push_back({3 * a + 7, s > 0 ? 3 * s + 7 : s, d > 0 ? 3 * d + 7 : d});
  }
  // File order: mostly parents first (a pass per generation), a tenth of
  // the records moved anywhere, some animals twice (same parents).
  std::vector<std::array<std::int32_t, 3>> records = animals;
  for (int k = 0; k < 30; ++k) records.push_back(animals[static_cast<std::size_t>(g.uniform() * n)]);
  for (std::size_t i = records.size(); i > 1; --i)
    if (g.uniform() < 0.1) std::swap(records[i - 1], records[static_cast<std::size_t>(g.uniform() * i)]);
  std::string ped;
  for (const auto& r : records) ped += std::to_string(r[0]) + " " + std::to_string(r[1]) + " " + std::to_string(r[2]) + "\n";
  std::vector<std::int32_t> data_ids;
  std::string data;
  for (int k = 0; k < 60; ++k) {
    const std::int32_t id = k % 10 == 0 ? 5000 + k : 3 * (1 + static_cast<std::int32_t>(g.uniform() * n * 0.9)) + 7;
    data_ids.push_back(id);
    data += std::to_string(id) + " 1 " + std::to_string(k) + "\n";
    if (k % 7 == 0) data += std::to_string(id) + " 1 1\n";
  }
  // The passes over the file: an animal in the list has its record read,
  // and its parents enter the list, in every pass until one enters none.
  std::vector<std::int32_t> list;
  std::map<std::int32_t, std::array<std::int32_t, 3>> row;
  const auto add = [&](std::int32_t id) {
    if (id <= 0 || row.count(id)) return false;
    list.push_back(id);
    row[id] = {id, 0, 0};
    return true;
  };
  for (const std::int32_t id : data_ids) add(id);
  std::vector<int> entered;
  for (bool more = true; more;) {
    more = false;
    int count = 0;
    for (const auto& r : records) {
      if (!row.count(r[0])) continue;
      for (int j = 1; j <= 2; ++j) {
        if (r[static_cast<std::size_t>(j)] <= 0) continue;
        row[r[0]][static_cast<std::size_t>(j)] = r[static_cast<std::size_t>(j)];
        if (add(r[static_cast<std::size_t>(j)])) {
          more = true;
          ++count;
        }
      }
    }
    entered.push_back(count);
  }
  std::string want;
  for (const std::int32_t id : list) want += rec({row[id][0], row[id][1], row[id][2]});
  ASSERT_GT(entered.size(), 3u) << "the pedigree takes several passes";

  const int threads = omp_get_max_threads();
  std::vector<Trio> first_list;
  for (const int t : {1, 2, 5, 16}) {
    SCOPED_TRACE("threads " + std::to_string(t));
    reset_blocks();
    reset_peds();
    omp_set_num_threads(t);
    base::set_parallel_chunk_size(t == 1 ? 16384 : 1);
    animal_model();
    options.details = true;
    ped_file(ped);
    data_file(data);
    ASSERT_EQ(stop_of([] { reducepeds(); }), "") << out_;
    EXPECT_EQ(read("ReducedPedFile.dat"), want);
    // One line per pass over the file, the last entering nothing.
    std::size_t pass_lines = 0;
    for (std::size_t at = 0; (at = out_.find("ReducePeds : no. of animals =", at)) != std::string::npos; ++at) ++pass_lines;
    EXPECT_EQ(pass_lines, entered.size());
    numbers.nanim = 0;
    EXPECT_EQ(stop_of([] { pedigree_list(); }), "") << out_;
    if (t == 1)
      first_list = listed();
    else
      EXPECT_EQ(listed(), first_list);
    EXPECT_EQ(numbers.nanim, static_cast<std::int32_t>(list.size()));
  }
  omp_set_num_threads(threads);
  base::set_parallel_chunk_size(16384);
}

// The records of the pedigree file read whole give the values the reader
// gives and, for a record it cannot read, its stop: a line of every form
// among the records, at any piece size and number of threads.
TEST_F(PedReduce, RecordsReadWholeAnswerAsTheReader) {
  const std::string lines[] = {
      "5 3 4", "  6\t3\t0  ", "7,5,6", "8 , 5 , 6", "9 5 6 extra 1.5", "+10 -0 7", "11\f7 0", "12 7\v0",
      "013 000 0", "# 14 0 0", "15 3", "16 x 0", "17 3 4.0", "18 99999999999 0", "19,,0", "20 3 0,",
  };
  std::string text = "# head\n\n";
  for (const std::string& l : lines) text += l + "\n\n";
  ped_file(text);
  const auto reader_answers = [&](const std::string& line, int width) {
    base::FreeReader in = base::FreeReader::from_text(line, "test.ped");
    std::string a;
    try {
      in.next_record();
      in.require_items(width);
      for (int k = 1; k <= width; ++k) a += std::to_string(in.item_int32(k)) + " ";
    } catch (const ProgrammedStop& e) {
      a += e.text();
    }
    return a;
  };
  const int threads = omp_get_max_threads();
  for (const int t : {1, 2, 5, 16})
    for (const int width : {3, 4}) {
      SCOPED_TRACE("threads " + std::to_string(t) + ", width " + std::to_string(width));
      omp_set_num_threads(t);
      base::set_parallel_chunk_size(1);
      pedigreelist.pheadset = true;  // the identity columns are not checked here
      pedigreelist.nskip_precs = 1;
      const pedfile::PedRecords all = pedfile::read_pedfile_records(width);
      ASSERT_EQ(all.size(), static_cast<std::int64_t>(std::size(lines)));
      for (std::int64_t q = 0; q < all.size(); ++q) {
        pedfile::PedRecords::Record r = all.at(q);
        EXPECT_EQ(r.line_number(), 3 + 2 * q);
        std::string a;
        try {
          r.require_items(width);
          for (int k = 1; k <= width; ++k) a += std::to_string(r.item_int32(k)) + " ";
        } catch (const ProgrammedStop& e) {
          a += e.text();
        }
        std::string want = reader_answers(lines[q], width);
        const std::string one = "\", line 1";
        if (const std::size_t at = want.find(one); at != std::string::npos)
          want.replace(at, one.size(), "\", line " + std::to_string(3 + 2 * q));
        EXPECT_EQ(a, want) << lines[q];
      }
    }
  omp_set_num_threads(threads);
  base::set_parallel_chunk_size(16384);
}

}  // namespace
}  // namespace tarsil::testing
