// The recoded data: recoding one subject into equation numbers, the
// equation lists and trait combinations, the code lookup, the writer and
// the one reader of recoded1.bin / recoded2.bin (or of their copy in
// memory), and the renumbering of the lists after an ordering.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "base/array.h"
#include "base/records.h"
#include "state/combinations.h"

namespace tarsil {

// Level number of code in the ascending list codes[0..n-1]: its position
// from 1, 0 when absent. With preprocessed data (--dpproc) the code itself;
// a code outside 0 to n then stops the run.
std::int32_t find_code(std::int32_t code, std::int32_t n, const std::int32_t* codes);

// Reports a code that find_code did not find and stops the run. kind: 1
// random effect, 2 fixed effect, 3 extra effect, 4 control variable.
[[noreturn]] void not_found(std::int32_t code, std::int32_t place, std::int32_t trait,
                            std::int32_t kind, std::int32_t nlev);

// Under --sweet<n>: the first 2n random effects of every trait form n
// pairs of effects of one individual (the first of a pair with the
// relationship matrix, both read from one data column), and the model has
// no pairs of correlated effects with levels of their own; any other model
// stops the run, saying what to give.
void check_sweet_pairs();
// Adds equation x to the subject's ascending list datavecs.jvec(1..n).
void add_code(std::int32_t x, std::int32_t& n);
// Replaces equation icode by its position in datavecs.jvec(1..n); -9 stays.
void new_code(std::int32_t& icode, std::int32_t n);
// Numbers the subject's trait combination from its records per trait.
void combination_no(std::int32_t& icombi, std::int32_t nq, const base::Vec<std::int32_t>& mark);
// The same for the combinations of a block other than the run's (those of
// the subjects a thread of a team recodes).
void combination_in(CombinationsBlock& block, std::int32_t& icombi, std::int32_t nq,
                    const base::Vec<std::int32_t>& mark);

// A fault met while a thread of a team recodes subjects (recoding_in_team
// set in the thread): thrown instead of reported, so that the subjects
// from there on are recoded again in one thread, which reports it as one
// pass over the data does.
struct RecodingFault {};
inline thread_local bool recoding_in_team = false;

// The equation slots and the ascending equation list of the subject
// gathered in datavecs (nrec records), positions in the list in its slots;
// maxnr the longest list so far. The first part of recode.
void recode_equations(bool prince, std::int32_t nrec, const base::Vec<std::int32_t>& kxfit,
                      const base::Mat<std::int32_t>& ifix, std::int32_t& maxnr,
                      const base::Mat<std::int32_t>& fx_start, const std::int32_t* rn_start);

// The records of the subject held in datavecs (nrec records) in w1 (the
// records of unit iun1: counts, values, slots, levels) and w2 (its
// equation list), as write_recdata writes them to the files.
void write_subject_records(base::RecordWriter& w1, base::RecordWriter& w2, std::int32_t iun1, std::int32_t nrec);

// What a subject adds to datavecs.recoded_key after its number, its counts
// and its combination, kept in pieces (a thread of a team recodes
// subjects long before their numbers are known) and added in order later.
class RecodedKeyPart {
 public:
  void clear() { bytes_.clear(); sizes_.clear(); }
  // The part of the subject held in datavecs, appended.
  void add_subject(std::int32_t nobs, std::int32_t nrec);
  // The key after subject isub (counts nobs, nrec; combination icombi)
  // whose part is piece k of the parts appended (from first, the byte and
  // piece the subject's part begins with; updated to the next).
  std::uint64_t add_to(std::uint64_t key, std::int32_t isub, std::int32_t nobs, std::int32_t nrec,
                       std::int32_t icombi, std::size_t& byte, std::size_t& piece, std::size_t pieces) const;
  std::size_t pieces() const { return sizes_.size(); }

  template <class T>
    requires std::is_trivially_copyable_v<T>
  void add(const T& v) {
    put(&v, sizeof(T));
  }
  template <class T>
  void add(std::span<const T> v) {
    add(static_cast<std::uint64_t>(v.size()));
    put(v.data(), v.size_bytes());
  }

 private:
  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    // As large as the records of the block: its growth (to up to twice
    // what it holds) goes through the memory check.
    growth_.reach(2 * (bytes_.size() + n));
    bytes_.insert(bytes_.end(), b, b + n);
    sizes_.push_back(static_cast<std::uint32_t>(n));
  }
  std::vector<unsigned char> bytes_;
  std::vector<std::uint32_t> sizes_;
  base::GrowthCheck growth_{"the key of the recoded records of a block of subjects"};
};

namespace recodedata {
// The residual covariance matrix is held fixed as a whole and is an identity:
// every subject has combination 1.
bool fixed_identity_residual();
}  // namespace recodedata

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
// While units 52 and 53 are written (from open_recoded_output of unit 52
// to deall_recdata(52, 53)), the places of the chunks are noted subject by
// subject (note_recoded_subject before each subject is written) and kept
// for recoded_chunks, which need then not look for them.
void start_recoded_index();
void note_recoded_subject(std::int32_t isub);
// The same where the subject's records begin at these places of the files.
void note_recoded_subject(std::int32_t isub, const base::RecordReader::Place& at1,
                          const base::RecordReader::Place& at2);

// The reading of one thread of a team pass, made in every thread of the
// team after recoded_chunks(): a thread other than the main one opens
// readers of its own and takes subject arrays shaped as the main thread's;
// the destructor closes them. start(c) puts the thread's readers at the
// first subject of chunk c and gives its first and last subject; after the
// chunk, finish(c) checks that the readers stand at the next chunk's first
// subject (an internal fault otherwise).
//
// The readers of a thread other than the main one take buffers of
// team_reader_buffer_bytes (the main thread's keep the default of 1 MB):
// a thread reads a chunk at a time, and two buffers of 1 MB for every
// thread of a team stayed in the C library's pools after each pass (the
// one-trait test day at 16 threads held 222 MB at its peak against 193 at
// 4, 213 - 217 with these).
inline constexpr std::size_t team_reader_buffer_bytes = std::size_t{128} << 10;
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
