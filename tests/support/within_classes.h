// The variance of a trait's records within the classes of its fixed
// effects, formed here from the records by the rule the manual gives (the
// unit of the trait is its square root, the limit for small pivots a
// fraction of it).
#pragma once

#include <algorithm>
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

}  // namespace tarsil::testing
