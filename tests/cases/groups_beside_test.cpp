// Genetic groups beside the other features of the manual: explicit groups
// (GENGROUPS) and groups given as pseudo-animals treated as fixed
// (PSEUDOFIX), each with random regressions, maternal effects, X-linked
// effects, sire models and social effects. Where the program builds the
// pair, an estimation and --blup -c are checked against the dense
// reference (the groups on each animal's own proportions); where it
// refuses the pair, the refusal and its status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "dense_loglike.h"
#include "lcg.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using F = Feature;

// The last n characters of a text.
std::string tail_of(const std::string& text, std::size_t n) {
  return text.substr(text.size() > n ? text.size() - n : 0);
}

// What an estimation of d and --blup -c at its point leave, against the
// reference at that point: solutions, estimates and their sampling errors,
// and the point against the reference's own maximum (within the stopping
// rule of AI-REML, 5e-4 in log L). A reduced-rank estimation gives the
// standard errors itself (FORCE-SE): --blup -c refuses its singular matrix.
std::string differences_from_reference(const Description& d) {
  TempDir dir;
  write_case(d, dir.path(), d.reduced_rank ? std::vector<std::string>{"FORCE-SE"} : std::vector<std::string>{});
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
  if (!ended_normally(r)) return "estimation: status " + std::to_string(r.status) + "\n" + tail_of(r.out, 2000) + r.err;
  ReferenceCheck o;
  o.estimates = true;
  o.random_regression = d.random_regression;
  if (!d.reduced_rank) o.blup_words = {"--batch", "--blup", "-c", "m"};
  const Differences diffs = check_with_reference(d, dir.path(), o);
  return diffs.text();
}

struct BuiltPair {
  const char* name;
  std::vector<Feature> features;
  unsigned seed;
  std::function<void(Description&)> amend;  // what the generator does not write
  bool in_checked_build = false;
};

std::ostream& operator<<(std::ostream& o, const BuiltPair& c) { return o << c.name; }

class GroupsBeside : public ::testing::TestWithParam<BuiltPair> {};

TEST_P(GroupsBeside, AgreesWithTheDenseReference) {
  const BuiltPair& c = GetParam();
  OneThread one;
#ifdef TARSIL_CHECKED
  if (!c.in_checked_build) return;  // the checked build runs the cases so marked
#endif
  Description d = generate(c.features, c.seed).description;
  if (c.amend) c.amend(d);
  const std::string diffs = differences_from_reference(d);
  EXPECT_TRUE(diffs.empty()) << c.name << "\n" << diffs;
}

// The joint matrix of the animal and the mother as two matrices of their
// own (no covariance between the effects).
void separate_maternal(Description& d) {
  for (std::size_t m = 0; m < d.matrices.size(); ++m) {
    if (d.matrices[m].effects.size() != 2) continue;
    const CovarianceMatrix joint = d.matrices[m];
    const int q = joint.order() / 2;
    CovarianceMatrix a = joint, b = joint;
    a.effects = {joint.effects[0]};
    b.effects = {joint.effects[1]};
    a.value = Dense(q, q);
    b.value = Dense(q, q);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) {
        a.value(i, j) = joint.value(i, j);
        b.value(i, j) = joint.value(q + i, q + j);
      }
    d.matrices[m] = a;
    d.matrices.insert(d.matrices.begin() + static_cast<std::ptrdiff_t>(m) + 1, b);
    return;
  }
}

// Seeds of cases whose maximum lies inside the parameter space (a genetic
// or permanent-environment matrix at the edge of singularity makes AI-REML
// creep along it for a while). The checked build runs the random
// regression; the calves below cover the joint maternal matrix there.
const std::vector<BuiltPair> built_pairs = {
    {"explicit_maternal_joint", {F::groups_explicit, F::maternal}, 3, nullptr},
    {"explicit_maternal_separate", {F::groups_explicit, F::maternal}, 3, separate_maternal},
    // The groups of a sire model act through the sire's proportions.
    {"explicit_sire_model", {F::groups_explicit, F::sire_model}, 3,
     [](Description& d) {
       for (auto& r : d.randoms)
         if (r.structure == Structure::groups) r.column = "sire";
     }},
    {"fixed_random_regression", {F::groups_fixed, F::random_regression}, 3, nullptr, true},
    {"fixed_mrr_one_line", {F::groups_fixed, F::mrr_one_line}, 2, nullptr},
    {"fixed_mrr_trait_lines", {F::groups_fixed, F::mrr_trait_lines}, 4, nullptr},
    // At reduced rank the groups' effects lie in the space of the factor,
    // which moves with it: the average information takes that move.
    {"fixed_random_regression_reduced_rank", {F::groups_fixed, F::random_regression, F::reduced_rank}, 4, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Pairs, GroupsBeside, ::testing::ValuesIn(built_pairs),
                         [](const ::testing::TestParamInfo<BuiltPair>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Pairs the program refuses: the message names the combination and the
// lines, says what to give, and the run stops (status 1) with the parameter
// file, before it looks for the data file (which the cases leave out).

struct RefusedPair {
  const char* name;
  std::vector<Feature> features;
  std::function<void(Description&)> amend;
  std::function<std::string(const std::string&)> edit;  // of the parameter file
  std::vector<std::string> says;
};

// The number of the first line of text that is line, "line n".
std::string line_no(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);) {
    ++n;
    if (l == line) return "line " + std::to_string(n);
  }
  return "line ?";
}

// The text with the first occurrence of each from replaced by its to.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& [from, to] : edits) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// The groups' effect of explicit groups as a random regression of order
// one on the constant, as a random-regression analysis writes it.
void groups_as_regression(Description& d) {
  for (auto& r : d.randoms)
    if (r.structure == Structure::groups) {
      r.rr_order = 1;
      r.basis = Basis::one;
    }
}

// One matrix for the animal and the mother.
void joint_maternal(Description& d) {
  const CovarianceMatrix a = d.matrices[0], m = d.matrices[1];
  const int q = a.order();
  CovarianceMatrix j = a;
  j.effects = {a.effects[0], m.effects[0]};
  j.value = Dense(2 * q, 2 * q);
  for (int r = 0; r < q; ++r)
    for (int c = 0; c < q; ++c) {
      j.value(r, c) = a.value(r, c);
      j.value(q + r, q + c) = m.value(r, c);
    }
  d.matrices.erase(d.matrices.begin(), d.matrices.begin() + 2);
  d.matrices.insert(d.matrices.begin(), j);
}

TEST(GroupsBesideRefused, NamesTheCombinationAndTheLines) {
  const std::string explicit_rr = "explicit genetic groups with random regressions are not available";
  const std::string beside_joint = "levels treated as fixed (PSEUDOFIX) beside a joint matrix are not available";
  const std::string x_linked = "levels treated as fixed (PSEUDOFIX) with an X-linked effect are not available";
  const std::string metafounders = "levels treated as fixed (PSEUDOFIX) with metafounders are not available";
  const std::vector<RefusedPair> cases = {
      {"explicit groups, one trait", {F::groups_explicit, F::random_regression}, groups_as_regression, nullptr,
       {explicit_rr, "the SPECIAL line GENGROUPS (@{GENGROUPS gg 3 1000}) of \"m.par\" fits explicit genetic groups",
        "asks for random regressions, whose records carry no group proportions:",
        "give the groups as pseudo-animals of the pedigree treated as fixed (PSEUDOFIX)"}},
      {"explicit groups of order 2, two traits on one line", {F::groups_explicit, F::mrr_one_line},
       [](Description& d) {
         groups_as_regression(d);
         for (auto& r : d.randoms)
           if (r.structure == Structure::groups) r.rr_order = 2;
       },
       nullptr, {explicit_rr}},
      {"explicit groups, one trait a line", {F::groups_explicit, F::mrr_trait_lines}, groups_as_regression, nullptr,
       {explicit_rr}},
      {"groups fixed beside a joint maternal matrix", {F::groups_fixed, F::maternal}, joint_maternal, nullptr,
       {beside_joint, "the PSEUDOFIX block (@{PSEUDOFIX}) of \"m.par\" treats levels as fixed",
        "and the matrix \"animal+mother\" joins two effects (VAR animal+mother on @{VAR animal+mother 2} of "
        "\"m.par\"):",
        "give \"animal\" and \"mother\" matrices of their own (VAR animal, VAR mother; the two are then uncorrelated)",
        "(explicit genetic groups, SPECIAL GENGROUPS, take a joint matrix)", "or solve with --solvit"}},
      {"PSEUDOFIX of the X-linked effect", {F::groups_fixed, F::xlinked}, nullptr,
       [](const std::string& par) {
         return replaced(par, {{"PSEUDOFIX\nanimal 1\nanimal 2\nanimal 3\n", "PSEUDOFIX\nxl 1\nxl 2\nxl 3\n"}});
       },
       {x_linked,
        "the PSEUDOFIX block (@{PSEUDOFIX}) of \"m.par\" treats levels of the X-linked effect \"xl\" as fixed",
        "(RAN xl on @{RAN xl SEX} of \"m.par\"), whose X-linked inverse cannot treat a level as fixed:",
        "give the genetic groups explicitly (SPECIAL GENGROUPS with the proportions of PEDS +GGRP)"}},
      {"PSEUDOFIX of the autosomal effect beside an X-linked one", {F::groups_fixed, F::xlinked}, nullptr, nullptr,
       {x_linked, "treats levels of the pedigree as fixed, and the X-linked",
        "effect \"xl\" takes relationships from the same pedigree"}},
      // (The run with metafounders wrote their relationship inverse as
      // without the PSEUDOFIX block, after saying it treated the levels as
      // fixed.)
      {"PSEUDOFIX with metafounders", {F::groups_fixed}, nullptr,
       [](const std::string& par) { return par + "SPECIAL\nMETAFOUNDERS 0.5\nEND\n"; },
       {metafounders,
        "the PSEUDOFIX block (@{PSEUDOFIX}) of \"m.par\" treats levels as fixed, and the SPECIAL line METAFOUNDERS "
        "(@{METAFOUNDERS 0.5})",
        "leave out the PSEUDOFIX block (the metafounders take the place of the groups),",
        "or leave out METAFOUNDERS and give the groups as pseudo-animals treated as fixed"}},
  };
  for (const RefusedPair& c : cases) {
    SCOPED_TRACE(c.name);
    Description d = generate(c.features, 3).description;
    if (c.amend) c.amend(d);
    TempDir dir;
    write_case(d, dir.path());
    std::string par = dir.read("m.par");
    if (c.edit) par = c.edit(par);
    dir.write("m.par", par);
    // No data file: the refusal comes with the parameter file.
    std::filesystem::remove(dir.path() / "d.dat");
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    ASSERT_TRUE(stopped_with(r, c.says[0])) << r.out;
    for (std::string line : c.says) {
      // "@{text}": the number of the line of the parameter file that is text.
      for (auto at = line.find("@{"); at != std::string::npos; at = line.find("@{")) {
        const auto end = line.find('}', at);
        line.replace(at, end + 1 - at, line_no(par, line.substr(at + 2, end - at - 2)));
      }
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
  }
  // Social effects, which are random regressions: explicit groups are
  // refused; levels treated as fixed beside the joint matrix of the direct
  // and the social effect too, without the hint of explicit groups.
  const std::string social = read_file(source_path("examples/social/social.par"));
  const std::string with_groups =
      replaced(social, {{"PEDS social.ped", "PEDS social.ped +GGRP 2"},
                        {"RAN social(1,ONE) NRM\n", "RAN social(1,ONE) NRM\nRAN gg(1,ONE) IDE\n"},
                        {"VAR residual 1 HOM\n3.0\n", "VAR residual 1 HOM\n3.0\nVAR gg 1\n1e6\n"},
                        {"SOCIAL social pen 4\n", "SOCIAL social pen 4\nGENGROUPS gg 2\n"}});
  const std::string with_fixed = social + "PSEUDOFIX\nanimal+social 1\nEND\n";
  for (const bool groups : {true, false}) {
    const std::string& par = groups ? with_groups : with_fixed;
    TempDir dir;
    dir.write("m.par", par);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    if (groups) {
      EXPECT_TRUE(stopped_with(r, explicit_rr)) << r.out;
      const std::string social_line = "(the social effects of the SOCIAL line (" + line_no(par, "SOCIAL social pen 4");
      EXPECT_NE(r.out.find(social_line + ") among them)"), std::string::npos) << r.out;
    } else {
      EXPECT_TRUE(stopped_with(r, beside_joint)) << r.out;
      EXPECT_NE(r.out.find("give \"animal\" and \"social\" matrices of their own"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("GENGROUPS"), std::string::npos) << r.out;
    }
  }
}

// The PSEUDOFIX block of the case in dir names the joint matrix
// (animal+mother) where it named the animal effect.
void name_the_joint_matrix_in_the_levels_block(const TempDir& dir) {
  std::string par = dir.read("m.par");
  const std::size_t block = par.find("PSEUDOFIX\n");
  ASSERT_NE(block, std::string::npos) << par;
  for (std::size_t at = par.find("\nanimal ", block); at != std::string::npos && at < par.find("END\n", block);
       at = par.find("\nanimal ", at + 1))
    par.replace(at, 8, "\nanimal+mother ");
  dir.write("m.par", par);
}

// What the refusal of levels treated as fixed beside a joint matrix offers
// ("or solve with --solvit"): the iterative solution takes the pair, with
// the levels named by the joint matrix, and solves for every animal and
// dam of the equations.
TEST(GroupsBesideRefused, IterativeSolutionTakesFixedLevelsBesideAJointMatrix) {
  Description d = generate({F::groups_fixed, F::maternal}, 3).description;
  joint_maternal(d);
  TempDir dir;
  write_case(d, dir.path());
  ASSERT_NO_FATAL_FAILURE(name_the_joint_matrix_in_the_levels_block(dir));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--solvit", "m"});
  ASSERT_TRUE(ended_normally(r)) << tail_of(r.out, 2000) << r.err;
  EXPECT_EQ(r.out.find("beside a joint matrix are not available"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Iterative solution converged"), std::string::npos) << tail_of(r.out, 2000);
  // Two rows (the animal's and the dam's effect) of every level: run
  // number, code, row, solution.
  std::map<long, int> rows;
  for (const auto& v : numbers_by_line(dir.read("RnSoln_animal+mother.dat")))
    if (v.size() >= 4 && std::isfinite(v[3])) ++rows[std::lround(v[1])];
  ASSERT_FALSE(rows.empty()) << dir.read("RnSoln_animal+mother.dat");
  for (const auto& [code, n] : rows) EXPECT_EQ(n, 2) << "code " << code;
}

// And its solutions are those of the dense model, whose groups treated as
// fixed have equations of each effect of the pair (the direct groups
// through each record's animal, the maternal ones through its dam), at a
// point of full rank and at one where the joint matrix has a row at zero
// (the parameter file's values as written): within 2e-4 of the root mean
// square of the dense solutions, the tolerance of the iterative solvers at
// their built-in criterion in the tables of rows at zero (measured: 2e-5
// at most). At the row at zero the solvers take the point in the factor
// form (the pair's groups on the traits' scale, the dams' proportions in
// the maternal ones), each of them, and a tight criterion (--solvit12)
// converges. (On the road of the inverses the row at zero stood at the
// pivot of a row at zero: --solvit took 1,883 iterates where the form
// takes 34 on a case of this generator, at 1e-12 it stopped unconverged,
// status 4, after 4,825, and --solvita and --solvitgs were refused.)
// The joint pair's solutions of every iterative solver (--solvit alone
// at full rank), each within 2e-4 of the dense solutions' root mean
// square rms (want: by code and row of the joint matrix), the groups'
// levels counted, in the factor form where a row is at zero.
void expect_iterative_solutions(const TempDir& dir, bool row_at_zero, const std::map<std::pair<long, int>, double>& want,
                                double rms, int groups_expected, const std::string& groups_are) {
  const std::string form = "the random effects enter the equations through the factors of their matrices";
  std::vector<const char*> solvers = {"--solvit"};
  if (row_at_zero) solvers.insert(solvers.end(), {"--solvita", "--solvitgs", "--solvit12"});
  for (const char* solver : solvers) {
    SCOPED_TRACE(solver);
    const RunResult r = run_tarsil(dir.path(), {"--batch", solver, "m"});
    ASSERT_TRUE(ended_normally(r)) << tail_of(r.out, 2000) << r.err;
    EXPECT_NE(r.out.find("Iterative solution converged"), std::string::npos) << tail_of(r.out, 2000);
    EXPECT_EQ(r.out.find(form) != std::string::npos, row_at_zero) << tail_of(r.out, 2000);
    const auto lines = read_random_solutions(dir.read("RnSoln_animal+mother.dat"));
    ASSERT_EQ(lines.size(), want.size()) << dir.read("RnSoln_animal+mother.dat");
    double worst = 0.0;
    int groups = 0;
    for (const RandomLine& l : lines) {
      const auto it = want.find({l.code, l.row});
      ASSERT_NE(it, want.end()) << l.code << " " << l.row;
      groups += l.fixed_level ? 1 : 0;
      worst = std::max(worst, (std::abs(l.solution.value - it->second) - l.solution.half_unit) / rms);
    }
    EXPECT_EQ(groups, groups_expected) << groups_are;
    EXPECT_LE(worst, 2e-4);
  }
}

TEST(GroupsBesideRefused, IterativeSolutionBesideAJointMatrixIsTheDenseOne) {
  OneThread one;
  const Description generated = generate({F::groups_fixed, F::maternal}, 3).description;
  struct Point {
    const char* name;
    std::vector<double> upper;  // (1,1), (1,2), (2,2) of the joint matrix
    bool row_at_zero;
  };
  const Point points[] = {{"full rank", {1.2, -0.25, 0.6}, false}, {"rank one", {1.2, -0.54, 0.243}, true}};
  for (const Point& pt : points) {
    SCOPED_TRACE(pt.name);
    Description d = generated;
    joint_maternal(d);
    Dense& j = d.matrices[0].value;
    j(0, 0) = pt.upper[0];
    j(0, 1) = j(1, 0) = pt.upper[1];
    j(1, 1) = pt.upper[2];
    TempDir dir;
    write_case(d, dir.path());
    ASSERT_NO_FATAL_FAILURE(name_the_joint_matrix_in_the_levels_block(dir));
    Reference ref(d);
    ref.set_point({d.residual[0].value, j});
    ref.solve();
    // The dense solutions by code and row of the pair (the mother's rows
    // second), the groups' among them.
    const int mother = d.matrices[0].effects[1];
    std::map<std::pair<long, int>, double> want;
    double squares = 0.0;
    for (std::size_t i = 0; i < ref.random_levels().size(); ++i) {
      const RandomLevel& lv = ref.random_levels()[i];
      const double v = ref.random_solutions()[i].value;
      want[{lv.code, lv.row + (lv.term == mother ? 1 : 0)}] = v;
      squares += v * v;
    }
    const double rms = std::sqrt(squares / static_cast<double>(want.size()));
    ASSERT_NO_FATAL_FAILURE(expect_iterative_solutions(dir, pt.row_at_zero, want, rms, 6, "three groups of each effect"));
  }
}

// A direct and a maternal regression of one trait (Legendre polynomials of
// order 2 each) in one joint matrix beside levels treated as fixed named by
// the pair, which the parameter file leaves to the iterative solvers: the
// solutions are those of the dense model with the groups' regressions
// among the fixed effects (the direct ones through each record's animal,
// the maternal ones through its dam), at a point of full rank and at two
// of rank three, one whose maternal slope is a row at zero and one whose
// null direction mixes the four coefficients, and beside a maternal
// regression of order 1 (the joint matrix of order 3 at rank two, each
// group a maternal intercept alone), in records times 0.007 and 37: within 2e-4 of the root mean square of the dense solutions (the
// solvers' tolerance at their built-in criterion in the tables of rows at
// zero; measured: 1.2e-4 at most, Gauss-Seidel). At rank three every
// solver takes the point in the factor form and converges, a tight
// criterion (--solvit12) too. (On the road of
// the inverses the row at zero stood at the pivot of a row at zero:
// --solvit took 202 iterates where the form takes 53 and a point of full
// rank 103, --solvita and --solvitgs were refused, and --solvit12 stopped
// unconverged, 539 iterates in the records as drawn.)
TEST(GroupsBesideRefused, IterativeSolutionBesideJointRegressionsIsTheDenseOne) {
  OneThread one;
  struct Point {
    const char* name;
    std::vector<std::vector<double>> loadings;  // rows: direct (1, 2), maternal (1 to its order)
    bool row_at_zero;
    int maternal_order = 2;
  };
  const Point points[] = {
      {"full rank", {{1.2, 0, 0, 0}, {0.1, 0.8, 0, 0}, {-0.2, 0.1, 0.7, 0}, {-0.1, -0.3, 0.4, 0.5}}, false},
      {"maternal slope at zero", {{1.2, 0, 0}, {0.1, 0.8, 0}, {-0.2, 0.1, 0.7}, {0, 0, 0}}, true},
      {"rank three", {{1.2, 0, 0}, {0.1, 0.8, 0}, {-0.2, 0.1, 0.7}, {-0.1, -0.3, 0.4}}, true},
      {"maternal order 1 at rank two", {{1.2, 0}, {0.1, 0.8}, {-0.2, 0.1}}, true, 1}};
  for (const double unit : {0.007, 37.0}) {
    const Description generated = generate({F::random_regression, F::groups_fixed, F::maternal}, 3, unit).description;
    for (const Point& pt : points) {
      SCOPED_TRACE(::testing::Message() << pt.name << ", records times " << unit);
      Description d = generated;
      joint_maternal(d);
      const int q = 2, n = q + pt.maternal_order;
      d.randoms.at(static_cast<std::size_t>(d.matrices[0].effects[1])).rr_order = pt.maternal_order;
      Dense& j = d.matrices[0].value;
      j = Dense(n, n);
      for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
          double x = 0.0;
          for (std::size_t k = 0; k < pt.loadings[0].size(); ++k)
            x += pt.loadings[static_cast<std::size_t>(r)][k] * pt.loadings[static_cast<std::size_t>(c)][k];
          j(r, c) = x * unit * unit;
        }
      TempDir dir;
      write_case(d, dir.path());
      ASSERT_NO_FATAL_FAILURE(name_the_joint_matrix_in_the_levels_block(dir));
      Reference ref(d);
      std::vector<Dense> point;
      for (const ResidualClass& c : d.residual) point.push_back(c.value);
      for (const CovarianceMatrix& m : d.matrices) point.push_back(m.value);
      ref.set_point(point);
      ref.solve();
      // The dense solutions of the pair by code and row (the mother's rows
      // after the animal's), the groups' among them.
      const int animal = d.matrices[0].effects[0], mother = d.matrices[0].effects[1];
      std::map<std::pair<long, int>, double> want;
      double squares = 0.0;
      for (std::size_t i = 0; i < ref.random_levels().size(); ++i) {
        const RandomLevel& lv = ref.random_levels()[i];
        if (lv.term != animal && lv.term != mother) continue;
        const double v = ref.random_solutions()[i].value;
        want[{lv.code, lv.row + (lv.term == mother ? q : 0)}] = v;
        squares += v * v;
      }
      const double rms = std::sqrt(squares / static_cast<double>(want.size()));
      ASSERT_NO_FATAL_FAILURE(
          expect_iterative_solutions(dir, pt.row_at_zero, want, rms, 3 * n, "three groups of the two regressions"));
    }
  }
}

// ---------------------------------------------------------------------------
// The textbook calves of examples/groups with a maternal effect: one matrix
// of the calf and its dam (VAR calf+dam), the two groups fitted explicitly.
// The groups act through the calf's own proportions (the dam's would give
// both groups one solution, the proportions of every dam being one half),
// checked against the mixed model written densely: y = X b + Z_c u_c +
// Z_d u_d + e with X the sexes and the calves' proportions of group 1 (that
// of group 2 left out: the proportions and the sexes both sum to one), var
// [u_c; u_d] = G x A, var(e) = 40 I, and
//   b = (X'V^-1 X)^-1 X'V^-1 y,  u = K Z'V^-1 (y - X b),
//   PEV = K - K Z'P Z K,  K = G x A,  V = Z K Z' + 40 I.
// The dam of calf 4, unknown in the example, has a code of its own (9).

struct CalfDamExample {
  std::string par, dat, ped;
};

CalfDamExample calf_dam_example(const std::string& held) {
  CalfDamExample e;
  e.ped = read_file(source_path("examples/groups/groups.ped"));
  e.dat = replaced(read_file(source_path("examples/groups/groups.dat")), {{"4 1 1 0 4.5", "4 1 1 9 4.5"}});
  e.par = replaced(read_file(source_path("examples/groups/groups.par")),
                   {{"RAN calf NRM\n", "RAN calf NRM\nRAN dam NRM\n"},
                    {"VAR calf 1\n20.0\n", "VAR calf+dam 2\n20.0 -3.0\n10.0\n"},
                    {"FIXVAR\ngroup ALL\n", "FIXVAR\ngroup ALL\n" + held}});
  return e;
}

struct DenseCalfDam {
  double group_difference = 0;             // g1 - g2
  std::vector<std::vector<double>> u, pev;  // [animal 1..9 - 1][calf, dam]
};

DenseCalfDam dense_calf_dam() {
  const int na = 9, n = 5;
  // Animals 1..8 of the pedigree, 9 the dam without a pedigree line.
  const int sire[na] = {0, 0, 0, 1, 3, 1, 4, 3, 0}, dam[na] = {0, 0, 0, 0, 2, 2, 5, 6, 0};
  Matrix a = zeros(na);
  for (int i = 0; i < na; ++i) {
    const int s = sire[i] - 1, d = dam[i] - 1;
    for (int j = 0; j < i; ++j) a[i][j] = a[j][i] = 0.5 * ((s >= 0 ? a[j][s] : 0.0) + (d >= 0 ? a[j][d] : 0.0));
    a[i][i] = 1.0 + (s >= 0 && d >= 0 ? 0.5 * a[s][d] : 0.0);
  }
  const int calf[n] = {4, 5, 6, 7, 8}, mother[n] = {9, 2, 2, 5, 6}, sex[n] = {1, 2, 2, 1, 1};
  const double y[n] = {4.5, 2.9, 3.9, 3.5, 5.0}, q1[n] = {0.25, 0.5, 0.5, 0.375, 0.5};
  const double g[2][2] = {{20.0, -3.0}, {-3.0, 10.0}};
  // K = G x A over [calf effects; dam effects], Z = [Z_c Z_d].
  Matrix k = zeros(2 * na), z = zeros(n, 2 * na), x = zeros(n, 3);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < na; ++i)
        for (int j = 0; j < na; ++j) k[r * na + i][c * na + j] = g[r][c] * a[i][j];
  for (int i = 0; i < n; ++i) {
    z[i][calf[i] - 1] = 1.0;
    z[i][na + mother[i] - 1] = 1.0;
    x[i][sex[i] - 1] = 1.0;
    x[i][2] = q1[i];
  }
  auto mul = [](const Matrix& l, const Matrix& r, bool lt = false) {
    const std::size_t rows = lt ? l[0].size() : l.size(), inner = lt ? l.size() : l[0].size();
    Matrix o = zeros(static_cast<int>(rows), static_cast<int>(r[0].size()));
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < r[0].size(); ++j)
        for (std::size_t m = 0; m < inner; ++m) o[i][j] += (lt ? l[m][i] : l[i][m]) * r[m][j];
    return o;
  };
  Matrix v = zeros(n);
  const Matrix zk = mul(z, k);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      for (int m = 0; m < 2 * na; ++m) v[i][j] += zk[i][m] * z[j][m];
      if (i == j) v[i][j] += 40.0;
    }
  const Matrix vi = inverse(v), xvx_inv = inverse(mul(x, mul(vi, x), true));
  // P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1.
  const Matrix vx = mul(vi, x);
  Matrix p = vi;
  const Matrix vxc = mul(vx, xvx_inv);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int m = 0; m < 3; ++m) p[i][j] -= vxc[i][m] * vx[j][m];
  DenseCalfDam d;
  std::vector<double> xvy(3, 0.0), py(n, 0.0);
  for (int m = 0; m < 3; ++m)
    for (int i = 0; i < n; ++i) xvy[static_cast<std::size_t>(m)] += vx[i][m] * y[i];
  for (int m = 0; m < 3; ++m) d.group_difference += xvx_inv[2][m] * xvy[static_cast<std::size_t>(m)];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) py[static_cast<std::size_t>(i)] += p[i][j] * y[j];
  // K Z'P Z K, by K Z' = (Z K)'.
  const Matrix pzk = mul(p, zk);
  d.u.assign(na, std::vector<double>(2, 0.0));
  d.pev.assign(na, std::vector<double>(2, 0.0));
  for (int e = 0; e < 2; ++e)
    for (int i = 0; i < na; ++i) {
      const int m = e * na + i;
      double kzpzk = 0.0;
      for (int r = 0; r < n; ++r) {
        d.u[static_cast<std::size_t>(i)][static_cast<std::size_t>(e)] += zk[r][m] * py[static_cast<std::size_t>(r)];
        kzpzk += zk[r][m] * pzk[r][m];
      }
      d.pev[static_cast<std::size_t>(i)][static_cast<std::size_t>(e)] = k[m][m] - kzpzk;
    }
  return d;
}

TEST(GroupsWithAJointMaternalMatrix, ActThroughTheCalvesOwnProportions) {
  const DenseCalfDam dense = dense_calf_dam();
  ASSERT_GT(std::abs(dense.group_difference), 0.5);  // the dams' proportions would give 0
  // --blup at the values of the file; --like1 with every matrix held
  // writes them to BestPoint, and --blup -c solves there with standard
  // errors.
  for (const bool at_best_point : {false, true}) {
    SCOPED_TRACE(at_best_point ? "--blup -c" : "--blup");
    const CalfDamExample e = calf_dam_example(at_best_point ? "calf+dam ALL\nresidual ALL\n" : "");
    TempDir dir;
    dir.write("groups.ped", e.ped);
    dir.write("groups.dat", e.dat);
    dir.write("m.par", e.par);
    if (at_best_point) {
      ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--like1", "--batch", "m.par"})));
    }
    const RunResult r = at_best_point ? run_tarsil(dir.path(), {"--blup", "-c", "--batch", "m.par"})
                                      : run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    const std::vector<RandomLine> groups = read_random_solutions(dir.read("RnSoln_group.dat"));
    ASSERT_EQ(groups.size(), 2u);
    const double diff = groups[0].solution.value - groups[1].solution.value;
    EXPECT_NEAR(diff, dense.group_difference, groups[0].solution.half_unit + groups[1].solution.half_unit + 1e-6)
        << dir.read("RnSoln_group.dat");
    const std::vector<RandomLine> animals = read_random_solutions(dir.read("RnSoln_calf+dam.dat"));
    ASSERT_EQ(animals.size(), 18u) << dir.read("RnSoln_calf+dam.dat");
    for (const RandomLine& l : animals) {
      const std::size_t a = static_cast<std::size_t>(l.code - 1), row = static_cast<std::size_t>(l.row - 1);
      const std::string which = "animal " + std::to_string(l.code) + " row " + std::to_string(l.row) + ": ";
      EXPECT_TRUE(agrees(l.solution, dense.u.at(a).at(row))) << which << l.solution.value;
      if (!at_best_point) continue;
      ASSERT_TRUE(l.has_se);
      EXPECT_TRUE(agrees(l.se, std::sqrt(dense.pev.at(a).at(row)))) << which << l.se.value;
    }
  }
}

// A variance held with FIXVAR is used as it stands: the huge variance that
// makes explicit groups act as fixed effects is not blamed when the
// equations cannot be factorised at the starting values for another reason
// (here a fixed effect that repeats the sexes, with the check of dependent
// fixed effects left out). The factorisation by columns (--old) meets the
// dependent equation at its pivot test whatever the rounding; a supernodal
// block may or may not find it positive definite.
TEST(GroupsHeldVariance, IsNotNamedAsTheReasonOfAnInvalidStart) {
  TempDir dir;
  dir.write("groups.ped", read_file(source_path("examples/groups/groups.ped")));
  std::ostringstream dat;
  for (const auto& w : words_by_line(read_file(source_path("examples/groups/groups.dat"))))
    if (w.size() == 5) dat << w[0] << " " << w[1] << " " << w[1] << " " << w[2] << " " << w[3] << " " << w[4] << "\n";
  dir.write("groups.dat", dat.str());
  dir.write("m.par", replaced(read_file(source_path("examples/groups/groups.par")),
                              {{"sex 2\n", "sex 2\nsex2 2\n"},
                               {"FIX sex\n", "FIX sex\nFIX sex2\n"},
                               {"VAR calf 1\n20.0\n", "VAR calf 1\n0.2\n"},
                               {"VAR residual 1\n40.0\n", "VAR residual 1\n0.4\n"}}));
  const RunResult r = run_tarsil(dir.path(), {"--like1", "--nolsq", "--old", "--batch", "m.par"});
  ASSERT_TRUE(stopped_with(r, " The mixed-model equations could not be factorised at the starting values of \"m.par\""))
      << r.out;
  EXPECT_NE(r.out.find(" Run option --nolsq skips the check of dependent fixed effects"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("far beyond the scale"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// Social effects beside groups treated as fixed: the direct and the social
// effect with matrices of their own, both on the pedigree whose unknown
// sires of most founders are groups (pseudo-animals 1 to 3). The levels
// treated as fixed belong to the relationship matrix, so each effect fits
// the groups as fixed: with Q the animals' proportions of the groups, the
// records are y = X b + Z_d (u_d + Q g_d) + Z_s (u_s + Q g_s) + e, Z_s the
// sum of the pen mates' rows, and the REML of the dense model
//   V = s_d Z_d A Z_d' + s_s Z_s A Z_s' + s_e I,  X* = [X, Z_d Q, Z_s Q],
//   -2 log L = log|V| + log|X*'V^-1 X*| + y'Py
// gives the estimates; the solutions are b, g_d, g_s and u + Q g of each
// effect (u = s A Z'P y).
struct SocialCase {
  std::string ped, dat;
  int n = 0, na = 0;               // records, animals (not the groups)
  std::vector<long> ids;           // the animals
  Matrix a, q;                     // relationships, proportions of the groups
  Matrix zd, zs, x;                // designs and fixed part (records by columns)
  std::vector<double> y;
};

SocialCase social_case() {
  SocialCase c;
  Lcg rng{17};
  struct Animal {
    long id, sire, dam;
    int sex;
  };
  std::vector<Animal> ped;
  std::ostringstream p;
  for (int g = 1; g <= 3; ++g) p << g << " 0 0\n";
  for (int k = 0; k < 30; ++k) ped.push_back({11 + k, k % 4 == 3 ? 0 : 1 + k % 3, 0, 1 + k % 2});
  long next = 101;
  for (int gen = 0; gen < 2; ++gen) {
    std::vector<long> males, females;
    for (const Animal& x : ped) (x.sex == 1 ? males : females).push_back(x.id);
    for (int k = 0; k < 49; ++k) {
      const long s = males[static_cast<std::size_t>(rng.uniform() * static_cast<double>(males.size()))];
      const long d = females[static_cast<std::size_t>(rng.uniform() * static_cast<double>(females.size()))];
      ped.push_back({next++, s, d, 1 + static_cast<int>(rng.uniform() * 2)});
    }
  }
  for (const Animal& x : ped) p << x.id << " " << x.sire << " " << x.dam << "\n";
  c.ped = p.str();
  c.na = static_cast<int>(ped.size());
  std::map<long, int> at;
  for (int i = 0; i < c.na; ++i) {
    at[ped[static_cast<std::size_t>(i)].id] = i;
    c.ids.push_back(ped[static_cast<std::size_t>(i)].id);
  }
  // Relationships among the animals (groups unknown) and the groups'
  // proportions: half of each parent's, a group parent counting one.
  c.a = zeros(c.na);
  c.q = zeros(c.na, 3);
  for (int i = 0; i < c.na; ++i) {
    const Animal& x = ped[static_cast<std::size_t>(i)];
    const int s = x.sire > 3 ? at[x.sire] : -1, d = x.dam > 3 ? at[x.dam] : -1;
    for (int j = 0; j < i; ++j) c.a[i][j] = c.a[j][i] = 0.5 * ((s >= 0 ? c.a[j][s] : 0.0) + (d >= 0 ? c.a[j][d] : 0.0));
    c.a[i][i] = 1.0 + (s >= 0 && d >= 0 ? 0.5 * c.a[s][d] : 0.0);
    for (long parent : {x.sire, x.dam})
      for (int g = 0; g < 3; ++g)
        c.q[i][g] += 0.5 * (parent == 0 ? 0.0 : parent <= 3 ? (parent == g + 1 ? 1.0 : 0.0) : c.q[at[parent]][g]);
  }
  // Every animal has a record; pens of four at random.
  c.n = c.na;
  std::vector<int> order(static_cast<std::size_t>(c.n));
  for (int i = 0; i < c.n; ++i) order[static_cast<std::size_t>(i)] = i;
  for (int i = c.n - 1; i > 0; --i)
    std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(rng.uniform() * (i + 1))]);
  std::vector<int> pen(static_cast<std::size_t>(c.n));
  for (int k = 0; k < c.n; ++k) pen[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])] = 1 + k / 4;
  // Values: groups, Mendelian sampling along the pedigree, records.
  const double gd[3] = {0.8, -0.5, 0.2}, gs[3] = {0.3, -0.2, 0.1};
  std::vector<double> ud(static_cast<std::size_t>(c.na)), us(static_cast<std::size_t>(c.na));
  for (int i = 0; i < c.na; ++i) {
    const Animal& x = ped[static_cast<std::size_t>(i)];
    double md = 0.0, ms = 0.0;
    for (long parent : {x.sire, x.dam}) {
      if (parent == 0) continue;
      md += 0.5 * (parent <= 3 ? gd[parent - 1] : ud[static_cast<std::size_t>(at[parent])]);
      ms += 0.5 * (parent <= 3 ? gs[parent - 1] : us[static_cast<std::size_t>(at[parent])]);
    }
    ud[static_cast<std::size_t>(i)] = md + std::sqrt(0.6) * rng.normal();
    us[static_cast<std::size_t>(i)] = ms + std::sqrt(0.6 * 0.3) * rng.normal();
  }
  c.zd = zeros(c.n, c.na);
  c.zs = zeros(c.n, c.na);
  c.x = zeros(c.n, 8);
  std::ostringstream d;
  for (int i = 0; i < c.n; ++i) {
    const Animal& x = ped[static_cast<std::size_t>(i)];
    c.zd[i][i] = 1.0;
    double y = 10.0 + (x.sex == 1 ? 0.5 : -0.5) + ud[static_cast<std::size_t>(i)] + std::sqrt(1.5) * rng.normal();
    for (int j = 0; j < c.na; ++j)
      if (j != i && pen[static_cast<std::size_t>(j)] == pen[static_cast<std::size_t>(i)]) {
        c.zs[i][j] = 1.0;
        y += us[static_cast<std::size_t>(j)];
      }
    y = std::round(y * 1e4) / 1e4;
    c.y.push_back(y);
    c.x[i][x.sex - 1] = 1.0;
    d << x.id << " " << x.id << " " << pen[static_cast<std::size_t>(i)] << " " << x.sex << " "
      << 1 + static_cast<int>(rng.uniform() * 5) << " " << y << "\n";
  }
  for (int i = 0; i < c.n; ++i)
    for (int g = 0; g < 3; ++g)
      for (int j = 0; j < c.na; ++j) {
        c.x[i][2 + g] += c.zd[i][j] * c.q[j][g];
        c.x[i][5 + g] += c.zs[i][j] * c.q[j][g];
      }
  c.dat = d.str();
  return c;
}

const char* const social_par =
    "DATA d.dat\nanimal\nsocial\npen 40\nsex 2\nage 5\ny\nEND\nPEDS p.ped\nANALYSIS RR\n"
    "MODEL\nFIX sex\nEXT pen\nRAN animal(1,ONE) NRM\nRAN social(1,ONE) NRM\nRRC age\nTR y\nEND\n"
    "VAR animal 1\n1.0\nVAR social 1\n0.3\nVAR residual 1 HOM\n1.5\n"
    "PSEUDOFIX\nanimal 1\nanimal 2\nanimal 3\nEND\nSPECIAL\nSOCIAL social pen 4\nEND\n";

// The dense model at (s_e, s_d, s_s): -2 log L, and with solve the
// solutions (b, then u + Q g of each effect by animal).
struct DenseSocial {
  const SocialCase& c;
  Matrix zaz;  // Z_s A Z_s' (Z_d is the identity)
  explicit DenseSocial(const SocialCase& sc) : c(sc), zaz(zeros(sc.n)) {
    for (int i = 0; i < c.n; ++i)
      for (int j = 0; j < c.n; ++j)
        for (int k = 0; k < c.na; ++k)
          if (c.zs[i][k] != 0.0)
            for (int l = 0; l < c.na; ++l)
              if (c.zs[j][l] != 0.0) zaz[i][j] += c.a[k][l];
  }
  Matrix v(const std::vector<double>& t) const {
    Matrix v = zeros(c.n);
    for (int i = 0; i < c.n; ++i)
      for (int j = 0; j < c.n; ++j) v[i][j] = t[1] * c.a[i][j] + t[2] * zaz[i][j] + (i == j ? t[0] : 0.0);
    return v;
  }
  double m2(const std::vector<double>& t) const {
    const Matrix vm = v(t);
    std::vector<double> vv(static_cast<std::size_t>(c.n) * c.n), xy(static_cast<std::size_t>(c.n) * 9);
    for (int j = 0; j < c.n; ++j)
      for (int i = 0; i < c.n; ++i) vv[static_cast<std::size_t>(j) * c.n + i] = vm[i][j];
    for (int i = 0; i < c.n; ++i) {
      for (int k = 0; k < 8; ++k) xy[static_cast<std::size_t>(k) * c.n + i] = c.x[i][k];
      xy[static_cast<std::size_t>(8) * c.n + i] = c.y[static_cast<std::size_t>(i)];
    }
    return reml_minus2logl(vv, xy, c.n, 8);
  }
  // b (8), then for each effect u + Q g by animal.
  std::vector<double> solve(const std::vector<double>& t) const {
    const Matrix vi = inverse(v(t));
    Matrix xvx = zeros(8);
    std::vector<double> xvy(8, 0.0);
    Matrix vx = zeros(c.n, 8);
    for (int i = 0; i < c.n; ++i)
      for (int k = 0; k < 8; ++k)
        for (int j = 0; j < c.n; ++j) vx[i][k] += vi[i][j] * c.x[j][k];
    for (int k = 0; k < 8; ++k) {
      for (int l = 0; l < 8; ++l)
        for (int i = 0; i < c.n; ++i) xvx[k][l] += c.x[i][k] * vx[i][l];
      for (int i = 0; i < c.n; ++i) xvy[static_cast<std::size_t>(k)] += vx[i][k] * c.y[static_cast<std::size_t>(i)];
    }
    std::vector<double> b = tarsil::testing::solve(xvx, xvy), py(static_cast<std::size_t>(c.n), 0.0);
    for (int i = 0; i < c.n; ++i) {
      double e = c.y[static_cast<std::size_t>(i)];
      for (int k = 0; k < 8; ++k) e -= c.x[i][k] * b[static_cast<std::size_t>(k)];
      for (int j = 0; j < c.n; ++j) py[static_cast<std::size_t>(j)] += vi[j][i] * e;
    }
    std::vector<double> out = b;
    for (int effect = 0; effect < 2; ++effect) {
      const Matrix& z = effect == 0 ? c.zd : c.zs;
      for (int a = 0; a < c.na; ++a) {
        double u = 0.0;
        for (int l = 0; l < c.na; ++l) {
          double zpy = 0.0;
          for (int i = 0; i < c.n; ++i) zpy += z[i][l] * py[static_cast<std::size_t>(i)];
          u += c.a[a][l] * zpy;
        }
        u *= t[1 + effect];
        for (int g = 0; g < 3; ++g) u += c.q[a][g] * b[static_cast<std::size_t>(2 + 3 * effect + g)];
        out.push_back(u);
      }
    }
    return out;
  }
  // The maximum from t by Newton steps in the logarithms of the variances,
  // the derivatives by central differences, with step halving.
  std::vector<double> maximum(std::vector<double> t) const {
    auto f = [&](const std::vector<double>& l) {
      std::vector<double> e(3);
      for (int i = 0; i < 3; ++i) e[static_cast<std::size_t>(i)] = std::exp(l[static_cast<std::size_t>(i)]);
      return -0.5 * m2(e);
    };
    std::vector<double> l(3);
    for (int i = 0; i < 3; ++i) l[static_cast<std::size_t>(i)] = std::log(t[static_cast<std::size_t>(i)]);
    const double h = 1e-3;
    for (int it = 0; it < 30; ++it) {
      const double f0 = f(l);
      std::vector<double> g(3);
      Matrix hess = zeros(3);
      for (int i = 0; i < 3; ++i) {
        std::vector<double> p = l, m = l;
        p[static_cast<std::size_t>(i)] += h;
        m[static_cast<std::size_t>(i)] -= h;
        const double fp = f(p), fm = f(m);
        g[static_cast<std::size_t>(i)] = (fp - fm) / (2 * h);
        hess[i][i] = -(fp - 2 * f0 + fm) / (h * h);  // minus the Hessian
        for (int j = 0; j < i; ++j) {
          std::vector<double> pp = l, pm = l, mp = l, mm = l;
          pp[static_cast<std::size_t>(i)] += h, pp[static_cast<std::size_t>(j)] += h;
          pm[static_cast<std::size_t>(i)] += h, pm[static_cast<std::size_t>(j)] -= h;
          mp[static_cast<std::size_t>(i)] -= h, mp[static_cast<std::size_t>(j)] += h;
          mm[static_cast<std::size_t>(i)] -= h, mm[static_cast<std::size_t>(j)] -= h;
          hess[i][j] = hess[j][i] = -(f(pp) - f(pm) - f(mp) + f(mm)) / (4 * h * h);
        }
      }
      const std::vector<double> step = tarsil::testing::solve(hess, g);
      double s = 1.0;
      std::vector<double> next = l;
      for (; s > 1e-3; s *= 0.5) {
        for (std::size_t i = 0; i < 3; ++i) next[i] = l[i] + s * step[i];
        if (f(next) >= f0) break;
      }
      if (s <= 1e-3) break;
      const bool small = std::abs(f(next) - f0) < 1e-9;
      l = next;
      if (small) break;
    }
    for (int i = 0; i < 3; ++i) t[static_cast<std::size_t>(i)] = std::exp(l[static_cast<std::size_t>(i)]);
    return t;
  }
};

TEST(GroupsFixedBesideSocialEffects, AgreeWithTheDenseModel) {
  OneThread one;
  const SocialCase c = social_case();
  TempDir dir;
  dir.write("p.ped", c.ped);
  dir.write("d.dat", c.dat);
  dir.write("m.par", social_par);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const std::string shared = "... and so in random effect \"social\", which shares its relationship matrix";
  EXPECT_NE(r.out.find(shared), std::string::npos) << r.out;
  const BestPoint bp = reference::read_best_point(dir.read("BestPoint"));
  ASSERT_TRUE(bp.ok && bp.matrices.size() == 3) << dir.read("BestPoint");
  const std::vector<double> t = {bp.matrices[0][0], bp.matrices[1][0], bp.matrices[2][0]};
  const DenseSocial dense(c);
  const double at = -0.5 * dense.m2(t);
  EXPECT_TRUE(agrees(bp.logl, at)) << bp.logl.value << " for " << at;
  const std::vector<double> top = dense.maximum(t);
  EXPECT_LT(-0.5 * dense.m2(top) - at, 5e-4) << "dense maximum at " << top[0] << " " << top[1] << " " << top[2];
  // The solutions at the program's point: the groups (treated as fixed,
  // under their codes) and u + Q g of every animal, in each effect.
  const std::vector<double> s = dense.solve(t);
  for (int effect = 0; effect < 2; ++effect) {
    const std::string file = effect == 0 ? "RnSoln_animal.dat" : "RnSoln_social.dat";
    int groups = 0, animals = 0;
    for (const RandomLine& l : read_random_solutions(dir.read(file))) {
      double want = 0.0;
      if (l.code <= 3) {
        ++groups;
        EXPECT_TRUE(l.fixed_level) << file << " group " << l.code;
        want = s[static_cast<std::size_t>(2 + 3 * effect + l.code - 1)];
      } else {
        ++animals;
        const auto it = std::find(c.ids.begin(), c.ids.end(), l.code);
        ASSERT_NE(it, c.ids.end()) << file << " " << l.code;
        want = s[static_cast<std::size_t>(8 + effect * c.na + (it - c.ids.begin()))];
      }
      EXPECT_TRUE(agrees(l.solution, want)) << file << " code " << l.code << ": " << l.solution.value << " for "
                                            << want;
    }
    EXPECT_EQ(groups, 3) << file;
    EXPECT_EQ(animals, c.na) << file;
  }
}
}  // namespace
}  // namespace tarsil::testing
