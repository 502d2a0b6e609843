// Internal routines and working state of the parameter-file reader, shared by
// its source files (readparfile*.cpp). Not for use outside src/input.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/array.h"
#include "base/freereader.h"
#include "input/parfile/parlines.h"
#include "services/trzroutines.h"
#include "state/ppline.h"

namespace tarsil::readparfile {

// Working state of one read of the parameter file.
struct Local {
  bool anal_set = false, dat_set = false, model_set = false, traits_set = false;
  bool errvar_set = false, ranvar_needed = false, nrm_set = false, grp_cols = false;
  bool kkfit_set = false;
  std::string lastcode;                            // columns 1-3 of the last block line
  base::Mat<std::int32_t> ktfit{7, 42, "ktfit"};   // order of fit (effect, trait)
  base::Vec<std::int32_t> itrvec{"itrvec"};        // trait list of the current line
  std::int32_t nitr = 0;                           // entries of itrvec in use
  std::int32_t ntr_lines = 0;                      // TR lines of the model block
  bool eq_word = false;                            // the MODEL line gives EQ
  // Covariables of order 0 alone (x(0)), with the line that gave them.
  struct ZeroOrderTerm {
    std::string term, place;
  };
  std::vector<ZeroOrderTerm> zero_order;
  // Line where each line kind was first given, for each key (see given_once).
  std::map<std::string, std::int32_t> first_lines;
  // The first data column whose name begins with TR, taken as a column
  // before the analysis was known: its line and text.
  std::int32_t tr_column_line = 0;
  std::string tr_column_text;
  std::string curname;                             // name of the current line
  std::int64_t cov_len = 0;                        // elements per column of model.cov
  bool grow_at_options = false;                    // a VAR line grows model.cov by what its options say it holds
  std::int64_t cov_order = 0;                      // the order of a single effect's matrix it was sized for
};
inline Local local;

// Column c (1-based) of the current line; blank outside 1..90.
inline char col(std::int32_t c) {
  return (c >= 1 && c <= 90 && c <= std::int32_t(ppline.pline.size())) ? ppline.pline[c - 1] : ' ';
}
// The current item begins with the comment mark: a note that ends the
// line (TRAIT and VAR lines, lines of starting values).
bool is_note();
// The current item is the continuation mark: it begins with "+" and holds no
// digit (a value written "+1.0" is a value, not the mark). The mark ends
// its line (continuation_ends_line).
bool is_continuation();
// The continuation mark at the current item has nothing but a note after
// it on its line: a value after it ("+ 1.5", a sign apart from its number)
// would be passed over, and is refused.
void continuation_ends_line();
// Columns a..b of the current line.
std::string cols(std::int32_t a, std::int32_t b);
// The current item (columns i1..i2), empty when there is none.
std::string item();
std::int32_t trimmed_length();
std::string rtrim(std::string_view s);
std::string upper(std::string s);
// Blank-padded copy of s in a field of n characters (cut when longer).
std::string fixed_text(std::string_view s, std::size_t n);

// The reader's error stop with the message as it stands; hint says what to
// give instead (lines split at newlines).
[[noreturn]] void parerr(const std::string& msg);
[[noreturn]] void parerr(const std::string& msg, const std::string& hint);
// Reads of the first value of a text; false when it is not one. A value
// ends at a blank, or at a comma with a blank or the end after it; a comma
// joined to more text ("1,5") and a slash ("1.5/2") make it no number.
bool ld_int(std::string_view text, std::int32_t& v);
bool ld_real(std::string_view text, double& v);
// What joins more text to the value of a word ("a comma", "a slash"), and
// the hint of a refusal of it; empty when nothing does.
std::string joined_separator(std::string_view word);
std::string separator_hint(std::string_view word);
// The first count integers of a record (blanks, or one comma, between; a
// slash inside a value makes it no number).
bool ld_ints(std::string_view text, int count, std::int32_t* out);
// True when the first value of text is a whole number (sign and digits)
// that does not fit a 4-byte integer.
bool int_out_of_range(std::string_view text);
// The same, stopping with a message that names what was read and the text.
std::int32_t need_int(std::string_view text, std::string_view what);
double need_real(std::string_view text, std::string_view what);
// A count read as a real, where the same item may give a real instead (a
// METAFOUNDERS value from 1 on) or the line is read as reals (a group size
// of the table of dilution factors): a whole value (3, 3.0, 3e0) is the
// count; a value with a fraction, which a rounding would have made another
// count (2.5 metafounders became 3), and one beyond 4 bytes are refused,
// naming the line. what names the count, shown is the item as written,
// give what to give instead.
std::int32_t whole_count(double x, std::string_view shown, const std::string& what, const std::string& give);
// A name of the model (20 characters at most); refused when longer, and when
// it would become part of a file name and holds a path separator or begins
// with a dot.
std::string model_name(std::string_view text, std::string_view what, bool file_component);
// A file name for a 30-character field; refused when longer.
std::string file_name(std::string_view text, std::string_view what);

// Message-buffer helper: line i of errorlines.errl (a longer line is
// wrapped when it is written).
void errline(std::int32_t i, const std::string& text);
// A list-directed message line: one blank, then the pieces.
std::string ldline(std::initializer_list<std::string> pieces);
std::string num(long long v);
std::string num(double v);

// The kinds of lines of the parameter file, for the table of what each
// takes and whether a second line of its kind means anything
// (readparfile_rules.cpp).
enum class Line {
  comment, data, data_column, marker_file, pedigree, start_file, analysis, model, model_end, block_end,
  fixed, covariable, random, trait, control, num, mean, extra, subject, var_residual, var_random,
  zeroout, zeroout_entry, pseudofix, pseudofix_entry, seplus, seplus_entry, fixvar, fixvar_entry, special,
  special_option,
  // The longer SPECIAL lines, read by their own readers, and the lines of
  // the POOL block (its END line is a block_end).
  weight, gibbs, sampleai, gengroups, s1step, s2step, hinv, marker, qtleff, pool_entry,
  penalty,
};
// The current line gives `kind` for `key` (an effect of a trait, a matrix,
// ...): a second such line, where the table gives a second line no
// meaning, is refused, naming both lines; what is the subject of the
// message ("FIX sex for trait 1"), hint what to give (the table's when
// empty).
void given_once(Line kind, const std::string& key, const std::string& what, const std::string& hint = {},
                const std::string& twice = " given twice");
// Line on which (kind, key) was first given; 0 when not yet.
std::int32_t given_line(Line kind, const std::string& key);
// Every word of the current line up to column `last` is used: a word after
// it that is not a note (an item beginning with #) is refused, with what
// the line takes (or hint).
void words_end(Line kind, std::int32_t last, const std::string& hint = {});
// The same after a free-format value: a comma right after the value
// separates it from the next item (which is refused).
void items_end(Line kind, std::int32_t last, const std::string& hint = {});
// The current item (columns i1..i2) refused as a word the line does not
// take, unless it is a note.
void refuse_item(Line kind, const std::string& hint = {});
// Last column of the count-th value from column `from` of the current line
// (values separated by blanks or one comma); from - 1 when there is none.
std::int32_t values_end(std::int32_t from, std::int32_t count);
// The END line of a block: END, or END with a word beginning with the
// block's word (block, upper case) joined to it or after it, then at most
// a note; example is the END line as the message shows it.
void end_line_words(Line kind, const std::string& block, const std::string& example);
// Where a name of the model was first given (the line kind and its line),
// for the messages of the model mapping.
void note_place(const std::string& name, const std::string& what);

// The most values a record line can hold (a digit and a separator each,
// on the longest line the free-format reader takes): the bound of a count
// of columns of every record, such as the genetic groups of a pedigree.
inline constexpr std::int32_t max_record_values =
    static_cast<std::int32_t>(base::FreeReader::max_line_bytes / 2);
// The most metafounders a SPECIAL METAFOUNDERS line may give: the largest n
// whose n (n + 1) / 2 values of the upper triangle of the matrix gamma
// (those of its file, and the block of the relationship inverse they fill)
// are a 4-byte count.
inline constexpr std::int32_t max_metafounders = 65535;
// A number of genetic groups n (of a +GGRP item or a GENGROUPS line) that
// the pedigree records cannot hold is refused, naming the line.
void check_group_count(std::int64_t n, const std::string& what);

// Internal routines of read_parfile.
void readpar_init();
void indiv_dat_cols();
void grp_dat_cols();
void get_traitnos();
void check_nrmopt(std::string& option);
void get_iqnew(std::int32_t& code, std::int32_t& newno);
[[noreturn]] void iqnew_wrong();
void alloc_kkfit();
void check_rename();
[[noreturn]] void readcov_err(std::int32_t n, std::int32_t m, std::int32_t total, std::int32_t k);
void get_merrvars();
void cov_count(std::int32_t& n);

// Keyword handlers.
void mod_block();
void var_line();
void zer_block();
void pse_block();
void seplus_block();
void fixvar_block();
void special_block();
// A data column line that begins with TR and no trait number, in an
// analysis of several traits.
[[noreturn]] void no_trait_number();
void end_checks();
// Refuses the combinations of model features that this version does not
// estimate, naming their lines (called by end_checks).
void refuse_unbuilt_pairs();
// Genetic groups beside the features that do not take them: refused with
// the lines concerned (readparfile_groups.cpp).
void groups_beside_features();
// Random regressions without a control variable (at the end of the file).
void check_controls();

// Line source for starting values: the starting-values file when one is
// named, else the parameter file.
struct ValueSource {
  ValueSource();
  ~ValueSource();
  bool from_file;
  std::int32_t saved_nline;
};
// get_pline for the value lines of a covariance matrix: the end of a
// starting-values file is an error; returns the status otherwise.
std::int32_t get_value_line();

}  // namespace tarsil::readparfile
