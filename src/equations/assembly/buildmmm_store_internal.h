// The store of the equations: what its elements and the places kept of
// the subjects' blocks (buildmmm_store.cpp) share with the data passes that
// add the blocks (buildmmm_passes.cpp).
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "equations/assembly/mmmrows.h"

namespace tarsil::mmmstore {

// What a data pass notes of each subject's block while it scatters it:
// the places in the store of the block's covariable rows (-1: the
// covariable is not in the system) and of its pairs of equations, in the
// order they are added, each pair with its two columns of the block (0:
// the pattern has no place for the pair). A place is noted whether or not
// the block's value is 0 in this pass.
struct BlockNotes {
  std::vector<std::int64_t>& places;
  std::vector<std::uint64_t>& columns;
};

// Every data pass scatters the blocks of the same subjects, of the same
// equations, to the same places of the store; only the values change. So a
// pass of one thread notes the places of each block (BlockNotes) and the
// later passes add each value to its noted place: no subscripts of the
// store searched. The places receive their values in the order of the
// subjects, as before, so the sums are the same to the last bit. The notes
// are kept while the pattern of the store is unchanged and the subject has
// the same equations, and only where they fit (kept_places_fit).
struct SubjectPlaces {
  std::uint64_t key = 0;
  double room = 0.0;     // the room for the notes, read as the noting pass starts
  bool kept = false;     // the notes below hold for key
  bool noting = false;   // this pass notes them
  std::uint64_t too_large = 0;  // the key whose notes did not fit: no pass notes them again
  std::vector<std::int64_t> eq_start, place_start, column_start;  // per subject (from 0), and one more
  std::vector<std::int32_t> eqs;
  std::vector<std::int64_t> places;
  std::vector<std::uint64_t> columns;
  void clear() {
    kept = noting = false;
    eq_start = {};
    place_start = {};
    column_start = {};
    eqs = {};
    places = {};
    columns = {};
  }
};
extern SubjectPlaces subject_places;

// How a data pass goes with the notes of the subjects' places.
enum class PassNotes { none, use, noting };

// The number of an ordered row before the ordering, for messages.
std::int32_t original_of(std::int32_t r);

// Adds the block q (column i of the subject's equation jv[i - 1] at
// q + (i - 1) * ld) to the store, only columns first..last; see the
// definition.
void scatter_block(std::int32_t nrgg, const std::int32_t* jv, const double* q, std::int64_t ld, bool lhalf,
                   std::int32_t first, std::int32_t last, bool quiet, bool& redo, BlockNotes* notes = nullptr);
// Adds subject isubj's block through its noted places, in columns lo..hi;
// false where the block is not the one noted.
bool scatter_noted(const SubjectPlaces& sp, std::int32_t isubj, std::int32_t nrgg, const std::int32_t* jv,
                   const double* q, std::int64_t ld, bool& redo, std::int32_t lo = 1,
                   std::int32_t hi = std::numeric_limits<std::int32_t>::max());
// Adds the blocks of batch b that team member o owns, in columns lo..hi.
void scatter_owned(const SubjectBlocks& b, int o, std::int32_t lo, std::int32_t hi, bool lhalf, bool& miss,
                   PassNotes notes = PassNotes::none);
// The notes of the blocks of a batch; whether the batch holds them all.
void note_batch(SubjectBlocks& b);
bool noted(const SubjectBlocks& b);
// The notes of a pass: how a pass goes with them, whether they may grow,
// the subjects noted up to isubj - 1, a batch's notes appended, the end of
// a pass that noted them.
PassNotes notes_for_pass(SubjectPlaces& sp, bool lhalf);
bool notes_fit(const SubjectPlaces& sp);
void note_up_to(SubjectPlaces& sp, std::int32_t isubj);
bool keep_batch_notes(SubjectPlaces& sp, const SubjectBlocks& b);
void end_noting(SubjectPlaces& sp, bool complete);

}  // namespace tarsil::mmmstore
