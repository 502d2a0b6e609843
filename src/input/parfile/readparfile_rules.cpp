// What each kind of line of the parameter file takes, and whether a second
// line of its kind means anything: the one table the handlers consult, so
// that every word of a line is used or refused, and a line that cannot be
// given twice is refused the second time, naming both lines.
#include <algorithm>
#include <string>

#include "input/parfile/readparfile_internal.h"
#include "services/trzroutines.h"
#include "state/model.h"
#include "state/parameters.h"

namespace tarsil::readparfile {

namespace {

// Decides whether given_once keeps a record of a line. A line that adds is let through before
// anything is stored. The other two take the same path, a lookup in local.first_lines, and differ
// only in the key the caller passes: a kind marked never is held to one line as long as its
// callers pass one constant key. The functions that check the end of a line read the same table
// for the wording of a refusal, not for this value.
enum class Repeat {
  never,    // one line of the kind in a file
  per_key,  // one line for each key (an effect of a trait, a matrix, ...)
  adds,     // every line adds to what the earlier ones gave
};

// The strings are pieces of messages and must read on from the text around them: with shown
// "ZEROOUT" and takes "nothing", words_end builds "a ZEROOUT line takes nothing" and adds the
// remark on notes itself.
struct LineRule {
  Line kind;
  const char* shown;  // the line as the messages name it
  // Also settles what given_line can answer: for a kind that adds, no line is stored and it
  // returns 0.
  Repeat repeat;
  const char* takes;  // what the line takes after its keyword
  // Read only when the caller of given_once passes an empty hint; a row that adds never gets that
  // far.
  const char* once;   // what to give in place of a second line
};

// The table. Lines of kinds that take a list ended by a note (an item
// beginning with #) may carry such a note after their last word.
const LineRule rules[] = {
    {Line::comment, "COMMENT", Repeat::never, "a title for the result files, the rest of the line",
     "give one COMMENT line (75 characters); notes of your own go on lines that begin with #"},
    {Line::data, "DATA", Repeat::never,
     "the data file's name, then GRP (grouped layout) or COR (the data kept in memory)",
     "give one DATA line with the data file and its block of columns"},
    {Line::data_column, "data column", Repeat::per_key,
     "the column's name and, for a column of codes, its number of levels (a whole number)",
     "give each column of a record its own name: the model finds a column by its name"},
    {Line::marker_file, "MRK", Repeat::never, "the name of the marker counts file", "give one MRK line"},
    {Line::pedigree, "PEDS", Repeat::never,
     "the pedigree file's name, then SIRE or SIRE+MGD, +INBR, +SEX[<factor>] and +GGRP <n> (groups)",
     "give one PEDS line; its items say what the columns after animal, sire and dam hold"},
    {Line::start_file, "STA", Repeat::never, "the name of the file of starting values",
     "give one STA line: the file holds the values of all VAR lines after it"},
    {Line::analysis, "ANALYSIS", Repeat::never,
     "UNI, MUV [PC] <no. of traits>, RR [PC] or MRR [PC] <no. of traits>",
     "give one ANALYSIS line"},
    {Line::model, "MODEL", Repeat::never, "EQ (one model for all traits) or nothing",
     "give one MODEL block with all lines of the model"},
    {Line::model_end, "END", Repeat::never, "nothing, or MODEL (END MODEL)", ""},
    {Line::block_end, "END", Repeat::never, "nothing, or the name of its block (END SPECIAL)", ""},
    {Line::fixed, "FIX", Repeat::per_key,
     "the effect's name and, without MODEL EQ, the numbers of the traits it is fitted for",
     "give a fixed effect once for each trait: a FIX line without trait numbers fits it for every trait"},
    {Line::covariable, "COV", Repeat::per_key,
     "the covariable term, for example age(2), and, without MODEL EQ, the numbers of the traits it is fitted for",
     "give a covariable once for each trait: a COV line without trait numbers fits it for every trait"},
    {Line::random, "RAN", Repeat::per_key,
     "the effect's name, its covariance option (NRM, SEX, GIN, HIN, IDE, PEQ) and, without MODEL EQ,\n"
     "the numbers of the traits it is fitted for",
     "give a random effect once for each trait: a RAN line without trait numbers fits it for every trait"},
    {Line::trait, "TRAIT", Repeat::per_key, "the trait's column, its number and its missing-value code", ""},
    {Line::control, "RRC", Repeat::per_key,
     "the control variable, optionally with its range, (lo-hi), and, without MODEL EQ, the trait numbers",
     "give a control variable once for each trait"},
    {Line::num, "NUM", Repeat::adds, "two whole numbers", ""},
    {Line::mean, "MEAN", Repeat::per_key, "a word in place of a name and, without MODEL EQ, the trait numbers",
     "give the mean once for each trait: a MEAN line without trait numbers fits it for every trait"},
    {Line::extra, "EXT", Repeat::per_key,
     "the effect's name and, without MODEL EQ, the numbers of the traits it is given for",
     "give an extra effect once for each trait"},
    {Line::subject, "SUBJ", Repeat::per_key,
     "the column of the subject and, without MODEL EQ, the numbers of the traits it is given for",
     "give one subject for each trait"},
    {Line::var_residual, "VAR", Repeat::never,
     "the residual's name (a word beginning with ERR or RES), its order (the number of traits), and\n"
     "the options DIA, DIAG1, IDE or NOS (in random regressions HOM, HET or IND first)",
     "give one VAR line for the residual matrix"},
    {Line::var_random, "VAR", Repeat::per_key,
     "the name of a random effect (or two joined by +), its order, in PC analyses its rank,\n"
     "and the options DIA, DIAG1, IDE or NOS",
     "give one VAR line for each covariance matrix"},
    {Line::zeroout, "ZEROOUT", Repeat::never, "nothing", "give one ZEROOUT block with all its levels"},
    {Line::zeroout_entry, "ZEROOUT", Repeat::per_key,
     "the fixed effect, the code of its level and, in analyses of several traits, the trait number",
     "give each level once"},
    {Line::pseudofix, "PSEUDOFIX", Repeat::never, "the diagonal of the levels treated as fixed (a number)",
     "give one PSEUDOFIX block with all its levels"},
    {Line::pseudofix_entry, "PSEUDOFIX", Repeat::per_key, "the random effect and the code of its level",
     "give each level once"},
    {Line::seplus, "SE+", Repeat::adds, "nothing: its functions follow on the lines up to its END line", ""},
    {Line::seplus_entry, "SE+", Repeat::per_key,
     "SUM, VRA or COR, a name and the numbers of the components", "give each function its own name"},
    {Line::fixvar, "FIXVAR", Repeat::never, "nothing", "give one FIXVAR block with all matrices to hold"},
    {Line::fixvar_entry, "FIXVAR", Repeat::per_key,
     "the name of a covariance matrix, then ALL or (a diagonal matrix) the numbers of its variances",
     "give each matrix once"},
    {Line::special, "SPECIAL", Repeat::adds, "nothing: its options follow on the lines up to its END line", ""},
    {Line::special_option, "SPECIAL", Repeat::per_key, "", "give each option once"},
    {Line::weight, "WEIGHT", Repeat::never,
     "the weight column and at most one mode: DESIGN, RESIDUAL, MACE <effect>, or\n"
     "SD-M <effect of sires> <column of the dams' inbreeding> <effect of dams>",
     "give one WEIGHT line"},
    {Line::gibbs, "GIBBS", Repeat::per_key,
     "three or four whole numbers (samples, burn-in, thinning and the interval to dump the chain),\n"
     "or one of SAMP, BURN, THIN or DUMP and its number",
     "give each length of the chain once"},
    {Line::sampleai, "SAMPLEAI", Repeat::never,
     "the name of one covariance matrix or ALL, then any of TRUNCATE, APPEND and COVARIANCES",
     "give one SAMPLEAI line"},
    {Line::gengroups, "GENGROUPS", Repeat::never,
     "the random effect of the groups, their number and, optionally, the scale of their proportions",
     "give one GENGROUPS line"},
    {Line::s1step, "S1STEP", Repeat::per_key,
     "one setting: NTHREADS <n>, POLYGENIC <effect>, GENOMIC <effect>, MARKER <effect> <n> [<n>],\n"
     "IMPUTE CHO|PAR|PCG|PCS, MULTA21 MKLCS, INCORE GENOS|H22ADD|GGRPS, CENTER <how>, NRMINV,\n"
     "GHGBLOCK, GHG22 or NOGENOS",
     "give each setting once: a second line of it would replace or repeat the first"},
    {Line::s2step, "S2STEP", Repeat::per_key,
     "one setting: NTHREADS <n>, POLYGENIC <effect>, GENOMIC <effect>, MARKER <effect> <n> [<n>],\n"
     "IMPUTE CHO|PAR|PCG|PCS, MULTA21 MKLCS, INCORE GENOS|H22ADD|GGRPS, CENTER <how>, NRMINV,\n"
     "GHGBLOCK, GHG22 or NOGENOS",
     "give each setting once: a second line of it would replace or repeat the first"},
    {Line::hinv, "HINV", Repeat::per_key,
     "one setting: SNP <n> [<n>], GAMMA <x>, LAMBDA <x>, CENTER <how>, A22 INDIREC|COLLEAU|A22ONLY,\n"
     "OUT DELTA|GIN|GRM|GRMIN|A22|A22IN|ALL, COMBINE <how>, AGAMMA, GRM, GRMINV or DET",
     "give each setting once: a second line of it would replace or repeat the first"},
    {Line::marker, "MARKER", Repeat::never,
     "the marker effect, the number of markers and, optionally, one more number\n"
     "(the number of alleles; with --s5step the number of markers used)",
     "give the marker effect once (a MARKER line or S1STEP MARKER)"},
    {Line::qtleff, "QTLEFF", Repeat::per_key, "the covariable of an SNP effect, then NAMES or COVOUT",
     "give each covariable of an SNP effect once"},
    {Line::pool_entry, "POOL", Repeat::per_key,
     "one of PSEUPED, PENALTY, SMALL, DELTAL, SINGLE or MINPAR and the values of its setting",
     "give each setting of the POOL block once"},
    {Line::penalty, "PENALTY", Repeat::adds, "a penalty form and its values (manual, section 3.9.1)", ""},
};

// Searches by kind, so the order of the rows does not matter except for the first, which is the
// fallback. A new value of Line needs a row of its own, or its second line is refused under the
// name COMMENT.
const LineRule& rule_of(Line kind) {
  for (const LineRule& r : rules)
    if (r.kind == kind) return r;
  return rules[0];  // not reached: every kind has its row
}

}  // namespace

void given_once(Line kind, const std::string& key, const std::string& what, const std::string& hint,
                const std::string& twice) {
  const LineRule& r = rule_of(kind);
  // Must come before the store below, or the second SPECIAL or NUM line would count as a repeat.
  if (r.repeat == Repeat::adds) return;
  // The number of the kind keeps apart kinds shown under the same word, such as the residual and
  // the random VAR line. The control character between the parts stops one part from running into
  // the next. given_line must build exactly the same string to find the entry.
  const std::string k = std::string(r.shown) + '\x1f' + std::to_string(static_cast<int>(kind)) + '\x1f' + key;
  auto& lines = local.first_lines;
  // While lineno_in_stvalfile is set, 0 is stored, and a later refusal leaves out the "first on
  // line" part.
  const std::int32_t here = ppline.lineno_in_stvalfile ? 0 : ppline.lineno;
  // emplace looks up and stores in one step and leaves an existing entry as it is, so at->second
  // stays the number of the first line.
  const auto [at, fresh] = lines.emplace(k, here);
  if (fresh) return;
  const std::string first = at->second > 0 ? " (first on line " + std::to_string(at->second) + ")" : std::string();
  parerr(what + twice + first, hint.empty() ? std::string(r.once) : hint);
}

// Returns 0 when the line was not given, when its kind adds, or when it was stored without a
// number. Callers therefore test for a value above 0 before they print it.
std::int32_t given_line(Line kind, const std::string& key) {
  const LineRule& r = rule_of(kind);
  const std::string k = std::string(r.shown) + '\x1f' + std::to_string(static_cast<int>(kind)) + '\x1f' + key;
  // find and not operator[]: a mere question must not create an entry, which the next given_once
  // would take for an earlier line.
  const auto at = local.first_lines.find(k);
  return at == local.first_lines.end() ? 0 : at->second;
}

// Refuses what follows column last, the last one the caller has used, unless it is blank or a
// note. On "ZEROOUT now" with last 7, a moves to 9, b to 11, and "now" is named in the message.
void words_end(Line kind, std::int32_t last, const std::string& hint) {
  // Starts right after last without asking for a blank, so text joined to the last word is caught
  // as well.
  std::int32_t a = last + 1;
  while (a <= 90 && col(a) == ' ') ++a;
  // Only the first character of the word decides: a note symbol there ends the check, one inside a
  // word does not.
  if (a > 90 || col(a) == parameters.cmtsymbol) return;
  std::int32_t b = a;
  while (b < 90 && col(b + 1) != ' ') ++b;
  const LineRule& r = rule_of(kind);
  const std::string word = cols(a, b);
  parerr(std::string("\"").append(word.substr(0, 20)).append("\" on the ").append(r.shown)
             .append(" line: a word it does not take"),
         hint.empty() ? std::string("a ") + r.shown + " line takes " + r.takes +
                            "\n(a note after the last word begins with #)"
                      : hint);
}

// Variant for lists with commas: one comma directly after the last item is passed over. "1,2,"
// with last 3 is accepted, while in "1,2,," the second comma is refused.
void items_end(Line kind, std::int32_t last, const std::string& hint) {
  if (col(last + 1) == ',') ++last;
  words_end(kind, last, hint);
}

// For a handler whose cursor already stands on an item it has no use for. A column above 90 means
// that no item is left.
void refuse_item(Line kind, const std::string& hint) {
  if (ppline.i1 > 90 || is_note()) return;
  // One column before the item, so that the scan begins with the item itself; with ppline.i2 it
  // would be skipped and the word after it refused.
  words_end(kind, ppline.i1 - 1, hint);
}

// Last column of the count-th value from column `from` of the current line
// (values separated by blanks or one comma).
std::int32_t values_end(std::int32_t from, std::int32_t count) {
  // last starts before the first column, so a count of 0 or a blank rest gives from - 1. For "3
  // 10,20" from column 1 and a count of 3, last becomes 1, 4 and then 7.
  std::int32_t c = from, last = from - 1;
  for (std::int32_t k = 0; k < count; ++k) {
    while (c <= 90 && (col(c) == ' ' || (k > 0 && col(c) == ','))) ++c;
    // Too few values are no error here: the end of the last one found is returned.
    if (c > 90) return last;
    while (c <= 90 && col(c) != ' ' && col(c) != ',') ++c;
    // c has stopped on the separator or on column 91, so the value ends one column earlier.
    last = c - 1;
  }
  return last;
}

// Checks an END line. For "END MODEL" and block "MODEL" the first word ends at 3, the next runs
// from 5 to 9 and matches, and the scan goes on from 10. In "END DATA" last stays 3 and DATA is
// refused.
void end_line_words(Line kind, const std::string& block, const std::string& example) {
  // The shared cursor is moved for good: on return it no longer stands where the caller left it.
  ppline.i1 = 1;
  last_char(1, ppline.i2);
  // Saved before next_var overwrites ppline.i2 with the end of the following word.
  std::int32_t last = ppline.i2;
  const std::string hint = "the block ends with a line " + example + " (nothing else on it but a note after #)";
  // END is a keyword: only its first three letters count (END, ENDMOD,
  // ENDING alike). The block's name may follow as a word of its own.
  next_var(ppline.i1, ppline.i2);
  // Only the beginning is compared, so a longer word that starts with the block's name passes too.
  // The block must be given in capitals, since only the item is converted.
  if (ppline.i1 <= 90 && !is_note() && upper(item()).compare(0, block.size(), block) == 0)
    last = std::min(ppline.i2, 90);
  words_end(kind, last, hint);
}

// Remembers where the file gives a name, for later messages such as those that use place_of.
void note_place(const std::string& name, const std::string& what) {
  // Without a line of the parameter file nothing is stored, and place_of falls back on the bare
  // text.
  if (ppline.lineno < 1 || ppline.lineno_in_stvalfile) return;
  // The first place given for a name is kept. Blanks at its end are cut so that a search with the
  // trimmed name finds it.
  model.given_at.emplace(rtrim(name), what + " on " + current_line_place());
}

}  // namespace tarsil::readparfile
