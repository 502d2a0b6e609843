// State block datavecs: the subject (all consecutive records of one
// individual) being recoded, written or read back, with the open recoded
// data files.
//
// The block is one per thread: a pass over the subjects by a team of
// threads has every thread hold its own subject and read the recoded files
// through readers of its own (ChunkReader in recodedata.h). Outside such a
// pass only the program's main thread uses it, and only its block holds
// the members that are no subject's (the categorical traits, the progress
// interval, the key of the recoding, the writers).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "base/array.h"
#include "base/records.h"

namespace tarsil {

struct DatavecsBlock {
  base::Vec<bool> categor{"categor"};  // per trait: categorical
  std::int32_t ndprint = 100000;  // interval, in subjects, of progress lines over the recoded data

  std::int32_t isub = 0;    // running number of the subject held (set by the reader)
  std::int32_t nobs = 0;    // trait values (observations) of the subject
  std::int32_t kobs = 0;    // data records of the subject as read back
  std::int32_t icombi = 0;  // trait combination of the subject
  std::int32_t nr = 0;      // entries of jvec in use
  std::int32_t nrgg = 0;    // entries of jvec with the genetic-group equations appended
  std::int32_t ngg1 = 0;    // genetic groups with a positive proportion
  std::int32_t ngg2 = 0;    // genetic-group entries of the current design vector
  base::Vec<std::int32_t> jvec{"jvec"};     // the subject's equations, ascending
  base::Mat<std::int32_t> ieqnr{"ieqnr"};   // (slot, record): position in jvec; -9 empty
  base::Mat<double> xcov{"xcov"};           // (coefficient, record): covariable values
  base::Mat<std::int32_t> icov{"icov"};     // (coefficient, record): their equations
  base::Mat<std::int32_t> iraand{"iraand"}; // (random effect, record): level numbers
  base::Mat<std::int32_t> imeta{"imeta"};   // (control variable, record): level numbers
  base::Vec<std::int32_t> ynq{"ynq"};       // per observation: trait
  base::Vec<double> yvec{"yvec"};           // per observation: value
  base::Vec<std::int32_t> igroup{"igroup"}; // per record: social group
  base::Vec<std::int32_t> ieqgen{"ieqgen"}; // genetic groups of the subject's animal
  base::Vec<double> genprops{"genprops"};   // and their proportions
  // Checksum of everything the recoding wrote so far except the trait
  // values: the data's part of the key by which the stored pattern and
  // order of the equations are recognised (see pattern_key).
  std::uint64_t recoded_key = 0;

  // The recoded data files open from one routine to the next, by unit:
  // 52 recoded1.bin, 53 recoded2.bin (or recoded3.bin), 55 recoded4.bin.
  std::map<std::int32_t, std::unique_ptr<base::RecordWriter>> writers;
  std::map<std::int32_t, std::unique_ptr<base::RecordReader>> readers;
};
inline thread_local DatavecsBlock datavecs;

}  // namespace tarsil
