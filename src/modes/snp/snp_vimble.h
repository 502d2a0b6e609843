// SNP analyses (run option --tolp): the equations without the SNP
// covariables are built and factorised once; each QTL (one column of allele
// counts per SNP covariable) then gets its rows of the equations, the factor
// is completed by them and the small system of its SNP equations solved.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {

// Fits each QTL of the allele-count file in turn and appends its estimates
// to QTLSolutions.dat. Ends the run.
void snp_vimble();

// The rows of the current QTL's SNP equations (snp_analyses.xdense and the
// SNP right-hand sides of sparse.xrhs) from one pass over the recoded data
// with the SNP covariables replaced by the QTL's centred counts.
void build_mmm_part();
// The pass over the subjects of build_mmm_part.
void mmm_data_muv_part();
// The couplings of the current subject's equations with the SNP equations,
// from the subject block into snp_analyses.xdense.
void qhq2mmm_part();

// Replaces rows 1..nsrow1 of every column of snp_analyses.xdense by the
// solution y of L11 y = column (the rows of L21), with L11 in the sparse
// store or, for dense equations, in densemme.zhzfull.
void complete_cholfact();

namespace snpvimble {
// The QTL being read: its name (20 characters) and note (14 characters).
struct QtlLabel {
  std::string name = std::string(20, ' ');
  std::string note = std::string(14, ' ');
};
// Opens the allele-count file of the layout snp_analyses.qtlreal and
// allocates the arrays of one QTL.
void setup_allelcounts();
// Reads the next QTL's n columns; nread = n, or 0 when no QTL is left. A
// QTL cut short by the end of the file, or a value that cannot be read,
// stops the run.
void get_allelcounts(std::int32_t n, std::int32_t& nread, QtlLabel& label);
// Closes the allele-count file.
void close_allelcounts();
}  // namespace snpvimble

}  // namespace tarsil
