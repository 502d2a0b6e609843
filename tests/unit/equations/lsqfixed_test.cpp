// Least squares on the fixed effects: the dependencies found and the rank
// of the fixed part, against hand-worked cases and an independent dense
// rank of X'X.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/stops.h"
#include "eqfixture.h"
#include "equations/numbering/equation_nos.h"
#include "equations/numbering/lsqfixed.h"
#include "equations/recoding/recodedata.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/filenames.h"
#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using V = std::vector<std::int32_t>;

// One record of the design: for each trait's fixed effect its level, the
// covariable values, the trait.
struct Rec {
  std::int32_t trait = 1;
  std::vector<std::int32_t> level;
  std::vector<double> cov;
};

class LsqFixed : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_equation_state();
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    reset_equation_state();
  }

  // Row numbers and values of one record's design row, as the pass takes
  // them from the recoded data (covariables without nesting).
  static void design(const Rec& r, std::vector<std::int32_t>& rows, std::vector<double>& vals) {
    rows.clear();
    vals.clear();
    const std::int32_t q = r.trait;
    for (std::size_t j = 0; j < r.level.size(); ++j) {
      rows.push_back(mudmap.fx_start(static_cast<std::int32_t>(j + 1), q) + r.level[j]);
      vals.push_back(1.0);
    }
    for (std::size_t j = 0; j < r.cov.size(); ++j) {
      if (r.cov[j] == 0.0) continue;
      rows.push_back(mudmap.cv_start(static_cast<std::int32_t>(j + 1), q) + 1);
      vals.push_back(r.cov[j]);
    }
    if (model.mean(q)) {
      rows.push_back(lsqfixed::mean_row(q));
      vals.push_back(1.0);
    }
  }

  static void run(const std::vector<Rec>& recs, bool direct = false) {
    lsqfixed::start_pass();
    std::vector<std::int32_t> rows;
    std::vector<double> vals;
    for (const Rec& r : recs) {
      design(r, rows, vals);
      lsqfixed::add_design_row(rows, vals);
    }
    if (direct)
      lsqfixed::finish_pass_direct();
    else
      lsqfixed::finish_pass();
  }

  // Rank of X'X over the rows of the pass not in skip, by the eigenvalues
  // of the dense matrix (relative tolerance).
  static std::int32_t dense_rank(const std::vector<Rec>& recs, const std::vector<bool>& keep) {
    std::int32_t nmean = 0;
    for (std::int32_t q = 1; q <= numbers.nq; ++q) nmean += model.mean(q) ? 1 : 0;
    const std::int32_t r1 = 1 - nmean;
    const std::int32_t r2 = mmequations.neq_cov + mmequations.neq_fix;
    std::vector<std::int32_t> index;  // pass row -> dense index, -1 dropped
    std::int32_t n = 0;
    for (std::int32_t r = r1; r <= r2; ++r) index.push_back(keep[static_cast<std::size_t>(r - r1)] ? n++ : -1);
    if (n == 0) return 0;
    std::vector<double> a(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
    std::vector<std::int32_t> rows;
    std::vector<double> vals;
    for (const Rec& rec : recs) {
      design(rec, rows, vals);
      for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < rows.size(); ++j) {
          const std::int32_t di = index[static_cast<std::size_t>(rows[i] - r1)];
          const std::int32_t dj = index[static_cast<std::size_t>(rows[j] - r1)];
          if (di >= 0 && dj >= 0) a[static_cast<std::size_t>(di + dj * n)] += vals[i] * vals[j];
        }
    }
    std::vector<double> w(static_cast<std::size_t>(n));
    int lwork = -1, info = 0;
    double query = 0;
    dsyev_("N", "U", &n, a.data(), &n, w.data(), &query, &lwork, &info, 1, 1);
    lwork = static_cast<int>(query);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dsyev_("N", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
    EXPECT_EQ(info, 0);
    const double big = std::max(std::abs(w.front()), std::abs(w.back()));
    std::int32_t rank = 0;
    for (double x : w)
      if (x > 1e-9 * big) ++rank;
    return rank;
  }

  // The rank of the whole fixed part, and the rank of the part that stays
  // after zeroing, which must be of full rank.
  static void check_against_dense(const std::vector<Rec>& recs) {
    std::int32_t nmean = 0;
    for (std::int32_t q = 1; q <= numbers.nq; ++q) nmean += model.mean(q) ? 1 : 0;
    const std::int32_t r1 = 1 - nmean;
    const std::int32_t r2 = mmequations.neq_cov + mmequations.neq_fix;
    const auto nrow = static_cast<std::size_t>(r2 - r1 + 1);
    const std::int32_t listed = mmequations.nzero;
    const std::vector<std::int32_t> before = zero_list();
    run(recs);
    // The rank of the part left after the model's own zeroing.
    std::vector<bool> keep(nrow, true);
    for (std::int32_t e : before) keep[static_cast<std::size_t>(e - r1)] = false;
    EXPECT_EQ(numbers.nrankx, dense_rank(recs, keep));
    // Rows kept by the pass are independent, and every row is either kept
    // or set to zero.
    std::vector<bool> kept(nrow, true);
    for (std::int32_t r = r1; r <= r2; ++r)
      if (solutions.setzero(r)) kept[static_cast<std::size_t>(r - r1)] = false;
    std::int32_t nkept = 0;
    for (bool b : kept) nkept += b ? 1 : 0;
    EXPECT_EQ(nkept, numbers.nrankx);
    EXPECT_EQ(dense_rank(recs, kept), nkept);
    EXPECT_EQ(mmequations.nzero - listed + nkept + listed, static_cast<std::int32_t>(nrow));
  }

  TempDir dir_;
  std::filesystem::path old_;
};

// A fixed effect confounded with another: with a mean, level 1 of both is
// zeroed by rule and level 2 of the second is found dependent.
TEST_F(LsqFixed, ConfoundedFixedEffect) {
  set_model({{true, {{"A", {1, 2}}, {"B", {7, 8}}}, {}}}, {});
  equation_nos();  // A: 1, 2; B: 3, 4; mean 5
  ASSERT_EQ(zero_list(), (V{1, 3}));
  const std::vector<Rec> recs = {{1, {1, 1}, {}}, {1, {2, 2}, {}}, {1, {2, 2}, {}}, {1, {1, 1}, {}}};
  ::testing::internal::CaptureStdout();
  run(recs);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(zero_list(), (V{1, 3, 4}));
  EXPECT_EQ(numbers.nrankx, 2);
  EXPECT_NE(out.find("Least squares of the fixed effects: equation 4 depends on those before it"), std::string::npos) << out;
}

// A level without records is dependent; without a mean the first effect
// keeps all its levels.
TEST_F(LsqFixed, EmptyLevel) {
  set_model({{false, {{"A", {1, 2, 3}}, {"B", {1, 2}}}, {}}}, {});
  equation_nos();  // A: 1..3; B: 4, 5
  ASSERT_EQ(zero_list(), (V{4}));
  const std::vector<Rec> recs = {{1, {1, 1}, {}}, {1, {1, 2}, {}}, {1, {3, 2}, {}}, {1, {3, 1}, {}}};
  ::testing::internal::CaptureStdout();
  check_against_dense(recs);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(zero_list(), (V{4, 2}));
  EXPECT_EQ(numbers.nrankx, 3);
}

// The overall mean is absorbed first and carries its elements: a
// covariable equal to 1 on every record is then dependent on it (with the
// caution), and the rank counts the two once.
TEST_F(LsqFixed, MeanAbsorbedFirst) {
  set_model({{true, {}, {{"one", 1, 1, 0}}}}, {});
  equation_nos();  // covariable 1, mean 2
  const std::vector<Rec> recs = {{1, {}, {1.0}}, {1, {}, {1.0}}, {1, {}, {1.0}}};
  ::testing::internal::CaptureStdout();
  run(recs);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(numbers.nrankx, 1);
  EXPECT_EQ(zero_list(), (V{1}));
  EXPECT_NE(out.find("    corresponds to a (nested ?) regression coefficient !"), std::string::npos);
}

// A trait with a mean but no records: its mean row is dependent and the
// list receives the mean's own equation.
TEST_F(LsqFixed, MeanWithoutRecords) {
  set_model({{true, {{"A", {1, 2}}}, {}}, {true, {{"A", {1, 2}}}, {}}}, {});
  equation_nos();  // trait 1 A: 1, 2; trait 2 A: 3, 4; means 5, 6
  ASSERT_EQ(zero_list(), (V{1, 3}));
  const std::vector<Rec> recs = {{1, {1}, {}}, {1, {2}, {}}};
  ::testing::internal::CaptureStdout();
  run(recs);
  ::testing::internal::GetCapturedStdout();
  // Rows: mean 2 is row -1, mean 1 row 0; trait 2's level 2 (row 4) too.
  EXPECT_EQ(zero_list(), (V{1, 3, 6, 4}));
  EXPECT_EQ(numbers.nrankx, 2);
  EXPECT_TRUE(solutions.setzero(-1));
  EXPECT_FALSE(solutions.setzero(0));
}

// Pseudo-random designs of two traits with covariables, a nested-free
// model and dependencies of every kind, against the dense rank; one of
// them needs a store far beyond the first allocation.
TEST_F(LsqFixed, RankAgainstDense) {
  std::uint64_t seed = 12345;
  auto next = [&](std::int32_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::int32_t>((seed >> 33) % static_cast<std::uint64_t>(n));
  };
  struct Case {
    bool mean;
    std::int32_t nlev_a, nlev_b, ncov, nrec;
    bool confound;
  };
  for (const Case& c : {Case{true, 6, 4, 2, 30, false}, Case{false, 8, 3, 1, 12, true},
                        Case{true, 20, 15, 3, 25, false}, Case{true, 30, 20, 19, 150, false}}) {
    reset_equation_state();
    std::vector<std::int32_t> la, lb;
    for (std::int32_t l = 1; l <= c.nlev_a; ++l) la.push_back(l);
    for (std::int32_t l = 1; l <= c.nlev_b; ++l) lb.push_back(l);
    std::vector<EqCovar> covs;
    for (std::int32_t k = 1; k <= c.ncov; ++k) covs.push_back({"x" + std::to_string(k), 1, 1, 0});
    const EqTrait t{c.mean, {{"A", la}, {"B", lb}}, covs};
    set_model({t, t}, {});
    equation_nos();
    std::vector<Rec> recs;
    for (std::int32_t i = 0; i < c.nrec; ++i) {
      Rec r;
      r.trait = 1 + next(2);
      const std::int32_t a = 1 + next(c.nlev_a);
      r.level = {a, c.confound ? 1 + (a - 1) % c.nlev_b : 1 + next(c.nlev_b)};
      for (std::int32_t k = 0; k < c.ncov; ++k)
        r.cov.push_back(k == 0 && i % 3 == 0 ? 0.0 : 0.5 * next(9) - 2.0);
      recs.push_back(r);
    }
    options.verbose = true;
    ::testing::internal::CaptureStdout();
    check_against_dense(recs);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.nrec == 150) {
      // The data alone need more elements than the store starts with.
      const std::string said = "Least-squares equations of the fixed effects: elements of the data =";
      const auto at = out.find(said);
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_GT(std::stol(out.substr(at + said.size())), 16 * 140);  // 140 rows
    }
  }
}

// The means and covariables carried as a border find the same equations to
// zero as eliminating every row in its order, on models with dependencies
// among levels, covariables and means (a covariable equal to the mean, one
// that is a sum of levels, levels confounded across effects).
TEST_F(LsqFixed, BorderFindsTheDependenciesOfTheOrderedElimination) {
  std::uint64_t seed = 777;
  auto next = [&](std::int32_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::int32_t>((seed >> 33) % static_cast<std::uint64_t>(n));
  };
  struct Case {
    bool mean;
    std::int32_t nlev_a, nlev_b, ncov, nrec;
    bool confound;
  };
  for (const Case& c : {Case{true, 6, 4, 3, 40, false}, Case{true, 8, 3, 2, 20, true}, Case{false, 7, 5, 3, 30, true},
                        Case{true, 25, 12, 4, 60, false}, Case{true, 3, 3, 1, 5, false}}) {
    std::vector<std::int32_t> zero[2];
    std::int32_t rank[2] = {0, 0};
    std::vector<Rec> recs;
    for (int pass_kind = 0; pass_kind < 2; ++pass_kind) {
      reset_equation_state();
      std::vector<std::int32_t> la, lb;
      for (std::int32_t l = 1; l <= c.nlev_a; ++l) la.push_back(l);
      for (std::int32_t l = 1; l <= c.nlev_b; ++l) lb.push_back(l);
      std::vector<EqCovar> covs;
      for (std::int32_t k = 1; k <= c.ncov; ++k) covs.push_back({"x" + std::to_string(k), 1, 1, 0});
      const EqTrait t{c.mean, {{"A", la}, {"B", lb}}, covs};
      set_model({t, t}, {});
      equation_nos();
      if (pass_kind == 0) {
        for (std::int32_t i = 0; i < c.nrec; ++i) {
          Rec r;
          r.trait = 1 + next(2);
          const std::int32_t a = 1 + next(c.nlev_a);
          r.level = {a, c.confound ? 1 + (a - 1) % c.nlev_b : 1 + next(c.nlev_b)};
          for (std::int32_t k = 0; k < c.ncov; ++k) {
            double x = 0.5 * next(9) - 2.0;
            if (k == 1) x = 1.0;                       // equal to the mean (or to a sum of levels)
            if (k == 2) x = a <= 2 ? 1.0 : 0.0;        // a sum of two levels of A
            r.cov.push_back(x);
          }
          recs.push_back(r);
        }
      }
      ::testing::internal::CaptureStdout();
      run(recs, pass_kind == 0);
      ::testing::internal::GetCapturedStdout();
      zero[pass_kind] = zero_list();
      std::sort(zero[pass_kind].begin(), zero[pass_kind].end());
      rank[pass_kind] = numbers.nrankx;
    }
    EXPECT_EQ(zero[1], zero[0]);
    EXPECT_EQ(rank[1], rank[0]);
    EXPECT_GT(zero[0].size(), 2u);  // the cases do hold dependencies
  }
}

// A row is tested against its own diagonal, so the rank is the same in
// any unit of a covariable: over two levels of A, a covariable that varies
// within them is kept and one that is a combination of the levels (0.1 s
// on level 1, 0.3 s on level 2) is found dependent, whether s is 1e-12 or
// 1e12 (an absolute limit dropped the first column at 1e-12 and kept the
// second at 1e12, its pivot the rounding of numbers of 1e22). Both in the
// bordered and in the ordered elimination.
TEST_F(LsqFixed, DependencyInAnyUnitOfAColumn) {
  for (const bool direct : {false, true})
    for (const double s : {1e-12, 1.0, 1e12})
      for (const bool dependent : {false, true}) {
        SCOPED_TRACE(std::to_string(s) + (dependent ? " dependent" : " varying") + (direct ? " direct" : ""));
        reset_equation_state();
        set_model({{false, {{"A", {1, 2}}}, {{"x", 1, 1, 0}}}}, {});
        equation_nos();  // x: 1; A: 2, 3
        std::vector<Rec> recs;
        for (std::int32_t level : {1, 2})
          for (const double v : {0.1, 0.7, 0.3})
            recs.push_back({1, {level}, {s * (dependent ? 0.1 + 0.2 * (level - 1) : v)}});
        ::testing::internal::CaptureStdout();
        run(recs, direct);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(numbers.nrankx, dependent ? 2 : 3);
        EXPECT_EQ(zero_list(), dependent ? V{3} : V{});
      }
}

// The list grows to the nearest integer to 1.3 times its capacity, in
// single precision, keeping its entries.
TEST_F(LsqFixed, ZeroListGrows) {
  mmequations.mmfix = 645;
  mmequations.ieqzero.assign(1, 645, 0);
  for (std::int32_t i = 1; i <= 645; ++i) mmequations.ieqzero(i) = 1000 + i;
  lsqfixed::increase_ieqzero();
  EXPECT_EQ(mmequations.mmfix, 838);
  EXPECT_EQ(mmequations.ieqzero.ubound(), 838);
  EXPECT_EQ(mmequations.ieqzero(1), 1001);
  EXPECT_EQ(mmequations.ieqzero(645), 1645);

  // A pass that finds more dependencies than the list holds.
  reset_equation_state();
  set_model({{false, {{"A", {1, 2, 3, 4, 5, 6}}}, {}}}, {});
  equation_nos();
  mmequations.mmfix = 2;
  ::testing::internal::CaptureStdout();
  run({{1, {1}, {}}});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(zero_list(), (V{2, 3, 4, 5, 6}));
  EXPECT_GE(mmequations.mmfix, 5);
}

TEST_F(LsqFixed, SkipAndProgressLines) {
  set_model({{true, {{"A", {1, 2}}}, {}}}, {});
  equation_nos();
  options.skiplsq = true;
  ::testing::internal::CaptureStdout();
  lsq_fixed();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            " Skipping LSQ analysis for fixed effects\n"
            "  --> This will only work if there are no unidentified dependencies!\n");
  EXPECT_FALSE(solutions.setzero.allocated());
  EXPECT_EQ(numbers.nrankx, 0);

  options.skiplsq = false;
  options.quorl = true;
  options.verbose = true;
  ::testing::internal::CaptureStdout();
  run({{1, {2}, {}}, {1, {1}, {}}});
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" LSQ: absorb row 0 2"), std::string::npos) << out;
  EXPECT_NE(out.find(" Coefficient matrix fixed effects - rank =     2  no. of rows =     3\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("   Zero Out 1  Row/Column No. 1"), std::string::npos) << out;
}

// An empty range: no covariables, fixed effects or means.
TEST_F(LsqFixed, EmptyRange) {
  set_model({{false, {}, {}}}, {});
  equation_nos();
  options.verbose = true;
  ::testing::internal::CaptureStdout();
  run({{1, {}, {}}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(numbers.nrankx, 0);
  EXPECT_EQ(mmequations.nzero, 0);
  EXPECT_NE(out.find("rank =     0  no. of rows =     0"), std::string::npos) << out;
}

// The whole pass over recoded data written by the recoding of subjects
// (two traits with own models, covariables, a mean and a random effect):
// the same dependencies and rank as the design rows given directly.
TEST_F(LsqFixed, PassOverRecodedData) {
  const EqTrait t1{true, {{"A", {1, 2, 3}}, {"B", {1, 2}}}, {{"x", 1, 1, 0}, {"z", 1, 1, 0}}};
  const EqTrait t2{true, {{"A", {1, 2, 3, 4}}}, {{"x", 1, 1, 0}}};
  set_model({t1, t2}, {{"animal", "IDE", 6, 1}});
  equation_nos();
  // Subjects of one or two records (traits ascending); B confounded with A
  // on trait 1, level 4 of A of trait 2 unrecorded, z zero on some records.
  const std::vector<std::vector<Rec>> subjects = {
      {{1, {1, 1}, {0.5, 2.0}}, {2, {2}, {1.5}}},
      {{1, {2, 2}, {1.0, 0.0}}},
      {{2, {1}, {-1.0}}},
      {{1, {3, 2}, {2.5, 1.0}}, {2, {3}, {0.25}}},
      {{1, {1, 1}, {-0.5, 0.0}}, {2, {1}, {2.0}}},
      {{2, {2}, {3.0}}}};
  std::vector<Rec> all;
  for (const auto& s : subjects) all.insert(all.end(), s.begin(), s.end());
  const std::vector<std::int32_t> listed = zero_list();
  const std::int32_t mmfix = mmequations.mmfix;
  ::testing::internal::CaptureStdout();
  run(all);
  ::testing::internal::GetCapturedStdout();
  const std::vector<std::int32_t> expected = zero_list();
  const std::int32_t rank = numbers.nrankx;
  EXPECT_GT(expected.size(), listed.size());
  mmequations.nzero = static_cast<std::int32_t>(listed.size());
  mmequations.mmfix = mmfix;
  numbers.nrankx = -1;

  // Recode and write the subjects.
  numbers.mobs = 2;
  numbers.mrand = 1;
  numbers.mreg = 2;
  numbers.nrand.assign(1, 2, 1);
  numbers.nfr(1) = 2;
  numbers.nfr(2) = 1;
  numbers.neff.assign(1, 2, 0);
  numbers.neff(1) = 4;
  numbers.neff(2) = 3;
  numbers.meff = 4;
  model.nranno.assign(1, 2, 1);
  model.mark_sigam.assign(1, 2, -1);
  model.iqrun(1, 1) = 1;
  model.iqrun(2, 1) = 1;
  combinations.ncombi = 0;
  combinations.xcombi.allocate(1, 2999);
  combinations.nqcombi.assign(2, 2999, 0);
  combinations.nncombi.assign(1, 2999, 0);
  combinations.pairs.assign(2, 2, 0);
  DatavecsBlock& d = datavecs;
  d.yvec.assign(1, 2, 0.0);
  d.ynq.assign(1, 2, 0);
  d.jvec.assign(1, 100, 0);
  d.ieqnr.assign(4, 2, -9);
  d.xcov.assign(2, 2, 0.0);
  d.icov.assign(2, 2, 0);
  d.iraand.assign(1, 2, 0);
  base::Mat<std::int32_t> ifix(2, 2, "ifix");
  base::Vec<std::int32_t> mark(1, 2, "mark");
  numbers.nsubject = 0;
  numbers.maxnr = 0;
  open_recoded_output(52, filenames.recdatfil1);
  open_recoded_output(53, filenames.recdatfil2);
  std::int32_t animal = 0;
  for (const auto& s : subjects) {
    animal += 1;
    mark.fill(0);
    ifix.fill(0);
    d.nobs = static_cast<std::int32_t>(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto r = static_cast<std::int32_t>(i + 1);
      const std::int32_t q = s[i].trait;
      d.ynq(r) = q;
      d.yvec(r) = 1.0;
      mark(q) += 1;
      for (std::size_t j = 0; j < s[i].level.size(); ++j) ifix(static_cast<std::int32_t>(j + 1), r) = s[i].level[j];
      for (std::size_t k = 0; k < s[i].cov.size(); ++k) {
        const auto kk = static_cast<std::int32_t>(k + 1);
        d.xcov(kk, r) = s[i].cov[k];
        d.icov(kk, r) = mudmap.cv_start(kk, q) + 1;
      }
      d.iraand(1, r) = animal;
    }
    recode(false, d.nobs, mark, numbers.neff, model.krfit, ifix, 52, 53, numbers.maxnr,
           mudmap.fx_start, mudmap.rn_start.data());
  }
  deall_recdata(52, 53);

  ::testing::internal::CaptureStdout();
  lsq_fixed();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(zero_list(), expected);
  EXPECT_EQ(numbers.nrankx, rank);
  datavecs.writers.clear();
  datavecs.readers.clear();
}

}  // namespace
}  // namespace tarsil::testing
