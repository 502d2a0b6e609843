// The average-information matrix (-1/2 B'PB in derivs.devl2) and the
// residuals of the records against dense computations on small models:
// univariate (supernodal and column-wise factor, with and without the
// working variables from relationship-weighted residuals), three traits
// with missing values, repeated records with a PEQ effect, direct and
// maternal effects, a user-supplied relationship inverse, an X-linked
// effect, genetic groups, weighted analyses, a sire model with maternal
// grandsires, and a parameter held fixed; the data pass by a team of
// threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "average_info_dense.h"
#include "repeated_records_dense.h"
#include "xlinked_dense.h"
#include "equations/assembly/buildmmm.h"
#include "equations/recoding/recodedata.h"
#include "estimation/information/average_info.h"
#include "estimation/information/average_info_internal.h"
#include "estimation/information/residuals.h"
#include "likelihood_fixture.h"
#include "linalg/nodes_solve.h"
#include "linalg/qjroutines.h"
#include "output/residual_sums.h"
#include "output/write_randsolns.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/residualvars.h"
#include "state/solutions.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace tarsil::testing {

class AverageInfo : public Likelihood {
 protected:
  // Evaluates the likelihood at the starting values (with the derivative
  // matrices of the covariances), then the matrix.
  static void run_ai() {
    evaluate(1);
    const Outcome o = capture([] { average_info(1); });
    ASSERT_FALSE(o.stopped) << o.stop << o.out;
  }

  // The information matrix again on two and four threads: the same as one
  // (from one thread) to the last bit.
  static void expect_same_ai_by_threads(const base::Vec<double>& one) {
    for (int threads : {2, 4, 16}) {
      omp_set_num_threads(threads);
      const Outcome o = capture([] { average_info(1); });
      EXPECT_FALSE(o.stopped) << o.stop << o.out;
      ASSERT_EQ(derivs.devl2.size(), one.size());
      for (std::int64_t m = one.lbound(); m <= one.ubound(); ++m)
        EXPECT_EQ(derivs.devl2(m), one(m)) << threads << " threads, element " << m;
    }
  }

  static void expect_ai(DenseAi& d) { expect_ai_matrix(d, 1e-9); }

  // The program's residuals of every record, subject by subject.
  static std::vector<double> program_residuals() {
    std::vector<double> e;
    const Outcome o = capture([&] {
      setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
      for (std::int32_t s = 1; s <= numbers.nsubject; ++s) {
        get_recdata(s, 52, 53);
        bool flag = false;
        get_rinv_muv(0, datavecs.icombi, datavecs.nobs, flag);
        get_dvec_muv(0, datavecs.icombi);
        calc_residuals();
        for (std::int32_t i = 1; i <= datavecs.nobs; ++i) e.push_back(datavecs.yvec(i));
      }
      deall_recdata(52, 53);
    });
    EXPECT_FALSE(o.stopped) << o.stop;
    return e;
  }

  static void expect_residuals(const DenseAi& d) {
    const std::vector<double> got = program_residuals();
    const std::vector<double>& want = d.residuals();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "record " << i + 1;
  }

  // Records of trait 1 of the animals, with the design of herd, the mean
  // and the animal (effect 1); subjects the animals.
  static DenseAi uni_records(bool inbred) {
    std::vector<double> ys;
    for (const Animal& a : animals(inbred))
      if (a.id >= 13 && a.y[0] != -99) ys.push_back(a.y[0]);
    DenseAi d;
    int s = 0;
    for (const Animal& a : animals(inbred)) {
      if (a.id < 13 || a.y[0] == -99) continue;
      Reference::Record rec;
      rec.y = a.y[0] - mean_of(ys);
      rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0},
                    {mudmap.rn_start(1) + animal_level(1, a.id), 1.0}};
      if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), 1.0});
      d.record(rec, ++s, 1);
    }
    return d;
  }

  // Three traits with missing values on the inbred data: herd and sex fixed
  // per trait, the animal with the relationship inverse.
  static std::string three_trait_par() {
    return std::string(data_columns) +
           "ANALYSIS MUV 3\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
           "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
           "VAR animal 3\n2.0 0.5 0.3\n1.5 0.2\n1.0\nVAR residual 3\n3.0 0.8 0.4\n2.5 0.6\n2.0\n";
  }

  // Records of the three-trait model, with the design of herd, sex, the
  // means and the animal (effect 1); subjects the animals.
  static DenseAi three_trait_records() {
    const std::array<double, 3> means = trait_means(true);
    DenseAi d;
    int s = 0;
    for (const Animal& a : animals(true)) {
      if (a.id < 13) continue;
      ++s;
      for (int t = 0; t < 3; ++t) {
        if (a.y[t] == -99) continue;
        const int q = t + 1;
        Reference::Record rec;
        rec.y = a.y[t] - means[static_cast<std::size_t>(t)];
        rec.design = {{mudmap.fx_start(1, q) + fixed_level(1, q, a.herd), 1.0},
                      {mudmap.fx_start(2, q) + fixed_level(2, q, a.sex), 1.0},
                      {mudmap.rn_start(1) + 3 * (animal_level(1, a.id) - 1) + q, 1.0}};
        if (model.mean(q)) rec.design.push_back({mmequations.neq_mean(q), 1.0});
        d.record(rec, s, q);
      }
    }
    return d;
  }
};

// Univariate animal model: pedigree with and without inbreeding, the
// supernodal and the column-wise factor, working variables from the
// solutions and (--super) from the relationship-weighted residual sums.
class AverageInfoUni : public AverageInfo, public ::testing::WithParamInterface<std::tuple<bool, bool, bool>> {};

TEST_P(AverageInfoUni, AnimalModel) {
  const auto [inbred, column, super] = GetParam();
  const std::string par = std::string(data_columns) +
                          "ANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
                          "VAR animal 1\n2.0\nVAR residual 1\n3.0\n";
  std::vector<std::string> extra;
  if (column) extra.push_back("--old");
  if (super) extra.push_back("--super");
  set_up(par, {{"d.dat", data_text(inbred)}, {"p.ped", ped_text(inbred)}}, extra);
  EXPECT_EQ(options.superai, super);
  run_ai();
  DenseAi d = uni_records(inbred);
  d.effect(1, mudmap.rn_start(1), relationship(pedigree(inbred), animal_ids(1)));
  expect_ai(d);
  expect_residuals(d);
  // A second call at the same point gives the same matrix.
  const base::Vec<double> first = derivs.devl2;
  const Outcome o = capture([] { average_info(999); });
  ASSERT_FALSE(o.stopped) << o.stop;
  for (std::int64_t m = first.lbound(); m <= first.ubound(); ++m) EXPECT_EQ(derivs.devl2(m), first(m));
  EXPECT_FALSE(derivs.dypy2.allocated());
}

INSTANTIATE_TEST_SUITE_P(Roads, AverageInfoUni,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Inbred" : "NotInbred") +
                                  (std::get<1>(info.param) ? "ColumnWise" : "Supernodal") +
                                  (std::get<2>(info.param) ? "Super" : "Solutions");
                         });

// A parameter held fixed has a zero row and column; the others are as
// they were.
TEST_F(AverageInfo, ParameterHeldFixed) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
                          "VAR animal 1\n2.0\nVAR residual 1\n3.0\n";
  set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  run_ai();
  const base::Vec<double> all = derivs.devl2;
  options.fixvariances = true;
  options.details = true;
  ASSERT_TRUE(fixparameters.fixcovparm.allocated());
  fixparameters.fixcovparm(2) = true;
  const Outcome o = capture([] { average_info(1); });
  ASSERT_FALSE(o.stopped) << o.stop;
  EXPECT_NE(o.out.find(" reduced brx 1 1"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" end of ainfo: brx F"), std::string::npos) << o.out;
  EXPECT_EQ(derivs.devl2(ihmssf(1, 2, 2)), 0.0);
  EXPECT_EQ(derivs.devl2(ihmssf(2, 2, 2)), 0.0);
  EXPECT_NEAR(derivs.devl2(ihmssf(1, 1, 2)), all(ihmssf(1, 1, 2)), 1e-12 * std::abs(all(ihmssf(1, 1, 2))));
  fixparameters.fixcovparm.fill(false);
  options.fixvariances = options.details = false;
}

// Three traits with missing values (several trait combinations).
TEST_F(AverageInfo, MultivariateWithMissingTraits) {
  const std::string par = three_trait_par();
  set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  run_ai();
  DenseAi d = three_trait_records();
  EXPECT_GT(combinations.ncombi, 1);
  d.effect(1, mudmap.rn_start(1), relationship(pedigree(true), animal_ids(1)));
  expect_ai(d);
  expect_residuals(d);
}

// The data pass by a team of threads (the reading thread and one or three
// adding threads, batches of a few records so that they change roles many
// times; then with the team's limit raised, up to fifteen adding threads;
// then every thread forming chunks, with bins of equations from one per
// thread to one per equation) on the three-trait model: the same matrix as
// in one thread to the last bit, and the dense reference.
TEST_F(AverageInfo, DataPassByThreads) {
  const std::string par = three_trait_par();
  set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  const int before = omp_get_max_threads();
  omp_set_num_threads(1);
  run_ai();
  const base::Vec<double> one = derivs.devl2;
  const std::int64_t grain = averinfo::parallel_pass_min;
  const std::size_t batch = averinfo::pass_batch_records;
  ASSERT_GT(numbers.nsubject, 10);
  averinfo::parallel_pass_min = numbers.nsubject - 1;
  averinfo::pass_batch_records = 5;
  expect_same_ai_by_threads(one);
  const int most = averinfo::pass_team_max;
  averinfo::pass_team_max = 16;
  expect_same_ai_by_threads(one);
  averinfo::pass_team_max = most;
  // Every thread of the team reading and forming subjects, in chunks of
  // three subjects (many rounds of chunks, taken by the threads in any
  // order).
  const std::int32_t per_chunk = recoded_chunk_subjects;
  recoded_chunk_subjects = 3;
  expect_same_ai_by_threads(one);
  // The kept records' design positions in one bin per thread, and in bins
  // of one equation each (the adding threads' runs of bins cut anew for
  // every round or batch), on both team roads: every thread forming
  // chunks, and (the listing of details asked for, which keeps the
  // forming in the calling thread) one thread forming batches of five
  // records while the others add.
  const int bins = averinfo::pass_bins_per_thread;
  for (const int per_thread : {1, 1 << 20}) {
    averinfo::pass_bins_per_thread = per_thread;
    expect_same_ai_by_threads(one);
    options.details = true;
    expect_same_ai_by_threads(one);
    options.details = false;
  }
  averinfo::pass_bins_per_thread = bins;
  recoded_chunk_subjects = per_chunk;
  averinfo::parallel_pass_min = grain;
  averinfo::pass_batch_records = batch;
  omp_set_num_threads(before);
  DenseAi d = three_trait_records();
  d.effect(1, mudmap.rn_start(1), relationship(pedigree(true), animal_ids(1)));
  expect_ai(d);
}

// The room of the pass by a team whose every thread forms subjects, on the
// plan of a one-trait test day (16,210 subjects of about ten records in 32
// chunks of 512, seven parameters, nine effects a record): both rounds of
// the 32 chunks are held at 4 threads and at 16, so that the room of 16
// threads stays within a tenth of that of 4; and at any team the threads'
// binning arrays take less than a tenth of the room of the batches.
TEST(AverageInfoRoom, DoesNotGrowWithTheThreadsBeyondTheWork) {
  const averinfo::PassRoom four = averinfo::pass_room(4, 32, 162272.0, 7, 9);
  const averinfo::PassRoom sixteen = averinfo::pass_room(16, 32, 162272.0, 7, 9);
  ASSERT_EQ(four.batches, 32U);
  ASSERT_EQ(sixteen.batches, 32U);
  // A batch: 1.25 times 5,071 records and 16 more (6,355), 2 x 7 doubles
  // and 9 positions of 16 bytes a record.
  const double batch = 6355.0 * (2 * 7 * 8 + 9 * 16);
  EXPECT_NEAR(static_cast<double>(four.bytes()), 32 * batch + 4 * 6355.0 * 9 * 4, 1.0);
  EXPECT_LE(static_cast<double>(sixteen.bytes()), 1.10 * static_cast<double>(four.bytes()));
  EXPECT_LT(static_cast<double>(sixteen.bytes()) - 32 * batch, 0.1 * 32 * batch);
}

// Residuals.dat of the three-trait model written by one thread and by
// teams of 4 and 16 threads forming the lines in chunks of three subjects:
// the same file and sums of squares to the last bit, and the residuals of
// the dense solution of the equations.
TEST_F(AverageInfo, ResidualLinesByThreads) {
  set_up(three_trait_par(), {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  const int before = omp_get_max_threads();
  omp_set_num_threads(1);
  run_ai();
  if (!solutions.solsave.allocated()) solutions.solsave = solutions.solns;
  auto written = [](int threads) {
    omp_set_num_threads(threads);
    const Outcome o = capture([] { write_residuals(true); });
    EXPECT_FALSE(o.stopped) << o.stop << o.out;
    std::ifstream in("Residuals.dat");
    std::stringstream text;
    text << in.rdbuf();
    return std::pair{text.str(), residual_sums.line};
  };
  const auto one = written(1);
  const std::int64_t grain = residual_lines_team_min;
  const std::int32_t per_chunk = recoded_chunk_subjects;
  residual_lines_team_min = 0;
  recoded_chunk_subjects = 3;
  ASSERT_GT(numbers.nsubject, 6);
  for (int threads : {4, 16}) {
    const auto many = written(threads);
    EXPECT_EQ(many.first, one.first) << threads << " threads";
    EXPECT_EQ(many.second, one.second) << threads << " threads";
  }
  residual_lines_team_min = grain;
  recoded_chunk_subjects = per_chunk;
  omp_set_num_threads(before);
  // The residual column against the dense solution (six digits written).
  DenseAi d = three_trait_records();
  d.effect(1, mudmap.rn_start(1), relationship(pedigree(true), animal_ids(1)));
  d.compute();
  const std::vector<double>& want = d.residuals();
  std::istringstream lines(one.first);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));  // the heading
  std::size_t k = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(k, want.size());
    const double e = std::stod(line.substr(0, 16));
    EXPECT_NEAR(e, want[k], 1e-5 * std::abs(want[k]) + 1e-9) << "record " << k + 1;
    ++k;
  }
  EXPECT_EQ(k, want.size());
}

// The solve of the working variables' right-hand sides through the factor
// by subtrees of the supernode tree (the order lowered so that it runs on
// the three-trait model, the rows below a supernode in pieces of three
// rows): the same matrix with one, two and four threads to the last bit,
// and the dense reference.
TEST_F(AverageInfo, SolveThroughTheFactorByThreads) {
  const std::string par = three_trait_par();
  set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  const int before = omp_get_max_threads();
  const std::int32_t order = nodes_solve::parallel_min, rows = nodes_solve::row_block;
  const std::int64_t work = nodes_solve::team_work_min;
  nodes_solve::parallel_min = 0;
  nodes_solve::row_block = 3;
  nodes_solve::team_work_min = 0;
  omp_set_num_threads(1);
  run_ai();
  EXPECT_GT(sparse.nnode, 1);  // a supernode partition to cut
  const base::Vec<double> one = derivs.devl2;
  expect_same_ai_by_threads(one);
  nodes_solve::parallel_min = order;
  nodes_solve::row_block = rows;
  nodes_solve::team_work_min = work;
  omp_set_num_threads(before);
  DenseAi d = three_trait_records();
  d.effect(1, mudmap.rn_start(1), relationship(pedigree(true), animal_ids(1)));
  expect_ai(d);
}

// Repeated records with a permanent environmental effect carried by the
// residual covariances (PEQ).
TEST_F(AverageInfo, RepeatedRecordsWithPermanentEnvironment) {
  const std::vector<RepeatedRecord> reps = repeated_records();
  const std::string dat = repeated_records_text(reps);
  const std::string par =
      "DATA d.dat\nanimal\npe 100\nherd 3\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\n"
      "RAN pe PEQ\nTRAIT y -99\nEND MODEL\nVAR animal 1\n2.0\nVAR pe 1\n1.0\nVAR residual 1\n3.0\n";
  set_up(par, {{"d.dat", dat}, {"p.ped", ped_text(true)}});
  ASSERT_GE(residualvars.krndpeq, 1);
  run_ai();
  DenseAi d;
  add_repeated_records(d, reps);
  expect_ai(d);
  expect_residuals(d);
}

// Direct and maternal genetic effects with one covariance matrix.
TEST_F(AverageInfo, DirectAndMaternalEffects) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nRAN dam NRM\nTRAIT y1 -99\nEND MODEL\n"
                          "VAR animal+dam 2\n2.0 0.5\n1.0\nVAR residual 1\n3.0\n";
  for (const bool super : {false, true}) {
    SCOPED_TRACE(super ? "--super" : "solutions");
    set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}},
           super ? std::vector<std::string>{"--super"} : std::vector<std::string>{});
    run_ai();
    std::vector<double> ys;
    for (const Animal& a : animals(true))
      if (a.id >= 13 && a.y[0] != -99) ys.push_back(a.y[0]);
    const int k = model.nranno(1, 1);
    ASSERT_EQ(model.krfit(k), 2);
    DenseAi d;
    int s = 0;
    for (const Animal& a : animals(true)) {
      if (a.id < 13 || a.y[0] == -99) continue;
      Reference::Record rec;
      rec.y = a.y[0] - mean_of(ys);
      rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0},
                    {mudmap.rn_start(k) + 2 * (animal_level(k, a.id) - 1) + 1, 1.0},
                    {mudmap.rn_start(k) + 2 * (animal_level(k, a.dam) - 1) + 2, 1.0}};
      if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), 1.0});
      d.record(rec, ++s, 1);
    }
    d.effect(k, mudmap.rn_start(k), relationship(pedigree(true), animal_ids(k)));
    expect_ai(d);
    expect_residuals(d);
  }
}

// A relationship matrix supplied by its inverse (GIN): the working
// variables from the solutions and, with --super, from the residual sums
// carried through the relationship matrix.
TEST_F(AverageInfo, UserSuppliedRelationshipInverse) {
  const std::string par =
      "DATA d.dat\nanimal\nplant 6\nherd 3\ny\nEND\nANALYSIS UNI\nMODEL\nSUBJ animal\nFIX herd\nRAN plant GIN\n"
      "TRAIT y -99\nEND MODEL\nVAR plant 1\n1.5\nVAR residual 1\n3.0\n";
  std::ostringstream gin, codes, dat;
  gin << "0.0\n";
  Dense k(6);
  for (int r = 1; r <= 6; ++r) {
    codes << r << " " << 100 + r << "\n";
    if (r > 1) gin << r - 1 << " " << r << " -0.5\n";
    gin << r << " " << r << " 2.0\n";
    k(r - 1, r - 1) = 2.0;
    if (r > 1) k(r - 2, r - 1) = k(r - 1, r - 2) = -0.5;
  }
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13) dat << a.id << " " << 101 + a.id % 6 << " " << a.herd << " " << a.y[0] << "\n";
  for (const bool super : {false, true}) {
    SCOPED_TRACE(super ? "--super" : "solutions");
    set_up(par, {{"d.dat", dat.str()}, {"plant.gin", gin.str()}, {"plant.codes", codes.str()}},
           super ? std::vector<std::string>{"--super"} : std::vector<std::string>{});
    run_ai();
    std::vector<double> ys;
    for (const Animal& a : animals(true))
      if (a.id >= 13 && a.y[0] != -99) ys.push_back(a.y[0]);
    DenseAi d;
    int s = 0;
    for (const Animal& a : animals(true)) {
      if (a.id < 13 || a.y[0] == -99) continue;
      Reference::Record rec;
      rec.y = a.y[0] - mean_of(ys);
      int level = 0;
      for (int l = 1; l <= levels.rn_nlev(1, 1); ++l)
        if (levels.rn_codes(l, 1, 1) == 101 + a.id % 6) level = l;
      rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0}, {mudmap.rn_start(1) + level, 1.0}};
      if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), 1.0});
      d.record(rec, ++s, 1);
    }
    d.effect(1, mudmap.rn_start(1), spd_inverse(k));
    expect_ai(d);
    expect_residuals(d);
  }
}

// Genetic groups fitted as random equations (one or three traits): a record
// carries its animal's group proportions as coefficients of the group
// equations of its trait.
class AverageInfoGroups : public AverageInfo, public ::testing::WithParamInterface<int> {};

TEST_P(AverageInfoGroups, GeneticGroups) {
  const int nq = GetParam();
  auto share = [](int id) { return std::vector<double>{1.0, 0.0, 0.5, 0.25}[static_cast<std::size_t>(id % 4)]; };
  std::ostringstream ped, dat;
  for (const PedLine& p : pedigree(true))
    ped << p.id << " " << p.sire << " " << p.dam << " 1 " << 1000 * share(p.id) << " " << 1000 * (1 - share(p.id))
        << "\n";
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13) dat << a.id << " " << a.herd << " " << a.y[0] << " " << a.y[1] << " " << a.y[2] << "\n";
  std::string par = "DATA d.dat\nanimal\nherd 3\ny1\ny2\ny3\nEND\nPEDS p.ped\n";
  if (nq == 1) {
    par += "ANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nRAN gg\nTRAIT y1 -99\nEND MODEL\n"
           "VAR animal 1\n2.0\nVAR gg 1\n10.0\nVAR residual 1\n3.0\n";
  } else {
    par += "ANALYSIS MUV 3\nMODEL EQ\nSUBJ animal\nFIX herd\nRAN animal NRM\nRAN gg\n"
           "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
           "VAR gg 3\n10.0 1.0 0.5\n8.0 0.2\n6.0\nVAR animal 3\n2.0 0.5 0.3\n1.5 0.2\n1.0\n"
           "VAR residual 3\n3.0 0.8 0.4\n2.5 0.6\n2.0\n";
  }
  par += "SPECIAL\nGENGROUPS gg 2\nEND\n";
  set_up(par, {{"d.dat", dat.str()}, {"p.ped", ped.str()}});
  ASSERT_TRUE(geneticgroups.gengroups);
  run_ai();
  const int kg = geneticgroups.krndggrp, ka = 3 - kg;
  std::vector<double> ys[3];
  for (const Animal& a : animals(true))
    for (int t = 0; t < nq; ++t)
      if (a.id >= 13 && a.y[t] != -99) ys[t].push_back(a.y[t]);
  DenseAi d;
  int s = 0;
  for (const Animal& a : animals(true)) {
    if (a.id < 13) continue;
    ++s;
    for (int t = 0; t < nq; ++t) {
      if (a.y[t] == -99) continue;
      Reference::Record rec;
      rec.y = a.y[t] - mean_of(ys[t]);
      rec.design = {{mudmap.fx_start(1, t + 1) + fixed_level(1, t + 1, a.herd), 1.0},
                    {mudmap.rn_start(ka) + nq * (animal_level(ka, a.id) - 1) + t + 1, 1.0}};
      const double p1 = share(a.id);
      if (p1 > 0) rec.design.push_back({mudmap.rn_start(kg) + t + 1, p1});
      if (p1 < 1) rec.design.push_back({mudmap.rn_start(kg) + nq + t + 1, 1 - p1});
      d.record(rec, s, t + 1);
    }
  }
  Dense id2(2);
  id2(0, 0) = id2(1, 1) = 1.0;
  d.effect(ka, mudmap.rn_start(ka), relationship(pedigree(true), animal_ids(ka)));
  d.effect(kg, mudmap.rn_start(kg), id2);
  expect_ai(d);
  expect_residuals(d);
}

INSTANTIATE_TEST_SUITE_P(Traits, AverageInfoGroups, ::testing::Values(1, 3),
                         [](const auto& info) { return info.param == 1 ? "OneTrait" : "ThreeTraits"; });

// Weighted analyses: residual variances scaled by the weights ("covres")
// and design coefficients scaled by them ("design").
class AverageInfoWeights : public AverageInfo, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(AverageInfoWeights, RecordsScaledByTheirWeights) {
  const auto [design, super] = GetParam();
  auto weight = [](int i) { return 0.5 + (i % 4) * 0.25; };
  std::ostringstream dat;
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13) dat << a.id << " " << a.herd << " " << a.sex << " " << weight(a.id) << " " << a.y[2] << "\n";
  const std::string par = std::string("DATA d.dat\nanimal\nherd 3\nsex 2\nwt\ny\nEND\nPEDS p.ped\nANALYSIS UNI\n") +
                          "MODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y -99\nEND MODEL\nVAR animal 1\n2.0\n"
                          "VAR residual 1\n3.0\nSPECIAL\nWEIGHT wt " +
                          (design ? "design" : "residual") + "\nEND\n";
  set_up(par, {{"d.dat", dat.str()}, {"p.ped", ped_text(true)}},
         super ? std::vector<std::string>{"--super"} : std::vector<std::string>{});
  ASSERT_TRUE(options.weighted);
  const double detwts = (evaluate(1), weightedanal.detwts);
  const Outcome o = capture([] { average_info(1); });
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  EXPECT_EQ(weightedanal.detwts, detwts);
  std::vector<double> ys;
  for (const Animal& a : animals(true))
    if (a.id >= 13 && a.y[2] != -99) ys.push_back(a.y[2]);
  DenseAi d;
  int s = 0;
  for (const Animal& a : animals(true)) {
    if (a.id < 13 || a.y[2] == -99) continue;
    const double w = weight(a.id), f = design ? w : 1.0;
    Reference::Record rec;
    rec.y = design ? a.y[2] : a.y[2] - mean_of(ys);
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), f},
                  {mudmap.fx_start(2, 1) + fixed_level(2, 1, a.sex), f},
                  {mudmap.rn_start(1) + animal_level(1, a.id), f}};
    d.record(rec, ++s, 1, design ? 1.0 : w);
  }
  d.effect(1, mudmap.rn_start(1), relationship(pedigree(true), animal_ids(1)));
  expect_ai(d);
}

INSTANTIATE_TEST_SUITE_P(Types, AverageInfoWeights, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Design" : "Residual") +
                                  (std::get<1>(info.param) ? "Super" : "Solutions");
                         });

// An X-linked effect of the animal beside its autosomal effect.
TEST_F(AverageInfo, XLinkedEffect) {
  std::ostringstream ped, dat;
  for (const PedLine& p : pedigree(true)) ped << p.id << " " << p.sire << " " << p.dam << " " << sex_of(p.id) << "\n";
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13) dat << a.id << " " << a.id << " " << a.herd << " " << a.y[0] << "\n";
  const std::string par = "DATA d.dat\nanimal\nanimalx\nherd 3\ny1\nEND\nPEDS p.ped +SEX\n"
                          "ANALYSIS UNI\nMODEL\nSUBJ animal\nFIX herd\nRAN animal NRM\nRAN animalx SEX\n"
                          "TRAIT y1 -99\nEND MODEL\nVAR animal 1\n2.0\nVAR animalx 1\n1.0\nVAR residual 1\n3.0\n";
  for (const bool super : {false, true}) {
    SCOPED_TRACE(super ? "--super" : "solutions");
    set_up(par, {{"d.dat", dat.str()}, {"p.ped", ped.str()}},
           super ? std::vector<std::string>{"--super"} : std::vector<std::string>{});
    run_ai();
    std::vector<double> ys;
    for (const Animal& a : animals(true))
      if (a.id >= 13 && a.y[0] != -99) ys.push_back(a.y[0]);
    DenseAi d;
    int s = 0;
    for (const Animal& a : animals(true)) {
      if (a.id < 13 || a.y[0] == -99) continue;
      Reference::Record rec;
      rec.y = a.y[0] - mean_of(ys);
      rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0},
                    {mudmap.rn_start(1) + animal_level(1, a.id), 1.0},
                    {mudmap.rn_start(2) + animal_level(2, a.id), 1.0}};
      if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), 1.0});
      d.record(rec, ++s, 1);
    }
    d.effect(1, mudmap.rn_start(1), relationship(pedigree(true), animal_ids(1)));
    d.effect(2, mudmap.rn_start(2), xlinked(pedigree(true), animal_ids(2)));
    expect_ai(d);
    expect_residuals(d);
  }
}

// The relationship matrix of a sire model by the tabular method: a sire
// is half its sire plus a quarter of its maternal grandsire plus its own
// Mendelian term (11/16 with both known, 12/16 or 15/16 with one).
struct SireLine {
  int id, sire, mgs;
};

inline Dense sire_relationship(const std::vector<SireLine>& ped, const std::vector<int>& ids) {
  std::map<int, int> at;
  for (std::size_t i = 0; i < ped.size(); ++i) at[ped[i].id] = static_cast<int>(i);
  const int n = static_cast<int>(ped.size());
  Dense a(n);
  for (int i = 0; i < n; ++i) {
    std::vector<std::pair<int, double>> c;
    double d = 1.0;
    if (ped[static_cast<std::size_t>(i)].sire > 0) {
      c.push_back({at.at(ped[static_cast<std::size_t>(i)].sire), 0.5});
      d -= 0.25;
    }
    if (ped[static_cast<std::size_t>(i)].mgs > 0) {
      c.push_back({at.at(ped[static_cast<std::size_t>(i)].mgs), 0.25});
      d -= 1.0 / 16;
    }
    for (int j = 0; j < i; ++j) {
      double v = 0.0;
      for (auto [p, w] : c) v += w * a(p, j);
      a(i, j) = a(j, i) = v;
    }
    double v = d;
    for (auto [p, w] : c)
      for (auto [q, x] : c) v += w * x * a(p, q);
    a(i, i) = v;
  }
  Dense out(static_cast<int>(ids.size()));
  for (std::size_t i = 0; i < ids.size(); ++i)
    for (std::size_t j = 0; j < ids.size(); ++j)
      out(static_cast<int>(i), static_cast<int>(j)) = a(at.at(ids[i]), at.at(ids[j]));
  return out;
}

// A sire model: records on the progeny of twelve sires, the sires related
// through their sires and maternal grandsires (SIRE pedigree); working
// variables from the solutions and (--super) from the relationship-weighted
// residual sums.
class AverageInfoSire : public AverageInfo, public ::testing::WithParamInterface<bool> {};

TEST_P(AverageInfoSire, SiresAndMaternalGrandsires) {
  const bool super = GetParam();
  const std::vector<SireLine> ped = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 1, 2},  {5, 1, 3},  {6, 2, 0},
                                     {7, 4, 3}, {8, 5, 1}, {9, 4, 6}, {10, 7, 5}, {11, 0, 2}, {12, 9, 8}};
  auto sire_of = [](int id) { return 1 + (id * 5) % 12; };
  std::ostringstream pt, dat;
  for (const SireLine& l : ped) pt << l.id << " " << l.sire << " " << l.mgs << "\n";
  dat.precision(17);
  for (const Animal& a : animals(false))
    if (a.id >= 13) dat << sire_of(a.id) << " " << a.herd << " " << a.y[0] << "\n";
  const std::string par = "DATA d.dat\nsire\nherd 3\ny\nEND\nPEDS s.ped SIRE\nANALYSIS UNI\nMODEL\nFIX herd\n"
                          "RAN sire NRM\nTRAIT y -99\nEND MODEL\nVAR sire 1\n0.5\nVAR residual 1\n3.0\n";
  set_up(par, {{"d.dat", dat.str()}, {"s.ped", pt.str()}},
         super ? std::vector<std::string>{"--super"} : std::vector<std::string>{});
  ASSERT_TRUE(options.siremodel);
  EXPECT_EQ(options.superai, super);
  run_ai();
  std::vector<double> ys;
  for (const Animal& a : animals(false))
    if (a.id >= 13 && a.y[0] != -99) ys.push_back(a.y[0]);
  DenseAi d;
  int s = 0;
  for (const Animal& a : animals(false)) {
    if (a.id < 13 || a.y[0] == -99) continue;
    Reference::Record rec;
    rec.y = a.y[0] - mean_of(ys);
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0},
                  {mudmap.rn_start(1) + animal_level(1, sire_of(a.id)), 1.0}};
    if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), 1.0});
    d.record(rec, ++s, 1);
  }
  d.effect(1, mudmap.rn_start(1), sire_relationship(ped, animal_ids(1)));
  expect_ai(d);
  expect_residuals(d);
}

INSTANTIATE_TEST_SUITE_P(Roads, AverageInfoSire, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Super" : "Solutions"); });

}  // namespace tarsil::testing
