// Identity hash tables of the pedigree reduction and the data order check.
#include "input/pedigree/reducepeds.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <queue>
#include <span>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "base/fast_fields.h"
#include "base/format.h"
#include "base/records.h"
#include "base/freereader.h"
#include "base/team_chunks.h"
#include "base/stops.h"
#include "base/text.h"
#include "base/text_lines.h"
#include "input/pedigree/pedfile.h"
#include "input/pedigree/pedigree_list.h"
#include "input/pedigree/peds_data.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/hash_tables.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace tarsil {

namespace hashtabs {

// Allocates one table of slots 0..table_size for every list, zeroed.
void allocate_table(base::Mat<std::int32_t>& table, std::int32_t mlists) {
  table.allocate(0, HashTablesBlock::table_size, 1, mlists);
}

}  // namespace hashtabs

void hash_setup() {
  HashTablesBlock& h = hash_tables;
  if (h.hlist.allocated() || h.running.allocated() || h.position.allocated() || h.nlevels.allocated()) {
    internal_fault("alloc hashtabs");
  }
  try {
    // Allocation value-initialises: every element starts at 0.
    hashtabs::allocate_table(h.hlist, h.mlists);
    hashtabs::allocate_table(h.running, h.mlists);
    hashtabs::allocate_table(h.position, h.mlists);
    h.nlevels.allocate(1, h.mlists);
  } catch (const ProgrammedStop&) {
    h.hlist.deallocate();
    h.running.deallocate();
    h.position.deallocate();
    h.nlevels.deallocate();
    internal_fault("alloc hashtabs");
  }
  h.holds.assign(static_cast<std::size_t>(h.mlists) + 1, HashTablesBlock::Contents{});
}

namespace hashtabs {

// The lines after line first of the message buffer that say what to do
// when this analysis takes animals animals at most; returns the last.
std::int32_t animals_advice(std::int32_t first, std::int32_t animals) {
  auto& errl = errorlines.errl;
  errl.put(first + 1, "... this analysis takes at most " + std::to_string(animals) +
                          " animals in its pedigree; for more animals solve the");
  errl.put(first + 2, "    equations iteratively (run option --solvit), or give files of fewer animals");
  return first + 2;
}

}  // namespace hashtabs

void hash_list_full(std::int64_t count, const std::string& what, const std::string& file) {
  constexpr std::int32_t limit = HashTablesBlock::max_count;
  const std::int32_t animals = pedlist::list_capacity();
  auto& errl = errorlines.errl;
  errl.set(1, base::list_line("\"HASH_IT\": size of hash table exceeded", HashTablesBlock::table_size));
  const std::string held = count > 0 ? std::to_string(count) : "more than " + std::to_string(limit);
  errl.put(2, "... " + held + " " + (what.empty() ? std::string("identities") : what) +
                  ": an identity list holds at most " + std::to_string(limit));
  std::int32_t last = 2;
  if (!file.empty()) errl.put(++last, "... file \"" + file + "\"");
  if (animals < limit) last = hashtabs::animals_advice(last, animals);
  write_errlines(1, last, true);
  throw ProgrammedStop("size of hash table exceeded");  // not reached: write_errlines stops
}

void too_many_animals(std::int32_t limit, const std::string& what, const std::string& file) {
  auto& errl = errorlines.errl;
  errl.put(1, "Too many animals for this analysis:");
  errl.put(2, "... more than " + std::to_string(limit) + " " + what);
  std::int32_t last = 2;
  if (!file.empty()) errl.put(++last, "... file \"" + file + "\"");
  last = hashtabs::animals_advice(last, limit);
  write_errlines(1, last, true);
  throw ProgrammedStop("too many animals");  // not reached: write_errlines stops
}

namespace hashtabs {

void refuse_negative(std::int32_t id) {
  errorlines.errl.set(1, base::list_line("\"HASH_IT\": invalid identity (must be positive) =", id));
  write_errlines(1, 1, true);
  throw ProgrammedStop("invalid identity");  // not reached: write_errlines stops
}

void admit(std::int32_t count, const HashTablesBlock::Contents& held) {
  if (held.animal_limit > 0 && count > held.animal_limit) too_many_animals(held.animal_limit, held.what, held.file);
  if (count > HashTablesBlock::max_count) hash_list_full(0, held.what, held.file);
  // Said once: by the entry that takes the list past 90 %.
  if (count == HashTablesBlock::warn_count + 1) {
    errorlines.errl.put(1, "\"HASH_IT\": hash table >90% full");
    write_errlines(1, 1, false);
  }
}

}  // namespace hashtabs

void hash_it(std::int32_t id, std::int32_t ilist, std::int32_t& irun, std::int32_t& islot,
             bool lookup_only) {
  constexpr std::int32_t size = HashTablesBlock::table_size;
  constexpr std::int32_t step = HashTablesBlock::probe_step;
  HashTablesBlock& h = hash_tables;
  if (ilist < 1 || ilist > h.mlists || !h.hlist.allocated()) internal_fault("HASH : list no.");
  irun = 0;
  islot = 0;
  if (id == 0) return;
  // A negative identity has no first slot: refuse it rather than probe
  // outside the table.
  if (id < 0) hashtabs::refuse_negative(id);

  // The probe runs over the list's column of slots directly: slot s is
  // element s of the column (row 0 is slot 0).
  std::int32_t* const ids = h.hlist.col(ilist);
  std::int32_t slot = id % size + 1;
  while (ids[slot] != id && ids[slot] != 0) {
    slot += step;
    if (slot > size) slot -= size;
  }

  if (ids[slot] == 0) {
    if (lookup_only) return;
    const std::int32_t count = h.nlevels(ilist) + 1;
    const std::size_t l = static_cast<std::size_t>(ilist);
    hashtabs::admit(count, l < h.holds.size() ? h.holds[l] : HashTablesBlock::Contents{});
    h.nlevels(ilist) = count;
    ids[slot] = id;
    h.running(slot, ilist) = count;
    h.position(count, ilist) = slot;
  }
  irun = h.running(slot, ilist);
  islot = slot;
}

void hash_deall() {
  HashTablesBlock& h = hash_tables;
  if (!h.hlist.allocated() || !h.running.allocated() || !h.position.allocated() || !h.nlevels.allocated()) {
    internal_fault("deall hashtabs");
  }
  h.hlist.deallocate();
  h.running.deallocate();
  h.position.deallocate();
  h.nlevels.deallocate();
  h.holds.clear();
}

std::int32_t hash_idorig(std::int32_t k, std::int32_t l) {
  const HashTablesBlock& h = hash_tables;
  // Out-of-range arguments read as "no identity" instead of reading outside
  // the tables.
  if (!h.position.allocated() || l < 1 || l > h.mlists || k < 0 || k > HashTablesBlock::table_size) return 0;
  return h.hlist(h.position(k, l), l);
}


// ---- Pedigree reduction ------------------------------------------------------

namespace reduction {

using pedfile::free_line;

// List 1 of the reduction: the identities linked to the data, numbered 1,
// 2, ... in the order of their first entry, with the limits and messages
// of a hash list (hash_it). Identities up to the bound set by prepare are
// found in a table by identity, larger ones in a map.
class Linked {
 public:
  void prepare(std::int32_t bound, HashTablesBlock::Contents holds) {
    table_.assign(static_cast<std::size_t>(std::max(bound, 0)) + 1, 0);
    others_.clear();
    ids_.assign(1, 0);
    holds_ = std::move(holds);
  }
  std::int32_t count() const { return static_cast<std::int32_t>(ids_.size()) - 1; }
  // The running number of an identity, 0 when it is not in the list.
  std::int32_t find(std::int32_t id) const {
    if (id == 0) return 0;
    if (id < 0) hashtabs::refuse_negative(id);
    if (static_cast<std::size_t>(id) < table_.size()) return table_[static_cast<std::size_t>(id)];
    const auto it = others_.find(id);
    return it == others_.end() ? 0 : it->second;
  }
  // The running number of an identity, entered when it is new.
  std::int32_t enter(std::int32_t id) {
    const std::int32_t run = find(id);
    if (run > 0 || id == 0) return run;
    const std::int32_t next = count() + 1;
    hashtabs::admit(next, holds_);
    if (static_cast<std::size_t>(id) < table_.size())
      table_[static_cast<std::size_t>(id)] = next;
    else
      others_.emplace(id, next);
    ids_.push_back(id);
    return next;
  }
  // The identity with running number run (0 for none).
  std::int32_t identity(std::int32_t run) const {
    return run >= 1 && run <= count() ? ids_[static_cast<std::size_t>(run)] : 0;
  }

 private:
  std::vector<std::int32_t> table_;
  std::unordered_map<std::int32_t, std::int32_t> others_;
  std::vector<std::int32_t> ids_;
  HashTablesBlock::Contents holds_;
};

// Working variables of reducepeds (shared with its helper get_genprops).
struct Work {
  std::int32_t kidin = 3;   // identity columns of a record
  std::int32_t extra = 0;   // further integer column the identity list reads
  std::int32_t width = 3;   // kidin + extra
  std::int64_t minus_ones = 0;  // parent codes -1 read as unknown
  // Records of the pedigree file in file order: width values each.
  std::vector<std::int32_t> records;
  std::int64_t nrec = 0;
  // The largest identity of the file (animals and parents).
  std::int32_t top = 0;
  // Row r (running number in list 1): identity, parents, further column.
  std::vector<std::int32_t> id;
  // Group values of the rows, nggroups per row (only with groups).
  std::vector<std::int32_t> genprops;
  // Places of the records of each animal, sorted by animal then place.
  std::vector<std::pair<std::int32_t, std::int64_t>> by_animal;
  // Where the records of an animal begin in by_animal, by identity (empty
  // when the identities lie too far apart: found by bisection then).
  std::vector<std::int64_t> first_of;
  Linked linked;

  std::int32_t& at(std::int32_t r, std::int32_t j) {
    const std::size_t need = (static_cast<std::size_t>(r) + 1) * static_cast<std::size_t>(width);
    if (id.size() < need) id.resize(std::max(need, id.size() * 2), 0);
    return id[static_cast<std::size_t>(r) * static_cast<std::size_t>(width) + static_cast<std::size_t>(j - 1)];
  }
  std::int32_t rec(std::int64_t q, std::int32_t j) const {
    return records[static_cast<std::size_t>(q) * static_cast<std::size_t>(width) + static_cast<std::size_t>(j - 1)];
  }
  // Whether the identities of the file lie close enough for tables by
  // identity: of the animals' records, and of all identities.
  bool dense_animals() const { return std::int64_t{top} <= 4 * nrec + 1024; }
  bool dense() const { return std::int64_t{top} <= 4 * nrec * kidin + 1024; }
  // The first entry of by_animal for an identity, or by_animal.end().
  std::vector<std::pair<std::int32_t, std::int64_t>>::const_iterator records_of(std::int32_t identity) const {
    if (first_of.empty()) {
      const auto it = std::lower_bound(by_animal.begin(), by_animal.end(), std::make_pair(identity, std::int64_t{-1}));
      return it != by_animal.end() && it->first == identity ? it : by_animal.end();
    }
    if (identity < 0 || static_cast<std::size_t>(identity) >= first_of.size() ||
        first_of[static_cast<std::size_t>(identity)] < 0)
      return by_animal.end();
    return by_animal.begin() + first_of[static_cast<std::size_t>(identity)];
  }
};

// The line of the pedigree file that holds record q (from 0) of the
// checking pass; read again only to name a faulty record.
std::int64_t line_of_record(std::int64_t q) {
  open_pedfile(1);
  base::FreeReader& in = pedfile_unit();
  std::int64_t line = 0;
  for (std::int64_t k = 0; k <= q && in.next_record(); ++k) line = in.line_number();
  close_pedfile(1);
  return line;
}

// The records in by_animal order: sorted by animal, then place. Animals
// that lie within a few times their number are counted into place.
void group_by_animal(Work& w) {
  const std::int64_t nrec = w.nrec;
  std::vector<std::pair<std::int32_t, std::int64_t>> by_animal(static_cast<std::size_t>(nrec));
  if (w.dense_animals() && nrec > 0) {
    std::vector<std::int64_t> start(static_cast<std::size_t>(w.top) + 2, 0);
    for (std::int64_t q = 0; q < nrec; ++q) ++start[static_cast<std::size_t>(w.rec(q, 1)) + 1];
    for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    w.first_of.assign(static_cast<std::size_t>(w.top) + 1, -1);
    for (std::int32_t a = 0; a <= w.top; ++a)
      if (start[static_cast<std::size_t>(a) + 1] > start[static_cast<std::size_t>(a)])
        w.first_of[static_cast<std::size_t>(a)] = start[static_cast<std::size_t>(a)];
    for (std::int64_t q = 0; q < nrec; ++q) {
      const std::int32_t a = w.rec(q, 1);
      by_animal[static_cast<std::size_t>(start[static_cast<std::size_t>(a)]++)] = {a, q};
    }
  } else {
    for (std::int64_t q = 0; q < nrec; ++q) by_animal[static_cast<std::size_t>(q)] = {w.rec(q, 1), q};
    std::sort(by_animal.begin(), by_animal.end());
  }
  w.by_animal = std::move(by_animal);
}

// No identity may be a sire in one record and a dam in another (sire
// models, selfing and metafounders allow it), checked over the whole file
// as the identity list checks the records it keeps.
void check_parent_roles(const Work& w, const pedfile::PedRecords& all) {
  if (options.siremodel || options.selfing || options.metafounder || w.nrec == 0) return;
  // Positions of the parents: the identity itself where the identities lie
  // close, else its place among the sorted parent identities.
  std::vector<std::int32_t> parents;
  if (!w.dense()) {
    parents.reserve(static_cast<std::size_t>(w.nrec) * static_cast<std::size_t>(w.kidin - 1));
    for (std::int64_t q = 0; q < w.nrec; ++q)
      for (std::int32_t j = 2; j <= w.kidin; ++j)
        if (w.rec(q, j) > 0) parents.push_back(w.rec(q, j));
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  }
  const auto position = [&](std::int32_t id) {
    if (w.dense()) return id;
    return static_cast<std::int32_t>(std::lower_bound(parents.begin(), parents.end(), id) - parents.begin()) + 1;
  };
  base::Vec<std::int32_t> isex(1, std::max<std::int32_t>(w.dense() ? w.top : static_cast<std::int32_t>(parents.size()), 1),
                               "isex");
  for (std::int64_t q = 0; q < w.nrec; ++q)
    for (std::int32_t j = 2; j <= w.kidin; ++j) {
      const std::int32_t p = w.rec(q, j);
      if (p <= 0) continue;
      const std::int32_t code = j == 2 || (j == 3 && options.siremodel) ? 1 : 2;
      const std::int32_t pos = position(p);
      if (isex(pos) == 0 || isex(pos) == code) {
        isex(pos) = code;
        continue;
      }
      pedlist::sex_change(p, pos, code, isex, all.at(q).line_number(), w.rec(q, 1));
    }
}

// Checking pass: every record read and kept for the linking passes, and
// the animals given in more than one record reported in file order (a
// second record with the same parents is a warning, with other parents an
// error). The records are grouped by animal.
void checking_pass(Work& w) {
  const pedfile::PedRecords all = pedfile::read_pedfile_records(w.width);
  {
    w.records.reserve(static_cast<std::size_t>(all.size()) * static_cast<std::size_t>(w.width));
    for (std::int64_t q = 0; q < all.size(); ++q) {
      pedfile::PedRecords::Record in = all.at(q);
      in.require_items(w.width);
      const std::int32_t a = in.item_int32(1);
      if (a < 1) {
        errorlines.errl.put(1, "***** ERROR(S) in pedigree file");
        errorlines.errl.set(2, free_line("Invalid animal ID", {a}));
        errorlines.errl.put(3, "... file \"" + filenames.pedfile + "\", line " + std::to_string(in.line_number()));
        write_errlines(1, 3, true);
      }
      for (std::int32_t j = 1; j <= w.width; ++j) {
        std::int32_t v = in.item_int32(j);
        if (j >= 2 && j <= w.kidin) v = pedlist::unknown_parent(v, j, in.line_number(), w.minus_ones);
        if (j <= w.kidin) w.top = std::max(w.top, v);
        w.records.push_back(v);
      }
      // Every record is checked, also one of an animal that the reduction
      // leaves out: a broken pedigree is refused whatever the data hold.
      // (The parents are 0 or more here; a record whose parents are below
      // the animal and apart passes every rule but those of a granddam.)
      const std::int32_t* const r = w.records.data() + w.records.size() - std::size_t(w.width);
      if (options.siremgd || r[1] >= r[0] || r[2] >= r[0] || (r[1] >= 1 && r[1] == r[2]))
        pedlist::ped_check(std::span<const std::int32_t>(r, std::size_t(w.width)), in.line_number());
      ++w.nrec;
    }
  }
  pedlist::note_unknown_parents(w.minus_ones);
  group_by_animal(w);
  const auto& by_animal = w.by_animal;
  // (record, the record of the same animal just before it)
  std::vector<std::pair<std::int64_t, std::int64_t>> repeats;
  for (std::size_t i = 1; i < by_animal.size(); ++i) {
    if (by_animal[i].first == by_animal[i - 1].first) repeats.emplace_back(by_animal[i].second, by_animal[i - 1].second);
  }
  std::sort(repeats.begin(), repeats.end());
  for (const auto& [q, before] : repeats) {
    const std::int32_t s = w.rec(q, 2), d = w.rec(q, 3), ps = w.rec(before, 2), pd = w.rec(before, 3);
    const bool same_mgd = w.kidin < 4 || w.rec(q, 4) == w.rec(before, 4);
    errorlines.errl.set(1, free_line("Duplicate ID in pedigree file - record no.", {q + 1}) + " IDs" +
                               free_line("", {w.rec(q, 1), s, d}).substr(1));
    if (s == ps && d == pd && same_mgd) {
      write_errlines(1, 1, false);
    } else {
      std::string previous = free_line("Mismatch with previous parental IDs given", {ps, pd});
      if (w.kidin >= 4) previous += free_line("", {w.rec(before, 4)}).substr(1);
      errorlines.errl.set(2, previous);
      errorlines.errl.put(3, "... file \"" + filenames.pedfile + "\", line " + std::to_string(line_of_record(q)));
      write_errlines(1, 3, true);
    }
  }
  check_parent_roles(w, all);
  pedigreelist.repeats_noted = true;
}

// Data pass: the identities of the pedigree-based random effects of every
// used record enter list 1 in the order of their first appearance.
void data_pass(Work& w) {
  peds_data::pass(3, false, [&](const base::Vec<double>& dvec, std::int32_t iq) {
    if (numbers.krand > 0) peds_data::check_trait(iq);
    for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
      // Every pedigree-based effect: "NRM", "SEX" and the single-step "HIN".
      if (!base::same_text(model.kovrnd(irand), "NRM") && !base::same_text(model.kovrnd(irand), "SEX") &&
          !base::same_text(model.kovrnd(irand), "HIN"))
        continue;
      const std::int32_t k = model.kranno(irand, iq);
      if (k <= 0) continue;
      const std::int32_t identity = peds_data::identity(dvec, mudmap.rn_dcolno(k, iq), true);
      if (identity == 0) continue;
      const std::int32_t r = w.linked.enter(identity);
      w.at(r, 1) = identity;
    }
  });
  peds_data::close(3);
  if (options.verbose) {
    std::cout << base::format_of(pedigreelist.fmt)("No. of animal IDs in data", w.linked.count());
  }
}

// Whether any identity of the data (list 1) is an animal or a parent of
// the pedigree file; ends at the first one found.
bool data_in_pedigree(Work& w) {
  const std::int32_t in_data = w.linked.count();
  for (std::int32_t r = 1; r <= in_data; ++r)
    if (w.records_of(w.at(r, 1)) != w.by_animal.end()) return true;
  for (std::int64_t q = 0; q < w.nrec; ++q)
    for (std::int32_t j = 2; j <= w.kidin; ++j)
      if (w.rec(q, j) > 0 && w.linked.find(w.rec(q, j)) > 0) return true;
  return false;
}

// Linking: the ancestors of the identities in list 1. The passes over the
// file are followed in memory: a record is read in pass k at its place q,
// and an identity entered while record p of pass k is read has its own
// records read next at the first place after p in the same pass, or from
// the top in the next pass. Each pass takes its records in the order of
// their places (those due from the start of the pass sorted, those
// scheduled during the pass, always beyond the record in hand, from a
// queue), which enters the ancestors in the very order the passes over the
// file would, each record being handled once.
void linking(Work& w) {
  const std::int64_t nrec = w.nrec;
  const auto& by_animal = w.by_animal;
  std::vector<std::int64_t> due, due_next;  // places due from the start of a pass
  std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> ahead;
  // The records of identity are read in this pass after place after, or
  // from the top in the next pass.
  auto schedule = [&](std::int32_t identity, std::int64_t after, bool first_pass) {
    auto lo = w.records_of(identity);
    if (lo == by_animal.end()) return;
    auto next = lo;
    while (next != by_animal.end() && next->first == identity && next->second <= after) ++next;
    if (next != by_animal.end() && next->first == identity) {
      if (first_pass && after < 0)
        due.push_back(next->second);
      else
        ahead.push(next->second);
    } else {
      due_next.push_back(lo->second);
    }
  };
  const std::int32_t in_data = w.linked.count();
  for (std::int32_t r = 1; r <= in_data; ++r) schedule(w.at(r, 1), -1, true);
  std::vector<char> handled(static_cast<std::size_t>(nrec), 0);
  std::vector<std::int32_t> entered_in_pass;
  for (std::size_t pass = 0; !due.empty(); ++pass) {
    std::sort(due.begin(), due.end());
    if (entered_in_pass.size() <= pass) entered_in_pass.resize(pass + 1, 0);
    std::size_t i = 0;
    while (i < due.size() || !ahead.empty()) {
      std::int64_t q;
      if (ahead.empty() || (i < due.size() && due[i] <= ahead.top())) {
        q = due[i++];
      } else {
        q = ahead.top();
        ahead.pop();
      }
      if (handled[static_cast<std::size_t>(q)]) continue;
      handled[static_cast<std::size_t>(q)] = 1;
      const std::int32_t r = w.linked.find(w.rec(q, 1));
      for (std::int32_t j = 2; j <= w.kidin; ++j) {
        const std::int32_t p = w.rec(q, j);
        if (p <= 0) continue;
        w.at(r, j) = p;
        const std::int32_t before = w.linked.count();
        const std::int32_t rp = w.linked.enter(p);
        if (w.linked.count() > before) {
          w.at(rp, 1) = p;
          ++entered_in_pass[pass];
          schedule(p, q, false);
        }
      }
      if (w.extra > 0) w.at(r, w.width) = w.rec(q, w.width);
    }
    due.swap(due_next);
    due_next.clear();
  }
  if (options.details) {
    // One line per pass over the file: the last pass enters nothing.
    std::size_t passes = 1;
    for (std::size_t k = 0; k < entered_in_pass.size(); ++k) {
      if (entered_in_pass[k] > 0) passes = k + 2;
    }
    std::int64_t count = in_data;
    for (std::size_t k = 0; k < passes; ++k) {
      const std::int64_t npre = count;
      if (k < entered_in_pass.size()) count += entered_in_pass[k];
      std::cout << free_line("ReducePeds : no. of animals =", {count, npre}) << '\n';
    }
    std::cout << base::format_of(pedigreelist.fmt)("No. of IDs: Ped linked to data ", w.linked.count());
  }
}

// The number of distinct positive identities of the file, as the census
// counts them: marked by identity where they lie within a few times their
// number, else sorted.
std::int64_t count_identities(const Work& w) {
  std::int64_t count = 0;
  if (w.nrec > 0 && w.top > 0 && w.dense()) {
    std::vector<char> held(static_cast<std::size_t>(w.top) + 1, 0);
    for (std::int64_t q = 0; q < w.nrec; ++q)
      for (std::int32_t j = 1; j <= w.kidin; ++j) {
        const std::int32_t v = w.rec(q, j);
        if (v <= 0) continue;
        char& h = held[static_cast<std::size_t>(v)];
        count += h == 0;
        h = 1;
      }
    return count;
  }
  std::vector<std::int32_t> ids;
  ids.reserve(static_cast<std::size_t>(w.nrec) * static_cast<std::size_t>(w.kidin));
  for (std::int64_t q = 0; q < w.nrec; ++q)
    for (std::int32_t j = 1; j <= w.kidin; ++j) {
      const std::int32_t v = w.rec(q, j);
      if (v > 0) ids.push_back(v);
    }
  std::sort(ids.begin(), ids.end());
  return std::unique(ids.begin(), ids.end()) - ids.begin();
}

// The census count of the file's count identities: a count that reaches
// the warning size of the hash lists is taken by entering every positive
// identity of the file into a hash list, which reports it (the count was
// checked to fit a list before).
std::int32_t identities_in_file(const Work& w, std::int64_t count) {
  if (count < HashTablesBlock::warn_count) return static_cast<std::int32_t>(count);
  hash_tables.mlists = 2;
  hash_setup();
  hash_tables.holds[2] = {"identities of the pedigree file", filenames.pedfile};
  try {
    for (std::int64_t q = 0; q < w.nrec; ++q)
      for (std::int32_t j = 1; j <= w.kidin; ++j) {
        const std::int32_t v = w.rec(q, j);
        std::int32_t run = 0, slot = 0;
        if (v > 0) hash_it(v, 2, run, slot, false);
      }
  } catch (...) {
    hash_deall();
    throw;
  }
  const std::int32_t n = hash_tables.nlevels(2);
  hash_deall();
  return n;
}

// The genetic-group values of the linked animals, and the layout of the
// records of the reduced file with them.
void get_genprops(Work& w) {
  if (!geneticgroups.gengroups) return;
  const std::int32_t ngg = geneticgroups.nggroups;
  if (ngg < 1 || ngg > 999) {
    throw ProgrammedStop("Genetic groups fitted with " + std::to_string(ngg) + " groups (parameter file \"" +
                         std::string(base::trim_right(filenames.parfile)) +
                         "\"): the reduced pedigree file takes 1 to 999 groups");
  }
  const std::int32_t nlev = w.linked.count();
  w.genprops.assign(static_cast<std::size_t>(ngg) * (static_cast<std::size_t>(nlev) + 1), -99);
  std::vector<std::int64_t> line_of(static_cast<std::size_t>(nlev) + 1, 0);
  // The animals that the reduction leaves out are checked as the others
  // are (every value of the file is used or refused): their proportions,
  // their parents and the line of their first record, by identity.
  struct LeftOut {
    std::int64_t at = 0;  // first value in left_values
    std::int32_t sire = 0, dam = 0;
    std::int64_t line = 0;
  };
  std::unordered_map<std::int32_t, LeftOut> left_out;
  std::vector<std::int32_t> left_values;
  open_pedfile(1);
  {
    base::FreeReader& in = pedfile_unit();
    const std::int32_t first = w.width + 1;
    std::int64_t record = 0;
    while (in.next_record()) {
      in.require_items(w.width + ngg);
      ++record;
      const std::int32_t animal = in.item_int32(1);
      const std::int32_t k = w.linked.find(animal);
      std::int32_t* held = nullptr;  // where the animal's values are kept
      bool given = false;
      if (k >= 1) {
        held = w.genprops.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(ngg);
        given = held[0] != -99;
        if (line_of[static_cast<std::size_t>(k)] == 0) line_of[static_cast<std::size_t>(k)] = in.line_number();
      } else {
        const auto [it, fresh] = left_out.try_emplace(animal);
        if (fresh) {
          // The parents as the checking pass read them (unknown as 0).
          it->second = {static_cast<std::int64_t>(left_values.size()), w.rec(record - 1, 2), w.rec(record - 1, 3),
                        in.line_number()};
          left_values.resize(left_values.size() + static_cast<std::size_t>(ngg));
        }
        held = left_values.data() + it->second.at;
        given = !fresh;
      }
      // An animal given again (with the same parents, as the checking pass
      // has made sure) must give the same proportions.
      bool differs = false;
      for (std::int32_t g = 0; g < ngg; ++g) {
        const std::int32_t v = in.item_int32(first + g);
        pedlist::check_group_value(v, in.line_number(), animal, first + g, g + 1);
        differs = differs || (given && held[g] != v);
        held[g] = v;
      }
      if (differs) {
        errorlines.errl.set(1, free_line("Duplicate ID in pedigree file - record no.", {record}) + " IDs" +
                                   free_line("", {in.item_int32(1), in.item_int32(2), in.item_int32(3)}).substr(1));
        errorlines.errl.set(2, " Mismatch with previous genetic group proportions given");
        errorlines.errl.put(3, "... file \"" + filenames.pedfile + "\", line " + std::to_string(in.line_number()));
        write_errlines(1, 3, true);
      }
    }
  }
  close_pedfile(1);
  // Each linked animal's group values against its parents', on the line of
  // its record in the user's file.
  if (!options.siremodel) {
    const auto share = [&](std::int32_t id) {
      pedlist::GroupShare g;
      if (id <= 0) return g;
      const std::int32_t k = w.linked.find(id);
      const std::int32_t* values = nullptr;
      if (k >= 1) {
        values = w.genprops.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(ngg);
      } else if (const auto it = left_out.find(id); it != left_out.end()) {
        values = left_values.data() + it->second.at;
      } else {
        return g;  // a parent without a record of its own
      }
      g.id = id;
      g.recorded = values[0] != -99;
      for (std::int32_t i = 0; i < ngg && g.recorded; ++i) g.sum += values[i];
      return g;
    };
    for (std::int32_t r = 1; r <= nlev; ++r)
      if (line_of[static_cast<std::size_t>(r)] > 0)
        pedlist::check_group_sum(share(w.at(r, 1)), share(w.at(r, 2)), share(w.at(r, 3)),
                                 line_of[static_cast<std::size_t>(r)]);
    // The animals left out, in the order of their lines.
    std::vector<std::pair<std::int64_t, std::int32_t>> left_lines;
    left_lines.reserve(left_out.size());
    for (const auto& [id, l] : left_out) left_lines.emplace_back(l.line, id);
    std::sort(left_lines.begin(), left_lines.end());
    for (const auto& [line, id] : left_lines) {
      const LeftOut& l = left_out.at(id);
      pedlist::check_group_sum(share(id), share(l.sire), share(l.dam), line);
    }
  }
  std::int32_t missing = 0;
  std::int32_t largest = -99;
  for (std::int32_t k = 1; k <= nlev; ++k) {
    if (w.genprops[static_cast<std::size_t>(k) * static_cast<std::size_t>(ngg)] == -99) {
      if (++missing <= 10) ScreenAndLog() << free_line("missing prop(GG) for ID", {w.linked.identity(k)}) << '\n';
    }
    for (std::int32_t g = 0; g < ngg; ++g) {
      largest = std::max(largest, w.genprops[static_cast<std::size_t>(k) * static_cast<std::size_t>(ngg) + static_cast<std::size_t>(g)]);
    }
  }
  if (missing >= 1) {
    errorlines.errl.put(1, "Missing genetic group proportions of animals linked to the data");
    errorlines.errl.set(2, free_line("No. of animals missing =", {missing}));
    errorlines.errl.put(3, "... pedigree file \"" + filenames.pedfile + "\": " +
                               (missing == 1 ? std::string("this animal is") : std::string("these animals are")) +
                               " linked to the data but " + (missing == 1 ? "has" : "have") + " no line of " +
                               (missing == 1 ? "its" : "their") + " own");
    errorlines.errl.put(4, "-> give each animal a line with its parents and its genetic-group proportions (items " +
                               std::to_string(w.width + 1) + " to " + std::to_string(w.width + ngg) + ")");
    write_errlines(1, 4, true);
  }
  std::int32_t width = 5;
  if (largest >= 10000000) throw ProgrammedStop("format gengroups");
  if (largest >= 1000000) {
    width = 9;
  } else if (largest >= 100000) {
    width = 8;
  } else if (largest >= 10000) {
    width = 7;
  } else if (largest >= 1000) {
    width = 6;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "(%di16,%3di%d)", w.width, ngg, width);
  pedigreelist.fmt2 = buf;
}

// Writes the reduced pedigree file to a temporary name and renames it into
// place; returns the name used. The records of the plain layout are handed
// over to the identity list, which need not read them back.
std::string write_reduced(Work& w) {
  std::string name = filenames.newpedfile;
  std::error_code ec;
  // The user's own pedigree file is never written over.
  if (base::same_text(name, filenames.pedfile) ||
      (std::filesystem::exists(name, ec) && std::filesystem::equivalent(name, filenames.pedfile, ec))) {
    name = "ReducedPedFile2.dat";
    ScreenAndLog() << " The pedigree file is named \"" << filenames.pedfile << "\": the reduced pedigree goes to \""
              << name << "\"\n";
  }
  const std::int32_t nlev = w.linked.count();
  const std::int32_t ngg = geneticgroups.gengroups ? geneticgroups.nggroups : 0;
  // The values of the rows as written: an identity without a record of
  // its own has type 1 (not genotyped).
  const std::int32_t ncol = w.width + ngg;
  auto row_values = [&](std::int32_t r, std::int32_t* values) {
    for (std::int32_t j = 1; j <= w.width; ++j) values[j - 1] = w.at(r, j);
    if (w.extra > 0 && values[w.width - 1] == 0) values[w.width - 1] = 1;
    for (std::int32_t g = 0; g < ngg; ++g)
      values[w.width + g] = w.genprops[static_cast<std::size_t>(r) * static_cast<std::size_t>(ngg) + static_cast<std::size_t>(g)];
  };
  if (nlev > 0) w.at(nlev, 1);  // the rows exist: read by the team below
  {
    // Under a temporary name, put in place whole; a failure removes it.
    base::TextOutFile out(name);
    // The plain layout "(10i16)" of up to ten values is written field by
    // field, by a team of threads a block of rows at a time; the layouts
    // with group values go through the format.
    const bool plain = pedigreelist.fmt2 == "(10i16)" && ncol <= 10;
    if (plain) {
      std::vector<std::int32_t> handed(static_cast<std::size_t>(nlev) * static_cast<std::size_t>(ncol));
      base::text_by_chunks(
          nlev,
          [&](std::int64_t i, std::string& t) {
            std::int32_t* values = handed.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(ncol);
            row_values(static_cast<std::int32_t>(i + 1), values);
            for (std::int32_t j = 0; j < ncol; ++j) fast_fields::put_i(t, values[j], 16);
            t.push_back('\n');
          },
          [&](const std::string& t) {
            out.write(t.data(), static_cast<std::streamsize>(t.size()));
            out.check();
          });
      out.commit();
      pedfile::hand_over_pedfile(name, ncol, std::move(handed));
    } else {
      const base::Format& fmt = base::format_of(pedigreelist.fmt2);
      std::vector<std::int32_t> values(static_cast<std::size_t>(ncol));
      std::string text;
      text.reserve(std::size_t{1} << 20);
      for (std::int32_t r = 1; r <= nlev; ++r) {
        row_values(r, values.data());
        text += fmt(std::span<const std::int32_t>(values));
        if (text.size() >= (std::size_t{1} << 20) - 1000) {
          out.write(text.data(), static_cast<std::streamsize>(text.size()));
          text.clear();
          out.check();
        }
      }
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.commit();
    }
  }
  return name;
}

}  // namespace reduction

void reducepeds() {
  using namespace reduction;
  pedigreelist.pheadset = false;
  if (options.bluponly || options.no_reduce_peds) return;
  if (!options.pedigrees) return;
  if (options.s5step) return;
  if (options.pedpreproc || options.solvitonly || pedigreelist.sexpredef || pedigreelist.inbrpredef) return;
  if (options.siremodel && !options.reduce_peds) return;
  // The single-step additions (H22grm.bin) number the animals of the whole
  // pedigree, as every other mode and the H-inverse set-up do: a pedigree
  // of a "HIN" effect is kept whole.
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand)
    if (base::same_text(model.kovrnd(irand), "HIN")) return;

  Work w;
  w.kidin = options.siremgd ? 4 : 3;
  w.extra = pedigree_columns_extra();
  w.width = w.kidin + w.extra;
  pedigreelist.fmt2 = "(10i16)";
  checking_pass(w);
  // A file of more identities than a list holds is refused before any is
  // entered.
  const std::int64_t in_file = count_identities(w);
  if (in_file > HashTablesBlock::max_count) hash_list_full(in_file, "identities of the pedigree file", filenames.pedfile);
  // Every animal linked to the data is one of the identity list.
  w.linked.prepare(w.dense() ? w.top : 0, {"animals linked to the data in the pedigree file", filenames.pedfile,
                                         pedlist::list_capacity()});
  data_pass(w);
  if (w.linked.count() > 0 && w.nrec > 0 && !data_in_pedigree(w)) peds_data::none_in_pedigree(w.linked.count());
  linking(w);
  const std::int32_t linked = w.linked.count(), total = identities_in_file(w, in_file);
  // With nothing linked (no random effect of option "NRM" or "SEX" names
  // an animal of the pedigree) the pedigree is kept as it is.
  if (linked < total && linked > 0) {
    get_genprops(w);
    const std::string name = write_reduced(w);
    pedigreelist.reduced_from = filenames.pedfile;
    pedigreelist.reduced_from_nskip = pedigreelist.nskip_precs;
    filenames.pedfile = name;
    // The reduced file was just written: no header lines, and every
    // record holds integer identities, so its opening need not count
    // header lines nor check the identity columns again.
    pedigreelist.nskip_precs = 0;
    pedigreelist.pheadset = true;
    errorlines.errl.set(1, free_line("Found redundant animals in pedigree -- new file ") + "\"" + name + "\"");
    errorlines.errl.set(2, base::format_of(pedigreelist.fmt)("Total no. of IDs in pedigree file", total));
    errorlines.errl.set(3, base::format_of(pedigreelist.fmt)("... no. of IDs \"linked\" to data  ", linked));
    write_errlines(1, 3, false);
  }
}

}  // namespace tarsil
