// Genetic groups fitted explicitly (GENGROUPS) with a variance so large
// that they act as fixed effects: the combinations of them that the fixed
// effects absorb, found in the least-squares pass of the fixed part.
//
// The proportions of every animal whose unknown parents all stand in
// groups sum to one, so the sum of the groups is the mean (or any fixed
// effect that holds it): with a variance s2 of the groups, the equations
// then have an eigenvalue of the order of 1/s2 that the factorisation
// forms from the difference of numbers of the order of the records, and
// log L carries its rounding times s2 (0.01 at s2 = 1e10). Such a
// combination k is taken out of the equations, one group equation of it
// left out (its solution 0, as a level of a fixed effect set to zero); the
// likelihood adds its part in closed form (absorbed_group_terms).
//
// Genetic groups given as pseudo-animals of the pedigree and treated as
// fixed (PSEUDOFIX) are fixed effects themselves: an animal's expected
// value is the sum of the groups' solutions times its proportions of genes
// from each, Q, half those of its sire plus half those of its dam (a group
// parent giving its own). Where the proportions of every animal with
// records sum to a combination of fixed levels (every unknown sire in a
// group: a half in every animal; the groups of each herd standing for its
// unknown parents: one in the herd), the equations are singular. The pass
// takes these groups as further rows too, each record adding its animal's
// proportions, and a group found to depend on the fixed part and the
// groups before it is set to zero as a level of a fixed effect: the model
// is then that without it, as with a level given to ZEROOUT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarsil::lsqfixed {

// Each variance of the groups' matrix (an eigenvalue of the matrix in the
// scales of its traits) is at least this many times the square of its
// trait's scale: the groups act as fixed effects.
inline constexpr double groups_as_fixed = 1e4;

// A row of the least-squares pass whose pivot, after the rows before it,
// is below this fraction of its own diagonal (the sum of the squares of its
// column: for a group row, of the proportions of its records) is a
// combination of them to rounding.
inline constexpr double group_pivot_rounding = 1e-10;

// The rows the groups' equations take in the least-squares pass after
// those of the fixed part, nggroups x order of fit of the groups' effect,
// when the groups act as fixed: their matrix held at its values (FIXVAR),
// or a run that estimates nothing (--blup, --like1, the iterative and
// single-step solvers, --solve), and every eigenvalue of the matrix in the
// scales of its traits at least groups_as_fixed; 0 otherwise (no further
// rows).
std::int32_t group_rows();

// The rows of the groups treated as fixed (PSEUDOFIX) after those of
// group_rows: for each random effect with such levels (an animal effect of
// its own relationship matrix; not in principal components, joint
// matrices of two effects, social effects or sire models, nor where
// PSEUDOFIX gives the levels a diagonal, nor the groups SPECIAL GGROUP
// gives a covariance matrix), its groups x order of fit (in a
// random regression each group has the coefficients of the regression). Forms the proportions of the animals of their matrices;
// 0 without such levels (nothing formed). Held until
// release_fixed_level_groups.
std::int32_t fixed_level_rows();
// The largest number of such rows the pass takes (their block is
// eliminated densely).
inline constexpr std::int32_t fixed_level_rows_limit = 2000;
void release_fixed_level_groups();

// Why the least-squares pass does not take the levels treated as fixed of
// this run, in words that end a sentence of a message ("as run option
// --nolsq skips it", "in a sire model", "as their equations are more than
// 2000"); empty where it takes them, and without such levels.
std::string fixed_level_check_passed_over();

// Appends, for record c (datavecs, trait q) of the subject held, its
// animals' proportions of the groups treated as fixed: the rows (after
// `offset`, the pass's rows before the groups treated as fixed) and their
// values.
void add_fixed_level_entries(std::int32_t q, std::int32_t c, std::int32_t offset, std::vector<std::int32_t>& rows,
                             std::vector<double>& values);

// The group row of coefficient k (1..order of fit) of group g: the
// equation rn_start + (g - 1) x order + k of the groups' effect.
std::int32_t group_row(std::int32_t g, std::int32_t k);

// The block of the group rows (m, ngq x ngq by columns, ngq =
// group_rows() + fixed_level_rows(), explicit groups first) of X'X (weight
// 1 per record) after the rows of the fixed part have been eliminated, and
// their diagonals before (d0): the rows that depend on the fixed part and
// the groups before them to rounding are left out of the equations (listed
// in mmequations.ieqzero), the combinations of explicit groups kept in
// geneticgroups.absorbed_rows / absorbed_k, and the run says which groups
// are set to zero.
void take_group_block(const std::vector<double>& m, const std::vector<double>& d0, std::int32_t n_explicit);

}  // namespace tarsil::lsqfixed
