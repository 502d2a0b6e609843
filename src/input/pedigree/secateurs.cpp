// One copy of the pedigree per relationship matrix, pruned to the animals
// that carry information for its random effect, with the pedigree
// structure report.
#include <algorithm>
#include <atomic>
#include <limits>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/team_chunks.h"
#include "base/text.h"
#include "base/whole_files.h"
#include "input/pedigree/pedfile.h"
#include "input/pedigree/pedigree_list.h"
#include "input/pedigree/peds_data.h"
#include "input/pedigree/secateurs.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace tarsil {

namespace pruning {

using pedfile::free_line;

namespace {

// The threads of a pass over the n animals: a team where the pass is long
// enough (the counts are sums of integers, the same at any number).
int animal_team(std::int32_t n) { return base::parallel_team(base::parallel_chunks(n)); }

// The number of animals i in 1..n for which counted(i) holds, by a team.
template <class Counted>
std::int64_t count_animals(std::int32_t n, Counted&& counted) {
  // The result is a sum of integers, so it is the same for any team size. The predicate runs in
  // several threads at once and may therefore only read what it shares with them.
  const int team = animal_team(n);
  std::int64_t c = 0;
#pragma omp parallel for schedule(static) reduction(+ : c) num_threads(team) if (team > 1)
  for (std::int32_t i = 1; i <= n; ++i) c += counted(static_cast<std::size_t>(i)) ? 1 : 0;
  return c;
}

}  // namespace

// Counts the distinct parents in one parent column that have at least parent_bound records and at
// least one offspring with at least own_bound. A bound of -1 admits every animal, since a count is
// never negative. If animals 3 and 4 both have sire 1, flag 1 is set twice and the sire counts
// once.
std::int64_t count_codes(std::int32_t n, std::int32_t own_bound, std::int32_t parent_bound,
                         const std::vector<std::int32_t>& parent, const PruneCounts& w) {
  // Distinct parents held as flags by running number (every thread that
  // meets a parent sets the same flag).
  std::vector<unsigned char> seen(static_cast<std::size_t>(std::max(n, 0)) + 1, 0);
  const int team = animal_team(n);
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t p = parent[static_cast<std::size_t>(i)];
    // The test p >= 1 must come before nnrec[p] is read: code 0 stands for an unknown parent, and
    // slot 0 belongs to no animal. Relaxed stores are enough because the flags are read only after
    // the loop has ended, when all threads have joined.
    if (w.nnrec[static_cast<std::size_t>(i)] >= own_bound && p >= 1 && w.nnrec[static_cast<std::size_t>(p)] >= parent_bound)
      std::atomic_ref<unsigned char>(seen[static_cast<std::size_t>(p)]).store(1, std::memory_order_relaxed);
  }
  return count_animals(n, [&](std::size_t p) { return seen[p] != 0; });
}

// Follows two parent columns in turn: first gives the parent p of animal i, second gives the
// parent of p. With first = sire and second = dam the count is of animals with a known paternal
// granddam. An unknown code at either step leaves the animal out.
std::int64_t count_granps(std::int32_t n, const std::vector<std::int32_t>& first,
                          const std::vector<std::int32_t>& second, const PruneCounts& w) {
  std::int64_t count = 0;
  // The first animal that is its own grandparent, as one pass in order
  // meets it.
  std::int32_t own = std::numeric_limits<std::int32_t>::max();
  const int team = animal_team(n);
#pragma omp parallel for schedule(static) reduction(+ : count) reduction(min : own) num_threads(team) if (team > 1)
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t p = first[static_cast<std::size_t>(i)];
    if (p == 0) continue;
    const std::int32_t g = second[static_cast<std::size_t>(p)];
    if (g == 0) continue;
    // Taking the minimum over all threads makes the reported animal the lowest-numbered one,
    // whatever the team size. If there is no such animal, own keeps its starting maximum, which
    // the test after the loop relies on.
    if (g == i) own = std::min(own, i);
    ++count;
  }
  if (own != std::numeric_limits<std::int32_t>::max()) {
    const std::int32_t i = own, p = first[static_cast<std::size_t>(i)];
    // The caller may leave ids empty, in which case the message shows identity 0 and the running
    // numbers alone identify the animal.
    const std::int32_t id = w.ids.empty() ? 0 : w.ids[static_cast<std::size_t>(i)];
    errorlines.errl.put(1, "*** Error in pedigree");
    errorlines.errl.set(2, free_line("    animal & grandparent identical", {id}));
    errorlines.errl.set(3, free_line("    ... animal no. ", {i}));
    errorlines.errl.set(4, free_line("    ... parent no. ", {p}));
    write_errlines(1, 4, true);
  }
  return count;
}

// Counts animals with at least own_bound records that reach t records themselves, through a
// parent, or through a parent whose mark exceeds mark_bound. With mark holding each parent's
// number of offspring with t or more records, the last case finds sibs. For t = 3, let animals 5
// (4 records) and 6 (none) share sire 2, which has none: mark[2] is 1, so 6 is counted with
// own_bound -1 but not with own_bound 1.
std::int64_t count_all(std::int32_t n, std::int32_t t, std::int32_t own_bound, std::int32_t mark_bound,
                       const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam,
                       const std::vector<std::int32_t>& mark, const PruneCounts& w) {
  const auto& r = w.nnrec;
  return count_animals(n, [&](std::size_t ii) {
    if (r[ii] < own_bound) return false;
    const std::int32_t s = sire[ii], d = dam[ii];
    return r[ii] >= t || (s >= 1 && r[static_cast<std::size_t>(s)] >= t) || (d >= 1 && r[static_cast<std::size_t>(d)] >= t) ||
           (s >= 1 && mark[static_cast<std::size_t>(s)] > mark_bound) || (d >= 1 && mark[static_cast<std::size_t>(d)] > mark_bound);
  });
}

// Builds the list of minimum record numbers for which the report gives extra counts. It stays
// empty without an NRM or SEX effect or without options.randreg, and ped_counts then leaves that
// section out.
std::vector<std::int32_t> set_kfit() {
  std::vector<std::int32_t> kfit;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (!base::same_text(model.kovrnd(k), "NRM") && !base::same_text(model.kovrnd(k), "SEX")) continue;
    kfit.clear();
    if (!options.randreg) continue;
    const std::int32_t f = model.kkfit(k);
    // The number f itself and its two neighbours come first, then those of the other effects where
    // not yet listed. With kkfit 3 for effect 1 and 4 for effect 2, effect 1 gives 2, 3, 4 and the
    // second adds only 5.
    kfit = {f - 1, f, f + 1};
    for (std::int32_t kk = 2; kk <= numbers.krand; ++kk) {
      for (std::int32_t j = -1; j <= 1; ++j) {
        const std::int32_t v = model.kkfit(kk) + j;
        if (std::find(kfit.begin(), kfit.end(), v) == kfit.end()) kfit.push_back(v);
      }
    }
  }
  return kfit;
}

// Writes the structure report for one matrix from the pruned, renumbered pedigree; nanim is the
// number of animals before pruning. The vectors in w may be longer than the pruned pedigree and
// hold leftovers of the old numbering behind it, so only rows 1..n may be read.
void ped_counts(std::ostream& os, const std::vector<std::int32_t>& kfit, std::int32_t k, std::int32_t nanim,
                const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam, const PruneCounts& w) {
  const base::Format& l1 = base::format_of(pedigreelist.fmt);
  // In these formats t45 moves to column 45 before the equals sign, so that the figures line up
  // whatever the length of the text.
  const base::Format& l2 = base::format_of("(1x,a,t45,1h=,i10,f7.1,1h%)");
  const base::Format& l3 = base::format_of("(1x,a,i2,a,t45,1h=,i10,f7.1,1h%)");
  const base::Format& l4 = base::format_of("(a,t45,1h=,f10.1/)");
  const base::Format& l5 = base::format_of("(a,i2,a)");
  const base::Format& l6 = base::format_of("(a,i2,a,t45,1h=,i10)");
  // Slot 0 of sire and dam is unused, so the number of animals is one less than their size.
  const std::int32_t n = static_cast<std::int32_t>(sire.size()) - 1;
  const auto& R = w.nnrec;
  const auto& O = w.noff;
  auto count_if = [&](auto pred) { return count_animals(n, pred); };
  // A share in per cent; 0 where there is nothing to share.
  auto pct = [](double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; };

  os << "\n";
  std::string head(78, '*');
  // k in three columns (46-48).
  std::string title = "Pedigree Structure for random effect :  ";
  char kbuf[16];
  std::snprintf(kbuf, sizeof kbuf, "%3d", k);
  std::string kt(kbuf);
  // A number wider than its three columns is shown as asterisks: 7 gives two blanks and a 7, 1000
  // gives ***. The title thus keeps its length.
  if (kt.size() > 3) kt = "***";
  title += kt + "  ";
  // As many asterisks are replaced as the title has characters, so the line stays 78 wide.
  head.replace(5, title.size(), title);
  os << head << "\n";
  os << l1("Original no. of animals ", nanim);
  os << l1("No. of animals after pruning", n);
  os << l4(" ... proportion (%) remaining", pct(n, nanim));
  os << l1("No. of levels w/out records", count_if([&](std::size_t i) { return R[i] == 0; }));
  // The number of animals with records is the base of the percentages in the record classes below,
  // whereas the offspring shares further down are taken of all n animals.
  const std::int64_t m = count_if([&](std::size_t i) { return R[i] >= 1; });
  os << l2("No. of levels with records", m, 100.0);
  std::int32_t largest = 0;
  {
    const int team = animal_team(n);
#pragma omp parallel for schedule(static) reduction(max : largest) num_threads(team) if (team > 1)
    for (std::int32_t i = 1; i <= n; ++i) largest = std::max(largest, R[static_cast<std::size_t>(i)]);
  }
  // Classes above the largest count would be empty, so with a largest count of 3 only 1, 2 and 3
  // are tried. Together with 7-10, 11-20 and over 20 the single classes 1 to 6 cover each animal
  // with records exactly once.
  const std::int32_t mm = std::min(6, largest);
  for (std::int32_t c = 1; c <= mm; ++c) {
    const std::int64_t cnt = count_if([&](std::size_t i) { return R[i] == c; });
    if (cnt >= 1) os << l3(" ... ", c, " record(s) ", cnt, pct(cnt, m));
  }
  const std::int64_t b1 = count_if([&](std::size_t i) { return R[i] >= 7 && R[i] <= 10; });
  const std::int64_t b2 = count_if([&](std::size_t i) { return R[i] >= 11 && R[i] <= 20; });
  const std::int64_t b3 = count_if([&](std::size_t i) { return R[i] >= 21; });
  if (b1 >= 1) os << l2(" ... 7-10 record(s) ", b1, pct(b1, m));
  if (b2 >= 1) os << l2(" ... 11-20 record(s) ", b2, pct(b2, m));
  if (b3 >= 1) os << l2(" ... >20 record(s) ", b3, pct(b3, m));
  if (!kfit.empty()) {
    os << "   \n";
    std::vector<std::int32_t> mark(static_cast<std::size_t>(n) + 1, 0);
    for (std::int32_t t : kfit) {
      os << l1("Minimum no. of records specified", t);
      const std::int64_t c1 = count_if([&](std::size_t i) { return R[i] >= t; });
      os << l3("No. of animals with at least ", t, " records", c1, pct(c1, m));
      // The marks depend on the minimum t, so those of the previous one must be cleared first.
      std::fill(mark.begin(), mark.end(), 0);
      // This loop runs in one thread because offspring of the same parent add to the same mark.
      // Afterwards mark[p] is the number of offspring of p with at least t records.
      for (std::int32_t i = 1; i <= n; ++i) {
        const std::size_t ii = static_cast<std::size_t>(i);
        if (R[ii] < t) continue;
        if (sire[ii] >= 1) ++mark[static_cast<std::size_t>(sire[ii])];
        if (dam[ii] >= 1) ++mark[static_cast<std::size_t>(dam[ii])];
      }
      const std::int64_t c2 = count_if([&](std::size_t p) { return mark[p] >= 1; });
      os << l5(" No. of parents which have  progeny which ");
      os << l6("    have at least ", t, " records", c2);
      const std::int64_t c3 = count_if([&](std::size_t i) {
        const std::int32_t s = sire[i], d = dam[i];
        return R[i] >= t || (s >= 1 && R[static_cast<std::size_t>(s)] >= t) || (d >= 1 && R[static_cast<std::size_t>(d)] >= t);
      });
      os << l5(" No. of animals with at least ", t, " records");
      os << l1("   themselves or on a parent ", c3);
      // The same count is made twice: own_bound -1 takes in every animal and gives a share of n,
      // own_bound 1 keeps to animals with records and gives a share of m.
      const std::int64_t c4 = count_all(n, t, -1, 0, sire, dam, mark, w);
      os << l5(" No. of animals with at least ", t, " records");
      os << l2("   themselves, on a parent or sib(s)", c4, pct(c4, n));
      const std::int64_t c5 = count_all(n, t, 1, 0, sire, dam, mark, w);
      os << l2("   ... in the data", c5, pct(c5, m));
    }
  }
  os << "  \n";
  const std::int64_t o0 = count_if([&](std::size_t i) { return O[i] == 0; });
  const std::int64_t o1 = count_if([&](std::size_t i) { return O[i] >= 1; });
  const std::int64_t o2 = count_if([&](std::size_t i) { return O[i] >= 1 && R[i] >= 1; });
  os << l2("No. of animals w/out offspring", o0, pct(o0, n));
  os << l2("No. of animals with offspring", o1, pct(o1, n));
  os << l2(" ... and records ", o2, pct(o2, n));
  os << "  \n";
  os << l1("No. of animals with unknown sire", count_if([&](std::size_t i) { return sire[i] == 0; }));
  os << l1("No. of animals with unknown dam", count_if([&](std::size_t i) { return dam[i] == 0; }));
  os << l1("No. of animals with both parents unknown", count_if([&](std::size_t i) { return sire[i] == 0 && dam[i] == 0; }));
  os << base::format_of("(1x,a,t45,1h=)")("No. of animals with records");
  os << l1(" ... and unknown sire", count_if([&](std::size_t i) { return R[i] >= 1 && sire[i] == 0; }));
  os << l1(" ... and unknown dam", count_if([&](std::size_t i) { return R[i] >= 1 && dam[i] == 0; }));
  os << l1(" ... and both parents unknown",
            count_if([&](std::size_t i) { return R[i] >= 1 && sire[i] == 0 && dam[i] == 0; }));
  // The three bounds pairs narrow the count step by step: any sire, a sire with an offspring that
  // has records, and such a sire with records of its own.
  os << l1("No. of sires", count_codes(n, -1, -1, sire, w));
  os << l1(" ... with progeny in the data", count_codes(n, 1, -1, sire, w));
  os << l1(" ... with records & progeny in data", count_codes(n, 1, 1, sire, w));
  os << l1("No. of dams", count_codes(n, -1, -1, dam, w));
  os << l1(" ... with progeny in the data", count_codes(n, 1, -1, dam, w));
  os << l1(" ... with records & progeny in data", count_codes(n, 1, 1, dam, w));
  os << "\n No. of animals with known/unpruned grand-parents\n";
  // The parent codes are those left after pruning, where a removed parent is 0, so a grandparent
  // that was pruned away is not counted.
  os << l1(" ... with paternal grandsire ", count_granps(n, sire, sire, w));
  os << l1(" ... with paternal granddam ", count_granps(n, sire, dam, w));
  os << l1(" ... with maternal grandsire ", count_granps(n, dam, sire, w));
  os << l1(" ... with maternal granddam ", count_granps(n, dam, dam, w));
}

// Removes from column r the animals without records that either have no offspring, or have no
// known parents and at most one offspring, then closes the gaps and renumbers. nnrec and noff must
// hold the counts for the unpruned column on entry. Example: 1 is the sire of 2 and 2 of 3, and
// only 3 has records. Round one removes 1 and clears the sire of 2, round two removes 2 and clears
// the sire of 3, round three finds nothing, and 3 becomes row 1.
void prune_column(std::int32_t r, std::int32_t k, PruneCounts& w) {
  const std::int32_t N = numbers.nanim;
  auto& id = pedigreelist.idwec;
  auto& jd = pedigreelist.jdwec;
  auto& kd = pedigreelist.kdwec;
  auto& nnrec = w.nnrec;
  auto& noff = w.noff;
  // The offspring of each animal with a single one, for the rounds after
  // the first: only the offspring of an animal removed for having no
  // parents and at most one offspring can be removed in the next round.
  std::vector<std::int32_t> child(static_cast<std::size_t>(N) + 1, 0);
  // With several offspring the last one overwrites the others, so an entry is meaningful only
  // where noff is 1, which is tested before it is used.
  for (std::int32_t i = 1; i <= N; ++i) {
    if (jd(i, r) > 0) child[static_cast<std::size_t>(jd(i, r))] = i;
    if (kd(i, r) > 0) child[static_cast<std::size_t>(kd(i, r))] = i;
  }
  std::vector<std::int32_t> candidates(static_cast<std::size_t>(N));
  for (std::int32_t i = 1; i <= N; ++i) candidates[static_cast<std::size_t>(i - 1)] = i;
  std::vector<std::int32_t> marked1, marked2;
  std::int32_t nloop = 0;
  while (true) {
    ++nloop;
    marked1.clear();
    marked2.clear();
    for (std::int32_t i : candidates) {
      const std::size_t ii = static_cast<std::size_t>(i);
      // Identity 0 marks a removed row, and an animal with records is never removed.
      if (id(i, r) <= 0 || nnrec[ii] >= 1) continue;
      // An animal with neither parents nor offspring meets both conditions; the order of the tests
      // puts it in the first list only, so the two numbers printed do not overlap.
      if (noff[ii] <= 1 && jd(i, r) < 1 && kd(i, r) < 1) {
        marked1.push_back(i);
      } else if (noff[ii] < 1) {
        marked2.push_back(i);
      }
    }
    // Each further round removes at least one animal, so the loop must end.
    if (marked1.empty() && marked2.empty()) break;
    if (options.details || options.verbose) {
      std::cout << base::format_of("(4x,a,i4,a,i7,a,i7,a)")("Pruning, pass", nloop, ":",
                                                          static_cast<long long>(marked1.size()),
                                                          " animals with at most one offspring and no parents,",
                                                          static_cast<long long>(marked2.size()), " without offspring");
    }
    candidates.clear();
    // Links to the removed parents are cut before the next round, which may then find the
    // offspring to be without parents. Without this a kept animal would point to a row that no
    // longer exists.
    for (std::int32_t p : marked1) {
      const std::int32_t c = child[static_cast<std::size_t>(p)];
      if (c > 0 && noff[static_cast<std::size_t>(p)] == 1) {
        if (jd(c, r) == p) jd(c, r) = 0;
        if (kd(c, r) == p) kd(c, r) = 0;
        if (id(c, r) > 0) candidates.push_back(c);
      }
    }
    for (std::int32_t p : marked1) id(p, r) = 0;
    for (std::int32_t p : marked2) id(p, r) = 0;
    // An offspring removed in this round is no candidate of the next.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  }

  // Renumbering: parents come before their offspring, so a parent's new
  // row is known when its offspring is moved.
  std::vector<std::int32_t>& newrow = child;
  // The offspring links are finished with here, so their storage is reused for the new row
  // numbers. It must be cleared first, or old links would pass for row numbers.
  std::fill(newrow.begin(), newrow.end(), 0);
  std::int32_t nnew = 0;
  const bool sexes = pedigreelist.sexpredef, inbr = pedigreelist.inbrpredef;
  const bool groups = geneticgroups.gengroups && geneticgroups.gprops_all.allocated();
  // Rows move up in place. This works because nnew never exceeds i, so no row is overwritten
  // before it has been read. If row 2 of three is removed, row 3 moves to row 2 and its parent
  // codes are translated through newrow.
  for (std::int32_t i = 1; i <= N; ++i) {
    if (id(i, r) == 0) continue;
    ++nnew;
    newrow[static_cast<std::size_t>(i)] = nnew;
    id(nnew, r) = id(i, r);
    nnrec[static_cast<std::size_t>(nnew)] = nnrec[static_cast<std::size_t>(i)];
    // The counts per effect exist only where several effects share the matrix, and they have to
    // move with their animals.
    if (!w.nnrec_effect.empty()) w.nnrec_effect[static_cast<std::size_t>(nnew)] = w.nnrec_effect[static_cast<std::size_t>(i)];
    noff[static_cast<std::size_t>(nnew)] = noff[static_cast<std::size_t>(i)];
    jd(nnew, r) = jd(i, r) < 1 ? 0 : newrow[static_cast<std::size_t>(jd(i, r))];
    kd(nnew, r) = kd(i, r) < 1 ? 0 : newrow[static_cast<std::size_t>(kd(i, r))];
    if (sexes) pedigreelist.jwsex(nnew, r) = pedigreelist.jwsex(i, r);
    if (inbr) pedigreelist.jwinbr(nnew, r) = pedigreelist.jwinbr(i, r);
    if (groups) {
      for (std::int32_t g = 1; g <= geneticgroups.nggroups; ++g) {
        geneticgroups.gprops_all(g, nnew) = geneticgroups.gprops_all(g, i);
      }
    }
  }
  // Rows above this number still hold old contents, so readers of column r must stop here.
  pedigreelist.nannew(r) = nnew;
  if (options.verbose) {
    std::cout << free_line("Pruned pedigree for random effect no.", {k}) << '\n'
              << free_line("Original no. of animals =", {N}) << '\n'
              << free_line("New no. of animals      =", {nnew}) << '\n';
  }
}

}  // namespace pruning

void secateurs() {
  using namespace pruning;
  if (options.pedpreproc) return;
  const std::int32_t N = numbers.nanim;
  set_iranno();
  std::int32_t ncol = 1;
  if (model.ngeneff.allocated()) {
    for (base::index_t q = model.ngeneff.lbound(); q <= model.ngeneff.ubound(); ++q) ncol = std::max(ncol, model.ngeneff(q));
  }
  // Every relationship-matrix number must have its column.
  for (std::int32_t k = 1; k <= numbers.krand; ++k) ncol = std::max(ncol, pedigreelist.iranno(k));

  // The copies, one column per relationship matrix; the unpruned vectors
  // are released once copied.
  auto copy_columns = [&](auto& to, auto& from) {
    to.allocate(N, ncol);
    for (std::int32_t c = 1; c <= ncol; ++c) {
      if (N > 0) std::copy(from.ptr(1), from.ptr(1) + N, to.col(c));
    }
    // The source is released as soon as it is copied, so each vector can go through here only
    // once.
    from.deallocate();
  };
  {
    // The identities pass through a temporary vector because the copy releases its source, and
    // idvec itself is kept until the end of this routine.
    base::Vec<std::int32_t> ids(1, N, "idvec");
    if (N > 0) std::copy(pedigreelist.idvec.ptr(1), pedigreelist.idvec.ptr(1) + N, ids.ptr(1));
    copy_columns(pedigreelist.idwec, ids);
  }
  copy_columns(pedigreelist.jdwec, pedigreelist.jdvec);
  copy_columns(pedigreelist.kdwec, pedigreelist.kdvec);
  if (options.siremgd) copy_columns(pedigreelist.ldwec, pedigreelist.ldvec);
  if (pedigreelist.sexpredef) copy_columns(pedigreelist.jwsex, pedigreelist.jsex);
  if (pedigreelist.inbrpredef) copy_columns(pedigreelist.jwinbr, pedigreelist.jnbreed);
  // Every column starts with all N animals; this number stands wherever the column is not pruned.
  pedigreelist.nannew.assign(1, ncol, N);
  // These runs keep the full copies: the data are not read, no report is written and idvec stays
  // allocated.
  if (options.solvitonly || options.siremodel || options.hinvonly) return;

  const std::vector<std::int32_t> kfit = set_kfit();
  PruneCounts w;
  w.nnrec.assign(static_cast<std::size_t>(N) + 1, 0);
  w.noff.assign(static_cast<std::size_t>(N) + 1, 0);
  std::vector<bool> done(static_cast<std::size_t>(ncol) + 1, false);
  std::int32_t iprvrand = 0;
  bool opened = false;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const std::int32_t r = pedigreelist.iranno(k);
    // An effect with matrix number 0 or less has no column to prune. With matrix numbers 1, 0, 1,
    // 2 for four effects, the work is done at effects 1 and 4, and effect 3 is covered together
    // with effect 1.
    if (r <= 0 || r == iprvrand) continue;
    iprvrand = r;
    // A matrix is counted and pruned once: a second time its rows would no
    // longer match the identity list.
    if (done[static_cast<std::size_t>(r)]) continue;
    done[static_cast<std::size_t>(r)] = true;

    // Records of each animal for every effect on matrix r (a sire and a
    // dam effect, an animal and an uncorrelated maternal effect): an animal
    // with records for any of them is kept. The report on effect k counts
    // its own records.
    std::vector<std::int32_t> sharing;
    // The search can start at k because an earlier effect on this matrix would already have set
    // done. Effect k is therefore the first entry of sharing, which the counting below relies on.
    for (std::int32_t j = k; j <= numbers.krand; ++j)
      if (pedigreelist.iranno(j) == r) sharing.push_back(j);
    const bool shared = sharing.size() > 1;
    std::fill(w.nnrec.begin(), w.nnrec.end(), 0);
    if (shared) {
      w.nnrec_effect.assign(w.nnrec.size(), 0);
    } else {
      w.nnrec_effect.clear();
    }
    // The last identity and its row are remembered per effect, so that successive records of one
    // animal need a single search. The starting value -99 sends the first record to find_anim.
    std::vector<std::int32_t> last_id(sharing.size(), -99), last_row(sharing.size(), 0);
    peds_data::pass(1, opened, [&](const base::Vec<double>& dvec, std::int32_t iq) {
      peds_data::check_trait(iq);
      for (std::size_t e = 0; e < sharing.size(); ++e) {
        const std::int32_t j = model.kranno(sharing[e], iq);
        // An effect without a number for this trait adds nothing from this record.
        if (j <= 0) continue;
        const std::int32_t id = peds_data::identity(dvec, mudmap.rn_dcolno(j, iq), true);
        if (id != last_id[e]) {
          find_anim(id, last_row[e], false);
          // Row 0 means that the identity was not found; this is dealt with before the row is used
          // to count.
          if (last_row[e] == 0) peds_data::code_not_in_pedigree(id, sharing[e], model.krandom(sharing[e]));
          last_id[e] = id;
        }
        const std::size_t row = static_cast<std::size_t>(last_row[e]);
        // The sum over all sharing effects decides on pruning. If a record names row 12 for effect
        // k and row 5 for a dam effect, nnrec rises for both rows but nnrec_effect only for row
        // 12, so the dam is kept even without records of her own.
        ++w.nnrec[row];
        if (shared && e == 0) ++w.nnrec_effect[row];
      }
    });
    // The next pass is told that an earlier one has been made, and the end of the routine closes
    // the data only if there was one.
    opened = true;

    // Offspring in the unpruned column.
    std::fill(w.noff.begin(), w.noff.end(), 0);
    // An animal counts once for its sire and once for its dam. This must precede prune_column,
    // which decides on these numbers and changes the parent codes.
    for (std::int32_t i = 1; i <= N; ++i) {
      if (pedigreelist.jdwec(i, r) > 0) ++w.noff[static_cast<std::size_t>(pedigreelist.jdwec(i, r))];
      if (pedigreelist.kdwec(i, r) > 0) ++w.noff[static_cast<std::size_t>(pedigreelist.kdwec(i, r))];
    }
    // A pedigree of the single-step effect keeps every animal: the animal
    // types and the additions of the genotyped animals are numbered on it
    // (for every effect that shares the pedigree).
    bool single_step = false;
    for (std::int32_t j = 1; j <= numbers.krand; ++j)
      single_step = single_step || (pedigreelist.iranno(j) == r && base::same_text(model.kovrnd(j), "HIN"));
    if (!(options.siremodel || options.sigam || options.bluponly || options.solvitonly || options.noprune ||
          single_step)) {
      prune_column(r, k, w);
    }

    // From here on n is the number of rows left, equal to N where pruning was skipped, and the
    // vectors for the report are sized by it.
    const std::int32_t n = pedigreelist.nannew(r);
    std::vector<std::int32_t> sire(static_cast<std::size_t>(n) + 1, 0), dam(static_cast<std::size_t>(n) + 1, 0);
    w.ids.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::int32_t i = 1; i <= n; ++i) {
      sire[static_cast<std::size_t>(i)] = pedigreelist.jdwec(i, r);
      dam[static_cast<std::size_t>(i)] = pedigreelist.kdwec(i, r);
      w.ids[static_cast<std::size_t>(i)] = pedigreelist.idwec(i, r);
    }
    // The report on effect k needs its own records, while pruning needed the sum, so the two are
    // exchanged only after pruning. Both are reset before the next matrix is counted.
    if (shared) std::swap(w.nnrec, w.nnrec_effect);
    base::StagedPart out(filenames.sumpedfile);
    ped_counts(out, kfit, k, N, sire, dam, w);
    out.close_part();
  }
  if (opened) peds_data::close(1);
  // The identity list is released only after the last data pass, since the records were matched to
  // the pedigree until then; a run with options.s2step keeps it.
  if (!options.s2step) pedigreelist.idvec.deallocate();
}

}  // namespace tarsil
