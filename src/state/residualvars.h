// State block residualvars: the parameter file's settings of residual
// covariances, and the residual covariance matrices with their inverses,
// log determinants and derivative matrices for the current parameters.
#pragma once

#include <omp.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/arraynd.h"

namespace tarsil {

// Square blocks kept per trait combination, each of the combination's own
// order (its number of records; 0 for a combination whose matrices are
// formed subject by subject), nslice blocks per combination. Sizing by what
// each combination needs keeps the store small where a few subjects have
// many records. Element (i, j) of slice s of combination c is a(i, j, s, c),
// or a(i, j, c, s) when CombinationLast is false, as the readers index them; with
// one slice a(i, j, c). Bound-checked in the checked build.
template <class T, bool CombinationLast = true>
class CombinationSlabs {
 public:
  using index_t = base::index_t;

  explicit CombinationSlabs(std::string name) : store_(std::move(name)) {}

  // orders: the order of every combination 1..ncombi (element 0 is
  // combination 1); nslice blocks of each; elements value-initialised.
  void allocate(std::span<const std::int32_t> orders, std::int32_t nslice) {
    nslice_ = nslice < 0 ? 0 : nslice;
    order_.assign(orders.begin(), orders.end());
    start_.assign(orders.size() + 1, 0);
    index_t total = 0;
    for (std::size_t c = 0; c < orders.size(); ++c) {
      start_[c] = total;
      const index_t n = orders[c] > 0 ? orders[c] : 0;
      total += n * n * nslice_;
    }
    start_[orders.size()] = total;
    store_.allocate(1, total);
  }
  void deallocate() {
    store_.deallocate();
    order_.clear();
    start_.clear();
    nslice_ = 0;
  }
  bool allocated() const { return store_.allocated(); }
  std::int32_t ncombi() const { return static_cast<std::int32_t>(order_.size()); }
  std::int32_t nslice() const { return nslice_; }
  // Order of the blocks of combination c (0 when none are kept).
  std::int32_t order(std::int32_t c) const { return order_[check_c(c)]; }
  index_t size() const { return store_.allocated() ? store_.size() : 0; }
  void fill(const T& v) {
    if (store_.allocated()) store_.fill(v);
  }

  // First element of the block of slice s of combination c, column by
  // column with leading dimension order(c); for BLAS calls.
  T* block(std::int32_t s, std::int32_t c) { return store_.data() + block_start(s, c); }
  const T* block(std::int32_t s, std::int32_t c) const {
    return store_.data() + block_start(s, c);
  }

  T& operator()(std::int32_t i, std::int32_t j, std::int32_t c) { return at(i, j, 1, c); }
  const T& operator()(std::int32_t i, std::int32_t j, std::int32_t c) const {
    return const_cast<CombinationSlabs*>(this)->at(i, j, 1, c);
  }
  T& operator()(std::int32_t i, std::int32_t j, std::int32_t k, std::int32_t l) {
    if constexpr (CombinationLast) {
      return at(i, j, k, l);
    } else {
      return at(i, j, l, k);
    }
  }
  const T& operator()(std::int32_t i, std::int32_t j, std::int32_t k, std::int32_t l) const {
    return const_cast<CombinationSlabs*>(this)->operator()(i, j, k, l);
  }

 private:
  std::size_t check_c(std::int32_t c) const {
#ifdef TARSIL_CHECKED
    if (c < 1 || c > ncombi())
      base::detail::vec_bound_error(store_.name() + " combination", c, 1, ncombi());
#endif
    return static_cast<std::size_t>(c - 1);
  }
  index_t block_start(std::int32_t s, std::int32_t c) const {
    const std::size_t k = check_c(c);
#ifdef TARSIL_CHECKED
    if (s < 1 || s > nslice_) base::detail::vec_bound_error(store_.name() + " slice", s, 1, nslice_);
    if (!store_.allocated()) base::detail::unallocated_error(store_.name());
#endif
    const index_t n = order_[k];
    return start_[k] + n * n * (s - 1);
  }
  T& at(std::int32_t i, std::int32_t j, std::int32_t s, std::int32_t c) {
    const index_t b = block_start(s, c);
    const index_t n = order_[static_cast<std::size_t>(c - 1)];
#ifdef TARSIL_CHECKED
    if (i < 1 || i > n || j < 1 || j > n)
      base::detail::mat_bound_error(store_.name(), i, j, 1, n, 1, n);
#endif
    return store_.data()[b + (j - 1) * n + (i - 1)];
  }

  base::Vec<T> store_;
  std::vector<std::int32_t> order_;
  std::vector<index_t> start_;
  std::int32_t nslice_ = 0;
};

// A flag held per thread of a team (by OpenMP thread number; outside a
// parallel region the flag of thread 0), read and set as a bool. Set
// anew as a whole by assigning the block that holds it.
class ThreadFlag {
 public:
  static constexpr int max_threads = 256;
  operator bool() const { return flags_[slot()].on; }
  ThreadFlag& operator=(bool b) {
    flags_[slot()].on = b;
    return *this;
  }

 private:
  static std::size_t slot() {
    const int t = omp_get_thread_num();
    if (t < 0 || t >= max_threads) base::detail::vec_bound_error("thread flag", t, 0, max_threads - 1);
    return static_cast<std::size_t>(t);
  }
  // Each thread's flag in a cache line of its own: the threads set theirs
  // for every subject, and flags sharing a line would make every thread
  // wait for the others' writes.
  struct alignas(64) Slot {
    bool on = false;
  };
  Slot flags_[max_threads] = {};
};

struct ResidualvarsBlock {
  std::string repeat_resids = "XXXXXXX";
  static inline const std::string rpt_options = "INDESCRALIGNEDZEROALLTSELECT";
  bool repeat_set = false, repeat_rr0 = false;
  std::string repeat_time;
  std::int32_t krndpeq = -99;
  bool res_identity = false;  // the residual covariance matrix is an identity matrix
  base::Vec<std::int32_t> iitime{"iitime"};  // per record of the subject: its time code
  // Residual elements held at zero: upper triangle by rows, one block per
  // residual step (diagonal residual matrix: one flag per trait).
  base::Vec<bool> fixres{"fixres"};
  bool peq_model = false;     // a random effect with option PEQ is fitted through the residuals

  // ---- The residual covariances of the current parameters (rinverse)
  // Between traits (order model.kkfit(0)): the residual (temporary) part,
  // and the covariance matrix of the PEQ effect (zero without one).
  base::Mat<double> sige{"sige"}, sigr{"sigr"};
  // Per trait combination with at most numbers.mobx records: the inverse
  // of the residual covariance matrix of a subject's records, records
  // numbered trait by trait; eei(i, j, icombi).
  CombinationSlabs<double> eei{"eei"};
  base::Vec<double> detres{"detres"};  // (combination) log det of that matrix
  base::Vec<bool> zzdiag{"zzdiag"};    // (combination) that matrix is diagonal
  // The matrix get_sigres formed last (the residual inverse of the subject
  // in hand) is diagonal; one per thread of a team, as the subject is.
  ThreadFlag zigdiag;
  // (1..nrparm) the residual parameters on the covariance scale.
  base::Vec<double> varvecres{"varvecres"};

  // ---- Derivatives, per residual derivative ijpar = 1..nrderivs
  // (mfit, mfit, ijpar): the derivative of the trait-level matrix.
  base::ArrayND<double, 3> rd0{"rd0"};
  // Per combination: rd(i, j, ijpar, icombi) = E^-1 W, rdr(i, j, icombi,
  // ijpar) = -E^-1 W E^-1, llrd(i, j, ijpar, icombi) marks the non-zero
  // elements of rd.
  CombinationSlabs<double> rd{"rd"};
  CombinationSlabs<double, false> rdr{"rdr"};
  CombinationSlabs<bool> llrd{"llrd"};
  base::Mat<bool> llrdr{"llrdr"};  // (combination, ijpar) W has a non-zero element
  base::Mat<bool> llrd2{"llrd2"};  // (ijpar, combination) the same
  // (ijpar, combination) subjects x trace(E^-1 W).
  base::Mat<double> trres1{"trres1"};
  bool accum_trres1 = false;  // the traces are accumulated subject by subject

  // ---- Random regression: the residual matrix of every step of the
  // residual variance function, half-stored (nq(nq+1)/2, step), and its
  // derivatives (nq, nq, parameter of the step, step) under "Cholesky".
  base::Mat<double> eevec{"eevec"};
  base::ArrayND<double, 4> qqemat{"qqemat"};
};
inline ResidualvarsBlock residualvars;

}  // namespace tarsil
