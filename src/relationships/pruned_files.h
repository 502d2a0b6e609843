// Pruned pedigree files kept in memory to be written later: the run does
// not read them back, so their writing may wait for a step that leaves
// threads idle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarsil {

// One pruned pedigree file as a value: its name and, row by row from 1
// (element 0 unused), the identities, the rows of the parents (0 for an
// unknown parent) and the inbreeding coefficients (empty: every one 0).
struct PrunedPedigreeFile {
  std::string name;
  std::vector<std::int32_t> id, sire, dam;
  std::vector<double> inbreeding;
};

// Writes the file, the same bytes as the relationship inverse writes it in
// place; stops on a write error as that does.
void write_pruned_file(const PrunedPedigreeFile& file);

}  // namespace tarsil
