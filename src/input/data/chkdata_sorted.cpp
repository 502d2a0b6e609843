// The data order check (records of an individual together, trait numbers
// non-decreasing within an individual) and the census of repeated records.
#include <cerrno>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "input/data/data_scan1st.h"
#include "input/data/datfile.h"
#include "input/pedigree/pedigree_list.h"
#include "input/pedigree/reducepeds.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/hash_tables.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"

namespace tarsil {

namespace chkdata_sorted_internal {

// Accepted records per individual (running number) and trait; the rows grow
// with the individuals met.
struct Counts {
  // This is the stride of nn, so it must be set before the first ensure and stay fixed, or the
  // positions of counts already taken would change.
  std::int32_t nq = 0;
  std::vector<std::int32_t> nn;      // (k - 1) * nq + (q - 1)
  std::vector<std::int32_t> previd;  // k - 1
  // The rows allocated while records are read, then narrowed by the caller to the number of
  // individuals met before the census loops over them.
  std::int32_t rows = 0;
  // Per trait (q - 1), the first record that repeated an individual's
  // record: the individual, and the line (or record number) that gave it.
  struct Repeat {
    // A value of 0 marks a trait without a repeat so far. It cannot clash with a real individual,
    // as the codes passed in are 1 or more.
    std::int32_t ian = 0;
    std::int64_t line = 0;
    bool held = false;  // a record held in memory: line is its number
  };
  std::vector<Repeat> first_repeat;

  // The test is for the count reaching exactly 2, and the entry is taken while ian is still 0, so
  // the first repeat in file order stays. With records of individuals 5, 8, 8, 5 on one trait, the
  // third record gives {8, its line}, and the fourth leaves that as it is. The row k must have
  // been made by ensure first.
  void count(std::int32_t k, std::int32_t q, std::int32_t ian) {
    std::int32_t& n = at(k, q);
    if (++n == 2 && first_repeat[static_cast<std::size_t>(q - 1)].ian == 0) [[unlikely]]
      first_repeat[static_cast<std::size_t>(q - 1)] = {ian, datafile.ndatline > 0 ? datafile.ndatline : datafile.ndatrec,
                                                       datafile.ndatline <= 0};
  }

  void ensure(std::int32_t k) {
    // Rows are not given back: a smaller k leaves the table as it is. Otherwise the size starts
    // from at least 1024 and doubles up to the cap of the hash table's size, so that many
    // individuals cost few reallocations: k = 3000 with 1024 rows gives 2048, then 4096, if the
    // cap allows. The loop ends for k up to table_size, which is what k has to keep to.
    if (k <= rows) return;
    std::int32_t r = std::max(rows, 1024);
    while (r < k) r = r > HashTablesBlock::table_size / 2 ? HashTablesBlock::table_size : 2 * r;
    std::int32_t status = 0;
    try {
      // The counts of one individual lie side by side, so more individuals append at the end and
      // the counts already taken keep their index. New elements start at 0, which means no record
      // in nn and not yet met in previd.
      nn.resize(static_cast<std::size_t>(r) * static_cast<std::size_t>(nq), 0);
      previd.resize(static_cast<std::size_t>(r), 0);
    } catch (const std::bad_alloc&) {
      status = 1;
    } catch (const std::length_error&) {
      status = 1;
    }
    const std::array<std::int32_t, 2> dims{r, nq};
    trz_noalloc(status, "NN-ChkData", 10, 2, dims);
    rows = r;
  }
  // Both numbers run from 1 and neither is checked: with nq = 3, individual 2 and trait 1 are
  // element (2 - 1) * 3 + 0 = 3. The reference holds until the next ensure, which may move the
  // storage.
  std::int32_t& at(std::int32_t k, std::int32_t q) {
    return nn[static_cast<std::size_t>(k - 1) * static_cast<std::size_t>(nq) +
              static_cast<std::size_t>(q - 1)];
  }
};

// The report of records out of order: before, the trait number of the
// record that came before within the same individual (trait order), or
// the record at which the individual was met before (non-consecutive
// records). A file of one trait has no trait numbers to show.
[[noreturn]] void order_report(const char* what, std::int32_t ian, std::int32_t iq, std::int32_t before,
                               bool before_is_record) {
  static const base::Format counted("(a,i10)");
  auto& errl = errorlines.errl;
  // With a single trait the advice is about individuals alone, since a trait order cannot be at
  // fault there.
  const bool traits = numbers.nq > 1;
  std::int32_t n = 0;
  errl.set(++n, std::string("ERROR: Data file out of order? ") + what);
  errl.set(++n, counted("  ... at record no.      ", datafile.ndatrec));
  errl.set(++n, counted("  ... individual ID      ", ian));
  if (traits) errl.set(++n, counted("  ... trait no.          ", iq));
  errl.set(++n, counted(before_is_record ? "  ... earlier record no. " : "  ... previous trait no. ", before));
  if (traits) {
    errl.set(++n, "*** The data file must be sorted according to individuals & ");
    errl.set(++n, "*** trait number within individual! *********************** ");
  } else {
    errl.set(++n, "*** The data file must be sorted according to individuals:  ");
    errl.set(++n, "*** the records of an individual one after another! ******* ");
  }
  errl.put(++n, " ... " + datfile_record_place());
  write_errlines(1, n, true);
  // The throw ends the run of the check, so callers need no return after the report. The
  // datafile's current record must still be the offending one when this is called, as the record
  // number and place are read from there.
  throw ProgrammedStop("Data file out of order");
}

// The census of repeated records per trait.
void check_for_repeats(Counts& c) {
  const std::int32_t nq = numbers.nq;
  // An array of the right size is kept and each element is overwritten below, so old maxima do not
  // carry over.
  if (!numbers.mxobs.allocated() || numbers.mxobs.size() != nq) numbers.mxobs.allocate(1, nq);
  // Says whether a doubtful treatment of repeats stops the run or is reported and passed over. The
  // checks of the fitted effects use lopt to stop, while the checks of a low proportion need lopt
  // for their stronger messages and low_stop for the stop itself.
  const bool lopt = !(options.clones || options.daredevil);
  const bool low_stop = !(options.bluponly || options.daredevil || options.solvitonly);
  bool repeats = false;
  static const base::Format proportion("(a,i3,f8.1,a)");
  auto& errl = errorlines.errl;
  const std::int32_t nind = c.rows;

  for (std::int32_t q = 1; q <= nq; ++q) {
    // The three tallies are over individuals: the largest count, how many have two or more records
    // of the trait, and how many have exactly one. Individuals without a record of the trait enter
    // none of them.
    std::int32_t mx = 0, nrep = 0, nn1 = 0;
    for (std::int32_t k = 1; k <= nind; ++k) {
      const std::int32_t n = c.at(k, q);
      mx = std::max(mx, n);
      if (n >= 2) ++nrep;
      if (n == 1) ++nn1;
    }
    numbers.mxobs(q) = mx;
    if (nrep == 0) continue;
    repeats = true;
    // With no single records the proportion would be 100 %, and the checks of the model and of the
    // proportion below are passed over for this trait. It still counts as repeated for the table
    // and the trait order, as the flag is set before.
    if (nn1 == 0) continue;
    // The share is of individuals, not of records: 3 individuals with repeats and 17 with one
    // record give 100 * 3 / 20 = 15.0, however many records the 3 have. Both tallies are above
    // zero here, so the divisor is too.
    const double xx = 100.0 * nrep / (nrep + nn1);
    const std::string pline =
        proportion("Data file: Proportion of repeated records - trait", q, xx, "%");
    std::int32_t nide = 0;
    for (std::int32_t k = 1; k <= numbers.krand; ++k) {
      const std::string_view o = base::trim_right(model.kovrnd(k));
      nide += (o == "IDE" || o == "PEQ");
    }
    // A model with one random effect passes here if that effect is IDE. A lone PEQ takes this
    // branch as well, although it was counted in nide, because there is then no other random
    // effect beside it.
    if (numbers.krand == 1 && base::trim_right(model.kovrnd(1)) != "IDE") {
      errl.set(1, pline);
      errl.put(2, "Error ? - Model has only one random effect fitted");
      errl.put(3, "which has covariance structure \"" +
                      std::string(base::trim_right(model.kovrnd(1))) + "\"");
      errl.put(4, "-> to model repeated records correctly, fit a ");
      errl.put(5, "   permanent environmental effect of the individual!");
      const Counts::Repeat& r = c.first_repeat[static_cast<std::size_t>(q - 1)];
      std::int32_t n = 5;
      if (r.ian != 0) {
        errl.put(++n, "... individual " + std::to_string(r.ian) + " has a second record of trait " + std::to_string(q) +
                          " \"" + std::string(base::trim_right(model.trait(q))) + "\" in data file \"" +
                          std::string(base::trim_right(filenames.datfile)) + "\", " + (r.held ? "record " : "line ") +
                          std::to_string(r.line));
        errl.put(++n, "... a line repeated by mistake: remove it; records repeated on purpose (SPECIAL REPEAT) need");
        errl.put(++n, "    a permanent environmental effect: a column with the individual's code and RAN <that column> IDE");
      }
      write_errlines(1, n, lopt);
      if (lopt) throw ProgrammedStop("repeated records");
    } else if (nide == 0) {
      errl.set(1, pline);
      // A random regression run gets the proportion as a note and goes on without an IDE or PEQ
      // effect.
      if (options.randreg) {
        write_errlines(1, 1, false);
      } else {
        errl.put(2, "Error? - Can not find random effect with ");
        errl.put(3, "         covariance option \"IDE\" or \"PEQ\" ");
        errl.put(4, "         Have you fitted a random effect to");
        errl.put(5, "         model permanent environ. effects due to individuals?");
        write_errlines(1, 5, lopt);
        if (lopt) throw ProgrammedStop("repeated records");
      }
    }
    // The limits work as steps. Below 10 % the run can stop even with REPEATED set, below 15 % it
    // can stop unless REPEATED is set, and from there up to 45 % the three lines are a note. For
    // example, 1 repeat in 8 individuals is 12.5 %, which REPEATED lets pass, while 1 in 20 is 5
    // %, which it does not. Where lopt is false, the note is all that is given.
    if (xx < 45.0) {
      errl.set(1, proportion("Data file: Low proportion of repeated records - trait", q, xx, "%"));
      errl.set(2, base::list_line("          No. of individuals with a single record ", nn1));
      errl.set(3, base::list_line("          No. of individuals with repeated records", nrep));
      if (xx < 10.0 && lopt) {
        errl.put(4, "*** Proportion is too low for valid analysis !");
        std::int32_t k = 4;
        if (options.repeatedtrue) errl.put(++k, " -> Ignoring SPECIAL option REPEATED");
        errl.put(++k, "*** Eliminate \"repeated\" records & fit reduced model");
        write_errlines(1, k, low_stop);
        if (low_stop) throw ProgrammedStop("repeated records");
      } else if (!options.repeatedtrue && lopt && xx < 15.0) {
        errl.put(4, "*** Proportion seems too low for valid analysis !");
        errl.put(5, "*** Could repeats be a mistake? Set SPECIAL option REPEATED if not");
        write_errlines(1, 5, low_stop);
        if (low_stop) throw ProgrammedStop("repeated records");
      } else {
        write_errlines(1, 3, false);
      }
    }
  }
  // Without repeats no table is written, and the counts of traits with single and repeated records
  // are left untouched.
  if (!repeats) return;

  {
    // Put in place whole, before the checks below can stop the run; the
    // recoding may add its counts of pairs later (whole as well).
    base::TextOutFile out(std::string(base::trim_right(filenames.repeatcounts)));
    static const base::Format header("(a,i3,2x,a,a,a,i8,a)");
    static const base::Format maximum("(a,i4)");
    static const base::Format cls("(i7,a,i4,a,f7.2,a)");
    static const base::Format total("(i7,a)");
    for (std::int32_t q = 1; q <= nq; ++q) {
      const std::int32_t mx = numbers.mxobs(q);
      // The class of j records is element j, so mx + 1 elements are needed and element 0 stays
      // unused.
      std::vector<std::int64_t> nclass(static_cast<std::size_t>(mx) + 1, 0);
      std::int64_t records = 0, m = 0;
      for (std::int32_t k = 1; k <= nind; ++k) {
        const std::int32_t n = c.at(k, q);
        records += n;
        if (n > 0) {
          ++nclass[static_cast<std::size_t>(n)];
          ++m;
        }
      }
      out << header(" Trait no.", q, "\"", std::string(base::trim_right(model.trait(q))), "\"",
                    static_cast<long long>(records), "  records");
      out << maximum(" Max. no. of records/individual", mx);
      bool several_classes = false;
      // For a trait without records mx is 0 and the loop does not run, so the division by m is not
      // reached with m = 0.
      for (std::int32_t j = 1; j <= mx; ++j) {
        const std::int64_t n = nclass[static_cast<std::size_t>(j)];
        if (n < 1) continue;
        // A class smaller than all m individuals means that there is another class, and then the
        // total line adds something. If every individual has 2 records, the single class already
        // shows the total.
        several_classes = several_classes || n < m;
        out << cls(static_cast<long long>(n), " individuals with", j, j == 1 ? " record " : " records",
                   static_cast<double>(n) * (100.0 / static_cast<double>(m)), "%");
      }
      if (mx >= 2 && several_classes) out << total(static_cast<long long>(m), " individuals in total ");
      out << '\n';
    }
    out.commit();
  }

  // Keeps the first trait without repeats, so that a later trait with repeats shows a wrong order.
  // Maxima of 2, 1, 3 stop at trait 3 and name trait 2 as the one before it, while 2, 3, 1 pass.
  std::int32_t first_single = 0;
  for (std::int32_t q = 1; q <= nq; ++q) {
    if (numbers.mxobs(q) < 2) {
      // These two counts are added to and not set here, so they must stand at zero before the
      // census if they are to add up to nq. A trait without any record falls among the single
      // ones.
      numbers.nq_single += 1;
      if (first_single == 0) first_single = q;
    } else {
      numbers.nq_repeats += 1;
      if (first_single > 0) {
        errl.put(1, "Error: traits must be ordered so that traits with   ");
        errl.put(2, "       repeated rec.s precede those with single recs");
        const auto trait = [](std::int32_t t) {
          return "trait " + std::to_string(t) + " \"" + std::string(base::trim_right(model.trait(t))) + "\"";
        };
        errl.put(3, " ... " + trait(q) + " has repeated records (up to " + std::to_string(numbers.mxobs(q)) +
                        " per individual in data file \"" + std::string(base::trim_right(filenames.datfile)) + "\"),");
        errl.put(4, "     and " + trait(first_single) + " before it has single records");
        std::int32_t n = 4;
        for (const std::int32_t t : {first_single, q}) {
          // The map from trait name to the place where it was given need not hold the trait, so
          // the line is added where it is found. The key is the name without trailing blanks.
          const auto at = model.given_at.find(std::string(base::trim_right(model.trait(t))));
          if (at != model.given_at.end()) errl.put(++n, " ... " + at->second);
        }
        errl.put(++n, " -> number the traits with repeated records first, those with single records after them");
        write_errlines(1, n, true);
        throw ProgrammedStop("trait order");
      }
    }
  }
  // Reached once the trait order has passed. With two or more traits and repeats in at least one,
  // the pairing of records across traits has to be stated, so the run stops until the choice is
  // set. Random regression runs are exempt.
  if (!options.randreg && nq >= 2 && !residualvars.repeat_set) {
    errl.clear();
    // What to give, before the reader's own lines.
    std::int32_t q = 1;
    while (q < nq && numbers.mxobs(q) < 2) ++q;
    const std::string file(base::trim_right(filenames.parfile));
    errl.put(1, "Trait " + std::to_string(q) + " \"" + std::string(base::trim_right(model.trait(q))) +
                    "\" has repeated records (up to " + std::to_string(numbers.mxobs(q)) +
                    " per individual): say in the SPECIAL block of \"" + file + "\"");
    errl.put(2, "how the residuals of one individual's records of different traits covary, by a line RPTCOV <choice>:");
    errl.put(3, "  RPTCOV INDESCR          every pair of records shares the temporary and the permanent (PEQ) part");
    errl.put(4, "  RPTCOV ALIGNED          the k-th records of the traits share both parts, other pairs the permanent part");
    errl.put(5, "  RPTCOV TSELECT <column> records with the same value of the column share both parts, others the");
    errl.put(6, "                          permanent part (records of several traits on one data line, some traits");
    errl.put(7, "                          missing: a column that marks the line, such as its date or running number)");
    errl.put(8, "  RPTCOV ZEROALL          records of different traits do not covary");
    errl.put(10, "*** Repeated records in multivariate analysis:      ");
    errl.put(11, "    need information on how to handle error covar.s ");
    errl.put(12, "    via option RPTCOV -- but this has not been set! ");
    write_errlines(1, 12, true);
    throw ProgrammedStop("RPTCOV");
  }
}

}  // namespace chkdata_sorted_internal

namespace chkdata_sorted_internal {

// Where the subject of every trait is the animal of a random effect with
// the relationship matrix, each subject becomes an animal of the identity
// list: the most animals that list takes. Else 0.
std::int32_t subject_animal_limit() {
  if (!options.pedigrees || options.pedpreproc || options.hinvonly || numbers.nq < 1) return 0;
  for (std::int32_t iq = 1; iq <= numbers.nq; ++iq) {
    // The subject of each trait must be matched on its own: some random effect with NRM must be
    // fitted for that trait and read from the same column. A trait with no subject column (col
    // below 1) skips the search and fails.
    const std::int32_t col = mudmap.subject(iq);
    bool animal = false;
    for (std::int32_t r = 1; r <= numbers.krand && !animal && col >= 1; ++r) {
      if (!base::same_text(model.kovrnd(r), "NRM")) continue;
      // The effect has a number of its own within each trait, and 0 or less means that it is not
      // fitted for this one. The test of k comes first so that rn_dcolno is not indexed with such
      // a number.
      const std::int32_t k = model.kranno(r, iq);
      animal = k > 0 && mudmap.rn_dcolno(k, iq) == col;
    }
    // One trait that fails is enough for 0, since its subjects need not be animals and the animal
    // limit would then not apply to the list as a whole.
    if (!animal) return 0;
  }
  return pedlist::list_capacity();
}

}  // namespace chkdata_sorted_internal

// Reads the data file once, one record at a time. Each run of records with the same subject is
// given a running number through the hash table, the order within and between runs is checked as
// the records come, and the counts per individual and trait go to the census after the last
// record. Errors leave as ProgrammedStop after their report is written. Several options and a sire
// model of one trait without a subject return before the file is opened, so mxobs is then not set
// here.
void chkdata_sorted() {
  using namespace chkdata_sorted_internal;
  if (options.datpreproc || options.imputeonly) return;
  const std::int32_t nq = numbers.nq;
  std::int32_t no_subject = 0;
  for (std::int32_t q = 1; q <= nq; ++q) no_subject += mudmap.subject(q) < 1;
  auto& errl = errorlines.errl;
  if (options.siremodel && no_subject > 0) {
    errl.put(1, "Sire model analysis - missing subject code");
    if (nq >= 2) {
      // The traits without a subject column, with their TRAIT lines.
      std::int32_t n = 1;
      for (std::int32_t q = 1; q <= nq && n < 4; ++q) {
        if (mudmap.subject(q) >= 1) continue;
        const std::string name(base::trim_right(model.trait(q)));
        const auto at = model.given_at.find(name);
        errl.put(++n, "... trait " + std::to_string(q) + " \"" + name + "\" has no column of the individual" +
                          (at != model.given_at.end() ? " (" + at->second + ")" : std::string()));
      }
      errl.put(++n, "-> the records of one individual's traits belong together by the column of the individual:");
      errl.put(++n, "   give a line SUBJ <column> in the MODEL block of \"" +
                        std::string(base::trim_right(filenames.parfile)) + "\"");
      write_errlines(1, n, true);
      throw ProgrammedStop("missing subject code");
    }
    errl.put(2, " --> skipping initial checks of data file");
    write_errlines(1, 2, false);
    return;
  }
  // This comes after the sire model check, so a missing subject code in a sire model of several
  // traits stops these runs too.
  if (options.s1step || options.solvitonly || options.s2step) {
    std::cout << base::list_line("skipping check for sorting of data");
    return;
  }
  // Mixed subject columns are a warning and the check goes on. Where no trait has one, nothing is
  // said, and each record is taken as an individual of its own below.
  if (no_subject > 0 && no_subject < nq) {
    // On the screen and in the log, as every warning.
    errorlines.errl.set(1, base::list_line("Inconsistent \"subject\" specification"));
    errorlines.errl.set(2, base::list_line(std::span<const std::int32_t>(
        mudmap.subject.data(), static_cast<std::size_t>(std::max(nq, 0)))));
    errorlines.errl.set(3, base::list_line("Some error in model specification??"));
    write_errlines(1, 3, false);
    trz_caution("a subject column given for some traits but not for the others",
                "the run goes on with the subject columns as given");
  }

  open_datfile(3);
  // A single list is used, the subjects, and its number 1 is the index in holds, hash_it and
  // nlevels below.
  hash_tables.mlists = 1;
  hash_setup();
  hash_tables.holds[1] = {"subjects (animals) of the data file", filenames.datfile, subject_animal_limit()};
  struct Release {
    // Covers the exits by exception between here and the end. On the normal path the tables are
    // already released, which the allocated test sees. An exception from hash_deall is swallowed,
    // because one leaving a destructor would end the program.
    ~Release() {
      if (hash_tables.hlist.allocated()) try {
          hash_deall();
        } catch (...) {
        }
      close_datfile(3);
    }
  } release;
  const std::int32_t mcol = datfile_mcol();
  Counts c;
  c.nq = nq;
  c.first_repeat.assign(static_cast<std::size_t>(std::max(nq, 1)), {});
  // Makes the table exist even for a file in which no record is accepted. It relies on nq being
  // set above.
  c.ensure(1);
  base::Vec<double> dvec("dvec");
  dvec.allocate(std::max(mcol, 1));

  // No accepted code is below 1, so -1 makes the first record start a new run. The running number
  // jan is kept between records, as it is looked up at the start of a run and reused for the rest
  // of it.
  std::int32_t ianpre = -1, iqpre = -1, ian = 0, iq = 1, jan = 0;
  for (;;) {
    bool llskip = false, endfil = false;
    getrec_dvec(dvec, mcol, 3, datafile.ndatrec, datafile.ndatsub, iq, llskip, endfil);
    if (endfil) break;
    // Skipped records leave ianpre and iqpre alone, so one standing between two records of an
    // individual does not break its run.
    if (llskip) continue;
    const std::int32_t col = mudmap.subject(iq);
    if (col >= 1) {
      const double x = dvec(col);
      const double r = std::round(x);
      // Written as a negated range so that a NaN fails as well, and tested before the cast so that
      // the value fits 32 bits. The value is rounded first: 12.4 is taken as 12, while 0.4 becomes
      // 0 and stops the run.
      if (!(r >= 1.0 && r <= 2147483647.0)) {
        errl.set(1, base::list_line("Data file: Invalid animal ID encountered!", x));
        errl.set(2, base::list_line("  ... at record no.", datafile.ndatrec));
        const std::string name(base::trim_right(datafile.colname(col, std::clamp(iq, 1, 42))));
        errl.put(3, "  ... " + datfile_record_place() + ", \"" + name + "\" (column " + std::to_string(col) +
                        ", the subject of the records)");
        errl.put(4, "  ... give each record the code of its animal (or subject): a whole number from 1 to 2147483647");
        write_errlines(1, 4, true);
        throw ProgrammedStop("Invalid animal ID");
      }
      ian = static_cast<std::int32_t>(r);
    } else {
      // Without a subject column the record gets the last code plus one, which differs from the
      // record before and so starts a new run. At the largest 32-bit number the addition would
      // overflow, hence the stop.
      if (ian == 2147483647) {
        errl.set(1, base::list_line("Data file: Invalid animal ID encountered!", ian));
        write_errlines(1, 1, true);
        throw ProgrammedStop("Invalid animal ID");
      }
      ian += 1;
    }
    if (ian == ianpre) {
      // Equal trait numbers in a row are repeated records and pass: 1, 1, 2 is in order, while 1,
      // 2, 1 stops at the third record with 2 as the previous trait.
      if (iq < iqpre) order_report("Trait no. within subject", ian, iq, iqpre, false);
      iqpre = iq;
    } else {
      std::int32_t slot = 0;
      hash_it(ian, 1, jan, slot, false);
      c.ensure(jan);
      // A new run whose individual already has a record number was met before. For subjects 7, 7,
      // 9, 7 the fourth record stops and names record 1, where the first run began, as the number
      // is stored at the start of a run. With clones a return is allowed, and the later run's
      // start replaces the earlier one.
      if (c.previd[static_cast<std::size_t>(jan - 1)] > 0 && !options.clones)
        order_report("Non-consecutive records!", ian, iq, c.previd[static_cast<std::size_t>(jan - 1)], true);
      c.previd[static_cast<std::size_t>(jan - 1)] = datafile.ndatrec;
      ianpre = ian;
      iqpre = iq;
    }
    if (options.equal_model && !datafile.renumber_iq) {
      // A line holds every trait: each trait recorded on it counts a record.
      for (std::int32_t t = 1; t <= nq; ++t)
        if (dvec(mudmap.tr_dcolno(t)) != static_cast<double>(datafile.missvalue(t))) c.count(jan, t, ian);
    } else {
      c.count(jan, iq, ian);
    }
    // The test comes after the counting, so the record that fills the subset is still included.
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  close_datfile(3);
  // A subset of the records (--nonly) is always told: how many records
  // were read to find it, and how many it holds.
  if (options.verbose || options.nreconly) {
    static const base::Format count_line("(1x,a,t45,1h=,i10)");
    if (options.verbose) std::cout << base::list_line("Data file appears to be sorted correctly");
    std::cout << count_line("No. of records in total              ", datafile.ndatrec);
    if (!options.raw_incore)
      std::cout << count_line("No. of records in subset to be used  ", datafile.ndatsub);
    if (options.verbose) std::cout << count_line("No. of animal IDs in data            ", hash_tables.nlevels(1));
  }
  // Only the rows of the individuals met are counted.
  c.rows = hash_tables.nlevels(1);
  // The number of levels has to be read before the tables are released here, both for the message
  // and for the rows. The census needs the counts alone.
  hash_deall();
  check_for_repeats(c);
}

}  // namespace tarsil
