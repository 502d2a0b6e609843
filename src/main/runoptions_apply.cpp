// Run options: the known options in the order in which they are tried,
// their matching, and the refusal of an option that matches none.
#include "main/runoptions.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/stops.h"
#include "base/text.h"
#include "main/runoptions_text.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"

namespace tarsil {

namespace runopts {

namespace {

// The smallest number of letters to change, insert or drop that turns a
// into b, two neighbours swapped counting as one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

void unrecognised() {
  if (!pass_flag) return;
  const std::string text = trim_right(arg);
  // The log is open during the collection (opened here when it is not).
  log_unit() << " --> option not recognised: " << text << '\n';
  errorlines.errl.put(1, "Run option \"" + text + "\" is not known");
  errorlines.errl.put(2, "... nearest known option: \"" + nearest_option(text) + "\" (\"tarsil --help\" lists them all)");
  std::int32_t n = 2;
  if (const std::string place = option_file_place(); !place.empty())
    errorlines.errl.put(++n, "... " + place);
  else if (!text.empty() && text[0] != '-' && iarg >= 1 && !runop_words)
    errorlines.errl.put(++n, "... the parameter file is named by the last command-line argument only");
  write_errlines(1, n, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached
}

// The families in the order in which get_option tries them.
const std::vector<KnownOption>& option_table() {
  static const std::vector<KnownOption> table = [] {
    std::vector<KnownOption> all;
    for (auto family : {screen_and_continuation_options, analysis_run_options, input_and_other_run_options,
                        equation_options, maximiser_options, pedigree_output_and_number_options}) {
      std::vector<KnownOption> part = family();
      all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return all;
  }();
  return table;
}

bool entry_matches(const KnownOption& o) {
  switch (o.match) {
    case KnownOption::Match::prefix:
      return matches(o.name);
    case KnownOption::Match::whole_text:
      return matches(o.name) && length() == static_cast<int>(o.name.size());
    case KnownOption::Match::parameter_file:
      return iarg == nargs && arg[0] != '-';
  }
  return false;
}

}  // namespace


const std::vector<KnownOption>& known_options() { return option_table(); }

// The text without the values written behind it (from the first comma,
// and the digits, points and signs at its end) against the form of every
// help line; ties go to the option met first.
std::string nearest_option(std::string_view text) {
  std::string word = base::lower(trim_right(text));
  word = word.substr(0, word.find(','));
  const std::size_t end = word.find_last_not_of("0123456789.+-");
  if (end != std::string::npos) word.resize(end + 1);
  std::string best;
  std::size_t best_d = std::string::npos;
  for (const KnownOption& o : option_table()) {
    if (o.match == KnownOption::Match::parameter_file) continue;
    for (const OptionHelp& h : o.help) {
      // The option as written, without its values.
      const std::string name(h.form.substr(0, h.form.find_first_of("<[ ,")));
      if (name.empty()) continue;  // a second line of the same option
      // A text that an option begins with (at least two letters after the
      // dashes) is that option cut short: "--air" is "--aireml".
      const bool cut_short = word.size() >= 4 && name.size() > word.size() && name.compare(0, word.size(), word) == 0;
      const std::size_t d = cut_short ? 0 : edit_distance(word, name);
      if (d < best_d) {
        best_d = d;
        best = name;
      }
    }
  }
  return best;
}

void set_arg(std::string_view text) {
  arg = std::string(text.substr(0, arg_length));
  arg.resize(arg_length, ' ');
}

void get_option() {
  if (arg.size() != arg_length) set_arg(std::string(arg));
  for (const KnownOption& o : option_table()) {
    if (!entry_matches(o)) continue;
    // An option without values is refused before it acts (--helpx prints
    // nothing); one with values after they are read, so that a value that
    // cannot be used is named as such (--simul10x).
    const bool has_values =
        std::any_of(o.help.begin(), o.help.end(), [](const OptionHelp& h) { return h.form.find_first_of("[<") != std::string_view::npos; });
    if (!has_values) refuse_text_past_forms(o);
    o.apply();
    if (has_values) refuse_text_past_forms(o);
    if (pass_flag && o.match != KnownOption::Match::parameter_file)
      given_options.push_back({o.name, trim_right(arg),
                               iarg < 0      ? trim_right(filenames.runopfile)
                               : runop_words ? std::string("RUNOP line")
                                             : std::string("command line")});
    return;
  }
  unrecognised();
}

}  // namespace runopts

}  // namespace tarsil
