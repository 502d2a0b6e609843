// The first scan of the data: subjects and records per subject, the level
// code lists of the effects, means, deviations and ranges, the check of
// pedigree-based codes against the identity lists, and the variation checks.
#include "input/data/data_scan1st.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/screen_copy.h"
#include "base/array.h"
#include "base/checksum.h"
#include "base/format.h"
#include "base/memory.h"
#include "base/stops.h"
#include "base/text.h"
#include "input/data/class_spread.h"
#include "input/data/covariable_spread.h"
#include "input/data/datfile.h"
#include "input/data/interaction_code.h"
#include "services/trzroutines.h"
#include "input/data/collect_covalues.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/pedigreelist.h"
#include "state/snp_analyses.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace scan1st {

// Term kinds of the scan.
enum Kind : std::int32_t {
  kind_trait = 1,
  kind_covariable = 2,
  kind_control = 3,
  kind_fixed = 4,
  kind_random = 5,
  kind_extra = 6,
  kind_weight = 7,
  kind_time = 8
};

std::string trimmed(std::string_view s) { return std::string(base::trim_right(s)); }

// ---- Level code lists --------------------------------------------------------
//
// While the scan runs, the distinct codes of each list are kept in a hash set
// (constant time per code, whatever the order in which the codes arrive);
// after the record loop each list is sorted into its place in levels. The
// capacity test is made on the count of distinct codes as each new code
// arrives, so a list never holds more than its capacity.

// A value of a code column and the record it stood in ("line 5").
struct FirstValue {
  double value = 0.0;
  std::string where;
};

// Where the record in hand stands in the data: its line, or for records
// held in memory its number.
std::string record_where() {
  return datafile.ndatline > 0 ? "line " + std::to_string(datafile.ndatline)
                               : "record " + std::to_string(datafile.ndatrec);
}

class CodeSet {
 public:
  // True when code is in the set; otherwise remembers where it would go.
  bool find(std::int32_t code) {
    if (count_ > 0 && code == last_) return true;
    if (code < direct_codes) {
      if (bits_.empty()) bits_.assign(direct_codes / 64, 0);
      const std::uint64_t bit = std::uint64_t(1) << (code & 63);
      if (bits_[static_cast<std::size_t>(code) >> 6] & bit) {
        last_ = code;
        return true;
      }
      return false;
    }
    if (2 * (nhashed_ + 1) > static_cast<std::int64_t>(slots_.size())) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t h = hash(code) & mask;
    while (slots_[h] != empty) {
      if (slots_[h] == code) {
        last_ = code;
        return true;
      }
      h = (h + 1) & mask;
    }
    free_ = h;
    return false;
  }
  // Enters the code that the last find did not find.
  void insert_found_absent(std::int32_t code) {
    if (code < direct_codes) {
      bits_[static_cast<std::size_t>(code) >> 6] |= std::uint64_t(1) << (code & 63);
    } else {
      slots_[free_] = code;
      ++nhashed_;
    }
    last_ = code;
    ++count_;
  }
  std::int32_t count() const { return count_; }
  // The codes that a value with a fraction gave, cut to its whole part:
  // the value and where it stood, so that any other value that gives the
  // same code is found (none in the common case).
  bool has_cuts() const { return !cuts_.empty(); }
  const FirstValue* cut_of(std::int32_t code) const {
    const auto it = cuts_.find(code);
    return it == cuts_.end() ? nullptr : &it->second;
  }
  void note_cut(std::int32_t code, const FirstValue& v) { cuts_.emplace(code, v); }
  // The codes in ascending order into out[0..count-1].
  void sorted_into(std::int32_t* out) const {
    std::int32_t* p = out;
    for (std::size_t w = 0; w < bits_.size(); ++w)
      for (std::uint64_t b = bits_[w]; b != 0; b &= b - 1)
        *p++ = static_cast<std::int32_t>(64 * w + static_cast<std::size_t>(__builtin_ctzll(b)));
    std::int32_t* hashed = p;
    for (std::int32_t c : slots_)
      if (c != empty) *p++ = c;
    std::sort(hashed, p);  // all above the directly held codes
  }

 private:
  // Codes 0 .. direct_codes - 1 (valid codes are never negative) are held
  // in a bit table, larger ones in a hash table whose empty slots hold the
  // smallest integer.
  static constexpr std::int32_t direct_codes = 1 << 20;
  static constexpr std::int32_t empty = std::numeric_limits<std::int32_t>::min();
  static std::size_t hash(std::int32_t code) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(code)) *
                                     0x9E3779B97F4A7C15ull) >> 32);
  }
  void grow() {
    std::vector<std::int32_t> old(slots_.empty() ? 16 : 2 * slots_.size(), empty);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (std::int32_t c : old) {
      if (c == empty) continue;
      std::size_t h = hash(c) & mask;
      while (slots_[h] != empty) h = (h + 1) & mask;
      slots_[h] = c;
    }
  }
  std::vector<std::uint64_t> bits_;
  std::vector<std::int32_t> slots_;
  std::unordered_map<std::int32_t, FirstValue> cuts_;
  std::int32_t count_ = 0, nhashed_ = 0;
  std::int32_t last_ = 0;
  std::size_t free_ = 0;
};

// One family of lists: (first index 1..n1, second index 1..n2).
struct Family {
  std::int32_t n1 = 0, n2 = 0;
  std::vector<CodeSet> sets;
  void allocate(std::int32_t a, std::int32_t b) {
    n1 = std::max(a, 0);
    n2 = std::max(b, 0);
    sets.assign(static_cast<std::size_t>(n1) * static_cast<std::size_t>(n2), CodeSet());
  }
  [[gnu::cold, gnu::noinline]] [[noreturn]] void outside(std::int32_t e, std::int32_t t) const {
    throw ProgrammedStop("data_scan1st: level list (" + std::to_string(e) + "," +
                         std::to_string(t) + ") outside the table of " + std::to_string(n1) +
                         " x " + std::to_string(n2));
  }
  CodeSet& at(std::int32_t e, std::int32_t t) {
    if (e < 1 || e > n1 || t < 1 || t > n2) [[unlikely]]
      outside(e, t);
    return sets[static_cast<std::size_t>(e - 1) + static_cast<std::size_t>(n1) * (t - 1)];
  }
  // Sorted codes into codes(1..count, e, t), counts into nlev(e, t).
  void store(base::Mat<std::int32_t>& nlev, base::Arr3<std::int32_t>& codes) {
    for (std::int32_t t = 1; t <= n2; ++t)
      for (std::int32_t e = 1; e <= n1; ++e) {
        CodeSet& s = at(e, t);
        nlev(e, t) = s.count();
        if (s.count() > 0) s.sorted_into(codes.col(e, t));
      }
  }
};

// The distinct pairs of codes of one interaction of two columns, and the
// largest code of each column; the combined codes are formed from them after
// the record loop, when the largest code of the second column is known.
class PairSet {
 public:
  static std::uint64_t key_of(std::int32_t a, std::int32_t b) {
    return (std::uint64_t(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
  }
  // As CodeSet's: the pairs that values with a fraction gave, their values
  // and where they stood.
  struct CutPair {
    double a = 0.0, b = 0.0;
    std::string where;
  };
  bool has_cuts() const { return !cuts_.empty(); }
  const CutPair* cut_of(std::int32_t a, std::int32_t b) const {
    const auto it = cuts_.find(key_of(a, b));
    return it == cuts_.end() ? nullptr : &it->second;
  }
  void note_cut(std::int32_t a, std::int32_t b, const CutPair& v) { cuts_.emplace(key_of(a, b), v); }
  // True when the pair is new.
  bool insert(std::int32_t a, std::int32_t b) {
    const std::uint64_t key = key_of(a, b);
    if (!pairs_.empty() && key == last_) return false;
    last_ = key;
    if (!pairs_.insert(key).second) return false;
    max_a_ = std::max(max_a_, a);
    max_b_ = std::max(max_b_, b);
    return true;
  }
  // Whether the largest codes so far give combined codes beyond the 4-byte
  // range: the multiplier, one more than the second column's largest code,
  // and the largest combined code must both fit. Once true it stays true,
  // so the first record that makes it true is the one to name.
  bool too_large() const {
    const std::int64_t mult = std::int64_t(max_b_) + 1;
    return mult > std::numeric_limits<std::int32_t>::max() ||
           std::int64_t(max_a_) * mult + max_b_ > std::numeric_limits<std::int32_t>::max();
  }
  std::int32_t count() const { return static_cast<std::int32_t>(pairs_.size()); }
  std::int32_t max_a() const { return max_a_; }
  std::int32_t max_b() const { return max_b_; }
  // The combined codes under mult in ascending order into out[0..count-1].
  void sorted_into(std::int32_t mult, std::int32_t* out) const {
    std::int32_t* p = out;
    for (std::uint64_t key : pairs_)
      *p++ = interaction_code(static_cast<std::int32_t>(key >> 32), static_cast<std::int32_t>(key & 0xffffffffu), mult);
    std::sort(out, p);
  }

 private:
  std::unordered_set<std::uint64_t> pairs_;
  std::unordered_map<std::uint64_t, CutPair> cuts_;
  std::uint64_t last_ = 0;
  std::int32_t max_a_ = 0, max_b_ = 0;
};

// The codes with a fraction that a column gave (cut to their whole part),
// said once per column after the scan: how many records, and the first.
struct FractionNote {
  std::string column;
  std::int64_t records = 0;
  std::int32_t last_record = -1;  // the record counted last (one line may carry several traits)
  FirstValue first;
  std::int32_t code = 0;
};

struct Scan {
  Family fx, rn, ex, mm, tv;
  std::vector<FractionNote> fractions;
  // Interactions of two columns (effect, trait), beside their place in fx,
  // which stays empty.
  std::vector<PairSet> pairs;
  PairSet& pair_at(std::int32_t e, std::int32_t t) {
    return pairs[static_cast<std::size_t>(e - 1) + static_cast<std::size_t>(fx.n1) * (t - 1)];
  }
  // The current subject.
  std::int32_t ii = 0;
  std::int32_t nn = 0;
  base::Vec<std::int32_t> mmrec{"mmrec"};
  // (random effect, trait): its codes are animals of a relationship matrix
  // ("NRM" or "SEX").
  base::Mat<bool> pedigree_based{"pedigree_based"};
  // The records of each trait within the classes of each of its fixed
  // effects (effect, trait), for the spread the fixed effects leave.
  std::vector<ClassSpread> within;
  ClassSpread& within_at(std::int32_t e, std::int32_t t) {
    return within[static_cast<std::size_t>(e - 1) + static_cast<std::size_t>(fx.n1) * (t - 1)];
  }
  const ClassSpread& within_at(std::int32_t e, std::int32_t t) const {
    return within[static_cast<std::size_t>(e - 1) + static_cast<std::size_t>(fx.n1) * (t - 1)];
  }
  // Of each trait with covariables fitted as polynomials: those
  // covariables (their numbers within the trait) and a sample of its
  // records, for the spread about the trend they fit.
  std::vector<std::vector<std::int32_t>> polynomial_covariables;
  std::vector<CovariableSpread> about_trend;
};
Scan* scan = nullptr;

// Capacity test of a list whose count was raised to nlev by icode.
[[gnu::cold, gnu::noinline]] void check_maxlevs(std::int32_t icode, std::int32_t ieff, std::int32_t itrait, std::int32_t nlev,
                   std::int32_t maxlev, std::string_view name) {
  if (nlev <= maxlev) return;
  auto& errl = errorlines.errl;
  errl.put(1, "***** ERROR scanning data: too many levels ! *****");
  errl.set(2, base::list_line("  Effect : \"" + trimmed(name) + "\";  Code : ", icode));
  errl.set(3, base::list_line("  Trait no. :", itrait, ";  Effect no. :", ieff));
  errl.set(4, base::list_line("  Record no. ", datafile.ndatrec));
  errl.set(5, base::list_line("  Max.  no. of levels allowed : ", maxlev));
  std::int32_t last = 5;
  if (maxlev < 1) {
    errl.set(6, "");
    errl.put(7, "  Could you have forgotten to specify the maximum no. of ");
    errl.put(8, "  levels in the parameter file (description of data) ??? ");
    last = 8;
  }
  // Where: the record, and the line of the DATA block that gave the
  // column its number of levels.
  std::string column;
  const std::string plain = trimmed(name);
  for (std::int32_t t = 1; t <= datafile.colline.ubound(2) && column.empty(); ++t)
    for (std::int32_t c = 1; c <= std::min<std::int32_t>(datafile.ndatcol(t), 49); ++c)
      if (trimmed(datafile.colname(c, t)) == plain && datafile.colline(c, t) > 0) {
        column = "; its number of levels is given on line " + std::to_string(datafile.colline(c, t)) + " of \"" +
                 trimmed(filenames.parfile) + "\"";
        break;
      }
  errl.put(++last, "  ... " + datfile_record_place() + column);
  write_errlines(1, last, true);
  throw ProgrammedStop("too many levels");
}

// Two values of a column that cutting to the whole part would make one
// level (one of them, or both, with a fraction): the run stops at the
// record, naming the column, both values, where the other stood (or that
// other records hold it) and what to give.
[[gnu::cold, gnu::noinline]] [[noreturn]] void merged_codes(double xcode, std::int32_t icode, std::string_view name,
                                                           const char* what, const FirstValue* other) {
  std::ostringstream value, was;
  value << xcode;
  std::string place = datfile_record_place();
  if (!place.empty()) place[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(place[0])));
  std::string earlier;
  if (other != nullptr) {
    was << other->value;
    earlier = was.str() + " (" + other->where + ")";
  } else {
    earlier = std::to_string(icode) + " (other records)";
  }
  data_err(2, datafile.ndatrec - 1, 1,
           {place + ": the codes " + value.str() + " (this record) and " + earlier + " of \"" + trimmed(name) + "\" (" +
                what + ")",
            "... would be one level, " + std::to_string(icode) + ": a code with a fraction is cut to its whole part",
            "... give each level of the column a whole number of its own, or codes in a unit in which they are whole"});
}

// A code with a fraction, counted for the column's note.
[[gnu::cold, gnu::noinline]] void note_fraction(double xcode, std::int32_t icode, std::string_view name) {
  std::vector<FractionNote>& notes = scan->fractions;
  const std::string column = trimmed(name);
  auto it = std::find_if(notes.begin(), notes.end(), [&](const FractionNote& n) { return n.column == column; });
  if (it == notes.end()) {
    notes.push_back({column, 0, -1, {xcode, record_where()}, icode});
    it = notes.end() - 1;
  }
  if (it->last_record == datafile.ndatrec) return;
  it->last_record = datafile.ndatrec;
  ++it->records;
}

const char* kind_text(std::int32_t kind) {
  return kind == kind_random ? "a random effect" : kind == kind_extra ? "an extra effect"
                             : kind == kind_time ? "a time variable" : "a fixed effect";
}

// The code icode of a value xcode that is in the list already: the same
// level only where the value that gave it is the same (or both are whole).
[[gnu::cold, gnu::noinline]] void check_same_value(const CodeSet& set, std::int32_t icode, double xcode,
                                                   std::string_view name, std::int32_t kind) {
  const FirstValue* cut = set.cut_of(icode);
  if (cut != nullptr ? cut->value != xcode : static_cast<double>(icode) != xcode)
    merged_codes(xcode, icode, name, kind_text(kind), cut);
}

// Enters icode, the code of value xcode, into list (ieff, itrait) of a
// family.
inline void accum_codelist(std::int32_t icode, double xcode, std::int32_t ieff, std::int32_t itrait,
                           Family& family, std::int32_t maxlev, std::string_view name, std::int32_t kind) {
  CodeSet& set = family.at(ieff, itrait);
  const bool whole = static_cast<double>(icode) == xcode;
  if (set.find(icode)) {
    if (!whole || set.has_cuts()) [[unlikely]]
      check_same_value(set, icode, xcode, name, kind);
    return;
  }
  if (set.count() + 1 > maxlev) check_maxlevs(icode, ieff, itrait, set.count() + 1, maxlev, name);
  set.insert_found_absent(icode);
  if (!whole) [[unlikely]]
    set.note_cut(icode, {xcode, record_where()});
}

// A code as the scan takes it: truncated toward zero; a value that is not a
// number or lies beyond the 4-byte range gives the smallest integer, which
// no range test passes.
std::int32_t truncated_code(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

[[gnu::cold, gnu::noinline]] [[noreturn]] void invalid_code(double xcode, std::int32_t icode,
                                                           std::string_view name, std::int32_t kind) {
  errorlines.errl.set(1, base::list_line("Invalid effect code : " + trimmed(name), xcode, icode));
  // What is wrong with the value and the rule for codes, last.
  const bool random = kind == kind_random;
  const char* what = random ? "a random effect" : kind == kind_control ? "a control variable"
                     : kind == kind_extra                               ? "an extra effect"
                     : kind == kind_time                                ? "a time variable"
                                                                        : "a fixed effect";
  std::ostringstream value;
  value << xcode;
  const bool number = icode != std::numeric_limits<std::int32_t>::min();
  std::string wrong = number ? "is below " + std::string(random ? "1" : "0")
                             : "is not a whole number of at most 2147483647";
  std::string place = datfile_record_place();
  if (!place.empty()) place[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(place[0])));
  data_err(2, datafile.ndatrec - 1, 1,
           {place + ": the code " + value.str() + " of \"" + trimmed(name) + "\" (" + what + ") " +
                wrong,
            "... give codes of random effects as whole numbers from 1 to 2147483647, codes of fixed and extra effects",
            "... and of control variables from 0 to 2147483647"});
}

// The control variable of random regressions is read as whole numbers, its
// levels: a value with a fraction, cut to its whole part, would merge
// values less than 1 apart (in a small unit all of them). The run stops at
// the first, saying by what power of ten the values become whole numbers.
[[gnu::cold, gnu::noinline]] [[noreturn]] void fractional_control(double xcode, std::string_view name) {
  std::ostringstream value;
  value << xcode;
  std::string place = datfile_record_place();
  if (!place.empty()) place[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(place[0])));
  std::string remedy = "... give its values in a unit in which they are whole numbers";
  double f = 1.0;
  for (int k = 1; k <= 9; ++k) {
    f *= 10.0;
    const double y = xcode * f;
    if (std::abs(y - std::round(y)) > 1e-6 * std::max(1.0, std::abs(y))) continue;
    std::ostringstream times, whole;
    times << static_cast<long long>(f);
    whole << std::round(y);
    remedy += ": times " + times.str() + " (" + value.str() + " is then " + whole.str() + ")";
    break;
  }
  data_err(2, datafile.ndatrec - 1, 1,
           {place + ": the value " + value.str() + " of the control variable \"" + trimmed(name) + "\" is not whole",
            "... a control variable is read as whole numbers, its levels (values with a fraction would be cut to their "
            "whole part)",
            remedy});
}


inline void accum_levels(std::int32_t itrait, std::int32_t ieff, std::int32_t kind, double xcode,
                         std::string_view name) {
  const std::int32_t icode = truncated_code(xcode);
  const std::int32_t mm = kind == kind_random ? 1 : 0;
  if (icode < mm) [[unlikely]]
    invalid_code(xcode, icode, name, kind);
  if (static_cast<double>(icode) != xcode) [[unlikely]] {
    if (kind == kind_control) fractional_control(xcode, name);
    note_fraction(xcode, icode, name);
  }
  Scan& s = *scan;
  switch (kind) {
    case kind_control:
      accum_codelist(icode, xcode, ieff, 1, s.mm, levels.mm_maxlev, name, kind);
      break;
    case kind_fixed:
      accum_codelist(icode, xcode, ieff, itrait, s.fx, levels.fx_maxlev, name, kind);
      break;
    case kind_random: {
      std::int32_t jeff = model.nranno(ieff, itrait);
      if (jeff == 0 && options.sigam) jeff = model.nranno2(ieff, itrait);
      if (jeff < 1 || jeff > numbers.krand)
        throw ProgrammedStop("data_scan1st: random effect " + std::to_string(ieff) + " of trait " +
                             std::to_string(itrait) + " has no covariance matrix");
      accum_codelist(icode, xcode, jeff, 1, s.rn, levels.rn_maxlev, name, kind);
      break;
    }
    case kind_extra:
      accum_codelist(icode, xcode, ieff, itrait, s.ex, levels.ex_maxlev, name, kind);
      break;
    case kind_time:
      accum_codelist(icode, xcode, ieff, itrait, s.tv, levels.tv_maxlev, name, kind);
      break;
    default:
      break;
  }
}

// The codes of an interaction whose combined codes would pass the 4-byte
// range: at the record that makes them pass (at_record), or after the scan.
[[gnu::cold, gnu::noinline]] [[noreturn]] void codes_too_large(const PairSet& p, std::string_view effect, bool at_record) {
  auto& errl = errorlines.errl;
  const std::string name = trimmed(effect);
  const std::int64_t mult = std::int64_t(p.max_b()) + 1;
  errl.put(1, "The codes of the interaction \"" + name + "\" are too large to combine:");
  errl.set(2, base::list_line("  its first column's largest code", p.max_a(), " times", mult,
                              "(one more than its second column's largest code)"));
  errl.set(3, base::list_line("  plus", p.max_b(), " passes 2147483647"));
  std::int32_t n = 3;
  if (at_record) errl.put(++n, "  ... " + datfile_record_place() + " is the first record whose codes make them pass");
  errl.put(++n, "  ... in \"" + trimmed(filenames.datfile) +
                    "\", renumber the codes of either column from 1 up, or give the pairs as one column");
  write_errlines(1, n, true);
  throw ProgrammedStop("interaction codes too large");
}

// The pair of codes of values x that is in the list already: the same
// level only where the values that gave it are the same.
[[gnu::cold, gnu::noinline]] void check_same_pair(const PairSet& set, const std::int32_t* code, const double* x,
                                                  std::string_view name) {
  const PairSet::CutPair* cut = set.cut_of(code[0], code[1]);
  const double was[2] = {cut != nullptr ? cut->a : code[0], cut != nullptr ? cut->b : code[1]};
  for (int i = 0; i < 2; ++i) {
    if (was[i] == x[i]) continue;
    if (cut != nullptr) {
      const FirstValue other{was[i], cut->where};
      merged_codes(x[i], code[i], name, "an interaction", &other);
    }
    merged_codes(x[i], code[i], name, "an interaction", nullptr);
  }
}

// One record's pair of codes of interaction ieff: each value is checked as
// the code of a fixed effect, then the pair enters the interaction's list.
void accum_pair(std::int32_t itrait, std::int32_t ieff, double xa, double xb, std::string_view name) {
  std::int32_t code[2] = {0, 0};
  const double x[2] = {xa, xb};
  bool whole = true;
  for (int i = 0; i < 2; ++i) {
    code[i] = truncated_code(x[i]);
    if (code[i] < 0) [[unlikely]]
      invalid_code(x[i], code[i], name, kind_fixed);
    if (static_cast<double>(code[i]) != x[i]) [[unlikely]] {
      note_fraction(x[i], code[i], name);
      whole = false;
    }
  }
  PairSet& set = scan->pair_at(ieff, itrait);
  const std::int32_t before = set.count();
  if (!set.insert(code[0], code[1])) {
    if (!whole || set.has_cuts()) [[unlikely]]
      check_same_pair(set, code, x, name);
    return;
  }
  if (!whole) [[unlikely]]
    set.note_cut(code[0], code[1], {xa, xb, record_where()});
  if (set.too_large()) [[unlikely]]
    codes_too_large(set, name, true);
  if (before + 1 > levels.fx_maxlev) check_maxlevs(code[0], ieff, itrait, before + 1, levels.fx_maxlev, name);
}

// ---- Means, deviations and ranges ----------------------------------------------

// One value into count n (already raised), running mean and sum of squared
// deviations (the update of Welford, which stays exact for equal values).
inline void welford(std::int32_t n, double x, double& mean, double& m2, double& lo, double& hi) {
  const double d = x - mean;
  mean += d / n;
  m2 += d * (x - mean);
  if (x < lo) lo = x;
  if (x > hi) hi = x;
}

inline void accum_means(std::int32_t t, std::int32_t j, std::int32_t kind, double x) {
  switch (kind) {
    case kind_trait:
      welford(++means.nrec(t), x, means.tr_xbar(t), means.tr_sdev(t), means.tr_min(t),
              means.tr_max(t));
      break;
    case kind_covariable:
      welford(++means.cv_nrec(j, t), x, means.cv_xbar(j, t), means.cv_sdev(j, t),
              means.cv_min(j, t), means.cv_max(j, t));
      break;
    case kind_control:
      welford(++means.mm_nrec(j, t), x, means.mm_xbar(j, t), means.mm_sdev(j, t),
              means.mm_min(j, t), means.mm_max(j, t));
      break;
    case kind_weight:  // counted with the trait value it came with
      welford(means.nrec(t), x, weightedanal.wt_xbar(t), weightedanal.wt_var(t),
              weightedanal.wt_min(t), weightedanal.wt_max(t));
      break;
    default:
      break;
  }
}

// ---- Data codes against the pedigree list --------------------------------------

// The nearest integer, halves away from zero (std::round), without the call
// for the usual whole numbers.
inline double nearest(double x) {
  if (x >= 0.0 && x < 2147483648.0) {
    const auto i = static_cast<std::int64_t>(x);
    if (static_cast<double>(i) == x) return x;
  }
  return std::round(x);
}

[[gnu::cold, gnu::noinline]] [[noreturn]] void invalid_identity(double xcode, double r,
                                                               std::string_view name) {
  const std::int32_t shown =
      (r >= -2147483648.0 && r <= 2147483647.0) ? static_cast<std::int32_t>(r) : 0;
  errorlines.errl.set(1, base::list_line("invalid effect code : " + trimmed(name), xcode, shown));
  data_err(2, datafile.ndatrec - 1, 1);
}

void check_pedlist(std::int32_t itrait, std::int32_t irand, double xcode, std::string_view name) {
  // An animal identity: the nearest integer, halves away from zero.
  const double r = nearest(xcode);
  if (!(r >= 1.0 && r <= static_cast<double>(numbers.ibig))) [[unlikely]]
    invalid_identity(xcode, r, name);
  const auto icode = static_cast<std::int32_t>(r);
  std::int32_t jeff = model.nranno(irand, itrait);
  if (jeff == 0 && options.sigam) jeff = model.nranno2(irand, itrait);
  const std::int32_t ii =
      (jeff >= 1 && jeff <= pedigreelist.iranno.ubound()) ? pedigreelist.iranno(jeff) : 0;
  if (ii < 1 || ii > pedigreelist.nannew.ubound() || ii > pedigreelist.idwec.ubound(2) ||
      pedigreelist.nannew(ii) > pedigreelist.idwec.ubound(1))
    throw ProgrammedStop("data_scan1st: random effect " + trimmed(name) +
                         " has no identity list of a relationship matrix");
  const std::int32_t n = pedigreelist.nannew(ii);
  const std::int32_t* list = n > 0 ? pedigreelist.idwec.col(ii) : nullptr;
  // Data grouped by animal in ascending order meet the list in order: the
  // search gallops forward from the position of the last code found.
  static thread_local const std::int32_t* last_list = nullptr;
  static thread_local std::int32_t last_pos = 0;
  if (list == last_list && last_pos < n && list[last_pos] <= icode) {
    if (list[last_pos] == icode) return;
    std::int32_t lo = last_pos, step = 1;  // list[lo] < icode
    while (lo + step < n && list[lo + step] < icode) {
      lo += step;
      step *= 2;
    }
    const std::int32_t hi = std::min(n, lo + step + 1);
    const std::int32_t* p = std::lower_bound(list + lo + 1, list + hi, icode);
    if (p != list + hi && *p == icode) {
      last_pos = static_cast<std::int32_t>(p - list);
      return;
    }
  }
  auto not_found = [&] {
    errorlines.errl.put(1, "The code " + std::to_string(icode) + " of random effect \"" + trimmed(name) +
                               "\" is no animal of pedigree file \"" + trimmed(filenames.pedfile) + "\"");
    errorlines.errl.set(2, base::list_line("   ID in data :", icode, ";  Record no. :",
                                           datafile.ndatrec));
    data_err(2, datafile.ndatrec - 1, 2);
  };
  if (n < 1 || icode < list[0] || icode > list[n - 1]) not_found();
  const std::int32_t* p = std::lower_bound(list, list + n, icode);
  if (*p != icode) not_found();
  last_list = list;
  last_pos = static_cast<std::int32_t>(p - list);
}

// ---- Subjects ------------------------------------------------------------------

void close_subject() {
  Scan& s = *scan;
  if (s.nn >= 1) {
    numbers.mobs = std::max(numbers.mobs, s.ii);
    for (std::int32_t q = 1; q <= numbers.nq; ++q)
      numbers.mxobs(q) = std::max(numbers.mxobs(q), s.mmrec(q));
  }
  s.ii = 0;
  s.mmrec.fill(0);
}

void reset_subject(std::int32_t iq, std::int32_t mcol, const base::Vec<double>& dvec) {
  (void)mcol;
  Scan& s = *scan;
  close_subject();
  const std::int32_t col = mudmap.subject(iq);
  if (col < 1) {
    s.nn += 1;
  } else {
    const double x = dvec(col);
    const double r = nearest(x);
    if (!(r >= 0.0 && r <= static_cast<double>(numbers.ibig))) {
      errorlines.errl.set(1, base::list_line("Invalid subject code in data :", x));
      data_err(2, datafile.ndatrec - 1, 1);
    }
    s.nn = static_cast<std::int32_t>(r);
  }
  numbers.nsubject += 1;
}

// ---- The final step of the statistics ---------------------------------------

// Count n, running mean and sum of squared deviations in; mean and standard
// deviation (divisor n - 1; exactly 0 for one value or equal values) out.
void mean_and_sdev(std::int32_t n, double& mean, double& m2) {
  if (n <= 0) return;
  double v = n > 1 ? m2 / (n - 1) : 0.0;
  if (v > 0) v = std::sqrt(v);
  m2 = v;
  (void)mean;
}

// Where the first record of trait t with trait value v lies (for the
// message that stops the run on a value out of range): one more pass over
// the data file, made only then. Empty when no record holds it.
std::string place_of_trait_value(std::int32_t t, double v) {
  const std::int32_t mcol = datfile_mcol();
  base::Vec<double> dvec("dvec");
  dvec.allocate(std::max(mcol, 1));
  const bool all_traits = options.equal_model && !datafile.renumber_iq;
  const bool countskip = options.countskip;
  const std::int64_t line = datafile.ndatline;
  options.countskip = false;
  std::string place;
  std::int32_t nrec = 0, nsub = 0;
  open_datfile(58);
  for (;;) {
    std::int32_t iq = 1;
    bool llskip = false, endfil = false;
    getrec_dvec(dvec, mcol, 58, nrec, nsub, iq, llskip, endfil);
    if (endfil) break;
    if (llskip || !(all_traits || iq == t) || !(dvec(mudmap.tr_dcolno(t)) == v)) continue;
    place = datafile.ndatline > 0 ? "line " + std::to_string(datafile.ndatline) : "record " + std::to_string(nrec);
    break;
  }
  close_datfile(58);
  options.countskip = countskip;
  datafile.ndatline = line;
  return place;
}

// The standard deviation of trait t after the first scan. The analysis runs
// on each trait's records over their unit (units/data_scale.h), so a
// standard deviation from 1e-4 to 1e7 gets the analysis of the same records
// in any other unit: a note in the log says it, and nothing on the screen. Beyond that range the
// records are not taken (the run stops, saying why and what to give); a
// deviation that is not a number warns; no variation at all stops (but for
// --blup and --dare).
void check_sdev(std::int32_t t) {
  const double s = means.tr_sdev(t);
  const double m = means.tr_xbar(t);
  const bool nan = std::isnan(s);
  if (!(nan || s >= 1e5 || s <= 1e-3)) return;
  auto& errl = errorlines.errl;
  const auto in = [](const auto& v, std::int32_t i) { return v.allocated() && i >= v.lbound() && i <= v.ubound(); };
  const std::string name = in(model.trait, t) ? std::string(base::trim_right(model.trait(t))) : std::string();
  const std::string file(base::trim_right(filenames.datfile));
  const bool stop = !nan && s != 0.0 && (s > greatest_trait_sd || s < least_trait_sd);
  if (!nan && s != 0.0 && !stop) {
    log_note(base::list_line("Trait", t, "\"" + name + "\" has standard deviation", s,
                             "- the analysis runs on its records over their unit"));
    return;
  }
  // The lines that say it for users come first when there is nothing to
  // analyse; the warning lines follow them.
  std::int32_t first = 1;
  if (!nan && s == 0.0) {
    const std::int32_t n = means.nrec(t);
    const std::string trait = "Trait " + std::to_string(t) + " \"" + name + "\"";
    const std::string code = in(datafile.missvalue, t) ? std::to_string(datafile.missvalue(t)) : std::string("?");
    if (n <= 0) {
      errl.put(1, trait + " has no records in data file \"" + file + "\"");
      if (options.equal_model && !datafile.renumber_iq)
        errl.put(2, " ... every record gives it the missing-value code " + code + " of its TRAIT line");
      else
        errl.put(2, " ... no record carries its trait number, or every one gives it the missing-value code " + code);
    } else {
      errl.set(1, base::list_line(trait + " has the same value in all its", n, "records of data file \"" + file +
                                                                                 "\":", m));
      errl.put(2, " ... there is no variation of the trait to analyse");
    }
    errl.put(3, " ... give records with values of the trait, or leave the trait out of the analysis");
    first = 4;
  }
  errl.set(first, base::list_line(stop ? (s > greatest_trait_sd ? "Trait with too large a standard deviation"
                                                   : "Trait with too small a standard deviation")
                                       : "Warning: trait with large/small standard deviation",
                                  t, "\"" + name + "\" in data file \"" + file + "\""));
  errl.set(first + 1, base::list_line("  Mean =", m, "  sdev =", s, "  n=", means.nrec(t)));
  if (nan || s != 0.0) {
    std::int32_t last = 4;
    if (stop) {
      // The power of ten that brings the standard deviation to about 1.
      const double to_one = std::pow(10.0, -std::round(std::log10(s)));
      std::ostringstream by, by2;
      by << to_one;
      by2 << to_one * to_one;
      errl.put(3, "... the run stops here: the analysis takes traits whose standard deviation lies from 1e-4 to 1e7");
      if (std::isfinite(s))
        errl.put(4, "    -> scale the records of this trait, e.g. multiply them by " + by.str() +
                        " (and its starting variances and covariances by " + by2.str() + ")");
      else
        errl.put(4, "    -> scale the records of this trait");
    } else {
      errl.put(3, "... this just may lead to numerical problems - ");
      errl.put(4, "    suggest you scale records by dividing by a suitable no.");
    }
    if (in(means.tr_min, t) && in(means.tr_max, t)) {
      errl.set(5, base::list_line("    the values of the trait range from", means.tr_min(t), "to", means.tr_max(t)));
      errl.put(6, "    -> correct a record whose value of this trait is out of range, or scale the trait");
      last = 6;
    }
    if (stop && last == 6) {
      // The value farthest from the mean, with its line.
      const double v = std::fabs(means.tr_max(t) - m) >= std::fabs(means.tr_min(t) - m) ? means.tr_max(t) : means.tr_min(t);
      const std::string place = place_of_trait_value(t, v);
      if (!place.empty()) {
        std::ostringstream value;
        value << v;
        errl.put(7, "    ... the value " + value.str() + " is on " + place + " of data file \"" + file + "\"");
        last = 7;
      }
    }
    write_errlines(1, last, stop);
    if (stop) throw ProgrammedStop("numerical problems");
    trz_pause();
    return;
  }
  if (options.bluponly || options.daredevil) {
    write_errlines(1, first + 1, false);
    return;
  }
  errl.put(first + 2, "NO variation at all - no analysis!");
  write_errlines(1, first + 2, true);
  throw ProgrammedStop("NO variation");
}

// The standard deviation of trait t within the classes of the fixed effect
// that leaves the least spread, or that of all its records where that is
// less (an effect that explains nothing) or no fixed effect has a class of
// two records.
double within_class_sdev(const Scan& s, std::int32_t t) {
  double least = 0.0;
  for (std::int32_t j = 1; j <= numbers.nfix(t); ++j) {
    const ClassSpread& c = s.within_at(j, t);
    const double v = c.pooled_variance();
    if (c.degrees_of_freedom() > 0 && std::isfinite(v) && (least == 0.0 || v < least)) least = v;
  }
  return least > 0.0 ? std::min(std::sqrt(least), means.tr_sdev(t)) : means.tr_sdev(t);
}

// The standard deviation of trait t within the classes of a fixed effect
// about the trend its polynomial covariables fit, where that is less than
// within_sdev, the one within classes; else within_sdev.
double about_trend_sdev(const Scan& s, std::int32_t t, double within_sdev) {
  if (static_cast<std::size_t>(t) > s.about_trend.size()) return within_sdev;
  const std::vector<std::int32_t>& covariables = s.polynomial_covariables[static_cast<std::size_t>(t - 1)];
  const CovariableSpread& about = s.about_trend[static_cast<std::size_t>(t - 1)];
  if (covariables.empty() || about.records() < 2) return within_sdev;
  std::vector<double> centre, scale;
  std::vector<std::int32_t> degree;
  for (const std::int32_t j : covariables) {
    const double sd = means.cv_sdev(j, t);
    centre.push_back(means.cv_xbar(j, t));
    scale.push_back(sd > 0.0 && std::isfinite(sd) ? sd : 1.0);
    degree.push_back(std::abs(model.nreg(j, t)));
  }
  const double v = about.least_variance(centre, scale, degree);
  return v > 0.0 && std::isfinite(v) && std::sqrt(v) < within_sdev ? std::sqrt(v) : within_sdev;
}

void calculate_means(const Scan& s) {
  const std::int32_t nq = numbers.nq;
  means.tr_within.assign(1, nq, 0.0);
  means.tr_about_trend.assign(1, nq, 0.0);
  for (std::int32_t t = 1; t <= nq; ++t) {
    mean_and_sdev(means.nrec(t), means.tr_xbar(t), means.tr_sdev(t));
    means.tr_within(t) = means.tr_sdev(t) > 0.0 ? within_class_sdev(s, t) : means.tr_sdev(t);
    check_sdev(t);
  }
  // Every trait's, also where one model serves all traits: each trait's
  // covariables take their unit from its own records.
  for (std::int32_t t = 1; t <= nq; ++t)
    for (std::int32_t j = 1; j <= numbers.ncov(t); ++j)
      mean_and_sdev(means.cv_nrec(j, t), means.cv_xbar(j, t), means.cv_sdev(j, t));
  for (std::int32_t t = 1; t <= nq; ++t)
    means.tr_about_trend(t) = means.tr_sdev(t) > 0.0 ? about_trend_sdev(s, t, means.tr_within(t)) : means.tr_within(t);
  if (options.randreg)
    for (std::int32_t t = 1; t <= nq; ++t)
      for (std::int32_t j = 1; j <= numbers.nmeta(t); ++j)
        mean_and_sdev(means.mm_nrec(j, t), means.mm_xbar(j, t), means.mm_sdev(j, t));
  if (options.weighted || weightedanal.prescale)
    for (std::int32_t t = 1; t <= nq; ++t)
      mean_and_sdev(means.nrec(t), weightedanal.wt_xbar(t), weightedanal.wt_var(t));
}

// ---- Allocation --------------------------------------------------------------

// A group of the scan's arrays. An allocation that fails ends the run with
// the report of what the array needed and, as the last line, what the
// arrays hold (what); stop_text names the group where anything else stops.
template <class F>
void allocate_group(const char* stop_text, const char* what, F&& body) {
  try {
    body();
  } catch (const OutOfMemory&) {
    throw OutOfMemory("The first scan of data file \"" + std::string(base::trim_right(filenames.datfile)) +
                      "\" cannot hold " + what + " in memory");
  } catch (const InternalFault&) {
    throw;
  } catch (const ProgrammedStop&) {
    internal_fault(stop_text);
  }
}

void statistics_vec(base::Vec<double>& v, std::int32_t n, double x) { v.assign(1, n, x); }
void statistics_mat(base::Mat<double>& a, std::int32_t m, std::int32_t n, double x) {
  a.allocate(std::max(m, 0), std::max(n, 0));
  a.fill(x);
}
void counts_mat(base::Mat<std::int32_t>& a, std::int32_t m, std::int32_t n) {
  a.allocate(std::max(m, 0), std::max(n, 0));
  a.fill(0);
}

// The covariables of trait t that the fixed part fits as polynomials of
// their values (POL, LEG; not B-splines, functions of the user's, or the
// covariables of an SNP analysis, whose values come from the SNPs).
std::vector<std::int32_t> polynomial_covariables_of(std::int32_t t) {
  std::vector<std::int32_t> v;
  if (!mudmap.cv_type.allocated()) return v;
  for (std::int32_t j = 1; j <= numbers.ncov(t); ++j) {
    const std::string& type = mudmap.cv_type(j, t);
    if (type != "POL" && type != "LEG") continue;
    bool snp = false;
    if (options.snipit)
      for (std::int32_t k = 1; k <= snp_analyses.nqtl; ++k) snp = snp || snp_analyses.qtleff(t, k) == j;
    if (!snp && std::abs(model.nreg(j, t)) >= 1) v.push_back(j);
  }
  return v;
}

void allocate_all(Scan& s) {
  const std::int32_t nq = numbers.nq, mcov = std::max(numbers.mcov, 0),
                     mmeta = std::max(numbers.mmeta, 0), mfix = std::max(numbers.mfix, 0),
                     mext = std::max(numbers.mext, 0), krand = std::max(numbers.krand, 0);
  allocate_group("alloc dvec-data", "the statistics of the traits and covariables", [&] {
    means.nrec.assign(1, nq, 0);
    statistics_vec(means.tr_xbar, nq, 0.0);
    statistics_vec(means.tr_sdev, nq, 0.0);
    statistics_vec(means.tr_min, nq, 1e12);
    statistics_vec(means.tr_max, nq, -1e12);
    counts_mat(means.cv_nrec, mcov, nq);
    statistics_mat(means.cv_xbar, mcov, nq, 0.0);
    statistics_mat(means.cv_min, mcov, nq, 1e12);
    statistics_mat(means.cv_sdev, mcov, nq, 0.0);
    statistics_mat(means.cv_max, mcov, nq, -1e12);
    means.nrecskip.assign(1, nq, 0);
  });
  if (!numbers.mxobs.allocated() || numbers.mxobs.size() != nq) numbers.mxobs.allocate(1, nq);
  numbers.mxobs.fill(0);
  options.countskip = true;
  if (options.randreg) {
    allocate_group("alloc dvec-mm", "the codes of the control variables", [&] {
      counts_mat(means.mm_nrec, mmeta, nq);
      statistics_mat(means.mm_xbar, mmeta, nq, 0.0);
      statistics_mat(means.mm_sdev, mmeta, nq, 0.0);
      statistics_mat(means.mm_min, mmeta, nq, 1e12);
      statistics_mat(means.mm_max, mmeta, nq, -1e12);
      // The code lists are sized by the bound on the levels; the run writes
      // the codes it meets.
      const base::SizedForTheWorstCase level_bound;
      counts_mat(levels.mm_nlev, mmeta, 1);
      levels.mm_codes.allocate(levels.mm_maxlev, mmeta, 1);
      s.mm.allocate(mmeta, 1);
    });
  }
  if (options.weighted || weightedanal.prescale) {
    allocate_group("all wt xbar", "the statistics of the weights", [&] {
      statistics_vec(weightedanal.wt_xbar, nq, 0.0);
      statistics_vec(weightedanal.wt_min, nq, 1e12);
      statistics_vec(weightedanal.wt_max, nq, -1e12);
      statistics_vec(weightedanal.wt_var, nq, 0.0);
    });
  }
  allocate_group("alloc dvec-fx/rn", "the codes of the fixed and random effects", [&] {
    // The code lists are sized by the bound on the levels; the run writes
    // the codes it meets.
    const base::SizedForTheWorstCase level_bound;
    counts_mat(levels.fx_nlev, mfix, nq);
    counts_mat(levels.fx_mult, mfix, nq);
    levels.fx_codes.allocate(levels.fx_maxlev, mfix, nq);
    counts_mat(levels.rn_nlev, krand, 1);
    levels.rn_codes.allocate(levels.rn_maxlev, krand, 1);
    s.fx.allocate(mfix, nq);
    s.pairs.assign(static_cast<std::size_t>(mfix) * static_cast<std::size_t>(std::max(nq, 0)), PairSet());
    s.within.assign(static_cast<std::size_t>(mfix) * static_cast<std::size_t>(std::max(nq, 0)), ClassSpread());
    s.polynomial_covariables.clear();
    s.about_trend.clear();
    for (std::int32_t t = 1; t <= nq; ++t) {
      s.polynomial_covariables.push_back(polynomial_covariables_of(t));
      s.about_trend.emplace_back(static_cast<std::size_t>(numbers.nfix(t)), s.polynomial_covariables.back().size());
    }
    s.rn.allocate(krand, 1);
  });
  if (levels.ex_maxlev > 0) {
    allocate_group("alloc dvec-ex", "the codes of the extra effects", [&] {
      // The code lists are sized by the bound on the levels; the run writes
      // the codes it meets.
      const base::SizedForTheWorstCase level_bound;
      counts_mat(levels.ex_nlev, mext, nq);
      levels.ex_codes.allocate(levels.ex_maxlev, mext, nq);
      s.ex.allocate(mext, nq);
    });
  }
  if (options.carry_tvar) {
    allocate_group("alloc dvec-tvar", "the codes of the time variable", [&] {
      // The code lists are sized by the bound on the levels; the run writes
      // the codes it meets.
      const base::SizedForTheWorstCase level_bound;
      counts_mat(levels.tv_nlev, 1, nq);
      levels.tv_codes.allocate(levels.tv_maxlev, 1, nq);
      s.tv.allocate(1, nq);
    });
  }
  s.mmrec.assign(1, nq, 0);
  std::int32_t mrand = 0;
  for (std::int32_t q = 1; q <= nq; ++q) mrand = std::max(mrand, numbers.nrand(q));
  s.pedigree_based.allocate(std::max(mrand, 1), std::max(nq, 1));
  s.pedigree_based.fill(false);
  for (std::int32_t q = 1; q <= nq; ++q)
    for (std::int32_t j = 1; j <= numbers.nrand(q); ++j) {
      const std::string_view opt = base::trim_right(model.covrand(j, q));
      s.pedigree_based(j, q) = opt == "NRM" || opt == "SEX" || opt == "HIN";
    }
}

// ---- One trait of a record -----------------------------------------------------

// Value xx of trait iq into the spread within the classes of each of its
// fixed effects; out of the way of the scan's own work, as few records
// come here.
[[gnu::noinline]] void add_to_spreads(Scan& s, std::int32_t iq, const base::Vec<double>& dvec, double xx) {
  const std::size_t at = static_cast<std::size_t>(iq - 1);
  const bool trend = at < s.about_trend.size() && !s.polynomial_covariables[at].empty() && !s.about_trend[at].full();
  std::vector<std::uint64_t> keys;
  for (std::int32_t j = 1; j <= numbers.nfix(iq); ++j) {
    const std::int32_t c1 = mudmap.fx_dcolno(j, iq);
    std::uint64_t key = static_cast<std::uint32_t>(truncated_code(dvec(c1)));
    if (mudmap.fx_interact(j, iq))
      key = key << 32 | static_cast<std::uint32_t>(truncated_code(dvec(mudmap.fx_dcolno2(j, iq))));
    s.within_at(j, iq).add(key, xx);
    if (trend) keys.push_back(key);
  }
  if (!trend) return;
  std::vector<double> x;
  for (const std::int32_t j : s.polynomial_covariables[at]) x.push_back(dvec(mudmap.cv_dcolno(j, iq)));
  s.about_trend[at].add(xx, keys.data(), x.data());
}


// Returns false when a zero covariable marked "IGN" ends the record.
bool process_trait(std::int32_t iq, const base::Vec<double>& dvec, std::string_view ddname) {
  Scan& s = *scan;
  const double xx = dvec(mudmap.tr_dcolno(iq));
  if (xx == static_cast<double>(datafile.missvalue(iq))) return true;
  for (std::int32_t j = 1; j <= numbers.ncov(iq); ++j) {
    const double zz = dvec(mudmap.cv_dcolno(j, iq));
    if (zz == 0.0) {
      const std::string_view opt = base::trim_right(model.covzer(j, iq));
      if (opt == "IGN") return false;
      if (opt.empty()) {
        auto& errl = errorlines.errl;
        errl.put(1, "TARSIL encountered a value of zero for \"" + trimmed(model.covar(j, iq)) + "\"");
        errl.put(2, "This may be a valid value or represent a missing value");
        errl.put(3, "You need to tell TARSIL how to treat this by setting ");
        errl.put(4, "SPECIAL option COVZER in your .par file !");
        const std::string trait = model.trait.allocated() && iq <= model.trait.ubound() ? trimmed(model.trait(iq)) : "";
        errl.put(5, "... the value is in " + datfile_record_place() + ", trait no. " + std::to_string(iq) + " \"" +
                        trait + "\"");
        errl.put(6, "... give the line COVZER " + trimmed(model.covar(j, iq)) +
                        " FIT (0 is a value) or IGN (0 means missing) in the SPECIAL block of \"" +
                        trimmed(filenames.parfile) + "\"");
        write_errlines(1, 6, true);
        throw ProgrammedStop("COVZER");
      }
    }
    accum_means(iq, j, kind_covariable, zz);
  }
  accum_means(iq, 0, kind_trait, xx);
  s.ii += 1;
  s.mmrec(iq) += 1;
  if (options.randreg) {
    for (std::int32_t j = 1; j <= numbers.nmeta(iq); ++j) {
      const double v = dvec(mudmap.mm_dcolno(j, iq));
      accum_means(iq, j, kind_control, v);
      accum_levels(iq, j, kind_control, v, model.rricontrol(j, iq));
    }
  }
  for (std::int32_t j = 1; j <= numbers.nfix(iq); ++j) {
    const std::int32_t c1 = mudmap.fx_dcolno(j, iq);
    if (mudmap.fx_interact(j, iq))
      accum_pair(iq, j, dvec(c1), dvec(mudmap.fx_dcolno2(j, iq)), model.fixed(j, iq));
    else
      accum_levels(iq, j, kind_fixed, dvec(c1), model.fixed(j, iq));
  }
  if (ClassSpread::takes(static_cast<std::uint64_t>(means.nrec(iq)))) add_to_spreads(s, iq, dvec, xx);
  for (std::int32_t j = 1; j <= numbers.nrand(iq); ++j) {
    const std::int32_t col = mudmap.rn_dcolno(j, iq);
    if (s.pedigree_based(j, iq)) {
      check_pedlist(iq, j, dvec(col), model.random(j, iq));
    } else if (col > 0) {
      accum_levels(iq, j, kind_random, dvec(col), model.random(j, iq));
    }
  }
  for (std::int32_t j = 1; j <= numbers.next(iq); ++j)
    accum_levels(iq, j, kind_extra, dvec(mudmap.ex_dcolno(j, iq)), model.extra(j, iq));
  if (options.weighted || weightedanal.prescale) accum_means(iq, 0, kind_weight, dvec(weightedanal.wt_dcolno(iq)));
  if (options.carry_tvar) accum_levels(iq, 1, kind_time, dvec(mudmap.peq_dcolno(iq)), ddname);
  return true;
}

// ---- The identity of the data ------------------------------------------------------

// The columns whose values make the identity of a record of trait iq (of
// every trait, when one line holds all traits): those that a term of the
// model reads, and in the trait-number layout the trait number. A value
// changed in any other column leaves the analysis as it was. A column that
// the model reads only as codes enters as the code the scan takes from it
// (968.3 is the code 968 of a fixed effect; an animal's identity is the
// nearest whole number), so that a value the analysis reads as the same
// code leaves the identity as it was; any other column enters with its
// value. Where the model reads every column of the record vector, every
// column enters in its order, which is the record's values taken whole.
struct KeyedColumn {
  std::int32_t col = 0;
  enum class Value : std::uint8_t { as_given, code, identity } value = Value::as_given;
};
std::vector<std::vector<KeyedColumn>> keyed_columns(std::int32_t mcol, bool all_traits) {
  using Value = KeyedColumn::Value;
  const std::int32_t nq = numbers.nq;
  // Per column: 0 not read, 1 as given, 2 a code, 3 an identity, 4 read in
  // more than one way (as given).
  std::vector<std::vector<std::uint8_t>> used(static_cast<std::size_t>(nq) + 1,
                                              std::vector<std::uint8_t>(static_cast<std::size_t>(std::max(mcol, 0)) + 1, 0));
  const auto mark = [&](std::int32_t q, std::int32_t c, std::uint8_t how) {
    if (c < 1 || c > mcol) return;
    std::uint8_t& u = used[static_cast<std::size_t>(all_traits ? 1 : q)][static_cast<std::size_t>(c)];
    u = u == 0 || u == how ? how : 4;
  };
  const auto in = [](const auto& a, std::int32_t i, std::int32_t t) {
    return a.allocated() && i >= a.lbound(1) && i <= a.ubound(1) && t >= a.lbound(2) && t <= a.ubound(2);
  };
  const auto in1 = [](const auto& a, std::int32_t t) { return a.allocated() && t >= a.lbound() && t <= a.ubound(); };
  for (std::int32_t q = 1; q <= nq; ++q) {
    if (!all_traits) mark(q, 1, 1);
    for (const base::Vec<std::int32_t>* v : {&mudmap.tr_dcolno, &mudmap.subject, &mudmap.peq_dcolno, &mudmap.sg_dcolno,
                                             &weightedanal.wt_dcolno, &weightedanal.wt_dcolno2})
      if (in1(*v, q)) mark(q, (*v)(q), 1);
    for (const base::Mat<std::int32_t>* m : {&mudmap.cv_dcolno, &mudmap.mm_dcolno})
      if (m->allocated())
        for (base::index_t j = m->lbound(1); j <= m->ubound(1); ++j)
          if (in(*m, static_cast<std::int32_t>(j), q)) mark(q, (*m)(j, q), 1);
    // Codes of fixed and extra effects, of the effects covariables nest in,
    // and of random effects: truncated toward zero as the scan takes them,
    // or, for an effect with relationships, an identity.
    for (const base::Mat<std::int32_t>* m : {&mudmap.fx_dcolno, &mudmap.fx_dcolno2, &mudmap.cv_nestcolno, &mudmap.ex_dcolno})
      if (m->allocated())
        for (base::index_t j = m->lbound(1); j <= m->ubound(1); ++j)
          if (in(*m, static_cast<std::int32_t>(j), q)) mark(q, (*m)(j, q), 2);
    const base::Mat<std::int32_t>& rn = mudmap.rn_dcolno;
    if (rn.allocated())
      for (base::index_t j = rn.lbound(1); j <= rn.ubound(1); ++j) {
        if (!in(rn, static_cast<std::int32_t>(j), q)) continue;
        const bool pedigree = in(model.covrand, static_cast<std::int32_t>(j), q) &&
                              (base::same_text(model.covrand(j, q), "NRM") || base::same_text(model.covrand(j, q), "SEX") ||
                               base::same_text(model.covrand(j, q), "HIN"));
        mark(q, rn(j, q), pedigree ? 3 : 2);
      }
  }
  std::vector<std::vector<KeyedColumn>> cols(static_cast<std::size_t>(nq) + 1);
  for (std::int32_t q = 0; q <= nq; ++q) {
    const auto& u = used[static_cast<std::size_t>(all_traits || q == 0 ? 1 : q)];
    std::int32_t count = 0;
    for (std::int32_t c = 1; c <= mcol; ++c) count += u[static_cast<std::size_t>(c)] != 0;
    std::vector<KeyedColumn> list;
    for (std::int32_t c = 1; c <= mcol; ++c) {
      const std::uint8_t how = u[static_cast<std::size_t>(c)];
      if (how == 0 && count < mcol && q >= 1) continue;
      list.push_back({c, q == 0 ? Value::as_given : how == 2 ? Value::code : how == 3 ? Value::identity : Value::as_given});
    }
    cols[static_cast<std::size_t>(q)] = std::move(list);
  }
  return cols;
}

// The value of a keyed column as it enters the identity of the data.
inline double keyed_value(const KeyedColumn& k, double x) {
  switch (k.value) {
    case KeyedColumn::Value::code: {
      const std::int32_t c = truncated_code(x);
      return c == std::numeric_limits<std::int32_t>::min() ? x : static_cast<double>(c);
    }
    case KeyedColumn::Value::identity: {
      const double r = nearest(x);
      return r >= 1.0 && r <= 2147483647.0 ? r : x;
    }
    default:
      return x;
  }
}

// ---- After the record loop -------------------------------------------------------

// The codes with a fraction, one note per column: how many records, and the
// first of them with its value and code.
void say_fractions(const Scan& s) {
  for (const FractionNote& n : s.fractions) {
    std::ostringstream value;
    value << n.first.value;
    errorlines.errl.put(1, "Warning: " + std::to_string(n.records) + (n.records == 1 ? " record" : " records") +
                               " of data file \"" + trimmed(filenames.datfile) + (n.records == 1 ? "\" gives \"" : "\" give \"") + n.column +
                               "\" a code with a fraction, cut to its whole part");
    errorlines.errl.put(2, " ... the first on " + n.first.where + ": " + value.str() + " is the code " +
                               std::to_string(n.code) + "; give whole numbers to have the codes read as written");
    write_errlines(1, 2, false);
  }
}

// The combined codes of every interaction, under the multiplier that its
// second column's largest code gives.
void store_pairs(Scan& s) {
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    for (std::int32_t j = 1; j <= numbers.nfix(t); ++j) {
      if (!mudmap.fx_interact(j, t)) continue;
      const PairSet& p = s.pair_at(j, t);
      // The record loop refuses the first record that makes them pass.
      if (p.count() > 0 && p.too_large()) codes_too_large(p, model.fixed(j, t), false);
      const std::int32_t mult = p.max_b() + 1;
      levels.fx_mult(j, t) = mult;
      levels.fx_nlev(j, t) = p.count();
      if (p.count() > 0) p.sorted_into(mult, levels.fx_codes.col(j, t));
    }
}

void random_effect_levels() {
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const std::string_view opt = base::trim_right(model.kovrnd(k));
    if (opt == "NRM" || opt == "SEX" || opt == "HIN") {
      const std::int32_t ii =
          (k <= pedigreelist.iranno.ubound()) ? pedigreelist.iranno(k) : 0;
      if (ii < 1 || ii > pedigreelist.nannew.ubound())
        throw ProgrammedStop("data_scan1st: random effect " + trimmed(model.krandom(k)) +
                             " has no relationship matrix");
      levels.rn_nlev(k, 1) = pedigreelist.nannew(ii);
    } else if (model.semiprnd.allocated() && k <= model.semiprnd.ubound() && model.semiprnd(k) != 0) {
      const std::string_view name = base::trim_right(model.krandom(k));
      if (name.find(parameters.intactsym) == std::string_view::npos) {
        levels.rn_nlev(k, 1) = 1;
      } else {
        // The structure is entered for the coefficients of the first level
        // only, so a spline nested within an effect would be penalised in
        // one level and counted in all.
        const std::string text = numbers.nq > 1 ? " nested semiparamet. regress. multivariate analysis"
                                                : " penalised spline nested within an effect: \"" +
                                                      std::string(name) + "\"";
        {
          const base::ScreenOnly screen_only;  // the log gets it after its date line
          std::cout << text << '\n';
        }
        open_trzlog(99);
        log_unit() << text << '\n';
        trz_notyet();
      }
    }
  }
}

void check_covariable_variation() {
  for (std::int32_t q = 1; q <= numbers.nq; ++q)
    for (std::int32_t j = 1; j <= numbers.ncov(q); ++j) {
      if (means.cv_min(j, q) != means.cv_max(j, q)) continue;
      auto& errl = errorlines.errl;
      errl.put(1, "No variation for covariable \"" + trimmed(model.covar(j, q)) + "\"");
      errl.set(2, base::list_line(" ... trait no.", q, "  value =", means.cv_min(j, q)));
      errl.put(3, "  -> need to omit this from model");
      // Where the value and the covariable were given.
      const std::string covar = trimmed(model.covar(j, q));
      const auto at = model.given_at.find(covar.substr(0, covar.find('(')));
      std::int32_t n = 3;
      errl.put(++n, " ... every record of the trait in data file \"" + trimmed(filenames.datfile) + "\" has this value");
      if (at != model.given_at.end()) errl.put(++n, " ... " + at->second);
      const bool stop = !(options.daredevil || options.bluponly);
      write_errlines(1, n, stop);
      if (stop) throw ProgrammedStop("No variation for covariable");
    }
}

}  // namespace scan1st

void data_scan1st() {
  using namespace scan1st;
  if (options.details) std::cout << base::list_line("Start \"DATA_SCAN1ST\" ");
  numbers.mobs = 0;
  Scan s;
  scan = &s;
  struct Reset {
    ~Reset() { scan1st::scan = nullptr; }
  } reset;
  const std::int32_t mcol = datfile_mcol();
  allocate_all(s);
  const std::string ddname = base::pad("time variable", 20);
  const std::int32_t nq = numbers.nq;
  const bool all_traits = options.equal_model && !datafile.renumber_iq;

  base::Vec<double> dvec("dvec");
  allocate_group("alloc dvec-data", "a record", [&] { dvec.allocate(std::max(mcol, 1)); });
  open_datfile(1);
  numbers.nsubject = -1;
  // The distinct covariable values are collected on the way, which saves a
  // second pass over the data.
  CovalueCollector covalues;
  // The identity of the data: the values of every record used (the
  // records a pass skips are not, so that the data held in memory, which
  // hold no skipped record, have the identity of the file).
  base::Checksum identity;
  std::int64_t nused = 0;
  const std::vector<std::vector<KeyedColumn>> keyed = keyed_columns(mcol, all_traits);
  for (;;) {
    std::int32_t iq = 1;
    bool llskip = false, endfil = false;
    getrec_dvec(dvec, mcol, 1, datafile.ndatrec, datafile.ndatsub, iq, llskip, endfil);
    if (endfil) break;
    if (llskip) continue;
    ++nused;
    for (const KeyedColumn& k : keyed[static_cast<std::size_t>(iq >= 1 && iq <= nq ? iq : 0)])
      identity.add(keyed_value(k, dvec(k.col)));
    // Subject of the record.
    if (mudmap.subject(iq) < 0) {
      close_subject();
      s.nn += 1;
    } else {
      const std::int32_t sq = options.equal_model ? 1 : iq;
      if (dvec(mudmap.subject(sq)) != static_cast<double>(s.nn)) reset_subject(sq, mcol, dvec);
    }
    // Records of all traits carry every trait; any other record its own.
    const std::int32_t q1 = all_traits ? 1 : iq, q2 = all_traits ? nq : iq;
    for (std::int32_t q = q1; q <= q2; ++q)
      if (!process_trait(q, dvec, ddname)) break;
    covalues.add(dvec.data(), iq);
    if (options.nreconly && datafile.ndatsub == datafile.nr_only) break;
  }
  close_subject();
  numbers.nsubject += 1;
  datafile.scanned_records = nused;
  datafile.scanned_checksum = identity.value();
  // Skipped records are counted in this pass only, not again in the pass
  // that collects the covariable values.
  options.countskip = false;
  say_fractions(s);
  s.fx.store(levels.fx_nlev, levels.fx_codes);
  store_pairs(s);
  s.rn.store(levels.rn_nlev, levels.rn_codes);
  if (levels.ex_maxlev > 0) s.ex.store(levels.ex_nlev, levels.ex_codes);
  if (options.randreg) s.mm.store(levels.mm_nlev, levels.mm_codes);
  if (options.carry_tvar) s.tv.store(levels.tv_nlev, levels.tv_codes);

  log_note(base::list_line("No. of \"subjects\" in data", numbers.nsubject));
  if (numbers.nsubject < 1 && options.dat_incore) {
    errorlines.errl.put(1, "Data storage in core set - but no. of subjects not determined");
    errorlines.errl.put(2, " -> to fix: try specifying SUBJ code explicitly ");
    write_errlines(1, 2, true);
    throw ProgrammedStop("no subjects");
  }
  covalues.finish();
  close_datfile(1);
  dvec.deallocate();
  calculate_means(s);

  random_effect_levels();
  check_covariable_variation();

  log_note(base::list_line("Most records of one subject:", numbers.mobs));
  numbers.mobx = std::min(numbers.mobs, 399);
  options.countskip = false;
  if (options.randreg) mm2ages();
  if (options.details) {
    if (options.carry_tvar) {
      std::cout << base::list_line(
          "tv_levels", std::span<const std::int32_t>(levels.tv_nlev.data(),
                                                     static_cast<std::size_t>(levels.tv_nlev.size())));
      for (std::int32_t q = 1; q <= nq; ++q)
        std::cout << base::list_line(
            "tv_codes", std::span<const std::int32_t>(levels.tv_codes.col(1, q),
                                                      static_cast<std::size_t>(levels.tv_nlev(1, q))));
    }
    std::cout << base::list_line("END data_scan1st");
  }
  if (options.verbose)
    std::cout << base::list_line("Maximum no. of records/individual =", numbers.mobs, 399);
}

}  // namespace tarsil
