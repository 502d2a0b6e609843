// Binary sequential record files, and hand-over files put in place whole.
//
// A record file is a sequence of records; each record is framed by its
// length in bytes as a 4-byte little-endian integer before and after it
// (the layout of Fortran unformatted sequential files). One write() makes
// one record of several fields; one read() reads one record back into the
// same fields:
//
//   base::RecordWriter out = base::RecordWriter::handover("eqnsorder.bin");
//   out.write(neqns, nnz);                        // int32, int32
//   out.write(perm, base::pad(method, 8));        // Vec<int32_t>, 8 characters
//   out.commit();                                 // renamed into place
//
//   base::RecordReader in("eqnsorder.bin");
//   in.read(neqns, nnz);
//   if (in.next_record_length() != 4 * neqns + 8) ... (does not fit: rebuild)
//   in.read(perm, base::text_field(method, 8));
//
// Fields: std::int32_t, std::int64_t, double and float values; whole arrays
// of them (base::Vec, base::Mat, std::vector, std::span: all their
// elements); texts (written as their bytes, read back with text_field and
// the width). Other types (size_t, bool, ...) are refused at compile time,
// so that the layout is always the one meant. Numbers are stored in the
// machine's own (little-endian) layout.
//
// A reader checks both markers of every record and that the record holds
// exactly the bytes of the fields asked for; any problem stops the run
// (tarsil::ProgrammedStop) with the file and the record number named:
//   Error reading file "eqnsorder.bin", record 3: the record holds 16 bytes, 24 were expected
//   Error reading file "eqnsorder.bin", record 3: the file is cut short (...)
//   Error reading file "eqnsorder.bin", record 3: the file is damaged (...)
//   Error reading file "eqnsorder.bin", record 3: end of file, no record left to read
// try_read reports the same problems by returning false instead, for
// hand-over files that are rebuilt when they do not fit. After a problem the
// reader stands before the record it could not read.
//
// A count read from a file is checked before it sizes an array: compare
// next_record_length() with the bytes the array would need.
//
// Records longer than 2^31 - 1 bytes do not fit the 4-byte layout: writing
// one stops the run with a message.
//
// A hand-over file ends in one more record, its checksum: 16 bytes, the
// text "checksum" and a 64-bit checksum (base::Checksum) over the length
// and the bytes of every record before it. A reader does not show that
// record (its records and at_end() are those of the file without it);
// verify_checksum() passes over the file once and tells whether the
// records are those written. A file without the record (one written by an
// older version, or cut short) fails the check, so that a later run
// rebuilds it rather than trusting it.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/array.h"
#include "base/checksum.h"
#include "base/memory.h"
#include "base/team_chunks.h"

namespace tarsil::base {

template <class T>
concept RecordNumber = std::same_as<T, std::int32_t> || std::same_as<T, std::int64_t> ||
                       std::same_as<T, double> || std::same_as<T, float>;

// A text of exactly width bytes read from a record into text.
struct TextField {
  std::string* text;
  std::size_t width;
};
inline TextField text_field(std::string& text, std::size_t width) { return {&text, width}; }

// The temporary name a hand-over file is written under before it is
// renamed into place: "<path>.tmp<process id>", in the same directory;
// noted as in use (base/temp_registry.h), for the caller creates it.
std::string handover_temp_name(const std::string& path);

// Where the text written for path ends up. file: a regular file or none
// yet, written through a temporary file and put in place; target is path,
// or the file that a link at path names (the link stays). direct: a
// device or a pipe (a link to /dev/null), written into; target is path.
// folder: cannot be written.
enum class Destination { file, direct, folder };
Destination destination_of(const std::string& path, std::string& target);

// Copies the bytes of the regular file from into the file to (created, or
// emptied), which gets the permission bits of from. Returns 0, or the
// errno of the failure (to is then removed).
int copy_file_bytes(const std::string& from, const std::string& to);

// Flushes a file's data to disc and renames it to path: 0, or the errno of
// the failure (temp is then removed). with_sync false skips the flush to
// disc (listings, which only a kill has to leave whole).
int put_file_in_place(const std::string& temp, const std::string& path, bool with_sync = true);

// The stops of a file that the run writes, naming it (err: the errno of the
// failure, 0 when the system gave none):
//   Error opening file "Residuals.dat" for writing: Permission denied
//   Error writing file "Residuals.dat": No space left on device
[[noreturn]] void stop_opening(const std::string& name, int err);
[[noreturn]] void stop_writing(const std::string& name, int err);

// Flushes and closes out, checked, a failed write before it included: true,
// or false with err the errno of the first failure (out is left open when
// the flush failed).
bool close_checked(std::ofstream& out, int& err);

namespace records {
struct OutPiece {
  const void* data;
  std::size_t bytes;
};
struct InPiece {
  void* data;
  std::size_t bytes;
};

template <RecordNumber T>
OutPiece out_piece(const T& v) { return {&v, sizeof(T)}; }
template <RecordNumber T>
OutPiece out_piece(std::span<const T> v) { return {v.data(), v.size_bytes()}; }
template <RecordNumber T>
OutPiece out_piece(std::span<T> v) { return {v.data(), v.size_bytes()}; }
template <RecordNumber T>
OutPiece out_piece(const std::vector<T>& v) { return {v.data(), v.size() * sizeof(T)}; }
template <RecordNumber T>
OutPiece out_piece(const Vec<T>& v) { return {v.data(), static_cast<std::size_t>(v.size()) * sizeof(T)}; }
template <RecordNumber T>
OutPiece out_piece(const Mat<T>& v) { return {v.data(), static_cast<std::size_t>(v.size()) * sizeof(T)}; }
inline OutPiece out_piece(std::string_view s) { return {s.data(), s.size()}; }
inline OutPiece out_piece(const std::string& s) { return {s.data(), s.size()}; }
inline OutPiece out_piece(const char* s) { return out_piece(std::string_view(s)); }

template <RecordNumber T>
InPiece in_piece(T& v) { return {&v, sizeof(T)}; }
template <RecordNumber T>
InPiece in_piece(std::span<T> v) { return {v.data(), v.size_bytes()}; }
template <RecordNumber T>
InPiece in_piece(std::vector<T>& v) { return {v.data(), v.size() * sizeof(T)}; }
template <RecordNumber T>
InPiece in_piece(Vec<T>& v) { return {v.data(), static_cast<std::size_t>(v.size()) * sizeof(T)}; }
template <RecordNumber T>
InPiece in_piece(Mat<T>& v) { return {v.data(), static_cast<std::size_t>(v.size()) * sizeof(T)}; }
inline InPiece in_piece(TextField f) {
  f.text->assign(f.width, ' ');
  return {f.text->data(), f.width};
}

struct FileCloser {
  void operator()(std::FILE* f) const;
};

// A checksum over records fed in pieces: the same value whatever the
// pieces, as long as each record ends with end_record().
class RecordChecksum {
 public:
  void add(const void* p, std::size_t n);
  void end_record(std::uint64_t length);
  // count whole records of bytes bytes each, the first at p and each step
  // bytes after the one before: as add and end_record for each.
  void add_records(const unsigned char* p, std::int64_t count, std::size_t bytes, std::size_t step);
  std::uint64_t value() const { return sum_.value(); }

 private:
  Checksum sum_;
  unsigned char carry_[8] = {};
  std::size_t ncarry_ = 0;
};

// The tag of the checksum record.
inline constexpr std::string_view checksum_tag = "checksum";
}  // namespace records

class RecordWriter {
 public:
  // Creates (or replaces) the file at once and writes it in place: for
  // files that the tests and tools lay out; the program's own files are
  // work files or hand-over files. Stops when it cannot be opened:
  //   Error opening file "H22grm.bin" for writing: Permission denied
  explicit RecordWriter(const std::string& path);
  // A work file of one run (recoded1.bin, ...): written under
  // handover_temp_name(path) and renamed into place by commit(), without a
  // checksum record and without the sync to disc of a hand-over file (only
  // the run that writes it reads it, and a kill leaves what was written in
  // the system's cache), so that a run stopped while it writes the file
  // leaves none at path, never a cut one: an older file there is removed
  // as the writing starts (the disc holds one copy at a time, as when the
  // file was written in place). A link to a file is followed (the link
  // stays), a device or a pipe is written into.
  // Destroyed without commit (an error stop), the writer removes the
  // temporary file. Stops as the constructor does:
  //   Error opening file "recoded1.bin" for writing: Permission denied
  static RecordWriter work_file(const std::string& path);
  // A hand-over file: written under handover_temp_name(path) and renamed
  // into place by commit(). Destroyed without commit (an error stop), the
  // writer removes the temporary file and an older file at path stays as it
  // was.
  static RecordWriter handover(const std::string& path);
  // Records laid out in memory, as a file would hold them (without the
  // checksum record): for records made by a team of threads, each thread
  // with its own, and appended to the file in their order (append).
  static RecordWriter in_memory(const std::string& name);

  RecordWriter(RecordWriter&& other) noexcept;
  RecordWriter& operator=(RecordWriter&&) = delete;
  ~RecordWriter();

  // Writes one record of the fields in order. Stops on a write error or a
  // record longer than 2^31 - 1 bytes.
  template <class... Fields>
  void write(const Fields&... fields) {
    const std::array<records::OutPiece, sizeof...(Fields)> pieces{records::out_piece(fields)...};
    write_pieces(pieces.data(), pieces.size());
  }

  // Writes count records of bytes bytes each (a small size, at most 248),
  // record i (0-based) filled by fill(i, p) with its bytes at p: the
  // records are laid out by a team of threads a block at a time and go into
  // the file, and its checksum, as count calls of write would put them.
  template <class Fill>
  void write_records(std::int64_t count, std::size_t bytes, Fill&& fill);

  // Finishes the file: flushes and closes it, stopping on any write error;
  // a hand-over file is then synced to disc, and it or a work file renamed
  // into place. Without commit a file written in place is still closed by
  // the destructor, but errors at closing go unreported.
  void commit();

  // The bytes of the records of a writer in memory (valid until its next
  // write), and the emptying of it for new records.
  std::span<char> memory_bytes();
  void clear_memory();
  // Appends count records laid out with their markers (the bytes of a
  // writer in memory): into the file, and its checksum, as the writes of
  // them would. Stops on a write error; records that are not whole (where
  // the checksum takes them) are an internal fault.
  void append_records(std::string_view framed, std::int64_t count);

  const std::string& name() const { return name_; }
  std::int64_t records_written() const { return records_; }
  // The bytes of the records written so far: where the next record begins.
  std::int64_t bytes_written() const { return bytes_; }

 private:
  enum class Kind { in_place, work, handover };
  RecordWriter(const std::string& path, Kind kind);
  RecordWriter(const std::string& name, bool, bool);  // in memory
  void write_pieces(const records::OutPiece* pieces, std::size_t n);
  // Records laid out with their markers, each of bytes bytes: into the
  // file and the checksum.
  void write_framed(const unsigned char* framed, std::int64_t count, std::size_t bytes);
  [[noreturn]] void write_error();

  std::string name_;
  std::string target_;  // the file put in place (a link is followed)
  std::string temp_;    // the temporary file; empty in place, for a device or in memory
  bool handover_ = false;  // with the checksum record and the sync to disc
  std::unique_ptr<std::FILE, records::FileCloser> file_;
  std::unique_ptr<char[]> buffer_;
  // A writer in memory: the stream's buffer and its size, where the stream
  // keeps them (so that they stay in place when the writer is moved).
  // Its growth goes through the memory check, as the stream's buffer,
  // which takes up to twice the bytes written, grows.
  struct Memory {
    char* data = nullptr;
    std::size_t size = 0;
    GrowthCheck growth{""};
    ~Memory() { std::free(data); }
    void reach(std::int64_t bytes) { growth.reach(2 * static_cast<std::uint64_t>(bytes)); }
  };
  std::unique_ptr<Memory> memory_;
  bool committed_ = false;
  bool failed_ = false;
  std::int64_t records_ = 0;
  std::int64_t bytes_ = 0;
  records::RecordChecksum sum_;  // hand-over: over every record written
};

template <class Fill>
void RecordWriter::write_records(std::int64_t count, std::size_t bytes, Fill&& fill) {
  const std::size_t framed = bytes + 8;
  const std::int64_t block = std::max<std::int64_t>(1, (std::int64_t{1} << 22) / static_cast<std::int64_t>(framed));
  std::unique_ptr<unsigned char[]> buf(new unsigned char[static_cast<std::size_t>(std::min(block, std::max<std::int64_t>(count, 1))) * framed]);
  const auto length = static_cast<std::uint32_t>(bytes);
  const unsigned char marker[4] = {
      static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  for (std::int64_t first = 0; first < count; first += block) {
    const std::int64_t n = std::min(block, count - first);
    const std::int64_t pieces = parallel_chunks(n);
    const int team = parallel_team(pieces);
    unsigned char* const b = buf.get();
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
    for (std::int64_t k = 0; k < pieces; ++k)
      for (std::int64_t i = chunk_begin(k, pieces, n); i < chunk_begin(k + 1, pieces, n); ++i) {
        unsigned char* r = b + static_cast<std::size_t>(i) * framed;
        std::memcpy(r, marker, 4);
        fill(first + i, r + 4);
        std::memcpy(r + 4 + bytes, marker, 4);
      }
    write_framed(b, n, bytes);
  }
}

class RecordReader {
 public:
  // The bytes of the reader's buffer unless its opening says otherwise.
  static constexpr std::size_t default_buffer_bytes = std::size_t{1} << 20;
  // Opens the file; stops when it cannot be opened:
  //   Error opening file "eqnsorder.bin" for reading: No such file or directory
  // buffer_bytes: the reader's buffer (at least 4 KB are taken).
  explicit RecordReader(const std::string& path, std::size_t buffer_bytes = default_buffer_bytes);
  RecordReader(RecordReader&&) noexcept;
  RecordReader& operator=(RecordReader&&) = delete;
  ~RecordReader();

  // Reads the next record into the fields; the record must hold exactly
  // their bytes. Stops the run on any problem (a record of another length,
  // a damaged marker, a file cut short, no record left).
  template <class... Fields>
  void read(Fields&&... fields) {
    const std::array<records::InPiece, sizeof...(Fields)> pieces{records::in_piece(fields)...};
    if (!read_buffered(pieces.data(), pieces.size())) read_pieces(pieces.data(), pieces.size(), true);
  }
  // As read, but returns false on a problem (problem() tells which) and
  // leaves the reader before the record; the fields may then hold anything.
  template <class... Fields>
  bool try_read(Fields&&... fields) {
    const std::array<records::InPiece, sizeof...(Fields)> pieces{records::in_piece(fields)...};
    return read_pieces(pieces.data(), pieces.size(), false);
  }

  // Reads the next count records, each of exactly bytes bytes (what the
  // fields of one read() take: 16 for an int32, an int32 and a double),
  // and hands each to take(p, record) in their order: p its bytes, record
  // its number in the file (as record_number() after read()). Many records
  // come in one read of the file; a problem stops the run as read() does,
  // at the record that has it, once the records before it are taken.
  template <class Take>
  void read_records(std::int64_t count, std::size_t bytes, Take&& take) {
    const std::size_t step = bytes + 8;
    while (count > 0) {
      const std::int64_t first = record_;
      const std::int64_t n = framed_records(count, bytes);
      for (std::int64_t i = 0; i < n; ++i) take(bulk_.data() + static_cast<std::size_t>(i) * step + 4, first + i + 1);
      count -= n;
      if (n == 0) {
        // This record alone: read() names what is wrong with it.
        bulk_.resize(std::max(bulk_.size(), bytes));
        const records::InPiece piece{bulk_.data(), bytes};
        read_pieces(&piece, 1, true);
        take(static_cast<const unsigned char*>(bulk_.data()), record_);
        --count;
      }
    }
  }

  // Length in bytes of the next record (its leading marker, checked against
  // what is left of the file), without reading it; -1 at the end of the
  // file. Stops when the marker is damaged or the file cut short.
  std::int64_t next_record_length();
  // As next_record_length, but -2 instead of a stop when the marker is
  // damaged or the file cut short (problem() tells which): for stored files
  // that are rebuilt when they do not fit.
  std::int64_t try_next_record_length();
  // Passes over the next record, checking its markers. Stops on a problem.
  void skip();
  // True when every record has been read.
  bool at_end() const { return pos_ >= size_; }
  // Back to the first record.
  void rewind();

  // Where the reader stands: the byte offset of the next record and the
  // number of records before it. go_to puts this reader, or another reader
  // of the same file, there (a place taken from a reader of the file), so
  // that several readers can each take their own part of a file.
  struct Place {
    std::int64_t byte = 0;
    std::int64_t record = 0;
  };
  Place place() const { return {peeked_start_ >= 0 ? peeked_start_ : pos_, record_}; }
  // Stops when the place lies beyond the end of the file.
  void go_to(const Place& p);
  // The buffer is filled no further than byte end of the file while it is
  // filled at a place before end (a reader that takes one part of a file
  // then copies that part alone, not the buffer's whole size); a record
  // that goes beyond end is still read whole. rewind() lifts the bound.
  void read_ahead_to(std::int64_t end) { read_end_ = end; }

  // Records read or skipped so far (messages name the next one).
  std::int64_t record_number() const { return record_; }
  const std::string& name() const { return name_; }
  // The message of the last problem try_read returned false for.
  const std::string& problem() const { return problem_; }

  // Passes over every record and compares their checksum with the file's
  // checksum record; true when they agree. Otherwise false, with why set
  // ("no checksum record", "checksum does not match the records", or the
  // problem of a damaged record). Leaves the reader at the first record.
  bool verify_checksum(std::string& why);

 private:
  // A record that lies whole in the buffer, both markers giving the
  // length of the pieces, read without a call of the file's routines;
  // false (nothing read) for any other record.
  bool read_buffered(const records::InPiece* pieces, std::size_t n) {
    if (peeked_start_ >= 0) return false;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) bytes += pieces[i].bytes;
    const std::int64_t off = at_ - buffer_start_, framed = static_cast<std::int64_t>(bytes) + 8;
    if (at_ != pos_ || off < 0 || off + framed > buffer_bytes_ || pos_ + framed > size_ || bytes > 0x7fffffffu)
      return false;
    const char* r = buffer_.get() + off;
    std::uint32_t before = 0, after = 0;
    std::memcpy(&before, r, 4);
    std::memcpy(&after, r + 4 + bytes, 4);
    if (before != bytes || after != bytes) return false;
    r += 4;
    for (std::size_t i = 0; i < n; ++i) {
      if (pieces[i].bytes > 0) std::memcpy(pieces[i].data, r, pieces[i].bytes);
      r += pieces[i].bytes;
    }
    at_ += framed;
    pos_ += framed;
    ++record_;
    return true;
  }
  bool read_pieces(const records::InPiece* pieces, std::size_t n, bool stop);
  std::int64_t framed_records(std::int64_t count, std::size_t bytes);
  std::int64_t leading_marker();
  bool trailing_marker(std::int64_t length);
  void seek(std::int64_t pos);
  std::size_t raw_read(void* to, std::size_t n);
  void set_problem(const std::string& text);

  std::string name_;
  std::unique_ptr<std::FILE, records::FileCloser> file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;       // the buffer's bytes
  std::int64_t buffer_start_ = 0;  // file offset of the buffer's first byte
  std::int64_t buffer_bytes_ = 0;  // bytes of the file the buffer holds
  std::int64_t at_ = 0;            // file offset of the next byte to read
  std::int64_t read_end_ = -1;     // the bound of read_ahead_to (-1: none)
  std::int64_t size_ = 0;    // bytes in the file when opened
  std::int64_t pos_ = 0;     // bytes consumed
  std::int64_t record_ = 0;  // records consumed
  // A leading marker read ahead by next_record_length: its length, and the
  // position of the record it belongs to (-1 when none is held). Keeping it
  // saves a seek back per record on every pass over a record file.
  std::int64_t peeked_length_ = -1;
  std::int64_t peeked_start_ = -1;
  std::string problem_;
  bool has_checksum_ = false;   // the file ends in a checksum record
  std::uint64_t checksum_ = 0;  // its value
  std::vector<unsigned char> bulk_;  // the records of read_records, with their markers
};

// A checked text output file: a result, hand-over or listing file that a
// run writes as a whole. It is an std::ofstream, so the writers and the
// file frames (write_trzhead, write_trzbottom) take it as one.
//
// Mode replace (result files, BestPoint, AvInfoCovs): written under
// handover_temp_name(path) and renamed into place by commit(); destroyed
// without commit (an error stop), it removes the temporary file and an
// older file at path stays as it was, so no file of the final name is ever
// torn. A link to a file is followed (the link stays, the file it names is
// replaced); a path that names a device or a pipe (a link to /dev/null) is
// written into directly.
//
// Mode append (files extended run after run by whole records, such as
// "aic.out" and "OperationCounts"): the older records are copied into the
// temporary file, the new ones written after them, and commit() puts the
// whole in place as in mode replace; so the file holds the older records
// alone or all of them, never a cut record. A writer that adds many
// records in one run (one per SNP) keeps one such file open for all of
// them, so the copy is made once.
//
//   base::TextOutFile out("Residuals.dat");
//   out << line;            // any writes
//   out.check();            // after a block of writes: stops on a failed write
//   out.commit();           // flushes, closes, syncs and renames into place
//
// Every failure stops the run (tarsil::ProgrammedStop), naming the file:
//   Error opening file "Residuals.dat" for writing: Permission denied
//   Error writing file "Residuals.dat": No space left on device
// A writer that closes the stream itself (write_trzbottom) leaves the
// outcome for commit() to check.
class TextOutFile : public std::ofstream {
 public:
  enum class Mode { replace, append };
  explicit TextOutFile(const std::string& path, Mode mode = Mode::replace);
  TextOutFile(const TextOutFile&) = delete;
  TextOutFile& operator=(const TextOutFile&) = delete;
  ~TextOutFile() override;

  std::ostream& out() { return *this; }

  // Stops the run when a write so far has failed.
  void check();
  // Finishes the file (see above); stops on any write error.
  void commit();
  const std::string& name() const { return name_; }

 private:
  [[noreturn]] void write_error(int err);

  std::string name_;
  std::string target_;  // the file put in place (a link is followed)
  std::string temp_;    // replace: the temporary file (empty for a device)
  bool committed_ = false;
};

// The hand-over files put in place whole (BestPoint, ...) are text files of
// mode replace.
using HandoverTextFile = TextOutFile;

}  // namespace tarsil::base
