// A text file read whole and split into lines by a team of threads.
#include "base/text_lines.h"

#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/input_files.h"
#include "base/team_chunks.h"
#include "base/stops.h"

namespace tarsil::base {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// The team for a pass over a text of size bytes in pieces: one thread per
// 64 chunks' worth of bytes (1 MiB at the standard chunk size), as each
// thread only reads or scans its bytes, far faster than the wake-up of a
// thread beside the work. A small file is read and split in the calling
// thread; the pieces, and so the lines, are those of any team.
int team_for_bytes(std::int64_t size, std::int64_t pieces) {
  const std::int64_t per_thread = 64 * parallel_chunk_size();
  return static_cast<int>(std::min<std::int64_t>(parallel_team(pieces), std::max<std::int64_t>(1, size / per_thread)));
}

}  // namespace

TextLines::TextLines(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) throw ProgrammedStop("Error opening file \"" + path + "\" for reading: " + std::strerror(errno));
  const int fd = ::fileno(f.get());
  struct stat st {};
  const std::int64_t size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
  // The bytes the file holds now, read by the team piece by piece (the
  // pages of the text are taken and filled by the thread that reads them);
  // then whatever a growing file holds beyond them.
  text_.reset(new char[static_cast<std::size_t>(std::max<std::int64_t>(size, 1))]);
  size_ = 0;
  const std::int64_t pieces = parallel_chunks(size);
  const int team = team_for_bytes(size, pieces);
  std::vector<std::int64_t> got(static_cast<std::size_t>(pieces), 0);
  std::vector<int> err(static_cast<std::size_t>(pieces), 0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (std::int64_t k = 0; k < pieces; ++k) {
    const std::int64_t b = k * size / pieces, e = (k + 1) * size / pieces;
    std::int64_t at = b;
    while (at < e) {
      const ssize_t n = ::pread(fd, text_.get() + at, static_cast<std::size_t>(e - at), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) err[static_cast<std::size_t>(k)] = errno;
        break;
      }
      at += n;
    }
    got[static_cast<std::size_t>(k)] = at - b;
  }
  for (std::int64_t k = 0; k < pieces; ++k) {
    if (err[static_cast<std::size_t>(k)] != 0)
      throw ProgrammedStop("Error reading file \"" + path + "\": " + std::strerror(err[static_cast<std::size_t>(k)]));
    size_ += got[static_cast<std::size_t>(k)];
    // A file cut short meanwhile ends where its first piece came short.
    if (got[static_cast<std::size_t>(k)] < (k + 1) * size / pieces - k * size / pieces) break;
  }
  if (size_ == size) {
    std::vector<char> more;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, size_ + static_cast<std::int64_t>(more.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ProgrammedStop("Error reading file \"" + path + "\": " + std::strerror(errno));
      if (n == 0) break;
      more.insert(more.end(), buf, buf + n);
    }
    if (!more.empty()) {
      std::unique_ptr<char[]> all(new char[static_cast<std::size_t>(size_) + more.size()]);
      std::memcpy(all.get(), text_.get(), static_cast<std::size_t>(size_));
      std::memcpy(all.get() + size_, more.data(), more.size());
      text_ = std::move(all);
      size_ += static_cast<std::int64_t>(more.size());
    }
  }
  // The first line begins after the byte-order mark (base/input_files.h).
  first_ = static_cast<std::int64_t>(byte_order_mark(
      std::string_view(text_.get(), std::min<std::size_t>(static_cast<std::size_t>(size_), byte_order_mark_look)),
      path));
  split();
}

TextLines TextLines::of_text(std::string_view text) {
  TextLines t;
  t.text_.reset(new char[std::max<std::size_t>(text.size(), 1)]);
  if (!text.empty()) std::memcpy(t.text_.get(), text.data(), text.size());
  t.size_ = static_cast<std::int64_t>(text.size());
  t.split();
  return t;
}

void TextLines::split() {
  const std::int64_t size = size_;
  starts_.clear();
  if (size <= first_) return;  // nothing after the mark: no line
  const char* s = text_.get();
  // Each piece counts its line feeds, then writes the starts of the lines
  // that follow them at its place in the list.
  const std::int64_t pieces = parallel_chunks(size);
  std::vector<std::int64_t> first(static_cast<std::size_t>(pieces) + 1, 0);
  const auto bounds = [&](std::int64_t k) { return k * size / pieces; };
  const int team = team_for_bytes(size, pieces);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (std::int64_t k = 0; k < pieces; ++k) {
    std::int64_t count = 0;
    const char* p = s + bounds(k);
    const char* e = s + bounds(k + 1);
    while (p < e && (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p))))) {
      ++count;
      ++p;
    }
    first[static_cast<std::size_t>(k) + 1] = count;
  }
  for (std::int64_t k = 0; k < pieces; ++k) first[static_cast<std::size_t>(k) + 1] += first[static_cast<std::size_t>(k)];
  const std::int64_t feeds = first[static_cast<std::size_t>(pieces)];
  const bool open_end = s[size - 1] != '\n';
  const std::int64_t lines = feeds + (open_end ? 1 : 0);
  starts_.resize(static_cast<std::size_t>(lines) + 1);
  starts_[0] = first_;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (std::int64_t k = 0; k < pieces; ++k) {
    std::int64_t at = first[static_cast<std::size_t>(k)] + 1;
    const char* p = s + bounds(k);
    const char* e = s + bounds(k + 1);
    while (p < e && (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p))))) {
      ++p;
      starts_[static_cast<std::size_t>(at++)] = p - s;
    }
  }
  // The end of the last line: its line feed, or one past the end of the text.
  if (open_end) starts_[static_cast<std::size_t>(lines)] = size + 1;
}

}  // namespace tarsil::base
