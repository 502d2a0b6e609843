// Distinct values of the covariables in the data (state block covmeans).
#pragma once

#include <cstdint>
#include <memory>

namespace tarsil {

// A pass of its own over the data file, which must be open on unit 1 (or
// held in memory): lists the distinct codes of every covariable of every
// trait with the count and mean of the observed trait values per code. Uses
// the covariable ranges of the first scan.
void collect_covalues();

namespace collect_covalues_internal {
class Collector;
}

// The same lists collected on the way, record by record, by a pass that
// reads the data anyway (the first scan): start before the pass, add every
// record in use with its trait number, finish after it. Gives the lists that
// collect_covalues gives on the same records.
class CovalueCollector {
 public:
  CovalueCollector();
  ~CovalueCollector();
  CovalueCollector(const CovalueCollector&) = delete;
  CovalueCollector& operator=(const CovalueCollector&) = delete;
  // dvec: the record vector (element 1 first).
  void add(const double* dvec, std::int32_t iq);
  void finish();

 private:
  std::unique_ptr<collect_covalues_internal::Collector> c_;
};

// The code of a covariable value: its nearest integer, halves away from
// zero; stops the run when the value is not a finite number within the
// 4-byte range.
std::int32_t covariable_code(double x);

}  // namespace tarsil
