// The relationship-inverse driver: every random effect with a relationship
// matrix gets its inverse (stored or in memory), its log determinant and
// element count, and its lines in the pedigree summary file.
#include "relationships/gen_inverses.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <vector>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/whole_files.h"
#include "base/stops.h"
#include "base/text.h"
#include "services/trzroutines.h"
#include "relationships/ginverse.h"
#include "relationships/nrm_dispatch.h"
#include "relationships/nrminverse.h"
#include "relationships/nrminverse_internal.h"
#include "relationships/nrmstore.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/linked_list.h"
#include "state/model.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace tarsil {

namespace gen_inverses_internal {

using nrm_inverse_internal::free_line;

bool pedigree_based(const std::string& code) { return code == "NRM" || code == "SEX" || code == "HIN"; }

std::string code_of(std::int32_t irand) { return std::string(base::trim_right(model.kovrnd(irand))).substr(0, 3); }

// A relationship matrix whose stored inverse is reused has what building
// the inverse gives besides the inverse done again, so that the run reports
// and stores the inbreeding of its own pedigree and writes the summary
// file a run that builds the inverse writes: the levels treated as fixed
// with their lines, and the inbreeding coefficients (none in the sire
// model, whose inverse takes none) with their summary.
void reuse_inbreeding(std::int32_t irand, std::int32_t k, const std::string& code) {
  nrm_inverse::Context ctx;
  ctx.irand = irand;
  ctx.irunno = k;
  ctx.nan = pedigreelist.nannew(k);
  // Levels treated as fixed count as unknown parents, as when the inverse
  // was built.
  pseudo_fix(irand, 9, ctx.nan, k);
  if (!options.pedpreproc && !options.siremodel && nnrminverse.inbreed.allocated()) {
    nnrminverse.nrmdiag.deallocate();
    nnrminverse.nrmdiag.allocate(1, ctx.nan);
    if (code == "NRM" && options.quaasnrm && !pedigreelist.inbrpredef)
      inbreed_meuwissen(k, ctx.nan, ctx.inbr_done);  // the coefficients Quaas's inverse would give
    else if (code == "HIN")
      inbreed_meuwissen(k, ctx.nan, ctx.inbr_done);
    else
      nrm_inverse::compute_inbreeding(ctx, code);
    // Given in the pedigree file where the building of the inverse takes
    // them from there.
    inbr_summry(k, irand, ctx.nan, pedigreelist.inbrpredef && code != "HIN");
    nnrminverse.nrmdiag.deallocate();
  }
  randasfix.asfixed.deallocate();
}

// The diagonal of the effect's own relationship matrix and the inbreeding
// of each animal in it, into column c of nnrminverse.own_diag and
// own_inbreed, for a matrix whose diagonal is not 1 + F of the autosomal
// coefficients: the X-linked matrix, whose column k of nnrminverse.inbreed
// holds the X-linked coefficients now (a male's diagonal is 1/2, a
// female's 1 + F), and a matrix scaled for dosage compensation, ΓRΓ with
// γ for males, whose male diagonals are γ² times those of R.
void keep_own_diagonal(std::int32_t k, const std::string& code, std::int32_t c) {
  const PedigreelistBlock& pl = pedigreelist;
  const bool xlinked = code == "SEX";
  const bool dosed = xlinked ? pl.dosage : pl.dose_ainv;
  const double g2 = dosed ? pl.dc_gamma * pl.dc_gamma : 1.0;
  const std::int32_t n = pl.nannew(k);
  const bool sexes = nrmstore::has_column(pl.jwsex, n, k);
  for (std::int32_t i = 1; i <= n; ++i) {
    const bool male = sexes && pl.jwsex(i, k) == 1;
    const double f = nnrminverse.inbreed(i, k);
    const double d = xlinked && male ? 0.5 : 1.0 + f;
    nnrminverse.own_inbreed(i, c) = xlinked && male ? 0.0 : f;
    nnrminverse.own_diag(i, c) = male ? g2 * d : d;
  }
}

// The effect's relationship matrix has a diagonal of its own (see
// keep_own_diagonal), and the coefficients to form it are known. The sire
// model's diagonal is formed only where the solution files need it
// (keep_sire_model_diagonals).
bool own_diagonal_needed(const std::string& code) {
  const PedigreelistBlock& pl = pedigreelist;
  if (options.pedpreproc || !options.pedigrees || options.siremodel) return false;
  return code == "SEX" || (code == "NRM" && pl.dose_ainv);
}

void effect_lines(std::int32_t irand, std::int32_t k, const std::string& code) {
  std::ostream& iun = sumped_unit();
  const std::string name(base::trim_right(model.krandom(irand)));
  iun << base::format_of("(1x,a,i4,a)")("Random effect no.              =", irand, "  \"" + name + "\"  " + code);
  iun << base::format_of("(1x,a,i12)")("No. of levels                  =", levels.rn_nlev(irand, 1));
  iun << base::format_of("(1x,a,f12.3)")("Log determinant calculated     =", geninverse.detginv(irand));
  iun << base::format_of("(1x,a,i12)")("No. of elements in NRM inverse =", geninverse.nnginv(irand));
  if (geninverse.nrmcore(irand)) {
    const double a = pedigreelist.nannew(k);
    const double denseness = a > 0 ? 200.0 * geninverse.nnginv(irand) / (a * (a + 1.0)) : 0.0;
    iun << base::format_of("(1x,a,f8.2,a)")("Stored in-core as \"sparse\"     =", denseness, "%");
  }
}

}  // namespace gen_inverses_internal

namespace gen_inverses_internal {

// The summary file stays open to the closing line. It is staged: its part
// from the pedigree list and the pruning is in the temporary file (or, in
// a run without them, the file as earlier runs left it), and the closing
// line puts the whole in place. Returns its name.
std::string open_pedigree_summary() {
  const std::string sumped_name(base::trim_right(filenames.sumpedfile));
  if (!nnrminverse.sumped.is_open()) {
    errno = 0;
    nnrminverse.sumped.open(base::staged_file(sumped_name, base::StagedStart::extend), std::ios::out | std::ios::app);
    base::check_staged_stream(nnrminverse.sumped, sumped_name);
  }
  return sumped_name;
}

// The inbreeding coefficients of every relationship matrix, a column each,
// cleared. Returns the number of animals of the largest pedigree (0
// without pedigrees of their own).
std::int32_t allocate_inbreeding() {
  const PedigreelistBlock& pl = pedigreelist;
  std::int32_t n = 0, m = 0;
  if (!options.pedigrees || options.pedpreproc) return n;
  for (std::int32_t i = 1; i <= numbers.krand; ++i)
    if (pl.iranno.allocated() && i <= pl.iranno.ubound()) m = std::max(m, pl.iranno(i));
  m = std::max(m, 1);
  for (std::int32_t k = 1; pl.nannew.allocated() && k <= pl.nannew.ubound(); ++k) n = std::max(n, pl.nannew(k));
  nnrminverse.inbreed.deallocate();
  nnrminverse.inbreed.allocate(n, m);
  const std::int32_t d2[2] = {n, m};
  trz_noalloc(0, "INBREED", 7, 2, d2);
  nnrminverse.inbrset.deallocate();
  nnrminverse.inbrset.allocate(m);
  const std::int32_t d1[1] = {m};
  trz_noalloc(0, "INBRSET", 7, 1, d1);
  nnrminverse.inbrset.fill(false);
  nnrminverse.inbreed.fill(0.0);
  return n;
}

// A vector of one value per random effect, allocated afresh.
template <class V, class T>
void one_per_effect(V& v, T value) {
  v.deallocate();
  v.allocate(numbers.krand);
  v.fill(value);
}

// The vectors of one value per random effect, and the diagonals of their
// own of the matrices that need them (n animals).
void allocate_effect_vectors(std::int32_t n) {
  GeninverseBlock& gi = geninverse;
  one_per_effect(gi.detginv, 0.0);
  one_per_effect(gi.ginsum, 0);
  one_per_effect(gi.nnginv, 0);
  one_per_effect(gi.gincore, false);
  one_per_effect(gi.nrmcore, false);
  one_per_effect(pedigreelist.nnmf, 0);
  nnrminverse.nrmname.deallocate();
  nnrminverse.nrmname.allocate(numbers.krand);
  one_per_effect(nnrminverse.corcol, 0);
  one_per_effect(nnrminverse.nrmsum, 0);
  one_per_effect(nnrminverse.own_column, 0);
  nnrminverse.own_inbreed.deallocate();
  nnrminverse.own_diag.deallocate();
  std::int32_t nown = 0;
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand)
    if (pedigree_based(code_of(irand)) && own_diagonal_needed(code_of(irand))) ++nown;
  if (nown > 0 && n > 0) {
    nnrminverse.own_inbreed.allocate(n, nown);
    const std::int32_t d2[2] = {n, nown};
    trz_noalloc(0, "OWN_INBREED", 11, 2, d2);
    nnrminverse.own_diag.allocate(n, nown);
    trz_noalloc(0, "OWN_DIAG", 8, 2, d2);
  }
}

// The elements of each pedigree-based inverse counted; one file and one
// column of the in-memory copy per relationship matrix and kind of
// inverse. Returns the number of columns.
std::int32_t count_inverses() {
  const PedigreelistBlock& pl = pedigreelist;
  GeninverseBlock& gi = geninverse;
  std::map<std::pair<std::int32_t, std::string>, std::int32_t> column_of;
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
    const std::string code = code_of(irand);
    if (!pedigree_based(code)) continue;
    const std::int32_t k = pl.iranno(irand);
    std::int32_t room = 0;
    // The pedigree part of H is the autosomal inverse: counted as one, so
    // that its list has room for all its elements.
    nnrm_count(code == "HIN" ? std::string("NRM") : code, pl.nannew(k), k, room);
    gi.nnginv(irand) = nnrminverse.nnrm;
    // The granddam model of a sire model has up to three more pairs per sire.
    if (options.siremodel && options.siremgd) gi.nnginv(irand) += 3 * pl.nannew(k);
    const std::string kind = nrm_kind(code);
    nnrminverse.nrmname(irand) = nrm_file_name(k, kind);
    const auto next = static_cast<std::int32_t>(column_of.size()) + 1;
    nnrminverse.corcol(irand) = column_of.emplace(std::make_pair(k, kind), next).first->second;
  }
  return static_cast<std::int32_t>(column_of.size());
}

// The in-memory copy of the inverses: ncol columns of n animals.
void allocate_incore_copy(std::int32_t n, std::int32_t ncol) {
  GeninverseBlock& gi = geninverse;
  gi.nrmcore.fill(true);
  std::int32_t e = 0;
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) e = std::max(e, gi.nnginv(irand));
  NnrminverseBlock& nb = nnrminverse;
  nb.cor_ifirst.deallocate();
  nb.cor_ifirst.allocate(n + 1, ncol);
  const std::int32_t d1[2] = {n + 1, ncol};
  trz_noalloc(0, "COR_IFIRST", 10, 2, d1);
  nb.cor_nrmdia.deallocate();
  nb.cor_nrmdia.allocate(n, ncol);
  const std::int32_t d2[2] = {n, ncol};
  trz_noalloc(0, "COR_NRMDIA", 10, 2, d2);
  nb.cor_ivcol.deallocate();
  nb.cor_ivcol.allocate(std::max(e, 1), ncol);
  const std::int32_t d3[2] = {e, ncol};
  trz_noalloc(0, "COR_IVCOL", 9, 2, d3);
  nb.cor_zhz.deallocate();
  nb.cor_zhz.allocate(std::max(e, 1), ncol);
  trz_noalloc(0, "COR_ZHZ", 7, 2, d3);
  errorlines.errl.put(1, free_line("Successfully allocated arrays for in-core NRM"));
  write_errlines(1, 1, false);
}

// The stored inverse of effect irand (matrix k) is reused: it exists, was
// built for this pedigree, and nothing of this run asks for another.
bool stored_inverse_fits(std::int32_t irand, std::int32_t k, const std::string& code, const std::string& fn) {
  const PedigreelistBlock& pl = pedigreelist;
  bool lex = true;
  if ((code == "SEX" && pl.dosage) || (code == "NRM" && pl.dose_ainv)) lex = false;
  if (lex) lex = std::filesystem::is_regular_file(fn);
  if (lex && !((!options.pseudofix || options.solvitonly) && !options.metafounder)) lex = false;
  if (lex) {
    bool match = false;
    check_nrmhead(match, k, irand);
    lex = match;
  }
  return lex;
}

// The inverse of effect irand (matrix k) reused from an earlier run, or
// built: for a sire model, or of the animals' relationships.
void reuse_or_build_inverse(std::int32_t irand, std::int32_t k, const std::string& code, KeptFiles* kept) {
  GeninverseBlock& gi = geninverse;
  const std::string& fn = nnrminverse.nrmname(irand);
  if (stored_inverse_fits(irand, k, code, fn)) {
    errorlines.errl.put(1, free_line("NRM inverse found for RE " + std::to_string(irand) + " \"" +
                                     std::string(base::trim_right(model.krandom(irand))) + "\" in \"" +
                                     std::string(base::trim_right(fn)) + "\" (relationship matrix " +
                                     std::to_string(k) + "): reused from an earlier run"));
    write_errlines(1, 1, false);
    gi.detginv(irand) = nnrminverse.detl;
    // The elements of the stored inverse, not the count made for the room
    // of a new one (which counts a pair of ancestors that are one animal
    // twice, as a sire who is also the maternal grandsire).
    gi.nnginv(irand) = nnrminverse.nnrm;
    if (gi.nrmcore(irand)) read_nrmcore(irand, k, pedigreelist.nannew(k));
    reuse_inbreeding(irand, k, code);
  } else if (options.siremodel) {
    nrm_invsire(irand, 2);
  } else {
    nrm_inverse::nrm_inverse(irand, 2, kept);
  }
  gi.detginv(irand) = nnrminverse.detl;
}

// The pedigree-based inverses, one per relationship matrix and kind, which
// the effects on the same matrix and kind share; the lines of each effect
// in the summary file.
void pedigree_inverses(KeptFiles* kept) {
  PedigreelistBlock& pl = pedigreelist;
  GeninverseBlock& gi = geninverse;
  std::map<std::int32_t, std::int32_t> built_by;  // column -> first effect that has it
  std::set<std::int32_t> autosomal_done;           // matrices with autosomal coefficients
  std::int32_t own_columns = 0;                    // columns of own_diag taken
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
    const std::string code = code_of(irand);
    if (!pedigree_based(code)) continue;
    const std::int32_t k = pl.iranno(irand);
    const std::int32_t col = nnrminverse.corcol(irand);
    nnrminverse.nrmsum(irand) = nrm_checksum(k, nrm_kind(code));
    if (auto it = built_by.find(col); it != built_by.end()) {
      // The same matrix and kind as an earlier effect of this run.
      gi.nnginv(irand) = gi.nnginv(it->second);
      gi.detginv(irand) = gi.detginv(it->second);
      nnrminverse.own_column(irand) = nnrminverse.own_column(it->second);
      // And its levels treated as fixed, which have no variance in this
      // effect either.
      base::Vec<std::int32_t>& fixed = randasfix.nnpsfix;
      if (fixed.allocated() && irand >= fixed.lbound() && irand <= fixed.ubound())
        fixed(irand) = pseudo_fixed_levels(it->second);
    } else {
      // The inbreeding column of a matrix holds the autosomal coefficients
      // once an autosomal effect has them: an X-linked effect on the same
      // pedigree keeps its coefficients to itself.
      std::vector<double> autosomal;
      if (code == "SEX" && autosomal_done.count(k) && nnrminverse.inbreed.allocated())
        for (std::int32_t i = 1; i <= pl.nannew(k); ++i) autosomal.push_back(nnrminverse.inbreed(i, k));
      reuse_or_build_inverse(irand, k, code, kept);
      built_by.emplace(col, irand);
      if (own_diagonal_needed(code) && nnrminverse.own_diag.allocated() && nnrminverse.inbrset(k)) {
        const std::int32_t c = ++own_columns;
        nnrminverse.own_column(irand) = c;
        keep_own_diagonal(k, code, c);
      }
      if (!autosomal.empty()) {
        for (std::int32_t i = 1; i <= pl.nannew(k); ++i) nnrminverse.inbreed(i, k) = autosomal[static_cast<std::size_t>(i - 1)];
        nnrminverse.inbrset(k) = true;
      }
      if (code != "SEX") autosomal_done.insert(k);
    }
    effect_lines(irand, k, code);
    if (code == "SEX") model.kovrnd(irand) = "NRM";
  }
}

// A run with metafounders ends after its relationship inverses, with the
// files kept for later written.
void end_metafounder_run(KeptFiles* kept) {
  if (!(options.metafounder && pedigreelist.mf_gamma1 > 0.0)) return;
  std::int32_t count = 0;
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand)
    if (code_of(irand) == "NRM") ++count;
  if (options.hinvonly || count == 0) return;
  if (kept) {
    for (const KeptFile& f : kept->files) f.write();
    kept->files.clear();
  }
  close_sumped_early();
  tarsildone();
}

// The file of inbreeding coefficients, once every relationship matrix has
// them. Returns whether it was written.
bool write_inbreeding_when_complete() {
  const PedigreelistBlock& pl = pedigreelist;
  std::int32_t nrel = 0;
  for (std::int32_t i = 1; pl.iranno.allocated() && i <= pl.iranno.ubound(); ++i) nrel = std::max(nrel, pl.iranno(i));
  bool all = nnrminverse.inbreed.allocated() && nnrminverse.inbrset.allocated() && nnrminverse.inbrset.ubound() >= nrel;
  for (std::int32_t k = 1; all && k <= nrel; ++k) all = nnrminverse.inbrset(k);
  if (!all) return false;
  write_inbreed_file();
  return true;
}

}  // namespace gen_inverses_internal

void gen_inverses(KeptFiles* kept) {
  using namespace gen_inverses_internal;
  PedigreelistBlock& pl = pedigreelist;
  linked_list.lnktxt = "NRMInv";

  const std::string sumped_name = open_pedigree_summary();
  const std::int32_t n = allocate_inbreeding();
  allocate_effect_vectors(n);
  const std::int32_t ncol = count_inverses();
  if (options.nrm_incore && n > 0 && ncol > 0) allocate_incore_copy(n, ncol);
  pedigree_inverses(kept);
  end_metafounder_run(kept);
  general_inverses();

  if (options.details) std::cout << free_line("END gen_inverses") << "\n";
  write_trzbottom(nnrminverse.sumped);
  base::check_staged_stream(nnrminverse.sumped, sumped_name);
  // Put in place once the files kept for later are written.
  if (kept)
    kept->staged.push_back(sumped_name);
  else
    base::finish_staged(sumped_name);

  // Without every matrix's coefficients the arrays given in the pedigree
  // file stay.
  if (options.pedigrees && !write_inbreeding_when_complete()) return;
  if (pl.sexpredef) pl.jwsex.deallocate();
  if (pl.inbrpredef) pl.jwinbr.deallocate();
}

void keep_sire_model_diagonals() {
  using namespace gen_inverses_internal;
  const PedigreelistBlock& pl = pedigreelist;
  NnrminverseBlock& nb = nnrminverse;
  if (!options.siremodel || !options.pedigrees || options.pedpreproc) return;
  if (!pl.iranno.allocated() || !nb.own_column.allocated() || !nb.corcol.allocated()) return;
  auto sire_effect = [&](std::int32_t irand) {
    return pedigree_based(code_of(irand)) && irand <= pl.iranno.ubound() && pl.iranno(irand) >= 1;
  };
  // In a sire model every column of its own is a sire model's: all are
  // formed at once, one per inverse, which the effects on it share.
  std::map<std::int32_t, std::int32_t> column_of;  // column of the in-memory copy -> own column
  bool formed = true;
  std::int32_t n = 0;
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
    if (!sire_effect(irand)) continue;
    formed = formed && nb.own_column(irand) >= 1;
    n = std::max(n, pl.nannew(pl.iranno(irand)));
    column_of.emplace(nb.corcol(irand), static_cast<std::int32_t>(column_of.size()) + 1);
  }
  if (formed || n < 1) return;
  const auto ncol = static_cast<std::int32_t>(column_of.size());
  const std::int32_t dims[2] = {n, ncol};
  nb.own_inbreed.deallocate();
  nb.own_inbreed.allocate(n, ncol);
  trz_noalloc(0, "OWN_INBREED", 11, 2, dims);
  nb.own_diag.deallocate();
  nb.own_diag.allocate(n, ncol);
  trz_noalloc(0, "OWN_DIAG", 8, 2, dims);
  std::set<std::int32_t> done;
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
    if (!sire_effect(irand)) continue;
    const std::int32_t c = column_of.at(nb.corcol(irand));
    nb.own_column(irand) = c;
    if (!done.insert(c).second) continue;
    const std::int32_t k = pl.iranno(irand);
    const base::Vec<double> d = sire_model_diagonal(irand, k);
    for (std::int32_t i = 1; i <= pl.nannew(k); ++i) {
      nb.own_diag(i, c) = d(i);
      nb.own_inbreed(i, c) = d(i) - 1.0;
    }
  }
  // A phase of its own: the time since the step timed before it.
  if (options.print_times) trztimes(2, nullptr, 15, "sires' diagonal");
}

}  // namespace tarsil
