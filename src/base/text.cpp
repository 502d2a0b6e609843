/*
 * Trims, compares, pads and checks texts, prints reals for messages and wraps long message lines.
 * Comparison, width checks and wrapping all go through trim_right, so they agree on which trailing
 * characters do not count. Each check_ routine asks its yes-or-no partner first and throws
 * ProgrammedStop with the finished message when the answer is no. The trimming routines return
 * views into the caller's characters, which must outlive them; no state is kept between calls.
 */
#include "base/text.h"

#include <cstdio>
#include <cstring>

#include "base/stops.h"

namespace tarsil::base {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

std::string_view trim_right(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && is_blank(text[n - 1])) --n;
  return text.substr(0, n);
}

std::string_view trim(std::string_view text) {
  text = trim_right(text);
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  return text.substr(i);
}

bool same_text(std::string_view a, std::string_view b) { return trim_right(a) == trim_right(b); }

std::string upper(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string lower(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string pad(std::string_view text, std::size_t width) {
  std::string s(text.substr(0, width));
  s.resize(width, ' ');
  return s;
}

std::string system_reason(int err) {
  // The reason is copied into a string at once, since a later strerror call may overwrite its
  // buffer.
  return err != 0 ? std::string(std::strerror(err)) : std::string("the system gave no reason");
}

std::string blanks_for_tabs(std::string text) {
  for (char& c : text)
    if (c == '\t') c = ' ';
  return text;
}

bool fits(std::string_view text, std::size_t width) { return trim_right(text).size() <= width; }

void check_fits(std::string_view text, std::size_t width, std::string_view what) {
  if (fits(text, width)) return;
  throw ProgrammedStop(std::string(what) + " \"" + std::string(trim_right(text)) +
                       "\" is longer than the " + std::to_string(width) +
                       " characters allowed");
}

bool is_safe_file_component(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    // Where char is signed, a byte above 0x7f would compare as negative and pass for a control
    // character; unsigned, the bytes of accented letters are accepted.
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

void check_safe_file_component(std::string_view name, std::string_view what) {
  if (is_safe_file_component(name)) return;
  throw ProgrammedStop(std::string(what) + " \"" + std::string(name) +
                       "\" cannot be part of a file name: it may not be empty, hold \"/\" or "
                       "\"\\\" or control characters, or begin with \".\"");
}

bool ends_lines_with_cr_only(std::string_view line) {
  const std::size_t cr = line.find('\r');
  // Looking from the first carriage return is enough: "a\r" from a CR LF file has only blanks from
  // there on, "a\rb" does not.
  return cr != std::string_view::npos && !trim(line.substr(cr)).empty();
}

std::string printed(const char* layout, double x) {
  char text[64];
  std::snprintf(text, sizeof text, layout, x);
  return text;
}

std::string four_digits(double x) { return printed("%.4g", x); }

std::vector<std::string> wrap_line(std::string_view line, std::size_t width) {
  line = trim_right(line);
  // Width 0 must leave here, since the loop below would have no room to take a character and would
  // never end.
  if (line.size() <= width || width == 0) return {std::string(line)};
  std::size_t indent = 0;
  while (indent < line.size() && line[indent] == ' ') ++indent;
  // Further pieces take the indentation and three blanks; a width that
  // leaves them no room for text takes none.
  std::string lead(indent + 3 < width ? indent + 3 : 0, ' ');
  std::vector<std::string> pieces;
  std::string_view rest = line;
  std::string prefix;
  bool quoted = false;  // rest begins within a quoted text (one longer than a piece was cut)
  while (prefix.size() + rest.size() > width) {
    // At least 1, because lead is always shorter than width, so each round takes something from
    // rest.
    const std::size_t room = width - prefix.size();
    // The last blank within the room that has text before it in this
    // piece, outside double quotes where there is one: a quoted text (an
    // example line to give, a name) stays whole on one line where it fits.
    std::size_t cut = std::string_view::npos, cut_in_quotes = std::string_view::npos;
    bool in = quoted;
    bool text_before = false;
    // The scan includes position room itself, since a blank there is dropped and needs no space:
    // "alpha beta gamma" at width 10 is cut at b = 10 into "alpha beta" and "   gamma". The loop
    // condition makes rest longer than room, so rest[room] exists.
    for (std::size_t b = 0; b <= room; ++b) {
      if (rest[b] == ' ' && text_before) (in ? cut_in_quotes : cut) = b;
      if (rest[b] == '"') in = !in;
      if (rest[b] != ' ') text_before = true;
    }
    if (cut == std::string_view::npos) cut = cut_in_quotes;
    std::size_t taken;
    if (cut == std::string_view::npos) {
      pieces.push_back(prefix + std::string(rest.substr(0, room)));
      taken = room;
    } else {
      pieces.push_back(prefix + std::string(trim_right(rest.substr(0, cut))));
      taken = cut + 1;
    }
    // The scan may have passed quotes beyond the cut, so its own flag cannot be carried over; only
    // the quotes in the part taken are counted.
    for (std::size_t b = 0; b < taken; ++b)
      if (rest[b] == '"') quoted = !quoted;
    rest.remove_prefix(taken);
    // The first piece has no prefix because its indentation is still part of rest.
    prefix = lead;
  }
  pieces.push_back(prefix + std::string(rest));
  return pieces;
}

}  // namespace tarsil::base
