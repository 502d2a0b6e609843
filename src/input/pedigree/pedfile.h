// Access to the pedigree file: opening past its header lines, the one-time
// check of its identity columns, rewinding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/freereader.h"

namespace tarsil {

// Opens the file named in filenames.pedfile and leaves the next read at the
// first line after its header lines ("#" in column 1, blank lines passed).
// The first opening of a file (pedigreelist.pheadset false) counts the
// header lines into pedigreelist.nskip_precs and checks the file. Every
// failure stops the run. The unit number is that of the callers (1); only
// one pedigree file is open at a time.
void open_pedfile(std::int32_t unit);

// Returns the open pedigree file to the first line after the header lines.
void rewind_pedfile(std::int32_t unit);

// Closes the pedigree file (nothing happens when it is not open).
void close_pedfile(std::int32_t unit);

// The open pedigree file; stops when none is open.
base::FreeReader& pedfile_unit();

// Checks that the first three values of every record read as 4-byte
// integers, from the first record to the first blank line; the first
// record that fails stops the run with a diagnosis. Called by open_pedfile.
void check_pedfile(std::int32_t unit);

namespace pedfile {

// A free-format message line: a blank, the text, and each integer
// right-aligned in 12 characters.
std::string free_line(std::string_view text, std::initializer_list<long long> values = {});

}  // namespace pedfile

}  // namespace tarsil
