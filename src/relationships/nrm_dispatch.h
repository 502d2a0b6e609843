// Routines around the pedigree-based relationship inverses: the inbreeding
// summary, the levels treated as fixed, the sire-model inverse, and the
// pieces of the dispatcher that the driver uses as well.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/array.h"
#include "relationships/h22add.h"
#include "relationships/nrminverse.h"

namespace tarsil {

// The pedigree summary file while the driver holds it open (writes go
// nowhere otherwise).
std::ostream& sumped_unit();

// A run that ends normally while the driver holds the pedigree summary open
// (before its closing line): the summary is closed, checked, and left to
// the normal end to put in place, complete as far as the run writes it.
void close_sumped_early();

// Inbreeding summary of relationship matrix k (n animals) for random effect
// irand, to the summary file and, verbose, to the screen.
void inbr_summry(std::int32_t k, std::int32_t irand, std::int32_t n, bool predef);

// Whether entry i of the PSEUDOFIX list names random effect irand or an
// effect that shares its relationship inverse (a maternal effect beside the
// animal effect): the levels treated as fixed belong to the inverse, so
// every effect on it has them. has_fixed_level_entries: some entry does.
bool fixed_level_entry_of(std::int32_t i, std::int32_t irand);
bool has_fixed_level_entries(std::int32_t irand);

// Flags (randasfix.asfixed(0..nanim)) the levels of random effect irand
// treated as fixed (those of the entries fixed_level_entry_of gives), lists
// them in the summary file and counts them in randasfix.nnpsfix(irand). iun
// is kept for the callers (the summary file).
void pseudo_fix(std::int32_t irand, std::int32_t iun, std::int32_t nanim, std::int32_t irunno);

// The flags of pseudo_fix alone (allocated, all false without levels treated
// as fixed), with nothing written and nothing counted; returns the number of
// levels flagged. The inbreeding of a reused stored inverse needs them.
std::int32_t mark_fixed_levels(std::int32_t irand, std::int32_t nanim, std::int32_t irunno);
// The same flags as a value (0..nanim), randasfix.asfixed left alone.
std::vector<bool> fixed_levels(std::int32_t irand, std::int32_t nanim, std::int32_t irunno);

// The levels treated as fixed in the factor form (a point taken as it
// stands, its random effects through the factors of their matrices): the
// animals' effects a enter the equations through the factor, a = (T (x) I)
// w, w of prior I (x) A^-1 (the groups as unknown parents), and the groups'
// effects g stand on the scale of the traits, of no prior, one equation per
// group and trait on the group's level; a record of an animal takes T from
// its own level and its groups' proportions Q from theirs. The records'
// mean Z(a + Q g) and so log L are those of the pseudo-fixed equations of
// the inverses (u = a + Q g, a change of variables of Jacobian 1), but a row
// at zero of the animal's matrix is 0 exactly, where those equations held
// it at the pivot of a row at zero; the solutions of the animals are
// written back as a + Q g (output/write_randsolns.cpp). Carried: a single
// evaluation (--like1), the solutions at a point (--blup), the report
// of a point (--best, which builds no equations, states the row at zero
// so), the iterative and the single-step solvers (--solvit*, --s1step*,
// --s2step, --s5step, their inverse the animals' block as the
// assembly's), the validation run
// (--valid, each point as --like1 takes it) and an estimation, a penalised
// one too, which runs in the form from the start of its series (the slopes
// by T's elements through Z (T (x) I) w alone, the groups' slots of
// derivative rows 0, no log|Q'Q| taken back for the groups)
// of an animal model whose effects with relationships from the pedigree
// have levels treated as fixed (of diagonal 0: the effect named, and the
// effects that share its relationship inverse, such as a maternal effect
// of a matrix of its own beside the direct one, each with the groups'
// equations of its own, a record taking its dam's proportions in the
// maternal ones) or of a random regression of one trait and such
// effects (a group's effects of each the coefficients of its own
// regression on that effect's basis, of its order, each record's slots of
// the groups its animal's, or its dam's, proportions times its basis
// values: mmm_data_rr_rows.cpp), or of a sire model (each sire's
// proportions half his sire's and a quarter of his maternal grandsire's
// and granddam's, share_parents_of; a record on a group's own level taking
// the group's effect alone), or of a random regression of two traits
// (each group's coefficients the rows of the effect's matrix, a record
// taking its own trait's), not in random regressions of three traits or
// more, nor beside joint matrices of random regressions of several
// traits, nor beside other joint matrices (but a pair of an animal model under the
// iterative solvers, the only runs the parameter file leaves such a pair:
// its groups' equations hold the rows of both effects, the second's
// records taking their own level's, the dam's, proportions; a joint pair
// of a direct and a maternal regression of one trait, each group's level
// the coefficients of both regressions, the maternal ones' slots of a
// record its dam's proportions times the basis values: rec_standard,
// group_slots; and a joint direct-social pair of one trait, the social
// rows' slots of a record the sum over its pen mates:
// social_group_slots), beside a second effect of the pedigree in a random
// regression of two traits, social effects of a matrix of their own in
// random regressions of several traits or outside random regressions (of
// one trait their groups' slots are as a joint pair's social rows),
// metafounders, explicit
// groups, penalised splines or the outlier statistics, on the sparse
// equations and on the dense ones (--dense, --valid --dense).
// fixed_levels_carried_in_factor_form: the layout is such a run (or has no
// levels treated as fixed); fixed_levels_on_traits_scale: the run carries
// them so.
bool fixed_levels_carried_in_factor_form();
bool fixed_levels_on_traits_scale();

// The proportions of randasfix.traits_scale (per effect: level_of_group,
// group_of_level and the sparse shares, form_share_lists) from the
// pedigree, for the effect named in the list and those that share its
// relationship inverse, where the run carries the levels treated as fixed
// on the traits' scale; emptied elsewhere.
void form_group_shares();

// The groups' proportions of levels 1..n, held sparse as randasfix holds
// them (start 1..n + 1, the groups and values of level l at start(l) ..
// start(l + 1) - 1, groups ascending, every value positive), from the
// parents of each level (sire[a], dam[a]: 0 unknown; a parent not numbered
// below its offspring is taken as unknown) and the group of each level
// (group[a], 1..ng for a group's own level, 0 for an animal); element 0
// of each span is not read, n = group.size() - 1. A level's shares are half
// its sire's and half its dam's; a group's own level has its group's
// share 1 alone. Takes the shares' numbers alone, not levels x groups.
void form_share_lists(std::span<const std::int32_t> sire, std::span<const std::int32_t> dam,
                      std::span<const std::int32_t> group, std::int32_t ng, base::Vec<std::int64_t>& start,
                      base::Vec<std::int32_t>& shared, base::Vec<double>& value);

// One parent of every level for form_share_lists: its level per level
// (level[a], 0 unknown) and the coefficient of its share.
struct ShareParent {
  std::span<const std::int32_t> level;
  double coefficient = 0.5;
};

// As above, of up to three parents each of its coefficient (a sire model:
// 1/2 of the sire's, 1/4 of the maternal grandsire's and, with SIRE+MGD,
// 1/4 of the maternal granddam's), summed over the parents in their order
// where two are one level.
void form_share_lists(std::span<const ShareParent> parents, std::span<const std::int32_t> group, std::int32_t ng,
                      base::Vec<std::int64_t>& start, base::Vec<std::int32_t>& shared, base::Vec<double>& value);

// The parents of a level of relationship matrix irunno whose shares of the
// groups its own takes, and their coefficients: in an animal model the sire
// and the dam, each 1/2; in a sire model the sire 1/2, the maternal
// grandsire 1/4 and, with SIRE+MGD, the maternal granddam 1/4 (0 unknown).
// Returns how many of parent and coefficient it filled.
int share_parents_of(std::int32_t a, std::int32_t irunno, std::int32_t parent[3], double coefficient[3]);

// Alternative inverse with inbreeding (Quaas).
void animal_nrm_alt(std::int32_t k, std::int32_t irand, std::int32_t n);

// Relationship inverse of random effect irand in a sire model (sires and
// maternal grandsires), stored through write_nrm.
void nrm_invsire(std::int32_t irand, std::int32_t iunit);

// The diagonal of the relationship matrix among the sires of random effect
// irand (relationship matrix irunno) by the recursion the sire-model
// inverse is built from, element i for level i: the prior variance of the
// sire's value in units of the effect's variance (less 1, his inbreeding);
// 1 for a level treated as fixed. Reads the pedigree list and the levels
// treated as fixed; changes no state. Its time grows with the ancestors of
// every sire (deep pedigrees: thousands each), so it is formed only where
// a result needs it (keep_sire_model_diagonals).
base::Vec<double> sire_model_diagonal(std::int32_t irand, std::int32_t irunno);

// Gaussian-kernel inverse of effect k (n levels) in column d of
// geninverse.ggincore.
void make_gkernel(std::int32_t iun, std::int32_t k, std::int32_t n, std::int32_t d);

namespace nrm_inverse {
// Inbreeding step of the dispatcher for covariance code "NRM", "SEX" or
// "HIN" (kind of inverse); also used when a stored inverse is reused, so
// that its inbreeding is known.
void compute_inbreeding(Context& ctx, std::string_view code);
// One line of the pruned pedigree file, "(3i8,3i16,f10.6)": running
// number, parents' running numbers, identities, inbreeding; appended to out.
void pruned_line(std::string& out, std::int32_t i, std::int32_t jdad, std::int32_t jmum, std::int32_t id,
                 std::int32_t idad, std::int32_t imum, double f);
// Pruned pedigree file of relationship matrix irunno; with kept given, not
// written but appended there, to be written later.
void write_pruned(const Context& ctx, std::int32_t irunno, std::int32_t nan, KeptFiles* kept = nullptr);
}  // namespace nrm_inverse

}  // namespace tarsil
