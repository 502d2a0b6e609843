// B-spline bases of random regressions and of covariables, eigenvector
// bases, basis-function files and user-supplied bases, and the covariance
// structures of penalised splines: against values worked by hand, a
// Cox-de Boor recursion written here, LAPACK's symmetric eigensolver and
// the difference matrices built densely here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/records.h"
#include "basis_reference.h"
#include "equations/assembly/spline_structure.h"
#include "linalg/blas_lapack.h"
#include "randreg/spline_covstruc.h"
#include "randreg/bsplines.h"
#include "randreg/phimatrix.h"
#include "scratch_dir.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/ssplines.h"

namespace tarsil::testing {
namespace {

class Bases : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    numbers = NumbersBlock{};
    model = ModelBlock{};
    ssplines = SsplinesBlock{};
  }
  void TearDown() override {
    ssplines = SsplinesBlock{};
    model = ModelBlock{};
    ScratchDirTest::TearDown();
  }
  static base::Mat<double> blank(int rows, int cols) {
    base::Mat<double> phi(rows, cols, "phi");
    phi.fill(0.0);
    return phi;
  }
};

TEST_F(Bases, RandomRegressionSplinesOfEachDegreeAgainstTheRecursion) {
  struct Case {
    std::vector<std::int32_t> levels;
    int degree, nfit;
  };
  const std::vector<std::int32_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Case cases[] = {{ten, 1, 4}, {ten, 2, 5}, {ten, 3, 6}, {{5, 6, 8, 10}, 2, 3}, {{3, 17, 40, 41, 90}, 3, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE("degree " + std::to_string(c.degree) + ", order of fit " + std::to_string(c.nfit));
    auto phi = blank(12, 8);
    const Outcome r = capture([&] { phibasis::evaluate(phibasis::code_bsplines, c.degree, 1, c.nfit, c.levels, phi); });
    ASSERT_FALSE(r.stopped) << r.stop << r.out;
    EXPECT_EQ(r.out.rfind(" RR bspknot", 0), 0u) << r.out;
    const std::vector<double> t = bspline_knots(c.levels.front(), c.levels.back(), c.degree, c.nfit);
    for (std::size_t l = 0; l < c.levels.size(); ++l) {
      double sum = 0.0;
      for (int j = 0; j < c.nfit; ++j) {
        // The largest level lies on a knot inside the extended vector, so
        // the half-open recursion covers it for degree 1 and up.
        const double want = cox_de_boor(t, j, c.degree, c.levels[l]);
        EXPECT_NEAR(phi(static_cast<int>(l) + 1, j + 1), want, 1e-12) << "level " << l + 1 << ", function " << j + 1;
        EXPECT_GE(phi(static_cast<int>(l) + 1, j + 1), -1e-15);
        sum += phi(static_cast<int>(l) + 1, j + 1);
      }
      EXPECT_NEAR(sum, 1.0, 1e-12) << "level " << l + 1;
      for (int j = c.nfit + 1; j <= 8; ++j) EXPECT_EQ(phi(static_cast<int>(l) + 1, j), 0.0);
    }
  }
}

TEST_F(Bases, HandWorkedSplineValuesAndTheKnotLine) {
  const std::vector<std::int32_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto phi = blank(10, 5);
  const Outcome r = capture([&] { phibasis::bsplines(1, 2, 5, ten, phi); });
  // Knots 1, 4, 7, 10 continued two steps of 3 beyond each end.
  // Each knot in a field of 14 (6 significant digits), the first field
  // from column 12, over the end of the label.
  EXPECT_EQ(r.out, " RR bspknot  -5.00000      -2.00000       1.00000       4.00000       7.00000    "
                   "   10.0000       13.0000       16.0000    \n");
  const std::vector<std::vector<double>> want = {{0.5, 0.5, 0, 0, 0},
                                                 {2.0 / 9, 13.0 / 18, 1.0 / 18, 0, 0},
                                                 {0, 0.5, 0.5, 0, 0},
                                                 {0, 0, 0, 0.5, 0.5}};
  const int rows[] = {1, 2, 4, 10};
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(phi(rows[k], j + 1), want[k][j], 1e-14) << rows[k] << " " << j + 1;

  // Degree 0: indicators of the intervals, the largest level in the last.
  auto step = blank(4, 3);
  capture([&] { phibasis::bsplines(1, 0, 3, std::vector<std::int32_t>{1, 2, 3, 4}, step); });
  for (int l = 1; l <= 4; ++l)
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(step(l, j), j == std::min(l, 3) ? 1.0 : 0.0) << l << " " << j;

  // Eleven knots print on two lines, the second from column 12.
  const std::string two = tarsil::bsplines::knot_lines("FX bspknots: ", bspline_knots(0, 40, 3, 7));
  const std::size_t nl = two.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(two.substr(0, 25), " FX bspknot  -30.0000    ");
  EXPECT_EQ(two.substr(nl + 1), std::string(11, ' ') + "   70.0000    \n");
}

TEST_F(Bases, SplineBasesThatCannotBeBuiltAreRefused) {
  auto phi = blank(4, 4);
  EXPECT_REFUSAL(capture([&] { phibasis::bsplines(2, 2, 4, std::vector<std::int32_t>{7}, phi); }),
                 "need at least two values of the control variable in the data, not 1");
  EXPECT_REFUSAL(capture([&] { phibasis::bsplines(2, 3, 3, std::vector<std::int32_t>{1, 2, 3}, phi); }),
                 "need an order of fit of at least");
  EXPECT_REFUSAL(capture([&] { phibasis::bsplines(2, 2, 2, std::vector<std::int32_t>{1, 2, 3}, phi); }),
                 "need an order of fit of at least");
}

TEST_F(Bases, CovariableSplinesAtTheirValues) {
  // Range 0 to 6, 4 coefficients, degree 2: knots -6, -3, 0, 3, 6, 9, 12.
  base::Vec<double> t(7, "tvec");
  const Outcome r = capture([&] { bspknots_uniform(0.0, 6.0, 3, 3, 7, t); });
  ASSERT_FALSE(r.stopped) << r.stop;
  EXPECT_EQ(r.out.rfind(" FX bspknot  -6.00000      -3.00000       0.00000    ", 0), 0u) << r.out;
  const std::vector<double> knots(&t(1), &t(1) + 7);
  const double x[4] = {0, 1, 3, 6};
  const double want[4][4] = {{0.5, 0.5, 0, 0}, {2.0 / 9, 13.0 / 18, 1.0 / 18, 0}, {0, 0.5, 0.5, 0}, {0, 0, 0.5, 0.5}};
  for (int v = 0; v < 4; ++v) {
    const std::vector<double> b = bsplines::basis_values(knots, 2, x[v]);
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(b[static_cast<std::size_t>(j)], want[v][j], 1e-14) << x[v] << " " << j;
    for (int j = 4; j < 7; ++j) EXPECT_NEAR(b[static_cast<std::size_t>(j)], 0.0, 1e-14);
  }
}

TEST_F(Bases, EigenvectorBasesOfTheCovarianceAndTheCorrelationMatrix) {
  numbers.zero = 1e-8;
  numbers.eigzer = 1e-6;
  const int n = 4;
  const double c[4][4] = {{4.0, 1.2, 0.6, 0.2}, {1.2, 3.0, 0.9, 0.5}, {0.6, 0.9, 2.5, 0.8}, {0.2, 0.5, 0.8, 1.5}};
  std::vector<double> half, full(16), corr(16);
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) half.push_back(c[i][j]);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      full[static_cast<std::size_t>(j * n + i)] = c[i][j];
      corr[static_cast<std::size_t>(j * n + i)] = c[i][j] / std::sqrt(c[i][i] * c[j][j]);
    }
  for (int variant : {1, 2}) {
    SCOPED_TRACE(variant);
    const auto v = lapack_eigenvectors(variant == 1 ? full : corr, n);
    auto phi = blank(4, 3);
    phibasis::eigenvectors(variant, 3, n, half, phi);
    for (int k = 0; k < 3; ++k) {
      // Eigenvectors are unique up to sign.
      const double sign = (phi(1, k + 1) * v[static_cast<std::size_t>(k)][0] < 0) ? -1.0 : 1.0;
      for (int l = 0; l < n; ++l) {
        const double sd = variant == 2 ? std::sqrt(c[l][l]) : 1.0;
        // The Jacobi sweeps stop when the off-diagonal sum of squares is
        // below 1e-12, so the vectors agree to about 1e-6.
        EXPECT_NEAR(phi(l + 1, k + 1), sign * sd * v[static_cast<std::size_t>(k)][static_cast<std::size_t>(l)], 1e-6)
            << "level " << l + 1 << ", function " << k + 1;
      }
    }
  }
  auto phi = blank(4, 5);
  EXPECT_REFUSAL(capture([&] { phibasis::eigenvectors(1, 5, n, half, phi); }), "more coefficients than levels");
  EXPECT_REFUSAL(capture([&] { phibasis::eigenvectors(4, 2, n, half, phi); }), "invalid type RR EIG");
  std::vector<double> bad = half;
  bad[4] = 0.0;  // the variance of level 2
  EXPECT_REFUSAL(capture([&] { phibasis::eigenvectors(2, 2, n, bad, phi); }), "Invalid variance for variable");
}

TEST_F(Bases, EigenvectorBasisReadFromTheEffectsFile) {
  numbers.zero = 1e-8;
  numbers.eigzer = 1e-6;
  model.krandom.assign(1, 1, std::string("animal"));
  model.kkfit.assign(1, 1, 2);
  // A diagonal matrix: the eigenvectors are unit vectors, largest first.
  std::ofstream("RRCovMatrix3animal.dat") << "1.0 0 0\n 5.0, 0\n 2.5\n";
  auto phi = blank(3, 2);
  const Outcome r = capture([&] { phibasis::eigen_basis(1, 1, 2, std::vector<std::int32_t>{10, 20, 30}, phi); });
  ASSERT_FALSE(r.stopped) << r.stop << r.out;
  EXPECT_NE(r.out.find("RRCovMatrix3animal.dat"), std::string::npos);
  EXPECT_NEAR(std::abs(phi(2, 1)), 1.0, 1e-12);
  EXPECT_NEAR(std::abs(phi(3, 2)), 1.0, 1e-12);
  EXPECT_NEAR(phi(1, 1) + phi(3, 1) + phi(1, 2) + phi(2, 2), 0.0, 1e-12);
  EXPECT_REFUSAL(capture([&] { phibasis::eigen_basis(1, 1, 3, std::vector<std::int32_t>{10, 20, 30}, phi); }),
                 "PHIMATRIX: EIG - mismatch in order ?");
  // Each line of the file deleted, given twice, cut short or given a word
  // at its end: refused with the file and the line, never read shifted.
  const std::vector<std::string> lines = {"1.0 0 0", " 5.0, 0", " 2.5"};
  for (std::size_t i = 0; i < lines.size(); ++i)
    for (int kind = 0; kind < 4; ++kind) {
      std::vector<std::string> m = lines;
      if (kind == 0) m.erase(m.begin() + static_cast<std::ptrdiff_t>(i));
      if (kind == 1) m.insert(m.begin() + static_cast<std::ptrdiff_t>(i), lines[i]);
      if (kind == 2) m[i] = m[i].substr(0, m[i].rfind(' '));
      if (kind == 3) m[i] += " XYZ";
      std::string text;
      for (const std::string& l : m) text += l + "\n";
      SCOPED_TRACE(text);
      std::ofstream("RRCovMatrix3animal.dat") << text;
      auto again = blank(3, 2);
      const Outcome bad = capture([&] { phibasis::eigen_basis(1, 1, 2, std::vector<std::int32_t>{10, 20, 30}, again); });
      EXPECT_REFUSAL(bad, "Error reading file \"RRCovMatrix3animal.dat\"");
      EXPECT_TRUE(bad.stop.find("line ") != std::string::npos) << bad.stop;
    }
}

TEST_F(Bases, BasisFileNamesAndLines) {
  EXPECT_EQ(phibasis::basis_file_name("BSP", "age                 ", 3, 5), "age_BSPC5.baf");
  EXPECT_EQ(phibasis::basis_file_name("LEG", "age", 0, 3), "age_LEG3.baf");
  EXPECT_EQ(phibasis::basis_file_name("POL", "age", 0, 9), "age_POL9.baf");
  EXPECT_EQ(phibasis::basis_file_name("POL", "age", 0, 10), "age_POL10.baf");
  EXPECT_EQ(phibasis::basis_file_name("EIG", "age", 1, 4, "pe   "), "age_EIG4_pe.baf");
  // A name of 20 characters with 100 coefficients is kept whole.
  EXPECT_EQ(phibasis::basis_file_name("BSP", "days_in_milk_at_test", 2, 100), "days_in_milk_at_test_BSPQ100.baf");
  auto phi = blank(2, 2);
  phi(1, 1) = 0.5, phi(1, 2) = -1.25, phi(2, 1) = 12345678.0, phi(2, 2) = 1.0 / 3.0;
  EXPECT_EQ(phibasis::basis_file_text(2, std::vector<std::int32_t>{7, 12345678}, phi),
            "      0.500000     -1.250000         7\n"
            "**************      0.333333  12345678\n");
}

TEST_F(Bases, UserBasisFromItsFile) {
  const std::vector<std::int32_t> levels = {1, 2, 3};
  // One line per level: its values alone, or these and then the level (the
  // layout of a written basis file); commas and blank lines between.
  std::ofstream("u.baf") << "1.5 2.5 1\n-3 4\n\n0.25, 0.75 3\n";
  auto phi = blank(3, 2);
  ASSERT_FALSE(capture([&] { phibasis::user_basis("u.baf", 2, levels, phi); }).stopped);
  const double want[3][2] = {{1.5, 2.5}, {-3, 4}, {0.25, 0.75}};
  for (int l = 1; l <= 3; ++l)
    for (int j = 1; j <= 2; ++j) EXPECT_EQ(phi(l, j), want[l - 1][j - 1]);

  // Each mutant of a line of the file: deleted, given twice, cut short by
  // its last value, given a value or a word too many, a number replaced by
  // a word or nan, a level at its end that is not its own. None is read
  // across lines or past its end: each is refused, naming the file, the
  // line and what to give.
  const std::vector<std::string> lines = {"1.5 2.5", "-3 4 2", "0.25 0.75"};
  for (std::size_t i = 0; i < lines.size(); ++i)
    for (int kind = 0; kind < 7; ++kind) {
      std::vector<std::string> m = lines;
      if (kind == 0) m.erase(m.begin() + static_cast<std::ptrdiff_t>(i));
      if (kind == 1) m.insert(m.begin() + static_cast<std::ptrdiff_t>(i), lines[i]);
      if (kind == 2) m[i] = m[i].substr(0, m[i].find(' '));
      if (kind == 3) m[i] += i == 1 ? " 5" : " 9 9";
      if (kind == 4) m[i] += " XYZ";
      if (kind == 5) m[i].replace(0, m[i].find(' '), "nan");
      if (kind == 6) m[i] = i == 1 ? m[i].substr(0, m[i].rfind(' ')) + " 3" : m[i] + " 7";
      std::string text;
      for (const std::string& l : m) text += l + "\n";
      SCOPED_TRACE(text);
      std::ofstream("bad.baf") << text;
      auto p = blank(3, 2);
      const Outcome r = capture([&] { phibasis::user_basis("bad.baf", 2, levels, p); });
      EXPECT_REFUSAL(r, "Error reading user-defined basis function");
      EXPECT_REFUSAL(r, "check file : \"bad.baf\"");
      EXPECT_TRUE(r.out.find(" line ") != std::string::npos) << r.out;
      EXPECT_REFUSAL(r, "give 3 lines, one per value of the control variable in the data (ascending), each with the 2 "
                        "function values");
    }
  EXPECT_REFUSAL(capture([&] { phibasis::user_basis("missing.baf", 2, levels, phi); }),
                 "Error opening file with user-defined basis function");
}

// The structure file of set k read back into a dense matrix (upper
// triangle as written) with its log determinant.
struct Structure {
  double detl = 0.0;
  std::vector<std::vector<double>> m;
  int records = 0;
};
Structure read_structure(std::int32_t k, int n) {
  Structure s;
  s.m.assign(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n), 0.0));
  each_spline_element(k, s.detl, [&](std::int32_t a, std::int32_t b, double v, const base::RecordReader&) {
    EXPECT_LE(a, b);
    s.m[static_cast<std::size_t>(a - 1)][static_cast<std::size_t>(b - 1)] = v;
    s.m[static_cast<std::size_t>(b - 1)][static_cast<std::size_t>(a - 1)] = v;
    ++s.records;
  });
  return s;
}

TEST_F(Bases, PenalisedSplineStructuresAgainstDenseDifferenceMatrices) {
  numbers.zero = 1e-8;
  ssplines.bsplcov.assign(1, 12, std::string("XXX"));
  struct Case {
    const char* code;
    int order, n;
  };
  const Case cases[] = {{"DD1", 1, 2}, {"DD1", 1, 4}, {"DD2", 2, 3}, {"DD2", 2, 5}, {"DD2", 2, 7}};
  std::int32_t k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.n));
    ++k;
    ssplines.bsplcov(k) = c.code;
    bspline_covstruc(c.code, k, c.n);
    // D' D from the difference rows built here.
    std::vector<std::vector<double>> d;
    for (int r = 0; r + c.order < c.n; ++r) {
      std::vector<double> row(static_cast<std::size_t>(c.n), 0.0);
      if (c.order == 1) row[r] = -1, row[r + 1] = 1;
      else row[r] = 1, row[r + 1] = -2, row[r + 2] = 1;
      d.push_back(row);
    }
    const Structure s = read_structure(k, c.n);
    EXPECT_EQ(s.detl, 0.0);
    int nonzero = 0;
    for (int i = 0; i < c.n; ++i)
      for (int j = 0; j < c.n; ++j) {
        double want = 0.0;
        for (const auto& row : d) want += row[i] * row[j];
        EXPECT_EQ(s.m[i][j], want) << i + 1 << " " << j + 1;
        if (j >= i && want != 0.0) ++nonzero;
      }
    EXPECT_EQ(s.records, nonzero);
    // Rank and log pseudo-determinant of the covariance: n - order and
    // minus the log of the product of the non-zero eigenvalues of D'D,
    // here from LAPACK.
    std::vector<double> a(static_cast<std::size_t>(c.n * c.n), 0.0), w(static_cast<std::size_t>(c.n));
    for (int i = 0; i < c.n; ++i)
      for (int j = 0; j < c.n; ++j)
        for (const auto& row : d) a[static_cast<std::size_t>(j * c.n + i)] += row[i] * row[j];
    int nn = c.n, lwork = 64, info = 0;
    std::vector<double> work(64);
    dsyev_("N", "U", &nn, a.data(), &nn, w.data(), work.data(), &lwork, &info, 1, 1);
    ASSERT_EQ(info, 0);
    double logdet = 0.0;
    for (int e = c.order; e < c.n; ++e) logdet -= std::log(w[static_cast<std::size_t>(e)]);
    EXPECT_EQ(ssplines.bsplrank(k), c.n - c.order);
    EXPECT_NEAR(ssplines.bspllogdet(k), logdet, 1e-10);
    // The projection on the range keeps the difference rows and takes the
    // polynomials of degree below the order to zero.
    const std::vector<double> p = spline_covstruc::range_projection(c.code, c.n);
    std::vector<std::vector<double>> null_vectors{std::vector<double>(static_cast<std::size_t>(c.n), 1.0)};
    if (c.order == 2) {
      null_vectors.emplace_back();
      for (int i = 0; i < c.n; ++i) null_vectors.back().push_back(i + 1.0);
    }
    auto times = [&](const std::vector<double>& v, int i) {
      double x = 0.0;
      for (int j = 0; j < c.n; ++j) x += p[static_cast<std::size_t>(j * c.n + i)] * v[static_cast<std::size_t>(j)];
      return x;
    };
    for (int i = 0; i < c.n; ++i) {
      for (const auto& v : null_vectors) EXPECT_NEAR(times(v, i), 0.0, 1e-12);
      for (const auto& row : d) EXPECT_NEAR(times(row, i), row[static_cast<std::size_t>(i)], 1e-12);
    }
  }
  EXPECT_EQ(spline_file_name(2), "bsplcovarDD102.bin");

  // CAN: the inverse of 1 - |i - j| / n with the log determinant of the matrix.
  ssplines.bsplcov(10) = "CAN";
  bspline_covstruc("CAN", 10, 2);
  const Structure can = read_structure(10, 2);
  EXPECT_NEAR(can.detl, std::log(0.75), 1e-14);
  EXPECT_EQ(ssplines.bsplrank(10), 2);
  EXPECT_NEAR(ssplines.bspllogdet(10), std::log(0.75), 1e-14);
  EXPECT_NEAR(can.m[0][0], 4.0 / 3.0, 1e-14);
  EXPECT_NEAR(can.m[0][1], -2.0 / 3.0, 1e-14);
  EXPECT_TRUE(std::ifstream("bsplcovarCAN10.bin").good());
  // Any other code: the log determinant alone.
  ssplines.bsplcov(11) = "XXX";
  bspline_covstruc("XXX", 11, 3);
  EXPECT_EQ(read_structure(11, 3).records, 0);

  ssplines.bsplcov(12) = "DD1";
  EXPECT_REFUSAL(capture([&] { bspline_covstruc("DD1", 12, 1); }), "Need at least 2 knots to fit DD1");
  ssplines.bsplcov(12) = "DD2";
  EXPECT_REFUSAL(capture([&] { bspline_covstruc("DD2", 12, 2); }), "Need at least 3 knots to fit DD2");
  EXPECT_FALSE(std::ifstream("bsplcovarDD212.bin").good());
}

}  // namespace
}  // namespace tarsil::testing
