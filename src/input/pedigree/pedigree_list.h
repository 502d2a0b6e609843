// The list of animals with their parents, and its pruning.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/array.h"

namespace tarsil {

// Builds the list of animal identities from the data and pedigree files and
// writes SumPedigree.out.
void pedigree_list();

// Prunes the pedigree of each pedigree-based random effect.
void secateurs();

// Without a pedigree file but with user-supplied relationship inverses:
// opens SumPedigree.out and writes its heading, leaving it open.
void ginit_list();

// Running number of identity id in pedigreelist.idvec(1..numbers.nanim), 0
// when absent; with stop an absent identity ends the run with its
// neighbourhood in the list.
void find_anim(std::int32_t id, std::int32_t& pos, bool stop);

// Gives every random effect the number of the pedigree-based relationship
// matrix it uses (pedigreelist.iranno), 0 for none.
void set_iranno();

// Integer columns of a pedigree record after the identity columns that
// the identity list reads (0 to 2): a sex code right after the identities,
// and a single-step animal type or the column before genetic-group
// proportions.
std::int32_t pedigree_columns_extra();

namespace pedlist {

// Most identities the list may hold in this run.
std::int32_t list_capacity();

// Collects the identities of a run and turns them into the ascending list
// of distinct identities.
class IdentityCollector {
 public:
  explicit IdentityCollector(std::int32_t capacity) : capacity_(capacity) {}
  // Stops for an identity outside 1..numbers.ibig.
  void add_list(std::int32_t id);
  // Sorts and merges what was added since the last call; stops when more
  // than the capacity distinct identities are held. Returns the count.
  std::int64_t settle();
  // Moves the list into pedigreelist.idvec (0..n, element 0 numbers.ibig)
  // and sets numbers.nanim.
  void store();
  // The identities held, ascending (after settle).
  const std::vector<std::int32_t>& identities() const { return ids_; }

 private:
  std::int32_t capacity_;
  std::vector<std::int32_t> ids_;
  std::size_t sorted_ = 0;  // ids_[0, sorted_) is ascending and distinct
};

// The record checks: a = ivec[0], s = ivec[1], d = ivec[2] and, with
// options.siremgd, g = ivec[3]; the whole record is ivec. Returns when the
// record is accepted, else ends the run: with the record's line of the
// pedigree file (line above 0), first a line naming the file, the line and
// the animals, what is wrong and what to give.
void ped_check(std::span<const std::int32_t> ivec, std::int64_t line = 0);

// A parent code of pedigree column column (2 sire, 3 dam or maternal
// grandsire, 4 maternal grand-dam) on line line of the pedigree file: -1
// is an unknown parent, read as 0 and counted in minus_ones; a code below
// -1 ends the run, naming the file, the line and what to give.
std::int32_t unknown_parent(std::int32_t code, std::int32_t column, std::int64_t line, std::int64_t& minus_ones);
// Says once a run, on the screen and in the log, how many parent codes -1
// the pedigree file gave.
void note_unknown_parents(std::int64_t minus_ones);

// An animal's genetic-group values as the check of their sums takes them:
// its identity (0 for an unknown parent), whether the pedigree gave its
// values, and their sum (times the scale).
struct GroupShare {
  std::int32_t id = 0;
  bool recorded = false;
  double sum = 0.0;
};
// Stops the run when the sum of an animal's group values (own, given on
// line line of the pedigree file) is not what its parents give: half the
// sum of each known parent, and for an unknown parent none (no group) or
// half the scale (its group), give or take one per group. A parent without
// values of its own passes. Names the file, the line and what to give.
void check_group_sum(const GroupShare& own, const GroupShare& sire, const GroupShare& dam, std::int64_t line);
// Stops the run unless value, the proportion of group group (item item of
// the record of animal on line line of the pedigree file), lies from 0 to
// the scale; names the file, the line, the item and what to give.
void check_group_value(std::int32_t value, std::int64_t line, std::int32_t animal, std::int32_t item,
                       std::int32_t group);

// Records the sex code that the role of parent pos (identity id) implies in
// isex; ends the run for a parent used as both sire and dam where the
// model does not allow it, naming first (line above 0) the pedigree file,
// the line of the record of animal and what to give.
void sex_change(std::int32_t id, std::int32_t pos, std::int32_t code, base::Vec<std::int32_t>& isex,
                std::int64_t line = 0, std::int32_t animal = 0);

}  // namespace pedlist

}  // namespace tarsil
