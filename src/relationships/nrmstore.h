// Stored relationship inverses (one file per relationship matrix and kind of
// inverse), their in-memory copy, the reuse test of a stored inverse, and
// the inbreeding file.
//
// A stored inverse is a record file:
//   1: nanim, identity of animal 1, identity of animal nanim, sire-model
//      flag (4-byte logical), the covariance code (4 characters), and a
//      64-bit checksum of the whole analysis the inverse belongs to (see
//      nrm_checksum);
//   2: number of elements nnrm, log determinant of the relationship matrix;
//   3: the diagonal records (nanim reals);
//   then nnrm records of column, row, value: the lower triangle by rows,
//   columns ascending within a row.
// It is written under a temporary name and renamed into place. A stored
// file is reused only when every record fits the analysis: the header and
// checksum agree, every count and index lies in range and the element
// records are in order.
#pragma once

#include "relationships/kept_files.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "base/array.h"
#include "base/records.h"

namespace tarsil {

// Kind of a pedigree-based inverse from the covariance code: "NRM"
// autosomal, "SEX" X-linked, "HIN" the pedigree part of H.
std::string nrm_kind(std::string_view code);

// Name of the stored inverse of relationship matrix k of the given kind:
// filenames.nrmfile ("nrminverse.bin") with its tenth character replaced by
// the decimal digits of k, followed, for kinds other than "NRM", by a
// letter of the kind ("x" X-linked, "h" pedigree part of H). So matrix 3
// reads nrminvers3.bin, matrix 12 nrminvers12.bin and the X-linked inverse
// of matrix 3 nrminvers3x.bin; different matrices and kinds never share a
// name.
std::string nrm_file_name(std::int32_t k, std::string_view kind);

// Checksum of what the inverse of relationship matrix k of this kind
// depends on: animals, identities, parents, sex codes (X-linked), given
// inbreeding, the sire model, dosage compensation, pseudo-fixed levels.
std::int64_t nrm_checksum(std::int32_t k, std::string_view kind);

// Stores the inverse in the row linked list with nnrminverse.nrmdiag,
// nnrminverse.nnrm and nnrminverse.detl: into column corcol(irand) of the
// in-memory copy when geninverse.nrmcore(irand), otherwise into the file
// nnrminverse.nrmname(irand). Sets geninverse.nnginv(irand) and
// geninverse.detginv(irand); releases the list and nrmdiag. iunit is kept
// for the callers and not used. With kept given, the file is not written
// but appended there with the list and the values it needs (the list is
// released all the same).
void write_nrm(std::int32_t iunit, std::int32_t irand, std::int32_t nanim, std::int32_t k, KeptFiles* kept = nullptr);

// Reuse test of the stored inverse of random effect irand (relationship
// matrix k): match is true when the file exists and fits the analysis to
// its end; then nnrminverse.nnrm and nnrminverse.detl hold its values.
// A file that is there but does not fit is announced in one line.
void check_nrmhead(bool& match, std::int32_t k, std::int32_t irand);

// Loads the accepted stored inverse of random effect irand into its column
// of the in-memory copy; sets geninverse.detginv(irand), nnrminverse.nnrm
// and nnrminverse.detl.
void read_nrmcore(std::int32_t irand, std::int32_t k, std::int32_t nanim);

// Writes the inbreeding file filenames.inbrdfile.
void write_inbreed_file();

namespace nrmstore {
// The file of the stored inverse of random effect irand (matrix k).
std::string file_of(std::int32_t irand, std::int32_t k);
}  // namespace nrmstore

// Opens the stored inverse of random effect irand and reads its two header
// records; k below 1 is replaced by the effect's matrix. Returns the reader
// positioned at the diagonal record, or at the first element record with
// skip_diagonal.
base::RecordReader open_nrm44(std::int32_t irand, std::int32_t& k, std::int32_t& nnrm, double& detl,
                              bool skip_diagonal);

// The first n diagonal records of the inverse of random effect irand, from
// memory or from its file.
void get_nrmdiag(std::int32_t irand, std::int32_t n, double* diag);

namespace nrmstore {
// The array holds rows 1..n of column k.
bool has_column(const base::Mat<std::int32_t>& m, std::int32_t n, std::int32_t k);
}  // namespace nrmstore

}  // namespace tarsil
