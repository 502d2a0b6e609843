// Distinct values of the covariables in the data: the lists of all
// covariables (covmeans).
#include "input/data/collect_covalues.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "input/data/datfile.h"
#include "services/trzroutines.h"
#include "state/covmeans.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

namespace collect_covalues_internal {

// The code of value x of covariable icov of trait iq in the record read
// last; a value whose nearest integer lies beyond the 4-byte range stops
// the run, naming the covariable, the record and what to give.
std::int32_t record_covariable_code(double x, std::int32_t icov, std::int32_t iq) {
  const double r = std::round(x);
  if (r >= -2147483648.0 && r <= 2147483647.0) return static_cast<std::int32_t>(r);
  auto& errl = errorlines.errl;
  const std::string value = base::list_line(x);
  std::string name(base::trim_right(model.covar(icov, iq)));
  if (const std::size_t open = name.find('('); open != std::string::npos && open > 0) name.resize(open);
  errl.put(1, "Covariable \"" + name + "\" of trait " + std::to_string(iq) + " \"" +
                  std::string(base::trim_right(model.trait(iq))) + "\": the value " + std::string(base::trim(value)) +
                  " lies beyond +-2147483647");
  errl.put(2, " ... in " + datfile_record_place() + ": the records are counted by the values of a covariable");
  errl.put(3, "     rounded to whole numbers, which must lie within the range of a 4-byte integer");
  errl.put(4, " ... correct the record, or give the covariable on a smaller scale (for example divided by 1000)");
  write_errlines(1, 4, true);
  throw ProgrammedStop("covariable value out of range");  // not reached: write_errlines stops
}

// Enters code into the ascending list list[0..nlev-1] of room capacity;
// returns its position (1-based). The counts and sums kept beside the codes
// (when given) move with them. Stops with "<what> too small " when a new
// code does not fit.
std::int32_t add2covlst(std::int32_t code, std::int32_t* list, std::int32_t& nlev,
                        std::int32_t capacity, const char* what, std::int32_t* counts = nullptr,
                        double* sums = nullptr) {
  if (nlev > 0 && code == list[nlev - 1]) return nlev;
  std::int32_t k;
  if (nlev == 0 || code > list[nlev - 1]) {
    k = nlev;
  } else {
    k = static_cast<std::int32_t>(std::lower_bound(list, list + nlev, code) - list);
    if (list[k] == code) return k + 1;
  }
  if (nlev + 1 > capacity) {
    errorlines.errl.set(1, base::list_line(std::string(what) + " too small ", nlev + 1, capacity));
    write_errlines(1, 1, true);
    throw ProgrammedStop(std::string(what) + " too small");
  }
  std::copy_backward(list + k, list + nlev, list + nlev + 1);
  list[k] = code;
  if (counts) {
    std::copy_backward(counts + k, counts + nlev, counts + nlev + 1);
    counts[k] = 0;
  }
  if (sums) {
    std::copy_backward(sums + k, sums + nlev, sums + nlev + 1);
    sums[k] = 0.0;
  }
  ++nlev;
  return k + 1;
}

// The lists of one pass, grown as codes arrive (a hash index per list) and
// sorted at the end.
class Collector {
 public:
  Collector() {
    nq_ = numbers.nq;
    mcov_ = numbers.mcov;
    active_ = mcov_ >= 1;
    if (!active_) return;
    lists_.resize(static_cast<std::size_t>(mcov_) * static_cast<std::size_t>(nq_));
    ignore_zero_.assign(lists_.size(), false);
    codes_used_.assign(lists_.size(), false);
    for (std::int32_t q = 1; q <= nq_; ++q)
      for (std::int32_t j = 1; j <= numbers.ncov(q); ++j) {
        ignore_zero_[slot(j, q)] = base::same_text(model.covzer(j, q), "IGN");
        // The codes only count the records at each whole value: no kind of
        // covariable places its values by them (a user's functions and
        // B-splines take the values as they stand).
        const base::Mat<std::string>& type = mudmap.cv_type;
        codes_used_[slot(j, q)] = !(type.allocated() && j <= type.ubound(1) && q <= type.ubound(2));
      }
  }

  void add(const double* d, std::int32_t iq) {
    if (!active_) return;
    const double y = d[mudmap.tr_dcolno(iq) - 1];
    const bool observed = y != static_cast<double>(datafile.missvalue(iq));
    for (std::int32_t icov = 1; icov <= numbers.ncov(iq); ++icov) {
      const double x = d[mudmap.cv_dcolno(icov, iq) - 1];
      const std::size_t s = slot(icov, iq);
      if (x == 0.0 && ignore_zero_[s]) continue;
      // A covariable in any unit can be analysed: only where the codes are
      // used must its values lie within the 4-byte range of a code (a curve
      // is not written at every whole value of so wide a range).
      if (!codes_used_[s] && !(std::round(x) >= -2147483648.0 && std::round(x) <= 2147483647.0)) continue;
      Entry& e = lists_[s].entry(record_covariable_code(x, icov, iq));
      if (observed) {
        e.count += 1;
        e.sum += y;
      }
    }
  }

  void finish() {
    if (!active_) return;
    std::size_t cap = 0;
    for (const List& l : lists_) cap = std::max(cap, l.entries.size());
    try {
      covmeans.cv_nlev.allocate(mcov_, nq_);
      covmeans.cv_codes.allocate(static_cast<base::index_t>(cap), mcov_, nq_);
      covmeans.cv_nnc.allocate(static_cast<base::index_t>(cap), mcov_, nq_);
      covmeans.cv_cbar.allocate(static_cast<base::index_t>(cap), mcov_, nq_);
    } catch (const OutOfMemory&) {
      // After the report of what the lists needed, what they are.
      throw OutOfMemory("The distinct values of the covariables, up to " + std::to_string(cap) +
                        " of a covariable, do not fit in memory");
    } catch (const InternalFault&) {
      throw;
    } catch (const ProgrammedStop&) {
      internal_fault("all cv_nlev");
    }
    covmeans.cv_nlev.fill(0);
    for (std::int32_t q = 1; q <= nq_; ++q)
      for (std::int32_t j = 1; j <= mcov_; ++j) {
        std::vector<Entry>& v = lists_[slot(j, q)].entries;
        std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.code < b.code; });
        covmeans.cv_nlev(j, q) = static_cast<std::int32_t>(v.size());
        for (std::size_t k = 0; k < v.size(); ++k) {
          const auto p = static_cast<base::index_t>(k + 1);
          covmeans.cv_codes(p, j, q) = v[k].code;
          covmeans.cv_nnc(p, j, q) = v[k].count;
          covmeans.cv_cbar(p, j, q) = v[k].count > 1 ? v[k].sum / v[k].count : v[k].sum;
        }
      }
  }

 private:
  struct Entry {
    std::int32_t code = 0;
    std::int32_t count = 0;
    double sum = 0;
  };
  struct List {
    static constexpr std::int32_t direct_codes = 1 << 16;
    std::vector<std::int32_t> direct;  // codes 0..direct_codes-1: entry number + 1; 0 none
    std::vector<std::int32_t> index;   // other codes by hash: entry number + 1; 0 empty
    std::vector<Entry> entries;
    std::int32_t last = -1;            // entry of the last code met
    Entry& entry(std::int32_t code) {
      if (last >= 0 && entries[static_cast<std::size_t>(last)].code == code)
        return entries[static_cast<std::size_t>(last)];
      if (code >= 0 && code < direct_codes) {
        if (direct.empty()) direct.assign(direct_codes, 0);
        std::int32_t& e = direct[static_cast<std::size_t>(code)];
        if (e == 0) {
          entries.push_back(Entry{code, 0, 0.0});
          e = static_cast<std::int32_t>(entries.size());
        }
        last = e - 1;
        return entries[static_cast<std::size_t>(last)];
      }
      if (2 * (entries.size() + 1) > index.size()) grow();  // counts the direct ones too: ample
      const std::size_t mask = index.size() - 1;
      std::size_t h = hash(code) & mask;
      while (index[h] != 0) {
        const std::int32_t e = index[h] - 1;
        if (entries[static_cast<std::size_t>(e)].code == code) {
          last = e;
          return entries[static_cast<std::size_t>(e)];
        }
        h = (h + 1) & mask;
      }
      entries.push_back(Entry{code, 0, 0.0});
      last = static_cast<std::int32_t>(entries.size()) - 1;
      index[h] = last + 1;
      return entries.back();
    }
    static std::size_t hash(std::int32_t code) {
      return static_cast<std::size_t>(
          (static_cast<std::uint64_t>(static_cast<std::uint32_t>(code)) * 0x9E3779B97F4A7C15ull) >> 32);
    }
    void grow() {
      index.assign(index.empty() ? 64 : 2 * index.size(), 0);
      const std::size_t mask = index.size() - 1;
      for (std::size_t e = 0; e < entries.size(); ++e) {
        if (entries[e].code >= 0 && entries[e].code < direct_codes) continue;
        std::size_t h = hash(entries[e].code) & mask;
        while (index[h] != 0) h = (h + 1) & mask;
        index[h] = static_cast<std::int32_t>(e) + 1;
      }
    }
  };
  std::size_t slot(std::int32_t j, std::int32_t q) const {
    return static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(mcov_) * static_cast<std::size_t>(q - 1);
  }

  std::int32_t nq_ = 0, mcov_ = 0;
  bool active_ = false;
  std::vector<List> lists_;
  std::vector<bool> ignore_zero_, codes_used_;
};

}  // namespace collect_covalues_internal

using namespace collect_covalues_internal;

CovalueCollector::CovalueCollector() : c_(std::make_unique<Collector>()) {}
CovalueCollector::~CovalueCollector() = default;
void CovalueCollector::add(const double* dvec, std::int32_t iq) { c_->add(dvec, iq); }
void CovalueCollector::finish() { c_->finish(); }

std::int32_t covariable_code(double x) {
  const double r = std::round(x);  // halves away from zero
  if (r >= -2147483648.0 && r <= 2147483647.0) return static_cast<std::int32_t>(r);
  return base::real_to_int32(x, "Covariable value in data record " +
                                    std::to_string(datafile.ndatrec));
}

void collect_covalues() {
  if (numbers.mcov < 1) return;
  const std::int32_t mcol = datfile_mcol();
  base::Vec<double> dvec("dvec");
  try {
    dvec.allocate(std::max(mcol, 1));
  } catch (const ProgrammedStop&) {
    internal_fault("alloc dvec 9");
  }
  Collector lists;
  rewind_datfile(1);
  std::int32_t iq = 1;
  for (;;) {
    bool llskip = false, endfil = false;
    getrec_dvec(dvec, mcol, 1, datafile.ndatrec, datafile.ndatsub, iq, llskip, endfil);
    if (endfil) break;
    if (llskip) continue;
    lists.add(dvec.data(), iq);
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  lists.finish();
}

}  // namespace tarsil
