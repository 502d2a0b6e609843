// A residual given as a diagonal matrix (DIA), without a penalty, in the
// layouts where the residual meets more than the records' own covariances:
// a random regression (of one trait, the residual one variance for all
// records, HOM), a permanent environment carried with the residuals (PEQ,
// its matrix joining the residual's in a subject's records) and explicit
// genetic groups; the records of each case drawn at a matrix of rank 1
// and a diagonal residual.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "dense_loglike.h"
#include "lower_rank_runs.h"
#include "reference/reference_estimates.h"
#include "reference/reference_files.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

// A layout: the generator's features and seed, the column of the effect
// whose matrix is drawn (and lies) below its order, and the run options of
// EM.
struct Layout {
  const char* name;
  std::vector<Feature> features;
  unsigned seed;
  const char* column;
  // (In a random regression of one trait EM's rounds creep to the row at
  // zero, whatever the residual: 5000 of them end 0.013 below the maximum,
  // the row's pivot 0.025 of its variance, a HOM residual given whole as
  // one given DIA. At a criterion of 1e-4 they hand their point over to
  // AI-REML, which goes on in the factor form.)
  const char* em = "--emalg";
};

const Layout kLayouts[] = {
    // One trait's genetic and permanent environmental regressions of order
    // 2 on Legendre polynomials, the residual HOM DIA.
    {"random regression", {Feature::random_regression}, 5, "animal", "--emalg5000,1e-4"},
    // Two traits, their permanent environment carried with the residuals.
    {"PEQ", {Feature::two_traits, Feature::pe_peq}, 6, "pe"},
    // Two traits beside explicit groups (their matrix held).
    {"explicit groups", {Feature::two_traits, Feature::groups_explicit}, 5, "animal"},
};

// The case of a layout: its records drawn at the matrix of the column at
// rank 1 and a diagonal residual, its description with the residual DIA,
// in unit 1 of its records.
GeneratedCase layout_case(const Layout& l) {
  GeneratedCase g = generate(l.features, l.seed);
  Description& d = g.description;
  const std::size_t m = matrix_index(d, l.column);
  if (d.random_regression && d.ntraits == 1) {
    const std::size_t p = matrix_index(d, "pe");
    RandomTerm& ra = d.randoms[static_cast<std::size_t>(d.matrices[m - d.residual.size()].effects[0])];
    RandomTerm& rp = d.randoms[static_cast<std::size_t>(d.matrices[p - d.residual.size()].effects[0])];
    ra.rr_order = rp.rr_order = 2;
    rp.basis = ra.basis;
    d.matrices[m - d.residual.size()].value = from_upper(2, {1.0, 0.1, 0.5});
    d.matrices[p - d.residual.size()].value = from_upper(2, {1.0, 0.1, 0.5});
    g.truth[m] = of_loadings({{1.1, 0.4}});
    g.truth[p] = from_upper(2, {0.8, 0.1, 0.4});
    for (double& x : g.truth[0].a) x *= 0.5;
  } else {
    g.truth[m] = of_loadings({{0.9, -0.6}});
  }
  for (ResidualClass& r : d.residual) {
    r.diagonal = true;
    for (int i = 0; i < r.value.rows; ++i)
      for (int j = 0; j < r.value.rows; ++j)
        if (i != j) r.value(i, j) = g.truth[0](i, j) = 0.0;
  }
  redraw(g, l.seed, 1.0);
  return g;
}

// Beside a PEQ effect of a full matrix the records of a subject covary
// under a diagonal residual too (the PEQ matrix joins the residual's in
// them): the ordering of the equations took them as unlinked, every build
// met elements outside its pattern, and each run stopped before its first
// iterate ("Tried too many times to re-order equations", status 1). A
// single evaluation at the starting values states the dense log L there,
// in two units of the records.
TEST(DiagonalResidualBesidePeq, LinksTheRecordsOfASubjectInTheEquations) {
  OneThread one;
  const GeneratedCase g = layout_case(kLayouts[1]);
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Description d = in_units(g.description, {unit, unit});
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "m"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    Reference start(d);
    EXPECT_NEAR(printed_logl(r), start.logl(), 1e-6) << tail(r.out);
  }
}

// A random regression's residual is diagonal as the one variance of one
// trait for all records: of two traits on one line (its parameters were
// counted as those of a whole matrix, and the genetic matrix's starting
// values taken from the residual's, "cannot be inverted"), or of one trait
// by classes (HET, whose lines of a range and a value were read as one
// value, "no class holds the values ...", or IND) it is refused, naming
// the residual's VAR line and what to give.
TEST(DiagonalResidualInRandomRegressions, OfSeveralTraitsOrByClassesIsRefusedNamingItsLine) {
  struct Refused {
    const char* name;
    std::vector<Feature> features;
    std::string from, to;  // the residual's VAR line as written, and as given
    const char* what;      // the refusal
    const char* hint;      // what to give
  };
  const Refused cases[] = {
      {"two traits, HOM", {Feature::mrr_one_line}, "VAR residual HOM\n", "VAR residual HOM DIA\n",
       "DIA residual of a random regression of 2 traits is not available",
       "give the residual whole, the upper triangle by rows,"},
      {"one trait, HET", {Feature::random_regression, Feature::residual_classes}, "VAR residual HET 2\n",
       "VAR residual HET 2 DIA\n", "DIA residual of a random regression by classes (HET) is not available",
       "leave out DIA: the residual of one trait is its variance in each class"},
      {"one trait, IND", {Feature::random_regression}, "VAR residual HOM\n", "VAR residual IND 2 MEVariances DIAG1\n",
       "DIAG1 residual of a random regression by classes (IND) is not available",
       "leave out DIAG1: the residual of one trait is its variance in each class"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const GeneratedCase g = generate(c.features, 3);
    TempDir dir;
    write_case(g.description, dir.path(), {});
    std::string par = dir.read("m.par");
    const std::size_t at = par.find(c.from);
    ASSERT_NE(at, std::string::npos) << par;
    par.replace(at, c.from.size(), c.to);
    dir.write("m.par", par);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    EXPECT_EQ(r.status, 1) << tail(r.out);
    EXPECT_NE(r.out.find(c.what), std::string::npos) << tail(r.out);
    EXPECT_NE(r.out.find("\"" + c.to.substr(0, c.to.size() - 1) + "\""), std::string::npos) << tail(r.out);
    EXPECT_NE(r.out.find(c.hint), std::string::npos) << tail(r.out);
  }
}

}  // namespace
}  // namespace tarsil::testing
