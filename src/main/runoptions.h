// Run options: their collection from the four sources, their matching,
// their defaults and the listings that some of them print.
//
// The collection (runoptions::runoptions) sets the defaults, then applies,
// in this order, the lines of the file RunOptions, the words of a RUNOP line
// at the top of the parameter file and the command-line arguments, so that a
// later source overrides an earlier one. Each option text is applied by
// runoptions::get_option, which reads it from runoptions::arg.
//
// The internal routines of runoptions live in the namespace runopts (a
// function and a namespace of the same name cannot stand side by side).
// The command-line arguments come from tarsil::command_line (main/tarsil.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "main/tweaks.h"

namespace tarsil {

// Collects and applies the run options of the run. Called with the log
// open; returns with the log closed.
void runoptions();

// Number of command-line arguments, not counting the program's name.
int my_argnos();
// Command-line argument i (0: the program's name), cut to 40 characters;
// empty when there is no such argument.
std::string my_getarg(int i);

namespace runopts {

// Length of an option text; longer texts are cut.
inline constexpr int arg_length = 40;

// State of the collection shared with get_option.
inline std::string arg;        // the option text, blank-padded to 40 characters
inline bool pass_flag = true;  // false only during the preliminary pass
inline int iarg = -1;          // current argument number (-1 while RunOptions is read)
inline int nargs = 0;          // number of command-line arguments (0 while RunOptions is read)
inline bool consumed = false;  // --inv has taken the following argument as its value
inline bool runop_words = false;  // the words of the parameter file's RUNOP line are applied
inline int runopfile_line = 0;     // the line of the RunOptions file applied (0: none)
// The echo lines of the options read so far (kept for CurrentOptions).
inline std::vector<std::string> echo_lines;

// The text of the last --blupm: only the dense solution writes the
// equations, so it is refused without --dense.
inline std::string blupm_text;

// An option applied from a source (RunOptions, the RUNOP line, the command
// line): the entry of known_options() that matched it, its text and where
// it was read. The preliminary pass records nothing.
struct GivenOption {
  std::string_view entry;
  std::string text;
  std::string source;
};
inline std::vector<GivenOption> given_options;

// One line of the help listing: how an option is written, with its values
// (<n> a number, [..] what may be left out), and what it does.
struct OptionHelp {
  std::string_view form;
  std::string_view text;
};

// An option the reader knows. The text of an option is matched on `name`
// (the lower-case form, or the same letters in capitals) at its start, or
// as the whole text; the parameter-file entry takes a last command-line
// argument that does not begin with "-". `apply` applies the text in arg.
struct KnownOption {
  enum class Match { prefix, whole_text, parameter_file };
  std::string_view name;
  Match match = Match::prefix;
  void (*apply)() = nullptr;
  std::vector<OptionHelp> help;
};

// The options in the order in which get_option tries them (the first that
// matches is applied); the help listing is made from the same table.
const std::vector<KnownOption>& known_options();
// Its entries by family, in that order: the screen and continuation runs,
// the analyses and the forms of the iterative solution, the other runs and
// the listings (runoptions_runs.cpp); the equations, the maximisers, the
// pedigree, output and numbers (runoptions_settings.cpp).
std::vector<KnownOption> screen_and_continuation_options();
std::vector<KnownOption> analysis_run_options();
std::vector<KnownOption> input_and_other_run_options();
std::vector<KnownOption> equation_options();
std::vector<KnownOption> maximiser_options();
std::vector<KnownOption> pedigree_output_and_number_options();

// What an option chooses besides the variables it sets, for the checks at
// the end of the collection:
// - `run`: the run it asks for (in words, for the refusal). Options of two
//   different runs are refused together, naming both: each run ends on its
//   own, and the one reached first would drop the other. `joins` names a
//   run that the option may be given with (it changes how that run works).
// - `setting` and `value`: the option chooses a value of a setting that
//   other options choose as well. With `exclusive`, two different values
//   are refused together; otherwise the later replaces the earlier, and the
//   collection says so in one line ("Run option "-v" (command line)
//   replaces "-t" (RunOptions)"), as it does for an option given again.
//   `again` says what an option given again does besides.
// - `estimates_nothing` (a run): the run ends without an estimation, at the
//   values it is given. `for_estimation` (an option): what the option does
//   in an estimation, which is all it does. Given with a run that
//   estimates nothing, such an option changes nothing, and the collection
//   says so in one line (and the line after it).
// Options without a row choose nothing beyond their variables; given
// again, the later text replaces the earlier, said in one line.
struct OptionRole {
  std::string_view option{};  // the name of its entry in known_options()
  std::string_view run{};
  std::string_view joins{};
  std::string_view setting{};
  std::string_view value{};
  bool exclusive = false;
  std::string_view again{};
  bool estimates_nothing = false;
  std::string_view for_estimation{};
};
const std::vector<OptionRole>& option_roles();
// The checks across the options given (given_options), by their roles:
// options of two different runs, and two values of a setting whose values
// exclude each other, are refused; the lines that say which options an
// estimation alone uses are given with a run that estimates nothing, and
// which options replace earlier ones, are returned.
void refuse_two_runs();
void refuse_exclusive_values();
std::vector<std::string> unused_estimation_options();
std::vector<std::string> replacement_notes();
// The known option nearest to a text that matched none (for the refusal):
// the fewest letters changed, inserted, dropped or swapped, the values
// behind the text left out.
std::string nearest_option(std::string_view text);

// Sets arg from a text: cut to 40 characters and blank-padded.
void set_arg(std::string_view text);
// Applies the option text held in arg.
void get_option();
// Refuses an option text that goes on past the forms its help lines give
// (the letters of a form may be cut short after the letters it is matched
// on), naming the rest and the forms (runoptions_forms.cpp).
void refuse_text_past_forms(const KnownOption& o);

// Built-in values of the options and of the settings they change.
void set_defaults();
// The default maximiser: PX-EM rounds, then AI-REML.
void pxai_default();
// EM rounds; values start after the first n characters of arg.
void set_emalg(int n);
// rounds[,iterates[,criterion]] from character 7 of arg.
void get_aiconv();
// METIS ordering options from character 8 of arg.
void get_metisopts();

}  // namespace runopts

// Writes the file CurrentOptions: the options as collected and the current
// maximiser settings.
void write_curropts();

// Listings that end the run (through the normal end).
[[noreturn]] void print_runopts();
[[noreturn]] void print_param_limits();
[[noreturn]] void print_lemon();

// The texts of the listings, as written to standard output.
std::string runopts_listing();
std::string param_limits_listing();
std::string lemon_text();

}  // namespace tarsil
