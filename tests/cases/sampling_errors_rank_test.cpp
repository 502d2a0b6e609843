// The estimates summary does not depend on what the screen shows (-v2), and
// the sampling errors of the parameters, with the decision which of them
// have none (-1), do not depend on the order of the equations (--metis).
// Two analyses of the gryphon data: birth weight with the animal effect
// without relationships (the data tell only the sum of the two variances:
// an information matrix of rank 1 of 2) and the bivariate animal model
// (full rank).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "case_models.h"
#include "example_checks.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

struct Row {
  std::string name;
  double estimate = 0, error = 0;
};

// The rows of the table "Parameter estimates with approx. sampling errors".
std::vector<Row> parameter_rows(const std::string& sum) {
  std::vector<Row> rows;
  std::istringstream in(sum);
  bool in_table = false;
  for (std::string l; std::getline(in, l);) {
    if (l.find("Parameter estimates with approx. sampling errors") != std::string::npos) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    std::istringstream w(l);
    int i = 0;
    std::string kind, m, r, c;
    Row row;
    if (!(w >> i >> kind >> m >> r >> c >> row.estimate >> row.error)) break;
    row.name = kind + " " + m + " " + r + " " + c;
    rows.push_back(row);
  }
  return rows;
}

TEST(SamplingErrorsRank, SummaryFreeOfVerbosityAndDecisionsFreeOfTheOrder) {
  struct Case {
    const char* what;
    std::string par;
    bool with_pedigree;
    bool full_rank;
  };
  const Case cases[] = {
      {"animal without relationships", gryphon_ide_par, false, false},
      {"bivariate animal model", gryphon_bivariate_par, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = [&](const std::vector<std::string>& options) {
      TempDir dir;
      dir.write("gryphon.dat", read_file(source_path("examples/gryphon.dat")));
      if (c.with_pedigree) dir.write("gryphon.ped", read_file(source_path("examples/gryphon.ped")));
      dir.write("m.par", c.par);
      std::vector<std::string> args = {"--batch"};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back("m.par");
      const RunResult r = run_tarsil(dir.path(), args);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      // The summary without its last line, which closes it with the date
      // and the time of the run.
      std::string text = dir.read("SumEstimates.out");
      const std::size_t closing = text.rfind("======== end of file");
      if (closing != std::string::npos) text.erase(closing);
      return text;
    };
    const std::string plain = run({}), verbose = run({"-v2"}), metis = run({"--metis"});
    EXPECT_EQ(verbose, plain);
    // The rank warning stands in the file of a matrix short of full rank,
    // and only there.
    EXPECT_EQ(plain.find("WARNING : Matrix of sampling variances not of full rank") == std::string::npos,
              c.full_rank)
        << plain;

    const std::vector<Row> a = parameter_rows(plain), b = parameter_rows(metis);
    ASSERT_FALSE(a.empty()) << plain;
    ASSERT_EQ(a.size(), b.size()) << metis;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].name, b[i].name);
      // Without information the s.e. is -1 (both orders), with it positive.
      EXPECT_EQ(a[i].error > 0.0, c.full_rank) << a[i].name;
      EXPECT_EQ(b[i].error > 0.0, c.full_rank) << b[i].name;
      EXPECT_NEAR(b[i].error, a[i].error, 1e-2 * std::abs(a[i].error)) << a[i].name;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
