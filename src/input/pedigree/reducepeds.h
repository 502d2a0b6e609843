// Pedigree reduction to the animals linked to the data, and the identity
// hash tables that it and the data order check use.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {

// Writes ReducedPedFile.dat and makes it the pedigree file of the run when
// the pedigree holds animals not linked to the data.
void reducepeds();

// ---- Identity hash tables (state block hash_tables) -----------------------

// Allocates the hlist, running and position tables of hash_tables.mlists
// lists and the counts nlevels, all zero. Stops with "alloc hashtabs" when
// an allocation fails or the tables are already allocated.
void hash_setup();

// Finds identity id in list ilist (1..mlists) and returns its running
// number in irun and its slot in islot. An absent identity is entered with
// the next running number unless lookup_only is set, in which case irun and
// islot are 0; identity 0 gives 0 in both and changes nothing.
// Stops with "HASH : list no." for a list number out of range (tested
// first), with a message for a negative identity, and with the message
// "size of hash table exceeded" when the list is full (nothing is stored
// then), followed by what the list holds (hash_tables.holds), the limit
// and what to do. The entry that takes a list beyond 90 % of its slots is
// stored with a warning, said once per list.
void hash_it(std::int32_t id, std::int32_t ilist, std::int32_t& irun, std::int32_t& islot,
             bool lookup_only);

// The stop for more identities than one list holds: count identities
// (when known, else 0 for "more than the limit") of the kind what names
// ("identities of the pedigree file") from the file named file, the limit
// of a list, the most animals this run's pedigree list takes and what to
// do instead.
[[noreturn]] void hash_list_full(std::int64_t count, const std::string& what, const std::string& file);

// The stop for more animals than the run's pedigree list takes (limit), met
// among identities of the kind what names in the file named file, with
// what to do instead.
[[noreturn]] void too_many_animals(std::int32_t limit, const std::string& what, const std::string& file);

// Releases the tables; stops with "deall hashtabs" when they are not
// allocated.
void hash_deall();

// The identity that received running number k in list l; 0 for k = 0 and
// every k above hash_tables.nlevels(l). Neither argument is checked.
std::int32_t hash_idorig(std::int32_t k, std::int32_t l);

}  // namespace tarsil
