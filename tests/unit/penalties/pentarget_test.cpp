// The checks of a shrinkage target, the reading of the target file and the
// target of penalised pooling, with targets whose eigenvalues are known.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "penalties/pentarget.h"
#include "penalties_fixture.h"
#include "state/penfiles.h"
#include "state/eigendec.h"
#include "state/filenames.h"
#include "state/model.h"
#include "linalg/qjroutines.h"
#include "state/plpool.h"

namespace tarsil::testing {
namespace {

// The values are the upper triangle by rows: for order 2 they are (1,1), (1,2), (2,2).
base::Vec<double> half(const std::vector<double>& v) {
  base::Vec<double> h(static_cast<base::index_t>(v.size()), "target");
  for (std::size_t i = 0; i < v.size(); ++i) h(static_cast<base::index_t>(i) + 1) = v[i];
  return h;
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// a routine opens it.
void write_file(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

}  // namespace

TEST_F(PenaltyRoutines, CheckOfTheTarget) {
  numbers.mfit = 2;
  // [[a, b], [b, c]] with eigenvalues (a + c)/2 +- sqrt(((a - c)/2)^2 + b^2).
  struct Case {
    const char* name;
    std::vector<double> h;
    const char* choice;
    const char* refusal;  // nullptr: accepted
    int cautions;
  };
  const double ez = numbers.eigzer;
  // A zero eigenvalue is accepted with one caution each, as for {1, 1, 1} with eigenvalues 2 and
  // 0, but one just below zero is refused. The triangle {1, 2, 2} has the eigenvalue 1.5 -
  // sqrt(4.25) = -0.56. Under CORREL a diagonal element may differ from one by half of eigzer but
  // not by twice that.
  const Case cases[] = {
      {"positive definite", {2.0, 0.5, 1.0}, "COVARM", nullptr, 0},
      {"singular", {1.0, 1.0, 1.0}, "COVARM", nullptr, 1},
      {"both eigenvalues zero", {0.0, 0.0, 0.0}, "COVARM", nullptr, 2},
      {"eigenvalue of -1e-15", {1.0, 1.0, 1.0 - 1e-15}, "COVARM", "Negative eigenvalue(s) in shrinkage target matrix", 0},
      {"full square read as a triangle", {1.0, 2.0, 2.0}, "COVARM", "UPPER triangle  of the matrix", 0},
      {"correlations", {1.0 + 0.5 * ez, 0.3, 1.0}, "CORREL", nullptr, 0},
      {"not a correlation matrix", {1.0, 0.3, 1.0 + 2 * ez}, "CORREL", "not a correlation matrix", 0},
      {"covariance under CORREL", {2.0, 0.3, 1.0}, "CORREL", "Diagonal element 1 2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    penalties.penchoice = c.choice;
    const base::Vec<double> h = half(c.h);
    const Outcome r = capture([&] { check_pentarget(h); });
    if (c.refusal) {
      EXPECT_REFUSAL(r, c.refusal);
    } else {
      EXPECT_FALSE(r.stopped) << r.stop;
    }
    std::size_t n = 0;
    // Each caution names its eigenvalue once, so counting the phrase counts the cautions. Refused
    // targets are counted too and must show none.
    for (std::size_t at = r.out.find("eigenvalue no."); at != std::string::npos; at = r.out.find("eigenvalue no.", at + 1))
      ++n;
    EXPECT_EQ(static_cast<int>(n), c.cautions) << r.out;
    EXPECT_EQ(r.out.find("Programmed \"pause\""), std::string::npos);
    // The input must come back unchanged to the last bit, also after a refusal.
    for (std::size_t i = 0; i < c.h.size(); ++i) EXPECT_EQ(h(static_cast<base::index_t>(i) + 1), c.h[i]);
  }
  // The eigenvalues stay in eigendec: (3 +- sqrt(2)) / 2 of the first case.
  penalties.penchoice = "COVARM";
  check_pentarget(half({2.0, 0.5, 1.0}));
  // Largest first: 2.207 and 0.793, which add up to the trace 3.
  EXPECT_NEAR(eigendec.eig(1), 1.5 + std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(eigendec.eig(2), 1.5 - std::sqrt(0.5), 1e-12);
}

TEST_F(PenaltyRoutines, TargetFile) {
  const std::string name = "PenTargetMatrix";
  base::Vec<double> h(6, "target");
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    const char* refusal;
  };
  const Case cases[] = {
      {"rows of the triangle", "4 1 0.5\n 3 0.2\n 2\n", nullptr},
      {"commas", "4,1,0.5,3,0.2,2\n", nullptr},
      {"a value after the last", "4 1 0.5\n 3 0.2\n 2 99\n", "\"PenTargetMatrix\", line 3:"},
      {"no file", nullptr, "Need file: \"PenTargetMatrix\" for shrinkage target"},
      {"too few values", "4 1 0.5 3 0.2\n", "Expecting to read 6  elements"},
      {"not a number", "4 1 x 3 0.2 2\n", "Error trying to read shrinkage target from file \"PenTargetMatrix\""},
      {"the full square", "4 1 0.5\n1 3 0.2\n0.5 0.2 2\n", "UPPER triangle  of the matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is no error, so this also serves the first case. Without
    // it the case with no file would read the text of the one before.
    std::filesystem::remove(name);
    if (c.text) write_file(name, c.text);
    // Cleared so that values read in an earlier case cannot pass for those of this one.
    h.fill(0.0);
    const Outcome r = capture([&] { pentarget::read_target_file(name, 3, h); });
    if (c.refusal) {
      EXPECT_REFUSAL(r, c.refusal);
    } else {
      ASSERT_FALSE(r.stopped) << r.stop;
      const double want[] = {4, 1, 0.5, 3, 0.2, 2};
      for (int i = 0; i < 6; ++i) EXPECT_EQ(h(i + 1), want[i]);
    }
  }
}

TEST_F(PenaltyRoutines, TargetOfPooling) {
  numbers.mfit = 2;
  numbers.krand = 2;
  model.kkfit.assign(0, 2, 2);
  base::ArrayND<double, 3> sig("pooled");
  sig.allocate({1, 1, 0}, {2, 2, 2});
  sig.fill(0.0);
  // One row for each matrix, from 0 to krand. They add up to 4, 1 and 8, the target expected under
  // COVARM.
  const double m[3][3] = {{3.0, 1.0, 2.0}, {1.0, 0.5, 2.0}, {0.0, -0.5, 4.0}};  // (1,1), (1,2), (2,2)
  for (int k = 0; k <= 2; ++k) {
    sig(1, 1, k) = m[k][0];
    sig(1, 2, k) = sig(2, 1, k) = m[k][1];
    sig(2, 2, k) = m[k][2];
  }
  base::Vec<double> h(3, "target");
  // Used again after penchoice and kkfit are changed; both are read from the state blocks at each
  // call.
  auto build = [&] {
    pentarget::target_from_pooled(sig, h);
    half2full(h, penalties.pentarget, 2, 2);
  };
  penalties.penchoice = "COVARM";
  Outcome r = capture(build);
  ASSERT_FALSE(r.stopped) << r.stop;
  EXPECT_DOUBLE_EQ(penalties.pentarget(1, 1), 4.0);
  EXPECT_DOUBLE_EQ(penalties.pentarget(1, 2), 1.0);
  EXPECT_DOUBLE_EQ(penalties.pentarget(2, 1), 1.0);
  EXPECT_DOUBLE_EQ(penalties.pentarget(2, 2), 8.0);

  penalties.penchoice = "CORREL";
  r = capture(build);
  ASSERT_FALSE(r.stopped) << r.stop;
  EXPECT_EQ(penalties.pentarget(1, 1), 1.0);
  // The sum is scaled to a correlation: 1 / sqrt(4 * 8) = 0.177.
  EXPECT_NEAR(penalties.pentarget(1, 2), 1.0 / std::sqrt(32.0), 1e-15);

  // Matrices of unequal order.
  model.kkfit(2) = 1;
  r = capture(build);
  EXPECT_REFUSAL(r, "all RE matrices must be the same size");
  // The orders of the three matrices are listed, the changed one last.
  EXPECT_NE(r.out.find("   2   2   1\n"), std::string::npos) << r.out;

  // Read from the target file.
  model.kkfit(2) = 2;
  penalties.penchoice = "COVARM";
  write_file(penfiles.ptargetfile, "2 0.5\n1\n");
  r = capture(get_ppentarget);
  ASSERT_FALSE(r.stopped) << r.stop;
  // The file gives only (1,2), so this element shows that the full square was filled from the
  // triangle.
  EXPECT_EQ(penalties.pentarget(2, 1), 0.5);
  EXPECT_EQ(penalties.pentarget(2, 2), 1.0);
}

}  // namespace tarsil::testing
