// A random regression on the eigenvectors of the correlations among the
// levels of the control variable, scaled back by their standard deviations
// (EIG2), in units far apart: the test-day example with its permanent
// environment on such a basis, records and covariance file in kilograms,
// both in grams, and records in grams beside the file in kilograms. The
// basis carries the file's unit, so its coefficients are free of the
// records' unit: records and file converted together give the analysis of
// the kilograms (the same matrix of the coefficients), records converted
// alone the coefficients' matrix times the square of the factor. Each run
// against the dense reference of its own records on the basis formed here
// from the file (the eigenvectors by LAPACK): log L at its point, its
// solutions and its point the reference's maximum; and the basis file it
// writes against that basis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "linalg/blas_lapack.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;

// The example's records: animal, pe, hys, sex, dim, y.
std::vector<std::vector<double>> testday_records() {
  std::vector<std::vector<double>> r;
  for (const auto& w : words_by_line(read_file(source_path("examples/testday/testday.dat")))) {
    std::vector<double> v;
    for (const auto& x : w) v.push_back(std::stod(x));
    if (v.size() == 6) r.push_back(v);
  }
  return r;
}

// The distinct days in milk, ascending: the levels of the control variable.
std::vector<double> days(const std::vector<std::vector<double>>& records) {
  std::set<double> d;
  for (const auto& v : records) d.insert(v[4]);
  return {d.begin(), d.end()};
}

// The covariance matrix among the levels in the unit u (the square of the
// records' unit): variances rising to both ends of the lactation, the
// correlation exp(-|d_i - d_j| / 150); upper triangle by rows.
std::vector<double> level_covariances(const std::vector<double>& d, double u) {
  std::vector<double> v, c;
  for (double x : d) v.push_back(1.5 + 0.5 * std::pow((x - 150.0) / 150.0, 2));
  for (std::size_t i = 0; i < d.size(); ++i)
    for (std::size_t j = i; j < d.size(); ++j) c.push_back(u * std::sqrt(v[i] * v[j]) * std::exp(-std::abs(d[i] - d[j]) / 150.0));
  return c;
}

// The basis: the two leading eigenvectors of the correlation matrix of the
// covariances c (upper triangle by rows), each level's element times its
// standard deviation; by level, then function.
std::vector<std::vector<double>> eigen_basis(std::size_t n, const std::vector<double>& c) {
  std::vector<double> sd(n), r(n * n);
  std::size_t k = 0;
  std::vector<std::vector<double>> full(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) full[i][j] = full[j][i] = c[k++];
  for (std::size_t i = 0; i < n; ++i) sd[i] = std::sqrt(full[i][i]);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) r[j * n + i] = full[i][j] / (sd[i] * sd[j]);
  const int m = static_cast<int>(n);
  std::vector<double> w(n);
  int lwork = -1, info = 0;
  double size = 0;
  dsyev_("V", "U", &m, r.data(), &m, w.data(), &size, &lwork, &info, 1, 1);
  lwork = static_cast<int>(size);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "U", &m, r.data(), &m, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  // The eigenvalues come in ascending order: the largest last.
  std::vector<std::vector<double>> phi(n, std::vector<double>(2));
  for (std::size_t l = 0; l < n; ++l)
    for (std::size_t f = 0; f < 2; ++f) phi[l][f] = sd[l] * r[(n - 1 - f) * n + l];
  return phi;
}

struct Units {
  const char* name;
  double records, file;  // the units of the records and of the file's covariances (of its square roots)
};

// The run's directory: the records in their unit, the file, and the
// parameter file with starting values in the same units (those of the
// coefficients of the basis in the unit of the records over the file's).
void write_testday(const TempDir& dir, const Units& u, const std::vector<std::vector<double>>& records,
                const std::vector<double>& covariances) {
  std::ostringstream data;
  data.precision(17);
  for (const auto& v : records) data << v[0] << " " << v[1] << " " << v[2] << " " << v[3] << " " << v[4] << " " << v[5] * u.records << "\n";
  dir.write("testday.dat", data.str());
  dir.write("testday.ped", read_file(source_path("examples/testday/testday.ped")));
  std::ostringstream file;
  file.precision(17);
  for (std::size_t k = 0; k < covariances.size(); ++k) file << covariances[k] << ((k + 1) % 8 == 0 ? "\n" : " ");
  file << "\n";
  dir.write("RRCovMatrix" + std::to_string(days(records).size()) + "pe.dat", file.str());
  const double y2 = u.records * u.records, a = y2 / (u.file * u.file);
  std::ostringstream par;
  par.precision(17);
  par << "DATA testday.dat\nanimal\npe 300\nhys 100\nsex 2\ndim 301\ny\nEND\nPEDS testday.ped\nANALYSIS RR\nMODEL\n"
         "FIX hys\nFIX sex\nCOV dim(3,LEG)\nRAN animal(2,LEG) NRM\nRAN pe(2,EIG2) IDE\nRRC dim\nTR y\nEND\n"
      << "VAR animal 2\n" << 2.0 * y2 << " " << 0.2 * y2 << "\n" << 0.5 * y2 << "\nVAR pe 2\n" << 1.5 * a << " " << 0.1 * a
      << "\n" << 0.4 * a << "\nVAR residual 1 HOM\n" << 3.0 * y2 << "\n";
  dir.write("testday.par", par.str());
}

// The case as the dense reference takes it, at the starting values.
Description described(const Units& u, const std::vector<std::vector<double>>& records,
                      const std::vector<std::vector<double>>& basis) {
  Description d;
  d.random_regression = true;
  d.columns = {{"animal", 0}, {"pe", 0}, {"hys", 0}, {"sex", 0}, {"dim", 0}, {"y", 0}};
  d.trait_columns = {"y"};
  d.missing = {-999999};
  for (const auto& v : records) d.lines.push_back({0, {v[0], v[1], v[2], v[3], v[4], v[5] * u.records}});
  for (const auto& w : words_by_line(read_file(source_path("examples/testday/testday.ped"))))
    if (w.size() >= 3) d.pedigree.emplace_back(std::stol(w[0]), std::stol(w[1]), std::stol(w[2]));
  d.fixed = {{"hys", "", {}}, {"sex", "", {}}};
  d.covariables = {{"dim", 3, Basis::leg, "", {}}};
  RandomTerm animal{"animal", Structure::nrm, {}, 2, Basis::leg};
  RandomTerm pe{"pe", Structure::identity, {}, 2, Basis::table};
  const std::vector<double> levels = days(records);
  for (std::size_t l = 0; l < levels.size(); ++l) pe.table[levels[l]] = basis[l];
  d.randoms = {animal, pe};
  d.control = "dim";
  const double y2 = u.records * u.records, a = y2 / (u.file * u.file);
  d.matrices = {{{0}, from_upper(2, {2.0 * y2, 0.2 * y2, 0.5 * y2})}, {{1}, from_upper(2, {1.5 * a, 0.1 * a, 0.4 * a})}};
  ResidualClass e;
  e.value = from_upper(1, {3.0 * y2});
  d.residual = {e};
  return d;
}

TEST(EigenBasisUnits, TheFileTheBasisAndTheCoefficientsAgreeOnTheUnit) {
  OneThread one;
  const std::vector<std::vector<double>> records = testday_records();
  const std::vector<double> levels = days(records);
  const Units runs[] = {{"kilograms", 1.0, 1.0}, {"grams", 1e3, 1e3}, {"records_in_grams_file_in_kilograms", 1e3, 1.0}};
  std::vector<std::vector<double>> pe_matrix;  // of each run
  for (const Units& u : runs) {
    SCOPED_TRACE(u.name);
    const std::vector<double> covariances = level_covariances(levels, u.file * u.file);
    std::vector<std::vector<double>> basis = eigen_basis(levels.size(), covariances);
    TempDir dir;
    write_testday(dir, u, records, covariances);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "testday.par"});
    ASSERT_TRUE(no_sanitizer_report(r));
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0) << r.err;
    // The basis file holds the values of the basis (each function's sign
    // is the decomposition's choice: the reference takes the run's).
    const auto baf = words_by_line(dir.read("dim_EIG2.baf"));
    ASSERT_EQ(baf.size(), levels.size());
    for (std::size_t f = 0; f < 2; ++f) {
      double dot = 0;
      for (std::size_t l = 0; l < levels.size(); ++l) dot += std::stod(baf[l][f]) * basis[l][f];
      const double sign = dot < 0 ? -1.0 : 1.0;
      for (std::size_t l = 0; l < levels.size(); ++l) {
        basis[l][f] *= sign;
        EXPECT_NEAR(std::stod(baf[l][f]), basis[l][f], 5e-7 + 1e-6 * std::abs(basis[l][f])) << "level " << l + 1 << ", function " << f + 1;
      }
    }
    ReferenceCheck o;
    const Differences diffs = check_with_reference(described(u, records, basis), dir.path(), o);
    EXPECT_TRUE(diffs.empty()) << diffs.text();
    const BestPoint b = read_best_point(dir.read("BestPoint"));
    ASSERT_TRUE(b.ok && b.matrices.size() == 3u) << dir.read("BestPoint");
    pe_matrix.push_back(b.matrices[2]);
  }
  // The coefficients of a basis in the file's unit are in the unit of the
  // records over the file's: converted together, the matrix of the
  // kilograms; the records alone, that times the square of their factor.
  for (std::size_t i = 0; i < pe_matrix[0].size(); ++i) {
    EXPECT_NEAR(pe_matrix[1][i], pe_matrix[0][i], 1e-4 * std::abs(pe_matrix[0][i]) + 1e-8) << i;
    EXPECT_NEAR(pe_matrix[2][i], 1e6 * pe_matrix[0][i], 1e-4 * std::abs(1e6 * pe_matrix[0][i]) + 1e-2) << i;
  }
}

}  // namespace
}  // namespace tarsil::testing
