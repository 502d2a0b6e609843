// Access to the data file: the one way in which every pass over the raw data
// opens, rewinds and reads it, record by record, from the text file or from
// the copy held in memory (read_rawdata).
//
// A pass:
//   open_datfile(1);                    // or rewind_datfile(1) on an open unit
//   std::int32_t iq = 1;
//   bool llskip, endfil;
//   for (;;) {
//     getrec_dvec(dvec, mcol, 1, datafile.ndatrec, datafile.ndatsub, iq, llskip, endfil);
//     if (endfil) break;
//     if (llskip) continue;
//     ... use dvec, iq ...
//     if (options.nreconly && datafile.ndatsub == datafile.nr_only) break;
//   }
//   close_datfile(1);
//
// The record vector dvec (elements 1..mcol, mcol = datfile_mcol()) is owned
// by the pass; its elements are the data-column numbers of the parameter
// file. One line of the file is one record: a record line with too few
// values, a value that is not a number or a trait number that is not valid
// stops the run with a message that names the file, the line and the item.
#pragma once

#include <cstdint>

#include "base/array.h"
#include "base/freereader.h"

namespace tarsil {

// Length of the record vector: the largest entry of datafile.ndatcol.
std::int32_t datfile_mcol();

// Sets datafile.ndatrec and datafile.ndatsub to 0; unless the records are
// held in memory, opens the data file on the unit and leaves it at the first
// record after the header lines (counted at the first opening of the run).
void open_datfile(std::int32_t iunit);

// Unless the records are held in memory, returns the unit to the first
// record after the header lines; sets datafile.ndatrec and datafile.ndatsub
// to 0.
void rewind_datfile(std::int32_t iunit);

// Closes the data file on the unit (nothing when it is not open).
void close_datfile(std::int32_t iunit);

// Rewinds the data file on the unit and reads past its first nskip non-blank
// lines; end of file before that stops the run.
void skip_firstn(std::int32_t iunit, std::int32_t nskip);
// The same on a reader that the caller has just opened (or reopened to
// rewind it), for other files with header lines.
void skip_firstn(base::FreeReader& in, std::int32_t nskip);

// Delivers the next record into dvec(1..mcol) with its analysis trait number
// iq; llskip marks a record the pass must ignore, endfil the end of the data
// (dvec then holds nothing usable and the counters are unchanged). nrec and
// nsub are datafile.ndatrec and datafile.ndatsub.
void getrec_dvec(base::Vec<double>& dvec, std::int32_t mcol, std::int32_t iunit,
                 std::int32_t& nrec, std::int32_t& nsub, std::int32_t& iq, bool& llskip,
                 bool& endfil);

// Common report of a failed data-file access, after the nlines lines that
// the caller has put into the message buffer: ierr 0 file missing, 1 open
// failed, 2 read error (with the records read successfully, nrec). Stops the
// run.
[[noreturn]] void data_err(std::int32_t ierr, std::int32_t nrec, std::int32_t nlines);

}  // namespace tarsil
