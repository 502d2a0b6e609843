// State block datafile: layout of the data file as the parameter file gives it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/array.h"
#include "base/freereader.h"

namespace tarsil {

struct DatafileBlock {
  base::Vec<std::int32_t> ndatcol{-1, 42, "ndatcol"};       // columns per record type
  base::Mat<std::string> colname{49, 42, "colname"};        // (column, record type)
  base::Mat<std::int32_t> mlevels{49, 42, "mlevels"};       // levels given, -1 none
  base::Mat<std::int32_t> colline{49, 42, "colline"};       // line of the parameter file naming it, 0 none
  base::Vec<std::int32_t> missvalue{42, "missvalue"};       // missing-value code per trait
  base::Vec<std::int32_t> iq_newno{-1, 42, "iq_newno"};     // data-file code -> trait
  base::Vec<std::int32_t> iq_oldno{-1, 42, "iq_oldno"};     // trait -> data-file code
  bool renumber_iq = false;
  // The traits are traits iq_oldno of a larger analysis whose records hold
  // all traits on one line (renumbered trait lines under MODEL EQ): the
  // records stay one a line, the analysis is one of a subset of traits.
  bool subset_of_traits = false;
  std::int32_t rrc_minval = 0, rrc_maxval = 0;
  // Settings of the run options.
  std::int32_t nd1print = 0;  // interval, in records, of progress lines over the data file
  std::int32_t nr_only = 0;   // number of leading data records to use; 0 = all
  bool dheadset = false;      // the leading "#" lines of the data file have been counted
  bool extra_said = false;    // the lines with values after the last column have been said

  // ---- The passes over the data file
  std::int32_t nskip_drecs = 0;  // header lines ("#" in column 1) before the first record
  bool dataheader = false;       // the data file has header lines
  std::int32_t ndatrec = 0;      // records read in the current pass
  std::int32_t ndatsub = 0;      // records accepted in the current pass
  std::int64_t ndatline = 0;     // line of the file of the record read last (0: held in memory)
  // What the first scan read: the number of records used (those no pass
  // skips) and a checksum of their values, which the best point carries in
  // the identity of its data.
  std::int64_t scanned_records = 0;
  std::uint64_t scanned_checksum = 0;
  // The data file open on each unit (opened by open_datfile, closed by
  // close_datfile).
  std::map<std::int32_t, base::FreeReader> units;
  // The units read from the copy of the data file held in memory (while the
  // set-up holds it: hold_datfile_text): the next record of each.
  std::map<std::int32_t, std::int64_t> held_units;
  // The lines of the current pass on each unit that hold values after the
  // last column of their record: how many, and of the first of them its
  // line, the number of such values, the columns of its record and whether
  // a comma stands between two digits on it.
  struct AfterLastColumn {
    std::int64_t lines = 0, first_line = 0;
    std::int32_t first_values = 0, columns = 0;
    bool comma = false;
  };
  std::map<std::int32_t, AfterLastColumn> after_last;
};
inline DatafileBlock datafile;

}  // namespace tarsil
