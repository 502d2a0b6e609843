// State block pedigreelist: the pedigree settings the parameter file gives.
// (The pedigree subsystem adds its own fields.)
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct PedigreelistBlock {
  std::int32_t nidin = 3;  // columns per pedigree record
  bool inbrpredef = false, sexpredef = false, dosage = false, dose_ainv = false;
  std::int32_t ivarinbr = 0, ivarsex = 0;
  double dc_gamma = 0.0;
  double mf_gamma1 = 0.0;  // METAFOU value
  std::int32_t nmfou = 0;  // number of metafounders
  // Gamma matrix of the metafounders and its lower Cholesky factor
  // (replaced by the lower triangle of the inverse of gamma when the
  // inverse is built).
  base::Mat<double> mfgamma{"mfgamma"};
  base::Mat<double> lgamma{"lgamma"};

  // Layout of a labelled count line of the summary files.
  std::string fmt = "(1x,a,t45,1h=,i10)";
  // Layout of a record of the reduced pedigree file.
  std::string fmt2 = "(10i16)";
  // Header lines ("#" in column 1) of the current pedigree file: counted
  // (and the file checked) once, skipped at every opening and rewinding.
  bool pheadset = false;
  std::int32_t nskip_precs = 0;
  // A checksum of the records of the pedigree file as the run was given it
  // (taken by its check, before any reduction): the identity of the
  // pedigree that the best point carries. 0 before.
  std::uint64_t pedfile_sum = 0;
  // The pedigree reduction has checked the pedigree file for animals given
  // more than once and noted the records that repeat an earlier one.
  bool repeats_noted = false;
  // The parent codes -1 of the pedigree file, read as unknown parents, have
  // been noted (once a run).
  bool minus_ones_noted = false;
  // The pedigree file the user gave, when the run reads the reduced copy
  // that it wrote (filenames.pedfile then names the copy), with its header
  // lines: a message on a record of the copy names the user's file and
  // line. Empty while the run reads the user's own file.
  std::string reduced_from;
  std::int32_t reduced_from_nskip = 0;

  // Sorted identity list: idvec(0) = numbers.ibig, idvec(1..numbers.nanim)
  // the distinct identities ascending; the running numbers of sire and dam
  // (dam column: maternal grandsire in a sire model), of the maternal
  // grand-dam (SIRE+MGD), sex codes (+SEX) and inbreeding given (+INBR).
  base::Vec<std::int32_t> idvec{"idvec"};
  base::Vec<std::int32_t> jdvec{"jdvec"};
  base::Vec<std::int32_t> kdvec{"kdvec"};
  base::Vec<std::int32_t> ldvec{"ldvec"};
  base::Vec<std::int32_t> jsex{"jsex"};
  base::Vec<double> jnbreed{"jnbreed"};

  // Relationship matrix of each random effect, and animals per matrix.
  base::Vec<std::int32_t> iranno{"iranno"};
  base::Vec<std::int32_t> nannew{"nannew"};
  // (row, relationship matrix): identity, rows of sire and dam (0 unknown
  // or pruned), maternal grand-dam, sex code and inbreeding given, rows
  // 1..nannew(k) of column k.
  base::Mat<std::int32_t> idwec{"idwec"};
  base::Mat<std::int32_t> jdwec{"jdwec"};
  base::Mat<std::int32_t> kdwec{"kdwec"};
  base::Mat<std::int32_t> ldwec{"ldwec"};
  // Per random effect: metafounders given with its general inverse.
  base::Vec<std::int32_t> nnmf{"nnmf"};
  base::Mat<std::int32_t> jwsex{"jwsex"};
  base::Mat<double> jwinbr{"jwinbr"};
};
inline PedigreelistBlock pedigreelist;

}  // namespace tarsil
