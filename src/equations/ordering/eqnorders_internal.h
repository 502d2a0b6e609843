// Equation order: what the driver (eqnorders.cpp), the stored order and
// symbolic factorisation (order_files.cpp) and the choice between the two
// orderings (cheaper_order.cpp) share.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "base/array.h"
#include "base/records.h"
#include "base/stops.h"

namespace tarsil::orderings {

constexpr double no_count = 999999999999999.0;
constexpr std::int32_t subscript_limit = 2112345678;
constexpr std::int32_t block_length = 100000;
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Working variables of one ordering, which the driver hands to the steps
// that share them (the saved order, the SNP road, the factorisation).
struct Driver {
  bool preselected = false;
  double oldops = no_count;
  std::int32_t nofsub = 0;
  std::int32_t stored_type = 0;
  std::int64_t stored_maxlnz = 0;
  bool stored_loaded = false;  // the stored order stands in invprm / ivperm
  // A set-up again in the run: the stored files are those of the set-up
  // before, for other equations, and a misfit of them is not said.
  bool again = false;
};

// The text of a file-name field without its trailing blanks.
std::string name_of(const std::string& field);
// Length of the next record, -2 when the file is damaged or cut short
// there (a stored file that does not fit is rebuilt, not a stop).
std::int64_t record_length(base::RecordReader& in);
bool file_exists(const std::string& name);
// The order of fit of random effect k (0 when there is none).
std::int32_t krfit_of(std::int32_t k);
// True when perm (1..n) is a permutation and inv its inverse.
bool is_permutation_pair(const base::Vec<std::int32_t>& perm, const base::Vec<std::int32_t>& inv, std::int32_t n);
// A line on the screen, after one blank.
void write_line(const std::string& text);
// Allocates v(1..n) (fails: stop with tag).
template <class T>
void allocate_tagged(base::Vec<T>& v, std::int64_t n, const char* tag) {
  try {
    v.deallocate();
    v.allocate(1, n);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop(tag);
  }
}

// The subscript store of the symbolic factorisation (sparse.ixsub), sized
// to sparse.maxsub; name is the tag of the allocation.
void allocate_ixsub(const char* name);

// The column pointers of the symbolic factorisation (sparse.ixvec1,
// ixvec2) for n rows: allocated anew where they are not, or where they hold
// fewer than n + 1 places (a set-up again may hold more equations than the
// set-up before it); kept as they are otherwise. Fails: stop with tag.
void size_column_pointers(std::int32_t n, const char* tag);

// The stored order (eqnsorder.bin) read into orders.invprm / ivperm, with
// its count of operations into drv; match when it was made for these
// equations of expected_order rows and the ordering asked for.
void previous_order(Driver& drv, bool& match, bool report, std::int32_t expected_order);

// Both orderings of the pattern in linked_list, the one whose factor needs
// less kept (the default of the smaller models).
void cheaper_order(std::int32_t& nofsub);

}  // namespace tarsil::orderings
