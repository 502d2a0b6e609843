// A permanent environmental regression of order 2 on basis functions ONE
// (every function 1: its two coefficients are confounded, a layout the
// program runs with a caution) beside a genetic regression on Legendre
// polynomials. The equations of the parameter-expanded EM step are then
// singular: the run stops with status 1 and says in words which random
// effect, on which line, and why (the basis functions are all 1), and what
// to give; no routine name or internal label reaches the screen (it wrote
// those before its stop). AI-REML, EM, Powell's search and the simplex run
// on and end status 0, each stating the dense log L of the point it
// writes, all at one maximum; in two units of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "lower_rank_runs.h"
#include "reference/reference_files.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

Description confounded_regressions(double unit) {
  GeneratedCase g = generate({Feature::random_regression}, 5);
  Description& d = g.description;
  const std::size_t a = matrix_index(d, "animal"), p = matrix_index(d, "pe");
  RandomTerm& ra = d.randoms[static_cast<std::size_t>(d.matrices[a - d.residual.size()].effects[0])];
  RandomTerm& rp = d.randoms[static_cast<std::size_t>(d.matrices[p - d.residual.size()].effects[0])];
  ra.rr_order = rp.rr_order = 2;
  rp.basis = Basis::one;
  d.matrices[a - d.residual.size()].value = from_upper(2, {1.0, 0.1, 0.5});
  d.matrices[p - d.residual.size()].value = from_upper(2, {1.0, 0.1, 0.5});
  g.truth[a] = from_upper(2, {1.1, 0.2, 0.4});
  g.truth[p] = from_upper(2, {0.8, 0.1, 0.4});
  for (double& x : g.truth[0].a) x *= 0.5;
  redraw(g, 5, 1.0);
  return in_units(g.description, {unit});
}

// The point of BestPoint: the residual, G1 and G2 on lines 2 to 4.
std::vector<Dense> best_point(const Description& d, const std::string& text) {
  std::vector<Dense> pt = Reference(d).point();
  const auto lines = numbers_by_line(text);
  if (lines.size() != 4u || lines[1].size() != 1 || lines[2].size() != 3 || lines[3].size() != 3) {
    ADD_FAILURE() << "no point in BestPoint:\n" << text;
    return pt;
  }
  pt[0] = from_upper(1, lines[1]);
  pt[matrix_index(d, "animal")] = from_upper(2, lines[2]);
  pt[matrix_index(d, "pe")] = from_upper(2, lines[3]);
  return pt;
}

TEST(ConfoundedRegression, PxemStopsInWordsAndTheOtherMaximisersReachOneMaximum) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Description d = confounded_regressions(unit);
    {
      TempDir dir;
      write_case(d, dir.path(), {});
      const RunResult r = run_tarsil(dir.path(), {"--pxem", "--batch", "m"});
      EXPECT_EQ(r.status, 1) << tail(r.out);
      EXPECT_NE(r.out.find("Not fully tested: basis functions ONE with an order of fit above 1"), std::string::npos)
          << r.out;
      // The stop, on the screen and in the log: first the words, then
      // nothing internal (the lines as the screen wraps them at 120).
      expect_on_screen_and_in_log(
          r, dir.path(),
          {"The equations of the parameter-expanded EM step are singular at the expansion matrix of random effect 2 "
           "(RAN pe on line\n   20 of \"m.par\"): its 2 basis functions ONE are all 1, so its regression coefficients "
           "are confounded; give an order of\n   fit of 1 with ONE or another basis, or use the plain EM algorithm "
           "(--emalg) or AI-REML (--aireml)"});
      const std::size_t round = r.out.find("***PX round       0");
      ASSERT_NE(round, std::string::npos) << r.out;
      // Nothing between the round and the stop (written on standard
      // output or the error stream).
      const std::string after = r.out.substr(round);
      const std::string rest = after.substr(std::min(after.size(), after.find('\n') + 1));
      EXPECT_TRUE(rest.empty() || rest.starts_with("The equations of the parameter-expanded EM step")) << after;
    }
    std::vector<double> maxima;
    for (const char* road : {"", "--emalg", "--powell", "--simplex"}) {
      SCOPED_TRACE(*road ? road : "default road");
      TempDir dir;
      write_case(d, dir.path(), {});
      std::vector<std::string> args{"--batch", "m"};
      if (*road) args.insert(args.begin(), road);
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_EQ(r.status, 0) << tail(r.out);
      EXPECT_TRUE(free_of_internal_words(r.out)) << tail(r.out);
      const std::string text = dir.read("BestPoint");
      Reference ref(d);
      ref.set_point(best_point(d, text));
      const double dense = ref.logl();
      EXPECT_NEAR(numbers_by_line(text).at(0).at(0), dense, 1e-6) << text;
      maxima.push_back(dense);
    }
    const auto [low, high] = std::minmax_element(maxima.begin(), maxima.end());
    EXPECT_LT(*high - *low, 1e-5) << *low << " " << *high;
  }
}

}  // namespace
}  // namespace tarsil::testing
