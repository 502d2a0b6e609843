// Mate lists of the social groups, collected in one pass over the data.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/memory.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/recoding/covarvec.h"
#include "equations/recoding/data_recode.h"
#include "equations/recoding/recodedata.h"
#include "input/data/datfile.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/errorlines.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/socialeffects.h"

namespace tarsil {

// Reads the data file once and builds, for each trait, the list of distinct animals found in each
// social group, held as level numbers in the shared socialeffects block. The lists are sized first
// from the level counts and the given maximum group size, so the level and code tables must be
// filled before the call. Each record then passes through a lookup of its animal and its group,
// and the pair is added if new. Afterwards the counts give the number of groups, mean sizes,
// largest group and numbers.maxnr, and the file is rewound.
void collect_socgroups(std::int32_t iun_dat, std::int32_t nn, base::Vec<double>& dvec) {
  const std::int32_t nq = numbers.nq;
  SocialeffectsBlock& se = socialeffects;
  try {
    datavecs.igroup.assign(1, numbers.mobs, 0);
    se.nsgroups.assign(1, nq, 0);
    se.sgrbar.assign(1, nq, 0.0);
  } catch (const ProgrammedStop&) {
    internal_fault("alloc igroup");
  }
  std::int32_t mm = 0;
  for (std::int32_t q = 1; q <= nq; ++q) {
    const std::int32_t l = se.lsocial(q);
    // The sign of l picks the table: a positive l is a column of the fx tables, otherwise -l is a
    // column of the ex tables (l = -2 reads ex column 2). mm ends as the largest count over the
    // traits, since one first dimension serves them all.
    mm = std::max(mm, l > 0 ? levels.fx_nlev(l, q) : levels.ex_nlev(-l, q));
    se.social(se.ksocial(q), q) = true;
  }
  // The member lists of every group have room for the largest group the
  // SOCIAL line gives. A size the memory cannot hold is a failed allocation
  // said in words that name the line, after the report of what the lists
  // need (the lists' own name would be the last line on the screen).
  try {
    // Starting the product with a long double keeps it out of 32-bit arithmetic: 1000 members,
    // 50000 groups and 100 traits make 5e9 entries, beyond an int32, and 2e10 bytes. The cap of
    // 1.8e19 lies below 2^64, so the cast to uint64 stays defined.
    const long double bytes = 4.0L * se.mxsgsize * mm * nq;
    base::check_memory_for(static_cast<std::uint64_t>(std::min(bytes, 1.8e19L)),
                           "the member lists of the social groups");
    se.nmates.assign(mm, nq, 0);
    se.idmates.allocate(se.mxsgsize, mm, nq);
  } catch (const OutOfMemory&) {
    const std::string group(base::trim_right(se.social_group));
    throw OutOfMemory("The member lists of the " + std::to_string(mm) + " social groups of \"" + group +
                      "\" take room for " + std::to_string(se.mxsgsize) + " members each\n ... give the size of the "
                      "largest social group of the data on the SOCIAL line" +
                      (se.mxsg_place.empty() ? std::string() : " (" + se.mxsg_place + ")"));
  } catch (const InternalFault&) {
    // Rethrown as it is, so that the handler below does not replace its message with "all mates".
    throw;
  } catch (const ProgrammedStop&) {
    internal_fault("all mates");
  }
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
  dvec.fill(0.0);
  std::int32_t iq = 1;
  bool llskip = false, endfil = false;
  for (;;) {
    getrec_dvec(dvec, nn, iun_dat, datafile.ndatrec, datafile.ndatsub, iq, llskip, endfil);
    if (endfil) break;
    if (llskip) continue;
    // The traits of the line's records: in the layout of all traits on a
    // line each trait whose value is given there (one trait: iq).
    const auto member = [&](std::int32_t q) {
      // The animal.
      const std::int32_t k = se.ksocial(q);
      std::int32_t r = model.nranno(k, q);
      if (options.sigam && r == 0) r = model.nranno2(k, q);
      const std::string& cov = model.covrand(k, q);
      const bool animal = cov == "NRM" || cov == "SEX";
      const double xa = dvec(mudmap.rn_dcolno(k, q));
      const std::int32_t acode = animal ? nint_code(xa) : scan_code(xa);
      const std::int32_t nlev = levels.rn_nlev(r, 1);
      // ia is a position in the code list, not the code itself; NRM and SEX effects search the
      // pedigree's list, others the effect's own level codes. acode is kept for the messages.
      const std::int32_t ia = animal
                                  ? find_code(acode, nlev, pedigreelist.idwec.col(pedigreelist.iranno(r)))
                                  : find_code(acode, nlev, levels.rn_codes.col(r, 1));
      if (ia == 0) not_found(acode, k, q, 1, nlev);
      // Its group.
      const std::int32_t l = se.lsocial(q);
      std::int32_t j = 0;
      std::int32_t g = 0;  // the group's code
      if (l <= 0) {
        g = scan_code(dvec(mudmap.ex_dcolno(-l, q)));
        j = find_code(g, levels.ex_nlev(-l, q), levels.ex_codes.col(-l, q));
        if (j == 0) {
          ScreenAndLog() << " " << datfile_record_place() << ": the social group code " << g << " of \""
                         << base::trim_right(se.social_group) << "\" is not among the "
                         << levels.ex_nlev(-l, q) << " codes the first pass over the data found\n"
                         << " ... give the group's code in its column of every record (the data file may have changed "
                            "since the set-up: run the analysis again from the start)\n";
          stoptarsil();
        }
      } else {
        g = scan_code(dvec(mudmap.fx_dcolno(l, q)));
        j = find_code(g, levels.fx_nlev(l, q), levels.fx_codes.col(l, q));
        if (j == 0) not_found(g, l, q, 2, levels.fx_nlev(l, q));
      }
      // j indexes nmates and idmates below, whose group dimension ends at mm, so this test has to
      // come before their first use.
      if (j < 1 || j > mm)
        throw ProgrammedStop(datfile_record_place() + ": social group " + std::to_string(g) + " of \"" +
                             std::string(base::trim_right(se.social_group)) + "\" (trait " + std::to_string(q) +
                             ") is its level " + std::to_string(j) + ", beyond the " + std::to_string(mm) +
                             " groups the set-up counted\n ... give each record the code of one of the groups of the "
                             "first pass over the data (the data file may have changed since: run again from the start)");
      // A group lists each of its animals once, however many records the
      // animal has in it: every record carries each mate's social effect once.
      bool listed = false;
      // A linear search over the members so far, ending at the first match. Records of animals 7,
      // 9 and 7 in one group leave nmates at 2.
      for (std::int32_t m = 1; m <= se.nmates(j, q) && !listed; ++m) listed = se.idmates(m, j, q) == ia;
      if (listed) return;
      se.nmates(j, q) += 1;
      // The count is raised first so that the message can number the extra member, and tested
      // before the store, which would otherwise fall outside idmates. With a maximum of 3, the
      // fourth distinct animal stops the run.
      if (se.nmates(j, q) > se.mxsgsize) {
        errorlines.errl.set(1, base::list_line("Maximum size given for social group exceeded!",
                                               se.mxsgsize));
        errorlines.errl.put(2, " ... group " + std::to_string(g) + " of \"" +
                                   std::string(base::trim_right(se.social_group)) + "\" takes animal " +
                                   std::to_string(acode) + " as its member " + std::to_string(se.nmates(j, q)) + " in " +
                                   datfile_record_place());
        errorlines.errl.put(3, " -> give the size of the largest social group on the SOCIAL line" +
                                   (se.mxsg_place.empty() ? std::string() : " (" + se.mxsg_place + ")"));
        write_errlines(1, 3, true);
        stoptarsil();
      }
      se.idmates(se.nmates(j, q), j, q) = ia;
    };
    // One line may hold several traits here, so each trait with a value other than its missing
    // code adds the animal to that trait's own group.
    if (options.equal_model && !datafile.renumber_iq && nq > 1) {
      for (std::int32_t t = 1; t <= nq; ++t)
        if (dvec(mudmap.tr_dcolno(t)) != static_cast<double>(datafile.missvalue(t))) member(t);
    } else {
      // Here a record belongs to a single trait: iq under an equal model, otherwise the trait
      // number in the first column.
      member(options.equal_model ? iq : nint_code(dvec(1)));
    }
    // Tested after the record has been used, so the one that reaches the limit still counts.
    // Skipped records go back to the top of the loop without passing this test.
    if ((options.nreconly && datafile.ndatsub >= datafile.nr_only)) break;
  }
  datavecs.igroup.fill(0);
  se.mxmates = 0;
  for (std::int32_t q = 1; q <= nq; ++q) {
    std::int64_t sum = 0;
    std::int32_t groups = 0;
    for (std::int32_t j = 1; j <= mm; ++j) {
      const std::int32_t n = se.nmates(j, q);
      // Levels without members, including those past a trait's own count when another trait set
      // mm, do not enter the mean. Sizes 3, 0 and 5 give 2 groups, a mean of 4.0 and a largest
      // size of 5; mxmates runs over all traits.
      if (n > 0) groups += 1;
      sum += n;
      se.mxmates = std::max(se.mxmates, n);
    }
    se.nsgroups(q) = groups;
    // A trait without any group has a mean size of 0.
    se.sgrbar(q) = groups > 0 ? static_cast<double>(sum) / static_cast<double>(groups) : 0.0;
  }
  // The cast makes the products 64-bit before the result is cut to the int32 maximum. With mfix +
  // mrand = 10, nq = 2, mobs = 1000 and mxmates = 20 the bound is 10 * 2 * (1033 + 20) = 21060.
  const std::int64_t bound = static_cast<std::int64_t>(numbers.mfix + numbers.mrand) * nq *
                             (std::max(numbers.mobs + 33, 100) + se.mxmates);
  numbers.maxnr = static_cast<std::int32_t>(std::min<std::int64_t>(bound, 2147483647));
  if (options.verbose) {
    // Prints eight values to a row, the first row after the label and later ones after blanks of
    // the same width 29; ten traits give rows of 8 and 2. The type that value returns must match
    // fmt, as snprintf does not convert it.
    const auto lines = [](const char* label, auto value, std::int32_t n, const char* fmt) {
      std::string line = std::string(" ") + label;
      for (std::int32_t q = 1; q <= n; ++q) {
        if ((q - 1) % 8 == 0) {
          if (q > 1) line = std::string(" ");
          line.resize(29, ' ');
        }
        char field[32];
        std::snprintf(field, sizeof field, fmt, value(q));
        line += field;
        if (q % 8 == 0 || q == n) std::cout << line << "\n";
      }
    };
    lines("No. of social groups", [&](std::int32_t q) { return se.nsgroups(q); }, nq, "%8d");
    lines("Mean group size ", [&](std::int32_t q) { return se.sgrbar(q); }, nq, "%8.2f");
    lines("Maximum group size ", [&](std::int32_t) { return se.mxmates; }, 1, "%8d");
  }
  // The loop can end before the end of the file when nr_only is reached, so the position is reset
  // whichever way it ended.
  rewind_datfile(iun_dat);
}

}  // namespace tarsil
