// Inbreeding and relationship inverses against the tabular method and dense
// inversion.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <tuple>

#include <omp.h>

#include "base/format.h"
#include "base/memory.h"
#include "base/stops.h"
#include "base/team_chunks.h"
#include "linalg/linkedlist.h"
#include "nrm_fixture.h"
#include "relationships/inverse_elements.h"
#include "relationships/nrm_dispatch.h"
#include "relationships/nrminverse.h"
#include "relationships/nrminverse_internal.h"

namespace tarsil::testing {
namespace {

constexpr double tol = 1e-10;

class InbreedingTest : public NrmTest {};

// Tier's algorithm and the algorithm of Meuwissen and Luo give the
// inbreeding of the tabular matrix and the Mendelian-sampling variances.
TEST_F(InbreedingTest, TierAndMeuwissenLuoMatchTheTabularMatrix) {
  const auto ped = inbred_pedigree();
  const Dense a = tabular_nrm(ped);
  for (int algorithm = 0; algorithm < 2; ++algorithm) {
    SCOPED_TRACE(algorithm == 0 ? "Tier" : "Meuwissen-Luo");
    set_pedigree(ped);
    nnrminverse.maxgen = 12;
    if (algorithm == 0) {
      nrm_inverse::Context ctx;
      nrm_inverse::inbreed_tirbo(ctx, 1, n_);
      EXPECT_TRUE(ctx.inbr_done);
      EXPECT_EQ(nnrminverse.mglen, 4096 + 24);
    } else {
      bool done = false;
      inbreed_meuwissen(1, n_, done);
      EXPECT_TRUE(done);
    }
    EXPECT_TRUE(nnrminverse.inbrset(1));
    for (int i = 1; i <= n_; ++i) {
      const Animal& x = ped[static_cast<std::size_t>(i - 1)];
      EXPECT_NEAR(nnrminverse.inbreed(i, 1), a[i - 1][i - 1] - 1.0, tol) << "animal " << i;
      double d = 1.0;
      if (x.sire > 0) d -= 0.25 * a[x.sire - 1][x.sire - 1];
      if (x.dam > 0) d -= 0.25 * a[x.dam - 1][x.dam - 1];
      EXPECT_NEAR(nnrminverse.nrmdiag(i), d, tol) << "animal " << i;
    }
    EXPECT_NEAR(nnrminverse.inbreed(5, 1), 0.25, tol);
  }
}

// A deep pedigree (many ancestors per animal, so that the ancestor walks
// of the later animals go on from a heap): 40 generations of 16 animals,
// parents from the generation before, chosen by a fixed rule.
std::vector<Animal> deep_pedigree() {
  std::vector<Animal> ped;
  const int per = 16;
  std::uint32_t x = 12345;
  auto next = [&] {
    x = x * 1103515245u + 12345u;
    return static_cast<int>((x >> 16) % per);
  };
  for (int g = 0; g < 40; ++g)
    for (int j = 0; j < per; ++j) {
      const int sex = j % 2 == 0 ? 1 : 2;
      if (g == 0) {
        ped.push_back({0, 0, sex});
      } else {
        const int base = (g - 1) * per;
        ped.push_back({base + 1 + 2 * (next() / 2), base + 2 + 2 * (next() / 2), sex});
      }
    }
  return ped;
}

TEST_F(InbreedingTest, DeepPedigree) {
  const auto ped = deep_pedigree();
  const Dense a = tabular_nrm(ped);
  const Dense s = tabular_xlinked(ped);
  set_pedigree(ped);
  bool done = false;
  inbreed_meuwissen(1, n_, done);
  for (int i = 1; i <= n_; ++i) EXPECT_NEAR(nnrminverse.inbreed(i, 1), a[i - 1][i - 1] - 1.0, tol) << "animal " << i;
  nrm_inverse::inbreed_xxlink(1, n_);
  for (int i = 1; i <= n_; ++i) {
    const double f = ped[static_cast<std::size_t>(i - 1)].sex == 2 ? s[i - 1][i - 1] - 1.0 : 0.0;
    EXPECT_NEAR(nnrminverse.inbreed(i, 1), std::max(f, 0.0), tol) << "animal " << i;
  }
}

// Tier's algorithm in a team of threads, generation by generation, gives
// the tabular inbreeding and variances, and to the last bit what one
// thread gives; an ancestry that does not fit stops as in one thread.
TEST_F(InbreedingTest, TierInATeamOfThreads) {
  const int threads = omp_get_max_threads();
  const std::int32_t team_min = nrm_inverse_internal::tirbo_team_min;
  omp_set_num_threads(3);
  // Ten generations of the deep pedigree: within the tree of maxgen 12.
  std::vector<Animal> ten = deep_pedigree();
  ten.resize(160);
  for (const auto& ped : {ten, inbred_pedigree()}) {
    const Dense a = tabular_nrm(ped);
    std::vector<double> f[2], d[2];
    for (int team = 0; team < 2; ++team) {
      nrm_inverse_internal::tirbo_team_min = team ? 1 : 1 << 30;
      set_pedigree(ped);
      nnrminverse.maxgen = 12;
      nrm_inverse::Context ctx;
      nrm_inverse::inbreed_tirbo(ctx, 1, n_);
      EXPECT_TRUE(ctx.inbr_done);
      for (int i = 1; i <= n_; ++i) {
        f[team].push_back(nnrminverse.inbreed(i, 1));
        d[team].push_back(nnrminverse.nrmdiag(i));
        EXPECT_NEAR(nnrminverse.inbreed(i, 1), a[i - 1][i - 1] - 1.0, tol) << "animal " << i;
      }
    }
    EXPECT_EQ(f[0], f[1]);
    EXPECT_EQ(d[0], d[1]);
  }
  nrm_inverse_internal::tirbo_team_min = 1;
  // Animal 6 (a sire line of five generations) is the first that does not
  // fit; animal 11 (a dam line of four) does not either and comes a
  // generation earlier.
  set_pedigree({{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1},
                {0, 0, 2}, {0, 7, 2}, {0, 8, 2}, {0, 9, 2}, {0, 10, 2}});
  nnrminverse.maxgen = 5;
  nrm_inverse::Context ctx;
  Outcome r = capture([&] { nrm_inverse::inbreed_tirbo(ctx, 1, n_); });
  omp_set_num_threads(threads);
  nrm_inverse_internal::tirbo_team_min = team_min;
  EXPECT_REFUSAL(r, "Error in Tier's algorithm");
  EXPECT_NE(r.out.find("Animal ID = " + std::to_string(1000 + 10 * 6)), std::string::npos) << r.out;
  EXPECT_FALSE(ctx.inbr_done);
}

// The arrays of Tier's algorithm hold a value of every animal of the
// pedigree: a pedigree that the memory cannot hold them for stops as a
// failed allocation, before the tracing, with last lines that say in
// words what could not be held, which pedigree sized it and what to give
// (it was the tag "alloc tirbo").
TEST_F(InbreedingTest, TierBeyondTheMemoryIsSaidInWords) {
  // Parents and variances of 2^23 + 1 places (0 the unknown parent): 64 MiB
  // and more each, arrays that are checked against the memory. Every
  // parent unknown, as the arrays come zeroed.
  const std::int32_t n = 1 << 23;
  PedigreelistBlock& pl = pedigreelist;
  pl.idwec.allocate(1, n, 1, 1);
  pl.jdwec.allocate(1, n, 1, 1);
  pl.kdwec.allocate(1, n, 1, 1);
  nnrminverse.inbreed.allocate(n, 1);
  nnrminverse.inbrset.assign(1, 1, false);
  nnrminverse.nrmdiag.allocate(1, n);
  nnrminverse.maxgen = 12;
  model.krandom.assign(1, 1, "animal");
  filenames.pedfile = "herd.ped";
  filenames.pedfile_place = "line 4 of \"m.par\"";
  (void)base::take_memory_report();
  base::set_memory_available_for_tests(std::uint64_t{1} << 20);
  nrm_inverse::Context ctx;
  ctx.irand = 1;
  std::string text;
  int status = 0;
  try {
    nrm_inverse::inbreed_tirbo(ctx, 1, n);
  } catch (const OutOfMemory& s) {
    text = s.text();
    status = s.status();
  }
  base::set_memory_available_for_tests(std::nullopt);
  const std::string report = base::take_memory_report();
  EXPECT_EQ(status, out_of_memory_status);
  EXPECT_EQ(text, "The inbreeding coefficients of the 8388608 animals of random effect \"animal\" do not fit in memory\n"
                  " ... the animals are those of pedigree file \"herd.ped\" (line 4 of \"m.par\") that the run keeps\n"
                  " ... free memory on this machine, or run the analysis on one with more memory");
  EXPECT_NE(report.find(" Not enough memory for the array \"the parents of the animals\": 16777218 elements of 4 bytes"),
            std::string::npos)
      << report;
  EXPECT_FALSE(ctx.inbr_done);
}

TEST_F(InbreedingTest, MeuwissenLuoWithSelfingAndExchangedParents) {
  // Founder 1, 2 of (1, 1), 3 of (2, 2); then full sibs 5 and 6 with the
  // parents given in exchanged order.
  set_pedigree({{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {0, 0, 2}, {3, 4, 1}, {4, 3, 1}});
  bool done = false;
  inbreed_meuwissen(1, n_, done);
  EXPECT_NEAR(nnrminverse.inbreed(2, 1), 0.5, tol);
  EXPECT_NEAR(nnrminverse.nrmdiag(2), 0.5, tol);
  EXPECT_NEAR(nnrminverse.inbreed(3, 1), 0.75, tol);
  EXPECT_NEAR(nnrminverse.nrmdiag(3), 0.25, tol);
  EXPECT_EQ(nnrminverse.inbreed(5, 1), nnrminverse.inbreed(6, 1));
  EXPECT_NEAR(nnrminverse.nrmdiag(5), 0.5 - 0.75 / 4, tol);
}

TEST_F(InbreedingTest, EmptyPedigree) {
  set_pedigree({});
  nrm_inverse::Context ctx;
  nnrminverse.maxgen = 5;
  nrm_inverse::inbreed_tirbo(ctx, 1, 0);
  EXPECT_TRUE(ctx.inbr_done);
  EXPECT_TRUE(nnrminverse.inbrset(1));
  nnrminverse.inbrset(1) = false;
  bool done = false;
  inbreed_meuwissen(1, 0, done);
  EXPECT_TRUE(done);
  EXPECT_TRUE(nnrminverse.inbrset(1));
}

// With maxgen 5 the linear pedigree has 56 positions: a sire line four
// generations deep fits, five do not; a dam line four deep does not.
TEST_F(InbreedingTest, TierStopsWhenTheAncestryDoesNotFit) {
  struct Case {
    std::vector<Animal> ped;
    bool stops;
  };
  const std::vector<Case> cases = {
      {{{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}}, false},
      {{{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}}, true},
      {{{0, 0, 2}, {0, 1, 2}, {0, 2, 2}, {0, 3, 2}, {0, 4, 2}}, true},
  };
  for (const Case& c : cases) {
    set_pedigree(c.ped);
    nnrminverse.maxgen = 5;
    nrm_inverse::Context ctx;
    Outcome r = capture([&] { nrm_inverse::inbreed_tirbo(ctx, 1, n_); });
    EXPECT_EQ(r.stopped, c.stops);
    if (c.stops) {
      EXPECT_REFUSAL(r, "Error in Tier's algorithm");
      EXPECT_NE(r.out.find("Try: Run option --meuw or --quaas"), std::string::npos);
      // The animal being handled and its parents (an unknown one shown as 0).
      EXPECT_NE(r.out.find("Animal ID = " + std::to_string(1000 + 10 * n_)), std::string::npos) << r.out;
      EXPECT_FALSE(nnrminverse.inbrset(1));
      EXPECT_FALSE(ctx.inbr_done);
    }
  }
}

TEST_F(InbreedingTest, ParentNotBelowItsOffspringStops) {
  set_pedigree({{0, 0, 1}, {3, 1, 1}, {0, 0, 2}});
  bool done = false;
  Outcome r = capture([&] { inbreed_meuwissen(1, n_, done); });
  EXPECT_REFUSAL(r, "parent not numbered below its offspring");
  EXPECT_FALSE(done);
}

class InverseTest : public NrmTest {};

// The sparse inverse, its log determinant and the diagonal records, with the
// Mendelian-sampling variances from each inbreeding algorithm.
TEST_F(InverseTest, AutosomalInverseMatchesTheDenseInverse) {
  const auto ped = inbred_pedigree();
  double logdet = 0.0;
  const Dense ainv = dense_inverse(tabular_nrm(ped), logdet);
  for (int algorithm = 0; algorithm < 2; ++algorithm) {
    SCOPED_TRACE(algorithm == 0 ? "Tier" : "Meuwissen-Luo");
    set_pedigree(ped);
    nnrminverse.maxgen = 12;
    nrm_inverse::Context ctx;
    if (algorithm == 0) {
      nrm_inverse::inbreed_tirbo(ctx, 1, n_);
    } else {
      inbreed_meuwissen(1, n_, ctx.inbr_done);
    }
    std::vector<double> d(nnrminverse.nrmdiag.begin(), nnrminverse.nrmdiag.end());
    nrm_inverse::animal_nrm(1, n_);
    expect_matrix_near(list_matrix(n_), ainv, tol, "A-inverse");
    EXPECT_NEAR(nnrminverse.detl, logdet, tol);
    EXPECT_EQ(nnrminverse.nnrm, linked_list.nrczhz);
    EXPECT_EQ(nnrminverse.nnrm, count_nonzero_lower(ainv));
    for (int i = 1; i <= n_; ++i) EXPECT_NEAR(nnrminverse.nrmdiag(i), 1.0 / d[static_cast<std::size_t>(i - 1)], tol);
  }
}

TEST_F(InverseTest, LevelsTreatedAsFixed) {
  // 1, 2 founders; 3 of (1, 2); 4 of (1, 0); 5 of (1, 2) treated as fixed.
  // A parent treated as fixed is unknown in D: 3 has D = 3/4 (one animal
  // parent), 4 has D = 1 (none); with 2 inbred (F = 1/2) D of 3 is 5/8,
  // and the weights of 3's parents follow it.
  for (double d3 : {0.75, 0.625}) {
    SCOPED_TRACE(d3);
    set_pedigree({{0, 0, 1}, {0, 0, 2}, {1, 2, 2}, {1, 0, 1}, {1, 2, 1}});
    for (int i = 1; i <= 5; ++i) nnrminverse.nrmdiag(i) = i <= 2 || i == 4 ? 1.0 : (i == 3 ? d3 : 0.5);
    randasfix.asfixed(1) = true;  // a parent treated as fixed
    randasfix.asfixed(5) = true;
    randasfix.psfixfact = 0.0;
    nrm_inverse::animal_nrm(1, n_);
    const Dense m = list_matrix(n_);
    // Animal 1 has no own term; its offspring give it the weights of a
    // known parent, c/4 and -c/2 with c = 1/D of the offspring: 3 gives
    // 1/(4 D3), 4 gives 1/4.
    const double c3 = 1.0 / d3;
    EXPECT_NEAR(m[0][0], c3 / 4 + 0.25, tol);
    EXPECT_NEAR(m[1][0], c3 / 4, tol);
    EXPECT_NEAR(m[1][1], 1.0 + c3 / 4, tol);
    EXPECT_NEAR(m[2][0], -c3 / 2, tol);
    EXPECT_NEAR(m[2][1], -c3 / 2, tol);
    EXPECT_NEAR(m[2][2], c3, tol);
    EXPECT_NEAR(m[3][0], -0.5, tol);
    EXPECT_NEAR(m[3][3], 1.0, tol);
    // Animal 5 (fixed, factor 0) adds nothing at all.
    EXPECT_EQ(linked_list.ifirst(5), 0);
    EXPECT_EQ(nnrminverse.nrmdiag(1), -1.0);
    EXPECT_EQ(nnrminverse.nrmdiag(5), -1.0);
    EXPECT_NEAR(nnrminverse.detl, std::log(1.0) + std::log(d3) + std::log(1.0), tol);
  }
}

// Genetic groups as levels treated as fixed: 1 and 2 are groups standing
// for unknown parents (4 has group 1 and an unknown dam). As parents they
// count as unknown in the inbreeding, whichever way it is computed, and the
// inverse is the one of the groups fitted through their proportions Q of
// each animal's genes: [A^-1, -A^-1 Q; -Q'A^-1, Q'A^-1 Q], A among the
// animals with the groups taken as unknown parents. A group's own factor
// (0, or negative for groups with a covariance matrix of their own) puts
// nothing into the inverse; its stored diagonal is -1.
TEST_F(InverseTest, GroupParentsAreUnknownInTheInbreedingAndTheInverse) {
  const std::vector<Animal> ped = {{0, 0, 1}, {0, 0, 2}, {1, 2, 1}, {1, 0, 2}, {1, 2, 2},
                                   {3, 2, 1}, {5, 4, 2}, {3, 4, 2}, {6, 7, 1}, {6, 8, 2}};
  const int n = static_cast<int>(ped.size()), ng = 2, na = n - ng;
  // The animals alone, group parents unknown; Q by halves of the parents'.
  std::vector<Animal> animals;
  Dense q = zeros(n);  // q[i][g] for g < ng
  for (int i = ng; i < n; ++i) {
    const Animal& x = ped[static_cast<std::size_t>(i)];
    animals.push_back({x.sire > ng ? x.sire - ng : 0, x.dam > ng ? x.dam - ng : 0, x.sex});
    for (int p : {x.sire, x.dam}) {
      if (p < 1) continue;
      for (int g = 0; g < ng; ++g) q[i][g] += 0.5 * (p <= ng ? (p - 1 == g ? 1.0 : 0.0) : q[p - 1][g]);
    }
  }
  const Dense a = tabular_nrm(animals);
  double logdet = 0.0;
  const Dense ainv = dense_inverse(a, logdet);
  Dense want = zeros(n);
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < na; ++j) {
      want[ng + i][ng + j] = ainv[i][j];
      for (int g = 0; g < ng; ++g) {
        want[ng + i][g] -= ainv[i][j] * q[ng + j][g];
        want[g][ng + i] -= ainv[i][j] * q[ng + j][g];
        for (int h = 0; h < ng; ++h) want[g][h] += q[ng + i][g] * ainv[i][j] * q[ng + j][h];
      }
    }
  ASSERT_GT(a[7][7], 1.0);  // animal 10 is inbred through 3 alone

  // Quaas's alternative computes the inbreeding with the inverse.
  enum Algorithm { tier, meuwissen_luo, given, quaas };
  for (Algorithm algorithm : {tier, meuwissen_luo, given, quaas}) {
    for (double factor : {0.0, -1.0}) {
      SCOPED_TRACE(std::to_string(algorithm) + " factor " + std::to_string(factor));
      set_pedigree(ped);
      randasfix.asfixed(1) = randasfix.asfixed(2) = true;
      randasfix.psfixfact = factor;
      nnrminverse.maxgen = 12;
      nrm_inverse::Context ctx;
      ctx.irunno = 1;
      ctx.nan = n_;
      if (algorithm == tier) {
        nrm_inverse::inbreed_tirbo(ctx, 1, n_);
      } else if (algorithm == meuwissen_luo) {
        inbreed_meuwissen(1, n_, ctx.inbr_done);
      } else if (algorithm == quaas) {
        animal_nrm_alt(1, 1, n_);
        ctx.inbr_done = true;
      } else {
        // Coefficients given with the pedigree: only D is derived.
        pedigreelist.inbrpredef = true;
        pedigreelist.jwinbr.allocate(1, n_, 1, 1);
        for (int i = 1; i <= n_; ++i) pedigreelist.jwinbr(i, 1) = i <= ng ? 0.0 : a[i - 1 - ng][i - 1 - ng] - 1.0;
        nrm_inverse::compute_inbreeding(ctx, "NRM");
      }
      ASSERT_TRUE(ctx.inbr_done);
      for (int i = 1; i <= n_; ++i) {
        const bool group = i <= ng;
        EXPECT_NEAR(nnrminverse.inbreed(i, 1), group ? 0.0 : a[i - 1 - ng][i - 1 - ng] - 1.0, tol) << "level " << i;
        double d = 1.0;
        if (!group)
          for (int p : {animals[static_cast<std::size_t>(i - 1 - ng)].sire, animals[static_cast<std::size_t>(i - 1 - ng)].dam})
            if (p > 0) d -= 0.25 * a[p - 1][p - 1];
        if (algorithm == quaas)
          EXPECT_NEAR(nnrminverse.nrmdiag(i), group ? -1.0 : 1.0 / d, tol) << "level " << i;
        else
          EXPECT_NEAR(nnrminverse.nrmdiag(i), d, tol) << "level " << i;
      }
      if (algorithm != quaas) nrm_inverse::animal_nrm(1, n_);
      expect_matrix_near(list_matrix(n_), want, tol, "inverse with groups");
      EXPECT_NEAR(nnrminverse.detl, logdet, tol);
      for (int i = 1; i <= n_; ++i)
        EXPECT_EQ(nnrminverse.nrmdiag(i) < 0.0, i <= ng) << "stored diagonal of level " << i;
    }
  }
}

TEST_F(InverseTest, DosageCompensationScalesMalesAndTheDeterminant) {
  const auto ped = inbred_pedigree();
  double logdet = 0.0;
  const Dense ainv = dense_inverse(tabular_nrm(ped), logdet);
  set_pedigree(ped);
  bool done = false;
  inbreed_meuwissen(1, n_, done);
  pedigreelist.dose_ainv = true;
  pedigreelist.dc_gamma = 2.0;
  Outcome r = capture([&] { nrm_inverse::animal_nrm(1, n_); });
  ASSERT_FALSE(r.stopped) << r.stop;
  EXPECT_NE(r.out.find("Scaled A-inverse - dosage comp. factor =  2"), std::string::npos) << r.out;
  const Dense m = list_matrix(n_);
  int males = 0;
  for (int i = 0; i < n_; ++i) {
    const bool mi = ped[static_cast<std::size_t>(i)].sex == 1;
    males += mi ? 1 : 0;
    for (int j = 0; j < n_; ++j) {
      const bool mj = ped[static_cast<std::size_t>(j)].sex == 1;
      EXPECT_NEAR(m[i][j], ainv[i][j] / ((mi ? 2.0 : 1.0) * (mj ? 2.0 : 1.0)), tol);
    }
  }
  EXPECT_NEAR(nnrminverse.detl, logdet + 2.0 * males * std::log(2.0), tol);
}

TEST_F(InverseTest, SmallMendelianSamplingVarianceStops) {
  set_pedigree({{0, 0, 1}, {0, 0, 2}, {1, 2, 1}});
  nnrminverse.nrmdiag(1) = 1.0;
  nnrminverse.nrmdiag(2) = 100.0 * numbers.zero;  // exactly the limit passes
  nnrminverse.nrmdiag(3) = 0.5e-6;
  Outcome r = capture([&] { nrm_inverse::animal_nrm(1, n_); });
  EXPECT_REFUSAL(r, "NRM inverse: small diagonal found!");
  EXPECT_NE(r.out.find("   this means that the NRM is (almost) singular"), std::string::npos);
  EXPECT_NE(r.out.find("Problem occurred for individual 3 1030"), std::string::npos) << r.out;
}

// Metafounders: the relationship matrix of the whole pedigree, metafounders
// included, by the tabular method with the given gamma matrix.
class MetafounderTest : public NrmTest {
 protected:
  // Two metafounders, then base animals descending from them.
  static std::vector<Animal> pedigree() {
    return {
        {0, 0, 1},  // metafounder 1
        {0, 0, 2},  // metafounder 2
        {1, 1, 1},  // 3
        {2, 2, 2},  // 4
        {1, 2, 2},  // 5
        {3, 4, 1},  // 6
        {3, 5, 2},  // 7
        {6, 7, 1},  // 8
        {6, 4, 2},  // 9
        {8, 9, 2},  // 10
        {8, 7, 1},  // 11
    };
  }
  void set_up(const std::vector<Animal>& ped, const Dense& gamma) {
    set_pedigree(ped);
    pedigreelist.nmfou = static_cast<std::int32_t>(gamma.size());
    pedigreelist.mf_gamma1 = gamma.size() == 1 ? gamma[0][0] : static_cast<double>(gamma.size());
    options.metafounder = true;
    options.meuwissen = true;
    options.hinvonly = true;
    model.krandom.assign(1, 1, "animal");
    if (gamma.size() > 1) {
      std::ostringstream f;
      for (std::size_t i = 0; i < gamma.size(); ++i) {
        for (std::size_t j = i; j < gamma.size(); ++j) f << gamma[i][j] << ' ';
        f << '\n';
      }
      dir_.write("MFGamma.dat", f.str());
    }
  }
};

TEST_F(MetafounderTest, InbreedingAndInverseMatchTheTabularMatrix) {
  struct Case {
    std::vector<Animal> ped;
    Dense gamma;
  };
  const std::vector<Case> cases = {
      {pedigree(), {{0.6, 0.2}, {0.2, 0.4}}},
      {{{0, 0, 1}, {1, 1, 1}, {1, 1, 2}, {2, 3, 2}, {2, 4, 1}, {5, 4, 2}, {3, 6, 1}}, {{0.5}}},
  };
  for (const Case& cs : cases) {
    const Dense& gamma = cs.gamma;
    const std::vector<Animal>& ped = cs.ped;
    SCOPED_TRACE(gamma.size());
    const Dense a = tabular_nrm(ped, gamma);
    double logdet = 0.0;
    const Dense ainv = dense_inverse(a, logdet);
    set_up(ped, gamma);
    nrm_inverse::Context ctx;
    Outcome r = capture([&] {
      inbreed_mefo(1, n_, ctx.inbr_done);
      nrm_inverse::mefo_nrm(ctx, 1, 1, n_);
    });
    ASSERT_FALSE(r.stopped) << r.stop << r.out;
    EXPECT_FALSE(r.normal_end);
    for (int i = 1; i <= n_; ++i) EXPECT_NEAR(nnrminverse.inbreed(i, 1), a[i - 1][i - 1] - 1.0, tol) << i;
    expect_matrix_near(list_matrix(n_), ainv, tol, "inverse with metafounders");
    // The log determinant of the whole matrix, the metafounders' block included.
    EXPECT_NEAR(nnrminverse.detl, logdet, tol);
    double k = 0.0, tr = 0.0, sum = 0.0;
    const double nm = static_cast<double>(gamma.size());
    for (std::size_t i = 0; i < gamma.size(); ++i) {
      tr += gamma[i][i];
      for (std::size_t j = 0; j < gamma.size(); ++j) sum += gamma[i][j];
    }
    k = tr / (2 * nm) + 1.0 - sum / (nm * nm);
    EXPECT_NEAR(hhinverse.meta_scale, k, tol);
    EXPECT_NE(r.out.find("no. of metafounders found = " + std::to_string(gamma.size())), std::string::npos) << r.out;
    // The file pair: first record, one record per element, one code per animal.
    std::istringstream gin(dir_.read("animal.gin"));
    double detl = 0.0;
    std::string word;
    int nmf = 0;
    gin >> detl >> word >> nmf;
    EXPECT_NEAR(detl, nnrminverse.detl, tol);
    EXPECT_EQ(word, "METAF");
    EXPECT_EQ(nmf, static_cast<int>(gamma.size()));
    if (gamma.size() == 1) {
      double g = 0.0;
      gin >> g;
      EXPECT_EQ(g, 0.5);
    }
    int c = 0, row = 0, records = 0;
    double v = 0.0;
    while (gin >> c >> row >> v) {
      EXPECT_LE(c, row);
      EXPECT_NEAR(v, ainv[row - 1][c - 1], tol);
      ++records;
    }
    EXPECT_EQ(records, nnrminverse.nnrm);
    std::istringstream codes(dir_.read("animal.codes"));
    int i = 0, id = 0, ncodes = 0;
    while (codes >> i >> id) EXPECT_EQ(id, 1000 + 10 * ++ncodes);
    EXPECT_EQ(ncodes, n_);
  }
}

TEST_F(MetafounderTest, WorkedExampleOfOneMetafounderAndTheNormalEnd) {
  set_up({{0, 0, 1}, {1, 1, 1}, {1, 1, 2}}, {{0.5}});
  options.hinvonly = false;
  nrm_inverse::Context ctx;
  Outcome r = capture([&] {
    inbreed_mefo(1, n_, ctx.inbr_done);
    nrm_inverse::mefo_nrm(ctx, 1, 1, n_);
  });
  EXPECT_TRUE(r.normal_end) << r.stop;
  const Dense m = list_matrix(n_);
  EXPECT_NEAR(m[0][0], 2.0 + 8.0 / 3, tol);
  EXPECT_NEAR(m[1][0], -4.0 / 3, tol);
  EXPECT_NEAR(m[2][2], 4.0 / 3, tol);
  EXPECT_NEAR(nnrminverse.detl, std::log(0.5) + 2.0 * std::log(0.75), tol);
  EXPECT_NEAR(hhinverse.meta_scale, 0.75, tol);
  EXPECT_NE(r.out.find("animal.gin                     written out"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("animal.codes                    written out"), std::string::npos) << r.out;
}

TEST_F(MetafounderTest, FilePairStaysInTheWorkingDirectory) {
  std::filesystem::create_directory("sub");
  std::filesystem::current_path("sub");
  set_up({{0, 0, 1}, {1, 1, 1}, {1, 1, 2}}, {{0.5}});
  for (const char* name : {"../animal", ".hidden"}) {
    SCOPED_TRACE(name);
    set_up({{0, 0, 1}, {1, 1, 1}, {1, 1, 2}}, {{0.5}});
    model.krandom(1) = name;
    nrm_inverse::Context ctx;
    Outcome r = capture([&] {
      inbreed_mefo(1, n_, ctx.inbr_done);
      nrm_inverse::mefo_nrm(ctx, 1, 1, n_);
    });
    EXPECT_REFUSAL(r, "cannot be part of a file name");
  }
  std::filesystem::current_path("..");
  for (const auto& e : std::filesystem::recursive_directory_iterator("."))
    EXPECT_EQ(e.path().string().find(".gin"), std::string::npos) << e.path();
}

// The correction factor of the base, k = tr / (2n) + 1 - sum / n^2, for
// numbers of metafounders whose square passes 4 bytes: metafounders that
// are one population (every element of gamma g) give the factor of one
// metafounder, 1 - g / 2; unrelated ones (gamma diagonal d) d / 2 + 1 - d / n.
TEST(MetafounderCorrection, HoldsForEveryNumberOfMetafounders) {
  const double g = 0.4, d = 0.5;
  for (const std::int32_t n : {1, 2, 46340, 46341, 65535}) {
    SCOPED_TRACE(n);
    const double nn = static_cast<double>(n);
    EXPECT_NEAR(nrm_inverse::metafounder_correction(nn * g, nn * nn * g, n), 1.0 - g / 2.0, 1e-12);
    EXPECT_NEAR(nrm_inverse::metafounder_correction(nn * d, nn * d, n), d / 2.0 + 1.0 - d / nn, 1e-12);
  }
}

TEST_F(MetafounderTest, InputErrorsStop) {
  struct Case {
    const char* what;
    std::vector<Animal> ped;
    std::int32_t nmfou;
    const char* gamma_file;  // nullptr: none
    const char* message;
  };
  const std::vector<Case> cases = {
      {"count differs", {{0, 0, 1}, {0, 0, 2}, {1, 2, 1}}, 1, nullptr,
       "No. of metafounders found differs from that given in *.par file 2 1"},
      {"missing parent", {{0, 0, 1}, {0, 0, 2}, {1, 2, 1}, {3, 0, 1}, {0, 0, 1}}, 3, "1 0 0 1 0 1", "No missing sire/dam allowed"},
      {"no gamma file", {{0, 0, 1}, {0, 0, 2}, {1, 2, 1}}, 2, nullptr, "Failed to read \"gamma\" values for metafounders 2"},
      {"short gamma file", {{0, 0, 1}, {0, 0, 2}, {1, 2, 1}}, 2, "0.5 0.1", "Failed to read \"gamma\" values for metafounders 2"},
      {"gamma not positive definite", {{0, 0, 1}, {0, 0, 2}, {1, 2, 1}}, 2, "0.5 0.6 0.5", "The gamma matrix of the metafounders (\"MFGamma.dat\") is not positive definite: no positive pivot in row 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_pedigree(c.ped);
    pedigreelist.nmfou = c.nmfou;
    pedigreelist.mf_gamma1 = 0.5;
    std::filesystem::remove(dir_.path() / "MFGamma.dat");
    if (c.gamma_file != nullptr) dir_.write("MFGamma.dat", c.gamma_file);
    bool done = false;
    Outcome r = capture([&] { inbreed_mefo(1, n_, done); });
    EXPECT_REFUSAL(r, c.message);
  }
}

class XlinkedTest : public NrmTest {};

TEST_F(XlinkedTest, InbreedingAndInverseMatchTheTabularMatrix) {
  const auto ped = inbred_pedigree();
  const Dense s = tabular_xlinked(ped);
  double logdet = 0.0;
  const Dense sinv = dense_inverse(s, logdet);
  set_pedigree(ped);
  // Coefficients of another relationship matrix left in the column must not
  // survive the X-linked ones.
  for (int i = 1; i <= n_; ++i) nnrminverse.inbreed(i, 1) = 0.3;
  nrm_inverse::inbreed_xxlink(1, n_);
  EXPECT_TRUE(nnrminverse.inbrset(1));
  for (int i = 1; i <= n_; ++i) {
    const double f = ped[static_cast<std::size_t>(i - 1)].sex == 2 ? s[i - 1][i - 1] - 1.0 : 0.0;
    EXPECT_NEAR(nnrminverse.inbreed(i, 1), f, tol) << "animal " << i;
    if (ped[static_cast<std::size_t>(i - 1)].sex == 1) {
      EXPECT_NEAR(s[i - 1][i - 1], 0.5, tol);
    }
  }
  nrm_inverse::animal_xlink(1, n_);
  expect_matrix_near(list_matrix(n_), sinv, tol, "S-inverse");
  EXPECT_NEAR(nnrminverse.detl, logdet, tol);
  EXPECT_EQ(nnrminverse.nnrm, linked_list.nrczhz);
}

// An autosomal and an X-linked effect on the same pedigree: the X-linked
// inverse is never built into the list that still holds the autosomal one,
// and the autosomal coefficients do not reach it.
TEST_F(XlinkedTest, NothingOfTheAutosomalMatrixReachesTheXlinkedInverse) {
  const auto ped = inbred_pedigree();
  double logdet = 0.0;
  const Dense sinv = dense_inverse(tabular_xlinked(ped), logdet);
  set_pedigree(ped);
  bool done = false;
  inbreed_meuwissen(1, n_, done);
  nrm_inverse::animal_nrm(1, n_);
  nrm_inverse::inbreed_xxlink(1, n_);
  EXPECT_INTERNAL_FAULT(capture([&] { nrm_inverse::animal_xlink(1, n_); }),
                        "animal_xlink: the row linked list is not prepared");
  fresh_list(n_, 6 * n_ + 10);
  nnrminverse.detl = 0.0;
  nrm_inverse::animal_xlink(1, n_);
  expect_matrix_near(list_matrix(n_), sinv, tol, "S-inverse");
  EXPECT_NEAR(nnrminverse.detl, logdet, tol);
}

TEST_F(XlinkedTest, WorkedExampleOfAFatherDaughterMating) {
  // 1 male, 2 female; daughter 3; daughter 4 and son 5 of sire 1 and dam 3;
  // daughter 6 of dam 4, sire unknown; daughter 7 of sire 5 and dam 4.
  set_pedigree({{0, 0, 1}, {0, 0, 2}, {1, 2, 2}, {1, 3, 2}, {1, 3, 1}, {0, 4, 2}, {5, 4, 2}});
  nrm_inverse::inbreed_xxlink(1, n_);
  EXPECT_EQ(nnrminverse.inbreed(3, 1), 0.0);
  EXPECT_NEAR(nnrminverse.inbreed(4, 1), 0.5, 1e-15);
  EXPECT_EQ(nnrminverse.inbreed(5, 1), 0.0);
  EXPECT_EQ(nnrminverse.inbreed(6, 1), 0.0);
  EXPECT_NEAR(nnrminverse.inbreed(7, 1), 0.5, 1e-15);
}

TEST_F(XlinkedTest, DosageCompensation) {
  // Sire 1 (male) and daughter 3 of 1 and 2: with gamma 2 the sire's
  // diagonal is divided by 4, the element between them by 2.
  const std::vector<Animal> ped = {{0, 0, 1}, {0, 0, 2}, {1, 2, 2}};
  double logdet = 0.0;
  const Dense sinv = dense_inverse(tabular_xlinked(ped), logdet);
  set_pedigree(ped);
  pedigreelist.dosage = true;
  pedigreelist.dc_gamma = 2.0;
  nrm_inverse::inbreed_xxlink(1, n_);
  Outcome r = capture([&] { nrm_inverse::animal_xlink(1, n_); });
  ASSERT_FALSE(r.stopped) << r.stop;
  EXPECT_NE(r.out.find("Scaled S-inverse - dosage comp. factor =  2"), std::string::npos) << r.out;
  const Dense m = list_matrix(n_);
  EXPECT_NEAR(m[0][0], sinv[0][0] / 4, tol);
  EXPECT_NEAR(m[2][0], sinv[2][0] / 2, tol);
  EXPECT_NEAR(m[2][2], sinv[2][2], tol);
  EXPECT_NEAR(m[1][1], sinv[1][1], tol);
  EXPECT_NEAR(nnrminverse.detl, logdet + 2.0 * std::log(2.0), tol);
  EXPECT_NEAR(nnrminverse.nrmdiag(1), 2.0 / 4, tol);
}

TEST_F(XlinkedTest, SexCodeErrorsStop) {
  struct Case {
    const char* what;
    std::vector<Animal> ped;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"invalid code", {{0, 0, 1}, {0, 0, 3}}, "Invalid \"sex\" code: animal,code = 1020 3"},
      {"sire not a male", {{0, 0, 2}, {0, 0, 2}, {1, 2, 1}}, " ... expected code for males 1"},
      {"dam not a female", {{0, 0, 1}, {0, 0, 1}, {1, 2, 1}}, " ... expected code for females 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_pedigree(c.ped);
    Outcome r = capture([&] { nrm_inverse::inbreed_xxlink(1, n_); });
    EXPECT_REFUSAL(r, c.message);
    EXPECT_FALSE(nnrminverse.inbrset(1));
  }
}

TEST_F(XlinkedTest, FullyInbredDamStopsAtHerSon) {
  set_pedigree({{0, 0, 2}, {0, 1, 1}, {0, 1, 2}});
  nnrminverse.inbreed(1, 1) = 1.0;  // as if fully inbred
  Outcome r = capture([&] { nrm_inverse::animal_xlink(1, n_); });
  EXPECT_REFUSAL(r, "XLINK inverse: small diagonal found!");
  EXPECT_NE(r.out.find("Problem occurred for individual 2 1020"), std::string::npos) << r.out;
}

// The inverse built row by row by teams of every size, pieces of one row:
// the elements, their values to the last bit, the log determinant, the
// diagonals and the progress lines are those of one thread, and they are
// the dense inverse of the tabular matrix. A pedigree with repeated
// matings, sires of many offspring, selfing (sire and dam the same) and
// unknown parents; and the same with levels treated as fixed.
TEST_F(InverseTest, RowsBuiltByATeamAreThoseOfOneThread) {
  std::vector<Animal> ped;
  std::uint64_t x = 12345;
  const auto draw = [&](int below) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((x >> 33) % static_cast<std::uint64_t>(below));
  };
  for (int i = 1; i <= 150; ++i) {
    const int sex = 1 + (i % 2);
    if (i <= 12) {
      ped.push_back({0, 0, sex});
      continue;
    }
    int s = draw(4) == 0 ? 0 : 1 + 2 * draw((i - 1) / 2);  // odd: males
    int d = draw(5) == 0 ? 0 : 2 + 2 * draw((i - 2) / 2);  // even: females
    if (s >= i) s = 0;
    if (d >= i) d = 0;
    if (i % 37 == 0 && s > 0) d = s;  // selfing
    if (i % 3 == 0) s = 1;            // a sire of many offspring
    ped.push_back({s, d, sex});
  }
  const int threads = omp_get_max_threads();
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "levels treated as fixed" : "no levels treated as fixed");
    struct Built {
      std::vector<std::int32_t> first, cols;
      std::vector<double> vals, diag;
      double detl = 0.0;
      std::int32_t nnrm = 0;
      std::string out;
    };
    std::vector<Built> built;
    for (const int t : {1, 2, 5, 16}) {
      SCOPED_TRACE("threads " + std::to_string(t));
      omp_set_num_threads(t);
      base::set_parallel_chunk_size(t == 1 ? 16384 : 1);
      set_pedigree(ped);
      linked_list.lnkint = 40;
      options.terse = false;
      bool done = false;
      inbreed_meuwissen(1, n_, done);
      if (fixed) {
        randasfix.asfixed(1) = true;
        randasfix.asfixed(40) = true;
        randasfix.psfixfact = 0.5;
      }
      std::vector<double> d(nnrminverse.nrmdiag.begin(), nnrminverse.nrmdiag.end());
      Built b;
      const Outcome r = capture([&] { nrm_inverse::animal_nrm(1, n_); });
      ASSERT_TRUE(r.stop.empty()) << r.stop << r.out;
      b.out = r.out;
      for (int i = 1; i <= n_ + 1; ++i) b.first.push_back(linked_list.ifirst(i));
      for (int p = 1; p <= linked_list.nrczhz; ++p) {
        b.cols.push_back(linked_list.ivcol(p));
        b.vals.push_back(linked_list.zhz(p));
      }
      for (int i = 1; i <= n_; ++i) b.diag.push_back(nnrminverse.nrmdiag(i));
      b.detl = nnrminverse.detl;
      b.nnrm = nnrminverse.nnrm;
      if (!fixed && t == 1) {
        double logdet = 0.0;
        const Dense ainv = dense_inverse(tabular_nrm(ped), logdet);
        expect_matrix_near(list_matrix(n_), ainv, tol, "A-inverse");
        EXPECT_NEAR(b.detl, logdet, 1e-8);
        // Every non-zero element (one more may be zero by cancellation).
        EXPECT_GE(b.nnrm, count_nonzero_lower(ainv));
        EXPECT_LE(b.nnrm, count_nonzero_lower(ainv) + 1);
        // Bit for bit the list of Henderson's contributions inserted animal
        // after animal, each element summed in the order they come.
        const std::vector<std::int32_t> first = b.first, cols = b.cols;
        const std::vector<double> vals = b.vals;
        fresh_list(n_, 6 * n_ + 10);
        linked_list.lnkint = 0;
        RowContributions rows(n_);
        for (int pass = 0; pass < 2; ++pass) {
          for (int a = 1; a <= n_; ++a) {
            const double c = 1.0 / d[static_cast<std::size_t>(a - 1)];
            const int s = ped[static_cast<std::size_t>(a - 1)].sire, m = ped[static_cast<std::size_t>(a - 1)].dam;
            std::vector<std::tuple<int, int, double>> put;
            if (s < 1 && m < 1) {
              put = {{a, a, c}};
            } else if (s == m) {
              put = {{s, s, c}, {a, s, -c}, {a, a, c}};
            } else {
              const int p = std::min(s, m), q = std::max(s, m);
              if (p >= 1) put.insert(put.end(), {{p, p, c / 4}, {q, p, c / 4}});
              put.push_back({q, q, c / 4});
              if (p >= 1) put.push_back({a, p, -c / 2});
              put.insert(put.end(), {{a, q, -c / 2}, {a, a, c}});
            }
            for (const auto& [row, col, v] : put) {
              if (pass == 0)
                rows.count(row);
              else
                rows.add(row, col, v);
            }
          }
          if (pass == 0) rows.start_adding();
        }
        rows.insert_all();
        std::vector<std::int32_t> want_cols;
        std::vector<double> want_vals;
        for (int i = 1; i <= n_; ++i)
          for (std::int32_t p = linked_list.ifirst(i); p > 0; p = linked_list.inext(p)) {
            want_cols.push_back(linked_list.ivcol(p));
            want_vals.push_back(linked_list.zhz(p));
          }
        EXPECT_EQ(cols, want_cols);
        EXPECT_EQ(vals, want_vals);
      }
      built.push_back(std::move(b));
    }
    EXPECT_NE(built[0].out.find(" Relationship inverse: 40 elements of "), std::string::npos) << built[0].out;
    for (std::size_t k = 1; k < built.size(); ++k) {
      EXPECT_EQ(built[k].first, built[0].first);
      EXPECT_EQ(built[k].cols, built[0].cols);
      EXPECT_EQ(built[k].vals, built[0].vals);
      EXPECT_EQ(built[k].diag, built[0].diag);
      EXPECT_EQ(built[k].detl, built[0].detl);
      EXPECT_EQ(built[k].nnrm, built[0].nnrm);
      EXPECT_EQ(built[k].out, built[0].out);
    }
  }
  omp_set_num_threads(threads);
  base::set_parallel_chunk_size(16384);
}

class CountTest : public NrmTest {};

// The count by teams of every size is that of one thread, with its
// progress lines, and a list too small for the elements stops at the same
// row.
TEST_F(CountTest, CountByATeamIsThatOfOneThread) {
  const auto ped = inbred_pedigree();
  const int threads = omp_get_max_threads();
  for (const char* code : {"NRM", "SEX"}) {
    std::vector<std::int32_t> counts;
    std::vector<std::string> outs;
    for (const int t : {1, 2, 5, 16}) {
      SCOPED_TRACE(std::string(code) + ", threads " + std::to_string(t));
      omp_set_num_threads(t);
      base::set_parallel_chunk_size(t == 1 ? 16384 : 1);
      set_pedigree(ped);
      linked_list.lnkint = 7;
      std::int32_t capacity = 0;
      const Outcome r = capture([&] { nnrm_count(code, n_, 1, capacity); });
      counts.push_back(nnrminverse.nnrm);
      outs.push_back(r.out);
    }
    for (std::size_t k = 1; k < counts.size(); ++k) {
      EXPECT_EQ(counts[k], counts[0]);
      EXPECT_EQ(outs[k], outs[0]);
    }
    EXPECT_NE(outs[0].find(" Relationship inverse: 7 elements of 500, at row "), std::string::npos) << outs[0];
  }
  // A list of ten slots for the elements of the inverse.
  std::vector<std::string> stops;
  for (const int t : {1, 5}) {
    omp_set_num_threads(t);
    base::set_parallel_chunk_size(t == 1 ? 16384 : 1);
    set_pedigree(ped);
    fresh_list(n_, 10);
    linked_list.lnkint = 4;
    bool done = false;
    inbreed_meuwissen(1, n_, done);
    const Outcome r = capture([&] { nrm_inverse::animal_nrm(1, n_); });
    EXPECT_REFUSAL(r, "Error building linked list - allocated array not big enough!");
    stops.push_back(r.out);
  }
  EXPECT_EQ(stops[1], stops[0]);
  EXPECT_NE(stops[0].find(" ... Relationship inverse: 11 elements, at row "), std::string::npos) << stops[0];
  omp_set_num_threads(threads);
  base::set_parallel_chunk_size(16384);
}

TEST_F(CountTest, WorkedExamples) {
  // Animals 1 and 2 without parents; 3 (female) and 4 (male) of sire 1 and dam 2.
  set_pedigree({{0, 0, 1}, {0, 0, 2}, {1, 2, 2}, {1, 2, 1}});
  std::int32_t capacity = 0;
  nnrm_count("NRM", n_, 1, capacity);
  EXPECT_EQ(nnrminverse.nnrm, 9);
  EXPECT_EQ(linked_list.nrczhz, 9);
  EXPECT_EQ(capacity, 100);
  EXPECT_FALSE(linked_list.ifirst.allocated());
  nnrm_count("HIN", n_, 1, capacity);
  EXPECT_EQ(nnrminverse.nnrm, 9);
  nnrm_count("SEX", n_, 1, capacity);
  EXPECT_EQ(nnrminverse.nnrm, 8);
  nnrm_count("GIN", n_, 1, capacity);
  EXPECT_EQ(nnrminverse.nnrm, 4);
  nnrm_count("NRM", 0, 1, capacity);
  EXPECT_EQ(nnrminverse.nnrm, 0);
  EXPECT_EQ(capacity, 0);
}

// The count is the number of elements that the inverse then holds.
TEST_F(CountTest, CountIsTheSizeOfTheBuiltInverse) {
  const auto ped = inbred_pedigree();
  for (const char* code : {"NRM", "SEX"}) {
    SCOPED_TRACE(code);
    set_pedigree(ped);
    std::int32_t capacity = 0;
    nnrm_count(code, n_, 1, capacity);
    const std::int32_t count = nnrminverse.nnrm;
    alloc_lnklst(n_, count, true);
    EXPECT_EQ(linked_list.lmxcol, count);
    EXPECT_EQ(linked_list.lmx1st, n_ + 1);
    if (std::string(code) == "NRM") {
      bool done = false;
      inbreed_meuwissen(1, n_, done);
      nrm_inverse::animal_nrm(1, n_);
    } else {
      nrm_inverse::inbreed_xxlink(1, n_);
      nrm_inverse::animal_xlink(1, n_);
    }
    EXPECT_EQ(nnrminverse.nnrm, count);
  }
}

// The lines of the pruned pedigree file are those of its format text:
// numbers that fill their fields or overflow them, inbreeding at the
// rounding boundaries of six decimals, and values that are not finite.
TEST(PrunedLine, IsTheLineOfItsFormat) {
  const base::Format& f = base::format_of("(3i8,3i16,f10.6)");
  const std::int32_t big = 2147483647;
  struct Case {
    std::int32_t i, s, d, id, ids, idd;
    double x;
  };
  const Case cases[] = {
      {1, 0, 0, 1, 0, 0, 0.0},
      {883911, 12, 7, 1000001, 200, 300, 0.25},
      {99999999, 0, 5, big, 0, big, 0.0000005},
      {100000000, -1, -9999999, -big, -1, 0, 0.0000015},
      {-10000000, 1, 1, 1, 1, 1, 0.1234565},
      {5, 3, 4, 5, 3, 4, 0.9999995},
      {5, 3, 4, 5, 3, 4, 1.0},
      {5, 3, 4, 5, 3, 4, -0.0},
      {5, 3, 4, 5, 3, 4, -0.25},
      {5, 3, 4, 5, 3, 4, 123.5},
      {5, 3, 4, 5, 3, 4, 1234.5},
      {5, 3, 4, 5, 3, 4, -123.5},
      {5, 3, 4, 5, 3, 4, std::nan("")},
      {5, 3, 4, 5, 3, 4, -HUGE_VAL},
  };
  for (const Case& c : cases) {
    std::string line = "before|";
    nrm_inverse::pruned_line(line, c.i, c.s, c.d, c.id, c.ids, c.idd, c.x);
    EXPECT_EQ(line, "before|" + f(c.i, c.s, c.d, c.id, c.ids, c.idd, c.x)) << c.i << " " << c.x;
  }
}

// The elements of a stored inverse file come as (row, column, value) in the
// file's order; a level outside the effect stops the run at its record,
// after the elements before it, also where it lies beyond the first read
// of the file.
TEST(StoredInverseElements, ALevelOutsideTheEffectStopsAtItsRecord) {
  TempDir dir;
  const std::string path = (dir.path() / "inverse.bin").string();
  constexpr std::int32_t n = 300000, nlev = 5;
  for (const std::int32_t bad : {0, 7, 250000}) {
    {
      base::RecordWriter out(path);
      for (std::int32_t e = 1; e <= n; ++e) {
        const std::int32_t c = e % nlev + 1, r = e == bad ? nlev + 1 : (e * 3) % nlev + 1;
        out.write(c, r, 0.5 * e);
      }
      out.commit();
    }
    base::RecordReader in(path);
    std::int64_t taken = 0;
    bool in_order = true;
    std::string stop = "(no stop)";
    try {
      read_inverse_elements(in, n, nlev, [&](std::int32_t r, std::int32_t c, double v) {
        ++taken;
        in_order = in_order && c == taken % nlev + 1 && r == (taken * 3) % nlev + 1 && v == 0.5 * taken;
      });
    } catch (const ProgrammedStop& e) {
      stop = e.text();
    }
    EXPECT_TRUE(in_order) << bad;
    if (bad == 0) {
      EXPECT_EQ(taken, n);
      EXPECT_EQ(stop, "(no stop)");
    } else {
      EXPECT_EQ(taken, bad - 1);
      EXPECT_EQ(stop, "Error reading file \"" + path + "\", record " + std::to_string(bad) + ": levels 6, " +
                          std::to_string(bad % nlev + 1) + " outside 1..5");
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
