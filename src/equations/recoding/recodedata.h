// The recoded data: recoding one subject into equation numbers, the
// equation lists and trait combinations, the code lookup, the writer and
// the one reader of recoded1.bin / recoded2.bin (or of their copy in
// memory), and the renumbering of the lists after an ordering.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/array.h"

namespace tarsil {

// Level number of code in the ascending list codes[0..n-1]: its position
// from 1, 0 when absent. With preprocessed data (--dpproc) the code itself;
// a code outside 0 to n then stops the run.
std::int32_t find_code(std::int32_t code, std::int32_t n, const std::int32_t* codes);

// Reports a code that find_code did not find and stops the run. kind: 1
// random effect, 2 fixed effect, 3 extra effect, 4 control variable.
[[noreturn]] void not_found(std::int32_t code, std::int32_t place, std::int32_t trait,
                            std::int32_t kind, std::int32_t nlev);

// Adds equation x to the subject's ascending list datavecs.jvec(1..n).
void add_code(std::int32_t x, std::int32_t& n);
// Replaces equation icode by its position in datavecs.jvec(1..n); -9 stays.
void new_code(std::int32_t& icode, std::int32_t n);
// Numbers the subject's trait combination from its records per trait.
void combination_no(std::int32_t& icombi, std::int32_t nq, const base::Vec<std::int32_t>& mark);

// Slots a random effect takes inside a level block shared by a joined pair.
std::int32_t get_kxx(std::int32_t irand, std::int32_t j, std::int32_t q,
                     const base::Vec<std::int32_t>& kxfit);

// Recodes the subject gathered in datavecs (nrec data records, mark the
// records per trait, ifix the fixed-effect levels) and writes it.
// rn_start points at the start value of random effect 1 (rn_start[k - 1]
// for effect k).
void recode(bool prince, std::int32_t nrec, const base::Vec<std::int32_t>& mark,
            const base::Vec<std::int32_t>& neff, const base::Vec<std::int32_t>& kxfit,
            const base::Mat<std::int32_t>& ifix, std::int32_t iun1, std::int32_t iun2,
            std::int32_t& maxnr, const base::Mat<std::int32_t>& fx_start,
            const std::int32_t* rn_start);

// Opens a recoded file for writing on a unit, from its start.
void open_recoded_output(std::int32_t unit, const std::string& name);
// Appends the subject held in datavecs to the recoded files (or to the
// in-memory store at subject isub).
void write_recdata(std::int32_t iun1, std::int32_t iun2, std::int32_t nrec, std::int32_t isub);

// A pass over the recoded data: set-up, one subject, release.
void setup_recdata(std::int32_t iun1, std::int32_t iun2, std::int32_t meff, std::int32_t maxnr,
                   const std::string& file2);
void get_recdata(std::int32_t isub, std::int32_t iun1, std::int32_t iun2);
void deall_recdata(std::int32_t iun1, std::int32_t iun2);

// ---- A pass over the recoded data by a team of threads
//
// The subjects fall into chunks of recoded_chunk_subjects consecutive
// subjects (the last chunk shorter), fixed by the data alone, never by the
// number of threads. In a pass by a team each thread reads the chunks it
// takes through readers of its own, put at the chunk's first subject, into
// its own datavecs (the block is one per thread); the places of the chunks
// in the recoded files are found once per version of the files.

// Subjects per chunk (the tests lower it to make many chunks).
inline std::int32_t recoded_chunk_subjects = 512;

// True when the subjects of units 52 and 53 can be read by several threads
// at once: get_recdata then writes nothing but the thread's own datavecs
// (no weights of records, no recording times, which it keeps elsewhere).
bool recoded_by_threads();

// The chunks of the pass that setup_recdata(52, 53, ...) set up on this
// (the main) thread: their count, after the places of their first subjects
// are known (found by one pass over the record markers when the files are
// not those of the last call).
std::int32_t recoded_chunks();
// Forgets the places found by recoded_chunks (the files are written anew).
void forget_recoded_chunks();

// The reading of one thread of a team pass, made in every thread of the
// team after recoded_chunks(): a thread other than the main one opens
// readers of its own and takes subject arrays shaped as the main thread's;
// the destructor closes them. start(c) puts the thread's readers at the
// first subject of chunk c and gives its first and last subject; after the
// chunk, finish(c) checks that the readers stand at the next chunk's first
// subject (an internal fault otherwise).
class ChunkReader {
 public:
  ChunkReader();
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;
  std::pair<std::int32_t, std::int32_t> start(std::int32_t chunk);
  void finish(std::int32_t chunk);

 private:
  bool main_;
};

// Creates the in-memory store of the recoded data.
void alloc_datincore();

}  // namespace tarsil
