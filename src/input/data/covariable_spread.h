// The spread of a trait's records within the classes of a fixed effect and
// about the trend its polynomial covariables fit.
//
// The spread within classes (class_spread.h) still holds what the fixed
// covariables take up: a growth curve whose heights rise with age, a
// lactation curve along days in milk. A trend far larger than the records'
// spread about it leaves the variance within classes far above what the
// random terms and the residual share. This sample keeps, of the records
// ClassSpread takes, the first max_records: their values, the class of each
// in every fixed effect, and the values of the covariables fitted as
// polynomials; from them the variance pooled within the classes of each
// effect after a least-squares fit of the powers of the covariables, the
// same slopes in every class (a regression nested within the levels of an
// effect fits more, so the variance is never below the model's).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tarsil {

class CovariableSpread {
 public:
  // A sample of records with classes in effects fixed effects and the
  // values of covariables covariables.
  CovariableSpread(std::size_t effects, std::size_t covariables) : effects_(effects), covariables_(covariables) {}

  bool full() const { return records_ >= max_records; }

  // One record: its value, its class in each effect and its value of each
  // covariable (effects() and covariables() of them).
  void add(double y, const std::uint64_t* classes, const double* x) {
    if (full()) return;
    ++records_;
    y_.push_back(y);
    classes_.insert(classes_.end(), classes, classes + effects_);
    x_.insert(x_.end(), x, x + covariables_);
  }

  std::size_t records() const { return records_; }

  // The least, over the effects (the records one class where there is
  // none), of the variance pooled within the effect's classes after the
  // fit of powers 1 .. degree[c] of each covariable c, taken about centre[c]
  // over scale[c]: the residual sum of squares over the records less the
  // classes and the independent columns of the fit. 0 where no effect
  // leaves a degree of freedom.
  double least_variance(const std::vector<double>& centre, const std::vector<double>& scale,
                        const std::vector<std::int32_t>& degree) const {
    std::size_t p = 0;
    for (std::size_t c = 0; c < covariables_; ++c) p += static_cast<std::size_t>(std::max(degree[c], 0));
    const std::size_t n = records_;
    // The columns of the fit, record by record.
    std::vector<double> z(n * p);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t at = i * p;
      for (std::size_t c = 0; c < covariables_; ++c) {
        const double u = (x_[i * covariables_ + c] - centre[c]) / scale[c];
        double power = 1.0;
        for (std::int32_t d = 1; d <= degree[c]; ++d) z[at++] = power *= u;
      }
    }
    double least = 0.0;
    for (std::size_t e = 0; e < std::max<std::size_t>(effects_, 1); ++e) {
      const double v = within_effect(e, z, p);
      if (v > 0.0 && (least == 0.0 || v < least)) least = v;
    }
    return least;
  }

  static constexpr std::size_t max_records = 65536;

 private:
  // The variance within the classes of effect e (one class where there
  // are no effects) after the columns z (p per record).
  double within_effect(std::size_t e, const std::vector<double>& z, std::size_t p) const {
    const std::size_t n = records_, w = p + 1;
    // Each class's sums of the columns and of the value, then every record
    // as its deviation from its class's means.
    std::unordered_map<std::uint64_t, std::size_t> place;
    std::vector<std::size_t> of_record(n);
    std::vector<double> sums, count;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t key = effects_ > 0 ? classes_[i * effects_ + e] : 0;
      const auto [it, added] = place.try_emplace(key, count.size());
      if (added) {
        count.push_back(0.0);
        sums.resize(sums.size() + w, 0.0);
      }
      const std::size_t k = it->second;
      of_record[i] = k;
      count[k] += 1.0;
      for (std::size_t j = 0; j < p; ++j) sums[k * w + j] += z[i * p + j];
      sums[k * w + p] += y_[i];
    }
    // The cross products of the deviations: columns, then the value last.
    std::vector<double> a(w * w, 0.0), d(w);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = of_record[i];
      for (std::size_t j = 0; j < p; ++j) d[j] = z[i * p + j] - sums[k * w + j] / count[k];
      d[p] = y_[i] - sums[k * w + p] / count[k];
      for (std::size_t r = 0; r < w; ++r)
        for (std::size_t c = 0; c <= r; ++c) a[r * w + c] += d[r] * d[c];
    }
    // The columns eliminated one at a time (Gaussian elimination of the
    // normal equations, the value's row last), each against what is left
    // of its own sum of squares given the columns before it: a column that
    // they explain to the rounding of the sum it had adds no column to the
    // fit. What is left of the value's sum of squares is the residual's.
    std::vector<double> given(p);
    for (std::size_t j = 0; j < p; ++j) given[j] = a[j * w + j];
    std::size_t rank = 0;
    for (std::size_t j = 0; j < p; ++j) {
      const double left = a[j * w + j];
      if (!(left > 1e-10 * given[j])) continue;
      ++rank;
      for (std::size_t r = j + 1; r < w; ++r) {
        const double f = a[r * w + j] / left;
        if (f != 0.0)
          for (std::size_t c = j + 1; c <= r; ++c) a[r * w + c] -= f * a[c * w + j];
      }
    }
    const double df = static_cast<double>(n) - static_cast<double>(count.size()) - static_cast<double>(rank);
    if (!(df > 0.0)) return 0.0;
    return std::max(a[p * w + p], 0.0) / df;
  }

  std::size_t effects_, covariables_;
  std::size_t records_ = 0;
  std::vector<double> y_, x_;
  std::vector<std::uint64_t> classes_;
};

}  // namespace tarsil
