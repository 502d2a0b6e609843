// A BestPoint whose log L is not that of its matrices (edited by hand) is
// not believed: a continuation from it, or another run of the analysis
// that would keep it as the better point, says so with the log L of the
// matrices and replaces the file. Every log L is checked against a dense
// computation of the example's model.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "gryphon_dense.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// log L, residual variance, animal variance of a best-point file.
std::array<double, 3> point_of(const std::string& file) {
  std::istringstream in(file);
  std::string first;
  std::getline(in, first);
  std::array<double, 3> b{std::stod(first), 0.0, 0.0};
  in >> b[1] >> b[2];
  return b;
}

// The file with log L and the two variances replaced (the rest of line 1
// kept).
std::string edited(const std::string& file, double logl, double ve, double va) {
  const std::size_t end = file.find('\n');
  std::istringstream first(file.substr(0, end));
  std::string old;
  first >> old;
  std::string rest;
  std::getline(first, rest);
  char text[200];
  std::snprintf(text, sizeof text, "%20.10g%s\n %.17g\n %.17g\n", logl, rest.c_str(), ve, va);
  return text;
}

TEST(BestPointEdited, StoredLogLikelihoodNotThatOfItsMatricesIsReplaced) {
  TempDir dir;
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  const std::string ped = dir.read("gryphon.ped"), dat = dir.read("gryphon.dat");
  const auto dense = [&](double va, double ve) { return -0.5 * gryphon_minus2logl(ped, dat, va, ve); };
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "gryphon.par"})));
  const std::string estimated = dir.read("BestPoint");
  const std::array<double, 3> m = point_of(estimated);
  ASSERT_NEAR(m[0], dense(m[2], m[1]), 2e-6);
  const auto said_logl = [](const RunResult& r) {
    const std::string key = "but its matrices have log L = ";
    const std::size_t at = r.out.find(key);
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? 0.0 : std::stod(r.out.substr(at + key.size()));
  };

  // The residual variance changed, log L left as written: a continuation
  // evaluates the matrices, says so, and stores them at their own log L.
  {
    const double ve = 1.5 * m[1], own = dense(m[2], ve);
    ASSERT_LT(own, m[0] - 1.0);
    dir.write("BestPoint", edited(estimated, m[0], ve, m[2]));
    const RunResult r = run_tarsil(dir.path(), {"-c", "--like1", "--batch", "gryphon.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NEAR(said_logl(r), own, 1e-5);
    EXPECT_EQ(r.out.find("holds a better point"), std::string::npos) << r.out;
    const std::array<double, 3> b = point_of(dir.read("BestPoint"));
    EXPECT_NEAR(b[1], ve, 1e-9 * ve);
    EXPECT_NEAR(b[0], own, 1e-5);
  }
  // log L raised by hand: a run from the starting values, below it, does
  // not keep the point; the file holds the run's own point.
  {
    const double raised = m[0] + 3.0;
    dir.write("BestPoint", edited(estimated, raised, m[1], m[2]));
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NEAR(said_logl(r), m[0], 1e-5);
    EXPECT_EQ(r.out.find("holds a better point"), std::string::npos) << r.out;
    const std::array<double, 3> b = point_of(dir.read("BestPoint"));
    EXPECT_NEAR(b[0], dense(b[2], b[1]), 1e-5);
    EXPECT_NEAR(b[0], dense(3.0, 4.0), 1e-5);  // the example's starting values
  }
  // The file as the run wrote it is believed: kept, without a word.
  {
    dir.write("BestPoint", estimated);
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_EQ(r.out.find("but its matrices have"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("holds a better point"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("BestPoint"), estimated);
  }
}

}  // namespace
}  // namespace tarsil::testing
