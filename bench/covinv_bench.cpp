// Timing and memory of the covariance inverses on the combinations of
// traits recorded together of a gendata data file (bench/README.md) with
// four traits and repeated records: residual, PEQ and animal covariance
// matrices of four traits under "Variance", records of different traits
// sharing both residual parts ("INDESCR"). The trait combinations are
// counted here from the data file itself (records of one animal are
// consecutive; a missing value is -99); then rinverse without and with
// derivatives and g_inverse with derivatives are timed.
//
//   covinv_bench FILE.dat [mobx]
//
// Run under /usr/bin/time -v for the peak memory.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/stops.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "state/combinations.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randomvars.h"
#include "state/residualvars.h"

namespace {

using namespace tarsil;
// Number of traits in every matrix, parameter block and data line here. The variance lists in
// set_model give four values each, so a larger nq would leave zero variances at their ends.
constexpr int nq = 4;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Records per trait of every animal, counted into combinations.
void count_combinations(const char* file, std::int32_t mobx) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", file);
    std::exit(2);
  }
  // A pattern is the vector of record counts per trait, such as {2, 1, 0, 0}. The map gives its
  // position in patterns and subjects, two lists that grow together so that one position serves
  // both.
  std::map<std::vector<int>, int> index;
  std::vector<std::vector<int>> patterns;
  std::vector<std::int64_t> subjects;
  std::vector<int> cur(nq, 0);
  long long animal = -1, a = 0;
  double hys, sex, age, y;
  std::int32_t mobs = 0;
  std::vector<std::int32_t> mxobs(nq, 0);
  // Finishes the animal held in cur and clears the counts for the next. The start value -1 of
  // animal marks that nothing has been read yet, so animal numbers in the file must not be
  // negative. A new pattern takes the next free position; a known one only gains a subject.
  auto close = [&] {
    if (animal < 0) return;
    auto [it, fresh] = index.try_emplace(cur, static_cast<int>(patterns.size()));
    if (fresh) {
      patterns.push_back(cur);
      subjects.push_back(0);
    }
    ++subjects[static_cast<std::size_t>(it->second)];
    int n = 0;
    for (int t = 0; t < nq; ++t) {
      n += cur[static_cast<std::size_t>(t)];
      mxobs[static_cast<std::size_t>(t)] = std::max(mxobs[static_cast<std::size_t>(t)], cur[static_cast<std::size_t>(t)]);
    }
    mobs = std::max(mobs, n);
    std::fill(cur.begin(), cur.end(), 0);
  };
  // A change of animal number closes the one before. An animal whose lines were split by another's
  // would be counted as two subjects.
  while (in >> a >> hys >> sex >> age) {
    if (a != animal) {
      close();
      animal = a;
    }
    for (int t = 0; t < nq; ++t) {
      in >> y;
      // The exact comparison is sound because -99 has an exact representation in a double.
      if (y != -99.0) ++cur[static_cast<std::size_t>(t)];
    }
  }
  // No further line follows the last animal, so it is closed here; with an empty file this does
  // nothing.
  close();
  combinations.ncombi = static_cast<std::int32_t>(patterns.size());
  combinations.nqcombi.allocate(nq, combinations.ncombi);
  combinations.nncombi.allocate(combinations.ncombi);
  // The state arrays count combinations and traits from 1, the vectors here from 0.
  for (std::int32_t c = 1; c <= combinations.ncombi; ++c) {
    for (int t = 1; t <= nq; ++t)
      combinations.nqcombi(t, c) = patterns[static_cast<std::size_t>(c - 1)][static_cast<std::size_t>(t - 1)];
    combinations.nncombi(c) = static_cast<std::int32_t>(subjects[static_cast<std::size_t>(c - 1)]);
  }
  numbers.mobs = mobs;
  // The cap only ever lowers the figure: with at most 12 records on an animal and a cap of 399,
  // mobx is 12.
  numbers.mobx = std::min(mobs, mobx);
  numbers.mxobs.allocate(nq);
  for (int t = 1; t <= nq; ++t) numbers.mxobs(t) = mxobs[static_cast<std::size_t>(t - 1)];
}

// Lower Cholesky factor of the matrix with the given variances and one
// correlation, as parameters column by column.
std::vector<double> factor(const double* var, double corr) {
  // l starts at zero, so its upper triangle stays zero. For variances 4 and 20 with correlation
  // 0.2 the covariance is 0.2 * sqrt(80) = 1.789.
  double s[nq][nq], l[nq][nq] = {};
  for (int i = 0; i < nq; ++i)
    for (int j = 0; j < nq; ++j) s[i][j] = i == j ? var[i] : corr * std::sqrt(var[i] * var[j]);
  // Each column uses the finished columns to its left, and its pivot must exist before the
  // elements below are divided by it. With the values above: l[0][0] = 2, l[1][0] = 1.789 / 2 =
  // 0.894, l[1][1] = sqrt(20 - 0.8) = 4.382.
  for (int j = 0; j < nq; ++j) {
    double d = s[j][j];
    for (int k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
    l[j][j] = std::sqrt(d);
    for (int i = j + 1; i < nq; ++i) {
      double x = s[i][j];
      for (int k = 0; k < j; ++k) x -= l[i][k] * l[j][k];
      l[i][j] = x / l[j][j];
    }
  }
  std::vector<double> p;
  // The order is (1,1), (2,1), (3,1), (4,1), (2,2) and so on, ten values for four traits.
  for (int k = 0; k < nq; ++k)
    for (int j = k; j < nq; ++j) p.push_back(l[j][k]);
  return p;
}

// Fills the state blocks directly, without a parameter file. Index 0 of the arrays over effects is
// the residual, 1 and 2 the random effects.
void set_model() {
  const std::int32_t krand = 2;  // 1: PEQ, 2: animal
  numbers.nq = nq;
  numbers.krand = krand;
  numbers.mfit = nq;
  numbers.nq_repeats = nq;
  numbers.xlsmall = 0.5 * std::log(numbers.psmall);
  model.anal_type = 2;
  model.kkfit.assign(0, krand, nq);
  model.krfit.assign(0, krand, nq);
  model.diagonal.assign(0, krand, false);
  model.diagon1.assign(0, krand, false);
  model.identity.assign(0, krand, false);
  model.kovrnd.assign(0, krand, "NRM");
  model.kovrnd(1) = "PEQ";
  model.kqrun.allocate(1, 2 * nq, 0, krand + 2);
  // The loop below sets just the first four of eight rows, and columns 0 to 2 of 0 to 4; the rest
  // must read as zero.
  model.kqrun.fill(0);
  for (int k = 0; k <= krand; ++k)
    for (int t = 1; t <= nq; ++t) model.kqrun(t, k) = t;
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  residualvars.repeat_resids = "INDESCR";
  estimates.para_form.assign(0, krand, "Variance");
  estimates.logdiagonals.assign(0, krand, false);
  estimates.change2logs.assign(0, krand, false);
  fixparameters.fixedrand.assign(0, krand, false);
  // Ten parameters per matrix, 30 in all: residual 1-10, PEQ 11-20, animal 21-30. The residual
  // side covers the first two blocks, hence 20 derivatives, and ngdstrt = 20 is the position just
  // before the animal block.
  const std::int32_t per = nq * (nq + 1) / 2;
  estimates.nparm = 3 * per;
  estimates.nrparm1 = per;
  estimates.nrparm2 = per;
  estimates.nrparm = 2 * per;
  estimates.nrderivs = estimates.nrdend = 2 * per;
  estimates.ngdstrt = 2 * per;
  estimates.ngdend = 3 * per;
  estimates.parvec.assign(1, estimates.nparm, 0.0);
  estimates.parlogs.assign(1, estimates.nparm, false);
  estimates.index.allocate(1, nq, 0, krand);
  for (int k = 0; k <= krand; ++k)
    for (int t = 1; t <= nq; ++t) estimates.index(t, k) = t;
  const double r[nq] = {4, 20, 2, 40}, pe[nq] = {1, 5, 0.5, 10}, g[nq] = {3, 10, 1, 25};
  // The three factors must be appended in the order of the blocks laid out above, since parvec
  // carries no labels.
  std::vector<double> x = factor(r, 0.2);
  for (double v : factor(pe, 0.3)) x.push_back(v);
  for (double v : factor(g, 0.4)) x.push_back(v);
  for (std::size_t k = 0; k < x.size(); ++k) estimates.parvec(static_cast<std::int32_t>(k) + 1) = x[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: covinv_bench FILE.dat [mobx]\n");
    return 2;
  }
  const std::int32_t mobx = argc > 2 ? static_cast<std::int32_t>(std::atol(argv[2])) : 399;
  auto t0 = std::chrono::steady_clock::now();
  count_combinations(argv[1], mobx);
  const double t_count = seconds_since(t0);
  set_model();
  bool invalid = false;
  double t_r0 = 0, t_r1 = 0, t_g = 0;
  try {
    t0 = std::chrono::steady_clock::now();
    rinverse(estimates.parvec, estimates.nparm, 0, invalid);
    t_r0 = seconds_since(t0);
    // An invalid point is reported but does not end the run.
    if (invalid) std::fprintf(stderr, "invalid residual point\n");
    t0 = std::chrono::steady_clock::now();
    rinverse(estimates.parvec, estimates.nparm, 1, invalid);
    t_r1 = seconds_since(t0);
    std::int32_t currnd = 0;
    t0 = std::chrono::steady_clock::now();
    g_inverse(estimates.parvec, estimates.nparm, 1, currnd, invalid);
    t_g = seconds_since(t0);
  } catch (const ProgrammedStop& s) {
    std::fprintf(stderr, "stopped: %s\n", s.text().c_str());
    return 1;
  }
  // The stores as kept, and as a dense mobx x mobx block per combination
  // would need them.
  const auto& rv = residualvars;
  const double mb = 1.0 / (1024.0 * 1024.0);
  // These are numbers of elements, not bytes; the factor 8 for doubles comes in at the printing.
  const std::int64_t kept8 = rv.eei.size() + rv.rd.size() + rv.rdr.size();
  const std::int64_t kept1 = rv.llrd.size();
  // The cast comes first so that the product is formed in 64 bits: at mobx = 399 a block has
  // 159201 elements, and 32 bits would overflow beyond 13489 combinations.
  const std::int64_t block = static_cast<std::int64_t>(numbers.mobx) * numbers.mobx *
                             combinations.ncombi;
  // One block for the inverse and two for each derivative: with 20 derivatives 41 doubles per
  // element, about 49.8 MB per combination at mobx = 399.
  const std::int64_t dense8 = block * (1 + 2 * estimates.nrderivs);
  const std::int64_t dense4 = block * estimates.nrderivs;
  // Counts single trait values rather than lines of the file: a pattern {2, 1, 0, 0} shared by 5
  // animals adds 15.
  std::int64_t records = 0;
  for (std::int32_t c = 1; c <= combinations.ncombi; ++c)
    for (int t = 1; t <= nq; ++t)
      records += static_cast<std::int64_t>(combinations.nqcombi(t, c)) * combinations.nncombi(c);
  std::printf(
      "records %lld, combinations %d, mobs %d, mobx %d, residual derivatives %d\n"
      "counting %.3f s; rinverse %.4f s, with derivatives %.4f s; g_inverse with derivatives "
      "%.5f s\n"
      "per-combination stores: %.2f MB (eei, rd, rdr) + %.2f MB (llrd, 1 byte); "
      "as mobx x mobx blocks: %.1f MB + %.1f MB (4-byte flags)\n",
      static_cast<long long>(records), combinations.ncombi, numbers.mobs, numbers.mobx,
      estimates.nrderivs, t_count, t_r0, t_r1, t_g, kept8 * 8 * mb, kept1 * mb, dense8 * 8 * mb,
      dense4 * 4 * mb);
  return 0;
}
