// The roads of a likelihood evaluation besides the plain one: the memo of
// evaluated points, the reuse of the factor held, the best point and its
// file, the kinds of evaluation, the call limit; an invalid point (a
// factorisation that fails, first supernodal then column-wise) and a valid
// one after it; the explanation of a failed first factorisation; the
// re-ordering of the equations when the store lacks an element; and the
// first road of the estimation driver (single evaluation, invalid start).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/freereader.h"
#include "dense_reml.h"
#include "estimation/likelihood/cfactor.h"
#include "estimation/get_estimates.h"
#include "likelihood_fixture.h"
#include "state/geninverse.h"
#include "state/maximise.h"
#include "state/residualvars.h"

namespace tarsil::testing {
namespace {

const std::string uni_par = std::string(data_columns) +
                            "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
                            "VAR animal 1\n2.0\nVAR residual 1\n3.0\n";

// The first number of a text file.
double first_number(const std::string& file) {
  std::ifstream in(file);
  double x = 0.0;
  in >> x;
  return x;
}

}  // namespace

class LikelihoodRoads : public Likelihood {
 protected:
  void set_up_uni(std::vector<std::string> extra = {}) {
    set_up(uni_par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}}, extra);
  }
};

TEST_F(LikelihoodRoads, MemoReuseAndBestPoint) {
  set_up_uni();
  options.verbose = true;
  const std::int32_t n = estimates.nparm;
  const base::Vec<double> start = estimates.parvec;

  // A trial point: built and factorised, counted, entered in the memo, the
  // best point so far with its solutions and BestPoint.
  const Value a = evaluate(0);
  EXPECT_EQ(likelihoods.ncall, 1);
  EXPECT_EQ(likelihoods.nfactor, 1);
  EXPECT_EQ(likelihoods.nlogl, 1);
  EXPECT_EQ(likelihoods.likesav(0, 1), a.logl);
  EXPECT_EQ(likelihoods.likesav(1, 1), residualvars.varvecres(1));
  for (std::int32_t i = estimates.nrparm + 1; i <= n; ++i) EXPECT_EQ(likelihoods.likesav(i, 1), start(i));
  EXPECT_EQ(likelihoods.xlast, a.logl);
  EXPECT_EQ(estimates.xbest, a.logl);
  EXPECT_FALSE(options.firstlogl);
  EXPECT_TRUE(options.improved);
  EXPECT_NE(a.out.out.find("***log L    1"), std::string::npos) << a.out.out;
  EXPECT_NEAR(first_number("BestPoint"), a.logl, 1e-6 * std::abs(a.logl));
  for (std::int64_t i = 0; i <= numbers.nsrow; ++i) EXPECT_EQ(solutions.solsave(i), solutions.solns(i));

  // The same trial point again: answered from the memo, nothing counted.
  const Value memo = evaluate(0);
  EXPECT_EQ(memo.logl, a.logl);
  EXPECT_EQ(memo.m2, -2.0 * a.logl);
  EXPECT_NE(memo.out.out.find(" of this point, kept from evaluation 1 of the points before"), std::string::npos)
      << memo.out.out;
  EXPECT_EQ(likelihoods.ncall, 1);
  EXPECT_EQ(likelihoods.nfactor, 1);
  EXPECT_EQ(likelihoods.nreuse, 0);
  EXPECT_FALSE(options.improved);

  // An ordinary evaluation of the same point: no memo, the factor held
  // serves; not counted as a new factorisation, no second memo entry.
  const Value reuse = evaluate(-1);
  EXPECT_EQ(reuse.m2, a.m2);
  EXPECT_EQ(likelihoods.nreuse, 1);
  EXPECT_EQ(likelihoods.nfactor, 1);
  EXPECT_EQ(likelihoods.ncall, 1);
  EXPECT_EQ(likelihoods.nlogl, 1);
  EXPECT_EQ(reuse.out.out.find("***log L"), std::string::npos) << reuse.out.out;

  // Another point, then the first again: both factorised anew, the first
  // with exactly its first value.
  estimates.parvec(n) = 1.3 * start(n);
  const Value b = evaluate(-1);
  EXPECT_NE(b.m2, a.m2);
  EXPECT_EQ(likelihoods.nfactor, 2);
  EXPECT_EQ(likelihoods.nlogl, 2);
  estimates.parvec = start;
  const Value again = evaluate(-1);
  EXPECT_EQ(again.m2, a.m2);
  EXPECT_EQ(likelihoods.nfactor, 3);

  // Evaluation only: the value, and nothing kept.
  estimates.parvec(n) = 1.3 * start(n);
  const std::int32_t nlogl = likelihoods.nlogl, ncall = likelihoods.ncall;
  const double best = estimates.xbest;
  std::filesystem::remove("BestPoint");
  const Value only = evaluate(-2);
  EXPECT_EQ(only.m2, b.m2);
  EXPECT_EQ(likelihoods.detc, 0.0);
  EXPECT_EQ(likelihoods.ypy, 0.0);
  for (double c : likelihoods.current) EXPECT_EQ(c, 0.0);
  for (double d : residualvars.detres) EXPECT_EQ(d, 0.0);
  for (double d : randomvars.detran) EXPECT_EQ(d, 0.0);
  EXPECT_EQ(likelihoods.nlogl, nlogl);
  EXPECT_EQ(likelihoods.ncall, ncall);
  EXPECT_EQ(estimates.xbest, best);
  EXPECT_FALSE(std::filesystem::exists("BestPoint"));
}

TEST_F(LikelihoodRoads, FullMemoDropsItsTwentyOldestPoints) {
  set_up_uni();
  const std::int32_t n = estimates.nparm;
  for (std::int32_t c = 1; c <= 200; ++c)
    for (std::int32_t r = 0; r <= n; ++r) likelihoods.likesav(r, c) = 1000.0 * c + r;
  likelihoods.nlogl = 200;
  likelihoods.xlast = 200000.0;
  const Value v = evaluate(-1);
  EXPECT_EQ(likelihoods.nlogl, 181);
  EXPECT_EQ(likelihoods.likesav(0, 1), 21000.0);
  EXPECT_EQ(likelihoods.likesav(n, 180), 200000.0 + n);
  EXPECT_EQ(likelihoods.likesav(0, 181), v.logl);
}

TEST_F(LikelihoodRoads, HeldPointUnderPowellAndLogFile) {
  set_up_uni({"-qj"});
  maximise.search_type = 3;
  const Value v = evaluate(-1);
  for (double c : likelihoods.current) EXPECT_EQ(c, 0.0);
  // One line per new factorisation: count, log L with 6 decimals, seconds.
  std::ifstream in("logL.dat");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line.size(), 33u) << line;
  EXPECT_EQ(line.substr(0, 5), "    1");
  EXPECT_NEAR(std::stod(line.substr(5, 22)), v.logl, 1e-6);
}

TEST_F(LikelihoodRoads, TooManyEvaluationsInOneIterate) {
  set_up_uni();
  likelihoods.lcall = 9998;
  double m2 = 0, logl = 0;
  const Outcome ok = capture([&] { loglike(estimates.parvec, estimates.nparm, m2, logl, -1); });
  EXPECT_FALSE(ok.stopped) << ok.stop;
  const Outcome stop = capture([&] { loglike(estimates.parvec, estimates.nparm, m2, logl, -1); });
  EXPECT_REFUSAL(stop, "Too many likelihoods per iterate - emergency stop");
}

// A relationship inverse supplied by the user that is not positive
// definite: with a small variance the coefficient matrix is indefinite, the
// supernodal factorisation gives up, the same evaluation assembles again
// and factorises column-wise, and the point is invalid; a larger variance
// gives a valid point, factorised by supernodes again: the column scheme
// was for the matrix it failed on alone.
class InvalidPoints : public Likelihood {
 protected:
  static std::string par(double variance) {
    std::ostringstream s;
    s << "DATA d.dat\nanimal\nplant 6\nherd 3\ny\nEND\nANALYSIS UNI\nMODEL\nSUBJ animal\nFIX herd\nRAN plant GIN\n"
         "TRAIT y -99\nEND MODEL\nVAR plant 1\n"
      << variance << "\nVAR residual 1\n3.0\n";
    return s.str();
  }
  static std::map<std::string, std::string> files() {
    std::ostringstream gin, codes, dat;
    gin << "1.5\n";
    for (int r = 1; r <= 6; ++r) {
      codes << r << " " << 100 + r << "\n";
      if (r > 1) gin << r - 1 << " " << r << " 1.5\n";
      gin << r << " " << r << " 2.0\n";
    }
    dat.precision(17);
    for (const Animal& a : animals(true))
      if (a.id >= 13) dat << a.id << " " << 101 + a.id % 6 << " " << a.herd << " " << a.y[0] << "\n";
    return {{"d.dat", dat.str()}, {"plant.gin", gin.str()}, {"plant.codes", codes.str()}};
  }
  static Dense gin_matrix() {
    Dense k(6);
    for (int r = 0; r < 6; ++r) {
      k(r, r) = 2.0;
      if (r > 0) k(r - 1, r) = k(r, r - 1) = 1.5;
    }
    return k;
  }
};

TEST_F(InvalidPoints, SupernodalFailureThenColumnWise) {
  // The parameters of the valid point, from a set-up with its variance.
  set_up(par(4.0), files());
  const base::Vec<double> valid_point = estimates.parvec;

  set_up(par(0.1), files());
  options.details = true;
  ASSERT_TRUE(options.supernode);
  const Value bad = evaluate(-1);
  EXPECT_EQ(bad.m2, 1e36);
  EXPECT_EQ(bad.logl, -1e36);
  // The supernodal scheme gives up without a word: the column scheme's
  // failure is what the evaluation reports.
  EXPECT_EQ(bad.out.out.find("DPOTRF"), std::string::npos) << bad.out.out;
  EXPECT_EQ(bad.out.out.find("switching to scheme"), std::string::npos) << bad.out.out;
  // The column scheme ran within the same evaluation and failed too.
  EXPECT_NE(bad.out.out.find("Factorisation of MMM returned invalid flag"), std::string::npos) << bad.out.out;
  EXPECT_NE(bad.out.out.find("factorise_mmm invalid"), std::string::npos);
  EXPECT_NE(bad.out.out.find("invalid"), std::string::npos);
  EXPECT_TRUE(options.supernode);
  EXPECT_FALSE(options.switch2old);
  EXPECT_EQ(likelihoods.factorisations, 2);
  EXPECT_EQ(likelihoods.column_retries, 1);
  for (double c : likelihoods.current) EXPECT_EQ(c, 0.0);
  EXPECT_EQ(likelihoods.nfactor, 0);
  EXPECT_EQ(likelihoods.ncall, 0);
  EXPECT_EQ(likelihoods.nlogl, 0);
  EXPECT_EQ(estimates.xbest, -5e35);
  EXPECT_FALSE(std::filesystem::exists("BestPoint"));

  // The valid point: by supernodes, in one factorisation (no report),
  // against the dense C form with the supplied log determinant.
  estimates.parvec = valid_point;
  const Value good = evaluate(-1);
  EXPECT_EQ(good.out.out.find("DPOTRF"), std::string::npos) << good.out.out;
  EXPECT_EQ(likelihoods.nfactor, 1);
  EXPECT_EQ(likelihoods.factorisations, 3);
  EXPECT_EQ(likelihoods.column_retries, 1);
  EXPECT_TRUE(options.supernode);

  std::vector<double> ys;
  for (const Animal& a : animals(true))
    if (a.id >= 13 && a.y[0] != -99) ys.push_back(a.y[0]);
  DenseLikelihood d(mmequations.neqns);
  Dense r(1);
  r(0, 0) = 3.0;
  for (const Animal& a : animals(true)) {
    if (a.id < 13 || a.y[0] == -99) continue;
    Reference::Record rec;
    rec.y = a.y[0] - mean_of(ys);
    int level = 0;
    for (int l = 1; l <= levels.rn_nlev(1, 1); ++l)
      if (levels.rn_codes(l, 1, 1) == 101 + a.id % 6) level = l;
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0}, {mudmap.rn_start(1) + level, 1.0}};
    if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), 1.0});
    d.subject({rec}, r);
  }
  Dense g(1);
  g(0, 0) = 4.0;
  d.random_inverse(mudmap.rn_start(1), g, gin_matrix(), 1.5);
  expect_value(good, d.c_form());
  expect_solutions(d);
}

// The single evaluation of the driver at an invalid starting point: what
// is wrong, the starting values by VAR block, why, and an error stop.
// The user inverse of the fixture is not positive definite (the equations
// can be factorised at larger animal variances only): it is named, and the
// starting values are not blamed.
TEST_F(InvalidPoints, InvalidStartIsReported) {
  set_up(par(0.1), files());
  maximise.search_type = 0;
  options.pxem = false;  // as --like1 leaves it
  const Outcome r = capture([] { get_estimates(chosen_road()); });
  const std::vector<std::string> expected = {
      " The mixed-model equations cannot be factorised at any starting values: a relationship matrix given is not"
      " valid",
      " Starting values, in the units of the traits:", "   VAR plant on line 14 of \"m.par\": 0.1",
      "   VAR residual on line 16 of \"m.par\": 3",
      " The user inverse \"plant.gin\" of \"plant\" is not positive definite"};
  ASSERT_REFUSAL(r, expected[0]);
  std::size_t at = 0;
  for (const std::string& line : expected) {  // in this order
    const std::size_t found = r.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << r.out;
    if (found != std::string::npos) at = found;
  }
  for (const char* word : {"invalid_start", "drastically", "Vector of parameters", "CHOL", "GGSFCT", "DPOTRF"})
    EXPECT_EQ(r.out.find(word), std::string::npos) << word << "\n" << r.out;
  EXPECT_FALSE(std::filesystem::exists("LogLikeOnly"));
}

// A dependency among the fixed effects that the least-squares check did not
// find (--nolsq): the column-wise factorisation fails. By default the point
// is invalid; with --mmmpdst the run stops at the first evaluation, naming
// the fixed effect and level at fault (the equation, not its row among the
// equations kept).
TEST_F(LikelihoodRoads, FailedFirstFactorisationExplained) {
  std::ostringstream dat;
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13) dat << a.id << " " << a.herd << " " << a.herd << " " << a.y[0] << "\n";
  const std::string par =
      "DATA d.dat\nanimal\nherd 3\nherd2 3\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nFIX herd2\n"
      "RAN animal NRM\nTRAIT y -99\nEND MODEL\nVAR animal 1\n2.0\nVAR residual 1\n3.0\n";
  const std::map<std::string, std::string> files{{"d.dat", dat.str()}, {"p.ped", ped_text(true)}};

  set_up(par, files, {"--old", "--nolsq"});
  const Value v = evaluate(-1);
  EXPECT_EQ(v.logl, -1e36);
  EXPECT_EQ(v.out.out.find("Factorisation of MMM"), std::string::npos);  // silent without -d

  set_up(par, files, {"--old", "--nolsq", "--mmmpdst"});
  double m2 = 0, logl = 0;
  const Outcome r = capture([&] { loglike(estimates.parvec, estimates.nparm, m2, logl, -1); });
  ASSERT_REFUSAL(r, "***** ERROR in sparse matrix factorisation");
  // What happened, naming the parameter file, before the explanation.
  EXPECT_EQ(r.out.find(" The mixed-model equations could not be factorised at the starting values of \"m.par\" (its VAR"
                       " blocks)\n ... run option --mmmpdst stops the run there:\n"),
            r.out.find(" The mixed-model equations"))
      << r.out;
  EXPECT_LT(r.out.find(" The mixed-model equations"), r.out.find("***** ERROR")) << r.out;
  for (const char* line : {"      mixed model matrix is not positive definite!!!",
                           " This occurred in first likelihood evaluation attempted.",
                           " unidentified dependency among fixed effects levels fitted.",
                           "Error occurred at row no.             =", "\"original\" equation no. =",
                           "This belongs to fixed effect \"herd", "No. of levels fitted for this effect  = 3",
                           "Problem occurs for level no.          =", " Check \"fixed\" part of the model carefully !"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // herd2 repeats herd, and its first level is set to zero (the second
  // fixed effect of a model without a mean): the columns of levels 2 and 3
  // of the two effects are the same, so the level named is 2 or 3, never
  // the level set to zero, which has no row.
  const std::string key = "Problem occurs for level no.          =";
  std::istringstream named(r.out.substr(std::min(r.out.find(key), r.out.size()) + key.size()));
  int level = 0;
  named >> level;
  EXPECT_TRUE(level == 2 || level == 3) << r.out;
}

// The store lacks elements that the equations need: the evaluation orders
// the equations again (a new structure and supernode partition) and gives
// the value of the complete store.
TEST_F(LikelihoodRoads, StoreLackingElementsIsOrderedAgain) {
  set_up_uni();
  const Value first = evaluate(-1);
  const std::vector<double> best_solutions(solutions.solsave.begin(), solutions.solsave.end());
  // Every column of the structure emptied.
  SparseBlock& sp = sparse;
  sp.ixvec1.fill(1);
  sp.ixvec2.fill(1);
  sp.maxlnz = 0;
  sp.xspars.deallocate();
  sp.xspars.allocate(1, 0);
  likelihoods.current.fill(0.0);
  options.details = true;
  const Value again = evaluate(-1);
  EXPECT_NE(again.out.out.find(" build redo"), std::string::npos) << again.out.out;
  EXPECT_NE(again.out.out.find(" reorder mmm 1"), std::string::npos);
  EXPECT_TRUE(pxempc.redo_fxnos);
  EXPECT_NEAR(again.m2, first.m2, 1e-10 * std::abs(first.m2));
  EXPECT_GT(sp.maxlnz, 0);
  EXPECT_EQ(sp.xspars.size(), sp.maxlnz);
  // The partition is that of the new structure: every supernode's diagonal
  // block is full.
  ASSERT_GE(sp.nnode, 1);
  EXPECT_EQ(sp.inode(1), numbers.nsrow);
  EXPECT_EQ(sp.inode(sp.nnode + 1), 0);
  for (std::int32_t k = 1; k <= sp.nnode; ++k)
    for (std::int32_t c = sp.inode(k + 1) + 1; c < sp.inode(k); ++c) {
      const std::int64_t need = sp.inode(k) - c;
      ASSERT_GE(sp.ixvec1(c + 1) - sp.ixvec1(c), need) << "column " << c;
      EXPECT_EQ(sp.ixsub(sp.ixvec2(c) + need - 1), sp.inode(k));
    }
  // The solutions kept at the best point stand at their equations' places.
  for (std::int32_t e = 1; e <= mmequations.neqns; ++e) {
    if (orders.ieqnew(e) > 0) {
      EXPECT_EQ(solutions.solsave(orders.ieqnew(e)), solutions.solns(orders.ieqnew(e)));
    }
  }
  (void)best_solutions;
}

// The store lacks elements when a trial point is evaluated: the equations
// are ordered again, once, and the inverses they are built with are those
// of the trial point, not of the parameters held in estimates.parvec; its
// log L, its memo entry and the best point are those of the trial point.
TEST_F(LikelihoodRoads, ReorderingDuringATrialEvaluationIsForThatPoint) {
  set_up(std::string(data_columns) +
             "ANALYSIS MUV 2\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 1 -99\nTRAIT y2 2 -99\n"
             "END MODEL\nVAR animal 2\n2.0 0.3\n1.5\nVAR residual 2\n3.0 0.8\n2.5\n",
         {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  const std::int32_t n = estimates.nparm;
  const base::Vec<double> start = estimates.parvec;
  const Value first = evaluate(-1);
  // The trial point: every parameter moved.
  base::Vec<double> x = start;
  for (std::int32_t p = 1; p <= n; ++p) x(p) *= p % 2 == 0 ? 0.7 : 1.25;
  // Every column of the structure emptied.
  SparseBlock& sp = sparse;
  sp.ixvec1.fill(1);
  sp.ixvec2.fill(1);
  sp.maxlnz = 0;
  sp.xspars.deallocate();
  sp.xspars.allocate(1, 0);
  likelihoods.current.fill(0.0);
  options.details = true;
  double m2 = 0.0, logl = 0.0;
  const Outcome out = capture([&] {
    likelihoods.lcall = 0;
    loglike(x, n, m2, logl, 0);
  });
  options.details = false;
  ASSERT_FALSE(out.stopped) << out.stop << out.out;
  EXPECT_NE(out.out.find(" reorder mmm 1"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find(" reorder mmm 2"), std::string::npos) << out.out;
  for (std::int32_t p = 1; p <= n; ++p) EXPECT_EQ(estimates.parvec(p), start(p));

  // The dense log L of the trial point: its matrices from its components.
  const std::vector<double> comps = DenseReml::components_of(x);
  Dense g(2), e(2);
  for (std::int32_t p = 1; p <= n; ++p) {
    Dense& m = estimates.iparnos(1, p) == 0 ? e : g;
    const int r = estimates.iparnos(2, p) - 1, c = estimates.iparnos(3, p) - 1;
    m(r, c) = m(c, r) = comps[static_cast<std::size_t>(p - 1)];
  }
  std::vector<double> ys[2];
  for (const Animal& a : animals(true))
    if (a.id >= 13)
      for (int t = 0; t < 2; ++t)
        if (a.y[t] != -99) ys[t].push_back(a.y[t]);
  DenseLikelihood d(mmequations.neqns);
  for (const Animal& a : animals(true)) {
    if (a.id < 13) continue;
    add_animal_subject(d, a, 2, ys, e);
  }
  d.random(mudmap.rn_start(1), g, relationship(pedigree(true), animal_ids(1)));
  const double want = d.v_form();
  EXPECT_NEAR(m2, want, 1e-9 * std::abs(want));
  EXPECT_NE(m2, first.m2);
  // The memo's newest entry is the trial point with its log L.
  EXPECT_EQ(likelihoods.likesav(0, likelihoods.nlogl), logl);
  for (std::int32_t r = estimates.nrparm + 1; r <= n; ++r) EXPECT_EQ(likelihoods.likesav(r, likelihoods.nlogl), x(r));
  if (logl > first.logl) {
    for (std::int32_t p = 1; p <= n; ++p) EXPECT_EQ(estimates.parbest(p), x(p));
  }
}

// What the likelihood set-up leaves: the starting values of the evaluator,
// derivative arrays only for the search types of average-information REML,
// and residual inverses marked as not computed by every alloc_resids.
TEST_F(LikelihoodRoads, SetUpOfTheLikelihood) {
  set_up_uni();
  EXPECT_TRUE(derivs.devl2.allocated());  // the default search type
  EXPECT_EQ(derivs.devl2.size(), estimates.nparm * (estimates.nparm + 1) / 2);
  EXPECT_EQ(likelihoods.likesav.lbound(1), 0);
  EXPECT_EQ(likelihoods.likesav.ubound(1), estimates.nparm);
  EXPECT_EQ(likelihoods.likesav.cols(), 200);
  for (double c : likelihoods.current) EXPECT_EQ(c, 0.0);
  for (double c : estimates.parbest) EXPECT_EQ(c, 0.0);
  for (double c : residualvars.varvecres) EXPECT_EQ(c, -1.0);
  EXPECT_EQ(likelihoods.xlast, -5e35);
  EXPECT_EQ(estimates.xbest, -5e35);
  EXPECT_EQ(likelihoods.ncall + likelihoods.nlogl + likelihoods.nfactor + likelihoods.nreuse, 0);
  for (bool f : residualvars.llrd2) EXPECT_TRUE(f);
  for (bool f : residualvars.llrdr) EXPECT_TRUE(f);
  EXPECT_TRUE(randomvars.td0.allocated());

  evaluate(-1);
  const double detres = residualvars.detres(1);
  EXPECT_NE(detres, 0.0);
  alloc_resids();
  for (double c : residualvars.varvecres) EXPECT_EQ(c, -1.0);
  EXPECT_EQ(residualvars.detres(1), detres);

  reset_estimation_blocks();
  maximise.search_type = 0;
  capture(setup4like);
  EXPECT_FALSE(derivs.devl2.allocated());
  EXPECT_FALSE(derivs.der1.allocated());
}

// The driver's single evaluation: the log likelihood on the screen,
// LogLikeOnly written, normal end. Other search types evaluate the start
// with derivative matrices and run their maximiser.
TEST_F(LikelihoodRoads, SingleEvaluationRoad) {
  set_up_uni();
  maximise.search_type = 0;
  options.pxem = false;  // as --like1 leaves it
  const Outcome r = capture([] { get_estimates(chosen_road()); });
  ASSERT_TRUE(r.normal_end) << r.stop << r.out;
  const std::size_t at = r.out.find(" Single log L evaluation: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const double printed = std::stod(r.out.substr(at + 26));
  EXPECT_EQ(printed, estimates.xbest);
  EXPECT_NEAR(first_number("LogLikeOnly"), printed, 1e-6 * std::abs(printed));

  set_up_uni();
  maximise.search_type = 1;
  options.pxem = false;  // as the switch to AI-REML leaves it
  const Outcome ai = capture([] { get_estimates(chosen_road()); });
  EXPECT_FALSE(ai.stopped) << ai.stop << ai.out;
  EXPECT_NE(ai.out.find("Average information: smallest and largest eigenvalue"), std::string::npos) << ai.out;
  EXPECT_EQ(maximise.aireml_its, 10);
  EXPECT_TRUE(randomvars.td.allocated());
}

}  // namespace tarsil::testing
