/*
 * Finds symbols in short texts by position counted from 1, with 0 for not found, and upper-cases
 * text in place. The three searches first cut the text to its used length and then scan it left to
 * right, each later symbol being sought only behind the one before it.
 */
#include "input/parfile/parlines.h"

#include <algorithm>

#include "base/stops.h"
#include "services/trzroutines.h"

namespace tarsil {

namespace parlines {

// Length of the first nlen characters of name without trailing blanks.
std::int32_t searched_length(std::string_view name, std::int32_t nlen) {
  // A length that is negative or beyond the text is brought into range first, so the index below
  // stays inside name; an all-blank text gives 0.
  std::int32_t n = std::min<std::int32_t>(std::max(nlen, 0), static_cast<std::int32_t>(name.size()));
  while (n > 0 && name[static_cast<std::size_t>(n) - 1] == ' ') --n;
  return n;
}

// Position of the first symbol in name(from..n), 0 when there is none.
std::int32_t first_after(std::string_view name, std::int32_t from, std::int32_t n, char symbol) {
  for (std::int32_t i = from; i <= n; ++i) {
    if (name[static_cast<std::size_t>(i) - 1] == symbol) return i;
  }
  return 0;
}

}  // namespace parlines

void findsym(std::string_view name, std::int32_t nlen, char symbol, std::int32_t& ipos) {
  const std::int32_t n = parlines::searched_length(name, nlen);
  ipos = parlines::first_after(name, 1, n, symbol);
}

void find2sym(std::string_view name, std::int32_t nlen, char symbol, char symbol2, std::int32_t& ipos,
              std::int32_t& ipos2) {
  const std::int32_t n = parlines::searched_length(name, nlen);
  ipos = parlines::first_after(name, 1, n, symbol);
  // Starting one past ipos lets both symbols be the same: two commas in "a,b,c" give 2 and 4.
  // Without the test, a missing first symbol would restart the search at position 1.
  ipos2 = ipos > 0 ? parlines::first_after(name, ipos + 1, n, symbol2) : 0;
}

void find3sym(std::string_view name, std::int32_t nlen, char symbol, char symbol2, char symbol3,
              std::int32_t& ipos, std::int32_t& ipos2, std::int32_t& ipos3) {
  const std::int32_t n = parlines::searched_length(name, nlen);
  ipos = parlines::first_after(name, 1, n, symbol);
  ipos2 = ipos > 0 ? parlines::first_after(name, ipos + 1, n, symbol2) : 0;
  ipos3 = ipos2 > 0 ? parlines::first_after(name, ipos2 + 1, n, symbol3) : 0;
}

void capitalise(std::string& text, std::int32_t n) {
  const std::size_t count = std::min<std::size_t>(text.size(), static_cast<std::size_t>(std::max(n, 0)));
  for (std::size_t i = 0; i < count; ++i) {
    // Other characters, accented letters included, stay as they are, and the length of the text
    // does not change.
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
  }
}

}  // namespace tarsil
