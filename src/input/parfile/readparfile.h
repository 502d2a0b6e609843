// The parameter-file reader.
//
// read_parfile reads the parameter file named by filenames.parfile into the
// state blocks (model, numbers, datafile, filenames, options, ...) and checks
// it for completeness and consistency before any data are read. Every error
// in the file ends the run with the reader's message (tarsil::ProgrammedStop).
//
// The line reader (get_pline, conti_line, get_nextvar) delivers the file line
// by line into ppline.pline; the other readers of the parameter-file language
// (special blocks, pooling) use it too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarsil {

void read_parfile();

// The largest number of traits times the order of fit of a random
// regression: a joint matrix of two effects of that size, of order twice
// that, is addressed in its upper triangle by 4-byte positions. Any
// smaller order takes as much memory as its matrices and equations need.
inline constexpr std::int32_t max_rr_fit = 32767;

// Delivers the next significant line into ppline.pline; status 0 on success,
// non-zero at the end of the file or on a read error.
void get_pline(std::int32_t& status);
// Reads the continuation line of an item list; its first item becomes current.
// `missing`, when given, says what the line would have held and what to
// give: it follows the stop at the end of the file.
void conti_line(std::string_view missing = {});
// Stops the run: the current line is longer than the 90 columns that are
// read, and what lies past them was needed (or an item was cut).
[[noreturn]] void line_too_long();
// Moves to the next item and reads it: kind "I4" integer, "R8" real, "CH" text
// (the first nchar characters of vvar). Stops with a message naming `name`.
void get_nextvar(std::string_view kind, std::int32_t& i1, std::int32_t& i2, std::int32_t& ivalue,
                 double& rvalue, std::string& vvar, std::int32_t nchar, bool upcase,
                 std::string_view name, std::int32_t nname);

// Pseudo-family covariance matrices of the pooling runs: all set to identity.
void set_pseucov();
// Stops the run when a random effect's pseudo-family matrix has an eigenvalue
// below -numbers.eigzer.
void check_pseucov();

}  // namespace tarsil
