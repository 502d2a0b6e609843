// Data-file access and the first scan of the data.
#pragma once

namespace tarsil {

// Checks that the data file is sorted by individual (and trait).
void chkdata_sorted();

// First pass over the data: counts, levels, means, variances and ranges.
void data_scan1st();

// Reads the whole data file into memory.
void read_rawdata();

}  // namespace tarsil
