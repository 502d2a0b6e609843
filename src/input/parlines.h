// Scanners over the current parameter-file line and the reader's error stop.
// (Interim declarations: run control owns the scanners, findsym/find2sym and
// capitalise/rdpar_err; the line reader itself is in input/readparfile.h.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarsil {

// Column scanners over ppline.pline (90 columns, 91 = no further item).
void next_var(std::int32_t& i1, std::int32_t& i2);
void first_char(std::int32_t i1, std::int32_t& ifirst);
void last_char(std::int32_t i1, std::int32_t& i2);
void end_char(std::int32_t i1, std::int32_t& iend);
void find_char(char ch, std::int32_t& ipos);
bool is_digit(char ch);
void next_digit(std::int32_t& i1, std::int32_t& i2, std::int32_t& ival);
void end_var(std::int32_t i1, std::int32_t& i2);

// Character searches in the first n characters of text, trailing blanks dropped.
void findsym(std::string_view text, std::int32_t n, char c, std::int32_t& pos);
void find2sym(std::string_view text, std::int32_t n, char c1, char c2, std::int32_t& pos1,
              std::int32_t& pos2);

// Upper-cases the letters a-z among the first n characters of text.
void capitalise(std::string& text, std::int32_t n);
// The parameter-file error stop: message and (when enabled) the current line.
[[noreturn]] void rdpar_err(const std::string& text, std::int32_t n);

}  // namespace tarsil
