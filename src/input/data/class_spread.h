// The spread of a trait's records within the classes of one fixed effect.
//
// The spread of all records takes in what the fixed effects explain (herds
// far apart, a trend over years): the variance pooled within the classes of
// a fixed effect leaves out what that effect explains, and comes near the
// variance that the model's random terms and residual share. The first scan
// of the data keeps one of these per fixed effect of each trait.
//
// Any records of any classes estimate that variance, so long as the choice
// does not follow the values: the first dense_records records are taken,
// then one in every sparse_step, and of the classes the first max_classes
// met (records of a class met later pass by). The table stays small and is
// touched seldom, so that the scan keeps its speed whatever the number of
// records and levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsil {

class ClassSpread {
 public:
  // Whether the nth record (from 1) of a trait is taken: add is then called
  // for it, in every fixed effect of the trait.
  static bool takes(std::uint64_t nth) { return nth <= dense_records || nth % sparse_step == 0; }

  // Value x of a record in class key (the code of the level; a pair of
  // codes for an interaction), a record that takes took.
  void add(std::uint64_t key, double x) {
    Slot* s = slot_of(key);
    if (s == nullptr) return;
    // Each class's mean and squared deviations run with it (the update of
    // Welford), so that they keep their digits whatever the classes'
    // means.
    records_ += 1.0;
    s->n += 1.0;
    const double d = x - s->mean;
    s->mean += d / s->n;
    s->m2 += d * (x - s->mean);
  }

  // The degrees of freedom within the classes: records less classes.
  double degrees_of_freedom() const { return records_ - static_cast<double>(count_); }

  // The variance pooled within the classes; 0 where no class holds two
  // records.
  double pooled_variance() const {
    const double df = degrees_of_freedom();
    if (!(df > 0.0)) return 0.0;
    double within = 0.0;
    for (const Slot& s : slots_) within += s.m2;
    return within / df;
  }

 private:
  // One class: its code, count (0: an empty slot), mean and sum of squared
  // deviations from it.
  struct Slot {
    std::uint64_t key = 0;
    double n = 0.0, mean = 0.0, m2 = 0.0;
  };

  // An open-addressed table of the classes, at most half full. Records
  // often come sorted by a class: the last one is kept at hand.
  Slot* slot_of(std::uint64_t key) {
    if (last_ != npos && slots_[last_].key == key) return &slots_[last_];
    if (count_ < max_classes && 2 * (count_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t h = hash(key) & mask;
    while (slots_[h].n > 0.0 && slots_[h].key != key) h = (h + 1) & mask;
    if (slots_[h].n == 0.0) {
      if (count_ >= max_classes) return nullptr;
      slots_[h].key = key;
      ++count_;
    }
    last_ = h;
    return &slots_[h];
  }

  static std::size_t hash(std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20);
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.n == 0.0) continue;
      std::size_t h = hash(s.key) & mask;
      while (slots_[h].n > 0.0) h = (h + 1) & mask;
      slots_[h] = s;
    }
    last_ = npos;
  }

  static constexpr std::size_t max_classes = 4096;
  static constexpr std::uint64_t dense_records = 4096, sparse_step = 64;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  std::size_t last_ = npos;
  double records_ = 0.0;
};

}  // namespace tarsil
