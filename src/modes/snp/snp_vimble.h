// SNP analyses (run option --tolp): the equations without the SNP
// covariables are built and factorised once; each QTL (one column of allele
// counts per SNP covariable) then gets its rows of the equations, the factor
// is completed by them and the small system of its SNP equations solved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"

namespace tarsil {

// Fits each QTL of the allele-count file in turn and appends its estimates
// to QTLSolutions.dat. Ends the run.
void snp_vimble();

namespace snpvimble {
// One QTL of a batch that shares a pass over the recoded data: its allele
// counts and their means, the SNP right-hand sides (equations
// nsrow1+1..nsrow2) and the block of the covariables. build_mmm_parts swaps
// them with the state blocks while it works on the QTL, so every QTL gets
// the very sums a pass of its own gives.
struct QtlRows {
  base::Mat<std::int32_t> iqtl{"iqtl"};
  base::Mat<double> rqtl{"rqtl"};
  base::Vec<double> qtlmean{"qtlmean"};
  base::Mat<double> xhx{"xhx"};
  std::vector<double> rhs;
};

// The SNP rows of a batch (the columns of snp_analyses.xdense of every QTL)
// side by side: row i (1..nsrow2) holds `width` values, QTL b's SNP
// equation e (nsrow1+1..nsrow2) at b*(nsrow2-nsrow1) + e-nsrow1-1. A
// subject's couplings and a sweep of the factor then touch one stretch of
// memory for all QTLs of the batch.
struct BatchRows {
  std::int64_t width = 0;  // QTLs of the batch times SNP equations
  std::vector<double> rows;
  double& at(std::int32_t i, std::int64_t c) { return rows[static_cast<std::size_t>((i - 1) * width + c)]; }
};
}  // namespace snpvimble

// The rows of each QTL's SNP equations of the batch from one pass over the
// recoded data, with the SNP covariables replaced by the QTL's centred
// counts (into rows, and each QTL's rhs). The recoded data of a subject are
// read and its residual and design set up once for all QTLs of the batch.
void build_mmm_parts(std::vector<snpvimble::QtlRows>& batch, snpvimble::BatchRows& rows);
// Copies the columns of QTL b of the batch into snp_analyses.xdense.
void take_qtl_rows(const snpvimble::BatchRows& rows, std::size_t b);
// The rows of the current QTL (snp_analyses.iqtl or rqtl) into
// snp_analyses.xdense and the SNP right-hand sides of sparse.xrhs: a batch
// of one.
void build_mmm_part();
// The couplings of the current subject's equations with the SNP equations,
// from the subject block into snp_analyses.xdense.
void qhq2mmm_part();

// Replaces rows 1..nsrow1 of every column of the batch by the solution y of
// L11 y = column (the rows of L21), with L11 in the sparse store or, for
// dense equations, in densemme.zhzfull. The factor is swept once for all
// columns; each column gets the operations of a sweep of its own, in the
// same order.
void complete_cholfact_batch(snpvimble::BatchRows& rows);
// The same for the columns of snp_analyses.xdense.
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
