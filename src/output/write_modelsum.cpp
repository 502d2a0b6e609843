// The model summary SumModel.out and the LaTeX tables of the data structure
// (model.tex).
#include "output/write_modelsum.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "relationships/inverse_elements.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/covmeans.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace modelsum {
namespace {

// A stored name without its trailing blanks.
std::string name_of(std::string_view stored) { return std::string(base::trim_right(stored)); }

// One line of per-variable statistics: number, name in quotes, count, mean,
// standard deviation, minimum and maximum.
const base::Format& stats_row() {
  // The name starts in column 8, so a name of up to 11 characters closes its quote by column 19,
  // ahead of the count's field at column 20. Being static, the layout is built on the first call
  // and shared by the trait, weight, covariable and control-variable rows.
  static const base::Format f("(i4,2x,'\"',a,'\"',t20,i8,t30,2g13.6,1x,2g13.6)");
  return f;
}

// One line per effect: number, name in quotes and its number of levels.
const base::Format& effect_row() {
  static const base::Format f("(i4,2x,'\"',a,'\"',t20,i8)");
  return f;
}

// Trait header of the fixed and the extra effects.
const base::Format& effect_trait_header() {
  static const base::Format f("(i2,1x,'\"',a,'\"',t24,'nlev')");
  return f;
}

// Row i of the pair table.
std::vector<std::int32_t> pair_row(std::int32_t i) {
  // Reads the whole row, j below i as well as above it, so the table has to answer for both orders
  // of a pair.
  std::vector<std::int32_t> row;
  for (std::int32_t j = 1; j <= numbers.nq; ++j) row.push_back(combinations.pairs(i, j));
  return row;
}

// The column headings written here also serve the weight rows, since write_weights puts out none
// of its own and is called straight after.
void write_traits(std::ostream& out) {
  const std::int32_t nq = numbers.nq;
  out << base::format_of("(1x,'No. of traits',t25,'=',i4)")(nq);
  out << base::format_of("(t23,'nrec',t34,'mean',t47,'sdev',t61,'min.',t74,'max.')")();
  for (std::int32_t i = 1; i <= nq; ++i) {
    out << stats_row()(i, name_of(model.trait(i)), means.nrec(i), means.tr_xbar(i), means.tr_sdev(i),
                       means.tr_min(i), means.tr_max(i));
    // The extra line appears just for a trait that lost records; under options.nreconly the skip
    // counts are not even looked at.
    if (!options.nreconly && means.nrecskip(i) > 0)
      out << base::format_of("(t20,i8,3x,'records ignored ')")(means.nrecskip(i));
  }
}

// Shares the row layout of the traits; the count column repeats means.nrec, the trait's number of
// records, rather than a count of weights.
void write_weights(std::ostream& out) {
  out << base::format_of("(1x,a,'\"',a,'\"')")("Weighted analysis: weight = ",
                                                 name_of(weightedanal.weightname));
  for (std::int32_t i = 1; i <= numbers.nq; ++i)
    out << stats_row()(i, name_of(model.trait(i)), means.nrec(i), weightedanal.wt_xbar(i), weightedanal.wt_var(i),
                       weightedanal.wt_min(i), weightedanal.wt_max(i));
}

// The counts for pairs of traits, with the traits' numbers of records on the
// diagonal; the table keeps the diagonal.
void write_pairs(std::ostream& out) {
  const std::int32_t nq = numbers.nq;
  out << '\n' << base::format_of("(1x,'Numbers of individuals/records for pairs of traits ')")();
  std::vector<std::int32_t> columns;
  for (std::int32_t j = 1; j <= nq; ++j) columns.push_back(j);
  // The inner group repeats when the values outnumber it: with 12 traits the first ten numbers
  // fill one line, and 11 and 12 go to a second that starts at column 20 again. The rows below use
  // the same group, so their continuation lines stay under these headings.
  out << base::format_of("(4x,(t20,10i8))")(std::span<const std::int32_t>(columns));
  static const base::Format row("(i4,2x,'\"',a,'\"',(t20,10i8))");
  for (std::int32_t i = 1; i <= nq; ++i) {
    // Has to come before pair_row reads row i, or the printed diagonal would hold whatever the
    // table had there. The value stays in the shared table, where the sign change in
    // write_modelsum and the pair table of model.tex meet it later.
    combinations.pairs(i, i) = means.nrec(i);
    const std::vector<std::int32_t> counts = pair_row(i);
    out << row(i, name_of(model.trait(i)), std::span<const std::int32_t>(counts));
  }
}

// Per level of the nesting effect: its code, the count, the covariable's
// mean and the trait's mean; levels without records are left out.
void write_nested_levels(std::ostream& out, std::int32_t c, std::int32_t k) {
  // Without nested counts there is nothing to list, and the covariable's own row stands alone.
  if (!covmeans.cnest_nrec.allocated()) return;
  static const base::Format f("(3x,i4,i11,t20,i8,t30,g13.6,5x,'y-bar=',g13.6)");
  // The sign tells the kind of nesting effect: 2 means fixed effect 2 of trait k, -2 means extra
  // effect 2, and the codes are looked up in the matching table.
  const std::int32_t e = mudmap.cv_nesteffno(c, k);
  // The extent is that of the whole array, shared by all covariables and traits, so one with fewer
  // levels has slots to spare. The loop relies on those holding a count of 0. The number printed
  // is the slot's, so skipped levels leave gaps in the numbering.
  const auto nslots = covmeans.cnest_nrec.extent(1);
  for (std::int32_t l = 1; l <= nslots; ++l) {
    const std::int32_t n = covmeans.cnest_nrec(l, c, k);
    if (n == 0) continue;
    const std::int32_t code = e > 0 ? levels.fx_codes(l, e, k) : levels.ex_codes(l, -e, k);
    out << f(l, code, n, covmeans.cnest_xbar(l, c, k), covmeans.cnest_ybar(l, c, k));
  }
}

// nlisted is 1 when all traits share one model: the list of trait 1 then stands for all and the
// heading with the trait's name is dropped. With several lists, a trait without covariables gets
// no heading either.
void write_covariables(std::ostream& out, std::int32_t nlisted) {
  out << '\n' << base::format_of("(1x,'Covariables')")();
  for (std::int32_t k = 1; k <= nlisted; ++k) {
    if (nlisted > 1 && numbers.ncov(k) > 0)
      out << base::format_of("(i2,'\"',a,'\"',t24,'nrec',t35,'mean',t48,'sdev',t62,'min.',t75,'max.')")(
          k, name_of(model.trait(k)));
    for (std::int32_t c = 1; c <= numbers.ncov(k); ++c) {
      out << stats_row()(c, name_of(model.covar(c, k)), means.cv_nrec(c, k), means.cv_xbar(c, k),
                         means.cv_sdev(c, k), means.cv_min(c, k), means.cv_max(c, k));
      if (mudmap.cv_nested(c, k)) write_nested_levels(out, c, k);
    }
  }
}

// Unlike the covariables, each listed trait gets column headings here, and with several lists it
// is identified by number instead of name.
void write_control_variables(std::ostream& out, std::int32_t nlisted) {
  out << '\n' << base::format_of("(1x,'Control variable(s) in RR analysis')")();
  for (std::int32_t k = 1; k <= nlisted; ++k) {
    if (nlisted > 1) out << base::format_of("(1x,'Trait no =',i5)")(k);
    out << base::format_of("(t23,'nrec',t33,'mean',t46,'sdev',t59,'min.',t72,'max.')")();
    for (std::int32_t j = 1; j <= numbers.nmeta(k); ++j)
      out << stats_row()(j, name_of(model.rricontrol(j, k)), means.mm_nrec(j, k), means.mm_xbar(j, k),
                         means.mm_sdev(j, k), means.mm_min(j, k), means.mm_max(j, k));
  }
}

// A trait without fixed effects still gets its heading line, in contrast to write_extra, which
// passes over a trait with nothing to show.
void write_fixed(std::ostream& out, std::int32_t nlisted) {
  out << '\n' << base::format_of("(1x,'Fixed effects')")();
  for (std::int32_t k = 1; k <= nlisted; ++k) {
    out << effect_trait_header()(k, name_of(model.trait(k)));
    for (std::int32_t f = 1; f <= numbers.nfix(k); ++f)
      out << effect_row()(f, name_of(model.fixed(f, k)), levels.fx_nlev(f, k));
  }
}

void write_random(std::ostream& out) {
  out << '\n' << base::format_of("(1x,'Random effects',t24,'nlev')")();
  static const base::Format plain("(i4,2x,'\"',a,'\"',t20,i8,4x,a)");
  static const base::Format social("(i4,2x,'\"',a,'\"',t20,i8,4x,a,4x,'\"social\" effect')");
  for (std::int32_t r = 1; r <= numbers.krand; ++r) {
    // An X-linked effect is named by its own option: the set-up treats its
    // inverse as a numerator one and so holds "NRM" for it by now.
    std::string option = x_linked(r) ? std::string("SEX") : model.kovrnd(r).substr(0, 3);
    // A shorter option is filled up with blanks to three characters, so that the "social" remark
    // after it stays in its column.
    option.resize(3, ' ');
    const bool is_social = options.socialint && r == socialeffects.kksocial;
    out << (is_social ? social : plain)(r, name_of(model.krandom(r)), levels.rn_nlev(r, 1), option);
  }
}

void write_extra(std::ostream& out, std::int32_t nlisted) {
  out << '\n' << base::format_of("(1x,'Extra effects')")();
  for (std::int32_t k = 1; k <= nlisted; ++k) {
    // The sum decides whether the trait is listed at all. It stays 0 when the level table was not
    // allocated, and it is kept in 64 bits so that adding up 32-bit counts cannot overflow.
    std::int64_t total = 0;
    if (levels.ex_nlev.allocated())
      for (auto x = levels.ex_nlev.lbound(1); x <= levels.ex_nlev.ubound(1); ++x) total += levels.ex_nlev(x, k);
    if (total <= 0) continue;
    out << effect_trait_header()(k, name_of(model.trait(k)));
    for (std::int32_t x = 1; x <= numbers.next(k); ++x)
      out << effect_row()(x, name_of(model.extra(x, k)), levels.ex_nlev(x, k));
  }
}

}  // namespace

// A summary file, written under a temporary name and put in place whole;
// one that cannot be created stops the run in the summary's own words.
std::unique_ptr<base::TextOutFile> create_summary(const std::string& name, const std::string& refusal) {
  try {
    return std::make_unique<base::TextOutFile>(name);
  } catch (const ProgrammedStop&) {
    // The new stop replaces the text of the caught one, giving for instance: Cannot create the
    // LaTeX file "model.tex". Exceptions of other types pass through unchanged.
    throw ProgrammedStop(refusal + " \"" + name + "\"");
  }
}

void write_model_tex() {
  if (options.details) std::cout << base::list_line("start model.tex");
  const std::string name = "model.tex";
  const auto file = create_summary(name, "Cannot create the LaTeX file");
  base::TextOutFile& tex = *file;
  const std::int32_t nq = numbers.nq;

  // One element more than there are traits, so that the trait number is the index; element 0 stays
  // empty.
  std::vector<std::string> trr(static_cast<std::size_t>(nq) + 1);
  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    trr[static_cast<std::size_t>(iq)] = "\\trr" + std::to_string(iq);
    tex << base::format_of("(5a)")("\\newcommand{", trr[static_cast<std::size_t>(iq)], "}{",
                                   name_of(model.trait(iq)), "}");
  }

  // This is a fragment for inclusion in a document, with no preamble; \toprule, \midrule and
  // \bottomrule come from the booktabs package, which that document has to load.
  tex << "\\begin{table}\n"
      << "\\caption{Characteristics of the data structure}\n"
      << "\\begin{tabular}{@{}l rrrrr@{} }\n"
      << "\\toprule\n"
      << "Trait & No. rec.s & Mean & S.Dev. & Min. & Max. \\\\ \n"
      << "\\midrule\n";
  static const base::Format trait_row("(1x,a,'&',i8,4('&',g14.6),a)");
  for (std::int32_t iq = 1; iq <= nq; ++iq)
    tex << trait_row(trr[static_cast<std::size_t>(iq)], means.nrec(iq), means.tr_xbar(iq), means.tr_sdev(iq),
                     means.tr_min(iq), means.tr_max(iq), "\\\\");
  const base::Format& three = base::format_of("(3a)");
  tex << three("\\bottomrule", "\\end{tabular}", "\\end{table}");

  if (nq > 1) {
    tex << "\\begin{table}\n"
        << "\\caption{No. of individuals with pairs of traits}\n";
    // The column layout: 30 texts a line.
    const std::string r = "r";
    // The list holds nq + 2 texts. With 40 traits that is 42, written as lines of 30 and 12; LaTeX
    // reads the line break inside the column specification as a blank.
    std::vector<base::FmtArg> spec;
    spec.emplace_back("\\begin{tabular}{@{}l ");
    for (std::int32_t iq = 1; iq <= nq; ++iq) spec.emplace_back(r);
    spec.emplace_back("@{} }");
    tex << base::format_of("(30a)").write(std::span<const base::FmtArg>(spec));
    tex << "\\toprule\n";

    // Layouts with the number of traits as repeat count.
    std::string buffer(52, ' ');
    // Positions 1 and 2 are left blank for the repeat count. With 3 traits the layout becomes "(
    // 3(1h&, a),a )": three times an ampersand and a name, then the row end. The leading ampersand
    // leaves the first cell empty, above the row labels.
    buffer.replace(0, 15, "(  (1h&, a),a )");
    // The formatted text ends its line, hence just the first two characters are taken. Two places
    // hold a count of up to 99 traits.
    std::string count = base::format_of("(i2)")(nq);
    buffer.replace(1, 2, count.substr(0, 2));
    std::vector<base::FmtArg> head;
    for (std::int32_t iq = 1; iq <= nq; ++iq) head.emplace_back(trr[static_cast<std::size_t>(iq)]);
    head.emplace_back(" \\\\");
    tex << base::Format(buffer).write(std::span<const base::FmtArg>(head));
    tex << "\\midrule\n";

    buffer.assign(52, ' ');
    buffer.replace(0, 16, "(a,00(1h&,i8),a)");
    // Here the count replaces the "00" at positions 3 and 4, one place further on than the blanks
    // of the heading layout plus the label's "a,". For 3 traits: "(a, 3(1h&,i8),a)".
    buffer.replace(3, 2, count.substr(0, 2));
    const base::Format row(buffer);
    for (std::int32_t iq = 1; iq <= nq; ++iq) {
      const std::vector<std::int32_t> counts = pair_row(iq);
      tex << row(trr[static_cast<std::size_t>(iq)], std::span<const std::int32_t>(counts), "\\\\");
    }
    tex << three("\\bottomrule", "\\end{tabular}", "\\end{table}");
  }

  // The file gets its final name here; a stop further up leaves no partly written model.tex under
  // that name.
  tex.commit();
  if (options.details) std::cout << base::list_line("end model.tex");
}

}  // namespace modelsum

// Meant to be called once per set-up: with combinations.rrmecovs0 a second call would turn the
// signs of the pair counts off the diagonal back again.
void write_modelsum() {
  using namespace modelsum;
  const std::string name = name_of(filenames.summodfile);
  const auto file = create_summary(name, "Cannot create the model summary");
  base::TextOutFile& out = *file;
  const std::string title = "Summary of information from Set-up step";
  write_trzhead(out, title, static_cast<std::int32_t>(title.size()));
  write_trzfiles(out);

  const std::int32_t nq = numbers.nq;
  // With one model for all traits the effect and covariable lists are written for trait 1 alone;
  // the trait, weight and pair sections still run over all nq traits.
  const std::int32_t nlisted = options.equal_model ? 1 : nq;
  write_traits(out);
  if (options.weighted || weightedanal.prescale) write_weights(out);
  if (nq > 1 && options.equal_model) out << base::format_of("(1x,'Same model for all traits')")();
  // Has to precede the sign change below, so that the summary shows plain counts: 250 common
  // records print as 250 here and stand as -250 in the table afterwards.
  if (nq > 1) write_pairs(out);
  if (combinations.rrmecovs0 && combinations.pairs.allocated())
    for (auto& n : combinations.pairs) n = -n;
  if (numbers.mcov > 0) write_covariables(out, nlisted);
  if (options.randreg) write_control_variables(out, nlisted);
  if (numbers.mfix > 0) write_fixed(out, nlisted);
  if (numbers.krand > 0) write_random(out);
  if (numbers.mext > 0) write_extra(out, nlisted);

  // Write errors in the body are looked for before the closing lines are added and the file is put
  // in place.
  out.check();
  write_trzbottom(out);
  out.commit();
  // Comes last because model.tex prints the pair table with the diagonal and signs set above, and
  // because a stop while writing it then leaves the finished summary in place.
  if (options.texfile) write_model_tex();
}

}  // namespace tarsil
