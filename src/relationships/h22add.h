// The genotyped animals of a single-step run: their count and numbering,
// and the additions to their block of the relationship inverse
// ("H22grm.bin"), read into memory when the run keeps them there.
#pragma once

#include <cstdint>
#include <string>

#include "base/records.h"
#include "base/text.h"
#include "state/filenames.h"
#include "state/singlestep.h"

namespace tarsil {

// Counts the animals of each type in singlestep.itvec (1 without genotype,
// 2 genotyped): singlestep.nan_type1/2, nanim11, nanim22 and numbers.nanim;
// writes the three count lines. A type other than 1 or 2 stops the run
// naming the animal.
void count_genos();

// Single-step additions of the first "HIN" effect: counts and numbers the
// genotyped animals (singlestep.ieqkk, singlestep.jeqkk), reads the
// additions file once, refusing a record that does not name two genotyped
// animals of the analysis or gives a pair again, and keeps the additions in
// singlestep.h22add when they are held in memory; takes the log
// determinant of H from "deth.dat" when asked. Does nothing without an
// "HIN" effect.
void get_h22add();

namespace h22add {
// Reads the next record (i, j, value) of the additions file; false at the
// end of the file. A record shorter than 16 bytes, or damaged, stops the run
// naming the file and the record; the bytes of a longer record past the
// first 16 are passed over.
bool read_record(base::RecordReader& in, std::int32_t& i, std::int32_t& j, double& value);

// Each addition of the genotyped block, one triangle with the diagonal, to
// add(row level, column level, value): from memory when the run holds them
// there (the zeros left out), else from the additions file.
template <class Add>
void each_addition(Add&& add) {
  const SinglestepBlock& ss = singlestep;
  if (ss.h22_incore) {
    for (std::int32_t g1 = 1; g1 <= ss.nanim22; ++g1)
      for (std::int32_t g2 = 1; g2 <= g1; ++g2) {
        const double v = ss.h22add(SinglestepBlock::h22_pos(g1, g2));
        if (v != 0.0) add(ss.jeqkk(g1), ss.jeqkk(g2), v);
      }
    return;
  }
  base::RecordReader in(std::string(base::trim_right(filenames.h22addfile)));
  std::int32_t a = 0, b = 0;
  double v = 0.0;
  while (read_record(in, a, b, v)) add(b, a, v);
}
}  // namespace h22add

}  // namespace tarsil
