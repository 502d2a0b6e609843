// Covariances and correlations between all levels of the control variable
// for the residual, each random-regression effect and the phenotype. The
// per-effect arrays of the residual and the random effects go to an
// anonymous scratch file, which the phenotype call reads back and sums, so
// that only two such arrays are ever held at once.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "linalg/qjroutines.h"
#include "output/rrvariances.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/phimat.h"

namespace tarsil {

namespace {

// The formatter can end its text with a newline; it is dropped here so that several fields can be
// joined on one output line.
std::string fmt(const char* f, double x) {
  std::string s = base::format_of(f)(x);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
std::string ifmt(const char* f, std::int32_t x) {
  std::string s = base::format_of(f)(x);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Room for nage x nage x npair reals, or the stop when it cannot be had.
std::vector<double> level_array(std::int64_t nage, std::int64_t npair) {
  // The limit counts doubles of 8 bytes. The test below divides rather than multiplies, so the
  // check itself cannot overflow; counts of zero skip it and give an empty array.
  const std::int64_t cap = std::numeric_limits<std::int64_t>::max() / 8;
  if (nage > 0 && npair > 0 && (nage > cap / nage || nage * nage > cap / npair)) {
    std::cout << " Covariances between all levels: " << nage << " levels and " << npair
              << " pairs of traits need more memory than can be addressed\n";
    throw ProgrammedStop("var qq");
  }
  try {
    return std::vector<double>(static_cast<std::size_t>(nage * nage * npair), 0.0);
  } catch (const std::bad_alloc&) {
    std::cout << " Covariances between all levels: no memory for " << nage << " x " << nage << " x " << npair
              << " values\n";
    throw ProgrammedStop("var qq");
  }
}

}  // namespace

RrAllLevels::RrAllLevels(std::ostream& out) : out_(out) {}

// The phenotype call sets the pointer back to null after closing, so the file is not closed twice.
// Closing a tmpfile also deletes it.
RrAllLevels::~RrAllLevels() {
  if (scratch_ != nullptr) std::fclose(scratch_);
}

void RrAllLevels::rrqq(std::int32_t irand, const base::ArrayND<double, 3>& sig, const base::Mat<double>& residual_steps) {
  const std::int32_t nq = numbers.nq;
  const std::int32_t npair = nq * (nq + 1) / 2;
  std::int32_t jmeta = 0, kk = 0;
  std::string name;
  if (irand > 0) {
    jmeta = model.kkmeta(irand);
    kk = phimat.kkphi(1, jmeta);
    name = model.krandom(irand);
  } else if (irand == 0) {
    kk = model.kkmeta(0);
    name = "residual";
  } else {
    jmeta = 1;
    kk = phimat.kkphi(1, 1);
    name = "phenotypic";
  }
  // Pads or cuts to exactly 20 characters, which keeps the columns of the block aligned.
  name.resize(20, ' ');
  const std::int32_t nage = levels.mm_nlev(kk, 1);
  std::vector<double> var = level_array(nage, npair);
  // One-based access with the first level running fastest: with nage 3, at(2, 1, 2) is element 1 +
  // 3 * (0 + 3 * 1) = 10.
  auto at = [&](std::int32_t a, std::int32_t b, std::int32_t ij) -> double& {
    return var[static_cast<std::size_t>(a - 1) + static_cast<std::size_t>(nage) *
                                                      (static_cast<std::size_t>(b - 1) +
                                                       static_cast<std::size_t>(nage) * static_cast<std::size_t>(ij - 1))];
  };

  if (irand < 0) {
    // The phenotype: the sum of every record the earlier calls left.
    std::vector<double> vv = level_array(nage, npair);
    if (scratch_ != nullptr) {
      // Repositioning is also what C requires between writing and reading on one stream.
      std::rewind(scratch_);
      for (std::int32_t r = 1; r <= records_; ++r) {
        std::int64_t n = -1;
        // The stored count is compared before the values are read, so a record of another size
        // stops the run instead of being summed out of place.
        const bool ok = std::fread(&n, sizeof n, 1, scratch_) == 1 && n == static_cast<std::int64_t>(vv.size()) &&
                        std::fread(vv.data(), sizeof(double), vv.size(), scratch_) == vv.size();
        if (!ok) {
          std::cout << " Covariances between all levels: record " << r << " of " << records_
                    << " of the scratch file of the random-regression covariances could not be read back\n";
          throw ProgrammedStop("Reading the scratch file of the covariances between all levels failed");
        }
        for (std::size_t k = 0; k < var.size(); ++k) var[k] += vv[k];
      }
      std::fclose(scratch_);
      scratch_ = nullptr;
      records_ = 0;
    }
  } else if (irand == 0) {
    // With HET or IND each level takes the matrix of its own step; otherwise all levels share
    // column 1.
    const std::string code = model.rr_resvar.substr(0, 3);
    const bool steps = code == "HET" || code == "IND";
    for (std::int32_t a = 1; a <= nage; ++a) {
      const std::int32_t s = steps ? model.me_runno(a) : 1;
      // Only equal levels are filled. Covariances between different levels keep the zero from
      // level_array, and so add nothing to the phenotypic sum.
      for (std::int32_t k = 1; k <= npair; ++k) at(a, a, k) = residual_steps(k, s);
    }
  } else {
    // Covariance of trait iq at level a with trait jq at level b, for every
    // ordered pair of levels of two different traits.
    std::int32_t k1a = 0, ij = 0;
    // k1a and k1b are the offsets of the two traits' coefficients in slab irand. With 3 and 2
    // coefficients, trait 1 starts after 0 and trait 2 after 3. They advance only after use, and
    // k1b restarts at k1a because jq starts at iq.
    for (std::int32_t iq = 1; iq <= nq; ++iq) {
      const std::int32_t kfit1 = model.ksfit(irand, iq);
      std::int32_t k1b = k1a;
      for (std::int32_t jq = iq; jq <= nq; ++jq) {
        ++ij;
        const std::int32_t kfit2 = model.ksfit(irand, jq);
        for (std::int32_t a = 1; a <= nage; ++a)
          for (std::int32_t b = iq == jq ? a : 1; b <= nage; ++b) {
            const double xx = rrcovar(a, b, irand, jmeta, kfit1, kfit2, k1a, k1b, sig);
            // The level of trait jq comes first and that of iq second; the output below reads in
            // the same order. Within one trait the function is symmetric, so half is computed and
            // mirrored.
            at(b, a, ij) = xx;
            if (iq == jq) at(a, b, ij) = xx;
          }
        k1b += kfit2;
      }
      k1a += kfit1;
    }
  }

  // The block: by pair of traits, first level, second level.
  std::int32_t ij = 0;
  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    // Position of the pair (iq, iq) in the running count ij, where the variances of trait iq lie:
    // 1 and 3 for two traits.
    const std::int32_t ii = ihmii(iq, nq);
    for (std::int32_t jq = iq; jq <= nq; ++jq) {
      ++ij;
      const std::int32_t jj = ihmii(jq, nq);
      for (std::int32_t a = 1; a <= nage; ++a) {
        const double uu = at(a, a, ii);
        auto line = [&](std::int32_t b) {
          const double cov = at(b, a, ij);
          // Covariance 2 with variances 4 and 9 gives 2 / 6 = 0.333. A product not above zero
          // prints "fail", as wide as the number it replaces.
          const double prod = uu * at(b, b, jj);
          out_ << name << ifmt("(i6)", iq) << ifmt("(i6)", jq) << ifmt("(i6)", ij)
               << ifmt("(i12)", levels.mm_codes(a, kk, 1)) << ifmt("(i12)", levels.mm_codes(b, kk, 1))
               << fmt("(g16.8)", cov) << (prod > 0.0 ? fmt("(f8.3)", cov / std::sqrt(prod)) : "    fail") << "\n";
        };
        if (irand != 0) {
          for (std::int32_t b = 1; b <= nage; ++b) line(b);
        } else {
          line(a);
        }
      }
    }
  }

  // Records are kept only with one control variable, where the blocks can be summed level by
  // level.
  if (numbers.mmeta == 1 && irand >= 0) {
    if (scratch_ == nullptr) scratch_ = std::tmpfile();
    const std::int64_t n = static_cast<std::int64_t>(var.size());
    // A record is the count followed by the values, added at the end of the file. The flush brings
    // out a failed write here, not at the later reading.
    const bool ok = scratch_ != nullptr && std::fseek(scratch_, 0, SEEK_END) == 0 &&
                    std::fwrite(&n, sizeof n, 1, scratch_) == 1 &&
                    std::fwrite(var.data(), sizeof(double), var.size(), scratch_) == var.size() &&
                    std::fflush(scratch_) == 0;
    if (!ok) {
      std::cout << " Covariances between all levels: the scratch file of the random-regression covariances"
                   " could not be written\n";
      throw ProgrammedStop("Writing the scratch file of the covariances between all levels failed");
    }
    // Counted only once wholly written, since the phenotype call reads exactly this many records.
    ++records_;
  }
}

}  // namespace tarsil
