// The variance of a trait's records within the classes of its fixed
// effects, formed here from the records by the rule the manual gives (the
// unit of the trait is its square root, the limit for small pivots a
// fraction of it).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarsil::testing {

// Values y of a trait's records in the order of the data and, for each of
// its fixed effects, the class of each record: the variance as the manual
// says the first scan takes it. Within the classes of each effect it is
// pooled (the squared deviations from the class means over the records
// less the classes) over the trait's first 4,096 records and every 64th
// after them, in the first 4,096 classes that those records meet (a record
// of a class met later passes by); the least of the effects', or the
// variance of all records (over n - 1) where that is less or no class
// holds two records.
inline double within_class_variance(const std::vector<double>& y, const std::vector<std::vector<long>>& classes) {
  constexpr std::size_t dense_records = 4096, sparse_step = 64, max_classes = 4096;
  const std::size_t n = y.size();
  if (n < 2) return 0.0;
  double mean = 0.0;
  for (double v : y) mean += v;
  mean /= static_cast<double>(n);
  double all = 0.0;
  for (double v : y) all += (v - mean) * (v - mean);
  all /= static_cast<double>(n - 1);
  double least = 0.0;
  for (const std::vector<long>& effect : classes) {
    // The records taken, in classes admitted in the order they are met.
    std::vector<std::size_t> taken;
    std::map<long, std::pair<double, double>> sums;  // class -> records, sum
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t nth = i + 1;
      if (nth > dense_records && nth % sparse_step != 0) continue;
      if (!sums.count(effect[i]) && sums.size() >= max_classes) continue;
      auto& s = sums[effect[i]];
      s.first += 1.0;
      s.second += y[i];
      taken.push_back(i);
    }
    const double df = static_cast<double>(taken.size()) - static_cast<double>(sums.size());
    if (!(df > 0.0)) continue;
    double within = 0.0;
    for (std::size_t i : taken) {
      const auto& s = sums.at(effect[i]);
      const double d = y[i] - s.second / s.first;
      within += d * d;
    }
    within /= df;
    if (within > 0.0 && (least == 0.0 || within < least)) least = within;
  }
  return least > 0.0 ? std::min(least, all) : all;
}

// The same of the records of a data file's text: the value in column value
// (from 0) of each line, the classes in the columns given; a line with
// fewer columns or the value missing (its text) is no record.
inline double within_class_variance_of(const std::string& data, std::size_t value,
                                       const std::vector<std::size_t>& class_columns, const std::string& missing) {
  std::istringstream in(data);
  std::vector<double> y;
  std::vector<std::vector<long>> classes(class_columns.size());
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::vector<std::string> w;
    for (std::string x; l >> x;) w.push_back(x);
    if (w.size() <= value || w[value] == missing) continue;
    y.push_back(std::stod(w[value]));
    for (std::size_t c = 0; c < class_columns.size(); ++c) classes[c].push_back(std::stol(w[class_columns[c]]));
  }
  return within_class_variance(y, classes);
}


// The variance the manual says starting values far below the records are
// brought to where the trait has covariables fitted as polynomials: among
// the records the spread within classes takes (the first 4,096 and every
// 64th after them, the first 65,536 of those), within the classes of each
// fixed effect (one class where there is none) and about the powers 1 ..
// degree[c] of each covariable c (the same slopes in every class), the
// residual sum of squares over the records less the independent columns;
// the least of the effects', or within_class_variance where that is less.
// Here the columns, the classes' indicators first, are made orthogonal one
// by one (Gram-Schmidt, each twice), a column the ones before explain to
// 1e-10 of its sum of squares dropped, and the records' values projected
// off them.
inline double within_class_variance_about_trend(const std::vector<double>& y,
                                                const std::vector<std::vector<long>>& classes,
                                                const std::vector<std::vector<double>>& covariables,
                                                const std::vector<int>& degree) {
  constexpr std::size_t dense_records = 4096, sparse_step = 64, max_records = 65536;
  std::vector<std::size_t> taken;
  for (std::size_t i = 0; i < y.size() && taken.size() < max_records; ++i)
    if (i + 1 <= dense_records || (i + 1) % sparse_step == 0) taken.push_back(i);
  const std::size_t n = taken.size();
  // Each covariable about its mean over its standard deviation, over every
  // record.
  std::vector<std::vector<double>> powers;
  for (std::size_t c = 0; c < covariables.size(); ++c) {
    const std::vector<double>& x = covariables[c];
    double mean = 0.0, ss = 0.0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    for (double v : x) ss += (v - mean) * (v - mean);
    const double sd = std::sqrt(ss / static_cast<double>(x.size() - 1));
    for (int d = 1; d <= degree[c]; ++d) {
      std::vector<double> col(n);
      for (std::size_t i = 0; i < n; ++i) col[i] = std::pow((x[taken[i]] - mean) / sd, d);
      powers.push_back(col);
    }
  }
  auto dot = [n](const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
  };
  double least = 0.0;
  const std::vector<std::vector<long>> effects = classes.empty() ? std::vector<std::vector<long>>{std::vector<long>(y.size(), 0)} : classes;
  for (const std::vector<long>& effect : effects) {
    std::vector<std::vector<double>> columns;
    std::map<long, std::size_t> of_class;
    for (std::size_t i = 0; i < n; ++i) of_class.emplace(effect[taken[i]], of_class.size());
    for (const auto& [key, k] : of_class) {
      std::vector<double> col(n, 0.0);
      for (std::size_t i = 0; i < n; ++i) col[i] = effect[taken[i]] == key ? 1.0 : 0.0;
      columns.push_back(col);
    }
    columns.insert(columns.end(), powers.begin(), powers.end());
    std::vector<std::vector<double>> basis;
    for (std::vector<double> col : columns) {
      const double given = dot(col, col);
      for (int pass = 0; pass < 2; ++pass)
        for (const auto& q : basis) {
          const double f = dot(col, q);
          for (std::size_t i = 0; i < n; ++i) col[i] -= f * q[i];
        }
      const double left = dot(col, col);
      if (!(left > 1e-10 * given)) continue;
      for (double& v : col) v /= std::sqrt(left);
      basis.push_back(col);
    }
    std::vector<double> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = y[taken[i]];
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& q : basis) {
        const double f = dot(r, q);
        for (std::size_t i = 0; i < n; ++i) r[i] -= f * q[i];
      }
    const double df = static_cast<double>(n) - static_cast<double>(basis.size());
    if (!(df > 0.0)) continue;
    const double v = dot(r, r) / df;
    if (v > 0.0 && (least == 0.0 || v < least)) least = v;
  }
  const double within = within_class_variance(y, classes);
  return least > 0.0 ? std::min(least, within) : within;
}

}  // namespace tarsil::testing
