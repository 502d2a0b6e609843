// The assembled mixed-model equations of small models against the dense
// X'R^-1X, X'R^-1Z, Z'R^-1Z + G^-1 (x) A^-1 with right-hand sides and
// y'R^-1y built independently in the test (mme_fixture.h).
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/records.h"
#include "base/team_chunks.h"
#include "equations/assembly/mmmrows.h"
#include "equations/ordering/adjacency.h"
#include "equations/ordering/pattern_rows.h"
#include "equations/recoding/recodedata.h"
#include "mme_fixture.h"
#include "state/model.h"
#include "state/datavecs.h"
#include "state/geneticgroups.h"
#include "state/geninverse.h"
#include "state/options.h"
#include "state/residualvars.h"
#include "state/weightedanal.h"

namespace tarsil::testing {
namespace {

// Animals 1..60: twelve founders, then two generations; records on 13..60.
struct Animal {
  int id, sire, dam, herd, sex;
  double age;
  double y[3];  // -99 missing
};

std::vector<Animal> animals() {
  std::vector<Animal> a;
  for (int i = 1; i <= 60; ++i) {
    Animal x{i, 0, 0, 10 + i % 3, 1 + i % 2, 20.0 + (i * 13) % 17 + 0.5 * (i % 3), {0, 0, 0}};
    if (i >= 13 && i < 37) {
      x.sire = 1 + i % 4;
      x.dam = 5 + (i * 7) % 8;
    } else if (i >= 37) {
      x.sire = 13 + (i % 6) * 2;
      x.dam = 14 + (i % 5) * 2;
    }
    x.y[0] = (i % 7 == 3) ? -99 : 5.0 + 0.3 * (i % 7) + 0.05 * i + 0.2 * x.sex;
    x.y[1] = (i % 5 == 0) ? -99 : 2.0 + 0.1 * (i % 11) - 0.01 * i * (x.herd - 10);
    x.y[2] = (i % 4 == 1) ? -99 : 9.0 - 0.2 * (i % 6) + 0.03 * x.age;
    a.push_back(x);
  }
  return a;
}

std::vector<PedLine> pedigree() {
  std::vector<PedLine> p;
  for (const Animal& a : animals()) p.push_back({a.id, a.sire, a.dam});
  return p;
}

std::string ped_text() {
  std::ostringstream s;
  for (const PedLine& p : pedigree()) s << p.id << " " << p.sire << " " << p.dam << "\n";
  return s.str();
}

// Data lines: animal dam herd sex age y1 y2 y3 (all traits on one line).
std::string data_one_line() {
  std::ostringstream s;
  for (const Animal& a : animals())
    if (a.id >= 13)
      s << a.id << " " << a.dam << " " << a.herd << " " << a.sex << " " << a.age << " " << a.y[0] << " " << a.y[1]
        << " " << a.y[2] << "\n";
  return s.str();
}

const char* data_columns = R"(DATA d.dat
animal
dam
herd 3
sex 2
age
y1
y2
y3
END
PEDS p.ped
)";

double mean_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

class BuildMmm : public ScratchDirTest {
 protected:
  // A whole set-up fills most blocks: none of it is left to later tests.
  void TearDown() override {
    reset_all_state();
    ScratchDirTest::TearDown();
  }
  Assembled assemble() {
    bool redo = true;
    const Outcome r = build_at_start(redo);
    EXPECT_FALSE(r.stopped) << r.stop << r.out;
    EXPECT_FALSE(redo) << r.out;
    return spread_store();
  }
  // The same build by a team of threads, however small the model, the
  // subjects read and formed by every thread in chunks of chunk subjects,
  // a relationship inverse read from its file in blocks of block elements
  // (the next block read while the team adds one).
  // With notes false, the relationship inverse and the subjects' blocks
  // are added as they come, not through the places noted at an earlier
  // build.
  Assembled assemble_in_threads(int threads, std::int32_t chunk = 512, std::int64_t block = std::int64_t{1} << 20,
                                bool notes = true) {
    const int before = omp_get_max_threads();
    const std::int64_t grain = parallel_assembly_min;
    const double elements = assembly_elements_per_thread;
    const std::int32_t per_chunk = recoded_chunk_subjects;
    const std::int64_t per_block = relationship_block_elements;
    parallel_assembly_min = 0;
    assembly_elements_per_thread = 0;
    recoded_chunk_subjects = chunk;
    relationship_block_elements = block;
    note_relationship_places = notes;
    note_subject_places = notes;
    omp_set_num_threads(threads);
    Assembled a = assemble();
    omp_set_num_threads(before);
    note_relationship_places = true;
    note_subject_places = true;
    parallel_assembly_min = grain;
    assembly_elements_per_thread = elements;
    recoded_chunk_subjects = per_chunk;
    relationship_block_elements = per_block;
    return a;
  }
  // Built again by 4 and 16 threads, in one chunk and in chunks of three
  // subjects, the relationship inverse in one block and in blocks of seven
  // elements, through the places noted at the first build and as they
  // come (by one thread too), and, once the notes are dropped, noted by a
  // team and used by a team and by one thread: the reference to rounding,
  // and the one-thread build to the last bit (y'R^-1y and the covariables'
  // sums included).
  void expect_same_in_threads(const Assembled& one, const Reference& ref) {
    struct Way {
      int threads;
      std::int32_t chunk;
      std::int64_t block;
      bool notes;
    };
    for (const auto& [threads, chunk, block, notes] :
         {Way{1, 512, std::int64_t{1} << 20, true}, Way{4, 512, std::int64_t{1} << 20, true}, Way{4, 3, 7, true},
          Way{16, 3, 7, true}, Way{1, 512, std::int64_t{1} << 20, false}, Way{4, 3, 7, false},
          Way{16, 3, 7, false}, Way{16, 3, 7, true}, Way{4, 512, std::int64_t{1} << 20, true},
          Way{1, 512, std::int64_t{1} << 20, true}}) {
      const Assembled many = assemble_in_threads(threads, chunk, block, notes);
      expect_same(many, ref);
      EXPECT_TRUE(many.c.v == one.c.v) << threads << " threads (chunks of " << chunk << ", blocks of " << block
                                       << (notes ? ", noted places" : ", the stream as it comes")
                                       << ") differ from one";
      EXPECT_EQ(many.yry, one.yry) << threads << " threads, chunks of " << chunk;
    }
  }
};

// The pairs (larger row, smaller row) of the pattern stored in
// adjacency.bin, read from its linked row lists.
std::set<std::pair<int, int>> stored_pattern() {
  base::RecordReader in("adjacency.bin");
  std::int32_t h[9] = {};
  std::int64_t key = 0;
  in.read(h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], key);
  std::vector<std::int32_t> marks(static_cast<std::size_t>(h[4])), heads(static_cast<std::size_t>(h[1]) + 2);
  in.read(marks);
  in.read(heads);
  std::int32_t m = 0, kk = 0, kf = 0;
  in.read(m, kk, kf);
  std::vector<std::int32_t> next, col;
  for (std::vector<std::int32_t>* v : {&next, &col})
    for (std::int32_t k = 1; k <= kk; ++k) {
      std::vector<std::int32_t> part(static_cast<std::size_t>(std::min(kf, m - (k - 1) * kf)));
      in.read(part);
      v->insert(v->end(), part.begin(), part.end());
    }
  std::set<std::pair<int, int>> pairs;
  for (int r = 1; r <= h[1]; ++r)
    for (int p = heads[static_cast<std::size_t>(r) - 1]; p > 0; p = next[static_cast<std::size_t>(p) - 1])
      pairs.insert({r, col[static_cast<std::size_t>(p) - 1]});
  EXPECT_EQ(static_cast<std::int32_t>(pairs.size()), m);
  return pairs;
}

// The pattern of the set-up against the reference: a pair of kept
// equations is in the pattern when their coefficient is not zero (the
// dense inverse of the relationship matrix leaves rounding errors where the
// inverse is 0), and, with exact, only then (with several traits the
// pattern also links the traits a subject has not recorded).
void expect_pattern_of(const Reference& ref, bool exact) {
  const Dense& c = ref.matrix();
  std::set<std::pair<int, int>> want;
  for (int i = 1; i <= ref.neqns(); ++i)
    for (int j = 1; j < i; ++j) {
      const int ri = orders.jeq(i), rj = orders.jeq(j);
      if (ri > 0 && rj > 0 && std::abs(c(i - 1, j - 1)) > 1e-9) want.insert({std::max(ri, rj), std::min(ri, rj)});
    }
  const std::set<std::pair<int, int>> got = stored_pattern();
  if (exact) {
    EXPECT_EQ(got, want);
    return;
  }
  EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end()));
}

std::string file_bytes(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The set-up of par run again by teams of 2, 5 and 16 threads, the
// subjects in chunks of three and every merge of the pattern by the team:
// the stored pattern, order and symbolic factor are the same bytes as in
// one thread; after each, also check(threads).
void expect_setup_in_threads(const std::string& par, const std::map<std::string, std::string>& files,
                             const std::function<void(int)>& check = {}) {
  const std::vector<std::string> stored = {"adjacency.bin", "eqnsorder.bin", "symbfact.bin"};
  std::vector<std::string> one;
  for (const std::string& f : stored) one.push_back(file_bytes(f));
  const int before = omp_get_max_threads();
  const std::int64_t team_min = pattern_team_min, merge = pattern_merge_per_thread;
  const std::int32_t per_chunk = recoded_chunk_subjects;
  for (const int threads : {2, 5, 16}) {
    for (const std::string& f : stored) std::filesystem::remove(f);
    pattern_team_min = 0;
    pattern_merge_per_thread = 1;
    recoded_chunk_subjects = 3;
    omp_set_num_threads(threads);
    const Outcome setup = run_setup(par, files);
    omp_set_num_threads(before);
    pattern_team_min = team_min;
    pattern_merge_per_thread = merge;
    recoded_chunk_subjects = per_chunk;
    ASSERT_TRUE(setup.normal_end) << threads << " threads: " << setup.stop << setup.out;
    for (std::size_t k = 0; k < stored.size(); ++k)
      EXPECT_TRUE(file_bytes(stored[k]) == one[k]) << stored[k] << " differs with " << threads << " threads";
    if (check) check(threads);
  }
}

// Univariate animal model: two fixed effects, a quadratic covariable, the
// animal with its relationship matrix; with the rows of one fixed effect
// gathered as dense rows of the pattern, and with the recoded data and the
// relationship inverse held in memory.
class BuildMmmUni : public BuildMmm, public ::testing::WithParamInterface<int> {};

TEST_P(BuildMmmUni, UnivariateAnimalModel) {
  const std::string dense = GetParam() == 1   ? "SPECIAL\nDENSEROWS sex\nEND\n"
                            : GetParam() == 2 ? "SPECIAL\nINCORE DATA NRM\nEND\n"
                                              : "";
  const std::string par = std::string(data_columns) + R"(ANALYSIS UNI
MODEL
FIX herd
FIX sex
COV age(2)
RAN animal NRM
TRAIT y1 -99
END MODEL
VAR animal 1
2.0
VAR residual 1
3.0
)" + dense;
  const std::map<std::string, std::string> files{{"d.dat", data_one_line()}, {"p.ped", ped_text()}};
  const Outcome setup = run_setup(par, files);
  ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
  const Assembled got = assemble();

  std::vector<double> ys, ages;
  for (const Animal& a : animals())
    if (a.id >= 13 && a.y[0] != -99) {
      ys.push_back(a.y[0]);
      ages.push_back(a.age);
    }
  const double ybar = mean_of(ys), abar = mean_of(ages);
  Reference ref(mmequations.neqns);
  Dense rinv(1);
  rinv(0, 0) = 1.0 / 3.0;
  for (const Animal& a : animals()) {
    if (a.id < 13 || a.y[0] == -99) continue;
    Reference::Record rec;
    rec.y = a.y[0] - ybar;
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0},
                  {mudmap.fx_start(2, 1) + fixed_level(2, 1, a.sex), 1.0},
                  {mudmap.cv_start(1, 1) + 1, a.age - abar},
                  {mudmap.cv_start(1, 1) + 2, (a.age - abar) * (a.age - abar)},
                  {mudmap.rn_start(1) + animal_level(1, a.id), 1.0}};
    if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), 1.0});
    ref.subject({rec}, rinv);
  }
  Dense ginv(1);
  ginv(0, 0) = 0.5;
  ref.random(mudmap.rn_start(1), ginv, spd_inverse(relationship(pedigree(), animal_ids(1))));
  expect_same(got, ref);
  // The pass counts its work for the teams of the passes after it: the
  // subjects and the elements of their blocks in the store (one record
  // each here, its equations of the store herd, sex and animal; those of
  // the covariable are summed in the dense block of the covariables), on
  // one thread and on a team.
  std::int64_t elements = 0, subjects = 0;
  for (const Animal& a : animals()) {
    if (a.id < 13 || a.y[0] == -99) continue;
    const std::int64_t k = 3;
    elements += k * (k + 1) / 2;
    ++subjects;
  }
  EXPECT_EQ(mmequations.pass_work.subjects, subjects);
  EXPECT_EQ(mmequations.pass_work.elements, elements);
  expect_same(assemble_in_threads(16, 3), ref);
  EXPECT_EQ(mmequations.pass_work.subjects, subjects);
  EXPECT_EQ(mmequations.pass_work.elements, elements);
  expect_same_in_threads(got, ref);
  expect_pattern_of(ref, true);
  expect_setup_in_threads(par, files);
  if (GetParam() == 0) {
    // The kept places yield to the memory the run may still take: a third
    // of what the array of the store's size that the evaluations take and
    // the work of their threads leave, and with no room left none are
    // kept, the equations built by searching the store, the same at every
    // build.
    const std::int64_t maxlnz = sparse.maxlnz;
    sparse.maxlnz = std::int64_t{1} << 18;  // 2 MiB
    const std::uint64_t work = base::thread_work_bytes * static_cast<std::uint64_t>(std::max(1, omp_get_max_threads()));
    base::set_memory_available_for_tests((std::uint64_t{5} << 20) + work);
    EXPECT_NEAR(kept_places_room(), 1 << 20, 65536);
    base::set_memory_available_for_tests((std::uint64_t{1} << 20) + work);
    EXPECT_EQ(kept_places_room(), 0.0);
    sparse.maxlnz = maxlnz;
    base::set_memory_available_for_tests(0);
    EXPECT_EQ(kept_places_room(), 0.0);
    expect_same(assemble(), ref);
    expect_same(assemble(), ref);
    base::set_memory_available_for_tests(std::nullopt);
  }
  if (GetParam() == 0) {
    // A capacity far below the pattern (run option --choozhz): the pattern
    // takes the room it needs, the same order and factor.
    const std::string order = file_bytes("eqnsorder.bin"), factor = file_bytes("symbfact.bin");
    for (const char* f : {"adjacency.bin", "eqnsorder.bin", "symbfact.bin"}) std::filesystem::remove(f);
    const Outcome small = run_setup(par, files, {"--choozhz60"});
    ASSERT_TRUE(small.normal_end) << small.stop << small.out;
    EXPECT_TRUE(file_bytes("eqnsorder.bin") == order);
    EXPECT_TRUE(file_bytes("symbfact.bin") == factor);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, BuildMmmUni, ::testing::Values(0, 1, 2), [](const auto& info) {
  return std::string(info.param == 1 ? "DenseRows" : info.param == 2 ? "DataInMemory" : "Plain");
});

// A fixed effect met by many levels of another: its rows of the pattern
// grow long and take their columns in batches.
TEST_F(BuildMmm, LongRowsOfThePattern) {
  std::ostringstream dat;
  struct Rec {
    int id, grp, sex;
    double y;
  };
  std::vector<Rec> recs;
  for (int i = 1; i <= 700; ++i) recs.push_back({i, 1 + (i * 7) % 300, 1 + i % 2, 3.0 + 0.01 * ((i * 13) % 97)});
  for (const Rec& r : recs) dat << r.id << " " << r.grp << " " << r.sex << " " << r.y << "\n";
  const std::string par = R"(DATA d.dat
animal 700
grp 300
sex 2
y
END
ANALYSIS UNI
MODEL
FIX grp
FIX sex
RAN animal
TRAIT y -99
END MODEL
VAR animal 1
2.0
VAR residual 1
3.0
)";
  const Outcome setup = run_setup(par, {{"d.dat", dat.str()}});
  ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
  const Assembled got = assemble();
  std::vector<double> ys;
  for (const Rec& r : recs) ys.push_back(r.y);
  Reference ref(mmequations.neqns);
  Dense rinv(1);
  rinv(0, 0) = 1.0 / 3.0;
  for (const Rec& r : recs) {
    Reference::Record rec;
    rec.y = r.y - mean_of(ys);
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, r.grp), 1.0},
                  {mudmap.fx_start(2, 1) + fixed_level(2, 1, r.sex), 1.0},
                  {mudmap.rn_start(1) + r.id, 1.0}};
    ref.subject({rec}, rinv);
  }
  Dense ginv(1), ident(700);
  ginv(0, 0) = 0.5;
  for (int i = 0; i < 700; ++i) ident(i, i) = 1.0;
  ref.random(mudmap.rn_start(1), ginv, ident);
  expect_same(got, ref);
}

// One trait per line, the trait number first.
std::string data_trait_lines() {
  std::ostringstream s;
  for (const Animal& a : animals())
    if (a.id >= 13)
      for (int t = 0; t < 3; ++t)
        if (a.y[t] != -99)
          s << t + 1 << " " << a.id << " " << a.dam << " " << a.herd << " " << a.sex << " " << a.age << " " << a.y[t]
            << "\n";
  return s.str();
}

const char* three_trait_vars = R"(VAR animal 3
2.0 0.5 0.3
1.5 0.2
1.0
VAR residual 3
3.0 0.8 0.4
2.5 0.6
2.0
)";

// Three traits with missing values: all traits on one line under one model
// for all traits (MODEL EQ), and one trait per line with a model per trait,
// give the same equations.
class BuildMmmLayouts : public BuildMmm, public ::testing::WithParamInterface<bool> {};

TEST_P(BuildMmmLayouts, MultivariateWithMissingTraits) {
  const bool one_line = GetParam();
  std::string par;
  std::map<std::string, std::string> files{{"p.ped", ped_text()}};
  if (one_line) {
    par = std::string(data_columns) + R"(ANALYSIS MUV 3
MODEL EQ
FIX herd
FIX sex
COV age(1)
COV sex*age(1)
RAN animal NRM
TRAIT y1 1 -99
TRAIT y2 2 -99
TRAIT y3 3 -99
END MODEL
)" + three_trait_vars;
    files["d.dat"] = data_one_line();
  } else {
    std::string cols = "DATA d.dat\n";
    for (int t = 1; t <= 3; ++t)
      cols += "TR" + std::to_string(t) + " trait\nanimal\ndam\nherd 3\nsex 2\nage\ny" + std::to_string(t) + "\n";
    par = cols + R"(END
PEDS p.ped
ANALYSIS MUV 3
MODEL
FIX herd 1 2 3
FIX sex 1 2 3
COV age(1) 1 2 3
COV sex*age(1) 1 2 3
RAN animal NRM 1 2 3
TRAIT y1 1
TRAIT y2 2
TRAIT y3 3
END MODEL
)" + three_trait_vars;
    files["d.dat"] = data_trait_lines();
  }
  const Outcome setup = run_setup(par, files);
  ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
  const Assembled got = assemble();

  std::vector<double> ys[3], ages[3];
  std::map<int, std::vector<double>> sex_ages[3];
  for (const Animal& a : animals())
    if (a.id >= 13)
      for (int t = 0; t < 3; ++t)
        if (a.y[t] != -99) {
          ys[t].push_back(a.y[t]);
          ages[t].push_back(a.age);
          sex_ages[t][a.sex].push_back(a.age);
        }
  const Dense r = from_upper(3, {3.0, 0.8, 0.4, 2.5, 0.6, 2.0});
  Reference ref(mmequations.neqns);
  for (const Animal& a : animals()) {
    if (a.id < 13) continue;
    std::vector<Reference::Record> recs;
    std::vector<int> traits;
    for (int t = 0; t < 3; ++t) {
      if (a.y[t] == -99) continue;
      const int q = t + 1;
      const double abar = mean_of(ages[t]);
      Reference::Record rec;
      rec.y = a.y[t] - mean_of(ys[t]);
      const int sx = fixed_level(2, q, a.sex);
      rec.design = {{mudmap.fx_start(1, q) + fixed_level(1, q, a.herd), 1.0},
                    {mudmap.fx_start(2, q) + sx, 1.0},
                    {mudmap.cv_start(1, q) + 1, a.age - abar},
                    {mudmap.cv_start(2, q) + sx, a.age - mean_of(sex_ages[t][a.sex])},
                    {mudmap.rn_start(1) + 3 * (animal_level(1, a.id) - 1) + q, 1.0}};
      recs.push_back(rec);
      traits.push_back(t);
    }
    if (recs.empty()) continue;
    Dense rs(static_cast<int>(traits.size()));
    for (std::size_t i = 0; i < traits.size(); ++i)
      for (std::size_t j = 0; j < traits.size(); ++j)
        rs(static_cast<int>(i), static_cast<int>(j)) = r(traits[i], traits[j]);
    ref.subject(recs, spd_inverse(rs));
  }
  ref.random(mudmap.rn_start(1), spd_inverse(from_upper(3, {2.0, 0.5, 0.3, 1.5, 0.2, 1.0})),
             spd_inverse(relationship(pedigree(), animal_ids(1))));
  expect_same(got, ref);
  expect_same_in_threads(got, ref);
  expect_pattern_of(ref, false);
  expect_setup_in_threads(par, files);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BuildMmmLayouts, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "AllTraitsOnOneLine" : "OneTraitPerLine"; });

// Repeated records with a permanent environmental effect carried by the
// residual covariances (PEQ): R of a subject is s2e I + s2p J.
TEST_F(BuildMmm, RepeatedRecordsWithPermanentEnvironment) {
  struct Rep {
    int id, herd;
    double y;
  };
  std::vector<Rep> reps;
  for (int i = 13; i <= 60; ++i)
    for (int r = 0; r < 1 + i % 3; ++r)
      reps.push_back({i, 10 + (i + r) % 3, 5.0 + 0.3 * ((i * r) % 7) + 0.05 * i - 0.4 * r});
  std::ostringstream dat;
  for (const Rep& r : reps) dat << r.id << " " << r.id << " " << r.herd << " " << r.y << "\n";
  const std::string par = R"(DATA d.dat
animal
pe 100
herd 3
y
END
PEDS p.ped
ANALYSIS UNI
MODEL
FIX herd
RAN animal NRM
RAN pe PEQ
TRAIT y -99
END MODEL
VAR animal 1
2.0
VAR pe 1
1.0
VAR residual 1
3.0
)";
  const Outcome setup = run_setup(par, {{"d.dat", dat.str()}, {"p.ped", ped_text()}});
  ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
  const Assembled got = assemble();

  std::vector<double> ys;
  for (const Rep& r : reps) ys.push_back(r.y);
  const double ybar = mean_of(ys);
  Reference ref(mmequations.neqns);
  for (std::size_t k = 0; k < reps.size();) {
    std::vector<Reference::Record> recs;
    const int id = reps[k].id;
    for (; k < reps.size() && reps[k].id == id; ++k) {
      Reference::Record rec;
      rec.y = reps[k].y - ybar;
      rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, reps[k].herd), 1.0},
                    {mudmap.rn_start(1) + animal_level(1, id), 1.0}};
      recs.push_back(rec);
    }
    const int n = static_cast<int>(recs.size());
    Dense r(n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) r(i, j) = 1.0 + (i == j ? 3.0 : 0.0);
    ref.subject(recs, spd_inverse(r));
  }
  Dense ginv(1);
  ginv(0, 0) = 0.5;
  ref.random(mudmap.rn_start(1), ginv, spd_inverse(relationship(pedigree(), animal_ids(1))));
  expect_same(got, ref);
}

// Two traits, repeated records of the first only, a permanent
// environmental effect of both traits through the residuals; records of
// different traits share the temporary and the permanent covariance
// ("INDESCR"). The same data one trait per line, and with both traits on
// each line (the second given on an animal's first line only), whose
// records are then held trait by trait.
class BuildMmmRepeated : public BuildMmm, public ::testing::WithParamInterface<bool> {};

TEST_P(BuildMmmRepeated, TwoTraitsRepeatedRecordsOfOne) {
  const bool one_line = GetParam();
  struct Rep {
    int id, trait, herd;
    double y;
  };
  std::vector<Rep> reps;
  std::ostringstream dat;
  for (int i = 13; i <= 60; ++i) {
    const double y2 = 2.0 + 0.1 * (i % 11);
    for (int r = 0; r < 1 + i % 3; ++r) {
      const int herd = 10 + (i + r) % 3;
      const double y1 = 5.0 + 0.3 * ((i * r) % 7) + 0.05 * i - 0.4 * r;
      reps.push_back({i, 1, herd, y1});
      if (one_line) dat << i << " " << i << " " << herd << " " << y1 << " " << (r == 0 ? y2 : -99.0) << "\n";
      if (!one_line) dat << "1 " << i << " " << i << " " << herd << " " << y1 << "\n";
    }
    reps.push_back({i, 2, 10 + i % 3, y2});
    if (!one_line) dat << "2 " << i << " " << i << " " << 10 + i % 3 << " " << y2 << "\n";
  }
  // Records of a subject trait by trait, as the equations hold them.
  std::stable_sort(reps.begin(), reps.end(),
                   [](const Rep& a, const Rep& b) { return a.id != b.id ? a.id < b.id : a.trait < b.trait; });
  std::string par;
  if (one_line) {
    par = "DATA d.dat\nanimal\npe 100\nherd 3\ny1\ny2\nEND\nPEDS p.ped\nANALYSIS MUV 2\nMODEL EQ\nSUBJ animal\n"
          "FIX herd\nRAN animal NRM\nRAN pe PEQ\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n";
  } else {
    par = "DATA d.dat\n";
    for (int t = 1; t <= 2; ++t)
      par += "TR" + std::to_string(t) + " trait\nanimal\npe 100\nherd 3\ny" + std::to_string(t) + "\n";
    par += "END\nPEDS p.ped\nANALYSIS MUV 2\nMODEL\nFIX herd 1 2\nRAN animal NRM 1 2\nRAN pe PEQ 1 2\nTRAIT y1 1\n"
           "TRAIT y2 2\nEND MODEL\n";
  }
  // The starting permanent variance of trait 2, which is no parameter:
  // below trait 1's and above it, where trait 2 would pivot first.
  for (const char* pe22 : {"0.8", "1.5"}) {
    SCOPED_TRACE(std::string("VAR pe 2 2 = ") + pe22);
    const std::string whole = par + R"(VAR animal 2
2.0 0.5
1.5
VAR pe 2
1.0 0.3
)" + pe22 + R"(
VAR residual 2
3.0 0.4
2.5
SPECIAL
RPTCOV INDESCR
END
)";
    const Outcome setup = run_setup(whole, {{"d.dat", dat.str()}, {"p.ped", ped_text()}});
    ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
    const Assembled got = assemble();

    std::vector<double> ys[2];
    for (const Rep& r : reps) ys[r.trait - 1].push_back(r.y);
    // Trait 2 is never recorded twice: its permanent environmental variance
    // is no parameter (it cannot be told from its residual variance) and is
    // held at zero.
    const Dense e = from_upper(2, {3.0, 0.4, 2.5}), p = from_upper(2, {1.0, 0.3, 0.0});
    Reference ref(mmequations.neqns);
    for (std::size_t k = 0; k < reps.size();) {
      std::vector<Reference::Record> recs;
      std::vector<int> traits;
      const int id = reps[k].id;
      for (; k < reps.size() && reps[k].id == id; ++k) {
        const int q = reps[k].trait;
        Reference::Record rec;
        rec.y = reps[k].y - mean_of(ys[q - 1]);
        rec.design = {{mudmap.fx_start(1, q) + fixed_level(1, q, reps[k].herd), 1.0},
                      {mudmap.rn_start(1) + 2 * (animal_level(1, id) - 1) + q, 1.0}};
        recs.push_back(rec);
        traits.push_back(q - 1);
      }
      const int n = static_cast<int>(recs.size());
      Dense r(n);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          const int a = traits[static_cast<std::size_t>(i)], b = traits[static_cast<std::size_t>(j)];
          r(i, j) = p(a, b) + ((i == j || a != b) ? e(a, b) : 0.0);
        }
      ref.subject(recs, spd_inverse(r));
    }
    ref.random(mudmap.rn_start(1), spd_inverse(from_upper(2, {2.0, 0.5, 1.5})),
               spd_inverse(relationship(pedigree(), animal_ids(1))));
    expect_same(got, ref);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, BuildMmmRepeated, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AllTraitsOnOneLine" : "OneTraitPerLine"; });

// Direct and maternal genetic effects with one covariance matrix (a joined
// pair): each animal has two equations, its direct and its maternal value.
TEST_F(BuildMmm, CorrelatedDirectAndMaternalEffects) {
  const std::string par = std::string(data_columns) + R"(ANALYSIS UNI
MODEL
FIX herd
RAN animal NRM
RAN dam NRM
TRAIT y1 -99
END MODEL
VAR animal+dam 2
2.0 0.5
1.0
VAR residual 1
3.0
)";
  const Outcome setup = run_setup(par, {{"d.dat", data_one_line()}, {"p.ped", ped_text()}});
  ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
  const Assembled got = assemble();

  std::vector<double> ys;
  for (const Animal& a : animals())
    if (a.id >= 13 && a.y[0] != -99) ys.push_back(a.y[0]);
  const double ybar = mean_of(ys);
  const int k = model.nranno(1, 1);
  ASSERT_EQ(model.krfit(k), 2);
  Reference ref(mmequations.neqns);
  Dense rinv(1);
  rinv(0, 0) = 1.0 / 3.0;
  for (const Animal& a : animals()) {
    if (a.id < 13 || a.y[0] == -99) continue;
    Reference::Record rec;
    rec.y = a.y[0] - ybar;
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0},
                  {mudmap.rn_start(k) + 2 * (animal_level(k, a.id) - 1) + 1, 1.0},
                  {mudmap.rn_start(k) + 2 * (animal_level(k, a.dam) - 1) + 2, 1.0}};
    ref.subject({rec}, rinv);
  }
  ref.random(mudmap.rn_start(k), spd_inverse(from_upper(2, {2.0, 0.5, 1.0})),
             spd_inverse(relationship(pedigree(), animal_ids(k))));
  expect_same(got, ref);
}

// Covariables: a cubic polynomial about the mean, and a quadratic nested
// within the levels of a fixed effect, each about its level's mean.
TEST_F(BuildMmm, PolynomialAndNestedCovariables) {
  const std::string par = std::string(data_columns) + R"(ANALYSIS UNI
MODEL
FIX herd
FIX sex
COV age(3)
COV herd*age(2)
RAN animal NRM
TRAIT y2 -99
END MODEL
VAR animal 1
2.0
VAR residual 1
3.0
)";
  const std::map<std::string, std::string> files{{"d.dat", data_one_line()}, {"p.ped", ped_text()}};
  const Outcome setup = run_setup(par, files);
  ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
  const Assembled got = assemble();

  std::vector<double> ys, ages;
  std::map<int, std::vector<double>> herd_ages;
  for (const Animal& a : animals())
    if (a.id >= 13 && a.y[1] != -99) {
      ys.push_back(a.y[1]);
      ages.push_back(a.age);
      herd_ages[a.herd].push_back(a.age);
    }
  const double ybar = mean_of(ys), abar = mean_of(ages);
  Reference ref(mmequations.neqns);
  Dense rinv(1);
  rinv(0, 0) = 1.0 / 3.0;
  for (const Animal& a : animals()) {
    if (a.id < 13 || a.y[1] == -99) continue;
    Reference::Record rec;
    rec.y = a.y[1] - ybar;
    const int h = fixed_level(1, 1, a.herd);
    const double z = a.age - abar, zh = a.age - mean_of(herd_ages[a.herd]);
    rec.design = {{mudmap.fx_start(1, 1) + h, 1.0},
                  {mudmap.fx_start(2, 1) + fixed_level(2, 1, a.sex), 1.0},
                  {mudmap.cv_start(1, 1) + 1, z},
                  {mudmap.cv_start(1, 1) + 2, z * z},
                  {mudmap.cv_start(1, 1) + 3, z * z * z},
                  {mudmap.cv_start(2, 1) + 2 * (h - 1) + 1, zh},
                  {mudmap.cv_start(2, 1) + 2 * (h - 1) + 2, zh * zh},
                  {mudmap.rn_start(1) + animal_level(1, a.id), 1.0}};
    ref.subject({rec}, rinv);
  }
  Dense ginv(1);
  ginv(0, 0) = 0.5;
  ref.random(mudmap.rn_start(1), ginv, spd_inverse(relationship(pedigree(), animal_ids(1))));
  expect_same(got, ref);
}

// Weighted analyses: weights on the residual variances ("residual"), on the
// design ("design", the trait values back on their raw scale) and weights
// scaled by the variance of a random effect ("MACE").
struct WeightCase {
  const char* line;
  // The residual variance of a record of weight w, and the design factor.
  double (*rvar)(double w);
  double (*xfac)(double w);
  bool raw_y;
  bool log_factors;  // the log determinant of the weights is summed
};

class BuildMmmWeights : public BuildMmm, public ::testing::WithParamInterface<WeightCase> {
 protected:
  static double weight(int i) { return 0.5 + (i % 4) * 0.25; }
  static std::string data(double (*w)(int)) {
    std::ostringstream s;
    for (const Animal& a : animals())
      if (a.id >= 13) s << a.id << " " << a.herd << " " << a.sex << " " << w(a.id) << " " << a.y[2] << "\n";
    return s.str();
  }
  static std::string par(const char* line) {
    return std::string(R"(DATA d.dat
animal
herd 3
sex 2
wt
y
END
PEDS p.ped
ANALYSIS UNI
MODEL
FIX herd
FIX sex
RAN animal NRM
TRAIT y -99
END MODEL
VAR animal 1
2.0
VAR residual 1
3.0
SPECIAL
)") + line + "\nEND\n";
  }
};

TEST_P(BuildMmmWeights, RecordsScaledByTheirWeights) {
  const WeightCase& c = GetParam();
  const Outcome setup = run_setup(par(c.line), {{"d.dat", data(weight)}, {"p.ped", ped_text()}});
  ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
  const Assembled got = assemble();

  std::vector<double> ys;
  for (const Animal& a : animals())
    if (a.id >= 13 && a.y[2] != -99) ys.push_back(a.y[2]);
  const double ybar = mean_of(ys);
  Reference ref(mmequations.neqns);
  double logw = 0.0;
  for (const Animal& a : animals()) {
    if (a.id < 13 || a.y[2] == -99) continue;
    const double w = weight(a.id), f = c.xfac(w);
    Reference::Record rec;
    rec.y = c.raw_y ? a.y[2] : a.y[2] - ybar;
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), f},
                  {mudmap.fx_start(2, 1) + fixed_level(2, 1, a.sex), f},
                  {mudmap.rn_start(1) + animal_level(1, a.id), f}};
    Dense rinv(1);
    rinv(0, 0) = 1.0 / c.rvar(w);
    logw += std::log(c.rvar(w) / 3.0);
    ref.subject({rec}, rinv);
  }
  Dense ginv(1);
  ginv(0, 0) = 0.5;
  ref.random(mudmap.rn_start(1), ginv, spd_inverse(relationship(pedigree(), animal_ids(1))));
  expect_same(got, ref);
  EXPECT_NEAR(weightedanal.detwts, c.log_factors ? logw : 0.0, 1e-10);
}

INSTANTIATE_TEST_SUITE_P(
    Types, BuildMmmWeights,
    ::testing::Values(WeightCase{"WEIGHT wt residual", [](double w) { return 3.0 * w; }, [](double) { return 1.0; },
                                 false, true},
                      WeightCase{"WEIGHT wt design", [](double) { return 3.0; }, [](double w) { return w; }, true,
                                 false},
                      WeightCase{"WEIGHT wt MACE animal", [](double w) { return 3.0 * 2.0 / w; },
                                 [](double) { return 1.0; }, false, true}),
    [](const auto& info) { return std::string(info.index == 0 ? "Residual" : info.index == 1 ? "Design" : "Mace"); });

// A weight that is zero, negative or not a number is refused when the data
// are recoded, naming the data record, before it reaches the equations.
TEST_F(BuildMmmWeights, WeightsThatGiveNoFactorAreRefused) {
  for (const char* type : {"residual", "MACE animal", "design"}) {
    SCOPED_TRACE(type);
    const Outcome setup = run_setup(par((std::string("WEIGHT wt ") + type).c_str()),
                                    {{"d.dat", data([](int i) { return i == 20 ? 0.0 : weight(i); })},
                                     {"p.ped", ped_text()}});
    ASSERT_TRUE(setup.stopped);
    EXPECT_NE(setup.out.find("): data record 8, trait 1\n       the weight 0 is not a positive number"),
              std::string::npos)
        << setup.out;
  }
}

// A random effect with a relationship inverse the user supplies in
// plant.gin (lower triangle by rows, level codes in plant.codes), taken
// from the file or from a dense copy in memory.
class BuildMmmUserInverse : public BuildMmm, public ::testing::WithParamInterface<bool> {};

TEST_P(BuildMmmUserInverse, UserSuppliedInverse) {
  const bool dense = GetParam();
  std::ostringstream gin, codes, dat;
  gin << (dense ? "1.5 DENSE\n" : "1.5\n");
  Dense k(6);
  for (int r = 1; r <= 6; ++r) {
    codes << r << " " << 100 + r << "\n";
    if (r > 1) {
      gin << r - 1 << " " << r << " -0.5\n";
      k(r - 2, r - 1) = k(r - 1, r - 2) = -0.5;
    }
    gin << r << " " << r << " 2.0\n";
    k(r - 1, r - 1) = 2.0;
  }
  for (const Animal& a : animals())
    if (a.id >= 13) dat << a.id << " " << 101 + a.id % 6 << " " << a.herd << " " << a.y[2] << "\n";
  const std::string par = R"(DATA d.dat
animal
plant 6
herd 3
y
END
ANALYSIS UNI
MODEL
SUBJ animal
FIX herd
RAN plant GIN
TRAIT y -99
END MODEL
VAR plant 1
2.0
VAR residual 1
3.0
)";
  const Outcome setup =
      run_setup(par, {{"d.dat", dat.str()}, {"plant.gin", gin.str()}, {"plant.codes", codes.str()}});
  ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
  EXPECT_EQ(geninverse.gincore.allocated() && geninverse.gincore(1), dense);
  const Assembled got = assemble();

  std::vector<double> ys;
  for (const Animal& a : animals())
    if (a.id >= 13 && a.y[2] != -99) ys.push_back(a.y[2]);
  Reference ref(mmequations.neqns);
  Dense rinv(1);
  rinv(0, 0) = 1.0 / 3.0;
  for (const Animal& a : animals()) {
    if (a.id < 13 || a.y[2] == -99) continue;
    Reference::Record rec;
    rec.y = a.y[2] - mean_of(ys);
    int level = 0;
    for (int l = 1; l <= levels.rn_nlev(1, 1); ++l)
      if (levels.rn_codes(l, 1, 1) == 101 + a.id % 6) level = l;
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0}, {mudmap.rn_start(1) + level, 1.0}};
    ref.subject({rec}, rinv);
  }
  Dense ginv(1);
  ginv(0, 0) = 0.5;
  ref.random(mudmap.rn_start(1), ginv, k);
  expect_same(got, ref);
  expect_same_in_threads(got, ref);
}

INSTANTIATE_TEST_SUITE_P(Routes, BuildMmmUserInverse, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DenseCopyInMemory" : "FromTheFile"; });

// Genetic groups fitted as equations: a record carries its animal's group
// proportions as coefficients of the group equations (with several traits,
// those of its own trait in each group's block).
class BuildMmmGroups : public BuildMmm, public ::testing::WithParamInterface<int> {};

TEST_P(BuildMmmGroups, GeneticGroups) {
  const int nq = GetParam();
  auto share = [](int id) { return std::vector<double>{1.0, 0.0, 0.5, 0.25}[static_cast<std::size_t>(id % 4)]; };
  std::ostringstream ped, dat;
  for (const PedLine& p : pedigree())
    ped << p.id << " " << p.sire << " " << p.dam << " 1 " << 1000 * share(p.id) << " " << 1000 * (1 - share(p.id))
        << "\n";
  for (const Animal& a : animals())
    if (a.id >= 13) dat << a.id << " " << a.herd << " " << a.y[0] << " " << a.y[1] << " " << a.y[2] << "\n";
  std::string par = "DATA d.dat\nanimal\nherd 3\ny1\ny2\ny3\nEND\nPEDS p.ped\n";
  if (nq == 1) {
    par += "ANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nRAN gg\nTRAIT y1 -99\nEND MODEL\n"
           "VAR animal 1\n2.0\nVAR gg 1\n10.0\nVAR residual 1\n3.0\n";
  } else {
    par += std::string("ANALYSIS MUV 3\nMODEL EQ\nSUBJ animal\nFIX herd\nRAN animal NRM\nRAN gg\n"
                       "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
                       "VAR gg 3\n10.0 1.0 0.5\n8.0 0.2\n6.0\n") +
           three_trait_vars;
  }
  par += "SPECIAL\nGENGROUPS gg 2\nEND\n";
  const std::map<std::string, std::string> files{{"d.dat", dat.str()}, {"p.ped", ped.str()}};
  const Outcome setup = run_setup(par, files);
  ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
  const Assembled got = assemble();

  const int kg = geneticgroups.krndggrp, ka = 3 - kg;
  std::vector<double> ys[3];
  for (const Animal& a : animals())
    for (int t = 0; t < nq; ++t)
      if (a.id >= 13 && a.y[t] != -99) ys[t].push_back(a.y[t]);
  const Dense r = nq == 1 ? from_upper(1, {3.0}) : from_upper(3, {3.0, 0.8, 0.4, 2.5, 0.6, 2.0});
  Reference ref(mmequations.neqns);
  for (const Animal& a : animals()) {
    if (a.id < 13) continue;
    std::vector<Reference::Record> recs;
    std::vector<int> traits;
    for (int t = 0; t < nq; ++t) {
      if (a.y[t] == -99) continue;
      Reference::Record rec;
      rec.y = a.y[t] - mean_of(ys[t]);
      rec.design = {{mudmap.fx_start(1, t + 1) + fixed_level(1, t + 1, a.herd), 1.0},
                    {mudmap.rn_start(ka) + nq * (animal_level(ka, a.id) - 1) + t + 1, 1.0}};
      const double p1 = share(a.id);
      if (p1 > 0) rec.design.push_back({mudmap.rn_start(kg) + t + 1, p1});
      if (p1 < 1) rec.design.push_back({mudmap.rn_start(kg) + nq + t + 1, 1 - p1});
      recs.push_back(rec);
      traits.push_back(t);
    }
    if (recs.empty()) continue;
    Dense rs(static_cast<int>(traits.size()));
    for (std::size_t i = 0; i < traits.size(); ++i)
      for (std::size_t j = 0; j < traits.size(); ++j)
        rs(static_cast<int>(i), static_cast<int>(j)) = r(traits[i], traits[j]);
    ref.subject(recs, spd_inverse(rs));
  }
  const Dense ga = nq == 1 ? from_upper(1, {2.0}) : from_upper(3, {2.0, 0.5, 0.3, 1.5, 0.2, 1.0});
  const Dense gg = nq == 1 ? from_upper(1, {10.0}) : from_upper(3, {10.0, 1.0, 0.5, 8.0, 0.2, 6.0});
  Dense id2(2);
  id2(0, 0) = id2(1, 1) = 1.0;
  ref.random(mudmap.rn_start(ka), spd_inverse(ga), spd_inverse(relationship(pedigree(), animal_ids(ka))));
  ref.random(mudmap.rn_start(kg), spd_inverse(gg), id2);
  expect_same(got, ref);
  expect_setup_in_threads(par, files);
}

INSTANTIATE_TEST_SUITE_P(Traits, BuildMmmGroups, ::testing::Values(1, 3),
                         [](const auto& info) { return info.param == 1 ? "OneTrait" : "ThreeTraits"; });

// Random regressions on test days (Legendre polynomials of days 10 .. 90):
// one trait, order 3, whose records' residuals are independent, and two
// traits on one line, order 2 each, their residuals correlated within a
// day, so that the pattern pass forms every subject's residual inverse.
// The pattern of the set-up is that of the dense equations, and the same
// bytes when teams of threads form the subjects three at a time; the log
// determinants of the residual matrices, which the pass sums subject by
// subject, are those of every subject once; and the records recoded by
// teams block by block, in pieces of five records, are those of one thread
// byte for byte, with the key of the recoded data.
struct RrDays {
  static int day(int id, int t) { return 10 + 16 * ((id + 2 * t) % 6); }
  static std::vector<double> legendre(int d, int order) {
    const double x = -1.0 + 2.0 * (d - 10) / 80.0;
    std::vector<double> p = {std::sqrt(0.5), std::sqrt(1.5) * x, std::sqrt(2.5) * 0.5 * (3.0 * x * x - 1.0)};
    p.resize(static_cast<std::size_t>(order));
    return p;
  }
  static double value(int id, int t, int trait) { return 3.0 * trait + 0.3 * ((id * 7 + t) % 5) - 0.1 * t; }
  // Three test days of every animal with records (ids 13 .. 60); dup: the
  // animals whose second line repeats the day of their first.
  static std::string data(int traits, const std::set<int>& dup = {}) {
    std::ostringstream s;
    for (const Animal& a : animals()) {
      if (a.id < 13) continue;
      for (int t = 0; t < 3; ++t) {
        s << a.id << " " << a.herd << " " << day(a.id, t == 1 && dup.count(a.id) ? 0 : t);
        for (int q = 1; q <= traits; ++q) s << " " << value(a.id, t, q);
        s << "\n";
      }
    }
    return s.str();
  }
  static std::string par(int traits) {
    if (traits == 1)
      return "DATA d.dat\nanimal\nherd 3\ndim 300\ny1\nEND\nPEDS p.ped\nANALYSIS RR\nMODEL\nFIX herd\n"
             "RAN animal(3,LEG) NRM\nRRC dim\nTR y1\nEND\nVAR animal 3\n0.6 0.1 0.05\n0.3 0.02\n0.2\n"
             "VAR residual 1 HOM\n0.4\n";
    return "DATA d.dat\nanimal\nherd 3\ndim 300\ny1\ny2\nEND\nPEDS p.ped\nANALYSIS MRR 2\nMODEL EQ\nFIX herd\n"
           "RAN animal(2,LEG) NRM\nRRC dim\nTR y1 1\nTR y2 2\nEND\nVAR animal 4\n0.6 0.1 0.1 0.02\n0.3 0.03 0.05\n"
           "0.5 0.1\n0.2\nVAR residual 2 HOM\n0.4 0.1\n0.5\n";
  }
};

class BuildMmmRrPattern : public BuildMmm, public ::testing::WithParamInterface<int> {};

TEST_P(BuildMmmRrPattern, PatternOfTheDenseEquationsAtAnyNumberOfThreads) {
  // Parameter 3: two traits with the recoded data held in memory.
  const int traits = std::min(GetParam(), 2), order = traits == 1 ? 3 : 2, q = traits * order;
  const std::string par = RrDays::par(traits) + (GetParam() == 3 ? "SPECIAL\nINCORE DATA\nEND\n" : "");
  const std::map<std::string, std::string> files{{"d.dat", RrDays::data(traits)}, {"p.ped", ped_text()}};
  const int before = omp_get_max_threads();
  omp_set_num_threads(1);
  const Outcome setup = run_setup(par, files);
  omp_set_num_threads(before);
  ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
  EXPECT_EQ(options.dat_incore, GetParam() == 3);
  // R of one day: the records of one trait independent, of two correlated.
  const Dense r = traits == 1 ? from_upper(1, {0.4}) : from_upper(2, {0.4, 0.1, 0.5});
  Reference ref(mmequations.neqns);
  int subjects = 0;
  for (const Animal& a : animals()) {
    if (a.id < 13) continue;
    ++subjects;
    std::vector<Reference::Record> recs;
    for (int t = 0; t < 3; ++t)
      for (int trait = 1; trait <= traits; ++trait) {
        Reference::Record rec;
        rec.y = RrDays::value(a.id, t, trait);
        rec.design = {{mudmap.fx_start(1, trait) + fixed_level(1, trait, a.herd), 1.0}};
        if (model.mean(trait)) rec.design.push_back({mmequations.neq_mean(trait), 1.0});
        const std::vector<double> phi = RrDays::legendre(RrDays::day(a.id, t), order);
        for (int k = 1; k <= order; ++k)
          rec.design.push_back({mudmap.rn_start(1) + q * (animal_level(1, a.id) - 1) + (trait - 1) * order + k,
                                phi[static_cast<std::size_t>(k - 1)]});
        recs.push_back(rec);
      }
    // The three days differ: R of the subject is block diagonal by day.
    Dense rs(static_cast<int>(recs.size()));
    for (int t = 0; t < 3; ++t)
      for (int i = 0; i < traits; ++i)
        for (int j = 0; j < traits; ++j) rs(t * traits + i, t * traits + j) = r(i, j);
    ref.subject(recs, spd_inverse(rs));
  }
  const Dense g = traits == 1 ? from_upper(3, {0.6, 0.1, 0.05, 0.3, 0.02, 0.2})
                              : from_upper(4, {0.6, 0.1, 0.1, 0.02, 0.3, 0.03, 0.05, 0.5, 0.1, 0.2});
  ref.random(mudmap.rn_start(1), spd_inverse(g), spd_inverse(relationship(pedigree(), animal_ids(1))));
  expect_pattern_of(ref, true);
  // ln |R| of every subject once: three days of ln |R of a day| (none
  // formed where the records are independent).
  const double logdet = traits == 1 ? 0.0 : 3.0 * subjects * std::log(0.4 * 0.5 - 0.1 * 0.1);
  auto summed = [] { return residualvars.detres.allocated() ? residualvars.detres(1) : 0.0; };
  EXPECT_NEAR(summed(), logdet, 1e-12 * subjects);
  const std::string recoded1 = file_bytes("recoded1.bin"), recoded2 = file_bytes("recoded2.bin");
  const std::uint64_t key = datavecs.recoded_key;
  struct PiecesOfFive {
    std::int64_t before = base::parallel_chunk_size();
    PiecesOfFive() { base::set_parallel_chunk_size(5); }
    ~PiecesOfFive() { base::set_parallel_chunk_size(before); }
  } pieces;
  expect_setup_in_threads(par, files, [&](int threads) {
    EXPECT_NEAR(summed(), logdet, 1e-12 * subjects) << threads << " threads";
    EXPECT_TRUE(file_bytes("recoded1.bin") == recoded1) << threads << " threads";
    EXPECT_TRUE(file_bytes("recoded2.bin") == recoded2) << threads << " threads";
    EXPECT_EQ(datavecs.recoded_key, key) << threads << " threads";
  });
}

INSTANTIATE_TEST_SUITE_P(Traits, BuildMmmRrPattern, ::testing::Values(1, 2, 3), [](const auto& info) {
  return std::string(info.param == 1 ? "OneTrait" : info.param == 2 ? "TwoTraits" : "TwoTraitsDataInMemory");
});

// Two animals (the fourth and the ninth subject, in chunks of their own)
// with two lines on one day: the residual matrix of their records is
// singular. A team of threads that forms the pattern says so once, for the
// first of them, as one thread does.
TEST_F(BuildMmm, RrPatternResidualBelowFullRankSaidOnceForTheFirstSubject) {
  std::vector<int> ids;
  for (const Animal& a : animals())
    if (a.id >= 13) ids.push_back(a.id);
  const std::map<std::string, std::string> files{{"d.dat", RrDays::data(2, {ids[3], ids[8]})}, {"p.ped", ped_text()}};
  const int before = omp_get_max_threads();
  const std::int64_t team_min = pattern_team_min;
  const std::int32_t per_chunk = recoded_chunk_subjects;
  for (const int threads : {1, 4, 16}) {
    pattern_team_min = 0;
    recoded_chunk_subjects = 3;
    omp_set_num_threads(threads);
    const Outcome setup = run_setup(RrDays::par(2), files);
    omp_set_num_threads(before);
    pattern_team_min = team_min;
    recoded_chunk_subjects = per_chunk;
    ASSERT_REFUSAL(setup, "Residual covariance matrix not of full rank");
    const std::string& o = setup.out;
    EXPECT_EQ(o.find("not of full rank"), o.rfind("not of full rank")) << threads << " threads:\n" << o;
    EXPECT_NE(o.find("Individual no.      = 4\n"), std::string::npos) << threads << " threads:\n" << o;
  }
}

// The key of the store's pattern, on which the noted places rest: a change
// of any one subscript changes it, wherever it lies (the first, a middle
// and the last position of each array, the short end of the last piece
// included), and the team that computes it does not.
TEST(StorePatternKey, EverySubscriptCountsAndTheTeamDoesNot) {
  const NumbersBlock numbers_before = numbers;
  constexpr std::int32_t n = 200001, per = 7;
  numbers.nsrow = n;
  sparse = SparseBlock{};
  sparse.maxsub = per * n + 3;
  sparse.ixvec1.allocate(1, n + 1);
  sparse.ixvec2.allocate(1, n + 1);
  for (std::int32_t c = 1; c <= n + 1; ++c) {
    sparse.ixvec1(c) = 1 + std::int64_t{per} * (c - 1);
    sparse.ixvec2(c) = 1 + per * (c - 1);
  }
  sparse.ixsub.allocate(1, sparse.maxsub);
  for (std::int32_t k = 1; k <= sparse.maxsub; ++k) sparse.ixsub(k) = k / per + 2;
  sparse.xspars.allocate(1, std::int64_t{per} * n);
  const int before = omp_get_max_threads();
  auto key_in = [&](int threads) {
    omp_set_num_threads(threads);
    const std::uint64_t k = store_pattern_key();
    omp_set_num_threads(before);
    return k;
  };
  const std::uint64_t key = key_in(1);
  EXPECT_EQ(key_in(4), key);
  EXPECT_EQ(key_in(16), key);
  auto changed = [&](auto& element) {
    ++element;
    const std::uint64_t k1 = key_in(1), k16 = key_in(16);
    --element;
    return k1 != key && k16 == k1;
  };
  for (const std::int32_t c : {1, n / 2, n, n + 1}) {
    EXPECT_TRUE(changed(sparse.ixvec1(c))) << "ixvec1 " << c;
    EXPECT_TRUE(changed(sparse.ixvec2(c))) << "ixvec2 " << c;
  }
  for (const std::int32_t k : {1, sparse.maxsub / 2, sparse.maxsub - 4, sparse.maxsub - 1, sparse.maxsub})
    EXPECT_TRUE(changed(sparse.ixsub(k))) << "ixsub " << k;
  EXPECT_EQ(key_in(16), key);
  sparse = SparseBlock{};
  numbers = numbers_before;
}

}  // namespace
}  // namespace tarsil::testing
