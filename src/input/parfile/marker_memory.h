// The memory of a marker-effects run (--snpb): what the equations of its
// markers hold on either road the run takes (modes/snp/snp_blup.h), said
// as soon as the model block gives the order of fit of the marker effect,
// and checked before the run takes the store of the road it takes.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {

// The records of a marker-effects run go into the equations this many at a
// time (the batch of their columns).
inline constexpr std::int64_t marker_batch_records = 256;

// The equations of the markers, of neq equations in all (the markers' and
// the others'): the triangle by tiles (linalg/tile_triangle.h), about
// 4 neq^2 bytes, and the columns of a batch of the build, of nrec records
// at most.
std::uint64_t marker_road_bytes(std::int64_t neq, std::int64_t nrec = marker_batch_records);

// The equations of the records: the columns of nrec records over neq
// equations (8 bytes each), their covariance matrix in a triangle by
// tiles, the products of the neq - markers other equations with the
// markers (two matrices) and their block in full storage, and the rows of
// the markers' covariances in hand (256 of them at most).
std::uint64_t record_road_bytes(std::int64_t nrec, std::int64_t neq, std::int64_t markers);

// The rows of the markers' covariances the equations of the records form
// at once.
inline constexpr std::int64_t marker_covariance_rows = 256;

// A size in bytes as the screen says it: "39.4 MB" below a gigabyte,
// "1.68 GB" from there (of 1024^2 and 1024^3 bytes).
std::string bytes_said(std::uint64_t bytes);

// In a run of --snpb, at the model block: the line that says what the
// equations of the random effect of the largest order of fit (q
// coefficients, the marker effect, named with its RAN line by where) take
// on the road of the markers and per record on the road of the records
// (the equations of the other effects are not known yet).
void say_marker_memory(std::int64_t q, const std::string& effect, const std::string& where);

// Before the store of the road taken: the memory refusal (status 2,
// base/memory.h) when bytes more do not fit beside what the run holds,
// naming what.
void check_marker_memory(std::uint64_t bytes, const std::string& what);

}  // namespace tarsil
