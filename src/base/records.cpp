#include "base/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/input_files.h"
#include "base/stops.h"
#include "base/temp_registry.h"

namespace tarsil::base {

// Numbers are written in the machine's own layout and the markers as
// little-endian integers; the two agree only on little-endian machines.
static_assert(std::endian::native == std::endian::little,
              "record files are laid out for little-endian machines");

// A file is written by one thread at a time (its writer owns it), so the
// stream's lock, which costs as much as a copy of the few bytes of a small
// record's field, is not taken.
inline std::size_t unlocked_write(const void* from, std::size_t size, std::size_t n, std::FILE* f) {
  return ::fwrite_unlocked(from, size, n, f);
}

namespace records {

constexpr std::int64_t max_record_bytes = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t buffer_size = std::size_t(1) << 20;
// Records up to this many bytes are written and read in one piece with
// their markers.
constexpr std::size_t small_record_bytes = 248;

void FileCloser::operator()(std::FILE* f) const {
  if (f) std::fclose(f);
}

void RecordChecksum::add(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  while (n > 0 && ncarry_ > 0) {
    carry_[ncarry_++] = *b++;
    --n;
    if (ncarry_ == 8) {
      sum_.add_bytes(carry_, 8);
      ncarry_ = 0;
    }
  }
  const std::size_t whole = n - n % 8;
  if (whole > 0) sum_.add_bytes(b, whole);
  b += whole;
  n -= whole;
  for (; n > 0; --n) carry_[ncarry_++] = *b++;
}

void RecordChecksum::end_record(std::uint64_t length) {
  if (ncarry_ > 0) sum_.add_bytes(carry_, ncarry_);
  ncarry_ = 0;
  sum_.add(length);
}

void RecordChecksum::add_records(const unsigned char* p, std::int64_t count, std::size_t bytes, std::size_t step) {
  if (ncarry_ != 0 || bytes % 8 != 0) {
    for (std::int64_t i = 0; i < count; ++i, p += step) {
      add(p, bytes);
      end_record(bytes);
    }
    return;
  }
  for (std::int64_t i = 0; i < count; ++i, p += step) {
    sum_.add_bytes(p, bytes);
    sum_.add(static_cast<std::uint64_t>(bytes));
  }
}

std::string error_text(int err) { return err ? std::strerror(err) : "input/output error"; }

// Flushes a file's data to disc; false (errno set) on failure.
bool sync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

// Renames temp into place; on failure removes temp and stops.
void put_in_place(const std::string& temp, const std::string& path) {
  if (const int err = put_file_in_place(temp, path, false); err != 0)
    throw ProgrammedStop("Error writing file \"" + path + "\": cannot rename \"" + temp +
                         "\" to it: " + error_text(err));
}

}  // namespace records

using namespace records;

std::string handover_temp_name(const std::string& path) {
  std::string temp = path + ".tmp" + std::to_string(static_cast<long>(::getpid()));
  note_temp_file(temp);
  return temp;
}

Destination destination_of(const std::string& path, std::string& target) {
  target = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Destination::file;  // none yet
  if (S_ISDIR(st.st_mode)) return Destination::folder;
  if (!S_ISREG(st.st_mode)) return Destination::direct;
  // A link to a file is followed, so that the link stays and the file it
  // names is replaced.
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  return Destination::file;
}

int copy_file_bytes(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = ::fchmod(out, st.st_mode & 07777) == 0 ? 0 : errno;
  // In the kernel where it can (copy_file_range), else through a buffer.
  bool in_kernel = true;
  std::vector<char> buffer;
  while (err == 0) {
    ssize_t n = -1;
    if (in_kernel) {
      n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t(1) << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(buffer_size);
      n = ::read(in, buffer.data(), buffer.size());
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w <= 0) {
          if (w < 0 && errno == EINTR) continue;
          n = -1;
          if (w == 0) errno = EIO;
          break;
        }
        done += w;
      }
    }
    if (n == 0) break;
    if (n < 0 && errno != EINTR) err = errno;
  }
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  if (err != 0) ::unlink(to.c_str());
  return err;
}

int put_file_in_place(const std::string& temp, const std::string& path, bool with_sync) {
  if ((with_sync && !sync_file(temp)) || std::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno ? errno : EIO;
    remove_temp_file(temp);
    return err;
  }
  temp_file_done(temp);
  return 0;
}

void stop_opening(const std::string& name, int err) {
  throw ProgrammedStop("Error opening file \"" + name + "\" for writing: " + error_text(err));
}

void stop_writing(const std::string& name, int err) {
  throw ProgrammedStop("Error writing file \"" + name + "\": " + error_text(err));
}

bool close_checked(std::ofstream& out, int& err) {
  err = errno;
  if (out.fail()) return false;
  errno = 0;
  if (out.is_open()) {
    out.flush();
    err = errno;
    if (out.fail()) return false;
    out.close();
  }
  err = errno;
  return !out.fail();
}

// ---- Writer ----------------------------------------------------------------

RecordWriter::RecordWriter(const std::string& path) : RecordWriter(path, Kind::in_place) {}

RecordWriter RecordWriter::handover(const std::string& path) { return RecordWriter(path, Kind::handover); }

RecordWriter RecordWriter::work_file(const std::string& path) { return RecordWriter(path, Kind::work); }

RecordWriter::RecordWriter(const std::string& path, Kind kind)
    : name_(path), target_(path), handover_(kind == Kind::handover) {
  const TempCreation creation;
  if (kind == Kind::handover) {
    temp_ = handover_temp_name(path);
  } else if (kind == Kind::work) {
    // Put in place whole too, so that a run stopped while it writes the
    // file leaves none, never a cut one; a link to a file is followed, a
    // device is written into. An older file of the name is of no use to
    // this run (every run writes it anew) and goes first, so that the disc
    // holds one copy of it at a time, as when it was written in place.
    switch (destination_of(path, target_)) {
      case Destination::folder:
        stop_opening(path, EISDIR);
      case Destination::file:
        temp_ = handover_temp_name(target_);
        ::unlink(target_.c_str());
        break;
      case Destination::direct:
        break;
    }
  }
  const std::string& open_name = temp_.empty() ? target_ : temp_;
  std::FILE* f = std::fopen(open_name.c_str(), "wb");
  if (!f) {
    const int err = errno;
    if (!temp_.empty()) temp_file_done(temp_);
    stop_opening(path, err);
  }
  file_.reset(f);
  buffer_ = std::make_unique_for_overwrite<char[]>(buffer_size);
  std::setvbuf(f, buffer_.get(), _IOFBF, buffer_size);
}

RecordWriter RecordWriter::in_memory(const std::string& name) {
  RecordWriter w(name, false, true);
  return w;
}

RecordWriter::RecordWriter(const std::string& name, bool, bool) : name_(name), memory_(std::make_unique<Memory>()) {
  memory_->growth.set_what("the records of \"" + name + "\" laid out in memory");
  std::FILE* f = ::open_memstream(&memory_->data, &memory_->size);
  if (!f) stop_opening(name, errno);
  file_.reset(f);
}

std::span<char> RecordWriter::memory_bytes() {
  if (!file_ || !memory_) internal_fault("memory_bytes: not a writer in memory");
  if (std::fflush(file_.get()) != 0) write_error();
  if (memory_->data == nullptr) return {};
  return std::span<char>(memory_->data, memory_->size);
}

void RecordWriter::clear_memory() {
  if (!file_ || !memory_) internal_fault("clear_memory: not a writer in memory");
  if (std::fseek(file_.get(), 0, SEEK_SET) != 0) write_error();
  records_ = 0;
  bytes_ = 0;
}

void RecordWriter::append_records(std::string_view framed, std::int64_t count) {
  if (!file_ || failed_)
    throw ProgrammedStop("Error writing file \"" + name_ + "\": the file is " +
                         (failed_ ? "broken by an earlier error" : "already closed"));
  // The records, each framed by its length before and after, into the
  // checksum of a hand-over file.
  std::int64_t found = 0;
  for (std::size_t at = 0; handover_ && at < framed.size();) {
    std::uint32_t length = 0, after = 0;
    if (framed.size() - at < 8) internal_fault("append_records: bytes that are not whole records");
    std::memcpy(&length, framed.data() + at, 4);
    if (framed.size() - at - 8 < length) internal_fault("append_records: bytes that are not whole records");
    std::memcpy(&after, framed.data() + at + 4 + length, 4);
    if (after != length) internal_fault("append_records: bytes that are not whole records");
    sum_.add(framed.data() + at + 4, length);
    sum_.end_record(length);
    at += static_cast<std::size_t>(length) + 8;
    ++found;
  }
  if (handover_ && found != count) internal_fault("append_records: " + std::to_string(found) + " records, not " + std::to_string(count));
  if (memory_) memory_->reach(bytes_ + static_cast<std::int64_t>(framed.size()));
  errno = 0;
  if (!framed.empty() && unlocked_write(framed.data(), 1, framed.size(), file_.get()) != framed.size()) write_error();
  records_ += count;
  bytes_ += static_cast<std::int64_t>(framed.size());
}

RecordWriter::RecordWriter(RecordWriter&& o) noexcept
    : name_(std::move(o.name_)),
      target_(std::move(o.target_)),
      temp_(std::exchange(o.temp_, std::string())),
      handover_(o.handover_),
      file_(std::move(o.file_)),
      buffer_(std::move(o.buffer_)),
      memory_(std::move(o.memory_)),
      committed_(o.committed_),
      failed_(o.failed_),
      records_(o.records_),
      bytes_(o.bytes_),
      sum_(o.sum_) {}

RecordWriter::~RecordWriter() {
  file_.reset();  // closes before the buffer goes
  if (!committed_ && !temp_.empty()) remove_temp_file(temp_);
}

void RecordWriter::write_error() {
  failed_ = true;
  stop_writing(name_, errno);
}

void RecordWriter::write_pieces(const OutPiece* pieces, std::size_t n) {
  if (!file_ || failed_)
    throw ProgrammedStop("Error writing file \"" + name_ + "\": the file is " +
                         (failed_ ? "broken by an earlier error" : "already closed"));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    total += pieces[i].bytes;
    if (pieces[i].bytes > static_cast<std::uint64_t>(max_record_bytes) ||
        total > static_cast<std::uint64_t>(max_record_bytes)) {
      std::uint64_t all = 0;
      for (std::size_t j = 0; j < n; ++j) all += pieces[j].bytes;
      throw ProgrammedStop("Error writing file \"" + name_ + "\", record " +
                           std::to_string(records_ + 1) + ": a record of " + std::to_string(all) +
                           " bytes is beyond the 4-byte record-length limit of " +
                           std::to_string(max_record_bytes) + " bytes");
    }
  }
  if (memory_) memory_->reach(bytes_ + static_cast<std::int64_t>(total) + 8);
  const auto length = static_cast<std::uint32_t>(total);
  const unsigned char marker[4] = {
      static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  std::FILE* f = file_.get();
  errno = 0;
  if (total <= small_record_bytes) {
    // A small record (the element records of the large files) is laid out
    // with its markers in one piece: one copy into the stream, and one run
    // of the checksum over the same bytes in the same order.
    unsigned char rec[small_record_bytes + 8];
    std::memcpy(rec, marker, 4);
    std::size_t at = 4;
    for (std::size_t i = 0; i < n; ++i) {
      if (pieces[i].bytes > 0) std::memcpy(rec + at, pieces[i].data, pieces[i].bytes);
      at += pieces[i].bytes;
    }
    std::memcpy(rec + at, marker, 4);
    if (unlocked_write(rec, 1, at + 4, f) != at + 4) write_error();
    if (handover_) {
      sum_.add(rec + 4, total);
      sum_.end_record(total);
    }
    ++records_;
    bytes_ += static_cast<std::int64_t>(total) + 8;
    return;
  }
  if (unlocked_write(marker, 1, 4, f) != 4) write_error();
  for (std::size_t i = 0; i < n; ++i)
    if (pieces[i].bytes > 0 && unlocked_write(pieces[i].data, 1, pieces[i].bytes, f) != pieces[i].bytes)
      write_error();
  if (unlocked_write(marker, 1, 4, f) != 4) write_error();
  if (handover_) {
    for (std::size_t i = 0; i < n; ++i) sum_.add(pieces[i].data, pieces[i].bytes);
    sum_.end_record(total);
  }
  ++records_;
  bytes_ += static_cast<std::int64_t>(total) + 8;
}

void RecordWriter::write_framed(const unsigned char* framed, std::int64_t count, std::size_t bytes) {
  if (!file_ || failed_)
    throw ProgrammedStop("Error writing file \"" + name_ + "\": the file is " +
                         (failed_ ? "broken by an earlier error" : "already closed"));
  if (bytes > small_record_bytes) internal_fault("write_records: records of " + std::to_string(bytes) + " bytes");
  const std::size_t step = bytes + 8;
  if (handover_) sum_.add_records(framed + 4, count, bytes, step);
  errno = 0;
  const std::size_t all = static_cast<std::size_t>(count) * step;
  if (memory_) memory_->reach(bytes_ + static_cast<std::int64_t>(all));
  if (all > 0 && unlocked_write(framed, 1, all, file_.get()) != all) write_error();
  records_ += count;
  bytes_ += static_cast<std::int64_t>(all);
}

void RecordWriter::commit() {
  if (!file_ || failed_)
    throw ProgrammedStop("Error writing file \"" + name_ + "\": the file is " +
                         (failed_ ? "broken by an earlier error" : "already closed"));
  if (handover_) {
    // The checksum record, which the reader keeps out of sight.
    const std::int64_t value = static_cast<std::int64_t>(sum_.value());
    const std::int64_t n = records_, b = bytes_;
    write(std::string(checksum_tag), value);
    records_ = n;
    bytes_ = b;
  }
  errno = 0;
  if (std::fflush(file_.get()) != 0) write_error();
  // A work file is not synced to disc: only the run that writes it reads
  // it, and a kill leaves what was written in the system's cache.
  if (handover_ && ::fsync(::fileno(file_.get())) != 0) write_error();
  if (std::fclose(file_.release()) != 0) write_error();
  committed_ = true;
  if (!temp_.empty()) put_in_place(temp_, target_);
}

// ---- Reader ----------------------------------------------------------------

RecordReader::RecordReader(const std::string& path, std::size_t buffer_bytes)
    : name_(path), capacity_(std::max(buffer_bytes, std::size_t{4096})) {
  require_regular_file(path);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f)
    throw ProgrammedStop("Error opening file \"" + path + "\" for reading: " +
                         error_text(errno));
  file_.reset(f);
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0)
    throw ProgrammedStop("Error reading file \"" + path + "\": " + error_text(errno));
  size_ = static_cast<std::int64_t>(st.st_size);
  buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
  // A checksum record at the end is kept out of sight of the reads.
  constexpr std::int64_t trailer = 4 + 16 + 4;
  if (size_ >= trailer && ::fseeko(f, static_cast<off_t>(size_ - trailer), SEEK_SET) == 0) {
    unsigned char t[trailer];
    if (std::fread(t, 1, trailer, f) == trailer) {
      const unsigned char marker[4] = {16, 0, 0, 0};
      if (std::memcmp(t, marker, 4) == 0 && std::memcmp(t + 20, marker, 4) == 0 &&
          std::memcmp(t + 4, checksum_tag.data(), 8) == 0) {
        std::memcpy(&checksum_, t + 12, 8);
        has_checksum_ = true;
        size_ -= trailer;
      }
    }
  }
}

RecordReader::RecordReader(RecordReader&& o) noexcept
    : name_(std::move(o.name_)),
      file_(std::move(o.file_)),
      buffer_(std::move(o.buffer_)),
      capacity_(o.capacity_),
      buffer_start_(o.buffer_start_),
      buffer_bytes_(o.buffer_bytes_),
      at_(o.at_),
      read_end_(o.read_end_),
      size_(o.size_),
      pos_(o.pos_),
      record_(o.record_),
      peeked_length_(o.peeked_length_),
      peeked_start_(o.peeked_start_),
      problem_(std::move(o.problem_)),
      has_checksum_(o.has_checksum_),
      checksum_(o.checksum_),
      bulk_(std::move(o.bulk_)) {}

RecordReader::~RecordReader() { file_.reset(); }

void RecordReader::set_problem(const std::string& text) {
  problem_ = "Error reading file \"" + name_ + "\", record " + std::to_string(record_ + 1) + ": " +
             text;
}

void RecordReader::seek(std::int64_t pos) {
  at_ = pos;
  pos_ = pos;
  peeked_start_ = -1;
}

// Up to n bytes from the file at at_ into to, through the reader's own
// buffer (a pass reads many small records: each is a copy, not a call of
// the stream); the count read, short only at the end of the file or on an
// error of the system (errno set).
std::size_t RecordReader::raw_read(void* to, std::size_t n) {
  auto* out = static_cast<char*>(to);
  std::size_t done = 0;
  const int fd = ::fileno(file_.get());
  while (done < n) {
    const std::int64_t off = at_ - buffer_start_;
    if (off >= 0 && off < buffer_bytes_) {
      const std::size_t k = std::min(n - done, static_cast<std::size_t>(buffer_bytes_ - off));
      std::memcpy(out + done, buffer_.get() + off, k);
      done += k;
      at_ += static_cast<std::int64_t>(k);
      continue;
    }
    if (n - done >= capacity_) {
      // A long piece goes straight to its place.
      const ssize_t k = ::pread(fd, out + done, n - done, static_cast<off_t>(at_));
      if (k <= 0) break;
      done += static_cast<std::size_t>(k);
      at_ += k;
      continue;
    }
    std::size_t fill = capacity_;
    if (read_end_ > at_) fill = std::max(n - done, std::min(fill, static_cast<std::size_t>(read_end_ - at_)));
    const ssize_t k = ::pread(fd, buffer_.get(), fill, static_cast<off_t>(at_));
    if (k <= 0) {
      buffer_bytes_ = 0;
      break;
    }
    buffer_start_ = at_;
    buffer_bytes_ = k;
  }
  return done;
}

// The length in the next record's leading marker, read and checked against
// what is left of the file: -1 at the end of the file, -2 on a problem
// (problem_ set).
std::int64_t RecordReader::leading_marker() {
  if (peeked_start_ >= 0) {  // read ahead already, and checked then
    peeked_start_ = -1;
    return peeked_length_;
  }
  if (pos_ >= size_) return -1;
  if (size_ - pos_ < 4) {
    set_problem("the file is cut short (it ends inside the length marker of the record)");
    return -2;
  }
  unsigned char m[4];
  errno = 0;
  if (raw_read(m, 4) != 4) {
    set_problem(errno != 0 ? error_text(errno) : "the file is cut short (it ends inside the length marker of the record)");
    return -2;
  }
  pos_ += 4;
  const std::uint32_t length = static_cast<std::uint32_t>(m[0]) |
                               static_cast<std::uint32_t>(m[1]) << 8 |
                               static_cast<std::uint32_t>(m[2]) << 16 |
                               static_cast<std::uint32_t>(m[3]) << 24;
  if (length > static_cast<std::uint32_t>(max_record_bytes)) {
    set_problem("the file is damaged (a length marker of " + std::to_string(length) +
                " bytes is beyond the 4-byte layout)");
    return -2;
  }
  const std::int64_t left = size_ - pos_;
  if (static_cast<std::int64_t>(length) + 4 > left) {
    set_problem("the file is cut short (the record claims " + std::to_string(length) +
                " bytes and its end marker, only " + std::to_string(left) + " bytes are left)");
    return -2;
  }
  return length;
}

bool RecordReader::trailing_marker(std::int64_t length) {
  unsigned char m[4];
  if (raw_read(m, 4) != 4) {
    set_problem("the file is cut short (it ends inside the end marker of the record)");
    return false;
  }
  pos_ += 4;
  const std::uint32_t after = static_cast<std::uint32_t>(m[0]) |
                              static_cast<std::uint32_t>(m[1]) << 8 |
                              static_cast<std::uint32_t>(m[2]) << 16 |
                              static_cast<std::uint32_t>(m[3]) << 24;
  if (after != static_cast<std::uint32_t>(length)) {
    set_problem("the file is damaged (length markers " + std::to_string(length) + " before and " +
                std::to_string(after) + " after the record)");
    return false;
  }
  return true;
}

bool RecordReader::read_pieces(const InPiece* pieces, std::size_t n, bool stop) {
  const std::int64_t start = peeked_start_ >= 0 ? peeked_start_ : pos_;
  auto give_up = [&]() -> bool {
    seek(start);
    if (stop) throw ProgrammedStop(problem_);
    return false;
  };
  const std::int64_t length = leading_marker();
  if (length == -1) set_problem("end of file, no record left to read");
  if (length < 0) return give_up();

  std::uint64_t expected = 0;
  for (std::size_t i = 0; i < n; ++i) expected += pieces[i].bytes;
  if (expected != static_cast<std::uint64_t>(length)) {
    // A record of another length, or a damaged marker? The end marker tells.
    seek(pos_ + length);
    if (!trailing_marker(length)) return give_up();
    set_problem("the record holds " + std::to_string(length) + " bytes, " +
                std::to_string(expected) + " were expected");
    return give_up();
  }
  if (expected <= small_record_bytes) {
    // The record and its end marker in one read (the leading marker has
    // made sure that the file holds them); on a failed read the record is
    // read again piece by piece, which names the problem.
    unsigned char rec[small_record_bytes + 4];
    const std::size_t want = static_cast<std::size_t>(expected) + 4;
    if (raw_read(rec, want) == want) {
      std::uint32_t after = 0;
      std::memcpy(&after, rec + expected, 4);
      if (after == static_cast<std::uint32_t>(length)) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < n; ++i) {
          if (pieces[i].bytes > 0) std::memcpy(pieces[i].data, rec + at, pieces[i].bytes);
          at += pieces[i].bytes;
        }
        pos_ += static_cast<std::int64_t>(want);
        ++record_;
        return true;
      }
    }
    seek(pos_);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (pieces[i].bytes == 0) continue;
    if (raw_read(pieces[i].data, pieces[i].bytes) != pieces[i].bytes) {
      set_problem("the file is cut short (it ends inside the record)");
      return give_up();
    }
    pos_ += static_cast<std::int64_t>(pieces[i].bytes);
  }
  if (!trailing_marker(length)) return give_up();
  ++record_;
  return true;
}

// Up to count records of bytes bytes each, read at once into bulk_ with
// their markers, as far as every record's two markers give that length;
// the count taken (0 where the next record is to be read alone: a marker
// read ahead, a record of another length, a damaged file).
std::int64_t RecordReader::framed_records(std::int64_t count, std::size_t bytes) {
  constexpr std::size_t chunk_bytes = std::size_t(4) << 20;
  const std::size_t step = bytes + 8;
  if (peeked_start_ >= 0 || bytes == 0 || bytes > static_cast<std::size_t>(max_record_bytes) || step > chunk_bytes)
    return 0;
  std::int64_t n = std::min({count, (size_ - pos_) / static_cast<std::int64_t>(step),
                             static_cast<std::int64_t>(chunk_bytes / step)});
  if (n <= 0) return 0;
  const std::int64_t start = pos_;
  bulk_.resize(std::max(bulk_.size(), static_cast<std::size_t>(n) * step));
  const std::size_t got = raw_read(bulk_.data(), static_cast<std::size_t>(n) * step);
  n = std::min(n, static_cast<std::int64_t>(got / step));
  const auto length = static_cast<std::uint32_t>(bytes);
  std::int64_t ok = 0;
  for (const unsigned char* r = bulk_.data(); ok < n; ++ok, r += step) {
    std::uint32_t before = 0, after = 0;
    std::memcpy(&before, r, 4);
    std::memcpy(&after, r + 4 + bytes, 4);
    if (before != length || after != length) break;
  }
  seek(start + ok * static_cast<std::int64_t>(step));
  record_ += ok;
  return ok;
}

// The marker stays read: the next read or skip takes the held length, and
// a read that gives up seeks back to the record's start.
std::int64_t RecordReader::next_record_length() {
  if (peeked_start_ >= 0) return peeked_length_;
  const std::int64_t start = pos_;
  const std::int64_t length = leading_marker();
  if (length == -2) throw ProgrammedStop(problem_);
  if (length >= 0) {
    peeked_length_ = length;
    peeked_start_ = start;
  }
  return length;
}

std::int64_t RecordReader::try_next_record_length() {
  if (peeked_start_ >= 0) return peeked_length_;
  const std::int64_t start = pos_;
  const std::int64_t length = leading_marker();
  if (length >= 0) {
    peeked_length_ = length;
    peeked_start_ = start;
  } else if (length == -2) {
    seek(start);
  }
  return length;
}

void RecordReader::skip() {
  const std::int64_t length = leading_marker();
  if (length == -1) set_problem("end of file, no record left to skip");
  if (length < 0) throw ProgrammedStop(problem_);
  seek(pos_ + length);
  if (!trailing_marker(length)) throw ProgrammedStop(problem_);
  ++record_;
}

bool RecordReader::verify_checksum(std::string& why) {
  rewind();
  if (!has_checksum_) {
    why = "no checksum record";
    return false;
  }
  RecordChecksum sum;
  std::vector<unsigned char> chunk(buffer_size);
  bool ok = true;
  while (pos_ < size_) {
    const std::int64_t length = leading_marker();
    if (length < 0) {
      why = problem_;
      ok = false;
      break;
    }
    for (std::int64_t left = length; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, buffer_size));
      if (raw_read(chunk.data(), n) != n) {
        set_problem("the file is cut short (it ends inside the record)");
        why = problem_;
        ok = false;
        break;
      }
      sum.add(chunk.data(), n);
      left -= static_cast<std::int64_t>(n);
      pos_ += static_cast<std::int64_t>(n);
    }
    if (!ok) break;
    if (!trailing_marker(length)) {
      why = problem_;
      ok = false;
      break;
    }
    sum.end_record(static_cast<std::uint64_t>(length));
    ++record_;
  }
  if (ok && sum.value() != checksum_) {
    why = "checksum does not match the records";
    ok = false;
  }
  rewind();
  return ok;
}

void RecordReader::go_to(const Place& p) {
  if (p.byte < 0 || p.byte > size_ || p.record < 0)
    throw ProgrammedStop("Error reading file \"" + name_ + "\": no record starts at byte " +
                         std::to_string(p.byte) + " of its " + std::to_string(size_));
  seek(p.byte);
  record_ = p.record;
  problem_.clear();
}

void RecordReader::rewind() {
  buffer_bytes_ = 0;  // read again from the file
  read_end_ = -1;
  seek(0);
  record_ = 0;
  problem_.clear();
}

// ---- Checked text output files ---------------------------------------------

TextOutFile::TextOutFile(const std::string& path, Mode mode) : name_(path) {
  const TempCreation creation;
  std::string target;
  switch (destination_of(path, target)) {
    case Destination::folder:
      stop_opening(path, EISDIR);
    case Destination::file:
      temp_ = handover_temp_name(target);
      break;
    case Destination::direct:  // a device, a pipe: written into directly
      break;
  }
  target_ = target;
  if (mode == Mode::append && !temp_.empty()) {
    // The older records first, so that the file put in place holds them
    // all.
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
      if (const int err = copy_file_bytes(target, temp_); err != 0) stop_writing(path, err);
    }
  }
  errno = 0;
  open(temp_.empty() ? target : temp_,
       mode == Mode::replace ? std::ios::out | std::ios::trunc : std::ios::out | std::ios::app);
  if (!is_open() || fail()) {
    const int err = errno;
    if (!temp_.empty()) remove_temp_file(temp_);  // the copy of the older records
    stop_opening(path, err);
  }
}

TextOutFile::~TextOutFile() {
  if (committed_) return;
  if (is_open()) close();
  if (!temp_.empty()) remove_temp_file(temp_);
}

void TextOutFile::write_error(int err) {
  if (is_open()) close();
  if (!temp_.empty()) remove_temp_file(temp_);
  committed_ = true;  // nothing is left to undo
  stop_writing(name_, err);
}

void TextOutFile::check() {
  if (fail()) write_error(errno);
}

void TextOutFile::commit() {
  if (committed_)
    throw ProgrammedStop("Error writing file \"" + name_ + "\": the file is already closed");
  if (int err = 0; !close_checked(*this, err)) write_error(err);
  if (!temp_.empty()) {
    if (!sync_file(temp_)) write_error(errno);
    committed_ = true;
    put_in_place(temp_, target_);
  }
  committed_ = true;
}

}  // namespace tarsil::base
