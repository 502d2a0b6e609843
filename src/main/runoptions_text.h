// The option text being applied (runopts::arg) and the values behind it:
// positions, fields, numbers and the refusals of values that cannot be
// used. Shared by the files of the run-option reader.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "main/runoptions.h"
#include "state/errorlines.h"

namespace tarsil::runopts {

// ---- Texts

std::string trim_right(std::string_view s);
std::string trim_left(std::string_view s);

using base::upper;

// A free-form line without its line end, for the message buffer.
std::string record(std::string text);

template <class... A>
void say(const A&... a) {
  std::cout << base::list_line(a...);
}

template <class... A>
void buffer_line(int i, const A&... a) {
  errorlines.errl.set(i, base::list_line(a...));
}

// ---- The option text (positions count from 1)

int length();
char at(int p);
// Characters p..q of arg (q limited to the end of arg).
std::string field(int p, int q);
// The option matches when arg begins with its lower-case form or with the
// same letters in capitals.
bool matches(std::string_view lower);
// Characters p.. equal a sub-option given in lower case, or in capitals.
bool sub_is(int p, std::string_view lower);
bool digit(char c);
// Positions of the first, second and third comma of the option text (each
// after the one before; 0 where absent).
int comma1();
std::pair<int, int> commas2();
std::tuple<int, int, int> commas3();

// ---- Values (free format: the first item of the field)

std::string first_item(const std::string& text);
std::optional<std::int32_t> parse_int(const std::string& text);
std::optional<double> parse_real(const std::string& text);
// The refusal of a value that cannot be read; a number that is no whole
// number where one is read says so, then give (or, where it is empty, to
// give the value in digits alone).
[[noreturn]] void conversion_error(const std::string& text, const std::string& give, const std::string& what);
// Reads without a test of its own: an unreadable value stops the run; a
// number that is no whole one names what (the "value") and says give.
std::int32_t read_int(int p, int q, const std::string& give = "", const std::string& what = "value");
// Why text, which reads as a number (2.5, 1e3, 3000000000), is no whole
// number that an option takes: "the <what> is a whole number, not "2.5"";
// empty for a text that is a whole number or no number at all.
std::string not_a_whole_number(const std::string& text, const std::string& what);
double read_real(int p, int q);
std::optional<std::int32_t> try_int(int p, int q);
std::optional<double> try_real(int p, int q);
double ten_to_minus(std::int32_t n);
// The whole command-line argument i, left-adjusted, without trailing blanks.
std::string full_argument(int i);
[[noreturn]] void refuse(const std::string& line1, const std::string& line2);
// Where the option in hand was read when it comes from the RunOptions file
// ("the option is on line <n> of \"RunOptions\""); empty for the other
// sources, which the messages name as they are.
std::string option_file_place();
// An option text longer than the 40 characters the collection reads would
// be cut, and what stands past them lost.
void refuse_long_option(const std::string& text, const std::string& where);
// A value behind the option that cannot be used: the option, what is wrong
// with the value and what to give instead.
[[noreturn]] void bad_value(const std::string& wrong, const std::string& give);
std::string quoted_field(int p, int q);
// A value from position p to the end of the option that is not there
// (`missing` says so) or cannot be read (`what` names it).
[[noreturn]] void unreadable_value(int p, const std::string& missing, const std::string& what, const std::string& give);
// A count (iterates, rounds, samples ...) from positions p..q: at least
// `least`; `what` names it in the refusal, `give` says what to give.
std::int32_t read_count(int p, int q, const std::string& what, std::int32_t least, const std::string& give);
// A real from positions p..q that must be above 0 (a convergence
// criterion, a step size).
double read_positive(int p, int q, const std::string& what, const std::string& give);
// The exponent n of a convergence criterion 10**(-n) from position p to
// the end of the option (from 1 to 300).
double read_criterion_exponent(int p, const std::string& example);

}  // namespace tarsil::runopts
