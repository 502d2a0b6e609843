// The one reader of the recoded data: set-up of a pass, one subject at a
// time, release.
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "equations/recoding/recodedata.h"
#include "state/data_incore.h"
#include "state/datavecs.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/residualvars.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace getrecdata {

// Cuts trailing blanks only, so leading blanks stay part of the name; a string of nothing but
// blanks becomes empty, where substr on npos would have kept it whole.
std::string trimmed(const std::string& s) {
  std::size_t n = s.find_last_not_of(' ');
  return n == std::string::npos ? std::string() : s.substr(0, n + 1);
}

// A missing entry and an entry with a null pointer are treated alike, as a fault of the program
// rather than of the data.
base::RecordReader& reader(std::int32_t unit) {
  auto it = datavecs.readers.find(unit);
  if (it == datavecs.readers.end() || !it->second)
    internal_fault("recoded data: unit " + std::to_string(unit) + " is not open for reading");
  return *it->second;
}

// Gives the unit a fresh reader that begins at the first record. The writer is committed before it
// is erased, so the new reader finds the finished file under the name.
void open_input(std::int32_t unit, const std::string& name) {
  // A file just written is put in place first.
  if (auto w = datavecs.writers.find(unit); w != datavecs.writers.end() && w->second) w->second->commit();
  datavecs.writers.erase(unit);
  datavecs.readers.erase(unit);
  datavecs.readers[unit] = std::make_unique<base::RecordReader>(trimmed(name));
}

// View of the first n elements as the target of a read. Nothing is checked here: n must already
// have been held against the room of v, as count_of does.
template <class T>
std::span<T> head(base::Vec<T>& v, std::int64_t n) {
  return std::span<T>(v.data(), static_cast<std::size_t>(n));
}
// View of the first ncol columns as one run, which relies on the matrix being stored column after
// column. With 3 rows and ncol = 2 it spans 6 elements.
template <class T>
std::span<T> columns(base::Mat<T>& m, std::int64_t ncol) {
  return std::span<T>(m.data(), static_cast<std::size_t>(m.rows() * ncol));
}

// The record number is raised by one because the message names the record about to be read, not
// the last one finished.
[[noreturn]] void too_large(const base::RecordReader& in, const std::string& what,
                            std::int64_t n, std::int64_t room) {
  throw ProgrammedStop("Error reading file \"" + in.name() + "\", record " +
                       std::to_string(in.record_number() + 1) + ": " + what + " = " +
                       std::to_string(n) + " exceeds the room of " + std::to_string(room));
}

// Count of a record whose length is fixed + n * per bytes; checked against room.
std::int64_t count_of(base::RecordReader& in, std::int64_t fixed, std::int64_t per,
                      std::int64_t room, const std::string& what) {
  // The length is taken before the record is read, so the caller can size its spans first.
  // Example: fixed = 12, per = 8 and a length of 36 bytes leave 24, hence n = 3; a length of 38 is
  // refused because 26 is no multiple of 8.
  const std::int64_t len = in.next_record_length();
  if (len < 0) {
    in.skip();  // reports the problem of the record and stops
    throw ProgrammedStop("Error reading file \"" + in.name() + "\"");
  }
  const std::int64_t rest = len - fixed;
  if (rest < 0 || (per > 0 && rest % per != 0))
    throw ProgrammedStop("Error reading file \"" + in.name() + "\", record " +
                         std::to_string(in.record_number() + 1) + ": the record holds " +
                         std::to_string(len) + " bytes, which fit no " + what);
  const std::int64_t n = per > 0 ? rest / per : 0;
  if (n > room) too_large(in, what, n, room);
  return n;
}

bool sirdam() { return weightedanal.weigh_type == "sirdam"; }

// Copies the first ncol columns of subject isub from the store. The row count comes from the
// target, so the store must have at least that many rows; target columns past ncol keep their old
// content.
template <class T>
void take_cols(const base::Arr3<T>& from, std::int32_t isub, std::int64_t ncol, base::Mat<T>& to) {
  const std::int64_t rows = to.rows();
  for (std::int64_t c = 1; c <= ncol; ++c) std::copy(from.col(c, isub), from.col(c, isub) + rows, to.col(c));
}

// ---- Chunks of subjects for passes by a team

// What identifies one version of a file: a file written again (or another
// file under the name) differs in one of these.
struct FileVersion {
  std::uint64_t dev = 0, ino = 0;
  // The size of -1 belongs to no existing file, so a file that could not be examined never matches
  // one that could.
  std::int64_t size = -1, sec = 0, nsec = 0;
  bool operator==(const FileVersion&) const = default;
};

FileVersion version_of(const std::string& name) {
  struct stat st;
  FileVersion v;
  if (::stat(name.c_str(), &st) != 0) return v;
  v.dev = static_cast<std::uint64_t>(st.st_dev);
  v.ino = static_cast<std::uint64_t>(st.st_ino);
  v.size = static_cast<std::int64_t>(st.st_size);
  // Seconds and nanoseconds are both kept, so that a file rewritten with the same size within one
  // second can still be told apart, as far as the file system records it.
  v.sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  v.nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return v;
}

// The places of the chunks' first subjects in units 52 and 53 (one more
// place: the end of the last chunk), for the files and layout they were
// found for; and the main thread's block, whose shapes the team copies.
struct ChunkIndex {
  // Names, versions, chunk size, subject count and records per subject together form the key of
  // the index; recoded_chunks reuses the places only if all of them still agree.
  std::string name1, name2;
  FileVersion v1, v2;
  std::int32_t per_chunk = 0, nsubject = 0, records1 = 0;
  // Both lists hold one place more than there are chunks: 250 subjects in chunks of 100 give 3
  // chunks and 4 places. Place c + 1 is thus the end of chunk c, the last one included.
  std::vector<base::RecordReader::Place> at1, at2;
  bool incore = false;
  // Address of the datavecs block of the thread that prepared the pass. ChunkReader compares it
  // with its own to tell the main thread from the team, and copies shapes through it.
  const DatavecsBlock* main = nullptr;
};
ChunkIndex chunk_index;

// A reader of a team pass prints no progress lines (the threads would
// print them out of order).
thread_local bool in_team = false;

// The records one subject takes in unit 52, in the order get_recdata
// reads them (one read is one record; the equation list is in unit 53).
std::int32_t records_per_subject() {
  std::int32_t k = 1;  // counts and trait values
  if (options.weighted) k += sirdam() ? 2 : 1;
  if (options.carry_tvar) k += 1;
  if (numbers.mreg > 0) k += 2;
  k += 1;  // equation slots
  k += 1;  // levels of the random effects (unit 52 is never the full-rank unit 55)
  if (options.socialint) k += 1;
  if (geneticgroups.gengroups) k += 1;
  return k;
}

// The places of the chunks' first subjects noted while units 52 and 53
// are written, which spares the pass over the record markers that finds
// them afterwards.
struct WrittenIndex {
  // Once cleared by an irregularity, this stays false until start_recoded_index, and deall_recdata
  // then installs no index.
  bool active = false;
  // Here subjects is the number of the last subject noted, which must grow by one at each call.
  std::int32_t per_chunk = 0, subjects = 0;
  std::vector<base::RecordReader::Place> at1, at2;
};
WrittenIndex written_index;

// The place where the next record will begin, so it has to be taken before a subject's records are
// written, or after the last one for the end place.
base::RecordReader::Place place_of(const base::RecordWriter& w) { return {w.bytes_written(), w.records_written()}; }

// The index of files just written (or of file 1 with file 2 written anew)
// for their present versions.
void install_index(const std::string& name1, const std::string& name2, std::int32_t per, std::int32_t nsubject,
                   std::vector<base::RecordReader::Place> at1, std::vector<base::RecordReader::Place> at2) {
  ChunkIndex x;
  x.name1 = name1;
  x.name2 = name2;
  x.v1 = version_of(name1);
  x.v2 = version_of(name2);
  x.per_chunk = per;
  x.nsubject = nsubject;
  x.records1 = records_per_subject();
  x.at1 = std::move(at1);
  x.at2 = std::move(at2);
  x.main = &datavecs;
  chunk_index = std::move(x);
}

}  // namespace getrecdata

// Weights and times are read into weightedanal and residualvars, not into the datavecs block, and
// ChunkReader shapes nothing there for a team.
bool recoded_by_threads() { return !options.weighted && !options.carry_tvar; }

// Also clears the pointer to the main block, so recoded_chunks has to run again before the next
// ChunkReader is made.
void forget_recoded_chunks() { getrecdata::chunk_index = getrecdata::ChunkIndex{}; }

void start_recoded_index() {
  getrecdata::written_index = getrecdata::WrittenIndex{};
  getrecdata::written_index.active = true;
  // At least 1, since note_recoded_subject divides by it.
  getrecdata::written_index.per_chunk = std::max(recoded_chunk_subjects, 1);
}

// Takes the places from the open writers of units 52 and 53, so it belongs ahead of the writing of
// subject isub. If either writer is missing, noting ends and the places are later found by the
// scan in recoded_chunks.
void note_recoded_subject(std::int32_t isub) {
  const auto w1 = datavecs.writers.find(52), w2 = datavecs.writers.find(53);
  if (w1 == datavecs.writers.end() || !w1->second || w2 == datavecs.writers.end() || !w2->second) {
    getrecdata::written_index.active = false;
    return;
  }
  note_recoded_subject(isub, getrecdata::place_of(*w1->second), getrecdata::place_of(*w2->second));
}

void note_recoded_subject(std::int32_t isub, const base::RecordReader::Place& at1,
                          const base::RecordReader::Place& at2) {
  getrecdata::WrittenIndex& x = getrecdata::written_index;
  if (!x.active) return;
  // Subjects must arrive as 1, 2, 3 and so on. A gap or a repeat would attach places to the wrong
  // chunks, so the whole index is given up instead.
  if (isub != x.subjects + 1) {
    x.active = false;
    return;
  }
  x.subjects = isub;
  // Only the first subject of a chunk is noted: with 100 per chunk these are 1, 101, 201.
  if ((isub - 1) % x.per_chunk != 0) return;
  x.at1.push_back(at1);
  x.at2.push_back(at2);
}

// Prepares the shared index and returns the number of chunks. It has to run before the
// ChunkReaders of a pass, which read the index without changing it.
std::int32_t recoded_chunks() {
  using namespace getrecdata;
  ChunkIndex& x = chunk_index;
  const std::int32_t ns = std::max(numbers.nsubject, 0);
  const std::int32_t per = std::max(recoded_chunk_subjects, 1);
  // Division rounded up: 250 subjects at 100 per chunk give 349 / 100 = 3, and no subjects give 0.
  const std::int32_t n = (ns + per - 1) / per;
  x.main = &datavecs;
  x.incore = options.dat_incore;
  // The store in memory is addressed by subject number, so no file places are needed.
  if (options.dat_incore) {
    x.per_chunk = per;
    x.nsubject = ns;
    return n;
  }
  const std::string name1 = reader(52).name(), name2 = reader(53).name();
  // The versions are taken before the scan; if a file is replaced while it is scanned, the stored
  // version no longer fits and the next call scans again.
  const FileVersion v1 = version_of(name1), v2 = version_of(name2);
  const std::int32_t k = records_per_subject();
  // The count of places is checked along with the key, because start and finish index up to place
  // n.
  if (x.name1 == name1 && x.name2 == name2 && x.v1 == v1 && x.v2 == v2 && x.per_chunk == per && x.nsubject == ns &&
      x.records1 == k && x.at1.size() == static_cast<std::size_t>(n) + 1)
    return n;
  // The old index is dropped first and the key is filled in after the scan, so a scan that stops
  // midway does not leave an index carrying these file names.
  x = ChunkIndex{};
  x.main = &datavecs;
  // Separate readers do the scan, which leaves the readers open on units 52 and 53 where they
  // stand.
  base::RecordReader a(name1), b(name2);
  for (std::int32_t s = 1; s <= ns; ++s) {
    if ((s - 1) % per == 0) {
      x.at1.push_back(a.place());
      x.at2.push_back(b.place());
    }
    // One subject is k records in the first file but a single one, its equation list, in the
    // second.
    for (std::int32_t r = 0; r < k; ++r) a.skip();
    b.skip();
  }
  x.at1.push_back(a.place());
  x.at2.push_back(b.place());
  x.name1 = name1;
  x.name2 = name2;
  x.v1 = v1;
  x.v2 = v2;
  x.per_chunk = per;
  x.nsubject = ns;
  x.records1 = k;
  return n;
}

// The main thread works with its own block and its open readers; any other thread gets arrays of
// the same shapes and readers of its own, so that no position or buffer is shared.
ChunkReader::ChunkReader() : main_(&datavecs == getrecdata::chunk_index.main) {
  using base::shape_like;
  getrecdata::in_team = true;
  if (main_) return;
  const getrecdata::ChunkIndex& x = getrecdata::chunk_index;
  DatavecsBlock& d = datavecs;
  const DatavecsBlock& m = *x.main;
  shape_like(d.jvec, m.jvec);
  shape_like(d.ieqnr, m.ieqnr);
  shape_like(d.ynq, m.ynq);
  shape_like(d.iraand, m.iraand);
  shape_like(d.yvec, m.yvec);
  shape_like(d.xcov, m.xcov);
  shape_like(d.icov, m.icov);
  shape_like(d.imeta, m.imeta);
  shape_like(d.igroup, m.igroup);
  shape_like(d.ieqgen, m.ieqgen);
  shape_like(d.genprops, m.genprops);
  // With one trait get_recdata never fills ynq, so the trait numbers have to be set to 1 here, as
  // setup_recdata does for the main block.
  if (numbers.nq == 1 && d.ynq.allocated()) d.ynq.fill(1);
  if (!x.incore) {
    d.readers[52] = std::make_unique<base::RecordReader>(x.name1, team_reader_buffer_bytes);
    d.readers[53] = std::make_unique<base::RecordReader>(x.name2, team_reader_buffer_bytes);
  }
}

ChunkReader::~ChunkReader() {
  getrecdata::in_team = false;
  if (main_) {
    // The main thread's readers read on as before.
    for (const std::int32_t unit : {52, 53})
      if (auto it = datavecs.readers.find(unit); it != datavecs.readers.end() && it->second)
        it->second->read_ahead_to(-1);
    return;
  }
  // Closes this thread's own files; the arrays keep their shapes.
  datavecs.readers.erase(52);
  datavecs.readers.erase(53);
}

// Chunks count from 0, subjects from 1, and both ends returned are inclusive: chunk 2 of 250
// subjects at 100 per chunk is 201 to 250. The caller then reads these subjects in ascending
// order.
std::pair<std::int32_t, std::int32_t> ChunkReader::start(std::int32_t chunk) {
  const getrecdata::ChunkIndex& x = getrecdata::chunk_index;
  const std::int32_t first = chunk * x.per_chunk + 1;
  const std::int32_t last = std::min(x.nsubject, first + x.per_chunk - 1);
  if (!x.incore) {
    // A thread takes chunks far apart: its buffers take this chunk's bytes
    // alone, not the chunks that other threads read.
    const auto c = static_cast<std::size_t>(chunk);
    base::RecordReader& r1 = getrecdata::reader(52);
    base::RecordReader& r2 = getrecdata::reader(53);
    r1.go_to(x.at1[c]);
    r1.read_ahead_to(x.at1[c + 1].byte);
    r2.go_to(x.at2[c]);
    r2.read_ahead_to(x.at2[c + 1].byte);
  }
  return {first, last};
}

// Call after the last subject of the chunk. Both readers must stand exactly where the next chunk
// begins; a disagreement between records_per_subject and what get_recdata reads shows up here.
void ChunkReader::finish(std::int32_t chunk) {
  const getrecdata::ChunkIndex& x = getrecdata::chunk_index;
  if (x.incore) return;
  const std::size_t c = static_cast<std::size_t>(chunk) + 1;
  const std::int64_t b1 = getrecdata::reader(52).place().byte, b2 = getrecdata::reader(53).place().byte;
  if (b1 != x.at1[c].byte || b2 != x.at2[c].byte)
    internal_fault("recoded data: chunk " + std::to_string(chunk) + " of the subjects ended at bytes " +
                   std::to_string(b1) + " and " + std::to_string(b2) + " instead of " + std::to_string(x.at1[c].byte) +
                   " and " + std::to_string(x.at2[c].byte));
}

// Opens or rewinds the files and makes room for one subject. Equal unit numbers mean that file2
// alone is opened.
void setup_recdata(std::int32_t iun1, std::int32_t iun2, std::int32_t meff, std::int32_t maxnr,
                   const std::string& file2) {
  if (!options.dat_incore) {
    getrecdata::open_input(iun2, file2);
    if (iun1 != iun2) {
      // A reader already open on the first unit is rewound, while the second unit is opened anew
      // each time because its file name may differ between passes.
      auto it = datavecs.readers.find(iun1);
      if (it != datavecs.readers.end() && it->second)
        it->second->rewind();
      else
        getrecdata::open_input(iun1, filenames.recdatfil1);
    }
  }
  DatavecsBlock& d = datavecs;
  const std::int32_t mobs = numbers.mobs;
  // The arrays are kept from pass to pass; new dimensions take effect only after deall_recdata has
  // released them.
  if (!d.ieqnr.allocated()) {
    // Room for maxnr equations of the subject plus nq * maxngg1 genetic-group equations appended
    // after them: nq = 2, maxngg1 = 5 and maxnr = 40 give 50. get_recdata subtracts the same
    // product to recover maxnr.
    d.jvec.allocate(1, static_cast<std::int64_t>(numbers.nq) * geneticgroups.maxngg1 + maxnr);
    d.ieqnr.allocate(1, meff, 1, mobs);
    d.ynq.allocate(1, mobs);
    d.iraand.allocate(1, numbers.mrand, 1, mobs);
    d.yvec.allocate(1, mobs);
    d.xcov.allocate(1, numbers.mreg, 1, mobs);
    d.icov.allocate(1, numbers.mreg, 1, mobs);
    if (options.randreg) d.imeta.allocate(1, numbers.mmeta, 1, mobs);
    if (options.weighted && !weightedanal.weight.allocated()) {
      weightedanal.weight.allocate(1, mobs);
      if (getrecdata::sirdam() && !weightedanal.weight2.allocated())
        weightedanal.weight2.allocate(1, mobs);
    }
    if (options.carry_tvar && !residualvars.iitime.allocated()) residualvars.iitime.allocate(1, mobs);
    if (options.socialint) d.igroup.allocate(1, mobs);
    if (geneticgroups.gengroups) {
      d.ieqgen.allocate(1, geneticgroups.maxngg1);
      d.genprops.allocate(1, geneticgroups.maxngg1);
    }
  }
  // The one-trait records carry no trait numbers, so ynq is set once and left alone by
  // get_recdata.
  if (numbers.nq == 1) d.ynq.fill(1);
}

// Loads one subject into the datavecs block. From files the next records are taken whatever isub
// says, so subjects must be asked for in file order; from the store isub selects the subject. Both
// ways end with the genetic-group equations appended to jvec.
void get_recdata(std::int32_t isub, std::int32_t iun1, std::int32_t iun2) {
  using getrecdata::columns;
  using getrecdata::count_of;
  using getrecdata::head;
  DatavecsBlock& d = datavecs;
  if (options.verbose && d.ndprint > 0 && isub % d.ndprint == 0 && !getrecdata::in_team)
    std::cout << base::list_line("   subject at:", isub);
  // Cleared over their full length, so nothing of a longer previous subject remains behind the
  // values read now.
  d.yvec.fill(0);
  d.ieqnr.fill(0);
  d.jvec.fill(0);
  d.nobs = 1;
  d.isub = isub;
  const std::int64_t mobs = d.yvec.size();
  // The part of jvec that the subject's own equations may fill; the rest is reserved for the
  // genetic groups.
  const std::int64_t maxnr = d.jvec.size() - static_cast<std::int64_t>(numbers.nq) * geneticgroups.maxngg1;
  constexpr std::int64_t i4 = 4, r8 = 8;
  if (!options.dat_incore) {
    base::RecordReader& in = getrecdata::reader(iun1);
    const std::int64_t nmeta = options.randreg ? d.imeta.rows() : 0;
    if (numbers.nq == 1 && options.randreg) {
      // The layout of the first record depends on the number of traits, random regression and
      // mobs. Here a count is followed by 8 bytes per value and 4 per meta index: with nmeta = 2
      // and 3 records that is 4 + 3 * 16 = 52 bytes.
      const std::int64_t n = count_of(in, i4, r8 + i4 * nmeta, mobs, "nobs");
      d.nobs = static_cast<std::int32_t>(n);
      in.read(d.nobs, head(d.yvec, n), columns(d.imeta, n));
      d.kobs = d.nobs;
    } else if (numbers.nq == 1 && numbers.mobs == 1) {
      // With at most one record per subject the file stores no counts, just the value, so the
      // counts are set by hand.
      in.read(d.yvec(1));
      d.kobs = 1;
      d.icombi = 1;
    } else if (numbers.nq == 1) {
      // Three integers come first: icombi, nobs and the record count that becomes kobs.
      const std::int64_t n = count_of(in, 3 * i4, r8, mobs, "nobs");
      std::int32_t nrec = 0;
      in.read(d.icombi, d.nobs, nrec, head(d.yvec, n));
      d.kobs = nrec;
    } else if (options.randreg) {
      d.imeta.fill(0);
      const std::int64_t n = count_of(in, 2 * i4, i4 + r8 + i4 * nmeta, mobs, "nobs");
      in.read(d.icombi, d.nobs, head(d.ynq, n), head(d.yvec, n), columns(d.imeta, n));
      d.kobs = d.nobs;
    } else {
      const std::int64_t n = count_of(in, 3 * i4, i4 + r8, mobs, "nobs");
      std::int32_t nrec = 0;
      in.read(d.icombi, d.nobs, nrec, head(d.ynq, n), head(d.yvec, n));
      d.kobs = nrec;
    }
    // The spans above were sized from the record length, but those below use the counts stored in
    // the record, so these are checked before anything relies on them.
    if (d.nobs < 0 || d.nobs > mobs) getrecdata::too_large(in, "nobs", d.nobs, mobs);
    if (d.kobs < 0 || d.kobs > mobs) getrecdata::too_large(in, "records", d.kobs, mobs);
    const std::int64_t nobs = d.nobs, kobs = d.kobs;
    if (options.weighted) {
      in.read(head(weightedanal.weight, nobs));
      if (getrecdata::sirdam()) in.read(head(weightedanal.weight2, nobs));
    }
    if (options.carry_tvar) in.read(head(residualvars.iitime, nobs));
    // Covariates, their indexes and the equation slots have kobs columns, whereas weights, times
    // and random-effect levels run over nobs.
    if (numbers.mreg > 0) {
      d.xcov.fill(0);
      in.read(columns(d.xcov, kobs));
      d.icov.fill(0);
      in.read(columns(d.icov, kobs));
    }
    in.read(columns(d.ieqnr, kobs));
    // Unit 55 holds no record of random-effect levels; asking for one would consume the next
    // record in its place.
    if (iun1 != 55) in.read(columns(d.iraand, nobs));
    if (options.socialint) in.read(head(d.igroup, nobs));
    if (geneticgroups.gengroups) {
      const std::int64_t n = count_of(in, i4, i4 + r8, d.ieqgen.size(), "ngg1");
      in.read(d.ngg1, head(d.ieqgen, n), head(d.genprops, n));
    }
    base::RecordReader& in2 = getrecdata::reader(iun2);
    // Checked against maxnr rather than the size of jvec, so that the group equations still fit
    // behind the list.
    const std::int64_t nr = count_of(in2, i4, i4, maxnr, "nr");
    in2.read(d.nr, head(d.jvec, nr));
  } else {
    const DataIncoreBlock& c = data_incore;
    const std::int32_t s = isub;
    if (s < 1 || s > c.cor_nr.size())
      throw ProgrammedStop("get_recdata: subject " + std::to_string(s) + " is not in the store");
    if (options.randreg) {
      // With mobs below 2 the count is taken as 1 without consulting cor_nos1.
      d.nobs = numbers.mobs < 2 ? 1 : c.cor_nos1(1, s);
      d.kobs = d.nobs;
      getrecdata::take_cols(c.cor_imeta, s, d.nobs, d.imeta);
    } else if (numbers.nq == 1 && numbers.mobs == 1) {
      d.nobs = d.kobs = d.icombi = 1;
    } else {
      d.nobs = c.cor_nos1(1, s);
      d.icombi = c.cor_nos1(2, s);
      d.kobs = c.cor_nos1(3, s);
    }
    const std::int32_t nobs = d.nobs, kobs = d.kobs;
    // For a single trait the ones put into ynq at set-up are left in place.
    if (numbers.nq > 1)
      for (std::int32_t i = 1; i <= nobs; ++i) d.ynq(i) = c.cor_ynq(i, s);
    for (std::int32_t i = 1; i <= nobs; ++i) d.yvec(i) = c.cor_yvec(i, s);
    if (iun1 == 55) throw ProgrammedStop("get_recdata: the full-rank store in memory is not yet available");
    getrecdata::take_cols(c.cor_ieqnr, s, kobs, d.ieqnr);
    d.nr = c.cor_nr(s);
    // The list has to fit both the target and the store's own column.
    if (d.nr > maxnr || d.nr > c.cor_jvec.rows())
      throw ProgrammedStop("get_recdata: the equation list of subject " + std::to_string(s) +
                           " exceeds its room");
    for (std::int32_t k = 1; k <= d.nr; ++k) d.jvec(k) = c.cor_jvec(k, s);
    if (numbers.mreg > 0) {
      d.xcov.fill(0);
      getrecdata::take_cols(c.cor_xcov, s, kobs, d.xcov);
      d.icov.fill(0);
      getrecdata::take_cols(c.cor_icov, s, kobs, d.icov);
    }
    if (options.weighted) {
      for (std::int32_t i = 1; i <= nobs; ++i) weightedanal.weight(i) = c.cor_weight(i, s);
      if (getrecdata::sirdam())
        for (std::int32_t i = 1; i <= nobs; ++i) weightedanal.weight2(i) = c.cor_weight2(i, s);
    }
    if (options.carry_tvar)
      for (std::int32_t i = 1; i <= nobs; ++i) residualvars.iitime(i) = c.cor_iitime(i, s);
    getrecdata::take_cols(c.cor_iraand, s, nobs, d.iraand);
    if (options.socialint)
      for (std::int32_t i = 1; i <= nobs; ++i) d.igroup(i) = c.cor_igroup(i, s);
    if (geneticgroups.gengroups) {
      d.ngg1 = c.cor_ngg1(s);
      for (std::int32_t i = 1; i <= d.ngg1; ++i) {
        d.ieqgen(i) = c.cor_ieqgen(i, s);
        d.genprops(i) = c.cor_genprops(i, s);
      }
    }
  }
  // nr remains the length of the subject's own list, while nrgg goes on to count the group
  // equations as well.
  d.nrgg = d.nr;
  if (geneticgroups.gengroups) {
    const std::int32_t r = geneticgroups.krndggrp;
    const std::int32_t f = model.krfit(r);
    // rn_start is reached through its raw data, which counts from 0, hence r - 1.
    const std::int32_t b = mudmap.rn_start.data()[r - 1];
    const bool renumber = geneticgroups.ggadjac && orders.ieqnew.allocated();
    // Compared in 64 bits and before the loop, so no element is written past the end of jvec.
    if (static_cast<std::int64_t>(d.nr) + static_cast<std::int64_t>(d.ngg1) * f > d.jvec.size())
      throw ProgrammedStop("get_recdata: the genetic-group equations of subject " +
                           std::to_string(isub) + " exceed the room of the equation list");
    for (std::int32_t i = 1; i <= d.ngg1; ++i) {
      for (std::int32_t k = 1; k <= f; ++k) {
        // Each group takes f consecutive equations after offset b: with b = 100 and f = 2, group 3
        // gets 100 + 2 * 2 + 1 = 105 and then 106.
        std::int32_t eq = b + f * (d.ieqgen(i) - 1) + k;
        // The mapping is applied to group equations here because they are built from the unchanged
        // offsets, not read from the renumbered lists.
        if (renumber) eq = orders.ieqnew(eq);
        d.nrgg += 1;
        d.jvec(d.nrgg) = eq;
      }
    }
  }
}

// Releases the arrays, completes files still being written and, if every subject was noted, turns
// the noted places into the chunk index.
void deall_recdata(std::int32_t iun1, std::int32_t iun2) {
  DatavecsBlock& d = datavecs;
  d.yvec.deallocate();
  d.ynq.deallocate();
  d.jvec.deallocate();
  d.xcov.deallocate();
  d.icov.deallocate();
  d.ieqnr.deallocate();
  d.iraand.deallocate();
  d.imeta.deallocate();
  weightedanal.weight.deallocate();
  weightedanal.weight2.deallocate();
  residualvars.iitime.deallocate();
  d.igroup.deallocate();
  d.ieqgen.deallocate();
  d.genprops.deallocate();
  if (!options.dat_incore) {
    // The places noted while units 52 and 53 were written, with the end of
    // the last chunk, once both files are complete.
    getrecdata::WrittenIndex& x = getrecdata::written_index;
    const auto w1 = d.writers.find(52), w2 = d.writers.find(53);
    // The index is installed only if all subjects were noted and the chunk size is still the same;
    // the writers must still exist, as they supply the end places and the names.
    const bool index = iun1 == 52 && iun2 == 53 && x.active && x.subjects == numbers.nsubject &&
                       x.per_chunk == std::max(recoded_chunk_subjects, 1) && w1 != d.writers.end() && w1->second &&
                       w2 != d.writers.end() && w2->second;
    std::string name1, name2;
    if (index) {
      x.at1.push_back(getrecdata::place_of(*w1->second));
      x.at2.push_back(getrecdata::place_of(*w2->second));
      name1 = w1->second->name();
      name2 = w2->second->name();
    }
    // If both units are the same number, the second round finds nothing left to do.
    for (std::int32_t u : {iun1, iun2}) {
      auto w = d.writers.find(u);
      if (w != d.writers.end()) {
        if (w->second) w->second->commit();
        d.writers.erase(w);
      }
      d.readers.erase(u);
    }
    // Comes after the commits, since install_index examines the files under their final names.
    if (index) getrecdata::install_index(name1, name2, x.per_chunk, x.subjects, std::move(x.at1), std::move(x.at2));
    if (iun1 == 52 || iun2 == 53) x = getrecdata::WrittenIndex{};
  }
}

// Translates each subject's equation list through orders.ieqnew, into a new file or within the
// store; the other recoded data stay as they are.
void new_eqnnos() {
  // The places of the chunks in unit 52 stay those of the recoded data;
  // those of the new lists are noted as they are written.
  getrecdata::ChunkIndex kept = std::move(getrecdata::chunk_index);
  forget_recoded_chunks();
  if (!options.dat_incore) {
    const std::string name1 = getrecdata::trimmed(filenames.recdatfil1);
    const std::int32_t per = std::max(recoded_chunk_subjects, 1);
    const std::size_t nchunks = static_cast<std::size_t>((std::max(numbers.nsubject, 0) + per - 1) / per);
    // The places in unit 52 may be carried over only if that file, the chunk size, the subject
    // count and the record layout are unchanged; otherwise no index is installed and
    // recoded_chunks scans later.
    const bool index = kept.name1 == name1 && kept.v1 == getrecdata::version_of(name1) && kept.per_chunk == per &&
                       kept.nsubject == numbers.nsubject && kept.records1 == getrecdata::records_per_subject() &&
                       kept.at1.size() == nchunks + 1;
    std::vector<base::RecordReader::Place> at2;
    base::RecordReader in(getrecdata::trimmed(filenames.recdatfil2));
    base::RecordWriter out = base::RecordWriter::work_file(getrecdata::trimmed(filenames.recdatfil3));
    base::Vec<std::int32_t> list(1, numbers.maxnr, "new_eqnnos list");
    const std::int64_t neq = orders.ieqnew.size();
    for (std::int32_t s = 1; s <= numbers.nsubject; ++s) {
      // Noted before the write, when the writer stands at the start of this subject's record.
      if (index && (s - 1) % per == 0) at2.push_back(getrecdata::place_of(out));
      const std::int64_t n = getrecdata::count_of(in, 4, 4, numbers.maxnr, "nr");
      std::int32_t nr = 0;
      in.read(nr, getrecdata::head(list, n));
      for (std::int32_t k = 1; k <= nr; ++k) {
        const std::int32_t e = list(k);
        // Checked before use as an index into ieqnew, whose numbering starts at 1.
        if (e < 1 || e > neq)
          throw ProgrammedStop("Error reading file \"" + in.name() + "\": equation " +
                               std::to_string(e) + " lies outside 1.." + std::to_string(neq));
        list(k) = orders.ieqnew(e);
      }
      out.write(nr, std::span<const std::int32_t>(list.data(), static_cast<std::size_t>(n)));
    }
    if (index) at2.push_back(getrecdata::place_of(out));
    out.commit();
    // The output is committed by now, so its version can be taken. The old places serve unit 52
    // and the new ones the rewritten lists.
    if (index)
      getrecdata::install_index(name1, out.name(), per, numbers.nsubject, std::move(kept.at1), std::move(at2));
    return;
  }
  DataIncoreBlock& c = data_incore;
  c.cor_jvec.deallocate();
  c.cor_jvec.allocate(1, std::max(numbers.maxnr, 0), 1, std::max(numbers.nsubject, 0));
  // Translates from cor1_jvec, which is left untouched, so a repeated call starts from the same
  // numbers instead of mapping twice.
  for (std::int32_t s = 1; s <= numbers.nsubject; ++s)
    for (std::int32_t k = 1; k <= c.cor_nr(s); ++k) c.cor_jvec(k, s) = orders.ieqnew(c.cor1_jvec(k, s));
}

}  // namespace tarsil
