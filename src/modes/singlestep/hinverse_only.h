// The H-inverse set-up run (run option --hinv): the inverse of the joint
// pedigree and genomic relationship matrix H of a single-step animal effect
// ("HIN"), H^-1 = A^-1 + the additions of "H22grm.bin" in the block of the
// genotyped animals, is formed over every animal of the pedigree and
// written as a user-supplied inverse ("<effect>.gin" with "<effect>.codes"),
// which later runs fit with the covariance option GIN. The data file is
// not read.
#pragma once

namespace tarsil {

// Before any set-up work of a --hinv run: the model must have a random
// effect with the covariance option "HIN" and a pedigree; otherwise the run
// stops saying what the set-up needs. Estimation is switched off.
void hinv_precheck();

// In place of the first scan of the data: the pedigree-based random effects
// get one level per animal of their pedigree.
void hinv_levels();

// After the relationship inverses: writes H^-1 of the "HIN" effect and its
// codes, and ends the run.
void write_hinverse();

}  // namespace tarsil
