// BestPoint keeps a row at zero as an exact zero, and every run that takes
// the point back (-c, --like1 -c, --blup -c, --best) takes it at the log L
// the estimation stored; a file of an earlier version, its row at zero
// stored at 1e-8 of its trait's variance, is read as the same point. On
// balanced one-way data whose REML sire variance is 0 (one_way.h), whose
// log L at a sire variance of 0 has a closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "one_way.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The unit of the trait BestPoint keeps: the number after "units" on line 1.
double stored_unit(const std::string& best) {
  const std::string first = best.substr(0, best.find('\n'));
  std::istringstream in(first.substr(first.find("units") + 5));
  double u = 0.0;
  in >> u;
  return u;
}

TEST(BestPointZeros, RowAtZeroIsStoredAsZeroAndReadBackAtTheSameLogL) {
  for (const double unit : {1e-3, 1e3}) {
    SCOPED_TRACE(::testing::Message() << "unit " << unit);
    const OneWay d = one_way(-0.05, unit);
    const OneWayPoint top = reml_point(d);
    ASSERT_EQ(top.vs, 0.0);
    TempDir dir;
    write_one_way(dir, d, {top.ve, 0.5 * top.ve});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << tail(r.out);
    const std::string best = dir.read("BestPoint");
    const OneWayPoint p = one_way_best_point(dir);
    EXPECT_EQ(p.vs, 0.0) << best;
    const double stored = numbers_by_line(best).at(0).at(0);
    // The point as stored (its row at zero at the pivot of a row at zero
    // in the equations, 1e-8 of the trait's variance) lies within 1e-6 of
    // the closed form at the variance of zero.
    EXPECT_NEAR(stored, logl_at(d, p.ve, 0.0), 1e-6);
    // Back in every mode at the log L stored (line 1: ten digits).
    const RunResult l = run_tarsil(dir.path(), {"--batch", "--like1", "-c", "m.par"});
    ASSERT_TRUE(ended_normally(l)) << tail(l.out);
    const double again = numbers_by_line(dir.read("LogLikeOnly")).at(0).at(0);
    EXPECT_NEAR(again, stored, 1e-9 * std::abs(stored) + 1e-7);
    EXPECT_NE(as_one_line(l.out).find("is at zero, below the limit for small pivots of an estimation (0.001): taken as given"),
              std::string::npos)
        << tail(l.out);
    for (const std::vector<std::string>& mode : {std::vector<std::string>{"--blup", "-c"}, {"--best"}, {"-c"}}) {
      dir.write("BestPoint", best);
      std::vector<std::string> args = mode;
      args.insert(args.end(), {"--batch", "m.par"});
      const RunResult m = run_tarsil(dir.path(), args);
      EXPECT_TRUE(ended_normally(m)) << mode.front() << "\n" << tail(m.out);
      EXPECT_EQ(one_way_best_point(dir).vs, 0.0) << mode.front();
    }
    // The file of an earlier version: the row at 1e-8 of the trait's
    // variance in the records' unit.
    std::string old = best;
    const std::size_t third = old.find('\n', old.find('\n') + 1) + 1;
    const double u = stored_unit(best);
    ASSERT_GT(u, 0.0) << best;
    std::ostringstream line;
    line.precision(17);
    line << " " << 1e-8 * u * u << "\n";
    old = old.substr(0, third) + line.str();
    dir.write("BestPoint", old);
    const RunResult o = run_tarsil(dir.path(), {"--batch", "--like1", "-c", "m.par"});
    ASSERT_TRUE(ended_normally(o)) << tail(o.out);
    EXPECT_NEAR(numbers_by_line(dir.read("LogLikeOnly")).at(0).at(0), again, 1e-9 * std::abs(stored)) << old;
  }
}

// The note of the end says that no direction of the semi-definite matrices
// raises log L only where the end checked it: the estimation that
// converged at the row at zero, not --best's report of the stored point.
TEST(BestPointZeros, NoteOfTheCheckOnlyWhereTheEndCheckedIt) {
  const char* const note = "no direction of the semi-definite matrices from this point raises log L";
  const OneWay d = one_way(-0.05, 1.0);
  const OneWayPoint top = reml_point(d);
  TempDir dir;
  write_one_way(dir, d, {top.ve, 0.5 * top.ve});
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << tail(r.out);
  EXPECT_NE(as_one_line(r.out).find(note), std::string::npos) << tail(r.out);
  EXPECT_NE(as_one_line(dir.read("SumEstimates.out")).find(note), std::string::npos);
  const RunResult b = run_tarsil(dir.path(), {"--batch", "--best", "m.par"});
  ASSERT_TRUE(ended_normally(b)) << tail(b.out);
  const std::string report = as_one_line(dir.read("BestSoFar.out"));
  EXPECT_NE(report.find("estimated at rank 0 of its order 1"), std::string::npos) << report;
  EXPECT_EQ(report.find(note), std::string::npos) << report;
  EXPECT_EQ(as_one_line(b.out).find(note), std::string::npos) << tail(b.out);
}

// A sire variance given in the parameter file on both sides of the limit
// for small pivots (1e-3 of the trait's variance), down to 0 and to values
// below the pivot of a row at zero of an estimation (1e-8): --like1 gives
// the closed-form log L at the variance as written, and --blup the
// closed-form BLUP of each sire, k s_b / (s_e + k s_b) (mean_i - mean), in
// units 1e-3 and 1e3 of the records.
TEST(GivenPointsAtZero, SireVarianceOnBothSidesOfTheLimitIsTakenAsWritten) {
  for (const double unit : {1e-3, 1e3}) {
    const OneWay d = one_way(-0.05, unit);
    const OneWayPoint top = reml_point(d);
    const int s = d.n.sires, k = d.n.per_sire;
    double mean = 0.0;
    for (const double y : d.y) mean += y / static_cast<double>(d.y.size());
    for (const double share : {0.0, 1e-12, 3e-9, 1e-8, 1e-6, 1e-4, 9.99e-4, 1.001e-3, 1e-2}) {
      SCOPED_TRACE(::testing::Message() << "unit " << unit << ", sire variance " << share << " of the residual");
      const double vs = share * top.ve;
      TempDir dir;
      write_one_way(dir, d, {top.ve, vs});
      const RunResult l = run_tarsil(dir.path(), {"--batch", "--like1", "m.par"});
      ASSERT_TRUE(ended_normally(l)) << tail(l.out);
      const std::string key = "Single log L evaluation:";
      const std::size_t at = l.out.find(key);
      ASSERT_NE(at, std::string::npos) << tail(l.out);
      const double want = logl_at(d, top.ve, vs);
      EXPECT_NEAR(std::stod(l.out.substr(at + key.size())), want, 1e-10 * std::abs(want)) << tail(l.out);
      const RunResult b = run_tarsil(dir.path(), {"--batch", "--blup", "m.par"});
      ASSERT_TRUE(ended_normally(b)) << tail(b.out);
      int checked = 0;
      for (const auto& line : numbers_by_line(dir.read("RnSoln_sire.dat"))) {
        if (line.size() < 4) continue;
        const int code = static_cast<int>(line[1]);
        if (code < 1 || code > s) continue;
        double m = 0.0;
        for (int j = 0; j < k; ++j) m += d.y[static_cast<std::size_t>((code - 1) * k + j)] / k;
        const double blup = k * vs / (top.ve + k * vs) * (m - mean);
        // The file prints six significant digits.
        EXPECT_NEAR(line[3], blup, 1e-5 * std::abs(blup) + 1e-14 * unit) << code;
        ++checked;
      }
      EXPECT_EQ(checked, s);
    }
    // A negative variance is no point of the semi-definite matrices: refused,
    // and not said to enter the equations through its factor.
    TempDir dir;
    write_one_way(dir, d, {top.ve, -1e-2 * top.ve});
    for (const char* mode : {"--like1", "--blup"}) {
      const RunResult r = run_tarsil(dir.path(), {"--batch", mode, "m.par"});
      EXPECT_EQ(r.status, 1) << mode << "\n" << tail(r.out);
      EXPECT_EQ(r.out.find("enter the equations through the factors"), std::string::npos) << mode << "\n" << tail(r.out);
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
