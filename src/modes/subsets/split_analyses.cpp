// Parameter files for analyses of subsets of the traits of a model: one per
// trait, one per pair of traits with a script that runs them all, or one
// for a subset of traits typed at the terminal.
//
// Every file repeats the pedigree and data files of the full analysis and
// declares the subset's traits under the numbers 1..n; each trait line maps
// the trait's code in the data file to its number in the subset, so that
// the subset analysis reads exactly the records of its own traits.
#include "modes/split_analyses.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/input_files.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "input/parfile/parlines.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/ppline.h"
#include "state/randasfix.h"

namespace tarsil {

namespace split_analyses_internal {

namespace {

// The subset being written: n traits, jtr(1..n) their running numbers in
// the full model (position k is the trait's number in the subset).
struct SubsetState {
  std::int32_t n = 0;
  std::vector<std::int32_t> jtr;  // 1-based, jtr[0] unused
  std::vector<std::int32_t> ktr;  // work space of the writers, 1-based
  std::ostream* out = nullptr;    // the subset file
};
SubsetState st;

std::string name20(const std::string& s) { return base::pad(base::trim_right(s), 20); }

std::string int_field(long long v, int w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%*lld", w, v);
  return buf;
}

// Subset trait numbers, each right-aligned in 3 columns.
std::string trait_numbers(const std::vector<std::int32_t>& list, std::int32_t count) {
  std::string s;
  for (std::int32_t i = 1; i <= count; ++i) s += int_field(list[static_cast<std::size_t>(i)], 3);
  return s;
}

void line(const std::string& text) { *st.out << text << '\n'; }

std::int32_t jtr(std::int32_t k) { return st.jtr[static_cast<std::size_t>(k)]; }

// The code under which the data file holds the records of full-model trait
// t: the code the full model's trait line renumbers, or t itself.
std::int32_t data_code(std::int32_t t) {
  if ((datafile.renumber_iq || datafile.subset_of_traits) && datafile.iq_oldno(t) >= 0) return datafile.iq_oldno(t);
  return t;
}

// The records hold all traits on one line (one model for all traits, no
// trait codes): the subset files keep that layout and MODEL EQ.
bool one_line_records() { return options.equal_model && !datafile.renumber_iq; }

// ---- Model terms by kind ----------------------------------------------

enum class Kind { cov, fix, ext, ran };

std::int32_t term_count(Kind kind, std::int32_t q) {
  switch (kind) {
    case Kind::cov: return numbers.ncov(q);
    case Kind::fix: return numbers.nfix(q);
    case Kind::ext: return numbers.next(q);
    case Kind::ran: return numbers.nrand(q);
  }
  return 0;
}

const std::string& term_name(Kind kind, std::int32_t i, std::int32_t q) {
  switch (kind) {
    case Kind::cov: return model.covar(i, q);
    case Kind::fix: return model.fixed(i, q);
    case Kind::ext: return model.extra(i, q);
    case Kind::ran: break;
  }
  return model.random(i, q);
}

const char* keyword(Kind kind) {
  switch (kind) {
    case Kind::cov: return "COV";
    case Kind::fix: return "FIX";
    case Kind::ext: return "EXT";
    case Kind::ran: return "RAN";
  }
  return "";
}

// One term line: the keyword, the name, for RAN the covariance option of
// term (i, q), then the subset trait numbers.
void term_line(Kind kind, std::int32_t i, std::int32_t q, const std::string& numbers_text) {
  std::string s = "   " + std::string(keyword(kind)) + "  " + name20(term_name(kind, i, q));
  if (kind == Kind::ran) s += "  " + base::pad(base::trim_right(model.covrand(i, q)), 3);
  line(s + numbers_text);
}

// Each distinct term of the kind once, on the line of the first subset
// trait that fits it, with the subset trait numbers of every subset trait
// that fits it; at most 32 numbers a line, further ones on a line of
// their own.
void merged_terms(Kind kind) {
  const std::int32_t n = st.n;
  std::int32_t rows = 0;
  for (std::int32_t q = 1; q <= numbers.nq; ++q) rows = std::max(rows, term_count(kind, q));
  std::vector<std::vector<bool>> done(static_cast<std::size_t>(rows) + 1,
                                      std::vector<bool>(static_cast<std::size_t>(numbers.nq) + 1, false));
  for (std::int32_t ii = 1; ii <= n; ++ii) {
    const std::int32_t iq = jtr(ii);
    for (std::int32_t t = 1; t <= term_count(kind, iq); ++t) {
      const std::string& name = term_name(kind, t, iq);
      std::int32_t count = 0;
      for (std::int32_t jj = ii; jj <= n; ++jj) {
        const std::int32_t jq = jtr(jj);
        for (std::int32_t u = 1; u <= term_count(kind, jq); ++u) {
          if (term_name(kind, u, jq) != name || done[static_cast<std::size_t>(u)][static_cast<std::size_t>(jq)])
            continue;
          done[static_cast<std::size_t>(u)][static_cast<std::size_t>(jq)] = true;
          st.ktr[static_cast<std::size_t>(++count)] = jj;
        }
      }
      for (std::int32_t first = 1; first <= count; first += 32) {
        std::string nums;
        for (std::int32_t m = first; m <= std::min(count, first + 31); ++m)
          nums += int_field(st.ktr[static_cast<std::size_t>(m)], 3);
        term_line(kind, t, iq, nums);
      }
    }
  }
}

// The terms of a pair: shared terms with 1 and 2, then those of trait 2
// alone.
void pair_terms(Kind kind) {
  const std::int32_t q1 = jtr(1), q2 = jtr(2);
  std::vector<bool> taken(static_cast<std::size_t>(term_count(kind, q2)) + 1, false);
  for (std::int32_t i = 1; i <= term_count(kind, q1); ++i) {
    std::int32_t match = 0;
    for (std::int32_t j = 1; j <= term_count(kind, q2); ++j)
      if (term_name(kind, j, q2) == term_name(kind, i, q1)) {
        match = j;
        break;
      }
    if (match > 0) taken[static_cast<std::size_t>(match)] = true;
    term_line(kind, i, q1, match > 0 ? int_field(1, 3) + int_field(2, 3) : int_field(1, 3));
  }
  for (std::int32_t j = 1; j <= term_count(kind, q2); ++j)
    if (!taken[static_cast<std::size_t>(j)]) term_line(kind, j, q2, int_field(2, 3));
}

}  // namespace

// ---- Sections of a subset file ------------------------------------------

void wr39_peds() {
  if (!options.pedigrees) return;
  std::string s = "PED   " + base::pad(base::trim_right(filenames.pedfile), 30);
  if (options.siremodel) s += "  SIREMODEL";
  line(s);
}

void wr39_data() {
  line("DATA  " + std::string(base::trim_right(filenames.datfile)));
  if (one_line_records()) {
    // The one record type, every column of it.
    for (std::int32_t c = 1; c <= datafile.ndatcol(1); ++c) {
      std::string s = "   " + name20(datafile.colname(c, 1));
      if (datafile.mlevels(c, 1) >= 0) s += int_field(datafile.mlevels(c, 1), 12);
      line(s);
    }
    line("END");
    return;
  }
  for (std::int32_t k = 1; k <= st.n; ++k) {
    const std::int32_t t = jtr(k);
    for (std::int32_t c = 1; c <= datafile.ndatcol(t); ++c) {
      std::string s = "   TR" + int_field(k, k <= 9 ? 1 : 2) + "  " + name20(datafile.colname(c, t));
      if (datafile.mlevels(c, t) >= 0) s += int_field(datafile.mlevels(c, t), 12);
      line(s);
    }
  }
  line("END");
}

void wr39_traits() {
  for (std::int32_t k = 1; k <= st.n; ++k) {
    const std::int32_t t = jtr(k);
    const std::int32_t code = data_code(t);
    line("   TR   " + name20(model.trait(t)) + "  \"" + int_field(code, code <= 9 ? 1 : 2) + "\"->" +
         int_field(k, k <= 9 ? 1 : 2) + int_field(datafile.missvalue(t), 12));
  }
}

void wr39_subj() {
  std::int32_t first = 0;
  for (std::int32_t ii = 1; ii <= st.n; ++ii)
    if (model.subject_set(jtr(ii))) {
      first = ii;
      break;
    }
  if (first == 0) return;
  const std::string subject = model.subjname(jtr(first));
  std::int32_t count = 1;
  st.ktr[1] = first;
  for (std::int32_t jj = first + 1; jj <= st.n; ++jj) {
    if (!model.subject_set(jtr(jj))) continue;
    if (!base::same_text(model.subjname(jtr(jj)), subject)) {
      line("# Need to insert SUBJ line manually !");
      ScreenAndLog() << base::list_line("SUBJ line not carried through !");
      return;
    }
    st.ktr[static_cast<std::size_t>(++count)] = jj;
  }
  line("   SUBJ  " + name20(subject) + (st.n == 1 || one_line_records() ? std::string() : trait_numbers(st.ktr, count)));
}

// The model of trait jtr(1), every term once without trait numbers: that
// of a univariate file (head "MODEL") or, under MODEL EQ, the one model of
// every trait.
void wr39_unimodel(const std::string& head = "MODEL") {
  const std::int32_t q = jtr(1);
  line(head);
  for (std::int32_t i = 1; i <= numbers.ncov(q); ++i) term_line(Kind::cov, i, q, "");
  for (std::int32_t i = 1; i <= numbers.nfix(q); ++i) term_line(Kind::fix, i, q, "");
  if (model.mean(q)) line("   MEAN");
  wr39_subj();
  for (std::int32_t i = 1; i <= numbers.next(q); ++i) term_line(Kind::ext, i, q, "");
  for (std::int32_t i = 1; i <= numbers.nrand(q); ++i) term_line(Kind::ran, i, q, "");
}

void wr39_bimodel() {
  line("MODEL");
  pair_terms(Kind::cov);
  pair_terms(Kind::fix);
  const bool m1 = model.mean(jtr(1)), m2 = model.mean(jtr(2));
  if (m1 && m2) {
    line("   MEAN");
  } else if (m1) {
    // The item after MEAN takes the place of a name; the trait follows it.
    line("   MEAN  mean" + int_field(1, 3));
  } else if (m2) {
    line("   MEAN  mean" + int_field(2, 3));
  }
  wr39_subj();
  pair_terms(Kind::ext);
  pair_terms(Kind::ran);
}

void wr39_covs() { merged_terms(Kind::cov); }
void wr39_fixed() { merged_terms(Kind::fix); }
void wr39_extra() { merged_terms(Kind::ext); }
void wr39_random() { merged_terms(Kind::ran); }

void wr39_varcomps() {
  const std::int32_t nq = numbers.nq;
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    const bool all = model.kkfit(k) == nq;
    // Rows of the subset's traits in matrix k, in subset order.
    std::vector<std::int32_t> rows;
    for (std::int32_t p = 1; p <= st.n; ++p) {
      if (all) {
        rows.push_back(jtr(p));
        continue;
      }
      for (std::int32_t i = 1; i <= model.nnq(k); ++i)
        if (model.kqrun(i, k) == jtr(p)) {
          rows.push_back(i);
          break;
        }
    }
    const auto m = static_cast<std::int32_t>(rows.size());
    if (m == 0) continue;
    const std::int32_t d = all ? nq : model.nnq(k);
    std::string head = "VAR  " + name20(model.krandom(k)) + int_field(m, 3) + int_field(m, 3);
    if (model.diagonal(k)) head += "  DIAG";
    line(head);
    if (model.diagonal(k)) {
      for (std::int32_t r : rows) *st.out << base::list_line(model.cov(r, k));
      continue;
    }
    for (std::int32_t a = 0; a < m; ++a)
      for (std::int32_t b = a; b < m; ++b) {
        const std::int32_t ra = rows[static_cast<std::size_t>(a)], rb = rows[static_cast<std::size_t>(b)];
        const std::int32_t lo = std::min(ra, rb), hi = std::max(ra, rb);
        const std::int64_t pos = hi + static_cast<std::int64_t>(d) * (lo - 1) - static_cast<std::int64_t>(lo) * (lo - 1) / 2;
        *st.out << base::list_line(model.cov(pos, k));
      }
  }
}

void wr39_addzer() {
  std::vector<std::string> entries;
  for (std::int32_t e = 1; e <= mmequations.naddzer; ++e)
    for (std::int32_t p = 1; p <= st.n; ++p)
      if (mmequations.iaddzer(2, e) == jtr(p))
        entries.push_back("   " + name20(mmequations.addzername(e)) + int_field(mmequations.iaddzer(1, e), 6) +
                          int_field(p, 3));
  if (entries.empty()) return;
  line("ZEROUT");
  for (const std::string& s : entries) line(s);
  line("END");
}

void wr39_pseudofx() {
  if (randasfix.npsfix <= 0) return;
  std::vector<bool> flag(static_cast<std::size_t>(randasfix.npsfix) + 1, false);
  bool found = false;
  for (std::int32_t k = 1; k <= randasfix.npsfix; ++k)
    for (std::int32_t p = 1; p <= st.n; ++p) {
      const std::int32_t q = jtr(p);
      for (std::int32_t i = 1; i <= numbers.nrand(q); ++i)
        if (base::same_text(model.random(i, q), randasfix.psfixname(k))) flag[static_cast<std::size_t>(k)] = found = true;
    }
  if (!found) return;
  *st.out << base::format_of("(a8,g16.8)")("PSEUDOFX", randasfix.psfixfact);
  for (std::int32_t k = 1; k <= randasfix.npsfix; ++k)
    if (flag[static_cast<std::size_t>(k)])
      line("   " + name20(randasfix.psfixname(k)) + int_field(randasfix.psfixcode(k), 15));
  line("END");
}

void wr39_special() {
  require_regular_input(filenames.parfile, "Parameter file");
  base::TextInputFile par(std::string(base::trim_right(filenames.parfile)));
  if (!par) {
    errorlines.errl.put(1, "Subset files: cannot read the parameter file \"" +
                               std::string(base::trim_right(filenames.parfile)) + "\" again for its SPECIAL lines");
    write_errlines(1, 1, true);
  }
  auto next = [&](std::string& text) {
    std::string raw;
    if (!std::getline(par, raw)) return false;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    raw = base::pad(base::blanks_for_tabs(std::move(raw)), 90).substr(0, 90);
    const auto f = raw.find_first_not_of(' ');
    text = f == std::string::npos ? std::string(90, ' ') : base::pad(raw.substr(f), 90);
    return true;
  };
  std::string text;
  while (true) {
    if (!next(text)) return;
    capitalise(text, 4);
    if (text.compare(0, 4, "SPEC") == 0) break;
  }
  ppline.pline = text;
  line(" ");
  line("# SPECIAL section copied from *.par file WITHOUT adjustments!");
  line(std::string(base::trim_right(text)));
  while (next(text)) {
    ppline.pline = text;
    const std::string body(base::trim_right(text));
    if (text[0] == '#' || text.compare(0, 3, "END") == 0) {
      line(body);
    } else {
      line("   " + body);
    }
    capitalise(text, 3);
    if (text.compare(0, 3, "END") == 0) break;
  }
}

namespace {

// The parameter file's RUNOP line without the options that choose a run
// mode (the subset run itself among them): a subset file is for an
// ordinary analysis of its traits.
std::string runop_for_subsets() {
  static const char* const modes[] = {"--subset", "--itsum", "--pool",   "--inv",    "--sample", "--simul",
                                      "--quapp",  "--best",  "--setup",  "--solvit", "--s1step", "--s2step",
                                      "--s5step", "--blup",  "--like1",  "--valid",  "--limit",  "--help"};
  std::istringstream words{std::string(base::trim_right(model.runopline))};
  std::string word, out;
  bool first = true;
  while (words >> word) {
    bool drop = false;
    if (!first) {
      for (const char* m : modes) {
        const std::string lower(m);
        std::string upper = lower;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string head = word.substr(0, lower.size());
        if (head == lower || head == upper) drop = true;
      }
    }
    if (!drop) out += (out.empty() ? "" : " ") + word;
    first = false;
  }
  return out;
}

std::string two_digits(std::int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// The name of a univariate or bivariate file: the template with each
// number in two characters, one below 10 after the template's 0.
std::string numbered(std::string name, std::int32_t pos, std::int32_t v) {
  const std::string d = two_digits(v);
  name[static_cast<std::size_t>(pos - 1)] = d[0];
  name[static_cast<std::size_t>(pos)] = d[1];
  return name;
}

// Writes one subset file in the order of its sections.
void write_file(const std::string& name, const std::string& header, std::int32_t mode) {
  base::TextOutFile f(name);
  st.out = &f;
  line(header);
  if (options.runopar) {
    const std::string r = runop_for_subsets();
    if (r.size() > 5) line(r);
  }
  if (options.comment) line("COMMENT  " + std::string(base::trim_right(model.commentline)));
  if (mode == 1) {
    line("ANAL  UNI");
  } else if (mode == 2) {
    line("ANAL  MUV 2");
  } else {
    line("ANAL  MUV" + int_field(st.n, 4));
  }
  wr39_peds();
  wr39_data();
  if (one_line_records()) {
    wr39_unimodel("MODEL EQ");
  } else if (mode == 1) {
    wr39_unimodel();
  } else if (mode == 2) {
    wr39_bimodel();
  } else {
    line("MODEL");
    line("# You may need to edit  the MODEL section manually !");
    wr39_covs();
    wr39_fixed();
    wr39_subj();
    wr39_extra();
    wr39_random();
  }
  wr39_traits();
  line("END");
  wr39_varcomps();
  if (mmequations.naddzer > 0) wr39_addzer();
  if (mode <= 2 && randasfix.npsfix > 0) wr39_pseudofx();
  wr39_special();
  f.commit();
  st.out = nullptr;
}

[[noreturn]] void refuse(const std::string& l1, const std::string& l2 = "") {
  errorlines.errl.put(1, l1);
  if (!l2.empty()) errorlines.errl.put(2, l2);
  write_errlines(1, l2.empty() ? 1 : 2, true);
  throw ProgrammedStop("exit");  // not reached
}

// The running numbers of a chosen subset, typed after the prompt. Each must
// name a trait of the model, once; no file is written otherwise.
void read_chosen_traits() {
  const std::int32_t n = st.n;
  if (options.batchrun && isatty(0) == 1)
    refuse("SPLITS : the trait no.s of a chosen subset are read from standard input;",
           "under --batch give them through a file or pipe (e.g. echo 1 3 | tarsil ...)");
  std::cout << "Want to write out parameter file for subset of" << int_field(n, 3) << " traits\n"
            << "Give (running) trait no.s" << std::endl;
  std::vector<bool> seen(static_cast<std::size_t>(numbers.nq) + 1, false);
  for (std::int32_t i = 1; i <= n; ++i) {
    std::string word;
    // Blanks, commas and line ends separate the numbers.
    while (true) {
      int c = std::cin.get();
      if (c == EOF) break;
      if (c == ' ' || c == ',' || c == '\n' || c == '\t' || c == '\r') {
        if (!word.empty()) break;
        continue;
      }
      word += static_cast<char>(c);
    }
    if (word.empty())
      refuse("SPLITS : end of input after" + int_field(i - 1, 3) + " of the" + int_field(n, 3) + " trait no.s",
             "no subset file written");
    const auto v = base::to_int32(word);
    if (!v || *v < 1 || *v > numbers.nq)
      refuse("SPLITS : invalid trait no. \"" + word + "\" - give running no.s 1 to" + int_field(numbers.nq, 3),
             "no subset file written");
    if (seen[static_cast<std::size_t>(*v)])
      refuse("SPLITS : trait no." + int_field(*v, 3) + " given twice", "no subset file written");
    seen[static_cast<std::size_t>(*v)] = true;
    st.jtr[static_cast<std::size_t>(i)] = *v;
  }
}

}  // namespace

}  // namespace split_analyses_internal

void split_analyses() {
  using namespace split_analyses_internal;
  MessageBuffer& errl = errorlines.errl;
  errl.put(1, "Run to set up parameter file(s) for subsets of traits only");
  if (options.sigam || options.randreg) {
    errl.put(2, options.sigam ? "This option is not valid for correlated random effects"
                              : "This option is not valid for random regression models");
    write_errlines(1, 2, true);
  }
  write_errlines(1, 1, false);
  const std::int32_t nq = numbers.nq;
  const std::int32_t mode = model.subset_type;
  st = SubsetState{};
  st.jtr.assign(static_cast<std::size_t>(std::max(nq, 1)) + 1, 0);
  st.ktr.assign(static_cast<std::size_t>(std::max(nq, 1)) + 1, 0);

  if (mode < 1 || mode > 99) {
    refuse("SPLITS : Invalid option for subsets:" + int_field(mode, 12),
           "give --subset1 (univariate), --subset or --subset2 (bivariate) or --subset<n>, n = 3 to 99");
  }
  // A model with too few traits has no subsets to split into: the run
  // would otherwise go on to analyse the whole model, which the option
  // did not ask for.
  if ((mode == 1 && nq < 2) || (mode == 2 && nq < 3))
    refuse("SPLITS : " +
               std::string(mode == 1 ? "--subset1 writes a file for each trait"
                                     : "--subset writes a file for each pair of traits") +
               ", but the model has" + int_field(nq, 3) + (nq == 1 ? " trait" : " traits"),
           std::string("give a model of at least ") + (mode == 1 ? "2" : "3") +
               " traits, or run without --subset to analyse this model as it stands");
  if (mode == 1) {
    if (options.verbose) std::cout << base::list_line("Generate parameter files for univariate analyses ");
    st.n = 1;
    for (std::int32_t iq = 1; iq <= nq; ++iq) {
      st.jtr[1] = iq;
      write_file(numbered("uni_00.par", 5, iq), "# Univariate subset : trait no. " + int_field(iq, 3), 1);
    }
  } else if (mode == 2) {
    if (options.verbose) std::cout << base::list_line("Generate parameter files for bivariate analyses ");
    st.n = 2;
    base::TextOutFile script("run_bivar.sh");
    for (std::int32_t iq = 1; iq <= nq; ++iq)
      for (std::int32_t jq = iq + 1; jq <= nq; ++jq) {
        st.jtr[1] = iq;
        st.jtr[2] = jq;
        const std::string name = numbered(numbered("biv_00+00.par", 5, iq), 8, jq);
        script << " tarsil  " << name << '\n';
        if (options.verbose) std::cout << name << '\n';
        write_file(name, "# Bivariate subset : traits" + int_field(iq, 3) + " and" + int_field(jq, 3), 2);
      }
    script.commit();
  } else {
    if (mode > nq) {
      std::cout << base::list_line("SPLITS : Invalid option for subsets:", mode);
      refuse("SPLITS : a subset of" + int_field(mode, 3) + " traits, but the model has" + int_field(nq, 3));
    }
    if (mode > 36)
      refuse("SPLITS : a chosen subset may hold at most 36 traits (its file name holds every trait no.)");
    for (std::int32_t q = 1; q <= nq && !one_line_records(); ++q)
      if (model.mean(q)) {
        ScreenAndLog() << base::list_line(" no mens options for subsets >2");
        trz_notyet();
      }
    st.n = mode;
    read_chosen_traits();
    std::cout << base::list_line("Traits selected:");
    for (std::int32_t i = 1; i <= st.n; ++i)
      std::cout << int_field(i, 3) << "  " << name20(model.trait(jtr(i))) << int_field(jtr(i), 3) << '\n';
    std::string name = "subset_";
    std::string header = "# Multivariate subset : trait no.s ";
    for (std::int32_t i = 1; i <= st.n; ++i) {
      name += two_digits(jtr(i)) + (i < st.n ? "+" : ".par");
      header += int_field(jtr(i), 3);
    }
    write_file(name, header, 3);
  }
  std::cout << base::list_line("Parameter file(s) for analyses of subsets have been set up ")
            << base::list_line("-- Check them before you run them: the SPECIAL block of \"" +
                               std::string(base::trim_right(filenames.parfile)) +
                               "\" is copied as it stands (trait numbers and effect names in it are not fitted to "
                               "the subset: edit them), and a file marked \"# Need to insert SUBJ line manually !\" "
                               "needs its SUBJ line");
  tarsildone();
}

}  // namespace tarsil
