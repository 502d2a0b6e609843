// Pruning of the pedigree copies and the pedigree structure report:
// helpers of secateurs that tests call directly.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace tarsil::pruning {

// Working counts of the matrix in hand, indexed by row 0..numbers.nanim.
struct PruneCounts {
  std::vector<std::int32_t> nnrec;  // used data records of each animal, for every effect on the matrix
  std::vector<std::int32_t> nnrec_effect;  // those of the reported effect alone, when others share the
                                           // matrix (empty otherwise)
  std::vector<std::int32_t> noff;   // offspring in the column before pruning
  std::vector<std::int32_t> ids;    // identities of the pruned rows (for messages)
};

// Removes, in rounds, the animals of column r without records that add
// nothing to the relationships, and renumbers the column; sets
// pedigreelist.nannew(r). nnrec, nnrec_effect and noff follow the
// renumbering.
void prune_column(std::int32_t r, std::int32_t k, PruneCounts& w);

// Thresholds of record counts for the structure report.
std::vector<std::int32_t> set_kfit();

// Writes the pedigree structure section of random effect k; sire and dam
// hold rows 1..n of the pruned column (element 0 unused), nanim the count
// before pruning.
void ped_counts(std::ostream& os, const std::vector<std::int32_t>& kfit, std::int32_t k, std::int32_t nanim,
                const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam, const PruneCounts& w);

std::int64_t count_codes(std::int32_t n, std::int32_t own_bound, std::int32_t parent_bound,
                         const std::vector<std::int32_t>& parent, const PruneCounts& w);
std::int64_t count_granps(std::int32_t n, const std::vector<std::int32_t>& first,
                          const std::vector<std::int32_t>& second, const PruneCounts& w);
std::int64_t count_all(std::int32_t n, std::int32_t t, std::int32_t own_bound, std::int32_t mark_bound,
                       const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam,
                       const std::vector<std::int32_t>& mark, const PruneCounts& w);

}  // namespace tarsil::pruning
