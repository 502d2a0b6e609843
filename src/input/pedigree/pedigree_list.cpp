// The animal identity list: identities of the data and of the pedigree
// file, sorted, with parents, sex codes, inbreeding, genetic-group
// proportions and single-step animal types.
#include "input/pedigree/pedigree_list.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/memory.h"
#include "base/stops.h"
#include "base/text.h"
#include "base/whole_files.h"
#include "input/pedigree/pedfile.h"
#include "input/pedigree/peds_data.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/singlestep.h"

namespace tarsil {

namespace pedlist {

using pedfile::free_line;

std::int32_t list_capacity() {
  std::int64_t c = 1999999;
  if (options.bluponly) {
    c = 3999998;
  } else if (options.solvitonly || options.s2step || options.s5step) {
    c = 399999800;
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(c, numbers.ibig));
}

[[noreturn]] void toomany_animals(std::int32_t capacity) {
  errorlines.errl.set(1, free_line("**** Too many animals in pedigree - current max. is", {capacity}));
  write_errlines(1, 1, true);
  throw ProgrammedStop("exit \"TARSIL\"");
}

void IdentityCollector::add_list(std::int32_t id) {
  if (id < 1 || id > numbers.ibig) {
    errorlines.errl.set(1, free_line("Error reading pedigrees : invalid animal ID", {id}));
    write_errlines(1, 1, true);
  }
  // Identities arriving in ascending order are appended to the sorted part
  // at once.
  if (sorted_ == ids_.size() && (sorted_ == 0 || id > ids_.back())) {
    ids_.push_back(id);
    ++sorted_;
    return;
  }
  if (sorted_ == ids_.size() && id == ids_.back()) return;
  ids_.push_back(id);
  // Keep the unsorted tail no longer than the sorted part (and not beyond
  // a few million), so that memory stays proportional to the distinct
  // identities.
  if (ids_.size() - sorted_ > std::max<std::size_t>(sorted_, std::size_t{1} << 22)) settle();
}

std::int64_t IdentityCollector::settle() {
  if (sorted_ < ids_.size()) {
    auto mid = ids_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    const auto [lo, hi] = std::minmax_element(mid, ids_.end());
    const std::int64_t low = *lo, range = std::int64_t{*hi} - low + 1;
    const std::int64_t count = ids_.end() - mid;
    if (range <= 4 * count + 64) {
      // Identities within a few times their number: marked by identity and
      // read back ascending, which is what sorting them gives.
      std::vector<char> held(static_cast<std::size_t>(range), 0);
      for (auto it = mid; it != ids_.end(); ++it) held[static_cast<std::size_t>(*it - low)] = 1;
      auto out = mid;
      for (std::int64_t k = 0; k < range; ++k)
        if (held[static_cast<std::size_t>(k)]) *out++ = static_cast<std::int32_t>(low + k);
      ids_.erase(out, ids_.end());
    } else {
      std::sort(mid, ids_.end());
      ids_.erase(std::unique(mid, ids_.end()), ids_.end());
    }
    std::inplace_merge(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(sorted_), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    sorted_ = ids_.size();
  }
  if (static_cast<std::int64_t>(ids_.size()) > capacity_) toomany_animals(capacity_);
  return static_cast<std::int64_t>(ids_.size());
}

void IdentityCollector::store() {
  const std::int64_t n = settle();
  pedigreelist.idvec.allocate(0, n);
  pedigreelist.idvec(0) = numbers.ibig;
  std::copy(ids_.begin(), ids_.end(), pedigreelist.idvec.ptr(1));
  numbers.nanim = static_cast<std::int32_t>(n);
  std::vector<std::int32_t>().swap(ids_);
  sorted_ = 0;
}

void ped_check(std::span<const std::int32_t> ivec, std::int64_t line) {
  const std::int32_t a = ivec[0], s = ivec[1], d = ivec[2];
  const std::int32_t g = options.siremgd && ivec.size() > 3 ? ivec[3] : 0;
  const std::int32_t big = numbers.ibig;
  std::vector<std::string> faults;
  std::string what, remedy;  // of the first fault that counts
  auto record = [&]() {
    std::string t;
    char buf[32];
    for (std::int32_t v : ivec) {
      std::snprintf(buf, sizeof buf, "%12d", v);
      t += buf;
    }
    return t;
  };
  auto fails = [&](const char* text, std::string values, bool counts, const char* said = "", const char* give = "") {
    faults.push_back(std::string(text) + values);
    if (counts && what.empty()) {
      what = said;
      remedy = give;
    }
  };
  auto asd = [&]() { return free_line("", {a, s, d}).substr(1); };
  auto one = [&](std::int32_t v) { return free_line("", {v}).substr(1); };
  const char* renumber = "-> number the animals so that parents come first (for example by birth date)";
  const char* own_parent = "-> an animal cannot be its own parent: give its parents' codes, 0 where unknown";
  if (a < 1 || a > big) fails("Invalid animal ID", one(a), false);
  if (s < 0 || s > big) fails("Invalid sire ID  ", one(s), true, "a sire code is not from 0 to 2147483647",
                              "-> give the sire's code, 0 where unknown");
  if (d < 0 || d > big) fails("Invalid dam ID   ", one(d), true, "a dam code is not from 0 to 2147483647",
                              "-> give the dam's code, 0 where unknown");
  if (options.siremgd) {
    if (g < 0 || g > big) fails("Invalid MGDam ID   ", one(g), true, "a granddam code is not from 0 to 2147483647",
                                "-> give the granddam's code, 0 where unknown");
    if (a < g) fails("Animal ID smaller than MGD ID", record(), true, "the granddam's code is larger than the animal's", renumber);
    if (a == g) fails("Animal and MGD ID identical", record(), true, "the animal is its own granddam", own_parent);
    // Unknown ancestors (0) are no animal: two of them are not one animal.
    if (g >= 1 && s == g)
      fails("Sire and MGD ID identical", record(), true, "the sire is also the granddam", "-> give each ancestor its own code");
    if (g >= 1 && d == g)
      fails("MGS and MGD ID identical", record(), true, "the grandsire is also the granddam", "-> give each ancestor its own code");
  }
  if (a < s || a < d) fails("Animal ID smaller than parent ID", asd(), true, "a parent's code is larger than the animal's", renumber);
  if (a == s) fails("Animal and sire ID identical", asd(), true, "the animal is its own sire", own_parent);
  if (a == d) fails("Animal and dam ID identical ", asd(), true, "the animal is its own dam", own_parent);
  if (!options.selfing && !options.siremodel && s >= 1 && s == d) {
    fails("Sire and dam ID identical  ", asd(), !options.metafounder, "sire and dam are the same animal",
          "-> give two animals (0 for an unknown parent), or the run option --self for selfing");
  }
  if (what.empty()) return;
  std::int32_t n = 0;
  if (line > 0) {
    std::string ids = "animal " + std::to_string(a) + ", sire " + std::to_string(s) + ", " +
                      (options.siremodel ? "maternal grandsire " : "dam ") + std::to_string(d);
    if (options.siremgd) ids += ", granddam " + std::to_string(g);
    errorlines.errl.put(++n, "Pedigree file " + pedigree_record_place(line, a) + ": " + ids);
    errorlines.errl.put(++n, "... " + what);
    errorlines.errl.put(++n, remedy);
  }
  errorlines.errl.put(++n, "***** ERROR(S) in pedigree file");
  for (const std::string& f : faults) errorlines.errl.put(++n, f);
  write_errlines(1, n, true);
}

void sex_change(std::int32_t id, std::int32_t pos, std::int32_t code, base::Vec<std::int32_t>& isex, std::int64_t line,
                std::int32_t animal) {
  std::int32_t& have = isex(pos);
  if (have == 0) {
    have = code;
    return;
  }
  if (have == code) return;
  if (options.siremodel || options.selfing || options.metafounder) return;
  std::int32_t n = 0;
  if (line > 0) {
    // The line that gave the parent its other role, in the file the user
    // gave (a reduced copy holds the records in another order).
    UserPedigreeRecord other = user_pedigree_record(id, have == 1 ? 2 : 3);
    if (have == 2 && options.siremgd) {
      const UserPedigreeRecord g = user_pedigree_record(id, 4);
      if (g.line > 0 && (other.line == 0 || g.line < other.line)) other = g;
    }
    const std::string role = have == 1 ? "sire" : "dam";
    const std::string earlier = other.line > 0 ? "line " + std::to_string(other.line) + " as the " + role +
                                                     " of animal " + std::to_string(other.animal)
                                               : "an earlier line as a " + role;
    errorlines.errl.put(++n, "Pedigree file " + pedigree_record_place(line, animal) + ": animal " +
                                 std::to_string(animal) + " has " + std::to_string(id) + " as its " +
                                 (code == 1 ? "sire" : "dam") + ", " + earlier);
    errorlines.errl.put(++n, "-> give each parent one role, or the run option --self for selfing");
  }
  errorlines.errl.set(++n, free_line("***** ERROR in pedigree : Parent occurs as both sire & dam", {id}));
  write_errlines(1, n, true);
}

std::int32_t unknown_parent(std::int32_t code, std::int32_t column, std::int64_t line, std::int64_t& minus_ones) {
  if (code >= 0) return code;
  if (code == -1) {
    ++minus_ones;
    return 0;
  }
  static const char* const which[] = {"", "", "sire", "dam", "maternal grand-dam"};
  const char* parent = column >= 2 && column <= 4 ? which[column] : "parent";
  if (column == 3 && options.siremodel) parent = "maternal grandsire";
  errorlines.errl.put(1, "***** ERROR(S) in pedigree file");
  errorlines.errl.set(2, free_line((std::string("Invalid ") + parent + " ID").c_str(), {code}));
  errorlines.errl.put(3, "... file \"" + filenames.pedfile + "\", line " + std::to_string(line) + ", item " +
                             std::to_string(column) + ": give 0 (or -1) for an unknown parent, or the parent's code");
  write_errlines(1, 3, true);
  throw ProgrammedStop("invalid parent ID");  // not reached: write_errlines stops
}

// With sex codes every animal needs a record of its own, every sire must
// be a male (1) and every dam a female (2). Sire models, selfing and
// metafounders let one animal stand in both places.
void check_parent_sexes(const std::vector<std::int64_t>& line_of) {
  if (line_of.empty() || options.siremodel || options.selfing || options.metafounder) return;
  const PedigreelistBlock& pl = pedigreelist;
  const std::string file = "Pedigree file \"" + filenames.pedfile + "\"";
  for (std::int32_t a = 1; a <= numbers.nanim; ++a) {
    const std::int64_t line = line_of[static_cast<std::size_t>(a)];
    if (line < 1) continue;
    for (std::int32_t role = 1; role <= 2; ++role) {
      const std::int32_t p = role == 1 ? pl.jdvec(a) : pl.kdvec(a);
      if (p < 1) continue;
      const char* who = role == 1 ? "sire" : "dam";
      const std::int64_t own = line_of[static_cast<std::size_t>(p)];
      if (own < 1) {
        errorlines.errl.put(1, file + ", line " + std::to_string(line) + ": the " + who + " " +
                                   std::to_string(pl.idvec(p)) + " of animal " + std::to_string(pl.idvec(a)) +
                                   " has no line of its own, so no sex code");
        errorlines.errl.put(2, "-> with +SEX every animal needs a line with its sex code: give the " + std::string(who) +
                                   " one");
        write_errlines(1, 2, true);
      }
      if (pl.jsex(p) == role) continue;
      errorlines.errl.put(1, file + ", line " + std::to_string(line) + ": the " + who + " " +
                                 std::to_string(pl.idvec(p)) + " of animal " + std::to_string(pl.idvec(a)) +
                                 " has sex code " + std::to_string(pl.jsex(p)) + " (line " + std::to_string(own) + ")");
      errorlines.errl.put(2, std::string("-> every sire must be a male (1), every dam a female (2): give the ") + who +
                                 " code " + std::to_string(role) + " or correct the animal's parents");
      write_errlines(1, 2, true);
    }
  }
  // An animal of the data that is no parent and has no line.
  for (std::int32_t a = 1; a <= numbers.nanim; ++a) {
    if (line_of[static_cast<std::size_t>(a)] >= 1) continue;
    errorlines.errl.put(1, file + ": animal " + std::to_string(pl.idvec(a)) +
                               " (of the data) has no line of its own, so no sex code");
    errorlines.errl.put(2, "-> with +SEX every animal needs a line with its sex code: give it one");
    write_errlines(1, 2, true);
  }
}

void note_unknown_parents(std::int64_t minus_ones) {
  if (minus_ones < 1 || pedigreelist.minus_ones_noted) return;
  pedigreelist.minus_ones_noted = true;
  errorlines.errl.put(1, "Pedigree file \"" + filenames.pedfile + "\": " + std::to_string(minus_ones) +
                             (minus_ones == 1 ? " parent code -1 read" : " parent codes -1 read") +
                             " as unknown parent (0)");
  write_errlines(1, 1, false);
}

void check_group_sum(const GroupShare& own, const GroupShare& sire, const GroupShare& dam, std::int64_t line) {
  const double scale = geneticgroups.ggscale;
  const std::int32_t ngg = std::max(geneticgroups.nggroups, 1);
  if (!(scale > 0.0) || !own.recorded || (sire.id > 0 && !sire.recorded) || (dam.id > 0 && !dam.recorded)) return;
  // What each parent passes on, in units of the scale: half its own sum,
  // or for an unknown parent nothing (no group) or half the whole (its
  // group).
  const auto passed = [&](const GroupShare& p) {
    return p.id > 0 ? std::vector<double>{0.5 * p.sum} : std::vector<double>{0.0, 0.5 * scale};
  };
  std::vector<double> allowed;
  for (const double a : passed(sire))
    for (const double b : passed(dam))
      if (std::find(allowed.begin(), allowed.end(), a + b) == allowed.end()) allowed.push_back(a + b);
  std::sort(allowed.begin(), allowed.end());
  // Each value is a proportion times the scale made a whole number: the
  // sums may miss by up to one for every group.
  for (const double v : allowed)
    if (std::fabs(own.sum - v) <= static_cast<double>(ngg)) return;
  const auto text = [](double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.10g", x);
    return std::string(buf);
  };
  const auto parent = [&](const char* role, const GroupShare& p) {
    return std::string(role) + (p.id > 0 ? " " + std::to_string(p.id) + ": " + text(p.sum) : std::string(" unknown"));
  };
  std::string may;
  for (std::size_t k = 0; k < allowed.size(); ++k)
    may += (k == 0 ? "" : k + 1 == allowed.size() ? " or " : ", ") + text(allowed[k]);
  auto& errl = errorlines.errl;
  errl.put(1, "Pedigree file " + pedigree_record_place(line, own.id) +
                  ": the genetic-group proportions of animal " + std::to_string(own.id) + " sum to " + text(own.sum) +
                  " (scale " + text(scale) + ")");
  errl.put(2, " ... its parents (" + parent("sire", sire) + ", " + parent("dam", dam) + ") give " + may +
                  ": an animal has half the proportions");
  errl.put(3, "     of each parent, an unknown parent none (no group) or the whole scale (its group)");
  errl.put(4, " ... give each animal's proportions times the scale (GENGROUPS line, else 1000), half those of each parent");
  write_errlines(1, 4, true);
  throw ProgrammedStop("genetic-group proportions");  // not reached: write_errlines stops
}

void check_group_value(std::int32_t value, std::int64_t line, std::int32_t animal, std::int32_t item,
                       std::int32_t group) {
  if (value >= 0 && value <= geneticgroups.ggscale) return;
  // Only the sum of an animal's proportions is checked against its
  // parents': each one must be a share of the scale.
  errorlines.errl.put(1, "Pedigree file " + pedigree_record_place(line, animal) + ", item " + std::to_string(item) +
                             ": genetic group proportion " + std::to_string(value) + " is not from 0 to the scale");
  errorlines.errl.put(2, "... animal " + std::to_string(animal) + ", group " + std::to_string(group) + ", scale " +
                             std::to_string(std::lround(geneticgroups.ggscale)));
  errorlines.errl.put(3, "-> give the animal's share of genes from each group times the scale, "
                         "each from 0 to the scale");
  write_errlines(1, 3, true);
}

// Starts SumPedigree.out afresh with its head and the list of input files.
// The summary is staged: the pruning and the relationship inverses add
// their parts, and the file goes in place whole when the last part is
// written (gen_inverses).
void start_summary(std::string_view title) {
  base::StagedPart out(filenames.sumpedfile, base::StagedStart::fresh);
  write_trzhead(out, title, static_cast<std::int32_t>(title.size()));
  write_trzfiles(out);
  out.close_part();
}

void append_summary(const std::string& text) {
  base::StagedPart out(filenames.sumpedfile);
  out << text;
  out.close_part();
}

// A record the pre-processed layout does not fit: the option is named as
// the cause before the reader's own line, which ends the run.
void say_preprocessed() {
  errorlines.errl.put(1, "Run option \"--ppproc\": pedigree file \"" + std::string(base::trim_right(filenames.pedfile)) +
                             "\" is read as a pre-processed one, five values a line:");
  errorlines.errl.put(2, "... animal, sire and dam as running numbers of the file (parents first), the inbreeding");
  errorlines.errl.put(3, "... coefficient and the Mendelian-sampling variance: give such a file, or leave out \"--ppproc\"");
  write_errlines(1, 3, false);
}

// Fills column 1 of the pruned copies from a pedigree whose records hold
// identity, sire and dam as running numbers, inbreeding and the Mendelian-
// sampling coefficient.
void preprocessed() {
  open_pedfile(1);
  std::int32_t count = 0;
  try {
    base::FreeReader& in = pedfile_unit();
    while (in.next_record()) {
      in.require_items(5);
      if (count == numbers.ibig) throw ProgrammedStop("Too many records in the pre-processed pedigree file");
      ++count;
    }
  } catch (const InternalFault&) {
    throw;
  } catch (const ProgrammedStop&) {
    say_preprocessed();
    throw;
  }
  if (options.verbose) std::cout << free_line("No. of animals in pedigree file =", {count}) << '\n';
  if ((options.solvitonly || options.s2step || options.s5step) && count > 399999800) {
    errorlines.errl.set(1, free_line(" Too many animals - Max. allowed is", {399999800}));
    write_errlines(1, 1, true);
  } else if (!options.solvitonly && count > 1999999) {
    open_trzlog(99);
    errorlines.errl.set(1, free_line(" Too many animals - Max. allowed is", {1999999}));
    write_errlines(1, 1, true);
  }
  set_iranno();
  std::int32_t nrel = 0;
  for (base::index_t k = 1; k <= pedigreelist.iranno.ubound(); ++k) nrel = std::max(nrel, pedigreelist.iranno(k));
  const std::int32_t ncol = std::max(nrel, 1);
  pedigreelist.idwec.assign(count, ncol, 0);
  pedigreelist.jdwec.assign(count, ncol, 0);
  pedigreelist.kdwec.assign(count, ncol, 0);
  nnrminverse.inbrset.assign(1, ncol, false);
  pedigreelist.nannew.assign(1, ncol, count);
  if (options.simulonly) {
    nnrminverse.inbreed.assign(count, ncol, 0.0);
  } else {
    nnrminverse.nrmdiag.assign(1, count, 0.0);
  }
  rewind_pedfile(1);
  numbers.nanim = 0;
  base::FreeReader& in = pedfile_unit();
  try {
    while (numbers.nanim < count && in.next_record()) {
      in.require_items(5);
      const std::int32_t n = ++numbers.nanim;
      const std::int32_t id = in.item_int32(1), s = in.item_int32(2), d = in.item_int32(3);
      // Parents are positions in this file: a parent must come before its
      // offspring.
      if (s < 0 || s >= n) in.fail_item(2, "sire " + std::to_string(s) + " is not a record before this one");
      if (d < 0 || d >= n) in.fail_item(3, "dam " + std::to_string(d) + " is not a record before this one");
      // The data's codes are looked up among the identities: they rise
      // from line to line, each an animal code.
      if (id < 1) in.fail_item(1, "animal " + std::to_string(id) + " is not a code from 1 to 2147483647");
      if (n > 1 && id <= pedigreelist.idwec(n - 1, 1))
        in.fail_item(1, "animal " + std::to_string(id) + " does not follow animal " +
                            std::to_string(pedigreelist.idwec(n - 1, 1)) + " of the line before: the codes must rise");
      if (in.item_count() > 5)
        in.fail_item(6, "\"" + std::string(in.item_text(6)) + "\" after the five values of a line");
      // An inbreeding coefficient is a probability; the Mendelian-sampling
      // variance of an animal is above 0 and at most 1 (a founder's).
      const double f = in.item_real(4), msv = in.item_real(5);
      if (!(f >= 0.0 && f <= 1.0))
        in.fail_item(4, "inbreeding coefficient " + std::string(base::trim(base::list_line(f))) + " is not from 0 to 1");
      if (!(msv > 0.0 && msv <= 1.0))
        in.fail_item(5, "Mendelian-sampling variance " + std::string(base::trim(base::list_line(msv))) +
                              " is not above 0 and at most 1");
      pedigreelist.idwec(n, 1) = id;
      pedigreelist.jdwec(n, 1) = s;
      pedigreelist.kdwec(n, 1) = d;
      if (options.simulonly) {
        nnrminverse.inbreed(n, 1) = f;
      } else {
        nnrminverse.nrmdiag(n) = msv;
      }
      if (numbers.nanim % 100000 == 0) std::cout << free_line(" at", {numbers.nanim}) << '\n';
    }
  } catch (const InternalFault&) {
    throw;
  } catch (const ProgrammedStop&) {
    say_preprocessed();
    throw;
  }
  close_pedfile(1);
  nnrminverse.inbrset(1) = true;
  std::cout << " pedigree file preprocessed " << base::trim_right(filenames.pedfile) << '\n';
  if (numbers.nanim != count) {
    ScreenAndLog() << " Failed to read pre-processed pedigree file properly\n"
              << free_line("  expected     ", {count}) << "  records\n"
              << free_line("  stopped after", {numbers.nanim}) << "  records\n";
    stoptarsil();
  }
}

// The genetic-group plausibility check.
void check_group_proportions() {
  if (!geneticgroups.ggrpeds) return;
  if (options.details) {
    std::cout << free_line("nggroups, maxngg1", {geneticgroups.nggroups, geneticgroups.maxngg1}) << '\n';
  }
  if (numbers.nanim < 1 || !geneticgroups.gprops_all.allocated() || geneticgroups.nggroups < 1) return;
  std::int64_t n1 = 0, n2 = 0;
  for (std::int32_t a = 1; a <= numbers.nanim; ++a) {
    const double p = geneticgroups.gprops_all(1, a);
    if (p == 1.0 / geneticgroups.ggscale) ++n1;
    if (p == 2.0 / geneticgroups.ggscale) ++n2;
  }
  if (n1 + n2 == numbers.nanim) {
    errorlines.errl.put(1, "Reading genetic group proportions from pedigree file - something wrong?");
    errorlines.errl.put(2, "-> Proportions for 1st groups equal to 1/scale or 2/scale factor!!");
    write_errlines(1, 2, true);
  }
}

// Positions in the identity list of the identities of the second pass. A
// list whose identities lie within a few times its length is looked up in
// a table by identity; any other list, and every identity the table does
// not hold, through find_anim (which stops on one that is not listed).
class ListPositions {
 public:
  ListPositions() {
    const std::int32_t n = numbers.nanim;
    if (n < 1) return;
    const base::Vec<std::int32_t>& idvec = pedigreelist.idvec;
    low_ = idvec(1);
    const std::int64_t range = std::int64_t{idvec(n)} - low_ + 1;
    if (range > 4 * std::int64_t{n} + 1024) return;
    table_.assign(static_cast<std::size_t>(range), 0);
    for (std::int32_t p = 1; p <= n; ++p) table_[static_cast<std::size_t>(idvec(p) - low_)] = p;
  }
  std::int32_t operator()(std::int32_t id) const {
    const std::int64_t k = std::int64_t{id} - low_;
    if (k >= 0 && k < static_cast<std::int64_t>(table_.size())) {
      const std::int32_t p = table_[static_cast<std::size_t>(k)];
      if (p > 0) return p;
    }
    std::int32_t pos = 0;
    find_anim(id, pos, true);
    return pos;
  }

 private:
  std::int32_t low_ = 0;
  std::vector<std::int32_t> table_;
};

// Whether a single-step animal type is read from column midin.
bool reads_animal_type() {
  return singlestep.krndgin > 0 || (options.s5step && singlestep.krndmark > 0) ||
         (options.s2step && options.hinvonly);
}

}  // namespace pedlist

std::int32_t pedigree_columns_extra() {
  const std::int32_t kidin = options.siremgd ? 4 : 3;
  // A sex code right after the identities, and then the column of an
  // animal type: each takes its own column, in the order of the PEDS line
  // (+SEX +GGRP: sex, the column before the group proportions, the
  // proportions).
  const std::int32_t sex = pedigreelist.sexpredef && pedigreelist.ivarsex == kidin + 1 ? 1 : 0;
  // The animal type of single-step runs; a marker effect of SNP-BLUP
  // (--snpb) has its genotypes elsewhere and reads no type.
  if (singlestep.krndgin > 0 || (options.s5step && singlestep.krndmark > 0) || (options.hinvonly && options.s2step))
    return sex + 1;
  if (geneticgroups.ggrpeds) return sex + 1;
  return sex;
}

void find_anim(std::int32_t id, std::int32_t& pos, bool stop) {
  pos = 0;
  const std::int32_t n = numbers.nanim;
  const base::Vec<std::int32_t>& idvec = pedigreelist.idvec;
  // The codes of the list on either side of an absent one (none outside).
  std::int32_t below = 0, above = 0;
  const bool inside = n >= 1 && id >= idvec(1) && id <= idvec(n);
  if (inside) {
    const std::int32_t* first = idvec.ptr(1);
    const std::int32_t* hit = std::lower_bound(first, first + n, id);
    if (*hit == id) {
      pos = static_cast<std::int32_t>(hit - first) + 1;
      return;
    }
    below = *(hit - 1);
    above = *hit;
  }
  if (!stop) return;
  // Every code looked up with stop is one of the pedigree or the data that
  // the list was built from.
  const std::string list = " (" + std::to_string(n) + " animals" +
                           (n >= 1 ? ", codes " + std::to_string(idvec(1)) + " to " + std::to_string(idvec(n)) : std::string()) +
                           ")";
  errorlines.errl.put(1, "Animal code " + std::to_string(id) + " is not in the list of the animals of the pedigree and the data");
  errorlines.errl.put(2, inside ? "... it would lie between the codes " + std::to_string(below) + " and " +
                                      std::to_string(above) + " of the list" + list
                                : "... it lies outside the list" + list);
  errorlines.errl.put(3, "... was the pedigree or the data file changed while the run read it?");
  write_errlines(1, 3, true);
}

void ginit_list() {
  pedlist::start_summary("Summary of Information about \"Relationship\" matrices");
}

namespace pedlist {

namespace {

// The columns of a pedigree record that the identity list reads, and how
// its second pass gets the records.
struct RecordShape {
  std::int32_t kidin = 3;  // identities: animal, sire, dam (and granddam)
  std::int32_t midin = 3;  // integer columns: the identities and the extra columns
  // The second pass takes the identity columns kept from the first when it
  // reads nothing else (no inbreeding or group columns).
  bool replay = true;
};

RecordShape record_shape() {
  RecordShape shape;
  shape.kidin = options.siremgd ? 4 : 3;
  shape.midin = shape.kidin + pedigree_columns_extra();
  shape.replay = !pedigreelist.inbrpredef && !geneticgroups.ggrpeds;
  return shape;
}

// The records of the first pass that the second one replays: midin values
// a record and the line of each.
struct KeptRecords {
  std::vector<std::int32_t> values;
  std::vector<std::int64_t> lines;
};

// The lines of the animals' records that the checks after the second pass
// take (0 for an animal without a record of its own).
struct RecordLines {
  std::vector<std::int64_t> group;  // for the check of its group proportions against its parents'
  std::vector<std::int64_t> sex;    // for the check of its parents' sexes
};

// Gathers the identities of the animals of the data (pedigree-based effects
// only) into the list and returns them, kept to find out whether the
// pedigree file holds any of them; none when only relationship inverses
// are formed.
std::vector<std::int32_t> data_identities(IdentityCollector& list, const base::Format& fmt) {
  std::vector<std::int32_t> in_data;
  if (options.hinvonly) return in_data;
  std::int32_t previous = -99;
  peds_data::pass(1, false, [&](const base::Vec<double>& dvec, std::int32_t iq) {
    if (numbers.krand > 0) peds_data::check_trait(iq);
    for (std::int32_t r = 1; r <= numbers.krand; ++r) {
      if (!base::same_text(model.kovrnd(r), "NRM")) continue;
      for (int second = 0; second < (options.sigam ? 2 : 1); ++second) {
        const std::int32_t k = second ? model.kranno2(r, iq) : model.kranno(r, iq);
        if (k <= 0) continue;
        const std::int32_t id = peds_data::effect_identity(dvec, mudmap.rn_dcolno(k, iq), model.random(k, iq));
        if (id != previous) {
          list.add_list(id);
          previous = id;
        }
      }
    }
  });
  peds_data::close(1);
  const std::int64_t ndata = list.settle();
  in_data = list.identities();
  if (options.details) std::cout << free_line("No. of animal IDs in data file =", {ndata}) << '\n';
  append_summary(fmt("No. of animal IDs in data file =", ndata));
  return in_data;
}

// The records of the first pass: the file read whole when the second pass
// replays them (their leading values only), else record by record.
class FirstPassRecords {
 public:
  FirstPassRecords(const RecordShape& shape, KeptRecords& kept) : midin_(shape.midin), columns_(pedfile::columns_read()) {
    if (shape.replay) {
      all_.emplace(pedfile::read_pedfile_records(midin_));
      kept.values.reserve(static_cast<std::size_t>(all_->size()) * static_cast<std::size_t>(midin_));
      kept.lines.reserve(static_cast<std::size_t>(all_->size()));
    } else {
      open_pedfile(1);
    }
  }
  bool next() {
    if (!all_) return pedfile_unit().next_record();
    if (q_ >= all_->size()) return false;
    held_.emplace(all_->at(q_++));
    return true;
  }
  // The leading values of the record in hand, into ivec.
  void read(std::vector<std::int32_t>& ivec) {
    if (all_) {
      held_->require_items(midin_);
      for (std::int32_t j = 0; j < midin_; ++j) ivec[static_cast<std::size_t>(j)] = held_->item_int32(j + 1);
    } else {
      base::FreeReader& in = pedfile_unit();
      in.require_items(midin_);
      for (std::int32_t j = 0; j < midin_; ++j) ivec[static_cast<std::size_t>(j)] = in.item_int32(j + 1);
    }
  }
  // The columns the second pass reads after those of read, checked here,
  // before the arrays they fill are sized by their number.
  void require_columns() const {
    if (all_) return;  // the records replayed hold no columns after the integer ones
    const base::FreeReader& in = pedfile_unit();
    if (in.item_count() < columns_) short_record(in.item_count(), in.line_number());
  }
  std::int64_t line_number() { return all_ ? held_->line_number() : pedfile_unit().line_number(); }

 private:
  // A record without the inbreeding coefficient or the group proportions
  // that the PEDS line gives every record.
  [[noreturn]] void short_record(std::int32_t held, std::int64_t line) const {
    std::string what;
    if (pedigreelist.inbrpredef)
      what = "the inbreeding coefficient (+INBR)" +
             std::string(columns_ > midin_ + 1 ? " and after it the sex code (+SEX)" : "");
    else
      what = "the proportions of " + std::to_string(geneticgroups.nggroups) + " genetic groups (+GGRP " +
             std::to_string(geneticgroups.nggroups) + ")";
    errorlines.errl.put(1, "Pedigree file \"" + filenames.pedfile + "\", line " + std::to_string(line) + ": the record holds " +
                               std::to_string(held) + " values, and each record takes " + std::to_string(columns_));
    errorlines.errl.put(2, " ... " + std::to_string(midin_) + " integer columns (the identities first), then " + what);
    errorlines.errl.put(3, " -> give every record all its values, or on the PEDS line the columns the records hold");
    write_errlines(1, 3, true);
    throw ProgrammedStop("exit \"TARSIL\"");  // not reached: write_errlines stops
  }
  std::int32_t midin_, columns_;
  std::optional<pedfile::PedRecords> all_;
  std::int64_t q_ = 0;
  std::optional<pedfile::PedRecords::Record> held_;
};

// First pass over the pedigree file: checks the records, gathers their
// identities into the list and keeps the records the second pass replays.
// Stops when the file holds none of the animals of the data (in_data,
// released at the end).
void first_pass(const RecordShape& shape, std::vector<std::int32_t>& ivec, IdentityCollector& list,
                std::vector<std::int32_t> in_data, KeptRecords& kept) {
  const std::int32_t kidin = shape.kidin;
  std::int32_t nrec = 0;
  std::int64_t minus_ones = 0;
  bool data_linked = false;
  {
    FirstPassRecords records(shape, kept);
    while (records.next()) {
      try {
        records.read(ivec);
      } catch (const InternalFault&) {
        throw;  // a fault of the program, not of the file
      } catch (const ProgrammedStop& e) {
        errorlines.errl.put(1, "Read error encountered for pedigree file ");
        errorlines.errl.set(2, free_line(" ... no. of records read so far =", {nrec}));
        errorlines.errl.put(3, e.text());
        write_errlines(1, 3, true);
      }
      records.require_columns();
      const std::int64_t line_no = records.line_number();
      for (std::int32_t j = 1; j < kidin; ++j)
        ivec[static_cast<std::size_t>(j)] = unknown_parent(ivec[static_cast<std::size_t>(j)], j + 1, line_no, minus_ones);
      ++nrec;
      if (options.verbose && nrec % 100000 == 0) std::cout << free_line("   pedigree: at", {nrec}) << '\n';
      ped_check(ivec, line_no);
      if (!in_data.empty() && !data_linked) {
        for (std::int32_t j = 0; j < kidin && !data_linked; ++j)
          data_linked = std::binary_search(in_data.begin(), in_data.end(), ivec[static_cast<std::size_t>(j)]);
      }
      if (shape.replay) {
        kept.values.insert(kept.values.end(), ivec.begin(), ivec.end());
        kept.lines.push_back(line_no);
      }
      list.add_list(ivec[0]);
      for (std::int32_t j = 1; j < kidin; ++j) {
        if (ivec[static_cast<std::size_t>(j)] != 0) list.add_list(ivec[static_cast<std::size_t>(j)]);
      }
    }
  }
  note_unknown_parents(minus_ones);
  if (!in_data.empty() && nrec > 0 && !data_linked) peds_data::none_in_pedigree(static_cast<std::int64_t>(in_data.size()));
  std::vector<std::int32_t>().swap(in_data);
}

// Moves the identities gathered into the list of the run and reports their
// number.
void store_identities(IdentityCollector& list, const base::Format& fmt) {
  list.store();
  const std::int32_t nanim = numbers.nanim;
  if (options.details) std::cout << free_line("No. of animal IDs in total     =", {nanim}) << '\n';
  append_summary(fmt("No. of animal IDs in total     =", nanim));
}

// The per-animal vectors, checked together first: each alone would be
// checked against the memory the ones before it have not written yet.
void check_memory_for_animals() {
  const std::int32_t nanim = numbers.nanim;
  const std::uint64_t n = static_cast<std::uint64_t>(std::max(nanim, 0));
  std::uint64_t bytes = n * 4 * (3 + (options.siremgd ? 1 : 0) + (pedigreelist.sexpredef ? 1 : 0)) +
                        n * 8 * (pedigreelist.inbrpredef ? 1 : 0);
  if (geneticgroups.ggrpeds) bytes += static_cast<std::uint64_t>(std::max(geneticgroups.nggroups, 0)) * (8 * n + 4);
  base::check_memory_for(bytes, "the vectors of the " + std::to_string(nanim) + " animals of the pedigree" +
                                    (geneticgroups.ggrpeds ? " and their proportions of " +
                                                                 std::to_string(geneticgroups.nggroups) +
                                                                 " genetic groups"
                                                           : std::string()));
}

// Parents, sex codes, inbreeding coefficients, genetic-group proportions
// and animal types of the animals of the list, to be filled by the second
// pass; says where the group proportions are read.
void allocate_animal_vectors(const RecordShape& shape) {
  const std::int32_t nanim = numbers.nanim;
  pedigreelist.jdvec.assign(1, nanim, 0);
  pedigreelist.kdvec.assign(1, nanim, 0);
  if (options.siremgd) pedigreelist.ldvec.assign(1, nanim, 0);
  if (pedigreelist.sexpredef) pedigreelist.jsex.assign(1, nanim, 0);
  if (pedigreelist.inbrpredef) pedigreelist.jnbreed.assign(1, nanim, 0.0);
  const std::int32_t ngg = geneticgroups.nggroups;
  if (geneticgroups.ggrpeds) {
    if (ngg < 1) throw ProgrammedStop("Genetic groups are read from the pedigree file, but their number is " + std::to_string(ngg));
    // The larger array first: a number of groups that the memory cannot
    // hold stops the run before the smaller one is written.
    geneticgroups.gprops_all.assign(ngg, nanim, -1.0);
    geneticgroups.jvecgg.assign(1, ngg, 0);
    errorlines.errl.put(1, "Expect to read genetic group proportions from pedigree file");
    errorlines.errl.set(2, free_line("->  column no.s", {shape.midin + 1}) + free_line(" to", {shape.midin + ngg}).substr(1));
    errorlines.errl.put(3, "   (need \"animal type\" variable even if not required otherwise)");
    write_errlines(1, 3, false);
    trz_pause();
  }
  if (options.s2step || options.s5step || singlestep.krndgin > 0) singlestep.itvec.assign(1, nanim, 1);
}

// The values of a record of the second pass after its integer columns.
struct RecordExtras {
  double inbr = 0.0;
  std::int32_t sex = -1;
};

// The state of the second pass over the pedigree file: the record in hand
// (ivec, from line line) and what the records before it gave.
struct SecondPass {
  SecondPass(const RecordShape& shape, std::vector<std::int32_t>& ivec, const KeptRecords& kept,
             base::Vec<std::int32_t>& isex, RecordLines& lines)
      : shape(shape), ivec(ivec), kept(kept), isex(isex), lines(lines),
        reader(shape.replay ? nullptr : &pedfile_unit()) {
    const std::size_t n = static_cast<std::size_t>(numbers.nanim) + 1;
    if (geneticgroups.ggrpeds && !pedigreelist.inbrpredef) lines.group.assign(n, 0);
    if (pedigreelist.sexpredef) lines.sex.assign(n, 0);
    seen.assign(n, 0);
  }
  const RecordShape& shape;
  std::vector<std::int32_t>& ivec;
  const KeptRecords& kept;
  base::Vec<std::int32_t>& isex;
  RecordLines& lines;
  base::FreeReader* const reader;  // the file in hand, none when the records are replayed
  std::size_t next = 0;            // the next kept record
  std::int64_t line = 0;           // the line of the record in hand
  std::int32_t previous = -99;     // the animal of the record before
  std::int32_t record = 0;         // records read
  std::vector<char> seen;          // by position: the animal had a record
  const ListPositions position_of;
};

// The next record of the second pass into ps.ivec and ps.line: kept from
// the first, or read again with the parent codes -1 read as 0.
bool next_record(SecondPass& ps) {
  const std::int32_t kidin = ps.shape.kidin, midin = ps.shape.midin;
  std::vector<std::int32_t>& ivec = ps.ivec;
  if (ps.shape.replay) {
    if (ps.next >= ps.kept.lines.size()) return false;
    std::copy_n(ps.kept.values.begin() + static_cast<std::ptrdiff_t>(ps.next * ivec.size()), ivec.size(), ivec.begin());
    ps.line = ps.kept.lines[ps.next++];
    return true;
  }
  base::FreeReader& in = *ps.reader;
  if (!in.next_record()) return false;
  for (std::int32_t j = 0; j < midin; ++j) ivec[static_cast<std::size_t>(j)] = in.item_int32(j + 1);
  std::int64_t counted_before = 0;
  for (std::int32_t j = 1; j < kidin; ++j)
    ivec[static_cast<std::size_t>(j)] = unknown_parent(ivec[static_cast<std::size_t>(j)], j + 1, in.line_number(), counted_before);
  ps.line = in.line_number();
  return true;
}

// The sex code, inbreeding coefficient and group proportions (into
// geneticgroups.jvecgg) of the record in hand.
RecordExtras read_extras(const SecondPass& ps) {
  const std::int32_t midin = ps.shape.midin;
  RecordExtras x;
  if (pedigreelist.sexpredef && pedigreelist.ivarsex >= 1 && pedigreelist.ivarsex <= midin) {
    x.sex = ps.ivec[static_cast<std::size_t>(pedigreelist.ivarsex - 1)];
  }
  if (pedigreelist.inbrpredef) {
    x.inbr = ps.reader->item_real(midin + 1);
    if (pedigreelist.sexpredef && pedigreelist.ivarsex > midin) x.sex = ps.reader->item_int32(midin + 2);
  } else if (geneticgroups.ggrpeds) {
    for (std::int32_t i = 1; i <= geneticgroups.nggroups; ++i) geneticgroups.jvecgg(i) = ps.reader->item_int32(midin + i);
  }
  return x;
}

// What an animal given again (at position a) contradicts in its earlier
// record: other parents, another sex code, inbreeding coefficient, group
// proportions or animal type; empty when it repeats it.
std::string mismatch_of_repeat(const SecondPass& ps, std::int32_t a, const RecordExtras& x) {
  const std::vector<std::int32_t>& ivec = ps.ivec;
  std::int32_t s = 0, d = 0, g = 0;
  if (ivec[1] > 0) s = ps.position_of(ivec[1]);
  if (ivec[2] > 0) d = ps.position_of(ivec[2]);
  if (options.siremgd && ivec[3] > 0) g = ps.position_of(ivec[3]);
  const auto& id = pedigreelist.idvec;
  std::string mismatch;
  if (s != pedigreelist.jdvec(a) || d != pedigreelist.kdvec(a) || (options.siremgd && g != pedigreelist.ldvec(a))) {
    const std::int32_t was_s = pedigreelist.jdvec(a), was_d = pedigreelist.kdvec(a);
    mismatch = free_line("Mismatch with previous parental IDs given", {was_s > 0 ? id(was_s) : 0, was_d > 0 ? id(was_d) : 0});
    if (options.siremgd) {
      const std::int32_t was_g = pedigreelist.ldvec(a);
      mismatch += free_line("", {was_g > 0 ? id(was_g) : 0}).substr(1);
    }
  } else if (pedigreelist.sexpredef && x.sex != pedigreelist.jsex(a)) {
    mismatch = free_line("Mismatch with previous sex code given", {pedigreelist.jsex(a)});
  } else if (pedigreelist.inbrpredef && x.inbr != pedigreelist.jnbreed(a)) {
    mismatch = " Mismatch with previous inbreeding coeff. given " + base::list_line(pedigreelist.jnbreed(a)).substr(1);
    if (!mismatch.empty() && mismatch.back() == '\n') mismatch.pop_back();
  } else if (geneticgroups.ggrpeds && !pedigreelist.inbrpredef) {
    bool same = true;
    for (std::int32_t i = 1; i <= geneticgroups.nggroups; ++i)
      same = same && geneticgroups.jvecgg(i) / geneticgroups.ggscale == geneticgroups.gprops_all(i, a);
    if (!same) mismatch = " Mismatch with previous genetic group proportions given";
  }
  if (mismatch.empty() && reads_animal_type() && ivec[static_cast<std::size_t>(ps.shape.midin - 1)] != singlestep.itvec(a))
    mismatch = free_line("Mismatch with previous animal type given", {singlestep.itvec(a)});
  return mismatch;
}

// An animal given again: a record that repeats the earlier one adds
// nothing and is noted; one that contradicts it stops the run, as neither
// may silently win. True when the record is passed over (it follows the
// animal's own record).
bool passes_over_repeat(const SecondPass& ps, std::int32_t a, const RecordExtras& x) {
  const std::vector<std::int32_t>& ivec = ps.ivec;
  const std::string mismatch = mismatch_of_repeat(ps, a, x);
  // The pedigree reduction has already noted the repeats of this file.
  if (!mismatch.empty() || !pedigreelist.repeats_noted) {
    const std::string where = "... file " + pedigree_record_place(ps.line, ivec[0]);
    errorlines.errl.set(1, free_line("Duplicate ID in pedigree file - record no.", {ps.record}) + " IDs" +
                               free_line("", {ivec[0], ivec[1], ivec[2]}).substr(1));
    if (!mismatch.empty()) {
      errorlines.errl.set(2, mismatch);
      errorlines.errl.put(3, where);
      write_errlines(1, 3, true);
    }
    errorlines.errl.put(2, where + ": repeats the earlier record of the animal");
    write_errlines(1, 2, false);
  }
  return ivec[0] == ps.previous;
}

// Stops the run for a value of the record in hand that is not allowed.
void refuse_value(const SecondPass& ps, const char* text) {
  std::string t(text);
  for (std::int32_t v : ps.ivec) t += free_line("", {v}).substr(1);
  errorlines.errl.put(1, t);
  errorlines.errl.put(2, "... file " + pedigree_record_place(ps.line, ps.ivec[0]));
  write_errlines(1, 2, true);
}

// The genetic-group proportions of the record in hand (in
// geneticgroups.jvecgg), each a share of the scale, for the animal at
// position a.
void store_group_proportions(SecondPass& ps, std::int32_t a) {
  const std::int32_t midin = ps.shape.midin;
  ps.lines.group[static_cast<std::size_t>(a)] = ps.line;
  std::int32_t npos = 0;
  for (std::int32_t i = 1; i <= geneticgroups.nggroups; ++i) {
    check_group_value(geneticgroups.jvecgg(i), ps.line, ps.ivec[0], midin + i, i);
    geneticgroups.gprops_all(i, a) = geneticgroups.jvecgg(i) / geneticgroups.ggscale;
    if (geneticgroups.jvecgg(i) > 0) ++npos;
  }
  geneticgroups.maxngg1 = std::max(geneticgroups.maxngg1, npos);
}

// The record in hand as that of the animal at position a: its parents
// (with the sex codes their roles imply), sex code, inbreeding
// coefficient, group proportions and animal type.
void store_record(SecondPass& ps, std::int32_t a, const RecordExtras& x) {
  const std::vector<std::int32_t>& ivec = ps.ivec;
  if (ivec[1] > 0) {
    const std::int32_t s = ps.position_of(ivec[1]);
    sex_change(ivec[1], s, 1, ps.isex, ps.line, ivec[0]);
    pedigreelist.jdvec(a) = s;
  }
  if (ivec[2] > 0) {
    const std::int32_t d = ps.position_of(ivec[2]);
    sex_change(ivec[2], d, options.siremodel ? 1 : 2, ps.isex, ps.line, ivec[0]);
    pedigreelist.kdvec(a) = d;
  }
  if (options.siremgd && ivec[3] > 0) {
    const std::int32_t g = ps.position_of(ivec[3]);
    sex_change(ivec[3], g, 2, ps.isex, ps.line, ivec[0]);
    pedigreelist.ldvec(a) = g;
  }
  if (pedigreelist.sexpredef) {
    if (x.sex != 1 && x.sex != 2) refuse_value(ps, "Invalid \"sex\" code");
    pedigreelist.jsex(a) = x.sex;
    ps.lines.sex[static_cast<std::size_t>(a)] = ps.line;
  }
  if (pedigreelist.inbrpredef) {
    if (!(x.inbr >= 0.0 && x.inbr <= 1.0)) refuse_value(ps, "Invalid inbreeding coeff.");
    pedigreelist.jnbreed(a) = x.inbr;
  }
  if (geneticgroups.ggrpeds && !pedigreelist.inbrpredef) store_group_proportions(ps, a);
  if (reads_animal_type()) {
    const std::int32_t t = ivec[static_cast<std::size_t>(ps.shape.midin - 1)];
    if (t != 1 && t != 2) refuse_value(ps, "Invalid animal type (1 not genotyped, 2 genotyped)");
    singlestep.itvec(a) = t;
  }
}

// Second pass over the pedigree file: parents, sex codes, inbreeding,
// groups, animal types. Returns the lines of the animals' records.
RecordLines second_pass(const RecordShape& shape, std::vector<std::int32_t>& ivec, const KeptRecords& kept,
                        base::Vec<std::int32_t>& isex) {
  RecordLines lines;
  if (!shape.replay) rewind_pedfile(1);
  SecondPass ps(shape, ivec, kept, isex, lines);
  while (next_record(ps)) {
    const RecordExtras x = read_extras(ps);
    ++ps.record;
    const std::int32_t a = ps.position_of(ivec[0]);
    if (ps.seen[static_cast<std::size_t>(a)] && passes_over_repeat(ps, a, x)) continue;
    ps.seen[static_cast<std::size_t>(a)] = 1;
    ps.previous = ivec[0];
    store_record(ps, a, x);
  }
  return lines;
}

// Each animal's group proportions (given on line group_line of the
// pedigree file) against its parents'.
void check_group_sums(const std::vector<std::int64_t>& group_line) {
  if (group_line.empty() || options.siremodel) return;
  const double scale = geneticgroups.ggscale;
  const std::int32_t ngg = geneticgroups.nggroups;
  const auto share = [&](std::int32_t a) {
    GroupShare g;
    if (a < 1) return g;
    g.id = pedigreelist.idvec(a);
    g.recorded = geneticgroups.gprops_all(1, a) >= 0.0;
    for (std::int32_t i = 1; i <= ngg && g.recorded; ++i) g.sum += std::round(geneticgroups.gprops_all(i, a) * scale);
    return g;
  };
  for (std::int32_t a = 1; a <= numbers.nanim; ++a)
    if (group_line[static_cast<std::size_t>(a)] > 0)
      check_group_sum(share(a), share(pedigreelist.jdvec(a)), share(pedigreelist.kdvec(a)),
                      group_line[static_cast<std::size_t>(a)]);
}

// The checks of the whole list once the file is read: the parents' sex
// codes and the animals' group proportions.
void check_list(const RecordLines& lines) {
  close_pedfile(1);
  check_parent_sexes(lines.sex);
  if (!options.terse) {
    std::cout << " Pedigree file                  =   " << base::pad(filenames.pedfile, 30) << '\n'
              << free_line("Total no. of animal IDs found  =", {numbers.nanim}) << '\n';
  }
  if (geneticgroups.jvecgg.allocated()) geneticgroups.jvecgg.deallocate();
  check_group_proportions();
  check_group_sums(lines.group);
}

}  // namespace

}  // namespace pedlist

void pedigree_list() {
  using namespace pedlist;
  if (options.pedpreproc) {
    preprocessed();
    check_group_proportions();
    return;
  }
  start_summary("Summary of Pedigree Information");
  const base::Format& fmt = base::format_of(pedigreelist.fmt);
  const RecordShape shape = record_shape();
  std::vector<std::int32_t> ivec(static_cast<std::size_t>(shape.midin), 0);
  IdentityCollector list(list_capacity());
  numbers.nanim = 0;
  std::vector<std::int32_t> in_data = data_identities(list, fmt);
  KeptRecords kept;
  first_pass(shape, ivec, list, std::move(in_data), kept);
  store_identities(list, fmt);
  check_memory_for_animals();
  base::Vec<std::int32_t> isex(1, numbers.nanim, "isex");
  allocate_animal_vectors(shape);
  const RecordLines lines = second_pass(shape, ivec, kept, isex);
  check_list(lines);
}

}  // namespace tarsil
