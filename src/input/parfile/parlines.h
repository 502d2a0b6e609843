// Symbol search in short texts, upper-casing, and the error stop of the
// parameter-file reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "services/trzroutines.h"

namespace tarsil {

// ipos := position (from 1) of the first symbol among the first nlen
// characters of name, trailing blanks excluded; 0 when there is none.
void findsym(std::string_view name, std::int32_t nlen, char symbol, std::int32_t& ipos);

// As findsym for symbol; ipos2 := position of the first symbol2 after ipos
// (0 when ipos is 0 or there is none).
void find2sym(std::string_view name, std::int32_t nlen, char symbol, char symbol2, std::int32_t& ipos,
              std::int32_t& ipos2);

// As find2sym; ipos3 := position of the first symbol3 after ipos2 (0 when
// ipos2 is 0 or there is none).
void find3sym(std::string_view name, std::int32_t nlen, char symbol, char symbol2, char symbol3,
              std::int32_t& ipos, std::int32_t& ipos2, std::int32_t& ipos3);

// Upper-cases the letters a to z among the first n characters of text.
void capitalise(std::string& text, std::int32_t n);

// The parameter-file error stop rdpar_err lives with the run services
// (services/trzroutines.h): the column scanners there stop through it too.

}  // namespace tarsil
