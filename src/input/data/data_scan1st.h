// The data order check, the first scan of the data and the raw data held in
// memory.
#pragma once

namespace tarsil {

// Checks that the data file holds the records of each individual together
// and, within an individual, in non-decreasing order of trait number; then
// judges the share of repeated records of each trait (RepeatedRecordCounts).
void chkdata_sorted();

// First pass over the data: subjects and records per subject, level code
// lists, means, deviations and ranges, codes of pedigree-based effects
// checked against the identity lists.
void data_scan1st();

// The standard deviations of a trait's records that the analysis takes, of
// the records as given and of records scaled by weights before the analysis:
// beyond them the run stops, saying what to give.
inline constexpr double least_trait_sd = 1e-4, greatest_trait_sd = 1e7;

// Reads the accepted records of the data file into memory; every later pass
// then reads them from there.
void read_rawdata();

// Random-regression analyses, at the end of the first scan: the class of
// measurement-error variance of every level of the measurement-error control
// variable (model.me_runno), then the basis-function matrices (phimatrix).
void mm2ages();

}  // namespace tarsil
