// The dispatcher of the pedigree-based relationship inverses, the
// inbreeding summary, the levels treated as fixed and the pruned pedigree
// files.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/fast_fields.h"
#include "base/format.h"
#include "base/team_chunks.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "base/whole_files.h"
#include "services/trzroutines.h"
#include "relationships/nrm_dispatch.h"
#include "relationships/nrminverse.h"
#include "relationships/nrminverse_internal.h"
#include "relationships/nrmstore.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/geninverse.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/nnrminverse.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace tarsil {

using nrm_inverse_internal::free_line;

std::ostream& sumped_unit() {
  if (nnrminverse.sumped.is_open()) return nnrminverse.sumped;
  static std::ofstream discard;  // never opened: writes go nowhere
  return discard;
}

void close_sumped_early() {
  if (!nnrminverse.sumped.is_open()) return;
  nnrminverse.sumped.close();
  base::check_staged_stream(nnrminverse.sumped, std::string(base::trim_right(filenames.sumpedfile)));
}

void inbr_summry(std::int32_t k, std::int32_t irand, std::int32_t n, bool predef) {
  std::int32_t count = 0;
  double sum = 0.0, sum_inbred = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) {
    const double f = nnrminverse.inbreed(i, k);
    sum += f;
    if (f > 0.0) {
      ++count;
      sum_inbred += f;
    }
  }
  const double average = n > 0 ? 100.0 * sum / n : 0.0;
  std::string text = "\n" + base::format_of("(a,i4,a)")("Inbreeding coefficients for random effect", irand,
                                                       predef ? " predefined" : " computed");
  text += base::format_of("(a,i8)")("No. of inbred animals           =", count);
  text += base::format_of("(a,f8.4,a)")("Average inbreeding coefficient  =", average, " (in %)");
  if (count > 0)
    text += base::format_of("(a,f8.4,a)")("... amongst inbred animals      =", 100.0 * sum_inbred / count, " (in %)");
  if (options.verbose) std::cout << text;
  sumped_unit() << text;
}

namespace {

// Whether random effect j has entries in the PSEUDOFIX list (an "NRM" or
// "SEX" effect named there).
bool named_in_list(std::int32_t j) {
  const RandasfixBlock& rf = randasfix;
  return rf.psfixrand.allocated() && j >= rf.psfixrand.lbound() && j <= rf.psfixrand.ubound() && rf.psfixrand(j);
}

// Whether random effects j and irand use one relationship inverse.
bool same_inverse(std::int32_t j, std::int32_t irand) {
  if (j == irand) return true;
  const base::Vec<std::int32_t>& col = nnrminverse.corcol;
  auto in = [&](std::int32_t k) { return col.allocated() && k >= col.lbound() && k <= col.ubound(); };
  return in(j) && in(irand) && col(irand) >= 1 && col(j) == col(irand);
}

}  // namespace

bool fixed_level_entry_of(std::int32_t i, std::int32_t irand) {
  const RandasfixBlock& rf = randasfix;
  if (!options.pseudofix || i < 1 || i > rf.npsfix) return false;
  const std::string_view entry = base::trim_right(rf.psfixname(i));
  for (std::int32_t j = 1; j <= numbers.krand; ++j)
    if (named_in_list(j) && same_inverse(j, irand) && base::trim_right(model.krandom(j)) == entry) return true;
  return false;
}

bool has_fixed_level_entries(std::int32_t irand) {
  if (!options.pseudofix) return false;
  for (std::int32_t j = 1; j <= numbers.krand; ++j)
    if (named_in_list(j) && same_inverse(j, irand)) return true;
  return false;
}

namespace {

// Calls at(i, j) for entry i of the pseudo-fixed list that names a level of
// random effect irand (or of an effect sharing its inverse), j the first
// running number with its identity.
template <class At>
void each_fixed_level(std::int32_t irand, std::int32_t nanim, std::int32_t irunno, At&& at) {
  const RandasfixBlock& rf = randasfix;
  if (!has_fixed_level_entries(irand)) return;
  for (std::int32_t i = 1; i <= rf.npsfix; ++i) {
    if (!fixed_level_entry_of(i, irand)) continue;
    for (std::int32_t j = 1; j <= nanim; ++j) {
      if (pedigreelist.idwec(j, irunno) != rf.psfixcode(i)) continue;
      at(i, j);
      break;
    }
  }
}

}  // namespace

std::vector<bool> fixed_levels(std::int32_t irand, std::int32_t nanim, std::int32_t irunno) {
  std::vector<bool> fixed(static_cast<std::size_t>(std::max(nanim, 0)) + 1, false);
  each_fixed_level(irand, nanim, irunno, [&](std::int32_t, std::int32_t j) { fixed[static_cast<std::size_t>(j)] = true; });
  return fixed;
}

std::int32_t mark_fixed_levels(std::int32_t irand, std::int32_t nanim, std::int32_t irunno) {
  RandasfixBlock& rf = randasfix;
  if (rf.asfixed.allocated()) internal_fault("alloc asfix");
  const std::vector<bool> fixed = fixed_levels(irand, nanim, irunno);
  rf.asfixed.allocate(0, nanim);
  std::int32_t count = 0;
  for (std::int32_t j = 0; j <= nanim; ++j) {
    rf.asfixed(j) = fixed[static_cast<std::size_t>(j)];
    count += fixed[static_cast<std::size_t>(j)] ? 1 : 0;
  }
  return count;
}

void pseudo_fix(std::int32_t irand, std::int32_t, std::int32_t nanim, std::int32_t irunno) {
  RandasfixBlock& rf = randasfix;
  // Levels named twice (under two effects that share the inverse) count once.
  const std::int32_t count = mark_fixed_levels(irand, nanim, irunno);
  if (!options.pseudofix) return;
  std::ostream& iun = sumped_unit();
  const bool named = has_fixed_level_entries(irand);
  const std::string name(base::trim_right(model.krandom(irand)));
  if (named) iun << " \n" << " Levels treated as \"fixed\" \n";
  std::vector<bool> found(static_cast<std::size_t>(std::max(rf.npsfix, 0)) + 1, false);
  each_fixed_level(irand, nanim, irunno, [&](std::int32_t i, std::int32_t j) {
    iun << base::format_of("(i4,2x,a,i15,i7,i15)")(i, base::pad(std::string(base::trim_right(rf.psfixname(i))), 20),
                                                   rf.psfixcode(i), j, pedigreelist.idwec(j, irunno));
    found[static_cast<std::size_t>(i)] = true;
  });
  // A level that is no animal of the relationship matrix would be treated
  // as fixed nowhere.
  for (std::int32_t i = 1; named && i <= rf.npsfix; ++i) {
    if (found[static_cast<std::size_t>(i)] || !fixed_level_entry_of(i, irand)) continue;
    const bool placed = rf.psfixplace.allocated() && i <= rf.psfixplace.ubound() && !rf.psfixplace(i).empty();
    errorlines.errl.put(1, "PSEUDOFIX: animal " + std::to_string(rf.psfixcode(i)) + " of random effect \"" +
                               std::string(base::trim_right(rf.psfixname(i))) + "\"" +
                               (placed ? " (" + rf.psfixplace(i) + ")" : std::string()) +
                               " is no animal of its relationship matrix");
    errorlines.errl.put(2, " ... it is not in the pedigree, or is linked to no record and was left out");
    errorlines.errl.put(3, " -> give the code of an animal of the pedigree, or leave out the line");
    write_errlines(1, 3, true);
  }
  errorlines.errl.put(1, free_line("Treat selected levels as fixed - random effect: \"" + name + "\""));
  errorlines.errl.put(2, free_line("... no. of levels treated as fixed =", count));
  errorlines.errl.put(3, free_line("... value used for diagonal in NRM =", rf.psfixfact));
  std::int32_t lines = 3;
  // The effects that share the inverse have the same levels as fixed.
  for (std::int32_t j = 1; count > 0 && j <= numbers.krand && lines < MessageBuffer::nlines; ++j)
    if (j != irand && same_inverse(j, irand))
      errorlines.errl.put(++lines, free_line("... and so in random effect \"" +
                                             std::string(base::trim_right(model.krandom(j))) +
                                             "\", which shares its relationship matrix"));
  write_errlines(1, lines, false);
  iun << free_line(" No. of levels to be treated as fixed =", count) << "\n";
  if (rf.nnpsfix.allocated() && irand >= rf.nnpsfix.lbound() && irand <= rf.nnpsfix.ubound())
    rf.nnpsfix(irand) = count;
}

bool fixed_levels_carried_in_factor_form() {
  if (!options.pseudofix) return true;
  // (An estimation of its own: not a run of a mode that takes the
  // estimates of another, such as sampling or pooling. The validation
  // run evaluates its points as --like1 does, the single-step solvers
  // solve at the point as the iterative ones.)
  const bool estimation = options.estimate && !(options.solvitonly || options.aisample_only || options.poolcovs ||
                                                options.invertonly || options.quapponly || options.validateonly ||
                                                options.imputeonly || options.gibbsonly || options.nreconly ||
                                                options.thrmodel);
  const bool point_run = options.loglikeonly || options.bluponly || options.bestonly || options.solvitonly ||
                         options.s1step || options.validateonly;
  if (!(point_run || estimation)) return false;
  if (options.hinvonly) return false;
  // (A random regression of one trait: its groups take the coefficients
  // of the regression, as the animals. A sire model: each sire's shares of
  // the groups half his sire's and a quarter of his maternal grandsire's,
  // share_parents_of.)
  // (A joint matrix of two effects of the pedigree, such as a direct and a
  // maternal one, in an animal model: its groups' equations hold the rows
  // of both, the second effect's records taking their own level's, the
  // dam's, proportions; so does the joint matrix of a direct and a
  // maternal regression of one trait, each group's level the rows of both
  // regressions, and the joint matrix of a direct and a social effect, the
  // social rows' slots taking the sum over the record's pen mates; the
  // parameter file leaves such pairs to the iterative solvers.)
  // (A random regression of two traits: each group's coefficients are
  // the rows of the effect's matrix, trait by trait, a record taking its
  // trait's; not yet beside a joint matrix of such regressions, nor of
  // three traits or more, where the slopes of log L that AI-REML steps on
  // stand off the dense ones in the second trait's rows of a factor with
  // rows at zero, and its estimation ends short of a maximum, nor beside a
  // second effect of the pedigree (a maternal regression of a matrix of its
  // own), which no case has followed to a row at zero yet. A
  // social effect of a matrix of its own in a random regression of one
  // trait: its groups' slots take, after the places of the pen mates, the
  // sum over the record's mates of their proportions times the basis
  // values, diluted, as a joint direct-social matrix's social rows do; not
  // yet in a random regression of several traits, nor outside random
  // regressions.)
  const auto two_pedigree_effects = [] {
    for (std::int32_t j = 1; j <= numbers.krand; ++j)
      for (std::int32_t k = j + 1; k <= numbers.krand; ++k)
        if (base::same_text(model.kovrnd(j), "NRM") && base::same_text(model.kovrnd(k), "NRM") && same_inverse(j, k))
          return true;
    return false;
  };
  if ((options.randreg && numbers.nq > 1 &&
       (options.sigam || options.socialint || numbers.nq > 2 || two_pedigree_effects())) ||
      (options.socialint && !options.sigam && !options.randreg) ||
      options.metafounder ||
      options.quaasnrm || options.semipar || options.aomran || options.aomres || options.snpblup ||
      geneticgroups.gengroups)
    return false;
  if (randasfix.psfixfact > 0.0) return false;
  // Effects of relationships from the pedigree, one of them with the
  // levels (a maternal effect beside the direct one shares them where it
  // shares the relationship inverse: form_group_shares; in a random
  // regression each such effect's groups take the coefficients of its own
  // regression).
  bool named = false;
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    named = named || (base::same_text(model.kovrnd(k), "NRM") && named_in_list(k));
  return named;
}

bool fixed_levels_on_traits_scale() {
  return options.pseudofix && options.given_factor_form && options.principal && fixed_levels_carried_in_factor_form();
}

void form_group_shares() {
  randasfix.traits_scale.clear();
  if (!fixed_levels_on_traits_scale()) return;
  // The effect named in the list, and the effects of relationships from the
  // pedigree that share its relationship inverse (a maternal effect beside
  // the direct one), whose levels are its levels.
  std::int32_t k = 0;
  for (std::int32_t j = 1; j <= numbers.krand && k == 0; ++j)
    if (base::same_text(model.kovrnd(j), "NRM") && named_in_list(j)) k = j;
  const PedigreelistBlock& pl = pedigreelist;
  if (k < 1 || !pl.iranno.allocated() || k > pl.iranno.ubound() || pl.iranno(k) < 1)
    internal_fault("form_group_shares: the effect with levels treated as fixed has no pedigree");
  const std::int32_t irunno = pl.iranno(k), nan = pl.nannew(irunno);
  const std::vector<bool> fixed = fixed_levels(k, nan, irunno);
  std::int32_t ng = 0;
  for (std::int32_t a = 1; a <= nan; ++a) ng += fixed[static_cast<std::size_t>(a)] ? 1 : 0;
  if (ng < 1) return;
  // (A random regression: each group's coefficients, as the animals'.)
  const auto width = [](std::int32_t e) { return options.randreg ? std::max(model.krfit(e), 1) : 1; };
  TraitsScaleShares rf;
  rf.effect = k;
  rf.width = width(k);
  rf.level_of_group.assign(1, ng, 0);
  rf.group_of_level.assign(1, std::max(nan, 1), 0);
  for (std::int32_t a = 1, g = 0; a <= nan; ++a)
    if (fixed[static_cast<std::size_t>(a)]) {
      rf.level_of_group(++g) = a;
      rf.group_of_level(a) = g;
    }
  // (A sire model: half the sire's shares, a quarter of the maternal
  // grandsire's and granddam's, as its relationship inverse takes them.)
  const std::int32_t nlev = std::max(nan, 1);
  std::vector<std::vector<std::int32_t>> parent(3, std::vector<std::int32_t>(static_cast<std::size_t>(nlev) + 1, 0));
  std::vector<std::int32_t> group(static_cast<std::size_t>(nlev) + 1, 0);
  double coefficient[3] = {0.5, 0.5, 0.0};
  int np = 2;
  for (std::int32_t a = 1; a <= nan; ++a) {
    std::int32_t p[3] = {0, 0, 0};
    np = share_parents_of(a, irunno, p, coefficient);
    for (int k = 0; k < np; ++k) parent[static_cast<std::size_t>(k)][static_cast<std::size_t>(a)] = p[k];
    group[static_cast<std::size_t>(a)] = rf.group_of_level(a);
  }
  std::vector<ShareParent> parents;
  for (int k = 0; k < np; ++k) parents.push_back({parent[static_cast<std::size_t>(k)], coefficient[k]});
  form_share_lists(parents, group, ng, rf.share_start, rf.share_group, rf.share_value);
  for (std::int32_t j = 1; j <= numbers.krand; ++j) {
    if (j == k || !base::same_text(model.kovrnd(j), "NRM") || !same_inverse(j, k)) continue;
    TraitsScaleShares shared = rf;
    shared.effect = j;
    shared.width = width(j);
    randasfix.traits_scale.push_back(std::move(shared));
  }
  randasfix.traits_scale.insert(randasfix.traits_scale.begin(), std::move(rf));
}

int share_parents_of(std::int32_t a, std::int32_t irunno, std::int32_t parent[3], double coefficient[3]) {
  const PedigreelistBlock& pl = pedigreelist;
  parent[0] = pl.jdwec(a, irunno);
  parent[1] = pl.kdwec(a, irunno);
  coefficient[0] = 0.5;
  coefficient[1] = options.siremodel ? 0.25 : 0.5;
  if (!(options.siremodel && options.siremgd)) return 2;
  if (!(pl.ldwec.allocated() && a <= pl.ldwec.ubound(1) && irunno <= pl.ldwec.ubound(2)))
    internal_fault("share_parents_of: no maternal granddams for relationship matrix " + std::to_string(irunno));
  parent[2] = pl.ldwec(a, irunno);
  coefficient[2] = 0.25;
  return 3;
}

void form_share_lists(std::span<const std::int32_t> sire, std::span<const std::int32_t> dam,
                      std::span<const std::int32_t> group, std::int32_t ng, base::Vec<std::int64_t>& start,
                      base::Vec<std::int32_t>& shared, base::Vec<double>& value) {
  const ShareParent parents[2] = {{sire, 0.5}, {dam, 0.5}};
  form_share_lists(parents, group, ng, start, shared, value);
}

void form_share_lists(std::span<const ShareParent> parents, std::span<const std::int32_t> group, std::int32_t ng,
                      base::Vec<std::int64_t>& start, base::Vec<std::int32_t>& shared, base::Vec<double>& value) {
  // Each parent's share (parents are numbered below their offspring) of
  // its coefficient, the parents' lists merged by group: the first
  // parent's share first, then the next ones' added, as a value per level
  // and group would sum them (an ancestor on two paths, a sire that is also
  // the maternal grandsire, so takes both coefficients). A share that
  // comes to 0 is left out, as such a value would be 0.
  if (parents.size() > 3) internal_fault("form_share_lists: more than three parents of a level");
  const std::int32_t nlev = static_cast<std::int32_t>(std::max<std::size_t>(group.size(), 2) - 1);
  start.assign(1, static_cast<base::index_t>(nlev) + 1, 0);
  base::index_t used = 0, room = std::max<base::index_t>(nlev, 16);
  shared.allocate(1, room);
  value.allocate(1, room);
  const auto push = [&](std::int32_t g, double v) {
    if (used == room) {
      room *= 2;
      shared.resize(room);
      value.resize(room);
    }
    ++used;
    shared(used) = g;
    value(used) = v;
  };
  const auto parent = [&](std::span<const std::int32_t> p, std::int32_t a) {
    const std::int32_t x = static_cast<std::size_t>(a) < p.size() ? p[static_cast<std::size_t>(a)] : 0;
    return x >= 1 && x < a ? x : 0;
  };
  const std::size_t np = parents.size();
  for (std::int32_t a = 1; a <= nlev; ++a) {
    start(a) = used + 1;
    if (static_cast<std::size_t>(a) >= group.size()) continue;
    if (const std::int32_t own = group[static_cast<std::size_t>(a)]; own > 0) {
      push(own, 1.0);
      continue;
    }
    // The cursor and end of each parent's list (none: both 0).
    base::index_t at[3] = {0, 0, 0}, end[3] = {0, 0, 0};
    for (std::size_t k = 0; k < np; ++k)
      if (const std::int32_t p = parent(parents[k].level, a); p >= 1) {
        at[k] = start(p);
        end[k] = start(p + 1);
      }
    for (;;) {
      std::int32_t g = ng + 1;
      for (std::size_t k = 0; k < np; ++k)
        if (at[k] < end[k]) g = std::min(g, shared(at[k]));
      if (g > ng) break;
      double v = 0.0;
      for (std::size_t k = 0; k < np; ++k)
        if (at[k] < end[k] && shared(at[k]) == g) v += parents[k].coefficient * value(at[k]++);
      if (v != 0.0) push(g, v);
    }
  }
  start(static_cast<base::index_t>(nlev) + 1) = used + 1;
  shared.resize(std::max<base::index_t>(used, 1));
  value.resize(std::max<base::index_t>(used, 1));
}

namespace nrm_inverse {

void pruned_line(std::string& out, std::int32_t i, std::int32_t jdad, std::int32_t jmum, std::int32_t id,
                 std::int32_t idad, std::int32_t imum, double f) {
  if (!std::isfinite(f)) {
    out += base::format_of("(3i8,3i16,f10.6)")(i, jdad, jmum, id, idad, imum, f);
    return;
  }
  fast_fields::put_i(out, i, 8);
  fast_fields::put_i(out, jdad, 8);
  fast_fields::put_i(out, jmum, 8);
  fast_fields::put_i(out, id, 16);
  fast_fields::put_i(out, idad, 16);
  fast_fields::put_i(out, imum, 16);
  fast_fields::put_f(out, f, 10, 6);
  out.push_back('\n');
}

namespace {

// The name of the pruned pedigree file of relationship matrix irunno: its
// digits in place of the fourteenth character of the name given, so that
// every matrix has a file of its own.
std::string pruned_file_name(std::int32_t irunno) {
  std::string base = std::string(base::trim_right(filenames.prupedfile));
  if (base.size() < 14) base.resize(14, ' ');
  return std::string(base::trim_right(base.substr(0, 13) + std::to_string(irunno) + base.substr(14)));
}

// Writes the pruned pedigree file fn of n lines, line a + 1 appended by
// line(a, text): "(3i8,3i16,f10.6)", field by field, made by a team of
// threads a block of lines at a time.
template <class Line>
void write_pruned_lines(const std::string& fn, std::int32_t n, Line&& line) {
  base::TextOutFile out(fn);
  base::text_by_chunks(n, line, [&](const std::string& text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.check();
  });
  out.commit();
}

}  // namespace

void write_pruned(const Context&, std::int32_t irunno, std::int32_t nan, KeptFiles* kept) {
  const PedigreelistBlock& pl = pedigreelist;
  const std::string fn = pruned_file_name(irunno);
  const bool have_inbreed = nnrminverse.inbreed.allocated() && nnrminverse.inbreed.ubound(1) >= nan &&
                            nnrminverse.inbreed.ubound(2) >= irunno;
  const auto line = [&](std::int64_t a, std::string& text) {
    const std::int32_t i = static_cast<std::int32_t>(a + 1);
    const std::int32_t jdad = pl.jdwec(i, irunno), jmum = pl.kdwec(i, irunno);
    const std::int32_t idad = jdad > 0 ? pl.idwec(jdad, irunno) : 0;
    const std::int32_t imum = jmum > 0 ? pl.idwec(jmum, irunno) : 0;
    const double f = have_inbreed ? nnrminverse.inbreed(i, irunno) : 0.0;
    pruned_line(text, i, jdad, jmum, pl.idwec(i, irunno), idad, imum, f);
  };
  if (kept) {
    // The text made now by the team; only its writing waits.
    std::vector<std::string> text;
    base::text_by_chunks(nan, line, [&](const std::string& t) { text.push_back(t); });
    kept->files.push_back({fn, [fn, text = std::move(text)] {
                             base::TextOutFile out(fn);
                             for (const std::string& t : text) {
                               out.write(t.data(), static_cast<std::streamsize>(t.size()));
                               out.check();
                             }
                             out.commit();
                           }});
    return;
  }
  write_pruned_lines(fn, nan, line);
  if (options.verbose) std::cout << free_line("File \"" + fn + "\" written") << "\n";
}

void compute_inbreeding(Context& ctx, std::string_view code) {
  const std::int32_t irunno = ctx.irunno, nan = ctx.nan;
  PedigreelistBlock& pl = pedigreelist;
  const bool gamma = options.metafounder && pl.mf_gamma1 > 0.0;
  if (code == "SEX") {
    inbreed_xxlink(irunno, nan);
    return;
  }
  if (code == "HIN") {
    // The alternative inverse computes the inbreeding; with metafounders the
    // metafounder inverse needs their inbreeding step first.
    if (gamma) inbreed_mefo(irunno, nan, ctx.inbr_done);
    return;
  }
  if (pl.inbrpredef) {
    const nrm_inverse_internal::InbreedingParents known(nan);
    for (std::int32_t i = 1; i <= nan; ++i) {
      const std::int32_t s = known(pl.jdwec(i, irunno)), m = known(pl.kdwec(i, irunno));
      double d = 1.0;
      if (s > 0) d -= 0.25 * (pl.jwinbr(s, irunno) + 1.0);
      if (m > 0) d -= 0.25 * (pl.jwinbr(m, irunno) + 1.0);
      nnrminverse.nrmdiag(i) = d;
      nnrminverse.inbreed(i, irunno) = pl.jwinbr(i, irunno);
    }
    nnrminverse.inbrset(irunno) = true;
    ctx.inbr_done = true;
  } else if (options.quaasnrm) {
    // computed with the inverse
  } else if (options.meuwissen && gamma) {
    inbreed_mefo(irunno, nan, ctx.inbr_done);
  } else if (options.meuwissen) {
    inbreed_meuwissen(irunno, nan, ctx.inbr_done);
  } else if (const std::int32_t back = ancestor_generations(irunno, nan); back <= tirbo_generations()) {
    inbreed_tirbo(ctx, irunno, nan);
  } else {
    // Too deep for the tree of Tier's algorithm: the algorithm of Meuwissen
    // and Luo, which traces the ancestors of any depth, gives the same
    // coefficients.
    ScreenAndLog() << " Pedigree of random effect \"" << base::trim_right(model.krandom(ctx.irand))
                   << "\": ancestors " << back << " generations back, more than Tier's algorithm traces with --maxgen"
                   << std::clamp(nnrminverse.maxgen, 0, 30) << " (" << std::max(tirbo_generations(), 0) << ")\n"
                   << " ... inbreeding by the algorithm of Meuwissen and Luo (as with run option --meuw), which gives"
                      " the same coefficients\n";
    inbreed_meuwissen(irunno, nan, ctx.inbr_done);
  }
}

void nrm_inverse(std::int32_t irand, std::int32_t iunit, KeptFiles* kept) {
  if (options.details) std::cout << free_line("BEGIN nrm_inverse", irand) << "\n";
  Context ctx;
  ctx.irand = irand;
  ctx.irunno = pedigreelist.iranno(irand);
  ctx.nan = pedigreelist.nannew(ctx.irunno);
  ctx.inbr_done = false;
  const std::int32_t irunno = ctx.irunno, nan = ctx.nan;
  const std::string code = nrm_kind(model.kovrnd(irand));
  const bool gamma = options.metafounder && pedigreelist.mf_gamma1 > 0.0;
  if (options.pedpreproc) {
    ctx.inbr_done = true;
    if (!(nnrminverse.nrmdiag.allocated() && nnrminverse.nrmdiag.ubound() >= nan))
      throw ProgrammedStop("nrm_inverse: the pre-processed pedigree gives no Mendelian-sampling variances for "
                           "relationship matrix " + std::to_string(irunno));
  } else {
    nnrminverse.nrmdiag.deallocate();
    nnrminverse.nrmdiag.allocate(1, nan);
    const std::int32_t dims[1] = {nan};
    trz_noalloc(0, "NRMDIAG", 7, 1, dims);
    // The metafounder inverse needs the metafounder inbreeding step.
    if (gamma && code == "SEX")
      throw ProgrammedStop("Metafounders are not available for X-linked relationship matrices (random effect " +
                           std::to_string(irand) + ", \"" + code + "\")");
    if (gamma && pedigreelist.inbrpredef)
      throw ProgrammedStop("Metafounders together with inbreeding given in the pedigree file are not available");
  }
  // The levels treated as fixed first: as parents they count as unknown in
  // the inbreeding.
  pseudo_fix(irand, 9, nan, irunno);
  if (!options.pedpreproc) compute_inbreeding(ctx, code);
  // Without the inbreeding (Quaas's inverse, and the pedigree part of H)
  // the alternative inverse computes it and writes its summary.
  const bool alternative = !gamma && !(ctx.inbr_done && code == "NRM") && code != "SEX";
  if (!options.pedpreproc && !alternative) inbr_summry(irunno, irand, nan, pedigreelist.inbrpredef);
  alloc_lnklst(nan, geninverse.nnginv(irand), true);
  nnrminverse.detl = 0.0;
  if (gamma) {
    if (!ctx.inbr_done) throw ProgrammedStop("Metafounders need the inbreeding with metafounders");
    mefo_nrm(ctx, irand, irunno, nan);
  } else if (!alternative && code == "NRM") {
    animal_nrm(irunno, nan);
  } else if (code == "SEX") {
    animal_xlink(irunno, nan);
  } else {
    animal_nrm_alt(irunno, irand, nan);
  }
  randasfix.asfixed.deallocate();
  write_nrm(iunit, irand, nan, irunno, kept);
  write_pruned(ctx, irunno, nan, kept);
  if (options.details) std::cout << free_line("END nrm_inverse", irand) << "\n";
}

}  // namespace nrm_inverse

}  // namespace tarsil
