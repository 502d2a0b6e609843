// The list of animals with their parents, and its pruning.
#pragma once

namespace tarsil {

// Builds the list of animal identities from the data and pedigree files and
// writes SumPedigree.out.
void pedigree_list();

// Prunes the pedigree of each pedigree-based random effect.
void secateurs();

// Without a pedigree file but with user-supplied relationship inverses:
// opens SumPedigree.out and writes its heading, leaving it open.
void ginit_list();

}  // namespace tarsil
