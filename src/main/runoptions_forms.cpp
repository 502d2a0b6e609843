// What an option text may hold: the forms of its help lines. A text that
// goes on past them (--batchx, --like1x, --aireml30,0.001,5, a RunOptions
// line of two options) would otherwise be applied as the option it begins
// with and the rest passed over; it is refused, naming the rest and the
// forms to give.
#include <cctype>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/stops.h"
#include "base/text.h"
#include "main/runoptions.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"

namespace tarsil::runopts {

namespace {

// The forms of an option as its help lines write them, without the file
// that some take as the next argument ("--invert <file>").
std::vector<std::string> written_forms(const KnownOption& o) {
  std::vector<std::string> forms;
  for (const OptionHelp& h : o.help) {
    std::string f(h.form.substr(0, h.form.find(' ')));
    if (!f.empty()) forms.push_back(std::move(f));
  }
  return forms;
}

// A form as a pattern: its letters in either case, <..> a value (the
// characters of a number), [..] what may be left out, [a-d] one letter of
// the range or none.
std::regex form_pattern(std::string_view form) {
  std::string re;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const char c = form[i];
    if (c == '<') {
      i = form.find('>', i);
      re += "[-+.0-9eEdD]+";
      if (i == std::string_view::npos) break;
    } else if (form.substr(i, 5) == "[a-d]") {
      re += "[a-d]?";
      i += 4;
    } else if (c == '[') {
      re += "(?:";
    } else if (c == ']') {
      re += ")?";
    } else if (std::isalnum(static_cast<unsigned char>(c))) {
      re += c;
    } else {
      re += '[';
      re += c;
      re += ']';
    }
  }
  return std::regex(re, std::regex::ECMAScript | std::regex::icase);
}

// The letters of a form before its first value or optional part.
std::string_view literal_head(std::string_view form) { return form.substr(0, form.find_first_of("[<")); }

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A form and its pattern.
struct Form {
  std::string written;
  std::regex pattern;
};

// The text is one of the forms, or the letters of a form cut short after
// the letters the option is matched on (--nopru, --noprun, --noprune).
bool fits(std::string_view text, const KnownOption& o, const std::vector<Form>& forms) {
  for (const Form& f : forms) {
    const std::string_view head = literal_head(f.written);
    if (text.size() >= o.name.size() && text.size() <= head.size() && same_letters(text, head.substr(0, text.size())))
      return true;
    if (std::regex_match(text.begin(), text.end(), f.pattern)) return true;
  }
  return false;
}

}  // namespace

void refuse_text_past_forms(const KnownOption& o) {
  if (!pass_flag || o.match != KnownOption::Match::prefix) return;
  // --amd reads its variant by places of its own (the manual's rule).
  if (o.name == "--amd") return;
  std::vector<Form> forms;
  for (std::string& f : written_forms(o)) {
    std::regex pattern = form_pattern(f);
    forms.push_back({std::move(f), std::move(pattern)});
  }
  if (forms.empty()) return;
  const std::string text(base::trim_right(arg));
  if (fits(text, o, forms)) return;
  std::size_t n = text.size();
  while (n > o.name.size() && !fits(std::string_view(text).substr(0, n), o, forms)) --n;
  std::string give;
  for (std::size_t i = 0; i < forms.size(); ++i)
    give += (i == 0 ? "" : i + 1 == forms.size() ? " or " : ", ") + forms[i].written;
  errorlines.errl.put(1, "Run option \"" + text + "\" : \"" + text.substr(n) + "\" after \"" + text.substr(0, n) +
                             "\" is no part of the option");
  errorlines.errl.put(2, "... give " + give + " (\"tarsil --help\" lists every option)");
  write_errlines(1, 2, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached
}

}  // namespace tarsil::runopts
