// State block data_order: where the records of a subject stood in the data
// file, for the subjects whose records the recoding put in another order.
// A subject whose lines carry all traits of a record (MODEL EQ) and that
// has several lines is held trait by trait, the lines kept in their order
// within a trait; the files that list the records (Residuals.dat) go back
// to the order of the data file through this block. Subjects stored in
// the order of the data file have no entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace tarsil {

struct DataOrderBlock {
  std::vector<std::int32_t> subject;  // the subjects reordered, ascending
  std::vector<std::int64_t> first;    // where each one's places begin in place; one more at the end
  // Per reordered subject, for its k-th record in the data file, the
  // position (from 1) of that record in the recoded subject.
  std::vector<std::int32_t> place;

  void clear() {
    subject.clear();
    first.assign(1, 0);
    place.clear();
  }
  // Appends subject isubj (above every subject held) with its places.
  void add(std::int32_t isubj, std::span<const std::int32_t> places) {
    if (first.empty()) first.push_back(0);
    subject.push_back(isubj);
    place.insert(place.end(), places.begin(), places.end());
    first.push_back(static_cast<std::int64_t>(place.size()));
  }
  // The places of subject isubj in the order of the data file; empty when
  // its records are stored in that order.
  std::span<const std::int32_t> of(std::int32_t isubj) const {
    const auto it = std::lower_bound(subject.begin(), subject.end(), isubj);
    if (it == subject.end() || *it != isubj) return {};
    const std::size_t k = static_cast<std::size_t>(it - subject.begin());
    return {place.data() + first[k], static_cast<std::size_t>(first[k + 1] - first[k])};
  }
};
inline DataOrderBlock data_order;

}  // namespace tarsil
