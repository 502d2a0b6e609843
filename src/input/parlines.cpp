// Interim definitions of the parameter-line scanners (owned by run control).
#include "input/parlines.h"

#include "base/stops.h"
#include "main/trzroutines.h"
#include "state/errorlines.h"
#include "state/ppline.h"

namespace tarsil {

namespace {
// Columns count from 1, and one outside 1 to 90 or past the end of the string reads as blank, so
// the scanners need no check of the string's length.
char col(std::int32_t c) { return (c >= 1 && c <= 90 && c <= (std::int32_t)ppline.pline.size()) ? ppline.pline[c - 1] : ' '; }
std::int32_t trimmed_length() {
  auto e = ppline.pline.find_last_not_of(' ');
  return e == std::string::npos ? 0 : std::int32_t(std::min<std::size_t>(e + 1, 90));
}
}  // namespace

// Moves from the current word, or from a blank, to the next one. In "RAN pe 1" with i2 at 3 it
// gives 5 and 6. With no further word after the blanks, both become 91.
void next_var(std::int32_t& i1, std::int32_t& i2) {
  if (i2 > 90) return;
  if (i2 < 1) i2 = 1;
  if (col(i2) != ' ') {
    while (i2 <= 90 && col(i2) != ' ') ++i2;
    if (i2 > 90) {
      i2 = 91;
      return;
    }
  }
  i1 = i2;
  while (i1 <= 90 && col(i1) == ' ') ++i1;
  if (i1 > 90) {
    i1 = 91;
    i2 = 91;
    return;
  }
  i2 = i1;
  while (i2 <= 90 && col(i2) != ' ') ++i2;
  // A word that reaches column 90 also gets 91 as its end, so callers that need its last column
  // must cap i2.
  i2 = i2 > 90 ? 91 : i2 - 1;
}

// When only blanks follow, ifirst is i1 itself, so the result alone does not tell whether anything
// was found.
void first_char(std::int32_t i1, std::int32_t& ifirst) {
  std::int32_t tl = trimmed_length();
  for (std::int32_t c = std::max(i1, 1); c <= tl; ++c)
    if (col(c) != ' ') {
      ifirst = c;
      return;
    }
  ifirst = i1;
}

// Gives the last column of the word that starts at i1, for "END MODEL" 3 from column 1 and 9 from
// column 5. A blank at i1 gives i1 - 1.
void last_char(std::int32_t i1, std::int32_t& i2) {
  std::int32_t tl = trimmed_length();
  if (i1 > tl) {
    i2 = tl;
    return;
  }
  for (std::int32_t c = std::max(i1, 1); c <= tl; ++c)
    if (col(c) == ' ') {
      i2 = c - 1;
      return;
    }
  i2 = tl;
}

// Searches backwards, so with several # the last one counts; without one, iend is the end of the
// text.
void end_char(std::int32_t i1, std::int32_t& iend) {
  std::int32_t tl = trimmed_length();
  iend = tl;
  for (std::int32_t c = tl; c >= std::max(i1, 1); --c)
    if (col(c) == '#') {
      iend = c;
      return;
    }
}

// The first three columns are not searched; 0 means not found.
void find_char(char ch, std::int32_t& ipos) {
  std::int32_t tl = trimmed_length();
  ipos = 0;
  for (std::int32_t c = 4; c <= tl; ++c)
    if (col(c) == ch) {
      ipos = c;
      return;
    }
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Takes unsigned whole numbers only: a sign, point or comma in the word stops the run. No returns
// are needed after the errors because rdpar_err throws.
void next_digit(std::int32_t& i1, std::int32_t& i2, std::int32_t& ival) {
  next_var(i1, i2);
  if (i2 > 90) rdpar_err("Missing number !", 16);
  if (!is_digit(col(i1))) rdpar_err("Expect digit !", 14);
  long long v = 0;
  for (std::int32_t c = i1; c <= i2; ++c) {
    if (!is_digit(col(c))) rdpar_err("Something wrong parsing line !", 30);
    v = v * 10 + (col(c) - '0');
    // Tested after each digit, so v cannot overflow its wider type; 2147483647 passes, 2147483648
    // does not.
    if (v > 2147483647LL) rdpar_err("Something wrong parsing line !", 30);
  }
  ival = std::int32_t(v);
}

// Unlike last_char, gives the blank after the word, or 91 if there is none.
void end_var(std::int32_t i1, std::int32_t& i2) {
  for (std::int32_t c = std::max(i1, 1); c <= 90; ++c)
    if (col(c) == ' ') {
      i2 = c;
      return;
    }
  i2 = 91;
}

// Positions count from 1 and 0 means not found: '(' in "age(2)" gives 4. Blanks at the end are cut
// first, so a search for a blank finds only inner ones.
void findsym(std::string_view text, std::int32_t n, char c, std::int32_t& pos) {
  pos = 0;
  if (n <= 0) return;
  std::string_view t = text.substr(0, std::min<std::size_t>(text.size(), std::size_t(n)));
  auto e = t.find_last_not_of(' ');
  if (e == std::string_view::npos) return;
  t = t.substr(0, e + 1);
  auto p = t.find(c);
  if (p != std::string_view::npos) pos = std::int32_t(p + 1);
}

// c2 counts only after c1: '(' and '-' in "(18-80)" give 1 and 4, while a c2 that stands only
// before c1 leaves pos2 at 0.
void find2sym(std::string_view text, std::int32_t n, char c1, char c2, std::int32_t& pos1,
              std::int32_t& pos2) {
  pos1 = pos2 = 0;
  if (n <= 0) return;
  std::string_view t = text.substr(0, std::min<std::size_t>(text.size(), std::size_t(n)));
  auto e = t.find_last_not_of(' ');
  if (e == std::string_view::npos) return;
  t = t.substr(0, e + 1);
  auto p = t.find(c1);
  if (p == std::string_view::npos) return;
  pos1 = std::int32_t(p + 1);
  if (p + 1 >= t.size()) return;
  auto q = t.find(c2, p + 1);
  if (q != std::string_view::npos) pos2 = std::int32_t(q + 1);
}

// Changes the first n characters in place, and only a to z; other bytes stay as they are.
void capitalise(std::string& text, std::int32_t n) {
  for (std::int32_t i = 0; i < n && i < (std::int32_t)text.size(); ++i)
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = char(text[i] - 'a' + 'A');
}

// n limits how much of text is shown; 0 or less leaves the message empty.
void rdpar_err(const std::string& text, std::int32_t n) {
  std::string msg = text.substr(0, n > 0 ? std::min<std::size_t>(text.size(), std::size_t(n)) : 0);
  errorlines.errl(1) = (" ***** ERROR reading parameter file : " + msg).substr(0, 120);
  std::int32_t last = 1;
  if (errorlines.print_curline) {
    std::string cur = ppline.pline;
    auto e = cur.find_last_not_of(' ');
    cur = e == std::string::npos ? std::string() : cur.substr(0, e + 1);
    errorlines.errl(2) = (" Current line : \"" + cur + "\"").substr(0, 120);
    last = 2;
  }
  write_errlines(1, last, true);
  // Never returns to the caller, which the scanners above rely on.
  throw ProgrammedStop("exit");
}

}  // namespace tarsil
