// Inbreeding coefficients and sparse inverses of pedigree-based relationship
// matrices: autosomal (Henderson's rules with inbreeding), with metafounders,
// and X-linked.
//
// Relationship matrix k has animals 1..n (pedigreelist.nannew(k)), a known
// parent numbered below its offspring, 0 for an unknown parent. The
// inbreeding routines leave the coefficients in nnrminverse.inbreed(., k),
// set nnrminverse.inbrset(k) and (except the X-linked one) the Mendelian-
// sampling variances in nnrminverse.nrmdiag. The inverse routines build the
// lower triangle of the inverse, by rows, into the row linked list
// (linked_list, allocated by the caller; they stop the run when it is not
// empty, so that no inverse is ever built on top of another), accumulate the log
// determinant of the relationship matrix into nnrminverse.detl and leave
// the diagonal records 1/d in nnrminverse.nrmdiag.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "relationships/kept_files.h"

namespace tarsil {

namespace nrm_inverse {

// What the routines of one call of the dispatcher share.
struct Context {
  std::int32_t irand = 0;   // the random effect
  std::int32_t irunno = 0;  // its relationship matrix
  std::int32_t nan = 0;     // animals of that matrix
  bool inbr_done = false;   // the Mendelian-sampling variances are in place
};

// Builds and stores the inverse of the relationship matrix of random effect
// irand (covariance option NRM, SEX or HIN); iunit is the unit of the stored
// inverse. With kept given, the stored inverse and the pruned pedigree file
// are appended there instead of written.
void nrm_inverse(std::int32_t irand, std::int32_t iunit, KeptFiles* kept = nullptr);

// Tier's algorithm: inbreeding and Mendelian-sampling variances of the
// animals of relationship matrix irunno, tracing each animal's ancestors in
// a linear pedigree of nnrminverse.maxgen generations. Sets ctx.inbr_done.
void inbreed_tirbo(Context& ctx, std::int32_t irunno, std::int32_t nan);
// The generations of ancestors of relationship matrix irunno (nan animals):
// the longest line from an animal back to an ancestor, an animal without
// known parents 0 (levels treated as fixed count as unknown parents).
std::int32_t ancestor_generations(std::int32_t irunno, std::int32_t nan);
// The generations of ancestors Tier's algorithm traces whole with
// nnrminverse.maxgen: the positions of ancestors up to maxgen - 2
// generations back fit its tree (a line one generation deeper fits only
// in part).
std::int32_t tirbo_generations();
// Reports an animal whose ancestry does not fit the linear pedigree and
// stops the run.
[[noreturn]] void tirbo_stop(std::int32_t irunno, std::int32_t ia, std::int32_t is, std::int32_t id);

// The autosomal inverse, with levels treated as fixed and, on request,
// dosage compensation of males.
void animal_nrm(std::int32_t k, std::int32_t nanim);

// The inverse with metafounders: the inverse of the gamma matrix in the
// block of the metafounders, Henderson's terms for every later animal.
// Writes the inverse as the text pair <effect>.gin and <effect>.codes and
// ends the run unless options.hinvonly.
void mefo_nrm(Context& ctx, std::int32_t irand, std::int32_t irunno, std::int32_t nan);
// The correction factor k of the unrelated base (varu_related =
// varu_unrelated / k) of nmf metafounders whose matrix gamma has the given
// trace and sum of all its elements: trace / (2 nmf) + 1 - total / nmf^2.
double metafounder_correction(double trace, double total, std::int32_t nmf);

// X-linked inbreeding coefficients of relationship matrix k, with the checks
// of the sex codes of all animals and their parents. Writes the whole column
// k of nnrminverse.inbreed (0 for males and non-inbred females), so that no
// coefficient of an autosomal matrix on the same pedigree survives in it.
void inbreed_xxlink(std::int32_t k, std::int32_t n);
// Stops the run when the known sire idad of animal ia is not a male or its
// known dam imum not a female.
void check_sexcode(std::int32_t ia, std::int32_t idad, std::int32_t imum, std::int32_t k);

// The X-linked inverse, with dosage compensation of males on request.
void animal_xlink(std::int32_t k, std::int32_t n);

}  // namespace nrm_inverse

// Inbreeding by the algorithm of Meuwissen and Luo for relationship matrix k
// with n animals; sets done.
void inbreed_meuwissen(std::int32_t k, std::int32_t n, bool& done);

// Inbreeding with metafounders (animals 1..pedigreelist.nmfou): sets up the
// gamma matrix (pedigreelist.mfgamma, from MFGamma.dat for two or more) and
// its Cholesky factor (pedigreelist.lgamma); sets done.
void inbreed_mefo(std::int32_t k, std::int32_t n, bool& done);

// Releases and allocates again the row linked list: n + 1 row heads, room
// for c elements, values with keep_values (otherwise linked_list.zhz stays
// as it was); every allocation reported through trz_noalloc; the list empty.
void alloc_lnklst(std::int32_t n, std::int32_t c, bool keep_values);

// Counts the elements of the lower triangle of the inverse of relationship
// matrix k (covariance option "NRM", "HIN" or "SEX") over its first n
// animals from the pattern that the inverse will have, plus one diagonal
// element per animal: nnrminverse.nnrm and linked_list.nrczhz hold the
// count, capacity the room of the counting list.
void nnrm_count(std::string_view code, std::int32_t n, std::int32_t k, std::int32_t& capacity);

}  // namespace tarsil
