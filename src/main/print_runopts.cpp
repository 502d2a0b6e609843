// Listings that some run options print instead of an analysis: the run
// options with their help lines, the fixed limits of the program and a
// short text. Each ends the run through the normal end.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/parfile/readparfile.h"
#include "main/runoptions.h"
#include "services/trzroutines.h"

namespace tarsil {

namespace {

const std::pair<const char*, std::int32_t> limit_lines[] = {
    {"Maximum number of traits", 42},
    {"Maximum number of covariables", 19},
    {"Maximum number of fixed effects", 29},
    {"Maximum number of random effects", 7},
    {"Maximum number of extra effects", 9},
    {"Maximum number of RR control variables", 4},
    {"Maximum order of fit of RR effects (x traits)", max_rr_fit},
    {"Maximum number of columns in data file", 49},
    {"Maximum number of combinations of records/animal", 2999},
    {"Maximum number of values of control variables", 9999},
    {"Maximum number of animals", 1999999},
    {"Maximum number of equations in MMM", 7555666},
    {"Maximum number of non-zero elements in MMM", 2112345678},
    {"Maximum number of equations for iterative solution", 1511133200},
    {"Maximum number of animals for iterative solution", 399999800},
    {"Maximum number of additional covariance components", 40},
    {"Maximum number of additional genetic parameters", 120},
    {"Maximum number of \"pseudofix\" effect levels", 399},
    {"Maximum number of add. fixed effect dependencies", 499},
    {"Maximum number of rows in dense matrix inversion", 70000},
};

// Text padded with blanks to width columns (never cut).
std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// The help lines of the options the reader knows, ordered by name
// (without the leading hyphens; short options first).
std::vector<runopts::OptionHelp> help_lines() {
  std::vector<runopts::OptionHelp> lines;
  std::vector<const runopts::KnownOption*> entries;
  for (const runopts::KnownOption& o : runopts::known_options())
    if (!o.help.empty()) entries.push_back(&o);
  auto key = [](const runopts::KnownOption* o) {
    const std::string_view n = o->name;
    const std::size_t dashes = n.rfind("--", 0) == 0 ? 2 : 1;
    return std::pair<int, std::string_view>(dashes == 2 ? 1 : 0, n.substr(dashes));
  };
  std::stable_sort(entries.begin(), entries.end(), [&](auto* a, auto* b) { return key(a) < key(b); });
  for (const auto* o : entries) lines.insert(lines.end(), o->help.begin(), o->help.end());
  return lines;
}

}  // namespace

std::string runopts_listing() {
  // The form of an option from column 2, its text from column 28 (on a
  // line of its own below a form that would leave less than two blanks
  // before it).
  constexpr std::size_t text_column = 28;
  const std::string stars19(19, '*');
  std::string out = "\n";
  out += " Usage: tarsil [options] <parameter file>\n";
  out += "        tarsil --batch [options] <parameter file>  (no programmed pauses)\n";
  out += " The parameter file is the last argument (\".par\" is added to a short name\n";
  out += " without it); without one, \"tarsil.par\" is read. Options may also stand in a\n";
  out += " file \"RunOptions\" (one a line) and on a first line \"RUNOP <options>\" of the\n";
  out += " parameter file; the command line comes last. Values follow the option letters\n";
  out += " directly: <n> a number, <e> the exponent of a criterion 10**(-e); [..] may be\n";
  out += " left out. An option that is not known stops the run.\n";
  out += "\n";
  out += stars19 + "  Run time options recognised by TARSIL  " + stars19 + "\n";
  out += "\n";
  for (const runopts::OptionHelp& h : help_lines()) {
    std::string line(1, ' ');
    line += h.form;
    if (line.size() + 2 >= text_column) {
      out += line + "\n";
      line.clear();
    }
    line = pad(line, text_column - 1);
    line += h.text;
    out += line;
    out += '\n';
  }
  out += std::string(72, '*') + "\n";
  out += "\n";
  return out;
}

std::string param_limits_listing() {
  std::string out = "*********  Hard-coded program limits for \"TARSIL\"     ************\n";
  for (const auto& [label, value] : limit_lines) {
    // Label from column 2, "=" in column 54, the value in columns 55 to 66.
    const std::string number = std::to_string(value);
    std::string line(1, ' ');
    line += label;
    out += pad(line, 53);
    out += '=';
    out.append(12 - number.size(), ' ');
    out += number;
    out += '\n';
  }
  out += "\n";
  out += " All other limits on variables are set dynamically & essentially\n";
  out += " only limited by the amount of memory available\n";
  out += std::string(66, '*') + "\n";
  return out;
}

std::string lemon_text() {
  return "\n"
         " When the analysis hands you lemons, check the starting values,\n"
         " prune the pedigree and make lemonade.\n"
         "\n";
}

void print_runopts() {
  std::cout << runopts_listing();
  listing_done();
}

void print_param_limits() {
  std::cout << param_limits_listing();
  listing_done();
}

void print_lemon() {
  std::cout << lemon_text();
  listing_done();
}

}  // namespace tarsil
