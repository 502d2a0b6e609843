// The option text being applied and the values behind it.
#include "main/runoptions_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <tuple>
#include <string>
#include <utility>

#include "base/stops.h"
#include "input/parfile/parlines.h"
#include "main/tarsil.h"
#include "services/trzroutines.h"
#include "state/filenames.h"

namespace tarsil::runopts {

// ---- Texts

std::string trim_right(std::string_view s) { return std::string(base::trim_right(s)); }

std::string trim_left(std::string_view s) {
  const auto b = s.find_first_not_of(' ');
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b));
}

// A free-form line without its line end, for the message buffer.
std::string record(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// ---- The option text (positions count from 1)

int length() { return static_cast<int>(trim_right(arg).size()); }

char at(int p) {
  if (p < 1 || p > static_cast<int>(arg.size())) return ' ';
  return arg[static_cast<std::size_t>(p - 1)];
}

// Characters p..q of arg (q limited to the end of arg).
std::string field(int p, int q) {
  q = std::min(q, static_cast<int>(arg.size()));
  if (p < 1 || p > q) return std::string();
  return arg.substr(static_cast<std::size_t>(p - 1), static_cast<std::size_t>(q - p + 1));
}

// The option matches when arg begins with its lower-case form or with the
// same letters in capitals.
bool matches(std::string_view lower) {
  const std::string_view head = std::string_view(arg).substr(0, lower.size());
  return head == lower || head == upper(lower);
}

// Characters p.. equal a sub-option given in lower case, or in capitals.
bool sub_is(int p, std::string_view lower) {
  const std::string f = field(p, p + static_cast<int>(lower.size()) - 1);
  return f == lower || f == upper(lower);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Positions of the first, second and third comma of the option text (each
// after the one before; 0 where absent).
int comma1() {
  std::int32_t c1 = 0;
  findsym(arg, arg_length, ',', c1);
  return c1;
}

std::pair<int, int> commas2() {
  std::int32_t c1 = 0, c2 = 0;
  find2sym(arg, arg_length, ',', ',', c1, c2);
  return {c1, c2};
}

std::tuple<int, int, int> commas3() {
  std::int32_t c1 = 0, c2 = 0, c3 = 0;
  find3sym(arg, arg_length, ',', ',', ',', c1, c2, c3);
  return {c1, c2, c3};
}

// ---- Values (free format: the first item of the field)

std::string first_item(const std::string& text) {
  const std::string t = trim_left(text);
  const auto e = t.find_first_of(" ,/");
  return t.substr(0, e);
}

std::optional<std::int32_t> parse_int(const std::string& text) {
  const std::string item = first_item(text);
  if (item.empty()) return std::nullopt;
  std::size_t i = (item[0] == '+' || item[0] == '-') ? 1 : 0;
  if (i == item.size()) return std::nullopt;
  for (std::size_t k = i; k < item.size(); ++k) {
    if (!digit(item[k])) return std::nullopt;
  }
  errno = 0;
  const long long v = std::strtoll(item.c_str(), nullptr, 10);
  if (errno != 0 || v > std::numeric_limits<std::int32_t>::max() ||
      v < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

std::optional<double> parse_real(const std::string& text) {
  std::string item = first_item(text);
  if (item.empty()) return std::nullopt;
  for (char& c : item) {
    if (c == 'd' || c == 'D') c = 'e';
    if (!(digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(item.c_str(), &end);
  if (end != item.c_str() + item.size() || errno == ERANGE || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::string not_a_whole_number(const std::string& text, const std::string& what) {
  const std::string item = first_item(text);
  const std::optional<double> x = parse_real(item);
  if (!x || parse_int(item)) return std::string();
  const std::string quoted = "\"" + item + "\"";
  if (*x != std::floor(*x)) return "the " + what + " is a whole number, not " + quoted;
  if (*x > std::numeric_limits<std::int32_t>::max() || *x < std::numeric_limits<std::int32_t>::min())
    return "the " + what + " " + quoted + " is above 2147483647";
  return "the " + what + " is a whole number in digits alone, not " + quoted;
}

[[noreturn]] void conversion_error(const std::string& text, const std::string& give, const std::string& what) {
  if (const std::string why = not_a_whole_number(text, what); !why.empty())
    bad_value(why, give.empty() ? "give it in digits alone" : give);
  errorlines.errl.put(1, "Run option \"" + trim_right(arg) + "\" : can not read a number from \"" +
                            trim_right(text) + "\"");
  write_errlines(1, 1, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached
}

// Reads without a test of its own: an unreadable value stops the run.
std::int32_t read_int(int p, int q, const std::string& give, const std::string& what) {
  const std::string f = field(p, q);
  if (auto v = parse_int(f)) return *v;
  conversion_error(f, give, what);
}

double read_real(int p, int q) {
  const std::string f = field(p, q);
  if (auto v = parse_real(f)) return *v;
  conversion_error(f, "", "value");
}

std::optional<std::int32_t> try_int(int p, int q) { return parse_int(field(p, q)); }
std::optional<double> try_real(int p, int q) { return parse_real(field(p, q)); }

double ten_to_minus(std::int32_t n) { return std::pow(10.0, -static_cast<double>(n)); }

// The whole command-line argument i, left-adjusted, without trailing blanks.
std::string full_argument(int i) {
  if (i < 0 || i >= static_cast<int>(command_line.size())) return std::string();
  return trim_right(trim_left(command_line[static_cast<std::size_t>(i)]));
}

[[noreturn]] void refuse(const std::string& line1, const std::string& line2) {
  errorlines.errl.put(1, line1);
  errorlines.errl.put(2, line2);
  std::int32_t n = 2;
  if (const std::string place = option_file_place(); !place.empty()) errorlines.errl.put(++n, "... " + place);
  write_errlines(1, n, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached
}

std::string option_file_place() {
  if (iarg >= 0 || runopfile_line < 1) return std::string();
  return "the option is on line " + std::to_string(runopfile_line) + " of \"" + trim_right(filenames.runopfile) + "\"";
}

// An option text longer than the 40 characters the collection reads would
// be cut, and what stands past them lost.
void refuse_long_option(const std::string& text, const std::string& where) {
  if (text.size() <= static_cast<std::size_t>(arg_length)) return;
  refuse("Run option \"" + text.substr(0, 60) + (text.size() > 60 ? "...\"" : "\"") + " (" + where + ") has " +
             std::to_string(text.size()) + " characters",
         "... an option has at most " + std::to_string(arg_length) + " characters: give it shorter");
}

// A value behind the option that cannot be used: the option, what is wrong
// with the value and what to give instead.
[[noreturn]] void bad_value(const std::string& wrong, const std::string& give) {
  refuse("Run option \"" + trim_right(arg) + "\" : " + wrong, "... " + give);
}

std::string quoted_field(int p, int q) {
  std::string quoted(1, '"');
  quoted += trim_right(trim_left(field(p, q)));
  quoted += '"';
  return quoted;
}

// A value from position p to the end of the option that is not there
// (`missing` says so) or cannot be read (`what` names it).
[[noreturn]] void unreadable_value(int p, const std::string& missing, const std::string& what, const std::string& give) {
  if (length() >= p) {
    const std::string why = not_a_whole_number(field(p, arg_length), what.starts_with("the ") ? what.substr(4) : what);
    if (!why.empty()) bad_value(why, give);
  }
  bad_value(length() < p ? missing : "can not read " + what + " from " + quoted_field(p, arg_length), give);
}

// A count (iterates, rounds, samples ...) from positions p..q: at least
// `least`; `what` names it in the refusal, `give` says what to give.
// A value of an option that is missing or cannot be read (`what` names it
// where it is missing), with the form of the option.
[[noreturn]] void unreadable_field(int p, int q, const std::string& what, const std::string& give) {
  const std::string text = trim_right(field(p, q));
  if (const std::string why = not_a_whole_number(text, what); !why.empty()) bad_value(why, give);
  bad_value("can not read a number from \"" + text + "\"" + (trim_left(text).empty() ? ": the " + what + " is missing" : ""),
            give);
}

std::int32_t read_count(int p, int q, const std::string& what, std::int32_t least, const std::string& give) {
  const auto v = try_int(p, q);
  if (!v) unreadable_field(p, q, what, give);
  // A count is written in digits alone: a sign before it (--simul+3) is
  // no part of the form.
  if (trim_left(field(p, q)).starts_with('+'))
    bad_value("the " + what + " " + quoted_field(p, q) + " has a sign: a count is written in digits alone", give);
  const std::int32_t n = *v;
  if (n < least) bad_value("the " + what + " " + quoted_field(p, q) + " is below " + std::to_string(least), give);
  return n;
}

// A real from positions p..q that must be above 0 (a convergence
// criterion, a step size).
double read_positive(int p, int q, const std::string& what, const std::string& give) {
  const auto v = try_real(p, q);
  if (!v) unreadable_field(p, q, what, give);
  const double x = *v;
  if (!(x > 0.0)) bad_value("the " + what + " " + quoted_field(p, q) + " is not above 0", give);
  return x;
}

// The exponent n of a convergence criterion 10**(-n) from position p to
// the end of the option: a criterion of 1 or more (n of 0 or less) would
// end the iterates at once, and one below the smallest number would never
// be met.
double read_criterion_exponent(int p, const std::string& example) {
  const std::int32_t n =
      read_int(p, arg_length,
               "give the exponent as a whole number from 1 to 300, e.g. " + example + " for a criterion of 1e-8",
               "exponent of the convergence criterion 10**(-n)");
  if (n < 1 || n > 300)
    bad_value("the exponent " + quoted_field(p, arg_length) + " of the convergence criterion 10**(-n) is not from 1 to 300",
              "give the exponent as a whole number from 1 to 300, e.g. " + example + " for a criterion of 1e-8");
  return ten_to_minus(n);
}

}  // namespace tarsil::runopts
